// The open-file cache: at most max(10, soft descriptor limit / 8) closeable streams,
// least recently used first out, transparent reopening at the remembered position,
// pinned and uncloseable files, page-aligned mappings, and regular files read through
// their whole-file mapping or held blocks exactly as through their streams, also when
// they shrink or grow while open.

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/run.h"
#include "tests/tov/file_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/archive.h"
#include "tov/tov.h"

namespace {

// The cache computes its limit once; every test process starts with a soft limit of 96
// descriptors, so the cache keeps 12 streams.
struct LowDescriptorLimit {
  LowDescriptorLimit() {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 96;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
} low_descriptor_limit;

constexpr unsigned kLimit = 12;

std::string contents_of(int index, size_t size = 64) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (index + i) % 26);
  return s;
}

std::string make_file(const std::string &dir, int index, size_t size = 64) {
  return testrun::write_file(dir + "/f" + std::to_string(index), contents_of(index, size));
}

// A file object whose stream the cache opened by name.
struct CachedFile {
  CachedFile(const std::string &p, tov_access_mode mode = TOV_ACCESS_READ) : path(p) {
    file.filename = path.c_str();
    file.access_mode = mode;
    opened = tov_cache_open_stream(&file) != nullptr;
  }
  ~CachedFile() { tov_cache_close_stream(&file); }
  std::string read(size_t n) {
    std::string out(n, '\0');
    tov_size_type got = tov_read(out.data(), n, &file);
    if (got == static_cast<tov_size_type>(-1)) return "<failed>";
    out.resize(got);
    return out;
  }
  std::string path;
  tov file{};
  bool opened = false;
};

class CacheTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testrun::scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { EXPECT_TRUE(tov_cache_close_every_stream()); }
  // Opens `count` closeable files, reading the first `consumed` bytes of each.
  void open_files(int first, int count, size_t consumed = 3) {
    for (int i = first; i < first + count; ++i) {
      files_.push_back(std::make_unique<CachedFile>(make_file(dir_, i)));
      ASSERT_TRUE(files_.back()->opened);
      ASSERT_EQ(files_.back()->read(consumed), contents_of(i).substr(0, consumed));
    }
  }
  std::string dir_;
  std::vector<std::unique_ptr<CachedFile>> files_;
};

TEST_F(CacheTest, LimitFollowsTheDescriptorLimit) {
  EXPECT_EQ(_tov_cache_open_limit(), kLimit);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::pair<rlim_t, unsigned> kCases[] = {{64, 10}, {80, 10}, {88, 11}, {160, 20}};
  for (auto [soft, expected] : kCases) {
    struct rlimit limit = saved;
    limit.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(_tov_cache_limit_for_descriptors(), expected) << soft;
  }
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max >= 1024) {
    struct rlimit limit = saved;
    limit.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(_tov_cache_limit_for_descriptors(), 128u);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(_tov_cache_open_limit(), kLimit);  // computed once
}

TEST_F(CacheTest, OldestIsClosedAndReopenedWhereItStood) {
  open_files(0, kLimit);
  EXPECT_EQ(tov_cache_open_count(), kLimit);
  open_files(kLimit, 1);
  EXPECT_EQ(tov_cache_open_count(), kLimit);

  tov &oldest = files_[0]->file;
  EXPECT_EQ(oldest.stream, nullptr);
  EXPECT_TRUE(oldest.flags & TOV_FILE_CLOSED_BY_CACHE);
  EXPECT_NE(files_[1]->file.stream, nullptr);
  // Telling a closed file answers the remembered position without reopening it.
  EXPECT_EQ(tov_tell(&oldest), 3);
  EXPECT_EQ(oldest.stream, nullptr);

  EXPECT_EQ(files_[0]->read(5), contents_of(0).substr(3, 5));
  EXPECT_NE(oldest.stream, nullptr);
  EXPECT_FALSE(oldest.flags & TOV_FILE_CLOSED_BY_CACHE);
  EXPECT_EQ(tov_cache_open_count(), kLimit);
  EXPECT_EQ(files_[1]->file.stream, nullptr);  // the next oldest made room
  EXPECT_EQ(files_[1]->read(4), contents_of(1).substr(3, 4));
}

TEST_F(CacheTest, UncloseableFilesExceedTheLimit) {
  std::vector<std::unique_ptr<tov>> held;
  for (unsigned i = 0; i < kLimit + 3; ++i) {
    auto file = std::make_unique<tov>();
    std::string path = make_file(dir_, static_cast<int>(i));
    file->filename = strdup(path.c_str());
    file->access_mode = TOV_ACCESS_READ;
    file->stream = fopen(path.c_str(), "r");
    ASSERT_NE(file->stream, nullptr);
    ASSERT_TRUE(tov_cache_register(file.get()));
    held.push_back(std::move(file));
  }
  EXPECT_EQ(tov_cache_open_count(), kLimit + 3);
  for (auto &file : held) {
    EXPECT_NE(file->stream, nullptr);
    EXPECT_TRUE(tov_cache_close_stream(file.get()));
    free(const_cast<char *>(file->filename));
  }
  EXPECT_EQ(tov_cache_open_count(), 0u);
}

TEST_F(CacheTest, PinnedFileIsNeverEvicted) {
  open_files(0, kLimit);
  tov &oldest = files_[0]->file;
  bool previous = true;
  ASSERT_TRUE(_tov_cache_pin(&oldest, true, &previous));
  EXPECT_FALSE(previous);
  EXPECT_TRUE(oldest.stream_pinned);
  open_files(kLimit, 2);
  EXPECT_NE(oldest.stream, nullptr);
  EXPECT_EQ(files_[1]->file.stream, nullptr);
  EXPECT_EQ(files_[2]->file.stream, nullptr);
  EXPECT_EQ(files_[0]->read(2), contents_of(0).substr(3, 2));

  // Unpinned, it is the most recently used file: the next eviction takes another.
  ASSERT_TRUE(_tov_cache_pin(&oldest, false, &previous));
  EXPECT_TRUE(previous);
  open_files(kLimit + 2, 1);
  EXPECT_NE(oldest.stream, nullptr);
  EXPECT_EQ(files_[3]->file.stream, nullptr);
}

