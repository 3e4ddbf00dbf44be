// Sizing the dynamic sections once every input is added: the exported symbols, the
// executable-stack decision, the entries of ".dynamic" (values filled by the final link),
// the back end's sizing passes, the numbering of ".dynsym" and the output sections whose
// section symbols stand for others in dynamic relocations.

#include <cstring>

#include "tov/elf/elf-segmap.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

constexpr uint64_t DT_INIT = 12, DT_FINI = 13, DT_RPATH = 15, DT_SYMBOLIC = 16, DT_BIND_NOW = 24,
                   DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26, DT_INIT_ARRAYSZ = 27,
                   DT_FINI_ARRAYSZ = 28, DT_RUNPATH = 29, DT_FLAGS = 30, DT_PREINIT_ARRAY = 32,
                   DT_PREINIT_ARRAYSZ = 33, DT_GNU_FLAGS_1 = 0x6ffffdf4, DT_DEPAUDIT = 0x6ffffefb,
                   DT_AUDIT = 0x6ffffefc, DT_FLAGS_1 = 0x6ffffffb, DT_AUXILIARY = 0x7ffffffd,
                   DT_FILTER = 0x7fffffff;
constexpr uint32_t DF_SYMBOLIC = 0x2, DF_BIND_NOW = 0x8, DF_STATIC_TLS = 0x10;
constexpr uint32_t DF_1_NODELETE = 0x8, DF_1_INITFIRST = 0x20, DF_1_NOOPEN = 0x40;
// These become the program header permissions of the stack segment; the decision further down
// picks one of the two, and the only difference between them is PF_X.
constexpr uint32_t kStackRW = PF_R | PF_W, kStackRWX = PF_R | PF_W | PF_X;

// Kinds 0 and 1 count as executables. Elsewhere in this code kind 2 gets its own treatment (group
// sizes and the stack note), and an odd kind makes section symbols eligible for ".dynsym".
bool is_executable(const tov_link_info *info) { return info->output_kind <= 1; }

// The definition a weak alias stands for: the member of its ring without the alias flag.
elf_link_hash_entry *weak_definition(elf_link_hash_entry *h) {
  // The walk starts at the neighbour of h, so h itself is not returned. The result is null when h
  // has no ring or when the walk comes back to h without meeting an unflagged member, so callers
  // must test it.
  elf_link_hash_entry *d = h->alias_or_hash.alias;
  // Rings are built acyclic apart from their closing link; the bound guards a broken one.
  for (int i = 0; d && d != h && i < 1 << 20; ++i, d = d->alias_or_hash.alias)
    if (!d->weak_alias_member()) return d;
  return nullptr;
}

// Returns null for an output that is not ELF or has no format data yet. The flavour is tested
// first because format_data may be read as ELF data only after that.
elf_output_data *output_data_of(tov *output) {
  if (!output->target || output->target->flavour != TOV_FLAVOUR_ELF || !output->format_data)
    return nullptr;
  return elf_file_data_of(output)->output;
}

elf_file_data *elf_data_of_output(tov *output) {
  if (!output->target || output->target->flavour != TOV_FLAVOUR_ELF || !output->format_data)
    return nullptr;
  return elf_file_data_of(output);
}

// Adds a string to ".dynstr" (copied) and appends the tag with its index.
bool add_string_tag(tov_link_info *info, elf_link_table *table, uint64_t tag, const char *text) {
  // The string table is created by the first string that needs it, so a null table later on means
  // no string was added; the DT_STRSZ code relies on that and falls back to 0.
  if (!table->dynamic_strings && !(table->dynamic_strings = _tov_elf_strtab_init())) return false;
  uint64_t index = _tov_elf_strtab_add_string(table->dynamic_strings, text, true);
  if (index == ELF_STRTAB_FAILED) return false;
  return _tov_elf_append_dynamic_tag(info, tag, index);
}

// Fn is a template argument because the lambda must stay free of captures to convert to the plain
// function pointer the traversal takes. The return value of the callback does not reach the
// caller, so a callback has to record a failure in its state, and the caller must test that after
// the walk.
template <class State, bool (*Fn)(elf_link_hash_entry *, State *)>
void traverse(tov_link_info *info, State *state) {
  tov_link_hash_traverse(
      info->link_table,
      [](tov_link_hash_entry *e, void *data) {
        return Fn(elf_entry(e), static_cast<State *>(data));
      },
      state);
}

