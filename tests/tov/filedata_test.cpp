// Reading file data into temporary and persistent buffers (mapped from four pages on),
// with the size checks against the file, and the generic section-contents reader.

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/run.h"
#include "tests/tov/message_fixture.h"
#include "tov/tov.h"

namespace {

// Checks the bytes, lengths and errors that come back when file data is read into mapped,
// allocated or caller-owned memory. The data comes from pattern, where i * 7 alone would repeat
// every 256 bytes and the i / 251 term makes neighbouring pages differ, so a read from the wrong
// page is noticed. The fixture writes and opens a new file for each of its tests, while the later
// tests work on memory output, a mapped file and a memory image. The mapped-section test also
// installs global hooks that record mappings and release them on close, and it resets those hooks
// and their records itself.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

using tovtest::collect;
using tovtest::messages;

// Each test works in a scratch directory named after itself, and data_ keeps a copy of the file's
// bytes to compare against.
class FileDataTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string dir =
        testrun::scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    // Large enough for a five-page request at a small offset, such as 100. The extra 123 bytes put
    // the end of the file off a page boundary.
    size_ = 6 * tov_page_size + 123;
    data_ = pattern(size_);
    path_ = testrun::write_file(dir + "/data.bin", data_);
    file_ = tov_open_for_reading(path_.c_str(), "binary");
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp fails, so file_ may still be null here.
    if (file_) EXPECT_TRUE(tov_close(file_));
  }
  std::string path_, data_;
  size_t size_ = 0;
  tov *file_ = nullptr;
};

TEST_F(FileDataTest, TemporaryReadsMapLargeAndCopySmall) {
  ASSERT_EQ(tov_seek(file_, 100, SEEK_SET), 0);
  void *data = nullptr, *base = nullptr;
  size_t size = 5 * tov_page_size;
  ASSERT_TRUE(_tov_mmap_read_temporary(&data, &size, &base, file_, false));
  // A mapping has to start on a page boundary, and offset 100 is not one, so data points inside
  // the mapping. It is base, together with the updated size, that must be handed to the release
  // call.
  EXPECT_NE(base, data);
  EXPECT_GE(size, 5 * tov_page_size);  // the mapping's length
  EXPECT_EQ(memcmp(data, data_.data() + 100, 5 * tov_page_size), 0);
  _tov_munmap_temporary(base, size);

  ASSERT_EQ(tov_seek(file_, 7, SEEK_SET), 0);
  // The pointer is an input as well: a non-null value is taken as the caller's own buffer, so it
  // has to be cleared to ask for new memory.
  data = nullptr;
  size = 100;
  ASSERT_TRUE(_tov_mmap_read_temporary(&data, &size, &base, file_, false));
  EXPECT_EQ(base, data);
  // A size of 0 tells that base is allocated memory and not a mapping. The same release call
  // accepts both kinds, so the pair must be passed on unchanged.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(memcmp(data, data_.data() + 7, 100), 0);
  _tov_munmap_temporary(base, size);

  // Into the caller's buffer: nothing to release.
  char buffer[64];
  data = buffer;
  size = sizeof buffer;
  ASSERT_TRUE(_tov_mmap_read_temporary(&data, &size, &base, file_, false));
  EXPECT_EQ(data, buffer);
  EXPECT_EQ(base, nullptr);
  // The previous read began at 7 and took 100 bytes, so this one continues at 107.
  EXPECT_EQ(memcmp(buffer, data_.data() + 107, sizeof buffer), 0);
}

TEST_F(FileDataTest, SizesBeyondTheFileAreRefusedBeforeAllocating) {
  ASSERT_EQ(tov_seek(file_, 0, SEEK_SET), 0);
  tov_clear_error();
  // One byte more than the whole file holds is enough to be refused.
  EXPECT_EQ(_tov_alloc_and_read(file_, size_ + 1, size_ + 1), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);

  void *data = nullptr, *base = nullptr;
  // A request of 2^40 bytes must fail on the comparison with the file's size, leaving data null.
  size_t size = size_t{1} << 40;
  tov_clear_error();
  EXPECT_FALSE(_tov_mmap_read_temporary(&data, &size, &base, file_, false));
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);
  EXPECT_EQ(data, nullptr);

  // A mapping that would run past the end of the file.
  ASSERT_EQ(tov_seek(file_, static_cast<file_ptr>(size_ - 10), SEEK_SET), 0);
  void *map_base;
  size_t map_length;
  tov_clear_error();
  EXPECT_EQ(_tov_mmap_at_position(file_, 5 * tov_page_size, &map_base, &map_length), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_TRUNCATED);

  // A short read releases what it allocated.
  auto *small = static_cast<char *>(_tov_alloc_and_read(file_, 10, 10));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(std::string(small, 10), data_.substr(size_ - 10));
  EXPECT_EQ(_tov_alloc_and_read(file_, 10, 10), nullptr);
}

