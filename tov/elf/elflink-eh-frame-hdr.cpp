// The sorted-table form of ".eh_frame_hdr": a pc-relative pointer to ".eh_frame" and, when
// every FDE could be recorded, the (initial location, FDE address) pairs sorted by
// address, relative to the header's output section.

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tov/elf/elf-tov.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/writer.h"

namespace {

bool eh_compare_hdr_entries(const eh_hdr_table_entry &a, const eh_hdr_table_entry &b) {
  if (a.initial_location != b.initial_location) return a.initial_location < b.initial_location;
  return a.range < b.range;
}

template <bool Big>
bool fill_header(tov *output, eh_hdr_state &hdr, tov_vma eh_frame_vma, tov_vma header_vma,
                 tov_vma section_vma, bool with_table, std::vector<unsigned char> *out) {
  const bool wide = elf_backend_of(output)->layout->elf_class == ELFCLASS64;
  tov_io::ByteWriter<Big> w(*out);
  w.put8(1);
  w.put8(0x1b);  // pc-relative sdata4
  w.put8(with_table ? 0x03 : 0xff);
  w.put8(with_table ? 0x3b : 0xff);
  w.put32(static_cast<uint32_t>(eh_frame_vma - (header_vma + 4)));
  bool overflow = false, overlap = false;
  if (with_table) {
    w.put32(hdr.fde_count);
    std::sort(hdr.table, hdr.table + hdr.fde_count, eh_compare_hdr_entries);
    for (uint32_t i = 0; i < hdr.fde_count; ++i) {
      const eh_hdr_table_entry &e = hdr.table[i];
      int32_t location =
          static_cast<int32_t>(static_cast<uint32_t>(e.initial_location - section_vma));
      int32_t fde = static_cast<int32_t>(static_cast<uint32_t>(e.fde_address - section_vma));
      if (wide && (section_vma + static_cast<int64_t>(location) != e.initial_location ||
                   section_vma + static_cast<int64_t>(fde) != e.fde_address))
        overflow = true;
      if (i > 0 && e.initial_location < hdr.table[i - 1].initial_location + hdr.table[i - 1].range)
        overlap = true;
      w.put32(static_cast<uint32_t>(location));
      w.put32(static_cast<uint32_t>(fde));
    }
  }
  if (!w.ok()) return false;
  if (overflow) _tov_report_message(".eh_frame_hdr entry overflow");
  if (overlap) _tov_report_message(".eh_frame_hdr refers to overlapping FDEs");
  if (overflow || overlap) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  return true;
}

}  // namespace

bool _tov_elf_build_eh_frame_hdr_contents(tov *output, tov_link_info *info,
                                          std::vector<unsigned char> *out) {
  out->clear();
  elf_link_table *table = elf_table_of(info);
  if (!table || !table->eh_hdr.header_section) return false;
  eh_hdr_state &hdr = table->eh_hdr;
  asection *eh_frame = tov_lookup_section(output, ".eh_frame");
  if (!eh_frame) return false;
  asection *header = hdr.header_section;
  asection *holder = header->destination_section ? header->destination_section : header;
  const bool with_table = hdr.table && hdr.entry_count == hdr.fde_count;
  const tov_vma header_vma = holder->virtual_address + header->offset_in_destination;
  bool ok = output->target->data_endianness == TOV_ORDER_BIG_ENDIAN
                ? fill_header<true>(output, hdr, eh_frame->virtual_address, header_vma,
                                    holder->virtual_address, with_table, out)
                : fill_header<false>(output, hdr, eh_frame->virtual_address, header_vma,
                                     holder->virtual_address, with_table, out);
  return ok;
}

bool _tov_elf_emit_eh_frame_hdr(tov *output, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table || !table->eh_hdr.header_section) return true;
  eh_hdr_state &hdr = table->eh_hdr;
  std::vector<unsigned char> out;
  bool ok = _tov_elf_build_eh_frame_hdr_contents(output, info, &out);
  if (out.empty()) return false;
  asection *header = hdr.header_section;
  if (!tov_set_section_contents(output, header->destination_section, out.data(),
                                static_cast<file_ptr>(header->offset_in_destination), out.size()))
    ok = false;
  free(hdr.table);
  hdr.table = nullptr;
  return ok;
}
