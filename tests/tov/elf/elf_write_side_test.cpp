// The writing halves of ELF notes and attributes: core-file notes byte by byte and read
// back by the note reader, and attributes copied into an output without a processor
// vendor.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/elf/elf_fixture.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-notes.h"

namespace {

using elftest::FilePtr;
using elftest::fixture;
using elftest::open_as;

// The explicit length keeps the zero bytes that notes are full of; building the string from the
// pointer alone would stop at the first one. The size must not be negative, since the cast would
// turn it into a huge count.
std::string bytes_of(const char *buffer, int size) {
  return std::string(buffer, static_cast<size_t>(size));
}

// Least significant byte first, whatever the host's own order: 0x400 becomes 00 04 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// Takes the same bytes as le32 but fills the string from its end, so 0x46494c45 becomes 46 49 4c
// 45.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[3 - i] = static_cast<char>(v >> (8 * i));
  return s;
}

// With no target named, the file opens with the ARM back end; tests that want the generic one pass
// "elf32-little" for the same fixture. The result can be null, so callers assert on it first.
FilePtr little_object() { return open_as(fixture("sections-arm.o"), TOV_FORMAT_OBJECT); }

TEST(CoreNoteWriters, AppendedNotesByteByByte) {
  FilePtr f = little_object();
  ASSERT_NE(f, nullptr);
  int size = 0;
  char *buffer = tov_elf_append_note(f.get(), nullptr, &size, "CORE", 1, "abcde", 5);
  ASSERT_NE(buffer, nullptr);
  // Both sizes in the header are unpadded: namesz 5 counts the NUL of "CORE", descsz 5 is the data
  // alone. The padding to a multiple of 4 shows only in the bytes, giving 12 + 8 + 8 = 28, where
  // the next note starts.
  EXPECT_EQ(bytes_of(buffer, size), le32(5) + le32(5) + le32(1) + std::string("CORE\0\0\0\0", 8) +
                                        std::string("abcde\0\0\0", 8));
  // A second note goes after the first; one without a name has namesz 0 and no name.
  buffer = tov_elf_append_note(f.get(), buffer, &size, nullptr, 7, "xy", 2);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(size, 28 + 16);
  EXPECT_EQ(bytes_of(buffer + 28, 16), le32(0) + le32(2) + le32(7) + std::string("xy\0\0", 4));
  free(buffer);
}

TEST(CoreNoteWriters, BigEndianHeaderNumbers) {
  FilePtr f = open_as(std::string(TOV_SOURCE_DIR) + "/tests/tov/arm/fixtures/armeb-v7.o",
                      TOV_FORMAT_OBJECT);
  ASSERT_NE(f, nullptr);
  int size = 0;
  char *buffer = tov_elf_write_file_note(f.get(), nullptr, &size, "ab", 2);
  ASSERT_NE(buffer, nullptr);
  // Only the three header numbers follow the file's byte order; the name and the descriptor are
  // plain bytes in the order given.
  EXPECT_EQ(bytes_of(buffer, size), be32(5) + be32(2) + be32(0x46494c45) +
                                        std::string("CORE\0\0\0\0", 8) + std::string("ab\0\0", 4));
  free(buffer);
}

TEST(CoreNoteWriters, GrownSizeThatDoesNotFitAnIntLeavesTheBuffer) {
  FilePtr f = little_object();
  ASSERT_NE(f, nullptr);
  int size = 0;
  char *buffer = tov_elf_append_note(f.get(), nullptr, &size, "CORE", 1, "a", 1);
  ASSERT_NE(buffer, nullptr);
  const std::string before = bytes_of(buffer, size);
  // A caller whose count is close to the limit: the grown size is computed in 64 bits.
  int big = INT_MAX - 8;
  tov_set_error(TOV_ERR_NONE);
  // This note needs 12 + 8 + 4 = 24 bytes, and INT_MAX - 8 + 24 does not fit an int. The refusal
  // has to come from the count alone, because the real buffer holds just 24 bytes. The result is
  // not assigned to buffer, which would lose the only pointer to it.
  EXPECT_EQ(tov_elf_append_note(f.get(), buffer, &big, "CORE", 1, "a", 1), nullptr);
  EXPECT_EQ(big, INT_MAX - 8);
  EXPECT_EQ(tov_get_error(), TOV_ERR_TOO_BIG);
  // A descriptor near INT_MAX: 12 + 8 + rounded size would wrap a 32-bit sum.
  EXPECT_EQ(tov_elf_append_note(f.get(), buffer, &size, "CORE", 1, "a", INT_MAX - 2), nullptr);
  // A failed append leaves ownership with the caller, so the buffer can still be read here and
  // must be freed below.
  EXPECT_EQ(bytes_of(buffer, size), before);
  free(buffer);
}

