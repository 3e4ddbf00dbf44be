#pragma once
// NULL-terminated argument vectors of separately allocated strings, shell-like splitting of a
// text into one, and the expansion of "@<file>" operands into the words their files hold.
// Everything allocates through the checked allocators, so nothing returns NULL for lack of
// memory.

#include <cstdio>

namespace sup {

// A new vector with every string copied; NULL for NULL.
char **copy_arg_vector(char **vector);
// Frees every string and the vector; NULL is ignored.
void free_arg_vector(char **vector);
// Strings before the NULL; 0 for NULL.
int count_arg_vector(char **vector);

// Splits text into words: white space separates them; single quotes, double quotes and
// backslashes protect. An empty or all-white text gives a vector holding only NULL; NULL
// gives NULL.
char **split_into_arg_vector(const char *text);

// Writes one string per line in a form split_into_arg_vector reads back; 0 on success, 1 on a
// write error or a NULL stream.
int write_arg_vector(char **vector, std::FILE *stream);

// Replaces every "@<file>" operand of argv (argv[0] excepted) in place by the words of the
// file, nested files included. An operand whose file cannot be read stays as it is. The
// caller's vector is never modified: the first replacement works on a copy. Ends the process
// on a directory or after too many @-files.
void expand_at_file_args(int *argc, char ***argv);

}  // namespace sup
