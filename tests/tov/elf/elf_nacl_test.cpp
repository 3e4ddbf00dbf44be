// The NaCl variant's segment rules on hand-made plans: code segments filled to a page,
// the headers moved into a read-only data segment, and a fill that cannot be written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-segmap.h"
#include "tov/elf/elf-write.h"
#include "tov/tov.h"

namespace {

// Holds one ELF output file whose segment plans a test builds by hand. The file is opened under
// its path but closed without being written, so a test looks only at the plans and sections in
// memory. Sections and plans are made through the file, so a test reads them while its Output is
// still alive.
struct Output {
  tov *file = nullptr;
  explicit Output(const std::string &path) {
    file = tov_open_for_writing(path.c_str(), "elf32-littlearm");
    EXPECT_NE(file, nullptr);
    // The file is opened as plain little-endian ARM and switched here, before the format and
    // architecture are set, so that both steps go through the NaCl target.
    file->target = &elf32_littlearm_nacl_target;
    EXPECT_TRUE(tov_set_format(file, TOV_FORMAT_OBJECT));
    EXPECT_TRUE(file->target->set_architecture(file, TOV_ARCH_ARM, 0));
  }
  ~Output() { tov_close_without_writing(file); }
  asection *section(const char *name, tov_vma address, tov_size_type size, flagword flags) {
    asection *s = tov_add_section_with_flags(file, name, TOV_SF_OCCUPIES_MEMORY | flags);
    s->virtual_address = s->load_address = address;
    s->size = size;
    return s;
  }
  // Appends the new plan at the tail of the file's list, so the order of the load calls is the
  // segment order that the tests compare against.
  elf_segment_plan *load(std::vector<asection *> sections) {
    elf_segment_plan *m = elf_new_segment_plan(file, sections.size());
    m->p_type = PT_LOAD;
    m->count = static_cast<uint32_t>(sections.size());
    for (size_t k = 0; k < sections.size(); ++k) m->sections[k] = sections[k];
    elf_segment_plan **tail = &elf_file_data_of(file)->output->segment_plan;
    while (*tail) tail = &(*tail)->next;
    *tail = m;
    return m;
  }
  elf_segment_plan *plans() { return elf_file_data_of(file)->output->segment_plan; }
};

constexpr flagword kCode = TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_CODE | TOV_SF_FILE_DATA;
constexpr flagword kRodata = TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_FILE_DATA;

std::string path_of(const char *name) { return testrun::scratch_dir("elf-nacl") + "/" + name; }

// The section ends at 0x10000 + 0x234 = 0x10234 and the page at 0x11000, so the fill takes the
// remaining 0xdcc bytes as a second section of the same segment. No file owns that section.
TEST(ElfNacl, CodeSegmentIsFilledToItsPage) {
  Output o(path_of("fill"));
  o.load({o.section(".text", 0x10000, 0x234, kCode)});
  ASSERT_TRUE(tov_elf_nacl_pad_code_segments(o.file, nullptr));
  // The plan is fetched from the file again, because load sized the one it returned for a single
  // section and the segment now has two.
  elf_segment_plan *m = o.plans();
  ASSERT_EQ(m->count, 2u);
  asection *fill = m->sections[1];
  EXPECT_EQ(fill->owner, nullptr);
  EXPECT_EQ(fill->virtual_address, 0x10234u);
  EXPECT_EQ(fill->load_address, 0x10234u);
  EXPECT_EQ(fill->size, 0xdccu);
  EXPECT_EQ(fill->flags, 0x10001bu);
  EXPECT_EQ(elf_section_info_of(fill)->header.sh_flags, uint64_t{SHF_ALLOC | SHF_EXECINSTR});
}

struct NoFill {
  tov_vma start;
  tov_size_type size;
  flagword flags;
};

// Each case breaks one condition for a fill and keeps the others. The second ends at 0x10000 +
// 0x2000 = 0x12000, already a page boundary, so nothing is left to fill.
TEST(ElfNacl, NoFillOffPageOnPageOrWithoutCode) {
  const NoFill cases[] = {
      {0x10010, 0x234, kCode},    // does not start on a page
      {0x10000, 0x2000, kCode},   // ends on one
      {0x10000, 0x234, kRodata},  // no code
  };
  for (const NoFill &c : cases) {
    Output o(path_of("nofill"));
    o.load({o.section(".x", c.start, c.size, c.flags)});
    ASSERT_TRUE(tov_elf_nacl_pad_code_segments(o.file, nullptr));
    EXPECT_EQ(o.plans()->count, 1u);
  }
}

// The first read-only data segment that starts far enough into its page takes the
// headers; the first load segment moves behind the last one.
TEST(ElfNacl, HeadersMoveIntoAReadOnlyDataSegment) {
  Output o(path_of("move"));
  // The code is exactly one page long, so no fill is added and only the move of the headers shows.
  elf_segment_plan *code = o.load({o.section(".text", 0x10000, 0x1000, kCode)});
  code->holds_file_header = code->holds_program_headers = 1;
  // This segment comes before .rodata but is not read-only, so it must be passed over.
  elf_segment_plan *data = o.load({o.section(".data", 0x20000, 0x10, TOV_SF_LOADED)});
  elf_segment_plan *rodata = o.load({o.section(".rodata", 0x30100, 0x10, kRodata)});
  ASSERT_TRUE(tov_elf_nacl_pad_code_segments(o.file, nullptr));
  std::vector<elf_segment_plan *> order;
  for (elf_segment_plan *m = o.plans(); m; m = m->next) order.push_back(m);
  EXPECT_EQ(order, (std::vector<elf_segment_plan *>{data, rodata, code}));
  EXPECT_TRUE(rodata->holds_file_header && rodata->holds_program_headers);
  EXPECT_FALSE(code->holds_file_header || code->holds_program_headers);
  EXPECT_TRUE(code->keep_position && data->keep_position && rodata->keep_position);
}

// Here .rodata starts right on its page at 0x30000, with no room before it for the headers,
// whereas 0x30100 in the previous test leaves 0x100 bytes.
TEST(ElfNacl, WithoutAnEligibleSegmentTheOrderStays) {
  Output o(path_of("stay"));
  elf_segment_plan *code = o.load({o.section(".text", 0x10000, 0x1000, kCode)});
  elf_segment_plan *rodata = o.load({o.section(".rodata", 0x30000, 0x10, kRodata)});
  ASSERT_TRUE(tov_elf_nacl_pad_code_segments(o.file, nullptr));
  EXPECT_EQ(o.plans(), code);
  EXPECT_EQ(code->next, rodata);
  EXPECT_FALSE(rodata->holds_file_header);
}

// Replaces an architecture's fill_pattern hook and fails as an allocation would, with the error
// set and a null result.
tov_byte *no_pattern(tov_size_type, bool, bool) {
  tov_set_error(TOV_ERR_NO_MEMORY);
  return nullptr;
}

// A fill that cannot be made fails the write with the reason, whether or not the file
// has section headers (whose table would otherwise carry the failure).
TEST(ElfNacl, FillThatCannotBeMadeFailsTheWrite) {
  for (bool headers : {true, false}) {
    Output o(path_of("nopattern"));
    // A local copy takes the failing hook, so the architecture record the file pointed to stays
    // unchanged for other tests.
    tov_arch_record arch = *o.file->architecture;
    arch.fill_pattern = no_pattern;
    o.file->architecture = &arch;
    if (!headers) o.file->flags |= TOV_FILE_NO_SECTION_HEADERS;
    o.load({o.section(".text", 0x10000, 0x234, kCode)});
    ASSERT_TRUE(tov_elf_nacl_pad_code_segments(o.file, nullptr));
    // Clearing the error first proves that the one read below was set by the padding write.
    tov_set_error(TOV_ERR_NONE);
    EXPECT_FALSE(tov_elf_nacl_write_padding(o.file));
    EXPECT_EQ(tov_get_error(), TOV_ERR_NO_MEMORY);
    // The copy is destroyed before the Output, whose destructor still closes the file, so the file
    // must not keep pointing at it.
    o.file->architecture = nullptr;
  }
}

}  // namespace
