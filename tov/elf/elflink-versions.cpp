// Symbol versions of a link's output: the version-script node of every symbol the link
// defines, the versions the output defines (".gnu.version_d") and the versions it needs
// from shared libraries (".gnu.version_r").
//
// Both sections are written here with ".dynstr" indexes where the format has offsets;
// sizing ".dynstr" later turns them into offsets. Every name written holds one reference
// on its index, which that step gives back.

#include <cstdlib>
#include <cstring>
#include <string>

#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

constexpr uint16_t VER_DEF_CURRENT = 1;
constexpr uint16_t VER_NEED_CURRENT = 1;
constexpr uint16_t VER_FLG_BASE = 1;
constexpr uint16_t VER_FLG_WEAK = 2;
// Version records have the same layout in 32-bit and 64-bit ELF, so these sizes need no class
// check. They size the buffers and also give the vd_aux, vd_next, vn_aux and vn_next distances,
// which must agree with what the swap-out calls write.
constexpr uint64_t kVerdefSize = 20, kVerdauxSize = 8, kVerneedSize = 16, kVernauxSize = 16;
// Marks a node whose name has no ".dynstr" index yet. Real indexes are checked to stay below it
// before they are narrowed to 32 bits.
constexpr uint32_t kNoNameIndex = ~uint32_t{0};

