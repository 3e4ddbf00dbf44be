// The target registry: lookups by name and triplet over the lists of vectors, the default
// target; and the small default slot routines the vectors share. The lists themselves
// (which vectors exist, the order detection tries them in, the configured default) name
// vectors of the layers above the core and are defined by the library's umbrella,
// tov/umbrella.cpp.

#include <fnmatch.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tov/early-refusal.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/target.h"

// ---------------------------------------------------------------------------------------
// Default slot routines

tov_cleanup _tov_recognize_nothing(tov *) {
  tov_set_error(TOV_ERR_WRONG_FORMAT);
  return nullptr;
}

void _tov_nothing_to_undo(tov *) {}

void _tov_set_invalid_operation() { tov_set_error(TOV_ERR_INVALID_OPERATION); }

bool _tov_invalid_operation_false(tov *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

bool _tov_link_invalid_operation(tov *, tov_link_info *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

tov_member_header *_tov_invalid_operation_null(tov *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return nullptr;
}

long _tov_invalid_operation_minus_one(tov *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return -1;
}

bool _tov_no_core_match(tov *, tov *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

char *_tov_no_core_command(tov *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return nullptr;
}

int _tov_no_core_signal(tov *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return 0;
}

int _tov_no_core_process_id(tov *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return 0;
}

bool _tov_section_op_invalid(tov *, asection *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

bool _tov_return_true(tov *) { return true; }
bool _tov_merge_private_noop(tov *, tov_link_info *) { return true; }
bool _tov_copy_private_noop(tov *, tov *) { return true; }
bool _tov_set_private_flags_noop(tov *, flagword) { return true; }
bool _tov_copy_section_private_noop(tov *, asection *, tov *, asection *) { return true; }
bool _tov_copy_symbol_private_noop(tov *, asymbol *, tov *, asymbol *) { return true; }
bool _tov_prepare_section_private_noop(tov *, asection *, tov *, asection *, tov_link_info *) {
  return true;
}
bool _tov_drop_group_noop(tov *, asection *) { return true; }
bool _tov_print_private_noop(tov *, FILE *) { return true; }
bool _tov_no_marker_symbols(tov *, asymbol *) { return false; }
bool _tov_never_in_group(tov *, asection *) { return false; }
const char *_tov_no_group_signature(tov *, asection *) { return nullptr; }
long _tov_empty_symbol_array_size(tov *) { return 0; }
long _tov_no_relocs_array_size(tov *, asection *) { return sizeof(arelent *); }

long _tov_read_no_relocs(tov *, asection *, arelent **relocs, asymbol **) {
  relocs[0] = nullptr;
  return 0;
}

void _tov_attach_relocs_ignored(tov *, asection *, arelent **, unsigned) {}
void _tov_empty_hook(tov *, tov_link_info *) {}

// ---------------------------------------------------------------------------------------
// Early refusals of detection candidates. The rows sit beside their recognizers, some in
// the layers above the core, so the library's umbrella lists them (tov/umbrella.cpp).

bool _tov_early_refusal_enabled = true;

const tov_early_refusal _tov_nothing_refusal = {
    _tov_recognize_nothing, 0,
    [](const tov_target *, std::span<const unsigned char>) { return true; }, true};

namespace {

const tov_early_refusal *search_early_refusal(tov_cleanup (*recognize)(tov *)) {
  for (size_t i = 0; i < tov_early_refusal_count; ++i)
    if (tov_early_refusals[i]->recognize == recognize) return tov_early_refusals[i];
  return nullptr;
}

// Detection asks about the same dozen recognizers for every member of an archive: the
// answers are remembered per thread in a small table keyed by the recognizer, so the
// list of rows is searched once per recognizer rather than once per candidate and file.
struct refusal_memo {
  tov_cleanup (*recognize)(tov *);
  const tov_early_refusal *row;
};
constexpr size_t kRefusalMemoSize = 64;
thread_local refusal_memo refusal_memos[kRefusalMemoSize];

const tov_early_refusal *early_refusal_of(tov_cleanup (*recognize)(tov *)) {
  if (!recognize) return nullptr;
  size_t slot = (reinterpret_cast<uintptr_t>(recognize) >> 4) % kRefusalMemoSize;
  refusal_memo &memo = refusal_memos[slot];
  if (memo.recognize != recognize) {
    memo.recognize = recognize;
    memo.row = search_early_refusal(recognize);
  }
  return memo.row;
}

void read_first_bytes(tov *file, tov_first_bytes *first) {
  first->loaded = true;
  first->count = 0;
  // A file whose head its mapping serves is looked at there, which sets no error.
  if (_tov_copy_if_viewable(file, 0, first->bytes, sizeof first->bytes)) {
    first->count = sizeof first->bytes;
    return;
  }
  // The look leaves the error state as it found it, an input error's text included.
  tov_saved_error saved = _tov_save_error();
  if (tov_seek(file, 0, SEEK_SET) == 0) {
    tov_size_type got = tov_read(first->bytes, sizeof first->bytes, file);
    if (got != static_cast<tov_size_type>(-1) && got <= sizeof first->bytes)
      first->count = static_cast<size_t>(got);
  }
  _tov_restore_error(&saved);
}

}  // namespace

bool _tov_loaded_bytes_refused(tov *file, const tov_target *target, tov_format wanted,
                               tov_first_bytes *first) {
  if (!first->loaded) read_first_bytes(file, first);
  const tov_early_refusal *row = early_refusal_of(target->recognize[wanted]);
  return row && first->count >= row->needed &&
         row->refuses(target, std::span<const unsigned char>(first->bytes, first->count));
}

bool _tov_refused_alike(const tov_target *a, const tov_target *b, tov_format wanted) {
  if (wanted >= TOV_FORMAT_INVALID || !a->recognize[wanted] ||
      a->recognize[wanted] != b->recognize[wanted])
    return false;
  if (a->data_endianness == b->data_endianness && a->header_endianness == b->header_endianness)
    return true;
  const tov_early_refusal *row = early_refusal_of(a->recognize[wanted]);
  return row && row->ignores_byte_orders;
}

bool _tov_refused_by_first_bytes(tov *file, const tov_target *target, tov_format wanted,
                                 tov_first_bytes *first) {
  if (!_tov_early_refusal_enabled || wanted >= TOV_FORMAT_INVALID) return false;
  const tov_early_refusal *row = early_refusal_of(target->recognize[wanted]);
  if (!row) return false;
  if (!first->loaded) {
    if (!first->head_read_once) {
      first->head_read_once = true;
      return false;
    }
    read_first_bytes(file, first);
  }
  if (first->count < row->needed ||
      !row->refuses(target, std::span<const unsigned char>(first->bytes, first->count)))
    return false;
  tov_set_error(TOV_ERR_WRONG_FORMAT);
  return true;
}

// ---------------------------------------------------------------------------------------
// Lookups

namespace {
// The search list, its NULL included. The lists name the vectors of the layers above the
// core, so the library's umbrella defines them (tov/umbrella.cpp).
std::span<const tov_target *const> search_targets() {
  return {tov_search_targets, tov_search_target_count};
}
}  // namespace

const tov_target *_tov_target_by_name_in(const char *name,
                                         std::span<const tov_target *const> search,
                                         const tov_triplet_entry *triplets) {
  for (const tov_target *t : search)
    if (t && strcmp(t->name, name) == 0) return t;
  for (const tov_triplet_entry *row = triplets; row->pattern; ++row) {
    if (fnmatch(row->pattern, name, 0) != 0) continue;
    const tov_triplet_entry *named = row;
    while (named->pattern && !named->target) ++named;
    if (named->target) return named->target;
    break;
  }
  tov_set_error(TOV_ERR_INVALID_TARGET);
  return nullptr;
}

const tov_target *_tov_target_by_name(const char *name) {
  return _tov_target_by_name_in(name, search_targets(), tov_triplet_targets);
}

const tov_target *tov_find_target(const char *name, tov *file) {
  if (!name) name = getenv("YINTTARGET");
  if (!name || strcmp(name, "default") == 0) {
    const tov_target *t =
        tov_default_targets[0] ? tov_default_targets[0] : tov_configured_default_target;
    if (file) {
      file->target = t;
      file->implicit_target = 1;
    }
    return t;
  }
  if (file) file->implicit_target = 0;
  const tov_target *t = _tov_target_by_name(name);
  if (t && file) file->target = t;
  return t;
}

bool tov_set_default_target(const char *name) {
  if (tov_default_targets[0] && strcmp(tov_default_targets[0]->name, name) == 0) return true;
  const tov_target *t = _tov_target_by_name(name);
  if (!t) return false;
  tov_default_targets[0] = t;
  return true;
}

namespace {

// Whether the printable name P ends with the text T, the text starting P or following
// a ':' in P.
bool printable_name_matches(const char *p, const char *t, size_t tlen) {
  size_t plen = strlen(p);
  if (tlen > plen || memcmp(p + plen - tlen, t, tlen) != 0) return false;
  return plen == tlen || p[plen - tlen - 1] == ':';
}

const char *first_matching_arch(const char **names, const char *text, size_t len) {
  for (const char **p = names; *p; ++p)
    if (printable_name_matches(*p, text, len)) return *p;
  return nullptr;
}

}  // namespace

const tov_target *tov_get_target_info(const char *name, tov *file, bool *is_big_endian,
                                      int *prefix_char, const char **default_arch) {
  if (is_big_endian) *is_big_endian = false;
  if (prefix_char) *prefix_char = -1;
  if (default_arch) *default_arch = nullptr;
  const tov_target *t = tov_find_target(name, file);
  if (!t) return nullptr;
  if (is_big_endian) *is_big_endian = t->data_endianness == TOV_ORDER_BIG_ENDIAN;
  if (prefix_char) *prefix_char = t->symbol_prefix_char;
  if (default_arch) {
    const char **names = tov_list_arch_printable_names();
    if (names) {
      const char *dash = strchr(t->name, '-');
      if (dash) {
        // The text after the first '-', then shorter and shorter heads of it, cut at
        // its last '-' each time.
        const char *tail = dash + 1;
        size_t len = strlen(tail);
        const char *found = first_matching_arch(names, tail, len);
        while (!found) {
          const char *cut = static_cast<const char *>(memrchr(tail, '-', len));
          if (!cut) break;
          len = static_cast<size_t>(cut - tail);
          found = first_matching_arch(names, tail, len);
        }
        *default_arch = found;
      } else {
        *default_arch = first_matching_arch(names, t->name, strlen(t->name));
      }
      free(names);
    }
  }
  return t;
}

const char **tov_target_list() {
  size_t n = tov_search_target_count;
  auto **names = static_cast<const char **>(tov_malloc(n * sizeof(const char *)));
  if (!names) return nullptr;
  size_t i = 0;
  for (const tov_target *t : search_targets())
    if (t) names[i++] = t->name;
  names[i] = nullptr;
  return names;
}

const tov_target *tov_first_target_where(int (*callback)(const tov_target *, void *), void *data) {
  for (const tov_target *t : search_targets())
    if (t && callback(t, data)) return t;
  return nullptr;
}

const char *tov_flavour_name(tov_flavour flavour) {
  static constexpr const char *kNames[TOV_FLAVOUR_COUNT] = {
      "unknown file format",
      "a.out",
      "COFF",
      "ECOFF",
      "XCOFF",
      "ELF",
      "Tekhex",
      "Srec",
      "Verilog",
      "Ihex",
      "SOM",
      "MSDOS",
      "Evax",
      "mmo",
      "MACH_O",
      "PEF",
      "PEF_XLIB",
      "SYM",
  };
  if (flavour >= TOV_FLAVOUR_COUNT)
    _tov_abort_internal_error("./targets.c", __LINE__,
                              "const char *tov_flavour_name(enum tov_flavour)");
  return kNames[flavour];
}

int tov_addresses_sign_extended(tov *file) {
  const char *name = file->target->name;
  static constexpr const char *kSignExtended[] = {
      "pe-i386",           "pei-i386",           "pe-x86-64",           "pei-x86-64",
      "pe-aarch64-little", "pei-aarch64-little", "pe-arm-wince-little", "pei-arm-wince-little",
      "pei-loongarch64",   "pei-riscv64-little", "aixcoff-rs6000",      "aix5coff64-rs6000",
  };
  if (strncmp(name, "coff-go32", 9) == 0) return 1;
  for (const char *n : kSignExtended)
    if (strcmp(name, n) == 0) return 1;
  if (strncmp(name, "mach-o", 6) == 0) return 0;
  tov_set_error(TOV_ERR_WRONG_FORMAT);
  return -1;
}
