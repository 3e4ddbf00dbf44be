// The dispatcher: style table, style setting and lookup, and the order in which
// demangle_name tries the demanglers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "demangle/demangle.h"

namespace {

// Checks how demangle_name picks a demangler: the style table, the installed style that applies
// when the options carry no style bits, and the order of attempts. The style is state shared by
// the tests, so the fixture resets it around each one and a test installs the style it needs
// before decoding. Results pass through take, which copies the returned text, frees it and turns
// null into nullopt, so a refusal never compares equal to an empty string. Tests probe for a
// demangler before they rely on its exact output.
std::optional<std::string> take(char *text) {
  if (text == nullptr) return std::nullopt;
  std::string s(text);
  std::free(text);
  return s;
}

std::optional<std::string> demangle(const char *name, uint32_t options) {
  return take(demangle_name(name, options));
}

bool have_cxx() { return take(demangle_cxx("_Z1fv", 1)).has_value(); }
bool have_rust() { return take(demangle_rust("_ZN3foo17h0123456789abcdefE", 0)).has_value(); }
bool have_dlang() { return take(demangle_d("_Dmain", 0)).has_value(); }
// Compares the text, because AdaNeverFails expects a non-null result even before it consults this
// probe; has_value() would therefore say nothing about real decoding.
bool have_ada() { return take(demangle_ada("foo__bar")) == "foo.bar"; }

// Every test starts and ends with the style a process starts with.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { set_demangle_style(DEMANGLE_STYLE_AUTO); }
  void TearDown() override { set_demangle_style(DEMANGLE_STYLE_AUTO); }
};

TEST_F(Dispatcher, StyleTable) {
  struct Row {
    const char *name;
    int32_t style;
    const char *description;
  };
  const Row kRows[] = {
      {"none", -1, "Demangling disabled"},
      {"auto", 0x100, "Automatic selection based on executable"},
      {"yint-v3", 0x4000, "YINT (zpp) V3 (Itanium C++ ABI) style demangling"},
      {"java", 4, "Java style demangling"},
      {"ardo", 0x8000, "ARDO style demangling"},
      {"dlang", 0x10000, "DLANG style demangling"},
      {"rust", 0x20000, "Rust style demangling"},
  };
  // Walks in step with kRows, so the order of the table is checked as well; after the loop it
  // indexes the terminating row.
  size_t i = 0;
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(demangle_style_table[i].name, row.name);
    EXPECT_EQ(demangle_style_table[i].style, row.style);
    EXPECT_STREQ(demangle_style_table[i].description, row.description);
    EXPECT_EQ(demangle_style_from_name(row.name), row.style);
    EXPECT_EQ(set_demangle_style(row.style), row.style);
    EXPECT_EQ(current_demangle_style(), row.style);
    ++i;
  }
  EXPECT_EQ(demangle_style_table[i].name, nullptr);
  EXPECT_EQ(demangle_style_table[i].style, 0);
  EXPECT_EQ(demangle_style_table[i].description, nullptr);
  // The mask is the union of the rows' bits without the -1 of "none": 0x4 + 0x100 + 0x4000 +
  // 0x8000 + 0x10000 + 0x20000 = 0x3c104.
  EXPECT_EQ(DEMANGLE_STYLE_MASK, 0x3c104u);
}

