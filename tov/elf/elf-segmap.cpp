// The segment map of an ELF output file: how many program headers the file needs, the
// plan of which sections go into which segment, the order of sections and segments, the
// layout that turns the plan into program headers and file positions, and the test of
// whether a section header lies in a program header.

#include "tov/elf/elf-segmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tov/tov.h"

namespace {

constexpr const char kSource[] = "elf.c";
// Largest sh_info value that get_program_header_size and build_plan accept on an SHF_GNU_MBIND
// section. The value is added to PT_GNU_MBIND_LO to form the segment type, so sh_info 3 gives type
// 0x6474e558.
constexpr uint64_t kMbindLimit = 4096;
constexpr uint64_t PT_GNU_MBIND_LO = 0x6474e555;

elf_output_data *output_of(tov *file) { return elf_file_data_of(file)->output; }

const Elf_Internal_Shdr &hdr(const asection *s) { return elf_section_info_of(s)->header; }
Elf_Internal_Shdr &hdr(asection *s) { return elf_section_info_of(s)->header; }
bool has_elf_data(const asection *s) { return s && s->backend_data; }
// A section without ELF data counts as type 0, so is_note_section can be asked about any section
// without reading a header that does not exist.
uint32_t elf_type(const asection *s) { return has_elf_data(s) ? hdr(s).sh_type : 0; }

// Octets per target address unit. Section addresses count address units while sizes, file offsets
// and program-header fields count octets, hence the divisions of sizes and the multiplications of
// addresses below. With 2 octets per unit, a section of 0x100 octets spans 0x80 addresses. A zero
// answer becomes 1 because the result is used as a divisor.
unsigned octets(tov *file) {
  unsigned opb = tov_file_target_byte_octets(file, nullptr);
  return opb ? opb : 1;
}

// A 32-bit target gives 0xffffffff. Widths of 64 and more, and unknown ones, take the early
// return, since shifting a 64-bit value by 64 is undefined.
uint64_t address_mask(tov *file) {
  int bits = tov_file_arch_address_bits(file);
  if (bits <= 0 || bits >= 64) return ~uint64_t{0};
  return (uint64_t{1} << bits) - 1;
}

// Without a class layout the entry size falls back to that of ELF32, as ehdr_size does for the
// file header.
unsigned phdr_size(tov *file) {
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  return layout ? layout->phdr_size : 32;
}
unsigned ehdr_size(tov *file) {
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  return layout ? layout->ehdr_size : 52;
}

// The page size of the link wins over that of the backend. Callers mask with P - 1, so the value
// must be a power of two. A zero turns into 1, which makes those masks zero and the rounding a
// no-op.
uint64_t max_page_size(tov *file, tov_link_info *info) {
  uint64_t p =
      info && info->max_page_size ? info->max_page_size : elf_backend_of(file)->max_page_size;
  return p ? p : 1;
}

bool is_note_section(const asection *s) {
  return (s->flags & TOV_SF_LOADED) && elf_type(s) == SHT_NOTE;
}

// Rounds v up to a multiple of a, which must be a power of two: 0x1234 with 0x1000 gives 0x2000.
// When the sum passes 2^64, the result is below v; the function then returns all ones and sets
// *wrapped. It does not clear *wrapped otherwise, so the caller has to start it at false.
uint64_t align_up(uint64_t v, uint64_t a, bool *wrapped) {
  if (a <= 1) return v;
  uint64_t r = (v + a - 1) & ~(a - 1);
  if (r < v) {
    if (wrapped) *wrapped = true;
    return ~uint64_t{0};
  }
  return r;
}

// The sections that the note segment starting at `first` takes: the following sections
// in list order with the same alignment, also loaded notes, each starting where the
// previous one ends rounded up to that alignment. The one rule of both the counter and
// the planner. Returns the number of sections (at least 1).
uint32_t note_run_length(tov *file, asection *first) {
  unsigned opb = octets(file);
  uint32_t n = 1;
  asection *prev = first;
  uint64_t align = uint64_t{1} << std::min<uint32_t>(first->align_log2, 63);
  for (asection *s = first->next; s; s = s->next) {
    if (s->align_log2 != first->align_log2 || !is_note_section(s)) break;
    bool wrapped = false;
    // The expected start allows for alignment padding and nothing else. With alignment 4, a note
    // at 0x100 of size 0x1e ends at 0x11e, so the next one must start at 0x120 to join the run; at
    // 0x124 it starts a segment of its own.
    uint64_t expect = align_up(prev->load_address + prev->size / opb, align, &wrapped);
    if (wrapped || s->load_address != expect) break;
    ++n;
    prev = s;
  }
  return n;
}

bool file_uses_mbind(tov *file) {
  return (file->flags & TOV_FILE_PAGED) &&
         (elf_file_data_of(file)->object_flags & ELF_OBJECT_HAS_GNU_MBIND);
}

// `tail` is the address of the last `next` pointer, passed by reference so that each append moves
// it on. The first append fills the caller's head. The order of the appends becomes the order of
// entries in the program header table.
void append(elf_segment_plan **&tail, elf_segment_plan *plan) {
  *tail = plan;
  tail = &plan->next;
}

// A plan holding `count` sections starting at `first` of an array.
elf_segment_plan *plan_of(tov *file, uint64_t type, asection *const *first, size_t count) {
  elf_segment_plan *plan = elf_new_segment_plan(file, count);
  if (!plan) return nullptr;
  plan->p_type = type;
  plan->count = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; ++i) plan->sections[i] = first[i];
  return plan;
}

}  // namespace

// Allocates a plan with room for `count` section pointers behind the structure. Only the room is
// made: plan->count stays zero until the caller sets it, and so do `next` and the *_given bits, on
// which append and the layout rely. The bound keeps the total within 32 bits, which also rules out
// an overflow in the multiplication.
elf_segment_plan *elf_new_segment_plan(tov *file, size_t count) {
  if (count > (UINT32_MAX - sizeof(elf_segment_plan)) / sizeof(asection *)) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return nullptr;
  }
  return static_cast<elf_segment_plan *>(
      tov_pool_zalloc(file, sizeof(elf_segment_plan) + count * sizeof(asection *)));
}

// ---------------------------------------------------------------------------------------
// Orders

int elf_compare_sections_for_segments(const void *a, const void *b) {
  // The arguments point at section pointers, as qsort passes them. Load address decides first and
  // virtual address second; the later tests only order sections that share both.
  const asection *s1 = *static_cast<asection *const *>(a);
  const asection *s2 = *static_cast<asection *const *>(b);
  if (s1->load_address != s2->load_address) return s1->load_address < s2->load_address ? -1 : 1;
  if (s1->virtual_address != s2->virtual_address)
    return s1->virtual_address < s2->virtual_address ? -1 : 1;
  // Among sections at one address, a non-empty one without contents, such as .bss, goes last, so
  // that it does not come between sections with contents. Thread-local ones are exempt because
  // they take no address space in a PT_LOAD.
  auto unloaded = [](const asection *s) {
    return !(s->flags & (TOV_SF_LOADED | TOV_SF_THREAD_LOCAL)) && s->size != 0;
  };
  bool u1 = unloaded(s1), u2 = unloaded(s2);
  if (u1 != u2) return u1 ? 1 : -1;
  // Smaller loaded sections come first, so an empty one precedes its neighbour. With an empty
  // section and one of 0x40 octets both at 0x2000, the reverse order would put the empty one below
  // the end 0x2040, and load_segments would open a needless segment for it.
  tov_size_type z1 = (s1->flags & TOV_SF_LOADED) ? s1->size : 0;
  tov_size_type z2 = (s2->flags & TOV_SF_LOADED) ? s2->size : 0;
  if (z1 != z2) return z1 < z2 ? -1 : 1;
  // The last tie-break needs format_index to hold distinct numbers in the range being sorted.
  // std::sort is not stable, so both sections_for_segments and elf_assign_load_section_positions
  // number the sections right before they sort.
  if (s1->format_index != s2->format_index) return s1->format_index < s2->format_index ? -1 : 1;
  return 0;
}

