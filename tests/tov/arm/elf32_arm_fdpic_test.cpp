// FDPIC links by tov_link: shared libraries and executables whose functions are reached
// through function descriptors. No assembler or linker at hand speaks FDPIC, so the
// fixtures are llvm-mc objects with stand-in relocation types that patch-fdpic.py turns
// into the FDPIC ones (and marks with OS ABI 65); the expected words follow from how
// each descriptor, GOT slot, ".rofixup" word and PLT entry is defined: a descriptor is
// (entry point, GOT pointer), filled by the loader through R_ARM_FUNCDESC_VALUE in a
// shared library and complete but for ".rofixup" moves in an executable; GOT-pointer
// offsets are taken from "_GLOBAL_OFFSET_TABLE_", the start of the output's ".got".
// Also the detection of FDPIC objects, the "@plt" symbols and the refused references.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/raw_elf32.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/target.h"
#include "tov/tov.h"

namespace {

std::string fixture(const std::string &name) { return std::string(FDPIC_FIXTURES) + "/" + name; }

// This process's scratch directory, made (empty) once.
const std::string &scratch() {
  static const std::string dir = testrun::scratch_dir("fdpic");
  return dir;
}

constexpr uint32_t R_ARM_TLS_DTPMOD32 = 17, R_ARM_TLS_DTPOFF32 = 18, R_ARM_TLS_TPOFF32 = 19,
                   R_ARM_FUNCDESC_VALUE = 164;

// The instruction words of one FDPIC PLT entry (the data words at 16 and 20 apart).
constexpr uint32_t kArmEntry[8] = {0xe59fc008, 0xe08cc009, 0xe59c9004, 0xe59cf000,
                                   0xe51fc00c, 0xe92d1000, 0xe599c004, 0xe599f000};
constexpr uint32_t kThumbEntry[8] = {0xc00cf8df, 0x0c09eb0c, 0x9004f8dc, 0xf000f8dc,
                                     0xc008f85f, 0xcd04f84d, 0xc004f8d9, 0xf000f8d9};

// An ELF32 output read by hand, in either byte order: with the shared reader's sections
// and words, its symbols and its dynamic relocations with their symbol indexes.
struct Elf : armtest::RawElf32 {
  struct Symbol {
    std::string name;
    uint32_t value = 0;
    unsigned char info = 0;
    uint16_t shndx = 0;
  };
  struct Reloc {
    std::string section;
    uint32_t offset = 0, type = 0, symbol = 0;
  };
  std::vector<Symbol> symtab, dynsym;
  std::vector<Reloc> relocs;

  explicit Elf(const std::string &path) : RawElf32(path) {
    symtab = symbols(".symtab");
    dynsym = symbols(".dynsym");
    for (const Section &s : sections)
      if (s.type == 9)  // SHT_REL
        for (const Rel &r : rels(s)) relocs.push_back({s.name, r.offset, r.type, r.symbol_index});
  }
  std::vector<Symbol> symbols(const std::string &name) const {
    std::vector<Symbol> out;
    const Section *s = find(name);
    if (!s || s->link >= sections.size()) return out;
    const Section &strings = sections[s->link];
    for (uint32_t at = 0; at + 16 <= s->size; at += 16) {
      const size_t e = s->offset + at;
      out.push_back({str(strings.offset + u32(e)), u32(e + 4), b[e + 12],
                     static_cast<uint16_t>(u16(e + 14))});
    }
    return out;
  }
  std::optional<Symbol> symbol(const std::string &name) const {
    for (const Symbol &s : symtab)
      if (s.name == name) return s;
    return std::nullopt;
  }
  uint32_t address_of(const std::string &name) const {
    std::optional<Symbol> s = symbol(name);
    EXPECT_TRUE(s) << name;
    return s ? s->value : 0;
  }
  uint32_t at(uint32_t address) const {
    std::optional<uint32_t> w = word(address);
    EXPECT_TRUE(w) << std::hex << address;
    return w.value_or(0xdeadbeef);
  }
  // The one dynamic relocation at an address, as "type name" with the ".dynsym" name
  // of its symbol, "section NAME" for a section symbol, or "-" for none.
  std::string reloc_at(uint32_t address) const {
    std::string found;
    int count = 0;
    for (const Reloc &r : relocs)
      if (r.offset == address) {
        ++count;
        found = std::to_string(r.type) + " " + symbol_text(r.symbol);
      }
    return count == 1 ? found : count == 0 ? "none" : "several";
  }
  std::string symbol_text(uint32_t index) const {
    if (index == 0) return "-";
    if (index >= dynsym.size()) return "bad";
    const Symbol &s = dynsym[index];
    if ((s.info & 0xf) == 3)  // STT_SECTION
      return "section " + (s.shndx < sections.size() ? sections[s.shndx].name : "?");
    return s.name;
  }
  size_t count(const std::string &section) const {
    return static_cast<size_t>(std::count_if(relocs.begin(), relocs.end(),
                                             [&](const Reloc &r) { return r.section == section; }));
  }
};

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08x", v);
  return text;
}

