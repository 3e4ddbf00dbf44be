// Helpers of the writing and copying side: the output header matching an input header,
// the header of an output reloc section, ".zdebug" names, the segment plan rebuilt from
// an input's program headers, the contents of output section groups, and the section
// kept in place of a discarded duplicate.

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-segmap.h"
#include "tov/elf/elf-write.h"
#include "tov/writer.h"

// The output headers ordered by the fields a match compares, built once per layout.
struct elf_header_match_index {
  Elf_Internal_Shdr **headers;  // the array the index was built over
  uint32_t count;
  struct Row {
    uint32_t type;
    uint64_t flags, align, entsize, size;
    uint32_t index;
  } * rows;
  uint32_t row_count;
};

namespace {

using Row = elf_header_match_index::Row;

Row row_of(const Elf_Internal_Shdr *h, uint32_t index) {
  bool sized = h->sh_type != SHT_SYMTAB && h->sh_type != SHT_STRTAB;
  return Row{h->sh_type,
             h->sh_flags & ~uint64_t{SHF_INFO_LINK},
             h->sh_addralign,
             h->sh_entsize,
             sized ? h->sh_size : 0,
             index};
}

bool row_less(const Row &a, const Row &b) {
  return std::tie(a.type, a.flags, a.align, a.entsize, a.size, a.index) <
         std::tie(b.type, b.flags, b.align, b.entsize, b.size, b.index);
}
bool key_less(const Row &a, const Row &b) {
  return std::tie(a.type, a.flags, a.align, a.entsize, a.size) <
         std::tie(b.type, b.flags, b.align, b.entsize, b.size);
}

bool headers_match(const Elf_Internal_Shdr *o, const Elf_Internal_Shdr *i) {
  Row a = row_of(o, 0), b = row_of(i, 0);
  return !key_less(a, b) && !key_less(b, a);
}

elf_header_match_index *match_index(tov *output) {
  elf_file_data *data = elf_file_data_of(output);
  elf_output_data *out = data->output;
  elf_header_match_index *ix = out ? out->header_match_index : nullptr;
  if (ix && ix->headers == data->section_headers && ix->count == data->num_sections) return ix;
  if (!out) return nullptr;
  ix = static_cast<elf_header_match_index *>(tov_pool_zalloc(output, sizeof *ix));
  if (!ix) return nullptr;
  uint64_t n = data->num_sections;
  ix->rows = static_cast<Row *>(tov_pool_alloc(output, (n ? n : 1) * sizeof(Row)));
  if (!ix->rows) return nullptr;
  uint32_t used = 0;
  for (uint32_t k = 1; k < n; ++k)
    if (data->section_headers[k]) ix->rows[used++] = row_of(data->section_headers[k], k);
  std::sort(ix->rows, ix->rows + used, row_less);
  ix->row_count = used;
  ix->headers = data->section_headers;
  ix->count = data->num_sections;
  out->header_match_index = ix;
  return ix;
}

}  // namespace

unsigned elf_find_matching_output_section(tov *output, const Elf_Internal_Shdr *input_header,
                                          unsigned hint) {
  if (!input_header) {
    _tov_assertion_failed("elf", 1156);
    return 0;
  }
  elf_file_data *data = elf_file_data_of(output);
  if (!data || !data->section_headers) return 0;
  if (hint < data->num_sections && data->section_headers[hint] &&
      headers_match(data->section_headers[hint], input_header))
    return hint;
  // The lowest matching index, found through the sorted index instead of a walk.
  elf_header_match_index *ix = match_index(output);
  if (!ix) {
    for (uint32_t k = 1; k < data->num_sections; ++k)
      if (data->section_headers[k] && headers_match(data->section_headers[k], input_header))
        return k;
    return 0;
  }
  Row key = row_of(input_header, 0);
  const Row *at = std::lower_bound(ix->rows, ix->rows + ix->row_count, key, key_less);
  if (at == ix->rows + ix->row_count || key_less(key, *at)) return 0;
  return at->index;
}