TEST_F(FileDataTest, PersistentDataLivesUntilTheFileIsDestroyed) {
  std::vector<const char *> pieces;
  for (int i = 0; i < 3; ++i) {
    // Offsets 0, 10 and 20 fall in the same page, so the three mappings cover overlapping parts of
    // the file.
    ASSERT_EQ(tov_seek(file_, 10 * i, SEEK_SET), 0);
    auto *p = static_cast<const char *>(_tov_map_persistent(file_, 5 * tov_page_size));
    ASSERT_NE(p, nullptr);
    pieces.push_back(p);
  }
  ASSERT_EQ(tov_seek(file_, 1, SEEK_SET), 0);
  auto *small = static_cast<const char *>(_tov_map_persistent(file_, 16));
  ASSERT_NE(small, nullptr);
  // Compared only after all the requests were made, so a later one that disturbed an earlier piece
  // would be caught.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(memcmp(pieces[i], data_.data() + 10 * i, 5 * tov_page_size), 0);
  EXPECT_EQ(memcmp(small, data_.data() + 1, 16), 0);
  EXPECT_NE(file_->mapped_pages, nullptr);
}  // closing unmaps them and frees the records

TEST_F(FileDataTest, GenericSectionReader) {
  asection section{};
  section.name = ".data";
  section.owner = file_;
  section.size = 40;
  section.file_offset = 1000;
  char buffer[64];
  // Offset 8 plus 32 bytes ends exactly at the section's size of 40. In the file the range begins
  // at 1000 + 8 = 1008.
  ASSERT_TRUE(_tov_generic_get_section_contents(file_, &section, buffer, 8, 32));
  EXPECT_EQ(std::string(buffer, 32), data_.substr(1008, 32));
  EXPECT_TRUE(_tov_generic_get_section_contents(file_, &section, buffer, 0, 0));

  struct Case {
    file_ptr offset;
    tov_size_type count;
  };
  // In turn: a range ending at 41, a start beyond the end, a negative offset, and a count so large
  // that 1 + count wraps to 0 and would pass a check on the plain sum.
  const Case kRefused[] = {{8, 33}, {41, 1}, {-1, 2}, {1, ~tov_size_type{0}}};
  for (const Case &c : kRefused) {
    tov_clear_error();
    EXPECT_FALSE(_tov_generic_get_section_contents(file_, &section, buffer, c.offset, c.count));
    EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  }

  // Compressed contents are not the generic reader's to give.
  section.compression_state = TOV_COMPRESSION_ZLIB_ON_READ;
  messages.clear();
  // The hook is global to the library, so the previous one goes back right after the single call
  // whose message is wanted.
  tov_error_handler_type previous = tov_install_error_hook(collect);
  EXPECT_FALSE(_tov_generic_get_section_contents(file_, &section, buffer, 0, 4));
  tov_install_error_hook(previous);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_EQ(messages,
            std::vector<std::string>{path_ + ": unable to get decompressed section .data"});

  // A file being read is bounded by the size the section had before any change.
  section.compression_state = 0;
  section.original_size = 8;
  // Nine bytes would fit the current size of 40, but the limit is now 8.
  EXPECT_FALSE(_tov_generic_get_section_contents(file_, &section, buffer, 0, 9));
  EXPECT_TRUE(_tov_generic_get_section_contents(file_, &section, buffer, 0, 8));
}

