// Where recognition hands data to the ELF readers that are built as parts of their own:
// notes, object attributes, section compression, symbols of the dynamic segment, the
// relocation and symbol-table readers, and the release of the debug readers' caches.
// Until a reader exists its entry here does the least that keeps recognition sound:
// notes and attributes are not interpreted, no section counts as compressed, a file
// without section headers gets no dynamic symbols, and the table readers fail cleanly.

#include "tov/elf/elf-tov.h"