bool elf_init_reloc_section_header(tov *output, Elf_Internal_Shdr **slot, const char *name,
                                   bool rela, bool name_later) {
  if (*slot) _tov_assertion_failed("elf", 3479);
  auto *h = static_cast<Elf_Internal_Shdr *>(tov_pool_zalloc(output, sizeof(Elf_Internal_Shdr)));
  if (!h) return false;
  *slot = h;
  const elf_class_layout *layout = elf_backend_of(output)->layout;
  if (name_later) {
    h->sh_name = 0xffffffffu;
  } else {
    const char *prefix = rela ? ".rela" : ".rel";
    size_t pl = strlen(prefix), nl = strlen(name);
    auto *text = static_cast<char *>(tov_pool_alloc(output, pl + nl + 1));
    if (!text) return false;
    memcpy(text, prefix, pl);
    memcpy(text + pl, name, nl + 1);
    uint64_t index = _tov_elf_strtab_add_string(
        elf_file_data_of(output)->output->section_name_table, text, false);
    if (index == ELF_STRTAB_FAILED) return false;
    h->sh_name = static_cast<uint32_t>(index);
  }
  h->sh_type = rela ? SHT_RELA : SHT_REL;
  h->sh_entsize = rela ? layout->rela_size : layout->rel_size;
  h->sh_addralign = uint64_t{1} << layout->file_align_log2;
  return true;
}

char *elf_zdebug_name_from_debug(tov *file, const char *name) {
  size_t len = strlen(name);
  auto *text = static_cast<char *>(tov_pool_alloc(file, len + 2));
  if (!text) return nullptr;
  text[0] = '.';
  text[1] = 'z';
  memcpy(text + 2, name + 1, len);  // the rest and its NUL
  return text;
}

// ---------------------------------------------------------------------------------------
// Output section groups

