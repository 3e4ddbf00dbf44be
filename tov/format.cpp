// Format detection: which target vector reads a file, and whether it is an object file,
// an archive or a core file. Every candidate recognizer runs from a saved file state;
// the first match's state is kept aside, and at the end exactly one candidate stays or
// the file is put back as it was.

#include <cstdlib>
#include <cstring>

#include "tov/early-refusal.h"
#include "tov/file.h"
#include "tov/plugin.h"
#include "tov/section.h"
#include "tov/target.h"

namespace {

bool format_is_detectable(tov_format f) {
  return f == TOV_FORMAT_OBJECT || f == TOV_FORMAT_ARCHIVE || f == TOV_FORMAT_CORE;
}

// Puts a stream replaced by an attempt back to the one the snapshot holds.
void restore_stream(tov *file, const tov_saved_state *state) {
  if (file->io_ops == state->io_ops) return;
  tov_cache_close_stream(file);
  file->io_ops = state->io_ops;
  file->stream = state->stream;
  constexpr flagword kReopen = TOV_FILE_IN_MEMORY | TOV_FILE_CLOSED_BY_CACHE;
  if ((file->flags & kReopen) == kReopen && !(state->flags & kReopen)) tov_cache_open_stream(file);
}

void free_messages(target_message_list *element) {
  for (buffered_message *m = element->list; m;) {
    buffered_message *next = m->next;
    free(m);
    m = next;
  }
  element->list = nullptr;
}

void drop_messages_of(target_message_list *head, const tov_target *target) {
  for (target_message_list *e = head; e; e = e->next)
    if (e->target == target) free_messages(e);
}

bool texts_equal(const buffered_message *a, const buffered_message *b) {
  for (; a && b; a = a->next, b = b->next)
    if (strcmp(a->text, b->text) != 0) return false;
  return !a && !b;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Saved file states

bool _tov_save_file_state(tov *file, tov_saved_state *state, tov_cleanup cleanup) {
  state->marker = tov_pool_alloc(file, 1);
  if (!state->marker) return false;
  state->format_data = file->format_data;
  state->flags = file->flags;
  state->io_ops = file->io_ops;
  state->stream = file->stream;
  state->architecture = file->architecture;
  state->build_id = file->build_id;
  state->cleanup = cleanup;
  state->sections = file->sections;
  state->last_section = file->last_section;
  state->section_count = file->section_count;
  state->section_id = _tov_section_id_counter;
  state->symbol_count = file->symbol_count;
  state->corrupt_warning_given = file->corrupt_warning_given;
  state->start_address = file->start_address;
  state->section_table = file->section_table;
  if (!tov_hash_table_init(&file->section_table, _tov_new_section_table_entry,
                           sizeof(tov_section_entry))) {
    file->section_table = state->section_table;
    tov_pool_release(file, state->marker);
    state->marker = nullptr;
    return false;
  }
  return true;
}

void _tov_reset_file_state(tov *file, uint32_t section_id, tov_saved_state *entry,
                           tov_cleanup cleanup) {
  _tov_section_id_counter = section_id;
  if (cleanup) cleanup(file);
  file->format_data = nullptr;
  file->architecture = &unknown_arch_record;
  restore_stream(file, entry);
  file->flags = entry->flags;
  file->symbol_count = 0;
  file->corrupt_warning_given = 0;
  file->start_address = 0;
  file->build_id = nullptr;
  _tov_reset_section_list(file);
}

tov_cleanup _tov_restore_file_state(tov *file, tov_saved_state *state) {
  tov_hash_table_destroy(&file->section_table);
  restore_stream(file, state);
  file->format_data = state->format_data;
  file->flags = state->flags;
  file->architecture = state->architecture;
  file->build_id = state->build_id;
  file->sections = state->sections;
  file->last_section = state->last_section;
  file->section_count = state->section_count;
  _tov_section_id_counter = state->section_id;
  file->symbol_count = state->symbol_count;
  file->corrupt_warning_given = state->corrupt_warning_given;
  file->start_address = state->start_address;
  file->section_table = state->section_table;
  tov_pool_release(file, state->marker);
  state->marker = nullptr;
  return state->cleanup;
}

void _tov_release_file_state(tov *file, tov_saved_state *state) {
  if (state->cleanup) {
    void *format_data = file->format_data;
    file->format_data = state->format_data;
    state->cleanup(file);
    file->format_data = format_data;
  }
  tov_hash_table_destroy(&state->section_table);
  state->marker = nullptr;
}

// ---------------------------------------------------------------------------------------
// Buffered messages

void _tov_print_buffered_messages(target_message_list *head, const tov_target *winner) {
  if (!head->list && !head->next) return;  // nothing was said
  if (winner == TOV_NO_MESSAGE_TARGET) {
    // Without a winner the messages are shown only when every candidate said the same.
    bool all_equal = true;
    for (target_message_list *e = head->next; e && all_equal; e = e->next)
      all_equal = texts_equal(e->list, head->list);
    winner = all_equal ? head->target : nullptr;
  }
  for (target_message_list *e = head; e; e = e->next) {
    if (!winner || e->target != winner) continue;
    for (buffered_message *m = e->list; m; m = m->next) _tov_report_message("%s", m->text);
  }
  for (target_message_list *e = head; e;) {
    free_messages(e);
    target_message_list *next = e->next;
    if (e != head) free(e);
    e = next;
  }
  head->next = nullptr;
}

// ---------------------------------------------------------------------------------------
// Detection

bool tov_recognize_format(tov *file, tov_format wanted) {
  return tov_recognize_format_with_matches(file, wanted, nullptr);
}

bool tov_recognize_format_with_matches(tov *file, tov_format wanted, const char ***matching) {
  return _tov_recognize_format_among(file, wanted, matching, tov_search_targets,
                                     tov_search_target_count);
}

namespace {

enum class outcome { undecided, found, failed };

// A snapshot record that starts unused; the other fields are filled when it is taken, so
// they are not cleared first.
struct snapshot : tov_saved_state {
  snapshot() { marker = nullptr; }  // NOLINT(cppcoreguidelines-pro-type-member-init)
};

// One detection: the file's states before any attempt and after the first match, the
// candidates that matched so far and the messages they gave.
struct detection {
  tov *file;
  tov_format wanted;
  uint32_t initial_id;
  size_t candidate_count;
  bool want_list;
  // Full matches from position 0 and partial archive matches from position
  // candidate_count on. Entries are target pointers until they are turned into names for
  // the caller.
  const char **list = nullptr;
  bool previous_pin = false;
  const tov_target *entry_target = nullptr;
  target_message_list head{};
  target_message_list *previous_messages = nullptr;
  snapshot entry_state;
  snapshot match_state;
  // Whether a recognizer ran since the mark was last taken: the pool holds nothing of an
  // attempt before the first one.
  bool attempted = false;
  tov_cleanup cleanup = nullptr;  // of the latest match that no snapshot owns
  const tov_target *matched_target = nullptr;
  const tov_target *winner = nullptr;
  size_t count = 0;
  // The tally of matches.
  unsigned best_priority = 256;
  size_t best_count = 0;
  const tov_target *best_target = nullptr;
  size_t match_count = 0;
  size_t partial_index = 0;
  const tov_target *partial_target = nullptr;

  const tov_target *entry_at(size_t i) const {
    return reinterpret_cast<const tov_target *>(list[i]);
  }
  void put_entry(size_t i, const tov_target *t) { list[i] = reinterpret_cast<const char *>(t); }
};

// Pins the file in the cache, buffers the messages of the attempts and takes the lock.
bool begin_detection(detection &d) {
  tov *file = d.file;
  d.partial_index = d.candidate_count;
  if (!_tov_cache_pin(file, true, &d.previous_pin)) {
    free(d.list);
    return false;
  }
  file->format = d.wanted;
  d.entry_target = file->target;
  d.head = {file, TOV_NO_MESSAGE_TARGET, nullptr, nullptr};
  d.previous_messages = _tov_begin_message_buffering(&d.head);
  if (!_tov_lock()) {
    file->format = TOV_FORMAT_UNKNOWN;
    _tov_end_message_buffering(d.previous_messages);
    _tov_cache_pin(file, d.previous_pin, nullptr);
    free(d.list);
    return false;
  }
  return true;
}

// A target the caller named is tried first and alone.
outcome try_named_target(detection &d) {
  tov *file = d.file;
  if (file->implicit_target) return outcome::undecided;
  if (tov_seek(file, 0, SEEK_SET) != 0) return outcome::failed;
  d.attempted = true;
  d.cleanup = file->target->recognize[d.wanted](file);
  if (d.cleanup) return outcome::found;
  if (d.wanted == TOV_FORMAT_ARCHIVE && d.entry_target == &binary_target) {
    tov_set_error(TOV_ERR_UNRECOGNIZED_FORMAT);
    return outcome::failed;
  }
  return outcome::undecided;
}

// The list of matches for a caller who asked for it, made at the first match that goes
// into it (a match by the default target, the common case, needs none).
bool have_list(detection &d) {
  if (!d.list)
    d.list = static_cast<const char **>(tov_malloc(2 * d.candidate_count * sizeof(const char *)));
  return d.list != nullptr;
}

// Counts a candidate that matched: an archive without a symbol map, or whose members are
// of another format, only as a partial match; the default target ends the search (found).
outcome tally_match(detection &d, const tov_target *t) {
  tov *file = d.file;
  if (file->format == TOV_FORMAT_ARCHIVE &&
      (!file->has_symbol_map || tov_get_error() == TOV_ERR_WRONG_MEMBER_FORMAT)) {
    if (d.partial_target != tov_default_targets[0]) d.partial_target = t;
    if (d.want_list) {
      if (!have_list(d)) return outcome::failed;
      d.put_entry(d.partial_index, t);
    }
    d.partial_index++;
    return outcome::undecided;
  }
  // The default target ends the search: users who want another name it.
  if (t == tov_default_targets[0]) return outcome::found;
  if (d.want_list) {
    if (!have_list(d)) return outcome::failed;
    d.put_entry(d.match_count, t);
  }
  d.match_count++;
  unsigned priority = t->detect_priority;
  if (priority < d.best_priority) {
    d.best_priority = priority;
    d.best_count = 1;
    d.best_target = t;
  } else if (priority == d.best_priority) {
    d.best_count++;
    d.best_target = t;
  }
  return outcome::undecided;
}

// Whether a search for a file whose target was not named passes over candidate `t`
// without calling it, given the number of matches so far.
bool passed_over_by_any_search(const tov_target *t, size_t match_count) {
  if (t == &binary_target) return true;
  // The plug-in vector only while nothing has matched, and not while a plug-in is known:
  // a plug-in claiming a file may open that file again, which must not reach it anew.
  return tov_is_plugin_target(t) && (match_count != 0 || tov_plugin_have_plugins());
}

// Whether the search passes over candidate `t` without calling it, given the number of
// matches so far.
bool passed_over(const detection &d, const tov_target *t, size_t match_count) {
  if (passed_over_by_any_search(t, match_count)) return true;
  return !d.file->implicit_target && t == d.entry_target;
}

// Runs every candidate's recognizer from the entry state; the first match's state is
// kept aside. `first_bytes` holds the file's first bytes when they were read before.
outcome try_candidates(detection &d, const tov_target *const *candidates,
                       tov_first_bytes &first_bytes) {
  tov *file = d.file;
  for (const tov_target *const *p = candidates; p && *p; ++p) {
    const tov_target *t = *p;
    if (passed_over(d, t, d.match_count)) continue;

    _tov_reset_file_state(file, d.initial_id, &d.entry_state, d.cleanup);
    d.cleanup = nullptr;
    if (_tov_refused_by_first_bytes(file, t, d.wanted, &first_bytes)) continue;
    // Free what the previous attempt allocated; a kept match raises the mark.
    if (d.attempted) {
      tov_saved_state &mark = d.match_state.marker ? d.match_state : d.entry_state;
      tov_pool_release(file, mark.marker);
      mark.marker = tov_pool_alloc(file, 1);
      if (!mark.marker) return outcome::failed;
    }

    file->target = t;
    if (tov_seek(file, 0, SEEK_SET) != 0) return outcome::failed;
    d.attempted = true;
    d.cleanup = t->recognize[d.wanted](file);
    if (!d.cleanup) continue;
    outcome tallied = tally_match(d, t);
    if (tallied != outcome::undecided) return tallied;

    if (!d.match_state.marker) {
      d.matched_target = t;
      if (!_tov_save_file_state(file, &d.match_state, d.cleanup)) {
        d.cleanup(file);
        d.cleanup = nullptr;
        return outcome::failed;
      }
      d.cleanup = nullptr;
    }
  }
  return outcome::undecided;
}

// Picks the winner and the number of equally good matches from the tally, and brings
// back the state of the first match.
void choose_winner(detection &d) {
  if (d.best_count == 1) {
    d.winner = d.best_target;
    d.count = 1;
  } else if (d.match_count == 0) {
    d.winner = d.partial_target;
    if (d.partial_target && d.partial_target == tov_default_targets[0]) {
      d.count = 1;
    } else {
      d.count = d.partial_index - d.candidate_count;
      if (d.list && d.count > 1)
        memmove(d.list, d.list + d.candidate_count, d.count * sizeof(const char *));
    }
  } else {
    d.count = d.match_count;
    d.winner = d.best_target;
  }
  if (d.count >= 2 && d.list && d.best_count != d.count) {
    for (size_t i = 0; i < d.count; ++i) {
      if (d.entry_at(i)->detect_priority <= d.best_priority) {
        d.winner = d.entry_at(i);
        break;
      }
    }
    d.count = 1;
  }
  if (d.match_state.marker) {
    // The current state belongs to the latest attempt; it goes before the kept one
    // comes back.
    if (d.cleanup) d.cleanup(d.file);
    d.cleanup = _tov_restore_file_state(d.file, &d.match_state);
  }
}

// The winner's state: the kept one when it matched first, else from a second run of
// its recognizer.
bool settle_on_winner(detection &d) {
  tov *file = d.file;
  file->target = d.winner;
  if (d.winner == d.matched_target) return true;
  _tov_reset_file_state(file, d.initial_id, &d.entry_state, d.cleanup);
  d.cleanup = nullptr;
  tov_pool_release(file, d.entry_state.marker);
  d.entry_state.marker = tov_pool_alloc(file, 1);
  if (!d.entry_state.marker) return false;
  if (tov_seek(file, 0, SEEK_SET) != 0) return false;
  // The winner says again what it said in its first attempt.
  drop_messages_of(&d.head, d.winner);
  d.cleanup = d.winner->recognize[d.wanted](file);
  if (!d.cleanup) _tov_assertion_failed("format.c", __LINE__);
  return true;
}

// Keeps the winner's state, prints its messages and lets the file go.
bool finish_found(detection &d) {
  tov *file = d.file;
  if (file->access_mode == TOV_ACCESS_READ_WRITE) file->writing_started = 1;
  free(d.list);
  if (d.match_state.marker) _tov_release_file_state(file, &d.match_state);
  _tov_release_file_state(file, &d.entry_state);
  _tov_end_message_buffering(d.previous_messages);
  _tov_print_buffered_messages(&d.head, file->target);
  _tov_classify_lto(file);
  bool pinned = _tov_cache_pin(file, d.previous_pin, nullptr);
  bool unlocked = _tov_unlock();
  return pinned && unlocked;
}

// Puts the file back as it was on entry, with all messages, and lets it go.
bool restore_after_failure(detection &d) {
  tov *file = d.file;
  if (d.match_state.marker) _tov_release_file_state(file, &d.match_state);
  if (d.entry_state.marker) _tov_restore_file_state(file, &d.entry_state);
  // Putting the file back must not change the error the caller is told about.
  tov_error_type error = tov_get_error();
  _tov_end_message_buffering(d.previous_messages);
  _tov_print_buffered_messages(&d.head, TOV_NO_MESSAGE_TARGET);
  _tov_cache_pin(file, d.previous_pin, nullptr);
  _tov_unlock();
  if (error != TOV_ERR_READING_INPUT) tov_set_error(error);
  return false;
}

bool finish_failed(detection &d) {
  if (d.cleanup) d.cleanup(d.file);
  d.file->target = d.entry_target;
  d.file->format = TOV_FORMAT_UNKNOWN;
  free(d.list);
  return restore_after_failure(d);
}

// Several equally good matches: the file stays undetected, and the caller who asked gets
// their names.
bool report_ambiguity(detection &d, const char ***matching) {
  tov *file = d.file;
  file->target = d.entry_target;
  file->format = TOV_FORMAT_UNKNOWN;
  tov_set_error(TOV_ERR_AMBIGUOUS_FORMAT);
  if (matching) {
    d.list[d.count] = nullptr;
    for (size_t i = 0; i < d.count; ++i) d.list[i] = d.entry_at(i)->name;
    *matching = d.list;
  } else {
    free(d.list);
  }
  d.list = nullptr;
  if (d.cleanup) d.cleanup(file);
  d.cleanup = nullptr;
  return restore_after_failure(d);
}

// Searches for an archive or a core file mostly end with every candidate turned away by
// the file's first bytes (every member of an archive is asked whether it is an archive):
// such a search is answered from the bytes alone. Object searches are not, because their
// first candidate usually takes the file and would read the bytes itself anyway.
// The candidates a refused search asks: of those refused alike (the same recognizer and
// byte orders, or the same recognizer when its refusal looks at the bytes alone) only the
// first. Made once for a list and kept per thread with a copy of the list, so that every
// member of an archive asks one or two candidates instead of walking the list.
struct refusal_plan {
  static constexpr size_t kMaxCandidates = 64, kMaxAsked = 8;
  bool valid = false;
  tov_format wanted = TOV_FORMAT_UNKNOWN;
  bool plugins = false;
  const tov_target *const *list = nullptr;  // the list the plan was made for
  size_t candidate_count = 0;
  const tov_target *candidates[kMaxCandidates];
  size_t asked_count = 0;
  const tov_target *asked[kMaxAsked];
};
thread_local refusal_plan kept_plan;

bool same_candidates(const refusal_plan &plan, const tov_target *const *candidates) {
  // The library's own list never changes.
  if (candidates == tov_search_targets && plan.list == candidates) return true;
  size_t i = 0;
  for (; candidates[i]; ++i)
    if (i == plan.candidate_count || plan.candidates[i] != candidates[i]) return false;
  return i == plan.candidate_count;
}

// The plan for the list; false when the list is too long or too varied to keep one.
bool make_plan(tov_format wanted, const tov_target *const *candidates, bool plugins,
               refusal_plan &plan) {
  plan.valid = false;
  plan.list = nullptr;
  plan.candidate_count = plan.asked_count = 0;
  for (const tov_target *const *p = candidates; *p; ++p) {
    const tov_target *t = *p;
    if (plan.candidate_count == refusal_plan::kMaxCandidates) return false;
    plan.candidates[plan.candidate_count++] = t;
    if (passed_over_by_any_search(t, 0)) continue;
    bool known = false;
    for (size_t i = 0; i < plan.asked_count && !known; ++i)
      known = _tov_refused_alike(plan.asked[i], t, wanted);
    if (known) continue;
    if (plan.asked_count == refusal_plan::kMaxAsked) return false;
    plan.asked[plan.asked_count++] = t;
  }
  plan.list = candidates;
  plan.wanted = wanted;
  plan.plugins = plugins;
  plan.valid = true;
  return true;
}

// Searches for an archive or a core file mostly end with every candidate turned away by
// the file's first bytes (every member of an archive is asked whether it is an archive):
// such a search is answered from the bytes alone. Object searches are not, because their
// first candidate usually takes the file and would read the bytes itself anyway.
bool refused_by_every_candidate(tov *file, tov_format wanted, const tov_target *const *candidates,
                                tov_first_bytes &first) {
  if (!_tov_refused_search_shortcut_enabled || !_tov_early_refusal_enabled ||
      !file->implicit_target || wanted == TOV_FORMAT_OBJECT)
    return false;
  bool every = true;
  // Which candidates are passed over depends on the list and on whether plug-ins are
  // known (the file's target is implicit here).
  const bool plugins = tov_plugin_have_plugins();
  refusal_plan &plan = kept_plan;
  if (!candidates) {
    // No candidate to refuse the file: every one did.
  } else if ((plan.valid && plan.wanted == wanted && plan.plugins == plugins &&
              same_candidates(plan, candidates)) ||
             make_plan(wanted, candidates, plugins, plan)) {
    for (size_t i = 0; i < plan.asked_count && every; ++i)
      every = _tov_loaded_bytes_refused(file, plan.asked[i], wanted, &first);
  } else {
    for (const tov_target *const *p = candidates; *p && every; ++p)
      if (!passed_over_by_any_search(*p, 0))
        every = _tov_loaded_bytes_refused(file, *p, wanted, &first);
  }
  if (every) tov_set_error(TOV_ERR_UNRECOGNIZED_FORMAT);
  return every;
}

}  // namespace

bool _tov_refused_search_shortcut_enabled = true;

namespace {

// The search itself, once the shortcut has not answered it; kept out of line so that a
// search answered by the first bytes does not pay for its frame.
[[gnu::noinline]] bool detect(tov *file, tov_format wanted, const char ***matching,
                              const tov_target *const *candidates, size_t candidate_count,
                              uint32_t initial_id, tov_first_bytes &first_bytes) {
  detection d{file, wanted, initial_id, candidate_count, matching != nullptr};
  if (!begin_detection(d)) return false;
  outcome o = outcome::failed;
  if (_tov_save_file_state(file, &d.entry_state, nullptr)) {
    o = try_named_target(d);
    if (o == outcome::undecided) {
      o = try_candidates(d, candidates, first_bytes);
      if (o == outcome::undecided) choose_winner(d);
    }
  }
  if (o == outcome::found) return finish_found(d);
  if (o == outcome::failed) return finish_failed(d);
  if (d.count == 0) {
    tov_set_error(TOV_ERR_UNRECOGNIZED_FORMAT);
    return finish_failed(d);
  }
  if (d.count >= 2) return report_ambiguity(d, matching);
  if (!settle_on_winner(d)) return finish_failed(d);
  return finish_found(d);
}

}  // namespace

bool _tov_recognize_format_among(tov *file, tov_format wanted, const char ***matching,
                                 const tov_target *const *candidates, size_t candidate_count) {
  const uint32_t initial_id = _tov_section_id_counter;
  if (matching) *matching = nullptr;

  if (!(file->access_mode & TOV_ACCESS_READ) || file->format >= TOV_FORMAT_INVALID ||
      !format_is_detectable(wanted)) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (file->format != TOV_FORMAT_UNKNOWN) {
    _tov_classify_lto(file);
    return file->format == wanted;
  }

  tov_first_bytes first_bytes;
  first_bytes.count = 0;
  first_bytes.loaded = first_bytes.head_read_once = false;
  if (refused_by_every_candidate(file, wanted, candidates, first_bytes)) return false;
  return detect(file, wanted, matching, candidates, candidate_count, initial_id, first_bytes);
}

// ---------------------------------------------------------------------------------------
// Writers and small queries

bool tov_set_format(tov *file, tov_format format) {
  if ((file->access_mode & TOV_ACCESS_READ) || file->format >= TOV_FORMAT_INVALID) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (file->format != TOV_FORMAT_UNKNOWN) return file->format == format;
  if (format >= TOV_FORMAT_INVALID || !file->target) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  file->format = format;
  if (!file->target->init_new_file[format](file)) {
    file->format = TOV_FORMAT_UNKNOWN;
    return false;
  }
  return true;
}

const char *tov_format_name(tov_format format) {
  static constexpr const char *kNames[] = {"unknown", "object", "archive", "core"};
  return format < TOV_FORMAT_INVALID ? kNames[format] : "invalid";
}

void _tov_classify_lto(tov *file) {
  if (file->format != TOV_FORMAT_OBJECT || file->lto_kind != 0) return;
  if (file->flags & TOV_FILE_DYNAMIC) return;
  if (file->target->flavour == TOV_FLAVOUR_ELF && (file->flags & TOV_FILE_EXECUTABLE)) return;

  static constexpr char kLtoPrefix[] = ".gnu.lto_.lto.";
  unsigned kind = 1;  // no LTO data
  bool have_record = false;
  for (asection *s = file->sections; s; s = s->next) {
    // Both names begin ".gnu"; most sections are passed over at their second character.
    if (s->name[0] != '.' || s->name[1] != 'g') continue;
    if (strcmp(s->name, ".gnu_object_only") == 0) {
      file->object_only_section = s;
      kind = 4;
      break;
    }
    if (have_record || strncmp(s->name, kLtoPrefix, sizeof kLtoPrefix - 1) != 0) continue;
    // The record: a 16-bit major and minor version, then the slim flag, in host order.
    tov_byte record[8];
    if (!tov_get_section_contents(file, s, record, 0, sizeof record)) continue;
    uint16_t major;
    memcpy(&major, record, sizeof major);
    kind = record[4] == 0 ? 3 : 2;
    have_record = major != 0;
  }
  file->lto_kind = kind;
}
