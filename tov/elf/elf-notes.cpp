// ELF notes of object and core files: the note walker, the object-file notes (build-id,
// properties, probes) and the core-note readers by owner, with the pseudo-sections they
// make over note descriptors.

#include "tov/elf/elf-notes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "tov/cursor.h"
#include "tov/writer.h"
#include "tov/elf/elf-properties.h"
#include "tov/elf/elf-read.h"
#include "tov/tov.h"

// Turns note bytes into facts and sections, and back. Reading starts from a segment's bytes, walks
// note by note and dispatches on the file format; core notes go on to a reader chosen by owner
// name. Readers keep process id, thread, signal and command in the shared elf_core_info and make
// sections that refer to descriptor bytes in the file. Order counts: a status note sets the thread
// that names the sections of later notes, and this variable does the same for QNX. The writers
// append notes to a growing heap buffer.
long elf_qnx_current_thread = 1;

namespace {

// Null when the file has no ELF data or its data has no core record.
elf_core_info *core_of(tov *file) {
  elf_file_data *fd = elf_file_data_of(file);
  return fd ? fd->core : nullptr;
}

// Descriptors follow the data byte order, while note headers follow the header byte order (see
// header_big_endian); a target may set the two apart.
bool data_big_endian(const tov *file) {
  return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

// The descriptor, read in the section-data byte order.
tov_io::ByteCursor descriptor(tov *file, const Elf_Internal_Note *note) {
  return tov_io::ByteCursor(note->descdata, note->descsz, data_big_endian(file));
}

// Each call makes a fresh cursor, so offsets count from the start of the descriptor. The readers
// test descsz before they rely on a field.
uint32_t u32_at(tov *file, const Elf_Internal_Note *note, uint64_t offset) {
  tov_io::ByteCursor c = descriptor(file, note);
  c.seek(offset);
  return c.u32();
}
uint64_t u64_at(tov *file, const Elf_Internal_Note *note, uint64_t offset) {
  tov_io::ByteCursor c = descriptor(file, note);
  c.seek(offset);
  return c.u64();
}
uint16_t u16_at(tov *file, const Elf_Internal_Note *note, uint64_t offset) {
  tov_io::ByteCursor c = descriptor(file, note);
  c.seek(offset);
  return c.u16();
}

// The name is compared as a whole text, its NUL included.
bool name_is(const Elf_Internal_Note *note, const char *name) {
  // The length test comes first and keeps the comparison inside the name. "GNU" needs a namesz of
  // 4.
  size_t n = strlen(name) + 1;
  return note->namesz == n && memcmp(note->namedata, name, n) == 0;
}

// No NUL is needed here, so a longer name with this beginning matches too.
bool name_starts(const Elf_Internal_Note *note, const char *prefix) {
  size_t n = strlen(prefix);
  return note->namesz >= n && memcmp(note->namedata, prefix, n) == 0;
}

// A printf-made name in the file's pool.
template <class... A>
char *pool_name(tov *file, const char *format, A... args) {
  // The first call just measures; the second formats into a block of exactly that length plus the
  // NUL.
  int n = snprintf(nullptr, 0, format, args...);
  if (n < 0) return nullptr;
  auto *s = static_cast<char *>(tov_pool_alloc(file, static_cast<tov_size_type>(n) + 1));
  if (s) snprintf(s, static_cast<size_t>(n) + 1, format, args...);
  return s;
}

// Records where the bytes lie in the file without reading them. The alignment is a power of two: 2
// means 4 bytes.
asection *new_section(tov *file, const char *name, tov_size_type size, file_ptr offset,
                      unsigned align_log2) {
  asection *s = tov_add_section_with_flags(file, name, TOV_SF_FILE_DATA);
  if (!s) return nullptr;
  s->size = size;
  s->file_offset = offset;
  s->align_log2 = align_log2;
  return s;
}

// Makes a per-thread section over the complete descriptor.
bool whole_note_section(tov *file, Elf_Internal_Note *note, const char *name) {
  return _tov_elf_core_make_note_section(file, name, note->descsz,
                                         static_cast<file_ptr>(note->descpos));
}

// Alignment of ".auxv" and ".wcookie": one step per 32 address bits.
unsigned auxv_align(tov *file) {
  // 32-bit addresses give 2 (4-byte alignment) and 64-bit ones give 3 (8 bytes). Without a layout,
  // 32 bits are assumed.
  const elf_backend_data *backend = elf_backend_of(file);
  unsigned bits = backend && backend->layout ? backend->layout->arch_bits : 32;
  return bits / 32 + 1;
}

// Header and id bytes share one pool block, so the id outlives the note buffer. An empty id is
// refused, which ends the parse, and a later id replaces an earlier one.
bool read_build_id(tov *file, Elf_Internal_Note *note) {
  if (note->descsz == 0) return false;
  auto *record = static_cast<tov_build_id_record *>(
      tov_pool_alloc(file, sizeof(tov_build_id_record) + note->descsz));
  if (!record) return false;
  record->size = note->descsz;
  memcpy(record->data, note->descdata, note->descsz);
  file->build_id = record;
  return true;
}

// Notes that are not recognised are passed over with true, since false would stop the whole walk.
bool read_object_note(tov *file, Elf_Internal_Note *note) {
  if (name_is(note, "stapsdt") && note->type == NT_STAPSDT) {
    elf_file_data *fd = elf_file_data_of(file);
    auto *sdt = static_cast<sdt_note *>(tov_pool_alloc(file, sizeof(sdt_note) + note->descsz));
    if (!sdt) return false;
    sdt->size = note->descsz;
    memcpy(sdt->data, note->descdata, note->descsz);
    // Probe notes are added at the front, so the list holds them in reverse order.
    sdt->next = fd->sdt_notes;
    fd->sdt_notes = sdt;
    return true;
  }
  if (name_is(note, "GNU")) {
    if (note->type == NT_GNU_PROPERTY_TYPE_0) return _tov_elf_parse_property_note(file, note);
    if (note->type == NT_GNU_BUILD_ID) return read_build_id(file, note);
  }
  return true;
}

bool read_core_note(tov *file, Elf_Internal_Note *note) {
  // The rows are tried from the last to the first. Row 0 has an empty prefix that fits any name,
  // so it is reached when no named owner matched.
  for (size_t row = std::size(elf_core_note_readers); row-- > 0;) {
    const elf_core_note_reader_row &r = elf_core_note_readers[row];
    if (r.prefix_length <= note->namesz && memcmp(note->namedata, r.prefix, r.prefix_length) == 0)
      return r.reader(file, note);
  }
  return true;
}

// Register notes of Linux cores named "LINUX", by type; each covers its whole descriptor.
struct TypedName {
  uint32_t type;
  const char *section;
};
// The types here count only under the owner "LINUX"; the reader checks the name before it searches
// this table.
constexpr TypedName kLinuxNotes[] = {
    {0x46e62b7f, ".reg-xfp"},         {0x202, ".reg-xstate"},
    {0x100, ".reg-ppc-vmx"},          {0x102, ".reg-ppc-vsx"},
    {0x103, ".reg-ppc-tar"},          {0x104, ".reg-ppc-ppr"},
    {0x105, ".reg-ppc-dscr"},         {0x106, ".reg-ppc-ebb"},
    {0x107, ".reg-ppc-pmu"},          {0x108, ".reg-ppc-tm-cgpr"},
    {0x109, ".reg-ppc-tm-cfpr"},      {0x10a, ".reg-ppc-tm-cvmx"},
    {0x10b, ".reg-ppc-tm-cvsx"},      {0x10c, ".reg-ppc-tm-spr"},
    {0x10d, ".reg-ppc-tm-ctar"},      {0x10e, ".reg-ppc-tm-cppr"},
    {0x10f, ".reg-ppc-tm-cdscr"},     {0x300, ".reg-s390-high-gprs"},
    {0x301, ".reg-s390-timer"},       {0x302, ".reg-s390-todcmp"},
    {0x303, ".reg-s390-todpreg"},     {0x304, ".reg-s390-ctrs"},
    {0x305, ".reg-s390-prefix"},      {0x306, ".reg-s390-last-break"},
    {0x307, ".reg-s390-system-call"}, {0x308, ".reg-s390-tdb"},
    {0x309, ".reg-s390-vxrs-low"},    {0x30a, ".reg-s390-vxrs-high"},
    {0x30b, ".reg-s390-gs-cb"},       {0x30c, ".reg-s390-gs-bc"},
    {0x400, ".reg-arm-vfp"},          {0x401, ".reg-aarch-tls"},
    {0x402, ".reg-aarch-hw-break"},   {0x403, ".reg-aarch-hw-watch"},
    {0x405, ".reg-aarch-sve"},        {0x406, ".reg-aarch-pauth"},
    {0x409, ".reg-aarch-mte"},        {0x40b, ".reg-aarch-ssve"},
    {0x40c, ".reg-aarch-za"},         {0x40d, ".reg-aarch-zt"},
    {0x600, ".reg-arc-v2"},           {0xa00, ".reg-loongarch-cpucfg"},
    {0xa02, ".reg-loongarch-lsx"},    {0xa03, ".reg-loongarch-lasx"},
    {0xa04, ".reg-loongarch-lbt"},
};
// Types that count only under the owner "GDB".
constexpr TypedName kGdbNotes[] = {
    {0x900, ".reg-riscv-csr"},
    {0xff000000, ".gdb-tdesc"},
};
// Notes of any owner.
constexpr TypedName kAnyOwnerNotes[] = {
    {2, ".reg2"},
    {0x46494c45, ".note.linuxcore.file"},
    {0x53494749, ".note.linuxcore.siginfo"},
};

// Linear search; null tells the caller that the type is unknown, and callers skip such notes.
template <size_t N>
const char *lookup(const TypedName (&table)[N], uint64_t type) {
  for (const TypedName &row : table)
    if (row.type == type) return row.section;
  return nullptr;
}

// FreeBSD has its own table because its numbers are its own: 7 to 10 and 17 are used here, and
// 0x200 has no row in the Linux table.
constexpr TypedName kFreeBsdNotes[] = {
    {2, ".reg2"},
    {7, ".thrmisc"},
    {8, ".note.freebsdcore.proc"},
    {9, ".note.freebsdcore.files"},
    {10, ".note.freebsdcore.vmmap"},
    {17, ".note.freebsdcore.lwpinfo"},
    {0x200, ".reg-x86-segbases"},
    {0x202, ".reg-xstate"},
    {0x400, ".reg-arm-vfp"},
    {0x401, ".reg-aarch-tls"},
};

unsigned elf_class_of(tov *file) { return elf_file_data_of(file)->header.e_ident[EI_CLASS]; }

}  // namespace

// The lengths leave out the NUL, so these are prefixes: "NetBSD-CORE@12" still finds the NetBSD
// reader. The catch-all must stay in row 0, because the search runs backwards and a catch-all
// further down would hide the rows above it. Owners such as "LINUX", "GDB" and "win32" arrive
// through it.
const elf_core_note_reader_row elf_core_note_readers[8] = {
    {"", 0, elf_core_read_note},
    {"FreeBSD", 7, elf_core_read_freebsd_note},
    {"NetBSD-CORE", 11, elf_core_read_netbsd_note},
    {"OpenBSD", 7, elf_core_read_openbsd_note},
    {"QNX", 3, elf_core_read_qnx_note},
    {"SPU/", 4, elf_core_read_spu_note},
    {"GNU", 3, elf_core_read_build_id_note},
    {"CORE", 4, elf_core_read_core_note},
};

// Walks a buffer of notes and hands each to the reader for the file's format. False means a
// malformed note, an unsupported alignment or a reader that failed; the notes before it have
// already taken effect.
bool _tov_elf_parse_notes(tov *file, char *buffer, tov_size_type size, file_ptr file_offset,
                          tov_size_type alignment) {
  // Small alignments, 0 included, count as 4. Apart from that just 8 is accepted.
  if (alignment <= 4)
    alignment = 4;
  else if (alignment != 8)
    return false;
  if (size == 0) return true;
  const bool big = (file->target->header_endianness == TOV_ORDER_BIG_ENDIAN);
  uint64_t pos = 0;
  for (;;) {
    // pos is below size at this point, so the subtraction cannot wrap; a note needs its 12 header
    // bytes.
    if (size - pos < 12) return false;
    tov_io::ByteCursor c(buffer + pos, 12, big);
    Elf_Internal_Note note{};
    note.namesz = c.u32();
    note.descsz = c.u32();
    note.type = c.u32();
    uint64_t left = size - pos - 12;
    if (note.namesz > left) return false;
    // The descriptor starts at the next aligned offset after the name. A 5-byte name ends at 17,
    // which gives 20 with an alignment of 4 and 24 with 8.
    uint64_t desc_offset = (12 + note.namesz + alignment - 1) & ~(alignment - 1);
    // Tested in two steps, so that the second subtraction cannot wrap. A note without a descriptor
    // may end before its padding does.
    if (note.descsz != 0 && (desc_offset > size - pos || note.descsz > size - pos - desc_offset))
      return false;
    note.namedata = buffer + pos + 12;
    // With an empty descriptor the aligned offset may lie past the end; the pointer is then held
    // at the end of the buffer.
    note.descdata = desc_offset <= size - pos ? buffer + pos + desc_offset : buffer + size;
    // A position in the file, not in the buffer: sections made from the note refer to it after the
    // buffer is gone.
    note.descpos = static_cast<uint64_t>(file_offset) + pos + desc_offset;
    note.alignment = alignment;
    switch (file->format) {
      case TOV_FORMAT_OBJECT:
        if (!read_object_note(file, &note)) return false;
        break;
      case TOV_FORMAT_CORE:
        if (!read_core_note(file, &note)) return false;
        break;
      // For other formats the walk ends at the first note without an error.
      default:
        return true;
    }
    // A "GNU" note with 20 descriptor bytes advances by 16 + 20 = 36 at an alignment of 4. The
    // last note may lack its final padding, as reaching or passing the size ends the walk.
    pos += desc_offset + ((note.descsz + alignment - 1) & ~(alignment - 1));
    if (pos >= size) return true;
  }
}

// Loads one block of notes and parses it. The buffer lives just for the call.
bool _tov_elf_read_segment_notes(tov *file, file_ptr offset, tov_size_type size,
                                 tov_size_type alignment) {
  // An all-ones size is treated like an empty one, which also keeps the size + 1 below from
  // wrapping to 0.
  if (size == 0 || size == ~tov_size_type{0}) return true;
  if (tov_seek(file, offset, SEEK_SET) != 0) return false;
  ufile_ptr readable = tov_readable_size(file);
  // A size larger than what can be read is refused before any memory is allocated for it.
  if (readable != 0 && readable < size) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return false;
  }
  tov_byte *buffer;
  if (readable != 0) {
    buffer = static_cast<tov_byte *>(tov_malloc(size + 1));
    if (!buffer) return false;
    if (tov_read(buffer, size, file) != size) {
      free(buffer);
      return false;
    }
  } else {
    // Size unknown: grow with what the stream delivers rather than trust the header.
    tov_byte *data = _tov_elf_read_table(file, static_cast<uint64_t>(offset), size);
    if (!data) return false;
    buffer = static_cast<tov_byte *>(tov_realloc_or_free(data, size + 1));
    if (!buffer) return false;
  }
  // The extra byte ends text that runs up to the end of the last note.
  buffer[size] = 0;
  // Name and descriptor pointers lead into this buffer, so build ids, probe notes and command
  // strings are copied into the pool before it is freed.
  bool ok = _tov_elf_parse_notes(file, reinterpret_cast<char *>(buffer), size, offset, alignment);
  free(buffer);
  return ok;
}

