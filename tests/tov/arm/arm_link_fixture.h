#pragma once
// An ARM link as far as the library takes it without the final link: an output file
// opened for writing with its ARM link table made by the vector's new_link_table slot,
// and the link information that points at both.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/common/run.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/hash.h"

namespace armtest {

struct LinkOutput {
  LinkOutput(const tov_target *target = &elf32_littlearm_target, flagword file_flags = 0) {
    static int serial = 0;
    path = testrun::scratch_dir("arm-link") + "/out" + std::to_string(serial++);
    output = tov_open_for_writing(path.c_str(), target->name);
    // The NaCl and VxWorks vectors have no name to open by.
    if (!output) {
      output = tov_open_for_writing(path.c_str(), "elf32-littlearm");
      if (output) output->target = target;
    }
    if (!output || !tov_set_format(output, TOV_FORMAT_OBJECT) ||
        (file_flags && !tov_set_file_flags(output, file_flags))) {
      ADD_FAILURE() << "cannot make the output " << path;
      return;
    }
    info.output_file = output;
    info.link_table = output->target->new_link_table(output);
    EXPECT_NE(info.link_table, nullptr);
  }
  ~LinkOutput() {
    if (output) tov_close_without_writing(output);
  }
  LinkOutput(const LinkOutput &) = delete;
  LinkOutput &operator=(const LinkOutput &) = delete;

  elf32_arm_link_table *table() { return elf32_arm_table_of(&info); }
  bool merge(tov *input) { return output->target->merge_file_private(input, &info); }
  uint64_t &flags() { return elf_file_data_of(output)->header.e_flags; }

  std::string path;
  tov *output = nullptr;
  tov_link_info info{};
};

// A stub entry made by hand in the table's stub hash: the stub `name` at `offset` of
// `section`, of `type` with its template words and size, its symbol named as the stub;
// null where the hash cannot take it.
inline elf32_arm_stub_entry *add_stub(elf32_arm_link_table *table, const char *name,
                                      asection *section, uint64_t offset, elf32_arm_stub_type type,
                                      const elf32_arm_stub_insn *words, int32_t count,
                                      int32_t size) {
  auto *stub = reinterpret_cast<elf32_arm_stub_entry *>(
      tov_hash_lookup(&table->stub_hash, name, true, true));
  if (!stub) return nullptr;
  stub->section = section;
  stub->offset = offset;
  stub->stub_type = type;
  stub->stub_template = words;
  stub->template_words = count;
  stub->size = size;
  stub->symbol_name = const_cast<char *>(stub->root.string);
  return stub;
}

}  // namespace armtest
