// size, end to end: one table of (arguments, expected output, expected status) over
// fixtures whose section sizes are known from how they were made. Every row runs in-process
// through the program's work after start-up; the rows run again through the built program
// once the library knows the configured default target. Rows whose texts end the process
// (usage, version, bad option values) run only through the program.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/run.h"
#include "tests/tov/archive_fixture.h"
#include "tools/size/size.h"
#include "tools/zecomm/zecomm.h"
#include "tov/corefile.h"
#include "tov/tov.h"

using namespace std::string_literals;

namespace {

// One Intel Hex data record.
std::string ihex_record(unsigned address, const std::string &data, unsigned type = 0) {
  char buf[16];
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xff) + type;
  snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
  std::string line = buf;
  for (unsigned char c : data) {
    snprintf(buf, sizeof buf, "%02X", c);
    line += buf;
    sum += c;
  }
  snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xff)) & 0xff);
  return line + buf;
}

std::string ihex_end() { return ":00000001FF\n"; }

// The fixtures, by the sizes they were made with:
//   two.hex   .sec1 16 bytes at 0x1000, .sec2 6 bytes at 0x2000 (data)
//   one.hex   .sec1 4 bytes at 0 (data)
//   raw.bin   11 bytes: one .data section of 11 bytes when read as "binary"
//   notes.txt text that no format recognises
//   empty.o   an empty file;  dir  a directory;  nope  nothing
//   lib.a     an archive of two.hex and one.hex; nest.a an archive holding lib.a and one.hex
struct Fixtures {
  std::string dir = testrun::scratch_dir("size-fixtures");
  Fixtures() {
    put("two.hex",
        ihex_record(0x1000, std::string(16, 'a')) + ihex_record(0x2000, "bbbbbb") + ihex_end());
    put("one.hex", ihex_record(0, "cccc") + ihex_end());
    put("raw.bin", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"s);
    put("notes.txt", "hello world\n");
    put("empty.o", "");
    mkdir((dir + "/dir").c_str(), 0755);
    std::string lib = "!<arch>\n" + artest::member("two.hex/", slurp("two.hex")) +
                      artest::member("one.hex/", slurp("one.hex"));
    put("lib.a", lib);
    put("nest.a",
        "!<arch>\n" + artest::member("lib.a/", lib) + artest::member("one.hex/", slurp("one.hex")));
  }
  void put(const std::string &name, const std::string &bytes) {
    testrun::write_file(dir + "/" + name, bytes);
  }
  std::string slurp(const std::string &name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

Fixtures &fixtures() {
  static Fixtures f;
  return f;
}

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

const std::string kBerkeleyHeader = "   text\t   data\t    bss\t    dec\t    hex\tfilename\n";
const std::string kOctalHeader = "   text\t   data\t    bss\t    oct\t    hex\tfilename\n";
const std::string kYintHeader = "      text       data        bss      total filename\n";
const std::string kTwo = "      0\t     22\t      0\t     22\t     16\ttwo.hex\n";
const std::string kOne = "      0\t      4\t      0\t      4\t      4\tone.hex\n";
const std::string kTwoSysv =
    "two.hex  :\nsection   size   addr\n.sec1     16   4096\n.sec2      6   8192\nTotal     22\n\n\n";

const Case kCases[] = {
    // Layouts.
    {{"two.hex"}, kBerkeleyHeader + kTwo, "", 0},
    {{"-B", "two.hex", "one.hex"}, kBerkeleyHeader + kTwo + kOne, "", 0},
    {{"-t", "two.hex", "one.hex"},
     kBerkeleyHeader + kTwo + kOne + "      0\t     26\t      0\t     26\t     1a\t(TOTALS)\n",
     "",
     0},
    {{"-x", "two.hex"},
     kBerkeleyHeader + "    0x0\t   0x16\t    0x0\t     22\t     16\ttwo.hex\n",
     "",
     0},
    {{"--radix=16", "two.hex"},
     kBerkeleyHeader + "    0x0\t   0x16\t    0x0\t     22\t     16\ttwo.hex\n",
     "",
     0},
    {{"-o", "two.hex"},
     kOctalHeader + "     00\t    026\t     00\t     26\t     16\ttwo.hex\n",
     "",
     0},
    {{"--radix=8", "-d", "two.hex"}, kBerkeleyHeader + kTwo, "", 0},
    {{"-G", "two.hex", "one.hex"},
     kYintHeader + "         0         22          0         22 two.hex\n" +
         "         0          4          0          4 one.hex\n",
     "",
     0},
    {{"-G", "-t", "-x", "two.hex"},
     kYintHeader + "       0x0       0x16        0x0       0x16 two.hex\n" +
         "       0x0       0x16        0x0       0x16 (TOTALS)\n",
     "",
     0},
    {{"-G", "-o", "two.hex"},
     kYintHeader + "        00        026         00        026 two.hex\n",
     "",
     0},
    {{"-A", "two.hex"}, kTwoSysv, "", 0},
    {{"-A", "-o", "two.hex"},
     "two.hex  :\nsection   size     addr\n.sec1    020   010000\n.sec2     06   020000\n"
     "Total    026\n\n\n",
     "",
     0},
    {{"-A", "-t", "two.hex"}, kTwoSysv, "", 0},
    {{"--format=sysv", "-x", "two.hex"},
     "two.hex  :\nsection   size     addr\n.sec1   0x10   0x1000\n.sec2    0x6   0x2000\n"
     "Total   0x16\n\n\n",
     "",
     0},
    {{"-A", "--common", "two.hex"},
     "two.hex  :\nsection   size   addr\n.sec1     16   4096\n.sec2      6   8192\n"
     "*COM*      0      0\nTotal     22\n\n\n",
     "",
     0},
    {{"-A", "--target=binary", "raw.bin"},
     "raw.bin  :\nsection   size   addr\n.data     11      0\nTotal     11\n\n\n",
     "",
     0},
    {{"--format=Berk", "--tot", "--target=binary", "raw.bin"},
     kBerkeleyHeader + "      0\t     11\t      0\t     11\t      b\traw.bin\n" +
         "      0\t     11\t      0\t     11\t      b\t(TOTALS)\n",
     "",
     0},
    {{"--form=g", "-f", "one.hex"},
     kYintHeader + "         0          4          0          4 one.hex\n",
     "",
     0},
    {{"--common", "--format=b", "one.hex"}, kBerkeleyHeader + kOne, "", 0},

    // Files that cannot be shown, and the exit status of the last failure.
    {{"empty.o"}, "", "", 1},
    {{"dir"}, "", "size: Warning: 'dir' is a directory\n", 1},
    {{"nope"}, "", "size: 'nope': No such file\n", 1},
    {{}, "", "size: 'a.out': No such file\n", 1},
    {{"notes.txt"}, "", "size: notes.txt: file format not recognized\n", 3},
    {{"nope", "two.hex", "notes.txt"},
     kBerkeleyHeader + kTwo,
     "size: 'nope': No such file\nsize: notes.txt: file format not recognized\n",
     3},
    {{"notes.txt", "two.hex", "nope"},
     kBerkeleyHeader + kTwo,
     "size: notes.txt: file format not recognized\nsize: 'nope': No such file\n",
     1},
    {{"--target=no-such-target", "two.hex"}, "", "size: two.hex: invalid tov target\n", 1},
};

// Rows over archives: they need a vector of the registry that reads archives.
const Case kArchiveCases[] = {
    {{"lib.a"},
     kBerkeleyHeader + "      0\t     22\t      0\t     22\t     16\ttwo.hex (ex lib.a)\n" +
         "      0\t      4\t      0\t      4\t      4\tone.hex (ex lib.a)\n",
     "",
     0},
    {{"-A", "lib.a"},
     "two.hex   (ex lib.a):\nsection   size   addr\n.sec1     16   4096\n.sec2      6   8192\n"
     "Total     22\n\n\n"
     "one.hex   (ex lib.a):\nsection   size   addr\n.sec1      4      0\nTotal      4\n\n\n",
     "",
     0},
    {{"nest.a"},
     kBerkeleyHeader + "      0\t      4\t      0\t      4\t      4\tone.hex (ex nest.a)\n",
     "",
     0},
};


std::string usage_text(bool with_bug_line) {
  std::string text =
      "Usage: size [option(s)] [file(s)]\n"
      " Displays the sizes of sections inside binary files\n"
      " If no input file(s) are specified, a.out is assumed\n"
      " The options are:\n"
      "  -A|-B|-G  --format={sysv|berkeley|yint}  Select output style (default is berkeley)\n"
      "  -o|-d|-x  --radix={8|10|16}         Display numbers in octal, decimal or hex\n"
      "  -t        --totals                  Display the total sizes (Berkeley only)\n"
      "  -f                                  Ignored.\n"
      "            --common                  Display total size for *COM* syms\n"
      "            --target=<tovname>        Set the binary file format\n"
      "            @<file>                   Read options from <file>\n"
      "  -h|-H|-?  --help                    Display this information\n"
      "  -v|-V     --version                 Display the program's version\n"
      "\n"
      "size: supported targets:";
  const char **names = tov_target_list();
  for (const char **p = names; p && *p; ++p) text += " "s + *p;
  free(names);
  text += "\n";
  if (with_bug_line) text += "Report bugs to "s + tool_bug_report_address + "\n";
  return text;
}

std::vector<Case> exiting_cases() {
  const std::string usage = usage_text(false);
  return {
      {{"-h"}, "", usage, 1},
      {{"-H", "two.hex"}, "", usage, 1},
      {{"-?"}, "", "size: invalid option -- ?\n" + usage, 1},
      {{"--bogus"}, "", "size: unrecognized option `--bogus'\n" + usage, 1},
      {{"--help"}, usage_text(true), "", 0},
      {{"--format=x"}, "", "size: invalid argument to --format: x\n" + usage, 1},
      {{"--radix=12"}, "", "size: Invalid radix: 12\n\n" + usage, 1},
      {{"-V"}, "YINT size (YINT Zembra) 2.44\n", "", 0},
      {{"--version", "--help"}, "YINT size (YINT Zembra) 2.44\n", "", 0},
  };
}

// Runs size_run in a child of this process (the texts that end the program end only the
// child) with `dir` as the working directory, capturing what it writes.
// With `buffering` (_IOFBF, _IOLBF or _IONBF) standard output is given that buffering
// (and a buffer of `buffer_size` bytes) first.
testrun::Result run_in_process(const std::vector<std::string> &args,
                               const std::string &dir = fixtures().dir, int buffering = -1,
                               size_t buffer_size = 0) {
  static int serial = 0;
  std::string base = fixtures().dir + "/.run" + std::to_string(serial++);
  std::string out_path = base + ".out", err_path = base + ".err";
  std::vector<std::string> words = {"size"};
  words.insert(words.end(), args.begin(), args.end());
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) != 0) _exit(125);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    static char buffer[64 * 1024];
    if (buffering >= 0 && setvbuf(stdout, buffering == _IONBF ? nullptr : buffer, buffering,
                                  std::min(buffer_size, sizeof buffer)) != 0)
      _exit(125);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    tool_program_name = "size";
    tov_set_program_name("size");
    int status = size_run(static_cast<int>(words.size()), argv.data());
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }
  testrun::Result r;
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = fixtures().slurp(out_path.substr(fixtures().dir.size() + 1));
  r.err = fixtures().slurp(err_path.substr(fixtures().dir.size() + 1));
  return r;
}

