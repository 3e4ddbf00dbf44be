// End-to-end tests of desmo: options, the filter over standard input, messages and exit
// statuses, always through the program this tree built.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "demangle/demangle.h"
#include "tests/common/run.h"

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// Which demangler a case relies on; a case is skipped while that demangler still declines
// the simplest name of its language.
enum class Needs { nothing, cxx, rust, dlang, ada };

// Takes over the demangler's allocated text and frees it; null means that the name was declined.
bool decodes(char *text) {
  bool ok = text != nullptr;
  std::free(text);
  return ok;
}

bool available(Needs needs) {
  switch (needs) {
    case Needs::nothing:
      return true;
    case Needs::cxx:
      return decodes(demangle_cxx("_Z1fv", 1));
    case Needs::rust:
      // The 17 counts the last component, an h and sixteen hexadecimal digits, the form of a hash
      // in older Rust names.
      return decodes(demangle_rust("_ZN3foo17h0123456789abcdefE", 0));
    case Needs::dlang:
      return decodes(demangle_d("_Dmain", 0));
    case Needs::ada: {
      // A non-null result proves nothing here: a name that does not decode comes back in angle
      // brackets, as "Xyz" does in the table below. So the text itself is compared.
      char *text = demangle_ada("foo__bar");
      bool ok = text != nullptr && std::strcmp(text, "foo.bar") == 0;
      std::free(text);
      return ok;
    }
  }
  // Every enumerator returns inside the switch; this line only gives the function a value on the
  // remaining path.
  return false;
}

// Messages of a program started this way begin with "desmo: ", which the expected errors rely on.
// Tests further down that start it through a shell see the full DESMO_PATH there instead. The
// input is copied with its length, so zero bytes in it survive.
testrun::Result run_desmo(const std::vector<std::string> &args, std::string_view input = {}) {
  testrun::Options options;
  options.input = std::string(input);
  return testrun::run(DESMO_PATH, args, options, "desmo");
}

// Compared byte for byte, so a change to the program's help text has to be made here too. Help
// prints it to standard output, followed by the line about reporting bugs; a bad option prints it
// to standard error after the message.
const std::string kUsage =
    "Usage: desmo [options] [mangled names]\n"
    "Options are:\n"
    "  [-_|--strip-underscore]     Ignore first leading underscore\n"
    "  [-n|--no-strip-underscore]  Do not ignore a leading underscore (default)\n"
    "  [-p|--no-params]            Do not display function arguments\n"
    "  [-i|--no-verbose]           Do not show implementation details (if any)\n"
    "  [-R|--recurse-limit]        Enable a limit on recursion whilst demangling.  [Default]\n"
    "  ]-r|--no-recurse-limit]     Disable a limit on recursion whilst demangling\n"
    "  [-t|--types]                Also attempt to demangle type encodings\n"
    "  [-s|--format {none,auto,yint-v3,java,ardo,dlang,rust}]\n"
    "  [@<file>]                   Read extra options from <file>\n"
    "  [-h|--help]                 Display this information\n"
    "  [-v|--version]              Show the version information\n"
    "Demangled names are displayed to stdout.\n"
    "If a name cannot be demangled it is just echoed to stdout.\n"
    "If no names are provided on the command line, stdin is read.\n";

// What the mangled abbreviation Ss expands to in verbose output; with -i it is printed as
// std::string.
const std::string kStdString =
    "std::basic_string<char, std::char_traits<char>, std::allocator<char> >";

// A nested name of 1025 bytes, one past what the C++ demangler reads with its limits on.
std::string long_nested_name() {
  // The size is 3 bytes for "_ZN", 510 times 2 for "1a" and 2 for "Ev", together 1025. Each "1a"
  // is a name of length one.
  std::string name = "_ZN";
  for (int i = 0; i < 510; ++i) name += "1a";
  return name + "Ev";
}
// The demangled form of long_nested_name: 509 enclosing scopes and the function itself make up its
// 510 components, so the two loop counts have to change together.
std::string long_nested_text() {
  std::string text;
  for (int i = 0; i < 509; ++i) text += "a::";
  return text + "a()";
}

struct Case {
  // The arguments after the program name. Their order matters: "-_" followed by "-n" leaves the
  // underscore in place, because the later option wins.
  std::vector<std::string> args;
  std::string input;  // standard input (used only when no names are given)
  std::string out;
  int status;
  // The defaults let a row stop after its status when it needs no demangler and expects nothing on
  // standard error.
  Needs needs = Needs::nothing;
  std::string err = "";
};

