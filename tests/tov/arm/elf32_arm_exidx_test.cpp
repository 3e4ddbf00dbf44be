// The unwind index tables of ARM links made by tov_link: objects with ".ARM.exidx" entries
// of every kind are linked, the output's table is decoded (PREL31 words resolved against
// the output's own addresses, read back with the library), and what each function's
// covering entry says is compared with what the fixture was written to mean and with what
// ld.lld's link of the same objects says: cannot unwind, an inline unwind word, or an
// exception-table entry of a given personality routine. The table must cover all code,
// merge entries that mean the same as the one before them (unless told not to), end with
// an entry that cannot unwind, and in a relocatable link keep every entry, giving an
// inserted one its R_ARM_PREL31 relocation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tov/tov.h"

namespace {

std::string fixture(const std::string &name) { return std::string(EXIDX_FIXTURES) + "/" + name; }

std::string scratch(const std::string &name) {
  static const std::string dir = testrun::scratch_dir("arm-exidx");
  return dir + "/" + name;
}

constexpr uint32_t kCantUnwind = 1;

uint64_t prel31(uint32_t word, uint64_t place) {
  const int64_t offset = static_cast<int32_t>(word << 1) >> 1;
  return static_cast<uint32_t>(place + static_cast<uint64_t>(offset));
}

struct Reloc {
  uint64_t offset;
  unsigned type;
  std::string symbol;  // the section name of a section symbol
  uint32_t in_place;
};

// A linked file read back with the library.
class Linked {
 public:
  bool load(const std::string &path) {
    tov *file = tov_open_for_reading(path.c_str(), "elf32-littlearm");
    if (!file) return false;
    const bool ok = tov_recognize_format(file, TOV_FORMAT_OBJECT) && read(file);
    tov_close(file);
    return ok;
  }
  std::optional<uint64_t> symbol(const std::string &name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<uint32_t> word(uint64_t address) const {
    for (const auto &[name, s] : sections_)
      if (!s.bytes.empty() && address >= s.address && address + 4 <= s.address + s.bytes.size()) {
        const unsigned char *p = s.bytes.data() + (address - s.address);
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      }
    return std::nullopt;
  }
  // A word at an offset of a section (sections of a relocatable file all start at 0).
  std::optional<uint32_t> word_in(const std::string &name, uint64_t offset) const {
    const std::vector<unsigned char> &b = sections_.at(name).bytes;
    if (offset + 4 > b.size()) return std::nullopt;
    const unsigned char *p = b.data() + offset;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  // Function symbols by name, each with every address it has.
  const std::map<std::string, std::vector<uint64_t>> &functions() const { return functions_; }
  bool has(const std::string &name) const { return sections_.count(name) != 0; }
  uint64_t address(const std::string &name) const { return sections_.at(name).address; }
  uint64_t size(const std::string &name) const { return sections_.at(name).bytes.size(); }
  const std::vector<Reloc> &relocs(const std::string &name) const {
    return sections_.at(name).relocs;
  }

 private:
  struct Sec {
    uint64_t address = 0;
    std::vector<unsigned char> bytes;
    std::vector<Reloc> relocs;
  };

  bool read(tov *file) {
    const long size = file->target->symbol_array_size(file);
    if (size <= 0) return false;
    std::vector<asymbol *> syms(static_cast<size_t>(size) / sizeof(asymbol *) + 1);
    const long n = file->target->read_symbols(file, syms.data());
    if (n < 0) return false;
    for (long i = 0; i < n; ++i) {
      const asymbol *s = syms[static_cast<size_t>(i)];
      if (s->name && s->section && s->section != &tov_und_section) {
        symbols_[s->name] = s->value + s->section->virtual_address;
        if (s->flags & TOV_SYM_FUNCTION)
          functions_[s->name].push_back((s->value + s->section->virtual_address) & ~uint64_t{1});
      }
    }
    for (asection *s = file->sections; s; s = s->next) {
      Sec sec{s->virtual_address, {}, {}};
      if ((s->flags & TOV_SF_FILE_DATA) && s->size) {
        sec.bytes.resize(static_cast<size_t>(s->size));
        if (!tov_get_section_contents(file, s, sec.bytes.data(), 0, s->size)) return false;
      }
      const long room = tov_reloc_array_size(file, s);
      if (room > 0) {
        std::vector<arelent *> relocs(static_cast<size_t>(room) / sizeof(arelent *) + 1);
        const long count = tov_read_relocs(file, s, relocs.data(), syms.data());
        for (long i = 0; i < count; ++i) {
          const arelent *r = relocs[static_cast<size_t>(i)];
          const asymbol *target = r->symbol_slot ? *r->symbol_slot : nullptr;
          std::string name = target && target->name ? target->name : "";
          if (target && target->section && (target->flags & TOV_SYM_SECTION))
            name = target->section->name;
          uint32_t in_place = 0;
          if (r->address + 4 <= sec.bytes.size()) {
            const unsigned char *p = sec.bytes.data() + r->address;
            in_place =
                uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
          }
          sections_[s->name].relocs.push_back(
              {r->address, r->howto ? static_cast<unsigned>(r->howto->type) : 0u, name, in_place});
        }
      }
      auto &slot = sections_[s->name];
      slot.address = sec.address;
      slot.bytes = std::move(sec.bytes);
    }
    return true;
  }

  std::map<std::string, uint64_t> symbols_;
  std::map<std::string, std::vector<uint64_t>> functions_;
  std::map<std::string, Sec> sections_;
};

struct Entry {
  uint64_t start;
  uint32_t second;
  uint64_t place;  // of the second word
};

std::vector<Entry> index_entries(const Linked &l) {
  std::vector<Entry> entries;
  if (!l.has(".ARM.exidx")) return entries;
  const uint64_t base = l.address(".ARM.exidx");
  for (uint64_t at = base; at + 8 <= base + l.size(".ARM.exidx"); at += 8)
    entries.push_back({prel31(*l.word(at), at), *l.word(at + 4), at + 4});
  return entries;
}

enum class Kind { cannot_unwind, inline_word, table, none };

struct Unwind {
  Kind kind = Kind::none;
  uint32_t inline_word = 0;  // the inline word
  uint64_t personality = 0;  // the routine a table entry names
  uint64_t entry_start = 0;  // where the covering entry starts
  bool operator==(const Unwind &o) const {
    return kind == o.kind && inline_word == o.inline_word && personality == o.personality;
  }
};

// What the entry that covers `address` says.
Unwind unwind_at(const Linked &l, uint64_t address) {
  Unwind u;
  const std::vector<Entry> entries = index_entries(l);
  const Entry *cover = nullptr;
  for (const Entry &e : entries)
    if (e.start <= address && (!cover || e.start >= cover->start)) cover = &e;
  if (!cover) return u;
  u.entry_start = cover->start;
  if (cover->second == kCantUnwind) {
    u.kind = Kind::cannot_unwind;
  } else if (cover->second & 0x80000000u) {
    u.kind = Kind::inline_word;
    u.inline_word = cover->second;
  } else {
    u.kind = Kind::table;
    const uint64_t table = prel31(cover->second, cover->place);
    const std::optional<uint32_t> first = l.word(table);
    // A personality routine named by the entry's first word (bit 31 clear), relative
    // to the entry; the routine's address without its Thumb bit.
    if (first && !(*first & 0x80000000u)) u.personality = prel31(*first, table) & ~uint64_t{1};
  }
  return u;
}

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::cannot_unwind:
      return "cannot unwind";
    case Kind::inline_word:
      return "inline";
    case Kind::table:
      return "table";
    case Kind::none:
      break;
  }
  return "none";
}

bool link_ours(const std::vector<std::string> &args) {
  const testrun::Result r = testrun::run(TOV_LINK_PATH, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

// The functions of funcs.o in address order, with their unwind kinds.
struct FunctionKind {
  const char *name;
  Kind kind;
};
constexpr FunctionKind kFunctions[] = {
    {"_start", Kind::cannot_unwind},
    {"f1", Kind::inline_word},
    {"f2", Kind::inline_word},
    {"nounwind", Kind::cannot_unwind},
    {"f3", Kind::table},
    {"c1", Kind::cannot_unwind},
    {"c2", Kind::cannot_unwind},
    {"my_personality", Kind::cannot_unwind},
    {"last", Kind::inline_word},
};
constexpr uint64_t kLastSize = 8;  // push and pop

// Each function's unwind data in `ours` is what the fixture says and what it is in
// ld.lld's link of the same objects; table entries name each link's own routine.
void expect_same_meaning(const Linked &ours, const Linked &lld) {
  for (const FunctionKind &f : kFunctions) {
    SCOPED_TRACE(f.name);
    const std::optional<uint64_t> a = ours.symbol(f.name), b = lld.symbol(f.name);
    ASSERT_TRUE(a && b);
    const Unwind u = unwind_at(ours, *a), v = unwind_at(lld, *b);
    EXPECT_EQ(kind_name(u.kind), std::string(kind_name(f.kind)));
    EXPECT_EQ(kind_name(u.kind), std::string(kind_name(v.kind)));
    EXPECT_EQ(u.inline_word, v.inline_word);
    if (f.kind == Kind::table) {
      EXPECT_EQ(u.personality, *ours.symbol("my_personality"));
      EXPECT_EQ(v.personality, *lld.symbol("my_personality"));
    }
  }
  // After the last function nothing unwinds, in both.
  for (const Linked *l : {&ours, &lld}) {
    const uint64_t end = *l->symbol("last") + kLastSize;
    const Unwind after = unwind_at(*l, end);
    EXPECT_EQ(kind_name(after.kind), std::string("cannot unwind"));
  }
}

bool starts_entry(const Linked &l, const std::string &function) {
  const uint64_t at = *l.symbol(function);
  for (const Entry &e : index_entries(l))
    if (e.start == at) return true;
  return false;
}

struct ExecutableCase {
  const char *name;
  std::vector<std::string> options;
  std::vector<std::string> inputs;
  const char *lld_output;
  size_t entries;     // in our table
  bool f2_own_entry;  // f2's equal inline word kept as an entry of its own
};

const ExecutableCase kExecutables[] = {
    // start, f1, the end of f2 (nounwind), f3, c1, last, the end of last.
    {"merged", {}, {"funcs.o"}, "funcs.lld", 7, false},
    {"unmerged", {"--no-merge-exidx-entries"}, {"funcs.o"}, "funcs.lld", 8, true},
    // The code of plain.o follows last: the entry at its start makes the final one.
    {"plain-last", {}, {"funcs.o", "plain.o"}, "funcs-plain.lld", 7, false},
    // The code after last cannot unwind and says so itself: no entry is added after it.
    {"cant-last", {}, {"funcs.o", "cant.o"}, "funcs-cant.lld", 7, false},
};

TEST(ArmExidx, TablesCoverAllCodeAsLldsDo) {
  for (const ExecutableCase &c : kExecutables) {
    SCOPED_TRACE(c.name);
    const std::string out = scratch(c.name);
    std::vector<std::string> args = {"--target", "elf32-littlearm", "-static", "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const std::string &i : c.inputs) args.push_back(fixture(i));
    ASSERT_TRUE(link_ours(args));
    Linked ours, lld;
    ASSERT_TRUE(ours.load(out));
    ASSERT_TRUE(lld.load(fixture(c.lld_output)));
    expect_same_meaning(ours, lld);

    const std::vector<Entry> entries = index_entries(ours);
    EXPECT_EQ(entries.size(), c.entries);
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].start, entries[i].start);
    ASSERT_FALSE(entries.empty());
    // The last entry cannot unwind and starts where last ends.
    EXPECT_EQ(entries.back().second, kCantUnwind);
    EXPECT_EQ(entries.back().start, *ours.symbol("last") + kLastSize);
    // Code without unwind data has an entry starting at it; the second of two entries
    // that cannot unwind is gone; an equal inline word goes unless told otherwise.
    EXPECT_TRUE(starts_entry(ours, "nounwind"));
    EXPECT_FALSE(starts_entry(ours, "c2"));
    EXPECT_EQ(starts_entry(ours, "f2"), c.f2_own_entry);
    if (c.inputs.size() > 1)
      EXPECT_EQ(entries.back().start, *ours.symbol(c.inputs[1] == "plain.o" ? "plain" : "cant"));
  }
}

// With the inputs' relocations kept in the output, those of deleted entries go with them,
// the others follow their entries, and each inserted entry has its R_ARM_PREL31.
TEST(ArmExidx, EmittedRelocationsFollowTheirEntries) {
  const std::string out = scratch("emit");
  ASSERT_TRUE(link_ours(
      {"--target", "elf32-littlearm", "-static", "--emit-relocs", "-o", out, fixture("funcs.o")}));
  Linked l;
  ASSERT_TRUE(l.load(out));
  const uint64_t base = l.address(".ARM.exidx");
  std::vector<std::pair<uint64_t, unsigned>> got;
  for (const Reloc &r : l.relocs(".ARM.exidx"))
    got.emplace_back(r.offset >= base ? r.offset - base : r.offset, r.type);
  std::sort(got.begin(), got.end());
  // Entries: _start 0, f1 8, the insert after f2 16, f3 24 (its table word at 28), c1 32,
  // last 40, the insert after last 48. R_ARM_NONE (0) names the personality routine of an
  // inline word, R_ARM_PREL31 is 42; f2's, c2's and my_personality's entries are gone
  // with their relocations.
  const std::vector<std::pair<uint64_t, unsigned>> want = {{0, 42},  {8, 0},   {8, 42},  {16, 42},
                                                           {24, 42}, {28, 42}, {32, 42}, {40, 0},
                                                           {40, 42}, {48, 42}};
  EXPECT_EQ(got, want);
}

// A table whose first entry is not at the start of its code: the code before the entry
// cannot unwind, and the entry after it, although its inline word is that of the entry
// before the gap, stays.
TEST(ArmExidx, CodeBeforeATablesFirstEntryCannotUnwind) {
  const std::string out = scratch("lead");
  ASSERT_TRUE(link_ours({"--target", "elf32-littlearm", "-static", "-o", out, fixture("lead.o")}));
  Linked l;
  ASSERT_TRUE(l.load(out));
  const std::vector<Entry> entries = index_entries(l);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].start, *l.symbol("_start"));
  EXPECT_EQ(entries[1].start, *l.symbol("lead"));
  EXPECT_EQ(entries[1].second, kCantUnwind);
  EXPECT_EQ(entries[2].start, *l.symbol("fb"));
  EXPECT_EQ(entries[2].second, entries[0].second);
  EXPECT_EQ(entries[3].second, kCantUnwind);
  EXPECT_EQ(entries[3].start, *l.symbol("fb") + 12);  // fb and the routine after it
}

