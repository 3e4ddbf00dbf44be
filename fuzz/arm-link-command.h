#pragma once
// The tov_link command line that fuzz_arm_link runs for one input, shared with the test
// that links the corpus's reproducers: the input is one ARM ELF relocatable object, or two
// split at kArmLinkSplit, and the first object's header chooses the link in bytes the ELF
// identification leaves as padding (ordinary objects have zeros there, which give a plain
// link):
// - byte 5 (the data encoding): big-endian vectors when it says big-endian;
// - byte 13, bits 0-1: the vector's variant: plain, FDPIC, NaCl, VxWorks; bit 2: the
//   second object is read as the input import library (--in-implib), not linked;
// - byte 14: each bit adds one more ARM link option (kMoreOptions; the ninth rides with
//   the eighth); with --cmse-implib the link also writes an import library (--out-implib);
// - byte 15: bit 0 leaves out --gc-sections, bits 1-2 give the output kind (static
//   executable, PIE, relocatable, shared library), bits 3-7 each add one ARM link option
//   (kOptions).
// An option the driver does not take (not built yet) is left out rather than refused.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/link/tov_link_arm.h"

namespace armlinkfuzz {

inline constexpr char kArmLinkSplit[] = "--tov-fuzz-split--";

// One file the command reads: its path and the bytes of the input it holds.
struct InputFile {
  std::string path;
  const uint8_t *data;
  size_t size;
};

struct Command {
  std::vector<std::string> args;  // argv, "tov_link" first
  std::vector<InputFile> files;   // to write before the link runs
  std::string output, import_library;
};

// Whether the driver takes an option: the ARM options by the ARM parser; of the others,
// only --emit-relocs is chosen here, which the driver has always taken.
inline bool taken(const char *option) {
  if (strcmp(option, "--emit-relocs") == 0) return true;
  ArmLinkOptions scratch;
  return arm_parse_option(option, scratch, nullptr) == ArmOptionParse::taken;
}

// The command for `data`, its files named after `scratch`.
inline Command command_for(const uint8_t *data, size_t size, const std::string &scratch) {
  static const char *const kVectors[4][2] = {
      {"elf32-littlearm", "elf32-bigarm"},
      {"elf32-littlearm-fdpic", "elf32-bigarm-fdpic"},
      {"elf32-littlearm-nacl", "elf32-bigarm-nacl"},
      {"elf32-littlearm-vxworks", "elf32-bigarm-vxworks"},
  };
  static const char *const kKinds[] = {"-static", "-pie", "-r", "-shared"};
  static const char *const kOptions[] = {"--use-blx", "--vfp11-denorm-fix=scalar",
                                         "--fix-stm32l4xx-629360=all", "--fix-v4bx-interworking",
                                         "--target1-rel"};
  static const char *const kMoreOptions[] = {
      "--fix-cortex-a8", "--no-fix-cortex-a8",        "--be8",         "--no-merge-exidx-entries",
      "--emit-relocs",   "--vfp11-denorm-fix=vector", "--cmse-implib", "--fix-stm32l4xx-629360",
      "--pic-veneer",
  };
  constexpr size_t kMoreCount = sizeof kMoreOptions / sizeof kMoreOptions[0];
  static const std::vector<bool> more_taken = [] {
    std::vector<bool> t;
    for (const char *o : kMoreOptions) t.push_back(taken(o));
    return t;
  }();
  static const bool implib_options = taken("--out-implib=x");

  const auto *second =
      static_cast<const uint8_t *>(memmem(data, size, kArmLinkSplit, sizeof kArmLinkSplit - 1));
  const size_t first_size = second ? static_cast<size_t>(second - data) : size;
  auto header = [&](size_t i) -> unsigned { return first_size > i ? data[i] : 0; };
  Command c;
  c.output = scratch + ".out";
  c.args = {"tov_link", "--target", kVectors[header(13) & 3][header(5) == 2]};
  const unsigned options = header(15);
  if (!(options & 1)) c.args.push_back("--gc-sections");
  c.args.push_back(kKinds[options >> 1 & 3]);
  for (unsigned i = 0; i < 5; ++i)
    if (options >> (3 + i) & 1) c.args.push_back(kOptions[i]);
  const unsigned more = header(14);
  for (size_t i = 0; i < kMoreCount; ++i)
    if (more >> (i < 8 ? i : 7) & 1 && more_taken[i]) c.args.push_back(kMoreOptions[i]);
  if (implib_options && more >> 6 & 1 && more_taken[6]) {
    c.import_library = scratch + ".implib";
    c.args.push_back("--out-implib");
    c.args.push_back(c.import_library);
  }
  c.args.push_back("-o");
  c.args.push_back(c.output);
  c.files.push_back({scratch + ".a.o", data, first_size});
  c.args.push_back(c.files.back().path);
  if (second) {
    second += sizeof kArmLinkSplit - 1;
    if (implib_options && header(13) >> 2 & 1) c.args.push_back("--in-implib");
    c.files.push_back({scratch + ".b.o", second, size - static_cast<size_t>(second - data)});
    c.args.push_back(c.files.back().path);
  }
  return c;
}

}  // namespace armlinkfuzz
