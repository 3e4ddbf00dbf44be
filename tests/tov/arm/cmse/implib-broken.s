@ An import library for the first link's entry functions, with the veneers of
@ .gnu.sgstubs at 0x40000, that breaks a rule with each symbol: entry_get's veneer is
@ 16 bytes, entry_add's lies 4 bytes into a slot, entry_gone is data.
	.syntax unified
	.globl entry_get
	.type entry_get, %function
	.set entry_get, 0x40001
	.size entry_get, 16
	.globl entry_add
	.type entry_add, %function
	.set entry_add, 0x4000d
	.size entry_add, 8
	.globl entry_gone
	.type entry_gone, %object
	.set entry_gone, 0x40011
	.size entry_gone, 8
