// Branch stubs of ARM links: a branch whose destination lies out of its reach, or in the
// other instruction set where the branch cannot change it, goes through a small piece of
// linker-made code placed after the branch's group of input sections. The linker lists
// its code sections, asks for the stubs' sizes (adding the stub sections and laying the
// output out again until no new stub appears), and after the final layout has the stubs
// written; the relocation of each branch then finds its stub by name.

#include "tov/arm/elf32-arm-stubs.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

#include "tov/arch.h"
#include "tov/arm/elf32-arm-cortex-a8.h"
#include "tov/arm/elf32-arm-cmse.h"
#include "tov/arm/elf32-arm-howto.h"
#include "tov/arm/elf32-arm-relocate.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-secserv.h"
#include "tov/elf/elf-symbols.h"
#include "tov/elf/elflink.h"
#include "tov/file.h"
#include "tov/section.h"
#include "tov/writer.h"

namespace {

constexpr const char *kSource = "elf32-arm.c";

enum : unsigned {
  R_ARM_ABS32 = 2,
  R_ARM_REL32 = 3,
  R_ARM_THM_CALL = 10,
  R_ARM_THM_XPC22 = 16,
  R_ARM_PLT32 = 27,
  R_ARM_CALL = 28,
  R_ARM_JUMP24 = 29,
  R_ARM_THM_JUMP24 = 30,
  R_ARM_THM_MOVW_ABS_NC = 47,
  R_ARM_THM_MOVT_ABS = 48,
  R_ARM_THM_JUMP19 = 51,
  R_ARM_TLS_CALL = 91,
  R_ARM_THM_TLS_CALL = 93,
};

constexpr unsigned kTagCpuArch = 6;
constexpr unsigned kTagCpuArchProfile = 7;
constexpr unsigned kTargetOsNacl = 3;
constexpr unsigned char kSttFunc = 2;
constexpr unsigned char kGotTlsGdesc = 8;

// The default distance a stub group spans.
constexpr int64_t kDefaultGroupSize = 4170000;

using K = elf32_arm_stub_insn_kind;
constexpr K T16 = STUB_INSN_THUMB16, T32 = STUB_INSN_THUMB32, A = STUB_INSN_ARM, D = STUB_INSN_DATA;

// The fields are the instruction, its kind, the relocation to apply and that relocation's addend.
// PC reads as the instruction's address plus 8 in ARM state, so LDR pc, [pc, #-4] loads the word
// right after itself.
constexpr elf32_arm_stub_insn kLongAbs[] = {{0xe51ff004, A, 0, 0}, {0, D, R_ARM_ABS32, 0}};
// On ARMv4T a load into PC does not change state, so the address goes through ip and BX, which
// switches to Thumb when bit 0 is set.
constexpr elf32_arm_stub_insn kLongV4tArmToThumb[] = {
    {0xe59fc000, A, 0, 0}, {0xe12fff1c, A, 0, 0}, {0, D, R_ARM_ABS32, 0}};
// Thumb-1 can load a literal only into a low register, so r0 is saved on the stack, carries the
// address to ip and is restored before the jump. The NOP puts the literal at byte 12, where the
// load at byte 2 looks for it: 4 + 8.
constexpr elf32_arm_stub_insn kLongThumbOnly[] = {
    {0xb401, T16, 0, 0}, {0x4802, T16, 0, 0}, {0x4684, T16, 0, 0},   {0xbc01, T16, 0, 0},
    {0x4760, T16, 0, 0}, {0xbf00, T16, 0, 0}, {0, D, R_ARM_ABS32, 0}};
// BX pc at a word boundary goes to the ARM code four bytes on; the halfword after it only fills
// the gap and is not executed. The stub must therefore begin on a word boundary.
constexpr elf32_arm_stub_insn kLongV4tThumbToThumb[] = {{0x4778, T16, 0, 0},
                                                        {0xe7fd, T16, 0, 0},
                                                        {0xe59fc000, A, 0, 0},
                                                        {0xe12fff1c, A, 0, 0},
                                                        {0, D, R_ARM_ABS32, 0}};
constexpr elf32_arm_stub_insn kLongV4tThumbToArm[] = {
    {0x4778, T16, 0, 0}, {0xe7fd, T16, 0, 0}, {0xe51ff004, A, 0, 0}, {0, D, R_ARM_ABS32, 0}};
// The ARM branch reaches the destination by itself, with no literal; the addend of -8 makes up for
// PC reading 8 bytes ahead.
constexpr elf32_arm_stub_insn kShortV4tThumbToArm[] = {
    {0x4778, T16, 0, 0}, {0xe7fd, T16, 0, 0}, {0xea000000, A, R_ARM_JUMP24, -8}};
// The ADD at byte 4 reads PC as 12, while the literal lies at byte 8 and its relocation counts
// from there, so the addend is 8 - 12 = -4.
constexpr elf32_arm_stub_insn kLongArmPic[] = {
    {0xe59fc000, A, 0, 0}, {0xe08ff00c, A, 0, 0}, {0, D, R_ARM_REL32, -4}};
// Here the literal lies at byte 12, the very value PC has in the ADD at byte 4, so no addend is
// needed.
constexpr elf32_arm_stub_insn kLongPicBx[] = {
    {0xe59fc004, A, 0, 0}, {0xe08fc00c, A, 0, 0}, {0xe12fff1c, A, 0, 0}, {0, D, R_ARM_REL32, 0}};
constexpr elf32_arm_stub_insn kLongV4tThumbToThumbPic[] = {
    {0x4778, T16, 0, 0},   {0xe7fd, T16, 0, 0},   {0xe59fc004, A, 0, 0},
    {0xe08fc00c, A, 0, 0}, {0xe12fff1c, A, 0, 0}, {0, D, R_ARM_REL32, 0}};
constexpr elf32_arm_stub_insn kLongV4tArmToThumbPic[] = {
    {0xe59fc004, A, 0, 0}, {0xe08fc00c, A, 0, 0}, {0xe12fff1c, A, 0, 0}, {0, D, R_ARM_REL32, 0}};
constexpr elf32_arm_stub_insn kLongV4tThumbToArmPic[] = {{0x4778, T16, 0, 0},
                                                         {0xe7fd, T16, 0, 0},
                                                         {0xe59fc000, A, 0, 0},
                                                         {0xe08cf00f, A, 0, 0},
                                                         {0, D, R_ARM_REL32, -4}};
// MOV ip, pc at byte 4 reads 8, and the literal lies at byte 12, so the distance has to be taken 4
// bytes larger.
constexpr elf32_arm_stub_insn kLongThumbOnlyPic[] = {
    {0xb401, T16, 0, 0}, {0x4802, T16, 0, 0}, {0x46fc, T16, 0, 0},   {0x4484, T16, 0, 0},
    {0xbc01, T16, 0, 0}, {0x4760, T16, 0, 0}, {0, D, R_ARM_REL32, 4}};
constexpr elf32_arm_stub_insn kLongTlsCallPic[] = {
    {0xe59f1000, A, 0, 0}, {0xe08ff001, A, 0, 0}, {0, D, R_ARM_REL32, -4}};
constexpr elf32_arm_stub_insn kLongV4tThumbTlsPic[] = {{0x4778, T16, 0, 0},
                                                       {0xe7fd, T16, 0, 0},
                                                       {0xe59f1000, A, 0, 0},
                                                       {0xe081f00f, A, 0, 0},
                                                       {0, D, R_ARM_REL32, -4}};
// The load picks up the sixth word, 8 + 12 = 20 bytes in. The two zero words fill the stub up to
// 32 bytes and have no relocation.
constexpr elf32_arm_stub_insn kLongNacl[] = {
    {0xe59fc00c, A, 0, 0}, {0xe3ccc13f, A, 0, 0},  {0xe12fff1c, A, 0, 0}, {0xe320f000, A, 0, 0},
    {0xe125be70, A, 0, 0}, {0, D, R_ARM_ABS32, 0}, {0, D, 0, 0},          {0, D, 0, 0}};
constexpr elf32_arm_stub_insn kLongNaclPic[] = {
    {0xe59fc00c, A, 0, 0}, {0xe08cc00f, A, 0, 0},  {0xe3ccc13f, A, 0, 0}, {0xe12fff1c, A, 0, 0},
    {0xe125be70, A, 0, 0}, {0, D, R_ARM_REL32, 8}, {0, D, 0, 0},          {0, D, 0, 0}};
constexpr elf32_arm_stub_insn kCmseSecureGateway[] = {{0xe97fe97f, T32, 0, 0},
                                                      {0xf000b800, T32, R_ARM_THM_JUMP24, -4}};
// The nonzero addend on a halfword without relocation asks put_stub_words to fill in the branch's
// own condition. When the condition holds, the first instruction skips to the second B.W, which
// goes to the destination; when it does not, the first B.W goes to the stub's source_value.
constexpr elf32_arm_stub_insn kCortexA8CondBranch[] = {{0xd001, T16, 0, 1},
                                                       {0xf000b800, T32, R_ARM_THM_JUMP24, -4},
                                                       {0xf000b800, T32, R_ARM_THM_JUMP24, -4}};
constexpr elf32_arm_stub_insn kCortexA8Branch[] = {{0xf000b800, T32, R_ARM_THM_JUMP24, -4}};
constexpr elf32_arm_stub_insn kCortexA8CallExchange[] = {{0xea000000, A, R_ARM_JUMP24, -8}};
// The load finds its literal at PC rounded down to a word, which is four bytes on only if the stub
// starts on a word boundary.
constexpr elf32_arm_stub_insn kLongThumb2[] = {{0xf85ff000, T32, 0, 0}, {0, D, R_ARM_ABS32, 0}};
// The address is built by MOVW and MOVT inside the instructions, so nothing has to be read as data
// from a section that may only be executed.
constexpr elf32_arm_stub_insn kLongThumb2Purecode[] = {{0xf2400c00, T32, R_ARM_THM_MOVW_ABS_NC, 0},
                                                       {0xf2c00c00, T32, R_ARM_THM_MOVT_ABS, 0},
                                                       {0x4760, T16, 0, 0},
                                                       {0xbf00, T16, 0, 0}};

template <size_t N>
constexpr elf32_arm_stub_template row(const elf32_arm_stub_insn (&insns)[N]) {
  return {insns, static_cast<int32_t>(N)};
}

int32_t insn_size(K kind) {
  switch (kind) {
    case STUB_INSN_THUMB16:
      return 2;
    case STUB_INSN_THUMB32:
    case STUB_INSN_ARM:
    case STUB_INSN_DATA:
      return 4;
  }
  _tov_assertion_failed(kSource, __LINE__);
  return 0;
}

bool is_pic(const tov_link_info *info, const elf32_arm_link_table *table) {
  return info->output_kind == 1 || info->output_kind == 3 || table->pic_veneer;
}

// The output address of a section's byte at `offset`.
tov_vma output_address_of(const asection *section, tov_vma offset) {
  // Without a section, in one of the linker's static sections, or in a section not placed in the
  // output, the offset itself is the address.
  if (!section) return offset;
  if (tov_is_static_section(section)) return offset;
  if (!section->destination_section) return offset;
  return section->destination_section->virtual_address + section->offset_in_destination + offset;
}

// The longest suffix with the leading "__" and the terminator takes 14 bytes; make_stub leaves 16
// beyond the name, so a longer suffix needs more room there.
const char *stub_name_suffix(unsigned type, arm_st_branch_type branch_type) {
  if ((type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19) &&
      branch_type == TARGET_STATE_ARM)
    return "_from_thumb";
  if ((type == R_ARM_CALL || type == R_ARM_JUMP24) && branch_type == TARGET_STATE_THUMB)
    return "_from_arm";
  return "_veneer";
}

// The stub section of a group, made through the linker's callback on first need.
asection *stub_section_for_group(asection **link_section_out, asection *input,
                                 elf32_arm_link_table *table, elf32_arm_stub_type type) {
  if (type > ARM_STUB_LONG_THUMB2_PURECODE)
    _tov_abort_internal_error(kSource, __LINE__, "arm_dedicated_stub_output_section_required");
  if (type == ARM_STUB_CMSE_SECURE_GATEWAY) {
    // The veneers have an output section of their own, which the link must provide: its
    // address is the one an import library hands to non-secure code.
    if (table->cmse_stub_section) return table->cmse_stub_section;
    asection *out = tov_lookup_section(table->output, ".gnu.sgstubs");
    if (!out) {
      _tov_report_message("no address assigned to the veneers output section %s", ".gnu.sgstubs");
      tov_set_error(TOV_ERR_BAD_VALUE);
      return nullptr;
    }
    asection *stub = table->add_stub_section(".gnu.sgstubs.__stub", out, nullptr, 5);
    if (!stub) return nullptr;
    out->flags |= TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_CODE |
                  TOV_SF_FILE_DATA | TOV_SF_HAS_RELOCATIONS | TOV_SF_CONTENTS_IN_MEMORY |
                  TOV_SF_KEEP;
    table->cmse_stub_section = stub;
    return stub;
  }
  // The group table is indexed by section id and covers the ids up to top_id, as found by
  // tov_elf32_arm_prepare_stub_groups; a section made later, such as a stub section, may lie
  // beyond it.
  if (input->id > table->top_id) {
    _tov_assertion_failed(kSource, __LINE__);
    return nullptr;
  }
  elf32_arm_stub_group &group = table->stub_groups[input->id];
  // After the grouping this is the section behind which the group's stubs go; each member points
  // to it, and that section points to itself.
  asection *link_section = group.link_section;
  if (!link_section) {
    _tov_assertion_failed(kSource, __LINE__);
    return nullptr;
  }
  if (link_section_out) *link_section_out = link_section;
  // The member's own entry is looked at first, then that of the group's link section, where the
  // first member to need stubs left the stub section for the others.
  asection *stub = group.stub_section;
  if (!stub && link_section->id <= table->top_id)
    stub = table->stub_groups[link_section->id].stub_section;
  if (!stub) {
    // The suffix is more than a name: the sizing and the writing pick out stub sections by
    // searching for ".__stub".
    const size_t length = strlen(link_section->name);
    auto *name = static_cast<char *>(tov_pool_alloc(table->stub_file, length + sizeof ".__stub"));
    if (!name) return nullptr;
    memcpy(name, link_section->name, length);
    memcpy(name + length, ".__stub", sizeof ".__stub");
    const unsigned power = table->elf.target_os == kTargetOsNacl ? 4 : 3;
    stub = table->add_stub_section(name, link_section->destination_section, link_section, power);
    if (!stub) return nullptr;
    link_section->destination_section->flags |=
        TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_CODE | TOV_SF_FILE_DATA |
        TOV_SF_HAS_RELOCATIONS | TOV_SF_CONTENTS_IN_MEMORY | TOV_SF_KEEP;
    if (link_section->id <= table->top_id) table->stub_groups[link_section->id].stub_section = stub;
  }
  group.stub_section = stub;
  return stub;
}

}  // namespace