using tovtest::collect;
using tovtest::messages;

TEST_F(CacheTest, RemovedFileCannotBeReopened) {
  open_files(0, 1);
  open_files(1, kLimit);
  ASSERT_EQ(files_[0]->file.stream, nullptr);
  ASSERT_EQ(unlink(files_[0]->path.c_str()), 0);
  messages.clear();
  tov_error_handler_type previous = tov_install_error_hook(collect);
  tov_clear_error();
  EXPECT_EQ(files_[0]->read(1), "<failed>");
  tov_install_error_hook(previous);
  EXPECT_EQ(tov_get_error(), TOV_ERR_SYSTEM_CALL);
  EXPECT_EQ(messages,
            std::vector<std::string>{"reopening " + files_[0]->path + ": " + strerror(ENOENT)});
}

TEST_F(CacheTest, FileBeingWrittenIsReplacedThenReopenedForUpdate) {
  std::string path = testrun::write_file(dir_ + "/out", "old contents");
  std::string link = dir_ + "/other-name";
  unlink(link.c_str());
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  {
    CachedFile out(path, TOV_ACCESS_WRITE);
    ASSERT_TRUE(out.opened);
    EXPECT_TRUE(out.file.was_opened);
    EXPECT_EQ(tov_write("hello", 5, &out.file), 5u);
    open_files(0, kLimit);
    ASSERT_EQ(out.file.stream, nullptr);
    EXPECT_EQ(tov_write(" world", 6, &out.file), 6u);
    EXPECT_NE(out.file.stream, nullptr);
  }
  FILE *check = fopen(path.c_str(), "r");
  char buffer[64] = {};
  ASSERT_NE(check, nullptr);
  fread(buffer, 1, sizeof buffer - 1, check);
  fclose(check);
  EXPECT_STREQ(buffer, "hello world");
  // The old file was removed, not overwritten: its other name keeps the old contents.
  check = fopen(link.c_str(), "r");
  ASSERT_NE(check, nullptr);
  memset(buffer, 0, sizeof buffer);
  fread(buffer, 1, sizeof buffer - 1, check);
  fclose(check);
  EXPECT_STREQ(buffer, "old contents");
}

TEST_F(CacheTest, MappingIsPageAligned) {
  std::string path = make_file(dir_, 7, 3 * tov_page_size);
  CachedFile f(path);
  ASSERT_TRUE(f.opened);
  void *base = nullptr;
  size_t length = 0;
  file_ptr offset = static_cast<file_ptr>(tov_page_size + 904);
  auto *data = static_cast<char *>(
      tov_mmap(&f.file, nullptr, 100, PROT_READ, MAP_PRIVATE, offset, &base, &length));
  ASSERT_NE(data, MAP_FAILED);
  EXPECT_EQ(data, static_cast<char *>(base) + 904);
  EXPECT_EQ(length, tov_page_size);
  EXPECT_EQ(std::string(data, 100), contents_of(7, 3 * tov_page_size).substr(offset, 100));
  munmap(base, length);
}

TEST_F(CacheTest, CloseEveryStream) {
  open_files(0, 4);
  EXPECT_EQ(tov_cache_open_count(), 4u);
  EXPECT_TRUE(tov_cache_close_every_stream());
  EXPECT_EQ(tov_cache_open_count(), 0u);
  for (auto &f : files_) EXPECT_EQ(f->file.stream, nullptr);
  // Closed files reopen on the next read.
  EXPECT_EQ(files_[2]->read(2), contents_of(2).substr(3, 2));
}

bool close_on_exec(const tov &file) {
  if (!file.stream) return false;
  int flags = fcntl(fileno(static_cast<FILE *>(file.stream)), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC);
}

TEST_F(CacheTest, EveryStreamOpenedByNameClosesOnExec) {
  // Opened for reading, created for writing, and both reopened after the cache closed them
  // (reading again with "r", writing again with "r+").
  std::string out_path = dir_ + "/written";
  unlink(out_path.c_str());
  tov *reader = tov_open_for_reading(make_file(dir_, 50).c_str(), "binary");
  ASSERT_NE(reader, nullptr);
  tov *writer = tov_open_for_writing(out_path.c_str(), "binary");
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(close_on_exec(*reader));
  EXPECT_TRUE(close_on_exec(*writer));
  ASSERT_EQ(tov_write("abc", 3, writer), 3u);
  open_files(0, kLimit);
  ASSERT_EQ(reader->stream, nullptr);
  ASSERT_EQ(writer->stream, nullptr);
  char byte;
  ASSERT_EQ(tov_read(&byte, 1, reader), 1u);
  ASSERT_EQ(tov_write("d", 1, writer), 1u);
  EXPECT_TRUE(close_on_exec(*reader));
  EXPECT_TRUE(close_on_exec(*writer));
  for (auto &f : files_) EXPECT_TRUE(f->file.stream == nullptr || close_on_exec(f->file));
  EXPECT_TRUE(tov_close(reader));
  EXPECT_TRUE(tov_close_without_writing(writer));
}

// ---------------------------------------------------------------------------------------
// Regular files opened for reading are read through held blocks; a file opened for update
// through its stream. Both must answer every read and seek alike.

constexpr size_t kBlock = 64 * 1024;