TEST(CoreNoteWriters, RegisterNotesByPseudoSectionName) {
  FilePtr f = little_object();
  ASSERT_NE(f, nullptr);
  struct Row {
    const char *section;
    const char *owner;
    uint32_t type;
  };
  const Row rows[] = {{".reg2", "CORE", 2},
                      {".reg-arm-vfp", "LINUX", 0x400},
                      {".reg-xstate", "LINUX", 0x202},
                      {".gdb-tdesc", "GDB", 0xff000000},
                      {".reg-x86-segbases", "FreeBSD", 0x200}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.section);
    int size = 0;
    char *buffer = tov_elf_write_register_note(f.get(), nullptr, &size, row.section, "r", 1);
    ASSERT_NE(buffer, nullptr);
    std::string owner(row.owner);
    // This first NUL is counted in namesz, while those added by the loop are not. "LINUX" has
    // namesz 6 and takes 8 bytes; "GDB" with its NUL is already 4 and gets no padding.
    owner.append(1, '\0');
    while (owner.size() % 4) owner.append(1, '\0');
    EXPECT_EQ(bytes_of(buffer, size), le32(strlen(row.owner) + 1) + le32(1) + le32(row.type) +
                                          owner + std::string("r\0\0\0", 4));
    free(buffer);
  }
  int size = 0;
  EXPECT_EQ(tov_elf_write_register_note(f.get(), nullptr, &size, ".reg-nothing", "r", 1), nullptr);
  // The named writers are the same notes.
  char *a = tov_elf_write_reg_arm_vfp_note(f.get(), nullptr, &size, "r", 1);
  ASSERT_NE(a, nullptr);
  // The type is the third header number, at offset 8 after namesz and descsz.
  EXPECT_EQ(bytes_of(a, size).substr(8, 4), le32(0x400));
  free(a);

  // A FreeBSD back end writes the extended state with its own owner name.
  elf_backend_data freebsd = *elf_backend_of(f.get());
  freebsd.elf_osabi = ELFOSABI_FREEBSD;
  tov_target target = *f->target;
  target.backend_record = &freebsd;
  const tov_target *saved = f->target;
  f->target = &target;
  size = 0;
  char *x = tov_elf_write_reg_xstate_note(f.get(), nullptr, &size, "r", 1);
  // Restored before the assertion, which returns from the test on failure. The file is declared
  // before the local target and so destroyed after it; it would otherwise be closed through a
  // dangling pointer.
  f->target = saved;
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(bytes_of(x, size).substr(12, 8), std::string("FreeBSD\0", 8));
  free(x);
}