asection *elf32_arm_stub_section_for_group(asection **link_section_out, asection *input,
                                           elf32_arm_link_table *table, elf32_arm_stub_type type) {
  // For a secure-gateway veneer no group is involved, and the caller gets a null link section.
  asection *link_section = nullptr;
  asection *stub = stub_section_for_group(&link_section, input, table, type);
  if (link_section_out) *link_section_out = link_section;
  return stub;
}

namespace {

bool measure_one_stub(tov_hash_entry *entry, void *) {
  auto *stub = reinterpret_cast<elf32_arm_stub_entry *>(entry);
  if (stub->stub_type <= ARM_STUB_NONE || stub->stub_type > ARM_STUB_LONG_THUMB2_PURECODE) {
    _tov_assertion_failed(kSource, __LINE__);
    return true;
  }
  const elf32_arm_stub_template &t = elf32_arm_stub_templates[stub->stub_type];
  // A word count of zero marks the slot of a vanished entry function: its size and template stay
  // as they are, and emit_one_stub leaves its bytes alone.
  if (stub->template_words != 0) {
    stub->size = elf32_arm_stub_size(stub->stub_type);
    stub->stub_template = t.insns;
    stub->template_words = t.count;
  }
  // Only stubs without a fixed offset add to the section. Each is rounded up to 8 bytes here,
  // while emit_one_stub packs them by their true size, so the room is an upper bound: three
  // 12-byte stubs reserve 48 bytes and fill 36.
  if (stub->offset == ~uint64_t{0} && stub->section)
    stub->section->size += (static_cast<uint64_t>(stub->size) + 7) & ~uint64_t{7};
  return true;
}

// The relocations of the sections with branches, read in the first pass and kept until
// the sizing ends.
struct reloc_cache {
  std::unordered_map<const asection *, Elf_Internal_Rela *> tables;
  // Tables that a section caches are left out, since the destructor frees everything listed here,
  // and copying is disabled so that nothing is freed twice.
  std::vector<Elf_Internal_Rela *> owned;  // those read for the sizing alone
  reloc_cache() = default;
  reloc_cache(const reloc_cache &) = delete;
  reloc_cache &operator=(const reloc_cache &) = delete;
  ~reloc_cache() {
    for (Elf_Internal_Rela *r : owned) free(r);
  }
};

struct sizing_pass {
  tov *output;
  tov_link_info *info;
  elf32_arm_link_table *table;
  std::vector<char> &key;  // the stub names of the pass, one at a time
  reloc_cache &relocs;
  // Set when a pass adds something; the sizing loop then measures and lays out once more, and
  // stops after a pass that leaves it clear.
  bool changed = false;
  bool failed = false;
  elf32_arm_a8_sizing *a8 = nullptr;  // with the Cortex-A8 fix on
};

size_t write_stub_key(char *buffer, size_t room, const asection *group_section,
                      const asection *destination_section, const elf32_arm_link_entry *symbol,
                      const Elf_Internal_Rela *rel, elf32_arm_stub_type type);

// Makes, or finds, the stub of one branch.
bool make_stub(sizing_pass &p, asection *section, const Elf_Internal_Rela *rel,
               elf32_arm_stub_type type, elf32_arm_link_entry *symbol,
               asection *destination_section, tov_vma target_value, arm_st_branch_type branch_type,
               const char *name) {
  elf32_arm_link_table *table = p.table;
  if (section->id > table->top_id) {
    _tov_assertion_failed(kSource, __LINE__);
    return false;
  }
  asection *group_section = table->stub_groups[section->id].link_section;
  // Every branch of every pass is named: into the pass's one buffer, grown when a name
  // does not fit.
  const size_t needed = write_stub_key(p.key.data(), p.key.size(), group_section,
                                       destination_section, symbol, rel, type);
  // When the name does not fit, write_stub_key writes nothing and returns the bytes it needs, so
  // one more call after growing the buffer is enough.
  if (needed > p.key.size()) {
    p.key.resize(needed);
    write_stub_key(p.key.data(), p.key.size(), group_section, destination_section, symbol, rel,
                   type);
  }
  const char *key = p.key.data();
  auto *stub = reinterpret_cast<elf32_arm_stub_entry *>(
      tov_hash_lookup(&table->stub_hash, key, false, false));
  // A known stub only takes the target value of this pass and does not count as a change, which is
  // what lets the passes come to an end.
  if (stub) {
    stub->target_value = target_value;
    return true;
  }
  asection *link_section = nullptr;
  // The section is found before the entry is created, so a failure here leaves no unfinished stub
  // in the table for the later traversals.
  asection *stub_section = stub_section_for_group(&link_section, section, table, type);
  if (!stub_section) return false;
  stub =
      reinterpret_cast<elf32_arm_stub_entry *>(tov_hash_lookup(&table->stub_hash, key, true, true));
  if (!stub) {
    _tov_report_message("%pB: cannot create stub entry %s", section->owner, key);
    return false;
  }
  stub->section = stub_section;
  // The all-ones offset means not yet placed: measure_one_stub counts such a stub into its
  // section, and emit_one_stub gives it the next free position.
  stub->offset = ~uint64_t{0};
  stub->group_section = group_section;
  stub->target_value = target_value;
  stub->target_section = destination_section;
  stub->stub_type = type;
  stub->symbol = symbol;
  stub->branch_type = branch_type;
  const char *base = name && *name ? name : "unnamed";
  const char *suffix = stub_name_suffix(static_cast<unsigned>(rel->r_info & 0xff), branch_type);
  const size_t room = strlen(base) + 16;
  auto *symbol_name = static_cast<char *>(tov_pool_alloc(table->stub_file, room));
  if (!symbol_name) return false;
  snprintf(symbol_name, room, "__%s%s", base, suffix);
  stub->symbol_name = symbol_name;
  p.changed = true;
  return true;
}

bool is_branch_type(unsigned type) {
  return type == R_ARM_CALL || type == R_ARM_THM_CALL || type == R_ARM_JUMP24 ||
         type == R_ARM_THM_JUMP19 || type == R_ARM_THM_XPC22 || type == R_ARM_THM_JUMP24 ||
         type == R_ARM_PLT32 || type == R_ARM_TLS_CALL || type == R_ARM_THM_TLS_CALL;
}

// The PLT entry of a symbol: its section and offset, or null.
asection *plt_entry_of(elf32_arm_link_table *table, tov *input, elf32_arm_link_entry *symbol,
                       uint64_t index, tov_vma *offset) {
  // An offset of -1 means that the symbol has no PLT entry. A local symbol can have one only of
  // the .iplt kind, so its entry is taken from the file's own table, after checking that the table
  // exists and covers the index.
  int64_t plt = -1;
  bool in_iplt = false;
  if (symbol) {
    plt = symbol->elf.plt_ref;
    in_iplt = symbol->in_iplt;
  } else {
    const elf32_arm_file_data *data = elf32_arm_data_of(input);
    if (data && data->local_iplt_info && index < data->local_count && data->local_iplt_info[index])
      plt = data->local_iplt_info[index]->plt_ref;
    in_iplt = true;
  }
  if (plt == -1) return nullptr;
  asection *section = in_iplt && table->elf.dynamic_file
                          ? tov_lookup_section(table->elf.dynamic_file, ".iplt")
                          : table->elf.plt_section;
  if (!section) return nullptr;
  *offset = static_cast<tov_vma>(plt);
  return section;
}

// One input file's branches.
bool size_file_stubs(sizing_pass &p, tov *input) {
  elf_file_data *data = elf_file_data_of(input);
  const Elf_Internal_Shdr &symtab = data->symbol_table_header;
  // The sh_info of a symbol table is the index of its first global symbol: lower indexes are
  // local, and the hash entry of a global is found by subtracting it. Zero ends the work on the
  // file before any section is looked at.
  const uint64_t local_limit = symtab.sh_info;
  if (local_limit == 0) return true;
  // An entry size of zero gives a count of zero rather than a division by zero, and every
  // relocation is then skipped by the index check.
  const uint64_t symbol_count = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
  elf32_arm_link_table *table = p.table;
  elf_local_symbol_cache *cache = &table->local_symbol_cache;
  const elf32_arm_file_data *arm = elf32_arm_data_of(input);

  for (asection *section = input->sections; section; section = section->next) {
    if (!(section->flags & TOV_SF_HAS_RELOCATIONS) || section->reloc_count == 0 ||
        !(section->flags & TOV_SF_CODE) || !section->destination_section ||
        section->destination_section->owner != p.output)
      continue;
    // Read once for all passes: the section's own cached table, or one this sizing keeps.
    Elf_Internal_Rela *&cached = p.relocs.tables[section];
    Elf_Internal_Rela *relocs = cached;
    if (!relocs) {
      relocs = _tov_elf_read_section_relocs(input, p.info, section, nullptr, nullptr,
                                            p.info->keep_memory);
      if (!relocs) return false;
      // The reader may hand back the table that the section itself caches. That one stays with the
      // section; only a separate one is recorded for freeing.
      if (elf_section_info_of(section)->relocs != relocs) p.relocs.owned.push_back(relocs);
      cached = relocs;
    }
    bool ok = true;
    for (uint32_t i = 0; i < section->reloc_count && ok; ++i) {
      const Elf_Internal_Rela &rel = relocs[i];
      // The low 8 bits of r_info hold the relocation type, and the symbol index lies above them.
      const unsigned type = static_cast<unsigned>(rel.r_info & 0xff);
      if (!is_branch_type(type)) continue;
      const uint64_t index = rel.r_info >> 8;
      if (index >= symbol_count) continue;

      elf32_arm_link_entry *symbol = nullptr;
      elf_link_hash_entry *h = nullptr;
      if (index >= local_limit && data->sym_hashes) {
        h = data->sym_hashes[index - local_limit];
        if (h) h = elf_link_real_entry(h);
        symbol = h ? elf32_arm_entry(h) : nullptr;
      }
      if (type == R_ARM_TLS_CALL || type == R_ARM_THM_TLS_CALL) {
        // Only calls that stay TLS calls go to the trampoline: in a shared object, or of
        // an undefined weak symbol, and with a descriptor slot.
        const bool stays =
            p.info->output_kind == 3 || (h && h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED);
        const unsigned char kinds = symbol
                                        ? symbol->tls_kinds
                                        : (arm && arm->local_tls_kinds && index < arm->local_count
                                               ? arm->local_tls_kinds[index]
                                               : 0);
        if (!stays || !(kinds & kGotTlsGdesc)) continue;
      }

      asection *destination_section = nullptr;
      tov_vma value = 0, destination = 0;
      unsigned char symbol_type = 0;
      arm_st_branch_type branch_type = TARGET_STATE_UNKNOWN;
      const char *name = nullptr;
      const tov_vma addend = static_cast<tov_vma>(rel.r_addend);

      if (type == R_ARM_TLS_CALL || type == R_ARM_THM_TLS_CALL) {
        destination_section = table->elf.plt_section;
        if (table->tls_trampoline == 0) _tov_assertion_failed(kSource, __LINE__);
        value = table->tls_trampoline;
        destination = output_address_of(destination_section, value);
        // With the symbol dropped, and the index taken as 0 by write_stub_key, the TLS calls of a
        // group that agree in stub type and addend share one stub to the trampoline.
        symbol = nullptr;
        symbol_type = kSttFunc;
        branch_type = TARGET_STATE_ARM;
      } else if (index < local_limit) {
        Elf_Internal_Sym *sym = tov_elf_cached_local_symbol(cache, input, index);
        if (!sym) return false;
        if (sym->st_shndx == 0) destination_section = &tov_und_section;
        // Reserved indexes read back in their internal (negative) form.
        else if (sym->st_shndx == SHN_ABS)
          destination_section = &tov_abs_section;
        else if (sym->st_shndx == SHN_COMMON)
          destination_section = &tov_com_section;
        else
          destination_section =
              tov_elf_index_to_section(input, static_cast<unsigned>(sym->st_shndx));
        if (!destination_section) continue;
        symbol_type = static_cast<unsigned char>(elf_st_type(sym->st_info));
        value = symbol_type == STT_SECTION ? 0 : sym->st_value;
        destination = output_address_of(destination_section, value + addend);
        name = tov_elf_symbol_name(input, &data->symbol_table_header, sym, destination_section);
        branch_type = static_cast<arm_st_branch_type>(elf_symbol_target_internal(*sym));
      } else {
        if (!h) continue;
        name = h->root.root.string;
        symbol_type = static_cast<unsigned char>(h->elf_type());
        branch_type = static_cast<arm_st_branch_type>(h->target_specific_bits());
        tov_vma plt_offset = 0;
        asection *plt = plt_entry_of(table, input, symbol, index, &plt_offset);
        switch (h->root.type) {
          case TOV_LINK_SYM_DEFINED:
          case TOV_LINK_SYM_WEAK_DEFINED:
            // With a PLT entry the call goes there even though the symbol is defined; the addend
            // is left out, since it belongs to the symbol's own address.
            if (plt) {
              destination_section = plt;
              value = plt_offset;
              destination = output_address_of(plt, plt_offset);
            } else {
              destination_section = h->root.def_section;
              value = h->root.def_value;
              // A definition in a section that is not placed in the output, as in a shared
              // library, gives no address to measure to, and the branch is left alone.
              if (!destination_section || (!tov_is_static_section(destination_section) &&
                                           !destination_section->destination_section))
                continue;
              destination = output_address_of(destination_section, value + addend);
            }
            break;
          case TOV_LINK_SYM_UNDEFINED:
          case TOV_LINK_SYM_WEAK_UNDEFINED:
            if (!plt) {
              // The call resolves to no call at all: no Cortex-A8 veneer may stand in for it.
              if (p.a8)
                elf32_arm_cortex_a8_note_branch(p.a8, section, &rel, 0, symbol, name, branch_type,
                                                true);
              continue;
            }
            destination_section = plt;
            value = plt_offset;
            destination = output_address_of(plt, plt_offset);
            break;
          default:
            tov_set_error(TOV_ERR_BAD_VALUE);
            ok = false;
            continue;
        }
      }

      // The choice may change branch_type, for instance when the stub goes to the ARM entry of the
      // PLT; make_stub gets the changed state, because the stub's final address and its name
      // suffix depend on it.
      const elf32_arm_stub_type stub_type =
          elf32_arm_choose_stub_type(p.info, section, &rel, symbol_type, &branch_type, symbol,
                                     destination, destination_section, input, name);
      // This comes before the early exit below, so that branches without a stub are noted as well.
      if (p.a8)
        elf32_arm_cortex_a8_note_branch(p.a8, section, &rel, destination, symbol, name,
                                        branch_type, stub_type != ARM_STUB_NONE);
      if (stub_type == ARM_STUB_NONE) continue;
      if (!make_stub(p, section, &rel, stub_type, symbol, destination_section, value, branch_type,
                     name))
        ok = false;
    }
    if (!ok) return false;
  }
  if (p.a8 && !elf32_arm_cortex_a8_scan_file(p.a8, input, p.info, &p.changed)) return false;
  return true;
}

bool thumb_only(tov *output) { return elf32_arm_arch_is_thumb_only(output); }

// Writes one stub at the end of its section and applies its relocations.
struct emit_state {
  tov_link_info *info;
  elf32_arm_link_table *table;
  bool cortex_a8_pass;  // the second traversal, of the Cortex-A8 veneers only
  bool failed = false;
  // The bytes each stub section's contents hold: what the sizing reserved for it. The
  // stubs are written through a writer over this room, so none lands past it.
  std::unordered_map<const asection *, uint64_t> room;
};

// Where a stub's words with relocations lie.
struct stub_place {
  uint64_t offset;
  int word;
};

// Puts the stub's template words at the writer's start (the stub's offset); the words
// that take a relocation are noted in `places`. The writer fails when the stub does not
// fit.
template <class Writer>
int put_stub_words(Writer &w, const elf32_arm_stub_entry *stub, uint64_t at,
                   stub_place (&places)[3]) {
  // At most three words are noted: the NaCl stubs, with their three data words, need them all.
  int place_count = 0;
  for (int i = 0; i < stub->template_words; ++i) {
    const elf32_arm_stub_insn &insn = stub->stub_template[i];
    const uint64_t offset = at + w.position();
    switch (insn.kind) {
      case STUB_INSN_THUMB16: {
        uint32_t half = static_cast<uint32_t>(insn.value);
        // Bits 25-22 of a Thumb-2 conditional branch are its condition; they move to bits 11-8 of
        // the short one. With NE, condition 1, 0xd001 becomes 0xd101.
        if (insn.addend != 0 && insn.reloc_type == 0) {
          if ((half & 0xff00) != 0xd000) _tov_assertion_failed(kSource, __LINE__);
          half |= static_cast<uint32_t>((stub->branch_insn >> 22) & 0xf) << 8;
        }
        w.put16(half);
        break;
      }
      case STUB_INSN_THUMB32:
        // A 32-bit Thumb instruction is two halfwords, the upper one first in either byte order.
        w.put16(static_cast<uint32_t>(insn.value) >> 16);
        w.put16(static_cast<uint32_t>(insn.value) & 0xffff);
        if (insn.reloc_type != 0 && place_count < 3) places[place_count++] = {offset, i};
        break;
      case STUB_INSN_ARM:
        w.put32(static_cast<uint32_t>(insn.value));
        if (insn.reloc_type == R_ARM_JUMP24 && place_count < 3) places[place_count++] = {offset, i};
        break;
      case STUB_INSN_DATA:
        w.put32(static_cast<uint32_t>(insn.value));
        // Data words are noted even without a relocation; emit_one_stub passes over those.
        if (place_count < 3) places[place_count++] = {offset, i};
        break;
      default:
        _tov_assertion_failed(kSource, __LINE__);
        w.fail();
        return 0;
    }
  }
  return place_count;
}

bool emit_one_stub(tov_hash_entry *entry, void *arg) {
  auto *st = static_cast<emit_state *>(arg);
  auto *stub = reinterpret_cast<elf32_arm_stub_entry *>(entry);
  elf32_arm_link_table *table = st->table;
  // The Thumb veneers of the Cortex-A8 fix follow all other stubs; the ARM one (type 21)
  // is written among those, where every stub so far ends on a word boundary.
  const bool a8 = stub->stub_type >= ARM_STUB_CORTEX_A8_COND_BRANCH &&
                  stub->stub_type <= ARM_STUB_CORTEX_A8_CALL;
  if (stub->stub_type <= ARM_STUB_NONE || stub->stub_type > ARM_STUB_LONG_THUMB2_PURECODE)
    _tov_abort_internal_error(kSource, __LINE__, "arm_stub_required_alignment");
  // The order of a hash traversal says nothing about placement, so each traversal takes only its
  // own kind and leaves the rest to the other.
  if (a8 != st->cortex_a8_pass) return true;
  // The slot of a vanished entry function keeps its place and stays zero.
  if (stub->stub_type == ARM_STUB_CMSE_SECURE_GATEWAY && stub->template_words == 0) return true;
  asection *section = stub->section;
  if (!section || !section->contents || !stub->stub_template) {
    _tov_assertion_failed(kSource, __LINE__);
    return true;
  }
  const bool placed = stub->offset != ~uint64_t{0};
  // tov_elf32_arm_write_all_stubs sets the section's size back before the traversal, so the size
  // is the next free position. A stub with a fixed offset goes to that offset and does not move
  // the size.
  if (!placed) stub->offset = section->size;
  const uint64_t at = stub->offset;
  tov *stub_file = table->stub_file;
  const bool big = stub_file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
  const auto room = st->room.find(section);
  const uint64_t room_size = room == st->room.end() ? 0 : room->second;
  std::span<tov_byte> free_room;
  // The check keeps the subtraction from wrapping into a huge room. A stub that starts past the
  // room gets an empty span, and the writer is failed explicitly below.
  if (at <= room_size) free_room = std::span<tov_byte>(section->contents + at, room_size - at);
  stub_place places[3];
  int place_count = 0;
  uint64_t size = 0;
  const bool written = tov_io::with_byte_writer(
      big,
      [&](auto &w) {
        if (at > room_size) w.fail();
        place_count = put_stub_words(w, stub, at, places);
        size = w.position();
        return w.ok();
      },
      free_room);
  if (!written) {
    _tov_report_message("%pA: stub %s does not fit in the room sized for it", section,
                        stub->symbol_name ? stub->symbol_name : "");
    tov_set_error(TOV_ERR_BAD_VALUE);
    st->failed = true;
    return false;
  }
  // The size has to grow before the relocations, because the bytes given to
  // elf32_arm_final_link_relocate end at the section's size.
  if (!placed) section->size += size;
  if (size != static_cast<uint64_t>(stub->size)) _tov_assertion_failed(kSource, __LINE__);
  if (place_count < 1) _tov_assertion_failed(kSource, __LINE__);

  // The destination is worked out again, as the layout may have moved since the stub was made.
  tov_vma destination = output_address_of(stub->target_section, stub->target_value);
  // Bit 0 selects Thumb state for BX and for loads into PC; an address without it would enter the
  // code in ARM state.
  if (stub->branch_type == TARGET_STATE_THUMB) destination |= 1;
  tov *output = table->output;
  for (int i = 0; i < place_count; ++i) {
    const elf32_arm_stub_insn &insn = stub->stub_template[places[i].word];
    // Data words without a relocation (the NaCl stubs' padding) stay as written.
    if (insn.reloc_type == 0) continue;
    elf32_arm_reloc_symbol sym;
    sym.value = destination + static_cast<tov_vma>(static_cast<int64_t>(insn.addend));
    // The first of the two B.W is the one taken when the condition fails, so it goes to
    // source_value; the second keeps the destination.
    if (stub->stub_type == ARM_STUB_CORTEX_A8_COND_BRANCH && i == 0)
      sym.value = output_address_of(stub->target_section, stub->source_value);
    sym.section = stub->target_section;
    sym.name = "";
    sym.type = kSttFunc;
    sym.branch_type = stub->branch_type;
    sym.entry = stub->symbol ? &stub->symbol->elf : nullptr;
    Elf_Internal_Rela rel{};
    rel.r_offset = places[i].offset;
    rel.r_info = insn.reloc_type;
    rel.r_addend = 0;
    const reloc_howto_type *howto = elf32_arm_howto_of_type(insn.reloc_type);
    if (!howto) continue;
    bool unresolved = false;
    char *message = nullptr;
    const tov_reloc_status_type status = elf32_arm_final_link_relocate(
        howto, stub_file, output, section, std::span<tov_byte>(section->contents, section->size),
        &rel, sym, st->info, &unresolved, &message);
    // A stub whose own branch misses its destination would send the call astray.
    if (status != TOV_RELOC_STATUS_OK) {
      // The traversal goes on after a failure here, so that further stubs out of range are
      // reported as well; the flag makes the writing fail at the end.
      _tov_report_message("%pA: stub %s: relocation %s out of range", section,
                          stub->symbol_name ? stub->symbol_name : "", howto->name);
      tov_set_error(TOV_ERR_BAD_VALUE);
      st->failed = true;
    }
  }
  return true;
}

}  // namespace