// One step of a pattern: a seek (SEEK_SET or SEEK_CUR) or a read of `count` bytes.
struct Step {
  enum Kind { kSet, kCur, kRead } kind;
  int64_t value;
};

// What one step answered.
struct Answer {
  int64_t result;        // seek: 0 or -1; read: the count read
  tov_error_type error;  // after a failed seek or a short read
  std::string bytes;
  file_ptr tell;
  bool operator==(const Answer &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Answer &a) {
  return os << "{result " << a.result << ", error " << a.error << ", " << a.bytes.size()
            << " bytes, tell " << a.tell << "}";
}

Answer run_step(tov *file, const Step &step) {
  Answer a{};
  tov_clear_error();
  if (step.kind == Step::kRead) {
    std::string buffer(static_cast<size_t>(step.value), '\0');
    tov_size_type got = tov_read(buffer.data(), buffer.size(), file);
    a.result = static_cast<int64_t>(got);
    if (got != static_cast<tov_size_type>(-1)) buffer.resize(got);
    a.bytes = buffer;
    if (got == static_cast<tov_size_type>(-1) || got < static_cast<tov_size_type>(step.value))
      a.error = tov_get_error();
  } else {
    a.result = tov_seek(file, step.value, step.kind == Step::kSet ? SEEK_SET : SEEK_CUR);
    if (a.result != 0) a.error = tov_get_error();
  }
  a.tell = tov_tell(file);
  return a;
}

std::string patterned(size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::mt19937 rng(seed);
  for (auto &c : s) c = static_cast<char>(rng());
  return s;
}

// The same file opened twice: read-only (held blocks) and for update (its stream).
struct TwoWays {
  explicit TwoWays(const std::string &path) {
    blocks = tov_open_for_reading(path.c_str(), "binary");
    int fd = open(path.c_str(), O_RDWR);
    stream = fd >= 0 ? tov_fdopenr(path.c_str(), "binary", fd) : nullptr;
  }
  ~TwoWays() {
    if (blocks) tov_close(blocks);
    if (stream) tov_close_without_writing(stream);
  }
  tov *blocks = nullptr;
  tov *stream = nullptr;
};

// Sets the most bytes the cache maps, for the life of the object; 0 reads every file
// through held blocks.
struct MapLimit {
  explicit MapLimit(uint64_t limit) : saved(_tov_cache_set_map_limit(limit)) {}
  ~MapLimit() { _tov_cache_set_map_limit(saved); }
  MapLimit(const MapLimit &) = delete;
  MapLimit &operator=(const MapLimit &) = delete;
  uint64_t saved;
};

constexpr uint64_t kNoMapping = 0;
constexpr uint64_t kDefaultMapping = ~uint64_t{0};  // leave the cache's own limit

class HeldBytesTest : public CacheTest, public testing::WithParamInterface<uint64_t> {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    if (GetParam() != kDefaultMapping) limit_ = std::make_unique<MapLimit>(GetParam());
  }
  bool mapping() const { return GetParam() != kNoMapping; }
  std::unique_ptr<MapLimit> limit_;
};

INSTANTIATE_TEST_SUITE_P(MappedAndBlocks, HeldBytesTest,
                         testing::Values(kDefaultMapping, kNoMapping),
                         [](const testing::TestParamInfo<uint64_t> &info) {
                           return info.param == kNoMapping ? "Blocks" : "Mapped";
                         });

TEST_P(HeldBytesTest, ReadLikeTheStream) {
  const size_t size = 5 * kBlock + 1234;
  std::string path = testrun::write_file(dir_ + "/blocks", patterned(size, 1));
  const std::vector<std::vector<Step>> kPatterns = {
      // Sequential small reads across block boundaries, to the end and past it.
      {{Step::kRead, 60},
       {Step::kRead, 52},
       {Step::kSet, kBlock - 10},
       {Step::kRead, 20},
       {Step::kRead, 100},
       {Step::kSet, static_cast<int64_t>(size) - 5},
       {Step::kRead, 10},
       {Step::kRead, 10},
       {Step::kRead, 0}},
      // Jumps back and forth, relative seeks, a backward seek before the start.
      {{Step::kSet, 3 * kBlock + 7},
       {Step::kRead, 9},
       {Step::kCur, -100},
       {Step::kRead, 200},
       {Step::kSet, 11},
       {Step::kRead, 5},
       {Step::kCur, -1000},
       {Step::kRead, 3},
       {Step::kCur, 0},
       {Step::kRead, 4}},
      // Large reads: whole blocks, some of them held, and one through the end.
      {{Step::kSet, kBlock + 5},
       {Step::kRead, 10},
       {Step::kSet, 0},
       {Step::kRead, 3 * kBlock},
       {Step::kRead, 4 * kBlock},
       {Step::kSet, 2 * kBlock},
       {Step::kRead, 2 * kBlock + 17}},
      // Seeks past the end: they succeed, reads there find nothing.
      {{Step::kSet, static_cast<int64_t>(size) + 50},
       {Step::kRead, 8},
       {Step::kCur, -60},
       {Step::kRead, 20},
       {Step::kSet, 1LL << 40},
       {Step::kRead, 1}},
  };
  // And random walks.
  std::vector<std::vector<Step>> patterns = kPatterns;
  std::mt19937 rng(7);
  for (int p = 0; p < 20; ++p) {
    std::vector<Step> steps;
    for (int i = 0; i < 60; ++i) {
      switch (rng() % 4) {
        case 0:
          steps.push_back({Step::kSet, static_cast<int64_t>(rng() % (size + 100))});
          break;
        case 1:
          steps.push_back({Step::kCur, static_cast<int64_t>(rng() % 20000) - 10000});
          break;
        default:
          steps.push_back(
              {Step::kRead, static_cast<int64_t>(rng() % 3 ? rng() % 300 : rng() % (3 * kBlock))});
      }
    }
    patterns.push_back(steps);
  }
  for (size_t p = 0; p < patterns.size(); ++p) {
    TwoWays files(path);
    ASSERT_NE(files.blocks, nullptr);
    ASSERT_NE(files.stream, nullptr);
    for (size_t i = 0; i < patterns[p].size(); ++i) {
      Answer want = run_step(files.stream, patterns[p][i]);
      Answer got = run_step(files.blocks, patterns[p][i]);
      ASSERT_EQ(got, want) << "pattern " << p << ", step " << i;
    }
    EXPECT_EQ(tov_cache_mapped_bytes() != 0, mapping()) << "pattern " << p;
  }
  EXPECT_EQ(tov_cache_mapped_bytes(), 0u);
}

