// The decoded examples of every demangler, run through the desmo program this tree built:
// each row gives desmo's options, one mangled name and what desmo prints for it. The
// option word a row needs is spelt with desmo's own options: its default word has the
// parameter and verbose bits, "-p" drops the parameters, "-i" the verbose bit, "-t" adds
// bare types and "-r" lifts the recursion and length limits; "-s" picks the style.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/run.h"

namespace {

using Args = std::vector<std::string>;

struct Row {
  Args args;
  std::string input;
  std::optional<std::string> out;  // nullopt: no demangler accepts the name, so it is echoed
};

const std::nullopt_t kEcho = std::nullopt;

// Words that only C++ reads differently with the verbose bit: "-i" gives exactly the
// parameters-only word of the C++ examples.
const Args P = {"-i"};
const Args kDefault = {};

testrun::Result run_desmo(const Args &args, const std::string &input = {}) {
  testrun::Options options;
  options.input = input;
  return testrun::run(DESMO_PATH, args, options, "desmo");
}

std::string expected(const Row &r) { return r.out ? *r.out : r.input; }

std::string show(const Row &r) {
  std::string s;
  for (const std::string &a : r.args) s += a + " ";
  return s + (r.input.size() > 60 ? r.input.substr(0, 60) + "..." : r.input);
}

// Every row as a name on the command line.
void check_operands(std::span<const Row> rows) {
  for (const Row &r : rows) {
    Args args = r.args;
    args.push_back(r.input);
    testrun::Result res = run_desmo(args);
    EXPECT_EQ(res.out, expected(r) + "\n") << show(r);
    EXPECT_EQ(res.err, "") << show(r);
    EXPECT_EQ(res.status, 0) << show(r);
  }
}

// A name the standard-input filter reads whole: only symbol characters, and no leading '.'
// or '$' (which the filter, like the command line, takes off or keeps by its own rule).
bool filter_reads_whole(const std::string &name) {
  if (name.empty() || name[0] == '.' || name[0] == '$') return false;
  for (char c : name) {
    bool symbol = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '$' || c == '.';
    if (!symbol) return false;
  }
  return true;
}

// The same rows as one listing per set of options on standard input, a name per line.
void check_filter(std::span<const Row> rows) {
  std::map<Args, std::pair<std::string, std::string>> runs;
  for (const Row &r : rows) {
    if (!filter_reads_whole(r.input)) continue;
    auto &[in, out] = runs[r.args];
    in += r.input + "\n";
    out += expected(r) + "\n";
  }
  for (const auto &[args, io] : runs) {
    std::string shown;
    for (const std::string &a : args) shown += a + " ";
    testrun::Result res = run_desmo(args, io.first);
    EXPECT_EQ(res.out, io.second) << "options: " << shown;
    EXPECT_EQ(res.status, 0) << "options: " << shown;
  }
}

std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// "_Z" and one source name, `length` bytes in all; it decodes to the identifier.
std::string name_of_length(size_t length) {
  for (size_t digits = 1; digits < 6; ++digits) {
    size_t id = length - 2 - digits;
    if (std::to_string(id).size() == digits)
      return "_Z" + std::to_string(id) + std::string(id, 'a');
  }
  return {};
}
std::string identifier_of(const std::string &name) { return name.substr(name.find('a')); }

// f(void (*)(void (*)(...))) with n function types inside one another.
std::string nested_function_types(int n) {
  return "_Z1f" + repeat("PFv", n) + "v" + repeat("E", n);
}

const std::string kStdString =
    "std::basic_string<char, std::char_traits<char>, std::allocator<char> >";

// ---- C++ and Java ----

const std::string kName1024 = name_of_length(1024), kName1025 = name_of_length(1025);

const Row kCxx[] = {
    // Global constructors and destructors, bare types, trailing text, the length limit.
    {P, "_GLOBAL__I_main", "global constructors keyed to main"},
    {P, "_GLOBAL_.D_foo", "global destructors keyed to foo"},
    {P, "_GLOBAL__I__Z3foov", "global constructors keyed to foo()"},
    {P, "_GLOBAL__X_foo", kEcho},
    {P, "_GLOBAL__I", kEcho},
    {P, "_GLOBAL__I_", kEcho},
    {{"-i", "-t"}, "i", "int"},
    {P, "i", kEcho},
    {P, "_Z1fvX", kEcho},
    {{"-p", "-i"}, "_Z1fvX", "f"},
    {P, kName1024, identifier_of(kName1024)},
    {P, kName1025, kEcho},
    {{"-i", "-r"}, kName1025, identifier_of(kName1025)},
    // Encodings and special names.
    {P, "_ZTV1A", "vtable for A"},
    {P, "_ZTS1A", "typeinfo name for A"},
    {P, "_ZTT1A", "VTT for A"},
    {P, "_ZThn8_N1A1fEv", "non-virtual thunk to A::f()"},
    {P, "_ZTv0_n24_N1A1fEv", "virtual thunk to A::f()"},
    {P, "_ZTCN1A1BE0_1C", "construction vtable for C-in-A::B"},
    {P, "_ZGVZ1fvE1x", "guard variable for f()::x"},
    {P, "_Z3foov.constprop.0", "foo() [clone .constprop.0]"},
    {P, "_Z3foov.isra.0.cold", "foo() [clone .isra.0] [clone .cold]"},
    {{"-p", "-i"}, "_Z3foov.constprop.0", "foo"},
    {P, "_ZGTt3foo", "transaction clone for foo"},
    {P, "_ZGTn3foo", "non-transaction clone for foo"},
    {P, "_ZGr5_a$Sb", "java resource a/b"},
    {P, "_ZN1AC2IiEEv", "A::A<int>()"},
    {P, "_Z1fIiEvv", "void f<int>()"},
    // Names, prefixes, substitutions; the verbose bit spells out the standard strings.
    {P, "_ZN12_GLOBAL__N_11fEv", "(anonymous namespace)::f()"},
    {P, "_ZNSt6vectorIiSaIiEE9push_backERKi",
     "std::vector<int, std::allocator<int> >::push_back(int const&)"},
    {P, "_ZNSsC1Ev", kStdString + "::basic_string()"},
    {kDefault, "_ZNSsC1Ev", kStdString + "::basic_string()"},
    {P, "_Z1fSs", "f(std::string)"},
    {kDefault, "_Z1fSs", "f(" + kStdString + ")"},
    {P, "_ZN1A1fES_", "A::f(A)"},
    {P, "_ZZ4mainE1x_0", "main::x"},
    {P, "_ZZ4mainE1x__12_", "main::x"},
    {P, "_ZZ4mainE1x__12", kEcho},
    {P, "_ZZ1fvEs", "f()::string literal"},
    {P, "_ZN1AD3Ev", kEcho},
    {P, "_ZN1AC6Ev", kEcho},
    {P, "_ZN3FooB5cxx11E", "Foo[abi:cxx11]"},
    {P, "_ZZ1fvENKUlvE_clEv", "f()::{lambda()#1}::operator()() const"},
    {P, "_ZN1AUt_E", "A::{unnamed type#1}"},
    {P, "_Zli2_kPKc", "operator\"\" _k(char const*)"},
    // Types and qualifiers.
    {P, "_Z1fPFivE", "f(int (*)())"},
    {P, "_Z1fRA10_i", "f(int (&) [10])"},
    {P, "_Z1fKFvvE", "f(void () const)"},
    {P, "_ZNK1A1fEv", "A::f() const"},
    {P, "_ZNR1A1fEv", "A::f() &"},
    {P, "_ZNKO1A1fEv", "A::f() const &&"},
    {P, "_Z1fDv4_f", "f(float __vector(4))"},
    {P, "_Z1fDF32_", "f(_Float32)"},
    {P, "_Z1fDF64x", "f(_Float64x)"},
    {P, "_Z1fDF16b", "f(std::bfloat16_t)"},
    {P, "_Z1fDn", "f(decltype(nullptr))"},
    {P, "_Z1fDa", "f(auto)"},
    {P, "_Z1fM1AFivE", "f(int (A::*)())"},
    {P, "_Z1fv", "f()"},
    {P, "_Z1fvi", "f(void, int)"},
    // 2050 function types: past the input limit, and with the limits lifted still deeper
    // than the printer nests.
    {P, nested_function_types(2050), kEcho},
    {{"-i", "-r"}, nested_function_types(2050), kEcho},
    {P, nested_function_types(2), "f(void (*)(void (*)()))"},
    // Expressions, literals and template arguments.
    {P, "_Z1fILi3EEvv", "void f<3>()"},
    {P, "_Z1fILin3EEvv", "void f<-3>()"},
    {P, "_Z1fILb1EEvv", "void f<true>()"},
    {P, "_Z1fIXadL_ZN1A1hEvEEEvv", "void f<&A::h>()"},
    {P, "_Z1fIiJEEvv", "void f<int>()"},
    {P, "_Z1fIiEvDTcl1gfp_EE", "void f<int>(decltype (g({parm#1})))"},
    {P, "_Z1fIiEvDTstT_E", "void f<int>(decltype (sizeof (int)))"},
    {P, "_Z1fILDnEEvv", "void f<decltype(nullptr)>()"},
    {P, "_Z1fIiEvDTnw_T_EE", "void f<int>(decltype (new int))"},
    {P, "_Z1fIiEvDTsrT_1xE", "void f<int>(decltype (int::x))"},
    // The printer: pieces of the output buffer, its nesting guard, Java identifiers.
    {P, "_Z255" + std::string(255, 'x'), std::string(255, 'x')},
    {P, "_Z256" + std::string(256, 'x'), std::string(256, 'x')},
    {P, "_Z1f" + repeat("P", 1000) + "i", "f(int" + std::string(1000, '*') + ")"},
    {{"-i", "-r"}, "_Z1f" + repeat("P", 1100) + "i", kEcho},
    {{"-s", "java"}, "_Z8a__U41_bv", "aAb()"},
    {{"-s", "java"}, "_Z9a__U141_bv", "a__U141_b()"},
    // Names, special names and templates.
    {P, "_ZZ1fvENUlvE0_clEv", "f()::{lambda()#2}::operator()()"},
    {P, "_ZZ1fvENKUlT_E_clEv", "f()::{lambda(auto:1)#1}::operator()() const"},
    {P, "_ZZ1fvEd_NKUlvE_clEv", "f()::{default arg#1}::{lambda()#1}::operator()() const"},
    {{"-s", "java"},
     "_ZN4java3awt10ScrollPane7addImplEPNS0_9ComponentEPNS_4lang6ObjectEi",
     "java.awt.ScrollPane.addImpl(java.awt.Component, java.lang.Object, int)"},
    {P, "_Z1f1AI1BIiEE", "f(A<B<int> >)"},
    {P, "_ZNW3foo1fEv", "f@foo()"},
    {P, "_Znwm", "operator new(unsigned long)"},
    {P, "_ZdaPv", "operator delete[](void*)"},
    {P, "_ZN1AplERKS_", "A::operator+(A const&)"},
    {P, "_ZN1AclEv", "A::operator()()"},
    // Types, modifiers, function and array types.
    {P, "_Z1fPA3_i", "f(int (*) [3])"},
    {P, "_Z1fPKc", "f(char const*)"},
    {P, "_Z1fRKSs", "f(std::string const&)"},
    {P, "_Z1fPFPFivEvE", "f(int (*(*)())())"},
    {P, "_Z1fM1AKFvvE", "f(void (A::*)() const)"},
    {P, "_Z1fA2_A3_i", "f(int [2][3])"},
    // Java's fixed word carries the trailing return type (and Java printing, which changes
    // nothing in this name).
    {{"-s", "java"}, "_Z1fIiEvv", "f<int>()void"},
    {P, "_Z1fIRiEvOT_", "void f<int&>(int&)"},
    {P, "_Z1fIJEEvDpT_", "void f<>()"},
    // Expressions.
    {P, "_Z1fIiEvDTplfp_fp_E", "void f<int>(decltype ({parm#1}+{parm#1}))"},
    {P, "_Z1fIiEvDTgtfp_fp_E", "void f<int>(decltype (({parm#1}>{parm#1})))"},
    {P, "_Z1fIiEvDTppfp_E", "void f<int>(decltype ({parm#1}++))"},
    {P, "_Z1fIiEvDTpp_fp_E", "void f<int>(decltype (++{parm#1}))"},
    {P, "_Z1fIiEvDTcvifp_E", "void f<int>(decltype ((int){parm#1}))"},
    {P, "_Z1fIiEvDTscifp_E", "void f<int>(decltype (static_cast<int>({parm#1})))"},
    {P, "_Z1fILi3ELj3ELm3ELx3EEvv", "void f<3, 3u, 3ul, 3ll>()"},
    {P, "_Z1fILc65EEvv", "void f<(char)65>()"},
    {P, "_Z1fIJidEEvDTsZT_E", "void f<int, double>(decltype (2))"},
};

// ---- Rust ----

// The v0 name of f::g instantiated with one generic argument.
std::string with_arg(const std::string &arg) { return "_RINvC1f1g" + arg + "E"; }

const Args kRustOnly = {"-s", "rust"};
const Args kRustOnlyTerse = {"-i", "-s", "rust"};

const Row kRust[] = {
    // Legacy names: the default word keeps the hash, "-i" drops it.
    {kDefault, "_ZN3foo3bar17h0123456789abcdefE", "foo::bar::h0123456789abcdef"},
    {P, "_ZN3foo3bar17h0123456789abcdefE", "foo::bar"},
    {kRustOnly, "_ZN3foo3bar17h0000000000000000E", kEcho},
    {kRustOnlyTerse, "_ZN3foo3bar17h0000000000000000E", kEcho},
    // Declined by Rust, the same name is still an Itanium nested name.
    {P, "_ZN3foo3bar17h0000000000000000E", "foo::bar::h0000000000000000"},
    {kDefault, "_ZN3foo3bar17h000000000000abcdE", "foo::bar::h000000000000abcd"},
    {P, "_ZN3foo3bar17h000000000000abcdE", "foo::bar"},
    {kDefault, "_ZN3foo3bar17h0123456789abcdefE.llvm.1234", "foo::bar::h0123456789abcdef"},
    {P, "_ZN3foo3bar17h0123456789abcdefE.llvm.1234", "foo::bar"},
    {kRustOnly, "_ZN3foo3bar17h0123456789abcdef", kEcho},
    {P, "_ZN10_$LT$T$GT$17h0123456789abcdefE", "<T>"},
    {kDefault, "_ZN10_$LT$T$GT$17h0123456789abcdefE", "<T>::h0123456789abcdef"},
    {P, "_ZN6$u7e$a17h0123456789abcdefE", "~a"},
    {P, "_ZN7a$u1f$b17h0123456789abcdefE", "a$u1f$b"},
    {P, "_ZN6a..b.c17h0123456789abcdefE", "a::b.c"},
    {kDefault, "_ZN6a..b.c17h0123456789abcdefE", "a::b.c::h0123456789abcdef"},
    // No hash segment: left to the other demanglers.
    {kRustOnly, "_ZN3foo3barE", kEcho},
    {P, "_ZN3foo3barE", "foo::bar"},
    // v0 paths; the verbose bit shows crate disambiguators.
    {P, "_RNvC3foo3bar", "foo::bar"},
    {kDefault, "_RNvC3foo3bar", "foo[0]::bar"},
    {P, "_RNvCs_3foo3bar", "foo::bar"},
    {kDefault, "_RNvCs_3foo3bar", "foo[1]::bar"},
    {P, "_RNCNvC3foo3bar0", "foo::bar::{closure#0}"},
    {P, "_RNCNvC3foo3bars_0", "foo::bar::{closure#1}"},
    {P, "_RINvC3foo3barmE", "foo::bar::<u32>"},
    {P, with_arg("INvC3foo3barmE"), "f::g::<foo::bar<u32>>"},
    {P, "_RNvC3foo3ba-r", kEcho},
    {P, "_RNvC3foo3bar.a-b$c", "foo::bar"},
    {P, "_RNvC5crateu10Mnchen_3ya",
     "crate::M\xc3\xbc"
     "nchen"},
    {P, "_RNvC5crateu9Mnchen_3y", "crate::"},
    // v0 types.
    {P, with_arg("Rh"), "f::g::<&u8>"},
    {P, with_arg("Qh"), "f::g::<&mut u8>"},
    {P, with_arg("Ph"), "f::g::<*const u8>"},
    {P, with_arg("Oh"), "f::g::<*mut u8>"},
    {P, with_arg("Sh"), "f::g::<[u8]>"},
    {P, with_arg("Ahj1_"), "f::g::<[u8; 1]>"},
    {P, with_arg("TE"), "f::g::<()>"},
    {P, with_arg("ThE"), "f::g::<(u8,)>"},
    {P, with_arg("ThmE"), "f::g::<(u8, u32)>"},
    {P, with_arg("FhEu"), "f::g::<fn(u8)>"},
    {P, with_arg("FUEh"), "f::g::<unsafe fn() -> u8>"},
    {P, with_arg("FK8C_unwindEu"), "f::g::<extern \"C-unwind\" fn()>"},
    {P, with_arg("FK4a__bEu"), "f::g::<extern \"a--b\" fn()>"},
    // v0 constants; verbose names their types.
    {P, with_arg("Kj2a_"), "f::g::<42>"},
    {kDefault, with_arg("Kj2a_"), "f[0]::g::<42: usize>"},
    {P, with_arg("Kan2a_"), "f::g::<-42>"},
    {P, with_arg("Kb1_"), "f::g::<true>"},
    {P, with_arg("Kb2_"), kEcho},
    {P, with_arg("Kc41_"), "f::g::<'A'>"},
    {P, with_arg("Kc20_"), "f::g::<'\\u{20}'>"},
    {P, with_arg("Kp"), "f::g::<_>"},
    {P, with_arg("Kj123456789abcdef01_"), "f::g::<0x123456789abcdef01>"},
    // Recursion: a back reference to itself, nesting past the limit and with it lifted.
    {P, "_RNvB_1a", kEcho},
    {P, with_arg(std::string(1100, 'R') + "h"), kEcho},
    {{"-i", "-r"},
     with_arg(std::string(1100, 'R') + "h"),
     "f::g::<" + std::string(1100, '&') + "u8>"},
};

// ---- D ----

// foo.bar taking one parameter of the given type.
std::string param(const std::string &type) { return "_D3foo3barF" + type + "Zv"; }
// std.test!(ARG).x with one template argument.
std::string targ(const std::string &arg) { return "_D3std__T4test" + arg + "Z1xi"; }

const Row kDlang[] = {
    {kDefault, "_Dmain", "D main"},
    {kDefault, "_D", kEcho},
    {kDefault, "_D0Z", kEcho},
    {{"-s", "dlang"}, "foo", kEcho},
    {kDefault, "_D3foo3barFiZv", "foo.bar(int)"},
    {{"-s", "dlang"}, "_D3foo3barFiZv", "foo.bar(int)"},
    {kDefault, "_D3foo1xi", "foo.x"},
    {kDefault, "_D3foo3BarMxFZv", "foo.Bar() const"},
    {kDefault, "_D3foo3barF", kEcho},
    {kDefault, "_D3foo6__initZ", "initializer for foo"},
    {kDefault, "_D3foo6__ctorFZv", "foo.this()"},
    {kDefault, "_D3foo4__S13bari", "foo.bar"},
    {kDefault, "_D4294967296fooi", kEcho},
    {kDefault, "_D10fooi", kEcho},
    // Types, as the one parameter of foo.bar.
    {kDefault, param("Pi"), "foo.bar(int*)"},
    {kDefault, param("PFZi"), "foo.bar(int() function)"},
    {kDefault, param("DFZv"), "foo.bar(void() delegate)"},
    {kDefault, param("G3i"), "foo.bar(int[3])"},
    {kDefault, param("Hiya"), "foo.bar(immutable(char)[int])"},
    {kDefault, param("B2ia"), "foo.bar(Tuple!(int, char))"},
    {kDefault, param("FNbNaiZv"), "foo.bar(void(int) nothrow pure function)"},
    // Back references that reach their own 'Q', or are no number.
    {kDefault, "_D3foo3barFAQbZv", kEcho},
    {kDefault, "_D3foo3barFiQ1Zv", kEcho},
    {kDefault, "_D3foo3barFiQB_Zv", kEcho},
    // Template instances and their arguments.
    {kDefault, "_D3std__T4testTiZ4testFZv", "std.test!(int).test()"},
    {kDefault, "_D3std11__T4testTiZ1xi", "std.test!(int).x"},
    {kDefault, "_D3std12__T4testTiZ1xi", kEcho},
    {kDefault, targ("Vii42"), "std.test!(42).x"},
    {kDefault, targ("ViN42"), "std.test!(-42).x"},
    {kDefault, targ("Vki42"), "std.test!(42u).x"},
    {kDefault, targ("Vmi7"), "std.test!(7uL).x"},
    {kDefault, targ("Vai65"), "std.test!('A').x"},
    {kDefault, targ("Vai10"), "std.test!('\\x0a').x"},
    {kDefault, targ("Vui233"), "std.test!('\\u00e9').x"},
    {kDefault, targ("Vbi1"), "std.test!(true).x"},
    {kDefault, targ("VPin"), "std.test!(null).x"},
    {kDefault, targ("Vfe4P0"), "std.test!(0x4.p0).x"},
    {kDefault, targ("VAiA2i1i2"), "std.test!([1, 2]).x"},
    {kDefault, targ("VHiiA1i1i2"), "std.test!([1:2]).x"},
    {kDefault, targ("VS3fooS2i1i2"), "std.test!(foo(1, 2)).x"},
    {kDefault, targ("X3abc"), "std.test!(abc).x"},
    {kDefault, targ("X0Ti"), "std.test!(, int).x"},
    {kDefault, targ("S3foo"), "std.test!(foo).x"},
    {kDefault, targ("VAyaa2_7fE9"), "std.test!(\"\\x7f\\xE9\").x"},
};

// ---- Ada ----

const Args kArdo = {"-s", "ardo"};

const Row kAda[] = {
    {kArdo, "foo__bar", "foo.bar"},
    {kArdo, "_ada_main", "main"},
    {kArdo, "pkg__sub__x_y", "pkg.sub.x_y"},
    {kArdo, "pkg__Oadd", "pkg.\"+\""},
    {kArdo, "pkg__Oexpon", "pkg.\"**\""},
    {kArdo, "pkg__tSW", "pkg.t'Write"},
    {kArdo, "pkg__tDF", "pkg.t.Finalize"},
    {kArdo, "pkg___elabb", "pkg'Elab_Body"},
    {kArdo, "pkg__f__2", "pkg.f"},
    {kArdo, "pkg__fX", "pkg.f"},
    {kArdo, "pkg__f.3", "pkg.f"},
    {kArdo, "pkg__tTKB", "pkg.t"},
    {kArdo, "pkg__f_B12s", "pkg.f"},
    {kArdo, "pkg__tTK__u", "pkg.t.u"},
    // Words that are not Ada names come back bracketed, never echoed.
    {kArdo, "Xyz", "<Xyz>"},
    {kArdo, "_ada_Xyz", "<Xyz>"},
    {kArdo, "foo_", "<foo_>"},
    {kArdo, "<foo>", "<foo>"},
    {kArdo, "pkg__Ofoo", "<pkg__Ofoo>"},
    {kArdo, "_Z1fv", "<_Z1fv>"},
    // Ada is never tried automatically.
    {kDefault, "foo__bar", kEcho},
};

TEST(DesmoExamples, Cxx) { check_operands(kCxx); }
TEST(DesmoExamples, CxxThroughFilter) { check_filter(kCxx); }
TEST(DesmoExamples, Rust) { check_operands(kRust); }
TEST(DesmoExamples, RustThroughFilter) { check_filter(kRust); }
TEST(DesmoExamples, Dlang) { check_operands(kDlang); }
TEST(DesmoExamples, DlangThroughFilter) { check_filter(kDlang); }
TEST(DesmoExamples, Ada) { check_operands(kAda); }
TEST(DesmoExamples, AdaThroughFilter) { check_filter(kAda); }

// ---- the dispatcher: styles and the order of the demanglers ----

struct Dispatch {
  Args args;
  std::string out, err;
  int status;
};

const Dispatch kDispatch[] = {
    // Style names are compared exactly.
    {{"-s", "Auto", "_Z1fv"}, "", "desmo: unknown demangling style `Auto'\n", 1},
    {{"-s", "none", "_Z1fv", "_ZN3foo3bar17h0123456789abcdefE"},
     "_Z1fv\n_ZN3foo3bar17h0123456789abcdefE\n",
     "",
     0},
    // Automatic: Rust first, then C++; naming the C++ style keeps Rust out.
    {{"-i", "_Z1fv", "_ZN3foo3bar17h0123456789abcdefE"}, "f()\nfoo::bar\n", "", 0},
    {{"-i", "-s", "yint-v3", "_Z1fv", "_ZN3foo3bar17h0123456789abcdefE"},
     "f()\nfoo::bar::h0123456789abcdef\n",
     "",
     0},
    // Java alone: what it refuses is tried by neither Ada nor D.
    {{"-s", "java", "foo__bar", "_Dmain"}, "foo__bar\n_Dmain\n", "", 0},
    {{"-s", "ardo", "foo__bar", "Xyz"}, "foo.bar\n<Xyz>\n", "", 0},
    // A D name that Rust and C++ refuse reaches D.
    {{"_D3foo3barFiZv"}, "foo.bar(int)\n", "", 0},
};

TEST(DesmoExamples, Dispatch) {
  for (const Dispatch &r : kDispatch) {
    testrun::Result res = run_desmo(r.args);
    std::string shown;
    for (const std::string &a : r.args) shown += a + " ";
    EXPECT_EQ(res.out, r.out) << shown;
    EXPECT_EQ(res.err, r.err) << shown;
    EXPECT_EQ(res.status, r.status) << shown;
  }
}

}  // namespace
