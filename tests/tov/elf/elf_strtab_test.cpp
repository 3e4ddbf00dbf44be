// The ELF string-table builder: indices, references, tail sharing, snapshots and the
// bytes written.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/tov/file_fixture.h"
#include "tests/tov/elf/elf_fixture.h"
#include "tov/elf/elf-strtab.h"

namespace {

std::vector<int> assertion_lines;
void count_assertions(const char *, ...) { assertion_lines.push_back(0); }

// A builder freed at the end of the test, with soft assertions counted instead of printed.
class StrtabTest : public testing::Test {
 protected:
  void SetUp() override {
    assertion_lines.clear();
    saved_ = tov_install_assert_hook(count_assertions);
    b = _tov_elf_strtab_init();
    ASSERT_NE(b, nullptr);
  }
  void TearDown() override {
    _tov_elf_strtab_free(b);
    tov_install_assert_hook(saved_);
  }
  // The finished table written to a scratch file and read back.
  std::string written() {
    std::string path = tovtest::scratch_file("strtab.bin", "");
    tov *out = tov_open_for_writing(path.c_str(), "binary");
    EXPECT_NE(out, nullptr);
    EXPECT_TRUE(_tov_elf_strtab_write(out, b));
    tov_close_without_writing(out);
    return elftest::read_bytes(path);
  }
  elf_strtab_builder *b = nullptr;

