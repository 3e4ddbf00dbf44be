// The "srec" and "symbolsrec" targets: Motorola S-record files, the second with a symbol
// header of "$$" lines. Reading makes one section ".secN" per run of contiguous data
// records and one absolute symbol per symbol entry; section contents are decoded again
// from the file when first asked for. Writing collects the contents of the loaded
// sections and emits a header record, data records and a termination record at close.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "tov/early-refusal.h"
#include "tov/hexio.h"

// Upper limit on data bytes per data record. srec_write_records brings it into the range 1 to 253
// minus the record type before using it, and writes the corrected number back here, so it stays
// changed for later files.
unsigned tov_srec_record_length = 16;
// When set, srec_write_section_contents picks type 3 whatever the address, giving four address
// bytes per data record and an S7 termination.
bool tov_srec_always_s3 = false;

namespace {

using tov_hex::ContentsList;
using tov_hex::ContentsRecord;
using tov_hex::hex_byte;
using tov_hex::hex_value;
using tov_hex::is_hex;
using tov_hex::put_hex_byte;
using tov_hex::Reader;
using tov_hex::TextBuffer;

constexpr flagword kSectionFlags = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA;
constexpr size_t kHeaderNameBytes = 40;

// One symbol in file order. The node and its name are allocated from the file's pool, so neither
// is freed one by one.
struct srec_symbol {
  srec_symbol *next;
  const char *name;
  tov_vma value;
};

// The format data of an S-record file.
struct srec_data {
  ContentsList contents;  // set for writing
  // One type serves all data records of the file. It starts at the narrowest and is only ever
  // raised while contents are collected, so it fits the highest address seen.
  unsigned type = 1;      // data record type to write: 1, 2 or 3
  srec_symbol *symbols = nullptr;
  // Last node of the list, kept so that appending needs no walk. It is null exactly when `symbols`
  // is null.
  srec_symbol *symbol_tail = nullptr;
  asymbol *symbol_array = nullptr;  // made once by the read-symbols slot
};

srec_data *data_of(tov *file) { return static_cast<srec_data *>(file->format_data); }

// Pool memory is raw, so the placement new is what gives the fields their defaults, such as type 1
// and null list heads. The hex table is set up first because the scanning that follows classifies
// digits with it.
srec_data *make_data(tov *file) {
  sup::hex_table_init();
  auto *data = static_cast<srec_data *>(tov_pool_alloc(file, sizeof(srec_data)));
  if (!data) return nullptr;
  new (data) srec_data();
  file->format_data = data;
  return data;
}

bool srec_init_new_file(tov *file) { return make_data(file) != nullptr; }

// Address bytes of a record type.
unsigned address_bytes(int type) {
  switch (type) {
    case '2':
    case '8':
      return 3;
    case '3':
    case '7':
      return 4;
    // The two-byte case, which covers S1 data and S9 termination records.
    default:
      return 2;
  }
}

bool srec_report_unexpected_char(tov *file, unsigned line, int c) {
  char text[5];
  _tov_report_message("%pB:%d: unexpected character `%s' in S-record file", file, line,
                      tov_hex::describe_char(c, text));
  tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}

bool srec_add_symbol(tov *file, const char *name, tov_vma value) {
  auto *s = static_cast<srec_symbol *>(tov_pool_alloc(file, sizeof(srec_symbol)));
  if (!s) return false;
  *s = {nullptr, name, value};
  srec_data *data = data_of(file);
  // Appending at the tail keeps the symbols in file order. The count goes up in step with the
  // list, and srec_read_symbols sizes its array by that count.
  if (data->symbol_tail)
    data->symbol_tail->next = s;
  else
    data->symbols = s;
  data->symbol_tail = s;
  file->symbol_count++;
  return true;
}

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_white(int c) {
  // The end marker is negative and must not reach the table lookup, where the cast would turn it
  // into an ordinary character.
  return c >= 0 && sup::char_is(static_cast<unsigned char>(c), sup::CHAR_SPACE);
}

// The scanner of a whole file: sections from the data records, symbols from the symbol
// lines, the start address from the termination record.
class Scanner {
 public:
  explicit Scanner(tov *file) : file_(file), in_(file) {}

