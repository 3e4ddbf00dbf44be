#pragma once
// Questions about core files, answered through the core-file slots of the file's target
// once the file is known to be a core file.

#include "tov/types.h"

// The command that dumped core, or NULL (none recorded, or not a core file: then
// "invalid operation").
const char *tov_core_dump_command(tov *file);
// The signal that ended the process; 0 with "invalid operation" for a non-core file.
int tov_core_dump_signal(tov *file);
// The process id; 0 with "invalid operation" for a non-core file.
int tov_core_dump_process_id(tov *file);
// Whether the core file comes from the executable; false with "file in wrong format" unless
// `core` is a core file and `exec` an object file.
bool tov_core_dump_matches_program(tov *core, tov *exec);
// The test by base name shared by vectors without a better one: true unless both names
// are known and their base names differ.
bool _tov_generic_core_matches_program(tov *core, tov *exec);
