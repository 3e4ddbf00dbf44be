// The strings program end to end: options, operands, messages and exit statuses, run by
// path on files written here and on standard input.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tools/strings/hex_records.h"
#include "tov/tov.h"

using namespace std::string_literals;

namespace {

// The help text is compared byte for byte, blanks included: on standard error after a usage error,
// on standard output for the help options. A changed option in the program needs the same change
// here.
const char kUsageBody[] =
    " Display printable strings in [file(s)] (stdin by default)\n"
    " The options are:\n"
    "  -a - --all                Scan the entire file, not just the data section [default]\n"
    "  -d --data                 Only scan the data sections in the file\n"
    "  -f --print-file-name      Print the name of the file before each string\n"
    "  -n <number>               Locate & print any sequence of at least <number>\n"
    "    --bytes=<number>         displayable characters.  (The default is 4).\n"
    "  -t --radix={o,d,x}        Print the location of the string in base 8, 10 or 16\n"
    "  -w --include-all-whitespace Include all whitespace as valid string characters\n"
    "  -o                        An alias for --radix=o\n"
    "  -T --target=<TOVNAME>     Specify the binary file format\n"
    "  -e --encoding={s,S,b,l,B,L} Select character size and endianness:\n"
    "                            s = 7-bit, S = 8-bit, {b,l} = 16-bit, {B,L} = 32-bit\n"
    "  --unicode={default|locale|invalid|hex|escape|highlight}\n"
    "  -U {d|l|i|x|e|h}          Specify how to treat UTF-8 encoded unicode characters\n"
    "  -s --output-separator=<string> String used to separate strings in output.\n"
    "  @<file>                   Read options from <file>\n"
    "  -h --help                 Display this information\n"
    "  -v -V --version           Print the program's version number\n";

// The last line of the usage text: the names of the library's search list, in its order.
std::string supported_targets_line() {
  std::string line = "strings: supported targets:";
  for (const tov_target *const *t = tov_search_targets; *t != nullptr; ++t)
    line += std::string(" ") + (*t)->name;
  return line + "\n";
}

const std::string kUsage =
    "Usage: strings [option(s)] [file(s)]\n"s + kUsageBody + supported_targets_line();
const std::string kBanner = "YINT strings (YINT Zembra) 2.44\n";

struct Case {
  std::vector<std::string> args;
  std::string input;  // standard input
  std::string out;
  std::string err;
  int status;
};

// UTF-16LE and UTF-32BE forms of ASCII text.
std::string utf16le(const std::string &s) {
  // Each char becomes two bytes, itself and a NUL: "Hi" gives 48 00 69 00. A high byte such as
  // \xe9 becomes the 16-bit character 0x00e9.
  std::string r;
  for (char c : s) r += std::string(1, c) + '\0';
  return r;
}
std::string utf32be(const std::string &s) {
  std::string r;
  for (char c : s) r += "\0\0\0"s + c;
  return r;
}

class StringsProgram : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so these files are shared; tests that need more files add them
  // under names of their own.
  static void SetUpTestSuite() {
    dir_ = testrun::scratch_dir("strings_program");
    testrun::write_file(dir_ + "/abc", "abc\0defg\0"s);
    testrun::write_file(dir_ + "/text", "hello world\n");
    // The leading byte puts the 16-bit text at an odd offset. Read as little-endian, 01 48 is
    // 0x4801 and is rejected, the next attempt starts at byte 1 and finds 48 00, and ff ff ends
    // the run after Hello.
    testrun::write_file(dir_ + "/wide", "\x01"s + utf16le("Hello") + "\xff\xff"s);
    // The literal is split after \xe8 because the escape would take the following c and d as
    // hexadecimal digits. High bytes end 7-bit runs, leaving ab, cd, xyz and a lone z; with 8-bit
    // characters there are two runs, cut at the NUL.
    testrun::write_file(dir_ + "/high",
                        "ab\xe9\xe8"
                        "cd\0xyz\x80\x81z\0"s);
    // An options file for the @opts case: it yields -n and 3 as two arguments, and -f with its
    // quotes removed.
    testrun::write_file(dir_ + "/opts", "-n 3\n'-f'\n");
    testrun::write_file(dir_ + "/subdir/inner", "inner text\n");
  }

