// The section scan of "-d" driven directly, in a child process per case, on files of every
// format the library reads: which runs it prints, at which positions, and when it leaves
// the file to the whole-file scan. The program's start-up is not involved, so these run
// whatever the default target is.

#include "tools/strings/library.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/common/run.h"
#include "tests/tools/strings/hex_records.h"
#include "tools/strings/options.h"
#include "tools/zecomm/zecomm.h"
#include "tov/tov.h"

using namespace std::string_literals;
using hex_records::ihex;
using hex_records::ihex_data;
using hex_records::kIhexEnd;
using hex_records::kSrecEnd;
using hex_records::srec_data;

namespace {

struct Scan {
  bool handled;
  std::string out, err;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Options of one case: what "-T", "-t" and "-f" would have set.
struct Settings {
  const char *target = nullptr;
  int radix = 0;
  bool file_names = false;
};

Scan scan_sections(const std::string &path, const Settings &settings) {
  std::string dir = testrun::scratch_dir("strings_library_out");
  std::string out = dir + "/out", err = dir + "/err";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
      _exit(99);
    tool_program_name = "strings";
    strings_library_program_name("strings");
    strings_options = strings_option_state{};
    strings_options.data_sections_only = true;
    strings_options.target_name = settings.target;
    strings_options.show_offsets = settings.radix != 0;
    strings_options.offset_radix = settings.radix;
    strings_options.show_file_names = settings.file_names;
    bool handled = scan_loaded_sections(path.c_str());
    std::fflush(nullptr);
    _exit(handled ? 10 : 11);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11))
      << "child status " << status;
  return {WIFEXITED(status) && WEXITSTATUS(status) == 10, slurp(out), slurp(err)};
}

// Whether the library recognises `path` as an object file through `target` (NULL: search).
bool library_reads(const std::string &path, const char *target) {
  tov *file = tov_open_for_reading(path.c_str(), target);
  if (file == nullptr) return false;
  bool ok = tov_recognize_format(file, TOV_FORMAT_OBJECT);
  tov_close(file);
  return ok;
}

std::string fixture(const char *name) {
  return std::string(TOV_SOURCE_DIR) + "/tests/tools/strings/fixtures/" + name;
}

// "%7x " of a file position, as "-t x" prints it.
std::string hex_position(size_t position) {
  char text[32];
  std::snprintf(text, sizeof text, "%7zx ", position);
  return text;
}

