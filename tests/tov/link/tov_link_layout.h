#pragma once
// Section placement and layout of tov_link's ELF links (tov_link_layout.cpp): a fixed rule
// table maps input section names to output sections, as a default linker script does;
// the layout gives the output sections their inputs' offsets, sizes and addresses and can
// be run again whenever a later step changes input sizes.

#include <string>
#include <utility>
#include <vector>

#include "tov/link.h"
#include "tov/tov.h"

// The output section an input section of this name goes to; "" for sections a default
// script discards (.note.GNU-stack, .gnu_debuglink, .gnu.lto_*) and for a null name.
// Names no rule knows (orphans) keep their own name.
std::string elf_placement_output_name(const char *input_name);
// The rank of an output section of this name among the output sections of its part (the
// loaded read-only, writable or unloaded sections): where it goes, or would go.
unsigned elf_placement_rank(const char *output_name, flagword flags);
// The part of the output an output section of these flags belongs to: 0 the loaded
// read-only sections, 1 the loaded writable ones, 2 the unloaded ones.
unsigned elf_placement_part(flagword flags);
// Whether a default script keeps sections of this name whatever the garbage collection
// finds (.init, .fini, the array sections, .ctors, .dtors, .jcr).
bool elf_placement_kept(const char *input_name);

struct ElfOutputPlan {
  std::string name;
  asection *section = nullptr;     // in the output, made by place()
  std::vector<asection *> inputs;  // in input order
  unsigned rank = 0;               // order of the output sections within their part
  bool reserved = false;           // made by reserve_output: stays when it gets no input
};

class ElfLayout {
 public:
  // Sets TOV_SF_KEEP on the kept sections of every input object, so that the section
  // garbage collection takes them as roots.
  static void mark_kept_sections(tov_link_info &info);

  // Gives every common symbol its place in its file's common section ("COMMON", or
  // ".tcommon" for thread-local ones) through the output's link_allocate_common; the
  // placement puts those sections after the other inputs of .bss and .tbss.
  static bool allocate_commons(tov_link_info &info);

  // Once, after the garbage collection: makes the output sections in their final order
  // and points every input section that goes into the output at its output section (the
  // discarded ones, and those the collection removed, at the absolute section). The
  // inputs of .init_array and .fini_array are sorted by their priorities; all others stay
  // in input order.
  bool place(tov_link_info &info);
  // Before the placement: an output section the link needs whether or not an input goes
  // there (".gnu.sgstubs", where the ARM secure-gateway veneers go), made with these
  // flags when no input makes it, and kept when it stays empty.
  void reserve_output(const std::string &name, flagword flags) {
    reserved_.emplace_back(name, flags);
  }
  // Again and again: the inputs' offsets within their output sections at each one's
  // alignment, the link orders (one indirect order per input, zero fill for the gaps),
  // the output sizes, the addresses and the segments. Inputs removed since the last run
  // are left out.
  bool lay_out(tov_link_info &info);
  // Before the layout: each output section's size becomes the sum of its inputs' sizes,
  // so that a step can tell the empty ones (the dynamic relocation sections) apart.
  void size_outputs();
  // Output sections all of whose inputs were removed since the placement leave the
  // output's section list.
  void unlink_outputs_without_inputs(tov_link_info &info);
  // Output sections a step took out of the output's section list leave the plan; their
  // inputs point at the absolute section, as discarded ones, and are returned.
  std::vector<asection *> forget_unlinked_outputs(tov_link_info &info);
  // A linker-made input (a stub section) joins output section `output` right after
  // `after`, or at its end when `after` is null or not one of its inputs. False when
  // `output` is not an output section of the plan.
  bool add_input_after(asection *output, asection *after, asection *input);
  // A routine that runs at the end of every layout, once the addresses are known (the
  // values of the symbols a default script defines); its failure fails the layout.
  void after_each_layout(bool (*routine)(void *data, tov_link_info &info), void *data) {
    after_ = routine;
    after_data_ = data;
  }
  // --section-start NAME=ADDRESS: the output section NAME starts at ADDRESS, and those
  // after it follow it from there.
  void set_section_start(const std::string &name, tov_vma address) {
    section_starts_.emplace_back(name, address);
  }
  // The file positions of the output, through the ELF writer's layout (once, last).
  bool lay_out_file(tov_link_info &info);

  bool placed() const { return placed_; }
  bool laid_out() const { return laid_out_; }
  const std::vector<ElfOutputPlan> &outputs() const { return outputs_; }

  // The layout's fixed rules: text starts at this address in an executable (at 0 in a
  // position-independent output), plus the size of the headers.
  static constexpr tov_vma kTextBase = 0x10000;

 private:
  void assign_addresses(tov_link_info &info, tov_vma headers);

  std::vector<ElfOutputPlan> outputs_;
  bool placed_ = false, laid_out_ = false;
  bool (*after_)(void *, tov_link_info &) = nullptr;
  void *after_data_ = nullptr;
  std::vector<std::pair<std::string, tov_vma>> section_starts_;
  std::vector<std::pair<std::string, flagword>> reserved_;
};