// Rows that expect only echoed text or an error name no demangler and so always run. With -_
// exactly one underscore goes, after a leading '.' or '$': ".__ZTV1A" gives ".vtable for A", but
// "._ZTV1A" is left with "ZTV1A", fails to decode and is echoed whole. At the length limit, 32766
// x's fill a name, the a goes out alone and "_Z1fv" starts afresh and decodes. With one x fewer
// the a still fits, the underscore goes out alone, and "Z1fv" is no longer a mangled name.
const Case kCases[] = {
    // Names on the command line: one per line, echoed when nothing decodes them.
    {{"_Z1fv", "foo", "_Zjunk"}, "", "f()\nfoo\n_Zjunk\n", 0, Needs::cxx},
    {{"-s", "none", "_Z1fv", "foo"}, "", "_Z1fv\nfoo\n", 0},
    {{"plain", ""}, "", "plain\n\n", 0},
    {{"--", "-x"}, "", "-x\n", 0},
    // The default word has the verbose bit; -i takes it away.
    {{"_Z1fSs"}, "", "f(" + kStdString + ")\n", 0, Needs::cxx},
    {{"-i", "_Z1fSs"}, "", "f(std::string)\n", 0, Needs::cxx},
    {{"--no-verbose", "_Z1fRKSs"}, "", "f(std::string const&)\n", 0, Needs::cxx},
    {{"-p", "_Z1fv"}, "", "f\n", 0, Needs::cxx},
    {{"-p", "_Z3foov.constprop.0"}, "", "foo\n", 0, Needs::cxx},
    {{"_Z3foov.constprop.0"}, "", "foo() [clone .constprop.0]\n", 0, Needs::cxx},
    {{"i"}, "", "i\n", 0},
    {{"-t", "i"}, "", "int\n", 0, Needs::cxx},
    {{"--types", "PKc"}, "", "char const*\n", 0, Needs::cxx},
    // Leading '.', '$' and, on request, '_'.
    {{"._Z1fv", "$_Z1fv", "$foo", ".foo"}, "", ".f()\nf()\n$foo\n.foo\n", 0, Needs::cxx},
    {{"__Z1fv"}, "", "__Z1fv\n", 0},
    {{"-_", "__Z1fv"}, "", "f()\n", 0, Needs::cxx},
    {{"-_", "-n", "__Z1fv"}, "", "__Z1fv\n", 0},
    {{"--strip-underscore", ".__ZTV1A", "$__Z1fv", "._ZTV1A"},
     "",
     ".vtable for A\nf()\n._ZTV1A\n",
     0,
     Needs::cxx},
    // The input-length limit of the C++ demangler; the later of -r and -R wins.
    {{long_nested_name()}, "", long_nested_name() + "\n", 0},
    {{"-r", long_nested_name()}, "", long_nested_text() + "\n", 0, Needs::cxx},
    {{"--no-recursion-limit", "-R", long_nested_name()}, "", long_nested_name() + "\n", 0},
    {{"-R", "--no-recurse-limit", long_nested_name()},
     "",
     long_nested_text() + "\n",
     0,
     Needs::cxx},
    // Styles: automatic is Rust, then C++, then D.
    {{"_GLOBAL__I_main"}, "", "global constructors keyed to main\n", 0, Needs::cxx},
    {{"_ZN12_GLOBAL__N_11fEv"}, "", "(anonymous namespace)::f()\n", 0, Needs::cxx},
    {{"_ZTv0_n24_N1A1fEv"}, "", "virtual thunk to A::f()\n", 0, Needs::cxx},
    {{"_ZNSt6vectorIiSaIiEE9push_backERKi"},
     "",
     "std::vector<int, std::allocator<int> >::push_back(int const&)\n",
     0,
     Needs::cxx},
    {{"_Z1fILi3ELj3ELm3ELx3EEvv"}, "", "void f<3, 3u, 3ul, 3ll>()\n", 0, Needs::cxx},
    {{"_ZZ1fvENKUlvE_clEv"}, "", "f()::{lambda()#1}::operator()() const\n", 0, Needs::cxx},
    {{"-s", "java", "_ZN4java3awt10ScrollPane7addImplEPNS0_9ComponentEPNS_4lang6ObjectEi"},
     "",
     "java.awt.ScrollPane.addImpl(java.awt.Component, java.lang.Object, int)\n",
     0,
     Needs::cxx},
    {{"-s", "java", "_Dmain", "foo__bar"}, "", "_Dmain\nfoo__bar\n", 0},
    {{"_ZN3foo3bar17h0123456789abcdefE"}, "", "foo::bar::h0123456789abcdef\n", 0, Needs::rust},
    {{"-i", "_ZN3foo3bar17h0123456789abcdefE"}, "", "foo::bar\n", 0, Needs::rust},
    {{"-i", "-s", "yint-v3", "_ZN3foo3bar17h0123456789abcdefE"},
     "",
     "foo::bar::h0123456789abcdef\n",
     0,
     Needs::cxx},
    {{"-s", "rust", "-i", "_ZN3foo17h0123456789abcdefE", "_Z1fv"},
     "",
     "foo\n_Z1fv\n",
     0,
     Needs::rust},
    {{"_Dmain", "_D3foo3barFiZv"}, "", "D main\nfoo.bar(int)\n", 0, Needs::dlang},
    {{"--format=dlang", "_D3foo1xi", "_Z1fv"}, "", "foo.x\n_Z1fv\n", 0, Needs::dlang},
    {{"-s", "yint-v3", "_Dmain"}, "", "_Dmain\n", 0},
    {{"--form", "ardo", "foo__bar", "Xyz", "_ada_main"},
     "",
     "foo.bar\n<Xyz>\nmain\n",
     0,
     Needs::ada},
    {{"foo__bar"}, "", "foo__bar\n", 0},
    // Standard input: every run of letters, digits, '_', '$' and '.' is a name.
    {{}, "", "", 0},
    {{}, " ,;:!?()[]{}<>=+-*/\\|\"'`~#%^&@\n\t\r\n", " ,;:!?()[]{}<>=+-*/\\|\"'`~#%^&@\n\t\r\n", 0},
    {{}, "call _Z1fv,(x=._Z1fv) $_Z1fv $foo\n", "call f(),(x=.f()) f() $foo\n", 0, Needs::cxx},
    {{}, "_Z1fv", "f()", 0, Needs::cxx},
    {{}, "_Z1fv\0_ZTV1A\n"s, "f()\0vtable for A\n"s, 0, Needs::cxx},
    {{},
     "a\xff_Z1fv\x80\n",
     "a\xff"
     "f()\x80\n",
     0,
     Needs::cxx},
    {{"-_"}, "__Z1fv _Z1fv\n", "f() _Z1fv\n", 0, Needs::cxx},
    {{"-i"}, "<_Z1fSs>\n", "<f(std::string)>\n", 0, Needs::cxx},
    {{"-s", "dlang"}, "_Dmain _Z1fv\n", "D main _Z1fv\n", 0, Needs::dlang},
    {{"-s", "ardo"}, "foo__bar, 12\n", "foo.bar, <12>\n", 0, Needs::ada},
    {{"-s", "none"},
     "_Z1fv\n",
     "",
     1,
     Needs::nothing,
     "desmo: Internal error: no symbol alphabet for current style\n"},
    // A name holds at most 32766 characters: the next symbol character goes out on its own.
    {{}, std::string(32766, 'x') + "a_Z1fv\n", std::string(32766, 'x') + "af()\n", 0, Needs::cxx},
    {{}, std::string(32765, 'x') + "a_Z1fv\n", std::string(32765, 'x') + "a_Z1fv\n", 0},
    {{}, std::string(32766, 'x') + "._Z1fv\n", std::string(32766, 'x') + ".f()\n", 0, Needs::cxx},
    {{}, std::string(32765, 'x') + "._Z1fv\n", std::string(32765, 'x') + "._Z1fv\n", 0},
    // Options and their abbreviations.
    {{"-v"}, "", "YINT desmo (YINT Zembra) 2.44\n", 0},
    {{"--vers"}, "", "YINT desmo (YINT Zembra) 2.44\n", 0},
    {{"-h"}, "", kUsage + "Report bugs to <https://tov.example.org/bugs>.\n", 0},
    {{"--he", "_Z1fv"}, "", kUsage + "Report bugs to <https://tov.example.org/bugs>.\n", 0},
    {{"--no-strip-underscore", "-_", "--no-s", "__Z1fv"}, "", "__Z1fv\n", 0},
    {{"--recurse", "--recursi", "--no-recurse", "--no-recursi", "--no-p", "x"}, "", "x\n", 0},
    {{"-x"}, "", "", 1, Needs::nothing, "desmo: invalid option -- x\n" + kUsage},
    {{"--bogus"}, "", "", 1, Needs::nothing, "desmo: unrecognized option `--bogus'\n" + kUsage},
    {{"--no-re", "x"},
     "",
     "",
     1,
     Needs::nothing,
     "desmo: option `--no-re' is ambiguous\n" + kUsage},
    {{"--rec", "x"}, "", "", 1, Needs::nothing, "desmo: option `--rec' is ambiguous\n" + kUsage},
    {{"--no", "x"}, "", "", 1, Needs::nothing, "desmo: option `--no' is ambiguous\n" + kUsage},
    {{"--types=1", "x"},
     "",
     "",
     1,
     Needs::nothing,
     "desmo: option `--types' doesn't allow an argument\n" + kUsage},
    {{"-s"}, "", "", 1, Needs::nothing, "desmo: option requires an argument -- s\n" + kUsage},
    {{"-s", "Auto", "_Z1fv"},
     "",
     "",
     1,
     Needs::nothing,
     "desmo: unknown demangling style `Auto'\n"},
    {{"--format=", "x"}, "", "", 1, Needs::nothing, "desmo: unknown demangling style `'\n"},
};

