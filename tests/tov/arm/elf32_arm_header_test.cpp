// The ARM header flags of output files: setting them once, copying them from an input
// with the interworking and PIC reconciliation, the file-header completion, and the
// unwind-table program header.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/common/run.h"
#include "tests/tov/message_fixture.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-segmap.h"

namespace {

// These outputs exist only to have their headers and segment plans inspected, so they are dropped
// without going through the writing of an object file.
struct WriteCloser {
  void operator()(tov *file) const {
    if (file) tov_close_without_writing(file);
  }
};
using OutPtr = std::unique_ptr<tov, WriteCloser>;

// The counter gives each output its own path, which lets a test hold an input and an output open
// together. A null result means that opening or setup failed, and a file that was already opened
// is closed first, so callers only need to test the pointer.
OutPtr arm_output(flagword flags = 0) {
  static int n = 0;
  std::string path = testrun::scratch_dir("arm-header") + "/out" + std::to_string(n++);
  tov *file = tov_open_for_writing(path.c_str(), "elf32-littlearm");
  if (!file) return nullptr;
  // With flags of zero the flag call is skipped altogether and the file keeps its defaults.
  if (!tov_set_format(file, TOV_FORMAT_OBJECT) || (flags && !tov_set_file_flags(file, flags))) {
    tov_close_without_writing(file);
    return nullptr;
  }
  return OutPtr(file);
}

// Returns a reference into the header, so a test can plant a value without going through the hooks
// that would refuse or reconcile it.
uint64_t &flags_of(tov *file) { return elf_file_data_of(file)->header.e_flags; }

class ArmOutputFlags : public tovtest::MessageTest {};

// The setter returns true even when it refuses a value, so its result alone proves nothing. The
// stored flags and the message list have to be checked as well.
TEST_F(ArmOutputFlags, StoredOnceThenKept) {
  OutPtr out = arm_output();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->target->set_file_private_flags(out.get(), 0x05000000));
  EXPECT_EQ(flags_of(out.get()), 0x05000000u);
  // The same value again is fine; another one is refused quietly for EABI files.
  EXPECT_TRUE(out->target->set_file_private_flags(out.get(), 0x05000000));
  EXPECT_TRUE(out->target->set_file_private_flags(out.get(), 0x04000000));
  EXPECT_EQ(flags_of(out.get()), 0x05000000u);
  EXPECT_TRUE(tovtest::messages.empty());
  // Old-ABI requests are refused with a warning that names what was asked.
  EXPECT_TRUE(out->target->set_file_private_flags(out.get(), EF_ARM_INTERWORK));
  // Zero and the bare interworking flag both have an EABI version of zero, which is why they warn
  // where 0x04000000 above was refused in silence.
  EXPECT_TRUE(out->target->set_file_private_flags(out.get(), 0));
  ASSERT_EQ(tovtest::messages.size(), 2u);
  EXPECT_NE(tovtest::messages[0].find("warning: not setting interworking flag of "),
            std::string::npos);
  EXPECT_NE(tovtest::messages[1].find("warning: clearing the interworking flag of "),
            std::string::npos);
  EXPECT_EQ(flags_of(out.get()), 0x05000000u);
}

TEST_F(ArmOutputFlags, CopiedWithInterworkingAndPicReconciled) {
  struct Row {
    uint64_t out_flags;  // already set in the output
    uint64_t in_flags;
    bool ok;
    uint64_t result;
    bool warning;
  };
  // An interworking or PIC bit survives only if both sides have it, so 0 copied onto EF_ARM_PIC
  // leaves 0. A calling-standard mismatch fails the copy and must leave the output's flags as they
  // were: the EF_ARM_APCS_FLOAT row still holds that bit afterwards.
  const Row rows[] = {
      {EF_ARM_INTERWORK, 0, true, 0, true},   // the output loses interworking
      {0, EF_ARM_INTERWORK, true, 0, false},  // the input's is dropped silently
      {EF_ARM_PIC, 0, true, 0, false},
      {0, EF_ARM_PIC, true, 0, false},
      {0, EF_ARM_APCS_26, false, 0, false},  // calling standards cannot mix
      {EF_ARM_APCS_FLOAT, 0, false, EF_ARM_APCS_FLOAT, false},
      {0x05000000, 0x05000400, true, 0x05000400, false},  // EABI outputs take the input's
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.out_flags << " " << row.in_flags);
    // The message list is shared by all rows, so a warning left from the first row would make the
    // later ones look as if they had warned.
    tovtest::messages.clear();
    OutPtr in = arm_output();
    OutPtr out = arm_output();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    flags_of(in.get()) = row.in_flags;
    // The output's flags go through the store function, so a row with zero still stores a value
    // explicitly, while the input's are planted directly.
    ASSERT_TRUE(elf32_arm_store_header_flags(out.get(), row.out_flags));
    EXPECT_EQ(out->target->copy_file_private(in.get(), out.get()), row.ok);
    EXPECT_EQ(flags_of(out.get()), row.result);
    EXPECT_EQ(!tovtest::messages.empty(), row.warning);
  }
}

