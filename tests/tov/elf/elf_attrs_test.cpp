// ELF object attributes: the sections assembled by llvm-mc (".ARM.attributes" from
// .eabi_attribute directives, ".gnu.attributes" from bytes written by the fixture
// script), malformed sections, setting and looking up attributes, sizing and writing the
// section, copying, and the generic merge steps. A processor vendor is given by a test
// back end that names "aeabi" and follows the ARM tag rules.

#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tov/elf/elf_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/elf/elf-attrs.h"

using namespace elftest;

namespace {

using tovtest::messages;

// The ARM rules for the processor vendor's tags.
int arm_arg_type(int tag) {
  if (tag == 32) return 3;
  if (tag == 64) return 5;
  if (tag == 4 || tag == 5) return 2;
  if (tag < 32) return 1;
  return (tag & 1) ? 2 : 1;
}
int arm_order(int position) {
  if (position == 2) return 67;
  if (position == 3) return 64;
  if (position >= 4 && position <= 65) return position - 2;
  if (position == 66) return 65;
  if (position == 67) return 66;
  return position;
}
std::vector<std::pair<std::string, int>> unknown_calls;
bool unknown_hook_answer = true;
bool record_unknown(tov *file, int tag) {
  unknown_calls.emplace_back(file->filename ? file->filename : "", tag);
  return unknown_hook_answer;
}

struct VendorTarget {
  elf_backend_data backend = elf32_generic_backend;
  tov_target target;
  explicit VendorTarget(const tov_target &base = elf32_little_target) : target(base) {
    backend.obj_attrs_vendor = "aeabi";
    backend.obj_attrs_section = ".ARM.attributes";
    backend.obj_attrs_section_type = SHT_ARM_ATTRIBUTES;
    backend.obj_attrs_arg_type = arm_arg_type;
    backend.obj_attrs_order = arm_order;
    backend.obj_attrs_handle_unknown = record_unknown;
    target.backend_record = &backend;
  }
};
VendorTarget vendor_target;
VendorTarget vendor_target_big(elf32_big_target);

// A readable in-memory ELF file of the vendor target whose one section holds `bytes`.
struct MemoryFile {
  tov *file = nullptr;
  Elf_Internal_Shdr header{};
  explicit MemoryFile(const std::string &bytes, const char *name = "attrs.o") {
    file = _tov_open_memory_image(name, "binary", bytes.data(), bytes.size());
    file->target = &vendor_target.target;
    file->format = TOV_FORMAT_OBJECT;
    EXPECT_TRUE(tov_elf_alloc_file_data(file, sizeof(elf_file_data)));
    asection *s = tov_add_section_with_flags(file, ".ARM.attributes", TOV_SF_FILE_DATA);
    s->size = bytes.size();
    s->file_offset = 0;
    header.sh_type = SHT_ARM_ATTRIBUTES;
    header.sh_size = bytes.size();
    header.section = s;
  }
  ~MemoryFile() { tov_close(file); }
  void parse() { _tov_elf_parse_attributes(file, &header); }
};

std::string u32le(uint32_t v) {
  return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
// One vendor subsection with one sub-subsection of the given scope.
std::string vendor(const std::string &name, const std::string &attrs, int scope = 1) {
  std::string sub = std::string(1, char(scope)) + u32le(5 + attrs.size()) + attrs;
  std::string body = name + '\0' + sub;
  return u32le(4 + body.size()) + body;
}

class Attributes : public tovtest::MessageTest {
 protected:
  void SetUp() override {
    unknown_calls.clear();
    unknown_hook_answer = true;
    MessageTest::SetUp();
  }
};

// What the fixture's two attribute sections were assembled from.
void expect_fixture_attributes(tov *f, bool processor) {
  EXPECT_EQ(tov_elf_attribute_int(f, ELF_ATTR_VENDOR_GNU, 4), 1u);
  EXPECT_STREQ(tov_elf_attribute_string(f, ELF_ATTR_VENDOR_GNU, 5), "hard");
  EXPECT_EQ(tov_elf_attribute_int(f, ELF_ATTR_VENDOR_GNU, 32), 1u);
  EXPECT_STREQ(tov_elf_attribute_string(f, ELF_ATTR_VENDOR_GNU, 32), "gnu");
  EXPECT_EQ(tov_elf_attribute_int(f, ELF_ATTR_VENDOR_GNU, 200), 77u);
  if (!processor) return;
  EXPECT_EQ(tov_elf_attribute_int(f, ELF_ATTR_VENDOR_PROC, 6), 10u);
  EXPECT_STREQ(tov_elf_attribute_string(f, ELF_ATTR_VENDOR_PROC, 67), "2.09");
  EXPECT_STREQ(tov_elf_attribute_string(f, ELF_ATTR_VENDOR_PROC, 5), "cortex-a8");
  EXPECT_EQ(tov_elf_attribute_int(f, ELF_ATTR_VENDOR_PROC, 100), 7u);
  EXPECT_STREQ(tov_elf_attribute_string(f, ELF_ATTR_VENDOR_PROC, 129), "high odd");
}

TEST_F(Attributes, AssembledSectionsReadAndWriteBackUnchanged) {
  struct Case {
    const char *file;
    const char *generic;
    const tov_target *with_vendor;
  };
  const Case kCases[] = {
      {"readers/attributes.o", "elf32-little", &vendor_target.target},
      {"readers/attributes-be.o", "elf32-big", &vendor_target_big.target},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.file);
    FilePtr f = open_as(fixture(c.file), TOV_FORMAT_OBJECT, c.generic);
    ASSERT_NE(f, nullptr);
    // The generic vector reads the "gnu" section while the file is recognised.
    expect_fixture_attributes(f.get(), false);
    EXPECT_EQ(tov_elf_attribute_int(f.get(), ELF_ATTR_VENDOR_PROC, 6), 0u);

    // With a back end that names the processor vendor the ".ARM.attributes" section
    // reads as well.
    const tov_target *generic = f->target;
    f->target = c.with_vendor;
    elf_file_data *fd = elf_file_data_of(f.get());
    std::string image = read_bytes(fixture(c.file));
    std::string arm_bytes, gnu_bytes;
    for (uint32_t i = 1; i < fd->num_sections; ++i) {
      Elf_Internal_Shdr *h = fd->section_headers[i];
      if (h->sh_type == SHT_ARM_ATTRIBUTES) {
        _tov_elf_parse_attributes(f.get(), h);
        arm_bytes = image.substr(h->sh_offset, h->sh_size);
      }
      if (h->sh_type == SHT_GNU_ATTRIBUTES) gnu_bytes = image.substr(h->sh_offset, h->sh_size);
    }
    ASSERT_FALSE(arm_bytes.empty());
    expect_fixture_attributes(f.get(), true);
    EXPECT_TRUE(messages.empty());

    // Written back: one section of both vendors, "aeabi" first, in the order the tags
    // were assembled (tag 67 leads, as the ARM order puts it first).
    std::string expected = "A" + arm_bytes.substr(1) + gnu_bytes.substr(1);
    tov_vma size = tov_elf_attributes_section_size(f.get());
    ASSERT_EQ(size, expected.size());
    std::string written(size, '\0');
    tov_elf_set_obj_attr_contents(f.get(), reinterpret_cast<tov_byte *>(written.data()), size);
    EXPECT_EQ(written, expected);
    f->target = generic;
  }
}

// The ARM vectors read both sections of every ARM file while recognising it.
TEST_F(Attributes, ArmVectorsReadTheProcessorAttributes) {
  for (const char *file : {"readers/attributes.o", "readers/attributes-be.o"}) {
    SCOPED_TRACE(file);
    FilePtr f = open_as(fixture(file), TOV_FORMAT_OBJECT);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->target->name).find("arm") != std::string::npos, true)
        << f->target->name;
    expect_fixture_attributes(f.get(), true);
  }
}

