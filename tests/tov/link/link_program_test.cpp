// tov_link end to end: raw binary and Intel Hex images compared with ld.lld's link of the
// same objects, the map against what our probe reads, and the messages of failed links.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run.h"

namespace {

const std::string kFixtures = std::string(TOV_SOURCE_DIR) + "/tests/tov/link/fixtures/";

std::string fixture(const char *name) { return kFixtures + name; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

testrun::Result link(std::vector<std::string> args) { return testrun::run(TOV_LINK_PATH, args); }

std::vector<std::string> program_inputs() {
  return {fixture("start.o"), fixture("main.o"), fixture("other.o"), fixture("libhelp.a")};
}

std::vector<std::string> split(const std::string &line, char sep) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) fields.push_back(field);
  return fields;
}

// The map's lines, split into fields.
std::vector<std::vector<std::string>> read_map(const std::string &path) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(split(line, '\t'));
  return lines;
}

uint64_t hex(const std::string &text) { return std::stoull(text, nullptr, 16); }

// A fixture program: its name, tov_link's options and its inputs, as programs.txt gives
// them to ld.lld.
struct Program {
  std::string name;
  std::vector<std::string> options;
  std::vector<std::string> inputs;
};

std::vector<Program> programs() {
  std::vector<Program> table;
  std::istringstream in(read_file(fixture("programs.txt")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto words = split(line, ' ');
    Program p{words[0], {}, {}};
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].rfind("--wrap=", 0) == 0) {
        p.options.push_back("--wrap");
        p.options.push_back(words[i].substr(7));
      } else {
        p.inputs.push_back(fixture(words[i].c_str()));
      }
    }
    table.push_back(p);
  }
  return table;
}

std::string reference(const std::string &name) {
  return std::string(LLD_REFERENCES_DIR) + "/" + name;
}

testrun::Result link_program(const Program &p, const char *target, const std::string &out) {
  std::vector<std::string> args = {"--target", target};
  args.insert(args.end(), p.options.begin(), p.options.end());
  args.push_back("-o");
  args.push_back(out);
  args.insert(args.end(), p.inputs.begin(), p.inputs.end());
  return link(args);
}

// Every fixture program linked to a raw binary and to an Intel Hex image is byte for byte
// what ld.lld links from the same objects under link.lds, converted by llvm-objcopy.
TEST(TovLink, ImagesAreLldsImages) {
  std::string dir = testrun::scratch_dir("link-images");
  auto table = programs();
  ASSERT_GE(table.size(), 3u);
  for (const Program &p : table) {
    for (auto [target, suffix] : {std::pair{"binary", ".bin"}, std::pair{"ihex", ".hex"}}) {
      std::string out = dir + "/" + p.name + suffix;
      auto r = link_program(p, target, out);
      ASSERT_EQ(r.status, 0) << p.name << " " << target << ": " << r.err;
      EXPECT_EQ(r.err, "") << p.name << " " << target;
      std::string expected = read_file(reference(p.name + suffix));
      ASSERT_FALSE(expected.empty()) << reference(p.name + suffix);
      EXPECT_TRUE(read_file(out) == expected) << p.name << " " << target;
    }
  }
}

