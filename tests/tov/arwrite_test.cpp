// tov_ar end to end: archives written through the library, compared with what llvm-ar
// writes for the same members, listed by llvm-ar, size and our reader, extracted by
// llvm-ar, linked against by ld.lld, and the exact header, name and map layouts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/arwrite_fixture.h"
#include "tov/archive.h"
#include "tov/tov.h"

namespace {

using arwtest::members;
using arwtest::Parsed;
using arwtest::read_file;

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body,
// before any use of the member files. The first expansion in the program builds the fixture. A
// missing tool and a failed assembly both leave ok false, so both skip the test, with the reason
// in why.
#define REQUIRE_MEMBERS()                             \
  do {                                                \
    if (!members().ok) GTEST_SKIP() << members().why; \
  } while (0)

// The member operands in the tests are mostly bare names such as "a.o", which resolve because the
// run starts in the fixture's directory unless the caller chose another. SOURCE_DATE_EPOCH is
// removed since a value inherited from the caller's environment would replace the date field of
// headers written without -D. Tests that need the variable call testrun::run themselves.
testrun::Result tov_ar(const std::vector<std::string> &args, testrun::Options options = {}) {
  if (options.cwd.empty()) options.cwd = members().dir;
  options.unset.push_back("SOURCE_DATE_EPOCH");
  return testrun::run(TOV_AR_PATH, args, options);
}

// A final newline ends the last line and does not start another: "a\n" gives one element, while
// "a\n\nb" gives "a", an empty string and "b". Empty text gives an empty vector, so an index or
// size check on the result fails cleanly when a tool printed nothing.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The members of an archive as our reader walks them: name and data.
std::vector<std::pair<std::string, std::string>> read_back(const std::string &path) {
  // A file that cannot be opened, or is no archive, yields the same empty list as an archive
  // without members. Callers therefore check the size before they index the result.
  std::vector<std::pair<std::string, std::string>> out;
  tov_clear_error();
  tov *archive = tov_open_for_reading(path.c_str(), nullptr);
  if (!archive) return out;
  if (tov_recognize_format(archive, TOV_FORMAT_ARCHIVE)) {
    for (tov *m = tov_next_member(archive, nullptr); m; m = tov_next_member(archive, m)) {
      auto *header = static_cast<const tov_member_header *>(m->member_data);
      // The length comes from the member's parsed header, not from the bytes that can be read, so
      // a header size that is too large makes the read below come up short. Without a header the
      // length is 0 and only the seek is tried.
      std::string data(header ? header->size : 0, '\0');
      // A failed seek or a short read replaces the buffer with a marker. Otherwise the zeros it
      // was filled with, or a partial read, would be returned as if they were the member's data.
      if (tov_seek(m, 0, SEEK_SET) != 0 ||
          (!data.empty() && tov_read(data.data(), data.size(), m) != data.size()))
        data = "<unreadable>";
      out.emplace_back(m->filename ? m->filename : "", data);
    }
  }
  // Names and data have been copied into the result by now, so nothing returned points into the
  // archive or its members after the close.
  tov_close(archive);
  return out;
}

// ---------------------------------------------------------------------------------------
// Compared with llvm-ar

struct CompareCase {
  const char *label;
  // These have to ask for the same thing as ar_options: "-S" here goes with the capital S in
  // "rcSD", which leaves out the map, where "rcsD" writes one.
  std::vector<std::string> options;     // of tov_ar, besides -D
  std::vector<std::string> ar_options;  // llvm-ar's operation letters
  // Passed unchanged and in this order to both programs, which both run in the fixture's
  // directory.
  std::vector<std::string> files;
  // When false, the map's size and with it the offset of each later header may differ, so the
  // whole-file comparison is dropped and the map is compared by meaning.
  bool same_map_size = true;
};

// The cases vary what decides the layout: short names, names of 15, 16 and 20 characters, odd and
// even sizes, text beside objects, and two paths with one last component. A new case whose map
// llvm-ar sizes differently needs the trailing false.
const CompareCase kCompareCases[] = {
    {"every kind",
     {},
     {"rcsD"},
     {"a.o", arwtest::kName15, arwtest::kName16, arwtest::kName20a, "odd.txt", "data.hex",
      "empty.o", "notes.txt", arwtest::kName20b}},
    {"two long names", {}, {"rcsD"}, {arwtest::kName20a, arwtest::kName20b}},
    {"one long name twice", {}, {"rcsD"}, {arwtest::kName20b, "a.o", "sub/" + arwtest::kName20b}},
    {"no map", {"-S"}, {"rcSD"}, {"a.o", "odd.txt", arwtest::kName20a}},
    {"no objects", {}, {"rcsD"}, {"odd.txt", "notes.txt"}},
    // Objects that define no global symbol: llvm-ar writes an 8-byte map (the count and four
    // NULs), the map rule gives the 4-byte count alone; the members then sit 4 bytes earlier.
    {"only the empty object", {}, {"rcsD"}, {"empty.o"}, false},
    {"empty object and text", {}, {"rcsD"}, {"odd.txt", "empty.o"}, false},
};

// Each case writes the same members with both programs, then compares from the parts to the whole:
// number of entries, meaning of the map, headers and data, and last the complete bytes. A mismatch
// is thus reported for a particular member before the whole files are found to differ.
TEST(ArchiveWriteVsLlvmAr, DeterministicArchivesAreByteIdentical) {
  REQUIRE_MEMBERS();
  for (const CompareCase &c : kCompareCases) {
    SCOPED_TRACE(c.label);
    std::string ours = members().path("ours.a"), theirs = members().path("theirs.a");
    // llvm-ar's r operation adds to an existing archive, so members of the previous case would
    // remain in this one. Our own output needs no such step, because tov_ar replaces the file.
    unlink(theirs.c_str());
    std::vector<std::string> args = c.options;
    args.push_back("-D");
    args.push_back(ours);
    args.insert(args.end(), c.files.begin(), c.files.end());
    testrun::Result r = tov_ar(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ar_args = c.ar_options;
    ar_args.push_back(theirs);
    ar_args.insert(ar_args.end(), c.files.begin(), c.files.end());
    // run() takes the program as the first element of its vector, so the list is built in place
    // with llvm-ar's path in front of its arguments.
    ASSERT_TRUE(members().run([&] {
      std::vector<std::string> a{members().llvm_ar};
      a.insert(a.end(), ar_args.begin(), ar_args.end());
      return a;
    }()))
        << members().why;

    std::string a = read_file(ours), b = read_file(theirs);
    Parsed pa = arwtest::parse(a), pb = arwtest::parse(b);
    ASSERT_TRUE(pa.ok);
    ASSERT_TRUE(pb.ok);
    // An assertion, not an expectation, because the loop below indexes both lists with the same i.
    ASSERT_EQ(pa.entries.size(), pb.entries.size());
    // The map as symbol names with the index of the member they name.
    auto symbols = [](const Parsed &p) {
      std::vector<std::pair<std::string, size_t>> out;
      // The blank after the slash tells the map's name field from "//", the long-name table, which
      // comes first in an archive without a map. Such an archive gives an empty symbol list.
      if (p.entries.empty() || p.entries[0].name_field.compare(0, 2, "/ ") != 0) return out;
      for (const auto &[name, offset] : arwtest::map_entries(p.entries[0].data, 4)) {
        // Offsets are turned into entry positions so that two archives whose maps differ by 4
        // bytes still compare equal, although each member header has moved. An offset at which no
        // header starts ends as the number of entries, which names no member.
        size_t index = 0;
        while (index < p.entries.size() && p.entries[index].header_offset != offset) ++index;
        out.emplace_back(name, index);
      }
      return out;
    };
    EXPECT_EQ(symbols(pa), symbols(pb));
    for (size_t i = 0; i < pa.entries.size(); ++i) {
      SCOPED_TRACE("member " + std::to_string(i));
      if (pa.entries[i].name_field.compare(0, 2, "/ ") == 0) {
        // The first 48 bytes are name, date, user, group and mode; the size field starts at byte
        // 48. It is compared by the next statement, where both maps should have one size.
        EXPECT_EQ(pa.entries[i].header.substr(0, 48), pb.entries[i].header.substr(0, 48));
        if (c.same_map_size) EXPECT_EQ(pa.entries[i].header, pb.entries[i].header);
        // The map's data is not compared here, since the offsets in it may rightly differ.
        // symbols() has covered its meaning, and the whole-file check covers its bytes where the
        // sizes agree.
        continue;
      }
      EXPECT_EQ(pa.entries[i].header, pb.entries[i].header);
      EXPECT_EQ(pa.entries[i].data, pb.entries[i].data);
    }
    if (c.same_map_size) EXPECT_EQ(a, b);
  }
}

TEST(ArchiveWriteVsLlvmAr, LargeMembersAroundTheWriteBatchAreByteIdentical) {
  // Members that fill a write batch exactly, overflow it by a byte, exceed it (copied in
  // blocks of their own) and fit after others, between objects and odd-sized text.
  REQUIRE_MEMBERS();
  // The member sizes below are chosen around this value, 262144 bytes. They test the write batch's
  // edges only as long as it equals the batch size the library uses.
  const size_t kBatch = 256 * 1024;
  const std::pair<const char *, size_t> kFiles[] = {
      {"fill.bin", kBatch - 60 - 1000}, {"over.bin", kBatch + 1},   {"three.bin", 3},
      {"big.bin", 12 * kBatch + 7},     {"mid.bin", kBatch - 4096}, {"exact.bin", kBatch}};
  std::vector<std::string> files = {"a.o"};
  for (auto [name, size] : kFiles) {
    std::string bytes(size, '\0');
    // The bytes depend on both position and file size, so data taken from a neighbouring file or
    // displaced by a few bytes does not compare equal. In three.bin, of size 3, they are 3 >> 3 =
    // 0, 134 >> 3 = 16 and 265 >> 3 = 33.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) >> 3);
    testrun::write_file(members().path(name), bytes);
    files.push_back(name);
    files.push_back(files.size() % 2 ? "odd.txt" : "a.o");
  }
  std::string ours = members().path("ours-large.a"), theirs = members().path("theirs-large.a");
  unlink(theirs.c_str());
  std::vector<std::string> args = {"-D", ours};
  args.insert(args.end(), files.begin(), files.end());
  testrun::Result r = tov_ar(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> a = {members().llvm_ar, "rcsD", theirs};
  a.insert(a.end(), files.begin(), files.end());
  ASSERT_TRUE(members().run(a)) << members().why;
  // Compared inside EXPECT_TRUE so that a failure does not print two archives of about 4 MB each,
  // as EXPECT_EQ would try to.
  EXPECT_TRUE(read_file(ours) == read_file(theirs));
}

// A first member that is no ELF object is recognised by its own format to find out
// whether the archive holds objects, and its name field then ends in that format's pad
// character (a blank for Intel Hex) where llvm-ar puts '/'. Our reader, like llvm-ar,
// reads both as the same name.
TEST(ArchiveWriteVsLlvmAr, FirstMemberOfAnotherFormatEndsItsNameWithThatFormatsPad) {
  REQUIRE_MEMBERS();
  std::string ours = members().path("hexfirst.a");
  testrun::Result r = tov_ar({"-D", ours, "data.hex", "a.o"});
  ASSERT_EQ(r.status, 0) << r.err;
  Parsed p = arwtest::parse(read_file(ours));
  ASSERT_TRUE(p.ok);
  // The parser counts the special members and our reader does not: the map and two members make 3
  // here, and the same archive gives 2 from read_back() below.
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[1].name_field, "data.hex        ");
  EXPECT_EQ(p.entries[2].name_field, "a.o/            ");
  auto back = read_back(ours);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].first, "data.hex");
  EXPECT_EQ(back[0].second, read_file(members().path("data.hex")));
}

