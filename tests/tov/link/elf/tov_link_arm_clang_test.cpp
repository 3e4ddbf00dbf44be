// Static links through the ARM vectors of programs clang built: one freestanding program
// (own _start, system calls through svc) for ARMv7-A with ARM and Thumb files and Thumb
// alone, ARMv5TE Thumb with ARM, ARMv6-M and big-endian ARMv7-A, each also with every
// function and object in a section of its own; and a TLS program that reaches its
// variables in every model and data through the GOT from position-independent code.
// Each link is compared with ld.lld's of the same objects relocation by relocation
// (the destination and state of every branch, the address of every data word and MOVW/MOVT
// pair, what every GOT and TLS access reaches) and as a whole by the comparison harness,
// and the little-endian programs run under qemu-arm-static with ld.lld's output and exit
// status (the big-endian ones under qemu-armeb-static with the same output). Branches
// that need a stub go through one and the programs run.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tov/link/elf/shell_command.h"
#include "tests/tov/link/compare/branch.h"
#include "tests/tov/link/compare/compare.h"
#include "tests/tov/link/compare/elf-image.h"
#include "tests/tov/link/compare/reloc-meaning.h"

namespace {

std::string fixture(const std::string &name) {
  return std::string(ARM_CLANG_FIXTURES) + "/" + name;
}

std::string scratch(const std::string &name) {
  return std::string(TOV_TEST_DATA_DIR) + "/" + name + "." + std::to_string(getpid());
}

using linkshell::exists;
using linkshell::read_file;
using linkshell::run_result;

run_result run_command(const std::string &command) {
  return linkshell::run_command(command, scratch("clang"));
}


bool have_qemu(const std::string &qemu = QEMU_ARM_PATH) { return !qemu.empty() && exists(qemu); }

std::string joined(const std::vector<std::string> &paths) {
  std::string s;
  for (const std::string &p : paths) s += " " + p;
  return s;
}

run_result tov_link(const std::string &target, const std::string &out,
                    const std::vector<std::string> &inputs) {
  return run_command(std::string(TOV_LINK_PATH) + " --target " + target + " -static -o " + out +
                     joined(inputs));
}

std::vector<std::string> meanings(const std::vector<std::string> &inputs, const std::string &path,
                                  bool fields_little = false) {
  linkcmp::Image image;
  std::string error;
  std::vector<std::string> lines;
  EXPECT_TRUE(linkcmp::load_image(path, &image, &error)) << error;
  linkcmp::RelocMeaningOptions options;
  options.fields_little = fields_little;
  EXPECT_TRUE(linkcmp::relocation_meanings(inputs, image, options, &lines, &error)) << error;
  return lines;
}

std::string lines_text(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &l : lines) s += l + "\n";
  return s;
}

bool has_line(const std::vector<std::string> &lines, const std::string &a, const std::string &b) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
  });
}

// No relocation may be left without a place, a branch or a readable field.
void expect_all_placed(const std::vector<std::string> &lines) {
  for (const std::string &l : lines)
    for (const char *bad : {"unplaced", "no branch", "unreadable", "outside", "without its"})
      EXPECT_EQ(l.find(bad), std::string::npos) << l;
}

std::vector<std::string> harness(const std::string &ours, const std::string &lld) {
  std::vector<std::string> lines;
  std::string error;
  linkcmp::CompareOptions options;
  options.label_a = "tov_link";
  options.label_b = "ld.lld";
  EXPECT_TRUE(linkcmp::compare_files(ours, lld, options, &lines, &error)) << error;
  return lines;
}

// The programs: the objects of directory NAME, in link order.
struct Program {
  const char *name;
  bool big;    // big-endian: compared, not run
  bool mixed;  // ARM and Thumb files: calls change the state
};
const Program kPrograms[] = {
    {"v7arm", false, true},    {"v7thumb", false, true},    {"v7thumbonly", false, false},
    {"v5te", false, true},     {"v6m", false, false},       {"be", true, true},
    {"v7arm-fs", false, true}, {"v7thumb-fs", false, true}, {"v7thumbonly-fs", false, false},
    {"v5te-fs", false, true},  {"v6m-fs", false, false},    {"be-fs", true, true},
};

