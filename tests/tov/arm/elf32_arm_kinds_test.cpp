// The ARM and Thumb relocation kinds of a static link, through real links: objects that
// place each kind at a labelled place are linked by tov_link, and the field at the place
// in the output is decoded and compared with the value computed here from the output's
// own symbol addresses (S), the place (P) and the addend the fixture put in place (A),
// all read back with the library. Where ld.lld applies the kind, its link of the same
// object is decoded the same way and must mean the same: the same destination and
// state, the same data value, each computed from that link's own addresses.
//
// Then the damaged offsets: relocations whose field, or the instruction a TLS_GOTDESC
// word refers back to, lies outside the section fail the link with "out of range".

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_insn_decode.h"
#include "tov/tov.h"

namespace {

using armdecode::sext;

std::string fixture(const std::string &name) { return std::string(KINDS_FIXTURES) + "/" + name; }

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A linked file read back with the library: its symbols' addresses and its sections'
// contents by address.
class Linked {
 public:
  bool load(const std::string &path, bool big = false) {
    big_ = big;
    tov *file = tov_open_for_reading(path.c_str(), big ? "elf32-bigarm" : "elf32-littlearm");
    if (!file) return false;
    const bool ok = tov_recognize_format(file, TOV_FORMAT_OBJECT) && read(file);
    tov_close(file);
    return ok;
  }

  std::optional<uint64_t> symbol(const std::string &name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
  }
  // The start of the output section that holds an address.
  std::optional<uint64_t> section_start(uint64_t address) const {
    for (const Sec &s : sections_)
      if (address >= s.address && address < s.address + s.size) return s.address;
    return std::nullopt;
  }
  std::optional<uint64_t> section_named(const std::string &name) const {
    for (const Sec &s : sections_)
      if (s.name == name) return s.address;
    return std::nullopt;
  }
  // Bytes at an address of a section with contents, in the file's byte order (a BE32
  // file's instructions are big-endian too).
  std::optional<uint32_t> read(uint64_t address, unsigned width) const {
    for (const Sec &s : sections_) {
      if (s.bytes.empty() || address < s.address || address + width > s.address + s.bytes.size())
        continue;
      uint32_t v = 0;
      for (unsigned i = 0; i < width; ++i)
        v |= uint32_t{s.bytes[address - s.address + i]} << (8 * (big_ ? width - 1 - i : i));
      return v;
    }
    return std::nullopt;
  }

 private:
  struct Sec {
    std::string name;
    uint64_t address = 0, size = 0;
    std::vector<unsigned char> bytes;
  };

  bool read(tov *file) {
    for (asection *s = file->sections; s; s = s->next) {
      if (!(s->flags & TOV_SF_OCCUPIES_MEMORY)) continue;
      Sec sec{s->name ? s->name : "", s->virtual_address, s->size, {}};
      if ((s->flags & TOV_SF_FILE_DATA) && s->size) {
        sec.bytes.resize(static_cast<size_t>(s->size));
        if (!tov_get_section_contents(file, s, sec.bytes.data(), 0, s->size)) return false;
      }
      sections_.push_back(std::move(sec));
    }
    const long size = file->target->symbol_array_size(file);
    if (size <= 0) return false;
    std::vector<asymbol *> syms(static_cast<size_t>(size) / sizeof(asymbol *) + 1);
    const long n = file->target->read_symbols(file, syms.data());
    for (long i = 0; i < n; ++i) {
      const asymbol *s = syms[static_cast<size_t>(i)];
      if (!s->name || !*s->name || !s->section || s->section == &tov_und_section) continue;
      const uint64_t base = s->section == &tov_abs_section ? 0 : s->section->virtual_address;
      symbols_.emplace(s->name, base + s->value);
    }
    return true;
  }

