#include "support/getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sup {

char *optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = '?';

namespace {

enum getopt_order { ORDER_STOP_AT_NONOPTION, ORDER_PERMUTE_OPERANDS, ORDER_RETURN_OPERANDS };

// Where the parser stands between calls.
struct getopt_state {
  char *next_char = nullptr;  // rest of the grouped short-option element being read
  // The operands skipped so far lie in [first_nonopt, last_nonopt).
  int first_nonopt = 1;
  int last_nonopt = 1;
  getopt_order ordering = ORDER_PERMUTE_OPERANDS;
  bool initialized = false;
  const char *posixly_correct = nullptr;
};

getopt_state st;

char empty_text[] = "";

void initialize(const char *optstring) {
  st.first_nonopt = st.last_nonopt = optind;
  st.next_char = nullptr;
  st.posixly_correct = std::getenv("POSIXLY_CORRECT");
  if (optstring[0] == '-')
    st.ordering = ORDER_RETURN_OPERANDS;
  else if (optstring[0] == '+')
    st.ordering = ORDER_STOP_AT_NONOPTION;
  else if (st.posixly_correct != nullptr)
    st.ordering = ORDER_STOP_AT_NONOPTION;
  else
    st.ordering = ORDER_PERMUTE_OPERANDS;
  st.initialized = true;
}

// Moves the options met after the skipped operands in front of them; each block keeps its
// own order.
void exchange(char **argv) {
  std::rotate(argv + st.first_nonopt, argv + st.last_nonopt, argv + optind);
  st.first_nonopt += optind - st.last_nonopt;
  st.last_nonopt = optind;
}

bool is_operand(const char *arg) { return arg[0] != '-' || arg[1] == '\0'; }

const char *find_letter(const char *optstring, char c) {
  return c == '\0' ? nullptr : std::strchr(optstring, c);
}

// Looks name (up to '=' or the end) up in the long table: an exact match wins at once, else
// the single row whose name begins with it.
struct long_match {
  const long_option *row = nullptr;
  int index = -1;
  bool ambiguous = false;
};

long_match find_long(const long_option *longopts, const char *name, const char *name_end) {
  long_match m;
  size_t len = static_cast<size_t>(name_end - name);
  bool exact = false;
  int i = 0;
  for (const long_option *p = longopts; p->name != nullptr; ++p, ++i) {
    if (std::strncmp(p->name, name, len) != 0) continue;
    if (std::strlen(p->name) == len) {
      m.row = p;
      m.index = i;
      exact = true;
      break;
    }
    if (m.row == nullptr) {
      m.row = p;
      m.index = i;
    } else {
      m.ambiguous = true;
    }
  }
  if (exact) m.ambiguous = false;
  return m;
}

const char *name_end_of(const char *name) {
  const char *e = name;
  while (*e != '\0' && *e != '=') ++e;
  return e;
}

int missing_result(const char *optstring) { return optstring[0] == ':' ? ':' : '?'; }

// The required argument of short option `c`: the rest of this element, else the next
// element. False, after the message and with the element's rest dropped, when neither is
// there.
bool take_short_argument(int argc, char **argv, char c, char **arg) {
  if (*st.next_char != '\0') {
    *arg = st.next_char;
    ++optind;
  } else if (optind >= argc) {
    if (opterr) std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
    optopt = static_cast<unsigned char>(c);
    st.next_char = nullptr;
    return false;
  } else {
    *arg = argv[optind++];
  }
  return true;
}

// The found row's result: fills longindex and flag.
int long_result(const long_match &m, int *longindex) {
  if (longindex != nullptr) *longindex = m.index;
  if (m.row->flag != nullptr) {
    *m.row->flag = m.row->val;
    return 0;
  }
  return m.row->val;
}

}  // namespace