TEST(CoreNoteWriters, LinuxProcessInformationLayouts) {
  // The generic back end keeps 32-bit ids; the ARM back ends ask for 16-bit ones.
  FilePtr f = open_as(fixture("sections-arm.o"), TOV_FORMAT_OBJECT, "elf32-little");
  FilePtr arm = little_object();
  ASSERT_NE(f, nullptr);
  ASSERT_NE(arm, nullptr);
  elf_linux_process_info info{};
  info.state = 1;
  info.state_letter = 'S';
  info.nice = 2;
  info.flags = 0x11223344;
  // Chosen not to fit 16 bits: the wide layout must keep 0x10001, while the narrow one keeps only
  // its low half, 0x0001.
  info.uid = 0x10001;
  info.gid = 7;
  info.pid = 100;
  info.ppid = 1;
  info.pgrp = 100;
  info.sid = 99;
  // Sixteen characters fill the note's name field exactly. The copy writes 17 bytes, so the
  // structure's own field needs room for the NUL as well.
  strcpy(info.program_name, "a-name-of-16-chr");
  strcpy(info.arguments, "prog arg");
  int size = 0;
  char *b = tov_elf_write_linux_prpsinfo32(f.get(), nullptr, &size, &info);
  ASSERT_NE(b, nullptr);
  // 32-bit layout with 32-bit ids: 128 bytes after the 20-byte note head.
  ASSERT_EQ(size, 20 + 128);
  // Skips the note head: 12 bytes of header and "CORE" padded to 8.
  std::string d = bytes_of(b, size).substr(20);
  EXPECT_EQ(d.substr(0, 4), std::string("\x01S\x00\x02", 4));
  EXPECT_EQ(d.substr(4, 4), le32(0x11223344));
  EXPECT_EQ(d.substr(8, 8), le32(0x10001) + le32(7));
  EXPECT_EQ(d.substr(16, 16), le32(100) + le32(1) + le32(100) + le32(99));
  EXPECT_EQ(d.substr(32, 16), "a-name-of-16-chr");  // fills its field: no NUL
  EXPECT_EQ(d.substr(48, 9), std::string("prog arg\0", 9));
  free(b);
  size = 0;
  b = tov_elf_write_linux_prpsinfo64(f.get(), nullptr, &size, &info);
  ASSERT_NE(b, nullptr);
  // Eight bytes more than the 32-bit layout: the flags widen from 4 to 8, and 4 bytes of padding
  // before them align them to 8. Everything after the flags moves by 8, so the name goes from 32
  // to 40.
  ASSERT_EQ(size, 20 + 136);
  d = bytes_of(b, size).substr(20);
  EXPECT_EQ(d.substr(4, 4), le32(0));
  EXPECT_EQ(d.substr(8, 8), le32(0x11223344) + le32(0));
  EXPECT_EQ(d.substr(40, 16), "a-name-of-16-chr");
  free(b);
  size = 0;
  b = tov_elf_write_linux_prpsinfo32(arm.get(), nullptr, &size, &info);
  ASSERT_NE(b, nullptr);
  // The two 16-bit ids save 2 bytes each, so 128 becomes 124 and the name moves from 32 to 28.
  ASSERT_EQ(size, 20 + 124);
  d = bytes_of(b, size).substr(20);
  EXPECT_EQ(d.substr(8, 16), std::string("\x01\x00\x07\x00", 4) + le32(100) + le32(1) + le32(100));
  EXPECT_EQ(d.substr(28, 16), "a-name-of-16-chr");
  free(b);
}

TEST(CoreNoteWriters, ProcessNotesGoThroughTheBackEnd) {
  FilePtr f = little_object();
  ASSERT_NE(f, nullptr);
  int size = 0;
  char *b = tov_elf_write_prpsinfo_note(f.get(), nullptr, &size, "prog", "prog -x");
  ASSERT_NE(b, nullptr);
  unsigned char regs[72];
  for (int i = 0; i < 72; ++i) regs[i] = static_cast<unsigned char>(i);
  // Passing the returned buffer and the running size back in places this note behind the first.
  b = tov_elf_write_prstatus_note(f.get(), b, &size, 4242, 11, regs);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(size, (20 + 124) + (20 + 148));
  std::string all = bytes_of(b, size);
  EXPECT_EQ(all.substr(20 + 28, 5), std::string("prog\0", 5));
  EXPECT_EQ(all.substr(20 + 44, 8), std::string("prog -x\0", 8));
  // The first note takes 20 + 124 = 144 bytes; another 20 skip the second note's head, so the
  // offsets below count from its descriptor.
  std::string status = all.substr(144 + 20);
  EXPECT_EQ(status.substr(12, 2), std::string("\x0b\x00", 2));
  EXPECT_EQ(status.substr(24, 4), le32(4242));
  // Each register byte holds its own index, so a shifted or swapped copy would show.
  EXPECT_EQ(status.substr(72, 72), std::string(reinterpret_cast<char *>(regs), 72));
  free(b);

  // The generic back end has no core-note hook: the buffer is freed and NULL returned.
  FilePtr g = open_as(fixture("sections-arm.o"), TOV_FORMAT_OBJECT, "elf32-little");
  ASSERT_NE(g, nullptr);
  size = 0;
  char *n = tov_elf_append_note(g.get(), nullptr, &size, "CORE", 1, "a", 1);
  // The call has taken over n and released it even though it failed, so freeing it here would be a
  // double free; a failed append, by contrast, leaves the buffer to its caller.
  EXPECT_EQ(tov_elf_write_prpsinfo_note(g.get(), n, &size, "p", "a"), nullptr);
}

