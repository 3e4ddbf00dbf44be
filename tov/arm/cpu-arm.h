#pragma once
// The ARM processor names that name an architecture record, with the machine each one
// stands for.

#include <cstdint>

struct arm_cpu_name {
  uint32_t mach;
  const char *name;
};

inline constexpr unsigned ARM_CPU_NAME_COUNT = 132;
extern const arm_cpu_name arm_cpu_names[ARM_CPU_NAME_COUNT];
