// Dynamic symbols of executables and shared objects whose section headers were stripped:
// the dynamic symbol table, its string table and the version data, rebuilt from the DT_
// entries of the PT_DYNAMIC segment, with the symbol count taken from DT_HASH or
// DT_GNU_HASH. Addresses are turned into file offsets through the PT_LOAD segments.
//
// Hash chains are walked over the chain array read once, and every walk stops at the end
// of that array, so a chain without its end bit cannot loop or run off the data.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/elf/elf-symbols.h"

namespace {

// Each address or size stays 0 while its entry has not been met, and the reader takes 0 as absent.
// A tag that occurs twice keeps its last value.
struct dynamic_tags {
  uint64_t hash = 0, strtab = 0, symtab = 0, strsz = 0, gnu_hash = 0, versym = 0, verdef = 0,
           verneed = 0, mips_xhash = 0;
  bool syment_bad = false;
};

// Decides which hash tag is honoured: DT_MIPS_XHASH for these machines, DT_GNU_HASH for the rest.
bool mips_machine(unsigned machine) { return machine == EM_MIPS || machine == EM_MIPS_RS3_LE; }

// A negative offset fails here without a seek, so a failed conversion to file_ptr is never passed
// on.
bool seek_offset(tov *file, file_ptr offset) {
  return offset >= 0 && tov_seek(file, offset, SEEK_SET) == 0;
}

// Seeks to `size` bytes at `address`; false with the error set when no segment holds them.
bool seek_address(tov *file, const Elf_Internal_Phdr *headers, size_t count, tov_vma address,
                  tov_size_type size, tov_size_type *bytes_left = nullptr) {
  // Only `size` bytes are checked to lie in the segment's file data. A caller that does not know
  // the length passes a small size or 0 and takes the real limit from `bytes_left`.
  file_ptr offset = elf_file_offset_of_address(headers, count, address, size, bytes_left);
  return offset >= 0 && seek_offset(file, offset);
}

// A temporary read of `size` bytes at the current position.
struct temporary {
  // `data` is where the bytes begin, while `base` and `length` are what the unmapping call needs.
  // The destructor releases them, so every early return in the readers gives the memory back.
  void *data = nullptr;
  void *base = nullptr;
  size_t length = 0;
  bool get(tov *file, uint64_t size) {
    // Matters where size_t is narrower than 64 bits: the cast below would otherwise cut the size
    // and map too little.
    if (size > SIZE_MAX) {
      tov_set_error(TOV_ERR_TOO_BIG);
      return false;
    }
    length = static_cast<size_t>(size);
    if (!_tov_mmap_read_temporary(&data, &length, &base, file, false)) {
      release();
      // A read that fails without naming a reason is reported as truncation, so the caller always
      // finds an error set.
      if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
      return false;
    }
    return true;
  }
  void release() {
    if (data) _tov_munmap_temporary(base, length);
    data = base = nullptr;
    length = 0;
  }
  ~temporary() { release(); }
};

// Everything the reading keeps until the common ending.
struct reading {
  // The three arrays come from elf_read_hash_words and are owned here. They stay null until read,
  // which free accepts, so gnu_hash_count can return at any point.
  tov_vma *buckets = nullptr;
  tov_vma *chains = nullptr;
  tov_vma *translation = nullptr;
  ~reading() {
    free(buckets);
    free(chains);
    free(translation);
  }
};

// The number of symbols a DT_GNU_HASH table covers; false on failure. `count` 0 with true
// means a table of empty buckets.
bool gnu_hash_count(tov *file, const Elf_Internal_Phdr *headers, size_t phnum, uint64_t address,
                    bool xhash, tov_size_type file_size, reading &r, uint64_t &count) {
  const tov_target *t = file->target;
  // The header is four 32-bit words; the first three are used below: bucket count, index of the
  // first hashed symbol and number of bloom filter words.
  if (!seek_address(file, headers, phnum, address, 16)) return false;
  unsigned char header[16];
  if (tov_read(header, 16, file) != 16) {
    if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
    return false;
  }
  uint64_t nbuckets = t->data_get_u32(header);
  uint64_t symoffset = t->data_get_u32(header + 4);
  uint64_t bloom_words = t->data_get_u32(header + 8);
  unsigned bloom_word_size = elf_backend_of(file)->layout->elf_class == ELFCLASS64 ? 8 : 4;
  // The buckets follow the bloom filter, whose words are as wide as the ELF class. With 2 bloom
  // words in a 64-bit file they start at address + 16 + 2 * 8, which is address + 32.
  uint64_t buckets_address = address + 16 + bloom_words * bloom_word_size;
  if (buckets_address < address) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (!seek_address(file, headers, phnum, buckets_address, 4)) return false;
  r.buckets = elf_read_hash_words(file, nbuckets, file_size);
  if (!r.buckets) return false;

  uint64_t maxbucket = 0;
  bool any = false;
  for (uint64_t i = 0; i < nbuckets; ++i) {
    uint64_t b = r.buckets[i];
    if (b == 0) continue;
    // A bucket holds the symbol index that starts its chain. Chain entries are numbered from
    // `symoffset`, so a smaller index would wrap in the subtractions below.
    if (b < symoffset) {
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      return false;
    }
    any = true;
    if (b > maxbucket) maxbucket = b;
  }
  count = 0;
  if (!any) return true;

  // The chain of the last bucket ends the chain array: read on to its end bit.
  uint64_t first_chain = buckets_address + 4 * nbuckets;
  // Chain entry 0 belongs to symbol `symoffset`. With symoffset 1 and a highest bucket of 4, the
  // last chain starts at entry 3, 12 bytes after the first.
  uint64_t last_chain = first_chain + 4 * (maxbucket - symoffset);
  if (first_chain < buckets_address || last_chain < first_chain) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  tov_size_type left = 0;
  if (!seek_address(file, headers, phnum, last_chain, 4, &left)) return false;
  // Starts as the number of entries before the last chain and grows by one for each word read, the
  // end word included. If that chain starts at entry 3 and its second word has the low bit set,
  // the result is 5 entries, 0 to 4.
  uint64_t chain_count = maxbucket - symoffset;
  for (uint64_t read = 0;; ++read) {
    // Never past the file part of the segment that holds the chains.
    if (read >= left / 4) {
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      return false;
    }
    unsigned char word[4];
    if (tov_read(word, 4, file) != 4) {
      if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
      return false;
    }
    if (chain_count + 1 < chain_count) {
      tov_set_error(TOV_ERR_TOO_BIG);
      return false;
    }
    ++chain_count;
    if (t->data_get_u32(word) & 1) break;
  }

  // The scan above left the file position at the end of the chains, so go back to their start to
  // read the array whole.
  if (!seek_address(file, headers, phnum, first_chain, 4)) return false;
  r.chains = elf_read_hash_words(file, chain_count, file_size);
  if (!r.chains) return false;
  if (xhash) {
    // There is no seek here: the translation table lies directly after the chains and is read from
    // where the previous read stopped. It has one symbol index for each chain entry.
    r.translation = elf_read_hash_words(file, chain_count, file_size);
    if (!r.translation) return false;
  }

  // A walk that meets an entry seen before goes on as that earlier walk did, so each
  // entry is looked at once however the buckets overlap.
  std::vector<bool> seen(chain_count);
  for (uint64_t i = 0; i < nbuckets; ++i) {
    uint64_t b = r.buckets[i];
    if (b == 0) continue;
    for (uint64_t si = b;; ++si) {
      uint64_t entry = si - symoffset;
      if (entry >= chain_count || seen[entry]) break;
      seen[entry] = true;
      // Ordinarily the chain position gives the symbol index itself; with xhash the table supplies
      // it. The count is the highest index plus one, so it also covers the unhashed symbols below
      // `symoffset`. Chains that reach symbol 5 give 6.
      uint64_t candidate = xhash ? r.translation[entry] : si;
      if (candidate >= count) count = candidate + 1;
      if (r.chains[entry] & 1) break;
    }
  }
  return true;
}

}  // namespace

