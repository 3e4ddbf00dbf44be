// The fix-up of output relocations (final symbol indexes, the order by offset) and the
// order of the dynamic relocation section.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tests/tov/link/elf/reloc-test-vectors.h"

namespace {

// Builds relocation tables in memory, hands them to the library's fix-up or dynamic sort, and
// compares the decoded result with a written list. RelocBlock turns Rel values into external REL
// or RELA bytes and back through the output's own swap functions. OutputRelocs wraps such bytes as
// one section's relocation data for elf_link_adjust_relocs, with a symbol slot per relocation.
// DynamicRelocs spreads them over input sections chained by link orders for
// elf_link_sort_dynamic_relocs. The library changes the bytes in place, so the tests decode the
// same buffers after the call.
struct Rel {
  uint64_t offset;
  uint64_t symbol;
  unsigned type;
  int64_t addend = 0;
  bool operator==(const Rel &) const = default;
};

// gtest picks this up to print a failed comparison. The stream goes back to decimal after the
// offset, since hex would otherwise stay on for the symbol.
std::ostream &operator<<(std::ostream &os, const Rel &r) {
  return os << "{" << std::hex << r.offset << " sym " << std::dec << r.symbol << " type " << r.type
            << " addend " << r.addend << "}";
}

// External relocations of an output, REL or RELA by the entry size.
class RelocBlock {
 public:
  RelocBlock(ScratchOutput &out, bool rela) : out_(out), rela_(rela) {}
  unsigned entry_size() const { return rela_ ? out_.layout()->rela_size : out_.layout()->rel_size; }
  std::vector<tov_byte> encode(const std::vector<Rel> &rels) const {
    std::vector<tov_byte> bytes(rels.size() * entry_size());
    for (size_t i = 0; i < rels.size(); ++i) {
      // The type takes the low 8 bits and the symbol the bits above: symbol 0x123456 with type
      // 0x55 gives 0x12345655. A type above 0xff would spill into the symbol.
      Elf_Internal_Rela r{rels[i].offset, rels[i].symbol << 8 | rels[i].type, rels[i].addend};
      if (rela_)
        out_.layout()->swap_rela_out(out_.file, &r, bytes.data() + i * entry_size());
      else
        out_.layout()->swap_rel_out(out_.file, &r, bytes.data() + i * entry_size());
    }
    return bytes;
  }
  // Inverse of encode with one loss: a REL entry has no addend field, so an addend given to encode
  // comes back as 0.
  std::vector<Rel> decode(const tov_byte *bytes, size_t count) const {
    std::vector<Rel> rels;
    for (size_t i = 0; i < count; ++i) {
      Elf_Internal_Rela r{};
      if (rela_)
        out_.layout()->swap_rela_in(out_.file, bytes + i * entry_size(), &r);
      else
        out_.layout()->swap_rel_in(out_.file, bytes + i * entry_size(), &r);
      rels.push_back(
          {r.r_offset, r.r_info >> 8, static_cast<unsigned>(r.r_info & 0xff), r.r_addend});
    }
    return rels;
  }

 private:
  ScratchOutput &out_;
  bool rela_;
};

// One output section's relocations as the final link leaves them before the fix-up.
struct OutputRelocs {
  // The header and data point into bytes, so a copy of this struct would still refer to the first
  // one's buffer and free its slots a second time.
  OutputRelocs(ScratchOutput &out, bool rela, const std::vector<Rel> &rels)
      : block(out, rela), bytes(block.encode(rels)) {
    header.sh_type = rela ? SHT_RELA : SHT_REL;
    header.sh_entsize = block.entry_size();
    header.sh_size = bytes.size();
    header.contents = bytes.data();
    data.header = &header;
    data.count = static_cast<uint32_t>(rels.size());
    // One zeroed slot per relocation; a null slot means that the symbol number already in the
    // relocation is final. An empty list still gets one slot, so the request is not for zero
    // bytes. A fix-up with sorting releases the slots itself and leaves null here.
    data.symbol_entries = static_cast<elf_link_hash_entry **>(
        tov_zmalloc((rels.size() ? rels.size() : 1) * sizeof(elf_link_hash_entry *)));
  }
  ~OutputRelocs() { free(data.symbol_entries); }
  std::vector<Rel> now() const { return block.decode(bytes.data(), data.count); }

