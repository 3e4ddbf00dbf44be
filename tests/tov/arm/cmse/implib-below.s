@ An import library whose veneers start 8 bytes before .gnu.sgstubs at 0x40000.
	.syntax unified
	.globl entry_get
	.type entry_get, %function
	.set entry_get, 0x3fff9
	.size entry_get, 8
	.globl entry_add
	.type entry_add, %function
	.set entry_add, 0x40001
	.size entry_add, 8
	.globl entry_gone
	.type entry_gone, %function
	.set entry_gone, 0x40009
	.size entry_gone, 8
