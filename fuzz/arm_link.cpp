// Linking arbitrary bytes through the ARM vectors: the input is one ARM ELF relocatable
// object, or two split at kSplit, linked by the test linker's ELF driver (the one tov_link
// runs) into a scratch output, every step of a link taken: symbols, the relocation scan, the
// collection, the merging of header flags and attributes, glue, erratum scans and veneers,
// mergeable sections, the dynamic sections, layout, branch stubs, unwind index edits and the
// final link. The first object's data byte (identification byte 5) picks "elf32-bigarm"
// when it says big-endian, "elf32-littlearm" otherwise; its padding byte 15 chooses the
// link: bit 0 leaves out --gc-sections, bits 1-2 give the output kind (static executable,
// PIE, relocatable, shared library), bits 3-7 each add one ARM link option.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string scratch = "/tmp/fuzz_arm_link." + std::to_string(getpid());
  const uint8_t *second =
      static_cast<const uint8_t *>(memmem(data, size, kSplit, sizeof kSplit - 1));
  const size_t first_size = second ? static_cast<size_t>(second - data) : size;
  std::vector<std::string> args = {"tov_link", "--target",
                                   size > 5 && data[5] == 2 ? "elf32-bigarm" : "elf32-littlearm"};
  const unsigned options = size > 15 ? data[15] : 0;
  if (!(options & 1)) args.push_back("--gc-sections");
  static const char *const kKinds[] = {"-static", "-pie", "-r", "-shared"};
  args.push_back(kKinds[options >> 1 & 3]);
  static const char *const kArmOptions[] = {"--use-blx", "--vfp11-denorm-fix=scalar",
                                            "--fix-stm32l4xx-629360=all", "--fix-v4bx-interworking",
                                            "--target1-rel"};
  for (unsigned i = 0; i < 5; ++i)
    if (options >> (3 + i) & 1) args.push_back(kArmOptions[i]);
  args.push_back("-o");
  args.push_back(scratch + ".out");
  args.push_back(scratch + ".a.o");
  if (!write_file(args.back(), data, first_size)) return 0;
  if (second) {
    second += sizeof kSplit - 1;
    args.push_back(scratch + ".b.o");
    if (!write_file(args.back(), second, size - static_cast<size_t>(second - data))) return 0;
  }
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  (void)tov_link_elf_run(static_cast<int>(argv.size() - 1), argv.data());
  unlink((scratch + ".out").c_str());
  return 0;
}