// Makes a section for the current thread, such as ".reg/1234", and a plain ".reg" if there is none
// yet, so the plain name stands for the first thread seen. A reader must therefore set lwpid and
// pid before it calls this.
bool _tov_elf_core_make_note_section(tov *file, const char *name, tov_size_type size,
                                     file_ptr file_offset) {
  elf_core_info *core = core_of(file);
  if (!core) return false;
  // Without a thread id the process id takes its place in the name.
  int thread = core->lwpid ? core->lwpid : core->pid;
  char *thread_name = pool_name(file, "%s/%d", name, thread);
  if (!thread_name) return false;
  if (!new_section(file, thread_name, size, file_offset, 2)) return false;
  if (tov_lookup_section(file, name)) return true;
  asection *plain = tov_create_section_with_flags(file, name, TOV_SF_FILE_DATA);
  if (!plain) return false;
  plain->size = size;
  plain->file_offset = file_offset;
  plain->align_log2 = 2;
  return true;
}

// Gives a thread's section a second, plain name by making a section over the same file bytes. A
// section that already has the name is kept and counts as success.
bool elf_core_copy_section(tov *file, const char *name, asection *model) {
  if (tov_lookup_section(file, name)) return true;
  asection *s = tov_create_section_with_flags(file, name, model->flags);
  if (!s) return false;
  s->size = model->size;
  s->file_offset = model->file_offset;
  s->align_log2 = model->align_log2;
  return true;
}

