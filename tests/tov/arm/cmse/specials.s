@ Special symbols that break the rules of secure-gateway entry functions, one each.
	.syntax unified
	.arch armv8-m.main
	.thumb
	.text

@ A local special symbol.
	.type __acle_se_hidden, %function
	.thumb_func
__acle_se_hidden:
	bx lr
	.size __acle_se_hidden, 2

@ A special symbol without its entry function.
	.globl __acle_se_lonely
	.type __acle_se_lonely, %function
	.thumb_func
__acle_se_lonely:
	bx lr
	.size __acle_se_lonely, 2

@ An entry function that is data.
	.globl __acle_se_datum
	.type __acle_se_datum, %function
	.globl datum
	.type datum, %object
__acle_se_datum:
datum:
	bx lr
	.size __acle_se_datum, 2
	.size datum, 2

@ A special symbol that is data.
	.globl __acle_se_marker
	.globl marker
	.type marker, %function
	.thumb_func
marker:
__acle_se_marker:
	bx lr
	.type __acle_se_marker, %object
	.size __acle_se_marker, 2
	.size marker, 2

@ An entry function without code.
	.globl __acle_se_hollow
	.type __acle_se_hollow, %function
	.globl hollow
	.type hollow, %function
	.thumb_func
__acle_se_hollow:
	.thumb_func
hollow:
	.size __acle_se_hollow, 0
	.size hollow, 0
	nop

@ An entry function whose special symbol lies in another section.
	.globl split
	.type split, %function
	.thumb_func
split:
	bx lr
	.size split, 2

	.section .text.other, "ax", %progbits
	.globl __acle_se_split
	.type __acle_se_split, %function
	.thumb_func
__acle_se_split:
	bx lr
	.size __acle_se_split, 2

@ The one sound entry function, and the program's start.
	.text
	.globl __acle_se_sound
	.type __acle_se_sound, %function
	.globl sound
	.type sound, %function
	.thumb_func
__acle_se_sound:
	.thumb_func
sound:
	sg
	bx lr
	.size __acle_se_sound, 6
	.size sound, 6

	.globl _start
	.type _start, %function
	.thumb_func
_start:
	b _start
	.size _start, 2
