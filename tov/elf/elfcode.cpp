// ELF32 structure conversion: host-order internal records from and to the external
// ELF32 layouts in the file's byte order; writing the ELF header, the section-header
// table and program headers; feeding a file's headers and contents to a checksum; the
// two symbol-name hashes of ELF hash tables.

#include <cstring>
#include <vector>

#include "tov/elf/elf-swap.h"

// ---------------------------------------------------------------------------------------
// Writing records through the checked writer

template <bool Big>
void elf32_put_ehdr(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Ehdr &h) {
  // With the no-section-headers flag set, e_shoff and the last three halfwords all go out as zero;
  // the six zero bytes keep the record at its full 52 bytes.
  const bool no_headers = (file->flags & TOV_FILE_NO_SECTION_HEADERS) != 0;
  w.put_bytes(h.e_ident, 16);
  w.put16(h.e_type);
  w.put16(h.e_machine);
  w.put32(h.e_version);
  w.put32(h.e_entry);
  w.put32(h.e_phoff);
  w.put32(no_headers ? 0 : h.e_shoff);
  w.put32(h.e_flags);
  w.put16(h.e_ehsize);
  w.put16(h.e_phentsize);
  // A count of PN_XNUM (0xffff) or more is stored as PN_XNUM, which tells a reader to take the
  // true count from sh_info of section header 0. With 70000 segments the field holds 0xffff and
  // tov_elf32_write_headers puts 70000 in that header.
  w.put16(h.e_phnum >= PN_XNUM ? PN_XNUM : h.e_phnum);
  if (no_headers) {
    w.put_zeros(6);
  } else {
    // Counts that do not fit escape into section header 0.
    w.put16(h.e_shentsize);
    // Zero stands for "see sh_size of section header 0". The external reserved range starts at
    // 0xff00, so 0xfeff sections are stored as they are and 0xff00 sections are stored as 0.
    w.put16(h.e_shnum >= SHN_LORESERVE_EXTERNAL ? 0 : h.e_shnum);
    // The string-table index uses its own escape, SHN_XINDEX, because 0 already means that there
    // is no such table; the true index is then found in sh_link of section header 0.
    w.put16(h.e_shstrndx >= SHN_LORESERVE_EXTERNAL ? SHN_XINDEX_EXTERNAL : h.e_shstrndx);
  }
}

template <bool Big>
void elf32_put_shdr(tov *, tov_io::ByteWriter<Big> &w, const Elf_Internal_Shdr &s) {
  // The array order is the order of the words in the external record, ten of them for 40 bytes.
  // Widening each field to uint64_t lets one loop write them whatever their internal type.
  const uint64_t fields[10] = {s.sh_name, s.sh_type, s.sh_flags, s.sh_addr,      s.sh_offset,
                               s.sh_size, s.sh_link, s.sh_info,  s.sh_addralign, s.sh_entsize};
  for (uint64_t v : fields) w.put32(v);
}

template <bool Big>
void elf32_put_phdr(tov *file, tov_io::ByteWriter<Big> &w, const Elf_Internal_Phdr &h) {
  // A file without a back end keeps its physical addresses; only a back end carrying the flag has
  // them written as zero.
  const elf_backend_data *backend = elf_backend_of(file);
  const bool zero_paddr = backend && (backend->flags & ELF_BACKEND_ZERO_PHYSICAL_ADDRESSES);
  w.put32(h.p_type);
  w.put32(h.p_offset);
  w.put32(h.p_vaddr);
  w.put32(zero_paddr ? 0 : h.p_paddr);
  w.put32(h.p_filesz);
  w.put32(h.p_memsz);
  // ELF32 keeps p_flags here, next to last, while ELF64 has it straight after p_type, so this
  // order cannot be reused for the 64-bit record.
  w.put32(h.p_flags);
  w.put32(h.p_align);
}

