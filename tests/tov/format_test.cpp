// Format detection over test target vectors: the default target wins at once, the best
// priority wins, equal matches are ambiguous with the candidate list, only the winner's
// buffered messages are printed, and a failed detection leaves the file as it was.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/file_fixture.h"

namespace {

// What the recognizers of the test vectors saw and did.
struct Log {
  std::vector<std::string> recognized;  // names of the vectors asked, in order
  int cleanups = 0;
  std::string printed;  // messages that reached the error hook
} g_log;

// The undo function a matching recognizer returns. Detection calls it for a match it drops, so the
// counter tells how many matches were given up.
void count_cleanup(tov *) { ++g_log.cleanups; }

// Each test vector accepts files whose first byte is one of the letters in `accepts`,
// makes a section named after itself and reports `messages` messages.
struct Behaviour {
  // An empty string accepts no file.
  const char *accepts;
  // Reported before the first byte is looked at, so a vector that refuses the file speaks too.
  int messages;
};
// Looked up by the vector's address, not its name, so a copy of a vector needs an entry of its
// own.
std::vector<std::pair<const tov_target *, Behaviour>> g_behaviour;

// Plays the part of a real back end. A null result with the wrong-format error means no match; a
// match returns the function that undoes it. Each call is logged, so the tests can check which
// vectors were asked and in what order.
tov_cleanup test_recognize(tov *file) {
  const tov_target *self = file->target;
  g_log.recognized.push_back(self->name);
  // Used for a vector with no entry: it accepts nothing and reports nothing.
  Behaviour b{"", 0};
  for (auto &[t, beh] : g_behaviour)
    if (t == self) b = beh;
  for (int i = 0; i < b.messages; ++i) _tov_report_message("%s says %d", self->name, i);
  char first = 0;
  // strchr also finds the terminating zero of a string, so without the last condition a file
  // starting with a zero byte would match every vector.
  if (tov_read(&first, 1, file) != 1 || !strchr(b.accepts, first) || first == 0) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The section bears the vector's name, which later shows whose attempt left its sections in the
  // file.
  asection *s = tov_create_section_with_flags(file, self->name, TOV_SF_FILE_DATA);
  if (!s) return nullptr;
  file->format_data = const_cast<tov_target *>(self);
  return count_cleanup;
}

// Builds on the binary target, replacing its name, priority and recognizers. A lower number is the
// better priority; archives are refused unless a test installs another recognizer.
tov_target make_target(const char *name, uint8_t priority) {
  tov_target t = binary_target;
  t.name = name;
  t.detect_priority = priority;
  t.recognize[TOV_FORMAT_OBJECT] = test_recognize;
  t.recognize[TOV_FORMAT_ARCHIVE] = _tov_recognize_nothing;
  return t;
}

// The order of preference is test-d (1), then test-a and test-b as equals (3), then test-c (9).
tov_target vec_a = make_target("test-a", 3);
tov_target vec_b = make_target("test-b", 3);
tov_target vec_c = make_target("test-c", 9);
tov_target vec_d = make_target("test-d", 1);

// Collects messages one per line, formatted as the library would print them, in place of the
// normal output.
void capture_hook(const char *format, va_list ap) {
  char text[256];
  vsnprintf(text, sizeof text, format, ap);
  g_log.printed += text;
  g_log.printed += '\n';
}

// Saves and restores the library's global default target and error hook around each test, and
// clears the log and the behaviour list. The default is set to the binary target, which is not
// among the candidates, so no test vector wins as the default unless a test arranges it.
class Detection : public testing::Test {
 protected:
  void SetUp() override {
    g_log = Log{};
    g_behaviour.clear();
    saved_default_ = tov_default_targets[0];
    tov_default_targets[0] = &binary_target;
    saved_hook_ = tov_install_error_hook(capture_hook);
  }
  void TearDown() override {
    tov_default_targets[0] = saved_default_;
    tov_install_error_hook(saved_hook_);
  }

