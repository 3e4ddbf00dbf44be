// The output side of the generic linker: the final link (output symbol table, relocation
// counts of a relocatable link, the link orders of every output section), the three
// kinds of link order, the table of already-linked sections, symbols of removed output
// sections, common allocation, section start symbols, the version-script lookup and the
// link slots shared by the formats that have no linker of their own.

#include "tov/link-output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "support/strings.h"
#include "tov/arch.h"
#include "tov/compress.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/target.h"
#include "tov/tov.h"

extern asymbol _tov_abs_symbol;
// Relocations that named a bad symbol index carry this slot's address. check_and_count_relocs
// compares the address and not the symbol behind it, so a relocation that reaches the absolute
// symbol through another slot is not taken for a bad one.
asymbol *_tov_bad_symbol_index_slot = &_tov_abs_symbol;

namespace {

constexpr const char kSource[] = "linker.c";

// The cast is unchecked. It holds only for a table whose entries were created as
// tov_generic_link_hash_entry, because output_symbol and written are read through it.
tov_generic_link_hash_entry *generic(tov_link_hash_entry *h) {
  return reinterpret_cast<tov_generic_link_hash_entry *>(h);
}

// A null section counts as not common, so callers may pass a symbol's section without testing it.
bool is_common_section(const asection *s) { return s && (s->flags & TOV_SF_COMMON_SYMBOLS); }

// The entry an alias or warning chain ends at; NULL when the chain does not end within
// the number of entries of the table (it can only loop when the table was damaged).
tov_link_hash_entry *follow_chain(const tov_link_hash_table *table, tov_link_hash_entry *h) {
  // Widened to 64 bits before the addition so that a full 32-bit count cannot wrap to zero. With 3
  // entries the bound is 4, and a chain visiting each entry once needs at most 3 steps, so only a
  // loop gets past it.
  uint64_t bound = uint64_t{table->root.count} + 1;
  for (uint64_t steps = 0;
       h && (h->type == TOV_LINK_SYM_ALIAS || h->type == TOV_LINK_SYM_WARNING_WRAPPER); ++steps) {
    if (steps > bound) return nullptr;
    h = h->target;
  }
  return h;
}

// Whether an output section is still in its file's section list.
bool in_section_list(const tov *output, const asection *s) {
  // Constant time: a listed section is the one its successor points back at, or the file's
  // last_section when it has no successor. A section unlinked with its own next pointer left as it
  // was fails the test, since the successor's prev now names another section.
  if (!s) return false;
  if (s->next) return s->next->prev == s;
  return output->last_section == s;
}

// Without a keep_names table no name is kept, so strip mode 2 then drops every symbol that is not
// marked TOV_SYM_KEEP.
bool name_is_kept(const tov_link_info *info, const char *name) {
  return info->keep_names && name &&
         tov_hash_lookup(info->keep_names, name, false, false) != nullptr;
}

// The output symbol array: grown by doubling from the output's pool, so that appending
// takes amortised constant time and the array goes with the file.
struct output_symbols {
  tov *output;
  asymbol **array = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  // Fixed at construction from the target's file flags. When false, append succeeds without
  // storing anything, so the array stays null and the count zero.
  bool wanted;  // the output format keeps symbols

  explicit output_symbols(tov *file)
      : output(file), wanted(file->target->file_flags_mask & TOV_FILE_HAS_SYMBOLS) {}

  bool append(asymbol *symbol) {
    if (!wanted) return true;
    if (count >= capacity) {
      // The arithmetic is done in 64 bits so that doubling cannot wrap: 124 slots, then 248, then
      // 496. A size above half the 32-bit range is refused as out of memory, which keeps both
      // capacity and count within their type.
      uint64_t grown = capacity ? uint64_t{capacity} * 2 : 124;
      if (grown > UINT32_MAX / 2) {
        tov_set_error(TOV_ERR_NO_MEMORY);
        return false;
      }
      auto *bigger = static_cast<asymbol **>(tov_pool_alloc(output, grown * sizeof(asymbol *)));
      if (!bigger) return false;
      if (count) memcpy(bigger, array, count * sizeof(asymbol *));
      // The old array is not freed. It belongs to the output's pool and goes with it.
      array = bigger;
      capacity = static_cast<uint32_t>(grown);
    }
    array[count] = symbol;
    // A null symbol is stored but not counted. After three symbols, append(nullptr) writes
    // array[3] and leaves count at 3, which gives the table its terminator; the growth test above
    // has already made room for that extra slot.
    if (symbol) ++count;
    return true;
  }
};

// The entry of an input symbol that takes part in the link.
tov_link_hash_entry *entry_of_input_symbol(tov *input, tov_link_info *info, asymbol *s) {
  // An entry already attached to the symbol saves the lookup and takes precedence over the
  // constructor test below.
  if (s->user_data.p) return static_cast<tov_link_hash_entry *>(s->user_data.p);
  if (s->flags & TOV_SYM_CONSTRUCTOR) return nullptr;
  // Only undefined symbols, that is references, go through the lookup that honours symbol
  // wrapping. A definition is looked up under its plain name.
  if (s->section == &tov_und_section)
    return tov_link_hash_lookup_honouring_wrap(input, info, s->name, false, false, true);
  return tov_link_hash_lookup(info->link_table, s->name, false, false, true);
}

constexpr flagword kLinkedSymbolFlags =
    TOV_SYM_INDIRECT | TOV_SYM_WARNING | TOV_SYM_GLOBAL | TOV_SYM_CONSTRUCTOR | TOV_SYM_WEAK;

// Symbols failing this test, such as plain locals, have no entry in the link table to consult and
// keep the value and section they were read with.
bool takes_part(const asymbol *s) {
  return (s->flags & kLinkedSymbolFlags) || s->section == &tov_und_section ||
         s->section == &tov_ind_section || is_common_section(s->section);
}

// Gives an input symbol the definition its entry holds.
void take_entry_state(tov_link_info *info, asymbol *s, tov_link_hash_entry *h) {
  // Only the entry at the end of an alias or warning chain carries a definition, so the chain is
  // resolved before the switch. An entry type without a case, including one the link never saw
  // defined or referenced, ends in the abort.
  if (h->type == TOV_LINK_SYM_ALIAS || h->type == TOV_LINK_SYM_WARNING_WRAPPER) {
    tov_link_hash_entry *end = follow_chain(info->link_table, h);
    if (!end) return;  // a chain that does not end leaves the symbol as it was read
    h = end;
  }
  switch (h->type) {
    case TOV_LINK_SYM_UNDEFINED:
      break;
    case TOV_LINK_SYM_WEAK_UNDEFINED:
      s->flags |= TOV_SYM_WEAK;
      break;
    case TOV_LINK_SYM_DEFINED:
      s->flags |= TOV_SYM_GLOBAL;
      // The symbol may have been read as weak in this input while a strong definition elsewhere
      // won. Leaving the weak bit set would write the winning definition as weak.
      s->flags &= ~(TOV_SYM_WEAK | TOV_SYM_CONSTRUCTOR);
      s->value = h->def_value;
      s->section = h->def_section;
      break;
    case TOV_LINK_SYM_WEAK_DEFINED:
      s->flags |= TOV_SYM_WEAK;
      s->flags &= ~TOV_SYM_CONSTRUCTOR;
      s->value = h->def_value;
      s->section = h->def_section;
      break;
    case TOV_LINK_SYM_COMMON:
      // The value of a common symbol is its size and not an address.
      s->value = h->common_size;
      s->flags |= TOV_SYM_GLOBAL;
      // A symbol already in a common section stays there, since a format may have more than one.
      // Only a mere reference is moved to the general common section.
      if (!is_common_section(s->section)) {
        if (s->section != &tov_und_section) _tov_assertion_failed(kSource, 2149);
        s->section = &tov_com_section;
      }
      break;
    default:
      _tov_abort_internal_error(kSource, 2123, "_tov_generic_final_link");
  }
}

}  // namespace