  // Dispatches on the first character of each line. It returns true at the end of the data or
  // after a termination record, and false once a read, a symbol line or a record has failed.
  bool run() {
    if (!in_.start(0)) return false;
    for (;;) {
      int c = in_.get();
      if (c < 0) return !in_.read_error();
      // Anything but a record or a line end closes the current section. decode_section stops at
      // the same characters, so a section that ran on across a symbol line could never be filled
      // again from the file.
      if (c != 'S' && c != '\r' && c != '\n') open_ = nullptr;
      switch (c) {
        case '\n':
          ++line_;
          break;
        case '\r':
          break;
        case '$':
          // A "$$" header line, or any other line starting with '$': skipped whole.
          // The end of the file may come in place of the line's end.
          do {
            c = in_.get();
            if (c < 0) return !in_.read_error();
          } while (c != '\n');
          ++line_;
          break;
        case ' ':
          if (!symbol_line()) return false;
          break;
        case 'S':
          if (!record()) return false;
          // The termination record ends the scan, so whatever follows it in the file is not looked
          // at.
          if (finished_) return true;
          break;
        default:
          return srec_report_unexpected_char(file_, line_, c);
      }
    }
  }

 private:
  bool truncated() {
    in_.set_end_error();
    return false;
  }

  // The next character inside a line; -1 (and the error set) at the end of the data.
  bool next(int *c) {
    *c = in_.get();
    if (*c >= 0) return true;
    in_.set_end_error();
    return false;
  }

  // Symbols "name [$]hexvalue", separated by blanks or tabs, up to the end of the line.
  bool symbol_line() {
    int c = ' ';
    for (;;) {
      // A line of blanks may end with the file.
      while (is_blank(c)) {
        c = in_.get();
        if (c < 0) return !in_.read_error();
      }
      if (c == '\n') {
        ++line_;
        return true;
      }
      // The line feed after a carriage return is left for run(), which counts the line there.
      // Counting it here too would number CR LF lines twice.
      if (c == '\r') return true;

      size_t length = 0;
      // Gives the buffer storage before the first character. The loop below then asks for room
      // ahead of each write, as names have no length limit.
      if (!name_.reserve(10)) return false;
      while (!is_white(c)) {
        if (!name_.reserve(length + 2)) return false;
        name_.data()[length++] = static_cast<char>(c);
        // Unlike trailing blanks, a name or value cut off by the end of the file is an error, so
        // the last symbol line needs its line end.
        if (!next(&c)) return false;
      }
      auto *name = static_cast<char *>(tov_pool_alloc(file_, length + 1));
      if (!name) return false;
      memcpy(name, name_.data(), length);
      name[length] = '\0';

      while (is_blank(c))
        if (!next(&c)) return false;
      // The dollar sign before the value is optional: "main $1f0" and "main 1f0" both give 0x1f0.
      if (c == '$' && !next(&c)) return false;
      tov_vma value = 0;
      while (is_hex(c)) {
        value = value * 16 + static_cast<tov_vma>(hex_value(c));
        if (!next(&c)) return false;
      }
      if (!srec_add_symbol(file_, name, value)) return false;
      // A blank after the value may introduce another symbol on the same line, so the loop starts
      // over. `c` still holds that blank and is skipped at the top.
      if (is_blank(c)) continue;
      if (c == '\n') {
        ++line_;
        return true;
      }
      if (c == '\r') return true;
      return srec_report_unexpected_char(file_, line_, c);
    }
  }

