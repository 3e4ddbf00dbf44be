#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "demangle/demangle.h"
#include "support/alloc.h"
#include "tools/desmo/desmo.h"
#include "tools/zecomm/filter-io.h"

namespace {

// A name holds at most this many characters; one more symbol character is copied through
// on its own and the rest starts a new name.
constexpr size_t kNameMax = 32766;
// Input is read in blocks; an unfinished name is moved to the front before the next read,
// so a block always has room for new bytes behind it.
constexpr size_t kBlock = 256 * 1024;
static_assert(kBlock > 2 * kNameMax);
// The scans read whole 64-byte groups, up to 63 bytes past the end of a block.
constexpr size_t kScanPad = 64;

// Letters, digits, '_', '$' and '.', whatever the locale says.
constexpr std::array<bool, 256> kSymbolChar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  t['_'] = t['$'] = t['.'] = true;
  return t;
}();

bool is_symbol_char(char c) { return kSymbolChar[static_cast<unsigned char>(c)]; }

// The bytes of a group of 64 as two bit sets (bit k for byte k): the symbol characters, and
// those among them that can begin a name that might decode, '_', '.' and '$'. Computed a
// whole group at a time, so finding where words start costs no branch per byte or per word.
struct group_masks {
  uint64_t symbol;
  uint64_t lead;
};

#if defined(__SSE2__)
inline group_masks classify_group(const char *p) {
  // x - lo < n (unsigned) as a signed compare of x - lo - 128 with n - 128.
  auto in_range = [](__m128i x, char lo, int n) {
    __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(0x80 + n)));
  };
  group_masks m{0, 0};
  for (int part = 0; part < 4; ++part) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * part));
    __m128i alnum =
        _mm_or_si128(in_range(v, '0', 10), in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26));
    __m128i lead = _mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('_')),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('$')), _mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
    uint64_t sym = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(alnum, lead)));
    uint64_t led = static_cast<uint32_t>(_mm_movemask_epi8(lead));
    m.symbol |= sym << (16 * part);
    m.lead |= led << (16 * part);
  }
  return m;
}
#else
inline group_masks classify_group(const char *p) {
  group_masks m{0, 0};
  for (int k = 0; k < 64; ++k) {
    char c = p[k];
    if (is_symbol_char(c)) m.symbol |= uint64_t{1} << k;
    if (c == '_' || c == '.' || c == '$') m.lead |= uint64_t{1} << k;
  }
  return m;
}
#endif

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

// The standard-input filter over one block buffer. Bytes are copied through in spans
// [copy_, name start); a span is written when a demangled name interrupts it or the block
// ends, so plain text costs one write per block.
class filter {
 public:
  filter(const desmo_options &options, desmo_output &out)
      : options_(options),
        out_(out),
        // Unless Ada or bare C++ types are asked for, every name that can decode starts with
        // '_', after the '.' or '$' that may precede it.
        needs_lead_(!demangle_name_might_decode("", options.demangle_options)),
        // Zeroed once, so every byte the group scans look at past the data is defined.
        buf_(static_cast<char *>(sup::checked_calloc(kBlock + kScanPad, 1))) {}
  ~filter() { std::free(buf_); }

  // Output is flushed when its buffer fills, at the end, and whenever the next read would
  // wait: a reader at the other end of a pipe gets every line whose input has arrived, and
  // a writer that waits for an answer before it writes more is never kept waiting.
  bool run() {
    bool ok = true;
    while (!eof_ && out_.error == 0) {
      if (!tool_input_waiting(STDIN_FILENO) && fflush_unlocked(out_.stream) != 0 && out_.error == 0)
        out_.error = errno != 0 ? errno : EIO;
      ssize_t got = read_some(STDIN_FILENO, buf_ + len_, kBlock - len_);
      if (got < 0) {
        ok = false;
        read_errno_ = errno;
        eof_ = true;  // handle what was read, then report
      } else if (got == 0) {
        eof_ = true;
      } else {
        len_ += static_cast<size_t>(got);
      }
      scan_block();
    }
    return ok;
  }

  int read_errno() const { return read_errno_; }

 private:
  // Handles the block; leaves an unfinished name at the front of the buffer.
  void scan_block() {
    copy_ = 0;
    size_t i = 0;
    size_t carry_from = kNone;
    if (carried_ != 0) {
      i = handle_run(0, carried_, carry_from);
    }
    while (carry_from == kNone && i < len_) {
      size_t s = find_run(i);
      if (s == len_) break;
      i = handle_run(s, s, carry_from);
    }
    if (carry_from == kNone) {
      desmo_write(out_, buf_ + copy_, len_ - copy_);
      len_ = carried_ = 0;
    } else {
      desmo_write(out_, buf_ + copy_, carry_from - copy_);
      std::memmove(buf_, buf_ + carry_from, len_ - carry_from);
      len_ = carried_ = len_ - carry_from;
    }
  }

