// tov_link's ARM options: how each maps to the back end's option record, the record and
// the long-PLT choice arriving in a real ARM link table, the enum and wchar_t warnings of
// merged build attributes silenced through them, the code and data maps of entered ARM
// inputs, and the command lines that are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tests/tov/link/tov_link_arm.h"

namespace {

// Adds the extension itself, so "enum2" names ATTR_FIXTURES/enum2.o, while map_fixture below takes
// a file name complete with its ".o".
std::string attr_fixture(const char *name) {
  return std::string(ATTR_FIXTURES) + "/" + name + ".o";
}
std::string map_fixture(const char *name) { return std::string(MAP_FIXTURES) + "/" + name; }

// Parses the words in order into one ArmLinkOptions, so a later option can replace what an earlier
// one set. A word that is not taken marks the test as failed but parsing goes on: gtest's ASSERT
// macros cannot be used in a function that returns a value.
ArmLinkOptions parsed(const std::vector<std::string> &args) {
  ArmLinkOptions o;
  for (const std::string &a : args) {
    std::string error;
    EXPECT_EQ(arm_parse_option(a, o, &error), ArmOptionParse::taken) << a << ": " << error;
  }
  return o;
}

// What a command line's ARM options put into the record and, once applied, into the link
// table and the output's ARM data.
struct OptionCase {
  const char *name;
  std::vector<std::string> args;
  // Expected both in the record and in the table.
  int target1_is_rel;
  const char *target2_text;  // null: none given
  // The record carries the text and the table the relocation number it stands for: "got-rel"
  // becomes R_ARM_GOT_PREL. With no --target2 the number is R_ARM_REL32, the same as for "rel".
  unsigned target2_reloc;    // in the table
  // The first two are looked up in the record and the table, the quiet ones in the record and the
  // output's ARM data.
  int use_blx, fix_arm1176, quiet_enum, quiet_wchar;
};

// The first row holds the defaults. The single-option rows differ from it only in what their
// option sets, so an option that also touches another field fails here, and the last row shows
// that the options do not undo each other.
const OptionCase kOptionCases[] = {
    {"none", {}, 0, nullptr, R_ARM_REL32, 0, 0, 0, 0},
    {"target1 relative", {"--target1-rel"}, 1, nullptr, R_ARM_REL32, 0, 0, 0, 0},
    {"the last target1 holds",
     {"--target1-rel", "--target1-abs"},
     0,
     nullptr,
     R_ARM_REL32,
     0,
     0,
     0,
     0},
    {"target2 rel", {"--target2=rel"}, 0, "rel", R_ARM_REL32, 0, 0, 0, 0},
    {"target2 abs", {"--target2=abs"}, 0, "abs", R_ARM_ABS32, 0, 0, 0, 0},
    {"target2 got-rel", {"--target2=got-rel"}, 0, "got-rel", R_ARM_GOT_PREL, 0, 0, 0, 0},
    {"the last target2 holds",
     {"--target2=got-rel", "--target2=abs"},
     0,
     "abs",
     R_ARM_ABS32,
     0,
     0,
     0,
     0},
    {"blx", {"--use-blx"}, 0, nullptr, R_ARM_REL32, 1, 0, 0, 0},
    {"arm1176", {"--fix-arm1176"}, 0, nullptr, R_ARM_REL32, 0, 1, 0, 0},
    {"quiet enums", {"--no-enum-size-warning"}, 0, nullptr, R_ARM_REL32, 0, 0, 1, 0},
    {"quiet wchar_t", {"--no-wchar-size-warning"}, 0, nullptr, R_ARM_REL32, 0, 0, 0, 1},
    {"all",
     {"--target1-rel", "--target2=abs", "--use-blx", "--fix-arm1176", "--no-enum-size-warning",
      "--no-wchar-size-warning"},
     1,
     "abs",
     R_ARM_ABS32,
     1,
     1,
     1,
     1},
};

TEST(TovLinkArmOptions, MapToTheRecordAndReachTheTable) {
  for (const OptionCase &c : kOptionCases) {
    SCOPED_TRACE(c.name);
    ArmLinkOptions o = parsed(c.args);
    elf32_arm_link_options r = arm_link_record(o);
    EXPECT_EQ(r.target1_is_rel, c.target1_is_rel);
    if (c.target2_text) {
      // A failed ASSERT leaves the whole test, not just this case, so the rows after it are then
      // not tried.
      ASSERT_NE(r.target2_type, nullptr);
      EXPECT_STREQ(r.target2_type, c.target2_text);
    } else {
      EXPECT_EQ(r.target2_type, nullptr);
    }
    EXPECT_EQ(r.use_blx, c.use_blx);
    EXPECT_EQ(r.fix_arm1176, c.fix_arm1176);
    EXPECT_EQ(r.no_enum_size_warning, c.quiet_enum);
    EXPECT_EQ(r.no_wchar_size_warning, c.quiet_wchar);
    // The switches tov_link does not have keep the linker defaults.
    EXPECT_EQ(r.fix_v4bx, 0);
    EXPECT_EQ(r.vfp11_fix, VFP11_FIX_DEFAULT);
    EXPECT_EQ(r.stm32l4xx_fix, 0);
    EXPECT_EQ(r.pic_veneer, 0);
    // The default here is -1, not 0, and applying the options must carry it into the table
    // unchanged, as the check of the table below expects.
    EXPECT_EQ(r.fix_cortex_a8, -1);
    EXPECT_EQ(r.merge_exidx_entries, 1);

    // Each case gets its own client, and with it a new link table and output, so that no setting
    // of the row before can satisfy a check.
    ElfLinkClient client(&elf32_littlearm_target, 0, "out");
    ASSERT_TRUE(arm_apply_to_table(o, &client.info()));
    elf32_arm_link_table *table = elf32_arm_table_of(&client.info());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->target1_is_rel, c.target1_is_rel);
    EXPECT_EQ(table->target2_reloc, c.target2_reloc);
    EXPECT_EQ(table->use_blx, c.use_blx);
    EXPECT_EQ(table->fix_arm1176, c.fix_arm1176);
    EXPECT_EQ(table->fix_cortex_a8, -1);
    EXPECT_EQ(table->byteswap_code, 0);
    // The two quiet switches are not looked for in the table: applying the options through the
    // link info has to reach the data of the output object.
    const elf32_arm_file_data *data = elf32_arm_data_of(client.output());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->quiet_enum_size, c.quiet_enum);
    EXPECT_EQ(data->quiet_wchar_size, c.quiet_wchar);
  }
}

