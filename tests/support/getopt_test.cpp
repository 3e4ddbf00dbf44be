/*
 * Checks a command-line option parser in its short, long and long-only forms. Each Case gives an
 * argument list, the calls expected on it, and the final optind, argv order and stderr text;
 * GetoptCases replays these through a mutable Argv. The parser keeps its state in the globals
 * optind, opterr, optarg and optopt, so each test sets optind to 0 before it parses a new vector.
 * The separate tests at the end cover the reported table index, silenced messages and a restart on
 * a second vector.
 */
#include "support/getopt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A mutable argv built from strings; the parser may reorder its pointers.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : storage_(std::move(args)) {
    // The pointers refer to the characters held in storage_, so storage_ must not change after
    // this loop.
    for (auto &s : storage_) ptrs_.push_back(s.data());
    // argv ends in a null pointer that argc doesn't count.
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char **argv() { return ptrs_.data(); }
  // Reads through ptrs_ and not storage_, because the parser reorders the pointers and leaves the
  // strings where they are. The bound i + 1 leaves out the closing null.
  std::vector<std::string> now() const {
    std::vector<std::string> v;
    for (size_t i = 0; i + 1 < ptrs_.size(); ++i) v.emplace_back(ptrs_[i]);
    return v;
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char *> ptrs_;
};

// Values start at 1000 to lie above any character code, so a long option can't be mistaken for a
// short one.
enum { LONG_DATA = 1000, LONG_DEBUG, LONG_PRINT, LONG_PRINT_FILE, LONG_OPT, LONG_FLAGGED };
// Receives LONG_FLAGGED through the "flagged" row. It is reset before each case so that a value
// from an earlier one can't satisfy the check.
int flag_target = 0;

// The order and the names matter to the cases. "data" and "debug" share a "d" so that --d is
// ambiguous, and "print-file-name" stands before "print" so that an exact match has to win over an
// earlier row with the same beginning. "debug" is row 4 and "flagged" is row 8, which the
// longindex checks expect; a row inserted before them shifts both. The null name ends the table.
const sup::long_option kLong[] = {
    {"include-all-whitespace", sup::opt_no_arg, nullptr, 'w'},
    {"bytes", sup::opt_required_arg, nullptr, 'n'},
    {"all", sup::opt_no_arg, nullptr, 'a'},
    {"data", sup::opt_no_arg, nullptr, LONG_DATA},
    {"debug", sup::opt_no_arg, nullptr, LONG_DEBUG},
    {"print-file-name", sup::opt_no_arg, nullptr, LONG_PRINT_FILE},
    {"print", sup::opt_no_arg, nullptr, LONG_PRINT},
    {"opt", sup::opt_optional_arg, nullptr, LONG_OPT},
    {"flagged", sup::opt_no_arg, &flag_target, LONG_FLAGGED},
    {nullptr, 0, nullptr, 0},
};

// One result of a call: the value returned and the argument it came with ("" stands for
// NULL unless the case expects an empty text, which none does).
struct Step {
  int ret;
  // Null means that optarg must be NULL after the call, which is checked even for steps that don't
  // mention an argument.
  const char *arg = nullptr;
  int optopt = -2;  // -2: not checked
};

// Selects getopt, getopt_long or getopt_long_only; SHORT cases never see kLong.
enum Mode { SHORT, LONG, LONG_ONLY };

// One complete parse with its expected outcome. The name is also turned into the test name, so two
// cases must not become equal once punctuation is replaced by underscores.
struct Case {
  const char *name;
  Mode mode;
  const char *optstring;
  std::vector<std::string> args;  // argv[0] is "prog"
  // Each step is one call, and the list has to end with {-1}, since the loop makes exactly this
  // many calls.
  std::vector<Step> steps;        // the calls up to and including the -1
  // Index of the first operand once parsing has ended, counted in the reordered argv. It equals
  // argc if no operands are left.
  int final_optind;
  std::vector<std::string> final_argv;  // empty: unchanged
  // The complete stderr text of the parse, so an empty string means that no message may be
  // printed.
  std::string err;
  // Sets the environment variable of that name, which stops parsing at the first operand and
  // changes "invalid option" to "illegal option" in the message.
  bool posixly_correct = false;
};

