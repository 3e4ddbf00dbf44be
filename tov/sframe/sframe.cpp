// The SFrame decoder: validation of a section image in either byte order, the queries on
// its FDEs and FREs, and the FRE accessors.

#include "tov/sframe/sframe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "tov/cursor.h"
#include "tov/sframe/sframe-internal.h"
#include "tov/writer.h"

using tov_io::ByteCursor;
using tov_io::ByteWriter;

namespace sframe_internal {

namespace {
// -1 until the first decode reads the environment.
int debug_switch = -1;
}  // namespace

// The switch must be exactly 1, so the answer is also false while it still holds -1.
bool debug_enabled() { return debug_switch == 1; }

// Only the first call looks at the environment; later calls keep that answer even if the variable
// changes. The value of the variable does not matter, only that it is set.
void read_debug_switch() {
  if (debug_switch < 0) debug_switch = getenv("SFRAME_DEBUG") != nullptr;
}

// Bits 5 and 6 of the info byte. The line is printed on every call, so in debug mode one FRE can
// print it several times: the validity test and the size lookup both come through here.
unsigned fre_offset_width_code(uint8_t info) {
  unsigned code = (info >> 5) & 3;
  if (debug_enabled()) fprintf(stderr, "offset_size =  %u\n", code);
  return code;
}

unsigned fre_offset_size(uint8_t info) {
  static constexpr unsigned kSizes[4] = {1, 2, 4, 0};
  return kSizes[fre_offset_width_code(info)];
}

// Unknown flag bits are refused rather than ignored. Only the header's own fields are judged here;
// whether its counts and lengths fit the image is left to check_in_order.
bool header_valid(const sframe_header &h) {
  return h.sfh_magic == SFRAME_MAGIC &&
         (h.sfh_version == SFRAME_VERSION_1 || h.sfh_version == SFRAME_VERSION_2) &&
         (h.sfh_flags & ~(SFRAME_F_FDE_SORTED | SFRAME_F_FRAME_POINTER)) == 0 &&
         h.sfh_fde_off <= h.sfh_fre_off;
}

// Both offsets count from the end of the auxiliary bytes that follow the fixed header. The sums
// are 64-bit because a 32-bit offset near its maximum would otherwise wrap to a small position.
SubSections sub_sections(const sframe_header &h) {
  uint64_t base = SFRAME_HEADER_SIZE + uint64_t{h.sfh_aux_len};
  return {base + h.sfh_fde_off, base + h.sfh_fre_off};
}

namespace {

// The walk for one source byte order; the copy, when there is one, gets the other.
template <bool SrcBig>
int check_in_order(std::span<const unsigned char> image, const sframe_header &h,
                   std::span<unsigned char> flipped, FreIndex *index) {
  if (!header_valid(h)) return SFRAME_ERROR_BAD_BUFFER;
  const SubSections at = sub_sections(h);
  // Widened before multiplying, so a huge FDE count cannot wrap and pass the layout test below.
  const uint64_t fde_bytes = uint64_t{h.sfh_num_fdes} * SFRAME_FDE_SIZE;
  // The FDEs come first, the FREs after them, and the FRE sub-section ends the image:
  // a byte outside both would be neither checked nor turned.
  if (uint64_t{h.sfh_fre_off} < h.sfh_fde_off + fde_bytes ||
      at.fre_begin + h.sfh_fre_len != image.size())
    return SFRAME_ERROR_BAD_BUFFER;

  // An empty span means check only; no patch_at call is then made.
  const bool flipping = !flipped.empty();
  ByteCursor in(image, SrcBig);
  ByteWriter<!SrcBig> out(std::in_place, flipped);
  const uint64_t fre_len = h.sfh_fre_len;
  uint64_t fre_count = 0, fre_bytes = 0;
  // Each FDE's run of FREs, to see that no two overlap.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  // The layout test has already tied the counts to the image's size, so a forged FDE count cannot
  // ask for more entries than the image has room for. The runs and fde_first_fre lists gain at
  // most one entry per FDE, so the loop, which is outside this try, does not grow them past what
  // is reserved here.
  try {
    runs.reserve(h.sfh_num_fdes);
    if (index) {
      index->fre_starts.clear();
      index->fde_first_fre.clear();
      index->fde_first_fre.reserve(h.sfh_num_fdes);
      // Every FRE takes at least two bytes.
      index->fre_starts.reserve(std::min<uint64_t>(h.sfh_num_fres, fre_len / 2));
    }
  } catch (const std::bad_alloc &) {
    return SFRAME_ERROR_NO_MEMORY;
  }

  for (uint64_t i = 0; i < h.sfh_num_fdes; ++i) {
    const uint64_t fde_at = at.fde_begin + i * SFRAME_FDE_SIZE;
    ByteCursor f = in.sub(fde_at, SFRAME_FDE_SIZE);
    uint32_t start = f.u32(), size = f.u32(), fre_off = f.u32(), count = f.u32();
    uint8_t info = f.u8();
    // Read only to move the cursor on. Single bytes are the same in both orders, so this one and
    // the info byte need no patch.
    f.u8();  // repetition block size
    uint16_t padding = f.u16();
    if (!f.ok()) return SFRAME_ERROR_BAD_BUFFER;
    // The positions mirror the read order: four 4-byte fields at 0, 4, 8 and 12, single bytes at
    // 16 and 17, and the 2-byte padding at 18.
    if (flipping) {
      out.patch_at(fde_at, start, 4);
      out.patch_at(fde_at + 4, size, 4);
      out.patch_at(fde_at + 8, fre_off, 4);
      out.patch_at(fde_at + 12, count, 4);
      out.patch_at(fde_at + 18, padding, 2);
    }
    const unsigned addr_size = sframe_fre_start_addr_size(fde_fre_type(info));
    // The zero size marks an unknown FRE type, whose FREs could not be walked.
    if (addr_size == 0) return SFRAME_ERROR_BAD_BUFFER;
    // Stored before the FDE's FREs are counted, and also for an FDE without any, so the list stays
    // parallel to the FDEs. FRE counts of 2, 0 and 3 give 0, 2, 2.
    if (index) index->fde_first_fre.push_back(static_cast<uint32_t>(fre_count));

    uint64_t pos = fre_off;
    for (uint32_t j = 0; j < count; ++j) {
      // Bounded by the header's counts, whatever the FDE claims.
      if (++fre_count > h.sfh_num_fres || pos >= fre_len) return SFRAME_ERROR_BAD_BUFFER;
      // The test above keeps pos below fre_len, so this unsigned subtraction cannot wrap.
      ByteCursor r = in.sub(at.fre_begin + pos, fre_len - pos);
      uint32_t addr = static_cast<uint32_t>(r.uint_n(addr_size));
      uint8_t fre_info = r.u8();
      if (!r.ok() || !fre_info_valid(fre_info)) return SFRAME_ERROR_BAD_BUFFER;
      const unsigned width = fre_offset_size(fre_info);
      const unsigned offsets = fre_offset_count(fre_info);
      // Start address, info byte, then the offsets. A 2-byte address with three 2-byte offsets
      // takes 2 + 1 + 6 = 9 bytes.
      const uint64_t fre_size = addr_size + 1 + uint64_t{offsets} * width;
      if (fre_size > fre_len - pos) return SFRAME_ERROR_BAD_BUFFER;
      // The cursor stands just past the info byte, and the size test above guarantees that all the
      // offsets can be read.
      if (flipping) {
        const uint64_t fre_at = at.fre_begin + pos;
        out.patch_at(fre_at, addr, addr_size);
        for (unsigned k = 0; k < offsets; ++k)
          out.patch_at(fre_at + addr_size + 1 + k * width, r.uint_n(width), width);
      }
      if (index) index->fre_starts.push_back(static_cast<uint32_t>(pos));
      pos += fre_size;
      fre_bytes += fre_size;
      // The total is kept across FDEs, so FDEs that reuse the same bytes are stopped as soon as
      // the sum passes the length.
      if (fre_bytes > fre_len) return SFRAME_ERROR_BAD_BUFFER;
    }
    // An FDE without FREs leaves pos at fre_off and adds no run. The runs that are kept are
    // therefore not empty, which the neighbour comparison below relies on.
    if (pos > fre_off) runs.emplace_back(fre_off, pos);
  }
  // Equal totals together with the overlap test below mean that the FREs fill the sub-section
  // without gaps, so in a flipped copy no FRE byte is left unturned.
  if (fre_count != h.sfh_num_fres || fre_bytes != fre_len) return SFRAME_ERROR_BAD_BUFFER;
  // Once sorted by start, comparing neighbours is enough. Runs 0-9 and 9-12 merely touch and pass,
  // as the end is exclusive; 0-9 and 8-12 fail.
  std::sort(runs.begin(), runs.end());
  for (size_t i = 1; i < runs.size(); ++i)
    if (runs[i].first < runs[i - 1].second) return SFRAME_ERROR_BAD_BUFFER;
  if (flipping && !out.ok()) return SFRAME_ERROR_BAD_BUFFER;
  return 0;
}

}  // namespace

int check_sub_sections(std::span<const unsigned char> image, bool big_endian,
                       const sframe_header &h, std::span<unsigned char> flipped, FreIndex *index) {
  // Patches are written at the positions they were read from in the image, so the copy must have
  // the same length.
  if (!flipped.empty() && flipped.size() != image.size()) return SFRAME_ERROR_BAD_BUFFER;
  return big_endian ? check_in_order<true>(image, h, flipped, index)
                    : check_in_order<false>(image, h, flipped, index);
}

}  // namespace sframe_internal

