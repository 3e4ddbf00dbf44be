// The "ihex" target: Intel Hex files, lines of hexadecimal records that carry bytes and
// their addresses. Reading turns every run of contiguous data into one section ".secN";
// writing collects the contents of the loaded sections and emits them as records of at
// most 16 bytes, addressed through 64 KiB windows chosen by extended segment (02) or
// extended linear (04) address records. No symbols, no relocations.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "tov/early-refusal.h"
#include "tov/hexio.h"

namespace {

using tov_hex::ContentsList;
using tov_hex::ContentsRecord;
using tov_hex::hex_byte;
using tov_hex::hex_value;
using tov_hex::is_hex;
using tov_hex::put_hex_byte;
using tov_hex::Reader;
using tov_hex::TextBuffer;

// Record types.
enum : unsigned {
  // The numbers are the type field as it stands in a record, so they index nothing and must not be
  // renumbered.
  kData = 0,
  kEndOfFile = 1,
  kExtendedSegment = 2,
  kStartSegment = 3,
  kExtendedLinear = 4,
  // The highest known type; ihex_head_refused compares against it, so a type added above this one
  // must move that bound as well.
  kStartLinear = 5,
};

// Serves twice: as the flags of a section created by ihex_parse_file and as the section flag mask
// of the target.
constexpr flagword kSectionFlags = TOV_SF_FILE_DATA | TOV_SF_LOADED | TOV_SF_OCCUPIES_MEMORY;
// Limits written records. Reading accepts up to 255 data bytes, the most that two count digits can
// state.
constexpr unsigned kMaxRecordBytes = 16;

// The per-file data: the contents collected for writing.
struct ihex_data {
  // Filled by ihex_write_section_contents in whatever order the caller writes, then walked in
  // address order by ihex_write_file. Parsing leaves it empty.
  ContentsList contents;
};

ihex_data *data_of(tov *file) { return static_cast<ihex_data *>(file->format_data); }

void report_unexpected(tov *file, unsigned line, int c) {
  // Large enough for the longest text describe_char yields: a backslash, three octal digits and
  // the terminating zero.
  char text[5];
  _tov_report_message("%pB:%d: unexpected character `%s' in Intel Hex file", file, line,
                      tov_hex::describe_char(c, text));
  tov_set_error(TOV_ERR_BAD_VALUE);
}

// The first character of `text[0, count)` that is no hex digit, or -1.
int first_non_hex(const char *text, size_t count) {
  // The offending character is returned as an unsigned value, so a byte such as 0xE9 comes back as
  // 233 and cannot be taken for the -1 that means "all digits".
  for (size_t i = 0; i < count; ++i)
    if (!is_hex(static_cast<unsigned char>(text[i]))) return static_cast<unsigned char>(text[i]);
  return -1;
}

// The value of `count` hex digits (checked by the caller).
unsigned hex_number(const char *text, int count) {
  // The most significant digit comes first: "1A2F" gives 0x1, 0x1A, 0x1A2 and then 0x1A2F. Up to
  // eight digits fit the result; the callers here pass two or four.
  unsigned v = 0;
  for (int i = 0; i < count; ++i) v = v << 4 | static_cast<unsigned>(hex_value(text[i]));
  return v;
}

// A bad record: the message for its line, error "bad value".
bool bad_record(tov *file, const char *format, unsigned line) {
  // The format must consume exactly the file and the line, in that order. The constant false
  // result lets a caller report and return in one statement.
  _tov_report_message(format, file, line);
  tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}

// Checks each record in full and builds the section list from the data records. Only the address,
// size and file position of a section are kept here; the bytes are decoded later by
// decode_section, which depends on a section being an unbroken run of data records.
bool ihex_parse_file(tov *file) {
  Reader in(file);
  if (!in.start(0)) return false;
  TextBuffer buffer;
  tov_vma segment_base = 0, linear_base = 0;
  asection *open = nullptr;
  unsigned line = 1;
  file->start_address = 0;

  for (;;) {
    int c = in.get();
    // Running out of text between records is accepted, so a file without an end-of-file record
    // still parses. Only a failed read makes this a failure.
    if (c < 0) return !in.read_error();
    if (c == '\r') continue;
    if (c == '\n') {
      ++line;
      continue;
    }
    if (c != ':') {
      report_unexpected(file, line, c);
      return false;
    }
    // The colon has already been consumed, so one is taken off to get its own offset.
    // decode_section expects to find the colon there.
    file_ptr position = in.position() - 1;

    char header[8];
    if (!in.read(header, sizeof header)) {
      in.set_end_error();
      return false;
    }
    if (int bad = first_non_hex(header, sizeof header); bad >= 0) {
      report_unexpected(file, line, bad);
      return false;
    }
    // The eight digits are the byte count, the 16-bit address and the type: "10010000" is 16 bytes
    // at 0x0100 of type 0.
    unsigned len = hex_number(header, 2);
    unsigned address = hex_number(header + 2, 4);
    unsigned type = hex_number(header + 6, 2);

    // The data digits and the two checksum digits.
    size_t chars = 2 * len + 2;
    // At most 2 * 255 + 2 = 512 characters, so the count field of a damaged file cannot ask for
    // much memory.
    if (!buffer.reserve(chars)) return false;
    char *text = buffer.data();
    if (!in.read(text, chars)) {
      in.set_end_error();
      return false;
    }
    if (int bad = first_non_hex(text, chars); bad >= 0) {
      report_unexpected(file, line, bad);
      return false;
    }

    // The checksum is the two's complement of the low byte of the sum of all bytes before it. For
    // ":02010000AABB" the sum is 0x02 + 0x01 + 0xAA + 0xBB = 0x168, so 0x100 - 0x68 = 0x98 is
    // expected. The outer mask turns 0x100 into 0 when the low byte of the sum is 0.
    unsigned sum = len + (address >> 8) + (address & 0xff) + type;
    for (unsigned i = 0; i < len; ++i) sum += hex_byte(text + 2 * i);
    unsigned expected = (0x100 - (sum & 0xff)) & 0xff;
    unsigned found = hex_byte(text + 2 * len);
    if (expected != found) {
      _tov_report_message("%pB:%u: bad checksum in Intel Hex file (expected %u, found %u)", file,
                          line, expected, found);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }

    switch (type) {
      case kData: {
        // Both bases count at once: setting one does not clear the other. After a linear record of
        // 0x0800 and no segment record, address 0x0100 lies at 0x08000100.
        tov_vma at = linear_base + segment_base + address;
        // A record that starts exactly where the open section ends extends it; a gap or a step
        // back starts a new section. An empty record that does not touch the open section changes
        // nothing.
        if (open && open->virtual_address + open->size == at) {
          open->size += len;
        } else if (len != 0) {
          char *name = static_cast<char *>(tov_pool_alloc(file, 16));
          if (!name) return false;
          // The longest name is ".sec" with ten digits and the terminating zero, 15 bytes, which
          // fits the 16 allocated. Numbering starts at 1.
          snprintf(name, 16, ".sec%u", file->section_count + 1);
          asection *s = tov_create_section_with_flags(file, name, kSectionFlags);
          if (!s) return false;
          s->virtual_address = s->load_address = at;
          s->size = len;
          // This is the offset of the first record's colon, not of raw bytes; the section's
          // contents exist in the file only as hex text.
          s->file_offset = position;
          open = s;
        }
        break;
      }
      case kEndOfFile:
        // The address field of the last record serves as the start address only when no start
        // record gave a nonzero one.
        if (file->start_address == 0) file->start_address = address;
        // Whatever follows the end-of-file record is not looked at.
        return true;
      case kExtendedSegment:
        if (len != 2)
          return bad_record(file, "%pB:%u: bad extended address record length in Intel Hex file",
                            line);
        // The value is a paragraph number, 16 bytes each: 0x1000 stands for base 0x10000.
        segment_base = static_cast<tov_vma>(hex_number(text, 4)) << 4;
        // Closing the section keeps non-data records out of its run, which decode_section would
        // reject. The cost is that contiguous data on both sides of such a record become two
        // sections.
        open = nullptr;
        break;
      case kStartSegment:
        if (len != 4)
          return bad_record(file, "%pB:%u: bad extended start address length in Intel Hex file",
                            line);
        // The four bytes are a segment and an offset: 1000 and 2345 give 0x10000 + 0x2345 =
        // 0x12345.
        file->start_address +=
            (static_cast<tov_vma>(hex_number(text, 4)) << 4) + hex_number(text + 4, 4);
        open = nullptr;
        break;
      case kExtendedLinear:
        if (len != 2)
          return bad_record(
              file, "%pB:%u: bad extended linear address record length in Intel Hex file", line);
        // The value is the upper half of a 32-bit address: 0x0800 gives 0x08000000.
        linear_base = static_cast<tov_vma>(hex_number(text, 4)) << 16;
        open = nullptr;
        break;
      case kStartLinear:
        // Two forms are taken: two bytes hold just the upper half of the address, four bytes hold
        // the whole of it and replace any earlier start address.
        if (len == 2)
          file->start_address += static_cast<tov_vma>(hex_number(text, 4)) << 16;
        else if (len == 4)
          file->start_address =
              (static_cast<tov_vma>(hex_number(text, 4)) << 16) + hex_number(text + 4, 4);
        else
          return bad_record(
              file, "%pB:%u: bad extended linear start address length in Intel Hex file", line);
        open = nullptr;
        break;
      default:
        _tov_report_message("%pB:%u: unrecognized ihex type %u in Intel Hex file", file, line,
                            type);
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
    }
  }
}

// The first nine characters: a colon, then the hex digits of a record's count, address
// and a type no greater than the last one known.
bool ihex_head_refused(const char *head) {
  // The order matters: hex_number needs digits that were already checked, and the short circuit
  // ensures that. The type sits at characters 7 and 8, after the colon, count and address.
  return head[0] != ':' || first_non_hex(head + 1, 8) >= 0 ||
         hex_number(head + 7, 2) > kStartLinear;
}

// Decides in two stages. A head that does not look like a record means "wrong format", leaving the
// file to other targets; once the head fits, the whole file is parsed and a bad record keeps its
// own error.
tov_cleanup ihex_recognize(tov *file) {
  sup::hex_table_init();
  if (tov_seek(file, 0, SEEK_SET) != 0) return nullptr;
  char head[9];
  // Cleared so that an error found after a short read is known to come from that read.
  tov_set_error(TOV_ERR_NONE);
  if (tov_read(head, sizeof head, file) != sizeof head) {
    tov_error_type e = tov_get_error();
    // A file shorter than nine bytes is simply not this format, while a real read error is passed
    // on unchanged.
    if (e == TOV_ERR_TRUNCATED || e == TOV_ERR_NONE) tov_set_error(TOV_ERR_WRONG_FORMAT);
    return nullptr;
  }
  if (ihex_head_refused(head)) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return nullptr;
  }
  auto *data = static_cast<ihex_data *>(tov_pool_alloc(file, sizeof(ihex_data)));
  if (!data) return nullptr;
  // Pool memory is raw, so the object is constructed in place to give the list its null pointers
  // and in_order its initial true.
  new (data) ihex_data();
  file->format_data = data;
  if (!ihex_parse_file(file)) {
    // The pointer is cleared before its memory goes back to the pool, so the file does not keep a
    // dangling format_data.
    file->format_data = nullptr;
    tov_pool_release(file, data);
    return nullptr;
  }
  return _tov_nothing_to_undo;
}