  // Opens a file whose first byte is `first`, with the default (implicit) target.
  tovtest::FilePtr open(char first) {
    std::string path =
        tovtest::scratch_file(std::string("detect-") + first, std::string(1, first) + "rest");
    // The null target name makes the target implicit, which leaves detection free to choose
    // another.
    tov *file = tov_open_for_reading(path.c_str(), nullptr);
    EXPECT_NE(file, nullptr);
    return tovtest::FilePtr(file);
  }

  // Takes the list by value so that it can append the null that ends it; the size passed on
  // includes that null. A null matching means the caller does not want the names of ambiguous
  // candidates.
  bool detect(tov *file, std::vector<const tov_target *> candidates, const char ***matching) {
    candidates.push_back(nullptr);
    return _tov_recognize_format_among(file, TOV_FORMAT_OBJECT, matching, candidates.data(),
                                       candidates.size());
  }

  const tov_target *saved_default_ = nullptr;
  tov_error_handler_type saved_hook_ = nullptr;
};

std::string section_names(tov *file) {
  std::string names;
  for (asection *s = file->sections; s; s = s->next) names += std::string(s->name) + ";";
  return names;
}

TEST_F(Detection, BestPriorityWins) {
  g_behaviour = {{&vec_a, {"x", 0}}, {&vec_d, {"x", 0}}, {&vec_c, {"x", 0}}};
  auto file = open('x');
  ASSERT_TRUE(detect(file.get(), {&vec_a, &vec_d, &vec_c}, nullptr));
  EXPECT_EQ(file->target, &vec_d);
  EXPECT_EQ(file->format, TOV_FORMAT_OBJECT);
  EXPECT_EQ(section_names(file.get()), "test-d;");
  EXPECT_EQ(file->format_data, &vec_d);
  // The first match was kept aside, so the winner's recognizer ran a second time; every
  // dropped match was cleaned up.
  EXPECT_EQ(g_log.recognized, (std::vector<std::string>{"test-a", "test-d", "test-c", "test-d"}));
  // Four matches were made, counting the second run of test-d, and one remains in use, so three
  // were undone.
  EXPECT_EQ(g_log.cleanups, 3);
}

// The best vector comes first here. Its state is set aside while the others are tried and then put
// back, so it is not asked a second time.
TEST_F(Detection, FirstMatchThatWinsIsNotRecognizedAgain) {
  g_behaviour = {{&vec_d, {"x", 0}}, {&vec_a, {"x", 0}}, {&vec_c, {"y", 0}}};
  auto file = open('x');
  ASSERT_TRUE(detect(file.get(), {&vec_d, &vec_a, &vec_c}, nullptr));
  EXPECT_EQ(file->target, &vec_d);
  EXPECT_EQ(section_names(file.get()), "test-d;");
  EXPECT_EQ(g_log.recognized, (std::vector<std::string>{"test-d", "test-a", "test-c"}));
  EXPECT_EQ(g_log.cleanups, 1);  // test-a's match
}

TEST_F(Detection, DefaultTargetWinsAtOnce) {
  g_behaviour = {{&vec_c, {"x", 0}}, {&vec_b, {"x", 0}}, {&vec_d, {"x", 0}}};
  // The default has to be in place before the file is opened, and the file's target must be the
  // same vector for it to count as the default choice.
  tov_default_targets[0] = &vec_b;
  auto file = open('x');
  file->target = &vec_b;  // as tov_find_target leaves it: the default, implicitly
  ASSERT_TRUE(detect(file.get(), {&vec_c, &vec_b, &vec_d}, nullptr));
  EXPECT_EQ(file->target, &vec_b);
  EXPECT_EQ(section_names(file.get()), "test-b;");
  // test-d, better by priority, is never asked.
  EXPECT_EQ(g_log.recognized, (std::vector<std::string>{"test-c", "test-b"}));
  // The match of test-c, found before the default was reached, is dropped.
  EXPECT_EQ(g_log.cleanups, 1);
}

TEST_F(Detection, EqualMatchesAreAmbiguous) {
  g_behaviour = {{&vec_a, {"x", 0}}, {&vec_b, {"x", 0}}, {&vec_c, {"y", 0}}};
  auto file = open('x');
  const tov_target *entry_target = file->target;
  // Section ids come from a global counter. Both matches create a section, and the failed
  // detection has to give those ids back.
  uint32_t id = _tov_section_id_counter;
  const char **matching = nullptr;
  EXPECT_FALSE(detect(file.get(), {&vec_a, &vec_b, &vec_c}, &matching));
  EXPECT_EQ(tov_get_error(), TOV_ERR_AMBIGUOUS_FORMAT);
  ASSERT_NE(matching, nullptr);
  // The names follow the order of the candidates and end with a null. The caller releases the
  // array with a single free.
  EXPECT_STREQ(matching[0], "test-a");
  EXPECT_STREQ(matching[1], "test-b");
  EXPECT_EQ(matching[2], nullptr);
  free(matching);
  // From here on the file must look as it did before the call, with no target, format or section
  // left over from either match.
  EXPECT_EQ(file->target, entry_target);
  EXPECT_EQ(file->format, TOV_FORMAT_UNKNOWN);
  EXPECT_EQ(file->sections, nullptr);
  EXPECT_EQ(file->section_count, 0u);
  EXPECT_EQ(_tov_section_id_counter, id);
  EXPECT_EQ(g_log.cleanups, 2);
  // Detection can be asked again.
  g_behaviour = {{&vec_a, {"x", 0}}};
  EXPECT_TRUE(detect(file.get(), {&vec_a, &vec_c}, nullptr));
  EXPECT_EQ(file->target, &vec_a);
}

// The worst vector matches first, followed by two equals of better priority. Without a request for
// names this is ambiguous; with one, the same candidates yield a success.
TEST_F(Detection, WorseThirdMatchLetsTheFirstBestWinWhenTheListIsWanted) {
  g_behaviour = {{&vec_a, {"x", 0}}, {&vec_b, {"x", 0}}, {&vec_c, {"x", 0}}};
  {
    auto file = open('x');
    EXPECT_FALSE(detect(file.get(), {&vec_c, &vec_a, &vec_b}, nullptr));
    EXPECT_EQ(tov_get_error(), TOV_ERR_AMBIGUOUS_FORMAT);
  }
  auto file = open('x');
  const char **matching = nullptr;
  ASSERT_TRUE(detect(file.get(), {&vec_c, &vec_a, &vec_b}, &matching));
  // Success leaves no list behind, so there is nothing to free.
  EXPECT_EQ(matching, nullptr);
  // test-a and test-b tie at 3, and the earlier one in the list is taken.
  EXPECT_EQ(file->target, &vec_a);
  EXPECT_EQ(section_names(file.get()), "test-a;");
}

TEST_F(Detection, NoMatchLeavesTheFileAsItWas) {
  g_behaviour = {{&vec_a, {"y", 0}}, {&vec_b, {"y", 0}}};
  auto file = open('x');
  // A section that exists before detection has to survive it as the same object, still found both
  // through the list and by name.
  asection *before = tov_add_section(file.get(), ".kept");
  const tov_target *entry_target = file->target;
  // Read after .kept was added, so the value already accounts for that section's id.
  uint32_t id = _tov_section_id_counter;
  EXPECT_FALSE(detect(file.get(), {&vec_a, &vec_b}, nullptr));
  EXPECT_EQ(tov_get_error(), TOV_ERR_UNRECOGNIZED_FORMAT);
  EXPECT_EQ(file->target, entry_target);
  EXPECT_EQ(file->format, TOV_FORMAT_UNKNOWN);
  EXPECT_EQ(file->sections, before);
  EXPECT_EQ(file->section_count, 1u);
  EXPECT_EQ(tov_lookup_section(file.get(), ".kept"), before);
  EXPECT_EQ(_tov_section_id_counter, id);
}

TEST_F(Detection, SectionIdsDoNotDependOnTheCandidatesTried) {
  g_behaviour = {{&vec_a, {"y", 0}}, {&vec_b, {"y", 0}}, {&vec_c, {"x", 0}}};
  auto file = open('x');
  uint32_t id = _tov_section_id_counter;
  ASSERT_TRUE(detect(file.get(), {&vec_a, &vec_b, &vec_c}, nullptr));
  ASSERT_NE(file->sections, nullptr);
  // The winner's section gets the id that was next when detection began, and the counter moves on
  // by one.
  EXPECT_EQ(file->sections->id, id);
  EXPECT_EQ(_tov_section_id_counter, id + 1);
}

// Messages are held back for each candidate until the outcome is known. The recognizer of test-d
// runs twice, as it replaces the earlier match of test-a, yet its message appears once.
TEST_F(Detection, OnlyTheWinnersMessagesArePrinted) {
  g_behaviour = {{&vec_a, {"x", 2}}, {&vec_d, {"x", 1}}, {&vec_c, {"y", 3}}};
  auto file = open('x');
  ASSERT_TRUE(detect(file.get(), {&vec_a, &vec_d, &vec_c}, nullptr));
  EXPECT_EQ(g_log.printed, "test-d says 0\n");
}

TEST_F(Detection, AtMostFiveMessagesPerCandidate) {
  // Seven messages are reported and those numbered 0 to 4 are kept; the last two are lost.
  g_behaviour = {{&vec_a, {"x", 7}}};
  auto file = open('x');
  ASSERT_TRUE(detect(file.get(), {&vec_a}, nullptr));
  EXPECT_EQ(g_log.printed,
            "test-a says 0\ntest-a says 1\ntest-a says 2\ntest-a says 3\ntest-a says 4\n");
}

TEST_F(Detection, WithoutWinnerMessagesPrintOnlyWhenAllCandidatesAgree) {
  g_behaviour = {{&vec_a, {"y", 1}}, {&vec_b, {"y", 1}}};
  auto file = open('x');
  EXPECT_FALSE(detect(file.get(), {&vec_a, &vec_b}, nullptr));
  EXPECT_EQ(g_log.printed, "");  // "test-a says 0" and "test-b says 0" differ

  // The first detection failed and left the file unchanged, so the same file can serve again once
  // the log is emptied.
  g_log = Log{};
  tov_target vec_a2 = vec_a;  // a second vector of the same name says the same
  g_behaviour = {{&vec_a, {"y", 1}}, {&vec_a2, {"y", 1}}};
  EXPECT_FALSE(detect(file.get(), {&vec_a, &vec_a2}, nullptr));
  EXPECT_EQ(g_log.printed, "test-a says 0\n");
}

TEST_F(Detection, NamedTargetIsTriedFirstThenTheOthers) {
  g_behaviour = {{&vec_a, {"y", 0}}, {&vec_c, {"x", 0}}};
  auto file = open('x');
  file->target = &vec_a;
  // Clearing this marks the target as one the caller named, which puts it ahead of the candidate
  // list.
  file->implicit_target = 0;
  ASSERT_TRUE(detect(file.get(), {&vec_a, &vec_c}, nullptr));
  EXPECT_EQ(file->target, &vec_c);
  // The named vector is not asked twice.
  EXPECT_EQ(g_log.recognized, (std::vector<std::string>{"test-a", "test-c"}));
}

// test-d stands first in the list and has the better priority, but the named vector is tried
// before it and its match ends the search, so test-d is not asked.
TEST_F(Detection, NamedTargetThatMatchesEndsDetection) {
  g_behaviour = {{&vec_c, {"x", 1}}, {&vec_d, {"x", 0}}};
  auto file = open('x');
  file->target = &vec_c;
  file->implicit_target = 0;
  ASSERT_TRUE(detect(file.get(), {&vec_d, &vec_c}, nullptr));
  EXPECT_EQ(file->target, &vec_c);
  EXPECT_EQ(g_log.recognized, (std::vector<std::string>{"test-c"}));
  EXPECT_EQ(g_log.printed, "test-c says 0\n");
}

// Once the format is known, a request is answered by comparing formats alone. The second call
// succeeds although test-b would refuse the file, and the log still holds the one entry from the
// first call.
TEST_F(Detection, KnownFormatIsOnlyCompared) {
  g_behaviour = {{&vec_a, {"x", 0}}};
  auto file = open('x');
  ASSERT_TRUE(detect(file.get(), {&vec_a}, nullptr));
  EXPECT_TRUE(detect(file.get(), {&vec_b}, nullptr));
  EXPECT_FALSE(_tov_recognize_format_among(file.get(), TOV_FORMAT_CORE, nullptr, nullptr, 0));
  EXPECT_EQ(g_log.recognized.size(), 1u);
}

TEST_F(Detection, RefusedWithoutReadAccessOrForBadKinds) {
  auto file = open('x');
  EXPECT_FALSE(_tov_recognize_format_among(file.get(), TOV_FORMAT_UNKNOWN, nullptr, nullptr, 0));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  file->access_mode = TOV_ACCESS_WRITE;
  EXPECT_FALSE(tov_recognize_format(file.get(), TOV_FORMAT_OBJECT));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  // Read access is put back before the file is closed.
  file->access_mode = TOV_ACCESS_READ;
}

// Archive recognizers: test-a and test-b see an archive without a symbol map, test-c
// one with a map.
tov_cleanup archive_recognize(tov *file) {
  g_log.recognized.push_back(file->target->name);
  // No byte is read, so every vector with this recognizer matches. Just the name decides whether a
  // symbol map is seen.
  file->has_symbol_map = strcmp(file->target->name, "test-c") == 0;
  return count_cleanup;
}

// The copy keeps the name and priority of its base, but it is a separate vector, so results are
// compared with its own address.
tov_target make_archive_target(const tov_target &base) {
  tov_target t = base;
  t.recognize[TOV_FORMAT_ARCHIVE] = archive_recognize;
  return t;
}

TEST_F(Detection, ArchivesWithoutMapCountOnlyWhenNothingElseMatches) {
  // Declared outside the blocks below so that the files, which point to their target, are closed
  // before these vectors go away.
  tov_target a = make_archive_target(vec_a), b = make_archive_target(vec_b),
             c = make_archive_target(vec_c);
  auto detect_archive = [](tov *file, std::vector<const tov_target *> list,
                           const char ***matching) {
    list.push_back(nullptr);
    return _tov_recognize_format_among(file, TOV_FORMAT_ARCHIVE, matching, list.data(),
                                       list.size());
  };
  {
    auto file = open('x');
    // Two archives without a map at equal priority: neither can be preferred, and no names were
    // asked for.
    EXPECT_FALSE(detect_archive(file.get(), {&a, &b}, nullptr));
    EXPECT_EQ(tov_get_error(), TOV_ERR_AMBIGUOUS_FORMAT);
  }
  {
    // With the names asked for, the first partial match is taken.
    auto file = open('x');
    const char **matching = nullptr;
    ASSERT_TRUE(detect_archive(file.get(), {&a, &b}, &matching));
    EXPECT_EQ(matching, nullptr);
    EXPECT_EQ(file->target, &a);
    EXPECT_EQ(file->format, TOV_FORMAT_ARCHIVE);
  }
  {
    auto file = open('x');
    // The priority of test-c is 9 against 3 for the others, so it wins through its map and not
    // through its rank.
    ASSERT_TRUE(detect_archive(file.get(), {&a, &c, &b}, nullptr));
    EXPECT_EQ(file->target, &c);  // the archive with a map wins over both
    EXPECT_EQ(file->has_symbol_map, 1u);
  }
  {
    auto file = open('x');
    // A lone match without a map is accepted, since nothing competes with it.
    ASSERT_TRUE(detect_archive(file.get(), {&b}, nullptr));
    EXPECT_EQ(file->target, &b);
  }
}

// The sections an LTO-aware recognizer gives the file.
struct LtoFile {
  // Names and contents, in the order in which the sections are added.
  std::vector<std::pair<const char *, std::string>> sections;
  flagword flags = 0;
};
// Owns the bytes that the sections of the current file point to, so it must not change while that
// file is open.
LtoFile g_lto;

// Accepts any file and gives it the sections and flags of the current case. There is nothing to
// undo, because it allocates nothing apart from the sections.
tov_cleanup lto_recognize(tov *file) {
  file->flags |= g_lto.flags;
  for (auto &[name, bytes] : g_lto.sections) {
    asection *s =
        tov_add_section_with_flags(file, name, TOV_SF_FILE_DATA | TOV_SF_CONTENTS_IN_MEMORY);
    if (!s) return nullptr;
    s->size = bytes.size();
    // Points straight into the string held by g_lto; the in-memory flag above says the contents
    // are here and not in the file.
    s->contents = reinterpret_cast<tov_byte *>(bytes.data());
  }
  return _tov_nothing_to_undo;
}

TEST_F(Detection, LtoClassification) {
  // A 16-bit major and minor version, then the slim flag (host order).
  auto record = [](uint16_t major, uint8_t slim) {
    // Eight zero bytes, of which the major version fills 0 and 1 and the slim flag byte 4; the
    // minor version stays 0.
    std::string r(8, '\0');
    memcpy(r.data(), &major, 2);
    r[4] = static_cast<char>(slim);
    return r;
  };
  struct Case {
    LtoFile file;
    tov_flavour flavour;
    // As the cases show, 1 is a file without a readable record, 2 one with the slim flag set, 3
    // one with it clear, 4 one that also has an object-only section, and 0 one that is not
    // classified.
    unsigned kind;
    const char *object_only;
  };
  // The first record with a nonzero major version decides, so slim followed by non-slim still
  // gives 2. A dynamic file is left at 0 for an unknown flavour too, whereas an executable is left
  // at 0 just when the flavour is ELF.
  const Case cases[] = {
      {{{{".text", "x"}}}, TOV_FLAVOUR_UNKNOWN, 1, nullptr},
      {{{{".gnu.lto_.lto.1", record(1, 1)}}}, TOV_FLAVOUR_UNKNOWN, 2, nullptr},
      {{{{".gnu.lto_.lto.1", record(1, 0)}}}, TOV_FLAVOUR_UNKNOWN, 3, nullptr},
      // A record of major version 0 does not end the scan; the next one decides.
      {{{{".gnu.lto_.lto.1", record(0, 0)}, {".gnu.lto_.lto.2", record(2, 1)}}},
       TOV_FLAVOUR_UNKNOWN,
       2,
       nullptr},
      {{{{".gnu.lto_.lto.1", record(2, 1)}, {".gnu.lto_.lto.2", record(2, 0)}}},
       TOV_FLAVOUR_UNKNOWN,
       2,
       nullptr},
      {{{{".gnu.lto_.lto.1", "ab"}}}, TOV_FLAVOUR_UNKNOWN, 1, nullptr},  // too short to read
      {{{{".gnu.lto_.lto.1", record(1, 1)}, {".gnu_object_only", "o"}}},
       TOV_FLAVOUR_UNKNOWN,
       4,
       ".gnu_object_only"},
      {{{{".gnu.lto_.lto.1", record(1, 1)}}, TOV_FILE_DYNAMIC}, TOV_FLAVOUR_UNKNOWN, 0, nullptr},
      {{{{".gnu.lto_.lto.1", record(1, 1)}}, TOV_FILE_EXECUTABLE}, TOV_FLAVOUR_ELF, 0, nullptr},
      {{{{".gnu.lto_.lto.1", record(1, 1)}}, TOV_FILE_EXECUTABLE}, TOV_FLAVOUR_UNKNOWN, 2, nullptr},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(i++);
    g_lto = c.file;
    tov_target t = make_target("test-lto", 1);
    t.flavour = c.flavour;
    t.recognize[TOV_FORMAT_OBJECT] = lto_recognize;
    auto file = open('x');
    ASSERT_TRUE(detect(file.get(), {&t}, nullptr));
    EXPECT_EQ(file->lto_kind, c.kind);
    if (c.object_only) {
      ASSERT_NE(file->object_only_section, nullptr);
      EXPECT_STREQ(file->object_only_section->name, c.object_only);
    } else {
      EXPECT_EQ(file->object_only_section, nullptr);
    }
    // Closes the file before the next case replaces g_lto, whose strings its sections point into.
    file.reset();
  }
}

// A recognizer that changes what every attempt may change, then refuses the file.
tov_cleanup meddling_recognize(tov *file) {
  file->flags |= TOV_FILE_HAS_SYMBOLS;
  file->start_address = 0x1234;
  file->symbol_count = 9;
  file->corrupt_warning_given = 1;
  file->architecture = tov_arch_records;
  file->format_data = file;
  tov_add_section(file, ".meddled");
  tov_set_error(TOV_ERR_WRONG_FORMAT);
  return nullptr;
}

TEST_F(Detection, EveryAttemptStartsFromTheEntryState) {
  tov_target meddler = make_target("test-meddler", 1);
  meddler.recognize[TOV_FORMAT_OBJECT] = meddling_recognize;
  g_behaviour = {{&vec_a, {"x", 0}}};
  auto file = open('x');
  // Set before detection, so it belongs to the entry state and must outlast the refused attempt
  // and the successful one.
  file->flags = TOV_FILE_DECOMPRESS;
  ASSERT_TRUE(detect(file.get(), {&meddler, &vec_a}, nullptr));
  EXPECT_EQ(file->target, &vec_a);
  EXPECT_EQ(file->flags, TOV_FILE_DECOMPRESS);
  EXPECT_EQ(file->start_address, 0u);
  EXPECT_EQ(file->symbol_count, 0u);
  EXPECT_EQ(file->corrupt_warning_given, 0u);
  EXPECT_EQ(file->architecture, &unknown_arch_record);
  EXPECT_EQ(file->format_data, &vec_a);
  EXPECT_EQ(section_names(file.get()), "test-a;");
  // The lookup by name is checked separately, as dropping a section from the list alone would
  // still leave it to be found here.
  EXPECT_EQ(tov_lookup_section(file.get(), ".meddled"), nullptr);

  // With no winner the file returns to its own earlier values and not to zeros: the start address
  // must again be 0x10, neither 0 nor the 0x1234 set by the recognizer.
  auto other = open('y');
  other->flags = TOV_FILE_DECOMPRESS;
  other->start_address = 0x10;
  EXPECT_FALSE(detect(other.get(), {&meddler}, nullptr));
  EXPECT_EQ(other->flags, TOV_FILE_DECOMPRESS);
  EXPECT_EQ(other->start_address, 0x10u);
  EXPECT_EQ(other->architecture, &unknown_arch_record);
  EXPECT_EQ(other->format_data, nullptr);
  EXPECT_EQ(other->sections, nullptr);
}

TEST(FormatNames, Table) {
  EXPECT_STREQ(tov_format_name(TOV_FORMAT_UNKNOWN), "unknown");
  EXPECT_STREQ(tov_format_name(TOV_FORMAT_OBJECT), "object");
  EXPECT_STREQ(tov_format_name(TOV_FORMAT_ARCHIVE), "archive");
  EXPECT_STREQ(tov_format_name(TOV_FORMAT_CORE), "core");
  EXPECT_STREQ(tov_format_name(TOV_FORMAT_INVALID), "invalid");
  // A number outside the enumeration is answered with a name as well and does not index past the
  // table.
  EXPECT_STREQ(tov_format_name(static_cast<tov_format>(9)), "invalid");
}

TEST(SetFormat, ForFilesBeingWritten) {
  auto file = tovtest::bare_file();
  // bare_file presets the object format, which would turn the calls below into mere comparisons.
  file->format = TOV_FORMAT_UNKNOWN;
  EXPECT_FALSE(tov_set_format(file.get(), TOV_FORMAT_OBJECT));  // opened for reading
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  file->access_mode = TOV_ACCESS_WRITE;
  EXPECT_FALSE(tov_set_format(file.get(), TOV_FORMAT_ARCHIVE));  // binary writes no archives
  EXPECT_EQ(file->format, TOV_FORMAT_UNKNOWN);
  EXPECT_TRUE(tov_set_format(file.get(), TOV_FORMAT_OBJECT));
  EXPECT_EQ(file->format, TOV_FORMAT_OBJECT);
  // Setting the same format again succeeds, while a different one is refused once a format is in
  // place.
  EXPECT_TRUE(tov_set_format(file.get(), TOV_FORMAT_OBJECT));
  EXPECT_FALSE(tov_set_format(file.get(), TOV_FORMAT_CORE));
  file->access_mode = TOV_ACCESS_READ;
}

}  // namespace
