// Section placement, merging and the layout of tov_link's ELF links: the rule table, the
// kept sections through the garbage collection, the merge through the generic ELF
// vectors' slot, the output records of a small link, and a layout run again.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tests/tov/link/tov_link_layout.h"
#include "tov/elf/elf-tov.h"
#include "tov/section.h"

namespace {

std::string layout_fixture(const char *name) { return std::string(LAYOUT_FIXTURES) + "/" + name; }
std::string section_fixture(const char *name) { return std::string(SECTION_FIXTURES) + "/" + name; }

std::string scratch(const char *name) {
  return std::string(TOV_TEST_DATA_DIR) + "/" + name + "." + std::to_string(getpid());
}

using row = std::vector<std::string>;

struct map_run {
  int status;
  std::string err;
  std::vector<row> sections, outputs, symbols;
};

// tov_link over the three layout fixtures with OPTIONS; the map's section and output
// records.
map_run run_link(const std::string &options, const char *more = nullptr) {
  std::string map = scratch("layout.map"), err = scratch("layout.err");
  std::string command = std::string(TOV_LINK_PATH) + " --target elf32-testarm " + options +
                        " --map " + map + " " + layout_fixture("laystart.o") + " " +
                        layout_fixture("laymain.o") + " " + layout_fixture("layother.o") +
                        (more ? " " + layout_fixture(more) : std::string()) + " 2>" + err;
  int raw = system(command.c_str());
  map_run out{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", {}, {}, {}};
  std::ifstream e(err);
  std::stringstream text;
  text << e.rdbuf();
  out.err = text.str();
  std::ifstream in(map);
  for (std::string line; std::getline(in, line);) {
    row fields;
    std::stringstream s(line);
    for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
    if (fields.empty()) continue;
    if (fields[0] == "section") out.sections.push_back(fields);
    if (fields[0] == "output") out.outputs.push_back(fields);
    if (fields[0] == "symbol") out.symbols.push_back(fields);
  }
  remove(map.c_str());
  remove(err.c_str());
  return out;
}

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const row *section_row(const map_run &r, const std::string &file, const std::string &name) {
  for (const row &s : r.sections)
    if (base_name(s[1]) == file && s[2] == name) return &s;
  return nullptr;
}

unsigned long long hex(const std::string &text) { return strtoull(text.c_str(), nullptr, 16); }

// The total size of the input sections of a name with the given status.
unsigned long long total(const map_run &r, const std::string &name, const char *status) {
  unsigned long long sum = 0;
  for (const row &s : r.sections)
    if (s[2] == name && (!status || s[6] == status)) sum += hex(s[5]);
  return sum;
}

}  // namespace

TEST(TovLinkPlacement, RuleTable) {
  const struct {
    const char *input, *output;
    bool kept;
  } rows[] = {
      {".text", ".text", false},
      {".text.main", ".text", false},
      {".text.unlikely.f", ".text", false},
      {".gnu.linkonce.t.f", ".text", false},
      {".rodata.str1.1", ".rodata", false},
      {".gnu.linkonce.r.x", ".rodata", false},
      {".data.rel.ro.local", ".data.rel.ro", false},
      {".data.x", ".data", false},
      {".bss.counter", ".bss", false},
      {".gnu.linkonce.b.x", ".bss", false},
      {".tdata.v", ".tdata", false},
      {".gnu.linkonce.td.v", ".tdata", false},
      {".tbss.v", ".tbss", false},
      {".tcommon", ".tbss", false},
      {"COMMON", ".bss", false},
      {".init", ".init", true},
      {".fini", ".fini", true},
      {".init_array.00100", ".init_array", true},
      {".fini_array", ".fini_array", true},
      {".preinit_array", ".preinit_array", true},
      {".ctors.65535", ".ctors", true},
      {".dtors", ".dtors", true},
      {".jcr", ".jcr", true},
      {".eh_frame", ".eh_frame", true},  // its FDEs are kept one by one
      {".eh_frame_hdr", ".eh_frame_hdr", false},
      {".gcc_except_table._Z1fv", ".gcc_except_table", false},
      {".ARM.exidx.text.main", ".ARM.exidx", false},
      {".ARM.extab.text.main", ".ARM.extab", false},
      {".sframe", ".sframe", false},
      {".stab", ".stab", false},
      {".stabstr", ".stabstr", false},
      {".note.gnu.build-id", ".note.gnu.build-id", false},
      {".comment", ".comment", false},
      {".debug_info", ".debug_info", false},
      {".debug_line.text.f", ".debug_line", false},
      {".ARM.attributes", ".ARM.attributes", false},
      // Orphans keep their name; what a default script discards goes nowhere.
      {"keepme", "keepme", false},
      {".my_info", ".my_info", false},
      {".initfoo", ".initfoo", false},
      {".note.GNU-stack", "", false},
      {".gnu_debuglink", "", false},
      {".gnu.lto_.main", "", false},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(elf_placement_output_name(r.input), r.output) << r.input;
    EXPECT_EQ(elf_placement_kept(r.input), r.kept) << r.input;
  }
}

TEST(TovLinkPlacement, KeptSectionsSurviveGarbageCollection) {
  map_run r = run_link("--gc-sections --stop-after=gc");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *s : {".init", ".fini", ".init_array", ".init_array.00100", ".fini_array",
                        ".preinit_array", ".ctors", ".dtors", ".jcr"}) {
    const row *k = section_row(r, "laystart.o", s);
    ASSERT_NE(k, nullptr) << s;
    EXPECT_EQ((*k)[6], "kept") << s;
  }
  // Unreferenced sections of other names go.
  for (const char *s : {".data.start", "my_rodata", ".tbss.start"})
    EXPECT_EQ((*section_row(r, "laystart.o", s))[6], "gc") << s;
  EXPECT_EQ((*section_row(r, "laymain.o", ".text.unused_main_fn"))[6], "gc");
  // Before placement no output section is named.
  for (const row &s : r.sections) {
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(s[3], "-") << s[2];
    EXPECT_EQ(s[4], "-") << s[2];
  }
  EXPECT_TRUE(r.outputs.empty());
}

