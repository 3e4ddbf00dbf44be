// Section placement and the layout of tov_link's ELF links. The rule table stands for a
// default linker script: its rows are in output order, each maps input section names to
// an output section, and the rows a script KEEPs are kept through the garbage collection.
// The layout puts the output sections in three parts: the loaded read-only sections
// (text at kTextBase plus the headers' size), the loaded writable ones (on the next page,
// the thread-local ones first and together), and the unloaded ones (at address 0).

#include "tests/tov/link/tov_link_layout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tov/elf/elf-segmap.h"
#include "tov/elf/elf-write.h"
#include "tov/elf/elflink.h"
#include "tov/link-output.h"
#include "tov/section.h"

namespace {

enum class Naming {
  fixed,    // the row's output name
  own,      // the input's own name
  debug,    // the input's name up to its second dot (.debug_line.text.f goes to .debug_line)
  discard,  // not in the output
};

struct placement_rule {
  const char *pattern;  // a trailing '*' matches any rest, else the name exactly
  Naming naming;
  const char *output;  // for fixed rows
  bool keep;
};

constexpr placement_rule kRules[] = {
    // What only tells the link something (the stack's executability, a debug file's
    // name, compiler-internal data) is discarded.
    {".note.GNU-stack", Naming::discard, nullptr, false},
    {".gnu_debuglink", Naming::discard, nullptr, false},
    {".gnu.lto_*", Naming::discard, nullptr, false},
    {".interp", Naming::own, nullptr, false},
    {".note*", Naming::own, nullptr, false},
    {".hash", Naming::own, nullptr, false},
    {".gnu.hash", Naming::own, nullptr, false},
    {".dynsym", Naming::own, nullptr, false},
    {".dynstr", Naming::own, nullptr, false},
    {".gnu.version", Naming::own, nullptr, false},
    {".gnu.version_d", Naming::own, nullptr, false},
    {".gnu.version_r", Naming::own, nullptr, false},
    // Fixed, so that the relocation sections joining them below take their place.
    {".rel.dyn", Naming::fixed, ".rel.dyn", false},
    {".rela.dyn", Naming::fixed, ".rela.dyn", false},
    // The indirect functions' relocations follow ".rel.dyn" directly: DT_REL covers both.
    {".rel.iplt", Naming::own, nullptr, false},
    {".rela.iplt", Naming::own, nullptr, false},
    {".rel.plt", Naming::own, nullptr, false},
    {".rela.plt", Naming::own, nullptr, false},
    // VxWorks: the loader's copy of the PLT relocations, not loaded.
    {".rel.plt.unloaded", Naming::own, nullptr, false},
    {".rela.plt.unloaded", Naming::own, nullptr, false},
    // The dynamic relocations a back end makes per input section, for the GOT and the
    // copied data join ".rel.dyn" (".rela.dyn").
    {".rel.*", Naming::fixed, ".rel.dyn", false},
    {".rela.*", Naming::fixed, ".rela.dyn", false},
    {".init", Naming::own, nullptr, true},
    {".plt", Naming::own, nullptr, false},
    {".text*", Naming::fixed, ".text", false},
    {".gnu.linkonce.t.*", Naming::fixed, ".text", false},
    {".vfp11_veneer", Naming::fixed, ".text", false},  // ARM: VFP11 erratum veneers
    // ARM: the secure-gateway veneers.
    {".gnu.sgstubs*", Naming::fixed, ".gnu.sgstubs", false},
    {".fini", Naming::own, nullptr, true},
    {".rodata*", Naming::fixed, ".rodata", false},
    {".gnu.linkonce.r.*", Naming::fixed, ".rodata", false},
    {".ARM.extab*", Naming::fixed, ".ARM.extab", false},
    {".gnu.linkonce.armextab.*", Naming::fixed, ".ARM.extab", false},
    {".ARM.exidx*", Naming::fixed, ".ARM.exidx", false},
    {".gnu.linkonce.armexidx.*", Naming::fixed, ".ARM.exidx", false},
    {".eh_frame_hdr", Naming::own, nullptr, false},
    {".eh_frame", Naming::own, nullptr, true},
    {".gcc_except_table*", Naming::fixed, ".gcc_except_table", false},
    {".sframe", Naming::own, nullptr, false},
    {".tdata*", Naming::fixed, ".tdata", false},
    {".gnu.linkonce.td.*", Naming::fixed, ".tdata", false},
    {".tbss*", Naming::fixed, ".tbss", false},
    {".gnu.linkonce.tb.*", Naming::fixed, ".tbss", false},
    {".tcommon", Naming::fixed, ".tbss", false},
    {".preinit_array", Naming::own, nullptr, true},
    {".init_array*", Naming::fixed, ".init_array", true},
    {".fini_array*", Naming::fixed, ".fini_array", true},
    {".ctors*", Naming::fixed, ".ctors", true},
    {".dtors*", Naming::fixed, ".dtors", true},
    {".jcr", Naming::own, nullptr, true},
    {".data.rel.ro*", Naming::fixed, ".data.rel.ro", false},
    {".gnu.linkonce.d.rel.ro.*", Naming::fixed, ".data.rel.ro", false},
    {".dynamic", Naming::own, nullptr, false},
    // As the ARM default script: ".got.plt" (which _GLOBAL_OFFSET_TABLE_ starts) heads the
    // output ".got", the GOT-relative relocations' origin.
    {".got.plt", Naming::fixed, ".got", false},
    {".got", Naming::own, nullptr, false},
    {".data*", Naming::fixed, ".data", false},
    {".gnu.linkonce.d.*", Naming::fixed, ".data", false},
    {".bss*", Naming::fixed, ".bss", false},
    {".gnu.linkonce.b.*", Naming::fixed, ".bss", false},
    {"COMMON", Naming::fixed, ".bss", false},
    {".stab", Naming::own, nullptr, false},
    {".stabstr", Naming::own, nullptr, false},
    {".comment", Naming::own, nullptr, false},
    {".debug_*", Naming::debug, nullptr, false},
    {".ARM.attributes", Naming::own, nullptr, false},
};
constexpr unsigned kRuleCount = sizeof kRules / sizeof kRules[0];

bool matches(const char *pattern, const char *name) {
  size_t n = strlen(pattern);
  if (n && pattern[n - 1] == '*') return strncmp(name, pattern, n - 1) == 0;
  return strcmp(name, pattern) == 0;
}

// The first row that matches, or kRuleCount for an orphan.
unsigned rule_of(const char *name) {
  for (unsigned i = 0; i < kRuleCount; ++i)
    if (matches(kRules[i].pattern, name)) return i;
  return kRuleCount;
}

std::string output_name(unsigned rule, const char *name) {
  if (rule == kRuleCount) return name;
  switch (kRules[rule].naming) {
    case Naming::fixed:
      return kRules[rule].output;
    case Naming::own:
      return name;
    case Naming::debug: {
      const char *second = strchr(name + 1, '.');
      return second ? std::string(name, static_cast<size_t>(second - name)) : std::string(name);
    }
    case Naming::discard:
      return "";
  }
  return name;
}

// Rows rank 2i; an output section goes at the rank of the first row that names it. An
// orphan goes just after the section whose kind it has (rank 2i + 1).
unsigned rank_of_output(const std::string &name, unsigned rule) {
  for (unsigned i = 0; i < kRuleCount; ++i)
    if (kRules[i].naming == Naming::fixed && name == kRules[i].output) return 2 * i;
  return 2 * rule;
}

unsigned orphan_rank(flagword flags) {
  const char *anchor = ".data";
  if (!(flags & TOV_SF_OCCUPIES_MEMORY))
    return 2 * kRuleCount + 1;
  else if (flags & TOV_SF_THREAD_LOCAL)
    anchor = (flags & TOV_SF_FILE_DATA) ? ".tdata" : ".tbss";
  else if (flags & TOV_SF_CODE)
    anchor = ".text";
  else if (flags & TOV_SF_READ_ONLY)
    anchor = ".rodata";
  else if (!(flags & TOV_SF_FILE_DATA))
    anchor = ".bss";
  return rank_of_output(anchor, rule_of(anchor)) + 1;
}

// The three parts of the output, in address order.
unsigned part_of(flagword flags) {
  if (!(flags & TOV_SF_OCCUPIES_MEMORY)) return 2;
  return (flags & TOV_SF_READ_ONLY) ? 0 : 1;
}

tov_vma align_up(tov_vma value, tov_vma alignment) {
  return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

// Whether an input section goes into the output at all.
bool placed_input(const asection *s, bool relocatable) {
  if (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) return false;
  if (s->destination_section == &tov_abs_section) return false;  // a discarded duplicate
  // Group sections only describe their members to the link (a relocatable output keeps
  // them through the group machinery, not here).
  if (s->flags & TOV_SF_GROUP) return false;
  (void)relocatable;
  return true;
}

// The sections of each file's common symbols, which follow every other input of their
// output section.
bool common_input(const asection *s) {
  return strcmp(s->name, "COMMON") == 0 || strcmp(s->name, ".tcommon") == 0;
}

// The priority of an input of .init_array or .fini_array: N of ".init_array.N" (or
// ".fini_array.N", N decimal digits), or none for every other name, which sorts after
// the numbered ones. Priorities past the largest value count as the largest.
constexpr uint64_t kNoPriority = ~uint64_t{0};

uint64_t init_priority(const char *name, const char *prefix) {
  const size_t n = strlen(prefix);
  if (strncmp(name, prefix, n) != 0 || name[n] != '.' || !name[n + 1]) return kNoPriority;
  uint64_t value = 0;
  for (const char *p = name + n + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return kNoPriority;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    value = value > (kNoPriority - 1 - digit) / 10 ? kNoPriority - 1 : value * 10 + digit;
  }
  return value;
}

// As a default script's SORT_BY_INIT_PRIORITY: the numbered inputs by ascending
// priority, then the others; inputs of equal priority stay in input order.
void sort_by_init_priority(ElfOutputPlan &plan) {
  const char *prefix = plan.name == ".init_array"   ? ".init_array"
                       : plan.name == ".fini_array" ? ".fini_array"
                                                    : nullptr;
  if (!prefix) return;
  std::vector<std::pair<uint64_t, asection *>> keyed;
  keyed.reserve(plan.inputs.size());
  for (asection *s : plan.inputs) keyed.push_back({init_priority(s->name, prefix), s});
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) plan.inputs[i] = keyed[i].second;
}

// ".got.plt" heads ".got": the origin the GOT-relative relocations measure from, the
// output section's start, is where _GLOBAL_OFFSET_TABLE_ stands.
void put_got_plt_first(ElfOutputPlan &plan) {
  if (plan.name != ".got") return;
  std::stable_partition(plan.inputs.begin(), plan.inputs.end(),
                        [](const asection *s) { return strcmp(s->name, ".got.plt") == 0; });
}

uint32_t input_type(const asection *s) {
  if (!s->backend_data || !s->owner || s->owner->target->flavour != TOV_FLAVOUR_ELF) return 0;
  return elf_section_info_of(s)->header.sh_type;
}

// Link orders of one output section, made again on every layout: the orders of the last
// run are used again before new ones are allocated.
struct order_list {
  tov *output;
  asection *section;
  tov_link_order *spare;

