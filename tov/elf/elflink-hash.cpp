// The last sizing step of a dynamic link: the final ".dynsym" numbering, the System V
// ".hash" header, the whole GNU ".gnu.hash" section, the finished ".dynstr" with every
// string index turned into its offset, and the DT_NULL entries that end ".dynamic".
//
// ".gnu.hash" lists the hashed symbols in bucket order at the end of ".dynsym", so
// building it renumbers them; ".hash" is filled symbol by symbol when the final link
// writes ".dynsym".

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

// Turns a numbered set of dynamic symbols into sections with known sizes. Control enters at
// tov_elf_size_dynsym_hash_dynstr, which fixes the symbol count first and sizes the per-symbol
// tables from it. Each hash style gathers hash values in one traversal and hands them to
// elf_hash_bucket_count; the GNU style then needs a second traversal to place the symbols. A state
// struct travels through these traversals and carries an error flag that the caller tests
// afterwards. Strings are converted last, and since an offset looks just like an index, no field
// may be converted twice.
constexpr uint64_t DT_RPATH = 15, DT_RUNPATH = 29, DT_DEPAUDIT = 0x6ffffefb, DT_AUDIT = 0x6ffffefc,
                   DT_AUXILIARY = 0x7ffffffd, DT_FILTER = 0x7fffffff;

// The System V bucket counts: a table size is the largest of these not above the symbol
// count.
constexpr uint64_t elf_hash_bucket_sizes[] = {1,   3,    17,   37,   67,   97,    131,   197, 263,
                                              521, 1031, 2053, 4099, 8209, 16411, 32771, 0};

// The size search of optimised outputs stops after this many sizes even while it still
// improves: every size costs a pass over all hashes.
constexpr uint64_t kMaxSizesTried = 1024;
// A run of this many sizes without a better cost ends the search.
constexpr uint64_t kSizesWithoutImprovement = 100;

// The hashed part of a dynamic symbol's name: a versioned name hashes without its
// version.
size_t hashed_length(const elf_link_hash_entry *h) {
  const char *name = h->root.root.string;
  // Only the default and hidden version states cut the name, so "foo@@V1" hashes as the 3
  // characters "foo". In another state an '@' counts as part of the name and is hashed with it.
  unsigned state = h->version_state();
  if (state == ELF_VERSION_DEFAULT || state == ELF_VERSION_HIDDEN)
    if (const char *at = strchr(name, '@')) return static_cast<size_t>(at - name);
  return strlen(name);
}

// The length is passed in because the hashed part can end before the terminating null.
uint32_t sysv_hash(const char *name, size_t length) {
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    h = (h << 4) + static_cast<unsigned char>(name[i]);
    // Folds the top four bits back into bits 4 to 7. They are not cleared here: the next shift
    // pushes them out, and the final mask drops those of the last round. For "ab" the value goes
    // from 97 to 97 * 16 + 98 = 1650.
    h ^= (h >> 24) & 0xf0;
  }
  return h & 0x0fffffff;
}

uint32_t gnu_hash(const char *name, size_t length) {
  uint32_t h = 5381;
  // The product wraps modulo 2^32, which is part of the hash definition, so h must stay a 32-bit
  // unsigned type. For "a" the result is 5381 * 33 + 97 = 177670.
  for (size_t i = 0; i < length; ++i) h = h * 33 + static_cast<unsigned char>(name[i]);
  return h;
}

// Overflow yields the largest value instead of a small wrapped one, so an enormous cost can never
// look cheap in the size search.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

// Returns null when the link has no dynamic file, so callers test one pointer for both that case
// and a section that was not found.
asection *dynamic_file_section(const elf_link_table *table, const char *name) {
  return table->dynamic_file ? tov_lookup_linker_created_section(table->dynamic_file, name)
                             : nullptr;
}

// Stores a word of `size` bytes in the output's byte order.
void put_word(const tov_target *t, unsigned size, uint64_t value, tov_byte *at) {
  switch (size) {
    case 1:
      *at = static_cast<tov_byte>(value);
      break;
    case 2:
      t->data_put_16(value, at);
      break;
    case 4:
      t->data_put_32(value, at);
      break;
    // Any size other than 1, 2 or 4 is written as 8 bytes, so the caller must have checked the
    // size beforehand.
    default:
      t->data_put_64(value, at);
      break;
  }
}