// Indexed by stub type, so the rows must stay in the order of the enumeration, with an empty row
// for the type that means no stub. Types 19 and 20 share one template.
const elf32_arm_stub_template elf32_arm_stub_templates[24] = {
    {nullptr, 0},
    row(kLongAbs),
    row(kLongV4tArmToThumb),
    row(kLongThumbOnly),
    row(kLongV4tThumbToThumb),
    row(kLongV4tThumbToArm),
    row(kShortV4tThumbToArm),
    row(kLongArmPic),
    row(kLongPicBx),
    row(kLongV4tThumbToThumbPic),
    row(kLongV4tArmToThumbPic),
    row(kLongV4tThumbToArmPic),
    row(kLongThumbOnlyPic),
    row(kLongTlsCallPic),
    row(kLongV4tThumbTlsPic),
    row(kLongNacl),
    row(kLongNaclPic),
    row(kCmseSecureGateway),
    row(kCortexA8CondBranch),
    row(kCortexA8Branch),
    row(kCortexA8Branch),
    row(kCortexA8CallExchange),
    row(kLongThumb2),
    row(kLongThumb2Purecode),
};

int32_t elf32_arm_stub_size(elf32_arm_stub_type type) {
  // A type outside the table gives 0 rather than a read past it. For the Thumb-only stub, six
  // halfwords and one word add up to 16 bytes.
  if (type < ARM_STUB_NONE || type > ARM_STUB_LONG_THUMB2_PURECODE) return 0;
  const elf32_arm_stub_template &t = elf32_arm_stub_templates[type];
  int32_t size = 0;
  for (int32_t i = 0; i < t.count; ++i) size += insn_size(t.insns[i].kind);
  return size;
}