  // Must stay ahead of bytes: members are initialised in declaration order, and bytes is filled by
  // block.encode.
  RelocBlock block;
  std::vector<tov_byte> bytes;
  Elf_Internal_Shdr header{};
  tov_elf_section_reloc_data data{};
};

class AdjustRelocs : public testing::Test {
 protected:
  // The fix-up takes the final symbol number from index, so a test sets it directly instead of
  // writing out a symbol table.
  elf_link_hash_entry *entry(const char *name, int64_t index) {
    auto *h = elf_entry(tov_link_hash_lookup(client.info().link_table, name, true, true, false));
    h->index = index;
    return h;
  }
  ElfLinkClient client{test_double_little_target(), 0};
};

TEST_F(AdjustRelocs, GlobalSymbolsGetTheirFinalIndex) {
  ScratchOutput out("elf32-littlearm");
  ASSERT_NE(out.file, nullptr);
  asection *s = tov_add_section_with_flags(out.file, ".data", TOV_SF_FILE_DATA);
  // Slot 1 stays null, so symbol 9 must come through as written, while slots 0 and 2 replace the
  // 0. The index 0x123456 needs all three bytes of the symbol field.
  OutputRelocs r(out, false, {{0x10, 0, 2}, {0x14, 9, 3}, {0x18, 0, 0x55}});
  r.data.symbol_entries[0] = entry("a", 7);
  r.data.symbol_entries[2] = entry("b", 0x123456);
  int calls = update_relocs_calls();
  ASSERT_TRUE(elf_link_adjust_relocs(out.file, s, &r.data, false, &client.info()));
  EXPECT_EQ(r.now(), (std::vector<Rel>{{0x10, 7, 2}, {0x14, 9, 3}, {0x18, 0x123456, 0x55}}));
  EXPECT_EQ(update_relocs_calls(), calls + 1);
  // Without sorting the slots stay.
  EXPECT_NE(r.data.symbol_entries, nullptr);
}

TEST_F(AdjustRelocs, EqualOffsetsKeepTheirOrder) {
  // The first two are REL in either byte order; the third is handled as RELA, where the addends
  // have to travel with their entries.
  for (const char *vector : {"elf32-littlearm", "elf32-bigarm", "elf32-little"}) {
    SCOPED_TRACE(vector);
    ScratchOutput out(vector);
    ASSERT_NE(out.file, nullptr);
    asection *s = tov_add_section_with_flags(out.file, ".data", TOV_SF_FILE_DATA);
    bool rela = std::string(vector) == "elf32-little";
    // The symbols number the written order, so 2 before 4 at offset 0x8 and 1, 3, 6 at 0x10 show
    // that the sort is stable.
    OutputRelocs r(out, rela,
                   {{0x10, 1, 2, 11},
                    {0x8, 2, 2, 12},
                    {0x10, 3, 2, 13},
                    {0x8, 4, 2, 14},
                    {0x4, 5, 2, 15},
                    {0x10, 6, 2, 16}});
    ASSERT_TRUE(elf_link_adjust_relocs(out.file, s, &r.data, true, &client.info()));
    std::vector<Rel> expected = {{0x4, 5, 2, 15},  {0x8, 2, 2, 12},  {0x8, 4, 2, 14},
                                 {0x10, 1, 2, 11}, {0x10, 3, 2, 13}, {0x10, 6, 2, 16}};
    if (!rela)
      for (Rel &e : expected) e.addend = 0;
    EXPECT_EQ(r.now(), expected);
    // The slots no longer match the order: released.
    EXPECT_EQ(r.data.symbol_entries, nullptr);
  }
}

// 100,000 relocations in reverse order, two at each offset: the result is ordered by
// offset with each pair in its written order.
TEST_F(AdjustRelocs, HundredThousandReversedRelocations) {
  ScratchOutput out("elf32-littlearm");
  ASSERT_NE(out.file, nullptr);
  asection *s = tov_add_section_with_flags(out.file, ".data", TOV_SF_FILE_DATA);
  const uint64_t n = 100000;
  std::vector<Rel> rels;
  // The integer division comes first and pairs neighbours: i = 0 and 1 both give 49999 * 4 =
  // 199996, and i = 99998 and 99999 both give 0. The symbol records the written position.
  for (uint64_t i = 0; i < n; ++i) rels.push_back({(n - 1 - i) / 2 * 4, i, 2});
  OutputRelocs r(out, false, rels);
  ASSERT_TRUE(elf_link_adjust_relocs(out.file, s, &r.data, true, &client.info()));
  std::vector<Rel> now = r.now();
  ASSERT_EQ(now.size(), n);
  for (uint64_t k = 0; k < n; ++k) {
    // Offset k/2*4 was written by i = n-1-2*(k/2)-1 first, then by i = n-1-2*(k/2).
    uint64_t pair = k / 2;
    // For pair 0 this is 99998, so k = 0 expects symbol 99998 and k = 1 expects 99999. For the
    // last pair, 49999, it is 0.
    uint64_t first = n - 2 - 2 * pair;
    ASSERT_EQ(now[k].offset, pair * 4) << k;
    ASSERT_EQ(now[k].symbol, first + (k & 1)) << k;
  }
}

TEST_F(AdjustRelocs, SymbolRemovedByGarbageCollection) {
  // The client outlives both passes, so each one sets the options again and clears the messages
  // and error left by the one before.
  for (bool keep_exported : {false, true}) {
    SCOPED_TRACE(keep_exported);
    ScratchOutput out("elf32-littlearm");
    ASSERT_NE(out.file, nullptr);
    asection *s = tov_add_section_with_flags(out.file, ".data", TOV_SF_FILE_DATA);
    OutputRelocs r(out, false, {{0x10, 0, 2}});
    // An index of -2 marks a symbol that section garbage collection removed from the output.
    r.data.symbol_entries[0] = entry("gone", -2);
    client.info().gc_sections = 1;
    client.info().keep_exported_in_gc = keep_exported;
    client.clear_messages();
    tov_set_error(TOV_ERR_NONE);
    bool ok = elf_link_adjust_relocs(out.file, s, &r.data, false, &client.info());
    std::string file = out.file->filename;
    if (!keep_exported) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
      EXPECT_EQ(client.messages(),
                (std::vector<std::string>{
                    file + ":.data: error: relocation references symbol gone which was removed "
                           "by garbage collection",
                    file + ":.data: error: try relinking with --gc-keep-exported enabled"}));
    } else {
      // Kept, yet never given an index: a soft assertion, the relocation keeps symbol 0.
      EXPECT_TRUE(ok);
      EXPECT_EQ(r.now(), (std::vector<Rel>{{0x10, 0, 2}}));
    }
  }
}

