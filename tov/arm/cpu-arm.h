#pragma once
// The ARM architecture records' hooks, the processor names that name a record, and the
// merge of ARM machines while linking. The records themselves are arch_record_chain.

#include <cstdint>

#include "tov/arch.h"

// The ARM records, chained from the default "arm" record to "arm_any".
extern const tov_arch_record arch_record_chain[29];

struct arm_cpu_name {
  uint32_t mach;
  const char *name;
};

inline constexpr unsigned ARM_CPU_NAME_COUNT = 132;
extern const arm_cpu_name arm_cpu_names[ARM_CPU_NAME_COUNT];

// Hooks of the ARM records.
const tov_arch_record *arm_arch_pick_compatible(const tov_arch_record *a, const tov_arch_record *b);
bool arm_arch_matches_text(const tov_arch_record *record, const char *text);
// Raises the output's ARM machine to the input's while linking: nothing changes when both
// are known and the output's is at least the input's; otherwise the output takes the
// input's machine through its set_architecture slot, whose result is returned (so an
// input of unknown machine leaves the output unknown too).
bool tov_arm_combine_machines(tov *in, tov *out);
