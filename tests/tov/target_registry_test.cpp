// The target registry: names, triplet patterns, the default target and YINTTARGET, and
// the default slot routines of the vectors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tov/file_fixture.h"
#include "tov/link.h"

namespace {

using tovtest::bare_file;

// Restores the default target and YINTTARGET after each test.
class Registry : public testing::Test {
 protected:
  // Copies the variable's text, because the pointer from getenv may stop being valid once the
  // environment changes. had_env_ keeps an unset variable apart from one set to an empty string.
  // Unsetting it gives each test the same start.
  void SetUp() override {
    saved_default_ = tov_default_targets[0];
    const char *v = getenv("YINTTARGET");
    had_env_ = v != nullptr;
    if (v) saved_env_ = v;
    unsetenv("YINTTARGET");
  }
  // googletest also runs this after a failed ASSERT in the test body, so one failing test does not
  // change the default target or the environment for the next.
  void TearDown() override {
    tov_default_targets[0] = saved_default_;
    if (had_env_)
      setenv("YINTTARGET", saved_env_.c_str(), 1);
    else
      unsetenv("YINTTARGET");
  }
  const tov_target *saved_default_ = nullptr;
  bool had_env_ = false;
  std::string saved_env_;
};

TEST_F(Registry, NamesFindTheirVectors) {
  EXPECT_EQ(tov_find_target("binary", nullptr), &binary_target);
  EXPECT_EQ(_tov_target_by_name("binary"), &binary_target);
  // Names must match exactly: a capital letter or a trailing space is enough to fail. An empty
  // name is an unknown name, not a request for the default.
  for (const char *name : {"", "elf32-littlearm-nacl", "Binary", "binary ", "no-such-target"}) {
    tov_set_error(TOV_ERR_NONE);
    EXPECT_EQ(tov_find_target(name, nullptr), nullptr) << '"' << name << '"';
    EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_TARGET) << '"' << name << '"';
  }
}

TEST_F(Registry, DefaultAndEnvironment) {
  const tov_target *def = tov_default_targets[0];
  ASSERT_NE(def, nullptr);
  struct Case {
    const char *env;  // NULL: unset
    const char *name;
    const tov_target *result;
    bool implicit;
  };
  // A given name wins over the variable, as the row with "binary" and "default" shows. A null name
  // falls back to the variable, and then to the default when it is unset. A variable that is set
  // but empty still counts as a name and matches nothing. Only the routes that end at the default
  // mark the target as implicit.
  const Case cases[] = {
      {nullptr, nullptr, def, true},      {"default", nullptr, def, true},
      {nullptr, "default", def, true},    {"binary", nullptr, &binary_target, false},
      {"binary", "default", def, true},   {"", nullptr, nullptr, false},
      {"bogus", nullptr, nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.env ? c.env : "(unset)") << " / " << (c.name ? c.name : "(null)"));
    if (c.env)
      setenv("YINTTARGET", c.env, 1);
    else
      unsetenv("YINTTARGET");
    // Starts without a target, so a null target after a failed search shows that the search stored
    // nothing.
    auto file = bare_file(nullptr);
    file->implicit_target = c.implicit ? 0 : 1;  // the opposite of what is expected
    EXPECT_EQ(tov_find_target(c.name, file.get()), c.result);
    if (c.result) {
      EXPECT_EQ(file->target, c.result);
      EXPECT_EQ(file->implicit_target, c.implicit ? 1u : 0u);
    } else {
      EXPECT_EQ(file->target, nullptr);  // left as it was
      EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_TARGET);
    }
  }
}

TEST_F(Registry, NullDefaultElementFallsBackToTheConfiguredOne) {
  // Must be read before the element is cleared. SetUp has removed YINTTARGET, so a null name leads
  // to the default here.
  const tov_target *configured = tov_find_target(nullptr, nullptr);
  tov_default_targets[0] = nullptr;
  EXPECT_EQ(tov_find_target(nullptr, nullptr), configured);
}

TEST_F(Registry, SetDefaultTarget) {
  EXPECT_TRUE(tov_set_default_target("binary"));
  EXPECT_EQ(tov_default_targets[0], &binary_target);
  EXPECT_TRUE(tov_set_default_target("binary"));  // already the default
  EXPECT_FALSE(tov_set_default_target("arm-unknown-plan9"));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_TARGET);
  // A refused name leaves the previous default in place.
  EXPECT_EQ(tov_default_targets[0], &binary_target);
  EXPECT_EQ(tov_find_target(nullptr, nullptr), &binary_target);
}

