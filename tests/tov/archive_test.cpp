// Archive reading: recognition, member headers and names, walking, the member cache, thin
// and nested thin archives, the symbol maps, member stat, and damaged archives.

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hashtab.h"
#include "tests/tov/archive_fixture.h"
#include "tests/tov/file_fixture.h"
#include "tov/archive.h"
#include "tov/tov.h"

using namespace std::string_literals;
using namespace artest;
using tovtest::FilePtr;

namespace artest {
namespace {

// Recogniser of the small test object format. It returns null with an error set when it refuses
// the file, and a non-null cleanup when it accepts; as there is nothing to take back on success,
// that is the library's empty one. Asking for the read count as well as the bytes makes data
// shorter than three bytes a wrong format too.
tov_cleanup test_object_recognize(tov *file) {
  char magic[3];
  if (tov_read(magic, 3, file) != 3 || memcmp(magic, "OBJ", 3) != 0) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return nullptr;
  }
  asection *s = tov_create_section_with_flags(
      file, ".text", TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_CODE | TOV_SF_FILE_DATA);
  if (!s) return nullptr;
  // The size takes in the three magic bytes: a member holding "OBJ12345" gets a section of 8
  // bytes.
  s->size = tov_readable_size(file);
  return _tov_nothing_to_undo;
}

// Starts from the binary vector and replaces the slots that archive reading goes through. The name
// limit of 15 is one less than the 16-byte name field, which leaves room for the "/" that ends a
// name. The byte order matters for BSD symbol maps: the little-endian vector reads the one in
// map_cases and the big-endian vector refuses it.
tov_target make_target(const char *name, tov_byte_order order, uint8_t priority) {
  tov_target t = binary_target;
  t.name = name;
  t.header_endianness = order;
  t.member_name_max_length = 15;
  t.member_name_pad_char = '/';
  t.detect_priority = priority;
  t.recognize[TOV_FORMAT_OBJECT] = test_object_recognize;
  t.recognize[TOV_FORMAT_ARCHIVE] = _tov_archive_recognize;
  t.init_new_file[TOV_FORMAT_ARCHIVE] = _tov_archive_init_new_file;
  t.release_on_close = _tov_generic_release_on_close;
  t.read_archive_map = _tov_read_archive_map;
  t.read_long_names = _tov_read_long_names;
  t.read_member_header = _tov_read_member_header;
  t.open_next_member = _tov_generic_open_next_member;
  t.member_at_map_index = _tov_member_at_map_index;
  t.member_stat = _tov_generic_member_stat;
  return t;
}

}  // namespace

const tov_target &little_target() {
  // Built on first use and kept for the rest of the run. Files store the address of their vector
  // and tests compare against it, so it must not move or go away while a file is open.
  static const tov_target t = make_target("test-archive-little", TOV_ORDER_LITTLE_ENDIAN, 1);
  return t;
}
const tov_target &big_target() {
  static const tov_target t = make_target("test-archive-big", TOV_ORDER_BIG_ENDIAN, 2);
  return t;
}
const tov_target &second_little_target() {
  static const tov_target t = make_target("test-archive-little2", TOV_ORDER_LITTLE_ENDIAN, 3);
  return t;
}

tov *open_with(const std::string &path, const tov_target &target) {
  tov *file = tov_open_for_reading(path.c_str(), nullptr);
  if (!file) return nullptr;
  // The file was opened with no target named. Setting the vector and clearing implicit_target
  // makes it look as if the caller had asked for this one. Just the address is stored, so the
  // vector has to outlive the file.
  file->target = &target;
  file->implicit_target = 0;
  return file;
}

}  // namespace artest

