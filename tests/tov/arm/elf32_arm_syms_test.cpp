// ARM symbols and sections on the read side: branch types from the Thumb bit, the special
// "$" names, mapping symbols kept in relocatable objects, reported types, function
// sizes, the ARM section types and flags, and the machine from the attributes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/tov/arm/arm_fixture.h"

namespace {

using armtest::arm_data;
using armtest::arm_file;

// Checks how ARM symbols, section headers and processor attributes are read and written, mostly by
// running table rows through the function pointers in elf32_arm_backend and elf32_arm_layout. info
// packs a binding into the high four bits and a type into the low four, as ELF's st_info does, so
// info(1, STT_FUNC) is 0x12. The symbol tests pass such bytes in as external or internal records
// and compare the result. The ExidxLinks tests share a small set of output headers, which they
// alter before asking for the unwind table's link.
unsigned char info(unsigned binding, unsigned type) {
  return static_cast<unsigned char>(binding << 4 | type);
}

// One external ELF32 symbol in the byte order of `big`.
struct External {
  // Bytes the constructor doesn't write stay zero, which leaves st_other at offset 13 as 0.
  unsigned char b[16] = {};
  External(bool big, uint32_t value, unsigned char st_info, uint16_t shndx) {
    // The writers are picked once by byte order. The single st_info byte needs no such choice and
    // is stored directly.
    auto put32 = big ? tov_put_be32 : tov_put_le32;
    auto put16 = big ? tov_put_be16 : tov_put_le16;
    // The name offset 1 and, further down, the size 4 are fixed fillers; the tests vary only
    // value, info and section index. The offsets follow the ELF32 symbol: name 0, value 4, size 8,
    // info 12, section index 14.
    put32(1, b);
    put32(value, b + 4);
    put32(4, b + 8);
    b[12] = st_info;
    put16(shndx, b + 14);
  }
};

// The low bit of a function's value is moved out of the address and into the branch type: 0x8001
// becomes address 0x8000 with TARGET_STATE_THUMB, while 0x8000 stays as it is with
// TARGET_STATE_ARM. The object and untyped rows have odd values too, 0x1001 and 0x3, and must keep
// them, because there the low bit is part of the address.
TEST(ArmSymbols, ReadingTurnsTheThumbBitIntoABranchType) {
  struct Case {
    unsigned char st_info;
    uint32_t value;
    unsigned char want_info;
    uint64_t want_value;
    unsigned char want_branch;
  };
  const Case cases[] = {
      {info(1, STT_FUNC), 0x8001, info(1, STT_FUNC), 0x8000, TARGET_STATE_THUMB},
      {info(1, STT_FUNC), 0x8000, info(1, STT_FUNC), 0x8000, TARGET_STATE_ARM},
      {info(0, STT_GNU_IFUNC), 0x11, info(0, STT_GNU_IFUNC), 0x10, TARGET_STATE_THUMB},
      // Old objects mark Thumb functions by type; the address is kept as written.
      {info(2, STT_ARM_TFUNC), 0x201, info(2, STT_FUNC), 0x201, TARGET_STATE_THUMB},
      {info(0, STT_SECTION), 0, info(0, STT_SECTION), 0, TARGET_STATE_ANY},
      {info(1, STT_OBJECT), 0x1001, info(1, STT_OBJECT), 0x1001, TARGET_STATE_UNKNOWN},
      {info(0, STT_NOTYPE), 0x3, info(0, STT_NOTYPE), 0x3, TARGET_STATE_UNKNOWN},
  };
  // Both byte orders run the same rows, so the bit has to be taken from the decoded value and not
  // from a fixed byte of the record.
  for (const tov_target *target : {&elf32_littlearm_target, &elf32_bigarm_target}) {
    auto file = arm_file(target);
    const bool big = target == &elf32_bigarm_target;
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << target->name << " info " << int(c.st_info));
      // Section index 2 is an ordinary index, so the generic reader needs no extended index table
      // and the null third argument is acceptable.
      External ext(big, c.value, c.st_info, 2);
      Elf_Internal_Sym sym{};
      // The converter is reached through the layout record here; the failure and round trip tests
      // call the function by name.
      ASSERT_TRUE(elf32_arm_layout.swap_symbol_in(file.get(), ext.b, nullptr, &sym));
      EXPECT_EQ(sym.st_info, c.want_info);
      EXPECT_EQ(sym.st_value, c.want_value);
      EXPECT_EQ(elf_symbol_target_internal(sym), c.want_branch);
      EXPECT_EQ(sym.st_shndx, 2);
    }
  }
}

