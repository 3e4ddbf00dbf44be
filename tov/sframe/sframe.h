#pragma once
// SFrame stack-trace sections (".sframe"). For each function a function descriptor entry
// (FDE) and a run of frame row entries (FREs); each row says from which code offset on
// the canonical frame address (CFA), the return address (RA) and the frame pointer (FP)
// are found at which offsets from the stack or frame pointer.
//
// The decoder validates a section image of format version 1 or 2 in either byte order
// and answers queries about it; the encoder collects FDEs and FREs and writes a version 2
// image with the FDEs sorted by start address. Routines report failure by their result
// (null or -1) and, when the caller passes one, an error number from 2000 up; they print
// nothing but the debug texts enabled by the environment variable SFRAME_DEBUG.

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint16_t SFRAME_MAGIC = 0xdee2;
inline constexpr uint8_t SFRAME_VERSION_1 = 1;
inline constexpr uint8_t SFRAME_VERSION_2 = 2;

// Header flags.
inline constexpr uint8_t SFRAME_F_FDE_SORTED = 0x1;
inline constexpr uint8_t SFRAME_F_FRAME_POINTER = 0x2;

// The one ABI code whose data is big-endian; every other code is written little-endian.
inline constexpr uint8_t SFRAME_ABI_BIG_ENDIAN = 1;

inline constexpr unsigned SFRAME_HEADER_SIZE = 28;
inline constexpr unsigned SFRAME_FDE_SIZE = 20;
// An FRE carries at most three stack offsets of at most four bytes.
inline constexpr unsigned SFRAME_FRE_MAX_OFFSETS = 3;
inline constexpr unsigned SFRAME_FRE_OFFSET_BYTES = 12;

// FRE types (bits 0-3 of the FDE info byte): the width of the FREs' start addresses.
inline constexpr unsigned SFRAME_FRE_TYPE_ADDR1 = 0;
inline constexpr unsigned SFRAME_FRE_TYPE_ADDR2 = 1;
inline constexpr unsigned SFRAME_FRE_TYPE_ADDR4 = 2;
// FDE types (bit 4): start addresses are offsets from the function start (PC-increment)
// or offsets within a repeating block of `sfde_func_rep_block` bytes (PC-mask).
inline constexpr unsigned SFRAME_FDE_TYPE_PCINC = 0;
inline constexpr unsigned SFRAME_FDE_TYPE_PCMASK = 1;

enum sframe_error : int {
  SFRAME_ERROR_VERSION = 2000,       // an encoder was asked for a version other than 2
  SFRAME_ERROR_NO_MEMORY = 2001,     // an allocation failed
  SFRAME_ERROR_BAD_ARGUMENT = 2002,  // a missing buffer, encoder or pointer, a zero size
  SFRAME_ERROR_BAD_BUFFER = 2003,    // an image too short or malformed, or unwritable
  SFRAME_ERROR_BAD_FRE = 2007,       // no FRE, or an invalid one
  SFRAME_ERROR_NO_OFFSET = 2011,     // the FRE does not carry the offset asked for
};

// The 28-byte header, field by field, in host byte order.
struct sframe_header {
  uint16_t sfh_magic = 0;
  uint8_t sfh_version = 0;
  uint8_t sfh_flags = 0;
  uint8_t sfh_abi = 0;
  int8_t sfh_fixed_fp_offset = 0;  // 0 when the FREs carry the FP offset
  int8_t sfh_fixed_ra_offset = 0;  // 0 when the FREs carry the RA offset
  uint8_t sfh_aux_len = 0;         // bytes of auxiliary header after these 28
  uint32_t sfh_num_fdes = 0;
  uint32_t sfh_num_fres = 0;
  uint32_t sfh_fre_len = 0;  // bytes of the FRE sub-section
  // Offsets of the FDE and FRE sub-sections from the end of the auxiliary header.
  uint32_t sfh_fde_off = 0;
  uint32_t sfh_fre_off = 0;
  bool operator==(const sframe_header &) const = default;
};

// One 20-byte FDE, in host byte order.
struct sframe_fde {
  int32_t sfde_func_start = 0;  // in a linked output, relative to the ".sframe" section
  uint32_t sfde_func_size = 0;
  uint32_t sfde_func_fre_off = 0;  // of its first FRE within the FRE sub-section
  uint32_t sfde_func_fre_count = 0;
  uint8_t sfde_func_info = 0;       // bits 0-3 FRE type, bit 4 FDE type
  uint8_t sfde_func_rep_block = 0;  // repetition block size of a PC-mask FDE
  uint16_t padding = 0;
  bool operator==(const sframe_fde &) const = default;
};

// One FRE in memory. The offsets are packed at the width the info byte gives, in host
// byte order; unused bytes are zero. The info byte: bit 0 the CFA base register (set:
// the frame pointer), bits 1-4 the number of offsets, bits 5-6 their width (0 one byte,
// 1 two, 2 four, 3 invalid), bit 7 a mangled (signed) return address.
struct sframe_fre {
  uint32_t fre_start_addr = 0;
  unsigned char fre_stack_offsets[SFRAME_FRE_OFFSET_BYTES] = {};
  uint8_t fre_info = 0;
  bool operator==(const sframe_fre &) const = default;
};

struct sframe_decoder {
  sframe_header sfd_header;
  std::vector<sframe_fde> sfd_fdes;
  std::vector<unsigned char> sfd_fres;  // the FRE sub-section, host byte order
  size_t sfd_fre_bytes = 0;
  std::vector<unsigned char> sfd_buf;  // the byte-swapped copy of an image of the other order
  // Where each FRE starts within `sfd_fres`, FDE by FDE, and the index in that list of
  // each FDE's first FRE: every FRE is found without walking its predecessors.
  std::vector<uint32_t> sfd_fre_starts;
  std::vector<uint32_t> sfd_fde_first_fre;
};

