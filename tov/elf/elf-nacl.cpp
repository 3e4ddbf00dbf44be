// The NaCl variant's segment rules: every executable load segment is filled up to a whole
// number of minimum pages with code fill, and the file and program headers move into a
// read-only, non-executable segment; and the VxWorks variant's last write step, which
// links the unloaded copy of the PLT relocations to the symbol table and the PLT.

#include <cstdlib>
#include <cstring>

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-secserv.h"
#include "tov/elf/elf-segmap.h"
#include "tov/elf/elf-write.h"

namespace {

// Adjusts segment plans, program headers and final bytes for two ELF variants. For NaCl, the
// padding step appends a fill section to code segments and picks a new home for the headers, the
// header edit later puts the program headers back in address order, and the write step fills the
// padding with code. The fill section ties the first and last steps together: it has no owner, and
// that is how the writer finds it. The VxWorks functions are independent hooks for relocation
// links, two special symbols and TLS dynamic tags.
bool executable(const elf_segment_plan *m) {
  if (m->flags_given) return (m->p_flags & PF_X) != 0;
  for (uint32_t k = 0; k < m->count; ++k)
    if (m->sections[k]->flags & TOV_SF_CODE) return true;
  return false;
}

// A section of no file that only the layout sees: the code fill after `last` up to the
// next page boundary of `page`.
asection *make_fill_section(tov *output, const asection *last, tov_vma end, uint64_t page) {
  // Both records come from the output's pool, so nothing here frees them on failure.
  auto *s = static_cast<asection *>(tov_pool_zalloc(output, sizeof(asection)));
  auto *info = static_cast<elf_section_info *>(tov_pool_zalloc(output, sizeof(elf_section_info)));
  if (!s || !info) return nullptr;
  // The owner is left unset on purpose of the protocol with tov_elf_nacl_write_padding, which
  // takes a last section without an owner for a fill.
  s->name = ".nacl_fill";
  s->virtual_address = end;
  s->load_address = last->load_address + last->size;
  // The caller passes an end that is not on a page boundary; otherwise this would add a whole
  // page. With end 0x10234 and a page of 0x10000 the size is 0xfdcc.
  s->size = page - end % page;
  s->flags = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_CODE |
             TOV_SF_MADE_BY_LINKER;
  s->backend_data = info;
  info->header.sh_type = SHT_PROGBITS;
  info->header.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  info->header.sh_addr = end;
  info->header.sh_size = s->size;
  info->header.section = s;
  return s;
}

// An empty plan passes, so the caller tests the count first.
bool sections_read_only_data(const elf_segment_plan *m) {
  for (uint32_t k = 0; k < m->count; ++k) {
    flagword f = m->sections[k]->flags;
    if (!(f & TOV_SF_READ_ONLY) || (f & TOV_SF_CODE)) return false;
  }
  return true;
}

}  // namespace

