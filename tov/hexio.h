#pragma once
// What the hex text formats (Intel Hex, S-records, Tektronix hex, Verilog) share: a
// buffered character reader over the I/O layer, the collection of contents set for
// writing in address order, and the little text helpers of their messages and records.

#include <cstddef>
#include <cstdint>

#include "support/chars.h"
#include "tov/arch.h"
#include "tov/archive.h"
#include "tov/archive-write.h"
#include "tov/file.h"
#include "tov/link-output.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/target.h"
#include "tov/types.h"
#include "tov/writer.h"

// The vectors of the hex text formats and their process-wide settings.
extern const tov_target ihex_target;
extern const tov_target srec_target;
extern const tov_target symbolsrec_target;
extern const tov_target tekhex_target;
extern const tov_target verilog_target;

// Data bytes per written S-record data record (brought into range when a file is written).
extern unsigned tov_srec_record_length;
// Write every S-record data record as S3.
extern bool tov_srec_always_s3;
// Bytes per word of Verilog memory images; at least 1.
extern unsigned tov_verilog_data_width;
// Word byte order of Verilog images: little-endian reverses each word; unknown reverses
// only when the file's target data is little-endian; any other value keeps memory order.
extern tov_byte_order tov_verilog_endianness;

namespace tov_hex {

// Reads a text file sequentially through a block buffer: one library read per 64 KiB
// instead of one per character. A failed or short block read ends the data; `read_error`
// then tells a real read failure (its error code kept) from the end of the file.
class Reader {
 public:
  explicit Reader(tov *file) : file_(file) {}
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Seeks the file and empties the buffer; false when the seek fails. `expected` is
  // about how much text the caller needs: the first block read is that large (within
  // bounds) and each further one twice the last, so decoding a short section does not
  // read a whole block of the file.
  bool start(file_ptr position, size_t expected = SIZE_MAX);
  // The next byte, or -1 at the end of the data.
  int get() {
    if (pos_ == len_ && !refill()) return -1;
    return buffer_[pos_++];
  }
  // Reads count bytes into out; false when the data end first (what was there is kept).
  bool read(char *out, size_t count);
  // The file offset of the byte get() returns next.
  file_ptr position() const { return base_ + static_cast<file_ptr>(pos_); }
  // The data ended because a read failed, not at the end of the file.
  bool read_error() const { return read_error_; }
  // Sets "file truncated" when the data ended at the end of the file; after a read
  // failure the read's own error stays.
  void set_end_error() const;

 private:
  bool refill();