// ---------------------------------------------------------------------------------------
// Listing, extracting, linking

TEST(ArchiveWriteReadBack, LlvmArSizeAndOurReaderListTheSameMembers) {
  REQUIRE_MEMBERS();
  const std::vector<std::string> files = {
      "a.o",     arwtest::kName15,  "odd.txt",   arwtest::kName16, "data.hex",
      "empty.o", arwtest::kName20a, "notes.txt", arwtest::kName20b};
  // The second turn leaves out -D, so the headers carry the files' own dates, owners and modes,
  // and every reader has to cope with those as well.
  for (bool deterministic : {true, false}) {
    SCOPED_TRACE(deterministic ? "deterministic" : "from stat");
    std::string archive = members().path("list.a");
    std::vector<std::string> args;
    if (deterministic) args.push_back("-D");
    args.push_back(archive);
    args.insert(args.end(), files.begin(), files.end());
    testrun::Result r = tov_ar(args);
    ASSERT_EQ(r.status, 0) << r.err;

    testrun::Result t = testrun::run(members().llvm_ar, {"t", archive});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(lines(t.out), files);

    auto back = read_back(archive);
    ASSERT_EQ(back.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(back[i].first, files[i]);
      EXPECT_EQ(back[i].second, read_file(members().path(files[i]))) << files[i];
    }

    // size lists the object members, in order, and refuses the others.
    testrun::Result s = testrun::run(SIZE_PATH, {archive});
    std::vector<std::string> listed;
    for (const std::string &line : lines(s.out)) {
      // The member's name stands between the last tab and " (ex ", so a line ending in a tab and
      // "a.o (ex list.a)" gives "a.o". Lines without that text, such as the column headings, are
      // passed over. With no tab, npos + 1 wraps to 0 and the name is taken from the start of the
      // line.
      size_t ex = line.find(" (ex ");
      if (ex == std::string::npos) continue;
      size_t tab = line.rfind('\t', ex);
      listed.push_back(line.substr(tab + 1, ex - tab - 1));
    }
    // Seven of the nine members: odd.txt and notes.txt are no objects, while data.hex counts as
    // one because Intel Hex is an object format to the library. The exit status of size is not
    // checked, as it meets members it refuses.
    EXPECT_EQ(listed,
              (std::vector<std::string>{"a.o", arwtest::kName15, arwtest::kName16, "data.hex",
                                        "empty.o", arwtest::kName20a, arwtest::kName20b}));

    // tov_probe reads every member that llvm-ar extracts as it reads the input file.
    std::string out = testrun::scratch_dir("arwrite-extract");
    // Extraction writes into the current directory, so it gets one of its own. In the fixture's
    // directory it would overwrite the very inputs the results are compared with.
    testrun::Options in_out;
    in_out.cwd = out;
    testrun::Result x = testrun::run(members().llvm_ar, {"x", archive}, in_out);
    ASSERT_EQ(x.status, 0) << x.err;
    for (const std::string &f : files) {
      EXPECT_EQ(read_file(out + "/" + f), read_file(members().path(f))) << f;
      // The probe is given the same relative name in two directories, not two full paths, so that
      // a file name in its output cannot make the outputs differ. Equal status is enough: for the
      // text members both runs may fail, as long as they fail alike.
      testrun::Options o1, o2;
      o1.cwd = out;
      o2.cwd = members().dir;
      testrun::Result p1 = testrun::run(TOV_PROBE_PATH, {"-s", f}, o1);
      testrun::Result p2 = testrun::run(TOV_PROBE_PATH, {"-s", f}, o2);
      EXPECT_EQ(p1.out, p2.out) << f;
      EXPECT_EQ(p1.status, p2.status) << f;
    }
  }
}

