#include "tools/strings/scan.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "support/alloc.h"
#include "support/chars.h"
#include "tools/strings/options.h"

namespace {

// ---------------------------------------------------------------------------------------
// Output. Runs are gathered here and handed to the stream in large writes; whatever is
// gathered goes out before the scanner waits for more input, so a run read from a pipe
// or a terminal shows as soon as it has ended.

class RunOutput {
 public:
  explicit RunOutput(std::FILE *out) : out_(out) {}
  RunOutput(const RunOutput &) = delete;
  RunOutput &operator=(const RunOutput &) = delete;
  ~RunOutput() { flush(); }

  void put(char c) {
    if (used_ == kSize) flush();
    buf_[used_++] = c;
  }
  void write(const void *data, size_t n) {
    if (n == 0) return;
    if (n > kSize - used_) {
      flush();
      if (n >= kSize) {
        std::fwrite(data, 1, n, out_);
        return;
      }
    }
    std::memcpy(buf_ + used_, data, n);
    used_ += n;
  }
  void text(const char *s) { write(s, std::strlen(s)); }
  void flush() {
    if (used_ != 0) std::fwrite(buf_, 1, used_, out_);
    used_ = 0;
  }
  std::FILE *stream() const { return out_; }

 private:
  static constexpr size_t kSize = 64 * 1024;
  std::FILE *out_;
  size_t used_ = 0;
  char buf_[kSize];
};

// What every printed run needs: the prefixes and the separator.
struct RunFormat {
  const char *file_name;
  size_t file_name_length;
  bool show_file_names;
  bool show_offsets;
  int radix;
  const char *separator;
  size_t separator_length;

  RunFormat(const char *name, const strings_option_state &o)
      : file_name(name),
        file_name_length(name && o.show_file_names ? std::strlen(name) : 0),
        show_file_names(o.show_file_names),
        show_offsets(o.show_offsets),
        radix(o.offset_radix),
        separator(o.separator ? o.separator : "\n"),
        separator_length(std::strlen(separator)) {}

  void prefix(RunOutput &out, file_ptr position) const {
    if (show_file_names) {
      out.write(file_name, file_name_length);
      out.write(": ", 2);
    }
    if (show_offsets) put_position(out, position);
  }
  void end(RunOutput &out) const { out.write(separator, separator_length); }

 private:
  // The position as "%7lo ", "%7lx " or "%7ld " would show it (octal and hexadecimal take
  // the value as unsigned), without a format call per run.
  void put_position(RunOutput &out, file_ptr position) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[32];
    char *end = text + sizeof text;
    char *p = end;
    *--p = ' ';
    bool negative = radix == 10 && position < 0;
    uint64_t value = static_cast<uint64_t>(position);
    if (negative) value = 0 - value;
    const unsigned base = radix == 8 || radix == 16 ? static_cast<unsigned>(radix) : 10;
    do {
      *--p = kDigits[value % base];
      value /= base;
    } while (value != 0);
    if (negative) *--p = '-';
    while (end - p < 8) *--p = ' ';
    out.write(p, static_cast<size_t>(end - p));
  }
};

// ---------------------------------------------------------------------------------------
// Input. The scanner sees a window of bytes: first the memory block, in place, then blocks
// read from the stream. When a character may continue past the end of the window the
// scanner asks for a refill, naming the first byte it still needs; those few bytes move to
// the front, so a character split by the end of one read is whole in the next window.

class ByteWindow {
 public:
  // The most bytes a refill keeps: the rest of a 32-bit character or of a UTF-8 sequence.
  static constexpr size_t kMaxKeep = 4;

  ByteWindow(const tov_byte *block, size_t length, std::FILE *stream, file_ptr position,
             size_t read_size)
      : begin_(block),
        end_(block ? block + length : block),
        base_(position),
        stream_(stream),
        read_size_(std::max<size_t>(read_size, 1)) {}
  ByteWindow(const ByteWindow &) = delete;
  ByteWindow &operator=(const ByteWindow &) = delete;
  ~ByteWindow() { std::free(owned_); }

  const tov_byte *begin() const { return begin_; }
  const tov_byte *end() const { return end_; }
  file_ptr position_of(const tov_byte *p) const { return base_ + (p - begin_); }
  // False once no refill can bring more input.
  bool has_more() const { return stream_ != nullptr; }

