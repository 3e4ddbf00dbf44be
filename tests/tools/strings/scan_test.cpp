// The block-reading run scanner against a plain per-character scanner written here, over
// random inputs, every encoding and display, and reads that end at every few bytes.

#include "tools/strings/scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/strings/options.h"

namespace {

// ---------------------------------------------------------------------------------------
// The reference: one character at a time from a stream with a pushback area.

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
  void push_back(const std::vector<int> &bytes) {
    pending_.insert(pending_.begin(), bytes.begin(), bytes.end());
  }

 private:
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
  void end() { out += o.separator ? o.separator : "\n"; }
};

bool ref_printable(const strings_option_state &o, unsigned long c) {
  if (c > 255) return false;
  return c == '\t' || (c >= 0x20 && c <= 0x7e) || (o.char_encoding == 'S' && c >= 0x80) ||
         (o.accept_all_whitespace && ((c >= 9 && c <= 13) || c == ' '));
}

std::string ref_default(const strings_option_state &o, const std::string &data, long position) {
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
      if (b == EOF) return false;
      bytes.push_back(b);
      value = value * 256 + static_cast<unsigned>(b);
      ++position;
    }
    if (o.char_encoding == 'l') value = (value & 0xff) << 8 | (value >> 8);
    if (o.char_encoding == 'L')
      value = (value & 0xff) << 24 | (value & 0xff00) << 8 | (value >> 8 & 0xff00) | value >> 24;
    return true;
  };
  auto take_back = [&] {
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

std::string ref_show(const strings_option_state &o, const unsigned char *s, unsigned len) {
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

std::string ref_utf8(const strings_option_state &o, const std::string &data, long position) {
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
      unsigned want = (b & 0x20) == 0 ? 2 : (b & 0x10) == 0 ? 3 : 4;
      bool whole = i + want <= n;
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

std::string reference(const strings_option_state &o, const std::string &data, long position) {
  return o.utf8_mode == UNICODE_DEFAULT ? ref_default(o, data, position)
                                        : ref_utf8(o, data, position);
}

// ---------------------------------------------------------------------------------------
// Driving the scanner.

enum class Feed { kStream, kFile, kBlock, kBlockThenStream };

std::string scan(const std::string &data, long position, Feed feed, size_t read_size) {
  char *out_text = nullptr;
  size_t out_size = 0;
  std::FILE *out = open_memstream(&out_text, &out_size);
  EXPECT_NE(out, nullptr);
  const auto *bytes = reinterpret_cast<const tov_byte *>(data.data());
  std::FILE *in = nullptr;
  size_t split = feed == Feed::kBlockThenStream ? data.size() / 3 : data.size();
  if (feed == Feed::kFile) {
    in = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), in);
    std::fflush(in);
    std::rewind(in);
  } else if (feed == Feed::kStream || feed == Feed::kBlockThenStream) {
    std::string rest = feed == Feed::kStream ? data : data.substr(split);
    if (rest.empty())
      in = std::fopen("/dev/null", "r");
    else
      in = fmemopen(const_cast<char *>(data.data() + (data.size() - rest.size())), rest.size(), "r");
  }
  if (feed == Feed::kStream || feed == Feed::kFile)
    scan_printable_runs_to(out, "name", in, position, nullptr, 0, read_size);
  else if (feed == Feed::kBlock)
    scan_printable_runs_to(out, "name", nullptr, position, bytes, data.size(), read_size);
  else
    scan_printable_runs_to(out, "name", in, position, bytes, split, read_size);
  if (in) std::fclose(in);
  std::fclose(out);
  std::string result(out_text, out_size);
  std::free(out_text);
  return result;
}

// Random input that holds what every encoding and display finds interesting: text, NULs,
// 8-bit bytes, white space, UTF-8 sequences (whole and broken) and 16/32-bit characters.
std::string random_input(std::mt19937 &rng, size_t length) {
  static const std::string kPieces[] = {
      "a", "bc", "defg", "hello world", "\t", "\n", "\r\v\f", " ", std::string(1, '\0'),
      std::string(3, '\0'), "\x7f", "\x80", "\xbf", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "\xc3", "\xe2\x82", "\xf0\x9f", "\xff", "\xc0\x80",
      std::string("a\0b\0c\0d\0e\0", 10), std::string("\0x\0y\0z\0w", 8),
      std::string("q\0\0\0r\0\0\0s\0\0\0t\0\0\0", 16), std::string("\0\0\0u\0\0\0v\0\0\0w", 12),
      std::string("\x01\0", 2), std::string("\0\xe9", 2)};
  std::string s;
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> kind(0, 9), byte(0, 255), longrun(1, 150);
  while (s.size() < length) {
    int k = kind(rng);
    if (k == 0)
      s += static_cast<char>(byte(rng));
    else if (k == 1)
      s += std::string(static_cast<size_t>(longrun(rng)), static_cast<char>('A' + byte(rng) % 26));
    else
      s += kPieces[pick(rng)];
  }
  s.resize(length);
  return s;
}

struct OptionCase {
  char encoding;
  unicode_display mode;
  uint32_t min;
  bool whitespace;
  bool offsets_and_names;
};

strings_option_state options_for(const OptionCase &c) {
  strings_option_state o;
  o.char_encoding = c.mode == UNICODE_DEFAULT ? c.encoding : 'S';
  o.char_width = o.char_encoding == 'b' || o.char_encoding == 'l'   ? 2
                 : o.char_encoding == 'B' || o.char_encoding == 'L' ? 4
                                                                    : 1;
  o.utf8_mode = c.mode;
  o.min_run_length = c.min;
  o.accept_all_whitespace = c.whitespace;
  o.show_offsets = c.offsets_and_names;
  o.show_file_names = c.offsets_and_names;
  o.offset_radix = c.min % 3 == 0 ? 8 : c.min % 3 == 1 ? 16 : 10;
  return o;
}

std::vector<OptionCase> all_option_cases() {
  std::vector<OptionCase> cases;
  const char kEncodings[] = {'s', 'S', 'b', 'l', 'B', 'L'};
  const unicode_display kModes[] = {UNICODE_LOCALE, UNICODE_ESCAPE, UNICODE_HEX, UNICODE_INVALID};
  const uint32_t kMins[] = {1, 2, 3, 4, 7, 63, 64, 65, 130};
  for (uint32_t min : kMins) {
    for (bool ws : {false, true}) {
      bool prefixes = min <= 4 || min == 64;
      for (char e : kEncodings) cases.push_back({e, UNICODE_DEFAULT, min, ws, prefixes});
      for (unicode_display m : kModes) cases.push_back({'s', m, min, ws, prefixes});
    }
  }
  return cases;
}

class ScannerMatchesReference : public ::testing::Test {
 protected:
  void TearDown() override { strings_options = strings_option_state{}; }
};

TEST_F(ScannerMatchesReference, RandomInputsEveryEncodingAndReadSize) {
  std::mt19937 rng(1234);
  const size_t kReadSizes[] = {1, 2, 3, 5, 63, 64, 65, 129, 4096};
  for (const OptionCase &c : all_option_cases()) {
    strings_options = options_for(c);
    for (int round = 0; round < 6; ++round) {
      std::string data = random_input(rng, 40 + rng() % 700);
      long position = round == 0 ? 0 : round == 1 ? 0x123456789abL : 1000 + round;
      std::string want = reference(strings_options, data, position);
      SCOPED_TRACE(testing::Message() << "encoding " << c.encoding << " mode " << c.mode
                                      << " min " << c.min << " -w " << c.whitespace
                                      << " round " << round);
      for (size_t read_size : kReadSizes) {
        ASSERT_EQ(scan(data, position, Feed::kStream, read_size), want) << "read " << read_size;
      }
      ASSERT_EQ(scan(data, position, Feed::kFile, 7), want) << "file";
      ASSERT_EQ(scan(data, position, Feed::kBlock, 64), want) << "block";
      if (c.mode == UNICODE_DEFAULT)
        ASSERT_EQ(scan(data, position, Feed::kBlockThenStream, 5), want) << "block and stream";
    }
  }
}

// Long runs and long stretches without one, crossing many 64-byte groups and reads.
TEST_F(ScannerMatchesReference, LongRunsAcrossGroupsAndReads) {
  std::mt19937 rng(99);
  for (uint32_t min : {1u, 4u, 64u, 65u, 200u, 1000u}) {
    strings_options = options_for({'s', UNICODE_DEFAULT, min, false, true});
    for (int round = 0; round < 20; ++round) {
      std::string data;
      while (data.size() < 5000) {
        size_t n = rng() % 1500;
        data += (rng() % 3 == 0) ? std::string(n, '\0') : std::string(n, 'x');
        data += static_cast<char>(rng() % 2 ? 0 : 'y');
      }
      std::string want = reference(strings_options, data, 0);
      for (size_t read_size : {1u, 64u, 100u, 1000u, 65536u})
        ASSERT_EQ(scan(data, 0, Feed::kStream, read_size), want)
            << "min " << min << " read " << read_size;
      ASSERT_EQ(scan(data, 0, Feed::kBlock, 64), want) << "min " << min;
    }
  }
}

// A printed run reaching the end of the input gets its separator; an empty separator joins
// runs; a run short of the minimum at the end is dropped.
TEST_F(ScannerMatchesReference, EndsOfInputAndSeparators) {
  struct Case {
    std::string input;
    const char *separator;
    std::string out;
  };
  const Case kCases[] = {
      {"abcd", nullptr, "abcd\n"},
      {"abc", nullptr, ""},
      {std::string("abcd\0efgh\0ij", 12), "", "abcdefgh"},
      {std::string("abcd\0efgh", 9), "--", "abcd--efgh--"},
      {"", nullptr, ""},
  };
  for (const Case &c : kCases) {
    strings_options = strings_option_state{};
    strings_options.separator = c.separator;
    for (Feed feed : {Feed::kStream, Feed::kBlock})
      EXPECT_EQ(scan(c.input, 0, feed, 3), c.out) << c.input;
  }
}

// Huge minimums: the run buffers are sized in 64 bits (4 x 2^30 + 1 bytes for the UTF-8
// stream scan does not wrap), and no run is printed.
TEST_F(ScannerMatchesReference, HugeMinimumDoesNotWrapTheRunBuffer) {
  for (unicode_display mode : {UNICODE_DEFAULT, UNICODE_ESCAPE}) {
    strings_options = options_for({'S', mode, 0x40000000u, false, false});
    std::string data(300000, 'a');
    EXPECT_EQ(scan(data, 0, Feed::kStream, 4096), "");
  }
}

TEST(ShowUtf8Sequence, ReturnsTheLengthFromTheLeadByte) {
  struct Case {
    std::string bytes;
    unsigned length;
  };
  const Case kCases[] = {{"\xc3\xa9", 2}, {"\xe2\x82\xac", 3}, {"\xf0\x9f\x98\x80", 4}};
  strings_options = strings_option_state{};
  strings_options.utf8_mode = UNICODE_HEX;
  std::fflush(stdout);
  for (const Case &c : kCases)
    EXPECT_EQ(show_utf8_sequence(reinterpret_cast<const tov_byte *>(c.bytes.data())), c.length);
  std::printf("\n");
  strings_options = strings_option_state{};
}

}  // namespace
