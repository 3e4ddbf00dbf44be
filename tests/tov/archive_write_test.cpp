// The archive-writing routines called directly: header fields, name storers, relative
// member paths, the 64-bit switch of the COFF map writer, a forced 64-bit map, the BSD
// map writer and BSD 4.4 names read back by our reader, and the stubs of the formats
// that have no archives.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arwrite_fixture.h"
#include "tov/archive-write.h"
#include "tov/tov.h"

namespace {

using arwtest::members;
using arwtest::read_file;

// Callers use the result without a null check, so the fixtures below depend on this target being
// built into the library. The pointer refers to the library's own vector; bsd_target copies it
// before changing routines.
const tov_target *elf_target() { return _tov_target_by_name("elf32-littlearm"); }

// The field starts as '#' so that a byte the routine leaves alone shows up in the comparison. The
// string is exactly `width` bytes long, as header fields sit side by side with no terminator
// between them.
std::string fill(size_t width, const char *format, long value) {
  std::string field(width, '#');
  _tov_ar_fill_field(field.data(), width, format, value);
  return field;
}

TEST(ArchiveHeaderFields, NumbersThatDoNotFitAreWrittenAsZero) {
  struct Case {
    size_t width;
    const char *format;
    long value;
    std::string field;
  };
  // "%ld" carries no width, so the trailing blanks in those rows must come from the routine
  // itself. In the octal rows 0100644 is six digits and gets two blanks, while 0777777777 is nine
  // digits for eight places and becomes "0".
  const Case cases[] = {
      {6, "%ld", 123456, "123456"},
      {6, "%ld", 1234567, "0     "},  // not the cut 123456
      {6, "%ld", 0, "0     "},
      {12, "%-12ld", 1700000000, "1700000000  "},
      {12, "%-12ld", LONG_MIN, "0           "},  // 20 characters
      {12, "%-12ld", LONG_MAX, "0           "},
      {8, "%-8lo", 0100644, "100644  "},
      {8, "%-8lo", 0644, "644     "},
      {8, "%-8lo", 0777777777, "0       "},
  };
  for (const Case &c : cases) EXPECT_EQ(fill(c.width, c.format, c.value), c.field) << c.value;
}

TEST(ArchiveHeaderFields, SizeThatDoesNotFitIsTooBig) {
  std::string field(10, '#');
  // Ten digits fill the field to its last byte, which still counts as fitting. One more digit, as
  // in 10000000000 below, is refused, because a size written as zero would misplace everything
  // after the member.
  EXPECT_TRUE(_tov_ar_fill_size_field(field.data(), 10, 1000000000));
  EXPECT_EQ(field, "1000000000");
  EXPECT_TRUE(_tov_ar_fill_size_field(field.data(), 10, 7));
  EXPECT_EQ(field, "7         ");
  // Cleared here so that the code read after the next call can come from that call alone.
  tov_clear_error();
  // Refilled so that an untouched field can be told from the "7" left by the previous call: on
  // failure the routine must write nothing.
  field.assign(10, '#');
  EXPECT_FALSE(_tov_ar_fill_size_field(field.data(), 10, 10000000000ull));
  EXPECT_EQ(tov_get_error(), TOV_ERR_TOO_BIG);
  EXPECT_EQ(field, "##########");
  EXPECT_FALSE(_tov_ar_fill_size_field(field.data(), 10, ~0ull));  // 20 digits
}

// An archive object of the ELF target with no stream, for the name storers.
struct NameArchive {
  tov *file = tov_new_named_file("names.a", nullptr);
  // The object is created by name with no target chosen, so the vector is set by hand before any
  // storer sees it.
  NameArchive() { file->target = elf_target(); }
  ~NameArchive() { tov_close_without_writing(file); }
  // The field starts blank, as in a fresh header. A storer that declines a name therefore leaves
  // 16 blanks, which is what the rows for the overlong name and the noop storer expect.
  std::string store(void (*storer)(tov *, const char *, char *), const char *path) {
    std::string field(16, ' ');
    storer(file, path, field.data());
    return field;
  }
};

TEST(ArchiveMemberNames, StorersFillTheNameField) {
  NameArchive a;
  struct Case {
    void (*storer)(tov *, const char *, char *);
    flagword flags;
    const char *path;
    std::string field;
  };
  // A name may take 15 bytes, since the 16th holds the '/' pad. "fifteen_chars.o" just fits;
  // "sixteen_chars1.o" has 16 characters and is either left out or cut to "sixteen_chars1.". The
  // keep-dot-o storer cuts to the same 15 but puts ".o" back over the end: 13 characters of the
  // stem plus ".o", then '/'. With ".c" the name is simply cut.
  const Case cases[] = {
      {tov_dont_truncate_arname, 0, "dir/x.o", "x.o/            "},
      {tov_dont_truncate_arname, 0, "fifteen_chars.o", "fifteen_chars.o/"},
      {tov_dont_truncate_arname, 0, "sixteen_chars1.o", "                "},  // for the table
      {tov_dont_truncate_arname, TOV_FILE_ARCHIVE_KEEP_PATHS, "d/x.o", "d/x.o/          "},
      // Traditional names are cut to the maximum, with no pad after a full one.
      {tov_dont_truncate_arname, TOV_FILE_TRADITIONAL_FORMAT, "d/sixteen_chars1.o",
       "sixteen_chars1. "},
      {_tov_store_bsd_member_name, 0, "d/sixteen_chars1.o", "sixteen_chars1. "},
      {_tov_store_bsd_member_name, 0, "a.o", "a.o/            "},
      {_tov_store_member_name_keep_dot_o, 0, "a-very-long-name-1.o", "a-very-long-n.o/"},
      {_tov_store_member_name_keep_dot_o, 0, "a-very-long-name-1.c", "a-very-long-nam/"},
      {_tov_store_member_name_noop, 0, "a.o", "                "},
  };
  for (const Case &c : cases) {
    // One archive object serves all rows, so the flags are assigned rather than or-ed in;
    // otherwise the keep-paths flag of one row would still be set in the next.
    a.file->flags = c.flags;
    const std::string &expected = c.field;
    EXPECT_EQ(a.store(c.storer, c.path), expected) << c.path;
  }
}

// ---------------------------------------------------------------------------------------
// Relative member paths

std::string cwd() { return std::filesystem::current_path().string(); }

TEST(ArchiveRelativePath, PathsFromTheArchivesDirectory) {
  // These directories need not exist: the answer follows from the text. From /c/d two steps up
  // reach the root, hence "../../" before a/b/x.o; with a shared directory the common part drops
  // out.
  EXPECT_STREQ(_tov_relative_member_path("/a/b/x.o", "/c/d/lib.a"), "../../a/b/x.o");
  EXPECT_STREQ(_tov_relative_member_path("/a/b/x.o", "/a/b/lib.a"), "x.o");
  EXPECT_STREQ(_tov_relative_member_path("/a/b/c/x.o", "/a/lib.a"), "b/c/x.o");

  std::string dir = testrun::scratch_dir("arwrite-relative");
  mkdir((dir + "/lib").c_str(), 0755);
  testrun::write_file(dir + "/lib/x.o", "x");
  testrun::write_file(dir + "/lib/libx.a", "!<arch>\n");
  // The scratch directory is named relative to the current one, so the calls below get relative
  // paths for the member and the archive, both of which exist on disk.
  std::string rel = std::filesystem::relative(dir, cwd()).string();
  EXPECT_STREQ(_tov_relative_member_path((rel + "/lib/x.o").c_str(), (rel + "/lib/libx.a").c_str()),
               "x.o");
  // This test writes no libx.a at this place, only in lib/, so the archive's directory has to be
  // worked out without the file itself.
  EXPECT_STREQ(_tov_relative_member_path((rel + "/lib/x.o").c_str(), (rel + "/libx.a").c_str()),
               "lib/x.o");
}

// An archive path that cannot be resolved (the archive is not written yet) and climbs
// with "..": the ".." are taken against the current directory, so that the path still
// names the member from the archive's directory.
TEST(ArchiveRelativePath, DotDotOfAnUnresolvedArchivePathIsTakenFromTheCurrentDirectory) {
  std::string here = cwd();
  // The last component of the current directory. An archive one level up has to come back down
  // through it: in /w/t the leaf is "t" and the member is "t/relative-member.o".
  std::string leaf = here.substr(here.rfind('/') + 1);
  testrun::write_file(here + "/relative-member.o", "m");
  struct Case {
    std::string member, archive, expected;
  };
  // In the second row "no-such-dir/.." cancels out, so the archive lies beside the member and no
  // leaf is needed. In the third "./x/.." cancels and one ".." remains, giving the same answer as
  // the first row.
  const Case cases[] = {
      {"relative-member.o", "../not-yet-written.a", leaf + "/relative-member.o"},
      {"relative-member.o", "no-such-dir/../not-yet-written.a", "relative-member.o"},
      {"relative-member.o", "./x/../../not-yet-written.a", leaf + "/relative-member.o"},
  };
  for (const Case &c : cases) {
    const char *got = _tov_relative_member_path(c.member.c_str(), c.archive.c_str());
    // A fatal check, because building a std::string from a null pointer below would be undefined.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), c.expected) << c.archive;
    // The reader joins the path to the archive's directory: that names the member.
    std::string dir = c.archive.substr(0, c.archive.rfind('/') + 1);
    // weakly_canonical accepts components that do not exist, which plain canonical would reject;
    // "no-such-dir" needs that.
    std::string joined = std::filesystem::weakly_canonical(here + "/" + dir).string() + "/" + got;
    EXPECT_EQ(std::filesystem::weakly_canonical(joined),
              std::filesystem::weakly_canonical(here + "/relative-member.o"));
  }
  // The member was created in the working directory itself rather than in a scratch directory, so
  // the test removes it.
  unlink((here + "/relative-member.o").c_str());
}

// ---------------------------------------------------------------------------------------
// Map writers

// An archive written into memory, with fake members whose header records give their
// sizes: offsets past 4 GiB without a 4 GiB file.
struct MemoryArchive {
  tov *file = tov_new_named_file("memory.a", nullptr);
  std::vector<tov *> list;
  // The map entries point at the elements of this vector, so their addresses may be taken only
  // once it has stopped growing.
  std::vector<const char *> names;
  std::vector<tov_map_build_entry> entries;
  int string_size = 0;

