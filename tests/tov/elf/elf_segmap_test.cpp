// Segment plans of ELF output files: the planner's segments for typical section layouts,
// the program-header count reserved before planning, the layout of loadable segments,
// and the plan a copy takes from its input's program headers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/tov/elf/elf_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-segmap.h"

namespace {

using elftest::fixture;
using elftest::open_as;

// Frees an output without writing its contents. As the deleter of OutPtr it also runs when an
// ASSERT returns from a test early, so no path needs a close of its own.
struct WriteCloser {
  void operator()(tov *file) const {
    if (file) tov_close_without_writing(file);
  }
};
using OutPtr = std::unique_ptr<tov, WriteCloser>;

// Opens a new output and sets its format before its flags, returning null if any step fails. Until
// OutPtr takes the handle on the last line, a failing step has to close it by hand. The static
// counter gives each call its own path, so outputs made by several cases or tests do not collide.
OutPtr output(const char *target, flagword flags) {
  std::string dir = testrun::scratch_dir("elf-segmap");
  static int n = 0;
  std::string path = dir + "/out" + std::to_string(n++);
  tov *file = tov_open_for_writing(path.c_str(), target);
  if (!file) return nullptr;
  if (!tov_set_format(file, TOV_FORMAT_OBJECT) || !tov_set_file_flags(file, flags)) {
    tov_close_without_writing(file);
    return nullptr;
  }
  return OutPtr(file);
}

// Used for .rodata as well as .text in the tables below, so those two differ only in their
// addresses and not in their permissions.
constexpr flagword kText =
    TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA | TOV_SF_READ_ONLY | TOV_SF_CODE;
constexpr flagword kData = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA | TOV_SF_DATA;
// Has neither the loaded nor the file-data flag: the section takes up memory but no bytes in the
// file.
constexpr flagword kBss = TOV_SF_OCCUPIES_MEMORY;
constexpr flagword kNote =
    TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA | TOV_SF_READ_ONLY;

// One section to create. The load address is given apart from the virtual one, since the distance
// between the two can decide where a segment ends.
struct Sec {
  const char *name;
  flagword flags;
  tov_vma vma, lma;
  tov_size_type size;
  unsigned align_log2;
  uint32_t type;  // ELF type when the test sets one
};

// Creates the sections in the order listed. The ASSERT inside requires a void function, and its
// failure leaves only this helper, not the calling test.
void add_sections(tov *file, const std::vector<Sec> &secs) {
  for (const Sec &s : secs) {
    asection *sec = tov_create_section_with_flags(file, s.name, s.flags);
    ASSERT_NE(sec, nullptr) << s.name;
    sec->virtual_address = s.vma;
    sec->load_address = s.lma;
    sec->size = s.size;
    sec->align_log2 = s.align_log2;
    // Zero leaves the header type as section creation left it. The note and unwind-table rows set
    // theirs, so that a type does not have to come from the section name.
    if (s.type) elf_section_info_of(sec)->header.sh_type = s.type;
  }
}

// "TYPE:section,section" per plan.
std::vector<std::string> plan_text(tov *file) {
  std::vector<std::string> out;
  for (elf_segment_plan *m = elf_file_data_of(file)->output->segment_plan; m; m = m->next) {
    char type[32];
    // The type is printed as a number with its 0x prefix, so a load segment starts with "0x1:". A
    // plan without sections ends right after the colon.
    snprintf(type, sizeof type, "%#lx:", static_cast<unsigned long>(m->p_type));
    std::string t = type;
    for (uint32_t k = 0; k < m->count; ++k) t += (k ? "," : "") + std::string(m->sections[k]->name);
    // Marks a plan whose segment also covers the program header table, which the section names
    // alone would not show.
    if (m->holds_program_headers) t += "+phdrs";
    out.push_back(t);
  }
  return out;
}

// Length of the plan chain. Multiplied by 32, the size of one 32-bit program header, it gives the
// bytes the table needs.
uint64_t planned(tov *file) {
  uint64_t n = 0;
  for (elf_segment_plan *m = elf_file_data_of(file)->output->segment_plan; m; m = m->next) ++n;
  return n;
}

// The expected strings are in chain order, so a case checks the order of the segments as well as
// their contents.
struct PlanCase {
  const char *what;
  std::vector<Sec> sections;
  std::vector<std::string> plan;
};

// The rows vary one condition at a time. With 0x1000 pages, .data at 0x10100 shares the page where
// .text ends and joins its segment, while .data at 0x11000 starts a new page and a new segment. In
// the note row, .note.a ends at 0x100 + 0x14 = 0x114, exactly where .note.b starts; .note.b ends
// at 0x118, short of .note.c at 0x11c, so .note.c gets its own PT_NOTE.
TEST(SegmentPlan, Cases) {
  const PlanCase cases[] = {
      {"static executable, text and data pages apart",
       {{".text", kText, 0x10000, 0x10000, 0x100, 2, 0},
        {".data", kData, 0x30000, 0x30000, 0x10, 2, 0}},
       {"0x1:.text", "0x1:.data"}},
      {"lma - vma differ",
       {{".text", kText, 0x10000, 0x10000, 0x100, 2, 0},
        {".rodata", kText, 0x10100, 0x90100, 0x10, 2, 0}},
       {"0x1:.text", "0x1:.rodata"}},
      {"read-only then writable on the same page",
       {{".text", kText, 0x10000, 0x10000, 0x100, 2, 0},
        {".data", kData, 0x10100, 0x10100, 0x10, 2, 0}},
       {"0x1:.text,.data"}},
      {"read-only then writable on the next page",
       {{".text", kText, 0x10000, 0x10000, 0x100, 2, 0},
        {".data", kData, 0x11000, 0x11000, 0x10, 2, 0}},
       {"0x1:.text", "0x1:.data"}},
      {"a .tbss tail is in PT_TLS only",
       {{".text", kText, 0x10000, 0x10000, 0x100, 2, 0},
        {".data", kData, 0x11000, 0x11000, 0x10, 2, 0},
        {".tbss", TOV_SF_OCCUPIES_MEMORY | TOV_SF_THREAD_LOCAL, 0x50000, 0x50000, 0x8, 2, 0}},
       {"0x1:.text", "0x1:.data", "0x7:.tbss"}},
      {"a .tbss right after the data stays in its segment",
       {{".data", kData, 0x11000, 0x11000, 0x10, 2, 0},
        {".tbss", TOV_SF_OCCUPIES_MEMORY | TOV_SF_THREAD_LOCAL, 0x11010, 0x11010, 0x8, 2, 0}},
       {"0x1:.data,.tbss", "0x7:.tbss"}},
      {"adjacent notes share a PT_NOTE, a gap starts another",
       {{".note.a", kNote, 0x100, 0x100, 0x14, 2, 7},
        {".note.b", kNote, 0x114, 0x114, 0x4, 2, 7},
        {".note.c", kNote, 0x11c, 0x11c, 0x4, 2, 7}},
       {"0x1:.note.a,.note.b,.note.c+phdrs", "0x4:.note.a,.note.b", "0x4:.note.c"}},
      {"a loaded unwind table gets PT_ARM_EXIDX first",
       {{".text", kText, 0x10000, 0x10000, 0x100, 2, 0},
        {".ARM.exidx", kNote, 0x10100, 0x10100, 0x8, 2, 0x70000001}},
       {"0x70000001:.ARM.exidx", "0x1:.text,.ARM.exidx"}},
  };
  for (const PlanCase &c : cases) {
    SCOPED_TRACE(c.what);
    // A new output for each row, so no plan or section carries over from the row before. The ARM
    // target is needed for the unwind-table row.
    OutPtr out = output("elf32-littlearm", TOV_FILE_EXECUTABLE | TOV_FILE_PAGED);
    ASSERT_NE(out, nullptr);
    add_sections(out.get(), c.sections);
    // Asked for before the planner runs, because it is the estimate made from the sections alone
    // that is compared with the real plan below.
    tov_size_type reserved = get_program_header_size(out.get(), nullptr);
    ASSERT_TRUE(_tov_elf_plan_program_headers(out.get(), nullptr, nullptr));
    EXPECT_EQ(plan_text(out.get()), c.plan);
    // The count reserved before planning covers what was planned.
    EXPECT_GE(reserved, planned(out.get()) * 32);
    // Unlike the reservation, which may be larger, the size recorded by the planner has to match
    // the chain exactly. The cast follows the signed field.
    EXPECT_EQ(elf_file_data_of(out.get())->output->program_header_size,
              static_cast<int64_t>(planned(out.get()) * 32));
  }
}

// No plan is made here, so each call counts again from the current sections and flags. The total
// grows by 32 bytes per step: 64, 96, then 128.
TEST(SegmentPlan, CountOfTwoLoadsAndOneHeaderPerExtraSegment) {
  OutPtr out = output("elf32-little", TOV_FILE_EXECUTABLE | TOV_FILE_PAGED);
  ASSERT_NE(out, nullptr);
  add_sections(out.get(), {{".text", kText, 0x10000, 0x10000, 0x100, 2, 0},
                           {".data", kData, 0x30000, 0x30000, 0x10, 2, 0}});
  EXPECT_EQ(get_program_header_size(out.get(), nullptr), 64u);
  // A thread-local section adds a third header, for its TLS segment.
  add_sections(out.get(), {{".tdata", kData | TOV_SF_THREAD_LOCAL, 0x30010, 0x30010, 4, 2, 0}});
  EXPECT_EQ(get_program_header_size(out.get(), nullptr), 96u);
  // Setting stack flags adds a fourth header although no section belongs to it.
  elf_file_data_of(out.get())->output->stack_flags = PF_R | PF_W;
  EXPECT_EQ(get_program_header_size(out.get(), nullptr), 128u);
}

// Notes that the planner cannot put together (here: not contiguous) each need a header;
// the counter uses the planner's own rule.
TEST(SegmentPlan, NoteCountFollowsThePlanner) {
  OutPtr out = output("elf32-little", TOV_FILE_EXECUTABLE | TOV_FILE_PAGED);
  ASSERT_NE(out, nullptr);
  // .note.a ends at 0x1010, far from 0x2000, while .note.b ends at 0x2010 where .note.c begins.
  // That makes two groups out of three sections.
  add_sections(out.get(), {{".note.a", kNote, 0x1000, 0x1000, 0x10, 2, 7},
                           {".note.b", kNote, 0x2000, 0x2000, 0x10, 2, 7},
                           {".note.c", kNote, 0x2010, 0x2010, 0x10, 2, 7}});
  tov_size_type reserved = get_program_header_size(out.get(), nullptr);
  ASSERT_TRUE(_tov_elf_plan_program_headers(out.get(), nullptr, nullptr));
  unsigned notes = 0;
  for (elf_segment_plan *m = elf_file_data_of(out.get())->output->segment_plan; m; m = m->next)
    notes += m->p_type == PT_NOTE;
  EXPECT_EQ(notes, 2u);
  // Two load headers plus the two note groups, 128 bytes. Counting one header per note section
  // would give 160.
  EXPECT_EQ(reserved, (2u + 2u) * 32);
}

// A TLS segment describes one unbroken run of sections, and .data between .tdata and .tbss breaks
// that run.
TEST(SegmentPlan, NonAdjacentTlsSectionsFail) {
  OutPtr out = output("elf32-little", TOV_FILE_EXECUTABLE | TOV_FILE_PAGED);
  ASSERT_NE(out, nullptr);
  add_sections(out.get(), {{".tdata", kData | TOV_SF_THREAD_LOCAL, 0x30000, 0x30000, 4, 2, 0},
                           {".data", kData, 0x30004, 0x30004, 4, 2, 0},
                           {".tbss", TOV_SF_OCCUPIES_MEMORY | TOV_SF_THREAD_LOCAL, 0x30008, 0x30008,
                            4, 2, 0}});
  // Clears any earlier error, so the check below can only see one set by the planner.
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(_tov_elf_plan_program_headers(out.get(), nullptr, nullptr));
  EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
}

TEST(SegmentLayout, LoadableSegmentsGetHeadersAndOffsets) {
  OutPtr out = output("elf32-littlearm", TOV_FILE_EXECUTABLE | TOV_FILE_PAGED);
  ASSERT_NE(out, nullptr);
  add_sections(out.get(), {{".text", kText, 0x10074, 0x10074, 0x100, 2, 0},
                           {".data", kData, 0x21174, 0x21174, 0x10, 2, 0},
                           {".bss", kBss, 0x21184, 0x21184, 0x20, 2, 0}});
  // The layout step is called directly, so the test fills in the section header fields itself.
  // Type and flags are derived from the section flags: .bss is not loaded and becomes SHT_NOBITS,
  // and only .text is executable and not writable.
  for (asection *s = out->sections; s; s = s->next) {
    Elf_Internal_Shdr &h = elf_section_info_of(s)->header;
    h.sh_type = (s->flags & TOV_SF_LOADED) ? SHT_PROGBITS : SHT_NOBITS;
    h.sh_flags = SHF_ALLOC | ((s->flags & TOV_SF_READ_ONLY) ? 0 : SHF_WRITE) |
                 ((s->flags & TOV_SF_CODE) ? SHF_EXECINSTR : 0);
    h.sh_addr = s->virtual_address;
    h.sh_size = s->size;
  }
  ASSERT_TRUE(elf_assign_load_section_positions(out.get(), nullptr));
  elf_file_data *fd = elf_file_data_of(out.get());
  // Must hold before the two headers are indexed below.
  ASSERT_EQ(fd->header.e_phnum, 2u);
  const Elf_Internal_Phdr &text = fd->program_headers[0];
  const Elf_Internal_Phdr &data = fd->program_headers[1];
  // The first segment holds the ELF header and the two program headers (52 + 64 bytes).
  EXPECT_EQ(text.p_type, PT_LOAD);
  EXPECT_EQ(text.p_offset, 0u);
  EXPECT_EQ(text.p_vaddr, 0x10000u);
  // 0x74 bytes of headers followed by 0x100 bytes of .text.
  EXPECT_EQ(text.p_filesz, 0x174u);
  EXPECT_EQ(text.p_flags, PF_R | PF_X);
  EXPECT_EQ(text.p_align, 0x1000u);
  // 52 + 64 is 0x74, which is also how far .text at 0x10074 lies into its page, so the headers fit
  // exactly in front of it.
  EXPECT_EQ(out->sections->file_offset, 0x74);
  // The data segment starts on the file offset that matches its address modulo the page.
  EXPECT_EQ(data.p_offset % 0x1000, 0x174u);
  EXPECT_EQ(data.p_vaddr, 0x21174u);
  EXPECT_EQ(data.p_filesz, 0x10u);
  // .data's 0x10 bytes plus .bss's 0x20. The file size above stops at .data.
  EXPECT_EQ(data.p_memsz, 0x30u);
  EXPECT_EQ(data.p_flags, PF_R | PF_W);
  // The next free position follows .data directly, as .bss takes no room in the file.
  EXPECT_EQ(fd->output->next_file_position, static_cast<file_ptr>(data.p_offset + 0x10));
}

// An output made of the input's sections, with `edit` applied to them.
OutPtr copy_of(tov *in, void (*edit)(asection *)) {
  // Uses the input's own target vector, and passes on only these three file flags.
  OutPtr out = output(in->target->name,
                      in->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_PAGED | TOV_FILE_DYNAMIC));
  if (!out) return nullptr;
  for (asection *s = in->sections; s; s = s->next) {
    asection *o = tov_create_section_with_flags(out.get(), s->name, s->flags);
    if (!o) return nullptr;
    o->virtual_address = s->virtual_address;
    o->load_address = s->load_address;
    o->size = s->size;
    o->align_log2 = s->align_log2;
    // Links each input section to its copy, so that a segment of the input can be expressed in
    // output sections.
    s->destination_section = o;
    // Runs after the addresses are copied, so an edit has the last word. Null means a plain copy.
    if (edit) edit(o);
  }
  return out;
}

