// The "verilog" target: write-only Verilog memory images. Each run of contents becomes an
// "@" line with its word address followed by lines of at most 16 bytes in hex, grouped
// into words of tov_verilog_data_width bytes. The vector recognises nothing and refuses
// every link operation.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>

#include "tov/hexio.h"

unsigned tov_verilog_data_width = 1;
tov_byte_order tov_verilog_endianness = TOV_ORDER_UNKNOWN;

namespace {

using tov_hex::ContentsList;
using tov_hex::ContentsRecord;
using tov_hex::put_hex_byte;

constexpr unsigned kLineBytes = 16;

struct verilog_data {
  ContentsList contents;
};

verilog_data *data_of(tov *file) { return static_cast<verilog_data *>(file->format_data); }

bool verilog_init_new_file(tov *file) {
  sup::hex_table_init();
  auto *data = static_cast<verilog_data *>(tov_pool_alloc(file, sizeof(verilog_data)));
  if (!data) return false;
  new (data) verilog_data();
  file->format_data = data;
  return true;
}

bool verilog_set_architecture(tov *file, tov_arch_kind arch, unsigned long machine) {
  if (arch == TOV_ARCH_UNKNOWN) {
    tov_store_arch_record(file, &unknown_arch_record);
    return true;
  }
  return tov_generic_set_architecture(file, arch, machine);
}

bool verilog_write_section_contents(tov *file, asection *section, const void *data, file_ptr offset,
                                    tov_size_type count) {
  ContentsRecord *record = tov_hex::new_contents_record(file);
  if (!record) return false;
  if (count == 0 || !(section->flags & TOV_SF_OCCUPIES_MEMORY) || !(section->flags & TOV_SF_LOADED))
    return true;
  return tov_hex::add_contents(file, &data_of(file)->contents, record,
                               section->load_address + static_cast<tov_vma>(offset), data, count);
}

// Whether the bytes of each word are written last to first.
bool words_reversed(tov *file) {
  if (tov_verilog_endianness == TOV_ORDER_LITTLE_ENDIAN) return true;
  return tov_verilog_endianness == TOV_ORDER_UNKNOWN && file->target &&
         file->target->data_endianness == TOV_ORDER_LITTLE_ENDIAN;
}

// One data line of the bytes (at most 16) laid out in words of w bytes.
void format_line(tov_hex::TextWriter &out, std::span<const tov_byte> bytes, unsigned w,
                 bool reversed) {
  const size_t n = bytes.size();
  if (w == 1) {
    for (size_t i = 0; i < n; ++i) {
      if (i) out.put8(' ');
      put_hex_byte(out, bytes[i]);
    }
  } else if (reversed) {
    size_t i = 0;
    // Whole words while a byte more than a word remains; the last word, complete or
    // not, is written from the chunk's last byte backwards.
    while (n - i > w) {
      for (size_t k = w; k-- > 0;) put_hex_byte(out, bytes[i + k]);
      out.put8(' ');
      i += w;
    }
    for (size_t k = n; k-- > i;) put_hex_byte(out, bytes[k]);
  } else {
    for (size_t i = 0; i < n; ++i) {
      put_hex_byte(out, bytes[i]);
      if ((i + 1) % w == 0) out.put8(' ');
    }
  }
  out.put8('\r');
  out.put8('\n');
}

bool write_all(tov *file, const char *text, size_t n) { return tov_write(text, n, file) == n; }

bool verilog_write_file(tov *file) {
  verilog_data *data = data_of(file);
  ContentsRecord **records = nullptr;
  size_t count = 0;
  if (data && !tov_hex::ordered_contents(&data->contents, &records, &count)) return false;
  const unsigned w = tov_verilog_data_width ? tov_verilog_data_width : 1;
  const bool reversed = words_reversed(file);
  bool ok = true;
  for (size_t r = 0; r < count && ok; ++r) {
    const ContentsRecord *record = records[r];
    if (record->address % w != 0) {
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      ok = false;
      break;
    }
    tov_vma word = record->address / w;
    char address_line[32];
    int n = word >> 32 ? snprintf(address_line, sizeof address_line, "@%016lX\r\n",
                                  static_cast<unsigned long>(word))
                       : snprintf(address_line, sizeof address_line, "@%08lX\r\n",
                                  static_cast<unsigned long>(word));
    // A lost address line would put the data at the wrong place: it is checked too.
    if (!write_all(file, address_line, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
    std::span<const tov_byte> left(record->data, record->size);
    while (!left.empty() && ok) {
      size_t chunk = left.size() < kLineBytes ? left.size() : kLineBytes;
      unsigned char line[3 * kLineBytes + 8];
      tov_hex::TextWriter out(line, sizeof line);
      format_line(out, left.first(chunk), w, reversed);
      ok = tov_hex::write_line(file, out);
      left = left.subspan(chunk);
    }
  }
  free(records);
  return ok;
}

constexpr tov_target make_verilog_target() {
  tov_target t = tov_hex::text_format_vector();
  t.name = "verilog";
  t.flavour = TOV_FLAVOUR_VERILOG;
  t.file_flags_mask = TOV_FILE_EXECUTABLE;
  t.section_flags_mask = TOV_RAW_FORMAT_SECTION_FLAGS_MASK;
  t.init_new_file[TOV_FORMAT_OBJECT] = verilog_init_new_file;
  t.write_file[TOV_FORMAT_OBJECT] = verilog_write_file;
  t.set_architecture = verilog_set_architecture;
  t.write_section_contents = verilog_write_section_contents;
  // A memory image is written, never linked: every link slot refuses.
  t.relocated_contents = _tov_nolink_relocated_contents;
  t.relax_pass = _tov_nolink_relax_pass;
  t.new_link_table = _tov_nolink_new_link_table;
  t.link_enter_symbols = _tov_link_invalid_operation;
  t.link_symbols_only = _tov_nolink_symbols_only;
  t.link_copy_symbol_kind = _tov_nolink_copy_symbol_kind;
  t.link_write_output = _tov_link_invalid_operation;
  t.link_section_splittable = _tov_nolink_section_splittable;
  t.link_drop_unused_sections = _tov_link_invalid_operation;
  t.link_match_section_flags = _tov_nolink_match_section_flags;
  t.link_merge_mergeable = _tov_link_invalid_operation;
  t.section_in_group = _tov_nolink_section_in_group;
  t.section_group_signature = _tov_nolink_group_signature;
  t.drop_section_group = _tov_nolink_drop_group;
  t.link_dedup_section = _tov_nolink_dedup_section;
  t.link_allocate_common = _tov_nolink_allocate_common;
  t.link_section_bound_symbol = _tov_nolink_section_bound_symbol;
  return t;
}

}  // namespace

const tov_target verilog_target = make_verilog_target();
