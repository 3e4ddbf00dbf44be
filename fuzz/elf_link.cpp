// Linking arbitrary bytes: the input is one little-endian ARM ELF relocatable object, or two
// split at kSplit (so that linked-once sections and COMDAT groups meet a second copy). Each
// object is opened from memory and goes through the reading steps of an ELF link into an
// in-memory output that is never written: its sections are offered to the linked-once
// deduplication, its symbols are entered (stabs and complex symbols with them), then come
// the relocation scan, the section garbage collection with "_start" as root (unless the
// padding byte of the first object's identification, byte 15, has bit 0 set; its bits 1-2
// give the output kind: executable, PIE, relocatable, shared library), a placement of
// the inputs by name, the merging of mergeable sections, a layout of the link orders and the
// discard-info pass (".stab", .eh_frame and ".sframe" records of dropped code).
//
// The target links through a vector record of its own made from the ARM one, with the ELF
// link support in its link slots and the ARM processor hooks left out, so that the generic
// steps are fuzzed on their own; fuzz_arm_link links through the ARM vectors themselves.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tov/arm/elf32-arm.h"
#include "tov/elf/elflink.h"
#include "tov/link-output.h"
#include "tov/link.h"
#include "tov/tov.h"

namespace {

constexpr char kSplit[] = "--tov-fuzz-split--";

constexpr unsigned R_ARM_GNU_VTENTRY = 100;
constexpr unsigned R_ARM_GNU_VTINHERIT = 101;

// The scan of one section's relocations: the virtual-table relocations describe tables
// for the collection; the ARM scan proper is not built yet.
bool check_relocs(tov *file, tov_link_info *, asection *section, const Elf_Internal_Rela *relocs) {
  elf_file_data *data = elf_file_data_of(file);
  const uint64_t first_global = data->symbol_table_header.sh_info;
  const uint64_t symbols = data->symbol_table_header.sh_size / 16;
  for (uint32_t i = 0; i < section->reloc_count; ++i) {
    const Elf_Internal_Rela &r = relocs[i];
    const unsigned type = r.r_info & 0xff;
    const uint64_t symbol = r.r_info >> 8;
    elf_link_hash_entry *h = nullptr;
    if (symbol >= first_global && symbol < symbols && data->sym_hashes)
      h = elf_link_real_entry(data->sym_hashes[symbol - first_global]);
    if (type == R_ARM_GNU_VTINHERIT && !_tov_elf_note_vtable_parent(file, section, h, r.r_offset))
      return false;
    if (type == R_ARM_GNU_VTENTRY && !_tov_elf_note_vtable_use(file, section, h, r.r_addend))
      return false;
  }
  return true;
}

// The virtual-table relocations against a table keep nothing alive.
asection *gc_reloc_target(asection *section, tov_link_info *info, Elf_Internal_Rela *rel,
                          elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  const unsigned type = rel->r_info & 0xff;
  if (h && (type == R_ARM_GNU_VTENTRY || type == R_ARM_GNU_VTINHERIT)) return nullptr;
  return _tov_elf_gc_section_for_reloc(section, info, rel, h, sym);
}

struct link_vector {
  elf_backend_link_hooks hooks;
  elf_backend_data backend;
  tov_target target;
};

const tov_target *vector() {
  static link_vector v = [] {
    link_vector r{};
    r.hooks = *elf32_arm_backend.link;
    // No step for the processor hooks that are not built; the ELF link support's own
    // routines for the collection, and the scan and the collection hook above.
    r.hooks.add_symbol = nullptr;
    r.hooks.check_relocs = check_relocs;
    r.hooks.create_dynamic_sections = nullptr;
    r.hooks.settle_dynamic_symbol = nullptr;
    r.hooks.first_sizing_pass = nullptr;
    r.hooks.second_sizing_pass = nullptr;
    r.hooks.hide_symbol = nullptr;
    r.hooks.transfer_indirect_symbol_info = nullptr;
    r.hooks.merge_symbol_attribute = nullptr;
    r.hooks.fixup_symbol = nullptr;
    r.hooks.find_archive_symbol = nullptr;
    r.hooks.as_needed_event = nullptr;
    r.hooks.merge_symbol_override = nullptr;
    r.hooks.is_common_symbol = nullptr;
    r.hooks.vectors_share_relocs = nullptr;
    r.hooks.complete_dynamic_symbol = nullptr;
    r.hooks.import_library_symbol_filter = nullptr;
    r.hooks.emit_extra_local_symbols = nullptr;
    r.hooks.choose_symbol_base_sections = _tov_elf_pick_symbol_base_sections;
    r.hooks.gc_entry_roots = _tov_elf_gc_mark_entry_roots;
    r.hooks.gc_root_dynamic_symbols = _tov_elf_gc_keep_exported;
    r.hooks.gc_reloc_target_section = gc_reloc_target;
    r.hooks.gc_second_mark_pass = _tov_elf_gc_keep_linked_sections;
    r.backend = elf32_arm_backend;
    r.target = elf32_littlearm_target;
    r.target.name = "elf32-fuzzarm";
    r.target.opposite_endian_target = nullptr;
    r.target.new_link_table = _tov_elf_new_link_hash_table;
    r.target.link_enter_symbols = elf_link_add_object_symbols;
    r.target.link_make_symbol_local = _tov_elf_hide_symbol_for_output;
    r.target.link_scan_relocs = _tov_elf_check_file_relocs;
    r.target.link_copy_symbol_kind = _tov_elf_copy_symbol_type;
    r.target.link_section_bound_symbol = _tov_elf_define_section_bound_symbol;
    r.target.link_drop_unused_sections = _tov_elf_drop_unused_sections;
    r.target.link_merge_mergeable = _tov_elf_merge_mergeable;
    return r;
  }();
  // The records point at each other once they have their places.
  v.backend.link = &v.hooks;
  v.target.backend_record = &v.backend;
  return &v.target;
}

void quiet(const char *, ...) {}
bool refuse_member(tov_link_info *, tov *, const char *, tov **) { return false; }

// Output section names: the usual families go together, every other name stays apart.
const char *output_name(const char *name) {
  static const char *const kFamilies[] = {".text", ".rodata", ".data", ".bss"};
  for (const char *f : kFamilies) {
    size_t n = strlen(f);
    if (strncmp(name, f, n) == 0 && (name[n] == 0 || name[n] == '.')) return f;
  }
  return name;
}

struct fuzz_link {
  tov_link_info info{};
  tov_link_callbacks callbacks{};
  tov *output = nullptr;
  std::vector<tov *> inputs;
  std::vector<std::pair<asection *, std::vector<asection *>>> placed;
  tov_link_name_node root{nullptr, "_start"};
  bool already_linked = false;