// An FRE as the encoder keeps it: with the (append-order) index of its FDE.
struct sframe_encoder_fre {
  sframe_fre fre;
  uint32_t fde_index = 0;
};

struct sframe_encoder {
  sframe_header sfe_header;
  std::vector<sframe_fde> sfe_fdes;  // in the order appended
  std::vector<sframe_encoder_fre> sfe_fres;
  size_t sfe_fre_bytes = 0;             // encoded size of all FREs added
  std::vector<unsigned char> sfe_data;  // the image once written
  size_t sfe_data_size = 0;
  // A table was dropped after a refused allocation: the encoder can no longer be written.
  bool sfe_failed = false;
};

// Field helpers.
// The width of an FRE start address of the FRE type: 1, 2 or 4; 0 for an invalid type.
unsigned sframe_fre_start_addr_size(unsigned fre_type);
// FRE type + 16 x FDE type.
uint8_t sframe_fde_create_func_info(unsigned fre_type, unsigned fde_type);
// The narrowest FRE type for a function of this size (0 for sizes of 2^32 and more).
unsigned sframe_fre_type_for_size(uint64_t function_size);

// Decoder side. Results are 0 for success and -1 for failure unless said otherwise.
sframe_decoder *sframe_decode(const void *image, size_t size, int *error);
void sframe_decoder_release(sframe_decoder **decoder);

unsigned sframe_decoder_header_size(const sframe_decoder *decoder);  // 28 + aux length
uint8_t sframe_decoder_abi(const sframe_decoder *decoder);
uint8_t sframe_decoder_version(const sframe_decoder *decoder);
int8_t sframe_decoder_fixed_fp_offset(const sframe_decoder *decoder);
int8_t sframe_decoder_fixed_ra_offset(const sframe_decoder *decoder);
uint32_t sframe_decoder_fde_count(const sframe_decoder *decoder);

int sframe_decoder_read_fde_basic(const sframe_decoder *decoder, uint32_t fde_index,
                                  uint32_t *fre_count, uint32_t *function_size,
                                  int32_t *function_start, uint8_t *info);
// The same with the repetition block size; -1 also for a version 1 image.
int sframe_decoder_read_fde(const sframe_decoder *decoder, uint32_t fde_index, uint32_t *fre_count,
                            uint32_t *function_size, int32_t *function_start, uint8_t *info,
                            uint8_t *rep_block);
int sframe_decoder_get_fre(const sframe_decoder *decoder, uint32_t fde_index, uint32_t fre_index,
                           sframe_fre *fre);
// The FRE that covers `address` (the frame of reference of the FDE start addresses).
int sframe_find_fre_for_pc(const sframe_decoder *decoder, int32_t address, sframe_fre *fre);
// Decodes one FRE of the FRE type from the `size` bytes at `bytes` (host byte order);
// -1 when a pointer is missing, the type is not 0-2 or the FRE does not fit.
int sframe_decode_fre(const unsigned char *bytes, size_t size, sframe_fre *fre, unsigned fre_type,
                      size_t *encoded_size);

// FRE accessors; the error pointer is optional and set to 0 on success.
// Bit 0 of the info byte; 255 (with 2007) for no FRE.
uint8_t sframe_fre_uses_fp_base(const sframe_fre *fre, int *error);
// The offsets; -1 with 2007 for no or an invalid FRE, 2011 for an offset not carried.
int32_t sframe_fre_cfa_offset_value(const sframe_decoder *decoder, const sframe_fre *fre,
                                    int *error);
int32_t sframe_fre_fp_offset_value(const sframe_decoder *decoder, const sframe_fre *fre,
                                   int *error);
int32_t sframe_fre_ra_offset_value(const sframe_decoder *decoder, const sframe_fre *fre,
                                   int *error);
// Bit 7 of the info byte; true (with 2007) for no or an invalid FRE.
bool sframe_fre_ra_is_mangled(const sframe_fre *fre, int *error);
// A query the format does not answer: always null with 2002.
void *sframe_unsupported_query(const sframe_decoder *decoder, int32_t value, int *error);

// Encoder side.
sframe_encoder *sframe_encoder_create(uint8_t version, uint8_t flags, uint8_t abi,
                                      int8_t fixed_fp_offset, int8_t fixed_ra_offset, int *error);
void sframe_encoder_release(sframe_encoder **encoder);

unsigned sframe_encoder_header_size(const sframe_encoder *encoder);
uint8_t sframe_encoder_abi(const sframe_encoder *encoder);
uint8_t sframe_encoder_version(const sframe_encoder *encoder);
uint32_t sframe_encoder_fde_count(const sframe_encoder *encoder);

int sframe_encoder_append_fde_basic(sframe_encoder *encoder, int32_t start, uint32_t size,
                                    uint8_t info);
// -1 for a version 1 encoder; the FRE count is not used (it grows as FREs are added).
int sframe_encoder_append_fde(sframe_encoder *encoder, int32_t start, uint32_t size, uint8_t info,
                              uint8_t rep_block, uint32_t fre_count);
int sframe_encoder_add_fre(sframe_encoder *encoder, uint32_t fde_index, const sframe_fre *fre);
// The image, owned by the encoder until it is released or written again.
const unsigned char *sframe_encoder_write_sframe(sframe_encoder *encoder, size_t *size, int *error);
