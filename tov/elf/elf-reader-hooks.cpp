// The release of an output file's section-name table, which the clean-up slot of the ELF
// vectors calls, is the string-table builder's own (elf-strtab.cpp); nothing is left here.
