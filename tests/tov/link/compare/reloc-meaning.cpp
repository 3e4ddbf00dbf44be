// What each input relocation came to in a linked image (see reloc-meaning.h).

#include "tests/tov/link/compare/reloc-meaning.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>

#include "tests/tov/link/compare/branch.h"
#include "tests/tov/link/compare/compare.h"

namespace linkcmp {

namespace {

// Turns the relocations of a link's input objects into text lines saying what the linked image
// holds for them. relocation_meanings loads each input, finds where the relocated field landed
// with place_of, then reads that field from the input for its addend and from the image, through
// Target's Reader, for the result. Taking the addend away leaves the symbol's part, which Target
// names by symbol, section contents or TLS variable. MOVW halves are collected before any line of
// their section is written, because a MOVT line needs its partner. relocation_differences pairs
// two such lists by position, so both must come from the same inputs in the same order.
enum : uint32_t {
  kPc24 = 1,
  kAbs32 = 2,
  kRel32 = 3,
  kThmCall = 10,
  kXpc25 = 15,
  kThmXpc22 = 16,
  kGotoff32 = 24,
  kGotpc = 25,
  kGot32 = 26,
  kPlt32 = 27,
  kCall = 28,
  kJump24 = 29,
  kThmJump24 = 30,
  kTarget1 = 38,
  kV4bx = 40,
  kTarget2 = 41,
  kPrel31 = 42,
  kMovwAbsNc = 43,
  kMovtAbs = 44,
  kThmMovwAbsNc = 47,
  kThmMovtAbs = 48,
  kThmJump19 = 51,
  kAbs32Noi = 55,
  kRel32Noi = 56,
  kTlsGotdesc = 90,
  kTlsCall = 91,
  kTlsDescseq = 92,
  kThmTlsCall = 93,
  kGotPrel = 96,
  kThmJump11 = 102,
  kThmJump8 = 103,
  kTlsGd32 = 104,
  kTlsLdm32 = 105,
  kTlsLdo32 = 106,
  kTlsIe32 = 107,
  kTlsLe32 = 108,
  kThmTlsDescseq = 129,
  kSttTls = 6,
  kPtTls = 7,
};

// The # flag adds 0x to nonzero values only: 16 gives 0x10, while 0 gives plain 0.
std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(v));
  return b;
}

// A type without a name here comes out as its number, for example "type 45", so an unlisted
// relocation still gives a line that compares.
std::string type_name(uint32_t type) {
  static const std::map<uint32_t, const char *> names = {
      {kPc24, "PC24"},
      {kAbs32, "ABS32"},
      {kRel32, "REL32"},
      {kThmCall, "THM_CALL"},
      {kXpc25, "XPC25"},
      {kThmXpc22, "THM_XPC22"},
      {kGotoff32, "GOTOFF32"},
      {kGotpc, "GOTPC"},
      {kGot32, "GOT32"},
      {kPlt32, "PLT32"},
      {kCall, "CALL"},
      {kJump24, "JUMP24"},
      {kThmJump24, "THM_JUMP24"},
      {kTarget1, "TARGET1"},
      {kTarget2, "TARGET2"},
      {kMovwAbsNc, "MOVW_ABS_NC"},
      {kMovtAbs, "MOVT_ABS"},
      {kThmMovwAbsNc, "THM_MOVW_ABS_NC"},
      {kThmMovtAbs, "THM_MOVT_ABS"},
      {kThmJump19, "THM_JUMP19"},
      {kAbs32Noi, "ABS32_NOI"},
      {kRel32Noi, "REL32_NOI"},
      {kGotPrel, "GOT_PREL"},
      {kThmJump11, "THM_JUMP11"},
      {kThmJump8, "THM_JUMP8"},
      {kTlsGd32, "TLS_GD32"},
      {kTlsLdm32, "TLS_LDM32"},
      {kTlsLdo32, "TLS_LDO32"},
      {kTlsIe32, "TLS_IE32"},
      {kTlsLe32, "TLS_LE32"},
  };
  auto it = names.find(type);
  return it != names.end() ? it->second : "type " + std::to_string(type);
}

// Byte i of the result comes from p[i] in little-endian order and from p[n - 1 - i] in big-endian
// order: the bytes 12 34 give 0x3412 or 0x1234. n must not exceed 4, or the shift would pass the
// width of the word.
uint32_t load(const unsigned char *p, unsigned n, bool big) {
  uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint32_t{p[big ? n - 1 - i : i]} << (8 * i);
  return v;
}

