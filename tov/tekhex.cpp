// The "tekhex" target: Tektronix extended hex files, records of data bytes at addresses,
// section ranges and symbols. Data may come in any order and with gaps, so the bytes of a
// file live in a sparse store of 8 KiB chunks, each with a "used" flag per 32-byte block;
// sections are address ranges over that store. Reading happens in one pass at
// recognition; writing happens when the file is closed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "tov/early-refusal.h"
#include "tov/hexio.h"

namespace {

using tov_hex::hex_value;
using tov_hex::is_hex;
using tov_hex::Reader;

constexpr unsigned kChunkBits = 13;
constexpr tov_vma kChunkSize = tov_vma{1} << kChunkBits;  // 8 KiB
constexpr tov_vma kChunkMask = kChunkSize - 1;
constexpr unsigned kBlockSize = 32;
constexpr unsigned kBlocks = kChunkSize / kBlockSize;
constexpr flagword kRangeFlags = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA;
constexpr size_t kMaxNameLength = 16;

struct tekhex_chunk {
  tov_byte data[kChunkSize];
  bool used[kBlocks];
  tov_vma base;  // address of data[0], a multiple of the chunk size
  tekhex_chunk *next;
};

struct tekhex_symbol {
  asymbol symbol;
  tekhex_symbol *prev;  // the symbol read before this one
};

// Chunks by base address: open addressing in the file's pool, doubled when half full
// (the old slots stay in the pool, which at most doubles what the table costs).
struct chunk_table {
  tekhex_chunk **slots = nullptr;
  size_t capacity = 0;  // a power of two, or 0
  size_t count = 0;
};

// The format data of a Tektronix hex file.
struct tekhex_data {
  void *list = nullptr;  // always empty
  unsigned type = 1;
  tekhex_symbol *symbols = nullptr;  // newest first
  tekhex_chunk *chunks = nullptr;    // newest first
  chunk_table table;
};

// A zeroed symbol record from the pool, owned by the file.
tekhex_symbol *make_symbol(tov *file) {
  auto *s = static_cast<tekhex_symbol *>(tov_pool_zalloc(file, sizeof(tekhex_symbol)));
  if (s) s->symbol.owner = file;
  return s;
}

tekhex_data *data_of(tov *file) { return static_cast<tekhex_data *>(file->format_data); }

// Character values of names and checksums.
struct CharValues {
  unsigned char v[256];
};
constexpr CharValues make_char_values() {
  CharValues t{};
  for (int c = '0'; c <= '9'; ++c) t.v[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'A'; c <= 'Z'; ++c) t.v[c] = static_cast<unsigned char>(c - 'A' + 10);
  t.v[unsigned{'$'}] = 36;
  t.v[unsigned{'%'}] = 37;
  t.v[unsigned{'.'}] = 38;
  t.v[unsigned{'_'}] = 39;
  for (int c = 'a'; c <= 'z'; ++c) t.v[c] = static_cast<unsigned char>(c - 'a' + 40);
  return t;
}
constexpr CharValues kSum = make_char_values();

void tekhex_init_tables() { sup::hex_table_init(); }

size_t slot_of(tov_vma base, size_t capacity) {
  uint64_t h = (base >> kChunkBits) * 0x9e3779b97f4a7c15ull;
  return static_cast<size_t>(h >> 20) & (capacity - 1);
}

tekhex_chunk *find_chunk(const tekhex_data *data, tov_vma base) {
  const chunk_table &t = data->table;
  if (!t.capacity) return nullptr;
  for (size_t i = slot_of(base, t.capacity);; i = (i + 1) & (t.capacity - 1)) {
    tekhex_chunk *c = t.slots[i];
    if (!c) return nullptr;
    if (c->base == base) return c;
  }
}

bool insert_chunk(tov *file, tekhex_data *data, tekhex_chunk *chunk) {
  chunk_table &t = data->table;
  if (2 * (t.count + 1) > t.capacity) {
    size_t capacity = t.capacity ? 2 * t.capacity : 64;
    auto **slots =
        static_cast<tekhex_chunk **>(tov_pool_zalloc(file, capacity * sizeof(tekhex_chunk *)));
    if (!slots) return false;
    for (size_t i = 0; i < t.capacity; ++i) {
      tekhex_chunk *c = t.slots[i];
      if (!c) continue;
      size_t j = slot_of(c->base, capacity);
      while (slots[j]) j = (j + 1) & (capacity - 1);
      slots[j] = c;
    }
    t.slots = slots;
    t.capacity = capacity;
  }
  size_t j = slot_of(chunk->base, t.capacity);
  while (t.slots[j]) j = (j + 1) & (t.capacity - 1);
  t.slots[j] = chunk;
  t.count++;
  return true;
}

// The chunk holding `address`, made (zeroed, at the head of the list) when missing;
// NULL when out of memory.
tekhex_chunk *chunk_for(tov *file, tekhex_data *data, tov_vma address) {
  tov_vma base = address & ~kChunkMask;
  if (tekhex_chunk *c = find_chunk(data, base)) return c;
  auto *c = static_cast<tekhex_chunk *>(tov_pool_zalloc(file, sizeof(tekhex_chunk)));
  if (!c) return nullptr;
  c->base = base;
  if (!insert_chunk(file, data, c)) return nullptr;
  c->next = data->chunks;
  data->chunks = c;
  return c;
}

// Only non-zero bytes are stored: an address that never got one reads as 0.
bool store_byte(tov *file, tekhex_data *data, tekhex_chunk **last, tov_vma address,
                tov_byte value) {
  if (value == 0) return true;
  tekhex_chunk *c = *last;
  if (!c || c->base != (address & ~kChunkMask)) {
    c = chunk_for(file, data, address);
    if (!c) return false;
    *last = c;
  }
  unsigned index = static_cast<unsigned>(address & kChunkMask);
  c->data[index] = value;
  c->used[index / kBlockSize] = true;
  return true;
}

// Reads fields from the data of one record (NUL-terminated).
class Fields {
 public:
  explicit Fields(const char *p) : p_(p) {}
  char peek() const { return *p_; }
  void skip() { ++p_; }
  size_t left() const { return strlen(p_); }
  const char *at() const { return p_; }

