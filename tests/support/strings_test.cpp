/*
 * Checks wildcard matching, string joining, path comparison, hashing and base names, path
 * resolution, file removal and the remembered working directory. The pure string functions are
 * mostly driven by tables, while tests that touch the file system work in a scratch directory set
 * up by a fixture. Strings returned by the joining and path-resolving calls belong to the caller
 * and are released with free. Tests of the working directory run in child processes, since they
 * change the environment and the directory of the process.
 */
#include "support/strings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/common/run.h"

namespace {

using sup::FNMATCH_CASEFOLD;
using sup::FNMATCH_LEADING_DIR;
using sup::FNMATCH_NOESCAPE;
using sup::FNMATCH_PATHNAME;
using sup::FNMATCH_PERIOD;

// A result of 0 means that the string matches and 1 that it does not; flags are combined with the
// bitwise or.
struct MatchCase {
  const char *pattern;
  const char *string;
  int flags;
  int result;
};

// The patterns are C literals, so "\\\\" is two backslashes; under FNMATCH_NOESCAPE each stands
// for itself and a string of one backslash is too short. In "*?x" against "x" the question mark
// uses up the only character and nothing is left for the x. A "]" directly after "[" or "[!" is a
// member of the set, not its end. With FNMATCH_PERIOD a leading period has to be written out in
// the pattern: "*", "?" and a set such as "[.]" do not match it.
const MatchCase kMatch[] = {
    {"*.o", "a.o", 0, 0},
    {"*.o", ".o", FNMATCH_PERIOD, 1},
    {"*.o", ".o", 0, 0},
    {"a*b", "a/b", FNMATCH_PATHNAME, 0},  // the search after the star crosses the slash
    {"a?b", "a/b", FNMATCH_PATHNAME, 1},
    {"a?b", "a/b", 0, 0},
    {"[!a-c]x", "dx", 0, 0},
    {"[!a-c]x", "bx", 0, 1},
    {"[^a-c]x", "dx", 0, 0},
    {"[]]", "]", 0, 0},
    {"[!]]", "a", 0, 0},
    {"[a-]", "-", 0, 0},
    {"ARM*", "arm-x", FNMATCH_CASEFOLD, 0},
    {"ARM*", "arm-x", 0, 1},
    {"[A-C]", "b", FNMATCH_CASEFOLD, 0},
    {"foo", "foo/bar", FNMATCH_LEADING_DIR, 0},
    {"foo", "foo/bar", 0, 1},
    {"foo", "foobar", FNMATCH_LEADING_DIR, 1},
    {"**x", "x", 0, 0},
    {"*?x", "x", 0, 1},
    {"*?x", "ax", 0, 0},
    {"*", "", 0, 0},
    {"?", "", 0, 1},
    {"", "", 0, 0},
    {"", "a", 0, 1},
    {"[a", "a", 0, 1},  // unterminated set
    {"[a-", "a", 0, 1},
    {"[\\", "a", 0, 1},
    {"[a\\", "a", 0, 1},
    {"[\\]]", "]", 0, 0},
    {"[\\]a]x", "ax", 0, 0},
    {"\\*", "*", 0, 0},
    {"\\*", "a", 0, 1},
    {"\\\\", "\\", FNMATCH_NOESCAPE, 1},
    {"\\", "\\", FNMATCH_NOESCAPE, 0},
    {"\\", "\\", 0, 1},  // a backslash ending the pattern matches nothing
    {"a\\", "a", 0, 1},
    {"*\\", "ab", 0, 1},
    {"a/*", "a/.b", FNMATCH_PATHNAME | FNMATCH_PERIOD, 1},
    {"a/*", "a/.b", FNMATCH_PATHNAME, 0},
    {"a/.*", "a/.b", FNMATCH_PATHNAME | FNMATCH_PERIOD, 0},
    {"a/[.]b", "a/.b", FNMATCH_PATHNAME | FNMATCH_PERIOD, 1},
    {"a/?b", "a/.b", FNMATCH_PATHNAME | FNMATCH_PERIOD, 1},
    {"a[x/]b", "a/b", FNMATCH_PATHNAME, 1},
    {"a[x-z]b", "a/b", FNMATCH_PATHNAME, 1},
    {"*/*", "a/b", FNMATCH_PATHNAME, 0},
    {"*[b]", "ab", 0, 0},
    {"*.[ch]", "x.c", 0, 0},
    {"*.[ch]", "x.o", 0, 1},
    {"lib*.so.*", "libz.so.1", 0, 0},
};

TEST(Fnmatch, Table) {
  for (const auto &k : kMatch)
    EXPECT_EQ(sup::fnmatch(k.pattern, k.string, k.flags), k.result)
        << k.pattern << " / " << k.string << " / " << k.flags;
}

TEST(Join, Strings) {
  // A null first argument already ends the list. Lengths leave out the terminating zero: 2 + 0 + 3
  // is 5.
  EXPECT_EQ(sup::joined_length(nullptr, nullptr), 0u);
  EXPECT_EQ(sup::joined_length("ab", "", "cde", nullptr), 5u);
  // join_into is not told the size of the buffer, so the caller has to provide the joined length
  // plus one: 5 bytes for "abcd".
  char buffer[8];
  EXPECT_EQ(sup::join_into(buffer, "ab", "cd", nullptr), buffer);
  EXPECT_STREQ(buffer, "abcd");
  sup::join_global_buffer = buffer;
  EXPECT_STREQ(sup::join_into_global("x", "y", "z", nullptr), "xyz");
  // The buffer is a local array, so the global pointer must not outlive this test.
  sup::join_global_buffer = nullptr;

  // Joining nothing still allocates: the result is an empty string to be freed, not null.
  char *empty = sup::join_strings(nullptr, nullptr);
  EXPECT_STREQ(empty, "");
  char *s = sup::join_strings("dir", "/", "file", nullptr);
  EXPECT_STREQ(s, "dir/file");
  // The old string may be one of the parts.
  s = sup::join_strings_freeing_first(s, s, ".o", nullptr);
  // Here s was both the string to free and the first part, so the parts have to be copied before
  // the old string is released.
  EXPECT_STREQ(s, "dir/file.o");
  empty = sup::join_strings_freeing_first(empty, nullptr, nullptr);
  EXPECT_STREQ(empty, "");
  std::free(s);
  std::free(empty);
}

TEST(PathNames, CompareAndHash) {
  EXPECT_EQ(sup::path_name_compare("a", "a"), 0);
  EXPECT_LT(sup::path_name_compare("a", "b"), 0);
  EXPECT_EQ(sup::path_name_ncompare("abc", "abd", 2), 0);
  EXPECT_EQ(sup::path_name_equal("x/y", "x/y"), 1);
  EXPECT_EQ(sup::path_name_equal("x/y", "x/Y"), 0);
  EXPECT_EQ(sup::path_name_hash(""), 0u);
  // The value is 2^32 - 16. Pinning it exactly makes any change to the hash function show up here.
  EXPECT_EQ(sup::path_name_hash("a"), 4294967280u);
  // The hash ignores case and treats both slashes alike, while path_name_equal above tells "x/y"
  // from "x/Y". Equal hashes therefore do not imply equal names.
  EXPECT_EQ(sup::path_name_hash("A\\b"), sup::path_name_hash("a/b"));
  EXPECT_NE(sup::path_name_hash("ab"), sup::path_name_hash("ba"));
}

TEST(PathNames, BaseNames) {
  // Under the DOS rules a backslash and a drive prefix also end the directory part: "c:foo" gives
  // "foo". "1:x" stays whole because a digit is no drive letter. path_base_name is expected to
  // follow the POSIX column.
  const struct {
    const char *path;
    const char *posix;
    const char *dos;
  } kBase[] = {
      {"c:foo", "c:foo", "foo"},
      {"dir\\sub/file", "file", "file"},
      {"dir/sub\\file", "sub\\file", "file"},
      {"dir/", "", ""},
      {"/a/b/c.o", "c.o", "c.o"},
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"1:x", "1:x", "1:x"},
  };
  for (const auto &k : kBase) {
    EXPECT_STREQ(sup::posix_path_base_name(k.path), k.posix) << k.path;
    EXPECT_STREQ(sup::path_base_name(k.path), k.posix) << k.path;
    EXPECT_STREQ(sup::dos_path_base_name(k.path), k.dos) << k.path;
  }
  // The result shares the argument's storage, so it is not to be freed and lives only as long as
  // the path does.
  const char *p = "a/b";
  EXPECT_EQ(sup::posix_path_base_name(p), p + 2);  // a pointer into the argument
}