testrun::Result run_program(const std::vector<std::string> &args,
                            const std::string &dir = fixtures().dir) {
  testrun::Options options;
  options.cwd = dir;
  return testrun::run(SIZE_PATH, args, options, "size");
}

// Whether the built program gets past its start-up (the configured default target must
// be known to the library).
bool program_starts() {
  static const bool starts = run_program({"--version"}).status == 0;
  return starts;
}

bool archives_readable() {
  tov *f = tov_open_for_reading((fixtures().dir + "/lib.a").c_str(), nullptr);
  if (!f) return false;
  bool ok = tov_recognize_format(f, TOV_FORMAT_ARCHIVE);
  tov_close(f);
  return ok;
}

std::string describe(const Case &c) {
  std::string s = "size";
  for (const std::string &a : c.args) s += " " + a;
  return s;
}

void expect_case(const Case &c, const testrun::Result &r) {
  EXPECT_EQ(r.out, c.out) << describe(c);
  EXPECT_EQ(r.err, c.err) << describe(c);
  EXPECT_EQ(r.status, c.status) << describe(c);
}

class SizeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tov_init();
    // In-process runs use the program's default target once the library knows it.
    tov_set_default_target(default_target_name);
    fixtures();
  }
};

// ---------------------------------------------------------------------------------------
// ELF objects, archives made by llvm-ar and core files: the fixtures of
// tests/tools/size/fixtures (see make-fixtures.py for what each holds).