  // Runs with dir_ as the working directory, so tests can use short relative names and the
  // expected messages hold just those names.
  testrun::Result run(const std::vector<std::string> &args, const std::string &input = "") {
    testrun::Options options;
    options.input = input;
    options.cwd = dir_;
    return testrun::run(STRINGS_PATH, args, options, "strings");
  }

  void check(const Case &c) {
    std::string shown;
    for (const std::string &a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE("strings" + shown);
    testrun::Result r = run(c.args, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }

  // Static because SetUpTestSuite() fills it before a test object exists.
  static std::string dir_;
};
std::string StringsProgram::dir_;

// In the offset case 28 NULs put the run at 28 = 0x1c, padded to seven columns after the name and
// its blank. A run that reaches the end of the input without a NUL, as xyzzy does, is still
// printed. Having no operand means standard input, but a "-" without a file gives the usage text
// and status 1.
TEST_F(StringsProgram, StandardInputAndOperands) {
  const Case kCases[] = {
      {{}, "abc\0defg\0"s, "defg\n", "", 0},
      {{"-n", "3"}, "abc\0defg\0"s, "abc\ndefg\n", "", 0},
      {{"-f"}, "xyzzy"s, "{standard input}: xyzzy\n", "", 0},
      {{"-d"}, "data\0"s, "data\n", "", 0},
      {{"-f", "-t", "x"},
       std::string(28, '\0') + "found",
       "{standard input}:      1c found\n",
       "",
       0},
      {{"abc"}, "", "defg\n", "", 0},
      {{"-f", "abc", "text"}, "", "abc: defg\ntext: hello world\n", "", 0},
      // Operands may come before options.
      {{"abc", "-n", "3"}, "", "abc\ndefg\n", "", 0},
      // "-" is no operand of its own: it only ends section mode.
      {{"-"}, "stdin text", "", kUsage, 1},
      {{"-", "-"}, "", "", kUsage, 1},
      {{"-", "abc"}, "", "defg\n", "", 0},
      {{"abc", "-"}, "", "defg\n", "", 0},
      {{"-d", "abc", "-", "text"}, "", "defg\nhello world\n", "", 0},
      // Section mode options are taken; files that are no object files are scanned whole.
      {{"--data", "--target=elf32-little", "-T", "none", "text"}, "", "hello world\n", "", 0},
      {{"-d", "-a", "--all", "text"}, "", "hello world\n", "", 0},
      {{"@opts", "abc"}, "", "abc: abc\nabc: defg\n", "", 0},
      {{"--", "-n"}, "", "", "strings: '-n': No such file\n", 1},
  };
  for (const Case &c : kCases) check(c);
}

// The number after -n takes the C prefixes: 010 is 8, so 1234567 is dropped and 12345678 printed.
// The -NUM form is decimal: -10 needs ten characters, and of -1 and -12 the later one counts.
// 4294967295 is refused while 4294967294 is taken, and 4294967296, which does not fit 32 bits,
// gets another message.
TEST_F(StringsProgram, MinimumLength) {
  // Several inputs are broken after \0 because a digit right behind it would join the octal
  // escape: \012 is one newline character, not a NUL followed by 12.
  const Case kCases[] = {
      {{"-n", "0"}, "", "", "strings: minimum string length is too small: 0\n", 1},
      {{"-n", "4294967295"}, "", "", "strings: minimum string length 4294967295 is too big\n", 1},
      {{"-n", "4294967296"}, "", "", "strings: minimum string length is too big: 4294967296\n", 1},
      {{"-n", "-1"}, "", "", "strings: minimum string length is too big: -1\n", 1},
      {{"-n", "5x"}, "", "", "strings: invalid integer argument 5x\n", 1},
      {{"-n", ""}, "", "", "strings: minimum string length is too small: \n", 1},
      {{"-n", "0x3"}, "ab\0abc\0"s, "abc\n", "", 0},
      {{"-n", "010"},
       "1234567\0"
       "12345678\0"s,
       "12345678\n",
       "",
       0},
      {{"--bytes=3"}, "ab\0abc\0"s, "abc\n", "", 0},
      {{"--bytes", "3"}, "ab\0abc\0"s, "abc\n", "", 0},
      {{"-3"}, "ab\0abc\0"s, "abc\n", "", 0},
      // The -NUM form wins over "-n" in either order.
      {{"-8", "-n", "3"},
       "abc\0"
       "12345678\0"s,
       "12345678\n",
       "",
       0},
      {{"-n", "3", "-8"},
       "abc\0"
       "12345678\0"s,
       "12345678\n",
       "",
       0},
      {{"-10"},
       "123456789\0"
       "1234567890\0"s,
       "1234567890\n",
       "",
       0},
      {{"-1", "-12"},
       "12345678901\0"
       "123456789012\0"s,
       "123456789012\n",
       "",
       0},
      {{"-f10"}, "", "", "strings: invalid integer argument f10\n", 1},
      {{"-0"}, "", "", "strings: minimum string length is too small: 0\n", 1},
      // Minimums whose run buffers (minimum + 1, or 4 x minimum + 1 bytes for UTF-8) pass
      // 32 bits.
      {{"-n", "0x40000000", "-U", "e"}, "abc\xc3\xa9", "", "", 0},
      {{"-n", "0xfffffffe"}, "abcdef", "", "", 0},
  };
  for (const Case &c : kCases) check(c);
}

// A wrong option gives status 1 and writes to standard error, while version and help requests give
// status 0 and write to standard output. --vers is taken as a shortening of --version. A bad value
// for -t or -e gives just the usage text, a bad word for -U just a message of its own.
TEST_F(StringsProgram, UsageVersionAndBadOptions) {
  const Case kCases[] = {
      {{"-v"}, "", kBanner, "", 0},
      {{"-V"}, "", kBanner, "", 0},
      {{"--version"}, "", kBanner, "", 0},
      {{"--vers"}, "", kBanner, "", 0},
      {{"-z"}, "", "", "strings: invalid option -- z\n" + kUsage, 1},
      {{"-n"}, "", "", "strings: option requires an argument -- n\n" + kUsage, 1},
      {{"--bytes"}, "", "", "strings: option `--bytes' requires an argument\n" + kUsage, 1},
      {{"--nonesuch"}, "", "", "strings: unrecognized option `--nonesuch'\n" + kUsage, 1},
      {{"--all=x"}, "", "", "strings: option `--all' doesn't allow an argument\n" + kUsage, 1},
      {{"-t", "dx"}, "", "", kUsage, 1},
      {{"-t", "b"}, "", "", kUsage, 1},
      {{"-t", ""}, "", "", kUsage, 1},
      {{"-e", "ss"}, "", "", kUsage, 1},
      {{"-e", ""}, "", "", kUsage, 1},
      {{"-e", "q"}, "", "", kUsage, 1},
      {{"-U", "bogus"}, "", "", "strings: invalid argument to -U/--unicode: bogus\n", 1},
      {{"-U", "hexx"}, "", "", "strings: invalid argument to -U/--unicode: hexx\n", 1},
  };
  for (const Case &c : kCases) check(c);

  for (const char *help : {"-h", "-H", "--help"}) {
    testrun::Result r = run({help});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // This check has to be fatal: if the output were shorter than kUsage, substr() below would
    // throw.
    ASSERT_EQ(r.out.compare(0, kUsage.size(), kUsage), 0) << r.out;
    std::string rest = r.out.substr(kUsage.size());
    EXPECT_EQ(rest.compare(0, 15, "Report bugs to "), 0) << rest;
    EXPECT_EQ(rest.back(), '\n');
  }
}

// Offsets are seven columns wide and count bytes from the start of the input: in abc the run defg
// starts at 4, and 8 NULs give 10 in octal.
TEST_F(StringsProgram, PositionsEncodingsAndWhiteSpace) {
  // In the 16-bit case with \xe9, H is accepted and 0x00e9 rejected, so that run of one is
  // dropped; the next pair 00 6c reads as 0x6c00 and fails, and 6c 00 starts the run lloabcd. For
  // -e L, dropping three NULs from the front of the big-endian form and adding three at the end
  // gives the little-endian one, and the NUL before it shifts it by one byte.
  const Case kCases[] = {
      {{"-o", "abc"}, "", "      4 defg\n", "", 0},
      {{"-t", "o"}, std::string(8, '\0') + "text", "     10 text\n", "", 0},
      {{"-t", "d"}, std::string(28, '\0') + "text", "     28 text\n", "", 0},
      {{"--radix=x", "-f"},
       std::string(28, '\0') + "text",
       "{standard input}:      1c text\n",
       "",
       0},
      {{"-n", "2", "high"}, "", "ab\ncd\nxyz\n", "", 0},
      {{"-e", "S", "high"},
       "",
       "ab\xe9\xe8"
       "cd\nxyz\x80\x81z\n",
       "",
       0},
      {{"-e", "l", "wide"}, "", "Hello\n", "", 0},
      {{"-e", "l"}, "\0"s + utf16le("Hello"), "Hello\n", "", 0},
      // A rejected character makes the next attempt start one byte later.
      {{"-e", "l"}, utf16le("H\xe9llo") + utf16le("abcd"), "lloabcd\n", "", 0},
      {{"-e", "l"},
       "A\x01"
       "B\0C\0D\0E\0"s,
       "BCDE\n",
       "",
       0},
      {{"-e", "b"}, "\0H\0e\0l\0l\0o"s, "Hello\n", "", 0},
      {{"-e", "B"}, utf32be("Hello"), "Hello\n", "", 0},
      {{"-e", "L"}, "\0"s + utf32be("Hello").substr(3) + "\0\0\0"s, "Hello\n", "", 0},
      {{"-e", "b"}, "\x01\0A\0B\0C\0D"s, "ABCD\n", "", 0},
      {{}, "ab\ncd", "", "", 0},
      {{"-w"}, "ab\ncd", "ab\ncd\n", "", 0},
      {{"--include-all-whitespace", "-n", "3"}, "a\r\v\f", "a\r\v\f\n", "", 0},
      {{"-s", ""}, "abcd\0efgh\0"s, "abcdefgh", "", 0},
      {{"--output-separator=|"}, "abcd\0efgh"s, "abcd|efgh|", "", 0},
  };
  for (const Case &c : kCases) check(c);
}

TEST_F(StringsProgram, Utf8Displays) {
  // Four characters in 5 bytes, then a NUL. Displays that accept the sequence reach the minimum of
  // 4; where it ends the run, caf has 3 and nothing is printed.
  const std::string cafe = "caf\xc3\xa9\0"s;
  const std::string smile =
      "ab\xf0\x9f\x98\x80"
      "cd\0"s;
  // An unknown letter for -e fails by itself with the usage text, yet passes together with -U e,
  // where the encoding plays no part. With the default display and 8-bit characters, c3 and a9
  // count as two separate characters and are written unchanged.
  const Case kCases[] = {
      {{"-U", "e"}, cafe, "caf\\u00e9\n", "", 0},
      {{"--unicode=escape"}, smile, "ab\\u01f600cd\n", "", 0},
      {{"-U", "x"}, cafe, "caf<0xc3a9>\n", "", 0},
      {{"-U", "hex"}, smile, "ab<0xf09f9880>cd\n", "", 0},
      {{"-U", "l"}, cafe, cafe.substr(0, 5) + "\n", "", 0},
      {{"-U", "locale"}, smile, smile.substr(0, 8) + "\n", "", 0},
      {{"-U", "i"},
       "abcd\xc3\xa9"
       "efgh\0"s,
       "abcd\nefgh\n",
       "",
       0},
      {{"-U", "invalid"}, cafe, "", "", 0},
      {{"-U", "h"}, cafe, "caf\\u00e9\n", "", 0},
      {{"-U", "highlight"}, smile, "ab\\u01f600cd\n", "", 0},
      {{"-U", "d"}, cafe, "", "", 0},
      {{"-U", "default", "-e", "S"}, cafe, "caf\xc3\xa9\n", "", 0},
      // A sequence is one character toward the minimum.
      {{"-U", "e", "-n", "2"}, "\xc3\xa9\xc3\xa9\0"s, "\\u00e9\\u00e9\n", "", 0},
      {{"-U", "e", "-n", "3"}, "\xc3\xa9\xc3\xa9\0"s, "", "", 0},
      // A lead byte without its continuation is dropped; the byte after it is looked at again.
      {{"-U", "e", "-n", "3"},
       "abc\xc3"
       "ABC"s,
       "abc\nABC\n",
       "",
       0},
      {{"-U", "e"}, "abcd\xe2\x82"s, "abcd\n", "", 0},
      // A unicode display reads bytes whatever "-e" says.
      {{"-U", "x", "-e", "b"}, cafe, "caf<0xc3a9>\n", "", 0},
      {{"-e", "q", "-U", "e"}, cafe, "caf\\u00e9\n", "", 0},
      {{"-U", "e", "-f", "-t", "d"},
       "\0\0"s + cafe,
       "{standard input}:       2 caf\\u00e9\n",
       "",
       0},
  };
  for (const Case &c : kCases) check(c);
}

// Runs longer than one read of the input, through a pipe and from a file.
TEST_F(StringsProgram, RunsAcrossReads) {
  const std::string a(100000, 'A'), c(70000, 'C');
  // The A run fills bytes 0 to 99999, then come a NUL, BBB at 100001 to 100003 and another NUL, so
  // the C run starts at 100005. BBB is too short to be printed.
  const std::string input = a + "\0BBB\0"s + c;
  testrun::write_file(dir_ + "/long", input);
  const Case kCases[] = {
      {{}, input, a + "\n" + c + "\n", "", 0},
      {{"long", "-t", "d"}, "", "      0 " + a + "\n 100005 " + c + "\n", "", 0},
      {{"-U", "x"}, input, a + "\n" + c + "\n", "", 0},
  };
  for (const Case &k : kCases) check(k);
}

TEST_F(StringsProgram, FilesThatCannotBeScanned) {
  // abc is a regular file, so a path through it fails with ENOTDIR. This failure quotes the
  // system's text, whereas a file that does not exist gets the shorter "No such file" message.
  const std::string not_dir =
      "strings: Warning: could not locate 'abc/x'.  reason: "s + std::strerror(ENOTDIR) + "\n";
  const std::string too_long_name(5000, 'n');
  const std::string too_long = "strings: Warning: could not locate '" + too_long_name +
                               "'.  reason: " + std::strerror(ENAMETOOLONG) + "\n";
  // A failed operand makes the exit status 1 but does not stop the scan of those after it. An @
  // argument whose file is absent stays as it is and is taken as a file name.
  const Case kCases[] = {
      {{"missing", "abc"}, "", "defg\n", "strings: 'missing': No such file\n", 1},
      {{"abc", "missing", "text"},
       "",
       "defg\nhello world\n",
       "strings: 'missing': No such file\n",
       1},
      {{"subdir", "abc"}, "", "defg\n", "strings: Warning: 'subdir' is a directory\n", 1},
      {{"abc/x", "text"}, "", "hello world\n", not_dir, 1},
      {{too_long_name}, "", "", too_long, 1},
      {{"@missing"}, "", "", "strings: '@missing': No such file\n", 1},
  };
  for (const Case &c : kCases) check(c);
}

TEST_F(StringsProgram, UnreadableFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  std::string path =
      testrun::write_file(testrun::scratch_dir("strings_unreadable") + "/locked", "secret text\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // The first file exists but cannot be opened, so its message carries the EACCES text and no
  // quotes round the name. The missing second operand shows that the program goes on after that
  // failure.
  testrun::Result r = testrun::run(STRINGS_PATH, {path, path + "-missing"}, {}, "strings");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "strings: " + path + ": " + std::strerror(EACCES) + "\nstrings: '" + path +
                       "-missing': No such file\n");
  EXPECT_EQ(r.status, 1);
}

// A socket exists and is no directory, but no one (root included) can open it as a stream:
// the open failure is reported with the system's text and the next operand is scanned.
TEST_F(StringsProgram, FileThatCannotBeOpened) {
  const std::string path = dir_ + "/socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array that must also hold the final NUL, which is why a path of equal
  // length is already too long and why size() + 1 bytes are copied.
  if (path.size() >= sizeof address.sun_path) GTEST_SKIP() << "scratch path too long for a socket";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind() fails with EADDRINUSE when the name exists, so a socket left by an earlier run is
  // removed first.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  check({{"socket", "text"},
         "",
         "hello world\n",
         "strings: socket: "s + std::strerror(ENXIO) + "\n",
         1});
  close(fd);
  unlink(path.c_str());
}