// Value and type are those of a valid Thumb function, so the false result can only come from the
// section index. The ARM step must return the generic reader's failure and not hide it behind its
// own work.
TEST(ArmSymbols, AFailedGenericReadIsPassedOn) {
  auto file = arm_file();
  External ext(false, 0x8001, info(1, STT_FUNC), 0xffff);  // SHN_XINDEX, no index table
  Elf_Internal_Sym sym{};
  EXPECT_FALSE(elf32_arm_read_symbol_with_branch_type(file.get(), ext.b, nullptr, &sym));
}

// The reverse of reading: a Thumb branch type sets the low bit of the written value, so 0x8000
// goes out as 0x8001. The section index matters as well, since index 0 means undefined and the
// value then stays 0. The object row shows that a symbol without a Thumb branch type keeps both
// its type and its value.
TEST(ArmSymbols, WritingPutsTheThumbBitBack) {
  struct Case {
    unsigned char st_info;
    uint64_t value;
    int32_t shndx;
    unsigned char branch;
    unsigned char want_info;
    uint32_t want_value;
  };
  const Case cases[] = {
      {info(1, STT_FUNC), 0x8000, 2, TARGET_STATE_THUMB, info(1, STT_FUNC), 0x8001},
      {info(1, STT_FUNC), 0x8000, 2, TARGET_STATE_ARM, info(1, STT_FUNC), 0x8000},
      // An undefined Thumb symbol has no address to mark.
      {info(1, STT_FUNC), 0, 0, TARGET_STATE_THUMB, info(1, STT_FUNC), 0},
      {info(0, STT_GNU_IFUNC), 0x10, 2, TARGET_STATE_THUMB, info(0, STT_GNU_IFUNC), 0x11},
      // A Thumb symbol of another type is written as a function.
      {info(2, STT_NOTYPE), 0x40, 2, TARGET_STATE_THUMB, info(2, STT_FUNC), 0x41},
      {info(1, STT_OBJECT), 0x40, 2, TARGET_STATE_UNKNOWN, info(1, STT_OBJECT), 0x40},
  };
  auto file = arm_file();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "info " << int(c.st_info) << " value " << c.value);
    Elf_Internal_Sym sym{};
    sym.st_info = c.st_info;
    sym.st_value = c.value;
    sym.st_shndx = c.shndx;
    // elf_symbol_target_internal yields an assignable reference, so the same accessor sets the
    // branch type here and reads it in the reading test.
    elf_symbol_target_internal(sym) = c.branch;
    // Taken after the last field is set, so that the comparison below covers the whole record as
    // the writer received it.
    const Elf_Internal_Sym before = sym;
    unsigned char out[16] = {};
    elf32_arm_layout.swap_symbol_out(file.get(), &sym, out, nullptr);
    EXPECT_EQ(out[12], c.want_info);
    EXPECT_EQ(tov_get_le32(out + 4), c.want_value);
    EXPECT_EQ(memcmp(&before, &sym, sizeof sym), 0);  // the caller's record is untouched
  }
}

// The two types reach 0x8001 by different routes. A plain function is read as 0x8000 and gets its
// bit back on writing, while the older Thumb type keeps 0x8001 when read, so writing must set the
// bit and not add 1, which would give 0x8002.
TEST(ArmSymbols, ReadThenWriteRoundTrips) {
  auto file = arm_file(&elf32_bigarm_target);
  for (unsigned char st_info : {info(1, STT_FUNC), info(2, STT_ARM_TFUNC)}) {
    External ext(true, 0x8001, st_info, 3);
    Elf_Internal_Sym sym{};
    ASSERT_TRUE(elf32_arm_read_symbol_with_branch_type(file.get(), ext.b, nullptr, &sym));
    unsigned char out[16] = {};
    elf32_arm_write_symbol_with_thumb_bit(file.get(), &sym, out, nullptr);
    EXPECT_EQ(tov_get_be32(out + 4), 0x8001u);
    // Both inputs come out as STT_FUNC, because reading has already replaced the older Thumb type.
    // Only the binding in the upper four bits survives unchanged, 1 for the first input and 2 for
    // the second.
    EXPECT_EQ(out[12] & 0xf, STT_FUNC);
    EXPECT_EQ(out[12] >> 4, st_info >> 4);
  }
}