TEST(TovLinkPlacement, MergeShrinksStringSections) {
  map_run before = run_link("--stop-after=gc");
  map_run after = run_link("--stop-after=merge");
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_EQ(after.status, 0) << after.err;
  for (const char *name : {".debug_str", ".rodata.str1.1"}) {
    unsigned long long inputs = total(before, name, "kept");
    unsigned long long merged = total(after, name, "kept");
    EXPECT_GT(merged, 0u) << name;
    EXPECT_LT(merged, inputs) << name;
  }
  // The first of a kind holds the blob, in its output section; the others are merged
  // into it and placed nowhere.
  const row *first = section_row(after, "laymain.o", ".debug_str");
  const row *second = section_row(after, "layother.o", ".debug_str");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[3], ".debug_str");
  EXPECT_EQ((*first)[4], "-");  // not laid out yet
  EXPECT_EQ((*second)[6], "merged");
  EXPECT_EQ((*second)[3], "-");
  EXPECT_EQ((*section_row(after, "laystart.o", ".rodata.str1.1"))[3], ".rodata");
  EXPECT_TRUE(after.outputs.empty());
}

TEST(TovLinkPlacement, OutputRecordsOfASmallLink) {
  map_run r = run_link("--stop-after=layout");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::map<std::string, row> out;
  std::vector<std::string> order;
  for (const row &o : r.outputs) {
    ASSERT_EQ(o.size(), 5u);
    out[o[1]] = o;
    order.push_back(o[1]);
  }
  auto vma = [&](const char *name) { return hex(out.at(name)[2]); };
  auto end = [&](const char *name) { return hex(out.at(name)[2]) + hex(out.at(name)[3]); };
  // The loaded read-only part, then the writable part, then what is not loaded.
  const std::vector<std::string> loaded = {
      ".note.layout", ".init",  ".text", ".fini",          ".rodata",     "my_rodata",
      ".ARM.exidx",   ".tdata", ".tbss", ".preinit_array", ".init_array", ".fini_array",
      ".ctors",       ".dtors", ".jcr",  ".data",          "my_data",     ".bss"};
  ASSERT_GE(order.size(), loaded.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + loaded.size()), loaded);
  for (size_t i = loaded.size(); i < order.size(); ++i)
    EXPECT_EQ(out[order[i]][2], "0") << order[i];
  EXPECT_TRUE(out.count(".debug_str") && out.count(".my_info") && out.count(".comment"));
  EXPECT_FALSE(out.count(".note.GNU-stack"));

  // Text at 0x10000 plus the headers: the first section follows the file header and the
  // program headers, in the first page at the same offset.
  unsigned long long headers = hex(out.at(".note.layout")[4]);
  EXPECT_GE(headers, 52u + 2 * 32u);
  EXPECT_EQ((headers - 52) % 32, 0u);
  EXPECT_EQ(vma(".note.layout"), 0x10000 + headers);
  // Data on the next page, at the same offset within it as the end of the read-only part.
  unsigned long long ro_end = end(".ARM.exidx");
  EXPECT_EQ(vma(".tdata"), (ro_end + 0xfff) / 0x1000 * 0x1000 + ro_end % 0x1000);
  // The TLS sections together; .tbss takes no room of the address space.
  EXPECT_GE(vma(".tbss"), end(".tdata"));
  EXPECT_EQ(vma(".tbss") % 16, 0u);
  EXPECT_LT(vma(".tbss"), end(".tdata") + 16);
  EXPECT_EQ(vma(".preinit_array"), end(".tdata"));
  EXPECT_EQ(out.at(".tbss")[4], "-");
  EXPECT_EQ(out.at(".bss")[4], "-");
  // File offsets follow the addresses in the loaded part.
  for (const char *s : {".text", ".rodata", ".tdata", ".data"})
    EXPECT_EQ(hex(out.at(s)[4]) % 0x1000, vma(s) % 0x1000) << s;

  // Input sections in input order at their alignments within their output sections,
  // but for the priorities of the arrays: the numbered one comes first.
  const row *a = section_row(r, "laystart.o", ".init_array");
  const row *b = section_row(r, "laystart.o", ".init_array.00100");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[3], ".init_array");
  EXPECT_EQ((*b)[4], "0");
  EXPECT_EQ((*a)[4], "4");
  EXPECT_EQ(hex(out.at(".init_array")[3]), 8u);
  unsigned long long last = 0;
  bool first = true;
  for (const row &s : r.sections) {
    if (s[3] != ".text") continue;
    EXPECT_TRUE(first || hex(s[4]) >= last) << s[2];
    first = false;
    last = hex(s[4]) + hex(s[5]);
  }
  EXPECT_EQ(last, hex(out.at(".text")[3]));
  EXPECT_EQ((*section_row(r, "laystart.o", ".note.GNU-stack"))[6], "discarded");
}

