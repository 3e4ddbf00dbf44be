// Secure-gateway veneers of ARMv8-M secure code. Non-secure code may enter secure code only
// at an SG instruction in a region the secure side marks as a gateway; the linker makes
// one 8-byte veneer per entry function there (SG, then B.W to the function), names it by
// the function and tells the non-secure side its address through an import library.
// Given the import library of an earlier link, the veneers it lists keep their places,
// so that non-secure code built against it keeps working; new veneers follow them.

#include "tov/arm/elf32-arm-cmse.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "tov/arm/elf32-arm-stubs.h"
#include "tov/cursor.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-internal.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/symbol.h"

namespace {

constexpr const char *kSource = "elf32-arm-cmse";
constexpr unsigned kTagCpuArch = 6;
constexpr unsigned kTagCpuArchProfile = 7;
constexpr uint32_t kArmv8mBase = 16;
constexpr uint32_t kProfileM = 'M';
constexpr unsigned char kSttFunc = 2;
// SG, as two equal halfwords: its word reads the same in either halfword order.
constexpr uint32_t kSgInstruction = 0xe97fe97f;
constexpr uint64_t kVeneerSize = 8;
// Marks a veneer whose offset is not fixed yet. Zero could not serve, since it is the valid offset
// of the first veneer. The entries that still hold this value at the end of
// elf32_arm_cmse_use_import_library are the new ones.
constexpr uint64_t kUnplaced = ~uint64_t{0};
constexpr const char kVeneerSection[] = ".gnu.sgstubs";
// No import library places a veneer this far into the section: a B.W reaches 16 MiB.
constexpr uint64_t kVeneerReach = uint64_t{1} << 24;

bool is_special(const char *name) {
  return name && strncmp(name, kCmseSpecialPrefix, kCmseSpecialPrefixLength) == 0;
}

bool is_defined(const tov_link_hash_entry &h) {
  return h.type == TOV_LINK_SYM_DEFINED || h.type == TOV_LINK_SYM_WEAK_DEFINED;
}

// Null gives false, so the result of a failed lookup can be passed straight in.
bool is_defined_function(elf_link_hash_entry *h) {
  return h && is_defined(h->root) && h->elf_type() == kSttFunc;
}

// A section counts only when it is mapped to a real output section. A static section, a missing
// destination, the absolute section as destination and the removed flag each rule it out.
bool in_output(const asection *s) {
  return s && !tov_is_static_section(s) && s->destination_section &&
         s->destination_section != &tov_abs_section && !(s->flags & TOV_SF_REMOVED_FROM_OUTPUT);
}

// With `create` false an unknown name gives null, which callers treat as an absent symbol; with it
// true, null is a failure. The result goes through elf_link_real_entry, so that callers test the
// entry it resolves to.
elf_link_hash_entry *lookup(tov_link_info *info, const char *name, bool create) {
  tov_link_hash_entry *h = tov_link_hash_lookup(info->link_table, name, create, create, true);
  return h ? elf_link_real_entry(elf_entry(h)) : nullptr;
}

// Makes the veneer of an entry function, or the slot of one that is gone (a null
// destination section).
elf32_arm_stub_entry *make_veneer(elf32_arm_link_table *table, const char *name,
                                  elf32_arm_link_entry *symbol, asection *section, tov_vma value) {
  // The group arguments are null because a gateway veneer serves no particular group of input
  // sections; the stub type alone selects the section.
  asection *veneers =
      elf32_arm_stub_section_for_group(nullptr, nullptr, table, ARM_STUB_CMSE_SECURE_GATEWAY);
  if (!veneers) return nullptr;
  // The stub table holds one gateway per function name. Filling an existing entry again would
  // overwrite its target, so a second request for a name is an assertion and yields null. The scan
  // must therefore meet each special symbol only once.
  if (tov_hash_lookup(&table->stub_hash, name, false, false)) {
    _tov_assertion_failed(kSource, __LINE__);
    return nullptr;
  }
  auto *stub = reinterpret_cast<elf32_arm_stub_entry *>(
      tov_hash_lookup(&table->stub_hash, name, true, true));
  if (!stub) {
    _tov_report_message("%pB: cannot create stub entry %s", table->output, name);
    return nullptr;
  }
  stub->section = veneers;
  stub->offset = kUnplaced;
  stub->group_section = nullptr;
  stub->target_section = section;
  stub->target_value = value;
  stub->stub_type = ARM_STUB_CMSE_SECURE_GATEWAY;
  stub->symbol = symbol;
  stub->branch_type = TARGET_STATE_THUMB;
  // Points at the hash entry's own string rather than at `name`, which belongs to the caller.
  stub->symbol_name = const_cast<char *>(stub->root.string);
  return stub;
}

// The names of a file's local symbols, collected only when a check needs them.
class LocalNames {
 public:
  LocalNames(tov *input, Elf_Internal_Shdr *symtab, const Elf_Internal_Sym *symbols, uint64_t count)
      : input_(input), symtab_(symtab), symbols_(symbols), count_(count) {}
  // The first call reads the whole range given to the constructor into the set; later calls only
  // search it. The symbol array is borrowed, so the first call must come before the caller frees
  // it.
  bool has(const char *name) {
    if (!made_) {
      made_ = true;
      for (uint64_t i = 0; i < count_; ++i)
        if (const char *n = tov_elf_section_string(input_, symtab_->sh_link,
                                                   static_cast<unsigned>(symbols_[i].st_name)))
          names_.insert(n);
    }
    return names_.count(name) != 0;
  }