TEST_P(HeldBytesTest, FileThatShrinksWhileOpenReadsWhatIsLeft) {
  std::string bytes = patterned(4 * kBlock, 2);
  std::string path = testrun::write_file(dir_ + "/shrinks", bytes);
  tov *file = tov_open_for_reading(path.c_str(), "binary");
  ASSERT_NE(file, nullptr);
  char buffer[64];
  ASSERT_EQ(tov_read(buffer, 16, file), 16u);
  ASSERT_EQ(truncate(path.c_str(), kBlock + 100), 0);

  // Past the new end: nothing, "file truncated".
  ASSERT_EQ(tov_seek(file, 3 * kBlock, SEEK_SET), 0);
  tov_clear_error();
  EXPECT_EQ(tov_read(buffer, sizeof buffer, file), 0u);
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);
  // Across the new end: the bytes that are left.
  ASSERT_EQ(tov_seek(file, kBlock + 90, SEEK_SET), 0);
  tov_clear_error();
  EXPECT_EQ(tov_read(buffer, sizeof buffer, file), 10u);
  EXPECT_EQ(std::string(buffer, 10), bytes.substr(kBlock + 90, 10));
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);
  // A large read over the end, and a file that grows again.
  std::string big(3 * kBlock, '\0');
  ASSERT_EQ(tov_seek(file, kBlock, SEEK_SET), 0);
  EXPECT_EQ(tov_read(big.data(), big.size(), file), 100u);
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  testrun::write_file(path, bytes);
  ASSERT_EQ(tov_seek(file, 2 * kBlock, SEEK_SET), 0);
  EXPECT_EQ(tov_read(buffer, sizeof buffer, file), sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), bytes.substr(2 * kBlock, sizeof buffer));
  EXPECT_TRUE(tov_close(file));
}

TEST_P(HeldBytesTest, SmallFileThatGrowsIsReadToItsNewEnd) {
  // A file smaller than a block is held in a block of about its size; bytes appended
  // later are found all the same, and the end is found where it now is.
  std::string bytes = patterned(3 * kBlock, 4);
  std::string path = testrun::write_file(dir_ + "/grows", bytes.substr(0, 100));
  tov *file = tov_open_for_reading(path.c_str(), "binary");
  ASSERT_NE(file, nullptr);
  char buffer[200];
  ASSERT_EQ(tov_read(buffer, 10, file), 10u);
  EXPECT_EQ(std::string(buffer, 10), bytes.substr(0, 10));
  testrun::write_file(path, bytes);
  ASSERT_EQ(tov_seek(file, 90, SEEK_SET), 0);
  ASSERT_EQ(tov_read(buffer, sizeof buffer, file), sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), bytes.substr(90, sizeof buffer));
  ASSERT_EQ(tov_seek(file, static_cast<file_ptr>(bytes.size()) - 50, SEEK_SET), 0);
  tov_clear_error();
  EXPECT_EQ(tov_read(buffer, sizeof buffer, file), 50u);
  EXPECT_EQ(std::string(buffer, 50), bytes.substr(bytes.size() - 50));
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);
  EXPECT_TRUE(tov_close(file));
}

TEST_F(CacheTest, PipeIsReadThroughItsStream) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string bytes = patterned(3000, 3);
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fds[1]);
  tov *file = tov_fdopenr("pipe", "binary", fds[0]);
  ASSERT_NE(file, nullptr);
  char buffer[2000];
  ASSERT_EQ(tov_read(buffer, 1000, file), 1000u);
  EXPECT_EQ(std::string(buffer, 1000), bytes.substr(0, 1000));
  EXPECT_EQ(tov_seek(file, 0, SEEK_CUR), 0);  // skipped: no seek on the pipe
  tov_clear_error();
  EXPECT_EQ(tov_read(buffer, sizeof buffer, file), 2000u);
  EXPECT_EQ(std::string(buffer, 2000), bytes.substr(1000, 2000));
  EXPECT_EQ(tov_read(buffer, 10, file), 0u);
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);
  // A pipe cannot seek back.
  EXPECT_EQ(tov_seek(file, 10, SEEK_SET), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_SYSTEM_CALL);
  EXPECT_TRUE(tov_close(file));
}

