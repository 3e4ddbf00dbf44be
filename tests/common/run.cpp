/*
 * Starts a child process in a controlled environment and carries its standard streams through
 * pipes. run prepares the argument and environment arrays, forks, then feeds input and collects
 * both outputs in one poll loop until the outputs close or time runs out, and finally reaps the
 * child and turns its wait status into a number. Two small helpers give tests files and
 * directories to work with.
 */
#include "tests/common/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// POSIX leaves the declaration of this variable to the program.
extern char **environ;

namespace testrun {
namespace {

// Inherited entries that options.env sets again are dropped, so the child does not see two values
// for them. unset filters only inherited entries; a name given in both lists is therefore still
// set.
std::vector<std::string> child_environment(const Options &options) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool drop = name == "LC_ALL" || name == "POSIXLY_CORRECT";
    for (const auto &u : options.unset) drop = drop || name == u;
    for (const auto &s : options.env)
      drop = drop || name == std::string_view(s).substr(0, s.find('='));
    if (!drop) env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C");
  for (const auto &s : options.env) env.push_back(s);
  return env;
}

// A monotonic clock keeps the deadline steady when the system time is changed.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

Result run(const std::string &program, const std::vector<std::string> &args, const Options &options,
           const char *argv0) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env = child_environment(options);
  std::vector<char *> argv_ptrs, env_ptrs;
  std::string arg0 = argv0 ? argv0 : program;
  argv_ptrs.push_back(arg0.data());
  for (const auto &a : args) argv_ptrs.push_back(const_cast<char *>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  // The pointers are taken once env is complete, because growing the vector could move the
  // strings.
  for (auto &e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // This comes before execve, so a relative program path is looked up from options.cwd. Exit
    // status 126 marks a failed chdir and 127 a failed execve.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  // If the parent kept its copies of the write ends, reading would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a child that no longer reads then fails with EPIPE and does not kill the test
  // process.
  signal(SIGPIPE, SIG_IGN);

  Result r;
  size_t written = 0;
  int in_fd = in[1];
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could wait on a child that is itself waiting for its
    // output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  double deadline = now() + options.timeout_seconds;
  bool killed = false;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out[0], POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err[0], POLLIN, 0};
      err_i = n++;
    }
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      in_i = n++;
    }
    int left_ms = static_cast<int>((deadline - now()) * 1000);
    if (left_ms <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A timeout returns 0 with no events set, so the pass does nothing and the deadline test at
    // the top of the loop decides.
    if (poll(fds, n, left_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int fd, std::string &to, bool &open) {
      // A closed pipe may report POLLHUP without POLLIN; the read that follows returns the
      // remaining bytes or 0 for the end.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0)
        to.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        open = false;
    };
    drain(out_i, out[0], r.out, out_open);
    drain(err_i, err[0], r.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_fd, options.input.data() + written, options.input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A child may stop reading early. The rest of the input then counts as written, so the pipe
      // is closed below.
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
      if (written == options.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout gives 128 + 9 = 137, whatever waitpid reported; a child that dies of SIGABRT gives
  // 134.
  if (killed)
    r.status = 128 + SIGKILL;
  else if (WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.status = 128 + WTERMSIG(status);
  return r;
}

std::string write_file(const std::string &path, std::string_view bytes) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string scratch_dir(const std::string &name) {
  // ctest runs each test in its own process, several at once: one directory per process.
  std::filesystem::path p = std::filesystem::path(TOV_TEST_DATA_DIR_FALLBACK) / "scratch" /
                            (name + "." + std::to_string(getpid()));
  // A process number can come round again, so leftovers of an earlier run are removed. A second
  // call with the same name in one process empties the directory too.
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

}  // namespace testrun
