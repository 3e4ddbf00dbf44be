/*
 * Checks splitting text into an argument vector, writing a vector back as text, and replacing
 * "@file" operands with the words of the file. Results are null-terminated char* arrays, which
 * strings_of turns into strings for comparison and free_arg_vector releases. The expansion tests
 * build their argv with Expand and create their files in a scratch directory through the
 * ExpandAtFiles fixture. Cases in which expansion is fatal run as death tests.
 */
#include "support/argv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run.h"

namespace {

// Accepts null as well as an empty vector; both give an empty list.
std::vector<std::string> strings_of(char **v) {
  std::vector<std::string> out;
  for (; v != nullptr && *v != nullptr; ++v) out.emplace_back(*v);
  return out;
}

struct SplitCase {
  const char *text;
  std::vector<std::string> words;
};

const SplitCase kSplit[] = {
    {"a '  ' \"b\\\"c\"", {"a", "  ", "b\"c"}},
    {"a\\ b", {"a b"}},
    {"a\\\nb", {"ab"}},
    {"\"x\\n\"", {"x\\n"}},
    {"\"\\$\"", {"$"}},
    {"\"\\\\\" \"\\`\"", {"\\", "`"}},
    {"'a\\b'", {"a\\b"}},
    {"", {}},
    {" \t\n\v\f\r ", {}},
    {"  lead   trail  ", {"lead", "trail"}},
    {"a\"b c\"d", {"ab cd"}},
    {"'it''s'", {"its"}},
    {"''", {""}},
    {"x \"\" y", {"x", "", "y"}},
    // Unbalanced quotes and a trailing backslash run to the end of the text.
    {"'open quote", {"open quote"}},
    {"\"open \\\" quote", {"open \" quote"}},
    {"tail\\", {"tail"}},
    {"\"tail\\", {"tail"}},
    {"1 2 3 4 5 6 7", {"1", "2", "3", "4", "5", "6", "7"}},
    {"1 2 3 4 5 6 7 8", {"1", "2", "3", "4", "5", "6", "7", "8"}},
};

TEST(SplitIntoArgVector, Words) {
  for (const auto &k : kSplit) {
    char **v = sup::split_into_arg_vector(k.text);
    ASSERT_NE(v, nullptr) << k.text;
    EXPECT_EQ(strings_of(v), k.words) << k.text;
    EXPECT_EQ(sup::count_arg_vector(v), static_cast<int>(k.words.size()));
    sup::free_arg_vector(v);
  }
  EXPECT_EQ(sup::split_into_arg_vector(nullptr), nullptr);
}

TEST(SplitIntoArgVector, ManyWordsGrowTheVector) {
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    want.push_back("w" + std::to_string(i));
    // Every third word, starting with w0, is followed by a newline and the others by a space, so
    // both separators occur while the vector grows.
    text += want.back() + (i % 3 ? " " : "\n");
  }
  char **v = sup::split_into_arg_vector(text.c_str());
  EXPECT_EQ(strings_of(v), want);
  sup::free_arg_vector(v);
}

TEST(ArgVector, CopyCountFree) {
  EXPECT_EQ(sup::copy_arg_vector(nullptr), nullptr);
  EXPECT_EQ(sup::count_arg_vector(nullptr), 0);
  sup::free_arg_vector(nullptr);
  char a[] = "a", b[] = "";
  char *v[] = {a, b, nullptr};
  char **c = sup::copy_arg_vector(v);
  EXPECT_EQ(strings_of(c), (std::vector<std::string>{"a", ""}));
  // The strings are copied too, not just the pointers, so the copy can be freed without touching
  // the array on the stack.
  EXPECT_NE(c[0], a);
  EXPECT_EQ(sup::count_arg_vector(c), 2);
  sup::free_arg_vector(c);
}

