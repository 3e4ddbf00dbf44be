// The text listing tools show for the private data of an ELF file: its program headers,
// its dynamic section and its version records; and the ELF index under which a section
// is written, with the special indices of the absolute, common and undefined sections.

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tov/elf/elf-segmap.h"
#include "tov/elf/elf-symbols.h"
#include "tov/tov.h"

// Maps a section to the ELF index it is written under, and prints what listing tools show of an
// ELF file. The file printer goes through program headers, dynamic entries and version records in
// that order, and stops with false at the first part that cannot be read, leaving what it has
// already printed. Printing the dynamic entries depends on the index lookup, because the section's
// own header names the string table for its text values. Tags are resolved through two static
// tables, then the back end, then plain hex. The symbol printer stands apart and writes one symbol
// in one of three forms.
unsigned tov_elf_index_of_section(tov *file, asection *section) {
  // Zero means that no index has been assigned yet, since index 0 is the undefined section in ELF,
  // so such a section falls through to the special cases below.
  if (section->backend_data && section->owner &&
      section->owner->target->flavour == TOV_FLAVOUR_ELF &&
      elf_section_info_of(section)->elf_index != 0)
    return elf_section_info_of(section)->elf_index;
  int start;
  // The absolute and undefined sections are recognised by address, but common ones by flag, so a
  // back end's additional common sections also get SHN_COMMON.
  if (section == &tov_abs_section)
    start = SHN_ABS;
  else if (section->flags & TOV_SF_COMMON_SYMBOLS)
    start = SHN_COMMON;
  else if (section == &tov_und_section)
    start = SHN_UNDEF;
  else
    start = -257;
  const elf_backend_data *backend = elf_backend_of(file);
  if (backend->index_for_section) {
    // The hook receives the generic answer and may replace it, even for a special section. Its
    // value counts only when it returns true.
    int index = start;
    if (backend->index_for_section(file, section, &index)) return static_cast<unsigned>(index);
  }
  // The failure value is -257 turned into unsigned, 4294967039 with a 32-bit int. Callers have to
  // compare against the same cast, as print_dynamic does; a test for zero would mistake SHN_UNDEF
  // for a failure.
  if (start == -257) tov_set_error(TOV_ERR_NONREPRESENTABLE_SECTION);
  return static_cast<unsigned>(start);
}