bool elf32_arm_stub_is_thumb_entry(elf32_arm_stub_type type) {
  switch (type) {
    case ARM_STUB_LONG_THUMB_ONLY:
    case ARM_STUB_LONG_V4T_THUMB_TO_ARM:
    case ARM_STUB_SHORT_V4T_THUMB_TO_ARM:
    case ARM_STUB_LONG_V4T_THUMB_TO_ARM_PIC:
    case ARM_STUB_LONG_THUMB_ONLY_PIC:
    case ARM_STUB_LONG_V4T_THUMB_TLS_PIC:
    case ARM_STUB_CMSE_SECURE_GATEWAY:
    case ARM_STUB_LONG_THUMB2:
    case ARM_STUB_LONG_THUMB2_PURECODE:
      return true;
    default:
      return false;
  }
}

elf32_arm_stub_type elf32_arm_choose_stub_type(
    tov_link_info *info, asection *input, const Elf_Internal_Rela *rel, unsigned char symbol_type,
    arm_st_branch_type *branch_type, elf32_arm_link_entry *symbol, tov_vma destination,
    asection *destination_section, tov *input_file, const char *name) {
  arm_st_branch_type bt = *branch_type;
  if (bt == TARGET_STATE_ANY) return ARM_STUB_NONE;
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return ARM_STUB_NONE;
  tov *output = table->output ? table->output : info->output_file;
  const bool m_only = thumb_only(output);
  if (m_only && bt == TARGET_STATE_UNKNOWN) return ARM_STUB_NONE;
  const unsigned type = static_cast<unsigned>(rel->r_info & 0xff);
  const bool thumb_call =
      type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19;
  // A Thumb-only core has no ARM state to switch to. An absolute address marked ARM is therefore
  // taken as Thumb code and can still get a long-branch stub, while any other destination marked
  // ARM gets none.
  if (m_only && bt == TARGET_STATE_ARM && thumb_call) {
    if (destination_section == &tov_abs_section)
      bt = TARGET_STATE_THUMB;
    else
      return ARM_STUB_NONE;
  }
  const bool use_blx = table->use_blx != 0;
  const bool pic = is_pic(info, table);
  const tov_vma location = output_address_of(input, rel->r_offset);

  // Through the PLT.
  bool use_plt = false;
  if (type != R_ARM_TLS_CALL && type != R_ARM_THM_TLS_CALL) {
    tov_vma plt_offset = 0;
    asection *plt = plt_entry_of(table, input_file, symbol, rel->r_info >> 8, &plt_offset);
    if (plt) {
      destination = output_address_of(plt, plt_offset);
      symbol_type = kSttFunc;
      use_plt = true;
      if (type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24) {
        // With BLX a Thumb call enters the ARM code of the entry directly. Otherwise the branch
        // uses the Thumb lead-in, which lies 4 bytes before that code; on Thumb-only cores the
        // entry is itself Thumb, so nothing is taken off.
        if (use_blx && type == R_ARM_THM_CALL && !m_only) {
          bt = TARGET_STATE_ARM;
        } else {
          bt = TARGET_STATE_THUMB;
          if (!m_only) destination -= 4;
        }
      } else {
        bt = TARGET_STATE_ARM;
      }
    }
  }
  (void)symbol_type;
  int64_t offset = static_cast<int64_t>(destination) - static_cast<int64_t>(location);
  const bool pure = (input->flags & TOV_SF_PURE_CODE) != 0;
  elf32_arm_stub_type stub = ARM_STUB_NONE;
  auto interworking_warning = [&](const char *from, const char *to) {
    tov *owner = destination_section ? destination_section->owner : nullptr;
    const elf_file_data *data = owner ? elf_file_data_of(owner) : nullptr;
    if (owner && data && !(data->header.e_flags & 0xfc000004) &&
        !(owner->flags & TOV_FILE_LINKER_CREATED))
      _tov_report_message(
          "%pB(%s): warning: interworking not enabled; first occurrence: %pB: %s call to %s", owner,
          name ? name : "", input_file, from, to);
  };
  auto purecode_warning = [&] {
    _tov_report_message(
        "%pB(%pA): warning: long branch veneers used in section with SHF_ARM_PURECODE section "
        "attribute is only supported for M-profile targets that implement the movw instruction",
        input_file, input);
  };

  if (thumb_call || type == R_ARM_THM_TLS_CALL) {
    const bool v7 = elf32_arm_arch_is_v6t2_or_v7_plus(output);
    const bool thumb2 = elf32_arm_arch_has_thumb2(output);
    // The distance is counted from the branch itself, while the instruction counts from its
    // address plus 4, which shifts the backward limit from -4194304 to -4194300. A conditional
    // branch has a limit of its own, about 1 MB. A change of state needs a stub where the
    // instruction cannot become BLX: that is possible for a call, not for a jump.
    bool needs = (!v7 && (offset > 4194304 || offset < -4194300)) ||
                 (v7 && (offset > 16777216 || offset < -16777212)) ||
                 (thumb2 && type == R_ARM_THM_JUMP19 && (offset > 1048578 || offset < -1048572)) ||
                 (!use_plt && bt == TARGET_STATE_ARM &&
                  (((type == R_ARM_THM_CALL || type == R_ARM_THM_TLS_CALL) && !use_blx) ||
                   type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19));
    if (needs) {
      // The stub can enter ARM state itself, so it skips the Thumb lead-in: adding 4 undoes the
      // subtraction above and the state becomes ARM. That agrees with size_file_stubs, which
      // records the ARM entry's offset as the stub's target.
      if (bt == TARGET_STATE_THUMB && use_plt && !m_only) {
        bt = TARGET_STATE_ARM;
        offset += 4;
      }
      if (bt == TARGET_STATE_THUMB) {
        if (!m_only) {
          // With BLX a call can enter a stub that begins in ARM state; a jump, or a call without
          // BLX, needs one that begins in Thumb state and switches by BX pc.
          if (pic)
            stub = use_blx && type == R_ARM_THM_CALL ? ARM_STUB_LONG_PIC_BX
                                                     : ARM_STUB_LONG_V4T_THUMB_TO_THUMB_PIC;
          else
            stub = use_blx && type == R_ARM_THM_CALL ? ARM_STUB_LONG_ABS
                                                     : ARM_STUB_LONG_V4T_THUMB_TO_THUMB;
        } else {
          const uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArch);
          const bool movw = thumb2 || arch == 16;
          // MOVW comes first for pure-code sections, even in position-independent output, as the
          // other stubs here keep a literal among the code.
          if (movw && pure)
            stub = ARM_STUB_LONG_THUMB2_PURECODE;
          else if (pic)
            stub = ARM_STUB_LONG_THUMB_ONLY_PIC;
          else if (thumb2)
            stub = ARM_STUB_LONG_THUMB2;
          else
            stub = ARM_STUB_LONG_THUMB_ONLY;
        }
      } else {
        interworking_warning("Thumb", "ARM");
        if (pic) {
          if (type == R_ARM_THM_TLS_CALL)
            stub = use_blx ? ARM_STUB_LONG_TLS_CALL_PIC : ARM_STUB_LONG_V4T_THUMB_TLS_PIC;
          else
            stub = use_blx && type == R_ARM_THM_CALL ? ARM_STUB_LONG_ARM_PIC
                                                     : ARM_STUB_LONG_V4T_THUMB_TO_ARM_PIC;
        } else {
          stub = use_blx && type == R_ARM_THM_CALL ? ARM_STUB_LONG_ABS
                                                   : ARM_STUB_LONG_V4T_THUMB_TO_ARM;
          // The ARM branch inside the short stub reaches about 32 MB, so a destination within 4 MB
          // of the caller needs no literal. Position-independent output does not get to this
          // choice.
          if (stub == ARM_STUB_LONG_V4T_THUMB_TO_ARM && offset <= 4194304 && offset >= -4194300)
            stub = ARM_STUB_SHORT_V4T_THUMB_TO_ARM;
        }
      }
      if (pure && stub != ARM_STUB_LONG_THUMB2_PURECODE) purecode_warning();
    }
  } else if (type == R_ARM_CALL || type == R_ARM_JUMP24 || type == R_ARM_PLT32 ||
             type == R_ARM_TLS_CALL) {
    if (pure) purecode_warning();
    if (bt == TARGET_STATE_THUMB) {
      interworking_warning("ARM", "Thumb");
      // A BL to Thumb can be turned into BLX, which reaches 2 bytes further than BL because it has
      // an extra halfword bit: 33554438 against 33554436. A plain B has no such form, so it needs
      // a stub however near the destination is.
      if (offset > 33554438 || offset < -33554424 || (type == R_ARM_CALL && !use_blx) ||
          type == R_ARM_JUMP24 || type == R_ARM_PLT32) {
        if (pic)
          stub = use_blx ? ARM_STUB_LONG_PIC_BX : ARM_STUB_LONG_V4T_ARM_TO_THUMB_PIC;
        else
          stub = use_blx ? ARM_STUB_LONG_ABS : ARM_STUB_LONG_V4T_ARM_TO_THUMB;
      }
    } else if (offset > 33554436 || offset < -33554424) {
      // PC reads 8 bytes ahead, so the limits just tested are (2^23 - 1) * 4 + 8 = 33554436
      // forward and -2^25 + 8 = -33554424 backward.
      const bool nacl = table->elf.target_os == kTargetOsNacl;
      if (pic)
        stub = type == R_ARM_TLS_CALL ? ARM_STUB_LONG_TLS_CALL_PIC
               : nacl                 ? ARM_STUB_LONG_NACL_PIC
                                      : ARM_STUB_LONG_ARM_PIC;
      else
        stub = nacl ? ARM_STUB_LONG_NACL : ARM_STUB_LONG_ABS;
    }
  }
  // The state is handed back only together with a stub; otherwise the caller keeps the symbol's
  // own.
  if (stub != ARM_STUB_NONE) *branch_type = bt;
  return stub;
}

