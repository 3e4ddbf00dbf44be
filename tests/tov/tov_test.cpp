// Error codes and their texts, the input-error text, the message hooks, message
// buffering during format detection, assertions, internal errors and lock hooks.

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tov/message_fixture.h"
#include "tov/tov.h"

namespace {

// One code with the exact text tov_error_message must give for it. FixedTexts and SetGetAndClear
// share the table, so a new row is looked up by the first and, unless its code is above
// TOV_ERR_CANNOT_HANDLE, also set and read back by the second.
struct CodeText {
  tov_error_type code;
  const char *text;
};

// TOV_ERR_SYSTEM_CALL and TOV_ERR_READING_INPUT have no row because their texts depend on errno
// and on the recorded input error; separate tests cover them. The last row casts in a plain number
// and must give the same placeholder text as TOV_ERR_INVALID_CODE.
const CodeText kCodeTexts[] = {
    {TOV_ERR_NONE, "no error"},
    {TOV_ERR_INVALID_TARGET, "invalid tov target"},
    {TOV_ERR_WRONG_FORMAT, "file in wrong format"},
    {TOV_ERR_WRONG_MEMBER_FORMAT, "archive object file in wrong format"},
    {TOV_ERR_INVALID_OPERATION, "invalid operation"},
    {TOV_ERR_NO_MEMORY, "memory exhausted"},
    {TOV_ERR_NO_SYMBOLS, "no symbols"},
    {TOV_ERR_NO_ARCHIVE_INDEX, "archive has no index; run ranlib to add one"},
    {TOV_ERR_NO_MORE_MEMBERS, "no more archived files"},
    {TOV_ERR_MALFORMED_ARCHIVE, "malformed archive"},
    {TOV_ERR_MISSING_DSO, "DSO missing from command line"},
    {TOV_ERR_UNRECOGNIZED_FORMAT, "file format not recognized"},
    {TOV_ERR_AMBIGUOUS_FORMAT, "file format is ambiguous"},
    {TOV_ERR_NO_CONTENTS, "section has no contents"},
    {TOV_ERR_NONREPRESENTABLE_SECTION, "nonrepresentable section on output"},
    {TOV_ERR_NO_DEBUG_SECTION, "symbol needs debug section which does not exist"},
    {TOV_ERR_BAD_VALUE, "bad value"},
    {TOV_ERR_TRUNCATED, "file truncated"},
    {TOV_ERR_TOO_BIG, "file too big"},
    {TOV_ERR_CANNOT_HANDLE, "sorry, cannot handle this file"},
    {TOV_ERR_INVALID_CODE, "#<invalid error code>"},
    {static_cast<tov_error_type>(1000), "#<invalid error code>"},
};

TEST(ErrorTest, FixedTexts) {
  for (const CodeText &c : kCodeTexts) EXPECT_STREQ(tov_error_message(c.code), c.text) << c.code;
}

TEST(ErrorTest, SetGetAndClear) {
  for (const CodeText &c : kCodeTexts) {
    // Setting TOV_ERR_READING_INPUT ends the process, as the death test below shows, so codes past
    // TOV_ERR_CANNOT_HANDLE are looked up but not set here.
    if (c.code > TOV_ERR_CANNOT_HANDLE) continue;
    tov_set_error(c.code);
    EXPECT_EQ(tov_get_error(), c.code);
  }
  tov_clear_error();
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
  // The call returns 0 and leaves its reason in the error code. The clear just before shows that
  // the code comes from this call.
  EXPECT_EQ(tov_operation_not_supported(), 0);
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

// The code stays the same while errno changes between the lookups, so the text has to be made from
// errno and cannot be a fixed string.
TEST(ErrorTest, SystemCallTextFollowsErrno) {
  errno = ENOENT;
  EXPECT_STREQ(tov_error_message(TOV_ERR_SYSTEM_CALL), strerror(ENOENT));
  errno = EACCES;
  EXPECT_STREQ(tov_error_message(TOV_ERR_SYSTEM_CALL), strerror(EACCES));
}

// The file and the inner reason are recorded together, while tov_get_error gives just
// TOV_ERR_READING_INPUT. The message joins both: "a.o" with TOV_ERR_TRUNCATED becomes "error
// reading a.o: file truncated".
TEST(ErrorTest, InputErrorText) {
  tov input{};
  input.filename = "a.o";
  tov_set_input_error(&input, TOV_ERR_TRUNCATED);
  EXPECT_EQ(tov_get_error(), TOV_ERR_READING_INPUT);
  EXPECT_STREQ(tov_error_message(TOV_ERR_READING_INPUT), "error reading a.o: file truncated");

  // For a system-call reason the tail of the message is the errno text, so errno must hold the
  // wanted value before the error is recorded.
  errno = EACCES;
  tov_set_input_error(&input, TOV_ERR_SYSTEM_CALL);
  EXPECT_EQ(tov_get_error(), TOV_ERR_READING_INPUT);
  EXPECT_EQ(std::string(tov_error_message(TOV_ERR_READING_INPUT)),
            std::string("error reading a.o: ") + strerror(EACCES));
  tov_clear_error();
}

TEST(ErrorDeathTest, CodesAboveTwentyAreInternalErrors) {
  // EXPECT_EXIT runs the statement in a child process and matches its stderr, so the exit does not
  // end the test program. The line number is matched as [0-9]+ so that edits to tov.c do not break
  // the pattern.
  EXPECT_EXIT(tov_set_error(TOV_ERR_READING_INPUT), testing::ExitedWithCode(1),
              "TOV \\(YINT Zembra\\) 2\\.44 internal error, aborting at tov\\.c:[0-9]+ in void "
              "tov_set_error\\(tov_error_type\\)\nPlease report this bug\\.\n");
  tov input{};
  input.filename = "a.o";
  // An input error cannot have TOV_ERR_READING_INPUT as its own inner reason.
  EXPECT_EXIT(tov_set_input_error(&input, TOV_ERR_READING_INPUT), testing::ExitedWithCode(1),
              "in void tov_set_input_error\\(tov \\*, tov_error_type\\)");
  // With a null function name the " in ..." part is left out and the line ends right after 12.
  EXPECT_EXIT(_tov_abort_internal_error("x.c", 12, nullptr), testing::ExitedWithCode(1),
              "internal error, aborting at x\\.c:12\nPlease report this bug\\.\n");
}

TEST(ErrorTest, PrintLastError) {
  struct Case {
    const char *prefix;
    const char *expected;
  };
  // An empty prefix and a null one must act alike: neither puts ": " before the text.
  const Case kCases[] = {
      {"prog", "prog: file truncated\n"},
      {"", "file truncated\n"},
      {nullptr, "file truncated\n"},
  };
  for (const Case &c : kCases) {
    tov_set_error(TOV_ERR_TRUNCATED);
    testing::internal::CaptureStderr();
    tov_print_last_error(c.prefix);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
}

TEST(ErrorTest, StartUpAndProgramName) {
  // The program name is shared by the whole process, so it is kept here and put back at the end.
  const char *saved = _tov_program_name;
  tov_set_program_name(nullptr);
  EXPECT_STREQ(tov_get_program_name(), "TOV");
  tov_set_program_name("size");
  EXPECT_STREQ(tov_get_program_name(), "size");

  // An error and a null hook go in first, so that afterwards the cleared error and the two default
  // hooks can be checked against a changed state.
  tov_set_error(TOV_ERR_BAD_VALUE);
  tov_install_error_hook(nullptr);
  EXPECT_EQ(tov_init(), 272u);
  EXPECT_EQ(tov_get_error(), TOV_ERR_NONE);
  EXPECT_EQ(_tov_error_hook, &_tov_default_error_hook);
  EXPECT_EQ(_tov_assert_hook, &_tov_default_assert_hook);

  testing::internal::CaptureStderr();
  // The default hook adds the program name set above, a colon and the final newline; the format
  // string carries none of them.
  _tov_report_message("%s has %d sections", "a.o", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "size: a.o has 3 sections\n");
  tov_set_program_name(saved);
}

// What reaches the error hook, formatted.
std::vector<std::string> &hooked = tovtest::messages;

class HookTest : public tovtest::MessageTest {};

TEST_F(HookTest, AssertionGoesThroughTheMessageHook) {
  // A failed assertion only reports and then returns, unlike _tov_abort_internal_error, which
  // exits.
  _tov_assertion_failed("tovio.c", 550);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], "TOV (YINT Zembra) 2.44 assertion fail tovio.c:550");
}

// Copies the texts in list order, so the result stays valid after free_messages. A null element
// gives an empty vector.
std::vector<std::string> texts(const target_message_list *element) {
  std::vector<std::string> out;
  for (const buffered_message *m = element ? element->list : nullptr; m; m = m->next)
    out.push_back(m->text);
  return out;
}

// The head is a local variable of the calling test, so its messages are freed but not the head
// itself. Its list and next pointers are stale afterwards, which makes this call the last use of
// the list.
void free_messages(target_message_list *head) {
  for (target_message_list *e = head; e;) {
    for (buffered_message *m = e->list; m;) {
      buffered_message *next = m->next;
      free(m);
      m = next;
    }
    target_message_list *next = e->next;
    if (e != head) free(e);
    e = next;
  }
}

TEST_F(HookTest, DetectionBuffersPerTargetAndKeepsFive) {
  // The two targets have the same empty contents and are told apart by address alone.
  static const tov_target first{}, second{};
  tov file{};
  file.filename = "x.o";
  file.target = &first;
  target_message_list head{&file, TOV_NO_MESSAGE_TARGET, nullptr, nullptr};
  // The returned value is the buffering that was in force before, null here, and must be handed to
  // the matching end call.
  target_message_list *previous = _tov_begin_message_buffering(&head);
  EXPECT_EQ(previous, nullptr);

  // Six messages arrive for one target and five are kept. The sixth is the one lost, so the
  // earliest notes survive.
  for (int i = 1; i <= 6; ++i) _tov_report_message("%pB: note %d", &file, i);
  // The target the file has when a message arrives decides where the message goes. The first
  // target took over the head itself; this change makes "other" open a second element behind it.
  file.target = &second;
  _tov_report_message("other");

  // A detection nested in this one is silenced.
  target_message_list inner{&file, TOV_NO_MESSAGE_TARGET, nullptr, nullptr};
  target_message_list *outer = _tov_begin_message_buffering(&inner);
  EXPECT_EQ(outer, &head);
  EXPECT_EQ(_tov_message_buffering_state(), TOV_MESSAGES_SILENCED);
  _tov_report_message("dropped");
  // The ends run in reverse order of the begins. Handing back outer makes head current again, and
  // handing back the null previous turns buffering off, so "direct" goes straight to the hook.
  _tov_end_message_buffering(outer);
  _tov_end_message_buffering(previous);
  _tov_report_message("direct");

  EXPECT_EQ(head.target, &first);
  EXPECT_EQ(texts(&head), (std::vector<std::string>{"x.o: note 1", "x.o: note 2", "x.o: note 3",
                                                    "x.o: note 4", "x.o: note 5"}));
  ASSERT_NE(head.next, nullptr);
  EXPECT_EQ(head.next->target, &second);
  EXPECT_EQ(texts(head.next), std::vector<std::string>{"other"});
  EXPECT_EQ(head.next->next, nullptr);
  EXPECT_EQ(inner.list, nullptr);
  // Ending the buffering does not print what was collected; the buffered texts stay in the list
  // for its owner.
  EXPECT_EQ(hooked, std::vector<std::string>{"direct"});
  free_messages(&head);
}

TEST_F(HookTest, LongBufferedMessagesAreCut) {
  tov file{};
  target_message_list head{&file, TOV_NO_MESSAGE_TARGET, nullptr, nullptr};
  target_message_list *previous = _tov_begin_message_buffering(&head);
  std::string long_text(3000, 'x');
  _tov_report_message("%s", long_text.c_str());
  _tov_end_message_buffering(previous);
  ASSERT_NE(head.list, nullptr);
  // 1023 characters and the terminating zero make 1024 bytes, so the rest of the 3000 is dropped
  // without an error.
  EXPECT_EQ(strlen(head.list->text), 1023u);
  free_messages(&head);
}

TEST(PrintToBufferTest, AdvancesAndCuts) {
  char buffer[8];
  tov_print_buffer out{buffer, sizeof buffer};
  // Position and room move together: three characters of eight leave position at buffer + 3 and
  // room at 5.
  EXPECT_EQ(_tov_print_to_buffer(&out, "%s", "abc"), 3);
  EXPECT_EQ(out.position, buffer + 3);
  EXPECT_EQ(out.room, 5);
  // The result is the full length of the text, 6, and not the part that was stored. With room for
  // 5, four digits and the terminating zero fit, and position stops at the end of the buffer.
  EXPECT_EQ(_tov_print_to_buffer(&out, "%d", 123456), 6);
  EXPECT_EQ(out.position, buffer + 8);
  EXPECT_EQ(out.room, 0);
  EXPECT_STREQ(buffer, "abc1234");
}

int lock_calls, unlock_calls;
// Counts through the pointer registered with the hooks, which shows that the pointer reaches the
// hook.
bool count_lock(void *data) {
  ++*static_cast<int *>(data);
  ++lock_calls;
  return true;
}
bool count_unlock(void *) {
  ++unlock_calls;
  return true;
}

TEST(LockHookTest, InstalledOnceAndBothRequired) {
  // With no hooks installed both calls simply succeed. This has to be checked first, because the
  // test cannot take the hooks out again.
  EXPECT_TRUE(_tov_lock());
  EXPECT_TRUE(_tov_unlock());
  tov_clear_error();
  EXPECT_FALSE(tov_set_lock_hooks(count_lock, nullptr, nullptr));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_FALSE(_tov_lock_hooks_installed());

  // Static because the hooks stay installed after the test returns, and a later lock would still
  // write through this pointer.
  static int data;
  EXPECT_TRUE(tov_set_lock_hooks(count_lock, count_unlock, &data));
  EXPECT_TRUE(_tov_lock_hooks_installed());
  EXPECT_TRUE(_tov_lock());
  EXPECT_TRUE(_tov_unlock());
  EXPECT_EQ(data, 1);
  EXPECT_EQ(unlock_calls, 1);
  // Even the same pair with the same data is refused once hooks are in place.
  EXPECT_FALSE(tov_set_lock_hooks(count_lock, count_unlock, &data));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

}  // namespace
