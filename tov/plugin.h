#pragma once
// Plug-ins: shared objects loaded at run time that claim object files the library cannot
// read itself (compiler intermediate code) and supply their symbols, and the "plugin"
// target vector that presents the files they claim.
//
// A plug-in exports "onload", which receives the transfer vector: tagged entries through
// which it registers a claim hook and, while it claims a file, delivers that file's
// symbols. The first part of this header is all a plug-in needs; it uses no routine of the
// library, only these records (the library hands its callbacks over in the vector).

#include <cstddef>
#include <cstdint>

#include "tov/target.h"
#include "tov/types.h"

// ---------------------------------------------------------------------------------------
// What a plug-in sees

enum tov_plugin_tag : uint32_t {
  TOV_PLUGIN_TAG_END = 0,
  TOV_PLUGIN_TAG_REGISTER_CLAIM_HOOK = 5,
  TOV_PLUGIN_TAG_ADD_SYMBOLS = 8,
  TOV_PLUGIN_TAG_MESSAGE = 11,
  TOV_PLUGIN_TAG_ADD_SYMBOLS_V2 = 33,
  TOV_PLUGIN_TAG_REGISTER_CLAIM_HOOK_V2 = 35,
};

// The file offered to a claim hook. The data of the file (an archive member's data
// inside its archive) are the `file_size` bytes at `offset` of the descriptor.
struct tov_plugin_input {
  const char *name;  // the outermost non-thin archive holding the file, or the file
  int fd;
  int64_t offset;     // the member's data offset in that file, or 0
  int64_t file_size;  // the member's size or the file's
  void *handle;       // the file being claimed; passed back to the add-symbols callbacks
};
static_assert(sizeof(tov_plugin_input) == 40);
static_assert(offsetof(tov_plugin_input, name) == 0 && offsetof(tov_plugin_input, fd) == 8 &&
              offsetof(tov_plugin_input, offset) == 16 &&
              offsetof(tov_plugin_input, file_size) == 24 &&
              offsetof(tov_plugin_input, handle) == 32);

// tov_plugin_symbol.kind
enum : uint8_t {
  TOV_PLUGIN_DEFINED = 0,
  TOV_PLUGIN_WEAK_DEFINED = 1,
  TOV_PLUGIN_UNDEFINED = 2,
  TOV_PLUGIN_WEAK_UNDEFINED = 3,
  TOV_PLUGIN_COMMON = 4,
};
// tov_plugin_symbol.symbol_type and section_kind, read only from typed symbols
inline constexpr uint8_t TOV_PLUGIN_TYPE_VARIABLE = 2;
inline constexpr uint8_t TOV_PLUGIN_SECTION_UNINITIALIZED = 1;

// One symbol a plug-in delivers. The bytes marked reserved are not read.
struct tov_plugin_symbol {
  const char *name;
  uint64_t reserved_8;
  uint8_t kind;
  uint8_t symbol_type;
  uint8_t section_kind;
  uint8_t reserved_19[29];
};
static_assert(sizeof(tov_plugin_symbol) == 48);
static_assert(offsetof(tov_plugin_symbol, name) == 0 && offsetof(tov_plugin_symbol, kind) == 16 &&
              offsetof(tov_plugin_symbol, symbol_type) == 17 &&
              offsetof(tov_plugin_symbol, section_kind) == 18);

// A claim hook sets *claimed non-zero when it takes the file; its result is not used.
typedef int (*tov_plugin_claim_hook)(const tov_plugin_input *input, int *claimed);
typedef int (*tov_plugin_claim_hook_v2)(const tov_plugin_input *input, int *claimed,
                                        int known_used);
// The callbacks of the transfer vector. The add-symbols callbacks return 0, or 3 when the
// library ran out of memory; the others return 0.
typedef int (*tov_plugin_message_fn)(int level, const char *format, ...);
typedef int (*tov_plugin_register_claim_hook_fn)(tov_plugin_claim_hook hook);
typedef int (*tov_plugin_register_claim_hook_v2_fn)(tov_plugin_claim_hook_v2 hook);
typedef int (*tov_plugin_add_symbols_fn)(void *handle, int count, const tov_plugin_symbol *symbols);

