// Debug sections of an ARM relocatable object read with their relocations applied through
// the ARM relocation descriptions (fixtures/reloc/make-fixtures.sh): fields against code
// sections receive those sections' addresses, fields against debug sections stay offsets
// into them, and nothing else changes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/file_fixture.h"
#include "tov/compress.h"
#include "tov/link.h"
#include "tov/tov.h"

namespace {

using Bytes = std::vector<tov_byte>;

class RelocObject {
 public:
  explicit RelocObject(const char *name) {
    std::string path = std::string(TOV_SOURCE_DIR) + "/tests/tov/dwarf/fixtures/reloc/" + name;
    file_.reset(tov_open_for_reading(path.c_str(), nullptr));
    if (file_ && !tov_recognize_format(file_.get(), TOV_FORMAT_OBJECT)) file_.reset();
    if (!file_) return;
    long bytes = file_->target->symbol_array_size(file_.get());
    if (bytes > 0) {
      symbols_.resize(static_cast<size_t>(bytes) / sizeof(asymbol *));
      if (file_->target->read_symbols(file_.get(), symbols_.data()) < 0) symbols_.clear();
    }
  }
  tov *file() { return file_.get(); }
  asymbol **symbols() { return symbols_.data(); }
  Bytes plain(asection *s) {
    tov_byte *buffer = nullptr;
    EXPECT_TRUE(tov_read_whole_section(file(), s, &buffer));
    Bytes out(buffer, buffer + s->size);
    free(buffer);
    return out;
  }
  bool relocated(asection *s, Bytes *out) {
    Bytes buffer(s->size);
    if (!tov_read_section_relocated(file(), s, buffer.data(), symbols())) return false;
    *out = buffer;
    return true;
  }

 private:
  tovtest::FilePtr file_;
  std::vector<asymbol *> symbols_;
};

TEST(RelocatedDebugSections, FieldsAgainstCodeAndDebugSections) {
  RelocObject object("reloc.o");
  ASSERT_NE(object.file(), nullptr);
  tov *file = object.file();
  // Give the code sections addresses, as the DWARF reader does for a relocatable object.
  asection *f = tov_lookup_section(file, ".text.f");
  asection *g = tov_lookup_section(file, ".text.g");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(g, nullptr);
  f->virtual_address = 0x1000;
  g->virtual_address = 0x2000;

  for (const char *name : {".debug_info", ".debug_line", ".debug_ranges"}) {
    SCOPED_TRACE(name);
    asection *s = tov_lookup_section(file, name);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->flags & TOV_SF_HAS_RELOCATIONS);
    Bytes before = object.plain(s);
    Bytes after;
    ASSERT_TRUE(object.relocated(s, &after));

    long size = tov_reloc_array_size(file, s);
    ASSERT_GT(size, 0);
    std::vector<arelent *> relocs(static_cast<size_t>(size) / sizeof(arelent *));
    long count = tov_read_relocs(file, s, relocs.data(), object.symbols());
    ASSERT_GT(count, 0);
    unsigned code = 0;
    Bytes expected = before;
    for (long i = 0; i < count; ++i) {
      const arelent *r = relocs[i];
      ASSERT_STREQ(r->howto->name, "R_ARM_ABS32");
      const asymbol *sym = *r->symbol_slot;
      uint32_t word = static_cast<uint32_t>(tov_get_le32(&before[r->address]));
      if (sym->section == f || sym->section == g) {
        word += static_cast<uint32_t>(sym->value + sym->section->virtual_address);
        ++code;
      } else {
        // Debug sections are their own output sections at 0: offsets into them stay.
        EXPECT_TRUE(sym->section->flags & TOV_SF_DEBUG_INFO) << sym->section->name;
      }
      tov_put_le32(word, &expected[r->address]);
    }
    EXPECT_GT(code, 0u);
    EXPECT_EQ(after, expected);
    // The placements are back: no section keeps a destination of the read.
    for (asection *p = file->sections; p; p = p->next) EXPECT_EQ(p->destination_section, nullptr);
  }
}

TEST(RelocatedDebugSections, ExecutableReadUnchanged) {
  RelocObject object("reloc-emit.elf");
  ASSERT_NE(object.file(), nullptr);
  asection *s = tov_lookup_section(object.file(), ".debug_info");
  ASSERT_NE(s, nullptr);
  Bytes after;
  ASSERT_TRUE(object.relocated(s, &after));
  EXPECT_EQ(after, object.plain(s));
}

}  // namespace