  order_list(tov *out, asection *os) : output(out), section(os), spare(os->first_link_order) {
    os->first_link_order = os->last_link_order = nullptr;
  }
  tov_link_order *add() {
    if (!spare) return tov_new_link_order(output, section);
    tov_link_order *o = spare;
    spare = spare->next;
    *o = tov_link_order{};
    if (section->last_link_order)
      section->last_link_order->next = o;
    else
      section->first_link_order = o;
    section->last_link_order = o;
    return o;
  }
};

const tov_byte kZero = 0;

bool add_zero_fill(order_list &orders, tov_vma offset, tov_size_type size) {
  if (size == 0 || !(orders.section->flags & TOV_SF_FILE_DATA)) return true;
  tov_link_order *o = orders.add();
  if (!o) return false;
  o->kind = TOV_LINK_ORDER_DATA;
  o->offset = offset;
  o->size = size;
  o->fill_size = 1;
  o->fill = const_cast<tov_byte *>(&kZero);
  return true;
}

}  // namespace

std::string elf_placement_output_name(const char *input_name) {
  if (!input_name) return "";
  return output_name(rule_of(input_name), input_name);
}

unsigned elf_placement_rank(const char *output_name, flagword flags) {
  if (!output_name) return orphan_rank(flags);
  const unsigned rule = rule_of(output_name);
  return rule == kRuleCount ? orphan_rank(flags) : rank_of_output(output_name, rule);
}

