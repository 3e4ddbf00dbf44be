// The library form of the test linker client.

#include "tests/tov/link/elf/link-client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Lets a test act as the linker: it opens inputs, passes them to the library and keeps what the
// library reports. Callbacks and the error hook are static functions, so they reach their client
// through this pointer, which init() sets and the destructor clears; the newest client receives
// the messages. Inputs are appended to a list through a tail pointer, either by add_file() or when
// an archive member is loaded. A fatal message stops further additions. Finally, symbol_lines()
// prints the symbol table as sorted text for comparison.
ElfLinkClient *g_current = nullptr;

// A member is shown with its archive, as in "dir/lib.a(x.o)"; a null file gives "(null)".
std::string file_name(const tov *file) {
  if (!file) return "(null)";
  std::string name = file->filename ? file->filename : "";
  if (file->container_archive && file->container_archive->filename)
    return std::string(file->container_archive->filename) + "(" + name + ")";
  return name;
}

const char *state_name(tov_link_symbol_state s) {
  // Indexed by the state's numeric value, so the order has to follow the enumeration; a value
  // above 7 prints as "?".
  static const char *const names[] = {"unseen",  "undefined", "undefweak", "defined",
                                      "defweak", "common",    "indirect",  "warning"};
  return s <= 7 ? names[s] : "?";
}

// The map names an input by its base name (a member as ARCHIVE(MEMBER)).
std::string map_name(const tov *file) {
  std::string full = file_name(file);
  size_t paren = full.find('(');
  // The search for the last slash stops at the parenthesis, so "dir/lib.a(sub/x.o)" becomes
  // "lib.a(sub/x.o)" and the member's own path stays whole.
  size_t slash = full.rfind('/', paren == std::string::npos ? std::string::npos : paren);
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

}  // namespace

// Handles the linker's own directives itself and leaves the usual numeric conversions to snprintf.
// Arguments are taken strictly from left to right, so a directive that consumes the wrong type
// shifts the rest. "%F%P%pB: %d" with x.o and 3 gives "tov_link: x.o: 3" and sets fatal.
std::string ElfLinkClient::expand(const char *format, va_list ap, bool *fatal, bool *failed) {
  std::string out;
  for (const char *p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // Keeps the position of the percent sign, from which the full conversion is copied later.
    const char *start = p++;
    if (!*p) break;
    switch (*p) {
      case '%':
        out += '%';
        // In this switch, continue moves on to the next character of the format, while break falls
        // through to the printf handling below.
        continue;
      case 'P':
        out += "tov_link: ";
        continue;
      case 'F':
        *fatal = true;
        continue;
      case 'X':
        *failed = true;
        continue;
      case 'E':
        out += tov_error_message(tov_get_error());
        continue;
      // Consumes three arguments in this order: library name, requesting file and symbol.
      case '!': {
        const char *lib = va_arg(ap, const char *);
        tov *by = va_arg(ap, tov *);
        const char *sym = va_arg(ap, const char *);
        out += std::string(lib ? lib : "") + " (" + file_name(by) + ") " + (sym ? sym : "");
        continue;
      }
      case 'p':
        if (p[1] == 'B') {
          // Steps onto the second letter of the directive; the loop's own increment then moves
          // past it.
          ++p;
          out += file_name(va_arg(ap, tov *));
          continue;
        }
        if (p[1] == 'A') {
          ++p;
          auto *s = va_arg(ap, asection *);
          out += s && s->name ? s->name : "(null)";
          continue;
        }
        if (p[1] == 'T') {
          ++p;
          const char *s = va_arg(ap, const char *);
          out += s ? s : "(null)";
          continue;
        }
        break;
      default:
        break;
    }
    // A printf conversion: flags, width, length, conversion.
    const char *q = p;
    while (*q && strchr("#0- +", *q)) ++q;
    while (*q >= '0' && *q <= '9') ++q;
    int longs = 0;
    while (*q == 'l') ++longs, ++q;
    bool size_t_len = *q == 'z';
    if (size_t_len) ++q;
    if (!*q) break;
    // Copies from the percent sign through the conversion letter, so flags, width and length reach
    // snprintf unchanged, as in "%08lx".
    std::string spec(start, static_cast<size_t>(q - start + 1));
    // Holds one conversion; snprintf cuts longer text at 127 characters, while the linker's own
    // directives append straight to the result.
    char buffer[128];
    switch (*q) {
      case 'd':
      case 'i':
        if (longs)
          snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, long));
        else
          snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, int));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (longs || size_t_len)
          snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, unsigned long));
        else
          snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(ap, unsigned));
        break;
      case 's':
        snprintf(buffer, sizeof buffer, "%s", va_arg(ap, const char *));
        break;
      case 'c':
        snprintf(buffer, sizeof buffer, "%c", va_arg(ap, int));
        break;
      default:
        buffer[0] = 0;
        break;
    }
    out += buffer;
    // Leaves p on the conversion letter, which the loop's increment then skips.
    p = q;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines are gone by now, so has_message() can compare whole messages without them.
  return out;
}