  fuzz_link() {
    // A linker answers every report; here each is heard and dropped.
    callbacks.accept_archive_member = refuse_member;
    callbacks.duplicate_definition = [](tov_link_info *, tov_link_hash_entry *, tov *, asection *,
                                        tov_vma) {};
    callbacks.common_symbol_conflict = [](tov_link_info *, tov_link_hash_entry *, tov *,
                                          tov_link_symbol_state, tov_size_type) {};
    callbacks.add_set_element = [](tov_link_info *, tov_link_hash_entry *, tov_reloc_code, tov *,
                                   asection *, tov_vma) {};
    callbacks.constructor_symbol = [](tov_link_info *, bool, const char *, tov *, asection *,
                                      tov_vma) {};
    callbacks.symbol_warning = [](tov_link_info *, const char *, const char *, tov *, asection *,
                                  tov_vma) {};
    callbacks.undefined_reference = [](tov_link_info *, const char *, tov *, asection *, tov_vma,
                                       bool) {};
    callbacks.reloc_value_overflow = [](tov_link_info *, tov_link_hash_entry *, const char *,
                                        const char *, tov_vma, tov *, asection *, tov_vma) {};
    callbacks.reloc_hazard_report = [](tov_link_info *, const char *, tov *, asection *, tov_vma) {
    };
    callbacks.orphan_reloc_order = [](tov_link_info *, const char *, tov *, asection *, tov_vma) {};
    callbacks.error_message = quiet;
    callbacks.info_message = quiet;
    callbacks.map_message = quiet;
    info.callbacks = &callbacks;
    info.max_cache_size = ~uint64_t{0};
    info.keep_memory = true;
    info.copy_protected_data = -1;
    info.indirect_access_mode = -1;
    info.input_files_tail = &info.input_files;
  }

