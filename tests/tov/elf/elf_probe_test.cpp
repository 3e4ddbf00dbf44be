// The whole road through the probe program: detection picks the generic ELF32 vector of
// the file's byte order for a machine no other vector claims, and the sections come out
// as the assembler source made them.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/common/run.h"
#include "tests/tov/elf/elf_fixture.h"

namespace {

struct ProbeCase {
  const char *file;
  const char *target;
};

TEST(ElfProbe, GenericVectorsThroughDetection) {
  const ProbeCase cases[] = {{"sections-i386.o", "elf32-little"}, {"sections-ppc.o", "elf32-big"}};
  // name, flags, size as in sections.s (vma and lma 0 in a relocatable object).
  const char *rows[] = {
      ".text flags=0x0000011b size=0x10 vma=0x0 lma=0x0",
      ".data flags=0x00000127 size=0x10 vma=0x0 lma=0x0",
      ".rodata flags=0x0000012b size=0x8 vma=0x0 lma=0x0",
      ".bss flags=0x00000001 size=0x40 vma=0x0 lma=0x0",
      ".tdata flags=0x00000523 size=0x8 vma=0x0 lma=0x0",
      ".tbss flags=0x00000401 size=0x10 vma=0x0 lma=0x0",
      ".rodata.str flags=0x0180012b size=0x6 vma=0x0 lma=0x0",
      ".note.test flags=0x0000012b size=0x14 vma=0x0 lma=0x0",
      ".debug_info flags=0x40002108 size=0x8 vma=0x0 lma=0x0",
  };
  for (const ProbeCase &c : cases) {
    SCOPED_TRACE(c.file);
    testrun::Result r = testrun::run(TOV_PROBE_PATH, {elftest::fixture(c.file)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("format: object\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("target: ") + c.target + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("flavour: ELF\n"), std::string::npos) << r.out;
    // Each section line without its trailing file position, in file order.
    std::istringstream lines(r.out);
    std::string line;
    size_t next = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("section ", 0) != 0) continue;
      std::string body = line.substr(line.find(' ', 8) + 1);
      body = body.substr(0, body.rfind(" filepos="));
      if (next < std::size(rows) && body == rows[next]) ++next;
    }
    EXPECT_EQ(next, std::size(rows)) << r.out;
  }
}

TEST(ElfProbe, TruncatedHeaderIsNoObject) {
  std::string bytes = elftest::read_bytes(elftest::fixture("sections-i386.o")).substr(0, 40);
  std::string path = testrun::write_file(testrun::scratch_dir("elf-probe") + "/short.o", bytes);
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("file format not recognized"), std::string::npos) << r.err;
}

}  // namespace