TEST_F(Dispatcher, UnknownStylesChangeNothing) {
  ASSERT_EQ(set_demangle_style(DEMANGLE_STYLE_DLANG), DEMANGLE_STYLE_DLANG);
  // A style must equal one row exactly. The whole mask 0x3c104 is refused although each of its
  // bits belongs to a style, and so are 0 and the near misses -2 and 0x200.
  for (int32_t style : {0, 0x40000, 1, 0x3c104, -2, 0x200}) {
    SCOPED_TRACE(style);
    EXPECT_EQ(set_demangle_style(style), DEMANGLE_STYLE_UNKNOWN);
    EXPECT_EQ(current_demangle_style(), DEMANGLE_STYLE_DLANG);
  }
  // -1 is a real row, so this call succeeds, and it leaves "none" installed for the last check of
  // the test.
  EXPECT_EQ(set_demangle_style(-1), -1);
  // Lookup needs the full name: other case, a trailing blank or just the start of "yint-v3" does
  // not match.
  for (const char *name : {"Auto", "", "auto ", "gnu-v3", "c++", "yint"})
    EXPECT_EQ(demangle_style_from_name(name), DEMANGLE_STYLE_UNKNOWN) << name;
  // Looking a name up does not install it.
  EXPECT_EQ(demangle_style_from_name("rust"), DEMANGLE_STYLE_RUST);
  EXPECT_EQ(current_demangle_style(), DEMANGLE_STYLE_NONE);
}

TEST_F(Dispatcher, NoneCopiesWhateverTheOptions) {
  set_demangle_style(DEMANGLE_STYLE_NONE);
  // Some of these values carry style bits, such as 0x4000 and 0x20000. They override the automatic
  // style, but not "none".
  for (uint32_t options : {0u, 0x4001u, 0x3u, 0x8000u, 0x20000u})
    EXPECT_EQ(demangle("_Z1fv", options), "_Z1fv") << options;
  EXPECT_EQ(demangle("", 0), "");
  EXPECT_EQ(demangle("plain words", 0x100), "plain words");
}

TEST_F(Dispatcher, AutomaticTriesRustThenCxxThenD) {
  if (!have_cxx()) GTEST_SKIP() << "needs the C++ demangler";
  // 0x3 has no style bit, so the installed automatic style decides; 0x4003 adds 0x4000 and names
  // the C++ style.
  EXPECT_EQ(demangle("_Z1fv", 0x3), "f()");
  EXPECT_EQ(demangle("_Z1fv", 0x4003), "f()");
  EXPECT_EQ(demangle("_Z1fv", 0x20003), std::nullopt);  // Rust alone declines it
  EXPECT_EQ(demangle("_Z1fv", 0x10003), std::nullopt);  // so does D
  if (!have_rust()) return;
  // The legacy Rust name is also an Itanium name: Rust wins with the automatic style, and is
  // not asked at all once the caller names the C++ style.
  EXPECT_EQ(demangle("_ZN3foo3bar17h0123456789abcdefE", 0x3), "foo::bar");
  EXPECT_EQ(demangle("_ZN3foo3bar17h0123456789abcdefE", 0x4003), "foo::bar::h0123456789abcdef");
  set_demangle_style(DEMANGLE_STYLE_YINT_V3);
  EXPECT_EQ(demangle("_ZN3foo3bar17h0123456789abcdefE", 0x3), "foo::bar::h0123456789abcdef");
  // Style bits in the options win over the current style.
  EXPECT_EQ(demangle("_ZN3foo3bar17h0123456789abcdefE", 0x103), "foo::bar");
}

TEST_F(Dispatcher, DecodesDAutomatically) {
  if (!have_dlang()) GTEST_SKIP() << "needs the D demangler";
  // No style bit is set here, so the name reaches D only after Rust and C++ have declined it.
  EXPECT_EQ(demangle("_D3foo3barFiZv", 0x3), "foo.bar(int)");
  EXPECT_EQ(demangle("_Dmain", 0xb), "D main");
  EXPECT_EQ(demangle("_Dmain", 0x4003), std::nullopt);
  set_demangle_style(DEMANGLE_STYLE_DLANG);
  EXPECT_EQ(demangle("_D3foo1xi", 0), "foo.x");
}