// A special name is "$", one lowercase letter, and then either the end or a dot with anything
// after it. The class mask decides which letters count: "$a" passes as a mapping name but not as a
// tag, "$f" and "$m.x" pass as tags, and "$q" and "$x" pass only where the other class is
// included. "$dx" fails because its third character is not a dot, and null and empty names are
// refused without an error.
TEST(ArmSymbols, SpecialNames) {
  struct Case {
    const char *name;
    int classes;
    bool special;
  };
  const Case cases[] = {
      {"$d", ARM_SPECIAL_SYM_ANY, true},
      {"$t.123", ARM_SPECIAL_SYM_ANY, true},
      {"$a.", ARM_SPECIAL_SYM_MAP, true},
      {"$a", ARM_SPECIAL_SYM_TAG, false},
      {"$dx", ARM_SPECIAL_SYM_ANY, false},
      {"$", ARM_SPECIAL_SYM_ANY, false},
      {"$q", ARM_SPECIAL_SYM_ANY, true},
      {"$q", ARM_SPECIAL_SYM_OTHER, true},
      {"$q", ARM_SPECIAL_SYM_MAP | ARM_SPECIAL_SYM_TAG, false},
      {"$D", ARM_SPECIAL_SYM_ANY, false},
      {"$f", ARM_SPECIAL_SYM_TAG, true},
      {"$m.x", ARM_SPECIAL_SYM_TAG, true},
      {"$p", ARM_SPECIAL_SYM_MAP, false},
      {"$x", ARM_SPECIAL_SYM_OTHER, true},
      {"$x", ARM_SPECIAL_SYM_MAP, false},
      {"d", ARM_SPECIAL_SYM_ANY, false},
      {"$1", ARM_SPECIAL_SYM_ANY, false},
      {nullptr, ARM_SPECIAL_SYM_ANY, false},
      {"", ARM_SPECIAL_SYM_ANY, false},
  };
  auto file = arm_file();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(tov_arm_is_mapping_symbol_name(c.name, c.classes), c.special);
    // The two marker checks take no class mask, so only rows that ask for every class can be
    // compared with them.
    if (c.classes == ARM_SPECIAL_SYM_ANY) {
      asymbol sym{};
      sym.name = c.name;
      EXPECT_EQ(elf32_arm_is_marker_symbol(file.get(), &sym), c.special);
      // The vector's slot is called as well as the function, so a slot pointing at something else
      // would show up here.
      EXPECT_EQ(elf32_littlearm_target.is_format_marker_symbol(file.get(), &sym), c.special);
    }
  }
}

// The keep flag depends on three things together: the file must be neither executable nor dynamic,
// the symbol must not be in the absolute section, and the name must be one of the accepted ones.
// An undefined symbol such as "$x." still qualifies, while "$f" does not, although it counts as a
// special name elsewhere.
TEST(ArmSymbols, MappingSymbolsAreKeptInRelocatableObjectsOnly) {
  asection text{};
  struct Case {
    flagword file_flags;
    const char *name;
    asection *section;
    bool keep;
  };
  const Case cases[] = {
      {0, "$a", &text, true},
      {0, "$d.1", &text, true},
      {0, "$t", &text, true},
      {0, "$x", &text, true},  // not a mapping symbol by class, kept all the same
      {0, "$x.", &tov_und_section, true},
      {0, "$d", &tov_abs_section, false},
      {0, "$f", &text, false},
      {0, "$dx", &text, false},
      {0, "main", &text, false},
      {0, nullptr, &text, false},
      {TOV_FILE_EXECUTABLE, "$a", &text, false},
      {TOV_FILE_DYNAMIC, "$d", &text, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.name ? c.name : "(null)") << " " << c.file_flags);
    // A new file is made for every row because its flags are overwritten on the next line.
    auto file = arm_file();
    file->flags = c.file_flags;
    asymbol sym{};
    sym.name = c.name;
    sym.section = c.section;
    sym.flags = TOV_SYM_LOCAL;
    elf32_arm_backend.adjust_read_symbol(file.get(), &sym);
    EXPECT_EQ((sym.flags & TOV_SYM_KEEP) != 0, c.keep);
    // With the keep bit masked off, the flags must equal the starting value, so the hook may add
    // that one bit and change nothing else.
    EXPECT_EQ(sym.flags & ~TOV_SYM_KEEP, TOV_SYM_LOCAL);
  }
}

