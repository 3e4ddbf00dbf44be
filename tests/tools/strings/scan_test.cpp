// The block-reading run scanner against a plain per-character scanner written here, over
// random inputs, every encoding and display, and reads that end at every few bytes.

#include "tools/strings/scan.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/tools/strings/scan_reference.h"
#include "tools/strings/options.h"

using scan_reference::reference;
using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------------------
// Driving the scanner.

enum class Feed { kStream, kFile, kBlock, kBlockThenStream };

// Runs the scanner over data by the chosen route and returns what it wrote. kBlock passes the
// bytes in memory with no stream, kStream and kFile pass a stream with no block, and
// kBlockThenStream passes the first third as the block and the rest as the stream. The options are
// not a parameter: callers set the global strings_options first.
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
    // The file offset must go back to the start, or the scanner would meet the end of the file at
    // once.
    std::rewind(in);
  } else if (feed == Feed::kStream || feed == Feed::kBlockThenStream) {
    std::string rest = feed == Feed::kStream ? data : data.substr(split);
    // fmemopen may refuse a buffer of length zero, so /dev/null serves as the empty stream.
    // Otherwise the stream reads data itself, not rest, which is gone by the time of the scan: 10
    // bytes in split mode give a split of 3 and a stream from data + 3.
    if (rest.empty())
      in = std::fopen("/dev/null", "r");
    else
      in =
          fmemopen(const_cast<char *>(data.data() + (data.size() - rest.size())), rest.size(), "r");
  }
  if (feed == Feed::kStream || feed == Feed::kFile)
    scan_printable_runs_to(out, "name", in, position, nullptr, 0, read_size);
  else if (feed == Feed::kBlock)
    scan_printable_runs_to(out, "name", nullptr, position, bytes, data.size(), read_size);
  else
    scan_printable_runs_to(out, "name", in, position, bytes, split, read_size);
  if (in) std::fclose(in);
  // The text pointer and size from open_memstream are settled by the close, so the copy is made
  // after it; the buffer then belongs to this function and is freed.
  std::fclose(out);
  std::string result(out_text, out_size);
  std::free(out_text);
  return result;
}

// Random input that holds what every encoding and display finds interesting: text, NULs,
// 8-bit bytes, white space, UTF-8 sequences (whole and broken) and 16/32-bit characters.
std::string random_input(std::mt19937 &rng, size_t length) {
  // Pieces holding a NUL are built with a count or an explicit length, as a plain literal would
  // stop at the first NUL.
  static const std::string kPieces[] = {"a",
                                        "bc",
                                        "defg",
                                        "hello world",
                                        "\t",
                                        "\n",
                                        "\r\v\f",
                                        " ",
                                        std::string(1, '\0'),
                                        std::string(3, '\0'),
                                        "\x7f",
                                        "\x80",
                                        "\xbf",
                                        "\xc3\xa9",
                                        "\xe2\x82\xac",
                                        "\xf0\x9f\x98\x80",
                                        "\xc3",
                                        "\xe2\x82",
                                        "\xf0\x9f",
                                        "\xff",
                                        "\xc0\x80",
                                        std::string("a\0b\0c\0d\0e\0", 10),
                                        std::string("\0x\0y\0z\0w", 8),
                                        std::string("q\0\0\0r\0\0\0s\0\0\0t\0\0\0", 16),
                                        std::string("\0\0\0u\0\0\0v\0\0\0w", 12),
                                        std::string("\x01\0", 2),
                                        std::string("\0\xe9", 2)};
  std::string s;
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> kind(0, 9), byte(0, 255), longrun(1, 150);
  // About one step in ten adds a random byte, one in ten a run of 1 to 150 equal letters, and the
  // rest a piece from the table.
  while (s.size() < length) {
    int k = kind(rng);
    if (k == 0)
      s += static_cast<char>(byte(rng));
    else if (k == 1)
      s += std::string(static_cast<size_t>(longrun(rng)), static_cast<char>('A' + byte(rng) % 26));
    else
      s += kPieces[pick(rng)];
  }
  // The last piece may overshoot; cutting it can leave half a UTF-8 sequence or wide character at
  // the end of the input.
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
  // The radix follows from the minimum, so the cases cover it without another loop: with prefixes
  // on, minimum 3 gives octal, 1, 4 and 64 give hexadecimal and 2 gives decimal.
  o.offset_radix = c.min % 3 == 0 ? 8 : c.min % 3 == 1 ? 16 : 10;
  return o;
}