// Both texts must hold exactly one string conversion, for the file name. A false result means the
// error is already reported and set, so the caller has only to return.
bool report_stack(bool as_error, const char *error_text, const char *warning_text,
                  const char *file_name) {
  if (as_error) {
    _tov_report_message(error_text, file_name);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  _tov_report_message(warning_text, file_name);
  return true;
}

// Only ordinary inputs with at least one section have a say about the stack: shared libraries,
// finished executables, linker-created files and plugin placeholders are left out. The special
// kind is read from the first section and stands for the whole file.
bool input_counts_for_stack(const tov *in) {
  if (in->flags & (TOV_FILE_DYNAMIC | TOV_FILE_EXECUTABLE | TOV_FILE_LINKER_CREATED |
                   TOV_FILE_PLUGIN_PLACEHOLDER))
    return false;
  return in->sections && in->sections->special_info_kind != 4;
}

// This test must pass before the ELF data of a file or its sections is read, since an input of
// another format has different data behind the same pointers.
bool is_elf_input(const tov *in) {
  return in->target && in->target->flavour == TOV_FLAVOUR_ELF && in->format_data;
}

// A ".preinit_array" in a shared output: each input that has one is named.
bool refuse_preinit_array(tov_link_info *info) {
  // The inner loop stops at the first match, so a file with several such sections is named once,
  // while the outer loop goes on to name the other files. The result is false in every case, which
  // lets the caller return it directly.
  for (tov *in = info->input_files; in; in = in->link.next) {
    if (!is_elf_input(in) || !in->sections || in->sections->special_info_kind == 4) continue;
    for (asection *s = in->sections; s; s = s->next) {
      elf_section_info *si = elf_section_info_of(s);
      if (si && si->header.sh_type == SHT_PREINIT_ARRAY) {
        _tov_report_message("%pB: .preinit_array section is not allowed in DSO", in);
        break;
      }
    }
  }
  tov_set_error(TOV_ERR_NONREPRESENTABLE_SECTION);
  return false;
}

// Existence alone is not enough: an output section that no input contributed to gives false, and
// so no array tags are written for it.
bool received_input(tov *output, const char *name) {
  asection *s = tov_lookup_section(output, name);
  return s && s->link_input_seen;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Traversal callbacks

bool elf_export_if_requested(elf_link_hash_entry *h, elf_prepare_state *state) {
  tov_link_info *info = state->info;
  if (h->root.type == TOV_LINK_SYM_ALIAS) return true;
  // Without the export-all option, only symbols already marked as dynamic go on.
  if (!info->export_all_dynamic && !h->made_dynamic()) return true;
  // An index of -1 means the symbol has no ".dynsym" entry; another value means it was added
  // before and must not be added twice. A symbol seen only in shared libraries is passed over, as
  // this output has nothing to export for it.
  if (h->dynsym_index != -1 || !(h->def_in_object() || h->ref_from_object())) return true;
  if (tov_symbol_hidden_by_version(const_cast<tov_version_tree *>(info->version_script),
                                   h->root.root.string))
    return true;
  if (!tov_elf_add_dynamic_symbol(info, h)) {
    state->failed = true;
    return false;
  }
  return true;
}

// Hides a symbol whose section was dropped by garbage collection. A symbol stays as it is if it
// was marked as kept, or if its section is kept and the definition comes from this link; undefined
// symbols without the mark are hidden as well.
bool elf_hide_swept_symbol(elf_link_hash_entry *h, elf_sweep_state *state) {
  if (h->gc_kept()) return true;
  switch (h->root.type) {
    case TOV_LINK_SYM_DEFINED:
    case TOV_LINK_SYM_WEAK_DEFINED: {
      // A strong definition that no shared library supplies counts as this link's own even when
      // the object-definition flag is not set.
      bool common_definition = h->root.type == TOV_LINK_SYM_DEFINED && !h->def_in_shared();
      if (h->root.def_section && h->root.def_section->gc_keep &&
          (h->def_in_object() || common_definition))
        return true;
      break;
    }
    case TOV_LINK_SYM_UNDEFINED:
    case TOV_LINK_SYM_WEAK_UNDEFINED:
      break;
    default:
      return true;
  }
  state->hide_symbol(state->info, h, true);
  // With these flags cleared, later steps see the symbol as neither defined nor referenced by an
  // object. The DT_INIT and DT_FINI lookup, for example, then writes no tag for a swept function.
  h->set_ref_from_object(false);
  h->set_def_in_object(false);
  h->set_strong_ref_from_object(false);
  return true;
}

// Brings one symbol to its final dynamic state: its flags are completed, undefined weak symbols
// are hidden or exported, symbols that need no dynamic treatment leave early, and the back end
// settles the rest. It calls itself for the definition behind a weak alias.
bool elf_prepare_dynamic_symbol(elf_link_hash_entry *h, elf_prepare_state *state) {
  tov_link_info *info = state->info;
  elf_link_table *table = elf_table_of(info);
  if (!table) return false;
  if (h->root.type == TOV_LINK_SYM_ALIAS) return true;
  elflink_flags_state flags{info, false};
  if (!elf_finish_symbol_flags(h, &flags)) {
    state->failed |= flags.failed;
    return false;
  }
  if (h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED) {
    // The setting has three states: zero hides undefined weak symbols, a positive value exports
    // those that an object references with default visibility and that no version script hides,
    // and a negative value leaves them alone.
    if (info->dynamic_undefined_weak == 0) {
      elflink_hide(info, h, true);
    } else if (info->dynamic_undefined_weak > 0 && h->ref_from_object() &&
               h->visibility() == STV_DEFAULT &&
               !tov_symbol_hidden_by_version(const_cast<tov_version_tree *>(info->version_script),
                                             h->root.root.string) &&
               !tov_elf_add_dynamic_symbol(info, h)) {
      state->failed = true;
      return false;
    }
  }
  if (!h->needs_plt_entry() && h->elf_type() != STT_GNU_IFUNC) {
    bool weak_with_dynamic_definition = false;
    if (h->weak_alias_member()) {
      elf_link_hash_entry *d = weak_definition(h);
      weak_with_dynamic_definition = d && d->dynsym_index != -1;
    }
    // Without a PLT entry or an indirect function, the back end is needed only for a symbol that a
    // shared library defines and this link uses. A library variable read by an object has
    // def_in_object false, def_in_shared true and ref_from_object true, so the test fails and the
    // symbol goes on. A definition in an object stops here.
    if (h->def_in_object() || !h->def_in_shared() ||
        (!h->ref_from_object() && !weak_with_dynamic_definition)) {
      // The field gets the same value that new entries start with, so a count gathered earlier is
      // not mistaken for a PLT slot.
      h->plt_ref = table->new_entry_plt_offset;
      return true;
    }
  }
  // The mark is set before the recursion, so a symbol reached both through an alias and by the
  // traversal goes to the back end once, and a ring of aliases cannot recurse without end.
  if (h->dynamic_settled()) return true;
  h->set_dynamic_settled();
  if (h->weak_alias_member()) {
    if (elf_link_hash_entry *d = weak_definition(h)) {
      // A use of the alias is a use of the definition. Setting the flag before the recursive call
      // keeps a library definition from leaving early as unreferenced, and the recursion lets the
      // back end handle the definition before the alias.
      d->set_ref_from_object();
      if (!elf_prepare_dynamic_symbol(d, state)) return false;
    }
  }
  if (h->size == 0 && h->elf_type() == STT_NOTYPE && !h->needs_plt_entry())
    _tov_report_message("warning: type and size of dynamic symbol `%s' are not defined",
                        h->root.root.string);
  const elf_backend_link_hooks *hooks = elflink_output_hooks(info);
  if (hooks && hooks->settle_dynamic_symbol && !hooks->settle_dynamic_symbol(info, h)) {
    state->failed = true;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The executable stack

bool _tov_elf_decide_exec_stack(tov *output, tov_link_info *info) {
  elf_output_data *od = output_data_of(output);
  uint32_t flags = 0;
  // An explicit request for an executable stack wins over the opposite option, and either one
  // skips the inspection of the inputs. With a request, the error setting takes effect only while
  // the warning setting is 1.
  if (info->exec_stack_option) {
    if (info->exec_stack_warning == 1) {
      if (info->exec_stack_error) {
        _tov_report_message(
            "error: creating an executable stack because of -z execstack command line option");
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
      _tov_report_message(
          "warning: enabling an executable stack because of -z execstack command line option");
    }
    flags = kStackRWX;
  } else if (info->noexec_stack_option) {
    flags = kStackRW;
  } else {
    const elf_backend_data *b = elf_backend_of(output);
    bool default_exec =
        elf_backend_flag(b, ELF_BACKEND_DEFAULT_EXECSTACK) && info->default_exec_stack;
    asection *note = nullptr;
    tov *note_file = nullptr, *empty_file = nullptr;
    bool exec = false;
    // The first executable note ends the search and decides the matter. A file without a note
    // counts only when both the back end and the options default to an executable stack. If a.o
    // has no note and b.o has a plain one, the default makes exec true, empty_file a.o and note
    // the section of b.o.
    for (tov *in = info->input_files; in; in = in->link.next) {
      if (!input_counts_for_stack(in)) continue;
      if (asection *s = tov_lookup_section(in, ".note.GNU-stack")) {
        note = s;
        if (s->flags & TOV_SF_CODE) {
          note_file = in;
          exec = true;
          break;
        }
      } else if (default_exec) {
        exec = true;
        empty_file = in;
      }
    }
    // This return also covers exec set by the default rule alone: if no input has a note and no
    // stack size was given, the stack flags stay untouched and nothing is reported.
    if (!note && info->stack_size <= 0) return true;  // no decision: no PT_GNU_STACK
    if (exec && info->exec_stack_warning != 0) {
      // An executable note is a more direct cause than a missing one, so it is the one reported
      // when both were found.
      if (note_file) {
        if (!report_stack(info->exec_stack_error,
                          "error: %s: is triggering the generation of an executable stack "
                          "(because it has an executable .note.GNU-stack section)",
                          "warning: %s: requires executable stack (because the "
                          ".note.GNU-stack section is executable)",
                          note_file->filename))
          return false;
      } else if (empty_file) {
        if (!report_stack(info->exec_stack_error,
                          "error: %s: is triggering the generation of an executable stack "
                          "because it does not have a .note.GNU-stack section",
                          "warning: %s: missing .note.GNU-stack section implies executable stack",
                          empty_file->filename))
          return false;
        if (!info->exec_stack_error)
          _tov_report_message(
              "NOTE: This behaviour is deprecated and will be removed in a future version of "
              "the linker");
      }
    }
    flags = exec ? kStackRWX : kStackRW;
    // Kind 2 output keeps the executable mark on its own note section, the same mark the loop
    // above looks for, so a later link that reads this output comes to the same decision. A note
    // sent to tov_abs_section is left alone, because that object is not a section of this output.
    if (info->output_kind == 2 && note && exec && note->destination_section &&
        note->destination_section != &tov_abs_section)
      note->destination_section->flags |= TOV_SF_CODE;
  }
  // An output without ELF data has nowhere to keep the flags; the call still succeeds, with the
  // messages given.
  if (od) od->stack_flags = flags;
  return true;
}

// ---------------------------------------------------------------------------------------
// Sizing

bool tov_elf_prepare_dynamic_sections(tov *output, const char *soname, const char *run_path,
                                      const char *filter_library, const char *audit,
                                      const char *dependency_audit,
                                      const char *const *auxiliary_filters, tov_link_info *info,
                                      asection **interpreter_section) {
  *interpreter_section = nullptr;
  // Without an ELF link table there is nothing to size, and the call succeeds with a null
  // interpreter section.
  elf_link_table *table = elf_table_of(info);
  if (!table) return true;
  // From here on a new symbol starts with the "no offset" values instead of a reference count,
  // because the steps below assign offsets rather than count uses. This must precede the first
  // back-end pass and whatever else may enter symbols.
  table->new_entry_got_refcount = table->new_entry_got_offset;
  table->new_entry_plt_refcount = table->new_entry_plt_offset;
  const elf_backend_data *backend = elf_backend_of(output);
  const elf_backend_link_hooks *hooks = backend->link;
  if (hooks && hooks->first_sizing_pass && !hooks->first_sizing_pass(output, info)) return false;

  tov *dynamic_file = table->dynamic_file;
  const bool dynamic = dynamic_file && table->dynamic_sections_made;
  if (dynamic) {
    // An executable linked dynamically runs the walk even without the export-all option; the
    // callback then narrows it to symbols marked as dynamic.
    if (info->export_all_dynamic || (is_executable(info) && info->link_dynamically)) {
      elf_prepare_state state{info, false};
      traverse<elf_prepare_state, elf_export_if_requested>(info, &state);
      if (state.failed) return false;
    }
    if (soname && !add_string_tag(info, table, DT_SONAME, soname)) return false;
    if (!_tov_elf_define_versions(output, info, soname)) return false;
  }
  // The sweep runs before version references are collected and before symbols are settled, so both
  // work on symbols whose dropped sections have already been accounted for.
  if (info->gc_sections && elf_backend_flag(backend, ELF_BACKEND_CAN_GC_SECTIONS)) {
    elf_sweep_state sweep{info,
                          hooks && hooks->hide_symbol ? hooks->hide_symbol : _tov_elf_hide_symbol};
    traverse<elf_sweep_state, elf_hide_swept_symbol>(info, &sweep);
  }
  if (dynamic && !_tov_elf_reference_versions(output, info)) return false;
  if (info->output_kind == 2) {
    for (tov *in = info->input_files; in; in = in->link.next)
      if (is_elf_input(in) && in->sections && in->sections->special_info_kind != 4 &&
          !tov_elf_fix_group_sizes(in, &tov_abs_section))
        return false;
  }
  if (!_tov_elf_decide_exec_stack(output, info)) return false;

  if (dynamic) {
    *interpreter_section = tov_lookup_section(dynamic_file, ".interp");
    if (!*interpreter_section && is_executable(info) && info->has_interpreter)
      elflink_soft_assert(6981);
    // The request is recorded twice: as a tag of its own, and as a bit that reaches the output
    // only if DT_FLAGS is written further down. With the old tags the first form still carries it.
    if (info->symbolic_binding) {
      if (!_tov_elf_append_dynamic_tag(info, DT_SYMBOLIC, 0)) return false;
      info->dynamic_flags |= DF_SYMBOLIC;
    }
    if (run_path &&
        !add_string_tag(info, table, info->use_new_dtags ? DT_RUNPATH : DT_RPATH, run_path))
      return false;
    if (filter_library && !add_string_tag(info, table, DT_FILTER, filter_library)) return false;
    // The list ends with a null pointer and may itself be null; each name in it gets its own
    // DT_AUXILIARY entry.
    for (const char *const *p = auxiliary_filters; p && *p; ++p)
      if (!add_string_tag(info, table, DT_AUXILIARY, *p)) return false;
    if (audit && !add_string_tag(info, table, DT_AUDIT, audit)) return false;
    if (dependency_audit && !add_string_tag(info, table, DT_DEPAUDIT, dependency_audit))
      return false;

    elf_prepare_state state{info, false};
    traverse<elf_prepare_state, elf_prepare_dynamic_symbol>(info, &state);
    if (state.failed) return false;

    for (auto [name, tag] : {std::pair{info->init_function_name, DT_INIT},
                             std::pair{info->fini_function_name, DT_FINI}}) {
      if (!name) continue;
      elf_link_hash_entry *h =
          elf_entry(tov_link_hash_lookup(info->link_table, name, false, false, false));
      // Merely naming a function is not enough for a tag: it must also be referenced or defined by
      // an object in this link. A missing symbol is not an error.
      if (h && (h->ref_from_object() || h->def_in_object()) &&
          !_tov_elf_append_dynamic_tag(info, tag, 0))
        return false;
    }
    if (received_input(output, ".preinit_array")) {
      // Only an executable may carry this array, so for another kind of output the whole
      // preparation fails here.
      if (!is_executable(info)) return refuse_preinit_array(info);
      if (!_tov_elf_append_dynamic_tag(info, DT_PREINIT_ARRAY, 0) ||
          !_tov_elf_append_dynamic_tag(info, DT_PREINIT_ARRAYSZ, 0))
        return false;
    }
    if (received_input(output, ".init_array") &&
        (!_tov_elf_append_dynamic_tag(info, DT_INIT_ARRAY, 0) ||
         !_tov_elf_append_dynamic_tag(info, DT_INIT_ARRAYSZ, 0)))
      return false;
    if (received_input(output, ".fini_array") &&
        (!_tov_elf_append_dynamic_tag(info, DT_FINI_ARRAY, 0) ||
         !_tov_elf_append_dynamic_tag(info, DT_FINI_ARRAYSZ, 0)))
      return false;

    asection *dynstr = tov_lookup_linker_created_section(dynamic_file, ".dynstr");
    // When ".dynstr" was sent to tov_abs_section it is not part of the output, and the tags
    // describing the hash, string and symbol tables are left out with it.
    if (dynstr && dynstr->destination_section != &tov_abs_section) {
      const elf_backend_data *db = elf_backend_of(dynamic_file);
      // For a back end that has its own hash record hook, DT_GNU_HASH is not appended here.
      bool xhash = db->link && db->link->xhash_record_position;
      // The size is taken after the soname, run path, filter and audit strings went in; adding one
      // of those below this point would leave it out of the figure.
      uint64_t strsz =
          table->dynamic_strings ? _tov_elf_strtab_total_size(table->dynamic_strings) : 0;
      if ((info->emit_sysv_hash && !_tov_elf_append_dynamic_tag(info, DT_HASH, 0)) ||
          (info->emit_bloom_hash && !xhash && !_tov_elf_append_dynamic_tag(info, DT_GNU_HASH, 0)) ||
          !_tov_elf_append_dynamic_tag(info, DT_STRTAB, 0) ||
          !_tov_elf_append_dynamic_tag(info, DT_SYMTAB, 0) ||
          !_tov_elf_append_dynamic_tag(info, DT_STRSZ, strsz) ||
          !_tov_elf_append_dynamic_tag(info, DT_SYMENT, db->layout->sym_size))
        return false;
      if (info->dt_extra_flags_1 &&
          !_tov_elf_append_dynamic_tag(info, DT_GNU_FLAGS_1, info->dt_extra_flags_1))
        return false;
    }
  }

  // The ".eh_frame_hdr" decision, ahead of the back end's second pass.
  if (!_tov_elf_eh_frame_hdr_setup(info)) return false;

  // A back end without this hook counts as successful. If there is no dynamic file, its result is
  // also the final one, since the rest only adds dynamic entries.
  bool sized = hooks && hooks->second_sizing_pass ? hooks->second_sizing_pass(output, info) : true;
  if (!dynamic_file) return sized;
  if (!sized) return false;

  if (table->dynamic_sections_made) {
    elf_file_data *od = elf_data_of_output(output);
    uint32_t verdefs = od ? od->verdef_count : 0, verrefs = od ? od->verref_count : 0;
    if (verdefs && (!_tov_elf_append_dynamic_tag(info, DT_VERDEF, 0) ||
                    !_tov_elf_append_dynamic_tag(info, DT_VERDEFNUM, verdefs)))
      return false;
    // With the old tags and flags 0x8, the DF_STATIC_TLS bit 0x10 is not set, so DT_BIND_NOW is
    // written instead of DT_FLAGS. With flags 0x18 that bit forces DT_FLAGS, which already carries
    // the binding bit, and no DT_BIND_NOW follows. This comes after the second sizing pass so that
    // bits set there are included.
    if ((info->use_new_dtags && info->dynamic_flags) || (info->dynamic_flags & DF_STATIC_TLS)) {
      if (!_tov_elf_append_dynamic_tag(info, DT_FLAGS, info->dynamic_flags)) return false;
    } else if ((info->dynamic_flags & DF_BIND_NOW) &&
               !_tov_elf_append_dynamic_tag(info, DT_BIND_NOW, 0)) {
      return false;
    }
    if (info->dt_flags_1) {
      // These three flags have a meaning for shared libraries only. The mask is 0x68, so a value
      // of 0x21 becomes 0x01 in an executable.
      if (is_executable(info)) info->dt_flags_1 &= ~(DF_1_INITFIRST | DF_1_NODELETE | DF_1_NOOPEN);
      if (!_tov_elf_append_dynamic_tag(info, DT_FLAGS_1, info->dt_flags_1)) return false;
    }
    if (verrefs && (!_tov_elf_append_dynamic_tag(info, DT_VERNEED, 0) ||
                    !_tov_elf_append_dynamic_tag(info, DT_VERNEEDNUM, verrefs)))
      return false;
    if (asection *versym = tov_lookup_linker_created_section(dynamic_file, ".gnu.version")) {
      // ".gnu.version" is dropped if there are no versions to refer to, or if ".dynsym" holds
      // nothing but its null entry, which the numbering reports as 1. The null argument leaves the
      // section indexes unwritten, though the symbols themselves are numbered.
      if ((verdefs == 0 && verrefs == 0) ||
          _tov_elf_number_dynamic_symbols(output, info, nullptr) <= 1)
        versym->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Numbering ".dynsym"

uint64_t _tov_elf_number_dynamic_symbols(tov *output, tov_link_info *info,
                                         uint64_t *section_symbol_count) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return 0;
  // Index 0 belongs to the null symbol, so the counter is raised before each use and the first
  // real entry gets 1.
  uint64_t n = 0;
  if ((info->output_kind & 1) || table->dynamic_section_symbols) {
    const elf_backend_link_hooks *hooks = elf_backend_of(output)->link;
    for (asection *s = output->sections; s; s = s->next) {
      elf_section_info *si = elf_section_info_of(s);
      // A section symbol is worth an entry only if dynamic relocations exist that could refer to
      // it and the section is loaded and kept. The back end's own rule replaces the generic one
      // when it has one.
      bool wanted = (s->flags & TOV_SF_OCCUPIES_MEMORY) &&
                    !(s->flags & TOV_SF_REMOVED_FROM_OUTPUT) && table->has_dynamic_relocs &&
                    !(hooks && hooks->skip_section_dynamic_symbol
                          ? hooks->skip_section_dynamic_symbol(output, info, s)
                          : _tov_elf_omit_section_symbol(output, info, s));
      if (wanted) ++n;
      // Indexes are stored only when the caller asks for the section count; a section without a
      // symbol then gets 0. The counter advances either way, so the total is the same for both
      // kinds of call.
      if (section_symbol_count && si)
        si->dynamic_symbol_index = wanted ? static_cast<int32_t>(n) : 0;
    }
  }
  if (section_symbol_count) *section_symbol_count = n;
  // ELF wants local symbols ahead of global ones, so the order is section symbols, hash table
  // symbols made local, the separate local list, then globals. With two sections, one such symbol,
  // one list entry and three globals, the locals take 1 to 4, local_dynsym_count is 4, the globals
  // take 5 to 7 and the result is 8.
  tov_link_hash_traverse(
      info->link_table,
      [](tov_link_hash_entry *e, void *c) {
        return elf_renumber_local_dynsym(elf_entry(e), static_cast<uint64_t *>(c));
      },
      &n);
  for (elf_local_dynamic_entry *p = table->local_dynamic_list; p; p = p->next)
    p->dynsym_index = static_cast<int64_t>(++n);
  table->local_dynsym_count = n;
  tov_link_hash_traverse(
      info->link_table,
      [](tov_link_hash_entry *e, void *c) {
        return elf_renumber_global_dynsym(elf_entry(e), static_cast<uint64_t *>(c));
      },
      &n);
  // The extra one is the null entry, so an empty table gives 1. A result of 0 means there was no
  // ELF link table.
  table->dynsym_count = n + 1;
  return n + 1;
}

// ---------------------------------------------------------------------------------------
// Symbol base sections

namespace {

// A section whose symbol may stand for others: allocated, kept, and not omitted by the
// generic rule (which, once bases are chosen, admits only those).
bool base_candidate(tov *output, tov_link_info *info, asection *s) {
  if (!(s->flags & TOV_SF_OCCUPIES_MEMORY) || (s->flags & TOV_SF_REMOVED_FROM_OUTPUT)) return false;
  return !_tov_elf_omit_section_symbol(output, info, s);
}

// The first candidate that is not thread-local, else the last thread-local one.
asection *pick(tov *output, tov_link_info *info, bool writable_only, bool read_only_only) {
  // With the sections ".text", ".tdata" and ".data" and writable_only set, the first is skipped as
  // read-only, the second is remembered and the third is returned. The result is null if no
  // section passes.
  asection *tls = nullptr;
  for (asection *s = output->sections; s; s = s->next) {
    if (!base_candidate(output, info, s)) continue;
    bool read_only = s->flags & TOV_SF_READ_ONLY;
    if ((writable_only && read_only) || (read_only_only && !read_only)) continue;
    if (!(s->flags & TOV_SF_THREAD_LOCAL)) return s;
    tls = s;
  }
  return tls;
}

}  // namespace

void _tov_elf_pick_one_symbol_base_section(tov *output, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return;
  // One section serves the whole output, whether writable or not; the data base is not touched
  // here.
  table->text_symbol_base_section = pick(output, info, false, false);
}

void _tov_elf_pick_symbol_base_sections(tov *output, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return;
  // The data base is stored first because it is the fallback for an output with no suitable
  // read-only section. Both fields end up null if neither search finds one.
  table->data_symbol_base_section = pick(output, info, true, false);
  if (asection *text = pick(output, info, false, true))
    table->text_symbol_base_section = text;
  else
    table->text_symbol_base_section = table->data_symbol_base_section;
}
