// Errors, library start-up and the message hooks: the per-thread error code with its
// fixed texts, the single entry for diagnostics (buffered per candidate target while
// format detection runs), soft assertions, internal errors and the optional lock hooks.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "support/alloc.h"
#include "tov/tov.h"

namespace {

// Texts of the codes, in code order. Code 1 shows the errno text and code 21 the stored
// input-error text instead of their rows.
constexpr const char *kErrorTexts[] = {
    "no error",
    "system call error",
    "invalid tov target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run ranlib to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};
// Catches a code added without its text, or the reverse: the 23 rows require TOV_ERR_INVALID_CODE
// to be 22. Only the count is checked, so rows in the wrong order still compile.
static_assert(std::size(kErrorTexts) == TOV_ERR_INVALID_CODE + 1);

struct tov_error_state {
  tov_error_type code;
  char *input_error_msg;
  // Selects where _tov_report_message sends its text: null goes to the error hook,
  // TOV_MESSAGES_SILENCED drops it, and anything else is the head of the list being filled.
  target_message_list *messages;
};

thread_local tov_error_state error_state;

const char *program_prefix() { return _tov_program_name ? _tov_program_name : "TOV"; }

int fprintf_callback(void *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vfprintf(static_cast<FILE *>(stream), format, ap);
  va_end(ap);
  return n;
}

// Buffers one message for the candidate target that is running now.
void buffer_message(target_message_list *head, const char *format, va_list ap) {
  char text[1024];
  tov_print_buffer out{text, sizeof text};
  _tov_doprnt(_tov_print_to_buffer, &out, format, ap);
  // The length comes from how far the output position moved. A text that fills all 1024 bytes is
  // cut to 1023 below, leaving room for the terminator.
  size_t length = static_cast<size_t>(out.position - text);
  if (length >= sizeof text) length = sizeof text - 1;

  const tov_target *candidate = head->file ? head->file->target : nullptr;
  target_message_list *element = head;
  // The caller's head is itself the first list element. Until a message arrives it holds
  // TOV_NO_MESSAGE_TARGET, and the first candidate to report claims it without an allocation.
  if (head->target == TOV_NO_MESSAGE_TARGET) {
    head->target = candidate;
  } else {
    // Trails the search by one element, so that a new candidate is linked at the end and the list
    // keeps the order in which candidates first reported.
    target_message_list *last = head;
    for (element = head; element; element = element->next) {
      if (element->target == candidate) break;
      last = element;
    }
    if (!element) {
      element = static_cast<target_message_list *>(tov_malloc(sizeof *element));
      if (!element) return;
      *element = {head->file, candidate, nullptr, nullptr};
      last->next = element;
    }
  }

  unsigned stored = 0;
  // Ends on the null link that the new message must fill, which is the list field itself when
  // nothing is stored yet. The same walk counts the messages for the limit, past which new ones
  // are dropped.
  buffered_message **tail = &element->list;
  for (; *tail; tail = &(*tail)->next) ++stored;
  if (stored >= TOV_MAX_BUFFERED_MESSAGES) return;

  auto *message =
      static_cast<buffered_message *>(tov_malloc(sizeof(buffered_message) + length + 1));
  if (!message) return;
  message->next = nullptr;
  memcpy(message->text, text, length);
  message->text[length] = '\0';
  *tail = message;
}

}  // namespace

// The hooks are shared by all threads, unlike the error state. They are called without a null
// check, so they must always hold a function.
tov_error_handler_type _tov_error_hook = _tov_default_error_hook;
tov_assert_handler_type _tov_assert_hook = _tov_default_assert_hook;
const char *_tov_program_name = nullptr;
tov_lock_fn _tov_lock_hook = nullptr;
tov_lock_fn _tov_unlock_hook = nullptr;
void *_tov_lock_data = nullptr;

tov_error_type tov_get_error() { return error_state.code; }

void tov_set_error(tov_error_type code) {
  // The input-error code is refused here because it needs a stored text; tov_set_input_error is
  // the way to set it.
  if (code > TOV_ERR_CANNOT_HANDLE)
    _tov_abort_internal_error("tov.c", __LINE__, "void tov_set_error(tov_error_type)");
  error_state.code = code;
}

// Builds the whole text now, so a later change of errno does not alter it. For a.o and the inner
// text "file truncated" it stores "error reading a.o: file truncated". If formatting fails, the
// code stays TOV_ERR_NO_MEMORY.
void tov_set_input_error(tov *input, tov_error_type inner) {
  error_state.code = TOV_ERR_NONE;
  free(error_state.input_error_msg);
  error_state.input_error_msg = nullptr;
  if (inner > TOV_ERR_CANNOT_HANDLE)
    _tov_abort_internal_error("tov.c", __LINE__, "void tov_set_input_error(tov *, tov_error_type)");
  const char *inner_text =
      inner == TOV_ERR_SYSTEM_CALL ? sup::strerror_or_number(errno) : kErrorTexts[inner];
  const char *name = input && input->filename ? input->filename : "";
  if (_tov_format_error_text(kErrorTexts[TOV_ERR_READING_INPUT], name, inner_text))
    error_state.code = TOV_ERR_READING_INPUT;
}

// The thread's error state owns the returned text, so callers must not free it. The previous text
// is freed before formatting, so no argument may point into it.
char *_tov_format_error_text(const char *format, ...) {
  free(error_state.input_error_msg);
  error_state.input_error_msg = nullptr;
  va_list ap;
  va_start(ap, format);
  char *text = nullptr;
  int n = vasprintf(&text, format, ap);
  va_end(ap);
  if (n < 0) {
    error_state.code = TOV_ERR_NO_MEMORY;
    return nullptr;
  }
  error_state.input_error_msg = text;
  return text;
}

// For a system call error the text follows errno at the time of this call, not when the code was
// set. The input-error text stays valid only until the stored message is next replaced or cleared.
const char *tov_error_message(tov_error_type code) {
  if (code == TOV_ERR_SYSTEM_CALL) return sup::strerror_or_number(errno);
  if (code == TOV_ERR_READING_INPUT)
    return error_state.input_error_msg ? error_state.input_error_msg : "";
  if (code >= TOV_ERR_INVALID_CODE) return kErrorTexts[TOV_ERR_INVALID_CODE];
  return kErrorTexts[code];
}

void tov_print_last_error(const char *prefix) {
  fflush(stdout);
  const char *text = tov_error_message(error_state.code);
  if (prefix && *prefix)
    fprintf(stderr, "%s: %s\n", prefix, text);
  else
    fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

void tov_clear_error() {
  error_state.code = TOV_ERR_NONE;
  free(error_state.input_error_msg);
  error_state.input_error_msg = nullptr;
}

// Moves the message out instead of copying it: the caller owns it until _tov_restore_error takes
// it back, and errors raised in between cannot free it.
tov_saved_error _tov_save_error() {
  tov_saved_error saved{error_state.code, error_state.input_error_msg};
  error_state.code = TOV_ERR_NONE;
  error_state.input_error_msg = nullptr;
  return saved;
}

void _tov_restore_error(tov_saved_error *saved) {
  free(error_state.input_error_msg);
  error_state.code = saved->code;
  error_state.input_error_msg = saved->input_error_msg;
  // Emptying the saved copy leaves the message with one owner, so it is not freed twice.
  saved->code = TOV_ERR_NONE;
  saved->input_error_msg = nullptr;
}

int tov_operation_not_supported() {
  error_state.code = TOV_ERR_INVALID_OPERATION;
  return 0;
}

// Keeps the pointer, not a copy, so the string must outlive its use. Null brings back the "TOV"
// prefix.
void tov_set_program_name(const char *name) { _tov_program_name = name; }
const char *tov_get_program_name() { return program_prefix(); }

tov_error_handler_type tov_install_error_hook(tov_error_handler_type hook) {
  tov_error_handler_type previous = _tov_error_hook;
  _tov_error_hook = hook;
  return previous;
}

tov_assert_handler_type tov_install_assert_hook(tov_assert_handler_type hook) {
  tov_assert_handler_type previous = _tov_assert_hook;
  _tov_assert_hook = hook;
  return previous;
}

// Clears the error of the calling thread only and puts the default hooks back, so custom hooks
// must be installed after this call. The program name and lock hooks are left alone.
unsigned tov_init() {
  tov_clear_error();
  _tov_error_hook = _tov_default_error_hook;
  _tov_assert_hook = _tov_default_assert_hook;
  return TOV_INIT_MAGIC;
}

void _tov_report_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  target_message_list *state = error_state.messages;
  if (state == TOV_MESSAGES_SILENCED) {
    // A detection nested inside another one: its messages are dropped.
  } else if (!state) {
    _tov_error_hook(format, ap);
  } else {
    buffer_message(state, format, ap);
  }
  va_end(ap);
}

// The caller must hand the returned state to _tov_end_message_buffering. An outer call gets null
// and installs its head; a nested one gets that head and silences messages, and ending it with the
// head resumes the outer buffering.
target_message_list *_tov_begin_message_buffering(target_message_list *head) {
  target_message_list *previous = error_state.messages;
  error_state.messages = previous ? TOV_MESSAGES_SILENCED : head;
  return previous;
}

void _tov_end_message_buffering(target_message_list *state) { error_state.messages = state; }

target_message_list *_tov_message_buffering_state() { return error_state.messages; }

int _tov_print_to_buffer(void *buffer, const char *format, ...) {
  auto *out = static_cast<tov_print_buffer *>(buffer);
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(out->position, static_cast<size_t>(out->room), format, ap);
  va_end(ap);
  if (n < 0) return n;
  // With 10 bytes of room and a 14-byte piece, vsnprintf stores 9 and a terminator; the position
  // moves by 10 and room becomes 0, so later pieces write nothing.
  if (n > out->room) {
    out->position += out->room;
    out->room = 0;
  } else {
    out->position += n;
    out->room -= n;
  }
  return n;
}

void _tov_default_error_hook(const char *format, va_list ap) {
  fflush(stdout);
  fprintf(stderr, "%s: ", program_prefix());
  _tov_doprnt(fprintf_callback, stderr, format, ap);
  putc('\n', stderr);
  fflush(stderr);
}

// Goes through _tov_report_message, so a failed assertion is buffered or silenced during format
// detection like any other message.
void _tov_default_assert_hook(const char *format, ...) {
  // Called as (format, version, file, line): pass the arguments on as they came.
  va_list ap;
  va_start(ap, format);
  const char *version = va_arg(ap, const char *);
  const char *file = va_arg(ap, const char *);
  int line = va_arg(ap, int);
  va_end(ap);
  _tov_report_message(format, version, file, line);
}

void _tov_print_message_with_prefix(tov_print_callback print, void *stream, const char *format,
                                    va_list ap) {
  print(stream, "%s: ", program_prefix());
  _tov_doprnt(print, stream, format, ap);
}

// Returns if the hook does, so callers must be able to carry on; tov_seek, for one, falls back to
// SEEK_SET.
void _tov_assertion_failed(const char *file, int line) {
  _tov_assert_hook("TOV %s assertion fail %s:%d", TOV_VERSION_TEXT, file, line);
}

void _tov_abort_internal_error(const char *file, int line, const char *function) {
  fflush(stdout);
  if (function)
    fprintf(stderr, "%s: TOV %s internal error, aborting at %s:%d in %s\n", program_prefix(),
            TOV_VERSION_TEXT, file, line, function);
  else
    fprintf(stderr, "%s: TOV %s internal error, aborting at %s:%d\n", program_prefix(),
            TOV_VERSION_TEXT, file, line);
  fprintf(stderr, "Please report this bug.\n");
  fflush(stderr);
  // _exit skips exit handlers and stdio flushing, hence the explicit flushes above.
  _exit(1);
}

bool tov_set_lock_hooks(tov_lock_fn lock, tov_lock_fn unlock, void *data) {
  // Hooks can be installed once; a later call fails and leaves the first pair in place.
  if (!lock || !unlock || _tov_unlock_hook) {
    error_state.code = TOV_ERR_INVALID_OPERATION;
    return false;
  }
  _tov_lock_hook = lock;
  _tov_unlock_hook = unlock;
  _tov_lock_data = data;
  return true;
}

bool _tov_lock_hooks_installed() { return _tov_lock_hook != nullptr; }