  MemoryArchive() {
    file->target = elf_target();
    file->format = TOV_FORMAT_UNKNOWN;
    // The stream becomes a tov_memory_buffer, which bytes() relies on when it casts file->stream.
    EXPECT_TRUE(tov_switch_to_memory_output(file));
    EXPECT_TRUE(tov_set_format(file, TOV_FORMAT_ARCHIVE));
    file->flags |= TOV_FILE_DETERMINISTIC;
  }
  ~MemoryArchive() {
    // The members are detached before the archive is closed, so that closing it cannot reach them;
    // the loop then closes each one from the list.
    file->first_member = nullptr;
    tov_close_without_writing(file);
    for (tov *m : list) tov_close_without_writing(m);
  }
  // `size` is merely what the header record claims; no data backs it. That is enough for the map
  // writer, which works out offsets by adding up sizes along the member chain.
  void add(tov_size_type size, std::vector<const char *> symbols) {
    tov *m = tov_new_named_file("fake.o", nullptr);
    // One block holds the record with room behind it for the raw header bytes.
    auto *h = static_cast<tov_member_header *>(
        tov_zmalloc(sizeof(tov_member_header) + TOV_MEMBER_HEADER_SIZE));
    h->size = size;
    m->member_data = h;
    if (list.empty())
      file->first_member = m;
    else
      list.back()->next_member = m;
    list.push_back(m);
    for (const char *s : symbols) {
      names.push_back(s);
      // The name cell stays null for now, since a later push_back may move the elements of
      // `names`; write() fills it in.
      entries.push_back({nullptr, m, static_cast<uint32_t>(string_size)});
      // Each name counts with its terminating zero. "first", "second" and "third" start at 0, 6
      // and 13, and the total is 19.
      string_size += static_cast<int>(strlen(s)) + 1;
    }
  }
  std::string bytes() {
    for (size_t i = 0; i < entries.size(); ++i) entries[i].name_cell = &names[i];
    auto *memory = static_cast<tov_memory_buffer *>(file->stream);
    return std::string(reinterpret_cast<char *>(memory->buffer), memory->size);
  }
  bool write(bool (*writer)(tov *, unsigned, tov_map_build_entry *, unsigned, int)) {
    // All symbols have been added by now, so the addresses taken here hold for the call. Adding
    // another symbol afterwards would invalidate them until the next write.
    for (size_t i = 0; i < entries.size(); ++i) entries[i].name_cell = &names[i];
    return writer(file, 0, entries.data(), static_cast<unsigned>(entries.size()), string_size);
  }
};

TEST(ArchiveMapWriter, CoffMapTurnsTo64BitWhenAnOffsetPasses32Bits) {
  struct Case {
    tov_size_type first_size;
    bool wide;
  };
  // The third size fits in 32 bits by itself. With a 36-byte narrow map the second member would
  // start at 8 + 60 + 36 + 60 + 4294967195 = 4294967359, past 4294967295, so the offset and not
  // the size must decide.
  for (Case c : {Case{100, false}, Case{5000000001ull, true}, Case{0xffffffffull - 100, true}}) {
    SCOPED_TRACE(c.first_size);
    MemoryArchive a;
    a.add(c.first_size, {"first"});
    a.add(10, {"second", "third"});
    ASSERT_TRUE(a.write(_tov_write_coff_archive_map));
    std::string bytes = a.bytes();
    // A fatal check: substr(48, 10) below throws when the string is shorter than 48 bytes.
    ASSERT_GE(bytes.size(), 60u);
    const int width = c.wide ? 8 : 4;
    // A count word, one offset word for each of the three symbols, then the 19 bytes of names. The
    // explicit length keeps the inner zeros, at which the constructor would otherwise stop.
    uint64_t map_size = width + 3 * width + std::string("first\0second\0third\0", 19).size();
    // The wide map is padded to 8 bytes, 8 + 24 + 19 = 51 becoming 56; the narrow one only to an
    // even size, 4 + 12 + 19 = 35 becoming 36.
    if (c.wide)
      map_size = (map_size + 7) & ~uint64_t{7};
    else
      map_size += map_size & 1;
    EXPECT_EQ(bytes.substr(0, 16), c.wide ? "/SYM64/         " : "/               ");
    EXPECT_EQ(std::strtoull(bytes.substr(48, 10).c_str(), nullptr, 10), map_size);
    // The writer was called on its own, so the buffer holds the 60-byte header and the map,
    // without the archive magic or any member.
    ASSERT_EQ(bytes.size(), 60 + map_size);
    // Offsets in the map count from the start of a whole archive, so the 8 bytes of magic are
    // included although this buffer lacks them.
    uint64_t first = 8 + 60 + map_size;
    uint64_t second = first + 60 + c.first_size;
    // Members begin at even offsets. The first size 5000000001 puts the end of the data at
    // 5000000185, so the second header is expected at 5000000186.
    second += second & 1;
    auto entries = arwtest::map_entries(bytes.substr(60), width);
    const std::vector<std::pair<std::string, uint64_t>> expected = {
        {"first", first}, {"second", second}, {"third", second}};
    EXPECT_EQ(entries, expected);
  }
}

// The archive at `path` written by the library from member files, with a map.
bool write_archive(const std::string &path, const std::vector<std::string> &files,
                   const tov_target *target = nullptr) {
  tov *archive = tov_open_for_writing(path.c_str(), "elf32-littlearm");
  if (!archive) return false;
  // Replaced before the format is set, so that every later step, including the writing in
  // tov_close, goes through the routines of the given vector.
  if (target) archive->target = target;
  if (!tov_set_format(archive, TOV_FORMAT_ARCHIVE)) return false;
  archive->has_symbol_map = 1;
  archive->flags |= TOV_FILE_DETERMINISTIC;
  tov *previous = nullptr;
  for (const std::string &f : files) {
    tov *m = tov_open_for_reading(f.c_str(), nullptr);
    if (!m) return false;
    // The head is set through the library and the rest are chained by hand; the order of `files`
    // becomes the order in the archive.
    if (previous)
      previous->next_member = m;
    else
      tov_set_first_member(archive, m);
    previous = m;
  }
  // Members are written out here, so a failure while copying them shows up as the result of the
  // close.
  return tov_close(archive);
}

// What our reader makes of an archive: member names with their header offsets and
// data, and the map.
struct ReadBack {
  bool ok = false;
  std::vector<std::string> names;
  std::vector<uint64_t> offsets;
  std::vector<std::string> data;
  std::vector<std::pair<std::string, uint64_t>> map;
};

ReadBack read_back(const std::string &path) {
  ReadBack r;
  tov_clear_error();
  tov *archive = tov_open_for_reading(path.c_str(), "elf32-littlearm");
  if (!archive) return r;
  // An archive without a map leaves `ok` false, even if its members could be read.
  if (tov_recognize_format(archive, TOV_FORMAT_ARCHIVE) && archive->has_symbol_map) {
    tov_archive_map_entry *e = nullptr;
    // The walk starts from -1 and ends when the returned index is negative.
    for (long i = tov_archive_map_next_entry(archive, -1, &e); i >= 0;
         i = tov_archive_map_next_entry(archive, i, &e))
      r.map.emplace_back(e->name, static_cast<uint64_t>(e->member_offset));
    for (tov *m = tov_next_member(archive, nullptr); m; m = tov_next_member(archive, m)) {
      auto *h = static_cast<const tov_member_header *>(m->member_data);
      r.names.push_back(m->filename);
      // archive_position is where the data begins. With a BSD 4.4 name the name bytes lie between
      // header and data, so they are taken off too: a 20-byte name puts the data 80 bytes after
      // the header. The result is comparable with the offsets in the map.
      r.offsets.push_back(m->archive_position - TOV_MEMBER_HEADER_SIZE - h->extra_size);
      std::string d(h->size, '\0');
      tov_seek(m, 0, SEEK_SET);
      // A short read is turned into a marker, so that the comparison with the file fails visibly.
      // An empty member needs no read.
      if (!d.empty() && tov_read(d.data(), d.size(), m) != d.size()) d = "<short>";
      r.data.push_back(d);
    }
    r.ok = true;
  }
  tov_close(archive);
  return r;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper the test itself would go on.
#define REQUIRE_MEMBERS()                             \
  do {                                                \
    if (!members().ok) GTEST_SKIP() << members().why; \
  } while (0)

TEST(ArchiveMapWriter, ForcedSixtyFourBitMapReadsBack) {
  REQUIRE_MEMBERS();
  std::string path = members().path("forced64.a");
  // The threshold is a global shared with the other tests. At zero even this small archive gets
  // the 64-bit map.
  uint64_t saved = _tov_archive_map64_threshold;
  _tov_archive_map64_threshold = 0;
  bool written =
      write_archive(path, {members().path("a.o"), members().path("odd.txt"),
                           members().path(arwtest::kName16), members().path(arwtest::kName20a)});
  // Restored before the first assertion, since a failing ASSERT leaves the test at once and would
  // keep the zero for later tests.
  _tov_archive_map64_threshold = saved;
  ASSERT_TRUE(written) << tov_error_message(tov_get_error());
  std::string bytes = read_file(path);
  ASSERT_EQ(bytes.substr(8, 16), "/SYM64/         ");
  ReadBack r = read_back(path);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.names,
            (std::vector<std::string>{"a.o", "odd.txt", arwtest::kName16, arwtest::kName20a}));
  EXPECT_EQ(r.data[0], read_file(members().path("a.o")));
  // odd.txt is a member but defines no symbols, so offsets[1] does not occur here. A map that
  // mixed up member indexes after it would show wrong offsets for f_16 and f_long.
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"f_a", r.offsets[0]},  {"w_a", r.offsets[0]},  {"c_a", r.offsets[0]},
      {"f_16", r.offsets[2]}, {"g_16", r.offsets[2]}, {"f_long", r.offsets[3]}};
  EXPECT_EQ(r.map, expected);
  // ld.lld links through the 64-bit map as well.
  std::string prog = members().path("prog64");
  ASSERT_TRUE(members().run({members().lld, "start.o", path, "-o", prog})) << members().why;
  // The checks above have run by this point; without the emulator only running the linked program
  // is left out.
  if (members().qemu.empty()) GTEST_SKIP() << "qemu-arm-static is not installed";
  EXPECT_EQ(testrun::run(members().qemu, {prog}).status, 42);
}

