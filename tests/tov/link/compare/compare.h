#pragma once
// Comparison of two links of the same inputs in meaning only. Addresses, section order
// and the order of ".dynsym" never count; what counts is:
//   - the defined global symbols with their binding, type and size;
//   - the target of every branch and call in each function, as a symbol, and in a
//     position-dependent executable the addresses its code builds (MOVW/MOVT pairs and
//     literal pools);
//   - the words of each data object: plain values, or the symbol or bytes they point to;
//   - the sections garbage collection removed (from the links' reports);
//   - DT_NEEDED and DT_SONAME;
//   - ".dynsym" as a multiset of (name, binding, type, defined, version);
//   - the dynamic relocations as a multiset of (type, symbol, or a RELATIVE's target);
//   - the defined and needed versions and the version of each defined dynamic symbol.
// Each file is also checked alone: ".hash" and ".gnu.hash" find every global ".dynsym" name and
// no absent one, and DT_RELCOUNT counts the leading relative relocations.
// Differences are readable lines; no lines means the links are equal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/tov/link/compare/elf-image.h"

namespace linkcmp {

struct CompareOptions {
  std::string label_a = "A", label_b = "B";
  // The removed sections of each link as "FILE:(SECTION)" (see removed_sections); compared
  // only when `compare_removed` is set.
  bool compare_removed = false;
  std::vector<std::string> removed_a, removed_b;
  // R_ARM_GLOB_DAT and R_ARM_JUMP_SLOT store the symbol's address as R_ARM_ABS32 does;
  // set, the three compare as R_ARM_ABS32 (for a link without GOT or PLT next to one
  // with them).
  bool alike_word_relocations = false;
  // Set, version definitions compare by name and kind only, not by the versions each
  // names as its predecessors (ld.lld writes no such dependencies).
  bool ignore_version_parents = false;
  // Names left out of the defined globals, ".dynsym" and the versions of each name (such
  // as the symbols one linker defines for every output and the other only on request).
  std::vector<std::string> ignored_symbols;
};

// The sections a link's garbage-collection report names, as "FILE:(SECTION)" with the
// file's directory dropped. Reads both "removing unused section 'FILE:(SECTION)'" and
// "removing unused section 'SECTION' in file 'FILE'" lines (the quotes of the first are
// optional); other lines are ignored.
std::vector<std::string> removed_sections(std::string_view report);

// The problems of one file alone, each line starting with `label` and ": ".
std::vector<std::string> check_image(const Image &image, const std::string &label);

// Every difference in meaning between two links, after the problems of each alone.
std::vector<std::string> compare_images(const Image &a, const Image &b,
                                        const CompareOptions &options = {});

// compare_images on two files by path; false, with the message in `error`, when one does
// not read or is a relocatable file.
bool compare_files(const std::string &a, const std::string &b, const CompareOptions &options,
                   std::vector<std::string> *lines, std::string *error);

// What the comparisons see of one file, a line per item in the forms of the difference
// lines, for reading a link by eye.
std::vector<std::string> describe_image(const Image &image);

// How an address of a linked image reads in meaning: "'NAME'" or "'NAME'+0xOFF" inside a
// symbol, "'NAME@plt'" for a PLT entry, otherwise the section and the bytes found there.
std::string describe_address(const Image &image, uint32_t addr);

// The GOT slot an ARM PLT entry at `addr` loads the PC from, by running its address
// arithmetic on ip (ADD ip, pc/ip, #imm; MOVW/MOVT ip; ADD ip, ip, pc; LDR pc, [ip, #imm]{!});
// empty when the words there are no such entry.
std::optional<uint32_t> plt_entry_slot(const Image &image, uint32_t addr);

}  // namespace linkcmp
