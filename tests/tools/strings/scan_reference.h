/*
 * Turns a byte string into the exact text a strings run should print for it, so that another
 * scanner's output can be compared byte for byte. reference() is the entry point: with the default
 * display it decodes fixed-width characters through RefStream, with another display it walks UTF-8
 * sequences by index. Both paths hold characters back until the minimum run length is reached,
 * then write the prefix, the held text and whatever follows through RefPrinter. The start position
 * is just added to the offsets shown.
 */
#pragma once
// A plain scanner for printable runs, one character at a time from a stream with a pushback
// area, written for clarity alone: the tests and the fuzz target compare the block-reading
// scanner with it. Output goes to a string; the file name shown is "name".

#include <cstdio>
#include <string>
#include <vector>

#include "tools/strings/options.h"

namespace scan_reference {

class RefStream {
 public:
  explicit RefStream(const std::string &data) : data_(data) {}
  int get() {
    if (!pending_.empty()) {
      int b = pending_.front();
      pending_.erase(pending_.begin());
      return b;
    }
    if (pos_ < data_.size()) return static_cast<unsigned char>(data_[pos_++]);
    return EOF;
  }
  // Puts the bytes in front of what is already pending, in order, so get() hands them out first
  // and the input order is kept after repeated rejections.
  void push_back(const std::vector<int> &bytes) {
    pending_.insert(pending_.begin(), bytes.begin(), bytes.end());
  }

 private:
  // A reference, not a copy: the string given to the constructor must outlive the stream.
  const std::string &data_;
  size_t pos_ = 0;
  std::vector<int> pending_;
};

struct RefPrinter {
  const strings_option_state &o;
  const char *name;
  std::string out;

