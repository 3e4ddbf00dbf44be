#pragma once
// Relocations: the generic relocation codes, the relocation description (howto) that a
// back end keeps one constant table of, the relocation entries read from files, and the
// status codes of applying one.

#include <span>

#include "tov/types.h"

// Generic relocation codes name relocation kinds independently of any object format; a
// back end maps a code to its own description (tov_target.howto_by_code). The values are
// fixed and shared by every part of the library, so the rows live in one data file.
enum tov_reloc_code : unsigned {
  TOV_RELOC_UNINITIALIZED = 0,
#define TOV_RELOC_CODE(name, value) name = value,
#include "tov/reloc-codes.def"
#undef TOV_RELOC_CODE
  TOV_RELOC_UNUSED,  // end marker, one past the last code
};
static_assert(TOV_RELOC_UNUSED == 2532, "a relocation code row was added or lost");

// The text of a code: its enumerator name; "@@uninitialized@@" for 0 and
// "@@overflow: TOV_RELOC_UNUSED@@" for the end marker; NULL above the end marker.
const char *tov_reloc_code_name(tov_reloc_code code);

// Status of applying one relocation. 0 and 1 are not used.
enum tov_reloc_status_type {
  TOV_RELOC_STATUS_OK = 2,
  TOV_RELOC_STATUS_OVERFLOW = 3,
  TOV_RELOC_STATUS_OUT_OF_RANGE = 4,
  TOV_RELOC_STATUS_DEFAULT_PROCESSING = 5,  // a special handler asks for the generic steps
  TOV_RELOC_STATUS_NOT_SUPPORTED = 6,
  TOV_RELOC_STATUS_RESERVED = 7,  // produced by no routine; an unrecognized value
  TOV_RELOC_STATUS_UNDEFINED = 8,
  TOV_RELOC_STATUS_HAZARD = 9,  // dangerous relocation; the handler gives a message
};

// How a value is tested before it is placed into a field.
enum complain_overflow : unsigned {
  COMPLAIN_OVERFLOW_NONE = 0,
  // The bits above the field are all zeros or all ones: signed or unsigned values are
  // accepted, and addresses may wrap.
  COMPLAIN_OVERFLOW_EITHER_SIGN = 1,
  COMPLAIN_OVERFLOW_SIGNED = 2,
  COMPLAIN_OVERFLOW_UNSIGNED = 3,
};

// Runs before the generic processing of a relocation; any result but
// TOV_RELOC_STATUS_DEFAULT_PROCESSING ends it. output is NULL for a final, in-place
// application; *message receives the text of a HAZARD.
typedef tov_reloc_status_type (*tov_reloc_special_handler)(tov *file, arelent *reloc,
                                                           asymbol *symbol, void *data,
                                                           asection *input, tov *output,
                                                           char **message);

// A relocation description. The back ends keep constant tables of these and entries
// point into them; they are never copied.
struct reloc_howto_type {
  uint32_t type;  // the back end's relocation number

  // The packed word, lowest bit first; bits 30 and 31 are zero.
  uint32_t size_bytes : 4;  // field size: 0, 1, 2, 3 (a 24-bit field), 4 or 8 bytes
  uint32_t bit_size : 7;    // significant bits of the value, for the overflow test
  uint32_t right_shift : 6;
  uint32_t bit_pos : 6;
  complain_overflow overflow_check : 2;
  uint32_t negate : 1;
  uint32_t pc_relative : 1;
  uint32_t addend_in_contents : 1;  // the addend lives (partly) in the section contents
  uint32_t pc_from_field : 1;       // a pc-relative value also subtracts the field's offset
  uint32_t addend_only : 1;         // a relocatable install writes the addend alone

  uint64_t addend_mask;  // bits of the existing field that hold an in-place addend
  uint64_t field_mask;   // bits of the field that are replaced
  tov_reloc_special_handler special_handler;  // or NULL
  const char *name;                           // for messages ("%pR")
};
static_assert(sizeof(reloc_howto_type) == 40, "the packed word must stay one 32-bit word");

// A relocation entry; tov_target.read_relocs fills arrays of pointers to these.
struct arelent {
  // Address of the pointer to the symbol the relocation refers to; for a
  // section-relative relocation, the address of that section's asection.symbol.
  asymbol **symbol_slot;
  tov_size_type address;  // offset of the field in the section, in target bytes
  tov_vma addend;
  const reloc_howto_type *howto;  // NULL: unknown
};

// The relocation core's services to the back ends.

// Overflow test of a value before it is placed: OK or OVERFLOW.
tov_reloc_status_type tov_check_overflow(complain_overflow how, unsigned bit_size,
                                         unsigned right_shift, unsigned address_bits,
                                         tov_vma value);