namespace {

struct TagName {
  uint64_t tag;
  const char *name;
};

// Tags whose value is an offset into the linked string table. A tag listed here is printed as
// text, so one that holds an address or a count must go into the next table instead.
constexpr TagName kStringTags[] = {
    {1, "NEEDED"},          {14, "SONAME"},
    {15, "RPATH"},          {29, "RUNPATH"},
    {0x6ffffefa, "CONFIG"}, {0x6ffffefb, "DEPAUDIT"},
    {0x6ffffefc, "AUDIT"},  {0x7ffffffd, "AUXILIARY"},
    {0x7fffffff, "FILTER"},
};

// Tags whose value is printed as a hex number. This table is consulted only after the string table
// above has no match.
constexpr TagName kNumberTags[] = {
    {2, "PLTRELSZ"},
    {3, "PLTGOT"},
    {4, "HASH"},
    {5, "STRTAB"},
    {6, "SYMTAB"},
    {7, "RELA"},
    {8, "RELASZ"},
    {9, "RELAENT"},
    {10, "STRSZ"},
    {11, "SYMENT"},
    {12, "INIT"},
    {13, "FINI"},
    {16, "SYMBOLIC"},
    {17, "REL"},
    {18, "RELSZ"},
    {19, "RELENT"},
    {20, "PLTREL"},
    {21, "DEBUG"},
    {22, "TEXTREL"},
    {23, "JMPREL"},
    {24, "BIND_NOW"},
    {25, "INIT_ARRAY"},
    {26, "FINI_ARRAY"},
    {27, "INIT_ARRAYSZ"},
    {28, "FINI_ARRAYSZ"},
    {30, "FLAGS"},
    {32, "PREINIT_ARRAY"},
    {33, "PREINIT_ARRAYSZ"},
    {35, "RELRSZ"},
    {36, "RELR"},
    {37, "RELRENT"},
    {0x6ffffdf8, "CHECKSUM"},
    {0x6ffffdf9, "PLTPADSZ"},
    {0x6ffffdfa, "MOVEENT"},
    {0x6ffffdfb, "MOVESZ"},
    {0x6ffffdfc, "FEATURE"},
    {0x6ffffdfd, "POSFLAG_1"},
    {0x6ffffdfe, "SYMINSZ"},
    {0x6ffffdff, "SYMINENT"},
    {0x6ffffef5, "GNU_HASH"},
    {0x6ffffefd, "PLTPAD"},
    {0x6ffffefe, "MOVETAB"},
    {0x6ffffeff, "SYMINFO"},
    {0x6ffffff0, "VERSYM"},
    {0x6ffffff9, "RELACOUNT"},
    {0x6ffffffa, "RELCOUNT"},
    {0x6ffffffb, "FLAGS_1"},
    {0x6ffffffc, "VERDEF"},
    {0x6ffffffd, "VERDEFNUM"},
    {0x6ffffffe, "VERNEED"},
    {0x6fffffff, "VERNEEDNUM"},
    {0x7ffffffe, "USED"},
};

// The table size is deduced from the array, so new rows need no count to be updated. Null tells
// the caller to try the next source of names.
template <size_t N>
const char *lookup(const TagName (&table)[N], uint64_t tag) {
  for (const TagName &row : table)
    if (row.tag == tag) return row.name;
  return nullptr;
}

// Prints two lines for each segment. The caller has checked that the program header array exists;
// e_phnum alone bounds the walk.
void print_program_headers(tov *file, FILE *f) {
  elf_file_data *fd = elf_file_data_of(file);
  fputs("\nProgram Header:\n", f);
  for (uint32_t i = 0; i < fd->header.e_phnum; ++i) {
    const Elf_Internal_Phdr &p = fd->program_headers[i];
    // The buffer belongs to one pass of the loop, and name may point into it, so name must not be
    // used after the pass ends.
    char buffer[32];
    const char *name = elf_segment_type_name(p.p_type);
    if (!name) {
      snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(p.p_type));
      name = buffer;
    }
    fprintf(f, "%8s off    0x", name);
    tov_print_vma_to_stream(file, f, p.p_offset);
    fputs(" vaddr 0x", f);
    tov_print_vma_to_stream(file, f, p.p_vaddr);
    fputs(" paddr 0x", f);
    tov_print_vma_to_stream(file, f, p.p_paddr);
    // Alignments 0 and 1 both mean no constraint and print as 2**0; 4096 prints as 2**12.
    fprintf(f, " align 2**%u\n", p.p_align <= 1 ? 0u : tov_ceil_log2(p.p_align));
    fputs("         filesz 0x", f);
    tov_print_vma_to_stream(file, f, p.p_filesz);
    fputs(" memsz 0x", f);
    tov_print_vma_to_stream(file, f, p.p_memsz);
    fprintf(f, " flags %c%c%c", (p.p_flags & PF_R) ? 'r' : '-', (p.p_flags & PF_W) ? 'w' : '-',
            (p.p_flags & PF_X) ? 'x' : '-');
    // Bits outside read, write and execute follow in hex. Flags of 0x100005 print as "r-x 100000".
    if (p.p_flags & ~uint64_t{7})
      fprintf(f, " %lx", static_cast<unsigned long>(p.p_flags & 0xfffffff8));
    fputc('\n', f);
  }
}

