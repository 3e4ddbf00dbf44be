#pragma once
// The one way file data is read: a cursor over a byte range with a sticky failure flag.
// After the first read past the end every further read returns 0 and ok() stays false,
// so a parser reads a whole record and then checks once.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace tov_io {

class ByteCursor {
 public:
  ByteCursor() = default;
  ByteCursor(std::span<const unsigned char> bytes, bool big_endian = false)
      : bytes_(bytes), big_endian_(big_endian) {}
  ByteCursor(const void *data, size_t size, bool big_endian = false)
      : bytes_(static_cast<const unsigned char *>(data), size), big_endian_(big_endian) {}

  bool ok() const { return !failed_; }
  void fail() { failed_ = true; }
  size_t pos() const { return pos_; }
  size_t size() const { return bytes_.size(); }
  size_t remaining() const { return failed_ ? 0 : bytes_.size() - pos_; }
  bool at_end() const { return remaining() == 0; }
  bool big_endian() const { return big_endian_; }
  const unsigned char *data() const { return bytes_.data(); }
  // The bytes from the current position on (empty once failed).
  std::span<const unsigned char> rest() const {
    return failed_ ? std::span<const unsigned char>() : bytes_.subspan(pos_);
  }

  // Moves to an absolute position; a position past the end fails.
  void seek(uint64_t offset) {
    if (failed_ || offset > bytes_.size())
      failed_ = true;
    else
      pos_ = static_cast<size_t>(offset);
  }
  void skip(uint64_t count) {
    if (!take(count)) failed_ = true;
  }

  uint8_t u8() {
    const unsigned char *p = take(1);
    return p ? p[0] : 0;
  }
  uint16_t u16() { return static_cast<uint16_t>(uint_n(2)); }
  uint32_t u32() { return static_cast<uint32_t>(uint_n(4)); }
  uint64_t u64() { return uint_n(8); }
  int8_t s8() { return static_cast<int8_t>(u8()); }
  int16_t s16() { return static_cast<int16_t>(u16()); }
  int32_t s32() { return static_cast<int32_t>(u32()); }
  int64_t s64() { return static_cast<int64_t>(u64()); }

  // An unsigned integer of 1 to 8 bytes in the cursor's byte order.
  uint64_t uint_n(unsigned width) {
    const unsigned char *p = take(width);
    if (!p || width == 0 || width > 8) {
      if (p) failed_ = true;
      return 0;
    }
    uint64_t v = 0;
    if (big_endian_)
      for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
    else
      for (unsigned i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
  }

  // Bounded LEB128: fails on a value past 64 bits or on the end of the data.
  uint64_t uleb128() {
    uint64_t v = 0;
    unsigned shift = 0;
    for (;;) {
      uint8_t b = u8();
      if (failed_) return 0;
      if (shift >= 64 || (shift == 63 && (b & 0x7e) != 0)) {
        failed_ = true;
        return 0;
      }
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) return v;
    }
  }
  int64_t sleb128() {
    uint64_t v = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    do {
      b = u8();
      if (failed_) return 0;
      if (shift >= 64) {
        failed_ = true;
        return 0;
      }
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(v);
  }

  // Up to the NUL, which is consumed; fails when no NUL is left.
  std::string_view cstr() {
    if (failed_) return {};
    const unsigned char *start = bytes_.data() + pos_;
    size_t left = bytes_.size() - pos_;
    for (size_t i = 0; i < left; ++i) {
      if (start[i] == 0) {
        pos_ += i + 1;
        return std::string_view(reinterpret_cast<const char *>(start), i);
      }
    }
    failed_ = true;
    return {};
  }

  // `count` raw bytes, or an empty span (and failure) when they are not all there.
  std::span<const unsigned char> bytes(uint64_t count) {
    const unsigned char *p = take(count);
    return p ? std::span<const unsigned char>(p, static_cast<size_t>(count))
             : std::span<const unsigned char>();
  }

  // A cursor over [offset, offset + size) of this one's bytes, in the same byte order;
  // a failed cursor when the range does not fit.
  ByteCursor sub(uint64_t offset, uint64_t size) const {
    ByteCursor c;
    c.big_endian_ = big_endian_;
    if (failed_ || offset > bytes_.size() || size > bytes_.size() - offset) {
      c.failed_ = true;
      return c;
    }
    c.bytes_ = bytes_.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
    return c;
  }

 private:
  const unsigned char *take(uint64_t count) {
    if (failed_ || count > bytes_.size() - pos_) {
      failed_ = true;
      return nullptr;
    }
    const unsigned char *p = bytes_.data() + pos_;
    pos_ += static_cast<size_t>(count);
    return p;
  }

  std::span<const unsigned char> bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
  bool big_endian_ = false;
};

// The 32- or 64-bit word at `p`, inside a range a cursor handed out (a fixed-size record
// taken with bytes()), in the byte order `BigEndian`, in one load.
template <bool BigEndian>
inline uint32_t load_u32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  if constexpr (BigEndian != (std::endian::native == std::endian::big)) v = __builtin_bswap32(v);
  return v;
}
template <bool BigEndian>
inline uint64_t load_u64(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  if constexpr (BigEndian != (std::endian::native == std::endian::big)) v = __builtin_bswap64(v);
  return v;
}

}  // namespace tov_io
