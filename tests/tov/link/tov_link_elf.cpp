// The ELF command line of tov_link: objects, archives and shared libraries entered through
// the ELF vectors' link_enter_symbols into an ELF link table (the test back end's, named
// by --target elf32-testarm or elf32-testbigarm). The steps after entering symbols come
// later; their options exit 2 with "not supported yet". --stop-after=symbols ends the
// run after the symbol step with the map written; --stop-after=gc after the section
// garbage collection (--gc-sections, --print-gc-sections), with the sections in the map.

#include "tests/tov/link/tov_link_elf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"

namespace {

int usage(const std::string &text) {
  fprintf(stderr, "tov_link: %s\n", text.c_str());
  return 2;
}

int not_yet(const std::string &option) { return usage(option + ": not supported yet"); }

bool c_identifier(const char *name) {
  if (!*name || isdigit(static_cast<unsigned char>(*name))) return false;
  for (const char *p = name; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct input {
  std::string path;
  bool as_needed;
  int group;  // 0 none, else the group's number
};

std::string display(const tov *file) {
  if (!file) return "-";
  std::string name = file->filename ? file->filename : "";
  if (file->container_archive && file->container_archive->filename)
    return std::string(file->container_archive->filename) + "(" + name + ")";
  return name;
}

}  // namespace

bool tov_link_elf_wanted(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--target" && i + 1 < argc && test_double_target(argv[i + 1])) return true;
    if (a.rfind("--stop-after=", 0) == 0) return true;
  }
  return false;
}

int tov_link_elf_main(int argc, char **argv) {
  const char *target_name = nullptr;
  unsigned kind = 0;
  bool is_static = false, bdynamic = true, as_needed = false, export_dynamic = false;
  bool gc_sections = false, print_gc_sections = false;
  std::string out = "a.out", entry = "_start", stop_after, map;
  std::vector<std::string> dirs, rpaths;
  std::vector<input> inputs;
  int group = 0, groups = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (a == "--target") {
      if (!(target_name = value())) return usage("--target needs a name");
    } else if (a == "-o") {
      if (!(v = value())) return usage("-o needs a file");
      out = v;
    } else if (a == "-L") {
      if (!(v = value())) return usage("-L needs a directory");
      dirs.push_back(v);
    } else if (a.rfind("-L", 0) == 0 && a.size() > 2) {
      dirs.push_back(a.substr(2));
    } else if (a.rfind("-l", 0) == 0 && a.size() > 2) {
      std::string found;
      for (const std::string &d : dirs) {
        if (bdynamic && !is_static && found.empty() && exists(d + "/lib" + a.substr(2) + ".so"))
          found = d + "/lib" + a.substr(2) + ".so";
        if (found.empty() && exists(d + "/lib" + a.substr(2) + ".a"))
          found = d + "/lib" + a.substr(2) + ".a";
      }
      if (found.empty()) {
        fprintf(stderr, "tov_link: cannot find %s\n", a.c_str());
        return 1;
      }
      inputs.push_back({found, as_needed, group});
    } else if (a == "-Bstatic") {
      bdynamic = false;
    } else if (a == "-Bdynamic") {
      bdynamic = true;
    } else if (a == "--start-group") {
      if (group) return usage("--start-group: groups do not nest");
      group = ++groups;
    } else if (a == "--end-group") {
      if (!group) return usage("--end-group without --start-group");
      group = 0;
    } else if (a == "--as-needed") {
      as_needed = true;
    } else if (a == "--no-as-needed") {
      as_needed = false;
    } else if (a == "-pie") {
      kind = 1;
    } else if (a == "-shared") {
      kind = 3;
    } else if (a == "-r") {
      kind = 2;
    } else if (a == "-static") {
      is_static = true;
    } else if (a == "-e") {
      if (!(v = value())) return usage("-e needs a symbol");
      entry = v;
    } else if (a == "-E" || a == "--export-dynamic") {
      export_dynamic = true;
    } else if (a == "--map") {
      if (!(v = value())) return usage("--map needs a file");
      map = v;
    } else if (a.rfind("--stop-after=", 0) == 0) {
      stop_after = a.substr(13);
      if (stop_after != "symbols" && stop_after != "gc" && stop_after != "merge" &&
          stop_after != "layout" && stop_after != "dynamic")
        return usage(a + ": unknown step");
      if (stop_after != "symbols" && stop_after != "gc") return not_yet(a);
    } else if (a == "-rpath") {
      if (!(v = value())) return usage("-rpath needs a directory");
      rpaths.push_back(v);
    } else if (a == "--gc-sections") {
      gc_sections = true;
    } else if (a == "--print-gc-sections") {
      print_gc_sections = true;
    } else if (a == "--eh-frame-hdr" || a == "--enable-new-dtags" || a == "--disable-new-dtags") {
      return not_yet(a);
    } else if (a == "--version-script" || a == "-soname" || a == "--dynamic-linker") {
      if (!value()) return usage(a + " needs a value");
      return not_yet(a);
    } else if (a.rfind("--hash-style=", 0) == 0) {
      std::string s = a.substr(13);
      if (s != "sysv" && s != "gnu" && s != "both") return usage(a + ": unknown style");
      if (s != "both") return not_yet(a);
    } else if (a == "-z") {
      if (!(v = value())) return usage("-z needs a keyword");
      std::string z = v;
      if (z != "now" && z != "execstack" && z != "noexecstack")
        return usage("-z " + z + ": unknown keyword");
      return not_yet("-z " + z);
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      inputs.push_back({a, as_needed, group});
    }
  }
  if (group) return usage("--start-group without --end-group");
  if (inputs.empty()) return usage("no input files");
  if (stop_after.empty())
    return not_yet("an ELF link past the symbol step (use --stop-after=symbols)");
  const tov_target *target = target_name ? test_double_target(target_name) : nullptr;
  if (!target) return usage("--target names the ELF link back end (elf32-testarm)");
  (void)out;