// Copies at most max bytes and always adds a NUL, so a field filled to its last byte still gives a
// proper string: 16 characters take 17 bytes. The caller must make sure that the field lies inside
// the descriptor.
char *_tov_elf_core_copy_note_string(tov *file, const char *bytes, size_t max) {
  size_t n = strnlen(bytes, max);
  auto *s = static_cast<char *>(tov_pool_alloc(file, n + 1));
  if (!s) return nullptr;
  memcpy(s, bytes, n);
  s[n] = 0;
  return s;
}

// Unlike the register sections, ".auxv" carries no thread number. skip is the count of bytes
// before the vector: 4 for FreeBSD and NetBSD, 0 for the other callers.
bool elf_core_make_auxv_section(tov *file, Elf_Internal_Note *note, unsigned skip) {
  // A descriptor shorter than the words before the vector holds no vector.
  if (note->descsz < skip) return true;
  return new_section(file, ".auxv", note->descsz - skip,
                     static_cast<file_ptr>(note->descpos + skip), auxv_align(file)) != nullptr;
}

// Takes the thread from the caller instead of from the core record. The plain name is given just
// to the thread that lwpid names, not to whichever comes first.
bool elf_core_make_thread_section(tov *file, Elf_Internal_Note *note, long thread,
                                  const char *base) {
  char *name = pool_name(file, "%s/%ld", base, thread);
  if (!name) return false;
  if (!new_section(file, name, note->descsz, static_cast<file_ptr>(note->descpos), 2)) return false;
  elf_core_info *core = core_of(file);
  if (core && thread == core->lwpid && !tov_lookup_section(file, base)) {
    asection *plain = tov_create_section_with_flags(file, base, TOV_SF_FILE_DATA);
    if (!plain) return false;
    plain->size = note->descsz;
    plain->file_offset = static_cast<file_ptr>(note->descpos);
    plain->align_log2 = 2;
  }
  return true;
}

// The fields are 16 and 80 bytes wide. No length is checked here; the one caller in this code
// matches the descriptor size exactly first.
void elf_core_copy_psinfo_strings(tov *file, Elf_Internal_Note *note, unsigned program_offset,
                                  unsigned command_offset) {
  elf_core_info *core = core_of(file);
  core->program = _tov_elf_core_copy_note_string(file, note->descdata + program_offset, 16);
  core->command = _tov_elf_core_copy_note_string(file, note->descdata + command_offset, 80);
}

