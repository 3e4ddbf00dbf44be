// The open-file cache: at most max(10, soft descriptor limit / 8) closeable streams,
// least recently used first out, transparent reopening at the remembered position,
// pinned and uncloseable files, and page-aligned mappings.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/run.h"
#include "tests/tov/message_fixture.h"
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
  EXPECT_EQ(messages, std::vector<std::string>{"reopening " + files_[0]->path + ": " +
                                               strerror(ENOENT)});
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

}  // namespace