// Also serves information messages. The text is expanded and the argument list closed before the
// early return, and the two flags accumulate over the client's life.
void ElfLinkClient::on_error_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  bool fatal = false, failed = false;
  std::string text = expand(format, ap, &fatal, &failed);
  va_end(ap);
  if (!g_current) return;
  g_current->messages_.push_back(text);
  g_current->fatal_ |= fatal;
  g_current->failed_ |= failed;
}

void ElfLinkClient::on_map_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  bool fatal = false, failed = false;
  std::string text = expand(format, ap, &fatal, &failed);
  va_end(ap);
  // The prefix tells map output apart from errors in the shared message list. Fatal and failure
  // directives in it have no effect on the client.
  if (g_current) g_current->messages_.push_back("map: " + text);
}

void ElfLinkClient::on_library_message(const char *format, va_list ap) {
  bool fatal = false, failed = false;
  va_list copy;
  // Expanding uses up an argument list, and this one belongs to the caller, so the work is done on
  // a copy.
  va_copy(copy, ap);
  std::string text = expand(format, copy, &fatal, &failed);
  va_end(copy);
  if (g_current) g_current->messages_.push_back(text);
}

bool ElfLinkClient::on_accept_member(tov_link_info *info, tov *member, const char *, tov **) {
  if (g_current) g_current->messages_.push_back("load " + file_name(member));
  // A member joins the link's inputs.
  member->link.next = nullptr;
  *info->input_files_tail = member;
  // The tail now points at the new member's own next field, so the file appended after it lands
  // behind it.
  info->input_files_tail = &member->link.next;
  // Members loaded from archives get the same treatment as files added directly by add_file().
  if (g_current && g_current->offer_sections_) g_current->offer_sections(member);
  return true;
}

void ElfLinkClient::offer_sections_first() {
  // The flag guards the table's set-up against a second call, and the destructor frees the table
  // by the same flag. Files added before this call are not offered.
  if (!offer_sections_) tov_already_linked_table_init();
  offer_sections_ = true;
}

void ElfLinkClient::offer_sections(tov *file) {
  // A callback can set the fatal flag in the middle of the walk, so it is tested before each
  // section.
  for (asection *s = file->sections; s && !fatal_; s = s->next)
    file->target->link_dedup_section(file, s, &info_);
}

void ElfLinkClient::on_duplicate(tov_link_info *, tov_link_hash_entry *e, tov *file, asection *,
                                 tov_vma) {
  if (g_current)
    g_current->messages_.push_back("multiple definition of `" + std::string(e->root.string) +
                                   "' in " + file_name(file));
}