namespace {

// Writes a stub's name into `buffer` when it fits in `room` bytes; the bytes the name
// needs, its NUL included.
// A bounded text builder for stub keys: every branch of every pass is named, so the
// names are put together by hand rather than through the formatted printer. What does
// not fit is cut off, and the end is always terminated.
struct key_text {
  char *at;
  char *end;  // the last byte of the room, kept for the terminator
  void put(char c) {
    if (at < end) *at++ = c;
  }
  void put(const char *text) {
    while (*text) put(*text++);
  }
  void hex(uint32_t v, int width) {
    char digits[8];
    // The digits come out lowest first and are put in reverse. The loop runs at least once, so 0
    // gives "0"; with a width of 8, 0x1f gives "0000001f".
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v);
    for (int i = n; i < width; ++i) put('0');
    while (n) put(digits[--n]);
  }
  void decimal(int v) {
    if (v < 0) put('-');
    // Subtracting in unsigned arithmetic gives the magnitude of the smallest int too, which plain
    // negation could not.
    uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    while (n) put(digits[--n]);
  }
};

size_t write_stub_key(char *buffer, size_t room, const asection *group_section,
                      const asection *destination_section, const elf32_arm_link_entry *symbol,
                      const Elf_Internal_Rela *rel, elf32_arm_stub_type type) {
  const unsigned group_id = group_section ? group_section->id : 0;
  const auto addend = static_cast<uint32_t>(rel->r_addend);
  if (symbol) {
    const char *symbol_name = symbol->elf.root.root.string;
    // Eight digits each for group and addend, three separators, two digits of stub type and the
    // terminator make 22. A stub type above 99 would need more.
    const size_t needed = strlen(symbol_name) + 22;
    if (needed <= room) {
      // "%08x_%s+%x_%d": group, symbol, addend, stub type.
      key_text k{buffer, buffer + room - 1};
      // In group 5 a call to memcpy with addend 0 through stub type 1 is named
      // "00000005_memcpy+0_1". The group is part of the name because a stub serves only the
      // branches of its own group.
      k.hex(group_id, 8);
      k.put('_');
      k.put(symbol_name);
      k.put('+');
      k.hex(addend, 1);
      k.put('_');
      k.decimal(static_cast<int>(type));
      *k.at = 0;
    }
    return needed;
  }
  const unsigned rel_type = static_cast<unsigned>(rel->r_info & 0xff);
  // TLS calls count as index 0 whichever symbol they name, as they all go to the one trampoline.
  const auto index = static_cast<unsigned>(
      rel_type == R_ARM_TLS_CALL || rel_type == R_ARM_THM_TLS_CALL ? 0 : rel->r_info >> 8);
  // Four numbers of up to eight digits, four separators, two digits of stub type and the
  // terminator.
  constexpr size_t kNeeded = 39;
  if (kNeeded <= room) {
    // "%08x_%x:%x+%x_%d": group, destination section, symbol index, addend, stub type.
    key_text k{buffer, buffer + room - 1};
    k.hex(group_id, 8);
    k.put('_');
    k.hex(destination_section ? destination_section->id : 0, 1);
    k.put(':');
    k.hex(index, 1);
    k.put('+');
    k.hex(addend, 1);
    k.put('_');
    k.decimal(static_cast<int>(type));
    *k.at = 0;
  }
  return kNeeded;
}

}  // namespace

