// The private data of ELF files as `tov_probe -P` prints it: program headers, dynamic
// section and version records of linked files (read back independently by elfphdrs.py),
// and the ARM header-flag texts.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run.h"

namespace {

std::string fixture(const std::string &name) {
  return std::string(TOV_SOURCE_DIR) + "/tests/tov/elf/fixtures/" + name;
}

std::string reader_text(const std::vector<std::string> &args) {
  std::vector<std::string> all{std::string(TOV_SOURCE_DIR) + "/tests/tov/elf/elfphdrs.py"};
  all.insert(all.end(), args.begin(), args.end());
  testrun::Result r = testrun::run(PYTHON3_PATH, all);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

testrun::Result probe_private(const std::string &path) {
  return testrun::run(TOV_PROBE_PATH, {"-P", path});
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LinkedCase {
  const char *file;
  std::vector<std::string> lines;  // lines the way the fixture was made implies
};

TEST(ElfPrivate, LinkedFilesPrintHeadersDynamicSectionAndVersions) {
  const std::string v1 = reader_text({"--hash", "VERS_1"});
  const std::string v2 = reader_text({"--hash", "VERS_2"});
  const std::string w1 = reader_text({"--hash", "W_1"});
  const LinkedCase cases[] = {
      {"sym-libv-both.so",
       {"  SONAME               libv.so.1\n", "\nVersion definitions:\n",
        "1 0x01 0x" + reader_text({"--hash", "libv.so.1"}).substr(2, 8) + " libv.so.1\n",
        "2 0x00 " + v1.substr(0, 10) + " VERS_1\n", "3 0x00 " + v2.substr(0, 10) + " VERS_2\n"}},
      {"sym-libv-sysv.so", {"  HASH                 0x"}},
      {"sym-libv-gnu.so", {"  GNU_HASH             0x"}},
      {"sym-libw.so",
       {"  SONAME               libw.so.1\n", "2 0x00 " + w1.substr(0, 10) + " W_1\n"}},
      {"sym-exec",
       {"  NEEDED               libv.so.1\n", "  NEEDED               libw.so.1\n",
        "\nVersion References:\n", "  required from libv.so.1:\n",
        "    " + v1.substr(0, 10) + " 0x00 ", "  required from libw.so.1:\n",
        "    " + w1.substr(0, 10) + " 0x00 "}},
  };
  for (const LinkedCase &c : cases) {
    SCOPED_TRACE(c.file);
    testrun::Result r = probe_private(fixture(c.file));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Everything before the ARM flags line is the generic listing.
    size_t flags = r.out.find("private flags = ");
    ASSERT_NE(flags, std::string::npos);
    EXPECT_EQ(r.out.substr(0, flags), reader_text({"--private", fixture(c.file)}));
    EXPECT_EQ(r.out.substr(flags), "private flags = 0x5000200: [Version5 EABI] [soft-float ABI]\n");
    EXPECT_EQ(r.out.find("\nProgram Header:\n"), 0u);
    for (const std::string &line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
}

TEST(ElfPrivate, FileWithoutSectionHeadersPrintsProgramHeadersOnly) {
  testrun::Result r = probe_private(fixture("exec-arm-nosh"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("private flags")),
            reader_text({"--private", fixture("exec-arm-nosh")}));
  EXPECT_EQ(r.out.find("Dynamic Section"), std::string::npos);
}

// An ARM object with its e_flags (and OS ABI byte) replaced.
std::string arm_object_with(uint32_t flags, unsigned char osabi) {
  std::string bytes = read_file(std::string(TOV_SOURCE_DIR) + "/tests/tov/arm/fixtures/arm-v7.o");
  EXPECT_GT(bytes.size(), 52u);
  for (int i = 0; i < 4; ++i) bytes[36 + i] = static_cast<char>((flags >> (8 * i)) & 0xff);
  bytes[7] = static_cast<char>(osabi);
  std::string dir = testrun::scratch_dir("elf-private-flags");
  char name[64];
  snprintf(name, sizeof name, "/flags-%08x-%u.o", flags, osabi);
  return testrun::write_file(dir + name, bytes);
}

TEST(ElfPrivate, ArmFlagTexts) {
  struct Row {
    uint32_t flags;
    unsigned char osabi;
    const char *text;
  };
  const Row rows[] = {
      {0x05000402, 0,
       "private flags = 0x5000402: [Version5 EABI] [hard-float ABI] <Unrecognised flag bits set>\n"},
      {0, 0, "private flags = 0x0: [APCS-32] [FPA float format]\n"},
      {0x24, 0,
       "private flags = 0x24: [interworking enabled] [APCS-32] [FPA float format] [position "
       "independent]\n"},
      {0x05000000, 65, "private flags = 0x5000000: [Version5 EABI] [FDPIC ABI supplement]\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    testrun::Result r = probe_private(arm_object_with(row.flags, row.osabi));
    ASSERT_EQ(r.status, 0) << r.err;
    // A relocatable object has no program headers, dynamic section or versions.
    EXPECT_EQ(r.out, row.text);
  }
}

}  // namespace

namespace {

// "name lma" of every section tov_probe lists.
std::vector<std::string> load_addresses(const std::string &path) {
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("section ", 0) != 0) continue;
    std::istringstream words(line);
    std::string word, name, lma;
    words >> word >> word >> name;
    while (words >> word)
      if (word.rfind("lma=", 0) == 0) lma = word;
    out.push_back(name + " " + lma);
  }
  return out;
}

// Moving one section out of the first segment of a tightly linked executable adds a
// program header: the headers no longer fit before the first section, and the segment
// moves rather than any other section's load address.
TEST(ElfPrivate, AnExtraProgramHeaderKeepsTheOtherLoadAddresses) {
  std::string in = fixture("segmap/packed-exec");
  std::string out = testrun::scratch_dir("segmap-copy") + "/copy";
  testrun::Result r = testrun::run(TOV_COPY_PATH, {"--lma", ".s1=0x900000", in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> before = load_addresses(in), after = load_addresses(out);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].rfind(".s1 ", 0) == 0) {
      EXPECT_EQ(after[i], ".s1 lma=0x900000");
      continue;
    }
    EXPECT_EQ(after[i], before[i]);
  }
  // One more PT_LOAD than the input has, of the moved section alone.
  std::string in_headers = reader_text({in}), out_headers = reader_text({out});
  auto loads = [](const std::string &text) {
    size_t n = 0;
    for (size_t p = text.find("0x1 "); p != std::string::npos; p = text.find("\n0x1 ", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(loads(out_headers), loads(in_headers) + 1);
  EXPECT_NE(out_headers.find(" 0x900000 0x4 0x4 0x4 "), std::string::npos) << out_headers;
}

}  // namespace
