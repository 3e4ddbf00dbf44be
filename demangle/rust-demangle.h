#pragma once
// The streaming form of the Rust demangler: the decoded text reaches `emit` in pieces, so
// callers that write the name straight to a stream need not collect it first.

#include <cstddef>
#include <cstdint>

using rdem_emit_fn = void (*)(const char *text, size_t len, void *arg);

// 1 when the whole name was demangled (its text having gone to `emit`), else 0. Text may
// already have reached `emit` before a failure is found; the caller discards it then.
// Of the option word only DEMANGLE_OPT_VERBOSE and DEMANGLE_OPT_UNLIMITED_DEPTH matter.
int demangle_rust_callback(const char *mangled, uint32_t options, rdem_emit_fn emit,
                           void *emit_arg);
