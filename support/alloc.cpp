/*
 * Wraps the C allocators so that a caller gets either usable memory or the end of the process. A
 * failed request goes to report_alloc_failure, which prints its message and leaves through
 * exit_with_cleanup, so the clean-up hook runs on that path too. The blocks come straight from the
 * malloc family and are released with std::free.
 */
#include "support/alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sup {

exit_cleanup_fn exit_cleanup_hook = nullptr;
const char *alloc_failure_name = "";

void exit_with_cleanup(int status) {
  if (exit_cleanup_hook != nullptr) exit_cleanup_hook(status);
  std::exit(status);
}

void set_alloc_failure_name(const char *name) { alloc_failure_name = name; }

void report_alloc_failure(size_t size) {
  // The name may have been set to NULL, which reads here as "" and also drops the ": " separator.
  const char *name = alloc_failure_name != nullptr ? alloc_failure_name : "";
  std::fprintf(stderr, "\n%s%sout of memory allocating %lu bytes\n", name, *name ? ": " : "",
               static_cast<unsigned long>(size));
  exit_with_cleanup(1);
}

void *checked_malloc(size_t size) {
  if (size == 0) size = 1;
  void *p = std::malloc(size);
  if (p == nullptr) report_alloc_failure(size);
  return p;
}

void *checked_calloc(size_t count, size_t size) {
  // Either factor being zero turns the request into one element of one byte, so (0, 16) becomes
  // (1, 1).
  if (count == 0 || size == 0) count = size = 1;
  void *p = std::calloc(count, size);
  // The product only feeds the message; an absurd request may wrap there.
  if (p == nullptr) report_alloc_failure(static_cast<size_t>(uint64_t{count} * uint64_t{size}));
  return p;
}

void *checked_realloc(void *old, size_t size) {
  if (size == 0) size = 1;
  void *p = old != nullptr ? std::realloc(old, size) : std::malloc(size);
  if (p == nullptr) report_alloc_failure(size);
  return p;
}

char *checked_strdup(const char *text) {
  size_t n = std::strlen(text) + 1;
  char *copy = static_cast<char *>(checked_malloc(n));
  std::memcpy(copy, text, n);
  return copy;
}

const char *strerror_or_number(int errnum) {
  // One buffer serves all calls, so a later unknown number overwrites the text returned earlier.
  static char buffer[32];
  const char *text = std::strerror(errnum);
  if (text != nullptr) return text;
  std::snprintf(buffer, sizeof buffer, "undocumented error #%d", errnum);
  return buffer;
}

}  // namespace sup
