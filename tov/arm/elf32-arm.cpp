// The eight ARM ELF target vectors, their four ELF back-end records and the ARM class
// layout. Each vector is the generic ELF32 vector of its byte order with the ARM slots
// put in; each record is the generic ELF32 record with the ARM constants and hooks. The
// variants differ only where the tables below say so.
//
// The records are copies of the generic ones (which are constant-initialised), made
// before any ordinary static initialiser of the program runs, so that a client reading
// a vector while its own statics are built (its name, say) finds it complete.

#include "tov/arm/elf32-arm.h"
#include "tov/arm/elf32-arm-cmse.h"
#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/arm/elf32-arm-exidx.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/arm/elf32-arm-final.h"
#include "tov/arm/elf32-arm-howto.h"
#include "tov/arm/elf32-arm-plt.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elflink.h"
#include "tov/elf/elf-write.h"

namespace {

// The flags word of the plain and FDPIC records: REL relocations (not RELA, not by
// default), DT_RELSZ without the PLT relocations, a read-only ".plt" aligned to 2^2 with
// a ".got.plt", garbage collection with reference counts, the global-offset-table
// symbol, ".dynbss" and a read-only copy-relocation section, executable stacks by
// default, 16-bit ids in 32-bit process-information notes.
constexpr uint32_t kArmFlags =
    ELF_BACKEND_MAY_USE_REL | ELF_BACKEND_DYNAMIC_RELOCS_EXCLUDE_PLT | ELF_BACKEND_WANT_GOT_PLT |
    ELF_BACKEND_PLT_READONLY | (2u << ELF_BACKEND_PLT_ALIGNMENT_SHIFT) |
    ELF_BACKEND_CAN_GC_SECTIONS | ELF_BACKEND_CAN_REFCOUNT | ELF_BACKEND_WANT_GOT_SYMBOL |
    ELF_BACKEND_WANT_DYNBSS | ELF_BACKEND_WANT_DYNRELRO | ELF_BACKEND_DEFAULT_EXECSTACK |
    ELF_BACKEND_PRPSINFO32_16BIT_IDS;
// NaCl aligns its PLT to 2^4.
constexpr uint32_t kArmNaclFlags =
    (kArmFlags & ~ELF_BACKEND_PLT_ALIGNMENT_MASK) | (4u << ELF_BACKEND_PLT_ALIGNMENT_SHIFT);
// VxWorks uses RELA everywhere and defines a PLT symbol.
constexpr uint32_t kArmVxworksFlags =
    (kArmFlags & ~ELF_BACKEND_MAY_USE_REL) | ELF_BACKEND_MAY_USE_RELA |
    ELF_BACKEND_DEFAULT_USE_RELA | ELF_BACKEND_RELA_PLTS_AND_COPIES | ELF_BACKEND_WANT_PLT_SYMBOL;
// These pin the complete flag words, so a change to a flag constant or to the expressions above
// stops the build instead of quietly changing a target. The NaCl word differs from the plain one
// only in its alignment field, 0x8000 in place of 0x4000.
static_assert(kArmFlags == 0x113e4684);
static_assert(kArmNaclFlags == 0x113e8684);
static_assert(kArmVxworksFlags == 0x113e4eb8);

// Used only while the records are built and not stored in them. Later code tells variants apart by
// other means, such as the address of the back-end record.
enum class Variant { plain, nacl, fdpic, vxworks };

elf_class_layout arm_layout() {
  // The two symbol functions are replaced as a pair: ARM ELF keeps the Thumb state of a function
  // in bit 0 of its symbol value, so reading and writing must agree on it.
  elf_class_layout layout = tov_elf32_layout;
  layout.swap_symbol_in = elf32_arm_read_symbol_with_branch_type;
  layout.swap_symbol_out = elf32_arm_write_symbol_with_thumb_bit;
  return layout;
}

elf_backend_link_hooks arm_link_hooks(Variant variant) {
  // Starts from the generic hooks, so a slot not assigned below keeps its generic behaviour.
  elf_backend_link_hooks l = elf32_generic_link_hooks;
  // Room for three 4-byte words at the head of the global offset table.
  l.got_header_size = 12;
  l.add_symbol = elf32_arm_add_symbol_check;
  l.create_dynamic_sections = elf32_arm_create_dynamic_sections;
  if (variant == Variant::fdpic)
    l.skip_section_dynamic_symbol = elf32_arm_fdpic_skip_section_symbol;
  l.check_relocs = elf32_arm_check_relocs;
  l.settle_dynamic_symbol = elf32_arm_place_dynamic_symbol;
  // The first pass may still define symbols; the second works out section sizes, for which those
  // symbols must exist.
  l.first_sizing_pass = elf32_arm_define_tls_and_stack_symbols;
  l.second_sizing_pass = elf32_arm_size_dynamic_contents;
  l.choose_symbol_base_sections = _tov_elf_pick_symbol_base_sections;
  l.relocate_section = elf32_arm_relocate_section;
  l.complete_dynamic_symbol = elf32_arm_write_dynamic_symbol;
  l.complete_dynamic_sections = elf32_arm_write_dynamic_sections;
  l.before_writing_object = elf32_arm_before_write;
  l.gc_reloc_target_section = elf32_arm_gc_reloc_section;
  l.gc_second_mark_pass = elf32_arm_gc_keep_cmse_entries;
  l.emit_extra_local_symbols = elf32_arm_emit_marker_symbols;
  l.import_library_symbol_filter = elf32_arm_select_import_library_symbols;
  l.transfer_indirect_symbol_info = elf32_arm_move_indirect_counts;
  // The slot keeps its generic value in the other variants, so a change made here reaches VxWorks
  // links alone.
  if (variant == Variant::vxworks) l.emit_relocs = tov_elf_vxworks_emit_relocs;
  l.update_relocs = elf32_arm_update_exidx_relocs;
  l.extra_reloc_count = elf32_arm_extra_reloc_count;
  l.dynamic_reloc_sort_class = elf32_arm_dynamic_reloc_kind;
  l.write_section = elf32_arm_write_section;
  l.discarded_section_reloc_action = _tov_elf_discarded_reloc_policy_default;
  return l;
}

elf_backend_data arm_backend(Variant variant, const elf_backend_link_hooks *link) {
  // As with the hooks, whatever is not set below comes from the generic record.
  elf_backend_data b = elf32_generic_backend;

  b.arch = TOV_ARCH_ARM;
  b.target_id = ARM_ELF_DATA;
  b.target_os = variant == Variant::vxworks ? 2 : variant == Variant::nacl ? 3 : 0;
  // The variants without "@plt" symbols of their own find them at fixed-size entries.
  if (variant != Variant::plain) b.plt_symbol_value = elf32_arm_plt_entry_address;
  b.elf_machine_code = EM_ARM;
  b.alternate_machine_code_1 = 0;
  // Only FDPIC files can be told by this header byte; the other three variants write 0 and look
  // alike in it.
  b.elf_osabi = variant == Variant::fdpic ? ELFOSABI_ARM_FDPIC : 0;
  // With the three sizes equal, the page size assumed for layout is 4 KiB throughout, whichever of
  // them a caller reads.
  b.max_page_size = 0x1000;
  b.min_page_size = 0x1000;
  b.common_page_size = 0x1000;
  b.segment_align = 0;
  b.dynamic_section_flags = ELF_DYNAMIC_SECTION_FLAGS;
  b.obj_attrs_vendor = "aeabi";
  b.obj_attrs_section = ".ARM.attributes";
  b.obj_attrs_section_type = SHT_ARM_ATTRIBUTES;
  // FDPIC takes the plain word. The choice has to agree with the link table: the VxWorks maker
  // sets use_rel to false to match the RELA flags, and the 16-byte NaCl PLT entries match the 2^4
  // alignment.
  b.flags = variant == Variant::nacl      ? kArmNaclFlags
            : variant == Variant::vxworks ? kArmVxworksFlags
                                          : kArmFlags;
  b.unread_constants[0] = 1;
  b.unread_constants[1] = 16;
  // Only addresses are stored here and in the next line, so this record does not need the others
  // to be filled in first.
  b.layout = &elf32_arm_layout;
  b.link = link;

  // Reading.
  b.rela_howto = nullptr;  // RELA entries are described by rel_howto too
  b.rel_howto = elf32_arm_rel_howto_from_type;
  b.object_recognised = elf32_arm_object_recognised;
  b.adjust_read_symbol = elf32_arm_mark_mapping_symbol;
  b.symbol_type = elf32_arm_reported_symbol_type;
  b.make_section_for_header = elf32_arm_section_from_processor_header;
  b.section_flags = elf32_arm_section_flags_from_header;
  b.section_flags_acts_on = SHF_ARM_PURECODE;
  b.plain_new_section_hook = elf32_arm_section_created;
  b.lookup_section_flags = elf32_arm_section_flag_by_name;
  b.function_symbol_size = elf32_arm_function_symbol_size;
  b.obj_attrs_arg_type = elf32_arm_attribute_arg_type;
  b.obj_attrs_order = elf32_arm_attribute_output_order;
  b.obj_attrs_handle_unknown = elf32_arm_unknown_attribute;
  b.read_prstatus_note = elf32_arm_read_core_prstatus;
  b.read_psinfo_note = elf32_arm_read_core_psinfo;

  // Writing and copying.
  b.adjust_output_section_header = elf32_arm_set_section_header_type;
  b.fill_file_header = elf32_arm_set_file_header;
  // FDPIC falls to the last case and shares the plain function; a new variant would do the same
  // unless it is added here.
  b.last_write_step = variant == Variant::nacl      ? elf32_arm_nacl_final_write_fixups
                      : variant == Variant::vxworks ? elf32_arm_vxworks_final_write_fixups
                                                    : elf32_arm_final_write_fixups;
  b.extra_program_header_count = elf32_arm_exidx_segment_count;
  b.edit_segment_plan =
      variant == Variant::nacl ? elf32_arm_nacl_add_exidx_segment : elf32_arm_add_exidx_segment;
  // Left at the generic value for the other variants, as is the next slot for any but the plain
  // one.
  if (variant == Variant::nacl) b.edit_headers = tov_elf_nacl_edit_headers;
  if (variant == Variant::plain) b.copy_os_section_links = elf32_arm_copy_exidx_header_fields;
  b.write_core_note = elf32_arm_write_core_note;
  return b;
}

tov_target arm_vector(const tov_target &generic, const char *name, uint8_t priority,
                      const tov_target *twin, const elf_backend_data *backend) {
  // Byte order comes only from the vector copied here. The ARM slots below are the same for both
  // orders, so a caller must pass the generic vector that fits the name.
  tov_target t = generic;
  t.name = name;
  t.detect_priority = priority;
  // The twin may not be built yet when this runs. That does no harm, as its address is stored and
  // its contents are not read.
  t.opposite_endian_target = twin;
  t.backend_record = backend;
  t.file_flags_mask = ELF_VECTOR_FILE_FLAGS_MASK;
  t.section_flags_mask = ELF_VECTOR_SECTION_FLAGS_MASK;
  t.symbol_prefix_char = 0;
  // An archive header has 16 bytes for a member name; 15 characters leave room for the '/' that
  // ends it.
  t.member_name_pad_char = '/';
  t.member_name_max_length = 15;
  t.keep_all_section_symbols = true;

  t.init_new_file[TOV_FORMAT_OBJECT] = elf32_arm_make_object_data;
  // The same function is also the back-end record's plain_new_section_hook, so a change to it
  // affects both routes.
  t.init_new_section = elf32_arm_section_created;
  t.print_file_private = elf32_arm_print_header_flags;
  t.is_format_marker_symbol = elf32_arm_is_marker_symbol;
  t.find_inlined_caller = elf32_arm_inlined_caller_lookup;
  t.howto_by_code = elf32_arm_howto_for_code;
  t.howto_by_name = elf32_arm_howto_for_name;
  // Only the plain vectors know the PLT layouts the "@plt" symbols are found by.
  if (backend == &elf32_arm_backend) t.make_synthetic_symbols = elf32_arm_make_plt_symbols;

  t.copy_file_private = elf32_arm_copy_header_flags;
  t.set_file_private_flags = elf32_arm_store_header_flags;
  t.merge_file_private = elf32_arm_merge_header_flags;
  // The variant is recognised by the address of its record, which both byte orders share. A record
  // not named here gets the plain link table, so a new variant needs its own line.
  t.new_link_table = backend == &elf32_arm_nacl_backend      ? elf32_arm_nacl_new_link_hash_table
                     : backend == &elf32_arm_fdpic_backend   ? elf32_arm_fdpic_new_link_hash_table
                     : backend == &elf32_arm_vxworks_backend ? elf32_arm_vxworks_new_link_hash_table
                                                             : elf32_arm_new_link_hash_table;
  t.link_enter_symbols = elf_link_add_object_symbols;
  t.link_copy_symbol_kind = _tov_elf_copy_symbol_type;
  // Replaces the generic final link, so output of an ARM link goes through the ARM function first.
  t.link_write_output = elf32_arm_final_link_and_glue;
  t.link_merge_mergeable = _tov_elf_merge_mergeable_sections;
  t.link_section_bound_symbol = _tov_elf_define_section_bound_symbol;
  return t;
}

}  // namespace