  // Keeps the bytes from `keep` to the end of the window, moved to its front (`keep` is
  // updated), and reads more input behind them. False when no more input came.
  bool refill(const tov_byte *&keep) {
    if (stream_ == nullptr) return false;
    size_t tail = static_cast<size_t>(end_ - keep);
    assert(tail <= kMaxKeep);
    if (owned_ == nullptr)
      owned_ = static_cast<tov_byte *>(sup::checked_malloc(read_size_ + kMaxKeep));
    base_ += keep - begin_;
    if (tail != 0) std::memmove(owned_, keep, tail);
    begin_ = owned_;
    end_ = owned_ + tail;
    keep = owned_;
    size_t got = read_some(owned_ + tail);
    if (got == 0) {
      stream_ = nullptr;  // end of input; a read error ends the scan the same way
      return false;
    }
    end_ += got;
    return true;
  }

 private:
  size_t read_some(tov_byte *to) {
    int fd = fileno(stream_);
    if (fd < 0) return std::fread(to, 1, read_size_, stream_);
    for (;;) {
      ssize_t n = ::read(fd, to, read_size_);
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
  }

  const tov_byte *begin_;
  const tov_byte *end_;
  file_ptr base_;  // file position of *begin_
  std::FILE *stream_;
  size_t read_size_;
  tov_byte *owned_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Character classes.

// The default scanner's printable set for a character value 0-255.
struct PrintableTable {
  bool printable[256];

  explicit PrintableTable(const strings_option_state &o) {
    for (unsigned c = 0; c < 256; ++c) {
      uint16_t cls = sup::char_classes[c];
      printable[c] = c == '\t' || (cls & sup::CHAR_PRINT) != 0 ||
                     (o.char_encoding == 'S' && c >= 0x80) ||
                     (o.accept_all_whitespace && (cls & sup::CHAR_SPACE) != 0);
    }
  }
};

// Bit i of the result is set when byte p[i] of 64 is printable. The set is always 0x20 to
// 0x7e, tab (or tab to carriage return with "-w") and, for 8-bit characters, 0x80 to 0xff,
// so three range tests on signed bytes cover it.
class PrintableMask {
 public:
  PrintableMask(const PrintableTable &table, const strings_option_state &o) {
#ifdef __SSE2__
    space_limit_ = _mm_set1_epi8(o.accept_all_whitespace ? '\r' + 1 : '\t' + 1);
    high_ = _mm_set1_epi8(o.char_encoding == 'S' ? static_cast<char>(0xff) : 0);
#else
    table_ = &table;
#endif
  }

  uint64_t operator()(const tov_byte *p) const {
#ifdef __SSE2__
    const __m128i below_space = _mm_set1_epi8(0x1f), delete_char = _mm_set1_epi8(0x7f);
    const __m128i before_tab = _mm_set1_epi8('\t' - 1), zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
      __m128i graphic =
          _mm_and_si128(_mm_cmpgt_epi8(v, below_space), _mm_cmpgt_epi8(delete_char, v));
      __m128i space = _mm_and_si128(_mm_cmpgt_epi8(v, before_tab), _mm_cmpgt_epi8(space_limit_, v));
      __m128i high = _mm_and_si128(_mm_cmpgt_epi8(zero, v), high_);
      __m128i all = _mm_or_si128(_mm_or_si128(graphic, space), high);
      mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(all))) << (16 * k);
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(table_->printable[p[i]]) << i;
    return mask;
#endif
  }

 private:
#ifdef __SSE2__
  __m128i space_limit_;
  __m128i high_;
#else
  const PrintableTable *table_;
#endif
};

// Bit i of the result is set when bits i-n+1 to i of `bits` are all set (1 <= n <= 64):
// the positions where a run of n printable bytes ends. Bits below 0 count as clear.
inline uint64_t run_ends(uint64_t bits, unsigned n) {
  unsigned have = 1;
  while (have < n) {
    unsigned step = std::min(have, n - have);
    bits &= bits << step;
    have += step;
  }
  return bits;
}

inline unsigned low_zero_bits(uint64_t x) { return static_cast<unsigned>(__builtin_ctzll(x)); }
inline uint64_t popcount(uint64_t x) { return static_cast<uint64_t>(__builtin_popcountll(x)); }
// The bits below bit n (0 <= n <= 64).
inline uint64_t below(unsigned n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }
inline unsigned high_zero_bits(uint64_t x) { return static_cast<unsigned>(__builtin_clzll(x)); }