struct tov_plugin_tv_entry {
  uint32_t tag;  // tov_plugin_tag
  uint32_t padding;
  union {
    uint64_t number;
    tov_plugin_message_fn message;
    tov_plugin_register_claim_hook_fn register_claim_hook;
    tov_plugin_register_claim_hook_v2_fn register_claim_hook_v2;
    tov_plugin_add_symbols_fn add_symbols;
  } value;
};
static_assert(sizeof(tov_plugin_tv_entry) == 16);
static_assert(offsetof(tov_plugin_tv_entry, tag) == 0 && offsetof(tov_plugin_tv_entry, value) == 8);

// "onload": called with the vector, ended by TOV_PLUGIN_TAG_END; 0 lets the library go on.
typedef int (*tov_plugin_onload_fn)(const tov_plugin_tv_entry *transfer_vector);

// ---------------------------------------------------------------------------------------
// The library's side

struct tov_target;

// A known plug-in (from tov_malloc, kept for the life of the process).
struct tov_plugin_entry {
  tov_plugin_claim_hook claim_hook;
  tov_plugin_claim_hook_v2 claim_hook_v2;
  bool typed_symbols;  // it delivered its symbols through the second-version callback
  tov_plugin_entry *next;
  char *path;  // tov_malloc copy
};

// The data of a claimed file (its format_data, from the file's pool). The plug-in's
// symbol records and their names are copied into the pool, so they outlive the plug-in,
// which is closed again after every claim.
struct tov_plugin_data {
  uint32_t symbol_count;
  const tov_plugin_symbol *symbols;
  uint32_t object_only_count;
  asymbol **object_only_symbols;
  bool typed_symbols;  // the symbols came through the second-version callback
};

// What a linker installs in place of plug-in loading: recognition returns its answer for
// (file, true); the ELF linker asks it with (file, false).
typedef tov_cleanup (*tov_plugin_linker_hook_fn)(tov *file, bool recognising);

extern const tov_target plugin_target;

// The sections plug-in symbols point at; no file owns them.
extern asection tov_plugin_text_section;    // "plug", code
extern asection tov_plugin_data_section;    // "plug", data
extern asection tov_plugin_bss_section;     // "plug", occupies memory only
extern asection tov_plugin_common_section;  // common symbols

// The program whose installation holds the plug-in directories; NULL (the default)
// searches no directory.
void tov_plugin_set_program_name(const char *program);
// One plug-in file to use instead of searching the directories.
void tov_plugin_choose_file(const char *path);
void tov_plugin_set_linker_hook(tov_plugin_linker_hook_fn hook);
// Whether the list of known plug-ins is not empty.
bool tov_plugin_have_plugins();
bool tov_is_plugin_target(const tov_target *target);
// False without a linker hook, else whether the hook takes the file.
bool tov_plugin_linker_hook_check(tov *file);

tov_cleanup plugin_recognize(tov *file);
bool _tov_plugin_try_load(const char *path, tov_plugin_entry *entry, tov *file, bool listing_only);
bool _tov_plugin_open_input(tov *file, tov_plugin_input *input);
void _tov_plugin_close_input(tov *member, int fd);
int _tov_plugin_message(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int _tov_plugin_register_claim_hook(tov_plugin_claim_hook hook);
int _tov_plugin_register_claim_hook_v2(tov_plugin_claim_hook_v2 hook);
int _tov_plugin_add_symbols(void *handle, int count, const tov_plugin_symbol *symbols);
int _tov_plugin_add_symbols_v2(void *handle, int count, const tov_plugin_symbol *symbols);
long plugin_symbol_array_size(tov *file);
long plugin_read_symbols(tov *file, asymbol **symbols);
