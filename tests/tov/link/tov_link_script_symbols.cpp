// The symbols a default linker script defines, for tov_link's ELF links. A row of kSymbols
// names a symbol, the place it stands for and whether the script hides it. A symbol is made
// only when the link refers to it and no regular input defines it: the names are noted
// before the dynamic sections are sized (so that they are neither imported nor left
// undefined) and get their values after every layout, relative to an input section of the
// output section they belong to, so that a position-independent output relocates them.

#include "tests/tov/link/tov_link_script_symbols.h"

#include <cstring>

#include "tov/elf/elf-link-tov.h"

namespace {

enum class Place {
  start,       // the start of the output section `section`
  end,         // its end
  text_end,    // the end of the last loaded code section of the read-only part
  data_end,    // the end of the last loaded section with contents
  bss_start,   // the start of the first loaded writable section without contents
  image_end,   // the end of the last loaded section
  header,      // the file header, loaded at the start of the first segment
  executable,  // the start of the executable's address range
};

struct script_symbol {
  const char *name;
  Place place;
  const char *section;  // for start and end
  bool hidden;
};

// A section that is absent from the output makes its start and end symbols equal, at the
// place it would have.
constexpr script_symbol kSymbols[] = {
    {"__executable_start", Place::executable, nullptr, false},
    {"__ehdr_start", Place::header, nullptr, true},
    {"__rel_iplt_start", Place::start, ".rel.iplt", true},
    {"__rel_iplt_end", Place::end, ".rel.iplt", true},
    {"__etext", Place::text_end, nullptr, false},
    {"_etext", Place::text_end, nullptr, false},
    {"etext", Place::text_end, nullptr, false},
    {"__exidx_start", Place::start, ".ARM.exidx", true},
    {"__exidx_end", Place::end, ".ARM.exidx", true},
    {"__preinit_array_start", Place::start, ".preinit_array", true},
    {"__preinit_array_end", Place::end, ".preinit_array", true},
    {"__init_array_start", Place::start, ".init_array", true},
    {"__init_array_end", Place::end, ".init_array", true},
    {"__fini_array_start", Place::start, ".fini_array", true},
    {"__fini_array_end", Place::end, ".fini_array", true},
    {"__data_start", Place::start, ".data", false},
    {"data_start", Place::start, ".data", false},
    {"_edata", Place::data_end, nullptr, false},
    {"edata", Place::data_end, nullptr, false},
    {"__bss_start", Place::bss_start, nullptr, false},
    {"__bss_start__", Place::bss_start, nullptr, false},
    {"__bss_end__", Place::image_end, nullptr, false},
    {"_bss_end__", Place::image_end, nullptr, false},
    {"__end__", Place::image_end, nullptr, false},
    {"_end", Place::image_end, nullptr, false},
    {"end", Place::image_end, nullptr, false},
};
constexpr unsigned kSymbolCount = sizeof kSymbols / sizeof kSymbols[0];

// An address and the output section it is reckoned from (null: none, absolute).
struct position {
  asection *section;
  tov_vma address;
};

bool loaded(const asection *os) { return os->flags & TOV_SF_OCCUPIES_MEMORY; }
// Thread-local sections without contents take no room of the address space.
bool takes_room(const asection *os) {
  return loaded(os) && !((os->flags & TOV_SF_THREAD_LOCAL) && !(os->flags & TOV_SF_FILE_DATA));
}
tov_vma end_of(const asection *os) { return os->virtual_address + os->size; }

class places {
 public:
  places(tov_link_info &info, const ElfLayout &layout)
      : layout_(layout), base_(info.output_kind == 0 ? ElfLayout::kTextBase : 0) {
    for (const ElfOutputPlan &p : layout.outputs())
      if (takes_room(p.section)) {
        if (!first_) first_ = p.section;
        last_ = p.section;
      }
  }

  position of(const script_symbol &s) const {
    switch (s.place) {
      case Place::start:
      case Place::end:
        return bound(s.section, s.place == Place::end);
      case Place::text_end:
        return last_end([](const asection *os) {
          return (os->flags & TOV_SF_CODE) && elf_placement_part(os->flags) == 0;
        });
      case Place::data_end:
        return last_end([](const asection *os) { return (os->flags & TOV_SF_FILE_DATA) != 0; });
      case Place::bss_start:
        for (const ElfOutputPlan &p : layout_.outputs())
          if (takes_room(p.section) && !(p.section->flags & TOV_SF_FILE_DATA) &&
              elf_placement_part(p.section->flags) == 1)
            return {p.section, p.section->virtual_address};
        return last_end([](const asection *os) { return (os->flags & TOV_SF_FILE_DATA) != 0; });
      case Place::image_end:
        return last_ ? position{last_, end_of(last_)} : position{nullptr, base_};
      case Place::header:
      case Place::executable:
        return {first_, base_};
    }
    return {nullptr, base_};
  }