// start.o calls f_a, which returns 20, and f_long, which returns 22, and exits with the sum, so
// status 42 shows that both were linked in. They are defined in two different members, one with a
// short name and one whose name is in the table, and the linker has to reach each through the map.
TEST(ArchiveWriteReadBack, LdLldLinksThroughTheMapAndTheProgramRuns) {
  REQUIRE_MEMBERS();
  for (bool thin : {false, true}) {
    SCOPED_TRACE(thin ? "thin" : "normal");
    std::string archive = members().path(thin ? "libthin.a" : "liblink.a");
    std::vector<std::string> args = {"-D"};
    // A thin archive holds no member data, so in this turn the linker follows the stored names to
    // the object files, which must still be in place.
    if (thin) args.push_back("--thin");
    args.push_back(archive);
    for (const char *f : {"odd.txt", "a.o", "empty.o"}) args.push_back(f);
    args.push_back(arwtest::kName20a);
    testrun::Result r = tov_ar(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string prog = members().path(thin ? "prog-thin" : "prog");
    ASSERT_TRUE(members().run({members().lld, "start.o", archive, "-o", prog})) << members().why;
    // qemu is not among the tools the fixture insists on, so its absence is noticed only here,
    // after the link itself has been checked.
    if (members().qemu.empty()) GTEST_SKIP() << "qemu-arm-static is not installed";
    testrun::Result run = testrun::run(members().qemu, {prog});
    EXPECT_EQ(run.status, 42) << run.err;
  }
}

// With few descriptors the open-file cache keeps only ten streams: members are closed
// and opened again, and the map pass keeps their data for the copy. The archive is the
// same as the one written with every member open.
TEST(ArchiveWriteReadBack, FewDescriptorsWriteTheSameArchive) {
  REQUIRE_MEMBERS();
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    // Every third name, from 0 on, is long enough for the table: "copy_with_a_long_name_0.o" has
    // 25 characters, "copy1.o" has 7. The sources repeat every four, and as 3 and 4 have no common
    // factor each source occurs under both kinds of name.
    std::string name = (i % 3 ? "copy" : "copy_with_a_long_name_") + std::to_string(i) + ".o";
    const char *source = i % 4 == 0   ? "odd.txt"
                         : i % 4 == 1 ? "a.o"
                         : i % 4 == 2 ? arwtest::kName20a.c_str()
                                      : arwtest::kName16.c_str();
    testrun::write_file(members().path(name), read_file(members().path(source)));
    files.push_back(name);
  }
  std::vector<std::string> args = {"-D", members().path("all-open.a")};
  args.insert(args.end(), files.begin(), files.end());
  ASSERT_EQ(tov_ar(args).status, 0);
  // The shell lowers the limit for itself, and exec puts tov_ar in its place, so the limit and the
  // exit status are both tov_ar's. The first argument after the command string becomes $0, the
  // program to run, and "$@" passes the others on unsplit.
  std::string command = "ulimit -n 64 && exec \"$0\" \"$@\"";
  std::vector<std::string> sh_args = {"-c", command, TOV_AR_PATH, "-D", members().path("few.a")};
  sh_args.insert(sh_args.end(), files.begin(), files.end());
  testrun::Options options;
  // This run goes through the shell and not through tov_ar(), so the directory and the removed
  // variable that the helper supplies have to be set again.
  options.cwd = members().dir;
  options.unset.push_back("SOURCE_DATE_EPOCH");
  testrun::Result r = testrun::run("/bin/sh", sh_args, options);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string few = read_file(members().path("few.a"));
  EXPECT_EQ(few, read_file(members().path("all-open.a")));
  auto back = read_back(members().path("few.a"));
  ASSERT_EQ(back.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(back[i].second, read_file(members().path(files[i])));
}

// ---------------------------------------------------------------------------------------
// Exact layouts

TEST(ArchiveWriteLayout, TwoTwentyCharacterNamesMakeA44ByteTable) {
  REQUIRE_MEMBERS();
  std::string archive = members().path("long.a");
  ASSERT_EQ(tov_ar({"-D", "-S", archive, arwtest::kName20a, arwtest::kName20b}).status, 0);
  Parsed p = arwtest::parse(read_file(archive));
  ASSERT_TRUE(p.ok);
  // With -S there is no map, so the table is the first entry and the two members follow it.
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[0].name_field, "//              ");
  EXPECT_EQ(p.entries[0].data, arwtest::kName20a + "/\n" + arwtest::kName20b + "/\n");
  EXPECT_EQ(p.entries[0].size, 44u);
  EXPECT_EQ(p.entries[1].name_field, "/0              ");
  // Each table entry is the name, a slash and a newline, 20 + 2 = 22 bytes, so the second name
  // starts at offset 22 and the table has 44 bytes, even and without a pad.
  EXPECT_EQ(p.entries[2].name_field, "/22             ");
}

