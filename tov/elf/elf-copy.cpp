// Copying ELF private data from an input file to an output file: the header flags, the
// OS ABI, the attributes and the links of special section headers; per section its type,
// OS and processor flags, group and link-order links; the special indices of absolute
// symbols; and the program headers, kept as they are when nothing they cover changed and
// otherwise rebuilt around the output sections. Section groups whose members were
// dropped shrink.

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-secserv.h"
#include "tov/elf/elf-segmap.h"
#include "tov/tov.h"

namespace {

constexpr const char kSource[] = "elf.c";

// The format data is part of the test because the callers go on to use the ELF file data without a
// null check.
bool is_elf(const tov *file) {
  return file && file->target->flavour == TOV_FLAVOUR_ELF && file->format_data;
}

// A zero answer becomes 1, since addresses are divided by this value further down.
unsigned octets(tov *file) {
  unsigned opb = tov_file_target_byte_octets(file, nullptr);
  return opb ? opb : 1;
}

// The section must have backend data. Callers test backend_data before they come here.
Elf_Internal_Shdr &hdr(asection *s) { return elf_section_info_of(s)->header; }

}  // namespace

// ---------------------------------------------------------------------------------------
// File-private data

namespace {

// Carries sh_link and sh_info of one input header over to an output header, translating section
// numbers where needed. False tells the caller that this input header settled nothing and that
// another may be tried. `n` is the output section number and serves the messages alone.
bool elf_map_os_section_links(tov *input, tov *output, const Elf_Internal_Shdr *ih,
                              Elf_Internal_Shdr *oh, unsigned n) {
  // For a section without file contents the input's numbers are taken untranslated, and only into
  // fields that are still zero.
  if (oh->sh_type == SHT_NOBITS) {
    if (oh->sh_link == 0) oh->sh_link = ih->sh_link;
    if (oh->sh_info == 0) oh->sh_info = ih->sh_info;
    return true;
  }
  const elf_backend_data *ob = elf_backend_of(output);
  // The back end may know the meaning of its own section types, so it goes first. The generic
  // mapping runs only if it declines.
  if (ob->copy_os_section_links && ob->copy_os_section_links(input, output, ih, oh)) return true;
  elf_file_data *id = elf_file_data_of(input);
  bool changed = false;
  if (ih->sh_link != 0) {
    if (ih->sh_link >= id->num_sections) {
      _tov_report_message("%pB: invalid sh_link field (%d) in section number %d", input,
                          static_cast<int>(ih->sh_link), static_cast<int>(n));
      return false;
    }
    // Index 0 is the null section, which makes it usable as the "not found" result for a missing
    // header too.
    const Elf_Internal_Shdr *target = id->section_headers[ih->sh_link];
    unsigned index = target ? elf_find_matching_output_section(output, target, ih->sh_link) : 0;
    if (index) {
      oh->sh_link = index;
      changed = true;
    } else {
      _tov_report_message("%pB: failed to find link section for section %d", output,
                          static_cast<int>(n));
    }
  }
  // With no sh_info to map, the outcome rests on whether sh_link was mapped.
  if (ih->sh_info == 0) return changed;
  // Without SHF_INFO_LINK, sh_info is not known to be a section number, so it is copied as a plain
  // value.
  if (!(ih->sh_flags & SHF_INFO_LINK)) {
    oh->sh_info = ih->sh_info;
    return true;
  }
  unsigned index = 0;
  // A number outside the input's table is not looked up. It ends in the same message as a section
  // without a counterpart.
  if (ih->sh_info < id->num_sections && id->section_headers[ih->sh_info])
    index = elf_find_matching_output_section(output, id->section_headers[ih->sh_info], ih->sh_info);
  if (index) {
    oh->sh_flags |= SHF_INFO_LINK;
    oh->sh_info = index;
    return true;
  }
  _tov_report_message("%pB: failed to find info section for section %d", output,
                      static_cast<int>(n));
  // A mapped sh_link counts as success even though sh_info could not be found.
  return changed;
}

}  // namespace