// Returns the offset from the first PT_LOAD segment whose file data holds the whole range, or -1
// with the error set. Memory beyond p_filesz has no bytes in the file and does not match.
// `bytes_left` receives the distance from the address to the end of that file data, and is 0 on
// failure.
file_ptr elf_file_offset_of_address(const Elf_Internal_Phdr *program_headers, size_t count,
                                    tov_vma address, tov_size_type size,
                                    tov_size_type *bytes_left) {
  if (bytes_left) *bytes_left = 0;
  for (size_t i = 0; i < count; ++i) {
    const Elf_Internal_Phdr &p = program_headers[i];
    if (p.p_type != PT_LOAD) continue;
    // An alignment of 0 or 1 means none.
    uint64_t start = p.p_align > 1 ? p.p_vaddr & ~(p.p_align - 1) : p.p_vaddr;
    uint64_t file_end = p.p_vaddr + p.p_filesz;
    if (file_end < p.p_vaddr) continue;
    // When the address is past file_end the subtraction wraps, and the last test then rejects the
    // segment. An address equal to file_end passes for size 0 only and leaves `bytes_left` at 0.
    if (start > address || size > file_end - address || address > file_end) continue;
    // An address in the alignment gap before p_vaddr lies before p_offset.
    uint64_t offset;
    if (address >= p.p_vaddr) {
      offset = p.p_offset + (address - p.p_vaddr);
      if (offset < p.p_offset) continue;
    } else {
      // With p_vaddr 0x1e10 and p_offset 0xe10, address 0x1000 is 0xe10 bytes back and maps to
      // offset 0. Going back further than p_offset would land before the start of the file.
      uint64_t back = p.p_vaddr - address;
      if (back > p.p_offset) continue;
      offset = p.p_offset - back;
    }
    if (offset > static_cast<uint64_t>(INT64_MAX)) continue;
    if (bytes_left) *bytes_left = file_end - address;
    return static_cast<file_ptr>(offset);
  }
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return -1;
}