TEST(ArchiveWriteLayout, NamesOfFifteenAndSixteenCharacters) {
  REQUIRE_MEMBERS();
  std::string archive = members().path("names.a");
  ASSERT_EQ(tov_ar({"-D", "-S", archive, arwtest::kName15, arwtest::kName16, "a.o"}).status, 0);
  Parsed p = arwtest::parse(read_file(archive));
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.entries.size(), 4u);
  EXPECT_EQ(p.entries[0].data, arwtest::kName16 + "/\n");
  // Fifteen characters and the closing slash fill the 16-byte field exactly. One character more
  // leaves no room for the slash, so the 16-character name goes to the table, where it takes 18
  // bytes and is the sole entry.
  EXPECT_EQ(p.entries[1].name_field, arwtest::kName15 + "/");
  EXPECT_EQ(p.entries[2].name_field, "/0              ");
  EXPECT_EQ(p.entries[3].name_field, "a.o/            ");

  // Traditional names are cut to the field, no table; the table pass puts the pad after
  // a cut name shorter than the 16-byte field.
  ASSERT_EQ(tov_ar({"-D", "-S", "-f", archive, arwtest::kName16, arwtest::kName20a}).status, 0);
  p = arwtest::parse(read_file(archive));
  ASSERT_TRUE(p.ok);
  // Two entries for two members: neither a map nor a table was written. The cut fields read
  // "sixteen_chars1./" and "a-very-long-nam/".
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].name_field, arwtest::kName16.substr(0, 15) + "/");
  EXPECT_EQ(p.entries[1].name_field, arwtest::kName20a.substr(0, 15) + "/");

  // Kept paths go to the table as they were given.
  ASSERT_EQ(tov_ar({"-D", "-S", "-P", archive, "sub/" + arwtest::kName20b, "a.o"}).status, 0);
  p = arwtest::parse(read_file(archive));
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[0].data, "sub/" + arwtest::kName20b + "/\n");
}

