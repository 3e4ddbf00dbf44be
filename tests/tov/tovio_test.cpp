// The file I/O layer: positions relative to the file's own start, archive-member bounds,
// skipped and forced seeks, sizes, and the in-memory file operations.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/run.h"
#include "tov/tov.h"

// Huge in-memory growth must fail cleanly rather than stop the sanitizer run.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// The memory operations with counted seeks and stats.
int seeks, stats;
// Counts the call and passes it on unchanged, so a test sees how many seeks really reach the
// operations and not how many tov_seek was asked for.
int counting_bseek(tov *file, file_ptr position, int whence) {
  ++seeks;
  return _tov_memory_file_ops.bseek(file, position, whence);
}
// Lets the size test see whether a second query is answered from the cache or stats again.
int counting_bstat(tov *file, struct stat *sb) {
  ++stats;
  return _tov_memory_file_ops.bstat(file, sb);
}
// The initialisers are positional, so their order must follow the members of tov_file_ops. Only
// seek and stat are replaced.
const tov_file_ops kCountingOps = {
    _tov_memory_file_ops.bread,
    _tov_memory_file_ops.bwrite,
    _tov_memory_file_ops.btell,
    counting_bseek,
    _tov_memory_file_ops.bclose,
    _tov_memory_file_ops.bflush,
    counting_bstat,
    _tov_memory_file_ops.bmmap,
};

// A read-only in-memory file over a copy of the given bytes.
struct MemoryFile {
  // The record and its buffer come from the C allocator because the library's own close, called in
  // the destructor, takes them over.
  explicit MemoryFile(const std::string &bytes, tov_access_mode mode = TOV_ACCESS_READ) {
    auto *memory = static_cast<tov_memory_buffer *>(calloc(1, sizeof(tov_memory_buffer)));
    // The extra byte keeps the request above zero for an empty file; size and capacity do not
    // count it.
    memory->buffer = static_cast<tov_byte *>(malloc(bytes.size() + 1));
    memcpy(memory->buffer, bytes.data(), bytes.size());
    memory->size = memory->capacity = bytes.size();
    file.stream = memory;
    file.io_ops = &kCountingOps;
    file.flags = TOV_FILE_IN_MEMORY;
    file.access_mode = mode;
  }
  ~MemoryFile() {
    if (file.stream) _tov_memory_file_ops.bclose(&file);
  }
  tov_memory_buffer *memory() { return static_cast<tov_memory_buffer *>(file.stream); }
  tov file{};
};

// A writable in-memory file made the way a writer makes one.
struct OutputFile {
  // The switch sets up the stream that memory() then casts to tov_memory_buffer.
  OutputFile() { EXPECT_TRUE(tov_switch_to_memory_output(&file)); }
  ~OutputFile() {
    if (file.stream) _tov_memory_file_ops.bclose(&file);
  }
  tov_memory_buffer *memory() { return static_cast<tov_memory_buffer *>(file.stream); }
  tov file{};
};

// The byte at offset i is 'a' + i % 26, so offset 27 holds 'b'. A slice taken from a wrong place
// differs unless it is off by a multiple of 26.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(MemoryFileTest, WritesGrowAndGapsReadAsZero) {
  OutputFile out;
  EXPECT_EQ(out.file.access_mode, TOV_ACCESS_WRITE);
  EXPECT_TRUE(out.file.flags & TOV_FILE_IN_MEMORY);
  std::string first = pattern(130);
  EXPECT_EQ(tov_write(first.data(), first.size(), &out.file), 130u);
  EXPECT_EQ(out.memory()->size, 130u);
  // Capacity comes in steps of 128: 130 bytes need two steps, 256. Only a lower bound is checked,
  // since growth may reserve more.
  EXPECT_GE(out.memory()->capacity, 256u);
  EXPECT_EQ(out.memory()->capacity % 128, 0u);

  // A file being written may seek past its end. One byte written at 300 makes the size 301, which
  // needs three steps of 128, and offsets 130 to 299 must be filled with zeros.
  ASSERT_EQ(tov_seek(&out.file, 300, SEEK_SET), 0);
  EXPECT_EQ(tov_write("Z", 1, &out.file), 1u);
  EXPECT_EQ(out.memory()->size, 301u);
  EXPECT_GE(out.memory()->capacity, 384u);
  EXPECT_EQ(out.memory()->capacity % 128, 0u);
  // Fetched only after the last growing write, because growth may move the buffer.
  const tov_byte *b = out.memory()->buffer;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b), 130), first);
  for (int i = 130; i < 300; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[300], 'Z');

  // Growth is geometric: many small writes do not reallocate each time.
  std::vector<tov_byte *> buffers;
  for (int i = 0; i < 10000; ++i) {
    tov_write("x", 1, &out.file);
    if (buffers.empty() || buffers.back() != out.memory()->buffer)
      buffers.push_back(out.memory()->buffer);
  }
  // Steps of a fixed 128 bytes would grow the buffer about 78 times for these 10000 bytes. Only
  // moves to a new address are counted, not growth in place.
  EXPECT_LT(buffers.size(), 20u);
  EXPECT_EQ(out.memory()->size, 10301u);
}