  ~fuzz_link() {
    if (output && info.link_table) info.link_table->free_table(output);
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) tov_close(*it);
    if (output) tov_close_without_writing(output);
    if (already_linked) tov_already_linked_table_free();
  }

  bool open_output() {
    output = _tov_new_file_object();
    if (!output) return false;
    output->target = vector();
    if (!tov_set_filename(output, "fuzz.out") || !tov_switch_to_memory_output(output) ||
        !tov_set_format(output, TOV_FORMAT_OBJECT)) {
      tov_close_without_writing(output);
      output = nullptr;
      return false;
    }
    const unsigned kind = info.output_kind;
    flagword flags = kind == 2   ? TOV_FILE_HAS_RELOCS | TOV_FILE_HAS_SYMBOLS
                     : kind == 0 ? TOV_FILE_EXECUTABLE | TOV_FILE_PAGED | TOV_FILE_HAS_SYMBOLS
                                 : TOV_FILE_DYNAMIC | TOV_FILE_PAGED | TOV_FILE_HAS_SYMBOLS;
    tov_set_file_flags(output, flags & output->target->file_flags_mask);
    info.output_file = output;
    info.link_table = vector()->new_link_table(output);
    if (!info.link_table) return false;
    already_linked = tov_already_linked_table_init();
    return already_linked;
  }

  // Opens one object; false when it is none or when entering it fails.
  bool add(const uint8_t *data, size_t size, const char *name) {
    tov *file = _tov_open_memory_image(name, "elf32-littlearm", data, size);
    if (!file) return false;
    file->target = vector();
    file->implicit_target = 0;
    inputs.push_back(file);
    // Recognition may settle on another format when the bytes are not ELF; only the
    // link's own vector takes part.
    if (!tov_recognize_format(file, TOV_FORMAT_OBJECT) || file->target != vector() ||
        (file->flags & TOV_FILE_DYNAMIC))
      return false;
    file->link.next = nullptr;
    *info.input_files_tail = file;
    info.input_files_tail = &file->link.next;
    for (asection *s = file->sections; s; s = s->next)
      file->target->link_dedup_section(file, s, &info);
    return file->target->link_enter_symbols(file, &info);
  }

  // Each kept input section goes to its output section; the link orders list the inputs of
  // each at their aligned offsets, as a layout leaves them.
  bool place() {
    std::unordered_map<std::string, size_t> by_name;
    for (tov *in = info.input_files; in; in = in->link.next)
      for (asection *s = in->sections; s; s = s->next) {
        if ((s->flags & TOV_SF_REMOVED_FROM_OUTPUT) || (s->flags & TOV_SF_GROUP) ||
            s->destination_section == &tov_abs_section) {
          if (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) s->destination_section = &tov_abs_section;
          continue;
        }
        const char *name = output_name(s->name);
        auto [it, added] = by_name.emplace(name, placed.size());
        if (added) {
          flagword flags =
              s->flags & (TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_CODE |
                          TOV_SF_DATA | TOV_SF_FILE_DATA | TOV_SF_MERGEABLE | TOV_SF_MERGE_STRINGS);
          size_t n = strlen(name) + 1;
          char *copy = static_cast<char *>(tov_pool_alloc(output, n));
          if (!copy) return false;
          memcpy(copy, name, n);
          asection *os = tov_create_section_with_flags(output, copy, flags);
          if (!os) return false;
          if (flags & TOV_SF_MERGEABLE) os->entry_size = s->entry_size;
          placed.push_back({os, {}});
        }
        placed[it->second].second.push_back(s);
        s->destination_section = placed[it->second].first;
        s->offset_in_destination = 0;
      }
    return true;
  }