// Two stand-ins for the ARM vectors, found through the configuration triplets of the
// tools' toolchains. Rows without a vector take the one of the next row that has one.
tov_target fake_little = [] {
  tov_target t = binary_target;
  t.name = "elf32-littlearm";
  return t;
}();
tov_target fake_big = [] {
  tov_target t = binary_target;
  t.name = "elf32-bigarm";
  return t;
}();

// The first matching row wins, so "arm*b-*-freebsd*" has to stand before "arm*-*-freebsd*", which
// would also match a name such as "armeb-unknown-freebsd13". Moving a row can also change the
// vector that the null rows above it borrow. The pair of nulls ends the table.
const tov_triplet_entry kTriplets[] = {
    {"arm-*-fuchsia*", &fake_little}, {"arm*-*-haiku*", &fake_little},
    {"armeb-*-netbsd*", &fake_big},   {"arm-*-netbsd*", nullptr},
    {"arm-*-openbsd*", &fake_little}, {"arm-*-nto*", nullptr},
    {"nto*arm*", &fake_little},       {"arm-*-phoenix*", &fake_little},
    {"armeb-*-elf", nullptr},         {"arm*b-*-freebsd*", nullptr},
    {"arm*b-*-linux-*", nullptr},     {"armeb-*-eabi*", &fake_big},
    {"arm-*-kaos*", &fake_little},    {"arm-*-elf", nullptr},
    {"arm*-*-freebsd*", nullptr},     {"arm*-*-linux-*", nullptr},
    {"arm*-*-conix*", nullptr},       {"arm*-*-uclinux*", nullptr},
    {"arm-*-kfreebsd*-gnu", nullptr}, {"arm*-*-eabi*", nullptr},
    {"arm-*-rtems*", nullptr},        {"arm*-*-uclinuxfdpiceabi", &fake_little},
    {"arm9e-*-elf", &fake_little},    {nullptr, nullptr},
};
const tov_target *const kSearch[] = {&binary_target, &fake_little, &fake_big, nullptr};

TEST_F(Registry, TripletPatterns) {
  struct Case {
    const char *name;
    const tov_target *result;
  };
  // The first name matches "arm*-*-freebsd*", whose vector is null; the search then passes the
  // linux, conix, uclinux, kfreebsd, eabi and rtems rows and takes fake_little from the
  // uclinuxfdpiceabi row. The 'b' in its "gnueabi" does not make it match "arm*b-*-freebsd*",
  // since no dash follows that letter. "arm" alone has no dashes and so fits no pattern.
  const Case cases[] = {
      {"arm-gnueabi-freebsd14.4", &fake_little},  // "arm*-*-freebsd*", next row's vector
      {"armeb-unknown-freebsd13", &fake_big},     // "arm*b-*-freebsd*" before the above
      {"armv7b-unknown-linux-gnueabi", &fake_big},
      {"arm-unknown-netbsd", &fake_little},  // a row of its own, then the next vector
      {"armeb-unknown-netbsd", &fake_big},
      {"arm-qnx-nto7", &fake_little},
      {"armv7-unknown-uclinuxfdpiceabi", &fake_little},
      {"elf32-bigarm", &fake_big},  // names come before patterns
      {"binary", &binary_target},
      {"mips-unknown-linux-gnu", nullptr},
      {"arm", nullptr},
  };
  for (const Case &c : cases) {
    tov_set_error(TOV_ERR_NONE);
    EXPECT_EQ(_tov_target_by_name_in(c.name, kSearch, kTriplets), c.result) << c.name;
    if (!c.result) EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_TARGET) << c.name;
  }
}

TEST_F(Registry, TargetListAndSearch) {
  const char **names = tov_target_list();
  ASSERT_NE(names, nullptr);
  size_t n = 0;
  // Compares pointers, not text: the list refers to the names inside the vectors. That is why only
  // the array is freed below.
  for (; names[n]; ++n) EXPECT_EQ(names[n], tov_search_targets[n]->name);
  // The search count includes the closing null entry, hence the one added to the number of names.
  EXPECT_EQ(n + 1, tov_search_target_count);
  free(names);
  int calls = 0;
  // The search stops at the first vector for which the callback returns nonzero, and hands the
  // last argument to each call. A callback that always returns zero makes the search end with
  // null.
  const tov_target *found = tov_first_target_where(
      [](const tov_target *t, void *d) {
        ++*static_cast<int *>(d);
        return static_cast<int>(strcmp(t->name, "binary") == 0);
      },
      &calls);
  EXPECT_EQ(found, &binary_target);
  EXPECT_EQ(tov_first_target_where([](const tov_target *, void *) { return 0; }, nullptr), nullptr);
}