TEST(MemoryFileTest, FailedGrowthLeavesNoBuffer) {
  OutputFile out;
  ASSERT_EQ(tov_write("abc", 3, &out.file), 3u);
  tov_clear_error();
  // A seek far past the end of a file being written grows it; this growth cannot succeed.
  EXPECT_EQ(tov_seek(&out.file, file_ptr{1} << 60, SEEK_SET), -1);
  // A failed growth also loses what was there before: "abc" is gone and the file is empty.
  EXPECT_EQ(out.memory()->size, 0u);
  EXPECT_EQ(out.memory()->buffer, nullptr);
  // The file itself stays usable, and the next write at the start allocates a new buffer.
  ASSERT_EQ(tov_seek(&out.file, 0, SEEK_SET), 0);
  EXPECT_EQ(tov_write("abc", 3, &out.file), 3u);
  EXPECT_EQ(out.memory()->size, 3u);
  // The write path: growth to an impossible size gives 0 and no buffer.
  out.file.position = uint64_t{1} << 60;
  out.file.previous_access_kind = 0;
  // The position was set by hand because tov_seek would have tried to grow the file and failed
  // before the write was reached.
  EXPECT_EQ(tov_write("abc", 3, &out.file), 0u);
  EXPECT_EQ(out.memory()->buffer, nullptr);
  EXPECT_EQ(out.memory()->size, 0u);
}  // closing frees the record once and no buffer at all

TEST(MemoryFileTest, ReadOnlyBoundaries) {
  MemoryFile in("0123456789");
  char buffer[16] = {};
  ASSERT_EQ(tov_seek(&in.file, 6, SEEK_SET), 0);
  tov_clear_error();
  // From offset 6 of 10 only four bytes remain. The short count comes with TOV_ERR_TRUNCATED, and
  // the position moves to the end.
  EXPECT_EQ(tov_read(buffer, 8, &in.file), 4u);
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(tov_tell(&in.file), 10);

  // An offset equal to the size is a valid position; 11, one further, is not.
  EXPECT_EQ(tov_seek(&in.file, 10, SEEK_SET), 0);
  EXPECT_EQ(tov_seek(&in.file, 2, SEEK_SET), 0);
  tov_clear_error();
  EXPECT_EQ(tov_seek(&in.file, 11, SEEK_SET), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);
  // The refused seek leaves the position at the end, 10, and not at 2 where it was before. A file
  // open for reading is not grown either.
  EXPECT_EQ(in.file.position, 10u);
  EXPECT_EQ(in.memory()->size, 10u);

  // Going back 20 from 10 would give -10. The seek fails and the position becomes 0, so callers
  // cannot count on the old position after a failure.
  EXPECT_EQ(tov_seek(&in.file, -20, SEEK_CUR), -1);
  EXPECT_EQ(in.file.position, 0u);

  struct stat sb;
  ASSERT_EQ(tov_stat(&in.file, &sb), 0);
  EXPECT_EQ(sb.st_size, 10);
}