// A target that writes BSD maps and BSD 4.4 names: no vector of the library selects
// these routines, so the test makes one from the ELF vector.
tov_target bsd_target() {
  // A copy, so the library's vector stays as it is. Everything not replaced below remains ELF,
  // which lets the ELF members still be recognized and their symbols collected.
  tov_target t = *elf_target();
  t.build_long_names = _tov_build_bsd44_names;
  t.write_member_header = _tov_write_bsd44_member_header;
  t.write_archive_map = _tov_write_bsd_archive_map;
  t.refresh_map_timestamp = _tov_refresh_bsd_map_timestamp;
  return t;
}

TEST(ArchiveMapWriter, BsdMapAndBsd44NamesReadBack) {
  REQUIRE_MEMBERS();
  // Static because the archive keeps a pointer to the vector, not a copy of it.
  static const tov_target target = bsd_target();
  // Twelve characters would fit the name field, but the blank forces the long form, since blanks
  // pad that field. The contents are those of the kName15 member, hence f_15 in the map below.
  std::string spaced = members().path("with blank.o");
  testrun::write_file(spaced, read_file(members().path(arwtest::kName15)));
  std::vector<std::string> files = {members().path("a.o"), members().path(arwtest::kName20a),
                                    members().path("odd.txt"), spaced,
                                    members().path(arwtest::kName16)};
  std::string path = members().path("bsd.a");
  ASSERT_TRUE(write_archive(path, files, &target)) << tov_error_message(tov_get_error());
  std::string bytes = read_file(path);
  ASSERT_EQ(bytes.substr(8, 16), "__.SYMDEF       ");
  // The date is zero because write_archive sets the deterministic flag.
  EXPECT_EQ(bytes.substr(8 + 16, 12), "0           ");
  EXPECT_EQ(bytes.substr(8 + 40, 8), "        ");  // no mode

  ReadBack r = read_back(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.names, (std::vector<std::string>{"a.o", arwtest::kName20a, "odd.txt", "with blank.o",
                                               arwtest::kName16}));
  // Equal data also shows that the reader takes the name bytes off the recorded size: otherwise
  // the long-named members would come back with their names in front or bytes too many.
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(r.data[i], read_file(files[i])) << i;
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"f_a", r.offsets[0]},    {"w_a", r.offsets[0]},  {"c_a", r.offsets[0]},
      {"f_long", r.offsets[1]}, {"f_15", r.offsets[3]}, {"f_16", r.offsets[4]},
      {"g_16", r.offsets[4]}};
  EXPECT_EQ(r.map, expected);
  // The 20-character name: "#1/20", 20 name bytes after the header, counted in the size.
  std::string h = bytes.substr(r.offsets[1], 60);
  EXPECT_EQ(h.substr(0, 16), "#1/20           ");
  EXPECT_EQ(bytes.substr(r.offsets[1] + 60, 20), arwtest::kName20a);
  EXPECT_EQ(std::strtoull(h.substr(48, 10).c_str(), nullptr, 10), 20 + read_file(files[1]).size());
  // "with blank.o": 12 bytes, already a multiple of 4; "sixteen_chars1.o" likewise.
  EXPECT_EQ(bytes.substr(r.offsets[3], 16), "#1/12           ");
}