// A backend hook replaces the default test entirely. Both GNU traversals ask this question, and
// the answer for a symbol must not change between them, or the bucket counts would no longer match
// the symbols being placed.
bool hashes_symbol(const elf_backend_link_hooks *hooks, elf_link_hash_entry *h) {
  return hooks && hooks->symbol_in_bloom_hash ? hooks->symbol_in_bloom_hash(h)
                                              : _tov_elf_symbol_definition_kind(h);
}

// ---------------------------------------------------------------------------------------
// System V hash values

struct sysv_gather_state {
  uint64_t *values;
  uint64_t count;
  uint64_t capacity;
  bool error;
};

bool elf_gather_sysv_hash_values(elf_link_hash_entry *h, sysv_gather_state *state) {
  // Index -1 marks a symbol that is not in ".dynsym".
  if (h->dynsym_index == -1) return true;
  if (state->count == state->capacity) {
    // More dynamic entries than ".dynsym" was numbered for.
    elflink_soft_assert(6455);
    // The flag is what reports the failure, because the caller does not look at the traversal's
    // result.
    state->error = true;
    return false;
  }
  uint32_t v = sysv_hash(h->root.root.string, hashed_length(h));
  state->values[state->count++] = v;
  // The value is kept on the entry too, since the array is freed as soon as the bucket count is
  // chosen.
  h->alias_or_hash.hash = v;
  return true;
}

bool gather_sysv_one(tov_link_hash_entry *e, void *state) {
  return elf_gather_sysv_hash_values(elf_entry(e), static_cast<sysv_gather_state *>(state));
}

// ---------------------------------------------------------------------------------------
// GNU hash

struct elf_bloom_hash_state {
  tov *output;
  const tov_target *target;
  const elf_backend_link_hooks *hooks;
  uint64_t symbol_count;        // ".dynsym" entries
  uint64_t hashed_count;        // hashed symbols
  uint64_t *hashes;             // in gathering order
  // Lets the second traversal find a symbol's hash again through the index it had during the first
  // one.
  uint64_t *index_hashes;       // by ".dynsym" index
  int64_t lowest_hashed_index;  // -1 none
  uint64_t bucket_count;
  uint64_t *counts;        // per bucket: symbols still to place
  uint64_t *next_index;    // per bucket: the ".dynsym" index of its next symbol
  tov_byte *chains;        // one 32-bit word per hashed symbol
  uint64_t symbol_offset;  // index of the first hashed symbol
  uint64_t *bloom;         // Bloom words, host order
  // Bits of the hash skipped to select the Bloom word; also the base-2 logarithm of the word
  // width, 5 or 6.
  unsigned shift1;
  // Selects a bit number inside one Bloom word: 31 or 63.
  uint64_t mask;
  // Bits of the hash skipped to get the second Bloom bit; it is stored in the section header for
  // the reader.
  unsigned shift2;
  uint64_t bloom_bits;
  // A power of two, which is why a word can be selected with a mask instead of a division.
  uint64_t bloom_words;
  uint64_t translation_offset;  // ".MIPS.xhash": where the translation words start
  // The next index for an unhashed symbol that has to move. It starts at the lowest hashed index,
  // the first place that becomes free.
  int64_t next_local_index;
  bool error;
};

bool elf_gather_bloom_hash_values(elf_link_hash_entry *h, elf_bloom_hash_state *s) {
  if (h->dynsym_index == -1 || !hashes_symbol(s->hooks, h)) return true;
  uint64_t index = static_cast<uint64_t>(h->dynsym_index);
  // Both arrays hold symbol_count elements, so the index and the running count are each checked
  // before a store.
  if (index >= s->symbol_count || s->hashed_count >= s->symbol_count) {
    elflink_soft_assert(6486);
    s->error = true;
    return false;
  }
  uint32_t v = gnu_hash(h->root.root.string, hashed_length(h));
  s->hashes[s->hashed_count++] = v;
  s->index_hashes[index] = v;
  // Unhashed symbols below this index already stand in front of the hashed ones and can keep their
  // numbers.
  if (s->lowest_hashed_index == -1 || h->dynsym_index < s->lowest_hashed_index)
    s->lowest_hashed_index = h->dynsym_index;
  return true;
}

