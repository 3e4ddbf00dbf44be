// The tool messages and the version banner, each run in a child whose standard output and
// standard error go to one file, so the order of the two streams shows.

#include "tools/zecomm/zecomm.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/alloc.h"

namespace {

struct ChildResult {
  std::string output;  // standard output and standard error together
  int status;
};

ChildResult run_in_child(void (*body)()) {
  std::string path = std::string(TOV_TEST_DATA_DIR) + "/zecomm_child.txt";
  pid_t pid = fork();
  if (pid == 0) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) _exit(99);
    dup2(fileno(f), 1);
    dup2(fileno(f), 2);
    // Fully buffered, so only an explicit flush puts pending output ahead of a message.
    setvbuf(stdout, nullptr, _IOFBF, 4096);
    tool_program_name = "prog";
    body();
    std::exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return {text.str(), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

void warning_between_output() {
  std::printf("before ");
  tool_warning("'%s': No such file", "x");
  std::printf("after\n");
}

void fatal_after_output() {
  std::printf("before ");
  tool_fatal("bad value %d", 3);
}

void fatal_runs_cleanup_hook() {
  sup::exit_cleanup_hook = [](int status) { std::fprintf(stderr, "cleanup %d\n", status); };
  tool_fatal("stop");
}

void version_banner() {
  print_tool_version("strings");
}

void message_with_va_list() {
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

}  // namespace
