// The library services the DWARF reader reaches through _tov_dwarf2_services. A slot is
// filled once the library has the routine: until then no separate or alternate debug file
// is searched for, and debug sections of relocatable objects are read as stored.

#include "tov/dwarf/dwarf2.h"
#include "tov/link.h"
#include "tov/opncls-debug.h"

dwarf2_library_services _tov_dwarf2_services = {
    /* find_build_id_debug_file */ tov_find_build_id_debug_file,
    /* find_debuglink_file */ tov_find_debuglink_file,
    /* find_debugaltlink_file */ tov_find_debugaltlink_file,
    /* read_section_relocated */ tov_read_section_relocated,
};
