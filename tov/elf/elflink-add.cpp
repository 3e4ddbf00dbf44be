// Entering an ELF file's symbols into a link: the archive pass that pulls members defining
// needed symbols, and the symbol pass over an object or shared library with DT_NEEDED
// lists, run paths, versions, as-needed libraries, commons, weak aliases and the decision
// which symbols must be dynamic.

#include <algorithm>
#include <string>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/objpool.h"
#include "tov/archive.h"
#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

// The bytes of an alignment given as a power of two, for the messages: symbol values give
// powers up to 63, beyond what 32 bits hold.
unsigned long alignment_bytes(unsigned log2) {
  // The power is capped at 63, since shifting a 64-bit value by 64 or more is undefined. A power
  // of 3 gives 8.
  return static_cast<unsigned long>(uint64_t{1} << (log2 < 63 ? log2 : 63));
}

constexpr uint64_t DT_RPATH = 15, DT_RUNPATH = 29, DT_AUDIT = 0x6ffffefc, DT_FLAGS_1 = 0x6ffffffb;
constexpr uint64_t DF_1_PIE = 0x08000000;
// The top bit of a version-symbol entry; the other 15 bits are the version number, so 0x8003 is
// version 3, hidden.
constexpr uint16_t kVersymHidden = 0x8000;

// Both tests accept null and answer false, which lets callers pass the owner of a section that may
// have none.
bool is_plugin(const tov *f) { return f && (f->flags & TOV_FILE_PLUGIN_PLACEHOLDER); }
bool is_dynamic(const tov *f) { return f && (f->flags & TOV_FILE_DYNAMIC); }

bool function_type(const tov *file, unsigned type) {
  const elf_backend_data *b = elf_backend_of(file);
  // A back end with its own test replaces the default completely, so that test must also cover the
  // two standard types.
  if (b->is_function_type) return b->is_function_type(type);
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

// A block of the file: TOV_ERR_TRUNCATED when the file is known to be shorter.
tov_byte *read_file_block(tov *file, uint64_t offset, uint64_t size) {
  // A readable size of 0 means that the length is not known; the check is then left to the read
  // itself.
  ufile_ptr readable = tov_readable_size(file);
  // The size is compared with what remains after the offset, because offset + size could wrap
  // around. With 100 readable bytes, offset 60 and size 50, 50 is more than the 40 left and the
  // read is refused.
  if (readable != 0 && (offset > readable || size > readable - offset)) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return nullptr;
  }
  // An empty block still gets one byte, so a null result means failure and nothing else. The
  // caller owns the buffer and releases it with free.
  auto *buffer = static_cast<tov_byte *>(tov_malloc(size ? size : 1));
  if (!buffer) return nullptr;
  if (tov_seek(file, static_cast<file_ptr>(offset), SEEK_SET) != 0 ||
      tov_read(buffer, size, file) != size) {
    // A short read need not have set an error, so one is supplied; an error that is already set
    // says more and is kept.
    if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
    free(buffer);
    return nullptr;
  }
  return buffer;
}

// ---------------------------------------------------------------------------------------
// The as-needed snapshot

struct table_snapshot {
  // The address of the bucket array is saved as well as its contents: if the library's symbols
  // make the table grow into another array, restoring has to go back to this one.
  tov_hash_entry **buckets;
  std::vector<tov_hash_entry *> bucket_copy;
  uint32_t size = 0, count = 0;
  // entries, contents and commons run in parallel; the same index stands for the same symbol in
  // all three.
  std::vector<tov_hash_entry *> entries;
  std::vector<unsigned char> contents;        // entry_size bytes per entry
  // The alignment and section of a common live behind a pointer, so the byte copy of the entry
  // does not include them and they are saved separately.
  std::vector<tov_link_common_info> commons;  // per entry, for commons
  tov_link_hash_entry *undefined_list = nullptr, *undefined_tail = nullptr;
  // Saved reference counts of the dynamic string table, or null when the table did not exist yet.
  // The snapshot owns them, and the caller frees them.
  void *dynstr = nullptr;
  // A small allocation in the hash table's pool. Whatever is allocated after it belongs to the
  // library and can be released in one step.
  void *mark = nullptr;
  uint64_t dynsym_count = 0;
  elf_needed_entry *needed_list = nullptr, *runpath_list = nullptr;
};

bool collect_entry(tov_hash_entry *e, void *data) {
  static_cast<table_snapshot *>(data)->entries.push_back(e);
  // Returning true keeps the traversal going over the whole table.
  return true;
}

// Must run before the first symbol of the library is entered. The copies are held in vectors
// outside the table's pool, so releasing the pool back to the mark leaves them intact. False means
// that the string counts could not be saved or the mark could not be allocated.
bool take_snapshot(tov_link_info *info, table_snapshot &snap) {
  elf_link_table *table = elf_table_of(info);
  tov_hash_table &ht = table->root.root;
  snap.buckets = ht.buckets;
  snap.size = ht.size;
  snap.count = ht.count;
  snap.bucket_copy.assign(ht.buckets, ht.buckets + ht.size);
  tov_hash_traverse(&ht, collect_entry, &snap);
  snap.contents.resize(snap.entries.size() * ht.entry_size);
  snap.commons.resize(snap.entries.size());
  for (size_t i = 0; i < snap.entries.size(); ++i) {
    // entry_size covers the derived entry and not only its common base, so flags, dynamic index
    // and the bucket chain link are all copied.
    memcpy(&snap.contents[i * ht.entry_size], snap.entries[i], ht.entry_size);
    auto *l = reinterpret_cast<tov_link_hash_entry *>(snap.entries[i]);
    if (l->type == TOV_LINK_SYM_COMMON && l->common) snap.commons[i] = *l->common;
  }
  snap.undefined_list = table->root.undefined_list;
  snap.undefined_tail = table->root.undefined_list_tail;
  snap.dynsym_count = table->dynsym_count;
  // Only the head of each list is saved. read_library_dynamic has run by now, so the names it
  // appended are part of the saved state.
  snap.needed_list = table->needed_list;
  snap.runpath_list = table->runpath_list;
  if (table->dynamic_strings && !(snap.dynstr = _tov_elf_strtab_save_refs(table->dynamic_strings)))
    return false;
  // Taken last, when all else has been saved, so the mark lies directly before the first
  // allocation made for the library's symbols.
  snap.mark = tov_hash_allocate(&ht, 8);
  return snap.mark != nullptr;
}

void restore_snapshot(tov_link_info *info, table_snapshot &snap) {
  elf_link_table *table = elf_table_of(info);
  tov_hash_table &ht = table->root.root;
  for (size_t i = 0; i < snap.entries.size(); ++i) {
    auto *l = reinterpret_cast<tov_link_hash_entry *>(snap.entries[i]);
    // The dynamic-reference mark survives: a later library may need to know of it.
    uint8_t keep = l->link_flags & TOV_LINK_REF_DYNAMIC;
    memcpy(snap.entries[i], &snap.contents[i * ht.entry_size], ht.entry_size);
    l->link_flags |= keep;
    // The entry's type and pointer are the old ones again at this point, so the saved data go back
    // into the very record they came from.
    if (l->type == TOV_LINK_SYM_COMMON && l->common) *l->common = snap.commons[i];
  }
  ht.buckets = snap.buckets;
  ht.size = snap.size;
  ht.count = snap.count;
  // Putting back the chain heads, after the chain links inside the entries, makes the symbols that
  // the library added unreachable.
  std::copy(snap.bucket_copy.begin(), snap.bucket_copy.end(), ht.buckets);
  table->root.undefined_list = snap.undefined_list;
  table->root.undefined_list_tail = snap.undefined_tail;
  // The old tail may have been linked to references that came from the library; the list has to
  // end here before those entries are released.
  if (snap.undefined_tail) snap.undefined_tail->next_undef = nullptr;
  table->dynsym_count = snap.dynsym_count;
  table->needed_list = snap.needed_list;
  table->runpath_list = snap.runpath_list;
  // A string table that existed before gets its reference counts back.
  if (snap.dynstr) {
    _tov_elf_strtab_restore_refs(table->dynamic_strings, snap.dynstr);
  } else if (table->dynamic_strings) {
    // Made for the library: it goes with it.
    _tov_elf_strtab_free(table->dynamic_strings);
    table->dynamic_strings = nullptr;
  }
  // Released last, when neither the buckets nor the undefined list lead to an entry made after the
  // mark.
  sup::object_pool_release_from(ht.pool, snap.mark);
  snap.mark = nullptr;
}

// ---------------------------------------------------------------------------------------
// The archive pass