TEST(ArchiveWriteLayout, OddMemberIsFollowedByANewline) {
  REQUIRE_MEMBERS();
  std::string archive = members().path("odd.a");
  ASSERT_EQ(tov_ar({"-D", "-S", archive, "odd.txt", "a.o"}).status, 0);
  std::string bytes = read_file(archive);
  // Magic, first header, 7 data bytes with their pad, second header: 8 + 60 + 8 + 60 = 136. This
  // has to be an assertion, as substr() throws when its start lies beyond the end of a shorter
  // file.
  ASSERT_GE(bytes.size(), 8u + 60 + 8 + 60);
  EXPECT_EQ(bytes.substr(8, 16), "odd.txt/        ");
  // The size field gives the 7 bytes of data without the pad, so a reader must round up to an even
  // offset itself. The next header thus starts at 8 + 60 + 8 = 76, not at 75.
  EXPECT_EQ(bytes.substr(8 + 48, 10), "7         ");
  EXPECT_EQ(bytes.substr(8 + 60, 8), "abcdefg\n");
  EXPECT_EQ(bytes.substr(8 + 60 + 8, 16), "a.o/            ");
}

// The date, user, group and mode fields: 0, 0, 0 and 644 in deterministic mode, else the
// member file's stat, with SOURCE_DATE_EPOCH standing for the date.
TEST(ArchiveWriteLayout, HeaderFieldsFromStatAndDeterministicMode) {
  REQUIRE_MEMBERS();
  std::string member = members().path("odd.txt");
  struct stat sb;
  ASSERT_EQ(stat(member.c_str(), &sb), 0);
  // Header fields are left-justified and filled with blanks to their width. The width is a
  // minimum, so a value with more digits would give a longer string than the field can hold.
  auto field = [](long value, int width, bool octal) {
    char text[32];
    snprintf(text, sizeof text, octal ? "%-*lo" : "%-*ld", width, value);
    return std::string(text);
  };
  struct Case {
    const char *label;
    std::vector<std::string> options;
    std::vector<std::string> env;
    std::string date, user, group, mode;
  };
  // Without -D the mode is the complete st_mode in octal, file type included: a regular file with
  // permissions 0644 gives "100644  ", against the plain "644     " of deterministic mode. The
  // epoch cases replace the date alone; user, group and mode still come from stat.
  const Case cases[] = {
      {"deterministic", {"-D"}, {}, "0           ", "0     ", "0     ", "644     "},
      {"deterministic wins over the epoch",
       {"-D"},
       {"SOURCE_DATE_EPOCH=12345"},
       "0           ",
       "0     ",
       "0     ",
       "644     "},
      {"stat",
       {},
       {},
       field(sb.st_mtime, 12, false),
       field(sb.st_uid, 6, false),
       field(sb.st_gid, 6, false),
       field(sb.st_mode, 8, true)},
      {"epoch",
       {},
       {"SOURCE_DATE_EPOCH=12345"},
       "12345       ",
       field(sb.st_uid, 6, false),
       field(sb.st_gid, 6, false),
       field(sb.st_mode, 8, true)},
      {"hexadecimal epoch",
       {},
       {"SOURCE_DATE_EPOCH=0x10"},
       "16          ",
       field(sb.st_uid, 6, false),
       field(sb.st_gid, 6, false),
       field(sb.st_mode, 8, true)},
      // 20 digits do not fit the 12-character field: 0, not the first 12 digits.
      {"epoch too wide",
       {},
       {"SOURCE_DATE_EPOCH=0x8000000000000000"},
       "0           ",
       field(sb.st_uid, 6, false),
       field(sb.st_gid, 6, false),
       field(sb.st_mode, 8, true)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string archive = members().path("fields.a");
    std::vector<std::string> args = c.options;
    args.push_back("-S");
    args.push_back(archive);
    args.push_back("odd.txt");
    testrun::Options options;
    options.env = c.env;
    options.cwd = members().dir;
    // A case without a variable of its own must not inherit one from the caller, or the "stat"
    // case would find that value where it expects the file's modification time.
    if (c.env.empty()) options.unset.push_back("SOURCE_DATE_EPOCH");
    testrun::Result r = testrun::run(TOV_AR_PATH, args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    // The 8 bytes skipped are the archive magic. Because of -S no map precedes the member, so its
    // header comes directly after it.
    std::string h = read_file(archive).substr(8, 60);
    EXPECT_EQ(h.substr(16, 12), c.date);
    EXPECT_EQ(h.substr(28, 6), c.user);
    EXPECT_EQ(h.substr(34, 6), c.group);
    EXPECT_EQ(h.substr(40, 8), c.mode);
    // Compares the size and the two end bytes together: a 10-character size field holding 7, then
    // the backquote and newline that close each header.
    EXPECT_EQ(h.substr(48, 12), "7         `\n");
  }
}

// Every map entry names the header offset of the member that defines the symbol, as the
// headers were written.
TEST(ArchiveWriteLayout, MapOffsetsAreTheHeaderOffsetsWritten) {
  REQUIRE_MEMBERS();
  std::string archive = members().path("map.a");
  ASSERT_EQ(tov_ar({"-D", archive, "odd.txt", "a.o", arwtest::kName20a, "empty.o", arwtest::kName16,
                    arwtest::kName20b})
                .status,
            0);
  Parsed p = arwtest::parse(read_file(archive));
  ASSERT_TRUE(p.ok);
  ASSERT_GE(p.entries.size(), 2u);
  ASSERT_EQ(p.entries[0].name_field, "/               ");
  EXPECT_EQ(p.entries[0].header.substr(16, 12), "0           ");
  std::map<std::string, uint64_t> offset_of;
  for (const auto &e : p.entries) {
    // For an ordinary member the name ends at the slash. The map and the table start with one and
    // so share the empty key, which is never looked up.
    std::string name = e.name_field.substr(0, e.name_field.find('/'));
    if (e.name_field[0] == '/' && e.name_field[1] >= '0' && e.name_field[1] <= '9') {
      // A slash and digits give an offset into the table, here the second entry because the map
      // comes first. The names take 22, 18 and 22 bytes, so "/22" leads to "sixteen_chars1.o".
      // strtoul stops at the blanks that fill the field.
      size_t at = std::strtoul(e.name_field.c_str() + 1, nullptr, 10);
      name = p.entries[1].data.substr(at, p.entries[1].data.find('/', at) - at);
    }
    offset_of[name] = e.header_offset;
  }
  // The order counts: symbols follow the members' order in the archive. The local l_a and the
  // undefined u_weak must be absent, and empty.o adds nothing. A name that was not found above
  // gets offset 0 from operator[], which no map entry can match, since the first header is at 8.
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"f_a", offset_of["a.o"]},
      {"w_a", offset_of["a.o"]},
      {"c_a", offset_of["a.o"]},
      {"f_long", offset_of[arwtest::kName20a]},
      {"f_16", offset_of[arwtest::kName16]},
      {"g_16", offset_of[arwtest::kName16]},
      {"d_20b", offset_of[arwtest::kName20b]},
  };
  EXPECT_EQ(arwtest::map_entries(p.entries[0].data, 4), expected);
}