TEST_P(HeldBytesTest, KeepTheDescriptorLimit) {
  // Twice as many files as the cache keeps open, read in turn at scattered positions: at
  // most kLimit descriptors, and every read where the file's last read ended.
  const int count = 2 * static_cast<int>(kLimit);
  std::vector<std::string> contents;
  std::vector<tov *> files;
  for (int i = 0; i < count; ++i) {
    contents.push_back(patterned(2 * kBlock + 77 * i, 100 + i));
    std::string path = testrun::write_file(dir_ + "/d" + std::to_string(i), contents.back());
    files.push_back(tov_open_for_reading(path.c_str(), "binary"));
    ASSERT_NE(files.back(), nullptr);
  }
  std::vector<size_t> where(count, 0);
  std::mt19937 rng(5);
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < count; ++i) {
      if (round % 2) {
        where[i] = rng() % contents[i].size();
        ASSERT_EQ(tov_seek(files[i], static_cast<file_ptr>(where[i]), SEEK_SET), 0);
      }
      char buffer[100];
      size_t want = std::min<size_t>(sizeof buffer, contents[i].size() - where[i]);
      ASSERT_EQ(tov_read(buffer, want, files[i]), want) << i;
      EXPECT_EQ(std::string(buffer, want), contents[i].substr(where[i], want)) << i;
      where[i] += want;
      EXPECT_LE(tov_cache_open_count(), kLimit);
    }
  }
  for (tov *f : files) EXPECT_TRUE(tov_close(f));
  EXPECT_EQ(tov_cache_mapped_bytes(), 0u);  // evicted files give their mappings up too
}

TEST_F(CacheTest, HeldBlocksOfAllFilesStayWithinOneMebibyte) {
  // More files than the limit holds blocks of, fewer than the cache keeps open: each one
  // read through twice, its blocks given up and read again while its stream stays open.
  MapLimit blocks_only(kNoMapping);
  constexpr uint64_t kHeldLimit = 1024 * 1024;
  const int count = 10;
  const size_t size = 8 * kBlock + 100;
  std::vector<std::string> contents;
  std::vector<tov *> files;
  for (int i = 0; i < count; ++i) {
    contents.push_back(patterned(size, 200 + i));
    std::string path = testrun::write_file(dir_ + "/h" + std::to_string(i), contents.back());
    files.push_back(tov_open_for_reading(path.c_str(), "binary"));
    ASSERT_NE(files.back(), nullptr);
  }
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < count; ++i)
      for (size_t at = 0; at < size; at += 1000) {
        char buffer[100];
        size_t want = std::min<size_t>(sizeof buffer, size - at);
        ASSERT_EQ(tov_seek(files[i], static_cast<file_ptr>(at), SEEK_SET), 0);
        ASSERT_EQ(tov_read(buffer, want, files[i]), want) << i << " " << at;
        ASSERT_EQ(std::string(buffer, want), contents[i].substr(at, want)) << i << " " << at;
        EXPECT_LE(tov_cache_held_bytes(), kHeldLimit);
      }
  EXPECT_EQ(tov_cache_open_count(), static_cast<unsigned>(count));
  for (tov *f : files) EXPECT_TRUE(tov_close(f));
  EXPECT_EQ(tov_cache_held_bytes(), 0u);
}

// ---------------------------------------------------------------------------------------
// Mapped files: cut short, grown, past the mapping limit, evicted, and faults that are not
// ours.

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// A read of `count` bytes at `at` after the file was cut to `new_size` bytes.
struct CutCase {
  const char *what;
  uint64_t new_size;
  uint64_t at;
  uint64_t count;
};

TEST_F(CacheTest, MappedFileCutShortBetweenReads) {
  const std::string bytes = patterned(4 * kBlock, 11);
  const CutCase kCases[] = {
      {"read across the new end, inside its page", kBlock + 100, kBlock + 90, 64},
      {"read ending at the new end", kBlock + 100, kBlock + 36, 64},
      {"read wholly past the new end", kBlock + 100, 3 * kBlock, 64},
      {"new end on a page boundary", kBlock, kBlock - 10, 64},
      {"new end one byte into a page", 3 * kPage + 1, 3 * kPage - 2, 16},
      {"read well before the new end", 3 * kPage + 1, 100, 2 * kPage},
      {"large read over the new end", 2 * kBlock + 5000, 100, 3 * kBlock},
      {"file emptied", 0, 0, 16},
  };
  for (const CutCase &c : kCases) {
    std::string path = testrun::write_file(dir_ + "/cut", bytes);
    tov *file = tov_open_for_reading(path.c_str(), "binary");
    ASSERT_NE(file, nullptr) << c.what;
    char first[16];
    ASSERT_EQ(tov_read(first, sizeof first, file), sizeof first) << c.what;
    ASSERT_NE(tov_cache_mapped_bytes(), 0u) << c.what;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.new_size)), 0) << c.what;

    const uint64_t present = c.new_size > c.at ? std::min(c.count, c.new_size - c.at) : 0;
    std::string buffer(c.count, '\0');
    // A look in place never sees bytes the file lost: it is refused, and the read below
    // (through the mapping it may have marked) finds the file as it now is.
    if (_tov_copy_if_viewable(file, c.at, buffer.data(), c.count)) {
      EXPECT_EQ(present, c.count) << c.what;
      EXPECT_EQ(buffer, bytes.substr(c.at, c.count)) << c.what;
    }
    ASSERT_EQ(tov_seek(file, static_cast<file_ptr>(c.at), SEEK_SET), 0) << c.what;
    tov_clear_error();
    EXPECT_EQ(tov_read(buffer.data(), c.count, file), present) << c.what;
    EXPECT_EQ(buffer.substr(0, present), bytes.substr(c.at, present)) << c.what;
    EXPECT_EQ(tov_get_error(), present < c.count ? TOV_ERR_TRUNCATED : TOV_ERR_NONE) << c.what;
    EXPECT_EQ(tov_tell(file), static_cast<file_ptr>(c.at + present)) << c.what;
    // Later reads find the bytes still there, and those written back.
    ASSERT_EQ(tov_seek(file, 0, SEEK_SET), 0);
    EXPECT_EQ(tov_read(first, sizeof first, file), std::min<uint64_t>(16, c.new_size)) << c.what;
    testrun::write_file(path, bytes);
    ASSERT_EQ(tov_seek(file, 3 * kBlock, SEEK_SET), 0);
    char again[64];
    ASSERT_EQ(tov_read(again, sizeof again, file), sizeof again) << c.what;
    EXPECT_EQ(std::string(again, sizeof again), bytes.substr(3 * kBlock, sizeof again)) << c.what;
    EXPECT_TRUE(tov_close(file));
    EXPECT_EQ(tov_cache_mapped_bytes(), 0u) << c.what;
  }
}