// The map's output sections and symbols against the runs our probe finds in the Intel Hex
// output and the bytes of the raw image.
TEST(TovLink, MapAgreesWithTheOutput) {
  std::string dir = testrun::scratch_dir("link-map");
  std::vector<std::string> args = {"--target",         "ihex", "--map",
                                   dir + "/hello.map", "-o",   dir + "/hello.hex"};
  for (auto &i : program_inputs()) args.push_back(i);
  auto r = link(args);
  ASSERT_EQ(r.status, 0) << r.err;
  auto map = read_map(dir + "/hello.map");

  std::vector<std::string> inputs;
  std::map<std::string, std::vector<std::string>> outputs, symbols;
  std::vector<std::vector<std::string>> sections;
  for (auto &f : map) {
    ASSERT_FALSE(f.empty());
    if (f[0] == "input") {
      ASSERT_EQ(f.size(), 4u);
      inputs.push_back(f[2] + " " + f[3]);
    } else if (f[0] == "section") {
      ASSERT_EQ(f.size(), 7u);
      sections.push_back(f);
    } else if (f[0] == "output") {
      ASSERT_EQ(f.size(), 5u);
      outputs[f[1]] = f;
    } else if (f[0] == "symbol") {
      ASSERT_EQ(f.size(), 5u);
      symbols[f[1]] = f;
    } else {
      ADD_FAILURE() << "unknown map line " << f[0];
    }
  }
  // Members are pulled in order of need; the unused helper stays out.
  EXPECT_EQ(inputs,
            (std::vector<std::string>{fixture("start.o") + " object", fixture("main.o") + " object",
                                      fixture("other.o") + " object",
                                      fixture("libhelp.a") + "(helper_add.o) member",
                                      fixture("libhelp.a") + "(helper_twice.o) member"}));

  // Probe: the read-only run from .text to the end of .rodata, then .data.
  auto probe = testrun::run(TOV_PROBE_PATH, {dir + "/hello.hex"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  std::istringstream in(probe.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("section ", 0) != 0) continue;
    uint64_t size = hex(line.substr(line.find("size=0x") + 7));
    uint64_t vma = hex(line.substr(line.find("vma=0x") + 6));
    runs.push_back({vma, size});
  }
  ASSERT_EQ(runs.size(), 2u) << probe.out;
  ASSERT_TRUE(outputs.count(".text") && outputs.count(".rodata") && outputs.count(".data") &&
              outputs.count(".bss"));
  EXPECT_EQ(runs[0].first, hex(outputs[".text"][2]));
  EXPECT_EQ(runs[0].first, 0x10000u);
  EXPECT_EQ(runs[0].first + runs[0].second,
            hex(outputs[".rodata"][2]) + hex(outputs[".rodata"][3]));
  EXPECT_EQ(runs[1].first, hex(outputs[".data"][2]));
  EXPECT_EQ(runs[1].second, hex(outputs[".data"][3]));
  // The page rule: the next page boundary plus the read-only end modulo the page, then
  // the alignment of .data (8, that of its one input).
  uint64_t ro_end = runs[0].first + runs[0].second;
  uint64_t data = hex(outputs[".data"][2]);
  uint64_t rule = ((ro_end + 0xfff) & ~uint64_t{0xfff}) + (ro_end & 0xfff);
  EXPECT_EQ(data, (rule + 7) & ~uint64_t{7});
  EXPECT_EQ(outputs[".bss"][4], "-");

  // Symbol states and files; the message's address is where its bytes are in the image.
  EXPECT_EQ(symbols["chosen"][2], "defined");
  EXPECT_EQ(symbols["chosen"][3], fixture("other.o"));
  EXPECT_EQ(symbols["kept_weak"][2], "defweak");
  EXPECT_EQ(symbols["missing_function"][2], "undefweak");
  EXPECT_EQ(symbols["missing_function"][4], "-");
  EXPECT_EQ(symbols["counter"][2], "defined");
  EXPECT_EQ(symbols.count("helper_unused"), 0u);
  auto bin = testrun::run(TOV_LINK_PATH, [&] {
    std::vector<std::string> a = {"--target", "binary", "-o", dir + "/hello.bin"};
    for (auto &i : program_inputs()) a.push_back(i);
    return a;
  }());
  ASSERT_EQ(bin.status, 0) << bin.err;
  std::string image = read_file(dir + "/hello.bin");
  size_t at = image.find("hello from the generic linker\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(hex(symbols["message"][4]), 0x10000 + at);
  EXPECT_EQ(hex(symbols["_start"][4]), 0x10000u);

  // Every section of every input, in input order; commons and .bss in .bss.
  bool saw_common = false, saw_dropped = false;
  for (auto &f : sections) {
    if (f[2] == "COMMON") {
      saw_common = true;
      EXPECT_EQ(f[3], ".bss");
      EXPECT_EQ(f[6], "kept");
    }
    if (f[2] == ".comment") {
      saw_dropped = true;
      EXPECT_EQ(f[3], "-");
      EXPECT_EQ(f[6], "discarded");
    }
    if (f[6] == "kept") {
      ASSERT_TRUE(outputs.count(f[3])) << f[3];
      EXPECT_LE(hex(f[4]) + hex(f[5]), hex(outputs[f[3]][3]));
    }
  }
  EXPECT_TRUE(saw_common);
  EXPECT_TRUE(saw_dropped);
}

TEST(TovLink, UnwindEntriesGoToTheirOwnSectionAfterText) {
  std::string dir = testrun::scratch_dir("link-exidx");
  auto r = link({"--target", "binary", "--map", dir + "/u.map", "-o", dir + "/u.bin",
                 fixture("start.o"), fixture("main.o"), fixture("unwind.o"), fixture("libhelp.a")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> order;
  for (auto &f : read_map(dir + "/u.map"))
    if (f[0] == "output") order.push_back(f[1]);
  EXPECT_EQ(order, (std::vector<std::string>{".text", ".ARM.exidx", ".rodata", ".data", ".bss"}));
}

TEST(TovLink, LinkedOnceDuplicatesAreDiscarded) {
  std::string dir = testrun::scratch_dir("link-once");
  auto r = link({"--target", "binary", "-e", "first_user", "--map", dir + "/o.map", "-o",
                 dir + "/o.bin", fixture("linkonce1.o"), fixture("linkonce2.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  bool second_discarded = false;
  for (auto &f : read_map(dir + "/o.map")) {
    if (f[0] == "section" && f[2] == ".gnu.linkonce.r.shared") {
      if (f[1] == fixture("linkonce1.o")) EXPECT_EQ(f[6], "kept");
      if (f[1] == fixture("linkonce2.o")) {
        EXPECT_EQ(f[6], "discarded");
        EXPECT_EQ(f[3], "-");
        second_discarded = true;
      }
    }
    if (f[0] == "symbol" && f[1] == "shared_blob") EXPECT_EQ(f[3], fixture("linkonce1.o"));
  }
  EXPECT_TRUE(second_discarded);
  // Both users point at the one kept copy.
  std::string image = read_file(dir + "/o.bin");
  ASSERT_EQ(image.size(), 12u);
  EXPECT_EQ(image.substr(0, 4), image.substr(4, 4));
  EXPECT_EQ(image.substr(8), "ONCE");
}

TEST(TovLink, WrappedCallsReachTheWrapper) {
  std::string dir = testrun::scratch_dir("link-wrap");
  auto r = link({"--target", "binary", "--wrap", "helper_add", "--map", dir + "/w.map", "-o",
                 dir + "/w.bin", fixture("start.o"), fixture("main.o"), fixture("other.o"),
                 fixture("wrap.o"), fixture("libhelp.a")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::vector<std::string>> symbols;
  for (auto &f : read_map(dir + "/w.map"))
    if (f[0] == "symbol") symbols[f[1]] = f;
  EXPECT_EQ(symbols["__wrap_helper_add"][2], "defined");
  // The real helper is still pulled from the archive, through __real_helper_add.
  EXPECT_EQ(symbols["helper_add"][3], fixture("libhelp.a") + "(helper_add.o)");
}

struct FailureCase {
  const char *name;
  std::vector<std::string> args;  // before -o OUT
  std::string message;
  int status;
};

TEST(TovLink, FailuresReportAndLeaveNoOutput) {
  const FailureCase cases[] = {
      {"undefined",
       {"--target", "binary", fixture("start.o")},
       "tov_link: undefined symbol `main' referenced by ",
       1},
      {"byte order",
       {fixture("main.o"), fixture("big-be.o")},
       "compiled for a big endian system and target is little endian",
       1},
      {"relocatable hex",
       {"-r", "--target", "ihex", fixture("start.o"), fixture("main.o")},
       "tov_link: attempt to do relocatable link with elf32-littlearm input and ihex output",
       1},
      {"field of several runs",
       {"--target", "binary", fixture("movw.o")},
       "tov_link: " + fixture("movw.o") +
           "(.text): relocation \"R_ARM_MOVW_ABS_NC\" is not supported",
       1},
      {"unknown target", {"--target", "no-such-target", fixture("start.o")}, "tov_link: ", 1},
      {"missing input", {"--target", "binary", fixture("no-such.o")}, "tov_link: ", 1},
      {"two strips", {"-s", "-S", fixture("start.o")}, "usage: tov_link", 2},
      {"two discards", {"-x", "-X", fixture("start.o")}, "usage: tov_link", 2},
      {"unknown option", {"--frobnicate", fixture("start.o")}, "usage: tov_link", 2},
      {"no inputs", {"--target", "binary"}, "usage: tov_link", 2},
  };
  std::string dir = testrun::scratch_dir("link-fail");
  for (const FailureCase &c : cases) {
    std::string out = dir + "/out";
    std::vector<std::string> args = c.args;
    args.push_back("-o");
    args.push_back(out);
    auto r = link(args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(exists(out)) << c.name;
  }
  auto r = link({"--target", "binary", fixture("start.o")});
  EXPECT_EQ(r.status, 2);
}

// ELF32 little-endian helpers for patching a copy of an object's first REL entry.
uint32_t get32(const std::string &d, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}
void put32(std::string &d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>(v >> (8 * i));
}
// The file offset of the first entry of the REL section that applies to `target_name`.
size_t first_rel_entry(const std::string &d, const char *target_name) {
  uint32_t shoff = get32(d, 0x20);
  unsigned shnum = static_cast<unsigned char>(d[0x30]) | static_cast<unsigned char>(d[0x31]) << 8;
  unsigned shstrndx = static_cast<unsigned char>(d[0x32]) | static_cast<unsigned char>(d[0x33])
                                                                << 8;
  uint32_t strtab = get32(d, shoff + 40 * shstrndx + 16);
  for (unsigned i = 0; i < shnum; ++i) {
    size_t h = shoff + 40 * i;
    if (get32(d, h + 4) != 9) continue;  // SHT_REL
    uint32_t info = get32(d, h + 28);
    std::string name = d.c_str() + strtab + get32(d, shoff + 40 * info);
    if (name == target_name) return get32(d, h + 16);
  }
  return 0;
}

TEST(TovLink, BadRelocationsFailTheLinkThroughTheCallbacks) {
  std::string dir = testrun::scratch_dir("link-badrel");
  std::string object = read_file(fixture("start.o"));
  size_t rel = first_rel_entry(object, ".text");
  ASSERT_NE(rel, 0u);
  struct Case {
    const char *name;
    bool offset;
    const char *message;
  } cases[] = {
      {"offset", true, "lies outside the section"},
      {"symbol", false, "names a symbol outside the symbol table"},
  };
  for (const Case &c : cases) {
    std::string patched = object;
    if (c.offset)
      put32(patched, rel, 0x10000);  // far past the end of .text
    else
      put32(patched, rel + 4, (0xfffffu << 8) | (get32(patched, rel + 4) & 0xff));
    std::string path = testrun::write_file(dir + "/" + c.name + ".o", patched);
    for (const char *target : {"binary", "ihex"}) {
      std::string out = dir + "/" + c.name + "." + target;
      auto r = link({"--target", target, "-o", out, path, fixture("main.o"), fixture("other.o"),
                     fixture("libhelp.a")});
      EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
      EXPECT_FALSE(exists(out));
    }
  }
}

}  // namespace

namespace {

// The map of an elf32-little link against the sections and symbols our probe reads back.
TEST(TovLink, MapAgreesWithTheElfOutput) {
  std::string dir = testrun::scratch_dir("link-elf-map");
  std::vector<std::string> args = {"--target",     "elf32-little", "--map",
                                   dir + "/e.map", "-o",           dir + "/e.elf"};
  for (auto &i : program_inputs()) args.push_back(i);
  auto r = link(args);
  ASSERT_EQ(r.status, 0) << r.err;
  auto probe = testrun::run(TOV_PROBE_PATH, {"-s", dir + "/e.elf"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  // name -> {vma, size, filepos}; symbol -> absolute value.
  std::map<std::string, std::vector<uint64_t>> sections;
  std::map<std::string, uint64_t> values;
  std::istringstream in(probe.out);
  std::string line;
  auto field = [](const std::string &l, const char *key) {
    return hex(l.substr(l.find(key) + strlen(key)));
  };
  while (std::getline(in, line)) {
    auto words = split(line, ' ');
    if (words.size() > 2 && words[0] == "section")
      sections[words[2]] = {field(line, "vma=0x"), field(line, "size=0x"),
                            field(line, "filepos=0x")};
  }
  std::istringstream again(probe.out);
  while (std::getline(again, line)) {
    auto words = split(line, ' ');
    if (words.size() < 2 || words[0] != "symbol") continue;
    std::string section = line.substr(line.find("section=") + 8);
    if (!(field(line, "flags=0x") & 0x82) || !sections.count(section)) continue;  // globals, weaks
    values[words[1]] = sections[section][0] + field(line, "value=0x");
  }
  unsigned outputs = 0, symbols = 0;
  for (auto &f : read_map(dir + "/e.map")) {
    if (f[0] == "output") {
      ++outputs;
      ASSERT_TRUE(sections.count(f[1])) << f[1];
      EXPECT_EQ(hex(f[2]), sections[f[1]][0]) << f[1];
      EXPECT_EQ(hex(f[3]), sections[f[1]][1]) << f[1];
      if (f[4] != "-") EXPECT_EQ(hex(f[4]), sections[f[1]][2]) << f[1];
    } else if (f[0] == "symbol" && (f[2] == "defined" || f[2] == "defweak")) {
      ++symbols;
      ASSERT_TRUE(values.count(f[1])) << f[1];
      EXPECT_EQ(hex(f[4]), values[f[1]]) << f[1];
    }
  }
  EXPECT_EQ(outputs, sections.size());
  EXPECT_GE(symbols, 10u);
  // .text starts after the output's headers at the base address.
  EXPECT_GT(sections[".text"][0], 0x10000u);
}

}  // namespace

namespace {

// Every fixture program linked as an elf32-little executable (machine EM_NONE, like every
// output of the generic ELF vectors) and copied into an ARM executable runs like ld.lld's
// link of the same objects: the same output and exit status. The programs' own results:
// hello and wrap print their line and exit with 53 (counter 37 + chosen 9 + kept_weak 2 +
// initialised 5), gaps exits with 42. The unwind program (hello's main with unwind entries)
// also prints the line and exits with 53; the copy adds its PT_ARM_EXIDX header, so its
// loads move in the file and must still sit in the ARM back end's pages.
TEST(TovLink, CopiedElfExecutablesRunUnderQemuLikeLldsLinks) {
  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || !exists(qemu)) GTEST_SKIP() << "qemu-arm-static is not installed";
  std::string dir = testrun::scratch_dir("link-run");
  const std::map<std::string, std::pair<std::string, int>> own = {
      {"hello", {"hello from the generic linker\n", 53}},
      {"wrap", {"hello from the generic linker\n", 53}},
      {"gaps", {"gaps everywhere\n", 42}},
      {"unwind", {"hello from the generic linker\n", 53}},
  };
  std::vector<Program> table = programs();
  table.push_back(
      Program{"unwind",
              {},
              {fixture("start.o"), fixture("main.o"), fixture("unwind.o"), fixture("libhelp.a")}});
  for (const Program &p : table) {
    std::string elf = dir + "/" + p.name + ".elf", arm = dir + "/" + p.name + ".arm";
    auto r = link_program(p, "elf32-little", elf);
    ASSERT_EQ(r.status, 0) << p.name << ": " << r.err;
    auto copy = testrun::run(TOV_COPY_PATH, {"-O", "elf32-littlearm", "-B", "arm", elf, arm});
    ASSERT_EQ(copy.status, 0) << p.name << ": " << copy.err;
    auto ours = testrun::run(qemu, {arm});
    auto lld = testrun::run(qemu, {reference(p.name + ".elf")});
    EXPECT_EQ(ours.out, lld.out) << p.name;
    EXPECT_EQ(ours.status, lld.status) << p.name << ": " << ours.err;
    ASSERT_TRUE(own.count(p.name)) << p.name;
    EXPECT_EQ(ours.out, own.at(p.name).first) << p.name;
    EXPECT_EQ(ours.status, own.at(p.name).second) << p.name;
  }
}

// A program with a gap after .text's part and after .data: the elf32-little output gets a
// PT_LOAD each for the code, .data and .bss, one more than a text and a data segment, and
// .text still lies in the file where its address puts it (after the room for all three
// headers), so the copied executable loads and runs like ld.lld's link of the same
// objects: it prints its line and exits with 42.
TEST(TovLink, ElfExecutableWithGapsRunsUnderQemu) {
  const char *qemu = "/usr/bin/qemu-arm-static";
  std::string dir = testrun::scratch_dir("link-gaps");
  auto r = link({"--target", "elf32-little", "-o", dir + "/gaps.elf", fixture("start.o"),
                 fixture("gap.o"), fixture("libhelp.a")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto probe = testrun::run(TOV_PROBE_PATH, {"-s", dir + "/gaps.elf"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  std::istringstream in(probe.out);
  std::string line;
  bool seen = false;
  while (std::getline(in, line)) {
    if (line.rfind("section 0 .text ", 0) != 0) continue;
    seen = true;
    uint64_t vma = hex(line.substr(line.find("vma=0x") + 6));
    uint64_t filepos = hex(line.substr(line.find("filepos=0x") + 10));
    EXPECT_EQ(vma - 0x10000, filepos) << line;
    EXPECT_EQ(filepos, 52u + 3 * 32u) << line;
  }
  EXPECT_TRUE(seen) << probe.out;
  if (!exists(qemu)) GTEST_SKIP() << "qemu-arm-static is not installed";
  auto copy = testrun::run(
      TOV_COPY_PATH, {"-O", "elf32-littlearm", "-B", "arm", dir + "/gaps.elf", dir + "/gaps.arm"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  auto run = testrun::run(qemu, {dir + "/gaps.arm"});
  EXPECT_EQ(run.out, "gaps everywhere\n");
  EXPECT_EQ(run.status, 42) << run.err;
}

}  // namespace

namespace {

// The runs of contiguous bytes our probe reads from a text-format output.
std::vector<std::string> probed_runs(const std::string &path) {
  auto probe = testrun::run(TOV_PROBE_PATH, {"-c", path});
  EXPECT_EQ(probe.status, 0) << probe.err;
  std::vector<std::string> runs;
  std::istringstream in(probe.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("section ", 0) == 0) runs.push_back(line.substr(line.find("size=")));
    if (line.rfind("contents ", 0) == 0) runs.back() += line.substr(line.find(" sum="));
  }
  return runs;
}

std::string without_filepos(std::string run) { return run.erase(run.find(" filepos=")); }

// S-records hold the same bytes at the same addresses as the Intel Hex output; Tektronix
// hex links a program without undefined symbols (its format has no place for them);
// Verilog images are never linked.
TEST(TovLink, OtherTextFormatsHoldTheSameImage) {
  std::string dir = testrun::scratch_dir("link-text");
  auto link_to = [&](const char *target, std::vector<std::string> inputs) {
    std::vector<std::string> args = {"--target", target, "-o", dir + "/out." + target};
    for (auto &i : inputs) args.push_back(i);
    return link(args);
  };
  ASSERT_EQ(link_to("ihex", program_inputs()).status, 0);
  std::vector<std::string> reference;
  for (auto &r : probed_runs(dir + "/out.ihex")) reference.push_back(without_filepos(r));
  ASSERT_EQ(reference.size(), 2u);
  for (const char *target : {"srec", "symbolsrec"}) {
    auto r = link_to(target, program_inputs());
    ASSERT_EQ(r.status, 0) << target << ": " << r.err;
    std::vector<std::string> runs;
    for (auto &run : probed_runs(dir + "/out." + target)) runs.push_back(without_filepos(run));
    EXPECT_EQ(runs, reference) << target;
  }
  auto tek =
      link_to("tekhex", {fixture("linkonce1.o"), fixture("linkonce2.o"), "-e", "first_user"});
  EXPECT_EQ(tek.status, 0) << tek.err;
  EXPECT_EQ(probed_runs(dir + "/out.tekhex").size(), 2u);
  auto verilog = link_to("verilog", program_inputs());
  EXPECT_EQ(verilog.status, 1);
  EXPECT_NE(verilog.err.find("invalid operation"), std::string::npos) << verilog.err;
  EXPECT_FALSE(exists(dir + "/out.verilog"));
}

}  // namespace

namespace {

// The symbols an elf32-little link keeps per strip and discard option, read back by our
// probe. symbols.o holds a file symbol (a debugging symbol), a local function, a local
// label ("..sym_label"), a global and a weak definition, and the mapping symbol "$a.0",
// which the ARM object marks as never stripped. A debugging symbol is judged before the
// locals: -x keeps the file symbol, -S removes it. The globals come from the link table,
// which only -s empties.
TEST(TovLink, StripAndDiscardOptionsChooseTheOutputSymbols) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> symbols;
  };
  const Case cases[] = {
      {{}, {"symbols.s", "$a.0", "sym_local", "..sym_label", "sym_global", "sym_weak"}},
      {{"-s"}, {"$a.0"}},
      {{"-S"}, {"$a.0", "sym_local", "..sym_label", "sym_global", "sym_weak"}},
      {{"-x"}, {"symbols.s", "$a.0", "sym_global", "sym_weak"}},
      {{"-X"}, {"symbols.s", "$a.0", "sym_local", "sym_global", "sym_weak"}},
      {{"-S", "-x"}, {"$a.0", "sym_global", "sym_weak"}},
      {{"-S", "-X"}, {"$a.0", "sym_local", "sym_global", "sym_weak"}},
      {{"-s", "-x"}, {"$a.0"}},
      {{"-s", "-X"}, {"$a.0"}},
  };
  std::string dir = testrun::scratch_dir("link-strip");
  for (const Case &c : cases) {
    std::string name;
    for (auto &o : c.options) name += o;
    std::string out = dir + "/out" + name + ".elf";
    std::vector<std::string> args = {"--target", "elf32-little", "-e", "sym_global"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-o", out, fixture("symbols.o")});
    auto r = link(args);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    auto probe = testrun::run(TOV_PROBE_PATH, {"-s", out});
    ASSERT_EQ(probe.status, 0) << probe.err;
    std::vector<std::string> symbols;
    std::istringstream in(probe.out);
    std::string line;
    while (std::getline(in, line)) {
      auto words = split(line, ' ');
      if (words.size() > 1 && words[0] == "symbol") symbols.push_back(words[1]);
    }
    EXPECT_EQ(symbols, c.symbols) << "options " << name;
  }
}

}  // namespace