bool elf_core_read_lwpstatus(tov *file, Elf_Internal_Note *note, unsigned register_size,
                             unsigned register_offset, unsigned fp_size, unsigned fp_offset) {
  elf_core_info *core = core_of(file);
  // The floating-point section of the thread that the core facts named before this note.
  char fp_name[16];
  snprintf(fp_name, sizeof fp_name, "%s/%i", ".reg2", core->lwpid);
  // The thread is set before the sections are made, because their names are built from it.
  core->lwpid = static_cast<int32_t>(u32_at(file, note, 4));
  core->signal = u16_at(file, note, 12);
  if (asection *reg = tov_lookup_section(file, ".reg")) {
    reg->size = register_size;
  } else if (!_tov_elf_core_make_note_section(
                 file, ".reg", register_size,
                 static_cast<file_ptr>(note->descpos + register_offset))) {
    return false;
  }
  if (asection *fp = tov_lookup_section(file, fp_name)) {
    fp->size = fp_size;
    fp->file_offset = static_cast<file_ptr>(note->descpos + fp_offset);
    fp->align_log2 = 2;
    return true;
  }
  return _tov_elf_core_make_note_section(file, ".reg2", fp_size,
                                         static_cast<file_ptr>(note->descpos + fp_offset));
}

// Handles the types that do not depend on a special owner, and is also the second stage for "CORE"
// notes. Unknown types give true.
bool elf_core_read_note(tov *file, Elf_Internal_Note *note) {
  const elf_backend_data *backend = elf_backend_of(file);
  switch (note->type) {
    case 1:
      // The back end's answer is dropped, so a status layout that it does not accept does not stop
      // the walk.
      if (backend->read_prstatus_note) backend->read_prstatus_note(file, note);
      return true;
    case 3:
    case 13:
      if (backend->read_psinfo_note) backend->read_psinfo_note(file, note);
      return true;
    case 6:
      return elf_core_make_auxv_section(file, note, 0);
    case 18:
      return elf_core_read_win32pstatus(file, note);
    default:
      break;
  }
  // These types are accepted under any name that gets this far; the two tables after it also need
  // the right owner.
  if (const char *name = lookup(kAnyOwnerNotes, note->type))
    return whole_note_section(file, note, name);
  if (name_is(note, "LINUX")) {
    if (const char *name = lookup(kLinuxNotes, note->type))
      return whole_note_section(file, note, name);
  } else if (name_is(note, "GDB")) {
    if (const char *name = lookup(kGdbNotes, note->type))
      return whole_note_section(file, note, name);
  }
  return true;
}

// Reads the layouts of both ELF classes, whose fields differ in place because sizes are 4 bytes
// wide in one and 8 in the other.
bool elf_core_read_freebsd_note(tov *file, Elf_Internal_Note *note) {
  const elf_backend_data *backend = elf_backend_of(file);
  elf_core_info *core = core_of(file);
  unsigned elf_class = elf_class_of(file);
  bool is32 = elf_class == ELFCLASS32;
  switch (note->type) {
    case 1: {
      // The back end may know the layout better; if it refuses the note, the common layout below
      // is tried.
      if (backend->read_freebsd_prstatus_note && backend->read_freebsd_prstatus_note(file, note))
        return true;
      if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64) return false;
      // The registers start at 28 or 48. Before them come the register size at 8 or 16, the signal
      // at 20 or 36 and the thread at 24 or 40, for the 32-bit and 64-bit class in turn.
      uint64_t regs_at = is32 ? 28 : 48;
      // Covers each field read below, as all of them lie before regs_at. The first word must be 1.
      if (note->descsz < regs_at || u32_at(file, note, 0) != 1) return false;
      uint64_t reg_size = is32 ? u32_at(file, note, 8) : u64_at(file, note, 16);
      // The first nonzero signal is kept; status notes of further threads do not replace it.
      if (core->signal == 0)
        core->signal = static_cast<int32_t>(u32_at(file, note, is32 ? 20 : 36));
      core->lwpid = static_cast<int32_t>(u32_at(file, note, is32 ? 24 : 40));
      // Compared by subtraction so that a huge reg_size cannot wrap: 200 descriptor bytes leave
      // 200 - 48 = 152 for the registers.
      if (note->descsz - regs_at < reg_size) return false;
      return _tov_elf_core_make_note_section(file, ".reg", reg_size,
                                             static_cast<file_ptr>(note->descpos + regs_at));
    }
    case 3: {
      if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64) return false;
      uint64_t base = is32 ? 8 : 16;
      // The minimum holds both strings: 17 bytes at base and 81 right after them, 98 in all.
      if (note->descsz < (is32 ? 108u : 120u) || u32_at(file, note, 0) != 1) return false;
      core->program = _tov_elf_core_copy_note_string(file, note->descdata + base, 17);
      core->command = _tov_elf_core_copy_note_string(file, note->descdata + base + 17, 81);
      // The process id is optional in the 32-bit layout, where it needs 112 bytes and 108 are
      // enough to pass. The 64-bit minimum of 120 already includes it.
      if (note->descsz >= base + 104)
        core->pid = static_cast<int32_t>(u32_at(file, note, base + 100));
      return true;
    }
    case 16:
      return elf_core_make_auxv_section(file, note, 4);
    default:
      if (const char *name = lookup(kFreeBsdNotes, note->type))
        return whole_note_section(file, note, name);
      return true;
  }
}

// Sets the thread from the owner name before it looks at the type, since the section names depend
// on it.
bool elf_core_read_netbsd_note(tov *file, Elf_Internal_Note *note) {
  elf_core_info *core = core_of(file);
  // "NetBSD-CORE@<lwp>": the thread the note belongs to.
  const char *name = note->namedata;
  const char *end = name + note->namesz;
  // The number is read up to the end of the name, with no need for a NUL: "NetBSD-CORE@12" gives
  // thread 12. A name without '@' leaves the thread as it was.
  if (const char *at = static_cast<const char *>(memchr(name, '@', note->namesz))) {
    const char *p = at + 1;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    // Unsigned arithmetic makes a number that is too long wrap in a defined way, and lets the sign
    // be applied by subtracting from 0.
    uint32_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    core->lwpid = static_cast<int32_t>(negative ? 0u - v : v);
  }
  switch (note->type) {
    case 24:
      return whole_note_section(file, note, ".note.netbsdcore.lwpstatus");
    case 2:
      return elf_core_make_auxv_section(file, note, 4);
    case 1:
      // 156 bytes cover the last field read, 31 bytes of command at 124. The process id is stored
      // before the section is made, as it names the section when no thread is known.
      if (note->descsz < 156) return false;
      core->signal = static_cast<int32_t>(u32_at(file, note, 8));
      core->pid = static_cast<int32_t>(u32_at(file, note, 80));
      core->command = _tov_elf_core_copy_note_string(file, note->descdata + 124, 31);
      return whole_note_section(file, note, ".note.netbsdcore.procinfo");
    default:
      break;
  }
  if (note->type < 32) return true;
  // Machine-dependent register notes.
  uint64_t reg, reg2;
  // Which type means general registers depends on the architecture. Type 35, for instance, is
  // \".reg2\" in the default case but \".reg\" for architecture 28.
  switch (static_cast<uint32_t>(tov_get_arch(file))) {
    case 5:
    case 29:
    case 79:
      reg = 32, reg2 = 34;
      break;
    case 28:
      reg = 35, reg2 = 37;
      break;
    default:
      reg = 33, reg2 = 35;
      break;
  }
  if (note->type == reg) return whole_note_section(file, note, ".reg");
  if (note->type == reg2) return whole_note_section(file, note, ".reg2");
  return true;
}

