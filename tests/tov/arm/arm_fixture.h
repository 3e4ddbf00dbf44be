#pragma once
// Helpers of the ARM back end's tests: bare ARM file objects with their ELF data, the
// fixture files made by fixtures/make-fixtures.sh, and a collector of library messages.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "tests/tov/file_fixture.h"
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

// Collects the library's messages while it lives, one line per message.
class Messages {
 public:
  Messages() : saved_(tov_install_error_hook(hook)) { text().clear(); }
  ~Messages() { tov_install_error_hook(saved_); }
  static std::string &text() {
    static std::string s;
    return s;
  }

 private:
  static int append(void *stream, const char *format, ...) {
    char buffer[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    if (n > 0) static_cast<std::string *>(stream)->append(buffer);
    return n;
  }
  // The library's own formatter, so that "%pB" names the file.
  static void hook(const char *format, va_list ap) {
    _tov_doprnt(append, &text(), format, ap);
    text() += '\n';
  }
  tov_error_handler_type saved_;
};

}  // namespace armtest