// In the first row, prog a -x b -y becomes prog -x -y a b, and optind is 3, the place of a. With
// "--" the marker moves forward along with the options: prog a -x -- -y ends as prog -x -- a -y,
// and -y stays an operand. The start of optstring selects a mode: "+" stops at the first operand,
// "-" returns operands as option 1, and ":" reports a missing argument as ':' instead of '?'. For
// "W;" with a long table, "-W data" acts like --data.
const Case kCases[] = {
    {"operands are permuted behind the options",
     SHORT,
     "xy",
     {"prog", "a", "-x", "b", "-y"},
     {{'x'}, {'y'}, {-1}},
     3,
     {"prog", "-x", "-y", "a", "b"},
     ""},
    {"double dash ends the options",
     LONG,
     "xy",
     {"prog", "a", "-x", "--", "-y"},
     {{'x'}, {-1}},
     3,
     {"prog", "-x", "--", "a", "-y"},
     ""},
    {"a lone dash is an operand",
     SHORT,
     "x",
     {"prog", "-", "-x"},
     {{'x'}, {-1}},
     2,
     {"prog", "-x", "-"},
     ""},
    {"no operands leaves optind at argc",
     SHORT,
     "xy",
     {"prog", "-xy"},
     {{'x'}, {'y'}, {-1}},
     2,
     {},
     ""},
    {"plus stops at the first operand",
     SHORT,
     "+x",
     {"prog", "-x", "a", "-x"},
     {{'x'}, {-1}},
     2,
     {},
     ""},
    {"minus returns operands as option 1",
     SHORT,
     "-x",
     {"prog", "a", "-x", "b"},
     {{1, "a"}, {'x'}, {1, "b"}, {-1}},
     4,
     {},
     ""},
    {"POSIXLY_CORRECT stops at the first operand",
     SHORT,
     "x",
     {"prog", "-x", "a", "-x"},
     {{'x'}, {-1}},
     2,
     {},
     "",
     true},
    {"unknown letter, invalid wording",
     SHORT,
     "x",
     {"prog", "-q"},
     {{'?', nullptr, 'q'}, {-1}},
     2,
     {},
     "prog: invalid option -- q\n"},
    {"unknown letter, illegal wording under POSIXLY_CORRECT",
     SHORT,
     "x",
     {"prog", "-q"},
     {{'?', nullptr, 'q'}, {-1}},
     2,
     {},
     "prog: illegal option -- q\n",
     true},
    {"a colon is never an option",
     SHORT,
     "x:",
     {"prog", "-:"},
     {{'?', nullptr, ':'}, {-1}},
     2,
     {},
     "prog: invalid option -- :\n"},
    {"grouped options with an attached argument",
     SHORT,
     "fn:",
     {"prog", "-fn8"},
     {{'f'}, {'n', "8"}, {-1}},
     2,
     {},
     ""},
    {"required argument in the next element",
     SHORT,
     "fn:",
     {"prog", "-fn", "8", "x"},
     {{'f'}, {'n', "8"}, {-1}},
     3,
     {},
     ""},
    {"missing short argument",
     SHORT,
     "n:",
     {"prog", "-n"},
     {{'?', nullptr, 'n'}, {-1}},
     2,
     {},
     "prog: option requires an argument -- n\n"},
    {"missing short argument with leading colon",
     SHORT,
     ":n:",
     {"prog", "-n"},
     {{':', nullptr, 'n'}, {-1}},
     2,
     {},
     "prog: option requires an argument -- n\n"},
    {"optional short argument only attached",
     SHORT,
     "o::",
     {"prog", "-ofoo", "-o", "bar"},
     {{'o', "foo"}, {'o', nullptr}, {-1}},
     3,
     {},
     ""},
    {"long abbreviation", LONG, "", {"prog", "--inc"}, {{'w'}, {-1}}, 2, {}, ""},
    {"long argument with = or in the next element",
     LONG,
     "",
     {"prog", "--bytes=10", "--bytes", "10", "--byt="},
     {{'n', "10"}, {'n', "10"}, {'n', ""}, {-1}},
     5,
     {},
     ""},
    {"ambiguous abbreviation",
     LONG,
     "",
     {"prog", "--d", "--a"},
     {{'?', nullptr, 0}, {'a'}, {-1}},
     3,
     {},
     "prog: option `--d' is ambiguous\n"},
    {"an exact match later in the table wins",
     LONG,
     "",
     {"prog", "--print", "--print-f"},
     {{LONG_PRINT}, {LONG_PRINT_FILE}, {-1}},
     3,
     {},
     ""},
    {"an abbreviation of two names is ambiguous",
     LONG,
     "",
     {"prog", "--pri"},
     {{'?', nullptr, 0}, {-1}},
     2,
     {},
     "prog: option `--pri' is ambiguous\n"},
    {"unrecognised long option",
     LONG,
     "",
     {"prog", "--zzz", "x"},
     {{'?', nullptr, 0}, {-1}},
     2,
     {},
     "prog: unrecognized option `--zzz'\n"},
    {"value for a long option without argument",
     LONG,
     "",
     {"prog", "--all=x"},
     {{'?', nullptr, 'a'}, {-1}},
     2,
     {},
     "prog: option `--all' doesn't allow an argument\n"},
    {"missing long argument",
     LONG,
     "",
     {"prog", "--bytes"},
     {{'?', nullptr, 'n'}, {-1}},
     2,
     {},
     "prog: option `--bytes' requires an argument\n"},
    {"missing long argument with leading colon",
     LONG,
     ":",
     {"prog", "--bytes"},
     {{':', nullptr, 'n'}, {-1}},
     2,
     {},
     "prog: option `--bytes' requires an argument\n"},
    {"optional long argument only with =",
     LONG,
     "",
     {"prog", "--opt=v", "--opt", "w"},
     {{LONG_OPT, "v"}, {LONG_OPT, nullptr}, {-1}},
     3,
     {"prog", "--opt=v", "--opt", "w"},
     ""},
    {"flag rows store their value and return 0",
     LONG,
     "",
     {"prog", "--flag"},
     {{0}, {-1}},
     2,
     {},
     ""},
    {"long options are permuted too",
     LONG,
     "n:",
     {"prog", "f1", "--bytes", "3", "f2", "-n4"},
     {{'n', "3"}, {'n', "4"}, {-1}},
     4,
     {"prog", "--bytes", "3", "-n4", "f1", "f2"},
     ""},
    {"long-only: one dash and a long name",
     LONG_ONLY,
     "d",
     {"prog", "-data", "-d", "-deb"},
     {{LONG_DATA}, {'d'}, {LONG_DEBUG}, {-1}},
     4,
     {},
     ""},
    {"long-only: an abbreviation of no letter",
     LONG_ONLY,
     "",
     {"prog", "-inc"},
     {{'w'}, {-1}},
     2,
     {},
     ""},
    {"long-only: unknown name falls back to letters",
     LONG_ONLY,
     "xz",
     {"prog", "-xz"},
     {{'x'}, {'z'}, {-1}},
     2,
     {},
     ""},
    {"long-only: unknown name without letter",
     LONG_ONLY,
     "x",
     {"prog", "-qqq"},
     {{'?', nullptr, 0}, {-1}},
     2,
     {},
     "prog: unrecognized option `-qqq'\n"},
    {"long-only: value for a name without argument",
     LONG_ONLY,
     "",
     {"prog", "-all=1"},
     {{'?', nullptr, 'a'}, {-1}},
     2,
     {},
     "prog: option `-all' doesn't allow an argument\n"},
    {"-W word is a long option",
     LONG,
     "W;",
     {"prog", "-W", "data", "-Wbytes=5", "-W", "bytes", "6"},
     {{LONG_DATA}, {'n', "5"}, {'n', "6"}, {-1}},
     7,
     {},
     ""},
    {"-W word that is no long option",
     LONG,
     "W;",
     {"prog", "-W", "nothing"},
     {{'W', "nothing"}, {-1}},
     3,
     {},
     ""},
    {"-W word ambiguous",
     LONG,
     "W;",
     {"prog", "-W", "d", "-W", "data"},
     {{'?'}, {LONG_DATA}, {-1}},
     5,
     {},
     "prog: option `-W d' is ambiguous\n"},
    {"-W word given a value it does not take",
     LONG,
     "W;",
     {"prog", "-W", "all=1"},
     {{'?'}, {-1}},
     3,
     {},
     "prog: option `-W all' doesn't allow an argument\n"},
    {"-W word lacking its argument",
     LONG,
     "W;",
     {"prog", "-W", "bytes"},
     {{'?'}, {-1}},
     3,
     {},
     "prog: option `bytes' requires an argument\n"},
    {"-W without a word",
     LONG,
     ":W;",
     {"prog", "-W"},
     {{':', nullptr, 'W'}, {-1}},
     2,
     {},
     "prog: option requires an argument -- W\n"},
    {"-W without a long table", SHORT, "W;", {"prog", "-Wdata"}, {{'W', "data"}, {-1}}, 2, {}, ""},
};

