/*
 * Joins NULL-terminated argument lists, compares and hashes path names, matches shell patterns,
 * and answers questions about the current directory and about paths. The public joins open a
 * va_list and leave measuring and copying to private helpers. fnmatch passes its strings on as
 * unsigned bytes to match, which calls itself when it meets a star. The global join buffer and the
 * remembered working directory, or the error met in finding it, are the state kept between calls.
 */
#include "support/strings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"

namespace sup {

char *join_global_buffer = nullptr;

namespace {

size_t vlength(const char *first, va_list ap) {
  size_t n = 0;
  for (const char *s = first; s != nullptr; s = va_arg(ap, const char *)) n += std::strlen(s);
  return n;
}

// out stays at the end of what has been written, so the earlier strings are not scanned again for
// each new one. No bound is checked here: the buffer needs room for all the strings plus the NUL,
// and because of memcpy none of them may overlap it.
char *vjoin(char *buffer, const char *first, va_list ap) {
  char *out = buffer;
  for (const char *s = first; s != nullptr; s = va_arg(ap, const char *)) {
    size_t n = std::strlen(s);
    std::memcpy(out, s, n);
    out += n;
  }
  *out = '\0';
  return buffer;
}

char *vjoin_new(const char *first, va_list ap) {
  va_list again;
  // vlength uses up ap, so the second walk needs its own copy, taken before the first walk starts.
  // For "ab" and "c" the count is 3 and 4 bytes are allocated.
  va_copy(again, ap);
  size_t n = vlength(first, ap);
  char *result = static_cast<char *>(checked_malloc(n + 1));
  vjoin(result, first, again);
  va_end(again);
  return result;
}

}  // namespace

size_t joined_length(const char *first, ...) {
  va_list ap;
  va_start(ap, first);
  size_t n = vlength(first, ap);
  va_end(ap);
  return n;
}

char *join_into(char *buffer, const char *first, ...) {
  va_list ap;
  va_start(ap, first);
  vjoin(buffer, first, ap);
  va_end(ap);
  return buffer;
}

char *join_into_global(const char *first, ...) {
  va_list ap;
  va_start(ap, first);
  vjoin(join_global_buffer, first, ap);
  va_end(ap);
  return join_global_buffer;
}

char *join_strings(const char *first, ...) {
  va_list ap;
  va_start(ap, first);
  char *result = vjoin_new(first, ap);
  va_end(ap);
  return result;
}

char *join_strings_freeing_first(char *old, const char *first, ...) {
  va_list ap;
  va_start(ap, first);
  char *result = vjoin_new(first, ap);
  va_end(ap);
  // Freed only after the copy, when nothing reads old any more. A null old is fine for std::free.
  std::free(old);
  return result;
}

int path_name_compare(const char *a, const char *b) { return std::strcmp(a, b); }

int path_name_ncompare(const char *a, const char *b, size_t n) { return std::strncmp(a, b, n); }

// The arithmetic wraps modulo 2^32: "a" gives 97 - 113 = -16, stored as 4294967280. Names that
// differ only in case or in slash direction share a hash although path_name_equal tells them
// apart; a hash table needs only the converse, that equal names hash alike.
uint32_t path_name_hash(const char *name) {
  uint32_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
    unsigned char c = *p == '\\' ? '/' : *p;
    h = h * 67 + char_lower_map[c] - 113;
  }
  return h;
}