 private:
  tov *input_;
  Elf_Internal_Shdr *symtab_;
  const Elf_Internal_Sym *symbols_;
  uint64_t count_;
  bool made_ = false;
  std::unordered_set<std::string> names_;
};

// One special symbol of `input`: true when it is sound (whether or not it got a veneer).
bool check_special(tov *input, tov_link_info *info, elf32_arm_link_table *table,
                   elf_link_hash_entry *special, const char *special_name, LocalNames &locals,
                   bool *changed) {
  // A bad special symbol does not end the check at once, so that a fault of the standard symbol is
  // reported in the same run.
  bool ok = true;
  if (!is_defined_function(special)) {
    _tov_report_message(
        "%pB: invalid special symbol `%s'; it must be a global or weak function symbol", input,
        special_name);
    ok = false;
  }
  // Skips the ten characters of the prefix within the same string: `__acle_se_foo` gives `foo`.
  const char *name = special_name + kCmseSpecialPrefixLength;
  elf_link_hash_entry *function = lookup(info, name, false);
  if (!is_defined_function(function)) {
    // A symbol of that name which is of the wrong kind, or local to this file, is invalid; it is
    // absent only when neither exists. The local names are asked last, so they are collected only
    // when the link table has no answer.
    if ((function && function->root.type != TOV_LINK_SYM_UNSEEN) || locals.has(name))
      _tov_report_message(
          "%pB: invalid standard symbol `%s'; it must be a global or weak function symbol", input,
          name);
    else
      _tov_report_message("%pB: absent standard symbol `%s'", input, name);
    return false;
  }
  if (!ok) return false;
  // The sections are compared before the values, because a value is an offset into its section and
  // equal offsets in two sections say nothing.
  asection *section = function->root.def_section;
  if (special->root.def_section != section) {
    _tov_report_message("%pB: `%s' and its special symbol are in different sections", input, name);
    return false;
  }
  // A special symbol elsewhere in the function is the compiler's business, not a gateway.
  if (special->root.def_value != function->root.def_value) return true;
  // Without a place in the output there is nothing for the veneer to branch to. The message is
  // given but the symbol still counts as sound, so the link does not fail for it.
  if (!in_output(section)) {
    _tov_report_message("%pB: entry function `%s' not output", input, name);
    return true;
  }
  if (function->size == 0) {
    _tov_report_message("%pB: entry function `%s' is empty", input, name);
    return false;
  }
  // The veneer is keyed by the function's plain name, not by the special one;
  // elf32_arm_cmse_use_import_library later finds it under the name that the library lists.
  if (!make_veneer(table, name, elf32_arm_entry(function), section, function->root.def_value))
    return false;
  *changed = true;
  return true;
}

// The first word of a function's code, or 0 when it cannot be read.
uint32_t first_word(elf_link_hash_entry *function) {
  asection *section = function->root.def_section;
  if (!section || tov_is_static_section(section) || !section->owner) return 0;
  tov_byte bytes[4];
  // The value is checked against the size first, then the rest is measured by subtraction, which
  // cannot wrap as adding 4 to a huge value could. With a size of 10 and a value of 8 only 2 bytes
  // remain, and the result is 0.
  if (function->root.def_value > section->size || section->size - function->root.def_value < 4 ||
      !tov_get_section_contents(section->owner, section, bytes,
                                static_cast<file_ptr>(function->root.def_value), 4))
    return 0;
  tov_io::ByteCursor c(bytes, sizeof bytes);
  const uint32_t word = c.u32();
  // Zero differs from the SG word, so a function that cannot be read is treated as one that is no
  // entry function.
  return c.ok() ? word : 0;
}

// Owns the pointer array, so that each early return of elf32_arm_cmse_use_import_library releases
// it. Copying is disabled because two owners would free the same array. The symbols it points to
// are not freed here.
struct ImportSymbols {
  asymbol **table = nullptr;
  long count = -1;
  ImportSymbols() = default;
  ImportSymbols(const ImportSymbols &) = delete;
  ImportSymbols &operator=(const ImportSymbols &) = delete;
  ~ImportSymbols() { free(table); }
};

}  // namespace