// Reads a linked image's fields: code in the order its instructions have, data in the
// file's, or everything little-endian.
struct Reader {
  const Image &im;
  // Overrides both byte orders of the image, for code and for data alike.
  bool fields_little;

  // Code and data orders can differ within one image: a BE8 image has big-endian data and
  // little-endian instructions. Gives nothing when the range is not wholly in the image.
  std::optional<uint32_t> get(uint32_t addr, unsigned n, bool code) const {
    std::vector<unsigned char> b;
    if (!read_bytes(im, addr, n, &b)) return std::nullopt;
    const bool big = !fields_little && (code ? im.code_big() : im.big);
    return load(b.data(), n, big);
  }
  std::optional<uint32_t> word(uint32_t addr) const { return get(addr, 4, false); }
  std::optional<uint32_t> insn(uint32_t addr) const { return get(addr, 4, true); }
  // Thumb instructions are read one halfword at a time, since a 32-bit one is stored as two
  // halfwords with the first at the lower address, whatever the byte order.
  std::optional<uint32_t> half(uint32_t addr) const { return get(addr, 2, true); }
};

// Accepts "$a" and "$a.1" but not "$abc". These marks recur throughout an object, so place_of
// cannot use them to identify a position.
bool is_mapping(const std::string &n) {
  return n.size() >= 2 && n[0] == '$' && (n[1] == 'a' || n[1] == 't' || n[1] == 'd') &&
         (n.size() == 2 || n[2] == '.');
}

// The types whose field is read as two Thumb halfwords; is_arm_branch_type holds those read as one
// ARM word. A branch type in neither list would be treated as a data word.
bool is_code_thumb_type(uint32_t t) {
  return t == kThmCall || t == kThmXpc22 || t == kThmJump24 || t == kThmJump19 || t == kThmJump11 ||
         t == kThmJump8;
}
bool is_arm_branch_type(uint32_t t) {
  return t == kPc24 || t == kXpc25 || t == kPlt32 || t == kCall || t == kJump24;
}

// The linked image's view used for every relocation of one link.
struct Target {
  // Held by reference, as in Reader, so the image must outlive the Target.
  const Image &im;
  Reader read;
  // Stays 0 when the image has no ".got" section.
  uint32_t got_origin = 0;
  uint32_t tcb = 8;  // the TP offset of the TLS block's start
  // Keyed by offset from the start of the TLS block, not by address.
  std::map<uint32_t, std::string> tls_names;

  Target(const Image &image, bool fields_little) : im(image), read{image, fields_little} {
    // GOTOFF32, GOT32 and GOTPC count from the start of ".got".
    const Section *got = image.find_section(".got");
    if (got) got_origin = got->addr;
    for (const Segment &g : image.segments)
      if (g.type == kPtTls) {
        // p_align is not in Segment: the alignment comes from the first TLS section.
        for (const Section &s : image.sections)
          if (s.addr == g.vaddr && (s.flags & 0x400)) {
            // An alignment of 0 would turn the mask below into 0 and lose the 8 bytes, so it
            // counts as 1.
            uint32_t a = std::max<uint32_t>(s.align, 1);
            // Rounds 8 up to the block's alignment, a power of two: alignment 4 gives 8, alignment
            // 16 gives 16.
            tcb = (8 + a - 1) & ~(a - 1);
            break;
          }
      }
    // TLS symbols by offset in the block; the alphabetically first name that is not the
    // module base names an offset.
    for (const Symbol &s : image.symtab) {
      if (!s.defined() || s.type != kSttTls || s.name.empty() || s.name == "_TLS_MODULE_BASE_")
        continue;
      auto it = tls_names.find(s.value);
      // Taking the smallest name makes the choice independent of symbol table order, which may
      // differ between the two links being compared.
      if (it == tls_names.end() || s.name < it->second) tls_names[s.value] = s.name;
    }
  }