template <bool Big>
void elf32_put_sym(tov *, tov_io::ByteWriter<Big> &w, const Elf_Internal_Sym &s,
                   std::type_identity_t<tov_io::ByteWriter<Big>> *shndx) {
  // The internal index is signed: reserved values are negative, so a real section number above
  // 0xfeff cannot be mistaken for one of them.
  const int32_t index = s.st_shndx;
  // Real indices below the reserved range and the reserved (negative) values fit the
  // 16-bit field; anything else goes to the extension word.
  const bool escaped = elf32_index_needs_extension(index);
  // The missing extension word is only recorded in the writer and the function carries on, so a
  // caller has to check the writer's state afterwards.
  if (escaped && !shndx) w.fail();
  w.put32(s.st_name);
  w.put32(s.st_value);
  w.put32(s.st_size);
  w.put8(s.st_info);
  w.put8(s.st_other);
  // The mask turns a negative reserved value back into its 16-bit form: -15 (SHN_ABS) becomes
  // 0xfff1, the reverse of the subtraction in tov_elf32_swap_symbol_in.
  w.put16(escaped ? SHN_XINDEX_EXTERNAL : static_cast<uint32_t>(index) & 0xffff);
  // When the caller passes an extension writer, a word is written for every symbol, 0 where it is
  // not needed, since the extension table runs parallel to the symbol table and is indexed by
  // symbol number.
  if (shndx) shndx->put32(escaped ? static_cast<uint32_t>(index) : 0);
}

template <bool Big>
void elf32_put_rel(tov *, tov_io::ByteWriter<Big> &w, const Elf_Internal_Rela &r) {
  // r_addend is dropped: a REL entry has no room for it, and the addend lives in the section
  // contents being relocated.
  w.put32(r.r_offset);
  w.put32(r.r_info);
}

template <bool Big>
void elf32_put_rela(tov *, tov_io::ByteWriter<Big> &w, const Elf_Internal_Rela &r) {
  w.put32(r.r_offset);
  w.put32(r.r_info);
  // An addend of -4 becomes 0xfffffffffffffffc here; its low word 0xfffffffc is what the signed
  // read in tov_elf32_swap_rela_in turns back into -4.
  w.put32(static_cast<uint64_t>(r.r_addend));
}

template <bool Big>
void elf32_put_dyn(tov *, tov_io::ByteWriter<Big> &w, const Elf_Internal_Dyn &d) {
  w.put32(d.d_tag);
  w.put32(d.d_val);
}

template <bool Big>
void elf_put_verdef(tov *, tov_io::ByteWriter<Big> &w, const Elf_Internal_Verdef &v) {
  // Version records have the same layout in both ELF classes. Only the stored fields are written,
  // 20 bytes in all; the name pointer that the internal record also carries has no place in the
  // file.
  w.put16(v.vd_version);
  w.put16(v.vd_flags);
  w.put16(v.vd_ndx);
  w.put16(v.vd_cnt);
  w.put32(v.vd_hash);
  w.put32(v.vd_aux);
  w.put32(v.vd_next);
}

template <bool Big>
void elf_put_verdaux(tov *, tov_io::ByteWriter<Big> &w, const Elf_Internal_Verdaux &v) {
  w.put32(v.vda_name);
  w.put32(v.vda_next);
}

template <bool Big>
void elf_put_verneed(tov *, tov_io::ByteWriter<Big> &w, const Elf_Internal_Verneed &v) {
  w.put16(v.vn_version);
  w.put16(v.vn_cnt);
  w.put32(v.vn_file);
  w.put32(v.vn_aux);
  w.put32(v.vn_next);
}

template <bool Big>
void elf_put_vernaux(tov *, tov_io::ByteWriter<Big> &w, const Elf_Internal_Vernaux &v) {
  // The hash comes first here and the two halfwords follow it, unlike the need record above, which
  // opens with its halfwords. The total is 16 bytes.
  w.put32(v.vna_hash);
  w.put16(v.vna_flags);
  w.put16(v.vna_other);
  w.put32(v.vna_name);
  w.put32(v.vna_next);
}

template <bool Big>
void elf_put_versym(tov *, tov_io::ByteWriter<Big> &w, const Elf_Internal_Versym &v) {
  w.put16(v.vs_vers);
}

