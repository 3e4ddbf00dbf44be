// Line-number programs of ".debug_line", versions 2 to 5: the header with its directory
// and file tables, the state machine that turns the program into rows, and the sorted,
// non-overlapping sequences through which an address finds its row. Rows name their file
// by its entry index; the path of an entry is built once, on first use.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/dwarf/dwarf2-internal.h"

using tov_io::ByteCursor;

namespace {

constexpr const char kUnknown[] = "<unknown>";

// Ensures the array has a slot at index `count`. The room doubles from a start of 8, so a ninth
// element turns 8 into 16. On failure `*array` and `*room` keep their old values.
template <class T>
bool grow(T **array, uint32_t count, uint32_t *room) {
  if (count < *room) return true;
  // Above half the 32-bit range the doubling would wrap to a small number.
  if (*room > UINT32_MAX / 2) return false;
  uint32_t n = *room ? *room * 2 : 8;
  void *p = tov_realloc(*array, sizeof(T) * n);
  if (!p) return false;
  *array = static_cast<T *>(p);
  *room = n;
  return true;
}

// A NUL-terminated string of the program; with no NUL left the cursor moves to the end
// and the string is empty.
const char *cstring(ByteCursor &c) {
  std::span<const unsigned char> rest = c.rest();
  const void *nul = memchr(rest.data(), 0, rest.size());
  if (!nul) {
    c.seek(c.size());
    return "";
  }
  // The result points into the cursor's own buffer, so it lives as long as that buffer. For "abc"
  // the cursor moves four bytes, the NUL included.
  size_t length = static_cast<const unsigned char *>(nul) - rest.data();
  c.skip(length + 1);
  return reinterpret_cast<const char *>(rest.data());
}

// Joins two parts with '/', or three if `c` is not null. The caller owns the heap string. For
// "/src", "lib" and "x.c" the size is 4+1+3+1+3+1 = 13, the last byte for the NUL.
char *join(const char *a, const char *b, const char *c) {
  size_t n = strlen(a) + 1 + strlen(b) + (c ? 1 + strlen(c) : 0) + 1;
  auto *s = static_cast<char *>(tov_malloc(n));
  if (!s) return nullptr;
  if (c)
    snprintf(s, n, "%s/%s/%s", a, b, c);
  else
    snprintf(s, n, "%s/%s", a, b);
  return s;
}

// Gives a heap copy, so that a path that needs no joining can be freed just like a joined one.
char *copy(const char *s) {
  size_t n = strlen(s) + 1;
  auto *p = static_cast<char *>(tov_malloc(n));
  if (p) memcpy(p, s, n);
  return p;
}

}  // namespace

// The three unnamed parameters are there to match `add_entry_fn`, so the version 5 reader can fill
// either table through one pointer. The name is stored as a pointer and not copied.
bool _tov_dwarf2_line_add_dir(dwarf2_line_table *table, const char *name, uint32_t, uint32_t,
                              uint32_t) {
  if (!grow(&table->dirs, table->dir_count, &table->dir_room)) return false;
  table->dirs[table->dir_count++] = name;
  return true;
}

bool _tov_dwarf2_line_add_file(dwarf2_line_table *table, const char *name, uint32_t dir,
                               uint32_t time, uint32_t size) {
  // `files` and `paths` share one room count. The local copy is written back after both have
  // grown, so if the second allocation fails, `file_room` still gives a size that both arrays
  // have.
  uint32_t room = table->file_room;
  if (!grow(&table->files, table->file_count, &room)) return false;
  if (room != table->file_room) {
    void *p = tov_realloc(table->paths, sizeof(char *) * room);
    if (!p) return false;
    table->paths = static_cast<char **>(p);
    table->file_room = room;
  }
  // Null means "path not built yet"; the grown part of the array is not cleared by the
  // reallocation, so each slot is set here.
  table->paths[table->file_count] = nullptr;
  // An empty name becomes null, which later makes the path of this entry come out as unknown.
  table->files[table->file_count++] = {name && *name ? name : nullptr, dir, time, size};
  return true;
}

