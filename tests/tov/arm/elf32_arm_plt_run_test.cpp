// Dynamic ARM programs linked by tov_link: a shared library with data, functions and
// thread-local variables, and a program (dynamic executable or PIE, ARM or Thumb, lazy
// or "-z now", short or long PLT entries) that uses it against the armhf C library.
// Every PLT entry of each output is decoded and must load its own GOT slot, named by
// one JUMP_SLOT relocation; the dynamic relocations mean what ld.lld's link of the same
// objects has (type and symbol); and the program runs under qemu-arm-static printing
// what its source computes. Without the sysroot or qemu the affected checks are skipped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/raw_elf32.h"

namespace {

std::string fixture(const std::string &name) { return std::string(PLTRUN_FIXTURES) + "/" + name; }
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
const std::string kSysroot = ARMHF_SYSROOT;
const std::string kLib = kSysroot + "/usr/lib/arm-linux-gnueabihf";
const std::string kSlib = kSysroot + "/lib/arm-linux-gnueabihf";
bool have_sysroot() { return exists(kSlib + "/libc.so.6") && exists(kLib + "/crt1.o"); }

// A linked file read by hand: its relocations by section name with the names of their
// ".dynsym" symbols, and its ".dynamic" tags.
struct Elf : armtest::RawElf32 {
  using RawElf32::RawElf32;
  std::vector<Rel> relocs(const std::string &section) const {
    const Section *s = find(section);
    return s ? rels(*s) : std::vector<Rel>{};
  }
  // The value of the first ".dynamic" entry with this tag, or 0.
  uint32_t dynamic_tag(uint32_t t) const { return tag(t).value_or(0); }
  // Every dynamic relocation as "type symbol", sorted.
  std::vector<std::string> dynamic_relocs() const {
    std::vector<std::string> out;
    for (const Section &s : sections) {
      if (s.type != 9 || s.addr == 0) continue;  // SHT_REL, allocated
      for (const Rel &r : rels(s)) out.push_back(std::to_string(r.type) + " " + r.symbol);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The GOT slot an ARM ".plt" entry loads (short or long form), or 0.
uint32_t arm_entry_slot(const Elf &e, uint32_t entry) {
  uint32_t ip = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const uint32_t w = e.word(entry + 4 * i).value_or(0);
    const unsigned rot = 2 * ((w >> 8) & 0xf);
    const uint32_t imm = w & 0xff;
    const uint32_t value = rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
    if ((w & 0xfffff000) == 0xe28fc000)
      ip = entry + 4 * i + 8 + value;
    else if ((w & 0xfffff000) == 0xe28cc000)
      ip += value;
    else if ((w & 0xfffff000) == 0xe5bcf000)
      return ip + (w & 0xfff);
    else
      return 0;
  }
  return 0;
}

// Walks ".plt" after its 20-byte header: each entry (with an optional Thumb stub) must
// load a slot that one JUMP_SLOT relocation names, and no two entries share one.
void check_plt(const Elf &e, const char *what) {
  SCOPED_TRACE(what);
  const Elf::Section *plt = e.find(".plt");
  ASSERT_NE(plt, nullptr);
  std::vector<Elf::Rel> slots = e.relocs(".rel.plt");
  std::map<uint32_t, int> uses;
  for (const Elf::Rel &r : slots) {
    EXPECT_EQ(r.type, 22u);
    uses[r.offset] = 0;
  }
  EXPECT_EQ(e.word(plt->addr).value_or(0), 0xe52de004u);  // the ARM header
  unsigned entries = 0;
  for (uint32_t at = plt->addr + 20; at < plt->addr + plt->size;) {
    if (e.half(at) == 0x4778) at += 4;
    const uint32_t slot = arm_entry_slot(e, at);
    ASSERT_NE(slot, 0u) << std::hex << at;
    ASSERT_EQ(uses.count(slot), 1u) << std::hex << slot;
    ++uses[slot];
    ++entries;
    const bool long_form = (e.word(at).value_or(0) & 0xfffff000) == 0xe28fc000 &&
                           (e.word(at).value_or(0) & 0xf00) == 0x200;
    at += long_form ? 16 : 12;
  }
  EXPECT_EQ(entries, slots.size());
  for (const auto &[slot, n] : uses) EXPECT_EQ(n, 1) << std::hex << slot;
}

testrun::Result tov_link(const std::vector<std::string> &args) {
  std::vector<std::string> all{"--target", "elf32-littlearm"};
  all.insert(all.end(), args.begin(), args.end());
  return testrun::run(TOV_LINK_PATH, all);
}

bool lld_link(const std::vector<std::string> &args) {
  const std::string lld = LD_LLD_PATH;
  if (lld.empty() || !exists(lld)) return false;
  return testrun::run(lld, args).status == 0;
}

struct Row {
  const char *name;
  const char *lib;
  const char *main;
  std::vector<std::string> options;
  const char *crt1;
};

TEST(ArmPltRun, ProgramsUsingASharedLibraryRunAndMeanWhatLldsLinksMean) {
  if (!have_sysroot()) GTEST_SKIP() << "no armhf sysroot in " << kSysroot;
  const std::string qemu = QEMU_ARM_PATH;
  const Row rows[] = {
      {"arm", "lib-arm.o", "main-arm.o", {}, "crt1.o"},
      {"arm-now", "lib-arm.o", "main-arm.o", {"-z", "now"}, "crt1.o"},
      {"arm-long", "lib-arm.o", "main-arm.o", {"--long-plt"}, "crt1.o"},
      {"thumb-pie", "lib-thumb.o", "main-thumb-pie.o", {"-pie"}, "Scrt1.o"},
      {"arm-pie", "lib-arm.o", "main-arm-pie.o", {"-pie"}, "Scrt1.o"},
      {"thumb", "lib-thumb.o", "main-thumb.o", {}, "crt1.o"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = testrun::scratch_dir(std::string("arm-pltrun-") + row.name);
    const std::string lib = dir + "/libx.so", prog = dir + "/prog";
    const std::string lld_dir = dir + "/lld";
    testrun::Result r = tov_link({"-shared", "-soname", "libx.so", "-o", lib, fixture(row.lib),
                                  kSlib + "/ld-linux-armhf.so.3"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> args = row.options;
    const std::vector<std::string> inputs{kLib + "/" + row.crt1,
                                          kLib + "/crti.o",
                                          fixture(row.main),
                                          lib,
                                          kSlib + "/libc.so.6",
                                          kLib + "/libc_nonshared.a",
                                          kSlib + "/ld-linux-armhf.so.3",
                                          kLib + "/crtn.o"};
    std::vector<std::string> link_args = args;
    link_args.insert(link_args.end(), {"--dynamic-linker", "/lib/ld-linux-armhf.so.3", "-o", prog});
    link_args.insert(link_args.end(), inputs.begin(), inputs.end());
    r = tov_link(link_args);
    ASSERT_EQ(r.status, 0) << r.err;

    const Elf ours_lib(lib), ours_prog(prog);
    check_plt(ours_lib, "library");
    check_plt(ours_prog, "program");

    // ld.lld's links of the same objects: the same dynamic relocations by type and
    // symbol (ld.lld's RELATIVE count may differ with its own layout choices, so only
    // the named ones are compared).
    testrun::run("/bin/mkdir", {"-p", lld_dir});
    const std::string lld_lib = lld_dir + "/libx.so", lld_prog = lld_dir + "/prog";
    if (lld_link({"-shared", "-soname", "libx.so", "-o", lld_lib, fixture(row.lib)})) {
      std::vector<std::string> lld_args = args;
      if (std::find(lld_args.begin(), lld_args.end(), "--long-plt") != lld_args.end())
        lld_args.erase(std::find(lld_args.begin(), lld_args.end(), "--long-plt"));
      lld_args.insert(lld_args.end(),
                      {"--dynamic-linker", "/lib/ld-linux-armhf.so.3", "-o", lld_prog});
      for (const std::string &in : inputs) lld_args.push_back(in == lib ? lld_lib : in);
      ASSERT_TRUE(lld_link(lld_args));
      // crti.o's weak "__gmon_start__" stays undefined: ld.lld exports it and binds it at
      // run time, tov_link resolves it to zero (its undefined-weak policy), so it is left
      // out.
      auto named = [](const Elf &e) {
        std::vector<std::string> out;
        for (const std::string &s : e.dynamic_relocs())
          if (s.rfind("23 ", 0) != 0 && s.find(" __gmon_start__") == std::string::npos)
            out.push_back(s);
        return out;
      };
      EXPECT_EQ(named(ours_lib), named(Elf(lld_lib)));
      EXPECT_EQ(named(ours_prog), named(Elf(lld_prog)));
    }

    if (qemu.empty() || !exists(qemu)) continue;
    // Our program with our library, and each with ld.lld's other half.
    auto run = [&](const std::string &program, const std::string &library_dir) {
      SCOPED_TRACE(program + " with " + library_dir);
      testrun::Options options;
      options.env.push_back("QEMU_LD_PREFIX=" + kSysroot);
      options.env.push_back("LD_LIBRARY_PATH=" + library_dir);
      const testrun::Result result = testrun::run(qemu, {program}, options);
      EXPECT_EQ(result.out, "6 3 7 9\n") << result.err;
      EXPECT_EQ(result.status, 9);
    };
    run(prog, dir);
    if (exists(lld_prog)) {
      run(prog, lld_dir);
      run(lld_prog, dir);
    }
  }
}

// A Thumb-only library's PLT: the Thumb-2 header, whose lazy jump loads GOT[2]
// (.got.plt + 8), and 16-byte entries whose MOVW/MOVT pair reaches their slots, which
// hold the header's address with bit 0 until bound.
TEST(ArmPltRun, ThumbOnlyLibraryHasTheThumb2Plt) {
  const std::string dir = testrun::scratch_dir("arm-pltrun-m");
  const std::string dep = dir + "/libmdep.so", lib = dir + "/libmuse.so";
  testrun::Result r = tov_link({"-shared", "-soname", "libmdep.so", "-o", dep, fixture("mdep.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tov_link({"-shared", "-soname", "libmuse.so", "-o", lib, fixture("muse.o"), dep});
  ASSERT_EQ(r.status, 0) << r.err;
  const Elf e(lib);
  const Elf::Section *plt = e.find(".plt");
  ASSERT_TRUE(plt);
  // ".got.plt" may share an output section with ".got": DT_PLTGOT says where it is.
  const uint32_t got_plt = e.dynamic_tag(3);
  ASSERT_NE(got_plt, 0u);
  ASSERT_EQ(plt->size, 32u);  // header and one entry
  const uint32_t p = plt->addr;
  EXPECT_EQ(e.half(p), 0xb500u);
  EXPECT_EQ(e.half(p + 2), 0xf8dfu);
  EXPECT_EQ(e.half(p + 6), 0x44feu);
  // ldr.w lr, [pc, #8] reads .plt + 12; add lr, pc adds .plt + 10; ldr.w pc, [lr, #8]!.
  EXPECT_EQ(e.word(p + 12).value_or(0) + (p + 10) + 8, got_plt + 8);
  auto imm16 = [](uint32_t first, uint32_t second) {
    return ((first & 0xf) << 12) | (((first >> 10) & 1) << 11) | (((second >> 12) & 7) << 8) |
           (second & 0xff);
  };
  const uint32_t entry = p + 16;
  const uint32_t d =
      imm16(e.half(entry), e.half(entry + 2)) | (imm16(e.half(entry + 4), e.half(entry + 6)) << 16);
  const uint32_t slot = entry + 8 + 4 + d;  // add ip, pc at entry + 8
  const std::vector<Elf::Rel> relocs = e.relocs(".rel.plt");
  ASSERT_EQ(relocs.size(), 1u);
  EXPECT_EQ(relocs[0].offset, slot);
  EXPECT_EQ(relocs[0].symbol, "ext");
  EXPECT_EQ(e.word(slot).value_or(0), p | 1);
}

// Without BLX (ARMv4T) a Thumb call goes to the Thumb stub (bx pc; b .-2) in front of the
// ARM entry, whose slot still holds the PLT header's address.
TEST(ArmPltRun, ThumbCallWithoutBlxEntersThroughTheStub) {
  const std::string dir = testrun::scratch_dir("arm-pltrun-v4t");
  const std::string dep = dir + "/libmdep.so", lib = dir + "/libmuse.so";
  testrun::Result r =
      tov_link({"-shared", "-soname", "libmdep.so", "-o", dep, fixture("mdep-v4t.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tov_link({"-shared", "-soname", "libmuse.so", "-o", lib, fixture("muse-v4t.o"), dep});
  ASSERT_EQ(r.status, 0) << r.err;
  const Elf e(lib);
  check_plt(e, "v4t library");
  const Elf::Section *plt = e.find(".plt");
  const Elf::Section *text = e.find(".text");
  ASSERT_TRUE(plt && text);
  EXPECT_EQ(plt->size, 20u + 4 + 12);
  const uint32_t stub = plt->addr + 20;
  EXPECT_EQ(e.half(stub), 0x4778u);
  EXPECT_EQ(e.half(stub + 2), 0xe7fdu);
  // The Thumb BL of `use` (the first 32-bit BL in .text) lands on the stub.
  bool found = false;
  for (uint32_t at = text->addr; at + 4 <= text->addr + text->size && !found; at += 2) {
    const uint32_t upper = e.half(at), lower = e.half(at + 2);
    if ((upper & 0xf800) != 0xf000 || (lower & 0xd000) != 0xd000) continue;
    const uint32_t s = (upper >> 10) & 1;
    const uint32_t i1 = ~(((lower >> 13) & 1) ^ s) & 1, i2 = ~(((lower >> 11) & 1) ^ s) & 1;
    int32_t offset = static_cast<int32_t>((s << 24) | (i1 << 23) | (i2 << 22) |
                                          ((upper & 0x3ff) << 12) | ((lower & 0x7ff) << 1));
    if (s) offset -= 1 << 25;
    EXPECT_EQ(at + 4 + static_cast<uint32_t>(offset), stub);
    found = true;
  }
  EXPECT_TRUE(found);
  const std::vector<Elf::Rel> relocs = e.relocs(".rel.plt");
  ASSERT_EQ(relocs.size(), 1u);
  EXPECT_EQ(e.word(relocs[0].offset).value_or(0), plt->addr);
}

// C++ programs with iostreams and an exception, a dynamic executable (ARM) and a PIE
// (Thumb), against libstdc++, libm, libgcc_s and libc; TARGET2 is GOT_PREL as on Linux.
TEST(ArmPltRun, CxxProgramsWithExceptionsAndIostreamsRun) {
  if (!have_sysroot() || !exists(fixture("io-arm.o"))) GTEST_SKIP() << "no armhf sysroot";
  const std::string qemu = QEMU_ARM_PATH;
  const std::string gcc = kSysroot + "/usr/lib/gcc/arm-linux-gnueabihf/12";
  struct Cxx {
    const char *object;
    std::vector<std::string> options;
    const char *crt1, *begin, *end;
  } rows[] = {{"io-arm.o", {}, "crt1.o", "crtbegin.o", "crtend.o"},
              {"io-thumb-pie.o", {"-pie"}, "Scrt1.o", "crtbeginS.o", "crtendS.o"}};
  for (const Cxx &row : rows) {
    SCOPED_TRACE(row.object);
    const std::string prog =
        testrun::scratch_dir("arm-pltrun-cxx") + "/" + std::string(row.object) + ".elf";
    std::vector<std::string> args = row.options;
    args.insert(args.end(),
                {"--target2=got-rel", "--dynamic-linker", "/lib/ld-linux-armhf.so.3", "-o", prog,
                 kLib + "/" + row.crt1, kLib + "/crti.o", gcc + "/" + row.begin,
                 fixture(row.object), kLib + "/libstdc++.so.6", kSlib + "/libm.so.6",
                 kSlib + "/libgcc_s.so.1", kSlib + "/libc.so.6", kLib + "/libc_nonshared.a",
                 kSlib + "/ld-linux-armhf.so.3", gcc + "/" + row.end, kLib + "/crtn.o"});
    const testrun::Result r = tov_link(args);
    ASSERT_EQ(r.status, 0) << r.err;
    check_plt(Elf(prog), row.object);
    if (qemu.empty() || !exists(qemu)) continue;
    testrun::Options options;
    options.env.push_back("QEMU_LD_PREFIX=" + kSysroot);
    options.env.push_back("LD_LIBRARY_PATH=" + kSlib + ":" + kLib);
    const testrun::Result run = testrun::run(qemu, {prog}, options);
    EXPECT_EQ(run.out, "f(1) 1\ncaught big 3\n") << run.err;
    EXPECT_EQ(run.status, 3);
  }
}

}  // namespace