unsigned elf_placement_part(flagword flags) { return part_of(flags); }

bool elf_placement_kept(const char *input_name) {
  if (!input_name) return false;
  unsigned rule = rule_of(input_name);
  return rule < kRuleCount && kRules[rule].keep;
}

bool ElfLayout::allocate_commons(tov_link_info &info) {
  tov *out = info.output_file;
  std::vector<tov_link_hash_entry *> commons;
  tov_link_hash_table *table = info.link_table;
  auto allocatable = [](const tov_link_hash_entry *h) {
    return h->type == TOV_LINK_SYM_COMMON && h->common && h->common->section;
  };
  // In the order of their first reference; then any common the undefined list no longer
  // holds (an entry taken off it while defined and made common again by a later input):
  // every common symbol left must have its place before the symbols are written.
  std::unordered_set<const tov_link_hash_entry *> listed;
  for (tov_link_hash_entry *h = table->undefined_list; h; h = h->next_undef) {
    if (allocatable(h)) {
      commons.push_back(h);
      listed.insert(h);
    }
    if (h == table->undefined_list_tail) break;
  }
  struct walk {
    std::vector<tov_link_hash_entry *> *commons;
    std::unordered_set<const tov_link_hash_entry *> *listed;
    bool (*allocatable)(const tov_link_hash_entry *);
  } w{&commons, &listed, allocatable};
  tov_link_hash_traverse(
      table,
      [](tov_link_hash_entry *h, void *data) {
        auto *w = static_cast<walk *>(data);
        if (w->allocatable(h) && !w->listed->count(h)) w->commons->push_back(h);
        return true;
      },
      &w);
  for (tov_link_hash_entry *h : commons)
    if (!out->target->link_allocate_common(out, &info, h)) return false;
  return true;
}