// Keeps the scratch directory under two names: dir_ as it was given and real_dir_ with links
// resolved. Expected results of path resolution are built from the second, because the scratch
// directory may itself be reached through a link.
class PathFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testrun::scratch_dir(std::string("strings_") +
                                testing::UnitTest::GetInstance()->current_test_info()->name());
    // With a null buffer realpath allocates the result, which is why it is freed below. The
    // directory has to exist by now.
    char *real = realpath(dir_.c_str(), nullptr);
    real_dir_ = real;
    std::free(real);
  }
  std::string dir_, real_dir_;
};

TEST_F(PathFiles, ResolvedPathCopy) {
  testrun::write_file(dir_ + "/f", "x");
  // symlink fails if the name exists, so a link left by an earlier run is removed first. It may
  // well be absent, so the result is ignored.
  unlink((dir_ + "/link").c_str());
  ASSERT_EQ(symlink((dir_ + "/f").c_str(), (dir_ + "/link").c_str()), 0);
  char *r = sup::resolved_path_copy((dir_ + "/./link").c_str());
  EXPECT_EQ(std::string(r), real_dir_ + "/f");
  std::free(r);
  // Unresolvable: a copy of the path itself.
  r = sup::resolved_path_copy("/no/such/dir/x");
  EXPECT_STREQ(r, "/no/such/dir/x");
  std::free(r);
  // The two spellings differ as text but lead to the same file, one through a link and the other
  // through "..".
  EXPECT_EQ(
      sup::path_name_equal_canonical(
          (dir_ + "/link").c_str(),
          (dir_ + "/../" + std::string(sup::posix_path_base_name(dir_.c_str())) + "/f").c_str()),
      1);
  EXPECT_EQ(sup::path_name_equal_canonical((dir_ + "/f").c_str(), dir_.c_str()), 0);
}