const std::string kElfDir = TOV_SOURCE_DIR "/tests/tools/size/fixtures";

// Whether the library reads the fixture as the format, with the target named or the
// default.
bool reads(const char *name, tov_format format, const char *target = nullptr) {
  tov *f = tov_open_for_reading((kElfDir + "/" + name).c_str(), target);
  if (!f) return false;
  bool ok = tov_recognize_format(f, format);
  tov_close(f);
  return ok;
}

bool target_known(const char *name) {
  const char **names = tov_target_list();
  bool found = false;
  for (const char **p = names; p && *p; ++p) found = found || strcmp(*p, name) == 0;
  free(names);
  return found;
}

std::string elf_line(const char *text, const char *data, const char *bss, const char *dec,
                     const char *hex, const std::string &name) {
  char buf[256];
  snprintf(buf, sizeof buf, "%7s\t%7s\t%7s\t%7s\t%7s\t%s\n", text, data, bss, dec, hex,
           name.c_str());
  return buf;
}

// a.o: text 20 + read-only 4, data 8, bss 12; b.o: text 6.
std::string a_line(const std::string &suffix) {
  return elf_line("24", "8", "12", "44", "2c", "a.o" + suffix);
}
std::string b_line(const std::string &suffix) {
  return elf_line("6", "0", "0", "6", "6", "b.o" + suffix);
}

