// ".dynsym" numbering and the hash sections: bucket counts, the Bloom parameters, the
// empty GNU table, the order of the hashed symbols, and lookups through both tables of
// every dynamic name (and of absent ones) with the independent read-back helpers; then
// the finished ".dynstr" and the DT entries that sizing rewrites and appends.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/tov/link/elf/dynamic-output.h"

namespace {

const tov_target *dbl() { return test_double_little_target(); }
std::string fixture(const char *name) { return std::string(ELFLINK_FIXTURES) + "/" + name; }

// A dynamic link into a shared output with def.o as its one input: symbols are made
// directly in the table and given ".dynsym" entries.
struct DynamicLink {
  ElfLinkClient client{dbl(), 3};
  ElfOutput out{client, "hash.so", dbl()};
  asection *text = nullptr;

  DynamicLink() {
    if (!out.file() || !client.add(fixture("def.o"))) return;
    if (!_tov_elf_create_dynamic_tables(client.input(0), &client.info())) return;
    text = tov_lookup_section(client.input(0), ".text");
    asection *text_out = tov_add_section_with_flags(
        out.file(), ".text", TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_CODE);
    if (text && text_out) text->destination_section = text_out;
  }
  ~DynamicLink() { EXPECT_EQ(assertion_messages(client), std::vector<std::string>{}); }
  bool ready() const { return text && text->destination_section; }
  elf_link_hash_entry *add(const std::string &name, tov_link_symbol_state type) {
    auto *h =
        elf_entry(tov_link_hash_lookup(client.info().link_table, name.c_str(), true, true, false));
    h->root.type = type;
    if (type == TOV_LINK_SYM_DEFINED) {
      h->root.def_section = text;
      h->root.def_value = 0;
      h->set_def_in_object();
    }
    const char *at = strchr(name.c_str(), '@');
    h->set_version_state(!at            ? ELF_VERSION_NONE
                         : at[1] == '@' ? ELF_VERSION_DEFAULT
                                        : ELF_VERSION_HIDDEN);
    EXPECT_TRUE(tov_elf_add_dynamic_symbol(&client.info(), h));
    return h;
  }
  bool size() { return tov_elf_size_dynsym_hash_dynstr(out.file(), &client.info()); }
  asection *section(const char *name) { return dynamic_section_named(client, name); }
};

// The table's dynamic entries after sizing: name, index, whether GNU-hashed.
struct DynamicName {
  std::string name;
  int64_t index;
  bool hashed;
};
std::vector<DynamicName> dynamic_names(ElfLinkClient &client) {
  std::vector<DynamicName> names;
  tov_link_hash_traverse(
      client.info().link_table,
      [](tov_link_hash_entry *e, void *data) {
        auto *h = elf_entry(e);
        if (h->dynsym_index == -1) return true;
        std::string name = h->root.root.string;
        if (h->version_state() >= ELF_VERSION_DEFAULT) name = name.substr(0, name.find('@'));
        static_cast<std::vector<DynamicName> *>(data)->push_back(
            {name, h->dynsym_index, _tov_elf_symbol_definition_kind(h)});
        return true;
      },
      &names);
  return names;
}

TEST(ElfHashBuckets, CountsFollowTheSizeTable) {
  struct Case {
    uint64_t symbols;
    bool bloom;
    uint64_t buckets;
  };
  const Case cases[] = {
      {0, false, 1},         {0, true, 2},          {1, false, 1},        {2, false, 1},
      {2, true, 2},          {3, false, 3},         {16, false, 3},       {17, true, 17},
      {1000, false, 521},    {1000, true, 521},     {1031, false, 1031},  {32770, false, 16411},
      {32771, false, 32771}, {40000, false, 32771}, {40000, true, 32771},
  };
  ElfLinkClient client(dbl(), 3);
  std::vector<uint64_t> values(40000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = i * 2654435761u;
  for (const Case &c : cases)
    EXPECT_EQ(elf_hash_bucket_count(&client.info(), values.data(), c.symbols, c.bloom), c.buckets)
        << c.symbols << (c.bloom ? " gnu" : " sysv");
}

// The optimising search stays inside its range, never gives a GNU table a multiple of 32
// buckets, and gives an empty System V table its one bucket.
TEST(ElfHashBuckets, OptimisedSearchStaysInRange) {
  ElfLinkClient client(dbl(), 3);
  client.info().optimize_output = true;
  std::vector<uint64_t> values(40000);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = readback::gnu_hash("s" + std::to_string(i));
  EXPECT_EQ(elf_hash_bucket_count(&client.info(), values.data(), 0, false), 1u);
  for (uint64_t n : {uint64_t{2}, uint64_t{7}, uint64_t{300}, uint64_t{40000}}) {
    for (bool bloom : {false, true}) {
      uint64_t b = elf_hash_bucket_count(&client.info(), values.data(), n, bloom);
      uint64_t low = std::max<uint64_t>(n / 4, bloom ? 2 : 1);
      EXPECT_GE(b, low) << n;
      EXPECT_LE(b, 2 * n + 1) << n;
      if (bloom) EXPECT_NE(b % 32, 0u) << n;
    }
  }
}

// Sizing for a count of exported symbols (plus three undefined ones, which ".gnu.hash"
// leaves out): bucket counts, Bloom parameters, the hashed symbols last and grouped by
// bucket, and both lookups finding every dynamic name at its index and no absent one.
TEST(ElfHashSizing, BucketsBloomAndLookups) {
  struct Case {
    unsigned symbols, undefined;
    uint32_t sysv_buckets, gnu_buckets, bloom_shift, bloom_words;
  };
  // n = symbols + 1 (def.o's needed_fn is exported too); ".hash" counts the undefined ones.
  const Case cases[] = {
      {1, 0, 1, 2, 5, 1},                  // n 2: fewer than 3 bits
      {999, 3, 521, 521, 13, 256},         // n 1000: 10 bits, bit 8 set
      {39999, 3, 32771, 32771, 18, 8192},  // n 40000: 16 bits, bit 14 clear
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.symbols);
    DynamicLink link;
    ASSERT_TRUE(link.ready());
    for (unsigned i = 0; i < c.symbols; ++i)
      link.add("fn" + std::to_string(i), TOV_LINK_SYM_DEFINED);
    for (unsigned i = 0; i < c.undefined; ++i)
      link.add("undef" + std::to_string(i), TOV_LINK_SYM_UNDEFINED);
    ASSERT_TRUE(link.size());
    elf_link_table *t = link.client.table();
    const uint64_t count = t->dynsym_count;
    std::vector<DynamicName> names = dynamic_names(link.client);
    uint64_t hashed = 0;
    for (const DynamicName &d : names) hashed += d.hashed;
    ASSERT_EQ(hashed, c.symbols + 1u);
    ASSERT_EQ(count, names.size() + 1);

    asection *dynsym = link.section(".dynsym");
    ASSERT_NE(dynsym, nullptr);
    EXPECT_EQ(dynsym->size, count * 16);
    EXPECT_EQ(t->hash_bucket_count, c.sysv_buckets);
    asection *hash = link.section(".hash");
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash->size, 4 * (2 + c.sysv_buckets + count));
    EXPECT_EQ(readback::get32(section_bytes(hash), 0, false), c.sysv_buckets);
    EXPECT_EQ(readback::get32(section_bytes(hash), 4, false), count);

    asection *gnu = link.section(".gnu.hash");
    ASSERT_NE(gnu, nullptr);
    readback::GnuHashHeader g;
    ASSERT_TRUE(readback::gnu_hash_header(section_bytes(gnu), false, &g));
    EXPECT_EQ(g.bucket_count, c.gnu_buckets);
    EXPECT_EQ(g.bloom_shift, c.bloom_shift);
    EXPECT_EQ(g.bloom_words, c.bloom_words);
    EXPECT_EQ(g.symbol_offset, count - hashed);
    EXPECT_EQ(gnu->size, (4 + g.bucket_count + hashed) * 4 + g.bloom_words * 4);

    // The hashed symbols are the last ones, in bucket order.
    std::vector<int64_t> bucket_of(count, -1);
    for (const DynamicName &d : names) {
      ASSERT_GT(d.index, 0);
      ASSERT_LT(static_cast<uint64_t>(d.index), count);
      if (d.hashed) {
        EXPECT_GE(static_cast<uint64_t>(d.index), g.symbol_offset) << d.name;
        bucket_of[d.index] = readback::gnu_hash(d.name) % g.bucket_count;
      } else {
        EXPECT_LT(static_cast<uint64_t>(d.index), g.symbol_offset) << d.name;
      }
    }
    for (uint64_t i = g.symbol_offset + 1; i < count; ++i)
      EXPECT_LE(bucket_of[i - 1], bucket_of[i]) << i;
    std::set<int64_t> indexes;
    for (const DynamicName &d : names) indexes.insert(d.index);
    EXPECT_EQ(indexes.size(), names.size());

    std::vector<unsigned char> dynstr = dynstr_image(t->dynamic_strings);
    std::vector<unsigned char> symbols = dynsym_image(link.client);
    std::vector<unsigned char> sysv = filled_sysv_hash(link.client, hash);
    readback::DynamicSymbols ds{symbols, dynstr, false};
    for (const DynamicName &d : names) {
      EXPECT_EQ(readback::sysv_lookup(sysv, ds, d.name), d.index) << d.name;
      EXPECT_EQ(readback::gnu_lookup(section_bytes(gnu), ds, d.name), d.hashed ? d.index : 0)
          << d.name;
    }
    for (int i = 0; i < 200; ++i) {
      std::string absent = "absent" + std::to_string(i);
      EXPECT_EQ(readback::sysv_lookup(sysv, ds, absent), 0) << absent;
      EXPECT_EQ(readback::gnu_lookup(section_bytes(gnu), ds, absent), 0) << absent;
    }
  }
}

