// The ARM link table: made by the vectors' new_link_table slots when a link starts, in the
// variant of the output's vector, with its entries and its stub table, and released
// with the output.

#include <cstdlib>

#include "tov/arm/elf32-arm-link.h"
#include "tov/hash.h"
#include "tov/tov.h"

// Makes and releases the hash table one ARM link works from, along with a second hash table inside
// it for branch stubs. elf32_arm_new_link_hash_table does the shared work, and the NaCl, FDPIC and
// VxWorks makers call it and then change the fields in which they differ. The two entry
// constructors are handed to the hash tables and give new entries their starting values. This flag
// is read here while a table is made, so it must be set before that to affect the PLT entry size.
int elf32_arm_long_plt_flag = 0;

elf32_arm_link_table *elf32_arm_table_of(tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  // The id guards the cast: another ELF target's table has a different layout. Callers have to
  // cope with null.
  if (!table || table->target_id != ARM_ELF_DATA) return nullptr;
  return reinterpret_cast<elf32_arm_link_table *>(table);
}

tov_hash_entry *elf32_arm_new_link_hash_entry(tov_hash_entry *memory, tov_hash_table *table,
                                              const char *name) {
  // Null means this is the outermost constructor, so it allocates the full ARM entry and the
  // generic constructor fills just the leading part.
  if (!memory) {
    memory = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(elf32_arm_link_entry)));
    if (!memory) return nullptr;
  }
  tov_hash_entry *base = _tov_elf_new_link_hash_entry(memory, table, name);
  if (!base) return nullptr;
  auto *e = reinterpret_cast<elf32_arm_link_entry *>(base);
  e->plt_refs = {0, 0, 0, ~uint64_t{0}};
  e->tls_kinds = GOT_UNKNOWN;
  e->in_iplt = false;
  // All ones stands for "no offset", since 0 is a usable one.
  e->tls_desc_got_offset = ~uint64_t{0};
  e->arm_glue_symbol = nullptr;
  e->last_stub = nullptr;
  e->fdpic_refs = {0, 0, 0};
  e->funcdesc_offset = -1;
  e->got_funcdesc_offset = -1;
  return base;
}

tov_hash_entry *elf32_arm_new_stub_hash_entry(tov_hash_entry *memory, tov_hash_table *table,
                                              const char *name) {
  if (!memory) {
    memory = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(elf32_arm_stub_entry)));
    if (!memory) return nullptr;
  }
  tov_hash_entry *base = tov_hash_default_entry_ctor(memory, table, name);
  if (!base) return nullptr;
  auto *s = reinterpret_cast<elf32_arm_stub_entry *>(base);
  s->section = nullptr;
  s->offset = ~uint64_t{0};
  s->target_value = 0;
  s->target_section = nullptr;
  s->source_value = 0;
  s->branch_insn = 0;
  s->stub_type = ARM_STUB_NONE;
  s->size = 0;
  s->stub_template = nullptr;
  s->template_words = -1;
  s->symbol = nullptr;
  s->branch_type = TARGET_STATE_ARM;
  s->group_section = nullptr;
  s->symbol_name = nullptr;
  return base;
}

void elf32_arm_release_link_table(tov *output) {
  auto *table = output && output->output_of_link
                    ? reinterpret_cast<elf32_arm_link_table *>(output->link.table)
                    : nullptr;
  // The kind is tested first because target_id exists only in an ELF table.
  if (table && table->elf.root.kind == TOV_LINK_TABLE_ELF && table->elf.target_id == ARM_ELF_DATA) {
    tov_hash_table_destroy(&table->stub_hash);
    free(table->cortex_a8_fixes);
    free(table->stub_groups);
    free(table->input_lists);
    table->cortex_a8_fixes = nullptr;
    table->stub_groups = nullptr;
    table->input_lists = nullptr;
  }
  // Comes last because the arrays above are reached through the table released here.
  _tov_elf_free_link_hash_table(output);
}

tov_link_hash_table *elf32_arm_new_link_hash_table(tov *output) {
  // Zeroed memory lets the release function free arrays that were never allocated.
  auto *table = static_cast<elf32_arm_link_table *>(tov_zmalloc(sizeof(elf32_arm_link_table)));
  if (!table) return nullptr;
  if (!_tov_elf_init_link_hash_table(&table->elf, output, elf32_arm_new_link_hash_entry,
                                     sizeof(elf32_arm_link_entry))) {
    free(table);
    return nullptr;
  }
  // TARGET2 means R_ARM_REL32 until the linker says otherwise: a link whose options are
  // never set still relocates its TARGET2 references (the EABI platforms' usual meaning).
  table->target2_reloc = R_ARM_REL32;
  table->vfp11_fix = VFP11_FIX_NONE;
  table->plt_header_size = 20;
  // With the flag at 0 an entry is 12 bytes; with any other value the comparison gives 1 and the
  // entry is 12 + 4 = 16.
  table->plt_entry_size = 12 + 4 * static_cast<uint64_t>(elf32_arm_long_plt_flag != 0);
  table->use_rel = true;
  table->output = output;
  table->thumb_only = -1;
  if (!tov_hash_table_init(&table->stub_hash, elf32_arm_new_stub_hash_entry,
                           sizeof(elf32_arm_stub_entry))) {
    _tov_elf_free_link_hash_table(output);
    return nullptr;
  }
  // Set only once the stub table exists, because this release function destroys it.
  table->elf.root.free_table = elf32_arm_release_link_table;
  return &table->elf.root;
}

namespace {

// Works because root sits at the very start of the ARM table; a field placed before it would break
// the cast.
elf32_arm_link_table *made_table(tov_link_hash_table *table) {
  return reinterpret_cast<elf32_arm_link_table *>(table);
}

}  // namespace

tov_link_hash_table *elf32_arm_nacl_new_link_hash_table(tov *output) {
  tov_link_hash_table *table = elf32_arm_new_link_hash_table(output);
  if (table) {
    // These replace the sizes set by the shared maker, so the long PLT flag has no effect here.
    made_table(table)->plt_header_size = 64;
    made_table(table)->plt_entry_size = 16;
  }
  return table;
}

tov_link_hash_table *elf32_arm_fdpic_new_link_hash_table(tov *output) {
  tov_link_hash_table *table = elf32_arm_new_link_hash_table(output);
  if (table) made_table(table)->fdpic = 1;
  return table;
}

tov_link_hash_table *elf32_arm_vxworks_new_link_hash_table(tov *output) {
  tov_link_hash_table *table = elf32_arm_new_link_hash_table(output);
  if (table) made_table(table)->use_rel = false;
  return table;
}