// Common symbols are allocated in their file's common section, which follows every other
// input of .bss.
TEST(TovLinkPlacement, CommonSymbolsGoToTheEndOfBss) {
  map_run r = run_link("--stop-after=layout", "laycommon.o");
  ASSERT_EQ(r.status, 0) << r.err;
  const row *common = section_row(r, "laycommon.o", "COMMON");
  ASSERT_NE(common, nullptr);
  EXPECT_EQ((*common)[3], ".bss");
  EXPECT_EQ((*common)[5], "8");
  unsigned long long others = 0;
  for (const row &s : r.sections)
    if (s[3] == ".bss" && s[2] != "COMMON") others = std::max(others, hex(s[4]) + hex(s[5]));
  EXPECT_EQ(hex((*common)[4]), (others + 7) / 8 * 8);
  for (const row &o : r.outputs)
    if (o[1] == ".bss") EXPECT_EQ(hex(o[3]), hex((*common)[4]) + 8);
  bool found = false;
  for (const row &s : r.symbols)
    if (s[1] == "common_var") {
      found = true;
      EXPECT_EQ(s[2], "defined");
      EXPECT_EQ(s[3], "laycommon.o");
    }
  EXPECT_TRUE(found);
}

// The inputs of the constructor and destructor arrays in the order of their priorities
// (make-layout-fixtures.sh gives them): the numbered ones by ascending number, equal
// numbers in input order, then the unnumbered ones in input order. .ctors keeps input
// order.
TEST(TovLinkPlacement, ArraysSortedByPriority) {
  map_run r = run_link("--stop-after=layout", "layprio.o");
  ASSERT_EQ(r.status, 0) << r.err;
  auto order = [&](const char *output) {
    std::vector<std::pair<unsigned long long, std::string>> at;
    for (const row &s : r.sections)
      if (s[3] == output) at.push_back({hex(s[4]), base_name(s[1]) + ":" + s[2]});
    std::sort(at.begin(), at.end());
    std::vector<std::string> names;
    for (size_t i = 0; i < at.size(); ++i) {
      EXPECT_EQ(at[i].first, 4 * i) << at[i].second;  // one word each, no gaps
      names.push_back(at[i].second);
    }
    return names;
  };
  EXPECT_EQ(order(".init_array"),
            (std::vector<std::string>{"layprio.o:.init_array.7", "laystart.o:.init_array.00100",
                                      "layprio.o:.init_array.00100", "layprio.o:.init_array.00200",
                                      "layprio.o:.init_array.65535", "laystart.o:.init_array",
                                      "layprio.o:.init_array"}));
  EXPECT_EQ(order(".fini_array"),
            (std::vector<std::string>{"layprio.o:.fini_array.00050", "layprio.o:.fini_array.00300",
                                      "laystart.o:.fini_array", "layprio.o:.fini_array"}));
  EXPECT_EQ(order(".ctors"),
            (std::vector<std::string>{"laystart.o:.ctors", "layprio.o:.ctors.00100",
                                      "layprio.o:.ctors"}));
}

