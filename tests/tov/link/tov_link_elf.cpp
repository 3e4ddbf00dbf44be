// The ELF command line of tov_link: objects, archives and shared libraries entered through
// the ELF vectors' link_enter_symbols into an ELF link table (the test back end's, named
// by --target elf32-testarm or elf32-testbigarm), then the steps of an ELF link in order,
// one function each (kSteps): the relocation scan, the section-bound symbols, the kept
// sections, the linker-made ".eh_frame_hdr" (--eh-frame-hdr), the section garbage
// collection (--gc-sections, --print-gc-sections), the allocation of common symbols, the
// placement of input sections into output sections, the merging of mergeable sections,
// the symbols a default script defines (valued after every layout), the dynamic sections
// (exports, versions, ".dynamic" entries, ".dynsym" and the hash sections, the unwind
// header's setup), the layout, the discard-info pass (the layout again when it changed
// sizes) and the file layout.
// --stop-after=symbols|gc|merge|dynamic|layout ends the run after that step with the map
// written; without it the output vector's final link writes the output.

#include "tests/tov/link/tov_link_elf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tests/tov/link/tov_link_arm.h"
#include "tests/tov/link/tov_link_layout.h"
#include "tests/tov/link/tov_link_script_symbols.h"
#include "tests/tov/link/version-script.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/arm/elf32-arm-stubs.h"
#include "tov/elf/elflink-eh-frame.h"

namespace {

int usage(const std::string &text) {
  fprintf(stderr, "tov_link: %s\n", text.c_str());
  return 2;
}

// "-z now": DF_BIND_NOW of DT_FLAGS and DF_1_NOW of DT_FLAGS_1.
constexpr uint32_t kBindNow = 0x8, kNow = 0x1;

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

namespace {

// The ARM vector a name stands for, or null.
const tov_target *arm_vector_named(const char *name) {
  const tov_target *t = tov_find_target(name, nullptr);
  return arm_is_arm_vector(t) ? t : nullptr;
}

}  // namespace

bool tov_link_elf_wanted(int argc, char **argv) {
  ArmLinkOptions arm;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--target" && i + 1 < argc &&
        (test_double_target(argv[i + 1]) || arm_vector_named(argv[i + 1])))
      return true;
    if (a.rfind("--stop-after=", 0) == 0) return true;
    if (a == "--section-start" || a.rfind("--section-start=", 0) == 0) return true;
    if (arm_parse_option(a, arm, nullptr) != ArmOptionParse::not_arm) return true;
  }
  return false;
}

namespace {

// The state of one ELF link run, handed from step to step.
struct elf_run {
  ElfLinkClient &client;
  tov_link_info &info;
  const tov_target *target;
  std::vector<input> inputs;
  std::vector<std::string> dirs, rpaths;
  bool is_static = false, gc_sections = false, print_gc_sections = false;
  bool eh_frame_hdr = false;        // --eh-frame-hdr
  bool merge_exidx_entries = true;  // ARM: no --no-merge-exidx-entries
  std::string entry;
  tov_link_name_node entry_root{nullptr, nullptr};
  // The dynamic sections' strings: DT_SONAME, DT_RPATH or DT_RUNPATH (the -rpath
  // directories joined by ':'), and the path ".interp" holds.
  std::string soname, run_path, interpreter;
  bool dynamic_sized = false;  // the dynamic step ran: the map shows ".dynamic"
  std::vector<std::pair<tov *, const char *>> kinds;  // every entered file and its map kind
  // Sections the inputs themselves exclude from a link, or the discard-info pass leaves
  // out ("discarded"), and those the garbage collection removed ("gc"); discarded
  // duplicates point at the absolute section; a section removed otherwise was merged
  // into another. One byte per section identifier: a link has tens of thousands.
  enum : uint8_t { kExcluded = 1, kCollected = 2 };
  std::vector<uint8_t> removal;
  void mark(const asection *s, uint8_t how) {
    if (s->id >= removal.size()) removal.resize(s->id + 1);
    removal[s->id] |= how;
  }
  bool marked(const asection *s, uint8_t how) const {
    return s->id < removal.size() && (removal[s->id] & how);
  }
  ElfLayout layout;
  ScriptSymbols script_symbols;  // what a default script defines, valued after each layout
  // The __start_NAME and __stop_NAME symbols defined on the first input section named
  // NAME, the second of each pair telling a __stop_ symbol.
  std::vector<std::pair<tov_link_hash_entry *, bool>> bound_symbols;
  std::string stopped_after;  // the last step run that has a name
  std::string stop_after;     // the --stop-after step; empty for a link that writes
  std::string output_path;
  int64_t stub_group_size = 1;  // --stub-group-size, for the ARM stub groups
  int stub_passes = 0;          // ARM stub sizing passes run; 0 when the sizing did not run
  uint32_t stub_count = 0;      // ARM branch stubs made by the sizing

  // ARM: --cmse-implib or --in-implib given.
  bool secure_gateways = false;

  elf_run(ElfLinkClient &c, const tov_target *t) : client(c), info(c.info()), target(t) {}

