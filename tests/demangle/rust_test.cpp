/*
 * Decodes mangled Rust symbol names, the legacy "_ZN" form and the v0 "_R" form, and compares the
 * text or the refusal with what is expected. The table tests pass their rows to check, which
 * decodes through rust() so that a null result becomes nullopt. For v0 types and constants,
 * with_arg puts a fragment into the generic arguments of a function f::g. Other tests build or cut
 * names in code to probe nesting, truncation and text growth, and the last one uses the callback
 * interface.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demangle/demangle.h"
#include "demangle/rust-demangle.h"

namespace {

// Verbose output keeps what the plain form drops: the legacy hash, the crate disambiguator as in
// foo[1], and the type of a constant.
constexpr uint32_t V = DEMANGLE_OPT_VERBOSE;
constexpr uint32_t U = DEMANGLE_OPT_UNLIMITED_DEPTH;

// The result is released with std::free, so the unique_ptr holds it while the text is copied.
// Mapping null to nullopt keeps a refusal distinct from an empty string.
std::optional<std::string> rust(const std::string &name, uint32_t options) {
  std::unique_ptr<char, decltype(&std::free)> out(demangle_rust(name.c_str(), options), std::free);
  if (!out) return std::nullopt;
  return std::string(out.get());
}

struct Case {
  uint32_t options;
  std::string input;
  std::optional<std::string> expected;  // nullopt: declined
};

void check(const Case &c) {
  EXPECT_EQ(rust(c.input, c.options), c.expected)
      << "input " << c.input << " options " << c.options;
}

// The v0 name of the function f::g instantiated with one generic argument.
std::string with_arg(const std::string &arg) { return "_RINvC1f1g" + arg + "E"; }

// The last segment must be a hash: length 17, then 'h' and 16 lower-case hex digits. The digits
// 000000000000abcd hold five distinct values (0, a, b, c, d) and pass, while sixteen zeros hold
// one and are refused.
TEST(RustLegacy, Names) {
  const Case cases[] = {
      {0, "_ZN3foo3bar17h0123456789abcdefE", "foo::bar"},
      {V, "_ZN3foo3bar17h0123456789abcdefE", "foo::bar::h0123456789abcdef"},
      // A hash needs at least five distinct digits.
      {0, "_ZN3foo3bar17h0000000000000000E", std::nullopt},
      {0, "_ZN3foo3bar17h000000000000abcdE", "foo::bar"},
      {0, "_ZN3foo3bar17h0123456789abcdefE.llvm.1234", "foo::bar"},
      {0, "_ZN3foo3bar17h0123456789abcdef", std::nullopt},
      {0, "_ZN3foo3barE", std::nullopt},
      {0, "_ZN3foo3bar17g0123456789abcdefE", std::nullopt},
      {0, "_ZN3foo3bar17h0123456789abcdeFE", std::nullopt},
      {0, "_ZN", std::nullopt},
      {0, "_ZN3foo3bar17h0123456789abcdefE-", std::nullopt},
      {0, "_ZN3foo0017h0123456789abcdefE", std::nullopt},
      {0, "_Z3foo", std::nullopt},
  };
  for (const Case &c : cases) check(c);
}

// Segment lengths count the text before decoding: "_$LT$T$GT$" is 10 characters and prints as
// "<T>". The underscore in front of an escape is dropped, whereas "_print" keeps its own. ".."
// becomes "::" and a single "." stays.
TEST(RustLegacy, Escapes) {
  const Case cases[] = {
      {0, "_ZN10_$LT$T$GT$17h0123456789abcdefE", "<T>"},
      {0, "_ZN6$u7e$a17h0123456789abcdefE", "~a"},
      // Not a printable character: the rest of the segment stays as it is.
      {0, "_ZN7a$u1f$b17h0123456789abcdefE", "a$u1f$b"},
      {0, "_ZN5a$C$b17h0123456789abcdefE", "a,b"},
      {0, "_ZN28$SP$$BP$$RF$$LP$$RP$$LT$$GT$17h0123456789abcdefE", "@*&()<>"},
      {0, "_ZN5a$Q$b17h0123456789abcdefE", "a$Q$b"},
      {0, "_ZN3a$b17h0123456789abcdefE", "a$b"},
      {0, "_ZN6a..b.c17h0123456789abcdefE", "a::b.c"},
      {0, "_ZN3std2io5stdio6_print17h0123456789abcdefE", "std::io::stdio::_print"},
  };
  for (const Case &c : cases) check(c);
}

// Base-62 numbers are shifted by one: "_" is 0 and "1a_" is 1*62+10+1 = 73. A disambiguator adds
// one more, so "s_" is 1 and "s1a_" is 74, printed in hex as foo[4a]. In the impl rows B2_ is
// offset 3 after "_R", where NtC3foo3baz starts, so it repeats foo::baz.
TEST(RustV0, Paths) {
  const Case cases[] = {
      {0, "_RNvC3foo3bar", "foo::bar"},
      {0, "_RNvCs_3foo3bar", "foo::bar"},
      {V, "_RNvCs_3foo3bar", "foo[1]::bar"},
      {V, "_RNvCs1a_3foo3bar", "foo[4a]::bar"},
      {0, "_RNCNvC3foo3bar0", "foo::bar::{closure#0}"},
      {0, "_RNCNvC3foo3bars_0", "foo::bar::{closure#1}"},
      {0, "_RNSNvC3foo3bar4shim", "foo::bar::{shim:shim#0}"},
      {0, "_RNXNvC3foo3bar1x", "foo::bar::{X:x#0}"},
      {0, "_RNvNvC3foo03bar", "foo::bar"},
      {0, "_RINvC3foo3barmE", "foo::bar::<u32>"},
      {0, "_RINvC3foo3barINvC3foo3barmEE", "foo::bar::<foo::bar<u32>>"},
      {0, "_RNvMNtC3foo3bazNtB2_1S3new", "<foo::baz::S>::new"},
      {0, "_RNvXNtC3foo3bazNtB2_1SNtB2_1T1f", "<foo::baz::S as foo::baz::T>::f"},
      {0, "_RNvYNtC3foo1SNtC3foo1T1f", "<foo::S as foo::T>::f"},
      // The instantiating crate is checked but never shown; a '.' starts an ignored suffix.
      {0, "_RNvC3foo3barC4core", "foo::bar"},
      {0, "_RNvC3foo3bar.llvm.123", "foo::bar"},
      {0, "_RNvC3foo3bar.a-b$c", "foo::bar"},
      {0, "_RNvC3foo3barC4core!", std::nullopt},
      {0, "_RNvC3foo3barX", std::nullopt},
      {0, "_Rnv", std::nullopt},
      {0, "_RNvC3foo3ba-r", std::nullopt},
      {0, "_RZ", std::nullopt},
      {0, "_RN1C3foo3bar", std::nullopt},
  };
  for (const Case &c : cases) check(c);
}

// Lifetime indexes count outwards from the innermost binding, and 0 is the erased lifetime. In
// "FG0_RL1_hRL0_hEu", G0_ binds two lifetimes, so L1_ (index 2) is 'a and L0_ (index 1) is 'b. A
// unit return type is left out of the fn text.
TEST(RustV0, Types) {
  const std::pair<std::string, std::string> types[] = {
      {"Rh", "&u8"},
      {"Qh", "&mut u8"},
      {"Ph", "*const u8"},
      {"Oh", "*mut u8"},
      {"Sh", "[u8]"},
      {"Ahj1_", "[u8; 1]"},
      {"TE", "()"},
      {"ThE", "(u8,)"},
      {"ThmE", "(u8, u32)"},
      {"FhEu", "fn(u8)"},
      {"FUEh", "unsafe fn() -> u8"},
      {"FKCEu", "extern \"C\" fn()"},
      {"FK8C_unwindEu", "extern \"C-unwind\" fn()"},
      {"FK4a__bEu", "extern \"a--b\" fn()"},
      {"e", "str"},
      {"z", "!"},
      {"p", "_"},
      {"u", "()"},
      {"v", "..."},
      {"RL_h", "&u8"},
      {"FG_RL0_hEu", "for<'a> fn(&'a u8)"},
      {"FG0_RL1_hRL0_hEu", "for<'a, 'b> fn(&'a u8, &'b u8)"},
      {"DNvC1a1bEL_", "dyn a::b"},
      {"DINvC1a1bmEEL_", "dyn a::b<u32>"},
      {"DNvC1a1bp4ItemmEL_", "dyn a::b<Item = u32>"},
      {"DINvC1a1bmEp4ItemhEL_", "dyn a::b<u32, Item = u8>"},
      {"DNvC1a1bNvC1a1cEL_", "dyn a::b + a::c"},
      {"DG_NvC1a1bEL_", "dyn for<'a> a::b"},
      {"DG_INvC1a1bL0_EEL_", "dyn for<'a> a::b<'a>"},
      {"FK1uEu", "extern \"u\" fn()"},
  };
  for (const auto &[mangled, printed] : types)
    check({0, with_arg(mangled), "f::g::<" + printed + ">"});
  check({0, with_arg("FKu3tdaEu"), std::nullopt});  // a punycode ABI name is refused
  check({0, with_arg("DNvC1a1bE"), std::nullopt});  // a dyn type needs its lifetime
  check({0, with_arg("g"), std::nullopt});
}

// A constant is K, a type letter, hex digits and "_": Kj2a_ is the usize 0x2a, printed as 42, and
// an n before the digits makes it negative. Sixteen hex digits fit in 64 bits and print in
// decimal; the 17-digit row prints as hex.
TEST(RustV0, GenericArgumentsAndConstants) {
  const Case cases[] = {
      {0, with_arg("Kj2a_"), "f::g::<42>"},
      {V, with_arg("Kj2a_"), "f[0]::g::<42: usize>"},
      {0, with_arg("Kan2a_"), "f::g::<-42>"},
      {0, with_arg("Kb1_"), "f::g::<true>"},
      {0, with_arg("Kb0_"), "f::g::<false>"},
      {0, with_arg("Kb2_"), std::nullopt},
      {0, with_arg("Kb01_"), std::nullopt},
      {0, with_arg("Kc41_"), "f::g::<'A'>"},
      {0, with_arg("Kc20_"), "f::g::<'\\u{20}'>"},
      {0, with_arg("Kc9_"), "f::g::<'\\t'>"},
      {0, with_arg("Kca_"), "f::g::<'\\n'>"},
      {0, with_arg("Kcd_"), "f::g::<'\\r'>"},
      {0, with_arg("Kc7e_"), "f::g::<'\\u{7e}'>"},
      {0, with_arg("Kc1f600_"), "f::g::<'\\u{1f600}'>"},
      {0, with_arg("Kc123456789_"), std::nullopt},
      {0, with_arg("Kp"), "f::g::<_>"},
      {V, with_arg("Kp"), "f[0]::g::<_>"},
      {0, with_arg("Kj_"), std::nullopt},
      {0, with_arg("KjA_"), std::nullopt},
      {0, with_arg("Kjffffffffffffffff_"), "f::g::<18446744073709551615>"},
      {0, with_arg("Kj123456789abcdef01_"), "f::g::<0x123456789abcdef01>"},
      {0, with_arg("Kq1_"), std::nullopt},
      {0, with_arg("L_"), "f::g::<'_>"},
      {0, with_arg("hL_Kj1_"), "f::g::<u8, '_, 1>"},
      {0, with_arg("AhKj3_"), std::nullopt},  // an array length is a constant, not 'K' + one
      {0, with_arg("Ahj3_"), "f::g::<[u8; 3]>"},
  };
  for (const Case &c : cases) check(c);
}

// In "_RNvB_1a", B_ means offset 0, the very path that contains it, so following it would never
// end. The cyclic rows run with U as well, because lifting the nesting limit must not let a cycle
// run on. The last two rows hold offsets far past the end of the text.
TEST(RustV0, BackReferences) {
  // Offsets count from the character after "_R": B8_ is offset 9, the 'N' of a::b.
  const Case cases[] = {
      {0, "_RINvC1f1gTNvC1a1bB8_EE", "f::g::<(a::b, a::b)>"},
      {U, "_RINvC1f1gTNvC1a1bB8_EE", "f::g::<(a::b, a::b)>"},
      {0, "_RINvC1f1gKj1_KB8_E", "f::g::<1, 1>"},
      {0, "_RINvC1f1gDNvC1a1bEL_DB8_EL_E", "f::g::<dyn a::b, dyn a::b>"},
      // A reference to itself: stopped by the nesting limit, or by the ordering rule.
      {0, "_RNvB_1a", std::nullopt},
      {U, "_RNvB_1a", std::nullopt},
      {0, "_RNvNvB1_1a1b", std::nullopt},
      {U, "_RNvNvB1_1a1b", std::nullopt},
      {0, "_RNvBZZZZZZZZZZZZZZZZZZZZZZ_1a", std::nullopt},
      {0, "_RNvB1000_1a", std::nullopt},
  };
  for (const Case &c : cases) check(c);
}

// The last underscore separates the plain letters from the punycode digits: in "Mnchen_3ya", 3ya
// inserts U+00FC after the M. In "u4__tda" the first underscore ends the length, leaving the 4
// characters "_tda". The literal with "cher" must stay split after \xbc, or its c would be read as
// part of the hex escape.
TEST(RustV0, Punycode) {
  const Case cases[] = {
      {0, "_RNvC5crateu10Mnchen_3ya",
       "crate::M\xc3\xbc"
       "nchen"},
      {0, "_RNvC5crateu9bcher_kva",
       "crate::b\xc3\xbc"
       "cher"},
      {0, "_RNvC5crateu3tda", "crate::\xc3\xbc"},
      {0, "_RNvC5crateu4__tda", "crate::\xc3\xbc"},
      // The punycode part ends in the middle of a number: nothing printed for it.
      {0, "_RNvC5crateu9Mnchen_3y", "crate::"},
      {0, "_RNvC5crateu9Mnchen_3Y", std::nullopt},
      {0, "_RNvC5crateu6Mnchen", std::nullopt},   // upper case is no punycode digit
      {0, "_RNvC5crateu7Mnchen_", std::nullopt},  // empty encoded part
      // Code points past U+10FFFF and sums past 64 bits fail.
      {0, "_RNvC5crateu6_99999a", std::nullopt},
      {0, "_RNvC5crateu18vm124498107776961m", std::nullopt},  // the code point would wrap
      {0, "_RNvC5crateu30_999999999999999999999999999999", std::nullopt},
  };
  for (const Case &c : cases) check(c);
}

// Each R opens one reference type, so the number of R is the nesting depth: 1000 levels decode by
// default, 1100 need U.
TEST(RustV0, DepthLimit) {
  std::string deep = with_arg(std::string(1100, 'R') + "h");
  EXPECT_EQ(rust(deep, 0), std::nullopt);
  EXPECT_EQ(rust(deep, U), "f::g::<" + std::string(1100, '&') + "u8>");
  std::string ok = with_arg(std::string(1000, 'R') + "h");
  EXPECT_EQ(rust(ok, 0), "f::g::<" + std::string(1000, '&') + "u8>");
  // Lifted, nesting still ends before the stack does.
  std::string deeper = with_arg(std::string(4000, 'R') + "h");
  EXPECT_EQ(rust(deeper, U), "f::g::<" + std::string(4000, '&') + "u8>");
  // Each "INvC1a1b" nests one generic type in the last. The 200001st E closes the argument list of
  // f::g itself.
  std::string generic = "_RINvC1f1g";
  for (int k = 0; k < 200000; ++k) generic += "INvC1a1b";
  generic += "h" + std::string(200001, 'E');
  EXPECT_EQ(rust(generic, U), std::nullopt);
  EXPECT_EQ(rust(with_arg(std::string(200000, 'R') + "h"), U), std::nullopt);
}

// Lengths and counts come from the input, so one that overflows or exceeds the characters left
// must be refused; "4bar" is one character short.
TEST(RustV0, HostileNumbers) {
  const Case cases[] = {
      {0, "_RNvC3foo99999999999999999999999bar", std::nullopt},
      {0, "_RNvC3foo18446744073709551615bar", std::nullopt},
      {0, "_RNvC3foo4bar", std::nullopt},
      {0, "_RNvCsZZZZZZZZZZZZZZZZZZZZ_3foo3bar", std::nullopt},
      {0, with_arg("FGZZZZZZ_Eu"), std::nullopt},
      {0, with_arg("FGa_Eu"), std::nullopt},  // 12 lifetimes, fewer characters left
      {0, with_arg("RLZZZZZZZZZZZZZZZZZZ_h"), std::nullopt},
  };
  for (const Case &c : cases) check(c);
}

// Every prefix of a rich name is declined or decoded, and never hangs.
TEST(RustV0, TruncatedNamesEnd) {
  // Prefixes start at length 2 to keep "_R". Results are ignored, as the point is that each call
  // returns.
  const std::string names[] = {
      "_RINvC1f1gTNvC1a1bB8_EE",     "_RINvC1f1gDINvC1a1bmEp4ItemhEL_E",
      "_RINvC1f1gFG0_RL1_hRL0_hEuE", "_RNvXNtC3foo3bazNtB2_1SNtB2_1T1f",
      "_RNvC5crateu10Mnchen_3ya",    "_RINvC1f1gKc1f600_Kj123456789abcdef01_E",
  };
  for (const std::string &name : names)
    for (size_t n = 2; n < name.size(); ++n)
      for (uint32_t options : {0u, U, V}) rust(name.substr(0, n), options);
  SUCCEED();
}

// Back references that double the text at every level end within the output bound.
TEST(RustV0, ExponentialBackReferencesAreBounded) {
  // Each of the 64 tuples refers twice to the one before it, so a short name would print about
  // 2^64 copies of u8 at the last level. U lifts the nesting limit but must leave the output bound
  // in place.
  for (uint32_t options : {0u, U}) {
    std::string text = "INvC1f1g";
    // Offsets of the types written so far, counted without "_R". The text has 8 characters here,
    // so the first entry is the place of the "h" appended next.
    std::vector<size_t> level{text.size()};
    text += "h";
    // Writes an offset in the shifted base-62 form: 0 gives "_", 8 gives "7_" and 63 gives "10_".
    auto b62 = [](size_t v) {
      std::string s;
      if (v == 0) return std::string("_");
      --v;
      const char *digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
      do {
        s.insert(s.begin(), digits[v % 62]);
        v /= 62;
      } while (v);
      return s + "_";
    };
    for (int k = 0; k < 64; ++k) {
      // Taken before the append, so it is the offset of this tuple's "T". The first round writes
      // "TB7_B7_E", which is (u8, u8).
      size_t at = text.size();
      text += "TB" + b62(level.back()) + "B" + b62(level.back()) + "E";
      level.push_back(at);
    }
    text += "E";
    auto start = std::chrono::steady_clock::now();
    std::optional<std::string> out = rust("_R" + text, options);
    EXPECT_EQ(out, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// The streaming form hands the same text to its callback.
TEST(RustV0, CallbackForm) {
  std::string got;
  auto emit = [](const char *s, size_t n, void *arg) {
    static_cast<std::string *>(arg)->append(s, n);
  };
  EXPECT_EQ(demangle_rust_callback("_RINvC3foo3barmE", 0, emit, &got), 1);
  EXPECT_EQ(got, "foo::bar::<u32>");
  // The final E is missing here, and "foo" below has no prefix; both are judged by the return
  // value 0, not by the text.
  EXPECT_EQ(demangle_rust_callback("_RINvC3foo3barm", 0, emit, &got), 0);
  EXPECT_EQ(demangle_rust_callback("foo", 0, emit, &got), 0);
}

}  // namespace
