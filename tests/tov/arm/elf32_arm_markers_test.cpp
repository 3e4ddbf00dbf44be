// Mapping symbols of linker-made code: the PLT header and entries of every variant, the
// glue sections, stubs from a hand-filled stub table, and the local ".iplt" entries, each
// written through a capturing output routine into sections of an ARM link's output; then
// links by tov_link, read back with the library: a static one whose ".iplt" and input
// sections without mapping symbols carry them, one with a branch stub, and a dynamic one
// whose PLT carries them and its "@plt" symbols.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arm/arm_link_fixture.h"
#include "tests/tov/arm/arm_linked_file.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/arm/elf32-arm-final.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-attrs.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

struct Written {
  std::string name;
  uint64_t value;
  uint64_t size;
  unsigned info;
  bool operator==(const Written &o) const {
    return name == o.name && value == o.value && size == o.size && info == o.info;
  }
};

std::ostream &operator<<(std::ostream &os, const Written &w) {
  return os << w.name << "@" << std::hex << w.value << std::dec << "/" << w.size << "/" << w.info;
}

int capture(void *data, const char *name, Elf_Internal_Sym *sym, asection *,
            elf_link_hash_entry *) {
  static_cast<std::vector<Written> *>(data)->push_back(
      {name, sym->st_value, sym->st_size, sym->st_info});
  return 1;
}

// A mapping symbol of a section at `vma`.
Written mark(const char *name, uint64_t vma) { return {name, vma, 0, 0}; }

constexpr tov_vma kPlt = 0x8000, kIplt = 0x9000, kGlue = 0xa000, kStubs = 0xb000;

// An ARM link table with its output, whose linker-made sections stand for themselves in
// the output with ELF indexes of their own.
class MarkerLink {
 public:
  explicit MarkerLink(unsigned kind = 0) : client_(&elf32_littlearm_target, kind, "markers") {
    table_ = elf32_arm_table_of(&client_.info());
    if (table_) table_->elf.dynamic_file = client_.output();
  }
  bool ok() const { return table_ != nullptr; }
  elf32_arm_link_table *table() { return table_; }
  tov_link_info &info() { return client_.info(); }
  ElfLinkClient &client() { return client_; }

  asection *section(const char *name, tov_vma vma, uint64_t size) {
    asection *s =
        tov_create_section_with_flags(client_.output(), name,
                                      TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_CODE |
                                          TOV_SF_FILE_DATA | TOV_SF_MADE_BY_LINKER);
    s->virtual_address = vma;
    s->size = size;
    s->destination_section = s;
    elf_section_info_of(s)->elf_index = ++index_;
    return s;
  }
  void thumb_only() { tov_elf_add_attribute_int(client_.output(), ELF_ATTR_VENDOR_PROC, 7, 'M'); }
  elf32_arm_marker_context context(asection *s) {
    return elf32_arm_marker_context{&client_.info(), &written, capture, s};
  }
  bool all() {
    return elf32_arm_emit_marker_symbols(client_.output(), &client_.info(), &written, capture);
  }

  std::vector<Written> written;

 private:
  ElfLinkClient client_;
  elf32_arm_link_table *table_ = nullptr;
  unsigned index_ = 0;
};

enum class Variant { plain, thumb_only, nacl, vxworks, vxworks_pic, fdpic, fdpic_thumb, fdpic_now };

void set_up(MarkerLink &link, Variant v) {
  elf32_arm_link_table *t = link.table();
  switch (v) {
    case Variant::plain:
      break;
    case Variant::thumb_only:
      link.thumb_only();
      break;
    case Variant::nacl:
      t->plt_header_size = 64;
      t->plt_entry_size = 16;
      break;
    case Variant::vxworks:
    case Variant::vxworks_pic:
      t->use_rel = false;
      t->plt_entry_size = 24;
      break;
    case Variant::fdpic:
    case Variant::fdpic_now:
      t->fdpic = 1;
      t->plt_header_size = 0;
      t->plt_entry_size = v == Variant::fdpic ? 40 : 20;
      break;
    case Variant::fdpic_thumb:
      link.thumb_only();
      t->fdpic = 1;
      t->plt_header_size = 0;
      t->plt_entry_size = 40;
      break;
  }
}