// The float bits come from processor attribute 28, which must be added before the header is
// completed: value 1 turns 0x05000000 into 0x05000400, and value 0 into 0x05000200. The executable
// flag given at creation is what leads to ET_EXEC.
TEST_F(ArmOutputFlags, FileHeaderOfAnEabi5ExecutableNamesItsFloatAbi) {
  for (unsigned vfp_args : {0u, 1u}) {
    OutPtr out = arm_output(TOV_FILE_EXECUTABLE);
    ASSERT_NE(out, nullptr);
    flags_of(out.get()) = 0x05000000;
    ASSERT_NE(tov_elf_add_attribute_int(out.get(), ELF_ATTR_VENDOR_PROC, 28, vfp_args), nullptr);
    ASSERT_TRUE(elf32_arm_set_file_header(out.get(), nullptr));
    Elf_Internal_Ehdr &h = elf_file_data_of(out.get())->header;
    EXPECT_EQ(h.e_type, ET_EXEC);
    EXPECT_EQ(h.e_flags, vfp_args ? 0x05000400u : 0x05000200u);
    EXPECT_EQ(h.e_ident[EI_OSABI], 0);
  }
  // An old-ABI file is marked with the ARM OS ABI.
  OutPtr old = arm_output();
  ASSERT_NE(old, nullptr);
  // With no EABI version in the top byte, the OS ABI byte carries the mark instead, and the flags
  // must come through unchanged.
  flags_of(old.get()) = EF_ARM_INTERWORK;
  ASSERT_TRUE(elf32_arm_set_file_header(old.get(), nullptr));
  EXPECT_EQ(elf_file_data_of(old.get())->header.e_ident[EI_OSABI], ELFOSABI_ARM);
  EXPECT_EQ(flags_of(old.get()), EF_ARM_INTERWORK);
}

TEST_F(ArmOutputFlags, UnwindTableSegment) {
  OutPtr out = arm_output(TOV_FILE_EXECUTABLE | TOV_FILE_PAGED);
  ASSERT_NE(out, nullptr);
  // The count follows the section: no extra program header before ".ARM.exidx" exists, and one as
  // soon as a loaded section of that name does.
  EXPECT_EQ(elf32_arm_exidx_segment_count(out.get(), nullptr), 0);
  asection *exidx = tov_create_section_with_flags(
      out.get(), ".ARM.exidx", TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA);
  ASSERT_NE(exidx, nullptr);
  EXPECT_EQ(elf32_arm_exidx_segment_count(out.get(), nullptr), 1);
  ASSERT_TRUE(elf32_arm_add_exidx_segment(out.get(), nullptr));
  ASSERT_TRUE(elf32_arm_add_exidx_segment(out.get(), nullptr));  // only once
  // No layout has run, so the plan holds only what the hook added. A null next pointer at the end
  // therefore shows that the second call found the existing segment and added no other.
  elf_segment_plan *m = elf_file_data_of(out.get())->output->segment_plan;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->p_type, PT_ARM_EXIDX);
  EXPECT_EQ(m->count, 1u);
  EXPECT_EQ(m->sections[0], exidx);
  EXPECT_EQ(m->next, nullptr);
}

}  // namespace