bool gather_bloom_one(tov_link_hash_entry *e, void *state) {
  return elf_gather_bloom_hash_values(elf_entry(e), static_cast<elf_bloom_hash_state *>(state));
}

// Places one symbol: sets its Bloom bits, writes its chain word and gives it its final index. The
// per-bucket counters are consumed on the way, so one prepared state serves for one traversal
// only.
bool elf_fill_bloom_hash_table(elf_link_hash_entry *h, elf_bloom_hash_state *s) {
  if (h->dynsym_index == -1) return true;
  bool xhash = s->hooks && s->hooks->xhash_record_position;
  // Example with 10 entries and hashed symbols at 5, 7, 8 and 9: the unhashed symbol at 6 moves to
  // 5, and the hashed ones share 6 to 9. With the xhash hook no index changes, and an unhashed
  // symbol records position 0.
  if (!hashes_symbol(s->hooks, h)) {
    // Unhashed symbols move in front of the hashed ones.
    if (xhash)
      s->hooks->xhash_record_position(h, 0);
    else if (h->dynsym_index >= s->lowest_hashed_index)
      h->dynsym_index = s->next_local_index++;
    return true;
  }
  uint64_t index = static_cast<uint64_t>(h->dynsym_index);
  if (index >= s->symbol_count) {
    elflink_soft_assert(6518);
    s->error = true;
    return false;
  }
  // The index read here is still the one from the gathering pass, because an entry is renumbered
  // only at the end of its own visit.
  uint64_t v = s->index_hashes[index];
  uint64_t bucket = v % s->bucket_count;
  uint64_t word = (v >> s->shift1) & (s->bloom_words - 1);
  // Two bits of one word are set per symbol. With shift1 6, shift2 10 and 16 words, hash 177670
  // selects word 8 (2776 & 15) and its bits 6 and 45.
  s->bloom[word] |= (uint64_t{1} << (v & s->mask)) | (uint64_t{1} << ((v >> s->shift2) & s->mask));
  // Chain words exist only for hashed symbols, so the position counts from the first hashed index,
  // not from the start of ".dynsym".
  uint64_t position = s->next_index[bucket] - s->symbol_offset;
  if (s->counts[bucket] == 0 || position >= s->hashed_count) {
    elflink_soft_assert(6527);
    s->error = true;
    return false;
  }
  // The lowest bit of a chain word is not part of the hash: it is 1 on the last symbol of a bucket
  // and tells a lookup where to stop. A remaining count of 1 means this symbol is the last.
  uint64_t chain = (v & ~uint64_t{1}) | (s->counts[bucket] == 1 ? 1 : 0);
  s->target->data_put_32(chain, s->chains + 4 * position);
  --s->counts[bucket];
  // With the hook the symbol keeps its index, and the backend learns the offset of its translation
  // word from the start of the section instead.
  if (xhash)
    s->hooks->xhash_record_position(h, s->translation_offset + 4 * position);
  else
    h->dynsym_index = static_cast<int64_t>(s->next_index[bucket]);
  ++s->next_index[bucket];
  return true;
}

bool fill_bloom_one(tov_link_hash_entry *e, void *state) {
  return elf_fill_bloom_hash_table(elf_entry(e), static_cast<elf_bloom_hash_state *>(state));
}