  // Reads one record whose 'S' run() has already consumed. Count and digits are checked before the
  // type is acted on, so the code below can convert any part of the text without further tests.
  bool record() {
    // The 'S' is already read, so stepping back one gives the record's own start. This becomes the
    // section's file offset, where decode_section expects to find an 'S' first.
    file_ptr position = in_.position() - 1;
    int type, c1, c2;
    if (!next(&type) || !next(&c1) || !next(&c2)) return false;
    if (!is_hex(c1)) return srec_report_unexpected_char(file_, line_, c1);
    if (!is_hex(c2)) return srec_report_unexpected_char(file_, line_, c2);
    unsigned count = static_cast<unsigned>(hex_value(c1) << 4 | hex_value(c2));
    // The smallest legal count is the address bytes plus the checksum byte: 3 for S1, 4 for S2, 5
    // for S3. It also keeps the data size computed below from wrapping under zero.
    unsigned least = (type == '2' || type == '8') ? 4 : (type == '3' || type == '7') ? 5 : 3;
    if (count < least) {
      _tov_report_message("%pB:%d: byte count %d too small", file_, line_, count);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    // The count covers address, data and checksum, with two digits each. A count of 0x13 means 19
    // bytes, hence 38 characters.
    size_t chars = 2 * static_cast<size_t>(count);
    if (!text_.reserve(chars)) return false;
    char *text = text_.data();
    if (!in_.read(text, chars)) return truncated();
    for (size_t i = 0; i < chars; ++i)
      if (!is_hex(static_cast<unsigned char>(text[i])))
        return srec_report_unexpected_char(file_, line_, static_cast<unsigned char>(text[i]));

    switch (type) {
      case '0':
      case '5':
        // decode_section stops at these records as well, so data after one must begin a new
        // section even when its address would continue the old one.
        open_ = nullptr;
        return true;
      case '1':
      case '2':
      case '3': {
        unsigned ab = address_bytes(type);
        tov_vma address = address_of(text, ab);
        // What remains after the address and checksum is data: an S1 record with count 0x13
        // carries 19 - 1 - 2 = 16 bytes.
        tov_size_type bytes = count - 1 - ab;
        // A record that starts where the open section ends extends it. With 16 bytes at 0x1000, a
        // record at 0x1010 joins, while one at 0x1020 starts a new section. The record types may
        // differ within one section.
        if (open_ && open_->virtual_address + open_->size == address) {
          open_->size += bytes;
        } else {
          char *name = static_cast<char *>(tov_pool_alloc(file_, 16));
          if (!name) return false;
          // Sixteen bytes are enough: ".sec", at most ten digits of a 32-bit number and the
          // terminating null make 15.
          snprintf(name, 16, ".sec%u", file_->section_count + 1);
          asection *s = tov_create_section_with_flags(file_, name, kSectionFlags);
          if (!s) return false;
          s->virtual_address = s->load_address = address;
          s->size = bytes;
          // Only the first record's position is kept. Later records of the section are found by
          // reading on from there.
          s->file_offset = position;
          open_ = s;
        }
        return checksum_holds(text, count);
      }
      case '7':
      case '8':
      case '9':
        file_->start_address = address_of(text, address_bytes(type));
        finished_ = true;
        return checksum_holds(text, count);
      default:
        return true;
    }
  }

  static tov_vma address_of(const char *text, unsigned bytes) {
    tov_vma a = 0;
    // Addresses are stored high byte first, so "1234" yields 0x12 and then 0x1234.
    for (unsigned i = 0; i < bytes; ++i) a = a << 8 | hex_byte(text + 2 * i);
    return a;
  }

  // The checksum is the ones' complement of the low byte of the sum of the count, the
  // address and the data bytes.
  bool checksum_holds(const char *text, unsigned count) {
    unsigned sum = count;
    // The loop leaves out the last byte, which is the checksum itself. For S9030000FC the sum is 3
    // + 0 + 0, and 255 - 3 = 252 = 0xFC, so the record holds.
    for (unsigned i = 0; i + 1 < count; ++i) sum += hex_byte(text + 2 * i);
    if ((255 - (sum & 0xff)) == hex_byte(text + 2 * (count - 1))) return true;
    _tov_report_message("%pB:%d: bad checksum in S-record file", file_, line_);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }

  tov *file_;
  Reader in_;
  TextBuffer text_;
  TextBuffer name_;
  // The section that the next data record may extend, or null when that record must start a new
  // one.
  asection *open_ = nullptr;
  unsigned line_ = 1;
  bool finished_ = false;
};

bool srec_parse_file(tov *file) { return Scanner(file).run(); }

tov_cleanup recognize_after_header(tov *file) {
  srec_data *data = make_data(file);
  if (!data) return nullptr;
  if (!srec_parse_file(file)) {
    // The pointer is cleared before the memory goes back to the pool, so the file is not left
    // pointing at released data.
    file->format_data = nullptr;
    tov_pool_release(file, data);
    return nullptr;
  }
  if (file->symbol_count) file->flags |= TOV_FILE_HAS_SYMBOLS;
  return _tov_nothing_to_undo;
}

// The first four bytes of the file; false with the read's error when they are not there.
bool read_head(tov *file, char head[4]) {
  // srec_head_refused looks up digits right after this read, before make_data has had a chance to
  // set up the table.
  sup::hex_table_init();
  if (tov_seek(file, 0, SEEK_SET) != 0) return false;
  // Clearing the error first lets a file that is merely too short be told from a failing read. The
  // former gets the truncated error, the latter keeps its own.
  tov_set_error(TOV_ERR_NONE);
  if (tov_read(head, 4, file) == 4) return true;
  if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
  return false;
}

// The first four characters: an S-record type and two count digits, or the "$$" of a
// symbol block.
bool srec_head_refused(const unsigned char *head) {
  // Only the shape is tested here. The type character may be any hex digit, and the scan decides
  // what to do with it.
  return head[0] != 'S' || !is_hex(head[1]) || !is_hex(head[2]) || !is_hex(head[3]);
}
bool symbolsrec_head_refused(const unsigned char *head) { return head[0] != '$' || head[1] != '$'; }

tov_cleanup srec_recognize(tov *file) {
  char head[4];
  if (!read_head(file, head)) return nullptr;
  if (srec_head_refused(reinterpret_cast<const unsigned char *>(head))) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return nullptr;
  }
  return recognize_after_header(file);
}

tov_cleanup symbolsrec_recognize(tov *file) {
  char head[4];
  if (!read_head(file, head)) return nullptr;
  if (symbolsrec_head_refused(reinterpret_cast<const unsigned char *>(head))) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return nullptr;
  }
  return recognize_after_header(file);
}

