// tov_probe: opens a file through the library and prints what the library makes of it,
// for the tests of the back ends.
//
//   tov_probe [-t TARGET] [-s] [-D] [-p] [-c] [-r] [--plugin PATH] [--plugin-program PATH] FILE
//
// Output, one item per line:
//   format: object|archive|core
//   target: <target name>
//   flavour: <flavour name>
//   architecture: <printable architecture name>
//   sections: <count>
//   section <index> <name> flags=0x<8 hex> size=0x<hex> vma=0x<hex> lma=0x<hex> filepos=0x<hex>
// With -c, after each section line:
//   contents <index> sum=0x<8 hex>   (the sum of the section's bytes, modulo 2^32)
// With -s, then:
//   symbols: <count>
//   symbol <name> value=0x<hex> flags=0x<8 hex> section=<section name>[ version=@<v>|@@<v>]
// With -D, the dynamic symbols in the same layout ("dynamic symbols: <count>"). The
// version is shown when the file has version tables and the symbol a version text: "@@"
// for a version the file defines, "@" for a hidden or needed one.
// With -p, the synthetic symbols made from the dynamic symbols ("name@plt" of a PLT) in
// the same layout ("synthetic symbols: <count>").
// With -r, last, for each section with relocations (their symbols from the symbol table):
//   relocations <section name>: <count>
//   reloc offset=0x<hex> type=<howto name> symbol=<name> addend=0x<hex>
// --plugin names the plug-in file that may claim FILE; --plugin-program names the program
// beside whose installation the plug-in directories are searched.
// On failure: "tov_probe: FILE: <error text>" on standard error (and, for an ambiguous
// file, "matching: <name> ..." on standard output), exit status 1.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tov/plugin.h"
#include "tov/tov.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: tov_probe [-t TARGET] [-s] [-c] [-D] [-r] [-p] [-P] [--plugin PATH]\n"
          "                 [--plugin-program PATH] FILE\n");
  return 2;
}

void print_section(tov *, asection *s, void *) {
  printf("section %" PRIu32 " %s flags=0x%08" PRIx32 " size=0x%" PRIx64 " vma=0x%" PRIx64
         " lma=0x%" PRIx64 " filepos=0x%" PRIx64 "\n",
         s->index, s->name, s->flags, static_cast<uint64_t>(s->size),
         static_cast<uint64_t>(s->virtual_address), static_cast<uint64_t>(s->load_address),
         static_cast<uint64_t>(s->file_offset));
}

// The symbols through the file's symbol slots; false when they cannot be read.
bool print_symbols(tov *file, bool dynamic) {
  long bytes = dynamic ? file->target->dynamic_symbol_array_size(file)
                       : file->target->symbol_array_size(file);
  if (bytes < 0) return false;
  size_t slots = static_cast<size_t>(bytes) / sizeof(asymbol *);
  asymbol **symbols = static_cast<asymbol **>(calloc(slots + 1, sizeof(asymbol *)));
  if (!symbols) return false;
  long count = !bytes    ? 0
               : dynamic ? file->target->read_dynamic_symbols(file, symbols)
                         : file->target->read_symbols(file, symbols);
  if (count < 0) {
    free(symbols);
    return false;
  }
  printf("%ssymbols: %ld\n", dynamic ? "dynamic " : "", count);
  for (long i = 0; i < count; ++i) {
    asymbol *s = symbols[i];
    printf("symbol %s value=0x%" PRIx64 " flags=0x%08" PRIx32 " section=%s", s->name ? s->name : "",
           static_cast<uint64_t>(s->value), s->flags, s->section ? s->section->name : "");
    bool hidden = false;
    const char *version = file->target->symbol_version_text(file, s, false, &hidden);
    if (version && *version) printf(" version=%s%s", hidden ? "@" : "@@", version);
    printf("\n");
  }
  free(symbols);
  return true;
}

