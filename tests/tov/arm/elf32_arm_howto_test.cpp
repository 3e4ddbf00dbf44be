// The ARM relocation descriptions and their three lookups.

#include <gtest/gtest.h>

#include <string>

#include "tests/tov/arm/arm_fixture.h"
#include "tov/arm/elf32-arm-howto.h"
#include "tov/elf/elf-symbols.h"

namespace {

// Checks the ARM relocation descriptions through the lookups by type number, by relocation entry,
// by generic code and by name. The lookup by type number is the base: it is swept over all 256
// values here, then its rows are compared field by field with a table of expected values. The name
// test compares its results with the same rows by pointer, while the entry and code tests check
// fields of the row they get. Failing lookups are tested too, with what each leaves in the error
// state.
TEST(ArmHowto, EveryRowCarriesItsOwnType) {
  for (unsigned type = 0; type < 256; ++type) {
    const reloc_howto_type *h = elf32_arm_howto_of_type(type);
    // The gaps are 139 to 159 and 168 to 251, so 138 must have a row and 139 must give null.
    bool known = type <= 138 || (type >= 160 && type <= 167) || type >= 252;
    ASSERT_EQ(h != nullptr, known) << type;
    if (!h) continue;
    EXPECT_EQ(h->type, type);
    EXPECT_EQ(h->negate, 0u) << type;
    EXPECT_EQ(h->addend_only, 0u) << type;
  }
}

struct RowCase {
  unsigned type;
  const char *name;
  // These two are independent: type 4 expects 1 byte with 32 bits, and type 164 expects 4 bytes
  // with 64 bits.
  unsigned size, bits;
  bool pc_relative, pc_from_field;
  // Kept apart because types 164 and 167 expect a zero addend mask beside a full field mask.
  uint64_t addend_mask, field_mask;
};

// The unusual rows, and a few ordinary ones of each table.
const RowCase kRows[] = {
    {2, "R_ARM_ABS32", 4, 32, false, false, 0xffffffff, 0xffffffff},
    {4, "R_ARM_LDR_PC_G0", 1, 32, true, true, 0xffffffff, 0xffffffff},
    {10, "R_ARM_THM_CALL", 4, 24, true, true, 0x7ff2fff, 0x7ff2fff},
    {41, "R_ARM_TARGET2", 4, 32, false, true, 0xffffffff, 0xffffffff},
    {56, "R_ARM_REL32_NOI", 4, 32, true, false, 0xffffffff, 0xffffffff},
    {83, "R_ARM_LDC_SB_G2", 4, 32, true, true, 0xffffffff, 0xffffffff},
    {132, "R_ARM_THM_ALU_ABS_G0_NC", 2, 16, false, false, 0, 0},
    {138, "R_ARM_THM_BF18", 2, 18, true, true, 0x7f0ffe, 0x7f0ffe},
    {160, "R_ARM_IRELATIVE", 4, 32, false, false, 0xffffffff, 0xffffffff},
    {164, "R_ARM_FUNCDESC_VALUE", 4, 64, false, false, 0, 0xffffffff},
    {167, "R_ARM_TLS_IE32_FDPIC", 4, 32, false, false, 0, 0xffffffff},
    {255, "R_ARM_RBASE", 0, 0, false, false, 0, 0},
};

TEST(ArmHowto, UnusualRows) {
  for (const RowCase &c : kRows) {
    SCOPED_TRACE(c.name);
    const reloc_howto_type *h = elf32_arm_howto_of_type(c.type);
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->name, c.name);
    EXPECT_EQ(h->size_bytes, c.size);
    EXPECT_EQ(h->bit_size, c.bits);
    EXPECT_EQ(h->pc_relative != 0, c.pc_relative);
    EXPECT_EQ(h->pc_from_field != 0, c.pc_from_field);
    EXPECT_EQ(h->addend_mask, c.addend_mask);
    EXPECT_EQ(h->field_mask, c.field_mask);
  }
  // The handler takes three forms across the rows: a no-op, null, and the default function.
  EXPECT_EQ(elf32_arm_howto_of_type(100)->special_handler, tov_elf_vtable_reloc_noop);
  EXPECT_EQ(elf32_arm_howto_of_type(90)->special_handler, nullptr);
  EXPECT_EQ(elf32_arm_howto_of_type(2)->special_handler, tov_elf_reloc_special_default);
}

