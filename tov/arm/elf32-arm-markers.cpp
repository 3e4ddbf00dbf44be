// Mapping symbols of the output. ARM input sections without mapping symbols of their own
// get "$d" at their start; the code the linker makes (ARM-to-Thumb and Thumb-to-ARM glue,
// ARMv4 BX veneers, stubs, the PLT header and the PLT and ".iplt" entries of global and
// local symbols) gets "$a", "$t" and "$d" where its ARM code, Thumb code and data begin.
// Each symbol is written through the final link's output routine as a local symbol of
// the output section and recorded in the map of the section it lies in. Stubs also get a
// local function symbol of their own name.

#include <cstring>

#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/arm/elf32-arm-final.h"
#include "tov/arm/elf32-arm-link.h"

namespace {

enum : int { kArm = 0, kThumb = 1, kData = 2 };

constexpr uint64_t kNoOffset = ~uint64_t{0};

// The variants, told apart by what their table creators set: NaCl's 64-byte PLT header,
// VxWorks' RELA relocations, FDPIC's flag.
bool is_nacl(const elf32_arm_link_table *table) { return table->plt_header_size == 64; }
bool is_vxworks(const elf32_arm_link_table *table) { return !table->use_rel; }

asection *section_of(tov *file, const char *name) {
  return file ? tov_lookup_section(file, name) : nullptr;
}

bool has_contents(const asection *section) { return section && section->size != 0; }

// A linker-made section that should be there and is not.
void missing(int line) { _tov_assertion_failed("elf32-arm-markers", line); }

bool emit(elf32_arm_marker_context *ctx, int kind, tov_vma offset) {
  return elf32_arm_emit_marker_symbol(ctx, kind, offset);
}

unsigned insn_size(elf32_arm_stub_insn_kind kind) { return kind == STUB_INSN_THUMB16 ? 2 : 4; }

// The mapping symbol of a template word's kind; -1 for an unknown kind.
int insn_marker(elf32_arm_stub_insn_kind kind) {
  switch (kind) {
    case STUB_INSN_THUMB16:
    case STUB_INSN_THUMB32:
      return kThumb;
    case STUB_INSN_ARM:
      return kArm;
    case STUB_INSN_DATA:
      return kData;
  }
  return -1;
}

// The link-hash traversal of the global symbols' PLT entries.
struct plt_walk {
  elf32_arm_marker_context *ctx;
  bool ok;
};

bool symbol_plt_step(tov_link_hash_entry *entry, void *data) {
  auto *walk = static_cast<plt_walk *>(data);
  if (!elf32_arm_emit_symbol_plt_markers(elf_entry(entry), walk->ctx)) {
    walk->ok = false;
    return false;
  }
  return true;
}

// The stub-hash traversal of one stub section.
struct stub_walk {
  elf32_arm_marker_context *ctx;
  bool ok;
};

bool stub_step(tov_hash_entry *entry, void *data) {
  auto *walk = static_cast<stub_walk *>(data);
  if (!elf32_arm_emit_stub_markers(reinterpret_cast<elf32_arm_stub_entry *>(entry), walk->ctx)) {
    walk->ok = false;
    return false;
  }
  return true;
}

// "$d" at the start of every ARM input section with contents that has no mapping symbols
// of its own and goes to an allocated or code output section.
bool emit_input_data_markers(elf32_arm_marker_context *ctx) {
  for (tov *in = ctx->info->input_files; in; in = in->link.next) {
    if (!(in->flags & TOV_FILE_HAS_SYMBOLS) || (in->flags & TOV_FILE_DYNAMIC) ||
        !elf32_arm_data_of(in))
      continue;
    for (asection *s = in->sections; s; s = s->next) {
      if (!(s->flags & TOV_SF_FILE_DATA) || (s->flags & TOV_SF_MADE_BY_LINKER) ||
          (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) || s->size == 0)
        continue;
      elf32_arm_section_info *asi = elf32_arm_section_data_of(s);
      if (!asi || (asi->link && asi->link->map_count)) continue;
      asection *os = s->destination_section;
      if (!os || os == &tov_abs_section || !(os->flags & (TOV_SF_OCCUPIES_MEMORY | TOV_SF_CODE)))
        continue;
      ctx->section = s;
      if (!emit(ctx, kData, 0)) return false;
    }
  }
  return true;
}

// The glue sections of the glue owner: ARM-to-Thumb entries ("$a", their address word
// "$d"), Thumb-to-ARM entries ("$t", then "$a" after the BX), the BX veneers ("$a").
bool emit_glue_markers(elf32_arm_marker_context *ctx, elf32_arm_link_table *table) {
  tov *owner = table->glue_owner;
  if (table->arm_glue_size) {
    ctx->section = section_of(owner, ".glue_7");
    if (!ctx->section) {
      missing(__LINE__);
    } else {
      const uint64_t entry = elf32_arm_pic_output(ctx->info) || table->pic_veneer ? 16
                             : table->use_blx                                     ? 8
                                                                                  : 12;
      for (uint64_t at = 0; at + entry <= table->arm_glue_size; at += entry)
        if (!emit(ctx, kArm, at) || !emit(ctx, kData, at + entry - 4)) return false;
    }
  }
  if (table->thumb_glue_size) {
    ctx->section = section_of(owner, ".glue_7t");
    if (!ctx->section) {
      missing(__LINE__);
    } else {
      for (uint64_t at = 0; at + 8 <= table->thumb_glue_size; at += 8)
        if (!emit(ctx, kThumb, at) || !emit(ctx, kArm, at + 4)) return false;
    }
  }
  if (table->bx_glue_size) {
    ctx->section = section_of(owner, ".v4_bx");
    if (!ctx->section) {
      missing(__LINE__);
    } else if (!emit(ctx, kArm, 0)) {
      return false;
    }
  }
  return true;
}

// Every stub section of the stub file: its stubs' symbols.
bool emit_stub_section_markers(elf32_arm_marker_context *ctx, elf32_arm_link_table *table) {
  if (!table->stub_file) return true;
  for (asection *s = table->stub_file->sections; s; s = s->next) {
    if (!strstr(s->name, ".__stub")) continue;
    ctx->section = s;
    stub_walk walk{ctx, true};
    tov_hash_traverse(&table->stub_hash, stub_step, &walk);
    if (!walk.ok) return false;
  }
  return true;
}

// The PLT header of each variant.
bool emit_plt_header_markers(elf32_arm_marker_context *ctx, elf32_arm_link_table *table) {
  if (is_nacl(table)) return emit(ctx, kArm, 0);
  if (is_vxworks(table)) {
    if (elf32_arm_pic_output(ctx->info)) return true;
    return emit(ctx, kArm, 0) && emit(ctx, kData, 12);
  }
  if (table->fdpic) return true;
  if (elf32_arm_output_thumb_only(ctx->info))
    return emit(ctx, kThumb, 0) && emit(ctx, kData, 12) && emit(ctx, kThumb, 16);
  return emit(ctx, kArm, 0) && emit(ctx, kData, 16);
}

// The ".iplt" entries of each input's local indirect functions.
bool emit_local_iplt_markers(elf32_arm_marker_context *ctx) {
  for (tov *in = ctx->info->input_files; in; in = in->link.next) {
    elf32_arm_file_data *arm = elf32_arm_data_of(in);
    if (!arm || !arm->local_iplt_info) continue;
    const uint64_t now = arm->elf.symbol_table_header.sh_info;
    if (now > arm->local_count) {
      _tov_report_message("%pB: Number of symbols in input file has increased from %lu to %u\n", in,
                          static_cast<unsigned long>(arm->local_count), static_cast<unsigned>(now));
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    for (uint64_t i = 0; i < now; ++i) {
      elf32_arm_local_iplt *local = arm->local_iplt_info[i];
      if (!local) continue;
      tov_vma offset = static_cast<tov_vma>(local->plt_ref);
      if (!elf32_arm_emit_plt_markers(ctx, true, &offset, &local->plt_refs)) return false;
    }
  }
  return true;
}

}  // namespace

bool elf32_arm_emit_marker_symbol(elf32_arm_marker_context *ctx, int kind, tov_vma offset) {
  static const char *const kNames[] = {"$a", "$t", "$d"};
  asection *section = ctx->section;
  asection *os = section ? section->destination_section : nullptr;
  elf_section_info *osi = os && os != &tov_abs_section ? elf_section_info_of(os) : nullptr;
  if (!osi || osi->elf_index == 0) return true;
  elf32_arm_section_map_add(section, kNames[kind][1], offset);
  Elf_Internal_Sym sym{};
  sym.st_value = os->virtual_address + section->offset_in_destination + offset;
  sym.st_shndx = static_cast<uint32_t>(osi->elf_index);
  return ctx->out(ctx->output_info, kNames[kind], &sym, os, nullptr) == 1;
}

bool elf32_arm_emit_stub_markers(elf32_arm_stub_entry *stub, elf32_arm_marker_context *ctx) {
  if (stub->section != ctx->section) return true;
  if (stub->stub_type < ARM_STUB_NONE || stub->stub_type > ARM_STUB_LONG_THUMB2_PURECODE)
    _tov_abort_internal_error(__FILE__, __LINE__, "elf32_arm_emit_stub_markers");
  const elf32_arm_stub_insn *words = stub->stub_template;
  const int32_t count = words ? stub->template_words : 0;
  asection *section = stub->section;
  asection *os = section->destination_section;
  if (stub->stub_type == ARM_STUB_CMSE_SECURE_GATEWAY) {
    // The entry function's symbol stands at its gateway.
    if (!stub->symbol) {
      _tov_assertion_failed("elf32-arm-markers", __LINE__);
    } else {
      tov_link_hash_entry &root = stub->symbol->elf.root;
      root.def_section = section;
      root.def_value = stub->offset;
      stub->symbol->elf.size = static_cast<uint64_t>(stub->size);
    }
  } else if (count > 0) {
    if (words[0].kind == STUB_INSN_DATA) {
      _tov_assertion_failed("elf32-arm-markers", __LINE__);
      return false;
    }
    elf_section_info *osi = os && os != &tov_abs_section ? elf_section_info_of(os) : nullptr;
    // Cortex-A8 veneers have no name of their own; they get only their mapping symbols.
    if (osi && osi->elf_index != 0 && stub->symbol_name) {
      const bool thumb = words[0].kind == STUB_INSN_THUMB16 || words[0].kind == STUB_INSN_THUMB32;
      Elf_Internal_Sym sym{};
      sym.st_value =
          os->virtual_address + section->offset_in_destination + stub->offset + (thumb ? 1 : 0);
      sym.st_size = static_cast<uint64_t>(stub->size);
      sym.st_info = STT_FUNC;  // local
      sym.st_shndx = static_cast<uint32_t>(osi->elf_index);
      if (ctx->out(ctx->output_info, stub->symbol_name, &sym, os, nullptr) != 1) return false;
    }
  }
  // A mapping symbol wherever the kind of word changes, the first word compared with data.
  elf32_arm_stub_insn_kind previous = STUB_INSN_DATA;
  uint64_t at = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int marker = insn_marker(words[i].kind);
    if (marker < 0) {
      _tov_assertion_failed("elf32-arm-markers", __LINE__);
      return false;
    }
    if (words[i].kind != previous && !emit(ctx, marker, stub->offset + at)) return false;
    previous = words[i].kind;
    at += insn_size(words[i].kind);
  }
  return true;
}

