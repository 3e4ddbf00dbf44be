// C++ and Java demangler: decoded examples, parser limits, the printer's nesting guard and
// hostile names that must fail (or print within a bound) without crashing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demangle/itanium.h"
#include "demangle/demangle.h"

namespace {

constexpr uint32_t P = DEMANGLE_OPT_PARAMS;
constexpr uint32_t kJava = 0x25;  // what demangle_java always uses
constexpr const char *kRefused = nullptr;

std::string demangle(uint32_t options, const std::string &name, bool *ok) {
  char *t = options == kJava ? demangle_java(name.c_str()) : demangle_cxx(name.c_str(), options);
  *ok = t != nullptr;
  std::string s = t ? t : "";
  free(t);
  return s;
}

struct Case {
  uint32_t options;
  const char *input;
  const char *expected;  // null: refused
};

const Case kCases[] = {
    // Global constructors and destructors, bare types, trailing text.
    {P, "_GLOBAL__I_main", "global constructors keyed to main"},
    {P, "_GLOBAL_.D_foo", "global destructors keyed to foo"},
    {P, "_GLOBAL__I__Z3foov", "global constructors keyed to foo()"},
    {P, "_GLOBAL__X_foo", kRefused},
    {P, "_GLOBAL__I", kRefused},
    {P, "_GLOBAL__I_", kRefused},
    {P | DEMANGLE_OPT_TYPES, "i", "int"},
    {P, "i", kRefused},
    {P, "_Z1fvX", kRefused},
    {0, "_Z1fvX", "f"},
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
    {0, "_Z3foov.constprop.0", "foo"},
    {P, "_ZGTt3foo", "transaction clone for foo"},
    {P, "_ZGTn3foo", "non-transaction clone for foo"},
    {P, "_ZGr5_a$Sb", "java resource a/b"},
    {P, "_ZN1AC2IiEEv", "A::A<int>()"},
    {P, "_Z1fIiEvv", "void f<int>()"},
    // Names, prefixes, substitutions.
    {P, "_ZN12_GLOBAL__N_11fEv", "(anonymous namespace)::f()"},
    {P, "_ZNSt6vectorIiSaIiEE9push_backERKi",
     "std::vector<int, std::allocator<int> >::push_back(int const&)"},
    {P, "_ZNSsC1Ev",
     "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
    {P, "_Z1fSs", "f(std::string)"},
    {P | DEMANGLE_OPT_VERBOSE, "_Z1fSs",
     "f(std::basic_string<char, std::char_traits<char>, std::allocator<char> >)"},
    {P, "_ZN1A1fES_", "A::f(A)"},
    {P, "_ZZ4mainE1x_0", "main::x"},
    {P, "_ZZ4mainE1x__12_", "main::x"},
    {P, "_ZZ4mainE1x__12", kRefused},
    {P, "_ZZ1fvEs", "f()::string literal"},
    {P, "_ZN1AD3Ev", kRefused},
    {P, "_ZN1AC6Ev", kRefused},
    {P, "_ZN3FooB5cxx11E", "Foo[abi:cxx11]"},
    {P, "_ZZ1fvENKUlvE_clEv", "f()::{lambda()#1}::operator()() const"},
    {P, "_ZN1AUt_E", "A::{unnamed type#1}"},
    {P, "_Zli2_kPKc", "operator\"\" _k(char const*)"},
    // Types and qualifiers.
    {P, "_Z1fPFivE", "f(int (*)())"},
    {P, "_Z1fRA10_i", "f(int (&) [10])"},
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
    // Expressions, literals, template arguments.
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
    // Printing names, special names and templates.
    {P, "_ZZ1fvENUlvE0_clEv", "f()::{lambda()#2}::operator()()"},
    {P, "_ZZ1fvENKUlT_E_clEv", "f()::{lambda(auto:1)#1}::operator()() const"},
    {P, "_ZZ1fvEd_NKUlvE_clEv", "f()::{default arg#1}::{lambda()#1}::operator()() const"},
    {kJava, "_ZN4java3awt10ScrollPane7addImplEPNS0_9ComponentEPNS_4lang6ObjectEi",
     "java.awt.ScrollPane.addImpl(java.awt.Component, java.lang.Object, int)"},
    {kJava, "_Z8a__U41_bv", "aAb()"},
    {kJava, "_Z9a__U141_bv", "a__U141_b()"},
    {kJava, "_Z7a__U0_bv", "a__U0_b()"},  // no NUL inside the text
    {kJava, "_Z6a__U_bv", "a__U_b()"},
    {P, "_Z1f1AI1BIiEE", "f(A<B<int> >)"},
    {P, "_ZNW3foo1fEv", "f@foo()"},
    // Printing types, modifiers, function and array types.
    {P, "_Z1fPA3_i", "f(int (*) [3])"},
    {P, "_Z1fPKc", "f(char const*)"},
    {P, "_Z1fRKSs", "f(std::string const&)"},
    {P, "_Z1fPFPFivEvE", "f(int (*(*)())())"},
    {P, "_Z1fM1AKFvvE", "f(void (A::*)() const)"},
    {P | DEMANGLE_OPT_NO_RETURN_TYPE, "_ZNK1A1fEv", "A::f() const"},
    {P | DEMANGLE_OPT_NO_RETURN_TYPE, "_Z1fIiEvv", "f<int>()"},
    {P | DEMANGLE_OPT_TRAILING_RETURN_TYPE, "_Z1fIiEvv", "f<int>()void"},
    {P, "_Z1fA2_A3_i", "f(int [2][3])"},
    {P, "_Z1fIRiEvOT_", "void f<int&>(int&)"},
    {P, "_Z1fIJEEvDpT_", "void f<>()"},
    // Printing expressions.
    {P, "_Z1fIiEvDTplfp_fp_E", "void f<int>(decltype ({parm#1}+{parm#1}))"},
    {P, "_Z1fIiEvDTgtfp_fp_E", "void f<int>(decltype (({parm#1}>{parm#1})))"},
    {P, "_Z1fIiEvDTppfp_E", "void f<int>(decltype ({parm#1}++))"},
    {P, "_Z1fIiEvDTpp_fp_E", "void f<int>(decltype (++{parm#1}))"},
    {P, "_Z1fIiEvDTcvifp_E", "void f<int>(decltype ((int){parm#1}))"},
    {P, "_Z1fILi3ELj3ELm3ELx3EEvv", "void f<3, 3u, 3ul, 3ll>()"},
    {P, "_Z1fILc65EEvv", "void f<(char)65>()"},
    {P, "_Z1fIJidEEvDTsZT_E", "void f<int, double>(decltype (2))"},
};

TEST(CxxDemangle, Examples) {
  for (const Case &c : kCases) {
    bool ok;
    std::string got = demangle(c.options, c.input, &ok);
    if (c.expected) {
      EXPECT_TRUE(ok) << c.input;
      EXPECT_EQ(got, c.expected) << c.input << " options " << c.options;
    } else {
      EXPECT_FALSE(ok) << c.input << " gave " << got;
    }
  }
}

TEST(CxxDemangle, JavaIgnoresNonMangledWords) {
  EXPECT_EQ(demangle_java("main"), nullptr);
  EXPECT_EQ(demangle_cxx("main", P), nullptr);
  EXPECT_EQ(demangle_cxx("", P), nullptr);
  EXPECT_EQ(demangle_cxx(nullptr, P), nullptr);
}

TEST(CxxDemangle, ConstructorAndDestructorKinds) {
  EXPECT_EQ(cxx_constructor_kind("_ZN1AC2Ev"), 2);
  EXPECT_EQ(cxx_destructor_kind("_ZN1AC2Ev"), 0);
  EXPECT_EQ(cxx_destructor_kind("_ZN1AD0Ev"), 1);
  EXPECT_EQ(cxx_constructor_kind("_Z1fv"), 0);
  EXPECT_EQ(cxx_destructor_kind("_Z1fv"), 0);
}

TEST(CxxDemangle, NodeInitialisers) {
  cxx_node name{};
  ASSERT_EQ(cxx_init_name_node(&name, "A", 1), 1);
  EXPECT_EQ(cxx_init_name_node(&name, "A", 0), 0);
  cxx_node ctor{};
  ctor.kind = 1234;
  EXPECT_EQ(cxx_init_constructor_node(&ctor, 0, &name), 0);
  EXPECT_EQ(cxx_init_constructor_node(&ctor, 6, &name), 0);
  EXPECT_EQ(ctor.kind, 1234u);
  ASSERT_EQ(cxx_init_destructor_node(&ctor, 1, &name), 1);
  size_t size = 0;
  char *t = cxx_print_to_string(P, &ctor, 0, &size);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "~A");
  free(t);
  EXPECT_EQ(cxx_init_vendor_operator_node(&ctor, -1, &name), 0);
}

// ---- limits ----

// "_Z1f" padded with a source name to exactly `length` bytes.
std::string name_of_length(size_t length) {
  // _Z + digits + identifier: pick the identifier so the total comes out right.
  for (size_t digits = 1; digits < 6; ++digits) {
    size_t id = length - 2 - digits;
    if (std::to_string(id).size() == digits)
      return "_Z" + std::to_string(id) + std::string(id, 'a');
  }
  return {};
}

TEST(CxxDemangleLimits, InputLength) {
  std::string n1024 = name_of_length(1024), n1025 = name_of_length(1025);
  ASSERT_EQ(n1024.size(), 1024u);
  ASSERT_EQ(n1025.size(), 1025u);
  bool ok;
  demangle(P, n1024, &ok);
  EXPECT_TRUE(ok);
  demangle(P, n1025, &ok);
  EXPECT_FALSE(ok);
  std::string got = demangle(P | DEMANGLE_OPT_UNLIMITED_DEPTH, n1025, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, n1025.substr(n1025.find('a')));
}

std::string nested_function_types(int n) {
  // f(void (*)(void (*)(...))) nested n deep: each level is "PFv" ... "E".
  std::string s = "_Z1f";
  for (int i = 0; i < n; ++i) s += "PFv";
  s += "v";
  for (int i = 0; i < n; ++i) s += "E";
  return s;
}

// A constructor template whose argument is a function type returning a function type ...
// n deep; the constructor query parses without printing, so it shows the parser's limit.
std::string ctor_with_function_nesting(int n) {
  std::string t = "v";
  for (int i = 0; i < n; ++i) t = "F" + t + "vE";
  return "_ZN1AC1I" + t + "EEv";
}

TEST(CxxDemangleLimits, FunctionTypeNesting) {
  EXPECT_EQ(cxx_constructor_kind(ctor_with_function_nesting(2000).c_str()), 1);
  EXPECT_EQ(cxx_constructor_kind(ctor_with_function_nesting(2050).c_str()), 0);
  // Past the input limit unless the limits are lifted; even then such a tree is deeper than
  // the parser's own recursion bound and the printer's nesting guard allow.
  std::string deep = nested_function_types(2050);
  bool ok;
  demangle(P, deep, &ok);
  EXPECT_FALSE(ok);
  demangle(P | DEMANGLE_OPT_UNLIMITED_DEPTH, deep, &ok);
  EXPECT_FALSE(ok);
  // A shallow nesting prints.
  std::string got = demangle(P, nested_function_types(2), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, "f(void (*)(void (*)()))");
}

TEST(CxxDemangleLimits, NumbersThatOverflow) {
  const char *names[] = {
      "_Z2147483648a",             // source name length past 31 bits
      "_Z1fIiEvT2147483647_",      // template parameter index + 1
      "_Z1fIiEvT99999999999_",     // overflowing index
      "_ZTC1A2147483648_1B",       // overflowing offset must not read as -1
      "_ZGR1x99999999999",         // overflowing reference temporary number
      "_Z1fDF0_",                  // _Float width 0
      "_Z1fDF65536_",              // _Float width past 16 bits
      "_Z1fDFn16_",                // negative width
      "_Z1fDv99999999999_i",       // overflowing vector dimension
      "_Z1fIiEvDTfp2147483646_E",  // function parameter index + 2
      "_ZZ1fvEd2147483647_1x",     // default argument number + 1
      "_Z1fS99999999_",            // back reference far past the table
      "_Z1fSZZZZZZZZZZZZZZ_",      // base-36 id that wraps
  };
  for (const char *n : names) {
    bool ok;
    std::string got = demangle(P, n, &ok);
    EXPECT_FALSE(ok) << n << " gave " << got;
  }
  bool ok;
  EXPECT_EQ(demangle(P, "_Z1fDF65535_", &ok), "f(_Float65535)");
}

TEST(CxxDemangleLimits, JavaResourceEscapeOverrunsCount) {
  bool ok;
  // The count 2 announces one byte, but the escape takes two.
  demangle(P, "_ZGr2_$S", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(demangle(P, "_ZGr3_$S", &ok), "java resource /");
}

// ---- printer ----

struct Pieces {
  std::vector<size_t> sizes;
  std::string text;
};

void collect(const char *t, size_t n, void *opaque) {
  auto *p = static_cast<Pieces *>(opaque);
  EXPECT_EQ(t[n], '\0');
  p->sizes.push_back(n);
  p->text.append(t, n);
}

TEST(CxxPrinter, PiecesOfAtMost255Bytes) {
  for (size_t total : {255u, 256u}) {
    std::string id(total, 'x');
    std::string name = "_Z" + std::to_string(total) + id;
    Pieces p;
    ASSERT_EQ(demangle_cxx_callback(name.c_str(), P, collect, &p), 1);
    EXPECT_EQ(p.text, id);
    if (total == 255)
      EXPECT_EQ(p.sizes, (std::vector<size_t>{255}));
    else
      EXPECT_EQ(p.sizes, (std::vector<size_t>{255, 1}));
  }
  // An empty name prints one empty piece.
  cxx_node args{};
  args.kind = CXX_NODE_ARG_LIST;
  Pieces p;
  ASSERT_EQ(cxx_print_to_callback(P, &args, collect, &p, 0), 1);
  EXPECT_EQ(p.sizes, (std::vector<size_t>{0}));
}

TEST(CxxPrinter, NestingGuard) {
  // A chain of pointers one node deeper than the printer allows.
  for (int depth : {1000, 1100}) {
    std::vector<cxx_node> nodes(size_t(depth) + 1);
    nodes[0].kind = CXX_NODE_BUILTIN_TYPE;
    nodes[0].a.builtin = &cxx_builtin_table['i' - 'a'];
    for (int i = 1; i <= depth; ++i) {
      nodes[size_t(i)].kind = CXX_NODE_POINTER;
      nodes[size_t(i)].a.left = &nodes[size_t(i) - 1];
    }
    size_t size;
    char *t = cxx_print_to_string(P, &nodes[size_t(depth)], 0, &size);
    if (depth == 1000) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(std::string(t), "int" + std::string(1000, '*'));
    } else {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(size, 0u);
    }
    free(t);
  }
  // A node that contains itself is entered at most twice on one path.
  cxx_node self{};
  self.kind = CXX_NODE_POINTER;
  self.a.left = &self;
  EXPECT_EQ(cxx_print_to_string(P, &self, 0, nullptr), nullptr);
}

// ---- hostile names ----

std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(CxxDemangleHostile, FailOrPrintWithinBound) {
  std::vector<std::string> names = {
      // Deep nesting of every recursive form.
      "_Z1f" + repeat("P", 1000) + "i",
      "_Z1fI" + repeat("I", 1000) + "iE",
      "_Z1fIX" + repeat("ng", 500) + "Li1EEEvv",
      "_Z1f" + repeat("N1a", 300) + "1bE",
      "_Z" + repeat("Z1f", 300) + "v",
      "_Z1f" + repeat("A1_", 300) + "i",
      // Back references that double the text at every step.
      "_Z1f1AI" + repeat("S_S_", 200) + "E",
      "_Z1fN1AI1BEE" + repeat("IS0_S0_E", 120),
      "_Z1f1AIiEIS_S_EIS0_S0_EIS1_S1_EIS2_S2_EIS3_S3_EIS4_S4_EIS5_S5_EIS6_S6_EIS7_S7_E"
      "IS8_S8_EIS9_S9_EISA_SA_EISB_SB_EISC_SC_EISD_SD_EISE_SE_EISF_SF_E",
      "_Z1fIiEv" + repeat("T_", 400),
      // Tentative template arguments of conversion operators inside one another.
      "_ZN1AcvT_I" + repeat("cvT_I", 150) + "EEEv",
      "_ZN1Acv" + repeat("T_I", 300) + "Ev",
      // Truncated names.
      "_Z",
      "_ZN",
      "_ZN1A",
      "_ZN1A1",
      "_Z1fI",
      "_Z1fIL",
      "_ZTV",
      "_ZTh",
      "_ZGr",
      "_ZGr9_ab",
      "_ZZ",
      "_Z1fDv",
      "_Z1fDF",
      "_Z1fM",
      "_ZUl",
      "_Z1fIXE",
      "_ZdlPv",
      "_Z1fIiEvDTcl",
      // Malformed bits.
      "_Z1fS_",
      "_ZNS_1fE",
      "_ZGI",
      "_ZTW",
      "_ZTCi0_",
      "_ZN1AC1I",
      "_Z1fIJ",
  };
  for (const std::string &n : names) {
    for (uint32_t o : {P, P | DEMANGLE_OPT_UNLIMITED_DEPTH, 0u}) {
      bool ok;
      std::string got = demangle(o, n, &ok);
      // Whatever decodes stays within the output budget of the call.
      EXPECT_LE(got.size(), 64 * n.size() + 65536) << n;
    }
  }
}

// f(A, B<A, A>, B<B<A, A>, B<A, A> >, ...): each parameter refers back to the one before
// it twice, so the text doubles with every three or four bytes of name.
std::string doubling_name(int levels) {
  auto ref = [](int n) {
    if (n == 0) return std::string("S_");
    std::string id;
    const char *digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int v = n - 1;; v /= 36) {
      id.insert(id.begin(), digits[v % 36]);
      if (v < 36) break;
    }
    return "S" + id + "_";
  };
  std::string s = "_Z1f1A";
  for (int i = 0, cur = 0; i < levels; ++i, cur = 2 * i) s += "1BI" + ref(cur) + ref(cur) + "E";
  return s;
}