// Both tags are needed, because architecture numbers from 16 upwards are not confined to the M
// profile. A null output gives false.
bool elf32_arm_output_is_armv8m(tov *output) {
  return output &&
         tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArch) >= kArmv8mBase &&
         tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArchProfile) == kProfileM;
}

bool elf32_arm_cmse_scan_file(tov *input, tov_link_info *info, elf32_arm_link_table *table,
                              bool *changed) {
  elf_file_data *data = elf_file_data_of(input);
  if (!data) return true;
  Elf_Internal_Shdr *symtab = &data->symbol_table_header;
  const uint64_t count = symtab->sh_entsize ? symtab->sh_size / symtab->sh_entsize : 0;
  if (count == 0) return true;
  // In ELF, sh_info is the index of the first symbol that is not local; it is clamped so that the
  // local range cannot run past the table. With 12 symbols and an sh_info of 5, symbols 0 to 4 are
  // local, and symbol 7 uses sym_hashes[2].
  const uint64_t first_global = symtab->sh_info < count ? symtab->sh_info : count;
  Elf_Internal_Sym *symbols =
      tov_elf_get_elf_syms(input, symtab, static_cast<size_t>(count), 0, nullptr, nullptr, nullptr);
  if (!symbols) return false;
  const bool armv8m = elf32_arm_output_is_armv8m(table->output);
  bool ok = true, architecture_told = false;
  LocalNames locals(input, symtab, symbols, first_global);
  for (uint64_t i = 0; i < count; ++i) {
    const char *name =
        tov_elf_section_string(input, symtab->sh_link, static_cast<unsigned>(symbols[i].st_name));
    if (!is_special(name)) continue;
    // Told once for each file, with the first special symbol as the example; the scan goes on, so
    // the other checks still report their errors.
    if (!armv8m && !architecture_told) {
      _tov_report_message("%pB: special symbol `%s' only allowed for ARMv8-M architecture or later",
                          input, name);
      architecture_told = true;
      ok = false;
    }
    // Must come before the hash lookup below: a local symbol has no hash entry, and its index less
    // first_global would wrap around.
    if (i < first_global) {
      _tov_report_message(
          "%pB: invalid special symbol `%s'; it must be a global or weak function symbol", input,
          name);
      ok = false;
      continue;
    }
    elf_link_hash_entry *special = data->sym_hashes ? data->sym_hashes[i - first_global] : nullptr;
    if (special) special = elf_link_real_entry(special);
    if (!check_special(input, info, table, special, name, locals, changed)) ok = false;
  }
  // Freed only after the loop, since `locals` reads this array when it is first asked for a name.
  free(symbols);
  if (!ok) tov_set_error(TOV_ERR_BAD_VALUE);
  return ok;
}

