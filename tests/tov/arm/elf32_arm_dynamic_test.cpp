// ARM dynamic links through tov_link, stopped once the output is laid out: the sizes of
// ".plt", ".got", ".got.plt", ".rel.dyn", ".rel.plt" and ".dynbss" that the relocation
// scan and the sizing give shared libraries, position-independent and dynamic
// executables, the dynamic tags the back end adds, the relocation counts beside ld.lld's
// links of the same objects, and the messages of relocations a shared object refuses.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tov/arm/elf32-arm-link.h"

namespace {

std::string fixture(const std::string &name) { return std::string(DYNAMIC_FIXTURES) + "/" + name; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a map says: the output sections' sizes and the ".dynamic" entries.
struct MapView {
  std::map<std::string, uint64_t> sizes;
  // The GOT's two linker-made inputs, which share the output ".got" (".got.plt" first).
  std::map<std::string, uint64_t> got_inputs;
  std::map<std::string, uint64_t> addresses;
  std::vector<std::pair<uint64_t, uint64_t>> tags;
  std::map<std::string, std::string> symbol_flags;

  uint64_t size(const std::string &name) const {
    if (name == ".got" || name == ".got.plt") {
      auto got = got_inputs.find(name);
      return got == got_inputs.end() ? 0 : got->second;
    }
    auto it = sizes.find(name);
    return it == sizes.end() ? 0 : it->second;
  }
  bool has_tag(uint64_t tag, uint64_t *value = nullptr) const {
    for (const auto &[t, v] : tags)
      if (t == tag) {
        if (value) *value = v;
        return true;
      }
    return false;
  }
};

std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string f;
  while (std::getline(s, f, '\t')) out.push_back(f);
  return out;
}

MapView read_map(const std::string &path) {
  MapView view;
  std::stringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f = fields(line);
    if (f.size() >= 4 && f[0] == "output") {
      view.addresses[f[1]] = std::stoull(f[2], nullptr, 16);
      view.sizes[f[1]] = std::stoull(f[3], nullptr, 16);
    }
    if (f.size() >= 7 && f[0] == "section" && (f[2] == ".got" || f[2] == ".got.plt") &&
        f[6] == "kept")
      view.got_inputs[f[2]] += std::stoull(f[5], nullptr, 16);
    if (f.size() >= 3 && f[0] == "dynamic")
      view.tags.emplace_back(std::stoull(f[1], nullptr, 16), std::stoull(f[2], nullptr, 16));
    if (f.size() >= 8 && f[0] == "symbol") view.symbol_flags[f[1]] = f[7];
  }
  return view;
}

struct LinkRun {
  testrun::Result result;
  MapView map;
};

// Without `write` the link stops once the output is laid out.
LinkRun link(const std::string &name, const std::vector<std::string> &options,
             const std::vector<std::string> &inputs, bool write = false) {
  const std::string dir = testrun::scratch_dir("arm-dynamic");
  std::vector<std::string> args = {"--map", dir + "/" + name + ".map", "-o",
                                   dir + "/" + name + ".out"};
  bool named = false;
  for (const std::string &o : options) named = named || o == "--target";
  if (!named) args.insert(args.begin(), {"--target", "elf32-littlearm"});
  if (!write) args.push_back("--stop-after=layout");
  args.insert(args.end(), options.begin(), options.end());
  for (const std::string &in : inputs) args.push_back(fixture(in));
  LinkRun run{testrun::run(TOV_LINK_PATH, args), {}};
  if (run.result.status == 0) run.map = read_map(dir + "/" + name + ".map");
  return run;
}

// The dynamic relocations of ld.lld's link of the same inputs, by type.
std::map<std::string, uint64_t> lld_relocations(const std::string &name,
                                                const std::vector<std::string> &options,
                                                const std::vector<std::string> &inputs) {
  const std::string out = testrun::scratch_dir("arm-dynamic") + "/" + name + ".lld";
  std::vector<std::string> args = options;
  for (const std::string &in : inputs) args.push_back(fixture(in));
  args.push_back("-o");
  args.push_back(out);
  std::map<std::string, uint64_t> counts;
  testrun::Result linked = testrun::run(LD_LLD_PATH, args);
  EXPECT_EQ(linked.status, 0) << linked.err;
  testrun::Result described = testrun::run(TOV_LINK_COMPARE_TOOL_PATH, {"--describe", out});
  EXPECT_EQ(described.status, 0) << described.err;
  std::stringstream lines(described.out);
  std::string line;
  const std::string prefix = "dynamic relocation ";
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string type = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
    counts[type] += std::stoull(line.substr(line.rfind(" x") + 2));
  }
  return counts;
}

uint64_t total(const std::map<std::string, uint64_t> &counts) {
  uint64_t n = 0;
  for (const auto &[type, count] : counts) n += count;
  return n;
}