// Turns a file number of the program into an index of `files`. In a table numbered from 1, file 1
// is entry 0 and file 0 has no entry; in a zero-based one, file 0 is entry 0.
uint32_t _tov_dwarf2_line_file_entry(const dwarf2_line_table *table, uint64_t number) {
  if (!table->zero_based) {
    if (number == 0) return DWARF2_UNKNOWN_FILE;
    --number;
  }
  return number < table->file_count ? static_cast<uint32_t>(number) : DWARF2_UNKNOWN_FILE;
}

// Gives null for a row without a file and a placeholder for an entry with no name or out of range.
// Otherwise the table owns the string, which is valid until the table is freed. If the allocation
// fails, null is returned and the next call tries again.
const char *_tov_dwarf2_line_entry_path(dwarf2_line_table *table, uint32_t entry) {
  if (entry == DWARF2_NO_FILE) return nullptr;
  if (entry >= table->file_count) return kUnknown;
  if (table->paths[entry]) return table->paths[entry];
  const dwarf2_line_file &f = table->files[entry];
  // The placeholder is not put into `paths`, whose elements are passed to `free` later.
  if (!f.name) return kUnknown;
  char *path;
  if (f.name[0] == '/') {
    path = copy(f.name);
  } else {
    const char *dir = nullptr;
    uint64_t d = f.dir;
    // In a table numbered from 1, directory 0 stands for the compilation directory, so no table
    // entry is used. The test comes before the decrement: directory 1 passes and becomes index 0.
    bool valid = table->zero_based || d-- > 0;
    if (valid && d < table->dir_count) dir = table->dirs[d];
    if (dir && !*dir) dir = nullptr;
    const char *comp_dir = table->comp_dir && *table->comp_dir ? table->comp_dir : nullptr;
    // An absolute directory replaces the compilation directory. With "/w" as the latter, "src" and
    // "a.c" give "/w/src/a.c", while "/usr/include" and "a.c" give "/usr/include/a.c".
    if (dir && dir[0] == '/') comp_dir = nullptr;
    if (comp_dir && dir)
      path = join(comp_dir, dir, f.name);
    else if (comp_dir || dir)
      path = join(comp_dir ? comp_dir : dir, f.name, nullptr);
    else
      path = copy(f.name);
  }
  table->paths[entry] = path;
  return path;
}

// Looks up a path by file number rather than by entry index. A null table gives null.
const char *_tov_dwarf2_line_file_name(dwarf2_line_table *table, uint64_t number) {
  if (!table) return nullptr;
  // This has to come before the entry lookup, which would give the unknown entry for 0 and so
  // report a missing file as damage.
  if (!table->zero_based && number == 0) return kUnknown;
  uint32_t entry = _tov_dwarf2_line_file_entry(table, number);
  if (entry == DWARF2_UNKNOWN_FILE) {
    _tov_dwarf2_error("DWARF error: mangled line number section (bad file number)");
    return kUnknown;
  }
  return _tov_dwarf2_line_entry_path(table, entry);
}

// Frees the heap arrays and the built paths. The table itself, its rows and its sequences come
// from the owner's pool and are not freed here. Pointers and counts are cleared, so a second call
// finds nothing to free.
void _tov_dwarf2_free_line_table(dwarf2_line_table *table) {
  if (!table) return;
  for (uint32_t i = 0; i < table->file_count; ++i) free(table->paths[i]);
  free(table->paths);
  free(table->files);
  free(table->dirs);
  table->paths = nullptr;
  table->files = nullptr;
  table->dirs = nullptr;
  table->file_count = table->dir_count = 0;
}

// ---------------------------------------------------------------------------------------
// DWARF 5 directory and file entry formats