  // A length digit (0 stands for 16) and that many characters; false when the record
  // ends first.
  bool item(const char **start, size_t *length) {
    if (!is_hex(static_cast<unsigned char>(*p_))) return false;
    size_t n = static_cast<size_t>(hex_value(static_cast<unsigned char>(*p_)));
    if (n == 0) n = 16;
    ++p_;
    for (size_t i = 0; i < n; ++i)
      if (p_[i] == '\0') return false;
    *start = p_;
    *length = n;
    p_ += n;
    return true;
  }

  bool number(tov_vma *value) {
    const char *digits;
    size_t n;
    if (!item(&digits, &n)) return false;
    tov_vma v = 0;
    for (size_t i = 0; i < n; ++i) {
      int d = hex_value(static_cast<unsigned char>(digits[i]));
      if (d < 0) return false;
      v = v << 4 | static_cast<tov_vma>(d);
    }
    *value = v;
    return true;
  }

  // A pool copy of a name.
  bool name(tov *file, char **out) {
    const char *start;
    size_t n;
    if (!item(&start, &n)) return false;
    auto *copy = static_cast<char *>(tov_pool_alloc(file, n + 1));
    if (!copy) return false;
    memcpy(copy, start, n);
    copy[n] = '\0';
    *out = copy;
    return true;
  }

