// The Cortex-A8 erratum workaround: the branch encoder by table, then links by tov_link
// of the assembled erratum sites (a8/make-a8-fixtures.sh): which sites get a veneer, where
// a patched branch and its veneer lead, the same destinations as ld.lld's --fix-cortex-a8
// link of the same object, the defaults for ARMv7-A and ARMv7-M, a veneer out of reach,
// and the program run under qemu-arm-static on a Cortex-A8, its image checked by a small
// scanner of its own for any site left.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_insn_decode.h"
#include "tests/tov/arm/arm_stub_eval.h"
#include "tov/arm/elf32-arm-cortex-a8.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

// ---------------------------------------------------------------------------------------
// The encoders

struct EncodeCase {
  int32_t offset;
  uint32_t insn;  // B.W, written from the field layout of encoding T4
};
const EncodeCase kEncodeCases[] = {
    {0, 0xf000b800},           // J1 = J2 = 1 for a small positive offset
    {4, 0xf000b802},           // imm11 counts halfwords
    {-4, 0xf7ffbffe},          // S and all of imm10 and imm11 set, J1 = J2 = 1
    {0x1000, 0xf001b800},      // imm10 starts at bit 12 of the offset
    {0x400000, 0xf000b000},    // I2 set: J2 = 0
    {0x800000, 0xf0009800},    // I1 set: J1 = 0
    {0xfffffe, 0xf3ff97ff},    // the largest forward offset
    {-0x1000000, 0xf4009000},  // the largest backward offset: S only
};

TEST(CortexA8Encode, ThumbTwoBranchByTable) {
  for (const EncodeCase &c : kEncodeCases) {
    const uint32_t insn = elf32_arm_encode_thumb2_b(static_cast<uint32_t>(c.offset));
    EXPECT_EQ(insn, c.insn) << c.offset;
    const armdecode::ThumbBranch b = armdecode::thumb_long_branch(insn >> 16, insn & 0xffff, 0);
    EXPECT_EQ(b.kind, armdecode::ThumbBranchKind::b_w) << c.offset;
    EXPECT_EQ(b.target, static_cast<uint64_t>(4 + int64_t{c.offset})) << c.offset;
  }
}

struct RedirectCase {
  elf32_arm_stub_type type;
  int32_t offset;
  armdecode::ThumbBranchKind kind;
};
const RedirectCase kRedirectCases[] = {
    {ARM_STUB_CORTEX_A8_COND_BRANCH, 0x2000, armdecode::ThumbBranchKind::b_w},
    {ARM_STUB_CORTEX_A8_BRANCH, -0x3000, armdecode::ThumbBranchKind::b_w},
    {ARM_STUB_CORTEX_A8_CALL, 0x10, armdecode::ThumbBranchKind::bl},
    {ARM_STUB_CORTEX_A8_CALL, -0x900000, armdecode::ThumbBranchKind::bl},
    {ARM_STUB_CORTEX_A8_CALL_EXCHANGE, 0x1000, armdecode::ThumbBranchKind::blx},
    // Beyond 4 MiB J1 and J2 carry offset bits: the BLX must not keep them set.
    {ARM_STUB_CORTEX_A8_CALL_EXCHANGE, 0x800000, armdecode::ThumbBranchKind::blx},
    {ARM_STUB_CORTEX_A8_CALL_EXCHANGE, -0xc00000, armdecode::ThumbBranchKind::blx},
};

TEST(CortexA8Encode, RedirectedBranchReachesItsVeneer) {
  // The branch at 0x1000000 (word-aligned, as the BLX's is) and the veneer `offset` + 4
  // bytes on.
  constexpr uint64_t kAt = 0x1000000;
  for (const RedirectCase &c : kRedirectCases) {
    const uint32_t insn =
        elf32_arm_cortex_a8_redirect_insn(c.type, static_cast<uint32_t>(c.offset));
    const armdecode::ThumbBranch b = armdecode::thumb_long_branch(insn >> 16, insn & 0xffff, kAt);
    EXPECT_EQ(b.kind, c.kind) << c.type << " " << c.offset;
    EXPECT_EQ(b.target, kAt + 4 + static_cast<uint64_t>(int64_t{c.offset})) << c.offset;
  }
  EXPECT_EQ(elf32_arm_cortex_a8_redirect_insn(ARM_STUB_LONG_THUMB2, 0), 0u);
}

