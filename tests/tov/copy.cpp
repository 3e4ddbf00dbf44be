// tov_copy: copies an object file through the library's public calls, for the tests of
// the writers.
//
//   tov_copy [-I TARGET] [-O TARGET] [-R SECTION]... [-S] [--lma SECTION=ADDR] IN OUT
//
// IN is opened (as TARGET with -I) and OUT created with IN's target, or the one given
// with -O. Copied: the architecture, the file flags the output target accepts, the start
// address, every section not named by -R (name, flags, size, addresses, alignment and
// the section's private data), the symbols (none with -S; those of removed sections are
// dropped), the relocations of relocatable inputs, the contents, and the header and file
// private data. --lma moves a section's load address before the headers are copied.
// Exit status 0 on success; on failure one line "tov_copy: FILE: MESSAGE", status 1.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tov/tov.h"

namespace {

struct Options {
  const char *input_target = nullptr;
  const char *output_target = nullptr;
  std::vector<std::string> removed;
  bool strip_all = false;
  std::vector<std::pair<std::string, tov_vma>> lma;
  const char *in = nullptr;
  const char *out = nullptr;
};

int usage() {
  fprintf(stderr,
          "usage: tov_copy [-I TARGET] [-O TARGET] [-R SECTION]... [-S] [--lma SECTION=ADDR] "
          "IN OUT\n");
  return 2;
}

int fail(const char *name) {
  fprintf(stderr, "tov_copy: %s: %s\n", name, tov_error_message(tov_get_error()));
  return 1;
}

bool parse(int argc, char **argv, Options *o) {
  std::vector<const char *> operands;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (strcmp(a, "-I") == 0) {
      if (!(o->input_target = value())) return false;
    } else if (strcmp(a, "-O") == 0) {
      if (!(o->output_target = value())) return false;
    } else if (strcmp(a, "-R") == 0) {
      const char *v = value();
      if (!v) return false;
      o->removed.emplace_back(v);
    } else if (strcmp(a, "-S") == 0) {
      o->strip_all = true;
    } else if (strcmp(a, "--lma") == 0) {
      const char *v = value();
      const char *eq = v ? strchr(v, '=') : nullptr;
      if (!eq) return false;
      char *end = nullptr;
      tov_vma address = strtoull(eq + 1, &end, 0);
      if (!*(eq + 1) || *end) return false;
      o->lma.emplace_back(std::string(v, eq), address);
    } else if (a[0] == '-' && a[1]) {
      return false;
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 2) return false;
  o->in = operands[0];
  o->out = operands[1];
  return true;
}

bool removed(const Options &o, const char *name) {
  for (const std::string &r : o.removed)
    if (r == name) return true;
  return false;
}

// Everything the copy allocates lives until the output is closed.
struct Copy {
  std::vector<asymbol *> in_symbols;     // the input's table, null-terminated
  std::vector<asymbol *> out_symbols;    // the kept ones
  std::vector<std::vector<arelent *>> relocs;
};

bool copy(const Options &o, tov *in, tov *out, Copy &c, const char **failing) {
  *failing = o.out;
  if (!tov_set_format(out, TOV_FORMAT_OBJECT)) return false;
  // A file of no known architecture (a generic ELF file of another machine) stays so.
  if (!out->target->set_architecture(out, tov_get_arch(in), tov_get_machine_number(in)) &&
      tov_get_arch(in) != TOV_ARCH_UNKNOWN)
    return false;
  flagword flags = in->flags & out->target->file_flags_mask;
  if (o.strip_all) flags &= ~TOV_FILE_HAS_RELOCS;
  if (!tov_set_file_flags(out, flags) || !tov_set_start_address(out, in->start_address))
    return false;

  long bytes = in->target->symbol_array_size(in);
  if (bytes < 0) {
    *failing = o.in;
    return false;
  }
  c.in_symbols.assign(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1, nullptr);
  long count = bytes ? in->target->read_symbols(in, c.in_symbols.data()) : 0;
  if (count < 0) {
    *failing = o.in;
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
      *failing = o.in;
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

  bool relocatable = (in->flags & TOV_FILE_HAS_RELOCS) &&
                     !(in->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC));
  for (asection *s = in->sections; s; s = s->next) {
    asection *os = s->destination_section;
    if (!os) continue;
    if (!relocatable || o.strip_all || !(s->flags & TOV_SF_HAS_RELOCATIONS)) {
      out->target->attach_relocs(out, os, nullptr, 0);
      continue;
    }
    long size = in->target->reloc_array_size(in, s);
    if (size < 0) {
      *failing = o.in;
      return false;
    }
    c.relocs.emplace_back(static_cast<size_t>(size) / sizeof(arelent *) + 1, nullptr);
    std::vector<arelent *> &list = c.relocs.back();
    long n = in->target->read_relocs(in, s, list.data(), c.in_symbols.data());
    if (n < 0) {
      *failing = o.in;
      return false;
    }
    out->target->attach_relocs(out, os, n ? list.data() : nullptr, static_cast<unsigned>(n));
  }

  std::vector<tov_byte> buffer;
  for (asection *s = in->sections; s; s = s->next) {
    asection *os = s->destination_section;
    if (!os || !(s->flags & TOV_SF_FILE_DATA) || (s->flags & TOV_SF_GROUP) || s->size == 0)
      continue;
    buffer.resize(s->size);
    if (!tov_get_section_contents(in, s, buffer.data(), 0, s->size)) {
      *failing = o.in;
      return false;
    }
    if (!tov_set_section_contents(out, os, buffer.data(), 0, s->size)) return false;
  }
  if (!in->target->copy_file_private(in, out)) return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) return usage();
  tov_init();
  tov *in = tov_open_for_reading(o.in, o.input_target);
  if (!in) return fail(o.in);
  if (!tov_recognize_format(in, TOV_FORMAT_OBJECT)) {
    int status = fail(o.in);
    tov_close(in);
    return status;
  }
  const char *target = o.output_target ? o.output_target : in->target->name;
  tov *out = tov_open_for_writing(o.out, target);
  if (!out) {
    int status = fail(o.out);
    tov_close(in);
    return status;
  }
  Copy c;
  const char *failing = o.out;
  bool ok = copy(o, in, out, c, &failing);
  if (!ok) {
    int status = fail(failing);
    tov_close_without_writing(out);
    tov_close(in);
    return status;
  }
  if (!tov_close(out)) {
    int status = fail(o.out);
    tov_close(in);
    return status;
  }
  tov_close(in);
  return 0;
}
