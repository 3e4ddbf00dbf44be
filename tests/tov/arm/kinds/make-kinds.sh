#!/bin/sh
# Objects that place each ARM and Thumb relocation kind of a static link at a labelled
# place, for the relocation table run through real links. Every place is a local label
# "p_NAME" at the relocated field; the instructions carry their REL addends in place.
# ld.lld links the same objects, for the comparison in meaning, where it applies the kind.
# llvm-mc names every type placed here (GOT32 as R_ARM_GOT_BREL, GOTPC as R_ARM_BASE_PREL,
# THM_TLS_DESCSEQ as R_ARM_THM_TLS_DESCSEQ16), so no relocation needs patching afterwards.
# Usage: make-kinds.sh OUTDIR LLVM_MC LD_LLD
set -e
out=$1 mc=$2 lld=$3
mkdir -p "$out"

# Build attributes of an ARMv7-A object with Thumb-2, or of older cores: Tag_CPU_arch
# (6), Tag_CPU_arch_profile (7), Tag_ARM_ISA_use (8), Tag_THUMB_ISA_use (9).
v7='        .eabi_attribute 6, 10
        .eabi_attribute 7, 65
        .eabi_attribute 8, 1
        .eabi_attribute 9, 2'
v5='        .eabi_attribute 6, 4
        .eabi_attribute 8, 1
        .eabi_attribute 9, 1'
v4t='        .eabi_attribute 6, 2
        .eabi_attribute 8, 1
        .eabi_attribute 9, 1'

# Destinations shared by the code objects: an ARM and a Thumb function, data near the
# code, data 0x1200 bytes on (two groups of a group relocation) and 0x23000 bytes on
# (three groups).
targets='        .globl arm_fn, thumb_fn, mid_obj, far_obj, data_obj
        .text
        .arm
        .type arm_fn, %function
arm_fn: bx lr
        .thumb
        .type thumb_fn, %function
        .thumb_func
thumb_fn:
        bx lr
        .arm
        .section .text.mid,"ax",%progbits
        .align 2
        .space 0x1200
mid_obj: .word 0
        .space 0x23000
far_obj: .word 0
        .data
        .align 2
data_obj: .word 0, 0'

# ARM code and data relocations that ld.lld links too.
cat > "$out/arm.s" <<S
        .syntax unified
$v7
        .text
        .arm
        .globl _start
        .type _start, %function
_start: bx lr
p_abs32:        .reloc ., R_ARM_ABS32, thumb_fn
        .word 4
p_rel32:        .reloc ., R_ARM_REL32, thumb_fn
        .word 0
p_prel31:       .reloc ., R_ARM_PREL31, arm_fn
        .word 0x80000000
p_pc24:         .reloc ., R_ARM_PC24, arm_fn
        .word 0x0afffffe        @ beq arm_fn
p_call:         .reloc ., R_ARM_CALL, arm_fn
        .word 0xebfffffe        @ bl arm_fn
p_call_blx:     .reloc ., R_ARM_CALL, thumb_fn
        .word 0xebfffffe        @ bl thumb_fn, which must become BLX
p_blx_bl:       .reloc ., R_ARM_CALL, arm_fn
        .word 0xfafffffe        @ blx arm_fn, which must become BL
p_jump24:       .reloc ., R_ARM_JUMP24, arm_fn
        .word 0xeafffffe        @ b arm_fn
p_plt32:        .reloc ., R_ARM_PLT32, arm_fn
        .word 0xebfffffe        @ bl arm_fn
p_movw:         .reloc ., R_ARM_MOVW_ABS_NC, data_obj
        .word 0xe3000004        @ movw r0, #4
p_movt:         .reloc ., R_ARM_MOVT_ABS, far_obj
        .word 0xe3400000        @ movt r0, #0
p_movw_thumb:   .reloc ., R_ARM_MOVW_ABS_NC, thumb_fn
        .word 0xe3000000