TEST(ElfHashSizing, BloomShiftFollowsTheHashedCount) {
  struct Case {
    unsigned hashed;
    uint32_t shift, words;
  };
  // 4 and 5: three bits with bit 1 clear; 6: bit 1 set.
  const Case cases[] = {{4, 5, 1}, {5, 5, 1}, {6, 6, 2}, {7, 6, 2}, {8, 6, 2}, {12, 7, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hashed);
    DynamicLink link;
    ASSERT_TRUE(link.ready());
    for (unsigned i = 1; i < c.hashed; ++i) link.add("g" + std::to_string(i), TOV_LINK_SYM_DEFINED);
    ASSERT_TRUE(link.size());
    readback::GnuHashHeader g;
    ASSERT_TRUE(readback::gnu_hash_header(section_bytes(link.section(".gnu.hash")), false, &g));
    EXPECT_EQ(g.bloom_shift, c.shift);
    EXPECT_EQ(g.bloom_words, c.words);
    EXPECT_EQ(g.symbol_offset + c.hashed, link.client.table()->dynsym_count);
  }
}

// Without a hashed symbol ".gnu.hash" is the 24-byte empty table, which no lookup passes.
TEST(ElfHashSizing, EmptyGnuHashIsTwentyFourBytes) {
  DynamicLink link;
  ASSERT_TRUE(link.ready());
  // def.o's needed_fn is not exported from an executable.
  link.client.info().output_kind = 0;
  elf_link_hash_entry *fn = link.client.entry("needed_fn");
  if (fn && fn->dynsym_index != -1) _tov_elf_hide_symbol(&link.client.info(), fn, true);
  link.add("only_undefined", TOV_LINK_SYM_UNDEFINED);
  ASSERT_TRUE(link.size());
  asection *gnu = link.section(".gnu.hash");
  ASSERT_NE(gnu, nullptr);
  ASSERT_EQ(gnu->size, 24u);
  const uint32_t words[] = {1, 1, 1, 0, 0, 0};
  for (unsigned i = 0; i < 6; ++i)
    EXPECT_EQ(readback::get32(section_bytes(gnu), 4 * i, false), words[i]);
  std::vector<unsigned char> dynstr = dynstr_image(link.client.table()->dynamic_strings);
  std::vector<unsigned char> symbols = dynsym_image(link.client);
  readback::DynamicSymbols ds{symbols, dynstr, false};
  EXPECT_EQ(readback::gnu_lookup(section_bytes(gnu), ds, "only_undefined"), 0);
  EXPECT_EQ(readback::sysv_lookup(filled_sysv_hash(link.client, link.section(".hash")), ds,
                                  "only_undefined"),
            link.client.entry("only_undefined")->dynsym_index);
}