constexpr uint64_t kRel = 8;  // bytes of one REL relocation

struct SizeCase {
  const char *name;
  std::vector<std::string> options;
  std::vector<std::string> inputs;
  uint64_t plt, got, got_plt, rel_dyn, rel_plt, dynbss;
  bool compare_with_lld;
  std::vector<std::string> lld_options;  // ld.lld's options when they are not ours
  uint64_t iplt = 0, igot_plt = 0, rel_iplt = 0;
};

// PLT: a 20-byte header and 12-byte entries (16 with --long-plt), 4 more for a Thumb stub
// where Thumb code branches without BLX; the Thumb-2 PLT of an M-profile output has a
// 16-byte header and 16-byte entries. ".got.plt": the 3-word header and a slot per entry.
const SizeCase kSizeCases[] = {
    // f1 (pre-emptible in a library) and ext_fn (twice) get entries; hidden_fn none.
    {"calls", {"-shared"}, {"calls.o"}, 20 + 2 * 12, 0, 12 + 2 * 4, 0, 2 * kRel, 0, true},
    // BL from Thumb code is made a BLX (ARMv7): no stub; B.W to ext_tail needs one.
    {"thumbcalls",
     {"-shared"},
     {"thumbcalls.o"},
     20 + 12 + 4 + 12,
     0,
     12 + 8,
     0,
     2 * kRel,
     0,
     true},
    {"v4tcalls", {"-shared"}, {"v4tcalls.o"}, 20 + 4 + 12, 0, 12 + 4, 0, kRel, 0, true},
    {"longplt",
     {"--long-plt", "-shared"},
     {"calls.o"},
     20 + 2 * 16,
     0,
     20,
     0,
     2 * kRel,
     0,
     true,
     {"-shared"}},
    // ABS32 words: g1 and ext_data by symbol, hidden_g and local_g relative; the debugging
    // word none.
    {"words", {"-shared"}, {"words.o"}, 0, 0, 12, 4 * kRel, 0, 0, true},
    // A GOT slot each for d1, hidden_d, local_d and ext_data (read twice).
    {"got", {"-shared"}, {"got.o"}, 0, 4 * 4, 12, 4 * kRel, 0, 0, true},
    // General dynamic: two slots, module and offset; local dynamic: the module pair with
    // its module relocation; initial exec: one slot.
    {"tls", {"-shared"}, {"tls.o"}, 0, 8 + 8 + 4, 12, 4 * kRel, 0, 0, true},
    // A symbol with both: the pair, then the initial-exec slot; three relocations.
    {"gdie", {"-shared"}, {"gdie.o"}, 0, 12, 12, 3 * kRel, 0, 0, true},
    // An indirect function of an executable has its entry in ".iplt" with an IRELATIVE
    // relocation; the entry is its address, so the stored word needs no relocation in a
    // position-dependent executable and a relative one in a PIE. In a library the
    // function is exported: an ordinary entry and a word relocated by symbol.
    {"ifunc-exe", {}, {"ifunc.o", "libdef.so"}, 32, 0, 16, 0, kRel, 0, true, {}, 12, 4, kRel},
    {"ifunc-pie",
     {"-pie"},
     {"ifunc.o", "libdef.so"},
     32,
     0,
     16,
     kRel,
     kRel,
     0,
     true,
     {},
     12,
     4,
     kRel},
    {"ifunc-lib",
     {"-shared"},
     {"ifunc.o", "libdef.so"},
     20 + 2 * 12,
     0,
     20,
     kRel,
     2 * kRel,
     0,
     true},
    // Two descriptors in ".got.plt" with their R_ARM_TLS_DESC in ".rel.plt"; the call
    // trampoline (one entry) and the lazy trampoline (32 bytes) after the header, the
    // lazy trampoline's word in ".got".
    {"desc", {"-shared"}, {"desc.o"}, 20 + 12 + 32, 4, 12 + 2 * 8, 0, 2 * kRel, 0, false},
    // Binding now needs no lazy trampoline.
    {"descnow", {"-shared", "-z", "now"}, {"desc.o"}, 20 + 12, 0, 12 + 16, 0, 2 * kRel, 0, false},
    {"mprofile", {"-shared"}, {"mprofile.o"}, 16 + 16, 0, 12 + 4, 0, kRel, 0, false},
    // An input without build attributes before the M-profile one: the merged output is
    // Thumb-only, every entry the 16-byte Thumb-2 one.
    {"noattrs",
     {"-shared"},
     {"noattrs.o", "mprofile.o"},
     16 + 2 * 16,
     0,
     12 + 8,
     0,
     2 * kRel,
     0,
     false},
    // FDPIC: no header, 40-byte entries (20 binding now) with 8-byte descriptors in
    // ".got.plt"; binding now, their relocations go with the GOT's.
    {"fdpic",
     {"--target", "elf32-littlearm-fdpic", "-shared"},
     {"calls-fdpic.o"},
     2 * 40,
     0,
     12 + 2 * 8,
     0,
     2 * kRel,
     0,
     false},
    {"fdpic-now",
     {"--target", "elf32-littlearm-fdpic", "-shared", "-z", "now"},
     {"calls-fdpic.o"},
     2 * 20,
     0,
     12 + 2 * 8,
     2 * kRel,
     0,
     0,
     false},
    // A dynamic executable copies the library's data (lib_ro into ".data.rel.ro") and
    // calls lib_func through one entry.
    {"exe", {}, {"main.o", "libdef.so"}, 20 + 12, 0, 16, 2 * kRel, kRel, 4, true},
    // A PIE reads the data through GLOB_DAT slots.
    {"pie", {"-pie"}, {"pmain.o", "libdef.so"}, 20 + 12, 8, 16, 2 * kRel, kRel, 0, true},
};

