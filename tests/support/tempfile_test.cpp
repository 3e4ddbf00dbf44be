/*
 * Checks the splitting of paths into components, the relocation of an installation prefix and the
 * creation of temporary files. Splitting comes first because its rule of keeping slashes explains
 * several of the relocation results. Since the temporary directory is chosen once per process,
 * tests that depend on the choice set the environment and call the functions in a child, which
 * reports through its exit status.
 */
#include "support/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/argv.h"
#include "tests/common/run.h"

namespace {

// Copies the components into strings so that the allocated vector can be freed here. The loop
// accepts a null vector, which is what an empty path yields.
std::vector<std::string> components(const char *path, int *count) {
  std::vector<std::string> out;
  char **v = sup::split_path_components(path, count);
  for (char **p = v; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  sup::free_arg_vector(v);
  return out;
}

TEST(SplitPathComponents, KeepsTrailingSlashes) {
  // Each component keeps all slashes that follow it, so joining the parts gives the path back: "/"
  // + "usr//" + "lib/" + "x" is "/usr//lib/x".
  const struct {
    const char *path;
    std::vector<std::string> parts;
  } kCases[] = {
      {"/usr//lib/x", {"/", "usr//", "lib/", "x"}},
      {"a/", {"a/"}},
      {"a", {"a"}},
      {"/", {"/"}},
      {"///", {"///"}},
      {"a/b/", {"a/", "b/"}},
      {"//a", {"//", "a"}},
  };
  for (const auto &k : kCases) {
    // The start value -1 can't be a real count, so a count that was never written shows up.
    int count = -1;
    EXPECT_EQ(components(k.path, &count), k.parts) << k.path;
    EXPECT_EQ(count, static_cast<int>(k.parts.size())) << k.path;
  }
  EXPECT_EQ(sup::split_path_components("", nullptr), nullptr);
  EXPECT_EQ(components("x/y", nullptr).size(), 2u);
}

// Turns a null result into "(null)" so that the table can hold both outcomes as text; free accepts
// the null pointer.
std::string relocated(const char *program, const char *bin, const char *wanted) {
  char *r = sup::relocated_prefix_keep_links(program, bin, wanted);
  std::string s = r != nullptr ? r : "(null)";
  std::free(r);
  return s;
}

TEST(RelocatedPrefix, Table) {
  // The result is the program's directory, one ".." for each component of bin after the part
  // shared with wanted, then the rest of wanted. In the last row "/usr/" is shared, "local/" and
  // "bin" give two steps up, and "share/x" follows. Components are compared with their slashes, so
  // only "/usr/local/bin/" is recognised as the program's own directory and gives null. For the
  // same reason "bin" and "bin/" differ in the row that yields "/x/y/../bin/../lib".
  const struct {
    const char *program, *bin, *wanted, *result;
  } kCases[] = {
      {"/opt/x/bin/tool", "/usr/local/bin", "/usr/local/lib/plugins", "/opt/x/bin/../lib/plugins"},
      {"/usr/local/bin/tool", "/usr/local/bin/", "/usr/local/lib/plugins", "(null)"},
      {"/usr/local/bin/tool", "/usr/local/bin", "/usr/local/lib/plugins",
       "/usr/local/bin/../lib/plugins"},
      // Relative configured directories with no first component in common.
      {"/opt/tool", "a/bin", "b/lib", "(null)"},
      // Absolute ones always share the root component.
      {"/opt/tool", "/a/bin", "/b/lib", "/opt/../../b/lib"},
      {"/x/y/tool", "/usr/local/bin", "/usr/local/bin/../lib", "/x/y/../bin/../lib"},
      // A bare name not on PATH counts as a program in the current directory.
      {"tool-that-is-nowhere", "/usr/local/bin", "/usr/local/lib", "../lib"},
      {"/opt/z/bin/tool", "/usr/local/bin", "/usr/share/x", "/opt/z/bin/../../share/x"},
  };
  for (const auto &k : kCases)
    EXPECT_EQ(relocated(k.program, k.bin, k.wanted), k.result) << k.program;
  // A null in any of the three places gives null.
  EXPECT_EQ(sup::relocated_prefix(nullptr, "/a", "/b"), nullptr);
  EXPECT_EQ(sup::relocated_prefix("/p", nullptr, "/b"), nullptr);
  EXPECT_EQ(sup::relocated_prefix("/p", "/a", nullptr), nullptr);
}

class TempFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testrun::scratch_dir(std::string("tempfile_") +
                                testing::UnitTest::GetInstance()->current_test_info()->name());
    char *real = realpath(dir_.c_str(), nullptr);
    // Expected results are built from dir_, while relocated_prefix resolves links, so dir_ has to
    // be free of links itself.
    dir_ = real;
    std::free(real);
  }
  std::string dir_;
};