using namespace sframe_internal;

// Bytes of an FRE's start address. 0 stands for an unknown type, and callers must test for it
// before using the size.
unsigned sframe_fre_start_addr_size(unsigned fre_type) {
  static constexpr unsigned kSizes[3] = {1, 2, 4};
  return fre_type < 3 ? kSizes[fre_type] : 0;
}

// The inverse of fde_fre_type and fde_type: the FRE type goes in the low four bits and the FDE
// type in bit 4. FRE type 2 with FDE type 1 gives 0x12.
uint8_t sframe_fde_create_func_info(unsigned fre_type, unsigned fde_type) {
  return static_cast<uint8_t>((fre_type & 0xf) + 16 * (fde_type & 1));
}

// The limits are exclusive: a function of 255 bytes gets ADDR1, one of 256 bytes ADDR2.
unsigned sframe_fre_type_for_size(uint64_t function_size) {
  if (function_size < 0x100) return SFRAME_FRE_TYPE_ADDR1;
  if (function_size < 0x10000) return SFRAME_FRE_TYPE_ADDR2;
  if (function_size < 0x100000000ull) return SFRAME_FRE_TYPE_ADDR4;
  return SFRAME_FRE_TYPE_ADDR1;
}

namespace {

// Lets callers pass null when they do not want the reason.
void set_error(int *error, int value) {
  if (error) *error = value;
}

// The order of these reads is the layout itself: eight bytes of small fields, then five 4-byte
// fields starting at 8. The positions in patch_header have to agree with it.
sframe_header read_header(ByteCursor &c) {
  sframe_header h;
  h.sfh_magic = c.u16();
  h.sfh_version = c.u8();
  h.sfh_flags = c.u8();
  h.sfh_abi = c.u8();
  h.sfh_fixed_fp_offset = c.s8();
  h.sfh_fixed_ra_offset = c.s8();
  h.sfh_aux_len = c.u8();
  h.sfh_num_fdes = c.u32();
  h.sfh_num_fres = c.u32();
  h.sfh_fre_len = c.u32();
  h.sfh_fde_off = c.u32();
  h.sfh_fre_off = c.u32();
  return h;
}

// The header's multi-byte fields, in host order, over the copy of an image.
void patch_header(ByteWriter<kHostBigEndian> &w, const sframe_header &h) {
  // Bytes 2 to 7 are single-byte fields, already right in the copy.
  w.patch_at(0, h.sfh_magic, 2);
  w.patch_at(8, h.sfh_num_fdes, 4);
  w.patch_at(12, h.sfh_num_fres, 4);
  w.patch_at(16, h.sfh_fre_len, 4);
  w.patch_at(20, h.sfh_fde_off, 4);
  w.patch_at(24, h.sfh_fre_off, 4);
}

// Fills the decoder from an image in host byte order that has passed the check.
int copy_sub_sections(sframe_decoder &d, std::span<const unsigned char> image) {
  const sframe_header &h = d.sfd_header;
  const SubSections at = sub_sections(h);
  ByteCursor c(image, kHostBigEndian);
  try {
    // The FDE count was checked against the image's size, which bounds this allocation.
    d.sfd_fdes.resize(h.sfh_num_fdes);
    c.seek(at.fde_begin);
    for (sframe_fde &fde : d.sfd_fdes) {
      fde.sfde_func_start = c.s32();
      fde.sfde_func_size = c.u32();
      fde.sfde_func_fre_off = c.u32();
      fde.sfde_func_fre_count = c.u32();
      fde.sfde_func_info = c.u8();
      fde.sfde_func_rep_block = c.u8();
      fde.padding = c.u16();
    }
    c.seek(at.fre_begin);
    // The FREs stay encoded, in host order; decoded_fre unpacks one at a time, using the start
    // positions that the check collected.
    std::span<const unsigned char> fres = c.bytes(h.sfh_fre_len);
    if (!c.ok()) return SFRAME_ERROR_BAD_BUFFER;
    d.sfd_fres.assign(fres.begin(), fres.end());
  } catch (const std::bad_alloc &) {
    return SFRAME_ERROR_NO_MEMORY;
  }
  d.sfd_fre_bytes = h.sfh_fre_len;
  if (debug_enabled()) {
    fprintf(stderr, "%u total fidx size\n", h.sfh_num_fdes * SFRAME_FDE_SIZE);
    fprintf(stderr, "%u total fre bytes\n", h.sfh_fre_len);
  }
  return 0;
}

// Picks the byte order, checks the image, then copies what the queries need. On failure it frees
// the partly built decoder, stores the reason and answers null. On success the caller owns the
// result and *error is left untouched.
sframe_decoder *decode(const unsigned char *image, size_t size, int *error) {
  if (!image || size == 0) {
    set_error(error, SFRAME_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  if (size < SFRAME_HEADER_SIZE) {
    set_error(error, SFRAME_ERROR_BAD_BUFFER);
    return nullptr;
  }
  std::span<const unsigned char> bytes(image, size);
  // The order is not known yet, so the magic is read in host order: a match means a host-order
  // image, and its byte-swapped form means the other order.
  ByteCursor peek(bytes, kHostBigEndian);
  uint16_t magic = peek.u16();
  uint8_t version = peek.u8(), flags = peek.u8();
  if (debug_enabled())
    fprintf(stderr, "sframe_decode: magic=0x%x version=%u flags=%u\n", magic, version, flags);
  bool foreign;
  if (magic == SFRAME_MAGIC)
    foreign = false;
  else if (magic == static_cast<uint16_t>((SFRAME_MAGIC >> 8) | (SFRAME_MAGIC << 8)))
    foreign = true;
  else {
    set_error(error, SFRAME_ERROR_BAD_BUFFER);
    return nullptr;
  }

  sframe_decoder *d = new (std::nothrow) sframe_decoder;
  if (!d) {
    set_error(error, SFRAME_ERROR_NO_MEMORY);
    return nullptr;
  }
  // On a little-endian host a foreign image is big-endian; on a big-endian host it is the native
  // image that is.
  const bool image_big = foreign != kHostBigEndian;
  ByteCursor hc(bytes, image_big);
  // Read in the image's own order, so the fields are host values from here on. They are still
  // unchecked; check_sub_sections tests them first.
  d->sfd_header = read_header(hc);
  FreIndex index;
  int failure = 0;
  std::span<const unsigned char> host = bytes;
  // The whole image is copied because only multi-byte fields are patched: single bytes and the
  // auxiliary bytes must already be there. The check reads the caller's image and writes to the
  // copy, so no field is read after being turned.
  if (foreign) {
    try {
      d->sfd_buf.assign(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc &) {
      failure = SFRAME_ERROR_NO_MEMORY;
    }
    if (!failure) {
      ByteWriter<kHostBigEndian> w(std::in_place, std::span<unsigned char>(d->sfd_buf));
      patch_header(w, d->sfd_header);
      failure = check_sub_sections(bytes, image_big, d->sfd_header, d->sfd_buf, &index);
      if (!failure && !w.ok()) failure = SFRAME_ERROR_BAD_BUFFER;
      host = d->sfd_buf;
    }
  } else {
    failure = check_sub_sections(bytes, image_big, d->sfd_header, {}, &index);
  }
  if (!failure) failure = copy_sub_sections(*d, host);
  if (failure) {
    delete d;
    set_error(error, failure);
    return nullptr;
  }
  // The index lists line up with sfd_fdes and hold positions within sfd_fres, so these four must
  // stay unchanged together.
  d->sfd_fre_starts = std::move(index.fre_starts);
  d->sfd_fde_first_fre = std::move(index.fde_first_fre);
  return d;
}

// Decodes FRE `fre_index` of FDE `fde_index`, already checked to exist.
bool decoded_fre(const sframe_decoder &d, uint32_t fde_index, uint32_t fre_index, sframe_fre *fre) {
  const sframe_fde &fde = d.sfd_fdes[fde_index];
  // The starts of all FDEs share one list. If this FDE's first FRE is entry 2, its FRE 1 is entry
  // 3. The sum is 64-bit so that it cannot wrap before the range test.
  uint64_t k = uint64_t{d.sfd_fde_first_fre[fde_index]} + fre_index;
  if (k >= d.sfd_fre_starts.size()) return false;
  uint32_t at = d.sfd_fre_starts[k];
  if (at >= d.sfd_fres.size()) return false;
  size_t encoded = 0;
  // sframe_decode_fre accepts an FRE with an invalid info byte, so the byte is tested separately
  // afterwards.
  return sframe_decode_fre(d.sfd_fres.data() + at, d.sfd_fres.size() - at, fre,
                           fde_fre_type(fde.sfde_func_info), &encoded) == 0 &&
         fre_info_valid(fre->fre_info);
}

// Offset `i` of the FRE, sign-extended from its width.
int32_t stack_offset(const sframe_fre &fre, unsigned i) {
  // The offsets are packed at their encoded width: with 2-byte offsets, offset 1 lies in bytes 2
  // and 3. The caller must have validated the info byte and checked that offset i exists. The
  // casts restore the sign, so a 1-byte 0xf0 becomes -16.
  const unsigned width = fre_offset_size(fre.fre_info);
  ByteCursor c(fre.fre_stack_offsets, sizeof fre.fre_stack_offsets, kHostBigEndian);
  c.seek(uint64_t{i} * width);
  uint64_t v = c.uint_n(width);
  if (width == 1) return static_cast<int8_t>(v);
  if (width == 2) return static_cast<int16_t>(v);
  return static_cast<int32_t>(v);
}

// Sets the error only when it refuses; a caller that goes on must set it itself.
bool fre_usable(const sframe_fre *fre, int *error) {
  if (!fre || !fre_info_valid(fre->fre_info)) {
    set_error(error, SFRAME_ERROR_BAD_FRE);
    return false;
  }
  return true;
}

// -1 can also be a real offset, so only the error tells a missing offset from a stored one.
int32_t carried_offset(const sframe_fre &fre, unsigned i, int *error) {
  if (fre_offset_count(fre.fre_info) <= i) {
    set_error(error, SFRAME_ERROR_NO_OFFSET);
    return -1;
  }
  set_error(error, 0);
  return stack_offset(fre, i);
}

}  // namespace

sframe_decoder *sframe_decode(const void *image, size_t size, int *error) {
  // Must come before decode, which already prints through debug_enabled.
  read_debug_switch();
  return decode(static_cast<const unsigned char *>(image), size, error);
}

// Clears the caller's pointer, so releasing twice through the same variable does nothing the
// second time.
void sframe_decoder_release(sframe_decoder **decoder) {
  if (!decoder) return;
  delete *decoder;
  *decoder = nullptr;
}

// Includes the auxiliary bytes, so this is the position from which the sub-section offsets count.
unsigned sframe_decoder_header_size(const sframe_decoder *decoder) {
  return decoder ? SFRAME_HEADER_SIZE + decoder->sfd_header.sfh_aux_len : 0;
}
uint8_t sframe_decoder_abi(const sframe_decoder *decoder) {
  return decoder ? decoder->sfd_header.sfh_abi : 0;
}
uint8_t sframe_decoder_version(const sframe_decoder *decoder) {
  return decoder ? decoder->sfd_header.sfh_version : 0;
}
int8_t sframe_decoder_fixed_fp_offset(const sframe_decoder *decoder) {
  return decoder ? decoder->sfd_header.sfh_fixed_fp_offset : 0;
}
// 0 means that the header fixes no RA offset, and is also the answer for a null decoder.
int8_t sframe_decoder_fixed_ra_offset(const sframe_decoder *decoder) {
  return decoder ? decoder->sfd_header.sfh_fixed_ra_offset : 0;
}
uint32_t sframe_decoder_fde_count(const sframe_decoder *decoder) {
  return decoder ? decoder->sfd_header.sfh_num_fdes : 0;
}

// All the outputs are required, and none is written unless the call succeeds.
int sframe_decoder_read_fde_basic(const sframe_decoder *decoder, uint32_t fde_index,
                                  uint32_t *fre_count, uint32_t *function_size,
                                  int32_t *function_start, uint8_t *info) {
  if (!decoder || !fre_count || !function_size || !function_start || !info ||
      fde_index >= decoder->sfd_fdes.size())
    return -1;
  const sframe_fde &fde = decoder->sfd_fdes[fde_index];
  *fre_count = fde.sfde_func_fre_count;
  *function_size = fde.sfde_func_size;
  *function_start = fde.sfde_func_start;
  *info = fde.sfde_func_info;
  return 0;
}

// Version 1 images are refused, as only later ones answer for a repetition block. Every test runs
// before the first output is written.
int sframe_decoder_read_fde(const sframe_decoder *decoder, uint32_t fde_index, uint32_t *fre_count,
                            uint32_t *function_size, int32_t *function_start, uint8_t *info,
                            uint8_t *rep_block) {
  if (!rep_block || !decoder || decoder->sfd_header.sfh_version == SFRAME_VERSION_1 ||
      sframe_decoder_read_fde_basic(decoder, fde_index, fre_count, function_size, function_start,
                                    info) != 0)
    return -1;
  *rep_block = decoder->sfd_fdes[fde_index].sfde_func_rep_block;
  return 0;
}

// Decodes one FRE from bytes in host order. Both outputs are written only on success, so a
// caller's earlier values survive a failure.
int sframe_decode_fre(const unsigned char *bytes, size_t size, sframe_fre *fre, unsigned fre_type,
                      size_t *encoded_size) {
  const unsigned addr_size = sframe_fre_start_addr_size(fre_type);
  if (!bytes || !fre || !encoded_size || addr_size == 0) return -1;
  ByteCursor c(bytes, size, kHostBigEndian);
  sframe_fre out;
  out.fre_start_addr = static_cast<uint32_t>(c.uint_n(addr_size));
  out.fre_info = c.u8();
  size_t encoded = addr_size + 1;
  // This test also limits how many offset bytes are copied into the fixed array. With an invalid
  // info byte the call still succeeds, but no offsets are copied and the encoded size covers just
  // the address and info byte.
  if (fre_info_valid(out.fre_info)) {
    size_t offset_bytes = size_t{fre_offset_count(out.fre_info)} * fre_offset_size(out.fre_info);
    std::span<const unsigned char> offsets = c.bytes(offset_bytes);
    std::copy(offsets.begin(), offsets.end(), out.fre_stack_offsets);
    encoded += offset_bytes;
  }
  if (!c.ok()) return -1;
  *fre = out;
  *encoded_size = encoded;
  return 0;
}

int sframe_decoder_get_fre(const sframe_decoder *decoder, uint32_t fde_index, uint32_t fre_index,
                           sframe_fre *fre) {
  if (!decoder || !fre || fde_index >= decoder->sfd_fdes.size()) return -1;
  const sframe_fde &fde = decoder->sfd_fdes[fde_index];
  // Needed because the start positions of all FDEs share one list: a larger index would reach the
  // next FDE's FREs.
  if (fre_index >= fde.sfde_func_fre_count) return -1;
  sframe_fre found;
  if (!decoded_fre(*decoder, fde_index, fre_index, &found)) return -1;
  // A function of size 0 stands for one row at offset 0.
  if (fde.sfde_func_size == 0 ? found.fre_start_addr != 0
                              : found.fre_start_addr >= fde.sfde_func_size)
    return -1;
  *fre = found;
  return 0;
}

int sframe_find_fre_for_pc(const sframe_decoder *decoder, int32_t address, sframe_fre *fre) {
  // The binary search below needs FDEs in order of start address, so an image without the sorted
  // flag is refused.
  if (!decoder || !fre || decoder->sfd_fdes.empty() ||
      !(decoder->sfd_header.sfh_flags & SFRAME_F_FDE_SORTED))
    return -1;
  const std::vector<sframe_fde> &fdes = decoder->sfd_fdes;
  const int64_t last = static_cast<int64_t>(fdes.size()) - 1;
  // Finds the last FDE that starts at or before the address. With starts 0, 100 and 200 and
  // address 150, middle is 1; its start is below 150 and the next is above, so FDE 1 is taken.
  // Middle stays within the list because reaching the last FDE ends the search before low can pass
  // it.
  int64_t low = 0, high = static_cast<int64_t>(fdes.size()), found = -1;
  while (low <= high && found < 0) {
    int64_t middle = low + (high - low) / 2;
    int32_t start = fdes[middle].sfde_func_start;
    if (start == address) {
      found = middle;
    } else if (start > address) {
      high = middle - 1;
    } else if (middle == last) {
      found = middle;
    } else {
      low = middle + 1;
      if (fdes[middle + 1].sfde_func_start > address) found = middle;
    }
  }
  if (found < 0) return -1;

  const sframe_fde &fde = fdes[found];
  const uint32_t count = fde.sfde_func_fre_count;
  if (count == 0 || decoder->sfd_fres.empty()) return -1;
  // 64-bit, because a signed 32-bit start plus an unsigned 32-bit size can exceed either type.
  const int64_t func_start = fde.sfde_func_start;
  int64_t target = address;
  if (fde_type(fde.sfde_func_info) == SFRAME_FDE_TYPE_PCMASK) {
    // Rows repeat every block of the function, counted from the function's start.
    if (fde.sfde_func_rep_block == 0 || address >= func_start + fde.sfde_func_size) return -1;
    // With blocks of 16 bytes, an address 37 bytes into the function looks up row offset 5. The
    // end of the function had to be tested first, since the remainder would bring an address
    // beyond it back into range.
    target = (address - func_start) % fde.sfde_func_rep_block;
  } else {
    target -= func_start;
  }
  sframe_fre current;
  if (!decoded_fre(*decoder, static_cast<uint32_t>(found), 0, &current)) return -1;
  if (target < current.fre_start_addr) return -1;
  // A row covers everything up to the byte before the next row, and the last one runs to the
  // function's end. Starts 0, 4 and 9 in a 20-byte function give 0-3, 4-8 and 9-19, so target 6
  // takes the second row. Each decoded next row becomes current, so no row is decoded twice.
  for (uint32_t i = 0; i < count; ++i) {
    sframe_fre next;
    int64_t end;
    if (i + 1 < count) {
      if (!decoded_fre(*decoder, static_cast<uint32_t>(found), i + 1, &next)) return -1;
      end = int64_t{next.fre_start_addr} - 1;
    } else {
      end = int64_t{fde.sfde_func_size} - 1;
    }
    if (current.fre_start_addr <= target && target <= end) {
      *fre = current;
      return 0;
    }
    current = next;
  }
  return -1;
}

// Reads bit 0 of the info byte without validating the rest. 255 marks a null FRE, as a real answer
// is 0 or 1.
uint8_t sframe_fre_uses_fp_base(const sframe_fre *fre, int *error) {
  if (!fre) {
    set_error(error, SFRAME_ERROR_BAD_FRE);
    return 255;
  }
  set_error(error, 0);
  return fre->fre_info & 1;
}

// The CFA offset is the first one an FRE carries and no header field replaces it, so the decoder
// is not consulted.
int32_t sframe_fre_cfa_offset_value(const sframe_decoder *, const sframe_fre *fre, int *error) {
  if (!fre_usable(fre, error)) return -1;
  return carried_offset(*fre, 0, error);
}

int32_t sframe_fre_ra_offset_value(const sframe_decoder *decoder, const sframe_fre *fre,
                                   int *error) {
  if (!fre_usable(fre, error)) return -1;
  if (!decoder) {
    set_error(error, SFRAME_ERROR_BAD_ARGUMENT);
    return -1;
  }
  // A non-zero offset in the header applies to every FRE and wins over anything the FRE carries.
  if (int8_t fixed = decoder->sfd_header.sfh_fixed_ra_offset) {
    set_error(error, 0);
    return fixed;
  }
  return carried_offset(*fre, 1, error);
}

int32_t sframe_fre_fp_offset_value(const sframe_decoder *decoder, const sframe_fre *fre,
                                   int *error) {
  if (!fre_usable(fre, error)) return -1;
  if (!decoder) {
    set_error(error, SFRAME_ERROR_BAD_ARGUMENT);
    return -1;
  }
  // With both header fields 0, the FRE's offsets are CFA, RA, FP and the index is 2; with a fixed
  // RA offset they are CFA, FP and it is 1. An FRE too short for that index gives
  // SFRAME_ERROR_NO_OFFSET.
  if (int8_t fixed = decoder->sfd_header.sfh_fixed_fp_offset) {
    set_error(error, 0);
    return fixed;
  }
  // The FP offset follows the RA offset unless the header fixes the RA offset.
  return carried_offset(*fre, decoder->sfd_header.sfh_fixed_ra_offset ? 1 : 2, error);
}

// Bit 7 of the info byte. An unusable FRE also answers true, so the error must be looked at before
// the result.
bool sframe_fre_ra_is_mangled(const sframe_fre *fre, int *error) {
  if (!fre_usable(fre, error)) return true;
  set_error(error, 0);
  return (fre->fre_info & 0x80) != 0;
}

void *sframe_unsupported_query(const sframe_decoder *, int32_t, int *error) {
  set_error(error, SFRAME_ERROR_BAD_ARGUMENT);
  return nullptr;
}