int getopt_engine(int argc, char **argv, const char *optstring, const long_option *longopts,
                  int *longindex, int long_only) {
  optarg = nullptr;
  if (optind == 0 || !st.initialized) {
    if (optind == 0) optind = 1;
    initialize(optstring);
  }
  if (optstring[0] == '-' || optstring[0] == '+') ++optstring;

  if (st.next_char == nullptr || *st.next_char == '\0') {
    // The caller may have moved optind back.
    if (st.last_nonopt > optind) st.last_nonopt = optind;
    if (st.first_nonopt > optind) st.first_nonopt = optind;

    if (st.ordering == ORDER_PERMUTE_OPERANDS) {
      if (st.first_nonopt != st.last_nonopt && st.last_nonopt != optind)
        exchange(argv);
      else if (st.last_nonopt != optind)
        st.first_nonopt = optind;
      while (optind < argc && is_operand(argv[optind])) ++optind;
      st.last_nonopt = optind;
    }

    if (optind < argc && std::strcmp(argv[optind], "--") == 0) {
      ++optind;
      if (st.first_nonopt != st.last_nonopt && st.last_nonopt != optind)
        exchange(argv);
      else if (st.first_nonopt == st.last_nonopt)
        st.first_nonopt = optind;
      st.last_nonopt = argc;
      optind = argc;
    }

    if (optind >= argc) {
      if (st.first_nonopt != st.last_nonopt) optind = st.first_nonopt;
      return -1;
    }

    if (is_operand(argv[optind])) {
      if (st.ordering == ORDER_STOP_AT_NONOPTION) return -1;
      optarg = argv[optind++];
      return 1;
    }

    st.next_char = argv[optind] + 1 + (longopts != nullptr && argv[optind][1] == '-');
  }

  char *elem = argv[optind];
  if (longopts != nullptr &&
      (elem[1] == '-' ||
       (long_only && (elem[2] != '\0' || find_letter(optstring, elem[1]) == nullptr)))) {
    const char *name_end = name_end_of(st.next_char);
    long_match m = find_long(longopts, st.next_char, name_end);

    if (m.ambiguous) {
      if (opterr) std::fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], elem);
      st.next_char += std::strlen(st.next_char);
      ++optind;
      optopt = 0;
      return '?';
    }

    if (m.row != nullptr) {
      ++optind;
      if (*name_end != '\0') {
        if (m.row->has_arg != opt_no_arg) {
          optarg = const_cast<char *>(name_end + 1);
        } else {
          if (opterr) {
            if (elem[1] == '-')
              std::fprintf(stderr, "%s: option `--%s' doesn't allow an argument\n", argv[0],
                           m.row->name);
            else
              std::fprintf(stderr, "%s: option `%c%s' doesn't allow an argument\n", argv[0],
                           elem[0], m.row->name);
          }
          st.next_char += std::strlen(st.next_char);
          optopt = m.row->val;
          return '?';
        }
      } else if (m.row->has_arg == opt_required_arg) {
        if (optind < argc) {
          optarg = argv[optind++];
        } else {
          if (opterr)
            std::fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0],
                         argv[optind - 1]);
          st.next_char += std::strlen(st.next_char);
          optopt = m.row->val;
          return missing_result(optstring);
        }
      }
      st.next_char += std::strlen(st.next_char);
      return long_result(m, longindex);
    }

    // In the long-only form a single '-' with an option letter falls back to short options.
    if (!long_only || elem[1] == '-' || find_letter(optstring, *st.next_char) == nullptr) {
      if (opterr) {
        if (elem[1] == '-')
          std::fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], st.next_char);
        else
          std::fprintf(stderr, "%s: unrecognized option `%c%s'\n", argv[0], elem[0], st.next_char);
      }
      st.next_char = empty_text;
      ++optind;
      optopt = 0;
      return '?';
    }
  }

  // Short options.
  char c = *st.next_char++;
  const char *spec = find_letter(optstring, c);
  if (*st.next_char == '\0') ++optind;

  if (spec == nullptr || c == ':') {
    if (opterr)
      std::fprintf(stderr,
                   st.posixly_correct != nullptr ? "%s: illegal option -- %c\n"
                                                 : "%s: invalid option -- %c\n",
                   argv[0], c);
    optopt = static_cast<unsigned char>(c);
    return '?';
  }

  if (spec[0] == 'W' && spec[1] == ';') {
    char *word;
    if (!take_short_argument(argc, argv, c, &word)) return missing_result(optstring);
    optarg = word;
    st.next_char = nullptr;
    if (longopts == nullptr) return 'W';

    const char *name_end = name_end_of(word);
    long_match m = find_long(longopts, word, name_end);
    if (m.ambiguous) {
      if (opterr) std::fprintf(stderr, "%s: option `-W %s' is ambiguous\n", argv[0], word);
      optarg = nullptr;
      return '?';
    }
    if (m.row == nullptr) return 'W';
    if (*name_end != '\0') {
      if (m.row->has_arg != opt_no_arg) {
        optarg = const_cast<char *>(name_end + 1);
      } else {
        if (opterr)
          std::fprintf(stderr, "%s: option `-W %s' doesn't allow an argument\n", argv[0],
                       m.row->name);
        optarg = nullptr;
        optopt = m.row->val;
        return '?';
      }
    } else if (m.row->has_arg == opt_required_arg) {
      if (optind < argc) {
        optarg = argv[optind++];
      } else {
        if (opterr) std::fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0], word);
        optarg = nullptr;
        return missing_result(optstring);
      }
    } else {
      optarg = nullptr;
    }
    return long_result(m, longindex);
  }

  if (spec[1] == ':') {
    if (spec[2] == ':') {
      // Optional argument: only the rest of this element.
      if (*st.next_char != '\0') {
        optarg = st.next_char;
        ++optind;
      }
    } else if (!take_short_argument(argc, argv, c, &optarg)) {
      return missing_result(optstring);
    }
    st.next_char = nullptr;
  }
  return static_cast<unsigned char>(c);
}

int getopt(int argc, char **argv, const char *optstring) {
  return getopt_engine(argc, argv, optstring, nullptr, nullptr, 0);
}

int getopt_long(int argc, char **argv, const char *optstring, const long_option *longopts,
                int *longindex) {
  return getopt_engine(argc, argv, optstring, longopts, longindex, 0);
}

int getopt_long_only(int argc, char **argv, const char *optstring, const long_option *longopts,
                     int *longindex) {
  return getopt_engine(argc, argv, optstring, longopts, longindex, 1);
}

}  // namespace sup