// A link by tov_link into the scratch directory.
struct Link {
  std::string out;
  testrun::Result result;
  Link(const std::string &name, std::vector<std::string> args,
       const std::string &target = "elf32-littlearm-fdpic") {
    out = scratch() + "/" + name;
    std::vector<std::string> all{"--target", target, "-o", out};
    all.insert(all.end(), args.begin(), args.end());
    result = testrun::run(TOV_LINK_PATH, all);
    // A link that succeeds met none of the back end's consistency checks on the way,
    // among them the count of ".rofixup" words against the section's size.
    if (result.status == 0)
      EXPECT_EQ(result.err.find("assertion fail"), std::string::npos) << result.err;
  }
};

// The shared library of lib.s, linked once per byte order and binding.
const std::string &library(bool now = false) {
  static const Link lazy("lib.so", {"-shared", fixture("lib.o")});
  static const Link bound("lib-now.so", {"-shared", "-z", "now", fixture("lib.o")});
  const Link &l = now ? bound : lazy;
  EXPECT_EQ(l.result.status, 0) << l.result.err;
  return l.out;
}

// The PLT entry whose descriptor slot lies at `slot`, checked against the template:
// its offset in ".plt", or -1.
long plt_entry_of(const Elf &elf, uint32_t slot, bool thumb, bool lazy) {
  const Elf::Section *plt = elf.find(".plt");
  const uint32_t got = elf.address_of("_GLOBAL_OFFSET_TABLE_");
  if (!plt) return -1;
  const uint32_t size = lazy ? 40 : 20;
  // A Thumb pair's first halfword is in bits 0-15 of the template; a big-endian word
  // read of the pair has it in bits 16-31.
  uint32_t t[8];
  for (unsigned i = 0; i < 8; ++i) {
    const uint32_t w = thumb ? kThumbEntry[i] : kArmEntry[i];
    t[i] = thumb && elf.big ? (w >> 16) | (w << 16) : w;
  }
  for (uint32_t e = 0; e + size <= plt->size; e += 4) {
    const uint32_t a = plt->addr + e;
    bool match = elf.at(a + 16) == slot - got;
    for (unsigned i = 0; i < 4 && match; ++i) match = elf.at(a + 4 * i) == t[i];
    for (unsigned i = 0; i < 4 && match && lazy; ++i) match = elf.at(a + 24 + 4 * i) == t[4 + i];
    if (match) return e;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------
// Detection

struct DetectCase {
  const char *object;
  const char *named;     // the target asked for, or null
  const char *expected;  // the target that reads it
};

TEST(ArmFdpicDetect, FdpicObjectsReadByTheirVectors) {
  const DetectCase cases[] = {
      // An FDPIC object is accepted by both vectors; the plain one has the better rank.
      {"lib.o", nullptr, "elf32-littlearm"},
      {"lib.o", "elf32-littlearm-fdpic", "elf32-littlearm-fdpic"},
      {"lib-be.o", "elf32-bigarm-fdpic", "elf32-bigarm-fdpic"},
      {"lib-be.o", nullptr, "elf32-bigarm"},
      // Without the OS ABI mark only the plain vector reads it, also when the FDPIC
      // one is named first.
      {"lib-plain.o", "elf32-littlearm-fdpic", "elf32-littlearm"},
      {"lib-plain.o", nullptr, "elf32-littlearm"},
  };
  for (const DetectCase &c : cases) {
    SCOPED_TRACE(std::string(c.object) + " as " + (c.named ? c.named : "(detected)"));
    tov *file = tov_open_for_reading(fixture(c.object).c_str(), c.named);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(tov_recognize_format(file, TOV_FORMAT_OBJECT));
    EXPECT_STREQ(file->target->name, c.expected);
    tov_close(file);
  }
}

// ---------------------------------------------------------------------------------------
// A shared library

TEST(ArmFdpicShared, DescriptorsSlotsAndTlsWords) {
  const Elf elf(library());
  ASSERT_FALSE(elf.sections.empty());
  EXPECT_EQ(elf.b[7], 65);     // EI_OSABI: ELFOSABI_ARM_FDPIC
  EXPECT_EQ(elf.u16(16), 3u);  // ET_DYN
  const uint32_t got = elf.address_of("_GLOBAL_OFFSET_TABLE_");
  ASSERT_NE(elf.find(".got"), nullptr);
  EXPECT_EQ(got, elf.find(".got")->addr);
  const uint32_t text = elf.find(".text")->addr;
  const uint32_t w = elf.address_of("gotwords");
  const uint32_t hfn = elf.address_of("hfn"), localfn = elf.address_of("localfn");

  // GOTFUNCDESC against an exported function: a GOT slot the loader points at its own
  // descriptor; the second reference shares it.
  const uint32_t libfn_slot = got + elf.at(w);
  EXPECT_EQ(elf.reloc_at(libfn_slot), "163 libfn");
  EXPECT_EQ(elf.at(libfn_slot), 0u);
  EXPECT_EQ(elf.at(w + 16), elf.at(w));

  // GOTFUNCDESC against a hidden function: the slot holds the library's descriptor,
  // moved with the GOT; GOTOFFFUNCDESC names the same descriptor.
  const uint32_t hfn_slot = got + elf.at(w + 4);
  const uint32_t hfn_desc = got + elf.at(w + 12);
  EXPECT_EQ(elf.reloc_at(hfn_slot), "23 -");
  EXPECT_EQ(elf.at(hfn_slot), hfn_desc);
  // The descriptor: the entry point relative to ".text", which the relocation names.
  EXPECT_EQ(elf.reloc_at(hfn_desc), "164 section .text");
  EXPECT_EQ(elf.at(hfn_desc), hfn - text);
  EXPECT_EQ(elf.at(hfn_desc + 4), 0xffffffffu);

  // GOTOFFFUNCDESC against a local function.
  const uint32_t local_desc = got + elf.at(w + 8);
  EXPECT_EQ(elf.reloc_at(local_desc), "164 section .text");
  EXPECT_EQ(elf.at(local_desc), localfn - text);
  EXPECT_EQ(elf.at(local_desc + 4), 0xffffffffu);
  EXPECT_NE(local_desc, hfn_desc);

  // The FDPIC TLS forms hold GOT-pointer offsets: a general-dynamic pair, the module
  // slot, an initial-exec slot.
  EXPECT_EQ(elf.reloc_at(got + elf.at(w + 20)), std::to_string(R_ARM_TLS_DTPMOD32) + " tv");
  EXPECT_EQ(elf.reloc_at(got + elf.at(w + 20) + 4), std::to_string(R_ARM_TLS_DTPOFF32) + " tv");
  EXPECT_EQ(elf.reloc_at(got + elf.at(w + 24)), std::to_string(R_ARM_TLS_DTPMOD32) + " -");
  EXPECT_EQ(elf.reloc_at(got + elf.at(w + 28)), std::to_string(R_ARM_TLS_TPOFF32) + " tv");

  // FUNCDESC in data: the loader's descriptor for the exported function, the library's
  // own (moved by RELATIVE) for the others.
  const uint32_t p = elf.address_of("fptrs");
  EXPECT_EQ(elf.reloc_at(p), "163 libfn");
  EXPECT_EQ(elf.at(p), 0u);
  EXPECT_EQ(elf.reloc_at(p + 4), "23 section .text");
  EXPECT_EQ(elf.at(p + 4), local_desc);
  EXPECT_EQ(elf.reloc_at(p + 8), "23 section .text");
  EXPECT_EQ(elf.at(p + 8), hfn_desc);

  // Section symbols name sections of the output, those of program bytes only.
  for (const Elf::Symbol &sym : elf.dynsym)
    if ((sym.info & 0xf) == 3) {
      ASSERT_GT(sym.shndx, 0u);
      ASSERT_LT(sym.shndx, elf.sections.size());
      const uint32_t type = elf.sections[sym.shndx].type;
      EXPECT_TRUE(type == 1 || type == 8) << elf.sections[sym.shndx].name;
    }

  // ".rofixup" of a library holds the GOT's address alone.
  EXPECT_EQ(elf.words(".rofixup"), std::vector<uint32_t>{got});
  // Every dynamic relocation is accounted for: 3 + 2 descriptors and slots, 4 TLS, 2
  // FUNCDESC in data, 2 PLT.
  EXPECT_EQ(elf.relocs.size(), 13u);
}

struct PltCase {
  const char *name;
  bool thumb, now, big;
};

TEST(ArmFdpicShared, PltEntries) {
  const PltCase cases[] = {
      {"arm-lazy", false, false, false},    {"arm-now", false, true, false},
      {"thumb-lazy", true, false, false},   {"thumb-now", true, true, false},
      {"arm-be-lazy", false, false, true},  {"arm-be-now", false, true, true},
      {"thumb-be-lazy", true, false, true}, {"thumb-be-now", true, true, true},
  };
  for (const PltCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    std::vector<std::string> imports;
    if (c.thumb || c.big) {
      std::vector<std::string> args{"-shared"};
      if (c.now) args.insert(args.end(), {"-z", "now"});
      args.push_back(fixture(std::string(c.thumb ? "thumb" : "lib") + (c.big ? "-be.o" : ".o")));
      const Link l(std::string(c.name) + ".so", args,
                   c.big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic");
      ASSERT_EQ(l.result.status, 0) << l.result.err;
      path = l.out;
    } else {
      path = library(c.now);
    }
    if (c.thumb)
      imports = {"ext", "ext2", "entry"};  // entry: exported, reached by a Thumb B
    else
      imports = {"ext", "ext2"};
    const Elf elf(path);
    const Elf::Section *plt = elf.find(".plt");
    ASSERT_NE(plt, nullptr);
    const uint32_t size = c.now ? 20 : 40;
    // No header; one entry per import.
    EXPECT_EQ(plt->size, size * imports.size());
    const std::string table = c.now ? ".rel.dyn" : ".rel.plt";
    std::vector<long> entries;
    for (const std::string &name : imports) {
      SCOPED_TRACE(name);
      // The import's descriptor in the GOT, relocated by FUNCDESC_VALUE.
      const Elf::Reloc *r = nullptr;
      size_t position = 0;
      for (const Elf::Reloc &x : elf.relocs) {
        if (x.section == table && x.type == R_ARM_FUNCDESC_VALUE &&
            elf.symbol_text(x.symbol) == name) {
          r = &x;
          break;
        }
        if (x.section == table) ++position;
      }
      ASSERT_NE(r, nullptr);
      const long e = plt_entry_of(elf, r->offset, c.thumb, !c.now);
      ASSERT_GE(e, 0);
      entries.push_back(e);
      const uint32_t entry = plt->addr + static_cast<uint32_t>(e);
      if (c.now) {
        // Bound at load time: the descriptor starts empty.
        EXPECT_EQ(elf.at(r->offset), 0u);
        EXPECT_EQ(elf.at(r->offset + 4), 0u);
      } else {
        // Lazy: the descriptor enters the entry's resolver call; word 5 is the offset of
        // the entry's relocation in ".rel.plt".
        EXPECT_EQ(elf.at(r->offset), entry + 24);
        EXPECT_EQ(elf.at(r->offset + 4), 0xffffffffu);
        EXPECT_EQ(elf.at(entry + 20), 8 * position);
      }
    }
    std::sort(entries.begin(), entries.end());
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], static_cast<long>(i * size));
    if (c.now) EXPECT_EQ(elf.count(".rel.plt"), 0u);
  }
}

TEST(ArmFdpicShared, PltSymbolsFollowTheFdpicGeometry) {
  tov *file = tov_open_for_reading(library().c_str(), "elf32-littlearm-fdpic");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(tov_recognize_format(file, TOV_FORMAT_OBJECT));
  const long bytes = file->target->dynamic_symbol_array_size(file);
  ASSERT_GT(bytes, 0);
  std::vector<asymbol *> symbols(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1);
  const long count = file->target->read_dynamic_symbols(file, symbols.data());
  ASSERT_GT(count, 0);
  asymbol *made = nullptr;
  const long n =
      file->target->make_synthetic_symbols(file, 0, nullptr, count, symbols.data(), &made);
  std::vector<std::string> got;
  for (long i = 0; i < n; ++i)
    got.push_back(std::string(made[i].name) + " " + hex(static_cast<uint32_t>(made[i].value)));
  free(made);
  tov_close(file);
  // The library's entries, 40 bytes each from the start of ".plt", in the order the
  // linker gave them (checked against the descriptors they name).
  const Elf elf(library());
  std::vector<std::string> expected;
  for (const Elf::Reloc &r : elf.relocs)
    if (r.section == ".rel.plt")
      expected.push_back(elf.symbol_text(r.symbol) + "@plt " +
                         hex(static_cast<uint32_t>(plt_entry_of(elf, r.offset, false, true))));
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.size(), 2u);
}

