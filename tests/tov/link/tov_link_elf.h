#pragma once
// The ELF command line of tov_link (tov_link_elf.cpp).

// Whether the command line asks for an ELF link: --target names the test back end or an
// ARM vector, --stop-after is given, or an ARM option is.
bool tov_link_elf_wanted(int argc, char **argv);
// Runs it; exits 0, 1 (the link failed) or 2 (usage).
int tov_link_elf_main(int argc, char **argv);
// The same, returning that status with the link torn down (the fuzz target's entry).
int tov_link_elf_run(int argc, char **argv);