// The hook receives the type the caller proposes and either returns it or replaces it.
// STT_ARM_16BIT gives way to a proposed object or TLS type, since those describe data, but
// replaces a function or untyped proposal. An ordinary STT_FUNC symbol leaves the proposal alone,
// even when that is STT_NOTYPE.
TEST(ArmSymbols, ReportedTypes) {
  struct Case {
    unsigned type;
    int proposed;
    int want;
  };
  const Case cases[] = {
      {STT_ARM_TFUNC, STT_FUNC, STT_ARM_TFUNC},   {STT_ARM_16BIT, STT_OBJECT, STT_OBJECT},
      {STT_ARM_16BIT, STT_TLS, STT_TLS},          {STT_ARM_16BIT, STT_FUNC, STT_ARM_16BIT},
      {STT_ARM_16BIT, STT_NOTYPE, STT_ARM_16BIT}, {STT_FUNC, STT_NOTYPE, STT_NOTYPE},
      {STT_OBJECT, STT_OBJECT, STT_OBJECT},
  };
  for (const Case &c : cases) {
    Elf_Internal_Sym sym{};
    sym.st_info = info(1, c.type);
    EXPECT_EQ(elf32_arm_backend.symbol_type(&sym, c.proposed), c.want)
        << c.type << " " << c.proposed;
  }
}

// A result of 0 means that the symbol does not name a function in the given section. A real
// function whose recorded size is 0 must therefore be reported as 1, as the "t" row shows. The
// exception is a hidden local untyped symbol, which gives 0 when it has no size and its own size,
// 4 in the next row, when it has one.
TEST(ArmSymbols, FunctionSizes) {
  asection text{}, other{};
  struct Case {
    const char *name;
    unsigned char st_info;
    unsigned char st_other;
    uint64_t size;
    flagword flags;
    asection *section;
    tov_size_type want;
  };
  const flagword kLocal = TOV_SYM_LOCAL, kGlobal = TOV_SYM_GLOBAL;
  // The last two rows differ in binding: a local "$a" is taken for a mapping symbol and refused,
  // while a global "$a" is an ordinary function of size 8. The flag rows reuse a symbol that would
  // otherwise give 8, so each of those flags alone must be enough to refuse it.
  const Case cases[] = {
      {"f", info(1, STT_FUNC), 0, 8, kGlobal, &text, 8},
      {"t", info(1, STT_ARM_TFUNC), 0, 0, kGlobal, &text, 1},  // never size 0
      {"n", info(1, STT_NOTYPE), 0, 0, kGlobal, &text, 1},
      {"n", info(0, STT_NOTYPE), 2, 0, kLocal, &text, 0},  // hidden local marker
      {"n", info(0, STT_NOTYPE), 2, 4, kLocal, &text, 4},
      {"n", info(0, STT_NOTYPE), 0, 0, kLocal, &text, 1},
      {"o", info(1, STT_OBJECT), 0, 4, kGlobal, &text, 0},
      {"i", info(1, STT_GNU_IFUNC), 0, 4, kGlobal, &text, 0},
      {"f", info(1, STT_FUNC), 0, 8, kGlobal, &other, 0},
      {"f", info(1, STT_FUNC), 0, 8, kGlobal | TOV_SYM_SECTION, &text, 0},
      {"f", info(1, STT_FUNC), 0, 8, kGlobal | TOV_SYM_FILE, &text, 0},
      {"f", info(1, STT_FUNC), 0, 8, kGlobal | TOV_SYM_OBJECT, &text, 0},
      {"f", info(1, STT_FUNC), 0, 8, kGlobal | TOV_SYM_THREAD_LOCAL, &text, 0},
      {"f", info(1, STT_FUNC), 0, 8, kGlobal | TOV_SYM_RELC, &text, 0},
      {"f", info(1, STT_FUNC), 0, 8, kGlobal | TOV_SYM_SRELC, &text, 0},
      // A synthetic symbol's ELF record is not looked at.
      {"s@plt", info(1, STT_OBJECT), 0, 12, kGlobal | TOV_SYM_SYNTHETIC, &text, 1},
      {"$a", info(0, STT_FUNC), 0, 8, kLocal, &text, 0},
      {"$a", info(1, STT_FUNC), 0, 8, kGlobal, &text, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.name << " info " << int(c.st_info) << " flags " << c.flags);
    elf_symbol sym{};
    sym.base.name = c.name;
    sym.base.value = 0x40;
    sym.base.flags = c.flags;
    sym.base.section = c.section;
    sym.internal.st_info = c.st_info;
    sym.internal.st_other = c.st_other;
    sym.internal.st_size = c.size;
    // 7 is a marker that matches no symbol value here. It shows whether the hook wrote the start
    // address.
    tov_vma start = 7;
    EXPECT_EQ(elf32_arm_backend.function_symbol_size(&sym.base, &text, &start), c.want);
    // The start is written only for an accepted symbol, where it becomes the symbol's value 0x40.
    // After a refusal the caller's variable still holds 7.
    EXPECT_EQ(start, c.want ? 0x40u : 7u);
  }
}