namespace {

// Both magics are 8 bytes long, which is why the first member header is at offset 8 throughout
// these tests.
const std::string kMagic = "!<arch>\n";
const std::string kThin = "!<thin>\n";

// Use this after the file was recognised as an archive, when format_data holds the archive's own
// data.
tov_archive_data *data_of(tov *f) { return static_cast<tov_archive_data *>(f->format_data); }

// Opens the bytes as an archive with the little-endian test vector.
FilePtr archive_from(const std::string &name, const std::string &bytes,
                     const tov_target &target = little_target()) {
  // The result is null if the file cannot be opened, and it is not yet recognised: each test runs
  // the detection itself, so it can also check a refusal.
  std::string path = tovtest::scratch_file(name, bytes);
  return FilePtr(open_with(path, target));
}

// Member names of a walk, and the error that ended it.
struct Walk {
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  tov_error_type end = TOV_ERR_NONE;
};

// Goes through the archive from one member to the next and notes what it sees. A member is closed
// one step late, because tov_next_member needs the previous one to work out where the next header
// is.
Walk walk(tov *archive) {
  Walk w;
  tov *previous = nullptr;
  for (tov *m = tov_next_member(archive, nullptr); m; m = tov_next_member(archive, previous)) {
    if (previous) tov_close(previous);
    w.names.emplace_back(m->filename ? m->filename : "");
    w.sizes.push_back(static_cast<const tov_member_header *>(m->member_data)->size);
    previous = m;
    // Stops a walk that would otherwise go round for ever if a wrong offset led back to an earlier
    // member.
    if (w.names.size() > 100) break;
  }
  // Taken before the last member is closed, so that the close cannot replace the error that ended
  // the walk.
  w.end = tov_get_error();
  if (previous) tov_close(previous);
  return w;
}

TEST(ArchiveRecognize, MagicOnlyIsAnEmptyArchive) {
  FilePtr f = archive_from("empty.a", kMagic);
  ASSERT_TRUE(f);
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  EXPECT_FALSE(f->has_symbol_map);
  EXPECT_EQ(data_of(f.get())->long_names, nullptr);
  // Having no members is no damage: the first request already ends with the same error as a
  // finished walk.
  EXPECT_EQ(tov_next_member(f.get(), nullptr), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_MORE_MEMBERS);
}

TEST(ArchiveRecognize, RefusesOtherMagicAndShortFiles) {
  // The three inputs are a magic one byte short, a magic with one wrong letter and 8 bytes of
  // another format. The last literal is in two pieces because E is a hexadecimal digit and would
  // be taken into the \x7f escape; the s suffix keeps its final NUL.
  for (const std::string &bytes : {"!<arch>"s, "!<arcx>\n"s,
                                   "\x7f"
                                   "ELF\1\1\1\0"s}) {
    FilePtr f = archive_from("bad.a", bytes);
    ASSERT_TRUE(f);
    EXPECT_FALSE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
    EXPECT_EQ(tov_get_error(), TOV_ERR_UNRECOGNIZED_FORMAT) << bytes;
  }
}

TEST(ArchiveMembers, NameForms) {
  // The first entry takes 20 bytes, 18 for the name and two for "/\n", so "/0" and "/20" select
  // the two names.
  const std::string long_names = "long_member_name.o/\nother_long_name.o/\n";
  std::string bytes = kMagic + member("//", long_names) + member("foo.o/", "OBJ1") +
                      member("bar.o", "OBJ22") + member("/0", "OBJ") + member("/20", "OBJ") +
                      header("#1/20", 120) + std::string("bsd_name_of_20_b.o\0\0", 20) +
                      std::string(100, 'x');
  FilePtr f = archive_from("names.a", bytes);
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  Walk w = walk(f.get());
  EXPECT_EQ(w.names, (std::vector<std::string>{"foo.o", "bar.o", "long_member_name.o",
                                               "other_long_name.o", "bsd_name_of_20_b.o"}));
  // The last size is 100 although the header says 120: a "#1/20" member begins with 20 bytes of
  // name, which are taken off the size, and the NULs that pad the name are dropped.
  EXPECT_EQ(w.sizes, (std::vector<uint64_t>{4, 5, 3, 3, 100}));
  EXPECT_EQ(w.end, TOV_ERR_NO_MORE_MEMBERS);
}

// The long-name table's entries end at "/\n" or at "\n" alone; backslashes of a path
// become slashes, also the one that ends up before the "\n".
TEST(ArchiveMembers, LongNameTableEntries) {
  // At 22 the backslash of "back\" turns into a slash and then counts as part of the end mark,
  // giving "back". At 28 the mark is the real slash, so the converted backslash stays and the name
  // is "/x.o/".
  const std::string long_names = "dir\\sub\\a.o/\nplain.o\n\nback\\\n/x.o\\/\n";
  // The entries start at 0, 13, 21 (empty), 22 and 28.
  std::string bytes = kMagic + member("//", long_names) + member("/0", "OBJ") +
                      member("/13", "OBJ") + member("/22", "OBJ") + member("/28", "OBJ");
  FilePtr f = archive_from("table.a", bytes);
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  Walk w = walk(f.get());
  EXPECT_EQ(w.names, (std::vector<std::string>{"dir/sub/a.o", "plain.o", "back", "/x.o/"}));
}

TEST(ArchiveMembers, OddSizeMemberIsFollowedAtTheNextEvenOffset) {
  std::string bytes = kMagic + member("a.o/", "OBJabcd") + member("b.o/", "OBJ");
  FilePtr f = archive_from("odd.a", bytes);
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  tov *a = tov_next_member(f.get(), nullptr);
  ASSERT_TRUE(a);
  // archive_position is where the data begin, 8 + 60 = 68, while cache_key is where the header
  // begins. The 7 data bytes end at 75, so the next header is at 76 after one padding byte.
  EXPECT_EQ(a->archive_position, 68u);
  tov *b = tov_next_member(f.get(), a);
  ASSERT_TRUE(b);
  EXPECT_EQ(static_cast<tov_member_header *>(b->member_data)->cache_key, 76);
  EXPECT_STREQ(b->filename, "b.o");
}

TEST(ArchiveMembers, SizeField) {
  struct Case {
    std::string field;
    bool ok;
    uint64_t size;
  };
  // Blanks around the digits and a leading plus sign are accepted; a field without digits, or with
  // a letter first, is malformed. The member is followed by 12 bytes, so the accepted size of 12
  // fits the file exactly.
  const Case kCases[] = {
      {"   12     ", true, 12}, {"          ", false, 0}, {"+12", true, 12}, {"x12", false, 0}};
  for (const Case &c : kCases) {
    std::string bytes = kMagic + header("m.o/", 0, c.field) + std::string(12, 'z');
    FilePtr f = archive_from("size.a", bytes);
    ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
    tov *m = tov_next_member(f.get(), nullptr);
    EXPECT_EQ(m != nullptr, c.ok) << c.field;
    if (m)
      EXPECT_EQ(static_cast<tov_member_header *>(m->member_data)->size, c.size);
    else
      EXPECT_EQ(tov_get_error(), TOV_ERR_MALFORMED_ARCHIVE);
  }
}

TEST(ArchiveMembers, DamagedHeadersAreErrors) {
  const std::string names = "long_member_name.o/\n";
  struct Case {
    const char *what;
    std::string bytes;
  };
  // The table is 20 bytes long, so its valid indexes are 0 to 19 and "/20" is the first one
  // outside. The huge index has 14 digits, too many for 32 bits, and the negative one must not
  // reach back in front of the table.
  const Case kCases[] = {
      {"index past the table", kMagic + member("//", names) + member("/20", "OBJ")},
      {"negative index", kMagic + member("//", names) + member("/-1", "OBJ")},
      {"huge index", kMagic + member("//", names) + member("/99999999999999", "OBJ")},
      {"bad terminator", kMagic + header("a.o/", 3, {}, "xx") + "OBJ"},
      {"BSD name longer than the member", kMagic + header("#1/30", 20) + std::string(30, 'n')},
      {"member beyond the archive", kMagic + header("a.o/", 1000) + "OBJ"},
  };
  for (const Case &c : kCases) {
    FilePtr f = archive_from("damaged.a", c.bytes);
    // The archive as a whole is still recognised; the damage comes to light when the first member
    // is asked for.
    ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE)) << c.what;
    EXPECT_EQ(tov_next_member(f.get(), nullptr), nullptr) << c.what;
    EXPECT_EQ(tov_get_error(), TOV_ERR_MALFORMED_ARCHIVE) << c.what;
  }
}