void ElfLinkClient::on_warning(tov_link_info *, const char *text, const char *symbol, tov *file,
                               asection *section, tov_vma address) {
  // A warning about a relocation names its place; one about a symbol only the symbol.
  std::string where;
  // Without a section the place stays empty, giving "x.o: warning: ..."; with one it reads
  // "x.o(.text+0x10): warning: ...".
  if (section) {
    char at[32];
    snprintf(at, sizeof at, "+0x%" PRIx64, static_cast<uint64_t>(address));
    where = std::string("(") + section->name + at + ")";
  }
  if (g_current)
    g_current->messages_.push_back(file_name(file) + where + ": warning: " + (text ? text : "") +
                                   " (" + (symbol ? symbol : "") + ")");
}

void ElfLinkClient::on_common(tov_link_info *, tov_link_hash_entry *e, tov *file,
                              tov_link_symbol_state, tov_size_type size) {
  if (g_current)
    g_current->messages_.push_back("common conflict `" + std::string(e->root.string) + "' " +
                                   file_name(file) + " " + std::to_string(size));
}

bool ElfLinkClient::save_output(const std::string &path) {
  // Needs an output created with a name and kept in memory. A client built without a name has a
  // plain binary image instead and is refused.
  if (!output_ || !elf_output_ || !(output_->flags & TOV_FILE_IN_MEMORY)) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  // Has to run before the buffer is read, because it is what writes the finished file contents
  // into the memory stream.
  if (!output_->target->write_file[output_->format](output_)) return false;
  const auto *memory = static_cast<const tov_memory_buffer *>(output_->stream);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = fwrite(memory->buffer, 1, memory->size, f) == memory->size;
  // fclose() is evaluated first, so the file is closed even after a short write, and an error
  // while flushing also counts as failure.
  if (fclose(f) != 0 || !written) return false;
  // Executables and shared libraries (position-independent executables among them) are
  // made executable.
  if (output_->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) chmod(path.c_str(), 0755);
  return true;
}

ElfLinkClient::ElfLinkClient(const tov_target *output_target, unsigned output_kind) {
  init(output_target, output_kind, nullptr);
}

ElfLinkClient::ElfLinkClient(const tov_target *output_target, unsigned output_kind,
                             const char *output_name) {
  init(output_target, output_kind, output_name);
}

// Shared by both constructors. With an output name it makes a real object output in memory, which
// save_output() can write; without one, a small binary image is enough to carry the symbol table.
// An early return leaves the output or the table null, which the destructor allows for.
void ElfLinkClient::init(const tov_target *output_target, unsigned output_kind,
                         const char *output_name) {
  // Set before the hook and callbacks are installed, so that messages during the set-up below
  // already have a receiver.
  g_current = this;
  saved_hook_ = tov_install_error_hook(on_library_message);
  callbacks_.accept_archive_member = on_accept_member;
  callbacks_.duplicate_definition = on_duplicate;
  callbacks_.common_symbol_conflict = on_common;
  callbacks_.symbol_warning = on_warning;
  callbacks_.error_message = on_error_message;
  callbacks_.info_message = on_error_message;
  callbacks_.map_message = on_map_message;
  info_.callbacks = &callbacks_;
  // Keeps the two low bits, so the kind lies between 0 and 3.
  info_.output_kind = output_kind & 3;
  // The largest 64-bit value, so the cache has no practical limit.
  info_.max_cache_size = ~uint64_t{0};
  info_.keep_memory = true;
  info_.emit_sysv_hash = true;
  info_.emit_bloom_hash = true;
  info_.has_interpreter = true;
  info_.copy_protected_data = -1;
  info_.indirect_access_mode = -1;
  if (output_name) {
    output_ = _tov_new_file_object();
    if (!output_) return;
    output_->target = output_target;
    if (!tov_set_filename(output_, output_name) || !tov_switch_to_memory_output(output_) ||
        !tov_set_format(output_, TOV_FORMAT_OBJECT)) {
      // Closed here because the pointer is cleared next, and the destructor skips a null output.
      tov_close_without_writing(output_);
      output_ = nullptr;
      return;
    }
    elf_output_ = true;
  } else {
    output_ = _tov_open_memory_image("a.out", "binary", "", 0);
    if (!output_) return;
    output_->target = output_target;
  }
  info_.output_file = output_;
  // Starts at the list head itself, so the first append fills the head without a special case.
  info_.input_files_tail = &info_.input_files;
  tov_link_hash_table *t = output_target->new_link_table(output_);
  if (!t) {
    // Clears the error left by the failed attempt, so a test does not mistake it for one of its
    // own before the generic table takes over.
    tov_set_error(TOV_ERR_NONE);
    output_->target = output_target;
    t = _tov_generic_new_link_table(output_);
  }
  info_.link_table = t;
}