bool ihex_init_new_file(tov *file) {
  // A file to be written starts with an empty list, which must exist before
  // ihex_write_section_contents adds to it.
  auto *data = static_cast<ihex_data *>(tov_pool_alloc(file, sizeof(ihex_data)));
  if (!data) return false;
  new (data) ihex_data();
  file->format_data = data;
  return true;
}

// Decodes the records of a section, from its first record on, into `out`. A record
// never fills more than the room the section has left: one that claims more means the
// records no longer match the section.
bool decode_section(tov *file, asection *section, tov_byte *out) {
  Reader in(file);
  // Two characters per byte and a little for the record framing.
  if (!in.start(section->file_offset, 2 * section->size + 64)) return false;
  TextBuffer buffer;
  // Stays at or below the section's size throughout, which keeps every write to `out` inside the
  // buffer that ihex_read_section allocated.
  tov_size_type filled = 0;
  const tov_size_type size = section->size;
  while (filled < size) {
    int c = in.get();
    if (c < 0) break;
    if (c == '\r' || c == '\n') continue;
    if (c != ':') _tov_assertion_failed("ihex.c", 568);
    char header[8];
    if (!in.read(header, sizeof header)) break;
    if (first_non_hex(header, sizeof header) >= 0) break;
    unsigned len = hex_number(header, 2);
    // Parsing ended the section at the first record of another type, so meeting one here
    // contradicts what was recorded.
    if (hex_number(header + 6, 2) != kData) {
      _tov_report_message("%pB: internal error in ihex_read_section", file);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    if (len > size - filled) break;
    size_t chars = 2 * static_cast<size_t>(len);
    // Two characters beyond the data digits, because the checksum is read into the same buffer
    // below.
    if (!buffer.reserve(chars + 2)) return false;
    char *text = buffer.data();
    if (!in.read(text, chars) || first_non_hex(text, chars) >= 0) break;
    for (unsigned i = 0; i < len; ++i)
      out[filled++] = static_cast<tov_byte>(hex_byte(text + 2 * i));
    // Leaves before the last checksum is read. The checksums are not compared here, as
    // ihex_parse_file has already done so.
    if (filled == size) return true;
    if (!in.read(text, 2)) break;
  }
  if (filled == size) return true;
  // A failed read keeps its own error; the other ways out of the loop are reported as a length
  // that does not match.
  if (in.read_error()) return false;
  _tov_report_message("%pB: bad section length in ihex_read_section", file);
  tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}

bool ihex_read_section(tov *file, asection *section, void *buffer, file_ptr offset,
                       tov_size_type count) {
  // The first read decodes the whole section into pool memory; later ones, whatever their offset,
  // copy from there.
  if (!section->backend_data) {
    // The buffer is attached before it is filled: a failed decode is not retried.
    auto *bytes = static_cast<tov_byte *>(tov_pool_alloc(file, section->size));
    if (!bytes) return false;
    section->backend_data = bytes;
    if (!decode_section(file, section, bytes)) return false;
  }
  // A negative offset becomes a huge unsigned one and fails the first test. Subtracting in the
  // second, instead of adding offset and count, avoids an overflow.
  uint64_t off = static_cast<uint64_t>(offset);
  if (off > section->size || section->size - off < count) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  if (count) memcpy(buffer, static_cast<tov_byte *>(section->backend_data) + off, count);
  return true;
}

bool ihex_set_architecture(tov *file, tov_arch_kind arch, unsigned long machine) {
  // An unknown architecture is accepted even when the generic routine refuses it, since the format
  // has no place to record one.
  return tov_generic_set_architecture(file, arch, machine) || arch == TOV_ARCH_UNKNOWN;
}

bool ihex_write_section_contents(tov *file, asection *section, const void *data, file_ptr offset,
                                 tov_size_type count) {
  // Contents that are not loaded into memory have no address to be written at; they are dropped
  // and the call still succeeds.
  if (count == 0 || !(section->flags & TOV_SF_OCCUPIES_MEMORY) || !(section->flags & TOV_SF_LOADED))
    return true;
  ContentsRecord *record = tov_hex::new_contents_record(file);
  if (!record) return false;
  // Records carry load addresses, not virtual ones. Nothing reaches the file until ihex_write_file
  // runs.
  return tov_hex::add_contents(file, &data_of(file)->contents, record,
                               section->load_address + static_cast<tov_vma>(offset), data, count);
}

bool ihex_write_record(tov *file, unsigned address, unsigned type, std::span<const tov_byte> data) {
  // Two digits for each of up to 255 bytes, and 13 more: the colon, two count, four address, two
  // type and two checksum digits, and the two line-end characters.
  unsigned char line[2 * 255 + 13];
  tov_hex::TextWriter w(line, sizeof line);
  // A record holds at most 255 bytes: a longer one would not fit its count field.
  if (data.size() > 255) w.fail();
  const unsigned count = static_cast<unsigned>(data.size());
  w.put8(':');
  put_hex_byte(w, count);
  put_hex_byte(w, address >> 8);
  put_hex_byte(w, address & 0xff);
  // The types are single digits, so the first type digit is a constant zero.
  w.put8('0');
  w.put8(static_cast<unsigned char>(tov_hex::kUpperDigits[type & 0xf]));
  // The same sum that ihex_parse_file checks. The end-of-file record has the sum 1 and so ends in
  // FF: ":00000001FF".
  unsigned sum = count + (address & 0xff) + ((address >> 8) & 0xff) + type;
  for (tov_byte b : data) {
    put_hex_byte(w, b);
    sum += b;
  }
  put_hex_byte(w, (0x100 - (sum & 0xff)) & 0xff);
  w.put8('\r');
  w.put8('\n');
  return tov_hex::write_line(file, w);
}

bool write_contents_record(tov *file, const ContentsRecord *record, uint32_t *segment,
                           uint32_t *linear) {
  tov_vma where = record->address;
  // Addresses that are sign-extended from 32 bits pass as well: 0xffffffff80000000 is written as
  // 0x80000000. Those between the two ranges have no 32-bit form.
  if (where > 0xffffffffu && where < 0xffffffff80000000u) {
    _tov_report_message("%pB 64-bit address %#lx out of range for Intel Hex file", file,
                        static_cast<unsigned long>(where));
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  tov_vma a = where & 0xffffffffu;
  std::span<const tov_byte> left(record->data, record->size);
  uint32_t &s = *segment, &x = *linear;
  while (!left.empty()) {
    tov_size_type n = left.size() < kMaxRecordBytes ? left.size() : kMaxRecordBytes;
    // A data record reaches only the 64 KiB from linear plus segment base. Both bases outlive the
    // call through the pointers, so neighbouring contents share a window without new address
    // records.
    if (a >= x && a >= tov_vma{x} + s && a < tov_vma{x} + s + 0x10000) {
      // The current window serves.
    } else if (a < 0x100000 && x == 0) {
      // Below 1 MiB a segment record suffices: address 0x12345 selects base 0x10000, sent as the
      // bytes 10 00, and leaves 0x2345 for the data record.
      s = static_cast<uint32_t>(a & 0xf0000);
      const tov_byte value[2] = {static_cast<tov_byte>(s >> 12), 0};
      if (!ihex_write_record(file, 0, kExtendedSegment, value)) return false;
    } else {
      // A reader adds both bases, so an active segment base must be set to zero before a linear
      // one takes over.
      if (s != 0) {
        const tov_byte zero[2] = {0, 0};
        if (!ihex_write_record(file, 0, kExtendedSegment, zero)) return false;
        s = 0;
      }
      x = static_cast<uint32_t>(a) & 0xffff0000u;
      // True only when the data run past the 32-bit space: after the byte at 0xffffffff, `a` is
      // 0x100000000, the cast makes `x` zero, and the address is out of reach.
      if (a > tov_vma{x} + 0xffff) {
        _tov_report_message("%pB: address %#lx out of range for Intel Hex file", file,
                            static_cast<unsigned long>(a));
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
      const tov_byte value[2] = {static_cast<tov_byte>(a >> 24), static_cast<tov_byte>(a >> 16)};
      if (!ihex_write_record(file, 0, kExtendedLinear, value)) return false;
    }
    tov_vma r = a - x - s;
    // A record may not cross the end of its window. With r = 0xfff8 and 16 bytes left, 8 go out
    // now and the next round selects a new window for the rest.
    if (r + n > 0x10000) n = 0x10000 - r;
    if (!ihex_write_record(file, static_cast<unsigned>(r), kData, left.first(n))) return false;
    a += n;
    left = left.subspan(n);
  }
  return true;
}

bool ihex_write_file(tov *file) {
  ihex_data *data = data_of(file);
  ContentsRecord **records = nullptr;
  size_t count = 0;
  if (data && !tov_hex::ordered_contents(&data->contents, &records, &count)) return false;
  // Both bases start at zero, as they do in a reader, so data below 64 KiB need no address record.
  uint32_t segment = 0, linear = 0;
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i)
    ok = write_contents_record(file, records[i], &segment, &linear);
  // Only the pointer array is freed; the records themselves belong to the pool. It happens before
  // the result is tested, so a failure does not leak it.
  free(records);
  if (!ok) return false;

  tov_vma start = file->start_address;
  if (start != 0) {
    if (start <= 0xfffff) {
      // Splits the address the way a reader joins it: 0x12345 becomes segment 0x1000 and offset
      // 0x2345.
      const tov_byte value[4] = {static_cast<tov_byte>((start >> 12) & 0xf0), 0,
                                 static_cast<tov_byte>(start >> 8), static_cast<tov_byte>(start)};
      if (!ihex_write_record(file, 0, kStartSegment, value)) return false;
    } else {
      const tov_byte value[4] = {static_cast<tov_byte>(start >> 24),
                                 static_cast<tov_byte>(start >> 16),
                                 static_cast<tov_byte>(start >> 8), static_cast<tov_byte>(start)};
      if (!ihex_write_record(file, 0, kStartLinear, value)) return false;
    }
  }
  // Must come last, because reading stops at this record.
  return ihex_write_record(file, 0, kEndOfFile, {});
}

constexpr tov_target make_ihex_target() {
  // Starts from the shared slots and replaces those where this format differs, so symbols,
  // relocations and linking keep the common behaviour.
  tov_target t = tov_hex::text_format_vector();
  t.name = "ihex";
  t.flavour = TOV_FLAVOUR_IHEX;
  t.file_flags_mask = 0;
  t.section_flags_mask = kSectionFlags;
  t.recognize[TOV_FORMAT_OBJECT] = ihex_recognize;
  t.init_new_file[TOV_FORMAT_OBJECT] = ihex_init_new_file;
  t.write_file[TOV_FORMAT_OBJECT] = ihex_write_file;
  t.read_section_contents = ihex_read_section;
  t.set_architecture = ihex_set_architecture;
  t.write_section_contents = ihex_write_section_contents;
  return t;
}

}  // namespace

const tov_target ihex_target = make_ihex_target();

// The 9 is the number of head bytes ihex_head_refused looks at. Sharing that test with
// ihex_recognize keeps an early refusal and the full recognition in agreement.
const tov_early_refusal _tov_ihex_refusal = {
    ihex_recognize, 9, [](const tov_target *, std::span<const unsigned char> head) {
      return ihex_head_refused(reinterpret_cast<const char *>(head.data()));
    }};
