// Linking arbitrary bytes through the ARM vectors: the input is one ARM ELF relocatable
// object, or two, linked by the test linker's ELF driver (the one tov_link runs) into a
// scratch output, every step of a link taken: symbols, the relocation scan, the
// collection, the merging of header flags and attributes, glue, erratum scans and veneers,
// mergeable sections, the dynamic sections, layout, branch stubs, unwind index edits,
// import libraries and the final link. How the input's header chooses the vector, the
// output kind and the options: fuzz/arm-link-command.h.
//
// A secure-gateway veneer too far from its function ends a linker's process; here the
// back end's ending routine returns instead, and the link fails. Inputs whose sections
// claim more than 16 MiB or an alignment above 64 KiB are not linked: the test linker
// holds its output in memory, and such a layout is gigabytes of ordinary output.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/arm-link-command.h"
#include "tests/tov/link/tov_link_elf.h"
#include "tov/arm/elf32-arm-stubs.h"
#include "tov/cursor.h"

namespace {

bool write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// Whether an ELF32 object's section headers stay within what the driver links: every
// section at most 16 MiB and aligned to at most 64 KiB, and its common symbols (which the
// link places in sections of their own) at most 16 MiB together. Anything else (not ELF32,
// headers or symbols out of the file) is left to the link to refuse.
bool modest_sections(const uint8_t *data, size_t size) {
  constexpr uint64_t kMaxSize = uint64_t{16} << 20;
  constexpr uint64_t kMaxAlign = uint64_t{64} << 10;
  if (size < 52 || data[4] != 1) return true;
  tov_io::ByteCursor c(std::span<const unsigned char>(data, size), data[5] == 2);
  c.seek(32);
  const uint32_t shoff = c.u32();
  c.seek(46);
  const uint16_t shentsize = c.u16();
  const uint16_t shnum = c.u16();
  if (!c.ok() || shentsize < 40) return true;
  constexpr uint16_t kCommonIndex = 0xfff2;
  uint64_t common_bytes = 0;
  for (uint32_t i = 0; i < shnum; ++i) {
    c.seek(uint64_t{shoff} + uint64_t{i} * shentsize + 4);
    const uint32_t sh_type = c.u32();
    c.skip(8);
    const uint32_t sh_offset = c.u32();
    const uint32_t sh_size = c.u32();
    c.skip(8);
    const uint32_t sh_addralign = c.u32();
    if (!c.ok()) return true;
    if (sh_size > kMaxSize || sh_addralign > kMaxAlign) return false;
    if (sh_type != 2) continue;  // SHT_SYMTAB
    tov_io::ByteCursor symbols(std::span<const unsigned char>(data, size), data[5] == 2);
    for (uint64_t at = sh_offset; at + 16 <= uint64_t{sh_offset} + sh_size; at += 16) {
      symbols.seek(at + 8);
      const uint32_t st_size = symbols.u32();
      symbols.skip(2);
      const uint16_t st_shndx = symbols.u16();
      if (!symbols.ok()) break;
      if (st_shndx == kCommonIndex) common_bytes += st_size;
    }
  }
  return common_bytes <= kMaxSize;
}

void go_on(int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string scratch = "/tmp/fuzz_arm_link." + std::to_string(getpid());
  elf32_arm_end_process = go_on;
  armlinkfuzz::Command c = armlinkfuzz::command_for(data, size, scratch);
  for (const armlinkfuzz::InputFile &f : c.files)
    if (!modest_sections(f.data, f.size)) return 0;
  for (const armlinkfuzz::InputFile &f : c.files)
    if (!write_file(f.path, f.data, f.size)) return 0;
  std::vector<char *> argv;
  for (std::string &a : c.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  (void)tov_link_elf_run(static_cast<int>(argv.size() - 1), argv.data());
  unlink(c.output.c_str());
  if (!c.import_library.empty()) unlink(c.import_library.c_str());
  return 0;
}