TEST(ArmFdpicShared, BigEndianLibrary) {
  const Link l("lib-be.so", {"-shared", fixture("lib-be.o")}, "elf32-bigarm-fdpic");
  ASSERT_EQ(l.result.status, 0) << l.result.err;
  const Elf elf(l.out);
  ASSERT_TRUE(elf.big);
  EXPECT_EQ(elf.b[7], 65);
  const uint32_t got = elf.address_of("_GLOBAL_OFFSET_TABLE_");
  const uint32_t text = elf.find(".text")->addr;
  const uint32_t w = elf.address_of("gotwords");
  const uint32_t desc = got + elf.at(w + 8);
  EXPECT_EQ(elf.reloc_at(desc), "164 section .text");
  EXPECT_EQ(elf.at(desc), elf.address_of("localfn") - text);
  EXPECT_EQ(elf.words(".rofixup"), std::vector<uint32_t>{got});
  // Code words big-endian too (no BE8).
  EXPECT_EQ(elf.words(".plt").size(), 20u);
  EXPECT_GE(plt_entry_of(elf, got + 12, false, true), 0);
}

// ---------------------------------------------------------------------------------------
// An executable

// The library of lib-be.o, for the big-endian executables.
const std::string &big_library() {
  static const Link l("lib-be-exe.so", {"-shared", fixture("lib-be.o")}, "elf32-bigarm-fdpic");
  EXPECT_EQ(l.result.status, 0) << l.result.err;
  return l.out;
}