 private:
  const char *p_;
};

bool process_data_record(tov *file, tekhex_data *data, Fields &f) {
  tov_vma address;
  if (!f.number(&address)) return false;
  tekhex_chunk *last = nullptr;
  while (f.peek() != '\0' && f.at()[1] != '\0') {
    int hi = hex_value(static_cast<unsigned char>(f.at()[0]));
    int lo = hex_value(static_cast<unsigned char>(f.at()[1]));
    if (hi < 0 || lo < 0) return false;
    if (!store_byte(file, data, &last, address, static_cast<tov_byte>(hi << 4 | lo))) return false;
    f.skip();
    f.skip();
    ++address;
  }
  return true;
}

bool process_symbol_record(tov *file, tekhex_data *data, Fields &f) {
  char *section_name;
  if (!f.name(file, &section_name)) return false;
  asection *section = tov_lookup_section(file, section_name);
  if (!section) section = _tov_get_or_make_section(file, section_name);
  if (!section) return false;
  const bool is_static = tov_is_static_section(section);
  asection *alternative = nullptr;

  while (f.peek() != '\0') {
    char kind = f.peek();
    f.skip();
    if (kind == '1') {
      tov_vma low, high;
      if (!f.number(&low) || !f.number(&high)) return false;
      if (is_static) continue;
      tov_size_type size = high >= low ? high - low : 0;
      // A range of 2 GiB or more is no section of a hex file.
      if (size >= 0x80000000u) return false;
      section->virtual_address = low;
      section->size = size;
      section->flags = kRangeFlags;
      continue;
    }
    if (kind != '0' && kind != '2' && kind != '3' && kind != '4' && kind != '6' && kind != '7' &&
        kind != '8')
      return false;

    tekhex_symbol *sym = make_symbol(file);
    if (!sym) return false;
    file->symbol_count++;
    file->flags |= TOV_FILE_HAS_SYMBOLS;
    sym->prev = data->symbols;
    data->symbols = sym;
    char *name;
    if (!f.name(file, &name)) return false;
    sym->symbol.name = name;
    sym->symbol.section = section;
    sym->symbol.flags = kind <= '4' ? TOV_SYM_GLOBAL : TOV_SYM_LOCAL;
    if (kind == '2' || kind == '6') {
      sym->symbol.section = &tov_abs_section;
    } else if (!is_static && kind != '0') {
      // A code symbol makes its section a code section, a data symbol a data section;
      // a symbol of the other kind goes to a second section of the same name.
      bool code = kind == '3' || kind == '7';
      flagword want = code ? TOV_SF_CODE : TOV_SF_DATA;
      flagword other = code ? TOV_SF_DATA : TOV_SF_CODE;
      if (!(section->flags & other)) {
        section->flags |= want;
      } else {
        if (!alternative) alternative = tov_next_same_name_section(file, section);
        if (!alternative)
          alternative = tov_add_section_with_flags(
              file, section->name, (section->flags & ~(TOV_SF_CODE | TOV_SF_DATA)) | want);
        if (!alternative) return false;
        sym->symbol.section = alternative;
      }
    }
    tov_vma value;
    if (!f.number(&value)) return false;
    sym->symbol.value = value - section->virtual_address;
  }
  return true;
}

bool tekhex_process_record(tov *file, char type, const char *text) {
  tekhex_data *data = data_of(file);
  Fields f(text);
  switch (type) {
    case '6':
      return process_data_record(file, data, f);
    case '3':
      return process_symbol_record(file, data, f);
    default:
      return true;
  }
}

bool tekhex_parse_file(tov *file) {
  Reader in(file);
  if (!in.start(0)) return false;
  char text[256];
  for (;;) {
    int c;
    do {
      c = in.get();
      if (c < 0) return !in.read_error();
    } while (c != '%');
    char head[5];
    if (!in.read(head, sizeof head)) {
      in.set_end_error();
      return false;
    }
    int hi = hex_value(static_cast<unsigned char>(head[0]));
    int lo = hex_value(static_cast<unsigned char>(head[1]));
    if (hi < 0 || lo < 0) return true;
    int length = hi << 4 | lo;
    if (length < 5) {
      tov_set_error(TOV_ERR_WRONG_FORMAT);
      return false;
    }
    size_t n = static_cast<size_t>(length - 5);
    if (!in.read(text, n)) {
      in.set_end_error();
      return false;
    }
    text[n] = '\0';
    if (!tekhex_process_record(file, head[2], text)) {
      if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_WRONG_FORMAT);
      return false;
    }
  }
}