struct ParseCase {
  const char *what;
  std::string bytes;
  std::vector<std::string> messages;
  unsigned vendor, tag;
  uint32_t value;      // expected integer value
  const char *string;  // expected string, or null for none
};

TEST_F(Attributes, MalformedSectionsStopOrSkipSafely) {
  std::string attr = "\x06\x0a";  // Tag_CPU_arch 10
  const ParseCase kCases[] = {
      {"empty section", "", {}, 0, 6, 0, nullptr},
      {"not format A", "B" + vendor("aeabi", attr), {}, 0, 6, 0, nullptr},
      {"shorter than 5 bytes", std::string("A\0\0\0", 4), {}, 0, 6, 0, nullptr},
      {"length 0 ends the parse", "A" + u32le(0) + vendor("aeabi", attr), {}, 0, 6, 0, nullptr},
      {"length 3 is too small",
       "A" + u32le(3) + vendor("aeabi", attr),
       {"attrs.o: error: attribute section length too small: 3"},
       0,
       6,
       0,
       nullptr},
      {"length past the end is clamped",
       "A" + u32le(5000) + vendor("aeabi", attr).substr(4),
       {},
       0,
       6,
       10,
       nullptr},
      {"name filling its subsection",
       "A" + u32le(10) + std::string("aeabi\0xxxx", 10),
       {},
       0,
       6,
       0,
       nullptr},
      {"other vendor skipped",
       "A" + vendor("acme", attr) + vendor("aeabi", "\x06\x05"),
       {},
       0,
       6,
       5,
       nullptr},
      {"section scope skipped", "A" + vendor("aeabi", attr, 2), {}, 0, 6, 0, nullptr},
      {"symbol scope skipped", "A" + vendor("aeabi", attr, 3), {}, 0, 6, 0, nullptr},
      {"string without NUL kept to the end",
       "A" + vendor("aeabi",
                    "\x05"
                    "cortex"),
       {},
       0,
       5,
       0,
       "cortex"},
      {"ULEB128 past 32 bits keeps the low bits",
       "A" + vendor("aeabi", "\x06\x81\x80\x80\x80\x10"),
       {},
       0,
       6,
       1,
       nullptr},
      {"gnu compatibility tag: integer and string",
       "A" + vendor("gnu", std::string("\x20\x01gnu\0", 6)),
       {},
       1,
       32,
       1,
       "gnu"},
      {"gnu odd tag is a string",
       "A" + vendor("gnu", std::string("\x21zz\0", 4)),
       {},
       1,
       33,
       0,
       "zz"},
      {"gnu even tag is an integer", "A" + vendor("gnu", "\x22\x09"), {}, 1, 34, 9, nullptr},
      {"sub-subsection length shorter than its header",
       "A" + u32le(4 + 6 + 5) + std::string("aeabi\0\x01", 7) + u32le(2) +
           vendor("gnu", "\x22\x03"),
       {},
       1,
       34,
       3,
       nullptr},
      {"truncated after the scope tag",
       "A" + u32le(4 + 6 + 2) + std::string("aeabi\0\x01\x00", 8),
       {},
       0,
       6,
       0,
       nullptr},
  };
  for (const ParseCase &c : kCases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    MemoryFile m(c.bytes);
    m.parse();
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(tov_elf_attribute_int(m.file, c.vendor, c.tag), c.value);
    if (c.string)
      EXPECT_STREQ(tov_elf_attribute_string(m.file, c.vendor, c.tag), c.string);
    else
      EXPECT_EQ(tov_elf_attribute_string(m.file, c.vendor, c.tag), nullptr);
  }
}