ElfLinkClient::~ElfLinkClient() {
  // Freed first, while the output and the inputs its entries refer to are still open.
  if (output_ && info_.link_table) info_.link_table->free_table(output_);
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
    tov *f = *it;
    // A member belongs to its archive and is not closed on its own.
    if (!f->container_archive) tov_close(f);
  }
  if (output_ && elf_output_) {
    tov_close_without_writing(output_);
  } else if (output_) {
    // The image was opened as "binary" and then given another target in init(). It gets its first
    // target back so that closing goes through the routines it was opened with.
    output_->target = &binary_target;
    tov_close(output_);
  }
  if (offer_sections_) tov_already_linked_table_free();
  tov_install_error_hook(saved_hook_);
  // A newer client may have taken over the pointer, in which case it must be left alone.
  if (g_current == this) g_current = nullptr;
}

bool ElfLinkClient::add(const std::string &path, unsigned library_class, const tov_target *target) {
  if (fatal_) return false;
  // Without an explicit target the file is opened with the output's.
  tov *file = tov_open_with_vector(path.c_str(), target ? target : output_->target);
  if (!file) return false;
  // Recorded before the format is checked, so a file that is not recognized is still closed by the
  // destructor.
  opened_.push_back(file);
  if (!tov_recognize_format(file, TOV_FORMAT_ARCHIVE) &&
      !tov_recognize_format(file, TOV_FORMAT_OBJECT))
    return false;
  // Stored before add_file(), so the class is already known when the library's symbols are
  // entered.
  if (library_class) tov_elf_store_dynamic_library_flags(file, library_class);
  return add_file(file);
}

bool ElfLinkClient::add_file(tov *file) {
  if (fatal_) return false;
  // An archive is searched, not linked: its members join the inputs when loaded.
  if (file->format != TOV_FORMAT_ARCHIVE) {
    // Clears a link the file may still carry, since this field ends the input list.
    file->link.next = nullptr;
    *info_.input_files_tail = file;
    info_.input_files_tail = &file->link.next;
    if (offer_sections_) offer_sections(file);
  }
  // A callback can report a fatal message although the call itself succeeds, so the result
  // combines both.
  bool ok = file->target->link_enter_symbols(file, &info_);
  return ok && !fatal_;
}

elf_link_hash_entry *ElfLinkClient::entry(const char *name, bool follow) {
  // Does not create a missing entry. Follow decides whether an alias leads to its target or is
  // returned as it stands.
  return elf_entry(tov_link_hash_lookup(info_.link_table, name, false, false, follow));
}

bool ElfLinkClient::has_message(const std::string &text) const {
  // Compares the complete text; part of a message does not match.
  return std::find(messages_.begin(), messages_.end(), text) != messages_.end();
}

// Joins the names of the set flags with commas in this fixed order, as in "def_regular,dynamic",
// or gives "-" when none is set.
std::string ElfLinkClient::flags_text(const elf_link_hash_entry *h) {
  std::string s;
  auto add = [&](bool on, const char *name) {
    if (!on) return;
    if (!s.empty()) s += ',';
    s += name;
  };
  add(h->ref_from_object(), "ref_regular");
  add(h->def_in_object(), "def_regular");
  add(h->ref_from_shared(), "ref_dynamic");
  add(h->def_in_shared(), "def_dynamic");
  add(h->strong_ref_from_object(), "ref_regular_nonweak");
  // An index of -1 marks a symbol that is not in the dynamic symbol table.
  add(h->dynsym_index != -1, "dynamic");
  add(h->made_local(), "forced_local");
  add(h->visibility() == STV_HIDDEN, "hidden");
  add(h->visibility() == STV_PROTECTED, "protected");
  add(h->visibility() == STV_INTERNAL, "internal");
  add(h->needs_copy_reloc(), "needs_copy");
  return s.empty() ? "-" : s;
}