  void prefix(long position) {
    if (o.show_file_names) out += std::string(name) + ": ";
    if (o.show_offsets) {
      char text[40];
      const char *f = o.offset_radix == 8 ? "%7lo " : o.offset_radix == 16 ? "%7lx " : "%7ld ";
      std::snprintf(text, sizeof text, f, position);
      out += text;
    }
  }
  // A null separator means a newline, while an empty one writes nothing and lets runs join.
  void end() { out += o.separator ? o.separator : "\n"; }
};

inline bool ref_printable(const strings_option_state &o, unsigned long c) {
  // A 16- or 32-bit value above 255 ends a run even if its low byte is printable: 0x0141 is not
  // 'A'.
  if (c > 255) return false;
  return c == '\t' || (c >= 0x20 && c <= 0x7e) || (o.char_encoding == 'S' && c >= 0x80) ||
         (o.accept_all_whitespace && ((c >= 9 && c <= 13) || c == ' '));
}

inline std::string ref_default(const strings_option_state &o, const std::string &data,
                               long position) {
  RefPrinter p{o, "name"};
  RefStream in(data);
  const int w = o.char_width;
  bool done = false;
  // Reads one character; false at the end of input.
  std::vector<int> bytes;
  auto read_char = [&](unsigned long &value) {
    bytes.clear();
    value = 0;
    for (int k = 0; k < w; ++k) {
      int b = in.get();
      // A character cut short by the end of the input is dropped, along with the bytes read for
      // it.
      if (b == EOF) return false;
      bytes.push_back(b);
      value = value * 256 + static_cast<unsigned>(b);
      ++position;
    }
    // The bytes were gathered high byte first, so little-endian forms are swapped: 41 00 gives
    // 0x4100, then 0x0041.
    if (o.char_encoding == 'l') value = (value & 0xff) << 8 | (value >> 8);
    if (o.char_encoding == 'L')
      value = (value & 0xff) << 24 | (value & 0xff00) << 8 | (value >> 8 & 0xff00) | value >> 24;
    return true;
  };
  auto take_back = [&] {
    // Only the first byte of a rejected character is used up. With two-byte characters, one
    // rejected at 10 has moved position to 12; it goes back to 11 and the next attempt starts
    // there. With one-byte characters nothing goes back.
    in.push_back(std::vector<int>(bytes.begin() + 1, bytes.end()));
    position -= w - 1;
  };
  while (!done) {
    long start = position;
    std::string run;
    unsigned long value;
    bool printing = false;
    for (;;) {
      if (!read_char(value)) {
        done = true;
        break;
      }
      if (!ref_printable(o, value)) {
        take_back();
        break;
      }
      run += static_cast<char>(value);
      if (run.size() == o.min_run_length) {
        printing = true;
        break;
      }
    }
    if (!printing) continue;
    p.prefix(start);
    p.out += run;
    for (;;) {
      if (!read_char(value)) {
        done = true;
        break;
      }
      if (!ref_printable(o, value)) {
        take_back();
        break;
      }
      p.out += static_cast<char>(value);
    }
    p.end();
  }
  return p.out;
}

inline std::string ref_show(const strings_option_state &o, const unsigned char *s, unsigned len) {
  unsigned long cp = len == 2   ? (s[0] & 0x1fu) << 6 | (s[1] & 0x3fu)
                     : len == 3 ? (s[0] & 0x0fu) << 12 | (s[1] & 0x3fu) << 6 | (s[2] & 0x3fu)
                                : (s[0] & 0x07u) << 18 | (s[1] & 0x3fu) << 12 |
                                      (s[2] & 0x3fu) << 6 | (s[3] & 0x3fu);
  char text[40];
  switch (o.utf8_mode) {
    case UNICODE_LOCALE:
      return std::string(reinterpret_cast<const char *>(s), len);
    case UNICODE_ESCAPE:
    case UNICODE_HIGHLIGHT:  // never a terminal here
      if (len == 4)
        std::snprintf(text, sizeof text, "\\u%02lx%02lx%02lx", cp >> 16 & 0xff, cp >> 8 & 0xff,
                      cp & 0xff);
      else
        std::snprintf(text, sizeof text, "\\u%02lx%02lx", cp >> 8 & 0xff, cp & 0xff);
      return text;
    case UNICODE_HEX: {
      std::string r = "<0x";
      for (unsigned i = 0; i < len; ++i) {
        std::snprintf(text, sizeof text, "%02x", s[i]);
        r += text;
      }
      return r + ">";
    }
    default:
      return "";
  }
}

inline std::string ref_utf8(const strings_option_state &o, const std::string &data, long position) {
  RefPrinter p{o, "name"};
  const auto *d = reinterpret_cast<const unsigned char *>(data.data());
  size_t n = data.size(), i = 0;
  auto one_byte = [&](unsigned char b) {
    return b == '\t' || (b >= 0x20 && b <= 0x7e) ||
           (o.accept_all_whitespace && ((b >= 9 && b <= 13) || b == ' '));
  };
  size_t count = 0;
  long start = 0;
  std::vector<std::string> chars;
  bool printing = false;
  while (i < n) {
    unsigned char b = d[i];
    unsigned len = 0;  // 0: no character of a run
    size_t skip = 1;
    if (one_byte(b)) {
      len = 1;
    } else if (b >= 0xc0) {
      // Lead bytes c0-df ask for 2 bytes, e0-ef for 3 and f0-ff for 4. Overlong forms such as c0
      // 80 pass, since just the continuation bits are tested.
      unsigned want = (b & 0x20) == 0 ? 2 : (b & 0x10) == 0 ? 3 : 4;
      bool whole = i + want <= n;
      // The length test comes first and whole stops the loop, so d is not read past its end.
      for (unsigned k = 1; whole && k < want; ++k) whole = (d[i + k] & 0xc0) == 0x80;
      if (whole) {
        if (o.utf8_mode == UNICODE_INVALID)
          skip = want;
        else
          len = want;
      }
    }
    if (len == 0) {
      if (printing) p.end();
      printing = false;
      count = 0;
      chars.clear();
      i += skip;
      continue;
    }
    std::string shown = len == 1 ? std::string(1, static_cast<char>(b)) : ref_show(o, d + i, len);
    if (printing) {
      p.out += shown;
    } else {
      if (count == 0) start = position + static_cast<long>(i);
      chars.push_back(shown);
      // count goes up by one per character, however many bytes it has or its shown form takes.
      if (++count == o.min_run_length) {
        p.prefix(start);
        for (auto &c : chars) p.out += c;
        chars.clear();
        printing = true;
      }
    }
    i += len;
  }
  if (printing) p.end();
  return p.out;
}

inline std::string reference(const strings_option_state &o, const std::string &data,
                             long position) {
  return o.utf8_mode == UNICODE_DEFAULT ? ref_default(o, data, position)
                                        : ref_utf8(o, data, position);
}

}  // namespace scan_reference