bool elf32_arm_cmse_use_import_library(tov_link_info *info, elf32_arm_link_table *table,
                                       bool *changed) {
  tov *library = table->in_implib;
  if (!library) return true;
  if (!table->cmse_implib) {
    _tov_report_message("%pB: --in-implib only supported for Secure Gateway import libraries",
                        library);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  ImportSymbols symbols;
  const long bytes = library->target->symbol_array_size(library);
  if (bytes < 0) return false;
  symbols.table = static_cast<asymbol **>(tov_malloc(static_cast<tov_size_type>(bytes)));
  if (!symbols.table) return false;
  symbols.count = library->target->read_symbols(library, symbols.table);
  if (symbols.count < 0) return false;

  // Grows to the highest slot end seen rather than counting the symbols, so the order of the
  // library does not matter and gaps are kept. Offsets 16 and then 0 leave it at 24.
  table->new_cmse_stub_offset = 0;
  const asection *veneer_output = tov_lookup_section(table->output, kVeneerSection);
  // The library gives absolute addresses, while stubs are placed by their offset in the section.
  // With a base of 0x10000, a symbol at 0x10018 gets offset 0x18, the fourth slot, and new veneers
  // start at 32 or later.
  const tov_vma base = veneer_output ? veneer_output->virtual_address : 0;
  bool ok = true, any = false;
  tov_vma lowest = 0;
  for (long i = 0; i < symbols.count; ++i) {
    asymbol *sym = symbols.table[i];
    if (!sym || !sym->name) continue;
    const char *name = sym->name;
    auto *elf = reinterpret_cast<elf_symbol *>(sym);
    if (sym->section != &tov_abs_section || !(sym->flags & (TOV_SYM_GLOBAL | TOV_SYM_WEAK)) ||
        !(sym->flags & TOV_SYM_FUNCTION) ||
        elf_symbol_target_internal(elf->internal) != TARGET_STATE_THUMB) {
      _tov_report_message(
          "%pB: invalid import library entry: `%s'; symbol should be absolute, global and refer "
          "to Thumb functions",
          library, name);
      ok = false;
      continue;
    }
    const tov_vma value = sym->value;
    uint64_t offset = value - base;
    auto *stub = reinterpret_cast<elf32_arm_stub_entry *>(
        tov_hash_lookup(&table->stub_hash, name, false, false));
    elf_link_hash_entry *function = lookup(info, name, false);
    // An entry of this type merely exists in the table without anything known about it, so it
    // counts as no function at all.
    if (function && function->root.type == TOV_LINK_SYM_UNSEEN) function = nullptr;
    if (!stub && !function) {
      // Gone from the secure code: its slot stays, zero-filled, so that no later veneer
      // takes the address non-secure code may still call.
      _tov_report_message("entry function `%s' disappeared from secure code", name);
      elf_link_hash_entry *entry = lookup(info, name, true);
      if (!entry) return false;
      stub = make_veneer(table, name, elf32_arm_entry(entry), nullptr, 0);
      if (!stub) return false;
      // The entry has no instructions of its own, yet its 8 bytes are still counted in
      // new_cmse_stub_offset below, which is what reserves the slot.
      stub->template_words = 0;
      stub->size = 0;
      *changed = true;
    } else if (!stub) {
      // The function exists but got no veneer from the scan. That is accepted when its own code
      // begins with SG: it is its own gateway, so it needs no slot and the placement below is
      // skipped.
      if (first_word(function) != kSgInstruction) {
        _tov_report_message("`%s' refers to a non entry function", name);
        ok = false;
      }
      continue;
    } else {
      // The library's binding must match the present definition: global goes with a strong one,
      // weak with a weak one. A function that was weak in the earlier link and is strong now fails
      // here.
      const bool global = (sym->flags & TOV_SYM_GLOBAL) != 0;
      const bool strong = stub->symbol && stub->symbol->elf.root.type == TOV_LINK_SYM_DEFINED;
      if (global != strong) {
        _tov_report_message("%pB: visibility of symbol `%s' has changed", library, name);
        ok = false;
      }
    }
    if (elf->internal.st_size != kVeneerSize) {
      _tov_report_message("%pB: incorrect size for symbol `%s'", library, name);
      ok = false;
    }
    // The subtraction above has wrapped in this case. No message is needed here, because such a
    // value also becomes `lowest`, and the start address check at the end reports it.
    if (value < base) {
      offset = 0;
      ok = false;
    } else if (offset >= kVeneerReach) {
      // The section would have to hold every byte up to it.
      _tov_report_message("%pB: veneer of entry function `%s' lies %#lx bytes into `%s'", library,
                          name, static_cast<unsigned long>(offset), kVeneerSection);
      offset = 0;
      ok = false;
    } else if (offset % kVeneerSize != 0) {
      _tov_report_message("offset of veneer for entry function `%s' not a multiple of its size",
                          name);
      ok = false;
    }
    // Stored even after an error, so that the veneer no longer looks unplaced and is not also
    // listed as new below.
    stub->offset = offset;
    if (!any || value < lowest) lowest = value;
    any = true;
    if (offset + kVeneerSize > table->new_cmse_stub_offset)
      table->new_cmse_stub_offset = offset + kVeneerSize;
  }

  // New veneers are an error only when no import library is written, for then nothing would tell
  // the non-secure side their addresses.
  if (!info->output_import_library) {
    struct New {
      bool any = false;
    } found;
    // Captures nothing, so that it can serve as a plain callback; its state travels through
    // `data`. Returning true in every case keeps the traversal going, so that all new functions
    // are listed under one heading.
    auto report_new = [](tov_hash_entry *entry, void *data) {
      auto *stub = reinterpret_cast<elf32_arm_stub_entry *>(entry);
      if (stub->stub_type != ARM_STUB_CMSE_SECURE_GATEWAY || stub->offset != kUnplaced) return true;
      auto *seen = static_cast<New *>(data);
      if (!seen->any)
        _tov_report_message(
            "new entry function(s) introduced but no output import library "
            "specified:");
      seen->any = true;
      _tov_report_message("  %s", stub->root.string);
      return true;
    };
    tov_hash_traverse(&table->stub_hash, report_new, &found);
    if (found.any) ok = false;
  }
  // The lowest listed veneer must sit at the very start of the section. `any` guards the case
  // where nothing was placed, in which `lowest` is still 0 and would differ from a nonzero base.
  if (any && lowest != base) {
    _tov_report_message("start address of `%s' is different from previous link", kVeneerSection);
    ok = false;
  }
  if (!ok) tov_set_error(TOV_ERR_BAD_VALUE);
  return ok;
}

long elf32_arm_select_import_library_symbols(tov *output, tov_link_info *info, asymbol **symbols,
                                             long count) {
  if (info->output_import_library && (info->output_import_library->flags & TOV_FILE_EXECUTABLE))
    _tov_assertion_failed(kSource, __LINE__);
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !table->cmse_implib)
    return tov_elf_filter_import_symbols(output, info, symbols, count);
  long kept = 0;
  // Without stub sections there are no gateways to export, and the result is an empty, terminated
  // list.
  if (table->stub_file && table->stub_file->sections) {
    std::string special(kCmseSpecialPrefix);
    for (long i = 0; i < count; ++i) {
      asymbol *sym = symbols[i];
      if (!sym || !sym->name || !(sym->flags & TOV_SYM_FUNCTION) ||
          !(sym->flags & (TOV_SYM_GLOBAL | TOV_SYM_WEAK)))
        continue;
      // Cuts the buffer back to the bare prefix before each name is appended, so one string serves
      // the whole loop.
      special.resize(kCmseSpecialPrefixLength);
      special += sym->name;
      tov_link_hash_entry *h =
          tov_link_hash_lookup(info->link_table, special.c_str(), false, false, true);
      if (!h || !is_defined_function(elf_entry(h))) continue;
      // `kept` never passes `i`, so packing in place cannot overwrite a symbol that is still to be
      // read.
      symbols[kept++] = sym;
    }
  }
  // When every symbol is kept this writes at index `count`, so the caller's array must have room
  // for count + 1 pointers.
  symbols[kept] = nullptr;
  return kept;
}