  tov *file_;
  unsigned char *buffer_ = nullptr;
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t block_ = 0;   // bytes the next refill asks for
  file_ptr base_ = 0;  // file offset of buffer_[0]
  bool at_end_ = false;
  bool read_error_ = false;
};

// A growing character buffer in malloc memory, freed with the object.
class TextBuffer {
 public:
  TextBuffer() = default;
  ~TextBuffer();
  TextBuffer(const TextBuffer &) = delete;
  TextBuffer &operator=(const TextBuffer &) = delete;
  // Room for at least `size` characters; false (memory exhausted) otherwise.
  bool reserve(size_t size);
  char *data() { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  char *data_ = nullptr;
  size_t capacity_ = 0;
};

// The contents set on the sections of a file being written, each a pool copy of the
// bytes at an address. Records come in any order; `ordered` gives them in the order of
// ascending addresses in which each one was placed on arrival: after every record of a
// lower address, before the records of its own address unless none had a higher one.
struct ContentsRecord {
  ContentsRecord *next;  // arrival order
  tov_byte *data;
  tov_vma address;
  tov_size_type size;
  int64_t rank;  // among equal addresses: negative before, positive after the earlier ones
};

struct ContentsList {
  ContentsRecord *head = nullptr;
  ContentsRecord *tail = nullptr;
  tov_vma highest = 0;  // the highest address so far
  int64_t arrivals = 0;
  bool in_order = true;  // every record so far was appended at the end
};

// A record taken from the pool, not yet on the list; NULL when out of memory.
ContentsRecord *new_contents_record(tov *file);
// Copies the bytes into the pool and puts the record on the list; false when out of
// memory.
bool add_contents(tov *file, ContentsList *list, ContentsRecord *record, tov_vma address,
                  const void *data, tov_size_type size);
// The records in address order: an array of `count` pointers in tov_malloc memory that
// the caller frees (NULL with count 0 for an empty list, NULL and false when out of
// memory).
bool ordered_contents(const ContentsList *list, ContentsRecord ***records, size_t *count);

// The text a message shows for an unexpected character: the character itself when
// printable, else a backslash and three octal digits. `out` holds at least 5 bytes.
const char *describe_char(int c, char *out);

// The headers_size slot of formats without headers.

inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

inline int hex_value(int c) {
  return c < 0 ? -1
         : sup::is_hex_digit(static_cast<unsigned char>(c))
             ? sup::hex_digit_values[static_cast<unsigned char>(c)]
             : -1;
}
inline bool is_hex(int c) { return hex_value(c) >= 0; }
// The byte of two hex digits (both checked by the caller).
inline unsigned hex_byte(const char *p) {
  return static_cast<unsigned>(hex_value(static_cast<unsigned char>(p[0])) << 4 |
                               hex_value(static_cast<unsigned char>(p[1])));
}

// A line of text built through the checked writer in a fixed buffer; the byte order is
// that of no field, since text goes a character at a time.
using TextWriter = tov_io::ByteWriter<true>;

// The two upper-case hex digits of the low byte of `value`.
inline void put_hex_byte(TextWriter &w, unsigned value) {
  w.put8(static_cast<unsigned char>(kUpperDigits[(value >> 4) & 0xf]));
  w.put8(static_cast<unsigned char>(kUpperDigits[value & 0xf]));
}

// Writes the line built in `w`. A line that did not fit its buffer writes nothing and
// fails with "bad value"; a short write fails with the write's error.
bool write_line(tov *file, const TextWriter &w);


// The slots the hex text formats share: no relocations, archives, core files, dynamic
// symbols or debug lines; each format's vector starts from this record and fills its own
// slots (and, for the formats with symbols, the symbol slots).
constexpr tov_target text_format_vector() {
  tov_target t{};
  t.flavour = TOV_FLAVOUR_UNKNOWN;
  t.data_endianness = TOV_ORDER_UNKNOWN;
  t.header_endianness = TOV_ORDER_UNKNOWN;
  t.symbol_prefix_char = 0;
  t.member_name_pad_char = ' ';
  t.member_name_max_length = 16;
  t.detect_priority = 0;
  t.keep_all_section_symbols = true;

  // Data of unknown byte order is read big-endian.
  t.data_get_u64 = tov_get_be64, t.data_get_s64 = tov_get_signed_be64, t.data_put_64 = tov_put_be64;
  t.data_get_u32 = tov_get_be32, t.data_get_s32 = tov_get_signed_be32, t.data_put_32 = tov_put_be32;
  t.data_get_u16 = tov_get_be16, t.data_get_s16 = tov_get_signed_be16, t.data_put_16 = tov_put_be16;
  t.header_get_u64 = tov_get_be64, t.header_get_s64 = tov_get_signed_be64;
  t.header_put_64 = tov_put_be64;
  t.header_get_u32 = tov_get_be32, t.header_get_s32 = tov_get_signed_be32;
  t.header_put_32 = tov_put_be32;
  t.header_get_u16 = tov_get_be16, t.header_get_s16 = tov_get_signed_be16;
  t.header_put_16 = tov_put_be16;

  for (int f = 0; f < 4; ++f) {
    t.recognize[f] = _tov_recognize_nothing;
    t.init_new_file[f] = _tov_invalid_operation_false;
    t.write_file[f] = _tov_invalid_operation_false;
  }

  // A text file may be a member of an archive: closing it takes it out of the member cache.
  t.release_on_close = _tov_generic_release_on_close;
  t.discard_cached_data = _tov_generic_discard_cached_data;
  t.init_new_section = _tov_generic_init_new_section;
  t.read_section_contents = _tov_generic_get_section_contents;

  t.copy_file_private = _tov_copy_private_noop;
  t.merge_file_private = _tov_merge_private_noop;
  t.prepare_section_private = _tov_prepare_section_private_noop;
  t.copy_section_private = _tov_copy_section_private_noop;
  t.copy_symbol_private = _tov_copy_symbol_private_noop;
  t.copy_header_private = _tov_copy_private_noop;
  t.set_file_private_flags = _tov_set_private_flags_noop;
  t.print_file_private = _tov_print_private_noop;

  t.core_command = _tov_no_core_command;
  t.core_signal = _tov_no_core_signal;
  t.core_matches_program = _tov_no_core_match;
  t.core_process_id = _tov_no_core_process_id;

  t.read_archive_map = _tov_invalid_operation_false;
  t.read_long_names = _tov_invalid_operation_false;
  t.build_long_names = _tov_build_no_long_names;
  t.store_member_name = _tov_store_member_name_noop;
  t.write_archive_map = _tov_write_no_archive_map;
  t.read_member_header = _tov_invalid_operation_null;
  t.write_member_header = _tov_no_member_header_write;
  t.open_next_member = _tov_no_next_member;
  t.member_at_map_index = _tov_no_member_at_map_index;
  t.member_stat = _tov_generic_member_stat;
  t.refresh_map_timestamp = _tov_invalid_operation_false;

  t.symbol_array_size = _tov_empty_symbol_array_size;
  t.read_symbols = _tov_read_no_symbols;
  t.new_symbol = _tov_generic_new_symbol;
  t.dump_symbol = _tov_dump_symbol_noop;
  t.describe_symbol = _tov_describe_symbol_noop;
  t.symbol_version_text = _tov_no_symbol_version;
  t.local_label_test = _tov_no_local_labels;
  t.is_format_marker_symbol = _tov_no_marker_symbols;
  t.symbol_line_entries = _tov_no_line_entries;
  t.find_source_position = _tov_no_source_position;
  t.find_source_position_alt = _tov_no_source_position_alt;
  t.find_symbol_source_line = _tov_no_symbol_source_line;
  t.find_inlined_caller = _tov_no_inlined_caller;
  t.new_debug_symbol = _tov_no_debug_symbol;
  t.read_compact_symbols = _tov_no_compact_symbols;
  t.expand_compact_symbol = _tov_no_compact_expand;

  t.reloc_array_size = _tov_no_relocs_array_size;
  t.read_relocs = _tov_read_no_relocs;
  t.attach_relocs = _tov_attach_relocs_ignored;
  t.howto_by_code = _tov_no_howto_by_code;
  t.howto_by_name = _tov_no_howto_by_name;

  t.set_architecture = tov_generic_set_architecture;
  t.write_section_contents = TOV_UNAVAILABLE(write_section_contents);

  // The generic linker's routines: the text formats link like raw binary.
  t.headers_size = _tov_zero_headers_size;
  t.relocated_contents = _tov_generic_relocated_contents;
  t.relax_pass = _tov_generic_relax_pass;
  t.new_link_table = _tov_generic_new_link_table;
  t.link_enter_symbols = _tov_generic_link_enter_symbols;
  t.link_symbols_only = _tov_generic_link_symbols_only;
  t.link_copy_symbol_kind = _tov_generic_copy_symbol_kind;
  t.link_write_output = _tov_generic_final_link;
  t.link_section_splittable = _tov_generic_section_not_splittable;
  t.link_scan_relocs = _tov_generic_scan_relocs_noop;
  t.link_drop_unused_sections = _tov_drop_unused_sections_noop;
  t.link_match_section_flags = _tov_generic_match_section_flags;
  t.link_merge_mergeable = _tov_merge_mergeable_noop;
  t.section_in_group = _tov_never_in_group;
  t.section_group_signature = _tov_no_group_signature;
  t.drop_section_group = _tov_drop_group_noop;
  t.link_dedup_section = _tov_generic_link_dedup_section;
  t.link_allocate_common = _tov_generic_allocate_common;
  t.link_make_symbol_local = _tov_generic_make_symbol_local;
  t.link_section_bound_symbol = _tov_generic_section_bound_symbol;

  t.dynamic_symbol_array_size = _tov_invalid_operation_minus_one;
  t.read_dynamic_symbols = _tov_read_no_symbols;
  t.make_synthetic_symbols = _tov_no_synthetic_symbols;
  t.dynamic_reloc_array_size = _tov_invalid_operation_minus_one;
  t.read_dynamic_relocs = _tov_no_dynamic_relocs;

  t.opposite_endian_target = nullptr;
  t.backend_record = nullptr;
  return t;
}

}  // namespace tov_hex