bool print_dynamic(tov *file, FILE *f, asection *dynamic) {
  elf_file_data *fd = elf_file_data_of(file);
  const elf_backend_data *backend = elf_backend_of(file);
  const elf_class_layout *layout = backend->layout;
  fputs("\nDynamic Section:\n", f);
  tov_byte *contents = nullptr;
  // Nothing is mapped when this fails; every later exit has to release the contents.
  if (!_tov_elf_mmap_section_contents(file, dynamic, &contents)) return false;
  unsigned index = tov_elf_index_of_section(file, dynamic);
  if (index == static_cast<unsigned>(-257) || !fd->section_headers || index >= fd->num_sections ||
      !fd->section_headers[index]) {
    // For -257 the index lookup has already set an error, which is kept. An index that has no
    // header gets its own error here.
    if (index != static_cast<unsigned>(-257)) tov_set_error(TOV_ERR_BAD_VALUE);
    _tov_elf_munmap_section_contents(dynamic, contents);
    return false;
  }
  unsigned strtab = fd->section_headers[index]->sh_link;
  size_t entry = layout ? layout->dyn_size : 8;
  // The position advances only when a whole entry remains, so the subtraction cannot wrap. With 40
  // bytes and 16-byte entries, those at 0 and 16 are read and the last 8 bytes are ignored.
  for (tov_size_type pos = 0; dynamic->size - pos >= entry && dynamic->size >= entry;
       pos += entry) {
    Elf_Internal_Dyn d;
    layout->swap_dyn_in(file, contents + pos, &d);
    // A null tag ends the table; the spare entries that may follow it are not listed.
    if (d.d_tag == 0) break;
    if (const char *name = lookup(kStringTags, d.d_tag)) {
      fprintf(f, "  %-20s ", name);
      const char *text = tov_elf_section_string(file, strtab, static_cast<uint32_t>(d.d_val));
      // One string that cannot be found ends the whole listing with false, after the tag name has
      // already been written.
      if (!text) {
        _tov_elf_munmap_section_contents(dynamic, contents);
        return false;
      }
      fputs(text, f);
    } else {
      const char *number_name = lookup(kNumberTags, d.d_tag);
      char buffer[32];
      if (!number_name && backend->dynamic_tag_name)
        number_name = backend->dynamic_tag_name(d.d_tag);
      // A back end may answer with null or an empty name; both fall back to the tag number in hex.
      if (!number_name || !*number_name) {
        snprintf(buffer, sizeof buffer, "%#lx", static_cast<unsigned long>(d.d_tag));
        number_name = buffer;
      }
      fprintf(f, "  %-20s 0x", number_name);
      tov_print_vma_to_stream(file, f, d.d_val);
    }
    fputc('\n', f);
  }
  _tov_elf_munmap_section_contents(dynamic, contents);
  return true;
}

}  // namespace

bool _tov_elf_print_file_private(tov *file, FILE *f) {
  if (!file->format_data) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  elf_file_data *fd = elf_file_data_of(file);
  if (fd->program_headers) print_program_headers(file, f);

  asection *dynamic = tov_lookup_section(file, ".dynamic");
  // A .dynamic section without file data has no entries to read, so it is skipped without an
  // error.
  if (dynamic && (dynamic->flags & TOV_SF_FILE_DATA) && !print_dynamic(file, f, dynamic))
    return false;

  // The version tables are read on first need. One missing list is enough to trigger the read,
  // which must come before both walks below.
  if ((fd->dynverdef_section && !fd->verdef) || (fd->dynverref_section && !fd->verref)) {
    if (!_tov_elf_read_version_tables(file, false)) return false;
  }
  if (fd->dynverdef_section) {
    fputs("\nVersion definitions:\n", f);
    // A damaged file cannot make these walks endless: the reader builds each chain once
    // from counted records.
    for (Elf_Internal_Verdef *d = fd->verdef; d; d = d->vd_next_def) {
      fprintf(f, "%d 0x%2.2x 0x%8.8lx %s\n", d->vd_ndx, d->vd_flags,
              static_cast<unsigned long>(d->vd_hash), d->vd_name ? d->vd_name : "<corrupt>");
      // The first auxiliary record holds the version's own name, already printed above, so the
      // list of parent versions starts at the second.
      if (d->vd_aux_entries && d->vd_aux_entries->vda_next_aux) {
        fputc('\t', f);
        for (Elf_Internal_Verdaux *a = d->vd_aux_entries->vda_next_aux; a; a = a->vda_next_aux)
          fprintf(f, "%s ", a->vda_text ? a->vda_text : "<corrupt>");
        fputc('\n', f);
      }
    }
  }
  if (fd->dynverref_section) {
    fputs("\nVersion References:\n", f);
    for (Elf_Internal_Verneed *n = fd->verref; n; n = n->vn_next_ref) {
      fprintf(f, "  required from %s:\n", n->vn_file_name ? n->vn_file_name : "<corrupt>");
      for (Elf_Internal_Vernaux *a = n->vn_aux_entries; a; a = a->vna_next_aux)
        fprintf(f, "    0x%8.8lx 0x%2.2x %2.2d %s\n", static_cast<unsigned long>(a->vna_hash),
                a->vna_flags, a->vna_other, a->vna_text ? a->vna_text : "<corrupt>");
    }
  }
  return true;
}

