// The shared tool support: messages, the version banner and the reporting of library errors
// run in a child whose standard output and standard error go to one file, so the order of
// the two streams shows; the file checks, display names and temporary names directly.

#include "tools/zecomm/zecomm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/alloc.h"
#include "tests/common/run.h"
#include "tov/archive.h"

namespace {

// What a forked child left behind: the text it wrote and how it ended.
struct ChildResult {
  std::string output;  // standard output and standard error together
  // The exit code, or 128 plus the signal number if a signal ended the child; an abort (signal 6)
  // gives 134, so a crash cannot pass for an expected 0 or 1.
  int status;
};

// Forks, so a body may exit, set hooks or change the environment without touching the test
// process. A body that returns counts as status 0. Failures inside the body reach the parent only
// through the text and the status.
ChildResult run_in_child(const std::function<void()> &body) {
  // One file per test process: ctest runs the tests of this program side by side.
  std::string path = testrun::scratch_dir("zecomm_child") + "/output.txt";
  // Output still buffered at the fork would be copied into the child and flushed into the captured
  // file when the child exits.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    // _exit skips the exit handlers and stdio flushing inherited from the test program; 99 is a
    // status no case expects.
    if (f == nullptr) _exit(99);
    // Both descriptors are duplicates of one open file and share its offset, so writes follow each
    // other. Opening the file twice would let the streams overwrite one another.
    dup2(fileno(f), 1);
    dup2(fileno(f), 2);
    // Fully buffered, so only an explicit flush puts pending output ahead of a message.
    setvbuf(stdout, nullptr, _IOFBF, 4096);
    tool_program_name = "prog";
    body();
    // std::exit flushes the buffered stdout; with _exit the text still pending, such as "after\n",
    // would be lost.
    std::exit(0);
  }
  int status = 0;
  // Waiting first means the child's final flush is in the file before it is read.
  waitpid(pid, &status, 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return {text.str(), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// "before " has no newline and sits in the buffer, so it comes out ahead of the warning only if
// tool_warning flushes stdout before it writes.
void warning_between_output() {
  std::printf("before ");
  tool_warning("'%s': No such file", "x");
  std::printf("after\n");
}

void fatal_after_output() {
  std::printf("before ");
  tool_fatal("bad value %d", 3);
}

// The hook prints the status it is handed, so "cleanup 1" after the message shows both that it ran
// and which exit status it saw. Being set in the child, it does not reach the other cases.
void fatal_runs_cleanup_hook() {
  sup::exit_cleanup_hook = [](int status) { std::fprintf(stderr, "cleanup %d\n", status); };
  tool_fatal("stop");
}

void version_banner() { print_tool_version("strings"); }

void message_with_va_list() {
  // A va_list can only come from a variadic function, and a static member of a local struct keeps
  // that helper inside the body.
  struct Local {
    static void show(const char *format, ...) {
      va_list args;
      va_start(args, format);
      vprint_tool_message(format, args);
      va_end(args);
    }
  };
  Local::show("%s and %d", "text", 42);
}

// The status separates the two kinds of message: after a warning the body runs to its end and
// gives 0, while tool_fatal ends the child with 1.
TEST(ToolMessages, ShapeOrderAndExitStatus) {
  struct Case {
    const char *name;
    void (*body)();
    std::string output;
    int status;
  };
  const Case kCases[] = {
      {"warning", warning_between_output, "before prog: 'x': No such file\nafter\n", 0},
      {"fatal", fatal_after_output, "before prog: bad value 3\n", 1},
      {"fatal cleanup", fatal_runs_cleanup_hook, "prog: stop\ncleanup 1\n", 1},
      {"version", version_banner, "YINT strings (YINT Zembra) 2.44\n", 0},
      {"va_list", message_with_va_list, "prog: text and 42\n", 0},
  };
  for (const Case &c : kCases) {
    ChildResult r = run_in_child(c.body);
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Library errors

// The same file object a tool has for a member of an archive, as far as names go.
struct NamedFiles {
  tov archive{};
  tov member{};
  tov thin{};
  tov thin_member{};
  NamedFiles() {
    archive.filename = "lib.a";
    member.filename = "foo.o";
    // Points at a sibling field of the same object, so a copy of NamedFiles would still refer to
    // the original's archive.
    member.container_archive = &archive;
    thin.filename = "thin.a";
    // This flag makes the difference in display names: a member of a thin archive shows as its own
    // path, "dir/bar.o", and not as "thin.a(dir/bar.o)".
    thin.thin_archive = 1;
    thin_member.filename = "dir/bar.o";
    thin_member.container_archive = &thin;
  }
};

// Bodies set the library error themselves, because a fork copies whatever error earlier tests
// left. The report functions return, giving status 0; die_with_library_error and a bad number end
// the child with 1.
TEST(LibraryErrors, Reports) {
  struct Case {
    const char *name;
    std::function<void()> body;
    std::string output;
    int status;
  };
  const Case kCases[] = {
      {"no error, with a name",
       [] {
         std::printf("out ");
         tov_set_error(TOV_ERR_NONE);
         report_library_error("f.o");
       },
       "out prog: f.o: cause of error unknown\n", 0},
      {"an error, without a name",
       [] {
         tov_set_error(TOV_ERR_WRONG_FORMAT);
         report_library_error(nullptr);
       },
       "prog: file in wrong format\n", 0},
      {"die",
       [] {
         tov_set_error(TOV_ERR_INVALID_TARGET);
         die_with_library_error("x");
       },
       "prog: x: invalid tov target\n", 1},
      {"at a member and section, with text",
       [] {
         NamedFiles f;
         asection s{};
         s.name = ".text";
         tov_set_error(TOV_ERR_NO_CONTENTS);
         std::printf("out ");
         // With no name given, the place is built from the objects: archive, member in
         // parentheses, section in brackets, then the formatted text and the error message.
         report_library_error_at(nullptr, &f.member, &s, "reading %d bytes", 4);
       },
       std::string("out prog: lib.a(foo.o)[.text]: reading 4 bytes: ") +
           tov_error_message(TOV_ERR_NO_CONTENTS) + "\n",
       0},
      {"at a named file, section without a name",
       [] {
         NamedFiles f;
         asection s{};
         tov_set_error(TOV_ERR_NONE);
         // A given name replaces the one derived from the file, and a section whose name is null
         // adds no brackets.
         report_library_error_at("given", &f.member, &s, nullptr);
       },
       "prog: given: cause of error unknown\n", 0},
      {"at nothing",
       [] {
         tov_set_error(TOV_ERR_WRONG_FORMAT);
         report_library_error_at(nullptr, nullptr, nullptr, "%s", "text");
       },
       "prog: text: file in wrong format\n", 0},
      {"matching formats",
       [] {
         std::printf("out ");
         auto **names = static_cast<const char **>(std::malloc(3 * sizeof(char *)));
         names[0] = "elf32-little";
         names[1] = "elf32-big";
         // The list has no count; the null pointer ends it, hence three slots for two names.
         names[2] = nullptr;
         print_matching_formats(names);
       },
       "out prog: Matching formats: elf32-little elf32-big\n", 0},
      {"bad number", [] { parse_number_or_die("12z", "address"); },
       "prog: address: bad number: 12z\n", 1},
  };
  for (const Case &c : kCases) {
    ChildResult r = run_in_child(c.body);
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

TEST(LibraryErrors, DefaultTarget) {
  ChildResult r = run_in_child([] {
    // Removed in the child only, so a value set by the caller of the tests neither affects the
    // result nor is lost to later tests.
    unsetenv("YINTTARGET");
    install_default_target();
    std::printf("%s\n", tov_find_target(nullptr, nullptr)->name);
  });
  EXPECT_EQ(r.output, "elf32-littlearm\n");
  EXPECT_EQ(r.status, 0);
}

// The prefix chooses the base: 0x10 is 16 and 010 is 8. 4294967296 is 2 to the 32nd, which a
// 32-bit result would turn into 0. These calls run in the test process itself, so a rejected
// number would end the whole program.
TEST(LibraryErrors, Numbers) {
  EXPECT_EQ(parse_number_or_die("0x10", "n"), 16u);
  EXPECT_EQ(parse_number_or_die("010", "n"), 8u);
  EXPECT_EQ(parse_number_or_die("4294967296", "n"), 4294967296u);
}

// ---------------------------------------------------------------------------------------
// Lists

// The names of the registry's search list, in its order, each after a blank.
std::string search_list_names() {
  std::string names;
  // The search list is an array of pointers closed by a null pointer.
  for (const tov_target *const *t = tov_search_targets; *t != nullptr; ++t)
    names += std::string(" ") + (*t)->name;
  return names;
}

// The expected text is built from the registry itself, so a new target needs no change here. The
// checks for " binary" and " arm" keep the comparison from passing on empty lists.
TEST(Lists, TargetsAndArchitectures) {
  std::string names = search_list_names();
  ASSERT_NE(names.find(" binary"), std::string::npos);
  ChildResult r = run_in_child([] {
    print_supported_targets("prog", stdout);
    print_supported_targets(nullptr, stdout);
  });
  EXPECT_EQ(r.output, "prog: supported targets:" + names + "\nSupported targets:" + names + "\n");

  std::string arches;
  // Unlike the targets, the architectures form a linked list, followed through next in the order
  // the listing must have.
  for (const tov_arch_record *a = tov_arch_records; a != nullptr; a = a->next)
    arches += std::string(" ") + a->printable_name;
  r = run_in_child([] { print_supported_architectures("prog", stdout); });
  EXPECT_EQ(r.output, "prog: supported architectures:" + arches + "\n");
  EXPECT_NE(arches.find(" arm"), std::string::npos);
}

// The table of targets and architectures: a banner, one probe report per target, then the
// table in groups as wide as COLUMNS allows.
TEST(Lists, TargetArchitectureTable) {
  std::vector<std::string> targets;
  for (const tov_target *const *t = tov_search_targets; *t != nullptr; ++t)
    targets.push_back((*t)->name);
  for (const char *columns : {"80", "3", "0"}) {
    SCOPED_TRACE(columns);
    // Set in the parent before the fork, so the child inherits it; it is unset after the loop to
    // keep the width from later tests.
    setenv("COLUMNS", columns, 1);
    ChildResult r = run_in_child([] { std::exit(print_target_arch_table()); });
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with("TOV header file version (YINT Zembra) 2.44\n")) << r.output;
    // The newlines on both sides match a whole line; without them "elf32-little" would also be
    // found inside "elf32-littlearm".
    for (const std::string &t : targets)
      EXPECT_NE(r.output.find("\n" + t + "\n (header "), std::string::npos) << t;
    // The group headers: a line of blanks then target names. With a width smaller than
    // any name every group holds one target.
    size_t groups = 0;
    for (size_t at = r.output.find("\n\n "); at != std::string::npos;
         at = r.output.find("\n\n ", at + 1))
      ++groups;
    if (std::string(columns) == "3")
      EXPECT_EQ(groups, targets.size());
    else
      EXPECT_GE(groups, 1u);
  }
  unsetenv("COLUMNS");
}

// ---------------------------------------------------------------------------------------
// Files and members

TEST(Files, ArchiveDisplayNames) {
  NamedFiles f;
  EXPECT_STREQ(tov_get_archive_filename(&f.member), "lib.a(foo.o)");
  EXPECT_STREQ(tov_get_archive_filename(&f.archive), "lib.a");
  EXPECT_STREQ(tov_get_archive_filename(&f.thin_member), "dir/bar.o");
  // The buffer grows for longer names.
  std::string long_name(500, 'm');
  // The file object holds only a pointer into long_name, so the string must stay alive and
  // unchanged while that name is in use.
  f.member.filename = long_name.c_str();
  EXPECT_EQ(std::string(tov_get_archive_filename(&f.member)), "lib.a(" + long_name + ")");
  // A short name after the long one shows that nothing of the 500 characters is left behind it.
  f.member.filename = "x";
  EXPECT_STREQ(tov_get_archive_filename(&f.member), "lib.a(x)");
}

TEST(Files, Modes) {
  struct Case {
    unsigned mode;
    const char *text;
  };
  // Special bits share the execute column: lower case when execute is also set, upper case when
  // not. So 0104755 gives "rws" for the owner, and 0102644, whose group bits are only read, gives
  // "r-S". The sticky bit does the same with t and T in the last column.
  const Case kCases[] = {
      {0100644, "-rw-r--r--"}, {041777, "drwxrwxrwt"},  {0104755, "-rwsr-xr-x"},
      {0102644, "-rw-r-Sr--"}, {0101644, "-rw-r--r-T"}, {0106711, "-rws--s--x"},
      {0120777, "lrwxrwxrwx"}, {010600, "prw-------"},  {020620, "crw--w----"},
      {060660, "brw-rw----"},  {0140755, "srwxr-xr-x"}, {0104644, "-rwSr--r--"},
      {0, "----------"},
  };
  for (const Case &c : kCases) {
    // Ten characters plus a terminator, which the test stores itself so that it need not rely on
    // format_file_mode to write one.
    char out[11];
    format_file_mode(c.mode, out);
    out[10] = '\0';
    EXPECT_STREQ(out, c.text) << std::oct << c.mode;
  }
}

TEST(Files, PathsThatStayInside) {
  struct Case {
    const char *path;
    bool inside;
  };
  // Only a whole ".." component or a leading '/' counts as leaving, so "..x" and "x.." are
  // ordinary names. Components are not resolved: "a/../b" is refused although it would end up
  // inside.
  const Case kCases[] = {
      {"a/b", true},     {"..x", true},    {"", true},      {"a//b/", true},
      {"x..", true},     {"./a", true},    {"/a", false},   {"..", false},
      {"a/../b", false}, {"a//..", false}, {"../a", false}, {"a/..//", false},
  };
  for (const Case &c : kCases) EXPECT_EQ(path_stays_inside(c.path), c.inside) << c.path;
}

TEST(Files, SizeChecks) {
  std::string dir = testrun::scratch_dir("zecomm_sizes");
  testrun::write_file(dir + "/five", "12345");
  testrun::write_file(dir + "/empty", "");
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    long size;
    std::string output;
  };
  // An empty file gives 0 without a message, distinct from the -1 of a failure. The last path uses
  // a regular file as a directory, so the lookup fails with ENOTDIR and takes the general message
  // with the system's reason.
  const Case kCases[] = {
      {dir + "/five", 5, ""},
      {dir + "/empty", 0, ""},
      {dir + "/missing", -1, "prog: '" + dir + "/missing': No such file\n"},
      {dir, -1, "prog: Warning: '" + dir + "' is a directory\n"},
      {fifo, -1, "prog: Warning: '" + fifo + "' is not an ordinary file\n"},
      {dir + "/five/x", -1,
       "prog: Warning: could not locate '" + dir + "/five/x'.  reason: " + std::strerror(ENOTDIR) +
           "\n"},
  };
  for (const Case &c : kCases) {
    // An exit status cannot carry -1 or a large size, so the child compares and reports 0 for a
    // match and 2 otherwise.
    ChildResult r =
        run_in_child([&] { std::exit(checked_file_size(c.path.c_str()) == c.size ? 0 : 2); });
    EXPECT_EQ(r.output, c.output) << c.path;
    EXPECT_EQ(r.status, 0) << c.path;
  }
  // A null path gives -1 silently.
  ChildResult r = run_in_child([] { std::exit(checked_file_size(nullptr) == -1 ? 0 : 2); });
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.status, 0);
}

// The temporary names beside a file: "stXXXXXX" in the file's directory, the descriptor
// handed over is the created file's own.
TEST(Files, TemporaryNamesBesideAFile) {
  std::string dir = testrun::scratch_dir("zecomm_temp");
  int fd = -1;
  char *name = make_temp_file_near((dir + "/file.o").c_str(), &fd);
  ASSERT_NE(name, nullptr);
  std::string made = name;
  // Nine more than the directory: one '/' and the eight characters of "stXXXXXX".
  EXPECT_EQ(made.size(), dir.size() + 9);
  EXPECT_EQ(made.compare(0, dir.size() + 3, dir + "/st"), 0) << made;
  EXPECT_NE(made.substr(dir.size() + 3), "XXXXXX");
  struct stat by_name, by_fd;
  ASSERT_EQ(stat(name, &by_name), 0);
  ASSERT_EQ(fstat(fd, &by_fd), 0);
  // Equal inode numbers show that the descriptor and the name refer to the same file.
  EXPECT_EQ(by_name.st_ino, by_fd.st_ino);
  EXPECT_TRUE(S_ISREG(by_name.st_mode));
  EXPECT_EQ(by_name.st_size, 0);
  ASSERT_EQ(write(fd, "data", 4), 4);
  ASSERT_EQ(stat(name, &by_name), 0);
  EXPECT_EQ(by_name.st_size, 4);
  close(fd);
  unlink(name);
  // The caller owns the returned name and releases it with free.
  std::free(name);

  // A path without '/' puts it in the current directory.
  ChildResult r = run_in_child([&] {
    // The working directory belongs to the whole process, so it is changed only in the child. The
    // codes 3, 4 and 5 tell which step failed.
    if (chdir(dir.c_str()) != 0) std::exit(3);
    int d = -1;
    char *n = make_temp_file_near("file.o", &d);
    if (n == nullptr || d < 0 || std::strncmp(n, "st", 2) != 0 || std::strlen(n) != 8) std::exit(4);
    struct stat st;
    std::exit(stat(n, &st) == 0 ? 0 : 5);
  });
  EXPECT_EQ(r.status, 0);

  char *made_dir = make_temp_dir_near((dir + "/file.o").c_str());
  ASSERT_NE(made_dir, nullptr);
  struct stat st;
  ASSERT_EQ(stat(made_dir, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(std::string(made_dir).compare(0, dir.size() + 3, dir + "/st"), 0);
  rmdir(made_dir);
  std::free(made_dir);

  // A directory that is not there.
  tov_set_error(TOV_ERR_NONE);
  fd = 7;
  EXPECT_EQ(make_temp_file_near((dir + "/none/file.o").c_str(), &fd), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_SYSTEM_CALL);
  // Reset so that the second check cannot pass on the error left by the first call.
  tov_set_error(TOV_ERR_NONE);
  EXPECT_EQ(make_temp_dir_near((dir + "/none/file.o").c_str()), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_SYSTEM_CALL);
}

// A member line of an archive listing, from an archive written here with a known header.
TEST(Files, MemberDescription) {
  std::string dir = testrun::scratch_dir("zecomm_members");
  // mtime 1700000000 is Tue Nov 14 22:13:20 2023 UTC.
  std::string archive =
      testrun::write_file(dir + "/lib.a",
                          "!<arch>\n"
                          "member.txt/     1700000000  1000  100   100644  12        `\n"
                          "member text\n");
  // Named, the generic ELF vector takes an archive without symbol map at once.
  tov *file = tov_open_for_reading(archive.c_str(), "elf32-little");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(tov_recognize_format(file, TOV_FORMAT_ARCHIVE)) << tov_error_message(tov_get_error());
  tov *member = tov_next_member(file, nullptr);
  ASSERT_NE(member, nullptr);
  // The child works on its copy of the opened archive, and the time zone it sets stays out of the
  // test process.
  ChildResult r = run_in_child([&] {
    setenv("TZ", "UTC", 1);
    tzset();
    print_member_description(stdout, member, true, true);
    print_member_description(stdout, member, false, false);
  });
  // 0x44 is 68, the member's data offset: 8 bytes of archive magic plus a 60-byte member header.
  // The mode appears without its file type character, and with both flags false only the name is
  // printed.
  EXPECT_EQ(r.output, "rw-r--r-- 1000/100     12 Nov 14 22:13 2023 member.txt 0x44\nmember.txt\n");
  tov_close(file);
}

}  // namespace