// ---------------------------------------------------------------------------------------
// In-process: the merge slot of the generic ELF vectors, and the layout run again

namespace {

struct link_state {
  std::vector<std::pair<asection *, tov_vma>> inputs;  // offsets in their outputs
  std::vector<std::vector<tov_vma>> outputs;           // address, size, orders
};

link_state snapshot(tov *output, tov_link_info &info) {
  link_state s;
  for (tov *in = info.input_files; in; in = in->link.next)
    for (asection *sec = in->sections; sec; sec = sec->next)
      s.inputs.push_back({sec->destination_section, sec->offset_in_destination});
  for (asection *os = output->sections; os; os = os->next) {
    std::vector<tov_vma> v = {os->virtual_address, os->size, os->align_log2};
    for (tov_link_order *o = os->first_link_order; o; o = o->next) {
      v.push_back(o->kind);
      v.push_back(o->offset);
      v.push_back(o->size);
    }
    s.outputs.push_back(v);
  }
  return s;
}

bool operator==(const link_state &a, const link_state &b) {
  return a.inputs == b.inputs && a.outputs == b.outputs;
}

}  // namespace

TEST(TovLinkLayout, RunAgainGivesTheSameResult) {
  ElfLinkClient client(test_double_little_target(), 0, "layout.out");
  tov_link_info &info = client.info();
  ASSERT_NE(info.output_file, nullptr);
  tov *out = info.output_file;
  tov_set_file_flags(out, TOV_FILE_EXECUTABLE | TOV_FILE_PAGED | TOV_FILE_HAS_SYMBOLS);
  for (const char *f : {"laystart.o", "laymain.o", "layother.o"})
    ASSERT_TRUE(client.add(layout_fixture(f))) << f;
  ElfLayout layout;
  ASSERT_TRUE(layout.place(info));
  ASSERT_TRUE(out->target->link_merge_mergeable(out, &info));
  ASSERT_TRUE(layout.lay_out(info));
  link_state once = snapshot(out, info);
  ASSERT_TRUE(layout.lay_out(info));
  EXPECT_TRUE(snapshot(out, info) == once);

  // A later step shrinks an input: what follows it moves down, and back when the size is
  // restored.
  asection *init = tov_lookup_section(client.input(0), ".init");
  asection *text = tov_lookup_section(out, ".text");
  ASSERT_TRUE(init && text);
  tov_vma text_at = text->virtual_address;
  init->size = 0;
  ASSERT_TRUE(layout.lay_out(info));
  EXPECT_EQ(text->virtual_address, text_at - 4);
  EXPECT_EQ(tov_lookup_section(out, ".init")->size, 0u);
  init->size = 4;
  ASSERT_TRUE(layout.lay_out(info));
  EXPECT_TRUE(snapshot(out, info) == once);
  ASSERT_TRUE(layout.lay_out_file(info));
  EXPECT_EQ(text->file_offset % 0x1000, static_cast<file_ptr>(text_at % 0x1000));
  EXPECT_TRUE(client.messages().empty());
  // The output sections' ELF types: from their names, else from their inputs.
  const struct {
    const char *name;
    uint32_t type;
  } types[] = {
      {".text", SHT_PROGBITS},
      {".ARM.exidx", SHT_ARM_EXIDX},
      {".note.layout", SHT_NOTE},
      {".init_array", SHT_INIT_ARRAY},
      {".preinit_array", SHT_PREINIT_ARRAY},
      {".tbss", SHT_NOBITS},
      {".bss", SHT_NOBITS},
      {".ARM.attributes", SHT_ARM_ATTRIBUTES},
  };
  for (const auto &t : types) {
    asection *os = tov_lookup_section(out, t.name);
    ASSERT_NE(os, nullptr) << t.name;
    EXPECT_EQ(elf_section_info_of(os)->header.sh_type, t.type) << t.name;
  }
  // The string section is mergeable in the output as in the inputs.
  asection *debug_str = tov_lookup_section(out, ".debug_str");
  ASSERT_NE(debug_str, nullptr);
  EXPECT_TRUE(debug_str->flags & TOV_SF_MERGE_STRINGS);
  EXPECT_EQ(debug_str->entry_size, 1u);
}