// 0x70000000 and 0x70000004 lie directly on either side of the range 0x70000001 to 0x70000003, and
// 0x7fffffff is the last processor-specific type, so a range check that is off by one at either
// end fails here.
TEST(ArmSections, ProcessorTypesOtherThanTheArmOnesAreRefused) {
  auto file = arm_file();
  for (uint32_t type : {0x70000000u, 0x70000004u, 0x7fffffffu}) {
    Elf_Internal_Shdr header{};
    header.sh_type = type;
    EXPECT_FALSE(elf32_arm_backend.make_section_for_header(file.get(), &header, ".x", 1));
    // Refusing must also leave no section attached to the header.
    EXPECT_EQ(header.section, nullptr);
  }
}

// The hook only translates the ARM bit. Alloc and exec bits alone leave the section's flags at 0,
// and adding SHF_ARM_PURECODE sets exactly TOV_SF_PURE_CODE.
TEST(ArmSections, PureCodeFlagFromTheHeader) {
  asection section{};
  Elf_Internal_Shdr header{};
  header.section = &section;
  header.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  EXPECT_TRUE(elf32_arm_backend.section_flags(&header));
  EXPECT_EQ(section.flags, 0u);
  header.sh_flags |= SHF_ARM_PURECODE;
  EXPECT_TRUE(elf32_arm_backend.section_flags(&header));
  EXPECT_EQ(section.flags, TOV_SF_PURE_CODE);
  // The pure-code bit is still set at this point, so the hook has something to record and must
  // cope with there being no section to record it in.
  header.section = nullptr;
  EXPECT_TRUE(elf32_arm_backend.section_flags(&header));
}

// The section name selects the unwind index type. The linkonce form needs its trailing dot:
// ".gnu.linkonce.armexidx.f" matches, while the same name without the dot stays SHT_PROGBITS.
// ".ARM.extab" holds unwind data but is not an index, so it keeps its type as well.
TEST(ArmSections, OutputHeaderTypes) {
  struct Case {
    const char *name;
    flagword flags;
    uint32_t want_type;
    uint64_t want_flags;
  };
  const uint64_t kAlloc = SHF_ALLOC;
  const Case cases[] = {
      {".ARM.exidx", 0, SHT_ARM_EXIDX, kAlloc | SHF_LINK_ORDER},
      {".ARM.exidx.text.f", 0, SHT_ARM_EXIDX, kAlloc | SHF_LINK_ORDER},
      {".gnu.linkonce.armexidx.f", 0, SHT_ARM_EXIDX, kAlloc | SHF_LINK_ORDER},
      {".gnu.linkonce.armexidx", 0, SHT_PROGBITS, kAlloc},
      {".ARM.extab", 0, SHT_PROGBITS, kAlloc},
      {".text", TOV_SF_PURE_CODE, SHT_PROGBITS, kAlloc | SHF_ARM_PURECODE},
  };
  auto file = arm_file();
  for (const Case &c : cases) {
    asection section{};
    section.name = c.name;
    section.flags = c.flags;
    Elf_Internal_Shdr header{};
    // Every row starts from the same type and flags, so rows the hook should leave alone must end
    // with these values and the others show what was added.
    header.sh_type = SHT_PROGBITS;
    header.sh_flags = SHF_ALLOC;
    EXPECT_TRUE(elf32_arm_backend.adjust_output_section_header(file.get(), &header, &section));
    EXPECT_EQ(header.sh_type, c.want_type) << c.name;
    EXPECT_EQ(header.sh_flags, c.want_flags) << c.name;
  }
}

