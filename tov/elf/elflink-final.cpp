// The final link of an ELF output (the link_write_output slot of the ELF vectors): counts
// the relocations of every output section, lays the file out, writes ".symtab" and
// ".strtab" through the pending-symbol buffer, links every input file into the output,
// writes the global symbols, fixes and sorts the output relocations, fills ".dynamic",
// lets the back end finish its dynamic sections and writes the linker-made sections, the
// unwind tables and, last, the object-attributes section.

#include <cstdlib>
#include <cstring>

#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-secserv.h"
#include "tov/elf/elf-write.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/elf/elflink-sframe.h"
#include "tov/elf/elflink.h"
#include "tov/elf/merge.h"
#include "tov/elf/stabs.h"
#include "tov/tov.h"

namespace {

// Values of the d_tag field of ".dynamic". complete_dynamic_entries fills in most of these tags;
// has_text_relocations looks for DT_TEXTREL and takes DT_NULL as the end of the table.
constexpr uint64_t DT_NULL = 0, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7,
                   DT_RELASZ = 8, DT_INIT = 12, DT_FINI = 13, DT_REL = 17, DT_RELSZ = 18,
                   DT_TEXTREL = 22, DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26, DT_INIT_ARRAYSZ = 27,
                   DT_FINI_ARRAYSZ = 28, DT_PREINIT_ARRAY = 32, DT_PREINIT_ARRAYSZ = 33,
                   DT_GNU_HASH = 0x6ffffef5, DT_VERSYM = 0x6ffffff0, DT_VERDEF = 0x6ffffffc,
                   DT_VERNEED = 0x6ffffffe;

// The contents and external-reloc maxima of step counting, the local-symbol maximum and
// what else the counting finds.
struct link_maxima {
  // Bytes needed for the largest input section, taking the larger of original_size and size. With
  // mapped input it starts at tov_mmap_threshold instead of 0.
  uint64_t contents = 0;
  // Bytes, not records: the largest REL or RELA header of an input section. With mapped input it
  // stays at tov_mmap_threshold, because no header raises it.
  uint64_t external_relocs = 0;
  // Relocation records of the input section that has most; run_final_link multiplies it by the
  // internal records each external one expands to.
  uint64_t internal_relocs = 0;
  // Most local symbols in one input file. It sizes four scratch buffers and the pending-symbol
  // buffer, after run_final_link raises it to at least 20.
  uint64_t symbols = 0;
  // Like symbols, but only over files with extended section index tables; 0 when there is none,
  // and then no buffer is allocated for them.
  uint64_t shndx = 0;
  // True when a mergeable input section takes part, which makes the traversal that moves symbols
  // into merged contents necessary.
  bool merged = false;
  asection *implausible = nullptr;  // an input section larger than what its file holds
};

// A file without format_data is refused too, so callers can use elf_file_data_of on whatever
// passes this test.
bool is_elf_input(const tov *file) {
  return file && file->target && file->target->flavour == TOV_FLAVOUR_ELF && file->format_data;
}

// A missing header or a zero sh_entsize counts as no entries, which also keeps the division from a
// zero divisor. A header of 72 bytes with 24-byte entries gives 3.
uint64_t header_entries(const Elf_Internal_Shdr *header) {
  return header && header->sh_entsize ? header->sh_size / header->sh_entsize : 0;
}

// The local-symbol count of an input: the whole table when its symbols are unordered,
// else sh_info.
uint64_t local_symbol_count(tov *input) {
  const Elf_Internal_Shdr &h = elf_file_data_of(input)->symbol_table_header;
  return h.sh_info;
}

// Takes an output section off the output's section list.
void unlink_output_section(tov *output, asection *s) {
  // The section keeps its own prev and next; only its neighbours, or the list's head and tail when
  // it stands at an end, are joined past it. The section count has to drop with it, as later steps
  // read both.
  if (s->prev)
    s->prev->next = s->next;
  else
    output->sections = s->next;
  if (s->next)
    s->next->prev = s->prev;
  else
    output->last_section = s->prev;
  --output->section_count;
}

// Accepts ".ctf" itself and names such as ".ctf.x", but not ".ctfx": the character after the
// prefix must end the name or be a dot.
bool is_ctf_name(const char *name) {
  return strncmp(name, ".ctf", 4) == 0 && (name[4] == 0 || name[4] == '.');
}

// Object attributes: the output's attribute section gets the size of what will be
// written into it last; its input sections are not copied. An empty one is removed.
asection *prepare_attribute_sections(tov *output, tov_link_info *info) {
  const elf_backend_data *backend = elf_backend_of(output);
  asection *kept = nullptr;
  bool removed = false;
  for (asection *o = output->sections, *next; o; o = next) {
    // Read before the body runs, since the body may take o off the list.
    next = o->next;
    // Both the back end's own attribute section name and the GNU one count; a back end without
    // such a name leaves only the GNU one.
    const bool attributes =
        (backend->obj_attrs_section && strcmp(o->name, backend->obj_attrs_section) == 0) ||
        strcmp(o->name, ".gnu.attributes") == 0;
    if (attributes) {
      // The orders are the way to the input sections, so their flag is cleared before the orders
      // are dropped. With no orders left, input_pass finds nothing to copy into this section.
      for (tov_link_order *p = o->first_link_order; p; p = p->next)
        if (p->kind == TOV_LINK_ORDER_INDIRECT) p->input_section->flags &= ~TOV_SF_FILE_DATA;
      o->size = tov_elf_attributes_section_size(output);
      o->first_link_order = o->last_link_order = nullptr;
      if (o->size) kept = o;
    }
    // Empty group sections leave the output here too, although they are not attribute sections.
    if ((attributes && o->size == 0) || ((o->flags & TOV_SF_GROUP) && o->size == 0)) {
      o->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
      unlink_output_section(output, o);
      removed = true;
    }
  }
  // Done once after the loop, when the whole set of removed sections is known, so that symbols
  // defined in them can be given another place.
  if (removed) _tov_fix_symbols_in_removed_sections(output, info);
  return kept;
}

// Counts the relocations every output section will carry and the sizes of the scratch
// buffers.
void count_relocations(tov *output, tov_link_info *info, link_maxima *m) {
  const elf_backend_link_hooks *hooks = elf_backend_of(output)->link;
  const bool mapped = elf_backend_flag(elf_backend_of(output), ELF_BACKEND_USE_MMAP);
  // Kind 2 is the relocatable output. In it, or when relocations are kept on request, the input
  // relocations are carried over; otherwise only those the back end asks for are counted.
  const bool emit = info->output_kind == 2 || info->keep_relocs_in_output;
  if (mapped) m->contents = m->external_relocs = tov_mmap_threshold;
  // The mark says which input sections the orders below take into the link.
  for (tov *in = info->input_files; in; in = in->link.next)
    for (asection *s = in->sections; s; s = s->next) s->link_pass_mark = 0;
  for (asection *o = output->sections; o; o = o->next) {
    elf_section_info *osi = elf_section_info_of(o);
    uint64_t count = 0;
    for (tov_link_order *p = o->first_link_order; p; p = p->next) {
      uint64_t n = 0;
      // An order of these two kinds stands for exactly one relocation, which elf_reloc_link_order
      // makes later in input_pass.
      if (p->kind == TOV_LINK_ORDER_SECTION_RELOC || p->kind == TOV_LINK_ORDER_SYMBOL_RELOC) {
        n = 1;
      } else if (p->kind == TOV_LINK_ORDER_INDIRECT) {
        asection *s = p->input_section;
        s->link_pass_mark = 1;
        if (s->flags & TOV_SF_MERGEABLE) m->merged = true;
        // Its contents cannot be read: no scratch buffer is sized for them.
        if (!m->implausible && _tov_section_size_implausible(s->owner, s)) m->implausible = s;
        // One such section is enough to fail the link in run_final_link, so its counts can be left
        // incomplete. Once one is recorded, no further section is tested.
        if (m->implausible == s) continue;
        // A section without file data (".bss") has no contents to read.
        if ((s->flags & TOV_SF_FILE_DATA) &&
            (!mapped || s->compression_state != TOV_COMPRESSION_NONE ||
             (s->flags & TOV_SF_MADE_BY_LINKER) || s->original_size != 0)) {
          // Both sizes matter because a section may have shrunk or grown during the link. With
          // original_size 400 and size 380 the buffer must still hold 400 bytes.
          if (s->original_size > m->contents) m->contents = s->original_size;
          if (s->size > m->contents) m->contents = s->size;
        }
        tov *in = s->owner;
        // Shared libraries and inputs of other formats add neither local symbols nor relocations;
        // for them n stays 0 and nothing is counted below.
        if (is_elf_input(in) && !(in->flags & TOV_FILE_DYNAMIC)) {
          elf_section_info *si = elf_section_info_of(s);
          const uint64_t locals = local_symbol_count(in);
          if (locals > m->symbols) m->symbols = locals;
          // The index buffer runs parallel to the local symbols, so it needs as many slots as the
          // file has of them.
          if (elf_file_data_of(in)->shndx_sections && locals > m->shndx) m->shndx = locals;
          const uint32_t type = si ? si->header.sh_type : 0;
          // Input sections that hold relocations are passed over: their records are counted with
          // the section they apply to, and counting both would double them.
          if (type != SHT_REL && type != SHT_RELA) {
            if (emit) {
              // Every input relocation is carried over, plus those the back end says it will add
              // for this section.
              n = s->reloc_count +
                  (hooks && hooks->extra_reloc_count ? hooks->extra_reloc_count(s) : 0);
            } else if (hooks && hooks->output_reloc_count) {
              // Without carried-over relocations, the back end says how many this section leaves
              // for the output; with no such hook the answer is 0.
              n = hooks->output_reloc_count(info, s);
            }
            if ((s->flags & TOV_SF_HAS_RELOCATIONS) && si) {
              if (!mapped) {
                if (si->rel.header && si->rel.header->sh_size > m->external_relocs)
                  m->external_relocs = si->rel.header->sh_size;
                if (si->rela.header && si->rela.header->sh_size > m->external_relocs)
                  m->external_relocs = si->rela.header->sh_size;
              }
              if (s->reloc_count > m->internal_relocs) m->internal_relocs = s->reloc_count;
            }
            // Carried-over relocations keep the type they had in the input, so they are split by
            // the input's own headers and not by o->uses_rela. Back-end extras go to RELA when the
            // section has a RELA header, else to REL. With 5 RELA records and 2 extras, n is 7,
            // extra is 2, rela.count grows by 7 and rel.count by 0.
            if (n && emit && si) {
              const uint64_t extra = n - s->reloc_count;
              osi->rel.count += static_cast<uint32_t>(header_entries(si->rel.header) +
                                                      (si->rela.header ? 0 : extra));
              osi->rela.count += static_cast<uint32_t>(header_entries(si->rela.header) +
                                                       (si->rela.header ? extra : 0));
              count += n;
              // The records are already in rel.count and rela.count; going on to the general case
              // below would count them a second time.
              continue;
            }
          }
        }
      }
      if (n == 0) continue;
      count += n;
      // Relocations from reloc orders and from the back end's count have no input header to
      // follow, so they take the type the output section uses.
      if (o->uses_rela)
        osi->rela.count += static_cast<uint32_t>(n);
      else
        osi->rel.count += static_cast<uint32_t>(n);
    }
    // The flag is set or cleared from the fresh count, whatever it was before. The later loops of
    // run_final_link use it to decide which sections get relocation buffers and which have records
    // to adjust.
    if (count)
      o->flags |= TOV_SF_HAS_RELOCATIONS;
    else
      o->flags &= ~TOV_SF_HAS_RELOCATIONS;
    // A section that is not loaded gets address 0 unless an address was set for it explicitly.
    if (!(o->flags & TOV_SF_OCCUPIES_MEMORY) && !o->vma_set) o->virtual_address = 0;
  }
}

// The REL or RELA data of an output section: count records of zeros and a slot per
// relocation for its global symbol.
bool size_reloc_data(tov *output, tov_elf_section_reloc_data *data) {
  // An output section may have only one of the two relocation types; a missing header means there
  // is nothing to size.
  if (!data->header) return true;
  // Widened to 64 bits before multiplying, so a 32-bit count cannot wrap. 1000 records of 24 bytes
  // give 24000.
  data->header->sh_size = uint64_t{data->count} * data->header->sh_entsize;
  // The contents come from the output's pool and are not freed one by one. At least one byte is
  // asked for, so a null result means failure and not an empty table.
  data->header->contents = static_cast<tov_byte *>(
      tov_pool_zalloc(output, data->header->sh_size ? data->header->sh_size : 1));
  if (!data->header->contents) return false;
  // The slots are heap memory, unlike the contents; tov_elf_final_link frees them on success and
  // on failure. A slot left null stands for a relocation without a global symbol.
  if (!data->symbol_entries && data->count) {
    data->symbol_entries = static_cast<elf_link_hash_entry **>(
        tov_zmalloc(uint64_t{data->count} * sizeof(elf_link_hash_entry *)));
    if (!data->symbol_entries) return false;
  }
  return true;
}

// The traverse state of the merged-symbol fix-up.
struct merged_fix_state {
  tov *output;
};

// Passes the result of elf_fix_merged_symbol_value on; that is true in every case, so the
// traversal gets no reason to stop early.
bool fix_merged_entry(tov_link_hash_entry *entry, void *data) {
  return elf_fix_merged_symbol_value(elf_entry(entry),
                                     static_cast<merged_fix_state *>(data)->output);
}

// Adds the local STT_SECTION symbol of every output section (st_shndx its ELF index).
bool output_section_symbols(elf_final_link_info *flinfo) {
  tov *output = flinfo->output;
  tov_link_info *info = flinfo->info;
  const elf_backend_link_hooks *hooks = elf_backend_of(output)->link;
  const bool named = hooks && hooks->section_symbol_naming && hooks->section_symbol_naming(output);
  for (asection *o = output->sections; o; o = o->next) {
    elf_section_info *osi = elf_section_info_of(o);
    // Index 0 is the undefined section in ELF, so a section that has it got no header and cannot
    // have a symbol.
    if (!osi || osi->elf_index == 0) continue;
    Elf_Internal_Sym sym{};
    sym.st_info = elf_st_info(STB_LOCAL, STT_SECTION);
    sym.st_shndx = static_cast<int32_t>(osi->elf_index);
    // Symbol values in a relocatable file are offsets into their section, hence 0 for its start;
    // in other outputs they are addresses.
    sym.st_value = info->output_kind == 2 ? 0 : o->virtual_address;
    // Taken before the call, because the number of symbols so far is the index the new one gets.
    const int64_t index = static_cast<int64_t>(output->symbol_count);
    const int r = elf_link_add_output_symbol(flinfo, named ? o->name : nullptr, &sym, o, nullptr);
    if (r == 0) return false;
    // Only a result of 1 means that the symbol took the index. Other nonzero results are no
    // failure, but leave format_index at the 0 that run_final_link set.
    if (r == 1) o->format_index = static_cast<int>(index);
  }
  return true;
}

// The size of the link's thread-local area.
void size_tls(tov *output, elf_link_table *table) {
  asection *first = table->tls_section;
  // Without a thread-local section the size in the link table is left as it was.
  if (!first) return;
  tov_vma end = 0;
  // Relies on the thread-local sections standing next to each other in the output list: the walk
  // ends at the first section without the flag, and the last one visited determines the end.
  for (asection *s = first; s && (s->flags & TOV_SF_THREAD_LOCAL); s = s->next) {
    // A section without file data may still have size 0 while its orders already describe its
    // extent. The end of its last order is used then: the order's offset, converted to octets,
    // plus its size.
    tov_size_type size = s->size;
    if (size == 0 && !(s->flags & TOV_SF_FILE_DATA) && s->last_link_order)
      size = s->last_link_order->offset * tov_file_target_byte_octets(output, s) +
             s->last_link_order->size;
    // Sizes count octets and addresses count target bytes, so the size is divided by the octets
    // per byte; a zero answer is taken as 1.
    end = s->virtual_address + size / (tov_file_target_byte_octets(output, s) ?: 1);
  }
  if (elf_backend_of(output)->tls_alignment_mode == 1) {
    // Rounds the end up to the first section's alignment. With align_log2 4, an end of 0x1234
    // becomes 0x1240; if the first section starts at 0x1200, the size is then 0x40 instead of
    // 0x34.
    const tov_vma align = tov_vma{1} << first->align_log2;
    end = (end + align - 1) & ~(align - 1);
  }
  table->tls_size = end - first->virtual_address;
}

// Links every input file once, and the other orders of every output section.
bool input_pass(elf_final_link_info *flinfo) {
  tov *output = flinfo->output;
  tov_link_info *info = flinfo->info;
  static const char *const kClassNames[] = {"ELFCLASSNONE", "ELFCLASS32", "ELFCLASS64"};
  const unsigned output_class = elf_backend_of(output)->layout->elf_class;
  // From here on writing_started on an input file means that it has been linked, so marks from
  // earlier steps must be cleared or the file would be skipped.
  for (tov *in = info->input_files; in; in = in->link.next) in->writing_started = 0;
  for (asection *o = output->sections; o; o = o->next) {
    for (tov_link_order *p = o->first_link_order; p; p = p->next) {
      if (p->kind == TOV_LINK_ORDER_INDIRECT && is_elf_input(p->input_section->owner) &&
          elf_backend_of(p->input_section->owner)->layout->elf_class == output_class) {
        tov *in = p->input_section->owner;
        // elf_link_input_tov is called for the file as a whole, at the first order that names one
        // of its sections. A file with ".text" and ".data" in the output is linked at the first of
        // the two orders, and the second finds the mark set.
        if (!in->writing_started) {
          if (!elf_link_input_tov(flinfo, in)) return false;
          in->writing_started = 1;
        }
      } else if (p->kind == TOV_LINK_ORDER_SECTION_RELOC ||
                 p->kind == TOV_LINK_ORDER_SYMBOL_RELOC) {
        // These orders have no input contents behind them; the relocation is made from the order
        // itself.
        if (!elf_reloc_link_order(output, info, o, p)) return false;
      } else if (!_tov_default_link_order(output, info, o, p)) {
        // The default routine takes data orders, inputs of other formats and ELF inputs of another
        // class. When it fails for an ELF input, the differing class is the reason reported; other
        // failures keep the error already set.
        if (p->kind == TOV_LINK_ORDER_INDIRECT && is_elf_input(p->input_section->owner)) {
          tov *in = p->input_section->owner;
          const unsigned c = elf_backend_of(in)->layout->elf_class;
          tov_set_error(TOV_ERR_WRONG_FORMAT);
          // Class values outside the three names are shown as the first one, so the array is not
          // read past its end.
          _tov_report_message("%pB: file class %s incompatible with %s", in,
                              kClassNames[c < 3 ? c : 0],
                              kClassNames[output_class < 3 ? output_class : 0]);
        }
        return false;
      }
    }
  }
  return true;
}

// The section-symbol and local entries of ".dynsym".
bool output_dynamic_locals(elf_final_link_info *flinfo, elf_link_table *table) {
  tov *output = flinfo->output;
  tov_link_info *info = flinfo->info;
  asection *dynsym = table->dynsym_section;
  // Without a ".dynsym" that is placed in the output there is nothing to write, which counts as
  // success.
  if (!dynsym || !dynsym->destination_section || dynsym->destination_section == &tov_abs_section)
    return true;
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  // In a symbol table sh_info is the index of the first global symbol. The null symbol at index 0
  // precedes the locals, so 3 local entries give 4.
  elf_section_info_of(dynsym->destination_section)->header.sh_info =
      static_cast<uint32_t>(table->local_dynsym_count + 1);
  auto write_at = [&](int64_t index, Elf_Internal_Sym *sym) {
    // Indexes were assigned when the section was sized. One that falls outside the allocated
    // contents is reported through the soft assertion and not written, and the link goes on.
    if (!dynsym->contents || index < 0 ||
        static_cast<uint64_t>(index) >= dynsym->size / layout->sym_size) {
      elflink_soft_assert(12410);
      return;
    }
    layout->swap_symbol_out(output, sym, dynsym->contents + index * layout->sym_size, nullptr);
  };
  if (info->output_kind == 1 || info->output_kind == 3 || table->dynamic_section_symbols) {
    for (asection *o = output->sections; o; o = o->next) {
      elf_section_info *osi = elf_section_info_of(o);
      // Only sections that were given a place in ".dynsym" have a positive index here.
      if (!osi || osi->dynamic_symbol_index <= 0) continue;
      Elf_Internal_Sym sym{};
      sym.st_info = elf_st_info(STB_LOCAL, STT_SECTION);
      if (osi->elf_index == 0) elflink_soft_assert(12420);
      sym.st_shndx = static_cast<int32_t>(osi->elf_index);
      sym.st_value = o->virtual_address;
      if (!elf_link_check_section_count(output, &sym)) return false;
      // The callback sees the entry before it is converted to its external form, and at the same
      // index at which it is stored.
      if (info->callbacks && info->callbacks->announce_dynamic_symbol)
        info->callbacks->announce_dynamic_symbol(info, osi->dynamic_symbol_index, &sym);
      write_at(osi->dynamic_symbol_index, &sym);
    }
  }
  for (elf_local_dynamic_entry *e = table->local_dynamic_list; e; e = e->next) {
    Elf_Internal_Sym sym = e->symbol;
    // Clears the two visibility bits of st_other, which leaves default visibility, and keeps the
    // rest.
    sym.st_other &= ~3u;
    // The entry stays undefined unless its section turns out to be placed in this output. The
    // input's own section number remains available in e->symbol and is used for the lookup.
    sym.st_shndx = SHN_UNDEF;
    asection *s =
        sym.st_shndx >= 0 && e->symbol.st_shndx > 0
            ? tov_elf_index_to_section(e->input, static_cast<unsigned>(e->symbol.st_shndx))
            : nullptr;
    if (s && s->destination_section && s->destination_section->owner == output &&
        elf_section_info_of(s->destination_section)) {
      asection *os = s->destination_section;
      sym.st_shndx = static_cast<int32_t>(elf_section_info_of(os)->elf_index);
      if (!elf_link_check_section_count(output, &sym)) return false;
      // The stored value is relative to the input section, so both placements are added: an output
      // section at 0x4000, an input section at offset 0x120 in it and a value of 8 give 0x4128.
      sym.st_value = os->virtual_address + s->offset_in_destination + e->symbol.st_value;
    }
    if (info->callbacks && info->callbacks->announce_dynamic_symbol)
      info->callbacks->announce_dynamic_symbol(info, e->dynsym_index, &sym);
    write_at(e->dynsym_index, &sym);
  }
  return true;
}

// ".symtab_shndx" and ".strtab" after ".symtab".
bool write_string_table(elf_final_link_info *flinfo) {
  tov *output = flinfo->output;
  elf_file_data *data = elf_file_data_of(output);
  const elf_backend_data *backend = elf_backend_of(output);
  const unsigned char log_align = backend->layout->file_align_log2;
  // Starts right after the symbols written so far. It must therefore run after
  // elf_link_flush_output_symbols, when the size of ".symtab" no longer changes.
  file_ptr off = static_cast<file_ptr>(data->symbol_table_header.sh_offset +
                                       data->symbol_table_header.sh_size);
  elf_shndx_entry *shndx = data->shndx_sections;
  // ELF_SHNDX_NEEDED is only a marker that indexes may be required, not an array, so it must be
  // excluded before the buffer is read.
  if (shndx && shndx->header.sh_name && flinfo->shndx_buffer &&
      flinfo->shndx_buffer != ELF_SHNDX_NEEDED) {
    Elf_Internal_Shdr &h = shndx->header;
    h.sh_type = SHT_SYMTAB_SHNDX;
    h.sh_entsize = 4;
    h.sh_addralign = 4;
    // One 4-byte word for each symbol, the null symbol included, so that a symbol's index is also
    // the index of its word.
    h.sh_size = 4 * output->symbol_count;
    off = _tov_elf_set_section_file_position(&h, off, true, log_align);
    auto *words = static_cast<tov_byte *>(tov_malloc(h.sh_size ? h.sh_size : 1));
    if (!words) return false;
    for (uint64_t i = 0; i < output->symbol_count; ++i) {
      const uint32_t v = flinfo->shndx_buffer[i];
      const bool big = output->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
      // Writes the word in the output's byte order: 0x00010002 becomes the bytes 00 01 00 02 for a
      // big-endian target and 02 00 01 00 for a little-endian one.
      for (unsigned b = 0; b < 4; ++b)
        words[i * 4 + b] = static_cast<tov_byte>(v >> (big ? 24 - 8 * b : 8 * b));
    }
    const bool ok = tov_seek(output, static_cast<file_ptr>(h.sh_offset), SEEK_SET) == 0 &&
                    tov_write(words, h.sh_size, output) == h.sh_size;
    // Freed before the result is tested, so the failing path releases it too.
    free(words);
    if (!ok) return false;
  }
  Elf_Internal_Shdr &s = data->strtab_hdr;
  s.sh_type = SHT_STRTAB;
  s.sh_flags = backend->string_table_section_flags;
  s.sh_addr = 0;
  // The total is final only once _tov_elf_strtab_finish has run, which run_final_link does before
  // the symbols are flushed.
  s.sh_size = _tov_elf_strtab_total_size(flinfo->symbol_strings);
  s.sh_entsize = 0;
  s.sh_link = 0;
  s.sh_info = 0;
  s.sh_addralign = 1;
  off = _tov_elf_set_section_file_position(&s, off, true, log_align);
  // Moves the file's next free position past the string table, so whatever is placed later does
  // not overlap it.
  data->output->next_file_position = off;
  return tov_seek(output, static_cast<file_ptr>(s.sh_offset), SEEK_SET) == 0 &&
         _tov_elf_strtab_write(output, flinfo->symbol_strings);
}

// The output address of a linker-made section of the dynamic file, or false with the
// message the tags that need it give.
bool dynamic_section_address(tov *dynamic_file, const char *name, tov_vma *address) {
  asection *s = tov_lookup_linker_created_section(dynamic_file, name);
  // A section assigned to the absolute section was discarded and has no address in the output, so
  // it is treated like a missing one.
  if (!s || !s->destination_section || s->destination_section == &tov_abs_section) {
    _tov_report_message("could not find section %s", name);
    return false;
  }
  elf_section_info *osi = elf_section_info_of(s->destination_section);
  // A dynamic tag has to point at the table itself. An output section that has become a note does
  // not serve as one, so this ends the link although the message is worded as a warning.
  if (osi && osi->header.sh_type == SHT_NOTE) {
    _tov_report_message("warning: section '%s' is being made into a note", name);
    tov_set_error(TOV_ERR_NONREPRESENTABLE_SECTION);
    return false;
  }
  *address = s->destination_section->virtual_address + s->offset_in_destination;
  return true;
}

// The value of DT_REL(A) or DT_REL(A)SZ: over the loaded output reloc headers of that type.
void reloc_span(tov *output, elf_link_table *table, uint32_t type, bool size_tag, tov_vma *value) {
  elf_file_data *data = elf_file_data_of(output);
  uint64_t sum = 0;
  tov_vma lowest = 0;
  // Header 0 is the reserved null entry, so the scan starts at 1.
  for (uint32_t i = 1; i < data->num_sections; ++i) {
    const Elf_Internal_Shdr *h = data->section_headers[i];
    if (!h || h->sh_type != type || !(h->sh_flags & SHF_ALLOC)) continue;
    sum += h->sh_size;
    // Address 0 stands for "none found yet" in lowest, so headers without an address add to the
    // sum but are not candidates for the start.
    if (h->sh_addr && (lowest == 0 || h->sh_addr < lowest)) lowest = h->sh_addr;
  }
  asection *plt = table->plt_reloc_section;
  // On some targets the PLT relocations are described by their own tags and must not be covered by
  // these as well. Their size is taken off the sum, and the start moves past them when they come
  // first. With 0x60 bytes at 0x400 and 0x18 of them for the PLT at the front, the result is 0x48
  // bytes at 0x418.
  if (elf_backend_flag(elf_backend_of(output), ELF_BACKEND_DYNAMIC_RELOCS_EXCLUDE_PLT) && plt &&
      plt->destination_section) {
    const tov_vma plt_address =
        plt->destination_section->virtual_address +
        plt->offset_in_destination * tov_file_target_byte_octets(output, plt);
    // All loaded relocations belong to the PLT, so nothing is left to describe and both values
    // become 0.
    if (sum == plt->size) {
      sum = 0;
      lowest = 0;
    } else {
      sum -= plt->size;
      if (lowest == plt_address) lowest += plt->size;
    }
  }
  *value = size_tag ? sum : lowest;
}

// Fills the entries of ".dynamic" that sizing left as placeholders.
bool complete_dynamic_entries(tov *output, tov_link_info *info, elf_link_table *table,
                              uint64_t relative_count, asection *sorted, uint64_t relr_entry_size) {
  asection *dyn = table->dynamic_section;
  if (!dyn) {
    elflink_soft_assert(12500);
    return true;
  }
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  tov *dynamic_file = table->dynamic_file;
  const uint64_t count = dyn->contents ? dyn->size / layout->dyn_size : 0;
  // Each entry is read, given its value and written back into the same slot; the number and order
  // of entries stay as sizing made them. The loop covers the whole section and does not stop at a
  // DT_NULL.
  for (uint64_t i = 0; i < count; ++i) {
    tov_byte *at = dyn->contents + i * layout->dyn_size;
    Elf_Internal_Dyn d;
    layout->swap_dyn_in(output, at, &d);
    const char *name = nullptr;
    switch (d.d_tag) {
      case DT_INIT:
      case DT_FINI: {
        const char *fn = d.d_tag == DT_INIT ? info->init_function_name : info->fini_function_name;
        // The lookup does not create an entry, so a name that no input mentions gives null and the
        // value from sizing remains.
        tov_link_hash_entry *h =
            fn ? tov_link_hash_lookup(info->link_table, fn, false, false, true) : nullptr;
        // An alias or a warning wrapper carries no definition of its own; the chain is followed to
        // the symbol that does.
        while (h && (h->type == TOV_LINK_SYM_ALIAS || h->type == TOV_LINK_SYM_WARNING_WRAPPER))
          h = h->target;
        if (h && (h->type == TOV_LINK_SYM_DEFINED || h->type == TOV_LINK_SYM_WEAK_DEFINED)) {
          asection *os = h->def_section->destination_section;
          // The symbol's value is relative to its input section, so the output address and the
          // placement offset are added. If that section has no place in the output the tag becomes
          // 0.
          d.d_val =
              os ? h->def_value + os->virtual_address + h->def_section->offset_in_destination : 0;
        }
        break;
      }
      case DT_PREINIT_ARRAYSZ:
      case DT_INIT_ARRAYSZ:
      case DT_FINI_ARRAYSZ:
      case DT_PREINIT_ARRAY:
      case DT_INIT_ARRAY:
      case DT_FINI_ARRAY: {
        name = d.d_tag == DT_PREINIT_ARRAYSZ || d.d_tag == DT_PREINIT_ARRAY ? ".preinit_array"
               : d.d_tag == DT_INIT_ARRAYSZ || d.d_tag == DT_INIT_ARRAY     ? ".init_array"
                                                                            : ".fini_array";
        // These arrays are gathered from the input files, so they are looked up among the output's
        // sections and not among the linker-made ones of the dynamic file.
        asection *o = tov_lookup_section(output, name);
        if (!o) {
          _tov_report_message("could not find section %s", name);
          return false;
        }
        if (d.d_tag == DT_PREINIT_ARRAYSZ || d.d_tag == DT_INIT_ARRAYSZ ||
            d.d_tag == DT_FINI_ARRAYSZ) {
          // An empty array only draws a warning; the tag is still written, with the value 0.
          if (o->size == 0) _tov_report_message("warning: %s section has zero size", name);
          d.d_val = o->size;
        } else {
          d.d_val = o->virtual_address;
        }
        break;
      }
      case DT_HASH:
      case DT_GNU_HASH:
      case DT_STRTAB:
      case DT_SYMTAB:
      case DT_VERDEF:
      case DT_VERNEED:
      case DT_VERSYM: {
        name = d.d_tag == DT_HASH       ? ".hash"
               : d.d_tag == DT_GNU_HASH ? ".gnu.hash"
               : d.d_tag == DT_STRTAB   ? ".dynstr"
               : d.d_tag == DT_SYMTAB   ? ".dynsym"
               : d.d_tag == DT_VERDEF   ? ".gnu.version_d"
               : d.d_tag == DT_VERNEED  ? ".gnu.version_r"
                                        : ".gnu.version";
        // These tables are linker-made, so they are found in the dynamic file and their address
        // includes the offset within the output section.
        if (!dynamic_section_address(dynamic_file, name, &d.d_val)) return false;
        break;
      }
      case DT_REL:
      case DT_RELSZ:
        reloc_span(output, table, SHT_REL, d.d_tag == DT_RELSZ, &d.d_val);
        break;
      case DT_RELA:
      case DT_RELASZ:
        reloc_span(output, table, SHT_RELA, d.d_tag == DT_RELASZ, &d.d_val);
        break;
      default:
        // Tags not handled here keep their bytes exactly as they are, since the write-back below
        // is skipped.
        continue;
    }
    layout->swap_dyn_out(output, &d, at);
  }
  // The spare DT_NULL entries at the end take DT_RELCOUNT and DT_RELR where a DT_NULL
  // still follows them.
  asection *relr = table->relr_section;
  // The type decides which of the two relative-count tags fits. With no sorted relocation section
  // it falls back to SHT_REL.
  const uint32_t sorted_type =
      sorted && sorted->destination_section && elf_section_info_of(sorted->destination_section)
          ? elf_section_info_of(sorted->destination_section)->header.sh_type
          : SHT_REL;
  // Runs after the loop, so the spare entries it takes are not read again as entries to complete.
  // A missing RELR section is passed as address 0 and size 0.
  elf_fill_spare_dynamic_tags(
      output, dyn->contents, count, relative_count, sorted_type,
      relr && relr->destination_section
          ? relr->destination_section->virtual_address + relr->offset_in_destination
          : 0,
      relr ? relr->size : 0, relr_entry_size);
  return true;
}

// Searches the finished entries in memory. It stops at the first DT_NULL because what follows the
// terminator is padding and not part of the table.
bool has_text_relocations(tov *output, elf_link_table *table) {
  asection *dyn = table->dynamic_section;
  if (!dyn || !dyn->contents) return false;
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  for (uint64_t i = 0; i < dyn->size / layout->dyn_size; ++i) {
    Elf_Internal_Dyn d;
    layout->swap_dyn_in(output, dyn->contents + i * layout->dyn_size, &d);
    if (d.d_tag == DT_TEXTREL) return true;
    if (d.d_tag == DT_NULL) break;
  }
  return false;
}

// Writes the linker-made sections of the dynamic file.
bool write_dynamic_file_sections(tov *output, elf_link_table *table) {
  tov *dynamic_file = table->dynamic_file;
  // The stab strings are written by _tov_emit_stab_strings and ".eh_frame_hdr" by
  // _tov_elf_emit_eh_frame_hdr, both later in run_final_link, so this loop passes over them.
  asection *stabstr = table->stab_info.stabstr_section;
  for (asection *s = dynamic_file->sections; s; s = s->next) {
    if (!(s->flags & TOV_SF_FILE_DATA) || s->size == 0 || !(s->flags & TOV_SF_MADE_BY_LINKER) ||
        !s->destination_section || s->destination_section == &tov_abs_section || s == stabstr ||
        strcmp(s->name, ".eh_frame_hdr") == 0)
      continue;
    // ".dynstr" has no contents of its own: the string builder holds them.
    if (strcmp(s->name, ".dynstr") == 0) {
      // The strings are written straight at the output section's file position, without adding an
      // offset inside that section.
      const Elf_Internal_Shdr &h = elf_section_info_of(s->destination_section)->header;
      if (!table->dynamic_strings ||
          tov_seek(output, static_cast<file_ptr>(h.sh_offset), SEEK_SET) != 0 ||
          !_tov_elf_strtab_write(output, table->dynamic_strings))
        return false;
      continue;
    }
    if (!s->contents) continue;
    // The file offset counts octets while offset_in_destination counts target bytes, hence the
    // multiplication.
    if (!tov_set_section_contents(output, s->destination_section, s->contents,
                                  static_cast<file_ptr>(s->offset_in_destination *
                                                        tov_file_target_byte_octets(output, s)),
                                  s->size))
      return false;
  }
  return true;
}

// Steps from the file layout on; the driver frees the link state after them.
bool run_final_link(elf_final_link_info *flinfo, asection **attributes) {
  tov *output = flinfo->output;
  tov_link_info *info = flinfo->info;
  elf_link_table *table = elf_table_of(info);
  elf_file_data *data = elf_file_data_of(output);
  const elf_backend_data *backend = elf_backend_of(output);
  const elf_backend_link_hooks *hooks = backend->link;
  const elf_class_layout *layout = backend->layout;
  // The dynamic file can exist without this flag. Tests of the flag guard what belongs to dynamic
  // linking alone, while tests of the file also cover the linker sections of a static link.
  const bool dynamic = table->dynamic_sections_made;
  const bool emit = info->output_kind == 2 || info->keep_relocs_in_output;

  flinfo->symbol_strings = _tov_elf_strtab_init();
  if (!flinfo->symbol_strings) return false;
  if (dynamic && table->dynamic_file) {
    flinfo->hash_section = tov_lookup_linker_created_section(table->dynamic_file, ".hash");
    flinfo->versym_section = tov_lookup_linker_created_section(table->dynamic_file, ".gnu.version");
  }
  if (info->unique_local_names) {
    // Set up only on request. The driver recognizes an initialized table by its entry_ctor, since
    // flinfo starts out zeroed.
    if (!tov_hash_table_init(&flinfo->local_name_table, elf_final_link_string_entry_init,
                             sizeof(elf_local_name_entry)))
      return false;
  }

  *attributes = prepare_attribute_sections(output, info);

  link_maxima m;
  count_relocations(output, info, &m);
  // Checked before any layout or allocation, so a damaged size does not lead to an enormous
  // buffer.
  if (m.implausible) {
    _tov_report_message("error: %pB(%pA) is too large (%#lx bytes)", m.implausible->owner,
                        m.implausible, static_cast<unsigned long>(m.implausible->size));
    return false;
  }
  if (m.merged && info->output_kind != 2) {
    // Symbols defined in merged sections must have their new section and value before input_pass
    // resolves relocations against them and before they are written.
    merged_fix_state state{output};
    tov_link_hash_traverse(info->link_table, fix_merged_entry, &state);
  }

  // The file layout makes ".symtab" when symbols will be written.
  const bool write_symbols = info->strip_mode != 3 || emit;
  // For now the count only tells the layout that there will be symbols; it returns to 0 before the
  // first one is added. Symbols are written even in strip mode 3 when relocations are carried
  // over, because those refer to symbols by index.
  output->symbol_count = write_symbols ? 1 : 0;
  if (output->writing_started) elflink_soft_assert(12610);
  if (!_tov_elf_compute_file_layout(output, info)) return false;
  for (asection *o = output->sections; o; o = o->next) {
    elf_section_info *osi = elf_section_info_of(o);
    if (!osi) continue;
    if ((o->flags & TOV_SF_HAS_RELOCATIONS) &&
        (!size_reloc_data(output, &osi->rel) || !size_reloc_data(output, &osi->rela)))
      return false;
    // Index 0 means that the section has no symbol of its own; output_section_symbols replaces it
    // for those that get one.
    o->format_index = 0;
    // The counts have served their purpose in sizing and start again at 0. The sized totals live
    // on in sh_size, so this must come after size_reloc_data.
    osi->rel.count = osi->rela.count = 0;
    // An offset of all ones means that the layout gave the section no file position yet. Such a
    // section is assembled in memory; CTF sections get no buffer here.
    if (osi->header.sh_offset == ~uint64_t{0} && !is_ctf_name(o->name)) {
      if (osi->header.contents) elflink_soft_assert(12620);
      osi->header.contents =
          static_cast<tov_byte *>(tov_pool_zalloc(output, osi->header.sh_size ?: 1));
      if (!osi->header.contents) return false;
    }
  }

  // ".symtab" starts with the null symbol and the section symbols.
  output->symbol_count = 0;
  Elf_Internal_Shdr &symtab = data->symbol_table_header;
  symtab.sh_type = SHT_SYMTAB;
  symtab.sh_entsize = layout->sym_size;
  symtab.sh_addralign = uint64_t{1} << layout->file_align_log2;
  // A floor for links whose inputs have few or no local symbols, so that the pending-symbol buffer
  // and the per-symbol scratch buffers are never empty.
  if (m.symbols < 20) m.symbols = 20;
  // The buffer belongs to the link table and only grows here. If realloc fails, the old block
  // stays in the table and is not lost.
  if (table->pending_symbol_capacity < m.symbols) {
    auto *grown = static_cast<elf_pending_output_symbol *>(
        tov_realloc(table->pending_symbols, m.symbols * sizeof(elf_pending_output_symbol)));
    if (!grown) return false;
    table->pending_symbols = grown;
    table->pending_symbol_capacity = m.symbols;
  }
  // Section numbers from 0xff00 up are reserved in the 16-bit st_shndx field. With 0xff00 headers
  // the highest index is 0xfeff and still fits; with one more, the extended index table is needed.
  flinfo->shndx_buffer = data->num_sections > 0xff00 ? ELF_SHNDX_NEEDED : nullptr;
  if (write_symbols && data->symbol_table_index) {
    // The table is placed with size 0, since its final size is known only after the symbols have
    // been flushed; write_string_table then continues from its real end.
    symtab.sh_size = 0;
    data->output->next_file_position = _tov_elf_set_section_file_position(
        &symtab, data->output->next_file_position, true, layout->file_align_log2);
    Elf_Internal_Sym null_symbol{};
    // ELF requires the null symbol at index 0, so it goes in before all others, and any result but
    // 1 is a failure.
    if (elf_link_add_output_symbol(flinfo, nullptr, &null_symbol, &tov_und_section, nullptr) != 1)
      return false;
    if ((output->target->keep_all_section_symbols || emit) && !output_section_symbols(flinfo))
      return false;
  }

  // Scratch buffers for the largest input section and file.
  auto grab = [](uint64_t n, size_t size, auto **out) {
    // A count of 0 succeeds and leaves the pointer null, so a link without, say, extended indexes
    // allocates nothing for them.
    if (n == 0) return true;
    *out = static_cast<std::remove_reference_t<decltype(**out)> *>(tov_zmalloc(n * size));
    return *out != nullptr;
  };
  // One external record can expand to several internal ones: with 3 per record, 100 relocations
  // need room for 300. A layout that gives 0 is treated as 1.
  const uint64_t per = layout->relocs_per_external ? layout->relocs_per_external : 1;
  // Buffers obtained before a failure stay in flinfo, and the driver releases them through
  // elf_final_link_free.
  if (!grab(m.contents, 1, &flinfo->contents_buffer) ||
      !grab(m.external_relocs, 1, &flinfo->external_reloc_buffer) ||
      !grab(m.internal_relocs * per, sizeof(Elf_Internal_Rela), &flinfo->internal_reloc_buffer) ||
      !grab(m.symbols, layout->sym_size, &flinfo->external_symbol_buffer) ||
      !grab(m.symbols, sizeof(Elf_Internal_Sym), &flinfo->internal_symbol_buffer) ||
      !grab(m.symbols, sizeof(int64_t), &flinfo->local_indexes) ||
      !grab(m.symbols, sizeof(asection *), &flinfo->local_sections) ||
      !grab(m.shndx, sizeof(uint32_t), &flinfo->local_shndx_buffer))
    return false;

  // Computed before input_pass, because thread-local relocations may depend on the size of the
  // area.
  size_tls(output, table);
  // The entry sections need their places after the header before the input pass writes them.
  if (!_tov_elf_fixup_eh_frame_hdr(info)) return false;
  // A failing hook is reported through the callback; if the callback returns, the link goes on
  // from here.
  if (info->pack_relative_relocs && hooks && hooks->relative_relocs_done_hook &&
      !hooks->relative_relocs_done_hook(info) && info->callbacks && info->callbacks->error_message)
    info->callbacks->error_message("%F%P: %pB: failed to finish relative relocations\n", output);

  if (!input_pass(flinfo)) return false;

  if (!info->keep_memory)
    for (tov *in = info->input_files; in; in = in->link.next)
      if (is_elf_input(in)) {
        // The cached symbols are dropped as soon as all inputs are linked, and the pointer is
        // cleared so that nothing later uses or frees the block again.
        free(elf_file_data_of(in)->symbol_buffer);
        elf_file_data_of(in)->symbol_buffer = nullptr;
      }

  // Global symbols: the local ones (forced local, or hidden) first.
  elf_output_extsym_state state{};
  state.flinfo = flinfo;
  // ELF wants all local symbols of ".symtab" before the first global one, so the hash table is
  // traversed twice: first for the entries that end up local, then for the rest.
  state.local_pass = true;
  if (write_symbols && data->symbol_table_index) {
    tov_hash_traverse(
        &info->link_table->root,
        [](tov_hash_entry *e, void *s) {
          return elf_link_output_extsym(e, static_cast<elf_output_extsym_state *>(s));
        },
        &state);
    if (state.failed) return false;
    // Extra local symbols of the back end must be added before sh_info is fixed below, or they
    // would fall in the global range.
    if (hooks && hooks->emit_extra_local_symbols &&
        !hooks->emit_extra_local_symbols(output, info, flinfo,
                                         [](void *d, const char *name, Elf_Internal_Sym *sym,
                                            asection *s, elf_link_hash_entry *h) {
                                           return elf_link_add_output_symbol(
                                               static_cast<elf_final_link_info *>(d), name, sym, s,
                                               h);
                                         }))
      return false;
    // At this point the count is the index of the first global symbol. The null symbol, 4 section
    // symbols and 10 other locals give 15. A value that is already set is kept.
    if (symtab.sh_info == 0) symtab.sh_info = static_cast<uint32_t>(output->symbol_count);
  }

  if (dynamic && !output_dynamic_locals(flinfo, table)) return false;

  state.local_pass = false;
  // Outside the test for ".symtab", so the global entries are visited also when the output gets no
  // symbol table.
  tov_hash_traverse(
      &info->link_table->root,
      [](tov_hash_entry *e, void *s) {
        return elf_link_output_extsym(e, static_cast<elf_output_extsym_state *>(s));
      },
      &state);
  if (state.failed) return false;
  if (write_symbols && data->symbol_table_index) {
    if (hooks && hooks->emit_extra_global_symbols &&
        !hooks->emit_extra_global_symbols(output, info, flinfo,
                                          [](void *d, const char *name, Elf_Internal_Sym *sym,
                                             asection *s, elf_link_hash_entry *h) {
                                            return elf_link_add_output_symbol(
                                                static_cast<elf_final_link_info *>(d), name, sym, s,
                                                h);
                                          }))
      return false;
    // String offsets are settled only when the string table is finished, so the pending symbols
    // can be written only after that and no name may be added later.
    _tov_elf_strtab_finish(flinfo->symbol_strings);
    if (!elf_link_flush_output_symbols(flinfo)) return false;
  }
  free(table->pending_symbols);
  // Cleared together with the capacity, so that the table does not claim room in a freed block.
  table->pending_symbols = nullptr;
  table->pending_symbol_capacity = 0;

  // Must follow the flush above, because it places its sections after the end of ".symtab".
  if (write_symbols && data->symbol_table_index && !write_string_table(flinfo)) return false;

  if (info->output_import_library && !elf_write_import_library(output, info)) {
    _tov_report_message("%pB: failed to generate import library", info->output_import_library);
    return false;
  }

  // Output relocations get their symbols' final indexes and their order.
  for (asection *o = output->sections; o; o = o->next) {
    if (!(o->flags & TOV_SF_HAS_RELOCATIONS)) continue;
    elf_section_info *osi = elf_section_info_of(o);
    // Sorting is the default; a back end can refuse it for single sections through its hook.
    const bool sort = !(hooks && hooks->sort_output_relocs) || hooks->sort_output_relocs(o);
    // This has to wait until the global symbols are written, as their final indexes are not known
    // earlier.
    if (osi->rel.header && !elf_link_adjust_relocs(output, o, &osi->rel, sort, info)) return false;
    if (osi->rela.header && !elf_link_adjust_relocs(output, o, &osi->rela, sort, info))
      return false;
    // The records now stand complete in the contents of the relocation headers, and the section
    // itself no longer announces any.
    o->reloc_count = 0;
  }
  uint64_t relative_count = 0;
  asection *sorted = nullptr;
  if (dynamic && table->dynamic_file)
    relative_count = elf_link_sort_dynamic_relocs(output, info, &sorted);
  uint64_t relr_entry_size = 0;
  if (table->relr_section && table->relr_section->destination_section &&
      table->relr_section->size) {
    Elf_Internal_Shdr &h = elf_section_info_of(table->relr_section->destination_section)->header;
    // An entry of the packed table is one address wide: 8 bytes for a 64-bit target and 4 for a
    // 32-bit one. A size already set is kept.
    if (h.sh_entsize == 0) h.sh_entsize = layout->arch_bits / 8;
    relr_entry_size = h.sh_entsize;
  }

  if (dynamic &&
      !complete_dynamic_entries(output, info, table, relative_count, sorted, relr_entry_size))
    return false;

  // A static link has a dynamic file too when it made linker sections (".iplt", the
  // GOT): they are finished and written like those of a dynamic link.
  if (table->dynamic_file) {
    // The back end runs after the general values are filled in and before anything is written, so
    // it can still change both the entries and the contents of its sections.
    if (hooks && hooks->complete_dynamic_sections &&
        !hooks->complete_dynamic_sections(output, info, nullptr))
      return false;
    // Mode 0 turns the test off, mode 2 uses the message that marks the link as failed, and other
    // modes give a warning worded for the kind of output. The test follows the back end's hook, so
    // it sees the final entries.
    if (info->textrel_check_mode != 0 && has_text_relocations(output, table) && info->callbacks &&
        info->callbacks->error_message) {
      if (info->textrel_check_mode == 2)
        info->callbacks->error_message("%P%X: read-only segment has dynamic relocations\n");
      else if (info->output_kind == 3)
        info->callbacks->error_message("%P: warning: creating DT_TEXTREL in a shared object\n");
      else if (info->output_kind == 0)
        info->callbacks->error_message("%P: warning: creating DT_TEXTREL in a PDE\n");
      else
        info->callbacks->error_message("%P: warning: creating DT_TEXTREL in a PIE\n");
    }
    // The last change to these contents in memory has to come before this, as they are copied to
    // the output here.
    if (!write_dynamic_file_sections(output, table)) return false;
  }

  if (!info->groups_resolved) {
    bool failed = false;
    // The callback reports trouble through the flag, which is examined once all sections have been
    // visited.
    tov_map_over_sections(output, elf_fill_group_section, &failed);
    if (failed) return false;
  } else if (info->output_kind == 2) {
    elflink_soft_assert(12700);
  }

  if (table->stab_info.stabstr_section && !_tov_emit_stab_strings(output, &table->stab_info))
    return false;
  // The search table consists of rows recorded while the ".eh_frame" sections were written, so the
  // header can only follow the input pass.
  if (!_tov_elf_emit_eh_frame_hdr(output, info)) return false;
  if (!_tov_elf_emit_sframe_section(output, info)) return false;
  return true;
}

}  // namespace