TEST(ArchiveMapWriter, BsdMapDateIsRefreshedPastTheFileDate) {
  REQUIRE_MEMBERS();
  static const tov_target target = bsd_target();
  std::string path = members().path("bsd-dated.a");
  tov *archive = tov_open_for_writing(path.c_str(), "elf32-littlearm");
  ASSERT_NE(archive, nullptr);
  // The archive is built by hand here because write_archive sets the deterministic flag, under
  // which the map's date is zero.
  archive->target = &target;
  ASSERT_TRUE(tov_set_format(archive, TOV_FORMAT_ARCHIVE));
  archive->has_symbol_map = 1;
  tov *m = tov_open_for_reading(members().path("a.o").c_str(), nullptr);
  ASSERT_NE(m, nullptr);
  tov_set_first_member(archive, m);
  // This variable is the customary way to pin dates in build output. It is removed so that a value
  // from the environment cannot stand in for the real time compared below.
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_TRUE(tov_close(archive));
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  long date = std::strtol(read_file(path).substr(8 + 16, 12).c_str(), nullptr, 10);
  // BSD linkers treat a map older than its archive file as out of date, so the recorded date must
  // not fall behind the modification time. The upper bound allows a margin of a minute.
  EXPECT_GE(date, static_cast<long>(sb.st_mtime));
  EXPECT_LE(date, static_cast<long>(sb.st_mtime) + 60);
  ReadBack r = read_back(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.map.size(), 3u);
}

