#pragma once
// The steps of copying an object file through the library's public calls, shared by the
// tov_copy program and the copy fuzz target: sections with their private data, header
// private data, symbols, relocations of relocatable inputs, contents, file private data.

#include <string>
#include <utility>
#include <vector>

#include "tov/tov.h"

namespace tovcopy {

struct Request {
  std::vector<std::string> removed;                  // sections left out
  bool strip_all = false;                            // no symbols
  std::vector<std::pair<std::string, tov_vma>> lma;  // load addresses to set
  // Sections whose contents are larger are not copied (0: no limit); for callers that
  // must bound what an input can make them allocate.
  tov_size_type content_limit = 0;
  // The output's architecture in place of the input's (NULL: the input's), such as
  // "arm" for a generic ELF file that holds ARM code.
  const char *architecture = nullptr;
};

inline bool removed(const Request &o, const char *name) {
  for (const std::string &r : o.removed)
    if (r == name) return true;
  return false;
}

// Everything the copy allocates lives until the output is closed.
struct Copy {
  std::vector<asymbol *> in_symbols;   // the input's table, null-terminated
  std::vector<asymbol *> out_symbols;  // the kept ones
  std::vector<std::vector<arelent *>> relocs;
};

// Copies `in` into `out` (opened for writing); on failure *input_failed tells which file
// the error belongs to.
inline bool copy(const Request &o, tov *in, tov *out, Copy &c, bool *input_failed) {
  *input_failed = false;
  if (!tov_set_format(out, TOV_FORMAT_OBJECT)) return false;
  // A file of no known architecture (a generic ELF file of another machine) stays so,
  // unless the request names one.
  tov_arch_kind arch = tov_get_arch(in);
  unsigned long machine = tov_get_machine_number(in);
  if (o.architecture) {
    const tov_arch_record *record = tov_find_arch_by_string(o.architecture);
    if (!record) {
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    arch = record->arch;
    machine = record->mach;
  }
  if (!out->target->set_architecture(out, arch, machine) && arch != TOV_ARCH_UNKNOWN) return false;
  flagword flags = in->flags & out->target->file_flags_mask;
  if (o.strip_all) flags &= ~TOV_FILE_HAS_RELOCS;
  if (!tov_set_file_flags(out, flags) || !tov_set_start_address(out, in->start_address))
    return false;

  long bytes = in->target->symbol_array_size(in);
  if (bytes < 0) {
    *input_failed = true;
    return false;
  }
  c.in_symbols.assign(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1, nullptr);
  long count = bytes ? in->target->read_symbols(in, c.in_symbols.data()) : 0;
  if (count < 0) {
    *input_failed = true;
    return false;
  }
  for (asection *s = in->sections; s; s = s->next) {
    if (removed(o, s->name)) {
      s->destination_section = nullptr;
      continue;
    }
    asection *os = tov_add_section_with_flags(out, s->name, s->flags);
    if (!os || !tov_set_section_size(os, s->size)) return false;
    os->virtual_address = s->virtual_address;
    os->vma_set = 1;
    os->load_address = s->load_address;
    os->align_log2 = s->align_log2;
    os->entry_size = s->entry_size;
    for (const auto &[name, address] : o.lma)
      if (name == s->name) os->load_address = address;
    s->destination_section = os;
    s->offset_in_destination = 0;
    if (!in->target->copy_section_private(in, s, out, os)) {
      *input_failed = true;
      return false;
    }
    // A group's key symbol is the input's; the output group names it.
    if (s->flags & TOV_SF_GROUP) {
      asymbol *key = tov_elf_group_signature_symbol(s, c.in_symbols.data());
      if (key && !tov_elf_set_group_signature_symbol(os, key)) return false;
    }
  }
  if (!in->target->copy_header_private(in, out)) return false;

  if (!o.strip_all) {
    for (long i = 0; i < count; ++i) {
      asymbol *sym = c.in_symbols[static_cast<size_t>(i)];
      asection *s = sym->section;
      bool kept_section = s && s->destination_section;
      if (!kept_section) continue;
      if (!in->target->copy_symbol_private(in, sym, out, sym)) return false;
      c.out_symbols.push_back(sym);
    }
  }
  c.out_symbols.push_back(nullptr);
  if (!tov_set_symbol_table(out, c.out_symbols.data(),
                            static_cast<unsigned>(c.out_symbols.size() - 1)))
    return false;

  bool relocatable =
      (in->flags & TOV_FILE_HAS_RELOCS) && !(in->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC));
  for (asection *s = in->sections; s; s = s->next) {
    asection *os = s->destination_section;
    if (!os) continue;
    if (!relocatable || o.strip_all || !(s->flags & TOV_SF_HAS_RELOCATIONS)) {
      out->target->attach_relocs(out, os, nullptr, 0);
      continue;
    }
    long size = in->target->reloc_array_size(in, s);
    if (size < 0) {
      *input_failed = true;
      return false;
    }
    c.relocs.emplace_back(static_cast<size_t>(size) / sizeof(arelent *) + 1, nullptr);
    std::vector<arelent *> &list = c.relocs.back();
    long n = in->target->read_relocs(in, s, list.data(), c.in_symbols.data());
    if (n < 0) {
      *input_failed = true;
      return false;
    }
    out->target->attach_relocs(out, os, n ? list.data() : nullptr, static_cast<unsigned>(n));
  }

  std::vector<tov_byte> buffer;
  for (asection *s = in->sections; s; s = s->next) {
    asection *os = s->destination_section;
    if (!os || !(s->flags & TOV_SF_FILE_DATA) || (s->flags & TOV_SF_GROUP) || s->size == 0)
      continue;
    if (o.content_limit && s->size > o.content_limit) {
      tov_set_error(TOV_ERR_TOO_BIG);
      *input_failed = true;
      return false;
    }
    buffer.resize(s->size);
    if (!tov_get_section_contents(in, s, buffer.data(), 0, s->size)) {
      *input_failed = true;
      return false;
    }
    if (!tov_set_section_contents(out, os, buffer.data(), 0, s->size)) return false;
  }
  if (!in->target->copy_file_private(in, out)) return false;
  return true;
}

}  // namespace tovcopy
