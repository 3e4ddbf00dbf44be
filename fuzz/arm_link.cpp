// Linking arbitrary bytes through the ARM vectors: the input is one ARM ELF relocatable
// object, or two split at kSplit, linked by the test linker's ELF driver (the one tov_link
// runs) into a scratch output, every step of a link taken: symbols, the relocation scan, the
// collection, the merging of header flags and attributes, glue, erratum scans and veneers,
// mergeable sections, the dynamic sections, layout, branch stubs, unwind index edits and the
// final link.
//
// The first object's header chooses the link, in bytes the ELF identification leaves as
// padding (ordinary objects have zeros there, which give a plain link):
// - byte 5 (the data encoding): big-endian vectors when it says big-endian;
// - byte 13, bits 0-1: the vector's variant: plain, FDPIC, NaCl, VxWorks; bit 2: the
//   second object is read as the input import library (--in-implib), not linked;
// - byte 14: each bit adds one more ARM link option (kMoreOptions); with --cmse-implib the
//   link also writes an import library (--out-implib);
// - byte 15: bit 0 leaves out --gc-sections, bits 1-2 give the output kind (static
//   executable, PIE, relocatable, shared library), bits 3-7 each add one ARM link option
//   (kOptions).
// An option the driver does not take (not built yet) is left out rather than refused.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/link/tov_link_arm.h"
#include "tests/tov/link/tov_link_elf.h"
#include "tov/tov.h"

namespace {

constexpr char kSplit[] = "--tov-fuzz-split--";

bool write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// The vectors by variant, little-endian then big-endian.
const char *const kVectors[4][2] = {
    {"elf32-littlearm", "elf32-bigarm"},
    {"elf32-littlearm-fdpic", "elf32-bigarm-fdpic"},
    {"elf32-littlearm-nacl", "elf32-bigarm-nacl"},
    {"elf32-littlearm-vxworks", "elf32-bigarm-vxworks"},
};

const char *const kOptions[] = {"--use-blx", "--vfp11-denorm-fix=scalar",
                                "--fix-stm32l4xx-629360=all", "--fix-v4bx-interworking",
                                "--target1-rel"};
const char *const kMoreOptions[] = {
    "--fix-cortex-a8", "--no-fix-cortex-a8",        "--be8",         "--no-merge-exidx-entries",
    "--emit-relocs",   "--vfp11-denorm-fix=vector", "--cmse-implib", "--fix-stm32l4xx-629360",
    "--pic-veneer",
};
static_assert(sizeof kOptions / sizeof kOptions[0] == 5);

// Whether the driver takes an option: the ARM options by the ARM parser; of the others,
// only --emit-relocs is chosen here, which the driver has always taken.
bool taken(const char *option) {
  if (strcmp(option, "--emit-relocs") == 0) return true;
  ArmLinkOptions scratch;
  return arm_parse_option(option, scratch, nullptr) == ArmOptionParse::taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string scratch = "/tmp/fuzz_arm_link." + std::to_string(getpid());
  // Byte 14 has eight bits: the ninth option rides with the eighth.
  static const std::vector<bool> more_taken = [] {
    std::vector<bool> t;
    for (const char *o : kMoreOptions) t.push_back(taken(o));
    return t;
  }();
  const uint8_t *second =
      static_cast<const uint8_t *>(memmem(data, size, kSplit, sizeof kSplit - 1));
  const size_t first_size = second ? static_cast<size_t>(second - data) : size;
  auto header = [&](size_t i) -> unsigned { return first_size > i ? data[i] : 0; };
  const bool big = header(5) == 2;
  std::vector<std::string> args = {"tov_link", "--target", kVectors[header(13) & 3][big]};
  const unsigned options = header(15);
  if (!(options & 1)) args.push_back("--gc-sections");
  static const char *const kKinds[] = {"-static", "-pie", "-r", "-shared"};
  args.push_back(kKinds[options >> 1 & 3]);
  for (unsigned i = 0; i < 5; ++i)
    if (options >> (3 + i) & 1) args.push_back(kOptions[i]);
  const unsigned more = header(14);
  for (unsigned i = 0; i < sizeof kMoreOptions / sizeof kMoreOptions[0]; ++i)
    if (more >> (i < 8 ? i : 7) & 1 && more_taken[i]) args.push_back(kMoreOptions[i]);
  const bool implib_options = taken("--out-implib=x");
  if (implib_options && more >> 6 & 1 && more_taken[6]) {
    args.push_back("--out-implib");
    args.push_back(scratch + ".implib");
  }
  const bool in_implib = implib_options && second && header(13) >> 2 & 1;
  args.push_back("-o");
  args.push_back(scratch + ".out");
  args.push_back(scratch + ".a.o");
  if (!write_file(args.back(), data, first_size)) return 0;
  if (second) {
    second += sizeof kSplit - 1;
    if (in_implib) args.push_back("--in-implib");
    args.push_back(scratch + ".b.o");
    if (!write_file(args.back(), second, size - static_cast<size_t>(second - data))) return 0;
  }
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  (void)tov_link_elf_run(static_cast<int>(argv.size() - 1), argv.data());
  unlink((scratch + ".out").c_str());
  unlink((scratch + ".implib").c_str());
  return 0;
}
