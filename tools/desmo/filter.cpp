#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "support/alloc.h"
#include "tools/desmo/desmo.h"

namespace {

// A name holds at most this many characters; one more symbol character is copied through
// on its own and the rest starts a new name.
constexpr size_t kNameMax = 32766;
// Input is read in blocks; an unfinished name is moved to the front before the next read,
// so a block always has room for new bytes behind it.
constexpr size_t kBlock = 256 * 1024;
static_assert(kBlock > 2 * kNameMax);

// Letters, digits, '_', '$' and '.', whatever the locale says.
constexpr std::array<bool, 256> kSymbolChar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  t['_'] = t['$'] = t['.'] = true;
  return t;
}();

// The demangled form of `name`, or null. A leading '.' or '$' is not part of the mangled
// name (assemblers and some targets prefix local symbols that way), nor, when asked, one
// leading '_'.
char *demangle_word(const desmo_options &options, const char *name) {
  const char *mangled = name;
  if (*mangled == '.' || *mangled == '$') ++mangled;
  if (options.strip_underscore && *mangled == '_') ++mangled;
  if (!demangle_name_might_decode(mangled, options.demangle_options)) return nullptr;
  return demangle_name(mangled, options.demangle_options);
}

ssize_t read_some(int fd, char *to, size_t room) {
  for (;;) {
    ssize_t n = read(fd, to, room);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

void desmo_write(desmo_output &out, const char *text, size_t n) {
  while (n != 0) {
    size_t part = n;
    const void *nl = nullptr;
    if (out.flush_each_line && (nl = std::memchr(text, '\n', n)) != nullptr)
      part = static_cast<const char *>(nl) - text + 1;
    if (fwrite_unlocked(text, 1, part, out.stream) != part || (nl && fflush_unlocked(out.stream) != 0)) {
      if (out.error == 0) out.error = errno != 0 ? errno : EIO;
    }
    text += part;
    n -= part;
  }
}

void desmo_print_name(const desmo_options &options, desmo_output &out, const char *name) {
  char *text = demangle_word(options, name);
  if (text == nullptr) {
    desmo_write(out, name, std::strlen(name));
    return;
  }
  if (name[0] == '.') desmo_write(out, ".", 1);
  desmo_write(out, text, std::strlen(text));
  std::free(text);
}

bool desmo_filter(const desmo_options &options, desmo_output &out) {
  // One byte more than a block, so a name at the very end can be terminated in place.
  char *buf = static_cast<char *>(sup::checked_malloc(kBlock + 1));
  size_t len = 0;      // bytes in buf
  size_t carried = 0;  // symbol characters at the front of buf left over from the last block
  bool ok = true;
  bool eof = false;

  while (!eof && out.error == 0) {
    ssize_t got = read_some(STDIN_FILENO, buf + len, kBlock - len);
    if (got < 0) {
      ok = false;
      eof = true;  // handle what was read, then report
    } else if (got == 0) {
      eof = true;
    } else {
      len += static_cast<size_t>(got);
    }

    // Bytes from `copy` up to the current name are copied through unchanged; they are
    // written in one piece when a demangled name interrupts them or the block ends.
    size_t copy = 0;
    size_t i = carried;
    constexpr size_t kNoName = SIZE_MAX;
    size_t start = carried != 0 ? 0 : kNoName;
    for (;;) {
      if (start == kNoName) {
        while (i < len && !kSymbolChar[static_cast<unsigned char>(buf[i])]) ++i;
        if (i == len) break;
        start = i;
      }
      size_t limit = len - start > kNameMax ? start + kNameMax : len;
      while (i < limit && kSymbolChar[static_cast<unsigned char>(buf[i])]) ++i;
      if (i == len && !eof) break;  // the name may go on in the next block

      char saved = buf[i];
      buf[i] = 0;
      if (char *text = demangle_word(options, buf + start)) {
        desmo_write(out, buf + copy, start - copy);
        if (buf[start] == '.') desmo_write(out, ".", 1);
        desmo_write(out, text, std::strlen(text));
        std::free(text);
        copy = i;
      }
      buf[i] = saved;

      // A full name buffer: the symbol character that did not fit goes out as it is.
      if (i - start == kNameMax && i < len && kSymbolChar[static_cast<unsigned char>(buf[i])]) ++i;
      start = kNoName;
    }

    if (start == kNoName) {
      desmo_write(out, buf + copy, len - copy);
      len = carried = 0;
    } else {
      desmo_write(out, buf + copy, start - copy);
      std::memmove(buf, buf + start, len - start);
      len = carried = len - start;
    }
  }
  int saved_errno = errno;
  std::free(buf);
  errno = saved_errno;
  return ok;
}