struct EntryCase {
  const char *name;
  Variant variant;
  bool in_iplt;
  uint64_t offset;  // -1 none
  int64_t thumb_refs;
  std::vector<std::pair<const char *, uint64_t>> expected;  // symbol and offset in its section
};

const EntryCase kEntryCases[] = {
    {"first ARM entry after the header", Variant::plain, false, 20, 0, {{"$a", 20}}},
    {"later ARM entries continue the run", Variant::plain, false, 32, 0, {}},
    {"ARM entry behind a Thumb stub", Variant::plain, false, 48, 1, {{"$t", 44}, {"$a", 48}}},
    {"first .iplt entry starts the run", Variant::plain, true, 0, 0, {{"$a", 0}}},
    {"later .iplt entry", Variant::plain, true, 12, 0, {}},
    {"first .iplt entry behind a Thumb stub", Variant::plain, true, 4, 1, {{"$t", 0}, {"$a", 4}}},
    {"no entry", Variant::plain, false, ~uint64_t{0}, 0, {}},
    {"Thumb-only entry", Variant::thumb_only, false, 32, 1, {{"$t", 32}}},
    {"bit 0 of the offset is ignored", Variant::thumb_only, false, 49, 0, {{"$t", 48}}},
    {"NaCl entry", Variant::nacl, false, 80, 0, {{"$a", 80}}},
    {"VxWorks entry",
     Variant::vxworks,
     false,
     16,
     0,
     {{"$a", 16}, {"$d", 24}, {"$a", 28}, {"$d", 36}}},
    {"FDPIC entry", Variant::fdpic, false, 40, 0, {{"$a", 40}, {"$d", 56}, {"$a", 64}}},
    {"FDPIC entry behind a Thumb stub",
     Variant::fdpic,
     false,
     44,
     1,
     {{"$t", 40}, {"$a", 44}, {"$d", 60}, {"$a", 68}}},
    {"FDPIC Thumb-only entry",
     Variant::fdpic_thumb,
     false,
     0,
     0,
     {{"$t", 0}, {"$d", 16}, {"$t", 24}}},
    {"FDPIC bind-now entry", Variant::fdpic_now, false, 20, 0, {{"$a", 20}, {"$d", 36}}},
};

TEST(ArmMarkers, PltEntriesOfEachVariant) {
  for (const EntryCase &c : kEntryCases) {
    SCOPED_TRACE(c.name);
    MarkerLink link;
    ASSERT_TRUE(link.ok());
    set_up(link, c.variant);
    asection *plt = link.section(".plt", kPlt, 256);
    link.table()->elf.plt_section = plt;
    asection *iplt = link.section(".iplt", kIplt, 256);
    elf32_arm_marker_context ctx = link.context(nullptr);
    elf32_arm_plt_refs refs{c.thumb_refs, 0, 0, 0};
    tov_vma offset = c.offset;
    ASSERT_TRUE(elf32_arm_emit_plt_markers(&ctx, c.in_iplt, &offset, &refs));
    std::vector<Written> expected;
    const tov_vma base = c.in_iplt ? kIplt : kPlt;
    for (const auto &[name, at] : c.expected) expected.push_back(mark(name, base + at));
    EXPECT_EQ(link.written, expected);
    // Each is recorded in the map of its section.
    const elf32_arm_section_info *info = elf32_arm_section_data_of(c.in_iplt ? iplt : plt);
    ASSERT_NE(info, nullptr);
    const uint32_t mapped = info->link ? info->link->map_count : 0;
    ASSERT_EQ(mapped, c.expected.size());
    for (uint32_t i = 0; i < mapped; ++i) {
      EXPECT_EQ(info->link->map[i].vma, c.expected[i].second);
      EXPECT_EQ(info->link->map[i].type, c.expected[i].first[1]);
    }
  }
}

