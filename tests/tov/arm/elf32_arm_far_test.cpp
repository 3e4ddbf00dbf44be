// Programs whose code lies more than 40 MiB apart, linked by tov_link with --section-start:
// a freestanding ARM _start calling ARM and Thumb functions of ".far", which call back into
// ".text" (one call through a function pointer), for ARMv4T, ARMv5TE and ARMv7-A, and the
// same calls from a Thumb _start for ARMv5TE and ARMv7-A; and an ARMv7-A main against the
// armhf C library whose ".far" code calls printf across the gap. Every branch relocation
// of the inputs is followed through its stub to the function and instruction set it
// reaches, compared with ld.lld's link where ld.lld has the case (its ARMv4T stubs use
// BLX, which ARMv4T lacks), and the programs run under qemu-arm-static on a CPU of their
// architecture: ARMv4T's ti925t has no BLX, so a BLX there would fault. Also a Thumb
// library and a Thumb main whose code lies 64 MiB from their PLT entries, whose calls of
// those entries are followed through their stubs, and which run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_linked_file.h"
#include "tests/tov/arm/arm_stub_eval.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/tov.h"

namespace {

std::string fixture(const std::string &name) { return std::string(FAR_FIXTURES) + "/" + name; }

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

const std::string &scratch() {
  static const std::string dir = testrun::scratch_dir("arm-far");
  return dir;
}

// A linked program: its loaded bytes by address and its named functions.
class Linked : public armtest::LinkedFile {
 public:
  explicit Linked(const std::string &path) : LinkedFile(path) {
    if (!LinkedFile::ok() || !loaded_.load(file_)) return;
    for (const armtest::LinkedSymbol &s : symbols_)
      if (s.flags & TOV_SYM_FUNCTION) functions_.emplace(s.name, s.address & ~uint64_t{1});
    ok_ = true;
  }
  bool ok() const { return ok_; }
  std::optional<uint32_t> bytes(uint64_t address, unsigned count) const {
    return loaded_.bytes(address, count);
  }
  uint64_t address_of(const std::string &name) const {
    const auto f = functions_.find(name);
    return f == functions_.end() ? ~uint64_t{0} : f->second;
  }
  // The evaluator's view: a function is any of `wanted` that starts at the address.
  armstubeval::Image image(const std::vector<std::string> &wanted) const {
    return armtest::stub_eval_image(loaded_, wanted,
                                    [this](const std::string &f) { return address_of(f); });
  }

