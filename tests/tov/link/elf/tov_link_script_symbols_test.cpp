// The symbols a default linker script defines, in static ARM links by tov_link: each one
// that an input refers to is defined, at the place the output's sections give, with the
// words referring to it relocated to that value; the hidden ones leave the global symbols;
// the bounds of absent sections are equal; names an input defines keep its definition;
// names nothing refers to are not made. Everything is read back with the library.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

std::string fixture(const char *name) { return std::string(SCRIPT_SYMBOL_FIXTURES) + "/" + name; }

struct Symbol {
  uint32_t address;
  bool global;
};

// A linked ARM file read back with the library: its sections and defined symbols.
class Linked {
 public:
  explicit Linked(const std::string &path) {
    file_ = tov_open_for_reading(path.c_str(), "elf32-littlearm");
    if (!file_ || !tov_recognize_format(file_, TOV_FORMAT_OBJECT)) return;
    const long size = file_->target->symbol_array_size(file_);
    symbols_.resize(size > 0 ? static_cast<size_t>(size) / sizeof(asymbol *) + 1 : 1);
    const long n = size > 0 ? file_->target->read_symbols(file_, symbols_.data()) : 0;
    for (long i = 0; i < n; ++i) {
      const asymbol *s = symbols_[static_cast<size_t>(i)];
      if (!s->section || s->section == &tov_und_section || !s->name || s->name[0] == '$') continue;
      defined_[s->name] = {static_cast<uint32_t>(s->section->virtual_address + s->value),
                           (s->flags & TOV_SYM_GLOBAL) != 0};
    }
  }
  ~Linked() {
    if (file_) tov_close(file_);
  }
  Linked(const Linked &) = delete;
  Linked &operator=(const Linked &) = delete;

  bool ok() const { return file_ && file_->format == TOV_FORMAT_OBJECT; }
  const asection *section(const char *name) const { return tov_lookup_section(file_, name); }
  uint32_t start(const char *name) const {
    const asection *s = section(name);
    return s ? static_cast<uint32_t>(s->virtual_address) : 0;
  }
  uint32_t end(const char *name) const {
    const asection *s = section(name);
    return s ? static_cast<uint32_t>(s->virtual_address + s->size) : 0;
  }
  const Symbol *symbol(const std::string &name) const {
    auto it = defined_.find(name);
    return it == defined_.end() ? nullptr : &it->second;
  }
  // The little-endian words of a section.
  std::vector<uint32_t> words(const char *name) const {
    std::vector<uint32_t> w;
    asection *s = tov_lookup_section(file_, name);
    if (!s) return w;
    std::vector<tov_byte> b(s->size);
    if (!tov_get_section_contents(file_, s, b.data(), 0, s->size)) return w;
    for (size_t i = 0; i + 4 <= b.size(); i += 4)
      w.push_back(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | uint32_t{b[i + 3]} << 24);
    return w;
  }

 private:
  tov *file_ = nullptr;
  std::vector<asymbol *> symbols_;
  std::map<std::string, Symbol> defined_;
};