// Kind 0 prints the name, 1 the value and flags, 2 the full line; other kinds print nothing.
void _tov_elf_dump_symbol(tov *file, FILE *f, asymbol *symbol, int kind) {
  // The corrupt-name marker is recognised by its address, not its text, so a symbol that merely
  // has the same spelling keeps its name.
  const char *name = symbol->name == tov_corrupt_symbol_name ? "<corrupt>" : symbol->name;
  if (!name) name = "";
  switch (kind) {
    case 0:
      fputs(name, f);
      break;
    case 1:
      fputs("elf ", f);
      tov_print_vma_to_stream(file, f, symbol->value);
      fprintf(f, " %x", static_cast<unsigned>(symbol->flags));
      break;
    case 2: {
      const char *section = symbol->section ? symbol->section->name : "(*none*)";
      const elf_backend_data *backend = elf_backend_of(file);
      const char *last = nullptr;
      // A back end that prints its own summary returns the text that ends the line. Null means it
      // has not taken over, and the generic summary and symbol name are used.
      if (backend->print_symbol_override) last = backend->print_symbol_override(file, f, symbol);
      if (!last) {
        tov_print_symbol_summary(file, f, symbol);
        last = name;
      }
      fprintf(f, " %s\t", section);
      // Only symbols an ELF file made carry the ELF fields.
      Elf_Internal_Sym none{};
      const Elf_Internal_Sym &sym =
          symbol->owner && symbol->owner->target->flavour == TOV_FLAVOUR_ELF
              ? reinterpret_cast<const elf_symbol *>(symbol)->internal
              : none;
      bool common = symbol->section && (symbol->section->flags & TOV_SF_COMMON_SYMBOLS);
      // ELF keeps the alignment of a common symbol in st_value, so that is shown in place of the
      // size.
      tov_print_vma_to_stream(file, f, common ? sym.st_value : sym.st_size);
      bool hidden = false;
      if (const char *version = _tov_elf_symbol_version_text(file, symbol, true, &hidden)) {
        if (hidden) {
          fprintf(f, " (%s)", version);
          // The padding brings a hidden version to the 13 columns of a visible one: "V1" takes 5
          // columns with its space and brackets, plus 8 blanks. Names of 10 characters or more get
          // none.
          for (int pad = 10 - static_cast<int>(strlen(version)); pad > 0; --pad) fputc(' ', f);
        } else {
          fprintf(f, "  %-11s", version);
        }
      }
      // The whole byte is compared, not just the visibility bits, so a value such as 0x82 prints
      // in hex rather than as hidden.
      switch (sym.st_other) {
        case 0:
          break;
        case 1:
          fputs(" .internal", f);
          break;
        case 2:
          fputs(" .hidden", f);
          break;
        case 3:
          fputs(" .protected", f);
          break;
        default:
          fprintf(f, " 0x%02x", sym.st_other);
          break;
      }
      fprintf(f, " %s", last);
      break;
    }
    default:
      break;
  }
}