struct HeaderCase {
  const char *name;
  Variant variant;
  unsigned kind;  // the output kind
  std::vector<std::pair<const char *, uint64_t>> expected;
};

const HeaderCase kHeaderCases[] = {
    {"ARM", Variant::plain, 0, {{"$a", 0}, {"$d", 16}}},
    {"Thumb-only", Variant::thumb_only, 0, {{"$t", 0}, {"$d", 12}, {"$t", 16}}},
    {"NaCl", Variant::nacl, 0, {{"$a", 0}}},
    {"VxWorks executable", Variant::vxworks, 0, {{"$a", 0}, {"$d", 12}}},
    {"VxWorks shared library", Variant::vxworks_pic, 3, {}},
    {"FDPIC", Variant::fdpic, 0, {}},
};

// The whole hook over a link whose only linker-made code is a ".plt" header.
TEST(ArmMarkers, PltHeaderOfEachVariant) {
  for (const HeaderCase &c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    MarkerLink link(c.kind);
    ASSERT_TRUE(link.ok());
    set_up(link, c.variant);
    link.table()->elf.plt_section = link.section(".plt", kPlt, 20);
    ASSERT_TRUE(link.all());
    std::vector<Written> expected;
    for (const auto &[name, at] : c.expected) expected.push_back(mark(name, kPlt + at));
    EXPECT_EQ(link.written, expected);
  }
}

TEST(ArmMarkers, NaClIpltHeader) {
  MarkerLink link;
  ASSERT_TRUE(link.ok());
  set_up(link, Variant::nacl);
  link.section(".iplt", kIplt, 64);
  ASSERT_TRUE(link.all());
  EXPECT_EQ(link.written, std::vector<Written>{mark("$a", kIplt)});
}

struct GlueCase {
  const char *name;
  unsigned kind;
  bool use_blx, pic_veneer;
  uint64_t arm_glue, thumb_glue, bx_glue;
  std::vector<std::pair<const char *, uint64_t>> expected;  // offsets from kGlue; per section
};

// The three sections lie at kGlue, kGlue + 0x100 and kGlue + 0x200.
const GlueCase kGlueCases[] = {
    {"ARM-to-Thumb glue, 12-byte entries",
     0,
     false,
     false,
     24,
     0,
     0,
     {{"$a", 0}, {"$d", 8}, {"$a", 12}, {"$d", 20}}},
    {"with BLX, 8-byte entries",
     0,
     true,
     false,
     16,
     0,
     0,
     {{"$a", 0}, {"$d", 4}, {"$a", 8}, {"$d", 12}}},
    {"PIC links, 16-byte entries", 1, false, false, 16, 0, 0, {{"$a", 0}, {"$d", 12}}},
    {"PIC veneers, 16-byte entries", 0, true, true, 16, 0, 0, {{"$a", 0}, {"$d", 12}}},
    {"Thumb-to-ARM glue",
     0,
     false,
     false,
     0,
     16,
     0,
     {{"$t", 0x100}, {"$a", 0x104}, {"$t", 0x108}, {"$a", 0x10c}}},
    {"BX veneers", 0, false, false, 0, 0, 24, {{"$a", 0x200}}},
};

TEST(ArmMarkers, GlueSections) {
  for (const GlueCase &c : kGlueCases) {
    SCOPED_TRACE(c.name);
    MarkerLink link(c.kind);
    ASSERT_TRUE(link.ok());
    elf32_arm_link_table *t = link.table();
    t->glue_owner = link.client().output();
    t->use_blx = c.use_blx;
    t->pic_veneer = c.pic_veneer;
    t->arm_glue_size = c.arm_glue;
    t->thumb_glue_size = c.thumb_glue;
    t->bx_glue_size = c.bx_glue;
    link.section(".glue_7", kGlue, c.arm_glue);
    link.section(".glue_7t", kGlue + 0x100, c.thumb_glue);
    link.section(".v4_bx", kGlue + 0x200, c.bx_glue);
    ASSERT_TRUE(link.all());
    std::vector<Written> expected;
    for (const auto &[name, at] : c.expected) expected.push_back(mark(name, kGlue + at));
    EXPECT_EQ(link.written, expected);
  }
}

