// The sorted-table form of ".eh_frame_hdr": a pc-relative pointer to ".eh_frame" and, when
// every FDE could be recorded, the (initial location, FDE address) pairs sorted by
// address, relative to the header's output section.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/cursor.h"
#include "tov/elf/elf-tov.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/writer.h"

namespace {

// Ties on the start address put the shorter range first, which matters to the overlap test in
// fill_header. With ranges 0 and 0x10 both starting at 0x1000, the empty one sorts first and
// 0x1000 < 0x1000 + 0 is false, so no overlap is reported; in the opposite order 0x1000 < 0x1010
// would report one.
bool eh_compare_hdr_entries(const eh_hdr_table_entry &a, const eh_hdr_table_entry &b) {
  if (a.initial_location != b.initial_location) return a.initial_location < b.initial_location;
  return a.range < b.range;
}

// Appends the header bytes to out and, with a table, sorts hdr.table in place. A false result for
// overflow or overlap comes after the bytes have been produced, so out is then filled although the
// call failed.
template <bool Big>
bool fill_header(tov *output, eh_hdr_state &hdr, tov_vma eh_frame_vma, tov_vma header_vma,
                 tov_vma section_vma, bool with_table, std::vector<unsigned char> *out) {
  const bool wide = elf_backend_of(output)->layout->elf_class == ELFCLASS64;
  tov_io::ByteWriter<Big> w(*out);
  w.put8(1);
  w.put8(0x1b);  // pc-relative sdata4
  // The count is an unsigned 4-byte value and the table holds signed 4-byte values relative to a
  // base. Without a table both encodings are 0xff (omitted), and the header ends after the
  // .eh_frame pointer.
  w.put8(with_table ? 0x03 : 0xff);
  w.put8(with_table ? 0x3b : 0xff);
  // The pointer field lies 4 bytes into the header and is relative to itself. With the header at
  // 0x2000 and .eh_frame at 0x2040 it holds 0x2040 - 0x2004 = 0x3c.
  w.put32(static_cast<uint32_t>(eh_frame_vma - (header_vma + 4)));
  bool overflow = false, overlap = false;
  if (with_table) {
    w.put32(hdr.fde_count);
    // Readers search this table by bisection, so it must be in address order; the overlap test
    // below also relies on neighbours being adjacent.
    std::sort(hdr.table, hdr.table + hdr.fde_count, eh_compare_hdr_entries);
    for (uint32_t i = 0; i < hdr.fde_count; ++i) {
      const eh_hdr_table_entry &e = hdr.table[i];
      // The difference is cut to 32 bits and read back as signed. A function at 0x1000 with the
      // section at 0x4000 gives -0x3000, stored as 0xffffd000.
      int32_t location =
          static_cast<int32_t>(static_cast<uint32_t>(e.initial_location - section_vma));
      int32_t fde = static_cast<int32_t>(static_cast<uint32_t>(e.fde_address - section_vma));
      // Adding the stored value back must give the full 64-bit address, otherwise the target lies
      // more than a signed 32-bit distance away. For 32-bit ELF the check is left out, since
      // addresses there wrap at 32 bits and the cut difference is still right.
      if (wide && (section_vma + static_cast<int64_t>(location) != e.initial_location ||
                   section_vma + static_cast<int64_t>(fde) != e.fde_address))
        overflow = true;
      // A range ending exactly where the next one starts is fine. After 0x1000 with range 0x20, a
      // start of 0x1020 passes while 0x1010 counts as an overlap.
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

// Shared libraries are left out, as are files without ELF data, because callers read that data
// directly.
bool is_elf_object(const tov *file) {
  return file->target && file->target->flavour == TOV_FLAVOUR_ELF && file->format_data &&
         !(file->flags & TOV_FILE_DYNAMIC);
}

}  // namespace

// Creates the header section once and records it in the link table; later calls return the same
// one. It gets no size here. Null means there is no ELF link table, no file to own the section, or
// the section could not be added.
asection *tov_elf_make_eh_frame_hdr_section(tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return nullptr;
  eh_hdr_state &hdr = table->eh_hdr;
  if (hdr.header_section) return hdr.header_section;
  // The file that holds the linker's dynamic sections, else the first ELF object of the
  // link's target.
  tov *owner = table->dynamic_file;
  // The loop condition tests owner first, so a dynamic file skips the search and the first match
  // ends it.
  for (tov *in = info->input_files; !owner && in; in = in->link.next)
    if (is_elf_object(in) && !(in->flags & TOV_FILE_LINKER_CREATED) &&
        (elf_file_data_of(in)->object_flags & ELF_OBJECT_TARGET_ID_MASK) ==
            (table->target_id & ELF_OBJECT_TARGET_ID_MASK))
      owner = in;
  if (!owner) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  asection *s = tov_add_section_with_flags(owner, ".eh_frame_hdr",
                                           ELF_DYNAMIC_SECTION_FLAGS | TOV_SF_READ_ONLY);
  if (!s) return nullptr;
  s->align_log2 = 2;
  if (elf_section_info *si = elf_section_info_of(s)) si->header.sh_type = SHT_PROGBITS;
  hdr.header_section = s;
  return s;
}

asection *_tov_elf_unwind_header_section(tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  return table ? table->eh_hdr.header_section : nullptr;
}

// Tells whether .eh_frame output will hold more than a terminator. An input of 8 bytes or less has
// no room for an FDE, whose length and CIE pointer alone take 8 bytes, so it does not count.
bool _tov_elf_has_eh_frame_output(tov_link_info *info) {
  asection *out = info->output_file ? tov_lookup_section(info->output_file, ".eh_frame") : nullptr;
  if (!out) return false;
  for (const tov_link_order *o = out->first_link_order; o; o = o->next)
    if (o->kind == TOV_LINK_ORDER_INDIRECT && o->input_section && o->input_section->size > 8)
      return true;
  // Link orders exist, so the layout is known and the loop above has already given the answer.
  if (out->first_link_order) return false;
  // Placed but not laid out yet: the input sections that go to it.
  for (tov *in = info->input_files; in; in = in->link.next)
    for (const asection *s = in->sections; s; s = s->next)
      if (s->destination_section == out && !(s->flags & TOV_SF_REMOVED_FROM_OUTPUT) && s->size > 8)
        return true;
  return false;
}

bool _tov_elf_has_eh_frame_entry_input(tov_link_info *info) {
  for (tov *in = info->input_files; in; in = in->link.next) {
    if (!in->target || in->target->flavour != TOV_FLAVOUR_ELF) continue;
    for (asection *s = in->sections; s; s = s->next)
      if (strcmp(s->name, ".eh_frame_entry") == 0 && s->destination_section != &tov_abs_section)
        return true;
  }
  return false;
}

// Decides whether the header survives. A header that is discarded, not asked for, or without
// matching input is marked removed and forgotten, so the later steps that test header_section do
// nothing. That outcome is a success; false comes from a failure to define the symbol.
bool _tov_elf_eh_frame_hdr_setup(tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table || !table->eh_hdr.header_section) return true;
  eh_hdr_state &hdr = table->eh_hdr;
  asection *header = hdr.header_section;
  const unsigned kind = info->eh_header_kind;
  if (header->destination_section == &tov_abs_section || kind == 0 ||
      (kind == 1 && !_tov_elf_has_eh_frame_output(info)) ||
      (kind == 2 && !_tov_elf_has_eh_frame_entry_input(info))) {
    header->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
    hdr.header_section = nullptr;
    return true;
  }
  // The symbol marks the start of the header section. It is local to the output and hidden, so it
  // does not take part in dynamic symbol lookup.
  tov_link_hash_entry *entry = nullptr;
  if (!_tov_generic_link_add_one_symbol(info, header->owner, "__GNU_EH_FRAME_HDR", TOV_SYM_LOCAL,
                                        header, 0, nullptr, false, false, &entry))
    return false;
  elf_link_hash_entry *h = elf_entry(entry);
  h->set_def_in_object();
  h->set_elf_other(2);  // STV_HIDDEN
  elflink_hide(info, h, true);
  // This asks for the sorted table. A section that fails in _tov_elf_read_eh_frame_section after
  // this point clears build_table again, and the header is then written without one.
  if (!hdr.is_compact) hdr.build_table = true;
  return true;
}

// Fills out with the header for the sorted-table form. A false result with an empty out means
// nothing could be built; a false result with bytes in it means the table overflowed or overlaps,
// and _tov_elf_emit_eh_frame_hdr still writes those bytes.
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
  // The table is used when it has a row for every counted FDE. With 10 FDEs and 9 rows the header
  // omits it, since a search would miss a function without any sign of it.
  const bool with_table = hdr.table && hdr.entry_count == hdr.fde_count;
  const tov_vma header_vma = holder->virtual_address + header->offset_in_destination;
  bool ok = output->target->data_endianness == TOV_ORDER_BIG_ENDIAN
                ? fill_header<true>(output, hdr, eh_frame->virtual_address, header_vma,
                                    holder->virtual_address, with_table, out)
                : fill_header<false>(output, hdr, eh_frame->virtual_address, header_vma,
                                     holder->virtual_address, with_table, out);
  return ok;
}

namespace {

// The compact header: version 2, the back end's encoding, and the entry count of the
// ".eh_frame_entry" sections that follow it in the same output section.
bool write_compact_eh_frame_hdr(tov *output, tov_link_info *info) {
  eh_hdr_state &hdr = elf_table_of(info)->eh_hdr;
  asection *header = hdr.header_section;
  // The section must have been sized to exactly the 8 bytes that fill produces below; any other
  // size ends the link.
  if (header->size != 8)
    _tov_abort_internal_error("elf-eh-frame.c", 2369,
                              "_Bool write_compact_eh_frame_hdr(tov *, struct tov_link_info *)");
  const elf_backend_link_hooks *hooks = elflink_output_hooks(info);
  if (!hooks || !hooks->eh_frame_hdr_hook) {
    // A back end without the compact encoding cannot make this form.
    _tov_assertion_failed("elf-eh-frame.c", 2377);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  asection *out = header->destination_section;
  if (!out) return false;
  std::vector<unsigned char> bytes;
  // The output section holds this 8-byte header and then 8-byte entries, terminators included. A
  // section of 40 bytes gives (40 - 8) / 8 = 4. The final size must therefore be settled before
  // this runs.
  const uint32_t count = static_cast<uint32_t>((out->size - 8) / 8);
  auto fill = [&](auto &w) {
    w.put8(2);
    w.put8(hooks->eh_frame_hdr_hook(info));
    w.put8(0);
    w.put8(0);
    w.put32(count);
    return w.ok();
  };
  bool filled = false;
  if (output->target->data_endianness == TOV_ORDER_BIG_ENDIAN) {
    tov_io::ByteWriter<true> w(bytes);
    filled = fill(w);
  } else {
    tov_io::ByteWriter<false> w(bytes);
    filled = fill(w);
  }
  return filled && tov_set_section_contents(output, out, bytes.data(),
                                            static_cast<file_ptr>(header->offset_in_destination),
                                            bytes.size());
}

}  // namespace

// Writes the header in the form the link asked for. In the sorted-table form it has to run after
// all .eh_frame sections are written, because _tov_elf_build_eh_frame_contents adds the rows.
bool _tov_elf_emit_eh_frame_hdr(tov *output, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table || info->eh_header_kind == 0 || !table->eh_hdr.header_section) return true;
  if (info->eh_header_kind == 2) return write_compact_eh_frame_hdr(output, info);
  eh_hdr_state &hdr = table->eh_hdr;
  std::vector<unsigned char> out;
  bool ok = _tov_elf_build_eh_frame_hdr_contents(output, info, &out);
  if (out.empty()) return false;
  asection *header = hdr.header_section;
  if (!tov_set_section_contents(output, header->destination_section, out.data(),
                                static_cast<file_ptr>(header->offset_in_destination), out.size()))
    ok = false;
  // The rows have been copied into the written bytes. Clearing the pointer keeps a later build
  // from reading freed rows; it would produce a header without a table.
  free(hdr.table);
  hdr.table = nullptr;
  return ok;
}

// ---------------------------------------------------------------------------------------
// The compact form: ".eh_frame_entry" sections in code-address order after an 8-byte
// header, with can't-unwind terminators where the described code leaves gaps.

namespace {

tov_vma output_address(const asection *s) {
  return (s->destination_section ? s->destination_section->virtual_address : 0) +
         s->offset_in_destination;
}

asection *described_code(const asection *entry_section) {
  const elf_section_info *si = elf_section_info_of(entry_section);
  return si ? static_cast<asection *>(si->private_info) : nullptr;
}

}  // namespace

// Checks one .eh_frame_entry section against the code it describes, writes it, and adds a
// can't-unwind terminator if _tov_elf_finish_eh_frame_reading made room for one. The contents hold
// original_size bytes, while size may be 8 larger.
bool _tov_elf_emit_eh_frame_entry_section(tov *output, tov_link_info *info, asection *section,
                                          const tov_byte *contents) {
  if (section->original_size == 0) section->original_size = section->size;
  if (section->special_info_kind != EH_SPECIAL_INFO_EH_FRAME_ENTRY)
    _tov_assertion_failed("elf-eh-frame.c", 1851);
  asection *code = described_code(section);
  // An entry whose code or own section was dropped has nothing to write, which is not an error.
  if ((section->flags & TOV_SF_REMOVED_FROM_OUTPUT) || !code ||
      (code->flags & TOV_SF_REMOVED_FROM_OUTPUT))
    return true;
  const uint64_t size = section->original_size;
  asection *out = section->destination_section;
  if (!out ||
      !tov_set_section_contents(output, out, contents,
                                static_cast<file_ptr>(section->offset_in_destination), size))
    return false;
  const bool big = output->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
  tov_io::ByteCursor c(contents, size, big);
  int64_t last = 0;
  for (uint64_t at = 0; at + 8 <= size; at += 8) {
    c.seek(at);
    // The first word of an entry is relative to the entry itself; adding at makes it relative to
    // the section start, so that neighbours can be compared.
    int64_t address = static_cast<int64_t>(at) + static_cast<int32_t>(c.u32());
    // Addresses must rise strictly, so two entries for the same address are refused too. The first
    // entry has no predecessor to compare with.
    if (at > 0 && address <= last) {
      _tov_report_message("%pB: %pA not in order", section->owner, section);
      return false;
    }
    last = address;
  }
  // The end of the code, with its lowest bit cleared, measured from the end of the original
  // entries. With code ending at 0x1100 and 16 bytes of entries at 0x2000, end is 0x1100 - 0x2010
  // = -0xf10.
  const int64_t end = static_cast<int64_t>((output_address(code) + code->size) & ~tov_vma{1}) -
                      static_cast<int64_t>(output_address(section) + size);
  if (end & 1) {
    _tov_report_message("%pB: %pA invalid input section size", section->owner, section);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  // Since last counts from the section start and end from size bytes later, size is added before
  // comparing. With end = -0xf10 and size 16 the limit is -0xf00, so a last entry at -0xf80 is
  // accepted.
  if (size >= 8 && last >= end + static_cast<int64_t>(size)) {
    _tov_report_message("%pB: %pA points past end of text section", section->owner, section);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  if (section->size == size) return true;
  if (section->size != size + 8) _tov_assertion_failed("elf-eh-frame.c", 1904);
  const elf_backend_link_hooks *hooks = elflink_output_hooks(info);
  if (!hooks || !hooks->compact_eh_hook) {
    // A back end without a can't-unwind opcode cannot end the entries.
    _tov_assertion_failed("elf-eh-frame.c", 1906);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  std::vector<unsigned char> terminator;
  auto fill = [&](auto &w) {
    // The terminator sits right at the point end was measured from, so end is already its
    // pc-relative address word.
    w.put32(static_cast<uint32_t>(end));
    w.put32(hooks->compact_eh_hook(info));
    return w.ok();
  };
  bool filled = false;
  if (big) {
    tov_io::ByteWriter<true> w(terminator);
    filled = fill(w);
  } else {
    tov_io::ByteWriter<false> w(terminator);
    filled = fill(w);
  }
  return filled &&
         tov_set_section_contents(output, out, terminator.data(),
                                  static_cast<file_ptr>(section->offset_in_destination + size), 8);
}

// Lays out the compact form: the header's 8 bytes, then the entry sections in the order of
// entry_sections. That array must already be sorted and the sizes final, which
// _tov_elf_finish_eh_frame_reading sees to.
bool _tov_elf_fixup_eh_frame_hdr(tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return true;
  eh_hdr_state &hdr = table->eh_hdr;
  if (!hdr.header_section || info->eh_header_kind != 2 || hdr.entry_count == 0) return true;
  asection *out = hdr.entry_sections[0]->destination_section;
  for (uint32_t i = 0; i < hdr.entry_count; ++i)
    if (hdr.entry_sections[i]->destination_section != out) {
      _tov_report_message("invalid output section for .eh_frame_entry: %pA",
                          hdr.entry_sections[i]->destination_section);
      return false;
    }
  // Sections of 16, 24 and 8 bytes land at offsets 8, 24 and 48, leaving no gaps, as the entries
  // must form one continuous table.
  uint64_t offset = 8;
  for (uint32_t i = 0; i < hdr.entry_count; ++i) {
    hdr.entry_sections[i]->offset_in_destination = offset;
    offset += hdr.entry_sections[i]->size;
  }
  uint64_t orders = 0;
  for (tov_link_order *o = out ? out->first_link_order : nullptr; o; o = o->next) {
    // Anything but input sections (a data statement, say) has no place among them.
    if (o->kind != TOV_LINK_ORDER_INDIRECT || !o->input_section) {
      _tov_report_message("invalid contents in %pA section", out);
      return false;
    }
    // The list of link orders keeps its sequence; just the offsets change, to follow the sections.
    o->offset = o->input_section->offset_in_destination;
    ++orders;
  }
  // The extra one is the header itself. Any other count means the output section holds input that
  // is not in the table, or lacks some that is.
  if (orders != uint64_t{hdr.entry_count} + 1) {
    _tov_report_message("invalid contents in %pA section", out);
    return false;
  }
  return true;
}