// The first four characters: a percent sign and the hex digits of a record's length and
// type.
bool tekhex_head_refused(const unsigned char *head) {
  return head[0] != '%' || !is_hex(head[1]) || !is_hex(head[2]) || !is_hex(head[3]);
}

tov_cleanup tekhex_recognize(tov *file) {
  tekhex_init_tables();
  if (tov_seek(file, 0, SEEK_SET) != 0) return nullptr;
  char head[4];
  tov_set_error(TOV_ERR_NONE);
  if (tov_read(head, sizeof head, file) != sizeof head ||
      tekhex_head_refused(reinterpret_cast<const unsigned char *>(head))) {
    // Not this format: the detection goes on with the next vector.
    tov_error_type e = tov_get_error();
    if (e == TOV_ERR_NONE || e == TOV_ERR_TRUNCATED) tov_set_error(TOV_ERR_WRONG_FORMAT);
    return nullptr;
  }
  auto *data = static_cast<tekhex_data *>(tov_pool_alloc(file, sizeof(tekhex_data)));
  if (!data) return nullptr;
  new (data) tekhex_data();
  file->format_data = data;
  if (!tekhex_parse_file(file)) {
    file->format_data = nullptr;
    tov_pool_release(file, data);
    return nullptr;
  }
  return _tov_nothing_to_undo;
}

bool tekhex_init_new_file(tov *file) {
  tekhex_init_tables();
  auto *data = static_cast<tekhex_data *>(tov_pool_alloc(file, sizeof(tekhex_data)));
  if (!data) return false;
  new (data) tekhex_data();
  file->format_data = data;
  return true;
}

// Moves count bytes between a buffer and the section's range of the store, starting at
// `offset` into the section.
bool tekhex_move_section_bytes(tov *file, asection *section, tov_byte *buffer, file_ptr offset,
                               tov_size_type count, bool fetch) {
  tekhex_data *data = data_of(file);
  if (!data) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  tov_vma address = section->virtual_address + static_cast<tov_vma>(offset);
  if (fetch) {
    // A chunk's span at a time; the span of a missing chunk reads as zeros.
    for (tov_size_type i = 0; i < count;) {
      tov_vma index = address & kChunkMask;
      tov_size_type span = kChunkSize - index;
      if (span > count - i) span = count - i;
      if (const tekhex_chunk *c = find_chunk(data, address & ~kChunkMask))
        memcpy(buffer + i, c->data + index, span);
      else
        memset(buffer + i, 0, span);
      i += span;
      address += span;
    }
    return true;
  }
  tekhex_chunk *last = nullptr;
  for (tov_size_type i = 0; i < count; ++i, ++address)
    if (!store_byte(file, data, &last, address, buffer[i])) return false;
  return true;
}

bool tekhex_read_section_contents(tov *file, asection *section, void *buffer, file_ptr offset,
                                  tov_size_type count) {
  if (!(section->flags & (TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED))) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  return tekhex_move_section_bytes(file, section, static_cast<tov_byte *>(buffer), offset, count,
                                   true);
}

bool tekhex_write_section_contents(tov *file, asection *section, const void *data, file_ptr offset,
                                   tov_size_type count) {
  if (!(section->flags & (TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED))) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  return tekhex_move_section_bytes(file, section,
                                   const_cast<tov_byte *>(static_cast<const tov_byte *>(data)),
                                   offset, count, false);
}

long tekhex_symbol_array_size(tov *file) {
  return static_cast<long>((file->symbol_count + 1) * sizeof(asymbol *));
}

long tekhex_read_symbols(tov *file, asymbol **symbols) {
  tekhex_data *data = data_of(file);
  uint32_t count = file->symbol_count;
  uint32_t i = count;
  for (tekhex_symbol *s = data ? data->symbols : nullptr; s && i > 0; s = s->prev)
    symbols[--i] = &s->symbol;
  if (i != 0) {
    // Fewer records than counted: the array is closed up to what is there.
    memmove(symbols, symbols + i, (count - i) * sizeof(asymbol *));
    count -= i;
  }
  symbols[count] = nullptr;
  return count;
}

