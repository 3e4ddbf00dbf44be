#pragma once
// Checked allocation: the support routines, the tools and parts of the library never test an
// allocation result themselves; these allocators end the process with a fixed message when
// memory runs out. Also the process exit with its clean-up hook and a strerror that always
// yields a text.

#include <cstddef>

namespace sup {

// Called with the exit status by exit_with_cleanup before the process ends; NULL at start.
using exit_cleanup_fn = void (*)(int status);
extern exit_cleanup_fn exit_cleanup_hook;

// The program name shown in the out-of-memory message; "" until set_alloc_failure_name.
extern const char *alloc_failure_name;

[[noreturn]] void exit_with_cleanup(int status);

// Stores the pointer, not a copy: pass argv[0] or another string that outlives the process.
void set_alloc_failure_name(const char *name);

// "\n<name>: out of memory allocating <size> bytes\n" on standard error, then exit status 1.
[[noreturn]] void report_alloc_failure(size_t size);

// None of these returns NULL; a request of 0 bytes is served as 1.
void *checked_malloc(size_t size);
void *checked_calloc(size_t count, size_t size);
void *checked_realloc(void *old, size_t size);
char *checked_strdup(const char *text);

// strerror, or "undocumented error #N" (in a static buffer) when the C library has no text.
const char *strerror_or_number(int errnum);

}  // namespace sup