// An archive of `count` members of `size` bytes each, named m0, m1, ...
std::string archive_bytes(int count, size_t size, std::vector<std::string> *data) {
  std::string bytes = "!<arch>\n";
  for (int i = 0; i < count; ++i) {
    data->push_back(patterned(size, 300 + i));
    char header[61];
    snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n",
             ("m" + std::to_string(i) + "/").c_str(), "0", "0", "0", "644", size);
    bytes += std::string(header, 60) + data->back();
    if (size & 1) bytes += '\n';
  }
  return bytes;
}

TEST_F(CacheTest, MappedArchiveCutShortDuringAWalk) {
  // Members of about three pages; the archive is cut inside the fifth one while the walk
  // is at the second. The walk reads what is left of the fifth member, no more. (Blocks
  // already held when a file is cut keep the bytes they were read with: a mapped file
  // holds none of the bytes it serves.)
  const size_t member_size = 3 * kPage + 123;
  std::vector<std::string> data;
  const std::string bytes = archive_bytes(8, member_size, &data);
  std::string path = testrun::write_file(dir_ + "/cut.a", bytes);
  tov *archive = tov_open_for_reading(path.c_str(), "elf32-littlearm");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(tov_recognize_format(archive, TOV_FORMAT_ARCHIVE)) << tov_get_error();
  ASSERT_NE(tov_cache_mapped_bytes(), 0u);
  const uint64_t stride = 60 + member_size + (member_size & 1);
  const uint64_t cut = 8 + 4 * stride + 60 + 1000;  // 1000 bytes into the fifth member
  std::string buffer(member_size, '\0');
  tov *member = nullptr;
  for (int i = 0; i < 8; ++i) {
    member = tov_next_member(archive, member);
    if (i == 1) ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    if (i > 4) {
      // Past the end of the archive as it now is: no member header to read.
      EXPECT_EQ(member, nullptr) << i;
      EXPECT_EQ(tov_get_error(), TOV_ERR_NO_MORE_MEMBERS) << i;
      break;
    }
    ASSERT_NE(member, nullptr) << i;
    const uint64_t present = i < 4 ? member_size : 1000;
    // A look at the member's bytes in place: refused for the member that was cut.
    if (_tov_copy_if_viewable(member, 0, buffer.data(), member_size)) {
      EXPECT_EQ(present, member_size) << i;
      EXPECT_EQ(buffer, data[i]) << i;
    }
    ASSERT_EQ(tov_seek(member, 0, SEEK_SET), 0) << i;
    tov_clear_error();
    EXPECT_EQ(tov_read(buffer.data(), member_size, member), present) << i;
    EXPECT_EQ(buffer.substr(0, present), data[i].substr(0, present)) << i;
    EXPECT_EQ(tov_get_error(), i < 4 ? TOV_ERR_NONE : TOV_ERR_TRUNCATED) << i;
  }
  EXPECT_TRUE(tov_close(archive));
  EXPECT_EQ(tov_cache_mapped_bytes(), 0u);
}

// Looks in place at a range of a mapped file, of an archive member, or of a file of one
// page (never mapped).
struct ViewCase {
  const char *what;
  bool member;  // of the member m1 of an archive of 3 members of 3 pages and a bit
  uint64_t at;
  uint64_t count;
  bool viewed;
};

TEST_F(CacheTest, ViewsInPlaceKeepToTheMappedBytes) {
  const size_t member_size = 3 * kPage + 123;
  const uint64_t file_size = 4 * kPage + 10;
  const ViewCase kCases[] = {
      {"the head", false, 0, 64, true},
      {"up to the last page", false, 3 * kPage, kPage, true},
      {"into the last page", false, 4 * kPage - 8, 16, false},
      {"inside the last page", false, 4 * kPage + 2, 4, false},
      {"past the end", false, file_size + 100, 4, false},
      {"nothing", false, 100, 0, false},
      {"a range that wraps", false, 100, ~uint64_t{0} - 50, false},
      {"a member's head", true, 0, 60, true},
      {"a member's whole data", true, 0, member_size, true},
      {"one byte past a member's end", true, 1, member_size, false},
      {"at a member's end", true, member_size, 1, false},
  };
  const std::string bytes = patterned(file_size, 13);
  std::vector<std::string> data;
  const std::string path = testrun::write_file(dir_ + "/view", bytes);
  const std::string archive_path =
      testrun::write_file(dir_ + "/view.a", archive_bytes(3, member_size, &data));
  for (const ViewCase &c : kCases) {
    tov *file = tov_open_for_reading(path.c_str(), "binary");
    tov *archive = tov_open_for_reading(archive_path.c_str(), "elf32-littlearm");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(tov_recognize_format(archive, TOV_FORMAT_ARCHIVE)) << c.what;
    tov *member = tov_next_member(archive, tov_next_member(archive, nullptr));
    ASSERT_NE(member, nullptr) << c.what;
    tov *target = c.member ? member : file;
    const std::string &expected = c.member ? data[1] : bytes;
    char first[8];
    ASSERT_EQ(tov_read(first, sizeof first, file), sizeof first) << c.what;  // maps it
    const volatile int *mark = nullptr;
    const tov_byte *view = _tov_view_bytes(target, c.at, c.count, &mark);
    EXPECT_EQ(view != nullptr, c.viewed) << c.what;
    if (view) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(view), c.count),
                expected.substr(c.at, c.count))
          << c.what;
      EXPECT_TRUE(_tov_view_intact(view, c.count, mark)) << c.what;
      // Where a seek and a read would have left the file.
      EXPECT_EQ(tov_tell(target), static_cast<file_ptr>(c.at + c.count)) << c.what;
    } else {
      EXPECT_EQ(tov_tell(target), c.member ? 0 : static_cast<file_ptr>(sizeof first)) << c.what;
    }
    EXPECT_TRUE(tov_close(archive));
    EXPECT_TRUE(tov_close(file));
  }
  // A file of one page is read through blocks: nothing to look at in place.
  const std::string small = testrun::write_file(dir_ + "/small", bytes.substr(0, kPage));
  tov *file = tov_open_for_reading(small.c_str(), "binary");
  ASSERT_NE(file, nullptr);
  char first[8];
  ASSERT_EQ(tov_read(first, sizeof first, file), sizeof first);
  const volatile int *mark = nullptr;
  EXPECT_EQ(_tov_view_bytes(file, 0, 16, &mark), nullptr);
  EXPECT_TRUE(tov_close(file));
}