// Whether a symbol of an input goes into the output symbol table: 1 yes, 0 no; -1 for a
// symbol of no kind the rules know.
int _tov_generic_link_output_wanted(tov_link_info *info, tov *input, asymbol *s) {
  // Stripping is decided first. Mode 3 drops everything and mode 2 everything outside keep_names,
  // but TOV_SYM_KEEP overrides both.
  if (!(s->flags & TOV_SYM_KEEP) &&
      (info->strip_mode == 3 || (info->strip_mode == 2 && !name_is_kept(info, s->name))))
    return 0;
  // Global, weak and unique symbols are normally left to output_one_global, which writes each
  // entry once. The exception is a symbol flagged TOV_SYM_NOT_AT_END, and then only from its
  // owner: output_input_symbols may have put the same symbol object into several inputs' tables,
  // and the owner test keeps the others from writing it again.
  if (s->flags & (TOV_SYM_GLOBAL | TOV_SYM_WEAK | TOV_SYM_UNIQUE))
    return (s->flags & TOV_SYM_NOT_AT_END) && s->owner == input;
  if (s->flags & TOV_SYM_KEEP) return 1;
  if (s->section == &tov_ind_section) return 0;
  if (s->flags & TOV_SYM_DEBUGGING) return info->strip_mode == 0;
  // Undefined and common symbols without a global flag still belong to a link table entry, so the
  // walk over the globals deals with them.
  if (s->section == &tov_und_section || is_common_section(s->section)) return 0;
  if (s->flags & TOV_SYM_LOCAL) {
    if (s->flags & TOV_SYM_WARNING) return 0;
    // Mode 3 drops all locals, mode 1 keeps them, and mode 2 drops those the format treats as
    // local labels.
    switch (info->discard_mode) {
      case 3:
        return 0;
      case 1:
        return 1;
      case 2:
        return !tov_is_local_label(input, s);
      default:
        // Any other discard mode drops local labels only in a link that is not relocatable and
        // only for symbols in mergeable sections. A label in an ordinary section is kept.
        if (info->output_kind == 2 || !s->section || !(s->section->flags & TOV_SF_MERGEABLE))
          return 1;
        return !tov_is_local_label(input, s);
    }
  }
  if (s->flags & TOV_SYM_CONSTRUCTOR) return info->strip_mode != 3;
  // Symbols of a plugin placeholder can carry no flags at all. They are dropped here, as they
  // would otherwise fall through to -1, which makes the caller abort.
  if (s->flags == 0 && s->section && s->section->owner &&
      (s->section->owner->flags & TOV_FILE_PLUGIN_PLACEHOLDER))
    return 0;
  return -1;
}

