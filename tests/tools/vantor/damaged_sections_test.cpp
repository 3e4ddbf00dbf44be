// vantor on debug sections whose load fails: one bad relocation type in the relocations of
// ".debug_str_offsets" of an object built with -ffunction-sections, and a zlib-compressed
// ".debug_str" whose header claims 0xffffffff bytes or whose stream has one byte flipped.
// The failure is met by every string of thousands of functions; it must be reported once
// and cost about what the undamaged file costs. Fixtures are made when the tests start, in
// a scratch directory, and the tests skip when the LLVM tools are not installed. Peak
// memory and processor time come from the rusage of each run's own child.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/run.h"

namespace {

constexpr int kFunctions = 8000;

std::string find_tool(const char *name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t get32(const std::string &b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

void put32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The file offset and size of a section of a little-endian ELF32 file, by name; size 0
// when there is no such section.
struct Place {
  size_t offset = 0, size = 0;
};

Place section_place(const std::string &elf, const char *name) {
  if (elf.size() < 52) return {};
  size_t shoff = get32(elf, 0x20);
  unsigned entsize = get32(elf, 0x2e) & 0xffff, count = get32(elf, 0x30) & 0xffff;
  unsigned strndx = get32(elf, 0x32) & 0xffff;
  auto header = [&](unsigned i) { return shoff + size_t{i} * entsize; };
  if (strndx >= count || header(count) > elf.size()) return {};
  size_t names = get32(elf, header(strndx) + 16);
  for (unsigned i = 0; i < count; ++i) {
    size_t at = names + get32(elf, header(i));
    if (at < elf.size() && elf.compare(at, strlen(name) + 1, std::string(name) + '\0') == 0)
      return {get32(elf, header(i) + 16), get32(elf, header(i) + 20)};
  }
  return {};
}

// The fixtures every test shares, made once: the object of kFunctions functions, and the
// program linked from it with zlib-compressed debug sections.
struct Fixtures {
  bool ok = false;
  std::string why, dir;

  bool run(const std::vector<std::string> &args) {
    testrun::Options options;
    options.cwd = dir;
    testrun::Result r = testrun::run(args[0], {args.begin() + 1, args.end()}, options);
    if (r.status != 0) why = args[0] + ": " + r.err;
    return r.status == 0;
  }

  Fixtures() {
    std::string clang = find_tool("clang"), lld = find_tool("ld.lld");
    std::string objcopy = find_tool("llvm-objcopy");
    if (clang.empty() || lld.empty() || objcopy.empty()) {
      why = "clang, ld.lld or llvm-objcopy is not installed";
      return;
    }
    dir = testrun::scratch_dir("vantor-damaged-sections");
    std::string source;
    for (int i = 0; i < kFunctions; ++i)
      source +=
          "int f" + std::to_string(i) + "(int x) { return x * " + std::to_string(i) + " + 1; }\n";
    testrun::write_file(dir + "/many.c", source);
    ok = run({clang, "--target=armv7a-unknown-freebsd", "-O1", "-g", "-gdwarf-5",
              "-ffunction-sections", "-c", "many.c", "-o", "many.o"}) &&
         run({lld, "-e", "f0", "--build-id=none", "many.o", "-o", "many.elf"}) &&
         run({objcopy, "--compress-debug-sections=zlib", "many.elf", "manyz.elf"});
  }
};

Fixtures &fixtures() {
  static Fixtures f;
  return f;
}

struct Measured {
  int status = -1;
  std::string out, err;
  long peak_kb = 0;
  double cpu_seconds = 0;
};

// Runs vantor in the fixtures' directory with its outputs in files, and takes the rusage
// of that child alone.
Measured run_measured(const std::vector<std::string> &args) {
  const std::string &dir = fixtures().dir;
  std::string out_path = dir + "/run.out", err_path = dir + "/run.err";
  std::vector<char *> argv;
  std::string arg0 = "vantor";
  argv.push_back(arg0.data());
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  Measured m;
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    execv(VANTOR_PATH, argv.data());
    _exit(127);
  }
  if (pid < 0) return m;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return m;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.out = read_file(out_path);
  m.err = read_file(err_path);
  m.peak_kb = usage.ru_maxrss;
  m.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return m;
}

enum class Patch { reloc_type, compressed_size, stream_byte };

struct Damage {
  const char *label;
  const char *fixture;
  const char *section;
  Patch patch;
  std::vector<std::string> args;  // the damaged copy is "damaged"
  std::string err;                // every message, exactly
};

const Damage kDamages[] = {
    {"unknown relocation type",
     "many.o",
     ".rel.debug_str_offsets",
     Patch::reloc_type,
     {"-f", "-j", ".text.f1", "-e", "damaged", "0x4"},
     "vantor: damaged: unsupported relocation type 0xc8\n"},
    {"compression header claiming 0xffffffff bytes",
     "manyz.elf",
     ".debug_str",
     Patch::compressed_size,
     {"-f", "-e", "damaged", "f1+0", "f2+0", "f3+0", "f100+0"},
     "vantor: DWARF error: section .debug_str is too big\n"},
    {"corrupt zlib stream",
     "manyz.elf",
     ".debug_str",
     Patch::stream_byte,
     {"-f", "-e", "damaged", "f1+0", "f2+0", "f3+0", "f100+0"},
     ""},
};

// Overwrites the damage into a copy of the fixture; false when the section is missing.
bool make_damaged(const Damage &k) {
  std::string bytes = read_file(fixtures().dir + "/" + k.fixture);
  Place p = section_place(bytes, k.section);
  if (p.size < 16) return false;
  switch (k.patch) {
    case Patch::reloc_type:  // the first relocation's type, in its r_info
      put32(bytes, p.offset + 4, (get32(bytes, p.offset + 4) & ~0xffu) | 0xc8);
      break;
    case Patch::compressed_size:  // ch_size of the ELF32 compression header
      put32(bytes, p.offset + 4, 0xffffffff);
      break;
    case Patch::stream_byte:  // a byte in the middle of the stream after the header
      bytes[p.offset + 12 + (p.size - 12) / 2] ^= 0xff;
      break;
  }
  testrun::write_file(fixtures().dir + "/damaged", bytes);
  return true;
}

TEST(VantorDamagedSections, FailedLoadIsReportedOnceAndCostsLittle) {
  if (!fixtures().ok) GTEST_SKIP() << fixtures().why;
  for (const Damage &k : kDamages) {
    SCOPED_TRACE(k.label);
    std::vector<std::string> args = k.args;
    for (std::string &a : args)
      if (a == "damaged") a = k.fixture;
    Measured whole = run_measured(args);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(whole.err, "");
    // The undamaged file names the functions from their debug information.
    ASSERT_NE(whole.out.find("many.c:2\n"), std::string::npos) << whole.out;

    ASSERT_TRUE(make_damaged(k));
    Measured damaged = run_measured(k.args);
    EXPECT_EQ(damaged.status, 0);
    EXPECT_EQ(damaged.err, k.err);
    EXPECT_NE(damaged.out.find("f1\n"), std::string::npos) << damaged.out;
    EXPECT_LE(damaged.peak_kb, 2 * whole.peak_kb + 16 * 1024)
        << "undamaged: " << whole.peak_kb << " KB";
    EXPECT_LE(damaged.cpu_seconds, 4 * whole.cpu_seconds + 0.5)
        << "undamaged: " << whole.cpu_seconds << " s";
  }
}

}  // namespace