void run_rows(const std::vector<Case> &rows, const std::string &dir) {
  for (const Case &c : rows) expect_case(c, run_in_process(c.args, dir));
  if (program_starts())
    for (const Case &c : rows) expect_case(c, run_program(c.args, dir));
}

TEST_F(SizeTest, ElfObjectsAndArchivesByDefault) {
  if (!reads("norm.a", TOV_FORMAT_ARCHIVE) || !reads("a.o", TOV_FORMAT_OBJECT))
    GTEST_SKIP() << "the library does not read these ELF files with its default target yet";
  std::vector<Case> rows = {
      {{"a.o", "b.o"}, kBerkeleyHeader + a_line("") + b_line(""), "", 0},
      {{"-A", "a.o"},
       "a.o  :\nsection   size   addr\n.text       20      0\n.data        8      0\n"
       ".bss        12      0\n.rodata      4      0\nTotal       44\n\n\n",
       "",
       0},
      {{"-G", "a.o"}, kYintHeader + "        20         12         12         44 a.o\n", "", 0},
  };
  for (const char *archive : {"norm.a", "det.a", "u.a", "bsd.a", "sym64.a"}) {
    std::string ex = " (ex "s + archive + ")";
    rows.push_back({{archive}, kBerkeleyHeader + a_line(ex) + b_line(ex), "", 0});
  }
  // Archives without a map, and thin ones, are matched by the default vector.
  if (target_known("elf32-littlearm")) {
    rows.push_back({{"thin.a", "trunc.a", "cyc-a.a", "self.a"},
                    kBerkeleyHeader + a_line(" (ex thin.a)") + b_line(" (ex thin.a)") +
                        a_line(" (ex trunc.a)"),
                    "size: trunc.a: malformed archive\nsize: cyc-a.a: malformed archive\n"
                    "size: self.a: malformed archive\n",
                    2});
  }
  run_rows(rows, kElfDir);
}