// The client has its table as soon as it is constructed, and the PLT entry size is already set in
// it. The choice therefore has to be applied before the client exists: 12 bytes an entry without
// it, 16 with it.
TEST(TovLinkArmOptions, LongPltAppliesToTablesMadeAfterIt) {
  {
    ElfLinkClient client(&elf32_littlearm_target, 0, "out");
    ASSERT_NE(elf32_arm_table_of(&client.info()), nullptr);
    EXPECT_EQ(elf32_arm_table_of(&client.info())->plt_entry_size, 12u);
  }
  ArmLinkOptions o = parsed({"--long-plt"});
  arm_apply_before_table(o);
  {
    ElfLinkClient client(&elf32_littlearm_target, 0, "out");
    ASSERT_NE(elf32_arm_table_of(&client.info()), nullptr);
    EXPECT_EQ(elf32_arm_table_of(&client.info())->plt_entry_size, 16u);
  }
  // Without this reset, ARM tables made by later tests in the same process would have 16-byte
  // entries, and the first block above would fail when the test is repeated.
  elf32_arm_long_plt_flag = 0;  // the choice is process-wide
}

TEST(TovLinkArmOptions, ParsingKnowsItsOwnOptionsOnly) {
  ArmLinkOptions o;
  std::string error;
  EXPECT_EQ(arm_parse_option("--target2=plt", o, &error), ArmOptionParse::bad_value);
  EXPECT_NE(error.find("--target2=plt"), std::string::npos) << error;
  // An empty value is a bad value, not the same as leaving the option out.
  EXPECT_EQ(arm_parse_option("--target2=", o, &error), ArmOptionParse::bad_value);
  // Without its "=", or with a value on a switch that has none, a word is not recognised as an ARM
  // option at all, which is a different answer from a bad value.
  EXPECT_EQ(arm_parse_option("--target2", o, &error), ArmOptionParse::not_arm);
  EXPECT_EQ(arm_parse_option("--use-blx=1", o, &error), ArmOptionParse::not_arm);
  EXPECT_EQ(arm_parse_option("-r", o, &error), ArmOptionParse::not_arm);
  // The same record went through all the refused words, so this shows that none of them left a
  // trace, not even the "plt" of the first.
  EXPECT_TRUE(o.first_given.empty());
  EXPECT_TRUE(o.target2.empty());
  EXPECT_EQ(arm_parse_option("--fix-arm1176", o, &error), ArmOptionParse::taken);
  EXPECT_EQ(arm_parse_option("--use-blx", o, &error), ArmOptionParse::taken);
  // The first option taken stays recorded when a second one follows.
  EXPECT_EQ(o.first_given, "--fix-arm1176");
}

TEST(TovLinkArmOptions, VectorsOfTheArmBackEndOnly) {
  EXPECT_TRUE(arm_is_arm_vector(&elf32_littlearm_target));
  EXPECT_TRUE(arm_is_arm_vector(&elf32_bigarm_target));
  EXPECT_TRUE(arm_is_arm_vector(&elf32_littlearm_fdpic_target));
  EXPECT_FALSE(arm_is_arm_vector(test_double_little_target()));
  EXPECT_FALSE(arm_is_arm_vector(&elf32_little_target));
  // Null is a valid argument and gets a plain no.
  EXPECT_FALSE(arm_is_arm_vector(nullptr));
}