TEST(ArmHowto, FromTypeOfAnEntry) {
  tovtest::FilePtr file = armtest::arm_file();
  // Both numbers lie in the known range, so the lookup succeeds although their rows have a null
  // name.
  for (unsigned type : {99u, 120u}) {
    arelent r{};
    // The low 8 bits hold the type and the bits above them the symbol index: for type 99 the word
    // is 0x563, and the 5 must not disturb the lookup.
    Elf_Internal_Rela rel{0, (5u << 8) | type, 0};
    ASSERT_TRUE(elf32_arm_rel_howto_from_type(file.get(), &r, &rel));
    EXPECT_EQ(r.howto->name, nullptr);
    EXPECT_EQ(r.howto->size_bytes, 1u);
  }
  for (unsigned type : {139u, 168u}) {
    armtest::Messages messages;
    arelent r{};
    // Starts from a valid row, so the null check below proves that the failing call cleared it.
    r.howto = elf32_arm_howto_of_type(2);
    Elf_Internal_Rela rel{0, type, 0};
    EXPECT_FALSE(elf32_arm_rel_howto_from_type(file.get(), &r, &rel));
    EXPECT_EQ(r.howto, nullptr);
    EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
    char hex[16];
    snprintf(hex, sizeof hex, "%#x", type);
    // The newline ends the match right after the number, so 0x8b cannot pass as the start of a
    // longer value.
    EXPECT_NE(messages.text().find(std::string("unsupported relocation type ") + hex + "\n"),
              std::string::npos)
        << messages.text();
  }
}

struct CodeCase {
  tov_reloc_code code;
  int type;  // -1: none
};

const CodeCase kCodes[] = {
    {TOV_RELOC_NONE, 0},
    {TOV_RELOC_32, 2},
    {TOV_RELOC_ARM_PLT32, 27},
    {TOV_RELOC_THUMB_PCREL_BRANCH23, 10},
    {TOV_RELOC_ARM_IRELATIVE, 160},
    {TOV_RELOC_ARM_TLS_IE32_FDPIC, 167},
    {TOV_RELOC_ARM_THUMB_BF19, 138},
    {TOV_RELOC_VTABLE_ENTRY, 100},
    {TOV_RELOC_64, -1},
};

TEST(ArmHowto, ForGenericCode) {
  tovtest::FilePtr file = armtest::arm_file();
  for (const CodeCase &c : kCodes) {
    SCOPED_TRACE(tov_reloc_code_name(c.code));
    // Clears what earlier calls left, so the check below shows that an unmapped code sets no
    // error, unlike an unsupported type in an entry.
    tov_set_error(TOV_ERR_NONE);
    const reloc_howto_type *h = elf32_arm_howto_for_code(file.get(), c.code);
    if (c.type < 0) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
    } else {
      ASSERT_TRUE(h);
      EXPECT_EQ(h->type, static_cast<unsigned>(c.type));
    }
  }
  // Through the vector's slot.
  EXPECT_EQ(elf32_littlearm_target.howto_by_code(file.get(), TOV_RELOC_ARM_PLT32)->type, 27u);
}

TEST(ArmHowto, ForName) {
  tovtest::FilePtr file = armtest::arm_file();
  // Case is ignored, and the result must be the very row that the type lookup returns.
  EXPECT_EQ(elf32_arm_howto_for_name(file.get(), "r_arm_abs32"), elf32_arm_howto_of_type(2));
  EXPECT_EQ(elf32_arm_howto_for_name(file.get(), "R_ARM_RBASE"), elf32_arm_howto_of_type(255));
  EXPECT_EQ(elf32_arm_howto_for_name(file.get(), "R_ARM_FUNCDESC"), elf32_arm_howto_of_type(163));
  // One character too many, then a bare prefix: only a whole name matches.
  EXPECT_EQ(elf32_arm_howto_for_name(file.get(), "R_ARM_ABS32X"), nullptr);
  EXPECT_EQ(elf32_arm_howto_for_name(file.get(), "R_ARM_ABS"), nullptr);
  EXPECT_EQ(elf32_arm_howto_for_name(file.get(), ""), nullptr);
  EXPECT_EQ(elf32_bigarm_target.howto_by_name(file.get(), "R_ARM_THM_CALL")->type, 10u);
}

}  // namespace