TEST_F(Attributes, SectionTooBigForTheFile) {
  MemoryFile m("A" + vendor("aeabi", "\x06\x0a"));
  m.header.sh_size = 1000;
  tov_set_error(TOV_ERR_NONE);
  m.parse();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "attrs.o: error: attribute section '.ARM.attributes' too big: 0x3e8");
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

// Many high tags in descending order: each lands in its place in one pass.
TEST_F(Attributes, LongListsOfHighTagsStaySorted) {
  std::string attrs;
  constexpr unsigned kCount = 100000;
  for (unsigned i = 0; i < kCount; ++i) {
    unsigned tag = 2 * (kCount - i) + 100;  // even: integers
    for (unsigned v = tag;; v >>= 7) {
      attrs += char((v & 0x7f) | (v >> 7 ? 0x80 : 0));
      if (!(v >> 7)) break;
    }
    attrs += char(i & 0x7f);
  }
  MemoryFile m("A" + vendor("gnu", attrs));
  m.parse();
  unsigned count = 0, previous = 0;
  for (elf_attribute_list *n = elf_file_data_of(m.file)->high_tag_attributes[1]; n; n = n->next) {
    EXPECT_GT(n->tag, previous);
    previous = n->tag;
    ++count;
  }
  EXPECT_EQ(count, kCount);
  EXPECT_EQ(tov_elf_attribute_int(m.file, 1, 2 * kCount + 100), 0u);  // i = 0: value 0
  EXPECT_EQ(tov_elf_attribute_int(m.file, 1, 102), (kCount - 1) & 0x7f);
}

