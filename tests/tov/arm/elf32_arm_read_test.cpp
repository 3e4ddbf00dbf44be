// ARM ELF files made by the LLVM tools (fixtures/make-fixtures.sh), read through the
// library: the vector that wins detection, the machine from the architecture note or the
// processor attributes, and the ARM sections.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/tov/arm/arm_fixture.h"

namespace {

using armtest::fixture;

// The ELF part of the detection list, in its order.
const tov_target *const kCandidates[] = {
    &elf32_littlearm_target,
    &elf32_littlearm_fdpic_target,
    &elf32_bigarm_target,
    &elf32_bigarm_fdpic_target,
    &elf32_little_target,
    &elf32_big_target,
    nullptr,
};

struct Opened {
  tovtest::FilePtr file;
  bool ok = false;
};

// Opens a fixture and recognises it as an object among the ELF vectors, or with the
// given vector alone.
Opened open_fixture(const std::string &name, const tov_target *only = nullptr) {
  Opened o;
  o.file.reset(tov_open_for_reading(fixture(name).c_str(), nullptr));
  if (!o.file) {
    ADD_FAILURE() << name << ": " << tov_error_message(tov_get_error());
    return o;
  }
  if (only) {
    o.file->target = only;
    o.file->implicit_target = 0;
    o.ok = only->recognize[TOV_FORMAT_OBJECT](o.file.get()) != nullptr;
    if (o.ok) o.file->format = TOV_FORMAT_OBJECT;
  } else {
    o.ok = _tov_recognize_format_among(o.file.get(), TOV_FORMAT_OBJECT, nullptr, kCandidates,
                                       std::size(kCandidates));
  }
  return o;
}

TEST(ArmRead, VectorAndMachine) {
  struct Case {
    const char *fixture;
    const char *target;
    const char *arch;
  };
  const Case cases[] = {
      // Compiled for ARMv7-A: Tag_CPU_arch 10.
      {"arm-v7.o", "elf32-littlearm", "armv7"},
      {"thumb-v7.o", "elf32-littlearm", "armv7"},
      {"armeb-v7.o", "elf32-bigarm", "armv7"},
      {"exec-v7", "elf32-littlearm", "armv7"},
      {"sections.o", "elf32-littlearm", "armv7"},
      // Attributes written one by one.
      {"v5te-xscale-wmmx2.o", "elf32-littlearm", "iwmmxt2"},
      {"v5te-xscale.o", "elf32-littlearm", "xscale"},
      {"v5te-iwmmxt.o", "elf32-littlearm", "iwmmxt"},
      {"v5te.o", "elf32-littlearm", "armv5te"},
      {"v4t.o", "elf32-littlearm", "armv4t"},
      {"v8.o", "elf32-littlearm", "armv8-a"},
      {"v8.1-m-main.o", "elf32-littlearm", "armv8.1-m.main"},
      {"v9.o", "elf32-littlearm", "armv9-a"},
      {"cpu-arch-23.o", "elf32-littlearm", "arm"},
      // Only a processor name: Tag_CPU_arch 0 is pre-v4.
      {"cpu-name-only.o", "elf32-littlearm", "armv3m"},
      // The note wins over the attributes (which say ARMv7) when it is valid.
      {"note-armv4t.o", "elf32-littlearm", "armv4t"},
      {"note-ep9312.o", "elf32-littlearm", "armv4t"},
      {"note-iwmmxt2.o", "elf32-littlearm", "iwmmxt2"},
      {"note-wrong-case.o", "elf32-littlearm", "armv7"},
      {"note-prefix.o", "elf32-littlearm", "armv7"},
      {"note-namesz-9.o", "elf32-littlearm", "armv7"},
      {"note-wrap.o", "elf32-littlearm", "armv7"},
      {"note-unterminated.o", "elf32-littlearm", "armv7"},
      {"note-short.o", "elf32-littlearm", "armv7"},
      // An FDPIC file is accepted by both little-endian ARM vectors; the plain one has
      // the better priority.
      {"fdpic-v7.o", "elf32-littlearm", "armv7"},
      // Other machines fall to the generic vectors.
      {"i386.o", "elf32-little", "unknown"},
      {"mips-be.o", "elf32-big", "unknown"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    Opened o = open_fixture(c.fixture);
    ASSERT_TRUE(o.ok) << tov_error_message(tov_get_error());
    EXPECT_STREQ(o.file->target->name, c.target);
    EXPECT_STREQ(o.file->architecture->printable_name, c.arch);
  }
}

TEST(ArmRead, ReservedArchitectureValueIsASoftAssertion) {
  armtest::Messages messages;
  Opened o = open_fixture("cpu-arch-18.o");
  ASSERT_TRUE(o.ok);
  EXPECT_STREQ(o.file->architecture->printable_name, "arm");
  EXPECT_NE(messages.text().find("assertion fail elf32-arm.c:"), std::string::npos)
      << messages.text();
}

TEST(ArmRead, EachVectorTakesItsOwnFiles) {
  struct Case {
    const char *fixture;
    const tov_target *vector;
    bool accepted;
  };
  const Case cases[] = {
      {"fdpic-v7.o", &elf32_littlearm_fdpic_target, true},
      {"fdpic-v7.o", &elf32_littlearm_target, true},
      {"arm-v7.o", &elf32_littlearm_fdpic_target, false},  // OS ABI 9, not 65
      {"arm-v7.o", &elf32_bigarm_target, false},
      {"armeb-v7.o", &elf32_littlearm_target, false},
      {"armeb-v7.o", &elf32_bigarm_fdpic_target, false},
      {"i386.o", &elf32_littlearm_target, false},  // another machine
      {"mips-be.o", &elf32_bigarm_target, false},
      // The NaCl and VxWorks vectors read ARM files too when asked directly.
      {"arm-v7.o", &elf32_littlearm_nacl_target, true},
      {"armeb-v7.o", &elf32_bigarm_vxworks_target, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixture << " as " << c.vector->name);
    tov_set_error(TOV_ERR_NONE);
    Opened o = open_fixture(c.fixture, c.vector);
    EXPECT_EQ(o.ok, c.accepted);
    if (!c.accepted)
      EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
    else
      EXPECT_STREQ(o.file->architecture->printable_name, "armv7");
  }
}

TEST(ArmRead, ProcessorSections) {
  Opened o = open_fixture("sections.o");
  ASSERT_TRUE(o.ok);
  tov *file = o.file.get();
  struct Case {
    const char *name;
    tov_size_type size;
    flagword set;
    flagword clear;
  };
  const flagword kLoaded = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA;
  const Case cases[] = {
      {".text.xo", 2, kLoaded | TOV_SF_CODE | TOV_SF_READ_ONLY | TOV_SF_PURE_CODE, 0},
      {".text", 4, kLoaded | TOV_SF_CODE, TOV_SF_PURE_CODE},
      {".ARM.exidx", 8, kLoaded | TOV_SF_READ_ONLY | TOV_SF_HAS_RELOCATIONS,
       TOV_SF_CODE | TOV_SF_PURE_CODE},
      {".ARM.preemptmap", 4, TOV_SF_FILE_DATA, kLoaded & ~TOV_SF_FILE_DATA},
      {".ARM.attributes", 0x12, TOV_SF_FILE_DATA, kLoaded & ~TOV_SF_FILE_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asection *s = tov_lookup_section(file, c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size, c.size);
    EXPECT_EQ(s->flags & c.set, c.set) << std::hex << s->flags;
    EXPECT_EQ(s->flags & c.clear, 0u) << std::hex << s->flags;
    EXPECT_NE(elf32_arm_section_data_of(s), nullptr);
  }
  // The ELF types of the processor sections are kept in their headers.
  EXPECT_EQ(elf_section_info_of(tov_lookup_section(file, ".ARM.exidx"))->header.sh_type,
            SHT_ARM_EXIDX);
  EXPECT_EQ(elf_section_info_of(tov_lookup_section(file, ".ARM.preemptmap"))->header.sh_type,
            SHT_ARM_PREEMPTMAP);
}

TEST(ArmRead, AttributesAreReadForEveryArmVector) {
  // Tag_CPU_arch and Tag_CPU_name as the compiler wrote them for ARMv7-A and Cortex-A8.
  struct Case {
    const char *fixture;
    const tov_target *vector;
  };
  const Case cases[] = {
      {"arm-v7.o", &elf32_littlearm_target},      {"fdpic-v7.o", &elf32_littlearm_fdpic_target},
      {"arm-v7.o", &elf32_littlearm_nacl_target}, {"arm-v7.o", &elf32_littlearm_vxworks_target},
      {"armeb-v7.o", &elf32_bigarm_target},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixture << " as " << c.vector->name);
    Opened o = open_fixture(c.fixture, c.vector);
    ASSERT_TRUE(o.ok);
    const elf_object_attribute *a = tov_elf_low_tag_attributes(o.file.get(), ELF_ATTR_VENDOR_PROC);
    EXPECT_EQ(a[Tag_CPU_arch].i, 10u);
    if (c.vector != &elf32_bigarm_target) EXPECT_STREQ(a[Tag_CPU_name].s, "cortex-a8");
  }
}

TEST(ArmRead, HeaderFlagsOfCompiledFiles) {
  struct Case {
    const char *fixture;
    const char *flags;
  };
  const Case cases[] = {
      // The compiler writes EABI version 5; the linker adds the soft-float calling
      // convention of FreeBSD to the executable.
      {"fdpic-v7.o", "private flags = 0x5000000: [Version5 EABI] [FDPIC ABI supplement]\n"},
      {"exec-v7", "private flags = 0x5000200: [Version5 EABI] [soft-float ABI]\n"},
      {"armeb-v7.o", "private flags = 0x5000000: [Version5 EABI]\n"},
  };
  for (const Case &c : cases) {
    Opened o = open_fixture(c.fixture);
    ASSERT_TRUE(o.ok);
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    EXPECT_TRUE(o.file->target->print_file_private(o.file.get(), stream));
    fclose(stream);
    std::string out(text, size);
    free(text);
    EXPECT_NE(out.find(c.flags), std::string::npos) << c.fixture << ": " << out;
  }
}

TEST(ArmRead, ArchitectureNoteDirectly) {
  struct Case {
    const char *fixture;
    unsigned long mach;
  };
  const Case cases[] = {
      {"note-armv4t.o", 6},     {"note-ep9312.o", 6},       {"note-iwmmxt2.o", 13},
      {"note-wrong-case.o", 0}, {"note-prefix.o", 0},       {"note-namesz-9.o", 0},
      {"note-wrap.o", 0},       {"note-unterminated.o", 0}, {"note-short.o", 0},
      {"arm-v7.o", 0},  // no note section
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    Opened o = open_fixture(c.fixture);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(tov_arm_read_arch_note(o.file.get(), ".note.gnu.arm.ident"), c.mach);
    // The note's name appears nowhere else.
    EXPECT_EQ(tov_arm_read_arch_note(o.file.get(), ".note.other"), 0u);
  }
}

// Recognition takes the machine from the note when it names one, else from the
// attributes; a file without the note's section skips the lookup of its name and comes
// out the same.
TEST(ArmRead, RecognisedMachineIsTheNotesOrTheAttributes) {
  for (const char *name :
       {"note-armv4t.o", "note-ep9312.o", "note-iwmmxt2.o", "note-wrong-case.o", "note-prefix.o",
        "note-namesz-9.o", "note-wrap.o", "note-unterminated.o", "note-short.o", "arm-v7.o"}) {
    SCOPED_TRACE(name);
    Opened o = open_fixture(name);
    ASSERT_TRUE(o.ok);
    tov *file = o.file.get();
    unsigned long note = tov_arm_read_arch_note(file, ".note.gnu.arm.ident");
    unsigned long expected = note ? note : elf32_arm_machine_from_attributes(file);
    EXPECT_EQ(tov_get_machine_number(file), expected);
  }
}

TEST(ArmRead, UpdatingTheNoteOfAFileOpenForReading) {
  // The note already names the file's machine: nothing to write.
  {
    Opened o = open_fixture("note-armv4t.o");
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(tov_arm_update_arch_note(o.file.get(), ".note.gnu.arm.ident"));
  }
  // A file of machine 19 (armv7) wants "unknown": the store into a read-only file fails
  // with a warning.
  {
    Opened o = open_fixture("note-prefix.o");
    ASSERT_TRUE(o.ok);
    armtest::Messages messages;
    EXPECT_FALSE(tov_arm_update_arch_note(o.file.get(), ".note.gnu.arm.ident"));
    EXPECT_EQ(messages.text(),
              "warning: unable to update contents of .note.gnu.arm.ident "
              "section in " +
                  fixture("note-prefix.o") + "\n");
  }
  // A description field of 7 bytes cannot hold "unknown" and its NUL: left alone.
  {
    Opened o = open_fixture("note-wrong-case.o");
    ASSERT_TRUE(o.ok);
    armtest::Messages messages;
    EXPECT_FALSE(tov_arm_update_arch_note(o.file.get(), ".note.gnu.arm.ident"));
    EXPECT_EQ(messages.text(), "");
  }
  // Missing section: nothing to do. Invalid note: refused.
  for (const char *name : {"arm-v7.o", "note-namesz-9.o", "note-unterminated.o"}) {
    Opened o = open_fixture(name);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(tov_arm_update_arch_note(o.file.get(), ".note.gnu.arm.ident"),
              std::string(name) == "arm-v7.o")
        << name;
  }
}

}  // namespace