// Follows a file without a stream from no access, through memory output, to reading. The new file
// takes its target from the template, and reopening runs format recognition on the six bytes
// written.
TEST(NamedFileTest, MemoryOutputReopenedForReading) {
  tov *templ = _tov_new_file_object();
  ASSERT_NE(templ, nullptr);
  ASSERT_NE(tov_find_target("binary", templ), nullptr);
  tov *f = tov_new_named_file("image", templ);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->target, templ->target);
  EXPECT_EQ(f->format, TOV_FORMAT_OBJECT);
  EXPECT_EQ(f->access_mode, TOV_ACCESS_NONE);
  ASSERT_TRUE(tov_switch_to_memory_output(f));
  EXPECT_EQ(tov_write("abcdef", 6, f), 6u);
  EXPECT_TRUE(tov_reopen_memory_output_for_reading(f));
  EXPECT_EQ(f->access_mode, TOV_ACCESS_READ);
  // The position is not checked here: recognition has read the image since the reset,
  // and a failed recognition leaves the position where the last candidate put it.
  EXPECT_TRUE(f->implicit_target);
  char buffer[8];
  ASSERT_EQ(tov_seek(f, 0, SEEK_SET), 0);
  // Asks for 8 bytes and gets the 6 that exist; a short read is reported through the count.
  EXPECT_EQ(tov_read(buffer, 8, f), 6u);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  tov_clear_error();
  EXPECT_FALSE(tov_reopen_memory_output_for_reading(f));  // no longer being written
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_TRUE(tov_close(f));
  // Closing f does not release the template, which is an object of its own.
  _tov_destroy_file_object(templ);
}


// Stands in for the ELF back end's section data: where each mapped section's contents are.
struct Recorded {
  asection *section;
  // Passed to the release call together with length, where 0 stands for contents that were read
  // into memory and not mapped.
  void *base;
  size_t length;
};
std::vector<Recorded> recorded;
int released;
bool record_mapping(asection *section, void *base, size_t length) {
  recorded.push_back({section, base, length});
  return true;
}
// Finds the memory by the section's address, and counts the call even if nothing was recorded for
// it.
void release_mapping(asection *section) {
  for (const Recorded &r : recorded)
    if (r.section == section) _tov_munmap_temporary(r.base, r.length);
  ++released;
}

TEST(MappedSectionTest, ContentsAreMappedOrReadAndReleasedWithTheFile) {
  std::string dir = testrun::scratch_dir("MappedSectionTest");
  std::string data = pattern(6 * tov_page_size);
  std::string path = testrun::write_file(dir + "/elfish.bin", data);
  _tov_section_mapping_hooks = {record_mapping, release_mapping};
  recorded.clear();
  released = 0;

  // An ELF-flavoured file: the generic reader maps the contents.
  tov *file = tov_open_for_reading(path.c_str(), "binary");
  ASSERT_NE(file, nullptr);
  // Static because files keep a pointer to it. It copies the binary target and changes only the
  // flavour, which is what brings the recording hooks into use.
  static tov_target elfish = *file->target;
  elfish.flavour = TOV_FLAVOUR_ELF;
  file->target = &elfish;
  asection *section = tov_add_section_with_flags(file, ".debug_info", TOV_SF_FILE_DATA);
  ASSERT_NE(section, nullptr);
  section->size = 3 * tov_page_size;
  section->file_offset = 100;
  section->contents_mapped = 1;
  // With contents_mapped set and no buffer given, the result is placed in section->contents.
  ASSERT_TRUE(_tov_generic_get_section_contents(file, section, nullptr, 0, section->size));
  ASSERT_NE(section->contents, nullptr);
  EXPECT_EQ(memcmp(section->contents, data.data() + 100, section->size), 0);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_GT(recorded[0].length, 0u);
  // A mapped section cannot also be read into a buffer.
  char buffer[4];
  EXPECT_FALSE(_tov_generic_get_section_contents(file, section, buffer, 0, 4));
  EXPECT_TRUE(tov_close(file));
  EXPECT_EQ(released, 1);

  // A file that cannot be mapped: the contents are read into memory of their own.
  tov *image = _tov_open_memory_image("image", "binary", data.data(), 5000);
  ASSERT_NE(image, nullptr);
  image->target = &elfish;
  section = tov_add_section_with_flags(image, ".debug_line", TOV_SF_FILE_DATA);
  ASSERT_NE(section, nullptr);
  section->size = 64;
  section->file_offset = 4000;
  section->contents_mapped = 1;
  ASSERT_TRUE(_tov_generic_get_section_contents(image, section, nullptr, 0, 64));
  EXPECT_EQ(memcmp(section->contents, data.data() + 4000, 64), 0);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].length, 0u);
  EXPECT_TRUE(tov_close(image));
  EXPECT_EQ(released, 2);
  _tov_section_mapping_hooks = {};
}

}  // namespace