TEST(ArchiveMembers, CacheReturnsTheSameObjectUntilItIsClosed) {
  std::string bytes = kMagic + member("a.o/", "OBJa");
  FilePtr f = archive_from("cache.a", bytes);
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  tov *first = _tov_get_member_at(f.get(), 8, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(_tov_get_member_at(f.get(), 8, nullptr), first);
  // Kept before the close, as first must not be used afterwards. The ids are compared, not the
  // pointers, because a new object may be given the address of the freed one.
  uint32_t id = first->id;
  tov_close(first);
  EXPECT_EQ(_tov_lookup_member_cache(f.get(), 8), nullptr);
  tov *again = _tov_get_member_at(f.get(), 8, nullptr);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, id);
  // Left open: the archive closes it.
}

// A member that cannot be opened gives back the cache slot it was to take: the cache
// still holds exactly the members that are open, and finds each of them.
TEST(ArchiveMembers, FailedOpenLeavesTheCacheAsItWas) {
  std::string bytes =
      kMagic + member("a.o/", "OBJa") + member("b.o/", "OBJbb") + header("bad.o/", 0, "", "xx");
  FilePtr f = archive_from("cachefail.a", bytes);
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  tov *a = _tov_get_member_at(f.get(), 8, nullptr);
  ASSERT_TRUE(a);
  // With a.o at 8 and 4 data bytes, b.o starts at 72. Its 5 bytes are padded to 6, which puts the
  // bad header at 138. That header is the last thing in the file, so 138 + 60 = 198 is exactly the
  // end.
  const file_ptr b_at = 8 + 60 + 4, bad_at = b_at + 60 + 6;
  struct Case {
    file_ptr offset;
    tov_error_type error;
  };
  const Case kCases[] = {
      {bad_at, TOV_ERR_MALFORMED_ARCHIVE},                                   // bad terminator
      {bad_at + 60, TOV_ERR_NO_MORE_MEMBERS},                                // at the end
      {static_cast<file_ptr>(bytes.size()) + 100, TOV_ERR_NO_MORE_MEMBERS},  // past it
  };
  for (const Case &c : kCases) {
    EXPECT_EQ(_tov_get_member_at(f.get(), c.offset, nullptr), nullptr) << c.offset;
    EXPECT_EQ(tov_get_error(), c.error) << c.offset;
    // Just a.o is open, so a count of 2 would mean that the failed request had left an entry
    // behind.
    EXPECT_EQ(sup::open_hash_count(data_of(f.get())->member_cache), 1u) << c.offset;
  }
  // Opened after the failures to show that the cache still takes new entries and that b.o and a.o
  // are both found afterwards.
  tov *b = _tov_get_member_at(f.get(), b_at, nullptr);
  ASSERT_TRUE(b);
  EXPECT_STREQ(b->filename, "b.o");
  EXPECT_EQ(sup::open_hash_count(data_of(f.get())->member_cache), 2u);
  EXPECT_EQ(_tov_lookup_member_cache(f.get(), 8), a);
  EXPECT_EQ(_tov_lookup_member_cache(f.get(), b_at), b);
  EXPECT_EQ(_tov_get_member_at(f.get(), b_at, nullptr), b);
}