// Both byte orders are made here, for the writers in other files.
#define TOV_ELF_PUT_INSTANCES(Big)                                                               \
  template void elf32_put_ehdr(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Ehdr &);     \
  template void elf32_put_shdr(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Shdr &);     \
  template void elf32_put_phdr(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Phdr &);     \
  template void elf32_put_sym(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Sym &,        \
                              tov_io::ByteWriter<Big> *);                                        \
  template void elf32_put_rel(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Rela &);      \
  template void elf32_put_rela(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Rela &);     \
  template void elf32_put_dyn(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Dyn &);       \
  template void elf_put_verdef(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Verdef &);   \
  template void elf_put_verdaux(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Verdaux &); \
  template void elf_put_verneed(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Verneed &); \
  template void elf_put_vernaux(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Vernaux &); \
  template void elf_put_versym(tov *, tov_io::ByteWriter<Big> &, const Elf_Internal_Versym &);
// The templates are defined in this source file only, so a new put function needs its own line in
// the macro before writers elsewhere can link against it, in either byte order.
TOV_ELF_PUT_INSTANCES(false)
TOV_ELF_PUT_INSTANCES(true)
#undef TOV_ELF_PUT_INSTANCES

bool tov_elf32_swap_symbol_in(tov *file, const void *external, const void *shndx_external,
                              Elf_Internal_Sym *internal) {
  // The lambda is run with the type for the file's byte order, and its result becomes the result
  // of the function: false only for an index escape without an extension word.
  return elf_with_order(file, [&](auto order) {
    using O = decltype(order);
    tov_io::ByteCursor c = O::in(external, ELF32_SYM_SIZE);
    internal->st_name = c.u32();
    // Addresses go through elf_address_from_32, which takes the file into account when widening
    // them; sizes and offsets are plain unsigned words.
    internal->st_value = elf_address_from_32(file, c.u32());
    internal->st_size = c.u32();
    internal->st_info = c.u8();
    internal->st_other = c.u8();
    uint32_t index = c.u16();
    // The external symbol has no such flags, so they are cleared; a reused record would otherwise
    // keep those of an earlier symbol.
    internal->st_target_flags[0] = internal->st_target_flags[1] = 0;
    if (index == SHN_XINDEX_EXTERNAL) {
      // On this failure the name, value, size, info and other fields have already been filled in,
      // but st_shndx has not been set, so the record must not be used.
      if (!shndx_external) return false;
      internal->st_shndx = static_cast<int32_t>(O::get32(shndx_external));
    } else if (index >= SHN_LORESERVE_EXTERNAL) {
      // Reserved values move below zero: 0xfff1 (SHN_ABS) becomes -15 and 0xfff2 (SHN_COMMON)
      // becomes -14. A real section 0xfff1, which arrives through the extension word, stays
      // positive and distinct.
      internal->st_shndx = static_cast<int32_t>(index) - 0x10000;
    } else {
      internal->st_shndx = static_cast<int32_t>(index);
    }
    return true;
  });
}

void tov_elf32_swap_symbol_out(tov *file, const Elf_Internal_Sym *internal, void *external,
                               void *shndx_external) {
  const bool escaped = elf32_index_needs_extension(internal->st_shndx);
  // The check comes before any byte is written. Here a missing extension word is a caller's error
  // that ends the program, where elf32_put_sym merely marks its writer.
  if (escaped && !shndx_external)
    _tov_abort_internal_error(
        "elfcode", 224,
        "void tov_elf32_swap_symbol_out(tov *, const Elf_Internal_Sym *, void *, void *)");
  elf_with_order(file, [&](auto order) {
    using W = typename decltype(order)::Writer;
    W w(external, ELF32_SYM_SIZE);
    // A local word gives elf32_put_sym an extension writer in every case, so it can store its 0
    // for an ordinary symbol without touching the caller's memory.
    unsigned char word[4];
    W extension(word, sizeof word);
    elf32_put_sym(file, w, *internal, &extension);
    // The caller's extension word is only written for a symbol that needs it.
    if (escaped) W(shndx_external, 4).put_bytes(word, sizeof word);
  });
}