namespace {
bool section_less(asection *a, asection *b) {
  return elf_compare_sections_for_segments(&a, &b) < 0;
}

// Load address of a segment in octets, for ordering the PT_LOADs. A given p_paddr is in octets
// already, while the section's address is in address units and has to be scaled. A plan with
// neither counts as address 0.
uint64_t plan_load_address(const elf_segment_plan *m) {
  if (m->paddr_given) return m->p_paddr;
  if (m->count) {
    unsigned opb = octets(m->sections[0]->owner);
    return (m->sections[0]->load_address + m->vaddr_offset) * opb;
  }
  return 0;
}
}  // namespace

// Order in which the layout visits the segments, not their order in the table. PT_NULL goes last
// and the rest by type number, so PT_LOAD (1) comes before PT_DYNAMIC (2), PT_PHDR (6) and PT_TLS
// (7). The layout depends on this: the later segments copy addresses and offsets that the loads
// have set. Within a type, the holder of the file header comes first, and the index makes the
// order total.
int elf_compare_segment_sections(const void *a, const void *b) {
  const elf_segment_plan *m1 = *static_cast<elf_segment_plan *const *>(a);
  const elf_segment_plan *m2 = *static_cast<elf_segment_plan *const *>(b);
  if (m1->p_type != m2->p_type) {
    if (m1->p_type == PT_NULL) return 1;
    if (m2->p_type == PT_NULL) return -1;
    return m1->p_type < m2->p_type ? -1 : 1;
  }
  if (m1->holds_file_header != m2->holds_file_header) return m1->holds_file_header ? -1 : 1;
  if (m1->keep_position != m2->keep_position) return m1->keep_position ? -1 : 1;
  if (m1->p_type == PT_LOAD && !m1->keep_position) {
    uint64_t l1 = plan_load_address(m1), l2 = plan_load_address(m2);
    if (l1 != l2) return l1 < l2 ? -1 : 1;
  }
  if (m1->index != m2->index) return m1->index < m2->index ? -1 : 1;
  return 0;
}

// ---------------------------------------------------------------------------------------
// Counting and planning

namespace {

// The sections that occupy memory, in list order, their list positions in format_index
// (the last tie-break of the section order), sorted for segments. `wrap_to` receives the
// end of a section whose load addresses wrap around the address space (0 without one).
std::vector<asection *> sections_for_segments(tov *file, uint64_t *wrap_to) {
  unsigned opb = octets(file);
  uint64_t mask = address_mask(file);
  std::vector<asection *> sections;
  sections.reserve(file->section_count);
  *wrap_to = 0;
  for (asection *s = file->sections; s; s = s->next) {
    if (!(s->flags & TOV_SF_OCCUPIES_MEMORY)) continue;
    // This overwrites whatever format_index held before. The number counts the sections kept so
    // far, so sections that occupy no memory leave no gaps.
    s->format_index = static_cast<int>(sections.size());
    sections.push_back(s);
    // Both sides are masked to the width of the target. On a 32-bit target, a section at
    // 0xfffff000 of size 0x2000 ends at 0x1000, below its own start, and is thereby seen to wrap.
    // With several such sections the last in list order sets *wrap_to.
    uint64_t end = (s->load_address + s->size / opb) & mask;
    if (end < (s->load_address & mask)) *wrap_to = s->load_address + s->size / opb;
  }
  if (sections.size() > file->section_count) _tov_assertion_failed(kSource, 4765);
  std::sort(sections.begin(), sections.end(), section_less);
  return sections;
}

// The loadable segments: the [first, end) ranges of the sorted sections that the planner
// makes a PT_LOAD of each. The counter of program headers and the planner share this
// walk, so that the count reserved before the plan exists is never below the plan.
std::vector<std::pair<size_t, size_t>> load_segments(tov *file, tov_link_info *info,
                                                     const std::vector<asection *> &sections) {
  unsigned opb = octets(file);
  uint64_t P = max_page_size(file, info);
  bool paged = file->flags & TOV_FILE_PAGED;
  // Index of the first section of each segment; a segment runs up to the next start. Five sections
  // with breaks at 2 and 4 give starts {0, 2, 4} and the ranges [0,2), [2,4) and [4,5). No section
  // is skipped or taken twice.
  std::vector<size_t> starts;
  const size_t count = sections.size();
  if (count) starts.push_back(0);
  bool writable = false, executable = false;
  asection *last = nullptr;
  uint64_t last_size = 0;
  for (size_t i = 0; i < count; ++i) {
    asection *s = sections[i];
    bool new_segment = false;
    if (last) {
      uint64_t end = last->load_address + last_size;
      bool end_wraps = end < last->load_address;
      bool wrapped = false;
      // next_page lies one full page beyond the end rounded up to a page. With an end of 0x1234
      // and P 0x1000 it is 0x3000, so a section has to start at 0x3000 or above for the gap alone
      // to split the segment. On overflow it becomes all ones, so that no ordinary address reaches
      // it.
      uint64_t next_page = align_up(end, P, &wrapped);
      if (!wrapped) {
        next_page += P;
        if (next_page < P) wrapped = true;
      }
      if (wrapped) next_page = ~uint64_t{0};
      // The first test that matches decides, so their order matters. One segment has a single
      // distance between load and virtual address, hence the first test. Sharing a page comes
      // before the permission tests: with P 0x1000, a writable section at 0x1800 behind a
      // read-only one ending at 0x1234 stays in the same segment, because one page cannot have two
      // sets of permissions.
      if (last->load_address - last->virtual_address != s->load_address - s->virtual_address)
        new_segment = true;
      else if (s->load_address < end || end_wraps)
        new_segment = true;
      else if (paged && ((end - 1) & ~(P - 1)) == (s->load_address & ~(P - 1)))
        new_segment = false;
      else if (next_page > last->load_address && next_page <= s->load_address)
        new_segment = true;
      else if (!(last->flags & (TOV_SF_LOADED | TOV_SF_THREAD_LOCAL)) &&
               (s->flags & (TOV_SF_LOADED | TOV_SF_THREAD_LOCAL)))
        new_segment = true;
      else if (!paged)
        new_segment = false;
      else if (info && info->code_segments_separate &&
               executable != ((s->flags & TOV_SF_CODE) != 0))
        new_segment = true;
      else if (!writable && !(s->flags & TOV_SF_READ_ONLY))
        new_segment = true;
    }
    // `writable` and `executable` describe the segment being built: a new one takes them from its
    // first section, and joining sections can only add to them. Once a segment is writable, a
    // read-only section that follows does not split it through the last test.
    if (new_segment) {
      starts.push_back(i);
      writable = !(s->flags & TOV_SF_READ_ONLY);
      executable = (s->flags & TOV_SF_CODE) != 0;
    } else {
      if (!(s->flags & TOV_SF_READ_ONLY)) writable = true;
      if (s->flags & TOV_SF_CODE) executable = true;
    }
    last = s;
    // A thread-local section without contents counts as size 0, because it takes no room in the
    // PT_LOAD. The section after it usually starts at the same address and would otherwise look
    // like an overlap.
    last_size =
        ((s->flags & TOV_SF_THREAD_LOCAL) && !(s->flags & TOV_SF_LOADED)) ? 0 : s->size / opb;
  }
  std::vector<std::pair<size_t, size_t>> segments;
  segments.reserve(starts.size());
  for (size_t k = 0; k < starts.size(); ++k)
    segments.emplace_back(starts[k], k + 1 < starts.size() ? starts[k + 1] : count);
  // A tail of one thread-local section without contents gets no PT_LOAD of its own.
  if (!segments.empty()) {
    // The dropped section is still covered by the PT_TLS that build_plan makes from the section
    // list. The result can become empty here, when that section was the only one.
    auto [first, end] = segments.back();
    asection *only = sections[first];
    if (end - first == 1 && (only->flags & TOV_SF_THREAD_LOCAL) && !(only->flags & TOV_SF_LOADED))
      segments.pop_back();
  }
  return segments;
}

}  // namespace

