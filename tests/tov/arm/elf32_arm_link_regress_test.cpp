// The faults fuzz_arm_link found, kept in its corpus as regress-* inputs: each is linked by
// tov_link with the command the fuzz target gives it, in a process whose memory is
// limited, and must end as a link does -- written (0) or refused (1) -- not by a signal, an
// abort or, under the sanitizers, a report of undefined behaviour.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/arm-link-command.h"
#include "tests/common/run.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARM_LINK_REGRESS_ASAN 1
#endif
#endif

namespace {

constexpr char kCorpus[] = TOV_SOURCE_DIR "/fuzz/corpus/arm_link";

std::vector<std::string> reproducers() {
  std::vector<std::string> names;
  if (DIR *d = opendir(kCorpus)) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).rfind("regress-", 0) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ArmLinkRegress, FuzzReproducersLinkOrFail) {
  const std::vector<std::string> names = reproducers();
  ASSERT_FALSE(names.empty());
  const std::string dir = testrun::scratch_dir("arm-link-regress");
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> data = read_file(std::string(kCorpus) + "/" + name);
    const armlinkfuzz::Command c =
        armlinkfuzz::command_for(data.data(), data.size(), dir + "/" + name);
    for (const armlinkfuzz::InputFile &f : c.files)
      testrun::write_file(f.path, std::string(reinterpret_cast<const char *>(f.data), f.size));
    testrun::Options options;
    std::vector<std::string> args;
#ifdef ARM_LINK_REGRESS_ASAN
    // The sanitizer reserves more address space than any limit would allow: it refuses
    // large allocations itself.
    options.env = {"ASAN_OPTIONS=max_allocation_size_mb=512:allocator_may_return_null=0",
                   "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
    args.assign(c.args.begin() + 1, c.args.end());
    const testrun::Result r = testrun::run(TOV_LINK_PATH, args, options);
#else
    // 512 MiB of address space: what a link of a few kilobytes may use, with room.
    args = {"-c", "ulimit -v 524288 && exec \"$0\" \"$@\"", TOV_LINK_PATH};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const testrun::Result r = testrun::run("/bin/sh", args, options);
#endif
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
  }
}

}  // namespace
