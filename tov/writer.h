#pragma once
// The one way the library writes bytes: the twin of ByteCursor. A writer runs over a
// caller's fixed buffer or over a growing one; the first put that does not fit (or a
// growth the allocator refuses) fails the writer, every later put does nothing, and
// ok() stays false, so a writer emits a whole record and checks once.
//
// Byte order and word size are template parameters: ByteWriter<false, Elf32Class> writes
// little-endian ELF32 fields, put_addr/put_word at the class's address width.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tov_io {

// ELF classes as the writers see them: the width of an address or offset field.
struct Elf32Class {
  static constexpr unsigned addr_size = 4;
};
struct Elf64Class {
  static constexpr unsigned addr_size = 8;
};

template <bool BigEndian, class Class = Elf32Class>
class ByteWriter {
 public:
  static constexpr bool big_endian = BigEndian;
  static constexpr unsigned addr_size = Class::addr_size;

  // A growing writer that owns its buffer.
  ByteWriter() : grow_(&own_) {}
  // A growing writer that appends to the caller's vector (its present bytes stay, and
  // positions count from the start of the vector).
  explicit ByteWriter(std::vector<unsigned char> &out) : grow_(&out) {}
  // A writer over the caller's fixed buffer: nothing is written past its end.
  explicit ByteWriter(std::span<unsigned char> buffer) : fixed_(buffer) {}
  ByteWriter(void *buffer, size_t size) : fixed_(static_cast<unsigned char *>(buffer), size) {}
  // A writer over bytes that are all there already, for fields changed in place: patch_at
  // may overwrite any of them, and a put, having no room left, fails.
  ByteWriter(std::in_place_t, std::span<unsigned char> bytes) : fixed_(bytes), pos_(bytes.size()) {}

  ByteWriter(const ByteWriter &) = delete;
  ByteWriter &operator=(const ByteWriter &) = delete;

  bool ok() const { return !failed_; }
  void fail() { failed_ = true; }
  size_t position() const { return grow_ ? grow_->size() : pos_; }
  // The bytes written so far.
  std::span<const unsigned char> bytes() const {
    if (grow_) return {grow_->data(), grow_->size()};
    return fixed_.first(pos_);
  }
  const unsigned char *data() const { return bytes().data(); }
  size_t size() const { return position(); }
  // The owned buffer of a growing writer made with the default constructor.
  std::vector<unsigned char> take() { return std::move(own_); }

  void put8(uint64_t v) { put_uint(v, 1); }
  void put16(uint64_t v) { put_uint(v, 2); }
  void put32(uint64_t v) { put_uint(v, 4); }
  void put64(uint64_t v) { put_uint(v, 8); }
  // An address or offset field of the writer's class.
  void put_addr(uint64_t v) { put_uint(v, addr_size); }

  // An unsigned integer of 1 to 8 bytes in the writer's byte order; another width fails.
  void put_uint(uint64_t v, unsigned width) {
    if (width == 0 || width > 8) {
      failed_ = true;
      return;
    }
    unsigned char *p = reserve(width);
    if (p) store(p, v, width);
  }

