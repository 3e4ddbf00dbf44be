// GNU property notes: the section assembled by llvm-mc (fixtures/readers), corrupt and
// unsupported properties, writing, re-encoding for ELF64, and the link-time merge over a
// stand-in for the link information.

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "tests/tov/elf/elf_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/elf/elf-properties-merge.h"
#include "tov/elf/elf-properties.h"

using namespace elftest;

namespace {

using tovtest::messages;

// Appends the bytes lowest first, whatever the host's byte order, so 0x1000 becomes 00 10 00 00.
// The braces build the string from a list of characters, which keeps embedded zero bytes that a C
// string would end at.
std::string u32le(uint32_t v) {
  return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
// Lays out one property as type, data size and data. The size field counts the data before
// padding, so a property without data takes 8 bytes and one with a 4-byte value takes 12. Padding
// is to 4, the ELF32 alignment; an ELF64 descriptor would need 8.
std::string prop(uint32_t type, const std::string &data) {
  std::string p = u32le(type) + u32le(data.size()) + data;
  while (p.size() % 4) p += '\0';
  return p;
}

// The three fields of a property that the tests compare. The stream operator below lets gtest
// print them when two lists differ; the data size comes out in hex too, since std::hex stays in
// force until the end.
struct Listed {
  uint32_t type, datasz;
  uint64_t value;
  bool operator==(const Listed &o) const {
    return type == o.type && datasz == o.datasz && value == o.value;
  }
};
std::ostream &operator<<(std::ostream &os, const Listed &l) {
  return os << "{0x" << std::hex << l.type << ", " << l.datasz << ", 0x" << l.value << std::dec
            << "}";
}
// Copies the file's properties in list order, so comparing the result with an expected vector
// checks the sorting as well as the values. Nodes marked as removed are skipped, which makes a
// property dropped by a merge look absent even while its node is still linked.
std::vector<Listed> listed(tov *file) {
  std::vector<Listed> out;
  for (elf_property_list *n = elf_file_data_of(file)->properties; n; n = n->next)
    if (n->property.pr_kind != ELF_PROPERTY_REMOVED)
      out.push_back({n->property.pr_type, n->property.pr_datasz, n->property.value});
  return out;
}

// A bare readable ELF object of the generic little-endian vector, or of a copy that
// claims a machine (so that processor-range properties are looked at).
struct MachineTarget {
  elf_backend_data backend = elf32_generic_backend;
  tov_target target = elf32_little_target;
  MachineTarget() {
    backend.elf_machine_code = EM_ARM;
    // The target points at the backend inside this same object, so a MachineTarget must not be
    // copied: the copy's target would still refer to the first object's backend.
    target.backend_record = &backend;
  }
};
// Kept at namespace scope because the case table and the files opened with it hold its address,
// which must stay valid while they are in use.
MachineTarget machine_target;

// Sets by hand the fields that opening and recognising a file would fill, so that notes can be
// parsed without a file on disk. The object closes its file when it goes out of scope; copying it
// would close the same file twice.
struct BareFile {
  tov *file;
  explicit BareFile(const tov_target *target = &elf32_little_target, const char *name = "p.o") {
    file = _tov_new_file_object();
    file->target = target;
    file->access_mode = TOV_ACCESS_READ;
    file->format = TOV_FORMAT_OBJECT;
    tov_set_filename(file, name);
    EXPECT_TRUE(tov_elf_alloc_file_data(file, sizeof(elf_file_data)));
  }
  ~BareFile() { tov_close(file); }
  // Wraps a descriptor in a note and hands it to the parser. The descriptor is taken by value
  // because the note needs a writable pointer; that buffer lives only until parse returns, while
  // the property list stays with the file and grows with each further call.
  bool parse(std::string desc, uint32_t type = NT_GNU_PROPERTY_TYPE_0) {
    Elf_Internal_Note note{};
    note.type = type;
    note.descsz = desc.size();
    note.descdata = desc.data();
    return _tov_elf_parse_property_note(file, &note);
  }
};

class Properties : public tovtest::MessageTest {};

TEST_F(Properties, AssembledNotesFillTheSortedList) {
  FilePtr f = open_as(fixture("readers/properties.o"), TOV_FORMAT_OBJECT, "elf32-little");
  ASSERT_NE(f, nullptr);
  // Two notes: the OR-type 0xb0008001 collects 1 and 2; the processor-range property of
  // the first note passes silently in a generic ELF file.
  std::vector<Listed> want = {
      {1, 4, 0x1000}, {2, 0, 0}, {0xb0000001, 4, 3}, {0xb0008000, 4, 1}, {0xb0008001, 4, 3}};
  EXPECT_EQ(listed(f.get()), want);
  uint32_t flags = elf_file_data_of(f.get())->object_flags;
  EXPECT_TRUE(flags & ELF_OBJECT_PROPERTY_BIT1);
  EXPECT_TRUE(flags & ELF_OBJECT_PROPERTY_BIT2);
  EXPECT_TRUE(messages.empty());
}

// One row of the parser test. The list is the state after all descriptors were parsed, while
// last_result is the return value for the last one alone.
struct ParseCase {
  const char *what;
  std::vector<std::string> descs;  // one note each, parsed in order
  const tov_target *target;
  std::vector<Listed> list;
  std::vector<std::string> messages;
  bool last_result;
};

TEST_F(Properties, CorruptAndUnsupportedProperties) {
  // A well-formed 12-byte property that shows what becomes of its neighbours. Placed before or
  // after a bad one, it tells whether the list was emptied or kept: with 2 stray bytes the size is
  // 14 (0xe) and the list ends empty, with 4 stray bytes it is 16 (0x10) and the stack size stays,
  // though both calls return false.
  const std::string stack = prop(1, u32le(0x1000));
  const ParseCase kCases[] = {
      {"descsz 4",
       {std::string(4, '\0')},
       &elf32_little_target,
       {},
       {"warning: p.o: corrupt GNU_PROPERTY_TYPE (5) size: 0x4"},
       false},
      {"descsz not a multiple of the alignment",
       {stack + "xx"},
       &elf32_little_target,
       {},
       {"warning: p.o: corrupt GNU_PROPERTY_TYPE (5) size: 0xe"},
       false},
      {"data size past the descriptor empties the list",
       {stack, u32le(0xb0008001) + u32le(12) + u32le(1)},
       &elf32_little_target,
       {},
       {"warning: p.o: corrupt GNU_PROPERTY_TYPE (5) type (0xb0008001) datasz: 0xc"},
       false},
      {"stack size of 8 bytes in ELF32",
       {stack, prop(1, std::string(8, '\1'))},
       &elf32_little_target,
       {},
       {"warning: p.o: corrupt stack size: 0x8"},
       false},
      {"no-copy with data",
       {prop(2, u32le(1))},
       &elf32_little_target,
       {},
       {"warning: p.o: corrupt no copy on protected size: 0x4"},
       false},
      {"memory sealing with data",
       {prop(3, u32le(1))},
       &elf32_little_target,
       {},
       {"warning: p.o: corrupt memory sealing size: 0x4"},
       false},
      {"mask of 8 bytes",
       {prop(0xb0000002, std::string(8, '\0'))},
       &elf32_little_target,
       {},
       {"error: p.o: <corrupt property (0xb0000002) size: 0x8>"},
       false},
      {"two notes accumulate an OR mask",
       {prop(0xb0008001, u32le(1)), prop(0xb0008001, u32le(2))},
       &elf32_little_target,
       {{0xb0008001, 4, 3}},
       {},
       true},
      {"AND masks accumulate too",
       {prop(0xb0000003, u32le(4)), prop(0xb0000003, u32le(1))},
       &elf32_little_target,
       {{0xb0000003, 4, 5}},
       {},
       true},
      {"memory sealing", {prop(3, "")}, &elf32_little_target, {{3, 0, 0}}, {}, true},
      {"processor range in a generic file",
       {prop(0xc0000000, u32le(1)) + stack},
       &elf32_little_target,
       {{1, 4, 0x1000}},
       {},
       true},
      {"processor range in a file of a machine",
       {prop(0xc0000000, u32le(1)) + stack},
       &machine_target.target,
       {{1, 4, 0x1000}},
       {"warning: p.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xc0000000"},
       true},
      {"user range",
       {prop(0xe0000001, "") + stack},
       &machine_target.target,
       {{1, 4, 0x1000}},
       {"warning: p.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xe0000001"},
       true},
      {"unknown generic type",
       {prop(7, u32le(0)) + stack},
       &elf32_little_target,
       {{1, 4, 0x1000}},
       {"warning: p.o: unsupported GNU_PROPERTY_TYPE (5) type: 0x7"},
       true},
      {"stray bytes after the last property keep the list",
       {stack + std::string(4, '\0')},
       &elf32_little_target,
       {{1, 4, 0x1000}},
       {"warning: p.o: corrupt GNU_PROPERTY_TYPE (5) size: 0x10"},
       false},
  };
  for (const ParseCase &c : kCases) {
    SCOPED_TRACE(c.what);
    // Messages gather across the whole test, so each case has to start from an empty list; the new
    // BareFile likewise starts without properties.
    messages.clear();
    BareFile b(c.target);
    bool result = true;
    // Each note overwrites the result, so a failure in an earlier descriptor would show only in
    // the list or the messages.
    for (const std::string &d : c.descs) result = b.parse(d);
    EXPECT_EQ(result, c.last_result);
    EXPECT_EQ(listed(b.file), c.list);
    EXPECT_EQ(messages, c.messages);
  }
}

// Types in descending order, many of them: each is placed in one pass.
TEST_F(Properties, ManyTypesInOneNote) {
  std::string desc;
  constexpr uint32_t kCount = 30000;
  // Runs from type 0xb000f530 with value 1 down to 0xb0008001 with value 30000. The sorted list
  // must therefore begin with the property that came last, whose value is kCount.
  for (uint32_t i = 0; i < kCount; ++i) desc += prop(0xb0008000 + kCount - i, u32le(i + 1));
  BareFile b;
  ASSERT_TRUE(b.parse(desc));
  std::vector<Listed> list = listed(b.file);
  ASSERT_EQ(list.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(list[i].type, 0xb0008001 + i);
    // Stops at the first wrong type, since one misplaced entry could otherwise report thousands of
    // failures.
    if (list[i].type != 0xb0008001 + i) break;
  }
  EXPECT_EQ(list.front().value, kCount);
}

TEST_F(Properties, WritingAndOtherClassSizes) {
  BareFile b;
  ASSERT_TRUE(b.parse(prop(1, u32le(0x1000))));
  elf_property_list *list = elf_file_data_of(b.file)->properties;
  unsigned size = elf_property_note_size(list, 4);
  // 12 bytes of note header, 4 for the name "GNU" with its NUL, and 12 for the stack-size
  // property.
  ASSERT_EQ(size, 28u);
  std::string out(size, '\0');
  elf_write_yint_properties(b.file, reinterpret_cast<tov_byte *>(out.data()), list, size, 4,
                            nullptr);
  EXPECT_EQ(out, u32le(4) + u32le(12) + u32le(5) + std::string("GNU\0", 4) + u32le(1) + u32le(4) +
                     u32le(0x1000));
  // In an ELF64 file the stack size takes 8 bytes and properties align to 8.
  EXPECT_EQ(elf_property_note_size(list, 8), 32u);
  // A second note adds to the list that already holds the stack size, giving three properties.
  // With alignment 4 they take 12, 8 and 12 bytes after the 16 of header and name; with alignment
  // 8 the 4-byte mask is padded and the sum is 16 + 16 + 8 + 16.
  ASSERT_TRUE(b.parse(prop(2, "") + prop(0xb0008000, u32le(1))));
  EXPECT_EQ(elf_property_note_size(elf_file_data_of(b.file)->properties, 4), 16u + 12 + 8 + 12);
  EXPECT_EQ(elf_property_note_size(elf_file_data_of(b.file)->properties, 8), 16u + 16 + 8 + 16);
  tov_byte *needed = nullptr;
  std::string note(16 + 12 + 8 + 12, '\0');
  elf_write_yint_properties(b.file, reinterpret_cast<tov_byte *>(note.data()),
                            elf_file_data_of(b.file)->properties, note.size(), 4, &needed);
  // The writer reports where the value of property 0xb0008000 lies: 16 + 12 + 8 skips the header
  // and the first two properties, and 8 more skips its own type and size, so the address is that
  // of the last 4 bytes of the 48.
  EXPECT_EQ(needed, reinterpret_cast<tov_byte *>(note.data()) + 16 + 12 + 8 + 8);
  EXPECT_EQ(_tov_elf_property_note_size(b.file, b.file), note.size());
}

// The link information the merge reads, reduced to its fields.
std::vector<std::string> map_lines;
// Formats one link-map message and appends it to map_lines, which outlives a test, so the merge
// tests clear it first. The replacement loop ends because "%lx" contains neither of the searched
// forms.
void map_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string t;
  // %W and %v are the linker's hex forms of a tov_vma; here plain hex stands in.
  std::string f = format;
  for (std::string from : {"%W", "%v"})
    for (size_t p; (p = f.find(from)) != std::string::npos;) f.replace(p, 2, "%lx");
  _tov_doprnt(tovtest::append_to_string, &t, f.c_str(), ap);
  va_end(ap);
  map_lines.push_back(t);
}
// The merges tested here must not report an error, so a call fails the running test.
void error_message(const char *, ...) { ADD_FAILURE() << "error message"; }
// The leading :: is needed: without it each initializer would name the member being declared
// instead of the function.
struct Callbacks {
  void (*map_message)(const char *, ...) = ::map_message;
  void (*error_message)(const char *, ...) = ::error_message;
};
// The merge reads these fields by name, so they must keep the names it uses. The callbacks pointer
// refers to storage in the same object, so a copy would still point into the first one.
struct FakeLink {
  tov *input_files = nullptr;
  tov *output_file = nullptr;
  Callbacks callbacks_storage;
  Callbacks *callbacks = &callbacks_storage;
  int64_t stack_size = 0;
  bool seal_memory = false;
  bool writes_link_map = true;
  int indirect_access_mode = -1;
  // Starts at 1 so that the merge test can see a no-copy property turn it to 0.
  int copy_protected_data = 1;
  int copy_reloc_policy = 0;
  tov_byte *needed_property_value_at = nullptr;
};

TEST_F(Properties, LinkMergeKeepsOneNote) {
  map_lines.clear();
  BareFile out(&elf32_little_target, "out"), a(&elf32_little_target, "a.o"),
      b(&elf32_little_target, "b.o");
  // a holds the note section: stack 0x1000, AND 0b11 (b has none: removed), OR 1.
  ASSERT_TRUE(
      a.parse(prop(1, u32le(0x1000)) + prop(0xb0000001, u32le(3)) + prop(0xb0008001, u32le(1))));
  ASSERT_NE(tov_create_section_with_flags(a.file, ".note.gnu.property", TOV_SF_FILE_DATA), nullptr);
  // b: stack 0x2000, OR 0 (does not join), no-copy (joins).
  ASSERT_TRUE(b.parse(prop(1, u32le(0x2000)) + prop(2, "") + prop(0xb0008002, u32le(0))));
  ASSERT_NE(tov_create_section_with_flags(b.file, ".note.gnu.property", TOV_SF_FILE_DATA), nullptr);
  // The input files form a chain through link.next, with input_files as its head; without this
  // link the merge would see a alone.
  a.file->link.next = b.file;
  FakeLink info;
  info.input_files = a.file;
  info.output_file = out.file;
  tov *holder = elf_property_merge::elf_merge_property_notes(&info);
  ASSERT_EQ(holder, a.file);
  // The larger stack size wins, no-copy comes over from b, and the OR mask of a stays although b
  // lacks it.
  std::vector<Listed> want = {{1, 4, 0x2000}, {2, 0, 0}, {0xb0008001, 4, 1}};
  EXPECT_EQ(listed(a.file), want);
  // Only the holder's section goes to the output; the one of b is sent to the absolute section,
  // which leaves it out.
  EXPECT_EQ(tov_lookup_section(b.file, ".note.gnu.property")->destination_section,
            &tov_abs_section);
  asection *note = tov_lookup_section(a.file, ".note.gnu.property");
  ASSERT_EQ(note->size, 16u + 12 + 8 + 12);
  const tov_byte *contents = elf_section_info_of(note)->header.contents;
  ASSERT_NE(contents, nullptr);
  // Offset 16 is the type of the first property, just past the header and name; offset 24 is its
  // value, after the type and size words.
  EXPECT_EQ(tov_get_le32(contents + 16), 1u);
  EXPECT_EQ(tov_get_le32(contents + 24), 0x2000u);
  EXPECT_EQ(info.copy_protected_data, 0);
  // Only updates and removals are logged, in ascending type order. No line appears for the no-copy
  // property that joins or for the OR mask that stays unchanged.
  std::vector<std::string> lines = {
      "\n",
      "Merging program properties\n",
      "\n",
      "Updated property 1 (0x2000) to merge a.o (0x1000) and b.o (0x2000)\n",
      "Removed property b0000001 to merge a.o (0x3) and b.o (not found)\n",
      "Removed property b0008002 to merge a.o (not found) and b.o (0x0)\n",
  };
  EXPECT_EQ(map_lines, lines);
}

TEST_F(Properties, LinkMergeWithNothingLeftDropsTheSection) {
  map_lines.clear();
  BareFile out(&elf32_little_target, "out"), a(&elf32_little_target, "a.o"),
      b(&elf32_little_target, "b.o");
  // b has no properties at all, so the AND mask, the only property of a, cannot survive. The merge
  // then returns no holder, and even the section of a is taken out of the output.
  ASSERT_TRUE(a.parse(prop(0xb0000001, u32le(3))));
  ASSERT_NE(tov_create_section_with_flags(a.file, ".note.gnu.property", TOV_SF_FILE_DATA), nullptr);
  a.file->link.next = b.file;
  FakeLink info;
  info.input_files = a.file;
  info.output_file = out.file;
  info.writes_link_map = false;
  EXPECT_EQ(elf_property_merge::elf_merge_property_notes(&info), nullptr);
  EXPECT_TRUE(listed(a.file).empty());
  EXPECT_EQ(tov_lookup_section(a.file, ".note.gnu.property")->destination_section,
            &tov_abs_section);
}

}  // namespace