// ---------------------------------------------------------------------------------------
// The default scanner over 1-byte characters. A run is a maximal sequence of printable
// bytes and is printed when it has at least min_run_length of them. Bytes are classified 64
// at a time; a run still short of the minimum when a window ends is saved in the run
// buffer (it holds fewer than min_run_length bytes), and a printed run is written straight
// from the window.

class ByteRunScanner {
 public:
  ByteRunScanner(ByteWindow &window, RunOutput &out, const RunFormat &format,
                 const PrintableTable &table, const PrintableMask &mask, uint32_t min,
                 tov_byte *run_buffer)
      : w_(window),
        out_(out),
        format_(format),
        table_(table),
        mask_(mask),
        min_(min),
        run_buffer_(run_buffer) {}

  void scan() {
    run_begin_ = print_from_ = w_.begin();
    for (;;) {
      const tov_byte *p = w_.begin(), *e = w_.end();
      for (; e - p >= 64; p += 64) chunk(p);
      for (; p < e; ++p) byte(p);
      if (printing_) {
        out_.write(print_from_, static_cast<size_t>(e - print_from_));
      } else if (count_ > 0) {
        std::memcpy(run_buffer_ + stored_, run_begin_, static_cast<size_t>(e - run_begin_));
        stored_ += static_cast<size_t>(e - run_begin_);
      }
      out_.flush();
      const tov_byte *keep = e;
      if (!w_.refill(keep)) break;
      run_begin_ = print_from_ = w_.begin();
    }
    if (printing_) format_.end(out_);
  }

 private:
  // The byte at `first` begins the run that has just reached the minimum; `stored_` bytes
  // of it come before, from earlier windows.
  void start_run(const tov_byte *first) {
    format_.prefix(out_, w_.position_of(first) - static_cast<file_ptr>(stored_));
    out_.write(run_buffer_, stored_);
    stored_ = 0;
    print_from_ = first;
    printing_ = true;
  }
  // The byte at `stop` is not printable and ends the printed run.
  void end_run(const tov_byte *stop) {
    out_.write(print_from_, static_cast<size_t>(stop - print_from_));
    format_.end(out_);
    printing_ = false;
    count_ = 0;
  }

  void byte(const tov_byte *p) {
    if (table_.printable[*p]) {
      if (!printing_) {
        if (count_ == 0) run_begin_ = p;
        if (++count_ == min_) start_run(run_begin_);
      }
    } else {
      if (printing_) end_run(p);
      count_ = 0;
      stored_ = 0;
    }
  }

  void chunk(const tov_byte *p) {
    const uint64_t m = mask_(p);
    unsigned from = 0;  // bits below it are dealt with
    for (;;) {
      if (printing_) {
        uint64_t stops = from < 64 ? ~m & (~0ULL << from) : 0;
        if (stops == 0) return;
        unsigned j = low_zero_bits(stops);
        end_run(p + j);
        from = j + 1;
        continue;
      }
      uint64_t bits = from < 64 ? m & (~0ULL << from) : 0;
      if (count_ > 0) {
        // The run carried in from before this chunk (only ever at its first bit).
        unsigned lead = bits == ~0ULL ? 64 : low_zero_bits(~bits);
        if (count_ + lead >= min_) {
          unsigned reach = static_cast<unsigned>(min_ - count_ - 1);
          start_run(run_begin_);
          from = reach + 1;
          continue;
        }
        if (lead == 64) {
          count_ += 64;
          return;
        }
        count_ = 0;
        stored_ = 0;
        bits &= ~0ULL << lead;
      }
      if (min_ <= 64 && bits != 0) {
        uint64_t reached = run_ends(bits, min_);
        if (reached != 0) {
          unsigned i = low_zero_bits(reached);
          run_begin_ = p + i + 1 - min_;
          start_run(run_begin_);
          from = i + 1;
          continue;
        }
      }
      // No run reaches the minimum in the rest of the chunk; one may go on into the next.
      unsigned tail = bits == ~0ULL ? 64 : high_zero_bits(~bits);
      if (tail != 0) {
        count_ = tail;
        run_begin_ = p + 64 - tail;
      }
      return;
    }
  }