// Works in two stages: pad the code segments while looking for a segment able to hold the headers,
// then move the headers if one was found. A segment plan given by the user is left alone. Returns
// false when an allocation fails.
bool tov_elf_nacl_pad_code_segments(tov *output, tov_link_info *info) {
  if (info && info->user_segment_plan) return true;
  elf_output_data *out = elf_file_data_of(output)->output;
  const elf_backend_data *backend = elf_backend_of(output);
  uint64_t page = backend->min_page_size ? backend->min_page_size : 1;

  uint64_t headers;
  if (info) {
    headers = static_cast<uint64_t>(output->target->headers_size(output, info));
  } else {
    // Without link information the header size follows from the number of plans. Padding replaces
    // plans one for one, so the count stays right. With 52-byte and 32-byte ELF32 headers, 5 plans
    // need 52 + 160 = 212 bytes.
    uint64_t plans = 0;
    for (elf_segment_plan *m = out->segment_plan; m; m = m->next) ++plans;
    headers = backend->layout->ehdr_size + plans * backend->layout->phdr_size;
  }

  elf_segment_plan *first_load = nullptr, *eligible = nullptr;
  for (elf_segment_plan **link = &out->segment_plan; *link; link = &(*link)->next) {
    elf_segment_plan *m = *link;
    if (m->p_type != PT_LOAD) continue;
    // A segment whose first section does not start on a page boundary is not padded.
    if (executable(m) && m->count > 0 && m->sections[0]->virtual_address % page == 0) {
      const asection *last = m->sections[m->count - 1];
      tov_vma end = last->virtual_address + last->size;
      if (end % page != 0) {
        if (m->size_given) _tov_assertion_failed("elf-nacl", 135);
        asection *fill = make_fill_section(output, last, end, page);
        elf_segment_plan *grown = fill ? elf_new_segment_plan(output, m->count + 1) : nullptr;
        if (!grown) return false;
        // The copy carries over the next pointer, which keeps the chain whole, but also the old
        // count, so the count is set again after it.
        memcpy(grown, m, sizeof(elf_segment_plan));
        memcpy(grown->sections, m->sections, m->count * sizeof(asection *));
        grown->sections[m->count] = fill;
        grown->count = m->count + 1;
        *link = grown;
        // first_load and eligible must refer to the plan now in the list, not to the one it
        // replaced.
        m = grown;
      }
    }
    if (!first_load) {
      // The first load segment is never a candidate. A later one qualifies when the headers fit in
      // its page before its first section: 212 bytes fit before a load address of 0x20100 with
      // 0x10000 pages, as 0x100 is 256.
      first_load = m;
    } else if (!eligible && m->count > 0 && m->sections[0]->load_address % page >= headers &&
               sections_read_only_data(m)) {
      eligible = m;
    }
  }
  // With no candidate the padding stays and the headers keep their place.
  if (!eligible) return true;

  elf_segment_plan *last_load = nullptr;
  elf_segment_plan **link = &out->segment_plan;
  while (*link != first_load) link = &(*link)->next;
  while (*link) {
    elf_segment_plan *m = *link;
    if (m->p_type == PT_LOAD) {
      m->holds_file_header = 0;
      m->holds_program_headers = 0;
      m->keep_position = 1;
      if (m->count == 0) {
        *link = m->next;  // an empty load segment goes
        // The link is not advanced, because it already leads to the next plan.
        continue;
      }
      last_load = m;
    }
    link = &m->next;
  }
  // This must follow the loop, which clears both marks on every load segment from first_load on,
  // the chosen one included.
  eligible->holds_file_header = 1;
  eligible->holds_program_headers = 1;

  // The first load segment goes behind the last, so loads A, B, C become B, C, A and A no longer
  // stands before the segment with the headers.
  if (last_load && first_load != last_load && first_load != eligible) {
    for (link = &out->segment_plan; *link != first_load; link = &(*link)->next) {
    }
    *link = first_load->next;
    first_load->next = last_load->next;
    last_load->next = first_load;
  }
  return true;
}

// Moves a load segment with a lower address ahead of the one that holds the file header, then runs
// the common header edit. That last call is made for a user's plan too.
bool tov_elf_nacl_edit_headers(tov *output, tov_link_info *info) {
  if (!(info && info->user_segment_plan)) {
    elf_file_data *data = elf_file_data_of(output);
    elf_output_data *out = data->output;
    Elf_Internal_Phdr *phdrs = data->program_headers;
    uint32_t count = data->header.e_phnum;
    elf_segment_plan **f_link = &out->segment_plan;
    uint32_t f = 0;
    // The list and the header array are walked together, so f is the index of the plan that f_link
    // leads to.
    while (*f_link && f < count &&
           !((*f_link)->p_type == PT_LOAD && (*f_link)->holds_file_header)) {
      f_link = &(*f_link)->next;
      ++f;
    }
    if (*f_link && f < count) {
      elf_segment_plan *F = *f_link;
      elf_segment_plan **n_link = &F->next;
      uint32_t n = f + 1;
      // Looks for the first later load segment at a lower address than the one with the headers.
      while (*n_link && n < count &&
             !(phdrs[n].p_type == PT_LOAD && phdrs[n].p_vaddr < phdrs[f].p_vaddr)) {
        n_link = &(*n_link)->next;
        ++n;
      }
      if (*n_link && n < count) {
        elf_segment_plan *N = *n_link;
        if (n_link == &F->next) {
          F->next = N->next;
          N->next = F;
          *f_link = N;
        } else {
          elf_segment_plan *after_f = F->next, *after_n = N->next;
          *f_link = N;
          N->next = after_f;
          *n_link = F;
          F->next = after_n;
        }
        // The entry is saved first because the move overwrites its slot. With f = 2 and n = 4,
        // entries 2 and 3 go to 3 and 4, and the old entry 4 lands in 2.
        Elf_Internal_Phdr moved = phdrs[n];
        memmove(&phdrs[f + 1], &phdrs[f], (n - f) * sizeof(Elf_Internal_Phdr));
        phdrs[f] = moved;
      }
    }
  }
  return _tov_elf_edit_headers(output, info);
}

