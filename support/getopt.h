#pragma once
// Command-line option parsing: short options grouped behind one '-', long options behind
// "--" (or behind one '-' in the long-only form), unique abbreviations of long names, and by
// default operands anywhere on the line: argv is permuted so that the options come first.

namespace sup {

// Argument of the option just returned (NULL when it has none).
extern char *optarg;
// Index of the next argv element to look at; set it to 0 to restart on a new vector.
extern int optind;
// Messages are printed only while this is not 0.
extern int opterr;
// The option character (or long option value) of the last error; 0 for an unknown or
// ambiguous long option.
extern int optopt;

// Values of long_option::has_arg.
inline constexpr int opt_no_arg = 0;
inline constexpr int opt_required_arg = 1;
inline constexpr int opt_optional_arg = 2;

// One row of a long-option table; the table ends with a row whose name is NULL.
struct long_option {
  const char *name;
  int has_arg;  // opt_no_arg, opt_required_arg or opt_optional_arg
  int *flag;    // when not NULL the parser stores val here and returns 0
  int val;      // returned, or stored through flag
};

// optstring: an optional '+' (stop at the first operand) or '-' (return operands as option 1),
// then an optional ':' (a missing argument returns ':' instead of '?'), then the letters, each
// followed by ':' (required argument) or "::" (optional); "W;" makes "-W word" the long option
// word. Returns the option, 0 or the row's val for a long option, '?' on an error and -1 at
// the end, with optind at the first operand.
int getopt(int argc, char **argv, const char *optstring);
int getopt_long(int argc, char **argv, const char *optstring, const long_option *longopts,
                int *longindex);
int getopt_long_only(int argc, char **argv, const char *optstring, const long_option *longopts,
                     int *longindex);
// The one engine behind the three: longopts and longindex may be NULL, long_only is 0 or 1.
int getopt_engine(int argc, char **argv, const char *optstring, const long_option *longopts,
                  int *longindex, int long_only);

}  // namespace sup