  // The library's messages so far, on standard error.
  void report() {
    for (const std::string &m : client.messages())
      if (m.rfind("load ", 0) != 0) fprintf(stderr, "tov_link: %s\n", m.c_str());
    client.clear_messages();
  }
  bool fail(const std::string &what) {
    report();
    fprintf(stderr, "tov_link: %s: %s\n", what.c_str(), tov_error_message(tov_get_error()));
    return false;
  }
};

bool enter_one(elf_run &r, size_t i) {
  const input &in = r.inputs[i];
  tov_link_info &info = r.info;
  tov *f = tov_open_with_vector(in.path.c_str(), r.target);
  if (f) r.client.adopt(f);
  if (!f || (!tov_recognize_format(f, TOV_FORMAT_ARCHIVE) &&
             !tov_recognize_format(f, TOV_FORMAT_OBJECT))) {
    fprintf(stderr, "tov_link: %s: %s\n", in.path.c_str(), tov_error_message(tov_get_error()));
    return false;
  }
  bool shared = f->format == TOV_FORMAT_OBJECT && (f->flags & TOV_FILE_DYNAMIC);
  if (shared && r.is_static) {
    fprintf(stderr, "tov_link: %s: attempted static link of dynamic object\n", in.path.c_str());
    return false;
  }
  if (shared && in.as_needed) tov_elf_store_dynamic_library_flags(f, ELF_DYN_LIB_AS_NEEDED);
  if (!r.client.add_file(f)) return r.fail(in.path);
  r.kinds.push_back({f, f->format == TOV_FORMAT_ARCHIVE ? "archive"
                        : shared                        ? "shared"
                                                        : "object"});
  // A group's archives are searched again until a pass loads nothing new.
  if (in.group && (i + 1 == r.inputs.size() || r.inputs[i + 1].group != in.group)) {
    for (;;) {
      tov_link_hash_entry *tail = info.link_table->undefined_list_tail;
      for (auto &k : r.kinds)
        if (strcmp(k.second, "archive") == 0 &&
            !k.first->target->link_enter_symbols(k.first, &info))
          return false;
      if (info.link_table->undefined_list_tail == tail) break;
    }
  }
  r.report();
  return true;
}

// The symbol step: every input in order, then the libraries named by the DT_NEEDED
// entries of shared inputs, loaded for them. Each object, and each archive member as it
// is loaded, first offers its sections to its vector's link_dedup_section: the later
// copies of a linked-once section or a COMDAT group are discarded before their symbols
// are entered.
bool enter_inputs(elf_run &r) {
  tov_link_info &info = r.info;
  r.client.offer_sections_first();
  for (size_t i = 0; i < r.inputs.size(); ++i)
    if (!enter_one(r, i)) return false;
  for (bool more = true; more;) {
    more = false;
    for (elf_needed_entry *n = tov_elf_needed_entries(info.output_file, &info); n; n = n->next) {
      bool loaded = false;
      for (elf_loaded_dynamic_file *l = r.client.table()->loaded_dynamic_files; l; l = l->next)
        if (strcmp(tov_elf_shared_object_name(l->file), n->name) == 0) loaded = true;
      for (auto &k : r.kinds)
        if (k.first->format == TOV_FORMAT_OBJECT && tov_elf_shared_object_name(k.first) &&
            strcmp(tov_elf_shared_object_name(k.first), n->name) == 0)
          loaded = true;
      if (loaded) continue;
      std::string found;
      std::vector<std::string> search = r.rpaths;
      search.insert(search.end(), r.dirs.begin(), r.dirs.end());
      for (const std::string &d : search)
        if (found.empty() && exists(d + "/" + n->name)) found = d + "/" + n->name;
      if (found.empty()) continue;
      tov *f = tov_open_with_vector(found.c_str(), r.target);
      if (f) r.client.adopt(f);
      if (!f || !tov_recognize_format(f, TOV_FORMAT_OBJECT)) continue;
      tov_elf_store_dynamic_library_flags(f, ELF_DYN_LIB_LOADED_FOR_NEEDED);
      info.loading_needed_libraries = true;
      bool ok = r.client.add_file(f);
      info.loading_needed_libraries = false;
      r.kinds.push_back({f, "needed"});
      r.report();
      if (!ok) return false;
      more = true;
    }
  }
  r.report();
  return !r.client.fatal();
}

// The code and data maps of the ARM inputs, from their mapping symbols.
bool read_arm_maps(elf_run &r) {
  if (arm_is_arm_vector(r.target)) arm_read_input_maps(&r.info);
  return true;
}

// The back end's relocation scan sees every input (virtual-table records, counts).
bool scan_relocs(elf_run &r) {
  for (tov *in = r.info.input_files; in; in = in->link.next)
    if (!in->target->link_scan_relocs(in, &r.info)) return r.fail(display(in));
  return true;
}

// __start_NAME and __stop_NAME bound the sections named NAME (a C identifier) when the
// link refers to them: the first input section of the name stands for them all.
bool define_bound_symbols(elf_run &r) {
  std::set<std::string> seen;
  for (tov *in = r.info.input_files; in; in = in->link.next) {
    if (in->flags & TOV_FILE_DYNAMIC) continue;
    for (asection *s = in->sections; s; s = s->next) {
      if (!c_identifier(s->name) || !seen.insert(s->name).second) continue;
      for (const char *prefix : {"__start_", "__stop_"})
        if (tov_link_hash_entry *h = r.target->link_section_bound_symbol(
                &r.info, (std::string(prefix) + s->name).c_str(), s))
          r.bound_symbols.emplace_back(h, prefix[4] == 'o');
    }
  }
  return true;
}

// With --eh-frame-hdr the output gets a linker-made ".eh_frame_hdr", unless it is
// relocatable: the sizing step keeps or drops it.
bool make_unwind_header(elf_run &r) {
  if (!r.eh_frame_hdr || r.info.output_kind == 2) return true;
  r.info.eh_header_kind = 1;
  if (!tov_elf_make_eh_frame_hdr_section(&r.info)) return r.fail("making .eh_frame_hdr");
  return true;
}

// What a default script keeps whatever the collection finds is a root of it.
bool keep_sections(elf_run &r) {
  for (tov *in = r.info.input_files; in; in = in->link.next)
    for (asection *s = in->sections; s; s = s->next)
      if (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) r.mark(s, elf_run::kExcluded);
  ElfLayout::mark_kept_sections(r.info);
  // The ARM output sections that hold only stubs are kept too (none exist before the
  // placement here, so this keeps nothing yet).
  if (arm_is_arm_vector(r.target)) tov_elf32_arm_keep_dedicated_stub_sections(&r.info);
  return true;
}

// Section garbage collection: the entry symbol is the root the command line names.
bool collect_garbage(elf_run &r) {
  if (!r.gc_sections) return true;
  tov_link_info &info = r.info;
  info.gc_sections = 1;
  r.entry_root.name = r.entry.c_str();
  info.gc_root_names = &r.entry_root;
  info.report_removed_sections = r.print_gc_sections;
  tov *output = info.output_file;
  if (!output->target->link_drop_unused_sections(output, &info))
    return r.fail("section garbage collection failed");
  r.report();
  if (r.client.fatal()) return false;
  for (tov *in = info.input_files; in; in = in->link.next)
    for (asection *s = in->sections; s; s = s->next)
      if ((s->flags & TOV_SF_REMOVED_FROM_OUTPUT) && !r.marked(s, elf_run::kExcluded) &&
          s->destination_section != &tov_abs_section)  // not a discarded duplicate
        r.mark(s, elf_run::kCollected);
  return true;
}

// The common symbols that are left become definitions in their files' common sections.
bool allocate_commons(elf_run &r) {
  if (!ElfLayout::allocate_commons(r.info)) return r.fail("allocating the common symbols");
  return true;
}

// The target-specific data of every ELF input (the header flags and build attributes of
// ARM files) merges into the output's, once all inputs are known and before anything is
// laid out: the output header and its attributes section come from it, and the garbage
// collection of an ARMv8-M output keeps its secure gateways by it. A mismatch fails the
// link.
bool merge_file_data(elf_run &r) {
  tov *output = r.info.output_file;
  bool ok = true;
  for (tov *in = r.info.input_files; in; in = in->link.next) {
    if (in->format != TOV_FORMAT_OBJECT || in->target->flavour != output->target->flavour) continue;
    if (!output->target->merge_file_private(in, &r.info)) {
      r.report();
      fprintf(stderr, "tov_link: failed to merge target specific data of file %s\n", in->filename);
      ok = false;
    }
  }
  r.report();
  return ok && !r.client.fatal();
}

// ARM links: the glue owner's interworking glue and BX veneer sections, sized by the
// relocations that need them.
bool make_arm_glue(elf_run &r) {
  if (!arm_is_arm_vector(r.target) || arm_make_glue(&r.info)) return true;
  r.report();
  return r.fail("making the interworking glue");
}

// Whether an ARM link defines the special symbol of a secure-gateway entry function.
bool has_special_symbol(tov_link_info &info) {
  bool found = false;
  tov_link_hash_traverse(
      info.link_table,
      [](tov_link_hash_entry *h, void *data) {
        if (strncmp(h->root.string, "__acle_se_", 10) != 0) return true;
        *static_cast<bool *>(data) = true;
        return false;
      },
      &found);
  return found;
}

// Every input section that goes into the output gets its output section. An ARM link
// with secure-gateway entry functions (or import libraries) gets ".gnu.sgstubs" after
// ".text", where their veneers go; --section-start gives it the address the non-secure
// side is told.
bool place_sections(elf_run &r) {
  tov *output = r.info.output_file;
  if (arm_is_arm_vector(r.target) && r.info.output_kind != 2 &&
      (r.secure_gateways || has_special_symbol(r.info)))
    r.layout.reserve_output(".gnu.sgstubs", TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED |
                                                TOV_SF_READ_ONLY | TOV_SF_CODE | TOV_SF_FILE_DATA);
  for (tov *in = r.info.input_files; in; in = in->link.next)
    if (!(in->flags & TOV_FILE_DYNAMIC) && in->format == TOV_FORMAT_OBJECT) {
      output->target->set_architecture(output, tov_get_arch(in), tov_get_machine_number(in));
      break;
    }
  if (!r.layout.place(r.info)) return r.fail("placing the sections");
  return true;
}

// ARM: the erratum scans, once every input has its output section; the veneer sections
// they fill go at the end of ".text" (or of the first scanned code's output section).
bool find_arm_errata(elf_run &r) {
  if (!arm_is_arm_vector(r.target) || r.info.output_kind == 2) return true;
  const bool found = arm_find_errata(&r.info);
  r.report();
  if (!found) return r.client.failed() ? false : r.fail("scanning for ARM errata");
  elf32_arm_link_table *table = elf32_arm_table_of(&r.info);
  if (!table || !table->glue_owner) return true;
  for (const char *name : {".vfp11_veneer", ".text.stm32l4xx_veneer"}) {
    asection *s = tov_lookup_section(table->glue_owner, name);
    if (!s || s->size == 0 || s->destination_section) continue;
    asection *text = nullptr;
    for (const ElfOutputPlan &p : r.layout.outputs())
      if (!text && strcmp(p.section->name, ".text") == 0) text = p.section;
    if (!text || !r.layout.add_input_after(text, nullptr, s)) return r.fail(name);
  }
  return !r.client.fatal();
}

// ARM: the addresses of the erratum veneers and their branches, once the layout is final.
bool locate_arm_errata(elf_run &r) {
  if (!arm_is_arm_vector(r.target) || r.info.output_kind == 2) return true;
  const bool located = arm_locate_errata(&r.info);
  r.report();
  if (!located) return r.fail("locating the ARM erratum veneers");
  return !r.client.fatal();
}

// The mergeable sections of each output section become one blob.
bool merge_sections(elf_run &r) {
  tov *output = r.info.output_file;
  if (!output->target->link_merge_mergeable(output, &r.info))
    return r.fail("merging the mergeable sections");
  r.report();
  return !r.client.fatal();
}

// The symbols a default script defines, where the link refers to them and no input defines
// them; they are noted before the dynamic sections are sized and valued after every layout.
bool provide_script_symbols(elf_run &r) {
  if (!r.script_symbols.provide(r.info)) return r.fail("defining the linker script symbols");
  r.layout.after_each_layout(
      [](void *data, tov_link_info &info) {
        elf_run &run = *static_cast<elf_run *>(data);
        return run.script_symbols.evaluate(info, run.layout);
      },
      &r);
  return true;
}

// The dynamic sections, made while the inputs were entered when the link is dynamic: the
// exported symbols, the version definitions and references, the ".dynamic" entries and
// the stack decision, the unwind header (kept, with its symbol, when the output has
// unwind entries), then ".dynsym" with its numbering, the hash sections and ".dynstr";
// ".interp" gets the interpreter's path, and the dynamic relocation sections that stay
// empty leave the output.
bool size_dynamic_sections(elf_run &r) {
  tov_link_info &info = r.info;
  tov *output = info.output_file;
  asection *interp = nullptr;
  std::vector<asection *> placed;
  for (const ElfOutputPlan &p : r.layout.outputs())
    for (asection *s : p.inputs)
      if (!(s->flags & TOV_SF_REMOVED_FROM_OUTPUT)) placed.push_back(s);
  // The first thread-local output section, before the back end sizes anything: the TLS
  // relocations and "_TLS_MODULE_BASE_" are placed from it.
  _tov_elf_find_tls_sections(output, &info);
  if (!tov_elf_prepare_dynamic_sections(output, r.soname.empty() ? nullptr : r.soname.c_str(),
                                        r.run_path.empty() ? nullptr : r.run_path.c_str(), nullptr,
                                        nullptr, nullptr, nullptr, &info, &interp)) {
    r.report();
    return r.client.failed() ? false : r.fail("sizing the dynamic sections");
  }
  r.report();
  if (r.client.fatal()) return false;
  // The linker-made sections the back end left empty go before ".dynsym" is numbered,
  // with the output sections they leave without input: no section symbol names them.
  for (asection *s : placed)
    if (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) r.mark(s, elf_run::kExcluded);
  r.layout.unlink_outputs_without_inputs(info);
  for (asection *s : r.layout.forget_unlinked_outputs(info)) r.mark(s, elf_run::kExcluded);
  if (!tov_elf_size_dynsym_hash_dynstr(output, &info)) return r.fail("sizing the dynamic symbols");
  if (interp && !r.interpreter.empty()) {
    auto *path = static_cast<tov_byte *>(tov_pool_alloc(interp->owner, r.interpreter.size() + 1));
    if (!path) return r.fail("sizing .interp");
    memcpy(path, r.interpreter.c_str(), r.interpreter.size() + 1);
    interp->contents = path;
    interp->size = r.interpreter.size() + 1;
  }
  // The version sections the link does without are excluded: they, and output sections
  // left without input, go.
  for (asection *s : placed)
    if (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) r.mark(s, elf_run::kExcluded);
  r.layout.size_outputs();
  if (!_tov_elf_strip_empty_dynamic_relocs(&info))
    return r.fail("removing the empty dynamic relocation sections");
  r.layout.unlink_outputs_without_inputs(info);
  for (asection *s : r.layout.forget_unlinked_outputs(info)) r.mark(s, elf_run::kExcluded);
  r.dynamic_sized = true;
  r.report();
  return !r.client.fatal();
}

// The layout; a later step that changes input sizes runs it again.
bool lay_out_sections(elf_run &r) {
  if (!r.layout.lay_out(r.info)) return r.fail("laying out the sections");
  return true;
}

// The records of discarded code go from the inputs of ".stab", .eh_frame and the back
// ends' own sections; when that changes sizes the layout runs again. Inputs the pass
// leaves out (empty .eh_frame sections) are discarded.
bool drop_discarded_info(elf_run &r) {
  std::vector<asection *> placed;
  for (const ElfOutputPlan &p : r.layout.outputs())
    for (asection *s : p.inputs)
      if (!(s->flags & TOV_SF_REMOVED_FROM_OUTPUT)) placed.push_back(s);
  const int changed = _tov_elf_drop_discarded_info(r.info.output_file, &r.info);
  if (changed < 0) return r.fail("dropping the records of discarded sections");
  r.report();
  if (r.client.fatal()) return false;
  for (asection *s : placed)
    if (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) r.mark(s, elf_run::kExcluded);
  if (changed == 1 && !r.layout.lay_out(r.info)) return r.fail("laying out the sections");
  return true;
}

// Branch stubs of the ARM vectors: every code input in output order is listed into its
// stub group, and the sizing adds a stub section after a group's last input whenever a
// branch is out of reach or must change state where it cannot; the layout then runs
// again. The stub sections belong to the link's dynamic file, as its other linker-made
// sections do, and are written by the final link once the stubs have their contents.
elf_run *g_stub_run = nullptr;

asection *add_stub_section(const char *name, asection *output_section, asection *link_section,
                           unsigned alignment_power) {
  elf_run &r = *g_stub_run;
  tov *owner = elf_table_of(&r.info)->dynamic_file;
  asection *s = tov_add_section_with_flags(
      owner, name,
      TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_CODE | TOV_SF_FILE_DATA |
          TOV_SF_CONTENTS_IN_MEMORY | TOV_SF_KEEP | TOV_SF_MADE_BY_LINKER);
  if (!s) return nullptr;
  s->align_log2 = alignment_power;
  if (!r.layout.add_input_after(output_section, link_section, s)) return nullptr;
  return s;
}

void lay_out_again() {
  ++g_stub_run->stub_passes;
  if (!g_stub_run->layout.lay_out(g_stub_run->info)) g_stub_run->fail("laying out the sections");
}

bool make_branch_stubs(elf_run &r) {
  tov_link_info &info = r.info;
  if (!arm_is_arm_vector(r.target) || info.output_kind == 2) return true;
  elf_link_table *table = elf_table_of(&info);
  if (!table || !table->dynamic_file) return true;
  tov *output = info.output_file;
  const int prepared = tov_elf32_arm_prepare_stub_groups(output, &info);
  if (prepared < 0) return r.fail("making the stub groups");
  if (prepared == 0) return true;
  for (const ElfOutputPlan &p : r.layout.outputs())
    for (asection *s : p.inputs)
      if (!(s->flags & TOV_SF_REMOVED_FROM_OUTPUT) && s->destination_section == p.section)
        tov_elf32_arm_list_input_section(&info, s);
  g_stub_run = &r;
  r.stub_passes = 1;  // every layout again is one pass more than the first
  const bool sized = tov_elf32_arm_size_branch_stubs(
      output, table->dynamic_file, &info, r.stub_group_size, add_stub_section, lay_out_again);
  g_stub_run = nullptr;
  if (const elf32_arm_link_table *arm = elf32_arm_table_of(&info))
    r.stub_count = arm->stub_hash.count;
  r.report();
  if (!sized) return r.fail("sizing the branch stubs");
  return !r.client.fatal();
}

// ARM unwind index tables: every code section of the output gets covered, equal
// neighbouring entries are merged; the index sections change size, so the layout runs
// again.
bool fill_unwind_index(elf_run &r) {
  if (!arm_is_arm_vector(r.target)) return true;
  std::vector<asection *> code;
  for (const ElfOutputPlan &p : r.layout.outputs())
    for (asection *s : p.inputs)
      if (!(s->flags & TOV_SF_REMOVED_FROM_OUTPUT) && s->destination_section == p.section &&
          p.section && (s->flags & TOV_SF_CODE))
        code.push_back(s);
  arm_fill_unwind_index(&r.info, std::move(code), r.merge_exidx_entries);
  // An index output section is linked to the code of its first input.
  for (const ElfOutputPlan &p : r.layout.outputs()) {
    elf_section_info *out = p.section ? elf_section_info_of(p.section) : nullptr;
    if (!out || out->linked_to || p.inputs.empty()) continue;
    const elf_section_info *first = elf_section_info_of(p.inputs.front());
    if (first && first->header.sh_type == SHT_ARM_EXIDX) out->linked_to = first->linked_to;
  }
  if (!r.layout.lay_out(r.info)) return r.fail("laying out the sections");
  return true;
}

// The file positions. The final link lays the file out itself; a run that stops here
// asks the ELF writer for the same layout, so the map shows the file offsets.
bool lay_out_file(elf_run &r) {
  if (r.stop_after.empty()) return true;  // the final link lays the file out
  if (!r.layout.lay_out_file(r.info)) return r.fail("laying out the output file");
  r.report();
  return true;
}

// Once the layout is final, the bound symbols move from their section's start to the
// start and the end of the output section that holds every section of that name.
void finish_bound_symbols(elf_run &r) {
  for (auto &[h, is_stop] : r.bound_symbols) {
    if (h->type != TOV_LINK_SYM_DEFINED || !h->def_section) continue;
    const asection *s = h->def_section;
    const asection *os = s->destination_section;
    if (!os || os == &tov_abs_section) continue;
    // Values are offsets from the defining section; unsigned arithmetic wraps to the
    // output section's start.
    h->def_value = (is_stop ? os->size : 0) - s->offset_in_destination;
  }
}

// The output: the entry point, then the output vector's final link, which lays the file
// out and writes every section and symbol; the written image goes to the output file.
bool write_output(elf_run &r) {
  tov_link_info &info = r.info;
  tov *output = info.output_file;
  if (info.output_kind != 2) {
    tov_link_hash_entry *h =
        tov_link_hash_lookup(info.link_table, r.entry.c_str(), false, false, true);
    if (h && (h->type == TOV_LINK_SYM_DEFINED || h->type == TOV_LINK_SYM_WEAK_DEFINED) &&
        h->def_section) {
      asection *s = h->def_section;
      tov_vma value = h->def_value;
      if (!tov_is_static_section(s) && s->destination_section)
        value += s->destination_section->virtual_address + s->offset_in_destination;
      // A Thumb entry point carries bit 0.
      if (elf_entry(h)->target_specific_bits() == 1) value |= 1;
      output->start_address = value;
    } else if (info.output_kind != 3) {
      fprintf(stderr, "tov_link: warning: cannot find entry symbol %s\n", r.entry.c_str());
    }
  }
  finish_bound_symbols(r);
  // Again once the layout is final: the layout gives every output section the alignment
  // of its own inputs, the TLS segment that of all its sections.
  if (info.output_kind != 2) _tov_elf_find_tls_sections(output, &info);
  if (arm_is_arm_vector(r.target) && info.output_kind != 2 && !tov_elf32_arm_write_all_stubs(&info))
    return r.fail("writing the branch stubs");
  if (!output->target->link_write_output(output, &info)) return r.fail("writing the output");
  r.report();
  if (r.client.failed()) return false;
  if (!r.client.save_output(r.output_path)) {
    unlink(r.output_path.c_str());
    return r.fail(r.output_path);
  }
  return true;
}

struct link_step {
  const char *name;  // the --stop-after name of the step that ends a part, or null
  bool (*run)(elf_run &);
};

// In link order; a later step goes in where it belongs.
constexpr link_step kSteps[] = {
    {"symbols", enter_inputs},           // the inputs' symbols
    {nullptr, read_arm_maps},            // ARM inputs: code and data maps
    {nullptr, scan_relocs},              // the back end's relocation scan
    {nullptr, define_bound_symbols},     // __start_NAME, __stop_NAME
    {nullptr, make_unwind_header},       // --eh-frame-hdr
    {nullptr, merge_file_data},          // header flags and build attributes
    {nullptr, keep_sections},            // roots of the collection
    {"gc", collect_garbage},             // --gc-sections (ARMv8-M: secure gateways kept)
    {nullptr, allocate_commons},         // common symbols into their sections
    {nullptr, make_arm_glue},            // ARM: interworking glue and BX veneers
    {nullptr, place_sections},           // input sections into output sections
    {nullptr, find_arm_errata},          // ARM: VFP11 and STM32L4XX scans, their veneers
    {"merge", merge_sections},           // mergeable sections
    {nullptr, provide_script_symbols},   // __init_array_start, _end, _etext, ...
    {"dynamic", size_dynamic_sections},  // .dynamic, .dynsym, versions, hash sections
    {nullptr, lay_out_sections},         // offsets, sizes, addresses, segments
    {nullptr, drop_discarded_info},      // .stab, .eh_frame edits; the layout again
    {nullptr, make_branch_stubs},        // ARM: stub sections; the layout again
    {nullptr, fill_unwind_index},        // ARM: unwind index edits; the layout again
    {nullptr, locate_arm_errata},        // ARM: erratum veneer addresses
    {"layout", lay_out_file},            // file positions
    {nullptr, write_output},             // the final link
};

bool known_stop(const std::string &name) {
  for (const link_step &s : kSteps)
    if (s.name && name == s.name) return true;
  return false;
}

std::string hex(unsigned long long v) {
  char buffer[24];
  snprintf(buffer, sizeof buffer, "%llx", v);
  return buffer;
}

bool write_map(elf_run &r, const std::string &path) {
  FILE *m = fopen(path.c_str(), "w");
  if (!m) {
    fprintf(stderr, "tov_link: cannot write %s\n", path.c_str());
    return false;
  }
  tov_link_info &info = r.info;
  unsigned index = 0;
  for (tov *in = info.input_files; in; in = in->link.next, ++index) {
    const char *k = in->container_archive ? "member" : "object";
    for (auto &e : r.kinds)
      if (e.first == in) k = e.second;
    if ((in->flags & TOV_FILE_DYNAMIC) &&
        (tov_elf_dynamic_library_flags(in) & ELF_DYN_LIB_AS_NEEDED))
      k = "dropped";
    fprintf(m, "input\t%u\t%s\t%s\n", index, display(in).c_str(), k);
  }
  // After the collection step: every section of every input object, kept or removed,
  // with its output section once placed and its offset there once laid out.
  if (r.stopped_after != "symbols")
    for (tov *in = info.input_files; in; in = in->link.next) {
      if (in->flags & TOV_FILE_DYNAMIC) continue;
      for (asection *s = in->sections; s; s = s->next) {
        const bool removed = s->flags & TOV_SF_REMOVED_FROM_OUTPUT;
        const asection *os = s->destination_section;
        const bool placed = r.layout.placed() && !removed && os && os->owner == info.output_file;
        fprintf(m, "section\t%s\t%s\t%s\t%s\t%llx\t%s\t%s\n", display(in).c_str(), s->name,
                placed ? os->name : "-",
                placed && r.layout.laid_out() ? hex(s->offset_in_destination).c_str() : "-",
                static_cast<unsigned long long>(s->size),
                r.marked(s, elf_run::kExcluded)              ? "discarded"
                : r.marked(s, elf_run::kCollected)           ? "gc"
                : s->destination_section == &tov_abs_section ? "discarded"
                : removed                                    ? "merged"
                                                             : "kept",
                (s->flags & TOV_SF_OCCUPIES_MEMORY) ? "alloc" : "-");
      }
    }
  if (r.layout.laid_out())
    for (asection *os = info.output_file->sections; os; os = os->next)
      fprintf(m, "output\t%s\t%s\t%s\t%s\n", os->name, hex(os->virtual_address).c_str(),
              hex(os->size).c_str(),
              (os->flags & TOV_SF_FILE_DATA)
                  ? hex(static_cast<unsigned long long>(os->file_offset)).c_str()
                  : "-");
  // After the dynamic step: the stack decision (the PT_GNU_STACK flags, "-" when none was
  // taken), then the entries of ".dynamic" in order, string ones with their ".dynstr"
  // offsets, the others with the values they have so far.
  if (r.dynamic_sized) {
    const elf_output_data *od = elf_file_data_of(info.output_file)->output;
    fprintf(m, "stack\t%s\n", od && od->stack_flags ? hex(od->stack_flags).c_str() : "-");
  }
  if (r.dynamic_sized)
    for (uint64_t i = 0, n = elflink_dynamic_entry_count(&info); i < n; ++i) {
      Elf_Internal_Dyn d;
      if (!elflink_dynamic_entry(&info, i, &d)) break;
      fprintf(m, "dynamic\t%s\t%s\n", hex(d.d_tag).c_str(), hex(d.d_val).c_str());
    }
  for (std::string line : r.client.symbol_lines()) {
    for (char &c : line)
      if (c == ' ') c = '\t';
    fprintf(m, "%s\n", line.c_str());
  }
  // After the ARM stub sizing: its passes and the stubs it made.
  if (r.stub_passes)
    fprintf(m, "stubs\t%x\t%x\n", static_cast<unsigned>(r.stub_passes),
            static_cast<unsigned>(r.stub_count));
  return fclose(m) == 0;
}

}  // namespace