std::string write_to_string(char **v) {
  char *buf = nullptr;
  size_t len = 0;
  std::FILE *f = open_memstream(&buf, &len);
  EXPECT_EQ(sup::write_arg_vector(v, f), 0);
  // The stream must be closed before buf and len are read, as open_memstream brings them up to
  // date on a flush or close. The buffer then belongs to the caller.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Each argument ends in a newline. Blanks, quotes and backslashes get a backslash, and an empty
// argument becomes "" because it would otherwise vanish when split again.
TEST(WriteArgVector, QuotesAndRoundTrip) {
  char s1[] = "a b", s2[] = "", s3[] = "q'\"\\", s4[] = "x\ty", s5[] = "plain";
  char *v[] = {s1, s2, s3, s4, s5, nullptr};
  std::string text = write_to_string(v);
  EXPECT_EQ(text, "a\\ b\n\"\"\nq\\'\\\"\\\\\nx\\\ty\nplain\n");
  char **back = sup::split_into_arg_vector(text.c_str());
  EXPECT_EQ(strings_of(back), strings_of(v));
  sup::free_arg_vector(back);
}

TEST(WriteArgVector, Failures) {
  char s[] = "x";
  char *v[] = {s, nullptr};
  EXPECT_EQ(sup::write_arg_vector(v, nullptr), 1);
  std::FILE *full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  // Without a buffer the write reaches the device at once and fails there; a buffered write could
  // appear to succeed until the close.
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(sup::write_arg_vector(v, full), 1);
  std::fclose(full);
}

// Builds argv from strings in memory the test owns, so it can check that the expander never
// modifies the caller's vector.
struct Expand {
  std::vector<std::string> storage;
  std::vector<char *> ptrs;
  int argc;
  char **argv;
  explicit Expand(std::vector<std::string> args) : storage(std::move(args)) {
    // The pointers are taken after storage has its final contents, since moving or growing it
    // could leave them dangling.
    for (auto &s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    argc = static_cast<int>(storage.size());
    argv = ptrs.data();
  }
  std::vector<std::string> run() {
    // May replace argv with a newly allocated vector and change argc to match, so both are passed
    // by address.
    sup::expand_at_file_args(&argc, &argv);
    EXPECT_EQ(argv[argc], nullptr);
    return strings_of(argv);
  }
  ~Expand() {
    // A changed argv means the expander allocated a new vector. An unchanged one points into ptrs
    // and must not be freed here.
    if (argv != ptrs.data()) sup::free_arg_vector(argv);
  }
};

class ExpandAtFiles : public testing::Test {
 protected:
  // Naming the directory after the running test keeps the files of different tests apart.
  void SetUp() override {
    dir_ = testrun::scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string file(const std::string &name, const std::string &text) {
    return testrun::write_file(dir_ + "/" + name, text);
  }
  std::string dir_;
};

TEST_F(ExpandAtFiles, ReplacesInPlace) {
  std::string f = file("r", "x 'y z'\n-n 3\n");
  Expand e({"prog", "before", "@" + f, "after"});
  EXPECT_EQ(e.run(), (std::vector<std::string>{"prog", "before", "x", "y z", "-n", "3", "after"}));
  EXPECT_EQ(e.argc, 7);
  // The caller's vector and strings stay as they were.
  EXPECT_EQ(e.ptrs[2], e.storage[2].data());
  EXPECT_EQ(e.storage[2], "@" + f);
}

// Words read from a file are expanded in turn, so outer leads to inner and on to empty. An empty
// file removes its operand and puts nothing in its place.
TEST_F(ExpandAtFiles, NestedFilesAndEmptyFile) {
  std::string empty = file("empty", "");
  std::string inner = file("inner", "c d @" + empty);
  std::string outer = file("outer", "a @" + inner + " b");
  Expand e({"prog", "@" + outer, "@" + empty, "z"});
  EXPECT_EQ(e.run(), (std::vector<std::string>{"prog", "a", "c", "d", "b", "z"}));
}

TEST_F(ExpandAtFiles, UnreadableOperandsStay) {
  std::string fifo = dir_ + "/fifo";
  // mkfifo fails if the name exists, so a pipe left by an earlier run is removed first.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A missing file, a bare "@" and a pipe (which cannot be sized) remain operands; the pipe
  // must not block the expansion waiting for a writer.
  Expand e({"@prog-is-never-looked-at", "@" + dir_ + "/missing", "@", "@" + fifo});
  EXPECT_EQ(e.run(), e.storage);
  // With nothing expanded, the caller's own vector must still be in place, not an equal copy.
  EXPECT_EQ(e.argv, e.ptrs.data());
}

// The first element is the program name and is not expanded even though the file exists.
TEST_F(ExpandAtFiles, NothingToDoForOneElement) {
  Expand e({"@" + file("r", "x")});
  EXPECT_EQ(e.run(), e.storage);
}

TEST_F(ExpandAtFiles, UnbalancedQuotesRunToTheEnd) {
  std::string f = file("q", "a 'b c\nd");
  Expand e({"prog", "@" + f});
  EXPECT_EQ(e.run(), (std::vector<std::string>{"prog", "a", "b c\nd"}));
}

TEST_F(ExpandAtFiles, FileShorterThanItsSizeEndsAtTheBytesRead) {
  // Kernel attribute files claim a page-sized length and hold far less, like a file that
  // shrank between sizing and reading.
  const char *path = "/sys/devices/system/cpu/online";
  struct stat sb;
  if (stat(path, &sb) != 0 || sb.st_size <= 64) GTEST_SKIP() << "no such file here";
  std::ifstream in(path);
  std::stringstream contents;
  contents << in.rdbuf();
  // The expected words come from splitting the real contents with the same splitter, because the
  // text depends on the machine.
  char **want = sup::split_into_arg_vector(contents.str().c_str());
  std::vector<std::string> expected{"prog"};
  for (const auto &w : strings_of(want)) expected.push_back(w);
  sup::free_arg_vector(want);
  Expand e({"prog", std::string("@") + path});
  EXPECT_EQ(e.run(), expected);
}

TEST_F(ExpandAtFiles, SelfReferenceStopsAfterTheLimit) {
  std::string self = dir_ + "/self";
  // The file's one word names the file itself, so each expansion yields the same operand again and
  // only the limit ends it.
  file("self", "@" + self);
  EXPECT_EXIT(
      {
        Expand e({"prog", "@" + self});
        e.run();
      },
      testing::ExitedWithCode(1), "^prog: error: too many @-files encountered\n$");
  // Each round adds a word; still bounded by the limit.
  std::string grow = dir_ + "/grow";
  file("grow", "w @" + grow);
  EXPECT_EXIT(
      {
        Expand e({"prog", "@" + grow});
        e.run();
      },
      testing::ExitedWithCode(1), "^prog: error: too many @-files encountered\n$");
}

TEST_F(ExpandAtFiles, LimitCountsEveryAtOperand) {
  // 1999 operands naming missing files are left alone; the 2000th ends the process.
  std::vector<std::string> args{"prog"};
  // With "prog" this makes 2000 elements, the size checked below, of which 1999 count towards the
  // limit.
  for (int i = 0; i < 1999; ++i) args.push_back("@" + dir_ + "/none");
  {
    Expand e(args);
    EXPECT_EQ(e.run().size(), 2000u);
  }
  args.push_back("@" + dir_ + "/none");
  EXPECT_EXIT(
      {
        Expand e(args);
        e.run();
      },
      testing::ExitedWithCode(1), "too many @-files encountered");
}

TEST_F(ExpandAtFiles, DirectoryIsFatal) {
  EXPECT_EXIT(
      {
        Expand e({"prog", "x", "@" + dir_});
        e.run();
      },
      testing::ExitedWithCode(1), "^prog: error: @-file refers to a directory\n$");
}

}  // namespace