TEST(AttributeCopy, IntoAnOutputWithoutProcessorVendorKeepsOnlyGnu) {
  FilePtr in = open_as(fixture("readers/attributes.o"), TOV_FORMAT_OBJECT);
  FilePtr out = open_as(fixture("sections-arm.o"), TOV_FORMAT_OBJECT, "elf32-little");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  // The input must really have a processor attribute, or the zeros expected in the output would
  // prove nothing.
  ASSERT_NE(tov_elf_attribute_int(in.get(), ELF_ATTR_VENDOR_PROC, 6), 0u);
  _tov_elf_copy_obj_attributes(in.get(), out.get());
  for (unsigned tag = 2; tag < ELF_ATTR_LOW_TAG_COUNT; ++tag) {
    EXPECT_EQ(tov_elf_attribute_int(out.get(), ELF_ATTR_VENDOR_PROC, tag), 0u) << tag;
    EXPECT_EQ(tov_elf_attribute_int(out.get(), ELF_ATTR_VENDOR_GNU, tag),
              tov_elf_attribute_int(in.get(), ELF_ATTR_VENDOR_GNU, tag))
        << tag;
  }
  // What is written there is the "gnu" subsection alone, and it reads back the same.
  tov_vma size = tov_elf_attributes_section_size(out.get());
  std::string written(size, '\0');
  // A size of zero is accepted, and then there is nothing to write or check.
  if (size)
    tov_elf_set_obj_attr_contents(out.get(), reinterpret_cast<tov_byte *>(written.data()), size);
  if (size) {
    // The format byte is followed by a 4-byte subsection length, which puts the vendor name at
    // offset 5.
    EXPECT_EQ(written[0], 'A');
    EXPECT_EQ(written.substr(5, 4), std::string("gnu\0", 4));
  }
}

}  // namespace

namespace {

std::string dumped(tov *file, asymbol *symbol, int kind) {
  char *text = nullptr;
  size_t length = 0;
  FILE *f = open_memstream(&text, &length);
  file->target->dump_symbol(file, f, symbol, kind);
  // The stream sets text and length reliably only once flushed or closed, so the close must come
  // before the string is built. The buffer then belongs to this function, which frees it.
  fclose(f);
  std::string s(text, length);
  free(text);
  return s;
}

TEST(DumpSymbol, ThreeKindsWithVersions) {
  FilePtr f = open_as(fixture("sym-libv-both.so"), TOV_FORMAT_OBJECT);
  ASSERT_NE(f, nullptr);
  long bytes = f->target->dynamic_symbol_array_size(f.get());
  ASSERT_GT(bytes, 0);
  // The reported size is in bytes and is turned into a number of pointers, with one spare slot.
  std::vector<asymbol *> symbols(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1);
  long count = f->target->read_dynamic_symbols(f.get(), symbols.data());
  ASSERT_GT(count, 0);
  asymbol *bar = nullptr;
  for (long i = 0; i < count; ++i)
    if (symbols[i]->name && std::string(symbols[i]->name) == "bar") bar = symbols[i];
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(dumped(f.get(), bar, 0), "bar");
  std::string shorter = dumped(f.get(), bar, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(shorter.rfind("elf ", 0), 0u);
  std::string full = dumped(f.get(), bar, 2);
  // The section, then the version of the definition (VERS_2, from the version script)
  // and the name; no newline.
  EXPECT_NE(full.find(" .text\t"), std::string::npos) << full;
  EXPECT_NE(full.find("  VERS_2      bar"), std::string::npos) << full;
  // Ending in the last letter of "bar" is what shows that no newline follows the name.
  EXPECT_EQ(full.back(), 'r');
  // A kind outside the three prints nothing, and the closed stream still yields a valid empty
  // buffer.
  EXPECT_EQ(dumped(f.get(), bar, 3), "");
}

}  // namespace