// Members leave the cache when they are closed whether the cache has grown since they
// entered it or not, and the archive closes only those still open.
TEST(ArchiveMembers, MembersLeaveACacheThatHasGrown) {
  std::string bytes = kMagic;
  std::vector<file_ptr> offsets;
  for (int i = 0; i < 60; ++i) {
    // Noted before the member is added, so it is the offset of its header, the key under which the
    // cache files it. Data of 5 bytes, from member 10 on, are padded, so the offsets are not
    // evenly spaced.
    offsets.push_back(static_cast<file_ptr>(bytes.size()));
    bytes += member("m" + std::to_string(i) + ".o/", "OBJ" + std::to_string(i));
  }
  FilePtr f = archive_from("cachegrow.a", bytes);
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  std::vector<tov *> members;
  for (file_ptr at : offsets) {
    members.push_back(_tov_get_member_at(f.get(), at, nullptr));
    ASSERT_TRUE(members.back());
  }
  sup::open_hash_table *cache = data_of(f.get())->member_cache;
  EXPECT_EQ(sup::open_hash_count(cache), offsets.size());
  // Every other one, the first ones having entered a smaller table.
  for (size_t i = 0; i < members.size(); i += 2) tov_close(members[i]);
  // Members 0, 2 and so on to 58 were closed, which leaves 30 of the 60.
  EXPECT_EQ(sup::open_hash_count(cache), offsets.size() / 2);
  // Looks up both kinds: a closed member must be gone, and an open one must still be found with
  // entries removed around it.
  for (size_t i = 0; i < members.size(); ++i)
    EXPECT_EQ(_tov_lookup_member_cache(f.get(), offsets[i]), i % 2 ? members[i] : nullptr) << i;
  // Opened again, a closed one is read anew.
  tov *again = _tov_get_member_at(f.get(), offsets[0], nullptr);
  ASSERT_TRUE(again);
  EXPECT_STREQ(again->filename, "m0.o");
  // Reopening member 0 brings the count to 31. Those 31 are still open at the end and are closed
  // by the archive.
  EXPECT_EQ(sup::open_hash_count(cache), offsets.size() / 2 + 1);
}

TEST(ArchiveMembers, MemberDataAndObjectRecognition) {
  std::string bytes = kMagic + member("a.o/", "OBJ12345");
  FilePtr f = archive_from("data.a", bytes);
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  tov *m = tov_next_member(f.get(), nullptr);
  ASSERT_TRUE(m);
  ASSERT_TRUE(tov_recognize_format(m, TOV_FORMAT_OBJECT));
  ASSERT_TRUE(m->sections);
  // This is the member's own length, "OBJ12345", and not that of the 76-byte archive around it.
  EXPECT_EQ(m->sections->size, 8u);
  EXPECT_EQ(m->container_archive, f.get());
}

// A member read by another of the library's vectors still leaves the cache when it is
// closed, so the archive's close does not close it again.
TEST(ArchiveMembers, MemberOfAnotherFormatLeavesTheCache) {
  // Two Intel HEX records: four data bytes and the end record. The first checksum is right, since
  // 4 + 1 + 2 + 3 + 4 = 14 and the two's complement of 14 is F2. The text does not start with
  // "OBJ", so the test vector's recogniser refuses it and another vector has to take the member.
  std::string hex = ":0400000001020304F2\n:00000001FF\n";
  FilePtr f = archive_from("hexmember.a", kMagic + member("a.hex/", hex));
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  tov *m = tov_next_member(f.get(), nullptr);
  ASSERT_TRUE(m);
  ASSERT_TRUE(tov_recognize_format(m, TOV_FORMAT_OBJECT)) << tov_error_message(tov_get_error());
  EXPECT_STREQ(m->target->name, "ihex");
  tov_close(m);
  // If the entry stayed, closing the archive would close a member that has already been freed.
  EXPECT_EQ(_tov_lookup_member_cache(f.get(), 8), nullptr);
}