std::string link(const std::string &dir, const char *input) {
  const std::string out = dir + "/" + input + ".out";
  testrun::Result r = testrun::run(
      TOV_LINK_PATH, {"--target", "elf32-littlearm", "-static", "-o", out, fixture(input)});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// The names scriptall.o refers to, in the order of its words in ".data" after the three
// words of its own data.
const char *const kAll[] = {"__executable_start",
                            "__ehdr_start",
                            "__rel_iplt_start",
                            "__rel_iplt_end",
                            "__etext",
                            "_etext",
                            "etext",
                            "__exidx_start",
                            "__exidx_end",
                            "__preinit_array_start",
                            "__preinit_array_end",
                            "__init_array_start",
                            "__init_array_end",
                            "__fini_array_start",
                            "__fini_array_end",
                            "__data_start",
                            "data_start",
                            "_edata",
                            "edata",
                            "__bss_start",
                            "__bss_start__",
                            "__bss_end__",
                            "_bss_end__",
                            "__end__",
                            "_end",
                            "end"};

TEST(TovLinkScriptSymbols, EachReferredNameHasItsPlace) {
  const std::string dir = testrun::scratch_dir("script-symbols");
  Linked out(link(dir, "scriptall.o"));
  ASSERT_TRUE(out.ok());
  // Where each name stands, from the sections read back; hidden ones are local.
  struct Expected {
    const char *name;
    uint32_t address;
    bool hidden;
  };
  const uint32_t base = 0x10000;  // text base of an executable; the headers come first
  const std::vector<Expected> expected = {
      {"__executable_start", base, false},
      {"__ehdr_start", base, true},
      {"__etext", out.end(".text"), false},
      {"_etext", out.end(".text"), false},
      {"etext", out.end(".text"), false},
      {"__exidx_start", out.start(".ARM.exidx"), true},
      {"__exidx_end", out.end(".ARM.exidx"), true},
      {"__preinit_array_start", out.start(".preinit_array"), true},
      {"__preinit_array_end", out.end(".preinit_array"), true},
      {"__init_array_start", out.start(".init_array"), true},
      {"__init_array_end", out.end(".init_array"), true},
      {"__fini_array_start", out.start(".fini_array"), true},
      {"__fini_array_end", out.end(".fini_array"), true},
      {"__data_start", out.start(".data"), false},
      {"data_start", out.start(".data"), false},
      {"_edata", out.end(".data"), false},
      {"edata", out.end(".data"), false},
      {"__bss_start", out.start(".bss"), false},
      {"__bss_start__", out.start(".bss"), false},
      {"__bss_end__", out.end(".bss"), false},
      {"_bss_end__", out.end(".bss"), false},
      {"__end__", out.end(".bss"), false},
      {"_end", out.end(".bss"), false},
      {"end", out.end(".bss"), false},
  };
  // The fixture's sections are all there, with the sizes it gave them.
  ASSERT_NE(out.section(".ARM.exidx"), nullptr);
  EXPECT_EQ(out.end(".preinit_array") - out.start(".preinit_array"), 4u);
  EXPECT_EQ(out.end(".init_array") - out.start(".init_array"), 8u);
  EXPECT_EQ(out.end(".fini_array") - out.start(".fini_array"), 8u);
  EXPECT_EQ(out.end(".bss") - out.start(".bss"), 20u);
  EXPECT_EQ(out.section(".rel.iplt"), nullptr);

  std::map<std::string, uint32_t> values;
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.name);
    const Symbol *s = out.symbol(e.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->address, e.address);
    EXPECT_EQ(s->global, !e.hidden);
    values[e.name] = e.address;
  }
  // No IRELATIVE relocations: both bounds at one place.
  const Symbol *rs = out.symbol("__rel_iplt_start"), *re = out.symbol("__rel_iplt_end");
  ASSERT_NE(rs, nullptr);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(rs->address, re->address);
  values["__rel_iplt_start"] = values["__rel_iplt_end"] = rs->address;

  // The words that refer to them hold their values.
  const std::vector<uint32_t> data = out.words(".data");
  ASSERT_EQ(data.size(), 3 + std::size(kAll));
  for (size_t i = 0; i < std::size(kAll); ++i) EXPECT_EQ(data[3 + i], values[kAll[i]]) << kAll[i];
}

TEST(TovLinkScriptSymbols, AbsentSectionsHaveEqualBounds) {
  const std::string dir = testrun::scratch_dir("script-symbols");
  Linked out(link(dir, "scriptnone.o"));
  ASSERT_TRUE(out.ok());
  const char *const pairs[][2] = {{"__preinit_array_start", "__preinit_array_end"},
                                  {"__init_array_start", "__init_array_end"},
                                  {"__fini_array_start", "__fini_array_end"},
                                  {"__exidx_start", "__exidx_end"},
                                  {"__rel_iplt_start", "__rel_iplt_end"}};
  const std::vector<uint32_t> data = out.words(".data");
  ASSERT_EQ(data.size(), 2 * std::size(pairs));
  for (size_t i = 0; i < std::size(pairs); ++i) {
    SCOPED_TRACE(pairs[i][0]);
    const Symbol *a = out.symbol(pairs[i][0]), *b = out.symbol(pairs[i][1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->address, b->address);
    EXPECT_EQ(data[2 * i], a->address);
    EXPECT_EQ(data[2 * i + 1], b->address);
  }
  // The arrays' bounds stay in the writable part, the tables' in the read-only one.
  EXPECT_EQ(out.symbol("__init_array_start")->address, out.start(".data"));
  EXPECT_EQ(out.symbol("__exidx_start")->address, out.end(".text"));
  // Names nothing refers to are not made.
  for (const char *name : {"_end", "_edata", "__bss_start", "_etext", "__ehdr_start"})
    EXPECT_EQ(out.symbol(name), nullptr) << name;
}

TEST(TovLinkScriptSymbols, AnInputsDefinitionStays) {
  const std::string dir = testrun::scratch_dir("script-symbols");
  Linked out(link(dir, "scriptown.o"));
  ASSERT_TRUE(out.ok());
  const uint32_t own = out.start(".data") + 4;
  for (const char *name : {"__data_start", "data_start"}) {
    const Symbol *s = out.symbol(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->address, own) << name;
  }
  const std::vector<uint32_t> data = out.words(".data");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[1], own);
  EXPECT_EQ(data[2], own);
}

}  // namespace
