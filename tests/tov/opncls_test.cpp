// The per-file object: creation, opening by name, by descriptor, on a stream, through
// caller-supplied callbacks and in memory; renaming; closing with the execute-bit fix;
// the per-file pool.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/run.h"
#include "tov/tov.h"

namespace {

// A file that cannot be opened gives the text "<missing>", so a comparison fails with a readable
// message. The file is read in chunks of up to 256 bytes until fread returns 0.
std::string read_all(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return "<missing>";
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

// Returns as many bytes as the object delivered, which may be fewer than n: the buffer starts at n
// bytes and is cut to the count. Failure is -1 cast to the unsigned size type, a huge value, so it
// has to be caught before the resize.
std::string read_from(tov *file, size_t n) {
  std::string out(n, '\0');
  tov_size_type got = tov_read(out.data(), n, file);
  if (got == static_cast<tov_size_type>(-1)) return "<failed>";
  out.resize(got);
  return out;
}

// F_GETFD changes nothing and fails on a closed descriptor. The system reuses freed numbers, so
// ask before anything else is opened.
bool descriptor_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Each test gets a scratch directory named after itself and a 16-byte file in which the character
// at offset n is the hex digit n. The text a read returns therefore shows where it started.
class OpenTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testrun::scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    path_ = testrun::write_file(dir_ + "/in.bin", "0123456789abcdef");
  }
  std::string dir_, path_;
};

TEST_F(OpenTest, NewObjectsHaveConsecutiveIdsAndAPool) {
  tov *a = _tov_new_file_object();
  tov *b = _tov_new_file_object();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // This holds while nothing creates another object between the two calls above.
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(a->architecture, &unknown_arch_record);
  EXPECT_EQ(a->plugin_fd, -1);
  EXPECT_NE(a->pool, nullptr);
  EXPECT_EQ(a->section_table.size, 13u);
  EXPECT_EQ(a->format, TOV_FORMAT_UNKNOWN);
  EXPECT_EQ(a->access_mode, TOV_ACCESS_NONE);

  // The pool: 8-byte granules, counted, zero-filled on request, released back.
  auto *p = static_cast<char *>(tov_pool_alloc(a, 5));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  // The five bytes asked for are counted as one full granule of 8.
  EXPECT_EQ(a->pool_bytes, 8u);
  auto *z = static_cast<unsigned char *>(tov_pool_zalloc(a, 100));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(z[i], 0);
  tov_pool_release(a, p);
  tov_clear_error();
  // 2^63 is one more than a signed 64-bit integer can hold. The request has to end in null and an
  // error, not in a size that wrapped to something small.
  EXPECT_EQ(tov_pool_alloc(a, uint64_t{1} << 63), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NO_MEMORY);
  _tov_destroy_file_object(a);
  _tov_destroy_file_object(b);
}

TEST_F(OpenTest, ByNameReadsAndCloses) {
  // The count may include files opened elsewhere in the process, so the test compares against this
  // starting value and not against zero.
  unsigned open_before = tov_cache_open_count();
  tov *f = tov_open_for_reading(path_.c_str(), "binary");
  ASSERT_NE(f, nullptr) << tov_error_message(tov_get_error());
  EXPECT_STREQ(f->filename, path_.c_str());
  EXPECT_NE(f->filename, path_.c_str());  // a copy
  EXPECT_STREQ(f->target->name, "binary");
  EXPECT_FALSE(f->implicit_target);
  EXPECT_EQ(f->access_mode, TOV_ACCESS_READ);
  EXPECT_TRUE(f->cache_may_close);
  EXPECT_TRUE(f->was_opened);
  EXPECT_EQ(f->io_ops, &_tov_cache_file_ops);
  EXPECT_EQ(tov_cache_open_count(), open_before + 1);
  EXPECT_EQ(read_from(f, 4), "0123");
  ASSERT_EQ(tov_seek(f, 10, SEEK_SET), 0);
  // Six bytes remain after offset 10, so a request for 100 comes back short and is not an error.
  EXPECT_EQ(read_from(f, 100), "abcdef");
  EXPECT_EQ(tov_underlying_file_size(f), 16u);
  EXPECT_TRUE(tov_close(f));
  EXPECT_EQ(tov_cache_open_count(), open_before);
}