// "-d": the runs of the loaded sections with contents of object files, the whole file for
// anything else.
TEST_F(StringsProgram, SectionMode) {
  using namespace hex_records;
  const std::string first = "first-section-run\0"s;
  // The bytes \x01 and \x02 are section contents that are not printable, so the run begins at
  // offset 1 of its section.
  const std::string second = "\x01second-run\x02"s;
  const std::string hex = ihex_data(0x100, first) + ihex_data(0x2000, second) + kIhexEnd;
  const std::string srec = srec_data(0x100, first) + srec_data(0x2000, second) + kSrecEnd;
  const std::string archive =
      "!<arch>\nmember.txt/     0           0     0     644     12        `\nmember text\n";
  testrun::write_file(dir_ + "/data.hex", hex);
  testrun::write_file(dir_ + "/data.srec", srec);
  testrun::write_file(dir_ + "/empty.hex", kIhexEnd);
  testrun::write_file(dir_ + "/lib.a", archive);
  // Positions are those of each section's first record plus the offset in its contents.
  char second_at[16];
  // The second section's first record starts right after the records of the first, at the size of
  // ihex_data(0x100, first); adding 1 steps over \x01. That 1 counts decoded bytes, not
  // hexadecimal digits in the file.
  std::snprintf(second_at, sizeof second_at, "%7zx ", ihex_data(0x100, first).size() + 1);
  const std::string sections = "first-section-run\nsecond-run\n";
  // A whole-file scan gives these text files back unchanged, as their lines are printable, at
  // least 4 characters long and end in a newline. So hex, kIhexEnd and archive stand as their own
  // expected output.
  const Case kCases[] = {
      {{"-d", "data.hex"}, "", sections, "", 0},
      {{"--data", "data.srec"}, "", sections, "", 0},
      {{"-d", "-t", "x", "data.hex"},
       "",
       "      0 first-section-run\n"s + second_at + "second-run\n",
       "",
       0},
      {{"-d", "-f", "-T", "ihex", "data.hex"},
       "",
       "data.hex: first-section-run\ndata.hex: second-run\n",
       "",
       0},
      // Whole files: no object file, a target that does not exist, an object file without
      // sections, an archive.
      {{"-d", "text"}, "", "hello world\n", "", 0},
      {{"-d", "-T", "no-such-target", "data.hex"}, "", hex, "", 0},
      {{"-d", "empty.hex"}, "", kIhexEnd, "", 0},
      {{"-d", "lib.a"}, "", archive, "", 0},
      // "-" ends section mode for the operands after it; "-a" before the file too.
      {{"-d", "data.hex", "-", "data.hex"}, "", sections + hex, "", 0},
      {{"-d", "-a", "data.hex"}, "", hex, "", 0},
      {{"-d", "missing", "data.hex"}, "", sections, "strings: 'missing': No such file\n", 1},
  };
  for (const Case &c : kCases) check(c);
}

