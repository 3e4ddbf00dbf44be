// The ARM relocation descriptions and their lookups. Rows are indexed by type; the empty
// rows (99, 112-128, 130, 131) stay in place so that the index is the type.

#include "tov/arm/elf32-arm-howto.h"

#include <strings.h>

#include <iterator>

#include "tov/elf/elf-symbols.h"

namespace {

// clang-format off
// Generated from the relocation table; one row per type, in type order.
// {type, size, bits, right shift, bit pos, overflow, negate, pc-relative, in place,
//  pc from field, addend only, addend mask, field mask, special handler, name}
const reloc_howto_type kArmMainHowtos[] = {
    {0, 0, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_NONE"},
    {1, 4, 24, 2, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0xffffff, 0xffffff, tov_elf_reloc_special_default, "R_ARM_PC24"},
    {2, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ABS32"},
    {3, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_REL32"},
    {4, 1, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDR_PC_G0"},
    {5, 2, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xffff, 0xffff, tov_elf_reloc_special_default, "R_ARM_ABS16"},
    {6, 4, 12, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xfff, 0xfff, tov_elf_reloc_special_default, "R_ARM_ABS12"},
    {7, 2, 5, 6, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x7e0, 0x7e0, tov_elf_reloc_special_default, "R_ARM_THM_ABS5"},
    {8, 1, 8, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xff, 0xff, tov_elf_reloc_special_default, "R_ARM_ABS8"},
    {9, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_SBREL32"},
    {10, 4, 24, 1, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0x7ff2fff, 0x7ff2fff, tov_elf_reloc_special_default, "R_ARM_THM_CALL"},
    {11, 2, 8, 1, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0xff, 0xff, tov_elf_reloc_special_default, "R_ARM_THM_PC8"},
    {12, 2, 32, 1, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_BREL_ADJ"},
    {13, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TLS_DESC"},
    {14, 0, 0, 0, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_SWI8"},
    {15, 4, 24, 2, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0xffffff, 0xffffff, tov_elf_reloc_special_default, "R_ARM_XPC25"},
    {16, 4, 24, 2, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0x7ff2fff, 0x7ff2fff, tov_elf_reloc_special_default, "R_ARM_THM_XPC22"},
    {17, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TLS_DTPMOD32"},
    {18, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TLS_DTPOFF32"},
    {19, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TLS_TPOFF32"},
    {20, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_COPY"},
    {21, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_GLOB_DAT"},
    {22, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_JUMP_SLOT"},
    {23, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_RELATIVE"},
    {24, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_GOTOFF32"},
    {25, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 1, 1, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_GOTPC"},
    {26, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_GOT32"},
    {27, 4, 24, 2, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 1, 0, 1, 0, 0xffffff, 0xffffff, tov_elf_reloc_special_default, "R_ARM_PLT32"},
    {28, 4, 24, 2, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0xffffff, 0xffffff, tov_elf_reloc_special_default, "R_ARM_CALL"},
    {29, 4, 24, 2, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0xffffff, 0xffffff, tov_elf_reloc_special_default, "R_ARM_JUMP24"},
    {30, 4, 24, 1, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0x7ff2fff, 0x7ff2fff, tov_elf_reloc_special_default, "R_ARM_THM_JUMP24"},
    {31, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_BASE_ABS"},
    {32, 4, 12, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xfff, 0xfff, tov_elf_reloc_special_default, "R_ARM_ALU_PCREL_7_0"},
    {33, 4, 12, 0, 8, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xfff, 0xfff, tov_elf_reloc_special_default, "R_ARM_ALU_PCREL_15_8"},
    {34, 4, 12, 0, 16, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xfff, 0xfff, tov_elf_reloc_special_default, "R_ARM_ALU_PCREL_23_15"},
    {35, 4, 12, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xfff, 0xfff, tov_elf_reloc_special_default, "R_ARM_LDR_SBREL_11_0"},
    {36, 4, 8, 0, 12, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xff000, 0xff000, tov_elf_reloc_special_default, "R_ARM_ALU_SBREL_19_12"},
    {37, 4, 8, 0, 20, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xff00000, 0xff00000, tov_elf_reloc_special_default, "R_ARM_ALU_SBREL_27_20"},
    {38, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TARGET1"},
    {39, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ROSEGREL32"},
    {40, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_V4BX"},
    {41, 4, 32, 0, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 0, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TARGET2"},
    {42, 4, 31, 0, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0x7fffffff, 0x7fffffff, tov_elf_reloc_special_default, "R_ARM_PREL31"},
    {43, 4, 16, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xf0fff, 0xf0fff, tov_elf_reloc_special_default, "R_ARM_MOVW_ABS_NC"},
    {44, 4, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xf0fff, 0xf0fff, tov_elf_reloc_special_default, "R_ARM_MOVT_ABS"},
    {45, 4, 16, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xf0fff, 0xf0fff, tov_elf_reloc_special_default, "R_ARM_MOVW_PREL_NC"},
    {46, 4, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 1, 0, 1, 0, 0xf0fff, 0xf0fff, tov_elf_reloc_special_default, "R_ARM_MOVT_PREL"},
    {47, 4, 16, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x40f70ff, 0x40f70ff, tov_elf_reloc_special_default, "R_ARM_THM_MOVW_ABS_NC"},
    {48, 4, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x40f70ff, 0x40f70ff, tov_elf_reloc_special_default, "R_ARM_THM_MOVT_ABS"},
    {49, 4, 16, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0x40f70ff, 0x40f70ff, tov_elf_reloc_special_default, "R_ARM_THM_MOVW_PREL_NC"},
    {50, 4, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 1, 0, 1, 0, 0x40f70ff, 0x40f70ff, tov_elf_reloc_special_default, "R_ARM_THM_MOVT_PREL"},
    {51, 4, 19, 1, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0x43f2fff, 0x43f2fff, tov_elf_reloc_special_default, "R_ARM_THM_JUMP19"},
    {52, 2, 6, 1, 0, COMPLAIN_OVERFLOW_UNSIGNED, 0, 1, 0, 1, 0, 0x2f8, 0x2f8, tov_elf_reloc_special_default, "R_ARM_THM_JUMP6"},
    {53, 4, 13, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_THM_ALU_PREL_11_0"},
    {54, 4, 13, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_THM_PC12"},
    {55, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ABS32_NOI"},
    {56, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_REL32_NOI"},
    {57, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ALU_PC_G0_NC"},
    {58, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ALU_PC_G0"},
    {59, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ALU_PC_G1_NC"},
    {60, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ALU_PC_G1"},
    {61, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ALU_PC_G2"},
    {62, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDR_PC_G1"},
    {63, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDR_PC_G2"},
    {64, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDRS_PC_G0"},
    {65, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDRS_PC_G1"},
    {66, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDRS_PC_G2"},
    {67, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDC_PC_G0"},
    {68, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDC_PC_G1"},
    {69, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDC_PC_G2"},
    {70, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ALU_SB_G0_NC"},
    {71, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ALU_SB_G0"},
    {72, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ALU_SB_G1_NC"},
    {73, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ALU_SB_G1"},
    {74, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_ALU_SB_G2"},
    {75, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDR_SB_G0"},
    {76, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDR_SB_G1"},
    {77, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDR_SB_G2"},
    {78, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDRS_SB_G0"},
    {79, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDRS_SB_G1"},
    {80, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDRS_SB_G2"},
    {81, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDC_SB_G0"},
    {82, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDC_SB_G1"},
    {83, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_LDC_SB_G2"},
    {84, 4, 16, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffff, 0xffff, tov_elf_reloc_special_default, "R_ARM_MOVW_BREL_NC"},
    {85, 4, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xffff, 0xffff, tov_elf_reloc_special_default, "R_ARM_MOVT_BREL"},
    {86, 4, 16, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffff, 0xffff, tov_elf_reloc_special_default, "R_ARM_MOVW_BREL"},
    {87, 4, 16, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x40f70ff, 0x40f70ff, tov_elf_reloc_special_default, "R_ARM_THM_MOVW_BREL_NC"},
    {88, 4, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x40f70ff, 0x40f70ff, tov_elf_reloc_special_default, "R_ARM_THM_MOVT_BREL"},
    {89, 4, 16, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x40f70ff, 0x40f70ff, tov_elf_reloc_special_default, "R_ARM_THM_MOVW_BREL"},
    {90, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, nullptr, "R_ARM_TLS_GOTDESC"},
    {91, 4, 24, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffffff, 0xffffff, tov_elf_reloc_special_default, "R_ARM_TLS_CALL"},
    {92, 4, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_TLS_DESCSEQ"},
    {93, 4, 24, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x7ff07ff, 0x7ff07ff, tov_elf_reloc_special_default, "R_ARM_THM_TLS_CALL"},
    {94, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_PLT32_ABS"},
    {95, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_GOT_ABS"},
    {96, 4, 32, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_GOT_PREL"},
    {97, 4, 12, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xfff, 0xfff, tov_elf_reloc_special_default, "R_ARM_GOT_BREL12"},
    {98, 4, 12, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xfff, 0xfff, tov_elf_reloc_special_default, "R_ARM_GOTOFF12"},
    {99, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {100, 4, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_vtable_reloc_noop, "R_ARM_GNU_VTENTRY"},
    {101, 4, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, "R_ARM_GNU_VTINHERIT"},
    {102, 2, 11, 1, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0x7ff, 0x7ff, tov_elf_reloc_special_default, "R_ARM_THM_JUMP11"},
    {103, 2, 8, 1, 0, COMPLAIN_OVERFLOW_SIGNED, 0, 1, 0, 1, 0, 0xff, 0xff, tov_elf_reloc_special_default, "R_ARM_THM_JUMP8"},
    {104, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, nullptr, "R_ARM_TLS_GD32"},
    {105, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TLS_LDM32"},
    {106, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TLS_LDO32"},
    {107, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, nullptr, "R_ARM_TLS_IE32"},
    {108, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, nullptr, "R_ARM_TLS_LE32"},
    {109, 4, 12, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xfff, 0xfff, tov_elf_reloc_special_default, "R_ARM_TLS_LDO12"},
    {110, 4, 12, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xfff, 0xfff, tov_elf_reloc_special_default, "R_ARM_TLS_LE12"},
    {111, 4, 12, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0xfff, 0xfff, tov_elf_reloc_special_default, "R_ARM_TLS_IE12GP"},
    {112, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {113, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {114, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {115, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {116, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {117, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {118, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {119, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {120, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {121, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {122, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {123, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {124, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {125, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {126, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {127, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {128, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {129, 2, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_THM_TLS_DESCSEQ"},
    {130, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {131, 1, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, nullptr, nullptr},
    {132, 2, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_THM_ALU_ABS_G0_NC"},
    {133, 2, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_THM_ALU_ABS_G1_NC"},
    {134, 2, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_THM_ALU_ABS_G2_NC"},
    {135, 2, 16, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_THM_ALU_ABS_G3_NC"},
    {136, 2, 16, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0x1f0ffe, 0x1f0ffe, tov_elf_reloc_special_default, "R_ARM_THM_BF16"},
    {137, 2, 12, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0x10ffe, 0x10ffe, tov_elf_reloc_special_default, "R_ARM_THM_BF12"},
    {138, 2, 18, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 1, 0, 1, 0, 0x7f0ffe, 0x7f0ffe, tov_elf_reloc_special_default, "R_ARM_THM_BF18"},
};
// Types 160 to 167, kept apart from the main table so that the gap from 139 to 159 needs no empty
// rows. The index is the type minus 160, so the rows must stay consecutive and in order: type 163
// is row 3, R_ARM_FUNCDESC. Every row here has a name, which elf32_arm_howto_for_name relies on
// when it compares without a null test. The columns are those listed above the main table and are
// filled by position, so two neighbouring 0/1 values that are swapped still compile.
const reloc_howto_type kArmExtraHowtos[] = {
    {160, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 1, 0, 0, 0xffffffff, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_IRELATIVE"},
    {161, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_GOTFUNCDESC"},
    {162, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_GOTOFFFUNCDESC"},
    {163, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_FUNCDESC"},
    {164, 4, 64, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_FUNCDESC_VALUE"},
    {165, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TLS_GD32_FDPIC"},
    {166, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TLS_LDM32_FDPIC"},
    {167, 4, 32, 0, 0, COMPLAIN_OVERFLOW_EITHER_SIGN, 0, 0, 0, 0, 0, 0x0, 0xffffffff, tov_elf_reloc_special_default, "R_ARM_TLS_IE32_FDPIC"},
};
// Types 252 to 255, the top of the range that an 8-bit type field can hold. Their size, bit count
// and masks are all zero, so these rows describe no bytes to change; they give the types a name
// and let elf32_arm_rel_howto_from_type accept them instead of reporting them as unsupported. The
// index is the type minus 252, so R_ARM_RPC24, type 254, must stay in row 2. As in the extra
// table, no row may lack a name.
const reloc_howto_type kArmObsoleteHowtos[] = {
    {252, 0, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_RREL32"},
    {253, 0, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_RABS32"},
    {254, 0, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_RPC24"},
    {255, 0, 0, 0, 0, COMPLAIN_OVERFLOW_NONE, 0, 0, 0, 0, 0, 0x0, 0x0, tov_elf_reloc_special_default, "R_ARM_RBASE"},
};
// Maps the library's generic relocation codes to ARM type numbers; elf32_arm_howto_for_code
// searches it from the top, so the order matters only where a code is repeated.
// TOV_RELOC_ARM_PLT32 appears twice, both times with 27, so either entry gives the same answer.
// The number in a Thumb branch code can differ from the one in the ARM name:
// TOV_RELOC_THUMB_PCREL_BRANCH12 goes to type 102, R_ARM_THM_JUMP11, whose 11-bit field and right
// shift of 1 cover a 12-bit byte offset, from -2048 to 2046. Some types, such as 20, R_ARM_COPY,
// have no code here and are reached by number or name.
constexpr elf32_arm_code_pair elf32_arm_generic_code_pairs[] = {
    {TOV_RELOC_NONE, 0},
    {TOV_RELOC_ARM_PCREL_BRANCH, 1},
    {TOV_RELOC_ARM_PCREL_CALL, 28},
    {TOV_RELOC_ARM_PCREL_JUMP, 29},
    {TOV_RELOC_ARM_PCREL_BLX, 15},
    {TOV_RELOC_THUMB_PCREL_BLX, 16},
    {TOV_RELOC_32, 2},
    {TOV_RELOC_32_PCREL, 3},
    {TOV_RELOC_8, 8},
    {TOV_RELOC_16, 5},
    {TOV_RELOC_ARM_OFFSET_IMM, 6},
    {TOV_RELOC_ARM_THUMB_OFFSET, 7},
    {TOV_RELOC_THUMB_PCREL_BRANCH25, 30},
    {TOV_RELOC_THUMB_PCREL_BRANCH23, 10},
    {TOV_RELOC_THUMB_PCREL_BRANCH12, 102},
    {TOV_RELOC_THUMB_PCREL_BRANCH20, 51},
    {TOV_RELOC_THUMB_PCREL_BRANCH9, 103},
    {TOV_RELOC_THUMB_PCREL_BRANCH7, 52},
    {TOV_RELOC_ARM_GLOB_DAT, 21},
    {TOV_RELOC_ARM_JUMP_SLOT, 22},
    {TOV_RELOC_ARM_RELATIVE, 23},
    {TOV_RELOC_ARM_GOTOFF, 24},
    {TOV_RELOC_ARM_GOTPC, 25},
    {TOV_RELOC_ARM_GOT_PREL, 96},
    {TOV_RELOC_ARM_GOT32, 26},
    {TOV_RELOC_ARM_PLT32, 27},
    {TOV_RELOC_ARM_TARGET1, 38},
    {TOV_RELOC_ARM_ROSEGREL32, 39},
    {TOV_RELOC_ARM_SBREL32, 9},
    {TOV_RELOC_ARM_PREL31, 42},
    {TOV_RELOC_ARM_TARGET2, 41},
    {TOV_RELOC_ARM_PLT32, 27},
    {TOV_RELOC_ARM_TLS_GOTDESC, 90},
    {TOV_RELOC_ARM_TLS_CALL, 91},
    {TOV_RELOC_ARM_THM_TLS_CALL, 93},
    {TOV_RELOC_ARM_TLS_DESCSEQ, 92},
    {TOV_RELOC_ARM_THM_TLS_DESCSEQ, 129},
    {TOV_RELOC_ARM_TLS_DESC, 13},
    {TOV_RELOC_ARM_TLS_GD32, 104},
    {TOV_RELOC_ARM_TLS_LDO32, 106},
    {TOV_RELOC_ARM_TLS_LDM32, 105},
    {TOV_RELOC_ARM_TLS_DTPMOD32, 17},
    {TOV_RELOC_ARM_TLS_DTPOFF32, 18},
    {TOV_RELOC_ARM_TLS_TPOFF32, 19},
    {TOV_RELOC_ARM_TLS_IE32, 107},
    {TOV_RELOC_ARM_TLS_LE32, 108},
    {TOV_RELOC_ARM_IRELATIVE, 160},
    {TOV_RELOC_ARM_GOTFUNCDESC, 161},
    {TOV_RELOC_ARM_GOTOFFFUNCDESC, 162},
    {TOV_RELOC_ARM_FUNCDESC, 163},
    {TOV_RELOC_ARM_FUNCDESC_VALUE, 164},
    {TOV_RELOC_ARM_TLS_GD32_FDPIC, 165},
    {TOV_RELOC_ARM_TLS_LDM32_FDPIC, 166},
    {TOV_RELOC_ARM_TLS_IE32_FDPIC, 167},
    {TOV_RELOC_VTABLE_INHERIT, 101},
    {TOV_RELOC_VTABLE_ENTRY, 100},
    {TOV_RELOC_ARM_MOVW, 43},
    {TOV_RELOC_ARM_MOVT, 44},
    {TOV_RELOC_ARM_MOVW_PCREL, 45},
    {TOV_RELOC_ARM_MOVT_PCREL, 46},
    {TOV_RELOC_ARM_THUMB_MOVW, 47},
    {TOV_RELOC_ARM_THUMB_MOVT, 48},
    {TOV_RELOC_ARM_THUMB_MOVW_PCREL, 49},
    {TOV_RELOC_ARM_THUMB_MOVT_PCREL, 50},
    {TOV_RELOC_ARM_ALU_PC_G0_NC, 57},
    {TOV_RELOC_ARM_ALU_PC_G0, 58},
    {TOV_RELOC_ARM_ALU_PC_G1_NC, 59},
    {TOV_RELOC_ARM_ALU_PC_G1, 60},
    {TOV_RELOC_ARM_ALU_PC_G2, 61},
    {TOV_RELOC_ARM_LDR_PC_G0, 4},
    {TOV_RELOC_ARM_LDR_PC_G1, 62},
    {TOV_RELOC_ARM_LDR_PC_G2, 63},
    {TOV_RELOC_ARM_LDRS_PC_G0, 64},
    {TOV_RELOC_ARM_LDRS_PC_G1, 65},
    {TOV_RELOC_ARM_LDRS_PC_G2, 66},
    {TOV_RELOC_ARM_LDC_PC_G0, 67},
    {TOV_RELOC_ARM_LDC_PC_G1, 68},
    {TOV_RELOC_ARM_LDC_PC_G2, 69},
    {TOV_RELOC_ARM_ALU_SB_G0_NC, 70},
    {TOV_RELOC_ARM_ALU_SB_G0, 71},
    {TOV_RELOC_ARM_ALU_SB_G1_NC, 72},
    {TOV_RELOC_ARM_ALU_SB_G1, 73},
    {TOV_RELOC_ARM_ALU_SB_G2, 74},
    {TOV_RELOC_ARM_LDR_SB_G0, 75},
    {TOV_RELOC_ARM_LDR_SB_G1, 76},
    {TOV_RELOC_ARM_LDR_SB_G2, 77},
    {TOV_RELOC_ARM_LDRS_SB_G0, 78},
    {TOV_RELOC_ARM_LDRS_SB_G1, 79},
    {TOV_RELOC_ARM_LDRS_SB_G2, 80},
    {TOV_RELOC_ARM_LDC_SB_G0, 81},
    {TOV_RELOC_ARM_LDC_SB_G1, 82},
    {TOV_RELOC_ARM_LDC_SB_G2, 83},
    {TOV_RELOC_ARM_V4BX, 40},
    {TOV_RELOC_ARM_THUMB_ALU_ABS_G3_NC, 135},
    {TOV_RELOC_ARM_THUMB_ALU_ABS_G2_NC, 134},
    {TOV_RELOC_ARM_THUMB_ALU_ABS_G1_NC, 133},
    {TOV_RELOC_ARM_THUMB_ALU_ABS_G0_NC, 132},
    {TOV_RELOC_ARM_THUMB_BF17, 136},
    {TOV_RELOC_ARM_THUMB_BF13, 137},
    {TOV_RELOC_ARM_THUMB_BF19, 138},
};
// clang-format on

static_assert(std::size(kArmMainHowtos) == 139);
// The asserts on the row tables guard the link between index and type. elf32_arm_howto_of_type
// takes its upper bounds from the table sizes, so a lost row would shift the types behind it onto
// the wrong descriptions and also shorten the accepted range. Here 8 rows must cover 160 to 167.
// The asserts check the count alone: swapping the rows of 161 and 162 would still compile, and
// each type would then return the other's description. When adding a row, put it at its type's
// index and raise the count with it.
static_assert(std::size(kArmExtraHowtos) == 8);
// With 4 rows from 252 on, the last accepted type is 255, the largest value that
// elf32_arm_rel_howto_from_type can extract, so this table has no room to grow upwards.
static_assert(std::size(kArmObsoleteHowtos) == 4);
// This count includes the repeated TOV_RELOC_ARM_PLT32 entry, so the table holds 100 pairs but
// fewer distinct codes. Nothing here depends on the position of a pair; the assert catches a pair
// dropped or added by accident, not a wrong type number. Such a number would show up only as a
// wrong or null description from elf32_arm_howto_for_code.
static_assert(std::size(elf32_arm_generic_code_pairs) == 100);

}  // namespace

// Turns an ARM type number into its description by choosing one of the three tables and indexing
// it directly; the other lookups by type and by code both end here. The result points into a
// constant table that lives as long as the program, so callers must not free it and may keep it. A
// null result means that the number lies outside all three ranges. An empty row is not null: type
// 112 returns a row whose name and special handler are both null, so a caller that prints the name
// must allow for that.
const reloc_howto_type *elf32_arm_howto_of_type(unsigned type) {
  // The main table starts at type 0, so no offset is needed: type 28 is row 28, R_ARM_CALL. The
  // type is unsigned, so this one comparison is a full range check. It works only because the
  // empty rows are present; without row 99, type 100 would return the description of 101.
  if (type < std::size(kArmMainHowtos)) return &kArmMainHowtos[type];
  // Both bounds are needed because the subtraction is unsigned. Type 140 is below 168, and without
  // the lower bound it would give 140 - 160, which wraps to a huge index far outside the table.
  // With both, 160 gives row 0, 167 gives row 7, and 168 falls through. The base 160 stands in the
  // test and in the subtraction and must match the type of the table's first row.
  if (type >= 160 && type < 160 + std::size(kArmExtraHowtos)) return &kArmExtraHowtos[type - 160];
  // The same scheme with base 252: 252 gives row 0 and 255 gives row 3. A type from 168 to 251
  // fails the lower bound and goes on to the null return.
  if (type >= 252 && type < 252 + std::size(kArmObsoleteHowtos))
    return &kArmObsoleteHowtos[type - 252];
  // Reached for 139 to 159, for 168 to 251, and for anything from 256 up. The last group cannot
  // come from elf32_arm_rel_howto_from_type, which masks the type to 8 bits, but this function is
  // also open to callers that pass any number.
  return nullptr;
}

// Fills in the description of one relocation read from a file. Only the howto field of the entry
// is written; address, symbol and addend are left to the caller. On failure the function reports
// the file and the type, sets TOV_ERR_BAD_VALUE and returns false, and the entry's howto is then
// null rather than some earlier value. An empty row of the main table counts as found, because the
// test is on the pointer and not on the row's name.
bool elf32_arm_rel_howto_from_type(tov *file, arelent *entry, const Elf_Internal_Rela *rel) {
  // In 32-bit ELF the low 8 bits of r_info hold the type and the bits above them the symbol index.
  // An r_info of 0x51c therefore means symbol 5 with type 0x1c, which is 28, R_ARM_CALL. Without
  // the mask the symbol index would become part of the type, and almost every relocation against a
  // symbol would miss the tables.
  unsigned type = static_cast<unsigned>(rel->r_info & 0xff);
  // The result is stored before it is tested, so a failed lookup overwrites whatever the entry
  // held with null.
  entry->howto = elf32_arm_howto_of_type(type);
  if (entry->howto) return true;
  // The type is printed in hexadecimal, while the tables list types in decimal: a message with
  // 0x8c is about type 140, which falls in the gap between the main and the extra table.
  _tov_report_message("%pB: unsupported relocation type %#x", file, type);
  // The message tells the user what went wrong, while the error code is what a caller can examine
  // after the false return.
  tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}

// Finds the description for a generic relocation code in two steps: a linear search of the pair
// table gives the ARM type, and elf32_arm_howto_of_type gives the row.
// TOV_RELOC_THUMB_PCREL_BRANCH9, for example, gives 103 and then the row of R_ARM_THM_JUMP8. Going
// through the type lookup, rather than indexing the main table with the pair's number, is what
// makes numbers such as 160 work, since they lie past the end of that table. To support another
// code, add a pair and raise the count in its assert.
const reloc_howto_type *elf32_arm_howto_for_code(tov *, tov_reloc_code code) {
  for (const elf32_arm_code_pair &pair : elf32_arm_generic_code_pairs) {
    // The first pair with the code decides, so a later pair for the same code is never consulted;
    // a repeated code must carry the same type to avoid a hidden conflict.
    if (pair.code != code) continue;
    // Only the IRELATIVE and FDPIC codes name types past the main table.
    return elf32_arm_howto_of_type(pair.type);
  }
  // No pair has this code, so ARM has no relocation for it here. No message is printed and no
  // error is set, unlike in elf32_arm_rel_howto_from_type, so reporting is up to the caller.
  return nullptr;
}

// Finds a description by its relocation name, ignoring case, so "r_arm_call" and "R_ARM_CALL" both
// give type 28. The whole name must match, including the R_ARM_ prefix. The tables are searched in
// turn, main, extra and obsolete, and the names in them are distinct, so the order affects only
// the time taken. This route also reaches types that have no generic code, such as R_ARM_THM_PC8.
// The result points into the same constant tables that elf32_arm_howto_of_type uses.
const reloc_howto_type *elf32_arm_howto_for_name(tov *, const char *name) {
  // strcasecmp must not be given a null pointer, so a missing name is answered here as not found.
  if (!name) return nullptr;
  // The loop takes rows by reference because the address of the table's own row is returned; a
  // copy would be gone once the function ends. The test of h.name skips the empty rows, such as 99
  // and 112 to 128, whose null names must not reach strcasecmp.
  for (const reloc_howto_type &h : kArmMainHowtos)
    if (h.name && strcasecmp(h.name, name) == 0) return &h;
  // No test for a null name is made here or in the next loop, since every row of these two tables
  // has one. An empty row added to either table would need the same test as in the main loop.
  for (const reloc_howto_type &h : kArmExtraHowtos)
    if (strcasecmp(h.name, name) == 0) return &h;
  // Searching this table too keeps the name lookup in step with the type lookup: "R_ARM_RBASE"
  // gives the same row as type 255.
  for (const reloc_howto_type &h : kArmObsoleteHowtos)
    if (strcasecmp(h.name, name) == 0) return &h;
  // An unknown name, or an empty one, ends here without a message or an error code, as an unknown
  // code does in elf32_arm_howto_for_code.
  return nullptr;
}
