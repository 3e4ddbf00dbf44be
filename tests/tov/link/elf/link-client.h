#pragma once
// The test linker client as a library for gtest cases: it opens an output and inputs with
// a target vector, enters the inputs' symbols through their vectors' link_enter_symbols,
// records every message of the library and the link callbacks with its text expanded,
// and describes the link table as map lines. A "%F" message does not exit: it marks the
// link fatal, and the client refuses every further step, so the case unwinds to its
// checks.

#include <string>
#include <vector>

#include "tov/elf/elflink.h"
#include "tov/link.h"
#include "tov/tov.h"

class ElfLinkClient {
 public:
  // output_kind: 0 executable, 1 PIE, 2 relocatable, 3 shared library. The output's
  // table is the vector's own (an ELF table for the test double), or the generic one
  // when the vector has none.
  ElfLinkClient(const tov_target *output_target, unsigned output_kind);
  // With an output name: the output is an ELF object of the vector opened for writing in
  // memory (named so for messages), which the layout steps of a link can lay out; it is
  // closed without being written.
  ElfLinkClient(const tov_target *output_target, unsigned output_kind, const char *output_name);
  ~ElfLinkClient();
  ElfLinkClient(const ElfLinkClient &) = delete;
  ElfLinkClient &operator=(const ElfLinkClient &) = delete;

  // Opens PATH with the input vector (the output's when null) and enters its symbols.
  // Class: the dynamic-library class of a shared library (as-needed, ...).
  bool add(const std::string &path, unsigned library_class = 0, const tov_target *target = nullptr);
  bool add_file(tov *file);
  // Takes FILE to close with the link (the file add_file is given stays the caller's).
  void adopt(tov *file) { opened_.push_back(file); }
  // From now on every section of an object, or of a member as it is loaded, is offered to
  // its vector's link_dedup_section before the file's symbols are entered, as a linker does
  // when it takes an input in. The client then owns the process's already-linked table.
  void offer_sections_first();

  tov_link_info &info() { return info_; }
  elf_link_table *table() { return elf_table_of(&info_); }
  elf_link_hash_entry *entry(const char *name, bool follow = false);
  tov *input(size_t i) { return opened_[i]; }
  tov *output() { return output_; }
  // Writes the in-memory ELF output (after the final link) into the file at PATH, made
  // executable for an executable or shared output; false with the library error set, or errno.
  bool save_output(const std::string &path);

  // "symbol NAME STATE FILE VALUE VERSION DYNINDEX FLAGS", one per entry, sorted.
  std::vector<std::string> symbol_lines();
  static std::string flags_text(const elf_link_hash_entry *h);

  const std::vector<std::string> &messages() const { return messages_; }
  bool has_message(const std::string &text) const;
  bool fatal() const { return fatal_; }
  bool failed() const { return failed_ || fatal_; }
  void clear_messages() { messages_.clear(); }

  // The message texts as the client expands them (exposed for its own test).
  static std::string expand(const char *format, va_list ap, bool *fatal, bool *failed);

 private:
  static void on_error_message(const char *format, ...);
  static void on_map_message(const char *format, ...);
  static void on_library_message(const char *format, va_list ap);
  static bool on_accept_member(tov_link_info *, tov *, const char *, tov **);
  static void on_duplicate(tov_link_info *, tov_link_hash_entry *, tov *, asection *, tov_vma);
  static void on_warning(tov_link_info *, const char *text, const char *symbol, tov *file,
                         asection *, tov_vma);
  void offer_sections(tov *file);
  static void on_common(tov_link_info *, tov_link_hash_entry *, tov *, tov_link_symbol_state,
                        tov_size_type);

  tov_link_info info_{};
  tov_link_callbacks callbacks_{};
  void init(const tov_target *output_target, unsigned output_kind, const char *output_name);

  tov *output_ = nullptr;
  bool elf_output_ = false;
  std::vector<tov *> opened_;
  std::vector<std::string> messages_;
  bool fatal_ = false, failed_ = false;
  bool offer_sections_ = false;
  tov_error_handler_type saved_hook_ = nullptr;
};