// Must run once the fill sections have file offsets, since it seeks to them. The common final
// check follows when all padding is written.
bool tov_elf_nacl_write_padding(tov *output) {
  elf_file_data *data = elf_file_data_of(output);
  bool big = output->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
  for (elf_segment_plan *m = data->output->segment_plan; m; m = m->next) {
    // A fill is added behind at least one section, so a plan with fewer than two has none.
    if (m->p_type != PT_LOAD || m->count < 2) continue;
    asection *fill = m->sections[m->count - 1];
    if (fill->owner) continue;
    if (!(fill->flags & TOV_SF_MADE_BY_LINKER)) _tov_assertion_failed("elf-nacl", 343);
    if (!(fill->flags & TOV_SF_CODE)) _tov_assertion_failed("elf-nacl", 344);
    if (fill->size == 0) _tov_assertion_failed("elf-nacl", 345);
    const tov_arch_record *arch = output->architecture;
    tov_byte *pattern =
        arch && arch->fill_pattern ? arch->fill_pattern(fill->size, big, true) : nullptr;
    bool written = pattern && tov_seek(output, fill->file_offset, SEEK_SET) == 0 &&
                   tov_write(pattern, fill->size, output) == fill->size;
    free(pattern);
    if (!written) {
      // The write fails here, with the reason of the failing step, whether or not the
      // file has section headers whose table could have been spoiled instead.
      if (!pattern && tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_NO_MEMORY);
      data->header.e_shoff = ~uint64_t{0};
      return false;
    }
  }
  return _tov_elf_final_write_check(output);
}

// Looks for the REL name first, then the RELA one. Without a .plt section sh_info keeps its value,
// and without the unloaded relocations just the common check runs.
bool tov_elf_vxworks_final_write(tov *output) {
  asection *unloaded = tov_lookup_section(output, ".rel.plt.unloaded");
  if (!unloaded) unloaded = tov_lookup_section(output, ".rela.plt.unloaded");
  if (unloaded && unloaded->backend_data) {
    Elf_Internal_Shdr &h = elf_section_info_of(unloaded)->header;
    h.sh_link = elf_file_data_of(output)->symbol_table_index;
    asection *plt = tov_lookup_section(output, ".plt");
    if (plt && plt->backend_data) h.sh_info = elf_section_info_of(plt)->elf_index;
  }
  return _tov_elf_final_write_check(output);
}

// Turns the two GOTT symbols weak when the output kind has its low bit set or the input is a
// dynamic object. Other symbols pass unchanged, and the result is true in each case.
bool tov_elf_vxworks_add_symbol(tov *input, tov_link_info *info, Elf_Internal_Sym *symbol,
                                const char **name, flagword *flags, asection **, tov_vma *) {
  if (!((info && (info->output_kind & 1)) || (input->flags & TOV_FILE_DYNAMIC))) return true;
  const char *n = *name;
  char prefix = input->target->symbol_prefix_char;
  // The target's leading character, if it has one, is not part of the compared name.
  if (prefix && *n == prefix) ++n;
  if (strcmp(n, "__GOTT_BASE__") == 0 || strcmp(n, "__GOTT_INDEX__") == 0) {
    // The low four bits, the symbol type, survive: 0x11 (global object) becomes 0x21 (weak
    // object). The caller's flags are changed as well so that both views agree.
    symbol->st_info = static_cast<unsigned char>((symbol->st_info & 0xf) | (STB_WEAK << 4));
    *flags |= TOV_SYM_WEAK;
  }
  return true;
}

namespace {

// One dynamic tag, the section it describes and which property of that section it reports.
struct TlsTag {
  uint64_t tag;
  const char *section;
  enum { kAddress, kSize, kAlignment } value;
};

constexpr TlsTag kTlsTags[] = {
    {0x60000010, ".tls_data", TlsTag::kAddress},   {0x60000011, ".tls_data", TlsTag::kSize},
    {0x60000015, ".tls_data", TlsTag::kAlignment}, {0x60000012, ".tls_vars", TlsTag::kAddress},
    {0x60000013, ".tls_vars", TlsTag::kSize},
};

}  // namespace

// False means the tag is not in the table and is left to the caller. True is returned even when
// the section is missing; d_val then stays as it was.
bool tov_elf_vxworks_finish_tls_dynamic_tag(tov *output, Elf_Internal_Dyn *entry) {
  for (const TlsTag &t : kTlsTags) {
    if (t.tag != entry->d_tag) continue;
    asection *s = tov_lookup_section(output, t.section);
    if (s) {
      // The alignment is stored as a power of two, so an align_log2 of 3 is reported as 8.
      entry->d_val = t.value == TlsTag::kAddress ? s->virtual_address
                     : t.value == TlsTag::kSize  ? s->size
                                                 : uint64_t{1} << s->align_log2;
    }
    return true;
  }
  return false;
}
