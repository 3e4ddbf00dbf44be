// The output symbols of the final link: names in the pending buffer (unique local names,
// shared default versions), the flush into ".symtab" with extended indexes, the section
// index check, global symbols with their ".dynsym", ".hash" and ".gnu.version" entries,
// the import-library filter and the spare ".dynamic" entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"

namespace {

// The fixture directories come in as macros that the build must define as string literals, since
// each one is turned into a std::string and joined with a plain slash.
std::string outsyms(const char *name) { return std::string(OUTSYMS_FIXTURES) + "/" + name; }
std::string elflink(const char *name) { return std::string(ELFLINK_FIXTURES) + "/" + name; }

// Gives each call its own path, because the counter n lives as long as the process and is appended
// to the name. Two links in one process therefore do not write over each other's output:
// scratch("out") twice yields out0 and out1, or later numbers. The directory is a function static,
// so it is made on the first call and shared by the later ones.
std::string scratch(const std::string &name) {
  static const std::string dir = testrun::scratch_dir("elflink-outsyms");
  static int n = 0;
  return dir + "/" + name + std::to_string(n++);
}

// A final link's state over a client's written output that has a ".symtab" at offset 64.
struct FinalLink {
  // Must stay declared before client. Members are initialised in declaration order, and the
  // constructor passes path.c_str() to client as the output's name.
  std::string path = scratch("out");
  ElfLinkClient client;
  elf_final_link_info fl{};
  // The kind goes straight to the client. The cases below use 0 for an executable, 2 for a
  // relocatable output and 3 for a shared one. With unique_names the link also gets the table that
  // counts how often a local name was written.
  explicit FinalLink(unsigned kind = 0, bool unique_names = false)
      : client(test_double_little_target(), kind, path.c_str()) {
    // fl starts zeroed, so just the fields that the symbol functions need are filled in here: the
    // link's info, the output, and the string builder that collects names for the symbol table.
    fl.info = &client.info();
    fl.output = client.output();
    fl.symbol_strings = _tov_elf_strtab_init();
    client.info().unique_local_names = unique_names;
    // The name table is set up just for links that ask for unique names. Otherwise entry_ctor
    // stays null from the zeroed fl, which is how the destructor tells whether there is a table to
    // destroy.
    if (unique_names) {
      tov_hash_table_init(&fl.local_name_table, elf_final_link_string_entry_init,
                          sizeof(elf_local_name_entry));
    }
    elf_file_data *d = elf_file_data_of(client.output());
    // A nonzero index tells elf_link_add_output_symbol that the output has a ".symtab". With 0 it
    // refuses the symbol, as NoSymbolTableRefusesTheSymbol checks.
    d->symbol_table_index = 1;
    // The flush writes at this file offset. sh_size is still 0, so the first symbol lands at byte
    // 64 and the next, 16 bytes long like the first, at byte 80.
    d->symbol_table_header.sh_offset = 64;
  }
  // The body runs before the members are destroyed, so the client's info and output, which fl
  // points to, still exist while the final link's state is released.
  ~FinalLink() {
    elf_final_link_free(fl.output, &fl);
    if (fl.local_name_table.entry_ctor) tov_hash_table_destroy(&fl.local_name_table);
  }
  // Every section of the inputs goes to one output section of ELF index 1 at 0x1000.
  bool place_inputs() {
    // Call this after the inputs are added: the loop below visits the inputs that are on the list
    // at that moment, and a section of a later input would keep no destination.
    asection *all = tov_add_section_with_flags(client.output(), ".all", TOV_SF_OCCUPIES_MEMORY);
    if (!all || !elf_section_info_of(all)) return false;
    elf_section_info_of(all)->elf_index = 1;
    // The base that symbol values are measured from: a definition at offset 0 of a section placed
    // at the start of ".all" gets the value 0x1000, which StripModesAndKeptNames expects for f.
    all->virtual_address = 0x1000;
    for (tov *in = client.info().input_files; in; in = in->link.next)
      for (asection *s = in->sections; s; s = s->next) s->destination_section = all;
    return true;
  }
  // Returns a reference into the link table's pending array. That array grows as symbols are
  // added, so look the element up again after another add instead of holding on to the reference.
  elf_pending_output_symbol &pending(uint64_t i) { return client.table()->pending_symbols[i]; }
  // Before the flush st_name holds an index into the string builder, not an offset into ".strtab".
  // The all-ones index means that the symbol has no name, and it must be tested first because it
  // is no valid position in entries.
  std::string pending_name(uint64_t i) {
    uint64_t index = pending(i).symbol.st_name;
    if (index == ~uint64_t{0}) return "<none>";
    return fl.symbol_strings->entries[index]->head.string;
  }
};

// Builds a symbol with zero value and size. The default section 1 is the ELF index that
// place_inputs gives its output section. The index is a signed 32-bit number because the internal
// form has to hold section numbers above 0xffff as well as the special SHN_ values.
Elf_Internal_Sym make_sym(unsigned bind, unsigned type, int32_t shndx = 1) {
  Elf_Internal_Sym s{};
  s.st_info = static_cast<unsigned char>(elf_st_info(bind, type));
  s.st_shndx = shndx;
  return s;
}

// ---------------------------------------------------------------------------------------
// Names

struct NameCase {
  const char *name;
  unsigned bind, type;
  const char *written;
};

// Each local name has its own counter, appended after a dot. FILE and SECTION symbols and globals
// keep their names and do not advance it: x gives x.0 and x.1, then two plain x, then x.2. An
// empty or null name stays nameless and gets no suffix.
TEST(ElfOutputSymbols, UniqueLocalNamesCountPerName) {
  FinalLink link(0, true);
  const NameCase cases[] = {
      {"x", STB_LOCAL, STT_NOTYPE, "x.0"},        {"x", STB_LOCAL, STT_OBJECT, "x.1"},
      {"y", STB_LOCAL, STT_FUNC, "y.0"},          {"x", STB_LOCAL, STT_FILE, "x"},
      {"s", STB_LOCAL, STT_SECTION, "s"},         {"x", STB_GLOBAL, STT_OBJECT, "x"},
      {"x", STB_LOCAL, STT_NOTYPE, "x.2"},        {"", STB_LOCAL, STT_NOTYPE, "<none>"},
      {nullptr, STB_LOCAL, STT_NOTYPE, "<none>"},
  };
  uint64_t i = 0;
  for (const NameCase &nc : cases) {
    Elf_Internal_Sym s = make_sym(nc.bind, nc.type);
    // The last argument is the link table entry, null here as for a symbol taken from an input's
    // local symbols. With an entry the name would not be made unique, see the version test below.
    ASSERT_EQ(elf_link_add_output_symbol(&link.fl, nc.name, &s, nullptr, nullptr), 1);
    EXPECT_EQ(link.pending_name(i), nc.written) << i;
    // Symbols get their place in the output in the order they are added, so the destination index
    // equals the position in the pending array.
    EXPECT_EQ(link.pending(i).destination_index, i);
    ++i;
  }
  EXPECT_EQ(link.client.output()->symbol_count, i);
  // Sixteen suffixes on: hexadecimal.
  for (int k = 3; k < 11; ++k) {
    Elf_Internal_Sym s = make_sym(STB_LOCAL, STT_NOTYPE);
    ASSERT_EQ(elf_link_add_output_symbol(&link.fl, "x", &s, nullptr, nullptr), 1);
  }
  // i is 9 here. The loop wrote x.3 to x.a into slots 9 to 16, so slot i + 7 holds the counter
  // value 10, which is printed as a.
  EXPECT_EQ(link.pending_name(i + 7), "x.a");
}

// The counterpart of the test above: two local symbols with the same name both keep it when
// unique_local_names is off, and no name table exists in this link.
TEST(ElfOutputSymbols, WithoutTheRequestLocalNamesStay) {
  FinalLink link(0, false);
  for (int k = 0; k < 2; ++k) {
    Elf_Internal_Sym s = make_sym(STB_LOCAL, STT_NOTYPE);
    ASSERT_EQ(elf_link_add_output_symbol(&link.fl, "x", &s, nullptr, nullptr), 1);
    EXPECT_EQ(link.pending_name(k), "x");
  }
}

TEST(ElfOutputSymbols, SharedDefaultVersionKeepsOnlyTheLastAtSign) {
  // Unique names are switched on so that the rows also show that a symbol with a table entry keeps
  // its name free of a counter suffix.
  FinalLink link(0, true);
  struct Row {
    const char *name;
    unsigned state;
    bool shared;
    const char *written;
  } rows[] = {
      {"f@@V1", ELF_VERSION_DEFAULT, true, "f@V1"}, {"a@b@@V3", ELF_VERSION_DEFAULT, true, "a@V3"},
      {"g@V1", ELF_VERSION_DEFAULT, true, "g@V1"},  {"h@@V1", ELF_VERSION_DEFAULT, false, "h@@V1"},
      {"k@@V1", ELF_VERSION_HIDDEN, true, "k@@V1"},
  };
  uint64_t i = 0;
  // The shortened name is the part before the first at sign followed by the part from the last one
  // on: a@b@@V3 becomes a plus @V3. This applies when the version is the default one and the
  // definition comes from a shared library. h@@V1, not defined in one, and k@@V1, with a hidden
  // version, are written unchanged.
  for (const Row &r : rows) {
    elf_link_hash_entry *h =
        elf_entry(tov_link_hash_lookup(link.client.info().link_table, r.name, true, true, false));
    h->set_version_state(r.state);
    h->set_def_in_shared(r.shared);
    // An entry's local symbol is not given a unique name.
    Elf_Internal_Sym s = make_sym(STB_LOCAL, STT_FUNC);
    ASSERT_EQ(elf_link_add_output_symbol(&link.fl, r.name, &s, nullptr, h), 1);
    EXPECT_EQ(link.pending_name(i++), r.written);
  }
}

TEST(ElfOutputSymbols, IndirectFunctionsAndUniqueGlobalsMarkTheOutput) {
  FinalLink link;
  elf_file_data *d = elf_file_data_of(link.client.output());
  // Both flags are cleared first, so a set bit further down can come just from the symbol that was
  // added in between.
  d->object_flags &= ~(ELF_OBJECT_HAS_GNU_IFUNC | ELF_OBJECT_HAS_GNU_UNIQUE);
  Elf_Internal_Sym ifunc = make_sym(STB_GLOBAL, STT_GNU_IFUNC);
  ASSERT_EQ(elf_link_add_output_symbol(&link.fl, "i", &ifunc, nullptr, nullptr), 1);
  EXPECT_EQ(d->object_flags & ELF_OBJECT_HAS_GNU_IFUNC, ELF_OBJECT_HAS_GNU_IFUNC);
  // Checked between the two adds to show that the flags are independent: an indirect function must
  // not mark the output as having unique globals.
  EXPECT_EQ(d->object_flags & ELF_OBJECT_HAS_GNU_UNIQUE, 0u);
  Elf_Internal_Sym unique = make_sym(STB_GNU_UNIQUE, STT_OBJECT);
  ASSERT_EQ(elf_link_add_output_symbol(&link.fl, "u", &unique, nullptr, nullptr), 1);
  EXPECT_EQ(d->object_flags & ELF_OBJECT_HAS_GNU_UNIQUE, ELF_OBJECT_HAS_GNU_UNIQUE);
}

TEST(ElfOutputSymbols, NoSymbolTableRefusesTheSymbol) {
  FinalLink link;
  // Undoes what the constructor set up, leaving an output without a ".symtab". The add then
  // returns 0 instead of the 1 that the other cases expect.
  elf_file_data_of(link.client.output())->symbol_table_index = 0;
  Elf_Internal_Sym s = make_sym(STB_LOCAL, STT_NOTYPE);
  EXPECT_EQ(elf_link_add_output_symbol(&link.fl, "x", &s, nullptr, nullptr), 0);
}

// ---------------------------------------------------------------------------------------
// The flush

uint32_t u32(const std::string &bytes, size_t at) {
  // Puts a little-endian word together. The casts to unsigned char are needed because char may be
  // signed: a byte 0xff would otherwise widen to all ones and overwrite the higher bytes of the
  // result.
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// Global because the callback that fills it is a plain function pointer, so its lambda cannot
// capture a local. The symbol pointers are kept but not followed; the test looks at the count and
// the indexes.
std::vector<std::pair<uint64_t, const Elf_Internal_Sym *>> g_announced;

TEST(ElfOutputSymbols, FlushWritesEveryPendingSymbolAfterTheTable) {
  constexpr int kCount = 50;  // more than the first capacity of 20
  std::string bytes;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> shndx;
  {
    FinalLink link;
    // Changes a copy of the client's callbacks, so the ones not replaced here keep working.
    tov_link_callbacks callbacks = *link.client.info().callbacks;
    callbacks.announce_symbol = [](tov_link_info *, uint64_t index, const Elf_Internal_Sym *s) {
      g_announced.emplace_back(index, s);
    };
    link.client.info().callbacks = &callbacks;
    g_announced.clear();
    // This marker asks for extended section indexes. The flush replaces it with a real array that
    // has one 32-bit entry for each symbol, which the assertions after the flush rely on.
    link.fl.shndx_buffer = ELF_SHNDX_NEEDED;
    for (int i = 0; i < kCount; ++i) {
      // Symbol 7 gets a section number that does not fit in the 16-bit field of a symbol record,
      // so it has to go through the extended index. The other symbols use their own number as the
      // section, which fits.
      Elf_Internal_Sym s = make_sym(STB_LOCAL, STT_OBJECT, i == 7 ? 0x12345 : i);
      s.st_value = 0x1000 + i;
      s.st_size = i;
      // The builder keeps the name pointers, as it does an input's names.
      static const char *const kNames[] = {"sym0", "sym1", "sym2", "sym3", "sym4",
                                           "sym5", "sym6", "sym7", "sym8", "sym9"};
      // Symbol 3 has no name, so its st_name is the all-ones index now and must become offset 0 in
      // the file. The other names repeat every ten symbols.
      const char *name = i == 3 ? "" : kNames[i % 10];
      ASSERT_EQ(elf_link_add_output_symbol(&link.fl, name, &s, nullptr, nullptr), 1);
    }
    EXPECT_GE(link.client.table()->pending_symbol_capacity, uint64_t{kCount});
    // String offsets exist only once the builder is finished, so this has to come after the last
    // name was added and before the offsets are read and the symbols are written.
    _tov_elf_strtab_finish(link.fl.symbol_strings);
    // Works out the expected st_name values while the pending symbols still carry builder indexes,
    // for comparison with the bytes read back from the file.
    for (int i = 0; i < kCount; ++i) {
      uint64_t index = link.pending(i).symbol.st_name;
      offsets.push_back(
          index == ~uint64_t{0} ? 0 : _tov_elf_strtab_final_offset(link.fl.symbol_strings, index));
    }
    ASSERT_TRUE(elf_link_flush_output_symbols(&link.fl));
    // The flush adds what it wrote to the section size: 50 symbols of 16 bytes make 800.
    EXPECT_EQ(elf_file_data_of(link.client.output())->symbol_table_header.sh_size, kCount * 16u);
    ASSERT_NE(link.fl.shndx_buffer, nullptr);
    ASSERT_NE(link.fl.shndx_buffer, ELF_SHNDX_NEEDED);
    // Copied out because the buffer belongs to the link's state, which ends with this block, while
    // the comparison comes after it.
    shndx.assign(link.fl.shndx_buffer, link.fl.shndx_buffer + kCount);
    EXPECT_EQ(g_announced.size(), size_t{kCount});
    EXPECT_EQ(g_announced[9].first, 9u);
    // The output's bytes where ".symtab" lies.
    tov *out = link.client.output();
    // Reads the 64 bytes before the table too, so that the positions in the buffer equal file
    // offsets: 64 + 50 * 16 = 864 bytes.
    bytes.resize(64 + kCount * 16);
    ASSERT_EQ(tov_seek(out, 0, SEEK_SET), 0);
    ASSERT_EQ(tov_read(bytes.data(), bytes.size(), out), bytes.size());
  }
  ASSERT_GE(bytes.size(), 64u + kCount * 16u);
  for (int i = 0; i < kCount; ++i) {
    // A 32-bit symbol record is name, value and size, four bytes each, then one byte of info, one
    // of visibility and two of section index. In the little-endian word at offset 12 the section
    // index is therefore the upper half.
    size_t at = 64 + 16 * static_cast<size_t>(i);
    EXPECT_EQ(u32(bytes, at), offsets[i]) << i;
    EXPECT_EQ(u32(bytes, at + 4), 0x1000u + i) << i;
    EXPECT_EQ(u32(bytes, at + 8), static_cast<uint32_t>(i)) << i;
    uint32_t section = u32(bytes, at + 12) >> 16;
    // 0xffff in the record sends the reader to the extended index, where entry 7 holds 0x12345.
    // For the symbols whose section fits, the extended entry is 0.
    EXPECT_EQ(section, i == 7 ? 0xffffu : static_cast<uint32_t>(i)) << i;
    EXPECT_EQ(shndx[i], i == 7 ? 0x12345u : 0u) << i;
  }
  EXPECT_EQ(offsets[3], 0u);  // no name
}

// With no pending symbol the flush still succeeds and leaves the size of ".symtab" at 0.
TEST(ElfOutputSymbols, FlushOfNothingWritesNothing) {
  FinalLink link;
  ASSERT_TRUE(elf_link_flush_output_symbols(&link.fl));
  EXPECT_EQ(elf_file_data_of(link.client.output())->symbol_table_header.sh_size, 0u);
}

// ---------------------------------------------------------------------------------------
// Section index of a dynamic symbol

TEST(ElfOutputSymbols, SectionIndexMustFitBelowTheReservedRange) {
  FinalLink link;
  // Ordinary section numbers end at 0xfeff, since 0xff00 (65280) starts the reserved range of the
  // 16-bit field. The SHN_ constants pass although the plain number 0xff00 fails, so in the
  // internal form they are values distinct from real section numbers. Use the constants, not their
  // 16-bit numbers, for special sections.
  const std::pair<int32_t, bool> cases[] = {
      {0, true},          {1, true},          {0xfeff, true},
      {0xff00, false},    {0xfffe, false},    {0x10000, false},
      {SHN_ABS, true},    {SHN_COMMON, true}, {SHN_LORESERVE, true},
      {SHN_XINDEX, true},
  };
  for (const auto &[shndx, ok] : cases) {
    // All cases share one link, so older messages must go before the check that a failure reports
    // exactly one.
    link.client.clear_messages();
    Elf_Internal_Sym s = make_sym(STB_GLOBAL, STT_FUNC, shndx);
    EXPECT_EQ(elf_link_check_section_count(link.client.output(), &s), ok) << shndx;
    if (!ok) {
      EXPECT_EQ(tov_get_error(), TOV_ERR_NONREPRESENTABLE_SECTION);
      ASSERT_EQ(link.client.messages().size(), 1u);
      EXPECT_NE(link.client.messages()[0].find(": too many sections: "), std::string::npos);
      EXPECT_NE(link.client.messages()[0].find("(>= 65280)"), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Global symbols

// A shared output linked from dyn.o with the dynamic sections made and sized by hand:
// ".dynsym" for `count` entries, ".hash" with one bucket of entry size 4, ".gnu.version".
struct GlobalLink : FinalLink {
  explicit GlobalLink(unsigned kind) : FinalLink(kind) {}
  // count includes the null symbol at index 0, so start(3) leaves the dynamic indexes 1 and 2 for
  // real symbols. The buffers are zeroed, which gives empty buckets and chain ends without further
  // setup.
  bool start(uint64_t count) {
    // The order matters: the input has to be there before its sections can be placed and before
    // the dynamic tables are created with it as their file.
    if (!client.add(outsyms("dyn.o")) || !place_inputs() ||
        !_tov_elf_create_dynamic_tables(client.input(0), fl.info))
      return false;
    elf_link_table *t = client.table();
    tov *d = t->dynamic_file;
    t->dynsym_section->size = count * 16;
    t->dynsym_section->contents = static_cast<tov_byte *>(tov_pool_zalloc(d, count * 16));
    fl.hash_section = tov_lookup_linker_created_section(d, ".hash");
    fl.versym_section = tov_lookup_linker_created_section(d, ".gnu.version");
    if (!fl.hash_section || !fl.versym_section) return false;
    // With a single bucket the hash value does not matter for the place of a symbol: all of them
    // share one chain, which makes its links easy to predict.
    t->hash_bucket_count = 1;
    // Two header words, one bucket and one chain word for each dynamic symbol: for a count of 3
    // that is 4 * (2 + 1 + 3) = 24 bytes.
    fl.hash_section->size = 4 * (2 + 1 + count);
    fl.hash_section->contents = static_cast<tov_byte *>(tov_pool_zalloc(d, fl.hash_section->size));
    fl.versym_section->size = 2 * count;
    fl.versym_section->contents = static_cast<tov_byte *>(tov_pool_zalloc(d, 2 * count));
    return true;
  }
  // Runs the traversal callback on one named entry with a fresh state, so nothing carries over
  // from an earlier call. A problem can show in the return value or in state.failed, so success
  // needs both to be good.
  bool output(const char *name, bool local_pass = false) {
    elf_output_extsym_state state{false, local_pass, false, &fl};
    tov_hash_entry *e = &client.entry(name)->root.root;
    return elf_link_output_extsym(e, &state) && !state.failed;
  }
  // Word 0 is the bucket count, word 1 the chain count, word 2 the one bucket, and the chain word
  // of dynamic symbol n is word 3 + n.
  uint32_t hash_word(uint64_t i) {
    const tov_byte *p = fl.hash_section->contents + 4 * i;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  uint16_t versym(uint64_t i) {
    const tov_byte *p = fl.versym_section->contents + 2 * i;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
};

// A new symbol goes to the head of its bucket and its chain word takes the former head. Writing f
// (index 1) sets the bucket to 1 and leaves chain word 1 at 0. Writing d (index 2) then puts 1
// into chain word 2 and 2 into the bucket, so a lookup visits d first, then f.
TEST(ElfOutputSymbols, HashChainsHoldTheEarlierSymbolOfABucket) {
  GlobalLink link(3);
  ASSERT_TRUE(link.start(3));
  elf_link_hash_entry *f = link.client.entry("f"), *d = link.client.entry("d");
  f->dynsym_index = 1;
  d->dynsym_index = 2;
  f->alias_or_hash.hash = 7;
  d->alias_or_hash.hash = 9;
  ASSERT_TRUE(link.output("f"));
  ASSERT_TRUE(link.output("d"));
  EXPECT_EQ(link.hash_word(2), 2u);      // the bucket: the later symbol
  EXPECT_EQ(link.hash_word(3 + 2), 1u);  // its chain: the earlier one
  EXPECT_EQ(link.hash_word(3 + 1), 0u);  // the earlier one ends the chain
  // Both are also ".symtab" symbols, globals with their section's ELF index.
  EXPECT_EQ(link.client.output()->symbol_count, 2u);
  // index is the symbol's place in ".symtab", counted from the first symbol this link added, and
  // separate from the dynamic index set above.
  EXPECT_EQ(f->index, 0);
  EXPECT_EQ(d->index, 1);
  EXPECT_EQ(elf_st_bind(link.pending(0).symbol.st_info), STB_GLOBAL);
  EXPECT_EQ(elf_st_type(link.pending(1).symbol.st_info), STT_OBJECT);
}

TEST(ElfOutputSymbols, HiddenVersionOfALocalDefinitionIsMarked) {
  GlobalLink link(3);
  ASSERT_TRUE(link.start(3));
  tov_version_tree node{};
  node.name = "V1";
  node.version = 1;
  elf_link_hash_entry *f = link.client.entry("f"), *d = link.client.entry("d");
  f->dynsym_index = 1;
  f->version_info = &node;
  f->set_version_state(ELF_VERSION_HIDDEN);
  d->dynsym_index = 2;  // no version node: the global version 1
  ASSERT_TRUE(link.output("f"));
  ASSERT_TRUE(link.output("d"));
  // The number written is the node's version plus one, because 1 stands for the global version: 1
  // + 1 = 2. The hidden version adds the top bit, giving 0x8002.
  EXPECT_EQ(link.versym(1), 0x8002u);
  EXPECT_EQ(link.versym(2), 1u);
  // A default version definition takes a number of its own and moves the script's versions up by
  // one, so the same symbol is now written as 3 with the hidden bit.
  link.client.info().create_default_version = true;
  ASSERT_TRUE(link.output("f"));
  EXPECT_EQ(link.versym(1), 0x8003u);
}

TEST(ElfOutputSymbols, VersionedNameWithoutVersionInformationFails) {
  GlobalLink link(3);
  ASSERT_TRUE(link.start(2));
  // The entry has a version in its name but neither a version node nor a shared library that
  // defines it. Nothing can supply a number for ".gnu.version", so writing its dynamic symbol has
  // to fail with the message below.
  elf_link_hash_entry *h =
      elf_entry(tov_link_hash_lookup(link.client.info().link_table, "v@VER", true, true, false));
  h->root.type = TOV_LINK_SYM_UNDEFINED;
  h->set_ref_from_object();
  h->dynsym_index = 1;
  EXPECT_FALSE(link.output("v@VER"));
  EXPECT_TRUE(link.client.has_message(link.path +
                                      ": no symbol version section for versioned symbol `v@VER'"));
}

struct UndefinedCase {
  unsigned visibility;
  unsigned type;  // undefined or weak undefined
  unsigned kind;
  const char *message;  // null: written
};

TEST(ElfOutputSymbols, UndefinedSymbolsWithNonDefaultVisibility) {
  // A strong undefined symbol with a visibility other than default is an error, since no other
  // module may supply it. A weak one may stay undefined, and a relocatable output leaves the
  // question to the next link.
  const UndefinedCase cases[] = {
      {STV_HIDDEN, TOV_LINK_SYM_UNDEFINED, 0, "hidden symbol `u' isn't defined"},
      {STV_PROTECTED, TOV_LINK_SYM_UNDEFINED, 3, "protected symbol `u' isn't defined"},
      {STV_INTERNAL, TOV_LINK_SYM_UNDEFINED, 0, "internal symbol `u' isn't defined"},
      {STV_HIDDEN, TOV_LINK_SYM_WEAK_UNDEFINED, 0, nullptr},
      {STV_HIDDEN, TOV_LINK_SYM_UNDEFINED, 2, nullptr},  // relocatable output keeps it
      {STV_DEFAULT, TOV_LINK_SYM_UNDEFINED, 0, nullptr},
  };
  for (const UndefinedCase &uc : cases) {
    SCOPED_TRACE(uc.visibility * 100 + uc.type * 10 + uc.kind);
    FinalLink link(uc.kind);
    elf_link_hash_entry *h =
        elf_entry(tov_link_hash_lookup(link.client.info().link_table, "u", true, true, false));
    h->root.type = static_cast<tov_link_symbol_state>(uc.type);
    h->set_ref_from_object();
    // Keeps the flag in step with the entry's state: the weak row must not count as strongly
    // referenced.
    h->set_strong_ref_from_object(uc.type == TOV_LINK_SYM_UNDEFINED);
    h->set_in_output_relocs();
    h->set_visibility(uc.visibility);
    h->index = -2;  // used by a kept relocation: written
    elf_output_extsym_state state{false, false, false, &link.fl};
    bool ok = elf_link_output_extsym(&h->root.root, &state);
    if (uc.message) {
      EXPECT_FALSE(ok);
      // The failure is recorded in the state as well as returned, so it is still known after a
      // traversal, which merely stops on a false result.
      EXPECT_TRUE(state.failed);
      EXPECT_TRUE(link.client.has_message(link.path + ": " + uc.message));
      EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(link.client.output()->symbol_count, 1u);
    }
  }
}

TEST(ElfOutputSymbols, LocalPassWritesAFileSymbolFirst) {
  FinalLink link;
  ASSERT_TRUE(link.client.add(outsyms("dyn.o")));
  ASSERT_TRUE(link.place_inputs());
  elf_link_hash_entry *f = link.client.entry("f");
  f->set_made_local();
  // Announces that a FILE symbol is wanted ahead of the symbols made local. The state's
  // file_symbol_done records that it was written.
  link.fl.file_symbol_count = 1;
  elf_output_extsym_state local{false, true, false, &link.fl};
  // The global pass skips a local symbol, the local pass writes it after an unnamed FILE.
  elf_output_extsym_state global{false, false, false, &link.fl};
  // The global pass goes first, so that the count of 0 shows that it left the local symbol alone.
  ASSERT_TRUE(elf_link_output_extsym(&f->root.root, &global));
  EXPECT_EQ(link.client.output()->symbol_count, 0u);
  ASSERT_TRUE(elf_link_output_extsym(&f->root.root, &local));
  ASSERT_EQ(link.client.output()->symbol_count, 2u);
  EXPECT_TRUE(local.file_symbol_done);
  EXPECT_EQ(link.pending_name(0), "<none>");
  EXPECT_EQ(elf_st_type(link.pending(0).symbol.st_info), STT_FILE);
  EXPECT_EQ(link.pending(0).symbol.st_shndx, SHN_ABS);
  EXPECT_EQ(link.pending_name(1), "f");
  EXPECT_EQ(elf_st_bind(link.pending(1).symbol.st_info), STB_LOCAL);
  // The FILE symbol took index 0, so f comes second.
  EXPECT_EQ(f->index, 1);
}

TEST(ElfOutputSymbols, UndefinedWeakWithoutRelocationsIsStripped) {
  // Kind 2, a relocatable output. The same entry is offered twice: without a relocation in the
  // output that uses it, it is dropped without an error, and once it is marked as used it is
  // written as a weak symbol.
  FinalLink link(2);
  elf_link_hash_entry *h =
      elf_entry(tov_link_hash_lookup(link.client.info().link_table, "w", true, true, false));
  h->root.type = TOV_LINK_SYM_WEAK_UNDEFINED;
  h->set_ref_from_object();
  elf_output_extsym_state state{false, false, false, &link.fl};
  ASSERT_TRUE(elf_link_output_extsym(&h->root.root, &state));
  EXPECT_EQ(link.client.output()->symbol_count, 0u);
  h->set_in_output_relocs();
  ASSERT_TRUE(elf_link_output_extsym(&h->root.root, &state));
  EXPECT_EQ(link.client.output()->symbol_count, 1u);
  EXPECT_EQ(elf_st_bind(link.pending(0).symbol.st_info), STB_WEAK);
}

// ---------------------------------------------------------------------------------------
// The import-library filter

TEST(ElfImportLibrary, FilterKeepsGlobalsTheInputsDefine) {
  ElfLinkClient c(test_double_little_target(), 3);
  ASSERT_TRUE(c.add(outsyms("dyn.o")));
  ASSERT_TRUE(c.add(elflink("main.o")));  // leaves vfun undefined
  tov_link_hash_table *t = c.info().link_table;
  // The first lookup creates the entry and the second finds it again to set the flag. Such names
  // are defined, but by the linker and not by an input, so the filter has to leave them out.
  tov_link_hash_lookup(t, "built", true, true, false)->type = TOV_LINK_SYM_DEFINED;
  tov_link_hash_lookup(t, "built", false, false, false)->link_flags |= TOV_LINK_BUILT_IN_DEFINITION;
  tov_link_hash_lookup(t, "scripted", true, true, false)->type = TOV_LINK_SYM_DEFINED;
  tov_link_hash_lookup(t, "scripted", false, false, false)->link_flags |= TOV_LINK_LINKER_DEFINED;
  tov_link_hash_lookup(t, "weakdef", true, true, false)->type = TOV_LINK_SYM_WEAK_DEFINED;
  asection *text = c.input(0)->sections;
  // One row for each reason to drop a symbol: undefined in the link (vfun), local (my_init),
  // defined by the linker (built, scripted) and not in the table at all (absent). The dropped rows
  // stand between kept ones, so closing the gaps is tested too.
  struct Row {
    const char *name;
    flagword flags;
    bool kept;
  } rows[] = {
      {"f", TOV_SYM_GLOBAL, true},       {"vfun", TOV_SYM_GLOBAL, false},
      {"my_init", TOV_SYM_LOCAL, false}, {"built", TOV_SYM_GLOBAL, false},
      {"d", TOV_SYM_GLOBAL, true},       {"scripted", TOV_SYM_GLOBAL, false},
      {"absent", TOV_SYM_GLOBAL, false}, {"weakdef", TOV_SYM_WEAK, true},
  };
  // Sized once and not grown afterwards, because symbols holds pointers into its elements.
  std::vector<elf_symbol> records(std::size(rows));
  std::vector<asymbol *> symbols;
  for (size_t i = 0; i < std::size(rows); ++i) {
    records[i].base.owner = c.input(0);
    records[i].base.name = rows[i].name;
    records[i].base.flags = rows[i].flags;
    records[i].base.section = text;
    symbols.push_back(&records[i].base);
  }
  symbols.push_back(nullptr);
  // The filter works in place: it moves the kept pointers to the front in their old order, returns
  // how many there are and puts a null after them. Here 3 of 8 remain, so symbols[3] must be null.
  long kept = tov_elf_filter_import_symbols(c.input(0), &c.info(), symbols.data(),
                                            static_cast<long>(std::size(rows)));
  std::vector<std::string> names;
  for (long i = 0; i < kept; ++i) names.push_back(symbols[i]->name);
  EXPECT_EQ(names, (std::vector<std::string>{"f", "d", "weakdef"}));
  EXPECT_EQ(symbols[kept], nullptr);
}

// ---------------------------------------------------------------------------------------
// Spare ".dynamic" entries

constexpr uint64_t DT_RELACOUNT = 0x6ffffff9, DT_RELCOUNT = 0x6ffffffa, DT_RELRSZ = 35,
                   DT_RELR = 36, DT_RELRENT = 37;

// Input and expected result of one fill. The relative count and the RELR entry size switch on
// their tags when they are not 0, and the relocation section type selects between the two count
// tags.
struct SpareCase {
  const char *name;
  unsigned spare;
  uint64_t relative_count;
  uint32_t reloc_type;
  uint64_t relr_entry_size;
  std::vector<uint64_t> tags;  // after DT_NEEDED
};

// A count needs one spare entry, the RELR group needs three, and one null must remain. With three
// spares there are four nulls, so RELR alone fits. With a count as well, just three nulls are left
// after it, and the group is left out whole, not written in part. Type 9 gives DT_RELCOUNT, 4
// gives DT_RELACOUNT, and 1 gives no count tag.
const SpareCase kSpareCases[] = {
    {"count, no spare", 0, 5, 9, 0, {DT_NULL}},
    {"count, one spare", 1, 5, 9, 0, {DT_RELCOUNT, DT_NULL}},
    {"count, two spare", 2, 5, 9, 0, {DT_RELCOUNT, DT_NULL, DT_NULL}},
    {"count, three spare", 3, 5, 9, 0, {DT_RELCOUNT, DT_NULL, DT_NULL, DT_NULL}},
    {"rela count", 1, 5, 4, 0, {DT_RELACOUNT, DT_NULL}},
    {"count of another section type", 1, 5, 1, 0, {DT_NULL, DT_NULL}},
    {"relr, no spare", 0, 0, 9, 4, {DT_NULL}},
    {"relr, one spare", 1, 0, 9, 4, {DT_NULL, DT_NULL}},
    {"relr, two spare", 2, 0, 9, 4, {DT_NULL, DT_NULL, DT_NULL}},
    {"relr, three spare", 3, 0, 9, 4, {DT_RELR, DT_RELRSZ, DT_RELRENT, DT_NULL}},
    {"both, one spare", 1, 5, 9, 4, {DT_RELCOUNT, DT_NULL}},
    {"both, three spare", 3, 5, 9, 4, {DT_RELCOUNT, DT_NULL, DT_NULL, DT_NULL}},
    {"both, four spare", 4, 5, 9, 4, {DT_RELCOUNT, DT_RELR, DT_RELRSZ, DT_RELRENT, DT_NULL}},
    {"nothing pending", 2, 0, 9, 0, {DT_NULL, DT_NULL, DT_NULL}},
};

TEST(ElfDynamicTags, SpareNullEntriesBecomeCountsOnlyWithANullAfterThem) {
  ElfLinkClient c(test_double_little_target(), 3, scratch("spare").c_str());
  tov *file = c.output();
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  for (const SpareCase &sc : kSpareCases) {
    SCOPED_TRACE(sc.name);
    // One DT_NEEDED in front, the spare entries, and the null that ends the section. The fill
    // changes entries in place and never lengthens the buffer.
    const uint64_t count = 2 + sc.spare;
    std::vector<tov_byte> contents(count * layout->dyn_size);
    Elf_Internal_Dyn needed{DT_NEEDED, 1}, null_entry{DT_NULL, 0};
    layout->swap_dyn_out(file, &needed, contents.data());
    for (uint64_t i = 1; i < count; ++i)
      layout->swap_dyn_out(file, &null_entry, contents.data() + i * layout->dyn_size);
    // 0x4000 and 0x18 are the address and size of the RELR section. They are passed in all rows,
    // so the entry size alone decides whether the group is wanted.
    elf_fill_spare_dynamic_tags(file, contents.data(), count, sc.relative_count, sc.reloc_type,
                                0x4000, 0x18, sc.relr_entry_size);
    std::vector<uint64_t> tags;
    std::vector<Elf_Internal_Dyn> entries(count);
    for (uint64_t i = 0; i < count; ++i)
      layout->swap_dyn_in(file, contents.data() + i * layout->dyn_size, &entries[i]);
    EXPECT_EQ(entries[0].d_tag, DT_NEEDED);
    for (uint64_t i = 1; i < count; ++i) tags.push_back(entries[i].d_tag);
    EXPECT_EQ(tags, sc.tags);
    EXPECT_EQ(entries[count - 1].d_tag, DT_NULL);  // ".dynamic" always ends with DT_NULL
    for (const Elf_Internal_Dyn &e : entries) {
      if (e.d_tag == DT_RELCOUNT || e.d_tag == DT_RELACOUNT) EXPECT_EQ(e.d_val, 5u);
      if (e.d_tag == DT_RELR) EXPECT_EQ(e.d_val, 0x4000u);
      if (e.d_tag == DT_RELRSZ) EXPECT_EQ(e.d_val, 0x18u);
      if (e.d_tag == DT_RELRENT) EXPECT_EQ(e.d_val, 4u);
    }
  }
}

}  // namespace

namespace {

// The symbols of a file as (name, section name, value).
std::vector<std::string> symbol_rows(tov *file) {
  // Gives an empty list for a file without symbols or when the size query fails. Otherwise the
  // reported size is in bytes and is turned into a number of pointers for the array that
  // read_symbols fills.
  std::vector<std::string> rows;
  long bytes = file->target->symbol_array_size(file);
  if (bytes <= 0) return rows;
  std::vector<asymbol *> symbols(static_cast<size_t>(bytes) / sizeof(asymbol *));
  long n = file->target->read_symbols(file, symbols.data());
  for (long i = 0; i < n; ++i) {
    char value[32];
    // Symbol values are relative to their section, so the section's address is added. That makes
    // rows comparable between files that place the same symbol in different sections.
    snprintf(
        value, sizeof value, "%llx",
        static_cast<unsigned long long>(symbols[i]->value + symbols[i]->section->virtual_address));
    rows.push_back(std::string(symbols[i]->name) + " " + symbols[i]->section->name + " " + value);
  }
  // Sorted, so that comparing two files does not depend on the order of their symbol tables.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(ElfImportLibrary, WrittenWithTheAbsoluteAddressesOfTheKeptSymbols) {
  // The link of prog.lld again, its output read back as the output of this link.
  ElfLinkClient c(test_double_little_target(), 0);
  for (const char *in : {"start.o", "main.o", "libarch.a", "libv.so"})
    ASSERT_TRUE(c.add(elflink(in)));
  tov *prog = tov_open_with_vector(elflink("prog.lld").c_str(), test_double_little_target());
  ASSERT_NE(prog, nullptr);
  ASSERT_TRUE(tov_recognize_format(prog, TOV_FORMAT_OBJECT));
  // The globals the inputs define; vfun and vdata come from libv.so and stay out.
  std::vector<std::string> want;
  // Keeps the name and the address of a row and replaces its section with the absolute one. The
  // rows are sorted by name and these names differ, so the list stays in the order in which
  // symbol_rows returns the import library's symbols.
  for (const std::string &row : symbol_rows(prog)) {
    std::string name = row.substr(0, row.find(' '));
    if (name == "_start" || name == "main" || name == "needed_fn")
      want.push_back(name + " *ABS* " + row.substr(row.rfind(' ') + 1));
  }
  ASSERT_EQ(want.size(), 3u);
  const std::string path = scratch("implib");
  tov *implib = tov_open_for_writing(path.c_str(), "elf32-littlearm");
  ASSERT_NE(implib, nullptr);
  // The file was opened under a target name. It gets the test target instead, the same one that is
  // used to read it back below.
  implib->target = test_double_little_target();
  c.info().output_import_library = implib;
  ASSERT_TRUE(elf_write_import_library(prog, &c.info()));
  // On success the library is closed and the pointer cleared, so the test must not close it again.
  // NoSymbolLeftFails shows the other side: after a failure the file is still open and the caller
  // has to close it.
  EXPECT_EQ(c.info().output_import_library, nullptr);  // closed
  tov_close(prog);
  tov *back = tov_open_with_vector(path.c_str(), test_double_little_target());
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(tov_recognize_format(back, TOV_FORMAT_OBJECT));
  EXPECT_EQ(symbol_rows(back), want);
  // An import library holds addresses for other links and is neither a program nor a file with
  // relocations, so both flags must be absent.
  EXPECT_EQ(back->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_HAS_RELOCS), 0u);
  tov_close(back);
}

TEST(ElfImportLibrary, NoSymbolLeftFails) {
  ElfLinkClient c(test_double_little_target(), 3);
  ASSERT_TRUE(c.add(elflink("libv.so")));
  // Another link table: none of the library's names is defined there.
  ElfLinkClient other(test_double_little_target(), 3);
  const std::string path = scratch("implib-empty");
  tov *implib = tov_open_for_writing(path.c_str(), "elf32-littlearm");
  ASSERT_NE(implib, nullptr);
  implib->target = test_double_little_target();
  other.info().output_import_library = implib;
  EXPECT_FALSE(elf_write_import_library(c.input(0), &other.info()));
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_SYMBOLS);
  EXPECT_TRUE(other.has_message(path + ": no symbol found for import library"));
  // The failed write left the file open. It is closed without writing, since there is no content
  // to finish.
  tov_close_without_writing(implib);
}

}  // namespace

namespace {

// What the undefined_reference callback was told.
std::vector<std::string> g_undefined;

TEST(ElfOutputSymbols, StripModesAndKeptNames) {
  struct Row {
    unsigned strip_mode;
    bool listed;
    bool written;
  } rows[] = {{0, false, true}, {3, false, false}, {2, true, true}, {2, false, false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.strip_mode * 10 + r.listed);
    FinalLink link;
    ASSERT_TRUE(link.client.add(outsyms("dyn.o")));
    ASSERT_TRUE(link.place_inputs());
    tov_hash_table keep{};
    ASSERT_TRUE(tov_hash_table_init(&keep, tov_hash_default_entry_ctor, sizeof(tov_hash_entry)));
    if (r.listed) tov_hash_lookup(&keep, "f", true, true);
    link.client.info().strip_mode = r.strip_mode;
    link.client.info().keep_names = &keep;
    elf_output_extsym_state state{false, false, false, &link.fl};
    // A stripped symbol is no error: the callback returns true so that a traversal goes on to the
    // next entry.
    EXPECT_TRUE(elf_link_output_extsym(&link.client.entry("f")->root.root, &state));
    EXPECT_EQ(link.client.output()->symbol_count, r.written ? 1u : 0u);
    if (r.written) {
      EXPECT_EQ(link.pending(0).symbol.st_value, 0x1000u);  // the output section's address
      EXPECT_EQ(link.pending(0).symbol.st_shndx, 1);
    }
    // Detached before the table is destroyed, because the link was declared earlier and outlives
    // it.
    link.client.info().keep_names = nullptr;
    tov_hash_table_destroy(&keep);
  }
}

TEST(ElfOutputSymbols, ThreadLocalValuesAreOffsetsInTheTlsSegment) {
  for (unsigned kind : {0u, 2u}) {
    SCOPED_TRACE(kind);
    FinalLink link(kind);
    ASSERT_TRUE(link.client.add(outsyms("dyn.o")));
    ASSERT_TRUE(link.place_inputs());
    asection *tls = tov_add_section_with_flags(link.client.output(), ".tdata",
                                               TOV_SF_OCCUPIES_MEMORY | TOV_SF_THREAD_LOCAL);
    ASSERT_NE(tls, nullptr);
    // Lies below ".all" at 0x1000, where d is placed, so the offset in the segment differs from
    // both the address and the section offset: 0x1000 + 8 - 0xf00 = 0x108.
    tls->virtual_address = 0xf00;
    link.client.table()->tls_section = tls;
    elf_link_hash_entry *d = link.client.entry("d");
    d->set_elf_type(STT_TLS);
    d->root.def_value = 8;
    elf_output_extsym_state state{false, false, false, &link.fl};
    ASSERT_TRUE(elf_link_output_extsym(&d->root.root, &state));
    // A relocatable output keeps section-relative values.
    EXPECT_EQ(link.pending(0).symbol.st_value, kind == 2 ? 8u : 0x1000u + 8 - 0xf00);
    EXPECT_EQ(elf_st_type(link.pending(0).symbol.st_info), STT_TLS);
  }
}

TEST(ElfOutputSymbols, CommonSymbolsCarryTheirAlignment) {
  FinalLink link(2);
  elf_link_hash_entry *h =
      elf_entry(tov_link_hash_lookup(link.client.info().link_table, "c", true, true, false));
  // The 3 is a power of two. A common symbol has no address yet, so its value carries the
  // alignment instead: 1 << 3 = 8. The entry points to this local, which therefore has to live
  // through both writes.
  tov_link_common_info common{3, &tov_com_section};
  h->root.type = TOV_LINK_SYM_COMMON;
  h->root.common = &common;
  h->root.common_size = 24;
  h->size = 24;
  h->set_elf_type(STT_OBJECT);
  h->set_ref_from_object();
  elf_output_extsym_state state{false, false, false, &link.fl};
  ASSERT_TRUE(elf_link_output_extsym(&h->root.root, &state));
  const Elf_Internal_Sym &s = link.pending(0).symbol;
  EXPECT_EQ(s.st_value, 8u);
  EXPECT_EQ(s.st_size, 24u);
  EXPECT_EQ(s.st_shndx, SHN_COMMON);
  EXPECT_EQ(elf_st_bind(s.st_info), STB_GLOBAL);
  // Relocatable output converts the type as the link asks.
  h->index = -1;
  link.client.info().common_type_conversion = 1;
  ASSERT_TRUE(elf_link_output_extsym(&h->root.root, &state));
  EXPECT_EQ(elf_st_type(link.pending(1).symbol.st_info), STT_COMMON);
}

TEST(ElfOutputSymbols, LocalSymbolReferencedByASharedLibraryFails) {
  struct Row {
    unsigned visibility;
    const char *text;
  } rows[] = {{STV_HIDDEN, "hidden"}, {STV_INTERNAL, "internal"}, {STV_DEFAULT, "local"}};
  // A shared library that needs a symbol cannot bind to one that was made local, so the local pass
  // has to fail. The message names the visibility, or says local when the visibility is the
  // default one, and names the input that defines the symbol.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    FinalLink link(0);
    ASSERT_TRUE(link.client.add(outsyms("dyn.o")));
    elf_link_hash_entry *f = link.client.entry("f");
    f->set_made_local();
    f->set_ref_from_shared();
    f->set_strong_ref_from_shared();
    f->set_visibility(r.visibility);
    elf_output_extsym_state state{false, true, false, &link.fl};
    EXPECT_FALSE(elf_link_output_extsym(&f->root.root, &state));
    EXPECT_TRUE(state.failed);
    EXPECT_TRUE(link.client.has_message(link.path + ": " + r.text + " symbol `f' in " +
                                        outsyms("dyn.o") + " is referenced by DSO"));
  }
}

TEST(ElfOutputSymbols, UndefinedReferencesOfSharedLibrariesAreReported) {
  struct Row {
    uint8_t policy;
    bool warn;
    bool regular_ref;
    const char *told;  // null: nothing
  } rows[] = {
      {0, false, false, "u from lib error"},
      {0, true, false, "u from lib warning"},
      {1, false, false, nullptr},
      {0, false, true, nullptr},  // a regular object's reference was reported already
  };
  // Policy 0 reports the reference and policy 1 ignores it. warn_unresolved lowers a report from
  // an error to a warning. A reference from a regular object suppresses the report here.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.policy * 100 + r.warn * 10 + r.regular_ref);
    FinalLink link(0);
    tov_link_callbacks callbacks = *link.client.info().callbacks;
    // Writes to a global because a captureless lambda is needed for the function pointer. It
    // records whether a file was passed, not which one.
    callbacks.undefined_reference = [](tov_link_info *, const char *name, tov *file, asection *,
                                       tov_vma, bool is_error) {
      g_undefined.push_back(std::string(name) + " from " + (file ? "lib" : "object") +
                            (is_error ? " error" : " warning"));
    };
    link.client.info().callbacks = &callbacks;
    link.client.info().unresolved_in_shared = r.policy;
    link.client.info().warn_unresolved = r.warn;
    g_undefined.clear();
    ASSERT_TRUE(link.client.add(elflink("libv.so")));
    elf_link_hash_entry *h =
        elf_entry(tov_link_hash_lookup(link.client.info().link_table, "u", true, true, false));
    h->root.type = TOV_LINK_SYM_UNDEFINED;
    // The file that the report names as the source of the reference. It is the shared library
    // added above, so the callback gets a non-null file and records lib.
    h->root.undef_owner = link.client.input(0);
    h->set_ref_from_shared();
    h->set_strong_ref_from_shared();
    h->set_ref_from_object(r.regular_ref);
    elf_output_extsym_state state{false, false, false, &link.fl};
    // Returns true even for the row reported as an error: the callback is told, and the pass
    // itself goes on so that further undefined symbols can be reported too.
    EXPECT_TRUE(elf_link_output_extsym(&h->root.root, &state));
    EXPECT_EQ(g_undefined, r.told ? std::vector<std::string>{r.told} : std::vector<std::string>{});
  }
}

}  // namespace
