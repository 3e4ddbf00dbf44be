// The ARM relocation scan: before sizes are fixed, the ELF linker hands every input
// section's relocations to `elf32_arm_check_relocs`, which counts per symbol the GOT
// slots of each kind, the PLT (or ".iplt") references and whether Thumb code makes them,
// the dynamic relocations each input section will need (per global symbol, per local
// indirect function and per section of other local symbols), the TLS local-dynamic slot
// and the FDPIC function descriptors. Sizing turns the counts into offsets. Also here:
// the add-symbol check, the transfer of counts from an indirect symbol and the
// garbage-collection relocation hook.

#include <cstdlib>

#include "tov/arm/elf32-arm-howto.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-write.h"
#include "tov/elf/elflink.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

// Relocation types of the scan.
enum : unsigned {
  // These numbers are matched against the low byte of r_info, so they are the ELF codes themselves
  // and cannot be renumbered. A type without a name here reaches the default case of both switches
  // and changes no count.
  kPc24 = 1,
  kAbs32 = 2,
  kRel32 = 3,
  kAbs12 = 6,
  kThmCall = 10,
  kGotoff32 = 24,
  kGotpc = 25,
  kGot32 = 26,
  kPlt32 = 27,
  kCall = 28,
  kJump24 = 29,
  kThmJump24 = 30,
  kTarget1 = 38,
  kTarget2 = 41,
  kPrel31 = 42,
  kMovwAbsNc = 43,
  kMovtAbs = 44,
  kMovwPrelNc = 45,
  kMovtPrel = 46,
  kThmMovwAbsNc = 47,
  kThmMovtAbs = 48,
  kThmMovwPrelNc = 49,
  kThmMovtPrel = 50,
  kThmJump19 = 51,
  kAbs32Noi = 55,
  kRel32Noi = 56,
  kTlsGotdesc = 90,
  kTlsCall = 91,
  kTlsDescseq = 92,
  kThmTlsCall = 93,
  kGotPrel = 96,
  kGnuVtentry = 100,
  kGnuVtinherit = 101,
  kTlsGd32 = 104,
  kTlsLdm32 = 105,
  kTlsIe32 = 107,
  kThmTlsDescseq = 129,
  kGotfuncdesc = 161,
  kGotofffuncdesc = 162,
  kFuncdesc = 163,
  kTlsGd32Fdpic = 165,
  kTlsLdm32Fdpic = 166,
  kTlsIe32Fdpic = 167,
};

// GOT_NORMAL is left out on purpose: note_got_kind uses this mask to tell thread-local kinds from
// a normal one.
constexpr unsigned char kTlsKinds = GOT_TLS_GD | GOT_TLS_IE | GOT_TLS_GDESC;
// The DF_STATIC_TLS bit of the dynamic section's DT_FLAGS entry.
constexpr uint32_t kDfStaticTls = 0x10;


// All five belong to the TLS descriptor access sequence, so they are relaxed under the same
// conditions and, where they are kept, counted as GOT_TLS_GDESC.
bool is_descriptor(unsigned type) {
  return type == kTlsGotdesc || type == kTlsCall || type == kTlsDescseq || type == kThmTlsCall ||
         type == kThmTlsDescseq;
}

// The type a relocation is counted as: TARGET1 and TARGET2 as this link takes them.
unsigned counted_type(const elf32_arm_link_table *table, unsigned type) {
  // TARGET2 is replaced first, so if target2_reloc were itself TARGET1, the next line would still
  // resolve it. The cases of the switches list neither type, so skipping this step would leave
  // such relocations uncounted.
  if (type == kTarget2) type = table->target2_reloc;
  if (type == kTarget1) type = table->target1_is_rel ? kRel32 : kAbs32;
  return type;
}

