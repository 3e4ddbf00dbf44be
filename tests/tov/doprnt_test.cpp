// The message formatter: printf conversions through a callback, positional arguments,
// star widths, and the file and section conversions "%pB" and "%pA".

#include <cstdarg>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/tov/message_fixture.h"
#include "tov/tov.h"

namespace {

using tovtest::append_to_string;

// Each call formats into a new string: the callback receives its address as the stream argument
// and appends to it. The int result of the formatter is dropped. Arguments go through the C
// variadic promotions, so 'q' arrives as an int and must be fetched as one.
std::string format(const char *text, ...) {
  std::string out;
  va_list ap;
  va_start(ap, text);
  _tov_doprnt(append_to_string, &out, text, ap);
  va_end(ap);
  return out;
}

TEST(DoprntTest, OrdinaryConversions) {
  struct Case {
    std::string got;
    const char *expected;
  };
  // The strings are all made while this table is initialised, before the first comparison. For
  // "%hx %hd" only the low 16 bits count: 0x12345 gives 2345, and 0x18000 leaves 0x8000, which is
  // -32768 as a signed short. In the positional rows the arguments are passed in index order, so
  // "%3$d" takes 42 although it is written first, and "%1$*2$d" prints argument 1 in a width read
  // from argument 2.
  const Case kCases[] = {
      {format("plain text"), "plain text"},
      {format("100%% sure"), "100% sure"},
      {format("%d|%5s|%-4x|%c", -7, "ab", 0xbe, 'q'), "-7|   ab|be  |q"},
      {format("%ld", 1L << 33), "8589934592"},
      {format("%lld %llu", -(1LL << 40), 1ULL << 63), "-1099511627776 9223372036854775808"},
      {format("%lx", 0x123456789abcUL), "123456789abc"},
      {format("%hx %hd", 0x12345, 0x18000), "2345 -32768"},
      {format("%.2f %g", 1.5, 0.25), "1.50 0.25"},
      {format("%Lf", 2.5L), "2.500000"},
      {format("%*d|", -5, 3), "    3|"},  // the sign of a star width is dropped
      {format("%*d|", 5, 3), "    3|"},
      {format("%.*s", 3, "abcdef"), "abc"},
      {format("%#lx bytes", 0x40L), "0x40 bytes"},
      {format("%2$s then %1$s", "a", "b"), "b then a"},
      {format("%3$d %1$s %2$c", "x", 'y', 42), "42 x y"},
      {format("%1$*2$d|", 7, 4), "   7|"},
      {format("end: %s", "tail"), "end: tail"},
  };
  for (const Case &c : kCases) EXPECT_EQ(c.got, c.expected);
}

TEST(DoprntTest, OrdinaryPointer) {
  int x;
  char expected[64];
  // The text of a pointer depends on the C library, so the expected string comes from snprintf.
  // The '!' after "%p" must come out as plain text, unlike the letters A and B, which select the
  // special conversions.
  snprintf(expected, sizeof expected, "%p!", static_cast<void *>(&x));
  EXPECT_EQ(format("%p!", static_cast<void *>(&x)), expected);
}

TEST(DoprntTest, FileNames) {
  tov archive{};
  archive.filename = "lib.a";
  tov member{};
  member.filename = "x.o";
  member.container_archive = &archive;
  tov plain{};
  plain.filename = "a.out";
  EXPECT_EQ(format("%pB: bad", &member), "lib.a(x.o): bad");
  EXPECT_EQ(format("%pB", &plain), "a.out");
  // The member keeps its pointer to the archive, so this one change alters the answer for the same
  // object: members of a thin archive are named without the archive.
  archive.thin_archive = 1;
  EXPECT_EQ(format("%pB", &member), "x.o");
  // Argument 1 is the plain file and argument 2 the member; the archive is still thin here, hence
  // "x.o" and not "lib.a(x.o)".
  EXPECT_EQ(format("%2$pB and %1$pB", &plain, &member), "x.o and a.out");
}

// By this rule ".text.f" and ".group" are both in a group and "data" is not, so ".group" can lose
// its suffix only through its TOV_SF_GROUP flag.
bool in_group(tov *, asection *section) { return section->name[0] == '.'; }
const char *group_name(tov *, asection *) { return "grp"; }

TEST(DoprntTest, SectionNames) {
  tov_target elf{};
  elf.flavour = TOV_FLAVOUR_ELF;
  elf.section_in_group = in_group;
  elf.section_group_signature = group_name;
  // The copy keeps both group hooks, so only the flavour differs; a missing suffix with this
  // target is due to the flavour alone.
  tov_target other = elf;
  other.flavour = static_cast<tov_flavour>(0);

  tov file{};
  file.target = &elf;
  asection member{};
  member.name = ".text.f";
  member.owner = &file;
  // Copied after the owner is set, so all three sections belong to the same file and follow a
  // later change of its target.
  asection group = member;
  group.name = ".group";
  group.flags = TOV_SF_GROUP;
  asection loose = member;
  loose.name = "data";

  EXPECT_EQ(format("%pA", &member), ".text.f[grp]");
  EXPECT_EQ(format("%pA", &group), ".group");
  EXPECT_EQ(format("%pA", &loose), "data");
  file.target = &other;
  EXPECT_EQ(format("%pA", &member), ".text.f");
  // Without an owner there is no target to ask about groups, and the bare section name must still
  // be printed.
  member.owner = nullptr;
  EXPECT_EQ(format("section `%pA'", &member), "section `.text.f'");
}

int calls;
// The first call returns 3, the length of "abc", as a successful print would; the second returns
// -1. The counter is global, so a test must reset it before each run.
int stop_after_first(void *, const char *, ...) { return ++calls == 1 ? 3 : -1; }

void run(tov_print_callback print, const char *text, ...) {
  va_list ap;
  va_start(ap, text);
  _tov_doprnt(print, nullptr, text, ap);
  va_end(ap);
}

TEST(DoprntTest, CallbackMinusOneStops) {
  calls = 0;
  run(stop_after_first, "abc%d and more %s text", 1, "x");
  EXPECT_EQ(calls, 2);  // "abc", then the conversion refused; nothing after it
}

TEST(DoprntTest, ScanCountsArguments) {
  _tov_doprnt_args args[TOV_DOPRNT_MAX_ARGS];
  // The lambda fills the captured array, so the checks on args must come before the next scan.
  auto scan = [&](const char *text, ...) {
    va_list ap;
    va_start(ap, text);
    unsigned n = _tov_doprnt_scan(text, ap, args);
    va_end(ap);
    return n;
  };
  // A star width takes a slot of its own: "%*d" uses slots 2 and 3, both int, which moves "%f" to
  // slot 4 and makes the count 5.
  EXPECT_EQ(scan("%s %ld %*d %f", "a", 5L, 3, 4, 1.0), 5u);
  EXPECT_EQ(args[0].type, TOV_ARG_PTR);
  EXPECT_EQ(args[1].type, TOV_ARG_LONG);
  EXPECT_EQ(args[2].type, TOV_ARG_INT);
  EXPECT_EQ(args[3].type, TOV_ARG_INT);
  EXPECT_EQ(args[4].type, TOV_ARG_DOUBLE);
  EXPECT_EQ(args[1].l, 5L);
  EXPECT_EQ(scan("%%"), 0u);
}

// EXPECT_EXIT runs each statement in a child process and matches its stderr, so the exit of the
// formatter does not end the test program.
TEST(DoprntDeathTest, MalformedFormatsAreInternalErrors) {
  const char *scan_fault =
      "internal error, aborting at tov\\.c:[0-9]+ in unsigned int _tov_doprnt_scan";
  EXPECT_EXIT(format("%1$s %1$s", "a"), testing::ExitedWithCode(1), scan_fault);
  EXPECT_EXIT(format("%q", 1), testing::ExitedWithCode(1), scan_fault);
  EXPECT_EXIT(format("cut %", 1), testing::ExitedWithCode(1), scan_fault);
  EXPECT_EXIT(format("%1$s%1$s%1$s%1$s%1$s%1$s%1$s%1$s%1$s%1$s", "a"), testing::ExitedWithCode(1),
              scan_fault);
  // A null file passes the scan, which only sees a pointer argument, and is refused while
  // printing; the pattern therefore names the other function.
  EXPECT_EXIT(format("%pB", nullptr), testing::ExitedWithCode(1),
              "in int _tov_doprnt\\(tov_print_callback");
  EXPECT_EXIT(format("%pA", nullptr), testing::ExitedWithCode(1),
              "in int _tov_doprnt\\(tov_print_callback");
}

}  // namespace
