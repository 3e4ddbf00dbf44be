// The SFrame encoder: FDEs and FREs collected in memory and written as one version 2
// image with the FDEs sorted by start address.

#include <algorithm>
#include <new>

#include "tov/cursor.h"
#include "tov/sframe/sframe-internal.h"
#include "tov/sframe/sframe.h"
#include "tov/writer.h"

using tov_io::ByteCursor;
using tov_io::ByteWriter;
using namespace sframe_internal;

namespace {

void set_error(int *error, int value) {
  if (error) *error = value;
}

size_t fre_encoded_size(unsigned fre_type, uint8_t info) {
  return sframe_fre_start_addr_size(fre_type) + 1 +
         size_t{fre_offset_count(info)} * fre_offset_size(info);
}

// The FREs of the encoder, FDE by FDE in the order the FDEs were appended and, within an
// FDE, in the order added; with each FDE's offset within the FRE sub-section.
struct FreLayout {
  std::vector<uint32_t> order;        // indexes into sfe_fres
  std::vector<uint64_t> fde_fre_off;  // per appended FDE
  uint64_t bytes = 0;
};

bool lay_out_fres(const sframe_encoder &e, FreLayout &layout) {
  const size_t n = e.sfe_fdes.size();
  std::vector<uint32_t> first(n + 1, 0);
  for (const sframe_encoder_fre &f : e.sfe_fres) {
    if (f.fde_index >= n) return false;
    ++first[f.fde_index + 1];
  }
  for (size_t i = 0; i < n; ++i) {
    if (first[i + 1] != e.sfe_fdes[i].sfde_func_fre_count) return false;
    first[i + 1] += first[i];
  }
  layout.order.assign(e.sfe_fres.size(), 0);
  std::vector<uint32_t> next(first.begin(), first.end() - 1);
  for (uint32_t k = 0; k < e.sfe_fres.size(); ++k)
    layout.order[next[e.sfe_fres[k].fde_index]++] = k;
  layout.fde_fre_off.assign(n, 0);
  uint64_t bytes = 0;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    layout.fde_fre_off[i] = bytes;
    const unsigned fre_type = fde_fre_type(e.sfe_fdes[i].sfde_func_info);
    for (uint32_t j = 0; j < e.sfe_fdes[i].sfde_func_fre_count; ++j, ++k)
      bytes += fre_encoded_size(fre_type, e.sfe_fres[layout.order[k]].fre.fre_info);
  }
  layout.bytes = bytes;
  return true;
}

template <bool Big>
bool write_image(const sframe_encoder &e, const std::vector<sframe_fde> &sorted,
                 const FreLayout &layout, std::span<unsigned char> image) {
  ByteWriter<Big> w(image);
  const sframe_header &h = e.sfe_header;
  w.put16(h.sfh_magic);
  w.put8(h.sfh_version);
  w.put8(h.sfh_flags);
  w.put8(h.sfh_abi);
  w.put8(static_cast<uint8_t>(h.sfh_fixed_fp_offset));
  w.put8(static_cast<uint8_t>(h.sfh_fixed_ra_offset));
  w.put8(h.sfh_aux_len);
  w.put32(h.sfh_num_fdes);
  w.put32(h.sfh_num_fres);
  w.put32(h.sfh_fre_len);
  w.put32(h.sfh_fde_off);
  w.put32(h.sfh_fre_off);
  w.put_zeros(h.sfh_aux_len);
  for (const sframe_fde &fde : sorted) {
    w.put32(static_cast<uint32_t>(fde.sfde_func_start));
    w.put32(fde.sfde_func_size);
    w.put32(fde.sfde_func_fre_off);
    w.put32(fde.sfde_func_fre_count);
    w.put8(fde.sfde_func_info);
    w.put8(fde.sfde_func_rep_block);
    w.put16(0);
  }
  size_t k = 0;
  for (const sframe_fde &fde : e.sfe_fdes) {
    const unsigned addr_size = sframe_fre_start_addr_size(fde_fre_type(fde.sfde_func_info));
    for (uint32_t j = 0; j < fde.sfde_func_fre_count; ++j, ++k) {
      const sframe_fre &fre = e.sfe_fres[layout.order[k]].fre;
      // The start address must fit the width the FDE's FRE type gives.
      if (addr_size < 4 && fre.fre_start_addr >> (8 * addr_size)) return false;
      w.put_uint(fre.fre_start_addr, addr_size);
      w.put8(fre.fre_info);
      const unsigned width = fre_offset_size(fre.fre_info);
      ByteCursor offsets(fre.fre_stack_offsets, sizeof fre.fre_stack_offsets, kHostBigEndian);
      for (unsigned i = 0; i < fre_offset_count(fre.fre_info); ++i)
        w.put_uint(offsets.uint_n(width), width);
      if (!offsets.ok()) return false;
    }
  }
  return w.ok() && w.position() == image.size();
}

}  // namespace