// Stub templates written by hand, as the stub table holds them.
const elf32_arm_stub_insn kLongAbs[] = {{0xe51ff004, STUB_INSN_ARM, 0, 0},
                                        {0, STUB_INSN_DATA, R_ARM_ABS32, 0}};
const elf32_arm_stub_insn kV4tThumbToArm[] = {{0x4778, STUB_INSN_THUMB16, 0, 0},
                                              {0xe7fd, STUB_INSN_THUMB16, 0, 0},
                                              {0xe51ff004, STUB_INSN_ARM, 0, 0},
                                              {0, STUB_INSN_DATA, R_ARM_ABS32, 0}};
const elf32_arm_stub_insn kThumb2[] = {{0xf85ff000, STUB_INSN_THUMB32, 0, 0},
                                       {0, STUB_INSN_DATA, R_ARM_ABS32, 0}};
const elf32_arm_stub_insn kGateway[] = {{0xe97fe97f, STUB_INSN_THUMB32, 0, 0},
                                        {0xf000b800, STUB_INSN_THUMB32, 30, -4}};
const elf32_arm_stub_insn kDataFirst[] = {{0, STUB_INSN_DATA, 0, 0},
                                          {0xe51ff004, STUB_INSN_ARM, 0, 0}};

TEST(ArmMarkers, StubsGetTheirNameAndMappingSymbols) {
  MarkerLink link;
  ASSERT_TRUE(link.ok());
  link.table()->stub_file = link.client().output();
  asection *stubs = link.section(".text.__stub", kStubs, 64);
  asection *other = link.section(".text.other.__stub", kStubs + 0x100, 8);
  ASSERT_NE(armtest::add_stub(link.table(), "abs", stubs, 0, ARM_STUB_LONG_ABS, kLongAbs, 2, 8),
            nullptr);
  ASSERT_NE(armtest::add_stub(link.table(), "v4t", stubs, 8, ARM_STUB_LONG_V4T_THUMB_TO_ARM,
                              kV4tThumbToArm, 4, 12),
            nullptr);
  ASSERT_NE(armtest::add_stub(link.table(), "t2", other, 0, ARM_STUB_LONG_THUMB2, kThumb2, 2, 8),
            nullptr);

  // One section's stubs, through the traversal callback.
  elf32_arm_marker_context ctx = link.context(stubs);
  auto *abs = reinterpret_cast<elf32_arm_stub_entry *>(
      tov_hash_lookup(&link.table()->stub_hash, "abs", false, false));
  auto *t2 = reinterpret_cast<elf32_arm_stub_entry *>(
      tov_hash_lookup(&link.table()->stub_hash, "t2", false, false));
  ASSERT_TRUE(elf32_arm_emit_stub_markers(t2, &ctx));  // in the other section: nothing
  EXPECT_TRUE(link.written.empty());
  ASSERT_TRUE(elf32_arm_emit_stub_markers(abs, &ctx));
  const std::vector<Written> abs_symbols = {
      {"abs", kStubs, 8, STT_FUNC}, mark("$a", kStubs), mark("$d", kStubs + 4)};
  EXPECT_EQ(link.written, abs_symbols);

  // The whole hook: every stub of every stub section; Thumb stubs' symbols have bit 0.
  link.written.clear();
  ASSERT_TRUE(link.all());
  std::map<std::string, std::vector<Written>> by_stub;
  std::string current;
  for (const Written &w : link.written) {
    if (w.name[0] != '$') current = w.name;
    by_stub[current].push_back(w);
  }
  EXPECT_EQ(by_stub["abs"], abs_symbols);
  EXPECT_EQ(by_stub["v4t"], (std::vector<Written>{{"v4t", kStubs + 9, 12, STT_FUNC},
                                                  mark("$t", kStubs + 8),
                                                  mark("$a", kStubs + 12),
                                                  mark("$d", kStubs + 16)}));
  EXPECT_EQ(by_stub["t2"], (std::vector<Written>{{"t2", kStubs + 0x101, 8, STT_FUNC},
                                                 mark("$t", kStubs + 0x100),
                                                 mark("$d", kStubs + 0x104)}));
}