TEST(FileLayerTest, RedundantSeeksAreSkippedAndDirectionChangesSeek) {
  MemoryFile f(pattern(64), TOV_ACCESS_READ_WRITE);
  char buffer[8];
  // The counter is shared by the tests in this program, so it is reset before use.
  seeks = 0;
  ASSERT_EQ(tov_read(buffer, 8, &f.file), 8u);
  // After reading 8 bytes the position is 8, so both requests name the place the file is already
  // at and never reach bseek.
  EXPECT_EQ(tov_seek(&f.file, 0, SEEK_CUR), 0);
  EXPECT_EQ(tov_seek(&f.file, 8, SEEK_SET), 0);
  EXPECT_EQ(seeks, 0);

  // A write after a read, and a read after a write, each seek for real first.
  EXPECT_EQ(tov_write("XY", 2, &f.file), 2u);
  EXPECT_EQ(seeks, 1);
  ASSERT_EQ(tov_read(buffer, 2, &f.file), 2u);
  EXPECT_EQ(seeks, 2);
  // The write covered offsets 8 and 9, so the read continues at 10 and gives "kl".
  EXPECT_EQ(std::string(buffer, 2), pattern(12).substr(10, 2));
  EXPECT_EQ(f.memory()->buffer[8], 'X');
  EXPECT_EQ(tov_tell(&f.file), 12);
}

TEST(FileLayerTest, ArchiveMemberBounds) {
  std::string data = pattern(200);
  MemoryFile container(data);
  // Blanks keep the header from ending in "Z\n" until the last two bytes are changed further down.
  std::string raw(60, ' ');
  tov_member_header header{};
  header.raw = raw.data();
  header.size = 60;
  // The member has no stream of its own. Its reads and seeks go to the container with
  // member_offset added, so its offset 0 is the container's offset 100.
  tov member{};
  member.container_archive = &container.file;
  member.member_offset = 100;
  member.member_data = &header;

  char buffer[128];
  ASSERT_EQ(tov_seek(&member, 0, SEEK_SET), 0);
  EXPECT_EQ(container.file.position, 100u);
  EXPECT_EQ(tov_tell(&member), 0);

  ASSERT_EQ(tov_seek(&member, 40, SEEK_SET), 0);
  // From 40 in a member of 60 bytes only 20 are left. The request is cut there although the
  // container goes on to 200, so a read cannot run into what follows the member.
  EXPECT_EQ(tov_read(buffer, 100, &member), 20u);
  EXPECT_EQ(std::string(buffer, 20), data.substr(140, 20));

  ASSERT_EQ(tov_seek(&member, 60, SEEK_SET), 0);
  tov_clear_error();
  // At the member's end a read is an error, -1, and not a count of 0.
  EXPECT_EQ(tov_read(buffer, 1, &member), static_cast<tov_size_type>(-1));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);

  container.file.position = 50;  // before the member's data
  tov_clear_error();
  EXPECT_EQ(tov_read(buffer, 1, &member), static_cast<tov_size_type>(-1));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);

  // The readable size: the member size, or eight times the container's size for a
  // member whose header ends in "Z\n".
  EXPECT_EQ(tov_readable_size(&member), 60u);
  header.size = 5000;
  // A stated size of 5000 is more than the whole container holds, so the container's 200 bytes are
  // the limit.
  EXPECT_EQ(tov_readable_size(&member), 200u);
  raw[58] = 'Z';
  raw[59] = '\n';
  // Zero means that no size is cached, so the next call works it out again.
  container.file.cached_size = 0;
  // The limit is now 8 * 200 = 1600, still below the stated 5000. A stated 900 is below the limit
  // and is returned as it is.
  EXPECT_EQ(tov_readable_size(&member), 1600u);
  header.size = 900;
  EXPECT_EQ(tov_readable_size(&member), 900u);
}