// The Bloom shift, the Bloom word shift and sizes for n hashed symbols and w-bit words.
void choose_bloom_parameters(elf_bloom_hash_state *s, uint64_t n, unsigned word_bits) {
  // The number of significant bits in n. n must not be zero, as the builtin is undefined there;
  // the caller handles an empty table separately.
  unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(n));
  // The bit below the leading one decides between two filter sizes. For n = 100 (7 bits, next bit
  // set) shift2 is 10, a filter of 1024 bits; for n = 70 it is 9, or 512 bits. Up to 3 symbols get
  // 32 bits.
  unsigned shift2 = bits < 3 ? 5 : ((n >> (bits - 2)) & 1) ? bits + 3 : bits + 2;
  unsigned shift1 = 5;
  if (word_bits == 64) {
    // A 64-bit word needs at least 64 filter bits; with shift2 left at 5 the word count below
    // would shift by a negative amount.
    if (shift2 == 5) shift2 = 6;
    shift1 = 6;
  }
  s->shift1 = shift1;
  s->shift2 = shift2;
  s->mask = (uint64_t{1} << shift1) - 1;
  s->bloom_bits = uint64_t{1} << shift2;
  s->bloom_words = uint64_t{1} << (shift2 - shift1);
}

// Builds the GNU hash section; false on failure with the error set.
bool build_gnu_hash(tov *output, tov_link_info *info, elf_link_table *table, uint64_t count) {
  const elf_backend_data *b = elf_backend_of(output);
  const elf_backend_link_hooks *hooks = elflink_output_hooks(info);
  bool xhash = hooks && hooks->xhash_record_position;
  unsigned word_bits = b->layout->arch_bits == 64 ? 64 : 32;
  // One block holds both arrays of count elements. At least one pair is requested, because an
  // allocation of zero bytes may return null and would look like a failure.
  auto *hashes = static_cast<uint64_t *>(tov_zmalloc(2 * (count ? count : 1) * sizeof(uint64_t)));
  if (!hashes) return false;
  elf_bloom_hash_state s{};
  s.output = output;
  s.target = output->target;
  s.hooks = hooks;
  s.symbol_count = count;
  s.hashes = hashes;
  s.index_hashes = hashes + count;
  s.lowest_hashed_index = -1;
  tov_link_hash_traverse(info->link_table, gather_bloom_one, &s);
  bool ok = !s.error;
  uint64_t n = s.hashed_count;
  // A result of 0 means that the search could not allocate its counters, so it ends the build.
  uint64_t nbuckets = ok ? elf_hash_bucket_count(info, hashes, n, true) : 0;
  ok = ok && nbuckets != 0;
  asection *section = dynamic_file_section(table, xhash ? ".MIPS.xhash" : ".gnu.hash");
  if (ok && !section) elflink_soft_assert(6580);
  if (ok && section && n == 0) {
    // The empty table: one bucket, no symbol, one Bloom word that matches nothing.
    uint64_t size = 16 + word_bits / 8 + 4;
    auto *c = static_cast<tov_byte *>(tov_pool_zalloc(output, size));
    ok = c != nullptr;
    if (ok) {
      const tov_target *t = output->target;
      t->data_put_32(1, c);
      t->data_put_32(1, c + 4);
      t->data_put_32(1, c + 8);
      t->data_put_32(0, c + 12);
      section->contents = c;
      section->size = size;
    }
  } else if (ok && section) {
    choose_bloom_parameters(&s, n, word_bits);
    s.bucket_count = nbuckets;
    // The hashed symbols take the last n indexes of ".dynsym".
    s.symbol_offset = count - n;
    // One block split into three arrays: the counts, the next indexes and the Bloom words. They
    // must start at zero, because the counts are incremented and the Bloom bits are or-ed in.
    auto *work =
        static_cast<uint64_t *>(tov_zmalloc((2 * nbuckets + s.bloom_words) * sizeof(uint64_t)));
    uint64_t bloom_bytes = s.bloom_bits / 8;
    // Four header words, the Bloom filter, the buckets and the chains, plus a translation word per
    // symbol for xhash. With 100 symbols, 97 buckets and a 1024-bit filter this is (4 + 97 + 100)
    // * 4 + 128 = 932 bytes.
    uint64_t size = (4 + nbuckets + n) * 4 + bloom_bytes + (xhash ? 4 * n : 0);
    auto *c = work ? static_cast<tov_byte *>(tov_pool_zalloc(output, size)) : nullptr;
    ok = c != nullptr;
    if (ok) {
      s.counts = work;
      s.next_index = work + nbuckets;
      s.bloom = work + 2 * nbuckets;
      // Counting comes first, since a bucket's start index depends on the sizes of all the buckets
      // before it.
      for (uint64_t i = 0; i < n; ++i) ++s.counts[hashes[i] % nbuckets];
      uint64_t next = s.symbol_offset;
      for (uint64_t i = 0; i < nbuckets; ++i)
        if (s.counts[i]) {
          // Empty buckets get no start index and take no room. Counts of 2, 0 and 3 with a first
          // index of 6 give starts 6 and 8 for the first and third bucket.
          s.next_index[i] = next;
          next += s.counts[i];
        }
      if (next != count) elflink_soft_assert(6609);
      const tov_target *t = output->target;
      t->data_put_32(nbuckets, c);
      t->data_put_32(s.symbol_offset, c + 4);
      t->data_put_32(s.bloom_words, c + 8);
      t->data_put_32(s.shift2, c + 12);
      tov_byte *buckets = c + 16 + bloom_bytes;
      // The buckets must be written before the traversal, which advances next_index and counts
      // down counts. A zero bucket word marks an empty bucket.
      for (uint64_t i = 0; i < nbuckets; ++i)
        t->data_put_32(s.counts[i] ? s.next_index[i] : 0, buckets + 4 * i);
      s.chains = buckets + 4 * nbuckets;
      s.translation_offset = static_cast<uint64_t>(s.chains - c) + 4 * n;
      s.next_local_index = s.lowest_hashed_index;
      tov_link_hash_traverse(info->link_table, fill_bloom_one, &s);
      ok = !s.error;
      // The filter is gathered in host order and converted only now, once all symbols have added
      // their bits.
      for (uint64_t i = 0; ok && i < s.bloom_words; ++i)
        put_word(t, word_bits / 8, s.bloom[i], c + 16 + i * (word_bits / 8));
      section->contents = c;
      section->size = size;
    }
    free(work);
  }
  free(hashes);
  return ok;
}