asymbol *tekhex_new_symbol(tov *file) {
  tekhex_symbol *s = make_symbol(file);
  return s ? &s->symbol : nullptr;
}

void tekhex_dump_symbol(tov *file, FILE *stream, asymbol *symbol, int kind) {
  if (kind == 0) {
    fputs(symbol->name ? symbol->name : "", stream);
  } else if (kind == 2) {
    tov_print_symbol_summary(file, stream, symbol);
    fprintf(stream, " %-5s %s", symbol->section ? symbol->section->name : "",
            symbol->name ? symbol->name : "");
  }
}

void tekhex_describe_symbol(tov *, asymbol *symbol, tov_symbol_info_record *info) {
  tov_symbol_info(symbol, info);
}

bool tekhex_set_architecture(tov *file, tov_arch_kind arch, unsigned long machine) {
  return tov_generic_set_architecture(file, arch, machine) || arch == TOV_ARCH_UNKNOWN;
}

int tekhex_headers_size(tov *, tov_link_info *) { return 0; }

// One output record: '%', the length, the type, the checksum, the data characters and a
// line feed, built in a fixed buffer. The longest record is a data record of one 32-byte
// block (64 digits and an address of at most 17 characters); the length field holds at
// most 255, so a record whose data would pass 250 characters fails instead.
class Record {
 public:
  explicit Record(char type) : w_(line_, sizeof line_) {
    w_.put8('%');
    w_.put_zeros(2);  // the length, filled in by write()
    w_.put8(static_cast<unsigned char>(type));
    w_.put_zeros(2);  // the checksum
  }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;

  void put(char c) { w_.put8(static_cast<unsigned char>(c)); }
  void number(tov_vma value) {
    unsigned digits = 1;
    while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
    put(tov_hex::kUpperDigits[digits & 0xf]);
    for (unsigned i = digits; i-- > 0;) put(tov_hex::kUpperDigits[(value >> (4 * i)) & 0xf]);
  }
  void name(const char *s) {
    size_t len = s ? strlen(s) : 0;
    if (len == 0) {
      put('1');
      put('$');
      return;
    }
    if (len >= kMaxNameLength) {
      put('0');
      len = kMaxNameLength;
    } else {
      put(tov_hex::kUpperDigits[len]);
    }
    w_.put_bytes(s, len);
  }
  void byte(unsigned b) { tov_hex::put_hex_byte(w_, b); }