// A pointer, so that a program using this code can put its own routine in the place of exit; the
// lookup below copes with a routine that returns.
void (*elf32_arm_end_process)(int status) = exit;

char *elf32_arm_make_stub_key(const asection *group_section, const asection *destination_section,
                              const elf32_arm_link_entry *symbol, const Elf_Internal_Rela *rel,
                              elf32_arm_stub_type type) {
  // The first call has no room and so writes nothing, returning only the length. The caller owns
  // the result and frees it.
  const size_t room =
      write_stub_key(nullptr, 0, group_section, destination_section, symbol, rel, type);
  auto *name = static_cast<char *>(malloc(room));
  if (!name) return nullptr;
  write_stub_key(name, room, group_section, destination_section, symbol, rel, type);
  return name;
}

elf32_arm_stub_entry *elf32_arm_lookup_branch_stub(
    const asection *input, const asection *destination_section, elf32_arm_link_entry *symbol,
    const Elf_Internal_Rela *rel, elf32_arm_link_table *table, elf32_arm_stub_type type) {
  // The stub is found only if group, symbol, addend and type give the same name as in make_stub; a
  // branch that was not given a stub ends with null.
  if (!(input->flags & TOV_SF_CODE) || !table->stub_groups) return nullptr;
  // A secure-gateway veneer is a single B.W: a function out of its reach cannot be
  // entered through the gateway at all.
  if (strncmp(input->name, ".gnu.sgstubs", 12) == 0) {
    const asection *out = tov_lookup_section(table->output, ".gnu.sgstubs");
    const tov_vma gateway = out ? out->virtual_address : 0;
    tov_vma destination = symbol ? symbol->elf.root.def_value : 0;
    if (destination_section && !tov_is_static_section(destination_section) &&
        destination_section->destination_section)
      destination += destination_section->offset_in_destination +
                     destination_section->destination_section->virtual_address;
    fprintf(stderr, "ERROR: CMSE stub (%s section) too far (%#lx) from destination (%#lx)\n",
            ".gnu.sgstubs", static_cast<unsigned long>(gateway),
            static_cast<unsigned long>(destination));
    fflush(stderr);
    elf32_arm_end_process(1);
    // A program that went on (its own ending routine returned) gets no stub, and the
    // veneer's branch then fails the link.
    return nullptr;
  }
  if (input->id > table->top_id) {
    _tov_assertion_failed(kSource, __LINE__);
    return nullptr;
  }
  const asection *group_section = table->stub_groups[input->id].link_section;
  // One symbol can have stubs in several groups and of several types, so the remembered stub is
  // used only if both match; otherwise the table is searched.
  if (symbol && symbol->last_stub && symbol->last_stub->symbol == symbol &&
      symbol->last_stub->group_section == group_section && symbol->last_stub->stub_type == type)
    return symbol->last_stub;
  // Branches are relocated by the thousand: the name is made on the stack unless it is
  // unusually long.
  char local[256];
  char *key = local;
  if (write_stub_key(local, sizeof local, group_section, destination_section, symbol, rel, type) >
      sizeof local)
    key = elf32_arm_make_stub_key(group_section, destination_section, symbol, rel, type);
  if (!key) return nullptr;
  auto *stub = reinterpret_cast<elf32_arm_stub_entry *>(
      tov_hash_lookup(&table->stub_hash, key, false, false));
  if (key != local) free(key);
  // A miss is remembered as null, which the test above passes over, so the next call searches
  // again.
  if (symbol) symbol->last_stub = stub;
  return stub;
}