p_movw_prel:    .reloc ., R_ARM_MOVW_PREL_NC, far_obj
        .word 0xe3000000
p_movt_prel:    .reloc ., R_ARM_MOVT_PREL, far_obj
        .word 0xe3400000
p_v4bx:         .reloc ., R_ARM_V4BX, arm_fn
        .word 0xe12fff11        @ bx r1, left alone without the V4BX fix
@ Group relocations: each sequence builds the address of its symbol from the PC of its
@ first instruction (sub r0, pc, #8 / sub r0, r0, #4 / op [r0, #0]).
p_ldr_g0:       .reloc ., R_ARM_LDR_PC_G0, data_near
        .word 0xe51f1008        @ ldr r1, [pc, #-8]
p_ldrs_g0:      .reloc ., R_ARM_LDRS_PC_G0, data_near
        .word 0xe15f10b8        @ ldrh r1, [pc, #-8]
p_alu_g0:       .reloc ., R_ARM_ALU_PC_G0, data_near
        .word 0xe24f0008        @ sub r0, pc, #8
p_alu_g0_nc:    .reloc ., R_ARM_ALU_PC_G0_NC, data_near
        .word 0xe24f0008
p_seq_ldr1:     .reloc ., R_ARM_ALU_PC_G0_NC, mid_obj
        .word 0xe24f0008
        .reloc ., R_ARM_LDR_PC_G1, mid_obj
        .word 0xe5101004        @ ldr r1, [r0, #-4]
p_seq_ldrs1:    .reloc ., R_ARM_ALU_PC_G0_NC, mid_obj
        .word 0xe24f0008
        .reloc ., R_ARM_LDRS_PC_G1, mid_obj
        .word 0xe15010b4        @ ldrh r1, [r0, #-4]
p_seq_ldr2:     .reloc ., R_ARM_ALU_PC_G0_NC, far_obj
        .word 0xe24f0008
        .reloc ., R_ARM_ALU_PC_G1_NC, far_obj
        .word 0xe2400004        @ sub r0, r0, #4
        .reloc ., R_ARM_LDR_PC_G2, far_obj
        .word 0xe5901000        @ ldr r1, [r0, #0]
p_seq_ldrs2:    .reloc ., R_ARM_ALU_PC_G0_NC, far_obj
        .word 0xe24f0008
        .reloc ., R_ARM_ALU_PC_G1_NC, far_obj
        .word 0xe2400004
        .reloc ., R_ARM_LDRS_PC_G2, far_obj
        .word 0xe1d010b0        @ ldrh r1, [r0, #0]
p_seq_alu1:     .reloc ., R_ARM_ALU_PC_G0_NC, mid_obj
        .word 0xe24f0008
        .reloc ., R_ARM_ALU_PC_G1, mid_obj
        .word 0xe2400004
p_seq_alu2:     .reloc ., R_ARM_ALU_PC_G0_NC, far_obj
        .word 0xe24f0008
        .reloc ., R_ARM_ALU_PC_G1_NC, far_obj
        .word 0xe2400004
        .reloc ., R_ARM_ALU_PC_G2, far_obj
        .word 0xe2800000        @ add r0, r0, #0
        .align 2
        .globl data_near
data_near: .word 0
$targets
S

# Thumb code relocations that ld.lld links too.
cat > "$out/thumb.s" <<S
        .syntax unified
$v7
        .text
        .thumb
        .globl _start
        .type _start, %function
        .thumb_func
_start: bx lr
p_thm_call:     .reloc ., R_ARM_THM_CALL, thumb_fn
        .short 0xf7ff, 0xfffe   @ bl thumb_fn
p_thm_call_blx: .reloc ., R_ARM_THM_CALL, arm_fn
        .short 0xf7ff, 0xfffe   @ bl arm_fn, which must become BLX
p_thm_blx_bl:   .reloc ., R_ARM_THM_CALL, thumb_fn
        .short 0xf7ff, 0xeffe   @ blx thumb_fn, which must become BL
p_thm_jump24:   .reloc ., R_ARM_THM_JUMP24, thumb_fn
        .short 0xf7ff, 0xbffe   @ b.w thumb_fn
p_thm_jump19:   .reloc ., R_ARM_THM_JUMP19, thumb_fn
        .short 0xf43f, 0xaffe   @ beq.w thumb_fn
p_thm_jump11:   .reloc ., R_ARM_THM_JUMP11, thumb_fn
        .short 0xe7fe           @ b.n thumb_fn
p_thm_jump8:    .reloc ., R_ARM_THM_JUMP8, thumb_fn
        .short 0xd0fe           @ beq.n thumb_fn
        .align 2
p_thm_pc8:      .reloc ., R_ARM_THM_PC8, lit
        .short 0x48ff           @ ldr r0, [pc, #1020]: the addend -4
        .short 0xbf00
p_thm_pc12:     .reloc ., R_ARM_THM_PC12, lit
        .short 0xf85f, 0x0004   @ ldr.w r0, [pc, #-4]
p_thm_alu:      .reloc ., R_ARM_THM_ALU_PREL_11_0, lit
        .short 0xf2af, 0x0004   @ subw r0, pc, #4
p_thm_movw:     .reloc ., R_ARM_THM_MOVW_ABS_NC, thumb_fn
        .short 0xf240, 0x0000   @ movw r0, #0
p_thm_movt:     .reloc ., R_ARM_THM_MOVT_ABS, far_obj
        .short 0xf2c0, 0x0000   @ movt r0, #0
p_thm_movw_prel: .reloc ., R_ARM_THM_MOVW_PREL_NC, far_obj
        .short 0xf240, 0x0008   @ movw r0, #8
p_thm_movt_prel: .reloc ., R_ARM_THM_MOVT_PREL, far_obj
        .short 0xf2c0, 0x0000
        .align 2
        .globl lit
lit:    .word 0
$targets
S

# Relocations ld.lld does not apply, or applies by other rules: checked by hand only.
cat > "$out/own.s" <<S
        .syntax unified
$v7
        .globl small16, small8, small12, small5
        .text
        .arm
        .globl _start
        .type _start, %function
_start: bx lr
p_abs32_noi:    .reloc ., R_ARM_ABS32_NOI, thumb_fn
        .word 4
p_abs16:        .reloc ., R_ARM_ABS16, small16
        .short 1
        .short 0
p_abs8:         .reloc ., R_ARM_ABS8, small8
        .byte 0x80
        .byte 0, 0, 0
p_abs12:        .reloc ., R_ARM_ABS12, small12
        .word 0xe5901001        @ ldr r1, [r0, #1]
p_xpc25:        .reloc ., R_ARM_XPC25, thumb_fn
        .word 0xfafffffe        @ blx thumb_fn
p_movw_brel:    .reloc ., R_ARM_MOVW_BREL_NC, data_obj
        .word 0xe3000000
p_movt_brel:    .reloc ., R_ARM_MOVT_BREL, far_obj
        .word 0xe3400000
p_movw_brel_chk: .reloc ., R_ARM_MOVW_BREL, small16
        .word 0xe3000000
@ The old ALU_PCREL forms: one byte of S + A - P each, A the rotated immediate.
p_alu_pcrel0:   .reloc ., R_ARM_ALU_PCREL_7_0, far_obj
        .word 0xe28f0000        @ add r0, pc, #0
p_alu_pcrel8:   .reloc ., R_ARM_ALU_PCREL_15_8, far_obj
        .word 0xe2800000        @ add r0, r0, #0
p_alu_pcrel16:  .reloc ., R_ARM_ALU_PCREL_23_15, far_obj
        .word 0xe2800000
p_ldc_g0:       .reloc ., R_ARM_LDC_PC_G0, data_near
        .word 0xed1f5e02        @ ldc p14, c5, [pc, #-8]
p_seq_ldc1:     .reloc ., R_ARM_ALU_PC_G0_NC, mid_obj
        .word 0xe24f0008
        .reloc ., R_ARM_LDC_PC_G1, mid_obj
        .word 0xed105e01        @ ldc p14, c5, [r0, #-4]
p_seq_ldc2:     .reloc ., R_ARM_ALU_PC_G0_NC, far_obj
        .word 0xe24f0008
        .reloc ., R_ARM_ALU_PC_G1_NC, far_obj
        .word 0xe2400004
        .reloc ., R_ARM_LDC_PC_G2, far_obj
        .word 0xed905e00        @ ldc p14, c5, [r0, #0]
@ Static-base groups: from r9, the start of the symbol's output section.
p_sb_ldr:       .reloc ., R_ARM_ALU_SB_G0_NC, far_obj
        .word 0xe2890000        @ add r0, r9, #0
        .reloc ., R_ARM_ALU_SB_G1_NC, far_obj
        .word 0xe2800000
        .reloc ., R_ARM_LDR_SB_G2, far_obj
        .word 0xe5901000
p_sb_alu0:      .reloc ., R_ARM_ALU_SB_G0, data_near
        .word 0xe2890000
p_sb_alu1:      .reloc ., R_ARM_ALU_SB_G0_NC, mid_obj
        .word 0xe2890000
        .reloc ., R_ARM_ALU_SB_G1, mid_obj
        .word 0xe2800000
p_sb_alu:       .reloc ., R_ARM_ALU_SB_G0_NC, far_obj
        .word 0xe2890000
        .reloc ., R_ARM_ALU_SB_G1_NC, far_obj
        .word 0xe2800000
        .reloc ., R_ARM_ALU_SB_G2, far_obj
        .word 0xe2800000
p_sb_ldrs:      .reloc ., R_ARM_ALU_SB_G0_NC, mid_obj
        .word 0xe2890000
        .reloc ., R_ARM_LDRS_SB_G1, mid_obj
        .word 0xe1d010b0
p_sb_ldc:       .reloc ., R_ARM_ALU_SB_G0_NC, mid_obj
        .word 0xe2890000
        .reloc ., R_ARM_LDC_SB_G1, mid_obj
        .word 0xed905e00
        .align 2
data_near: .word 0
        .thumb
p_thm_abs5:     .reloc ., R_ARM_THM_ABS5, small5
        .short 0x6848           @ ldr r0, [r1, #4]: imm5 1
p_thm_movw_brel: .reloc ., R_ARM_THM_MOVW_BREL_NC, thumb_fn
        .short 0xf240, 0x0000
p_thm_movt_brel: .reloc ., R_ARM_THM_MOVT_BREL, far_obj
        .short 0xf2c0, 0x0000
p_thm_movw_brel_chk: .reloc ., R_ARM_THM_MOVW_BREL, small8
        .short 0xf240, 0x0000
@ CBZ and CBNZ reach 0..126 bytes past the PC; the in-place i:imm5 is the addend.
p_thm_jump6:    .reloc ., R_ARM_THM_JUMP6, cb_near
        .short 0xb110           @ cbz r0, with i:imm5 2 (the addend 4)
p_thm_jump6_far: .reloc ., R_ARM_THM_JUMP6, cb_far
        .short 0xb900           @ cbnz r0, the addend 0
        .space 8
        .globl cb_near, cb_far
cb_near: .short 0xbf00
        .space 106
cb_far:  .short 0xbf00
$targets
S

# Absolute symbols for the small fields, defined apart so that own.o names them.
cat > "$out/absolute.s" <<S
        .globl small16, small8, small12, small5
        .set small16, 0xfffe
        .set small8, 0x7f
        .set small12, 0x123
        .set small5, 7
S

# TARGET1 and TARGET2 words, linked under each option.
cat > "$out/target.s" <<S
        .syntax unified
$v7
        .text
        .globl _start
        .type _start, %function
_start: bx lr
        .data
        .align 2
p_target1:      .reloc ., R_ARM_TARGET1, data_obj
        .word 0
p_target2:      .reloc ., R_ARM_TARGET2, data_obj
        .word 0
        .globl data_obj
data_obj: .word 0
S

# GOT-relative words of a static link: an entry's offset (GOT32), its distance
# (GOT_PREL), a symbol's offset from the GOT (GOTOFF32) and the GOT's distance (GOTPC).
cat > "$out/got.s" <<S
        .syntax unified
$v7
        .text
        .globl _start
        .type _start, %function
_start: bx lr
        .align 2
p_got32:        .reloc ., R_ARM_GOT_BREL, data_obj
        .word 0
p_got_prel:     .reloc ., R_ARM_GOT_PREL, data_obj
        .word 0
p_gotoff:       .reloc ., R_ARM_GOTOFF32, data_obj
        .word 4
p_gotpc:        .reloc ., R_ARM_BASE_PREL, _GLOBAL_OFFSET_TABLE_
        .word 0
        .data
        .align 2
        .globl data_obj
data_obj: .word 0, 0
S

# The static TLS forms: words against a global variable 16 bytes into an 8-aligned
# ".tdata" (its thread-pointer offset is 16 + 8) and one at its start.
tdata='        .section .tdata,"awT",%progbits
        .align 3
        .globl tv1, tv2
        .type tv1, %object
        .type tv2, %object
tv1:    .word 1
        .space 12
tv2:    .word 2
        .type tv_local, %object
tv_local: .word 3'
cat > "$out/tls.s" <<S
        .syntax unified
$v7
        .text
        .globl _start
        .type _start, %function
_start: bx lr
        .align 2
p_le32:         .reloc ., R_ARM_TLS_LE32, tv2
        .word 0
p_ie32:         .reloc ., R_ARM_TLS_IE32, tv1
        .word 0
p_gd32:         .reloc ., R_ARM_TLS_GD32, tv2
        .word 0
p_ldm32:        .reloc ., R_ARM_TLS_LDM32, tv1
        .word 0
p_ldo32:        .reloc ., R_ARM_TLS_LDO32, tv2
        .word 0
$tdata
S
# TLS descriptors and TLS calls, which ld.lld does not apply: an executable rewrites them
# to initial exec for a global variable and to local exec for a local one.
cat > "$out/tls-desc.s" <<S
        .syntax unified
$v7
        .text
        .globl _start
        .type _start, %function
_start: bx lr
        .align 2
p_gotdesc:      .reloc ., R_ARM_TLS_GOTDESC, tv2
        .word 0                 @ the ARM BLX 0 bytes back: the load is 8 bytes on
p_gotdesc_local: .reloc ., R_ARM_TLS_GOTDESC, tv_local
        .word 0
p_tls_call:     .reloc ., R_ARM_TLS_CALL, tv2
        .word 0xebfffffe
p_descseq_add:  .reloc ., R_ARM_TLS_DESCSEQ, tv2
        .word 0xe08f0000        @ add r0, pc, r0
p_descseq_ldr:  .reloc ., R_ARM_TLS_DESCSEQ, tv2
        .word 0xe5900004        @ ldr r0, [r0, #4]
p_descseq_blx:  .reloc ., R_ARM_TLS_DESCSEQ, tv2
        .word 0xe12fff31        @ blx r1
p_descseq_local_add: .reloc ., R_ARM_TLS_DESCSEQ, tv_local
        .word 0xe08f0000
        .thumb
p_thm_tls_call: .reloc ., R_ARM_THM_TLS_CALL, tv2
        .short 0xf7ff, 0xfffe
p_thm_tls_call_local: .reloc ., R_ARM_THM_TLS_CALL, tv_local
        .short 0xf7ff, 0xfffe
p_thm_descseq_ldr: .reloc ., R_ARM_THM_TLS_DESCSEQ16, tv2
        .short 0x6840           @ ldr r0, [r0, #4]
p_thm_descseq_blx: .reloc ., R_ARM_THM_TLS_DESCSEQ16, tv2
        .short 0x4788           @ blx r1
p_thm_descseq_local: .reloc ., R_ARM_THM_TLS_DESCSEQ16, tv_local
        .short 0x4478           @ add r0, pc
        .short 0xbf00
$tdata
S

# Calls of an indirect function go to its ".iplt" entry, which jumps through a slot that
# holds the resolver's address until an R_ARM_IRELATIVE relocation settles it.
cat > "$out/ifunc.s" <<S
        .syntax unified
$v7
        .text
        .globl _start
        .type _start, %function
_start: bx lr
p_ifunc_call:   .reloc ., R_ARM_CALL, ifn
        .word 0xebfffffe
        .thumb
p_ifunc_thm_call: .reloc ., R_ARM_THM_CALL, ifn
        .short 0xf7ff, 0xfffe
        .arm
        .align 2
        .globl ifn
        .type ifn, %gnu_indirect_function
ifn:    bx lr
S

# Branches to an undefined weak symbol, which become no-ops (v7: NOP and NOP.W).
weak_code='        .text
        .arm
        .globl _start
        .type _start, %function
        .weak absent
_start: bx lr
p_weak_call:    .reloc ., R_ARM_CALL, absent
        .word 0xebfffffe
p_weak_jump:    .reloc ., R_ARM_JUMP24, absent
        .word 0x1afffffe        @ bne absent: the condition stays
        .thumb
p_weak_thm_call: .reloc ., R_ARM_THM_CALL, absent
        .short 0xf7ff, 0xfffe
p_weak_thm_jump: .reloc ., R_ARM_THM_JUMP24, absent
        .short 0xf7ff, 0xbffe
        .align 2'
printf '        .syntax unified\n%s\n%s\n' "$v7" "$weak_code" > "$out/weak.s"
# The same on ARMv5TE, without NOP or Thumb-2: MOV r0, r0 and a short branch over a NOP.
printf '        .syntax unified\n%s\n%s\n' "$v5" "$weak_code" > "$out/weak-v5.s"

# ARMv4T: a Thumb call stays BL between Thumb functions; there is no BLX.
cat > "$out/v4t.s" <<S
        .syntax unified
$v4t
        .text
        .thumb
        .globl _start
        .type _start, %function
        .thumb_func
_start: bx lr
p_v4t_call:     .reloc ., R_ARM_THM_CALL, t_fn
        .short 0xf7ff, 0xfffe
        .globl t_fn
        .type t_fn, %function
        .thumb_func
t_fn:   bx lr
S

# Big-endian code (BE32) on ARMv4T: a Thumb-1 BL pair and a data word.
cat > "$out/be32.s" <<S
        .syntax unified
$v4t
        .text
        .thumb
        .globl _start
        .type _start, %function
        .thumb_func
_start: bx lr
p_be_call:      .reloc ., R_ARM_THM_CALL, t_fn
        .short 0xf7ff, 0xfffe
p_be_abs32:     .reloc ., R_ARM_ABS32, t_fn
        .word 4
        .globl t_fn
        .type t_fn, %function
        .thumb_func
t_fn:   bx lr
S

# A relocatable link moves the in-place addends of relocations against section symbols:
# pad.o fills the first 0x100 bytes of ".text", callees.o's ".text" follows.
cat > "$out/pad.s" <<S
$v7
        .text
        .space 0x100
S
cat > "$out/callees.s" <<S
        .syntax unified
$v7
        .text
        .arm
        .type callee, %function
callee: bx lr
        .thumb
        .type thumb_callee, %function
        .thumb_func
thumb_callee:
        bx lr
        .arm
        .section .text.caller,"ax",%progbits
        .align 2
        .globl _start
        .type _start, %function
_start:
p_r_call:       .reloc ., R_ARM_CALL, .text
        .word 0xebfffffe        @ bl callee, against the section symbol
p_r_jump24:     .reloc ., R_ARM_JUMP24, .text
        .word 0xeafffffe        @ b callee
p_r_abs32:      .reloc ., R_ARM_ABS32, .text
        .word 4                 @ the address of thumb_callee, without its Thumb bit
        .thumb
p_r_thm_call:   .reloc ., R_ARM_THM_CALL, .text
        .short 0xf000, 0xf800   @ bl thumb_callee (.text + 4 - 4)
S

# Damaged offsets: each object's ".text" holds 4 bytes (8 for the TLS_GOTDESC), and one
# relocation's field (or the instruction a TLS_GOTDESC word refers back to) lies outside
# it.
damaged() {
  printf '        .syntax unified\n%s\n        .text\n        .globl _start\n        .type _start, %%function\n_start: .word 0\n%s\n' "$v7" "$2" > "$out/damaged-$1.s"
}
tls='        .section .tbss,"awT",%nobits
        .type x, %tls_object
x:      .space 4
        .text'
damaged arm-word '        .reloc 2, R_ARM_CALL, _start'
damaged arm-word-past '        .reloc 8, R_ARM_ABS32, _start'
damaged thumb-pair '        .reloc 2, R_ARM_THM_CALL, _start'
damaged thumb-half '        .reloc 4, R_ARM_THM_JUMP8, _start'
damaged v4bx '        .reloc 4, R_ARM_V4BX, _start'
damaged tls-call "$tls
        .reloc 2, R_ARM_TLS_CALL, x"
damaged thm-tls-call "$tls
        .reloc 2, R_ARM_THM_TLS_CALL, x"
damaged tls-descseq "$tls
        .reloc 4, R_ARM_TLS_DESCSEQ, x"
damaged thm-tls-descseq "$tls
        .reloc 4, R_ARM_THM_TLS_DESCSEQ16, x"
damaged tls-le32 "$tls
        .reloc 2, R_ARM_TLS_LE32, x"
# The word at 0 says the instruction it belongs to stands 0x100 bytes before it. Against
# an undefined weak variable the descriptor stays, and the reference is followed.
damaged gotdesc-back '        .weak y
        .type y, %tls_object
        .reloc 4, R_ARM_TLS_GOTDESC, y
        .word 0x100'

for f in arm thumb own absolute target got tls tls-desc ifunc weak weak-v5 v4t pad callees \
    damaged-arm-word damaged-arm-word-past damaged-thumb-pair damaged-thumb-half damaged-v4bx damaged-tls-call \
    damaged-thm-tls-call damaged-tls-descseq damaged-thm-tls-descseq damaged-tls-le32 \
    damaged-gotdesc-back; do
  $mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/$f.o" "$out/$f.s"
done
$mc -triple=armebv4t-linux-gnueabi -filetype=obj -o "$out/be32.o" "$out/be32.s"

# ld.lld's links of the kinds it applies, by the same names as the test's links.
l() { name=$1; shift; "$lld" -static -o "$out/$name.lld" "$@" 2>/dev/null; }
l arm "$out/arm.o"
l thumb "$out/thumb.o"
l target1-abs --target1-abs --target2=rel "$out/target.o"
l target1-rel --target1-rel --target2=rel "$out/target.o"
l target2-abs --target2=abs "$out/target.o"
l target2-rel --target2=rel "$out/target.o"
l target2-got-rel --target2=got-rel "$out/target.o"
l got "$out/got.o"
l tls "$out/tls.o"
l ifunc "$out/ifunc.o"
l weak "$out/weak.o"
"$lld" -r -o "$out/relocatable.lld.o" "$out/pad.o" "$out/callees.o"
l relocatable "$out/relocatable.lld.o"
touch "$out/stamp"