// A relocatable link keeps every entry and adds the one for the code without unwind
// data, with its relocation; linked on, by us and by ld.lld, it means what funcs.o does.
TEST(ArmExidx, RelocatableLinkKeepsEntriesAndRelocatesTheInsert) {
  const std::string object = scratch("r.o");
  ASSERT_TRUE(link_ours({"--target", "elf32-littlearm", "-r", "-o", object, fixture("funcs.o")}));
  Linked r;
  ASSERT_TRUE(r.load(object));
  // Each function keeps its own table and entry, c2's and f2's too; f2's table gains the
  // entry for nounwind, at its end; nothing follows last.
  for (const char *f : {"start", "f1", "f2", "f3", "c1", "c2", "personality", "last"}) {
    SCOPED_TRACE(f);
    const std::string name = std::string(".ARM.exidx.text.") + f;
    ASSERT_TRUE(r.has(name));
    EXPECT_EQ(r.size(name), std::string(f) == "f2" ? 16u : 8u);
  }
  const std::string f2 = ".ARM.exidx.text.f2";
  bool insert_relocated = false;
  size_t prel31_count = 0;
  for (const Reloc &x : r.relocs(f2)) {
    if (x.type != 42) continue;  // R_ARM_PREL31
    ++prel31_count;
    // The insert: against f2's code with the end of that code in place.
    if (x.offset == 8)
      insert_relocated = x.symbol == ".text.f2" && x.in_place == r.size(".text.f2");
  }
  EXPECT_TRUE(insert_relocated);
  EXPECT_EQ(prel31_count, 2u);
  EXPECT_EQ(r.word_in(f2, 12), kCantUnwind);

  const std::string ours_out = scratch("r-ours"), lld_out = scratch("r-lld");
  ASSERT_TRUE(link_ours({"--target", "elf32-littlearm", "-static", "-o", ours_out, object}));
  const testrun::Result l = testrun::run(LD_LLD_PATH, {"-static", "-o", lld_out, object});
  ASSERT_EQ(l.status, 0) << l.err;
  Linked ours, lld, reference;
  ASSERT_TRUE(ours.load(ours_out));
  ASSERT_TRUE(lld.load(lld_out));
  ASSERT_TRUE(reference.load(fixture("funcs.lld")));
  expect_same_meaning(ours, reference);
  expect_same_meaning(lld, reference);
}