// ---------------------------------------------------------------------------------------
// The dynamic relocation section

// ".rel.dyn" (or ".rela.dyn") of an output, filled from input sections of a dynamic file
// in link-order order.
class DynamicRelocs {
 public:
  // The entry form follows from the name alone: a name other than .rela.dyn, even .data, gives
  // REL. If a file fails to open, output_section stays null and add_input needs a target of its
  // own.
  DynamicRelocs(const char *vector, const char *name)
      : out(vector), dynobj(vector), block(out, std::string(name) == ".rela.dyn") {
    if (!out.file || !dynobj.file) return;
    output_section = tov_add_section_with_flags(out.file, name, TOV_SF_FILE_DATA);
  }
  // Appends one input to an output section: placed at the present end, the output grown, a link
  // order chained on. A size other than the default cuts the encoded bytes or pads them with
  // zeros, which makes sections that do not fit the entry size.
  asection *add_input(const char *name, const std::vector<Rel> &rels, asection *to = nullptr,
                      size_t size = ~size_t{0}) {
    if (!to) to = output_section;
    storage.push_back(block.encode(rels));
    std::vector<tov_byte> &bytes = storage.back();
    if (size != ~size_t{0}) bytes.resize(size);
    asection *in = tov_add_section_with_flags(dynobj.file, name, TOV_SF_FILE_DATA);
    in->size = bytes.size();
    in->contents = bytes.data();
    in->destination_section = to;
    // Read before the output grows: with three 8-byte entries in the first input, the second one
    // starts at 24.
    in->offset_in_destination = to->size;
    to->size += bytes.size();
    orders.push_back(std::make_unique<tov_link_order>());
    tov_link_order *o = orders.back().get();
    o->kind = TOV_LINK_ORDER_INDIRECT;
    o->input_section = in;
    o->size = in->size;
    (to->last_link_order ? to->last_link_order->next : to->first_link_order) = o;
    to->last_link_order = o;
    inputs.push_back(in);
    return in;
  }
  std::vector<Rel> contents(asection *in) const {
    return block.decode(in->contents, in->size / block.entry_size());
  }
  // Places each input by its offset in the output, not by the order of adding, because the sort
  // may move inputs. Inputs sent to another output section are left out.
  std::vector<Rel> whole() const {
    std::vector<Rel> all(output_section->size / block.entry_size());
    for (asection *in : inputs) {
      if (in->destination_section != output_section) continue;
      std::vector<Rel> part = contents(in);
      std::copy(part.begin(), part.end(),
                all.begin() + static_cast<long>(in->offset_in_destination / block.entry_size()));
    }
    return all;
  }
  // The inputs' bytes belong to storage, which is destroyed before dynobj. Clearing the pointers
  // here keeps that file from being closed with contents that point to freed memory.
  ~DynamicRelocs() {
    for (asection *in : inputs) in->contents = nullptr;
  }