TEST_F(OpenTest, FailuresCloseTheDescriptor) {
  // Both error values are cleared first, so a leftover from earlier code cannot satisfy the checks
  // below.
  tov_clear_error();
  errno = 0;
  EXPECT_EQ(tov_open_for_reading((dir_ + "/missing").c_str(), "binary"), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_SYSTEM_CALL);
  EXPECT_EQ(errno, ENOENT);

  int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  tov_clear_error();
  // The descriptor passes to the callee even when the open fails: the target is refused, yet fd is
  // closed on return. A caller must not close it again.
  EXPECT_EQ(tov_open_with_mode(path_.c_str(), "no-such-target", "r", fd), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_TARGET);
  EXPECT_FALSE(descriptor_is_open(fd));

  // fdopen refuses a mode the descriptor does not allow.
  fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tov_open_with_mode(path_.c_str(), "binary", "w", fd), nullptr);
  // The error left by the previous failure was the invalid target one, so this value can come only
  // from the second call.
  EXPECT_EQ(tov_get_error(), TOV_ERR_SYSTEM_CALL);
  EXPECT_FALSE(descriptor_is_open(fd));
}

TEST_F(OpenTest, ModeGivesAccess) {
  struct Case {
    const char *mode;
    tov_access_mode access;
  };
  // A plus sign gives read and write access whatever the letter before it. Under fopen's rules the
  // w modes empty the file, so this table checks access and not contents.
  const Case kCases[] = {
      {"r", TOV_ACCESS_READ},        {"rb", TOV_ACCESS_READ},       {"r+", TOV_ACCESS_READ_WRITE},
      {"w+", TOV_ACCESS_READ_WRITE}, {"a+", TOV_ACCESS_READ_WRITE}, {"w", TOV_ACCESS_WRITE},
      {"a", TOV_ACCESS_WRITE},
  };
  for (const Case &c : kCases) {
    // Passing -1 means there is no descriptor and the file is opened by name.
    tov *f = tov_open_with_mode(path_.c_str(), "binary", c.mode, -1);
    ASSERT_NE(f, nullptr) << c.mode;
    EXPECT_EQ(f->access_mode, c.access) << c.mode;
    EXPECT_TRUE(tov_close_without_writing(f));
  }
}