// Anything but an ELF to ELF copy succeeds without doing anything. After the file header fields
// and attributes are copied, output headers that still lack links are matched with input headers
// and mapped by elf_map_os_section_links.
bool _tov_elf_copy_file_private(tov *input, tov *output) {
  if (!is_elf(input) || !is_elf(output)) return true;
  elf_file_data *id = elf_file_data_of(input);
  elf_file_data *od = elf_file_data_of(output);
  // Flags that were already set on the output are kept. The mark makes a second call leave them
  // alone as well.
  if (od->output && !od->output->flags_initialised) {
    od->header.e_flags = id->header.e_flags;
    od->output->flags_initialised = true;
  } else if (!od->output) {
    od->header.e_flags = id->header.e_flags;
  }
  od->global_pointer = id->global_pointer;
  od->header.e_ident[EI_OSABI] = id->header.e_ident[EI_OSABI];
  // A zero in the input does not overwrite a version that the output already has.
  if (id->header.e_ident[EI_ABIVERSION])
    od->header.e_ident[EI_ABIVERSION] = id->header.e_ident[EI_ABIVERSION];
  _tov_elf_copy_obj_attributes(input, output);
  if (!id->section_headers || !od->section_headers) return true;

  const elf_backend_data *ob = elf_backend_of(output);
  // The input headers by the output section of their section, and by size and address
  // (the keys of the deduced match), built once on first need: no search per section.
  std::unordered_map<const asection *, unsigned> by_destination;
  std::unordered_multimap<uint64_t, unsigned> by_size_and_address;
  bool indexed = false;
  auto build_index = [&] {
    indexed = true;
    // Counts down from the last header to 1 and leaves out the null section: with 5 headers j
    // takes 4, 3, 2, 1. The downward order is what lets the lowest index overwrite the others in
    // by_destination.
    for (unsigned j = id->num_sections; j-- > 1;) {
      const Elf_Internal_Shdr *ih = id->section_headers[j];
      if (!ih) continue;
      if (ih->section && ih->section->destination_section)
        by_destination[ih->section->destination_section] = j;  // the lowest j wins
      // Size and address are mixed into one key, so different pairs can collide. The candidate
      // loop therefore compares both fields again.
      by_size_and_address.emplace(ih->sh_size * 0x9e3779b97f4a7c15ull ^ ih->sh_addr, j);
    }
  };
  for (unsigned i = 1; i < od->num_sections; ++i) {
    Elf_Internal_Shdr *oh = od->section_headers[i];
    if (!oh) continue;
    // Standard section types below SHT_LOOS are skipped, apart from SHT_NOBITS.
    if (oh->sh_type != SHT_NOBITS && oh->sh_type < SHT_LOOS) continue;
    // An empty section needs no links, and one with both fields filled in has nothing left to
    // find.
    if (oh->sh_size == 0 || (oh->sh_info != 0 && oh->sh_link != 0)) continue;
    if (!indexed) build_index();
    bool done = false;
    // The direct route: the output section knows which input section was sent to it, so no
    // comparison of header fields is needed.
    if (oh->section) {
      auto it = by_destination.find(oh->section);
      if (it != by_destination.end())
        done = elf_map_os_section_links(input, output, id->section_headers[it->second], oh, i);
    }
    if (done) continue;
    // Candidates in ascending input order, as a walk over the input headers would meet
    // them.
    std::vector<unsigned> candidates;
    auto range = by_size_and_address.equal_range(oh->sh_size * 0x9e3779b97f4a7c15ull ^ oh->sh_addr);
    for (auto it = range.first; it != range.second; ++it) candidates.push_back(it->second);
    // An unordered container promises no useful order among equal keys, and the first candidate
    // that maps wins. Sorting keeps the result independent of hashing.
    std::sort(candidates.begin(), candidates.end());
    bool found = false;
    for (unsigned j : candidates) {
      if (found) break;
      const Elf_Internal_Shdr *ih = id->section_headers[j];
      // An output section may have lost its contents and become SHT_NOBITS, so in that case the
      // input type is not held against a candidate.
      if (oh->sh_type != SHT_NOBITS && oh->sh_type != ih->sh_type) continue;
      // SHF_INFO_LINK is ignored because the mapping itself sets it on the output once sh_info has
      // been translated.
      if ((oh->sh_flags & ~SHF_INFO_LINK) != (ih->sh_flags & ~SHF_INFO_LINK)) continue;
      if (oh->sh_addralign != ih->sh_addralign || oh->sh_entsize != ih->sh_entsize ||
          oh->sh_size != ih->sh_size || oh->sh_addr != ih->sh_addr)
        continue;
      if (oh->sh_info == ih->sh_info && oh->sh_link == ih->sh_link) continue;
      // A candidate that maps nothing leaves `found` false, and the next one gets its turn.
      found = elf_map_os_section_links(input, output, ih, oh, i);
    }
    // As a last resort the back end is called with a null input header, which tells it that no
    // match was found.
    if (!found && oh->sh_type >= SHT_LOOS && ob->copy_os_section_links)
      ob->copy_os_section_links(input, output, nullptr, oh);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Sections and symbols

bool _tov_elf_prepare_section_private(tov *in, asection *isec, tov *out, asection *osec,
                                      tov_link_info *info) {
  // Serves both linking and plain copying. `info` is null for a copy, and then final_link is
  // false.
  if (!is_elf(in) || !is_elf(out)) return true;
  if (!osec->backend_data) {
    _tov_assertion_failed(kSource, 7942);
    return true;
  }
  if (!isec->backend_data) return true;
  elf_section_info *o = elf_section_info_of(osec);
  elf_section_info *i = elf_section_info_of(isec);
  bool final_link = info && info->output_kind != 2;
  // A reference, so the assignments below change the output header directly.
  uint32_t &type = o->header.sh_type;
  // The generic types are cleared so that the input's type can take their place. A more specific
  // type already on the output is not SHT_NULL afterwards and is kept.
  if (type == SHT_PROGBITS || type == SHT_NOTE || type == SHT_NOBITS) type = SHT_NULL;
  constexpr flagword kLinkOnly =
      TOV_SF_LINKED_ONCE | TOV_SF_DUPLICATE_RULE | TOV_SF_HAS_RELOCATIONS;
  // The input's type is taken only while the section flags agree. In a final link the three
  // link-only bits may differ. If the flags were changed in another way, the type stays SHT_NULL.
  if (type == SHT_NULL && (osec->flags == isec->flags ||
                           (final_link && ((osec->flags ^ isec->flags) & ~kLinkOnly) == 0)))
    type = i->header.sh_type;
  // Only the OS and processor bits come from the input; the layout derives the others
  // from the section's flags.
  o->header.sh_flags = i->header.sh_flags & 0xfff00000;
  if ((elf_file_data_of(in)->object_flags & ELF_OBJECT_HAS_GNU_MBIND) &&
      (i->header.sh_flags & SHF_GNU_MBIND))
    o->header.sh_info = i->header.sh_info;
  bool made_by_linker = i->group_section && (i->group_section->flags & TOV_SF_MADE_BY_LINKER);
  // Membership is passed on while groups are still to be written. It is dropped once the link has
  // resolved them or when the linker made the group itself.
  if (!(info && info->groups_resolved) && !made_by_linker) {
    o->header.sh_flags |= i->header.sh_flags & SHF_GROUP;
    // This points into the ring of input sections, so a walk from the output section continues
    // through the input's members.
    o->next_in_group = i->next_in_group;
    o->group_name = i->group_name;
  }
  // Outside a final link the compressed form can be passed through. With decompression requested
  // the flag would describe a header that is no longer there.
  if (!final_link && !(in->flags & TOV_FILE_DECOMPRESS))
    o->header.sh_flags |= i->header.sh_flags & SHF_COMPRESSED;
  if (i->header.sh_flags & SHF_LINK_ORDER) {
    o->header.sh_flags |= SHF_LINK_ORDER;
    // The link still names an input section. Its output counterpart has to be reached through
    // destination_section.
    o->linked_to = i->linked_to;
  }
  osec->uses_rela = isec->uses_rela;
  return true;
}

bool _tov_elf_copy_section_private(tov *in, asection *isec, tov *out, asection *osec) {
  if (!is_elf(in) || !is_elf(out)) return true;
  if (!isec->backend_data || !osec->backend_data) return true;
  const Elf_Internal_Shdr &ih = hdr(isec);
  Elf_Internal_Shdr &oh = hdr(osec);
  oh.sh_entsize = ih.sh_entsize;
  // In these types sh_info is a symbol index or an entry count, not a section number, so it can be
  // copied without translation.
  if (ih.sh_type == SHT_SYMTAB || ih.sh_type == SHT_DYNSYM || ih.sh_type == SHT_GNU_verdef ||
      ih.sh_type == SHT_GNU_verneed)
    oh.sh_info = ih.sh_info;
  return _tov_elf_prepare_section_private(in, isec, out, osec, nullptr);
}

bool _tov_elf_copy_symbol_private(tov *in, asymbol *isym, tov *out, asymbol *osym) {
  if (!is_elf(in) || !is_elf(out) || !isym || !osym) return true;
  // Both symbols must be ELF symbols of their files.
  if (isym->owner != in || osym->owner != out) return true;
  auto *is = reinterpret_cast<elf_symbol *>(isym);
  auto *os = reinterpret_cast<elf_symbol *>(osym);
  int32_t shndx = is->internal.st_shndx;
  // Only absolute symbols with a nonzero index need this. For the others the symbol's section
  // already says where it belongs.
  if (shndx == 0 || isym->section != &tov_abs_section) return true;
  elf_file_data *id = elf_file_data_of(in);
  uint32_t index = static_cast<uint32_t>(shndx);
  int32_t result = shndx;
  // A positive index may name one of the input's own tables, whose number can differ in the
  // output. It is replaced by a marker that says which table was meant. An index that matches
  // none, or a negative one, is kept as it is.
  if (shndx > 0) {
    if (index == id->symbol_table_index)
      result = ELF_SHNDX_INPUT_SYMTAB;
    else if (index == id->dynsym_section)
      result = ELF_SHNDX_INPUT_DYNSYM;
    else if (index == id->symbol_table_header.sh_link)
      result = ELF_SHNDX_INPUT_STRTAB;
    else if (index == id->header.e_shstrndx)
      result = ELF_SHNDX_INPUT_SHSTRTAB;
    else
      for (elf_shndx_entry *e = id->shndx_sections; e; e = e->next)
        if (e->index == index) {
          result = ELF_SHNDX_INPUT_SHNDX;
          break;
        }
  }
  os->internal.st_shndx = result;
  return true;
}

// ---------------------------------------------------------------------------------------
// Groups

bool tov_elf_fix_group_sizes(tov *file, asection *discarded) {
  // Works in two modes. A link passes the section that stands for discarded input, and the input
  // group itself shrinks. A copy passes null, so a missing destination means "dropped" and the
  // output group shrinks.
  for (asection *g = file->sections; g; g = g->next) {
    if (!g->backend_data || hdr(g).sh_type != SHT_GROUP) continue;
    elf_section_info *gi = elf_section_info_of(g);
    asection *first = gi->next_in_group;
    if (!first) continue;
    bool group_out = g->destination_section != discarded;
    uint64_t removed = 0;
    // The ring has at most one entry per section: a longer walk is a damaged ring.
    uint64_t steps = 0;
    for (asection *m = first; m && steps <= file->section_count; ++steps) {
      // A member without ELF data has no next_in_group to follow, so the walk ends with what was
      // counted so far.
      if (!m->backend_data) break;
      elf_section_info *mi = elf_section_info_of(m);
      bool member_out = m->destination_section != discarded;
      // The member outlives its group, so its output section must stop claiming membership.
      if (member_out && !group_out) {
        if (m->destination_section && m->destination_section->backend_data) {
          elf_section_info *oi = elf_section_info_of(m->destination_section);
          oi->header.sh_flags &= ~SHF_GROUP;
          oi->group_name.name = nullptr;
        }
      } else if (!member_out && group_out) {
        // A group section holds one 4-byte index per member. Relocation sections flagged SHF_GROUP
        // have entries of their own, so dropping one member can remove up to 12 bytes.
        removed += 4;
        if (mi->rel.header && (mi->rel.header->sh_flags & SHF_GROUP)) removed += 4;
        if (mi->rela.header && (mi->rela.header->sh_flags & SHF_GROUP)) removed += 4;
      } else {
        // Member and group share the same fate here. Relocation sections that ended up empty still
        // lose their entries.
        if (mi->rel.header && mi->rel.header->sh_size == 0) removed += 4;
        if (mi->rela.header && mi->rela.header->sh_size == 0) removed += 4;
      }
      m = mi->next_in_group;
      if (m == first) break;
    }
    if (removed == 0) continue;
    asection *shrunk = nullptr;
    if (discarded) {
      // The first size is remembered and later calls subtract from it, so repeating the call
      // during a link does not shrink the group twice.
      if (g->original_size == 0) g->original_size = g->size;
      g->size = g->original_size >= removed ? g->original_size - removed : 0;
      shrunk = g;
    } else if (g->destination_section) {
      asection *o = g->destination_section;
      // Here the current output size is reduced, so a second call would subtract again. For a
      // 16-byte group of three members, losing one plain member leaves 12. The comparison keeps
      // the size from wrapping.
      o->size = o->size >= removed ? o->size - removed : 0;
      shrunk = o;
    }
    // Four bytes are just the group's flag word with no members behind it, so the group is left
    // out altogether.
    if (shrunk && shrunk->size <= 4) {
      shrunk->size = 0;
      shrunk->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Program headers

namespace {

// The sections of a file, with indexes ordered by file offset and by address, so that
// the sections that may lie in a segment are found by binary search.
struct SectionIndex {
  std::vector<asection *> list;     // list order
  std::vector<uint32_t> by_offset;  // sections with file contents, by sh_offset
  std::vector<uint32_t> by_addr;    // allocated sections, by sh_addr
  std::vector<uint32_t> by_lma;     // by load address
  std::vector<uint32_t> by_vma;     // by virtual address
  std::vector<uint32_t> unplaced;   // unallocated SHT_NOBITS sections (no offset test)
  // For each section, the generation in which it was last added. It removes duplicates without
  // clearing an array for every query.
  std::vector<uint32_t> stamp;
  uint32_t generation = 0;

  explicit SectionIndex(tov *file) {
    for (asection *s = file->sections; s; s = s->next) list.push_back(s);
    stamp.assign(list.size(), 0);
    for (uint32_t i = 0; i < list.size(); ++i) {
      asection *s = list[i];
      by_lma.push_back(i);
      by_vma.push_back(i);
      // Sections without ELF data have no header to index, so they can be found by load or virtual
      // address alone.
      if (!s->backend_data) continue;
      const Elf_Internal_Shdr &h = hdr(s);
      if (h.sh_type != SHT_NOBITS) by_offset.push_back(i);
      if (h.sh_flags & SHF_ALLOC)
        by_addr.push_back(i);
      else if (h.sh_type == SHT_NOBITS)
        unplaced.push_back(i);
    }
    auto key_sort = [&](std::vector<uint32_t> &v, auto key) {
      std::sort(v.begin(), v.end(), [&](uint32_t a, uint32_t b) {
        uint64_t ka = key(list[a]), kb = key(list[b]);
        // Equal keys fall back to list position, which makes the order the same on every run.
        return ka != kb ? ka < kb : a < b;
      });
    };
    key_sort(by_offset, [](asection *s) { return hdr(s).sh_offset; });
    key_sort(by_addr, [](asection *s) { return hdr(s).sh_addr; });
    key_sort(by_lma, [](asection *s) { return s->load_address; });
    key_sort(by_vma, [](asection *s) { return s->virtual_address; });
  }

  // Adds to `out` the sections of `v` whose key lies in [lo, hi], once per generation.
  template <class Key>
  void gather(const std::vector<uint32_t> &v, Key key, uint64_t lo, uint64_t hi,
              std::vector<uint32_t> &out) {
    auto first = std::lower_bound(v.begin(), v.end(), lo,
                                  [&](uint32_t i, uint64_t k) { return key(list[i]) < k; });
    // The upper bound is inclusive, so an empty section that sits exactly at the end of a segment
    // is still offered to the exact test.
    for (auto it = first; it != v.end() && key(list[*it]) <= hi; ++it) add(*it, out);
  }
  void add(uint32_t i, std::vector<uint32_t> &out) {
    if (stamp[i] == generation) return;
    stamp[i] = generation;
    out.push_back(i);
  }
  // Starts a new query and must come before its first gather. When the counter wraps to 0, old
  // stamps could match again, so they are cleared and counting resumes at 1.
  void begin() {
    if (++generation == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      generation = 1;
    }
  }
};

// A sum that overflows becomes the largest value instead of a small one. check_program_headers
// also uses that value as its sign of overflow.
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? ~uint64_t{0} : a + b; }

// Candidates of the section-in-segment test of a program header, in list order.
std::vector<uint32_t> header_candidates(SectionIndex &ix, const Elf_Internal_Phdr &p) {
  std::vector<uint32_t> out;
  ix.begin();
  // The searches return more than the segment holds. Callers filter the result with
  // elf_section_in_segment.
  ix.gather(
      ix.by_offset, [](asection *s) { return hdr(s).sh_offset; }, p.p_offset,
      sat_add(p.p_offset, p.p_filesz), out);
  ix.gather(
      ix.by_addr, [](asection *s) { return hdr(s).sh_addr; }, p.p_vaddr,
      sat_add(p.p_vaddr, p.p_memsz), out);
  // Neither search can find these sections, so they are offered for every header.
  for (uint32_t i : ix.unplaced) ix.add(i, out);
  // Indexes are positions in the section list, so sorting them restores list order after the
  // separate searches.
  std::sort(out.begin(), out.end());
  return out;
}

// Containment of an address range (address in target bytes, size in octets) in a segment
// starting at octet address a.
bool contained(uint64_t address, uint64_t size, unsigned opb, uint64_t a,
               const Elf_Internal_Phdr &p) {
  // Refuses an address whose product with opb would overflow. With opb 2, address 0x100 is octet
  // 0x200. In a segment that starts at 0x1f0 with 0x20 octets of room, rel is 0x10 and a size up
  // to 0x10 fits.
  if (opb > 1 && address > ~uint64_t{0} / opb) return false;
  uint64_t s = address * opb;
  if (s < a) return false;
  uint64_t room = std::max(p.p_memsz, p.p_filesz);
  uint64_t rel = s - a;
  // rel is compared first, so room - rel cannot wrap and no sum of address and size is needed.
  return rel <= room && size <= room - rel;
}

// Notes are placed by file offset, because a note section that is not loaded has no useful
// address.
bool note_in(asection *s, const Elf_Internal_Phdr &p) {
  if (p.p_type != PT_NOTE || !s->backend_data || hdr(s).sh_type != SHT_NOTE) return false;
  uint64_t off = static_cast<uint64_t>(s->file_offset);
  if (s->file_offset < 0 || off < p.p_offset) return false;
  uint64_t rel = off - p.p_offset;
  return rel <= p.p_filesz && s->size <= p.p_filesz - rel;
}

// Thread-local data without file contents takes up space in a PT_TLS segment only. Elsewhere it
// counts as empty, since the sections after it may use the same addresses.
uint64_t tls_aware_size(asection *s, const Elf_Internal_Phdr &p) {
  if ((s->flags & TOV_SF_THREAD_LOCAL) && !(s->flags & TOV_SF_FILE_DATA) && p.p_type != PT_TLS)
    return 0;
  return s->size;
}

// Load addresses are compared when the file has physical addresses, virtual ones otherwise. The
// tests after containment then rule out sections that lie in range but do not belong to this kind
// of segment.
bool in_input_segment(asection *s, const Elf_Internal_Phdr &p, bool paddr_valid, unsigned opb) {
  bool c = paddr_valid ? contained(s->load_address, tls_aware_size(s, p), opb, p.p_paddr, p)
                       : contained(s->virtual_address, tls_aware_size(s, p), opb, p.p_vaddr, p);
  if (!((c && (s->flags & TOV_SF_OCCUPIES_MEMORY)) || note_in(s, p))) return false;
  if (p.p_type == PT_GNU_STACK) return false;
  bool tls = s->flags & TOV_SF_THREAD_LOCAL;
  if (p.p_type == PT_TLS && !tls) return false;
  // Thread-local sections are accepted by PT_LOAD and PT_TLS and by no other type.
  if (tls && p.p_type != PT_LOAD && p.p_type != PT_TLS) return false;
  // An empty section at the start of the dynamic segment may merely end what comes before it. It
  // is left out unless it is .dynamic itself.
  if (p.p_type == PT_DYNAMIC && s->size == 0) {
    bool at_start =
        p.p_paddr ? p.p_paddr == s->load_address * opb : p.p_vaddr == s->virtual_address * opb;
    if (at_start && strcmp(s->name, ".dynamic") != 0) return false;
  }
  // Keeps a section that rebuild_segments placed while splitting one load from being taken by a
  // second.
  if (p.p_type == PT_LOAD && s->segment_done) return false;
  return true;
}

// Candidates of the in-input-segment test, in list order.
std::vector<uint32_t> input_candidates(SectionIndex &ix, const Elf_Internal_Phdr &p,
                                       bool paddr_valid, unsigned opb) {
  std::vector<uint32_t> out;
  ix.begin();
  uint64_t a = paddr_valid ? p.p_paddr : p.p_vaddr;
  // The sorted keys are target bytes while the segment is in octets, so both ends are divided by
  // opb. Rounding down can let in a neighbour, which in_input_segment then rejects.
  uint64_t lo = a / opb, hi = sat_add(a, std::max(p.p_memsz, p.p_filesz)) / opb;
  if (paddr_valid)
    ix.gather(
        ix.by_lma, [](asection *s) { return s->load_address; }, lo, hi, out);
  else
    ix.gather(
        ix.by_vma, [](asection *s) { return s->virtual_address; }, lo, hi, out);
  if (p.p_type == PT_NOTE)
    ix.gather(
        ix.by_offset, [](asection *s) { return static_cast<uint64_t>(s->file_offset); }, p.p_offset,
        sat_add(p.p_offset, p.p_filesz), out);
  std::sort(out.begin(), out.end());
  std::vector<uint32_t> kept;
  for (uint32_t i : out)
    if (in_input_segment(ix.list[i], p, paddr_valid, opb)) kept.push_back(i);
  return kept;
}

// The input's program headers as far as they can be trusted: every count, size and
// offset checked before a plan is made from them.
bool check_program_headers(tov *input) {
  elf_file_data *id = elf_file_data_of(input);
  const Elf_Internal_Ehdr &eh = id->header;
  ufile_ptr file_size = tov_readable_size(input);
  // A 32-bit segment may end exactly at 2^32 but not beyond. Zero means no limit of this kind.
  uint64_t address_limit = eh.e_ident[EI_CLASS] == ELFCLASS32 ? uint64_t{1} << 32 : 0;
  if (eh.e_phnum && (eh.e_phentsize == 0 || eh.e_phentsize > 0x10000)) return false;
  uint64_t table = uint64_t{eh.e_phnum} * eh.e_phentsize;
  if (sat_add(eh.e_phoff, table) == ~uint64_t{0}) return false;
  // A readable size of zero turns off the comparison with the file's end, here and for the segment
  // contents below.
  if (file_size && eh.e_phoff + table > file_size) return false;
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    const Elf_Internal_Phdr &p = id->program_headers[i];
    uint64_t room = std::max(p.p_memsz, p.p_filesz);
    // Once these sums are known not to overflow, the plain additions below give true end
    // positions.
    if (sat_add(p.p_offset, p.p_filesz) == ~uint64_t{0} ||
        sat_add(p.p_vaddr, room) == ~uint64_t{0} || sat_add(p.p_paddr, room) == ~uint64_t{0})
      return false;
    // File contents inside the file, addresses inside the class's address space.
    if (file_size && p.p_filesz && p.p_offset + p.p_filesz > file_size) return false;
    if (address_limit && (p.p_vaddr + room > address_limit || p.p_paddr + room > address_limit))
      return false;
  }
  return true;
}

uint64_t align_up(uint64_t v, uint64_t a) {
  // Alignments of 0 and 1 both mean none. Any other value must be a power of two for the mask to
  // work: 0x1001 aligned to 0x1000 gives 0x2000. A result that would wrap becomes the largest
  // value.
  if (a <= 1) return v;
  uint64_t r = (v + a - 1) & ~(a - 1);
  return r < v ? ~uint64_t{0} : r;
}

// The octets that the ELF headers take at the front of a segment, before its first section. For a
// 64-bit file with 9 program headers held together with the file header, that is 64 + 9 * 56 =
// 568.
uint64_t header_bytes(const elf_segment_plan *m, const Elf_Internal_Ehdr &eh) {
  return (m->holds_file_header ? eh.e_ehsize : 0) +
         (m->holds_program_headers ? uint64_t{eh.e_phnum} * eh.e_phentsize : 0);
}

// The overlapping PT_LOAD headers of a damaged or unusual input are merged: the one that
// starts lower grows over the other, which becomes PT_NULL. A merge can make the grown
// header overlap headers already passed, so the pass starts again. Headers that became
// PT_NULL leave the list walked, so a restart costs only the live headers; each merge
// removes one, and a work limit keeps a hostile file from making the pass cubic.
bool merge_overlapping_loads(std::vector<Elf_Internal_Phdr> &ph) {
  auto size_of = [](const Elf_Internal_Phdr &p) { return std::max(p.p_memsz, p.p_filesz); };
  // Two loads overlap only if both their virtual and their physical ranges do. Ranges that merely
  // touch do not count.
  auto overlap = [&](const Elf_Internal_Phdr &a, const Elf_Internal_Phdr &b) {
    uint64_t sa = size_of(a), sb = size_of(b);
    bool v = a.p_vaddr < sat_add(b.p_vaddr, sb) && b.p_vaddr < sat_add(a.p_vaddr, sa);
    bool p = a.p_paddr < sat_add(b.p_paddr, sb) && b.p_paddr < sat_add(a.p_paddr, sa);
    return v && p;
  };
  std::vector<uint32_t> loads;
  for (uint32_t i = 0; i < ph.size(); ++i)
    if (ph[i].p_type == PT_LOAD) loads.push_back(i);
  // Headers whose address ranges are all apart (every well-formed file) need no pass.
  std::vector<uint32_t> by_start = loads;
  std::sort(by_start.begin(), by_start.end(),
            [&](uint32_t a, uint32_t b) { return ph[a].p_vaddr < ph[b].p_vaddr; });
  bool any_overlap = false;
  // The furthest end seen so far. In order of start address, a header that starts below it
  // overlaps an earlier one. Virtual ranges suffice here, since a real overlap needs both kinds.
  uint64_t reach = 0;
  for (size_t i = 0; i < by_start.size() && !any_overlap; ++i) {
    const Elf_Internal_Phdr &p = ph[by_start[i]];
    if (i > 0 && p.p_vaddr < reach) any_overlap = true;
    reach = std::max(reach, sat_add(p.p_vaddr, size_of(p)));
  }
  if (!any_overlap) return true;
  // About 67 million comparisons. Running out makes the caller give up with an error.
  uint64_t budget = uint64_t{1} << 26;
  for (size_t x = 1; x < loads.size(); ++x) {
    for (size_t y = 0; y < x; ++y) {
      if (budget-- == 0) return false;
      Elf_Internal_Phdr &later = ph[loads[x]];
      Elf_Internal_Phdr &earlier = ph[loads[y]];
      if (!overlap(earlier, later)) continue;
      uint64_t end_e = earlier.p_vaddr + size_of(earlier);
      uint64_t end_l = later.p_vaddr + size_of(later);
      if (earlier.p_vaddr < later.p_vaddr) {
        // The surviving header must reach the later end. One at 0x1000 of size 0x2000 and one at
        // 0x2000 of size 0x3000 end at 0x3000 and 0x5000, so the first grows by 0x2000 to 0x4000.
        // File and memory size grow by the same amount.
        if (end_l > end_e) {
          earlier.p_memsz += end_l - end_e;
          earlier.p_filesz += end_l - end_e;
        }
        later.p_type = PT_NULL;
        loads.erase(loads.begin() + static_cast<ptrdiff_t>(x));
        x = 0;  // the grown header may now overlap ones already passed
        break;
      }
      if (end_e > end_l) {
        later.p_memsz += end_e - end_l;
        later.p_filesz += end_e - end_l;
      }
      earlier.p_type = PT_NULL;
      loads.erase(loads.begin() + static_cast<ptrdiff_t>(y));
      // Erasing entry y moved the current header down to x - 1 and put the next entry at y. The
      // decrement of y may wrap at 0, and the loop's increment brings it back.
      --x;
      --y;
    }
  }
  return true;
}

// Plans segments for an output whose layout differs from the input's. Each input header gives one
// plan if its kept sections still fit together, and otherwise several. `M` is the page size used
// to judge gaps, and output_pages says that it came from the output back end.
bool rebuild_segments(tov *A, tov *B, uint64_t M, bool output_pages) {
  elf_file_data *ad = elf_file_data_of(A);
  const Elf_Internal_Ehdr &eh = ad->header;
  const elf_backend_data *ab = elf_backend_of(A);
  bool zero_phys = elf_backend_flag(ab, ELF_BACKEND_ZERO_PHYSICAL_ADDRESSES);
  unsigned opb = octets(A);

  for (asection *s = A->sections; s; s = s->next) {
    // Alignments become 1 << align_log2 later on, so a value that leaves no room for rounding is
    // reset.
    if (s->destination_section && s->destination_section->align_log2 >= 63)
      s->destination_section->align_log2 = 0;
    s->segment_done = 0;
  }
  // A working copy, because headers are patched and merged below and the input file must keep its
  // own.
  std::vector<Elf_Internal_Phdr> ph(ad->program_headers, ad->program_headers + eh.e_phnum);
  // A file whose physical addresses are all zero is taken not to use them, and its sections are
  // then found by virtual address.
  bool paddr_valid = false;
  for (const Elf_Internal_Phdr &p : ph)
    if (p.p_paddr != 0) paddr_valid = true;

  for (Elf_Internal_Phdr &p : ph) {
    // This interpreter header has no address to search by. It borrows the virtual address of the
    // first section that lies within its file range, so that the address test can find that
    // section.
    if (p.p_type == PT_INTERP && p.p_vaddr == 0 && p.p_paddr == 0 && p.p_memsz == 0 &&
        p.p_filesz > 0) {
      for (asection *s = A->sections; s; s = s->next) {
        if (!(s->flags & TOV_SF_FILE_DATA) || s->size == 0 || s->file_offset < 0) continue;
        uint64_t off = static_cast<uint64_t>(s->file_offset);
        if (off >= p.p_offset && off - p.p_offset <= p.p_filesz &&
            s->size <= p.p_filesz - (off - p.p_offset)) {
          p.p_vaddr = s->virtual_address * opb;
          break;
        }
      }
    } else if (p.p_type == PT_GNU_RELRO) {
      // PT_NULL entries are skipped when plans are made, so a rebuilt layout gets no plan from
      // this header.
      p.p_type = PT_NULL;
    }
  }
  if (!merge_overlapping_loads(ph)) {
    tov_set_error(TOV_ERR_CANNOT_HANDLE);
    return false;
  }

  SectionIndex ix(A);
  elf_segment_plan *head = nullptr;
  elf_segment_plan **tail = &head;
  uint64_t plans = 0;
  elf_segment_plan *phdr_plan = nullptr;
  bool phdrs_held = false;
  auto append = [&](elf_segment_plan *m) {
    *tail = m;
    tail = &m->next;
    ++plans;
  };

  for (const Elf_Internal_Phdr &p : ph) {
    if (p.p_type == PT_NULL) continue;
    std::vector<uint32_t> in = input_candidates(ix, p, paddr_valid, opb);
    // `in` includes dropped sections and `members` only those that reach the output. Both are
    // needed, because a dropped first section affects the physical address below.
    std::vector<asection *> members;
    for (uint32_t i : in)
      if (ix.list[i]->destination_section) members.push_back(ix.list[i]);
    asection *first_in = in.empty() ? nullptr : ix.list[in[0]];
    size_t n = members.size();

    elf_segment_plan *m = elf_new_segment_plan(B, n);
    if (!m) return false;
    m->p_type = p.p_type;
    m->p_flags = p.p_flags;
    m->flags_given = 1;
    if (p.p_type == PT_LOAD && (A->flags & TOV_FILE_PAGED) && M > 1 && p.p_align > 1) {
      // The input's offsets and addresses agree only modulo its own alignment; when M is the
      // output back end's page size, its loader maps the file in pages of M, so a load is never
      // aligned below that.
      m->p_align = output_pages ? std::max(p.p_align, M) : std::min(p.p_align, M);
      m->align_given = 1;
    }
    // If the segment's first section was dropped, the old physical address may no longer be where
    // the segment begins, so it is not fixed.
    if (!(first_in && !first_in->destination_section)) {
      m->p_paddr = p.p_paddr;
      m->paddr_given = paddr_valid;
    }
    m->holds_file_header = p.p_offset == 0 && p.p_filesz >= eh.e_ehsize;
    // The first PT_LOAD that covers the program header table claims it, and later loads do not.
    // Other types, such as PT_PHDR, may cover it as well.
    if (!(p.p_type == PT_LOAD && phdrs_held)) {
      uint64_t table = uint64_t{eh.e_phnum} * eh.e_phentsize;
      bool covers =
          p.p_offset <= eh.e_phoff && sat_add(p.p_offset, p.p_filesz) >= eh.e_phoff + table;
      m->holds_program_headers = covers;
      if (covers && p.p_type == PT_LOAD) phdrs_held = true;
    }

    if (n == 0) {
      // A load with memory but no file contents is not worth a warning, nor is one that holds the
      // program headers.
      if (p.p_type == PT_LOAD && !m->holds_program_headers && (p.p_filesz != 0 || p.p_memsz == 0))
        _tov_report_message(
            "%pB: warning: empty loadable segment detected at vaddr=%#lx, is this intentional?", A,
            static_cast<unsigned long>(p.p_vaddr));
      m->vaddr_offset = p.p_vaddr / opb;
      append(m);
      continue;
    }

    uint64_t hb = header_bytes(m, eh);
    asection *matching = nullptr, *suggested = nullptr;
    uint32_t placed = 0;
    for (asection *s : members) {
      asection *o = s->destination_section;
      // Without physical addresses, one is inferred when the output section sits where the headers
      // would put it. With p_vaddr 0x400000, 0x238 header octets and 16-byte alignment, that is
      // 0x400240. The physical address then follows the virtual one.
      if (!paddr_valid && p.p_vaddr != 0 && !zero_phys && !matching && o->load_address != 0 &&
          align_up(p.p_vaddr + hb, uint64_t{1} << std::min<uint32_t>(o->align_log2, 62)) ==
              o->virtual_address * opb)
        m->p_paddr = p.p_vaddr;
      if (contained(o->load_address, tls_aware_size(o, p), opb, m->p_paddr, p) || note_in(s, p)) {
        m->sections[placed++] = o;
        // The lowest load address among the sections that fit becomes the reference for the
        // segment's start.
        if (!matching || o->load_address < matching->load_address) matching = o;
      } else if (!suggested) {
        suggested = o;
      }
    }
    // Everything still fits, so one plan is enough. As n is not zero here, `matching` is set and
    // can be used below.
    if (placed == n) {
      m->count = static_cast<uint32_t>(n);
      append(m);
      if (paddr_valid && !zero_phys)
        m->vaddr_offset = (m->p_paddr + hb) / opb - matching->load_address;
      continue;
    }

    // At least one section went through the loop, so one of the two is set. The segment is now
    // moved to where that section is loaded.
    asection *base = matching ? matching : suggested;
    m->p_paddr = base->load_address * opb;
    if (m->holds_program_headers) {
      // The start moves down to leave room for the headers in front of the first section. The plan
      // is remembered because the table may still grow when segments are split.
      m->p_paddr -= uint64_t{eh.e_phnum} * eh.e_phentsize;
      phdr_plan = m;
    }
    if (m->holds_file_header) {
      m->p_paddr -= eh.e_ehsize;
      uint64_t a = (uint64_t{1} << std::min<uint32_t>(base->align_log2, 62)) * opb;
      // The start is rounded down to the section's alignment, but to no more than a nonzero
      // alignment given by the input header.
      if (p.p_align != 0 && p.p_align < a) a = p.p_align;
      if (a > 1) m->p_paddr &= ~(a - 1);
    }

    // Each round fills one plan with the sections that fit and hands the rest to the next round.
    std::vector<asection *> remaining = members;
    for (;;) {
      m->count = 0;
      suggested = nullptr;
      std::vector<asection *> left;
      asection *prev = nullptr;
      uint64_t first_at = align_up(m->p_paddr + header_bytes(m, eh), 1);
      for (asection *s : remaining) {
        asection *o = s->destination_section;
        if (contained(o->load_address, tls_aware_size(o, p), opb, m->p_paddr, p) || note_in(s, p)) {
          if (!prev) {
            uint64_t a = uint64_t{1} << std::min<uint32_t>(o->align_log2, 62);
            // The first section must lie exactly at the aligned end of the headers, or the start
            // address chosen above cannot be right.
            if (o->load_address * opb != align_up(first_at, a)) {
              tov_set_error(TOV_ERR_CANNOT_HANDLE);
              return false;
            }
          } else {
            uint64_t prev_end = prev->load_address + prev->size / opb;
            // An overlap or a gap that crosses into another page starts a new segment. With M
            // 0x1000 and a previous end of 0x1800, a section at 0x1900 stays, since both round up
            // to 0x2000. One at 0x2100 rounds up to 0x3000 and is put off.
            if (o->load_address < prev_end ||
                align_up(prev_end, M) < align_up(o->load_address, M)) {
              if (!suggested) suggested = o;
              left.push_back(s);
              continue;
            }
          }
          m->sections[m->count++] = o;
          if (p.p_type == PT_LOAD) s->segment_done = 1;
          prev = o;
        } else {
          if (!suggested) suggested = o;
          left.push_back(s);
        }
      }
      append(m);
      if (left.empty()) break;
      // Each plan takes at least one section, or the sections cannot be laid out at all.
      if (m->count == 0 || !suggested) {
        tov_set_error(TOV_ERR_CANNOT_HANDLE);
        return false;
      }
      // The follow-up plan starts at the first section that was put off. It holds no ELF headers,
      // and its alignment is not fixed.
      remaining.swap(left);
      m = elf_new_segment_plan(B, remaining.size());
      if (!m) return false;
      m->p_type = p.p_type;
      m->p_flags = p.p_flags;
      m->flags_given = 1;
      m->p_paddr = suggested->load_address * opb;
      m->paddr_given = paddr_valid;
    }
  }

  // The list is attached after every header has been handled, so a failure leaves the output's
  // plan as it was.
  elf_file_data_of(B)->output->segment_plan = head;
  // Splitting made more program headers than the input had. The segment that holds the table
  // starts earlier by the extra entries, for example 2 * 56 = 112 octets in a 64-bit file, and
  // PT_PHDR is moved to match.
  if (phdr_plan && plans > eh.e_phnum) {
    phdr_plan->p_paddr -= (plans - eh.e_phnum) * eh.e_phentsize;
    for (elf_segment_plan *m = head; m; m = m->next)
      if (m->p_type == PT_PHDR) {
        m->p_paddr = phdr_plan->p_paddr + (phdr_plan->holds_file_header ? eh.e_ehsize : 0);
        break;
      }
  }
  return true;
}

}  // namespace

// Makes one plan per input header and keeps order, types and addresses.
// _tov_elf_copy_header_private calls it once it has found the sections under the headers
// unchanged.
bool elf_rebuild_segment_plan(tov *input, tov *output) {
  elf_file_data *id = elf_file_data_of(input);
  elf_output_data *od = elf_file_data_of(output)->output;
  const Elf_Internal_Ehdr &eh = id->header;
  if (!id->program_headers || eh.e_phnum == 0) {
    od->segment_plan = nullptr;
    return true;
  }
  const elf_backend_data *ib = elf_backend_of(input);
  unsigned opb = octets(input);
  bool paddr_valid = false;
  for (uint32_t i = 0; i < eh.e_phnum; ++i)
    if (id->program_headers[i].p_paddr != 0) paddr_valid = true;
  bool align_valid = true;
  if (ib->segment_align && ib->max_page_size != ib->min_page_size) {
    uint64_t page = ib->max_page_size ? ib->max_page_size : 1;
    // Stays true if every load has exactly the back end's segment alignment and its address and
    // offset agree modulo the maximum page size. The alignments are then not fixed in the plans,
    // except for PT_GNU_STACK.
    bool all = true;
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
      const Elf_Internal_Phdr &p = id->program_headers[i];
      if (p.p_type != PT_LOAD) continue;
      if (p.p_align != ib->segment_align || (p.p_vaddr - p.p_offset) % page != 0) all = false;
    }
    if (all) align_valid = false;
  }

  SectionIndex ix(input);
  elf_segment_plan *head = nullptr;
  elf_segment_plan **tail = &head;
  bool phdrs_held = false;
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    const Elf_Internal_Phdr &p = id->program_headers[i];
    std::vector<asection *> members;
    for (uint32_t k : header_candidates(ix, p)) {
      asection *s = ix.list[k];
      // The index search is generous, so the exact test decides here.
      if (s->backend_data && elf_section_in_segment(&hdr(s), &p, true, false)) members.push_back(s);
    }
    std::vector<asection *> outs;
    for (asection *s : members)
      if (s->destination_section) outs.push_back(s);
    elf_segment_plan *m = elf_new_segment_plan(output, outs.size());
    if (!m) return false;
    m->p_type = p.p_type;
    m->p_flags = p.p_flags;
    m->flags_given = 1;
    m->p_paddr = p.p_paddr;
    m->paddr_given = paddr_valid;
    m->p_align = p.p_align;
    m->align_given = align_valid || p.p_type == PT_GNU_STACK;
    // The extent of these two is carried over explicitly, because it need not follow from the
    // sections inside them.
    if (p.p_type == PT_GNU_STACK || p.p_type == PT_GNU_RELRO) {
      m->segment_size = p.p_memsz;
      m->size_given = 1;
    }
    m->holds_file_header = p.p_offset == 0 && p.p_filesz >= eh.e_ehsize;
    uint64_t table = uint64_t{eh.e_phnum} * eh.e_phentsize;
    bool covers = p.p_offset <= eh.e_phoff && sat_add(p.p_offset, p.p_filesz) >= eh.e_phoff + table;
    // As in rebuild_segments, one PT_LOAD at most holds the program header table.
    if (p.p_type == PT_LOAD && phdrs_held) covers = false;
    m->holds_program_headers = covers;
    if (covers && p.p_type == PT_LOAD) phdrs_held = true;

    asection *lowest = nullptr;
    for (asection *s : outs) {
      m->sections[m->count++] = s->destination_section;
      if (s->flags & TOV_SF_OCCUPIES_MEMORY) {
        if (!lowest || s->load_address < lowest->load_address) lowest = s;
        const Elf_Internal_Shdr &h = hdr(s);
        // A loaded section's place in the segment is measured by file offset. One without contents
        // has no meaningful offset, so its address is used.
        uint64_t in_seg =
            (s->flags & TOV_SF_LOADED) ? h.sh_offset - p.p_offset : h.sh_addr - p.p_vaddr;
        // If a section's load address does not match its place in the segment, the header's
        // physical address is not imposed on the layout.
        if (s->load_address * opb - p.p_paddr != in_seg) m->paddr_given = 0;
      }
    }
    // Without sections the offset carries the whole virtual address. Otherwise it is the distance
    // from the lowest section's load address to the end of the headers, and it is zero when that
    // section follows them directly.
    if (m->count == 0)
      m->vaddr_offset = p.p_vaddr / opb;
    else if (m->paddr_given && lowest)
      m->vaddr_offset = (p.p_paddr + header_bytes(m, eh)) / opb - lowest->load_address;
    *tail = m;
    tail = &m->next;
  }
  od->segment_plan = head;
  return true;
}

// Chooses between keeping the program headers and rebuilding them. Each path that succeeds with
// ELF output data also adjusts the group sizes, exactly once, as a copy must not subtract twice.
bool _tov_elf_copy_header_private(tov *A, tov *B) {
  if (!is_elf(A) || !is_elf(B)) return true;
  elf_file_data *ad = elf_file_data_of(A);
  elf_output_data *bo = elf_file_data_of(B)->output;
  if (!bo) return true;
  // A plan that is already there is respected, and an input without program headers has none to
  // offer.
  if (bo->segment_plan || !ad->program_headers) {
    tov_elf_fix_group_sizes(A, nullptr);
    return true;
  }
  // This comes before either way of planning, since both add and multiply header fields on the
  // assumption that they are in range.
  if (!check_program_headers(A)) {
    _tov_report_message("%pB: program headers are corrupt", A);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  const Elf_Internal_Ehdr &eh = ad->header;
  const elf_backend_data *ab = elf_backend_of(A);
  bool same_vector = A->target == B->target;

  bool rebuild = true;
  if (same_vector && !elf_backend_flag(ab, ELF_BACKEND_ZERO_PHYSICAL_ADDRESSES)) {
    rebuild = false;
    // segment_done serves here as a mark for output sections that receive an input section. Those
    // left unmarked were added to the output and force a rebuild.
    for (asection *s = B->sections; s; s = s->next) s->segment_done = 0;
    for (asection *s = A->sections; s; s = s->next)
      if (s->destination_section) s->destination_section->segment_done = 1;
    SectionIndex ix(A);
    for (uint32_t i = 0; i < eh.e_phnum && !rebuild; ++i) {
      const Elf_Internal_Phdr &p = ad->program_headers[i];
      if ((p.p_type == PT_INTERP || p.p_type == PT_DYNAMIC) && p.p_paddr == 0 && p.p_memsz == 0) {
        rebuild = true;
        break;
      }
      asection *prev_alloc = nullptr;
      for (uint32_t k : header_candidates(ix, p)) {
        asection *s = ix.list[k];
        if (!s->backend_data || !elf_section_in_segment(&hdr(s), &p, true, false)) continue;
        asection *o = s->destination_section;
        // A dropped section counts as a change too. The null test has to come first, because the
        // comparisons read through o.
        if (!o || o->flags != s->flags || o->load_address != s->load_address ||
            o->virtual_address != s->virtual_address || o->size != s->size ||
            o->original_size != s->original_size || o->align_log2 != s->align_log2) {
          rebuild = true;
          break;
        }
        if (s->flags & TOV_SF_OCCUPIES_MEMORY) {
          // One segment has a single distance between physical and virtual address. If two
          // neighbouring sections disagree about it, the old header cannot describe them.
          if (prev_alloc && prev_alloc->load_address - prev_alloc->virtual_address !=
                                s->load_address - s->virtual_address) {
            rebuild = true;
            break;
          }
          prev_alloc = s;
        }
      }
    }
    // The loop runs to the end even when a rebuild is already certain, because every mark has to
    // be cleared for later users of the field.
    for (asection *s = B->sections; s; s = s->next) {
      if (!s->segment_done) rebuild = true;
      s->segment_done = 0;
    }
    if (!rebuild) {
      if (!elf_rebuild_segment_plan(A, B)) return false;
      tov_elf_fix_group_sizes(A, nullptr);
      return true;
    }
  }

  // The largest usable load alignment of the input, taken only when both files have the same
  // target. Otherwise it stays 0.
  uint64_t M = 0;
  if (same_vector) {
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
      const Elf_Internal_Phdr &p = ad->program_headers[i];
      if (p.p_type != PT_LOAD) continue;
      // An alignment beyond 2^62 is left out of the maximum with a warning, and the copy goes on.
      if (p.p_align > (uint64_t{1} << 62)) {
        _tov_report_message("%pB: warning: segment alignment of %#lx is too large", A,
                            static_cast<unsigned long>(p.p_align));
        continue;
      }
      M = std::max(M, p.p_align);
    }
  }
  // With no alignment to take from the input, the output back end's largest page size is used, and
  // rebuild_segments then treats it as a lower bound for loads.
  const bool output_pages = M == 0;
  if (output_pages) M = elf_backend_of(B)->max_page_size;
  if (eh.e_phnum == 0) {
    bo->segment_plan = nullptr;
  } else if (!rebuild_segments(A, B, M, output_pages)) {
    return false;
  }
  tov_elf_fix_group_sizes(A, nullptr);
  return true;
}