struct ByteOrder {
  const char *name;
  bool big;
};
constexpr ByteOrder kByteOrders[] = {{"little-endian", false}, {"big-endian", true}};

void descriptors_and_rofixups(bool big) {
  // TARGET2 is a GOT entry in every FDPIC link, whatever the option says.
  const Link l(
      big ? "exe-be" : "exe",
      {"--target2=abs", fixture(big ? "exe-be.o" : "exe.o"), big ? big_library() : library()},
      big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic");
  ASSERT_EQ(l.result.status, 0) << l.result.err;
  const Elf elf(l.out);
  EXPECT_EQ(elf.big, big);
  EXPECT_EQ(elf.b[7], 65);
  EXPECT_EQ(elf.u16(16), 2u);  // ET_EXEC
  const uint32_t got = elf.address_of("_GLOBAL_OFFSET_TABLE_");
  const uint32_t w = elf.address_of("gotwords"), p = elf.address_of("fptrs");
  const uint32_t hmain = elf.address_of("hmain"), lfn = elf.address_of("lfn");

  // Descriptors of global functions are the loader's, also for one defined here.
  EXPECT_EQ(elf.reloc_at(got + elf.at(w)), "163 libfn");
  EXPECT_EQ(elf.reloc_at(got + elf.at(w + 4)), "163 mainfn");
  EXPECT_EQ(elf.reloc_at(p), "163 mainfn");
  EXPECT_EQ(elf.reloc_at(p + 4), "163 libfn");
  // A hidden function's descriptor is complete: entry point, GOT pointer.
  const uint32_t hmain_slot = got + elf.at(w + 8);
  const uint32_t hmain_desc = elf.at(hmain_slot);
  EXPECT_EQ(elf.at(hmain_desc), hmain);
  EXPECT_EQ(elf.at(hmain_desc + 4), got);
  EXPECT_EQ(elf.at(p + 8), hmain_desc);
  // A local function's, reached by its GOT-pointer offset and by address.
  const uint32_t lfn_desc = got + elf.at(w + 12);
  EXPECT_EQ(elf.at(lfn_desc), lfn);
  EXPECT_EQ(elf.at(lfn_desc + 4), got);
  EXPECT_EQ(elf.at(p + 12), lfn_desc);
  // An initial-exec slot of the library's variable.
  EXPECT_EQ(elf.reloc_at(got + elf.at(w + 16)), std::to_string(R_ARM_TLS_TPOFF32) + " tv");
  // A data address, and a GOT entry holding it (TARGET2).
  const uint32_t datum = elf.address_of("datum");
  EXPECT_EQ(elf.at(p + 16), datum);
  const uint32_t datum_slot = got + elf.at(p + 20);
  EXPECT_EQ(elf.at(datum_slot), datum);
  for (const uint32_t at : {hmain_desc, lfn_desc, hmain_slot, p + 8, p + 12, p + 16, datum_slot})
    EXPECT_EQ(elf.reloc_at(at), "none") << hex(at);

  // ".rofixup": every word the loader moves, then the GOT's address.
  std::vector<uint32_t> fixups = elf.words(".rofixup");
  ASSERT_FALSE(fixups.empty());
  EXPECT_EQ(fixups.back(), got);
  fixups.pop_back();
  std::vector<uint32_t> expected{hmain_desc, hmain_desc + 4, lfn_desc, lfn_desc + 4, hmain_slot,
                                 p + 8,      p + 12,         p + 16,   datum_slot};
  std::sort(fixups.begin(), fixups.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fixups, expected);
  // The other dynamic relocations: the two PLT descriptors.
  EXPECT_EQ(elf.relocs.size(), 7u);

  // The back end's interpreter.
  const Elf::Section *interp = elf.find(".interp");
  ASSERT_NE(interp, nullptr);
  EXPECT_EQ(elf.str(interp->offset), "/usr/lib/ld.so.1");
  EXPECT_EQ(interp->size, 17u);

  // "__stacksize", referenced and not defined, is the default stack size.
  std::optional<Elf::Symbol> stack = elf.symbol("__stacksize");
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->value, 0x8000u);
  EXPECT_EQ(stack->shndx, 0xfff1);  // SHN_ABS
}