TEST_F(SizeTest, ElfArchivesNamedTarget) {
  if (!target_known("elf32-little") || !reads("norm.a", TOV_FORMAT_ARCHIVE, "elf32-little"))
    GTEST_SKIP() << "no generic ELF vector that reads archives yet";
  const std::string t = "--target=elf32-little";
  std::vector<Case> rows = {
      {{t, "thin.a"}, kBerkeleyHeader + a_line(" (ex thin.a)") + b_line(" (ex thin.a)"), "", 0},
      {{"-G", "-t", t, "thin.a", "norm.a"},
       kYintHeader + "        20         12         12         44 a.o (ex thin.a)\n" +
           "         6          0          0          6 b.o (ex thin.a)\n" +
           "        20         12         12         44 a.o (ex norm.a)\n" +
           "         6          0          0          6 b.o (ex norm.a)\n" +
           "        52         24         24        100 (TOTALS)\n",
       "",
       0},
      // The second member's size runs past the end of the archive.
      {{t, "trunc.a"},
       kBerkeleyHeader + a_line(" (ex trunc.a)"),
       "size: trunc.a: malformed archive\n",
       2},
      // Thin archives whose members lie in each other, or in themselves.
      {{t, "cyc-a.a"}, "", "size: cyc-a.a: malformed archive\n", 2},
      {{t, "cyc-b.a", "a.o"},
       kBerkeleyHeader + a_line(""),
       "size: cyc-b.a: malformed archive\n",
       2},
      {{t, "self.a"}, "", "size: self.a: malformed archive\n", 2},
  };
  run_rows(rows, kElfDir);
}

TEST_F(SizeTest, CommonSymbols) {
  tov *f = tov_open_for_reading((kElfDir + "/b.o").c_str(), nullptr);
  ASSERT_TRUE(f);
  bool object = tov_recognize_format(f, TOV_FORMAT_OBJECT);
  bool relocatable_with_symbols =
      object && (f->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_HAS_SYMBOLS | TOV_FILE_DYNAMIC)) ==
                    TOV_FILE_HAS_SYMBOLS;
  long storage = relocatable_with_symbols ? f->target->symbol_array_size(f) : 0;
  std::string error = tov_error_message(tov_get_error());
  tov_close(f);
  if (!relocatable_with_symbols) GTEST_SKIP() << "the library does not read b.o's symbols yet";
  std::vector<Case> rows;
  if (storage < 0) {
    // A symbol table that cannot be read ends the run at once.
    rows.push_back({{"--common", "b.o", "a.o"}, "", "size: b.o: " + error + "\n", 1});
  } else {
    // c1 and c2 take 16 and 8 bytes.
    rows.push_back({{"--common", "b.o"},
                    kBerkeleyHeader + elf_line("6", "0", "24", "30", "1e", "b.o"),
                    "",
                    0});
    rows.push_back({{"-A", "--common", "b.o"},
                    "b.o  :\nsection   size   addr\n.text      6      0\n*COM*     24      0\n"
                    "Total     30\n\n\n",
                    "",
                    0});
    // Linked, the common symbols are .bss bytes: an executable counts no common symbols,
    // yet the sysv table still has its "*COM*" row.
    rows.push_back({{"--common", "b.exe"},
                    kBerkeleyHeader + elf_line("6", "0", "24", "30", "1e", "b.exe"),
                    "",
                    0});
    rows.push_back(
        {{"-A", "--common", "b.exe"},
         "b.exe  :\nsection   size     addr\n.text      6    65536\n.bss      24   131072\n"
         "*COM*      0        0\nTotal     30\n\n\n",
         "",
         0});
    // Without --common a symbol table past the end of the file is not read; with it, the
    // run ends at that file.
    const std::string warning =
        "size: warning: badsym.o has a section extending past end of file\n";
    rows.push_back({{"badsym.o"},
                    kBerkeleyHeader + elf_line("6", "0", "0", "6", "6", "badsym.o"),
                    warning,
                    0});
    rows.push_back(
        {{"--common", "badsym.o", "a.o"}, "", warning + "size: badsym.o: file truncated\n", 1});
    // The same as a member of an archive with a map: its symbol table lies outside the
    // member, and the run ends with the archive open.
    rows.push_back({{"--common", "badsym.a", "a.o"},
                    "",
                    "size: warning: badsym.a(badsym.o) has a section extending past end of file\n"
                    "size: badsym.o: invalid operation\n",
                    1});
  }
  run_rows(rows, kElfDir);
}

