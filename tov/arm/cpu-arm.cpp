// The ARM architecture records, their hooks, and the processor names they accept.

#include "tov/arm/cpu-arm.h"

#include <strings.h>

#include <cstring>

#include "tov/tov.h"

namespace {

// Builds the ARM table of linked architecture records and implements the hooks they share. A
// second table maps processor names to machine numbers, and the number is what joins the two: the
// text hook looks a name up there and compares the result with the record it was given. The
// compatibility hook ranks two records by the same numbers, with the default record giving way.
// The link-time merge works on bare machine numbers taken from the two files and reads neither
// table, so renumbering a machine affects all of these together.
constexpr tov_arch_record arm_record(unsigned long mach, const char *name, bool is_default,
                                     const tov_arch_record *next) {
  // This must stay a constant expression, because the table built from it is constinit. Taking the
  // address of a later element of that same table is allowed there, since no element is read.
  return {
      .word_bits = 32,
      .address_bits = 32,
      .byte_bits = 8,
      .arch = TOV_ARCH_ARM,
      .mach = mach,
      .arch_name = "arm",
      .printable_name = name,
      .default_section_align = 4,
      .is_default = is_default,
      .pick_compatible = arm_arch_pick_compatible,
      .matches_text = arm_arch_matches_text,
      .fill_pattern = tov_arch_zero_fill_pattern,
      .next = next,
  };
}

}  // namespace

// The general record first, so that machine 0 and the plain name "arm" find it; then one
// record per machine in machine order (no machine 11); "arm_any" last.
constinit const tov_arch_record arch_record_chain[29] = {
    arm_record(0, "arm", true, &arch_record_chain[1]),
    arm_record(1, "armv2", false, &arch_record_chain[2]),
    arm_record(2, "armv2a", false, &arch_record_chain[3]),
    arm_record(3, "armv3", false, &arch_record_chain[4]),
    arm_record(4, "armv3m", false, &arch_record_chain[5]),
    arm_record(5, "armv4", false, &arch_record_chain[6]),
    arm_record(6, "armv4t", false, &arch_record_chain[7]),
    arm_record(7, "armv5", false, &arch_record_chain[8]),
    arm_record(8, "armv5t", false, &arch_record_chain[9]),
    arm_record(9, "armv5te", false, &arch_record_chain[10]),
    arm_record(10, "xscale", false, &arch_record_chain[11]),
    arm_record(12, "iwmmxt", false, &arch_record_chain[12]),
    arm_record(13, "iwmmxt2", false, &arch_record_chain[13]),
    arm_record(14, "armv5tej", false, &arch_record_chain[14]),
    arm_record(15, "armv6", false, &arch_record_chain[15]),
    arm_record(16, "armv6kz", false, &arch_record_chain[16]),
    arm_record(17, "armv6t2", false, &arch_record_chain[17]),
    arm_record(18, "armv6k", false, &arch_record_chain[18]),
    arm_record(19, "armv7", false, &arch_record_chain[19]),
    arm_record(20, "armv6-m", false, &arch_record_chain[20]),
    arm_record(21, "armv6s-m", false, &arch_record_chain[21]),
    arm_record(22, "armv7e-m", false, &arch_record_chain[22]),
    arm_record(23, "armv8-a", false, &arch_record_chain[23]),
    arm_record(24, "armv8-r", false, &arch_record_chain[24]),
    arm_record(25, "armv8-m.base", false, &arch_record_chain[25]),
    arm_record(26, "armv8-m.main", false, &arch_record_chain[26]),
    arm_record(27, "armv8.1-m.main", false, &arch_record_chain[27]),
    arm_record(28, "armv9-a", false, &arch_record_chain[28]),
    arm_record(0, "arm_any", false, nullptr),
};