// A TLS descriptor reference outside a shared object, unless against an undefined weak
// symbol, is relaxed: to initial-exec for a global symbol (`type` becomes kTlsIe32), to
// local-exec for a local one, which counts nothing (false).
bool relax_descriptor(const tov_link_info *info, const elf_link_hash_entry *h, unsigned &type) {
  if (is_descriptor(type) && info->output_kind != 3 &&
      !(h && h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED)) {
    // Local-exec code uses a fixed offset from the thread pointer and needs no GOT slot. For
    // example, type 90 in an executable becomes 107 for a defined global symbol, while for a local
    // one the caller drops the relocation.
    if (!h) return false;
    type = kTlsIe32;
  }
  return true;
}

// Gives a printable string even for a type with no howto or no name, so the result can go straight
// to a %s.
const char *reloc_name(unsigned type) {
  const reloc_howto_type *howto = elf32_arm_howto_of_type(type);
  return howto && howto->name ? howto->name : "R_ARM_NONE";
}

// Makes ".got" and its companions in the dynamic file (and ".rofixup" for FDPIC).
bool make_got(tov *dynamic_file, tov_link_info *info, elf32_arm_link_table *table) {
  // The GOT section pointer doubles as the mark that the work is done, which lets the scan call
  // this for each GOT-related relocation at little cost.
  if (table->elf.got_section) return true;
  if (!_tov_elf_make_got_sections(dynamic_file, info)) return false;
  if (table->fdpic && !table->rofixup_section) {
    asection *s = tov_add_section_with_flags(dynamic_file, ".rofixup", 0x10410b);
    if (!s) return false;
    // The alignment is a power of two: 2 means 4 bytes, one ARM word.
    s->align_log2 = 2;
    table->rofixup_section = s;
  }
  return true;
}

// ".iplt", its relocation section and ".igot.plt" in the dynamic file, once.
bool make_iplt_sections(tov *dynamic_file, elf32_arm_link_table *table) {
  // Each section is looked up by name before it is made, because elf32_arm_check_relocs calls this
  // for every input section it scans and the dynamic file must hold one of each.
  const elf_backend_data *backend = elf_backend_of(dynamic_file);
  flagword flags = backend->dynamic_section_flags;
  // The PLT alignment is packed into the backend's flag word, already as a power of two, so it can
  // be stored in align_log2 unchanged.
  unsigned plt_alignment =
      (backend->flags & ELF_BACKEND_PLT_ALIGNMENT_MASK) >> ELF_BACKEND_PLT_ALIGNMENT_SHIFT;
  if (!tov_lookup_section(dynamic_file, ".iplt")) {
    asection *s =
        tov_add_section_with_flags(dynamic_file, ".iplt", flags | TOV_SF_CODE | TOV_SF_READ_ONLY);
    if (!s) return false;
    s->align_log2 = plt_alignment;
  }
  const char *rel_name = table->use_rel ? ".rel.iplt" : ".rela.iplt";
  if (!tov_lookup_section(dynamic_file, rel_name)) {
    asection *s = tov_add_section_with_flags(dynamic_file, rel_name, flags | TOV_SF_READ_ONLY);
    if (!s) return false;
    s->align_log2 = 2;
  }
  if (!tov_lookup_section(dynamic_file, ".igot.plt")) {
    // Unlike the two sections above, this one is not marked read-only: the addresses of resolved
    // indirect functions are stored in its slots at run time.
    asection *s = tov_add_section_with_flags(dynamic_file, ".igot.plt", flags);
    if (!s) return false;
    s->align_log2 = 2;
  }
  return true;
}

}  // namespace

// Starts from the new kinds and adds the old ones when both are thread-local. A general-dynamic
// symbol later reached by initial-exec keeps both bits, since each access needs its own slots. If
// either side is GOT_NORMAL the new kind simply replaces the old, so note_got_kind has to refuse a
// normal and thread-local mix before calling this.
unsigned char elf32_arm_combine_got_kinds(unsigned char old_kinds, unsigned char new_kinds) {
  unsigned char kinds = new_kinds;
  if ((old_kinds & (GOT_TLS_GD | GOT_TLS_GDESC)) && (kinds & (GOT_TLS_GD | GOT_TLS_GDESC)))
    kinds |= old_kinds;
  else if ((old_kinds & kTlsKinds) && kinds != GOT_NORMAL)
    kinds |= old_kinds;
  // A descriptor access can be relaxed to use the initial-exec slot the symbol needs anyway, so
  // the descriptor is dropped. Old GD and GDESC with new IE thus ends as GD and IE.
  if ((kinds & GOT_TLS_IE) && (kinds & GOT_TLS_GDESC)) kinds &= ~GOT_TLS_GDESC;
  return kinds;
}