  ByteWindow &w_;
  RunOutput &out_;
  const RunFormat &format_;
  const PrintableTable &table_;
  const PrintableMask &mask_;
  const uint64_t min_;
  tov_byte *run_buffer_;

  uint64_t count_ = 0;  // printable bytes of the run not yet printed (below the minimum)
  size_t stored_ = 0;   // of them, bytes saved in the run buffer from earlier windows
  bool printing_ = false;
  const tov_byte *run_begin_ = nullptr;   // first byte of the pending run in this window
  const tov_byte *print_from_ = nullptr;  // printing: first byte not yet written
};

// ---------------------------------------------------------------------------------------
// The default scanner over 2-byte and 4-byte characters. A character that is not printable
// ends the attempt, and the next attempt starts at its second byte, so every alignment is
// tried; a character is printable when its value is at most 255 and the byte is.

template <int Width, bool Little>
void scan_wide_runs(ByteWindow &w, RunOutput &out, const RunFormat &format,
                    const PrintableTable &table, uint32_t min, tov_byte *run_buffer) {
  uint64_t count = 0;
  bool printing = false;
  file_ptr run_start = 0;
  const tov_byte *q = w.begin();
  for (;;) {
    const tov_byte *e = w.end();
    while (e - q >= Width) {
      tov_byte c;
      bool high_clear;
      if constexpr (Width == 2) {
        c = Little ? q[0] : q[1];
        high_clear = (Little ? q[1] : q[0]) == 0;
      } else {
        c = Little ? q[0] : q[3];
        high_clear = (Little ? (q[1] | q[2] | q[3]) : (q[0] | q[1] | q[2])) == 0;
      }
      if (high_clear && table.printable[c]) {
        if (printing) {
          out.put(static_cast<char>(c));
        } else {
          if (count == 0) run_start = w.position_of(q);
          run_buffer[count++] = c;
          if (count == min) {
            format.prefix(out, run_start);
            out.write(run_buffer, min);
            printing = true;
          }
        }
        q += Width;
      } else {
        if (printing) format.end(out);
        printing = false;
        count = 0;
        q += 1;
      }
    }
    out.flush();
    if (!w.refill(q)) break;
  }
  if (printing) format.end(out);
}

// ---------------------------------------------------------------------------------------
// UTF-8 displays.

// Byte kinds of the UTF-8 scan: 0 no character of a run, 1 a one-byte character, 2 to 4 the
// lead of a sequence of that length.
struct Utf8Kinds {
  uint8_t kind[256];

  explicit Utf8Kinds(const strings_option_state &o) {
    for (unsigned c = 0; c < 256; ++c) {
      uint16_t cls = sup::char_classes[c];
      if (c == '\t' || (cls & sup::CHAR_PRINT) != 0 ||
          (o.accept_all_whitespace && (cls & sup::CHAR_SPACE) != 0))
        kind[c] = 1;
      else if (c >= 0xc0)
        kind[c] = (c & 0x20) == 0 ? 2 : (c & 0x10) == 0 ? 3 : 4;
      else
        kind[c] = 0;
    }
  }
};

// The byte classes of 64 bytes at once, for the UTF-8 scan: bit i of each mask is about
// byte p[i]. Reads 67 bytes, since a lead near the end needs the bytes after the group.
struct Utf8Group {
  uint64_t one_byte;  // one-byte characters of a run
  uint64_t lead2, lead3, lead4;
  uint64_t follow1, follow2, follow3;  // bit i: byte p[i + k] is a continuation byte