  ElfLinkClient client{test_double_little_target(), 3};
  ScratchOutput out, dynobj;
  RelocBlock block;
  asection *output_section = nullptr;
  std::vector<std::vector<tov_byte>> storage;
  std::vector<std::unique_ptr<tov_link_order>> orders;
  std::vector<asection *> inputs;
};

TEST(SortDynamicRelocs, RelativeFirstThenGroupedBySymbol) {
  for (const char *name : {".rel.dyn", ".rela.dyn"}) {
    SCOPED_TRACE(name);
    DynamicRelocs d("elf32-littlearm", name);
    ASSERT_NE(d.output_section, nullptr);
    d.storage.reserve(4);
    // Symbols 5 and 3 have relocations in both inputs, so their groups come out right only if the
    // two inputs are sorted as one table and written back across the boundary.
    asection *a =
        d.add_input("a", {{0x100, 5, kArmAbs32}, {0x40, 0, kArmRelative}, {0x200, 3, kArmGlobDat}});
    asection *b = d.add_input(
        "b",
        {{0x20, 0, kArmRelative}, {0x80, 3, kArmAbs32}, {0x10, 5, kArmAbs32}, {0x30, 9, kArmCopy}});
    asection *sorted = nullptr;
    EXPECT_EQ(elf_link_sort_dynamic_relocs(d.out.file, &d.client.info(), &sorted), 2u);
    EXPECT_EQ(sorted, d.output_section);
    // Relative ones by offset; then class 0 by the offset of each symbol's first
    // relocation (symbol 5 at 0x10 before symbol 3 at 0x80); the copy last.
    std::vector<Rel> expected = {{0x20, 0, kArmRelative}, {0x40, 0, kArmRelative},
                                 {0x10, 5, kArmAbs32},    {0x100, 5, kArmAbs32},
                                 {0x80, 3, kArmAbs32},    {0x200, 3, kArmGlobDat},
                                 {0x30, 9, kArmCopy}};
    EXPECT_EQ(d.whole(), expected);
    // The inputs keep their places and only entries move between them; b still starts after the
    // three entries of a.
    EXPECT_EQ(a->offset_in_destination, 0u);
    EXPECT_EQ(b->offset_in_destination, 3u * d.block.entry_size());
    // The count is what DT_RELCOUNT gives: exactly the leading relative relocations.
    size_t leading = 0;
    while (leading < expected.size() && d.whole()[leading].type == kArmRelative) ++leading;
    EXPECT_EQ(leading, 2u);
  }
}