void ElfLayout::mark_kept_sections(tov_link_info &info) {
  for (tov *in = info.input_files; in; in = in->link.next) {
    if (in->flags & TOV_FILE_DYNAMIC) continue;
    for (asection *s = in->sections; s; s = s->next)
      if (elf_placement_kept(s->name)) s->flags |= TOV_SF_KEEP;
  }
}

bool ElfLayout::place(tov_link_info &info) {
  if (placed_) return true;
  tov *out = info.output_file;
  const bool relocatable = info.output_kind == 2;
  std::unordered_map<std::string, size_t> by_name;
  std::vector<unsigned> rules;  // the row of each plan's first input
  for (tov *in = info.input_files; in; in = in->link.next) {
    if (in->flags & TOV_FILE_DYNAMIC) continue;
    for (asection *s = in->sections; s; s = s->next) {
      if (!placed_input(s, relocatable)) {
        // What the collection removed or the input excludes goes nowhere: the merge, the
        // discard-info pass and the relocations see it as discarded.
        if (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) s->destination_section = &tov_abs_section;
        continue;
      }
      unsigned rule = rule_of(s->name);
      if (rule < kRuleCount && kRules[rule].naming == Naming::discard) {
        s->destination_section = &tov_abs_section;
        continue;
      }
      // A relocatable output keeps every input section under its own name.
      std::string name = relocatable ? std::string(s->name) : output_name(rule, s->name);
      auto [it, added] = by_name.emplace(name, outputs_.size());
      if (added) {
        outputs_.push_back(ElfOutputPlan{name});
        rules.push_back(rule);
      }
      outputs_[it->second].inputs.push_back(s);
    }
  }
  std::vector<flagword> reserved_flags(outputs_.size(), 0);
  for (const auto &[name, wanted] : reserved_) {
    auto [it, added] = by_name.emplace(name, outputs_.size());
    if (!added) {
      outputs_[it->second].reserved = true;
      continue;
    }
    outputs_.push_back(ElfOutputPlan{name});
    outputs_.back().reserved = true;
    rules.push_back(rule_of(name.c_str()));
    reserved_flags.push_back(wanted);
  }

  constexpr flagword kKept = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY |
                             TOV_SF_CODE | TOV_SF_DATA | TOV_SF_FILE_DATA | TOV_SF_THREAD_LOCAL |
                             TOV_SF_DEBUG_INFO;
  std::vector<flagword> flags(outputs_.size());
  std::vector<size_t> order(outputs_.size());
  for (size_t i = 0; i < outputs_.size(); ++i) {
    ElfOutputPlan &p = outputs_[i];
    std::stable_partition(p.inputs.begin(), p.inputs.end(),
                          [](const asection *s) { return !common_input(s); });
    if (!relocatable) sort_by_init_priority(p);
    if (!relocatable) put_got_plt_first(p);
    flagword f = reserved_flags[i];
    for (asection *s : p.inputs) f |= s->flags & kKept;
    // Read-only only when every input is; mergeable only when every input is of one kind.
    const asection *first = p.inputs.empty() ? nullptr : p.inputs.front();
    flagword merge = first ? first->flags & (TOV_SF_MERGEABLE | TOV_SF_MERGE_STRINGS) : 0;
    for (asection *s : p.inputs) {
      if (!(s->flags & TOV_SF_READ_ONLY)) f &= ~TOV_SF_READ_ONLY;
      if ((s->flags & (TOV_SF_MERGEABLE | TOV_SF_MERGE_STRINGS)) != merge ||
          s->entry_size != first->entry_size)
        merge = 0;
    }
    flags[i] = f | merge;
    p.rank = rules[i] == kRuleCount ? orphan_rank(f) : rank_of_output(p.name, rules[i]);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    unsigned pa = part_of(flags[a]), pb = part_of(flags[b]);
    if (pa != pb) return pa < pb;
    return outputs_[a].rank < outputs_[b].rank;
  });

  std::vector<ElfOutputPlan> sorted;
  sorted.reserve(outputs_.size());
  for (size_t i : order) {
    ElfOutputPlan &p = outputs_[i];
    // Section names are kept, not copied: the name goes into the output's pool.
    char *name = static_cast<char *>(tov_pool_alloc(out, p.name.size() + 1));
    if (!name) return false;
    memcpy(name, p.name.c_str(), p.name.size() + 1);
    asection *os = tov_create_section_with_flags(out, name, flags[i]);
    if (!os) return false;
    // An output section is its own output, for the symbols defined in it (such as
    // "_TLS_MODULE_BASE_" in the first TLS section).
    os->destination_section = os;
    const asection *first = p.inputs.empty() ? nullptr : p.inputs.front();
    if (first && (flags[i] & TOV_SF_MERGEABLE)) os->entry_size = first->entry_size;
    // A type of its own (notes, arrays, unwind tables, attributes) comes from the inputs
    // when the section's name does not give it.
    uint32_t type = first ? input_type(first) : SHT_PROGBITS;
    if (type != SHT_PROGBITS && type != SHT_NOBITS && type != SHT_NULL) os->requested_type = type;
    for (asection *s : p.inputs) {
      s->destination_section = os;
      s->offset_in_destination = 0;
    }
    // The dynamic tags of ".init_array" and its kin are made for sections that got input.
    os->link_input_seen = 1;
    p.section = os;
    sorted.push_back(std::move(p));
  }
  outputs_ = std::move(sorted);
  placed_ = true;
  return true;
}

