/*
 * Checks demangle_ada against tables of encoded names and their expected text. The table tests go
 * through one helper that takes ownership of the returned string. The last test calls the function
 * directly on truncated names in buffers of exact size and asks only that a result comes back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "demangle/demangle.h"

namespace {

// The result is released with std::free once its text has been copied. A null result becomes
// "(null)", which no table expects, so it shows up as a failed comparison and not as a crash.
std::string ada(const std::string &name) {
  std::unique_ptr<char, decltype(&std::free)> out(demangle_ada(name.c_str()), std::free);
  return out ? std::string(out.get()) : std::string("(null)");
}

struct Case {
  std::string input, expected;
};

TEST(Ada, Names) {
  const Case cases[] = {
      {"foo__bar", "foo.bar"},
      {"_ada_main", "main"},
      {"pkg__sub__x_y", "pkg.sub.x_y"},
      {"pkg2__a1_b2", "pkg2.a1_b2"},
      {"x", "x"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const Case &c : cases) EXPECT_EQ(ada(c.input), c.expected) << c.input;
}

TEST(Ada, OperatorsAndAttributes) {
  // Operators come back quoted, stream attributes after a tick, and Finalize and Adjust after a
  // dot. "pkg__One__2" combines two rules: "One" is the operator "/=" and the overload number 2
  // disappears. "pkg__tDAxyz" pins down that text after DA is ignored.
  const Case cases[] = {
      {"pkg__Oadd", "pkg.\"+\""},
      {"pkg__Oexpon", "pkg.\"**\""},
      {"pkg__Oand", "pkg.\"and\""},
      {"pkg__Ole", "pkg.\"<=\""},
      {"pkg__One__2", "pkg.\"/=\""},
      {"pkg__tSW", "pkg.t'Write"},
      {"pkg__tSI", "pkg.t'Input"},
      {"pkg__tSO__2", "pkg.t'Output"},
      {"pkg__tSR__inner", "pkg.t'Read.inner"},
      {"pkg__tDF", "pkg.t.Finalize"},
      {"pkg__tDA", "pkg.t.Adjust"},
      {"pkg__tDAxyz", "pkg.t.Adjust"},
      {"pkg___elabb", "pkg'Elab_Body"},
      {"pkg___elabs", "pkg'Elab_Spec"},
      {"pkg__t___size", "pkg.t'Size"},
      {"pkg__t___alignment", "pkg.t'Alignment"},
      {"pkg__t___assign", "pkg.t.\":=\""},
  };
  for (const Case &c : cases) EXPECT_EQ(ada(c.input), c.expected) << c.input;
}

TEST(Ada, DroppedSuffixes) {
  // The suffixes here leave no trace in the output, but what follows them can still count:
  // "pkg__tTK__u" keeps its inner name u, and "pkg__tXSW" loses the X yet still reports 'Write.
  const Case cases[] = {
      {"pkg__f__2", "pkg.f"},       {"pkg__f__2_3", "pkg.f"}, {"pkg__f__2Xnb", "pkg.f"},
      {"pkg__fX", "pkg.f"},         {"pkg__fXnbn", "pkg.f"},  {"pkg__f.3", "pkg.f"},
      {"pkg__tTKB", "pkg.t"},       {"pkg__f_B12s", "pkg.f"}, {"pkg__f_E3s", "pkg.f"},
      {"pkg__tTK__u", "pkg.t.u"},   {"pkg__tN", "pkg.t"},     {"pkg__tP", "pkg.t"},
      {"pkg__tXSW", "pkg.t'Write"},
  };
  for (const Case &c : cases) EXPECT_EQ(ada(c.input), c.expected) << c.input;
}

// Words that are not Ada names come back bracketed, and no check reads past the name.
TEST(Ada, NonAdaWordsAreBracketed) {
  // The "_ada_" prefix is gone before the brackets are added, so "_ada_Xyz" gives "<Xyz>" and
  // "_ada_" alone gives "<>". A word already in brackets is not wrapped again. Several rows are
  // accepted forms with one byte too many or too few, such as "foo.3x" beside the valid
  // "pkg__f.3".
  const Case cases[] = {
      {"Xyz", "<Xyz>"},
      {"_ada_Xyz", "<Xyz>"},
      {"foo_", "<foo_>"},
      {"<foo>", "<foo>"},
      {"pkg__Ofoo", "<pkg__Ofoo>"},
      {"", "<>"},
      {"_ada_", "<>"},
      {"foo__", "<foo__>"},
      {"foo___", "<foo___>"},
      {"foo____bar", "<foo____bar>"},
      {"foo___elab", "<foo___elab>"},
      {"foo___siz", "<foo___siz>"},
      {"fooE", "<fooE>"},
      {"fooNx", "<fooNx>"},
      {"fooT", "<fooT>"},
      {"fooTK", "<fooTK>"},
      {"fooTKBx", "<fooTKBx>"},
      {"fooS", "<fooS>"},
      {"fooSWx", "<fooSWx>"},
      {"fooD", "<fooD>"},
      {"foo_B12", "<foo_B12>"},
      {"foo_B12sx", "<foo_B12sx>"},
      {"foo.", "<foo.>"},
      {"foo.3x", "<foo.3x>"},
      {"foo__O", "<foo__O>"},
      {"foo__Oexpo", "<foo__Oexpo>"},
      {"foo bar", "<foo bar>"},
      {"foo\xc3\xa9", "<foo\xc3\xa9>"},
  };
  for (const Case &c : cases) EXPECT_EQ(ada(c.input), c.expected) << c.input;
}

// Every prefix of names that use each rule decodes or brackets without reading past its end
// (the sanitizer build sees such a read: each prefix is its own allocation).
TEST(Ada, PrefixesStayInside) {
  const std::string names[] = {"pkg__t___alignment", "pkg__tTK__u",       "pkg__f_B12s",
                               "pkg__Osubtract",     "pkg__tXnSO__2_3Xb", "pkg__tDF"};
  for (const std::string &name : names) {
    // The bound is inclusive, so both the empty string and the full name are tried: "pkg__tDF"
    // with its 8 characters gives 9 inputs.
    for (size_t n = 0; n <= name.size(); ++n) {
      // With n + 1 bytes the NUL is the last byte of the allocation; a std::string could have
      // spare room behind it that would hide an overrun.
      std::unique_ptr<char[]> exact(new char[n + 1]);
      std::memcpy(exact.get(), name.data(), n);
      exact[n] = 0;
      std::unique_ptr<char, decltype(&std::free)> out(demangle_ada(exact.get()), std::free);
      // The decoded text is not compared, since many prefixes are cut in the middle of a rule;
      // even the empty one must give a string.
      ASSERT_NE(out, nullptr);
    }
  }
}

}  // namespace