  // An exact match comes first, then a symbol whose size covers the offset: with 'buf' at 8 and
  // size 16, offset 12 gives "tls 'buf'+0x4". The subtraction is compared with the size, so a
  // large offset cannot wrap around.
  std::string tls_name(uint32_t offset) const {
    auto it = tls_names.find(offset);
    if (it != tls_names.end()) return "tls '" + it->second + "'";
    // Inside a sized TLS object.
    for (const Symbol &s : im.symtab)
      if (s.defined() && s.type == kSttTls && offset > s.value && offset - s.value < s.size)
        return "tls '" + s.name + "'+" + hex(offset - s.value);
    return "tls " + hex(offset);
  }

  // An address the image holds: a symbol (Thumb code with bit 0 set) or the bytes there.
  std::string value(uint32_t v) const {
    // An odd value counts as Thumb code only when its even address lies in an executable section;
    // an odd data address, such as one inside a string, is described as it stands.
    if (v & 1) {
      const Section *code = im.section_at(v & ~1u);
      if (code && (code->flags & kShfExec)) return describe_address(im, v & ~1u) + " (Thumb)";
    }
    if (im.section_at(v)) return describe_address(im, v);
    // Values outside the allocated sections, such as 0 for an unresolved weak symbol, are printed
    // as numbers.
    return hex(v);
  }

  // Reports what the entry holds and not where it lies, so two links that order their GOTs
  // differently still give equal lines. Only an unreadable entry shows its address.
  std::string got_entry(uint32_t entry) const {
    std::optional<uint32_t> w = read.word(entry);
    if (!w) return "GOT entry " + hex(entry) + " outside the image";
    return "GOT entry holding " + value(*w);
  }
};

// A null `in` means there is no place, and then `why` says the reason and `place` is meaningless.
// `in` points into the input's symbol table, so it is valid only as long as that Image.
struct Placed {
  const Symbol *in = nullptr;
  uint32_t place = 0;
  std::string why;  // why there is no place
};

// Where offset `off` of input section `shndx` landed in the image.
Placed place_of(const Image &input, uint16_t shndx, uint32_t off, const Image &im) {
  // Takes the nearest usable symbol at or before `off`, looks it up in the image and keeps the
  // distance. With f at 0x10 in the input and 0x8010 in the image, offset 0x18 lands at 0x8018.
  // This relies on the linker keeping the bytes between the symbol and the field together.
  Placed p;
  const Symbol *best = nullptr;
  for (const Symbol &s : input.symtab) {
    if (s.shndx != shndx || s.name.empty() || is_mapping(s.name) || s.type == kSttSection ||
        s.type == kSttFile)
      continue;
    // A Thumb function's value has bit 0 set. Left in, it would put a function at 0x10 after a
    // relocation at offset 0x10, its own first instruction.
    const uint32_t v = s.type == kSttFunc ? s.value & ~1u : s.value;
    if (v > off) continue;
    const uint32_t bv = best ? (best->type == kSttFunc ? best->value & ~1u : best->value) : 0;
    // At equal addresses a global or weak symbol beats a local one, because a local name can occur
    // in several inputs and would then not be unique in the image.
    if (!best || v > bv || (v == bv && s.bind != kStbLocal && best->bind == kStbLocal)) best = &s;
  }
  if (!best) {
    p.why = "no symbol before it";
    return p;
  }
  const Symbol *found = nullptr;
  int count = 0;
  for (const Symbol &s : im.symtab)
    if (s.defined() && s.name == best->name && s.type == best->type) {
      found = &s;
      ++count;
    }
  // Two matches are as useless as none: nothing tells which of them came from this input, so no
  // place is guessed.
  if (count != 1) {
    p.why = count ? "'" + best->name + "' is not unique in the image"
                  : "'" + best->name + "' is not in the image";
    return p;
  }
  const uint32_t in_value = best->type == kSttFunc ? best->value & ~1u : best->value;
  const uint32_t out_value = found->type == kSttFunc ? found->value & ~1u : found->value;
  p.in = best;
  // The symbol chosen is never past `off`, so the distance cannot be negative.
  p.place = out_value + (off - in_value);
  return p;
}