// Two objects whose Tag_ABI_enum_size (or Tag_ABI_PCS_wchar_t) differ warn when merged
// into the output, unless the option silences that warning.
struct WarningCase {
  const char *name;
  std::vector<std::string> args;
  const char *first, *second;
  // Part of the warning's text, searched for in each message.
  const char *text;
  bool warned;
};

// The row with the other option given shows that silencing wchar_t leaves the enum warning in
// place.
const WarningCase kWarningCases[] = {
    {"enums", {}, "enum2", "enum1", "uses variable-size enums", true},
    {"enums, silenced",
     {"--no-enum-size-warning"},
     "enum2",
     "enum1",
     "uses variable-size enums",
     false},
    {"enums, wchar_t silenced",
     {"--no-wchar-size-warning"},
     "enum2",
     "enum1",
     "uses variable-size enums",
     true},
    {"wchar_t", {}, "wchar4", "wchar2", "uses 2-byte wchar_t", true},
    {"wchar_t, silenced",
     {"--no-wchar-size-warning"},
     "wchar4",
     "wchar2",
     "uses 2-byte wchar_t",
     false},
};

TEST(TovLinkArmOptions, SilenceTheAttributeWarningsOfAMerge) {
  for (const WarningCase &c : kWarningCases) {
    SCOPED_TRACE(c.name);
    ElfLinkClient client(&elf32_littlearm_target, 0, "out");
    // Applied before the merges, since the warnings arise while the inputs are merged.
    ASSERT_TRUE(arm_apply_to_table(parsed(c.args), &client.info()));
    // The order matters: the first object gives the output its attributes, and the second is then
    // compared with them.
    for (const char *name : {c.first, c.second}) {
      tov *in = tov_open_for_reading(attr_fixture(name).c_str(), "elf32-littlearm");
      ASSERT_NE(in, nullptr) << name;
      ASSERT_TRUE(tov_recognize_format(in, TOV_FORMAT_OBJECT)) << name;
      // Differing sizes are only worth a warning: the merge must succeed in every row, warned or
      // not.
      EXPECT_TRUE(client.output()->target->merge_file_private(in, &client.info())) << name;
      // The first input is closed before the second is merged, so the comparison has to rest on
      // what the output has kept.
      tov_close(in);
    }
    bool warned = false;
    for (const std::string &m : client.messages())
      if (m.find(c.text) != std::string::npos) warned = true;
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(TovLinkArmOptions, EnteredArmInputsGetTheirMaps) {
  // An object without global symbols: the ARM vector enters it.
  ElfLinkClient client(&elf32_littlearm_target, 0, "out");
  ASSERT_TRUE(client.add(map_fixture("data.o")));
  // Runs after the input is entered, as it works from the inputs the link info knows.
  arm_read_input_maps(&client.info());
  asection *text = tov_lookup_section(client.input(0), ".text");
  ASSERT_NE(text, nullptr);
  const elf32_arm_section_info *info = elf32_arm_section_data_of(text);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->link, nullptr);
  // Must hold before map[0] is read. The single entry says that the section is data from offset 0
  // on; 'd' is the letter of the ARM ELF mapping symbol $d.
  ASSERT_EQ(info->link->map_count, 1u);
  EXPECT_EQ(info->link->map[0].vma, 0u);
  EXPECT_EQ(info->link->map[0].type, 'd');
}

// The command lines tov_link refuses, with exit status 2 and a message naming the cause,
// and one it takes.
struct CommandCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  // What follows "tov_link: " in the error output; an empty text means that nothing at all may be
  // printed.
  const char *message;
};

TEST(TovLinkArmOptions, CommandLines) {
  const std::string in = map_fixture("data.o");
  const std::string out = testrun::scratch_dir("tov-link-arm") + "/a.out";
  // Built inside the test because the rows need the paths made just above. Rows without --target
  // leave the vector to be found from the input.
  const CommandCase cases[] = {
      {"a bad target2", {"--target", "elf32-littlearm", "--target2=plt", in}, 2, "--target2=plt"},
      {"a bad target2, the vector of the input", {"--target2=", in}, 2, "--target2="},
      {"an ARM option for the test double",
       {"--target", "elf32-testarm", "--long-plt", in},
       2,
       "--long-plt: an option of the ARM vectors"},
      {"ARM options for the ARM vector",
       {"--target", "elf32-littlearm", "--target1-rel", "--target2=got-rel", "--use-blx",
        "--fix-arm1176", "--no-enum-size-warning", "--no-wchar-size-warning", "--long-plt",
        "--stop-after=symbols", "-o", out, in},
       0,
       ""},
      {"ARM options, the vector of the input",
       {"--target1-abs", "--stop-after=merge", "-o", out, in},
       0,
       ""},
  };
  for (const CommandCase &c : cases) {
    SCOPED_TRACE(c.name);
    testrun::Result r = testrun::run(TOV_LINK_PATH, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.message) {
      EXPECT_NE(r.err.find(std::string("tov_link: ") + c.message), std::string::npos) << r.err;
    } else {
      // A run that is accepted must also be silent, so a stray warning fails the case even with
      // status 0.
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