TEST(CortexA8Encode, CompareVmaIsUnsigned) {
  const uint64_t small = 1, large = ~uint64_t{0};
  EXPECT_EQ(elf32_arm_compare_vma(&small, &large), -1);
  EXPECT_EQ(elf32_arm_compare_vma(&large, &small), 1);
  EXPECT_EQ(elf32_arm_compare_vma(&large, &large), 0);
}

// ---------------------------------------------------------------------------------------
// The redirection of one branch

// A code section at 0x10000 of an output section and a stub section whose veneer lies at
// `veneer`; the branch is at offset 0xffe of the code section (0x10ffe).
struct PatchCase {
  elf32_arm_stub_type type;
  uint64_t veneer;
  bool ok;
  const char *message;  // the start of what is reported, or empty
};
const PatchCase kPatchCases[] = {
    {ARM_STUB_CORTEX_A8_BRANCH, 0x12000, true, ""},
    {ARM_STUB_CORTEX_A8_COND_BRANCH, 0x11008, true, ""},
    {ARM_STUB_CORTEX_A8_CALL, 0x20000, true, ""},
    {ARM_STUB_CORTEX_A8_CALL_EXCHANGE, 0x11004, true, ""},
    {ARM_STUB_CORTEX_A8_CALL_EXCHANGE, 0x911000, true, ""},  // J1 and J2 carry the offset
    {ARM_STUB_CORTEX_A8_BRANCH, 0x10f00, false,
     "error: Cortex-A8 erratum stub is allocated in unsafe location"},
    {ARM_STUB_CORTEX_A8_BRANCH, 0x1011004, false,
     "error: Cortex-A8 erratum stub out of range (input file too large)"},
    // Other stubs whose destination is this section are no redirections.
    {ARM_STUB_LONG_THUMB2, 0x10f00, true, ""},
};

