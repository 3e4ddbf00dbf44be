// tov_link's ELF command line: usage, the options not in effect yet, the symbol step with
// its map, and the versions of library symbols compared in meaning with ld.lld's link of
// the same inputs (read back with the library).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tov/link/compare/elf-image.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-symbols.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

std::string fixture(const char *name) { return std::string(ELFLINK_FIXTURES) + "/" + name; }

// ctest runs the cases side by side, each in its own process: files they write are kept
// apart by the process id.
std::string scratch(const char *name) {
  return std::string(TOV_TEST_DATA_DIR) + "/" + name + "." + std::to_string(getpid());
}

struct run_result {
  int status;
  std::string err;
};

run_result run(const std::string &args) {
  std::string err_path = scratch("tov_link.err");
  std::string command = std::string(TOV_LINK_PATH) + " " + args + " 2>" + err_path;
  int raw = system(command.c_str());
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

std::vector<std::vector<std::string>> read_map(const std::string &path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string f;
    while (std::getline(s, f, '\t')) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

TEST(TovLinkElf, BadOptionsExitTwo) {
  const char *rows[][2] = {
      {"--hash-style=md5", "tov_link: --hash-style=md5: unknown style\n"},
      {"-z lazy", "tov_link: -z lazy: unknown keyword\n"},
      {"--stop-after=write", "tov_link: --stop-after=write: unknown step\n"},
  };
  for (auto &r : rows) {
    run_result res = run(std::string("--target elf32-testarm ") + r[0] + " " + fixture("main.o"));
    EXPECT_EQ(res.status, 2) << r[0];
    EXPECT_EQ(res.err, r[1]);
  }
  EXPECT_EQ(
      run("--target elf32-testarm --stop-after=symbols --start-group " + fixture("main.o")).status,
      2);
}

TEST(TovLinkElf, StopAfterSymbolsWritesTheMapOnly) {
  std::string map = scratch("elf.map");
  std::string out = scratch("never-written");
  remove(out.c_str());
  run_result r = run("--target elf32-testarm --stop-after=symbols --map " + map + " -o " + out +
                     " " + fixture("start.o") + " " + fixture("main.o") + " --start-group " +
                     fixture("libarch.a") + " --end-group --as-needed " + fixture("libneed.so") +
                     " --no-as-needed " + fixture("libv.so"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::ifstream(out).good());
  std::map<std::string, std::vector<std::string>> symbols;
  std::vector<std::string> kinds;
  for (auto &row : read_map(map)) {
    if (row[0] == "input") kinds.push_back(row[3]);
    if (row[0] == "symbol") {
      ASSERT_EQ(row.size(), 8u);
      symbols[row[1]] = row;
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"object", "object", "member", "dropped", "shared"}));
  EXPECT_EQ(symbols["vfun@@V2"][5], "V2");
  EXPECT_NE(symbols["vfun@@V2"][6], "-1");
  EXPECT_EQ(symbols["vfun"][3], "=>vfun@@V2");
  EXPECT_EQ(symbols["needed_fn"][3], "libarch.a(def.o)");
  EXPECT_EQ(symbols.count("need_fn"), 0u);
}

TEST(TovLinkElf, StaticLinkRefusesSharedInputs) {
  run_result r = run("--target elf32-testarm --stop-after=symbols -static " + fixture("main.o") +
                     " " + fixture("libv.so"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("attempted static link of dynamic object"), std::string::npos) << r.err;
}

// The version of every library symbol the program refers to, as ld.lld recorded it, is
// the version of the definition our symbol step chose.
TEST(TovLinkElf, LibraryVersionsAgreeWithLld) {
  std::string map = scratch("elf-versions.map");
  run_result r =
      run("--target elf32-testarm --stop-after=symbols --map " + map + " " + fixture("start.o") +
          " " + fixture("main.o") + " " + fixture("def.o") + " " + fixture("libv.so"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> ours;  // bare name -> version of the real entry
  std::map<std::string, std::string> target;
  for (auto &row : read_map(map)) {
    if (row[0] != "symbol") continue;
    if (row[3].rfind("=>", 0) == 0) target[row[1]] = row[3].substr(2);
    ours[row[1]] = row[5];
  }
  tov *lld = tov_open_for_reading(fixture("prog.lld").c_str(), "elf32-littlearm");
  ASSERT_NE(lld, nullptr);
  ASSERT_TRUE(tov_recognize_format(lld, TOV_FORMAT_OBJECT));
  long size = lld->target->dynamic_symbol_array_size(lld);
  ASSERT_GT(size, 0);
  std::vector<asymbol *> syms(static_cast<size_t>(size) / sizeof(asymbol *) + 1);
  long n = lld->target->read_dynamic_symbols(lld, syms.data());
  ASSERT_GT(n, 0);
  unsigned compared = 0;
  for (long i = 0; i < n; ++i) {
    asymbol *s = syms[static_cast<size_t>(i)];
    // Undefined references, and data ld.lld copied into the program, keep the
    // library's version.
    if (!*s->name || !target.count(s->name)) continue;
    bool hidden = false;
    const char *v = _tov_elf_symbol_version_text(lld, s, false, &hidden);
    EXPECT_EQ(ours[target[s->name]], v ? v : "-") << s->name;
    ++compared;
  }
  EXPECT_EQ(compared, 2u);  // vfun and vdata
  tov_close(lld);
}

#ifdef LIBC_FIXTURES
std::string libc_fixture(const char *name) { return std::string(LIBC_FIXTURES) + "/" + name; }

std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) text += " " + w;
  return text;
}
#endif

// A static link of the crt files, a C program and the C library with libgcc in a group
// loads exactly the archive members that ld.lld loads for the same command line.
TEST(TovLinkElfLibc, StaticLinkLoadsTheMembersLldLoads) {
#ifndef LIBC_FIXTURES
  GTEST_SKIP() << "no armhf sysroot (scripts/make-armhf-sysroot makes it)";
#else
  std::string map = std::string(TOV_TEST_DATA_DIR) + "/libc-static.map";
  run_result r = run("--target elf32-testarm -static --stop-after=symbols --map " + map +
                     joined(read_lines(libc_fixture("static.inputs"))));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> ours;
  for (auto &row : read_map(map))
    if (row[0] == "input") {
      ASSERT_EQ(row.size(), 4u);
      EXPECT_TRUE(row[3] == "object" || row[3] == "member") << row[2] << " " << row[3];
      ours.push_back(row[2]);
    }
  std::vector<std::string> lld = read_lines(libc_fixture("static.trace"));
  std::sort(ours.begin(), ours.end());
  std::sort(lld.begin(), lld.end());
  EXPECT_GT(lld.size(), 50u);  // the C library start-up alone needs dozens of members
  EXPECT_EQ(ours, lld);
#endif
}

// Four functions with DWARF unwind tables, one section each, the fourth called by
// nothing: with --gc-sections its code and FDE go, and the unwind header's table of the
// three others is 36 bytes; without, all four stay in a table of 44 bytes.
TEST(TovLinkElf, UnwindHeaderCountsTheFdesOfKeptCode) {
  const struct {
    const char *options;
    const char *unused_status;
    uint64_t header_size;
  } rows[] = {{"--gc-sections", "gc", 36}, {"", "kept", 44}};
  for (auto &row : rows) {
    std::string map = scratch("eh-gc.map");
    run_result r = run(std::string("--target elf32-testarm -e top --eh-frame-hdr ") + row.options +
                       " --stop-after=layout --map " + map + " " + EH_FRAME_FIXTURES + "/gc-eh.o");
    ASSERT_EQ(r.status, 0) << r.err;
    uint64_t header = 0;
    std::string unused, symbol;
    for (auto &f : read_map(map)) {
      if (f.size() > 3 && f[0] == "output" && f[1] == ".eh_frame_hdr")
        header = strtoull(f[3].c_str(), nullptr, 16);
      if (f.size() > 6 && f[0] == "section" && f[2] == ".text.unused") unused = f[6];
      if (f.size() > 1 && f[0] == "symbol" && f[1] == "__GNU_EH_FRAME_HDR") symbol = f[1];
    }
    remove(map.c_str());
    EXPECT_EQ(unused, row.unused_status) << row.options;
    EXPECT_EQ(header, row.header_size) << row.options;
    EXPECT_EQ(symbol, "__GNU_EH_FRAME_HDR") << row.options;
  }
}

// A written link with an unwind header has the PT_GNU_EH_FRAME program header over the
// header's output section, executable or shared; without unwind entries (the header is
// dropped) or without --eh-frame-hdr there is none.
TEST(TovLinkElf, UnwindHeaderGetsItsProgramHeader) {
  const std::string eh = std::string(EH_FRAME_FIXTURES) + "/gc-eh.o";
  const std::string plain = fixture("main.o");
  const struct {
    const char *options;
    const std::string *input;
    bool segment;
  } rows[] = {
      {"-static --eh-frame-hdr", &eh, true},
      {"-shared --eh-frame-hdr", &eh, true},
      {"-static", &eh, false},
      {"-static --eh-frame-hdr", &plain, false},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(std::string(row.options) + " " + *row.input);
    const std::string out = scratch("eh-phdr.out");
    run_result r = run(std::string("--target elf32-testarm -e top ") + row.options + " -o " + out +
                       " " + *row.input);
    ASSERT_EQ(r.status, 0) << r.err;
    linkcmp::Image image;
    std::string error;
    ASSERT_TRUE(linkcmp::load_image(out, &image, &error)) << error;
    remove(out.c_str());
    constexpr uint32_t kPtGnuEhFrame = 0x6474e550;
    const linkcmp::Section *hdr = image.find_section(".eh_frame_hdr");
    const linkcmp::Segment *segment = nullptr;
    for (const linkcmp::Segment &p : image.segments)
      if (p.type == kPtGnuEhFrame) segment = &p;
    EXPECT_EQ(segment != nullptr, row.segment);
    if (!row.segment) continue;
    ASSERT_NE(hdr, nullptr);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->vaddr, hdr->addr);
    EXPECT_EQ(segment->offset, hdr->offset);
    EXPECT_EQ(segment->filesz, hdr->size);
    EXPECT_EQ(segment->memsz, hdr->size);
    EXPECT_EQ(segment->flags, 4u);  // PF_R
  }
}

// A program with DWARF unwind tables, one section per function, linked statically against
// the C library with --gc-sections --eh-frame-hdr: the unwind header's table holds as many
// FDEs as the one of ld.lld's link of the same inputs.
TEST(TovLinkElfLibc, UnwindTableHoldsTheFdesLldKeeps) {
#ifndef LIBC_FIXTURES
  GTEST_SKIP() << "no armhf sysroot (scripts/make-armhf-sysroot makes it)";
#else
  std::string map = scratch("libc-eh.map");
  run_result r =
      run("--target elf32-testarm -static --gc-sections --eh-frame-hdr "
          "--stop-after=layout --map " +
          map + joined(read_lines(libc_fixture("static-eh.inputs"))));
  ASSERT_EQ(r.status, 0) << r.err;
  uint64_t size = ~uint64_t{0};
  for (auto &row : read_map(map))
    if (row.size() > 3 && row[0] == "output" && row[1] == ".eh_frame_hdr")
      size = strtoull(row[3].c_str(), nullptr, 16);
  remove(map.c_str());
  tov *lld = tov_open_for_reading(libc_fixture("static-eh.lld").c_str(), "elf32-littlearm");
  ASSERT_NE(lld, nullptr);
  ASSERT_TRUE(tov_recognize_format(lld, TOV_FORMAT_OBJECT));
  asection *hdr = tov_lookup_section(lld, ".eh_frame_hdr");
  ASSERT_NE(hdr, nullptr);
  unsigned char head[12] = {};
  ASSERT_TRUE(tov_get_section_contents(lld, hdr, head, 0, sizeof head));
  ASSERT_EQ(head[2], 0x03);  // a 4-byte FDE count follows the .eh_frame pointer
  const uint64_t fdes = uint64_t{head[8]} | uint64_t{head[9]} << 8 | uint64_t{head[10]} << 16 |
                        uint64_t{head[11]} << 24;
  tov_close(lld);
  EXPECT_GT(fdes, 0u);
  EXPECT_EQ(size, 12 + 8 * fdes);
#endif
}

// On a dynamic link against the C library's shared object, every symbol the objects
// take from it carries the version that ld.lld's output records for it.
TEST(TovLinkElfLibc, DynamicLinkVersionsAgreeWithLld) {
#ifndef LIBC_FIXTURES
  GTEST_SKIP() << "no armhf sysroot (scripts/make-armhf-sysroot makes it)";
#else
  std::string map = std::string(TOV_TEST_DATA_DIR) + "/libc-dynamic.map";
  run_result r = run("--target elf32-testarm --stop-after=symbols --map " + map +
                     joined(read_lines(libc_fixture("dynamic.inputs"))));
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::vector<std::string>> rows;
  for (auto &row : read_map(map))
    if (row[0] == "symbol") {
      ASSERT_EQ(row.size(), 8u);
      rows[row[1]] = row;
    }
  // The real entry of a name: an indirect entry leads to the versioned one.
  auto entry_of = [&](const std::string &name) -> const std::vector<std::string> * {
    auto it = rows.find(name);
    for (int hops = 0; it != rows.end() && hops < 4; ++hops) {
      const std::string &file = it->second[3];
      if (file.rfind("=>", 0) != 0) return &it->second;
      it = rows.find(file.substr(2));
    }
    return nullptr;
  };

  tov *lld = tov_open_for_reading(libc_fixture("dynamic.lld").c_str(), "elf32-littlearm");
  ASSERT_NE(lld, nullptr);
  ASSERT_TRUE(tov_recognize_format(lld, TOV_FORMAT_OBJECT));
  long size = lld->target->dynamic_symbol_array_size(lld);
  ASSERT_GT(size, 0);
  std::vector<asymbol *> syms(static_cast<size_t>(size) / sizeof(asymbol *) + 1);
  long n = lld->target->read_dynamic_symbols(lld, syms.data());
  ASSERT_GT(n, 0);
  std::vector<std::string> compared;
  for (long i = 0; i < n; ++i) {
    asymbol *s = syms[static_cast<size_t>(i)];
    if (!*s->name || s->section != &tov_und_section) continue;
    bool hidden = false;
    const char *v = _tov_elf_symbol_version_text(lld, s, false, &hidden);
    if (!v || !*v) continue;  // an unversioned reference no library defines
    const std::vector<std::string> *ours = entry_of(s->name);
    ASSERT_NE(ours, nullptr) << s->name;
    EXPECT_TRUE((*ours)[2] == "defined" || (*ours)[2] == "defweak") << s->name;
    EXPECT_EQ((*ours)[3], "libc.so.6") << s->name;
    EXPECT_EQ((*ours)[5], v) << s->name;
    EXPECT_NE((*ours)[7].find("ref_regular"), std::string::npos) << s->name;
    compared.push_back(s->name);
  }
  std::sort(compared.begin(), compared.end());
  // What the program and its start-up code call in the C library.
  for (const char *name :
       {"__libc_start_main", "abort", "printf", "qsort", "snprintf", "strerror", "strlen"})
    EXPECT_TRUE(std::binary_search(compared.begin(), compared.end(), std::string(name))) << name;
  tov_close(lld);
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Section garbage collection

namespace {

std::string gc_fixture(const std::string &name) { return fixture("gc/") + name; }

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

using section_set = std::set<std::pair<std::string, std::string>>;

// ld.lld's list, in meaning: the file and the section of each line
// "removing unused section FILE:(SECTION)".
section_set lld_removed_in(const std::string &path) {
  section_set out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(":(");
    size_t space = line.rfind(' ', colon);
    if (colon == std::string::npos || space == std::string::npos || line.back() != ')') continue;
    out.insert({base_name(line.substr(space + 1, colon - space - 1)),
                line.substr(colon + 2, line.size() - colon - 3)});
  }
  return out;
}

struct gc_run {
  int status;
  std::string err;
  std::vector<std::vector<std::string>> sections;  // the map's section records
};

gc_run run_gc(const std::string &options, const std::vector<std::string> &inputs) {
  std::string map = scratch("gc.map");
  std::string args = "--target elf32-testarm --stop-after=gc " + options + " --map " + map;
  for (const std::string &i : inputs) args += " " + gc_fixture(i);
  run_result r = run(args);
  gc_run out{r.status, r.err, {}};
  for (auto &row : read_map(map))
    if (!row.empty() && row[0] == "section") out.sections.push_back(row);
  remove(map.c_str());
  return out;
}

section_set lld_removed(const std::string &link) {
  return lld_removed_in(gc_fixture(link + ".lld-gc"));
}

// The loaded sections the collection removed; ld.lld lists only those.
section_set removed_loaded(const gc_run &r) {
  section_set out;
  for (auto &row : r.sections)
    if (row.size() >= 8 && row[6] == "gc" && row[7] == "alloc")
      out.insert({base_name(row[1]), row[2]});
  return out;
}

std::string status_of(const gc_run &r, const std::string &file, const std::string &section) {
  for (auto &row : r.sections)
    if (row.size() >= 7 && base_name(row[1]) == file && row[2] == section) return row[6];
  return "absent";
}

}  // namespace

TEST(TovLinkGc, RemovesWhatLldRemoves) {
  const struct {
    const char *link;
    std::vector<std::string> inputs;
  } rows[] = {
      {"c", {"gcstart.o", "gcc.o"}},         {"debug", {"gcstart.o", "gcdebug.o"}},
      {"group", {"gcstart.o", "gcgroup.o"}}, {"chain", {"gcstart.o", "gcchain.o"}},
      {"init", {"gcstart.o", "gcinit.o"}},
  };
  for (auto &row : rows) {
    gc_run r = run_gc("--gc-sections", row.inputs);
    ASSERT_EQ(r.status, 0) << row.link << r.err;
    EXPECT_EQ(removed_loaded(r), lld_removed(row.link)) << row.link;
  }
}

// The later copies of the COMDAT groups are discarded as their file is entered, before
// the collection: what the collection removes is then what ld.lld removes.
TEST(TovLinkGc, ComdatCopiesOfALaterUnitAreDiscardedBeforeCollecting) {
  gc_run r = run_gc("--gc-sections", {"gcstart.o", "gca.o", "gcb.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(removed_loaded(r), lld_removed("cpp"));
  EXPECT_EQ(status_of(r, "gcb.o", ".text._Z6thricei"), "gc");  // gcb.o's own group
  for (const char *s : {".rodata._ZTV5Shape", ".text._Z5twicei", ".text._ZNK5Shape5sidesEv"}) {
    EXPECT_EQ(status_of(r, "gca.o", s), "kept") << s;
    EXPECT_EQ(status_of(r, "gcb.o", s), "discarded") << s;
  }
}

TEST(TovLinkGc, SectionsADefaultScriptKeepsStayWithWhatTheyName) {
  gc_run r = run_gc("--gc-sections", {"gcstart.o", "gcinit.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *s :
       {".init", ".fini", ".init_array", ".init_array.00100", ".fini_array", ".preinit_array",
        ".ctors", ".ctors.65535", ".dtors", ".jcr", ".text.dead"})  // the tables name it
    EXPECT_EQ(status_of(r, "gcinit.o", s), "kept") << s;
  EXPECT_EQ(status_of(r, "gcinit.o", ".data.unused"), "gc");
}

TEST(TovLinkGc, GroupsAreKeptOrDroppedWhole) {
  gc_run r = run_gc("--gc-sections", {"gcstart.o", "gcgroup.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only .data.other2 is referenced; its group comes along.
  for (const char *s : {".text.other", ".data.other", ".data.other2"})
    EXPECT_EQ(status_of(r, "gcgroup.o", s), "kept") << s;
  for (const char *s : {".text.grp", ".data.grp"})
    EXPECT_EQ(status_of(r, "gcgroup.o", s), "gc") << s;
  unsigned group_sections = 0, removed_groups = 0;
  for (auto &row : r.sections)
    if (row[2] == ".group") ++group_sections, removed_groups += row[6] == "gc";
  EXPECT_EQ(group_sections, 2u);
  EXPECT_EQ(removed_groups, 1u);
}

TEST(TovLinkGc, BoundRetainedAndLinkedSections) {
  gc_run r = run_gc("--gc-sections", {"gcstart.o", "gcc.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(status_of(r, "gcc.o", "keepme"), "kept");  // __start_keepme is referenced
  EXPECT_EQ(status_of(r, "gcc.o", "dropme"), "gc");
  EXPECT_EQ(status_of(r, "gcc.o", ".data.retained"), "kept");  // SHF_GNU_RETAIN
  EXPECT_EQ(status_of(r, "gcc.o", ".ARM.exidx.text.helper"), "kept");
  EXPECT_EQ(status_of(r, "gcc.o", ".ARM.exidx.text.unused_fn"), "gc");
}

TEST(TovLinkGc, LineTableFragmentsFollowTheirCode) {
  gc_run r = run_gc("--gc-sections", {"gcstart.o", "gcdebug.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(status_of(r, "gcdebug.o", ".text.h"), "gc");
  EXPECT_EQ(status_of(r, "gcdebug.o", ".debug_line.text.h"), "gc");
  EXPECT_EQ(status_of(r, "gcdebug.o", ".debug_line.text.g"), "kept");
  EXPECT_EQ(status_of(r, "gcdebug.o", ".debug_line.text.f"), "kept");
  EXPECT_EQ(status_of(r, "gcdebug.o", ".debug_info"), "kept");
}

TEST(TovLinkGc, PrintGcSectionsReportsEachRemovedSection) {
  gc_run r = run_gc("--gc-sections --print-gc-sections", {"gcstart.o", "gcc.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (auto &row : r.sections)
    if (row[6] == "gc" && row[5] != "0")
      expected += "tov_link: removing unused section '" + row[2] + "' in file '" + row[1] + "'\n";
  EXPECT_EQ(r.err, expected);
  EXPECT_NE(r.err.find("'.text.unused_fn'"), std::string::npos);
}

TEST(TovLinkGc, WithoutGcSectionsEverySectionIsKept) {
  gc_run r = run_gc("", {"gcstart.o", "gcc.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.sections.empty());
  for (auto &row : r.sections) EXPECT_NE(row[6], "gc") << row[2];
  EXPECT_EQ(status_of(r, "gcc.o", ".text.unused_fn"), "kept");
  EXPECT_EQ(status_of(r, "gcc.o", ".llvm_addrsig"), "discarded");  // excluded by its flags
}

// After the merge step of a -g link, the ".debug_str" sections that remain hold no more
// bytes than the ".debug_str" ld.lld writes for the same objects.
TEST(TovLinkMerge, DebugStringsNoLargerThanLlds) {
  tov *lld = tov_open_for_reading(gc_fixture("dbg.lld").c_str(), "elf32-littlearm");
  ASSERT_NE(lld, nullptr);
  ASSERT_TRUE(tov_recognize_format(lld, TOV_FORMAT_OBJECT));
  asection *strings = tov_lookup_section(lld, ".debug_str");
  ASSERT_NE(strings, nullptr);
  const unsigned long long lld_size = strings->size;
  tov_close(lld);
  std::string map = scratch("merge.map");
  run_result r = run("--target elf32-testarm --stop-after=merge --map " + map + " " +
                     gc_fixture("dbga.o") + " " + gc_fixture("dbgb.o"));
  ASSERT_EQ(r.status, 0) << r.err;
  unsigned long long merged = 0;
  unsigned merged_away = 0;
  for (auto &row : read_map(map))
    if (row.size() >= 7 && row[0] == "section" && row[2] == ".debug_str") {
      if (row[6] == "kept") merged += std::stoull(row[5], nullptr, 16);
      merged_away += row[6] == "merged";
    }
  remove(map.c_str());
  EXPECT_EQ(merged_away, 1u);  // dbgb.o's strings went into dbga.o's
  EXPECT_GT(merged, 0u);
  EXPECT_LE(merged, lld_size);
}

// A C program compiled with a section per function and per variable, linked statically
// with the C library and libgcc: the collection removes the very sections ld.lld removes
// from the same inputs, the start-up code kept by the default script's rules included.
TEST(TovLinkGc, StaticCLibraryProgramLosesWhatLldRemoves) {
#ifndef LIBC_FIXTURES
  GTEST_SKIP() << "no armhf sysroot (scripts/make-armhf-sysroot makes it)";
#else
  std::string map = scratch("gc-libc.map");
  run_result r = run("--target elf32-testarm -static --gc-sections --stop-after=gc --map " + map +
                     joined(read_lines(libc_fixture("gc.inputs"))));
  ASSERT_EQ(r.status, 0) << r.err;
  gc_run g{r.status, r.err, {}};
  for (auto &row : read_map(map))
    if (!row.empty() && row[0] == "section") g.sections.push_back(row);
  remove(map.c_str());
  section_set lld = lld_removed_in(libc_fixture("gc.lld-gc"));
  EXPECT_GT(lld.size(), 300u);  // most of what the loaded members hold is unused
  EXPECT_EQ(removed_loaded(g), lld);
  EXPECT_EQ(status_of(g, "crtn.o", ".init"), "kept");
  EXPECT_EQ(status_of(g, "gc-prog.o", ".text.main"), "kept");
#endif
}

// ---------------------------------------------------------------------------------------
// Linked-once and COMDAT group deduplication

namespace {

std::string dedup_fixture(const std::string &name) {
  return std::string(DEDUP_FIXTURES) + "/" + name;
}

struct dedup_run {
  int status;
  std::string err;
  std::vector<std::vector<std::string>> sections;
  std::map<std::string, std::string> definer;  // symbol -> defining file
};

dedup_run run_dedup(const std::vector<std::string> &inputs) {
  std::string map = scratch("dedup.map");
  std::string args = "--target elf32-testarm --stop-after=gc --map " + map;
  for (const std::string &i : inputs) args += " " + dedup_fixture(i);
  run_result r = run(args);
  dedup_run out{r.status, r.err, {}, {}};
  for (auto &row : read_map(map)) {
    if (row.size() == 8 && row[0] == "section") out.sections.push_back(row);
    if (row.size() == 8 && row[0] == "symbol") out.definer[row[1]] = row[3];
  }
  remove(map.c_str());
  return out;
}

// The statuses of a file's sections of one name, in section order.
std::vector<std::string> statuses(const dedup_run &r, const std::string &file,
                                  const std::string &name) {
  std::vector<std::string> out;
  for (auto &row : r.sections)
    if (base_name(row[1]) == file && row[2] == name) out.push_back(row[6]);
  return out;
}

}  // namespace

// Two C++ units with the same inline functions, methods and vtable: the groups of the
// unit entered first are kept whole, the other's copies go whole, section group included,
// and the symbols of the groups are the first unit's. A group only one unit has is kept.
TEST(TovLinkDedup, OneCopyOfEachComdatGroup) {
  const std::vector<std::string> members = {
      ".text._ZN5ShapeC2Ev",      ".ARM.exidx.text._ZN5ShapeC2Ev",
      ".text._Z5twicei",          ".ARM.exidx.text._Z5twicei",
      ".text._ZNK5Shape4areaEv",  ".ARM.exidx.text._ZNK5Shape4areaEv",
      ".text._ZNK5Shape5sidesEv", ".ARM.exidx.text._ZNK5Shape5sidesEv",
      ".rodata._ZTV5Shape"};
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "cxx-a.o first" : "cxx-b.o first");
    const std::string first = a_first ? "cxx-a.o" : "cxx-b.o";
    const std::string second = a_first ? "cxx-b.o" : "cxx-a.o";
    dedup_run r = run_dedup({first, second});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string &m : members) {
      EXPECT_EQ(statuses(r, first, m), std::vector<std::string>{"kept"}) << m;
      EXPECT_EQ(statuses(r, second, m), std::vector<std::string>{"discarded"}) << m;
    }
    // The five shared groups go from the second unit; cxx-b.o's third group, that of
    // thrice, is its own and stays.
    std::vector<std::string> a_groups(5, a_first ? "kept" : "discarded");
    std::vector<std::string> b_groups(6, a_first ? "discarded" : "kept");
    b_groups[2] = "kept";
    EXPECT_EQ(statuses(r, "cxx-a.o", ".group"), a_groups);
    EXPECT_EQ(statuses(r, "cxx-b.o", ".group"), b_groups);
    EXPECT_EQ(statuses(r, "cxx-b.o", ".text._Z6thricei"), std::vector<std::string>{"kept"});
    for (const char *s : {".text", ".ARM.exidx"}) {
      EXPECT_EQ(statuses(r, "cxx-a.o", s), std::vector<std::string>{"kept"}) << s;
      EXPECT_EQ(statuses(r, "cxx-b.o", s), std::vector<std::string>{"kept"}) << s;
    }
    for (const char *sym : {"_Z5twicei", "_ZTV5Shape", "_ZNK5Shape4areaEv", "_ZN5ShapeC2Ev"})
      EXPECT_EQ(r.definer[sym], first) << sym;
    EXPECT_EQ(r.definer["_Z6thricei"], "cxx-b.o");
    EXPECT_EQ(r.definer["_Z5use_av"], "cxx-a.o");
    EXPECT_EQ(r.definer["_Z5use_bv"], "cxx-b.o");
  }
}

// One assembly file assembled under two names: the linked-once sections of the second go,
// its own code stays.
TEST(TovLinkDedup, OneCopyOfALinkedOncePair) {
  dedup_run r = run_dedup({"once-a.o", "once-b.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *s : {".gnu.linkonce.t.helper", ".gnu.linkonce.r.helper"}) {
    EXPECT_EQ(statuses(r, "once-a.o", s), std::vector<std::string>{"kept"}) << s;
    EXPECT_EQ(statuses(r, "once-b.o", s), std::vector<std::string>{"discarded"}) << s;
  }
  EXPECT_EQ(statuses(r, "once-b.o", ".text"), std::vector<std::string>{"kept"});
  EXPECT_EQ(r.definer["helper"], "once-a.o");
  EXPECT_EQ(r.definer["user_b"], "once-b.o");
}

// ---------------------------------------------------------------------------------------
// The discard-info pass after the layout

namespace {

struct layout_run {
  int status;
  std::string err;
  std::map<std::string, std::vector<std::string>> outputs;  // name -> output record
  std::vector<std::vector<std::string>> sections;
};

layout_run run_layout(const std::string &options, const std::vector<std::string> &inputs) {
  std::string map = scratch("discard.map");
  std::string args = "--target elf32-testarm --stop-after=layout " + options + " --map " + map;
  for (const std::string &i : inputs) args += " " + dedup_fixture(i);
  run_result r = run(args);
  layout_run out{r.status, r.err, {}, {}};
  for (auto &row : read_map(map)) {
    if (row.size() == 5 && row[0] == "output") out.outputs[row[1]] = row;
    if (row.size() == 8 && row[0] == "section") out.sections.push_back(row);
  }
  remove(map.c_str());
  return out;
}

const std::vector<std::string> *section_record(const layout_run &r, const std::string &file,
                                               const std::string &name) {
  for (auto &row : r.sections)
    if (base_name(row[1]) == file && row[2] == name) return &row;
  return nullptr;
}

unsigned long long hex_value(const std::string &text) {
  return strtoull(text.c_str(), nullptr, 16);
}

}  // namespace

// The records of dropped code go from ".stab" and .eh_frame, and the layout follows the
// new sizes. once-*.o (make-dedup-fixtures.sh): .eh_frame is a "zR" CIE and one FDE per
// function, 20 bytes each, none with call-frame instructions; .stab a header, N_SO and the
// N_FUN pairs of helper and user, 12 bytes an entry.
TEST(TovLinkDiscard, EditedSectionsShowTheirNewSizes) {
  const struct {
    const char *what;
    std::string options;
    std::vector<std::string> inputs;
    unsigned long long eh_frame, stab;
    const char *helper_file, *helper_status;
  } rows[] = {
      // The second copy of helper is discarded: once-b.o keeps the FDE of user_b (its CIE
      // is the first file's) and of its table only N_SO and user's pair (its header's
      // place is taken by the first file's). The empty .eh_frame of eh-empty.o is left
      // out.
      {"dedup",
       "",
       {"once-a.o", "once-b.o", "eh-empty.o"},
       60 + 20,
       60 + 24,
       "once-b.o",
       "discarded"},
      // The collection removes helper: its FDE and its N_FUN pair go.
      {"gc", "--gc-sections -e user_a", {"once-a.o"}, 40, 36, "once-a.o", "gc"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    layout_run r = run_layout(row.options, row.inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.outputs.count(".eh_frame") && r.outputs.count(".stab"));
    EXPECT_EQ(hex_value(r.outputs[".eh_frame"][3]), row.eh_frame);
    EXPECT_EQ(hex_value(r.outputs[".stab"][3]), row.stab);
    const std::vector<std::string> *helper =
        section_record(r, row.helper_file, ".gnu.linkonce.t.helper");
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ((*helper)[6], row.helper_status);
    // The inputs are laid out again at their new sizes, one after the other.
    unsigned long long eh_end = 0, stab_end = 0;
    for (auto &s : r.sections) {
      if (s[3] == ".eh_frame") eh_end = std::max(eh_end, hex_value(s[4]) + hex_value(s[5]));
      if (s[3] == ".stab") stab_end = std::max(stab_end, hex_value(s[4]) + hex_value(s[5]));
    }
    EXPECT_EQ(eh_end, row.eh_frame);
    EXPECT_EQ(stab_end, row.stab);
    if (row.inputs.size() == 3) {
      EXPECT_EQ((*section_record(r, "once-b.o", ".eh_frame"))[4], "3c");
      EXPECT_EQ((*section_record(r, "once-b.o", ".eh_frame"))[5], "14");
      const std::vector<std::string> *empty = section_record(r, "eh-empty.o", ".eh_frame");
      ASSERT_NE(empty, nullptr);
      EXPECT_EQ((*empty)[3], "-");
      EXPECT_EQ((*empty)[6], "discarded");
    }
    // What follows .eh_frame in the read-only part starts after its new end.
    unsigned long long eh_at = hex_value(r.outputs[".eh_frame"][2]);
    for (auto &o : r.outputs) {
      unsigned long long at = hex_value(o.second[2]);
      if (at > eh_at) EXPECT_GE(at, eh_at + row.eh_frame) << o.first;
    }
  }
}

// A link with nothing for the pass to edit (no ".stab", no .eh_frame, no ".sframe") passes
// it unchanged.
TEST(TovLinkDiscard, LinkWithoutEditableSectionsPasses) {
  layout_run r = run_layout("", {"cxx-a.o", "cxx-b.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char *s : {".stab", ".eh_frame", ".sframe"}) EXPECT_EQ(r.outputs.count(s), 0u) << s;
  EXPECT_TRUE(r.outputs.count(".text"));
}

// Relocations of ".stab" that cannot be read fail the pass, and the link with it.
TEST(TovLinkDiscard, UnreadableRelocationsFailTheLink) {
  layout_run r = run_layout("", {"once-a.o", "once-b-badrel.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tov_link: dropping the records of discarded sections: "), std::string::npos)
      << r.err;
}

namespace {

std::string dynamic_fixture(const char *name) { return std::string(DYNAMIC_FIXTURES) + "/" + name; }

// A shared library of liba.o and libb.o under lib.map, stopped after STEP; the map's rows.
std::vector<std::vector<std::string>> shared_link(const std::string &options, const char *step,
                                                  run_result *result) {
  std::string map = scratch("dynamic.map");
  *result =
      run("--target elf32-testarm -shared --version-script " + dynamic_fixture("lib.map") + " " +
          options + " --stop-after=" + step + " --map " + map + " -o " + scratch("never.so") + " " +
          dynamic_fixture("liba.o") + " " + dynamic_fixture("libb.o"));
  return read_map(map);
}

}  // namespace

// The script decides which symbols ".dynsym" holds and under which version.
TEST(TovLinkDynamic, ExportedSymbolsFollowTheVersionScript) {
  run_result r;
  auto rows = shared_link("-soname libt.so", "dynamic", &r);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::pair<std::string, std::string>> symbols;  // version, dynindex
  bool laid_out = false;
  for (auto &row : rows) {
    if (row[0] == "symbol") symbols[row[1]] = {row[5], row[6]};
    if (row[0] == "output") laid_out = true;
  }
  EXPECT_FALSE(laid_out);  // the run ended before the layout
  const struct {
    const char *name, *version;
    bool exported;
  } want[] = {
      {"api_one", "LIB_1", true},
      {"api_two", "LIB_1", true},
      {"data_value", "LIB_1", true},
      {"api_new", "LIB_2", true},
      {"other_fn", "LIB_2", true},  // through "other_*"
      {"LIB_1", "LIB_1", true},
      {"LIB_2", "LIB_2", true},             // the versions' own symbols
      {"helper_internal", "LIB_1", false},  // "local: *" of LIB_1
      {"more_fn", "LIB_1", false},
  };
  std::set<std::string> indexes;
  for (const auto &w : want) {
    ASSERT_TRUE(symbols.count(w.name)) << w.name;
    EXPECT_EQ(symbols[w.name].first, w.version) << w.name;
    if (w.exported) {
      EXPECT_NE(symbols[w.name].second, "-1") << w.name;
      indexes.insert(symbols[w.name].second);
    } else {
      EXPECT_EQ(symbols[w.name].second, "-1") << w.name;
    }
  }
  // Seven exported symbols after the null entry: indexes 1 to 7, each once.
  EXPECT_EQ(indexes, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
}

// The hash styles choose the hash sections; the unused version section leaves the output.
TEST(TovLinkDynamic, HashStylesGiveTheirSections) {
  const struct {
    const char *style;
    std::vector<std::string> sections;
  } cases[] = {
      {"--hash-style=sysv", {".hash", ".dynsym", ".dynstr", ".gnu.version", ".gnu.version_d"}},
      {"--hash-style=gnu", {".gnu.hash", ".dynsym", ".dynstr", ".gnu.version", ".gnu.version_d"}},
      {"--hash-style gnu", {".gnu.hash", ".dynsym", ".dynstr", ".gnu.version", ".gnu.version_d"}},
      {"--hash-style=both",
       {".hash", ".gnu.hash", ".dynsym", ".dynstr", ".gnu.version", ".gnu.version_d"}},
      {"", {".hash", ".gnu.hash", ".dynsym", ".dynstr", ".gnu.version", ".gnu.version_d"}},
  };
  for (const auto &c : cases) {
    run_result r;
    auto rows = shared_link(c.style, "layout", &r);
    ASSERT_EQ(r.status, 0) << c.style << r.err;
    std::vector<std::string> linker_made;
    bool dynamic = false;
    for (auto &row : rows) {
      if (row[0] != "output") continue;
      if (row[1] == ".dynamic") dynamic = true;
      if (row[1].find("hash") != std::string::npos || row[1].rfind(".dyns", 0) == 0 ||
          row[1].rfind(".gnu.version", 0) == 0 || row[1].find(".rel") != std::string::npos)
        linker_made.push_back(row[1]);
    }
    EXPECT_TRUE(dynamic) << c.style;
    EXPECT_EQ(linker_made, c.sections) << c.style;
  }
}

// The options' ".dynamic" entries, in the order the entries are made.
TEST(TovLinkDynamic, OptionsGiveTheirDynamicEntries) {
  const std::string kSoname = "e", kRpath = "f", kRunpath = "1d", kHash = "4",
                    kGnuHash = "6ffffef5", kFlags = "1e", kBindNow = "18", kFlags1 = "6ffffffb",
                    kVerdef = "6ffffffc", kVerdefnum = "6ffffffd", kVersym = "6ffffff0";
  const struct {
    const char *options;
    std::vector<std::pair<std::string, std::string>> entries;  // tag, value ("*" any)
  } cases[] = {
      {"-soname libt.so -rpath /opt/a -rpath /opt/b",
       {{kSoname, "*"},
        {kRpath, "*"},
        {kHash, "0"},
        {kGnuHash, "0"},
        {"5", "0"},
        {"6", "0"},
        {"a", "*"},
        {"b", "10"},
        {kVerdef, "0"},
        {kVerdefnum, "3"},
        {kVersym, "0"},
        {"0", "0"}}},
      {"--enable-new-dtags -rpath /opt/a -z now --hash-style=gnu",
       {{kRunpath, "*"},
        {kGnuHash, "0"},
        {"5", "0"},
        {"6", "0"},
        {"a", "*"},
        {"b", "10"},
        {kVerdef, "0"},
        {kVerdefnum, "3"},
        {kFlags, "8"},
        {kFlags1, "1"},
        {kVersym, "0"},
        {"0", "0"}}},
      {"--enable-new-dtags --disable-new-dtags -z now --hash-style=sysv",
       {{kHash, "0"},
        {"5", "0"},
        {"6", "0"},
        {"a", "*"},
        {"b", "10"},
        {kVerdef, "0"},
        {kVerdefnum, "3"},
        {kBindNow, "0"},
        {kFlags1, "1"},
        {kVersym, "0"},
        {"0", "0"}}},
  };
  for (const auto &c : cases) {
    run_result r;
    auto rows = shared_link(c.options, "dynamic", &r);
    ASSERT_EQ(r.status, 0) << c.options << r.err;
    std::vector<std::pair<std::string, std::string>> got;
    for (auto &row : rows)
      if (row[0] == "dynamic") got.push_back({row[1], row[2]});
    ASSERT_EQ(got.size(), c.entries.size()) << c.options;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.entries[i].first) << c.options << " #" << i;
      if (c.entries[i].second != "*") EXPECT_EQ(got[i].second, c.entries[i].second) << i;
    }
  }
}

// ".interp" of a position-independent executable holds the interpreter's path.
TEST(TovLinkDynamic, InterpreterPathFillsInterp) {
  const struct {
    const char *option;
    const char *size;
  } cases[] = {{"--dynamic-linker /lib/ld-x.so", "d"},
               {"", "19"}};  // default /lib/ld-linux-armhf.so.3
  for (const auto &c : cases) {
    std::string map = scratch("pie.map");
    run_result r = run(std::string("--target elf32-testarm -pie ") + c.option +
                       " --stop-after=dynamic --map " + map + " " + dynamic_fixture("liba.o"));
    ASSERT_EQ(r.status, 0) << r.err;
    bool seen = false;
    for (auto &row : read_map(map))
      if (row[0] == "section" && row[2] == ".interp") {
        seen = true;
        EXPECT_EQ(row[3], ".interp");
        EXPECT_EQ(row[5], c.size) << c.option;
        EXPECT_EQ(row[6], "kept");
      }
    EXPECT_TRUE(seen) << c.option;
  }
}

TEST(TovLinkDynamic, BadVersionScriptNamesFileAndLine) {
  std::string map = scratch("bad.map");
  remove(map.c_str());
  run_result r =
      run("--target elf32-testarm -shared --version-script " + dynamic_fixture("bad.map") +
          " --stop-after=dynamic --map " + map + " " + dynamic_fixture("liba.o"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tov_link: " + dynamic_fixture("bad.map") + ":4: ';' expected before '}'\n");
  EXPECT_FALSE(std::ifstream(map).good());
  r = run(
      "--target elf32-testarm -shared --version-script /nonexistent/v.map --stop-after=dynamic " +
      dynamic_fixture("liba.o"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tov_link: /nonexistent/v.map: cannot open the version script\n");
}

// The stack options decide PT_GNU_STACK's flags; without them the inputs' notes do.
TEST(TovLinkDynamic, StackOptionsDecideTheStack) {
  const struct {
    const char *options, *flags;
  } cases[] = {{"-z execstack", "7"},
               {"-z noexecstack", "6"},
               {"-z noexecstack -z execstack", "7"},
               {"", "6"}};  // clang's objects have a .note.GNU-stack without code
  for (const auto &c : cases) {
    run_result r;
    std::string flags = "none";
    for (auto &row : shared_link(c.options, "dynamic", &r))
      if (row[0] == "stack") flags = row[1];
    ASSERT_EQ(r.status, 0) << c.options << r.err;
    EXPECT_EQ(flags, c.flags) << c.options;
  }
}