// Decodes a section's data records from its first record on. The section ends at the
// first thing that is not one of its records (another record, a symbol or '$' line, the
// end of the file) or once it is full; a record that would overfill it fails.
bool decode_section(tov *file, asection *section, tov_byte *out) {
  Reader in(file);
  // Two characters per byte and a little for the record framing.
  if (!in.start(section->file_offset, 2 * section->size + 64)) return false;
  TextBuffer buffer;
  const tov_size_type size = section->size;
  tov_size_type done = 0;
  // Checksums are not tested again, since the scan has already rejected a file with a bad one in
  // its data records.
  while (done < size) {
    int c = in.get();
    if (c < 0) break;
    if (c == '\r' || c == '\n') continue;
    if (c != 'S') break;
    int type = in.get(), c1 = in.get(), c2 = in.get();
    if (c2 < 0) break;
    if (!is_hex(c1) || !is_hex(c2)) {
      _tov_assertion_failed("srec.c", 740);
      break;
    }
    unsigned count = static_cast<unsigned>(hex_value(c1) << 4 | hex_value(c2));
    size_t chars = 2 * static_cast<size_t>(count);
    if (!buffer.reserve(chars + 1)) return false;
    char *text = buffer.data();
    if (!in.read(text, chars)) break;
    if (type != '1' && type != '2' && type != '3') break;
    unsigned ab = address_bytes(type);
    // Guards the subtraction below: a count smaller than address plus checksum would wrap to a
    // huge data size.
    if (count < ab + 1) break;
    bool digits = true;
    for (size_t i = 0; i < chars && digits; ++i)
      digits = is_hex(static_cast<unsigned char>(text[i]));
    if (!digits) break;
    tov_vma address = 0;
    for (unsigned i = 0; i < ab; ++i) address = address << 8 | hex_byte(text + 2 * i);
    // Each record must continue exactly where the last one ended. After 16 bytes of a section at
    // 0x1000, the next record has to say 0x1010.
    if (address != section->virtual_address + done) break;
    tov_size_type bytes = count - 1 - ab;
    // Comparing with the space left, instead of adding to `done`, cannot overflow and keeps the
    // copy inside the buffer of section size.
    if (bytes > size - done) break;
    for (tov_size_type i = 0; i < bytes; ++i)
      out[done++] = static_cast<tov_byte>(hex_byte(text + 2 * (ab + i)));
  }
  if (done == size) return true;
  // A read error keeps its own code. A section that merely came up short is reported as a bad
  // value.
  if (!in.read_error()) tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}