// Zero means that the name is not an ARM one. The generic SHF_ALLOC gets it too, and so does the
// lowercase spelling, because the comparison respects case.
TEST(ArmSections, LinkerScriptFlagNames) {
  EXPECT_EQ(elf32_arm_backend.lookup_section_flags("SHF_ARM_PURECODE"), 0x20000000u);
  EXPECT_EQ(elf32_arm_backend.lookup_section_flags("SHF_ALLOC"), 0u);
  EXPECT_EQ(elf32_arm_backend.lookup_section_flags("shf_arm_purecode"), 0u);
}

// Output headers of a copy: 0 null, 1 code, 2 read-only data, 3 code in a group,
// 4 the unwind table, 5 data.
class ExidxLinks : public testing::Test {
 protected:
  // The file is given pointers to arrays owned by the fixture, so TearDown has to detach them
  // again. The array position is the section index that the hook writes into sh_link, which is why
  // the order of the rows matters.
  void SetUp() override {
    const uint64_t ax = SHF_ALLOC | SHF_EXECINSTR;
    const uint64_t types_flags[][2] = {{SHT_NULL, 0},
                                       {SHT_PROGBITS, ax},
                                       {SHT_PROGBITS, SHF_ALLOC},
                                       {SHT_PROGBITS, ax | SHF_GROUP},
                                       {SHT_ARM_EXIDX, SHF_ALLOC},
                                       {SHT_PROGBITS, SHF_ALLOC}};
    for (size_t i = 0; i < 6; ++i) {
      headers_[i].sh_type = static_cast<uint32_t>(types_flags[i][0]);
      headers_[i].sh_flags = types_flags[i][1];
      headers_[i].section = &outputs_[i];
      pointers_[i] = &headers_[i];
    }
    // The null header at index 0 has no section, so a search over the headers must allow for a
    // null section pointer.
    headers_[0].section = nullptr;
    elf_file_data *od = elf_file_data_of(out_.get());
    od->section_headers = pointers_;
    od->num_sections = 6;
  }
  // Runs before the members are destroyed. Clearing both fields keeps the file from reaching the
  // fixture's arrays while it is being released.
  void TearDown() override {
    elf_file_data_of(out_.get())->section_headers = nullptr;
    elf_file_data_of(out_.get())->num_sections = 0;
  }
  Elf_Internal_Shdr &exidx() { return headers_[4]; }

  // Declared first and therefore destroyed last, after the arrays its data pointed to.
  tovtest::FilePtr out_ = arm_file();
  Elf_Internal_Shdr headers_[6] = {};
  Elf_Internal_Shdr *pointers_[6] = {};
  asection outputs_[6] = {};
};

// The search runs backwards from the unwind table at index 4 and stops at index 3, the first
// allocated, executable section it meets, although index 1 would also do. The stale sh_info of 9
// must be reset to 0.
TEST_F(ExidxLinks, WithoutAnInputTheNearestCodeBeforeIsLinked) {
  exidx().sh_info = 9;
  EXPECT_TRUE(elf32_arm_backend.copy_os_section_links(nullptr, out_.get(), nullptr, &exidx()));
  EXPECT_EQ(exidx().sh_link, 3u);
  EXPECT_EQ(exidx().sh_info, 0u);
  EXPECT_EQ(exidx().sh_flags, SHF_ALLOC | SHF_LINK_ORDER | SHF_GROUP);  // from the code
  // The second call starts with the group flag left by the first. It must disappear once the code
  // loses it, so the flags have to be built afresh and not merely added to.
  headers_[3].sh_flags &= ~SHF_GROUP;
  EXPECT_TRUE(elf32_arm_backend.copy_os_section_links(nullptr, out_.get(), nullptr, &exidx()));
  EXPECT_EQ(exidx().sh_flags, SHF_ALLOC | SHF_LINK_ORDER);
}