TEST_F(Attributes, SettingSizingAndWriting) {
  MemoryFile m("");
  tov *f = m.file;
  EXPECT_EQ(tov_elf_attributes_section_size(f), 0u);
  // Defaults are not written.
  tov_elf_add_attribute_int(f, 1, 4, 0);
  tov_elf_add_attribute_string(f, 1, 5, "");
  EXPECT_EQ(tov_elf_attributes_section_size(f), 0u);
  // Tag 64 of the processor vendor is written even when zero.
  elf_object_attribute *a = tov_elf_add_attribute_int(f, 0, 64, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, 5u);
  tov_elf_add_attribute_int(f, 0, 6, 10);
  tov_elf_add_attribute_int(f, 0, 100, 1);
  tov_elf_add_attribute_int(f, 0, 100, 2);
  EXPECT_EQ(tov_elf_attribute_int(f, 0, 100), 1u);  // the first of the two
  tov_elf_add_attribute_string_bounded(f, 1, 7, "bounded text", nullptr);
  const char text[] = "cut here";
  tov_elf_add_attribute_string_bounded(f, 1, 9, text, text + 3);
  EXPECT_STREQ(tov_elf_attribute_string(f, 1, 9), "cut");
  tov_elf_add_attribute_int_string(f, 1, 32, 1, "gnu");

  std::string aeabi("\x40\x00\x06\x0a\x64\x01\x64\x02", 8);  // 64 first, then 6, then the list
  std::string gnu = std::string(
                        "\x07"
                        "bounded text\0",
                        14) +
                    std::string(
                        "\x09"
                        "cut\0",
                        5) +
                    std::string("\x20\x01gnu\0", 6);
  std::string expected = "A" + vendor("aeabi", aeabi) + vendor("gnu", gnu);
  ASSERT_EQ(tov_elf_attributes_section_size(f), expected.size());
  std::string written(expected.size(), '\0');
  tov_elf_set_obj_attr_contents(f, reinterpret_cast<tov_byte *>(written.data()), written.size());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(_tov_elf_obj_attrs_arg_type(f, 1, 32), 3);
  EXPECT_EQ(_tov_elf_obj_attrs_arg_type(f, 1, 33), 2);
  EXPECT_EQ(_tov_elf_obj_attrs_arg_type(f, 1, 34), 1);
  EXPECT_EQ(_tov_elf_obj_attrs_arg_type(f, 0, 5), 2);
}

TEST_F(Attributes, CopyingTakesEveryTag) {
  MemoryFile in("A" + vendor("aeabi", std::string("\x06\x0a\x05"
                                                  "cpu\0"
                                                  "\x64\x07\x81\x01x\0",
                                                  13)),
                "in.o");
  in.parse();
  MemoryFile out("", "out.o");
  tov_elf_add_attribute_int(out.file, 0, 100, 9);
  _tov_elf_copy_obj_attributes(in.file, out.file);
  EXPECT_EQ(tov_elf_attribute_int(out.file, 0, 6), 10u);
  EXPECT_STREQ(tov_elf_attribute_string(out.file, 0, 5), "cpu");
  EXPECT_STREQ(tov_elf_attribute_string(out.file, 0, 129), "x");
  // The copied node of tag 100 comes after the one the output had.
  EXPECT_EQ(tov_elf_attribute_int(out.file, 0, 100), 9u);
  elf_attribute_list *n = elf_file_data_of(out.file)->high_tag_attributes[0];
  ASSERT_TRUE(n && n->next);
  EXPECT_EQ(n->next->tag, 100u);
  EXPECT_EQ(n->next->attr.i, 7u);
}

