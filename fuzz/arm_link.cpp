// Linking arbitrary bytes through the ARM vectors: the input is one ARM ELF relocatable
// object, or two, linked by the test linker's ELF driver (the one tov_link runs) into a
// scratch output, every step of a link taken: symbols, the relocation scan, the
// collection, the merging of header flags and attributes, glue, erratum scans and veneers,
// mergeable sections, the dynamic sections, layout, branch stubs, unwind index edits,
// import libraries and the final link. How the input's header chooses the vector, the
// output kind and the options: fuzz/arm-link-command.h.
//
// A secure-gateway veneer too far from its function ends the process with status 1, as
// the ARM back end does for that error; run with -fork=N -ignore_crashes=1 to go on past
// such inputs.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/arm-link-command.h"
#include "tests/tov/link/tov_link_elf.h"

namespace {

bool write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string scratch = "/tmp/fuzz_arm_link." + std::to_string(getpid());
  armlinkfuzz::Command c = armlinkfuzz::command_for(data, size, scratch);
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