TEST_F(ExidxLinks, NoCodeBeforeLeavesTheLinkUnset) {
  // Without the exec bit, headers 1 and 3 no longer count as code. The call still succeeds and
  // sets the link order flag, and the all-ones link marks that nothing was found.
  headers_[1].sh_flags = headers_[3].sh_flags = SHF_ALLOC;
  EXPECT_TRUE(elf32_arm_backend.copy_os_section_links(nullptr, out_.get(), nullptr, &exidx()));
  EXPECT_EQ(exidx().sh_link, 0xffffffffu);
  EXPECT_EQ(exidx().sh_flags, SHF_ALLOC | SHF_LINK_ORDER);
}

// The type alone is not enough. The hook has to find the header's own index among the outputs
// before it can look for code ahead of it.
TEST_F(ExidxLinks, AHeaderNotAmongTheOutputsIsRefused) {
  Elf_Internal_Shdr stray{};
  stray.sh_type = SHT_ARM_EXIDX;
  EXPECT_FALSE(elf32_arm_backend.copy_os_section_links(nullptr, out_.get(), nullptr, &stray));
}

// Follows the input's sh_link to an input section, then to that section's destination, then to the
// output header owning it, which gives 1. Searching backwards would give 3, so the two routes can
// be told apart in every step of this test.
TEST_F(ExidxLinks, TheInputsLinkedSectionDecides) {
  // The input: 0 null, 1 code whose output is output header 1, 2 its unwind table
  // whose output is output header 4.
  auto in = arm_file();
  asection in_sections[3] = {};
  Elf_Internal_Shdr in_headers[3] = {};
  Elf_Internal_Shdr *in_pointers[3] = {&in_headers[0], &in_headers[1], &in_headers[2]};
  in_headers[1].section = &in_sections[1];
  in_sections[1].destination_section = &outputs_[1];
  in_headers[2].section = &in_sections[2];
  in_headers[2].sh_type = SHT_ARM_EXIDX;
  in_headers[2].sh_link = 1;
  in_sections[2].destination_section = &outputs_[4];
  elf_file_data *id = elf_file_data_of(in.get());
  id->section_headers = in_pointers;
  id->num_sections = 3;

  EXPECT_TRUE(
      elf32_arm_backend.copy_os_section_links(in.get(), out_.get(), &in_headers[2], &exidx()));
  EXPECT_EQ(exidx().sh_link, 1u);
  EXPECT_EQ(exidx().sh_flags, SHF_ALLOC | SHF_LINK_ORDER);

  // A linked section whose output is not among the output headers.
  asection elsewhere{};
  in_sections[1].destination_section = &elsewhere;
  EXPECT_TRUE(
      elf32_arm_backend.copy_os_section_links(in.get(), out_.get(), &in_headers[2], &exidx()));
  // Once the input's link leads to a section, a destination without a header leaves the link
  // unset; the backward search, which would give 3, is not used as a substitute.
  EXPECT_EQ(exidx().sh_link, 0xffffffffu);

  // Without the input file the input header cannot be followed.
  EXPECT_TRUE(
      elf32_arm_backend.copy_os_section_links(nullptr, out_.get(), &in_headers[2], &exidx()));
  EXPECT_EQ(exidx().sh_link, 3u);

  // An sh_link past the input's headers falls back to the code before.
  in_headers[2].sh_link = 7;
  EXPECT_TRUE(
      elf32_arm_backend.copy_os_section_links(in.get(), out_.get(), &in_headers[2], &exidx()));
  EXPECT_EQ(exidx().sh_link, 3u);
  // The input headers live on this test's stack and are destroyed before the file, so the file has
  // to let go of them first.
  id->section_headers = nullptr;
  id->num_sections = 0;
}

// For the preemption map the flags are replaced, SHF_WRITE becoming SHF_ALLOC, yet the result is
// false. A false result therefore does not mean that the header was left untouched.
TEST_F(ExidxLinks, OtherTypes) {
  Elf_Internal_Shdr &h = headers_[2];
  h.sh_type = SHT_ARM_PREEMPTMAP;
  h.sh_flags = SHF_WRITE;
  EXPECT_FALSE(elf32_arm_backend.copy_os_section_links(nullptr, out_.get(), nullptr, &h));
  EXPECT_EQ(h.sh_flags, SHF_ALLOC);
  h.sh_type = SHT_PROGBITS;
  EXPECT_FALSE(elf32_arm_backend.copy_os_section_links(nullptr, out_.get(), nullptr, &h));
}