// ---------------------------------------------------------------------------------------
// ".dynstr"

// Turns the ".dynstr" indexes of ".gnu.version_d" into offsets. Only entries whose
// auxiliary records follow them are walked: the base entry of an output with a default
// definition shares its record with the entry after it.
void finalize_version_definitions(tov *output, elf_link_table *table, elf_strtab_builder *strings) {
  asection *s = dynamic_file_section(table, ".gnu.version_d");
  uint32_t count = elf_file_data_of(output)->verdef_count;
  if (!s || !s->contents || (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) || !count) return;
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Testing at against the size first keeps the unsigned subtraction from wrapping. 20 bytes is
    // the size of one definition record.
    if (at > s->size || s->size - at < 20) {
      elflink_soft_assert(6650);
      return;
    }
    Elf_Internal_Verdef def;
    _tov_elf_swap_verdef_in(output, s->contents + at, &def);
    if (def.vd_aux == 20) {
      uint64_t aux_at = at + def.vd_aux;
      for (uint32_t k = 0; k < def.vd_cnt; ++k) {
        if (aux_at > s->size || s->size - aux_at < 8) {
          elflink_soft_assert(6660);
          return;
        }
        Elf_Internal_Verdaux aux;
        _tov_elf_swap_verdaux_in(output, s->contents + aux_at, &aux);
        aux.vda_name = _tov_elf_strtab_final_offset(strings, aux.vda_name);
        _tov_elf_swap_verdaux_out(output, &aux, s->contents + aux_at);
        if (!aux.vda_next) break;
        aux_at += aux.vda_next;
      }
    }
    // A zero link ends the list even if the count promises more; without this stop the same record
    // would be converted again.
    if (!def.vd_next) break;
    at += def.vd_next;
  }
}