TEST(SortDynamicRelocs, PltRelocationsGoLast) {
  DynamicRelocs d("elf32-littlearm", ".rel.dyn");
  ASSERT_NE(d.output_section, nullptr);
  d.storage.reserve(4);
  // Added first, at offset 0, so that only the sort can bring it to the end.
  asection *plt = d.add_input("plt", {{0x300, 7, kArmJumpSlot}, {0x304, 6, kArmJumpSlot}});
  asection *a = d.add_input("a", {{0x10, 5, kArmAbs32}, {0x40, 0, kArmRelative}});
  d.client.table()->plt_reloc_section = plt;
  asection *sorted = nullptr;
  EXPECT_EQ(elf_link_sort_dynamic_relocs(d.out.file, &d.client.info(), &sorted), 1u);
  d.client.table()->plt_reloc_section = nullptr;
  // The PLT input's order moved to the end of the list: its relocations follow the
  // others (each symbol's group by its first offset).
  EXPECT_EQ(d.output_section->first_link_order->input_section, a);
  EXPECT_EQ(d.output_section->last_link_order->input_section, plt);
  EXPECT_EQ(d.output_section->last_link_order->next, nullptr);
  EXPECT_EQ(a->offset_in_destination, 0u);
  EXPECT_EQ(plt->offset_in_destination, 16u);
  EXPECT_EQ(d.contents(a), (std::vector<Rel>{{0x40, 0, kArmRelative}, {0x10, 5, kArmAbs32}}));
  EXPECT_EQ(d.contents(plt),
            (std::vector<Rel>{{0x300, 7, kArmJumpSlot}, {0x304, 6, kArmJumpSlot}}));
}

TEST(SortDynamicRelocs, SectionsThatCannotBeSorted) {
  // REL entries have 8 bytes and RELA entries 12. A size of 16 is whole only in the first and 12
  // only in the second, so the two inputs disagree; 10 is whole in neither.
  struct Case {
    const char *what;
    size_t rel_size, rela_size;  // bytes of one input of each; 0 none
    const char *message;
  } cases[] = {
      {"in more than one size", 16, 12, "unable to sort relocs - they are in more than one size"},
      {"of an unknown size", 10, 12, "unable to sort relocs - they are of an unknown size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DynamicRelocs d("elf32-littlearm", ".rel.dyn");
    ASSERT_NE(d.output_section, nullptr);
    asection *rela = tov_add_section_with_flags(d.out.file, ".rela.dyn", TOV_SF_FILE_DATA);
    d.storage.reserve(4);
    d.add_input("r1", {{0x10, 0, kArmRelative}, {0x14, 0, kArmRelative}}, nullptr, c.rel_size);
    d.add_input("r2", {{0x20, 0, kArmRelative}}, rela, c.rela_size);
    d.client.clear_messages();
    asection *sorted = nullptr;
    EXPECT_EQ(elf_link_sort_dynamic_relocs(d.out.file, &d.client.info(), &sorted), 0u);
    EXPECT_EQ(sorted, nullptr);
    ASSERT_FALSE(d.client.messages().empty());
    EXPECT_EQ(d.client.messages().back(), std::string(d.out.file->filename) + ": " + c.message);
  }
}

TEST(SortDynamicRelocs, NothingToSort) {
  {
    // No dynamic relocation section at all.
    DynamicRelocs d("elf32-littlearm", ".data");
    asection *sorted = nullptr;
    EXPECT_EQ(elf_link_sort_dynamic_relocs(d.out.file, &d.client.info(), &sorted), 0u);
    EXPECT_EQ(sorted, nullptr);
  }
  {
    // The inputs do not make up the section's size.
    DynamicRelocs d("elf32-littlearm", ".rel.dyn");
    d.storage.reserve(2);
    asection *a = d.add_input("a", {{0x10, 5, kArmAbs32}, {0x8, 0, kArmRelative}});
    // The output now claims 24 bytes while its one input covers 16. The sort gives up and must
    // leave the entries in their written order.
    d.output_section->size += 8;
    asection *sorted = nullptr;
    EXPECT_EQ(elf_link_sort_dynamic_relocs(d.out.file, &d.client.info(), &sorted), 0u);
    EXPECT_EQ(sorted, nullptr);
    EXPECT_EQ(d.contents(a), (std::vector<Rel>{{0x10, 5, kArmAbs32}, {0x8, 0, kArmRelative}}));
  }
  {
    // An input whose contents are not in memory.
    DynamicRelocs d("elf32-littlearm", ".rel.dyn");
    d.storage.reserve(2);
    d.add_input("a", {{0x10, 5, kArmAbs32}});
    asection *b = d.add_input("b", {{0x8, 0, kArmRelative}});
    // The bytes stay owned by storage; the section alone looks as if it had not been read in.
    b->contents = nullptr;
    asection *sorted = nullptr;
    EXPECT_EQ(elf_link_sort_dynamic_relocs(d.out.file, &d.client.info(), &sorted), 0u);
    EXPECT_EQ(sorted, nullptr);
  }
}

}  // namespace
