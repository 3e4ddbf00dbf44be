// BE8 images: big-endian links whose instructions go out little-endian while their data
// stays big-endian. Links by tov_link of big-endian fixtures with every kind of
// linker-made code (ARM-to-Thumb glue, a BX veneer, a long-branch stub, an STM32L4XX
// veneer), read back with the library and decoded span by span of their mapping symbols;
// the same links without BE8 must decode to the same instructions read big-endian. Then
// the section writer's swap on made-up maps, the code-order store helpers, the PLT header
// probe, a VFP11 patch and unwind index tables in big-endian images, and BE8 programs run
// under qemu-armeb-static.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_insn_decode.h"
#include "tests/tov/arm/arm_link_fixture.h"
#include "tests/tov/arm/arm_linked_file.h"
#include "tov/arm/elf32-arm-final.h"
#include "tov/arm/elf32-arm-plt.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

std::string fixture(const char *name) { return std::string(BE8_FIXTURES) + "/" + name; }

testrun::Result link(const std::string &out, const char *target,
                     const std::vector<std::string> &options,
                     const std::vector<const char *> &inputs) {
  std::vector<std::string> args = {"--target", target, "-static", "-o", out};
  args.insert(args.end(), options.begin(), options.end());
  for (const char *in : inputs) args.push_back(fixture(in));
  return testrun::run(TOV_LINK_PATH, args);
}

// The instructions llvm-mc decodes from little-endian bytes, one text a line with single
// blanks; a complaint of the decoder is kept as a line of its own. (llvm-mc 14 reads
// instructions little-endian whatever the triple says, so big-endian code is turned
// before it is decoded.)
std::vector<std::string> disassemble(std::span<const unsigned char> bytes, bool thumb) {
  std::string input;
  for (unsigned char b : bytes) {
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02x ", b);
    input += hex;
  }
  testrun::Options options;
  options.input = input;
  const testrun::Result r = testrun::run(
      LLVM_MC_PATH,
      {"--disassemble", thumb ? "-triple=thumbv7em-none-eabi" : "-triple=armv7a-none-eabi"},
      options);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    start = end + 1;
    std::replace(line.begin(), line.end(), '\t', ' ');
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (line == ".text") continue;
    lines.push_back(line);
  }
  if (!r.err.empty()) lines.push_back("decoder: " + r.err);
  return lines;
}

// The bytes with each unit of `width` reversed; a tail that makes no whole unit stays.
std::vector<unsigned char> reversed_units(std::span<const unsigned char> bytes, unsigned width) {
  std::vector<unsigned char> out(bytes.begin(), bytes.end());
  for (size_t at = 0; at + width <= out.size(); at += width)
    std::reverse(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + width));
  return out;
}