// What a walk over an archive finds: every member's name, and for those that are objects
// the names, sizes and contents of their sections.
std::string walk_summary(tov *archive) {
  std::string out;
  if (!tov_recognize_format(archive, TOV_FORMAT_ARCHIVE)) return "<no archive>";
  tov *previous = nullptr;
  for (tov *member = tov_next_member(archive, nullptr); member;
       member = tov_next_member(archive, member)) {
    if (previous) tov_close(previous);
    previous = member;
    out += std::string("member ") + member->filename + "\n";
    if (!tov_recognize_format(member, TOV_FORMAT_OBJECT)) continue;
    for (asection *s = member->sections; s; s = s->next) {
      out += std::string("  ") + s->name + " " + std::to_string(s->size);
      if ((s->flags & TOV_SF_FILE_DATA) && s->size && s->size < 65536) {
        std::string bytes(s->size, '\0');
        out += tov_get_section_contents(member, s, bytes.data(), 0, s->size) ? " " + bytes : " -";
      }
      out += "\n";
    }
  }
  if (previous) tov_close(previous);
  return out;
}

TEST_F(CacheTest, MappedArchiveReadsLikeOneReadThroughCallbacks) {
  // Through the mapping, member headers, first bytes and section contents are looked at
  // in place; through callbacks every byte is read. Both walks find the same.
  const std::string path = std::string(TOV_SOURCE_DIR) + "/tests/tools/vantor/fixtures/vt.a";
  FILE *stream = fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  tovtest::Image image;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, stream)) > 0;) image.bytes.append(chunk, n);
  fclose(stream);
  ASSERT_GT(image.bytes.size(), kPage);

  tov *mapped = tov_open_for_reading(path.c_str(), nullptr);
  ASSERT_NE(mapped, nullptr);
  const std::string through_map = walk_summary(mapped);
  EXPECT_NE(tov_cache_mapped_bytes(), 0u);
  EXPECT_TRUE(tov_close(mapped));
  tov *read = tovtest::open_image("vt.a", &image);
  ASSERT_NE(read, nullptr);
  const std::string through_reads = walk_summary(read);
  EXPECT_TRUE(tov_close(read));
  EXPECT_NE(through_map.find("member "), std::string::npos);
  EXPECT_NE(through_map.find("  .text"), std::string::npos);
  EXPECT_EQ(through_map, through_reads);
}

TEST_F(CacheTest, MappedFileThatGrowsIsReadPastItsMappedEnd) {
  const std::string bytes = patterned(3 * kBlock, 12);
  const uint64_t first_size = 3 * kPage + 10;
  std::string path = testrun::write_file(dir_ + "/grows", bytes.substr(0, first_size));
  tov *file = tov_open_for_reading(path.c_str(), "binary");
  ASSERT_NE(file, nullptr);
  char buffer[64];
  ASSERT_EQ(tov_read(buffer, sizeof buffer, file), sizeof buffer);
  ASSERT_NE(tov_cache_mapped_bytes(), 0u);
  testrun::write_file(path, bytes);
  const std::pair<uint64_t, uint64_t> kReads[] = {
      {first_size - 30, 64},  // across the end as mapped
      {2 * kBlock, 64},       // wholly past it
      {100, 2 * kBlock},      // from the mapping into the new bytes
      {3 * kBlock - 20, 64},  // across the new end: short
  };
  for (auto [at, count] : kReads) {
    std::string out(count, '\0');
    const uint64_t present = std::min<uint64_t>(count, bytes.size() - at);
    ASSERT_EQ(tov_seek(file, static_cast<file_ptr>(at), SEEK_SET), 0);
    tov_clear_error();
    EXPECT_EQ(tov_read(out.data(), count, file), present) << at;
    EXPECT_EQ(out.substr(0, present), bytes.substr(at, present)) << at;
    EXPECT_EQ(tov_get_error(), present < count ? TOV_ERR_TRUNCATED : TOV_ERR_NONE) << at;
  }
  EXPECT_TRUE(tov_close(file));
}

