// Thread-local variables across an ARM shared library and the executable using it, in
// every model, linked by tov_link and, where it can, by ld.lld: general dynamic (exported
// and static variables), local dynamic, initial exec in the library (DF_STATIC_TLS) and
// in the executable, local exec in the executable, and TLS descriptors (ARM and Thumb
// calls and sequences) kept in the library with their trampolines and relaxed in the
// executable. The programs run under qemu-arm-static against the armhf C library and
// print the values their sources compute; the TLS dynamic relocations agree with
// ld.lld's links (ld.lld refuses descriptors: those links are checked against the
// relocations their sources need). Also the refused-relocation messages of dynamic links.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/raw_elf32.h"
#include "tests/tov/arm/arm_stub_eval.h"

namespace {

std::string fixture(const std::string &name) { return std::string(DYNTLS_FIXTURES) + "/" + name; }
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
const std::string kSysroot = ARMHF_SYSROOT;
const std::string kLib = kSysroot + "/usr/lib/arm-linux-gnueabihf";
const std::string kSlib = kSysroot + "/lib/arm-linux-gnueabihf";
const std::string kLoader = kSlib + "/ld-linux-armhf.so.3";
bool have_sysroot() { return exists(kSlib + "/libc.so.6") && exists(kLib + "/crt1.o"); }
bool have_qemu() { return std::string(QEMU_ARM_PATH) != "" && exists(QEMU_ARM_PATH); }
bool have_lld() { return std::string(LD_LLD_PATH) != "" && exists(LD_LLD_PATH); }

constexpr uint32_t DT_FLAGS = 30, DT_PLTGOT = 3, DT_TLSDESC_PLT = 0x6ffffef6,
                   DT_TLSDESC_GOT = 0x6ffffef7, DF_STATIC_TLS = 0x10;

// A linked file read by hand, with its TLS dynamic relocations.
struct Elf : armtest::RawElf32 {
  using RawElf32::RawElf32;
  // The TLS dynamic relocations (TLS_DESC, DTPMOD32, DTPOFF32, TPOFF32) as "type symbol",
  // sorted.
  std::vector<std::string> tls_relocs() const {
    std::vector<std::string> out;
    for (const Section &s : sections) {
      if (s.type != 9 || s.addr == 0) continue;  // SHT_REL, allocated
      for (const Rel &r : rels(s))
        if (r.type == 13 || (r.type >= 17 && r.type <= 19))
          out.push_back(std::to_string(r.type) + " " + r.symbol);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

testrun::Result tov_link(const std::vector<std::string> &args) {
  std::vector<std::string> all{"--target", "elf32-littlearm"};
  all.insert(all.end(), args.begin(), args.end());
  return testrun::run(TOV_LINK_PATH, all);
}

testrun::Result lld_link(const std::vector<std::string> &args) {
  return testrun::run(LD_LLD_PATH, args);
}

// The inputs of a program around its own objects and its library.
std::vector<std::string> program_inputs(bool pie, const std::vector<std::string> &objects,
                                        const std::string &library) {
  std::vector<std::string> in{kLib + "/" + (pie ? "Scrt1.o" : "crt1.o"), kLib + "/crti.o"};
  in.insert(in.end(), objects.begin(), objects.end());
  in.insert(in.end(),
            {library, kSlib + "/libc.so.6", kLib + "/libc_nonshared.a", kLoader, kLib + "/crtn.o"});
  return in;
}

std::vector<std::string> program_args(bool pie, const std::string &out,
                                      const std::vector<std::string> &objects,
                                      const std::string &library) {
  std::vector<std::string> args;
  if (pie) args.push_back("-pie");
  args.insert(args.end(), {"--dynamic-linker", "/lib/ld-linux-armhf.so.3", "-o", out});
  const std::vector<std::string> in = program_inputs(pie, objects, library);
  args.insert(args.end(), in.begin(), in.end());
  return args;
}

// Runs a program with its library directory; the output and exit status.
testrun::Result run_program(const std::string &program, const std::string &library_dir) {
  testrun::Options options;
  options.env.push_back("QEMU_LD_PREFIX=" + kSysroot);
  options.env.push_back("LD_LIBRARY_PATH=" + library_dir);
  return testrun::run(QEMU_ARM_PATH, {program}, options);
}

// What main.c prints: the library's variables after the executable changed them (general
// dynamic and initial exec on both sides), the library's static variable, the local
// dynamic pair (21 + 22 * 128), and the executable's own local-exec variables.
const char kCoreOutput[] = "111 8 36 1017 2837 36 1128\n";

struct CoreRow {
  const char *name;
  const char *lib;
  const char *main;
  bool pie;
};

TEST(ArmDynTlsRun, EveryModelRunsAndMatchesLldsLinks) {
  if (!have_sysroot()) GTEST_SKIP() << "no armhf sysroot in " << kSysroot;
  const CoreRow rows[] = {{"arm-pie", "lib.o", "main.o", true},
                          {"arm-exec", "lib.o", "main.o", false},
                          {"thumb-pie", "lib-thumb.o", "main-thumb.o", true},
                          {"thumb-exec", "lib-thumb.o", "main-thumb.o", false}};
  for (const CoreRow &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = testrun::scratch_dir(std::string("arm-dyntls-") + row.name);
    const std::string lld_dir = dir + "/lld";
    testrun::run("/bin/mkdir", {"-p", lld_dir});
    const std::string lib = dir + "/libt.so", prog = dir + "/prog";
    const std::vector<std::string> lib_objects{fixture(row.lib), fixture("libld.o")};
    std::vector<std::string> args{"-shared", "-soname", "libt.so", "-o", lib};
    args.insert(args.end(), lib_objects.begin(), lib_objects.end());
    args.push_back(kLoader);
    testrun::Result r = tov_link(args);
    ASSERT_EQ(r.status, 0) << r.err;
    r = tov_link(program_args(row.pie, prog, {fixture(row.main)}, lib));
    ASSERT_EQ(r.status, 0) << r.err;
    const Elf ours_lib(lib), ours_prog(prog);
    // Initial exec in the library needs the static TLS block.
    ASSERT_TRUE(ours_lib.tag(DT_FLAGS).has_value());
    EXPECT_EQ(*ours_lib.tag(DT_FLAGS) & DF_STATIC_TLS, DF_STATIC_TLS);
    EXPECT_FALSE(ours_lib.tag(DT_TLSDESC_PLT).has_value());
    // Local dynamic alone does not.
    r = tov_link({"-shared", "-o", dir + "/libld.so", fixture("libld.o"), kLoader});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Elf(dir + "/libld.so").tag(DT_FLAGS).value_or(0) & DF_STATIC_TLS, 0u);

    std::string lld_lib, lld_prog;
    if (have_lld()) {
      lld_lib = lld_dir + "/libt.so";
      lld_prog = lld_dir + "/prog";
      std::vector<std::string> lld_args{"-shared", "-soname", "libt.so", "-o", lld_lib};
      lld_args.insert(lld_args.end(), lib_objects.begin(), lib_objects.end());
      r = lld_link(lld_args);
      ASSERT_EQ(r.status, 0) << r.err;
      r = lld_link(program_args(row.pie, lld_prog, {fixture(row.main)}, lld_lib));
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ours_lib.tls_relocs(), Elf(lld_lib).tls_relocs());
      EXPECT_EQ(ours_prog.tls_relocs(), Elf(lld_prog).tls_relocs());
    }
    if (!have_qemu()) continue;
    // Ours with ours, and each with ld.lld's other half; all print what the sources say.
    std::vector<std::pair<std::string, std::string>> runs{{prog, dir}};
    if (have_lld())
      runs.insert(runs.end(), {{prog, lld_dir}, {lld_prog, dir}, {lld_prog, lld_dir}});
    for (const auto &[program, library_dir] : runs) {
      SCOPED_TRACE(program + " with " + library_dir);
      const testrun::Result result = run_program(program, library_dir);
      EXPECT_EQ(result.out, kCoreOutput) << result.err;
      EXPECT_EQ(result.status, 0);
    }
  }
}

// Decodes the descriptor trampoline at DT_TLSDESC_PLT: its code words, and the two data
// words that reach DT_TLSDESC_GOT and ".got.plt" from it.
void check_descriptor_trampoline(const Elf &e) {
  const std::optional<uint32_t> plt = e.tag(DT_TLSDESC_PLT), got = e.tag(DT_TLSDESC_GOT);
  const std::optional<uint32_t> got_plt = e.tag(DT_PLTGOT);
  ASSERT_TRUE(plt && got && got_plt);
  const Elf::Section *plt_section = e.find(".plt");
  ASSERT_NE(plt_section, nullptr);
  EXPECT_EQ(e.holding(*plt), plt_section);
  const Elf::Section *got_section = e.holding(*got);
  ASSERT_NE(got_section, nullptr);
  EXPECT_EQ(got_section->name, ".got");
  const uint32_t code[] = {0xe52d2004, 0xe59f200c, 0xe59f100c, 0xe79f2002, 0xe081100f, 0xe12fff12};
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(e.word(*plt + 4 * i).value_or(0), code[i]) << i;
  EXPECT_EQ(e.word(*plt + 24).value_or(0), *got - *plt - 20);
  EXPECT_EQ(e.word(*plt + 28).value_or(0), *got_plt - *plt - 24);
}

// The address of the TLS call trampoline (add r0, lr, r0; ldr r1, [r0, #4]; bx r1) in
// ".plt", or 0.
uint32_t call_trampoline(const Elf &e) {
  const Elf::Section *plt = e.find(".plt");
  if (!plt) return 0;
  for (uint32_t at = plt->addr; at + 12 <= plt->addr + plt->size; at += 4)
    if (e.word(at) == 0xe08e0000u && e.word(at + 4) == 0xe5901004u && e.word(at + 8) == 0xe12fff11u)
      return at;
  return 0;
}
bool has_call_trampoline(const Elf &e) { return call_trampoline(e) != 0; }

// The ARM calls in ".text" that reach `target`: BL words, and BLX words (which would
// enter it in Thumb state).
void count_arm_calls(const Elf &e, uint32_t target, unsigned *bl, unsigned *blx) {
  *bl = *blx = 0;
  const Elf::Section *text = e.find(".text");
  if (!text) return;
  for (uint32_t at = text->addr; at + 4 <= text->addr + text->size; at += 4) {
    const uint32_t w = e.word(at).value_or(0);
    const uint32_t imm = (w & 0xffffff) << 2;
    const uint32_t offset = (imm & 0x2000000) ? imm | 0xfc000000 : imm;
    if ((w >> 24) == 0xeb && at + 8 + offset == target) ++*bl;
    if ((w >> 25) == 0x7d && at + 8 + offset + ((w >> 23) & 2) == target) ++*blx;
  }
}

// The two words of every descriptor that a TLS_DESC relocation of ".rel.plt" names:
// lazily bound, 0x80000000 with the symbol's index for a global and the variable's offset
// in the TLS block for a local; bound at load time, 0 for a global.
void check_descriptor_words(const Elf &e, bool now, uint32_t local_offset) {
  const Elf::Section *rel = e.find(".rel.plt");
  ASSERT_NE(rel, nullptr);
  unsigned descriptors = 0;
  for (uint32_t at = 0; at + 8 <= rel->size; at += 8) {
    const uint32_t where = e.u32(rel->offset + at), info = e.u32(rel->offset + at + 4);
    if ((info & 0xff) != 13) continue;
    ++descriptors;
    const uint32_t symbol = info >> 8;
    const uint32_t first = symbol == 0 ? local_offset : now ? 0 : 0x80000000u | symbol;
    EXPECT_EQ(e.word(where).value_or(~0u), first) << symbol;
    EXPECT_EQ(e.word(where + 4).value_or(~0u), 0u) << symbol;
  }
  EXPECT_EQ(descriptors, 4u);
}

TEST(ArmDynTlsRun, DescriptorsKeptInTheLibraryAndRelaxedInTheExecutable) {
  if (!have_sysroot()) GTEST_SKIP() << "no armhf sysroot in " << kSysroot;
  const std::string dir = testrun::scratch_dir("arm-dyntls-desc");
  const std::string lib = dir + "/libt.so";
  testrun::Result r = tov_link({"-shared", "-soname", "libt.so", "-o", lib, fixture("lib.o"),
                                fixture("libld.o"), fixture("libdesc.o"), kLoader});
  ASSERT_EQ(r.status, 0) << r.err;
  const Elf ours_lib(lib);
  // lib.c's variables and the local-dynamic module, then one descriptor per variable that
  // a descriptor sequence names (lib_gd has a general-dynamic pair as well).
  const std::vector<std::string> expected_lib{"13 ",       "13 lib_da", "13 lib_db", "13 lib_gd",
                                              "17 ",       "17 ",       "17 lib_gd", "17 lib_x",
                                              "18 lib_gd", "18 lib_x",  "19 ",       "19 lib_ie"};
  EXPECT_EQ(ours_lib.tls_relocs(), expected_lib);
  check_descriptor_trampoline(ours_lib);
  // desc_l follows lib.o's five words, libld.o's two and lib_da in the TLS block.
  check_descriptor_words(ours_lib, false, 0x20);
  // The ARM TLS call reaches the ARM trampoline with BL.
  const uint32_t trampoline = call_trampoline(ours_lib);
  ASSERT_NE(trampoline, 0u);
  unsigned bl = 0, blx = 0;
  count_arm_calls(ours_lib, trampoline, &bl, &blx);
  EXPECT_EQ(bl, 1u);
  EXPECT_EQ(blx, 0u);
  EXPECT_EQ(ours_lib.tag(DT_FLAGS).value_or(0) & DF_STATIC_TLS, DF_STATIC_TLS);
  if (have_lld()) {
    // ld.lld 14 refuses the descriptor relocations, so this link has no reference.
    r = lld_link({"-shared", "-o", dir + "/lld-libt.so", fixture("libdesc.o")});
    EXPECT_NE(r.status, 0);
  }

  // Bound at load time ("-z now"): no lazy trampoline, the same descriptors.
  const std::string now_dir = dir + "/now";
  testrun::run("/bin/mkdir", {"-p", now_dir});
  r = tov_link({"-shared", "-z", "now", "-soname", "libt.so", "-o", now_dir + "/libt.so",
                fixture("lib.o"), fixture("libld.o"), fixture("libdesc.o"), kLoader});
  ASSERT_EQ(r.status, 0) << r.err;
  const Elf now_lib(now_dir + "/libt.so");
  EXPECT_EQ(now_lib.tls_relocs(), expected_lib);
  EXPECT_FALSE(now_lib.tag(DT_TLSDESC_PLT).has_value());
  check_descriptor_words(now_lib, true, 0x20);

  for (const bool pie : {true, false}) {
    SCOPED_TRACE(pie ? "pie" : "exec");
    const std::string prog = dir + (pie ? "/prog-pie" : "/prog");
    r = tov_link(program_args(pie, prog, {fixture("main-desc.o"), fixture("exedesc.o")}, lib));
    ASSERT_EQ(r.status, 0) << r.err;
    const Elf ours_prog(prog);
    // The library's variables become initial exec, the executable's own need nothing.
    EXPECT_EQ(ours_prog.tls_relocs(), (std::vector<std::string>{"19 lib_da", "19 lib_db"}));
    EXPECT_FALSE(ours_prog.tag(DT_TLSDESC_PLT).has_value());
    EXPECT_FALSE(ours_prog.tag(DT_TLSDESC_GOT).has_value());
    EXPECT_FALSE(has_call_trampoline(ours_prog));
    if (!have_qemu()) continue;
    for (const std::string &library_dir : {dir, now_dir}) {
      SCOPED_TRACE(library_dir);
      const testrun::Result result = run_program(prog, library_dir);
      EXPECT_EQ(result.out, "41 43 45 11 41 51 53 45\n") << result.err;
      EXPECT_EQ(result.status, 0);
    }
  }
}

// A library whose code lies 64 MiB from its ".plt": its ARM and Thumb TLS calls, and its
// calls of __tls_get_addr, are out of reach of the trampoline and the PLT and go through
// the stubs the sizing made, so no TLS call reaches the trampoline directly, every one
// reaches it through a stub, and a program using the library prints what the near one
// gives.
TEST(ArmDynTlsRun, FarTrampolineAndPltAreReachedThroughStubs) {
  if (!have_sysroot()) GTEST_SKIP() << "no armhf sysroot in " << kSysroot;
  const std::string dir = testrun::scratch_dir("arm-dyntls-far");
  const std::string lib = dir + "/libt.so";
  testrun::Result r =
      tov_link({"-shared", "-soname", "libt.so", "--section-start", ".text=0x4000000", "-o", lib,
                fixture("lib.o"), fixture("libld.o"), fixture("libdesc.o"), kLoader});
  ASSERT_EQ(r.status, 0) << r.err;
  const Elf ours_lib(lib);
  const uint32_t trampoline = call_trampoline(ours_lib);
  ASSERT_NE(trampoline, 0u);
  unsigned bl = 0, blx = 0;
  count_arm_calls(ours_lib, trampoline, &bl, &blx);
  EXPECT_EQ(bl + blx, 0u);
  armstubeval::Image image;
  image.word = [&](uint64_t at) { return ours_lib.word(static_cast<uint32_t>(at)); };
  image.half = [&](uint64_t at) -> std::optional<uint32_t> {
    const auto w = ours_lib.word(static_cast<uint32_t>(at & ~uint64_t{3}));
    if (!w) return std::nullopt;
    return (at & 2) ? *w >> 16 : *w & 0xffff;
  };
  image.function_at = [&](uint64_t at) { return at == trampoline ? std::string("tramp") : ""; };
  const Elf::Section *text = ours_lib.find(".text");
  ASSERT_NE(text, nullptr);
  unsigned reached = 0;
  for (uint32_t at = text->addr; at + 4 <= text->addr + text->size; at += 2) {
    const uint32_t w = ours_lib.word(at & ~3u).value_or(0);
    const bool arm = (at & 3) == 0 && (w >> 24) == 0xeb;
    const uint32_t upper = (at & 2) ? w >> 16 : w & 0xffff;
    const bool thumb = (upper & 0xf800) == 0xf000;
    if (!arm && !thumb) continue;
    const armstubeval::Reached to = armstubeval::follow(image, at, !arm);
    if (to.name != "tramp") continue;
    EXPECT_FALSE(to.thumb) << std::hex << at;
    EXPECT_GT(to.steps, 1) << std::hex << at;  // through a stub, not the call alone
    ++reached;
  }
  EXPECT_EQ(reached, 2u);  // the ARM and the Thumb TLS call
  if (!have_qemu()) return;
  const std::string prog = dir + "/prog";
  r = tov_link(program_args(false, prog, {fixture("main-desc.o"), fixture("exedesc.o")}, lib));
  ASSERT_EQ(r.status, 0) << r.err;
  const testrun::Result result = run_program(prog, dir);
  EXPECT_EQ(result.out, "41 43 45 11 41 51 53 45\n") << result.err;
  EXPECT_EQ(result.status, 0);
}

// Each refused relocation of a dynamic link reports its message once.
TEST(ArmDynTlsMessages, RefusedRelocationsOfDynamicLinks) {
  const std::string dir = testrun::scratch_dir("arm-dyntls-messages");
  const std::string lib = dir + "/libt.so";
  testrun::Result r = tov_link(
      {"-shared", "-soname", "libt.so", "-o", lib, fixture("lib.o"), fixture("libld.o"), kLoader});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string thumb1_lib = dir + "/libthumb1.so";
  r = tov_link({"-shared", "-o", thumb1_lib, fixture("thumb1dep.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"rel32-shared",
       {"-shared", fixture("rel32.o"), lib},
       fixture("rel32.o") +
           ": relocation R_ARM_REL32 against external or undefined symbol `lib_x_get' can not be "
           "used when making a shared object; recompile with -fPIC\n"},
      {"rel32-pie",
       {"-pie", "-e", "word", fixture("rel32.o"), lib},
       fixture("rel32.o") +
           ": relocation R_ARM_REL32 against external or undefined symbol `lib_x_get' can not be "
           "used when making a PIE executable; recompile with -fPIC\n"},
      {"thumb1-plt",
       {"-shared", fixture("thumb1.o"), thumb1_lib},
       dir + "/thumb1-plt.so: warning: thumb-1 mode PLT generation not currently supported\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-o", dir + "/" + c.name + ".so"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = tov_link(args);
    EXPECT_EQ(r.status, 1);
    const std::string expected = "tov_link: " + c.message;
    const size_t at = r.err.find(expected);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(expected, at + 1), std::string::npos) << r.err;
  }
}

}  // namespace
