#pragma once
// Pieces of the dynamic-section tests: an ELF output file standing in for the link
// client's placeholder output, and the images that the final link would write for
// ".dynstr", ".dynsym" (names only) and the buckets and chains of ".hash", made from the
// link table after sizing.

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tests/tov/link/elf/readback.h"
#include "tov/tov.h"

// While it lives, the client links into an ELF output of the test double's vector.
class ElfOutput {
 public:
  ElfOutput(ElfLinkClient &client, const std::string &name, const tov_target *target)
      : client_(client) {
    path_ = testrun::scratch_dir("dynamic-output") + "/" + name;
    file_ = tov_open_for_writing(path_.c_str(), "elf32-littlearm");
    if (!file_) return;
    file_->target = target;
    if (!tov_set_format(file_, TOV_FORMAT_OBJECT)) return;
    placeholder_ = client.info().output_file;
    client.info().output_file = file_;
  }
  ~ElfOutput() {
    if (placeholder_) client_.info().output_file = placeholder_;
    if (file_) tov_close_without_writing(file_);
  }
  ElfOutput(const ElfOutput &) = delete;
  ElfOutput &operator=(const ElfOutput &) = delete;
  tov *file() const { return placeholder_ ? file_ : nullptr; }
  elf_file_data *data() const { return elf_file_data_of(file_); }

 private:
  ElfLinkClient &client_;
  std::string path_;
  tov *file_ = nullptr;
  tov *placeholder_ = nullptr;
};

// The soft assertions the library reported to the client.
inline std::vector<std::string> assertion_messages(const ElfLinkClient &client) {
  std::vector<std::string> found;
  for (const std::string &m : client.messages())
    if (m.find("assertion fail") != std::string::npos) found.push_back(m);
  return found;
}

inline readback::Bytes section_bytes(const asection *s) {
  return s && s->contents ? readback::Bytes(s->contents, s->size) : readback::Bytes();
}

inline asection *dynamic_section_named(ElfLinkClient &client, const char *name) {
  return tov_lookup_linker_created_section(client.table()->dynamic_file, name);
}

// The finished ".dynstr": every kept string at its offset.
inline std::vector<unsigned char> dynstr_image(const elf_strtab_builder *b) {
  std::vector<unsigned char> image(b->finished_size ? b->finished_size : 1, 0);
  for (uint64_t i = 1; i < b->count; ++i) {
    const elf_strtab_entry *e = b->entries[i];
    if (e->length <= 0) continue;  // unused, or the tail of a longer string
    if (e->place.offset + static_cast<uint64_t>(e->length) > image.size()) continue;
    memcpy(image.data() + e->place.offset, e->head.string, static_cast<size_t>(e->length));
  }
  return image;
}

inline void put32(std::vector<unsigned char> &v, uint64_t at, uint32_t x, bool big) {
  for (int k = 0; k < 4; ++k) v[at + k] = static_cast<unsigned char>(x >> (8 * (big ? 3 - k : k)));
}

// ".dynsym" with st_name filled in for every dynamic entry, as the final link writes it.
inline std::vector<unsigned char> dynsym_image(ElfLinkClient &client, bool big = false) {
  elf_link_table *t = client.table();
  std::vector<unsigned char> image(t->dynsym_count * 16, 0);
  struct walk {
    std::vector<unsigned char> *image;
    bool big;
  } w{&image, big};
  tov_link_hash_traverse(
      client.info().link_table,
      [](tov_link_hash_entry *e, void *data) {
        auto *h = elf_entry(e);
        auto *ww = static_cast<walk *>(data);
        uint64_t at = static_cast<uint64_t>(h->dynsym_index) * 16;
        if (h->dynsym_index > 0 && at + 16 <= ww->image->size())
          put32(*ww->image, at, static_cast<uint32_t>(h->dynstr_offset), ww->big);
        return true;
      },
      &w);
  return image;
}

// ".hash" with its buckets and chains filled from the hashes stored in the entries.
inline std::vector<unsigned char> filled_sysv_hash(ElfLinkClient &client, const asection *hash,
                                                   bool big = false) {
  std::vector<unsigned char> image(hash->contents, hash->contents + hash->size);
  struct walk {
    std::vector<unsigned char> *image;
    uint32_t nbucket;
    bool big;
  } w{&image, readback::get32(section_bytes(hash), 0, big), big};
  tov_link_hash_traverse(
      client.info().link_table,
      [](tov_link_hash_entry *e, void *data) {
        auto *h = elf_entry(e);
        auto *ww = static_cast<walk *>(data);
        if (h->dynsym_index <= 0 || ww->nbucket == 0) return true;
        std::vector<unsigned char> &v = *ww->image;
        readback::Bytes b(v.data(), v.size());
        uint64_t bucket = 8 + 4 * (h->alias_or_hash.hash % ww->nbucket);
        uint64_t chain = 8 + 4 * (uint64_t{ww->nbucket} + static_cast<uint64_t>(h->dynsym_index));
        if (chain + 4 > v.size()) return true;
        put32(v, chain, readback::get32(b, bucket, ww->big), ww->big);
        put32(v, bucket, static_cast<uint32_t>(h->dynsym_index), ww->big);
        return true;
      },
      &w);
  return image;
}