// Walks the needed files and, below each, its version records. Both levels carry a string index,
// so both records are written back in place.
void finalize_version_references(tov *output, elf_link_table *table, elf_strtab_builder *strings) {
  asection *s = dynamic_file_section(table, ".gnu.version_r");
  uint32_t count = elf_file_data_of(output)->verref_count;
  if (!s || !s->contents || (s->flags & TOV_SF_REMOVED_FROM_OUTPUT) || !count) return;
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at > s->size || s->size - at < 16) {
      elflink_soft_assert(6681);
      return;
    }
    Elf_Internal_Verneed need;
    _tov_elf_swap_verneed_in(output, s->contents + at, &need);
    need.vn_file = _tov_elf_strtab_final_offset(strings, need.vn_file);
    _tov_elf_swap_verneed_out(output, &need, s->contents + at);
    // The auxiliary link is relative to the start of its own file record, not to the section.
    uint64_t aux_at = at + need.vn_aux;
    for (uint32_t k = 0; k < need.vn_cnt; ++k) {
      if (aux_at > s->size || s->size - aux_at < 16) {
        elflink_soft_assert(6691);
        return;
      }
      Elf_Internal_Vernaux aux;
      _tov_elf_swap_vernaux_in(output, s->contents + aux_at, &aux);
      aux.vna_name = _tov_elf_strtab_final_offset(strings, aux.vna_name);
      _tov_elf_swap_vernaux_out(output, &aux, s->contents + aux_at);
      if (!aux.vna_next) break;
      aux_at += aux.vna_next;
    }
    if (!need.vn_next) break;
    at += need.vn_next;
  }
}

bool finalize_one(tov_link_hash_entry *e, void *builder) {
  return elf_finalize_dynstr_offset(elf_entry(e), static_cast<elf_strtab_builder *>(builder));
}

bool is_string_tag(uint64_t tag) {
  switch (tag) {
    case DT_NEEDED:
    case DT_SONAME:
    case DT_RPATH:
    case DT_RUNPATH:
    case DT_AUDIT:
    case DT_DEPAUDIT:
    case DT_AUXILIARY:
    case DT_FILTER:
      return true;
    default:
      return false;
  }
}

// Fixes the string table and then rewrites the places that refer to it: dynamic entries, local
// symbols, global symbols and the version sections.
void finish_dynamic_strings(tov *output, tov_link_info *info, elf_link_table *table) {
  asection *dynstr = dynamic_file_section(table, ".dynstr");
  if (!dynstr) elflink_soft_assert(6720);
  elf_strtab_builder *strings = table->dynamic_strings;
  if (!strings) return;
  // Finishing must come before the total size and the final offsets are asked for.
  _tov_elf_strtab_finish(strings);
  if (info->callbacks && info->callbacks->examine_dynamic_strings)
    info->callbacks->examine_dynamic_strings(info, strings);
  uint64_t size = _tov_elf_strtab_total_size(strings);
  if (asection *d = table->dynamic_section) {
    const elf_class_layout *layout = elf_backend_of(table->dynamic_file)->layout;
    uint64_t n = elflink_dynamic_entry_count(info);
    for (uint64_t i = 0; i < n; ++i) {
      Elf_Internal_Dyn dyn;
      elflink_dynamic_entry(info, i, &dyn);
      // DT_STRSZ holds the table's size rather than a reference into it, so it is set directly.
      if (dyn.d_tag == DT_STRSZ)
        dyn.d_val = size;
      else if (is_string_tag(dyn.d_tag))
        dyn.d_val = _tov_elf_strtab_final_offset(strings, dyn.d_val);
      else
        continue;
      // Only entries that were changed reach this line; the others keep their bytes.
      layout->swap_dyn_out(table->dynamic_file, &dyn, d->contents + i * layout->dyn_size);
    }
  }
  for (elf_local_dynamic_entry *e = table->local_dynamic_list; e; e = e->next)
    e->symbol.st_name = _tov_elf_strtab_final_offset(strings, e->symbol.st_name);
  tov_link_hash_traverse(info->link_table, finalize_one, strings);
  finalize_version_definitions(output, table, strings);
  finalize_version_references(output, table, strings);
  if (dynstr) dynstr->size = size;
}

}  // namespace

// ---------------------------------------------------------------------------------------