void tov_elf32_swap_ehdr_in(tov *file, const void *external, Elf_Internal_Ehdr *h) {
  elf_with_order(file, [&](auto order) {
    using O = decltype(order);
    tov_io::ByteCursor c = O::in(external, ELF32_EHDR_SIZE);
    // The identification bytes have no byte order and are copied as they stand.
    memcpy(h->e_ident, c.bytes(16).data(), 16);
    h->e_type = c.u16();
    h->e_machine = c.u16();
    h->e_version = c.u32();
    h->e_entry = elf_address_from_32(file, c.u32());
    h->e_phoff = c.u32();
    h->e_shoff = c.u32();
    h->e_flags = c.u32();
    h->e_ehsize = c.u16();
    h->e_phentsize = c.u16();
    // The counts and the string-table index are kept as stored. PN_XNUM, a zero e_shnum and
    // SHN_XINDEX are not resolved here; that needs section header 0, which the caller has to read.
    h->e_phnum = c.u16();
    h->e_shentsize = c.u16();
    h->e_shnum = c.u16();
    h->e_shstrndx = c.u16();
  });
}

void tov_elf32_swap_ehdr_out(tov *file, const Elf_Internal_Ehdr *h, void *external) {
  // Large counts come out as their escape values only. Storing the true numbers in section header
  // 0 is left to tov_elf32_write_headers.
  elf_with_writer(
      file, [&](auto &w) { elf32_put_ehdr(file, w, *h); }, external, size_t{ELF32_EHDR_SIZE});
}

// The plain conversion; the recogniser's wrapper adds the check against the file size.
void _tov_elf32_convert_shdr(tov *file, const void *external, Elf_Internal_Shdr *s) {
  // Whether addresses are sign-extended depends on the file and not on the byte order, so it is
  // asked once and handed to the shared template as a flag.
  const bool sign_extend = elf_sign_extends_vma(file);
  elf_with_order(file,
                 [&](auto order) { elf32_shdr_in<decltype(order)>(external, sign_extend, s); });
}

void tov_elf32_swap_shdr_out(tov *file, const Elf_Internal_Shdr *s, void *external) {
  elf_with_writer(
      file, [&](auto &w) { elf32_put_shdr(file, w, *s); }, external, size_t{ELF32_SHDR_SIZE});
}

void tov_elf32_swap_phdr_in(tov *file, const void *external, Elf_Internal_Phdr *h) {
  elf_with_order(file, [&](auto order) {
    using O = decltype(order);
    tov_io::ByteCursor c = O::in(external, ELF32_PHDR_SIZE);
    h->p_type = c.u32();
    h->p_offset = c.u32();
    // Both addresses are widened by the file's rule, while the offset and the sizes next to them
    // stay unsigned.
    h->p_vaddr = elf_address_from_32(file, c.u32());
    h->p_paddr = elf_address_from_32(file, c.u32());
    h->p_filesz = c.u32();
    h->p_memsz = c.u32();
    h->p_flags = c.u32();
    h->p_align = c.u32();
  });
}

void tov_elf32_swap_phdr_out(tov *file, const Elf_Internal_Phdr *h, void *external) {
  elf_with_writer(
      file, [&](auto &w) { elf32_put_phdr(file, w, *h); }, external, size_t{ELF32_PHDR_SIZE});
}

void tov_elf32_swap_rel_in(tov *file, const void *external, Elf_Internal_Rela *r) {
  elf_with_order(file, [&](auto order) {
    tov_io::ByteCursor c = decltype(order)::in(external, ELF32_REL_SIZE);
    r->r_offset = c.u32();
    r->r_info = c.u32();
    // REL and RELA entries share one internal record, so the addend is set to 0 rather than left
    // with whatever the record held before.
    r->r_addend = 0;
  });
}

void tov_elf32_swap_rela_in(tov *file, const void *external, Elf_Internal_Rela *r) {
  elf_with_order(file, [&](auto order) {
    tov_io::ByteCursor c = decltype(order)::in(external, ELF32_RELA_SIZE);
    r->r_offset = c.u32();
    r->r_info = c.u32();
    // The addend is the one signed word of the entry: 0xfffffffc must be read as -4, not as
    // 4294967292.
    r->r_addend = c.s32();
  });
}

