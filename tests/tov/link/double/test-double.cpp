// The test back end: the ARM vectors and back-end record with their own names and target
// id, an ELF link table, and the symbol-entry hooks (add_symbol, check_relocs,
// create_dynamic_sections without PLT or GOT).

#include "tests/tov/link/double/test-double.h"

#include <cstring>

#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-attrs.h"
#include "tov/tov.h"

namespace {

constexpr unsigned R_ARM_ABS32 = 2;
constexpr unsigned R_ARM_TARGET1 = 38;
constexpr unsigned R_ARM_REL_SIZE = 8;
constexpr unsigned R_ARM_GNU_VTENTRY = 100;
constexpr unsigned R_ARM_GNU_VTINHERIT = 101;

test_double_counts g_counts;

bool double_add_symbol(tov *, tov_link_info *, Elf_Internal_Sym *, const char **, flagword *,
                       asection **, tov_vma *) {
  ++g_counts.add_symbol_calls;
  return true;
}

bool double_check_relocs(tov *file, tov_link_info *info, asection *section,
                         const Elf_Internal_Rela *relocs) {
  elf_file_data *data = elf_file_data_of(file);
  const uint64_t first_global = data->symbol_table_header.sh_info;
  const bool pic = info->output_kind == 1 || info->output_kind == 3;
  for (uint32_t i = 0; i < section->reloc_count; ++i) {
    const Elf_Internal_Rela &r = relocs[i];
    const unsigned type = r.r_info & 0xff;
    uint64_t symbol = r.r_info >> 8;
    elf_link_hash_entry *h = nullptr;
    // Indexes below the first global are locals, whatever their binding says.
    if (symbol >= first_global && data->sym_hashes)
      h = elf_link_real_entry(data->sym_hashes[symbol - first_global]);
    // The virtual-table relocations describe tables for section garbage collection.
    if (type == R_ARM_GNU_VTINHERIT) {
      if (!_tov_elf_note_vtable_parent(file, section, h, r.r_offset)) return false;
      continue;
    }
    if (type == R_ARM_GNU_VTENTRY) {
      if (!_tov_elf_note_vtable_use(file, section, h, r.r_addend)) return false;
      continue;
    }
    if (type != R_ARM_ABS32 && type != R_ARM_TARGET1) continue;
    // Words of unloaded sections (debugging data) are never relocated at run time.
    if (!(section->flags & TOV_SF_OCCUPIES_MEMORY)) continue;
    if (pic || (h && h->def_in_shared() && !h->def_in_object())) ++g_counts.dynamic_abs32;
  }
  return true;
}

// The vtable relocations against a table symbol keep nothing alive: the table's slots
// were recorded for the vtable collection instead.
asection *double_gc_reloc_target(asection *section, tov_link_info *info, Elf_Internal_Rela *rel,
                                 elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  const unsigned type = rel->r_info & 0xff;
  if (h && (type == R_ARM_GNU_VTENTRY || type == R_ARM_GNU_VTINHERIT)) return nullptr;
  return _tov_elf_gc_section_for_reloc(section, info, rel, h, sym);
}

// ".rel.dyn", the only dynamic relocation section of the double: no PLT, no GOT.
bool double_create_dynamic_sections(tov *file, tov_link_info *) {
  ++g_counts.create_dynamic_sections_calls;
  if (tov_lookup_linker_created_section(file, ".rel.dyn")) return true;
  asection *s = tov_add_section_with_flags(file, ".rel.dyn",
                                           TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED |
                                               TOV_SF_FILE_DATA | TOV_SF_READ_ONLY |
                                               TOV_SF_CONTENTS_IN_MEMORY | TOV_SF_MADE_BY_LINKER);
  if (!s) return false;
  s->align_log2 = 2;
  elf_section_info *si = elf_section_info_of(s);
  if (si) {
    si->header.sh_type = SHT_REL;
    si->header.sh_entsize = R_ARM_REL_SIZE;
  }
  return true;
}

// ".rel.dyn" gets room for the dynamic relocations the scan counted, and ".dynamic" the
// standard tags with DT_REL, DT_RELSZ and DT_RELENT when there are any.
bool double_size_dynamic_sections(tov *output, tov_link_info *info) {
  asection *rel = test_double_dynamic_reloc_section(info);
  const uint64_t count = g_counts.dynamic_abs32;
  if (rel) {
    rel->size = count * R_ARM_REL_SIZE;
    rel->reloc_count = 0;
    rel->contents =
        count ? static_cast<tov_byte *>(tov_pool_zalloc(rel->owner, rel->size)) : nullptr;
    if (count && !rel->contents) return false;
  }
  // Only a link with dynamic relocations gets the standard tags (DT_DEBUG among them).
  return count == 0 || _tov_elf_append_standard_dynamic_tags(output, info, true);
}

// The double's merge of agreeing inputs: the first relocatable ELF input with header
// flags gives the output its flags and build attributes; a later input adds the integer
// attributes of the processor vendor that the output does not have yet (an assembled
// start file says nothing of the calling standard its C neighbours record). The ARM file
// header then completes the flags from the attributes.
bool g_flags_taken = false;
bool double_merge_file_private(tov *in, tov_link_info *info) {
  if (!in || !info || !info->output_file) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  tov *out = info->output_file;
  if ((in->flags & TOV_FILE_DYNAMIC) || in->target->flavour != TOV_FLAVOUR_ELF ||
      out->target->flavour != TOV_FLAVOUR_ELF)
    return true;
  if (!g_flags_taken) {
    const uint64_t flags = elf_file_data_of(in)->header.e_flags;
    if (flags == 0) return true;
    elf_file_data_of(out)->header.e_flags = flags;
    _tov_elf_copy_obj_attributes(in, out);
    g_flags_taken = true;
    return true;
  }
  constexpr unsigned kLowTags = 77;
  for (unsigned tag = 4; tag < kLowTags; ++tag) {
    if (!(_tov_elf_obj_attrs_arg_type(in, 0, tag) & ELF_ATTR_TYPE_INT) ||
        (_tov_elf_obj_attrs_arg_type(in, 0, tag) & ELF_ATTR_TYPE_STR))
      continue;
    const uint32_t v = tov_elf_attribute_int(in, 0, tag);
    if (v != 0 && tov_elf_attribute_int(out, 0, tag) == 0 &&
        !tov_elf_add_attribute_int(out, 0, tag, v))
      return false;
  }
  return true;
}

// A new link starts counting again.
tov_link_hash_table *double_new_link_table(tov *output) {
  g_counts.dynamic_abs32 = 0;
  g_flags_taken = false;
  return _tov_elf_new_link_hash_table(output);
}

elf_backend_link_hooks make_hooks() {
  elf_backend_link_hooks h = *elf32_arm_backend.link;
  h.add_symbol = double_add_symbol;
  h.check_relocs = double_check_relocs;
  h.create_dynamic_sections = double_create_dynamic_sections;
  h.settle_dynamic_symbol = nullptr;
  h.first_sizing_pass = nullptr;
  h.second_sizing_pass = double_size_dynamic_sections;
  h.hide_symbol = nullptr;
  h.transfer_indirect_symbol_info = nullptr;
  h.merge_symbol_attribute = nullptr;
  h.fixup_symbol = nullptr;
  h.find_archive_symbol = nullptr;
  h.as_needed_event = nullptr;
  h.merge_symbol_override = nullptr;
  h.is_common_symbol = nullptr;
  h.vectors_share_relocs = nullptr;
  // Output symbols need no processor step; the section symbols of dynamic relocations
  // stand for writable and read-only sections apart.
  h.complete_dynamic_symbol = nullptr;
  h.import_library_symbol_filter = nullptr;
  h.emit_extra_local_symbols = nullptr;
  h.choose_symbol_base_sections = _tov_elf_pick_symbol_base_sections;
  h.relocate_section = test_double_relocate_section;
  h.write_section = nullptr;
  h.update_relocs = nullptr;
  h.extra_reloc_count = nullptr;
  h.dynamic_reloc_sort_class = nullptr;
  h.before_writing_object = nullptr;
  h.complete_dynamic_sections = nullptr;
  h.gc_entry_roots = _tov_elf_gc_mark_entry_roots;
  h.gc_root_dynamic_symbols = _tov_elf_gc_keep_exported;
  h.gc_reloc_target_section = double_gc_reloc_target;
  // ".ARM.exidx" sections name their code through SHF_LINK_ORDER: the linked-to pass keeps
  // each with the code it describes.
  h.gc_second_mark_pass = _tov_elf_gc_keep_linked_sections;
  return h;
}

struct double_records {
  elf_backend_link_hooks hooks;
  elf_backend_data backend;
  tov_target little;
  tov_target big;
};

double_records &records() {
  static double_records r = [] {
    double_records d{};
    d.hooks = make_hooks();
    d.backend = elf32_arm_backend;
    d.backend.target_id = TEST_DOUBLE_TARGET_ID;
    d.backend.link = &d.hooks;  // fixed below once the record has its place
    d.little = elf32_littlearm_target;
    d.big = elf32_bigarm_target;
    d.little.name = "elf32-testarm";
    d.big.name = "elf32-testbigarm";
    return d;
  }();
  static bool linked = [] {
    r.backend.link = &r.hooks;
    for (tov_target *t : {&r.little, &r.big}) {
      t->backend_record = &r.backend;
      t->new_link_table = double_new_link_table;
      t->link_enter_symbols = elf_link_add_object_symbols;
      t->link_make_symbol_local = _tov_elf_hide_symbol_for_output;
      t->link_scan_relocs = _tov_elf_check_file_relocs;
      t->link_copy_symbol_kind = _tov_elf_copy_symbol_type;
      t->link_section_bound_symbol = _tov_elf_define_section_bound_symbol;
      t->link_drop_unused_sections = _tov_elf_drop_unused_sections;
      t->link_merge_mergeable = _tov_elf_merge_mergeable;
      t->link_write_output = _tov_elf_link_write_output;
      t->merge_file_private = double_merge_file_private;
    }
    r.little.opposite_endian_target = &r.big;
    r.big.opposite_endian_target = &r.little;
    return true;
  }();
  (void)linked;
  return r;
}

}  // namespace

asection *test_double_dynamic_reloc_section(tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table || !table->dynamic_file) return nullptr;
  return tov_lookup_linker_created_section(table->dynamic_file, ".rel.dyn");
}

const tov_target *test_double_little_target() { return &records().little; }
const tov_target *test_double_big_target() { return &records().big; }

const tov_target *test_double_target(const char *name) {
  if (strcmp(name, "elf32-testarm") == 0) return test_double_little_target();
  if (strcmp(name, "elf32-testbigarm") == 0) return test_double_big_target();
  return nullptr;
}

test_double_counts &test_double_counters() { return g_counts; }