tov_vma elf32_arm_stub_address(const elf32_arm_stub_entry *stub) {
  return output_address_of(stub->section, stub->offset);
}

// Returns 0 without an ARM link table, -1 when memory runs out and 1 when the tables are ready. It
// has to run before the input sections are listed, since tov_elf32_arm_list_input_section does
// nothing without the tables.
int tov_elf32_arm_prepare_stub_groups(tov *output, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return 0;
  uint32_t top_id = 0, files = 0;
  for (tov *f = info->input_files; f; f = f->link.next) {
    ++files;
    for (asection *s = f->sections; s; s = s->next) top_id = s->id > top_id ? s->id : top_id;
  }
  table->input_file_count = files;
  free(table->stub_groups);
  table->stub_groups = static_cast<elf32_arm_stub_group *>(
      calloc(uint64_t{top_id} + 1, sizeof(elf32_arm_stub_group)));
  if (!table->stub_groups) return -1;
  table->top_id = top_id;
  uint32_t top_index = 0;
  for (asection *s = output->sections; s; s = s->next)
    top_index = s->index > top_index ? s->index : top_index;
  free(table->input_lists);
  table->input_lists =
      static_cast<asection **>(calloc(uint64_t{top_index} + 1, sizeof(asection *)));
  if (!table->input_lists) return -1;
  table->top_index = top_index;
  // The static absolute section marks entries that take no input sections; only output sections
  // with code get a null head, an empty list.
  for (uint32_t i = 0; i <= top_index; ++i) table->input_lists[i] = &tov_abs_section;
  for (asection *s = output->sections; s; s = s->next)
    if (s->flags & TOV_SF_CODE) table->input_lists[s->index] = nullptr;
  return 1;
}