bool ElfLayout::add_input_after(asection *output, asection *after, asection *input) {
  for (ElfOutputPlan &p : outputs_) {
    if (p.section != output) continue;
    auto at = after ? std::find(p.inputs.begin(), p.inputs.end(), after) : p.inputs.end();
    p.inputs.insert(at == p.inputs.end() ? at : at + 1, input);
    input->destination_section = output;
    return true;
  }
  return false;
}

bool ElfLayout::lay_out(tov_link_info &info) {
  tov *out = info.output_file;
  for (ElfOutputPlan &p : outputs_) {
    asection *os = p.section;
    order_list orders(out, os);
    tov_vma offset = 0;
    uint32_t power = 0;
    for (asection *s : p.inputs) {
      // Removed since placement (merged into another input, say): no room and no order.
      if ((s->flags & TOV_SF_REMOVED_FROM_OUTPUT) || s->destination_section != os) continue;
      uint32_t a = std::min<uint32_t>(s->align_log2, 31);
      power = std::max(power, a);
      tov_vma start = align_up(offset, tov_vma{1} << a);
      if (!add_zero_fill(orders, offset, start - offset)) return false;
      s->offset_in_destination = start;
      tov_link_order *o = orders.add();
      if (!o) return false;
      o->kind = TOV_LINK_ORDER_INDIRECT;
      o->offset = start;
      o->size = s->size;
      o->input_section = s;
      offset = start + s->size;
    }
    os->align_log2 = power;
    if (!tov_set_section_size(os, offset)) return false;
  }
  // The addresses, once for headers of no size and again while the headers' size, which
  // depends on the addresses (the segments), changes. The segments are planned again
  // from the new addresses.
  const bool elf = out->target->flavour == TOV_FLAVOUR_ELF && out->format_data &&
                   elf_file_data_of(out)->output && info.output_kind != 2;
  if (elf) elf_file_data_of(out)->output->segment_plan = nullptr;
  tov_vma headers = 0;
  assign_addresses(info, headers);
  for (int round = 0; round < 4; ++round) {
    int size = out->target->headers_size(out, &info);
    if (size < 0) return false;
    if (static_cast<tov_vma>(size) == headers) break;
    headers = static_cast<tov_vma>(size);
    assign_addresses(info, headers);
  }
  if (elf && !_tov_elf_plan_program_headers(out, &info, nullptr)) return false;
  laid_out_ = true;
  return !after_ || after_(after_data_, info);
}