// "-d" on ARM and generic ELF files.
TEST_F(StringsProgram, SectionModeOnElfFiles) {
  const std::string fixtures = TOV_SOURCE_DIR "/tests/tools/strings/fixtures/";
  const std::string exe = fixtures + "arm-exe", bss_only = fixtures + "arm-bss-only",
                    i386 = fixtures + "i386-obj.o";
  auto contents = [](const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string exe_bytes = contents(exe), i386_bytes = contents(i386);
  // Each run at its own file position.
  auto at = [](const std::string &bytes, const char *run) {
    // The position comes from a search of the fixture's bytes, not from a fixed number. find()
    // gives the first match, so a run's text must not occur earlier in the file.
    char position[16];
    std::snprintf(position, sizeof position, "%7zx ", bytes.find(run));
    return position + std::string(run) + "\n";
  };
  // In section order: ld.lld puts .rodata before .text, then .data.
  const std::string loaded = at(exe_bytes, "constant-run-in-rodata") +
                             at(exe_bytes, "code-run-in-text") +
                             at(exe_bytes, "variable-run-in-data");
  const std::string whole_exe = run({"-t", "x", exe}).out;
  const std::string whole_bss_only = run({"-t", "x", bss_only}).out;
  // Without -d the comment section and the symbol names must show up. If the fixture lacked them,
  // the -d case below could pass without proving that they are left out.
  ASSERT_NE(whole_exe.find("comment-section-run"), std::string::npos);
  ASSERT_NE(whole_exe.find("marker_symbol_name"), std::string::npos);

  const Case kCases[] = {
      {{"-d", "-t", "x", exe}, "", loaded, "", 0},
      // A named vector of the other byte order does not take the file; detection goes on
      // with the search list and the default ARM vector reads it.
      {{"-T", "elf32-big", "-d", "-t", "x", exe}, "", loaded, "", 0},
      {{"-T", "elf32-big", "-d", "-t", "x", i386},
       "",
       at(i386_bytes, "i386-text-run") + at(i386_bytes, "i386-data-run"),
       "",
       0},
      // The only loaded section holds no bytes of the file: the whole file is scanned.
      {{"-d", "-t", "x", bss_only}, "", whole_bss_only, "", 0},
  };
  for (const Case &c : kCases) check(c);
}

// "-d" on ELF files whose headers or tables are broken: whatever the library cannot
// recognise is scanned whole, with the library's own message where it gives one; a
// section that cannot be read is reported and the others are scanned. The status stays 0.
TEST_F(StringsProgram, SectionModeOnMalformedElfFiles) {
  std::ifstream in(TOV_SOURCE_DIR "/tests/tools/strings/fixtures/arm-exe", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string exe = text.str();
  // Reads 32 bits little-endian, from the highest byte down: 34 12 00 00 gives 0x1234 whatever the
  // host's byte order.
  auto u32 = [](const std::string &b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
  };
  // Reads four bytes and keeps the lower two, so at + 4 must still lie within the string.
  auto u16 = [&](const std::string &b, size_t at) { return u32(b, at) & 0xffff; };
  // Overwrites width bytes with the low bytes of v, lowest first; the string does not grow, so at
  // + width must lie within it.
  auto put = [](std::string &b, size_t at, int width, uint32_t v) {
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  // ELF32 header fields: the section table's offset is at 32, its entry count at 48 and the index
  // of the name table at 50. Entries are 40 bytes, with the file offset of the contents at 16 and
  // the size at 20.
  const size_t shoff = u32(exe, 32), shnum = u16(exe, 48);
  const size_t names = u32(exe, shoff + 40 * u16(exe, 50) + 16);
  auto header_of = [&](const char *name) {
    // Entry 0 is the reserved null section and is passed over. The compared length takes in the
    // final NUL, so .data does not match a longer name such as .data.rel.
    for (size_t i = 1; i < shnum; ++i)
      if (exe.compare(names + u32(exe, shoff + 40 * i), strlen(name) + 1, name, strlen(name) + 1) ==
          0)
        return shoff + 40 * i;
    ADD_FAILURE() << "no section " << name;
    return shoff;
  };
  auto at = [&](const char *run) {
    char position[16];
    std::snprintf(position, sizeof position, "%7zx ", exe.find(run));
    return position + std::string(run) + "\n";
  };
  struct Malformed {
    const char *name;
    // Damages a fresh copy of the fixture in place; the offsets it works with are taken from the
    // undamaged exe.
    std::function<void(std::string &)> patch;
    bool whole;       // scanned as a whole file, else by sections
    std::string out;  // for a section scan
    std::string err;
  };
  // cut leaves three section headers of the table; shoff points 1000 bytes past the end; shentsize
  // gives 20 for the 40-byte entries; a count of 0 is ELF's sign that the real count is in entry
  // 0. name-offset puts 0xfffff = 1048575 where the name table has 61 bytes, and shstrndx an index
  // 3 above the count. data-size claims 0x100000 bytes for .data, so that section's run is missing
  // from the expected output.
  const Malformed kCases[] = {
      {"cut", [&](std::string &b) { b.resize(shoff + 40 * 3); }, true, "", ""},
      {"shoff", [&](std::string &b) { put(b, 32, 4, static_cast<uint32_t>(b.size()) + 1000); },
       true, "", ""},
      {"shentsize", [&](std::string &b) { put(b, 46, 2, 20); }, true, "", ""},
      {"count-escape", [&](std::string &b) { put(b, 48, 2, 0); }, true, "", ""},
      {"phoff", [&](std::string &b) { put(b, 28, 4, static_cast<uint32_t>(b.size()) - 40); }, true,
       "", ""},
      {"name-offset", [&](std::string &b) { put(b, header_of(".text"), 4, 0xfffff); }, true, "",
       "strings: name-offset: invalid string offset 1048575 >= 61 for section `.shstrtab'\n"},
      {"shstrndx", [&](std::string &b) { put(b, 50, 2, static_cast<uint32_t>(shnum) + 3); }, true,
       "", "strings: warning: shstrndx has a corrupt string table index\n"},
      {"data-size", [&](std::string &b) { put(b, header_of(".data") + 20, 4, 0x100000); }, false,
       at("constant-run-in-rodata") + at("code-run-in-text"),
       "strings: warning: data-size has a section extending past end of file\n"
       "strings: error: data-size(.data) is too large (0x100000 bytes)\n"
       "strings: data-size: Reading section .data failed: file truncated\n"},
  };
  for (const Malformed &c : kCases) {
    std::string bytes = exe;
    c.patch(bytes);
    testrun::write_file(dir_ + "/" + c.name, bytes);
    // The case name is also the file name, which the messages repeat. For a whole-file case the
    // expected text comes from scanning the same damaged file without -d, so it has the same bytes
    // and positions.
    const std::string out = c.whole ? run({"-t", "x", c.name}).out : c.out;
    check({{"-d", "-t", "x", c.name}, "", out, c.err, 0});
  }
}

// The sample kept in the tree, which the setup script shows.
TEST_F(StringsProgram, SampleFile) {
  // The sample's contents are not pinned: it must scan with status 0, no messages and some output.
  testrun::Result r = testrun::run(STRINGS_PATH, {TOV_SOURCE_DIR "/samples/sample.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out, "");
}

}  // namespace