class GetoptCases : public testing::TestWithParam<Case> {};

TEST_P(GetoptCases, Run) {
  const Case &k = GetParam();
  // Set or cleared for each case, so a value in the caller's environment can't change the result.
  if (k.posixly_correct)
    setenv("POSIXLY_CORRECT", "", 1);
  else
    unsetenv("POSIXLY_CORRECT");
  Argv a(k.args);
  // Zero makes the parser start afresh. Without it, the position reached in the previous case's
  // argv would carry over into this one.
  sup::optind = 0;
  sup::opterr = 1;
  flag_target = 0;
  // Capture begins after the setup and has to end before the text is compared below, so the whole
  // call sequence lies between the two.
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < k.steps.size(); ++i) {
    const Step &s = k.steps[i];
    int longindex = -1;
    // The three entry points differ in how they treat a dash: with LONG_ONLY, "-data" is first
    // tried as a long name, and only an unknown name such as "-xz" falls back to single letters.
    int r = k.mode == SHORT ? sup::getopt(a.argc(), a.argv(), k.optstring)
            : k.mode == LONG
                ? sup::getopt_long(a.argc(), a.argv(), k.optstring, kLong, &longindex)
                : sup::getopt_long_only(a.argc(), a.argv(), k.optstring, kLong, &longindex);
    EXPECT_EQ(r, s.ret) << "call " << i;
    if (s.arg == nullptr)
      EXPECT_EQ(sup::optarg, nullptr) << "call " << i;
    else if (sup::optarg == nullptr)
      ADD_FAILURE() << "call " << i << ": no argument, expected " << s.arg;
    else
      EXPECT_STREQ(sup::optarg, s.arg) << "call " << i;
    if (s.optopt != -2) EXPECT_EQ(sup::optopt, s.optopt) << "call " << i;
    // A return of 0 means that a row with a flag pointer stored its value instead of returning it.
    // "flagged" is the one such row, hence the fixed value and index 8.
    if (r == 0) {
      EXPECT_EQ(flag_target, LONG_FLAGGED);
      EXPECT_EQ(longindex, 8);
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  // Removes the variable again so that the plain tests below parse in the default mode.
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(sup::optind, k.final_optind);
  // An empty final_argv stands for "not reordered", in which case the original arguments are
  // compared.
  EXPECT_EQ(a.now(), k.final_argv.empty() ? k.args : k.final_argv);
  EXPECT_EQ(err, k.err);
}

INSTANTIATE_TEST_SUITE_P(All, GetoptCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                           // Test names may hold only letters, digits and underscores, so other
                           // characters are replaced: "-W word ambiguous" becomes
                           // "_W_word_ambiguous". The cast keeps isalnum defined for characters
                           // that are negative as plain char.
                           std::string n;
                           for (const char *p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST(Getopt, LongIndexNamesTheRow) {
  Argv a({"prog", "--debug"});
  sup::optind = 0;
  int longindex = -1;
  EXPECT_EQ(sup::getopt_long(a.argc(), a.argv(), "", kLong, &longindex), LONG_DEBUG);
  // Rows count from 0, which makes "debug" row 4.
  EXPECT_EQ(longindex, 4);
}

// Covers three failures in one parse: an unknown letter, an unknown long name and a letter without
// its argument. The last also gives '?' because the option string has no leading colon.
TEST(Getopt, OpterrZeroSilencesMessagesButNotResults) {
  Argv a({"prog", "-q", "--zzz", "-n"});
  sup::optind = 0;
  sup::opterr = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sup::getopt_long(a.argc(), a.argv(), "n:", kLong, nullptr), '?');
  EXPECT_EQ(sup::getopt_long(a.argc(), a.argv(), "n:", kLong, nullptr), '?');
  EXPECT_EQ(sup::getopt_long(a.argc(), a.argv(), "n:", kLong, nullptr), '?');
  EXPECT_EQ(sup::getopt_long(a.argc(), a.argv(), "n:", kLong, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // opterr is global, so messages are switched on again for tests that run later.
  sup::opterr = 1;
}

// The first parse reorders a to prog -x a and ends with optind 2. Setting optind to 0 must then
// drop what the parser remembers of a, so that b is read from its own first option.
TEST(Getopt, RestartWithOptindZero) {
  Argv a({"prog", "a", "-x"});
  Argv b({"prog", "-y", "b"});
  sup::optind = 0;
  EXPECT_EQ(sup::getopt(a.argc(), a.argv(), "xy"), 'x');
  EXPECT_EQ(sup::getopt(a.argc(), a.argv(), "xy"), -1);
  EXPECT_EQ(sup::optind, 2);
  sup::optind = 0;
  EXPECT_EQ(sup::getopt(b.argc(), b.argv(), "xy"), 'y');
  EXPECT_EQ(sup::getopt(b.argc(), b.argv(), "xy"), -1);
  EXPECT_EQ(sup::optind, 2);
}

}  // namespace