TEST(ArchiveMembers, Stat) {
  // The header is written out to give each field a value of its own; the widths are 16, 12, 6, 6,
  // 8, 10 and 2, together 60. The mode is read as octal, so 100644 is a regular file with
  // permissions 644, and the other numbers are decimal.
  std::string h = "a.o/            1700000000  1001  1002  100644  4         `\n";
  FilePtr f = archive_from("stat.a", kMagic + h + "OBJx");
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  tov *m = tov_next_member(f.get(), nullptr);
  ASSERT_TRUE(m);
  struct stat sb {};
  ASSERT_EQ(_tov_generic_member_stat(m, &sb), 0);
  EXPECT_EQ(sb.st_mtime, 1700000000);
  EXPECT_EQ(sb.st_uid, 1001u);
  EXPECT_EQ(sb.st_gid, 1002u);
  EXPECT_EQ(sb.st_mode, 0100644u);
  EXPECT_EQ(sb.st_size, 4);
  // The archive itself is not a member and has no member header to read from, so the call fails.
  EXPECT_EQ(_tov_generic_member_stat(f.get(), &sb), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

TEST(ArchiveMembers, WalkingANonArchiveIsInvalid) {
  FilePtr f = tovtest::bare_file();
  EXPECT_EQ(tov_next_member(f.get(), nullptr), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

// ---------------------------------------------------------------------------------------
// Symbol maps

struct MapCase {
  const char *what;
  std::string bytes;
  const tov_target *target;
  // False means that the whole archive is refused because of its map; entries and members are then
  // left empty and not compared.
  bool recognized;
  // Name and member offset of each map entry, in map order.
  std::vector<std::pair<std::string, int64_t>> entries;
  std::vector<std::string> members;
};

std::vector<MapCase> map_cases() {
  const std::string obj = member("a.o/", "OBJa");
  std::vector<MapCase> cases;
  {
    // The map data are 4 + 8 + 3 = 15 bytes, and the second name ends where they do, without a
    // NUL. The offsets 200 and 300 lie past the end of this 148-byte archive: reading the map
    // reports them as they are and does not follow them.
    std::string m = member("/", coff_map({200, 300}, "a\0b"s));
    cases.push_back({"COFF, last name unterminated",
                     kMagic + m + obj,
                     &little_target(),
                     true,
                     {{"a", 200}, {"b", 300}},
                     {"a.o"}});
  }
  {
    // The first NUL ends an empty name, then come "b" and another empty name: three names for
    // three offsets. An empty name has to count as an entry, or the later names would move to the
    // wrong offsets.
    std::string m = member("/", coff_map({200, 300, 400}, "\0b\0\0"s));
    cases.push_back({"COFF, empty names",
                     kMagic + m + obj,
                     &little_target(),
                     true,
                     {{"", 200}, {"b", 300}, {"", 400}},
                     {"a.o"}});
  }
  {
    // Cut to 8 bytes, which leaves the count of 2 and one offset, while two entries need 12 bytes
    // before the names begin.
    std::string m = member("/", coff_map({200, 300}, "a\0\0"s).substr(0, 8));
    cases.push_back(
        {"COFF, offsets without names", kMagic + m + obj, &little_target(), false, {}, {}});
  }
  {
    // The data end after "b" and its NUL, so the third entry has no name at all. That differs from
    // the first case, where the last name lacks just its NUL.
    std::string m = member("/", coff_map({200, 300, 400}, "a\0b\0"s));
    cases.push_back(
        {"COFF, fewer names than entries", kMagic + m + obj, &little_target(), false, {}, {}});
  }
  {
    // The second "/" member is plain text that would not pass as a map. It has to be stepped over
    // to reach the long-name table, without which "/0" could not be resolved.
    std::string m = member("/", coff_map({1000}, "a\0"s)) + member("/", "second map") +
                    member("//", "long_long_name.o/\n") + member("/0", "OBJ");
    cases.push_back({"COFF, second map skipped",
                     kMagic + m,
                     &little_target(),
                     true,
                     {{"a", 1000}},
                     {"long_long_name.o"}});
  }
  {
    // 0x40000000 offsets of 4 bytes make 2^32 bytes, a product that is 0 in 32-bit arithmetic. The
    // count has to be held against the 4 bytes of data present without such a wrap.
    std::string m = header("/", 4) + be32(0x40000000);
    cases.push_back({"COFF, count beyond the data", kMagic + m, &little_target(), false, {}, {}});
  }
  {
    // The first offset is 2^32, which would become 0 if it were cut to 32 bits.
    std::string m = member("/SYM64/", map64({0x100000000ull, 8}, "big\0small\0"s));
    cases.push_back({"64-bit",
                     kMagic + m + obj,
                     &little_target(),
                     true,
                     {{"big", 0x100000000ll}, {"small", 8}},
                     {"a.o"}});
  }
  {
    // A map with a count of zero is still a map: has_symbol_map is expected to be true although
    // there is nothing to list.
    std::string m = member("/SYM64/", be64(0));
    cases.push_back({"64-bit, empty", kMagic + m + obj, &little_target(), true, {}, {"a.o"}});
  }
  {
    // Two entries make an entry size of 16, and the name offsets 0 and 4 point at "one" and "two"
    // in the string table. Read in the other byte order, as in the case after this one, 16 becomes
    // 0x10000000, far more than the data hold.
    std::string m = member("__.SYMDEF", bsd_map_le({{0, 8}, {4, 80}}, "one\0two\0"s));
    cases.push_back({"BSD, little-endian",
                     kMagic + m + obj,
                     &little_target(),
                     true,
                     {{"one", 8}, {"two", 80}},
                     {"a.o"}});
    cases.push_back(
        {"BSD, read in the other byte order", kMagic + m + obj, &big_target(), false, {}, {}});
  }
  {
    // An entry is a pair of 4-byte numbers, so 12 bytes would be one and a half entries. With 20
    // bytes after the size field the 12 would fit; it is the remainder that makes the map bad.
    std::string d = le32(12) + std::string(20, '\0');
    cases.push_back({"BSD, entry size not a multiple of 8",
                     kMagic + member("__.SYMDEF", d) + obj,
                     &little_target(),
                     false,
                     {},
                     {}});
  }
  {
    // The string table is 2 bytes long, so a name offset of 99 points outside it.
    std::string m = member("__.SYMDEF", bsd_map_le({{99, 8}}, "x\0"s));
    cases.push_back(
        {"BSD, name offset past the strings", kMagic + m + obj, &little_target(), false, {}, {}});
  }
  {
    // In the "#1/" form the name comes first in the data: 20 bytes of name and 20 of map give a
    // member size of 40. The reader has to take the name off before it looks for the entry size.
    std::string d = bsd_map_le({{0, 8}}, "sym\0"s);
    std::string m =
        header("#1/20", 20 + d.size()) + std::string("__.SYMDEF SORTED\0\0\0\0", 20) + d;
    cases.push_back(
        {"BSD 4.4 named map", kMagic + m + obj, &little_target(), true, {{"sym", 8}}, {"a.o"}});
    // The name padded with NULs to 12 bytes, and a member with a BSD 4.4 name after it.
    std::string m12 = header("#1/12", 12 + d.size()) + std::string("__.SYMDEF\0\0\0", 12) + d;
    // The size of 11 covers 8 bytes of name and 3 of data; the newline after them is the padding
    // for an odd size.
    std::string named = header("#1/8", 8 + 3) + "bsd_a.o\0OBJ\n"s;
    cases.push_back({"BSD 4.4 named map, 12-byte name",
                     kMagic + m12 + named,
                     &little_target(),
                     true,
                     {{"sym", 8}},
                     {"bsd_a.o"}});
  }
  return cases;
}

TEST(ArchiveMaps, Forms) {
  for (const MapCase &c : map_cases()) {
    FilePtr f = archive_from("map.a", c.bytes, *c.target);
    ASSERT_TRUE(f);
    // Only the case's vector: the library's own vectors may read what it refuses.
    const tov_target *only[] = {c.target, nullptr};
    // The count passed includes the closing null: 2 for one vector here, and 4 for the three in
    // the test that counts the bytes read.
    bool ok = _tov_recognize_format_among(f.get(), TOV_FORMAT_ARCHIVE, nullptr, only, 2);
    EXPECT_EQ(ok, c.recognized) << c.what << ": " << tov_error_message(tov_get_error());
    if (!ok) continue;
    EXPECT_TRUE(f->has_symbol_map) << c.what;
    std::vector<std::pair<std::string, int64_t>> entries;
    tov_archive_map_entry *e = nullptr;
    // Starting from -1 asks for the first entry. Each call returns the index to pass to the next
    // one and points e at the entry, and a negative result ends the loop.
    for (long i = tov_archive_map_next_entry(f.get(), -1, &e); i >= 0;
         i = tov_archive_map_next_entry(f.get(), i, &e))
      entries.emplace_back(e->name, e->member_offset);
    EXPECT_EQ(entries, c.entries) << c.what;
    // The walk yields ordinary members alone; the map and the long-name table were consumed during
    // recognition.
    EXPECT_EQ(walk(f.get()).names, c.members) << c.what;
  }
}

TEST(ArchiveMaps, MapWalkWithoutAMapIsInvalid) {
  FilePtr f = archive_from("nomap.a", kMagic + member("a.o/", "OBJ"));
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  tov_archive_map_entry *e = nullptr;
  // -1 is also how the end of a map is reported, so the error is what tells a missing map from a
  // finished one.
  EXPECT_EQ(tov_archive_map_next_entry(f.get(), -1, &e), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

TEST(ArchiveMaps, InputErrorLeftBeforeReadingACoffMapDoesNotStopTheProcess) {
  // A client left with "error reading" (a code that carries its text) opens archives with
  // a COFF map, one followed by a member and one ending after the map: the reader looks
  // for a second map after the first and puts the error back as it found it; neither
  // archive stops the process.
  const std::string kCases[] = {
      kMagic + member("/", coff_map({68}, "a\0"s)) + member("a.o/", "OBJa"),
      kMagic + member("/", coff_map({68}, "a\0"s)),
  };
  int n = 0;
  for (const std::string &bytes : kCases) {
    FilePtr f = archive_from("coffmap" + std::to_string(n++) + ".a", bytes);
    ASSERT_TRUE(f);
    // Set after the file is opened and directly before detection, so that it is still the current
    // error when the map is read.
    tov_set_input_error(f.get(), TOV_ERR_TRUNCATED);
    ASSERT_EQ(tov_get_error(), TOV_ERR_READING_INPUT);
    const tov_target *only[] = {&little_target(), nullptr};
    EXPECT_TRUE(_tov_recognize_format_among(f.get(), TOV_FORMAT_ARCHIVE, nullptr, only, 2));
    EXPECT_TRUE(f->has_symbol_map);
    // n was already raised when the file name was made, so 1 stands for the first archive, the one
    // with a member after its map.
    EXPECT_EQ(walk(f.get()).names,
              n == 1 ? std::vector<std::string>{"a.o"} : std::vector<std::string>{});
  }
  // The error belongs to the library and not to this file, so it is cleared to keep it from
  // reaching later tests.
  tov_clear_error();
}

TEST(ArchiveMaps, SavedErrorComesBackWithItsText) {
  tov_set_input_error(nullptr, TOV_ERR_TRUNCATED);
  // Copied into a string, since the message kept by the library is replaced by the next input
  // error below.
  const std::string text = tov_error_message(TOV_ERR_READING_INPUT);
  tov_saved_error saved = _tov_save_error();
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
  tov_set_input_error(nullptr, TOV_ERR_BAD_VALUE);  // replaced in between
  _tov_restore_error(&saved);
  EXPECT_EQ(tov_get_error(), TOV_ERR_READING_INPUT);
  EXPECT_EQ(tov_error_message(TOV_ERR_READING_INPUT), text);
  // A second round, with a plain code set in between instead of another input error: the text has
  // to survive that as well.
  saved = _tov_save_error();
  tov_set_error(TOV_ERR_NO_SYMBOLS);
  _tov_restore_error(&saved);
  EXPECT_EQ(tov_error_message(TOV_ERR_READING_INPUT), text);
  tov_clear_error();
}

// Counts the bytes read through a caller-supplied stream over a string.
struct CountingStream {
  std::string bytes;
  uint64_t read = 0;
};

// The closure is the test's own CountingStream and serves directly as the stream. It lives on the
// test's stack, so the file must be closed before the test returns.
void *counting_open(tov *, void *closure) { return closure; }
file_ptr counting_pread(tov *, void *stream, void *buffer, file_ptr count, file_ptr offset) {
  auto *s = static_cast<CountingStream *>(stream);
  // At or past the end nothing is copied and 0 is returned. This also keeps the subtraction below
  // from giving a negative length.
  if (offset >= static_cast<file_ptr>(s->bytes.size())) return 0;
  file_ptr n = std::min<file_ptr>(count, static_cast<file_ptr>(s->bytes.size()) - offset);
  memcpy(buffer, s->bytes.data() + offset, static_cast<size_t>(n));
  // Adds what was delivered, not what was asked for, so a large request near the end does not
  // inflate the total.
  s->read += static_cast<uint64_t>(n);
  return n;
}
int counting_stat(tov *, void *stream, struct stat *sb) {
  memset(sb, 0, sizeof *sb);
  // The stream has no file behind it, so the size and the regular-file mode come from here.
  sb->st_size = static_cast<off_t>(static_cast<CountingStream *>(stream)->bytes.size());
  sb->st_mode = S_IFREG | 0644;
  return 0;
}

TEST(ArchiveMaps, MapIsReadOncePerFileAcrossCandidates) {
  // A map of 20,000 names, offered to three candidate vectors.
  std::vector<uint32_t> offsets;
  std::string names;
  for (int i = 0; i < 20000; ++i) {
    offsets.push_back(8 + 60 + 0);  // fixed up below
    names += "symbol_number_" + std::to_string(i) + '\0';
  }
  std::string map_data = coff_map(offsets, names);
  std::string map_member = member("/", map_data);
  // The map's length depends on the number of offsets and not on their values, so the first build
  // gives the position of a.o and the second has the same size with the right offsets in it.
  uint32_t first = static_cast<uint32_t>(8 + map_member.size());
  for (auto &o : offsets) o = first;
  map_member = member("/", coff_map(offsets, names));
  CountingStream stream{kMagic + map_member + member("a.o/", "OBJ1")};

  const tov_target *candidates[] = {&little_target(), &second_little_target(), &big_target(),
                                    nullptr};
  // The null before counting_stat means that no close callback is given: the stream belongs to the
  // test, and closing the file must not release it.
  tov *f = tov_open_with_callbacks("counted.a", nullptr, counting_open, &stream, counting_pread,
                                   nullptr, counting_stat);
  ASSERT_TRUE(f);
  ASSERT_TRUE(_tov_recognize_format_among(f, TOV_FORMAT_ARCHIVE, nullptr, candidates, 4))
      << tov_error_message(tov_get_error());
  // All three vectors can be tried, with priorities 1, 3 and 2 in list order; the one with 1 has
  // to be chosen.
  EXPECT_EQ(f->target, &little_target());
  EXPECT_EQ(data_of(f)->map_count, 20000u);
  EXPECT_STREQ(data_of(f)->map[19999].name, "symbol_number_19999");
  // Once for the map, plus headers and the first member for each candidate.
  EXPECT_LT(stream.read, map_member.size() + 4096);
  tov_close(f);
}

// ---------------------------------------------------------------------------------------
// Thin archives

struct ThinDir {
  std::string dir = testrun::scratch_dir("tov-thin");
  // The name may contain a directory, as in "lib/a.o". The returned path can be passed to
  // open_with.
  std::string put(const std::string &name, const std::string &bytes) {
    return testrun::write_file(dir + "/" + name, bytes);
  }
};

TEST(ArchiveThin, MembersAreReadBesideTheArchive) {
  ThinDir d;
  d.put("lib/a.o", "OBJaaaa");
  d.put("abs.o", "OBJbb");
  std::string abs = d.dir + "/abs.o";
  std::string names = "a.o/\n" + abs + "/\n";
  // In a thin archive an ordinary member is a bare header and the next header follows at once,
  // while the long-name table still carries its data. "a.o/\n" is 5 bytes long, so "/5" selects
  // the absolute path.
  std::string bytes = kThin + member("//", names) + header("/0", 7) + header("/5", 5);
  std::string path = d.put("lib/thin.a", bytes);
  FilePtr f(open_with(path, little_target()));
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  EXPECT_TRUE(f->thin_archive);
  Walk w = walk(f.get());
  // A relative name is looked up in the archive's own directory, lib, and not in the current one;
  // an absolute name is taken as it is.
  EXPECT_EQ(w.names, (std::vector<std::string>{d.dir + "/lib/a.o", abs}));
  EXPECT_EQ(w.end, TOV_ERR_NO_MORE_MEMBERS);
}

TEST(ArchiveThin, MissingMemberFileIsAnError) {
  ThinDir d;
  std::string path = d.put("thin.a", kThin + member("//", "missing.o/\n") + header("/0", 4));
  FilePtr f(open_with(path, little_target()));
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  EXPECT_EQ(tov_next_member(f.get(), nullptr), nullptr);
  // The archive is well formed, so the failure is reported as one of the system, from opening the
  // file, and not as a malformed archive.
  EXPECT_EQ(tov_get_error(), TOV_ERR_SYSTEM_CALL);
}

TEST(ArchiveThin, NestedArchiveMembers) {
  ThinDir d;
  // inner.a: a normal archive whose member b.o has its header at offset 8.
  d.put("inner.a", kMagic + member("b.o/", "OBJbbb"));
  std::string names = "inner.a/\n";
  // "/0:8" has two parts: the name at offset 0 of the table, inner.a, and the offset in that
  // archive of the member's header.
  std::string path = d.put("outer.a", kThin + member("//", names) + header("/0:8", 6));
  FilePtr f(open_with(path, little_target()));
  ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE));
  tov *m = tov_next_member(f.get(), nullptr);
  ASSERT_TRUE(m) << tov_error_message(tov_get_error());
  EXPECT_STREQ(m->filename, "b.o");
  ASSERT_TRUE(m->container_archive);
  // The member belongs to inner.a, which in turn was opened by the outer archive, so there are two
  // steps up to f.
  EXPECT_EQ(m->container_archive->container_archive, f.get());
  ASSERT_TRUE(tov_recognize_format(m, TOV_FORMAT_OBJECT));
  EXPECT_EQ(m->sections->size, 6u);
  // The walk has to go on in the outer archive after its single nested header, although m itself
  // lives in inner.a.
  EXPECT_EQ(tov_next_member(f.get(), m), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_MORE_MEMBERS);
}

TEST(ArchiveThin, CyclesAreMalformed) {
  ThinDir d;
  // self.a points into itself; a.a points into b.a, which points back into a.a; c.a
  // reaches itself through a longer name.
  // Each nested offset is the header of the first ordinary member of the archive named.
  d.put("self.a", kThin + member("//", "self.a/\n") + header("/0:76", 6));
  d.put("a.a", kThin + member("//", "b.a/\n") + header("/0:74", 6));
  d.put("b.a", kThin + member("//", "a.a/\n") + header("/0:74", 6));
  // Creates the directory sub, without which the path sub/../c.a could not be opened and the error
  // would be another one.
  d.put("sub/keep", "");
  d.put("c.a", kThin + member("//", "sub/../c.a/\n") + header("/0:80", 6));
  for (const char *name : {"self.a", "a.a", "b.a", "c.a"}) {
    FilePtr f(open_with(d.dir + "/" + name, little_target()));
    ASSERT_TRUE(tov_recognize_format(f.get(), TOV_FORMAT_ARCHIVE)) << name;
    EXPECT_EQ(tov_next_member(f.get(), nullptr), nullptr) << name;
    EXPECT_EQ(tov_get_error(), TOV_ERR_MALFORMED_ARCHIVE) << name;
  }
}

TEST(ArchiveThin, PathBesideArchive) {
  FilePtr f = tovtest::bare_file();
  tov_set_filename(f.get(), "lib/x.a");
  // The archive's name up to its last slash is put in front of the member's name; a name without a
  // directory adds nothing. The file is not opened for this, so a bare one with a name will do.
  EXPECT_STREQ(_tov_member_path_beside_archive(f.get(), "a.o"), "lib/a.o");
  tov_set_filename(f.get(), "x.a");
  EXPECT_STREQ(_tov_member_path_beside_archive(f.get(), "a.o"), "a.o");
}

// ---------------------------------------------------------------------------------------
// Detection with the default target: the first member decides whether a mapped archive is
// a full match.

TEST(ArchiveRecognize, FirstMemberOfAnotherFormatWeakensTheMatch) {
  // Built once with a dummy offset to learn its size, then again with the real one: 8 + 60 + 10 =
  // 78.
  std::string map = member("/", coff_map({0}, "x\0"s));
  uint32_t first = static_cast<uint32_t>(8 + map.size());
  map = member("/", coff_map({first}, "x\0"s));
  const tov_target *candidates[] = {&little_target(), nullptr};
  for (bool member_is_object : {true, false}) {
    std::string bytes = kMagic + map + member("a.o/", member_is_object ? "OBJ" : "???");
    std::string path = tovtest::scratch_file("default.a", bytes);
    // Opened without open_with, so the target stays the default one and detection has to choose.
    tov *f = tov_open_for_reading(path.c_str(), nullptr);
    ASSERT_TRUE(f);
    // Expected to succeed for both members: when the first one is not an object the match is
    // weaker, but there is no better candidate to lose to.
    ASSERT_TRUE(_tov_recognize_format_among(f, TOV_FORMAT_ARCHIVE, nullptr, candidates, 2));
    EXPECT_TRUE(f->has_symbol_map);
    tov_close(f);
  }
}

}  // namespace