// Upper estimate, in octets, of the program header table, usable before a plan exists. Each kind
// of segment that build_plan can append needs its increment here, otherwise the sections are
// placed with too little room and the link fails later. For ELF64, two PT_LOADs, an interpreter
// (2), .dynamic (1) and a stack entry (1) give 6 * 56 = 336. The call also has side effects: it
// renumbers format_index and may raise section alignments.
tov_size_type get_program_header_size(tov *file, tov_link_info *info) {
  elf_output_data *od = output_of(file);
  const elf_backend_data *backend = elf_backend_of(file);
  // One text and one data PT_LOAD, or as many as the planner makes of the sections at
  // their present addresses when that is more (a file that is not paged gets one for
  // every gap between sections).
  uint64_t wrap_to = 0;
  std::vector<asection *> sections = sections_for_segments(file, &wrap_to);
  uint64_t count = std::max<size_t>(2, load_segments(file, info, sections).size());
  // The planner may put the headers in a PT_LOAD of their own ahead of the code.
  if (info && info->code_segments_separate && !info->one_read_only_segment &&
      (file->flags & TOV_FILE_PAGED))
    ++count;
  asection *s = tov_lookup_section(file, ".interp");
  // Two entries, since build_plan appends a PT_PHDR together with the PT_INTERP.
  if (s && (s->flags & TOV_SF_LOADED) && s->size != 0) count += 2;
  if (tov_lookup_section(file, ".dynamic")) ++count;
  if (info && info->relro_requested) ++count;
  // PT_GNU_EH_FRAME for the link's unwind header.
  if (info && elf_link_support && elf_link_support->unwind_header_section &&
      elf_link_support->unwind_header_section(info))
    ++count;
  if (od && od->stack_flags) ++count;
  if (od && od->sframe_output) ++count;
  s = tov_lookup_section(file, ".note.gnu.property");
  if (s && s->size != 0) ++count;

  bool tls = false;
  // The loop header has no step because a run of notes advances `sec` by several sections while
  // adding one entry. The run skips the test at the top of the loop, so the thread-local flag is
  // looked at again inside it.
  for (asection *sec = file->sections; sec;) {
    if (sec->flags & TOV_SF_THREAD_LOCAL) tls = true;
    if (is_note_section(sec)) {
      ++count;
      uint32_t n = note_run_length(file, sec);
      for (uint32_t i = 0; i < n; ++i) {
        if (sec->flags & TOV_SF_THREAD_LOCAL) tls = true;
        sec = sec->next;
      }
      continue;
    }
    sec = sec->next;
  }
  if (tls) ++count;

  if (file_uses_mbind(file)) {
    uint64_t page =
        info && info->common_page_size ? info->common_page_size : backend->common_page_size;
    unsigned p = tov_ceil_log2(page);
    for (asection *sec = file->sections; sec; sec = sec->next) {
      if (!has_elf_data(sec) || !(hdr(sec).sh_flags & SHF_GNU_MBIND)) continue;
      if (hdr(sec).sh_info > kMbindLimit) {
        _tov_report_message("%pB: GNU_MBIND section `%pA' has invalid sh_info field: %d", file, sec,
                            static_cast<int>(hdr(sec).sh_info));
        continue;
      }
      // Each of these sections gets a segment of its own and is therefore aligned to at least a
      // page; a common page size of 0x1000 gives align_log2 12. An alignment that is already
      // higher stays.
      if (sec->align_log2 < p) sec->align_log2 = p;
      ++count;
    }
  }

  if (backend->extra_program_header_count) {
    // The hook answers -1 for failure, which ends the program. Zero and other negative values add
    // nothing.
    int extra = backend->extra_program_header_count(file, info);
    if (extra == -1) _tov_abort_internal_error(kSource, 2916, "get_program_header_size");
    if (extra > 0) count += static_cast<unsigned>(extra);
  }
  return count * phdr_size(file);
}

// Makes a PT_DYNAMIC plan that holds the one given section. The pointer is stored without a check;
// build_plan calls this only once it has found a loaded .dynamic.
elf_segment_plan *elf_new_dynamic_segment(tov *file, asection *dynamic) {
  elf_segment_plan *plan = elf_new_segment_plan(file, 1);
  if (!plan) return nullptr;
  plan->p_type = PT_DYNAMIC;
  plan->count = 1;
  plan->sections[0] = dynamic;
  return plan;
}