bool srec_read_section_contents(tov *file, asection *section, void *buffer, file_ptr offset,
                                tov_size_type count) {
  if (count == 0) return true;
  uint64_t off = static_cast<uint64_t>(offset);
  // The first test catches a sum that wraps around, which a negative offset turned into a huge
  // unsigned number can cause.
  if (off + count < off || off + count > section->size) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (!section->contents) {
    // Attached before it is filled: a failed decode is not tried again.
    auto *bytes = static_cast<tov_byte *>(tov_pool_alloc(file, section->size));
    if (!bytes) return false;
    section->contents = bytes;
    if (!decode_section(file, section, bytes)) return false;
  }
  memcpy(buffer, section->contents + off, count);
  return true;
}

long srec_symbol_array_size(tov *file) {
  // The extra slot is for the null pointer that ends the list.
  return static_cast<long>((file->symbol_count + 1) * sizeof(asymbol *));
}

long srec_read_symbols(tov *file, asymbol **symbols) {
  srec_data *data = data_of(file);
  uint32_t count = file->symbol_count;
  if (!data) {
    symbols[0] = nullptr;
    return 0;
  }
  // The symbols are built on the first call and reused, so later calls hand out the same
  // addresses.
  if (!data->symbol_array && count) {
    auto *array = static_cast<asymbol *>(tov_pool_alloc(file, count * sizeof(asymbol)));
    if (!array) return -1;
    uint32_t i = 0;
    for (srec_symbol *s = data->symbols; s && i < count; s = s->next, ++i) {
      array[i].owner = file;
      array[i].name = s->name;
      array[i].value = s->value;
      array[i].flags = TOV_SYM_GLOBAL;
      array[i].section = &tov_abs_section;
      array[i].user_data.p = nullptr;
    }
    count = i;
    data->symbol_array = array;
  }
  for (uint32_t i = 0; i < count; ++i) symbols[i] = &data->symbol_array[i];
  symbols[count] = nullptr;
  return count;
}

void srec_dump_symbol(tov *file, FILE *stream, asymbol *symbol, int kind) {
  if (kind == 0) {
    fputs(symbol->name ? symbol->name : "", stream);
    return;
  }
  tov_print_symbol_summary(file, stream, symbol);
  fprintf(stream, " %-5s %s", symbol->section ? symbol->section->name : "",
          symbol->name ? symbol->name : "");
}

void srec_describe_symbol(tov *, asymbol *symbol, tov_symbol_info_record *info) {
  tov_symbol_info(symbol, info);
}

bool srec_set_architecture(tov *file, tov_arch_kind arch, unsigned long machine) {
  // The format records no architecture, so an unknown one is accepted here instead of going
  // through the generic check.
  if (arch == TOV_ARCH_UNKNOWN) {
    tov_store_arch_record(file, &unknown_arch_record);
    return true;
  }
  return tov_generic_set_architecture(file, arch, machine);
}

// Nothing reaches the file yet. The bytes are queued in the contents list and the record type is
// settled, and srec_write_records emits both later.
bool srec_write_section_contents(tov *file, asection *section, const void *data, file_ptr offset,
                                 tov_size_type count) {
  srec_data *format = data_of(file);
  ContentsRecord *record = tov_hex::new_contents_record(file);
  if (!record) return false;
  if (count == 0 || !(section->flags & TOV_SF_OCCUPIES_MEMORY) || !(section->flags & TOV_SF_LOADED))
    return true;
  // Offsets and counts are in octets, addresses in target bytes. With two octets per byte, offset
  // 32 lies 16 addresses further on.
  tov_vma octets = tov_file_target_byte_octets(file, section);
  if (octets == 0) octets = 1;
  tov_vma off = static_cast<tov_vma>(offset);
  if (tov_srec_always_s3) {
    format->type = 3;
  } else {
    // The last address decides the type, not the first. With one octet per byte, 32 bytes at
    // 0xfff0 end at 0x1000f, which needs three address bytes and so type 2.
    tov_vma last = section->load_address + (off + count) / octets - 1;
    if (last <= 0xffff) {
      // The type stays.
    } else if (last <= 0xffffff && format->type <= 2) {
      format->type = 2;
    } else {
      // Reached for addresses above 0xffffff, and also when an earlier section has already chosen
      // type 3, which must not be lowered.
      format->type = 3;
    }
  }
  return tov_hex::add_contents(file, &format->contents, record,
                               section->load_address + off / octets, data, count);
}

int srec_headers_size(tov *, tov_link_info *) { return 0; }

