// The checked writer: exact bytes in both byte orders and classes, and a failure that is
// seen once and stays.
#include "tov/writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tov/cursor.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tov_io::ByteWriter;
using tov_io::Elf32Class;
using tov_io::Elf64Class;

// Runs f on a writer with its own growing buffer and returns a copy of the bytes, since the writer
// ends with this function. Class decides how wide put_addr writes.
template <bool Big, class Class = Elf32Class>
Bytes write_grown(const std::function<void(ByteWriter<Big, Class> &)> &f) {
  ByteWriter<Big, Class> w;
  f(w);
  EXPECT_TRUE(w.ok());
  return Bytes(w.bytes().begin(), w.bytes().end());
}

// The two byte orders are different types, so each needs its own function object. Generic lambdas
// let both use the same body, and some rows use different bodies to cover more calls.
struct Case {
  const char *what;
  std::function<void(ByteWriter<false> &)> little;
  std::function<void(ByteWriter<true> &)> big;
  Bytes le, be;
};

// The put8 row passes 0x1ab and expects 0xab: bits above the field's width are dropped without a
// failure.
const Case kCases[] = {
    {"put8", [](auto &w) { w.put8(0x1ab); }, [](auto &w) { w.put8(0x1ab); }, {0xab}, {0xab}},
    {"put16",
     [](auto &w) { w.put16(0x1234); },
     [](auto &w) { w.put16(0x1234); },
     {0x34, 0x12},
     {0x12, 0x34}},
    {"put32",
     [](auto &w) { w.put32(0x01020304); },
     [](auto &w) { w.put32(0x01020304); },
     {4, 3, 2, 1},
     {1, 2, 3, 4}},
    {"put64",
     [](auto &w) { w.put64(0x0102030405060708ull); },
     [](auto &w) { w.put64(0x0102030405060708ull); },
     {8, 7, 6, 5, 4, 3, 2, 1},
     {1, 2, 3, 4, 5, 6, 7, 8}},
    {"addr is 4 bytes in ELF32",
     [](auto &w) { w.put_addr(0x11223344); },
     [](auto &w) { w.put_addr(0x11223344); },
     {0x44, 0x33, 0x22, 0x11},
     {0x11, 0x22, 0x33, 0x44}},
    {"bytes and padding",
     [](auto &w) {
       w.put_bytes("ab");
       w.pad_to(4);
       w.put8(1);
     },
     [](auto &w) {
       // put_cstr also writes the terminating zero, so three bytes are present and only one 0xff
       // is needed to reach 4.
       w.put_cstr("ab");
       w.pad_to(4, 0xff);
       w.put8(1);
     },
     {'a', 'b', 0, 0, 1},
     {'a', 'b', 0, 0xff, 1}},
    {"pad_to on a boundary adds nothing",
     [](auto &w) {
       w.put32(0);
       w.pad_to(4);
       // An alignment of 0 is accepted like 1 and adds nothing; a failure would show in the ok()
       // check of write_grown.
       w.pad_to(0);
     },
     [](auto &w) {
       w.put32(0);
       w.pad_to(1);
     },
     {0, 0, 0, 0},
     {0, 0, 0, 0}},
    {"patch a length",
     [](auto &w) {
       w.put32(0);
       w.put16(7);
       // The length is known only now: 4 + 2 bytes give 6, written over the four bytes kept free
       // at the start.
       w.patch_at(0, w.position());
     },
     [](auto &w) {
       w.put16(0);
       w.put8(9);
       // The width of 2 has to match the put16 that kept the place; a wider patch would overwrite
       // the 9.
       w.patch_at(0, 3, 2);
     },
     {6, 0, 0, 0, 7, 0},
     {0, 3, 9}},
    {"LEB128",
     [](auto &w) {
       // 624485 is 0x98765, whose groups of seven bits from the low end are 0x65, 0x0e and 0x26.
       // All but the last get the high bit, giving e5 8e 26.
       w.put_uleb128(624485);
       w.put_sleb128(-123456);
     },
     [](auto &w) {
       w.put_uleb128(0);
       w.put_sleb128(63);
       // 64 has bit 6 set, which a reader would take for the sign, so a second byte 0x00 follows;
       // 63 still fits in one.
       w.put_sleb128(64);
     },
     {0xe5, 0x8e, 0x26, 0xc0, 0xbb, 0x78},
     {0x00, 0x3f, 0xc0, 0x00}},
};

TEST(ByteWriterTest, ExactBytes) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write_grown<false>(c.little), c.le);
    EXPECT_EQ(write_grown<true>(c.big), c.be);
  }
}

TEST(ByteWriterTest, Elf64AddressesAreEightBytes) {
  Bytes b = write_grown<true, Elf64Class>([](auto &w) { w.put_addr(0x1234); });
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 0, 0, 0x12, 0x34}));
}