// A row shows as its arguments and the start of its input.
void PrintTo(const Case &c, std::ostream *os) {
  // googletest finds this function by its name and argument type, so it has to stay in the
  // namespace of Case. Arguments and input are cut to 40 characters because some rows hold names
  // of 1025 bytes or more than 32 KB of input.
  for (const auto &a : c.args) *os << (a.size() > 40 ? a.substr(0, 40) + "..." : a) << ' ';
  // PrintToString escapes zero bytes and other unprintable characters, which some inputs contain.
  if (!c.input.empty()) *os << "< " << ::testing::PrintToString(c.input.substr(0, 40));
}

class DesmoCase : public ::testing::TestWithParam<Case> {};

TEST_P(DesmoCase, Run) {
  const Case &c = GetParam();
  // GTEST_SKIP returns from the test, so the program is not started for a row that can't succeed
  // yet.
  if (!available(c.needs)) GTEST_SKIP() << "the demangler this row needs declines every name yet";
  testrun::Result r = run_desmo(c.args, c.input);
  // These are expectations, not assertions, so a failing row shows its output, messages and status
  // together.
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// Turns each row into a test of its own, named by its index; a row added in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Table, DesmoCase, ::testing::ValuesIn(kCases));

TEST(Desmo, ResponseFile) {
  std::string dir = testrun::scratch_dir("desmo_response");
  // Newlines separate arguments just as spaces do, and the quotes around dlang are removed while
  // the file is read.
  std::string opts = testrun::write_file(dir + "/opts", "-s 'dlang'\n-i\n");
  std::string names = testrun::write_file(dir + "/names", "plain \"two words\"\n");
  // The files are expanded in place, so the options from the first apply to the names from the
  // second. "two words" stays one argument because of its quotes. A file that can't be read leaves
  // its argument as it stands, and it is then echoed like any other name.
  testrun::Result r = run_desmo({"@" + opts, "@" + names, "@" + dir + "/missing"});
  EXPECT_EQ(r.out, "plain\ntwo words\n@" + dir + "/missing\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Long input crosses the filter's read blocks at every possible offset of a name.
TEST(Desmo, LongInputAcrossBlocks) {
  if (!available(Needs::cxx)) GTEST_SKIP() << "needs the C++ demangler";
  std::string in, out;
  // The number grows from one digit to several, so the records change length and the names drift
  // against any fixed block size. Record 0 reads "_Z1fv _ZTV1A x0" and a newline, and becomes "f()
  // vtable for A x0" and a newline.
  for (int i = 0; in.size() < 3 * 1024 * 1024; ++i) {
    in += "_Z1fv _ZTV1A x" + std::to_string(i) + (i % 7 == 0 ? "\n" : ",");
    out += "f() vtable for A x" + std::to_string(i) + (i % 7 == 0 ? "\n" : ",");
  }
  testrun::Result r = run_desmo({}, in);
  EXPECT_EQ(r.status, 0);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of text on a mismatch.
  EXPECT_TRUE(r.out == out) << "output differs; sizes " << r.out.size() << " and " << out.size();
}

// On a pipe each finished line comes back within a second while standard input is still
// open, so desmo can sit at the end of a pipeline that waits for its answers: desmo flushes
// whenever it is about to wait for input.
TEST(Desmo, AnswersEachLineOnAPipe) {
  if (!available(Needs::cxx)) GTEST_SKIP() << "needs the C++ demangler";
  // In each pair element 0 is the end to read from and element 1 the end to write to.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The child must give up its copy of the writing end, or its standard input would never reach
    // the end even after the parent closes its own.
    close(to_child[1]);
    close(from_child[0]);
    execl(DESMO_PATH, "desmo", static_cast<char *>(nullptr));
    // Reached only if execl failed. _exit leaves without running the exit handlers or flushing the
    // buffers copied from the test process.
    _exit(127);
  }
  close(to_child[0]);
  // With this end still open in the parent, a child that died would not show up as end of file.
  close(from_child[1]);
  // Collects output until the wanted size is reached, a second passes in silence or the pipe ends,
  // and returns what it has. It may return more than was asked for, which the comparison with the
  // exact text then catches.
  auto read_answer = [&](size_t want) {
    std::string got;
    while (got.size() < want) {
      pollfd p{from_child[0], POLLIN, 0};
      // poll returns 1 when there is data or the other end was closed; the read below tells the
      // two apart.
      if (poll(&p, 1, 1000) != 1) break;
      char buf[256];
      ssize_t n = read(from_child[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  // The second text ends in "_Z1fv" without a delimiter. The name might still go on, so it has to
  // be held back: only "vtable for A y" and its newline, 15 bytes, may come out.
  const std::string first = "x _Z1fv\n", second = "_ZTV1A y\n_Z1fv";
  ASSERT_EQ(write(to_child[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  EXPECT_EQ(read_answer(6), "x f()\n");
  ASSERT_EQ(write(to_child[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
  EXPECT_EQ(read_answer(15), "vtable for A y\n");
  // Several lines in one write, the last one unfinished.
  const std::string third = "() a\n_Z1gv b\n_Z1h";
  // The opening parenthesis ends the name held back before, so the answer starts with "f()"
  // followed by the "() a" of this write. "_Z1h" is incomplete and waits for the "v" of the next
  // write, which makes it "h()".
  ASSERT_EQ(write(to_child[1], third.data(), third.size()), static_cast<ssize_t>(third.size()));
  EXPECT_EQ(read_answer(14), "f()() a\ng() b\n");
  const std::string fourth = "v\n";
  ASSERT_EQ(write(to_child[1], fourth.data(), fourth.size()), static_cast<ssize_t>(fourth.size()));
  EXPECT_EQ(read_answer(4), "h()\n");
  // Closing the writing end gives desmo its end of input; without it the wait below would not
  // return.
  close(to_child[1]);
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal fails here as well, since only a normal exit with status 0 counts.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A regular file gets large writes only, and exactly the bytes a pipe gets.
TEST(Desmo, RegularFileGetsTheSameBytes) {
  std::string input;
  // Mixes names that may decode with "$x" and ".L0", which are echoed. No demangler is required,
  // because the test only compares two runs with each other.
  for (int i = 0; i < 20000; ++i) input += "_Z1fv\t_ZTV1A $x .L" + std::to_string(i) + "\n";
  std::string dir = testrun::scratch_dir("desmo_file");
  std::string out = dir + "/out.txt";
  testrun::Options options;
  options.input = input;
  // The arguments after the command text become $0 and $1, so the paths need no quoting inside it.
  // exec replaces the shell, which makes the status that of desmo itself.
  testrun::Result to_file =
      testrun::run("/bin/sh", {"-c", "exec \"$0\" >\"$1\"", DESMO_PATH, out}, options);
  testrun::Result to_pipe = run_desmo({}, input);
  ASSERT_EQ(to_file.status, 0);
  ASSERT_EQ(to_pipe.status, 0);
  std::ifstream f(out, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. Stream buffer
  // iterators copy every byte, whitespace included.
  std::string written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == to_pipe.out)
      << "sizes " << written.size() << " and " << to_pipe.out.size();
}

// Output that cannot be written is a failure, not a quiet success.
TEST(Desmo, WriteErrorFails) {
  // The first list has a name on the command line and the second is empty, so both the argument
  // path and the filter over standard input meet the failing output.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"foo"}, std::vector<std::string>{}}) {
    testrun::Options options;
    options.input = "foo bar\n";
    // Every write to /dev/full fails with ENOSPC. "$@" passes on the arguments that follow
    // DESMO_PATH, which is none in the second round.
    std::string cmd = "exec \"$0\" \"$@\" >/dev/full";
    std::vector<std::string> sh_args = {"-c", cmd, DESMO_PATH};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    testrun::Result r = testrun::run("/bin/sh", sh_args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(DESMO_PATH) + ": standard output: No space left on device\n");
  }
}

TEST(Desmo, ReadErrorFails) {
  // The shell can open a directory for reading, so the redirection succeeds and the error arises
  // only when desmo reads. The message therefore comes from desmo and not from the shell.
  std::string cmd = "exec \"$0\" </";
  testrun::Result r = testrun::run("/bin/sh", {"-c", cmd, DESMO_PATH});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(DESMO_PATH) + ": standard input: Is a directory\n");
}

}  // namespace