bool elf_finalize_dynstr_offset(elf_link_hash_entry *h, elf_strtab_builder *builder) {
  // Symbols outside ".dynsym" are left alone. For the rest the same field changes from index to
  // offset, so a second call on an entry would misread it.
  if (h->dynsym_index != -1)
    h->dynstr_offset = _tov_elf_strtab_final_offset(builder, h->dynstr_offset);
  return true;
}

// Picks the number of buckets for n hash values: from the fixed table, or by trying sizes when the
// output is optimised. Zero is returned only if memory runs out, so callers can treat it as
// failure.
uint64_t elf_hash_bucket_count(tov_link_info *info, const uint64_t *values, uint64_t n,
                               bool bloom) {
  if (!info->optimize_output) {
    uint64_t best = elf_hash_bucket_sizes[0];
    for (size_t i = 1; elf_hash_bucket_sizes[i] != 0 && elf_hash_bucket_sizes[i] <= n; ++i)
      best = elf_hash_bucket_sizes[i];
    // For 100 symbols the result is 97. The GNU table never gets fewer than 2 buckets here.
    return bloom && best < 2 ? 2 : best;
  }
  // The search runs from a quarter of the symbol count up to, but not including, twice the count.
  // For n = 100 that is 25 to 199.
  uint64_t minimum = n / 4;
  if (minimum < 1) minimum = 1;
  if (bloom && minimum < 2) minimum = 2;
  uint64_t maximum = saturating_mul(n, 2);
  uint64_t best_size = maximum;
  // The fallback size must obey the same rule as the loop: with n = 16 the maximum 32 becomes 33.
  if (bloom && maximum % 32 == 0) ++best_size;
  auto *counts = static_cast<uint64_t *>(tov_malloc((maximum ? maximum : 1) * sizeof(uint64_t)));
  if (!counts) return 0;
  const elf_backend_data *b =
      elf_table_of(info) && info->output_file ? elf_backend_of(info->output_file) : nullptr;
  uint64_t entry_size = b ? b->layout->hash_entry_size : 4;
  uint64_t per_step = 4096 / entry_size;
  uint64_t symbols = elf_table_of(info) ? elf_table_of(info)->dynsym_count : n;
  // The part of the table that does not depend on the bucket count: two header words and one chain
  // word per dynamic symbol.
  uint64_t fixed = saturating_mul(saturating_add(2, symbols), entry_size);
  uint64_t best_cost = ~uint64_t{0};
  uint64_t tried = 0, without_improvement = 0;
  for (uint64_t i = minimum; i < maximum; ++i) {
    // With a multiple of 32 buckets, all hashes in a bucket would share their low five bits, the
    // very bits that also choose the first Bloom bit.
    if (bloom && i % 32 == 0) continue;
    std::fill(counts, counts + i, uint64_t{0});
    for (uint64_t k = 0; k < n; ++k) ++counts[values[k] % i];
    uint64_t squares = 0;
    // Squaring the bucket lengths punishes long chains: four symbols in one bucket cost 16, spread
    // over four buckets only 4.
    for (uint64_t k = 0; k < i; ++k)
      squares = saturating_add(squares, saturating_mul(counts[k], counts[k]));
    // Larger tables pay for each further 4096 bytes of buckets. With 4-byte entries, sizes below
    // 1024 have factor 1, and from 1024 to 2047 the cost is multiplied by 4.
    uint64_t f = i / per_step + 1;
    uint64_t cost = saturating_mul(saturating_add(fixed, squares), saturating_mul(f, f));
    // The strict comparison keeps the smaller of two sizes with equal cost.
    if (cost < best_cost) {
      best_cost = cost;
      best_size = i;
      without_improvement = 0;
    } else if (++without_improvement == kSizesWithoutImprovement) {
      break;
    }
    if (++tried == kMaxSizesTried) break;
  }
  free(counts);
  // An empty table still has its one bucket.
  return best_size < minimum ? minimum : best_size;
}