sframe_encoder *sframe_encoder_create(uint8_t version, uint8_t flags, uint8_t abi,
                                      int8_t fixed_fp_offset, int8_t fixed_ra_offset, int *error) {
  if (version != SFRAME_VERSION_2) {
    set_error(error, SFRAME_ERROR_VERSION);
    return nullptr;
  }
  sframe_encoder *e = new (std::nothrow) sframe_encoder;
  if (!e) {
    set_error(error, SFRAME_ERROR_NO_MEMORY);
    return nullptr;
  }
  e->sfe_header.sfh_magic = SFRAME_MAGIC;
  e->sfe_header.sfh_version = SFRAME_VERSION_2;
  e->sfe_header.sfh_flags = flags;
  e->sfe_header.sfh_abi = abi;
  e->sfe_header.sfh_fixed_fp_offset = fixed_fp_offset;
  e->sfe_header.sfh_fixed_ra_offset = fixed_ra_offset;
  return e;
}

void sframe_encoder_release(sframe_encoder **encoder) {
  if (!encoder) return;
  delete *encoder;
  *encoder = nullptr;
}

unsigned sframe_encoder_header_size(const sframe_encoder *encoder) {
  return encoder ? SFRAME_HEADER_SIZE + encoder->sfe_header.sfh_aux_len : 0;
}
uint8_t sframe_encoder_abi(const sframe_encoder *encoder) {
  return encoder ? encoder->sfe_header.sfh_abi : 0;
}
uint8_t sframe_encoder_version(const sframe_encoder *encoder) {
  return encoder ? encoder->sfe_header.sfh_version : 0;
}
uint32_t sframe_encoder_fde_count(const sframe_encoder *encoder) {
  return encoder ? encoder->sfe_header.sfh_num_fdes : 0;
}

int sframe_encoder_append_fde_basic(sframe_encoder *encoder, int32_t start, uint32_t size,
                                    uint8_t info) {
  if (!encoder || encoder->sfe_header.sfh_num_fdes == UINT32_MAX) return -1;
  sframe_fde fde;
  fde.sfde_func_start = start;
  fde.sfde_func_size = size;
  fde.sfde_func_info = info;
  fde.sfde_func_fre_off = static_cast<uint32_t>(encoder->sfe_fre_bytes);
  try {
    encoder->sfe_fdes.push_back(fde);
  } catch (const std::bad_alloc &) {
    encoder->sfe_fdes = {};
    encoder->sfe_header.sfh_num_fdes = 0;
    encoder->sfe_failed = true;
    return -1;
  }
  ++encoder->sfe_header.sfh_num_fdes;
  return 0;
}

int sframe_encoder_append_fde(sframe_encoder *encoder, int32_t start, uint32_t size, uint8_t info,
                              uint8_t rep_block, uint32_t) {
  if (!encoder || encoder->sfe_header.sfh_version == SFRAME_VERSION_1 ||
      sframe_encoder_append_fde_basic(encoder, start, size, info) != 0)
    return -1;
  encoder->sfe_fdes.back().sfde_func_rep_block = rep_block;
  return 0;
}