// ---------------------------------------------------------------------------------------
// Formats without archives

TEST(ArchiveWriteStubs, BinaryAndTextFormatsRefuseOrDoNothing) {
  for (const char *name : {"binary", "ihex", "srec", "symbolsrec", "tekhex", "verilog"}) {
    SCOPED_TRACE(name);
    const tov_target *t = _tov_target_by_name(name);
    ASSERT_NE(t, nullptr);
    // An odd pointer and a nonzero size, so that the checks below prove the stub resets both
    // rather than leaving them alone.
    char *table = reinterpret_cast<char *>(1);
    tov_size_type size = 7;
    const char *member_name = nullptr;
    EXPECT_TRUE(t->build_long_names(nullptr, &table, &size, &member_name));
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(size, 0u);
    std::string field(16, ' ');
    t->store_member_name(nullptr, "a.o", field.data());
    EXPECT_EQ(field, std::string(16, ' '));
    // Reports success with nothing to write, unlike the header, archive and timestamp routines
    // below, which refuse.
    EXPECT_TRUE(t->write_archive_map(nullptr, 0, nullptr, 0, 0));
    // Cleared before each refusal, so that every routine has to set the error itself and cannot
    // pass on the one left by the call before.
    tov_clear_error();
    EXPECT_FALSE(t->write_member_header(nullptr, nullptr));
    EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
    tov_clear_error();
    EXPECT_FALSE(t->write_file[TOV_FORMAT_ARCHIVE](nullptr));
    EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
    tov_clear_error();
    EXPECT_FALSE(t->refresh_map_timestamp(nullptr));
    EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  }
  // Comparing the pointers ties the direct calls in the tests above to what the ELF vectors really
  // use.
  for (const char *name : {"elf32-littlearm", "elf32-bigarm", "elf32-little", "elf32-big"}) {
    const tov_target *t = _tov_target_by_name(name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->write_file[TOV_FORMAT_ARCHIVE], _tov_archive_write_file) << name;
    EXPECT_EQ(t->build_long_names, _tov_build_slash_long_names) << name;
    EXPECT_EQ(t->store_member_name, tov_dont_truncate_arname) << name;
    EXPECT_EQ(t->write_archive_map, _tov_write_coff_archive_map) << name;
    EXPECT_EQ(t->write_member_header, _tov_write_member_header) << name;
  }
}