TEST(ArmDynamicSizes, PltGotAndRelocationSections) {
  for (const SizeCase &c : kSizeCases) {
    SCOPED_TRACE(c.name);
    LinkRun run = link(c.name, c.options, c.inputs);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const MapView &m = run.map;
    EXPECT_EQ(m.size(".plt"), c.plt);
    EXPECT_EQ(m.size(".got"), c.got);
    EXPECT_EQ(m.size(".got.plt"), c.got_plt);
    EXPECT_EQ(m.size(".rel.dyn"), c.rel_dyn);
    EXPECT_EQ(m.size(".rel.plt"), c.rel_plt);
    EXPECT_EQ(m.size(".dynbss"), c.dynbss);
    EXPECT_EQ(m.size(".iplt"), c.iplt);
    EXPECT_EQ(m.size(".igot.plt"), c.igot_plt);
    EXPECT_EQ(m.size(".rel.iplt"), c.rel_iplt);
    if (!c.compare_with_lld) continue;
    std::map<std::string, uint64_t> lld =
        lld_relocations(c.name, c.lld_options.empty() ? c.options : c.lld_options, c.inputs);
    EXPECT_EQ((c.rel_dyn + c.rel_plt + c.rel_iplt) / kRel, total(lld));
    EXPECT_EQ(c.rel_plt / kRel, lld["R_ARM_JUMP_SLOT"]);
  }
}