// The synthetic symbols of the file's dynamic symbols; false when they cannot be made.
bool print_synthetic_symbols(tov *file) {
  long bytes = file->target->dynamic_symbol_array_size(file);
  size_t slots = bytes > 0 ? static_cast<size_t>(bytes) / sizeof(asymbol *) : 0;
  asymbol **symbols = static_cast<asymbol **>(calloc(slots + 1, sizeof(asymbol *)));
  long count = symbols && bytes > 0 ? file->target->read_dynamic_symbols(file, symbols) : 0;
  asymbol *made = nullptr;
  long n = symbols && count >= 0
               ? file->target->make_synthetic_symbols(file, 0, nullptr, count, symbols, &made)
               : -1;
  if (n >= 0) {
    printf("synthetic symbols: %ld\n", n);
    for (long i = 0; i < n; ++i)
      printf("symbol %s value=0x%" PRIx64 " flags=0x%08" PRIx32 " section=%s\n",
             made[i].name ? made[i].name : "", static_cast<uint64_t>(made[i].value), made[i].flags,
             made[i].section ? made[i].section->name : "");
  }
  free(made);
  free(symbols);
  return n >= 0;
}

// The relocations of every section that has some; false when they cannot be read.
bool print_relocations(tov *file) {
  long bytes = file->target->symbol_array_size(file);
  size_t slots = bytes > 0 ? static_cast<size_t>(bytes) / sizeof(asymbol *) : 0;
  asymbol **symbols = static_cast<asymbol **>(calloc(slots + 1, sizeof(asymbol *)));
  if (!symbols || (bytes > 0 && file->target->read_symbols(file, symbols) < 0)) {
    free(symbols);
    return false;
  }
  bool ok = true;
  for (asection *s = file->sections; s && ok; s = s->next) {
    if (!(s->flags & TOV_SF_HAS_RELOCATIONS) || s->reloc_count == 0) continue;
    long room = file->target->reloc_array_size(file, s);
    arelent **relocs = room < 0 ? nullptr : static_cast<arelent **>(malloc(room));
    long count = relocs ? file->target->read_relocs(file, s, relocs, symbols) : -1;
    if (count < 0) {
      ok = false;
    } else {
      printf("relocations %s: %ld\n", s->name, count);
      for (long k = 0; k < count; ++k) {
        const arelent *r = relocs[k];
        const asymbol *sym = r->symbol_slot ? *r->symbol_slot : nullptr;
        printf("reloc offset=0x%" PRIx64 " type=%s symbol=%s addend=0x%" PRIx64 "\n",
               static_cast<uint64_t>(r->address), r->howto && r->howto->name ? r->howto->name : "",
               sym && sym->name ? sym->name : "", static_cast<uint64_t>(r->addend));
      }
    }
    free(relocs);
  }
  free(symbols);
  return ok;
}

// With -c: the contents of each section are read and summed.
bool read_contents = false;
bool contents_failed = false;

void print_section_and_contents(tov *file, asection *s, void *data) {
  print_section(file, s, data);
  if (!read_contents) return;
  tov_byte *bytes = nullptr;
  if (!tov_malloc_and_get_section(file, s, &bytes)) {
    contents_failed = true;
    return;
  }
  uint32_t sum = 0;
  for (tov_size_type i = 0; i < s->size; ++i) sum += bytes[i];
  free(bytes);
  printf("contents %" PRIu32 " sum=0x%08" PRIx32 "\n", s->index, sum);
}

}  // namespace