void tov_elf32_arm_list_input_section(tov_link_info *info, asection *input) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !table->input_lists || !table->stub_groups) return;
  const asection *out = input->destination_section;
  if (!out || out->index > table->top_index || input->id > table->top_id) return;
  asection *&head = table->input_lists[out->index];
  if (head == &tov_abs_section || !(input->flags & TOV_SF_CODE)) return;
  // While the lists are built, link_section serves as the link to the section listed before, so
  // each list runs backwards from the last section; the sizing later puts the group's link section
  // in its place.
  table->stub_groups[input->id].link_section = head;
  head = input;
}

bool tov_elf32_arm_size_branch_stubs(tov *output, tov *stub_file, tov_link_info *info,
                                     int64_t group_size,
                                     elf32_arm_add_stub_section_fn add_stub_section,
                                     elf32_arm_layout_again_fn layout_sections_again) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !table->stub_groups || !stub_file || !add_stub_section || !layout_sections_again)
    return false;

  // The groups: each output section's list, reversed into output order, cut into runs
  // that span less than the stub reach; a run's stubs go after its last section.
  int64_t stub_size = group_size < 0 ? -group_size : group_size;
  // The default of 4170000 stays 24304 bytes below the 4194304 that elf32_arm_choose_stub_type
  // allows a Thumb call without the longer Thumb-2 reach, which leaves that much for the stubs of
  // the group.
  if (stub_size == 1) stub_size = kDefaultGroupSize;
  // A negative size asks for groups in which no branch lies behind its stubs; the Cortex-A8 fix
  // asks for the same.
  const bool after_only = group_size < 0 || table->fix_cortex_a8 > 0;
  elf32_arm_stub_group *groups = table->stub_groups;
  auto link_of = [&](asection *s) -> asection *& { return groups[s->id].link_section; };
  // The lists exist only until the first sizing, as link_section afterwards holds the groups and
  // must not be taken for a list again.
  if (table->input_lists) {
    for (uint32_t i = 0; i <= table->top_index; ++i) {
      asection *tail = table->input_lists[i];
      if (tail == &tov_abs_section) continue;
      asection *head = nullptr;
      while (tail) {
        asection *previous = link_of(tail);
        link_of(tail) = head;
        head = tail;
        tail = previous;
      }
      while (head) {
        asection *first = head, *last = head;
        asection *next = link_of(last);
        // The span runs from the start of the first section to the end of the candidate. With a
        // reach of 4170000 and a group starting at 0, a section ending at 4100000 joins and one
        // ending at 4200000 starts a new group. A first section longer than the reach still forms
        // a group.
        while (next && static_cast<int64_t>(next->offset_in_destination + next->size -
                                            first->offset_in_destination) < stub_size) {
          last = next;
          next = link_of(last);
        }
        // The next link is read before it is overwritten, and the loop stops on the section
        // itself, not on null, as the last section's link now points to itself.
        for (asection *s = first;;) {
          asection *following = link_of(s);
          link_of(s) = last;
          if (s == last) break;
          s = following;
        }
        head = next;
        // Sections behind the stubs can branch back to them, so those that end within reach of the
        // stubs' place join the group as well. The distance is counted from the end of the last
        // section before the stubs.
        if (!after_only) {
          const tov_vma end = last->offset_in_destination + last->size;
          while (head &&
                 static_cast<int64_t>(head->offset_in_destination + head->size - end) < stub_size) {
            asection *following = link_of(head);
            link_of(head) = last;
            head = following;
          }
        }
      }
    }
    free(table->input_lists);
    table->input_lists = nullptr;
  }

  table->stub_file = stub_file;
  stub_file->target->set_architecture(stub_file, tov_get_arch(output),
                                      tov_get_machine_number(output));
  table->add_stub_section = add_stub_section;
  table->layout_sections_again = layout_sections_again;
  if (!table->output) table->output = output;
  elf32_arm_a8_sizing a8;
  const bool fix_a8 = table->fix_cortex_a8 > 0;
  if (fix_a8) {
    if (!elf32_arm_cortex_a8_begin_sizing(&a8)) return false;
    layout_sections_again();
  }

  // Each pass adds stubs, which move code, which may put further branches out of reach;
  // a layout that still changes after this many passes does not settle, and the link
  // fails rather than loop.
  constexpr int kMaxSizingPasses = 100;
  std::vector<char> key(256);
  reloc_cache relocs;
  // The secure-gateway veneers are found, and placed from an earlier import library, in
  // the first pass; an error there fails the sizing once the layout has settled.
  const bool m_profile =
      tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArchProfile) == 'M';
  bool result = true;
  for (int passes = 0;; ++passes) {
    if (passes == kMaxSizingPasses) {
      _tov_report_message("%pB: branch stubs still changing after %d sizing passes", output,
                          kMaxSizingPasses);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    // The flags start afresh with each pass, while the name buffer and the relocation tables carry
    // over, so each table is read once.
    sizing_pass pass{output, info, table, key, relocs};
    if (fix_a8) {
      pass.a8 = &a8;
      elf32_arm_cortex_a8_begin_pass(&a8);
    }
    for (tov *f = info->input_files; f; f = f->link.next) {
      if ((f->flags & TOV_FILE_DYNAMIC) || !elf32_arm_data_of(f)) continue;
      if (passes == 0 && m_profile && elf_file_data_of(f)->symbol_table_header.sh_info != 0 &&
          !elf32_arm_cmse_scan_file(f, info, table, &pass.changed))
        result = false;
      if (!size_file_stubs(pass, f)) return false;
    }
    if (passes == 0 && !elf32_arm_cmse_use_import_library(info, table, &pass.changed))
      result = false;
    if (fix_a8) elf32_arm_cortex_a8_end_pass(&a8, &pass.changed);
    // A pass without anything new confirms that the last layout holds for all branches, so the
    // loop ends without measuring or laying out again.
    if (!pass.changed) break;
    // Sizes are built up again from all the stubs in the table, old and new, so what the previous
    // pass added must be cleared first.
    for (asection *s = stub_file->sections; s; s = s->next)
      if (strstr(s->name, ".__stub")) s->size = 0;
    // The veneers an import library placed come first; the new ones follow them, and the
    // section ends on a 32-byte boundary.
    asection *veneers = table->cmse_stub_section;
    if (veneers) veneers->size = table->new_cmse_stub_offset;
    tov_hash_traverse(&table->stub_hash, measure_one_stub, nullptr);
    if (veneers) veneers->size = (veneers->size + 31) & ~uint64_t{31};
    if (fix_a8 && !elf32_arm_cortex_a8_size_stub_sections(&a8, table)) return false;
    layout_sections_again();
  }
  // Entries for the Cortex-A8 veneers are made only now, when the layout has settled and no
  // further pass follows.
  if (fix_a8 && !elf32_arm_cortex_a8_make_stub_entries(&a8, table)) return false;
  return result;
}

void tov_elf32_arm_keep_dedicated_stub_sections(tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || info->output_kind == 2 || !info->output_file) return;
  // The secure-gateway veneers are the only stubs with an output section of their own.
  if (asection *s = tov_lookup_section(info->output_file, ".gnu.sgstubs")) s->flags |= TOV_SF_KEEP;
}

bool tov_elf32_arm_write_all_stubs(tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) return false;
  if (!table->stub_file) return true;
  emit_state st{info, table, false};
  for (asection *s = table->stub_file->sections; s; s = s->next) {
    if (!strstr(s->name, ".__stub")) continue;
    // The contents are zeroed, which is what leaves the slot of a vanished entry function and the
    // unused end of the room as zeros.
    if (s->size) {
      s->contents = static_cast<tov_byte *>(tov_pool_zalloc(table->stub_file, s->size));
      if (!s->contents) return false;
    }
    // The reserved size is kept as the bound for the writing, since the section's own size is
    // about to count the stubs written so far.
    st.room[s] = s->size;
    s->size = 0;
  }
  // New secure-gateway veneers follow those an import library placed.
  if (table->cmse_stub_section) table->cmse_stub_section->size = table->new_cmse_stub_offset;
  // The Cortex-A8 veneers follow all other stubs. (The fix's setting may still be unset,
  // -1, here, so the pass is not told by its sign.)
  tov_hash_traverse(&table->stub_hash, emit_one_stub, &st);
  if (table->fix_cortex_a8) {
    table->fix_cortex_a8 = -1;
    st.cortex_a8_pass = true;
    if (!st.failed) tov_hash_traverse(&table->stub_hash, emit_one_stub, &st);
  }
  return !st.failed;
}