// MOVW and MOVT addends are signed 16-bit values: 0xfffc means -4.
int32_t sign16(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// Flipping the sign bit and subtracting it extends the sign without a branch: with 24 bits,
// 0xfffffe becomes 0x7ffffe, less 0x800000, which is -2. `bits` must be from 1 to 32.
int32_t sext(uint32_t v, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  v &= (m << 1) - 1;
  return static_cast<int32_t>((v ^ m) - m);
}

// The PC-relative offset a branch field holds, whatever the instruction (a linker that
// misreads the bytes takes them so), plus the PC's bias: 0 for the usual addend.
int32_t arm_branch_bias(uint32_t w) { return 8 + sext(w & 0xffffff, 24) * 4; }
// The Thumb PC reads 4 bytes ahead, so the usual addend of -4 gives 0. The narrow types use only
// the first halfword.
int32_t thumb_branch_bias(uint32_t type, uint32_t first, uint32_t second) {
  int32_t offset;
  if (type == kThmJump11) {
    offset = sext(first & 0x7ff, 11) * 2;
  } else if (type == kThmJump8) {
    offset = sext(first & 0xff, 8) * 2;
  } else {
    const uint32_t s = (first >> 10) & 1, j1 = (second >> 13) & 1, j2 = (second >> 11) & 1;
    if (type == kThmJump19) {
      // The conditional branch stores J2 above J1 as plain offset bits, without the exclusive-or
      // with the sign that the 25-bit form uses.
      offset = sext(
          (s << 20) | (j2 << 19) | (j1 << 18) | ((first & 0x3f) << 12) | ((second & 0x7ff) << 1),
          21);
    } else {
      // I1 and I2 are the inverted exclusive-or of J1 and J2 with S. The halfwords f7ff fffe have
      // S, J1 and J2 all 1, so I1 and I2 are 1 and the offset is -4.
      const uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
      offset = sext(
          (s << 24) | (i1 << 23) | (i2 << 22) | ((first & 0x3ff) << 12) | ((second & 0x7ff) << 1),
          25);
    }
  }
  return 4 + offset;
}

// The top four bits of the immediate sit in bits 16 to 19, the other twelve at the bottom:
// 0xe3012234 holds 0x1234.
uint32_t arm_mov_imm(uint32_t insn) { return ((insn >> 4) & 0xf000) | (insn & 0xfff); }
// The immediate is spread over four fields, imm4:i:imm3:imm8. The halfwords f241 2234 give 1, 0, 2
// and 0x34, that is 0x1234.
uint32_t thumb_mov_imm(uint32_t first, uint32_t second) {
  return ((first & 0xf) << 12) | (((first >> 10) & 1) << 11) | (((second >> 12) & 7) << 8) |
         (second & 0xff);
}

}  // namespace