int path_name_equal(const void *a, const void *b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// Paths that cannot be resolved are compared by their text, since resolved_path_copy then returns
// a plain copy. If either copy is null the answer is 0.
int path_name_equal_canonical(const char *a, const char *b) {
  char *ra = resolved_path_copy(a);
  char *rb = resolved_path_copy(b);
  int equal = ra != nullptr && rb != nullptr && std::strcmp(ra, rb) == 0;
  std::free(ra);
  std::free(rb);
  return equal;
}

namespace {

unsigned char fold(unsigned char c, int flags) {
  return (flags & FNMATCH_CASEFOLD) ? char_lower_map[c] : c;
}

// The next pattern byte, without stepping past the terminating NUL.
unsigned char next(const unsigned char *&p) {
  unsigned char c = *p;
  if (c != '\0') ++p;
  return c;
}

// p and n advance together through pattern and string. start remains the first byte of the whole
// string even in recursive calls, so the period test can recognise the true beginning and looks at
// s[-1] only beyond it.
int match(const unsigned char *p, const unsigned char *n, const unsigned char *start, int flags) {
  const bool escapes = !(flags & FNMATCH_NOESCAPE);
  const bool pathname = flags & FNMATCH_PATHNAME;
  // A leading period of the string (or of a path component) must be matched literally.
  auto period_protected = [&](const unsigned char *s) {
    return (flags & FNMATCH_PERIOD) && *s == '.' && (s == start || (pathname && s[-1] == '/'));
  };

  while (*p != '\0') {
    unsigned char c = fold(next(p), flags);
    switch (c) {
      case '?':
        if (*n == '\0' || (pathname && *n == '/') || period_protected(n)) return FNMATCH_NOMATCH;
        break;

      case '\\':
        if (escapes) {
          // A backslash ending the pattern protects nothing and matches nothing.
          if (*p == '\0') return FNMATCH_NOMATCH;
          c = fold(next(p), flags);
        }
        if (fold(*n, flags) != c) return FNMATCH_NOMATCH;
        break;

      case '*': {
        if (period_protected(n)) return FNMATCH_NOMATCH;
        // The run of '*' and '?' that follows goes with this star; each '?' needs a character.
        for (c = next(p); c == '?' || c == '*'; c = next(p)) {
          if (pathname && *n == '/') return FNMATCH_NOMATCH;
          if (c == '?') {
            if (*n == '\0') return FNMATCH_NOMATCH;
            ++n;
          }
        }
        // A star that ends the pattern accepts whatever is left, so the end-of-string test after
        // the main loop is not needed.
        if (c == '\0') return 0;
        --p;  // back at c, where the rest of the pattern starts
        // When the tail starts with an escape, the byte to look for is the one behind the
        // backslash.
        unsigned char want = fold(escapes && c == '\\' ? p[1] : c, flags);
        // Tries the tail at each remaining position. want saves a recursive call where the first
        // byte cannot fit; a '[' has no single first byte, so it is always tried. With "*?b"
        // against "xab" the '?' takes x, the tail "b" fails at a and matches at b.
        for (; *n != '\0'; ++n)
          if ((c == '[' || fold(*n, flags) == want) &&
              match(p, n, start, flags & ~FNMATCH_PERIOD) == 0)
            return 0;
        return FNMATCH_NOMATCH;
      }

      case '[': {
        if (*n == '\0' || period_protected(n)) return FNMATCH_NOMATCH;
        bool negate = *p == '!' || *p == '^';
        if (negate) ++p;
        const unsigned char sc = fold(*n, flags);
        bool matched = false;
        c = next(p);  // the first item, even when it is ']'
        // At the top of each round c is an item already read, and p is just behind it. For "[a-c]"
        // and the byte b, lo is a, the '-' makes hi c, c becomes ']', and b lies in the range.
        for (;;) {
          unsigned char lo = c;
          if (escapes && c == '\\') {
            if (*p == '\0') return FNMATCH_NOMATCH;
            lo = next(p);
          } else if (c == '\0') {
            return FNMATCH_NOMATCH;  // the set is never closed
          }
          lo = fold(lo, flags);
          unsigned char hi = lo;
          c = next(p);
          if (pathname && c == '/') return FNMATCH_NOMATCH;
          // A '-' directly before ']' is an ordinary member, so "[a-]" accepts a or '-'.
          if (c == '-' && *p != ']') {
            unsigned char end = next(p);
            if (escapes && end == '\\') end = next(p);
            if (end == '\0') return FNMATCH_NOMATCH;
            hi = fold(end, flags);
            c = next(p);
          }
          // The early exit leaves c at the byte after the matching item, which is where the
          // skipping loop below has to begin.
          if (sc >= lo && sc <= hi) {
            matched = true;
            break;
          }
          if (c == ']') break;
        }
        if (matched) {
          // Skip the rest of the set.
          while (c != ']') {
            if (c == '\0') return FNMATCH_NOMATCH;
            if (escapes && c == '\\') {
              if (*p == '\0') return FNMATCH_NOMATCH;
              ++p;
            }
            c = next(p);
          }
          if (negate) return FNMATCH_NOMATCH;
        } else if (!negate) {
          return FNMATCH_NOMATCH;
        }
        break;
      }

      default:
        if (c != fold(*n, flags)) return FNMATCH_NOMATCH;
        break;
    }
    ++n;
  }
  // With FNMATCH_LEADING_DIR the pattern "src" also matches "src/main.c", because the string may
  // go on at a '/'.
  if (*n == '\0' || ((flags & FNMATCH_LEADING_DIR) && *n == '/')) return 0;
  return FNMATCH_NOMATCH;
}

}  // namespace

int fnmatch(const char *pattern, const char *string, int flags) {
  auto s = reinterpret_cast<const unsigned char *>(string);
  return match(reinterpret_cast<const unsigned char *>(pattern), s, s, flags);
}

const char *cached_working_dir() {
  static const char *result = nullptr;
  static int failure = 0;
  if (result != nullptr) return result;
  // Repeats the remembered error for a caller that inspects errno; on the first call this sets it
  // to 0.
  errno = failure;
  if (failure != 0) return nullptr;

  const char *pwd = std::getenv("PWD");
  struct stat pwd_st, dot_st;
  // PWD is only a claim by the parent process, so it counts only if its device and inode are those
  // of ".". The pointer then refers to the environment's own storage, which is why callers must
  // not free the result.
  if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &pwd_st) == 0 && stat(".", &dot_st) == 0 &&
      pwd_st.st_dev == dot_st.st_dev && pwd_st.st_ino == dot_st.st_ino) {
    result = pwd;
    return result;
  }

  size_t size = 1025;
  for (;;) {
    char *buffer = static_cast<char *>(checked_malloc(size));
    if (getcwd(buffer, size) != nullptr) {
      result = buffer;
      return result;
    }
    // Saved before std::free, which may change errno. Only ERANGE means the buffer was too small;
    // the size then goes from 1025 to 2050, 4100 and so on.
    int err = errno;
    std::free(buffer);
    if (err != ERANGE) {
      failure = err;
      errno = err;
      return nullptr;
    }
    size *= 2;
  }
}

const char *posix_path_base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

const char *path_base_name(const char *path) { return posix_path_base_name(path); }

const char *dos_path_base_name(const char *path) {
  // The drive prefix is skipped first so that "c:foo", which has no separator, yields "foo".
  if (char_is(static_cast<unsigned char>(path[0]), CHAR_UPPER | CHAR_LOWER) && path[1] == ':')
    path += 2;
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

char *resolved_path_copy(const char *path) {
  // realpath allocates the result itself, so no path is too long for a buffer.
  char *resolved = realpath(path, nullptr);
  if (resolved != nullptr) return resolved;
  return strdup(path);
}

int unlink_regular_file(const char *path) {
  struct stat st;
  // lstat examines a link itself and not its target, so a link to a directory can be removed while
  // a directory, a device or a missing path gives 1.
  if (lstat(path, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return 1;
  return unlink(path);
}

}  // namespace sup
