// ARM core-file notes: the process status and process information read from the core
// files of fixtures/make-core.py, and the two notes written for a core file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tov/arm/arm_fixture.h"
#include "tov/corefile.h"

namespace {

using armtest::arm_file;
using armtest::fixture;

// Each core is opened with no target named, so the name compared below is the one recognition
// settled on, for either byte order.
TEST(ArmCore, NotesOfCoreFiles) {
  struct Case {
    const char *fixture;
    const char *target;
    int signal;
    int pid;
    int thread;
    const char *program;
    const char *command;
    bool registers;
  };
  const Case cases[] = {
      // The command line "prog -x " loses its last blank.
      {"core-le.arm", "elf32-littlearm", 11, 4242, 4242, "prog", "prog -x", true},
      {"core-be.arm", "elf32-bigarm", 6, 70, 77, "daemon", "daemon --fg", true},
      // A 152-byte process status is not the ARM layout; of two blanks one goes.
      {"core-odd.arm", "elf32-littlearm", 0, 5, 0, "a", "a ", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    tovtest::FilePtr file(tov_open_for_reading(fixture(c.fixture).c_str(), nullptr));
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(tov_recognize_format(file.get(), TOV_FORMAT_CORE))
        << tov_error_message(tov_get_error());
    EXPECT_STREQ(file->target->name, c.target);
    EXPECT_EQ(tov_core_dump_signal(file.get()), c.signal);
    EXPECT_EQ(tov_core_dump_process_id(file.get()), c.pid);
    const elf_core_info *core = elf_file_data_of(file.get())->core;
    ASSERT_NE(core, nullptr);
    // Process and thread ids are kept apart: core-be.arm has 70 and 77. In core-odd.arm the unread
    // process status leaves signal and thread 0, while process id 5 is still found.
    EXPECT_EQ(core->lwpid, c.thread);
    EXPECT_STREQ(core->program, c.program);
    EXPECT_STREQ(tov_core_dump_command(file.get()), c.command);

    asection *reg = tov_lookup_section(file.get(), ".reg");
    EXPECT_EQ(reg != nullptr, c.registers);
    // A missing section has already been compared with the table, so this only keeps the register
    // checks from using a null pointer.
    if (!reg) continue;
    // The notes start at 116; the process status's description 20 bytes later, its
    // registers 72 bytes into it.
    EXPECT_EQ(reg->size, 72u);
    EXPECT_EQ(reg->file_offset, 116 + 20 + 72);
    EXPECT_NE(tov_lookup_section(file.get(), (".reg/" + std::to_string(c.thread)).c_str()),
              nullptr);
    unsigned char regs[72];
    ASSERT_TRUE(tov_get_section_contents(file.get(), reg, regs, 0, sizeof regs));
    // Reading through the file's own target lets the same expected values serve both byte orders.
    auto get32 = file->target->data_get_u32;
    EXPECT_EQ(get32(regs), 0x1000u);
    // Offset 68 is the last of the 18 words (72 / 4), so the first and last registers are checked:
    // 0x1000 and 0x1044.
    EXPECT_EQ(get32(regs + 68), 0x1000u + 4 * 17);
  }
}

// One note of a written buffer: header words, owner and description.
struct Note {
  uint32_t namesz, descsz, type;
  std::string owner;
  std::string desc;
};

// Expects a whole note at `p`. The fixed 20 is 12 bytes of header words plus an owner field of 8,
// which fits "CORE" with its NUL (5 bytes, padded to 8) but not an owner longer than 8.
Note note_at(const tov_target *t, const char *p) {
  Note n{static_cast<uint32_t>(t->data_get_u32(p)),
         static_cast<uint32_t>(t->data_get_u32(p + 4)),
         static_cast<uint32_t>(t->data_get_u32(p + 8)),
         std::string(p + 12),
         {}};
  // Assigning by length keeps the NUL bytes inside the binary description.
  n.desc.assign(p + 20, n.descsz);
  return n;
}

TEST(ArmCore, WrittenNotes) {
  for (const tov_target *target : {&elf32_littlearm_target, &elf32_bigarm_target}) {
    SCOPED_TRACE(target->name);
    auto file = arm_file(target);
    unsigned char registers[72];
    // Every byte differs, so registers copied from or to a shifted place fail the comparison.
    for (int i = 0; i < 72; ++i) registers[i] = static_cast<unsigned char>(i);
    int size = 0;
    char *buffer = elf32_arm_write_core_note(file.get(), nullptr, &size, 1, 42L, 11, registers);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(size, 12 + 8 + 148);
    // The second note is appended to the first: the returned pointer replaces the old one, and
    // `size` grows from 168 to 312.
    buffer = elf32_arm_backend.write_core_note(file.get(), buffer, &size, 3, "a-program-name-of-20",
                                               "a-program-name-of-20 --flag");
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(size, (12 + 8 + 148) + (12 + 8 + 124));

    Note status = note_at(target, buffer);
    EXPECT_EQ(status.namesz, 5u);
    EXPECT_EQ(status.descsz, 148u);
    EXPECT_EQ(status.type, 1u);
    EXPECT_EQ(status.owner, "CORE");
    EXPECT_EQ(target->data_get_u16(status.desc.data() + 12), 11u);
    EXPECT_EQ(target->data_get_u32(status.desc.data() + 24), 42u);
    EXPECT_EQ(memcmp(status.desc.data() + 72, registers, 72), 0);
    EXPECT_EQ(status.desc.substr(0, 12), std::string(12, '\0'));

    Note info = note_at(target, buffer + 12 + 8 + 148);
    EXPECT_EQ(info.descsz, 124u);
    EXPECT_EQ(info.type, 3u);
    // The 20-character name is cut to fill its field exactly; the command line follows directly at
    // 28 + 16 = 44.
    EXPECT_EQ(info.desc.substr(28, 16), "a-program-name-o");  // 16 bytes, no NUL
    EXPECT_EQ(std::string(info.desc.data() + 44), "a-program-name-of-20 --flag");

    int unchanged = size;
    // The result is not stored in `buffer`: a refused note type returns null and leaves the
    // existing buffer to the caller, who still has to free it.
    EXPECT_EQ(elf32_arm_write_core_note(file.get(), buffer, &size, 2), nullptr);
    EXPECT_EQ(size, unchanged);
    free(buffer);
  }
}

}  // namespace