namespace {

enum : uint64_t {
  DW_LNCT_path = 1,
  DW_LNCT_directory_index = 2,
  DW_LNCT_timestamp = 3,
  DW_LNCT_size = 4,
  DW_LNCT_MD5 = 5,
};

using add_entry_fn = bool (*)(dwarf2_line_table *, const char *, uint32_t, uint32_t, uint32_t);

// Reads one DWARF 5 table: first the list of (content type, form) pairs, then the entries, each
// holding one value per pair in that order. The same code serves directories and files; `add`
// decides where an entry goes.
bool _tov_dwarf2_read_path_entries(comp_unit *unit, ByteCursor &c, dwarf2_line_table *table,
                                   add_entry_fn add) {
  unsigned format_count = c.u8();
  std::vector<std::pair<uint64_t, uint32_t>> formats;
  for (unsigned i = 0; i < format_count && c.ok(); ++i) {
    uint64_t type = c.uleb128();
    uint64_t form = c.uleb128();
    formats.push_back({type, static_cast<uint32_t>(form)});
  }
  uint64_t data_count = c.uleb128();
  if (!c.ok()) {
    _tov_dwarf2_error("DWARF error: ran out of room reading prologue");
    return false;
  }
  // Without formats an entry would take no bytes, and the loop below would add empty entries
  // without moving the cursor.
  if (format_count == 0 && data_count != 0) {
    _tov_dwarf2_error("DWARF error: zero format count");
    return false;
  }
  // The count controls the loop below, so it is bounded by the bytes left: with 40 bytes
  // remaining, a count of 41 is refused.
  if (data_count > c.remaining()) {
    _tov_dwarf2_error("DWARF error: data count (%lx) larger than buffer size",
                      static_cast<unsigned long>(data_count));
    return false;
  }
  for (uint64_t n = 0; n < data_count; ++n) {
    const char *name = nullptr;
    uint64_t dir = 0, time = 0, size = 0;
    for (const auto &[type, form] : formats) {
      dwarf2_attribute a;
      // Every value is read, even one that is then ignored, because that is what moves the cursor
      // to the next field.
      if (!_tov_dwarf2_read_form_value(&a, form, 0, unit, c)) return false;
      // The form tells which member of `a.u` holds the value. A field whose form is of the wrong
      // kind keeps its default, null or 0.
      bool string = form == DW_FORM_string || form == DW_FORM_line_strp || form == DW_FORM_strx ||
                    (form >= DW_FORM_strx1 && form <= DW_FORM_strx4);
      bool number = form == DW_FORM_data1 || form == DW_FORM_data2 || form == DW_FORM_data4 ||
                    form == DW_FORM_data8 || form == DW_FORM_udata;
      switch (type) {
        case DW_LNCT_path:
          if (string) name = a.u.str;
          break;
        case DW_LNCT_directory_index:
          if (number) dir = a.u.val;
          break;
        case DW_LNCT_timestamp:
          if (number) time = a.u.val;
          break;
        case DW_LNCT_size:
          if (number) size = a.u.val;
          break;
        case DW_LNCT_MD5:
          break;
        default:
          _tov_dwarf2_error("DWARF error: unknown format content type %lu",
                            static_cast<unsigned long>(type));
          return false;
      }
    }
    if (!add(table, name, static_cast<uint32_t>(dir), static_cast<uint32_t>(time),
             static_cast<uint32_t>(size)))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Running the program

struct sequence_builder {
  comp_unit *unit;
  dwarf2_line_table *table;
  // Rows of the sequence in progress; `finish_sequence` empties it for the next one.
  std::vector<dwarf2_line_row> rows;
  // Finished sequences in program order, until `sort_sequences` reorders them.
  std::vector<dwarf2_sequence> sequences;

  // Sorts the rows of the sequence being built into address order; of rows for the same
  // address and operation index only the one written last remains.
  bool finish_sequence() {
    if (rows.empty()) return true;
    // The end row stays out of the sort and is put back last, because the sequence takes its end
    // address from its last row.
    bool ended = rows.back().end_sequence;
    size_t body = rows.size() - (ended ? 1 : 0);
    // The sort must be stable: the loop below keeps the later of two equal rows, and that is the
    // one written last only if equal rows stay in their written order.
    std::stable_sort(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(body),
                     [](const dwarf2_line_row &a, const dwarf2_line_row &b) {
                       return a.address != b.address ? a.address < b.address
                                                     : a.op_index < b.op_index;
                     });
    size_t kept = 0;
    for (size_t i = 0; i < body; ++i) {
      if (kept && rows[kept - 1].address == rows[i].address &&
          rows[kept - 1].op_index == rows[i].op_index)
        rows[kept - 1] = rows[i];
      else
        rows[kept++] = rows[i];
    }
    // `kept` is at most `body` here, so the original end row at the back has not been overwritten.
    if (ended) rows[kept++] = rows.back();
    rows.resize(kept);
    auto *array = static_cast<dwarf2_line_row *>(
        tov_pool_alloc(unit->owner, sizeof(dwarf2_line_row) * rows.size()));
    if (!array) return false;
    std::copy(rows.begin(), rows.end(), array);
    dwarf2_sequence s{};
    // If the end row lies below the first row, low and end become equal and the sequence covers
    // nothing: a first row at 0x20 and an end row at 0x10 give the empty range from 0x10 to 0x10.
    s.low = std::min(rows.front().address, rows.back().address);
    // The end is exclusive. A sequence cut off without an end row ends at the address of its last
    // row.
    s.end = rows.back().address;
    s.rows = array;
    s.row_count = static_cast<uint32_t>(rows.size());
    // The position in the program breaks ties later, as `std::sort` does not keep the order of
    // equal elements.
    s.list_position = static_cast<uint32_t>(sequences.size());
    sequences.push_back(s);
    rows.clear();
    return true;
  }

  // Orders the sequences by start and removes overlaps, so that a binary search has at most one
  // candidate. From 0x10-0x40, 0x20-0x30 and 0x30-0x60 the first stays, the second is dropped and
  // the third becomes 0x40-0x60.
  bool sort_sequences() {
    std::sort(sequences.begin(), sequences.end(),
              [](const dwarf2_sequence &a, const dwarf2_sequence &b) {
                if (a.low != b.low) return a.low < b.low;
                // Of two sequences with the same start the longer comes first, so the shorter one
                // is seen as contained in it.
                if (a.end != b.end) return a.end > b.end;
                uint8_t ia = a.rows[a.row_count - 1].op_index;
                uint8_t ib = b.rows[b.row_count - 1].op_index;
                if (ia != ib) return ia > ib;
                return a.list_position < b.list_position;
              });
    // A sequence inside an earlier, longer one is dropped; one that overlaps its end
    // starts where it ends.
    size_t kept = 0;
    tov_vma highest = 0;
    bool any = false;
    for (dwarf2_sequence &s : sequences) {
      if (any && s.low < highest) {
        if (s.end <= highest) continue;
        // Only the start moves. The rows below it stay, since the row in force at the new start
        // may have a lower address.
        s.low = highest;
      }
      highest = any ? std::max(highest, s.end) : s.end;
      any = true;
      sequences[kept++] = s;
    }
    sequences.resize(kept);
    // Room for at least one element is requested, so that a program without sequences does not ask
    // the pool for zero bytes.
    auto *array = static_cast<dwarf2_sequence *>(
        tov_pool_alloc(unit->owner, sizeof(dwarf2_sequence) * std::max<size_t>(kept, 1)));
    if (!array) return false;
    std::copy(sequences.begin(), sequences.end(), array);
    table->sequences = array;
    table->sequence_count = static_cast<uint32_t>(kept);
    return true;
  }
};

// The common failure exit: marks the unit as bad and returns false for the caller to pass on.
// `table` is null when the failure came before it was allocated.
bool fail_table(comp_unit *unit, dwarf2_line_table *table) {
  if (table) _tov_dwarf2_free_line_table(table);
  unit->error = true;
  return false;
}

// The fixed fields of a line program's header that running the program needs.
struct line_header {
  unsigned version;
  // Bytes by which the address grows for each instruction advanced.
  unsigned min_inst_length;
  // Operations per instruction; 1 before version 4, and never 0 once the header has been accepted.
  unsigned max_ops;
  // The smallest line step of a special opcode, often negative.
  int line_base;
  // The number of different line steps a special opcode can make. It may be 0 in the header, so it
  // is tested before each division.
  unsigned line_range;
  // The first special opcode; lower ones are standard, or extended for 0.
  unsigned opcode_base;
  uint8_t opcode_lengths[256];
};

// Loads ".debug_line" and sets `program` to the unit's line program after its length, and
// `offset_size` to the size of the offsets in its header.
bool find_line_program(comp_unit *unit, ByteCursor *program, unsigned *offset_size) {
  dwarf2_debug_file *file = unit->file;
  if (!_tov_dwarf2_load_section(file, _tov_dwarf2_names(unit->state), DWARF_SECTION_LINE,
                                file->symbols, unit->line_offset, &file->line_buffer,
                                &file->line_size))
    return false;
  if (file->line_size <= 15) {
    _tov_dwarf2_error("DWARF error: line info section is too small (%ld)",
                      static_cast<long>(file->line_size));
    return false;
  }
  ByteCursor c(file->line_buffer, static_cast<size_t>(file->line_size), unit->big_endian);
  c.seek(unit->line_offset);
  uint64_t length = c.u32();
  *offset_size = 4;
  // This value marks 64-bit DWARF: the real length follows in 8 bytes, and offsets in the header
  // are 8 bytes wide too.
  if (length == 0xffffffff) {
    length = c.u64();
    *offset_size = 8;
  } else if (length == 0 && unit->address_size == 8) {
    length = c.u32();
    *offset_size = 8;
  }
  // The length must fit in the section, because the cursor handed out ends exactly there and so
  // keeps the opcodes from running into the next program.
  if (!c.ok() || length > c.remaining()) {
    _tov_dwarf2_error(
        "DWARF error: line info data is bigger (%#lx) than the space remaining in the section "
        "(%#lx)",
        static_cast<unsigned long>(length), static_cast<unsigned long>(c.remaining()));
    return false;
  }
  *program = c.sub(c.pos(), length);
  return true;
}

// Reads the header fields from the version to the standard opcodes' operand counts.
bool read_line_header(ByteCursor &p, unsigned offset_size, line_header *h) {
  if (p.remaining() < 2) {
    _tov_dwarf2_error("DWARF error: unhandled .debug_line version %d", 0);
    return false;
  }
  h->version = p.u16();
  if (h->version < 2 || h->version > 5) {
    _tov_dwarf2_error("DWARF error: unhandled .debug_line version %d",
                      static_cast<int>(h->version));
    return false;
  }
  // The single-byte fields from here through the opcode base. Together with the header length they
  // are checked once, so the reads below need no checks: version 5 with 4-byte offsets needs 8 + 4
  // = 12 bytes.
  unsigned fixed = h->version >= 5 ? 8 : h->version == 4 ? 6 : 5;
  if (p.remaining() < fixed + offset_size) {
    _tov_dwarf2_error("DWARF error: ran out of room reading prologue");
    return false;
  }
  if (h->version >= 5) {
    p.u8();  // address size: the unit's is used
    unsigned segment_selector_size = p.u8();
    if (segment_selector_size != 0) {
      _tov_dwarf2_error("DWARF error: line info unsupported segment selector size %u",
                        segment_selector_size);
      return false;
    }
  }
  // The value is not kept: the program is taken to start where the file tables end.
  p.uint_n(offset_size);  // header length
  h->min_inst_length = p.u8();
  h->max_ops = 1;
  if (h->version >= 4) {
    h->max_ops = p.u8();
    // `advance` divides by this value.
    if (h->max_ops == 0) {
      _tov_dwarf2_error("DWARF error: invalid maximum operations per instruction");
      return false;
    }
  }
  p.u8();  // default is-statement
  h->line_base = p.s8();
  h->line_range = p.u8();
  h->opcode_base = p.u8();
  std::fill(std::begin(h->opcode_lengths), std::end(h->opcode_lengths), 0);
  h->opcode_lengths[0] = 1;
  // The counts cover opcodes 1 to the base minus 1, so a base of 13 is followed by 12 bytes. The
  // test also keeps a base of 0 from wrapping in the subtraction.
  if (h->opcode_base > 1) {
    if (p.remaining() < h->opcode_base - 1) {
      _tov_dwarf2_error("DWARF error: ran out of room reading opcodes");
      return false;
    }
    for (unsigned i = 1; i < h->opcode_base; ++i) h->opcode_lengths[i] = p.u8();
  }
  return true;
}

// Reads the directory and file tables: NUL-terminated lists before version 5, entries
// described by their formats from version 5 on.
bool read_file_tables(comp_unit *unit, ByteCursor &p, unsigned version, dwarf2_line_table *table) {
  if (version >= 5) {
    table->zero_based = true;
    // The order matters: directories precede files in the data, and both reads share one cursor.
    return _tov_dwarf2_read_path_entries(unit, p, table, _tov_dwarf2_line_add_dir) &&
           _tov_dwarf2_read_path_entries(unit, p, table, _tov_dwarf2_line_add_file);
  }
  while (p.ok() && !p.at_end()) {
    const char *dir = cstring(p);
    // An empty string ends the list. A string cut off by the end of the data also comes back empty
    // and ends it without an error.
    if (!*dir) break;
    if (!_tov_dwarf2_line_add_dir(table, dir, 0, 0, 0)) return false;
  }
  while (p.ok() && !p.at_end()) {
    const char *name = cstring(p);
    if (!*name) break;
    uint64_t dir = p.uleb128(), time = p.uleb128(), size = p.uleb128();
    // A file entry cut off in its numbers is not added, but the entries before it stay and the
    // table is still accepted.
    if (!p.ok()) break;
    if (!_tov_dwarf2_line_add_file(table, name, static_cast<uint32_t>(dir),
                                   static_cast<uint32_t>(time), static_cast<uint32_t>(size)))
      return false;
  }
  return true;
}

// The state machine over one sequence: its registers start afresh for every sequence.
struct line_machine {
  comp_unit *unit;
  dwarf2_line_table *table;
  const line_header &h;
  sequence_builder &builder;
  dwarf2_trie_node **trie;

  tov_vma address = 0;
  // Index of the operation within the instruction; it stays 0 when instructions hold one
  // operation.
  unsigned op_index = 0;
  // While false, rows are written with no file at all, whatever `file_number` says. A set-file
  // opcode turns it on.
  bool have_file = false;
  uint64_t file_number = 1;
  uint64_t line = 1;  // unsigned, so that damaged advances wrap instead of overflowing
  uint64_t column = 0, discriminator = 0;
  // Start values reversed, so that the first row sets both.
  tov_vma lowest = ~tov_vma{0}, highest = 0;
  bool end_sequence = false;

  // Writes the registers as a row and widens the address range of the sequence.
  void emit(bool end) {
    uint32_t entry = DWARF2_NO_FILE;
    if (have_file) {
      entry = _tov_dwarf2_line_file_entry(table, file_number);
      // File 0 of a table numbered from 1 is simply no file; any other number without
      // an entry is damage, reported once per table.
      if (entry == DWARF2_UNKNOWN_FILE && (table->zero_based || file_number != 0) &&
          !table->bad_file_reported) {
        table->bad_file_reported = true;
        _tov_dwarf2_error("DWARF error: mangled line number section (bad file number)");
      }
    }
    dwarf2_line_row row{address,
                        entry,
                        static_cast<uint32_t>(line),
                        static_cast<uint32_t>(column),
                        static_cast<uint32_t>(discriminator),
                        static_cast<uint8_t>(op_index),
                        end};
    // Of rows for one address only the last one written remains.
    dwarf2_line_row *last = builder.rows.empty() ? nullptr : &builder.rows.back();
    // Only the previous row is compared here; equal rows further apart are merged after sorting.
    // An end row does not replace an ordinary row at its address, or the reverse.
    if (last && last->address == address && last->op_index == row.op_index &&
        last->end_sequence == end)
      *last = row;
    else
      builder.rows.push_back(row);
    lowest = std::min(lowest, address);
    highest = std::max(highest, address);
  }

  // Moves on by a number of operations, carrying full instructions into the address. With 4
  // operations per instruction of 16 bytes, going 2 on from index 3 gives 5: the address grows by
  // 16 and the index becomes 1.
  void advance(uint64_t operations) {
    if (h.max_ops == 1) {
      address += operations * h.min_inst_length;
    } else {
      uint64_t index = op_index + operations;
      address += (index / h.max_ops) * h.min_inst_length;
      op_index = static_cast<unsigned>(index % h.max_ops);
    }
  }

  // An extended opcode: its length covers the sub-opcode and the operands, and the
  // program goes on after them whatever the sub-opcode read.
  bool run_extended(ByteCursor &p) {
    uint64_t size = p.uleb128();
    if (!p.ok() || size == 0 || size > p.remaining()) {
      _tov_dwarf2_error("DWARF error: mangled line number section");
      return false;
    }
    ByteCursor e = p.sub(p.pos(), size);
    p.skip(size);
    unsigned sub = e.u8();
    switch (sub) {
      case 1:  // end of sequence
        // The end row comes first, so that `highest` includes the end address when the range is
        // added to the unit.
        emit(true);
        if (!_tov_dwarf2_add_unit_range(unit, &unit->ranges, trie, lowest, highest)) return false;
        end_sequence = true;
        return true;
      case 2: {  // set address
        // The length counts the sub-opcode byte, so a length of 9 leaves an 8-byte address.
        uint64_t width = size - 1;
        if (width == unit->address_size) {
          address = read_address(unit, e);
        } else if (width >= 1 && width <= 8) {
          address = e.uint_n(static_cast<unsigned>(width));
        } else {
          _tov_dwarf2_error("DWARF error: mangled line number section");
          return false;
        }
        op_index = 0;
        return true;
      }
      case 3: {  // define file
        // The file is appended after those of the header: with 3 files numbered from 1, it becomes
        // file 4. Rows resolve their file when written, so the definition has to come before the
        // rows that use it.
        const char *name = cstring(e);
        uint64_t dir = e.uleb128(), time = e.uleb128(), fsize = e.uleb128();
        return _tov_dwarf2_line_add_file(table, *name ? name : nullptr, static_cast<uint32_t>(dir),
                                         static_cast<uint32_t>(time), static_cast<uint32_t>(fsize));
      }
      case 4:  // set discriminator
        discriminator = e.uleb128();
        return true;
      case 0x80:  // vendor data
        return true;
      default:
        _tov_dwarf2_error("DWARF error: mangled line number section");
        return false;
    }
  }

  // A standard opcode (below the opcode base, not 0); unknown ones skip their operands.
  bool run_standard(unsigned op, ByteCursor &p) {
    switch (op) {
      case 1:  // copy
        emit(false);
        // A discriminator holds for one row.
        discriminator = 0;
        break;
      case 2:  // advance pc
        advance(p.uleb128());
        break;
      case 3:  // advance line
        // A negative step is added modulo 2^64, which gives the expected line: 10 with a step of
        // -3 becomes 7.
        line += p.sleb128();
        break;
      case 4:  // set file
        file_number = p.uleb128();
        have_file = true;
        break;
      case 5:  // set column
        column = p.uleb128();
        break;
      // These change the statement and basic-block flags, which rows do not record; they have no
      // operands.
      case 6:
      case 7:
        break;
      case 8:  // constant add pc
        if (h.line_range == 0) return false;
        // The address step of special opcode 255, without a row or a line change. With base 13 and
        // range 14 that is 242 / 14 = 17 operations.
        advance((255 - h.opcode_base) / h.line_range);
        break;
      case 9:  // fixed advance pc
        // The operand is a plain 2-byte number of bytes, not scaled by the instruction length as
        // in opcode 2.
        address += p.u16();
        op_index = 0;
        break;
      default:
        // The header's count makes it possible to step over opcodes with unknown meaning, each
        // operand being a LEB128 number.
        for (unsigned i = 0; i < h.opcode_lengths[op] && p.ok(); ++i) p.uleb128();
        break;
    }
    return true;
  }

  // Runs opcodes up to the end of the sequence or of the program.
  bool run_sequence(ByteCursor &p) {
    while (!end_sequence && p.ok() && !p.at_end()) {
      unsigned op = p.u8();
      // Tested before the standard opcodes, since a low base turns their numbers into special
      // ones: with base 9, opcode 9 is special.
      if (op >= h.opcode_base) {
        if (h.line_range == 0) return false;
        // One byte encodes both steps. With base 13, range 14 and line base -5, opcode 75 gives
        // 62: the address moves by 62 / 14 = 4 operations and the line by -5 + 62 % 14 = 1.
        unsigned adjusted = op - h.opcode_base;
        advance(adjusted / h.line_range);
        line += h.line_base + static_cast<int>(adjusted % h.line_range);
        emit(false);
        discriminator = 0;
      } else if (op == 0 ? !run_extended(p) : !run_standard(op, p)) {
        return false;
      }
    }
    return true;
  }
};

// Runs the program after the header into the table's sorted sequences.
bool run_line_program(comp_unit *unit, ByteCursor &p, const line_header &h,
                      dwarf2_line_table *table) {
  sequence_builder builder{unit, table, {}, {}};
  dwarf2_trie_node **trie = &unit->file->address_trie;
  while (p.ok() && !p.at_end()) {
    line_machine m{unit, table, h, builder, trie};
    // With an empty file table the rows start without a file rather than with a bad file 1.
    m.have_file = table->file_count > 0;
    // A sequence that the end of the program cuts off is also finished, so its rows are kept.
    if (!m.run_sequence(p) || !builder.finish_sequence()) return false;
  }
  return builder.finish_sequence() && builder.sort_sequences();
}

}  // namespace

// Decodes the unit's table on the first call and gives the stored outcome afterwards.
bool _tov_dwarf2_decode_line_table(comp_unit *unit) {
  if (unit->line_decoded) return unit->line_table != nullptr;
  // Set before the work starts, so a failed decoding is not repeated.
  unit->line_decoded = true;
  if (!unit->has_line_program) {
    unit->error = true;
    return false;
  }
  dwarf2_debug_file *file = unit->file;
  // Units whose program is at offset 0 share one table through the file instead of decoding it
  // again.
  if (unit->line_offset == 0 && file->shared_line_table) {
    unit->line_table = file->shared_line_table;
    return true;
  }
  ByteCursor p;
  unsigned offset_size = 4;
  line_header h;
  if (!find_line_program(unit, &p, &offset_size) || !read_line_header(p, offset_size, &h))
    return fail_table(unit, nullptr);
  // The zeroed memory is a valid empty table: null arrays with no room, which the add functions
  // grow and the free function accepts.
  auto *table =
      static_cast<dwarf2_line_table *>(tov_pool_zalloc(unit->owner, sizeof(dwarf2_line_table)));
  if (!table) return fail_table(unit, nullptr);
  table->owner = unit->owner;
  table->comp_dir = unit->comp_dir;
  if (!read_file_tables(unit, p, h.version, table) || !run_line_program(unit, p, h, table))
    return fail_table(unit, table);
  // Shared only after everything has succeeded, so other units do not pick up a table whose arrays
  // were freed.
  if (unit->line_offset == 0) file->shared_line_table = table;
  unit->line_table = table;
  return true;
}

// ---------------------------------------------------------------------------------------
// Lookup

bool _tov_dwarf2_lookup_line(dwarf2_line_table *table, tov_vma address, const char **file_name,
                             unsigned *line, unsigned *discriminator) {
  if (!table || table->sequence_count == 0) return false;
  const dwarf2_sequence *begin = table->sequences, *end = begin + table->sequence_count;
  // Finds the first sequence that starts above the address; the one before it is the sole
  // candidate. With starts 0x10 and 0x40, address 0x3f leads to the first.
  const dwarf2_sequence *s = std::upper_bound(
      begin, end, address, [](tov_vma a, const dwarf2_sequence &q) { return a < q.low; });
  if (s == begin) return false;
  --s;
  if (!(address < s->end)) return false;
  const dwarf2_line_row *rows = s->rows, *rows_end = rows + s->row_count;
  // The row in force is the last one at or below the address; where several share that address,
  // the one with the highest operation index is taken.
  const dwarf2_line_row *r = std::upper_bound(
      rows, rows_end, address, [](tov_vma a, const dwarf2_line_row &q) { return a < q.address; });
  if (r == rows) return false;
  --r;
  // The last row marks where the sequence stops and does not describe code.
  if (r->end_sequence || r == rows_end - 1) return false;
  *file_name = _tov_dwarf2_line_entry_path(table, r->file);
  *line = r->line;
  if (discriminator) *discriminator = r->discriminator;
  // The file name may still be null here, for a row written without a file. On a false return the
  // outputs are left untouched.
  return true;
}
