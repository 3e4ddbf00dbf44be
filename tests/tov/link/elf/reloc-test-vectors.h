#pragma once
// Target vectors for the relocation-writing tests: copies of elf32-littlearm and
// elf32-bigarm (REL relocations) and of elf32-little (RELA) whose link hooks give
// dynamic relocations the classes of their ARM types and count update_relocs calls, and
// ELF outputs of them in scratch files.

#include <string>

#include "tests/common/run.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elflink.h"
#include "tov/tov.h"

inline constexpr unsigned kArmAbs32 = 2, kArmCopy = 20, kArmGlobDat = 21, kArmJumpSlot = 22,
                          kArmRelative = 23, kArmIrelative = 160;

inline int &update_relocs_calls() {
  static int calls = 0;
  return calls;
}

inline int arm_type_sort_class(const tov_link_info *, const asection *,
                               const Elf_Internal_Rela *rela) {
  switch (rela->r_info & 0xff) {
    case kArmRelative:
      return 1;
    case kArmCopy:
      return 2;
    case kArmIrelative & 0xff:
      return 3;
    case kArmJumpSlot:
      return 4;
    default:
      return 0;
  }
}

struct RelocTestVector {
  elf_backend_link_hooks hooks;
  elf_backend_data backend;
  tov_target target;
};

// "elf32-littlearm", "elf32-bigarm" or "elf32-little".
inline const tov_target *reloc_test_vector(const std::string &base) {
  auto make = [](const tov_target &from) {
    auto *v = new RelocTestVector{};
    v->backend = *static_cast<const elf_backend_data *>(from.backend_record);
    v->hooks = *v->backend.link;
    v->hooks.dynamic_reloc_sort_class = arm_type_sort_class;
    v->hooks.update_relocs = [](asection *, tov_elf_section_reloc_data *) {
      ++update_relocs_calls();
    };
    v->backend.link = &v->hooks;
    v->target = from;
    v->target.backend_record = &v->backend;
    return v;
  };
  static RelocTestVector *little = make(elf32_littlearm_target);
  static RelocTestVector *big = make(elf32_bigarm_target);
  static RelocTestVector *rela = make(elf32_little_target);
  if (base == "elf32-bigarm") return &big->target;
  if (base == "elf32-little") return &rela->target;
  return &little->target;
}

// An ELF output of a test vector, closed without writing.
class ScratchOutput {
 public:
  explicit ScratchOutput(const std::string &base) {
    static const std::string dir = testrun::scratch_dir("elflink-relocs");
    static int serial = 0;
    std::string path = dir + "/out" + std::to_string(serial++) + ".o";
    file = tov_open_for_writing(path.c_str(), base.c_str());
    if (!file) return;
    file->target = reloc_test_vector(base);
    if (!tov_set_format(file, TOV_FORMAT_OBJECT)) {
      tov_close_without_writing(file);
      file = nullptr;
    }
  }
  ~ScratchOutput() {
    if (file) tov_close_without_writing(file);
  }
  ScratchOutput(const ScratchOutput &) = delete;
  ScratchOutput &operator=(const ScratchOutput &) = delete;
  const elf_class_layout *layout() const { return elf_backend_of(file)->layout; }

  tov *file = nullptr;
};
