#pragma once
// What programs may ask of ELF files beyond the target vector: the width of the file's
// addresses. The rest of the ELF layer's headers are private to the library.

#include "tov/types.h"

// For an ELF file: true, with the bits of an address of its class (64 when the back end
// has no class record) and whether its back end sign-extends addresses. False for files
// of other formats.
bool tov_elf_address_width(const tov *file, unsigned *bits, bool *sign_extended);
