// Complex-symbol expressions: every operator, the 64-bit edge values, names of local
// symbols, link-table symbols and output sections, and malformed texts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/common/run.h"
#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"

namespace {

constexpr uint64_t kMin = uint64_t{1} << 63;  // INT64_MIN as a word
constexpr uint64_t kOnes = ~uint64_t{0};
constexpr tov_vma kDot = 0x1234;

// The fixture's input linked into an ELF output: input .text at 0x10 of the output
// .text (0x1000, 0x100 bytes), input .data at 8 of the output .data (0x2000, 0x40 bytes).
class ComplexSymbols : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.add(std::string(COMPLEX_FIXTURES) + "/complex-names.o"));
    input = client.input(0);
    std::string path = testrun::scratch_dir("complex-symbols") + "/out.o";
    output = tov_open_for_writing(path.c_str(), "elf32-littlearm");
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(tov_set_format(output, TOV_FORMAT_OBJECT));
    const flagword loaded = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA;
    asection *text = tov_add_section_with_flags(output, ".text", loaded | TOV_SF_CODE);
    asection *data = tov_add_section_with_flags(output, ".data", loaded | TOV_SF_DATA);
    ASSERT_TRUE(text && data);
    text->virtual_address = 0x1000;
    text->size = 0x100;
    data->virtual_address = 0x2000;
    data->size = 0x40;
    asection *in_text = tov_lookup_section(input, ".text");
    asection *in_data = tov_lookup_section(input, ".data");
    ASSERT_TRUE(in_text && in_data);
    in_text->destination_section = text;
    in_text->offset_in_destination = 0x10;
    in_data->destination_section = data;
    in_data->offset_in_destination = 8;

    Elf_Internal_Shdr *symtab = &elf_file_data_of(input)->symbol_table_header;
    local_count = symtab->sh_info;
    locals = tov_elf_get_elf_syms(input, symtab, local_count, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(locals, nullptr);
    sections.resize(local_count);
    for (uint64_t i = 0; i < local_count; ++i)
      sections[i] = locals[i].st_shndx > 0
                        ? tov_elf_index_to_section(input, static_cast<unsigned>(locals[i].st_shndx))
                        : nullptr;
    flinfo.info = &client.info();
    flinfo.output = output;
    flinfo.local_sections = sections.data();
  }
  void TearDown() override {
    elf_complex_name_index_free(&flinfo);
    EXPECT_EQ(flinfo.complex_names, nullptr);
    free(locals);
    if (output) tov_close_without_writing(output);
  }

  // The value, or nothing with the error code in `error`.
  bool eval(const std::string &text, bool is_signed, tov_vma *value, size_t *consumed = nullptr) {
    const char *cursor = text.c_str();
    tov_set_error(TOV_ERR_NONE);
    bool ok = elf_eval_complex_symbol(value, &cursor, input, &flinfo, kDot, locals, local_count,
                                      is_signed);
    if (consumed) *consumed = static_cast<size_t>(cursor - text.c_str());
    return ok;
  }

  ElfLinkClient client{test_double_little_target(), 0};
  tov *input = nullptr;
  tov *output = nullptr;
  Elf_Internal_Sym *locals = nullptr;
  uint64_t local_count = 0;
  std::vector<asection *> sections;
  elf_final_link_info flinfo{};
};

struct ValueCase {
  const char *text;
  bool is_signed;
  uint64_t value;
};