 private:
  // The end of the last loaded section that passes `test`, else the start of the first
  // loaded section.
  template <class Test>
  position last_end(Test test) const {
    const asection *found = nullptr;
    for (const ElfOutputPlan &p : layout_.outputs())
      if (takes_room(p.section) && test(p.section)) found = p.section;
    if (found) return {const_cast<asection *>(found), end_of(found)};
    return first_ ? position{first_, first_->virtual_address} : position{nullptr, base_};
  }

  // The start or end of the output section `name`; when it is absent, the start of the
  // next loaded section of its part, else the end of the last loaded section before the
  // place it would have, else the start of the first one.
  position bound(const char *name, bool end) const {
    for (const ElfOutputPlan &p : layout_.outputs())
      if (strcmp(p.section->name, name) == 0 && loaded(p.section))
        return {p.section, end ? end_of(p.section) : p.section->virtual_address};
    // Where it would go: the array sections are writable, the others read-only.
    const flagword flags =
        strstr(name, "_array") ? TOV_SF_OCCUPIES_MEMORY : TOV_SF_OCCUPIES_MEMORY | TOV_SF_READ_ONLY;
    const unsigned part = elf_placement_part(flags), rank = elf_placement_rank(name, flags);
    const asection *before = nullptr;
    for (const ElfOutputPlan &p : layout_.outputs()) {
      if (!takes_room(p.section)) continue;
      const unsigned q = elf_placement_part(p.section->flags);
      if (q < part || (q == part && p.rank < rank)) before = p.section;
      if (q == part && p.rank > rank) return {p.section, p.section->virtual_address};
    }
    if (before) return {const_cast<asection *>(before), end_of(before)};
    return first_ ? position{first_, first_->virtual_address} : position{nullptr, base_};
  }

  const ElfLayout &layout_;
  tov_vma base_;
  asection *first_ = nullptr, *last_ = nullptr;
};

// An input section of `os` that stays in the output, to reckon a symbol from.
asection *anchor_in(const ElfLayout &layout, const asection *os) {
  for (const ElfOutputPlan &p : layout.outputs()) {
    if (p.section != os) continue;
    for (asection *s : p.inputs)
      if (!(s->flags & TOV_SF_REMOVED_FROM_OUTPUT) && s->destination_section == os) return s;
  }
  return nullptr;
}

// Referred to and not defined by a regular input: undefined, or defined only by shared
// libraries.
bool wanted(const elf_link_hash_entry *h) {
  if (h->root.type == TOV_LINK_SYM_UNDEFINED || h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED)
    return true;
  return (h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED) &&
         h->def_in_shared() && !h->def_in_object();
}

}  // namespace

bool ScriptSymbols::provide(tov_link_info &info) {
  provided_.clear();
  if (info.output_kind == 2) return true;
  for (unsigned i = 0; i < kSymbolCount; ++i) {
    tov_link_hash_entry *e =
        tov_link_hash_lookup(info.link_table, kSymbols[i].name, false, false, true);
    elf_link_hash_entry *h = e ? elf_entry(e) : nullptr;
    if (!h || !wanted(h)) continue;
    if (!tov_elf_note_script_assignment(info.output_file, &info, kSymbols[i].name, true,
                                        kSymbols[i].hidden))
      return false;
    provided_.push_back({i, h});
  }
  return true;
}

bool ScriptSymbols::evaluate(tov_link_info &info, const ElfLayout &layout) {
  if (provided_.empty()) return true;
  const places where(info, layout);
  for (const Provided &p : provided_) {
    const position at = where.of(kSymbols[p.rule]);
    tov_link_hash_entry &root = p.entry->root;
    root.type = TOV_LINK_SYM_DEFINED;
    asection *anchor = at.section ? anchor_in(layout, at.section) : nullptr;
    if (anchor) {
      root.def_section = anchor;
      root.def_value = at.address - (at.section->virtual_address + anchor->offset_in_destination);
    } else {
      root.def_section = &tov_abs_section;
      root.def_value = at.address;
    }
  }
  return true;
}