// The copy of a little-endian ELF32 image with the size of the named section replaced.
std::string with_section_size(std::string image, const std::string &section, uint32_t size) {
  auto u16 = [&](size_t at) {
    return uint32_t(uint8_t(image[at])) | uint32_t(uint8_t(image[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const size_t shoff = u32(0x20), count = u16(0x30), names = u16(0x32);
  const size_t strtab = u32(shoff + names * 40 + 16);
  for (size_t i = 0; i < count; ++i) {
    size_t header = shoff + i * 40;
    if (image.compare(strtab + u32(header), section.size() + 1, section.c_str(),
                      section.size() + 1) != 0)
      continue;
    for (int b = 0; b < 4; ++b) image[header + 20 + b] = static_cast<char>(size >> (8 * b));
    return image;
  }
  ADD_FAILURE() << "no section " << section;
  return image;
}

class SectionScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = testrun::scratch_dir("strings_library"); }
  static std::string file(const std::string &name, const std::string &bytes) {
    return testrun::write_file(dir_ + "/" + name, bytes);
  }
  static std::string dir_;
};
std::string SectionScan::dir_;

TEST_F(SectionScan, HexFormats) {
  // Two sections: records at 0x100 (two of them, contiguous, so one section) and one at
  // 0x2000, each holding a run between bytes that are not printable.
  const std::string first = "first-section-run\0"s;
  const std::string second = "\x01second-run\x02"s;
  const std::string ihex_text = ihex_data(0x100, first) + ihex_data(0x2000, second) + kIhexEnd;
  const std::string srec_text = srec_data(0x100, first) + srec_data(0x2000, second) + kSrecEnd;
  const std::string ihex_path = file("data.hex", ihex_text);
  const std::string srec_path = file("data.srec", srec_text);
  // Positions are those of the first record of each section plus the offset in its
  // contents.
  const size_t ihex_second = ihex_data(0x100, first).size();
  const size_t srec_second = srec_data(0x100, first).size();

  struct Case {
    const char *name;
    std::string path;
    Settings settings;
    std::string out;
  };
  const Case kCases[] = {
      {"ihex", ihex_path, {}, "first-section-run\nsecond-run\n"},
      {"ihex -t x",
       ihex_path,
       {nullptr, 16},
       hex_position(0) + "first-section-run\n" + hex_position(ihex_second + 1) + "second-run\n"},
      {"ihex -T ihex -f",
       ihex_path,
       {"ihex", 0, true},
       ihex_path + ": first-section-run\n" + ihex_path + ": second-run\n"},
      {"srec", srec_path, {}, "first-section-run\nsecond-run\n"},
      {"srec -t x",
       srec_path,
       {nullptr, 16},
       hex_position(0) + "first-section-run\n" + hex_position(srec_second + 1) + "second-run\n"},
      // A named target that does not take the file leaves it to the search.
      {"ihex -T srec", ihex_path, {"srec", 0}, "first-section-run\nsecond-run\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Scan s = scan_sections(c.path, c.settings);
    EXPECT_TRUE(s.handled);
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.err, "");
  }
}

// Files the section scan leaves to the whole-file scan, without a message.
TEST_F(SectionScan, LeftToTheWholeFileScan) {
  const std::string text = file("text", "plain text, no object file\n");
  const std::string no_sections = file("empty.hex", kIhexEnd);
  const std::string archive =
      file("lib.a",
           "!<arch>\nmember.txt/     0           0     0     644     12        `\n"
           "member text\n");
  const std::string empty = file("empty", "");
  struct Case {
    const char *name;
    std::string path;
    Settings settings;
  };
  const Case kCases[] = {
      {"text", text, {}},
      {"target that does not exist", text, {"no-such-target"}},
      {"object file without sections", no_sections, {}},
      {"archive", archive, {}},
      {"empty file", empty, {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Scan s = scan_sections(c.path, c.settings);
    EXPECT_FALSE(s.handled);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");
  }
}

// "binary" is never found by the search, but named it takes any file as one section of
// all its bytes, from position 0.
TEST_F(SectionScan, BinaryNamed) {
  const std::string path = file("raw", "\x01\x02raw-bytes-run\0tail"s);
  Scan s = scan_sections(path, {"binary", 10});
  EXPECT_TRUE(s.handled);
  EXPECT_EQ(s.out, "      2 raw-bytes-run\n     16 tail\n");
  EXPECT_EQ(s.err, "");
}

// ARM and generic ELF files: only the loaded sections with contents, at their file
// positions.
TEST_F(SectionScan, ElfFiles) {
  const std::string exe = fixture("arm-exe");
  // The generic little-endian vector reads any ELF32 file, the ARM one only ARM files.
  ASSERT_TRUE(library_reads(exe, "elf32-little"));
  ASSERT_TRUE(library_reads(exe, "elf32-littlearm"));
  const std::string bytes = slurp(exe);
  auto at = [&](const char *run) { return hex_position(bytes.find(run)) + run + "\n"; };
  const std::string loaded =
      // In section order: ld.lld puts .rodata before .text, then .data.
      at("constant-run-in-rodata") + at("code-run-in-text") + at("variable-run-in-data");
  ASSERT_NE(bytes.find("comment-section-run"), std::string::npos);

  struct Case {
    const char *name;
    std::string path;
    const char *target;
    bool handled;
    std::string out;
  };
  const std::string i386 = fixture("i386-obj.o");
  const std::string i386_bytes = slurp(i386);
  auto at386 = [&](const char *run) { return hex_position(i386_bytes.find(run)) + run + "\n"; };
  const Case kCases[] = {
      {"ARM executable", exe, nullptr, true, loaded},
      {"ARM executable, the ARM vector named", exe, "elf32-littlearm", true, loaded},
      // The big-endian vector refuses a little-endian file; the search then finds the
      // vector that reads it.
      {"ARM executable, elf32-big named", exe, "elf32-big", true, loaded},
      {"generic ELF object, elf32-big named", i386, "elf32-big", true,
       at386("i386-text-run") + at386("i386-data-run")},
      {"only a section without contents", fixture("arm-bss-only"), nullptr, false, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Scan s = scan_sections(c.path, {c.target, 16});
    EXPECT_EQ(s.handled, c.handled);
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.err, "");
  }

  // A section that runs past the end of the file cannot be read: it is reported and the
  // others are still scanned.
  const std::string cut = file("past-end", with_section_size(bytes, ".data", 0x100000));
  Scan s = scan_sections(cut, {nullptr, 16});
  EXPECT_TRUE(s.handled);
  EXPECT_EQ(s.out, at("constant-run-in-rodata") + at("code-run-in-text"));
  EXPECT_NE(s.err.find("strings: " + cut + ": Reading section .data failed: "), std::string::npos)
      << s.err;
}

}  // namespace
