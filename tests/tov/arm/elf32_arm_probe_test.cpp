// ARM ELF files through the probe program: the registry finds the ARM vectors by name,
// by configuration triplet and as the default; detection gives every file the vector
// and machine it was built for, with its sections.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/run.h"

namespace {

std::string fixture(const std::string &name) {
  return std::string(TOV_SOURCE_DIR) + "/tests/tov/arm/fixtures/" + name;
}

testrun::Result probe(const std::vector<std::string> &args, const char *yinttarget = nullptr) {
  testrun::Options options;
  if (yinttarget)
    options.env = {std::string("YINTTARGET=") + yinttarget};
  else
    options.unset = {"YINTTARGET"};
  return testrun::run(TOV_PROBE_PATH, args, options);
}

// The lines before the section list.
std::string head(const char *target, const char *arch, int sections) {
  return std::string("format: object\ntarget: ") + target +
         "\nflavour: ELF\narchitecture: " + arch + "\nsections: " + std::to_string(sections) + "\n";
}

TEST(ArmProbe, SectionsOfAnObjectWithProcessorSections) {
  testrun::Result r = probe({fixture("sections.o")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // .text.xo is execute-only code (0x08000000); the unwind table is allocated data with
  // relocations; the preemption map and the attributes are not loaded.
  EXPECT_EQ(r.out,
            head("elf32-littlearm", "armv7", 5) +
                "section 0 .text flags=0x0000011b size=0x4 vma=0x0 lma=0x0 filepos=0x34\n"
                "section 1 .text.xo flags=0x0800011b size=0x2 vma=0x0 lma=0x0 filepos=0x38\n"
                "section 2 .ARM.preemptmap flags=0x00000108 size=0x4 vma=0x0 lma=0x0 "
                "filepos=0x3a\n"
                "section 3 .ARM.exidx flags=0x0000012f size=0x8 vma=0x0 lma=0x0 filepos=0x40\n"
                "section 4 .ARM.attributes flags=0x00000108 size=0x12 vma=0x0 lma=0x0 "
                "filepos=0x48\n");
}

TEST(ArmProbe, LinkedExecutable) {
  testrun::Result r = probe({fixture("exec-v7")});
  EXPECT_EQ(r.status, 0) << r.err;
  // _start (8 bytes of ARM code) and th (2 bytes of Thumb code); one data word.
  EXPECT_EQ(r.out.substr(0, r.out.find("section 2")),
            head("elf32-littlearm", "armv7", 4) +
                "section 0 .text flags=0x0000011b size=0xa vma=0x200d4 lma=0x200d4 "
                "filepos=0xd4\n"
                "section 1 .data flags=0x00000123 size=0x4 vma=0x300de lma=0x300de "
                "filepos=0xde\n");
}

TEST(ArmProbe, DetectionAndTargetNames) {
  struct Case {
    std::vector<std::string> args;
    const char *yinttarget;
    const char *target;
    const char *arch;
  };
  const Case cases[] = {
      {{fixture("arm-v7.o")}, nullptr, "elf32-littlearm", "armv7"},
      {{fixture("thumb-v7.o")}, nullptr, "elf32-littlearm", "armv7"},
      {{fixture("armeb-v7.o")}, nullptr, "elf32-bigarm", "armv7"},
      {{fixture("v5te-xscale-wmmx2.o")}, nullptr, "elf32-littlearm", "iwmmxt2"},
      {{fixture("note-armv4t.o")}, nullptr, "elf32-littlearm", "armv4t"},
      // The default vector wins for an FDPIC file; named, its own vector takes it.
      {{fixture("fdpic-v7.o")}, nullptr, "elf32-littlearm", "armv7"},
      {{"-t", "elf32-littlearm-fdpic", fixture("fdpic-v7.o")},
       nullptr,
       "elf32-littlearm-fdpic",
       "armv7"},
      {{"-t", "elf32-bigarm", fixture("armeb-v7.o")}, nullptr, "elf32-bigarm", "armv7"},
      // Configuration triplets name the vectors too.
      {{"-t", "arm-gnueabi-freebsd14.4", fixture("arm-v7.o")}, nullptr, "elf32-littlearm", "armv7"},
      {{"-t", "armeb-unknown-freebsd13", fixture("armeb-v7.o")}, nullptr, "elf32-bigarm", "armv7"},
      {{"-t", "armv7-unknown-linux-gnueabihf", fixture("arm-v7.o")},
       nullptr,
       "elf32-littlearm",
       "armv7"},
      {{fixture("armeb-v7.o")}, "armeb-unknown-netbsd", "elf32-bigarm", "armv7"},
      {{fixture("fdpic-v7.o")}, "elf32-littlearm-fdpic", "elf32-littlearm-fdpic", "armv7"},
      {{fixture("arm-v7.o")}, "default", "elf32-littlearm", "armv7"},
      // Other machines belong to the generic vectors.
      {{fixture("i386.o")}, nullptr, "elf32-little", "unknown"},
      {{fixture("mips-be.o")}, nullptr, "elf32-big", "unknown"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    testrun::Result r = probe(c.args, c.yinttarget);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find("sections:")),
              std::string("format: object\ntarget: ") + c.target +
                  "\nflavour: ELF\narchitecture: " + c.arch + "\n");
  }
}

TEST(ArmProbe, NaclAndVxworksVectorsHaveNoNames) {
  for (const char *name : {"elf32-littlearm-nacl", "elf32-bigarm-nacl", "elf32-littlearm-vxworks",
                           "elf32-bigarm-vxworks"}) {
    testrun::Result r = probe({"-t", name, fixture("arm-v7.o")});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tov_probe: " + fixture("arm-v7.o") + ": invalid tov target\n") << name;
  }
}

}  // namespace
