#pragma once
// A test back end for links: target vectors "elf32-testarm" and "elf32-testbigarm" made
// like the ARM ones (they recognise EM_ARM files) but with a target id of their own, an
// ELF link table, and just the link hooks that entering symbols needs. They are never in
// the detection list: a test opens its inputs with them (tov_open_with_vector).

#include "tov/elf/elflink.h"
#include "tov/target.h"

inline constexpr uint32_t TEST_DOUBLE_TARGET_ID = 42;

const tov_target *test_double_little_target();
const tov_target *test_double_big_target();
// By name ("elf32-testarm", "elf32-testbigarm"); null for other names.
const tov_target *test_double_target(const char *name);

// What the double's check_relocs counted: R_ARM_ABS32 relocations that need a dynamic
// relocation (in position-independent outputs, or against a shared library's symbol).
struct test_double_counts {
  unsigned dynamic_abs32 = 0;
  unsigned add_symbol_calls = 0;
  unsigned create_dynamic_sections_calls = 0;
};
test_double_counts &test_double_counters();

// The double's relocate_section hook (test-double-relocate.cpp): R_ARM_NONE, ABS32, REL32,
// PREL31, CALL, JUMP24, THM_CALL, THM_JUMP24 (in range; an ARM call into Thumb code or a
// Thumb call into ARM code becomes BLX, a jump between the states is an error), the ARM
// MOVW/MOVT relocations, TARGET1 (absolute), TARGET2 (relative) and V4BX (left alone).
// Any other relocation is an error that names it. In a relocatable link only the
// in-place addends against section symbols move with their sections.
int test_double_relocate_section(tov *output, tov_link_info *info, tov *input, asection *section,
                                 tov_byte *contents, Elf_Internal_Rela *relocs,
                                 Elf_Internal_Sym *local_syms, asection **local_sections);
// ".rel.dyn" of the link's dynamic file; null when the link has none.
asection *test_double_dynamic_reloc_section(tov_link_info *info);