TEST_F(Dispatcher, JavaAloneTriesNothingElse) {
  // Ada would bracket this name and D would decode the other; Java refuses both.
  EXPECT_EQ(demangle("foo__bar", DEMANGLE_STYLE_JAVA), std::nullopt);
  EXPECT_EQ(demangle("_Dmain", DEMANGLE_STYLE_JAVA), std::nullopt);
  // Selects Java through the installed style this time, with no bit in the options.
  set_demangle_style(DEMANGLE_STYLE_JAVA);
  EXPECT_EQ(demangle("_Dmain", 0), std::nullopt);
  if (!have_cxx()) return;
  EXPECT_EQ(demangle("_ZN4java3awt10ScrollPane7addImplEPNS0_9ComponentEPNS_4lang6ObjectEi", 0),
            "java.awt.ScrollPane.addImpl(java.awt.Component, java.lang.Object, int)");
}

TEST_F(Dispatcher, AdaNeverFails) {
  set_demangle_style(DEMANGLE_STYLE_ARDO);
  // These two checks hold with or without a working Ada decoder, so they come before the skip.
  EXPECT_NE(demangle("Xyz", 0), std::nullopt);
  EXPECT_NE(demangle("_Z1fv", 0x3), std::nullopt);
  if (!have_ada()) GTEST_SKIP() << "needs the Ada demangler";
  EXPECT_EQ(demangle("foo__bar", 0), "foo.bar");
  EXPECT_EQ(demangle("Xyz", 0), "<Xyz>");
  set_demangle_style(DEMANGLE_STYLE_AUTO);
  EXPECT_EQ(demangle("foo__bar", 0x3), std::nullopt);  // never tried automatically
  EXPECT_EQ(demangle("foo__bar", DEMANGLE_STYLE_ARDO), "foo.bar");
}

// The prefix check may only turn away names that demangle_name would refuse anyway.
TEST_F(Dispatcher, PrefixCheckNeverRejectsADecodableName) {
  const char *kNames[] = {
      "",
      "_",
      "_Z",
      "_Z1fv",
      "_ZN3foo17h0123456789abcdefE",
      "_R",
      "_RNvC3foo3bar",
      "_Rx",
      "_D",
      "_Dmain",
      "_D3foo1xi",
      "_GLOBAL__I_main",
      "_GLOBAL_",
      "_GLOBAL_.D_foo",
      "foo__bar",
      "Xyz",
      "i",
      "PKc",
      "__Z1fv",
      "main",
      "_ada_main",
      "._Z1fv",
      "Z1fv",
      "_ZTV1A",
      "_Zli2_kPKc",
  };
  // Covers no style bit, single style bits, several at once (0x104, 0x3c104) and a bit outside the
  // mask (0x40003).
  const uint32_t kOptions[] = {0,       0x1,     0x3,    0xb, 0x10,  0x13,    0x40003, 0x4003,
                               0x20003, 0x10003, 0x8003, 0x4, 0x104, 0x3c104, 0x7f};
  for (const demangle_style_row *row = demangle_style_table; row->name != nullptr; ++row) {
    set_demangle_style(row->style);
    for (const char *name : kNames) {
      for (uint32_t options : kOptions) {
        // The promise runs one way: false must mean a refusal, while true may still be followed by
        // one.
        if (demangle_name_might_decode(name, options)) continue;
        EXPECT_EQ(demangle(name, options), std::nullopt)
            << row->name << " " << name << " " << options;
      }
    }
  }
  // The loop leaves the last row's style installed. The checks below pin both answers, since a
  // check that returned true for everything would pass the loop.
  set_demangle_style(DEMANGLE_STYLE_AUTO);
  EXPECT_FALSE(demangle_name_might_decode("main", 0xb));
  EXPECT_FALSE(demangle_name_might_decode("_R", 0x4003));
  EXPECT_TRUE(demangle_name_might_decode("_Z1fv", 0xb));
  // 0x1b is 0xb plus bit 0x10; under it the one-letter name passes despite having no prefix.
  EXPECT_TRUE(demangle_name_might_decode("i", 0x1b));
}

}  // namespace