// A versioned name is hashed, and put into ".dynstr", without its version.
TEST(ElfHashSizing, VersionedNameHashesWithoutItsVersion) {
  DynamicLink link;
  ASSERT_TRUE(link.ready());
  elf_link_hash_entry *f = link.add("f@@V2", TOV_LINK_SYM_DEFINED);
  ASSERT_TRUE(link.size());
  EXPECT_EQ(f->alias_or_hash.hash, readback::elf_hash("f"));
  std::vector<unsigned char> dynstr = dynstr_image(link.client.table()->dynamic_strings);
  EXPECT_STREQ(readback::string_at(dynstr, f->dynstr_offset), "f");
  std::vector<unsigned char> symbols = dynsym_image(link.client);
  readback::DynamicSymbols ds{symbols, dynstr, false};
  EXPECT_EQ(readback::gnu_lookup(section_bytes(link.section(".gnu.hash")), ds, "f"),
            f->dynsym_index);
  EXPECT_EQ(readback::gnu_lookup(section_bytes(link.section(".gnu.hash")), ds, "f@@V2"), 0);
}

// Sizing turns the string entries of ".dynamic" into offsets, gives DT_STRSZ the final
// size, and appends DT_VERSYM and one DT_NULL more than the spare count.
TEST(ElfHashSizing, DynamicEntriesAfterSizing) {
  for (uint32_t spare : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(spare);
    DynamicLink link;
    ASSERT_TRUE(link.ready());
    tov_link_info &info = link.client.info();
    info.spare_dynamic_tag_count = spare;
    elf_link_table *t = link.client.table();
    link.add("exported", TOV_LINK_SYM_DEFINED);
    uint64_t soname = _tov_elf_strtab_add_string(t->dynamic_strings, "libhash.so.1", true);
    uint64_t needed = _tov_elf_strtab_add_string(t->dynamic_strings, "libneeded.so", true);
    ASSERT_TRUE(_tov_elf_append_dynamic_tag(&info, DT_NEEDED, needed));
    ASSERT_TRUE(_tov_elf_append_dynamic_tag(&info, DT_SONAME, soname));
    ASSERT_TRUE(_tov_elf_append_dynamic_tag(&info, DT_STRSZ, 0));
    // The client sees the builder once it is finished.
    tov_link_callbacks callbacks = *info.callbacks;
    static uint64_t examined_size;
    examined_size = 0;
    callbacks.examine_dynamic_strings = [](tov_link_info *, void *strings) {
      examined_size = static_cast<elf_strtab_builder *>(strings)->finished_size;
    };
    const tov_link_callbacks *saved = info.callbacks;
    info.callbacks = &callbacks;
    bool sized = link.size();
    info.callbacks = saved;
    ASSERT_TRUE(sized);
    std::vector<unsigned char> dynstr = dynstr_image(t->dynamic_strings);
    std::vector<Elf_Internal_Dyn> entries(elflink_dynamic_entry_count(&info));
    for (uint64_t i = 0; i < entries.size(); ++i) elflink_dynamic_entry(&info, i, &entries[i]);
    ASSERT_EQ(entries.size(), 4u + 1 + spare);
    EXPECT_STREQ(readback::string_at(dynstr, entries[0].d_val), "libneeded.so");
    EXPECT_STREQ(readback::string_at(dynstr, entries[1].d_val), "libhash.so.1");
    EXPECT_EQ(entries[2].d_tag, DT_STRSZ);
    EXPECT_EQ(entries[2].d_val, dynstr.size());
    EXPECT_EQ(link.section(".dynstr")->size, dynstr.size());
    EXPECT_EQ(examined_size, dynstr.size());
    EXPECT_EQ(entries[3].d_tag, DT_VERSYM);
    for (uint64_t i = 4; i < entries.size(); ++i) EXPECT_EQ(entries[i].d_tag, DT_NULL);
    EXPECT_EQ(link.section(".gnu.version")->size, 2 * t->dynsym_count);
  }
}