// DT_REL and DT_RELSZ span the relocations by symbol and the indirect functions' ones,
// which lie together ahead of DT_JMPREL's.
TEST(ArmDynamicSizes, RelocationSectionsLieTogether) {
  LinkRun run = link("together", {"-pie"}, {"ifunc.o", "got.o", "libdef.so"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  const MapView &m = run.map;
  ASSERT_NE(m.size(".rel.dyn"), 0u);
  ASSERT_NE(m.size(".rel.iplt"), 0u);
  ASSERT_NE(m.size(".rel.plt"), 0u);
  EXPECT_EQ(m.addresses.at(".rel.iplt"), m.addresses.at(".rel.dyn") + m.size(".rel.dyn"));
  EXPECT_EQ(m.addresses.at(".rel.plt"), m.addresses.at(".rel.iplt") + m.size(".rel.iplt"));
}

TEST(ArmDynamicSizes, PltEntriesKeptDroppedAndCopies) {
  LinkRun lib = link("keep", {"-shared", "-E"}, {"calls.o"});
  ASSERT_EQ(lib.result.status, 0) << lib.result.err;
  // A hidden function is called directly, an exported one through its entry.
  EXPECT_EQ(lib.map.symbol_flags["hidden_fn"].find("dynamic"), std::string::npos);

  LinkRun copies = link("copies", {}, {"main.o", "libdef.so"});
  ASSERT_EQ(copies.result.status, 0) << copies.result.err;
  EXPECT_NE(copies.map.symbol_flags["lib_data"].find("needs_copy"), std::string::npos);
  EXPECT_NE(copies.map.symbol_flags["lib_ro"].find("needs_copy"), std::string::npos);
  EXPECT_EQ(copies.map.symbol_flags["lib_func"].find("needs_copy"), std::string::npos);
  EXPECT_EQ(copies.map.size(".data.rel.ro"), 8u);

  LinkRun pie = link("nocopies", {"-pie"}, {"pmain.o", "libdef.so"});
  ASSERT_EQ(pie.result.status, 0) << pie.result.err;
  EXPECT_EQ(pie.map.symbol_flags["lib_data"].find("needs_copy"), std::string::npos);

  // Executables name their dynamic linker, position-independent ones too; libraries none.
  EXPECT_NE(copies.map.size(".interp"), 0u);
  EXPECT_NE(pie.map.size(".interp"), 0u);
  EXPECT_EQ(lib.map.size(".interp"), 0u);
}

TEST(ArmDynamicSizes, DynamicTagsOfTheBackEnd) {
  constexpr uint64_t DT_FLAGS = 0x1e, DT_TLSDESC_PLT = 0x6ffffef6, DT_TLSDESC_GOT = 0x6ffffef7,
                     DT_PLTGOT = 3, DT_JMPREL = 23, DT_REL = 17, DT_TEXTREL = 22;
  // Initial exec in a library marks it DF_STATIC_TLS.
  LinkRun tls = link("tags-tls", {"-shared"}, {"tls.o"});
  ASSERT_EQ(tls.result.status, 0) << tls.result.err;
  uint64_t flags = 0;
  EXPECT_TRUE(tls.map.has_tag(DT_FLAGS, &flags));
  EXPECT_EQ(flags & 0x10, 0x10u);
  EXPECT_TRUE(tls.map.has_tag(DT_REL));
  EXPECT_FALSE(tls.map.has_tag(DT_JMPREL));
  EXPECT_FALSE(tls.map.has_tag(DT_TLSDESC_PLT));

  LinkRun desc = link("tags-desc", {"-shared"}, {"desc.o"});
  ASSERT_EQ(desc.result.status, 0) << desc.result.err;
  EXPECT_TRUE(desc.map.has_tag(DT_TLSDESC_PLT));
  EXPECT_TRUE(desc.map.has_tag(DT_TLSDESC_GOT));
  EXPECT_TRUE(desc.map.has_tag(DT_PLTGOT));
  EXPECT_TRUE(desc.map.has_tag(DT_JMPREL));
  EXPECT_FALSE(desc.map.has_tag(DT_FLAGS));

  LinkRun now = link("tags-now", {"-shared", "-z", "now"}, {"desc.o"});
  ASSERT_EQ(now.result.status, 0) << now.result.err;
  EXPECT_FALSE(now.map.has_tag(DT_TLSDESC_PLT));

  // A word of code that needs a dynamic relocation makes text relocations.
  LinkRun text = link("tags-text", {"-shared"}, {"textword.o"});
  ASSERT_EQ(text.result.status, 0) << text.result.err;
  EXPECT_TRUE(text.map.has_tag(DT_TEXTREL));
  LinkRun words = link("tags-words", {"-shared"}, {"words.o"});
  ASSERT_EQ(words.result.status, 0) << words.result.err;
  EXPECT_FALSE(words.map.has_tag(DT_TEXTREL));
}

// The messages name the input; the text after its name follows.
struct MessageCase {
  const char *name;
  std::vector<std::string> options;
  std::vector<std::string> inputs;
  const char *message;
  bool write;  // found when the relocations are applied
};

const MessageCase kMessageCases[] = {
    {"movw-global",
     {"-shared"},
     {"movw.o"},
     "movw.o: relocation R_ARM_MOVW_ABS_NC against `d1' can not be used when making a shared "
     "object; recompile with -fPIC\n",
     false},
    {"movw-local",
     {"-shared"},
     {"movwlocal.o"},
     "movwlocal.o: relocation R_ARM_MOVW_ABS_NC against `a local symbol' can not be used when "
     "making a shared object; recompile with -fPIC\n",
     false},
    {"movw-pie",
     {"-pie"},
     {"movw.o"},
     "movw.o: relocation R_ARM_MOVW_ABS_NC against `d1' can not be used when making a shared "
     "object; recompile with -fPIC\n",
     false},
    {"local-exec",
     {"-shared"},
     {"le.o"},
     "le.o(.text+0x4): R_ARM_TLS_LE32 relocation not permitted in shared object\n",
     true},
};

TEST(ArmDynamicSizes, RefusedRelocationsNameTheirSymbol) {
  for (const MessageCase &c : kMessageCases) {
    SCOPED_TRACE(c.name);
    LinkRun run = link(c.name, c.options, c.inputs, c.write);
    EXPECT_EQ(run.result.status, 1);
    const std::string expected = "tov_link: " + fixture(c.message);
    EXPECT_NE(run.result.err.find(expected), std::string::npos) << run.result.err;
  }
}

TEST(ArmDynamicRelocClasses, ByTypeWithoutDynamicSymbols) {
  struct Row {
    unsigned type;
    int kind;
  };
  const Row rows[] = {{23, 1}, {20, 2}, {160, 3}, {22, 4}, {21, 0}, {2, 0}, {17, 0}, {13, 0}};
  tov_link_info info{};
  for (const Row &r : rows) {
    Elf_Internal_Rela rel{};
    rel.r_info = (5u << 8) | r.type;
    EXPECT_EQ(elf32_arm_dynamic_reloc_kind(&info, nullptr, &rel), r.kind) << r.type;
  }
}

}  // namespace