TEST_F(OpenTest, DescriptorModesFollowTheDescriptor) {
  struct Case {
    int flags;
    tov_access_mode access;
  };
  const Case kCases[] = {
      {O_RDONLY, TOV_ACCESS_READ},
      {O_WRONLY, TOV_ACCESS_WRITE},  // fdopen would refuse "r+" on a write-only descriptor
      {O_RDWR, TOV_ACCESS_READ_WRITE},
  };
  for (const Case &c : kCases) {
    int fd = open(path_.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    tov *f = tov_fdopenr(path_.c_str(), "binary", fd);
    ASSERT_NE(f, nullptr) << c.flags << ": " << tov_error_message(tov_get_error());
    EXPECT_EQ(f->access_mode, c.access);
    EXPECT_FALSE(f->cache_may_close);  // the cache cannot reopen a caller's descriptor
    EXPECT_TRUE(tov_close_without_writing(f));
    // Closing the object closes the caller's descriptor too, so the loop does not call close
    // itself.
    EXPECT_FALSE(descriptor_is_open(fd));
  }
  EXPECT_EQ(read_all(path_), "0123456789abcdef");  // nothing truncated the file

  int fd = open(path_.c_str(), O_WRONLY);
  tov *w = tov_fdopenr(path_.c_str(), "binary", fd);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(tov_seek(w, 4, SEEK_SET), 0);
  EXPECT_EQ(tov_write("XY", 2, w), 2u);
  EXPECT_TRUE(tov_close_without_writing(w));
  // Two bytes written at offset 4 replace "45" and leave the length at 16. The file is read back
  // after the close, when buffered output has reached it.
  EXPECT_EQ(read_all(path_), "0123XY6789abcdef");

  // Opening and closing at once yields a number that was valid a moment ago but no longer refers
  // to an open file.
  fd = open(path_.c_str(), O_RDONLY);
  close(fd);
  tov_clear_error();
  EXPECT_EQ(tov_fdopenr(path_.c_str(), "binary", fd), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_SYSTEM_CALL);
}

TEST_F(OpenTest, WritableDescriptor) {
  int fd = open(path_.c_str(), O_RDONLY);
  tov_clear_error();
  // A read-only descriptor is rejected as an invalid operation, not as a system call failure, and
  // is closed all the same.
  EXPECT_EQ(tov_open_descriptor_writable(path_.c_str(), "binary", fd), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_FALSE(descriptor_is_open(fd));

  fd = open(path_.c_str(), O_RDWR);
  tov *f = tov_open_descriptor_writable(path_.c_str(), "binary", fd);
  ASSERT_NE(f, nullptr);
  // The descriptor allows both directions, but this entry point grants write access alone.
  // tov_fdopenr gives read and write for the same flags.
  EXPECT_EQ(f->access_mode, TOV_ACCESS_WRITE);
  EXPECT_TRUE(tov_close_without_writing(f));
}

TEST_F(OpenTest, OnAStream) {
  FILE *stream = fopen(path_.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  // The name is just a label here: no file called named.bin exists in the test, and the bytes come
  // from the stream.
  tov *f = tov_open_on_stream("named.bin", "binary", stream);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->filename, "named.bin");
  EXPECT_EQ(f->access_mode, TOV_ACCESS_READ);
  EXPECT_FALSE(f->cache_may_close);
  EXPECT_EQ(read_from(f, 3), "012");
  EXPECT_TRUE(tov_close(f));
}

// One object plays two parts: it is the closure given to cb_open and, because cb_open returns it,
// the stream given to the other callbacks. It has to outlive the tov that uses it.
struct CallbackState {
  std::string data;
  int opens = 0, closes = 0;
  bool refuse = false;
};

// Returning null is how the callback reports a refused open. The attempt is counted either way.
void *cb_open(tov *, void *closure) {
  auto *state = static_cast<CallbackState *>(closure);
  ++state->opens;
  return state->refuse ? nullptr : state;
}
file_ptr cb_pread(tov *, void *stream, void *buffer, file_ptr count, file_ptr offset) {
  auto *state = static_cast<CallbackState *>(stream);
  // This test comes first because the subtraction below would go negative for an offset past the
  // end. With 17 bytes, offset 9 and count 100, the result is min(100, 8) = 8.
  if (offset >= static_cast<file_ptr>(state->data.size())) return 0;
  file_ptr n = std::min<file_ptr>(count, static_cast<file_ptr>(state->data.size()) - offset);
  memcpy(buffer, state->data.data() + offset, static_cast<size_t>(n));
  return n;
}
int cb_close(tov *, void *stream) {
  ++static_cast<CallbackState *>(stream)->closes;
  return 0;
}
int cb_stat(tov *, void *stream, struct stat *sb) {
  // The size is the one field filled in, and the one the test reads.
  sb->st_size = static_cast<off_t>(static_cast<CallbackState *>(stream)->data.size());
  return 0;
}

TEST(CallbackOpenTest, ReadsSeeksStatsAndClosesOnce) {
  CallbackState state{"callback-contents"};
  tov *f = tov_open_with_callbacks("cb.o", "binary", cb_open, &state, cb_pread, cb_close, cb_stat);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(state.opens, 1);
  EXPECT_EQ(f->access_mode, TOV_ACCESS_READ);
  EXPECT_EQ(f->io_ops, &_tov_opncls_file_ops);
  EXPECT_EQ(read_from(f, 8), "callback");
  ASSERT_EQ(tov_seek(f, 9, SEEK_SET), 0);
  EXPECT_EQ(read_from(f, 100), "contents");
  // The position moves by the bytes delivered, not by those requested: 9 + 8 = 17.
  EXPECT_EQ(tov_tell(f), 17);
  struct stat sb;
  ASSERT_EQ(tov_stat(f, &sb), 0);
  EXPECT_EQ(sb.st_size, 17);
  // No write callback can be supplied, so writing fails, and the mapping request below is refused
  // as well.
  EXPECT_EQ(tov_write("x", 1, f), static_cast<tov_size_type>(-1));
  void *base;
  size_t length;
  EXPECT_EQ(tov_mmap(f, nullptr, 4, 0, 0, 0, &base, &length), MAP_FAILED);

  // A member shares the archive's stream and does not close it.
  tov *member = _tov_new_member_object(f);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->stream, f->stream);
  EXPECT_EQ(member->container_archive, f);
  // The member goes first, while the archive that owns the shared stream is still open.
  EXPECT_TRUE(tov_close_without_writing(member));
  EXPECT_EQ(state.closes, 0);

  EXPECT_TRUE(tov_close(f));
  EXPECT_EQ(state.closes, 1);

  state.refuse = true;
  EXPECT_EQ(tov_open_with_callbacks("cb.o", "binary", cb_open, &state, cb_pread, cb_close, cb_stat),
            nullptr);
}

TEST(MemoryOutputTest, SwitchWriteAndClose) {
  tov *f = _tov_new_file_object();
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(tov_switch_to_memory_output(f));
  EXPECT_EQ(f->access_mode, TOV_ACCESS_WRITE);
  EXPECT_EQ(f->io_ops, &_tov_memory_file_ops);
  EXPECT_EQ(tov_write("data", 4, f), 4u);
  tov_clear_error();
  // The object already has write access from the first switch, so a second one is refused.
  EXPECT_FALSE(tov_switch_to_memory_output(f));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);

  // Members of an in-memory archive cannot be made.
  tov_clear_error();
  EXPECT_EQ(_tov_new_member_object(f), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_MALFORMED_ARCHIVE);
  EXPECT_TRUE(tov_close_without_writing(f));

  // The length is 6, which leaves out the literal's terminating zero, and reading 10 bytes stops
  // there.
  tov *image = _tov_open_memory_image("image", "binary", "abcdef", 6);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(read_from(image, 10), "abcdef");
  EXPECT_TRUE(tov_close(image));
}

