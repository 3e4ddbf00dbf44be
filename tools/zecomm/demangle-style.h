#pragma once
// The demangling style named on the command line ("-s"/"--format" of desmo, "-C=<style>" of
// vantor).

// Makes the named style the current one, or ends the process with status 1 after
// "<program>: unknown demangling style `<name>'".
void select_demangle_style(const char *name);