TEST(ByteWriterTest, LebReadsBackThroughTheCursor) {
  // 63 and -64 are the last signed values that fit in one byte, 64 and -65 the first that need
  // two. The two extremes need ten.
  const int64_t values[] = {0, 1, -1, 63, -64, 64, -65, INT64_MAX, INT64_MIN};
  ByteWriter<false> w;
  for (int64_t v : values) {
    w.put_sleb128(v);
    // The cast turns a negative value into a large one, so -1 tests the unsigned form with all 64
    // bits set.
    w.put_uleb128(static_cast<uint64_t>(v));
  }
  ASSERT_TRUE(w.ok());
  tov_io::ByteCursor c(w.bytes());
  for (int64_t v : values) {
    EXPECT_EQ(c.sleb128(), v);
    EXPECT_EQ(c.uleb128(), static_cast<uint64_t>(v));
  }
  // Being at the end shows that the reader used exactly as many bytes as were written.
  EXPECT_TRUE(c.ok() && c.at_end());
}

TEST(ByteWriterTest, FixedBufferFailsOnceAndStaysFailed) {
  unsigned char buf[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
  // The writer is told of 5 bytes while the array has 6, so a write past the limit would change
  // the last 0xee.
  ByteWriter<false> w(buf, 5);
  w.put32(0x04030201);
  EXPECT_TRUE(w.ok());
  w.put16(0xbbaa);  // one byte too many: nothing of it is written
  EXPECT_FALSE(w.ok());
  w.put8(0x55);  // would fit, but the writer has failed
  w.pad_to(8);
  // These bytes were written and could be patched, so their unchanged values show that a failed
  // writer ignores patches too.
  w.patch_at(0, 0);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.position(), 4u);
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{1, 2, 3, 4, 0xee, 0xee}));
}

TEST(ByteWriterTest, RefusedRequestsFail) {
  struct Refusal {
    const char *what;
    std::function<void(ByteWriter<false> &)> f;
  };
  const Refusal kRefusals[] = {
      {"patch past what is written",
       [](auto &w) {
         w.put16(0);
         // Two bytes are written, and a field of 2 at offset 1 would end at 3.
         w.patch_at(1, 0, 2);
       }},
      {"patch at a huge offset", [](auto &w) { w.patch_at(SIZE_MAX - 1, 0, 4); }},
      {"width 0", [](auto &w) { w.put_uint(0, 0); }},
      {"width 9", [](auto &w) { w.put_uint(0, 9); }},
      {"reserve beyond memory", [](auto &w) { w.reserve(SIZE_MAX); }},
  };
  for (const Refusal &r : kRefusals) {
    SCOPED_TRACE(r.what);
    // Failure stays with a writer, so each row needs a new one; the put8 afterwards must not bring
    // it back.
    ByteWriter<false> w;
    r.f(w);
    EXPECT_FALSE(w.ok());
    w.put8(1);
    EXPECT_FALSE(w.ok());
  }
}

TEST(ByteWriterTest, AppendsToTheCallersVector) {
  Bytes out = {9, 9};
  ByteWriter<true> w(out);
  w.put16(0x0102);
  // Offsets count from the start of the vector, not from where this writer began, so the patch
  // changes a byte that was there before.
  w.patch_at(0, 0x77, 1);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out, (Bytes{0x77, 9, 1, 2}));
}

TEST(ByteWriterTest, EditsBytesInPlace) {
  Bytes bytes = {1, 2, 3, 4, 5, 6};
  // In this mode the whole vector counts as already written: the position starts at its end,
  // patches may reach all of it, and a put has no room.
  ByteWriter<true> w(std::in_place, bytes);
  EXPECT_EQ(w.position(), 6u);
  w.patch_at(1, 0xaabb, 2);
  w.patch_at(4, 0xcc, 1);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(bytes, (Bytes{1, 0xaa, 0xbb, 4, 0xcc, 6}));
  // A field that runs past the end is refused whole; so is any put.
  w.patch_at(5, 0xffff, 2);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(bytes, (Bytes{1, 0xaa, 0xbb, 4, 0xcc, 6}));

  // A new writer is needed because w has already failed, and here the failure must come from put8.
  ByteWriter<false> full(std::in_place, bytes);
  full.put8(0);
  EXPECT_FALSE(full.ok());
  EXPECT_EQ(bytes.size(), 6u);

  // Bytes taken from the buffer itself may overlap the range they replace.
  Bytes own = {1, 2, 3, 4, 5};
  ByteWriter<false> shift(std::in_place, own);
  // The source is offsets 0 to 3 and the target 1 to 4. Copying forward byte by byte would spread
  // the first value and give 1 1 1 1 1.
  shift.patch_bytes_at(1, std::span<const unsigned char>(own).first(4));
  ASSERT_TRUE(shift.ok());
  EXPECT_EQ(own, (Bytes{1, 1, 2, 3, 4}));
}

TEST(ByteWriterTest, RuntimeByteOrder) {
  for (bool big : {false, true}) {
    Bytes out;
    // The byte order is a run-time value here, so the callback is compiled for both writer types
    // and must be generic. Its result is passed back to the caller.
    bool ok = tov_io::with_byte_writer(
        big,
        [](auto &w) {
          w.put16(0x0102);
          return w.ok();
        },
        out);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, big ? (Bytes{1, 2}) : (Bytes{2, 1}));
  }
}

}  // namespace