namespace {

// Steps 3a to 3e of the final link for one input file.
bool output_input_symbols(tov *output, tov_link_info *info, tov *input, output_symbols &out) {
  // Each symbol is first tied to its link table entry, then given the entry's definition, and only
  // then judged. The wanted test therefore sees the resolved flags and section and not those read
  // from the file.
  if (!_tov_generic_link_read_symbols(input)) return false;

  // The first section of this input that goes into object_symbols_section gets a local file symbol
  // named after the input. The break limits that to one symbol per input.
  if (info->object_symbols_section) {
    for (asection *sec = input->sections; sec; sec = sec->next) {
      if (sec->destination_section != info->object_symbols_section) continue;
      asymbol *file_symbol = input->target->new_symbol(input);
      if (!file_symbol) return false;
      file_symbol->name = input->filename;
      file_symbol->value = 0;
      file_symbol->flags = TOV_SYM_LOCAL | TOV_SYM_FILE;
      file_symbol->section = sec;
      if (!out.append(file_symbol)) return false;
      break;
    }
  }

  asymbol **symbols = input->symbol_table;
  for (uint32_t i = 0; symbols && i < input->symbol_count; ++i) {
    asymbol *s = symbols[i];
    // A null pointer ends the table even when symbol_count promises more.
    if (!s) break;
    tov_link_hash_entry *h = nullptr;
    if (takes_part(s)) {
      h = entry_of_input_symbol(input, info, s);
      if (h) {
        asymbol *chosen = generic(h)->output_symbol;
        // When both files have the same format, the slot in the input's table is overwritten with
        // the symbol chosen for the entry, so relocations that refer to the slot reach the shared
        // symbol. With different formats the symbol objects are not interchangeable, and the
        // input's own symbol is updated instead.
        if (output->target == input->target && chosen) {
          symbols[i] = chosen;
          s = chosen;
        }
        take_entry_state(info, s, h);
      }
    }

    int wanted = _tov_generic_link_output_wanted(info, input, s);
    if (wanted < 0) _tov_abort_internal_error(kSource, 2239, "_tov_generic_final_link");
    if (!wanted) continue;
    // A symbol whose section has no place in the output is left out. in_section_list rejects a
    // null destination as well as an output section that has been unlinked. The static sections
    // are exempt because they are never placed in an output section.
    if (s->section && !tov_is_static_section(s->section) &&
        !in_section_list(output, s->section->destination_section))
      continue;
    if (!out.append(s)) return false;
    // Keeps output_one_global from adding the same entry a second time.
    if (h) generic(h)->written = true;
  }
  return true;
}

struct global_walk {
  tov *output;
  tov_link_info *info;
  output_symbols *out;
  // The result of the table traversal is not used, so a failure inside the walk comes back through
  // this field.
  bool ok;
};

bool output_one_global(tov_link_hash_entry *h, void *data) {
  auto *w = static_cast<global_walk *>(data);
  tov_generic_link_hash_entry *g = generic(h);
  if (g->written) return true;
  // Set before the strip tests, so from here on the mark means that the entry has been dealt with,
  // not that its symbol is in the table.
  g->written = true;
  if (w->info->strip_mode == 3 ||
      (w->info->strip_mode == 2 && !name_is_kept(w->info, h->root.string)))
    return true;
  // An output without symbols keeps none: nothing to make.
  if (!w->out->wanted) return true;
  // The symbol chosen from an input is reused when there is one. Otherwise a new one is made that
  // borrows its name from the entry, so the link table has to outlive the output's symbols.
  asymbol *s = g->output_symbol;
  if (!s) {
    s = w->output->target->new_symbol(w->output);
    if (!s) {
      w->ok = false;
      return false;
    }
    s->name = h->root.string;
    s->flags = 0;
  }
  // Sets section and value from the entry. An alias or warning entry is not followed here, so its
  // symbol keeps what it had.
  set_symbol_from_hash(s, h);
  s->flags |= TOV_SYM_GLOBAL;
  if (!w->out->append(s)) {
    w->ok = false;
    return false;
  }
  return true;
}

// The lowest set bit is shifted down to bit 0; a single run of ones plus one then shares no bit
// with the run. 0xff0 becomes 0xff, and 0xff & 0x100 is 0, so it passes. 0xf0f gives 0xf0f & 0xf10
// = 0xf00 and fails. Zero is handled first because counting its trailing zeros is undefined.
bool field_is_one_run(uint64_t mask) {
  if (mask == 0) return true;
  uint64_t m = mask >> __builtin_ctzll(mask);
  return (m & (m + 1)) == 0;
}

// Reads the relocations of every input section of the output sections once: checks that
// each lies within its section and names a symbol of the table, and, for a relocatable
// link, sizes the output relocation arrays. A bad relocation is reported through the
// link callbacks and fails the link before anything is written.
bool check_and_count_relocs(tov *output, tov_link_info *info) {
  // One scratch buffer serves all sections and only ever grows. It is owned here, so each early
  // return has to free it.
  const bool relocatable = info->output_kind == 2;
  // An output format without relocations gets no arrays; the indirect orders then
  // refuse a relocatable link of inputs that have relocations.
  const bool keeps_relocs = output->target->file_flags_mask & TOV_FILE_HAS_RELOCS;
  arelent **scratch = nullptr;
  long scratch_size = 0;
  for (asection *os = output->sections; os; os = os->next) {
    // Each explicit relocation order yields one output relocation, so these are counted before
    // those of the input sections.
    uint64_t total = relocatable ? _tov_count_reloc_link_orders(os->first_link_order) : 0;
    for (tov_link_order *o = os->first_link_order; o; o = o->next) {
      if (o->kind != TOV_LINK_ORDER_INDIRECT) continue;
      asection *in = o->input_section;
      if (!in || !(in->flags & TOV_SF_HAS_RELOCATIONS) || in->reloc_count == 0) continue;
      tov *input = in->owner;
      long size = tov_reloc_array_size(input, in);
      if (size < 0) {
        free(scratch);
        return false;
      }
      if (size > scratch_size) {
        free(scratch);
        scratch = static_cast<arelent **>(tov_malloc(static_cast<tov_size_type>(size)));
        if (!scratch) return false;
        scratch_size = size;
      }
      // The symbols must be read before the relocations, because tov_read_relocs is handed the
      // input's symbol table to tie them to.
      if (!_tov_generic_link_read_symbols(input)) {
        free(scratch);
        return false;
      }
      long count = tov_read_relocs(input, in, scratch, input->symbol_table);
      // The count must stay below the number of slots, which leaves one for the terminator. With
      // 8-byte pointers a size of 40 gives 5 slots, so 4 relocations pass and 5 are refused.
      if (count < 0 ||
          static_cast<unsigned long>(count) >= static_cast<unsigned long>(size) / sizeof *scratch) {
        free(scratch);
        // Only a count that is too large sets an error here. A negative one means the reader has
        // already failed, and its error is left alone.
        if (count >= 0) tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
      const unsigned opb = tov_file_target_byte_octets(input, in);
      for (long i = 0; i < count; ++i) {
        arelent *r = scratch[i];
        if (!r) break;
        // Compares slot addresses, as only the shared marker slot stands for an index outside the
        // table.
        if (r->symbol_slot == &_tov_bad_symbol_index_slot) {
          info->callbacks->error_message(
              "%X%P: %pB(%pA): relocation at offset %V names a symbol outside the symbol "
              "table\n",
              input, in, r->address);
          free(scratch);
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
        // The address is in target bytes and the size in octets. Dividing the size first means the
        // product in the second test is formed only for an address known to fit. With size 10 and
        // 2 octets per byte, address 6 exceeds 5 and is rejected at once, and a huge address
        // cannot wrap into range.
        if (r->howto && (r->address > in->size / opb ||
                         !_tov_reloc_offset_in_range(r->howto, input, in, r->address * opb))) {
          info->callbacks->error_message(
              "%X%P: %pB(%pA): relocation \"%pR\" at offset %V lies outside the section\n", input,
              in, r, r->address);
          free(scratch);
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
      }
      // The generic placement adds a value into one run of bits; a field split over
      // several runs (ARM MOVW/MOVT, Thumb branches) needs its back end's own routine.
      for (long i = 0; !relocatable && i < count; ++i) {
        arelent *r = scratch[i];
        if (!r) break;
        if (r->howto && !field_is_one_run(r->howto->field_mask)) {
          info->callbacks->error_message("%X%P: %pB(%pA): relocation \"%pR\" is not supported\n",
                                         input, in, r);
          free(scratch);
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
      }
      if (static_cast<unsigned long>(count) != in->reloc_count)
        _tov_assertion_failed(kSource, 1939);
      // Uses the count actually read and not the section header's reloc_count, so the array fits
      // what the reader delivers even when the two differ.
      total += static_cast<uint64_t>(count);
    }
    if (!relocatable) continue;
    // The total serves only as the array's capacity. The count restarts at zero and becomes the
    // next free index while the link orders are carried out.
    os->reloc_count = 0;
    if (total == 0 || !keeps_relocs) continue;
    if (total > UINT32_MAX) {
      free(scratch);
      tov_set_error(TOV_ERR_NO_MEMORY);
      return false;
    }
    // Allocated from the output's pool, so the array lives as long as the output file and is not
    // freed here.
    os->output_relocs = static_cast<arelent **>(tov_pool_alloc(output, total * sizeof(arelent *)));
    if (!os->output_relocs) {
      free(scratch);
      return false;
    }
    os->flags |= TOV_SF_HAS_RELOCATIONS;
  }
  free(scratch);
  return true;
}

}  // namespace

// The order of the passes matters. Input symbols come first and mark their entries as written, the
// global walk adds the rest, relocations are then checked and counted, and only after that are
// contents written. Relocation orders depend on both earlier results: the written marks and the
// sized arrays.
bool _tov_generic_final_link(tov *output, tov_link_info *info) {
  output->symbol_table = nullptr;
  output->symbol_count = 0;
  output_symbols out(output);

  for (asection *os = output->sections; os; os = os->next)
    for (tov_link_order *o = os->first_link_order; o; o = o->next)
      if (o->kind == TOV_LINK_ORDER_INDIRECT && o->input_section)
        o->input_section->link_pass_mark = 1;

  for (tov *input = info->input_files; input; input = input->link.next)
    if (!output_input_symbols(output, info, input, out)) return false;

  global_walk walk{output, info, &out, true};
  tov_link_hash_traverse(info->link_table, output_one_global, &walk);
  if (!walk.ok) return false;
  if (out.wanted) {
    // Adds the terminator, which symbol_count does not include.
    if (!out.append(nullptr)) return false;
    output->symbol_table = out.array;
    output->symbol_count = out.count;
  }

  if (!check_and_count_relocs(output, info)) return false;

  for (asection *os = output->sections; os; os = os->next) {
    for (tov_link_order *o = os->first_link_order; o; o = o->next) {
      bool ok;
      switch (o->kind) {
        // Relocation orders have to be caught here, because _tov_default_link_order aborts on
        // them.
        case TOV_LINK_ORDER_SECTION_RELOC:
        case TOV_LINK_ORDER_SYMBOL_RELOC:
          ok = _tov_generic_reloc_link_order(output, info, os, o);
          break;
        case TOV_LINK_ORDER_INDIRECT:
          // The last argument says that the symbols already carry their final definitions from
          // output_input_symbols, so they are not looked up again.
          ok = _tov_default_indirect_link_order(output, info, os, o, true);
          break;
        default:
          ok = _tov_default_link_order(output, info, os, o);
          break;
      }
      if (!ok) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Link orders

tov_link_order *tov_new_link_order(tov *output, asection *section) {
  // Zeroed memory from the output's pool, so the caller fills in only the fields its kind of order
  // needs. The order goes to the tail of the list, which makes creation order the order of
  // processing. On failure the list is unchanged.
  auto *order = static_cast<tov_link_order *>(tov_pool_zalloc(output, sizeof(tov_link_order)));
  if (!order) return nullptr;
  if (section->last_link_order)
    section->last_link_order->next = order;
  else
    section->first_link_order = order;
  section->last_link_order = order;
  return order;
}

// check_and_count_relocs reserves one array slot for each order counted here, so this condition
// must match the kinds that _tov_generic_final_link sends to _tov_generic_reloc_link_order.
unsigned _tov_count_reloc_link_orders(tov_link_order *first) {
  unsigned count = 0;
  for (tov_link_order *o = first; o; o = o->next)
    if (o->kind == TOV_LINK_ORDER_SECTION_RELOC || o->kind == TOV_LINK_ORDER_SYMBOL_RELOC) ++count;
  return count;
}

// Turns one relocation order into an output relocation. It may run only in a relocatable link and
// after check_and_count_relocs has allocated the section's array; otherwise it aborts.
bool _tov_generic_reloc_link_order(tov *output, tov_link_info *info, asection *output_section,
                                   tov_link_order *order) {
  if (info->output_kind != 2)
    _tov_abort_internal_error(kSource, 2382, "_tov_generic_reloc_link_order");
  if (!output_section->output_relocs)
    _tov_abort_internal_error(kSource, 2384, "_tov_generic_reloc_link_order");

  auto *r = static_cast<arelent *>(tov_pool_zalloc(output, sizeof(arelent)));
  if (!r) return false;
  r->address = order->offset;
  r->howto = tov_reloc_howto_by_code(output, order->reloc->code);
  if (!r->howto) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }

  if (order->kind == TOV_LINK_ORDER_SECTION_RELOC) {
    // The relocation refers to the slot that holds the symbol and not to the symbol itself, so
    // here it points into the section record.
    r->symbol_slot = &order->reloc->section->symbol;
  } else {
    tov_link_hash_entry *h =
        tov_link_hash_lookup_honouring_wrap(output, info, order->reloc->name, false, false, true);
    // A name without an entry, or one the symbol passes have not dealt with, has nothing to point
    // at. It is reported through the callback and the link fails.
    if (!h || !generic(h)->written) {
      info->callbacks->orphan_reloc_order(info, order->reloc->name, nullptr, nullptr, 0);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    r->symbol_slot = &generic(h)->output_symbol;
  }

  // Some formats keep the addend in the relocation record and others in the section's bytes. For
  // the second kind the value is encoded into a zeroed buffer, written at the relocated place, and
  // the record's own addend becomes 0.
  if (!r->howto->addend_in_contents) {
    r->addend = order->reloc->addend;
  } else {
    const unsigned size = r->howto->size_bytes;
    tov_byte buffer[8] = {};
    // The buffer holds 8 bytes, so a wider relocation field must stop here, before the span is
    // made from it.
    if (size > sizeof buffer)
      _tov_abort_internal_error(kSource, 2445, "_tov_generic_reloc_link_order");
    tov_reloc_status_type status = _tov_relocate_contents(r->howto, output, order->reloc->addend,
                                                          std::span<tov_byte>(buffer, size), 0);
    // An overflow is only reported. The truncated field is still written and the relocation still
    // added, which leaves the callback to decide what becomes of the link.
    if (status == TOV_RELOC_STATUS_OVERFLOW) {
      const char *name = order->kind == TOV_LINK_ORDER_SECTION_RELOC ? order->reloc->section->name
                                                                     : order->reloc->name;
      info->callbacks->reloc_value_overflow(info, nullptr, name, r->howto->name,
                                            order->reloc->addend, nullptr, nullptr, 0);
    } else if (status != TOV_RELOC_STATUS_OK) {
      _tov_abort_internal_error(kSource, 2445, "_tov_generic_reloc_link_order");
    }
    // Order offsets count target bytes while file positions count octets: offset 6 with 2 octets
    // per byte is written at 12.
    file_ptr at =
        static_cast<file_ptr>(order->offset * tov_file_target_byte_octets(output, output_section));
    if (!tov_set_section_contents(output, output_section, buffer, at, size)) return false;
    r->addend = 0;
  }

  // The count is also the next free index. The array has room because check_and_count_relocs
  // counted this order in its total.
  output_section->output_relocs[output_section->reloc_count++] = r;
  return true;
}

// Copies one input section into its place in the output, with its relocations applied or, in a
// relocatable link, carried over. With generic_link false the input's symbols are first brought up
// to date from the link table.
bool _tov_default_indirect_link_order(tov *output, tov_link_info *info, asection *output_section,
                                      tov_link_order *order, bool generic_link) {
  asection *input_section = order->input_section;
  if (!(output_section->flags & TOV_SF_FILE_DATA)) _tov_assertion_failed(kSource, 2595);
  // Empty sections are exempt from these consistency checks, since they write nothing and their
  // placement has no effect.
  if (input_section->size != 0) {
    if (input_section->destination_section != output_section) _tov_assertion_failed(kSource, 2602);
    if (input_section->offset_in_destination != order->offset) _tov_assertion_failed(kSource, 2603);
    if (input_section->size != order->size) _tov_assertion_failed(kSource, 2604);
  }
  if (input_section->size == 0) return true;
  tov *input = input_section->owner;

  // A null array here means the output format keeps no relocations. The link is refused because
  // copying the contents alone would lose them.
  if (info->output_kind == 2 && input_section->reloc_count != 0 && !output_section->output_relocs) {
    _tov_report_message("attempt to do relocatable link with %s input and %s output",
                        input->target->name, output->target->name);
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }

  // Reached through _tov_default_link_order, where no generic symbol pass has run for this input.
  // Relocating reads section and value from the symbols, so they must take the entries'
  // definitions first.
  if (!generic_link) {
    if (!_tov_generic_link_read_symbols(input)) return false;
    for (uint32_t i = 0; input->symbol_table && i < input->symbol_count; ++i) {
      asymbol *s = input->symbol_table[i];
      if (!s) break;
      if (!takes_part(s)) continue;
      tov_link_hash_entry *h;
      if (s->user_data.p)
        h = static_cast<tov_link_hash_entry *>(s->user_data.p);
      else if (s->section == &tov_und_section)
        h = tov_link_hash_lookup_honouring_wrap(input, info, s->name, false, false, true);
      else
        h = tov_link_hash_lookup(info->link_table, s->name, false, false, true);
      if (h) set_symbol_from_hash(s, h);
    }
  }

  const unsigned opb = tov_file_target_byte_octets(output, output_section);
  file_ptr at = static_cast<file_ptr>(input_section->offset_in_destination * opb);
  // A size mismatch is only asserted above, so the smaller of the two sizes limits how much is
  // written.
  tov_size_type size = std::min(order->size, input_section->size);

  // The contents of a group section that was not made by the linker are taken from the output
  // section itself instead of being copied from the input.
  if ((output_section->flags & TOV_SF_GROUP) && !(output_section->flags & TOV_SF_MADE_BY_LINKER)) {
    if (!output->writing_started) {
      static const tov_byte nothing = 0;
      // A write of zero octets makes the format start its output, after which the section's
      // contents are expected to be in place.
      if (!tov_set_section_contents(output, output_section, &nothing, 0, 0)) return false;
    }
    if (!output_section->contents) _tov_assertion_failed(kSource, 2687);
    if (input_section->offset_in_destination != 0) _tov_assertion_failed(kSource, 2688);
    // The assertion above reports and carries on, so a missing buffer still has to end the routine
    // here.
    if (!output_section->contents) return false;
    return tov_set_section_contents(output, output_section, output_section->contents, at, size);
  }

  // No buffer is passed in, so the returned contents are owned here and freed after the write.
  tov_byte *contents = tov_relocated_contents_for_order(
      output, info, order, nullptr, info->output_kind == 2, input->symbol_table);
  if (!contents) return false;
  bool ok = tov_set_section_contents(output, output_section, contents, at, size);
  free(contents);
  return ok;
}

namespace {

// The bytes come from one of three places: the architecture's own filler, the order's pattern
// repeated, or the order's pattern used directly. The first two are allocated and freed here.
bool fill_link_order(tov *output, tov_link_info *info, asection *section, tov_link_order *order) {
  if (!(section->flags & TOV_SF_FILE_DATA)) _tov_assertion_failed(kSource, 2533);
  tov_size_type size = order->size;
  if (size == 0) return true;
  tov_byte *pattern;
  bool built = true;
  if (order->fill_size == 0) {
    const tov_arch_record *arch = tov_file_arch_record(output);
    // The filler depends on whether the section holds code, because padding between instructions
    // may need to be executable.
    pattern = arch->fill_pattern(size, info->fill_option, section->flags & TOV_SF_CODE);
  } else if (order->fill_size < size) {
    pattern = static_cast<tov_byte *>(tov_malloc(size));
    if (pattern) {
      // The last copy is cut to what remains. A 4-byte pattern over 10 bytes is copied as 4, 4 and
      // 2.
      for (tov_size_type done = 0; done < size; done += order->fill_size)
        memcpy(pattern + done, order->fill, std::min<tov_size_type>(order->fill_size, size - done));
    }
  } else {
    // The pattern already covers the whole range, so its first size bytes are written straight
    // from the order. It still belongs to the order, and built keeps it from being freed.
    pattern = order->fill;
    built = false;
  }
  if (!pattern) return false;
  file_ptr at = static_cast<file_ptr>(order->offset * tov_file_target_byte_octets(output, section));
  bool ok = tov_set_section_contents(output, section, pattern, at, size);
  if (built) free(pattern);
  return ok;
}

}  // namespace

// Handles the orders that need no knowledge of the format. Relocation orders are not among them
// and end in the abort.
bool _tov_default_link_order(tov *output, tov_link_info *info, asection *section,
                             tov_link_order *order) {
  switch (order->kind) {
    case TOV_LINK_ORDER_INDIRECT:
      return _tov_default_indirect_link_order(output, info, section, order, false);
    case TOV_LINK_ORDER_DATA:
      return fill_link_order(output, info, section, order);
    default:
      _tov_abort_internal_error(kSource, 2510, "_tov_default_link_order");
  }
}

// Copies an entry's state into a symbol. Unlike take_entry_state it moves undefined symbols to the
// undefined section, does not follow chains, and only adds flags, so a weak bit set earlier
// survives a strong definition.
void set_symbol_from_hash(asymbol *s, tov_link_hash_entry *h) {
  switch (h->type) {
    case TOV_LINK_SYM_UNSEEN:
      // An entry that was neither defined nor referenced is accepted only for constructor symbols.
      // One that has a section is left alone, and one without becomes an absolute constructor
      // symbol of value 0.
      if (s->section) {
        if (!(s->flags & TOV_SYM_CONSTRUCTOR)) _tov_assertion_failed(kSource, 2277);
      } else {
        s->flags |= TOV_SYM_CONSTRUCTOR;
        s->section = &tov_abs_section;
        s->value = 0;
      }
      break;
    case TOV_LINK_SYM_UNDEFINED:
      s->section = &tov_und_section;
      s->value = 0;
      break;
    case TOV_LINK_SYM_WEAK_UNDEFINED:
      s->section = &tov_und_section;
      s->value = 0;
      s->flags |= TOV_SYM_WEAK;
      break;
    case TOV_LINK_SYM_DEFINED:
      s->section = h->def_section;
      s->value = h->def_value;
      break;
    case TOV_LINK_SYM_WEAK_DEFINED:
      s->section = h->def_section;
      s->value = h->def_value;
      s->flags |= TOV_SYM_WEAK;
      break;
    case TOV_LINK_SYM_COMMON:
      s->value = h->common_size;
      // A common section already chosen for the symbol is kept. Anything else is moved to the
      // general one, and only an undefined or missing section is expected there.
      if (!s->section || !is_common_section(s->section)) {
        if (s->section && s->section != &tov_und_section) _tov_assertion_failed(kSource, 2310);
        s->section = &tov_com_section;
      }
      break;
    // The entry holds no definition of its own, so the symbol stays as it is.
    case TOV_LINK_SYM_ALIAS:
    case TOV_LINK_SYM_WARNING_WRAPPER:
      break;
    default:
      _tov_abort_internal_error(kSource, 2270, "set_symbol_from_hash");
  }
}

// ---------------------------------------------------------------------------------------
// Already-linked sections

namespace {

// One table for the whole process, shared by the already-linked routines below. Two links must not
// use it at the same time.
tov_hash_table linked_once_table;
bool linked_once_ready = false;

// The first argument is ignored, and the entry's root is returned as the table's record. Lookup
// and traversal cast that pointer back, which requires root to stay the first member.
tov_hash_entry *new_linked_once_entry(tov_hash_entry *, tov_hash_table *table, const char *name) {
  // A new entry every time, from the table's pool, with an empty list.
  auto *e =
      static_cast<tov_linked_once_entry *>(tov_hash_allocate(table, sizeof(tov_linked_once_entry)));
  if (!e) return nullptr;
  if (!tov_hash_default_entry_ctor(&e->root, table, name)) return nullptr;
  // An empty list tells _tov_generic_link_dedup_section that the name is seen for the first time.
  e->first = nullptr;
  return &e->root;
}

}  // namespace

// Calling this again throws away the previous table with all its entries, so entry pointers from
// an earlier link must not be kept across it.
bool tov_already_linked_table_init() {
  if (linked_once_ready) tov_already_linked_table_free();
  linked_once_ready = tov_hash_table_init_sized(&linked_once_table, new_linked_once_entry,
                                                sizeof(tov_linked_once_entry), 42);
  return linked_once_ready;
}

void tov_already_linked_table_free() {
  if (!linked_once_ready) return;
  tov_hash_table_destroy(&linked_once_table);
  linked_once_ready = false;
}

// Creates the table on first use and the entry when the name is new. A null result therefore means
// failure and not an unknown name.
tov_linked_once_entry *tov_already_linked_table_lookup(const char *name) {
  if (!linked_once_ready && !tov_already_linked_table_init()) return nullptr;
  return reinterpret_cast<tov_linked_once_entry *>(
      tov_hash_lookup(&linked_once_table, name, true, false));
}

// The record comes from the table's pool and is released with the table. It goes to the front of
// the list, so entry->first is the section added last.
bool tov_already_linked_table_add(tov_linked_once_entry *entry, asection *section) {
  auto *l = static_cast<tov_linked_once_section *>(
      tov_hash_allocate(&linked_once_table, sizeof(tov_linked_once_section)));
  if (!l) return false;
  l->section = section;
  l->next = entry->first;
  entry->first = l;
  return true;
}

namespace {
// Carries the caller's function and data through the hash traversal, whose callback takes plain
// hash entries.
struct linked_once_walk {
  bool (*function)(tov_linked_once_entry *, void *);
  void *data;
};
bool visit_linked_once(tov_hash_entry *h, void *p) {
  auto *w = static_cast<linked_once_walk *>(p);
  return w->function(reinterpret_cast<tov_linked_once_entry *>(h), w->data);
}
}  // namespace

void tov_already_linked_table_traverse(bool (*function)(tov_linked_once_entry *, void *),
                                       void *data) {
  if (!linked_once_ready) return;
  linked_once_walk w{function, data};
  tov_hash_traverse(&linked_once_table, visit_linked_once, &w);
}

// Returns true when the new section is dropped in favour of the kept one, and false when it takes
// over. The duplicate rule mainly decides which differences are reported; a reported difference
// does not stop the section from being dropped.
bool _tov_handle_duplicate_section(asection *section, tov_linked_once_section *kept,
                                   tov_link_info *info) {
  asection *old = kept->section;
  const unsigned rule = (section->flags & TOV_SF_DUPLICATE_RULE) >> TOV_SF_DUPLICATE_RULE_SHIFT;
  const tov_link_callbacks *cb = info->callbacks;
  switch (rule) {
    case 0:
      // The kept section came from a plugin placeholder and the new one from a link-time
      // optimisation input, so the new one replaces it in the list and false lets it be linked.
      if (section->owner->lto_related_input && (old->owner->flags & TOV_FILE_PLUGIN_PLACEHOLDER)) {
        kept->section = section;
        return false;
      }
      break;
    case 1:
      cb->error_message("%pB: ignoring duplicate section `%pA'\n", section->owner, section);
      break;
    case 2:
    case 3:
      // A placeholder stands in for code not yet generated, so comparing its size or contents
      // would only give false warnings.
      if (old->owner->flags & TOV_FILE_PLUGIN_PLACEHOLDER) break;
      // Differing sizes settle the matter without reading anything. The break also ensures that
      // memcmp below runs over buffers of equal length.
      if (section->size != old->size) {
        cb->error_message("%pB: duplicate section `%pA' has different size\n", section->owner,
                          section);
        break;
      }
      // Contents are read only if at least one side has data in its file. If just one has, the
      // other is reported as unreadable and no comparison is made.
      if (rule == 3 && section->size != 0 && ((section->flags | old->flags) & TOV_SF_FILE_DATA)) {
        // Both start as null so that the two free calls are harmless when a section was not read.
        tov_byte *mine = nullptr, *theirs = nullptr;
        bool have_mine = (section->flags & TOV_SF_FILE_DATA) &&
                         tov_malloc_and_get_section(section->owner, section, &mine);
        if (!have_mine)
          cb->error_message("%pB: could not read contents of section `%pA'\n", section->owner,
                            section);
        bool have_theirs =
            (old->flags & TOV_SF_FILE_DATA) && tov_malloc_and_get_section(old->owner, old, &theirs);
        if (!have_theirs)
          cb->error_message("%pB: could not read contents of section `%pA'\n", old->owner, old);
        if (have_mine && have_theirs && memcmp(mine, theirs, section->size) != 0)
          cb->error_message("%pB: duplicate section `%pA' has different contents\n", section->owner,
                            section);
        free(mine);
        free(theirs);
      }
      break;
  }
  // Pointing the destination at the absolute section takes the duplicate out of the output, and
  // replacement records which section stands for it.
  section->destination_section = &tov_abs_section;
  section->replacement = old;
  return true;
}

// Matches link-once sections by name alone and leaves group sections out. The first section of a
// name is recorded and linked, and later ones go to _tov_handle_duplicate_section. False means
// that the section stays in the link.
bool _tov_generic_link_dedup_section(tov *, asection *section, tov_link_info *info) {
  if (!(section->flags & TOV_SF_LINKED_ONCE) || (section->flags & TOV_SF_GROUP)) return false;
  tov_linked_once_entry *entry = tov_already_linked_table_lookup(section->name);
  if (!entry) {
    info->callbacks->error_message("%F%P: already_linked_table: %E\n");
    return false;
  }
  if (entry->first) return _tov_handle_duplicate_section(section, entry->first, info);
  if (!tov_already_linked_table_add(entry, section))
    info->callbacks->error_message("%F%P: already_linked_table: %E\n");
  return false;
}

// ---------------------------------------------------------------------------------------
// Removed output sections

namespace {

// Both tests are needed: a section may be flagged for removal while still listed, or be unlinked
// already.
bool survives(const tov *output, const asection *s) {
  return !(s->flags & TOV_SF_REMOVED_FROM_OUTPUT) && in_section_list(output, s);
}

bool differs(const asection *a, const asection *b, flagword mask) {
  return ((a->flags ^ b->flags) & mask) != 0;
}

}  // namespace

// Picks the nearest survivor on each side and then decides between them by memory placement, write
// protection, code and finally address. At each step the first property in which the two differ
// settles the choice.
asection *_tov_closest_surviving_section(tov *output, asection *removed, tov_vma address) {
  asection *prev = removed->prev;
  while (prev && !survives(output, prev)) prev = prev->prev;
  // The forward search starts from prev, or from the head of the list, and not from removed->next,
  // because the neighbours may have changed since the section was unlinked.
  asection *next = prev ? prev->next : output->sections;
  while (next && !survives(output, next)) next = next->next;
  if (!prev && !next) return &tov_abs_section;
  if (!prev) return next;
  if (!next) return prev;

  constexpr flagword kPlacement = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_THREAD_LOCAL;
  if (differs(prev, next, kPlacement)) {
    // next is chosen only when it matches the removed section in memory use and thread-local
    // storage and is not an unloaded section standing against a loaded prev. The removed section's
    // own loaded flag is not consulted.
    if (differs(next, removed, TOV_SF_OCCUPIES_MEMORY | TOV_SF_THREAD_LOCAL) ||
        ((prev->flags & TOV_SF_LOADED) && !(next->flags & TOV_SF_LOADED)))
      return prev;
    return next;
  }
  if (differs(prev, next, TOV_SF_READ_ONLY))
    return differs(next, removed, TOV_SF_READ_ONLY) ? prev : next;
  if (differs(prev, next, TOV_SF_CODE)) return differs(next, removed, TOV_SF_CODE) ? prev : next;
  // The two are alike in all tested flags, so the address decides. With next at 0x2000, address
  // 0x1ff8 goes to prev and 0x2000 to next.
  return address < next->virtual_address ? prev : next;
}

namespace {

struct removed_walk {
  tov *output;
};

// Moves one definition from a removed output section to a surviving one without changing its
// address. Undefined, common and alias entries have no section to move from and are passed over.
bool move_out_of_removed(tov_link_hash_entry *h, void *data) {
  tov *output = static_cast<removed_walk *>(data)->output;
  if (h->type != TOV_LINK_SYM_DEFINED && h->type != TOV_LINK_SYM_WEAK_DEFINED) return true;
  asection *in = h->def_section;
  asection *os = in ? in->destination_section : nullptr;
  if (!os || !(os->flags & TOV_SF_REMOVED_FROM_OUTPUT) || in_section_list(output, os)) return true;
  // Builds the full address and then makes it relative to the new section. Value 0x10 at offset
  // 0x20 in a section at 0x1000 is 0x1030, which becomes 0x830 against a section at 0x800.
  tov_vma value = h->def_value + in->offset_in_destination + os->virtual_address;
  asection *kept = _tov_closest_surviving_section(output, os, value);
  h->def_value = value - kept->virtual_address;
  h->def_section = kept;
  return true;
}

}  // namespace

// Needs final section addresses, and must run before the output symbols take their values from the
// entries, or they would still name the removed sections.
void _tov_fix_symbols_in_removed_sections(tov *output, tov_link_info *info) {
  removed_walk w{output};
  tov_link_hash_traverse(info->link_table, move_out_of_removed, &w);
}

// ---------------------------------------------------------------------------------------
// Commons and section start symbols

bool _tov_generic_allocate_common(tov *output, tov_link_info *, tov_link_hash_entry *h) {
  // An entry that is no longer common is left untouched. The assertion reports it, and true lets
  // the link go on.
  if (h->type != TOV_LINK_SYM_COMMON) {
    _tov_assertion_failed(kSource, 3146);
    return true;
  }
  tov_link_common_info *common = h->common;
  tov_size_type size = h->common_size;
  asection *section = common->section;
  uint32_t power = common->align_log2;
  tov_size_type alignment = 1;
  // A power of 0 means no alignment and skips the scaling by octets per byte.
  if (power != 0) {
    unsigned opb = tov_file_target_byte_octets(output, section);
    // Power 3 with 1 octet per byte gives 8. A power of 63 or more gives 0 instead of an oversized
    // shift, which is reported below and replaced by 1 so that the division cannot be by zero.
    alignment = power < 63 ? tov_size_type{opb} << power : 0;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
      _tov_assertion_failed(kSource, 3160);
      if (alignment == 0) alignment = 1;
    }
  }
  // Rounds the section's end up to the alignment. Size 13 with alignment 8 gives (13 + 7) / 8 * 8
  // = 16; a symbol of size 4 is then placed at 16 and the section ends at 20.
  tov_size_type at = (section->size + alignment - 1) / alignment * alignment;
  section->size = at;
  // The section's alignment is only ever raised, so symbols placed earlier keep theirs.
  if (section->align_log2 < power) section->align_log2 = power;
  h->type = TOV_LINK_SYM_DEFINED;
  h->def_section = section;
  h->def_value = at;
  section->size += size;
  section->flags |= TOV_SF_OCCUPIES_MEMORY;
  // The section now takes up memory but has nothing in the file, and its symbols are ordinary
  // definitions instead of commons.
  section->flags &= ~(TOV_SF_COMMON_SYMBOLS | TOV_SF_FILE_DATA | TOV_SF_LOADED);
  return true;
}

// Defines a symbol at the start of a section, but only if some input refers to it and nothing
// defines it. The lookup does not create an entry, and a null result means there was nothing to
// define.
tov_link_hash_entry *_tov_generic_section_bound_symbol(tov_link_info *info, const char *name,
                                                       asection *section) {
  tov_link_hash_entry *h = tov_link_hash_lookup(info->link_table, name, false, false, true);
  if (!h || (h->link_flags & TOV_LINK_LINKER_DEFINED)) return nullptr;
  if (h->type != TOV_LINK_SYM_UNDEFINED && h->type != TOV_LINK_SYM_WEAK_UNDEFINED) return nullptr;
  h->type = TOV_LINK_SYM_DEFINED;
  h->def_section = section;
  h->def_value = 0;
  return h;
}

// ---------------------------------------------------------------------------------------
// Version scripts

tov_version_pattern *tov_version_match_wildcard(tov_version_pattern *list,
                                                tov_version_pattern *previous, const char *name) {
  // Works as an iterator: a null previous starts at the head, and passing the last match back
  // continues after it. Literal patterns are compared exactly and the others as file name
  // patterns, where 0 means a match.
  for (tov_version_pattern *p = previous ? previous->next : list; p; p = p->next) {
    if (!p->pattern) continue;
    bool match = (p->flags & TOV_VERSION_LITERAL) ? strcmp(p->pattern, name) == 0
                                                  : sup::fnmatch(p->pattern, name, 0) == 0;
    if (match) return p;
  }
  return nullptr;
}

namespace {

// The matches of one lookup so far, in the order the nodes are visited.
struct version_walk {
  // A bare "*" is kept apart from more specific patterns because it is the weakest match,
  // whichever node it comes from. Within each field a later match overwrites an earlier one.
  tov_version_tree *global = nullptr, *star_global = nullptr;
  tov_version_tree *local = nullptr, *star_local = nullptr;
  tov_version_tree *symbol_version = nullptr;

  // A global pattern of node t matched; true when the walk ends there (a literal).
  bool global_match(tov_version_tree *t, tov_version_pattern *p) {
    p->flags |= TOV_VERSION_USED;
    if ((p->flags & TOV_VERSION_LITERAL) || strcmp(p->pattern, "*") != 0)
      global = t;
    else
      star_global = t;
    // Remembered so that result can tell the caller to hide the symbol when this node is the one
    // chosen.
    if (p->flags & TOV_VERSION_SYMBOL_VERSION) symbol_version = t;
    return p->flags & TOV_VERSION_LITERAL;
  }
  // A local pattern matched; a literal one outweighs every global match and ends the walk.
  bool local_match(tov_version_tree *t, tov_version_pattern *p) {
    if ((p->flags & TOV_VERSION_LITERAL) || strcmp(p->pattern, "*") != 0)
      local = t;
    else
      star_local = t;
    if (!(p->flags & TOV_VERSION_LITERAL)) return false;
    // Forgetting the global matches makes result fall through to the local one, even if an earlier
    // node had matched globally.
    global = star_global = nullptr;
    return true;
  }
  // Every pattern of node t through its match routine; true when the walk ends.
  bool visit(tov_version_tree *t, const char *name) {
    // Globals are tried before locals, so a name listed literally in both lists of one node comes
    // out as global. A node without a match routine takes no part.
    if (!t->match) return false;
    for (tov_version_pattern *p = t->globals ? t->match(t->globals, nullptr, name) : nullptr; p;
         p = t->match(t->globals, p, name))
      if (global_match(t, p)) return true;
    for (tov_version_pattern *p = t->locals ? t->match(t->locals, nullptr, name) : nullptr; p;
         p = t->match(t->locals, p, name))
      if (local_match(t, p)) return true;
    return false;
  }
  tov_version_tree *result(bool *hide) const {
    // A specific match of either kind rules out the global "*". With global "*" and local "foo*",
    // the name foo1 has no specific global, so candidate is null and the local node is returned as
    // hidden. With global "foo*" and local "*", the global node wins.
    tov_version_tree *candidate = (global || local) ? global : star_global;
    if (candidate) {
      *hide = candidate == symbol_version;
      return candidate;
    }
    if (local) {
      *hide = true;
      return local;
    }
    if (star_local) {
      *hide = true;
      return star_local;
    }
    // Nothing matched, and *hide is left as the caller set it.
    return nullptr;
  }
};

// A pattern other than a literal one of an indexed node, with its place in its list.
struct indexed_pattern {
  tov_version_pattern *pattern;
  // Counts each element of the list, literal and empty ones included, so it can be compared
  // directly with the positions stored in a literal_entry.
  uint32_t position;
};

// A node the index cannot answer for alone: one with patterns that are not literal, or
// with a match routine of its own (then `own_match` and no pattern arrays).
struct scanned_node {
  tov_version_tree *node;
  uint32_t ordinal;  // place in the tree
  bool own_match;
  uint32_t global_count, local_count;
  indexed_pattern *globals, *locals;  // the non-literal patterns, in list order
};

// A literally named symbol: the first node naming it, and there the place of the first
// literal global and local pattern of the name (kNone: none).
struct literal_entry {
  // Must stay the first member, because hash lookups return this record and the code casts it
  // back.
  tov_hash_entry root;
  tov_version_tree *node;
  uint32_t ordinal;
  uint32_t global_position, local_position;
  tov_version_pattern *global, *local;
  uint32_t node_scan;  // the node's place among the scanned nodes, kNone when not there
};

// The largest value, so it also works as "no limit" in the position and ordinal comparisons.
constexpr uint32_t kNone = ~uint32_t{0};

}  // namespace

struct tov_version_index {
  tov_hash_table names;  // literal_entry records; the arrays below come from its pool
  scanned_node *scanned;
  uint32_t scanned_count;
  tov_version_tree *last;  // the last node indexed; later ones are tried one by one
};

namespace {

tov_hash_entry *new_literal_entry(tov_hash_entry *entry, tov_hash_table *table, const char *) {
  if (!entry)
    entry = static_cast<tov_hash_entry *>(tov_hash_allocate(table, sizeof(literal_entry)));
  if (entry) {
    auto *e = reinterpret_cast<literal_entry *>(entry);
    e->node = nullptr;
    // All positions start as kNone, which index_list relies on to recognise the first literal
    // pattern of a name.
    e->ordinal = e->global_position = e->local_position = e->node_scan = kNone;
    e->global = e->local = nullptr;
  }
  return entry;
}

// Only the wildcard routine's behaviour is reproduced by the index. A node with any other routine
// has to be asked directly.
bool indexable(const tov_version_tree *t) { return t->match == tov_version_match_wildcard; }

// Collects the non-literal patterns of one list and enters its literal ones.
bool index_list(tov_version_index *x, tov_version_tree *t, uint32_t ordinal, bool global,
                indexed_pattern **out, uint32_t *count) {
  // Two passes: the first counts the non-literal patterns so that one array of the right size can
  // be taken from the table's pool, and the second fills it.
  uint32_t others = 0;
  for (tov_version_pattern *p = global ? t->globals : t->locals; p; p = p->next)
    if (p->pattern && !(p->flags & TOV_VERSION_LITERAL)) ++others;
  *count = others;
  *out = nullptr;
  if (others) {
    *out = static_cast<indexed_pattern *>(
        tov_hash_allocate(&x->names, static_cast<unsigned>(others * sizeof(indexed_pattern))));
    if (!*out) return false;
  }
  uint32_t position = 0, k = 0;
  for (tov_version_pattern *p = global ? t->globals : t->locals; p; p = p->next, ++position) {
    if (!p->pattern) continue;
    if (!(p->flags & TOV_VERSION_LITERAL)) {
      (*out)[k++] = {p, position};
      continue;
    }
    auto *e =
        reinterpret_cast<literal_entry *>(tov_hash_lookup(&x->names, p->pattern, true, false));
    if (!e) return false;
    if (e->node && e->node != t) continue;  // an earlier node names it first
    e->node = t;
    e->ordinal = ordinal;
    // Only the first literal of a name in each list is recorded, because a plain walk would end at
    // it and never reach a repeat.
    uint32_t &at = global ? e->global_position : e->local_position;
    if (at == kNone) {
      at = position;
      (global ? e->global : e->local) = p;
    }
  }
  return true;
}

// The non-literal patterns of a list before `limit` (kNone: all) that match the name, in
// list order; such matches never end the walk.
void try_others(version_walk &w, tov_version_tree *t, const indexed_pattern *list, uint32_t count,
                uint32_t limit, bool global, const char *name) {
  // Positions rise along the array, so the loop can stop at the limit. For a list of "f*", literal
  // "foo" and "*o", the name foo has limit 1 and only "f*" is tried, just as in a plain walk.
  for (uint32_t i = 0; i < count && list[i].position < limit; ++i)
    if (sup::fnmatch(list[i].pattern->pattern, name, 0) == 0) {
      if (global)
        w.global_match(t, list[i].pattern);
      else
        w.local_match(t, list[i].pattern);
    }
}

// An indexed node without a literal pattern of the name: its other patterns alone.
void visit_others(version_walk &w, const scanned_node &s, const char *name) {
  // Globals before locals, the same order as version_walk::visit, since the order decides which
  // match remains.
  try_others(w, s.node, s.globals, s.global_count, kNone, true, name);
  try_others(w, s.node, s.locals, s.local_count, kNone, false, name);
}

// The node that first names the symbol literally; the walk ends in it.
void visit_named(version_walk &w, const tov_version_index *x, const literal_entry *e,
                 const char *name) {
  // A node with only literal patterns has no scanned record. This empty one supplies zero counts,
  // so the loops below do nothing.
  static const scanned_node kLiteralOnly{};
  const scanned_node &s = e->node_scan == kNone ? kLiteralOnly : x->scanned[e->node_scan];
  // Patterns ahead of the literal one cannot change where the walk ends, but they still set the
  // used marks and may set symbol_version, which affects hiding.
  try_others(w, e->node, s.globals, s.global_count, e->global_position, true, name);
  // A literal global ends the walk before the node's locals are looked at.
  if (e->global) {
    w.global_match(e->node, e->global);
    return;
  }
  try_others(w, e->node, s.locals, s.local_count, e->local_position, false, name);
  // The entry's node has at least one literal of this name and it was not a global one, so local
  // is set here.
  w.local_match(e->node, e->local);
}

}  // namespace

// Builds an index that gives tov_version_for_symbol the same answers as walking the tree. It
// refers to the patterns of the tree, so they must stay unchanged and in place while the index
// exists.
bool tov_version_index_tree(tov_version_tree *first) {
  if (!first) return true;
  // Building again replaces the old index. It also leaves first->index null, so a failure further
  // down simply leaves lookups to walk the tree.
  tov_version_free_index(first);
  auto *x = static_cast<tov_version_index *>(tov_malloc(sizeof(tov_version_index)));
  if (!x) return false;
  tov_hash_table_init(&x->names, new_literal_entry, sizeof(literal_entry));
  x->scanned = nullptr;
  x->scanned_count = 0;
  x->last = nullptr;
  uint32_t scanned = 0;
  bool ok = true;
  // The nodes that need more than the index: counted first, so one array holds them.
  for (tov_version_tree *t = first; t; t = t->next) {
    if (!t->match) continue;
    bool others = !indexable(t);
    for (int list = 0; list < 2 && !others; ++list)
      for (tov_version_pattern *p = list ? t->locals : t->globals; p && !others; p = p->next)
        others = p->pattern && !(p->flags & TOV_VERSION_LITERAL);
    if (others) ++scanned;
  }
  if (scanned) {
    x->scanned = static_cast<scanned_node *>(
        tov_hash_allocate(&x->names, static_cast<unsigned>(scanned * sizeof(scanned_node))));
    ok = x->scanned != nullptr;
  }
  uint32_t ordinal = 0;
  for (tov_version_tree *t = first; ok && t; t = t->next, ++ordinal) {
    // Updated even for nodes without a match routine, so that lookups resume after the whole
    // indexed part.
    x->last = t;
    if (!t->match) continue;
    scanned_node s{t, ordinal, !indexable(t), 0, 0, nullptr, nullptr};
    if (!s.own_match)
      ok = index_list(x, t, ordinal, true, &s.globals, &s.global_count) &&
           index_list(x, t, ordinal, false, &s.locals, &s.local_count);
    // Records are added in tree order, which lets a lookup stop at the first ordinal past the one
    // it needs.
    if (ok && (s.own_match || s.global_count || s.local_count)) x->scanned[x->scanned_count++] = s;
  }
  if (!ok) {
    // The pattern arrays come from this table's pool, so destroying it releases whatever had been
    // built.
    tov_hash_table_destroy(&x->names);
    free(x);
    return false;
  }
  // Each named symbol learns where its node stands among the scanned ones.
  for (uint32_t i = 0; i < x->scanned_count; ++i) {
    const scanned_node &s = x->scanned[i];
    if (s.own_match) continue;
    for (int list = 0; list < 2; ++list)
      for (tov_version_pattern *p = list ? s.node->locals : s.node->globals; p; p = p->next) {
        if (!p->pattern || !(p->flags & TOV_VERSION_LITERAL)) continue;
        auto *e =
            reinterpret_cast<literal_entry *>(tov_hash_lookup(&x->names, p->pattern, false, false));
        // A name already claimed by an earlier node keeps that node's place.
        if (e && e->node == s.node) e->node_scan = i;
      }
  }
  // The index hangs on the first node, so lookups find it only when they start from the same node.
  first->index = x;
  return true;
}

// May be called with no tree or no index. Clearing the pointer makes a second call harmless.
void tov_version_free_index(tov_version_tree *first) {
  if (!first || !first->index) return;
  tov_hash_table_destroy(&first->index->names);
  free(first->index);
  first->index = nullptr;
}

// A plain walk ends at the first literal match. The index therefore scans only the nodes ahead of
// the one that names the symbol, then finishes there; without such a node it scans all of them and
// goes on to nodes added since indexing.
tov_version_tree *tov_version_for_symbol(tov_version_tree *first, const char *name, bool *hide) {
  version_walk w;
  tov_version_tree *rest = first;
  if (const tov_version_index *x = first ? first->index : nullptr) {
    auto *e = reinterpret_cast<const literal_entry *>(
        tov_hash_lookup(const_cast<tov_hash_table *>(&x->names), name, false, false));
    // Without a literal entry the limit is kNone and no node is cut off.
    const uint32_t stop_at = e ? e->ordinal : kNone;
    bool ended = false;
    for (uint32_t i = 0; i < x->scanned_count && x->scanned[i].ordinal < stop_at && !ended; ++i) {
      const scanned_node &s = x->scanned[i];
      // A node with its own routine can itself find a literal match, which ends the lookup before
      // the named node is reached.
      if (s.own_match)
        ended = w.visit(s.node, name);
      else
        visit_others(w, s, name);
    }
    if (!ended && e) {
      visit_named(w, x, e, name);
      ended = true;
    }
    // Nodes appended after the index was built are walked one by one, and only if nothing has
    // ended the lookup yet.
    rest = ended ? nullptr : x->last->next;
  }
  for (tov_version_tree *t = rest; t; t = t->next)
    if (w.visit(t, name)) break;
  return w.result(hide);
}

bool tov_symbol_hidden_by_version(tov_version_tree *first, const char *name) {
  // A symbol that no pattern matches counts as visible, because the lookup leaves this value
  // untouched.
  bool hide = false;
  tov_version_for_symbol(first, name, &hide);
  return hide;
}

// ---------------------------------------------------------------------------------------
// Checks and the small slot routines

bool tov_link_scan_relocs(tov *file, tov_link_info *info) {
  return file->target->link_scan_relocs(file, info);
}

// Only a direct clash of big and little endian fails. If either side states no byte order, the two
// are taken to agree.
bool _tov_generic_check_byte_order_agreement(tov *input, tov_link_info *info) {
  tov_byte_order in = input->target->data_endianness;
  tov_byte_order out = info->output_file->target->data_endianness;
  if (in == TOV_ORDER_BIG_ENDIAN && out == TOV_ORDER_LITTLE_ENDIAN) {
    _tov_report_message("%pB: compiled for a big endian system and target is little endian", input);
  } else if (in == TOV_ORDER_LITTLE_ENDIAN && out == TOV_ORDER_BIG_ENDIAN) {
    _tov_report_message("%pB: compiled for a little endian system and target is big endian", input);
  } else {
    return true;
  }
  tov_set_error(TOV_ERR_WRONG_FORMAT);
  return false;
}

// These four are neutral answers for formats that can link but have nothing to do in a slot. They
// set no error, unlike the _tov_nolink routines below.
bool _tov_generic_section_not_splittable(tov *, asection *) { return false; }
void _tov_generic_make_symbol_local(tov *, tov_link_info *, tov_link_hash_entry *) {}
bool _tov_generic_scan_relocs_noop(tov *, tov_link_info *) { return true; }
int _tov_zero_headers_size(tov *, tov_link_info *) { return 0; }

namespace {
template <class R>
R refuse(R value) {
  // Sets the error and hands back the failure value in one expression. The pointer routines name
  // the type explicitly, since a bare nullptr would be deduced as its own type.
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return value;
}
}  // namespace

// From here on come the slots of formats that cannot link: each routine that returns a value fails
// with TOV_ERR_INVALID_OPERATION.
bool _tov_nolink_relax_pass(tov *, asection *, tov_link_info *, bool *) { return refuse(false); }
tov_byte *_tov_nolink_relocated_contents(tov *, tov_link_info *, tov_link_order *, tov_byte *, bool,
                                         asymbol **) {
  return refuse<tov_byte *>(nullptr);
}
bool _tov_nolink_match_section_flags(tov_link_info *, section_flag_conditions *, asection *) {
  return refuse(false);
}
bool _tov_nolink_section_in_group(tov *, asection *) { return refuse(false); }
const char *_tov_nolink_group_signature(tov *, asection *) { return refuse<const char *>(nullptr); }
bool _tov_nolink_drop_group(tov *, asection *) { return refuse(false); }
tov_link_hash_table *_tov_nolink_new_link_table(tov *) {
  return refuse<tov_link_hash_table *>(nullptr);
}
// The two void routines have no way to report failure, so they do nothing and leave the error
// unset.
void _tov_nolink_symbols_only(asection *, tov_link_info *) {}
void _tov_nolink_copy_symbol_kind(tov *, tov_link_hash_entry *, tov_link_hash_entry *) {}
bool _tov_nolink_section_splittable(tov *, asection *) { return refuse(false); }
bool _tov_nolink_dedup_section(tov *, asection *, tov_link_info *) { return refuse(false); }
bool _tov_nolink_allocate_common(tov *, tov_link_info *, tov_link_hash_entry *) {
  return refuse(false);
}
tov_link_hash_entry *_tov_nolink_section_bound_symbol(tov_link_info *, const char *, asection *) {
  return refuse<tov_link_hash_entry *>(nullptr);
}