// Reads `count` 32-bit words at the current position, in the target's byte order, and widens them
// to tov_vma. The caller seeks first and frees the result. A `file_size` of 0 turns off the
// comparison with the file's length.
tov_vma *elf_read_hash_words(tov *file, size_t count, tov_size_type file_size) {
  // The first bound comes first because it keeps count * 4 in the second test from wrapping.
  if (count >= 0x1fffffffffffffffull || (file_size != 0 && count * 4 > file_size)) {
    tov_set_error(TOV_ERR_TOO_BIG);
    return nullptr;
  }
  temporary raw;
  if (!raw.get(file, count * 4)) return nullptr;
  // A count of 0 still asks for one byte, so that null can mean failure alone.
  auto *words = static_cast<tov_vma *>(tov_malloc(count ? count * sizeof(tov_vma) : 1));
  if (!words) return nullptr;
  const auto *p = static_cast<const tov_byte *>(raw.data);
  for (size_t i = 0; i < count; ++i) words[i] = file->target->data_get_u32(p + 4 * i);
  return words;
}

// Works in dependent steps: collect the tags, map the strings, find the symbol count, then read
// symbols and versions. The results go into the file data only after all checks have passed, so a
// failed call leaves those fields as they were. The stored string table also marks the work as
// done for later calls.
bool _tov_elf_read_dynamic_segment(tov *file, Elf_Internal_Phdr *dynamic,
                                   Elf_Internal_Phdr *headers, size_t phnum, ufile_ptr file_size) {
  elf_file_data *data = elf_file_data_of(file);
  if ((data->object_flags & ELF_OBJECT_DYNAMIC_SEGMENT_DONE) || data->dynamic_segment_strtab)
    return true;
  const elf_backend_data *backend = elf_backend_of(file);
  const elf_class_layout *layout = backend->layout;
  const tov_target *t = file->target;

  file_ptr saved = tov_tell(file);
  reading r;
  // The steps run in a lambda so that each early return still reaches the code after it, which
  // puts the file position back.
  bool ok = [&]() -> bool {
    if (dynamic->p_offset > static_cast<uint64_t>(INT64_MAX) ||
        !seek_offset(file, static_cast<file_ptr>(dynamic->p_offset)))
      return false;
    temporary segment;
    if (!segment.get(file, dynamic->p_filesz)) return false;
    if (dynamic->p_filesz < layout->dyn_size) return false;

    dynamic_tags tags;
    const auto *bytes = static_cast<const tov_byte *>(segment.data);
    // `pos` never passes p_filesz, so the subtraction cannot wrap, and a partial entry at the end
    // is ignored. With 40 bytes and 16-byte entries, those at 0 and 16 are read and the last 8
    // bytes are left.
    for (uint64_t pos = 0; dynamic->p_filesz - pos >= layout->dyn_size; pos += layout->dyn_size) {
      Elf_Internal_Dyn dyn;
      layout->swap_dyn_in(file, bytes + pos, &dyn);
      if (dyn.d_tag == DT_NULL) break;
      switch (dyn.d_tag) {
        case DT_HASH:
          tags.hash = dyn.d_val;
          break;
        case DT_STRTAB:
          tags.strtab = dyn.d_val;
          break;
        case DT_SYMTAB:
          tags.symtab = dyn.d_val;
          break;
        case DT_STRSZ:
          tags.strsz = dyn.d_val;
          break;
        case DT_SYMENT:
          // Symbols are stepped through by the layout's own size, so a table declaring another
          // entry size is refused after the loop.
          tags.syment_bad = dyn.d_val != layout->sym_size;
          break;
        case DT_GNU_HASH:
          if (!mips_machine(backend->elf_machine_code)) tags.gnu_hash = dyn.d_val;
          break;
        case DT_VERSYM:
          tags.versym = dyn.d_val;
          break;
        case DT_VERDEF:
          tags.verdef = dyn.d_val;
          break;
        case DT_VERNEED:
          tags.verneed = dyn.d_val;
          break;
        case DT_MIPS_XHASH:
          // Both fields are set: `gnu_hash` selects the GNU-style count, and a nonzero
          // `mips_xhash` tells it to read the translation table.
          if (mips_machine(backend->elf_machine_code)) tags.mips_xhash = tags.gnu_hash = dyn.d_val;
          break;
        default:
          break;
      }
    }
    segment.release();
    if (tags.syment_bad) return false;
    // One hash table is required because nothing else among the tags gives the number of symbols.
    // A nonzero `strsz` also makes the access to the last string byte below valid.
    if (!(tags.hash || tags.gnu_hash) || !tags.strtab || !tags.symtab || !tags.strsz) return false;

    // The string table, kept with the file.
    if (tags.strsz > SIZE_MAX || !seek_address(file, headers, phnum, tags.strtab, tags.strsz))
      return false;
    auto *strtab = static_cast<char *>(_tov_map_persistent(file, static_cast<size_t>(tags.strsz)));
    if (!strtab) return false;
    if (strtab[tags.strsz - 1] != 0) {
      _tov_report_message("%pB: DT_STRTAB table is corrupt", file);
      // With a final zero in place, a name that starts anywhere inside the table ends inside it
      // too.
      strtab[tags.strsz - 1] = 0;
    }

    uint64_t count = 0;
    // DT_HASH is preferred when both tables exist, since its second header word is the chain
    // count, equal to the number of symbols, and no chain needs walking.
    if (tags.hash) {
      unsigned machine = data->header.e_machine;
      // Most targets use 4-byte hash words, which puts the chain count at byte 4; the 64-bit
      // machines named here use 8-byte words, which puts it at byte 8.
      unsigned entry =
          layout->elf_class == ELFCLASS64 &&
                  (machine == EM_S390 || machine == EM_S390_OLD || machine == EM_ALPHA_EXP)
              ? 8
              : 4;
      if (!seek_address(file, headers, phnum, tags.hash, 16)) return false;
      unsigned char words[16];
      if (tov_read(words, 2 * entry, file) != 2 * entry) {
        if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
        return false;
      }
      count = entry == 8 ? t->data_get_u64(words + 8) : t->data_get_u32(words + 4);
    } else if (!gnu_hash_count(file, headers, phnum, tags.gnu_hash, tags.mips_xhash != 0, file_size,
                               r, count)) {
      return false;
    }

    Elf_Internal_Sym *symbols = nullptr;
    tov_byte *versym = nullptr, *verdef = nullptr, *verneed = nullptr;
    tov_size_type verdef_bytes = 0, verneed_bytes = 0;
    // A count of 0 is no failure: symbols and version data stay null, and the string table is
    // still stored.
    if (count != 0) {
      if (count > UINT64_MAX / layout->sym_size) {
        tov_set_error(TOV_ERR_TOO_BIG);
        return false;
      }
      uint64_t size = count * layout->sym_size;
      // The whole table must lie in one segment's file data, which checks a count taken from the
      // hash table before memory is allocated for it.
      if (!seek_address(file, headers, phnum, tags.symtab, size)) return false;
      temporary raw;
      if (!raw.get(file, size)) return false;
      if (count >= (uint64_t{1} << 59)) {
        tov_set_error(TOV_ERR_TOO_BIG);
        return false;
      }
      symbols =
          static_cast<Elf_Internal_Sym *>(tov_pool_alloc(file, count * sizeof(Elf_Internal_Sym)));
      if (!symbols) return false;
      const auto *p = static_cast<const tov_byte *>(raw.data);
      // One symbol that cannot be converted, or whose name starts outside the string table,
      // rejects the entire table.
      for (uint64_t i = 0; i < count; ++i, p += layout->sym_size)
        if (!layout->swap_symbol_in(file, p, nullptr, &symbols[i]) ||
            symbols[i].st_name >= tags.strsz) {
          tov_set_error(TOV_ERR_INVALID_OPERATION);
          return false;
        }

      if (tags.versym) {
        // The version table runs parallel to the symbols, with two bytes for each.
        if (!seek_address(file, headers, phnum, tags.versym, count * 2)) return false;
        versym = static_cast<tov_byte *>(_tov_map_persistent(file, count * 2));
        if (tags.verdef) {
          // No tag read here gives the length of the definitions, so size 0 is asked for and
          // everything up to the end of the segment's file data is mapped. The needed versions
          // below are handled alike.
          if (!seek_address(file, headers, phnum, tags.verdef, 0, &verdef_bytes)) return false;
          verdef = static_cast<tov_byte *>(_tov_map_persistent(file, verdef_bytes));
        }
        if (tags.verneed) {
          if (!seek_address(file, headers, phnum, tags.verneed, 0, &verneed_bytes)) return false;
          verneed = static_cast<tov_byte *>(_tov_map_persistent(file, verneed_bytes));
        }
      }
    }

    data->dynamic_segment_strtab = strtab;
    data->dynamic_segment_strtab_size = tags.strsz;
    data->dynamic_segment_symbols = symbols;
    data->dynamic_segment_symbol_count = count;
    data->dynamic_segment_versym = versym;
    data->dynamic_segment_verdef = verdef_bytes ? verdef : nullptr;
    data->dynamic_segment_verneed = verneed_bytes ? verneed : nullptr;
    // The mapped bytes may run past the real table, so these counts are upper limits on the number
    // of records, not exact numbers.
    data->dynamic_segment_version_counts[0] = verdef ? verdef_bytes / ELF_VERDEF_SIZE : 0;
    data->dynamic_segment_version_counts[1] = verneed ? verneed_bytes / ELF_VERNEED_SIZE : 0;
    return true;
  }();
  // Runs after success and failure alike; a position that cannot be restored turns success into
  // failure.
  if (tov_seek(file, saved, SEEK_SET) != 0) ok = false;
  return ok;
}

// Chooses a section from the symbol's type alone; its value and section index are not consulted.
// Returns null when no dynamic symbols were loaded from the segment.
asection *_tov_elf_section_for_dynamic_symbol(tov *file, const Elf_Internal_Sym *symbol) {
  if (elf_file_data_of(file)->dynamic_segment_symbol_count == 0) return nullptr;
  const char *name;
  flagword flags = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED;
  switch (elf_st_type(symbol->st_info)) {
    case STT_OBJECT:
      name = ".data";
      flags |= TOV_SF_DATA;
      break;
    case STT_FUNC:
    case STT_GNU_IFUNC:
      name = ".text";
      flags |= TOV_SF_CODE;
      break;
    case STT_COMMON:
      return &tov_com_section;
    case STT_TLS:
      name = ".tdata";
      flags |= TOV_SF_DATA | TOV_SF_THREAD_LOCAL;
      break;
    default:
      return &tov_abs_section;
  }
  // The section is created for the first symbol that needs it and found by name afterwards, so
  // symbols of one kind share it. `flags` counts only on creation; an existing section keeps its
  // own.
  if (asection *existing = tov_lookup_section(file, name)) return existing;
  return tov_create_section_with_flags(file, name, flags);
}
