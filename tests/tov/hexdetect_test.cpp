// Format detection over the hex fixtures, through the probe program: each good file is
// recognised by its own vector, malformed ones and other text by none, with the
// format's message on standard error.

#include <gtest/gtest.h>

#include <string>

#include "tests/common/run.h"
#include "tests/tov/hex_fixture.h"

namespace {

using namespace std::string_literals;

// Runs the probe program as a separate process on one fixture at a time and compares its exit
// status, standard output and standard error. Good files must exit with 0 and name their vector;
// rejected ones must exit with 1, print nothing on standard output and end with the line saying
// the format was not recognized. Fixture paths are part of the expected messages, so the same path
// string is used for the run and the comparison.
TEST(HexDetection, EachFixtureIsRecognisedByItsOwnVector) {
  struct Case {
    const char *file;
    const char *target;
    const char *flavour;
  };
  const Case cases[] = {
      {"hello.hex", "ihex", "Ihex"},     {"empty.hex", "ihex", "Ihex"},
      {"hello.s19", "srec", "Srec"},     {"hello.s28", "srec", "Srec"},
      {"hello.s37", "srec", "Srec"},     {"inline-symbols.s19", "srec", "Srec"},
      {"trailing.s19", "srec", "Srec"},  {"symbols.srec", "symbolsrec", "Srec"},
      {"hello.tek", "tekhex", "Tekhex"}, {"empty.tek", "tekhex", "Tekhex"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    testrun::Options options;
    // Removed so that a value in the environment of the test run cannot influence the outcome.
    options.unset = {"YINTTARGET"};
    testrun::Result r = testrun::run(TOV_PROBE_PATH, {hextest::fixture(c.file)}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Only these two adjacent lines are searched for, so the rest of the listing may differ
    // between fixtures.
    EXPECT_NE(r.out.find("target: "s + c.target + "\nflavour: " + c.flavour + "\n"),
              std::string::npos)
        << r.out;
  }
}

TEST(HexDetection, ProbeListsSectionsAndSymbols) {
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {"-s", hextest::fixture("symbols.srec")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole listing is compared, so a change to the fixture's text can show up here. The filepos
  // values count characters of the file, not data bytes: .sec2 starts 0x90 - 0x46 = 74 characters
  // after .sec1, which holds only 0x19 = 25 bytes, because a byte takes two hex digits and records
  // add their own framing.
  EXPECT_EQ(r.out,
            "format: object\n"
            "target: symbolsrec\n"
            "flavour: Srec\n"
            "architecture: unknown\n"
            "sections: 2\n"
            "section 0 .sec1 flags=0x00000103 size=0x19 vma=0x1000 lma=0x1000 filepos=0x46\n"
            "section 1 .sec2 flags=0x00000103 size=0x13 vma=0x2000 lma=0x2000 filepos=0x90\n"
            "symbols: 2\n"
            "symbol _start value=0x1000 flags=0x00000002 section=*ABS*\n"
            "symbol message value=0x2000 flags=0x00000002 section=*ABS*\n");
}

TEST(HexDetection, MalformedFilesAndOtherTextAreRecognisedByNone) {
  struct Case {
    const char *file;
    std::string message;  // after "tov_probe: <path>", before the final line
  };
  // The number after the path is the line of the bad record. `\\015' is a carriage return shown in
  // octal, met where a hex digit was expected. An empty message means the file is turned down with
  // the final line alone, as for truncated files and plain text.
  const Case cases[] = {
      {"bad-checksum.hex", ":2: bad checksum in Intel Hex file (expected 142, found 0)"},
      {"odd-digits.hex", ":2: unexpected character `\\015' in Intel Hex file"},
      {"non-hex.hex", ":2: unexpected character `G' in Intel Hex file"},
      {"bad-type.hex", ":2: unrecognized ihex type 6 in Intel Hex file"},
      {"bad-start.hex", ":2: bad extended start address length in Intel Hex file"},
      {"truncated.hex", ""},
      {"bad-checksum.s19", ":2: bad checksum in S-record file"},
      {"odd-digits.s19", ":2: unexpected character `\\015' in S-record file"},
      {"non-hex.s19", ":2: unexpected character `G' in S-record file"},
      {"short-count.s19", ":2: byte count 2 too small"},
      {"truncated.s19", ""},
      {"short-length.tek", ""},
      {"truncated.tek", ""},
      {"bad-number.tek", ""},
      {"bad-item.tek", ""},
      {"plain.txt", ""},
      {"colon.txt", ""},
      {"s-word.txt", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = hextest::fixture(c.file);
    testrun::Options options;
    options.unset = {"YINTTARGET"};
    testrun::Result r = testrun::run(TOV_PROBE_PATH, {path}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The format's own message comes first and the general one after it, so the order of the two
    // appends matters.
    std::string expected = c.message.empty() ? "" : "tov_probe: " + path + c.message + "\n";
    expected += "tov_probe: " + path + ": file format not recognized\n";
    EXPECT_EQ(r.err, expected);
  }
}

}  // namespace