void ElfLayout::assign_addresses(tov_link_info &info, tov_vma headers) {
  tov *out = info.output_file;
  const bool relocatable = info.output_kind == 2;
  const tov_vma base = info.output_kind == 0 ? kTextBase : 0;
  tov_vma page = info.max_page_size ? info.max_page_size : elf_backend_of(out)->max_page_size;
  if (page == 0) page = 1;
  tov_vma address = base + headers;
  bool writable_started = false;
  // Thread-local sections without contents take no room of the address space: what
  // follows them starts where they start. Several of them follow one another.
  tov_vma tls_end = 0;
  bool in_tbss = false;
  for (ElfOutputPlan &p : outputs_) {
    asection *os = p.section;
    if (relocatable || !(os->flags & TOV_SF_OCCUPIES_MEMORY)) {
      os->virtual_address = os->load_address = 0;
      continue;
    }
    if (!(os->flags & TOV_SF_READ_ONLY) && !writable_started) {
      writable_started = true;
      address = align_up(address, page) + address % page;
    }
    const tov_vma alignment = tov_vma{1} << std::min<uint32_t>(os->align_log2, 63);
    const bool tbss = (os->flags & TOV_SF_THREAD_LOCAL) && !(os->flags & TOV_SF_FILE_DATA);
    if (tbss) {
      tov_vma start = align_up(in_tbss ? tls_end : address, alignment);
      os->virtual_address = os->load_address = start;
      tls_end = start + os->size;
      in_tbss = true;
      continue;
    }
    in_tbss = false;
    address = align_up(address, alignment);
    for (const auto &[name, start] : section_starts_)
      if (p.name == name) address = start;
    os->virtual_address = os->load_address = address;
    address += os->size;
  }
}

void ElfLayout::size_outputs() {
  for (ElfOutputPlan &p : outputs_) {
    tov_size_type size = 0;
    for (const asection *s : p.inputs)
      if (!(s->flags & TOV_SF_REMOVED_FROM_OUTPUT) && s->destination_section == p.section)
        size += s->size;
    p.section->size = size;
  }
}

void ElfLayout::unlink_outputs_without_inputs(tov_link_info &info) {
  std::unordered_set<const asection *> empty;
  for (const ElfOutputPlan &p : outputs_) {
    bool any = p.reserved;
    for (const asection *s : p.inputs)
      any |= !(s->flags & TOV_SF_REMOVED_FROM_OUTPUT) && s->destination_section == p.section;
    if (!any) empty.insert(p.section);
  }
  tov *out = info.output_file;
  for (asection **link = &out->sections; *link;) {
    asection *s = *link;
    if (!empty.count(s)) {
      link = &s->next;
      continue;
    }
    *link = s->next;
    if (s->next) s->next->prev = s->prev;
    if (out->last_section == s) out->last_section = s->prev;
    --out->section_count;
  }
}

std::vector<asection *> ElfLayout::forget_unlinked_outputs(tov_link_info &info) {
  std::unordered_set<const asection *> linked;
  for (const asection *os = info.output_file->sections; os; os = os->next) linked.insert(os);
  std::vector<asection *> dropped;
  std::erase_if(outputs_, [&](const ElfOutputPlan &p) {
    if (linked.count(p.section)) return false;
    for (asection *s : p.inputs) {
      s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
      s->destination_section = &tov_abs_section;
      dropped.push_back(s);
    }
    return true;
  });
  return dropped;
}

bool ElfLayout::lay_out_file(tov_link_info &info) {
  return _tov_elf_compute_file_layout(info.output_file, &info);
}