// A lower number runs earlier, and objects without a priority run after those that have one.
// Values up to 100 are reserved for the implementation. Objects of equal priority in one file are
// built in the order they are defined.
#define ARM_RECORD __attribute__((init_priority(110)))

// Both byte orders and the four records share this one layout.
ARM_RECORD const elf_class_layout elf32_arm_layout = arm_layout();

// Each variant has its own hook record, because a back-end record holds a pointer to it and the
// hooks differ between variants.
ARM_RECORD const elf_backend_link_hooks elf32_arm_link_hooks = arm_link_hooks(Variant::plain);
ARM_RECORD const elf_backend_link_hooks elf32_arm_nacl_link_hooks = arm_link_hooks(Variant::nacl);
ARM_RECORD const elf_backend_link_hooks elf32_arm_fdpic_link_hooks = arm_link_hooks(Variant::fdpic);
ARM_RECORD const elf_backend_link_hooks elf32_arm_vxworks_link_hooks =
    arm_link_hooks(Variant::vxworks);

// The variant and the hook record are passed separately and have to match: nothing checks that a
// record built for one variant points to that variant's hooks.
ARM_RECORD const elf_backend_data elf32_arm_backend =
    arm_backend(Variant::plain, &elf32_arm_link_hooks);
ARM_RECORD const elf_backend_data elf32_arm_nacl_backend =
    arm_backend(Variant::nacl, &elf32_arm_nacl_link_hooks);