TEST_F(ComplexSymbols, OperatorsAndEdgeValues) {
  const ValueCase cases[] = {
      {"#ff", false, 255},
      {"#FF", false, 255},
      {"#", false, 0},
      {".", false, kDot},
      {"#ffffffffffffffffff", false, kOnes},  // too many digits: all ones
      {"0-#1", false, kOnes},
      {"0-#8000000000000000", true, kMin},  // negation wraps
      {"0-:#5", true, 0 - uint64_t{5}},     // a colon may follow the operator
      {"~#0", false, kOnes},
      {"~:#f0", false, ~uint64_t{0xf0}},
      {"!#0", false, 1},
      {"!#5", false, 0},
      {"+#1:#2", false, 3},
      {"+#ffffffffffffffff:#2", false, 1},
      {"-#5:#3", false, 2},
      {"-#3:#5", false, 0 - uint64_t{2}},
      {"*#ffffffffffffffff:#2", false, 0 - uint64_t{2}},
      {"*#100000000:#100000000", false, 0},
      {"^#f0:#ff", false, 0x0f},
      {"|#f0:#f", false, 0xff},
      {"&#f0:#3c", false, 0x30},
      {"<<#1:#3f", false, kMin},
      {"<<#1:#40", false, 0},
      {"<<#1:0-#1", true, 0},  // a negative count is 64 or more
      {">>#8000000000000000:#3f", false, 1},
      {">>#8000000000000000:#3f", true, kOnes},
      {">>#8000000000000000:#40", true, kOnes},
      {">>#8000000000000000:#40", false, 0},
      {">>#7fffffffffffffff:#40", true, 0},
      {">>#10:0-#1", true, 0},
      {">>0-#10:0-#1", true, kOnes},
      {">>0-#10:#2", true, 0 - uint64_t{4}},
      {">>0-#10:#2", false, (0 - uint64_t{16}) >> 2},
      {"==#3:#3", false, 1},
      {"==#3:#4", false, 0},
      {"!=#3:#3", false, 0},
      {"!=#3:#4", false, 1},
      {"<0-#1:#1", true, 1},
      {"<0-#1:#1", false, 0},
      {">0-#1:#1", true, 0},
      {">0-#1:#1", false, 1},
      {"<=#2:#2", false, 1},
      {"<=0-#1:#0", true, 1},
      {"<=0-#1:#0", false, 0},
      {">=#1:#2", false, 0},
      {">=#8000000000000000:#7fffffffffffffff", true, 0},
      {">=#8000000000000000:#7fffffffffffffff", false, 1},
      {"&&#1:#0", false, 0},
      {"&&#2:#3", false, 1},
      {"||#0:#0", false, 0},
      {"||#0:#2", false, 1},
      {"/#7:#2", false, 3},
      {"%#7:#2", false, 1},
      {"/0-#7:#2", true, 0 - uint64_t{3}},  // towards zero
      {"%0-#7:#2", true, 0 - uint64_t{1}},  // the dividend's sign
      {"/#7:0-#2", true, 0 - uint64_t{3}},
      {"%#7:0-#2", true, 1},
      {"/0-#7:#2", false, (0 - uint64_t{7}) / 2},
      {"/#8000000000000000:0-#1", true, kMin},
      {"%#8000000000000000:0-#1", true, 0},
      {"/#8000000000000000:0-#1", false, 0},
      {"+*#2:#3:-#a:#4", false, 12},  // nested operands
      {"-.:#34", false, 0x1200},
  };
  for (const ValueCase &c : cases) {
    tov_vma value = 0;
    EXPECT_TRUE(eval(c.text, c.is_signed, &value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text << (c.is_signed ? " signed" : " unsigned");
  }
}

TEST_F(ComplexSymbols, CursorStopsAfterTheExpression) {
  const struct {
    const char *text;
    size_t consumed;
    uint64_t value;
  } cases[] = {
      {"#ffxyz", 3, 255},
      {".rest", 1, kDot},
      {"+#1:#2 tail", 6, 3},
      {"s4:gfunmore", 7, 0x1018},
  };
  for (const auto &c : cases) {
    tov_vma value = 0;
    size_t consumed = 0;
    EXPECT_TRUE(eval(c.text, false, &value, &consumed)) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST_F(ComplexSymbols, NamesOfSymbolsAndSections) {
  const ValueCase cases[] = {
      {"s8:loc_text", false, 0x1010},       // local: output .text + 0x10
      {"s8:loc_data", false, 0x200c},       // local: output .data + 8 + 4
      {"s4:gfun", false, 0x1018},           // the link table
      {"S5:.data", false, 0x2000},          // output section
      {"S9:.data.end", false, 0x2040},      // its end
      {"S12:.text.ending", false, 0x1100},  // ".end" starts the rest
      {"S8:loc_data", false, 0x200c},       // section first, then symbol
      {"s5:.text", false, 0x1000},          // symbol first, then section
      {"-s8:loc_data:.", false, 0x200c - kDot},
  };
  for (const ValueCase &c : cases) {
    tov_vma value = 0;
    EXPECT_TRUE(eval(c.text, c.is_signed, &value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

struct FailureCase {
  std::string text;
  tov_error_type error;
  const char *message;  // the last library message, or null for none
};

TEST_F(ComplexSymbols, MalformedAndFailingExpressions) {
  const FailureCase cases[] = {
      {"", TOV_ERR_INVALID_OPERATION, nullptr},
      {std::string(4097, '#'), TOV_ERR_INVALID_OPERATION, nullptr},
      {std::string(4096, '~'), TOV_ERR_INVALID_OPERATION, nullptr},  // no operand at the end
      {"+#1", TOV_ERR_INVALID_OPERATION, nullptr},
      {"+#1:", TOV_ERR_INVALID_OPERATION, nullptr},
      {"0-", TOV_ERR_INVALID_OPERATION, nullptr},
      {"s", TOV_ERR_INVALID_OPERATION, nullptr},
      {"s5:ab", TOV_ERR_INVALID_OPERATION, nullptr},
      {"s-1:a", TOV_ERR_INVALID_OPERATION, nullptr},
      {"s4096:x", TOV_ERR_INVALID_OPERATION, nullptr},
      {"s99999999999999999999999:x", TOV_ERR_INVALID_OPERATION, nullptr},
      {"?#1", TOV_ERR_INVALID_OPERATION, "unknown operator '?' in complex symbol"},
      {"+#1:@", TOV_ERR_INVALID_OPERATION, "unknown operator '@' in complex symbol"},
      {"/#1:#0", TOV_ERR_BAD_VALUE, "division by zero"},
      {"%#1:#0", TOV_ERR_BAD_VALUE, "division by zero"},
      {"s3:zzz", TOV_ERR_BAD_VALUE, "undefined symbol reference in complex symbol: zzz"},
      {"S3:zzz", TOV_ERR_BAD_VALUE, "undefined section reference in complex symbol: zzz"},
      {"+#1:S4:.bss", TOV_ERR_BAD_VALUE, "undefined section reference in complex symbol: .bss"},
  };
  for (const FailureCase &c : cases) {
    client.clear_messages();
    tov_vma value = 0x5a5a;
    EXPECT_FALSE(eval(c.text, true, &value)) << c.text.substr(0, 40);
    EXPECT_EQ(tov_get_error(), c.error) << c.text.substr(0, 40);
    if (c.message) {
      ASSERT_FALSE(client.messages().empty()) << c.text;
      EXPECT_EQ(client.messages().back(), c.message) << c.text;
    } else {
      EXPECT_TRUE(client.messages().empty()) << c.text.substr(0, 40);
    }
    EXPECT_EQ(value, 0x5a5au) << c.text.substr(0, 40);
  }
}

// The longest texts nest thousands of operators: they are evaluated without the machine
// stack growing with them.
TEST_F(ComplexSymbols, DeepNestingUpToTheLengthLimit) {
  tov_vma value = 0;
  std::string unary = std::string(4095, '~') + ".";
  ASSERT_EQ(unary.size(), ELF_COMPLEX_EXPRESSION_MAX);
  EXPECT_TRUE(eval(unary, false, &value));
  EXPECT_EQ(value, ~kDot);  // an odd number of complements

  std::string binary = std::string(1000, '+') + "#1";
  for (int i = 0; i < 1000; ++i) binary += ":#1";
  ASSERT_LE(binary.size(), ELF_COMPLEX_EXPRESSION_MAX);
  EXPECT_TRUE(eval(binary, false, &value));
  EXPECT_EQ(value, 1001u);

  std::string longest = "#" + std::string(4095, '0');
  EXPECT_TRUE(eval(longest, false, &value));
  EXPECT_EQ(value, 0u);
}

TEST_F(ComplexSymbols, SectionRuleOverTheOutputList) {
  tov_vma value = 0;
  EXPECT_TRUE(elf_resolve_section_name(".text", output->sections, &value, input));
  EXPECT_EQ(value, 0x1000u);
  EXPECT_TRUE(elf_resolve_section_name(".text.end", output->sections, &value, input));
  EXPECT_EQ(value, 0x1100u);
  EXPECT_FALSE(elf_resolve_section_name(".tex", output->sections, &value, input));
  EXPECT_FALSE(elf_resolve_section_name(".textend", output->sections, &value, input));
  EXPECT_FALSE(elf_resolve_section_name(".text", nullptr, &value, input));
}

TEST_F(ComplexSymbols, SymbolRuleLocalsFirstThenTheTable) {
  tov_vma value = 0;
  EXPECT_TRUE(elf_resolve_symbol_name("loc_text", input, &flinfo, &value, locals, local_count));
  EXPECT_EQ(value, 0x1010u);
  // Only the first local_count symbols are locals of the input.
  EXPECT_FALSE(elf_resolve_symbol_name("loc_text", input, &flinfo, &value, locals, 0));
  EXPECT_FALSE(elf_resolve_symbol_name("loc_text", input, &flinfo, &value, locals, 1));
  EXPECT_TRUE(elf_resolve_symbol_name("loc_data", input, &flinfo, &value, locals, local_count));
  EXPECT_EQ(value, 0x200cu);
  // Without the final link's state: the symbol's value alone, searched one by one.
  EXPECT_TRUE(elf_resolve_symbol_name("loc_data", input, nullptr, &value, locals, local_count));
  EXPECT_EQ(value, 4u);
  EXPECT_TRUE(elf_resolve_symbol_name("gfun", input, &flinfo, &value, locals, local_count));
  EXPECT_EQ(value, 0x1018u);
  // An undefined table entry is no definition.
  ASSERT_NE(tov_link_hash_lookup(client.info().link_table, "undef", true, true, false), nullptr);
  EXPECT_FALSE(elf_resolve_symbol_name("undef", input, &flinfo, &value, locals, local_count));
}

}  // namespace