TEST(ArmFdpicExecutable, DescriptorsAndRofixups) {
  for (const ByteOrder &order : kByteOrders) {
    SCOPED_TRACE(order.name);
    descriptors_and_rofixups(order.big);
  }
}

TEST(ArmFdpicExecutable, PltEntriesWithThumbStub) {
  for (const ByteOrder &order : kByteOrders)
    for (const bool now : {false, true}) {
      SCOPED_TRACE(std::string(order.name) + (now ? " -z now" : " lazy"));
      std::vector<std::string> args{fixture(order.big ? "exe-be.o" : "exe.o"),
                                    order.big ? big_library() : library()};
      if (now) args.insert(args.begin(), {"-z", "now"});
      const Link l(std::string(order.big ? "exe-be" : "exe") + (now ? "-now" : "-lazy"), args,
                   order.big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic");
      ASSERT_EQ(l.result.status, 0) << l.result.err;
      const Elf elf(l.out);
      const Elf::Section *plt = elf.find(".plt");
      ASSERT_NE(plt, nullptr);
      const uint32_t size = now ? 20 : 40;
      // Two entries, the one jumped to from Thumb code behind a 4-byte Thumb stub.
      EXPECT_EQ(plt->size, 2 * size + 4);
      for (const char *name : {"libfn", "caller"}) {
        SCOPED_TRACE(name);
        uint32_t slot = 0;
        for (const Elf::Reloc &r : elf.relocs)
          if (r.type == R_ARM_FUNCDESC_VALUE && elf.symbol_text(r.symbol) == name &&
              r.section == (now ? ".rel.dyn" : ".rel.plt"))
            slot = r.offset;
        ASSERT_NE(slot, 0u);
        const long e = plt_entry_of(elf, slot, false, !now);
        ASSERT_GE(e, 0);
        const uint32_t entry = plt->addr + static_cast<uint32_t>(e);
        const bool from_thumb = std::string(name) == "caller";
        if (from_thumb) {
          ASSERT_GE(e, 4);
          EXPECT_EQ(elf.u16(elf.find(".plt")->offset + e - 4), 0x4778u);  // bx pc
          EXPECT_EQ(elf.u16(elf.find(".plt")->offset + e - 2), 0xe7fdu);  // b .-2
        }
        EXPECT_EQ(elf.at(slot), now ? 0 : entry + 24);
      }
    }
}

TEST(ArmFdpicExecutable, PositionIndependentExecutableRelocatesItsDescriptors) {
  const Link l("exe-pie", {"-pie", fixture("exe.o"), library()});
  ASSERT_EQ(l.result.status, 0) << l.result.err;
  const Elf elf(l.out);
  EXPECT_EQ(elf.u16(16), 3u);  // ET_DYN
  const uint32_t got = elf.address_of("_GLOBAL_OFFSET_TABLE_");
  const uint32_t text = elf.find(".text")->addr;
  const uint32_t w = elf.address_of("gotwords"), p = elf.address_of("fptrs");
  // As in a library: the loader fills the descriptors, relative to ".text".
  const uint32_t hmain_slot = got + elf.at(w + 8);
  const uint32_t hmain_desc = elf.at(hmain_slot);
  EXPECT_EQ(elf.reloc_at(hmain_slot), "23 -");
  EXPECT_EQ(elf.reloc_at(hmain_desc), "164 section .text");
  EXPECT_EQ(elf.at(hmain_desc), elf.address_of("hmain") - text);
  EXPECT_EQ(elf.at(hmain_desc + 4), 0xffffffffu);
  const uint32_t lfn_desc = got + elf.at(w + 12);
  EXPECT_EQ(elf.reloc_at(lfn_desc), "164 section .text");
  EXPECT_EQ(elf.at(lfn_desc), elf.address_of("lfn") - text);
  EXPECT_EQ(elf.at(p + 8), hmain_desc);
  EXPECT_EQ(elf.reloc_at(p + 8), "23 section .text");
  EXPECT_EQ(elf.at(p + 12), lfn_desc);
  EXPECT_EQ(elf.reloc_at(p + 12), "23 section .text");
  EXPECT_EQ(elf.reloc_at(p + 16), "23 -");
  EXPECT_EQ(elf.at(p + 16), elf.address_of("datum"));
  EXPECT_EQ(elf.words(".rofixup"), std::vector<uint32_t>{got});
}

TEST(ArmFdpicExecutable, StaticExecutableKeepsItsOwnDescriptors) {
  const Link l("static", {"-static", fixture("static.o")});
  ASSERT_EQ(l.result.status, 0) << l.result.err;
  const Elf elf(l.out);
  // No dynamic symbols, no dynamic relocations: global functions too have descriptors
  // of this executable.
  EXPECT_EQ(elf.find(".dynsym"), nullptr);
  EXPECT_TRUE(elf.relocs.empty());
  const uint32_t got = elf.address_of("_GLOBAL_OFFSET_TABLE_");
  const uint32_t w = elf.address_of("gotwords"), p = elf.address_of("fptrs");
  const uint32_t start = elf.address_of("_start"), lfn = elf.address_of("lfn");
  const uint32_t start_slot = got + elf.at(w);
  const uint32_t start_desc = elf.at(start_slot);
  const uint32_t lfn_desc = got + elf.at(w + 4);
  EXPECT_EQ(elf.at(start_desc), start);
  EXPECT_EQ(elf.at(start_desc + 4), got);
  EXPECT_EQ(elf.at(lfn_desc), lfn);
  EXPECT_EQ(elf.at(lfn_desc + 4), got);
  EXPECT_EQ(elf.at(p), lfn_desc);
  EXPECT_EQ(elf.at(p + 4), start_desc);
  std::vector<uint32_t> fixups = elf.words(".rofixup");
  ASSERT_EQ(fixups.size(), 8u);
  EXPECT_EQ(fixups.back(), got);
  fixups.pop_back();
  std::vector<uint32_t> expected{start_desc, start_desc + 4, lfn_desc, lfn_desc + 4, start_slot,
                                 p,          p + 4};
  std::sort(fixups.begin(), fixups.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fixups, expected);
}

TEST(ArmFdpicExecutable, LongBranchStubsArePositionIndependent) {
  struct {
    const char *target;
    std::vector<uint32_t> stub;  // the words after the BL's destination, X for the data
  } cases[] = {
      // ldr ip, [pc]; add pc, pc, ip; .word farfn - (stub + 12)
      {"elf32-littlearm-fdpic", {0xe59fc000, 0xe08ff00c, 0}},
      // The plain vector's absolute form: ldr pc, [pc, #-4]; .word farfn
      {"elf32-littlearm", {0xe51ff004, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    const Link l(std::string("far-") + c.target,
                 {"-static", "--section-start", ".text=0x20000", "--section-start",
                  ".far=0x2a20000", fixture("far.o")},
                 c.target);
    ASSERT_EQ(l.result.status, 0) << l.result.err;
    const Elf elf(l.out);
    const uint32_t start = elf.address_of("_start"), far = elf.address_of("farfn");
    const uint32_t bl = elf.at(start);
    ASSERT_EQ(bl >> 24, 0xebu);
    const uint32_t stub = start + 8 + static_cast<uint32_t>(static_cast<int32_t>(bl << 8) >> 6);
    for (size_t i = 0; i + 1 < c.stub.size(); ++i) EXPECT_EQ(elf.at(stub + 4 * i), c.stub[i]);
    const uint32_t data = elf.at(stub + 4 * (c.stub.size() - 1));
    EXPECT_EQ(data, c.stub.size() == 3 ? far - (stub + 12) : far);
  }
}

// ---------------------------------------------------------------------------------------
// References removed by garbage collection

// The descriptors, GOT slots and ".rofixup" words of gc.s after "--gc-sections": those
// of the live section alone. The dead one held a GOTFUNCDESC and a FUNCDESC of a
// function it alone names, one more of each of the live function, a local function's
// GOTOFFFUNCDESC and FUNCDESC, a FUNCDESC of the live local, a GOT32 slot, two
// addresses, a thread-local variable's general-dynamic and module slots and two calls of
// the library's "libfn" (ARM and Thumb-capable: a PLT entry with its Thumb stub).
TEST(ArmFdpicGarbageCollection, SizedForTheLiveReferences) {
  struct {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {
      {"gc-static", {"-static"}},
      {"gc-exe", {}},
      {"gc-shared", {"-shared"}},
      {"gc-pie", {"-pie"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--gc-sections", fixture("gc.o")});
    const std::string name = c.name;
    const bool exe = name == "gc-exe" || name == "gc-pie";
    const bool shared = name == "gc-shared" || name == "gc-pie";  // position-independent
    if (exe) args.push_back(library());
    const Link l(c.name, args);
    ASSERT_EQ(l.result.status, 0) << l.result.err;
    const Elf elf(l.out);
    ASSERT_EQ(elf.symbol("dead"), std::nullopt);  // the section is gone
    const uint32_t got = elf.address_of("_GLOBAL_OFFSET_TABLE_");
    const uint32_t live = elf.address_of("live");
    const uint32_t livefn = elf.address_of("livefn"), llive = elf.address_of("llive");
    const uint32_t slot = got + elf.at(live), desc = got + elf.at(live + 8);
    // ".got": the live function's slot and the two descriptors (the local's, and the
    // live global's where it is this module's), then the three words of the PLT's GOT
    // header.
    const Elf::Section *got_section = elf.find(".got");
    ASSERT_NE(got_section, nullptr);
    EXPECT_EQ(got, got_section->addr);
    const bool own = !exe && !shared;  // a static link: livefn is not dynamic
    EXPECT_EQ(got_section->size, 4 + 8 + (own ? 8u : 0u) + 12);
    // The literal of _start's "ldr r0, =live", moved with the module.
    const uint32_t literal = elf.address_of("_start") + 8;
    EXPECT_EQ(elf.at(literal), live);
    std::vector<uint32_t> fixups = elf.words(".rofixup");
    ASSERT_FALSE(fixups.empty());
    EXPECT_EQ(fixups.back(), got);
    fixups.pop_back();
    std::vector<uint32_t> expected;
    if (shared) {
      EXPECT_EQ(elf.reloc_at(slot), "163 livefn");
      EXPECT_EQ(elf.reloc_at(live + 4), "163 livefn");
      EXPECT_EQ(elf.reloc_at(desc), "164 section .text");
      EXPECT_EQ(elf.at(desc), llive - elf.find(".text")->addr);
      EXPECT_EQ(elf.reloc_at(literal), "23 -");
      EXPECT_EQ(elf.relocs.size(), 4u);
    } else {
      EXPECT_EQ(elf.at(desc), llive);
      EXPECT_EQ(elf.at(desc + 4), got);
      expected = {desc, desc + 4, literal};
      if (own) {
        const uint32_t livefn_desc = elf.at(slot);
        EXPECT_EQ(elf.at(livefn_desc), livefn);
        EXPECT_EQ(elf.at(livefn_desc + 4), got);
        EXPECT_EQ(elf.at(live + 4), livefn_desc);
        expected.insert(expected.end(), {livefn_desc, livefn_desc + 4, slot, live + 4});
        EXPECT_TRUE(elf.relocs.empty());
      } else {
        EXPECT_EQ(elf.reloc_at(slot), "163 livefn");
        EXPECT_EQ(elf.reloc_at(live + 4), "163 livefn");
        EXPECT_EQ(elf.relocs.size(), 2u);
      }
    }
    std::sort(fixups.begin(), fixups.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fixups, expected);
    // No PLT entry for the dead calls.
    const Elf::Section *plt = elf.find(".plt");
    EXPECT_TRUE(!plt || plt->size == 0);
    // A function named by dead references alone is not exported by an executable.
    if (exe && !shared)
      for (const Elf::Symbol &sym : elf.dynsym) EXPECT_NE(sym.name, "deadfn");
  }
}

// ---------------------------------------------------------------------------------------
// GOT slots of data symbols

// got.s: GOT32 slots of the library's "fptrs", of an exported variable defined here and
// of a hidden one. A variable another module may define is the loader's business
// (GLOB_DAT); one bound here is moved with the module.
TEST(ArmFdpicGot, DataSymbolSlots) {
  struct {
    const char *name;
    bool shared, big;
    const char *own;  // the relocation of the exported variable's slot
  } cases[] = {
      {"got-exe", false, false, "none"},
      {"got-shared", true, false, "21 ownvar"},
      {"got-exe-be", false, true, "none"},
      {"got-shared-be", true, true, "21 ownvar"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{fixture(c.big ? "got-be.o" : "got.o"),
                                  c.big ? big_library() : library()};
    if (c.shared) args.insert(args.begin(), "-shared");
    const Link l(c.name, args, c.big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic");
    ASSERT_EQ(l.result.status, 0) << l.result.err;
    const Elf elf(l.out);
    const uint32_t got = elf.address_of("_GLOBAL_OFFSET_TABLE_");
    const uint32_t w = elf.address_of("slots");
    const uint32_t lib_slot = got + elf.at(w), own_slot = got + elf.at(w + 4),
                   hidden_slot = got + elf.at(w + 8);
    EXPECT_EQ(elf.at(w + 12), elf.at(w));  // one slot per symbol
    EXPECT_EQ(elf.reloc_at(lib_slot), "21 fptrs");
    EXPECT_EQ(elf.at(lib_slot), 0u);
    EXPECT_EQ(elf.reloc_at(own_slot), c.own);
    std::vector<uint32_t> expected{got};
    if (c.shared) {
      EXPECT_EQ(elf.at(own_slot), 0u);
      EXPECT_EQ(elf.reloc_at(hidden_slot), "23 -");
      EXPECT_EQ(elf.relocs.size(), 3u);
    } else {
      EXPECT_EQ(elf.at(own_slot), elf.address_of("ownvar"));
      EXPECT_EQ(elf.reloc_at(hidden_slot), "none");
      expected = {own_slot, hidden_slot, got};
      EXPECT_EQ(elf.relocs.size(), 1u);
    }
    EXPECT_EQ(elf.at(hidden_slot), elf.address_of("hidvar"));
    std::vector<uint32_t> fixups = elf.words(".rofixup");
    std::sort(fixups.begin(), fixups.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fixups, expected);
  }
}

// ---------------------------------------------------------------------------------------
// Refused references

struct RefusedCase {
  const char *object;
  bool shared;
  bool with_library;  // linked against the library of lib.s: a dynamic executable
  const char *message;
  bool pie = false;
};

TEST(ArmFdpicRefused, LinksFailWithTheirMessages) {
  const RefusedCase cases[] = {
      {"bad1.o", true, false, "R_ARM_GOTOFFFUNCDESC against the dynamic symbol `exported'"},
      {"bad2.o", true, false, "R_ARM_GOTFUNCDESC against a local symbol"},
      {"bad3.o", false, false,
       "FDPIC does not yet support R_ARM_MOVW_ABS_NC relocation to become dynamic for "
       "executable"},
      // Exported by its FUNCDESC reference after the GOTOFFFUNCDESC one was counted.
      {"bad4.o", false, true, "R_ARM_GOTOFFFUNCDESC against the dynamic symbol `exported'"},
      {"bad5.o", true, false, "no dynamic index information available"},
      // The same in a position-independent executable, and FUNCDESC there: a local
      // absolute function's descriptor cannot be moved with any output section.
      {"bad5.o", false, false, "no dynamic index information available", true},
      {"bad6.o", false, false, "dynamic index information not available", true},
      // A reference the scan never saw (the section is not loaded): no local record.
      {"bad7.o", false, false, "local symbol index too big"},
  };
  for (const RefusedCase &c : cases) {
    SCOPED_TRACE(std::string(c.object) + (c.pie ? " -pie" : ""));
    std::vector<std::string> args{fixture(c.object)};
    if (c.shared) args.insert(args.begin(), "-shared");
    if (c.pie) args.insert(args.begin(), "-pie");
    if (c.with_library) args.push_back(library());
    const Link l(std::string(c.object) + (c.pie ? ".pie" : ".out"), args);
    EXPECT_EQ(l.result.status, 1);
    EXPECT_NE(l.result.err.find(c.message), std::string::npos) << l.result.err;
    // Reported once.
    EXPECT_EQ(l.result.err.find(c.message), l.result.err.rfind(c.message)) << l.result.err;
  }
  // The same references in an executable of no library name symbols that stay in it.
  for (const char *object : {"bad1.o", "bad4.o"}) {
    const Link ok(std::string(object) + "-exe", {fixture(object)});
    EXPECT_EQ(ok.result.status, 0) << object << ": " << ok.result.err;
  }
}

}  // namespace