// Appends to `lines` without clearing it, so after a false return the lines of the inputs already
// read are still there.
bool relocation_meanings(const std::vector<std::string> &inputs, const Image &image,
                         const RelocMeaningOptions &options, std::vector<std::string> *lines,
                         std::string *error) {
  Target t(image, options.fields_little);
  for (const std::string &path : inputs) {
    Image in;
    if (!load_image(path, &in, error)) return false;
    // Only the file name goes into the lines. Without a slash, npos + 1 wraps to 0 and the whole
    // path is kept.
    const std::string base = path.substr(path.find_last_of('/') + 1);
    // The input's fields: in its own order, or as the image's linker misread them.
    auto in_get = [&](const Section &sec, uint32_t off, unsigned n, bool code,
                      bool as_linked) -> std::optional<uint32_t> {
      // The offset is widened to 64 bits before the length is added, so one near the top of the
      // range cannot wrap past the bounds check. NOBITS sections have no bytes in the file to
      // read.
      Bytes b = in.section_bytes(sec);
      if (sec.type == kShtNobits || uint64_t{off} + n > b.size()) return std::nullopt;
      // `as_linked` asks for the value the linker saw, otherwise the true one is read. The two
      // differ only under fields_little; elsewhere both reads give the same number.
      const bool big = as_linked && options.fields_little ? false : (code ? in.code_big() : in.big);
      return load(b.data() + off, n, big);
    };
    for (const Section &rs : in.sections) {
      // The info field of a relocation section is the index of the section it applies to. Only REL
      // sections are taken, whose addends are in the section contents.
      if (rs.type != kShtRel || rs.info >= in.sections.size()) continue;
      const Section &sec = in.sections[rs.info];
      // The prefix test also drops per-function sections such as ".ARM.exidx.text.f".
      if (!(sec.flags & kShfAlloc) || sec.name.rfind(".ARM.exidx", 0) == 0) continue;
      const uint16_t shndx = static_cast<uint16_t>(rs.info);
      Bytes rb = in.section_bytes(rs);
      struct Entry {
        uint32_t off, type, sym;
      };
      std::vector<Entry> entries;
      // A REL entry is two words, the offset and the info. A trailing piece shorter than 8 bytes
      // is ignored.
      for (size_t i = 0; i + 8 <= rb.size(); i += 8) {
        // The low byte is the type and the rest the symbol index: 0x52b is type 43 against symbol
        // 5.
        const uint32_t info = load(rb.data() + i + 4, 4, in.big);
        entries.push_back({load(rb.data() + i, 4, in.big), info & 0xff, info >> 8});
      }
      // The low halves of MOVW/MOVT pairs by (symbol, addend).
      struct Low {
        uint32_t imm;    // the linked MOVW's immediate
        int32_t addend;  // the addend the linker took
      };
      std::map<std::pair<uint32_t, int32_t>, Low> low;
      // A pass of its own, so a MOVT finds its MOVW even when the MOVT's entry comes first. A MOVW
      // that cannot be placed or read is left out here without a line, and shows up as "MOVT
      // without its MOVW".
      for (const Entry &e : entries) {
        if (e.type != kMovwAbsNc && e.type != kThmMovwAbsNc) continue;
        Placed p = place_of(in, shndx, e.off, image);
        if (!p.in) continue;
        const bool thumb = e.type == kThmMovwAbsNc;
        // Each field is read three ways: a0 and a1 in the input's own order, l0 and l1 as the
        // linker took them, o0 and o1 from the image. An ARM instruction is one word, so its
        // second value repeats the first.
        std::optional<uint32_t> a0 = in_get(sec, e.off, thumb ? 2 : 4, true, false);
        std::optional<uint32_t> a1 = thumb ? in_get(sec, e.off + 2, 2, true, false) : a0;
        std::optional<uint32_t> l0 = in_get(sec, e.off, thumb ? 2 : 4, true, true);
        std::optional<uint32_t> l1 = thumb ? in_get(sec, e.off + 2, 2, true, true) : l0;
        std::optional<uint32_t> o0 = thumb ? t.read.half(p.place) : t.read.insn(p.place);
        std::optional<uint32_t> o1 = thumb ? t.read.half(p.place + 2) : o0;
        if (!a0 || !a1 || !l0 || !l1 || !o0 || !o1) continue;
        const uint32_t addend = thumb ? thumb_mov_imm(*a0, *a1) : arm_mov_imm(*a0);
        const uint32_t linked = thumb ? thumb_mov_imm(*l0, *l1) : arm_mov_imm(*l0);
        const uint32_t imm = thumb ? thumb_mov_imm(*o0, *o1) : arm_mov_imm(*o0);
        // The key uses the true addend, which both halves of a pair share, while the stored addend
        // is the one the linker added and so the one to take away later.
        low[{e.sym, sign16(addend)}] = {imm, sign16(linked)};
      }
      for (const Entry &e : entries) {
        // This choice depends on the input alone, and each entry that passes it gives exactly one
        // line, even when unplaced or unreadable. That keeps the lists of two links aligned for
        // relocation_differences.
        if (e.type == 0 || e.type == kV4bx || e.type == kPrel31 || e.type == kTlsGotdesc ||
            e.type == kTlsCall || e.type == kTlsDescseq || e.type == kThmTlsCall ||
            e.type == kThmTlsDescseq || e.type == kMovwAbsNc || e.type == kThmMovwAbsNc)
          continue;
        std::string line = base + ":" + sec.name + "+" + hex(e.off) + " " + type_name(e.type) + " ";
        Placed p = place_of(in, shndx, e.off, image);
        if (!p.in) {
          lines->push_back(line + "unplaced: " + p.why);
          continue;
        }
        const uint32_t P = p.place;
        std::string meaning;
        if (is_arm_branch_type(e.type) || is_code_thumb_type(e.type)) {
          const bool thumb = is_code_thumb_type(e.type);
          std::optional<Branch> out;
          int32_t bias = 0;
          if (thumb) {
            std::optional<uint32_t> f = t.read.half(P), s = t.read.half(P + 2);
            // The bias comes from the addend as the linker took it, since that is what went into
            // the linked offset.
            std::optional<uint32_t> af = in_get(sec, e.off, 2, true, true);
            std::optional<uint32_t> as = in_get(sec, e.off + 2, 2, true, true);
            if (f && s) out = decode_thumb(static_cast<uint16_t>(*f), static_cast<uint16_t>(*s), P);
            if (af && as) bias = thumb_branch_bias(e.type, *af, *as);
          } else {
            std::optional<uint32_t> w = t.read.insn(P);
            std::optional<uint32_t> a = in_get(sec, e.off, 4, true, true);
            if (w) out = decode_arm(*w, P);
            // A field of 0xfffffe is an addend of -8 and a bias of 0; 0xffffff is -4 and a bias of
            // 4.
            if (a) bias = arm_branch_bias(*a);
            // ld.lld 14 keeps the top byte of the word as it misread it: in its big-endian
            // images a B may have lost its condition and opcode, but the offset holds.
            std::optional<uint32_t> in_word = in_get(sec, e.off, 4, true, false);
            // Bits 25 to 27 equal to 5 mark B and BL, and bit 24 tells them apart. Both are taken
            // from the input's word in its true order, the offset from the image.
            if (w && !out && options.fields_little && in_word && ((*in_word >> 25) & 7) == 5) {
              out = Branch{};
              out->target = P + 8 + static_cast<uint32_t>(sext(*w & 0xffffff, 24) * 4);
              out->call = ((*in_word >> 24) & 1) != 0;
            }
          }
          if (!out) {
            std::optional<uint32_t> w = t.read.insn(P);
            meaning = "no branch: " + (w ? hex(*w) : std::string("?"));
          } else {
            // The decoded target is S + A plus the PC's lead, and the bias is A plus that lead, so
            // S remains. For a Thumb BLX the rounding is undone first: with S 0x8100, P 0x8002 and
            // A -4, the field is 0xfa rounded up to 0xfc and the target 0x8004 + 0xfc; the formula
            // gives 0xfc + 0x8006 = 0x8102, cut to 0x8100.
            uint32_t dest = static_cast<uint32_t>(out->target - bias);
            // A Thumb BLX holds S + A - P rounded up to a multiple of 4 and adds it to
            // the aligned PC; the destination, ARM code, is the multiple of 4 that
            // rounding came from.
            if (thumb && !out->to_thumb)
              dest = (out->target - ((P + 4) & ~3u) + P + 4 - static_cast<uint32_t>(bias)) & ~3u;
            meaning = std::string(out->call ? "call " : "branch ") + describe_address(image, dest) +
                      (out->to_thumb ? " (Thumb)" : " (ARM)");
          }
        } else if (e.type == kMovtAbs || e.type == kThmMovtAbs) {
          const bool thumb = e.type == kThmMovtAbs;
          std::optional<uint32_t> a0 = in_get(sec, e.off, thumb ? 2 : 4, true, false);
          std::optional<uint32_t> a1 = thumb ? in_get(sec, e.off + 2, 2, true, false) : a0;
          std::optional<uint32_t> l0 = in_get(sec, e.off, thumb ? 2 : 4, true, true);
          std::optional<uint32_t> l1 = thumb ? in_get(sec, e.off + 2, 2, true, true) : l0;
          std::optional<uint32_t> o0 = thumb ? t.read.half(P) : t.read.insn(P);
          std::optional<uint32_t> o1 = thumb ? t.read.half(P + 2) : o0;
          if (!a0 || !a1 || !l0 || !l1 || !o0 || !o1) {
            meaning = "unreadable";
          } else {
            const int32_t addend = sign16(thumb ? thumb_mov_imm(*a0, *a1) : arm_mov_imm(*a0));
            const int32_t linked = sign16(thumb ? thumb_mov_imm(*l0, *l1) : arm_mov_imm(*l0));
            const uint32_t high = thumb ? thumb_mov_imm(*o0, *o1) : arm_mov_imm(*o0);
            // Symbol and true addend must both match, so a MOVT whose addend differs from its
            // MOVW's counts as unpaired.
            auto it = low.find({e.sym, addend});
            if (it == low.end()) {
              meaning = "MOVT without its MOVW";
            } else {
              // The symbol's low half from the MOVW, the high half from the MOVT (whose
              // addend may carry into it), then the true addend.
              const uint32_t s_low =
                  (it->second.imm - static_cast<uint32_t>(it->second.addend)) & 0xffff;
              const uint32_t lu = static_cast<uint32_t>(linked);
              // With S 0x1fff0 and addend 0x20 the MOVW holds 0x10 and the MOVT 2. The low half of
              // S is 0x10 - 0x20 = 0xfff0; adding the addend within 16 bits gives 0x10 again, and
              // 0x20010 - 0x20 is S. Dropping the carry there is right because the MOVT already
              // includes it.
              const uint32_t symbol = (high << 16) + ((s_low + lu) & 0xffff) - lu;
              meaning = "builds " + t.value(symbol + static_cast<uint32_t>(addend));
            }
          }
        } else {
          std::optional<uint32_t> w = t.read.word(P);
          std::optional<uint32_t> a_linked = in_get(sec, e.off, 4, false, true);
          std::optional<uint32_t> a_true = in_get(sec, e.off, 4, false, false);
          if (!w || !a_linked || !a_true) {
            lines->push_back(line + "unreadable");
            continue;
          }
          // The field less the addend the linker took: S, GOT(S), or their offsets.
          const uint32_t x = *w - *a_linked;
          switch (e.type) {
            case kAbs32:
            case kAbs32Noi:
            case kTarget1:
              // A Thumb function's bit 0 is still in x here, and value() uses it to tell the
              // state.
              meaning = "word " + t.value(x + *a_true);
              break;
            case kRel32:
            case kRel32Noi:
            case kTarget2:
              // The linker stored S + A - P, so adding the place back gives an address that does
              // not depend on the layout.
              meaning = "relative word to " + t.value(x + P + *a_true);
              break;
            case kGotPrel:
              // Here x is the entry's distance from the place. The addend is not put back, as the
              // line is about the entry itself.
              meaning = t.got_entry(x + P);
              break;
            case kGot32:
              meaning = t.got_entry(x + t.got_origin);
              break;
            case kGotpc:
              // Here x is the origin less the place: with the GOT at 0x11000 and the place at
              // 0x8010, x must be 0x8ff0.
              meaning = x + P == t.got_origin ? std::string("the GOT's origin")
                                              : "not the GOT's origin: " + t.value(x + P);
              break;
            case kGotoff32:
              meaning = "from the GOT's origin to " + t.value(x + t.got_origin + *a_true);
              break;
            case kTlsGd32: {
              // A general-dynamic pair is two adjacent words, the module number and then the
              // variable's offset in its block.
              std::optional<uint32_t> m = t.read.word(x + P), o = t.read.word(x + P + 4);
              meaning = m && o ? "module " + std::to_string(*m) + " " + t.tls_name(*o)
                               : std::string("GOT pair outside the image");
              break;
            }
            case kTlsLdm32: {
              std::optional<uint32_t> m = t.read.word(x + P);
              meaning = m ? "module " + std::to_string(*m) : std::string("GOT slot outside");
              break;
            }
            case kTlsIe32: {
              std::optional<uint32_t> o = t.read.word(x + P);
              // The slot holds an offset from the thread pointer, which includes the space before
              // the block: with tcb 8, a slot of 0x14 is offset 0xc in the block.
              meaning =
                  o ? "TP offset of " + t.tls_name(*o - t.tcb) : std::string("GOT slot outside");
              break;
            }
            case kTlsLdo32:
              // Local-dynamic offsets count from the start of the block, so tcb is not taken away
              // as it is for the local-exec case.
              meaning = "offset of " + t.tls_name(x + *a_true);
              break;
            case kTlsLe32:
              meaning = "TP offset of " + t.tls_name(x + *a_true - t.tcb);
              break;
            default:
              // Types without a case show the raw word, which can differ between links merely
              // because addresses do.
              meaning = "word " + hex(*w);
              break;
          }
        }
        lines->push_back(line + meaning);
      }
    }
  }
  return true;
}

std::vector<std::string> relocation_differences(const std::vector<std::string> &a,
                                                const std::vector<std::string> &b,
                                                const std::string &label_a,
                                                const std::string &label_b) {
  std::vector<std::string> out;
  const size_t n = std::max(a.size(), b.size());
  // Runs to the longer list's end, so surplus lines are shown against "(none)".
  for (size_t i = 0; i < n; ++i) {
    const std::string x = i < a.size() ? a[i] : "(none)", y = i < b.size() ? b[i] : "(none)";
    if (x != y) out.push_back(label_a + ": " + x + " | " + label_b + ": " + y);
  }
  return out;
}

}  // namespace linkcmp