TEST_F(TempFiles, ProgramFoundThroughPath) {
  std::string bin = dir_ + "/opt/y/bin";
  std::string tool = testrun::write_file(bin + "/reloc-tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  // A directory of the same name earlier on PATH does not qualify.
  std::string decoy = dir_ + "/decoy";
  mkdir(decoy.c_str(), 0755);
  mkdir((decoy + "/reloc-tool").c_str(), 0755);
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The last entry ends in a slash, and the result must not contain it twice.
  setenv("PATH", ("/no/such:" + decoy + ":" + bin + "/").c_str(), 1);
  char *r = sup::relocated_prefix("reloc-tool", "/usr/local/bin", "/usr/local/lib/plugins");
  // Restored before the assertion, which would leave the test at once on failure and keep the
  // changed PATH for later tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), bin + "/../lib/plugins");
  std::free(r);
}

TEST_F(TempFiles, SymbolicLinksResolvedOnRequest) {
  std::string bin = dir_ + "/real/bin";
  std::string tool = testrun::write_file(bin + "/tool", "");
  std::string link = dir_ + "/tool-link";
  unlink(link.c_str());
  ASSERT_EQ(symlink(tool.c_str(), link.c_str()), 0);
  // The same link gives two answers: resolved, the program lives in real/bin; kept, it lives in
  // dir_, where the link is.
  char *r = sup::relocated_prefix(link.c_str(), "/usr/local/bin", "/usr/local/lib");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), bin + "/../lib");
  std::free(r);
  r = sup::relocated_prefix_keep_links(link.c_str(), "/usr/local/bin", "/usr/local/lib");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), dir_ + "/../lib");
  std::free(r);
}

// Null removes the variable, which is a different case from setting it to an empty string.
void set_or_unset(const char *name, const char *value) {
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// The temporary directory is chosen once per process, so each case runs in a child.
TEST_F(TempFiles, DirectoryChoice) {
  std::string file = testrun::write_file(dir_ + "/plain", "");
  // Each row offers at most one usable directory. Missing directories, a plain file and an empty
  // value are passed over, and without a usable one the answer is "/tmp//".
  const struct {
    const char *tmpdir, *tmp, *temp;
    std::string want;
  } kCases[] = {
      {nullptr, nullptr, nullptr, "/tmp//"},
      {dir_.c_str(), nullptr, nullptr, dir_ + "/"},
      {"/no/such/dir", dir_.c_str(), nullptr, dir_ + "/"},
      {file.c_str(), nullptr, dir_.c_str(), dir_ + "/"},
      {"", "/no/such", nullptr, "/tmp//"},
  };
  for (const auto &k : kCases) {
    auto choose = [&k] {
      set_or_unset("TMPDIR", k.tmpdir);
      set_or_unset("TMP", k.tmp);
      set_or_unset("TEMP", k.temp);
      const char *d = sup::temp_dir_name();
      // The first comparison is of text, the second of pointers: a later call has to return the
      // very same string.
      std::exit(d == k.want && sup::temp_dir_name() == d ? 0 : 1);
    };
    EXPECT_EXIT(choose(), testing::ExitedWithCode(0), "") << k.want;
  }
}

// Exits 0 when three fresh files in /tmp/ have the expected names, sizes and modes.
[[noreturn]] void make_three_files() {
  unsetenv("TMPDIR");
  unsetenv("TMP");
  unsetenv("TEMP");
  char *a = sup::create_temp_file(nullptr);
  char *b = sup::create_temp_file(".o");
  char *c = sup::create_prefixed_temp_file("pre", ".s", nullptr);
  // regex_match has to cover the whole name: the directory, a prefix that is "cc" by default, six
  // characters that vary, and the suffix if there is one.
  bool ok = std::regex_match(a, std::regex("/tmp//cc[A-Za-z0-9]{6}")) &&
            std::regex_match(b, std::regex("/tmp//cc[A-Za-z0-9]{6}\\.o")) &&
            std::regex_match(c, std::regex("/tmp//pre[A-Za-z0-9]{6}\\.s")) &&
            std::strcmp(a, b) != 0;
  struct stat st;
  // Files are removed and names freed even after a failed check, so nothing is left in the shared
  // directory.
  for (char *n : {a, b, c}) {
    ok = ok && stat(n, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
         (st.st_mode & 0777) == 0600;
    unlink(n);
    std::free(n);
  }
  std::exit(ok ? 0 : 1);
}

TEST_F(TempFiles, CreatesUniqueEmptyFiles) {
  EXPECT_EXIT(make_three_files(), testing::ExitedWithCode(0), "");
}

// Equal inode and device numbers prove that the descriptor belongs to the named file. Four bytes
// are then written through it and must show up in the size found by name. rfind with position 0
// tests only the start of the string.
TEST_F(TempFiles, DescriptorIsHandedOver) {
  EXPECT_EXIT(
      {
        setenv("TMPDIR", dir_.c_str(), 1);
        int fd = -1;
        char *name = sup::create_prefixed_temp_file("fd", ".tmp", &fd);
        struct stat by_fd;
        struct stat by_name;
        bool ok = fd >= 0 && fstat(fd, &by_fd) == 0 && stat(name, &by_name) == 0 &&
                  by_fd.st_ino == by_name.st_ino && by_fd.st_dev == by_name.st_dev &&
                  write(fd, "data", 4) == 4 && close(fd) == 0 &&
                  std::string(name).rfind(dir_ + "/fd", 0) == 0;
        stat(name, &by_name);
        ok = ok && by_name.st_size == 4;
        unlink(name);
        std::free(name);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The directory must be chosen while it still exists; otherwise it would be passed over. Removing
// it afterwards leaves the remembered choice pointing nowhere, so creating a file fails and the
// process dies with the message.
TEST_F(TempFiles, FailureAborts) {
  std::string gone = dir_ + "/gone";
  EXPECT_DEATH(
      {
        mkdir(gone.c_str(), 0700);
        setenv("TMPDIR", gone.c_str(), 1);
        sup::temp_dir_name();
        rmdir(gone.c_str());
        sup::create_temp_file(nullptr);
      },
      "Cannot create temporary file in " + gone + "/: No such file or directory\n");
}

}  // namespace