 private:
  bool ok_ = false;
  armtest::LoadedBytes loaded_;
  std::unordered_map<std::string, uint64_t> functions_;
};

// A branch relocation of an input: the function it lies in, its offset there, its target
// and whether it is a Thumb one.
struct Branch {
  std::string function;
  uint64_t offset;
  std::string target;
  bool thumb;
};

std::vector<Branch> branches_of(const std::string &path) {
  std::vector<Branch> out;
  const armtest::InputBranches input = armtest::input_branches(path, "elf32-littlearm");
  if (!input.ok) {
    ADD_FAILURE() << "cannot read " << path;
    return out;
  }
  std::map<std::string, std::map<uint64_t, std::string>> functions;  // by section and offset
  for (const armtest::LinkedSymbol &s : input.symbols)
    if (s.flags & TOV_SYM_FUNCTION) functions[s.section].emplace(s.address & ~uint64_t{1}, s.name);
  for (const armtest::InputBranch &b : input.branches) {
    const std::map<uint64_t, std::string> &in = functions[b.section];
    auto f = in.upper_bound(b.offset);
    if (f == in.begin()) {
      ADD_FAILURE() << "a branch outside every function of " << b.section;
      continue;
    }
    --f;
    out.push_back({f->second, b.offset - f->first, b.target, b.thumb});
  }
  return out;
}

// Where each branch ends up in a linked program.
std::vector<armstubeval::Reached> follow_all(const Linked &linked,
                                             const std::vector<Branch> &branches) {
  std::vector<std::string> wanted;
  for (const Branch &b : branches) wanted.push_back(b.target);
  const armstubeval::Image im = linked.image(wanted);
  std::vector<armstubeval::Reached> reached;
  for (const Branch &b : branches)
    reached.push_back(armstubeval::follow(im, linked.address_of(b.function) + b.offset, b.thumb));
  return reached;
}

std::string trace(const Branch &b) {
  return b.function + "+" + std::to_string(b.offset) + " to " + b.target;
}

constexpr const char *kNearText = ".text=0x20000", *kFarText = ".far=0x2a20000";
constexpr uint64_t kFarAddress = 0x2a20000;  // 42 MiB after ".text"

const std::map<std::string, bool> kThumbFunction = {{"anear", false}, {"say", false},
                                                    {"tnear", true},  {"afar", false},
                                                    {"ajump", false}, {"tfar", true}};

// The ARMv4T stub a branch should reach, as (bytes, value) pieces: the absolute forms
// that load the destination from a literal and enter it by BX or a PC load, never BLX.
std::vector<std::pair<unsigned, uint32_t>> v4t_template(bool from_thumb, bool to_thumb,
                                                        uint32_t to) {
  if (from_thumb && to_thumb)  // bx pc; b .-2; ldr ip, [pc]; bx ip; .word
    return {{2, 0x4778}, {2, 0xe7fd}, {4, 0xe59fc000}, {4, 0xe12fff1c}, {4, to | 1}};
  if (from_thumb)  // bx pc; b .-2; ldr pc, [pc, #-4]; .word
    return {{2, 0x4778}, {2, 0xe7fd}, {4, 0xe51ff004}, {4, to}};
  if (to_thumb)  // ldr ip, [pc]; bx ip; .word
    return {{4, 0xe59fc000}, {4, 0xe12fff1c}, {4, to | 1}};
  return {{4, 0xe51ff004}, {4, to}};  // ldr pc, [pc, #-4]; .word
}

// Checks that the branch at `site` is still a BL or B (not BLX) and goes to the template.
void expect_v4t_stub(const Linked &linked, const Branch &b, uint64_t site) {
  uint64_t stub = 0;
  if (b.thumb) {
    const auto hi = linked.bytes(site, 2), lo = linked.bytes(site + 2, 2);
    ASSERT_TRUE(hi && lo);
    const armdecode::ThumbBranch t = armdecode::thumb_long_branch(*hi, *lo, site);
    ASSERT_EQ(t.kind, armdecode::ThumbBranchKind::bl);
    stub = t.target;
  } else {
    const auto w = linked.bytes(site, 4);
    ASSERT_TRUE(w);
    const armdecode::ArmBranch a = armdecode::arm_branch(*w, site);
    ASSERT_TRUE(a.is_branch);
    ASSERT_FALSE(a.blx);
    stub = a.target;
  }
  const uint32_t to = static_cast<uint32_t>(linked.address_of(b.target));
  uint64_t at = stub;
  for (const auto &[size, value] : v4t_template(b.thumb, kThumbFunction.at(b.target), to)) {
    EXPECT_EQ(linked.bytes(at, size), std::optional<uint32_t>(value))
        << "stub at 0x" << std::hex << stub << " +" << (at - stub);
    at += size;
  }
}

struct FreeCase {
  const char *fixture, *cpu;
  bool lld;    // ld.lld's stubs suit the architecture
  int status;  // the exit status of a run
};
const FreeCase kFreeCases[] = {
    {"far-v4t", "ti925t", false, 64},
    {"far-v5te", "arm926", true, 64},
    {"far-v7a", "cortex-a8", true, 64},
    // The same calls from a Thumb _start: Thumb BLs (BLX from ARMv5TE on) across the gap.
    {"farthumb-v5te", "arm926", true, 65},
    {"farthumb-v7a", "cortex-a8", true, 65},
};

constexpr const char *kFreeOutput = "far arm\nfar thumb\nfar thumb\n";

// Every branch of the freestanding program reaches its own function in that function's
// instruction set through a stub (the gap is beyond every branch's reach), as in ld.lld's
// link where it has the case; both run on the architecture's CPU.
TEST(ArmFarPrograms, FreestandingReachAndRun) {
  const std::string qemu = FAR_QEMU;
  const bool can_run = !qemu.empty() && exists(qemu);
  const std::string lld = FAR_LD_LLD;
  const bool have_lld = !lld.empty() && exists(lld);
  for (const FreeCase &c : kFreeCases) {
    SCOPED_TRACE(c.fixture);
    const std::string input = fixture(std::string(c.fixture) + ".o");
    const std::vector<Branch> branches = branches_of(input);
    ASSERT_EQ(branches.size(), 9u);
    const std::string out = scratch() + "/" + c.fixture;
    const testrun::Result link =
        testrun::run(TOV_LINK_PATH, {"--target", "elf32-littlearm", "-static", "--section-start",
                                     kNearText, "--section-start", kFarText, "-o", out, input});
    ASSERT_EQ(link.status, 0) << link.err;
    Linked ours(out);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(ours.address_of("_start"), 0x20000u);
    EXPECT_EQ(ours.address_of("afar"), kFarAddress);
    const std::vector<armstubeval::Reached> reached = follow_all(ours, branches);
    for (size_t i = 0; i < branches.size(); ++i) {
      SCOPED_TRACE(trace(branches[i]));
      EXPECT_EQ(reached[i],
                (armstubeval::Reached{branches[i].target, kThumbFunction.at(branches[i].target)}))
          << reached[i].name << " thumb " << reached[i].thumb;
      EXPECT_GT(reached[i].steps, 0) << "not through a stub";
      if (!c.lld)
        expect_v4t_stub(ours, branches[i],
                        ours.address_of(branches[i].function) + branches[i].offset);
    }
    std::string lld_out;
    if (c.lld && have_lld) {
      lld_out = out + ".lld";
      const testrun::Result l =
          testrun::run(lld, {"-static", std::string("--section-start=") + kNearText,
                             std::string("--section-start=") + kFarText, "-o", lld_out, input});
      ASSERT_EQ(l.status, 0) << l.err;
      Linked theirs(lld_out);
      ASSERT_TRUE(theirs.ok());
      const std::vector<armstubeval::Reached> lld_reached = follow_all(theirs, branches);
      for (size_t i = 0; i < branches.size(); ++i)
        EXPECT_EQ(reached[i], lld_reached[i]) << trace(branches[i]);
    }
    if (!can_run) continue;
    const testrun::Result run = testrun::run(qemu, {"-cpu", c.cpu, out});
    EXPECT_EQ(run.out, kFreeOutput);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (lld_out.empty()) continue;
    const testrun::Result run_lld = testrun::run(qemu, {"-cpu", c.cpu, lld_out});
    EXPECT_EQ(run_lld.out, kFreeOutput);
    EXPECT_EQ(run_lld.status, c.status) << run_lld.err;
  }
  if (!can_run) GTEST_SKIP() << "qemu-arm-static is not installed: the programs are not run";
}

std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

constexpr const char *kLibcOutput = "far arm 5\nfar thumb 7\nfar thumb 9\nsum 31\n";
constexpr int kLibcStatus = 31;

// The static C-library program with ".far" 64 MiB away: its branches (into printf, back
// into near code, between the far functions) reach what ld.lld's link reaches, and both
// links run with the output and status the source gives.
TEST(ArmFarPrograms, LibcProgramRunsLikeLld) {
  if (!exists(fixture("farlibc.lld")))
    GTEST_SKIP() << "no armhf sysroot (scripts/make-armhf-sysroot makes it), clang or "
                    "ld.lld: the C-library program is not built";
  std::vector<Branch> branches;
  for (const char *object : {"farlibc.o", "farthumb.o"})
    for (Branch &b : branches_of(fixture(object))) branches.push_back(std::move(b));
  ASSERT_GE(branches.size(), 5u);
  const std::string out = scratch() + "/farlibc";
  std::vector<std::string> args = {
      "--target", "elf32-littlearm", "-static", "--section-start", ".far=0x4000000", "-o", out};
  for (const std::string &line : lines_of(fixture("farlibc.inputs"))) args.push_back(line);
  const testrun::Result link = testrun::run(TOV_LINK_PATH, args);
  ASSERT_EQ(link.status, 0) << link.err;
  Linked ours(out), theirs(fixture("farlibc.lld"));
  ASSERT_TRUE(ours.ok());
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(ours.address_of("far_arm") & ~uint64_t{0xff}, 0x4000000u);
  const std::vector<armstubeval::Reached> reached = follow_all(ours, branches),
                                          lld_reached = follow_all(theirs, branches);
  bool printf_far = false;
  for (size_t i = 0; i < branches.size(); ++i) {
    SCOPED_TRACE(trace(branches[i]));
    EXPECT_EQ(reached[i].name, branches[i].target);
    EXPECT_EQ(reached[i], lld_reached[i]) << "thumb " << reached[i].thumb;
    printf_far |= branches[i].target == "printf" && reached[i].steps > 0;
  }
  EXPECT_TRUE(printf_far) << "no call of printf crosses the gap through a stub";
  const std::string qemu = FAR_QEMU;
  if (qemu.empty() || !exists(qemu)) GTEST_SKIP() << "qemu-arm-static is not installed";
  const testrun::Result run = testrun::run(qemu, {"-cpu", "cortex-a8", out});
  const testrun::Result run_lld = testrun::run(qemu, {"-cpu", "cortex-a8", fixture("farlibc.lld")});
  EXPECT_EQ(run_lld.out, kLibcOutput);
  EXPECT_EQ(run_lld.status, kLibcStatus);
  EXPECT_EQ(run.out, run_lld.out);
  EXPECT_EQ(run.status, run_lld.status) << run.err;
}

const std::string kSysroot = ARMHF_SYSROOT;
const std::string kUsrLib = kSysroot + "/usr/lib/arm-linux-gnueabihf";
const std::string kSysLib = kSysroot + "/lib/arm-linux-gnueabihf";

// The PLT slots of a linked file, by the address of the GOT word each jumps through: the
// ".rel.plt" relocations and the ".dynsym" names they are against, read from the raw
// little-endian file.
std::map<uint64_t, std::string> plt_slots(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
  auto u32 = [&](size_t at) -> uint32_t {
    return at + 4 > b.size() ? 0
                             : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
  };
  auto u16 = [&](size_t at) -> uint32_t { return at + 2 > b.size() ? 0 : b[at] | b[at + 1] << 8; };
  auto str = [&](size_t at) {
    std::string s;
    while (at < b.size() && b[at]) s += static_cast<char>(b[at++]);
    return s;
  };
  struct Header {
    uint32_t name, offset, size, link;
  };
  std::vector<Header> headers;
  const uint32_t shoff = u32(32), shentsize = u16(46), shnum = u16(48), shstrndx = u16(50);
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t h = shoff + size_t{i} * shentsize;
    headers.push_back({u32(h), u32(h + 16), u32(h + 20), u32(h + 24)});
  }
  std::map<uint64_t, std::string> slots;
  if (shstrndx >= headers.size()) return slots;
  for (const Header &h : headers) {
    if (str(headers[shstrndx].offset + h.name) != ".rel.plt" || h.link >= headers.size()) continue;
    const Header &dynsym = headers[h.link];
    if (dynsym.link >= headers.size()) continue;
    const Header &dynstr = headers[dynsym.link];
    for (uint32_t at = 0; at + 8 <= h.size; at += 8) {
      const uint32_t symbol = u32(h.offset + at + 4) >> 8;
      slots[u32(h.offset + at)] = str(dynstr.offset + u32(dynsym.offset + symbol * 16));
    }
  }
  return slots;
}