TEST_F(Registry, TargetInfo) {
  // The outputs start with values that no lookup here returns, so the checks show that each one
  // was written. An unknown target also writes them: the prefix becomes -1, against 0 for the
  // binary target.
  bool big = true;
  int prefix = 7;
  const char *arch = "x";
  EXPECT_EQ(tov_get_target_info("binary", nullptr, &big, &prefix, &arch), &binary_target);
  EXPECT_FALSE(big);
  EXPECT_EQ(prefix, 0);
  EXPECT_EQ(arch, nullptr);
  EXPECT_EQ(tov_get_target_info("nothing", nullptr, &big, &prefix, &arch), nullptr);
  EXPECT_FALSE(big);
  EXPECT_EQ(prefix, -1);
  EXPECT_EQ(arch, nullptr);
}

TEST(Flavours, Names) {
  EXPECT_STREQ(tov_flavour_name(TOV_FLAVOUR_ELF), "ELF");
  EXPECT_STREQ(tov_flavour_name(TOV_FLAVOUR_UNKNOWN), "unknown file format");
  EXPECT_STREQ(tov_flavour_name(TOV_FLAVOUR_SYM), "SYM");
  EXPECT_STREQ(tov_flavour_name(TOV_FLAVOUR_MACH_O), "MACH_O");
}

TEST(FlavoursDeathTest, OutOfRangeIsAnInternalError) {
  // The call ends the process, so googletest runs it in a child and checks the exit code and the
  // error output. The text is a regular expression, which is why the star and the parentheses of
  // the signature are escaped.
  EXPECT_EXIT(tov_flavour_name(static_cast<tov_flavour>(18)), testing::ExitedWithCode(1),
              "internal error, aborting at ./targets.c:[0-9]+ in const char "
              "\\*tov_flavour_name\\(enum tov_flavour\\)");
}

// Goes through the slots of the vector rather than calling the routines by name, so it also checks
// which routine sits in which slot. For an unknown format, recognition reports a wrong format,
// while creating and writing report an invalid operation.
TEST(DefaultSlots, AnswersOfTheBinaryVector) {
  auto file = bare_file();
  const tov_target &t = binary_target;
  tov_set_error(TOV_ERR_NONE);
  EXPECT_EQ(t.recognize[TOV_FORMAT_UNKNOWN](file.get()), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
  EXPECT_FALSE(t.init_new_file[TOV_FORMAT_UNKNOWN](file.get()));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(t.write_file[TOV_FORMAT_UNKNOWN](file.get()));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);

  asection *s = tov_add_section(file.get(), ".data");
  // Room for one pointer on a 64-bit host: even an empty relocation list needs a place for its
  // closing null.
  EXPECT_EQ(tov_reloc_array_size(file.get(), s), 8);
  // A marker that is never dereferenced; the read must replace it with the closing null although
  // it returns a count of zero.
  arelent *relocs[1] = {reinterpret_cast<arelent *>(1)};
  EXPECT_EQ(tov_read_relocs(file.get(), s, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
  tov_set_error(TOV_ERR_NONE);
  EXPECT_EQ(t.dynamic_symbol_array_size(file.get()), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  tov_set_error(TOV_ERR_NONE);
  EXPECT_EQ(t.dynamic_reloc_array_size(file.get()), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_EQ(t.core_command(file.get()), nullptr);
  EXPECT_EQ(t.core_signal(file.get()), 0);
  // Raw binary links through the generic linker and has no headers.
  EXPECT_EQ(t.headers_size(file.get(), nullptr), 0);
  EXPECT_EQ(t.link_write_output, &_tov_generic_final_link);
  EXPECT_EQ(t.new_link_table, &_tov_generic_new_link_table);

  // Data of unknown byte order is read big-endian.
  const unsigned char bytes[8] = {0x80, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(t.data_get_u16(bytes), 0x8002u);
  // The same two bytes as above with the top bit taken as a sign: 0x8002 - 0x10000 = -0x7ffe.
  EXPECT_EQ(t.data_get_s16(bytes), -0x7ffe);
  EXPECT_EQ(t.data_get_u32(bytes), 0x80020304u);
  EXPECT_EQ(t.header_get_u64(bytes), 0x8002030405060708u);
  unsigned char out[4] = {};
  t.data_put_32(0x11223344, out);
  // The highest byte comes first and the lowest last, so writing uses the same order as reading.
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[3], 0x44);
}

// The same size query gives 8 for the object in the test above. Here the format is changed to
// archive, and the answer is -1 with an error.
TEST(DefaultSlots, RelocationQueriesNeedAnObject) {
  auto file = bare_file();
  file->format = TOV_FORMAT_ARCHIVE;
  EXPECT_EQ(tov_reloc_array_size(file.get(), nullptr), -1);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

}  // namespace