// The read-back helpers themselves, on ld.lld's libv.so: both lookups find each name of its
// ".dynsym" at its index, and its version definitions walk to the script's versions.
TEST(ElfReadback, HelpersReadAnLldLibrary) {
  tov *lib = tov_open_with_vector(fixture("libv.so").c_str(), dbl());
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(tov_recognize_format(lib, TOV_FORMAT_OBJECT));
  auto contents = [&](const char *name) {
    std::vector<unsigned char> bytes;
    asection *s = tov_lookup_section(lib, name);
    if (s && s->size) {
      bytes.resize(s->size);
      if (!tov_get_section_contents(lib, s, bytes.data(), 0, s->size)) bytes.clear();
    }
    return bytes;
  };
  std::vector<unsigned char> dynsym = contents(".dynsym"), dynstr = contents(".dynstr"),
                             hash = contents(".hash"), gnu = contents(".gnu.hash"),
                             verdef = contents(".gnu.version_d");
  readback::DynamicSymbols ds{dynsym, dynstr, false};
  ASSERT_GT(ds.count(), 5u);
  readback::GnuHashHeader g;
  ASSERT_TRUE(readback::gnu_hash_header(gnu, false, &g));
  // A name may stand at several indexes (vfun has two versions): a lookup finds one.
  std::map<std::string, std::set<int64_t>> at;
  for (uint64_t i = 1; i < ds.count(); ++i) {
    const char *name = ds.name(i);
    ASSERT_NE(name, nullptr);
    at[name].insert(static_cast<int64_t>(i));
  }
  for (const auto &[name, indexes] : at) {
    EXPECT_TRUE(indexes.count(readback::sysv_lookup(hash, ds, name))) << name;
    int64_t g_index = readback::gnu_lookup(gnu, ds, name);
    EXPECT_TRUE(indexes.count(g_index) || (g_index == 0 && *indexes.rbegin() < g.symbol_offset))
        << name;
  }
  EXPECT_TRUE(at.count("vfun") && at.count("vdata") && at.count("ifn"));
  for (const char *absent : {"vfun_v1", "impl", "nothing", "vfun@V1"}) {
    EXPECT_EQ(readback::sysv_lookup(hash, ds, absent), 0) << absent;
    EXPECT_EQ(readback::gnu_lookup(gnu, ds, absent), 0) << absent;
  }
  std::vector<readback::VersionDefinition> defs;
  ASSERT_TRUE(readback::walk_version_definitions(verdef, 3, dynstr, false, &defs));
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].flags, 1);
  EXPECT_EQ(defs[0].names, std::vector<std::string>{"libv.so"});
  EXPECT_EQ(defs[0].hash, readback::elf_hash("libv.so"));
  EXPECT_EQ(defs[1].names, std::vector<std::string>{"V1"});
  EXPECT_EQ(defs[2].index, 3);
  EXPECT_EQ(defs[2].names[0], "V2");
  tov_close(lib);
}

}  // namespace
