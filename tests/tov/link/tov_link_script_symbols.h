#pragma once
// The symbols a default linker script defines for tov_link's ELF links
// (tov_link_script_symbols.cpp): the bounds of the array, unwind-table and IRELATIVE
// sections, the ends of text, data and the image, the start of the file header and of the
// executable. Each one is defined only when the link refers to it and no input defines
// it, as a script's PROVIDE does; some are hidden, as with PROVIDE_HIDDEN.

#include <vector>

#include "tests/tov/link/tov_link_layout.h"
#include "tov/elf/elflink.h"

class ScriptSymbols {
 public:
  // Once, before the dynamic sections are sized: notes the names that are referred to and
  // still undefined (or defined only by shared libraries) as definitions the link makes.
  // Nothing is made for a relocatable output.
  bool provide(tov_link_info &info);
  // After every layout: the values, from the output sections' addresses and sizes.
  bool evaluate(tov_link_info &info, const ElfLayout &layout);

  struct Provided {
    unsigned rule;  // the row of the symbol table
    elf_link_hash_entry *entry;
  };
  const std::vector<Provided> &provided() const { return provided_; }

 private:
  std::vector<Provided> provided_;
};