TEST(FileLayerTest, ArchiveMemberBoundsOverAMappedFile) {
  // The same bounds when the container is a regular file served by its mapping, for
  // members inside the mapped bytes and across the file's last page (read through it).
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::string data = pattern(5 * page);
  const std::string path =
      testrun::write_file(testrun::scratch_dir("member-bounds") + "/container", data);
  tov *container = tov_open_for_reading(path.c_str(), "binary");
  ASSERT_NE(container, nullptr);
  std::string raw(60, ' ');
  tov_member_header header{};
  header.raw = raw.data();
  header.size = 60;
  tov member{};
  member.container_archive = container;
  member.member_data = &header;
  // The first member lies inside one page, the second has 30 bytes on each side of a page
  // boundary, and the third ends exactly at the end of the file.
  for (uint64_t offset : {uint64_t{100}, 2 * page - 30, 5 * page - 60}) {
    member.member_offset = offset;
    char buffer[128];
    ASSERT_EQ(tov_seek(&member, 40, SEEK_SET), 0) << offset;
    EXPECT_EQ(tov_read(buffer, 100, &member), 20u) << offset;
    EXPECT_EQ(std::string(buffer, 20), data.substr(offset + 40, 20)) << offset;
    EXPECT_EQ(tov_tell(&member), 60) << offset;
    tov_clear_error();
    // For the first two offsets the container has more bytes here, so it is the member's own end
    // that refuses the read.
    EXPECT_EQ(tov_read(buffer, 1, &member), static_cast<tov_size_type>(-1)) << offset;
    EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION) << offset;
    ASSERT_EQ(tov_seek(&member, 0, SEEK_SET), 0) << offset;
    EXPECT_EQ(tov_read(buffer, 60, &member), 60u) << offset;
    EXPECT_EQ(std::string(buffer, 60), data.substr(offset, 60)) << offset;
  }
  // A count above zero shows that the mapping was really used. It must fall back to 0 once the
  // container is closed.
  EXPECT_NE(tov_cache_mapped_bytes(), 0u);
  EXPECT_TRUE(tov_close(container));
  EXPECT_EQ(tov_cache_mapped_bytes(), 0u);
}

TEST(FileLayerTest, EmptyFileSizeIsCachedAsUnknown) {
  MemoryFile empty("");
  stats = 0;
  EXPECT_EQ(tov_underlying_file_size(&empty.file), 0u);
  // A cached 0 would look like no size at all, so an empty file stores 1 as a marker while the
  // function still returns 0. The second query uses the marker, which is why one stat is enough.
  EXPECT_EQ(empty.file.cached_size, 1u);
  EXPECT_EQ(tov_underlying_file_size(&empty.file), 0u);
  EXPECT_EQ(stats, 1);
  EXPECT_EQ(tov_readable_size(&empty.file), 0u);

  MemoryFile full(pattern(77));
  EXPECT_EQ(tov_underlying_file_size(&full.file), 77u);
  EXPECT_EQ(tov_modification_time(&full.file), 0);
}

TEST(FileLayerTest, NoOperationsMeansInvalidOperation) {
  // The zeroed structure has a null io_ops. Read, write, seek, stat and mmap must report failure,
  // while tell, flush and the size query give 0.
  tov bare{};
  char buffer[4];
  tov_clear_error();
  EXPECT_EQ(tov_read(buffer, 4, &bare), static_cast<tov_size_type>(-1));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_EQ(tov_write(buffer, 4, &bare), static_cast<tov_size_type>(-1));
  EXPECT_EQ(tov_seek(&bare, 0, SEEK_SET), -1);
  EXPECT_EQ(tov_tell(&bare), 0);
  EXPECT_EQ(tov_flush(&bare), 0);
  struct stat sb;
  EXPECT_EQ(tov_stat(&bare, &sb), -1);
  EXPECT_EQ(tov_underlying_file_size(&bare), 0u);
  void *base;
  size_t length;
  EXPECT_EQ(tov_mmap(&bare, nullptr, 4, 0, 0, 0, &base, &length), MAP_FAILED);
}

TEST(FileLayerTest, OutputTimestamp) {
  struct Case {
    const char *epoch;
    int64_t now, expected;
  };
  // The prefix picks the base: "0x10" is 16 and "010" is octal 8. A variable that is set but empty
  // or not a number gives 0; only an unset one gives back the caller's time.
  const Case kCases[] = {
      {"0x10", 5, 16},   {"", 5, 0},     {"010", 5, 8},
      {"1234", 5, 1234}, {"junk", 5, 0}, {nullptr, 77, 77},
  };
  for (const Case &c : kCases) {
    if (c.epoch)
      setenv("SOURCE_DATE_EPOCH", c.epoch, 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(tov_output_timestamp(c.now), c.expected) << (c.epoch ? c.epoch : "unset");
  }
  unsetenv("SOURCE_DATE_EPOCH");
  // With the variable unset and a time of 0 the system clock is used, so the result must be a
  // recent time and not 0.
  EXPECT_GT(tov_output_timestamp(0), 1700000000);
}

}  // namespace