// Searched from the last row; no name occurs twice, so the direction does not change
// which machine a name gives.
const arm_cpu_name arm_cpu_names[ARM_CPU_NAME_COUNT] = {
    {1, "arm2"},
    {2, "arm250"},
    {2, "arm3"},
    {3, "arm6"},
    {3, "arm60"},
    {3, "arm600"},
    {3, "arm610"},
    {3, "arm620"},
    {3, "arm7"},
    {3, "arm70"},
    {3, "arm700"},
    {3, "arm700i"},
    {3, "arm710"},
    {3, "arm7100"},
    {3, "arm710c"},
    {3, "arm720"},
    {3, "arm7500"},
    {3, "arm7500fe"},
    {3, "arm7d"},
    {3, "arm7di"},
    {4, "arm7dm"},
    {4, "arm7dmi"},
    {4, "arm7m"},
    {5, "arm8"},
    {5, "arm810"},
    {5, "arm9"},
    {6, "arm710t"},
    {6, "arm720t"},
    {6, "arm740t"},
    {6, "arm7t"},
    {6, "arm7tdmi"},
    {6, "arm7tdmi-s"},
    {6, "arm920"},
    {6, "arm920t"},
    {6, "arm922t"},
    {6, "arm940t"},
    {6, "arm9tdmi"},
    {8, "arm1020t"},
    {8, "arm10t"},
    {8, "arm10tdmi"},
    {9, "arm946e"},
    {9, "arm946e-r0"},
    {9, "arm946e-s"},
    {9, "arm966e"},
    {9, "arm966e-r0"},
    {9, "arm966e-s"},
    {9, "arm968e-s"},
    {9, "arm9e"},
    {9, "arm9e-r0"},
    {9, "arm1020"},
    {9, "arm1020e"},
    {9, "arm1022e"},
    {9, "arm10e"},
    {14, "arm926ej"},
    {14, "arm926ejs"},
    {14, "arm926ej-s"},
    {14, "arm1026ejs"},
    {14, "arm1026ej-s"},
    {15, "arm1136j-s"},
    {15, "arm1136js"},
    {15, "arm1136jf-s"},
    {15, "arm1136jfs"},
    {16, "arm1176jz-s"},
    {16, "arm1176jzf-s"},
    {17, "arm1156t2-s"},
    {17, "arm1156t2f-s"},
    {19, "cortex-a5"},
    {19, "cortex-a7"},
    {19, "cortex-a8"},
    {19, "cortex-a9"},
    {19, "cortex-a12"},
    {19, "cortex-a15"},
    {19, "cortex-a17"},
    {19, "cortex-m3"},
    {19, "cortex-r4"},
    {19, "cortex-r4f"},
    {19, "cortex-r5"},
    {19, "cortex-r7"},
    {19, "cortex-r8"},
    {21, "cortex-m0"},
    {21, "cortex-m0plus"},
    {21, "cortex-m1"},
    {22, "cortex-m4"},
    {22, "cortex-m7"},
    {24, "cortex-r52"},
    {24, "cortex-r52plus"},
    {25, "cortex-m23"},
    {26, "cortex-m33"},
    {26, "cortex-m35p"},
    {23, "cortex-a32"},
    {23, "cortex-a35"},
    {23, "cortex-a53"},
    {23, "cortex-a55"},
    {23, "cortex-a57"},
    {23, "cortex-a72"},
    {23, "cortex-a73"},
    {23, "cortex-a75"},
    {23, "cortex-a76"},
    {23, "cortex-a76ae"},
    {23, "cortex-a77"},
    {23, "cortex-a78"},
    {23, "cortex-a78ae"},
    {23, "cortex-a78c"},
    {23, "cortex-x1"},
    {23, "cortex-x1c"},
    {6, "ep9312"},
    {23, "exynos-m1"},
    {5, "fa526"},
    {5, "fa626"},
    {9, "fa606te"},
    {9, "fa616te"},
    {9, "fa626te"},
    {9, "fa726te"},
    {9, "fmp626"},
    {10, "i80200"},
    {19, "marvell-pj4"},
    {19, "marvell-whitney"},
    {18, "mpcore"},
    {18, "mpcorenovfp"},
    {5, "sa1"},
    {5, "strongarm"},
    {5, "strongarm1"},
    {5, "strongarm110"},
    {5, "strongarm1100"},
    {5, "strongarm1110"},
    {10, "xscale"},
    {23, "xgene1"},
    {23, "xgene2"},
    {28, "cortex-a710"},
    {12, "iwmmxt"},
    {13, "iwmmxt2"},
    {0, "arm_any"},
};

// Returns one of its two arguments, never a third record, or null when the architectures differ.
// Machine numbers serve as the ranking: armv4 (5) with armv5te (9) gives armv5te, whichever comes
// first.
const tov_arch_record *arm_arch_pick_compatible(const tov_arch_record *a,
                                                const tov_arch_record *b) {
  if (a->arch != b->arch) return nullptr;
  // Tested before the default flag because "arm" and "arm_any" both have machine 0: for that pair
  // the first argument is returned, whichever it is.
  if (a->mach == b->mach) return a;
  // The general record holds code of any ARM machine, so the particular one wins.
  if (a->is_default) return b;
  if (b->is_default) return a;
  // "arm_any" is not flagged as default, so it gets this far and loses to the other record on its
  // machine number 0.
  return a->mach > b->mach ? a : b;
}

// Answers for a single record: true when the text names it, ignoring case. The text must not be
// null.
bool arm_arch_matches_text(const tov_arch_record *record, const char *text) {
  if (strcasecmp(text, record->printable_name) == 0) return true;

  // "<arch>:<processor>": the part before the colon may be "arm" or any leading part of
  // it, in any case.
  if (const char *colon = strchr(text, ':')) {
    // The length limit is what admits shortened prefixes: "ar:" compares two characters, and a
    // leading colon compares none and passes. A longer prefix such as "armv7:" fails at the end of
    // "arm".
    if (strncasecmp(text, "arm", static_cast<size_t>(colon - text)) != 0) return false;
    text = colon + 1;
  }

  // The first name that matches settles the answer, even when it is false: "cortex-m4" gives 22,
  // which is true for armv7e-m and false for the other records. Testing i before decrementing it
  // lets the unsigned index reach row 0 and stop.
  for (unsigned i = ARM_CPU_NAME_COUNT; i-- > 0;)
    if (strcasecmp(text, arm_cpu_names[i].name) == 0) return arm_cpu_names[i].mach == record->mach;

  // Reached with true for "arm:arm", since a bare "arm" has already matched the general record's
  // printable name. The default flag keeps "arm_any", also machine 0, from matching.
  return strcasecmp(text, "arm") == 0 && record->is_default;
}

bool tov_arm_combine_machines(tov *in, tov *out) {
  unsigned long in_mach = tov_get_machine_number(in);
  unsigned long out_mach = tov_get_machine_number(out);
  // The test on in_mach matters: without it an input of machine 0 would count as covered by every
  // output. With input 6 and output 9 nothing changes; with 9 and 6 the output is set to 9.
  if (in_mach != 0 && out_mach != 0 && out_mach >= in_mach) return true;
  return out->target->set_architecture(out, TOV_ARCH_ARM, in_mach);
}
