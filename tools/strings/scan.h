#pragma once
// Finding and printing the runs of printable characters: the default scanner over 7-bit,
// 8-bit, 16-bit and 32-bit characters, and the UTF-8 displays chosen by "-U". Reads the
// option state strings_options and writes to standard output.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tov/types.h"

// Bytes read from a stream at a time: small enough that each block is still in the cache
// when it is scanned.
inline constexpr size_t kScanReadSize = 64 * 1024;

// Scans `length` bytes at `buffer` (none when buffer is NULL), then the stream (none when
// NULL) to its end. `position` is the file position of the first byte; "-f" prints
// `file_name`. The stream is read through its descriptor in large blocks, so it must not
// hold buffered input (a freshly opened file, or standard input not read before).
void scan_printable_runs(const char *file_name, std::FILE *stream, file_ptr position,
                         int32_t length, const char *buffer);

// The same for a memory block of any size, writing to `out` and reading the stream
// `read_size` bytes at a time: for section contents of 2 GiB and more, and for putting the
// ends of the reads anywhere.
void scan_printable_runs_to(std::FILE *out, const char *file_name, std::FILE *stream,
                            file_ptr position, const tov_byte *block, size_t length,
                            size_t read_size = kScanReadSize);

// Writes one well-formed UTF-8 sequence to standard output in the current "-U" display;
// returns its length in bytes (2, 3 or 4, from the lead byte).
unsigned show_utf8_sequence(const tov_byte *sequence);