std::vector<std::string> program_inputs(const std::string &name) {
  std::vector<std::string> v;
  for (const char *f : {"start.o", "a.o", "b.o", "out.o"}) v.push_back(fixture(name + "/" + f));
  return v;
}

const char kProgramOutput[] = "hello from the first file\nx\none\ntotal 00000201\n";
constexpr int kProgramStatus = 11;

class ClangProgram : public ::testing::TestWithParam<Program> {};

TEST_P(ClangProgram, LinksLikeLldAndRuns) {
  const Program &p = GetParam();
  const std::string out = scratch(std::string("clang-") + p.name);
  const std::vector<std::string> inputs = program_inputs(p.name);
  const std::string lld = fixture(std::string(p.name) + ".lld");
  auto r = tov_link(p.big ? "elf32-bigarm" : "elf32-littlearm", out, inputs);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // ld.lld 14 writes the relocated fields of big-endian ARM objects little-endian (code and
  // data alike, its addends read so too) in an image it marks BE32: its fields are read
  // that way. Ours is BE32 throughout.
  const std::vector<std::string> ours = meanings(inputs, out);
  const std::vector<std::string> theirs = meanings(inputs, lld, p.big);
  EXPECT_EQ(linkcmp::relocation_differences(ours, theirs, "tov_link", "ld.lld"),
            std::vector<std::string>{})
      << lines_text(ours);
  expect_all_placed(ours);
  EXPECT_GT(ours.size(), 40u);
  if (p.mixed) {
    // Calls into the other state became BLX, both ways.
    EXPECT_TRUE(has_line(ours, " CALL call ", "(Thumb)") || has_line(ours, " CALL call ", "(ARM)"))
        << lines_text(ours);
    EXPECT_TRUE(has_line(ours, "THM_CALL call 'a_inc'", "(ARM)") ||
                has_line(ours, "THM_CALL call 'b_twice'", "(ARM)") ||
                has_line(ours, "THM_CALL call 'put_str'", "(ARM)"))
        << lines_text(ours);
    EXPECT_TRUE(has_line(ours, "CALL call 'a_inc'", "") || has_line(ours, "CALL call 'b_", ""));
  }
  // A tail branch within the state, and the switch table's words into its function.
  EXPECT_TRUE(has_line(ours, "start.o:", "branch 'cstart'")) << lines_text(ours);
  const std::string name = p.name;
  if (name.rfind("v7arm", 0) == 0 || name.rfind("be", 0) == 0)
    EXPECT_TRUE(has_line(ours, "a.o:", "ABS32 word 'classify'+")) << lines_text(ours);

  // The whole image: the defined globals, the branches of every function and the data
  // objects. ld.lld's big-endian fields read wrongly there, so only the rest counts.
  std::vector<std::string> whole = harness(out, lld);
  if (p.big)
    std::erase_if(whole, [](const std::string &l) {
      return l.rfind("code at ", 0) == 0 || l.rfind("data ", 0) == 0;
    });
  EXPECT_EQ(whole, std::vector<std::string>{});

  if (p.big) {
    // ld.lld's big-endian image does not run; ours (BE32) runs as the little-endian
    // programs do.
    if (!have_qemu(QEMU_ARMEB_PATH)) {
      unlink(out.c_str());
      GTEST_SKIP() << "qemu-armeb-static is not installed: the program is linked but not run";
    }
    auto ran = run_command(std::string(QEMU_ARMEB_PATH) + " " + out);
    EXPECT_EQ(ran.status, kProgramStatus) << ran.err;
    EXPECT_EQ(ran.out, kProgramOutput);
  } else {
    if (!have_qemu()) {
      unlink(out.c_str());
      GTEST_SKIP() << "qemu-arm-static is not installed: the program is linked but not run";
    }
    auto ran = run_command(std::string(QEMU_ARM_PATH) + " " + out);
    auto ran_lld = run_command(std::string(QEMU_ARM_PATH) + " " + lld);
    EXPECT_EQ(ran.status, ran_lld.status);
    EXPECT_EQ(ran.out, ran_lld.out);
    EXPECT_EQ(ran.status, kProgramStatus) << ran.err;
    EXPECT_EQ(ran.out, kProgramOutput);
  }
  unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Architectures, ClangProgram, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program> &i) {
                           std::string n = i.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

std::vector<std::string> tls_inputs(const std::string &dir, bool descriptors) {
  std::vector<std::string> v;
  for (const char *f : {"start.o", "tls-main.o", "tls-gd.o", "tls-ld.o", "tls-ie.o", "tls-le.o",
                        "tls-ld-asm.o", "got.o", "got-asm.o", "out.o"})
    v.push_back(fixture(dir + "/" + f));
  if (descriptors) v.push_back(fixture(dir + "/tls-desc.o"));
  return v;
}

const char kTlsOutput[] =
    "gd 00000011\nle 00000222\nld 00000032\nld 00000033\nld asm 00000055\nie 00000427\n"
    "got 0000002b\ngot fn 00000009\nasm got 00000410\nsum 00000b58\n";

// The TLS program: every model relaxed for the static executable (general and local
// dynamic keep their GOT entries, with module 1), the GOT entries of -fPIC code, GOT32,
// GOTOFF32 and GOTPC; its start sets the thread pointer and copies the TLS image after
// an 8-byte TCB at the block's alignment.
TEST(ClangTls, EveryModelLinksLikeLldAndRuns) {
  const std::string out = scratch("clang-tls");
  const std::vector<std::string> inputs = tls_inputs("tls", false);
  auto r = tov_link("elf32-littlearm", out, inputs);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no soft assertion either

  const std::vector<std::string> ours = meanings(inputs, out);
  EXPECT_EQ(linkcmp::relocation_differences(ours, meanings(inputs, fixture("tls.lld")), "tov_link",
                                            "ld.lld"),
            std::vector<std::string>{})
      << lines_text(ours);
  expect_all_placed(ours);
  const std::pair<const char *, const char *> expected[] = {
      {"tls-gd.o:.text", "TLS_GD32 module 1 tls 't_init'"},
      {"tls-ld.o:.text", "TLS_GD32 module 1 tls 'ld_b'"},  // clang's local dynamic for ARM
      {"tls-ld-asm.o:.text", "TLS_LDM32 module 1"},
      {"tls-ld-asm.o:.text", "TLS_LDO32 offset of tls 'ld_asm_var'"},
      {"tls-ie.o:.text", "TLS_IE32 TP offset of tls 't_zero'"},
      {"tls-ie.o:.text", "TLS_IE32 TP offset of tls 't_big'"},
      {"tls-ie.o:.text", "TLS_IE32 TP offset of tls 't_init'"},
      {"tls-le.o:.text", "TLS_LE32 TP offset of tls 't_init'"},
      {"got.o:.text", "GOT_PREL GOT entry holding 'counter_g'"},
      {"got.o:.text", "GOT_PREL GOT entry holding 'helper'"},
      {"got-asm.o:.text", "GOTPC the GOT's origin"},
      {"got-asm.o:.text", "GOT32 GOT entry holding 'counter_g'"},
      {"got-asm.o:.text", "GOTOFF32 from the GOT's origin to 'static_value'"},
  };
  for (const auto &[where, what] : expected) EXPECT_TRUE(has_line(ours, where, what)) << what;

  // The harness reads literal-pool words of position-dependent code as addresses: the
  // GOT- and TLS-relative offsets there may fall on some address of one image only.
  std::vector<std::string> whole = harness(out, fixture("tls.lld"));
  std::erase_if(whole, [](const std::string &l) {
    return l.rfind("code at ", 0) == 0 &&
           l.find(": none in tov_link, address ") != std::string::npos;
  });
  EXPECT_EQ(whole, std::vector<std::string>{});

  if (!have_qemu()) {
    unlink(out.c_str());
    GTEST_SKIP() << "qemu-arm-static is not installed: the program is linked but not run";
  }
  auto ran = run_command(std::string(QEMU_ARM_PATH) + " " + out);
  auto ran_lld = run_command(std::string(QEMU_ARM_PATH) + " " + fixture("tls.lld"));
  EXPECT_EQ(ran.out, ran_lld.out);
  EXPECT_EQ(ran.status, ran_lld.status);
  EXPECT_EQ(ran.out, kTlsOutput);
  EXPECT_EQ(ran.status, 0xb58 & 0x7f) << ran.err;
  unlink(out.c_str());
}

// The TLS descriptor sequences (ld.lld links none of them): in the static executable the
// ARM call of a global's descriptor becomes "ldr r0, [pc, r0]" of its initial-exec entry,
// a local's call a no-op after a load of its TP offset, and the Thumb call "add r0, pc"
// and "ldr r0, [r0]"; the program then reads every variable right.
TEST(ClangTls, DescriptorSequencesAreRelaxedAndRun) {
  const std::string out = scratch("clang-tls-desc");
  auto r = tov_link("elf32-littlearm", out, tls_inputs("tls-desc", true));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  linkcmp::Image im;
  std::string error;
  ASSERT_TRUE(linkcmp::load_image(out, &im, &error)) << error;
  uint32_t arm = 0, thumb = 0, tdata = 0, tcb = 8;
  std::map<std::string, uint32_t> tls;
  for (const linkcmp::Symbol &s : im.symtab) {
    if (s.name == "desc_read") arm = s.value;
    if (s.name == "desc_read_thumb") thumb = s.value & ~1u;
    if (s.defined() && s.type == 6) tls[s.name] = s.value;
  }
  ASSERT_NE(arm, 0u);
  ASSERT_NE(thumb, 0u);
  if (const linkcmp::Section *t = im.find_section(".tdata")) {
    tdata = t->addr;
    tcb = (8 + t->align - 1) & ~(t->align - 1);
  }
  ASSERT_NE(tdata, 0u);
  auto word = [&](uint32_t a) { return linkcmp::read_word(im, a).value_or(0xdeadbeef); };
  auto half = [&](uint32_t a) { return linkcmp::read_half(im, a).value_or(0xdead); };
  // ARM, global t_init: the literal (at +0x30) plus the PC of the load at +8 is the GOT
  // entry, which holds t_init's TP offset.
  EXPECT_EQ(word(arm + 8), 0xe79f0000u);
  EXPECT_EQ(word(word(arm + 0x30) + arm + 8 + 8), tls.at("t_init") + tcb);
  // ARM, local desc_local: a no-op, and the literal is the TP offset itself.
  EXPECT_EQ(word(arm + 0x14), 0xe1a00000u);
  EXPECT_EQ(word(arm + 0x34), tls.at("desc_local") + tcb);
  // Thumb, global t_big.
  EXPECT_EQ(half(thumb + 4), 0x4478u);
  EXPECT_EQ(half(thumb + 6), 0x6800u);
  EXPECT_EQ(word(word(thumb + 0x14) + thumb + 4 + 4), tls.at("t_big") + tcb);

  if (!have_qemu()) {
    unlink(out.c_str());
    GTEST_SKIP() << "qemu-arm-static is not installed: the program is linked but not run";
  }
  auto ran = run_command(std::string(QEMU_ARM_PATH) + " " + out);
  EXPECT_EQ(ran.out,
            "gd 00000011\nle 00000222\nld 00000032\nld 00000033\nld asm 00000055\nie 00000427\n"
            "desc 00000066\ndesc thumb 00000300\n"
            "got 0000002b\ngot fn 00000009\nasm got 00000410\nsum 00000ebe\n");
  EXPECT_EQ(ran.status, 0xebe & 0x7f) << ran.err;
  unlink(out.c_str());
}

// Branches out of reach of their instruction, or into the other instruction set where
// the architecture cannot switch, go through the stubs the link makes: an ARM BL into
// Thumb code on ARMv4T (no BLX), and a Thumb BL on ARMv5TE to a function 4 MiB away (a
// 22-bit reach without Thumb-2). Each program returns its Thumb function's value.
TEST(ClangStubs, BranchesThatNeedAStubGoThroughOne) {
  const struct {
    const char *name;
    std::vector<std::string> inputs;
    int status;
  } rows[] = {
      {"v4t", {"v4t/call.o", "v4t/thumb.o"}, 3},
      {"far", {"far/near.o", "far/gap.o", "far/fn.o"}, 4},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> inputs;
    for (const std::string &f : row.inputs) inputs.push_back(fixture(f));
    const std::string out = scratch(std::string("clang-stub-") + row.name);
    auto r = tov_link("elf32-littlearm", out, inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (have_qemu())
      EXPECT_EQ(run_command(std::string(QEMU_ARM_PATH) + " " + out).status, row.status);
    unlink(out.c_str());
  }
}

}  // namespace