TEST_F(CacheTest, FilesPastTheMappingLimitAreReadThroughBlocks) {
  MapLimit limit(2 * kBlock);
  struct Case {
    uint64_t size;
    uint64_t mapped_after;  // the bytes mapped once this file is read
  };
  // Too big for the limit; fits; does not fit beside the one before; a page: not mapped.
  const Case kCases[] = {
      {4 * kBlock, 0}, {kBlock, kBlock}, {kBlock + kPage, kBlock}, {kPage, kBlock}};
  std::vector<tov *> files;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::string bytes = patterned(kCases[i].size, 20 + static_cast<unsigned>(i));
    std::string path = testrun::write_file(dir_ + "/cap" + std::to_string(i), bytes);
    files.push_back(tov_open_for_reading(path.c_str(), "binary"));
    ASSERT_NE(files.back(), nullptr);
    std::string out(bytes.size(), '\0');
    ASSERT_EQ(tov_read(out.data(), out.size(), files.back()), out.size()) << i;
    EXPECT_EQ(out, bytes) << i;
    EXPECT_EQ(tov_cache_mapped_bytes(), kCases[i].mapped_after) << i;
  }
  for (tov *f : files) EXPECT_TRUE(tov_close(f));
  EXPECT_EQ(tov_cache_mapped_bytes(), 0u);
}

TEST_F(CacheTest, EvictedMappedFileIsReadWithoutReopening) {
  const int count = static_cast<int>(kLimit) + 4;
  std::vector<std::string> contents;
  std::vector<tov *> files;
  for (int i = 0; i < count; ++i) {
    contents.push_back(patterned(4 * kPage, 400 + i));
    std::string path = testrun::write_file(dir_ + "/e" + std::to_string(i), contents.back());
    files.push_back(tov_open_for_reading(path.c_str(), "binary"));
    ASSERT_NE(files.back(), nullptr);
    char byte;
    ASSERT_EQ(tov_read(&byte, 1, files.back()), 1u);
  }
  EXPECT_EQ(tov_cache_open_count(), kLimit);
  tov *evicted = files[0];
  ASSERT_EQ(evicted->stream, nullptr);
  char buffer[100];
  ASSERT_EQ(tov_seek(evicted, 2 * kPage + 5, SEEK_SET), 0);
  ASSERT_EQ(tov_read(buffer, sizeof buffer, evicted), sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), contents[0].substr(2 * kPage + 5, sizeof buffer));
  EXPECT_EQ(evicted->stream, nullptr);  // served by its mapping
  // Its last page is read through the file: reopened, the descriptor limit kept.
  ASSERT_EQ(tov_seek(evicted, 4 * kPage - 50, SEEK_SET), 0);
  ASSERT_EQ(tov_read(buffer, 50, evicted), 50u);
  EXPECT_EQ(std::string(buffer, 50), contents[0].substr(4 * kPage - 50));
  EXPECT_NE(evicted->stream, nullptr);
  EXPECT_EQ(tov_cache_open_count(), kLimit);
  for (tov *f : files) EXPECT_TRUE(tov_close(f));
  EXPECT_EQ(tov_cache_mapped_bytes(), 0u);
}

using CacheDeathTest = CacheTest;

TEST_F(CacheDeathTest, BusErrorOutsideOurMappingsIsNotSwallowed) {
  // With the cache's handler in place, a fault on a mapping of someone else still ends the
  // process (or reaches the handler installed before, such as a sanitizer's).
  std::string mine = testrun::write_file(dir_ + "/mine", patterned(4 * kPage, 30));
  std::string theirs = testrun::write_file(dir_ + "/theirs", patterned(4 * kPage, 31));
  tov *file = tov_open_for_reading(mine.c_str(), "binary");
  ASSERT_NE(file, nullptr);
  char byte;
  ASSERT_EQ(tov_read(&byte, 1, file), 1u);
  ASSERT_NE(tov_cache_mapped_bytes(), 0u);
  int fd = open(theirs.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void *base = mmap(nullptr, 4 * kPage, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(base, MAP_FAILED);
  close(fd);
  ASSERT_EQ(truncate(theirs.c_str(), 0), 0);
  EXPECT_DEATH((void)*static_cast<volatile const char *>(static_cast<char *>(base) + 2 * kPage),
               "");
  munmap(base, 4 * kPage);
  EXPECT_TRUE(tov_close(file));
}

// A handler the program installed before any file was mapped.
void program_sigbus_handler(int, siginfo_t *, void *) { _exit(42); }

// Truncates a mapping of another file of `dir` and touches it.
void touch_a_cut_mapping(const std::string &dir) {
  std::string theirs = testrun::write_file(dir + "/theirs", patterned(4 * kPage, 32));
  int fd = open(theirs.c_str(), O_RDONLY);
  void *base = mmap(nullptr, 4 * kPage, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (base == MAP_FAILED || truncate(theirs.c_str(), 0) != 0) _exit(1);
  (void)*static_cast<volatile const char *>(static_cast<char *>(base) + 2 * kPage);
  _exit(0);
}

TEST_F(CacheDeathTest, BusErrorOutsideOurMappingsReachesTheHandlerBefore) {
  // Run in a process of its own, in which no file was mapped before: the program's
  // handler is the one the cache's handler finds and passes other faults to.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = dir_;
  EXPECT_EXIT(
      {
        struct sigaction program {};
        program.sa_sigaction = program_sigbus_handler;
        program.sa_flags = SA_SIGINFO;
        sigemptyset(&program.sa_mask);
        sigaction(SIGBUS, &program, nullptr);
        std::string mine = testrun::write_file(dir + "/mine", patterned(4 * kPage, 33));
        tov *file = tov_open_for_reading(mine.c_str(), "binary");
        char byte;
        if (!file || tov_read(&byte, 1, file) != 1 || tov_cache_mapped_bytes() == 0) _exit(2);
        struct sigaction now {};
        sigaction(SIGBUS, nullptr, &now);
        if (now.sa_sigaction == program_sigbus_handler) _exit(3);  // the cache's is not in place
        touch_a_cut_mapping(dir);
      },
      testing::ExitedWithCode(42), "");
}

}  // namespace