TEST(CortexA8Patch, BranchGoesToItsVeneerOrTheFailureIsReported) {
  tov *owner =
      tov_open_for_reading((std::string(A8_FIXTURES) + "/sites.o").c_str(), "elf32-littlearm");
  ASSERT_TRUE(owner && tov_recognize_format(owner, TOV_FORMAT_OBJECT));
  for (const PatchCase &c : kPatchCases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << std::hex << c.veneer);
    asection out{}, code{}, stubs{}, stub_out{};
    out.virtual_address = 0x10000;
    code.owner = owner;
    code.destination_section = &out;
    code.size = 0x2000;
    stub_out.virtual_address = c.veneer;
    stubs.destination_section = &stub_out;
    std::vector<tov_byte> contents(code.size, 0);
    elf32_arm_stub_entry stub{};
    stub.section = &stubs;
    stub.offset = 0;
    stub.target_section = &code;
    stub.source_value = 0xffe;
    stub.stub_type = c.type;
    tov_link_info info{};
    elf32_arm_a8_patch patch{&info, &code, contents.data()};
    testing::internal::CaptureStderr();
    const bool ok = elf32_arm_patch_cortex_a8_branch(&stub, &patch);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    if (*c.message) {
      EXPECT_NE(err.find(std::string("sites.o: ") + c.message), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(err, "");
    const uint32_t hi = contents[0xffe] | contents[0xfff] << 8;
    const uint32_t lo = contents[0x1000] | contents[0x1001] << 8;
    if (c.type == ARM_STUB_LONG_THUMB2) {
      EXPECT_EQ(hi | lo, 0u);
      continue;
    }
    const armdecode::ThumbBranch b = armdecode::thumb_long_branch(hi, lo, 0x10ffe);
    EXPECT_EQ(b.kind, c.type == ARM_STUB_CORTEX_A8_CALL_EXCHANGE ? armdecode::ThumbBranchKind::blx
                      : c.type == ARM_STUB_CORTEX_A8_CALL        ? armdecode::ThumbBranchKind::bl
                                                                 : armdecode::ThumbBranchKind::b_w);
    EXPECT_EQ(b.target, c.veneer);
  }
  tov_close(owner);
}

// ---------------------------------------------------------------------------------------
// Linked images

// A linked file read back with the library: its loaded bytes by address (read
// little-endian, as code is in little-endian and BE8 images), its symbols and its mapping
// symbols.
class Linked {
 public:
  explicit Linked(const std::string &path, const char *target = "elf32-littlearm") {
    file_ = tov_open_for_reading(path.c_str(), target);
    if (!file_ || !tov_recognize_format(file_, TOV_FORMAT_OBJECT)) return;
    for (asection *s = file_->sections; s; s = s->next) {
      if (!(s->flags & TOV_SF_LOADED) || !(s->flags & TOV_SF_FILE_DATA) || !s->size) continue;
      std::vector<uint8_t> bytes(s->size);
      if (!tov_get_section_contents(file_, s, bytes.data(), 0, s->size)) return;
      loaded_.push_back({s->virtual_address, std::move(bytes)});
    }
    const long size = file_->target->symbol_array_size(file_);
    std::vector<asymbol *> symbols(size > 0 ? static_cast<size_t>(size) / sizeof(asymbol *) + 1
                                            : 1);
    const long n = size > 0 ? file_->target->read_symbols(file_, symbols.data()) : 0;
    for (long i = 0; i < n; ++i) {
      const asymbol *sym = symbols[static_cast<size_t>(i)];
      if (!sym->section || !sym->name || !*sym->name) continue;
      const uint64_t address = (sym->section->virtual_address + sym->value) & ~uint64_t{1};
      const std::string name = sym->name;
      if (name.size() >= 2 && name[0] == '$' && (name.size() == 2 || name[2] == '.'))
        mapping_.push_back({address, name[1]});
      else
        symbols_[name] = address;
    }
    std::sort(mapping_.begin(), mapping_.end());
    ok_ = true;
  }
  ~Linked() {
    if (file_) tov_close(file_);
  }
  Linked(const Linked &) = delete;
  Linked &operator=(const Linked &) = delete;
  bool ok() const { return ok_; }

  std::optional<uint32_t> bytes(uint64_t address, unsigned count) const {
    for (const auto &[start, data] : loaded_)
      if (address >= start && address + count <= start + data.size()) {
        uint32_t v = 0;
        for (unsigned i = 0; i < count; ++i) v |= uint32_t{data[address - start + i]} << (8 * i);
        return v;
      }
    return std::nullopt;
  }
  uint64_t address_of(const std::string &name) const {
    const auto it = symbols_.find(name);
    return it == symbols_.end() ? ~uint64_t{0} : it->second;
  }
  // The Thumb spans of the image: [start, end) by its mapping symbols, the last one up to
  // the end of its loaded section.
  std::vector<std::pair<uint64_t, uint64_t>> thumb_spans() const {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (size_t i = 0; i < mapping_.size(); ++i) {
      if (mapping_[i].second != 't') continue;
      const uint64_t start = mapping_[i].first;
      uint64_t end = start;
      for (const auto &[base, data] : loaded_)
        if (start >= base && start < base + data.size()) end = base + data.size();
      for (size_t j = i + 1; j < mapping_.size(); ++j)
        if (mapping_[j].first > start) {
          end = std::min(end, mapping_[j].first);
          break;
        }
      if (end > start) spans.push_back({start, end});
    }
    return spans;
  }

 private:
  tov *file_ = nullptr;
  bool ok_ = false;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> loaded_;
  std::map<std::string, uint64_t> symbols_;
  std::vector<std::pair<uint64_t, char>> mapping_;
};

// Erratum sites left in an image: 32-bit branches at addresses ending in 0xffe, after a
// 32-bit instruction that is no branch, whose target lies in their own page. Written
// from the erratum's description and the Thumb-2 encodings.
std::vector<uint64_t> erratum_sites(const Linked &image) {
  std::vector<uint64_t> sites;
  for (const auto &[start, end] : image.thumb_spans()) {
    bool last_wide = false, last_branch = false;
    for (uint64_t at = start; at + 2 <= end;) {
      const auto hi = image.bytes(at, 2);
      if (!hi) break;
      const bool wide = (*hi & 0xe000) == 0xe000 && (*hi & 0x1800) != 0;
      bool branch = false;
      if (wide) {
        const auto lo = image.bytes(at + 2, 2);
        if (!lo || at + 4 > end) break;
        std::optional<uint64_t> target;
        const armdecode::ThumbBranch b = armdecode::thumb_long_branch(*hi, *lo, at);
        if (b.kind != armdecode::ThumbBranchKind::none)
          target = b.target;
        else if ((*hi & 0xf800) == 0xf000 && (*lo & 0xd000) == 0x8000 &&
                 ((*hi >> 7) & 7) != 7)  // B<c>.W; conditions 14 and 15 are other instructions
          target = armdecode::thumb_cond_branch_w(*hi, *lo, at);
        branch = target.has_value();
        if (branch && (at & 0xfff) == 0xffe && last_wide && !last_branch &&
            (*target >> 12) == (at >> 12))
          sites.push_back(at);
      }
      at += wide ? 4 : 2;
      last_wide = wide;
      last_branch = branch;
    }
  }
  return sites;
}

// Where the 32-bit branch at `site` goes first: a veneer or its target.
uint64_t first_step(const Linked &image, uint64_t site) {
  const auto hi = image.bytes(site, 2), lo = image.bytes(site + 2, 2);
  if (!hi || !lo) return 0;
  const armdecode::ThumbBranch b = armdecode::thumb_long_branch(*hi, *lo, site);
  if (b.kind != armdecode::ThumbBranchKind::none) return b.target;
  return armdecode::thumb_cond_branch_w(*hi, *lo, site);
}

// The image as the stub evaluator sees it, with the named places as its functions.
armstubeval::Image evaluator_image(const Linked &image,
                                   const std::map<uint64_t, std::string> &places) {
  armstubeval::Image im;
  im.word = [&image](uint64_t a) { return image.bytes(a, 4); };
  im.half = [&image](uint64_t a) { return image.bytes(a, 2); };
  im.function_at = [places](uint64_t a) {
    const auto it = places.find(a);
    return it == places.end() ? std::string() : it->second;
  };
  return im;
}

// One erratum site of sites.o: the function whose last branch it is, its address once
// ".text" is at 0x10000, whether the fix gives it a veneer, and what it reaches: a
// function (or a label, "NAME+N") and the instruction set it is entered in.
struct Site {
  const char *function;
  uint64_t site;
  bool veneer;
  const char *reached;
  bool thumb;
};
const Site kSites[] = {
    {"b_same", 0x11ffe, true, "b_same_to", true},
    {"b_after16", 0x12ffe, false, "b_after16_to", true},  // after a 16-bit instruction
    {"b_next", 0x13ffe, false, "b_next_to", true},        // its target in the next page
    {"bcc_taken", 0x15ffe, true, "bcc_taken_to", true},
    {"bcc_not", 0x16ffe, true, "bcc_not_to", true},
    {"bl_same", 0x17ffe, true, "bl_same_to", true},
    {"blx_same", 0x18ffe, true, "blx_same_to", false},
    {"bl_arm", 0x19ffe, true, "bl_arm_to", false},  // the BL becomes a BLX
    {"b_arm", 0x1affe, false, "b_arm_to", false},   // through its interworking stub
    {"b_local", 0x1cffe, true, "b_local+4", true},  // no relocation
    {"bl_far", 0x1dffe, false, "far_to", true},     // through its long-branch stub
};

// The named places of a sites.o link: every case's target, and the instruction after each
// site (where a conditional veneer returns when its condition fails).
std::map<uint64_t, std::string> site_places(const Linked &image) {
  std::map<uint64_t, std::string> places;
  for (const Site &s : kSites) {
    const std::string reached = s.reached;
    const size_t plus = reached.find('+');
    if (plus == std::string::npos)
      places[image.address_of(reached)] = reached;
    else
      places[image.address_of(reached.substr(0, plus)) + std::stoul(reached.substr(plus + 1))] =
          reached;
    places[s.site + 4] = std::string(s.function) + "+after";
  }
  return places;
}

const std::string &scratch() {
  static const std::string dir = testrun::scratch_dir("arm-cortex-a8");
  return dir;
}

std::string fixture(const char *name) { return std::string(A8_FIXTURES) + "/" + name; }

// tov_link's link of a fixture with ".text" at 0x10000; the run's result.
testrun::Result link(const std::string &output, const std::string &input,
                     const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = {"--target",
                                   "elf32-littlearm",
                                   "--section-start",
                                   ".text=0x10000",
                                   "--section-start",
                                   ".far=0x3000000",
                                   "-o",
                                   output};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(input);
  return testrun::run(TOV_LINK_PATH, args);
}

// ---------------------------------------------------------------------------------------
// Links

TEST(CortexA8Link, SitesGetVeneersInAnotherPageThatReachTheirTargets) {
  const std::string out = scratch() + "/sites";
  const testrun::Result r = link(out, fixture("sites.o"));
  ASSERT_EQ(r.status, 0) << r.err;
  const Linked image(out);
  ASSERT_TRUE(image.ok());
  const std::map<uint64_t, std::string> places = site_places(image);
  const armstubeval::Image im = evaluator_image(image, places);
  for (const Site &s : kSites) {
    SCOPED_TRACE(s.function);
    const uint64_t to = first_step(image, s.site);
    const auto veneer_half = image.bytes(to, 2);
    ASSERT_TRUE(veneer_half.has_value());
    if ((*veneer_half & 0xff00) == 0xd000) {
      // The conditional veneer: B<c> over the branch back, then the branch to the target.
      ASSERT_TRUE(s.veneer);
      const auto original = image.bytes(s.site, 2);
      EXPECT_EQ(*veneer_half & 0xff, 1u);
      EXPECT_EQ((*veneer_half >> 8) & 0xf, 0u);  // EQ, the condition of the beq.w
      EXPECT_NE(to >> 12, s.site >> 12);
      EXPECT_EQ(armstubeval::follow(im, to + 6, true), (armstubeval::Reached{s.reached, s.thumb}));
      EXPECT_EQ(armstubeval::follow(im, to + 2, true).name, std::string(s.function) + "+after");
      EXPECT_TRUE(original.has_value());
      continue;
    }
    const armstubeval::Reached reached = armstubeval::follow(im, s.site, true);
    EXPECT_EQ(reached, (armstubeval::Reached{s.reached, s.thumb}));
    if (s.veneer) {
      EXPECT_NE(to >> 12, s.site >> 12);
      EXPECT_EQ(reached.steps, 2);  // the veneer is one branch
    } else if (std::string(s.function) == "b_arm") {
      EXPECT_EQ(to, image.address_of("__b_arm_to_from_thumb"));
    } else if (std::string(s.function) == "bl_far") {
      EXPECT_EQ(to, image.address_of("__far_to_veneer"));
    } else {
      EXPECT_EQ(reached.steps, 1);
    }
  }
  EXPECT_EQ(erratum_sites(image), std::vector<uint64_t>{});
}

TEST(CortexA8Link, VeneersFollowTheOtherStubsAndArmOnesStayAligned) {
  const std::string out = scratch() + "/order";
  ASSERT_EQ(link(out, fixture("sites.o")).status, 0);
  const Linked image(out);
  ASSERT_TRUE(image.ok());
  const uint64_t interworking = image.address_of("__b_arm_to_from_thumb");
  for (const Site &s : kSites) {
    if (!s.veneer) continue;
    const uint64_t to = first_step(image, s.site);
    // The ARM veneers (of the BLX sites) are written with the other stubs, on a word
    // boundary, where the BLX lands; the Thumb ones after all of them.
    if (!s.thumb) {
      const auto word = image.bytes(to, 4);
      ASSERT_TRUE(word.has_value()) << s.function;
      const armdecode::ArmBranch b = armdecode::arm_branch(*word, to);
      EXPECT_TRUE(b.is_branch && !b.link) << s.function;
      EXPECT_EQ(b.target, image.address_of(s.reached)) << s.function;
    } else {
      EXPECT_GT(to, interworking) << s.function;
    }
  }
}

TEST(CortexA8Link, WithoutTheFixTheSitesStay) {
  const std::string out = scratch() + "/nofix";
  const testrun::Result r = link(out, fixture("sites.o"), {"--no-fix-cortex-a8"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Linked image(out);
  ASSERT_TRUE(image.ok());
  std::vector<uint64_t> expected;
  for (const Site &s : kSites)
    if (s.veneer) expected.push_back(s.site);
  EXPECT_EQ(erratum_sites(image), expected);
  // The last option holds.
  const testrun::Result again =
      link(out, fixture("sites.o"), {"--no-fix-cortex-a8", "--fix-cortex-a8"});
  ASSERT_EQ(again.status, 0) << again.err;
  const Linked fixed(out);
  EXPECT_EQ(erratum_sites(fixed), std::vector<uint64_t>{});
}

TEST(CortexA8Link, DestinationsMeanWhatLldsFixGives) {
  if (std::string(A8_LD_LLD).empty()) GTEST_SKIP() << "ld.lld is not installed";
  const std::string ours_path = scratch() + "/ours", lld_path = scratch() + "/lld";
  ASSERT_EQ(link(ours_path, fixture("sites.o")).status, 0);
  const testrun::Result l = testrun::run(
      A8_LD_LLD, {"--fix-cortex-a8", "--section-start", ".text=0x10000", "--section-start",
                  ".far=0x3000000", "-o", lld_path, fixture("sites.o")});
  ASSERT_EQ(l.status, 0) << l.err;
  const Linked ours(ours_path), lld(lld_path);
  ASSERT_TRUE(ours.ok() && lld.ok());
  const std::map<uint64_t, std::string> ours_places = site_places(ours);
  const std::map<uint64_t, std::string> lld_places = site_places(lld);
  const armstubeval::Image ours_im = evaluator_image(ours, ours_places);
  const armstubeval::Image lld_im = evaluator_image(lld, lld_places);
  for (const Site &s : kSites) {
    SCOPED_TRACE(s.function);
    // Whether the branch leaves its page, and where it finally arrives (the taken path of
    // a conditional branch).
    const uint64_t ours_to = first_step(ours, s.site), lld_to = first_step(lld, s.site);
    EXPECT_EQ(ours_to >> 12 != s.site >> 12, lld_to >> 12 != s.site >> 12);
    auto taken = [](const Linked &image, const armstubeval::Image &im, uint64_t site, uint64_t to) {
      const auto h = image.bytes(to, 2);
      if (h && (*h & 0xff00) == 0xd000) return armstubeval::follow(im, to + 6, true);
      return armstubeval::follow(im, site, true);
    };
    EXPECT_EQ(taken(ours, ours_im, s.site, ours_to), taken(lld, lld_im, s.site, lld_to));
    EXPECT_EQ(taken(ours, ours_im, s.site, ours_to).name, s.reached);
  }
  EXPECT_EQ(erratum_sites(lld), std::vector<uint64_t>{});
}

TEST(CortexA8Link, ArmV7MLinksGoWithoutTheFixUnlessAsked) {
  const std::string out = scratch() + "/m";
  ASSERT_EQ(link(out, fixture("sites-m.o")).status, 0);
  {
    const Linked image(out);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(first_step(image, 0x10ffe), image.address_of("m_to"));
    EXPECT_EQ(erratum_sites(image), std::vector<uint64_t>{0x10ffe});
  }
  ASSERT_EQ(link(out, fixture("sites-m.o"), {"--fix-cortex-a8"}).status, 0);
  const Linked image(out);
  ASSERT_TRUE(image.ok());
  EXPECT_NE(first_step(image, 0x10ffe) >> 12, 0x10u);
  EXPECT_EQ(erratum_sites(image), std::vector<uint64_t>{});
}

// A long-branch stub whose destination lies in the section of an erratum site is no
// redirection: the site still gets its veneer, the far call still reaches its target,
// and nothing is reported.
TEST(CortexA8Link, ALongBranchStubIntoThePatchedSectionLeavesTheSiteFixed) {
  const std::string out = scratch() + "/m-far";
  const testrun::Result r =
      link(out, fixture("sites-m.o"), {"--fix-cortex-a8", "--section-start", ".far=0x2010000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Linked image(out);
  ASSERT_TRUE(image.ok());
  const std::map<uint64_t, std::string> places = {{image.address_of("m_to"), "m_to"}};
  const armstubeval::Image im = evaluator_image(image, places);
  EXPECT_NE(first_step(image, 0x10ffe) >> 12, 0x10u);
  EXPECT_EQ(armstubeval::follow(im, 0x10ffe, true), (armstubeval::Reached{"m_to", true}));
  const armstubeval::Reached far = armstubeval::follow(im, image.address_of("m_far"), true);
  EXPECT_EQ(far, (armstubeval::Reached{"m_to", true}));
  EXPECT_GT(far.steps, 1);  // through the long-branch stub
  EXPECT_EQ(erratum_sites(image), std::vector<uint64_t>{});
}

// A call of an undefined weak symbol becomes a no-op; its instruction, though at an
// erratum address, is no branch to redirect (a veneer built from its unrelocated offset
// would branch back to the call itself, for ever).
TEST(CortexA8Link, ACallOfAnUndefinedWeakSymbolGetsNoVeneer) {
  const std::string fixed = scratch() + "/weak", plain = scratch() + "/weak-nofix";
  testrun::Result r = link(fixed, fixture("weak.o"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = link(plain, fixture("weak.o"), {"--no-fix-cortex-a8"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Linked with(fixed), without(plain);
  ASSERT_TRUE(with.ok() && without.ok());
  EXPECT_EQ(with.bytes(0x10ffe, 4), without.bytes(0x10ffe, 4));
  if (std::string(A8_QEMU).empty()) GTEST_SKIP() << "qemu-arm-static is not installed";
  EXPECT_EQ(testrun::run(A8_QEMU, {"-cpu", "cortex-a8", fixed}).status, 7);
}

TEST(CortexA8Link, AVeneerOutOfTheBranchsReachFailsTheLink) {
  const std::string out = scratch() + "/far";
  unlink(out.c_str());
  const testrun::Result r = link(out, fixture("far.o"), {"--stub-group-size=0x7fffffff"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("far.o: error: Cortex-A8 erratum stub out of range (input file too large)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

TEST(CortexA8Run, FixedProgramRunsOnACortexA8) {
  if (std::string(A8_QEMU).empty()) GTEST_SKIP() << "qemu-arm-static is not installed";
  const std::string out = scratch() + "/run";
  ASSERT_EQ(link(out, fixture("sites.o"), {"--fix-cortex-a8"}).status, 0);
  EXPECT_EQ(testrun::run(A8_QEMU, {"-cpu", "cortex-a8", out}).status, 66);
  const Linked image(out);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(erratum_sites(image), std::vector<uint64_t>{});
}

// A static program against the armhf C library, its own code and much of the library's
// Thumb-2: linked with the fix (the default for its ARMv7-A attributes) no erratum site is
// left, and it runs on a Cortex-A8 as its source says; without the fix the sites are there.
TEST(CortexA8Run, LibcProgramKeepsNoSiteAndRuns) {
  std::ifstream list(fixture("a8libc.inputs"));
  if (!list)
    GTEST_SKIP() << "no armhf sysroot (scripts/make-armhf-sysroot makes it) or clang: the "
                    "C-library program is not built";
  std::vector<std::string> inputs;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) inputs.push_back(line);
  auto link_libc = [&](const std::string &out, const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"--target", "elf32-littlearm", "-static", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    return testrun::run(TOV_LINK_PATH, args);
  };
  const std::string fixed = scratch() + "/libc", plain = scratch() + "/libc-nofix";
  testrun::Result r = link_libc(fixed, {});
  ASSERT_EQ(r.status, 0) << r.err;
  r = link_libc(plain, {"--no-fix-cortex-a8"});
  ASSERT_EQ(r.status, 0) << r.err;
  {
    const Linked with(fixed), without(plain);
    ASSERT_TRUE(with.ok() && without.ok());
    EXPECT_EQ(erratum_sites(with), std::vector<uint64_t>{});
    EXPECT_GT(erratum_sites(without).size(), 0u);
  }
  if (std::string(A8_QEMU).empty()) GTEST_SKIP() << "qemu-arm-static is not installed";
  const testrun::Result run = testrun::run(A8_QEMU, {"-cpu", "cortex-a8", fixed});
  EXPECT_EQ(run.out, "1 471 992 9 9\n");
  EXPECT_EQ(run.status, 92) << run.err;
}

// The sqlite3 shell compiled for Thumb-2 (by the whole-program test's build, when the
// amalgamation was fetched), linked statically against the armhf C library with the fix:
// no erratum site is left, and it answers a query under qemu-arm-static on a Cortex-A8 as
// ld.lld's --fix-cortex-a8 link of the same inputs does.
TEST(CortexA8Run, SqliteThumbShellKeepsNoSiteAndRunsLikeLld) {
  const std::string objects = SQLITE_OBJECTS, sysroot = ARMHF_SYSROOT;
  if (objects.empty() || access((objects + "/shell-thumb.o").c_str(), R_OK) != 0 ||
      access((sysroot + "/.complete").c_str(), F_OK) != 0)
    GTEST_SKIP() << "no sqlite amalgamation (bench/armlink/fetch-sqlite.sh) or armhf sysroot";
  const std::string lib = sysroot + "/usr/lib/arm-linux-gnueabihf";
  const std::string gcc = sysroot + "/usr/lib/gcc/arm-linux-gnueabihf/12";
  const std::vector<std::string> inputs = {lib + "/crt1.o",
                                           lib + "/crti.o",
                                           gcc + "/crtbeginT.o",
                                           objects + "/sqlite3-thumb.o",
                                           objects + "/shell-thumb.o",
                                           lib + "/libc.a",
                                           lib + "/libm.a",
                                           gcc + "/libgcc.a",
                                           gcc + "/libgcc_eh.a",
                                           lib + "/libc.a",
                                           gcc + "/crtend.o",
                                           lib + "/crtn.o"};
  const std::string ours = scratch() + "/sqlite", plain = scratch() + "/sqlite-nofix";
  auto link_sqlite = [&](const std::string &out, const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"--target", "elf32-littlearm", "-static", "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    return testrun::run(TOV_LINK_PATH, args);
  };
  testrun::Result r = link_sqlite(ours, {"--fix-cortex-a8"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = link_sqlite(plain, {"--no-fix-cortex-a8"});
  ASSERT_EQ(r.status, 0) << r.err;
  {
    const Linked with(ours), without(plain);
    ASSERT_TRUE(with.ok() && without.ok());
    EXPECT_EQ(erratum_sites(with), std::vector<uint64_t>{});
    EXPECT_GT(erratum_sites(without).size(), 0u);
  }
  if (std::string(A8_QEMU).empty()) GTEST_SKIP() << "qemu-arm-static is not installed";
  const std::vector<std::string> query = {
      "-cpu", "cortex-a8", ours,
      ":memory:", "create table t(x); insert into t values (1),(2),(39); select sum(x) from t;"};
  const testrun::Result run = testrun::run(A8_QEMU, query);
  EXPECT_EQ(run.out, "42\n");
  EXPECT_EQ(run.status, 0) << run.err;
  if (std::string(A8_LD_LLD).empty()) return;
  const std::string theirs = scratch() + "/sqlite-lld";
  std::vector<std::string> args = {"-static", "--fix-cortex-a8", "-o", theirs};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const testrun::Result l = testrun::run(A8_LD_LLD, args);
  ASSERT_EQ(l.status, 0) << l.err;
  std::vector<std::string> lld_query = query;
  lld_query[2] = theirs;
  const testrun::Result lld_run = testrun::run(A8_QEMU, lld_query);
  EXPECT_EQ(run.out, lld_run.out);
  EXPECT_EQ(run.status, lld_run.status);
}

// A BE8 image keeps its code little-endian: the redirected branches are stored in code
// order like the rest, no site is left, and the program runs on a big-endian Cortex-A8.
TEST(CortexA8Run, Be8ProgramKeepsNoSiteAndRuns) {
  const std::string fixed = scratch() + "/be8", plain = scratch() + "/be8-nofix";
  const std::vector<std::string> be8 = {
      "--target",      "elf32-bigarm",    "--be8",          "--section-start",
      ".text=0x10000", "--section-start", ".far=0x3000000", "-o"};
  std::vector<std::string> args = be8;
  args.insert(args.end(), {fixed, fixture("sites-be.o")});
  testrun::Result r = testrun::run(TOV_LINK_PATH, args);
  ASSERT_EQ(r.status, 0) << r.err;
  args = be8;
  args.insert(args.end(), {plain, "--no-fix-cortex-a8", fixture("sites-be.o")});
  r = testrun::run(TOV_LINK_PATH, args);
  ASSERT_EQ(r.status, 0) << r.err;
  {
    const Linked with(fixed, "elf32-bigarm"), without(plain, "elf32-bigarm");
    ASSERT_TRUE(with.ok() && without.ok());
    EXPECT_EQ(erratum_sites(with), std::vector<uint64_t>{});
    std::vector<uint64_t> expected;
    for (const Site &s : kSites)
      if (s.veneer) expected.push_back(s.site);
    EXPECT_EQ(erratum_sites(without), expected);
    for (const Site &s : kSites)
      if (s.veneer) EXPECT_NE(first_step(with, s.site) >> 12, s.site >> 12) << s.function;
  }
  if (std::string(A8_QEMU_EB).empty()) GTEST_SKIP() << "qemu-armeb-static is not installed";
  EXPECT_EQ(testrun::run(A8_QEMU_EB, {"-cpu", "cortex-a8", fixed}).status, 66);
}

}  // namespace