  // Fills in the length and the checksum and writes the record; a short write fails the
  // write of the file.
  bool write(tov *file) {
    if (!w_.ok() || w_.position() - kHeadSize > kMaxData) {
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    unsigned length = static_cast<unsigned>(w_.position() - kHeadSize + 5);
    w_.patch_at(1, static_cast<unsigned char>(tov_hex::kUpperDigits[length >> 4]), 1);
    w_.patch_at(2, static_cast<unsigned char>(tov_hex::kUpperDigits[length & 0xf]), 1);
    // The checksum covers the length digits, the type and the data.
    unsigned sum = 0;
    std::span<const unsigned char> text = w_.bytes();
    for (size_t i = 1; i < text.size(); ++i)
      if (i < 4 || i >= kHeadSize) sum += kSum.v[text[i]];
    w_.patch_at(4, static_cast<unsigned char>(tov_hex::kUpperDigits[(sum >> 4) & 0xf]), 1);
    w_.patch_at(5, static_cast<unsigned char>(tov_hex::kUpperDigits[sum & 0xf]), 1);
    w_.put8('\n');
    return tov_hex::write_line(file, w_);
  }

 private:
  static constexpr size_t kHeadSize = 6;
  static constexpr size_t kMaxData = 250;
  unsigned char line_[kHeadSize + kMaxData + 1];
  tov_hex::TextWriter w_;
};

char type_digit(int letter) {
  switch (letter) {
    case 'A':
      return '2';
    case 'a':
      return '6';
    case 'T':
      return '3';
    case 't':
      return '7';
    case 'B':
    case 'D':
    case 'O':
      return '4';
    case 'b':
    case 'd':
    case 'o':
      return '8';
    default:
      return 0;
  }
}

bool tekhex_write_file(tov *file) {
  tekhex_data *data = data_of(file);
  if (!data) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  for (tekhex_chunk *c = data->chunks; c; c = c->next) {
    for (unsigned b = 0; b < kBlocks; ++b) {
      if (!c->used[b]) continue;
      Record text('6');
      text.number(c->base + b * kBlockSize);
      for (unsigned i = 0; i < kBlockSize; ++i) text.byte(c->data[b * kBlockSize + i]);
      if (!text.write(file)) return false;
    }
  }
  for (asection *s = file->sections; s; s = s->next) {
    Record text('3');
    text.name(s->name);
    text.put('1');
    text.number(s->virtual_address);
    text.number(s->virtual_address + s->size);
    if (!text.write(file)) return false;
  }
  for (uint32_t i = 0; file->symbol_table && i < file->symbol_count; ++i) {
    asymbol *sym = file->symbol_table[i];
    if (!sym) continue;
    int letter = tov_symbol_class_letter(sym);
    if (letter == '?') continue;
    // Undefined and common symbols have no place in the format.
    if (letter == 'C' || letter == 'c' || tov_is_undefined_class_letter(letter)) {
      tov_set_error(TOV_ERR_WRONG_FORMAT);
      return false;
    }
    // Other kinds (weak, read-only, small data...) are written as plain symbols of
    // their section.
    char digit = type_digit(letter);
    if (!digit) digit = '0';
    const asection *section = sym->section;
    Record text('3');
    text.name(section ? section->name : nullptr);
    text.put(digit);
    text.name(sym->name);
    text.number(sym->value + (section ? section->virtual_address : 0));
    if (!text.write(file)) return false;
  }
  static constexpr char kEnd[] = "%0781010\n";
  return tov_write(kEnd, sizeof kEnd - 1, file) == sizeof kEnd - 1;
}

constexpr tov_target make_tekhex_target() {
  tov_target t = tov_hex::text_format_vector();
  t.name = "tekhex";
  t.flavour = TOV_FLAVOUR_TEKHEX;
  t.file_flags_mask = TOV_FILE_EXECUTABLE | TOV_FILE_HAS_SYMBOLS;
  t.section_flags_mask = TOV_RAW_FORMAT_SECTION_FLAGS_MASK;
  t.recognize[TOV_FORMAT_OBJECT] = tekhex_recognize;
  t.init_new_file[TOV_FORMAT_OBJECT] = tekhex_init_new_file;
  t.write_file[TOV_FORMAT_OBJECT] = tekhex_write_file;
  t.read_section_contents = tekhex_read_section_contents;
  t.symbol_array_size = tekhex_symbol_array_size;
  t.read_symbols = tekhex_read_symbols;
  t.new_symbol = tekhex_new_symbol;
  t.dump_symbol = tekhex_dump_symbol;
  t.describe_symbol = tekhex_describe_symbol;
  t.local_label_test = _tov_generic_local_label_test;
  t.read_compact_symbols = _tov_generic_read_compact_symbols;
  t.expand_compact_symbol = _tov_generic_expand_compact_symbol;
  t.set_architecture = tekhex_set_architecture;
  t.write_section_contents = tekhex_write_section_contents;
  t.headers_size = tekhex_headers_size;
  return t;
}

}  // namespace

const tov_target tekhex_target = make_tekhex_target();

const tov_early_refusal _tov_tekhex_refusal = {
    tekhex_recognize, 4, [](const tov_target *, std::span<const unsigned char> head) {
      return tekhex_head_refused(head.data());
    }};