  static Utf8Group of(const tov_byte *p, const PrintableMask &one_byte_mask) {
    Utf8Group g;
    g.one_byte = one_byte_mask(p);
#ifdef __SSE2__
    g.lead2 = g.lead3 = g.lead4 = g.follow1 = g.follow2 = g.follow3 = 0;
    const __m128i c0 = _mm_set1_epi8(-65), e0 = _mm_set1_epi8(-33), f0 = _mm_set1_epi8(-17);
    const __m128i cont_limit = _mm_set1_epi8(-64), zero = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
      const tov_byte *q = p + 16 * k;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
      __m128i l2 = _mm_and_si128(_mm_cmpgt_epi8(v, c0), _mm_cmpgt_epi8(_mm_set1_epi8(-32), v));
      __m128i l3 = _mm_and_si128(_mm_cmpgt_epi8(v, e0), _mm_cmpgt_epi8(_mm_set1_epi8(-16), v));
      __m128i l4 = _mm_and_si128(_mm_cmpgt_epi8(v, f0), _mm_cmpgt_epi8(zero, v));
      const int shift = 16 * k;
      g.lead2 |= bits_of(l2) << shift;
      g.lead3 |= bits_of(l3) << shift;
      g.lead4 |= bits_of(l4) << shift;
      g.follow1 |= bits_of(_mm_cmpgt_epi8(cont_limit, load(q + 1))) << shift;
      g.follow2 |= bits_of(_mm_cmpgt_epi8(cont_limit, load(q + 2))) << shift;
      g.follow3 |= bits_of(_mm_cmpgt_epi8(cont_limit, load(q + 3))) << shift;
    }
#else
    g.lead2 = g.lead3 = g.lead4 = g.follow1 = g.follow2 = g.follow3 = 0;
    for (int i = 0; i < 64; ++i) {
      const uint64_t bit = 1ULL << i;
      if (p[i] >= 0xc0) (p[i] < 0xe0 ? g.lead2 : p[i] < 0xf0 ? g.lead3 : g.lead4) |= bit;
      if ((p[i + 1] & 0xc0) == 0x80) g.follow1 |= bit;
      if ((p[i + 2] & 0xc0) == 0x80) g.follow2 |= bit;
      if ((p[i + 3] & 0xc0) == 0x80) g.follow3 |= bit;
    }
#endif
    return g;
  }

 private:
#ifdef __SSE2__
  static __m128i load(const tov_byte *q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  }
  static uint64_t bits_of(__m128i v) {
    return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(v)));
  }
#endif
};

inline unsigned sequence_length(tov_byte lead) {
  return (lead & 0x20) == 0 ? 2 : (lead & 0x10) == 0 ? 3 : 4;
}

void put_hex_byte(RunOutput &out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.put(kDigits[(value >> 4) & 0xf]);
  out.put(kDigits[value & 0xf]);
}

void put_escape(RunOutput &out, uint32_t code, unsigned length) {
  out.put('\\');
  out.put('u');
  if (length == 4) put_hex_byte(out, (code >> 16) & 0xff);
  put_hex_byte(out, (code >> 8) & 0xff);
  put_hex_byte(out, code & 0xff);
}

unsigned show_sequence(RunOutput &out, const tov_byte *s, unicode_display mode, bool terminal) {
  unsigned length = sequence_length(s[0]);
  uint32_t code;
  if (length == 2)
    code = (s[0] & 0x1fu) << 6 | (s[1] & 0x3fu);
  else if (length == 3)
    code = (s[0] & 0x0fu) << 12 | (s[1] & 0x3fu) << 6 | (s[2] & 0x3fu);
  else
    code = (s[0] & 0x07u) << 18 | (s[1] & 0x3fu) << 12 | (s[2] & 0x3fu) << 6 | (s[3] & 0x3fu);
  switch (mode) {
    case UNICODE_LOCALE:
      out.write(s, length);
      break;
    case UNICODE_ESCAPE:
      put_escape(out, code, length);
      break;
    case UNICODE_HIGHLIGHT:
      if (terminal) out.text("\033[31;47m");
      put_escape(out, code, length);
      if (terminal) out.text("\033[0m");
      break;
    case UNICODE_HEX:
      out.write("<0x", 3);
      for (unsigned i = 0; i < length; ++i) put_hex_byte(out, s[i]);
      out.put('>');
      break;
    default:
      out.flush();
      std::fputs("ICE: unexpected unicode display type\n", stderr);
      break;
  }
  return length;
}

// The first byte from p on that has its top bit set, or e.
const tov_byte *skip_seven_bit(const tov_byte *p, const tov_byte *e) {
#ifdef __SSE2__
  for (; e - p >= 16; p += 16) {
    int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    if (high != 0) return p + __builtin_ctz(static_cast<unsigned>(high));
  }
#endif
  while (p < e && *p < 0x80) ++p;
  return p;
}

