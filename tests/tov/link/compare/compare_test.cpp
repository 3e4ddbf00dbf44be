// The link comparison on ld.lld's links of the same inputs in other orders and at other
// addresses, which must compare equal, and on links with one planted difference each,
// which must give exactly the difference lines that name it.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/link/compare/branch.h"
#include "tests/tov/link/compare/compare.h"
#include "tests/tov/link/compare/elf-image.h"
#include "tests/tov/link/elf/readback.h"

namespace linkcmp {
namespace {

using Lines = std::vector<std::string>;

std::string fixture(const std::string &name) { return std::string(COMPARE_FIXTURES) + "/" + name; }

// Uses EXPECT_TRUE because the function returns a value, and gtest's ASSERT macros need a void
// function. A failed load therefore still returns the image, filled only as far as parsing got,
// and the calling test goes on with it.
Image load(const std::string &name) {
  Image im;
  std::string error;
  EXPECT_TRUE(load_image(fixture(name), &im, &error)) << error;
  return im;
}

std::string read_text(const std::string &name) {
  std::ifstream in(fixture(name));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixture after `patch` changed its bytes, read again.
Image patched(const std::string &name,
              const std::function<void(const Image &, std::vector<unsigned char> &)> &patch) {
  // The patch gets the parsed original to look up addresses and offsets, and a separate copy of
  // the bytes to write to, so its lookups never see its own edits. Parsing the result again makes
  // edits to headers, symbols and relocations show up in the returned Image and not just in its
  // raw bytes.
  Image original = load(name);
  std::vector<unsigned char> bytes = original.bytes;
  patch(original, bytes);
  Image im;
  std::string error;
  EXPECT_TRUE(parse_image(std::move(bytes), &im, &error)) << error;
  return im;
}

// Returns the first match in table order, or null. The pointer points into im.symtab, so it lasts
// only as long as the image, and its distance from symtab.data() is the symbol's index, which the
// binding patch below uses.
const Symbol *symbol(const Image &im, const std::string &name) {
  for (const Symbol &s : im.symtab)
    if (s.name == name) return &s;
  return nullptr;
}

// The file offset of a loaded address.
uint32_t file_offset(const Image &im, uint32_t addr) {
  // Only the file-backed part of a load segment counts, so an address in its zero-filled tail
  // fails the test. With a segment at vaddr 0x11000 and offset 0x1000, address 0x11010 gives
  // 0x1010. Comparing before subtracting keeps the unsigned difference from wrapping.
  for (const Segment &s : im.segments)
    if (s.type == kPtLoad && addr >= s.vaddr && addr - s.vaddr < s.filesz)
      return s.offset + (addr - s.vaddr);
  ADD_FAILURE() << "address not in the file: " << addr;
  return 0;
}

// Writes the low byte first, so it suits little-endian fixtures only. The at() call throws on an
// offset past the end instead of writing outside the vector.
void put32(std::vector<unsigned char> &b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

// The file offset of the value of the first dynamic entry with `tag`.
uint32_t dynamic_entry(const Image &im, uint32_t tag) {
  // An entry is two words, tag then value, so the walk steps by 8 and returns the position 4 bytes
  // in, ready for put32. The tag is copied with memcpy because the file offset need not be aligned
  // in memory.
  const Section *d = im.find_type(kShtDynamic);
  for (uint32_t at = 0; d && at + 8 <= d->size; at += 8) {
    uint32_t t;
    memcpy(&t, im.bytes.data() + d->offset + at, 4);
    if (t == tag) return d->offset + at + 4;
  }
  ADD_FAILURE() << "no dynamic entry " << tag;
  return 0;
}

// The offset within a function of its first call whose target is `callee`.
uint32_t call_offset(const Image &im, const std::string &caller, const std::string &callee) {
  // Steps in whole words from the symbol's value, so the caller must consist of 4-byte
  // instructions. A plain branch to the callee is passed over, since only a decoded branch with
  // its call flag set counts. The result is relative to the function, which is how the difference
  // lines give positions.
  const Symbol *f = symbol(im, caller), *g = symbol(im, callee);
  EXPECT_TRUE(f && g);
  if (!f || !g) return 0;
  for (uint32_t at = f->value; at < f->value + f->size; at += 4)
    if (std::optional<Branch> b = branch_at(im, at, false); b && b->call && b->target == g->value)
      return at - f->value;
  ADD_FAILURE() << caller << " does not call " << callee;
  return 0;
}

// Lower case without padding, as in the offsets of the expected lines: 28 gives 0x1c.
std::string hex(uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

struct EqualCase {
  const char *a, *b;
};
// One pair for each kind of output: a static executable, a shared library and a
// position-independent executable.
const EqualCase kEqual[] = {
    {"static-1", "static-2"},
    {"libv-1.so", "libv-2.so"},
    {"pie-1", "pie-2"},
};

TEST(LinkCompare, SameInputsInOtherLayoutsAreEqual) {
  for (const EqualCase &c : kEqual) {
    SCOPED_TRACE(c.a);
    Image a = load(c.a), b = load(c.b);
    // The two really are laid out differently: other addresses and other section orders.
    const Section *ta = a.find_section(".text"), *tb = b.find_section(".text");
    ASSERT_TRUE(ta && tb);
    EXPECT_NE(ta->addr, tb->addr);
    // Lists the names of the allocated sections in address order. Sections that share an address,
    // as empty ones can, are ordered by name through the pair comparison, so a tie cannot make two
    // equal layouts look different.
    auto order = [](const Image &im) {
      std::vector<std::pair<uint32_t, std::string>> by_address;
      for (const Section &s : im.sections)
        if (s.flags & kShfAlloc) by_address.emplace_back(s.addr, s.name);
      std::sort(by_address.begin(), by_address.end());
      std::vector<std::string> names;
      for (const auto &[addr, name] : by_address) names.push_back(name);
      return names;
    };
    EXPECT_NE(order(a), order(b));
    // Compared both ways round, so that something present only in the second image cannot slip
    // through a one-sided walk.
    EXPECT_EQ(compare_images(a, b), Lines{});
    EXPECT_EQ(compare_images(b, a), Lines{});
  }
}

TEST(LinkCompare, Files) {
  Lines lines;
  std::string error;
  // The return value says whether both files could be compared, not whether they are equal: here
  // it is true although a line is reported.
  ASSERT_TRUE(compare_files(fixture("pie-1"), fixture("pie-extra"), {}, &lines, &error));
  EXPECT_EQ(lines, Lines{"DT_NEEDED 'libextra.so': only in B"});
  EXPECT_FALSE(compare_files(fixture("pie-1"), fixture("absent"), {}, &lines, &error));
  EXPECT_EQ(error, "cannot open '" + fixture("absent") + "'");
  // The .gc fixture is a text report, so it serves as a file that opens but fails the ELF check.
  // It stands first here and the bad file stands second elsewhere, which covers the error path of
  // both arguments.
  EXPECT_FALSE(compare_files(fixture("static-1.gc"), fixture("pie-1"), {}, &lines, &error));
  EXPECT_EQ(error, fixture("static-1.gc") + ": not an ELF32 file");
  // parse_image stores the file type without judging it, so an object file parses; the refusal has
  // to come from compare_files itself.
  EXPECT_FALSE(compare_files(fixture("pie-1"), fixture("pie.o"), {}, &lines, &error));
  EXPECT_EQ(error, fixture("pie.o") + ": a relocatable file, not a linked one");
}

// Equality alone would also hold if the comparison looked at nothing. This test pins lines that
// must appear in the descriptions, so a reader or decoder that silently drops calls, data pointers
// or versions is caught here.
TEST(LinkCompare, EqualLinksSeeTheirContents) {
  // What the comparisons are made of, from how the fixtures were written.
  Lines lines = describe_image(load("static-2"));
  for (const char *expected : {
           "defined global 'twice': GLOBAL FUNC size 8",
           "code at '_start'+0x0 call 'main'",
           "code at 'tadd'+0x4 call 'twice'",
           "data 'ptrs'+0x4: -> 'table'+0xc",
           "data 'greeting'+0x0: -> in .rodata: 68 65 6c 6c 6f 00",
       })
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  // Addresses built by MOVW/MOVT (ARM) and loaded from a literal pool (Thumb).
  for (const char *object : {"'table'", "'ptrs'", "'greeting'", "'counter'"})
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
      // Matches only the start and end of the line, leaving the offset within main open, because
      // the position of each address load depends on the code generated for the fixture.
      return l.starts_with("code at 'main'+") && l.ends_with(std::string(" address ") + object);
    })) << object;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "code at 'bump'+0x8 address 'step'"),
            lines.end());
  // In the PIE, a call into the library goes through a PLT entry and is named after the imported
  // symbol and its version, with no address. The trailing x1 is the number of identical entries,
  // which the difference lines later show as counts such as 1 in A, 0 in B.
  lines = describe_image(load("pie-2"));
  for (const char *expected : {
           "code at 'pie_main'+0x1c call 'lib_add@LIBV_1@plt'",
           "DT_NEEDED 'libv.so'",
           "dynamic symbol 'lib_mul@LIBV_2' GLOBAL FUNC undefined x1",
           "dynamic relocation R_ARM_RELATIVE -> 'local_value' x1",
           "dynamic relocation R_ARM_GLOB_DAT 'lib_data@LIBV_1' x1",
           "needed version 'LIBV_2 of libv.so'",
       })
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  // In these names @@ marks a symbol's default version and a single @ a non-default one. lib_old
  // has both kinds, so the two definitions must be kept apart by version and not merged by name.
  lines = describe_image(load("libv-2.so"));
  for (const char *expected : {
           "DT_SONAME 'libv.so'",
           "data 'lib_pub_ptr'+0x0: R_ARM_ABS32 'lib_data@@LIBV_1'",
           "dynamic relocation R_ARM_RELATIVE -> 'hidden_value' x1",
           "version definition 'LIBV_2': defined",
           "version definition 'libv.so': base",
           "versions of 'lib_old': '@@LIBV_2' '@LIBV_1'",
       })
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST(LinkCompare, PlantedCodeAndDataDifferences) {
  Image a = load("static-1");
  // Taken from the unpatched first image, because the expected line gives the offset within main.
  // The patch below finds the call again in static-2, where main has another address.
  uint32_t at = call_offset(a, "main", "twice");
  // The call of twice in main retargeted to thrice.
  Image b = patched("static-2", [](const Image &im, std::vector<unsigned char> &bytes) {
    uint32_t call = symbol(im, "main")->value + call_offset(im, "main", "twice");
    uint32_t target = symbol(im, "thrice")->value;
    // Encodes an ARM BL with the always condition. The offset counts words from the call's address
    // plus 8, the value the PC reads as. A call at 0x1000 to 0x1010 gives (0x10 - 8) >> 2 = 2, so
    // 0xeb000002. For a backward call the unsigned subtraction wraps, and the mask keeps the low
    // 24 bits, which are the right two's complement field.
    put32(bytes, file_offset(im, call), 0xeb000000 | (((target - call - 8) >> 2) & 0xffffff));
  });
  EXPECT_EQ(compare_images(a, b),
            Lines{"code at 'main'+" + hex(at) + ": call 'twice' in A, call 'thrice' in B"});

  // table[2] = 3 changed to 99, and ptrs[1] pointing at table[2] instead of table[3].
  b = patched("static-2", [](const Image &im, std::vector<unsigned char> &bytes) {
    // The elements are 4 bytes wide, so offset 8 is index 2, and 99 is the 0x63 of the expected
    // line. In the next line, offset 4 of ptrs is its second pointer, moved from table+0xc to
    // table+0x8.
    put32(bytes, file_offset(im, symbol(im, "table")->value + 8), 99);
    put32(bytes, file_offset(im, symbol(im, "ptrs")->value + 4), symbol(im, "table")->value + 8);
  });
  EXPECT_EQ(compare_images(a, b),
            (Lines{"data 'ptrs'+0x4: -> 'table'+0xc in A, -> 'table'+0x8 in B",
                   "data 'table'+0x8: 0x3 in A, 0x63 in B"}));

  // The MOVW of main's address of table built to table+4, and bump's literal naming table
  // instead of step.
  uint32_t movw = 0;
  b = patched("static-2", [&](const Image &im, std::vector<unsigned char> &bytes) {
    const Symbol *f = symbol(im, "main");
    uint32_t table = symbol(im, "table")->value;
    for (uint32_t at = f->value; at < f->value + f->size; at += 4) {
      std::optional<WideMove> m = wide_move_at(im, at, false);
      // Picks the MOVW by its immediate, the low half of table's address; a MOVT has top set and
      // is skipped. The MOVT is left alone, so table and table+4 must share their upper 16 bits
      // for the pair to yield table+4.
      if (m && !m->top && m->imm == (table & 0xffff)) {
        movw = at - f->value;
        uint32_t v = (table + 4) & 0xffff;
        // MOVW splits its immediate: the top 4 bits go to bits 16 to 19, the low 12 to bits 0 to
        // 11. The mask 0xfff0f000 keeps the condition, opcode and destination register. For v =
        // 0x1234 the fields are 0x10000 | 0x234 = 0x10234.
        put32(bytes, file_offset(im, at),
              (*read_word(im, at) & 0xfff0f000) | ((v & 0xf000) << 4) | (v & 0xfff));
      }
    }
    const Symbol *bump = symbol(im, "bump");
    // bump is Thumb code, so bit 0 of its symbol value is a mode flag and is cleared to get the
    // address. The scan moves by halfwords and runs 8 bytes past the symbol's size, so that a
    // literal placed just after the counted code is still reached. A word that cannot be read
    // gives nullopt, which equals no address.
    for (uint32_t at = bump->value & ~1u; at < (bump->value & ~1u) + bump->size + 8; at += 2)
      if (read_word(im, at) == symbol(im, "step")->value) put32(bytes, file_offset(im, at), table);
  });
  EXPECT_EQ(
      compare_images(a, b),
      (Lines{"code at 'bump'+0x8: address 'step' in A, address 'table' in B",
             "code at 'main'+" + hex(movw) + ": address 'table' in A, address 'table'+0x4 in B"}));

  // The size and binding of a defined global.
  b = patched("static-2", [](const Image &im, std::vector<unsigned char> &bytes) {
    const Section *symtab = im.find_type(kShtSymtab);
    // read_symbols keeps every entry, the null one included, so a position in symtab is also the
    // entry's index in the file. Entries are 16 bytes, with the size at offset 8 and the info byte
    // at 12.
    uint32_t index = static_cast<uint32_t>(symbol(im, "thrice") - im.symtab.data());
    uint32_t entry = symtab->offset + 16 * index;
    put32(bytes, entry + 8, 12);
    // The info byte holds the binding in its high four bits and the type in its low four. Only the
    // binding changes, so the expected line still says FUNC.
    bytes[entry + 12] = static_cast<unsigned char>((kStbWeak << 4) | kSttFunc);
  });
  EXPECT_EQ(compare_images(a, b),
            Lines{"defined global 'thrice': GLOBAL FUNC size 8 in A, WEAK FUNC size 12 in B"});
}

TEST(LinkCompare, RemovedSections) {
  CompareOptions o;
  // The lists come from the linkers' reports and not from the images, so they are compared only
  // when this is set.
  o.compare_removed = true;
  o.removed_a = removed_sections(read_text("static-1.gc"));
  o.removed_b = removed_sections(read_text("static-2.gc"));
  // other.c's unused function and data; the empty .text sections of each file.
  for (const char *removed : {"other.o:(.text.unused_fn)", "other.o:(.data.unused_data)",
                              "main.o:(.text)", "thumb.o:(.text)"})
    EXPECT_NE(std::find(o.removed_a.begin(), o.removed_a.end(), removed), o.removed_a.end())
        << removed;
  Image a = load("static-1"), b = load("static-2");
  EXPECT_EQ(compare_images(a, b, o), Lines{});
  // One section is taken out of B's list and another put in, so that the comparison must report
  // each direction on its own line.
  std::erase(o.removed_b, "other.o:(.text.unused_fn)");
  o.removed_b.push_back("main.o:(.text.main)");
  EXPECT_EQ(compare_images(a, b, o),
            (Lines{"removed section 'other.o:(.text.unused_fn)': only in A",
                   "removed section 'main.o:(.text.main)': only in B"}));
}

// Reports come in several wordings and must reduce to one form, name.o:(section), or two linkers'
// lists could not be compared. Directories are dropped both before an archive and inside its
// parentheses, so dir/libhelp.a(dir2/m.o) becomes libhelp.a(m.o). Other lines, such as warnings,
// add nothing, and an empty report gives an empty list.
TEST(LinkCompare, RemovedSectionReports) {
  struct Case {
    const char *report;
    Lines sections;
  };
  const Case kCases[] = {
      {"removing unused section /x/y/other.o:(.text.unused_fn)\n", {"other.o:(.text.unused_fn)"}},
      {"ld.lld: removing unused section 'lib.a(m.o):(.data.x)'\n", {"lib.a(m.o):(.data.x)"}},
      {"tov_link: removing unused section '.text.unused_fn' in file 'dir/other.o'\n"
       "tov_link: removing unused section '.bss.b' in file 'dir/libhelp.a(dir2/m.o)'\n"
       "tov_link: warning: something else\n",
       {"other.o:(.text.unused_fn)", "libhelp.a(m.o):(.bss.b)"}},
      {"", {}},
  };
  for (const Case &c : kCases) EXPECT_EQ(removed_sections(c.report), c.sections) << c.report;
}

TEST(LinkCompare, PlantedDynamicDifferences) {
  struct Case {
    const char *a, *b;
    Lines lines;
  };
  // Dynamic symbols and relocations are compared as counts of their descriptions, and a
  // description includes the version. A symbol that moves to another version therefore gives two
  // lines, one falling from 1 to 0 and one rising from 0 to 1. The last case puts the extra entry
  // in A, the reverse of the Files test.
  const Case kCases[] = {
      // lib_sub left out of the version script.
      {"libv-1.so",
       "libv-drop.so",
       {"defined global 'lib_sub': only in A",
        "dynamic symbol 'lib_sub@@LIBV_1' GLOBAL FUNC defined: 1 in A, 0 in B"}},
      // lib_mul moved from LIBV_2 to LIBV_1.
      {"libv-1.so",
       "libv-move.so",
       {"dynamic symbol 'lib_mul@@LIBV_1' GLOBAL FUNC defined: 0 in A, 1 in B",
        "dynamic symbol 'lib_mul@@LIBV_2' GLOBAL FUNC defined: 1 in A, 0 in B",
        "versions of 'lib_mul': '@@LIBV_2' in A, '@@LIBV_1' in B"}},
      // The PIE against that library needs LIBV_1 alone.
      {"pie-1",
       "pie-move",
       {"code at 'pie_main'+0x34: call 'lib_mul@LIBV_2@plt' in A, call 'lib_mul@LIBV_1@plt' in B",
        "dynamic symbol 'lib_mul@LIBV_1' GLOBAL FUNC undefined: 0 in A, 1 in B",
        "dynamic symbol 'lib_mul@LIBV_2' GLOBAL FUNC undefined: 1 in A, 0 in B",
        "dynamic relocation R_ARM_JUMP_SLOT 'lib_mul@LIBV_1': 0 in A, 1 in B",
        "dynamic relocation R_ARM_JUMP_SLOT 'lib_mul@LIBV_2': 1 in A, 0 in B",
        "needed version 'LIBV_2 of libv.so': only in A"}},
      // A DT_NEEDED one link lacks.
      {"pie-extra", "pie-2", {"DT_NEEDED 'libextra.so': only in A"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.b);
    EXPECT_EQ(compare_images(load(c.a), load(c.b)), c.lines);
  }
  CompareOptions o;
  // The names are given without versions, yet they silence every line about the symbol: its
  // definition, its versioned dynamic entries and its version list.
  o.ignored_symbols = {"lib_sub", "lib_mul"};
  EXPECT_EQ(compare_images(load("libv-1.so"), load("libv-drop.so"), o), Lines{});
  EXPECT_EQ(compare_images(load("libv-1.so"), load("libv-move.so"), o), Lines{});
}

TEST(LinkCompare, AlikeWordRelocations) {
  // lib_data's GOT entry: R_ARM_GLOB_DAT turned into R_ARM_ABS32.
  Image a = load("pie-1");
  Image b = patched("pie-2", [](const Image &im, std::vector<unsigned char> &bytes) {
    for (const Reloc &r : im.dynamic_relocs)
      if (r.type == kRArmGlobDat) {
        const Section &s = im.sections[r.section];
        uint32_t index = static_cast<uint32_t>(&r - im.dynamic_relocs.data());
        // dynamic_relocs holds the entries of all relocation sections one after another, so the
        // place within the section is the index less that of the section's first entry. The search
        // ends at r itself at the latest. With index 4 and first 3, it is entry 1, whose info word
        // starts at byte 8 + 4 = 12. Its first byte in little-endian order is the type, so the
        // symbol number above it stays as it was.
        uint32_t first = 0;
        while (im.dynamic_relocs[first].section != r.section) ++first;
        bytes.at(s.offset + 8 * (index - first) + 4) = kRArmAbs32;
      }
  });
  EXPECT_EQ(compare_images(a, b),
            (Lines{"dynamic relocation R_ARM_ABS32 'lib_data@LIBV_1': 0 in A, 1 in B",
                   "dynamic relocation R_ARM_GLOB_DAT 'lib_data@LIBV_1': 1 in A, 0 in B"}));
  // The same two images that differed by one relocation type must now be equal, and the untouched
  // pair must stay equal under the option.
  CompareOptions o;
  o.alike_word_relocations = true;
  EXPECT_EQ(compare_images(a, b, o), Lines{});
  EXPECT_EQ(compare_images(load("pie-1"), load("pie-2"), o), Lines{});
}

TEST(LinkCompare, PlantedDynamicPatches) {
  Image a = load("libv-1.so");
  // DT_SONAME naming another string of .dynstr.
  Image b = patched("libv-2.so", [](const Image &im, std::vector<unsigned char> &bytes) {
    const Section *dynstr = &im.sections[im.find_type(kShtDynamic)->link];
    Bytes s = im.section_bytes(*dynstr);
    // The length 7 takes in the terminating zero, so the match is a whole string tail and not the
    // start of a longer name. If nothing is found, ASSERT_TRUE leaves the lambda only, and the
    // bytes stay unpatched.
    const char *p = static_cast<const char *>(memmem(s.data(), s.size(), "LIBV_1", 7));
    ASSERT_TRUE(p);
    // DT_SONAME holds an offset into the string table, not an address, hence the subtraction of
    // the table's start.
    put32(bytes, dynamic_entry(im, kDtSoname),
          static_cast<uint32_t>(reinterpret_cast<const unsigned char *>(p) - s.data()));
  });
  EXPECT_EQ(compare_images(a, b), Lines{"DT_SONAME: 'libv.so' in A, 'LIBV_1' in B"});

  // A relative relocation's in-place target moved from hidden_value to lib_data.
  b = patched("libv-2.so", [](const Image &im, std::vector<unsigned char> &bytes) {
    // A REL entry has no addend field: the target of a relative relocation is the word stored at
    // the place it relocates. One changed word thus shows up twice, as data and as relocation
    // counts.
    put32(bytes, file_offset(im, symbol(im, "lib_hidden_ptr")->value),
          symbol(im, "lib_data")->value);
  });
  EXPECT_EQ(compare_images(a, b),
            (Lines{"data 'lib_hidden_ptr'+0x0: -> 'hidden_value' in A, -> 'lib_data' in B",
                   "dynamic relocation R_ARM_RELATIVE -> 'hidden_value': 1 in A, 0 in B",
                   "dynamic relocation R_ARM_RELATIVE -> 'lib_data': 0 in A, 1 in B"}));

  // The hidden bit of lib_old@LIBV_1 cleared: it reads as the default lib_old@@LIBV_1.
  b = patched("libv-2.so", [](const Image &im, std::vector<unsigned char> &bytes) {
    const Section *versym = im.find_type(kShtVersym);
    // .gnu.version runs parallel to the dynamic symbols with 2 bytes for each, and index 0 is the
    // null symbol. Bit 0x8000 is the hidden flag. In little-endian order it lies in the second
    // byte, so that byte is masked with 0x7f and the version index stays as it was.
    for (size_t i = 1; i < im.dynsym.size(); ++i)
      if (im.dynsym[i].name == "lib_old" && (im.versym[i] & 0x8000))
        bytes[versym->offset + 2 * i + 1] &= 0x7f;
  });
  EXPECT_EQ(
      compare_images(a, b),
      (Lines{"dynamic symbol 'lib_old@@LIBV_1' GLOBAL FUNC defined: 0 in A, 1 in B",
             "dynamic symbol 'lib_old@LIBV_1' GLOBAL FUNC defined: 1 in A, 0 in B",
             "versions of 'lib_old': '@@LIBV_2' '@LIBV_1' in A, '@@LIBV_1' '@@LIBV_2' in B"}));

  // DT_RELCOUNT larger than the relative relocations at the head of DT_REL.
  b = patched("libv-2.so", [](const Image &im, std::vector<unsigned char> &bytes) {
    // Only the count changes and the relocations stay the same, so the sole line comes from the
    // consistency check of the image itself, prefixed with its label.
    put32(bytes, dynamic_entry(im, kDtRelcount), 3);
  });
  EXPECT_EQ(compare_images(a, b), Lines{"B: DT_RELCOUNT 3, but 2 leading relative relocations"});
}

TEST(LinkCompare, HashTablesFindEveryNameAndNoOther) {
  for (const char *file : {"libv-1.so", "libv-2.so", "pie-1", "libextra.so"}) {
    SCOPED_TRACE(file);
    Image im = load(file);
    ASSERT_TRUE(im.find_type(kShtHash) && im.find_type(kShtGnuHash));
    EXPECT_EQ(check_image(im, "A"), Lines{});
  }
  // A GNU hash table whose Bloom filter has every bit clear finds no defined symbol; a
  // System V table with its buckets cleared finds none at all.
  Image b = patched("libv-1.so", [](const Image &im, std::vector<unsigned char> &bytes) {
    const Section *g = im.find_type(kShtGnuHash);
    // The GNU table opens with four words: bucket count, first hashed symbol, Bloom word count at
    // offset 8 and Bloom shift at 12. The filter starts at 16 with 4-byte words in ELF32. The
    // System V table has its two counts first and its buckets from offset 8, where a zero bucket
    // means an empty chain.
    uint32_t words = readback::get32(im.section_bytes(*g), 8, false);
    for (uint32_t i = 0; i < words; ++i) put32(bytes, g->offset + 16 + 4 * i, 0);
    const Section *h = im.find_type(kShtHash);
    uint32_t buckets = readback::get32(im.section_bytes(*h), 0, false);
    for (uint32_t i = 0; i < buckets; ++i) put32(bytes, h->offset + 8 + 4 * i, 0);
  });
  // The order matters for the equality below: all .hash lines come first, then the .gnu.hash
  // lines, each in symbol order. Undefined symbols are expected only in the first group, because
  // the GNU table covers defined symbols alone.
  Lines expected;
  for (size_t i = 1; i < b.dynsym.size(); ++i)
    expected.push_back("B: .hash does not find '" + b.dynsym[i].name + "'");
  for (size_t i = 1; i < b.dynsym.size(); ++i)
    if (b.dynsym[i].defined())
      expected.push_back("B: .gnu.hash does not find '" + b.dynsym[i].name + "'");
  EXPECT_EQ(check_image(b, "B"), expected);
  // A Bloom shift past the word makes the table unreadable.
  Image shifted = patched("libv-1.so", [](const Image &im, std::vector<unsigned char> &bytes) {
    // The filter words have 32 bits, so a shift of 40 is out of range for them.
    put32(bytes, im.find_type(kShtGnuHash)->offset + 12, 40);
  });
  expected.clear();
  for (size_t i = 1; i < shifted.dynsym.size(); ++i)
    if (shifted.dynsym[i].defined())
      expected.push_back("S: .gnu.hash does not find '" + shifted.dynsym[i].name + "'");
  // Only the presence of the expected lines is checked, so further lines about the same table do
  // not fail the test.
  Lines found = check_image(shifted, "S");
  for (const std::string &e : expected)
    EXPECT_NE(std::find(found.begin(), found.end(), e), found.end()) << e;
  // With every Bloom bit set and no end marks on the chains, lookups of absent names run
  // off the table.
  Image c = patched("libv-1.so", [](const Image &im, std::vector<unsigned char> &bytes) {
    const Section *g = im.find_type(kShtGnuHash);
    Bytes t = im.section_bytes(*g);
    uint32_t buckets = readback::get32(t, 0, false), words = readback::get32(t, 8, false);
    // The chains follow the header, the filter and the buckets. With 2 filter words and 3 buckets
    // they start at 16 + 8 + 12 = 36.
    uint32_t chains = 16 + 4 * words + 4 * buckets;
    for (uint32_t i = 0; i < words; ++i) put32(bytes, g->offset + 16 + 4 * i, ~0u);
    // Bit 0 of a chain word marks the last symbol of its chain, and the other 31 bits are the
    // hash. Clearing bit 0 alone leaves the hashes comparable, while a walk no longer has a place
    // to stop.
    for (uint32_t at = chains; at + 4 <= g->size; at += 4)
      put32(bytes, g->offset + at, readback::get32(t, at, false) & ~1u);
  });
  Lines lines = check_image(c, "C");
  EXPECT_FALSE(lines.empty());
  // 27 is the length of the expected prefix, up to and including the opening quote. Which absent
  // names are found is left open.
  for (const std::string &l : lines) EXPECT_EQ(l.substr(0, 27), "C: .gnu.hash finds absent '") << l;
}

TEST(LinkCompare, MalformedVersionRecords) {
  // A definition count one past the records, and .gnu.version cut by one entry.
  Image b = patched("libv-1.so", [](const Image &im, std::vector<unsigned char> &bytes) {
    uint32_t index = static_cast<uint32_t>(im.section_index(im.find_type(kShtVerdef)));
    // Word 32 of the ELF header is the offset of the section header table, whose entries are 40
    // bytes. Within an entry the size is at offset 20 and the info word at 28; for version
    // definitions, info is their number.
    uint32_t header = readback::get32(Bytes(im.bytes), 32, false) + 40 * index;
    put32(bytes, header + 28, im.sections[index].info + 1);
    uint32_t versym = static_cast<uint32_t>(im.section_index(im.find_type(kShtVersym)));
    put32(bytes, readback::get32(Bytes(im.bytes), 32, false) + 40 * versym + 20,
          im.sections[versym].size - 2);
  });
  // Each version index takes 2 bytes, so cutting the section by 2 leaves one index fewer than
  // there are symbols. parse_image does not compare the two counts, so the image still loads and
  // check_image has to report it.
  uint32_t count = static_cast<uint32_t>(b.dynsym.size());
  EXPECT_EQ(check_image(b, "B"),
            (Lines{"B: .gnu.version_d does not read",
                   "B: " + std::to_string(count - 1) + " version indexes for " +
                       std::to_string(count) + " dynamic symbols"}));
}

TEST(LinkCompare, VersionRecords) {
  Image lib = load("libv-1.so");
  const Section *verdef = lib.find_type(kShtVerdef);
  ASSERT_TRUE(verdef);
  // Version records hold their names as offsets into the dynamic string table, which is reached
  // here through the link field of the dynamic symbol table.
  Bytes dynstr = lib.section_bytes(lib.sections[lib.find_type(kShtDynsym)->link]);
  std::vector<readback::VersionDefinition> defs;
  ASSERT_TRUE(readback::walk_version_definitions(lib.section_bytes(*verdef), verdef->info, dynstr,
                                                 false, &defs));
  // Three records for two versions: the first is the base definition, which carries the library's
  // own name and the flag value 1.
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].names, Lines{"libv.so"});
  EXPECT_EQ(defs[0].flags, 1u);
  EXPECT_EQ(defs[1].names, Lines{"LIBV_1"});
  EXPECT_EQ(defs[2].names, Lines{"LIBV_2"});  // ld.lld names no parent versions
  for (const auto &d : defs) EXPECT_EQ(d.hash, readback::elf_hash(d.names[0]));