bool elf32_arm_gc_keep_cmse_special_symbols(tov_link_info *info, elf_gc_mark_hook_fn mark,
                                            bool *marked) {
  if (!elf32_arm_output_is_armv8m(info->output_file)) return true;
  for (tov *file = info->input_files; file; file = file->link.next) {
    if (!elf32_arm_data_of(file) || (file->flags & TOV_FILE_DYNAMIC)) continue;
    elf_file_data *data = elf_file_data_of(file);
    const Elf_Internal_Shdr &symtab = data->symbol_table_header;
    const uint64_t count = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
    // sym_hashes starts at the first global symbol, so the loop below runs over count - sh_info
    // entries. This test also keeps that unsigned difference from wrapping.
    if (!data->sym_hashes || count <= symtab.sh_info) continue;
    bool has_special = false;
    for (uint64_t i = 0; i < count - symtab.sh_info; ++i) {
      elf_link_hash_entry *h = data->sym_hashes[i];
      // The name is tested on the file's own entry, before elf_link_real_entry may lead to an
      // entry of another name.
      if (!h || !is_special(h->root.root.string)) continue;
      has_special = true;
      h = elf_link_real_entry(h);
      if (!h || !is_defined(h->root)) continue;
      asection *s = h->root.def_section;
      // A section that is already kept is passed over, so *marked tells only of new marks.
      if (!s || tov_is_static_section(s) || s->gc_keep) continue;
      if (!_tov_elf_gc_keep_section(info, s, mark)) return false;
      *marked = true;
    }
    // What describes the gateways' code stays with it.
    if (has_special)
      for (asection *s = file->sections; s; s = s->next)
        if ((s->flags & TOV_SF_DEBUG_INFO) && !s->gc_keep) s->gc_keep = 1;
  }
  return true;
}