// Writes characters of a run: one-byte characters as they are, sequences in the display.
void show_run_bytes(RunOutput &out, const tov_byte *p, size_t n, unicode_display mode,
                    bool terminal) {
  if (mode == UNICODE_LOCALE) {
    out.write(p, n);
    return;
  }
  const tov_byte *e = p + n;
  while (p < e) {
    const tov_byte *text = p;
    p = skip_seven_bit(p, e);
    out.write(text, static_cast<size_t>(p - text));
    if (p < e) p += show_sequence(out, p, mode, terminal);
  }
}

// A well-formed sequence is one character of a run (or, with the invalid display, ends the
// run and is skipped), and a lead byte without its continuation bytes ends the run and is
// dropped, the bytes after it examined again. Since continuation bytes are never leads nor
// one-byte characters, each byte's part follows from the bytes around it alone: it starts a
// character, it continues the sequence of a whole lead before it, or it ends the run. So
// bytes are classified 64 at a time and runs found between the bytes that end them; bytes
// too near the end of the window for a whole group are taken one at a time. A printed run
// is shown from the window when it ends or the window does; a run short of the minimum
// when the window ends is saved in the run buffer (at most 4 bytes per character), so a
// memory block alone, scanned in place, needs none.
class Utf8RunScanner {
 public:
  // Bytes after a group that its classification reads.
  static constexpr size_t kGroupReach = 3;

  Utf8RunScanner(ByteWindow &window, RunOutput &out, const RunFormat &format,
                 const Utf8Kinds &kinds, unicode_display mode, uint32_t min, tov_byte *run_buffer)
      : w_(window),
        out_(out),
        format_(format),
        kinds_(kinds),
        mode_(mode),
        invalid_(mode == UNICODE_INVALID),
        terminal_(isatty(fileno(out.stream())) != 0),
        min_(min),
        run_buffer_(run_buffer),
        seven_bit_(seven_bit_options()),
        one_byte_table_(seven_bit_),
        one_byte_mask_(one_byte_table_, seven_bit_) {}

  void scan() {
    const tov_byte *q = w_.begin();
    run_begin_ = print_from_ = q;
    bool more = w_.has_more();
    for (;;) {
      const tov_byte *e = w_.end();
      uint64_t carry = 0;  // bytes after the last group that continue a sequence in it
      while (static_cast<size_t>(e - q) >= 64 + kGroupReach) {
        carry = group(q, carry);
        q += 64;
      }
      q += carry == 0 ? 0 : low_zero_bits(~carry);
      // Scan while a whole sequence is surely in the window, or to its end once input ends.
      const size_t need = more ? ByteWindow::kMaxKeep : 1;
      while (static_cast<size_t>(e - q) >= need) q = byte(q, e);
      if (printing_) {
        show(print_from_, q);
        print_from_ = q;
      }
      if (!more) break;
      if (!printing_ && count_ > 0) {
        std::memcpy(run_buffer_ + stored_, run_begin_, static_cast<size_t>(q - run_begin_));
        stored_ += static_cast<size_t>(q - run_begin_);
      }
      out_.flush();
      more = w_.refill(q);
      run_begin_ = print_from_ = q;
    }
    if (printing_) format_.end(out_);
  }

 private:
  static strings_option_state seven_bit_options() {
    strings_option_state o;
    o.char_encoding = 's';
    o.accept_all_whitespace = strings_options.accept_all_whitespace;
    return o;
  }

  void show(const tov_byte *from, const tov_byte *to) {
    show_run_bytes(out_, from, static_cast<size_t>(to - from), mode_, terminal_);
  }
  // The character at `first` begins the run that has just reached the minimum; `stored_`
  // bytes of it come before, from earlier windows.
  void start_run(const tov_byte *first) {
    format_.prefix(out_, w_.position_of(first) - static_cast<file_ptr>(stored_));
    show_run_bytes(out_, run_buffer_, stored_, mode_, terminal_);
    stored_ = 0;
    print_from_ = first;
    printing_ = true;
  }
  // The byte at `stop` ends the run.
  void end_run(const tov_byte *stop) {
    if (printing_) {
      show(print_from_, stop);
      format_.end(out_);
      printing_ = false;
    }
    count_ = 0;
    stored_ = 0;
  }