// Runs after the dynamic symbols are known and settles their count, on which the sizes below
// depend. False means that a step failed; a link without an ELF table or without dynamic sections
// succeeds early.
bool tov_elf_size_dynsym_hash_dynstr(tov *output, tov_link_info *info) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return true;
  const elf_backend_link_hooks *hooks = elflink_output_hooks(info);
  if (hooks && hooks->choose_symbol_base_sections) hooks->choose_symbol_base_sections(output, info);
  const elf_backend_data *b = elf_backend_of(output);
  uint64_t section_symbols = 0, count = 0;
  // Some backends want the numbering even without dynamic sections, so it is done before the early
  // return.
  if (table->dynamic_sections_made ||
      elf_backend_flag(b, ELF_BACKEND_ALWAYS_RENUMBER_DYNAMIC_SYMBOLS))
    count = _tov_elf_number_dynamic_symbols(output, info, &section_symbols);
  if (!table->dynamic_sections_made) return true;
  const elf_class_layout *layout = b->layout;

  asection *versym = dynamic_file_section(table, ".gnu.version");
  if (!versym) {
    elflink_soft_assert(6820);
  } else if (!(versym->flags & TOV_SF_REMOVED_FROM_OUTPUT)) {
    // One 16-bit version number per ".dynsym" entry.
    auto *c = static_cast<tov_byte *>(tov_pool_zalloc(output, 2 * count));
    if (!c) return false;
    versym->contents = c;
    versym->size = 2 * count;
    if (!_tov_elf_append_dynamic_tag(info, DT_VERSYM, 0)) return false;
  }

  asection *dynsym = table->dynsym_section;
  if (!dynsym) {
    elflink_soft_assert(6832);
  } else {
    // Zero-filled: the null entry and the section symbols' entries start cleared.
    auto *c = static_cast<tov_byte *>(tov_pool_zalloc(output, count * layout->sym_size));
    if (!c) return false;
    dynsym->contents = c;
    dynsym->size = count * layout->sym_size;
  }
  // Stays zero when no System V table is requested.
  table->hash_bucket_count = 0;

  if (info->emit_sysv_hash) {
    auto *values = static_cast<uint64_t *>(tov_malloc((count ? count : 1) * sizeof(uint64_t)));
    if (!values) return false;
    sysv_gather_state state{values, 0, count, false};
    tov_link_hash_traverse(info->link_table, gather_sysv_one, &state);
    uint64_t nbucket = state.error ? 0 : elf_hash_bucket_count(info, values, state.count, false);
    free(values);
    if (state.error || nbucket == 0) return false;
    table->hash_bucket_count = nbucket;
    asection *hash = dynamic_file_section(table, ".hash");
    if (!hash) {
      elflink_soft_assert(6852);
    } else {
      const elf_section_info *si = elf_section_info_of(hash);
      // An entry size already set on the section wins over the default of the ELF class.
      uint64_t e = si && si->header.sh_entsize ? si->header.sh_entsize : layout->hash_entry_size;
      if (e != 1 && e != 2 && e != 4 && e != 8)
        _tov_abort_internal_error("elflink", 6858, "tov_elf_size_dynsym_hash_dynstr");
      // Two header words, the buckets and one chain word per ".dynsym" entry, hashed or not. With
      // 4-byte words, 97 buckets and 110 symbols this is 4 * 209 = 836 bytes.
      uint64_t size = e * (2 + nbucket + count);
      auto *c = static_cast<tov_byte *>(tov_pool_zalloc(output, size));
      if (!c) return false;
      put_word(output->target, static_cast<unsigned>(e), nbucket, c);
      put_word(output->target, static_cast<unsigned>(e), count, c + e);
      hash->contents = c;
      hash->size = size;
    }
  }

  // Renumbering at this point does not disturb the System V step, which has kept only hash values
  // and counts, neither of which depends on a symbol's index.
  if (info->emit_bloom_hash && !build_gnu_hash(output, info, table, count)) return false;

  finish_dynamic_strings(output, info, table);

  // The inclusive bound adds one terminator beyond the spare entries, so a spare count of 0 still
  // gives one DT_NULL. These come last because a reader stops at the first DT_NULL.
  for (uint64_t i = 0; i <= info->spare_dynamic_tag_count; ++i)
    if (!_tov_elf_append_dynamic_tag(info, DT_NULL, 0)) return false;
  return true;
}