 private:
  tov_assert_handler_type saved_ = nullptr;
};

TEST_F(StrtabTest, EmptyStringIsIndexZeroAndTheEmptyTableOneNul) {
  EXPECT_EQ(_tov_elf_strtab_add_string(b, "", false), 0u);
  EXPECT_EQ(_tov_elf_strtab_entry_count(b), 1u);
  _tov_elf_strtab_finish(b);
  EXPECT_EQ(_tov_elf_strtab_total_size(b), 1u);
  EXPECT_EQ(written(), std::string(1, '\0'));
  EXPECT_TRUE(assertion_lines.empty());
}

TEST_F(StrtabTest, TailsShareTheBytesOfTheirContainer) {
  uint64_t abc = _tov_elf_strtab_add_string(b, "abc", false);
  uint64_t bc = _tov_elf_strtab_add_string(b, "bc", false);
  uint64_t c = _tov_elf_strtab_add_string(b, "c", false);
  _tov_elf_strtab_finish(b);
  EXPECT_EQ(_tov_elf_strtab_total_size(b), 5u);
  EXPECT_EQ(_tov_elf_strtab_final_offset(b, abc), 1u);
  EXPECT_EQ(_tov_elf_strtab_final_offset(b, bc), 2u);
  EXPECT_EQ(_tov_elf_strtab_final_offset(b, c), 3u);
  EXPECT_EQ(written(), std::string("\0abc\0", 5));
  EXPECT_TRUE(assertion_lines.empty());
}

struct PairCase {
  const char *first, *second;
  uint64_t size;
};
// Equal lengths never share; a string only shares with a longer one that ends with it.
const PairCase kPairs[] = {
    {"xbc", "abc", 9},
    {"abc", "abc", 5},
    {"text", "ext", 6},
    {"ab", "abc", 8},
};

TEST_F(StrtabTest, SharingByPairs) {
  for (const PairCase &p : kPairs) {
    SCOPED_TRACE(std::string(p.first) + "/" + p.second);
    elf_strtab_builder *t = _tov_elf_strtab_init();
    uint64_t i1 = _tov_elf_strtab_add_string(t, p.first, true);
    uint64_t i2 = _tov_elf_strtab_add_string(t, p.second, true);
    _tov_elf_strtab_finish(t);
    EXPECT_EQ(_tov_elf_strtab_total_size(t), p.size);
    uint64_t o1 = _tov_elf_strtab_final_offset(t, i1);
    uint64_t o2 = _tov_elf_strtab_final_offset(t, i2);
    const char *s1 = _tov_elf_strtab_string_at(t, i1, nullptr);
    EXPECT_EQ(s1, nullptr);  // every reference was consumed
    EXPECT_LT(o1, p.size);
    EXPECT_LT(o2, p.size);
    _tov_elf_strtab_free(t);
  }
  EXPECT_TRUE(assertion_lines.empty());
}

TEST_F(StrtabTest, RepeatedAddSharesTheIndexAndNeedsTwoReleases) {
  uint64_t first = _tov_elf_strtab_add_string(b, "abc", false);
  EXPECT_EQ(_tov_elf_strtab_add_string(b, "abc", false), first);
  EXPECT_EQ(_tov_elf_strtab_ref_count(b, first), 2u);
  _tov_elf_strtab_drop_ref(b, first);
  _tov_elf_strtab_finish(b);
  EXPECT_EQ(_tov_elf_strtab_final_offset(b, first), 1u);
  EXPECT_EQ(written(), std::string("\0abc\0", 5));
  EXPECT_TRUE(assertion_lines.empty());
}

TEST_F(StrtabTest, UnreferencedStringsAreLeftOut) {
  uint64_t gone = _tov_elf_strtab_add_string(b, "gone", false);
  uint64_t kept = _tov_elf_strtab_add_string(b, "kept", false);
  _tov_elf_strtab_drop_ref(b, gone);
  _tov_elf_strtab_finish(b);
  EXPECT_EQ(_tov_elf_strtab_total_size(b), 6u);
  EXPECT_EQ(_tov_elf_strtab_final_offset(b, kept), 1u);
  EXPECT_EQ(written(), std::string("\0kept\0", 6));
}

TEST_F(StrtabTest, SaveAndRestoreRollBackTheStringsAddedBetween) {
  _tov_elf_strtab_add_string(b, "one", false);
  void *snapshot = _tov_elf_strtab_save_refs(b);
  ASSERT_NE(snapshot, nullptr);
  _tov_elf_strtab_add_string(b, "two", false);
  EXPECT_EQ(_tov_elf_strtab_entry_count(b), 3u);
  _tov_elf_strtab_restore_refs(b, snapshot);
  free(snapshot);
  EXPECT_EQ(_tov_elf_strtab_entry_count(b), 2u);
  EXPECT_EQ(_tov_elf_strtab_add_string(b, "two", false), 2u);
  _tov_elf_strtab_restore_refs(b, nullptr);
  EXPECT_EQ(_tov_elf_strtab_entry_count(b), 1u);
  EXPECT_TRUE(assertion_lines.empty());
}

TEST_F(StrtabTest, MisuseIsReportedAndChangesNothing) {
  uint64_t i = _tov_elf_strtab_add_string(b, "x", false);
  _tov_elf_strtab_add_ref(b, 99);
  _tov_elf_strtab_drop_ref(b, i);
  _tov_elf_strtab_drop_ref(b, i);  // below zero
  EXPECT_EQ(_tov_elf_strtab_ref_count(b, i), 0u);
  EXPECT_EQ(assertion_lines.size(), 2u);
}

TEST_F(StrtabTest, ManyStringsGrowTheIndexArray) {
  std::vector<std::string> names;
  for (int k = 0; k < 1000; ++k) names.push_back("name" + std::to_string(k));
  for (size_t k = 0; k < names.size(); ++k)
    ASSERT_EQ(_tov_elf_strtab_add_string(b, names[k].c_str(), false), k + 1);
  _tov_elf_strtab_finish(b);
  std::string bytes = written();  // the references still held are reported, one each
  EXPECT_EQ(bytes.size(), _tov_elf_strtab_total_size(b));
  EXPECT_EQ(bytes.substr(1, 6), std::string("name0\0", 6));
}

// A text of 2^31 - 1 'a's and its NUL that costs 4 MiB of memory: one 2 MiB block of
// 'a's mapped over and over, the last mapping ending in the NUL. Null when the system
// refuses the mappings.
const char *huge_text(size_t *mapped) {
  const size_t block = 2u << 20, blocks = 1024, total = block * blocks;
  int plain = memfd_create("a", 0), last = memfd_create("a0", 0);
  if (plain < 0 || last < 0) return nullptr;
  std::string bytes(block, 'a');
  bool ok = write(plain, bytes.data(), block) == static_cast<ssize_t>(block);
  bytes.back() = 0;
  ok = ok && write(last, bytes.data(), block) == static_cast<ssize_t>(block);
  void *base =
      ok ? mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
  for (size_t k = 0; base != MAP_FAILED && k < blocks; ++k) {
    void *at = static_cast<char *>(base) + k * block;
    if (mmap(at, block, PROT_READ, MAP_SHARED | MAP_FIXED, k + 1 == blocks ? last : plain, 0) ==
        MAP_FAILED) {
      munmap(base, total);
      base = MAP_FAILED;
    }
  }
  close(plain);
  close(last);
  if (base == MAP_FAILED) return nullptr;
  *mapped = total;
  return static_cast<const char *>(base);
}

// A string whose length with its NUL does not fit 31 bits cannot be added: the add fails
// like an allocation failure instead of storing a wrapped length.
TEST_F(StrtabTest, OverlongStringFailsTheAdd) {
  size_t mapped = 0;
  const char *huge = huge_text(&mapped);
  if (!huge) GTEST_SKIP() << "the 2 GiB text cannot be mapped";
  EXPECT_EQ(_tov_elf_strtab_add_string(b, huge, false), ELF_STRTAB_FAILED);
  EXPECT_EQ(assertion_lines.size(), 1u);
  EXPECT_EQ(_tov_elf_strtab_entry_count(b), 1u);
  _tov_elf_strtab_finish(b);
  EXPECT_EQ(_tov_elf_strtab_total_size(b), 1u);
  _tov_elf_strtab_free(b);
  b = nullptr;
  munmap(const_cast<char *>(huge), mapped);
}

}  // namespace
