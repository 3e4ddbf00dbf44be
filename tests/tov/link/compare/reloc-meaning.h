#pragma once
// What each relocation of a link's inputs came to in a linked image, one readable line per
// relocation, so that two links of the same inputs compare relocation by relocation:
//   - branches and calls: the destination as a symbol (or symbol+offset) and the state
//     the branch arrives in, decoded from the linked instruction;
//   - data words: the address the word holds, as a symbol or the bytes found there;
//   - MOVW/MOVT pairs: the address the pair builds;
//   - GOT accesses (GOT_PREL, GOT32, GOTOFF32, GOTPC): what the GOT entry holds, the data
//     reached from the GOT's origin, or that the origin is reached;
//   - TLS accesses: the thread-local variable a general-dynamic pair, an initial-exec
//     entry, a local-dynamic offset or a local-exec offset names, and the module number.
// A relocation is placed in the image through the nearest named symbol before it in its
// input section, found by name in the image. Sections the linkers build their own way
// (".ARM.exidx") and the TLS descriptor sequences (which each linker rewrites) are left
// out of the lines.

#include <string>
#include <vector>

#include "tests/tov/link/compare/elf-image.h"

namespace linkcmp {

struct RelocMeaningOptions {
  // The image holds every relocated field in little-endian order whatever the file's byte
  // order, and took the inputs' addends in that order too (how ld.lld 14 links big-endian
  // ARM objects): its fields and the addends are read so, and the true addend put back.
  bool fields_little = false;
};

// The lines for every relocation of the given relocatable inputs, in input order; false
// with a message when an input does not read.
bool relocation_meanings(const std::vector<std::string> &inputs, const Image &image,
                         const RelocMeaningOptions &options, std::vector<std::string> *lines,
                         std::string *error);

// The lines that differ between two such lists (of the same inputs), labelled.
std::vector<std::string> relocation_differences(const std::vector<std::string> &a,
                                                const std::vector<std::string> &b,
                                                const std::string &label_a,
                                                const std::string &label_b);

}  // namespace linkcmp