  bool lay_out() {
    for (auto &[os, ins] : placed) {
      os->first_link_order = os->last_link_order = nullptr;
      tov_vma offset = 0;
      uint32_t power = 0;
      for (asection *s : ins) {
        if ((s->flags & TOV_SF_REMOVED_FROM_OUTPUT) || s->destination_section != os) continue;
        uint32_t a = s->align_log2 > 16 ? 16 : s->align_log2;
        power = a > power ? a : power;
        tov_vma start = (offset + (tov_vma{1} << a) - 1) & ~((tov_vma{1} << a) - 1);
        s->offset_in_destination = start;
        tov_link_order *o = tov_new_link_order(output, os);
        if (!o) return false;
        o->kind = TOV_LINK_ORDER_INDIRECT;
        o->offset = start;
        o->size = s->size;
        o->input_section = s;
        offset = start + s->size;
      }
      os->align_log2 = power;
      if (!tov_set_section_size(os, offset)) return false;
    }
    return true;
  }

  void run(bool collect) {
    for (tov *in = info.input_files; in; in = in->link.next)
      if (!in->target->link_scan_relocs(in, &info)) return;
    if (collect) {
      info.gc_sections = 1;
      info.gc_root_names = &root;
      if (!output->target->link_drop_unused_sections(output, &info)) return;
    }
    if (!place()) return;
    if (!output->target->link_merge_mergeable(output, &info)) return;
    if (!lay_out()) return;
    if (_tov_elf_drop_discarded_info(output, &info) == 1) lay_out();
    for (tov *in = info.input_files; in; in = in->link.next) evaluate_complex_symbols(in);
  }

  // The names of the input's relocation-expression symbols (STT_RELC, STT_SRELC) are
  // evaluated as the final link evaluates them, with the place at 0.
  void evaluate_complex_symbols(tov *in) {
    Elf_Internal_Shdr *symtab = &elf_file_data_of(in)->symbol_table_header;
    if (symtab->sh_size == 0 || symtab->sh_size > (1u << 20)) return;
    const uint64_t count = symtab->sh_size / 16;
    Elf_Internal_Sym *symbols =
        tov_elf_get_elf_syms(in, symtab, count, 0, nullptr, nullptr, nullptr);
    if (!symbols) return;
    const uint64_t locals = symtab->sh_info < count ? symtab->sh_info : count;
    std::vector<asection *> sections(locals ? locals : 1);
    for (uint64_t i = 0; i < locals; ++i)
      sections[i] = symbols[i].st_shndx > 0
                        ? tov_elf_index_to_section(in, static_cast<unsigned>(symbols[i].st_shndx))
                        : nullptr;
    elf_final_link_info flinfo{};
    flinfo.info = &info;
    flinfo.output = output;
    flinfo.local_sections = sections.data();
    for (uint64_t i = 1; i < count; ++i) {
      const unsigned type = elf_st_type(symbols[i].st_info);
      if (type != STT_RELC && type != STT_SRELC) continue;
      const char *text =
          tov_elf_section_string(in, symtab->sh_link, static_cast<unsigned>(symbols[i].st_name));
      if (!text) continue;
      tov_vma value = 0;
      (void)elf_eval_complex_symbol(&value, &text, in, &flinfo, 0, symbols, locals,
                                    type == STT_SRELC);
    }
    elf_complex_name_index_free(&flinfo);
    free(symbols);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    tov_set_program_name("fuzz_elf_link");
    tov_init();
    tov_install_error_hook([](const char *, va_list) {});
    return true;
  }();
  (void)ready;
  const uint8_t *second =
      static_cast<const uint8_t *>(memmem(data, size, kSplit, sizeof kSplit - 1));
  size_t first_size = second ? static_cast<size_t>(second - data) : size;
  // The padding byte of the first object's identification chooses the link: bit 0 set
  // leaves out the collection, bits 1-2 give the output kind.
  const unsigned options = size > 15 ? data[15] : 0;
  fuzz_link link;
  link.info.output_kind = options >> 1 & 3;
  if (!link.open_output()) return 0;
  if (!link.add(data, first_size, "a.o")) return 0;
  if (second) {
    second += sizeof kSplit - 1;
    if (!link.add(second, size - static_cast<size_t>(second - data), "b.o")) return 0;
  }
  link.run(!(options & 1));
  return 0;
}