void tov_elf32_swap_rel_out(tov *file, const Elf_Internal_Rela *r, void *external) {
  elf_with_writer(
      file, [&](auto &w) { elf32_put_rel(file, w, *r); }, external, size_t{ELF32_REL_SIZE});
}

void tov_elf32_swap_rela_out(tov *file, const Elf_Internal_Rela *r, void *external) {
  elf_with_writer(
      file, [&](auto &w) { elf32_put_rela(file, w, *r); }, external, size_t{ELF32_RELA_SIZE});
}

void tov_elf32_swap_dyn_in(tov *file, const void *external, Elf_Internal_Dyn *d) {
  elf_with_order(file, [&](auto order) {
    tov_io::ByteCursor c = decltype(order)::in(external, ELF32_DYN_SIZE);
    // The tag is read unsigned, so a large one such as 0x6ffffefc compares directly with the
    // 64-bit constants used for tags.
    d->d_tag = c.u32();
    d->d_val = c.u32();
  });
}

void tov_elf32_swap_dyn_out(tov *file, const Elf_Internal_Dyn *d, void *external) {
  elf_with_writer(
      file, [&](auto &w) { elf32_put_dyn(file, w, *d); }, external, size_t{ELF32_DYN_SIZE});
}

// ---------------------------------------------------------------------------------------
// Version records

void _tov_elf_swap_verdef_in(tov *file, const void *source, void *destination) {
  // The pointers are untyped, so the caller must pass a 20-byte external record and an
  // Elf_Internal_Verdef. Only the stored fields are set; the name, and whatever links the records
  // in memory, have to be filled in by the caller.
  auto *d = static_cast<Elf_Internal_Verdef *>(destination);
  elf_with_order(file, [&](auto order) {
    tov_io::ByteCursor c = decltype(order)::in(source, 20);
    d->vd_version = c.u16();
    d->vd_flags = c.u16();
    d->vd_ndx = c.u16();
    d->vd_cnt = c.u16();
    d->vd_hash = c.u32();
    d->vd_aux = c.u32();
    d->vd_next = c.u32();
  });
}

void _tov_elf_swap_verdef_out(tov *file, const void *source, void *destination) {
  auto *s = static_cast<const Elf_Internal_Verdef *>(source);
  elf_with_writer(
      file, [&](auto &w) { elf_put_verdef(file, w, *s); }, destination, size_t{20});
}

void _tov_elf_swap_verdaux_in(tov *file, const void *source, void *destination) {
  auto *d = static_cast<Elf_Internal_Verdaux *>(destination);
  elf_with_order(file, [&](auto order) {
    tov_io::ByteCursor c = decltype(order)::in(source, 8);
    d->vda_name = c.u32();
    d->vda_next = c.u32();
  });
}

void _tov_elf_swap_verdaux_out(tov *file, const void *source, void *destination) {
  auto *s = static_cast<const Elf_Internal_Verdaux *>(source);
  elf_with_writer(
      file, [&](auto &w) { elf_put_verdaux(file, w, *s); }, destination, size_t{8});
}

void _tov_elf_swap_verneed_in(tov *file, const void *source, void *destination) {
  auto *d = static_cast<Elf_Internal_Verneed *>(destination);
  elf_with_order(file, [&](auto order) {
    // vn_aux and vn_next are stored as the raw offsets of the file. The in-memory links to the
    // next need and to its auxiliary entries are not touched.
    tov_io::ByteCursor c = decltype(order)::in(source, 16);
    d->vn_version = c.u16();
    d->vn_cnt = c.u16();
    d->vn_file = c.u32();
    d->vn_aux = c.u32();
    d->vn_next = c.u32();
  });
}

void _tov_elf_swap_verneed_out(tov *file, const void *source, void *destination) {
  auto *s = static_cast<const Elf_Internal_Verneed *>(source);
  elf_with_writer(
      file, [&](auto &w) { elf_put_verneed(file, w, *s); }, destination, size_t{16});
}