TEST_F(Attributes, CompatibilityTag) {
  struct Case {
    unsigned in_value;
    const char *in_string;
    unsigned out_value;
    const char *out_string;
    bool ok;
    const char *message;
  };
  const Case kCases[] = {
      {0, nullptr, 0, nullptr, true, nullptr},
      {1, "gnu", 1, "gnu", true, nullptr},
      {1, "acme", 1, "acme", false,
       "error: in.o: object has vendor-specific contents that must be processed by the 'acme' "
       "toolchain"},
      {1, "gnu", 0, nullptr, false,
       "error: in.o: object tag '1, gnu' is incompatible with tag '0, '"},
  };
  for (const Case &c : kCases) {
    messages.clear();
    MemoryFile in("", "in.o"), out("", "out.o");
    if (c.in_value) tov_elf_add_attribute_int_string(in.file, 1, 32, c.in_value, c.in_string);
    if (c.out_value) tov_elf_add_attribute_int_string(out.file, 1, 32, c.out_value, c.out_string);
    struct {
      tov *output_file;
    } info{out.file};
    EXPECT_EQ(tov_elf_merge_compatibility_attribute(in.file, &info), c.ok);
    if (c.message) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], c.message);
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST_F(Attributes, UnknownTagsMergeOnlyWhenBothAgree) {
  MemoryFile in("", "in.o"), out("", "out.o");
  tov_elf_add_attribute_int(in.file, 0, 20, 3);
  tov_elf_add_attribute_int(out.file, 0, 20, 3);
  tov_elf_add_attribute_int(in.file, 0, 22, 1);
  EXPECT_TRUE(tov_elf_merge_unknown_array_tag(in.file, out.file, 20));
  EXPECT_EQ(tov_elf_attribute_int(out.file, 0, 20), 3u);
  unknown_hook_answer = false;
  EXPECT_FALSE(tov_elf_merge_unknown_array_tag(in.file, out.file, 22));
  EXPECT_EQ(tov_elf_attribute_int(out.file, 0, 22), 0u);
  ASSERT_EQ(unknown_calls.size(), 2u);
  EXPECT_EQ(unknown_calls[0], std::make_pair(std::string("out.o"), 20));
  EXPECT_EQ(unknown_calls[1], std::make_pair(std::string("in.o"), 22));
  EXPECT_TRUE(tov_elf_merge_unknown_array_tag(in.file, out.file, 30));  // neither has it

  // Lists: 100 only in the output (dropped), 102 in both and equal (kept), 104 in both
  // and different (dropped), 106 only in the input (passed over).
  unknown_calls.clear();
  unknown_hook_answer = true;
  tov_elf_add_attribute_int(out.file, 0, 100, 1);
  tov_elf_add_attribute_int(out.file, 0, 102, 2);
  tov_elf_add_attribute_int(in.file, 0, 102, 2);
  tov_elf_add_attribute_int(out.file, 0, 104, 4);
  tov_elf_add_attribute_int(in.file, 0, 104, 5);
  tov_elf_add_attribute_int(in.file, 0, 106, 6);
  EXPECT_TRUE(tov_elf_merge_unknown_chained_tags(in.file, out.file));
  std::vector<unsigned> kept;
  for (elf_attribute_list *n = elf_file_data_of(out.file)->high_tag_attributes[0]; n; n = n->next)
    kept.push_back(n->tag);
  EXPECT_EQ(kept, std::vector<unsigned>{102});
  // An unequal pair drops the output's node and leaves the input's to be met again, now
  // alone.
  std::vector<std::pair<std::string, int>> want = {
      {"out.o", 100}, {"out.o", 102}, {"out.o", 104}, {"in.o", 104}, {"in.o", 106}};
  EXPECT_EQ(unknown_calls, want);
}

}  // namespace