namespace {

// Stores the combined GOT kind of a symbol. One GOT slot cannot serve both a normal and
// a thread-local access: such a mix is refused (a message and failure) instead of
// letting the later access take over the slot kind.
bool note_got_kind(tov *input, unsigned char *stored, unsigned char new_kinds, const char *name) {
  // The check comes before the store, so a refused mix leaves the recorded kind as it was.
  unsigned char old_kinds = *stored;
  bool old_tls = (old_kinds & kTlsKinds) != 0, new_tls = (new_kinds & kTlsKinds) != 0;
  if ((old_kinds & GOT_NORMAL && new_tls) || (old_tls && new_kinds & GOT_NORMAL)) {
    _tov_report_message("%pB: `%s' accessed both as a normal and as a thread-local symbol", input,
                        name);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  *stored = elf32_arm_combine_got_kinds(old_kinds, new_kinds);
  return true;
}

// Section symbols and the like often have no name of their own, so both a null and an empty name
// give a fixed text for messages.
const char *local_name(tov *input, Elf_Internal_Sym *sym) {
  elf_file_data *data = elf_file_data_of(input);
  const char *name = tov_elf_symbol_name(input, &data->symbol_table_header, sym, nullptr);
  return name && *name ? name : "a local symbol";
}

// The record of a local indirect function, made zero-filled on first need.
elf32_arm_local_iplt *local_iplt_record(tov *input, elf32_arm_file_data *arm, uint64_t index) {
  // The per-symbol arrays come first, because local_count and local_iplt_info below are read on
  // the assumption that they exist.
  if (!elf32_arm_make_local_symbol_arrays(input)) return nullptr;
  if (index >= arm->local_count) {
    _tov_report_message("%pB: bad symbol index: %d", input, static_cast<int>(index));
    tov_set_error(TOV_ERR_BAD_VALUE);
    return nullptr;
  }
  // A reference to the array slot, so that the assignment below also stores the new record for
  // later relocations of the same symbol. The record lives in the input file's pool and is not
  // freed singly. If allocation fails, null is returned and the callers stop the scan.
  elf32_arm_local_iplt *&local = arm->local_iplt_info[index];
  if (!local)
    local =
        static_cast<elf32_arm_local_iplt *>(tov_pool_zalloc(input, sizeof(elf32_arm_local_iplt)));
  return local;
}

// One more dynamic relocation of `section` in a counter list, whose head is the node of
// the section being scanned when it has one.
template <class Node>
bool count_dynamic_reloc(tov *input, Node **list, asection *section, bool pc_relative) {
  // Looking at the head alone is enough because relocations are scanned one section at a time.
  // Three relocations in section A followed by one in B give the list B(1), A(3). Interleaving
  // sections would create duplicate nodes.
  Node *node = *list;
  if (!node || node->section != section) {
    node = static_cast<Node *>(tov_pool_zalloc(input, sizeof(Node)));
    if (!node) return false;
    node->next = *list;
    node->section = section;
    *list = node;
  }
  // The total includes the pc-relative ones, so pc_count never exceeds count.
  ++node->count;
  if (pc_relative) ++node->pc_count;
  return true;
}

}  // namespace

// Each relocation passes through four steps: its type and symbol are settled, the switch counts
// GOT and descriptor uses and sets three flags, then the dynamic relocation is counted, then the
// PLT reference. A false return stops at once and leaves the counts made so far in place.
bool elf32_arm_check_relocs(tov *input, tov_link_info *info, asection *section,
                            const Elf_Internal_Rela *relocs) {
  // An output of this kind gets no counts, and elf32_arm_forget_removed_section_refs leaves early
  // on the same value.
  if (info->output_kind == 2) return true;
  if (!elf32_arm_data_of(input)) {
    _tov_report_message("%pB: not an ARM ELF file in an ARM link", input);
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  // Unless one was chosen before, the first input scanned becomes the holder of the sections the
  // linker creates, and later scans reuse it.
  if (!table->elf.dynamic_file) table->elf.dynamic_file = input;
  tov *dynamic_file = table->elf.dynamic_file;
  if (!make_iplt_sections(dynamic_file, table)) return false;

  // elf32_arm_forget_removed_section_refs takes counts back only from sections with this mark.
  if (elf32_arm_section_info *si = elf32_arm_section_data_of(section)) si->relocs_counted = true;
  elf_file_data *data = elf_file_data_of(input);
  elf32_arm_file_data *arm = elf32_arm_data_of(input);
  const Elf_Internal_Shdr &symtab = data->symbol_table_header;
  // A zero entry size means no symbols and avoids a division by zero. In ELF, sh_info is the index
  // of the first non-local symbol: with sh_size 160, sh_entsize 16 and sh_info 6 there are 10
  // symbols, 0 to 5 are local, and index 8 is found at sym_hashes[2].
  uint64_t symbol_count = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
  uint64_t local_limit = symtab.sh_info;
  elf_local_symbol_cache *cache = &table->local_symbol_cache;
  const reloc_howto_type *howto = nullptr;
  // The dynamic linker can only patch what is loaded, so relocations in sections such as debug
  // information never become dynamic.
  const bool allocated = (section->flags & TOV_SF_OCCUPIES_MEMORY) != 0;

  const Elf_Internal_Rela *end = relocs + section->reloc_count;
  for (const Elf_Internal_Rela *rel = relocs; rel < end; ++rel) {
    // The low 8 bits of r_info are the type and the rest is the symbol index: 0x51c is type 28, a
    // call, against symbol 5.
    unsigned type = counted_type(table, rel->r_info & 0xff);

    uint64_t index = rel->r_info >> 8;
    elf_link_hash_entry *h = nullptr;
    Elf_Internal_Sym *isym = nullptr;
    // A file without a symbol table may still have relocations against index 0. They go on with
    // both h and isym null.
    if (index >= symbol_count && !(index == 0 && symbol_count == 0)) {
      _tov_report_message("%pB: bad symbol index: %d", input, static_cast<int>(index));
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    if (symbol_count != 0) {
      if (index < local_limit) {
        isym = tov_elf_cached_local_symbol(cache, input, index);
        if (!isym) return false;
      } else {
        if (!data->sym_hashes) {
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
        h = data->sym_hashes[index - local_limit];
        if (h) h = elf_link_real_entry(h);
      }
    }
    auto *eh = h ? elf32_arm_entry(h) : nullptr;

    // This must precede the switch, since it may turn a descriptor type into kTlsIe32, which is
    // then counted as an initial-exec use.
    if (!relax_descriptor(info, h, type)) continue;  // becomes local-exec: nothing to count

    // is_call marks a reference that a PLT entry can satisfy without fixing the function's
    // address. may_become_dynamic asks for a relocation at load time. Both are read only after the
    // switch.
    bool may_need_plt = false, is_call = false, may_become_dynamic = false;
    switch (type) {
      case kGot32:
      case kGotPrel:
      case kTlsGotdesc:
      case kTlsCall:
      case kTlsDescseq:
      case kThmTlsCall:
      case kThmTlsDescseq:
      case kTlsGd32:
      case kTlsGd32Fdpic:
      case kTlsIe32:
      case kTlsIe32Fdpic: {
        unsigned char kind = GOT_NORMAL;
        if (is_descriptor(type))
          kind = GOT_TLS_GDESC;
        else if (type == kTlsGd32 || type == kTlsGd32Fdpic)
          kind = GOT_TLS_GD;
        else if (type == kTlsIe32 || type == kTlsIe32Fdpic)
          kind = GOT_TLS_IE;
        // Initial-exec accesses tie a library to the static TLS block.
        if (kind == GOT_TLS_IE && info->output_kind == 3) info->dynamic_flags |= kDfStaticTls;
        if (h) {
          // This counts references, not slots, so that removed sections can give theirs back one
          // by one.
          ++h->got_ref;
          if (!note_got_kind(input, &eh->tls_kinds, kind, h->root.root.string)) return false;
        } else {
          if (!elf32_arm_make_local_symbol_arrays(input)) return false;
          // The index is checked before it is used on the two local arrays below.
          if (index >= arm->local_count) {
            _tov_report_message("%pB: bad symbol index: %d", input, static_cast<int>(index));
            tov_set_error(TOV_ERR_BAD_VALUE);
            return false;
          }
          ++data->local_got_refcounts[index];
          if (!note_got_kind(input, &arm->local_tls_kinds[index], kind, local_name(input, isym)))
            return false;
        }
        if (!make_got(dynamic_file, info, table)) return false;
        break;
      }
      case kTlsLdm32:
      case kTlsLdm32Fdpic:
        // The local-dynamic slot identifies the module, not a symbol, so one counter serves the
        // whole link.
        ++table->tls_ldm_got;
        if (!make_got(dynamic_file, info, table)) return false;
        break;
      case kGotoff32:
      case kGotpc:
        // These are computed from the GOT's address, so the section must exist although no slot is
        // counted.
        if (!make_got(dynamic_file, info, table)) return false;
        break;
      case kPc24:
      case kThmCall:
      case kPlt32:
      case kCall:
      case kJump24:
      case kThmJump24:
      case kPrel31:
      case kThmJump19:
        may_need_plt = true;
        is_call = true;
        break;
      case kMovwAbsNc:
      case kMovtAbs:
      case kThmMovwAbsNc:
      case kThmMovtAbs:
        // Such an instruction holds only half of an absolute address, spread over bit fields,
        // which cannot be fixed up at load time. In other outputs the case goes on as an ordinary
        // absolute reference.
        if (elf32_arm_pic_output(info)) {
          _tov_report_message(
              "%pB: relocation %s against `%s' can not be used when making a shared object; "
              "recompile with -fPIC",
              input, reloc_name(type), h ? h->root.root.string : "a local symbol");
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
        [[fallthrough]];
      case kAbs32:
      case kAbs32Noi:
        // The code may compare this address with one taken in another module, so the function must
        // appear at a single address throughout the program.
        if (h && info->output_kind <= 1) h->set_address_compared(true);
        [[fallthrough]];
      case kRel32:
      case kRel32Noi:
      case kMovwPrelNc:
      case kMovtPrel:
      case kThmMovwPrelNc:
      case kThmMovtPrel:
        // Data may hold the address of a function defined elsewhere, and a PLT entry can stand in
        // for it. is_call stays false, so this counts as a non-call reference.
        may_need_plt = true;
        may_become_dynamic = (elf32_arm_pic_output(info) || table->fdpic) && allocated;
        break;
      case kAbs12:
        // Only a VxWorks output can turn this 12-bit field into a dynamic relocation. Elsewhere it
        // is just a possible PLT reference.
        if (elf32_arm_vxworks_output(info)) {
          if (h && info->output_kind <= 1) h->set_address_compared(true);
          may_become_dynamic = (elf32_arm_pic_output(info) || table->fdpic) && allocated;
        }
        may_need_plt = true;
        break;
      case kGnuVtinherit:
        // Both vtable types only pass facts to garbage collection: which table inherits from
        // which, and which entry is used. They claim no GOT slot or PLT entry.
        if (!_tov_elf_note_vtable_parent(input, section, h, rel->r_offset)) return false;
        break;
      case kGnuVtentry:
        if (!_tov_elf_note_vtable_use(input, section, h, rel->r_addend)) return false;
        break;
      case kGotfuncdesc:
        // The counter raised below is kept in the global symbol's entry, so h must not be null
        // here.
        if (!h) {
          _tov_report_message("%pB: R_ARM_GOTFUNCDESC against a local symbol", input);
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
        ++eh->fdpic_refs.gotfuncdesc_refs;
        // The descriptors and their GOT slots live in ".got".
        if (!make_got(dynamic_file, info, table)) return false;
        break;
      case kGotofffuncdesc:
      case kFuncdesc:
        if (h) {
          if (type == kFuncdesc)
            ++eh->fdpic_refs.funcdesc_refs;
          else
            ++eh->fdpic_refs.gotofffuncdesc_refs;
        } else {
          if (!elf32_arm_make_local_symbol_arrays(input)) return false;
          if (index >= arm->local_count) {
            _tov_report_message("%pB: bad symbol index: %d", input, static_cast<int>(index));
            tov_set_error(TOV_ERR_BAD_VALUE);
            return false;
          }
          elf32_arm_local_fdpic &local = arm->local_fdpic_refs[index];
          if (type == kFuncdesc)
            ++local.funcdesc_refs;
          else
            ++local.gotofffuncdesc_refs;
          // Minus one marks a descriptor without a place, as 0 could be a real offset. Setting it
          // again for each reference loses nothing, because offsets are given only after the scan.
          local.funcdesc_offset = -1;
        }
        if (!make_got(dynamic_file, info, table)) return false;
        break;
      default:
        break;
    }

    // This block has to run before the PLT block, which reads the is_call it may set.
    if (may_become_dynamic) {
      howto = elf32_arm_howto_of_type(type);
      bool pc_relative = howto && howto->pc_relative;
      if (pc_relative && !h) {
        // Both ends lie in the same output, so their distance is known at link time and no dynamic
        // relocation is counted.
        is_call = true;  // a pc-relative reference to a local symbol stays in the output
      } else {
        // For an output of kind 0 under FDPIC, only a full 32-bit absolute word against a local
        // symbol can go on. A MOVW against one, type 43, ends the link here.
        if (table->fdpic && info->output_kind == 0 && !h && type != kAbs32 && type != kAbs32Noi) {
          _tov_report_message(
              "FDPIC does not yet support %s relocation to become dynamic for executable",
              reloc_name(type));
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
        if (!_tov_elf_find_or_make_dynamic_reloc_section(section, dynamic_file, 2, input,
                                                         !table->use_rel))
          return false;
        bool counted = false;
        if (h) {
          counted = count_dynamic_reloc(input, &h->dynamic_relocs, section, pc_relative);
        } else if (isym && (isym->st_info & 0xf) == STT_GNU_IFUNC) {
          elf32_arm_local_iplt *local = local_iplt_record(input, arm, index);
          counted =
              local && count_dynamic_reloc(input, &local->dynamic_relocs, section, pc_relative);
        } else {
          // The list hangs on the section that defines the symbol, while each node names the
          // section holding the relocation. A word in ".data" pointing at a local object in
          // ".rodata" adds a ".data" node to the list of ".rodata". If the symbol has no section,
          // or its section has no ARM data, the scanned section takes the list.
          asection *target = isym ? tov_elf_index_to_section(input, isym->st_shndx) : nullptr;
          if (!target || !elf32_arm_section_data_of(target)) target = section;
          elf32_arm_section_link_data *link = elf32_arm_section_link_data_of(target);
          counted =
              link && count_dynamic_reloc(input, &link->local_dynamic_relocs, section, pc_relative);
        }
        if (!counted) return false;
      }
    }

    if (may_need_plt) {
      // These stay null for an ordinary local symbol, which is reached directly and needs no PLT
      // entry.
      int64_t *plt_ref = nullptr;
      elf32_arm_plt_refs *refs = nullptr;
      if (h) {
        if (is_call)
          h->set_needs_plt_entry(true);
        else
          h->set_direct_ref(true);
        plt_ref = &h->plt_ref;
        refs = &eh->plt_refs;
      } else if (isym && (isym->st_info & 0xf) == STT_GNU_IFUNC) {
        elf32_arm_local_iplt *local = local_iplt_record(input, arm, index);
        if (!local) return false;
        plt_ref = &local->plt_ref;
        refs = &local->plt_refs;
      }
      if (plt_ref) {
        // Minus one is left alone: raising it would give 0 and turn the mark into a normal count.
        if (*plt_ref != -1) ++*plt_ref;
        if (!is_call) ++refs->noncall_refs;
        // Thumb B has no form that switches to ARM state, so these jumps need a Thumb way into the
        // PLT entry. A Thumb BL can become BLX where the architecture has it, hence only a
        // possible need on the next line.
        if (type == kThmJump19 || type == kThmJump24) ++refs->thumb_refs;
        if (type == kThmCall) ++refs->maybe_thumb_refs;
      }
    }
  }
  return true;
}

// Outside VxWorks each symbol is accepted as it stands, provided the link has an ARM table. The
// VxWorks backend may have its say through the out parameters.
bool elf32_arm_add_symbol_check(tov *input, tov_link_info *info, Elf_Internal_Sym *sym,
                                const char **name, flagword *flags, asection **section,
                                tov_vma *value) {
  if (!elf32_arm_table_of(info)) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (elf_backend_of(info->output_file) == &elf32_arm_vxworks_backend)
    return tov_elf_vxworks_add_symbol(input, info, sym, name, flags, section, value);
  return true;
}

namespace {

// Stops at zero, and leaves a negative mark such as -1 untouched.
template <class Count>
void take_one(Count &count) {
  if (count > 0) --count;
}

// Takes back the counts of one removed section's relocations, as the scan made them.
void forget_section_refs(tov_link_info *info, elf32_arm_link_table *table, tov *input,
                         const Elf_Internal_Rela *relocs, uint64_t reloc_count) {
  elf_file_data *data = elf_file_data_of(input);
  elf32_arm_file_data *arm = elf32_arm_data_of(input);
  const Elf_Internal_Shdr &symtab = data->symbol_table_header;
  const uint64_t symbol_count = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
  const uint64_t local_limit = symtab.sh_info;
  for (const Elf_Internal_Rela *rel = relocs; rel < relocs + reloc_count; ++rel) {
    // The type has to be settled just as in elf32_arm_check_relocs, or the wrong counter would be
    // lowered.
    unsigned type = counted_type(table, rel->r_info & 0xff);
    const uint64_t index = rel->r_info >> 8;
    if (index >= symbol_count) continue;
    elf_link_hash_entry *h = nullptr;
    if (index >= local_limit) {
      if (!data->sym_hashes) continue;
      h = data->sym_hashes[index - local_limit];
      if (h) h = elf_link_real_entry(h);
      if (!h) continue;
    } else if (index >= arm->local_count || !data->local_got_refcounts) {
      continue;  // the scan made no local record for it
    }
    auto *eh = h ? elf32_arm_entry(h) : nullptr;
    // Relaxation is repeated for the same reason. A descriptor against a local symbol in an
    // executable was never counted, so lowering the GOT count for it would take away another
    // relocation's reference.
    if (!relax_descriptor(info, h, type)) continue;
    switch (type) {
      case kGot32:
      case kGotPrel:
      case kTlsGotdesc:
      case kTlsCall:
      case kTlsDescseq:
      case kThmTlsCall:
      case kThmTlsDescseq:
      case kTlsGd32:
      case kTlsGd32Fdpic:
      case kTlsIe32:
      case kTlsIe32Fdpic:
        if (h)
          take_one(h->got_ref);
        else
          take_one(data->local_got_refcounts[index]);
        break;
      case kTlsLdm32:
      case kTlsLdm32Fdpic:
        take_one(table->tls_ldm_got);
        break;
      case kGotfuncdesc:
        if (h) take_one(eh->fdpic_refs.gotfuncdesc_refs);
        break;
      case kGotofffuncdesc:
        take_one(h ? eh->fdpic_refs.gotofffuncdesc_refs
                   : arm->local_fdpic_refs[index].gotofffuncdesc_refs);
        break;
      case kFuncdesc:
        take_one(h ? eh->fdpic_refs.funcdesc_refs : arm->local_fdpic_refs[index].funcdesc_refs);
        break;
      default:
        break;
    }
  }
}

}  // namespace

// Meant to run after sections have been marked as removed and before sizing reads the counts.
// Shared libraries among the inputs are passed over.
bool elf32_arm_forget_removed_section_refs(tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || info->output_kind == 2) return true;
  for (tov *input = info->input_files; input; input = input->link.next) {
    if (!elf32_arm_data_of(input) || (input->flags & TOV_FILE_DYNAMIC)) continue;
    for (asection *s = input->sections; s; s = s->next) {
      elf32_arm_section_info *si = elf32_arm_section_data_of(s);
      if (!si || !si->relocs_counted || !(s->flags & TOV_SF_REMOVED_FROM_OUTPUT)) continue;
      // Clearing the mark means a second call does not subtract the same relocations again.
      si->relocs_counted = false;
      Elf_Internal_Rela *relocs =
          _tov_elf_read_section_relocs(input, info, s, nullptr, nullptr, false);
      if (!relocs) return false;
      forget_section_refs(info, table, input, relocs, s->reloc_count);
      // The reader may return the array cached in the section's data, which still belongs to the
      // section. Only a separate copy is freed here.
      if (elf_section_info_of(s)->relocs != relocs) free(relocs);
    }
  }
  return true;
}

// Only a true alias hands over its ARM counts. Any other kind of entry goes straight to the
// general ELF transfer at the end.
void elf32_arm_move_indirect_counts(tov_link_info *info, elf_link_hash_entry *target,
                                    elf_link_hash_entry *indirect) {
  auto *to = elf32_arm_entry(target);
  auto *from = elf32_arm_entry(indirect);
  if (indirect->root.type == TOV_LINK_SYM_ALIAS) {
    to->plt_refs.thumb_refs += from->plt_refs.thumb_refs;
    to->plt_refs.maybe_thumb_refs += from->plt_refs.maybe_thumb_refs;
    to->plt_refs.noncall_refs += from->plt_refs.noncall_refs;
    // Cleared after the addition, so a repeated call adds nothing more.
    from->plt_refs.thumb_refs = 0;
    from->plt_refs.maybe_thumb_refs = 0;
    from->plt_refs.noncall_refs = 0;
    to->fdpic_refs.gotofffuncdesc_refs += from->fdpic_refs.gotofffuncdesc_refs;
    to->fdpic_refs.gotfuncdesc_refs += from->fdpic_refs.gotfuncdesc_refs;
    to->fdpic_refs.funcdesc_refs += from->fdpic_refs.funcdesc_refs;
    if (from->in_iplt) _tov_report_message("ARM link: an indirect entry lies in \".iplt\"");
    // The alias's GOT kind is taken only while the target has no GOT references of its own, as
    // otherwise the target's recorded kind stands. The test comes before the general transfer, so
    // it sees the target's own count.
    if (target->got_ref <= 0) {
      to->tls_kinds = from->tls_kinds;
      from->tls_kinds = GOT_UNKNOWN;
    }
  }
  _tov_elf_transfer_indirect_symbol_info(info, target, indirect);
}

// Vtable bookkeeping relocations return null, so they keep no section alive. Followed like normal
// references, they would defeat the removal of unused virtual functions. The raw type is enough
// here, because TARGET1 and TARGET2 play no part in the test.
asection *elf32_arm_gc_reloc_section(asection *section, tov_link_info *info, Elf_Internal_Rela *rel,
                                     elf_link_hash_entry *h, Elf_Internal_Sym *sym) {
  unsigned type = rel->r_info & 0xff;
  if (h && (type == kGnuVtentry || type == kGnuVtinherit)) return nullptr;
  return _tov_elf_gc_section_for_reloc(section, info, rel, h, sym);
}