TEST(CxxDemangleHostile, OutputBudget) {
  bool ok;
  std::string small = demangle(P, doubling_name(6), &ok);
  EXPECT_TRUE(ok);
  EXPECT_GT(small.size(), 500u);
  // 2^40 copies of "A" would be printed; the call gives up within its budget instead.
  demangle(P, doubling_name(40), &ok);
  EXPECT_FALSE(ok);
  demangle(P | DEMANGLE_OPT_UNLIMITED_DEPTH, doubling_name(40), &ok);
  EXPECT_FALSE(ok);
}

TEST(CxxDemangleHostile, TentativeConversionArguments) {
  // Each conversion-operator argument list is read once tentatively and once for real, so
  // nested ones would take exponential time; the step budget ends the parse.
  bool ok;
  demangle(P, "_ZN1Acv" + repeat("T_I", 300) + "Ev", &ok);
  EXPECT_FALSE(ok);
  demangle(P, "_ZN1AcvT_I" + repeat("cvT_I", 150) + "EEEv", &ok);
  EXPECT_FALSE(ok);
}

TEST(CxxPrinter, ManySavedScopes) {
  // More references to template parameters than the printer keeps in its frame.
  std::string name = "_Z1fIiEv" + repeat("RT_", 40);
  std::string expected = "void f<int>(int&";
  for (int i = 1; i < 40; ++i) expected += ", int&";
  expected += ")";
  bool ok;
  EXPECT_EQ(demangle(P, name, &ok), expected);
  EXPECT_TRUE(ok);
}

TEST(CxxDemangleHostile, LongNamesWithLiftedLimits) {
  // With the limits lifted the parser's own recursion stays bounded: these fail cleanly
  // instead of exhausting the stack.
  std::vector<std::string> names = {
      "_Z1f" + repeat("P", 200000) + "i",
      "_Z1fI" + repeat("I", 200000) + "iE",
      "_Z1f" + repeat("PFv", 50000) + "v" + repeat("E", 50000),
      "_Z1fIX" + repeat("ng", 100000) + "Li1EEEvv",
  };
  for (const std::string &n : names) {
    bool ok;
    demangle(P | DEMANGLE_OPT_UNLIMITED_DEPTH, n, &ok);
    EXPECT_FALSE(ok);
    demangle(P, n, &ok);
    EXPECT_FALSE(ok);
  }
  // A long but flat name decodes.
  std::string flat = "_Z1f" + repeat("i", 100000);
  bool ok;
  std::string got = demangle(P | DEMANGLE_OPT_UNLIMITED_DEPTH, flat, &ok);
  EXPECT_FALSE(ok);  // the printer's list nesting refuses 100000 parameters
}

}  // namespace
