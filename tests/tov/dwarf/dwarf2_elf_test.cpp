// The DWARF reader on ARM executables made by clang from fixtures/inline.c (see
// fixtures/make-fixtures.sh): the same program with DWARF 4 and with DWARF 5, optimised so
// that square() is inlined into twice_square(), which is inlined into compute() and into
// far_away(), a function placed far from the others.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/tov/dwarf/dwarf_builder.h"
#include "tests/tov/file_fixture.h"
#include "tov/compress.h"
#include "tov/dwarf/dwarf2-internal.h"
#include "tov/elf/elf-tov.h"

namespace {

// One distinct result of a lookup, with the chain of inlined calls from the innermost caller
// outwards. Neighbouring instructions with the same result collapse into one element of a
// std::set.
struct Answer {
  std::string function;
  std::string file;
  unsigned line;
  std::vector<std::tuple<std::string, std::string, unsigned>> callers;  // function, file, line
  // The set treats two answers as equal when neither orders before the other, so every field must
  // take part. Without callers, the same line inlined at two places would count once.
  bool operator<(const Answer &o) const {
    return std::tie(function, file, line, callers) <
           std::tie(o.function, o.file, o.line, o.callers);
  }
};

class ElfImage {
 public:
  explicit ElfImage(const std::string &name) {
    std::string path = std::string(TOV_SOURCE_DIR) + "/tests/tov/dwarf/fixtures/" + name;
    file_.reset(tov_open_for_reading(path.c_str(), nullptr));
    // As the tools do: compressed debug sections are decompressed when read.
    if (file_) file_->flags |= TOV_FILE_DECOMPRESS;
    // Any failure leaves file() null, and tests check that before they use slot() or answers(),
    // which read through the pointer.
    if (file_ && !tov_recognize_format(file_.get(), TOV_FORMAT_OBJECT)) file_.reset();
  }
  ~ElfImage() {
    // The state has to go while the file is still open: its slot is part of the file's ELF data,
    // and file_ is destroyed only after this body.
    if (file_) _tov_dwarf2_free_debug_info(file_.get(), slot());
  }
  tov *file() { return file_.get(); }
  // The address of the pointer is returned, not its value, because the reader creates its state
  // through it on the first lookup.
  dwarf2_debug **slot() { return &elf_file_data_of(file_.get())->dwarf2_info; }

  // Every answer of the reader for the code addresses of a section, one per instruction.
  std::set<Answer> answers(const char *section_name) {
    std::set<Answer> all;
    asection *s = tov_lookup_section(file(), section_name);
    // A missing section looks the same as one without line information: an empty set. Tests that
    // compare two sets therefore check first that one is not empty.
    if (!s) return all;
    // ARM instructions are 4 bytes long, so this step visits each one once.
    for (tov_vma off = 0; off < s->size; off += 4) {
      const char *file_name = nullptr, *function = nullptr;
      unsigned line = 0;
      int r = _tov_dwarf2_find_source_position_alt(file(), nullptr, nullptr, nullptr, s, off,
                                                   &file_name, &function, &line, nullptr,
                                                   dwarf_debug_section_names, slot());
      // Zero means nothing was found. Any other result is kept, including 2, a name that came from
      // the symbol table alone.
      if (!r) continue;
      // The innermost position must be saved before the loop below, which overwrites the same
      // three variables with each caller.
      Answer a{function ? function : "", file_name ? file_name : "", line, {}};
      // The call is given no address: it continues from the lookup just made, so no other lookup
      // on this slot may come in between. It returns false when the outermost function has been
      // reached.
      while (_tov_dwarf2_find_inlined_caller(file(), &file_name, &function, &line, slot()))
        a.callers.emplace_back(function ? function : "", file_name ? file_name : "", line);
      all.insert(a);
    }
    return all;
  }