// ---------------------------------------------------------------------------------------
// Thin archives

TEST(ArchiveWriteThin, MemberPathsAreRelativeToTheArchiveOrAbsolute) {
  REQUIRE_MEMBERS();
  std::string root = testrun::scratch_dir("arwrite-thin");
  mkdir((root + "/src").c_str(), 0755);
  mkdir((root + "/out").c_str(), 0755);
  mkdir((root + "/out/d").c_str(), 0755);
  testrun::write_file(root + "/src/x.o", read_file(members().path("a.o")));
  testrun::write_file(root + "/src/" + arwtest::kName20a,
                      read_file(members().path(arwtest::kName20a)));
  testrun::Options options;
  // Operands are relative to this directory, but stored names must be relative to the archive's
  // own, out/d, two levels down; hence "../../src/x.o" below. The absolute operand is stored as it
  // is.
  options.cwd = root;
  std::string absolute = members().path(arwtest::kName16);
  testrun::Result r = testrun::run(
      TOV_AR_PATH, {"-D", "--thin", "out/d/lib.a", "src/x.o", absolute, "src/" + arwtest::kName20a},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string bytes = read_file(root + "/out/d/lib.a");
  Parsed p = arwtest::parse(bytes);
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.thin);
  ASSERT_EQ(p.entries.size(), 5u);  // map, table, three headers
  EXPECT_EQ(p.entries[1].name_field, "//              ");
  const std::string table =
      "../../src/x.o/\n" + absolute + "/\n../../src/" + arwtest::kName20a + "/\n";
  // The table's length depends on where the scratch directory lies and may be odd, so the known
  // text is compared as a prefix and whatever pads it is left unchecked.
  EXPECT_EQ(p.entries[1].data.substr(0, table.size()), table);
  // "../../src/x.o" has 13 characters and would fit the name field, yet a thin archive puts it in
  // the table all the same.
  EXPECT_EQ(p.entries[2].name_field, "/0              ");
  EXPECT_EQ(p.entries[2].size, read_file(root + "/src/x.o").size());
  // The file ends with the last 60-byte header. The size fields describe the outside files, and no
  // data follows any header.
  EXPECT_EQ(bytes.size(), p.entries[4].header_offset + 60);

  auto back = read_back(root + "/out/d/lib.a");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].second, read_file(root + "/src/x.o"));
  EXPECT_EQ(back[1].second, read_file(absolute));
  EXPECT_EQ(back[2].second, read_file(root + "/src/" + arwtest::kName20a));

  testrun::Result t = testrun::run(members().llvm_ar, {"t", root + "/out/d/lib.a"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(lines(t.out).size(), 3u);
}

// Two members of one nested archive share the table entry naming that archive; each
// name field adds the member's header offset inside it.
TEST(ArchiveWriteThin, MembersOfANestedArchiveShareOneEntry) {
  REQUIRE_MEMBERS();
  std::string inner = members().path("inner.a");
  ASSERT_EQ(tov_ar({"-D", inner, "a.o", arwtest::kName20a, "odd.txt"}).status, 0);
  Parsed pi = arwtest::parse(read_file(inner));
  ASSERT_TRUE(pi.ok);
  ASSERT_EQ(pi.entries.size(), 5u);  // map, table, three members
  std::string thin = members().path("nested.a");
  testrun::Result r = tov_ar({"-D", "--thin", thin, "inner.a(a.o)", "odd.txt",
                              "inner.a(" + arwtest::kName20a + ")", "inner.a(odd.txt)"});
  ASSERT_EQ(r.status, 0) << r.err;
  Parsed p = arwtest::parse(read_file(thin));
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.entries.size(), 6u);
  // The entry for inner.a takes 7 + 2 = 9 bytes, so odd.txt starts at offset 9. The later members
  // of inner.a add no entry, although odd.txt was named between them.
  EXPECT_EQ(p.entries[1].data, "inner.a/\nodd.txt/\n");
  // The field is a slash, the table offset, a colon and the offset of the member's header in the
  // nested archive, filled with blanks. The text must not exceed 16 characters, or the count of
  // blanks would wrap around.
  auto field = [](uint64_t table_offset, uint64_t member) {
    std::string f = "/" + std::to_string(table_offset) + ":" + std::to_string(member);
    return f + std::string(16 - f.size(), ' ');
  };
  // Entries 2, 3 and 4 of the inner archive are its three members, after its map and table, so
  // these offsets come from the layout as parsed and not from fixed numbers.
  EXPECT_EQ(p.entries[2].name_field, field(0, pi.entries[2].header_offset));
  EXPECT_EQ(p.entries[3].name_field, "/9              ");
  EXPECT_EQ(p.entries[4].name_field, field(0, pi.entries[3].header_offset));
  EXPECT_EQ(p.entries[5].name_field, field(0, pi.entries[4].header_offset));

  auto back = read_back(thin);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].second, read_file(members().path("a.o")));
  EXPECT_EQ(back[1].second, read_file(members().path("odd.txt")));
  EXPECT_EQ(back[2].second, read_file(members().path(arwtest::kName20a)));
  EXPECT_EQ(back[3].second, read_file(members().path("odd.txt")));
}