TEST_F(SizeTest, CoreFileWithoutCommand) {
  if (!reads("core-nocmd.arm", TOV_FORMAT_CORE))
    GTEST_SKIP() << "the library does not read ELF core files yet";
  // Code 0x100 from the read-only executable segment; the writable segment has 0x40 bytes
  // in the file and 0x1000 - 0x40 in memory only. No command is recorded.
  const std::string line =
      "    256\t     64\t   4032\t   4352\t   1100\tcore-nocmd.arm (core file)\n\n";
  std::vector<Case> rows = {
      {{"core-nocmd.arm"}, kBerkeleyHeader + line, "", 0},
      {{"core-nocmd.arm", "a.o"}, kBerkeleyHeader + line + a_line(""), "", 0},
  };
  run_rows(rows, kElfDir);
}

TEST_F(SizeTest, CoreFile) {
  if (!target_known("elf32-littlearm") || !reads("core.arm", TOV_FORMAT_CORE))
    GTEST_SKIP() << "the library does not read ARM core files yet";
  {
    tov *f = tov_open_for_reading((kElfDir + "/core.arm").c_str(), nullptr);
    bool has_command = f && tov_recognize_format(f, TOV_FORMAT_CORE) && tov_core_dump_command(f);
    if (f) tov_close(f);
    if (!has_command)
      GTEST_SKIP() << "the ARM back end does not read process-information notes yet";
  }
  // Code 0x100, data 0x40 in the file, 0x1000 - 0x40 in memory only; the command line
  // "prog -x " loses its last blank.
  std::vector<Case> rows = {
      {{"core.arm"},
       kBerkeleyHeader +
           "    256\t     64\t   4032\t   4352\t   1100\tcore.arm (core file invoked as prog -x)\n\n",
       "",
       0},
  };
  run_rows(rows, kElfDir);
}

TEST_F(SizeTest, InProcess) {
  for (const Case &c : kCases) expect_case(c, run_in_process(c.args));
}

TEST_F(SizeTest, Program) {
  if (!program_starts()) GTEST_SKIP() << "the configured default target is not known yet";
  for (const Case &c : kCases) expect_case(c, run_program(c.args));
}

TEST_F(SizeTest, ExitingOptions) {
  for (const Case &c : exiting_cases()) expect_case(c, run_in_process(c.args));
  if (!program_starts()) GTEST_SKIP() << "the configured default target is not known yet";
  for (const Case &c : exiting_cases()) expect_case(c, run_program(c.args));
}

