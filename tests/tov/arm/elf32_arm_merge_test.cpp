// Merging linker inputs into an ARM output through the vector's merge_file_private slot:
// the build attributes of the objects that attrs/make-attr-fixtures.sh assembles and
// compiles, and the header flags of old and EABI objects. Every message of both merges
// is checked here by its exact text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/arm/arm_link_fixture.h"
#include "tests/tov/file_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/elf/elf-attrs.h"

namespace {

using armtest::LinkOutput;

// The path built here is also what stands in for "{1}", "{2}" in the expected messages, so it must
// be spelled exactly as the library prints the file's name.
std::string attr_fixture(const std::string &name) {
  return std::string(ATTR_FIXTURES) + "/" + name + ".o";
}

// One object file opened for merging. A constructor cannot use gtest's fatal assertions, so a file
// that does not open or is not an object records a non-fatal failure and leaves `file` null; a
// test that goes on to use it has to check for that first.
struct Input {
  explicit Input(const std::string &name) : path(attr_fixture(name)) {
    file.reset(tov_open_for_reading(path.c_str(), nullptr));
    // The format has to be recognised before the file's ELF data can be used. A null file stops
    // the condition early, so the recogniser is not called on it.
    if (!file || !tov_recognize_format(file.get(), TOV_FORMAT_OBJECT)) {
      ADD_FAILURE() << path << ": " << tov_error_message(tov_get_error());
      file.reset();
    }
  }
  // Declared before `file`, so the path is built first and destroyed last, and its characters
  // outlive the open file.
  std::string path;
  tovtest::FilePtr file;
};

// "{1}", "{2}", ... name the inputs in merge order, "{out}" the output.
std::string expand(std::string text, const std::vector<std::string> &inputs,
                   const std::string &out) {
  // Replaces each occurrence of a key. The search starts again from the beginning after a
  // replacement, so a value must not contain its own key, or the loop would not end.
  auto replace = [&](const std::string &key, const std::string &value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  };
  // Keys count from 1 while the vector counts from 0: inputs[0] replaces "{1}" and inputs[1]
  // replaces "{2}". The closing brace is part of the key, so "{1}" does not match the start of
  // "{10}".
  for (size_t k = 0; k < inputs.size(); ++k) replace("{" + std::to_string(k + 1) + "}", inputs[k]);
  replace("{out}", out);
  return text;
}

// Keeps the number and order of the texts, since the callers compare the result with the recorded
// messages as whole vectors.
std::vector<std::string> expand_all(const std::vector<std::string> &texts,
                                    const std::vector<std::string> &inputs,
                                    const std::string &out) {
  std::vector<std::string> result;
  for (const std::string &t : texts) result.push_back(expand(t, inputs, out));
  return result;
}

// ---------------------------------------------------------------------------------------
// Build attributes

struct IntTag {
  unsigned tag;
  uint32_t value;
};
// With a null `value` the test accepts either no string at all or an empty one.
struct StringTag {
  unsigned tag;
  const char *value;  // null: no string
};

// One link into a fresh output. Only the tags listed in `ints` and `strings` are checked, so a row
// says nothing about others it leaves out. `messages` is complete, though: an empty list requires
// the merges to be silent.
struct AttrCase {
  const char *name;
  std::vector<const char *> inputs;  // merged in this order; the last one may fail
  bool ok;                           // the last merge's result
  std::vector<IntTag> ints;          // the output's values afterwards
  std::vector<StringTag> strings;
  std::vector<std::string> messages;
  // These two are last and have defaults so that most rows can leave them out. Each silences only
  // its own warning, which the row with quiet wchar_t and differing enum sizes shows.
  bool quiet_wchar = false;
  bool quiet_enum = false;
};

// In `ints` the first number is the tag and the second its value in the output, so {6, 10} expects
// tag 6 to hold 10. Rows that fail are checked too: after "v6m" and the refused "v4", tag 6 still
// holds 11, the value "v6m" brought. A refused merge need not leave every tag as it was, so a new
// failing row should state the value the output really ends with.
const AttrCase kAttrCases[] = {
    // Tag_CPU_arch and the names that go with it.
    {"v6-M with v4T gives v6K", {"v6m", "v4t"}, true, {{6, 9}}, {{5, "ARM v6K"}}, {}},
    {"v6-M with v4 conflicts",
     {"v6m", "v4"},
     false,
     {{6, 11}},
     {},
     {"error: conflicting CPU architectures ARM v6-M vs ARM v4 in {2}"}},
    {"two v8.1-A conflict",
     {"v81a", "v81a"},
     false,
     {{6, 18}},
     {},
     {"error: conflicting CPU architectures ARM v8.1-A vs ARM v8.1-A in {2}"}},
    {"v4T also v6-M twice keeps the secondary",
     {"v4t-v6m", "v4t-v6m"},
     true,
     {{6, 2}},
     {{65, "\x06\x0b"}},
     {}},
    {"v4T also v6-M with v6-M", {"v4t-v6m", "v6m"}, true, {{6, 11}}, {{65, nullptr}}, {}},
    {"v4T also v6-M with v8", {"v4t-v6m", "v8"}, true, {{6, 14}}, {{65, nullptr}}, {}},
    {"v4T also v6-M with v4 conflicts",
     {"v4t-v6m", "v4"},
     false,
     {{6, 2}},
     {},
     {"error: conflicting CPU architectures ARM v4T (also ARM v6-M) vs ARM v4 in {2}"}},
    {"an unknown architecture",
     {"v4", "arch23"},
     false,
     {{6, 1}},
     {},
     {"error: {2}: unknown CPU architecture"}},
    {"the input's architecture without a name",
     {"v6-named", "v7"},
     true,
     {{6, 10}},
     {{5, "ARM v7"}},
     {}},
    {"the input's architecture with its name",
     {"v4t", "v7-named"},
     true,
     {{6, 10}},
     {{5, "cortex-a8"}},
     {}},
    {"the output's architecture keeps its name",
     {"v7-named", "v4t"},
     true,
     {{6, 10}},
     {{5, "cortex-a8"}},
     {}},
    {"the output's architecture gets a name", {"v7", "v4t"}, true, {{6, 10}}, {{5, "ARM v7"}}, {}},

    // Tag_CPU_arch_profile.
    {"profiles S and A", {"prof-s", "prof-a"}, true, {{7, 'A'}}, {}, {}},
    {"profiles A and S", {"prof-a", "prof-s"}, true, {{7, 'A'}}, {}, {}},
    {"profiles A and M",
     {"prof-a", "prof-m"},
     false,
     {{7, 'A'}},
     {},
     {"error: {2}: conflicting architecture profiles M/A"}},

    // Sizes of wchar_t and enums, and their silencing.
    {"wchar_t sizes",
     {"wchar4", "wchar2"},
     true,
     {{18, 4}},
     {},
     {"warning: {2} uses 2-byte wchar_t yet the output is to use 4-byte wchar_t; use of wchar_t "
      "values across objects may fail"}},
    {"wchar_t sizes, silenced", {"wchar4", "wchar2"}, true, {{18, 4}}, {}, {}, true, false},
    {"enum sizes",
     {"enum2", "enum1"},
     true,
     {{26, 2}},
     {},
     {"warning: {2} uses variable-size enums yet the output is to use 32-bit enums; use of enum "
      "values across objects may fail"}},
    {"enum sizes, silenced", {"enum2", "enum1"}, true, {{26, 2}}, {}, {}, false, true},
    {"the wchar_t switch does not silence enums",
     {"enum2", "enum1"},
     true,
     {{26, 2}},
     {},
     {"warning: {2} uses variable-size enums yet the output is to use 32-bit enums; use of enum "
      "values across objects may fail"},
     true,
     false},

    // Tag_Virtualization_use.
    {"virtualization 1 and 2", {"virt1", "virt2"}, true, {{68, 3}}, {}, {}},
    {"virtualization 1 and 5",
     {"virt1", "virt5"},
     false,
     {{68, 1}},
     {},
     {"error: {out}: unable to merge virtualization attributes with {2}"}},

    // Tag_ABI_align_needed.
    {"alignment 1 and 2", {"align1", "align2"}, true, {{24, 1}}, {}, {}},
    {"alignment 0 and 2", {"align0", "align2"}, true, {{24, 2}}, {}, {}},
    {"alignment 1 and 3", {"align1", "align3"}, true, {{24, 3}}, {}, {}},

    // The FP rules.
    {"FP v2 and v3", {"fp2", "fp3"}, true, {{10, 3}}, {}, {}},
    {"FP v4-D16 and v8", {"fp6", "fp7"}, true, {{10, 7}}, {}, {}},
    {"an FP architecture past the table stays", {"fp9", "fp7"}, true, {{10, 9}}, {}, {}},
    {"differing hard-FP use", {"fp4-sp", "fp4-dp"}, true, {{10, 4}, {27, 0}}, {}, {}},
    {"hard-FP use without an FP architecture", {"hardfp3"}, true, {{27, 0}}, {}, {}},
    {"VFP arguments in the output",
     {"vfp-hard", "vfp-soft"},
     false,
     {{28, 1}},
     {},
     {"error: {out} uses VFP register arguments, {2} does not"}},
    {"VFP arguments in the input",
     {"vfp-soft", "vfp-hard"},
     false,
     {{28, 0}},
     {},
     {"error: {2} uses VFP register arguments, {out} does not"}},
    {"VFP arguments into an output without FP", {"v7", "vfp-hard"}, true, {{28, 1}}, {}, {}},
    {"VFP arguments into a custom convention", {"vfp-custom", "vfp-hard"}, true, {{28, 1}}, {}, {}},
    {"fp16 formats",
     {"fp16-ieee", "fp16-alt"},
     false,
     {{38, 2}},
     {},
     {"error: fp16 format mismatch between {2} and {out}"}},
    {"iWMMXt arguments",
     {"wmmx-args", "v7"},
     false,
     {},
     {},
     {"error: {2} uses iWMMXt register arguments, {out} does not"}},

    // R9 and the platform.
    {"R9 uses", {"r9-v6", "r9-sb"}, false, {{14, 0}}, {}, {"error: {2}: conflicting use of R9"}},
    {"an unused R9 takes the input's use", {"r9-unused", "r9-sb"}, true, {{14, 1}}, {}, {}},
    {"SB-relative data with R9 as a variable register",
     {"r9-v6", "rw-sb"},
     false,
     {{15, 0}},
     {},
     {"error: {2}: SB relative addressing conflicts with use of R9"}},
    {"platform configurations",
     {"pcs1", "pcs2"},
     true,
     {{13, 1}},
     {},
     {"warning: {2}: conflicting platform configuration"}},

    // Tag_MPextension_use and its legacy tag.
    {"legacy MP extension first", {"mp-legacy"}, true, {{42, 1}, {70, 0}}, {}, {}},
    {"both MP extension tags first",
     {"mp-both"},
     false,
     {{42, 2}, {70, 0}},
     {},
     {"Error: {1} has both the current and legacy Tag_MPextension_use attributes"}},
    {"legacy MP extension later", {"v7", "mp-legacy"}, true, {{42, 1}}, {}, {}},
    {"both MP extension tags later",
     {"mp1", "mp-both"},
     false,
     {{42, 2}},
     {},
     {"{2} has both the current and legacy Tag_MPextension_use attributes"}},

    // Division, DSP, conformance, tags without a rule.
    {"division allowed by the input", {"div-none", "div-v7a"}, true, {{44, 2}, {6, 10}}, {}, {}},
    {"DSP in the architecture", {"dsp-v7a-ext", "dsp-v7a"}, true, {{46, 0}}, {}, {}},
    {"equal conformance", {"conf-209", "conf-209"}, true, {}, {{67, "2.09"}}, {}},
    {"different conformance", {"conf-209", "conf-208"}, true, {}, {{67, nullptr}}, {}},
    {"an unknown mandatory tag",
     {"v7", "tag40"},
     false,
     {},
     {},
     {"{2}: unknown mandatory EABI object attribute 40"}},
    {"an unknown tag that may be skipped",
     {"v7", "tag72"},
     true,
     {},
     {},
     {"warning: {2}: unknown EABI object attribute 72"}},
    {"an unknown tag past the array",
     {"v7", "tag80"},
     true,
     {},
     {},
     {"warning: {2}: unknown EABI object attribute 80"}},
    {"a compatibility tag of this toolchain",
     {"v7", "compat-gnu"},
     false,
     {},
     {},
     {"error: {2}: object tag '1, gnu' is incompatible with tag '0, '"}},
    {"a compatibility tag of another toolchain",
     {"v7", "compat-other"},
     false,
     {},
     {},
     {"error: {2}: object has vendor-specific contents that must be processed by the 'other' "
      "toolchain"}},

    // Compiled code.
    {"clang -march armv6, armv7-a and armv8-a",
     {"clang-armv6", "clang-armv7-a", "clang-armv8-a"},
     true,
     {{6, 14}, {7, 'A'}, {10, 7}, {28, 1}},
     {{5, "ARM v8"}},
     {}},
    {"clang hard float with soft float",
     {"clang-hard", "clang-soft"},
     false,
     {{28, 1}},
     {},
     {"error: {out} uses VFP register arguments, {2} does not"}},
    {"clang soft float with hard float",
     {"clang-soft", "clang-hard"},
     false,
     {{28, 0}},
     {},
     {"error: {2} uses VFP register arguments, {out} does not"}},
};

class ArmAttributeMerge : public tovtest::MessageTest {};

// Runs each row as a link of its own: set the options, open all the inputs, merge them in order,
// then compare messages and output attributes. A failed ASSERT ends the whole test and skips the
// remaining rows, while a failed EXPECT lets them run; the trace names the row in either case.
TEST_F(ArmAttributeMerge, Table) {
  for (const AttrCase &c : kAttrCases) {
    SCOPED_TRACE(c.name);
    // The message list is shared by all rows, so what the previous row left must go first.
    tovtest::messages.clear();
    // A new output for each row, because the first input with attributes is copied whole and later
    // ones are merged against it. A reused output would carry the last row's values over.
    LinkOutput link;
    ASSERT_NE(link.table(), nullptr);
    elf32_arm_link_options options{};
    options.no_wchar_size_warning = c.quiet_wchar;
    options.no_enum_size_warning = c.quiet_enum;
    // Set before the first merge, so the switches are in force when the sizes are compared. The
    // options start out as zero, leaving the two warning switches as the only ones a row can
    // change.
    ASSERT_TRUE(tov_elf32_arm_set_link_options(link.output, &link.info, &options));

    std::vector<Input> inputs;
    std::vector<std::string> paths;
    // Room for all inputs is taken at once, so adding one does not move those already opened, and
    // the path characters given to the library stay where they are.
    inputs.reserve(c.inputs.size());
    for (const char *name : c.inputs) {
      inputs.emplace_back(name);
      // The constructor has already reported why the file is missing; this stops the row before a
      // null file reaches the merge.
      ASSERT_NE(inputs.back().file, nullptr);
      paths.push_back(inputs.back().path);
    }
    // What reading the inputs reported is not the merge's.
    tovtest::messages.clear();
    // Only the last merge may fail. With the three clang inputs, the first two must return true
    // and the third must return `c.ok`; in a row with one input, that input is both first and
    // last.
    for (size_t k = 0; k < inputs.size(); ++k) {
      bool last = k + 1 == inputs.size();
      // Cleared before each merge, so the error read below was set by this merge and not by an
      // earlier call.
      tov_set_error(TOV_ERR_NONE);
      bool merged = link.merge(inputs[k].file.get());
      EXPECT_EQ(merged, last ? c.ok : true) << "input " << k + 1;
      // Refused attributes give TOV_ERR_BAD_VALUE, whereas the header flag tests below expect
      // TOV_ERR_WRONG_FORMAT. The error therefore tells which of the two merges refused the input.
      if (!merged) EXPECT_EQ(tov_get_error(), TOV_ERR_BAD_VALUE);
    }
    // Compares count, order and text together, so an extra warning fails the row just as a missing
    // one does.
    EXPECT_EQ(tovtest::messages, expand_all(c.messages, paths, link.path));
    for (const IntTag &t : c.ints)
      EXPECT_EQ(tov_elf_attribute_int(link.output, ELF_ATTR_VENDOR_PROC, t.tag), t.value)
          << "tag " << t.tag;
    for (const StringTag &t : c.strings) {
      const char *s = tov_elf_attribute_string(link.output, ELF_ATTR_VENDOR_PROC, t.tag);
      // In the null case the text after `<<` is evaluated only on failure, and then `s` is neither
      // null nor empty, so it can be printed.
      if (t.value)
        EXPECT_STREQ(s, t.value) << "tag " << t.tag;
      else
        EXPECT_TRUE(!s || !*s) << "tag " << t.tag << ": " << s;
    }
  }
}

// Both kinds of skipped input must return true and still not count as the first input: the same
// "v7" file is offered twice, first flagged as made by the linker, then without the flag, and only
// the second time does its architecture arrive.
TEST_F(ArmAttributeMerge, InputsWithoutAttributesOrMadeByTheLinkerAreNotMerged) {
  LinkOutput link;
  Input plain("code-a");
  Input v7("v7");
  ASSERT_TRUE(link.merge(plain.file.get()));
  // The first input with attributes is still copied whole.
  v7.file->flags |= TOV_FILE_LINKER_CREATED;
  ASSERT_TRUE(link.merge(v7.file.get()));
  // Reading 0 here shows that nothing was copied from the flagged file, which would have brought
  // 10.
  EXPECT_EQ(tov_elf_attribute_int(link.output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch), 0u);
  v7.file->flags &= ~TOV_FILE_LINKER_CREATED;
  ASSERT_TRUE(link.merge(v7.file.get()));
  EXPECT_EQ(tov_elf_attribute_int(link.output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch), 10u);
  EXPECT_TRUE(tovtest::messages.empty());
}

// A hard-float executable says so in its header flags once written.
TEST_F(ArmAttributeMerge, HardFloatExecutableHeader) {
  struct Row {
    const char *input;
    uint64_t flags;
  };
  // Both inputs bring the same flags, 0x05000000. Filling the header adds 0x400 for the hard-float
  // input and 0x200 for the soft-float one, so the difference comes from the merged attributes.
  for (const Row &r : {Row{"clang-hard", 0x05000400}, Row{"clang-soft", 0x05000200}}) {
    SCOPED_TRACE(r.input);
    LinkOutput link(&elf32_littlearm_target, TOV_FILE_EXECUTABLE);
    Input in(r.input);
    ASSERT_TRUE(link.merge(in.file.get()));
    EXPECT_EQ(link.flags(), 0x05000000u);  // the input's flags
    const elf_backend_data *backend = elf_backend_of(link.output);
    // Calls the backend's header hook directly. The flags are read before and after it to show
    // that the hook, not the merge, adds the float bit.
    ASSERT_TRUE(backend->fill_file_header(link.output, &link.info));
    EXPECT_EQ(link.flags(), r.flags);
    EXPECT_EQ(elf_file_data_of(link.output)->header.e_type, ET_EXEC);
  }
}

// ---------------------------------------------------------------------------------------
// Header flags

struct FlagCase {
  const char *name;
  uint64_t out_flags;  // set on the output first
  const char *input;
  uint64_t in_flags;
  bool ok;
  std::vector<std::string> messages;  // "{1}" the input, "{out}" the output
};

// The top byte of the flags is the EABI version: 0x05000000 is version 5. Versions 4 and 5 mix in
// both directions, but 5 into 3 is refused. The rows built from EF_ARM_ names alone have version 0
// and reach the older ABI checks. Those do not stop at the first mismatch, so one input can give
// two errors, in the order listed. Interworking differences only warn, and the merge still
// succeeds.
const FlagCase kFlagCases[] = {
    {"EABI 4 into 5", 0x05000000, "code-b", 0x04000000, true, {}},
    {"EABI 5 into 4", 0x04000000, "code-b", 0x05000000, true, {}},
    {"EABI 5 into 3",
     0x03000000,
     "code-b",
     0x05000000,
     false,
     {"error: source object {1} has EABI version 5, but target {out} has EABI version 3"}},
    {"an input without code cannot clash", 0x03000000, "data-only", 0x05000000, true, {}},
    {"a BE8 input",
     0x05000000,
     "code-b",
     0x05800000,
     false,
     {"error: {1} is already in final BE8 format"}},
    {"APCS-26 FPA into APCS-32 VFP",
     EF_ARM_VFP_FLOAT,
     "code-b",
     EF_ARM_APCS_26,
     false,
     {"error: {1} is compiled for APCS-26, whereas target {out} uses APCS-32",
      "error: {1} uses FPA instructions, whereas {out} does not"}},
    {"APCS-32 into APCS-26",
     EF_ARM_APCS_26,
     "code-b",
     0,
     false,
     {"error: {1} is compiled for APCS-32, whereas target {out} uses APCS-26"}},
    {"floats in float registers",
     0,
     "code-b",
     EF_ARM_APCS_FLOAT,
     false,
     {"error: {1} passes floats in float registers, whereas {out} passes them in integer "
      "registers"}},
    {"floats in integer registers",
     EF_ARM_APCS_FLOAT,
     "code-b",
     0,
     false,
     {"error: {1} passes floats in integer registers, whereas {out} passes them in float "
      "registers"}},
    {"VFP into FPA",
     0,
     "code-b",
     EF_ARM_VFP_FLOAT,
     false,
     {"error: {1} uses VFP instructions, whereas {out} does not"}},
    {"software FP",
     0,
     "code-b",
     EF_ARM_SOFT_FLOAT,
     false,
     {"error: {1} uses software FP, whereas {out} uses hardware FP"}},
    {"hardware FP",
     EF_ARM_SOFT_FLOAT,
     "code-b",
     0,
     false,
     {"error: {1} uses hardware FP, whereas {out} uses software FP"}},
    {"VFP with integer arguments is not checked for software FP",
     EF_ARM_VFP_FLOAT | EF_ARM_SOFT_FLOAT,
     "code-b",
     EF_ARM_VFP_FLOAT,
     true,
     {}},
    {"an interworking input",
     0,
     "code-b",
     EF_ARM_INTERWORK,
     true,
     {"warning: {1} supports interworking, whereas {out} does not"}},
    {"an interworking output",
     EF_ARM_INTERWORK,
     "code-b",
     0,
     true,
     {"warning: {1} does not support interworking, whereas {out} does"}},
};

class ArmFlagMerge : public tovtest::MessageTest {};

TEST_F(ArmFlagMerge, Table) {
  for (const FlagCase &c : kFlagCases) {
    SCOPED_TRACE(c.name);
    tovtest::messages.clear();
    LinkOutput link;
    // Storing the flags marks them as set, even when they are 0. Without this the output would
    // take over the input's flags and there would be nothing to compare.
    ASSERT_TRUE(elf32_arm_store_header_flags(link.output, c.out_flags));
    Input in(c.input);
    ASSERT_NE(in.file, nullptr);
    // Has to come after the file is recognised, which fills in the header, and before the merge,
    // which reads it.
    elf_file_data_of(in.file.get())->header.e_flags = c.in_flags;
    tov_set_error(TOV_ERR_NONE);
    EXPECT_EQ(link.merge(in.file.get()), c.ok);
    if (!c.ok) EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
    EXPECT_EQ(tovtest::messages, expand_all(c.messages, {in.path}, link.path));
    EXPECT_EQ(link.flags(), c.out_flags);  // an output whose flags are set keeps them
  }
}

// An input whose flags are 0 leaves the output's flags open, so the next input can still set them.
// Here "code-a" is given 0, and "code-b" then supplies 0x05000000 from its own header.
TEST_F(ArmFlagMerge, TheFirstInputSetsTheOutputsFlags) {
  LinkOutput link;
  Input zero("code-a");
  Input eabi5("code-b");
  elf_file_data_of(zero.file.get())->header.e_flags = 0;
  ASSERT_TRUE(link.merge(zero.file.get()));
  EXPECT_FALSE(elf_file_data_of(link.output)->output->flags_initialised);  // flags 0: not set
  ASSERT_TRUE(link.merge(eabi5.file.get()));
  EXPECT_TRUE(elf_file_data_of(link.output)->output->flags_initialised);
  EXPECT_EQ(link.flags(), 0x05000000u);
  EXPECT_TRUE(tovtest::messages.empty());
}

// The input is refused for its byte order alone, with a message that starts with the path and has
// no "error:" in front, unlike the flag errors in the table.
TEST_F(ArmFlagMerge, ByteOrdersMustAgree) {
  LinkOutput link;
  Input big("big");
  ASSERT_NE(big.file, nullptr);
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(link.merge(big.file.get()));
  EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
  EXPECT_EQ(
      tovtest::messages,
      std::vector<std::string>{big.path + ": compiled for a big endian system and target is little "
                                          "endian"});
}

// The input differs from the output in EF_ARM_APCS_26, a mismatch the table above expects to be
// refused for the default target. With the VxWorks target the merge succeeds and reports nothing.
TEST_F(ArmFlagMerge, VxWorksOutputsSkipTheOldAbiChecks) {
  LinkOutput link(&elf32_littlearm_vxworks_target);
  // Needed for the test to mean anything: an output with no flags set would accept the input by
  // adopting its flags, whatever the target.
  ASSERT_TRUE(elf32_arm_store_header_flags(link.output, 0));
  Input in("code-b");
  elf_file_data_of(in.file.get())->header.e_flags = EF_ARM_APCS_26;
  EXPECT_TRUE(link.merge(in.file.get()));
  EXPECT_TRUE(tovtest::messages.empty());
}

}  // namespace