// The process note sets pid but not lwpid, so sections made here are named by the process id
// unless a thread is already known.
bool elf_core_read_openbsd_note(tov *file, Elf_Internal_Note *note) {
  elf_core_info *core = core_of(file);
  switch (note->type) {
    case 10:
      // 104 bytes cover the 31 bytes of command at offset 72.
      if (note->descsz < 104) return false;
      core->signal = static_cast<int32_t>(u32_at(file, note, 8));
      core->pid = static_cast<int32_t>(u32_at(file, note, 32));
      core->command = _tov_elf_core_copy_note_string(file, note->descdata + 72, 31);
      return true;
    case 11:
      return elf_core_make_auxv_section(file, note, 0);
    case 20:
      return whole_note_section(file, note, ".reg");
    case 21:
      return whole_note_section(file, note, ".reg2");
    case 22:
      return whole_note_section(file, note, ".reg-xfp");
    case 23:
      return new_section(file, ".wcookie", note->descsz, static_cast<file_ptr>(note->descpos),
                         auxv_align(file)) != nullptr;
    default:
      return true;
  }
}

// Register notes here carry no thread number. The status note of type 8 must come before them, as
// it records the thread they belong to.
bool elf_core_read_qnx_note(tov *file, Elf_Internal_Note *note) {
  elf_core_info *core = core_of(file);
  switch (note->type) {
    case 7:
      return whole_note_section(file, note, ".qnx_core_info");
    case 8: {
      // The fields read below take exactly 16 bytes: three words, 2 skipped bytes and a signed
      // 16-bit value.
      if (note->descsz < 16) return false;
      tov_io::ByteCursor c = descriptor(file, note);
      core->pid = static_cast<int32_t>(c.u32());
      // Kept outside the core record so that later notes of types 9 and 10 can use it, whether or
      // not this thread becomes the core's lwpid.
      elf_qnx_current_thread = static_cast<long>(c.u32());
      uint32_t flags = c.u32();
      c.skip(2);
      int16_t what = c.s16();
      // A positive value is taken as the signal, and its thread becomes the core's thread. The
      // flag tested after it selects the thread without a signal.
      if (what > 0) {
        core->signal = what;
        core->lwpid = static_cast<int32_t>(elf_qnx_current_thread);
      }
      if (flags & 0x80) core->lwpid = static_cast<int32_t>(elf_qnx_current_thread);
      char *name = pool_name(file, "%s/%ld", ".qnx_core_status", elf_qnx_current_thread);
      if (!name) return false;
      asection *s = new_section(file, name, note->descsz, static_cast<file_ptr>(note->descpos), 2);
      // The plain name goes to the first status note; later threads have just their numbered
      // section.
      return s && elf_core_copy_section(file, ".qnx_core_status", s);
    }
    case 9:
      return elf_core_make_thread_section(file, note, elf_qnx_current_thread, ".reg");
    case 10:
      return elf_core_make_thread_section(file, note, elf_qnx_current_thread, ".reg2");
    default:
      return true;
  }
}

// The note's own name becomes the section name.
bool elf_core_read_spu_note(tov *file, Elf_Internal_Note *note) {
  auto *name = static_cast<char *>(tov_pool_alloc(file, note->namesz));
  if (!name) return false;
  memcpy(name, note->namedata, note->namesz);
  // The reader table sends names of at least 4 bytes here, so the index cannot fall below 0.
  name[note->namesz - 1] = 0;
  return new_section(file, name, note->descsz, static_cast<file_ptr>(note->descpos), 1) != nullptr;
}

// Shares its two parsers with object files, so a core's build id ends up in the same place.
bool elf_core_read_build_id_note(tov *file, Elf_Internal_Note *note) {
  if (note->type == NT_GNU_BUILD_ID) return read_build_id(file, note);
  if (note->type == NT_GNU_PROPERTY_TYPE_0) return _tov_elf_parse_property_note(file, note);
  return true;
}

namespace {

// Layouts of "CORE" notes recognised by their exact descriptor size.
struct PrstatusLayout {
  // The descriptor size alone identifies a layout. In each row the registers end the descriptor:
  // 356 + 152 = 508.
  uint32_t descsz, signal, pid, lwpid, reg_size, reg_offset;
};
constexpr PrstatusLayout kPrstatusLayouts[] = {
    {508, 136, 216, 308, 152, 356},
    {904, 264, 360, 520, 304, 600},
    {432, 136, 216, 308, 76, 356},
    {824, 264, 360, 520, 224, 600},
};
struct PsinfoLayout {
  // The command follows the 16-byte program name directly, for example 84 + 16 = 100.
  uint32_t descsz, program, command;
};
constexpr PsinfoLayout kPsinfoLayouts[] = {
    {260, 84, 100},
    {328, 120, 136},
    {360, 88, 104},
    {440, 136, 152},
};
struct LwpstatusLayout {
  // Both register blocks stand back to back at the end: 344 + 152 = 496 and 496 + 400 = 896.
  uint32_t descsz, reg_size, reg_offset, fp_size, fp_offset;
};
constexpr LwpstatusLayout kLwpstatusLayouts[] = {
    {896, 152, 344, 400, 496},
    {1392, 304, 544, 544, 848},
    {800, 76, 344, 380, 420},
    {1296, 224, 544, 528, 768},
};

// Tries the fixed layouts. An unknown size is no error, as the note still goes to the common
// reader afterwards.
bool core_layout_step(tov *file, Elf_Internal_Note *note) {
  elf_core_info *core = core_of(file);
  switch (note->type) {
    case 1:
      for (const PrstatusLayout &l : kPrstatusLayouts) {
        if (note->descsz != l.descsz) continue;
        core->signal = u16_at(file, note, l.signal);
        core->pid = static_cast<int32_t>(u32_at(file, note, l.pid));
        core->lwpid = static_cast<int32_t>(u32_at(file, note, l.lwpid));
        if (asection *reg = tov_lookup_section(file, ".reg")) reg->size = l.reg_size;
        return _tov_elf_core_make_note_section(file, ".reg", l.reg_size,
                                               static_cast<file_ptr>(note->descpos + l.reg_offset));
      }
      return true;
    case 3:
    case 13:
      // The sizes in the table differ, so at most one row applies.
      for (const PsinfoLayout &l : kPsinfoLayouts)
        if (note->descsz == l.descsz)
          elf_core_copy_psinfo_strings(file, note, l.program, l.command);
      return true;
    case 16:
      for (const LwpstatusLayout &l : kLwpstatusLayouts)
        if (note->descsz == l.descsz)
          return elf_core_read_lwpstatus(file, note, l.reg_size, l.reg_offset, l.fp_size,
                                         l.fp_offset);
      return true;
    case 17:
      if (note->descsz == 128 || note->descsz == 152)
        core->lwpid = static_cast<int32_t>(u32_at(file, note, 4));
      return true;
    default:
      return true;
  }
}

}  // namespace