// One span of a section by its mapping symbols: code decoded to texts, data as
// big-endian words.
struct Span {
  std::string section;
  uint64_t start;
  char type;
  std::vector<std::string> code;
  std::vector<uint32_t> words;
  bool operator==(const Span &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Span &s) {
  os << s.section << "+" << std::hex << s.start << " " << s.type << ":";
  for (const std::string &c : s.code) os << " [" << c << "]";
  for (uint32_t w : s.words) os << " " << w;
  return os;
}

uint32_t be32(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t le32(const unsigned char *p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// A linked output read back with the library.
class Image : public armtest::LinkedFile {
 public:
  explicit Image(const std::string &path) : LinkedFile(path, nullptr) {
    if (!ok()) return;
    big_ = file_->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
    be8_ = (elf_file_data_of(file_)->header.e_flags & EF_ARM_BE8) != 0;
  }

  bool be8() const { return be8_; }
  uint32_t flags() const { return static_cast<uint32_t>(elf_file_data_of(file_)->header.e_flags); }

  std::vector<unsigned char> contents(const char *name) const {
    asection *s = tov_lookup_section(file_, name);
    std::vector<unsigned char> bytes(s ? s->size : 0);
    if (s && !tov_get_section_contents(file_, s, bytes.data(), 0, s->size)) bytes.clear();
    return bytes;
  }
  uint64_t start_of(const char *name) const {
    asection *s = tov_lookup_section(file_, name);
    return s ? s->virtual_address : ~uint64_t{0};
  }

  // An ARM instruction, a Thumb halfword and a data word by address within a section:
  // instructions in the image's code order, data big-endian.
  uint32_t arm(const char *section, uint64_t address) const {
    const unsigned char *p = at(section, address, 4);
    return p ? (big_ && !be8_ ? be32(p) : le32(p)) : 0xdeadbeef;
  }
  uint32_t half(const char *section, uint64_t address) const {
    const unsigned char *p = at(section, address, 2);
    if (!p) return 0xdead;
    return big_ && !be8_ ? uint32_t{p[0]} << 8 | p[1] : uint32_t{p[1]} << 8 | p[0];
  }
  uint32_t data(const char *section, uint64_t address) const {
    const unsigned char *p = at(section, address, 4);
    return p ? (big_ ? be32(p) : le32(p)) : 0xdeadbeef;
  }

  // The spans of a section by its mapping symbols, code decoded as the image stores it.
  std::vector<Span> spans(const char *section) const {
    std::vector<std::pair<uint64_t, char>> marks;
    for (const auto &s : symbols_)
      if (s.section == section && armtest::is_mapping_symbol(s.name))
        marks.push_back({s.address, s.name[1]});
    std::sort(marks.begin(), marks.end());
    const std::vector<unsigned char> bytes = contents(section);
    const uint64_t base = start_of(section);
    std::vector<Span> out;
    for (size_t i = 0; i < marks.size(); ++i) {
      const uint64_t from = marks[i].first - base;
      const uint64_t to = i + 1 < marks.size() ? marks[i + 1].first - base : bytes.size();
      if (from >= to || to > bytes.size()) continue;
      std::span<const unsigned char> b(bytes.data() + from, to - from);
      Span s{section, from, marks[i].second, {}, {}};
      if (s.type == 'd') {
        for (size_t w = 0; w + 4 <= b.size(); w += 4) s.words.push_back(be32(b.data() + w));
      } else {
        const unsigned width = s.type == 'a' ? 4 : 2;
        // Big-endian code is turned to be decoded; BE8 code is little-endian already.
        const std::vector<unsigned char> little =
            big_ && !be8_ ? reversed_units(b, width)
                          : std::vector<unsigned char>(b.begin(), b.end());
        s.code = disassemble(little, s.type == 't');
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  // The span that starts at `address`, or an empty one.
  Span span_at(const char *section, uint64_t address) const {
    for (Span &s : spans(section))
      if (s.start == address - start_of(section)) return s;
    return {};
  }

 private:
  const unsigned char *at(const char *section, uint64_t address, unsigned width) const {
    cache_ = contents(section);
    const uint64_t base = start_of(section);
    if (address < base || address - base + width > cache_.size()) return nullptr;
    return cache_.data() + (address - base);
  }

  bool big_ = false;
  bool be8_ = false;
  mutable std::vector<unsigned char> cache_;
};

// ---------------------------------------------------------------------------------------
// A link with every kind of linker-made code

const std::vector<std::string> kFixes = {"--fix-v4bx-interworking", "--fix-stm32l4xx-629360",
                                         "--section-start=.far=4000000"};
const std::vector<const char *> kInputs = {"main.o", "far.o", "stm32.o"};
constexpr const char *kCodeSections[] = {".text", ".glue_7", ".v4_bx", ".far"};

std::string link_image(const char *name, bool be8, std::vector<std::string> extra = {}) {
  const std::string out = testrun::scratch_dir("arm-be8") + "/" + name;
  std::vector<std::string> options = kFixes;
  if (be8) options.push_back("--be8");
  options.insert(options.end(), extra.begin(), extra.end());
  const testrun::Result r = link(out, "elf32-bigarm", options, kInputs);
  EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  return out;
}

TEST(ArmBe8Link, CodeIsLittleEndianAndDataBigEndianByMappingSymbol) {
  const std::string path = link_image("be8", true);
  Image be8(path);
  ASSERT_TRUE(be8.ok());
  EXPECT_TRUE(be8.be8());
  EXPECT_EQ(be8.flags() & 0xff000000u, 0x05000000u);

  const uint64_t start = be8.address_of("_start");
  const uint64_t glue = be8.address_of("__thumbfn_from_arm");
  const uint64_t veneer = be8.address_of("__bx_r1");
  const uint64_t stub = be8.address_of("__farfn_veneer");
  const uint64_t stm32 = be8.address_of("__stm32l4xx_veneer_0");
  const uint64_t loads = be8.address_of("loads");
  const uint64_t thumbfn = be8.address_of("thumbfn");
  const uint64_t farfn = be8.address_of("farfn");
  const uint64_t thumb_stub = be8.address_of("__farthumb_veneer");
  const uint64_t thumbcall = be8.address_of("thumbcall");
  const uint64_t farthumb = be8.address_of("farthumb");
  ASSERT_NE(glue, ~uint64_t{0});
  ASSERT_NE(veneer, ~uint64_t{0});
  ASSERT_NE(stub, ~uint64_t{0});
  ASSERT_NE(stm32, ~uint64_t{0});
  ASSERT_NE(thumb_stub, ~uint64_t{0});
  EXPECT_EQ(farfn, 0x4000000u);

  // The branches of the input code lead to what the linker made.
  const armdecode::ArmBranch call = armdecode::arm_branch(be8.arm(".text", start), start);
  EXPECT_TRUE(call.is_branch && call.link) << "the R_ARM_PC24 call";
  EXPECT_EQ(call.target, glue);
  const armdecode::ArmBranch bx = armdecode::arm_branch(be8.arm(".text", start + 4), start + 4);
  EXPECT_TRUE(bx.is_branch && !bx.link && bx.cond == 0xe) << "BX r1 became B";
  EXPECT_EQ(bx.target, veneer);
  const armdecode::ArmBranch far = armdecode::arm_branch(be8.arm(".text", start + 8), start + 8);
  EXPECT_TRUE(far.is_branch && far.link);
  EXPECT_EQ(far.target, stub);
  const armdecode::ThumbBranch load =
      armdecode::thumb_long_branch(be8.half(".text", loads), be8.half(".text", loads + 2), loads);
  EXPECT_EQ(load.kind, armdecode::ThumbBranchKind::b_w) << "the 9-register load became B.W";
  EXPECT_EQ(load.target, stm32);
  const armdecode::ThumbBranch thumb_far = armdecode::thumb_long_branch(
      be8.half(".text", thumbcall), be8.half(".text", thumbcall + 2), thumbcall);
  EXPECT_EQ(thumb_far.kind, armdecode::ThumbBranchKind::bl);
  EXPECT_EQ(thumb_far.target, thumb_stub & ~uint64_t{1});

  // What the linker made, decoded from little-endian code; its data words big-endian.
  struct Expected {
    const char *what;
    const char *section;
    uint64_t at;
    char type;
    std::vector<std::string> code;
    std::vector<uint32_t> words;
  };
  const Expected expected[] = {
      {"glue (BLX form: the output is ARMv7E-M)", ".glue_7", glue, 'a', {"ldr pc, [pc, #-4]"}, {}},
      {"glue address word", ".glue_7", glue + 4, 'd', {}, {static_cast<uint32_t>(thumbfn | 1)}},
      {"BX veneer of r1", ".v4_bx", veneer, 'a', {"tst r1, #1", "moveq pc, r1", "bx r1"}, {}},
      {"long-branch stub", ".text", stub, 'a', {"ldr pc, [pc, #-4]"}, {}},
      {"stub address word", ".text", stub + 4, 'd', {}, {0x4000000}},
      {"Thumb long-branch stub",
       ".text",
       thumb_stub & ~uint64_t{1},
       't',
       {"ldr.w pc, [pc, #-0]"},
       {}},
      {"its address word",
       ".text",
       (thumb_stub & ~uint64_t{1}) + 4,
       'd',
       {},
       {static_cast<uint32_t>(farthumb | 1)}},
      {"data inside the input code", ".text", start + 0x10, 'd', {}, {0x11223344}},
      {"input Thumb code", ".text", thumbfn, 't', {"movs r0, #1", "bx lr"}, {}},
      {"input ARM code in .far", ".far", farfn, 'a', {"mov r0, #2", "bx lr"}, {}},
      {"input Thumb code in .far", ".far", farthumb, 't', {"movs r0, #4", "bx lr"}, {}},
  };
  for (const Expected &e : expected) {
    const Span s = be8.span_at(e.section, e.at);
    EXPECT_EQ(s.type, e.type) << e.what;
    EXPECT_EQ(s.code, e.code) << e.what;
    EXPECT_EQ(s.words, e.words) << e.what;
  }
  // The STM32L4XX veneer: LDMIA r0, {r1-r9} in two loads through r7, B.W back, UDF fill.
  const Span v = be8.span_at(".text", stm32);
  ASSERT_EQ(v.code.size(), 5u) << v;
  EXPECT_EQ(v.code[0], "mov r7, r0");
  EXPECT_EQ(v.code[1], "ldm.w r7!, {r1, r2, r3, r4, r5, r6}");
  EXPECT_EQ(v.code[2], "ldm.w r7, {r7, r8, r9}");
  EXPECT_EQ(v.code[3].rfind("b.w ", 0), 0u) << v.code[3];
  EXPECT_EQ(v.code[4], "udf #0");
  const armdecode::ThumbBranch back = armdecode::thumb_long_branch(
      be8.half(".text", stm32 + 10), be8.half(".text", stm32 + 12), stm32 + 10);
  EXPECT_EQ(back.target, loads + 4);
}

// Without --be8 the image is BE32: every instruction big-endian, with the same meaning.
TEST(ArmBe8Link, Be32LinkDecodesBigEndianToTheSameInstructions) {
  Image be8(link_image("be8-pair", true));
  Image be32(link_image("be32-pair", false));
  ASSERT_TRUE(be8.ok() && be32.ok());
  EXPECT_FALSE(be32.be8());
  EXPECT_EQ(be32.flags() & EF_ARM_BE8, 0u);
  for (const char *section : kCodeSections) {
    const std::vector<Span> a = be8.spans(section);
    const std::vector<Span> b = be32.spans(section);
    EXPECT_FALSE(a.empty()) << section;
    EXPECT_EQ(a, b) << section;
    for (const Span &s : a)
      for (const std::string &line : s.code)
        EXPECT_EQ(line.find("decoder:"), std::string::npos) << s;
  }
  // The instructions differ in their bytes only by order; the data not at all.
  const std::vector<unsigned char> x = be8.contents(".v4_bx");
  const std::vector<unsigned char> y = be32.contents(".v4_bx");
  EXPECT_EQ(x, reversed_units(y, 4));
  const std::vector<unsigned char> gx = be8.contents(".glue_7");
  const std::vector<unsigned char> gy = be32.contents(".glue_7");
  ASSERT_EQ(gx.size(), 8u);
  ASSERT_EQ(gy.size(), 8u);
  EXPECT_TRUE(std::equal(gx.begin() + 4, gx.end(), gy.begin() + 4)) << "the address word";
}

// The other two forms of ARM-to-Thumb glue, in an ARMv4T link (no BLX): through ip, and
// position-independent.
TEST(ArmBe8Link, GlueFormsDecodeTheSameInBe32AndBe8) {
  const struct {
    const char *what;
    std::vector<std::string> options;
    std::vector<std::string> code;
    bool relative;  // the address word is relative to the PC of the ADD
  } cases[] = {
      {"static", {}, {"ldr r12, [pc]", "bx r12"}, false},
      {"position-independent",
       {"--pic-veneer"},
       {"ldr r12, [pc, #4]", "add r12, r12, pc", "bx r12"},
       true},
  };
  const std::string dir = testrun::scratch_dir("arm-be8");
  int serial = 0;
  for (const auto &c : cases) {
    std::vector<std::vector<Span>> listings;
    for (bool be8 : {true, false}) {
      const std::string out = dir + "/glue-" + std::to_string(serial++);
      std::vector<std::string> options = {"--fix-v4bx-interworking",
                                          "--section-start=.far=4000000"};
      options.insert(options.end(), c.options.begin(), c.options.end());
      if (be8) options.push_back("--be8");
      const testrun::Result r = link(out, "elf32-bigarm", options, {"main.o", "far.o"});
      ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
      Image image(out);
      ASSERT_TRUE(image.ok());
      const uint64_t glue = image.address_of("__thumbfn_from_arm");
      const uint64_t thumbfn = image.address_of("thumbfn");
      listings.push_back(image.spans(".glue_7"));
      const std::vector<Span> &spans = listings.back();
      ASSERT_EQ(spans.size(), 2u) << c.what;
      EXPECT_EQ(spans[0].start, glue - image.start_of(".glue_7")) << c.what;
      EXPECT_EQ(spans[0].code, c.code) << c.what << " " << be8;
      // The ADD at glue + 4 reads the PC as glue + 12.
      const uint64_t pc = glue + 12;
      const uint32_t word = static_cast<uint32_t>((c.relative ? thumbfn - pc : thumbfn) | 1);
      EXPECT_EQ(spans[1].words, std::vector<uint32_t>{word}) << c.what << " " << be8;
    }
    EXPECT_EQ(listings[0], listings[1]) << c.what;
  }
}

// A link that strips all symbols writes no mapping symbols, yet turns its glue and stubs.
TEST(ArmBe8Link, StrippedLinkTurnsLinkerMadeCodeToo) {
  Image kept(link_image("be8-kept", true));
  Image stripped(link_image("be8-stripped", true, {"-s"}));
  ASSERT_TRUE(kept.ok() && stripped.ok());
  EXPECT_TRUE(stripped.be8());
  EXPECT_EQ(stripped.address_of("_start"), ~uint64_t{0}) << "no symbols";
  for (const char *section : kCodeSections)
    EXPECT_EQ(stripped.contents(section), kept.contents(section)) << section;
}

struct RefusalCase {
  const char *what;
  const char *target;
  const char *input;
  const char *message;
};

TEST(ArmBe8Link, LittleEndianInputIsRefused) {
  const RefusalCase cases[] = {
      {"little-endian output", "elf32-littlearm", "little.o",
       ": BE8 images only valid in big-endian mode\n"},
      {"big-endian output", "elf32-bigarm", "little.o",
       ": compiled for a little endian system and target is big endian\n"},
  };
  const std::string dir = testrun::scratch_dir("arm-be8");
  for (const RefusalCase &c : cases) {
    const testrun::Result r = link(dir + "/refused", c.target, {"--be8"}, {c.input});
    EXPECT_EQ(r.status, 1) << c.what;
    const std::string line = "tov_link: " + fixture(c.input) + c.message;
    EXPECT_NE(r.err.find(line), std::string::npos) << c.what << ": " << r.err;
  }
  // Without --be8 a little-endian link goes through.
  const testrun::Result r = link(dir + "/little", "elf32-littlearm", {}, {"exidx-le.o"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------------------------------
// The section writer, the store helpers and the PLT header probe on made-up data

class OpenedInput {
 public:
  explicit OpenedInput(const char *name) {
    file_ = tov_open_for_reading(fixture(name).c_str(), nullptr);
    if (file_ && !tov_recognize_format(file_, TOV_FORMAT_OBJECT)) {
      tov_close(file_);
      file_ = nullptr;
    }
  }
  ~OpenedInput() {
    if (file_) tov_close(file_);
  }
  OpenedInput(const OpenedInput &) = delete;
  OpenedInput &operator=(const OpenedInput &) = delete;
  asection *section(const char *name) const {
    return file_ ? tov_lookup_section(file_, name) : nullptr;
  }

 private:
  tov *file_ = nullptr;
};

std::vector<unsigned char> counting(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

TEST(ArmBe8Write, SwapsArmWordsAndThumbHalfwordsByTheSortedMap) {
  armtest::LinkOutput link(&elf32_bigarm_target, TOV_FILE_EXECUTABLE);
  tov_elf32_arm_set_be8(&link.info, 1);
  OpenedInput input("main.o");
  asection *text = input.section(".text");
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(text->size, 0x1cu);
  // Entered out of order: a 10-byte ARM span, data from 10, Thumb from 16; an entry past
  // the section's end reaches nothing.
  elf32_arm_section_map_add(text, 't', 16);
  elf32_arm_section_map_add(text, 'a', 100);
  elf32_arm_section_map_add(text, 'd', 10);
  elf32_arm_section_map_add(text, 'a', 0);
  std::vector<unsigned char> bytes = counting(text->size);
  EXPECT_FALSE(elf32_arm_write_section(link.output, &link.info, text, bytes.data()))
      << "the caller writes the contents";
  const std::vector<unsigned char> expected = {
      3,  2,  1,  0,  7,  6,  5,  4,                    // two whole words of the ARM span
      8,  9,                                            // its last two bytes stay
      10, 11, 12, 13, 14, 15,                           // data
      17, 16, 19, 18, 21, 20, 23, 22, 25, 24, 27, 26};  // Thumb halfwords
  EXPECT_EQ(bytes, expected);
  // The map is given up: the section is not turned twice.
  std::vector<unsigned char> again = counting(text->size);
  EXPECT_FALSE(elf32_arm_write_section(link.output, &link.info, text, again.data()));
  EXPECT_EQ(again, counting(text->size));
}

TEST(ArmBe8Write, SectionWithoutMapOrWithoutBe8StaysAsItIs) {
  OpenedInput input("main.o");
  OpenedInput far("far.o");
  {
    armtest::LinkOutput link(&elf32_bigarm_target, TOV_FILE_EXECUTABLE);
    tov_elf32_arm_set_be8(&link.info, 1);
    asection *s = far.section(".far");
    ASSERT_NE(s, nullptr);
    std::vector<unsigned char> bytes = counting(s->size);
    EXPECT_FALSE(elf32_arm_write_section(link.output, &link.info, s, bytes.data()));
    EXPECT_EQ(bytes, counting(s->size)) << "no mapping symbols";
  }
  {
    armtest::LinkOutput link(&elf32_bigarm_target, TOV_FILE_EXECUTABLE);
    asection *s = input.section(".text");
    ASSERT_NE(s, nullptr);
    elf32_arm_section_map_add(s, 'a', 0);
    std::vector<unsigned char> bytes = counting(s->size);
    EXPECT_FALSE(elf32_arm_write_section(link.output, &link.info, s, bytes.data()));
    EXPECT_EQ(bytes, counting(s->size)) << "BE32";
  }
}

struct StoreCase {
  const char *what;
  const tov_target *target;
  int be8;
  std::vector<unsigned char> arm, thumb2, thumb16;
};

TEST(ArmBe8Write, StoreHelpersUseCodeByteOrder) {
  const StoreCase cases[] = {
      {"BE32",
       &elf32_bigarm_target,
       0,
       {0xe1, 0x2f, 0xff, 0x1e},
       {0xf0, 0x00, 0xb8, 0x00},
       {0x47, 0x70}},
      {"BE8",
       &elf32_bigarm_target,
       1,
       {0x1e, 0xff, 0x2f, 0xe1},
       {0x00, 0xf0, 0x00, 0xb8},
       {0x70, 0x47}},
      {"little-endian",
       &elf32_littlearm_target,
       0,
       {0x1e, 0xff, 0x2f, 0xe1},
       {0x00, 0xf0, 0x00, 0xb8},
       {0x70, 0x47}},
      {"little-endian with BE8 set",
       &elf32_littlearm_target,
       1,
       {0xe1, 0x2f, 0xff, 0x1e},
       {0xf0, 0x00, 0xb8, 0x00},
       {0x47, 0x70}},
  };
  for (const StoreCase &c : cases) {
    armtest::LinkOutput link(c.target, TOV_FILE_EXECUTABLE);
    tov_elf32_arm_set_be8(&link.info, c.be8);
    std::vector<unsigned char> arm(4), thumb2(4), thumb16(2);
    elf32_arm_store_arm_insn(link.table(), link.output, 0xe12fff1e, arm);  // bx lr
    EXPECT_EQ(elf32_arm_store_thumb2_insn(link.table(), link.output, thumb2.data(), 0xf000b800),
              thumb2.data() + 4);  // b.w
    EXPECT_EQ(elf32_arm_store_thumb16_insn(link.table(), link.output, thumb16.data(), 0x4770),
              thumb16.data() + 2);  // bx lr
    EXPECT_EQ(arm, c.arm) << c.what;
    EXPECT_EQ(thumb2, c.thumb2) << c.what;
    EXPECT_EQ(thumb16, c.thumb16) << c.what;
  }
}

struct PltCase {
  const char *what;
  uint32_t flags;
  std::vector<unsigned char> plt;
  long length;
};

TEST(ArmBe8Write, PltHeaderLengthReadsBe8CodeLittleEndian) {
  const PltCase cases[] = {
      {"BE8, ARM header", EF_ARM_BE8, {0x04, 0xe0, 0x2d, 0xe5, 0, 0, 0, 0}, 20},
      {"BE8, Thumb-only header", EF_ARM_BE8, {0x00, 0xb5, 0xdf, 0xf8}, 16},
      {"BE32, ARM header", 0, {0xe5, 0x2d, 0xe0, 0x04}, 20},
      {"BE32 reading BE8 bytes", 0, {0x04, 0xe0, 0x2d, 0xe5}, -1},
      {"BE8 reading BE32 bytes", EF_ARM_BE8, {0xe5, 0x2d, 0xe0, 0x04}, -1},
      {"3-byte PLT", EF_ARM_BE8, {0x04, 0xe0, 0x2d}, -1},
      {"empty PLT", 0, {}, -1},
  };
  for (const PltCase &c : cases) {
    armtest::LinkOutput file(&elf32_bigarm_target, TOV_FILE_EXECUTABLE);
    file.flags() = c.flags;
    EXPECT_EQ(elf32_arm_plt_header_length(file.output, c.plt.data(), c.plt.size()), c.length)
        << c.what;
  }
}

// ---------------------------------------------------------------------------------------
// Errata and unwind tables in big-endian images

TEST(ArmBe8Errata, Vfp11PatchMeansTheSameInBe32AndBe8) {
  const std::string dir = testrun::scratch_dir("arm-be8");
  for (bool be8 : {false, true}) {
    const std::string out = dir + (be8 ? "/vfp11-be8" : "/vfp11-be32");
    std::vector<std::string> options = {"--vfp11-denorm-fix=scalar"};
    if (be8) options.push_back("--be8");
    const testrun::Result r = link(out, "elf32-bigarm", options, {"vfp11.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    Image image(out);
    ASSERT_TRUE(image.ok());
    const uint64_t start = image.address_of("_start");
    const uint64_t veneer = image.address_of("__vfp11_veneer_0");
    ASSERT_NE(veneer, ~uint64_t{0}) << be8;
    const armdecode::ArmBranch b = armdecode::arm_branch(image.arm(".text", start), start);
    EXPECT_TRUE(b.is_branch && !b.link && b.cond == 0xe) << be8;
    EXPECT_EQ(b.target, veneer) << be8;
    EXPECT_EQ(image.arm(".text", start + 4), 0xee710a82u) << "vadd.f32 s1, s3, s4 stays";
    EXPECT_EQ(image.arm(".text", veneer), 0xee200a81u) << "vmul.f32 s0, s1, s2 in the veneer";
    const armdecode::ArmBranch back =
        armdecode::arm_branch(image.arm(".text", veneer + 4), veneer + 4);
    EXPECT_TRUE(back.is_branch && !back.link && back.cond == 0xe) << be8;
    EXPECT_EQ(back.target, start + 4) << be8;
    const Span s = image.span_at(".text", veneer);
    ASSERT_GE(s.code.size(), 2u) << s;
    EXPECT_EQ(s.code[0], "vmul.f32 s0, s1, s2") << s;
    EXPECT_EQ(s.code[1].rfind("b ", 0), 0u) << s;
  }
}

// The Cortex-A8 patch replaces the branch in the input's data order and its veneer is
// a stub: both end up in code order.
TEST(ArmBe8Errata, CortexA8PatchMeansTheSameInBe32AndBe8) {
  const std::string dir = testrun::scratch_dir("arm-be8");
  for (bool be8 : {false, true}) {
    const std::string out = dir + (be8 ? "/a8-be8" : "/a8-be32");
    std::vector<std::string> options = {"--fix-cortex-a8", "--section-start=.text=20000"};
    if (be8) options.push_back("--be8");
    const testrun::Result r = link(out, "elf32-bigarm", options, {"a8.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    Image image(out);
    ASSERT_TRUE(image.ok());
    const uint64_t site = 0x20ffe;
    const uint64_t back = image.address_of("back");
    EXPECT_EQ(back, 0x20100u);
    const armdecode::ThumbBranch patched = armdecode::thumb_long_branch(
        image.half(".text", site), image.half(".text", site + 2), site);
    EXPECT_EQ(patched.kind, armdecode::ThumbBranchKind::b_w) << be8;
    EXPECT_NE(patched.target >> 12, site >> 12) << "the veneer lies in another page";
    const armdecode::ThumbBranch veneer =
        armdecode::thumb_long_branch(image.half(".text", patched.target),
                                     image.half(".text", patched.target + 2), patched.target);
    EXPECT_EQ(veneer.kind, armdecode::ThumbBranchKind::b_w) << be8;
    EXPECT_EQ(veneer.target, back) << be8;
  }
}

// One index entry: the address its PREL31 word points at, and its second word.
struct IndexEntry {
  uint64_t code;
  uint32_t second;
  bool operator==(const IndexEntry &) const = default;
};

std::vector<IndexEntry> index_entries(const Image &image) {
  const std::vector<unsigned char> bytes = image.contents(".ARM.exidx");
  const uint64_t base = image.start_of(".ARM.exidx");
  std::vector<IndexEntry> entries;
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    const uint32_t first = image.data(".ARM.exidx", base + at);
    const uint32_t second = image.data(".ARM.exidx", base + at + 4);
    entries.push_back({base + at + static_cast<uint64_t>(armdecode::sext(first, 31)), second});
  }
  return entries;
}

TEST(ArmBe8Errata, UnwindIndexMeansTheSameInEveryByteOrder) {
  const struct {
    const char *what;
    const char *target;
    const char *input;
    bool be8;
  } cases[] = {
      {"little-endian", "elf32-littlearm", "exidx-le.o", false},
      {"BE32", "elf32-bigarm", "exidx.o", false},
      {"BE8", "elf32-bigarm", "exidx.o", true},
  };
  const std::string dir = testrun::scratch_dir("arm-be8");
  int serial = 0;
  for (const auto &c : cases) {
    const std::string out = dir + "/exidx-" + std::to_string(serial++);
    std::vector<std::string> options;
    if (c.be8) options.push_back("--be8");
    const testrun::Result r = link(out, c.target, options, {c.input});
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    Image image(out);
    ASSERT_TRUE(image.ok());
    // f2's entry cannot unwind like _start's just before it and is merged away; f4 has no
    // unwind data and gets an entry that cannot unwind after f3's; f3 pops {r4, lr}.
    const std::vector<IndexEntry> expected = {
        {image.address_of("_start"), 1},
        {image.address_of("f3"), 0x80a8b0b0},
        {image.address_of("f4"), 1},
    };
    EXPECT_EQ(index_entries(image), expected) << c.what;
    EXPECT_EQ(image.address_of("f4"), image.address_of("f3") + 8) << c.what;
  }
}

// A relocatable link keeps big-endian code, without the BE8 flag, for the final link
// that takes it in.
TEST(ArmBe8Link, RelocatableOutputKeepsBigEndianCode) {
  const std::string out = testrun::scratch_dir("arm-be8") + "/relocatable.o";
  const testrun::Result r = testrun::run(
      TOV_LINK_PATH, {"--target", "elf32-bigarm", "-r", "--be8", "-o", out, fixture("far.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  Image linked(out);
  Image input(fixture("far.o"));
  ASSERT_TRUE(linked.ok() && input.ok());
  EXPECT_FALSE(linked.be8());
  EXPECT_EQ(linked.contents(".far"), input.contents(".far"));
  EXPECT_EQ(linked.arm(".far", linked.start_of(".far")), 0xe3a00002u) << "mov r0, #2";
}

// The ".iplt" entry of an indirect function is written as it goes out, through no map:
// little-endian in BE8, big-endian in BE32, its ".igot.plt" slot big-endian in both.
TEST(ArmBe8Link, IpltEntryIsStoredInCodeByteOrder) {
  const std::string dir = testrun::scratch_dir("arm-be8");
  std::vector<std::vector<Span>> listings;
  for (bool be8 : {true, false}) {
    const std::string out = dir + (be8 ? "/iplt-be8" : "/iplt-be32");
    const testrun::Result r =
        link(out, "elf32-bigarm",
             be8 ? std::vector<std::string>{"--be8"} : std::vector<std::string>{}, {"ifunc.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    Image image(out);
    ASSERT_TRUE(image.ok());
    const uint64_t iplt = image.start_of(".iplt");
    const uint64_t resolver = image.address_of("resolver");
    ASSERT_NE(iplt, ~uint64_t{0});
    EXPECT_EQ(image.data(".igot.plt", image.start_of(".igot.plt")), resolver) << be8;
    // The call goes to the entry, which loads the slot.
    const uint64_t start = image.address_of("_start");
    const armdecode::ArmBranch call = armdecode::arm_branch(image.arm(".text", start), start);
    EXPECT_TRUE(call.is_branch && call.link) << be8;
    EXPECT_EQ(call.target, iplt) << be8;
    listings.push_back(image.spans(".iplt"));
    ASSERT_EQ(listings.back().size(), 1u) << be8;
    const std::vector<std::string> &code = listings.back()[0].code;
    ASSERT_EQ(code.size(), 3u) << listings.back()[0];
    EXPECT_EQ(code[0].rfind("add r12, pc, #0, #12", 0), 0u) << code[0];
    EXPECT_EQ(code[2].rfind("ldr pc, [r12, #", 0), 0u) << code[2];
  }
  EXPECT_EQ(listings[0], listings[1]);
}

// The PLT of a dynamic link is written in code byte order too, and the "@plt" symbols of
// the image are found by its header read in that order.
TEST(ArmBe8Link, PltIsStoredInCodeByteOrder) {
  const std::string dir = testrun::scratch_dir("arm-be8");
  std::vector<std::vector<Span>> listings;
  for (bool be8 : {true, false}) {
    const std::string tag = be8 ? "be8" : "be32";
    std::vector<std::string> options;
    if (be8) options.push_back("--be8");
    const std::string library = dir + "/libg-" + tag + ".so";
    std::vector<std::string> shared = {"-shared"};
    shared.insert(shared.end(), options.begin(), options.end());
    std::vector<std::string> args = {"--target", "elf32-bigarm", "-o", library};
    args.insert(args.end(), shared.begin(), shared.end());
    args.push_back(fixture("lib.o"));
    testrun::Result r = testrun::run(TOV_LINK_PATH, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir + "/dynamic-" + tag;
    args = {"--target", "elf32-bigarm", "-o", out};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(fixture("user.o"));
    args.push_back(library);
    r = testrun::run(TOV_LINK_PATH, args);
    ASSERT_EQ(r.status, 0) << r.err;

    Image image(out);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image.be8(), be8);
    const uint64_t plt = image.start_of(".plt");
    listings.push_back(image.spans(".plt"));
    const std::vector<Span> &spans = listings.back();
    ASSERT_EQ(spans.size(), 3u) << tag;
    EXPECT_EQ(spans[0].code, (std::vector<std::string>{"str lr, [sp, #-4]!", "ldr lr, [pc, #4]",
                                                       "add lr, pc, lr", "ldr pc, [lr, #8]!"}))
        << spans[0];
    // The header's word: ".got.plt" (here ".got") from the PLT's pc in its ADD.
    ASSERT_EQ(spans[1].words.size(), 1u) << spans[1];
    EXPECT_EQ(spans[1].words[0], image.start_of(".got") - (plt + 16)) << tag;
    ASSERT_EQ(spans[2].code.size(), 3u) << spans[2];
    EXPECT_EQ(spans[2].code[0].rfind("add r12, pc, #0, #12", 0), 0u) << spans[2];
    const armdecode::ArmBranch call = armdecode::arm_branch(
        image.arm(".text", image.address_of("_start")), image.address_of("_start"));
    EXPECT_EQ(call.target, plt + 20) << tag;

    EXPECT_EQ(image.synthetic_symbols(), (std::map<std::string, uint64_t>{{"g@plt", 20}})) << tag;
  }
  EXPECT_EQ(listings[0], listings[1]);
}

// ---------------------------------------------------------------------------------------
// Programs

TEST(ArmBe8Run, ProgramsRunUnderQemu) {
  if (std::string(QEMU_ARMEB_PATH).empty()) GTEST_SKIP() << "no qemu-armeb-static";
  const struct {
    const char *what;
    std::vector<std::string> options;
  } cases[] = {
      {"BE8", {"--be8"}},
      {"BE8 without symbols", {"--be8", "-s"}},
      {"BE32", {}},
  };
  const std::string dir = testrun::scratch_dir("arm-be8");
  int serial = 0;
  for (const auto &c : cases) {
    const std::string out = dir + "/run-" + std::to_string(serial++);
    std::vector<std::string> options = kFixes;
    options.insert(options.end(), c.options.begin(), c.options.end());
    const testrun::Result r = link(out, "elf32-bigarm", options, {"run.o", "runfar.o"});
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    // Glue (3), the BX veneer (10), the stub (20), the STM32L4XX veneer (45), data (7).
    const testrun::Result run = testrun::run(QEMU_ARMEB_PATH, {out});
    EXPECT_EQ(run.status, 85) << c.what << ": " << run.err;
  }
}

}  // namespace