TEST(TovLinkLayout, GenericElfVectorsMergeThroughTheLinkSupport) {
  // The slot of the generic vectors reaches the ELF link support's merge, which merges
  // on an ELF link table.
  EXPECT_EQ(elf32_little_target.link_merge_mergeable,
            test_double_little_target()->link_merge_mergeable);
  EXPECT_EQ(elf32_big_target.link_merge_mergeable, elf32_little_target.link_merge_mergeable);
  ElfLinkClient client(test_double_little_target(), 0);
  ASSERT_TRUE(client.add(section_fixture("str-foobar.o")));
  ASSERT_TRUE(client.add(section_fixture("str-bar.o")));
  asection out{};
  out.name = ".rodata";
  for (size_t i = 0; i < 2; ++i)
    tov_lookup_section(client.input(i), ".rodata.str1.1")->destination_section = &out;
  tov_link_info &info = client.info();
  ASSERT_TRUE(elf32_little_target.link_merge_mergeable(info.output_file, &info));
  asection *a = tov_lookup_section(client.input(0), ".rodata.str1.1");
  asection *b = tov_lookup_section(client.input(1), ".rodata.str1.1");
  EXPECT_EQ(a->size, 9u);  // "foobar", "x"; "bar" inside "foobar"
  EXPECT_TRUE(b->flags & TOV_SF_REMOVED_FROM_OUTPUT);
  // Without a link the slot refuses.
  EXPECT_FALSE(elf32_little_target.link_merge_mergeable(info.output_file, nullptr));
}