TEST(SegmentCopy, UnchangedSectionsKeepTheInputsSegments) {
  elftest::FilePtr in = open_as(fixture("exec-arm"), TOV_FORMAT_OBJECT);
  ASSERT_NE(in, nullptr);
  OutPtr out = copy_of(in.get(), nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(_tov_elf_copy_header_private(in.get(), out.get()));
  // The third segment holds no sections and still has to survive the copy.
  EXPECT_EQ(plan_text(out.get()),
            (std::vector<std::string>{"0x1:.text,.rodata", "0x1:.data,.bss", "0x6474e551:"}));
  elf_segment_plan *first = elf_file_data_of(out.get())->output->segment_plan;
  EXPECT_TRUE(first->paddr_given);
  EXPECT_EQ(first->p_paddr, 0x100000u);
}

// Moving .rodata to 0x200000 takes it out of the first segment's load range, so that one input
// segment becomes two plans.
TEST(SegmentCopy, LoadAddressMovedOutsideItsSegmentGivesAnotherPlanOfTheSameType) {
  elftest::FilePtr in = open_as(fixture("exec-arm"), TOV_FORMAT_OBJECT);
  ASSERT_NE(in, nullptr);
  OutPtr out = copy_of(in.get(), [](asection *o) {
    if (std::string(o->name) == ".rodata") o->load_address = 0x200000;
  });
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(_tov_elf_copy_header_private(in.get(), out.get()));
  EXPECT_EQ(plan_text(out.get()), (std::vector<std::string>{"0x1:.text", "0x1:.rodata",
                                                            "0x1:.data,.bss", "0x6474e551:"}));
  // The second plan is the split-off one. Its physical address comes from the moved section, while
  // its flags are still those of the input segment, including execute.
  elf_segment_plan *m = elf_file_data_of(out.get())->output->segment_plan->next;
  EXPECT_EQ(m->p_paddr, 0x200000u);
  EXPECT_EQ(m->p_flags, PF_R | PF_X);
}

// Every section in memory shifts by the same 0x10000, so the sections keep their places relative
// to each other and nothing is split. The physical address follows: 0x100000 becomes 0x110000.
TEST(SegmentCopy, SegmentsThatMoveTogetherFollowTheirSections) {
  elftest::FilePtr in = open_as(fixture("exec-arm"), TOV_FORMAT_OBJECT);
  ASSERT_NE(in, nullptr);
  OutPtr out = copy_of(in.get(), [](asection *o) {
    if (o->flags & TOV_SF_OCCUPIES_MEMORY) o->load_address += 0x10000;
  });
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(_tov_elf_copy_header_private(in.get(), out.get()));
  EXPECT_EQ(plan_text(out.get()),
            (std::vector<std::string>{"0x1:.text,.rodata", "0x1:.data,.bss", "0x6474e551:"}));
  EXPECT_EQ(elf_file_data_of(out.get())->output->segment_plan->p_paddr, 0x110000u);
}

TEST(SegmentCopy, CorruptProgramHeadersAreRefusedBeforePlanning) {
  std::string bytes = elftest::read_bytes(fixture("exec-arm"));
  // Offset 28 of a 32-bit ELF header holds the file position of the program header table.
  uint32_t phoff = elftest::le::get(bytes, 28, 4);
  // The second header's file size reaches past the end of the address space.
  elftest::le::put(bytes, phoff + 32 + 16, 4, 0xffffffffu);
  // The same header's file offset. With the size above, the range would end at 0x1fffffeff, which
  // does not fit in 32 bits.
  elftest::le::put(bytes, phoff + 32 + 4, 4, 0xffffff00u);
  std::string path = tovtest::scratch_file("bad-phdrs", bytes);
  elftest::FilePtr in = open_as(path, TOV_FORMAT_OBJECT);
  if (!in) GTEST_SKIP() << "the reader refuses the file already";
  OutPtr out = copy_of(in.get(), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(_tov_elf_copy_header_private(in.get(), out.get()));
  // A null plan shows that the refusal came before any segment was added to the output.
  EXPECT_EQ(elf_file_data_of(out.get())->output->segment_plan, nullptr);
}

}  // namespace

namespace {

// An ARM executable of `count` PT_LOAD headers and no section headers; header k starts at
// k * step and is `memsz` long.
std::string many_loads(uint32_t count, uint32_t step, uint32_t memsz, bool last_overlaps) {
  // The zero fill also supplies the fields not set below, such as each header's file offset and
  // file size, so the segments occupy memory only.
  std::string b(52 + size_t{count} * 32, '\0');
  auto put = [&](size_t off, int width, uint32_t v) { elftest::le::put(b, off, width, v); };
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
  put(16, 2, ET_EXEC);
  put(18, 2, EM_ARM);
  put(20, 4, 1);
  put(28, 4, 52);          // e_phoff
  put(36, 4, 0x05000000);  // e_flags
  put(40, 2, 52);
  put(42, 2, 32);
  put(44, 2, count > 0xfffe ? 0xffff : count);
  for (uint32_t k = 0; k < count; ++k) {
    size_t p = 52 + size_t{k} * 32;
    put(p, 4, PT_LOAD);
    put(p + 8, 4, k * step);
    put(p + 12, 4, k * step);
    put(p + 20, 4, memsz);
    put(p + 24, 4, PF_R);
    put(p + 28, 4, 0x1000);
    // Puts the last header 0x10 past the start of the one before it, inside that header's memory
    // range. The check on k keeps k - 1 from wrapping.
    if (last_overlaps && k + 1 == count && k > 0) {
      put(p + 8, 4, (k - 1) * step + 0x10);
      put(p + 12, 4, (k - 1) * step + 0x10);
    }
  }
  return b;
}

// Comparing 20000 headers pair by pair would take about 200 million steps. No time limit is
// asserted; a slow merge shows only as a slow test.
TEST(SegmentCopy, HostileOverlappingLoadsAreMergedQuickly) {
  struct Row {
    const char *what;
    uint32_t count, step, memsz;
    bool last_overlaps;
    bool ok;
    uint64_t plans;
  };
  // In the chain, each header is 0x1000 long but starts only 0x800 after the last, so the overlaps
  // link all of them into one plan. With a step of 0x10000 there are wide gaps and nothing merges.
  const Row rows[] = {
      {"a chain, each overlapping the next", 20000, 0x800, 0x1000, false, true, 1},
      {"all at one address", 20000, 0, 0x1000, false, true, 1},
      {"many apart", 20000, 0x10000, 0x1000, false, true, 20000},
      // Only the last two overlap: the pairwise pass would compare every pair first.
      {"many apart but the last two", 20000, 0x10000, 0x1000, true, false, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::string path = tovtest::scratch_file(
        "many-loads", many_loads(row.count, row.step, row.memsz, row.last_overlaps));
    elftest::FilePtr in = open_as(path, TOV_FORMAT_OBJECT);
    ASSERT_NE(in, nullptr);
    // Another vector: the plan is rebuilt, which merges overlapping headers.
    OutPtr out = output("elf32-little", TOV_FILE_EXECUTABLE | TOV_FILE_PAGED);
    ASSERT_NE(out, nullptr);
    tovtest::Messages quiet;
    // The last row has to fail as a whole, even though its other headers are well apart.
    EXPECT_EQ(_tov_elf_copy_header_private(in.get(), out.get()), row.ok);
    if (row.ok) {
      // Overlapping headers fold into one; headers apart stay one plan each.
      uint64_t plans = 0;
      for (elf_segment_plan *m = elf_file_data_of(out.get())->output->segment_plan; m; m = m->next)
        ++plans;
      EXPECT_EQ(plans, row.plans);
    } else {
      // The copy reports the overlap as something it cannot handle. The plan count is not looked
      // at in this case.
      EXPECT_EQ(tov_get_error(), TOV_ERR_CANNOT_HANDLE);
    }
  }
}

}  // namespace