  // One group of 64 bytes at p; `carry` marks its first bytes that continue a sequence of
  // the group before. Returns the same for the next group.
  uint64_t group(const tov_byte *p, uint64_t carry) {
    const Utf8Group g = Utf8Group::of(p, one_byte_mask_);
    const uint64_t whole2 = g.lead2 & g.follow1;
    const uint64_t whole3 = g.lead3 & g.follow1 & g.follow2;
    const uint64_t whole4 = g.lead4 & g.follow1 & g.follow2 & g.follow3;
    const uint64_t whole = whole2 | whole3 | whole4, long_ones = whole3 | whole4;
    const uint64_t inside = whole << 1 | long_ones << 2 | whole4 << 3 | carry;
    const uint64_t starts = invalid_ ? g.one_byte : g.one_byte | whole;
    const uint64_t stops = ~(starts | inside);

    unsigned from = 0;  // bits below it are dealt with
    while (from < 64) {
      const uint64_t rest = ~0ULL << from;
      const uint64_t next_stop = stops & rest;
      if (printing_) {
        if (next_stop == 0) break;
        unsigned j = low_zero_bits(next_stop);
        end_run(p + j);
        from = j + 1;
        continue;
      }
      if (count_ > 0) {
        // The run carried in from before this group (only ever at its first bit).
        const unsigned end = next_stop == 0 ? 64 : low_zero_bits(next_stop);
        const uint64_t n = popcount(starts & below(end));
        if (count_ + n >= min_) {
          start_run(run_begin_);
          from = end;
          continue;
        }
        if (end == 64) {
          count_ += n;
          break;
        }
        end_run(p + end);
        from = end + 1;
        continue;
      }
      // Only a stretch of at least min_run_length bytes that end no run can hold a run
      // long enough; look at the characters of those alone.
      if (min_ <= 64) {
        uint64_t candidates = run_ends(~stops & rest, static_cast<unsigned>(min_));
        bool reached = false;
        while (candidates != 0) {
          const unsigned i = low_zero_bits(candidates);
          const uint64_t stops_before = stops & rest & below(i);
          const unsigned begin = stops_before == 0 ? from : 64 - high_zero_bits(stops_before);
          const uint64_t stops_after = stops & (~0ULL << i);
          const unsigned end = stops_after == 0 ? 64 : low_zero_bits(stops_after);
          const uint64_t chars = starts & ~below(begin) & below(end);
          if (popcount(chars) >= min_) {
            run_begin_ = p + low_zero_bits(chars);
            start_run(run_begin_);
            from = end;
            reached = true;
            break;
          }
          candidates = end == 64 ? 0 : candidates & (~0ULL << end);
        }
        if (reached) continue;
      }
      // No run reaches the minimum in the rest of the group; the last one may go on into
      // the next.
      const uint64_t last_stops = stops & rest;
      const unsigned begin = last_stops == 0 ? from : 64 - high_zero_bits(last_stops);
      const uint64_t chars = begin == 64 ? 0 : starts & (~0ULL << begin);
      if (chars != 0) {
        count_ = popcount(chars);
        run_begin_ = p + low_zero_bits(chars);
      }
      break;
    }
    return whole >> 63 | long_ones >> 62 | whole4 >> 61;
  }

  // One byte at q (fewer than a group's bytes are left before e); returns the next one.
  const tov_byte *byte(const tov_byte *q, const tov_byte *e) {
    const unsigned kind = kinds_.kind[*q];
    unsigned length = 1;
    bool character = kind == 1;
    if (kind > 1) {
      bool whole = static_cast<size_t>(e - q) >= kind;
      for (unsigned i = 1; whole && i < kind; ++i) whole = (q[i] & 0xc0) == 0x80;
      if (whole) {
        length = kind;
        character = !invalid_;
      }
    }
    if (!character) {
      end_run(q);
    } else if (!printing_) {
      if (count_ == 0) run_begin_ = q;
      if (++count_ == min_) start_run(run_begin_);
    }
    return q + length;
  }

  ByteWindow &w_;
  RunOutput &out_;
  const RunFormat &format_;
  const Utf8Kinds &kinds_;
  const unicode_display mode_;
  const bool invalid_;
  const bool terminal_;
  const uint64_t min_;
  tov_byte *run_buffer_;
  const strings_option_state seven_bit_;
  const PrintableTable one_byte_table_;
  const PrintableMask one_byte_mask_;