bool member_defines_global_data(tov *member, const char *name) {
  // Tells the archive pass whether a member really defines data under a name that the link so far
  // knows only as a common. A member that is not ELF, or was not recognised, gives a plain no.
  if (member->target->flavour != TOV_FLAVOUR_ELF || !member->format_data) return false;
  elf_file_data *data = elf_file_data_of(member);
  if (data->dynamic_segment_symbol_count) {
    // The error code is what lets archive_pass tell this refusal from an ordinary "does not define
    // it".
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  Elf_Internal_Shdr *hdr = &data->symbol_table_header;
  const elf_class_layout *layout = elf_backend_of(member)->layout;
  if (!hdr->sh_size || !layout->sym_size) return false;
  uint64_t n = hdr->sh_size / layout->sym_size;
  // sh_info is the index of the first non-local symbol, so with 20 symbols and sh_info 12 only the
  // last 8 are read. A table flagged as bad may mix locals and globals and is read from the start.
  uint64_t first = data->bad_symbol_table ? 0 : hdr->sh_info;
  if (first >= n) return false;
  Elf_Internal_Sym *syms =
      tov_elf_get_elf_syms(member, hdr, n - first, first, nullptr, nullptr, nullptr);
  if (!syms) return false;
  bool found = false;
  for (uint64_t i = 0; i < n - first && !found; ++i) {
    const Elf_Internal_Sym &s = syms[i];
    unsigned bind = elf_st_bind(s.st_info);
    // Local and weak bindings are passed over. The values from 10 up are reserved for systems and
    // processors and are treated like global.
    if (bind != STB_GLOBAL && bind < 10) continue;
    // A function does not count as a definition of a common data symbol.
    if (function_type(member, elf_st_type(s.st_info))) continue;
    // Undefined and common entries define nothing, and the last test also excludes the other
    // reserved indices, absolute symbols among them.
    if (s.st_shndx == SHN_UNDEF || s.st_shndx == SHN_COMMON ||
        (s.st_shndx < 0 && s.st_shndx >= SHN_LORESERVE))
      continue;
    const char *sn = tov_elf_section_string(member, hdr->sh_link, static_cast<unsigned>(s.st_name));
    found = sn && strcmp(sn, name) == 0;
  }
  free(syms);
  return found;
}

bool archive_pass(tov *archive, tov_link_info *info) {
  if (!archive->has_symbol_map) {
    // An archive with no members needs no index; one that has members but no index cannot be
    // searched.
    if (!tov_next_member(archive, nullptr)) return true;
    tov_set_error(TOV_ERR_NO_ARCHIVE_INDEX);
    return false;
  }
  auto *data = static_cast<tov_archive_data *>(archive->format_data);
  const uint64_t count = data ? data->map_count : 0;
  if (count == 0) return true;
  // A nonzero mark means that the map entry is settled: either its member was loaded or its name
  // needs nothing more from this archive.
  std::vector<unsigned char> included(count, 0);
  // The first map entry of each member, so that marking a member's earlier entries takes
  // no walk backwards over the map.
  std::vector<uint64_t> member_start(count);
  // Offsets 100, 100, 240 give starts 0, 0, 2. This relies on the entries of one member being next
  // to each other in the map.
  for (uint64_t i = 0; i < count; ++i)
    member_start[i] = i > 0 && data->map[i].member_offset == data->map[i - 1].member_offset
                          ? member_start[i - 1]
                          : i;
  tov_link_hash_table *table = info->link_table;
  bool elf_table = elf_link_table_is_elf(info);
  const elf_backend_link_hooks *hooks = elf_backend_of(archive)->link;
  elf_link_table *et = elf_table_of(info);
  tov_link_hash_entry *tail_before;
  // A loaded member can add undefined symbols that a member earlier in the map defines, so the map
  // is walked again until a whole pass leaves the end of the undefined list where it was.
  do {
    tail_before = table->undefined_list_tail;
    file_ptr last = -1;
    for (uint64_t i = 0; i < count; ++i) {
      if (included[i]) continue;
      const tov_archive_map_entry &m = data->map[i];
      // Further entries of the member that was just loaded need no lookup.
      if (m.member_offset == last) {
        included[i] = 1;
        continue;
      }
      if (!m.name) return false;
      tov_link_hash_entry *h = hooks && hooks->find_archive_symbol
                                   ? &hooks->find_archive_symbol(archive, info, m.name)->root
                                   : _tov_elf_find_archive_symbol(archive, info, m.name);
      // The failure marker is distinct from null. Null means that nothing in the link has
      // mentioned the name; the entry stays open, because a member loaded later may refer to it.
      if (h == ELF_ARCHIVE_LOOKUP_FAILED) return false;
      if (!h) continue;
      bool include = false;
      if (h->type == TOV_LINK_SYM_UNDEFINED) {
        // Index -3 is set in the symbol pass for a name whose definition was in a discarded
        // section. Such a reference must not pull in a member.
        if (elf_table && elf_entry(h)->index == -3) continue;
        include = true;
      } else if (h->type == TOV_LINK_SYM_COMMON) {
        // A common is already satisfied, so a member is loaded only if it brings a real data
        // definition. Finding out requires opening the member and recognising its format, since
        // the map gives only names.
        tov *member = _tov_get_member_at(archive, m.member_offset, info);
        if (!member || !tov_recognize_format(member, TOV_FORMAT_OBJECT)) return false;
        include = member_defines_global_data(member, m.name);
        if (!include && tov_get_error() == TOV_ERR_WRONG_FORMAT) return false;
      } else {
        // A name that is already defined is settled for good. A weak reference does not pull in a
        // member, but its entry stays open, as a strong reference may still turn up.
        if (h->type != TOV_LINK_SYM_WEAK_UNDEFINED) included[i] = 1;
        if (et && et->first_definitions) {
          elf_link_hash_entry *eh = elf_entry(h);
          auto *fd = reinterpret_cast<elf_first_definition_entry *>(
              tov_hash_lookup(et->first_definitions, m.name, false, false));
          // A member can also be loaded for a defined name: when an object refers to it, a shared
          // library defines it, and this archive is recorded as the file that defined it first.
          include = eh->ref_from_object() && eh->def_in_shared() && fd && fd->file == archive;
        }
      }
      if (!include) continue;
      tov *member = _tov_get_member_at(archive, m.member_offset, info);
      if (!member || !tov_recognize_format(member, TOV_FORMAT_OBJECT)) return false;
      tov_link_hash_entry *tail = table->undefined_list_tail;
      (void)tail;
      tov *chosen = member;
      // The callback may refuse the member or put another file in chosen. After a refusal the
      // entry is not marked, so a later pass can ask again.
      if (info->callbacks && info->callbacks->accept_archive_member &&
          !info->callbacks->accept_archive_member(info, member, m.name, &chosen))
        continue;
      // The symbols are entered through the target of the chosen file, which need not be that of
      // the archive.
      if (!chosen->target->link_enter_symbols(chosen, info)) return false;
      last = m.member_offset;
      // Marks the entries of this member up to the current one; the ones that follow are caught by
      // the comparison with last.
      for (uint64_t j = member_start[i]; j <= i; ++j) included[j] = 1;
    }
  } while (table->undefined_list_tail != tail_before);
  return true;
}

// ---------------------------------------------------------------------------------------
// Shared-library .dynamic

struct dynamic_info {
  const char *soname = nullptr;
  const char *audit = nullptr;
  // The two kinds of path are gathered separately because only one of them is used, and that is
  // not known until the whole section has been read.
  elf_needed_entry *runpath = nullptr, *rpath = nullptr;
};

bool read_library_dynamic(tov *file, tov_link_info *info, elf_link_table *table, dynamic_info &d) {
  asection *s = tov_lookup_section(file, ".dynamic");
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  // A library without a usable .dynamic section is accepted; it simply contributes no names or
  // paths.
  if (!s || s->size < layout->dyn_size || !(s->flags & TOV_SF_FILE_DATA)) return true;
  tov_byte *contents = nullptr;
  if (!_tov_elf_mmap_section_contents(file, s, &contents)) return false;
  const elf_section_info *si = elf_section_info_of(s);
  // sh_link names the string table for all the names below, so its index is checked against the
  // section count before the loop starts.
  unsigned link = si ? si->header.sh_link : 0;
  bool ok = contents && si && link < elf_file_data_of(file)->num_sections;
  // Entries are appended through a pointer to the last link, so the order of the libraries, and of
  // the names within each one, is kept.
  elf_needed_entry **needed_tail = &table->needed_list;
  while (ok && *needed_tail) needed_tail = &(*needed_tail)->next;
  elf_needed_entry **run_tail = &d.runpath, **rp_tail = &d.rpath;
  // pos never passes the size, so the unsigned difference cannot wrap, and a partial entry at the
  // end is ignored: with 20 bytes and entries of 8, those at 0 and 8 are read and the last 4 bytes
  // are left.
  for (uint64_t pos = 0; ok && s->size - pos >= layout->dyn_size; pos += layout->dyn_size) {
    Elf_Internal_Dyn dyn;
    layout->swap_dyn_in(file, contents + pos, &dyn);
    if (dyn.d_tag == DT_NULL) break;
    auto text = [&]() -> const char * {
      // An offset beyond 32 bits is refused rather than cut down to an unrelated string.
      return dyn.d_val <= UINT32_MAX
                 ? tov_elf_section_string(file, link, static_cast<unsigned>(dyn.d_val))
                 : nullptr;
    };
    // The tail is passed by reference so that one lambda can extend any of the three lists. The
    // nodes come from the library's pool and live as long as that does. A missing string and a
    // failed allocation both give false.
    auto entry = [&](elf_needed_entry **&tail) {
      const char *t = text();
      auto *n = t ? static_cast<elf_needed_entry *>(tov_pool_zalloc(file, sizeof(elf_needed_entry)))
                  : nullptr;
      if (!n) return false;
      n->file = file;
      n->name = t;
      *tail = n;
      tail = &n->next;
      return true;
    };
    switch (dyn.d_tag) {
      case DT_SONAME:
        // A name tag whose string cannot be read makes the whole library fail instead of being
        // skipped.
        ok = (d.soname = text()) != nullptr;
        break;
      case DT_NEEDED:
        ok = entry(needed_tail);
        break;
      case DT_RUNPATH:
        ok = entry(run_tail);
        break;
      case DT_RPATH:
        ok = entry(rp_tail);
        break;
      case DT_AUDIT:
        ok = (d.audit = text()) != nullptr;
        break;
      case DT_FLAGS_1:
        elf_file_data_of(file)->is_pie = (dyn.d_val & DF_1_PIE) != 0;
        break;
      default:
        break;
    }
  }
  // The mapping is released before the result is looked at, so a failed read does not keep it.
  _tov_elf_munmap_section_contents(s, contents);
  if (!ok) return false;
  // DT_RUNPATH takes precedence: DT_RPATH entries are used only when the library has no run path
  // at all, whichever tag came first in the section.
  elf_needed_entry *paths = d.runpath ? d.runpath : d.rpath;
  elf_needed_entry **tail = &table->runpath_list;
  while (*tail) tail = &(*tail)->next;
  *tail = paths;
  (void)info;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Helpers of the add pass

bool elf_needed_name_seen(const char *name, elf_needed_entry *from, elf_needed_entry *upto) {
  // The recursion of the definition is unrolled: an entry from an as-needed library
  // counts only when the same name appears before it, which the first hit settles.
  for (elf_needed_entry *n = from; n && n != upto; n = n->next) {
    if (strcmp(n->name, name) != 0) continue;
    // A name requested by a library that is not marked as-needed counts at once.
    if (!(tov_elf_dynamic_library_flags(n->file) & ELF_DYN_LIB_AS_NEEDED)) return true;
    for (elf_needed_entry *m = from; m != n; m = m->next)
      if (strcmp(m->name, name) == 0) return true;
  }
  return false;
}

// The arguments are pointers to entry pointers, as qsort passes them. Value and section come
// first, so that all names for one place end up adjacent and can be found by those two keys alone;
// size, type and name only order the entries within such a group.
int elf_compare_weak_aliases(const void *pa, const void *pb) {
  const auto *a = *static_cast<elf_link_hash_entry *const *>(pa);
  const auto *b = *static_cast<elf_link_hash_entry *const *>(pb);
  if (a->root.def_value != b->root.def_value) return a->root.def_value < b->root.def_value ? -1 : 1;
  uint32_t sa = a->root.def_section ? a->root.def_section->id : 0;
  uint32_t sb = b->root.def_section ? b->root.def_section->id : 0;
  if (sa != sb) return sa < sb ? -1 : 1;
  if (a->size != b->size) return a->size < b->size ? -1 : 1;
  if (a->elf_type() != b->elf_type()) return a->elf_type() < b->elf_type() ? -1 : 1;
  const char *x = a->root.root.string, *y = b->root.root.string;
  while (*x && *x == *y) ++x, ++y;
  if (*x == *y) return 0;
  // At the first difference an underscore sorts lower, so "_timezone" comes before "timezone". The
  // alias search walks each group from its end and therefore meets the plain name first.
  if (*x == '_') return -1;
  if (*y == '_') return 1;
  return static_cast<unsigned char>(*x) < static_cast<unsigned char>(*y) ? -1 : 1;
}

// What a library's dynamic symbols say about one name: whether it is defined with the
// base or the first version, and whether it is defined with a later version that is not
// hidden.
struct elf_versioned_name {
  uint32_t hash;
  uint8_t kinds;
  const char *name;
};
struct elf_versioned_name_index {
  bool failed;  // the library could not be read; it is never read again
  // A count of zero with failed unset is a valid answer: the library has nothing to say about any
  // name.
  uint64_t count;
  elf_versioned_name *names;  // by hash, then name
};

namespace {

constexpr uint8_t kBaseOrFirstVersion = 1;
constexpr uint8_t kLaterVisibleVersion = 2;

// The same recurrence as tov_elf_hash_times33, but over a given length, so the bare part of
// "foo@V1" can be hashed in place without making a copy.
uint32_t name_hash(const char *name, size_t length) {
  uint32_t h = 5381;
  for (size_t i = 0; i < length; ++i) h = h * 33 + static_cast<unsigned char>(name[i]);
  return h;
}

bool versioned_name_less(const elf_versioned_name &a, const elf_versioned_name &b) {
  if (a.hash != b.hash) return a.hash < b.hash;
  return strcmp(a.name, b.name) < 0;
}

// Reads the library's global dynamic symbols and their versions once into a sorted index
// in the library's pool; null when there is nothing to index.
elf_versioned_name_index *build_versioned_names(tov *lib) {
  // Null is returned only when this allocation fails. A library without dynamic symbols or version
  // entries gets the zeroed index, which is empty and not failed.
  auto *index = static_cast<elf_versioned_name_index *>(
      tov_pool_zalloc(lib, sizeof(elf_versioned_name_index)));
  if (!index) return nullptr;
  elf_file_data *data = elf_file_data_of(lib);
  Elf_Internal_Shdr *hdr = &data->dynsymtab_hdr;
  const elf_class_layout *layout = elf_backend_of(lib)->layout;
  if (!hdr->sh_size || !data->dynversym_hdr.sh_size) return index;
  uint64_t n = hdr->sh_size / layout->sym_size;
  uint64_t first = hdr->sh_info < n ? hdr->sh_info : n;
  if (n == first) return index;
  // Set in advance and cleared only at the very end, so each early return below leaves the index
  // marked as failed.
  index->failed = true;
  // Each symbol needs its two-byte version entry; a shorter table cannot be matched up with the
  // symbols.
  if (data->dynversym_hdr.sh_size / 2 < n) return index;
  Elf_Internal_Sym *syms =
      tov_elf_get_elf_syms(lib, hdr, n - first, first, nullptr, nullptr, nullptr);
  if (!syms) return index;
  // Only the part for the global symbols is read, starting 2 * first bytes in, so that versym and
  // syms share the index i.
  tov_byte *versym =
      read_file_block(lib, data->dynversym_hdr.sh_offset + 2 * first, 2 * (n - first));
  std::vector<elf_versioned_name> names;
  if (versym) {
    names.reserve(n - first);
    for (uint64_t i = 0; i < n - first; ++i) {
      const Elf_Internal_Sym &s = syms[i];
      if (elf_st_bind(s.st_info) == STB_LOCAL || s.st_shndx == SHN_UNDEF) continue;
      const char *sn = tov_elf_section_string(lib, hdr->sh_link, static_cast<unsigned>(s.st_name));
      if (!sn) continue;
      uint16_t v;
      _tov_elf_swap_versym_in(lib, versym + 2 * i, &v);
      uint8_t kinds = 0;
      // Number 1 is the base version and 2 the first one defined after it, hidden or not. So
      // 0x8002 gives kBaseOrFirstVersion, 3 gives kLaterVisibleVersion, and 0x8003 gives neither
      // and is not recorded.
      if ((v & 0x7fff) == 1 || (v & 0x7fff) == 2) kinds |= kBaseOrFirstVersion;
      if (!(v & kVersymHidden) && (v & 0x7fff) > 2) kinds |= kLaterVisibleVersion;
      if (kinds) names.push_back({name_hash(sn, strlen(sn)), kinds, sn});
    }
  }
  free(versym);
  free(syms);
  if (!versym) return index;
  std::sort(names.begin(), names.end(), versioned_name_less);
  // One record per name, with what all its definitions say.
  uint64_t kept = 0;
  // Sorting has put equal names side by side, so comparing with the last record kept is enough.
  // Records move only towards the front, and the kinds of duplicates are combined.
  for (size_t i = 0; i < names.size(); ++i) {
    if (kept && names[kept - 1].hash == names[i].hash &&
        strcmp(names[kept - 1].name, names[i].name) == 0) {
      names[kept - 1].kinds |= names[i].kinds;
      continue;
    }
    names[kept++] = names[i];
  }
  // Room for at least one record is requested even if no name was kept. The name pointers are
  // carried over as they are; their characters are not copied.
  index->names =
      static_cast<elf_versioned_name *>(tov_pool_alloc(lib, (kept ? kept : 1) * sizeof names[0]));
  if (!index->names) return index;
  std::copy(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(kept), index->names);
  index->count = kept;
  index->failed = false;
  return index;
}

// What the library says of the bare name (its first `length` bytes), 0 when nothing.
uint8_t versioned_name_kinds(const elf_versioned_name_index *index, const char *name,
                             size_t length) {
  uint32_t h = name_hash(name, length);
  const elf_versioned_name *begin = index->names, *end = begin + index->count;
  const elf_versioned_name *p = std::lower_bound(
      begin, end, h, [](const elf_versioned_name &a, uint32_t v) { return a.hash < v; });
  // Different names can share a hash, so the run of equal hashes is walked. The test for the
  // terminating zero keeps "foo" from matching "foobar". Names are unique in the index, so the
  // first match is the answer.
  for (; p != end && p->hash == h; ++p)
    if (strncmp(p->name, name, length) == 0 && p->name[length] == 0) return p->kinds;
  return 0;
}

}  // namespace

bool elf_link_check_versioned_symbol(tov_link_info *info, const elf_backend_data *,
                                     elf_link_hash_entry *h) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return false;
  // Aliases are followed first, since the state and the owner are those of the entry finally
  // referred to.
  h = elf_link_real_entry(h);
  tov *owner = nullptr;
  switch (h->root.type) {
    case TOV_LINK_SYM_UNDEFINED:
    case TOV_LINK_SYM_WEAK_UNDEFINED:
      owner = h->root.undef_owner;
      // An undefined name is looked into only when the reference comes from a shared library that
      // was itself loaded for another library's DT_NEEDED; any other reference gets false.
      if (!owner || !(owner->flags & TOV_FILE_DYNAMIC) ||
          !(tov_elf_dynamic_library_flags(owner) & ELF_DYN_LIB_LOADED_FOR_NEEDED))
        return false;
      break;
    case TOV_LINK_SYM_DEFINED:
    case TOV_LINK_SYM_WEAK_DEFINED:
      owner = h->root.def_section ? h->root.def_section->owner : nullptr;
      break;
    case TOV_LINK_SYM_COMMON:
      owner = h->root.common && h->root.common->section ? h->root.common->section->owner : nullptr;
      break;
    default:
      elflink_soft_assert(10523);
      return false;
  }
  const char *name = h->root.root.string;
  // For "foo@@V2" the length is 3; a name without '@' is used whole.
  size_t name_length = strcspn(name, "@");
  for (elf_loaded_dynamic_file *l = table->loaded_dynamic_files; l; l = l->next) {
    tov *lib = l->file;
    // The library that the symbol itself belongs to is no evidence of another definition.
    if (lib == owner) continue;
    // Each library is read once per link, not once per symbol asked about.
    if (!l->versioned_names && !(l->versioned_names = build_versioned_names(lib))) return false;
    // One unreadable library ends the search with false, even if a later one could have answered.
    if (l->versioned_names->failed) return false;
    uint8_t kinds = versioned_name_kinds(l->versioned_names, name, name_length);
    // A default version besides the base one would have been bound to already.
    if ((kinds & kLaterVisibleVersion) && !(h->def_in_object() && h->made_local()))
      elflink_soft_assert(10609);
    // Another loaded library defines the bare name with its base or first version.
    if (kinds & kBaseOrFirstVersion) return true;
  }
  return false;
}

// Valid only when output_kind is 2; any other value aborts. A common_type_conversion of 2 or 1
// forces STT_OBJECT or STT_COMMON, and any other value leaves the type unchanged.
int elf_link_convert_common_type(tov_link_info *info, int type) {
  if (info->output_kind != 2)
    _tov_abort_internal_error("elflink", 10636, "elf_link_convert_common_type");
  if (info->common_type_conversion == 2) return STT_OBJECT;
  if (info->common_type_conversion == 1) return STT_COMMON;
  return type;
}

// ---------------------------------------------------------------------------------------
// The symbol pass

namespace {

struct add_state {
  tov *file;
  tov_link_info *info;
  elf_link_table *table;  // null for a non-ELF link table
  const elf_backend_data *backend;
  bool dynamic;
  // Whether a shared library is to be recorded as needed. It starts false for as-needed libraries
  // and for those loaded for another one's sake, and can become true in the middle of the symbol
  // loop.
  bool add_needed = true;
  // Weak data definitions of a shared library. They are matched with strong definitions after the
  // loop, when all of the library's symbols are in the table.
  std::vector<elf_link_hash_entry *> weaks;
  // Definitions in regular objects whose name has a single '@'; their bare names are dealt with
  // after the loop.
  std::vector<elf_link_hash_entry *> nondefault;
};

// A non-ELF link table: every global enters through the generic one-symbol routine, and
// nothing of the ELF entry is touched.
bool add_to_generic_table(add_state &st, Elf_Internal_Shdr *hdr, Elf_Internal_Sym *syms, uint64_t n,
                          uint64_t first) {
  tov *file = st.file;
  for (uint64_t i = 0; i < n; ++i) {
    Elf_Internal_Sym &s = syms[i];
    unsigned bind = elf_st_bind(s.st_info);
    // The table normally starts past the locals, but one flagged as bad is read from index 0 and
    // can contain them.
    if (bind == STB_LOCAL) continue;
    const char *name = tov_elf_section_string(file, hdr->sh_link, static_cast<unsigned>(s.st_name));
    if (!name) return false;
    asection *sec;
    tov_vma value = s.st_value;
    flagword flags = 0;
    if (s.st_shndx == SHN_UNDEF) {
      sec = &tov_und_section;
    } else if (s.st_shndx == SHN_COMMON) {
      sec = &tov_com_section;
      // For a common symbol ELF keeps the alignment in st_value, so the size is what has to be
      // passed as the value.
      value = s.st_size;
    } else if (s.st_shndx == SHN_ABS) {
      sec = &tov_abs_section;
    } else {
      // An index with no matching section, including the remaining reserved ones, is treated as
      // absolute.
      sec = s.st_shndx > 0 ? tov_elf_index_to_section(file, static_cast<unsigned>(s.st_shndx))
                           : nullptr;
      if (!sec) sec = &tov_abs_section;
    }
    // Undefined and common symbols that are not weak carry no flag; the special section alone
    // tells the generic routine what they are.
    if (bind == STB_WEAK)
      flags = TOV_SYM_WEAK;
    else if (sec != &tov_und_section && sec != &tov_com_section)
      flags = TOV_SYM_GLOBAL;
    tov_link_hash_entry *h = nullptr;
    if (!_tov_generic_link_add_one_symbol(st.info, file, name, flags, sec, value, nullptr, false,
                                          false, &h))
      return false;
    (void)first;
  }
  return true;
}

const char *versioned_name(add_state &st, const char *name, const char *version, bool defined,
                           bool hidden) {
  size_t a = strlen(name), b = strlen(version);
  // A visible definition gets the default form with two signs, while a hidden one or a reference
  // gets a single sign: "foo" with "V1" gives "foo@@V1" or "foo@V1".
  bool two = defined && !hidden;
  // Three extra bytes cover two '@' signs and the final zero: 3 + 2 + 3 = 8 for "foo@@V1". The
  // string lives in the link table's pool, because a table entry may go on using it as its name.
  auto *out = static_cast<char *>(
      tov_hash_allocate(&st.info->link_table->root, static_cast<unsigned>(a + b + 3)));
  if (!out) return nullptr;
  memcpy(out, name, a);
  out[a] = '@';
  size_t p = a + 1;
  if (two) out[p++] = '@';
  memcpy(out + p, version, b + 1);
  return out;
}

}  // namespace

// Enters one input into the link. An archive goes to archive_pass, which enters the chosen members
// one by one. For an object or library the order matters: the library's .dynamic section and
// version tables are read first, then the as-needed snapshot is taken, then all symbols are
// entered, and only after that are unneeded libraries undone, bare names redirected and weak
// aliases joined, as those steps look at the finished sym_hashes.
bool elf_link_add_object_symbols(tov *file, tov_link_info *info) {
  if (!info || !info->link_table) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (file->format == TOV_FORMAT_ARCHIVE) return archive_pass(file, info);
  if (file->format != TOV_FORMAT_OBJECT) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  _tov_elf_note_input_for_cache(info, file);
  elf_file_data *data = elf_file_data_of(file);
  add_state st{file, info, elf_table_of(info), elf_backend_of(file), is_dynamic(file)};
  if (data->dynamic_segment_symbol_count) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (st.dynamic) {
    // A shared library is refused for output_kind 2, and otherwise needs an ELF link table and an
    // output with the same target.
    if (info->output_kind == 2) {
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      return false;
    }
    if (!st.table || info->output_file->target != file->target) {
      tov_set_error(TOV_ERR_WRONG_FORMAT);
      return false;
    }
  }
  const elf_backend_data *b = st.backend;
  if (info->warn_alternate_machine && data->header.e_machine != b->elf_machine_code &&
      (data->header.e_machine == b->alternate_machine_code_1 ||
       data->header.e_machine == b->alternate_machine_code_2))
    _tov_report_message("alternate ELF machine code found (%d) in %pB, expecting %d",
                        static_cast<int>(data->header.e_machine), file,
                        static_cast<int>(b->elf_machine_code));

  // Warning sections: ".gnu.warning.NAME" makes NAME a warning symbol with the text.
  if (st.table) {
    for (asection *s = file->sections; s; s = s->next) {
      // The prefix is 13 characters long and something must follow it: ".gnu.warning.gets"
      // attaches its text to "gets".
      if (strncmp(s->name, ".gnu.warning.", 13) != 0 || !s->name[13]) continue;
      const char *name = s->name + 13;
      if (st.dynamic) {
        tov_link_hash_entry *h = tov_link_hash_lookup(info->link_table, name, false, false, true);
        // A warning in a shared library does not apply when the name is already defined, as the
        // link will not use the library's definition.
        if (h && (h->type == TOV_LINK_SYM_DEFINED || h->type == TOV_LINK_SYM_WEAK_DEFINED))
          continue;
      }
      ufile_ptr readable = tov_readable_size(file);
      // The size comes from the file, so it is checked against the file's length before that much
      // memory is requested from the table's pool.
      if (readable != 0 && s->size > readable) {
        tov_set_error(TOV_ERR_TRUNCATED);
        return false;
      }
      auto *text = static_cast<char *>(
          tov_hash_allocate(&info->link_table->root, static_cast<unsigned>(s->size + 1)));
      if (!text || !tov_get_section_contents(file, s, text, 0, s->size)) return false;
      // The section need not end in a zero byte, so one is added; the extra byte was allocated
      // above.
      text[s->size] = 0;
      tov_link_hash_entry *h = nullptr;
      if (!_tov_generic_link_add_one_symbol(info, file, name, TOV_SYM_WARNING, s, 0, text, false,
                                            elf_backend_flag(b, ELF_BACKEND_LINK_COLLECT), &h))
        return false;
      if (info->output_kind <= 1) {
        // The text now lives in the link table, so for these output kinds the section itself has
        // no further use and is left out.
        s->size = 0;
        s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
      }
    }
  }

  // Regular inputs of a dynamic output make the dynamic sections.
  if (!st.dynamic) {
    // Output kinds 1 and 3 always count as dynamic; kind 0 does only without an interpreter and
    // when symbols are exported through one of the two options. The tables are made once per link,
    // from the first regular input that qualifies.
    bool dynamic_output = info->output_kind == 1 || info->output_kind == 3 ||
                          (info->output_kind == 0 && !info->has_interpreter &&
                           (info->export_all_dynamic || info->uses_dynamic_list));
    (void)dynamic_output;
    // Executables made by a linker with an interpreter get them from their shared inputs.
    if (st.table && dynamic_output && info->output_file->target == file->target &&
        !st.table->dynamic_sections_made && !_tov_elf_create_dynamic_tables(file, info))
      return false;
  }

  dynamic_info dyn;
  if (st.dynamic) {
    unsigned cls = static_cast<unsigned>(tov_elf_dynamic_library_flags(file));
    // Any of the three marks holds back the library's own needed entry; the symbol loop can still
    // decide otherwise.
    st.add_needed =
        !(cls & (ELF_DYN_LIB_AS_NEEDED | ELF_DYN_LIB_LOADED_FOR_NEEDED | ELF_DYN_LIB_NO_NEEDED));
    if (!read_library_dynamic(file, info, st.table, dyn)) return false;
    // What the library's PT_GNU_RELRO covers is read-only once it is loaded.
    for (uint32_t p = 0; data->program_headers && p < data->header.e_phnum; ++p) {
      // A section qualifies only if it lies entirely inside the segment. Its size is compared with
      // the segment's first so that the subtraction cannot wrap: with 0x1000 bytes at 0x3000, a
      // section of 0x200 bytes at 0x3e00 just fits, since 0xe00 equals 0x1000 - 0x200.
      const Elf_Internal_Phdr &ph = data->program_headers[p];
      if (ph.p_type != PT_GNU_RELRO) continue;
      for (asection *s = file->sections; s; s = s->next)
        if ((s->flags & TOV_SF_OCCUPIES_MEMORY) && s->virtual_address >= ph.p_vaddr &&
            s->size <= ph.p_memsz && s->virtual_address - ph.p_vaddr <= ph.p_memsz - s->size)
          s->flags |= TOV_SF_READ_ONLY;
    }
    // Nothing of a shared library goes into the output: its sections leave the file's
    // list (they stay allocated for its symbols, and are found by name). The file data
    // keep them, so that contents mapped for them are released when the file is closed.
    if (file->sections) {
      data->unlisted_sections = file->sections;
      file->sections = nullptr;
      file->last_section = nullptr;
      file->section_count = 0;
    }
    // The library's own DT_SONAME comes first, then a name stored for it earlier, and the file
    // name as a last resort.
    const char *name = dyn.soname ? dyn.soname : tov_elf_shared_object_name(file);
    if (!name) name = file->filename;
    tov_elf_store_needed_name(file, name);
    // A library already loaded under the same name is accepted without entering its symbols a
    // second time.
    for (elf_loaded_dynamic_file *l = st.table->loaded_dynamic_files; l; l = l->next)
      if (strcmp(tov_elf_shared_object_name(l->file), name) == 0) return true;
    // An ordinary library is recorded as needed at once; an as-needed one only after the loop,
    // when something has used it.
    if (st.add_needed && tov_elf_append_needed_entry(file, info) < 0) return false;
    data->dt_audit = dyn.audit;
  }

  // A shared library is read through its dynamic symbols, and through its ordinary table only if
  // it has no dynamic one.
  Elf_Internal_Shdr *hdr =
      st.dynamic && data->dynsymtab_hdr.sh_size ? &data->dynsymtab_hdr : &data->symbol_table_header;
  const elf_class_layout *layout = b->layout;
  uint64_t nsyms = hdr->sh_size && layout->sym_size ? hdr->sh_size / layout->sym_size : 0;
  // sh_info is the index of the first global symbol. It is cut down to the number of symbols so
  // that the subtraction below cannot wrap; a table flagged as bad is read in full.
  uint64_t first = data->bad_symbol_table ? 0 : hdr->sh_info;
  if (first > nsyms) first = nsyms;
  uint64_t n = nsyms - first;
  // An object without globals still brings its stabs.
  if (n == 0 && !st.dynamic) return _tov_elf_register_input_stabs(file, info);
  Elf_Internal_Sym *syms =
      n ? tov_elf_get_elf_syms(file, hdr, n, first, nullptr, nullptr, nullptr) : nullptr;
  if (n && !syms) return false;
  // Frees the symbols on every later return, of which there are many.
  struct free_syms {
    Elf_Internal_Sym *p;
    ~free_syms() { free(p); }
  } guard{syms};

  // Shared libraries were refused above for such a table, so only regular files take this path.
  if (!st.table) return add_to_generic_table(st, hdr, syms, n, first);

  // Slot i stands for symbol first + i of the file. The array is zeroed because skipped symbols
  // leave their slot empty, and the later loops test for that.
  if (!data->sym_hashes && n) {
    data->sym_hashes = static_cast<elf_link_hash_entry **>(
        tov_pool_zalloc(file, n * sizeof(elf_link_hash_entry *)));
    if (!data->sym_hashes) return false;
  }

  tov_byte *versym = nullptr;
  struct free_block {
    tov_byte *p;
    ~free_block() { free(p); }
  } versym_guard{nullptr};
  if (st.dynamic) {
    if (!_tov_elf_read_version_tables(file, info->default_imported_version)) return false;
    if (data->dynversym_hdr.sh_size) {
      // The whole table is read, locals included, so the symbol loop indexes it by first + i and
      // not by i.
      versym = read_file_block(file, data->dynversym_hdr.sh_offset, data->dynversym_hdr.sh_size);
      if (!versym) return false;
      versym_guard.p = versym;
      if (data->dynversym_hdr.sh_size / 2 < first) {
        _tov_report_message("%pB: invalid version offset %lx (max %lx)", file,
                            static_cast<unsigned long>(first),
                            static_cast<unsigned long>(data->dynversym_hdr.sh_size / 2));
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
    }
  }

  table_snapshot snap;
  bool as_needed = st.dynamic && (tov_elf_dynamic_library_flags(file) & ELF_DYN_LIB_AS_NEEDED);
  // From here on the symbols change the link table, and whether the library is wanted is known
  // only at the end. The snapshot allows the whole effect to be taken back.
  if (as_needed) {
    if (!take_snapshot(info, snap)) return false;
    if (!(b->link && b->link->as_needed_event
              ? b->link->as_needed_event(file, info, ELF_AS_NEEDED_BEFORE)
              : _tov_elf_report_as_needed(file, info, ELF_AS_NEEDED_BEFORE)))
      return false;
  }

  const bool collect = elf_backend_flag(b, ELF_BACKEND_LINK_COLLECT);
  for (uint64_t i = 0; i < n; ++i) {
    // Worked on as a copy, so the changes made below to the section index and visibility do not
    // reach the array.
    Elf_Internal_Sym sym = syms[i];
    unsigned bind = elf_st_bind(sym.st_info);
    unsigned type = elf_st_type(sym.st_info);
    bool common = b->link && b->link->is_common_symbol ? sym.st_shndx == SHN_COMMON
                                                       : _tov_elf_is_common_symbol(&sym);
    // With this option a common symbol is treated as a reference, and some other input has to
    // define it.
    if (common && info->no_define_common) {
      common = false;
      sym.st_shndx = SHN_UNDEF;
    }
    flagword flags = 0;
    if (bind == STB_LOCAL) {
      // In a table flagged as bad, locals among the globals are expected and skipped quietly.
      // Otherwise they are reported, which is fatal for a regular object but not for a shared
      // library.
      if (data->bad_symbol_table) continue;
      const char *secname = tov_elf_section_string(file, data->header.e_shstrndx, hdr->sh_name);
      if (!secname) secname = "";
      _tov_report_message("%pB: %s local symbol at index %lu (>= sh_info of %lu)", file, secname,
                          static_cast<unsigned long>(first + i), static_cast<unsigned long>(first));
      if (st.dynamic) continue;
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    } else if (bind == STB_GLOBAL) {
      // A plain undefined or common symbol keeps flags 0, and its special section says what it is.
      if (sym.st_shndx != SHN_UNDEF && !common) flags = TOV_SYM_GLOBAL;
    } else if (bind == STB_WEAK) {
      flags = TOV_SYM_WEAK;
    } else if (bind == STB_GNU_UNIQUE) {
      flags = TOV_SYM_UNIQUE;
    }

    asection *sec;
    tov_vma value = sym.st_value;
    bool discarded = false;
    if (sym.st_shndx == SHN_UNDEF) {
      sec = &tov_und_section;
    } else if (sym.st_shndx == SHN_ABS) {
      sec = &tov_abs_section;
    } else if (common) {
      sec = &tov_com_section;
      value = sym.st_size;
    } else {
      sec = sym.st_shndx > 0 ? tov_elf_index_to_section(file, static_cast<unsigned>(sym.st_shndx))
                             : nullptr;
      if (!sec) {
        sec = &tov_abs_section;
      } else if (elflink_section_is_discarded(sec)) {
        // The definition went away with its section, so the symbol is entered as a mere reference.
        // The discarded mark is passed on to the entry after the merge, as index -3.
        sec = &tov_und_section;
        discarded = true;
        flags &= ~(TOV_SYM_GLOBAL | TOV_SYM_WEAK);
      } else if (file->flags & (TOV_FILE_DYNAMIC | TOV_FILE_EXECUTABLE)) {
        // Symbols in linked files hold addresses, while the table holds offsets within sections:
        // 0x4010 in a section at 0x4000 becomes 0x10.
        value -= sec->virtual_address;
      }
    }

    const char *name =
        tov_elf_section_string(file, hdr->sh_link, static_cast<unsigned>(sym.st_name));
    if (!name) return false;
    if (common && type == STT_TLS && info->output_kind != 2) {
      // Thread-local commons must not be mixed with ordinary ones, so each file gets one .tcommon
      // section, made at its first such symbol and reused for the rest.
      asection *tc = tov_lookup_section(file, ".tcommon");
      if (!tc)
        tc = tov_add_section_with_flags(file, ".tcommon",
                                        TOV_SF_OCCUPIES_MEMORY | TOV_SF_THREAD_LOCAL |
                                            TOV_SF_COMMON_SYMBOLS | TOV_SF_MADE_BY_LINKER);
      if (!tc) return false;
      sec = tc;
    } else if (b->link && b->link->add_symbol) {
      // The hook may change the name, flags, section and value. Clearing the name drops the symbol
      // without an error.
      if (!b->link->add_symbol(file, info, &sym, &name, &flags, &sec, &value)) return false;
      if (!name) continue;
    }
    if (!sec) _tov_abort_internal_error("elflink", 5097, "elf_link_add_object_symbols");

    // Versions of shared-library symbols.
    bool definition =
        sec != &tov_und_section && sec != &tov_com_section && !(sec->flags & TOV_SF_COMMON_SYMBOLS);
    unsigned vernum = 0;
    bool hidden = false;
    if (st.dynamic) {
      uint16_t iver = 0;
      if (versym) {
        // Entries are two bytes each, so symbol 10 needs bytes 20 and 21; a table that ends
        // earlier makes the library unusable.
        uint64_t at = (first + i) * 2;
        if (at + 2 > data->dynversym_hdr.sh_size) {
          _tov_report_message("%pB: not enough version information", file);
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
        _tov_elf_swap_versym_in(file, versym + at, &iver);
      } else if (info->default_imported_version) {
        // A library without version entries is given its last defined version when that option is
        // on.
        iver = static_cast<uint16_t>(data->verdef_count);
      }
      vernum = iver & ~kVersymHidden;
      hidden = (iver & kVersymHidden) != 0;
      // Number 0 is the local version: a hidden bit on it names no definition.
      if (vernum == 0) hidden = false;
      // Version 1 is the base version and leaves the name bare unless it is hidden. Absolute
      // symbols that are not functions also keep their bare name; the names of the versions
      // themselves usually appear as such symbols.
      if (hidden || (vernum > 1 && !(sec == &tov_abs_section && !function_type(file, type)))) {
        const char *vname = nullptr;
        if (definition) {
          // Version 0 cannot get here, because its hidden bit was cleared above, so vernum - 1 is
          // a valid index once the upper bound has been checked.
          if (vernum > data->verdef_count) {
            _tov_report_message("%pB: %s: invalid version %u (max %d)", file, name, vernum,
                                static_cast<int>(data->verdef_count));
            tov_set_error(TOV_ERR_BAD_VALUE);
            return false;
          }
          vname = data->verdef[vernum - 1].vd_name;
        } else {
          // A reference has no definition record in this library, so its version name is looked up
          // by number among the versions that the library needs from others.
          for (Elf_Internal_Verneed *vn = data->verref; vn && !vname; vn = vn->vn_next_ref)
            for (Elf_Internal_Vernaux *a = vn->vn_aux_entries; a; a = a->vna_next_aux)
              if ((a->vna_other & ~kVersymHidden) == vernum) {
                vname = a->vna_text;
                break;
              }
          if (!vname) {
            _tov_report_message("%pB: %s: invalid needed version %d", file, name,
                                static_cast<int>(vernum));
            tov_set_error(TOV_ERR_BAD_VALUE);
            return false;
          }
        }
        if (vname && *vname) {
          // From here on the symbol is entered under its full name, such as "foo@@V2" for a
          // visible definition or "foo@V2" for a reference.
          name = versioned_name(st, name, vname, definition, hidden);
          if (!name) return false;
        }
      }
    }

    if (!st.dynamic && definition && file->hide_symbols &&
        elf_st_visibility(sym.st_other) != STV_INTERNAL)
      sym.st_other = static_cast<unsigned char>((sym.st_other & ~3u) | STV_HIDDEN);

    // Merge.
    elf_link_hash_entry *h = nullptr;
    // These describe the earlier symbol of the same name; the merge fills them in, and the
    // alignment, size and reference messages further down use them.
    tov *old_file = nullptr;
    bool old_weak = false, skip = false, type_ok = false, size_ok = false, matched = false;
    uint32_t old_alignment = 0;
    tov *override = nullptr;
    // Compares the new symbol with what the table already has. The section, value and symbol are
    // passed by address, so what follows must use them as they stand after this call.
    if (!elf_merge_new_definition(file, info, name, &sym, &sec, &value, &h, &old_file, &old_weak,
                                  &old_alignment, &skip, &override, &type_ok, &size_ok, &matched))
      return false;
    // The symbol is not entered, but its slot still points to the surviving entry, which is what
    // the file's relocations must find.
    if (skip) {
      data->sym_hashes[i] = elf_link_real_entry(h);
      continue;
    }
    elf_link_hash_entry *real = elf_link_real_entry(h);
    // An overridden definition no longer counts as one for the flags and checks below. The
    // exception is an as-needed library that was the first to define a name used by regular code:
    // it still counts, so that the library can be found needed.
    if (override && matched) {
      definition = false;
      if (st.table->first_definitions && (real->root.link_flags & TOV_LINK_REF_REGULAR) &&
          as_needed) {
        auto *fd = reinterpret_cast<elf_first_definition_entry *>(
            tov_hash_lookup(st.table->first_definitions, name, false, false));
        if (fd && fd->file == file) definition = true;
      }
    }
    if (st.dynamic && real->version_state() >= ELF_VERSION_DEFAULT && data->verdef_count &&
        vernum > 1 && definition && vernum <= data->verdef_count)
      real->version_info = &data->verdef[vernum - 1];

    tov_link_hash_entry *bh = &h->root;
    // The type and state are noted before the generic routine changes the entry, since the
    // alignment and type checks compare old with new.
    unsigned old_type = real->elf_type();
    tov_link_symbol_state old_state = real->root.type;
    if (!_tov_generic_link_add_one_symbol(info, override ? override : file, name, flags, sec, value,
                                          nullptr, false, collect, &bh))
      return false;
    h = elf_entry(bh);
    // hi is the entry under the name as given and h the one it finally leads to; they differ for
    // aliases.
    elf_link_hash_entry *hi = h;
    h = elf_link_real_entry(h);
    data->sym_hashes[i] = h;
    // archive_pass looks for this mark so that it does not load a member for a name whose section
    // was discarded.
    if (discarded) h->index = -3;

    bool nondefault_version = false;
    if (st.dynamic && bind == STB_WEAK && definition && !function_type(file, type) &&
        !h->alias_or_hash.alias)
      st.weaks.push_back(h);

    if (h->root.type == TOV_LINK_SYM_COMMON && h->root.common) {
      // For a common symbol st_value is its alignment, so 16 gives a power of 4. The recorded
      // alignment is only ever raised, which satisfies every file that declared the common.
      unsigned align = common ? tov_ceil_log2(sym.st_value) : sec->align_log2;
      if (align > h->root.common->align_log2) h->root.common->align_log2 = align;
    }

    // Alignment of a common that met a normal definition.
    if (old_state == TOV_LINK_SYM_COMMON && h->root.type == TOV_LINK_SYM_DEFINED && !common) {
      // The alignment of a definition is inferred from its offset: 0x18 has three zero bits, so it
      // is aligned to 8 bytes. Offset 0 sets no limit of its own and counts as 63. In a regular
      // object the section's alignment limits it further. At 0x18 in a section aligned to 16,
      // against a common that wants 16, the powers are 3 and 4 and the warning appears.
      unsigned symbol_align = value ? static_cast<unsigned>(__builtin_ctzll(value)) : 63;
      bool regular = !is_dynamic(file) && !is_plugin(file);
      unsigned normal_align =
          regular && sec->align_log2 < symbol_align ? sec->align_log2 : symbol_align;
      unsigned common_align = old_alignment;
      if (normal_align < common_align) {
        _tov_report_message(
            "warning: alignment %lu of normal symbol `%s' in %pB is smaller than %lu used by the "
            "common definition in %pB",
            alignment_bytes(normal_align), name, file, alignment_bytes(common_align), old_file);
        _tov_report_message(
            "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is "
            "advised.");
      }
    } else if (old_state == TOV_LINK_SYM_DEFINED && common &&
               h->root.type == TOV_LINK_SYM_DEFINED) {
      // The mirror case: the definition was there first and the common comes from this file, so
      // the offset, section and owner are taken from the table entry.
      asection *os = h->root.def_section;
      unsigned symbol_align =
          h->root.def_value ? static_cast<unsigned>(__builtin_ctzll(h->root.def_value)) : 63;
      tov *of = os ? os->owner : nullptr;
      bool regular = of && !is_dynamic(of) && !is_plugin(of);
      unsigned normal_align =
          regular && os->align_log2 < symbol_align ? os->align_log2 : symbol_align;
      unsigned common_align = tov_ceil_log2(sym.st_value);
      if (normal_align < common_align) {
        // A section without an owner has no file to name, so the message names the section
        // instead.
        if (!of)
          _tov_report_message(
              "warning: alignment %lu of common symbol `%s' in %pB is greater than the alignment "
              "(%lu) of its section %pA",
              alignment_bytes(common_align), name, file, alignment_bytes(normal_align), os);
        else
          _tov_report_message(
              "warning: alignment %lu of normal symbol `%s' in %pB is smaller than %lu used by "
              "the common definition in %pB",
              alignment_bytes(normal_align), name, of, alignment_bytes(common_align), file);
        _tov_report_message(
            "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is "
            "advised.");
      }
    }

    // Flags.
    if (is_plugin(file)) {
      // A placeholder for plug-in code leaves only this mark: its definitions are not real yet and
      // must not count as coming from an object.
      if (!definition && bind != STB_WEAK) h->set_strong_ref_from_ir();
    } else if (!st.dynamic) {
      if (!definition) {
        h->set_ref_from_object();
        if (bind != STB_WEAK) h->set_strong_ref_from_object();
      } else {
        h->set_def_in_object();
        if (h->def_in_shared()) {
          // The object's definition takes over from the library's. What remains of the library is
          // a reference, so that the symbol is still exported to it.
          h->set_def_in_shared(false);
          h->set_ref_from_shared();
        }
      }
    } else {
      if (!definition) {
        h->set_ref_from_shared();
        // Set on the named entry as well, because an alias keeps its own record of what shared
        // libraries do with that name.
        hi->set_ref_from_shared();
      } else {
        h->set_def_in_shared();
        hi->set_def_in_shared();
      }
    }

    // Size.
    if (sym.st_size != 0 && definition && (h->root.type != TOV_LINK_SYM_COMMON) &&
        (definition || h->size == 0)) {
      // The change of size is reported unless the merge has said that it is acceptable; the new
      // definition's size is stored either way.
      if (h->size != 0 && h->size != sym.st_size && !size_ok) {
        _tov_report_message("warning: size of symbol `%s' changed from %lu in %pB to %lu in %pB",
                            name, static_cast<unsigned long>(h->size), old_file,
                            static_cast<unsigned long>(sym.st_size), file);
        _tov_report_message(
            "warning: NOTE: size discrepancies can cause real problems.  Investigation is "
            "advised.");
      }
      h->size = sym.st_size;
    }
    // The table may hold a larger size for a common than this file asked for, so the merged size
    // is used.
    if (h->root.type == TOV_LINK_SYM_COMMON) h->size = h->root.common_size;

    // Type.
    if (type != STT_NOTYPE &&
        ((definition && bind != STB_WEAK) || (common && old_weak) || old_type == STT_NOTYPE)) {
      // The library resolves its own indirect functions when it is loaded, so to this link such a
      // symbol is an ordinary function.
      unsigned t = type == STT_GNU_IFUNC && st.dynamic ? STT_FUNC : type;
      if (old_type != STT_NOTYPE && old_type != t && !type_ok)
        _tov_report_message("warning: type of symbol `%s' changed from %d to %d in %pB", name,
                            static_cast<int>(old_type), static_cast<int>(t), file);
      h->set_elf_type(t);
    }

    elf_merge_symbol_visibility(file, h, sym.st_other, sec, definition, st.dynamic);
    if (definition) {
      h->set_target_specific_bits(elf_symbol_target_internal(sym));
      if (flags & TOV_SYM_UNIQUE) h->set_unique_global();
      const char *at = strchr(name, '@');
      // A single '@' that is not the first character marks a version other than the default:
      // "foo@V1" qualifies and "foo@@V1" does not.
      if (!st.dynamic && !is_plugin(file) && at && at[1] != '@' && at != name) {
        nondefault_version = true;
      }
    }
    if (nondefault_version && info->output_kind != 2) st.nondefault.push_back(h);

    // Whether the symbol must be dynamic.
    bool dynsym = false;
    // A name that leads elsewhere and was made local must not appear among the dynamic symbols.
    if (hi->root.type == TOV_LINK_SYM_ALIAS && hi->made_local()) {
      dynsym = false;
    } else if (!st.dynamic) {
      // A regular object's symbol has to be dynamic when a shared library also defines or refers
      // to it, and always for output kind 3.
      dynsym = info->output_kind == 3 || h->def_in_shared() || h->ref_from_shared();
    } else {
      // A library's symbol matters to the output only if an object defines or uses it; the rest of
      // the library's symbols stay out.
      dynsym = h->def_in_object() || h->ref_from_object();
    }
    if (is_plugin(file) || ((sec->flags & TOV_SF_DEBUG_INFO) && info->output_kind != 2))
      dynsym = false;

    if ((definition || (common && !override)) && hi->version_state() != ELF_VERSION_HIDDEN) {
      // dynsym is passed by address, so this call must come before the test below that acts on it.
      if (!elf_link_add_default_version(file, info, h, name, &sym, sec, value, &old_file, &dynsym))
        return false;
    }

    // A dynsym_index of -1 means that the symbol has no dynamic entry yet, which prevents a second
    // one from being added.
    if (dynsym && h->dynsym_index == -1) {
      if (!tov_elf_add_dynamic_symbol(info, h)) return false;
      if (h->weak_alias_member()) {
        // The strong definition behind a weak alias must be dynamic too, so that both names keep
        // referring to one object at run time. The ring is followed until the first entry that is
        // not itself a weak member.
        elf_link_hash_entry *d = h->alias_or_hash.alias;
        while (d && d != h && d->weak_alias_member()) d = d->alias_or_hash.alias;
        if (d && d->dynsym_index == -1 && !tov_elf_add_dynamic_symbol(info, d)) return false;
      }
    } else if (h->dynsym_index != -1 &&
               (h->visibility() == STV_INTERNAL || h->visibility() == STV_HIDDEN)) {
      // A symbol that was made dynamic earlier is withdrawn once some file has given it hidden or
      // internal visibility.
      elflink_hide(info, h, true);
    }

    // An as-needed library becomes needed when it defines what a regular object wants.
    if (!st.add_needed && matched && definition && h->root.type != TOV_LINK_SYM_ALIAS &&
        ((dynsym && h->strong_ref_from_object()) ||
         (h->strong_ref_from_shared() && as_needed &&
          !elf_needed_name_seen(tov_elf_shared_object_name(file), st.table->needed_list,
                                nullptr)))) {
      if (info->callbacks && info->callbacks->map_message)
        info->callbacks->map_message("%!", tov_elf_shared_object_name(file), old_file, name);
      unsigned cls = static_cast<unsigned>(tov_elf_dynamic_library_flags(file));
      // This library was reached only through another library's needed list and was not to be
      // linked on its own account. An object that depends on it directly is therefore an error,
      // and the user has to name the library.
      if ((cls & ELF_DYN_LIB_NO_NEEDED) && old_file) {
        _tov_report_message("%pB: undefined reference to symbol '%s'", old_file, name);
        tov_set_error(TOV_ERR_MISSING_DSO);
        return false;
      }
      // The flag is cleared on the file itself, so later questions about the library see it as an
      // ordinary one. From here on add_needed is true and the snapshot will not be restored.
      tov_elf_store_dynamic_library_flags(file, cls & ~ELF_DYN_LIB_AS_NEEDED);
      st.add_needed = true;
    } else if (st.dynamic && definition) {
      _tov_elf_remember_first_definition(file, info, name, false);
    }
  }

  // A plug-in resolving IR symbols must know which of them regular code refers to: the
  // relocations of a regular object name them.
  if (info->plugin_active && info->output_kind != 2 && !st.dynamic && !is_plugin(file) && n &&
      data->sym_hashes && !(file->sections && file->sections->special_info_kind == 4)) {
    // r_info holds the symbol index above the relocation type, which takes 32 bits in ELF64 and 8
    // in ELF32: 0x50a shifted by 8 gives symbol 5.
    const unsigned shift = layout->arch_bits == 64 ? 32 : 8;
    for (asection *s = file->sections; s; s = s->next) {
      if (!(s->flags & TOV_SF_HAS_RELOCATIONS) || s->reloc_count == 0) continue;
      if (s->backend_data && (elf_section_info_of(s)->header.sh_flags & SHF_EXCLUDE)) continue;
      if ((s->flags & TOV_SF_DEBUG_INFO) && info->strip_mode == 1) continue;
      Elf_Internal_Rela *relocs =
          _tov_elf_read_section_relocs(file, info, s, nullptr, nullptr, info->keep_memory);
      if (!relocs) return false;
      // Some back ends unpack one external relocation into several internal ones, so the array can
      // be longer than reloc_count.
      uint64_t count = uint64_t{s->reloc_count} *
                       (layout->relocs_per_external ? layout->relocs_per_external : 1);
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t index = relocs[i].r_info >> shift;
        if (index < first || index - first >= n) continue;  // a local symbol
        elf_link_hash_entry *h = data->sym_hashes[index - first];
        if (!h) continue;
        // Both the entry under the name used and the one it leads to are marked, since either may
        // be looked at later.
        h->root.link_flags |= TOV_LINK_REF_REGULAR;
        if (elf_link_hash_entry *real = elf_link_real_entry(h))
          real->root.link_flags |= TOV_LINK_REF_REGULAR;
      }
      // If the section keeps the relocations, they belong to it; otherwise they are a private copy
      // and are freed here.
      if (elf_section_info_of(s)->relocs != relocs) free(relocs);
    }
  }

  // An as-needed library nobody needed leaves the table as it was.
  if (as_needed) {
    if (!st.add_needed) {
      // The slots may point to entries that are about to be released with the pool, so they are
      // cleared first.
      if (data->sym_hashes) memset(data->sym_hashes, 0, n * sizeof(elf_link_hash_entry *));
      restore_snapshot(info, snap);
      if (b->link && b->link->as_needed_event)
        b->link->as_needed_event(file, info, ELF_AS_NEEDED_NOT_NEEDED);
      else
        _tov_elf_report_as_needed(file, info, ELF_AS_NEEDED_NOT_NEEDED);
      // restore_snapshot uses the saved string counts but does not free them.
      free(snap.dynstr);
      return true;
    }
    free(snap.dynstr);
    snap.dynstr = nullptr;
    // Now that the library is known to be used, it gets the needed entry that was held back before
    // the loop.
    if (tov_elf_append_needed_entry(file, info) < 0) return false;
    if (b->link && b->link->as_needed_event)
      b->link->as_needed_event(file, info, ELF_AS_NEEDED_NEEDED);
    else
      _tov_elf_report_as_needed(file, info, ELF_AS_NEEDED_NEEDED);
  }

  // Non-default versions: the bare name of the same definition becomes indirect to it.
  for (elf_link_hash_entry *v : st.nondefault) {
    // A later symbol of the same file may have changed the entry, so only those that are still
    // definitions are handled.
    if (v->root.type != TOV_LINK_SYM_DEFINED && v->root.type != TOV_LINK_SYM_WEAK_DEFINED) continue;
    const char *full = v->root.root.string;
    const char *at = strchr(full, '@');
    // "foo@V1" gives "foo". The bare name is only looked up and never created here.
    std::string bare(full, static_cast<size_t>(at - full));
    tov_link_hash_entry *bh =
        tov_link_hash_lookup(info->link_table, bare.c_str(), false, false, false);
    if (!bh) continue;
    elf_link_hash_entry *bare_entry = elf_entry(bh);
    // The bare name is redirected only if it denotes the same place with the same state; a "foo"
    // defined elsewhere is a symbol in its own right.
    if (bh->type == v->root.type && bh->def_value == v->root.def_value &&
        bh->def_section == v->root.def_section) {
      // The bare entry is withdrawn while it is still a definition, then becomes an alias, and
      // what was recorded on it is handed to the versioned entry.
      elflink_hide(info, bare_entry, true);
      bh->type = TOV_LINK_SYM_ALIAS;
      bh->target = &v->root;
      elflink_transfer(info, v, bare_entry);
      // The file's slots are moved to the versioned entry as well, so its relocations no longer
      // pass through the bare name.
      for (uint64_t i = 0; i < n; ++i)
        if (data->sym_hashes[i] == bare_entry) data->sym_hashes[i] = v;
    }
  }

  // The weak-alias ring of a shared library's data definitions.
  if (!st.weaks.empty()) {
    std::vector<elf_link_hash_entry *> defs;
    for (uint64_t i = 0; i < n; ++i) {
      elf_link_hash_entry *h = data->sym_hashes[i];
      if (!h || (h->root.type != TOV_LINK_SYM_DEFINED && h->root.type != TOV_LINK_SYM_WEAK_DEFINED))
        continue;
      // Only data defined in this very library can be an alias target; a name that another file
      // took over is left out.
      if (function_type(file, h->elf_type()) || h->root.def_section->owner != file) continue;
      defs.push_back(h);
    }
    std::sort(defs.begin(), defs.end(), [](elf_link_hash_entry *a, elf_link_hash_entry *b) {
      return elf_compare_weak_aliases(&a, &b) < 0;
    });
    // Several names of the library can lead to the same entry. After sorting the copies are
    // adjacent, so unique removes them.
    defs.erase(std::unique(defs.begin(), defs.end()), defs.end());
    for (elf_link_hash_entry *w : st.weaks) {
      // The symbol may have lost its weak definition since it was noted, or may already be in a
      // ring.
      if (w->root.type != TOV_LINK_SYM_WEAK_DEFINED || w->alias_or_hash.alias) continue;
      auto lo = std::lower_bound(defs.begin(), defs.end(), w,
                                 [](elf_link_hash_entry *a, elf_link_hash_entry *b) {
                                   // The search uses only the first two keys of
                                   // elf_compare_weak_aliases. It must stay in step with that sort
                                   // order, or the binary search would miss the group.
                                   if (a->root.def_value != b->root.def_value)
                                     return a->root.def_value < b->root.def_value;
                                   return a->root.def_section->id < b->root.def_section->id;
                                 });
      auto hi_it = lo;
      while (hi_it != defs.end() && (*hi_it)->root.def_value == w->root.def_value &&
             (*hi_it)->root.def_section == w->root.def_section)
        ++hi_it;
      elf_link_hash_entry *strong = nullptr;
      // The group is walked from its end, so the largest strong definition is preferred. With a
      // size of 0 and one of 4 at the same place, the one of 4 is chosen.
      for (auto it = hi_it; it != lo;) {
        --it;
        if (*it != w && (*it)->root.type == TOV_LINK_SYM_DEFINED) {
          strong = *it;
          break;
        }
      }
      if (!strong) continue;
      w->set_weak_alias_member();
      // The new alias is inserted directly behind the strong entry, which keeps the ring closed.
      // The first weak name a gives strong, a, strong; a second one b gives strong, b, a, strong.
      // Only weak names carry the member mark, so a walk can recognise the strong entry.
      w->alias_or_hash.alias = strong->alias_or_hash.alias ? strong->alias_or_hash.alias : strong;
      strong->alias_or_hash.alias = w;
      // Two names of one object are either both dynamic or both not, so whichever is missing is
      // added here.
      if (w->dynsym_index != -1 && strong->dynsym_index == -1 &&
          !tov_elf_add_dynamic_symbol(info, strong))
        return false;
      if (strong->dynsym_index != -1 && w->dynsym_index == -1 &&
          !tov_elf_add_dynamic_symbol(info, w))
        return false;
    }
  }

  if (!st.dynamic && !_tov_elf_register_input_stabs(file, info)) return false;

  if (st.dynamic) {
    // Only libraries that take part in the link join this list, which is used to detect repeated
    // names and to check versioned symbols. The newest comes first.
    if (st.add_needed) {
      auto *node = static_cast<elf_loaded_dynamic_file *>(
          tov_pool_zalloc(file, sizeof(elf_loaded_dynamic_file)));
      if (!node) return false;
      node->file = file;
      node->next = st.table->loaded_dynamic_files;
      st.table->loaded_dynamic_files = node;
    } else if (tov_elf_dynamic_library_flags(file) & ELF_DYN_LIB_LOADED_FOR_NEEDED) {
      // The library came in for another one and nothing has used it directly. The added flag makes
      // a later direct use an error in the symbol loop instead of quietly linking it.
      tov_elf_store_dynamic_library_flags(
          file, static_cast<unsigned>(tov_elf_dynamic_library_flags(file)) | ELF_DYN_LIB_NO_NEEDED);
    }
  }
  return true;
}
