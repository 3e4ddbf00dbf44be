// Feeds arbitrary bytes to the SFrame decoder as a ".sframe" image, asks every query of
// what it accepts (each FDE, each FRE and its offsets, the FRE covering addresses around
// each function), then writes the rows it hands out through the encoder, in both byte
// orders. What the encoder writes must decode again to the same FDEs and FREs whatever
// the byte order, and writing that a second time must give the same image.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tov/sframe/sframe.h"

namespace {

constexpr uint32_t kMaxFdes = 4096;
constexpr uint32_t kMaxFresPerFde = 512;

void query_fre(const sframe_decoder *d, const sframe_fre &f) {
  int error = 0;
  sframe_fre_uses_fp_base(&f, &error);
  sframe_fre_cfa_offset_value(d, &f, &error);
  sframe_fre_ra_offset_value(d, &f, &error);
  sframe_fre_fp_offset_value(d, &f, &error);
  sframe_fre_ra_is_mangled(&f, &error);
}

// Writes the decoder's readable FDEs and FREs through an encoder with the given ABI code;
// empty when nothing could be written.
std::vector<unsigned char> reencode(const sframe_decoder *d, uint8_t abi) {
  int error = 0;
  sframe_encoder *e = sframe_encoder_create(
      SFRAME_VERSION_2, d->sfd_header.sfh_flags & SFRAME_F_FRAME_POINTER, abi,
      sframe_decoder_fixed_fp_offset(d), sframe_decoder_fixed_ra_offset(d), &error);
  if (!e) abort();
  uint32_t fdes = sframe_decoder_fde_count(d);
  if (fdes > kMaxFdes) fdes = kMaxFdes;
  for (uint32_t i = 0; i < fdes; ++i) {
    uint32_t count = 0, size = 0;
    int32_t start = 0;
    uint8_t info = 0, rep = 0;
    if (sframe_decoder_read_fde_basic(d, i, &count, &size, &start, &info) != 0) abort();
    sframe_decoder_read_fde(d, i, &count, &size, &start, &info, &rep);
    if (sframe_encoder_append_fde(e, start, size, info, rep, count) != 0) abort();
    for (uint32_t j = 0; j < count && j < kMaxFresPerFde; ++j) {
      sframe_fre f;
      if (sframe_decoder_get_fre(d, i, j, &f) != 0) continue;
      if (sframe_encoder_add_fre(e, sframe_encoder_fde_count(e) - 1, &f) != 0) abort();
    }
  }
  size_t size = 0;
  const unsigned char *image = sframe_encoder_write_sframe(e, &size, &error);
  std::vector<unsigned char> out;
  if (image) out.assign(image, image + size);
  sframe_encoder_release(&e);
  return out;
}

void expect_same(const sframe_decoder *a, const sframe_decoder *b) {
  if (a->sfd_fdes != b->sfd_fdes || a->sfd_fres != b->sfd_fres) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int error = 0;
  sframe_decoder *d = sframe_decode(data, size, &error);
  if (!d) {
    if (error < SFRAME_ERROR_VERSION) abort();
    return 0;
  }
  sframe_decoder_header_size(d);
  sframe_decoder_abi(d);
  sframe_decoder_version(d);
  sframe_unsupported_query(d, 0, &error);
  uint32_t fdes = sframe_decoder_fde_count(d);
  if (fdes > kMaxFdes) fdes = kMaxFdes;
  for (uint32_t i = 0; i < fdes; ++i) {
    uint32_t count = 0, fsize = 0;
    int32_t start = 0;
    uint8_t info = 0;
    if (sframe_decoder_read_fde_basic(d, i, &count, &fsize, &start, &info) != 0) abort();
    for (uint32_t j = 0; j < count && j < kMaxFresPerFde; ++j) {
      sframe_fre f;
      if (sframe_decoder_get_fre(d, i, j, &f) == 0) query_fre(d, f);
    }
    const int64_t probes[] = {int64_t{start} - 1, start, int64_t{start} + fsize / 2,
                              int64_t{start} + fsize - 1, int64_t{start} + fsize};
    for (int64_t pc : probes) {
      sframe_fre f;
      if (pc >= INT32_MIN && pc <= INT32_MAX &&
          sframe_find_fre_for_pc(d, static_cast<int32_t>(pc), &f) == 0)
        query_fre(d, f);
    }
  }

  std::vector<unsigned char> first = reencode(d, 0x7e);
  if (!first.empty()) {
    sframe_decoder *again = sframe_decode(first.data(), first.size(), &error);
    if (!again) abort();
    if (sframe_decoder_fde_count(again) != fdes) abort();
    // The same rows in the other byte order decode alike.
    std::vector<unsigned char> big = reencode(again, SFRAME_ABI_BIG_ENDIAN);
    std::vector<unsigned char> second = reencode(again, 0x7e);
    if (big.empty() || second.empty()) abort();
    sframe_decoder *from_big = sframe_decode(big.data(), big.size(), &error);
    sframe_decoder *from_second = sframe_decode(second.data(), second.size(), &error);
    if (!from_big || !from_second) abort();
    expect_same(from_big, from_second);
    if (reencode(from_second, 0x7e) != second) abort();
    sframe_decoder_release(&from_big);
    sframe_decoder_release(&from_second);
    sframe_decoder_release(&again);
  }
  sframe_decoder_release(&d);
  return 0;
}