// The image of a dynamically linked file whose functions are its PLT entries, named
// "plt:" and the symbol: an ARM entry is the "add ip, pc; add ip, ip; ldr pc, [ip]!"
// sequence whose sum is the address of the symbol's GOT word.
armstubeval::Image plt_image(const Linked &linked, const std::map<uint64_t, std::string> &slots) {
  armstubeval::Image im = linked.image({});
  im.function_at = [&linked, slots](uint64_t a) -> std::string {
    const auto i0 = linked.bytes(a, 4), i1 = linked.bytes(a + 4, 4), i2 = linked.bytes(a + 8, 4);
    if (!i0 || !i1 || !i2 || (*i0 & 0xfffff000) != 0xe28fc000 || (*i1 & 0xfffff000) != 0xe28cc000 ||
        (*i2 & 0xfffff000) != 0xe5bcf000)
      return "";
    const uint64_t slot =
        (a + 8 + armdecode::arm_mod_imm(*i0) + armdecode::arm_mod_imm(*i1) + (*i2 & 0xfff)) &
        0xffffffff;
    const auto s = slots.find(slot);
    return s == slots.end() ? "" : "plt:" + s->second;
  };
  return im;
}

// A Thumb library and a Thumb main, each with its code 64 MiB from its ".plt": every
// call, tail call and conditional tail call (BL, B.W, B<c>.W) to a PLT entry out of reach
// goes through a stub that enters the entry in ARM state, and the program runs.
TEST(ArmFarPrograms, ThumbCallsReachFarPltEntriesThroughStubs) {
  if (!exists(fixture("farpltmain.o")) || !exists(kSysLib + "/libc.so.6"))
    GTEST_SKIP() << "no armhf sysroot or clang: the PLT program is not built";
  const std::string dir = scratch() + "/farplt";
  testrun::run("/bin/mkdir", {"-p", dir});
  const std::string lib = dir + "/libfp.so", prog = dir + "/prog";
  const std::string loader = kSysLib + "/ld-linux-armhf.so.3";
  testrun::Result link =
      testrun::run(TOV_LINK_PATH, {"--target", "elf32-littlearm", "-shared", "-soname", "libfp.so",
                                   "--section-start", ".text=0x4000000", "-o", lib,
                                   fixture("farplt.o"), kSysLib + "/libc.so.6"});
  ASSERT_EQ(link.status, 0) << link.err;
  link = testrun::run(
      TOV_LINK_PATH, {"--target", "elf32-littlearm", "--dynamic-linker", "/lib/ld-linux-armhf.so.3",
                      "--section-start", ".text=0x4000000", "-o", prog, kUsrLib + "/crt1.o",
                      kUsrLib + "/crti.o", fixture("farpltmain.o"), lib, kSysLib + "/libc.so.6",
                      kUsrLib + "/libc_nonshared.a", loader, kUsrLib + "/crtn.o"});
  ASSERT_EQ(link.status, 0) << link.err;
  struct Case {
    std::string output, object;
    size_t branches;  // of the object, every one to a PLT entry
  };
  const Case kCases[] = {{lib, fixture("farplt.o"), 3}, {prog, fixture("farpltmain.o"), 5}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.object);
    const Linked linked(c.output);
    ASSERT_TRUE(linked.ok());
    const armstubeval::Image image = plt_image(linked, plt_slots(c.output));
    const std::vector<Branch> branches = branches_of(c.object);
    ASSERT_EQ(branches.size(), c.branches);
    for (const Branch &b : branches) {
      SCOPED_TRACE(trace(b));
      ASSERT_TRUE(b.thumb);
      const armstubeval::Reached to =
          armstubeval::follow(image, linked.address_of(b.function) + b.offset, true);
      EXPECT_EQ(to, (armstubeval::Reached{"plt:" + b.target, false}))
          << to.name << " thumb " << to.thumb;
      EXPECT_GT(to.steps, 1) << "not through a stub";
    }
  }
  const std::string qemu = FAR_QEMU;
  if (qemu.empty() || !exists(qemu)) GTEST_SKIP() << "qemu-arm-static is not installed";
  testrun::Options options;
  options.env.push_back("QEMU_LD_PREFIX=" + kSysroot);
  options.env.push_back("LD_LIBRARY_PATH=" + dir);
  const testrun::Result run = testrun::run(qemu, {"-cpu", "cortex-a8", prog}, options);
  EXPECT_EQ(run.out, "say\ntail\ncond\nsay 7 cond 5\n");
  EXPECT_EQ(run.status, 12) << run.err;
}

}  // namespace