int sframe_encoder_add_fre(sframe_encoder *encoder, uint32_t fde_index, const sframe_fre *fre) {
  if (!encoder || !fre || !fre_info_valid(fre->fre_info) ||
      fde_index >= encoder->sfe_header.sfh_num_fdes || fde_index >= encoder->sfe_fdes.size())
    return -1;
  sframe_fde &fde = encoder->sfe_fdes[fde_index];
  const unsigned fre_type = fde_fre_type(fde.sfde_func_info);
  if (sframe_fre_start_addr_size(fre_type) == 0 || fde.sfde_func_fre_count == UINT32_MAX) return -1;
  // A function of size 0 stands for one row at offset 0.
  if (fde.sfde_func_size == 0 ? fre->fre_start_addr != 0
                              : fre->fre_start_addr >= fde.sfde_func_size)
    return -1;
  try {
    encoder->sfe_fres.push_back({*fre, fde_index});
  } catch (const std::bad_alloc &) {
    encoder->sfe_fres = {};
    encoder->sfe_fre_bytes = 0;
    encoder->sfe_failed = true;
    return -1;
  }
  encoder->sfe_fre_bytes += fre_encoded_size(fre_type, fre->fre_info);
  encoder->sfe_header.sfh_num_fres = static_cast<uint32_t>(encoder->sfe_fres.size());
  ++fde.sfde_func_fre_count;
  return 0;
}

const unsigned char *sframe_encoder_write_sframe(sframe_encoder *encoder, size_t *size,
                                                 int *error) {
  if (size) *size = 0;
  if (!encoder || !size || !error) {
    set_error(error, SFRAME_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  sframe_encoder &e = *encoder;
  if (e.sfe_failed) {
    *error = SFRAME_ERROR_NO_MEMORY;
    return nullptr;
  }
  // Without FDEs or without FREs there is nothing worth an image.
  if (e.sfe_fres.empty() || e.sfe_fdes.empty()) {
    *error = SFRAME_ERROR_BAD_BUFFER;
    return nullptr;
  }
  const size_t n = e.sfe_fdes.size();
  FreLayout layout;
  std::vector<uint32_t> order;
  std::vector<sframe_fde> sorted;
  try {
    if (!lay_out_fres(e, layout)) {
      *error = SFRAME_ERROR_BAD_BUFFER;
      return nullptr;
    }
    order.resize(n);
    sorted.resize(n);
  } catch (const std::bad_alloc &) {
    *error = SFRAME_ERROR_NO_MEMORY;
    return nullptr;
  }
  const uint64_t fde_bytes = uint64_t{n} * SFRAME_FDE_SIZE;
  if (layout.bytes != e.sfe_fre_bytes || fde_bytes > UINT32_MAX || layout.bytes > UINT32_MAX) {
    *error = SFRAME_ERROR_BAD_BUFFER;
    return nullptr;
  }
  // The FDEs are sorted by start address; among equal starts they keep the order they
  // were appended in, so that the same entries always give the same image. The FREs stay
  // where they were laid out.
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&e](uint32_t a, uint32_t b) {
    int32_t sa = e.sfe_fdes[a].sfde_func_start, sb = e.sfe_fdes[b].sfde_func_start;
    return sa != sb ? sa < sb : a < b;
  });
  for (size_t k = 0; k < n; ++k) {
    sorted[k] = e.sfe_fdes[order[k]];
    sorted[k].sfde_func_fre_off = static_cast<uint32_t>(layout.fde_fre_off[order[k]]);
  }

  sframe_header &h = e.sfe_header;
  h.sfh_fde_off = 0;
  h.sfh_fre_off = static_cast<uint32_t>(fde_bytes);
  h.sfh_fre_len = static_cast<uint32_t>(layout.bytes);
  h.sfh_num_fres = static_cast<uint32_t>(e.sfe_fres.size());
  h.sfh_flags |= SFRAME_F_FDE_SORTED;
  const uint64_t image_size =
      SFRAME_HEADER_SIZE + uint64_t{h.sfh_aux_len} + fde_bytes + layout.bytes;
  try {
    e.sfe_data.assign(image_size, 0);
  } catch (const std::bad_alloc &) {
    e.sfe_data = {};
    e.sfe_data_size = 0;
    *error = SFRAME_ERROR_NO_MEMORY;
    return nullptr;
  }
  e.sfe_data_size = image_size;
  const bool big = h.sfh_abi == SFRAME_ABI_BIG_ENDIAN;
  std::span<unsigned char> image(e.sfe_data);
  bool written = big ? write_image<true>(e, sorted, layout, image)
                     : write_image<false>(e, sorted, layout, image);
  // What was written must read back as a sound image.
  int failure = written ? check_sub_sections(image, big, h, {}, nullptr) : SFRAME_ERROR_BAD_BUFFER;
  if (failure) {
    e.sfe_data = {};
    e.sfe_data_size = 0;
    *error = failure;
    return nullptr;
  }
  *size = e.sfe_data_size;
  return e.sfe_data.data();
}
