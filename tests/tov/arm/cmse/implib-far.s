@ An import library whose one veneer lies 32 MiB into .gnu.sgstubs at 0x40000.
	.syntax unified
	.globl entry_only
	.type entry_only, %function
	.set entry_only, 0x2040001
	.size entry_only, 8