  void put_uleb128(uint64_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      put8(v ? (b | 0x80) : b);
    } while (v && !failed_);
  }
  void put_sleb128(int64_t value) {
    bool more = true;
    while (more && !failed_) {
      uint8_t b = value & 0x7f;
      value >>= 7;  // arithmetic: the sign is kept
      more = !((value == 0 && !(b & 0x40)) || (value == -1 && (b & 0x40)));
      put8(more ? (b | 0x80) : b);
    }
  }

  void put_bytes(std::span<const unsigned char> b) {
    if (b.empty()) return;
    unsigned char *p = reserve(b.size());
    if (p) memcpy(p, b.data(), b.size());
  }
  void put_bytes(const void *data, size_t size) {
    put_bytes(std::span<const unsigned char>(static_cast<const unsigned char *>(data), size));
  }
  void put_bytes(std::string_view s) { put_bytes(s.data(), s.size()); }
  // The text and its terminating NUL.
  void put_cstr(std::string_view s) {
    put_bytes(s);
    put8(0);
  }
  void put_fill(uint8_t byte, size_t count) {
    if (count == 0) return;
    unsigned char *p = reserve(count);
    if (p) memset(p, byte, count);
  }
  void put_zeros(size_t count) { put_fill(0, count); }

  // Zero (or `fill`) bytes up to the next multiple of `align` (0 and 1: no padding).
  void pad_to(uint64_t align, uint8_t fill = 0) {
    if (align <= 1) return;
    uint64_t pos = position();
    uint64_t rem = pos % align;
    if (rem) put_fill(fill, static_cast<size_t>(align - rem));
  }

  // Overwrites `width` bytes already written at `offset` (a length filled in afterwards);
  // a range not wholly written yet fails the writer.
  void patch_at(size_t offset, uint64_t v, unsigned width = 4) {
    if (failed_ || width == 0 || width > 8 || offset > position() || width > position() - offset) {
      failed_ = true;
      return;
    }
    unsigned char *base = grow_ ? grow_->data() : fixed_.data();
    store(base + offset, v, width);
  }
  // The bytes may come from the writer's own buffer, overlapping the range they replace.
  void patch_bytes_at(size_t offset, std::span<const unsigned char> b) {
    if (failed_ || offset > position() || b.size() > position() - offset) {
      failed_ = true;
      return;
    }
    unsigned char *base = grow_ ? grow_->data() : fixed_.data();
    if (!b.empty()) memmove(base + offset, b.data(), b.size());
  }

  // Room for `count` more bytes, already counted as written; null (and failure) when
  // it does not fit. For encoders that produce a block in place (compression).
  unsigned char *reserve(size_t count) {
    if (failed_) return nullptr;
    if (grow_) {
      size_t old = grow_->size();
      if (count > grow_->max_size() - old) {
        failed_ = true;
        return nullptr;
      }
      // No exceptions leave the library: a refused growth is a failed writer.
      try {
        grow_->resize(old + count);
      } catch (const std::bad_alloc &) {
        failed_ = true;
        return nullptr;
      } catch (const std::length_error &) {
        failed_ = true;
        return nullptr;
      }
      return grow_->data() + old;
    }
    if (count > fixed_.size() - pos_) {
      failed_ = true;
      return nullptr;
    }
    unsigned char *p = fixed_.data() + pos_;
    pos_ += count;
    return p;
  }
  // Gives back the last `count` bytes of a reservation that were not used.
  void unreserve(size_t count) {
    if (failed_ || count > position()) return;
    if (grow_)
      grow_->resize(grow_->size() - count);
    else
      pos_ -= count;
  }

  // Stores `v` at `p` in this writer's byte order, for callers that fill records in place.
  static void store(unsigned char *p, uint64_t v, unsigned width) {
    if constexpr (BigEndian)
      for (unsigned i = width; i-- > 0; v >>= 8) p[i] = static_cast<unsigned char>(v);
    else
      for (unsigned i = 0; i < width; ++i, v >>= 8) p[i] = static_cast<unsigned char>(v);
  }

 private:
  std::vector<unsigned char> own_;
  std::vector<unsigned char> *grow_ = nullptr;
  std::span<unsigned char> fixed_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Calls f(writer) with a ByteWriter of the byte order chosen at run time, built from
// `args` (a buffer, or a vector to grow).
template <class Class = Elf32Class, class F, class... Args>
decltype(auto) with_byte_writer(bool big_endian, F &&f, Args &&...args) {
  if (big_endian) {
    ByteWriter<true, Class> w(std::forward<Args>(args)...);
    return f(w);
  }
  ByteWriter<false, Class> w(std::forward<Args>(args)...);
  return f(w);
}

}  // namespace tov_io