TEST(ArmMarkers, GatewayStubDefinesItsEntryFunction) {
  MarkerLink link;
  ASSERT_TRUE(link.ok());
  asection *stubs = link.section(".gnu.sgstubs", kStubs, 32);
  elf32_arm_stub_entry *stub =
      armtest::add_stub(link.table(), "gw", stubs, 8, ARM_STUB_CMSE_SECURE_GATEWAY, kGateway, 2, 8);
  ASSERT_NE(stub, nullptr);
  elf_link_hash_entry *entry =
      elf_entry(tov_link_hash_lookup(link.info().link_table, "entry", true, true, false));
  ASSERT_NE(entry, nullptr);
  entry->root.type = TOV_LINK_SYM_DEFINED;
  stub->symbol = elf32_arm_entry(entry);
  elf32_arm_marker_context ctx = link.context(stubs);
  ASSERT_TRUE(elf32_arm_emit_stub_markers(stub, &ctx));
  EXPECT_EQ(link.written, std::vector<Written>{mark("$t", kStubs + 8)});
  EXPECT_EQ(entry->root.def_section, stubs);
  EXPECT_EQ(entry->root.def_value, 8u);
  EXPECT_EQ(entry->size, 8u);
}

TEST(ArmMarkers, StubBeginningWithDataIsRefused) {
  MarkerLink link;
  ASSERT_TRUE(link.ok());
  asection *stubs = link.section(".text.__stub", kStubs, 8);
  elf32_arm_stub_entry *stub =
      armtest::add_stub(link.table(), "bad", stubs, 0, ARM_STUB_LONG_ABS, kDataFirst, 2, 8);
  ASSERT_NE(stub, nullptr);
  elf32_arm_marker_context ctx = link.context(stubs);
  EXPECT_FALSE(elf32_arm_emit_stub_markers(stub, &ctx));
  EXPECT_TRUE(link.written.empty());
}

// An input whose symbol table grew after its local arrays were made is refused.
TEST(ArmMarkers, MoreLocalSymbolsThanTheArraysFail) {
  MarkerLink link;
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(link.client().add(std::string(MARKER_FIXTURES) + "/iplt.o"));
  tov *input = link.client().input(0);
  ASSERT_TRUE(elf32_arm_make_local_symbol_arrays(input));
  elf32_arm_file_data *arm = elf32_arm_data_of(input);
  ASSERT_NE(arm, nullptr);
  const uint64_t locals = arm->local_count;
  ASSERT_GT(locals, 1u);
  arm->local_count = locals - 1;
  link.section(".iplt", kIplt, 12);
  EXPECT_FALSE(link.all());
  const std::string expected = std::string(input->filename) +
                               ": Number of symbols in input file has increased from " +
                               std::to_string(locals - 1) + " to " + std::to_string(locals) + "\n";
  bool found = false;
  // The client keeps each message without its final newline.
  for (const std::string &m : link.client().messages()) found |= m + "\n" == expected;
  EXPECT_TRUE(found) << expected;
}

// A linked file read back with the library: its sections and symbols by section.
class Linked : public armtest::LinkedFile {
 public:
  explicit Linked(const std::string &path) : LinkedFile(path) {}
  // The mapping symbols of a section: (address, name), in address order.
  std::vector<std::pair<uint64_t, std::string>> mapping(const char *section) const {
    std::vector<std::pair<uint64_t, std::string>> m;
    for (const auto &s : symbols_)
      if (s.section == section && armtest::is_mapping_symbol(s.name))
        m.push_back({s.address, s.name.substr(0, 2)});
    std::sort(m.begin(), m.end());
    return m;
  }
};