  Image pie = load("pie-1");
  const Section *verneed = pie.find_type(kShtVerneed);
  ASSERT_TRUE(verneed);
  std::vector<readback::VersionNeed> needs;
  ASSERT_TRUE(readback::walk_version_needs(
      pie.section_bytes(*verneed), verneed->info,
      pie.section_bytes(pie.sections[pie.find_type(kShtDynsym)->link]), false, &needs));
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0].file, "libv.so");
  Lines names;
  for (const auto &v : needs[0].versions) {
    names.push_back(v.name);
    EXPECT_EQ(v.hash, readback::elf_hash(v.name));
  }
  // Sorted first, because the order of the needed versions within a record is not part of what is
  // tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Lines{"LIBV_1", "LIBV_2"}));
}

TEST(LinkCompare, DamagedFiles) {
  // Cut short or with one byte changed, a file is refused or compared without faults.
  for (const char *file : {"libv-1.so", "pie-1", "static-1"}) {
    SCOPED_TRACE(file);
    Image good = load(file);
    size_t refused = 0, compared = 0;
    // A refused file must come with a message. For an accepted one the results are dropped: the
    // comparison and the description only have to return, whatever the damaged fields hold. The
    // argument is taken by value, so each trial owns its bytes and the good image stays intact.
    auto attempt = [&](std::vector<unsigned char> bytes) {
      Image im;
      std::string error;
      if (!parse_image(std::move(bytes), &im, &error)) {
        EXPECT_FALSE(error.empty());
        ++refused;
        return;
      }
      compare_images(im, good);
      describe_image(im);
      ++compared;
    };
    for (size_t n = 0; n < good.bytes.size(); n += 16)
      attempt(std::vector<unsigned char>(good.bytes.begin(), good.bytes.begin() + n));
    for (size_t at = 0; at < good.bytes.size(); at += 3) {
      std::vector<unsigned char> bytes = good.bytes;
      // Flips all eight bits, so the byte is sure to change whatever its value.
      bytes[at] ^= 0xff;
      attempt(std::move(bytes));
    }
    // Both counts must be above zero, or the loops would have exercised only the refusals or only
    // the comparisons.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(compared, 0u);
  }
}

TEST(LinkCompare, Program) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // The exit status is 0 for equal, 1 for differences and 2 when no comparison could be made, as
  // with a single file or an input that is not ELF. In that last case standard output must stay
  // empty, so a caller cannot take the text for a result. The labels replace A and B in the lines.
  const Case kCases[] = {
      {{"--removed", fixture("static-1.gc"), fixture("static-2.gc"), fixture("static-1"),
        fixture("static-2")},
       "equal\n",
       0},
      {{"--labels", "ours", "lld", fixture("pie-2"), fixture("pie-extra")},
       "DT_NEEDED 'libextra.so': only in lld\n",
       1},
      {{"--ignore-symbol", "lib_sub", fixture("libv-1.so"), fixture("libv-drop.so")}, "equal\n", 0},
      {{fixture("pie-1")}, "", 2},
      {{fixture("pie-1"), fixture("static-1.gc")}, "", 2},
  };
  for (const Case &c : kCases) {
    testrun::Result r = testrun::run(TOV_LINK_COMPARE_TOOL_PATH, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

}  // namespace
}  // namespace linkcmp
