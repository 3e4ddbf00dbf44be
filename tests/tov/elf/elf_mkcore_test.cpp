// Core files written by tov_mkcore through the core-note writers and the ELF writer, read
// back by our own size: the notes become the register pseudo-sections and the process's
// command line, the load segment its section.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/run.h"

namespace {

std::string mkcore(const std::vector<std::string> &target, const std::vector<std::string> &args,
                   int *status) {
  static int n = 0;
  std::string out = testrun::scratch_dir("mkcore") + "/core" + std::to_string(n++);
  std::vector<std::string> all = target;
  all.push_back(out);
  all.insert(all.end(), args.begin(), args.end());
  testrun::Result r = testrun::run(TOV_MKCORE_PATH, all);
  *status = r.status;
  EXPECT_EQ(r.err, "");
  return out;
}

testrun::Result size(const std::vector<std::string> &args) {
  return testrun::run(SIZE_PATH, args, {}, "size");
}

// The rows of a "size -A" listing with their columns joined by one blank.
std::vector<std::string> section_rows(const std::string &text) {
  std::vector<std::string> rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string row, word;
    for (size_t i = start; i <= end; ++i) {
      char ch = i < end ? text[i] : ' ';
      if (ch == ' ' || ch == '\t') {
        if (!word.empty()) row += (row.empty() ? "" : " ") + word;
        word.clear();
      } else {
        word += ch;
      }
    }
    rows.push_back(row);
    start = end + 1;
  }
  return rows;
}

struct CoreCase {
  std::vector<std::string> target;  // -O TARGET, or nothing for the default
  const char *program, *args, *pid, *signal;
};

TEST(MkCore, ReadBackBySize) {
  const CoreCase cases[] = {
      {{}, "myprog", "myprog -a b", "4321", "11"},
      {{"-O", "elf32-bigarm"}, "other", "other x", "77", "6"},
      {{"-O", "elf32-littlearm"}, "a-very-long-program-name", "a-very-long-program-name", "1", "9"},
  };
  for (const CoreCase &c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<std::string> args;
    for (const char *a : {c.program, c.args, c.pid, c.signal}) args.push_back(a);
    int status = -1;
    std::string core = mkcore(c.target, args, &status);
    ASSERT_EQ(status, 0);
    testrun::Result r = size({"-A", core});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> rows = section_rows(r.out);
    auto has = [&](const std::string &row) {
      for (const std::string &x : rows)
        if (x == row) return true;
      return false;
    };
    EXPECT_TRUE(has(std::string(".reg/") + c.pid + " 72 0")) << r.out;
    EXPECT_TRUE(has(".reg 72 0")) << r.out;
    EXPECT_TRUE(has("load1 256 65536")) << r.out;
    // The process information keeps at most 80 characters of the command line.
    EXPECT_NE(r.out.find(std::string("(core file invoked as ") + c.args + ")"), std::string::npos)
        << r.out;
    testrun::Result berkeley = size({core});
    ASSERT_EQ(berkeley.status, 0) << berkeley.err;
    EXPECT_NE(berkeley.out.find("      0\t    256\t      0\t    256\t    100\t"), std::string::npos)
        << berkeley.out;
  }
}

TEST(MkCore, BadCommandLinesAndTargets) {
  testrun::Result r = testrun::run(TOV_MKCORE_PATH, {"out", "p", "a", "12"});
  EXPECT_EQ(r.status, 2);
  std::string out = testrun::scratch_dir("mkcore-bad") + "/core";
  r = testrun::run(TOV_MKCORE_PATH, {"-O", "binary", out, "p", "a", "1", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("tov_mkcore: " + out + ": ", 0), 0u) << r.err;
}

}  // namespace