// The routines below patch fields of section contents given as the bytes held in memory
// (their size is the real extent of the buffer); a field that does not lie wholly inside
// them is never read or written.

// Adds a relocation value into the field at octet offset `octets` of contents with the
// full overflow test, which also accounts for the addend already in the field;
// OUT_OF_RANGE when the field does not fit the contents.
tov_reloc_status_type _tov_relocate_contents(const reloc_howto_type *howto, tov *file,
                                             tov_vma relocation, std::span<tov_byte> contents,
                                             tov_size_type octets);
// Places value + addend at address of the input section's contents (OUT_OF_RANGE when
// the field passes the section's end or the contents' end), pc-relative when the howto
// says so.
tov_reloc_status_type _tov_link_relocate_field(const reloc_howto_type *howto, tov *input,
                                               asection *input_section,
                                               std::span<tov_byte> contents, tov_vma address,
                                               tov_vma value, tov_vma addend);
// Clears the field of a relocation whose symbol's section was discarded.
tov_reloc_status_type _tov_clear_reloc_field(const reloc_howto_type *howto, tov *file,
                                             asection *section, std::span<tov_byte> contents,
                                             tov_size_type octets);
// The file's target vector's description for a generic code, or NULL.
const reloc_howto_type *tov_reloc_howto_by_code(tov *file, tov_reloc_code code);
// Reports a relocation number the back end does not know; sets TOV_ERR_BAD_VALUE and
// returns false.
bool _tov_unrecognized_reloc_type(tov *file, asection *section, unsigned type);

// The octet offset of a field of the howto's size lies within the section's octet limit.
bool _tov_reloc_offset_in_range(const reloc_howto_type *howto, tov *file, asection *section,
                                tov_size_type octets);
// Applies one relocation to in-memory contents, which hold the input section from its
// first byte: in place for a final application (output NULL), else adjusting the entry
// for relocatable output.
tov_reloc_status_type tov_apply_relocation(tov *file, arelent *reloc, std::span<tov_byte> data,
                                           asection *input, tov *output, char **message);
// Installs a relocation into contents being written for relocatable output. `data` holds
// the section's bytes from octet `data_start_offset` on; a field outside them is
// OUT_OF_RANGE. A special handler receives the section's start, which these contents
// have only when the offset is 0; otherwise it receives NULL.
tov_reloc_status_type tov_apply_relocation_relocatable(tov *file, arelent *reloc,
                                                       std::span<tov_byte> data,
                                                       tov_vma data_start_offset, asection *input,
                                                       char **message);
// Read or store a field of the howto's size_bytes at octet offset `octets` of contents,
// in the file's data byte order. A field that does not fit the contents reads as 0 and
// is not stored: both set TOV_ERR_BAD_VALUE, and the store returns false.
tov_vma read_reloc(tov *file, std::span<const tov_byte> contents, tov_size_type octets,
                   const reloc_howto_type *howto);
bool write_reloc(tov *file, tov_vma value, std::span<tov_byte> contents, tov_size_type octets,
                 const reloc_howto_type *howto);
const reloc_howto_type *tov_reloc_howto_by_name(tov *file, const char *name);

// The howto of a relocation whose field was cleared, and the 32-bit absolute howto of the
// generic ELF vectors' constructor code.
extern const reloc_howto_type tov_none_howto;
extern const reloc_howto_type tov_vrt32_howto;

// The contents of a link order's input section with its relocations applied; the
// relocated_contents slot of every target but verilog.
tov_byte *_tov_generic_relocated_contents(tov *output, tov_link_info *info, tov_link_order *order,
                                          tov_byte *data, bool relocatable, asymbol **symbols);

// Default slot routines of the relocation and link families.
const reloc_howto_type *_tov_default_howto_by_code(tov *file, tov_reloc_code code);
const reloc_howto_type *_tov_no_howto_by_code(tov *file, tov_reloc_code code);
const reloc_howto_type *_tov_no_howto_by_name(tov *file, const char *name);
long _tov_no_dynamic_relocs(tov *file, arelent **relocs, asymbol **symbols);
void _tov_generic_attach_relocs(tov *file, asection *section, arelent **relocs, unsigned count);
bool _tov_generic_relax_pass(tov *file, asection *section, tov_link_info *info, bool *again);
bool _tov_drop_unused_sections_noop(tov *output, tov_link_info *info);
struct section_flag_conditions;
bool _tov_generic_match_section_flags(tov_link_info *info, section_flag_conditions *conditions,
                                      asection *section);
bool _tov_merge_mergeable_noop(tov *output, tov_link_info *info);