// A static C++ program against libstdc++.a and the C library, with one C object built
// without unwind tables: every function has the unwind kind in our link that it has in
// ld.lld's (code before the table's first entry is covered by none, which means it cannot
// be unwound), and the program throws through two frames and is caught as in ld.lld's.
TEST(ArmExidx, CxxProgramUnwindsAsLldsDoes) {
  if (access(fixture("throw.lld").c_str(), F_OK) != 0)
    GTEST_SKIP() << "no armhf sysroot with libstdc++: the C++ program is not built";
  std::vector<std::string> args = {"--target", "elf32-littlearm", "--target2=got-rel", "-static",
                                   "-o",       scratch("throw")};
  std::ifstream list(fixture("throw.inputs"));
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) args.push_back(line);
  ASSERT_TRUE(link_ours(args));
  Linked ours, lld;
  ASSERT_TRUE(ours.load(scratch("throw")));
  ASSERT_TRUE(lld.load(fixture("throw.lld")));
  auto meaning = [](Unwind u) {
    if (u.kind == Kind::none) u.kind = Kind::cannot_unwind;
    u.personality = 0;  // each link's own address
    return u;
  };
  size_t compared = 0;
  for (const auto &[name, addresses] : ours.functions()) {
    auto other = lld.functions().find(name);
    // Names that several local functions share cannot be paired.
    if (addresses.size() != 1 || other == lld.functions().end() || other->second.size() != 1)
      continue;
    SCOPED_TRACE(name);
    const Unwind u = meaning(unwind_at(ours, addresses[0]));
    const Unwind v = meaning(unwind_at(lld, other->second[0]));
    EXPECT_EQ(kind_name(u.kind), std::string(kind_name(v.kind)));
    EXPECT_EQ(u.inline_word, v.inline_word);
    ++compared;
  }
  EXPECT_GT(compared, 100u);
  const Unwind plain = unwind_at(ours, *ours.symbol("plain_twice"));
  EXPECT_EQ(kind_name(plain.kind), std::string("cannot unwind"));

  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || access(qemu.c_str(), X_OK) != 0)
    GTEST_SKIP() << "qemu-arm-static is not installed: the program is linked but not run";
  const testrun::Result a = testrun::run(qemu, {scratch("throw")});
  const testrun::Result b = testrun::run(qemu, {fixture("throw.lld")});
  EXPECT_EQ(a.status, 3);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out.find("caught: too big"), std::string::npos);
}

}  // namespace