namespace {

// Steps of the planner that build a new plan; false on allocation failure or on the TLS
// adjacency error.
bool build_plan(tov *file, tov_link_info *info) {
  // The sequence of appends below fixes the table order, and ELF wants PT_PHDR and PT_INTERP ahead
  // of the PT_LOADs. The list grows from the local `head` and reaches od->segment_plan in the last
  // step, so a failure on the way leaves the file without a half-built plan.
  elf_output_data *od = output_of(file);
  const elf_backend_data *backend = elf_backend_of(file);
  unsigned opb = octets(file);
  uint64_t mask = address_mask(file);

  uint64_t wrap_to = 0;
  std::vector<asection *> sections = sections_for_segments(file, &wrap_to);
  const size_t count = sections.size();

  // A size of -1 means that none has been set yet. A size set earlier is used as it is, because
  // the section addresses may already leave exactly that much room.
  uint64_t phsize = od->program_header_size == -1 ? get_program_header_size(file, info)
                                                  : static_cast<uint64_t>(od->program_header_size);
  uint64_t h = (phsize + ehdr_size(file)) / opb;
  uint64_t P = max_page_size(file, info);

  bool in_first = info && info->load_program_headers;
  // The headers fit in front of the first section when its offset within the page is at least that
  // of h. With h 0x190 and P 0x1000, a first section at 0x400190 leaves just enough room, while
  // one at 0x400000 leaves none in its page.
  if (count && ((sections[0]->load_address & mask & (P - 1)) >= (h & (P - 1)))) in_first = true;

  elf_segment_plan *head = nullptr;
  elf_segment_plan **tail = &head;

  asection *interp = tov_lookup_section(file, ".interp");
  if (interp && (interp->flags & TOV_SF_LOADED) && interp->size != 0) {
    // This plan has no sections; the layout takes its address and offset from the PT_LOAD that
    // holds the headers.
    elf_segment_plan *phdr = elf_new_segment_plan(file, 0);
    if (!phdr) return false;
    phdr->p_type = PT_PHDR;
    phdr->p_flags = PF_R;
    phdr->flags_given = 1;
    phdr->holds_program_headers = 1;
    append(tail, phdr);
    elf_segment_plan *ip = plan_of(file, PT_INTERP, &interp, 1);
    if (!ip) return false;
    append(tail, ip);
    // PT_PHDR describes a table that is mapped into memory, so the first PT_LOAD is asked to hold
    // the headers whatever the page offset says. The tests below can still withdraw this when the
    // file is not paged or there is no room.
    in_first = true;
  }

  asection *dynamic = tov_lookup_section(file, ".dynamic");
  if (dynamic && !(dynamic->flags & TOV_SF_LOADED)) dynamic = nullptr;
  if (!(file->flags & TOV_FILE_PAGED)) in_first = false;

  if (in_first && count) {
    uint64_t first_lma = sections[0]->load_address & mask;
    // Page on which the headers would start. For a first section at 0x401000 with h 0x190 and P
    // 0x1000, 0x400e70 rounds down to 0x400000.
    uint64_t H = (sections[0]->load_address - h) & mask & ~(P - 1);
    bool separate = false;
    if (info && info->code_segments_separate && (sections[0]->flags & TOV_SF_CODE)) {
      separate = !info->one_read_only_segment;
      // Headers in a segment of their own must not share a page with the code. For code at
      // 0x401200 and h 0x190, H is 0x401000, the page of the code itself, so H drops to 0x400000.
      // When there is no page below, the headers stay with the first section.
      if (separate && ((H + h - 1) & ~(P - 1)) == (first_lma & ~(P - 1))) {
        if (H >= P)
          H -= P;
        else
          separate = false;
      }
    }
    // The headers stay out of memory when they do not fit below the first section, as with a
    // section at 0x100 and h 0x190, or when their page lies below the end of a section that
    // wrapped around.
    if (first_lma < H || first_lma < h || H < wrap_to) {
      in_first = false;
    } else if (separate) {
      // The segment has no sections, so its addresses have to be given outright: the layout uses
      // vaddr_offset alone as the virtual address and p_paddr as the physical one. in_first is
      // cleared afterwards, so that the first code segment does not hold the headers a second
      // time.
      elf_segment_plan *m = elf_new_segment_plan(file, 0);
      if (!m) return false;
      m->p_type = PT_LOAD;
      m->holds_file_header = 1;
      m->holds_program_headers = 1;
      m->paddr_given = 1;
      m->p_paddr = H * opb;
      m->vaddr_offset = (sections[0]->virtual_address - h) & mask & ~(P - 1);
      append(tail, m);
      in_first = false;
    }
  }

  // The loadable segments.
  for (auto [start, end] : load_segments(file, info, sections)) {
    elf_segment_plan *m = plan_of(file, PT_LOAD, &sections[start], end - start);
    if (!m) return false;
    // The headers sit below the lowest address, so only the range that starts at sorted index 0
    // can take them.
    if (start == 0 && in_first) {
      m->holds_file_header = 1;
      m->holds_program_headers = 1;
    }
    append(tail, m);
  }

  if (dynamic) {
    elf_segment_plan *m = elf_new_dynamic_segment(file, dynamic);
    if (!m) return false;
    append(tail, m);
  }

  // Note segments, and the thread-local and GNU_MBIND sections.
  uint32_t tls_count = 0;
  asection *first_tls = nullptr, *first_mbind = nullptr;
  // One pass over the list order, not the sorted order, with the same note_run_length as the
  // counter, so both find the same runs. In the note branch the inner loop moves `s` past the run.
  for (asection *s = file->sections; s;) {
    if (is_note_section(s)) {
      uint32_t n = note_run_length(file, s);
      elf_segment_plan *m = elf_new_segment_plan(file, n);
      if (!m) return false;
      m->p_type = PT_NOTE;
      m->count = n;
      for (uint32_t k = 0; k < n; ++k, s = s->next) {
        if (s->flags & TOV_SF_THREAD_LOCAL) _tov_assertion_failed(kSource, 4990);
        m->sections[k] = s;
      }
      append(tail, m);
      continue;
    }
    if (s->flags & TOV_SF_THREAD_LOCAL) {
      if (!first_tls) first_tls = s;
      ++tls_count;
    }
    if (!first_mbind && has_elf_data(s) && (hdr(s).sh_flags & SHF_GNU_MBIND)) first_mbind = s;
    s = s->next;
  }

  if (tls_count) {
    elf_segment_plan *m = elf_new_segment_plan(file, tls_count);
    if (!m) return false;
    m->p_type = PT_TLS;
    m->p_flags = PF_R;
    m->flags_given = 1;
    m->count = tls_count;
    asection *s = first_tls;
    bool adjacent = true;
    // PT_TLS describes one contiguous block, so the tls_count sections from the first one on must
    // all be thread-local. In the order .tdata, .data, .tbss the count is 2, the window holds
    // .tdata and .data, and .data reveals the gap.
    for (uint32_t k = 0; k < tls_count && s; ++k, s = s->next) {
      if (!(s->flags & TOV_SF_THREAD_LOCAL)) adjacent = false;
      m->sections[k] = s;
    }
    if (!adjacent) {
      _tov_report_message("%pB: TLS sections are not adjacent:", file);
      uint32_t listed = 0;
      // This walk goes beyond the window until every thread-local section has been printed, so the
      // message also names the sections that stand between them.
      for (s = first_tls; s && listed < tls_count; s = s->next) {
        if (s->flags & TOV_SF_THREAD_LOCAL) {
          _tov_report_message("\t    TLS: %pA", s);
          ++listed;
        } else {
          _tov_report_message("\tnon-TLS: %pA", s);
        }
      }
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    append(tail, m);
  }

  if (first_mbind && file_uses_mbind(file)) {
    for (asection *s = first_mbind; s; s = s->next) {
      if (!has_elf_data(s) || !(hdr(s).sh_flags & SHF_GNU_MBIND)) continue;
      // The counter skips the same sections. Planning one would produce a segment without an entry
      // reserved for it, and a type outside the range.
      if (hdr(s).sh_info > kMbindLimit) continue;
      elf_segment_plan *m = plan_of(file, PT_GNU_MBIND_LO + hdr(s).sh_info, &s, 1);
      if (!m) return false;
      m->flags_given = 1;
      m->p_flags =
          PF_R | ((s->flags & TOV_SF_READ_ONLY) ? 0 : PF_W) | ((s->flags & TOV_SF_CODE) ? PF_X : 0);
      append(tail, m);
    }
  }

  asection *property = tov_lookup_section(file, ".note.gnu.property");
  if (property && property->size != 0) {
    elf_segment_plan *m = plan_of(file, PT_GNU_PROPERTY, &property, 1);
    if (!m) return false;
    m->p_flags = PF_R;
    m->flags_given = 1;
    append(tail, m);
  }

  // The unwind header, when the link made one and it went into a loaded section.
  if (info && elf_link_support && elf_link_support->unwind_header_section) {
    asection *header = elf_link_support->unwind_header_section(info);
    asection *out = header ? header->destination_section : nullptr;
    // An unwind header that was discarded or placed in an unloaded section gets no segment,
    // although the counter reserved an entry for it. The spare entry does no harm, since the plan
    // may be smaller than the reserve.
    if (out && out != &tov_abs_section && (out->flags & TOV_SF_LOADED)) {
      elf_segment_plan *m = plan_of(file, PT_GNU_EH_FRAME, &out, 1);
      if (!m) return false;
      append(tail, m);
    }
  }

  if (od->sframe_output) {
    // sframe_output is either a section that was placed into another one or the final section
    // itself, so the destination is used when there is one.
    asection *out = od->sframe_output->destination_section ? od->sframe_output->destination_section
                                                           : od->sframe_output;
    if ((out->flags & TOV_SF_LOADED) && out->size != 0) {
      elf_segment_plan *m = plan_of(file, PT_GNU_SFRAME, &out, 1);
      if (!m) return false;
      append(tail, m);
    }
  }

  if (od->stack_flags) {
    elf_segment_plan *m = elf_new_segment_plan(file, 0);
    if (!m) return false;
    m->p_type = PT_GNU_STACK;
    m->p_flags = od->stack_flags;
    m->flags_given = 1;
    if (backend->stack_segment_align) {
      m->p_align = backend->stack_segment_align;
      m->align_given = 1;
    }
    // Only a positive size is recorded. elf_complete_non_load_segments later writes it to p_memsz;
    // without it p_memsz stays zero.
    if (info && info->stack_size > 0) {
      m->segment_size = static_cast<uint64_t>(info->stack_size);
      m->size_given = 1;
    }
    append(tail, m);
  }

  if (info && info->relro_requested) {
    bool found = false;
    // PT_GNU_RELRO is planned only when a PT_LOAD starts inside the protected range and has a
    // non-empty section with contents. For a range 0x3000 to 0x4000, a load starting at 0x3000
    // qualifies and one starting at 0x2000 does not. The plan holds no sections;
    // elf_complete_non_load_segments fills in the addresses once file offsets are known.
    for (elf_segment_plan *m = head; m && !found; m = m->next) {
      if (m->p_type != PT_LOAD || m->count == 0) continue;
      tov_vma v = m->sections[0]->virtual_address;
      if (v < info->relro_start || v >= info->relro_end) continue;
      for (uint32_t k = 0; k < m->count; ++k) {
        asection *s = m->sections[k];
        if (s->size != 0 && (s->flags & TOV_SF_LOADED) && (s->flags & TOV_SF_FILE_DATA)) {
          found = true;
          break;
        }
      }
    }
    if (found) {
      elf_segment_plan *m = elf_new_segment_plan(file, 0);
      if (!m) return false;
      m->p_type = PT_GNU_RELRO;
      append(tail, m);
    }
  }

  od->segment_plan = head;
  return true;
}

}  // namespace

// Makes sure the file has a segment plan and settles the size of the header table. A plan that
// exists already is kept and counts as the user's; otherwise build_plan makes one, provided the
// file has sections. Clean-up and the backend's edit apply to both kinds, and the segments are
// counted last, so that whatever those steps add or drop is included.
bool _tov_elf_plan_program_headers(tov *file, tov_link_info *info, bool *need_layout) {
  elf_output_data *od = output_of(file);
  const elf_backend_data *backend = elf_backend_of(file);
  bool existed = od->segment_plan != nullptr;
  if (info) {
    info->user_segment_plan = existed;
    const elf_backend_link_hooks *link = backend->link;
    if (need_layout && info->pack_relative_relocs && link && link->relative_relocs_hook &&
        !link->relative_relocs_hook(info, need_layout))
      info->callbacks->error_message("%F%P: failed to size relative relocations\n");
  }
  if (!existed && file->sections) {
    if (!build_plan(file, info)) return false;
  }

  // Clean-up: removed sections go; PT_LOAD keeps only sections that occupy memory, and
  // an empty PT_LOAD that holds no program headers goes too.
  bool drop_empty = !info || !existed;
  // `link` addresses the pointer that leads to the current plan, so unlinking needs no special
  // case for the head. Sections are compacted in place, which is sound because `kept` never
  // exceeds `k`: with the second of three removed, the third moves to slot 1 and the count becomes
  // 2.
  for (elf_segment_plan **link = &od->segment_plan; *link;) {
    elf_segment_plan *m = *link;
    uint32_t kept = 0;
    for (uint32_t k = 0; k < m->count; ++k) {
      asection *s = m->sections[k];
      if (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) continue;
      if (m->p_type == PT_LOAD && !(s->flags & TOV_SF_OCCUPIES_MEMORY)) continue;
      m->sections[kept++] = s;
    }
    m->count = kept;
    // When a link uses a plan that existed before, its empty PT_LOADs stay, since somebody asked
    // for them.
    if (drop_empty && m->p_type == PT_LOAD && m->count == 0 && !m->holds_program_headers) {
      *link = m->next;
      continue;
    }
    link = &m->next;
  }

  if (backend->edit_segment_plan && !backend->edit_segment_plan(file, info)) return false;

  uint64_t n = 0;
  for (elf_segment_plan *m = od->segment_plan; m; m = m->next) ++n;
  uint64_t planned = n * phdr_size(file);
  if (od->program_headers_promised && od->program_header_size != -1) {
    // A link placed its sections after the room headers_size promised: more headers
    // would move every section off its address, fewer leave spare entries.
    uint64_t promised = static_cast<uint64_t>(od->program_header_size);
    if (planned > promised) {
      _tov_report_message("%pB: not enough room for program headers, try linking with -N", file);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    // The promised size stays in force even when fewer headers are planned. With 448 promised and
    // 336 planned for ELF64, the layout still sets aside 8 entries and uses 6.
    return true;
  }
  od->program_header_size = static_cast<int64_t>(planned);
  return true;
}

// Finds the program header of the first plan that lists the section. The list position doubles as
// the table index, which holds because the layout numbers the plans in list order. A section in
// several segments yields the earliest: in a plan from build_plan, .interp gives PT_INTERP and not
// the PT_LOAD behind it. The result is null before the layout has made the table.
Elf_Internal_Phdr *elf_segment_of_section(tov *file, asection *section) {
  elf_file_data *fd = elf_file_data_of(file);
  if (!fd->output || !fd->program_headers) return nullptr;
  uint32_t i = 0;
  for (elf_segment_plan *m = fd->output->segment_plan; m; m = m->next, ++i) {
    for (uint32_t k = 0; k < m->count; ++k)
      if (m->sections[k] == section)
        return i < fd->header.e_phnum ? &fd->program_headers[i] : nullptr;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Section in segment

bool elf_section_in_segment(const Elf_Internal_Shdr *h, const Elf_Internal_Phdr *p,
                            bool check_address, bool strict) {
  bool tls = h->sh_flags & SHF_TLS;
  bool alloc = h->sh_flags & SHF_ALLOC;
  bool nobits = h->sh_type == SHT_NOBITS;
  uint64_t type = p->p_type;
  // Thread-local data without contents occupies memory only in PT_TLS; in a PT_LOAD or
  // PT_GNU_RELRO it counts as empty, so it cannot run past the end of the segment.
  uint64_t size = (nobits && tls && type != PT_TLS) ? 0 : h->sh_size;
  if (tls) {
    if (type != PT_TLS && type != PT_GNU_RELRO && type != PT_LOAD) return false;
  } else if (type == PT_TLS || type == PT_PHDR) {
    return false;
  }
  if (!alloc && (type == PT_LOAD || type == PT_DYNAMIC || type == PT_GNU_EH_FRAME ||
                 type == PT_GNU_STACK || type == PT_GNU_RELRO || type == PT_GNU_SFRAME ||
                 (type >= PT_GNU_MBIND_LO && type < PT_GNU_MBIND_LO + kMbindLimit)))
    return false;
  if (!nobits) {
    if (h->sh_offset < p->p_offset) return false;
    // The range tests compare differences rather than sums, so large offsets cannot overflow. Each
    // subtraction follows a test that rules out a negative result. With p_filesz 0x100, an empty
    // section at relative offset 0x100 passes the plain test, but `strict` wants the start before
    // the end and rejects it.
    uint64_t rel = h->sh_offset - p->p_offset;
    if (strict && (p->p_filesz == 0 || rel > p->p_filesz - 1)) return false;
    if (rel > p->p_filesz || size > p->p_filesz - rel) return false;
  }
  if (check_address && alloc) {
    if (h->sh_addr < p->p_vaddr) return false;
    uint64_t rel = h->sh_addr - p->p_vaddr;
    if (strict && (p->p_memsz == 0 || rel > p->p_memsz - 1)) return false;
    if (rel > p->p_memsz || size > p->p_memsz - rel) return false;
  }
  // An empty section on the edge of a non-empty PT_DYNAMIC or PT_NOTE belongs to its neighbour.
  // For a segment at offset 0x200 with 0x40 octets, empty sections at 0x200 and 0x240 are rejected
  // and one at 0x210 is accepted.
  if ((type == PT_DYNAMIC || type == PT_NOTE) && h->sh_size == 0 && p->p_memsz != 0) {
    bool in_file =
        nobits || (h->sh_offset > p->p_offset && h->sh_offset - p->p_offset < p->p_filesz);
    bool in_memory = !alloc || (h->sh_addr > p->p_vaddr && h->sh_addr - p->p_vaddr < p->p_memsz);
    if (!in_file || !in_memory) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Names of the segment types the library knows, as the program-header listings print them.

const char *elf_segment_type_name(uint64_t type) {
  // Types not listed give null, and callers must provide their own text, as segment_type_text
  // does.
  switch (type) {
    case PT_NULL:
      return "NULL";
    case PT_LOAD:
      return "LOAD";
    case PT_DYNAMIC:
      return "DYNAMIC";
    case PT_INTERP:
      return "INTERP";
    case PT_NOTE:
      return "NOTE";
    case PT_SHLIB:
      return "SHLIB";
    case PT_PHDR:
      return "PHDR";
    case PT_TLS:
      return "TLS";
    case PT_GNU_EH_FRAME:
      return "EH_FRAME";
    case PT_GNU_STACK:
      return "STACK";
    case PT_GNU_RELRO:
      return "RELRO";
    case PT_GNU_SFRAME:
      return "SFRAME";
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------------------
// Layout of the loadable segments

namespace {

// Returns either a constant name or `buffer`, so the result lives no longer than the caller's
// buffer. Types in the system and processor ranges print as an offset from the start of the range:
// 0x6474e553 becomes LOOS+474e553.
const char *segment_type_text(uint64_t type, char *buffer, size_t size) {
  if (const char *name = elf_segment_type_name(type)) return name;
  if (type >= 0x60000000 && type <= 0x6fffffff)
    snprintf(buffer, size, "LOOS+%7.7lx", static_cast<unsigned long>(type - 0x60000000));
  else if (type >= 0x70000000 && type <= 0x7fffffff)
    snprintf(buffer, size, "LOPROC+%7.7lx", static_cast<unsigned long>(type - 0x70000000));
  else
    snprintf(buffer, size, "%8.8lx", static_cast<unsigned long>(type));
  return buffer;
}

void print_segment_line(const elf_segment_plan *m, uint64_t type) {
  char buffer[32];
  // stdout is flushed first so that this line appears after any output already written there.
  fflush(stdout);
  fprintf(stderr, "%s:", segment_type_text(type, buffer, sizeof buffer));
  for (uint32_t k = 0; k < m->count; ++k) fprintf(stderr, " %s", m->sections[k]->name);
  fputc('\n', stderr);
  fflush(stderr);
}

}  // namespace

// Turns the plan into program headers and gives the sections of the PT_LOADs their file positions.
// Segments are visited in sorted order while `off` tracks the next free file position, but each
// header is stored in the slot of its place in the plan. With a link the plan must exist already;
// without one it is made here. May change load addresses and section types, so later steps must
// read those afresh.
bool elf_assign_load_section_positions(tov *file, tov_link_info *info) {
  elf_file_data *fd = elf_file_data_of(file);
  elf_output_data *od = fd->output;
  const elf_backend_data *backend = elf_backend_of(file);
  Elf_Internal_Ehdr &eh = fd->header;
  unsigned opb = octets(file);
  const uint64_t phsz = phdr_size(file), ehsz = ehdr_size(file);

  if (!info && !_tov_elf_plan_program_headers(file, nullptr, nullptr)) return false;
  uint32_t n = 0;
  for (elf_segment_plan *m = od->segment_plan; m; m = m->next) m->index = n++;

  eh.e_phoff = n ? ehsz : 0;
  eh.e_phentsize = n ? static_cast<uint32_t>(phsz) : 0;
  eh.e_phnum = n;

  uint64_t r;
  if (od->program_header_size == -1) {
    od->program_header_size = static_cast<int64_t>(n * phsz);
    r = n;
  } else {
    uint64_t size = static_cast<uint64_t>(od->program_header_size);
    if (size % phsz) _tov_assertion_failed(kSource, 5886);
    // r is the number of entries there is room for and n the number in use, with r at least n from
    // here on. All sizes below use r, because the sections were placed after that much room. The
    // allocation is zeroed, so unused entries are blank.
    r = size / phsz;
    if (r < n) {
      // The sections were placed after less room than these headers take.
      _tov_assertion_failed(kSource, 5887);
      _tov_report_message("%pB: not enough room for program headers, try linking with -N", file);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
  }
  if (n == 0) {
    od->next_file_position = static_cast<file_ptr>(ehsz);
    return true;
  }

  auto *phdrs =
      static_cast<Elf_Internal_Phdr *>(tov_pool_zalloc(file, r * sizeof(Elf_Internal_Phdr)));
  if (!phdrs) return false;
  std::vector<elf_segment_plan *> sorted;
  sorted.reserve(n);
  bool core = eh.e_type == ET_CORE;
  for (elf_segment_plan *m = od->segment_plan; m; m = m->next) {
    // The sections are numbered by their present place, so that those equal in everything else
    // keep their order. The notes of a core file stay unsorted because the first section alone
    // carries the data there.
    if (m->count > 1 && !(core && m->p_type == PT_NOTE)) {
      for (uint32_t k = 0; k < m->count; ++k) m->sections[k]->format_index = static_cast<int>(k);
      std::sort(m->sections, m->sections + m->count, section_less);
    }
    sorted.push_back(m);
  }
  if (n > 1)
    std::sort(sorted.begin(), sorted.end(), [](elf_segment_plan *a, elf_segment_plan *b) {
      return elf_compare_segment_sections(&a, &b) < 0;
    });
  fd->program_headers = phdrs;

  bool paged = file->flags & TOV_FILE_PAGED;
  // In a file that is not paged, P is 1 and the alignment of the sections alone decides the file
  // offset.
  uint64_t P = paged ? max_page_size(file, info) : 1;
  uint64_t off = ehsz;
  elf_segment_plan *phdr_load = nullptr;
  for (elf_segment_plan *m : sorted) {
    if (m->p_type != PT_LOAD) break;
    if (m->holds_program_headers) {
      phdr_load = m;
      break;
    }
  }
  // When no PT_LOAD holds the headers, the table directly follows the file header and everything
  // starts behind it. Otherwise its room is added once the loop reaches phdr_load.
  if (!phdr_load) off += r * phsz;
  Elf_Internal_Phdr *phdr_load_header = nullptr;
  const bool first_holds_file_header = sorted[0]->holds_file_header;

  for (size_t j = 0; j < sorted.size(); ++j) {
    elf_segment_plan *m = sorted[j];
    Elf_Internal_Phdr *p = &phdrs[m->index];
    if (m == phdr_load) phdr_load_header = p;
    p->p_type = m->p_type;
    p->p_flags = m->p_flags;
    p->p_vaddr =
        (m->count ? m->vaddr_offset + m->sections[0]->virtual_address : m->vaddr_offset) * opb;
    if (m->paddr_given)
      p->p_paddr = m->p_paddr;
    else if (m->count)
      p->p_paddr = (m->vaddr_offset + m->sections[0]->load_address) * opb;
    else
      p->p_paddr = 0;

    uint64_t min_align = 0;  // the remembered alignment; 0 none
    if (p->p_type == PT_LOAD && paged) {
      if (m->align_given)
        P = m->p_align;
      else if (backend->segment_align && !(info && info->max_page_size_given))
        min_align = backend->segment_align;
      p->p_align = P;
    } else if (m->align_given) {
      p->p_align = m->p_align;
    } else if (m->count == 0) {
      p->p_align = uint64_t{1} << (backend->layout ? backend->layout->file_align_log2 : 2);
    } else {
      p->p_align = 0;
    }

    if (m == phdr_load) off += r * phsz;

    bool no_contents = false;
    uint64_t undo = 0;
    if (p->p_type == PT_LOAD && m->count) {
      uint64_t A;
      if (m->align_given) {
        A = m->p_align;
      } else {
        A = 0;
        for (uint32_t k = 0; k < m->count; ++k) {
          uint64_t a = uint64_t{1} << std::min<uint32_t>(m->sections[k]->align_log2, 63);
          A = std::max(A, a);
        }
        // Offsets are laid out for at least P, while min_align may later lower the p_align that is
        // written. With P 0x10000 and min_align 0x1000, a section aligned to 0x4000 cancels the
        // lowering. A section alignment of P or more becomes p_align itself.
        if (A < P) {
          if (min_align && A > min_align) min_align = 0;
          A = P;
        } else {
          min_align = A;
        }
      }
      // True as long as every section is SHT_NOBITS. Such a segment must not use up file space, so
      // its padding is remembered in `undo` and taken off again at the end of the iteration.
      no_contents = true;
      for (uint32_t k = 0; k < m->count; ++k) {
        asection *s = m->sections[k];
        if (!(s->flags & (TOV_SF_LOADED | TOV_SF_FILE_DATA))) hdr(s).sh_type = SHT_NOBITS;
        if (hdr(s).sh_type != SHT_NOBITS) no_contents = false;
      }
      uint64_t modulus = A * opb ? A * opb : 1;
      // A loader maps whole pages, so file offset and address must agree modulo the alignment.
      // With off 0x1234, p_vaddr 0x403e10 and modulus 0x1000, the padding is 0xbdc and off becomes
      // 0x1e10. For power-of-two moduli the unsigned difference is right even when p_vaddr is
      // below off.
      uint64_t adjust = (p->p_vaddr - off) % modulus;
      // Backends with this flag want no file page shared by two segments. In the example above,
      // 0x1234 and 0x1e10 lie in the same page, so another page is added and the segment starts at
      // 0x2e10.
      if (j > 0 && paged && (backend->flags & ELF_BACKEND_SEGMENTS_AVOID_SHARED_PAGES) &&
          off % P != 0 && off / P == (off + adjust) / P)
        adjust += P;
      off += adjust;
      if (no_contents) undo = adjust;
    }

    if (p->p_type == PT_DYNAMIC && m->count >= 2 && strcmp(m->sections[0]->name, ".dynamic") != 0) {
      _tov_report_message(
          "%pB: The first section in the PT_DYNAMIC segment is not the .dynamic section", file);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    if (p->p_type == PT_NOTE)
      for (uint32_t k = 0; k < m->count; ++k) hdr(m->sections[k]).sh_type = SHT_NOTE;

    if (m->holds_file_header) {
      if (!m->flags_given) p->p_flags |= PF_R;
      p->p_filesz = p->p_memsz = ehsz;
      if (p->p_type == PT_LOAD && m->count) {
        // The subtraction below moves the segment down to where file offset 0 is mapped. With a
        // first section at 0x400190 and off 0x190, the segment starts at 0x400000. An address
        // smaller than off would wrap around, which is the case of too little room.
        if (p->p_vaddr < off || (!m->paddr_given && p->p_paddr < off)) {
          _tov_report_message("%pB: not enough room for program headers, try linking with -N",
                              file);
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
        p->p_vaddr -= off;
        if (!m->paddr_given) {
          p->p_paddr -= off;
        } else {
          // A fixed physical address must still put the first section at its own load
          // address: when the headers (grown in a copy) or the alignment padding moved
          // that section further into the segment, the segment starts lower instead of
          // every section's load address being rewritten.
          uint64_t want = m->sections[0]->load_address * opb;
          if (want >= off && p->p_paddr + off != want) p->p_paddr = want - off;
        }
      } else if (p->p_type != PT_LOAD && first_holds_file_header && j > 0) {
        // sorted[0] was laid out in an earlier iteration, so its addresses are final and can be
        // copied.
        const Elf_Internal_Phdr &first = phdrs[sorted[0]->index];
        p->p_vaddr = first.p_vaddr;
        if (!m->paddr_given) p->p_paddr = first.p_paddr;
      }
    }
    if (m->holds_program_headers) {
      if (!m->flags_given) p->p_flags |= PF_R;
      p->p_filesz += r * phsz;
      p->p_memsz += r * phsz;
      if (!m->holds_file_header) {
        if (p->p_type == PT_LOAD) {
          // Without the file header in the segment, the table is placed right below the first
          // section, after the padding, and e_phoff has to follow it there.
          p->p_offset = off - r * phsz;
          eh.e_phoff = p->p_offset;
          if (m->count) {
            p->p_vaddr -= off - p->p_offset;
            if (!m->paddr_given) p->p_paddr -= off - p->p_offset;
          }
        } else if (phdr_load_header) {
          // The table starts behind the file header if the PT_LOAD holds both. With that load at
          // 0x400000 in ELF64, PT_PHDR gets 0x400040. PT_LOADs sort first, so phdr_load_header is
          // complete by now.
          uint64_t extra = phdr_load->holds_file_header ? ehsz : 0;
          p->p_vaddr = phdr_load_header->p_vaddr + extra;
          if (!m->paddr_given) p->p_paddr = phdr_load_header->p_paddr + extra;
          p->p_offset = phdr_load_header->p_offset + extra;
        } else {
          p->p_offset = ehsz;
        }
      }
    }

    if (p->p_type == PT_LOAD || (core && p->p_type == PT_NOTE)) {
      if (!m->holds_file_header && !m->holds_program_headers) {
        if (no_contents) {
          // Nothing is read from the file for this segment, so its offset only has to agree with
          // the address modulo the alignment: off 0x5e10 with 0x1000 gives 0xe10.
          uint64_t d = std::max(P, p->p_align);
          p->p_offset = off % (d ? d : 1);
        } else {
          p->p_offset = off;
        }
      } else {
        // The padding between the headers and the first section becomes part of the segment. With
        // headers of 0x190 octets and off 0x1000, d is 0xe70 and the sizes reach 0x1000, just
        // where the first section starts.
        uint64_t d = off - (p->p_offset + p->p_filesz);
        if (!no_contents) p->p_filesz += d;
        p->p_memsz += d;
      }
    }

    for (uint32_t k = 0; k < m->count; ++k) {
      asection *s = m->sections[k];
      Elf_Internal_Shdr &h = hdr(s);
      bool nobits = h.sh_type == SHT_NOBITS;
      uint64_t a = uint64_t{1} << std::min<uint32_t>(s->align_log2, 63);
      // Selects the sections that take room in this segment. Thread-local data without contents
      // does so only in PT_TLS.
      if (((p->p_type == PT_LOAD || p->p_type == PT_TLS) && !nobits) ||
          ((h.sh_flags & SHF_ALLOC) && (p->p_type == PT_TLS || !(h.sh_flags & SHF_TLS)))) {
        uint64_t p_end = p->p_paddr + p->p_memsz;
        uint64_t s_start = s->load_address * opb;
        uint64_t adjust = 0;
        // p_end is the load address just behind what has been placed so far. A section starting
        // below it would overlap, so its load address is moved up and reported; the second half of
        // the test covers an end that wrapped around. A start above it leaves a gap: 0x401080 to
        // 0x401100 adds 0x80 to the sizes.
        if (s_start != p_end && (s_start < p_end || p_end < p->p_paddr)) {
          _tov_report_message("%pB: section %pA lma %#lx adjusted to %#lx", file, s,
                              static_cast<unsigned long>(s_start / opb),
                              static_cast<unsigned long>(p_end / opb));
          s->load_address = p_end / opb;
        } else {
          adjust = s_start - p_end;
        }
        p->p_memsz += adjust;
        if (p->p_type == PT_LOAD) {
          if (!nobits) {
            undo = 0;
            // Contents after sections without contents force the file to hold those too. With
            // p_filesz 0x200, p_memsz 0x300 and no gap, adjust becomes 0x100 and the file catches
            // up with memory. The padding is then in use, so `undo` is cleared.
            if (p->p_filesz + adjust < p->p_memsz) adjust = p->p_memsz - p->p_filesz;
          } else if (k == 0) {
            // The gap before a leading section without contents moves off only for the moment, so
            // it is added to what is taken back later.
            undo += adjust;
          } else {
            adjust = 0;  // later SHT_NOBITS sections do not move the file position
          }
          off += adjust;
        }
        if (!nobits) p->p_filesz += adjust;
      }

      if (p->p_type == PT_LOAD) {
        h.sh_offset = off;
        s->file_offset = static_cast<file_ptr>(off);
        if (!nobits) off += h.sh_size;
      } else if (core && p->p_type == PT_NOTE) {
        // In a core file the first section stands for the whole note segment and sets its size;
        // p_memsz is zero because notes are not mapped. Any further sections are emptied, so
        // nothing is written for them.
        if (k == 0) {
          h.sh_offset = off;
          s->file_offset = static_cast<file_ptr>(off);
          off += h.sh_size;
          p->p_filesz = h.sh_size;
          p->p_memsz = 0;
          p->p_align = 1;
        } else {
          s->file_offset = 0;
          s->size = 0;
          s->flags = 0;
        }
      } else if (nobits && (h.sh_flags & SHF_TLS) && h.sh_offset == 0) {
        // A zero sh_offset shows that no PT_LOAD has placed this section. It gets a position that
        // agrees with its address modulo its alignment, and off does not move since nothing is
        // stored there.
        uint64_t pos = off + ((h.sh_addr - off) % (a ? a : 1));
        h.sh_offset = pos;
        s->file_offset = static_cast<file_ptr>(pos);
      }

      if (!(core && p->p_type == PT_NOTE)) {
        if (!nobits) {
          p->p_filesz += h.sh_size;
          if (h.sh_flags & SHF_ALLOC) p->p_memsz += h.sh_size;
        } else if ((h.sh_flags & SHF_ALLOC) && (p->p_type == PT_TLS || !(h.sh_flags & SHF_TLS))) {
          p->p_memsz += h.sh_size;
        }
        // p_align grows to the strictest section alignment, except where it was given or a paged
        // PT_LOAD already has its page alignment.
        if (!m->align_given && !(p->p_type == PT_LOAD && paged) && p->p_align < a) p->p_align = a;
      }
      if (!m->flags_given) {
        p->p_flags |= PF_R;
        if (h.sh_flags & SHF_EXECINSTR) p->p_flags |= PF_X;
        if (h.sh_flags & SHF_WRITE) p->p_flags |= PF_W;
      }
    }

    if (p->p_type == PT_PHDR && !phdr_load_header && !phdr_load) {
      // A PT_PHDR needs a PT_LOAD that maps the table, unless the backend accepts its absence.
      // Without a link this ends the layout; with one, the message goes through the callback and
      // the loop continues.
      if (!(backend->accept_uncovered_phdr && backend->accept_uncovered_phdr(file, phdrs, n))) {
        if (!info) {
          _tov_report_message("%pB: error: PHDR segment not covered by LOAD segment", file);
          return false;
        }
        info->callbacks->info_message("%X%pB: error: PHDR segment not covered by LOAD segment\n",
                                      file);
      }
    }

    if (p->p_type == PT_LOAD && !core) {
      // Overlay sections share a virtual address and differ in load address, so they cannot all
      // lie at their address within the segment. Two non-empty neighbours at one address therefore
      // switch the address part of the check off, and only file ranges are compared.
      bool overlays = false;
      for (uint32_t k = 1; k < m->count && !overlays; ++k)
        if (m->sections[k]->virtual_address == m->sections[k - 1]->virtual_address &&
            m->sections[k]->size != 0 && m->sections[k - 1]->size != 0)
          overlays = true;
      for (uint32_t k = 0; k < m->count; ++k) {
        const Elf_Internal_Shdr &h = hdr(m->sections[k]);
        bool tbss = h.sh_type == SHT_NOBITS && (h.sh_flags & SHF_TLS);
        // A section that falls outside its segment is reported, but the layout goes on and can
        // still succeed.
        if (!elf_section_in_segment(&h, p, !overlays, false) && !tbss) {
          _tov_report_message("%pB: section `%pA' can't be allocated in segment %u", file,
                              m->sections[k], m->index);
          print_segment_line(m, p->p_type);
        }
      }
      // Lowered only here because the layout above uses p_align and P for the offsets.
      if (min_align) p->p_align = min_align;
    }
    off -= undo;
  }
  od->next_file_position = static_cast<file_ptr>(off);

  // "__ehdr_start" names the file header when a loaded segment holds it and the headers.
  if (info && info->link_table && phdr_load && phdr_load->holds_file_header) {
    tov_link_hash_entry *e =
        tov_link_hash_lookup(info->link_table, "__ehdr_start", false, false, true);
    // A symbol that an input file defines is left alone; only one still undefined or common gets
    // this definition.
    if (e && (e->type == TOV_LINK_SYM_UNSEEN || e->type == TOV_LINK_SYM_UNDEFINED ||
              e->type == TOV_LINK_SYM_WEAK_UNDEFINED || e->type == TOV_LINK_SYM_COMMON)) {
      asection *base = phdr_load->count ? phdr_load->sections[0] : nullptr;
      if (!base)
        for (elf_segment_plan *m = od->segment_plan; m && !base; m = m->next)
          if (m->p_type == PT_LOAD && m->count) base = m->sections[0];
      // The value is kept relative to a section. With the headers at 0x400000 and the base section
      // at 0x401000, it wraps to minus 0x1000, and adding the section address gives 0x400000
      // again. If the headers have a PT_LOAD of their own, the first PT_LOAD with sections
      // supplies the base.
      tov_vma value = phdr_load_header->p_vaddr / opb;
      if (base)
        value -= base->virtual_address;
      else
        base = &tov_abs_section;
      e->type = TOV_LINK_SYM_DEFINED;
      e->def_section = base;
      e->def_value = value;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Segments that only point at sections

bool elf_complete_non_load_segments(tov *file, tov_link_info *info) {
  // Completes segments that describe parts already placed by the loads. It reads file_offset of
  // the sections, so it must run after elf_assign_load_section_positions and after the sections
  // outside any PT_LOAD have their offsets. The counter `i` pairs each plan with its header by
  // list position.
  elf_file_data *fd = elf_file_data_of(file);
  elf_output_data *od = fd->output;
  if (!fd->program_headers) return true;
  unsigned opb = octets(file);
  bool core = fd->header.e_type == ET_CORE;
  uint32_t i = 0;
  for (elf_segment_plan *m = od->segment_plan; m; m = m->next, ++i) {
    if (i >= fd->header.e_phnum) break;
    Elf_Internal_Phdr *p = &fd->program_headers[i];
    if (p->p_type == PT_GNU_STACK && m->size_given) {
      p->p_memsz = m->segment_size;
    } else if (m->p_type == PT_GNU_RELRO) {
      tov_vma start, end;
      // A link knows the protected range itself. Without one, the range comes from the first
      // section of the plan and its recorded size, which must be present; a plan that lost all its
      // sections turns into a blank PT_NULL entry.
      if (info) {
        start = info->relro_start;
        end = info->relro_end;
      } else {
        if (m->count == 0) {
          *p = Elf_Internal_Phdr{};
          continue;
        }
        if (!m->size_given)
          _tov_abort_internal_error(kSource, 6199, "assign_file_positions_for_non_load_sections");
        start = m->sections[0]->virtual_address;
        end = start + m->segment_size / opb;
      }
      asection *found = nullptr;
      uint32_t load_index = 0;
      elf_segment_plan *load = nullptr;
      if (start < end) {
        uint32_t li = 0;
        // Takes the first PT_LOAD that overlaps the range, then its first non-empty section
        // starting inside it. The segment begins at that section rather than at `start`, so it has
        // a real file offset.
        for (elf_segment_plan *lm = od->segment_plan; lm; lm = lm->next, ++li) {
          if (lm->p_type != PT_LOAD || lm->count == 0) continue;
          asection *lastsec = lm->sections[lm->count - 1];
          tov_size_type size =
              ((lastsec->flags & TOV_SF_THREAD_LOCAL) && !(lastsec->flags & TOV_SF_LOADED))
                  ? 0
                  : lastsec->size / opb;
          if (lastsec->virtual_address + size > start && lm->sections[0]->virtual_address < end) {
            load = lm;
            load_index = li;
            break;
          }
        }
        if (load)
          for (uint32_t k = 0; k < load->count; ++k) {
            asection *s = load->sections[k];
            if (s->virtual_address >= start && s->virtual_address < end && s->size != 0) {
              found = s;
              break;
            }
          }
      }
      if (found && load_index < fd->header.e_phnum) {
        const Elf_Internal_Phdr &lp = fd->program_headers[load_index];
        p->p_vaddr = found->virtual_address * opb;
        p->p_paddr = found->load_address * opb;
        p->p_offset = static_cast<uint64_t>(found->file_offset);
        p->p_memsz = (end - found->virtual_address) * opb;
        // The file part cannot reach beyond that of the PT_LOAD. For a load at 0x3df0 with
        // p_filesz 0x180 and a range ending at 0x4000, p_memsz is 0x210 and p_filesz is cut to
        // 0x180.
        uint64_t in_load = lp.p_vaddr + lp.p_filesz - p->p_vaddr;
        p->p_filesz = std::min(p->p_memsz, in_load);
        if (!m->align_given) p->p_align = 1;
        if (!m->flags_given) p->p_flags = PF_R;
      } else {
        if (info)
          _tov_report_message(
              "%pB: warning: unable to allocate any sections to PT_GNU_RELRO segment", file);
        *p = Elf_Internal_Phdr{};
      }
    } else if (m->count && m->p_type != PT_LOAD && !(core && m->p_type == PT_NOTE)) {
      // The layout has already set address and size from the headers, so listed sections must not
      // replace them.
      if (m->p_type == PT_PHDR) {
        m->count = 0;
        continue;
      }
      // The code below takes the offset from the first section, which would leave out any headers
      // in front of it.
      if (m->holds_file_header || m->holds_program_headers) {
        _tov_report_message(
            "%pB: error: non-load segment %d includes file header and/or program header", file,
            static_cast<int>(i));
        return false;
      }
      p->p_filesz = 0;
      p->p_offset = static_cast<uint64_t>(m->sections[0]->file_offset);
      // Going backwards finds the last section with contents, whose end is the end of the segment
      // in the file. With sections at 0x300 and 0x380, the latter 0x20 long, p_filesz is 0xa0. If
      // none has contents, it stays zero.
      for (uint32_t k = m->count; k-- > 0;) {
        asection *s = m->sections[k];
        const Elf_Internal_Shdr &h = hdr(s);
        if (h.sh_type == SHT_NOBITS) continue;
        p->p_filesz = static_cast<uint64_t>(s->file_offset) - p->p_offset + h.sh_size;
        if (p->p_type == PT_NOTE && (h.sh_flags & SHF_ALLOC)) p->p_memsz = p->p_filesz;
        break;
      }
    }
  }
  return true;
}