// The architecture value settles the machine alone except for value 4, where the CPU name and then
// the WMMX value refine it. "XSCALE" gives 10, or 12 and 13 with WMMX 1 and 2, and falls back to
// 10 for 3. The name match respects case, so "iwmmxt" gives the plain 9. The last row shows that
// architecture 10 ignores both refinements, and values past the known range give 0.
TEST(ArmMachine, FromTheProcessorAttributes) {
  struct Case {
    uint32_t cpu_arch;
    const char *cpu_name;
    uint32_t wmmx;
    unsigned long mach;
  };
  const Case cases[] = {
      {0, nullptr, 0, 4},     {1, nullptr, 0, 5},    {2, nullptr, 0, 6},
      {3, nullptr, 0, 8},     {4, nullptr, 0, 9},    {4, "XSCALE", 0, 10},
      {4, "XSCALE", 1, 12},   {4, "XSCALE", 2, 13},  {4, "XSCALE", 3, 10},
      {4, "IWMMXT", 0, 12},   {4, "IWMMXT2", 0, 13}, {4, "iwmmxt", 0, 9},
      {4, "ARM946E-S", 2, 9}, {5, nullptr, 0, 14},   {6, nullptr, 0, 15},
      {7, nullptr, 0, 16},    {8, nullptr, 0, 17},   {9, nullptr, 0, 18},
      {10, nullptr, 0, 19},   {11, nullptr, 0, 20},  {12, nullptr, 0, 21},
      {13, nullptr, 0, 22},   {14, nullptr, 0, 23},  {15, nullptr, 0, 24},
      {16, nullptr, 0, 25},   {17, nullptr, 0, 26},  {21, nullptr, 0, 27},
      {22, nullptr, 0, 28},   {23, nullptr, 0, 0},   {0xffffffff, nullptr, 0, 0},
      {10, "XSCALE", 2, 19},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.cpu_arch << " " << (c.cpu_name ? c.cpu_name : "-"));
    // A new file for every row keeps the machine recorded by one row from satisfying the next.
    auto file = arm_file();
    elf_object_attribute *a = tov_elf_low_tag_attributes(file.get(), ELF_ATTR_VENDOR_PROC);
    a[Tag_CPU_arch] = {ELF_ATTR_TYPE_INT, c.cpu_arch, nullptr};
    a[Tag_CPU_name] = {ELF_ATTR_TYPE_STR, 0, const_cast<char *>(c.cpu_name)};
    a[Tag_WMMX_arch] = {ELF_ATTR_TYPE_INT, c.wmmx, nullptr};
    EXPECT_EQ(elf32_arm_machine_from_attributes(file.get()), c.mach);
    // Recognising the object must store the same number in the file that the direct call returned,
    // including 0 for unknown architectures.
    EXPECT_TRUE(elf32_arm_backend.object_recognised(file.get()));
    EXPECT_EQ(tov_get_arch(file.get()), TOV_ARCH_ARM);
    EXPECT_EQ(tov_get_machine_number(file.get()), c.mach);
  }
}

TEST(ArmMachine, ReservedArchitectureValuesAreASoftAssertion) {
  for (uint32_t value : {18u, 19u, 20u}) {
    // Created before the call so that it is already collecting when the assertion message is
    // issued.
    armtest::Messages messages;
    auto file = arm_file();
    tov_elf_low_tag_attributes(file.get(), ELF_ATTR_VENDOR_PROC)[Tag_CPU_arch] = {ELF_ATTR_TYPE_INT,
                                                                                  value, nullptr};
    // The assertion is reported but does not stop recognition: the file is still accepted, with
    // machine number 0 and the bare name "arm".
    EXPECT_TRUE(elf32_arm_object_recognised(file.get()));
    EXPECT_EQ(tov_get_machine_number(file.get()), 0u);
    EXPECT_STREQ(tov_file_printable_arch_name(file.get()), "arm");
    EXPECT_NE(messages.text().find("assertion fail elf32-arm.c:"), std::string::npos)
        << messages.text();
  }
}

}  // namespace