TEST_F(SizeTest, ProgramWithoutDefaultTargetStopsAtStartUp) {
  if (program_starts()) GTEST_SKIP() << "the configured default target is known";
  testrun::Result r = run_program({"two.hex"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "size: can't set TOV default target to `arm-gnueabi-freebsd14.4': invalid tov target\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(SizeTest, Archives) {
  if (!archives_readable()) GTEST_SKIP() << "no vector of the library reads archives yet";
  for (const Case &c : kArchiveCases) expect_case(c, run_in_process(c.args));
  if (program_starts())
    for (const Case &c : kArchiveCases) expect_case(c, run_program(c.args));
}

// ---------------------------------------------------------------------------------------
// Tables and lines whose widths change from member to member (widths.a; see
// make-fixtures.py), written whatever the buffering of standard output: a member's
// output is made in the stream's buffer when it has the room, else in a buffer of its
// own.

struct FixtureSection {
  const char *name;
  uint64_t size;
  bool file_data;  // read-only with file data; else writable without
};

// widths.a's members and their sections after .text, as make-fixtures.py makes them.
const FixtureSection kNamesSections[] = {
    {"x", 1, true},
    {".ab", 999, true},
    {".abc", 1000, true},
    {".abcdef", 255, true},
    {".abcdefg", 256, true},
    {".sixteen.chars.a", 511, true},
    {".seventeen.chars.", 512, true},
    {".a.name.of.thirty-two.characters", 4096, false},
    {".name.of.thirty-three.characters.", 65535, false},
    {".a.section.name.of.forty.characters.long", 0, false},
    {".a.name.that.makes.its.line.longer.than.sixty-four.characters", 7, true},
};
const char kLongMember[] = "a-member-named-with-more-than-32-characters.o";

struct FixtureMember {
  std::string name;
  std::vector<FixtureSection> sections;  // .text (code) first
};

std::vector<FixtureMember> widths_members() {
  FixtureMember names{"names.o", {{".text", 4, true}}};
  names.sections.insert(names.sections.end(), std::begin(kNamesSections), std::end(kNamesSections));
  return {names,
          {"short.o", {{".text", 2, true}}},
          {"huge.o", {{".text", 8, true}, {".huge", 0x12345678, false}}},
          {kLongMember, {{".text", 2, true}}}};
}

// A number as the radix prints it: "%lu", "0%lo" or "0x%lx".
std::string in_radix(uint64_t value, char radix) {
  char buf[32];
  if (radix == 'o')
    snprintf(buf, sizeof buf, "0%" PRIo64, value);
  else if (radix == 'x')
    snprintf(buf, sizeof buf, "0x%" PRIx64, value);
  else
    snprintf(buf, sizeof buf, "%" PRIu64, value);
  return buf;
}

std::string padded(const std::string &text, int width, bool left) {
  char buf[256];
  snprintf(buf, sizeof buf, left ? "%-*s" : "%*s", width, text.c_str());
  return buf;
}

// The sysv table of a member of widths.a (addresses are all 0), with --common a "*COM*"
// line of 0 bytes.
std::string sysv_table(const FixtureMember &m, char radix, bool common) {
  int name_width = 0;
  uint64_t total = 0;
  for (const FixtureSection &s : m.sections) {
    name_width = std::max(name_width, static_cast<int>(strlen(s.name)));
    total += s.size;
  }
  if (common && name_width <= 4) name_width = 5;
  const int size_width = std::max(4, static_cast<int>(in_radix(total, radix).size()));
  const int address_width = std::max(4, static_cast<int>(in_radix(0, radix).size()));
  std::string out = m.name + "   (ex widths.a):\n" + padded("section", name_width, true) + "   " +
                    padded("size", size_width, false) + "   " +
                    padded("addr", address_width, false) + "\n";
  auto line = [&](const std::string &name, uint64_t size) {
    out += padded(name, name_width, true) + "   " +
           padded(in_radix(size, radix), size_width, false) + "   " +
           padded(in_radix(0, radix), address_width, false) + "\n";
  };
  for (const FixtureSection &s : m.sections) line(s.name, s.size);
  if (common) line("*COM*", 0);
  return out + padded("Total", name_width, true) + "   " +
         padded(in_radix(total, radix), size_width, false) + "\n\n\n";
}

// The berkeley (or yint) line of a member: read-only sections count as text in berkeley
// and as data in yint.
std::string berkeley_line(const std::string &name, uint64_t text, uint64_t data, uint64_t bss,
                          char radix, bool yint) {
  const int width = yint ? 10 : 7;
  const char *separator = yint ? " " : "\t";
  std::string out;
  for (uint64_t v : {text, data, bss}) out += padded(in_radix(v, radix), width, false) + separator;
  const uint64_t sum = text + data + bss;
  char buf[64];
  if (yint) {
    out += padded(in_radix(sum, radix), 10, false);
  } else {
    snprintf(buf, sizeof buf, radix == 'o' ? "%7" PRIo64 "\t%7" PRIx64 : "%7" PRIu64 "\t%7" PRIx64,
             sum, sum);
    out += buf;
  }
  return out + separator + name + "\n";
}

std::string berkeley_lines(char radix, bool yint, bool totals) {
  std::string out = yint ? kYintHeader : radix == 'o' ? kOctalHeader : kBerkeleyHeader;
  uint64_t all[3] = {0, 0, 0};
  for (const FixtureMember &m : widths_members()) {
    uint64_t sums[3] = {0, 0, 0};  // text, data, bss
    for (const FixtureSection &s : m.sections) {
      const bool code = strcmp(s.name, ".text") == 0;
      sums[code || (s.file_data && !yint) ? 0 : s.file_data ? 1 : 2] += s.size;
    }
    for (int i = 0; i < 3; ++i) all[i] += sums[i];
    out += berkeley_line(m.name + " (ex widths.a)", sums[0], sums[1], sums[2], radix, yint);
  }
  if (totals) out += berkeley_line("(TOTALS)", all[0], all[1], all[2], radix, yint);
  return out;
}

std::vector<Case> widths_cases() {
  std::vector<Case> rows;
  for (char radix : {'d', 'o', 'x'}) {
    for (bool common : {false, true}) {
      std::string out;
      for (const FixtureMember &m : widths_members()) out += sysv_table(m, radix, common);
      std::vector<std::string> args = {"-A", "-"s + radix, "widths.a"};
      if (common) args.insert(args.begin(), "--common");
      rows.push_back({args, out, "", 0});
    }
    rows.push_back({{"-"s + radix, "widths.a"}, berkeley_lines(radix, false, false), "", 0});
    rows.push_back(
        {{"-t", "-G", "-"s + radix, "widths.a"}, berkeley_lines(radix, true, true), "", 0});
  }
  // Tables of more than one file, as one command line.
  std::string twice;
  for (int i = 0; i < 2; ++i)
    for (const FixtureMember &m : widths_members()) twice += sysv_table(m, 'd', false);
  rows.push_back({{"-A", "widths.a", "widths.a"}, twice, "", 0});
  return rows;
}

TEST_F(SizeTest, WidthsThatChangeFromMemberToMemberInEveryBuffering) {
  if (!reads("widths.a", TOV_FORMAT_ARCHIVE))
    GTEST_SKIP() << "the library does not read these ELF files with its default target yet";
  struct Buffering {
    const char *what;
    int mode;
    size_t size;
  };
  const Buffering kBufferings[] = {
      {"as the stream comes", -1, 0},
      {"fully, 64 KiB", _IOFBF, 64 * 1024},
      {"fully, 300 bytes (a table seldom fits what is left)", _IOFBF, 300},
      {"fully, 8 bytes (no table fits)", _IOFBF, 8},
      {"by line", _IOLBF, 1024},
      {"unbuffered", _IONBF, 0},
  };
  const std::vector<Case> rows = widths_cases();
  for (const Buffering &b : kBufferings) {
    SCOPED_TRACE(b.what);
    for (const Case &c : rows) expect_case(c, run_in_process(c.args, kElfDir, b.mode, b.size));
  }
  if (program_starts())
    for (const Case &c : rows) expect_case(c, run_program(c.args, kElfDir));
}

// The program with its standard output on a terminal (which keeps the stream's line
// buffering): the same bytes. The terminal is raw, so that newlines stay as they are.
testrun::Result run_on_terminal(const std::vector<std::string> &args, const std::string &dir) {
  testrun::Result r;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  const std::string err_path = fixtures().dir + "/.terminal" + std::to_string(getpid()) + ".err";
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_fd < 0 || chdir(dir.c_str()) != 0) _exit(125);
    dup2(slave, 1);
    dup2(err_fd, 2);
    close(master);
    std::vector<std::string> words = {"size"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    setenv("LC_ALL", "C", 1);
    execv(SIZE_PATH, argv.data());
    _exit(126);
  }
  close(slave);
  char buf[4096];
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(child, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = fixtures().slurp(err_path.substr(fixtures().dir.size() + 1));
  return r;
}

TEST_F(SizeTest, OnATerminal) {
  if (!program_starts() || !reads("widths.a", TOV_FORMAT_ARCHIVE))
    GTEST_SKIP() << "the configured default target is not known yet";
  std::vector<Case> rows = widths_cases();
  // A message after output: what came before it is on the terminal first.
  rows.push_back({{"-A", "widths.a", "nope"}, rows[0].out, "size: 'nope': No such file\n", 1});
  for (const Case &c : rows) expect_case(c, run_on_terminal(c.args, kElfDir));
}

}  // namespace
