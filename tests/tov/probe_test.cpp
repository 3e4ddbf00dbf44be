// The probe program, run by path: what the library makes of a file.

#include <gtest/gtest.h>

#include <string>

#include "tests/common/run.h"

namespace {

// The 300 bytes written here come back as size=0x12c. The file has no header to describe
// addresses, so all of them are 0 and the data starts at file position 0.
TEST(Probe, BinaryTargetShowsOneDataSectionOfTheFileSize) {
  const std::string dir = testrun::scratch_dir("tov-probe");
  const std::string path = testrun::write_file(dir + "/image.bin", std::string(300, '\x5a'));
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {"-t", "binary", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "format: object\n"
            "target: binary\n"
            "flavour: unknown file format\n"
            "architecture: unknown\n"
            "sections: 1\n"
            "section 0 .data flags=0x00000123 size=0x12c vma=0x0 lma=0x0 filepos=0x0\n");
}

// Standard output must stay empty because the probe prints its first item only after a format has
// been recognized. Status 1 stands for a file that could not be opened or recognized, 2 for a
// wrong command line: with no arguments i + 1 is 2 while argc is 1, so usage() answers.
TEST(Probe, Failures) {
  const std::string dir = testrun::scratch_dir("tov-probe-fail");
  const std::string path = testrun::write_file(dir + "/text", "hello\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{path}, "tov_probe: " + path + ": file format not recognized\n", 1},
      {{"-t", "no-such-target", path}, "tov_probe: " + path + ": invalid tov target\n", 1},
      {{dir + "/missing"}, "tov_probe: " + dir + "/missing: No such file or directory\n", 1},
      {{},
       "usage: tov_probe [-t TARGET] [-s] [-c] [-D] [-r] [-p] [-P] [--plugin PATH]\n"
       "                 [--plugin-program PATH] FILE\n",
       2},
  };
  for (const Case &c : cases) {
    testrun::Options options;
    options.unset = {"YINTTARGET"};
    testrun::Result r = testrun::run(TOV_PROBE_PATH, c.args, options);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
