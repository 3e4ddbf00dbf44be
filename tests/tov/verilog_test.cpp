// Verilog memory images: every written image compared byte by byte with the one worked
// out by hand from the word width, the word byte order and the contents.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tov/hex_fixture.h"

namespace {

using hextest::OutSection;

using namespace std::string_literals;

struct Case {
  const char *what;
  // Bytes per word, and also the unit of the address lines: byte address 8 with width 2 is written
  // as @00000004.
  unsigned width;
  tov_byte_order order;
  // Given in the order they are handed to the writer, which need not be address order.
  std::vector<OutSection> sections;
  bool ok;
  // The exact file contents, compared for a failing case as well.
  std::string image;
};

TEST(Verilog, ImagesWrittenByWidthAndByteOrder) {
  // Holds the bytes 0x00 to 0x27. It is built in a loop because a plain literal would end at the
  // zero byte.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += static_cast<char>(i);
  // Little-endian words have their bytes reversed, a short last one too: 04 05 becomes 0504. In
  // memory order each full word wider than one byte is followed by a blank, so a line ending in a
  // full word has a blank before the line end, while one ending in a short word has none.
  const Case cases[] = {
      {"bytes of width 1",
       1,
       TOV_ORDER_UNKNOWN,
       {{"a", 0x10, "\x01\x02\x03"}},
       true,
       "@00000010\r\n01 02 03\r\n"},
      {"little-endian words of 4, the last one short",
       4,
       TOV_ORDER_LITTLE_ENDIAN,
       {{"a", 0, "\x00\x01\x02\x03\x04\x05"s}},
       true,
       "@00000000\r\n03020100 0504\r\n"},
      {"little-endian whole words",
       2,
       TOV_ORDER_LITTLE_ENDIAN,
       {{"a", 8, "\x11\x22\x33\x44"}},
       true,
       "@00000004\r\n2211 4433\r\n"},
      {"memory order words of 2 end with a blank",
       2,
       TOV_ORDER_BIG_ENDIAN,
       {{"a", 4, "\xAA\xBB\xCC\xDD"}},
       true,
       "@00000002\r\nAABB CCDD \r\n"},
      {"unknown order keeps memory order for this vector",
       4,
       TOV_ORDER_UNKNOWN,
       {{"a", 0, "\x01\x02\x03\x04\x05"}},
       true,
       "@00000000\r\n01020304 05\r\n"},
      {"lines of 16 bytes",
       1,
       TOV_ORDER_UNKNOWN,
       {{"a", 0, forty}},
       true,
       "@00000000\r\n"
       "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n"
       "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\r\n"
       "20 21 22 23 24 25 26 27\r\n"},
      {"addresses of 2^32 and above take 16 digits",
       1,
       TOV_ORDER_UNKNOWN,
       {{"a", 0x100000000u, "\xFE"}},
       true,
       "@0000000100000000\r\nFE\r\n"},
      {"records in address order",
       1,
       TOV_ORDER_UNKNOWN,
       {{"b", 0x20, "\x02"}, {"a", 0x10, "\x01"}},
       true,
       "@00000010\r\n01\r\n@00000020\r\n02\r\n"},
      {"sections that are not loaded are left out",
       1,
       TOV_ORDER_UNKNOWN,
       {{"a", 0x10, "\x01"}, {"b", 0x20, "\x02", TOV_SF_OCCUPIES_MEMORY | TOV_SF_FILE_DATA}},
       true,
       "@00000010\r\n01\r\n"},
      {"a record off the word grid stops the image",
       4,
       TOV_ORDER_UNKNOWN,
       {{"a", 0, "\x01\x02\x03\x04"}, {"b", 6, "\x05"}},
       false,
       "@00000000\r\n01020304 \r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Width and order are global settings of the writer, so they must be set before the write.
    tov_verilog_data_width = c.width;
    tov_verilog_endianness = c.order;
    const std::string path = testrun::scratch_dir("tov-verilog") + "/image.v";
    // The result is kept and checked later, so that both settings are back at 1 and unknown before
    // a check can report anything.
    bool ok = hextest::write_sections(path, "verilog", c.sections);
    tov_verilog_data_width = 1;
    tov_verilog_endianness = TOV_ORDER_UNKNOWN;
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
    // In the failing case address 6 is not a multiple of 4. The record before it is already in the
    // file and stays there.
    EXPECT_EQ(hextest::slurp(path), c.image);
  }
}

TEST(Verilog, RecognisesNothingAndRefusesLinking) {
  for (const char *name : {"hello.hex", "hello.s19", "hello.tek", "plain.txt"}) {
    tovtest::FilePtr file(tov_open_for_reading(hextest::fixture(name).c_str(), "verilog"));
    ASSERT_TRUE(file);
    // The recogniser is called directly through the target's table. It turns down plain text and
    // the other hex formats alike, with a null result and TOV_ERR_WRONG_FORMAT.
    EXPECT_EQ(verilog_target.recognize[TOV_FORMAT_OBJECT](file.get()), nullptr);
    EXPECT_EQ(tov_get_error(), TOV_ERR_WRONG_FORMAT);
  }
  tovtest::FilePtr file = tovtest::bare_file(&verilog_target);
  // Linking straight to this format is refused with an error code and not with an internal error.
  EXPECT_FALSE(verilog_target.link_write_output(file.get(), nullptr));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
}

}  // namespace
