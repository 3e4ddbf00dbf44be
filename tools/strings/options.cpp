/*
 * Defines the single option object every scan shares, starting from its member defaults.
 */
#include "tools/strings/options.h"

strings_option_state strings_options;