// A static link with two ".iplt" entries (a local indirect function's, then a global
// one's): ARM code from the start of ".iplt", and "$d" at the start of the input section
// that had no mapping symbols.
TEST(ArmMarkers, StaticLinkMarksIpltAndUnmarkedInputs) {
  const std::string dir = testrun::scratch_dir("arm-markers");
  const std::string out = dir + "/iplt.out", map = dir + "/iplt.map";
  testrun::Result r =
      testrun::run(TOV_LINK_PATH, {"--target", "elf32-littlearm", "-static", "-o", out, "--map",
                                   map, std::string(MARKER_FIXTURES) + "/iplt.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  Linked linked(out);
  ASSERT_TRUE(linked.ok());
  const asection *iplt = linked.section(".iplt");
  ASSERT_NE(iplt, nullptr);
  ASSERT_EQ(iplt->size, 24u);  // two 12-byte ARM entries
  using Marks = std::vector<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(linked.mapping(".iplt"), (Marks{{iplt->virtual_address, "$a"}}));
  // The global function's canonical address is its entry, the second one.
  EXPECT_EQ(linked.address_of("f"), iplt->virtual_address + 12);
  // .rodata holds only the unmarked input section, at its start.
  const asection *rodata = linked.section(".rodata");
  ASSERT_NE(rodata, nullptr);
  EXPECT_EQ(linked.mapping(".rodata"), (Marks{{rodata->virtual_address, "$d"}}));
  // The code keeps the assembler's own: ARM code, then the literal pool.
  const Marks text = linked.mapping(".text");
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0].second, "$a");
  EXPECT_EQ(text[1].second, "$d");
}

// A dynamic executable calling two functions of a shared library: the ARM PLT header
// ("$a", its data word "$d"), the first entry ("$a"), the second behind a Thumb stub
// ("$t", "$a"); each entry has its "@plt" symbol, the stubbed one at its stub.
TEST(ArmMarkers, DynamicLinkMarksItsPlt) {
  const std::string dir = testrun::scratch_dir("arm-markers");
  const std::string lib = dir + "/libplt.so", out = dir + "/plt.out";
  testrun::Result r =
      testrun::run(TOV_LINK_PATH, {"--target", "elf32-littlearm", "-shared", "-soname", "libplt.so",
                                   "-o", lib, std::string(MARKER_FIXTURES) + "/plt-lib.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = testrun::run(TOV_LINK_PATH, {"--target", "elf32-littlearm", "-o", out,
                                   std::string(MARKER_FIXTURES) + "/plt-main.o", lib});
  ASSERT_EQ(r.status, 0) << r.err;
  Linked linked(out);
  ASSERT_TRUE(linked.ok());
  const asection *plt = linked.section(".plt");
  ASSERT_NE(plt, nullptr);
  ASSERT_EQ(plt->size, 20u + 12 + 16);
  const uint64_t p = plt->virtual_address;
  using Marks = std::vector<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(linked.mapping(".plt"),
            (Marks{{p, "$a"}, {p + 16, "$d"}, {p + 20, "$a"}, {p + 32, "$t"}, {p + 36, "$a"}}));

  EXPECT_EQ(linked.synthetic_symbols(),
            (std::map<std::string, uint64_t>{{"libf@plt", 20}, {"libf2@plt", 32}}));
}

// A stub of a real link: a local function symbol of the stub's name at the stub, "$a"
// over its ARM code and "$d" over its address word.
TEST(ArmMarkers, StaticLinkMarksItsStubs) {
  const std::string dir = testrun::scratch_dir("arm-markers");
  const std::string out = dir + "/stub.out";
  testrun::Result r = testrun::run(TOV_LINK_PATH, {"--target", "elf32-littlearm", "-static", "-o",
                                                   out, std::string(MARKER_FIXTURES) + "/stub.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  Linked linked(out);
  ASSERT_TRUE(linked.ok());
  const uint64_t stub = linked.address_of("__tf_from_arm");
  ASSERT_NE(stub, ~uint64_t{0});
  using Marks = std::vector<std::pair<uint64_t, std::string>>;
  Marks in_stub;
  for (const auto &m : linked.mapping(".text"))
    if (m.first >= stub) in_stub.push_back(m);
  EXPECT_EQ(in_stub, (Marks{{stub, "$a"}, {stub + 4, "$d"}}));
}

}  // namespace
