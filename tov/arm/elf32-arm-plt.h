#pragma once
// The "@plt" synthetic symbols of the plain ARM vectors (elf32-arm-plt.cpp).

#include "tov/elf/elf-tov.h"

// The size of the PLT header that begins with `first_word`: 20 for the ARM header, 16 for
// the Thumb-2 one, -1 for anything else.
long elf32_arm_plt_header_length(uint32_t first_word);
// The same for the PLT contents of `file` (`size` bytes): -1 when fewer than 4; the first
// word is read little-endian in a BE8 image, else in the file's data byte order.
long elf32_arm_plt_header_length(tov *file, const tov_byte *plt, tov_size_type size);
// The make_synthetic_symbols slot: a "name@plt" symbol at each PLT entry of an executable
// or shared object, in one tov_malloc block the caller frees; -1 when the relocations or
// the PLT cannot be read or the PLT header is not recognised.
long elf32_arm_make_plt_symbols(tov *file, long count, asymbol **symbols, long dynamic_count,
                                asymbol **dynamic_symbols, asymbol **result);