// A member taken from an archive with BSD 4.4 names: its header there counts the name
// bytes in the size; written here it gets a size of its data alone and a name of ours.
TEST(ArchiveWriteNested, MemberFromABsd44NamedArchive) {
  REQUIRE_MEMBERS();
  std::string bsd = members().path("bsd-names.a");
  ASSERT_TRUE(
      members().run({members().llvm_ar, "rcD", "--format=bsd", bsd, "a.o", arwtest::kName20a}))
      << members().why;
  std::string out = members().path("from-bsd.a");
  testrun::Result r =
      tov_ar({"-D", out, "bsd-names.a(" + arwtest::kName20a + ")", "bsd-names.a(a.o)"});
  ASSERT_EQ(r.status, 0) << r.err;
  Parsed p = arwtest::parse(read_file(out));
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.entries.size(), 4u);  // map, table, two members
  EXPECT_EQ(p.entries[1].data, arwtest::kName20a + "/\n");
  EXPECT_EQ(p.entries[2].name_field, "/0              ");
  // Equal data shows that the name bytes stored in front of it in the BSD archive were not copied
  // along. The members also come out in the order of the operands, the reverse of their order in
  // the source archive.
  EXPECT_EQ(p.entries[2].data, read_file(members().path(arwtest::kName20a)));
  EXPECT_EQ(p.entries[3].name_field, "a.o/            ");
  EXPECT_EQ(p.entries[3].data, read_file(members().path("a.o")));
  testrun::Result t = testrun::run(members().llvm_ar, {"t", out});
  EXPECT_EQ(lines(t.out), (std::vector<std::string>{arwtest::kName20a, "a.o"}));

  // A thin archive points at the member's header, before its name bytes.
  std::string thin = members().path("thin-from-bsd.a");
  r = tov_ar({"-D", "--thin", thin, "bsd-names.a(" + arwtest::kName20a + ")", "bsd-names.a(a.o)"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto back = read_back(thin);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].second, read_file(members().path(arwtest::kName20a)));
  EXPECT_EQ(back[1].second, read_file(members().path("a.o")));
}

// ---------------------------------------------------------------------------------------
// Failures

