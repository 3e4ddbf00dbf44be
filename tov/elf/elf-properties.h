#pragma once
// GNU property notes: the ".note.gnu.property" section, one note of owner "GNU" and type
// NT_GNU_PROPERTY_TYPE_0 whose descriptor lists typed properties (stack size, flags,
// 32-bit feature masks). Each ELF file keeps its properties as a list sorted by type,
// at most one node per type; a link merges the lists of all inputs into one note.

#include <cstdint>

#include "tov/elf/elf-tov.h"

inline constexpr uint32_t NT_GNU_PROPERTY_TYPE_0 = 5;

inline constexpr uint32_t GNU_PROPERTY_STACK_SIZE = 1;
inline constexpr uint32_t GNU_PROPERTY_NO_COPY_ON_PROTECTED = 2;
inline constexpr uint32_t GNU_PROPERTY_MEMORY_SEAL = 3;
inline constexpr uint32_t GNU_PROPERTY_UINT32_AND_LO = 0xb0000000;
inline constexpr uint32_t GNU_PROPERTY_UINT32_AND_HI = 0xb0007fff;
inline constexpr uint32_t GNU_PROPERTY_UINT32_OR_LO = 0xb0008000;
inline constexpr uint32_t GNU_PROPERTY_UINT32_OR_HI = 0xb000ffff;
inline constexpr uint32_t GNU_PROPERTY_1_NEEDED = GNU_PROPERTY_UINT32_OR_LO;
inline constexpr uint32_t GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS = 1;
inline constexpr uint32_t GNU_PROPERTY_LOPROC = 0xc0000000;
inline constexpr uint32_t GNU_PROPERTY_HIPROC = 0xdfffffff;
inline constexpr uint32_t GNU_PROPERTY_LOUSER = 0xe0000000;

enum elf_property_kind : unsigned {
  ELF_PROPERTY_UNSET = 0,    // just created, no value yet
  ELF_PROPERTY_IGNORED = 1,  // answers of a back end's parse hook
  ELF_PROPERTY_CORRUPT = 2,
  ELF_PROPERTY_REMOVED = 3,
  ELF_PROPERTY_VALUE = 4,  // holds a number
};

struct elf_property {
  uint32_t pr_type;
  uint32_t pr_datasz;  // size of the property's data in the note
  uint64_t value;      // the stack size, or a 32-bit mask
  elf_property_kind pr_kind;
};

struct elf_property_list {
  elf_property_list *next;
  elf_property property;
};

// Finds or inserts the property of a type in the file's list; a found property's data
// size is raised to `datasz`. Running out of memory ends the process.
elf_property *_tov_elf_get_property(tov *file, unsigned type, unsigned datasz);
// The same, starting the search at *link (the head, or the link of a node whose type is
// below `type`) and leaving *link at the property's node: a run of ascending types walks
// the list once.
elf_property *elf_find_or_insert_property(tov *file, elf_property_list **&link, unsigned type,
                                          unsigned datasz);
// Adds the properties of one NT_GNU_PROPERTY_TYPE_0 note to the file's list.
bool _tov_elf_parse_property_note(tov *file, Elf_Internal_Note *note);
// The size of the note that the input's properties need in the output's class.
unsigned _tov_elf_property_note_size(tov *in, tov *out);
// Re-encodes the input's property section for the output's class.
bool _tov_elf_convert_property_note(tov *in, asection *in_section, tov *out, tov_byte **contents,
                                    tov_size_type *size);
// Writes the note of `list` into `contents` (zeroed, `size` bytes) with properties
// aligned to `align`; with `needed_at` the position of the GNU_PROPERTY_1_NEEDED value
// is recorded there.
void elf_write_yint_properties(tov *file, tov_byte *contents, elf_property_list *list,
                               unsigned size, unsigned align, tov_byte **needed_at);
// Bytes of the note of `list` with properties aligned to `align`.
unsigned elf_property_note_size(const elf_property_list *list, unsigned align);