void _tov_elf_swap_vernaux_in(tov *file, const void *source, void *destination) {
  auto *d = static_cast<Elf_Internal_Vernaux *>(destination);
  elf_with_order(file, [&](auto order) {
    tov_io::ByteCursor c = decltype(order)::in(source, 16);
    d->vna_hash = c.u32();
    d->vna_flags = c.u16();
    // vna_other is the version number that the entries of the version-symbol table refer to, so it
    // is what ties an undefined symbol to this record.
    d->vna_other = c.u16();
    d->vna_name = c.u32();
    d->vna_next = c.u32();
  });
}

void _tov_elf_swap_vernaux_out(tov *file, const void *source, void *destination) {
  auto *s = static_cast<const Elf_Internal_Vernaux *>(source);
  elf_with_writer(
      file, [&](auto &w) { elf_put_vernaux(file, w, *s); }, destination, size_t{16});
}

void _tov_elf_swap_versym_in(tov *file, const void *source, void *destination) {
  auto *d = static_cast<Elf_Internal_Versym *>(destination);
  elf_with_order(file, [&](auto order) {
    tov_io::ByteCursor c = decltype(order)::in(source, 2);
    // The halfword is kept whole: the top bit marks a hidden version and the low 15 bits are the
    // number, which callers must separate.
    d->vs_vers = c.u16();
  });
}

void _tov_elf_swap_versym_out(tov *file, const void *source, void *destination) {
  auto *s = static_cast<const Elf_Internal_Versym *>(source);
  elf_with_writer(
      file, [&](auto &w) { elf_put_versym(file, w, *s); }, destination, size_t{2});
}

// ---------------------------------------------------------------------------------------
// Writing headers

bool tov_elf32_write_headers(tov *file) {
  elf_file_data *data = elf_file_data_of(file);
  Elf_Internal_Ehdr &h = data->header;
  unsigned char external[ELF32_EHDR_SIZE];
  // The header is converted into a local buffer first, so a conversion that fails returns before
  // the file has been moved or written.
  if (!elf_with_writer(
          file,
          [&](auto &w) {
            elf32_put_ehdr(file, w, h);
            return w.ok();
          },
          external, sizeof external))
    return false;
  if (tov_seek(file, 0, SEEK_SET) != 0) return false;
  if (tov_write(external, sizeof external, file) != sizeof external) return false;
  // Without a section table the ELF header is all there is to write, and that already counts as
  // success.
  if (file->flags & TOV_FILE_NO_SECTION_HEADERS) return true;
  if (h.e_shnum == 0 || !data->section_headers) return true;

  // Counts that do not fit the ELF header's fields escape into section header 0.
  Elf_Internal_Shdr *first = data->section_headers[0];
  // These stores must come before the table is converted below, since header 0 is part of it. They
  // change the file's own record, not a copy. For 70000 sections e_shnum went out as 0 and sh_size
  // of header 0 becomes 70000.
  if (h.e_phnum >= PN_XNUM) first->sh_info = h.e_phnum;
  if (h.e_shnum >= SHN_LORESERVE_EXTERNAL) first->sh_size = h.e_shnum;
  if (h.e_shstrndx >= SHN_LORESERVE_EXTERNAL) first->sh_link = h.e_shstrndx;

  // The whole table is built in memory and goes out with one seek and one write.
  std::vector<unsigned char> table;
  if (!elf_with_writer(
          file,
          [&](auto &w) {
            // h.e_shnum is the true internal count, not the 16-bit value in the file, so the loop
            // also covers tables whose count was escaped. Each of these entries must point to a
            // header.
            for (uint32_t i = 0; i < h.e_shnum && w.ok(); ++i)
              elf32_put_shdr(file, w, *data->section_headers[i]);
            return w.ok();
          },
          table)) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return false;
  }
  // e_shoff must have been assigned by now; the same value was written into the ELF header above.
  if (tov_seek(file, static_cast<file_ptr>(h.e_shoff), SEEK_SET) != 0) return false;
  return tov_write(table.data(), table.size(), file) == table.size();
}

