#pragma once
// Catching the library's messages in unit tests: a stream callback for the formatter that
// appends to a std::string, an error hook that keeps each formatted message, a test that
// collects them, and a scoped collector.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "tov/tov.h"

namespace tovtest {

// A stream callback for _tov_doprnt; `stream` is the std::string the whole text is
// appended to, however long.
inline int append_to_string(void *stream, const char *format, ...) {
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n > 0) {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
    static_cast<std::string *>(stream)->append(text);
  }
  va_end(again);
  return n;
}

// The messages `collect` caught, in the order they were reported; tests clear it first.
inline std::vector<std::string> messages;

// An error hook for tov_install_error_hook: formats the message into `messages`.
inline void collect(const char *format, va_list ap) {
  std::string t;
  _tov_doprnt(append_to_string, &t, format, ap);
  messages.push_back(t);
}

// A test whose library messages go to `messages`, which each test starts empty.
class MessageTest : public testing::Test {
 protected:
  void SetUp() override {
    messages.clear();
    saved_hook_ = tov_install_error_hook(collect);
  }
  void TearDown() override { tov_install_error_hook(saved_hook_); }

 private:
  tov_error_handler_type saved_hook_ = nullptr;
};

// Collects the library's messages while it lives, one line per message, formatted by the
// library's own formatter so that "%pB" names the file.
class Messages {
 public:
  Messages() : saved_(tov_install_error_hook(hook)) { text().clear(); }
  ~Messages() { tov_install_error_hook(saved_); }
  Messages(const Messages &) = delete;
  Messages &operator=(const Messages &) = delete;
  static std::string &text() {
    static std::string s;
    return s;
  }
  const std::string &str() const { return text(); }

 private:
  static void hook(const char *format, va_list ap) {
    _tov_doprnt(append_to_string, &text(), format, ap);
    text() += '\n';
  }
  tov_error_handler_type saved_;
};

}  // namespace tovtest
