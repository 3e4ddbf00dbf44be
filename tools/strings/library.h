#pragma once
// The object-file library's share of the strings program: the library's program name and
// the scan of the loaded sections that "-d" asks for.

// Gives the library the program name its own messages begin with.
void strings_library_program_name(const char *name);

// Scans the runs of the sections of an object file that are loaded into memory and have
// contents, through the target named by "-T" or the default. False when the file is no
// object file or no section could be scanned: the caller then scans it whole. Positions
// shown are file positions.
bool scan_loaded_sections(const char *path);