 private:
  tovtest::FilePtr file_;
};

// Writes one line per answer, for example "square /src/inline.c:3 <- twice_square /src/inline.c:6
// <- compute /src/inline.c:9". Sets are compared through this text so that a failure shows
// readable differences; the order of the set makes it the same for equal sets.
std::string describe(const std::set<Answer> &answers) {
  std::string s;
  for (const Answer &a : answers) {
    s += a.function + " " + a.file + ":" + std::to_string(a.line);
    for (const auto &[f, file, line] : a.callers)
      s += " <- " + f + " " + file + ":" + std::to_string(line);
    s += "\n";
  }
  return s;
}

// The parameter is the name of the fixture file.
class InlineFixture : public ::testing::TestWithParam<const char *> {};

TEST_P(InlineFixture, InlinedCallsAndTheirCallers) {
  ElfImage image(GetParam());
  ASSERT_NE(image.file(), nullptr);
  std::set<Answer> text = image.answers(".text");
  std::set<Answer> far = image.answers("far_code");
  asection *far_section = tov_lookup_section(image.file(), "far_code");
  ASSERT_NE(far_section, nullptr);
  // Confirms that the function really lies far from .text; otherwise the range check below would
  // prove little.
  EXPECT_EQ(far_section->virtual_address, 0x80000u);
  // Adds all answers of both sections to the message of any failure that follows.
  SCOPED_TRACE(describe(text) + describe(far));
  const std::string src = "/src/inline.c";
  auto has = [](const std::set<Answer> &set, const Answer &want) { return set.count(want) > 0; };
  // square's body inside twice_square inside compute.
  EXPECT_TRUE(has(text, {"square", src, 3, {{"twice_square", src, 6}, {"compute", src, 9}}}));
  // The empty list means that this line of main is not part of an inlined call.
  EXPECT_TRUE(has(text, {"main", src, 14, {}}));
  // The far function: its own lines, reached through a range far from the others.
  bool far_inlined = false;
  // Only the outermost caller is compared, as callers are stored from the inside out and back() is
  // the function that holds the code. Which line of square was hit does not matter.
  for (const Answer &a : far)
    if (a.function == "square" && !a.callers.empty() &&
        a.callers.back() == std::make_tuple(std::string("far_away"), src, 17u))
      far_inlined = true;
  EXPECT_TRUE(far_inlined);
}

INSTANTIATE_TEST_SUITE_P(Versions, InlineFixture,
                         ::testing::Values("inline-dwarf4.elf", "inline-dwarf5.elf",
                                           "inline-dwarf4-zlib.elf"));

// An ordinary TEST that uses the name only as a suite name; it opens all three files itself and
// takes no parameter.
TEST(InlineFixture, EveryVersionGivesTheSameAnswers) {
  ElfImage four("inline-dwarf4.elf"), five("inline-dwarf5.elf"), zlib("inline-dwarf4-zlib.elf");
  ASSERT_TRUE(four.file() && five.file() && zlib.file());
  for (const char *section : {".text", "far_code"}) {
    SCOPED_TRACE(section);
    std::set<Answer> a = four.answers(section);
    // Two empty sets would compare equal, so at least one answer is required first.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(describe(a), describe(five.answers(section)));
    EXPECT_EQ(describe(a), describe(zlib.answers(section)));
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// The function that the symbol table names for an offset

struct Sym {
  const char *name;
  flagword flags;
  unsigned type;
  tov_vma value;
  tov_size_type size;
};

// The symbol table is made by hand and laid over the real .text section, so names and addresses
// have nothing to do with the code in the fixture.
TEST(SymbolFallback, NearestFunctionSymbolAndItsFile) {
  ElfImage image("inline-dwarf4.elf");
  ASSERT_NE(image.file(), nullptr);
  asection *text = tov_lookup_section(image.file(), ".text");
  ASSERT_NE(text, nullptr);
  // The order matters: a FILE symbol applies to the symbols after it. The sizes matter too: gamma
  // covers 0x40 to 0x48 and label 0x40 to 0x50, so the two share a start but 0x4c lies in label
  // only.
  const Sym kSyms[] = {
      {"one.c", TOV_SYM_FILE | TOV_SYM_LOCAL, STT_FILE, 0, 0},
      {"alpha", TOV_SYM_FUNCTION | TOV_SYM_GLOBAL, STT_FUNC, 0x10, 0x10},
      {"beta", TOV_SYM_FUNCTION | TOV_SYM_LOCAL, STT_FUNC, 0x20, 0x20},
      {"two.c", TOV_SYM_FILE | TOV_SYM_LOCAL, STT_FILE, 0, 0},
      {"gamma", TOV_SYM_FUNCTION | TOV_SYM_GLOBAL, STT_FUNC, 0x40, 0x8},
      {"label", TOV_SYM_GLOBAL, STT_NOTYPE, 0x40, 0x10},
      {"delta", TOV_SYM_FUNCTION | TOV_SYM_LOCAL, STT_FUNC, 0x60, 0x30},
      {"epsilon", TOV_SYM_FUNCTION | TOV_SYM_GLOBAL, STT_FUNC, 0x80, 0x4},
  };
  // Whole elf_symbol records are needed, because type and size are kept in the ELF part and not in
  // the asymbol that the table points to. The vector has its full size from the start, so the
  // pointers to base stay valid.
  std::vector<elf_symbol> records(std::size(kSyms));
  std::vector<asymbol *> symbols;
  for (size_t i = 0; i < records.size(); ++i) {
    elf_symbol &r = records[i];
    r = {};
    r.base = {image.file(), kSyms[i].name, kSyms[i].value, kSyms[i].flags, text, {}};
    // The symbol type occupies the low four bits of st_info; the binding bits stay zero, and local
    // or global is given by the flags instead.
    r.internal.st_info = static_cast<unsigned char>(kSyms[i].type);
    r.internal.st_size = kSyms[i].size;
    symbols.push_back(&r.base);
  }
  symbols.push_back(nullptr);
  // A null file means that the function is named but no file may be claimed for it. The global
  // alpha still gets one.c, while the global gamma, after a second FILE symbol, gets none; the
  // local delta keeps two.c. Offset 0x05 lies before the first function, so no symbol answers.
  struct {
    tov_vma offset;
    const char *function;
    const char *file;
  } const kCases[] = {
      {0x14, "alpha", "one.c"},  // no FILE symbol has followed another symbol yet
      {0x24, "beta", "one.c"},   // local
      {0x42, "gamma", nullptr},  // a function beats an untyped symbol at the same start
      {0x4c, "label", nullptr},  // gamma ends before the offset, label is larger
      {0x70, "delta", "two.c"},  // local; epsilon inside it ends it at 0x80
      {0x84, "epsilon", nullptr}, {0x05, nullptr, nullptr},
  };
  for (const auto &k : kCases) {
    SCOPED_TRACE(k.offset);
    const char *file = nullptr, *function = nullptr;
    asymbol *s = _tov_elf_find_function_in_symbols(image.file(), symbols.data(), text, k.offset,
                                                   &file, &function);
    // With no symbol to return, the two names have nothing to compare.
    if (!k.function) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(function, k.function);
    if (k.file)
      EXPECT_STREQ(file, k.file);
    else
      EXPECT_EQ(file, nullptr);
  }
  // An offset that no unit holds is named by the symbol table alone: the answer is 2.
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0;
  // The nearest symbol below 0x7f0000 is epsilon at 0x80. Its size of 4 does not limit the answer,
  // just as 0x84, the first byte after it, is still named epsilon above. No line is known, so line
  // stays 0.
  int r = _tov_dwarf2_find_source_position_alt(image.file(), nullptr, symbols.data(), nullptr, text,
                                               0x7f0000, &file, &function, &line, nullptr,
                                               dwarf_debug_section_names, image.slot());
  EXPECT_EQ(r, 2);
  EXPECT_STREQ(function, "epsilon");
  EXPECT_EQ(line, 0u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// The alternate file: strings of DW_FORM_GNU_strp_alt come from its ".debug_str".

TEST(AlternateFile, StringsComeFromTheNamedAlternateFile) {
  using namespace dwtest;
  std::string alt_path =
      std::string(TOV_SOURCE_DIR) + "/tests/tov/dwarf/fixtures/inline-dwarf4.elf";
  // Opened here only to find where the string lies; the reader itself is later given the path.
  ElfImage alt("inline-dwarf4.elf");
  ASSERT_NE(alt.file(), nullptr);
  asection *str = tov_lookup_section(alt.file(), ".debug_str");
  ASSERT_NE(str, nullptr);
  tov_byte *contents = nullptr;
  ASSERT_TRUE(tov_read_whole_section(alt.file(), str, &contents));
  std::string strings(reinterpret_cast<char *>(contents), str->size);
  free(contents);
  // The explicit length 9 puts the NUL into the search key, so a longer string that merely starts
  // with far_away does not match. The position found is the offset that the entry will refer to.
  size_t at = strings.find(std::string("far_away\0", 9));
  ASSERT_NE(at, std::string::npos);

  // The bytes written for an entry must follow the attribute order given here exactly, since the
  // entries themselves carry no types.
  const std::vector<Abbrev> abbrevs = {
      {1,
       DW_TAG_compile_unit,
       true,
       {{DW_AT_stmt_list, DW_FORM_sec_offset},
        {DW_AT_low_pc, DW_FORM_addr},
        {DW_AT_high_pc, DW_FORM_data4},
        {DW_AT_language, DW_FORM_data1}}},
      {2,
       DW_TAG_subprogram,
       false,
       {{DW_AT_name, DW_FORM_GNU_strp_alt},
        {DW_AT_low_pc, DW_FORM_addr},
        {DW_AT_high_pc, DW_FORM_data4}}},
  };
  Bytes entries;
  // The unit starts at 0x1000. Its high_pc has a data form and is therefore a length, so the unit
  // ends at 0x1100.
  entries.uleb(1).u32(0).u32(0x1000).u32(0x100).u8(0x0c);
  // The name is stored as the offset into the alternate file's strings. The last zero byte closes
  // the list of children that abbreviation 1 announces.
  entries.uleb(2).u32(static_cast<uint32_t>(at)).u32(0x1000).u32(0x100).u8(0);
  Program p;
  // Gives one line row at 0x1000 that lasts until the sequence ends at 0x1100, the same range as
  // the unit.
  p.set_address(0x1000).copy().advance_pc(0x100).end_sequence();
  // There is no .debug_str in this image, so the function name can come only from the alternate
  // file.
  Image image({{".debug_abbrev", abbrev_table(abbrevs)},
               {".debug_info", unit(4, 0, entries.s)},
               {".debug_line", line_program(4, v4_tables({}, {{"a.c", 0}}), p.b.s)}});
  asection *text = image.code(".text", 0x1000, 0x100);
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0;
  int r = _tov_dwarf2_find_source_position_alt(image.file(), alt_path.c_str(), nullptr, nullptr,
                                               text, 0x10, &file, &function, &line, nullptr,
                                               dwarf_debug_section_names, image.slot());
  EXPECT_EQ(r, 1);
  EXPECT_STREQ(function, "far_away");

  // A file that is no object file is refused.
  dwtest::Image other(
      {{".debug_abbrev", abbrev_table(abbrevs)}, {".debug_info", unit(4, 0, entries.s)}});
  // A second image with its own slot, so nothing loaded for the first lookup can supply the name.
  asection *t2 = other.code(".text", 0x1000, 0x100);
  std::string not_object = std::string(TOV_SOURCE_DIR) + "/tests/tov/dwarf/fixtures/inline.c";
  // The path leads to a C source file: it exists and can be opened, so the failure has to come
  // from recognising its format, as the error code below confirms.
  EXPECT_EQ(_tov_dwarf2_find_source_position_alt(other.file(), not_object.c_str(), nullptr, nullptr,
                                                 t2, 0x10, &file, &function, &line, nullptr,
                                                 dwarf_debug_section_names, other.slot()),
            0);
  EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
}

}  // namespace

namespace {

TEST(ByteOrder, BigEndianObjectReadsAsTheLittleEndianOne) {
  ElfImage little("inline-armv7a.o"), big("inline-armebv7a.o");
  ASSERT_TRUE(little.file() && big.file());
  // Makes sure that the second object really has the other byte order; otherwise equal answers
  // would show nothing.
  EXPECT_EQ(big.file()->target->data_endianness, TOV_ORDER_BIG_ENDIAN);
  std::set<Answer> a = little.answers(".text");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(describe(a), describe(big.answers(".text")));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// A separate debug file, as the library's search finds it

std::string fixture_path(const char *name) {
  return std::string(TOV_SOURCE_DIR) + "/tests/tov/dwarf/fixtures/" + name;
}

// Stands in for the search by build id and checks the directory that the reader passes. The path
// is copied to the heap because the std::string it comes from ends with the return statement.
char *find_by_build_id(tov *, const char *directory) {
  EXPECT_STREQ(directory, "/usr/local/lib/debug");
  return strdup(fixture_path("inline-dwarf4.elf").c_str());
}

TEST(SeparateDebugFile, StrippedExecutableGetsItsLinesFromTheDebugFile) {
  // The services are global to the library, so the whole set is saved here and put back at the end
  // for the tests that follow.
  dwarf2_library_services saved = _tov_dwarf2_services;
  _tov_dwarf2_services.find_build_id_debug_file = find_by_build_id;
  {
    // The inner block destroys both images, and with them their reader state, before the hook is
    // taken away. The second half then opens the stripped file anew and can't reuse what was
    // loaded here.
    ElfImage stripped("inline-stripped.elf"), full("inline-dwarf4.elf");
    ASSERT_TRUE(stripped.file() && full.file());
    // Shows that the stripped file has no entries of its own, so the answers below must come from
    // the file named by the hook.
    EXPECT_EQ(tov_lookup_section(stripped.file(), ".debug_info"), nullptr);
    std::set<Answer> a = stripped.answers(".text");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(describe(a), describe(full.answers(".text")));
    // Read while the image is alive, since its destructor frees this state.
    EXPECT_TRUE((*stripped.slot())->close_main_file);
  }
  // Without a search nothing is found.
  _tov_dwarf2_services.find_build_id_debug_file = nullptr;
  {
    ElfImage stripped("inline-stripped.elf");
    ASSERT_NE(stripped.file(), nullptr);
    EXPECT_TRUE(stripped.answers(".text").empty());
  }
  _tov_dwarf2_services = saved;
}

}  // namespace

namespace {

TEST(AddressBias, DifferenceBetweenDebugAndSymbolAddresses) {
  ElfImage image("inline-dwarf4.elf");
  ASSERT_NE(image.file(), nullptr);
  asection *text = tov_lookup_section(image.file(), ".text");
  ASSERT_NE(text, nullptr);
  // Build the state, then find compute's address through the reader.
  image.answers(".text");
  tov_vma compute = 0;
  // Units are linked from the newest to older ones. Entries without a name are skipped before
  // strcmp, the tag excludes inlined copies of compute, and a zero low address excludes entries
  // without code. A result of 0 after the loop means not found.
  for (comp_unit *u = (*image.slot())->main_file.units; u; u = u->older)
    for (uint64_t i = 0; i < u->function_count; ++i)
      if (u->functions[i]->name && strcmp(u->functions[i]->name, "compute") == 0 &&
          u->functions[i]->tag == DW_TAG_subprogram && u->functions[i]->ranges.low)
        compute = u->functions[i]->ranges.low;
  ASSERT_NE(compute, 0u);
  // Both rounds use the same reader state, so the second one also shows that the bias follows the
  // symbols passed in and is not remembered from the first.
  for (tov_vma shift : {tov_vma{0}, tov_vma{0x100}}) {
    elf_symbol sym{};
    // Symbol values are relative to their section, hence the section address is subtracted. With
    // shift 0x100 the symbol lies 0x100 below the address in the debug entries, and the bias,
    // debug address minus symbol address, must be 0x100.
    sym.base = {image.file(),
                "compute",
                compute - text->virtual_address - shift,
                TOV_SYM_FUNCTION | TOV_SYM_GLOBAL,
                text,
                {}};
    asymbol *symbols[] = {&sym.base, nullptr};
    EXPECT_EQ(_tov_dwarf2_address_bias(symbols, image.slot()), static_cast<int64_t>(shift));
  }
}

}  // namespace