namespace {

struct line_walk {
  std::vector<std::string> *lines;
};

// Adds one line per entry, with a dash for an empty column so that the fields keep their places:
// "symbol a defined def.o 10 V1 3 def_regular,dynamic" has file, hexadecimal value, version,
// dynamic index and flags after the state.
bool one_line(tov_link_hash_entry *e, void *data) {
  auto *walk = static_cast<line_walk *>(data);
  elf_link_hash_entry *h = elf_entry(e);
  std::string file = "-", value = "-";
  char buffer[32];
  switch (e->type) {
    case TOV_LINK_SYM_UNDEFINED:
    case TOV_LINK_SYM_WEAK_UNDEFINED:
      file = e->undef_owner ? map_name(e->undef_owner) : "-";
      break;
    case TOV_LINK_SYM_DEFINED:
    case TOV_LINK_SYM_WEAK_DEFINED:
      file = e->def_section && e->def_section->owner ? map_name(e->def_section->owner) : "-";
      snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(e->def_value));
      value = buffer;
      break;
    case TOV_LINK_SYM_COMMON:
      file = e->common && e->common->section && e->common->section->owner
                 ? map_name(e->common->section->owner)
                 : "-";
      // A common symbol has no address yet, so its size fills the value column.
      snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(e->common_size));
      value = buffer;
      break;
    case TOV_LINK_SYM_ALIAS:
    case TOV_LINK_SYM_WARNING_WRAPPER:
      // An alias or warning entry shows the entry it leads to, as in "=>name", in place of a file.
      file = std::string("=>") + (e->target ? e->target->root.string : "?");
      break;
    default:
      break;
  }
  std::string version = "-";
  // The pointer is untyped and its meaning depends on who defines the symbol. A definition found
  // in a shared library alone points to a version record; reading it as a script node would
  // interpret the wrong structure.
  if (h->version_info && h->def_in_shared() && !h->def_in_object()) {
    // A shared library's definition: the version definition read from it.
    const auto *def = static_cast<const Elf_Internal_Verdef *>(h->version_info);
    if (def->vd_name) version = def->vd_name;
  } else if (h->version_info) {
    // A regular definition: its version-script node.
    const auto *node = static_cast<const tov_version_tree *>(h->version_info);
    // The empty name of an anonymous node leaves the dash in place.
    if (node->name && *node->name) version = node->name;
  } else if (const char *at = strchr(e->root.string, '@')) {
    // Without version data the suffix of the name is used: "f@V2" and "f@@V2" both give V2.
    version = at[1] == '@' ? at + 2 : at + 1;
  }
  walk->lines->push_back("symbol " + std::string(e->root.string) + " " + state_name(e->type) + " " +
                         file + " " + value + " " + version + " " +
                         std::to_string(h->dynsym_index) + " " + ElfLinkClient::flags_text(h));
  // Returning true keeps the traversal going to the next entry.
  return true;
}

}  // namespace

std::vector<std::string> ElfLinkClient::symbol_lines() {
  std::vector<std::string> lines;
  line_walk walk{&lines};
  tov_hash_traverse(
      &info_.link_table->root,
      [](tov_hash_entry *e, void *d) {
        // The cast works because the hash entry is the first member of the link entry, so both
        // share one address.
        return one_line(reinterpret_cast<tov_link_hash_entry *>(e), d);
      },
      &walk);
  // Hash table order depends on the table's size and hashing, so sorting makes the result
  // comparable between runs.
  std::sort(lines.begin(), lines.end());
  return lines;
}