TEST_F(OpenTest, Renaming) {
  tov *f = tov_open_for_reading(path_.c_str(), "binary");
  ASSERT_NE(f, nullptr);
  const char *name = tov_set_filename(f, "renamed");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(f->filename, "renamed");
  EXPECT_FALSE(f->cache_may_close);  // the cache could not reopen it by the new name
  EXPECT_TRUE(tov_close(f));

  f = tov_open_for_reading(path_.c_str(), "binary");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_from(f, 2), "01");
  // With its stream closed, the object needs its file name to reopen, so the rename below has to
  // be refused and the old name kept.
  ASSERT_TRUE(tov_cache_close_stream(f));
  EXPECT_TRUE(f->flags & TOV_FILE_CLOSED_BY_CACHE);
  tov_clear_error();
  EXPECT_EQ(tov_set_filename(f, "elsewhere"), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_STREQ(f->filename, path_.c_str());
  // The position survives the forced close: two bytes were read before it, so reading resumes at
  // offset 2.
  EXPECT_EQ(read_from(f, 3), "234");  // reopened by its own name
  EXPECT_TRUE(tov_close(f));
}

TEST_F(OpenTest, WrittenExecutableBecomesExecutable) {
  std::string out = dir_ + "/prog";
  // The mask is process-wide and affects the expected mode, so it is fixed here and stays in force
  // until after the close.
  mode_t saved = umask(022);
  tov *f = tov_open_for_writing(out.c_str(), "binary");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->access_mode, TOV_ACCESS_WRITE);
  // The literal is split because E is a hex digit: written as one string, the escape would swallow
  // it.
  EXPECT_EQ(tov_write("\x7f"
                      "ELF",
                      4, f),
            4u);
  // This sets a known mode with no execute bits while the file is still open. The flag on the next
  // line must also be set before the close, which acts on it.
  ASSERT_EQ(chmod(out.c_str(), 0600), 0);
  f->flags |= TOV_FILE_EXECUTABLE;
  EXPECT_TRUE(tov_close_without_writing(f));
  umask(saved);
  struct stat sb;
  ASSERT_EQ(stat(out.c_str(), &sb), 0);
  // Mask 022 removes no execute bits, so all three are added: 0600 | 0111 = 0711.
  EXPECT_EQ(sb.st_mode & 0777, 0711u);
  EXPECT_EQ(read_all(out),
            "\x7f"
            "ELF");

  // Not an executable: the mode stays as it was.
  f = tov_open_for_writing(out.c_str(), "binary");
  ASSERT_NE(f, nullptr);
  // chmod ignores the umask, so the starting mode is exact even though the saved mask is back.
  ASSERT_EQ(chmod(out.c_str(), 0600), 0);
  EXPECT_TRUE(tov_close_without_writing(f));
  ASSERT_EQ(stat(out.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(OpenTest, DiscardingCachedDataKeepsTheName) {
  tov *f = tov_open_for_reading(path_.c_str(), "binary");
  ASSERT_NE(f, nullptr);
  // The count is set by hand, with no sections behind it, so that the reset to zero can be seen.
  f->section_count = 3;
  ASSERT_TRUE(_tov_generic_discard_cached_data(f));
  EXPECT_EQ(f->pool, nullptr);
  EXPECT_EQ(f->sections, nullptr);
  EXPECT_EQ(f->section_count, 0u);
  // The name must stay valid after the pool is gone, since the object is still open and in use.
  EXPECT_STREQ(f->filename, path_.c_str());
  EXPECT_TRUE(_tov_generic_discard_cached_data(f));  // nothing left to discard
  // Discarding leaves the stream usable, and reading starts at offset 0 as nothing was read
  // before.
  EXPECT_EQ(read_from(f, 2), "01");
  EXPECT_TRUE(tov_close_without_writing(f));
}

}  // namespace
