// Separate debug files: the link records, the search of the standard places and the
// checks of each candidate. Fixtures are made when the tests start, in a scratch
// directory: an ARM program linked with a SHA-1 build-id and one with an 8-byte id, each
// split into a stripped executable that links its debug file with ".gnu_debuglink" and
// the debug file itself. Tests skip when the LLVM tools are not installed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/file_fixture.h"
#include "tov/dwarf/dwarf2.h"
#include "tov/elf/elf-notes.h"
#include "tov/elf/elf-tov.h"
#include "tov/opncls-debug.h"

namespace fs = std::filesystem;
using tovtest::FilePtr;

namespace {

constexpr const char kProgram[] =
    "int add(int a, int b) {\n"
    "  return a + b;\n"
    "}\n"
    "int main(void) {\n"
    "  return add(1, 2);\n"
    "}\n";

// Returns the first executable match in PATH order, or an empty string, which the fixtures take as
// "not installed".
std::string find_tool(const char *name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The last directory has no colon after it, so end becomes the size and start then passes it.
  // For "/a:/b", start goes 0, 3, 6 and the loop stops as 6 > 5.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Binary mode keeps the bytes exact for the CRC. A file that cannot be opened reads as an empty
// string.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Resolves symbolic links, so the directory must exist already or this throws. The result begins
// and ends with a slash and can be put between a root and a file name.
std::string canonical_dir(const std::string &dir) { return fs::canonical(dir).string() + "/"; }

// Uses zlib rather than the library's own CRC, so expected values are computed independently of
// the code under test.
uint32_t crc_of(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// ".gnu_debuglink" contents: the name, NULs to a multiple of 4, the little-endian CRC.
std::string debuglink_blob(const std::string &name, uint32_t crc) {
  std::string blob = name;
  // Rounding down and adding 4 leaves at least one NUL: 10 characters give 8 + 4 = 12, and 4
  // characters give 8, not 4.
  blob.resize((name.size() & ~size_t{3}) + 4, '\0');
  for (int i = 0; i < 4; ++i) blob += static_cast<char>((crc >> (8 * i)) & 0xff);
  return blob;
}

// The fixtures every test shares, made once.
struct Fixtures {
  // Stays false until both programs are built; until then `why` holds the reason the tests print
  // when they skip.
  bool ok = false;
  std::string why;
  std::string dir;
  std::string clang, lld, objcopy;

  // Per program: the stripped executable (linking "prog.debug" or "short.debug"), its
  // debug file and its build-id.
  std::string prog, prog_debug, short_prog, short_debug;

  // Runs args[0] with the rest as arguments, inside `dir`, so the relative names in build resolve
  // there. A failure leaves the tool's error output in `why`.
  bool run(const std::vector<std::string> &args) {
    testrun::Options options;
    options.cwd = dir;
    testrun::Result r = testrun::run(args[0], {args.begin() + 1, args.end()}, options);
    if (r.status != 0) why = args[0] + ": " + r.err;
    return r.status == 0;
  }

  // Each step needs files from earlier ones, and the chain stops at the first failure. The link is
  // added last because objcopy reads the finished debug file to compute its CRC. No startup code
  // is linked, so main is named as the entry point.
  bool build(const std::string &stem, const std::string &build_id) {
    return run({clang, "--target=armv7a-unknown-freebsd", "-g", "-O0", "-c", "prog.c", "-o",
                stem + ".o"}) &&
           run({lld, "-e", "main", "--build-id=" + build_id, stem + ".o", "-o", stem + ".full"}) &&
           run({objcopy, "--only-keep-debug", stem + ".full", stem + ".debug"}) &&
           run({objcopy, "--strip-debug", stem + ".full", stem + ".stripped"}) &&
           run({objcopy, "--add-gnu-debuglink=" + stem + ".debug", stem + ".stripped", stem});
  }

  Fixtures() {
    clang = find_tool("clang");
    lld = find_tool("ld.lld");
    objcopy = find_tool("llvm-objcopy");
    // Returning early leaves `ok` false, so tests skip instead of failing on a machine without the
    // tools.
    if (clang.empty() || lld.empty() || objcopy.empty()) {
      why = "clang, ld.lld or llvm-objcopy is not installed";
      return;
    }
    dir = testrun::scratch_dir("opncls-debug-fixtures");
    testrun::write_file(dir + "/prog.c", kProgram);
    // The first id is a 20-byte SHA-1, the second the 8 bytes spelled out here, which later tests
    // compare literally.
    if (!build("prog", "sha1") || !build("short", "0x0123456789abcdef")) return;
    prog = dir + "/prog";
    prog_debug = dir + "/prog.debug";
    short_prog = dir + "/short";
    short_debug = dir + "/short.debug";
    ok = true;
  }

  // A copy of the executable `from` at `path` with its section `name` replaced by `blob`.
  bool with_section(const std::string &from, const std::string &path, const std::string &name,
                    const std::string &blob) {
    // objcopy takes section contents from a file, hence the temporary one beside the output. Since
    // objcopy runs inside `dir` but this file is written from the test's own directory, `path` has
    // to be absolute.
    std::string blob_path = path + ".section";
    testrun::write_file(blob_path, blob);
    bool made = run({objcopy, "--remove-section=" + name, "--add-section=" + name + "=" + blob_path,
                     from, path});
    unlink(blob_path.c_str());
    return made;
  }
};

// Built on the first call and kept for the rest of the process, so the compiler and linker run
// once, and tests that never call this do not wait for them.
Fixtures &fixtures() {
  static Fixtures f;
  return f;
}

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test itself running.
#define REQUIRE_FIXTURES()                              \
  do {                                                  \
    if (!fixtures().ok) GTEST_SKIP() << fixtures().why; \
  } while (0)

// Gives an empty pointer both when the file cannot be opened and when it is not an object; in the
// second case the handle is closed here first.
FilePtr open_object(const std::string &path) {
  tov *file = tov_open_for_reading(path.c_str(), nullptr);
  if (file && !tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    tov_close(file);
    file = nullptr;
  }
  return FilePtr(file);
}

std::string take(char *path) {
  std::string s = path ? path : "<none>";
  free(path);
  return s;
}

// Creates missing parent directories and replaces an existing target, since several tests plant
// files in deep trees. Failures throw.
void copy(const std::string &from, const std::string &to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Keeps the debug root moved for one test.
struct DebugRoot {
  // The root is process-wide. The destructor goes back to the built-in default, not to the
  // previous value, so two of these must not be nested.
  explicit DebugRoot(const std::string &root) { tov_set_system_debug_root(root.c_str()); }
  ~DebugRoot() { tov_set_system_debug_root(nullptr); }
};

// A hanging search ends the test run instead of the suite waiting forever.
struct HangGuard {
  // SIGALRM is left unhandled and kills the process after 60 seconds. A process has a single
  // alarm, so overlapping guards would cancel each other.
  HangGuard() { alarm(60); }
  ~HangGuard() { alarm(0); }
};

// Spells the expected path separately from the library: the slash goes in before the second byte,
// so ab cd ef becomes ".build-id/ab/cdef.debug".
std::string build_id_name(const tov_build_id_record *id) {
  char hex[3];
  std::string s = ".build-id/";
  for (tov_size_type i = 0; i < id->size; ++i) {
    snprintf(hex, sizeof hex, "%02x", id->data[i]);
    if (i == 1) s += '/';
    s += hex;
  }
  return s + ".debug";
}

// ---------------------------------------------------------------------------------------
// CRC-32 and the records

TEST(DebugCrc, StandardReflectedCrc) {
  const tov_byte abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(tov_crc32_update(0, abc, 3), 0x352441c2u);
  // Continued over pieces it is the CRC of the whole.
  EXPECT_EQ(tov_crc32_update(tov_crc32_update(0, abc, 1), abc + 1, 2), 0x352441c2u);
  // A count of zero or below leaves the running value as it was.
  EXPECT_EQ(tov_crc32_update(0x1234, abc, 0), 0x1234u);
  EXPECT_EQ(tov_crc32_update(0x1234, abc, -5), 0x1234u);
}

TEST(BuildIdPath, HexPairsAfterTheFirstByteDirectory) {
  FilePtr file = tovtest::bare_file();
  tov_set_filename(file.get(), "prog");
  // The id bytes follow the record's header in the same block, hence the 3 extra bytes. The block
  // comes from the file's pool, so nothing frees it here.
  auto *id = static_cast<tov_build_id_record *>(
      tov_pool_alloc(file.get(), sizeof(tov_build_id_record) + 3));
  id->size = 3;
  memcpy(id->data, "\xab\xcd\xef", 3);
  // Setting the record by hand lets the path be built for a bare file that has no note section.
  file->build_id = id;
  tov_build_id_record *out = nullptr;
  EXPECT_EQ(take(_tov_build_id_debug_path(file.get(), &out)), ".build-id/ab/cdef.debug");
  // The caller gets the file's own record, not a copy.
  EXPECT_EQ(out, id);
  tov_clear_error();
  // The output pointer is required: without it the call is refused even though the file has an id.
  EXPECT_EQ(_tov_build_id_debug_path(file.get(), nullptr), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

TEST(DebugLinkRecord, NameAndCrcOfTheLinkedFile) {
  REQUIRE_FIXTURES();
  FilePtr prog = open_object(fixtures().prog);
  ASSERT_NE(prog, nullptr);
  uint32_t crc = 0;
  char *contents = tov_debuglink_name_and_crc(prog.get(), &crc);
  ASSERT_NE(contents, nullptr);
  EXPECT_STREQ(contents, "prog.debug");
  free(contents);
  // The stored CRC must match one computed afresh over the whole debug file.
  EXPECT_EQ(crc, crc_of(read_file(fixtures().prog_debug)));
}

TEST(DebugLinkRecord, SizesAroundTheCrc) {
  REQUIRE_FIXTURES();
  std::string dir = testrun::scratch_dir("opncls-debug-sizes");
  struct Case {
    std::string blob;
    bool accepted;
  };
  // Lengths are given explicitly because the blobs contain NULs. The CRC starts at the first
  // multiple of 4 after the name's NUL: "abcd" ends at 5, so the CRC takes bytes 8 to 11 and 12 is
  // the smallest size accepted. With 11 bytes its last byte is missing.
  const Case cases[] = {
      {std::string("abc\0\x11\x22\x33", 7), false},             // under 8 bytes
      {std::string("abcd\0\0\0\0\x11\x22\x33\x44", 12), true},  // 4 characters: CRC at 8
      {std::string("abcd\0\0\0\0\x11\x22\x33", 11), false},
      {std::string("abcdefghijkl", 12), false},  // no NUL: no room for the CRC
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.blob.size());
    std::string path = dir + "/prog";
    ASSERT_TRUE(fixtures().with_section(fixtures().prog, path, ".gnu_debuglink", c.blob))
        << fixtures().why;
    FilePtr file = open_object(path);
    ASSERT_NE(file, nullptr);
    uint32_t crc = 0;
    char *contents = _tov_read_debuglink(file.get(), &crc);
    EXPECT_EQ(contents != nullptr, c.accepted);
    if (contents) {
      EXPECT_STREQ(contents, "abcd");
      // The program is little-endian, so 11 22 33 44 reads as 0x44332211.
      EXPECT_EQ(crc, 0x44332211u);
    }
    free(contents);
  }
}

TEST(DebugLinkRecord, OnlyAPlainBaseNameIsALink) {
  REQUIRE_FIXTURES();
  // Every one of these names a file that exists and has the recorded CRC.
  std::string dir = testrun::scratch_dir("opncls-debug-names") + "/bin";
  // Also creates "bin" itself, which "../prog.debug" has to pass through.
  fs::create_directories(dir + "/sub");
  const std::string debug = read_file(fixtures().prog_debug);
  testrun::write_file(dir + "/../prog.debug", debug);
  testrun::write_file(dir + "/sub/prog.debug", debug);
  // The first three lead to real copies of the debug file, so only the form of the name can be the
  // reason to refuse them. The last three name directories.
  const std::string names[] = {
      "../prog.debug", "sub/prog.debug", fixtures().prog_debug, ".", "..", "/"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    std::string path = dir + "/prog";
    ASSERT_TRUE(fixtures().with_section(fixtures().prog, path, ".gnu_debuglink",
                                        debuglink_blob(name, crc_of(debug))))
        << fixtures().why;
    FilePtr file = open_object(path);
    ASSERT_NE(file, nullptr);
    uint32_t crc = 0;
    // Both the reader and the search must refuse; a search that used the name unchecked would
    // leave the intended directories.
    EXPECT_EQ(tov_debuglink_name_and_crc(file.get(), &crc), nullptr);
    EXPECT_EQ(take(tov_find_debuglink_file(file.get(), dir.c_str())), "<none>");
  }
}

TEST(DebugLinkRecord, EmptyNameIsNoDebugSection) {
  REQUIRE_FIXTURES();
  std::string path = testrun::scratch_dir("opncls-debug-empty") + "/prog";
  ASSERT_TRUE(
      fixtures().with_section(fixtures().prog, path, ".gnu_debuglink", debuglink_blob("", 0)));
  FilePtr file = open_object(path);
  ASSERT_NE(file, nullptr);
  // Cleared first so that the code checked below can only come from this search.
  tov_clear_error();
  EXPECT_EQ(tov_find_debuglink_file(file.get(), nullptr), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_DEBUG_SECTION);
}

TEST(BuildIdRecord, IdsOfEveryLength) {
  REQUIRE_FIXTURES();
  FilePtr prog = open_object(fixtures().prog), short_prog = open_object(fixtures().short_prog);
  ASSERT_TRUE(prog && short_prog);
  const tov_build_id_record *sha1 = _tov_read_build_id(prog.get());
  ASSERT_NE(sha1, nullptr);
  // A SHA-1 digest is 20 bytes long.
  EXPECT_EQ(sha1->size, 20u);
  // The short id, read again from the note section rather than from recognition.
  short_prog->build_id = nullptr;
  const tov_build_id_record *id = _tov_read_build_id(short_prog.get());
  ASSERT_NE(id, nullptr);
  ASSERT_EQ(id->size, 8u);
  EXPECT_EQ(memcmp(id->data, "\x01\x23\x45\x67\x89\xab\xcd\xef", 8), 0);
  // Reading also stores the record on the file, and the pointer returned is that stored one.
  EXPECT_EQ(short_prog->build_id, id);
}

// A note section of the little-endian ARM executable: namesz, descsz, type, name, id.
std::string note(uint32_t namesz, uint32_t descsz, uint32_t type, std::string_view name,
                 std::string_view id) {
  std::string s;
  // The three words take 12 bytes. No padding is added after the name, so with the 4-byte "GNU"
  // and its NUL the id starts at 16.
  for (uint32_t v : {namesz, descsz, type})
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s + std::string(name) + std::string(id);
}

TEST(BuildIdRecord, MalformedNotesAreRefused) {
  REQUIRE_FIXTURES();
  std::string dir = testrun::scratch_dir("opncls-debug-notes");
  struct Case {
    const char *what;
    std::string section;
    tov_size_type size;  // 0: refused with "invalid operation"
  };
  const std::string gnu("GNU\0", 4);
  // Type 3 with the name "GNU" is accepted, whatever the id's length from 1 byte up. "id past the
  // section" claims 9 bytes where 8 follow, so it would end at 25 in a 24-byte section. "no room
  // for the name" claims 4 name bytes but holds 2.
  const Case cases[] = {
      {"8-byte id", note(4, 8, 3, gnu, "ABCDEFGH"), 8},
      {"1-byte id", note(4, 1, 3, gnu, "A"), 1},
      {"empty id", note(4, 0, 3, gnu, ""), 0},
      {"wrong type", note(4, 8, 1, gnu, "ABCDEFGH"), 0},
      {"wrong name", note(4, 8, 3, std::string("GNX\0", 4), "ABCDEFGH"), 0},
      {"id past the section", note(4, 9, 3, gnu, "ABCDEFGH"), 0},
      {"no room for the name", note(4, 0, 3, "GN", ""), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir + "/prog";
    ASSERT_TRUE(fixtures().with_section(fixtures().prog, path, ".note.gnu.build-id", c.section))
        << fixtures().why;
    FilePtr file = open_object(path);
    ASSERT_NE(file, nullptr);
    // Recognition may have stored a record already; without this reset the call could return it
    // and never parse the note.
    file->build_id = nullptr;
    tov_clear_error();
    const tov_build_id_record *id = _tov_read_build_id(file.get());
    if (c.size == 0) {
      EXPECT_EQ(id, nullptr);
      EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
    } else {
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(id->size, c.size);
      // Skips the 12-byte header and the 4-byte name, leaving the id.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(id->data), id->size),
                c.section.substr(16));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Making the link of a file being written

std::string g_written;
// Stands in for the target's writer. Each call replaces the text kept, and a nonzero offset
// reports failure, so the test passes only if the section is written from its start and the last
// write holds all of it.
bool record_contents(tov *, asection *, const void *data, file_ptr offset, tov_size_type count) {
  g_written.assign(static_cast<const char *>(data), count);
  return offset == 0;
}

TEST(DebugLinkOutput, SectionOfTheBaseNameAndTheCrc) {
  // Static, so the target outlives the file that uses it. Its 32-bit writer is big-endian, which
  // shows that the CRC goes through the target's byte order and not the host's.
  static tov_target big = [] {
    tov_target t = binary_target;
    t.write_section_contents = record_contents;
    t.data_put_32 = tov_put_be32;
    return t;
  }();
  // 19 characters, a NUL and one more byte: a CRC that stopped at the NUL would differ.
  const std::string debug = std::string("debug file contents\0\x7f", 21);
  const std::string path = tovtest::scratch_file("abcdef.dbg", debug);
  FilePtr file = tovtest::bare_file(&big);
  file->access_mode = TOV_ACCESS_WRITE;
  asection *s = tov_add_debuglink_section(file.get(), path.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name, ".gnu_debuglink");
  EXPECT_EQ(s->flags, 0x2108u);
  // The name and its NUL need 11 bytes, rounded up to 12; the CRC adds 4.
  EXPECT_EQ(s->size, 16u);  // 10 characters: the CRC at 12
  EXPECT_EQ(s->align_log2, 2u);
  tov_clear_error();
  // A file takes only one link section; a second request is refused.
  EXPECT_EQ(tov_add_debuglink_section(file.get(), path.c_str()), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);

  ASSERT_TRUE(tov_set_debuglink_contents(file.get(), s, path.c_str()));
  uint32_t crc = crc_of(debug);
  std::string want("abcdef.dbg\0\0", 12);
  // High byte first, to match the big-endian writer; debuglink_blob goes the other way.
  for (int i = 3; i >= 0; --i) want += static_cast<char>((crc >> (8 * i)) & 0xff);
  EXPECT_EQ(g_written, want);

  tov_clear_error();
  EXPECT_FALSE(tov_set_debuglink_contents(file.get(), s, (path + ".missing").c_str()));
  EXPECT_EQ(tov_get_error(), TOV_ERR_SYSTEM_CALL);
  // The error was not cleared after the missing file, so this also shows that the new failure
  // replaces the old code.
  EXPECT_FALSE(tov_set_debuglink_contents(file.get(), nullptr, path.c_str()));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

// ---------------------------------------------------------------------------------------
// Searching by debug link

enum class Place { kBeside, kDotDebug, kRoot, kRootUsr, kDebugDir };

// `what` becomes part of the test's name and of its scratch directory, so it is limited to
// letters, digits and underscores.
struct PlaceCase {
  const char *what;
  Place place;
};

// GoogleTest calls this to print the parameter; otherwise it would dump the struct's bytes.
void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.what; }

// The plain tests named DebugLinkSearch below form a separate suite, because the instantiated ones
// are registered with the prefix "Places/".
class DebugLinkSearch : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(DebugLinkSearch, FindsTheLinkedFile) {
  REQUIRE_FIXTURES();
  const std::string scratch =
      testrun::scratch_dir(std::string("opncls-debug-link-") + GetParam().what);
  // Three separate trees, so the debug file sits in exactly one of the searched places at a time.
  const std::string bin = scratch + "/app/bin", root = scratch + "/root", ddir = scratch + "/ddir";
  copy(fixtures().prog, bin + "/prog");
  // The program is copied first because the directory must exist to be resolved. The roots mirror
  // this full path: for /t/app/bin the file is expected at ROOT/t/app/bin/prog.debug.
  const std::string canon = canonical_dir(bin);
  std::string where;
  switch (GetParam().place) {
    case Place::kBeside:
      where = bin + "/prog.debug";
      break;
    case Place::kDotDebug:
      where = bin + "/.debug/prog.debug";
      break;
    case Place::kRoot:
      where = root + canon + "prog.debug";
      break;
    case Place::kRootUsr:
      where = root + "/usr" + canon + "prog.debug";
      break;
    case Place::kDebugDir:
      where = ddir + canon + "prog.debug";
      break;
  }
  copy(fixtures().prog_debug, where);
  // Besides serving the root cases, this keeps debug files installed on the machine out of the
  // search.
  DebugRoot moved(root);
  FilePtr file = open_object(bin + "/prog");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(take(tov_find_debuglink_file(file.get(), ddir.c_str())), where);
  // Without the file nothing is found.
  unlink(where.c_str());
  // Shows that the hit above came from `where` and not from a stray copy elsewhere.
  EXPECT_EQ(take(tov_find_debuglink_file(file.get(), ddir.c_str())), "<none>");
}

INSTANTIATE_TEST_SUITE_P(Places, DebugLinkSearch,
                         ::testing::Values(PlaceCase{"beside", Place::kBeside},
                                           PlaceCase{"dotdebug", Place::kDotDebug},
                                           PlaceCase{"root", Place::kRoot},
                                           PlaceCase{"rootusr", Place::kRootUsr},
                                           PlaceCase{"debugdir", Place::kDebugDir}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(DebugLinkSearch, WrongCrcIsSkippedAndTheSearchGoesOn) {
  REQUIRE_FIXTURES();
  const std::string bin = testrun::scratch_dir("opncls-debug-crc");
  copy(fixtures().prog, bin + "/prog");
  // Beside: a file of the right name whose CRC differs (the other program's debug file).
  copy(fixtures().short_debug, bin + "/prog.debug");
  FilePtr file = open_object(bin + "/prog");
  ASSERT_NE(file, nullptr);
  // A root that does not exist, so the machine's own debug directory cannot supply a match.
  DebugRoot moved(bin + "/no-root");
  EXPECT_EQ(take(tov_find_debuglink_file(file.get(), nullptr)), "<none>");
  copy(fixtures().prog_debug, bin + "/.debug/prog.debug");
  // The mismatching file is still beside the program: a wrong CRC rejects that candidate only and
  // does not end the search.
  EXPECT_EQ(take(tov_find_debuglink_file(file.get(), nullptr)), bin + "/.debug/prog.debug");
}

TEST(DebugLinkSearch, DefaultRootIsTheSystemDebugDirectory) {
  EXPECT_STREQ(tov_system_debug_root(), "/usr/lib/debug");
  tov_set_system_debug_root("/elsewhere");
  EXPECT_STREQ(tov_system_debug_root(), "/elsewhere");
  // Null means "back to the default"; DebugRoot relies on this.
  tov_set_system_debug_root(nullptr);
  EXPECT_STREQ(tov_system_debug_root(), "/usr/lib/debug");
}

// ---------------------------------------------------------------------------------------
// Searching by build-id

TEST(BuildIdSearch, FindsTheDebugFileInABuildIdTree) {
  REQUIRE_FIXTURES();
  const std::string scratch = testrun::scratch_dir("opncls-debug-buildid");
  const std::string root = scratch + "/root", ddir = scratch + "/ddir";
  // The references point into the static fixtures, which outlive the test.
  struct Case {
    const std::string &program, &debug;
    std::string top;  // where the tree is: the root, the root's "usr", the debug directory
  };
  const Case cases[] = {
      {fixtures().prog, fixtures().prog_debug, root},
      {fixtures().prog, fixtures().prog_debug, root + "/usr"},
      {fixtures().prog, fixtures().prog_debug, ddir},
      {fixtures().short_prog, fixtures().short_debug, root},
  };
  DebugRoot moved(root);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.top);
    FilePtr file = open_object(c.program);
    ASSERT_NE(file, nullptr);
    const tov_build_id_record *id = _tov_read_build_id(file.get());
    ASSERT_NE(id, nullptr);
    // The path is built from the id read out of the program, so the same steps serve the 20-byte
    // and the 8-byte id.
    std::string where = c.top + "/" + build_id_name(id);
    copy(c.debug, where);
    EXPECT_EQ(take(tov_find_build_id_debug_file(file.get(), ddir.c_str())), where);
    // The first three cases share one id, so a tree left behind could answer for the next case.
    fs::remove_all(c.top + "/.build-id");
  }
}

TEST(BuildIdSearch, ShortIdNamesItsTree) {
  REQUIRE_FIXTURES();
  FilePtr file = open_object(fixtures().short_prog);
  ASSERT_NE(file, nullptr);
  tov_build_id_record *id = nullptr;
  // The first byte, 01, names the directory and the other seven bytes name the file.
  EXPECT_EQ(take(_tov_build_id_debug_path(file.get(), &id)), ".build-id/01/23456789abcdef.debug");
}

TEST(BuildIdSearch, RelativeToTheWorkingDirectory) {
  REQUIRE_FIXTURES();
  const std::string dir = testrun::scratch_dir("opncls-debug-cwd");
  copy(fixtures().short_debug, dir + "/.build-id/01/23456789abcdef.debug");
  FilePtr file = open_object(fixtures().short_prog);
  ASSERT_NE(file, nullptr);
  // With no debug directory given and the root missing, only the working directory can hold the
  // match.
  DebugRoot moved(dir + "/no-root");
  std::string saved = fs::current_path().string();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::string found = take(tov_find_build_id_debug_file(file.get(), nullptr));
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked; a failed check then cannot leave later tests in the scratch directory.
  ASSERT_EQ(chdir(saved.c_str()), 0);
  EXPECT_EQ(found, ".build-id/01/23456789abcdef.debug");
}

TEST(BuildIdSearch, FileOfAnotherIdIsSkipped) {
  REQUIRE_FIXTURES();
  const std::string scratch = testrun::scratch_dir("opncls-debug-otherid");
  const std::string root = scratch + "/root", ddir = scratch + "/ddir";
  FilePtr file = open_object(fixtures().prog);
  ASSERT_NE(file, nullptr);
  std::string name = build_id_name(_tov_read_build_id(file.get()));
  copy(fixtures().short_debug, root + "/" + name);  // named right, other id inside
  copy(fixtures().prog, ddir + "/" + name);         // the stripped program has the id too
  DebugRoot moved(root);
  // A candidate is judged by the id inside it, not by its name or by whether it holds debug
  // information, so the stripped program is accepted here.
  EXPECT_EQ(take(tov_find_build_id_debug_file(file.get(), ddir.c_str())), ddir + "/" + name);
  // Now only the wrongly identified file under the root is left, and it must not be used as a last
  // resort.
  fs::remove(ddir + "/" + name);
  EXPECT_EQ(take(tov_find_build_id_debug_file(file.get(), ddir.c_str())), "<none>");
}

// ---------------------------------------------------------------------------------------
// The alternate file

TEST(AltLink, NameAndBuildIdOfTheAlternateFile) {
  REQUIRE_FIXTURES();
  const std::string bin = testrun::scratch_dir("opncls-debug-alt");
  const std::string id = "\x10\x20\x30\x40\x50\x60\x70\x80";
  // The section is the name, its NUL and then the raw id with no padding between: 10 + 8 = 18
  // bytes.
  ASSERT_TRUE(fixtures().with_section(fixtures().prog, bin + "/prog", ".gnu_debugaltlink",
                                      std::string("alt.debug\0", 10) + id))
      << fixtures().why;
  FilePtr file = open_object(bin + "/prog");
  ASSERT_NE(file, nullptr);
  tov_size_type length = 0;
  tov_byte *copy_of_id = nullptr;
  char *contents = _tov_read_debugaltlink(file.get(), &length, &copy_of_id);
  ASSERT_NE(contents, nullptr);
  EXPECT_STREQ(contents, "alt.debug");
  // The id has no length field; it is whatever follows the name's NUL, here 18 - 10 = 8 bytes.
  ASSERT_EQ(length, id.size());
  EXPECT_EQ(memcmp(copy_of_id, id.data(), id.size()), 0);
  // The name and the id are separate allocations, and the caller frees both.
  free(contents);
  free(copy_of_id);

  DebugRoot moved(bin + "/no-root");
  EXPECT_EQ(take(tov_find_debugaltlink_file(file.get(), nullptr)), "<none>");
  // This file carries a different build-id from the one recorded and is still returned: this
  // search does not compare ids.
  copy(fixtures().short_debug, bin + "/.debug/alt.debug");
  EXPECT_EQ(take(tov_find_debugaltlink_file(file.get(), nullptr)), bin + "/.debug/alt.debug");
  copy(fixtures().short_debug, bin + "/alt.debug");
  // With both files present, the one beside the program wins over ".debug".
  EXPECT_EQ(take(tov_find_debugaltlink_file(file.get(), nullptr)), bin + "/alt.debug");
}

TEST(AltLink, NameWithoutBuildIdIsRefused) {
  REQUIRE_FIXTURES();
  const std::string bin = testrun::scratch_dir("opncls-debug-alt-short");
  // Eight characters and the NUL fill all 9 bytes, so no id byte is left.
  ASSERT_TRUE(fixtures().with_section(fixtures().prog, bin + "/prog", ".gnu_debugaltlink",
                                      std::string("alt.debu\0", 9)));
  FilePtr file = open_object(bin + "/prog");
  ASSERT_NE(file, nullptr);
  tov_size_type length = 0;
  tov_byte *id = nullptr;
  EXPECT_EQ(_tov_read_debugaltlink(file.get(), &length, &id), nullptr);
}

// ---------------------------------------------------------------------------------------
// Candidates that are not regular files

enum class Hostile { kFifo, kDevZero, kStdinPipe, kStdinFile, kDirectory };

// As with PlaceCase, `what` goes into test names and directory names.
struct HostileCase {
  const char *what;
  Hostile kind;
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.what; }

// Runs each search against something that is not a regular file. Reading it could block, never end
// or consume standard input, so the tests check that it is skipped and that descriptor 0 is left
// as it was.
class HostileCandidate : public ::testing::TestWithParam<HostileCase> {
 protected:
  // Puts the hostile thing at `path`.
  void plant(const std::string &path) {
    // The build-id test plants inside directories that do not exist yet.
    fs::create_directories(fs::path(path).parent_path());
    switch (GetParam().kind) {
      case Hostile::kFifo:
        // Opening a FIFO for reading blocks until a writer appears, so a plain open would already
        // hang.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
      case Hostile::kDevZero:
        // This never reaches end of file, so a CRC over its contents would never finish.
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        break;
      case Hostile::kStdinPipe:
      case Hostile::kStdinFile:
        // Both kinds plant the same link; what it leads to depends on the descriptor SetUp put in
        // place.
        ASSERT_EQ(symlink("/dev/stdin", path.c_str()), 0);
        break;
      case Hostile::kDirectory:
        fs::create_directories(path);
        break;
    }
  }

  // Standard input is a pipe nobody writes to (reading it would wait forever) or the
  // very debug file the search looks for.
  void SetUp() override {
    saved_stdin_ = dup(STDIN_FILENO);
    if (GetParam().kind == Hostile::kStdinPipe) {
      // The write end stays open in this process, so a read would see neither data nor end of
      // file.
      ASSERT_EQ(pipe(pipe_), 0);
      dup2(pipe_[0], STDIN_FILENO);
    } else if (GetParam().kind == Hostile::kStdinFile && fixtures().ok) {
      // SetUp runs before the test body can skip, so the fixture's file may not exist; hence the
      // check of `ok` above.
      int fd = open(fixtures().prog_debug.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      dup2(fd, STDIN_FILENO);
      // Descriptor 0 now refers to the same open file, at offset 0, so the extra descriptor can
      // go.
      close(fd);
    }
  }
  void TearDown() override {
    // Runs after skipped tests as well, so later tests get the real standard input back.
    dup2(saved_stdin_, STDIN_FILENO);
    close(saved_stdin_);
    // The ends are still -1 for the kinds that made no pipe.
    for (int fd : pipe_)
      if (fd >= 0) close(fd);
  }

  // The standard input position is left alone.
  void expect_stdin_untouched() {
    // Reading through /dev/stdin could move this offset away from 0. A pipe has no offset, so the
    // check is limited to the file case.
    if (GetParam().kind == Hostile::kStdinFile) EXPECT_EQ(lseek(STDIN_FILENO, 0, SEEK_CUR), 0);
  }

 private:
  int saved_stdin_ = -1;
  int pipe_[2] = {-1, -1};
  // As a member it covers SetUp, the test body and TearDown, and each test starts its own 60
  // seconds.
  HangGuard guard_;
};

TEST_P(HostileCandidate, DebugLinkSkipsIt) {
  REQUIRE_FIXTURES();
  const std::string bin =
      testrun::scratch_dir(std::string("opncls-debug-hostile-link-") + GetParam().what);
  copy(fixtures().prog, bin + "/prog");
  plant(bin + "/prog.debug");
  DebugRoot moved(bin + "/no-root");
  FilePtr file = open_object(bin + "/prog");
  ASSERT_NE(file, nullptr);
  // In the "stdinfile" case the contents and CRC are exactly right, so the candidate can be
  // refused only for being standard input.
  EXPECT_EQ(take(tov_find_debuglink_file(file.get(), nullptr)), "<none>");
  // The search goes on past it.
  copy(fixtures().prog_debug, bin + "/.debug/prog.debug");
  EXPECT_EQ(take(tov_find_debuglink_file(file.get(), nullptr)), bin + "/.debug/prog.debug");
  expect_stdin_untouched();
}

TEST_P(HostileCandidate, AltLinkSkipsIt) {
  REQUIRE_FIXTURES();
  const std::string bin =
      testrun::scratch_dir(std::string("opncls-debug-hostile-alt-") + GetParam().what);
  // The record is well formed, with a 2-byte id, so the search does get as far as the planted
  // candidate.
  ASSERT_TRUE(fixtures().with_section(fixtures().prog, bin + "/prog", ".gnu_debugaltlink",
                                      std::string("alt.debug\0\x01\x02", 12)));
  plant(bin + "/alt.debug");
  DebugRoot moved(bin + "/no-root");
  FilePtr file = open_object(bin + "/prog");
  ASSERT_NE(file, nullptr);
  // This search compares neither CRC nor id, so the kind of file is all that can rule the
  // candidate out.
  EXPECT_EQ(take(tov_find_debugaltlink_file(file.get(), nullptr)), "<none>");
  expect_stdin_untouched();
}

TEST_P(HostileCandidate, BuildIdSkipsIt) {
  REQUIRE_FIXTURES();
  const std::string root =
      testrun::scratch_dir(std::string("opncls-debug-hostile-id-") + GetParam().what);
  FilePtr file = open_object(fixtures().prog);
  ASSERT_NE(file, nullptr);
  // The file is opened first because its id decides where the candidate goes.
  plant(root + "/" + build_id_name(_tov_read_build_id(file.get())));
  DebugRoot moved(root);
  // The same tree serves as system root and as debug directory, so the candidate can be reached by
  // both routes.
  EXPECT_EQ(take(tov_find_build_id_debug_file(file.get(), root.c_str())), "<none>");
  expect_stdin_untouched();
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileCandidate,
                         ::testing::Values(HostileCase{"fifo", Hostile::kFifo},
                                           HostileCase{"devzero", Hostile::kDevZero},
                                           HostileCase{"stdinpipe", Hostile::kStdinPipe},
                                           HostileCase{"stdinfile", Hostile::kStdinFile},
                                           HostileCase{"directory", Hostile::kDirectory}),
                         [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------
// The DWARF reader finds the lines of a stripped executable in its debug file

TEST(SeparateDebugFile, LinesOfAStrippedExecutable) {
  REQUIRE_FIXTURES();
  const std::string bin = testrun::scratch_dir("opncls-debug-dwarf");
  copy(fixtures().prog, bin + "/prog");
  copy(fixtures().prog_debug, bin + "/prog.debug");
  DebugRoot moved(bin + "/no-root");
  FilePtr file = open_object(bin + "/prog");
  ASSERT_NE(file, nullptr);
  // Makes sure the program has no DWARF of its own; otherwise the lines found below would prove
  // nothing about the debug file.
  ASSERT_EQ(tov_lookup_section(file.get(), ".debug_info"), nullptr);
  asection *text = tov_lookup_section(file.get(), ".text");
  ASSERT_NE(text, nullptr);
  // The reader keeps its state in this slot from one lookup to the next, and the call at the end
  // releases it through the same slot.
  dwarf2_debug **slot = &elf_file_data_of(file.get())->dwarf2_info;
  bool add_found = false;
  // ARM instructions are 4 bytes long, so this tries each instruction address in .text.
  for (tov_vma off = 0; off < text->size; off += 4) {
    const char *file_name = nullptr, *function = nullptr;
    unsigned line = 0;
    if (_tov_dwarf2_find_source_position_alt(file.get(), nullptr, nullptr, nullptr, text, off,
                                             &file_name, &function, &line, nullptr,
                                             dwarf_debug_section_names, slot) == 1 &&
        function && strcmp(function, "add") == 0 && file_name &&
        std::string_view(file_name).ends_with("prog.c") && line >= 1 && line <= 3)
      add_found = true;
  }
  EXPECT_TRUE(add_found);
  _tov_dwarf2_free_debug_info(file.get(), slot);
}

}  // namespace

// With standard input closed, opening a candidate may hand it descriptor 0; it is still
// a regular file of its own and must not be mistaken for standard input.
TEST(DebugCandidate, OpensWhenStandardInputIsClosed) {
  // The statement in EXPECT_EXIT runs in a child process, so closing descriptor 0 does not affect
  // the other tests; the result comes back as exit status 0 or 1. The file is deliberately no
  // object, since only opening it is tested, not recognition.
  std::string dir = testrun::scratch_dir("opncls-debug-stdin-closed");
  std::string path = testrun::write_file(dir + "/plain.debug", "not an object, but a file");
  EXPECT_EXIT(
      {
        close(STDIN_FILENO);
        tov *candidate = tov_open_debug_candidate(path.c_str());
        bool opened = candidate != nullptr;
        if (candidate) tov_close(candidate);
        _exit(opened ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
