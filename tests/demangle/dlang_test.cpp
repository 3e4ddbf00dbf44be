/*
 * Checks demangle_d directly, without the style dispatcher. Most tests are tables of mangled input
 * with the expected text, or nullopt for a refusal; param and targ wrap a fragment in a small
 * complete name, so that a row shows how one type or template argument prints. The remaining tests
 * build names that nest deeply, double their output or stop short, and check that decoding ends
 * with a refusal or within a time limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demangle/demangle.h"

namespace {

std::optional<std::string> dlang(const std::string &name) {
  // The deleter is std::free, matching how the result must be released; the text is copied out
  // before that happens.
  std::unique_ptr<char, decltype(&std::free)> out(demangle_d(name.c_str(), 0), std::free);
  if (!out) return std::nullopt;
  return std::string(out.get());
}

struct Case {
  std::string input;
  std::optional<std::string> expected;  // nullopt: declined
};

void check(const Case &c) { EXPECT_EQ(dlang(c.input), c.expected) << "input " << c.input; }

// A function foo.bar taking one parameter of the given type: shows how the type prints.
std::string param(const std::string &type) { return "_D3foo3barF" + type + "Zv"; }
// A variable std.test!(ARG).x: shows how one template argument prints.
std::string targ(const std::string &arg) { return "_D3std__T4test" + arg + "Z1xi"; }

// A back reference from the 'Q' at offset `at` to offset `target`.
std::string backref(size_t at, size_t target) {
  // Writes the distance in base 26, highest digit first: upper-case letters lead and a single
  // lower-case letter ends the number. A distance of 2 gives "Qc"; 28 gives 'c' for 28 % 26 = 2,
  // then 'B' for the remaining 1, so "QBc". The target must lie before `at`, or the unsigned
  // subtraction wraps.
  size_t v = at - target;
  std::string s(1, static_cast<char>('a' + v % 26));
  for (v /= 26; v; v /= 26) s.insert(s.begin(), static_cast<char>('A' + v % 26));
  return "Q" + s;
}

TEST(Dlang, Names) {
  // In "_D3foo3barFiZv" each name follows its length, F opens the parameters, Z closes them and v
  // is the return type, which is not printed; nor is the type of a variable such as "_D3foo1xi".
  // In "_D3foo3barQeFZv" the Q stands at offset 10 and e means 4, so it repeats the "3bar" at
  // offset 6. The length in "_D10fooi" runs past the end of the name.
  const Case cases[] = {
      {"_Dmain", "D main"},
      {"_D", std::nullopt},
      {"_D0Z", std::nullopt},
      {"foo", std::nullopt},
      {"_D3foo3barFiZv", "foo.bar(int)"},
      {"_D3foo1xi", "foo.x"},
      {"_D3foo3BarMxFZv", "foo.Bar() const"},
      {"_D3foo3BarMyFZv", "foo.Bar() immutable"},
      {"_D3foo3BarMONgFZv", "foo.Bar() shared inout"},
      {"_D3foo3barUZv", "foo.bar()"},
      {"_D3foo3barFNaNbZv", "foo.bar()"},
      {"_D3fooF", std::nullopt},
      {"_D3foo3barF", std::nullopt},
      {"_D3foo6__initZ", "initializer for foo"},
      {"_D3foo6__vtblZ", "vtable for foo"},
      {"_D3foo7__ClassZ", "ClassInfo for foo"},
      {"_D3foo11__InterfaceZ", "Interface for foo"},
      {"_D3foo12__ModuleInfoZ", "ModuleInfo for foo"},
      {"_D3foo6__ctorFZv", "foo.this()"},
      {"_D3foo6__dtorFZv", "foo.~this()"},
      {"_D3foo10__postblitMFZv", "foo.this(this)"},
      {"_D3foo4__S13bari", "foo.bar"},
      {"_D3foo01xi", "foo.x"},
      {"_D3foo3barQeFZv", "foo.bar.bar()"},
      {"_D4294967296fooi", std::nullopt},
      {"_D10fooi", std::nullopt},
      {"_D3foo1xiX", std::nullopt},
      // A prefixed special name with no "." before it keeps all of its phrase.
      {"_D6__initZ", "initializer for "},
      // The comparison text is longer than the name: it stops at the end.
      {"_D6__init", std::nullopt},
      {"_D12__ModuleInf", std::nullopt},
  };
  for (const Case &c : cases) check(c);
}

TEST(Dlang, FunctionsAndParameters) {
  // The letter that closes the parameters matters: Z ends a fixed list, X prints "..." directly
  // after the last type and Y adds it as a separate item. Attributes such as Na and Nb right after
  // F are read and dropped from the output, whereas Ng there starts the inout type of the first
  // parameter.
  const Case cases[] = {
      {"_D3foo3barFiXv", "foo.bar(int...)"},
      {"_D3foo3barFiYv", "foo.bar(int, ...)"},
      {"_D3foo3barFYv", "foo.bar(...)"},
      {"_D3foo3barFMiNkiIiIKiJiKiLiZv",
       "foo.bar(scope int, return int, in int, in ref int, out int, ref int, lazy int)"},
      {"_D3foo3barFNaNbNcNdNeNfNiNjNlNmZv", "foo.bar()"},
      {"_D3foo3barFNoZv", std::nullopt},
      {"_D3foo3barFNgiZv", "foo.bar(inout(int))"},
  };
  for (const Case &c : cases) check(c);
}

TEST(Dlang, Types) {
  // Unlike those of the named function itself, the attributes of a function type are printed, in
  // the order they are mangled: "FNbNaiZv" gives "nothrow pure". An associative array puts its key
  // first, so "Hiya" has key i and value ya and prints as immutable(char)[int].
  const std::pair<std::string, std::string> types[] = {
      {"Pi", "int*"},
      {"PFZi", "int() function"},
      {"DFZv", "void() delegate"},
      {"DxFZv", "void() delegate const"},
      {"G3i", "int[3]"},
      {"Gi", "int[]"},
      {"Hiya", "immutable(char)[int]"},
      {"B2ia", "Tuple!(int, char)"},
      {"B0", "Tuple!()"},
      {"FNbNaiZv", "void(int) nothrow pure function"},
      {"UZv", "extern(C) void() function"},
      {"WZv", "extern(Windows) void() function"},
      {"VZv", "extern(Pascal) void() function"},
      {"RZv", "extern(C++) void() function"},
      {"PYZv", "extern(Objective-C) void() function"},
      {"Ai", "int[]"},
      {"Oi", "shared(int)"},
      {"xi", "const(int)"},
      {"yi", "immutable(int)"},
      {"Ngi", "inout(int)"},
      {"Nhi", "__vector(int)"},
      {"Nn", "typeof(*null)"},
      {"C3std6Object", "std.Object"},
      {"S3foo1S", "foo.S"},
      {"E3foo1E", "foo.E"},
      {"T3foo1T", "foo.T"},
      {"zi", "cent"},
      {"zk", "ucent"},
      {"v", "void"},
      {"g", "byte"},
      {"h", "ubyte"},
      {"s", "short"},
      {"t", "ushort"},
      {"k", "uint"},
      {"l", "long"},
      {"m", "ulong"},
      {"f", "float"},
      {"d", "double"},
      {"e", "real"},
      {"o", "ifloat"},
      {"p", "idouble"},
      {"j", "ireal"},
      {"q", "cfloat"},
      {"r", "cdouble"},
      {"c", "creal"},
      {"b", "bool"},
      {"a", "char"},
      {"u", "wchar"},
      {"w", "dchar"},
      {"n", "typeof(null)"},
  };
  for (const auto &[mangled, printed] : types) check({param(mangled), "foo.bar(" + printed + ")"});
  for (const char *bad : {"Nx", "zz", "\x01", "$"}) check({param(bad), std::nullopt});
}

TEST(Dlang, BackReferences) {
  // In the delegate case the Q is at offset 16 and e means 4, so it reuses the "FZv" at offset 12,
  // without the D before it. A reference needs a lower-case letter to end it, hence the refusal of
  // "Q1" and "QB_". The long run of Z digits makes a distance too large for 64 bits.
  const Case cases[] = {
      // "_D3foo3barF" is 11 characters: the 'Q' at 13 refers back to the "Ai" at 11.
      {"_D3foo3barFAiQcZv", "foo.bar(int[], int[])"},
      {"_D3foo3barFDFZvDQeZv", "foo.bar(void() delegate, void() delegate)"},
      // An expansion that reaches its own 'Q' again.
      {"_D3foo3barFAQbZv", std::nullopt},
      {"_D3foo3barFiQ1Zv", std::nullopt},
      {"_D3foo3barFiQB_Zv", std::nullopt},
      {"_D3foo3barFiQzZv", std::nullopt},  // further back than the name starts
      {"_D3foo3barFiQaZv", std::nullopt},  // zero is no back reference
      {"_D3foo3barFiQZZZZZZZZZZZZZZZZZZZZZZza", std::nullopt},
  };
  for (const Case &c : cases) check(c);
}

TEST(Dlang, TemplateInstances) {
  // The length before an instance is optional, but when given it must match: "__T4testTiZ" is 11
  // characters, so 11 decodes and 12 is refused.
  const Case cases[] = {
      {"_D3std__T4testTiZ4testFZv", "std.test!(int).test()"},
      {"_D3std11__T4testTiZ1xi", "std.test!(int).x"},
      {"_D3std12__T4testTiZ1xi", std::nullopt},
      {"_D3std__U4testTiTaZ1xi", "std.test!(int, char).x"},
      {"_D3std__T0testZ1xi", std::nullopt},
      {"_D3std__TxZ1xi", std::nullopt},
      {targ("X3abc"), "std.test!(abc).x"},
      {targ("X0Ti"), "std.test!(, int).x"},
      {targ("S3foo"), "std.test!(foo).x"},
      // The length 6 and then the name "3foo1x", which itself begins with a digit.
      {targ("S63foo1x"), "std.test!(foo.x).x"},
      {targ("S0"), std::nullopt},
      {targ("SQa"), std::nullopt},
      {targ("S_D3foo1xi"), "std.test!(foo.x).x"},
      {targ("HTi"), "std.test!(int).x"},
      {targ("Wi"), std::nullopt},
  };
  for (const Case &c : cases) check(c);
}

TEST(Dlang, TemplateValues) {
  const std::pair<std::string, std::string> values[] = {
      {"ii42", "42"},
      {"iN42", "-42"},
      {"ki42", "42u"},
      {"mi7", "7uL"},
      {"li7", "7L"},
      {"hi7", "7u"},
      {"ti7", "7u"},
      {"i42", "42"},
      {"ai65", "'A'"},
      {"ai10", "'\\x0a'"},
      {"ui233", "'\\u00e9'"},
      {"wi65", "'\\U00000041'"},
      {"ai0", "'\\x00'"},
      {"wi4294967295", "'\\Uffffffff'"},
      {"bi1", "true"},
      {"bi0", "false"},
      {"Pin", "null"},
      {"fe4P0", "0x4.p0"},
      {"feN4P0", "-0x4.p0"},
      {"de1ABPN3", "0x1.ABp-3"},
      {"feNAN", "NaN"},
      {"feINF", "Inf"},
      {"feNINF", "-Inf"},
      {"qc1P0c2P1", "0x1.p0+0x2.p1i"},
      {"AiA2i1i2", "[1, 2]"},
      {"HiiA1i1i2", "[1:2]"},
      {"HiiA2i1i2i3i4", "[1:2, 3:4]"},
      {"S3fooS2i1i2", "foo(1, 2)"},
      {"Ayaa3_616263", "\"abc\""},
      {"Ayua1_41", "\"A\""},
      {"Ayuw1_41", "\"A\"w"},
      {"Aywd1_41", "\"A\"d"},
      {"Ayaa6_20090a0b0c0d", "\" \\t\\n\\v\\f\\r\""},
      {"Ayaa2_7fE9", "\"\\x7f\\xE9\""},
      {"PFZvf_D3foo3barFZv", "foo.bar()"},
  };
  for (const auto &[mangled, printed] : values)
    check({targ("V" + mangled), "std.test!(" + printed + ").x"});
  // Among these are a real without its exponent, a string with fewer bytes than its count, a bad
  // hex digit, a missing '_', a function value without "_D", and 4294967296, one more than the
  // largest value accepted above. The Q in "VQzi1" is at offset 15 and reaches back 25.
  const char *bad[] = {"Vix",       "Vfe",       "Vfe4",       "VqcNANx",       "VAyaa2_61",
                       "VAyaa1_6g", "VAyaa1x61", "VPFZvf3foo", "Vi4294967296Z", "VQzi1"};
  for (const char *b : bad) check({targ(b), std::nullopt});
}

TEST(Dlang, DepthIsBounded) {
  // A thousand levels must still print; a hundred thousand must be refused instead of exhausting
  // the stack.
  EXPECT_EQ(dlang(param(std::string(1000, 'P') + "i")),
            "foo.bar(int" + std::string(1000, '*') + ")");
  EXPECT_EQ(dlang(param(std::string(100000, 'P') + "i")), std::nullopt);
  EXPECT_EQ(dlang(param(std::string(100000, 'A') + "i")), std::nullopt);
  // Templates whose arguments are instances of templates, and so on.
  auto nested = [](int levels) {
    // One level gives "_D3foo__T1aTS1bZ1xi", printed as foo.a!(b).x: each "__T1aTS" opens an
    // instance of a whose argument is a type, and each Z closes one.
    std::string name = "_D3foo";
    for (int k = 0; k < levels; ++k) name += "__T1aTS";
    name += "1b";
    for (int k = 0; k < levels; ++k) name += "Z";
    return name + "1xi";
  };
  std::string printed = "foo.";
  for (int k = 0; k < 3; ++k) printed += "a!(";
  printed += "b";
  for (int k = 0; k < 3; ++k) printed += ")";
  EXPECT_EQ(dlang(nested(3)), printed + ".x");
  EXPECT_EQ(dlang(nested(20000)), std::nullopt);
}

// Each level is a tuple of two back references to the level before: the text doubles per
// level, and the output budget ends the decode quickly.
TEST(Dlang, ExponentialBackReferencesAreBounded) {
  std::string name = "_D3foo3barF";
  size_t prev = name.size();
  name += "Ai";
  for (int k = 0; k < 60; ++k) {
    // Taken before the tuple is appended, so that the next level refers to the start of this one.
    size_t at = name.size();
    name += "B2";
    // name.size() is the offset where the Q is about to land, so the references are appended one
    // at a time. In the first round they stand at 15 and 17 and both target 11, giving "Qe" and
    // "Qg".
    name += backref(name.size(), prev);
    name += backref(name.size(), prev);
    prev = at;
  }
  name += "Zv";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dlang(name), std::nullopt);
  // A refusal reached only after exponential work would satisfy the check above, so the time is
  // bounded too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A few levels of the same construction print in full.
TEST(Dlang, SmallBackReferenceTreesPrint) {
  std::string name = "_D3foo3barF";
  size_t prev = name.size();
  name += "Ai";
  size_t at = name.size();
  name += "B2";
  name += backref(name.size(), prev);
  name += backref(name.size(), prev);
  name += "B2";
  name += backref(name.size(), at);
  name += backref(name.size(), at);
  name += "Zv";
  // The parts that serve as targets are parameters themselves and print as well, so the list has
  // three entries, the last with four copies of int[].
  EXPECT_EQ(
      dlang(name),
      "foo.bar(int[], Tuple!(int[], int[]), Tuple!(Tuple!(int[], int[]), Tuple!(int[], int[])))");
}

// Symbol arguments retried at every split of their length stay bounded when nested.
TEST(Dlang, NestedSymbolArgumentsAreBounded) {
  std::string name = "_D3foo";
  // The digits after S can be divided between the length and the name that follows, as in
  // "S63foo1x" above. Nine digits leave several splits per level, and trying all of them through
  // 200 levels would multiply.
  for (int k = 0; k < 200; ++k) name += "__T1aS999999999";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dlang(name + "1xi"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Dlang, TruncatedNamesEnd) {
  const std::string names[] = {
      "_D3std__T4testVAyaa3_616263Z1xi",
      "_D3foo3barFDFZvDQeZv",
      "_D3std11__T4testTiZ1xi",
      "_D3foo10__postblitMFZv",
      targ("VHiiA2i1i2i3i4"),
      targ("VqcNANc2P1"),
      targ("S_D3foo1xi"),
  };
  // Cuts each name at every length, from the empty string to one character short of the whole.
  for (const std::string &name : names)
    for (size_t n = 0; n < name.size(); ++n) {
      std::string cut = name.substr(0, n);
      // The buffer holds exactly the prefix and its terminator, so a read beyond it leaves the
      // allocation, where a memory checker can notice; a std::string may have spare room that
      // hides it.
      std::unique_ptr<char[]> exact(new char[n + 1]);
      std::copy(cut.begin(), cut.end(), exact.get());
      exact[n] = 0;
      // The result is only freed, since a prefix may decode or be refused; the test is about
      // reaching the end of the input without a crash.
      std::unique_ptr<char, decltype(&std::free)> out(demangle_d(exact.get(), 0), std::free);
    }
  SUCCEED();
}

}  // namespace