// A member still open for writing cannot be copied: an input error for it.
TEST(ArchiveWriteStubs, MemberOpenForWritingIsAnInputError) {
  std::string dir = testrun::scratch_dir("arwrite-writing-member");
  tov *archive = tov_open_for_writing((dir + "/x.a").c_str(), "elf32-littlearm");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(tov_set_format(archive, TOV_FORMAT_ARCHIVE));
  tov *m = tov_open_for_writing((dir + "/m.o").c_str(), "elf32-littlearm");
  ASSERT_NE(m, nullptr);
  // Adding the member goes unchallenged; the failure comes when the close tries to copy it.
  tov_set_first_member(archive, m);
  EXPECT_FALSE(tov_close(archive));
  EXPECT_EQ(tov_get_error(), TOV_ERR_READING_INPUT);
  // The text names the member's file and the underlying error, so it depends on what the failed
  // close recorded and has to be read before another error replaces it.
  EXPECT_EQ(std::string(tov_error_message(TOV_ERR_READING_INPUT)),
            "error reading " + dir + "/m.o: invalid operation");
}

}  // namespace

namespace {

// A member named "__.SYMDEF" at the head of the list is an old map: the archive written
// anew leaves it out.
TEST(ArchiveMapWriter, OldMapMemberAtTheHeadIsLeftOut) {
  REQUIRE_MEMBERS();
  std::string dir = testrun::scratch_dir("arwrite-old-map");
  testrun::write_file(dir + "/__.SYMDEF", "old map");
  // The member's file name must be the map's name itself.
  std::string here = std::filesystem::current_path().string();
  // Until the change back, relative names resolve in the scratch directory. The archive path and
  // members().path must therefore be absolute.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::string path = dir + "/no-old-map.a";
  tov *archive = tov_open_for_writing(path.c_str(), "elf32-littlearm");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(tov_set_format(archive, TOV_FORMAT_ARCHIVE));
  archive->has_symbol_map = 1;
  archive->flags |= TOV_FILE_DETERMINISTIC;
  tov *old = tov_open_for_reading("__.SYMDEF", nullptr);
  tov *object = tov_open_for_reading(members().path("a.o").c_str(), nullptr);
  ASSERT_NE(old, nullptr);
  ASSERT_NE(object, nullptr);
  old->next_member = object;
  tov_set_first_member(archive, old);
  // Kept in a variable so that the working directory is restored before a failed assertion can end
  // the test.
  bool written = tov_close(archive);
  ASSERT_EQ(chdir(here.c_str()), 0);
  ASSERT_TRUE(written);
  ReadBack r = read_back(path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.names, std::vector<std::string>{"a.o"});
  // The three symbols of a.o show that a new map was built although the old one was dropped.
  EXPECT_EQ(r.map.size(), 3u);
}

}  // namespace