// Returns a pointer into path itself, so the result lives as long as the path does; a null path
// gives "". "lib/libfoo.so" gives "libfoo.so", and a path ending in a slash gives an empty string.
const char *base_name(const char *path) {
  if (!path) return "";
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The link info holds the script as const, but this pass writes to it: pattern flags, name indexes
// and nodes appended to the list.
tov_version_tree *version_tree(tov_link_info *info) {
  return const_cast<tov_version_tree *>(info->version_script);
}

bool is_defined(const elf_link_hash_entry *h) {
  return h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED;
}

// A linker-made section of the dynamic-sections file.
asection *dynamic_file_section(const elf_link_table *table, const char *name) {
  return table->dynamic_file ? tov_lookup_linker_created_section(table->dynamic_file, name)
                             : nullptr;
}

// Guards both public steps, which read the output's ELF file data right after this test; that is
// why format_data must be set as well as the flavour being ELF.
bool output_is_elf(const tov *output) {
  return output && output->target && output->target->flavour == TOV_FLAVOUR_ELF &&
         output->format_data;
}

// Defines the global symbol NAME at 0 in the absolute section of the dynamic file as the
// output's own definition and gives it a ".dynsym" entry. The result's dynstr_offset is
// the name's ".dynstr" index.
elf_link_hash_entry *define_version_symbol(tov_link_info *info, elf_link_table *table,
                                           const char *name, tov_version_tree *node) {
  tov *d = table->dynamic_file;
  tov_link_hash_entry *bh = nullptr;
  if (!_tov_generic_link_add_one_symbol(
          info, d, name, TOV_SYM_GLOBAL, &tov_abs_section, 0, nullptr, true,
          elf_backend_flag(elf_backend_of(d), ELF_BACKEND_LINK_COLLECT), &bh))
    return nullptr;
  // Success without an entry is treated as an error, because everything below writes through the
  // pointer.
  if (!bh) {
    elflink_soft_assert(6131);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return nullptr;
  }
  elf_link_hash_entry *h = elf_entry(bh);
  // The entry is marked as defined by a regular object, so it counts as the output's own even if a
  // library offers the same name.
  h->set_foreign_origin(false);
  h->set_def_in_object();
  h->set_elf_type(STT_OBJECT);
  h->version_info = node;
  // Has to come last: the entry's dynsym_index and dynstr_offset are read by version_name_index,
  // which falls back to adding the string when the index is still -1.
  if (!tov_elf_add_dynamic_symbol(info, h)) return nullptr;
  return h;
}

// The ".dynstr" index under which a version's name is written, one reference taken. A
// symbol that could not be made dynamic (hidden by an earlier definition) leaves the name
// to be added on its own.
uint64_t version_name_index(elf_link_table *table, const elf_link_hash_entry *h, const char *name) {
  // Sharing the dynamic symbol's string still needs a reference of its own, since the symbol and
  // the version record each give one back later.
  if (h->dynsym_index != -1) {
    _tov_elf_strtab_add_ref(table->dynamic_strings, h->dynstr_offset);
    return h->dynstr_offset;
  }
  return _tov_elf_strtab_add_string(table->dynamic_strings, name, false);
}

// The name index of a node another node depends on, one more reference taken. A node
// named before its own entry is written gets its index here; its entry finds the same.
bool dependency_name_index(elf_link_table *table, tov_version_tree *node, uint64_t *index) {
  if (!node) {
    *index = 0;
    return true;
  }
  // Both 0 and all ones count as "not named yet": nodes made for an executable start at all ones,
  // while 0 cannot be told apart from a zero-filled field.
  if (node->name_index != kNoNameIndex && node->name_index != 0) {
    _tov_elf_strtab_add_ref(table->dynamic_strings, node->name_index);
    *index = node->name_index;
    return true;
  }
  uint64_t i =
      _tov_elf_strtab_add_string(table->dynamic_strings, node->name ? node->name : "", false);
  // The index must fit the node's 32-bit field and must not equal the marker for a missing name,
  // or a later dependency would add the name again instead of sharing it.
  if (i == ELF_STRTAB_FAILED || i >= kNoNameIndex) return false;
  node->name_index = static_cast<uint32_t>(i);
  *index = i;
  return true;
}

// A literal global pattern is defined when "NAME@VERSION" (or "NAME@@VERSION") is
// defined by the link itself.
void mark_defined_patterns(tov_link_info *info) {
  // Link-table names carry the target's symbol prefix while script patterns do not, so the prefix
  // is put in front before the lookup. A prefix of 0 means there is none.
  char prefix = info->output_file && info->output_file->target
                    ? info->output_file->target->symbol_prefix_char
                    : 0;
  std::string name;
  for (tov_version_tree *t = version_tree(info); t; t = t->next) {
    for (tov_version_pattern *p = t->globals; p; p = p->next) {
      if (!(p->flags & TOV_VERSION_LITERAL) || (p->flags & TOV_VERSION_DEFINED) || !p->pattern)
        continue;
      name.clear();
      if (prefix) name += prefix;
      name += p->pattern;
      // Remembers where the first at sign goes, so the second spelling can be made in place.
      // Pattern "foo" of node "V1" is looked up as "foo@V1", then, with one more "@" inserted
      // here, as "foo@@V1".
      size_t at = name.size();
      name += '@';
      name += t->name ? t->name : "";
      elf_link_hash_entry *h =
          elf_entry(tov_link_hash_lookup(info->link_table, name.c_str(), false, false, false));
      if (!h || !is_defined(h)) {
        name.insert(at, 1, '@');
        h = elf_entry(tov_link_hash_lookup(info->link_table, name.c_str(), false, false, false));
      }
      // A definition that comes only from a shared library does not count; the link itself must
      // supply it.
      if (h && is_defined(h) && (!h->def_in_shared() || h->def_in_object()))
        p->flags |= TOV_VERSION_DEFINED;
    }
  }
}

// Adapts the typed callback to the generic traversal. The cast relies on the link table holding
// ELF entries, which the caller has checked through elf_table_of.
bool assign_one(tov_link_hash_entry *e, void *state) {
  return elf_assign_symbol_version(elf_entry(e), static_cast<elf_version_assign_state *>(state));
}

// Every literal global name of the script must have been defined with its
// version, unless the script did not name it itself.
bool check_undefined_versions(tov_link_info *info) {
  if (info->allow_undefined_versions) return true;
  bool all_defined = true;
  for (tov_version_tree *t = version_tree(info); t; t = t->next)
    for (tov_version_pattern *p = t->globals; p; p = p->next)
      if ((p->flags & TOV_VERSION_LITERAL) &&
          !(p->flags & (TOV_VERSION_DEFINED | TOV_VERSION_FROM_SCRIPT))) {
        // The walk goes on after a report, so one link lists all the undefined names; the error is
        // set once at the end.
        _tov_report_message("%s: undefined version: %s", p->pattern ? p->pattern : "",
                            t->name ? t->name : "");
        all_defined = false;
      }
  if (!all_defined) tov_set_error(TOV_ERR_BAD_VALUE);
  return all_defined;
}

// The count excludes the node's own name. Each user adds 1 for it, because a definition's first
// auxiliary record names the version itself.
uint64_t count_dependencies(const tov_version_tree *t) {
  uint64_t n = 0;
  for (const tov_version_dependency *d = t->dependencies; d; d = d->next) ++n;
  return n;
}

// The contents of ".gnu.version_d".
bool build_version_definitions(tov *output, tov_link_info *info, elf_link_table *table,
                               const char *soname) {
  // Works in two passes over the same nodes: the first computes size and count, the second writes.
  // Both must skip the same nodes and count the same dependencies, or the records would not fill
  // the buffer exactly.
  asection *s = dynamic_file_section(table, ".gnu.version_d");
  if (!s) {
    elflink_soft_assert(6097);
    return true;
  }
  tov_version_tree *first = version_tree(info);
  // A first node of number 0 is the anonymous version: it sorts symbols into global and local but
  // defines no version, so it gets no entry.
  if (first && first->version == 0) first = first->next;
  bool with_default = info->create_default_version;
  elf_file_data *out = elf_file_data_of(output);
  if (!first && !with_default) {
    // With nothing to define the section is dropped. The zero count matters later too:
    // _tov_elf_reference_versions then starts its numbering from 1.
    s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
    out->verdef_count = 0;
    return true;
  }

  // The last numbered node ends the chain of entries.
  const tov_version_tree *last_numbered = nullptr;
  for (tov_version_tree *t = first; t; t = t->next)
    if (t->version != 0) last_numbered = t;
  // Base entry plus its one auxiliary record, plus the default entry, which has no auxiliary
  // record of its own. With a default and one node without dependencies: 20 + 8 + 20 = 48, then 28
  // more, so 76 bytes and 3 entries.
  uint64_t size = kVerdefSize + kVerdauxSize + (with_default ? kVerdefSize : 0);
  uint64_t count = 1 + (with_default ? 1 : 0);
  for (tov_version_tree *t = first; t; t = t->next) {
    if (t->version == 0) continue;
    size += kVerdefSize + kVerdauxSize * (count_dependencies(t) + 1);
    ++count;
  }
  if (count > 0xffff) {
    // vd_ndx is 16 bits wide.
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  // The buffer comes from the output's pool, so the section does not own it and it must not be
  // freed separately.
  auto *contents = static_cast<tov_byte *>(tov_pool_zalloc(output, size));
  if (!contents) return false;
  s->contents = contents;
  s->size = size;

  // The base definition names the output itself.
  const char *name = soname ? soname : base_name(output->filename);
  uint64_t name_index = _tov_elf_strtab_add_string(table->dynamic_strings, name, soname != nullptr);
  if (name_index == ELF_STRTAB_FAILED) return false;
  Elf_Internal_Verdef def{};
  def.vd_version = VER_DEF_CURRENT;
  def.vd_flags = VER_FLG_BASE;
  def.vd_ndx = 1;
  def.vd_cnt = 1;
  def.vd_hash = tov_elf_hash(name);
  // Offsets are relative to the entry itself. With a default definition the order is base at 0,
  // default at 20, shared auxiliary record at 40, so the base reaches it at 40 and the default,
  // starting at 20, at 20.
  def.vd_aux = with_default ? 2 * kVerdefSize : kVerdefSize;
  // A base entry that nothing follows ends the chain.
  def.vd_next = with_default ? kVerdefSize : last_numbered ? kVerdefSize + kVerdauxSize : 0;
  uint64_t at = 0;
  _tov_elf_swap_verdef_out(output, &def, contents + at);
  at += kVerdefSize;

  if (with_default) {
    // The default version also gets a symbol named after the output, with no script node attached.
    if (!define_version_symbol(info, table, name, nullptr)) return false;
    Elf_Internal_Verdef d{};
    d.vd_version = VER_DEF_CURRENT;
    d.vd_flags = 0;
    d.vd_ndx = 2;
    d.vd_cnt = 1;
    d.vd_hash = tov_elf_hash(name);
    d.vd_aux = kVerdefSize;
    // From the default entry at 20, the first node's entry is 28 bytes on, at 48, just past the
    // shared auxiliary record.
    d.vd_next = last_numbered ? kVerdefSize + kVerdauxSize : 0;
    _tov_elf_swap_verdef_out(output, &d, contents + at);
    at += kVerdefSize;
  }
  // The base entry's auxiliary record, shared with the default definition.
  Elf_Internal_Verdaux aux{};
  aux.vda_name = name_index;
  aux.vda_next = 0;
  _tov_elf_swap_verdaux_out(output, &aux, contents + at);
  at += kVerdauxSize;

  for (tov_version_tree *t = first; t; t = t->next) {
    if (t->version == 0) {
      // Only the last node is expected to have number 0 here; one in the middle is reported but
      // still skipped, as in the sizing pass.
      if (t->next) elflink_soft_assert(6229);
      continue;
    }
    const char *vname = t->name ? t->name : "";
    // Each version is also exported as an absolute symbol of the same name. This happens before
    // the name index is taken, so that the record can share the symbol's string.
    elf_link_hash_entry *h = define_version_symbol(info, table, vname, t);
    if (!h) return false;
    uint64_t dependencies = count_dependencies(t);
    Elf_Internal_Verdef v{};
    v.vd_version = VER_DEF_CURRENT;
    // A node with no patterns that no symbol used is marked weak. Nodes made for an executable
    // have no patterns either, but are created with used set and so stay strong.
    v.vd_flags = !t->globals && !t->locals && !t->used ? VER_FLG_WEAK : 0;
    // Index 1 is the base and, when present, 2 is the default, so node number 1 becomes index 2
    // without a default definition and 3 with one.
    v.vd_ndx = static_cast<uint16_t>(t->version + (with_default ? 2 : 1));
    v.vd_cnt = static_cast<uint16_t>(dependencies + 1);
    v.vd_hash = tov_elf_hash(vname);
    v.vd_aux = kVerdefSize;
    // Skips this entry and its auxiliary records: with one dependency, 20 + 8 * 2 = 36. Comparing
    // with last_numbered rather than testing t->next ends the chain correctly even when an
    // unnumbered node follows.
    v.vd_next = t != last_numbered ? kVerdefSize + kVerdauxSize * (dependencies + 1) : 0;
    _tov_elf_swap_verdef_out(output, &v, contents + at);
    at += kVerdefSize;

    uint64_t own = version_name_index(table, h, vname);
    if (own == ELF_STRTAB_FAILED || own >= kNoNameIndex) return false;
    // Stored so that later nodes depending on this one take another reference instead of adding
    // the string again.
    t->name_index = static_cast<uint32_t>(own);
    Elf_Internal_Verdaux a{};
    a.vda_name = own;
    a.vda_next = dependencies ? kVerdauxSize : 0;
    _tov_elf_swap_verdaux_out(output, &a, contents + at);
    at += kVerdauxSize;
    for (tov_version_dependency *dep = t->dependencies; dep; dep = dep->next) {
      Elf_Internal_Verdaux da{};
      // A dependency without a node gets name index 0 but still takes a record, because the sizing
      // pass and vd_cnt counted it.
      if (!dependency_name_index(table, dep->version, &da.vda_name)) return false;
      da.vda_next = dep->next ? kVerdauxSize : 0;
      _tov_elf_swap_verdaux_out(output, &da, contents + at);
      at += kVerdauxSize;
    }
  }
  // Checks that the writing pass filled exactly what the sizing pass reserved.
  if (at != size) elflink_soft_assert(6263);
  out->verdef_count = static_cast<uint32_t>(count);
  return true;
}

bool collect_one(tov_link_hash_entry *e, void *state) {
  return elf_collect_version_reference(elf_entry(e), static_cast<elf_version_need_state *>(state));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Version nodes of the symbols

bool elf_assign_symbol_version(elf_link_hash_entry *h, elf_version_assign_state *state) {
  tov_link_info *info = state->info;
  // The definition flags tested below are only settled by this call, so it must run first. It can
  // also return false without a failure, and then state->failed stays clear.
  elflink_flags_state flags{info, false};
  if (!elf_finish_symbol_flags(h, &flags)) {
    if (flags.failed) state->failed = true;
    return false;
  }
  // Only the output's own definitions carry versions of the output.
  bool from_common = h->root.type == TOV_LINK_SYM_DEFINED && !h->def_in_shared();
  if (!h->def_in_object() && !from_common) {
    // A definition left in a discarded section has nothing to export, so the symbol is made local
    // instead of being given a version.
    if (is_defined(h) && h->root.def_section && elflink_section_is_discarded(h->root.def_section))
      elflink_hide(info, h, true);
    return true;
  }
  bool hidden = false;
  const char *name = h->root.root.string;
  const char *at = strchr(name, '@');
  // A symbol that already has version information keeps it; the name is parsed only when nothing
  // is attached yet.
  if (at && !h->version_info) {
    // Skips one or two at signs: both "foo@V2" and "foo@@V2" give "V2". A name ending right after
    // them has no version and leaves the symbol without a node.
    const char *version = at[1] == '@' ? at + 2 : at + 1;
    if (!*version) return true;
    tov_version_tree *node = nullptr;
    if (!_tov_elf_find_symbol_version(info, h, version, &node, &hidden)) {
      state->failed = true;
      return false;
    }
    // Hiding does not end the work: a missing node is still handled below, and the script's
    // patterns are then not consulted for this symbol.
    if (hidden) elflink_hide(info, h, true);
    if (!node) {
      // Output kinds above 1 must declare every version in the script, so an unknown one fails the
      // link; lower kinds get a node made on the spot.
      if (info->output_kind > 1) {
        _tov_report_message("%pB: version node not found for symbol %s", info->output_file, name);
        tov_set_error(TOV_ERR_BAD_VALUE);
        state->failed = true;
        return false;
      }
      // An executable defines the versions its exported symbols name.
      if (h->dynsym_index == -1) return true;
      tov *output = info->output_file;
      auto *t = static_cast<tov_version_tree *>(tov_pool_zalloc(output, sizeof(tov_version_tree)));
      size_t length = strlen(version);
      // The version text is copied into the output's pool, so the node does not depend on the
      // lifetime of the symbol's name.
      auto *text = static_cast<char *>(tov_pool_alloc(output, length + 1));
      if (!t || !text) {
        state->failed = true;
        return false;
      }
      memcpy(text, version, length + 1);
      t->name = text;
      t->name_index = kNoNameIndex;
      t->used = true;
      t->match = tov_version_match_wildcard;
      // The state keeps the list's tail and the highest count between symbols, so the list is
      // walked once per link and not once for each new version.
      if (!state->tree_walked) {
        // Nodes are counted once; a first node of number 0 (the anonymous version) is not.
        state->tree_walked = true;
        for (tov_version_tree *u = version_tree(info); u; u = u->next) {
          if (u != version_tree(info) || u->version != 0) ++state->numbered;
          state->last = u;
        }
      }
      // Numbering continues after the script's nodes: with two numbered nodes the new one gets 3.
      // build_version_definitions turns these numbers into version indexes, so they must not
      // repeat.
      t->version = ++state->numbered;
      if (state->last)
        state->last->next = t;
      else
        info->version_script = t;
      state->last = t;
      h->version_info = t;
      return true;
    }
  }
  // Names without an explicit version are matched against the script's patterns. A match attaches
  // the node even when the pattern makes the symbol local.
  if (!hidden && !h->version_info && info->version_script) {
    bool hide = false;
    tov_version_tree *node = tov_version_for_symbol(version_tree(info), name, &hide);
    if (node) {
      h->version_info = node;
      if (hide) elflink_hide(info, h, true);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Version references

bool elf_collect_version_reference(elf_link_hash_entry *h, elf_version_need_state *state) {
  if (!h->def_in_shared() || h->def_in_object() || h->dynsym_index == -1 || !h->version_info)
    return true;
  // version_info is untyped: a script node for the output's own definitions, a library's
  // definition record for shared ones. The test above admits only the second kind, which is what
  // makes this cast valid.
  const auto *def = static_cast<const Elf_Internal_Verdef *>(h->version_info);
  tov *library = def->vd_owner;
  if (!library) return true;
  constexpr unsigned kNoReferences =
      ELF_DYN_LIB_AS_NEEDED | ELF_DYN_LIB_LOADED_FOR_NEEDED | ELF_DYN_LIB_NO_NEEDED;
  // A library in one of these classes gets no requirement recorded for its versions.
  if (tov_elf_dynamic_library_flags(library) & kNoReferences) return true;
  tov *output = state->info->output_file;
  elf_file_data *out = elf_file_data_of(output);
  Elf_Internal_Verneed *need = out->verref;
  while (need && need->vn_tovfile != library) need = need->vn_next_ref;
  if (need) {
    // Each library has one record and each of its versions one entry. Versions are compared by
    // pointer, which works because symbols of one version share the library's definition record.
    for (Elf_Internal_Vernaux *a = need->vn_aux_entries; a; a = a->vna_next_aux)
      if (a->vna_text == def->vd_name) return true;
  } else {
    need = static_cast<Elf_Internal_Verneed *>(tov_pool_zalloc(output, sizeof *need));
    if (!need) {
      state->failed = true;
      return false;
    }
    need->vn_version = VER_NEED_CURRENT;
    need->vn_owner = output;
    need->vn_tovfile = library;
    // New records go to the front of the list, so libraries are written in the reverse of the
    // order in which they were first met.
    need->vn_next_ref = out->verref;
    out->verref = need;
  }
  // Version indexes are 15 bits wide in ".gnu.version".
  if (state->version_count >= 0x7fff || need->vn_cnt == 0xffff) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    state->failed = true;
    return false;
  }
  auto *a =
      static_cast<Elf_Internal_Vernaux *>(tov_pool_zalloc(output, sizeof(Elf_Internal_Vernaux)));
  if (!a) {
    state->failed = true;
    return false;
  }
  a->vna_text = def->vd_name;
  a->vna_flags = def->vd_flags;
  a->vna_next_aux = need->vn_aux_entries;
  need->vn_aux_entries = a;
  ++need->vn_cnt;
  // The definition record is the library's own; the index it is given here is what
  // ".gnu.version" writes for every symbol of that version.
  const_cast<Elf_Internal_Verdef *>(def)->vd_exp_refno =
      static_cast<unsigned>(state->version_count++);
  // With definitions 1 to 3 in the output the counter starts at 3 and the first needed version
  // gets 4; with no definitions it starts at 1 and the first gets 2.
  a->vna_other = static_cast<uint16_t>(def->vd_exp_refno + 1);
  return true;
}

// ---------------------------------------------------------------------------------------
// The steps of dynamic sizing

bool _tov_elf_define_versions(tov *output, tov_link_info *info, const char *soname) {
  elf_link_table *table = elf_table_of(info);
  // A link without an ELF link table has no versions to define, which is success and not an error.
  if (!table) return true;
  if (!output_is_elf(output) || !table->dynamic_strings) {
    elflink_soft_assert(6080);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  // Runs before check_undefined_versions, which reads the flags set here.
  mark_defined_patterns(info);
  elf_version_assign_state state{info, false, false, nullptr, 0};
  // Must finish before the section is built, because it can append nodes to the version list and
  // attach them to symbols. The result is read from state.failed, not from the traversal.
  tov_link_hash_traverse(info->link_table, assign_one, &state);
  if (state.failed) return false;
  if (!check_undefined_versions(info)) return false;
  return build_version_definitions(output, info, table, soname);
}

bool _tov_elf_reference_versions(tov *output, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return true;
  if (!output_is_elf(output) || !table->dynamic_strings) {
    elflink_soft_assert(6301);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  asection *s = dynamic_file_section(table, ".gnu.version_r");
  if (!s) {
    elflink_soft_assert(6306);
    return true;
  }
  elf_file_data *out = elf_file_data_of(output);
  // Needs the count left by _tov_elf_define_versions, so that step has to run first; otherwise
  // needed versions could get indexes that definitions already use.
  elf_version_need_state state{info, out->verdef_count ? out->verdef_count : 1, false};
  tov_link_hash_traverse(info->link_table, collect_one, &state);
  // A back end may add requirements of its own through the same state, before anything is counted
  // or sized.
  const elf_backend_link_hooks *hooks = elflink_output_hooks(info);
  if (!state.failed && hooks && hooks->add_c_library_version_need)
    hooks->add_c_library_version_need(&state);
  if (state.failed) return false;

  uint64_t libraries = 0, versions = 0;
  for (Elf_Internal_Verneed *n = out->verref; n; n = n->vn_next_ref) {
    ++libraries;
    // Counted again from the list, so that entries the hook added are included even if it did not
    // update vn_cnt; the sizes and distances below depend on this number.
    uint64_t listed = 0;
    for (Elf_Internal_Vernaux *a = n->vn_aux_entries; a; a = a->vna_next_aux) ++listed;
    if (listed > 0xffff) {
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    n->vn_cnt = static_cast<uint16_t>(listed);
    versions += listed;
  }
  if (!libraries) {
    s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
    out->verref_count = 0;
    return true;
  }
  // One library with two versions takes 16 + 16 * 2 = 48 bytes, which is also the distance to the
  // next library's record.
  uint64_t size = kVerneedSize * libraries + kVernauxSize * versions;
  auto *contents = static_cast<tov_byte *>(tov_pool_zalloc(output, size));
  if (!contents) return false;
  s->contents = contents;
  s->size = size;
  uint64_t at = 0;
  for (Elf_Internal_Verneed *n = out->verref; n; n = n->vn_next_ref) {
    const char *file = tov_elf_shared_object_name(n->vn_tovfile);
    // A library without a shared-object name is recorded by its file name without directories.
    if (!file) file = base_name(n->vn_tovfile->filename);
    n->vn_file = _tov_elf_strtab_add_string(table->dynamic_strings, file, false);
    if (n->vn_file == ELF_STRTAB_FAILED) return false;
    n->vn_file_name = file;
    n->vn_aux = kVerneedSize;
    n->vn_next = n->vn_next_ref ? kVerneedSize + kVernauxSize * n->vn_cnt : 0;
    // Keeps the write inside the buffer; a stop here leaves the offset short of the size, and the
    // assertion at the end reports it.
    if (at + kVerneedSize > size) break;
    _tov_elf_swap_verneed_out(output, n, contents + at);
    at += kVerneedSize;
    for (Elf_Internal_Vernaux *a = n->vn_aux_entries; a; a = a->vna_next_aux) {
      const char *text = a->vna_text ? a->vna_text : "";
      // The hash is stored beside the name so that the dynamic loader can compare versions by
      // number before comparing strings.
      a->vna_hash = tov_elf_hash(text);
      a->vna_name = _tov_elf_strtab_add_string(table->dynamic_strings, text, false);
      if (a->vna_name == ELF_STRTAB_FAILED) return false;
      a->vna_next = a->vna_next_aux ? kVernauxSize : 0;
      if (at + kVernauxSize > size) break;
      _tov_elf_swap_vernaux_out(output, a, contents + at);
      at += kVernauxSize;
    }
  }
  if (at != size) elflink_soft_assert(6352);
  out->verref_count = static_cast<uint32_t>(libraries);
  return true;
}