// Both stages see the note. A status note that matched a fixed layout therefore also reaches the
// back end's hook.
bool elf_core_read_core_note(tov *file, Elf_Internal_Note *note) {
  if (!core_layout_step(file, note)) return false;
  return elf_core_read_note(file, note);
}

// The first word selects one of four record kinds. Foreign, unknown and too short records are
// skipped with true, so that they do not end the walk.
bool elf_core_read_win32pstatus(tov *file, Elf_Internal_Note *note) {
  if (note->descsz < 4 || !name_starts(note, "win32")) return true;
  elf_core_info *core = core_of(file);
  uint32_t kind = u32_at(file, note, 0);
  static constexpr const char *kNames[] = {nullptr, "NOTE_INFO_PROCESS", "NOTE_INFO_THREAD",
                                           "NOTE_INFO_MODULE", "NOTE_INFO_MODULE64"};
  // Indexed by kind, like the names; the range test below must come before either is used.
  static constexpr uint32_t kMinimum[] = {0, 12, 12, 12, 16};
  if (kind == 0 || kind > 4) return true;
  if (note->descsz < kMinimum[kind]) {
    _tov_report_message("%pB: warning: win32pstatus %s of size %lu bytes is too small", file,
                        kNames[kind], static_cast<unsigned long>(note->descsz));
    return true;
  }
  switch (kind) {
    case 1:
      core->pid = static_cast<int32_t>(u32_at(file, note, 4));
      core->signal = static_cast<int32_t>(u32_at(file, note, 8));
      return true;
    case 2: {
      long thread = static_cast<long>(u32_at(file, note, 4));
      char *name = pool_name(file, ".reg/%ld", thread);
      if (!name) return false;
      asection *s =
          new_section(file, name, note->descsz - 12, static_cast<file_ptr>(note->descpos + 12), 2);
      if (!s) return false;
      // A nonzero mark gives the thread's registers the plain ".reg" name too, unless some section
      // has it already.
      if (u32_at(file, note, 8) != 0 && !elf_core_copy_section(file, ".reg", s)) return false;
      return true;
    }
    default: {
      // The wide record has an 8-byte base at 4, which pushes the name size from 8 to 12. A 32-bit
      // base of 0x400000 gives ".module/00400000".
      bool is64 = kind == 4;
      uint64_t base = is64 ? u64_at(file, note, 4) : u32_at(file, note, 4);
      uint32_t name_size = u32_at(file, note, is64 ? 12 : 8);
      char *name = is64 ? pool_name(file, ".module/%016lx", static_cast<unsigned long>(base))
                        : pool_name(file, ".module/%08lx", static_cast<unsigned long>(base));
      if (!name) return false;
      asection *s = tov_add_section_with_flags(file, name, TOV_SF_FILE_DATA);
      if (!s) return false;
      if (static_cast<uint32_t>(note->descsz) < static_cast<uint32_t>(name_size + 12)) {
        _tov_report_message(
            "%pB: win32pstatus NOTE_INFO_MODULE of size %lu is too small to contain a name of "
            "size %u",
            file, static_cast<unsigned long>(note->descsz), name_size);
        return true;
      }
      // The section covers the complete record, its leading words included, not just the name.
      s->size = note->descsz;
      s->file_offset = static_cast<file_ptr>(note->descpos);
      s->align_log2 = 2;
      return true;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Core-file note writers

namespace {

bool header_big_endian(const tov *file) {
  return file->target->header_endianness == TOV_ORDER_BIG_ENDIAN;
}

// 5 becomes 8, and 8 stays 8.
uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The writing counterpart of the reader tables: it leads from a section name to the owner and type
// of its note.
struct RegisterNote {
  const char *section;
  const char *owner;  // null: "FreeBSD" for a FreeBSD back end, else "LINUX"
  uint32_t type;
};

// Owner and type must agree with the reader tables above, or a written core would not give back
// the same sections. The null owner of ".reg-xstate" works because 0x202 has a row in both the
// Linux and the FreeBSD table.
constexpr RegisterNote kRegisterNotes[] = {
    {".reg2", "CORE", 2},
    {".reg-xfp", "LINUX", 0x46e62b7f},
    {".reg-xstate", nullptr, 0x202},
    {".reg-x86-segbases", "FreeBSD", 0x200},
    {".reg-ppc-vmx", "LINUX", 0x100},
    {".reg-ppc-vsx", "LINUX", 0x102},
    {".reg-ppc-tar", "LINUX", 0x103},
    {".reg-ppc-ppr", "LINUX", 0x104},
    {".reg-ppc-dscr", "LINUX", 0x105},
    {".reg-ppc-ebb", "LINUX", 0x106},
    {".reg-ppc-pmu", "LINUX", 0x107},
    {".reg-ppc-tm-cgpr", "LINUX", 0x108},
    {".reg-ppc-tm-cfpr", "LINUX", 0x109},
    {".reg-ppc-tm-cvmx", "LINUX", 0x10a},
    {".reg-ppc-tm-cvsx", "LINUX", 0x10b},
    {".reg-ppc-tm-spr", "LINUX", 0x10c},
    {".reg-ppc-tm-ctar", "LINUX", 0x10d},
    {".reg-ppc-tm-cppr", "LINUX", 0x10e},
    {".reg-ppc-tm-cdscr", "LINUX", 0x10f},
    {".reg-s390-high-gprs", "LINUX", 0x300},
    {".reg-s390-timer", "LINUX", 0x301},
    {".reg-s390-todcmp", "LINUX", 0x302},
    {".reg-s390-todpreg", "LINUX", 0x303},
    {".reg-s390-ctrs", "LINUX", 0x304},
    {".reg-s390-prefix", "LINUX", 0x305},
    {".reg-s390-last-break", "LINUX", 0x306},
    {".reg-s390-system-call", "LINUX", 0x307},
    {".reg-s390-tdb", "LINUX", 0x308},
    {".reg-s390-vxrs-low", "LINUX", 0x309},
    {".reg-s390-vxrs-high", "LINUX", 0x30a},
    {".reg-s390-gs-cb", "LINUX", 0x30b},
    {".reg-s390-gs-bc", "LINUX", 0x30c},
    {".reg-arm-vfp", "LINUX", 0x400},
    {".reg-aarch-tls", "LINUX", 0x401},
    {".reg-aarch-hw-break", "LINUX", 0x402},
    {".reg-aarch-hw-watch", "LINUX", 0x403},
    {".reg-aarch-sve", "LINUX", 0x405},
    {".reg-aarch-pauth", "LINUX", 0x406},
    {".reg-aarch-mte", "LINUX", 0x409},
    {".reg-aarch-ssve", "LINUX", 0x40b},
    {".reg-aarch-za", "LINUX", 0x40c},
    {".reg-aarch-zt", "LINUX", 0x40d},
    {".reg-arc-v2", "LINUX", 0x600},
    {".gdb-tdesc", "GDB", 0xff000000},
    {".reg-riscv-csr", "GDB", 0x900},
    {".reg-loongarch-cpucfg", "LINUX", 0xa00},
    {".reg-loongarch-lbt", "LINUX", 0xa04},
    {".reg-loongarch-lsx", "LINUX", 0xa02},
    {".reg-loongarch-lasx", "LINUX", 0xa03},
};

char *write_register_row(tov *file, char *buffer, int *size, const RegisterNote &row,
                         const void *data, int data_size) {
  const char *owner = row.owner;
  if (!owner) owner = elf_backend_of(file)->elf_osabi == ELFOSABI_FREEBSD ? "FreeBSD" : "LINUX";
  // Types such as 0xff000000 do not fit a positive int; the append function casts back to 32
  // unsigned bits, which restores the value.
  return tov_elf_append_note(file, buffer, size, owner, static_cast<int>(row.type), data,
                             data_size);
}

// A section without a row gives null, and the buffer is neither changed nor freed.
char *write_register_named(tov *file, char *buffer, int *size, const char *section,
                           const void *data, int data_size) {
  for (const RegisterNote &row : kRegisterNotes)
    if (strcmp(row.section, section) == 0)
      return write_register_row(file, buffer, size, row, data, data_size);
  return nullptr;
}

// The Linux process-information descriptor: the 32- and 64-bit layouts, with 16- or
// 32-bit user and group ids.
template <bool BigEndian>
void linux_psinfo(tov_io::ByteWriter<BigEndian> &w, const elf_linux_process_info &info, bool wide,
                  bool short_ids) {
  // These four one-byte fields come first in each variant. The complete record takes 124 or 128
  // bytes in the narrow form and 132 or 136 in the wide one, the smaller figure being for 16-bit
  // ids.
  w.put8(static_cast<unsigned char>(info.state));
  w.put8(static_cast<unsigned char>(info.state_letter));
  w.put8(static_cast<unsigned char>(info.zombie));
  w.put8(static_cast<unsigned char>(info.nice));
  if (wide) {
    // Fills up to offset 8, so that the 64-bit flags are aligned.
    w.put_zeros(4);
    w.put64(info.flags);
  } else {
    w.put32(info.flags);
  }
  if (short_ids) {
    // Larger ids lose their upper bits: 70000 is written as 4464.
    w.put16(info.uid & 0xffff);
    w.put16(info.gid & 0xffff);
  } else {
    w.put32(info.uid);
    w.put32(info.gid);
  }
  w.put32(static_cast<uint32_t>(info.pid));
  w.put32(static_cast<uint32_t>(info.ppid));
  w.put32(static_cast<uint32_t>(info.pgrp));
  w.put32(static_cast<uint32_t>(info.sid));
  // strncpy semantics: NUL-filled when shorter, no NUL when the name fills the field.
  char name[16] = {}, args[80] = {};
  strncpy(name, info.program_name, sizeof name);
  strncpy(args, info.arguments, sizeof args);
  w.put_bytes(name, sizeof name);
  w.put_bytes(args, sizeof args);
}

// Builds the record in a temporary vector in the data byte order, then appends it as a "CORE" note
// of type 3. The back end says for each width whether ids take 16 bits.
char *write_linux_psinfo(tov *file, char *buffer, int *size, const elf_linux_process_info *info,
                         bool wide) {
  const elf_backend_data *backend = elf_backend_of(file);
  bool short_ids = elf_backend_flag(
      backend, wide ? ELF_BACKEND_PRPSINFO64_16BIT_IDS : ELF_BACKEND_PRPSINFO32_16BIT_IDS);
  std::vector<unsigned char> bytes;
  bool ok = tov_io::with_byte_writer(
      file->target->data_endianness == TOV_ORDER_BIG_ENDIAN,
      [&](auto &w) {
        linux_psinfo(w, *info, wide, short_ids);
        return w.ok();
      },
      bytes);
  if (!ok) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return nullptr;
  }
  return tov_elf_append_note(file, buffer, size, "CORE", 3, bytes.data(),
                             static_cast<int>(bytes.size()));
}

}  // namespace

// Adds one note at the end of the buffer and returns the buffer's new address, which replaces the
// old one. A null or empty buffer starts a new one. On null the old buffer and *size are unchanged
// and still belong to the caller.
char *tov_elf_append_note(tov *file, char *buffer, int *size, const char *name, int type,
                          const void *data, int data_size) {
  // The stored length includes the NUL; a null name is written as length 0.
  uint64_t namesz = name ? strlen(name) + 1 : 0;
  uint64_t old = *size > 0 && buffer ? static_cast<uint64_t>(*size) : 0;
  if (data_size < 0 || (data_size > 0 && !data)) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return nullptr;
  }
  // All in 64 bits: a note that would take the buffer past what an int counts is refused
  // before anything changes.
  uint64_t growth = 12 + round4(namesz) + round4(static_cast<uint64_t>(data_size));
  uint64_t total = old + growth;
  if (namesz > 0xffffffffu || total > static_cast<uint64_t>(INT32_MAX)) {
    tov_set_error(TOV_ERR_TOO_BIG);
    return nullptr;
  }
  auto *grown = static_cast<char *>(realloc(buffer, total));
  if (!grown) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return nullptr;
  }
  // The header words are written in the header byte order, while the data is copied as it stands
  // and must already be in the target's order.
  bool ok = tov_io::with_byte_writer(
      header_big_endian(file),
      [&](auto &w) {
        w.put32(namesz);
        w.put32(static_cast<uint32_t>(data_size));
        w.put32(static_cast<uint32_t>(type));
        if (name) w.put_cstr(name);
        w.pad_to(4);
        w.put_bytes(data, static_cast<size_t>(data_size));
        w.pad_to(4);
        // The written length must equal the computed one, or part of the enlarged buffer would be
        // left unset.
        return w.ok() && w.position() == growth;
      },
      grown + old, static_cast<size_t>(growth));
  if (!ok) _tov_abort_internal_error("elf.c", 12000, "tov_elf_append_note");
  *size = static_cast<int>(total);
  return grown;
}