  bool big_ = false;
  std::vector<Sec> sections_;
  std::map<std::string, uint64_t> symbols_;
};

// ---------------------------------------------------------------------------------------
// The links

struct LinkRecipe {
  const char *name;
  std::vector<std::string> inputs;  // fixture objects
  std::vector<std::string> options;
  bool relocatable_first = false;  // a -r link of the inputs, then a static link of it
  bool big = false;                // an elf32-bigarm (BE32) link
};

const std::vector<LinkRecipe> &link_recipes() {
  static const std::vector<LinkRecipe> recipes = {
      {"arm", {"arm.o"}, {}},
      {"thumb", {"thumb.o"}, {}},
      {"own", {"own.o", "absolute.o"}, {}},
      {"target-default", {"target.o"}, {}},
      {"target1-abs", {"target.o"}, {"--target1-abs", "--target2=rel"}},
      {"target1-rel", {"target.o"}, {"--target1-rel", "--target2=rel"}},
      {"target2-abs", {"target.o"}, {"--target2=abs"}},
      {"target2-rel", {"target.o"}, {"--target2=rel"}},
      {"target2-got-rel", {"target.o"}, {"--target2=got-rel"}},
      {"got", {"got.o"}, {}},
      {"tls", {"tls.o"}, {}},
      {"tls-desc", {"tls-desc.o"}, {}},
      {"ifunc", {"ifunc.o"}, {}},
      {"weak", {"weak.o"}, {}},
      {"weak-v5", {"weak-v5.o"}, {}},
      {"v4t", {"v4t.o"}, {}},
      {"relocatable", {"pad.o", "callees.o"}, {}, true},
      {"be32", {"be32.o"}, {}, false, true},
  };
  return recipes;
}

std::string scratch(const std::string &name) {
  static const std::string dir = testrun::scratch_dir("arm-kinds");
  return dir + "/" + name;
}

testrun::Result run_link(const std::vector<std::string> &args) {
  return testrun::run(TOV_LINK_PATH, args);
}

// Our link of a recipe, made once per run; null when it failed (the failure is reported).
const Linked *ours(const std::string &name) {
  static std::map<std::string, std::unique_ptr<Linked>> done;
  auto it = done.find(name);
  if (it != done.end()) return it->second.get();
  std::unique_ptr<Linked> &slot = done[name];
  const LinkRecipe *recipe = nullptr;
  for (const LinkRecipe &s : link_recipes())
    if (name == s.name) recipe = &s;
  if (!recipe) {
    ADD_FAILURE() << "no link " << name;
    return nullptr;
  }
  const std::string out = scratch(name);
  std::vector<std::string> inputs;
  for (const std::string &i : recipe->inputs) inputs.push_back(fixture(i));
  if (recipe->relocatable_first) {
    std::vector<std::string> args = {"--target", "elf32-littlearm", "-r", "-o", out + ".o"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    testrun::Result r = run_link(args);
    if (r.status != 0) {
      ADD_FAILURE() << name << " (-r): " << r.err;
      return nullptr;
    }
    inputs = {out + ".o"};
  }
  std::vector<std::string> args = {"--target", recipe->big ? "elf32-bigarm" : "elf32-littlearm",
                                   "-static"};
  args.insert(args.end(), recipe->options.begin(), recipe->options.end());
  args.insert(args.end(), {"-o", out});
  args.insert(args.end(), inputs.begin(), inputs.end());
  testrun::Result r = run_link(args);
  if (r.status != 0) {
    ADD_FAILURE() << name << ": " << r.err;
    return nullptr;
  }
  auto linked = std::make_unique<Linked>();
  if (!linked->load(out, recipe->big)) {
    ADD_FAILURE() << name << ": the output does not read back";
    return nullptr;
  }
  slot = std::move(linked);
  return slot.get();
}

// ld.lld's link of a recipe, made when the fixtures were built.
const Linked *lld(const std::string &name) {
  static std::map<std::string, std::unique_ptr<Linked>> done;
  auto it = done.find(name);
  if (it != done.end()) return it->second.get();
  std::unique_ptr<Linked> &slot = done[name];
  const std::string path = fixture(name + ".lld");
  auto linked = std::make_unique<Linked>();
  if (!exists(path) || !linked->load(path)) {
    ADD_FAILURE() << "ld.lld's link " << path << " is missing or unreadable";
    return nullptr;
  }
  slot = std::move(linked);
  return slot.get();
}

// ---------------------------------------------------------------------------------------
// Decoding a field of a linked file

enum class Field {
  word,            // the 32-bit word
  half,            // the 16-bit halfword
  byte,            // the byte
  low12,           // bits 0-11 of the word
  arm_branch,      // B/BL/BLX: the destination, bit 0 set when it arrives in Thumb state
  thumb_branch,    // BL/BLX/B.W: the same
  thumb_b19,       // B<c>.W, which must stay conditional on EQ
  thumb_b11,       // B (16-bit)
  thumb_b8,        // B<c> (16-bit), EQ
  thumb_cbz,       // CBZ/CBNZ
  arm_imm16,       // MOVW/MOVT immediate
  thumb_imm16,     // Thumb MOVW/MOVT immediate
  thumb_ldr_lit,   // LDR (literal), 16-bit: the address it loads
  thumb_ldrw_lit,  // LDR.W (literal): the same
  thumb_adrw,      // ADDW/SUBW rd, pc: the address it makes
  arm_sequence,    // a group-relocation sequence: the address its last instruction uses
  arm_rot_imm,     // an ADD's rotated immediate
  thumb_imm5,      // imm5 of a Thumb LDR/STR (immediate)
  next_pc,         // where execution goes on: a branch's destination, or past a no-op
  got_entry,       // the word in the GOT entry at (GOT + the word)
  prel_entry,      // the word at (P + the word)
  prel8_entry,     // the word at (P + 8 + the word)
  prel_pair,       // the two words at (P + the word), the first in bits 32-63
  plt_slot,        // the branch's destination must be an ARM PLT entry (add, add, ldr pc
                   // from the PC): the word in the slot it loads from
};

struct Context {
  uint64_t S = 0, P = 0, B = 0, G = 0;
  int64_t A = 0;
  uint64_t T = 0;  // 1 for a Thumb destination
};

struct Row {
  const char *what;
  const char *link;
  const char *place;
  Field field;
  const char *symbol;  // S; none for rows that need only P
  int64_t addend;
  bool thumb;  // the destination is Thumb code
  uint64_t (*expect)(const Context &);
  bool with_lld;         // ld.lld applies the kind the same way
  unsigned count = 0;    // instructions of an arm_sequence
  bool sb_base = false;  // the sequence starts from the static base (r9)
  bool tls = false;      // B is the start of the TLS block (".tdata")
};

// An ARM branch: the destination and the state it arrives in.
std::optional<uint64_t> arm_branch_meaning(uint32_t insn, uint64_t p) {
  const armdecode::ArmBranch b = armdecode::arm_branch(insn, p);
  if (!b.is_branch) return std::nullopt;
  return b.target | (b.blx ? 1 : 0);
}

std::optional<uint64_t> thumb_branch_meaning(uint32_t upper, uint32_t lower, uint64_t p) {
  const armdecode::ThumbBranch b = armdecode::thumb_long_branch(upper, lower, p);
  if (b.kind == armdecode::ThumbBranchKind::none) return std::nullopt;
  return b.target | (b.kind == armdecode::ThumbBranchKind::blx ? 0 : 1);
}

// Evaluates a sequence of ADD/SUB immediates ending in an ADD/SUB, LDR, LDRH or LDC: the
// first instruction reads the PC (P + 8) or the static base.
std::optional<uint64_t> sequence_meaning(const Linked &f, uint64_t p, unsigned count,
                                         uint64_t base) {
  uint64_t value = base;
  unsigned rd = 0;
  for (unsigned i = 0; i < count; ++i) {
    const std::optional<uint32_t> w = f.read(p + 4 * i, 4);
    if (!w) return std::nullopt;
    const uint32_t insn = *w;
    const unsigned rn = (insn >> 16) & 0xf;
    if (i == 0 && rn == 15) value = p + 8;
    if (i > 0 && rn != rd) return std::nullopt;  // each step builds on the last
    rd = (insn >> 12) & 0xf;
    if (((insn >> 25) & 7) == 1) {  // data processing, immediate
      const unsigned op = armdecode::arm_dp_opcode(insn);
      const uint32_t imm = armdecode::arm_mod_imm(insn);
      if (op == 4)
        value += imm;
      else if (op == 2)
        value -= imm;
      else
        return std::nullopt;
    } else if (((insn >> 26) & 3) == 1) {
      value += static_cast<uint64_t>(armdecode::arm_ldr_offset(insn));
    } else if (((insn >> 25) & 7) == 0 && (insn & 0xf0) == 0xb0) {
      value += static_cast<uint64_t>(armdecode::arm_ldrh_offset(insn));
    } else if (((insn >> 25) & 7) == 6) {
      value += static_cast<uint64_t>(armdecode::arm_ldc_offset(insn));
    } else {
      return std::nullopt;
    }
  }
  return value & 0xffffffff;
}

std::optional<uint64_t> decode(const Linked &f, const Row &row, const Context &c) {
  const uint64_t p = c.P;
  auto w = [&](uint64_t at) { return f.read(at, 4); };
  auto h = [&](uint64_t at) { return f.read(at, 2); };
  switch (row.field) {
    case Field::word:
      return w(p);
    case Field::half:
      return h(p);
    case Field::byte:
      return f.read(p, 1);
    case Field::low12:
      if (auto v = w(p)) return *v & 0xfff;
      return std::nullopt;
    case Field::arm_branch:
      if (auto v = w(p)) return arm_branch_meaning(*v, p);
      return std::nullopt;
    case Field::thumb_branch: {
      auto u = h(p), l = h(p + 2);
      if (!u || !l) return std::nullopt;
      return thumb_branch_meaning(*u, *l, p);
    }
    case Field::thumb_b19: {
      auto u = h(p), l = h(p + 2);
      if (!u || !l || (*u & 0xf800) != 0xf000 || (*l & 0xd000) != 0x8000 ||
          armdecode::thumb_cond_branch_w_cond(*u) != 0)
        return std::nullopt;
      return armdecode::thumb_cond_branch_w(*u, *l, p) | 1;
    }
    case Field::thumb_b11:
      if (auto v = h(p); v && (*v & 0xf800) == 0xe000) return armdecode::thumb_b_t2(*v, p) | 1;
      return std::nullopt;
    case Field::thumb_b8:
      if (auto v = h(p); v && (*v & 0xff00) == 0xd000) return armdecode::thumb_b_t1(*v, p) | 1;
      return std::nullopt;
    case Field::thumb_cbz:
      if (auto v = h(p); v && (*v & 0xf500) == 0xb100) return armdecode::thumb_cbz(*v, p) | 1;
      return std::nullopt;
    case Field::arm_imm16:
      if (auto v = w(p)) return armdecode::arm_mov_imm16(*v);
      return std::nullopt;
    case Field::thumb_imm16: {
      auto u = h(p), l = h(p + 2);
      if (!u || !l) return std::nullopt;
      return armdecode::thumb_mov_imm16(*u, *l);
    }
    case Field::thumb_ldr_lit:
      if (auto v = h(p); v && (*v & 0xf800) == 0x4800) return armdecode::thumb_ldr_literal(*v, p);
      return std::nullopt;
    case Field::thumb_ldrw_lit: {
      auto u = h(p), l = h(p + 2);
      if (!u || !l || (*u & 0xff7f) != 0xf85f) return std::nullopt;
      return armdecode::thumb_ldr_w_literal(*u, *l, p);
    }
    case Field::thumb_adrw: {
      auto u = h(p), l = h(p + 2);
      if (!u || !l) return std::nullopt;
      bool ok = false;
      const uint64_t v = armdecode::thumb_adr_w(*u, *l, p, &ok);
      if (!ok) return std::nullopt;
      return v;
    }
    case Field::arm_sequence:
      return sequence_meaning(f, p, row.count, c.B);
    case Field::arm_rot_imm:
      if (auto v = w(p); v && armdecode::arm_dp_opcode(*v) == 4) return armdecode::arm_mod_imm(*v);
      return std::nullopt;
    case Field::thumb_imm5:
      if (auto v = h(p)) return (*v >> 6) & 0x1f;
      return std::nullopt;
    case Field::next_pc: {
      // ARM: NOP (any condition) or MOV r0, r0, else a branch. Thumb: NOP.W, or the
      // short branch over a NOP, else a 32-bit branch. A branch continues at its
      // destination.
      if (!row.thumb) {
        auto v = w(p);
        if (!v) return std::nullopt;
        if ((*v & 0x0fffffff) == 0x0320f000 || (*v & 0x0fffffff) == 0x01a00000) return p + 4;
        if (auto b = arm_branch_meaning(*v, p)) return *b & ~uint64_t{1};
        return std::nullopt;
      }
      auto u = h(p), l = h(p + 2);
      if (!u || !l) return std::nullopt;
      if (*u == 0xf3af && *l == 0x8000) return p + 4;
      if ((*u & 0xf800) == 0xe000) return armdecode::thumb_b_t2(*u, p);
      if (auto b = thumb_branch_meaning(*u, *l, p)) return *b & ~uint64_t{1};
      return std::nullopt;
    }
    case Field::got_entry:
      if (auto v = w(p)) return f.read(c.G + *v, 4);
      return std::nullopt;
    case Field::prel_entry:
      if (auto v = w(p)) return f.read((p + *v) & 0xffffffff, 4);
      return std::nullopt;
    case Field::prel8_entry:
      if (auto v = w(p)) return f.read((p + 8 + *v) & 0xffffffff, 4);
      return std::nullopt;
    case Field::plt_slot: {
      std::optional<uint64_t> target;
      if (row.thumb) {
        auto u = h(p), l = h(p + 2);
        if (u && l) target = thumb_branch_meaning(*u, *l, p);
      } else if (auto v = w(p)) {
        target = arm_branch_meaning(*v, p);
      }
      if (!target || (*target & 1)) return std::nullopt;  // an ARM entry
      auto load = f.read(*target + 8, 4);
      // The last step loads the PC (LDR, L set, Rt 15), with or without write-back.
      if (!load || ((*load >> 26) & 3) != 1 || !((*load >> 20) & 1) || ((*load >> 12) & 0xf) != 15)
        return std::nullopt;
      const std::optional<uint64_t> slot = sequence_meaning(f, *target, 3, 0);
      if (!slot) return std::nullopt;
      return f.read(*slot, 4);
    }
    case Field::prel_pair: {
      auto v = w(p);
      if (!v) return std::nullopt;
      auto first = f.read((p + *v) & 0xffffffff, 4), second = f.read((p + *v + 4) & 0xffffffff, 4);
      if (!first || !second) return std::nullopt;
      return uint64_t{*first} << 32 | *second;
    }
  }
  return std::nullopt;
}

// A 32-bit difference.
uint64_t sub32(uint64_t a, uint64_t b) { return (a - b) & 0xffffffff; }

// ---------------------------------------------------------------------------------------
// The table. Addends are those the fixture's instructions hold; a branch's PC bias is
// part of its addend, so its expected destination is S itself.

uint64_t dest(const Context &c) { return c.S | c.T; }
uint64_t s_only(const Context &c) { return c.S; }

const Row kRows[] = {
    // Data words.
    {"ABS32 to a Thumb function", "arm", "p_abs32", Field::word, "thumb_fn", 4, true,
     [](const Context &c) { return ((c.S + c.A) | c.T) & 0xffffffff; }, true},
    {"REL32 to a Thumb function", "arm", "p_rel32", Field::word, "thumb_fn", 0, true,
     [](const Context &c) { return sub32((c.S + c.A) | c.T, c.P); }, true},
    {"PREL31 keeps bit 31", "arm", "p_prel31", Field::word, "arm_fn", 0, false,
     [](const Context &c) { return 0x80000000 | (sub32(c.S + c.A, c.P) & 0x7fffffff); }, true},
    // ld.lld does not apply ABS32_NOI, ABS16, ABS8 nor ABS12.
    {"ABS32_NOI keeps the Thumb bit clear", "own", "p_abs32_noi", Field::word, "thumb_fn", 4, true,
     [](const Context &c) { return (c.S + c.A) & 0xffffffff; }, false},
    {"ABS16", "own", "p_abs16", Field::half, "small16", 1, false,
     [](const Context &c) { return (c.S + c.A) & 0xffff; }, false},
    {"ABS8 of -128 + 255 (0x7f + 0x80)", "own", "p_abs8", Field::byte, "small8", 0x80, false,
     [](const Context &c) { return (c.S + c.A) & 0xff; }, false},
    {"ABS12", "own", "p_abs12", Field::low12, "small12", 1, false,
     [](const Context &c) { return c.S + c.A; }, false},
    // TARGET1 and TARGET2 by option; ld.lld takes the same options. Its TARGET2 default
    // (got-rel) is not ours (rel), so the default link is checked by hand only.
    {"TARGET1 by default absolute", "target-default", "p_target1", Field::word, "data_obj", 0,
     false, [](const Context &c) { return c.S + c.A; }, false},
    {"TARGET2 by default relative", "target-default", "p_target2", Field::word, "data_obj", 0,
     false, [](const Context &c) { return sub32(c.S + c.A, c.P); }, false},
    {"TARGET1 under --target1-abs", "target1-abs", "p_target1", Field::word, "data_obj", 0, false,
     [](const Context &c) { return c.S + c.A; }, true},
    {"TARGET1 under --target1-rel", "target1-rel", "p_target1", Field::word, "data_obj", 0, false,
     [](const Context &c) { return sub32(c.S + c.A, c.P); }, true},
    {"TARGET2 under --target2=abs", "target2-abs", "p_target2", Field::word, "data_obj", 0, false,
     [](const Context &c) { return c.S + c.A; }, true},
    {"TARGET2 under --target2=rel", "target2-rel", "p_target2", Field::word, "data_obj", 0, false,
     [](const Context &c) { return sub32(c.S + c.A, c.P); }, true},
    {"TARGET2 under --target2=got-rel", "target2-got-rel", "p_target2", Field::prel_entry,
     "data_obj", 0, false, s_only, true},
    // The GOT of a static link.
    {"GOTPC", "got", "p_gotpc", Field::word, nullptr, 0, false,
     [](const Context &c) { return sub32(c.G + c.A, c.P); }, true},
    {"GOT32", "got", "p_got32", Field::got_entry, "data_obj", 0, false, s_only, true},
    {"GOT_PREL", "got", "p_got_prel", Field::prel_entry, "data_obj", 0, false, s_only, true},
    {"GOTOFF32", "got", "p_gotoff", Field::word, "data_obj", 4, false,
     [](const Context &c) { return sub32(c.S + c.A, c.G); }, true},
    // The static TLS forms. The TLS block starts 8 bytes past the thread pointer (its
    // control block, rounded up to the block's alignment of 8).
    {"TLS_LE32", "tls", "p_le32", Field::word, "tv2", 0, false,
     [](const Context &c) { return c.S - c.B + 8; }, true, 0, false, true},
    {"TLS_IE32: the entry holds the offset", "tls", "p_ie32", Field::prel_entry, "tv1", 0, false,
     [](const Context &c) { return c.S - c.B + 8; }, true, 0, false, true},
    {"TLS_GD32: module 1 and the offset", "tls", "p_gd32", Field::prel_pair, "tv2", 0, false,
     [](const Context &c) { return uint64_t{1} << 32 | (c.S - c.B); }, true, 0, false, true},
    {"TLS_LDM32: module 1", "tls", "p_ldm32", Field::prel_pair, "tv1", 0, false,
     [](const Context &) { return uint64_t{1} << 32; }, true, 0, false, true},
    {"TLS_LDO32", "tls", "p_ldo32", Field::word, "tv2", 0, false,
     [](const Context &c) { return c.S - c.B; }, true, 0, false, true},
    // Descriptors and TLS calls, which ld.lld does not apply, by hand: initial exec for a
    // global variable (the word loses the call's 8 and names the offset's entry), local
    // exec for a local one.
    {"TLS_GOTDESC relaxed to initial exec", "tls-desc", "p_gotdesc", Field::prel8_entry, "tv2", 0,
     false, [](const Context &c) { return c.S - c.B + 8; }, false, 0, false, true},
    {"TLS_GOTDESC relaxed to local exec", "tls-desc", "p_gotdesc_local", Field::word, "tv_local", 0,
     false, [](const Context &c) { return c.S - c.B + 8; }, false, 0, false, true},
    {"TLS_CALL becomes a load", "tls-desc", "p_tls_call", Field::word, nullptr, 0, false,
     [](const Context &) -> uint64_t { return 0xe79f0000; }, false},
    {"TLS_DESCSEQ add stays", "tls-desc", "p_descseq_add", Field::word, nullptr, 0, false,
     [](const Context &) -> uint64_t { return 0xe08f0000; }, false},
    {"TLS_DESCSEQ load at 4 loads at 0", "tls-desc", "p_descseq_ldr", Field::word, nullptr, 0,
     false, [](const Context &) -> uint64_t { return 0xe5900000; }, false},
    {"TLS_DESCSEQ BLX r1 becomes MOV r0, r1", "tls-desc", "p_descseq_blx", Field::word, nullptr, 0,
     false, [](const Context &) -> uint64_t { return 0xe1a00001; }, false},
    {"TLS_DESCSEQ of a local becomes a no-op", "tls-desc", "p_descseq_local_add", Field::word,
     nullptr, 0, false, [](const Context &) -> uint64_t { return 0xe1a00000; }, false},
    {"THM_TLS_CALL becomes ADD r0, pc; LDR r0, [r0]", "tls-desc", "p_thm_tls_call", Field::word,
     nullptr, 0, false, [](const Context &) -> uint64_t { return 0x68004478; }, false},
    {"THM_TLS_CALL of a local becomes NOP.W", "tls-desc", "p_thm_tls_call_local", Field::word,
     nullptr, 0, false, [](const Context &) -> uint64_t { return 0x8000f3af; }, false},
    {"THM_TLS_DESCSEQ load at 4 loads at 0", "tls-desc", "p_thm_descseq_ldr", Field::half, nullptr,
     0, false, [](const Context &) -> uint64_t { return 0x6800; }, false},
    {"THM_TLS_DESCSEQ BLX r1 becomes MOV r0, r1", "tls-desc", "p_thm_descseq_blx", Field::half,
     nullptr, 0, false, [](const Context &) -> uint64_t { return 0x4608; }, false},
    {"THM_TLS_DESCSEQ of a local becomes a no-op", "tls-desc", "p_thm_descseq_local", Field::half,
     nullptr, 0, false, [](const Context &) -> uint64_t { return 0x46c0; }, false},
    // Indirect functions: calls reach the ".iplt" entry, whose slot holds the resolver.
    {"CALL to an indirect function", "ifunc", "p_ifunc_call", Field::plt_slot, "ifn", 0, false,
     s_only, true},
    {"THM_CALL to an indirect function becomes BLX", "ifunc", "p_ifunc_thm_call", Field::plt_slot,
     "ifn", 0, true, s_only, true},
    // ARM branches.
    {"PC24 (BEQ)", "arm", "p_pc24", Field::arm_branch, "arm_fn", 0, false, dest, true},
    {"CALL to ARM code stays BL", "arm", "p_call", Field::arm_branch, "arm_fn", 0, false, dest,
     true},
    {"CALL to Thumb code becomes BLX", "arm", "p_call_blx", Field::arm_branch, "thumb_fn", 0, true,
     dest, true},
    {"CALL as BLX to ARM code becomes BL", "arm", "p_blx_bl", Field::arm_branch, "arm_fn", 0, false,
     dest, true},
    {"JUMP24", "arm", "p_jump24", Field::arm_branch, "arm_fn", 0, false, dest, true},
    {"PLT32 without a PLT entry", "arm", "p_plt32", Field::arm_branch, "arm_fn", 0, false, dest,
     true},
    // ld.lld does not apply XPC25.
    {"XPC25 (BLX to Thumb)", "own", "p_xpc25", Field::arm_branch, "thumb_fn", 0, true, dest, false},
    // Thumb branches.
    {"THM_CALL to Thumb code", "thumb", "p_thm_call", Field::thumb_branch, "thumb_fn", 0, true,
     dest, true},
    {"THM_CALL to ARM code becomes BLX", "thumb", "p_thm_call_blx", Field::thumb_branch, "arm_fn",
     0, false, dest, true},
    {"THM_CALL as BLX to Thumb code becomes BL", "thumb", "p_thm_blx_bl", Field::thumb_branch,
     "thumb_fn", 0, true, dest, true},
    {"THM_JUMP24", "thumb", "p_thm_jump24", Field::thumb_branch, "thumb_fn", 0, true, dest, true},
    {"THM_JUMP19 stays BEQ.W", "thumb", "p_thm_jump19", Field::thumb_b19, "thumb_fn", 0, true, dest,
     true},
    {"THM_JUMP11", "thumb", "p_thm_jump11", Field::thumb_b11, "thumb_fn", 0, true, dest, true},
    {"THM_JUMP8", "thumb", "p_thm_jump8", Field::thumb_b8, "thumb_fn", 0, true, dest, true},
    // ld.lld does not apply THM_JUMP6; the in-place i:imm5 (2) is the addend 4, and CBZ adds
    // the PC (P + 4) itself. 120 bytes ahead is within the field's 0..126.
    {"THM_JUMP6 with an in-place addend", "own", "p_thm_jump6", Field::thumb_cbz, "cb_near", 4,
     true, [](const Context &c) { return (c.S + c.A + 4) | 1; }, false},
    {"THM_JUMP6 120 bytes ahead", "own", "p_thm_jump6_far", Field::thumb_cbz, "cb_far", 0, true,
     [](const Context &c) { return (c.S + c.A + 4) | 1; }, false},
    // Thumb PC-relative loads and addresses.
    {"THM_PC8", "thumb", "p_thm_pc8", Field::thumb_ldr_lit, "lit", 0, false, s_only, true},
    {"THM_PC12", "thumb", "p_thm_pc12", Field::thumb_ldrw_lit, "lit", 0, false, s_only, true},
    {"THM_ALU_PREL_11_0", "thumb", "p_thm_alu", Field::thumb_adrw, "lit", 0, false, s_only, true},
    // MOVW/MOVT, ARM and Thumb.
    {"MOVW_ABS_NC", "arm", "p_movw", Field::arm_imm16, "data_obj", 4, false,
     [](const Context &c) { return (c.S + c.A) & 0xffff; }, true},
    {"MOVT_ABS", "arm", "p_movt", Field::arm_imm16, "far_obj", 0, false,
     [](const Context &c) { return ((c.S + c.A) >> 16) & 0xffff; }, true},
    {"MOVW_ABS_NC of a Thumb function", "arm", "p_movw_thumb", Field::arm_imm16, "thumb_fn", 0,
     true, [](const Context &c) { return ((c.S + c.A) | c.T) & 0xffff; }, true},
    {"MOVW_PREL_NC", "arm", "p_movw_prel", Field::arm_imm16, "far_obj", 0, false,
     [](const Context &c) { return sub32(c.S + c.A, c.P) & 0xffff; }, true},
    {"MOVT_PREL", "arm", "p_movt_prel", Field::arm_imm16, "far_obj", 0, false,
     [](const Context &c) { return sub32(c.S + c.A, c.P) >> 16; }, true},
    {"THM_MOVW_ABS_NC of a Thumb function", "thumb", "p_thm_movw", Field::thumb_imm16, "thumb_fn",
     0, true, [](const Context &c) { return ((c.S + c.A) | c.T) & 0xffff; }, true},
    {"THM_MOVT_ABS", "thumb", "p_thm_movt", Field::thumb_imm16, "far_obj", 0, false,
     [](const Context &c) { return ((c.S + c.A) >> 16) & 0xffff; }, true},
    {"THM_MOVW_PREL_NC", "thumb", "p_thm_movw_prel", Field::thumb_imm16, "far_obj", 8, false,
     [](const Context &c) { return sub32(c.S + c.A, c.P) & 0xffff; }, true},
    {"THM_MOVT_PREL", "thumb", "p_thm_movt_prel", Field::thumb_imm16, "far_obj", 0, false,
     [](const Context &c) { return sub32(c.S + c.A, c.P) >> 16; }, true},
    // The BREL forms take the static base as 0; ld.lld takes its segment's start, so these
    // are checked by hand only.
    {"MOVW_BREL_NC", "own", "p_movw_brel", Field::arm_imm16, "data_obj", 0, false,
     [](const Context &c) { return (c.S + c.A) & 0xffff; }, false},
    {"MOVT_BREL", "own", "p_movt_brel", Field::arm_imm16, "far_obj", 0, false,
     [](const Context &c) { return ((c.S + c.A) >> 16) & 0xffff; }, false},
    {"MOVW_BREL within 16 bits", "own", "p_movw_brel_chk", Field::arm_imm16, "small16", 0, false,
     [](const Context &c) { return c.S + c.A; }, false},
    {"THM_MOVW_BREL_NC of a Thumb function", "own", "p_thm_movw_brel", Field::thumb_imm16,
     "thumb_fn", 0, true, [](const Context &c) { return ((c.S + c.A) | c.T) & 0xffff; }, false},
    {"THM_MOVT_BREL", "own", "p_thm_movt_brel", Field::thumb_imm16, "far_obj", 0, false,
     [](const Context &c) { return ((c.S + c.A) >> 16) & 0xffff; }, false},
    {"THM_MOVW_BREL within 16 bits", "own", "p_thm_movw_brel_chk", Field::thumb_imm16, "small8", 0,
     false, [](const Context &c) { return c.S + c.A; }, false},
    // Group relocations: each sequence must reach its symbol.
    {"LDR_PC_G0", "arm", "p_ldr_g0", Field::arm_sequence, "data_near", 0, false, s_only, true, 1},
    {"LDRS_PC_G0", "arm", "p_ldrs_g0", Field::arm_sequence, "data_near", 0, false, s_only, true, 1},
    {"ALU_PC_G0", "arm", "p_alu_g0", Field::arm_sequence, "data_near", 0, false, s_only, true, 1},
    {"ALU_PC_G0_NC", "arm", "p_alu_g0_nc", Field::arm_sequence, "data_near", 0, false, s_only, true,
     1},
    {"ALU_PC_G0_NC, LDR_PC_G1", "arm", "p_seq_ldr1", Field::arm_sequence, "mid_obj", 0, false,
     s_only, true, 2},
    {"ALU_PC_G0_NC, LDRS_PC_G1", "arm", "p_seq_ldrs1", Field::arm_sequence, "mid_obj", 0, false,
     s_only, true, 2},
    {"ALU_PC_G0_NC, ALU_PC_G1", "arm", "p_seq_alu1", Field::arm_sequence, "mid_obj", 0, false,
     s_only, true, 2},
    {"ALU_PC_G0_NC, ALU_PC_G1_NC, LDR_PC_G2", "arm", "p_seq_ldr2", Field::arm_sequence, "far_obj",
     0, false, s_only, true, 3},
    {"ALU_PC_G0_NC, ALU_PC_G1_NC, LDRS_PC_G2", "arm", "p_seq_ldrs2", Field::arm_sequence, "far_obj",
     0, false, s_only, true, 3},
    {"ALU_PC_G0_NC, ALU_PC_G1_NC, ALU_PC_G2", "arm", "p_seq_alu2", Field::arm_sequence, "far_obj",
     0, false, s_only, true, 3},
    // ld.lld applies neither the LDC nor the static-base group relocations.
    {"LDC_PC_G0", "own", "p_ldc_g0", Field::arm_sequence, "data_near", 0, false, s_only, false, 1},
    {"ALU_PC_G0_NC, LDC_PC_G1", "own", "p_seq_ldc1", Field::arm_sequence, "mid_obj", 0, false,
     s_only, false, 2},
    {"ALU_PC_G0_NC, ALU_PC_G1_NC, LDC_PC_G2", "own", "p_seq_ldc2", Field::arm_sequence, "far_obj",
     0, false, s_only, false, 3},
    {"ALU_SB_G0_NC, ALU_SB_G1_NC, LDR_SB_G2", "own", "p_sb_ldr", Field::arm_sequence, "far_obj", 0,
     false, s_only, false, 3, true},
    {"ALU_SB_G0", "own", "p_sb_alu0", Field::arm_sequence, "data_near", 0, false, s_only, false, 1,
     true},
    {"ALU_SB_G0_NC, ALU_SB_G1", "own", "p_sb_alu1", Field::arm_sequence, "mid_obj", 0, false,
     s_only, false, 2, true},
    {"ALU_SB_G0_NC, ALU_SB_G1_NC, ALU_SB_G2", "own", "p_sb_alu", Field::arm_sequence, "far_obj", 0,
     false, s_only, false, 3, true},
    {"ALU_SB_G0_NC, LDRS_SB_G1", "own", "p_sb_ldrs", Field::arm_sequence, "mid_obj", 0, false,
     s_only, false, 2, true},
    {"ALU_SB_G0_NC, LDC_SB_G1", "own", "p_sb_ldc", Field::arm_sequence, "mid_obj", 0, false, s_only,
     false, 2, true},
    // The two encodings of our own choosing, which ld.lld does not apply: THM_ABS5 puts
    // S + A into imm5; ALU_PCREL_7_0/15_8/23_15 put one byte of S + A - P, rotated into
    // place, into an ADD's immediate.
    {"THM_ABS5", "own", "p_thm_abs5", Field::thumb_imm5, "small5", 1, false,
     [](const Context &c) { return c.S + c.A; }, false},
    {"ALU_PCREL_7_0", "own", "p_alu_pcrel0", Field::arm_rot_imm, "far_obj", 0, false,
     [](const Context &c) { return sub32(c.S + c.A, c.P) & 0xff; }, false},
    {"ALU_PCREL_15_8", "own", "p_alu_pcrel8", Field::arm_rot_imm, "far_obj", 0, false,
     [](const Context &c) { return sub32(c.S + c.A, c.P) & 0xff00; }, false},
    {"ALU_PCREL_23_15", "own", "p_alu_pcrel16", Field::arm_rot_imm, "far_obj", 0, false,
     [](const Context &c) { return sub32(c.S + c.A, c.P) & 0xff0000; }, false},
    // V4BX without the fix stays BX; ld.lld leaves it too.
    {"V4BX without the fix", "arm", "p_v4bx", Field::word, nullptr, 0, false,
     [](const Context &) -> uint64_t { return 0xe12fff11; }, true},
    // Branches to an undefined weak symbol go on with the next instruction: ours are
    // no-ops, ld.lld's branch there.
    {"CALL to undefined weak", "weak", "p_weak_call", Field::next_pc, nullptr, 0, false,
     [](const Context &c) { return c.P + 4; }, true},
    {"JUMP24 to undefined weak", "weak", "p_weak_jump", Field::next_pc, nullptr, 0, false,
     [](const Context &c) { return c.P + 4; }, true},
    {"THM_CALL to undefined weak", "weak", "p_weak_thm_call", Field::next_pc, nullptr, 0, true,
     [](const Context &c) { return c.P + 4; }, true},
    {"THM_JUMP24 to undefined weak", "weak", "p_weak_thm_jump", Field::next_pc, nullptr, 0, true,
     [](const Context &c) { return c.P + 4; }, true},
    // The no-ops themselves, by hand: v7 NOP keeping the condition (NE), and on ARMv5TE,
    // which has neither NOP nor Thumb-2, MOV r0, r0 and B over a NOP.
    {"ARMv7 conditional NOP", "weak", "p_weak_jump", Field::word, nullptr, 0, false,
     [](const Context &) -> uint64_t { return 0x1320f000; }, false},
    {"ARMv7 NOP.W", "weak", "p_weak_thm_call", Field::word, nullptr, 0, false,
     [](const Context &) -> uint64_t { return 0x8000f3af; }, false},
    {"ARMv5TE MOV r0, r0", "weak-v5", "p_weak_call", Field::word, nullptr, 0, false,
     [](const Context &) -> uint64_t { return 0xe1a00000; }, false},
    {"ARMv5TE conditional MOV r0, r0", "weak-v5", "p_weak_jump", Field::word, nullptr, 0, false,
     [](const Context &) -> uint64_t { return 0x11a00000; }, false},
    {"ARMv5TE B over a NOP", "weak-v5", "p_weak_thm_jump", Field::word, nullptr, 0, false,
     [](const Context &) -> uint64_t { return 0xbf00e000; }, false},
    // ARMv4T, where ld.lld would use BLX: a Thumb call between Thumb functions stays BL.
    {"ARMv4T THM_CALL", "v4t", "p_v4t_call", Field::thumb_branch, "t_fn", 0, true, dest, false},
    // BE32 (big-endian code) on ARMv4T, where ld.lld is no reference: the Thumb-1 BL pair
    // and a data word, both big-endian.
    {"BE32 ARMv4T THM_CALL", "be32", "p_be_call", Field::thumb_branch, "t_fn", 0, true, dest,
     false},
    {"BE32 ABS32 to a Thumb function", "be32", "p_be_abs32", Field::word, "t_fn", 4, true,
     [](const Context &c) { return ((c.S + c.A) | c.T) & 0xffffffff; }, false},
    // A relocatable link moves the in-place addends against section symbols by the
    // section's offset (0x100) in its output section; the static link of that output
    // reaches the callees. ld.lld's -r link and its static link are compared alike.
    {"-r: CALL against a section symbol", "relocatable", "p_r_call", Field::arm_branch, "callee", 0,
     false, dest, true},
    {"-r: JUMP24 against a section symbol", "relocatable", "p_r_jump24", Field::arm_branch,
     "callee", 0, false, dest, true},
    {"-r: ABS32 against a section symbol", "relocatable", "p_r_abs32", Field::word, "thumb_callee",
     0, false, s_only, true},
    {"-r: THM_CALL against a section symbol", "relocatable", "p_r_thm_call", Field::thumb_branch,
     "thumb_callee", 0, true, dest, true},
};

// The context of a row in one link; false when a symbol is missing.
bool context_of(const Linked &f, const Row &row, bool our_link, Context *c, std::string *why) {
  const std::optional<uint64_t> p = f.symbol(row.place);
  if (!p) {
    *why = std::string("no place ") + row.place;
    return false;
  }
  c->P = *p;
  c->A = row.addend;
  c->T = row.thumb ? 1 : 0;
  if (row.symbol) {
    const std::optional<uint64_t> s = f.symbol(row.symbol);
    if (!s) {
      *why = std::string("no symbol ") + row.symbol;
      return false;
    }
    c->S = *s;
    if (row.sb_base) {
      const std::optional<uint64_t> b = f.section_start(*s);
      if (!b) {
        *why = "no section holds the symbol";
        return false;
      }
      c->B = *b;
    }
  }
  if (row.tls) {
    const std::optional<uint64_t> b = f.section_named(".tdata");
    if (!b) {
      *why = "no .tdata";
      return false;
    }
    c->B = *b;
    // An executable's TLS symbols hold offsets into the TLS block.
    if (c->S < c->B) c->S += c->B;
  }
  if (std::string(row.link) == "got") {
    // Our GOT base is the start of the output section holding ".got"; ld.lld's is read
    // from its GOTPC word (P + the word), which the GOTPC row itself checks against ours.
    if (our_link) {
      const std::optional<uint64_t> g = f.section_named(".got");
      if (!g) {
        *why = "no .got";
        return false;
      }
      c->G = *g;
    } else {
      const std::optional<uint64_t> pc = f.symbol("p_gotpc");
      const std::optional<uint32_t> word = pc ? f.read(*pc, 4) : std::nullopt;
      if (!word) {
        *why = "no GOTPC word";
        return false;
      }
      c->G = (*pc + *word) & 0xffffffff;
    }
  }
  return true;
}

void check_row(const Linked &f, const Row &row, bool our_link) {
  const char *who = our_link ? "tov_link" : "ld.lld";
  Context c;
  std::string why;
  ASSERT_TRUE(context_of(f, row, our_link, &c, &why)) << row.what << " (" << who << "): " << why;
  const std::optional<uint64_t> got = decode(f, row, c);
  ASSERT_TRUE(got.has_value()) << row.what << " (" << who << "): the field does not decode";
  EXPECT_EQ(*got, row.expect(c)) << row.what << " (" << who << ") at 0x" << std::hex << c.P
                                 << ", S 0x" << c.S;
}

class ArmKinds : public testing::TestWithParam<Row> {};

TEST_P(ArmKinds, FieldMeansWhatTheRelocationAsks) {
  const Row &row = GetParam();
  const Linked *mine = ours(row.link);
  ASSERT_NE(mine, nullptr);
  check_row(*mine, row, true);
  if (!row.with_lld) return;
  const Linked *theirs = lld(row.link);
  ASSERT_NE(theirs, nullptr);
  check_row(*theirs, row, false);
}

std::string row_name(const testing::TestParamInfo<Row> &info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char *p = info.param.place; *p; ++p)
    name += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  name += "_";
  name += info.param.link;
  for (char &ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, ArmKinds, testing::ValuesIn(kRows), row_name);

// ---------------------------------------------------------------------------------------
// Damaged offsets

struct Damaged {
  const char *what;
  const char *object;
};

const Damaged kDamaged[] = {
    {"an ARM word across the end", "damaged-arm-word.o"},
    {"an ARM word past the end", "damaged-arm-word-past.o"},
    {"a Thumb pair across the end", "damaged-thumb-pair.o"},
    {"a Thumb halfword past the end", "damaged-thumb-half.o"},
    {"a V4BX past the end", "damaged-v4bx.o"},
    {"a TLS call rewrite across the end", "damaged-tls-call.o"},
    {"a Thumb TLS call rewrite across the end", "damaged-thm-tls-call.o"},
    {"a TLS sequence rewrite past the end", "damaged-tls-descseq.o"},
    {"a Thumb TLS sequence rewrite past the end", "damaged-thm-tls-descseq.o"},
    {"a local-exec word across the end", "damaged-tls-le32.o"},
    {"a TLS_GOTDESC referring back before the section", "damaged-gotdesc-back.o"},
};

TEST(ArmKindsDamaged, OffsetsOutsideTheSectionFailTheLink) {
  for (const Damaged &d : kDamaged) {
    const std::string out = scratch(std::string(d.object) + ".out");
    testrun::Result r =
        run_link({"--target", "elf32-littlearm", "-static", "-o", out, fixture(d.object)});
    EXPECT_EQ(r.status, 1) << d.what << ": " << r.err;
    EXPECT_NE(r.err.find("out of range"), std::string::npos) << d.what << ": " << r.err;
    EXPECT_FALSE(exists(out)) << d.what;
  }
}

}  // namespace
