// Detection that turns candidates away from a file's first bytes, and that answers a
// search every candidate would turn away from the bytes alone, gives the results it gives
// without doing so: the same winner, error code, list of matching formats and printed
// messages, for every fixture of the tree, every fuzz seed and every archive member among
// them. And it does read the file less often.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <functional>
#include <unordered_set>
#include <vector>

#include "tov/archive.h"
#include "tov/early-refusal.h"
#include "tov/tov.h"

namespace {

namespace fs = std::filesystem;

std::string g_printed;

int append_printed(void *, const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_printed += text;
  return n;
}

void capture_message(const char *format, va_list ap) {
  _tov_doprnt(append_printed, nullptr, format, ap);
  g_printed += '\n';
}

// Restores the switch and the message hook however a test ends.
struct Restore {
  Restore() : hook(tov_install_error_hook(capture_message)) {}
  ~Restore() {
    _tov_early_refusal_enabled = true;
    _tov_refused_search_shortcut_enabled = true;
    tov_install_error_hook(hook);
  }
  tov_error_handler_type hook;
};

// One detection's result as text: the winner and what it made of the file, or the error
// code with the list of matching formats; then everything printed.
void detect(tov *file, tov_format wanted, std::string &log) {
  g_printed.clear();
  const char **matching = nullptr;
  bool ok = tov_recognize_format_with_matches(file, wanted, &matching);
  log += tov_format_name(wanted);
  if (ok) {
    log += " ok " + std::string(file->target->name) + " sections " +
           std::to_string(file->section_count);
  } else {
    log += " error " + std::to_string(tov_get_error());
    if (matching)
      for (const char **p = matching; *p; ++p) log += std::string(" ") + *p;
  }
  free(matching);
  log += " printed [" + g_printed + "]\n";
}

// Every kind of detection the tools make of a file, and of its members when it is an
// archive: archive first, then object, then core, as `size` asks.
void detect_all(tov *file, std::string &log, int depth = 0) {
  detect(file, TOV_FORMAT_ARCHIVE, log);
  if (file->format == TOV_FORMAT_ARCHIVE) {
    if (depth > 1) return;
    tov *member = tov_next_member(file, nullptr);
    for (int i = 0; member && i < 64; ++i) {
      log += "member " + std::to_string(i) + "\n";
      detect_all(member, log, depth + 1);
      tov *next = tov_next_member(file, member);
      tov_close(member);
      member = next == member ? nullptr : next;
    }
    if (member) tov_close(member);
    return;
  }
  detect(file, TOV_FORMAT_OBJECT, log);
  if (file->format == TOV_FORMAT_UNKNOWN) detect(file, TOV_FORMAT_CORE, log);
}

std::string run_image(const std::string &bytes) {
  std::string log;
  // The default search, and searches that start from a named target the file is not.
  for (const char *target : {static_cast<const char *>(nullptr), "elf32-bigarm", "ihex"}) {
    tov *file = _tov_open_memory_image("image", target, bytes.data(), bytes.size());
    if (!file) {
      log += "cannot open\n";
      continue;
    }
    log += std::string("target ") + (target ? target : "default") + "\n";
    detect_all(file, log);
    tov_close(file);
  }
  return log;
}

std::string run_path(const std::string &path) {
  std::string log;
  tov *file = tov_open_for_reading(path.c_str(), nullptr);
  if (!file) return "cannot open\n";
  detect_all(file, log);
  tov_close(file);
  return log;
}

bool read_whole(const fs::path &path, std::string &bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Regular files below `root`; with `only_fixtures`, those in a directory named fixtures.
// Other tests may be making or removing scratch files meanwhile: a directory that cannot
// be read is passed over, not the rest of the walk.
std::vector<fs::path> files_below(const fs::path &root, bool only_fixtures) {
  std::vector<fs::path> out;
  std::vector<fs::path> pending = {root};
  while (!pending.empty()) {
    fs::path dir = pending.back();
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (it->is_directory(entry_ec)) {
        if (it->path().filename() != "CMakeFiles" && !it->is_symlink(entry_ec))
          pending.push_back(it->path());
        continue;
      }
      if (!it->is_regular_file(entry_ec) || it->file_size(entry_ec) > (8u << 20)) continue;
      if (only_fixtures && it->path().string().find("/fixtures/") == std::string::npos) continue;
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The log of `run` without the shortcuts, with the refusals of single candidates, and
// with the answer to a search every candidate refuses too: all three the same.
void compare_shortcuts(const std::function<std::string()> &run, const fs::path &path) {
  _tov_early_refusal_enabled = false;
  const std::string without = run();
  _tov_early_refusal_enabled = true;
  _tov_refused_search_shortcut_enabled = false;
  const std::string candidates_only = run();
  _tov_refused_search_shortcut_enabled = true;
  const std::string with = run();
  EXPECT_EQ(candidates_only, without) << path;
  EXPECT_EQ(with, without) << path;
}

TEST(DetectRefusal, SameResultsOverEveryFixtureAndSeed) {
  Restore restore;
  const fs::path source = TOV_SOURCE_DIR;
  // The build tree's tests directory: generated fixtures and scratch files of earlier runs.
  const fs::path built = fs::path(TOV_TEST_DATA_DIR).parent_path();

  struct Root {
    fs::path path;
    bool only_fixtures;
    bool stable;  // part of the source tree: also read as a file, not only as an image
  };
  const Root roots[] = {
      {source / "tests", true, true},
      {source / "samples", false, true},
      {source / "fuzz" / "corpus", false, true},
      {built, false, false},
  };

  // Contents already run, by hash and size: build trees hold many copies of one fixture.
  std::unordered_set<std::string> seen;
  size_t images = 0, fuzz_seeds = 0;
  for (const Root &root : roots) {
    for (const fs::path &path : files_below(root.path, root.only_fixtures)) {
      std::string bytes;
      if (!read_whole(path, bytes)) continue;
      std::vector<std::string> variants = {bytes};
      // Fuzz inputs often spend their first byte on a choice of the harness.
      const bool seed = root.path.filename() == "corpus";
      if (seed && bytes.size() > 1) variants.push_back(bytes.substr(1));
      fuzz_seeds += seed;
      for (const std::string &image : variants) {
        const std::string key =
            std::to_string(std::hash<std::string>{}(image)) + ":" + std::to_string(image.size());
        if (!seen.insert(key).second) continue;
        ++images;
        compare_shortcuts([&] { return run_image(image); }, path);
      }
      if (root.stable) compare_shortcuts([&] { return run_path(path.string()); }, path);
    }
  }
  // The roots were found: the comparison covered the tree's fixtures and seeds.
  EXPECT_GT(fuzz_seeds, 50u);
  EXPECT_GT(images, 300u);
}

// A memory image whose reads are counted.
size_t g_reads;
tov_file_ops g_counting_ops;

file_ptr counting_read(tov *file, void *buffer, file_ptr count) {
  ++g_reads;
  return _tov_memory_file_ops.bread(file, buffer, count);
}

size_t reads_to_detect(const std::string &bytes, tov_format wanted, bool refusal,
                       bool search_shortcut = true) {
  _tov_early_refusal_enabled = refusal;
  _tov_refused_search_shortcut_enabled = search_shortcut;
  tov *file = _tov_open_memory_image("image", nullptr, bytes.data(), bytes.size());
  if (!file) return 0;
  g_counting_ops = _tov_memory_file_ops;
  g_counting_ops.bread = counting_read;
  file->io_ops = &g_counting_ops;
  g_reads = 0;
  tov_recognize_format(file, wanted);
  size_t reads = g_reads;
  tov_close(file);
  return reads;
}

TEST(DetectRefusal, FirstBytesAreReadOnceForTheCandidatesTheyRefuse) {
  Restore restore;
  std::string ihex = ":0400000001020304F2\n:00000001FF\n";
  std::string elf(64, '\0');  // an ELF32 little-endian header of no known machine
  const char ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};  // class, byte order, version
  elf.replace(0, sizeof ident, ident, sizeof ident);
  std::string text(200, 'x');
  struct Case {
    const char *what;
    const std::string *bytes;
    tov_format wanted;
  };
  const Case kCases[] = {
      {"Intel Hex as an object", &ihex, TOV_FORMAT_OBJECT},
      {"ELF as an archive", &elf, TOV_FORMAT_ARCHIVE},
      {"ELF as a core file", &elf, TOV_FORMAT_CORE},
      {"text as an object", &text, TOV_FORMAT_OBJECT},
  };
  for (const Case &c : kCases) {
    size_t without = reads_to_detect(*c.bytes, c.wanted, false);
    size_t with = reads_to_detect(*c.bytes, c.wanted, true);
    EXPECT_LT(with, without) << c.what;
    EXPECT_GT(with, 0u) << c.what;
  }
  // A search that every candidate refuses reads the first bytes once, and nothing else.
  for (const std::string *bytes : {&elf, &ihex, &text}) {
    EXPECT_EQ(reads_to_detect(*bytes, TOV_FORMAT_ARCHIVE, true), 1u) << *bytes;
    EXPECT_GT(reads_to_detect(*bytes, TOV_FORMAT_ARCHIVE, true, false), 1u) << *bytes;
  }
  // An archive costs no more reads for having been looked at in advance.
  std::string archive = "!<arch>\n";
  EXPECT_EQ(reads_to_detect(archive, TOV_FORMAT_ARCHIVE, true),
            reads_to_detect(archive, TOV_FORMAT_ARCHIVE, true, false));
  // A file the first candidate takes costs no read of its first bytes in advance.
  std::string arm = elf;
  arm[18] = 40;  // EM_ARM
  EXPECT_EQ(reads_to_detect(arm, TOV_FORMAT_OBJECT, true),
            reads_to_detect(arm, TOV_FORMAT_OBJECT, false));
}


// A refusal that says it ignores byte orders answers every candidate of its recognizer
// alike over the heads of every fixture and seed: a refused search asks one of them.
TEST(DetectRefusal, RowsThatIgnoreByteOrdersAnswerEveryByteOrderAlike) {
  const fs::path source = TOV_SOURCE_DIR;
  std::vector<std::string> heads = {"", "!<arch>\n", "!<thin>\n", "!<arch>",
                                    "\x7f"
                                    "ELF"};
  for (const fs::path &root : {source / "tests", source / "fuzz" / "corpus"})
    for (const fs::path &path : files_below(root, root.filename() == "tests")) {
      std::string bytes;
      if (read_whole(path, bytes)) heads.push_back(bytes.substr(0, 64));
    }
  ASSERT_GT(heads.size(), 50u);
  size_t pairs = 0;
  for (size_t r = 0; r < tov_early_refusal_count; ++r) {
    const tov_early_refusal *row = tov_early_refusals[r];
    if (!row->ignores_byte_orders) continue;
    for (unsigned wanted = TOV_FORMAT_OBJECT; wanted <= TOV_FORMAT_CORE; ++wanted) {
      std::vector<const tov_target *> users;
      for (const tov_target *const *t = tov_search_targets; *t; ++t)
        if ((*t)->recognize[wanted] == row->recognize) users.push_back(*t);
      for (size_t i = 1; i < users.size(); ++i) {
        const auto w = static_cast<tov_format>(wanted);
        EXPECT_TRUE(_tov_refused_alike(users[0], users[i], w))
            << users[0]->name << " " << users[i]->name;
        ++pairs;
        for (const std::string &head : heads) {
          if (head.size() < row->needed) continue;
          std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char *>(head.data()),
                                               head.size());
          EXPECT_EQ(row->refuses(users[0], bytes), row->refuses(users[i], bytes))
              << users[0]->name << " " << users[i]->name;
        }
      }
    }
  }
  EXPECT_GT(pairs, 0u);
}

TEST(DetectRefusal, CandidatesRefusedAlike) {
  const tov_target *little = _tov_target_by_name("elf32-littlearm");
  const tov_target *big = _tov_target_by_name("elf32-bigarm");
  ASSERT_TRUE(little && big);
  struct Case {
    const tov_target *a, *b;
    tov_format wanted;
    bool alike;
  };
  const Case kCases[] = {
      {little, little, TOV_FORMAT_OBJECT, true},
      // The archive magic is the same in either byte order.
      {little, big, TOV_FORMAT_ARCHIVE, true},
      // An ELF header says which byte order it has.
      {little, big, TOV_FORMAT_OBJECT, false},
      {little, &binary_target, TOV_FORMAT_OBJECT, false},
      {little, big, TOV_FORMAT_INVALID, false},
  };
  for (const Case &c : kCases)
    EXPECT_EQ(_tov_refused_alike(c.a, c.b, c.wanted), c.alike)
        << c.a->name << " " << c.b->name << " " << c.wanted;
}

}  // namespace