bool write_text(tov *file, const char *text, size_t n) { return tov_write(text, n, file) == n; }

// One record: its type digit, the count of the address, data and checksum bytes, the
// address in as many bytes as the type has, the data and the checksum.
bool srec_write_record(tov *file, unsigned type, tov_vma address, std::span<const tov_byte> data) {
  // Room for the longest record: four characters for 'S', type and count, two for each counted
  // byte, of which there are at most 255, and the line end.
  unsigned char line[4 + 2 * 256 + 2];
  tov_hex::TextWriter w(line, sizeof line);
  unsigned ab = 0;
  switch (type) {
    case 0:
    case 1:
    case 9:
      ab = 2;
      break;
    case 2:
    case 8:
      ab = 3;
      break;
    case 3:
    case 7:
      ab = 4;
      break;
    default:
      ab = 0;
      break;
  }
  // The count field is one byte: a longer record cannot be written.
  if (data.size() > 255 - 1 - ab) w.fail();
  unsigned count = static_cast<unsigned>(ab + data.size() + 1);
  w.put8('S');
  w.put8(static_cast<unsigned char>('0' + type));
  put_hex_byte(w, count);
  unsigned sum = count;
  // Writes the address high byte first, as the scanner reads it. For type 1, address 0x1234 gives
  // 12 and then 34.
  for (unsigned i = ab; i-- > 0;) {
    unsigned b = static_cast<unsigned>(address >> (8 * i)) & 0xff;
    put_hex_byte(w, b);
    sum += b;
  }
  for (tov_byte b : data) {
    put_hex_byte(w, b);
    sum += b;
  }
  // Same rule as checksum_holds. The sum takes in the count, address and data bytes, but not the
  // type digit.
  put_hex_byte(w, 255 - (sum & 0xff));
  w.put8('\r');
  w.put8('\n');
  return tov_hex::write_line(file, w);
}

// A line of any length in a growing buffer, written whole.
bool write_symbol_line(tov *file, std::vector<unsigned char> &text, std::string_view a,
                       std::string_view b, std::string_view c) {
  text.clear();
  tov_hex::TextWriter w(text);
  w.put_bytes(a);
  w.put_bytes(b);
  w.put_bytes(c);
  if (!w.ok()) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return false;
  }
  return tov_hex::write_line(file, w);
}