void elf_fill_group_section(tov *file, asection *section, void *failed_flag) {
  auto *failed = static_cast<bool *>(failed_flag);
  if (!(section->flags & TOV_SF_GROUP) || (section->flags & TOV_SF_MADE_BY_LINKER) ||
      section->size == 0 || *failed)
    return;
  elf_section_info *esd = elf_section_info_of(section);
  Elf_Internal_Shdr *h = &esd->header;
  elf_output_data *out = elf_file_data_of(file)->output;

  if (h->sh_info == 0) {
    asymbol *key = esd->group_name.symbol;
    uint64_t index = key ? static_cast<uint64_t>(key->user_data.i) : 0;
    if (index == 0) {
      uint32_t n = section->index;
      if (n >= out->section_symbol_count || !out->section_symbols[n]) {
        *failed = true;
        return;
      }
      index = static_cast<uint64_t>(out->section_symbols[n]->user_data.i);
    }
    h->sh_info = static_cast<uint32_t>(index);
  } else if (h->sh_info == 0xfffffffeu) {
    // A global key symbol of a link: its output index lives in the link's hash table.
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    *failed = true;
    return;
  }

  bool made_here = section->contents == nullptr;
  if (made_here) {
    section->contents = static_cast<tov_byte *>(tov_pool_alloc(file, section->size));
    if (!section->contents) {
      *failed = true;
      return;
    }
    h->contents = section->contents;
  }
  tov_byte *base = section->contents;
  const uint64_t size = section->size;
  bool big = file->target->header_endianness == TOV_ORDER_BIG_ENDIAN;
  tov_io::with_byte_writer(
      big,
      [&](auto &w) {
        w.reserve(static_cast<size_t>(size));  // the words are patched in place
        uint64_t loc = size;
        // Words are written from the end backwards; reaching the flag word ends the walk.
        auto put = [&](uint32_t v) -> bool {
          if (loc < 8) {
            loc = 0;
            return false;
          }
          loc -= 4;
          w.patch_at(static_cast<size_t>(loc), v, 4);
          return true;
        };
        asection *first = esd->next_in_group;
        bool running = first != nullptr;
        // A ring that never comes back to its first member still ends: no group has more
        // members than its file has sections.
        uint64_t steps = first && first->owner ? uint64_t{first->owner->section_count} + 1 : 1;
        for (asection *member = first; running && member && steps-- > 0;) {
          asection *chosen = made_here ? member->destination_section : member;
          if (chosen && chosen != &tov_abs_section && chosen->backend_data) {
            elf_section_info *cs = elf_section_info_of(chosen);
            elf_section_info *ms = elf_section_info_of(member);
            for (auto [out_rel, own] :
                 {std::pair{&cs->rel, ms->rel.header}, std::pair{&cs->rela, ms->rela.header}}) {
              if (!out_rel->header || !(!made_here || (own && (own->sh_flags & SHF_GROUP))))
                continue;
              out_rel->header->sh_flags |= SHF_GROUP;
              if (!put(static_cast<uint32_t>(out_rel->section_index))) running = false;
            }
            if (running && !put(cs->elf_index)) running = false;
          }
          member = member->backend_data ? elf_section_info_of(member)->next_in_group : nullptr;
          if (member == first) break;
        }
        if (loc == 0) {
          _tov_assertion_failed("elf", 3950);
        } else if (loc > 4) {
          _tov_assertion_failed("elf", 3956);
          for (uint64_t at = 4; at < loc; ++at) w.patch_at(static_cast<size_t>(at), 0, 1);
        }
        if (size >= 4) w.patch_at(0, (section->flags & TOV_SF_LINKED_ONCE) ? GRP_COMDAT : 0, 4);
        return w.ok();
      },
      base, static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------------------
// Kept sections of a link

namespace {

tov_size_type size_for_match(const asection *s) {
  return s->original_size ? s->original_size : s->size;
}

}  // namespace

asection *_tov_elf_find_kept_section(asection *discarded, tov_link_info *info) {
  asection *kept = discarded->replacement;
  if (!kept) return nullptr;
  if (kept->flags & TOV_SF_GROUP) {
    // The kept group stands for the discarded section: its member that defines the same
    // symbols is the section kept in its place. No group has more members than its file
    // has sections, which bounds a ring that does not come back to its start.
    asection *found = nullptr;
    asection *first = kept->backend_data ? elf_section_info_of(kept)->next_in_group : nullptr;
    uint64_t steps = first && first->owner ? uint64_t{first->owner->section_count} + 1 : 0;
    for (asection *m = first; m && steps-- > 0;) {
      if (elf_sections_define_same_symbols(m, discarded, info)) {
        found = m;
        break;
      }
      m = m->backend_data ? elf_section_info_of(m)->next_in_group : nullptr;
      if (m == first) break;
    }
    if (!found) {
      discarded->replacement = nullptr;
      return nullptr;
    }
    kept = found;
  }
  if (size_for_match(kept) != size_for_match(discarded)) {
    kept = nullptr;
  } else {
    // Bounded by the number of sections: a cycle of replacements cannot hold the walk.
    for (uint32_t steps = 0; kept->replacement && kept->replacement != kept && steps < 1u << 24;
         ++steps)
      kept = kept->replacement;
  }
  discarded->replacement = kept;
  return kept;
}

// ---------------------------------------------------------------------------------------
// Key symbols of section groups

asymbol *tov_elf_group_signature_symbol(asection *group, asymbol **symbols) {
  tov *file = group ? group->owner : nullptr;
  if (!symbols || !file || file->target->flavour != TOV_FLAVOUR_ELF || !group->backend_data ||
      !file->format_data)
    return nullptr;
  const elf_file_data *data = elf_file_data_of(file);
  const Elf_Internal_Shdr &h = elf_section_info_of(group)->header;
  uint64_t entries = data->symbol_table_header.sh_entsize
                         ? data->symbol_table_header.sh_size / data->symbol_table_header.sh_entsize
                         : 0;
  if (h.sh_link != data->symbol_table_index || data->symbol_table_index == 0 || h.sh_info == 0 ||
      h.sh_info >= entries)
    return nullptr;
  return symbols[h.sh_info - 1];
}

bool tov_elf_set_group_signature_symbol(asection *group, asymbol *symbol) {
  tov *file = group ? group->owner : nullptr;
  if (!file || file->target->flavour != TOV_FLAVOUR_ELF || !group->backend_data) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  elf_section_info_of(group)->group_name.symbol = symbol;
  return true;
}
