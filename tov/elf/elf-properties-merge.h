/*
 * Merges the GNU property notes of the link's inputs into one note kept by a single input. The
 * entry point first picks that holder, then adds properties the link options ask for, merges the
 * other files' lists into the holder's one by one, and finally sizes and writes the note. Both
 * lists must stay sorted by type, since merging walks them side by side. Results also flow back
 * into the link record, where they settle the handling of protected data, copy relocations and
 * indirect access. Writing comes last because options and back end hooks can still change values
 * or remove entries.
 */
#pragma once
// The link-time merge of GNU property notes: one input (the holder) keeps the merged
// note and the property sections of the other inputs are dropped. Written over the link
// information record as a template parameter (`Info` is tov_link_info), so that the
// generic ELF back end's `link_property_merge` slot is one instantiation:
//   tov *_tov_elf_link_merge_property_notes(tov_link_info *info) {
//     return elf_merge_property_notes(info);
//   }
// Info provides: input_files, output_file, callbacks->error_message and ->map_message,
// stack_size, seal_memory, writes_link_map, indirect_access_mode, copy_protected_data,
// copy_reloc_policy and needed_property_value_at.

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-properties.h"
#include "tov/tov.h"

namespace elf_property_merge {

inline constexpr const char kSource[] = "elf-properties.c";
inline constexpr const char kSectionName[] = ".note.gnu.property";

inline bool is_elf(const tov *file) { return file->target->flavour == TOV_FLAVOUR_ELF; }
// A back end without a layout counts as not 64-bit.
inline bool is_64(const tov *file) {
  const elf_backend_data *b = elf_backend_of(file);
  return b->layout && b->layout->elf_class == ELFCLASS64;
}
// Types in this range are combined with AND: a bit survives only if every merged file has it, and
// a file without the property counts as having none.
inline bool is_and(uint32_t t) {
  return t >= GNU_PROPERTY_UINT32_AND_LO && t <= GNU_PROPERTY_UINT32_AND_HI;
}
// Types in this range are combined with OR: one file with the bit is enough, and a file without
// the property changes nothing.
inline bool is_or(uint32_t t) {
  return t >= GNU_PROPERTY_UINT32_OR_LO && t <= GNU_PROPERTY_UINT32_OR_HI;
}
// The meaning of processor types is known only to the back end. Without its hook, merge_lists
// aborts on them.
inline bool is_proc(uint32_t t) { return t >= GNU_PROPERTY_LOPROC && t <= GNU_PROPERTY_HIPROC; }

// Sending a section to the absolute section keeps it out of the output. Null is accepted, so a
// lookup result can be passed directly.
inline void drop_section(asection *section) {
  if (section) section->destination_section = &tov_abs_section;
}

// With p set, the hook reports through p's kind and value, and its return value goes unused. With
// p null, the return value says whether the input's q joins the holder. Info has to be the real
// link record for the cast to hold.
template <class Info>
bool call_merge_hook(Info *info, tov *holder, tov *input, elf_property *p, elf_property *q) {
  return elf_link_hooks_of(holder)->merge_properties(reinterpret_cast<tov_link_info *>(info),
                                                     holder, input, p, q);
}

// Merges the list `in_list` of `input` into the holder's list: first every property of
// the holder against its counterpart, then what only the input has. Both lists are sorted
// by type, so each pass walks both once.
template <class Info>
void merge_lists(Info *info, tov *holder, tov *input, elf_property_list **in_list) {
  const elf_backend_link_hooks *b = elf_link_hooks_of(holder);
  elf_file_data *hd = elf_file_data_of(holder);
  auto map = info->callbacks->map_message;
  bool have_old = false;
  uint64_t old = 0;

  elf_property_list **in_link = in_list;  // the input's walk, ahead of nothing smaller
  // link points at the pointer leading to the current node, so an entry can be unlinked, even at
  // the head, without tracking its predecessor.
  for (elf_property_list **link = &hd->properties; *link;) {
    elf_property &p = (*link)->property;
    // An entry already marked as removed is passed over and stays in the list. Its counterpart
    // remains in the input's list, where the second pass meets it and leaves it out.
    if (p.pr_kind == ELF_PROPERTY_REMOVED) {
      link = &(*link)->next;
      continue;
    }
    bool had_value = p.pr_kind == ELF_PROPERTY_VALUE;
    if (had_value) {
      have_old = true;
      old = p.value;
    }
    while (*in_link && (*in_link)->property.pr_type < p.pr_type) in_link = &(*in_link)->next;
    elf_property *q = nullptr;
    if (*in_link && (*in_link)->property.pr_type == p.pr_type) {
      q = &(*in_link)->property;
      *in_link = (*in_link)->next;  // taken out of the input's list
    }
    uint32_t t = p.pr_type;
    // The hook is asked before the generic rules. It may mark p as removed, which the common code
    // below then carries out.
    if (is_proc(t) && b->merge_properties) {
      call_merge_hook(info, holder, input, &p, q);
    } else if (t == GNU_PROPERTY_NO_COPY_ON_PROTECTED || t == GNU_PROPERTY_MEMORY_SEAL) {
    } else if (t == GNU_PROPERTY_STACK_SIZE) {
      // The larger stack request wins, and an input without one leaves the holder's value alone.
      if (q && q->value > p.value) p.value = q->value;
    } else if (is_and(t)) {
      if (q) {
        // Holder 3 and input 1 give 1; holder 2 and input 1 give 0, which says nothing and is
        // removed.
        p.value = (p.value & 0xffffffffu) & q->value;
        if (p.value == 0) p.pr_kind = ELF_PROPERTY_REMOVED;
      } else {
        // A file without the property supports none of its bits, so the property cannot hold for
        // the output as a whole.
        p.pr_kind = ELF_PROPERTY_REMOVED;
      }
    } else if (is_or(t)) {
      if (q) {
        // Holder 1 and input 4 give 5. Only a result of zero is removed.
        p.value = (p.value & 0xffffffffu) | q->value;
        if (p.value == 0) p.pr_kind = ELF_PROPERTY_REMOVED;
      } else if (p.value == 0) {
        p.pr_kind = ELF_PROPERTY_REMOVED;
      }
    } else {
      _tov_abort_internal_error(kSource, 347, "elf_merge_yint_properties");
    }

    if (p.pr_kind == ELF_PROPERTY_REMOVED) {
      if (info->writes_link_map) {
        tov_vma type = t;
        if (have_old && q)
          map("Removed property %W to merge %pB (0x%v) and %pB (0x%v)\n", type, holder, old, input,
              q->value);
        else if (have_old)
          map("Removed property %W to merge %pB (0x%v) and %pB (not found)\n", type, holder, old,
              input);
        else if (q)
          map("Removed property %W to merge %pB and %pB\n", type, holder, input);
        else
          map("Removed property %W to merge %pB and %pB (not found)\n", type, holder, input);
      }
      *link = (*link)->next;
      // link is not advanced, because the unlinking has already made it lead to the next entry.
      // Advancing as well would skip that one.
      continue;
    }
    if (had_value) {
      tov_vma type = t;
      if (q) {
        // Silent only when both sides already agreed on the result. Holder 1 and input 3 under AND
        // leave 1, which is still reported because the input's value was different.
        if (p.value != old || old != q->value)
          map("Updated property %W (0x%v) to merge %pB (0x%v) and %pB (0x%v)\n", type, p.value,
              holder, old, input, q->value);
      } else if (p.value != old) {
        map("Updated property %W (%v) to merge %pB (0x%v) and %pB (not found)\n", type, p.value,
            holder, old, input);
      }
    }
    link = &(*link)->next;
  }

  // What only the input has, in ascending order: the holder's list is walked once.
  elf_property_list **h_link = &hd->properties;
  // The first pass has taken matched entries out of this list, so what remains had no live
  // counterpart in the holder. The nodes stay with the input; joining copies their fields.
  for (elf_property_list *node = *in_list; node; node = node->next) {
    elf_property &q = node->property;
    if (q.pr_kind == ELF_PROPERTY_VALUE) {
      have_old = true;
      old = q.value;
    }
    uint32_t t = q.pr_type;
    bool joins;
    if (is_proc(t) && b->merge_properties)
      joins = call_merge_hook(info, holder, input, nullptr, &q);
    else if (t == GNU_PROPERTY_STACK_SIZE || t == GNU_PROPERTY_MEMORY_SEAL)
      joins = true;
    else if (t == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
      joins = true;
      // Remembered on the holder, because the link's setting for protected data is changed only
      // after all files have been merged.
      hd->object_flags |= ELF_OBJECT_PROPERTY_BIT1;
    } else if (is_and(t))
      joins = false;
    else if (is_or(t))
      joins = q.value != 0;
    else
      _tov_abort_internal_error(kSource, 347, "elf_merge_yint_properties");

    while (*h_link && (*h_link)->property.pr_type < t) h_link = &(*h_link)->next;
    elf_property *present =
        *h_link && (*h_link)->property.pr_type == t ? &(*h_link)->property : nullptr;
    if (joins) {
      // Joining may fill a new or unset entry only. Any other state would mean overwriting a
      // result that has already been merged.
      if (present && present->pr_kind != ELF_PROPERTY_UNSET)
        _tov_abort_internal_error(kSource, 489, "elf_merge_yint_property_list");
      // The search starts at h_link, which has already passed all smaller types, so insertion
      // keeps the order without going back to the head.
      elf_property *p = elf_find_or_insert_property(holder, h_link, t, q.pr_datasz);
      p->pr_type = q.pr_type;
      p->pr_datasz = q.pr_datasz;
      p->value = q.value;
      p->pr_kind = q.pr_kind;
    } else if (present) {
      // Only an entry the first pass skipped as removed may turn up here, and the input's value
      // does not revive it.
      if (present->pr_kind != ELF_PROPERTY_REMOVED)
        _tov_abort_internal_error(kSource, 512, "elf_merge_yint_property_list");
    } else {
      tov_vma type = t;
      if (q.pr_kind == ELF_PROPERTY_VALUE)
        map("Removed property %W to merge %pB (not found) and %pB (0x%v)\n", type, holder, input,
            old);
      else
        map("Removed property %W to merge %pB and %pB\n", type, holder, input);
    }
  }
}

inline asection *make_property_section(tov *file) {
  constexpr flagword kFlags = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY |
                              TOV_SF_DATA | TOV_SF_FILE_DATA | TOV_SF_CONTENTS_IN_MEMORY;
  asection *s = tov_create_section_with_flags(file, kSectionName, kFlags);
  if (!s) return nullptr;
  // Gives 8-byte alignment for 64-bit files and 4-byte otherwise, matching the alignment used to
  // size and write the note.
  s->align_log2 = is_64(file) ? 3 : 2;
  if (elf_section_info *info = elf_section_info_of(s)) info->header.sh_type = SHT_NOTE;
  return s;
}

// Returns the input that holds the merged note, or null when no note is to be written. The holder
// is an ordinary input, so its own property list is changed in place.
template <class Info>
tov *elf_merge_property_notes(Info *info) {
  tov *first = info->input_files;
  if (!first) return nullptr;
  tov *output = info->output_file;
  const elf_backend_data *ob = elf_backend_of(output);
  const bool out64 = is_64(output);
  const unsigned align = out64 ? 8 : 4;
  // Only relocatable inputs of the output's machine and class can hold the note, since its layout
  // depends on both.
  auto qualifies = [&](tov *f) {
    return is_elf(f) && !(f->flags & TOV_FILE_DYNAMIC) &&
           elf_backend_of(f)->elf_machine_code == ob->elf_machine_code && is_64(f) == out64;
  };

  tov *candidate = nullptr, *holder = nullptr;
  bool have_properties = false;
  // The search stops at the first file with both properties and a note section. Otherwise
  // candidate ends up as the last qualifying file, which can be given a new section if an option
  // needs one.
  for (tov *f = first; f; f = f->link.next) {
    if (!qualifies(f)) continue;
    candidate = f;
    if (elf_file_data_of(f)->properties) {
      have_properties = true;
      if (tov_lookup_section(f, kSectionName)) {
        holder = f;
        break;
      }
    }
  }

  // Does nothing once a holder exists, so both options below can call it and share one section.
  auto ensure_holder = [&] {
    if (holder) return;
    if (!make_property_section(candidate))
      info->callbacks->error_message("%F%P: failed to create GNU property section\n");
    holder = candidate;
    have_properties = true;
  };
  if (info->indirect_access_mode > 0 && candidate) {
    ensure_holder();
    elf_property *p = _tov_elf_get_property(holder, GNU_PROPERTY_1_NEEDED, 4);
    // Unset means the entry has no value yet. An existing value gets the bit added, so other
    // needed bits survive.
    if (p->pr_kind == ELF_PROPERTY_UNSET) {
      p->value = GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS;
      p->pr_kind = ELF_PROPERTY_VALUE;
    } else {
      p->value |= GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS;
    }
  }
  if (candidate) {
    if (info->seal_memory) {
      ensure_holder();
      elf_property *p = _tov_elf_get_property(holder, GNU_PROPERTY_MEMORY_SEAL, 0);
      if (p->pr_kind == ELF_PROPERTY_UNSET) {
        p->value = GNU_PROPERTY_MEMORY_SEAL;
        p->pr_kind = ELF_PROPERTY_VALUE;
      }
    } else {
      for (elf_property_list **link = &elf_file_data_of(candidate)->properties; *link;
           link = &(*link)->next)
        if ((*link)->property.pr_type == GNU_PROPERTY_MEMORY_SEAL) {
          *link = (*link)->next;
          break;
        }
    }
  }
  // Leaves before the headings are written, so a link without properties adds nothing to the map.
  if (!have_properties) return nullptr;

  info->callbacks->map_message("\n");
  info->callbacks->map_message("Merging program properties\n");
  info->callbacks->map_message("\n");

  constexpr flagword kSkipped = TOV_FILE_DYNAMIC | 0x1000 | 0x10000;
  for (tov *f = first; f; f = f->link.next) {
    if (f == holder || (f->flags & kSkipped)) continue;
    bool own = is_elf(f) && elf_file_data_of(f)->properties &&
               elf_backend_of(f)->elf_machine_code == ob->elf_machine_code;
    // A file without usable properties is still merged, with an empty list. That is how one such
    // object clears an AND property: holder 3 against nothing is removed.
    elf_property_list *list = own ? elf_file_data_of(f)->properties : nullptr;
    if (holder) {
      merge_lists(info, holder, f, &list);
      // The head itself may have been taken out during the merge, so the file's list has to be
      // stored again.
      if (own) elf_file_data_of(f)->properties = list;
    }
    if (own) drop_section(tov_lookup_section(f, kSectionName));
  }
  if (!holder) return nullptr;

  asection *section = tov_lookup_section(holder, kSectionName);
  if (!section) _tov_assertion_failed(kSource, 801);
  elf_file_data *hd = elf_file_data_of(holder);
  if (info->stack_size > 0) {
    // The link's request acts as a minimum: 0x800000 replaces a merged 0x100000, while a smaller
    // request leaves the merged value. The data size is 8 or 4 bytes, following the class.
    elf_property *p = _tov_elf_get_property(holder, GNU_PROPERTY_STACK_SIZE, align);
    uint64_t want = static_cast<uint64_t>(info->stack_size);
    if (p->pr_kind == ELF_PROPERTY_UNSET || want > p->value) p->value = want;
    p->pr_kind = ELF_PROPERTY_VALUE;
  } else if (!hd->properties) {
    // Everything cancelled out, so the holder's section goes too instead of leaving an empty note.
    drop_section(section);
    return nullptr;
  }
  if (ob->link->adjust_merged_properties) {
    ob->link->adjust_merged_properties(reinterpret_cast<tov_link_info *>(info), &hd->properties);
    // The hook may empty the list, so the check for an empty note is repeated after it.
    if (!hd->properties) {
      drop_section(section);
      return nullptr;
    }
  }
  if (!section) return nullptr;

  // Sized only now that no more entries can come or go. The zeroed buffer also leaves any padding
  // at zero.
  unsigned size = elf_property_note_size(hd->properties, align);
  auto *contents = static_cast<tov_byte *>(tov_pool_zalloc(holder, size));
  if (!contents) {
    // The pool has set "memory exhausted"; the link hears of it through its callback and
    // the section keeps its old size.
    tov_set_error(TOV_ERR_NO_MEMORY);
    if (info->callbacks && info->callbacks->error_message)
      info->callbacks->error_message("%P: %pB: memory exhausted while merging GNU properties\n",
                                     holder);
    return nullptr;
  }
  section->size = size;

  // A negative mode takes its answer from the inputs and becomes 1 if the merged bit is set; mode
  // 0 clears the bit. Only the value changes, so the size computed above still holds. This must
  // precede the write, which stores the values.
  if (info->indirect_access_mode <= 0) {
    for (elf_property_list *n = hd->properties; n; n = n->next) {
      if (n->property.pr_type != GNU_PROPERTY_1_NEEDED) continue;
      if (info->indirect_access_mode < 0 &&
          (n->property.value & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS))
        info->indirect_access_mode = 1;
      else if (info->indirect_access_mode == 0)
        n->property.value &= ~uint64_t{GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS} & 0xffffffffu;
      break;
    }
  }
  tov_byte *needed_at = nullptr;
  elf_write_yint_properties(holder, contents, hd->properties, size, align, &needed_at);
  // The address points into the buffer just written, so that buffer must stay in place as long as
  // the link record uses it.
  if (needed_at) info->needed_property_value_at = needed_at;
  if (elf_section_info *si = elf_section_info_of(section)) si->header.contents = contents;

  if (hd->object_flags & ELF_OBJECT_PROPERTY_BIT1) info->copy_protected_data = 0;
  // Tested again here because the mode may have turned positive just above, from the inputs alone.
  if (info->indirect_access_mode > 0) {
    info->copy_reloc_policy = 2;
    info->copy_protected_data = 0;
  }
  return holder;
}

}  // namespace elf_property_merge