bool srec_write_symbols(tov *file) {
  std::vector<unsigned char> text;
  if (!write_symbol_line(file, text, "$$ ", file->filename ? file->filename : "", "\r\n"))
    return false;
  for (uint32_t i = 0; i < file->symbol_count; ++i) {
    asymbol *s = file->symbol_table[i];
    // Leaves out local labels, debugging symbols and symbols whose section has no place in the
    // output, since no final address can be computed for those.
    if (!s || tov_is_local_label(file, s) || (s->flags & TOV_SYM_DEBUGGING) || !s->section ||
        !s->section->destination_section)
      continue;
    const asection *out = s->section->destination_section;
    // The final address is the symbol's offset in its input section, plus that section's offset in
    // the output section, plus the output section's load address.
    tov_vma value = s->value + out->load_address + s->section->offset_in_destination;
    char tail[32];
    int t = snprintf(tail, sizeof tail, " $%lx\r\n", static_cast<unsigned long>(value));
    if (t < 0 || static_cast<size_t>(t) >= sizeof tail) {
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    // The leading blanks matter: run() recognizes a symbol line by its first character being a
    // space.
    if (!write_symbol_line(file, text, "  ", s->name ? s->name : "",
                           std::string_view(tail, static_cast<size_t>(t))))
      return false;
  }
  // Closes the symbol block. When read back, this line and the opening one are skipped because
  // they start with '$'.
  return write_text(file, "$$ \r\n", 5);
}

bool srec_write_records(tov *file, bool with_symbols) {
  srec_data *data = data_of(file);
  if (!data) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  // The symbol block comes before the header record, because symbolsrec_recognize looks for "$$"
  // at the very start of the file.
  if (with_symbols && file->symbol_count && file->symbol_table && !srec_write_symbols(file))
    return false;

  const char *name = file->filename ? file->filename : "";
  // The header carries at most 40 bytes of the file name, so its count never exceeds 2 + 40 + 1 =
  // 43.
  size_t name_length = strnlen(name, kHeaderNameBytes);
  auto *header = reinterpret_cast<const tov_byte *>(name);
  if (!srec_write_record(file, 0, 0, {header, name_length})) return false;

  ContentsRecord **records = nullptr;
  size_t count = 0;
  if (!tov_hex::ordered_contents(&data->contents, &records, &count)) return false;
  const unsigned type = data->type;
  tov_vma octets = tov_file_target_byte_octets(file, nullptr);
  if (octets == 0) octets = 1;
  bool ok = true;
  for (size_t r = 0; r < count && ok; ++r) {
    if (tov_srec_record_length == 0) tov_srec_record_length = 1;
    // Keeps the count within one byte. Type 1 has two address bytes and a checksum, leaving 255 -
    // 3 = 252 = 253 - 1 for data; type 3 leaves 250.
    if (tov_srec_record_length > 253 - type) tov_srec_record_length = 253 - type;
    const ContentsRecord *record = records[r];
    const std::span<const tov_byte> bytes(record->data, record->size);
    for (tov_size_type done = 0; done < bytes.size() && ok;) {
      tov_size_type left = bytes.size() - done;
      tov_size_type n = left < tov_srec_record_length ? left : tov_srec_record_length;
      // `done` counts octets, so it is divided before being added to the address. The last record
      // of a block may be shorter than the others.
      ok = srec_write_record(file, type, record->address + done / octets, bytes.subspan(done, n));
      done += n;
    }
  }
  // Freed ahead of the test so that a failed write releases the array too. The records it points
  // to are not freed here.
  free(records);
  if (!ok) return false;
  // The termination type pairs with the data type: S1 ends with S9, S2 with S8 and S3 with S7, so
  // both have the same address width.
  return srec_write_record(file, 10 - type, file->start_address, {});
}

bool srec_write_file(tov *file) { return srec_write_records(file, false); }
bool symbolsrec_write_file(tov *file) { return srec_write_records(file, true); }

// Starts from the vector shared by the text formats and replaces the slots that differ. The two
// targets differ in name, symbol flag, recognizer and writer, and share the rest.
constexpr tov_target make_srec_target(bool with_symbols) {
  tov_target t = tov_hex::text_format_vector();
  t.name = with_symbols ? "symbolsrec" : "srec";
  t.flavour = TOV_FLAVOUR_SREC;
  t.file_flags_mask =
      with_symbols ? TOV_FILE_EXECUTABLE | TOV_FILE_HAS_SYMBOLS : TOV_FILE_EXECUTABLE;
  t.section_flags_mask = TOV_RAW_FORMAT_SECTION_FLAGS_MASK;
  t.recognize[TOV_FORMAT_OBJECT] = with_symbols ? symbolsrec_recognize : srec_recognize;
  t.init_new_file[TOV_FORMAT_OBJECT] = srec_init_new_file;
  t.write_file[TOV_FORMAT_OBJECT] = with_symbols ? symbolsrec_write_file : srec_write_file;
  t.read_section_contents = srec_read_section_contents;
  t.symbol_array_size = srec_symbol_array_size;
  t.read_symbols = srec_read_symbols;
  t.dump_symbol = srec_dump_symbol;
  t.describe_symbol = srec_describe_symbol;
  t.local_label_test = _tov_generic_local_label_test;
  t.read_compact_symbols = _tov_generic_read_compact_symbols;
  t.expand_compact_symbol = _tov_generic_expand_compact_symbol;
  t.set_architecture = srec_set_architecture;
  t.write_section_contents = srec_write_section_contents;
  t.headers_size = srec_headers_size;
  return t;
}

}  // namespace

const tov_target srec_target = make_srec_target(false);
const tov_target symbolsrec_target = make_srec_target(true);

// Pairs the recognizer with a test on the first four bytes. Both use the same predicate, so a
// change to what counts as a valid head applies to the two together.
const tov_early_refusal _tov_srec_refusal = {
    srec_recognize, 4, [](const tov_target *, std::span<const unsigned char> head) {
      return srec_head_refused(head.data());
    }};
const tov_early_refusal _tov_symbolsrec_refusal = {
    symbolsrec_recognize, 4, [](const tov_target *, std::span<const unsigned char> head) {
      return symbolsrec_head_refused(head.data());
    }};