// Leaves the layout to the back end. Unlike the append function, this one frees the buffer on
// failure, so the caller must not use it after a null result.
char *tov_elf_write_prpsinfo_note(tov *file, char *buffer, int *size, const char *program_name,
                                  const char *arguments) {
  const elf_backend_data *backend = elf_backend_of(file);
  if (backend->write_core_note) {
    char *result = backend->write_core_note(file, buffer, size, 3, program_name, arguments);
    if (result) return result;
  }
  free(buffer);
  return nullptr;
}

// Follows the same ownership rule as the process-information writer: null means that the buffer is
// gone.
char *tov_elf_write_prstatus_note(tov *file, char *buffer, int *size, long pid, int signal,
                                  const void *registers) {
  const elf_backend_data *backend = elf_backend_of(file);
  if (backend->write_core_note) {
    // The hook takes different arguments for each note type, so their number and C types must
    // match what it expects for type 1: a long, an int and a pointer.
    char *result = backend->write_core_note(file, buffer, size, 1, pid, signal, registers);
    if (result) return result;
  }
  free(buffer);
  return nullptr;
}

// On null the buffer remains with the caller, as in the append function.
char *tov_elf_write_linux_prpsinfo32(tov *file, char *buffer, int *size,
                                     const elf_linux_process_info *info) {
  return write_linux_psinfo(file, buffer, size, info, false);
}