  ElfLinkClient client(target, kind);
  tov_link_info &info = client.info();
  info.export_all_dynamic = export_dynamic;
  info.has_interpreter = !is_static;
  std::vector<std::pair<tov *, const char *>> kinds;
  bool ok = true;
  auto report = [&]() {
    for (const std::string &m : client.messages())
      if (m.rfind("load ", 0) != 0) fprintf(stderr, "tov_link: %s\n", m.c_str());
    client.clear_messages();
  };
  for (size_t i = 0; ok && i < inputs.size(); ++i) {
    const input &in = inputs[i];
    tov *f = tov_open_with_vector(in.path.c_str(), target);
    if (!f || (!tov_recognize_format(f, TOV_FORMAT_ARCHIVE) &&
               !tov_recognize_format(f, TOV_FORMAT_OBJECT))) {
      fprintf(stderr, "tov_link: %s: %s\n", in.path.c_str(), tov_error_message(tov_get_error()));
      ok = false;
      break;
    }
    bool shared = f->format == TOV_FORMAT_OBJECT && (f->flags & TOV_FILE_DYNAMIC);
    if (shared && is_static) {
      fprintf(stderr, "tov_link: %s: attempted static link of dynamic object\n", in.path.c_str());
      ok = false;
      break;
    }
    if (shared && in.as_needed) tov_elf_store_dynamic_library_flags(f, ELF_DYN_LIB_AS_NEEDED);
    if (!client.add_file(f)) {
      report();
      fprintf(stderr, "tov_link: %s: %s\n", in.path.c_str(), tov_error_message(tov_get_error()));
      ok = false;
      break;
    }
    kinds.push_back({f, f->format == TOV_FORMAT_ARCHIVE ? "archive"
                        : shared                        ? "shared"
                                                        : "object"});
    // A group's archives are searched again until a pass loads nothing new.
    if (in.group && (i + 1 == inputs.size() || inputs[i + 1].group != in.group)) {
      for (;;) {
        tov_link_hash_entry *tail = info.link_table->undefined_list_tail;
        for (auto &k : kinds)
          if (strcmp(k.second, "archive") == 0 &&
              !k.first->target->link_enter_symbols(k.first, &info))
            ok = false;
        if (!ok || info.link_table->undefined_list_tail == tail) break;
      }
    }
    report();
  }
  // Libraries named by the DT_NEEDED entries of shared inputs, loaded for them.
  for (bool more = ok; more && ok;) {
    more = false;
    for (elf_needed_entry *n = tov_elf_needed_entries(info.output_file, &info); n && ok;
         n = n->next) {
      bool loaded = false;
      for (elf_loaded_dynamic_file *l = client.table()->loaded_dynamic_files; l; l = l->next)
        if (strcmp(tov_elf_shared_object_name(l->file), n->name) == 0) loaded = true;
      for (auto &k : kinds)
        if (k.first->format == TOV_FORMAT_OBJECT && tov_elf_shared_object_name(k.first) &&
            strcmp(tov_elf_shared_object_name(k.first), n->name) == 0)
          loaded = true;
      if (loaded) continue;
      std::string found;
      std::vector<std::string> search = rpaths;
      search.insert(search.end(), dirs.begin(), dirs.end());
      for (const std::string &d : search)
        if (found.empty() && exists(d + "/" + n->name)) found = d + "/" + n->name;
      if (found.empty()) continue;
      tov *f = tov_open_with_vector(found.c_str(), target);
      if (!f || !tov_recognize_format(f, TOV_FORMAT_OBJECT)) continue;
      tov_elf_store_dynamic_library_flags(f, ELF_DYN_LIB_LOADED_FOR_NEEDED);
      info.loading_needed_libraries = true;
      ok = client.add_file(f);
      info.loading_needed_libraries = false;
      kinds.push_back({f, "needed"});
      more = true;
      report();
    }
  }
  report();
  if (client.fatal()) ok = false;
  // Section garbage collection: the entry symbol is the root the command line names.
  tov_link_name_node entry_root{nullptr, entry.c_str()};
  if (ok && stop_after != "symbols") {
    // __start_NAME and __stop_NAME bound the sections named NAME (a C identifier) when
    // the link refers to them: the first input section of the name stands for them all.
    // The back end's relocation scan sees every input (virtual-table records, counts).
    for (tov *in = info.input_files; ok && in; in = in->link.next)
      if (!in->target->link_scan_relocs(in, &info)) {
        report();
        fprintf(stderr, "tov_link: %s: %s\n", display(in).c_str(),
                tov_error_message(tov_get_error()));
        ok = false;
      }
    std::set<std::string> seen;
    for (tov *in = info.input_files; ok && in; in = in->link.next) {
      if (in->flags & TOV_FILE_DYNAMIC) continue;
      for (asection *s = in->sections; s; s = s->next) {
        if (!c_identifier(s->name) || !seen.insert(s->name).second) continue;
        for (const char *prefix : {"__start_", "__stop_"})
          target->link_section_bound_symbol(&info, (std::string(prefix) + s->name).c_str(), s);
      }
    }
  }
  // Sections the input itself excludes from a link are "discarded", not collected.
  std::set<const asection *> excluded;
  for (tov *in = info.input_files; in; in = in->link.next)
    for (asection *s = in->sections; s; s = s->next)
      if (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) excluded.insert(s);
  if (ok && gc_sections && stop_after != "symbols") {
    info.gc_sections = 1;
    info.gc_root_names = &entry_root;
    // The FDEs of kept code are kept one by one, whatever GC makes of the rest.
    for (tov *in = info.input_files; in; in = in->link.next)
      for (asection *s = in->sections; s; s = s->next)
        if (strcmp(s->name, ".eh_frame") == 0) s->flags |= TOV_SF_KEEP;
    info.report_removed_sections = print_gc_sections;
    tov *output = info.output_file;
    if (!output->target->link_drop_unused_sections(output, &info)) {
      report();
      fprintf(stderr, "tov_link: section garbage collection failed: %s\n",
              tov_error_message(tov_get_error()));
      ok = false;
    }
    report();
    if (client.fatal()) ok = false;
  }
  if (!map.empty()) {
    FILE *m = fopen(map.c_str(), "w");
    if (!m) {
      fprintf(stderr, "tov_link: cannot write %s\n", map.c_str());
      return 1;
    }
    unsigned index = 0;
    for (tov *in = info.input_files; in; in = in->link.next, ++index) {
      const char *k = in->container_archive ? "member" : "object";
      for (auto &e : kinds)
        if (e.first == in) k = e.second;
      if ((in->flags & TOV_FILE_DYNAMIC) &&
          (tov_elf_dynamic_library_flags(in) & ELF_DYN_LIB_AS_NEEDED))
        k = "dropped";
      fprintf(m, "input\t%u\t%s\t%s\n", index, display(in).c_str(), k);
    }
    // After the collection step: every section of every input object, kept or removed.
    if (stop_after != "symbols")
      for (tov *in = info.input_files; in; in = in->link.next) {
        if (in->flags & TOV_FILE_DYNAMIC) continue;
        for (asection *s = in->sections; s; s = s->next)
          fprintf(m, "section\t%s\t%s\t-\t-\t%llx\t%s\t%s\n", display(in).c_str(), s->name,
                  static_cast<unsigned long long>(s->size),
                  excluded.count(s)                         ? "discarded"
                  : (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) ? "gc"
                                                            : "kept",
                  (s->flags & TOV_SF_OCCUPIES_MEMORY) ? "alloc" : "-");
      }
    for (std::string line : client.symbol_lines()) {
      for (char &c : line)
        if (c == ' ') c = '\t';
      fprintf(m, "%s\n", line.c_str());
    }
    fclose(m);
  }
  fflush(stderr);
  _exit(ok && !client.failed() ? 0 : 1);
}