bool elf_fix_merged_symbol_value(elf_link_hash_entry *h, tov *output) {
  // Only defined symbols in a mergeable section that really has merge data, marked by
  // special_info_kind 2, are moved; all others keep section and value.
  if ((h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED) &&
      h->root.def_section && (h->root.def_section->flags & TOV_SF_MERGEABLE) &&
      h->root.def_section->special_info_kind == 2) {
    asection *s = h->root.def_section;
    void *map = elf_section_info_of(s)->private_info;
    // The mapping receives the address of s because the kept copy of the data may lie in another
    // input section. Section and value therefore have to be stored together; the new offset with
    // the old section would point at unrelated data.
    h->root.def_value = _tov_map_merged_offset(output, &s, map, h->root.def_value);
    h->root.def_section = s;
  }
  return true;
}

bool tov_elf_final_link(tov *output, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  // The link table must be an ELF one, as everything below keeps its state there.
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (info->output_kind == 1 || info->output_kind == 3) output->flags |= TOV_FILE_DYNAMIC;

  elf_final_link_info flinfo{};
  flinfo.info = info;
  flinfo.output = output;
  asection *attributes = nullptr;
  const bool ok = run_final_link(&flinfo, &attributes);
  // From here on the cleanup runs whether the link succeeded or not, which is why run_final_link
  // can simply return at its first failure.
  elf_complex_name_index_free(&flinfo);
  elf_final_link_free(output, &flinfo);
  for (asection *o = output->sections; o; o = o->next) {
    elf_section_info *osi = elf_section_info_of(o);
    if (!osi) continue;
    free(osi->rel.symbol_entries);
    free(osi->rela.symbol_entries);
    // Cleared after freeing, since the output's section data outlives this call.
    osi->rel.symbol_entries = osi->rela.symbol_entries = nullptr;
  }

  // The object attributes are written last.
  if (ok && attributes) {
    const tov_size_type size = attributes->size;
    auto *contents = static_cast<tov_byte *>(tov_malloc(size));
    if (!contents) {
      // elf_final_link_free leaves the name table to this function, so every way out from here
      // destroys it if it was initialized.
      if (flinfo.local_name_table.entry_ctor) tov_hash_table_destroy(&flinfo.local_name_table);
      return false;
    }
    tov_elf_set_obj_attr_contents(output, contents, size);
    // The section lost its orders earlier, so input_pass wrote nothing into it and this single
    // write supplies all its bytes.
    const bool written = tov_set_section_contents(output, attributes, contents, 0, size);
    free(contents);
    if (!written) {
      if (flinfo.local_name_table.entry_ctor) tov_hash_table_destroy(&flinfo.local_name_table);
      return false;
    }
  }
  if (flinfo.local_name_table.entry_ctor) tov_hash_table_destroy(&flinfo.local_name_table);
  return ok;
}
