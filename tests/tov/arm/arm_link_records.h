#pragma once
// The elf32-littlearm vector and record for tests that link through the library directly:
// every hook still unbuilt is left out, and the ELF routines stand in the slots the ELF
// link support fills for every ELF vector. Without markers, the mapping symbols of
// linker-made code are not written either (for checks that do not read them).

#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace armlinkrecords {

template <class Slot>
void drop_if_unbuilt(Slot &slot) {
  if (slot == _tov_unavailable_slot<Slot>) slot = nullptr;
}

struct ArmRecords {
  elf_backend_link_hooks hooks;
  elf_backend_data backend;
  tov_target target;
};

inline ArmRecords make_records(bool markers) {
  ArmRecords a{*elf32_arm_backend.link, elf32_arm_backend, elf32_littlearm_target};
  elf_backend_link_hooks &h = a.hooks;
  drop_if_unbuilt(h.add_symbol);
  drop_if_unbuilt(h.create_dynamic_sections);
  drop_if_unbuilt(h.check_relocs);
  drop_if_unbuilt(h.settle_dynamic_symbol);
  drop_if_unbuilt(h.first_sizing_pass);
  drop_if_unbuilt(h.second_sizing_pass);
  drop_if_unbuilt(h.choose_symbol_base_sections);
  drop_if_unbuilt(h.complete_dynamic_symbol);
  drop_if_unbuilt(h.complete_dynamic_sections);
  drop_if_unbuilt(h.before_writing_object);
  drop_if_unbuilt(h.gc_reloc_target_section);
  drop_if_unbuilt(h.emit_extra_local_symbols);
  drop_if_unbuilt(h.transfer_indirect_symbol_info);
  drop_if_unbuilt(h.update_relocs);
  drop_if_unbuilt(h.dynamic_reloc_sort_class);
  if (!markers) h.emit_extra_local_symbols = nullptr;
  if (h.choose_symbol_base_sections == nullptr)
    h.choose_symbol_base_sections = _tov_elf_pick_symbol_base_sections;
  tov_target &t = a.target;
  if (t.link_copy_symbol_kind == _tov_unavailable_slot<decltype(t.link_copy_symbol_kind)>)
    t.link_copy_symbol_kind = _tov_elf_copy_symbol_type;
  if (t.link_section_bound_symbol == _tov_unavailable_slot<decltype(t.link_section_bound_symbol)>)
    t.link_section_bound_symbol = _tov_elf_define_section_bound_symbol;
  return a;
}

// The vector, made once per process for each choice.
inline const tov_target *arm_link_target(bool markers = true) {
  static ArmRecords with = make_records(true), without = make_records(false);
  ArmRecords &r = markers ? with : without;
  r.backend.link = &r.hooks;
  r.target.backend_record = &r.backend;
  return &r.target;
}

}  // namespace armlinkrecords
