#pragma once
// A link of ".sframe" fixtures for the tests: inputs entered through the test back end,
// an ELF output holding one ".sframe" (at 0x20000) into which every input's ".sframe" is
// placed in input order, and code sections placed at addresses the case chooses. The
// relocated contents of an input ".sframe" are made here: its R_ARM_REL32 start
// references resolved against those addresses.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/elf/elflink-sframe.h"

namespace sframe_link {

inline constexpr tov_vma kSframeAddress = 0x20000;
inline constexpr unsigned kRelArmRel32 = 3;

inline std::string fixture(const std::string &name, bool big) {
  std::string base = name.substr(0, name.size() - 2);
  return std::string(SFRAME_FIXTURES) + "/" + base + (big ? "-be.o" : ".o");
}

struct SframeLink {
  ElfLinkClient client;
  bool big;
  std::string path;
  tov *out = nullptr;
  asection *out_sframe = nullptr;
  std::vector<asection *> sframe;  // of each input (null without one)
  std::map<std::pair<size_t, std::string>, tov_vma> code;

  // Inputs by fixture name; `with_output_sframe` false makes an output without one.
  SframeLink(const std::vector<std::string> &files, bool big_endian = false, unsigned kind = 0,
             bool with_output_sframe = true)
      : client(big_endian ? test_double_big_target() : test_double_little_target(), kind),
        big(big_endian) {
    for (const std::string &f : files) EXPECT_TRUE(client.add(fixture(f, big))) << f;
    path = testrun::scratch_dir("sframe-link") + "/out.o";
    out = tov_open_for_writing(path.c_str(), big ? "elf32-bigarm" : "elf32-littlearm");
    EXPECT_NE(out, nullptr);
    if (!out) return;
    EXPECT_TRUE(tov_set_format(out, TOV_FORMAT_OBJECT));
    client.info().output_file = out;
    if (with_output_sframe) {
      out_sframe = tov_add_section_with_flags(out, ".sframe",
                                              TOV_SF_FILE_DATA | TOV_SF_OCCUPIES_MEMORY |
                                                  TOV_SF_LOADED | TOV_SF_READ_ONLY | TOV_SF_DATA);
      EXPECT_NE(out_sframe, nullptr);
      out_sframe->virtual_address = out_sframe->load_address = kSframeAddress;
    }
    uint64_t at = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      asection *s = tov_lookup_section(client.input(i), ".sframe");
      sframe.push_back(s);
      if (!s || !out_sframe) continue;
      at = (at + 3) & ~uint64_t{3};
      s->destination_section = out_sframe;
      s->offset_in_destination = at;
      tov_link_order *o = tov_new_link_order(out, out_sframe);
      o->kind = TOV_LINK_ORDER_INDIRECT;
      o->input_section = s;
      o->offset = at;
      o->size = s->size;
      at += s->size;
    }
    if (out_sframe) EXPECT_TRUE(tov_set_section_size(out_sframe, at));
  }
  ~SframeLink() {
    if (out && !closed) tov_close_without_writing(out);
    client.info().output_file = nullptr;
  }

  void place(size_t input, const std::string &section, tov_vma address) {
    code[{input, section}] = address;
  }
  void discard(size_t input, const char *section) {
    asection *s = tov_lookup_section(client.input(input), section);
    ASSERT_NE(s, nullptr) << section;
    s->destination_section = &tov_abs_section;
  }

  int discard_step() {
    return _tov_elf_discard_sframe_info(out, &client.info(), elf_reloc_targets_discarded_section);
  }
  // The whole discard-info pass.
  int discard_pass() { return _tov_elf_drop_discarded_info(out, &client.info()); }

  // The input's ".sframe" with each start reference resolved: S + A - P, with S the
  // placed address of the symbol, A the addend in place and P the field's address in the
  // output ".sframe".
  std::vector<tov_byte> relocated(size_t i) {
    asection *s = sframe[i];
    std::vector<tov_byte> bytes(s->size);
    EXPECT_TRUE(tov_get_section_contents(client.input(i), s, bytes.data(), 0, s->size));
    elf_reloc_cursor c;
    EXPECT_TRUE(_tov_elf_gc_read_symbols(&c, &client.info(), s, true));
    for (const Elf_Internal_Rela *r = c.relocs; r && r < c.end; ++r) {
      EXPECT_EQ(r->r_info & 0xff, kRelArmRel32);
      uint64_t index = r->r_info >> c.symbol_shift;
      EXPECT_LT(index, c.local_count);
      const Elf_Internal_Sym &sym = c.local_symbols[index];
      asection *target = tov_elf_index_to_section(client.input(i), sym.st_shndx);
      tov_vma base = 0;
      if (target) {
        auto found = code.find({i, target->name});
        if (found != code.end()) base = found->second;
      }
      const uint64_t at = r->r_offset;
      uint32_t addend = get32(bytes, at);
      tov_vma p = kSframeAddress + s->offset_in_destination + at;
      put32(bytes, at, static_cast<uint32_t>(base + sym.st_value + addend - p));
    }
    return bytes;
  }

  bool add(size_t i) { return add(i, relocated(i)); }
  bool add(size_t i, const std::vector<tov_byte> &bytes) {
    return _tov_elf_add_sframe_section(out, &client.info(), sframe[i], bytes.data());
  }

  // Writes the output file and reads its ".sframe" back (empty when there is none).
  std::vector<unsigned char> written_sframe() {
    std::vector<unsigned char> bytes;
    closed = true;
    EXPECT_TRUE(tov_close(out));
    out = nullptr;
    tov *in = tov_open_for_reading(path.c_str(), nullptr);
    EXPECT_NE(in, nullptr);
    if (!in) return bytes;
    EXPECT_TRUE(tov_recognize_format(in, TOV_FORMAT_OBJECT));
    if (asection *s = tov_lookup_section(in, ".sframe")) {
      bytes.resize(s->size);
      EXPECT_TRUE(tov_get_section_contents(in, s, bytes.data(), 0, s->size));
    }
    EXPECT_TRUE(tov_close(in));
    return bytes;
  }

  uint32_t get32(const std::vector<tov_byte> &b, uint64_t at) const {
    uint32_t v = 0;
    for (unsigned k = 0; k < 4; ++k) v |= uint32_t{b.at(at + k)} << (8 * (big ? 3 - k : k));
    return v;
  }
  void put32(std::vector<tov_byte> &b, uint64_t at, uint32_t v) const {
    for (unsigned k = 0; k < 4; ++k)
      b.at(at + k) = static_cast<tov_byte>(v >> (8 * (big ? 3 - k : k)));
  }

  bool closed = false;
};

}  // namespace sframe_link