namespace {

// Every attribute of a file as text: the array slots set, then the list nodes, per vendor.
std::string attribute_dump(tov *file) {
  const elf_file_data *fd = elf_file_data_of(file);
  std::string out;
  auto put = [&](const char *kind, unsigned tag, const elf_object_attribute &a) {
    out += std::string(kind) + " " + std::to_string(tag) + " " + std::to_string(a.type) + " " +
           std::to_string(a.i) + " " + (a.s ? "\"" + std::string(a.s) + "\"" : "-") + "\n";
  };
  for (unsigned vendor = 0; vendor < ELF_ATTR_VENDOR_COUNT; ++vendor) {
    for (unsigned tag = 0; tag < ELF_ATTR_LOW_TAG_COUNT; ++tag)
      if ((fd->low_tag_present[vendor][tag >> 6] >> (tag & 63)) & 1)
        put("low", tag, fd->low_tag_attributes[vendor][tag]);
    for (const elf_attribute_list *n = fd->high_tag_attributes[vendor]; n; n = n->next)
      put("high", n->tag, n->attr);
    out += "--\n";
  }
  return out;
}

// The attributes and messages of one parse of `bytes`, with the short step on or off.
std::string parse_with(const std::string &bytes, bool short_step) {
  bool saved = _tov_elf_attributes_short_step;
  _tov_elf_attributes_short_step = short_step;
  messages.clear();
  MemoryFile m(bytes);
  m.parse();
  _tov_elf_attributes_short_step = saved;
  std::string out = attribute_dump(m.file);
  for (const std::string &message : messages) out += "message: " + message + "\n";
  return out;
}

}  // namespace

// The one step for the common shape of an attribute against the general steps: the
// attribute sections of the fixtures, sections made for the edges of that shape, and each
// file of the ELF fuzz corpora taken as an attributes section (as it is and after an
// "A"), each parse to the same attributes and the same messages either way.
TEST_F(Attributes, ShortStepParsesAsTheGeneralSteps) {
  std::vector<std::string> sections = {
      "A" + vendor("aeabi", "\x06\x0a\x12\x04"),
      "A" + vendor("aeabi", "\x4c\x7f"),                          // the last array tag
      "A" + vendor("aeabi", "\x4d\x05"),                          // the first list tag
      "A" + vendor("aeabi", "\x06\x80\x01"),                      // a two-byte value
      "A" + vendor("aeabi", std::string("\x04xy\0\x06\x03", 6)),  // a string tag first
      "A" + vendor("aeabi", std::string("\x20\x01gnu\0", 6)),     // integer and string
      "A" + vendor("aeabi", "\x40\x01"),                          // integer without default
      "A" + vendor("aeabi", "\x06"),                              // a tag without its value
      "A" + vendor("aeabi", "\x06\x02\x06\x09"),                  // a tag set twice
      "A" + vendor("gnu", "\x04\x01\x06\x02"),
      "A" + vendor("aeabi", "\x06\x0a") + vendor("gnu", "\x22\x09"),
  };
  for (const char *name : {"readers/attributes.o", "readers/attributes-be.o", "sections-arm.o"}) {
    FilePtr f = open_as(fixture(name), TOV_FORMAT_OBJECT);
    ASSERT_NE(f, nullptr) << name;
    std::string image = read_bytes(fixture(name));
    const elf_file_data *fd = elf_file_data_of(f.get());
    for (uint32_t i = 1; i < fd->num_sections; ++i) {
      const Elf_Internal_Shdr *h = fd->section_headers[i];
      if (h->sh_type == SHT_ARM_ATTRIBUTES || h->sh_type == SHT_GNU_ATTRIBUTES)
        sections.push_back(image.substr(h->sh_offset, h->sh_size));
    }
  }
  size_t corpus_files = 0;
  for (const char *corpus : {"elf", "elf_readers", "arm_elf"}) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(
             std::string(TOV_SOURCE_DIR) + "/fuzz/corpus/" + corpus, ec)) {
      if (!entry.is_regular_file() || entry.file_size() > 65536) continue;
      std::string bytes = read_bytes(entry.path().string());
      if (bytes.empty()) continue;
      sections.push_back(bytes);
      sections.push_back("A" + bytes.substr(bytes[0] == 'A' ? 1 : 0));
      ++corpus_files;
    }
  }
  EXPECT_GT(corpus_files, 0u);
  for (const std::string &bytes : sections) {
    std::string general = parse_with(bytes, false);
    EXPECT_EQ(parse_with(bytes, true), general) << "section of " << bytes.size() << " bytes";
  }
}