char *tov_elf_write_linux_prpsinfo64(tov *file, char *buffer, int *size,
                                     const elf_linux_process_info *info) {
  return write_linux_psinfo(file, buffer, size, info, true);
}

// Chooses the note by section name at run time; a null or unknown name gives null and leaves the
// buffer alone.
char *tov_elf_write_register_note(tov *file, char *buffer, int *size, const char *section_name,
                                  const void *data, int data_size) {
  return section_name ? write_register_named(file, buffer, size, section_name, data, data_size)
                      : nullptr;
}

// The reader turns this type back into ".note.linuxcore.file", whatever the owner.
char *tov_elf_write_file_note(tov *file, char *buffer, int *size, const void *data, int data_size) {
  return tov_elf_append_note(file, buffer, size, "CORE", 0x46494c45, data, data_size);
}

// Defines one exported function per register set, each with its section name fixed. The name must
// have a row in kRegisterNotes, or the function would always return null.
#define TOV_ELF_DEFINE_REGISTER_WRITER(kind, section)                                     \
  char *tov_elf_write_##kind##_note(tov *file, char *buffer, int *size, const void *data, \
                                    int data_size) {                                      \
    return write_register_named(file, buffer, size, section, data, data_size);            \
  }
TOV_ELF_DEFINE_REGISTER_WRITER(reg2, ".reg2")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_xfp, ".reg-xfp")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_xstate, ".reg-xstate")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_x86_segbases, ".reg-x86-segbases")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_vmx, ".reg-ppc-vmx")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_vsx, ".reg-ppc-vsx")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_tar, ".reg-ppc-tar")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_ppr, ".reg-ppc-ppr")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_dscr, ".reg-ppc-dscr")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_ebb, ".reg-ppc-ebb")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_pmu, ".reg-ppc-pmu")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_tm_cgpr, ".reg-ppc-tm-cgpr")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_tm_cfpr, ".reg-ppc-tm-cfpr")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_tm_cvmx, ".reg-ppc-tm-cvmx")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_tm_cvsx, ".reg-ppc-tm-cvsx")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_tm_spr, ".reg-ppc-tm-spr")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_tm_ctar, ".reg-ppc-tm-ctar")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_tm_cppr, ".reg-ppc-tm-cppr")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_ppc_tm_cdscr, ".reg-ppc-tm-cdscr")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_timer, ".reg-s390-timer")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_todcmp, ".reg-s390-todcmp")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_todpreg, ".reg-s390-todpreg")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_ctrs, ".reg-s390-ctrs")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_prefix, ".reg-s390-prefix")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_last_break, ".reg-s390-last-break")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_system_call, ".reg-s390-system-call")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_tdb, ".reg-s390-tdb")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_vxrs_low, ".reg-s390-vxrs-low")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_vxrs_high, ".reg-s390-vxrs-high")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_gs_cb, ".reg-s390-gs-cb")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_s390_gs_bc, ".reg-s390-gs-bc")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_arm_vfp, ".reg-arm-vfp")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_aarch_tls, ".reg-aarch-tls")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_aarch_hw_break, ".reg-aarch-hw-break")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_aarch_hw_watch, ".reg-aarch-hw-watch")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_aarch_sve, ".reg-aarch-sve")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_aarch_pauth, ".reg-aarch-pauth")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_aarch_mte, ".reg-aarch-mte")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_aarch_ssve, ".reg-aarch-ssve")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_aarch_za, ".reg-aarch-za")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_aarch_zt, ".reg-aarch-zt")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_arc_v2, ".reg-arc-v2")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_riscv_csr, ".reg-riscv-csr")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_loongarch_cpucfg, ".reg-loongarch-cpucfg")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_loongarch_lbt, ".reg-loongarch-lbt")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_loongarch_lsx, ".reg-loongarch-lsx")
TOV_ELF_DEFINE_REGISTER_WRITER(reg_loongarch_lasx, ".reg-loongarch-lasx")
TOV_ELF_DEFINE_REGISTER_WRITER(target_description, ".gdb-tdesc")
#undef TOV_ELF_DEFINE_REGISTER_WRITER