TEST_F(PathFiles, ResolvedPathLongerThanAnyFixedBuffer) {
  // A path of more than 1024 bytes that resolves: many "./" components.
  std::string longpath = dir_;
  while (longpath.size() < 3000) longpath += "/.";
  // The path now has at least 3000 bytes, yet each "/." names the same directory, so the result is
  // short.
  char *r = sup::resolved_path_copy(longpath.c_str());
  EXPECT_EQ(std::string(r), real_dir_);
  std::free(r);
  // And one that resolves to a long name: nested directories.
  std::string deep = dir_;
  // Twelve levels of 101 bytes each, slash included, add 1212 bytes to the resolved name. Each
  // level has to exist before the next can be made.
  for (int i = 0; i < 12; ++i) {
    deep += "/" + std::string(100, 'd');
    mkdir(deep.c_str(), 0755);
  }
  r = sup::resolved_path_copy(deep.c_str());
  EXPECT_EQ(std::strlen(r), real_dir_.size() + 12 * 101);
  std::free(r);
  // Longer than the system's own limit: realpath fails and the path comes back.
  std::string toolong = "/" + std::string(PATH_MAX + 10, 'x');
  r = sup::resolved_path_copy(toolong.c_str());
  EXPECT_EQ(std::string(r), toolong);
  std::free(r);
}

TEST_F(PathFiles, UnlinkRegularFile) {
  std::string f = testrun::write_file(dir_ + "/regular", "x");
  EXPECT_EQ(sup::unlink_regular_file(f.c_str()), 0);
  EXPECT_NE(access(f.c_str(), F_OK), 0);

  std::string d = dir_ + "/sub";
  mkdir(d.c_str(), 0755);
  // A directory is refused with 1 and left in place.
  EXPECT_EQ(sup::unlink_regular_file(d.c_str()), 1);
  struct stat st;
  EXPECT_EQ(stat(d.c_str(), &st), 0);

  std::string dangling = dir_ + "/dangling";
  unlink(dangling.c_str());
  ASSERT_EQ(symlink("/no/such/target", dangling.c_str()), 0);
  EXPECT_EQ(sup::unlink_regular_file(dangling.c_str()), 0);
  // lstat looks at the link itself. stat would fail for a dangling link even if it had not been
  // removed.
  EXPECT_NE(lstat(dangling.c_str(), &st), 0);

  EXPECT_EQ(sup::unlink_regular_file((dir_ + "/missing").c_str()), 1);
}

// PWD names a real directory, but not the current one, so the answer has to agree with getcwd. The
// second call must return the same pointer. Exit status 2 marks a failed setup and 1 a wrong
// answer.
TEST(WorkingDirDeath, PwdNamingAnotherDirectoryIsIgnored) {
  // Run in a child: the result is kept for the life of the process.
  EXPECT_EXIT(
      {
        setenv("PWD", "/", 1);
        if (chdir("/tmp") != 0) std::exit(2);
        const char *cwd = sup::cached_working_dir();
        char real[PATH_MAX];
        std::exit(cwd != nullptr && getcwd(real, sizeof real) && std::strcmp(cwd, real) == 0 &&
                          sup::cached_working_dir() == cwd
                      ? 0
                      : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The pointers are compared, not the text: the result is the environment's own string, with its
// odd spelling kept, so a caller must not free it.
TEST(WorkingDirDeath, PwdNamingTheCurrentDirectoryIsTakenAsItIs) {
  EXPECT_EXIT(
      {
        if (chdir("/tmp") != 0) std::exit(2);
        // Another spelling of the same directory.
        setenv("PWD", "/tmp/.", 1);
        const char *cwd = sup::cached_working_dir();
        std::exit(cwd == std::getenv("PWD") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The child removes the directory it stands in, so the system can no longer name it. errno is
// cleared before the second call to show that a remembered failure sets it again.
TEST(WorkingDirDeath, FailureIsKept) {
  EXPECT_EXIT(
      {
        char tmpl[] = "/tmp/cwdXXXXXX";
        if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0 || rmdir(tmpl) != 0) std::exit(2);
        unsetenv("PWD");
        errno = 0;
        bool first = sup::cached_working_dir() == nullptr && errno == ENOENT;
        errno = 0;
        bool again = sup::cached_working_dir() == nullptr && errno == ENOENT;
        std::exit(first && again ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
