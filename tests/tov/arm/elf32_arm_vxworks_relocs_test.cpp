// Relocations kept in VxWorks outputs (--emit-relocs): in a program, a relocation against
// what a shared library defines and the program places itself -- the function's PLT
// entry, the variable's copy -- names the output section that holds it, its addend grown
// by the place's offset there; every other relocation keeps its symbol. A shared library,
// a relocatable link and a plain ARM program keep all symbols. The links are tov_link's,
// read back with tov_probe.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run.h"

namespace {

std::string fixture(const std::string &name) { return std::string(VXWORKS_FIXTURES) + "/" + name; }

struct Case {
  const char *name;
  std::vector<std::string> options;
  std::vector<std::string> inputs;
  std::vector<std::string> relocations;  // tov_probe's lines for ".text" and ".data"
};

// prog.o: _start calls lib_func (addend -8, the PC bias), takes lib_data in a MOVW/MOVT
// pair, calls own_func; its data holds lib_data + 4 and the address of a local label.
// In the program the function's PLT entry is the first, after the 16-byte PLT header of
// a VxWorks program: -8 + 16. The variable is copied to the start of ".dynbss". Both
// spellings of the option give these for the program.
const std::vector<std::string> kProgramRelocations = {
    "relocations .text: 4",
    "reloc offset=0x0 type=R_ARM_CALL symbol=.plt addend=0x8",
    "reloc offset=0x4 type=R_ARM_MOVW_ABS_NC symbol=.dynbss addend=0x0",
    "reloc offset=0x8 type=R_ARM_MOVT_ABS symbol=.dynbss addend=0x0",
    "reloc offset=0xc type=R_ARM_CALL symbol=own_func addend=0xfffffffffffffff8",
    "relocations .data: 2",
    "reloc offset=0x0 type=R_ARM_ABS32 symbol=.dynbss addend=0x4",
    "reloc offset=0x4 type=R_ARM_ABS32 symbol=.data addend=0x0",
};

const Case kCases[] = {
    {"VxWorks program",
     {"--target", "elf32-littlearm-vxworks", "-q"},
     {"prog.o", "libvx.so"},
     kProgramRelocations},
    {"VxWorks program, -q spelt --emit-relocs",
     {"--target", "elf32-littlearm-vxworks", "--emit-relocs"},
     {"prog.o", "libvx.so"},
     kProgramRelocations},
    // The library's symbols are not placed by a shared library: they stay.
    {"VxWorks shared library",
     {"--target", "elf32-littlearm-vxworks", "-shared", "-q"},
     {"piece.o", "libvx.so"},
     {
         "relocations .text: 1",
         "reloc offset=0x0 type=R_ARM_JUMP24 symbol=lib_func addend=0xfffffffffffffff8",
         "relocations .data: 2",
         "reloc offset=0x0 type=R_ARM_ABS32 symbol=lib_data addend=0x0",
         "reloc offset=0x4 type=R_ARM_ABS32 symbol=.data addend=0x8",
     }},
    {"VxWorks relocatable link",
     {"--target", "elf32-littlearm-vxworks", "-r"},
     {"prog.o"},
     {
         "relocations .text: 4",
         "reloc offset=0x0 type=R_ARM_CALL symbol=lib_func addend=0xfffffffffffffff8",
         "reloc offset=0x4 type=R_ARM_MOVW_ABS_NC symbol=lib_data addend=0x0",
         "reloc offset=0x8 type=R_ARM_MOVT_ABS symbol=lib_data addend=0x0",
         "reloc offset=0xc type=R_ARM_CALL symbol=own_func addend=0xfffffffffffffff8",
         "relocations .data: 2",
         "reloc offset=0x0 type=R_ARM_ABS32 symbol=lib_data addend=0x4",
         "reloc offset=0x4 type=R_ARM_ABS32 symbol=.data addend=0x0",
     }},
    {"plain ARM program",
     {"--target", "elf32-littlearm", "-q"},
     {"prog.o", "libvx.so"},
     {
         "relocations .text: 4",
         "reloc offset=0x0 type=R_ARM_CALL symbol=lib_func addend=0xfffffffffffffff8",
         "reloc offset=0x4 type=R_ARM_MOVW_ABS_NC symbol=lib_data addend=0x0",
         "reloc offset=0x8 type=R_ARM_MOVT_ABS symbol=lib_data addend=0x0",
         "reloc offset=0xc type=R_ARM_CALL symbol=own_func addend=0xfffffffffffffff8",
         "relocations .data: 2",
         "reloc offset=0x0 type=R_ARM_ABS32 symbol=lib_data addend=0x4",
         "reloc offset=0x4 type=R_ARM_ABS32 symbol=.data addend=0x0",
     }},
};

// The relocation lines of ".text" and ".data" in tov_probe's -r listing.
std::vector<std::string> code_and_data_relocations(const std::string &listing) {
  std::vector<std::string> lines;
  std::istringstream in(listing);
  bool wanted = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("relocations ", 0) == 0)
      wanted = line.rfind("relocations .text:", 0) == 0 || line.rfind("relocations .data:", 0) == 0;
    if (wanted) lines.push_back(line);
  }
  return lines;
}

TEST(ArmVxworksRelocs, KeptRelocationsOfEachOutput) {
  const std::string dir = testrun::scratch_dir("arm-vxworks-relocs");
  int serial = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir + "/out" + std::to_string(serial++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-o", out});
    for (const std::string &in : c.inputs) args.push_back(fixture(in));
    const testrun::Result link = testrun::run(TOV_LINK_PATH, args);
    ASSERT_EQ(link.status, 0) << link.err;
    EXPECT_EQ(link.err, "");
    const testrun::Result probe = testrun::run(TOV_PROBE_PATH, {"-r", out});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(code_and_data_relocations(probe.out), c.relocations);
  }
}

// The loader's copy of the PLT relocations is its own section, linked to the symbol
// table and relocating ".plt": the header's first word against _GLOBAL_OFFSET_TABLE_, each
// entry's word (12 bytes after the 16-byte header's end) against it with the slot's
// offset, and the entry's ".got.plt" slot against _PROCEDURE_LINKAGE_TABLE_.
TEST(ArmVxworksRelocs, UnloadedPltRelocationsOfAProgram) {
  const std::string out = testrun::scratch_dir("arm-vxworks-relocs") + "/unloaded";
  const testrun::Result link = testrun::run(
      TOV_LINK_PATH,
      {"--target", "elf32-littlearm-vxworks", "-o", out, fixture("prog.o"), fixture("libvx.so")});
  ASSERT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(link.err, "");
  const testrun::Result probe = testrun::run(TOV_PROBE_PATH, {"-r", out});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("relocations .plt: 3\n"
                           "reloc offset=0xc type=R_ARM_ABS32 symbol=_GLOBAL_OFFSET_TABLE_ "
                           "addend=0x0\n"
                           "reloc offset=0x18 type=R_ARM_ABS32 symbol=_GLOBAL_OFFSET_TABLE_ "
                           "addend=0xc\n"),
            std::string::npos)
      << probe.out;
  EXPECT_NE(probe.out.find("type=R_ARM_ABS32 symbol=_PROCEDURE_LINKAGE_TABLE_ addend=0x0"),
            std::string::npos);
}

}  // namespace