ARM_RECORD const elf_backend_data elf32_arm_fdpic_backend =
    arm_backend(Variant::fdpic, &elf32_arm_fdpic_link_hooks);
ARM_RECORD const elf_backend_data elf32_arm_vxworks_backend =
    arm_backend(Variant::vxworks, &elf32_arm_vxworks_link_hooks);

// The big-endian twin is defined further down, and each vector names the other; this works because
// taking the address of an object does not need it to be built.
ARM_RECORD const tov_target elf32_littlearm_target =
    arm_vector(elf32_little_target, "elf32-littlearm", 1, &elf32_bigarm_target, &elf32_arm_backend);
ARM_RECORD const tov_target elf32_bigarm_target =
    arm_vector(elf32_big_target, "elf32-bigarm", 1, &elf32_littlearm_target, &elf32_arm_backend);
ARM_RECORD const tov_target elf32_littlearm_nacl_target =
    arm_vector(elf32_little_target, "elf32-littlearm-nacl", 1, &elf32_bigarm_nacl_target,
               &elf32_arm_nacl_backend);
ARM_RECORD const tov_target elf32_bigarm_nacl_target =
    arm_vector(elf32_big_target, "elf32-bigarm-nacl", 1, &elf32_littlearm_nacl_target,
               &elf32_arm_nacl_backend);
// Both FDPIC vectors have priority 128 where the other six have 1, which keeps them apart from the
// plain vectors when a file's format is detected.
ARM_RECORD const tov_target elf32_littlearm_fdpic_target =
    arm_vector(elf32_little_target, "elf32-littlearm-fdpic", 128, &elf32_bigarm_fdpic_target,
               &elf32_arm_fdpic_backend);
ARM_RECORD const tov_target elf32_bigarm_fdpic_target =
    arm_vector(elf32_big_target, "elf32-bigarm-fdpic", 128, &elf32_littlearm_fdpic_target,
               &elf32_arm_fdpic_backend);
// The generic vector, the name and the twin must change together between the two byte orders,
// while the back-end record stays the same.
ARM_RECORD const tov_target elf32_littlearm_vxworks_target =
    arm_vector(elf32_little_target, "elf32-littlearm-vxworks", 1, &elf32_bigarm_vxworks_target,
               &elf32_arm_vxworks_backend);
ARM_RECORD const tov_target elf32_bigarm_vxworks_target =
    arm_vector(elf32_big_target, "elf32-bigarm-vxworks", 1, &elf32_littlearm_vxworks_target,
               &elf32_arm_vxworks_backend);