int tov_link_elf_run(int argc, char **argv) {
  const char *target_name = nullptr;
  unsigned kind = 0;
  bool is_static = false, bdynamic = true, as_needed = false, export_dynamic = false;
  bool gc_sections = false, print_gc_sections = false, eh_frame_hdr = false;
  bool emit_relocs = false;  // --emit-relocs, -q: the inputs' relocations kept in the output
  bool strip_all = false;    // -s: no symbol table in the output
  bool new_dtags = false, bind_now = false, exec_stack = false, noexec_stack = false;
  bool sysv_hash = true, gnu_hash = true;
  std::string out = "a.out", entry = "_start", stop_after, map;
  std::string version_script, soname, interpreter = "/lib/ld-linux-armhf.so.3";
  bool interpreter_given = false;
  std::vector<std::string> dirs, rpaths;
  std::vector<input> inputs;
  std::vector<std::pair<std::string, tov_vma>> section_starts;
  ArmLinkOptions arm;
  std::string arm_error;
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
    } else if (a == "--emit-relocs" || a == "-q") {
      emit_relocs = true;
    } else if (a == "-s") {
      strip_all = true;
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
      if (!known_stop(stop_after)) return usage(a + ": unknown step");
    } else if (a == "-rpath") {
      if (!(v = value())) return usage("-rpath needs a directory");
      rpaths.push_back(v);
    } else if (a == "--section-start" || a.rfind("--section-start=", 0) == 0) {
      std::string text = a.size() > 15 ? a.substr(16) : "";
      if (text.empty() && !(v = value())) return usage(a + " needs NAME=ADDRESS");
      if (text.empty()) text = v;
      const size_t eq = text.find('=');
      char *end = nullptr;
      const unsigned long long address =
          eq == std::string::npos ? 0 : strtoull(text.c_str() + eq + 1, &end, 16);
      if (eq == 0 || eq == std::string::npos || eq + 1 == text.size() || *end)
        return usage("--section-start " + text + ": not NAME=ADDRESS (hexadecimal)");
      section_starts.emplace_back(text.substr(0, eq), address);
    } else if (a == "--gc-sections") {
      gc_sections = true;
    } else if (a == "--print-gc-sections") {
      print_gc_sections = true;
    } else if (a == "--eh-frame-hdr") {
      eh_frame_hdr = true;
    } else if (a == "--enable-new-dtags" || a == "--disable-new-dtags") {
      new_dtags = a == "--enable-new-dtags";
    } else if (a == "--version-script") {
      if (!(v = value())) return usage(a + " needs a file");
      version_script = v;
    } else if (a == "-soname") {
      if (!(v = value())) return usage(a + " needs a name");
      soname = v;
    } else if (a == "--dynamic-linker") {
      if (!(v = value())) return usage(a + " needs a path");
      interpreter = v;
      interpreter_given = true;
    } else if (a == "--hash-style" || a.rfind("--hash-style=", 0) == 0) {
      // The style follows '=' or stands as the next argument.
      if (a.size() == 12 && !(v = value())) return usage(a + " needs a style");
      std::string s = a.size() == 12 ? std::string(v) : a.substr(13);
      if (s != "sysv" && s != "gnu" && s != "both")
        return usage("--hash-style=" + s + ": unknown style");
      sysv_hash = s != "gnu";
      gnu_hash = s != "sysv";
    } else if (a == "-z") {
      if (!(v = value())) return usage("-z needs a keyword");
      std::string z = v;
      if (z == "now") {
        bind_now = true;
      } else if (z == "execstack" || z == "noexecstack") {
        exec_stack = z == "execstack";
        noexec_stack = !exec_stack;
      } else {
        return usage("-z " + z + ": unknown keyword");
      }
    } else if (a == "--in-implib" || a == "--out-implib") {
      if (!(v = value())) return usage(a + " needs a file");
      if (arm_parse_option(a + "=" + v, arm, &arm_error) != ArmOptionParse::taken)
        return usage(arm_error);
    } else if (ArmOptionParse p = arm_parse_option(a, arm, &arm_error);
               p != ArmOptionParse::not_arm) {
      if (p == ArmOptionParse::bad_value) return usage(arm_error);
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      inputs.push_back({a, as_needed, group});
    }
  }
  if (group) return usage("--start-group without --end-group");
  if (inputs.empty()) return usage("no input files");
  VersionScript script;
  if (!version_script.empty()) {
    std::string error;
    if (!script.read_file(version_script, &error)) {
      fprintf(stderr, "tov_link: %s\n", error.c_str());
      return 1;
    }
  }
  // The test double, an ARM vector by name, or without --target the ARM vector of the
  // first input.
  const tov_target *target = nullptr;
  if (target_name) {
    target = test_double_target(target_name);
    if (!target) target = arm_vector_named(target_name);
  } else if (tov *first = tov_open_for_reading(inputs.front().path.c_str(), nullptr)) {
    if (tov_recognize_format(first, TOV_FORMAT_OBJECT) ||
        tov_recognize_format(first, TOV_FORMAT_ARCHIVE))
      target = arm_vector_named(first->target->name);
    tov_close(first);
  }
  if (!target)
    return usage("--target names the ELF link back end (elf32-testarm or an ARM vector)");
  const bool arm_output = arm_is_arm_vector(target);
  // The test double applies TARGET1 and TARGET2 one way and has no PLT: it refuses the
  // ARM options rather than ignore them.
  if (!arm_output && !arm.first_given.empty())
    return usage(arm.first_given + ": an option of the ARM vectors, not of " + target->name);
  if (arm_output) arm_apply_before_table(arm);

  // The output is made in memory and written to OUT at the end of a link that writes.
  ElfLinkClient client(target, kind, out.c_str());
  tov_link_info &info = client.info();
  // What the dynamic sections are made of is known before the inputs are entered: the
  // first input of a dynamic link makes them.
  info.emit_sysv_hash = sysv_hash;
  info.emit_bloom_hash = gnu_hash;
  info.use_new_dtags = new_dtags;
  info.exec_stack_option = exec_stack;
  info.noexec_stack_option = noexec_stack;
  if (bind_now) {
    info.dynamic_flags |= kBindNow;
    info.dt_flags_1 |= kNow;
  }
  info.version_script = script.tree();
  // As a linker does by default, the ARM back end decides which undefined weak symbols
  // become dynamic (those reached through the GOT or the PLT), rather than all resolving
  // to zero; the test double keeps the hiding it was written for.
  if (arm_output) info.dynamic_undefined_weak = -1;
  // As a linker does by default, the ARM outputs' ".dynamic" keeps five spare DT_NULL
  // entries, the first of which the final link turns into DT_RELCOUNT.
  if (arm_output) info.spare_dynamic_tag_count = 5;
  // A shared library leaves its undefined symbols to the programs that load it.
  if (kind == 3) info.unresolved_in_objects = 1;
  if (!info.output_file || !info.link_table) {
    fprintf(stderr, "tov_link: %s: %s\n", out.c_str(), tov_error_message(tov_get_error()));
    return 1;
  }
  // The import libraries: the earlier link's is read, the new one is written by the final
  // link after the output's symbols.
  if (!arm.in_implib.empty()) {
    tov *f = tov_open_with_vector(arm.in_implib.c_str(), target);
    if (f) client.adopt(f);
    if (!f || !tov_recognize_format(f, TOV_FORMAT_OBJECT)) {
      fprintf(stderr, "tov_link: %s: %s\n", arm.in_implib.c_str(),
              tov_error_message(tov_get_error()));
      return 1;
    }
    arm.in_implib_file = f;
  }
  if (!arm.out_implib.empty()) {
    tov *out_implib = tov_open_for_writing(arm.out_implib.c_str(), target->name);
    if (!out_implib) {
      fprintf(stderr, "tov_link: %s: %s\n", arm.out_implib.c_str(),
              tov_error_message(tov_get_error()));
      return 1;
    }
    info.output_import_library = out_implib;
  }
  if (arm_output && !arm_apply_to_table(arm, &info)) {
    fprintf(stderr, "tov_link: the ARM link options: %s\n", tov_error_message(tov_get_error()));
    return 1;
  }
  flagword file_flags = kind == 2   ? TOV_FILE_HAS_RELOCS | TOV_FILE_HAS_SYMBOLS
                        : kind == 0 ? TOV_FILE_EXECUTABLE | TOV_FILE_PAGED | TOV_FILE_HAS_SYMBOLS
                                    : TOV_FILE_DYNAMIC | TOV_FILE_PAGED | TOV_FILE_HAS_SYMBOLS;
  // The output is made in memory: that mark stays.
  const flagword in_memory = info.output_file->flags & TOV_FILE_IN_MEMORY;
  tov_set_file_flags(info.output_file, file_flags & info.output_file->target->file_flags_mask);
  info.output_file->flags |= in_memory;
  info.export_all_dynamic = export_dynamic;
  info.keep_relocs_in_output = emit_relocs;
  if (strip_all) info.strip_mode = 3;
  info.has_interpreter = !is_static;
  // A default script's DT_INIT and DT_FINI functions.
  info.init_function_name = "_init";
  info.fini_function_name = "_fini";
  // The library's own relocation caching, not the test client's unlimited one: the scan
  // reads each table, uses it and gives it back; the collection keeps the tables it edits.
  info.keep_memory = false;
  info.max_cache_size = 0;

  elf_run r(client, target);
  r.inputs = inputs;
  r.dirs = dirs;
  r.rpaths = rpaths;
  r.is_static = is_static;
  r.gc_sections = gc_sections;
  r.print_gc_sections = print_gc_sections;
  r.eh_frame_hdr = eh_frame_hdr;
  r.merge_exidx_entries = !arm.no_merge_exidx_entries;
  r.entry = entry;
  r.stop_after = stop_after;
  r.output_path = out;
  r.stub_group_size = arm.stub_group_size;
  r.secure_gateways = arm.cmse_implib || !arm.in_implib.empty();
  for (const auto &[name, address] : section_starts) r.layout.set_section_start(name, address);
  r.soname = soname;
  r.interpreter = interpreter;
  // An FDPIC program keeps the back end's own interpreter unless one is named: the
  // armhf loader does not load it.
  if (!interpreter_given && strstr(target->name, "-fdpic")) r.interpreter.clear();
  for (const std::string &d : rpaths) r.run_path += (r.run_path.empty() ? "" : ":") + d;
  bool ok = true;
  for (const link_step &step : kSteps) {
    ok = step.run(r);
    if (!ok) break;
    if (step.name) r.stopped_after = step.name;
    if (step.name && stop_after == step.name) break;
  }
  r.report();
  // An import library the final link did not write (it closes the one it writes) is not
  // left behind.
  if (info.output_import_library) {
    tov_close_without_writing(info.output_import_library);
    info.output_import_library = nullptr;
    unlink(arm.out_implib.c_str());
  }
  if (!map.empty() && !write_map(r, map)) return 1;
  return ok && !client.failed() ? 0 : 1;
}

// The program leaves without tearing the link down.
int tov_link_elf_main(int argc, char **argv) {
  const int status = tov_link_elf_run(argc, argv);
  fflush(stderr);
  _exit(status);
}