  uint64_t count_ = 0;  // characters of the run not yet printed (below the minimum)
  size_t stored_ = 0;   // bytes of them saved in the run buffer from earlier windows
  bool printing_ = false;
  const tov_byte *run_begin_ = nullptr;   // first byte of the pending run in this window
  const tov_byte *print_from_ = nullptr;  // printing: first byte not yet shown
};

// The run buffer of a scan: `count` characters of up to `width` bytes each, and a NUL.
// Sized in 64 bits so a minimum of 2^30 or more cannot wrap it.
tov_byte *run_buffer_for(uint32_t count, unsigned width) {
  uint64_t size = static_cast<uint64_t>(count) * width + 1;
  if (size > SIZE_MAX) sup::report_alloc_failure(SIZE_MAX);
  return static_cast<tov_byte *>(sup::checked_malloc(static_cast<size_t>(size)));
}

void scan_default(std::FILE *out_stream, const RunFormat &format, std::FILE *stream,
                  file_ptr position, const tov_byte *block, size_t length, size_t read_size) {
  const strings_option_state &o = strings_options;
  tov_byte *run_buffer = run_buffer_for(o.min_run_length, 1);
  {
    RunOutput out(out_stream);
    ByteWindow window(block, length, stream, position, read_size);
    PrintableTable table(o);
    const bool little = o.char_encoding == 'l' || o.char_encoding == 'L';
    switch (o.char_width) {
      case 2:
        if (little)
          scan_wide_runs<2, true>(window, out, format, table, o.min_run_length, run_buffer);
        else
          scan_wide_runs<2, false>(window, out, format, table, o.min_run_length, run_buffer);
        break;
      case 4:
        if (little)
          scan_wide_runs<4, true>(window, out, format, table, o.min_run_length, run_buffer);
        else
          scan_wide_runs<4, false>(window, out, format, table, o.min_run_length, run_buffer);
        break;
      default: {
        PrintableMask mask(table, o);
        ByteRunScanner(window, out, format, table, mask, o.min_run_length, run_buffer).scan();
        break;
      }
    }
  }
  std::free(run_buffer);
}

}  // namespace

void scan_printable_runs_to(std::FILE *out_stream, const char *file_name, std::FILE *stream,
                            file_ptr position, const tov_byte *block, size_t length,
                            size_t read_size) {
  const strings_option_state &o = strings_options;
  RunFormat format(file_name, o);
  if (block == nullptr) length = 0;
  if (o.utf8_mode == UNICODE_DEFAULT) {
    scan_default(out_stream, format, stream, position, block, length, read_size);
    return;
  }
  const bool bytes_of_utf8 = file_name != nullptr && o.char_encoding == 'S' && o.char_width == 1;
  Utf8Kinds kinds(o);
  if (block != nullptr) {
    if (bytes_of_utf8) {
      RunOutput out(out_stream);
      ByteWindow window(block, length, nullptr, position, read_size);
      Utf8RunScanner(window, out, format, kinds, o.utf8_mode, o.min_run_length, nullptr).scan();
    } else {
      std::fflush(out_stream);
      std::fputs("ICE: bad arguments to print_unicode_buffer\n", stderr);
    }
  }
  if (stream != nullptr) {
    if (bytes_of_utf8) {
      tov_byte *run_buffer = run_buffer_for(o.min_run_length, 4);
      {
        RunOutput out(out_stream);
        ByteWindow window(nullptr, 0, stream, position + static_cast<file_ptr>(length), read_size);
        Utf8RunScanner(window, out, format, kinds, o.utf8_mode, o.min_run_length, run_buffer)
            .scan();
      }
      std::free(run_buffer);
    } else {
      std::fflush(out_stream);
      std::fputs("ICE: bad arguments to print_unicode_stream\n", stderr);
    }
  }
}

void scan_printable_runs(const char *file_name, std::FILE *stream, file_ptr position,
                         int32_t length, const char *buffer) {
  scan_printable_runs_to(stdout, file_name, stream, position,
                         reinterpret_cast<const tov_byte *>(buffer),
                         length > 0 ? static_cast<size_t>(length) : 0);
}

unsigned show_utf8_sequence(const tov_byte *sequence) {
  RunOutput out(stdout);
  return show_sequence(out, sequence, strings_options.utf8_mode, isatty(1) != 0);
}
