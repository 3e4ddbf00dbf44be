#pragma once
// An ARM link as far as the library takes it without the final link: an output file
// opened for writing with its ARM link table made by the vector's new_link_table slot,
// and the link information that points at both.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/common/run.h"
#include "tov/arm/elf32-arm-link.h"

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

}  // namespace armtest
