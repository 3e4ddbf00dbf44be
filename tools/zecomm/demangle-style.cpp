/*
 * Turns a style name into the demangler's code and makes it current only after the unknown-name
 * check.
 */
#include "tools/zecomm/demangle-style.h"

#include "demangle/demangle.h"
#include "tools/zecomm/zecomm.h"

void select_demangle_style(const char *name) {
  int32_t style = demangle_style_from_name(name);
  if (style == DEMANGLE_STYLE_UNKNOWN) tool_fatal("unknown demangling style `%s'", name);
  set_demangle_style(style);
}
