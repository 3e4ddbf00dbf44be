#!/bin/sh
# Builds the build-attribute fixtures of the ARM merge tests into OUTDIR.
#
# Each llvm-mc object holds one instruction in .text and the "aeabi" attributes written
# on its line below as numeric ".eabi_attribute TAG, VALUE" pairs (NAME: TAG=VALUE ...);
# a value in quotes is a string. Tag 65 (Tag_also_compatible_with) is the three-byte
# string 6, 11, 0: v4T code that also runs on v6-M.
#
# The clang objects are one C function compiled for ARMv6, ARMv7-A and ARMv8-A (hard
# float), and for ARMv7-A with the hard and the soft float ABI.
#
# Usage: make-attr-fixtures.sh OUTDIR LLVM_MC CLANG LLVM_OBJCOPY
set -eu
out=$1 mc=$2 cc=$3 objcopy=$4
mkdir -p "$out"
cd "$out"

# obj NAME TAG=VALUE...: assembles NAME.o.
obj() {
  name=$1
  shift
  {
    for pair in "$@"; do
      printf '  .eabi_attribute %s, %s\n' "${pair%%=*}" "${pair#*=}"
    done
    printf '  .text\n  nop\n'
  } > "$name.s"
  "$mc" -triple=armv7a-none-eabi -filetype=obj "$name.s" -o "$name.o"
}

# Code without attributes, and data without code (an input whose header flags cannot
# clash with the output's).
obj code-a
obj code-b
printf '  .data\n  .long 1\n' > data-only.s
"$mc" -triple=armv7a-none-eabi -filetype=obj data-only.s -o data-only.o
"$objcopy" --remove-section=.text data-only.o

# Tag_CPU_arch (6), the CPU name (5) and the secondary architecture (65).
obj v4 6=1
obj v4t 6=2
obj v6m 6=11
obj v8 6=14
obj v81a 6=18
obj arch23 6=23
obj v6-named '5="arm1136jf-s"' 6=6
obj v7 6=10
obj v7-named '5="cortex-a8"' 6=10
obj v4t-v6m 6=2 "65=\"$(printf '\006\013')\""
# Tag_CPU_arch_profile (7): 'A', 'M', 'S'.
obj prof-a 7=65
obj prof-m 7=77
obj prof-s 7=83
# Tag_ABI_PCS_wchar_t (18) and Tag_ABI_enum_size (26).
obj wchar2 18=2
obj wchar4 18=4
obj enum1 26=1
obj enum2 26=2
# Tag_Virtualization_use (68).
obj virt1 68=1
obj virt2 68=2
obj virt5 68=5
# Tag_ABI_align_needed (24).
obj align0 24=0
obj align1 24=1
obj align2 24=2
obj align3 24=3
# Tag_FP_arch (10), Tag_ABI_HardFP_use (27), Tag_ABI_FP_number_model (23), Tag_ABI_VFP_args
# (28), Tag_ABI_WMMX_args (29), Tag_ABI_FP_16bit_format (38).
obj fp2 10=2
obj fp3 10=3
obj fp6 10=6
obj fp7 10=7
obj fp9 10=9
obj fp4-sp 10=4 27=1
obj fp4-dp 10=4 27=2
obj hardfp3 27=3
obj vfp-hard 23=3 28=1
obj vfp-soft 23=3 28=0
obj vfp-custom 23=3 28=3
obj wmmx-args 29=1
obj fp16-ieee 38=1
obj fp16-alt 38=2
# Tag_ABI_PCS_R9_use (14), Tag_ABI_PCS_RW_data (15), Tag_PCS_config (13).
obj r9-v6 14=0
obj r9-sb 14=1
obj r9-unused 14=3
obj rw-sb 15=2
obj pcs1 13=1
obj pcs2 13=2
# Tag_MPextension_use (42) and its legacy tag (70).
obj mp1 42=1
obj mp-legacy 70=1
obj mp-both 42=1 70=2
# Tag_DIV_use (44), Tag_DSP_extension (46), Tag_conformance (67).
obj div-none 44=1
obj div-v7a 6=10 7=65 44=2
obj dsp-v7a 6=10 7=65
obj dsp-v7a-ext 6=10 7=65 46=1
obj conf-209 '67="2.09"'
obj conf-208 '67="2.08"'
# Tags this back end has no rule for: 40 must be understood, 72 and 80 may be skipped.
obj tag40 40=1
obj tag72 72=1
obj tag80 80=1
# Tag_compatibility (32): an integer and a toolchain name.
obj compat-gnu '32=1, "gnu"'
obj compat-other '32=1, "other"'
# A big-endian object.
printf '  .text\n  nop\n' > big.s
"$mc" -triple=armebv7a-none-eabi -filetype=obj big.s -o big.o

# Compiled code.
printf 'double scale(double x, int n) { return x * n; }\n' > scale.c
for march in armv6 armv7-a armv8-a; do
  "$cc" --target=arm-linux-gnueabihf -march=$march -O1 -c scale.c -o "clang-$march.o"
done
"$cc" --target=armv7a-linux-gnueabihf -mfloat-abi=hard -O1 -c scale.c -o clang-hard.o
"$cc" --target=armv7a-linux-gnueabi -mfloat-abi=soft -O1 -c scale.c -o clang-soft.o
touch stamp