  // From i, where no run is under way, the start of the next run that needs a closer look:
  // one whose first byte can lead a decodable name, one that grows longer than a name, or
  // one that reaches the end of the block. len_ when there is none.
  size_t find_run(size_t i) const {
    uint64_t prev_symbol = 0;  // the top bit of the previous group
    size_t last_start = i;
    for (size_t base = i; base < len_; base += 64) {
      group_masks m = classify_group(buf_ + base);
      if (len_ - base < 64) {
        uint64_t valid = (uint64_t{1} << (len_ - base)) - 1;
        m.symbol &= valid;
        m.lead &= valid;
      }
      uint64_t starts = m.symbol & ~((m.symbol << 1) | prev_symbol);
      if (!needs_lead_) {
        if (starts != 0) return base + static_cast<size_t>(__builtin_ctzll(starts));
      } else {
        for (uint64_t lead = starts & m.lead; lead != 0; lead &= lead - 1) {
          size_t k = base + static_cast<size_t>(__builtin_ctzll(lead));
          if (might_decode_at(k)) return k;
        }
      }
      if (starts != 0) last_start = base + 63 - static_cast<size_t>(__builtin_clzll(starts));
      prev_symbol = m.symbol >> 63;
      if (prev_symbol != 0 && base + 64 - last_start > kNameMax) return last_start;
    }
    if (is_symbol_char(buf_[len_ - 1])) return last_start;
    return len_;
  }

  // Whether the run starting at k may hold a name that decodes, judged by its first bytes
  // before its end is known: the prefixes that can decode consist of symbol characters
  // only, so the byte that ends the run stops the comparison as its NUL would. (Past the data
  // the zeroed or stale padding can only make the answer yes; the exact check follows.)
  bool might_decode_at(size_t k) const {
    const char *p = buf_ + k;
    if (*p == '.' || *p == '$') ++p;
    if (options_.strip_underscore && *p == '_') ++p;
    return demangle_name_might_decode(p, options_.demangle_options);
  }

  // The end of the run that goes on at i: the first byte from i on that is no symbol
  // character, or len_.
  size_t run_end(size_t i) const {
    for (size_t base = i; base < len_; base += 64) {
      uint64_t others = ~classify_group(buf_ + base).symbol;
      if (others != 0) return std::min(len_, base + static_cast<size_t>(__builtin_ctzll(others)));
    }
    return len_;
  }

  // The run of symbol characters starting at s, whose first `scanned - s` bytes are known to
  // be symbol characters: cut into names, each demangled or left to be copied. Returns where
  // the run ends, or sets carry_from to the start of a name that may go on in the next block.
  size_t handle_run(size_t s, size_t scanned, size_t &carry_from) {
    size_t end = run_end(scanned);
    for (;;) {
      size_t stop = std::min(end, s + kNameMax);
      if (stop == len_ && !eof_) {
        carry_from = s;
        return len_;
      }
      handle_name(s, stop);
      if (stop == end) return end;
      // A full name: the symbol character that did not fit goes out as it is.
      s = stop + 1;
      if (s == end) return end;
    }
  }

  void handle_name(size_t start, size_t stop) {
    char first = buf_[start];
    if (needs_lead_ && first != '_' && first != '.' && first != '$') return;
    char saved = buf_[stop];
    buf_[stop] = 0;
    if (char *text = demangle_word(options_, buf_ + start)) {
      desmo_write(out_, buf_ + copy_, start - copy_);
      if (first == '.') desmo_write(out_, ".", 1);
      desmo_write(out_, text, std::strlen(text));
      std::free(text);
      copy_ = stop;
    }
    buf_[stop] = saved;
  }

  static constexpr size_t kNone = SIZE_MAX;

  const desmo_options &options_;
  desmo_output &out_;
  const bool needs_lead_;
  char *buf_;
  size_t len_ = 0;      // bytes in buf_
  size_t carried_ = 0;  // symbol characters at the front of buf_ left from the last block
  size_t copy_ = 0;     // start of the bytes not yet written
  bool eof_ = false;
  int read_errno_ = 0;
};

}  // namespace

void desmo_write(desmo_output &out, const char *text, size_t n) {
  while (n != 0) {
    size_t part = n;
    const void *nl = nullptr;
    if (out.flush_each_line && (nl = std::memchr(text, '\n', n)) != nullptr)
      part = static_cast<const char *>(nl) - text + 1;
    if (fwrite_unlocked(text, 1, part, out.stream) != part ||
        (nl && fflush_unlocked(out.stream) != 0)) {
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
  // The filter flushes before it waits for input instead of after every line.
  out.flush_each_line = false;
  tool_enlarge_output_pipe(fileno(out.stream), 1024 * 1024);
  bool ok;
  int err;
  {
    filter f(options, out);
    ok = f.run();
    err = f.read_errno();
  }
  if (!ok) errno = err;
  return ok;
}
