#pragma once
// Candidates that format detection turns away from a file's first bytes. Most
// recognizers start by reading a few bytes from the start of the file and refuse it when
// a magic number, an ELF class or byte order, or the first character of a text format is
// not theirs; such a refusal sets "wrong format", prints nothing and allocates nothing.
// Detection reads the first bytes once and asks each candidate's row whether its
// recognizer would refuse them, instead of letting every recognizer seek and read them
// again.
//
// A row sits beside its recognizer and shares its test; the rows are reached through a
// table keyed by the recognizer itself, so a target vector that borrows a recognizer
// borrows its row too.

#include <cstddef>
#include <span>

#include "tov/target.h"

// One recognizer's early refusal: given the first `needed` bytes of the file (at least;
// the recognizer's first read), whether it refuses them with "wrong format" before doing
// anything else. Of the target it may look at the byte orders only: detection gives
// candidates of the same recognizer and byte orders the same answer, and candidates of
// the same recognizer whatever their byte orders when `ignores_byte_orders` is set.
struct tov_early_refusal {
  tov_cleanup (*recognize)(tov *file);
  size_t needed;
  bool (*refuses)(const tov_target *target, std::span<const unsigned char> head);
  bool ignores_byte_orders = false;
};

extern const tov_early_refusal _tov_elf32_object_refusal;
extern const tov_early_refusal _tov_elf32_core_refusal;
extern const tov_early_refusal _tov_archive_refusal;
extern const tov_early_refusal _tov_srec_refusal;
extern const tov_early_refusal _tov_symbolsrec_refusal;
extern const tov_early_refusal _tov_ihex_refusal;
extern const tov_early_refusal _tov_tekhex_refusal;
// The recognizer of the formats a vector cannot be (text formats have no archives): it
// refuses every file without reading it.
extern const tov_early_refusal _tov_nothing_refusal;

// Every row, defined by the library's umbrella, which sees every layer.
extern const tov_early_refusal *const tov_early_refusals[];
extern const size_t tov_early_refusal_count;

// The first bytes of the file being detected, read at most once per detection.
struct tov_first_bytes {
  unsigned char bytes[64];
  size_t count;         // bytes read (fewer at the end of the file)
  bool loaded;          // the read was made
  bool head_read_once;  // a recognizer with a row has run and read the head itself
};

// Whether `target`'s recognizer for `wanted` would refuse the file from its first bytes
// alone; when so, the error is "wrong format", as the recognizer leaves it. The first
// candidate with a row reads the head itself (a file matched at once costs no extra
// read); the bytes are read here for the second one. Whatever the read leaves in the
// error code is put back. A file shorter than a recognizer's first read is left to it.
bool _tov_refused_by_first_bytes(tov *file, const tov_target *target, tov_format wanted,
                                 tov_first_bytes *first);

// The same question for a detection that reads the first bytes at once (when not read
// yet) and leaves the error code alone: format detection answers a search for an
// archive or a core file that every candidate would refuse without running any.
bool _tov_loaded_bytes_refused(tov *file, const tov_target *target, tov_format wanted,
                               tov_first_bytes *first);

// Whether detection's early refusal answers candidates `a` and `b` alike for `wanted`:
// they share the recognizer, and their byte orders too unless its refusal ignores them.
bool _tov_refused_alike(const tov_target *a, const tov_target *b, tov_format wanted);

// On by default; tests turn them off to compare detection with and without them.
extern bool _tov_early_refusal_enabled;
extern bool _tov_refused_search_shortcut_enabled;
