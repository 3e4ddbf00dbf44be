// Core-file queries: the checks before the vector is asked, and the test by base name.

#include <cstring>

#include <gtest/gtest.h>

#include "tests/tov/file_fixture.h"
#include "tov/corefile.h"
#include "tov/tov.h"

namespace {

char *recorded_command(tov *) { return const_cast<char *>("/usr/bin/prog"); }
char *no_command(tov *) { return nullptr; }
int recorded_signal(tov *) { return 11; }
int recorded_pid(tov *) { return 4242; }

// The argument is only tested for null, never called: it picks one of two static targets, which
// outlive the files that point to them.
const tov_target &core_target(char *(*command)(tov *)) {
  static tov_target with = [] {
    tov_target t = binary_target;
    t.name = "test-core";
    t.core_command = recorded_command;
    t.core_signal = recorded_signal;
    t.core_process_id = recorded_pid;
    t.core_matches_program = _tov_generic_core_matches_program;
    return t;
  }();
  static tov_target without = [] {
    tov_target t = with;
    t.core_command = no_command;
    return t;
  }();
  return command ? with : without;
}

tovtest::FilePtr core_file(bool with_command = true) {
  tovtest::FilePtr f = tovtest::bare_file(&core_target(with_command ? recorded_command : nullptr));
  f->format = TOV_FORMAT_CORE;
  return f;
}

// With a null name the file keeps whatever name bare_file gave it, which the match test uses as
// its nameless program.
tovtest::FilePtr object_named(const char *name, tov_format format = TOV_FORMAT_OBJECT) {
  tovtest::FilePtr f = tovtest::bare_file();
  f->format = format;
  if (name) tov_set_filename(f.get(), name);
  return f;
}

TEST(CoreFile, QueriesAnswerForCoreFiles) {
  tovtest::FilePtr core = core_file();
  EXPECT_STREQ(tov_core_dump_command(core.get()), "/usr/bin/prog");
  EXPECT_EQ(tov_core_dump_signal(core.get()), 11);
  EXPECT_EQ(tov_core_dump_process_id(core.get()), 4242);
}

TEST(CoreFile, QueriesOnOtherFilesAreInvalid) {
  tovtest::FilePtr object = object_named("a.o");
  // Cleared before each query, so that the code checked comes from that query and not from the one
  // before.
  tov_clear_error();
  EXPECT_EQ(tov_core_dump_command(object.get()), nullptr);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  tov_clear_error();
  EXPECT_EQ(tov_core_dump_signal(object.get()), 0);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  tov_clear_error();
  EXPECT_EQ(tov_core_dump_process_id(object.get()), 0);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

TEST(CoreFile, MatchesProgramNeedsACoreAndAnObject) {
  tovtest::FilePtr core = core_file();
  // The base name agrees with the core's command, so only the archive format can cause the
  // refusal.
  tovtest::FilePtr archive = object_named("/usr/bin/prog", TOV_FORMAT_ARCHIVE);
  EXPECT_FALSE(tov_core_dump_matches_program(core.get(), archive.get()));
  EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
  tovtest::FilePtr exec = object_named("/elsewhere/prog");
  EXPECT_TRUE(tov_core_dump_matches_program(core.get(), exec.get()));
}

TEST(CoreFile, GenericMatchByBaseName) {
  struct Case {
    bool core_has_command;
    const char *exec_name;
    bool expected;
  };
  // "/usr/bin/prog" and "/other/dir/prog" both reduce to "prog" and match, while "prog2" does not.
  // A missing command or program name counts as a match, even against "other".
  const Case kCases[] = {
      {true, "/other/dir/prog", true}, {true, "prog", true},
      {true, "/usr/bin/prog2", false}, {true, nullptr, true},
      {false, "/usr/bin/other", true},
  };
  for (const Case &c : kCases) {
    tovtest::FilePtr core = core_file(c.core_has_command);
    tovtest::FilePtr exec = object_named(c.exec_name);
    EXPECT_EQ(_tov_generic_core_matches_program(core.get(), exec.get()), c.expected)
        << (c.exec_name ? c.exec_name : "(no name)");
  }
  EXPECT_TRUE(_tov_generic_core_matches_program(nullptr, nullptr));
}

TEST(CoreFile, GenericMatchOnANonCoreFileLeavesInvalidOperation) {
  tovtest::FilePtr not_core = object_named("x");
  tovtest::FilePtr exec = object_named("y");
  tov_clear_error();
  // The names differ, so true comes from the lack of a command; the failed query's error stays set
  // despite that result.
  EXPECT_TRUE(_tov_generic_core_matches_program(not_core.get(), exec.get()));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

}  // namespace