// There is no seek here: the table goes to the file's current position, so the caller must have
// moved there first. The number of headers comes from the argument and not from the file's
// e_phnum. The result is 0 or -1, not a bool.
int tov_elf32_write_program_headers(tov *file, const Elf_Internal_Phdr *headers, int count) {
  std::vector<unsigned char> table;
  if (!elf_with_writer(
          file,
          [&](auto &w) {
            for (int i = 0; i < count && w.ok(); ++i) elf32_put_phdr(file, w, headers[i]);
            return w.ok();
          },
          table)) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return -1;
  }
  return tov_write(table.data(), table.size(), file) == table.size() ? 0 : -1;
}

// The order of the calls to process is part of the result: ELF header, program headers, then each
// section header directly followed by that section's bytes. Changing the order, or what is cleared
// beforehand, changes every checksum made from it.
bool tov_elf32_checksum_contents(tov *file, void (*process)(const void *, size_t, void *),
                                 void *arg) {
  elf_file_data *data = elf_file_data_of(file);
  // File positions are left out, so that a build-id does not depend on placement.
  Elf_Internal_Ehdr header = data->header;
  header.e_phoff = 0;
  header.e_shoff = 0;
  unsigned char ehdr[ELF32_EHDR_SIZE];
  tov_elf32_swap_ehdr_out(file, &header, ehdr);
  process(ehdr, sizeof ehdr, arg);

  if (data->program_headers)
    for (uint32_t i = 0; i < data->header.e_phnum; ++i) {
      unsigned char phdr[ELF32_PHDR_SIZE];
      tov_elf32_swap_phdr_out(file, &data->program_headers[i], phdr);
      process(phdr, sizeof phdr, arg);
    }

  for (uint32_t i = 0; i < data->num_sections && data->section_headers; ++i) {
    Elf_Internal_Shdr copy = *data->section_headers[i];
    // The offset is cleared in a copy, so the file's own header keeps its position.
    copy.sh_offset = 0;
    unsigned char shdr[ELF32_SHDR_SIZE];
    tov_elf32_swap_shdr_out(file, &copy, shdr);
    process(shdr, sizeof shdr, arg);
    // A NOBITS section has a size but no bytes in the file, so only its header is counted.
    if (copy.sh_type == SHT_NOBITS) continue;
    // Contents are looked for in three places: attached to the header, attached to the section,
    // and last in the file itself.
    if (copy.contents) {
      process(copy.contents, copy.sh_size, arg);
      continue;
    }
    asection *section = tov_elf_index_to_section(file, i);
    // A header with no section behind it, and no contents of its own, contributes just the header
    // fed above.
    if (!section) continue;
    if (section->contents) {
      process(section->contents, copy.sh_size < section->size ? copy.sh_size : section->size, arg);
      continue;
    }
    tov_byte *contents = nullptr;
    // No contents are held in memory at this point, so the flag is cleared before the bytes are
    // asked for from the file.
    section->flags &= ~TOV_SF_CONTENTS_IN_MEMORY;
    if (_tov_elf_mmap_section_contents(file, section, &contents) && contents) {
      // Only the bytes the section actually has, whatever its header says.
      tov_size_type n = copy.sh_size < section->size ? copy.sh_size : section->size;
      process(contents, n, arg);
    }
    _tov_elf_munmap_section_contents(section, contents);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Symbol-name hashes

uint32_t tov_elf_hash(const char *name) {
  uint32_t h = 0;
  // The bytes are taken as unsigned. With a signed char a name holding bytes above 0x7f would hash
  // differently, and lookups made by other ELF tools would miss it.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
    h = (h << 4) + *p;
    // The top four bits are folded into bits 4 to 7. They need not be cleared here, because the
    // next shift by 4 pushes them out of the 32-bit value and the final mask removes what the last
    // step leaves. For "ab" the value goes from 0x61 to 0x672.
    h ^= (h >> 24) & 0xf0;
  }
  return h & 0x0fffffff;
}

uint32_t tov_elf_hash_times33(const char *name) {
  // An empty name hashes to 5381. For "ab" the steps are 5381 * 33 + 97 = 177670 and 177670 * 33 +
  // 98 = 5863208; longer names wrap modulo 2^32, which the hash relies on.
  uint32_t h = 5381;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
    h = h * 33 + *p;
  return h;
}