bool elf32_arm_emit_plt_markers(elf32_arm_marker_context *ctx, bool in_iplt, tov_vma *plt_offset,
                                elf32_arm_plt_refs *refs) {
  if (*plt_offset == kNoOffset) return true;
  elf32_arm_link_table *table = elf32_arm_table_of(ctx->info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  tov *dynamic_file = table->elf.dynamic_file;
  ctx->section = in_iplt                  ? section_of(dynamic_file, ".iplt")
                 : table->elf.plt_section ? table->elf.plt_section
                                          : section_of(dynamic_file, ".plt");
  if (!ctx->section) {
    missing(__LINE__);
    return true;
  }
  const tov_vma addr = *plt_offset & ~tov_vma{1};
  if (is_nacl(table)) return emit(ctx, kArm, addr);
  if (is_vxworks(table))
    return emit(ctx, kArm, addr) && emit(ctx, kData, addr + 8) && emit(ctx, kArm, addr + 12) &&
           emit(ctx, kData, addr + 20);
  const bool thumb_only = elf32_arm_output_thumb_only(ctx->info);
  const bool stub = elf32_arm_plt_wants_thumb_entry(ctx->info, refs);
  if (table->fdpic) {
    const int code = thumb_only ? kThumb : kArm;
    if (stub && !emit(ctx, kThumb, addr - 4)) return false;
    if (!emit(ctx, code, addr) || !emit(ctx, kData, addr + 16)) return false;
    return table->plt_entry_size != 40 || emit(ctx, code, addr + 24);
  }
  if (thumb_only) return emit(ctx, kThumb, addr);
  if (stub) return emit(ctx, kThumb, addr - 4) && emit(ctx, kArm, addr);
  // Plain ARM entries continue the ARM code before them; the first entry of the section
  // (after the ".plt" header; ".iplt" has none) starts the run.
  const tov_vma first = in_iplt ? 0 : table->plt_header_size;
  return addr != first || emit(ctx, kArm, addr);
}

bool elf32_arm_emit_symbol_plt_markers(elf_link_hash_entry *h, elf32_arm_marker_context *ctx) {
  if (h->root.type == TOV_LINK_SYM_ALIAS) return true;
  if (h->root.type == TOV_LINK_SYM_WARNING_WRAPPER) h = elf_entry(h->root.target);
  tov_vma offset = static_cast<tov_vma>(h->plt_ref);
  if (offset == kNoOffset) return true;
  const bool in_iplt = _tov_elf_symbol_resolves_locally(h, ctx->info, false);
  return elf32_arm_emit_plt_markers(ctx, in_iplt, &offset, &elf32_arm_entry(h)->plt_refs);
}

bool elf32_arm_record_linker_code_maps(tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return false;
  elf32_arm_settle_use_blx(info);
  // The maps only: no symbol goes out.
  elf32_arm_marker_context ctx{
      info, nullptr,
      [](void *, const char *, Elf_Internal_Sym *, asection *, elf_link_hash_entry *) { return 1; },
      nullptr};
  return emit_glue_markers(&ctx, table) && emit_stub_section_markers(&ctx, table);
}

bool elf32_arm_emit_marker_symbols(tov *, tov_link_info *info, void *data,
                                   elf_output_symbol_fn out) {
  if (info->strip_mode == 3 && info->output_kind != 2) return true;
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    _tov_set_invalid_operation();
    return false;
  }
  elf32_arm_settle_use_blx(info);
  elf32_arm_marker_context ctx{info, data, out, nullptr};

  if (!emit_input_data_markers(&ctx) || !emit_glue_markers(&ctx, table) ||
      !emit_stub_section_markers(&ctx, table))
    return false;

  tov *dynamic_file = table->elf.dynamic_file;
  asection *plt =
      table->elf.plt_section ? table->elf.plt_section : section_of(dynamic_file, ".plt");
  asection *iplt = section_of(dynamic_file, ".iplt");
  if (has_contents(plt)) {
    ctx.section = plt;
    if (!emit_plt_header_markers(&ctx, table)) return false;
  }
  if (is_nacl(table) && has_contents(iplt)) {
    ctx.section = iplt;
    if (!emit(&ctx, kArm, 0)) return false;
  }
  if (has_contents(plt) || has_contents(iplt)) {
    plt_walk walk{&ctx, true};
    tov_link_hash_traverse(&table->elf.root, symbol_plt_step, &walk);
    if (!walk.ok || !emit_local_iplt_markers(&ctx)) return false;
  }
  return true;
}