TEST(ArchiveWriteFailure, BadMemberLeavesTheArchiveAsItWas) {
  REQUIRE_MEMBERS();
  std::string archive = members().path("kept.a");
  // The contents need not form an archive: tov_ar does not read the file it replaces, and a plain
  // string makes any change to it visible.
  testrun::write_file(archive, "previous contents");
  struct Case {
    std::vector<std::string> members;
    std::string err;
  };
  // The name in the message is that of the file that failed. For OUTER(NAME) it is the outer
  // archive, without the parentheses. notes.txt exists and opens, so its message is the reason it
  // was not recognised as an archive, which has to survive closing it.
  const Case cases[] = {
      {{"a.o", "missing.o"}, "tov_ar: missing.o: No such file or directory\n"},
      {{"a.o", "inner-missing.a(a.o)"}, "tov_ar: inner-missing.a: No such file or directory\n"},
      {{"notes.txt(a.o)"}, "tov_ar: notes.txt: file format not recognized\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"-D", archive};
    args.insert(args.end(), c.members.begin(), c.members.end());
    testrun::Result r = tov_ar(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(archive), "previous contents");
  }
  // The target is looked up when the output is opened, after the members were read and the
  // temporary file was created. The message therefore names the archive, and this is the run here
  // that has a temporary file to remove.
  testrun::Result bad_target = tov_ar({"-t", "no-such-target", archive, "a.o"});
  EXPECT_EQ(bad_target.status, 1);
  EXPECT_EQ(bad_target.err, "tov_ar: " + archive + ": invalid tov target\n");
  EXPECT_EQ(read_file(archive), "previous contents");

  // A failure creates no archive where there was none, and leaves no temporary file.
  std::string fresh = members().path("fresh.a");
  EXPECT_EQ(tov_ar({fresh, "a.o", "missing.o"}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  for (const auto &entry : std::filesystem::directory_iterator(members().dir)) {
    std::string name = entry.path().filename().string();
    // Temporary names are the archive's name, a dot and six characters. The prefix ends in the dot
    // here because kept.a itself must still exist; fresh.a must not exist under either name, so
    // its prefix has no dot. rfind() with position 0 tests for a prefix.
    EXPECT_NE(name.rfind("kept.a.", 0), 0u) << name;
    EXPECT_NE(name.rfind("fresh.a", 0), 0u) << name;
  }
}

// A copy of an ELF32 little-endian object whose first symbol after the null one claims its
// section index is in an extension table the file does not have.
std::string with_escaped_symbol_index(std::string bytes) {
  auto get = [&](size_t at, int width) {
    // Little-endian, so the loop starts at the highest byte. at() throws on an offset outside the
    // file where operator[] would read past the end.
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
  };
  // Offsets in the ELF32 file header: the section table's position at 32, the size of one section
  // header at 46 and their number at 48.
  const uint64_t shoff = get(32, 4), shentsize = get(46, 2), shnum = get(48, 2);
  for (uint64_t i = 0; i < shnum; ++i) {
    size_t header = static_cast<size_t>(shoff + i * shentsize);
    if (get(header + 4, 4) != 2) continue;  // SHT_SYMTAB
    // The table's file offset is at byte 16 of its section header. A symbol takes 16 bytes with
    // its section index at byte 14, so passing over the null symbol gives offset + 16 + 14 =
    // offset + 30.
    size_t st_shndx = static_cast<size_t>(get(header + 16, 4)) + 16 + 14;
    // Both bytes set make the index 0xffff, SHN_XINDEX, the value that sends a reader to the
    // extension table.
    bytes.at(st_shndx) = '\xff';
    bytes.at(st_shndx + 1) = '\xff';
    return bytes;
  }
  // An object without a symbol table gives an empty string, which the caller must check before it
  // writes the result as a member.
  return {};
}

TEST(ArchiveWriteFailure, MemberWithDamagedSymbolTableFailsWithItsReason) {
  REQUIRE_MEMBERS();
  std::string damaged = with_escaped_symbol_index(read_file(members().path("a.o")));
  ASSERT_FALSE(damaged.empty());
  testrun::write_file(members().path("damaged.o"), damaged);
  std::string archive = members().path("damaged.a");
  // Removed first so that the check for absence below speaks of this run and not of a file left
  // from before.
  unlink(archive.c_str());
  testrun::Result r = tov_ar({"-D", archive, "a.o", "damaged.o"});
  EXPECT_EQ(r.status, 1);
  // Two lines: the library reports the symbol itself, in its own form, and tov_ar then prints its
  // usual line. There "bad value" is what remains of the library's "error reading damaged.o: bad
  // value" once tov_ar has matched the member's name and cut the lead. Symbol number 1 is the one
  // altered above, the first after the null symbol.
  EXPECT_EQ(r.err,
            "tov_ar: damaged.o symbol number 1 references nonexistent SHT_SYMTAB_SHNDX section\n"
            "tov_ar: damaged.o: bad value\n");
  EXPECT_FALSE(std::filesystem::exists(archive));
  // Without a map the symbols are not read: the member is copied as it is.
  r = tov_ar({"-D", "-S", archive, "a.o", "damaged.o"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Index 1 is the second member, as our reader does not list special ones. at() throws if the
  // archive has fewer, so a short list fails the test instead of reading past the end.
  EXPECT_EQ(read_back(archive).at(1).second, damaged);
}

}  // namespace