int main(int argc, char **argv) {
  const char *target = nullptr;
  int i = 1;
  if (i < argc && strcmp(argv[i], "-t") == 0) {
    if (i + 1 >= argc) return usage();
    target = argv[i + 1];
    i += 2;
  }
  bool with_symbols = false, with_dynamic = false, with_relocs = false, with_synthetic = false;
  bool private_only = false;
  for (; i < argc &&
         (strcmp(argv[i], "-s") == 0 || strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "-D") == 0 ||
          strcmp(argv[i], "-r") == 0 || strcmp(argv[i], "-p") == 0 || strcmp(argv[i], "-P") == 0 ||
          strcmp(argv[i], "--plugin") == 0 || strcmp(argv[i], "--plugin-program") == 0);
       ++i) {
    if (strcmp(argv[i], "--plugin") == 0 || strcmp(argv[i], "--plugin-program") == 0) {
      if (i + 1 >= argc) return usage();
      if (strcmp(argv[i], "--plugin") == 0)
        tov_plugin_choose_file(argv[i + 1]);
      else
        tov_plugin_set_program_name(argv[i + 1]);
      ++i;
    } else if (argv[i][1] == 'P')
      private_only = true;
    else if (argv[i][1] == 'r')
      with_relocs = true;
    else if (argv[i][1] == 's')
      with_symbols = true;
    else if (argv[i][1] == 'D')
      with_dynamic = true;
    else if (argv[i][1] == 'p')
      with_synthetic = true;
    else
      read_contents = true;
  }
  if (i + 1 != argc) return usage();
  const char *path = argv[i];

  tov_set_program_name("tov_probe");
  if (tov_init() != TOV_INIT_MAGIC) {
    fprintf(stderr, "tov_probe: fatal error: libtov ABI mismatch\n");
    return 1;
  }
  tov *file = tov_open_for_reading(path, target);
  if (!file) {
    fprintf(stderr, "tov_probe: %s: %s\n", path, tov_error_message(tov_get_error()));
    return 1;
  }
  const char **matching = nullptr;
  bool ok = false;
  for (tov_format f : {TOV_FORMAT_OBJECT, TOV_FORMAT_ARCHIVE, TOV_FORMAT_CORE}) {
    free(matching);
    matching = nullptr;
    ok = tov_recognize_format_with_matches(file, f, &matching);
    if (ok || tov_get_error() != TOV_ERR_UNRECOGNIZED_FORMAT) break;
  }
  if (!ok) {
    tov_error_type error = tov_get_error();
    if (error == TOV_ERR_AMBIGUOUS_FORMAT && matching) {
      printf("matching:");
      for (const char **m = matching; *m; ++m) printf(" %s", *m);
      printf("\n");
    }
    free(matching);
    fprintf(stderr, "tov_probe: %s: %s\n", path, tov_error_message(error));
    tov_close(file);
    return 1;
  }
  if (private_only) {
    // The format's own text of its private data, and nothing else.
    bool printed = file->target->print_file_private(file, stdout);
    fflush(stdout);
    if (!printed) {
      fprintf(stderr, "tov_probe: %s: %s\n", path, tov_error_message(tov_get_error()));
      tov_close(file);
      return 1;
    }
    return tov_close(file) ? 0 : 1;
  }
  printf("format: %s\n", tov_format_name(file->format));
  printf("target: %s\n", file->target->name);
  printf("flavour: %s\n", tov_flavour_name(file->target->flavour));
  printf("architecture: %s\n", file->architecture->printable_name);
  printf("sections: %" PRIu32 "\n", file->section_count);
  tov_map_over_sections(file, print_section_and_contents, nullptr);
  if (contents_failed) {
    fprintf(stderr, "tov_probe: %s: %s\n", path, tov_error_message(tov_get_error()));
    tov_close(file);
    return 1;
  }
  if ((with_symbols && !print_symbols(file, false)) ||
      (with_dynamic && !print_symbols(file, true)) ||
      (with_synthetic && !print_synthetic_symbols(file)) ||
      (with_relocs && !print_relocations(file))) {
    fprintf(stderr, "tov_probe: %s: %s\n", path, tov_error_message(tov_get_error()));
    tov_close(file);
    return 1;
  }
  return tov_close(file) ? 0 : 1;
}