// Builds 180 cases: 9 minimums, white space on or off, and 6 encodings plus 4 displays. The
// highlight display is absent and has its own terminal test below. Minimums 63, 64 and 65 lie
// around the 64-byte group size.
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
  // The options are global, so they are reset for the next test, also after a failed assertion.
  void TearDown() override { strings_options = strings_option_state{}; }
};

TEST_F(ScannerMatchesReference, RandomInputsEveryEncodingAndReadSize) {
  std::mt19937 rng(1234);
  const size_t kReadSizes[] = {1, 2, 3, 5, 63, 64, 65, 129, 4096};
  for (const OptionCase &c : all_option_cases()) {
    strings_options = options_for(c);
    for (int round = 0; round < 6; ++round) {
      std::string data = random_input(rng, 40 + rng() % 700);
      // Round 1 starts above 32 bits, so an offset cut to 32 bits anywhere would show up in the
      // cases with prefixes.
      long position = round == 0 ? 0 : round == 1 ? 0x123456789abL : 1000 + round;
      std::string want = reference(strings_options, data, position);
      SCOPED_TRACE(testing::Message() << "encoding " << c.encoding << " mode " << c.mode << " min "
                                      << c.min << " -w " << c.whitespace << " round " << round);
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
        // A stretch has up to 1499 equal bytes. A 'y' after it lengthens a run of x or starts one
        // after NULs, while a NUL cuts it. The input stays below 6500 bytes, so the read size of
        // 65536 is larger than all of it.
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
  // The minimum here is the default of 4. Lengths 12 and 9 count the embedded NULs, and the empty
  // separator differs from the null one, which gives a newline.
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
    // With 4 bytes a character, 2^30 characters plus 1 byte make 2^32 + 1, which 32 bits would cut
    // to 1. The 300000 letters stay far below the minimum, so the right output is empty.
    strings_options = options_for({'S', mode, 0x40000000u, false, false});
    std::string data(300000, 'a');
    EXPECT_EQ(scan(data, 0, Feed::kStream, 4096), "");
  }
}

// On a terminal the highlight display colours each sequence; elsewhere it is the escape form.
TEST(HighlightDisplay, ColoursSequencesOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  // Raw mode turns off output processing; without it the terminal could send \r\n for the \n in
  // the expected text.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  strings_options = strings_option_state{};
  strings_options.utf8_mode = UNICODE_HIGHLIGHT;
  strings_options.char_encoding = 'S';
  // The literal is broken after \x80, since a hexadecimal escape would take in the c and d that
  // follow it. The first run has 4 characters, c, a, f and one sequence, and so just reaches the
  // minimum.
  std::string data =
      "caf\xc3\xa9\0ab\xf0\x9f\x98\x80"
      "cd"s;
  std::FILE *in = fmemopen(data.data(), data.size(), "r");
  std::FILE *out = fdopen(slave, "w");
  scan_printable_runs_to(out, "name", in, 0, nullptr, 0, 64);
  std::fclose(in);
  // Closing the stream flushes it and closes slave too, so the read loop below takes what was
  // written and then ends instead of waiting for more.
  std::fclose(out);
  std::string shown;
  char buf[256];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
    shown.append(buf, static_cast<size_t>(n));
  close(master);
  EXPECT_EQ(shown, "caf\033[31;47m\\u00e9\033[0m\nab\033[31;47m\\u01f600\033[0mcd\n");
  // This test has no fixture to reset the global options, so it does so itself.
  strings_options = strings_option_state{};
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
