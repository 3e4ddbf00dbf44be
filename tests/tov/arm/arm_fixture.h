#pragma once
// Helpers of the ARM back end's tests: bare ARM file objects with their ELF data, the
// fixture files made by fixtures/make-fixtures.sh, and a collector of library messages.

#include <gtest/gtest.h>

#include <string>

#include "tests/tov/file_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/arm/elf32-arm.h"

namespace armtest {

// A readable file object of an ARM vector with the ARM per-file data made, as the
// recogniser makes it.
inline tovtest::FilePtr arm_file(const tov_target *target = &elf32_littlearm_target) {
  tovtest::FilePtr file = tovtest::bare_file(target);
  EXPECT_TRUE(target->init_new_file[TOV_FORMAT_OBJECT](file.get()));
  return file;
}

inline elf32_arm_file_data *arm_data(tov *file) {
  return static_cast<elf32_arm_file_data *>(file->format_data);
}

inline std::string fixture(const std::string &name) {
  return std::string(TOV_SOURCE_DIR) + "/tests/tov/arm/fixtures/" + name;
}

using tovtest::Messages;

}  // namespace armtest
