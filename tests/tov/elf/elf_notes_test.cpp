// ELF notes: core files written byte by byte by fixtures/readers/make_fixtures.py
// (FreeBSD and Linux-style notes), note buffers of every core owner handed to the walker
// directly, and the notes an object file keeps.

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "tests/common/run.h"
#include "tests/tov/elf/elf_fixture.h"
#include "tests/tov/message_fixture.h"
#include "tov/corefile.h"
#include "tov/elf/elf-notes.h"
#include "tov/elf/elf-properties.h"

using namespace elftest;

namespace {

using tovtest::messages;

// What a test expects of one section: its name, its size and where its contents lie in the file.
struct Sec {
  std::string name;
  tov_size_type size;
  file_ptr offset;
  bool operator==(const Sec &o) const {
    return name == o.name && size == o.size && offset == o.offset;
  }
};
// Lets a failed comparison of section lists print names, sizes and offsets in place of raw bytes.
std::ostream &operator<<(std::ostream &os, const Sec &s) {
  return os << "{" << s.name << ", " << s.size << ", " << s.offset << "}";
}

// The sections the notes made, in order (those the program headers made are left out).
std::vector<Sec> note_sections(tov *file) {
  std::vector<Sec> out;
  for (asection *s = file->sections; s; s = s->next) {
    std::string name = s->name;
    // This tests prefixes, so names such as ".note.netbsdcore.procinfo" stay in the list because
    // they begin with a dot.
    if (name.rfind("note", 0) == 0 || name.rfind("load", 0) == 0) continue;
    out.push_back({name, s->size, s->file_offset});
  }
  return out;
}

class Notes : public tovtest::MessageTest {};

// A status note here has 28 bytes before its registers, and 28 + 68 gives the 96 bytes of its
// descriptor. A register section is named after its thread, and the first of its kind also appears
// under the plain name. That is why ".reg" repeats the place of ".reg/101" and thread 102 adds no
// second ".reg".
TEST_F(Notes, FreeBsdCore) {
  FilePtr f = open_as(fixture("readers/freebsd.core"), TOV_FORMAT_CORE, "elf32-little");
  ASSERT_NE(f, nullptr);
  // The note segment starts at 0x74; each FreeBSD note has 20 bytes of header and name.
  const file_ptr n1 = 0x74 + 20, n2 = n1 + 96 + 20, n3 = n2 + 40 + 20, n4 = n3 + 96 + 20;
  // The note at n6 takes up 16 bytes in the file but its section has size 13, since the padding is
  // not part of the descriptor.
  const file_ptr n5 = n4 + 40 + 20, n6 = n5 + 112 + 20, n7 = n6 + 16 + 20;
  std::vector<Sec> want = {
      {".reg/101", 68, n1 + 28},
      {".reg", 68, n1 + 28},
      {".reg2/101", 40, n2},
      {".reg2", 40, n2},
      {".reg/102", 68, n3 + 28},
      {".reg2/102", 40, n4},
      {".thrmisc/102", 13, n6},
      {".thrmisc", 13, n6},
      // The vector after its 4-byte element size; the 2-byte one that follows makes none.
      {".auxv", 16, n7 + 4},
  };
  (void)n5;
  EXPECT_EQ(note_sections(f.get()), want);
  // The alignment is a power of two, so 2 means 4 bytes, the word size of a 32-bit file.
  EXPECT_EQ(tov_lookup_section(f.get(), ".auxv")->align_log2, 2u);
  // The first signal recorded is kept; the thread id is that of the last status note.
  EXPECT_EQ(tov_core_dump_signal(f.get()), 11);
  EXPECT_EQ(tov_core_dump_process_id(f.get()), 4242);
  EXPECT_STREQ(tov_core_dump_command(f.get()), "myprog -x arg");
  elf_core_info *core = elf_file_data_of(f.get())->core;
  EXPECT_EQ(core->lwpid, 102);
  EXPECT_STREQ(core->program, "myprog");
}

// In the 432-byte status layout the registers start at byte 356 and take the last 76 bytes. Notes
// after the second status belong to thread 302, so the file and VFP sections carry its number.
// Their plain names exist as well, since no earlier thread had such a section. The 260-byte note
// at i1 makes no section.
TEST_F(Notes, LinuxStyleCore) {
  FilePtr f = open_as(fixture("readers/linux.core"), TOV_FORMAT_CORE, "elf32-little");
  ASSERT_NE(f, nullptr);
  // "CORE" and "LINUX" notes have 20 bytes of header and padded name; the segment starts
  // at 0x54.
  const file_ptr s1 = 0x54 + 20, f1 = s1 + 432 + 20, s2 = f1 + 24 + 20, i1 = s2 + 432 + 20;
  const file_ptr a1 = i1 + 260 + 20, nf = a1 + 32 + 20, v1 = nf + 12 + 20;
  std::vector<Sec> want = {
      {".reg/301", 76, s1 + 356},
      {".reg", 76, s1 + 356},
      {".reg2/301", 24, f1},
      {".reg2", 24, f1},
      {".reg/302", 76, s2 + 356},
      {".auxv", 32, a1},
      {".note.linuxcore.file/302", 9, nf},
      {".note.linuxcore.file", 9, nf},
      {".reg-arm-vfp/302", 20, v1},
      {".reg-arm-vfp", 20, v1},
  };
  EXPECT_EQ(note_sections(f.get()), want);
  EXPECT_EQ(tov_core_dump_signal(f.get()), 6);
  EXPECT_EQ(tov_core_dump_process_id(f.get()), 300);
  EXPECT_STREQ(tov_core_dump_command(f.get()), "daemon --foreground");
  EXPECT_STREQ(elf_file_data_of(f.get())->core->program, "daemon");
  ASSERT_NE(f->build_id, nullptr);
  ASSERT_EQ(f->build_id->size, 20u);
  // The fixture's build-id is the bytes 0 to 19 in order, so a shifted or cut copy would show
  // here.
  for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(f->build_id->data[i], i);
}

TEST_F(Notes, StrayBytesAfterTheNotesFailTheCore) {
  EXPECT_EQ(open_as(fixture("readers/bad-notes.core"), TOV_FORMAT_CORE, "elf32-little"), nullptr);
}

// A bare core file of the generic little-endian vector, for note buffers made here.
struct BareCore {
  tov *file;
  // Sets up by hand what opening a file would do, so the walker can run without a file on disk.
  // The format decides whether core or object data is created, and core() is meant for the core
  // format only.
  explicit BareCore(tov_format format = TOV_FORMAT_CORE) {
    file = _tov_new_file_object();
    file->target = &elf32_little_target;
    file->access_mode = TOV_ACCESS_READ;
    file->format = format;
    tov_set_filename(file, "core");
    EXPECT_TRUE(format == TOV_FORMAT_CORE ? tov_elf_make_core_data(file)
                                          : tov_elf_make_object_data(file));
  }
  ~BareCore() { tov_close(file); }
  elf_core_info *core() { return elf_file_data_of(file)->core; }
  // Keeps the bytes in a member, so they stay in place after the call until the next walk or the
  // end of the object. The offset is the file position that the first byte is taken to have, so an
  // expected section offset is 0x1000 plus the position in the buffer.
  bool walk(std::string notes, tov_size_type align = 4, file_ptr offset = 0x1000) {
    buffer = notes;
    return _tov_elf_parse_notes(file, buffer.data(), buffer.size(), offset, align);
  }
  std::string buffer;
};

std::string u32le(uint32_t v) {
  return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
// Builds one note: name size, descriptor size, type, name, descriptor. The recorded sizes leave
// out the padding, and the name size counts the closing NUL if there is one. For "CORE" with 6
// bytes, 12 + 5 = 17 is padded to 20, where the descriptor starts, and 26 is padded to 28. The
// alignment must not be 0, as it is used as a divisor.
std::string note(const std::string &name, uint32_t type, const std::string &desc,
                 unsigned align = 4, bool nul = true) {
  std::string n = name + (nul ? std::string(1, '\0') : "");
  std::string out = u32le(n.size()) + u32le(desc.size()) + u32le(type) + n;
  while (out.size() % align) out += '\0';
  out += desc;
  while (out.size() % align) out += '\0';
  return out;
}
// Makes a block of zeros and writes the given fields over it. A field has to fit inside the block,
// or the string grows and the note gets another size than the test states.
std::string bytes_at(size_t size, std::initializer_list<std::pair<size_t, std::string>> fields) {
  std::string d(size, '\0');
  for (const auto &[at, v] : fields) d.replace(at, v.size(), v);
  return d;
}

TEST_F(Notes, AlignmentsOfTheWalk) {
  // The note is laid out for 4 bytes each time; only the alignment handed to the walker changes,
  // and values below 4 must still find the note.
  for (tov_size_type align : {0, 1, 2, 4}) {
    BareCore c;
    EXPECT_TRUE(c.walk(note("CORE", 2, "abcdef"), align)) << align;
    EXPECT_NE(tov_lookup_section(c.file, ".reg2"), nullptr) << align;
  }
  BareCore eight;
  EXPECT_TRUE(eight.walk(note("CORE", 2, "abcdef", 8), 8));
  asection *s = tov_lookup_section(eight.file, ".reg2");
  ASSERT_NE(s, nullptr);
  // With 8-byte alignment the 12-byte header and 5-byte name are padded from 17 to 24, not to 20.
  EXPECT_EQ(s->file_offset, 0x1000 + 24);
  BareCore sixteen;
  // An alignment of 16 is refused before any section is made, even though the note itself is well
  // formed.
  EXPECT_FALSE(sixteen.walk(note("CORE", 2, "abcdef"), 16));
  EXPECT_EQ(sixteen.file->sections, nullptr);
}

TEST_F(Notes, MalformedBuffers) {
  // A note header takes 12 bytes, so 1 to 11 bytes cannot hold another one. The walk reports
  // failure, but the section of the note before them remains.
  for (size_t stray = 1; stray <= 11; ++stray) {
    BareCore c;
    EXPECT_FALSE(c.walk(note("CORE", 2, "abcdef") + std::string(stray, '\1'))) << stray;
    EXPECT_NE(tov_lookup_section(c.file, ".reg2"), nullptr) << "the complete note was handled";
  }
  struct Case {
    const char *what;
    std::string buffer;
  };
  // In the second case the descriptor starts at 20 and claims 6 bytes, but the buffer ends at 22.
  // In the third, 20 + 0xfffffff0 would wrap to 4 in 32 bits and seem to fit the 20-byte buffer,
  // so the bounds check has to hold without that wrap.
  const Case kCases[] = {
      {"name past the buffer", u32le(100) + u32le(0) + u32le(1) + "CORE"},
      {"descriptor past the buffer", note("CORE", 2, "abcdef").substr(0, 22)},
      {"descriptor size near 2^32",
       u32le(5) + u32le(0xfffffff0) + u32le(2) + "CORE" + std::string(4, '\0')},
  };
  for (const Case &c : kCases) {
    BareCore core;
    EXPECT_FALSE(core.walk(c.buffer)) << c.what;
    EXPECT_EQ(core.file->sections, nullptr) << c.what;
  }
}

TEST_F(Notes, ThreadsNameTheirSections) {
  BareCore c;
  // NT_PRSTATUS in the 432-byte layout for threads 7 and 8.
  auto status = [](uint32_t lwpid) {
    // The signal is a two-byte field at 136, here 11, and the thread number that names the section
    // is at 308. The explicit length keeps the zero byte in the string.
    return bytes_at(432, {{136, std::string("\x0b\x00", 2)}, {216, u32le(5)}, {308, u32le(lwpid)}});
  };
  ASSERT_TRUE(c.walk(note("CORE", 1, status(7)) + note("CORE", 1, status(8))));
  // The second note begins 452 bytes in, after 20 bytes of header and name and a 432-byte
  // descriptor. Thread 8 gets no plain ".reg", because thread 7 already made it.
  std::vector<Sec> want = {{".reg/7", 76, 0x1000 + 20 + 356},
                           {".reg", 76, 0x1000 + 20 + 356},
                           {".reg/8", 76, 0x1000 + 452 + 20 + 356}};
  EXPECT_EQ(note_sections(c.file), want);
  EXPECT_EQ(c.core()->signal, 11);
  // A status note of a size no layout has goes to the generic reader alone.
  BareCore other;
  // An unknown size is no error: the walk succeeds and simply adds no section.
  ASSERT_TRUE(other.walk(note("CORE", 1, std::string(148, '\0'))));
  EXPECT_EQ(other.file->sections, nullptr);
}

// Each row is walked in a core of its own, so no thread number, signal or section carries over to
// the next. Descriptor offsets follow from the owner's name: "QNX" with its NUL gives 12 + 4 = 16,
// and "NetBSD-CORE@42" gives 12 + 15 = 27, padded to 28.
TEST_F(Notes, OwnersAndTheirLayouts) {
  struct Case {
    const char *what;
    std::string notes;
    // Tells malformed notes from ones that are merely passed over. A vector shorter than its skip
    // or an unexpected owner name still succeeds without sections, while a bad version or an empty
    // build-id fails the walk.
    bool ok;
    std::vector<Sec> sections;
    // Zero here means that the notes did not record the value, and a null command that none was
    // found.
    int32_t signal, pid, lwpid;
    const char *command;
  };
  const file_ptr base = 0x1000;
  // The QNX row depends on its order: the register note carries no thread number, so it takes 3
  // from the status note before it. Its descriptor lies at 32 + 16, since the first note is 16
  // bytes of header and name plus 16 of descriptor.
  const Case kCases[] = {
      {"NetBSD thread from the name",
       note("NetBSD-CORE@42", 24, "lwp-status"),
       true,
       {{".note.netbsdcore.lwpstatus/42", 10, base + 28},
        {".note.netbsdcore.lwpstatus", 10, base + 28}},
       0,
       0,
       42,
       nullptr},
      {"NetBSD process information",
       note("NetBSD-CORE", 1, bytes_at(156, {{8, u32le(9)}, {80, u32le(77)}, {124, "netcmd"}})),
       true,
       {{".note.netbsdcore.procinfo/77", 156, base + 24},
        {".note.netbsdcore.procinfo", 156, base + 24}},
       9,
       77,
       0,
       "netcmd"},
      {"NetBSD process information too short",
       note("NetBSD-CORE", 1, std::string(155, '\0')),
       false,
       {},
       0,
       0,
       0,
       nullptr},
      {"NetBSD auxiliary vector",
       note("NetBSD-CORE", 2, "skipAUXV"),
       true,
       {{".auxv", 4, base + 28}},
       0,
       0,
       0,
       nullptr},
      {"NetBSD auxiliary vector shorter than its skip",
       note("NetBSD-CORE", 2, "ab"),
       true,
       {},
       0,
       0,
       0,
       nullptr},
      {"NetBSD registers of another machine",
       note("NetBSD-CORE@3", 33, "regs"),
       true,
       {{".reg/3", 4, base + 28}, {".reg", 4, base + 28}},
       0,
       0,
       3,
       nullptr},
      {"FreeBSD auxiliary vector shorter than its skip",
       note("FreeBSD", 16, "ab"),
       true,
       {},
       0,
       0,
       0,
       nullptr},
      {"FreeBSD status with a bad version",
       note("FreeBSD", 1, bytes_at(100, {{0, u32le(2)}})),
       false,
       {},
       0,
       0,
       0,
       nullptr},
      {"FreeBSD status with registers past the note",
       note("FreeBSD", 1, bytes_at(40, {{0, u32le(1)}, {8, u32le(68)}})),
       false,
       {},
       0,
       0,
       0,
       nullptr},
      {"OpenBSD process information",
       note("OpenBSD", 10, bytes_at(104, {{8, u32le(4)}, {32, u32le(55)}, {72, "obsdcmd"}})),
       true,
       {},
       4,
       55,
       0,
       "obsdcmd"},
      {"OpenBSD cookie",
       note("OpenBSD", 23, "cookie"),
       true,
       {{".wcookie", 6, base + 20}},
       0,
       0,
       0,
       nullptr},
      {"QNX status then registers",
       note("QNX", 8,
            bytes_at(16, {{0, u32le(12)}, {4, u32le(3)}, {14, std::string("\x06\x00", 2)}})) +
           note("QNX", 9, "qnxregs"),
       true,
       {{".qnx_core_status/3", 16, base + 16},
        {".qnx_core_status", 16, base + 16},
        {".reg/3", 7, base + 32 + 16},
        {".reg", 7, base + 32 + 16}},
       6,
       12,
       3,
       nullptr},
      {"SPU context",
       note("SPU/7/regs", 1, "spu"),
       true,
       {{"SPU/7/regs", 3, base + 24}},
       0,
       0,
       0,
       nullptr},
      {"COREDUMP is read as CORE",
       note("COREDUMP", 2, "fp"),
       true,
       {{".reg2/0", 2, base + 24}, {".reg2", 2, base + 24}},
       0,
       0,
       0,
       nullptr},
      {"GNU build-id of size 0", note("GNU", 3, ""), false, {}, 0, 0, 0, nullptr},
      {"GDB target description",
       note("GDB", 0xff000000, "<xml/>"),
       true,
       {{".gdb-tdesc/0", 6, base + 16}, {".gdb-tdesc", 6, base + 16}},
       0,
       0,
       0,
       nullptr},
      {"LINUX name required", note("LINUX2", 0x400, "vfp"), true, {}, 0, 0, 0, nullptr},
      {"win32 thread",
       note("win32", 18, bytes_at(16, {{0, u32le(2)}, {4, u32le(9)}, {8, u32le(1)}})),
       true,
       {{".reg/9", 4, base + 20 + 12}, {".reg", 4, base + 20 + 12}},
       0,
       0,
       0,
       nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    BareCore core;
    EXPECT_EQ(core.walk(c.notes), c.ok);
    EXPECT_EQ(note_sections(core.file), c.sections);
    EXPECT_EQ(core.core()->signal, c.signal);
    EXPECT_EQ(core.core()->pid, c.pid);
    EXPECT_EQ(core.core()->lwpid, c.lwpid);
    if (c.command)
      EXPECT_STREQ(core.core()->command, c.command);
    else
      EXPECT_EQ(core.core()->command, nullptr);
  }
}

// Short win32 notes are reported through a message and do not fail the walk.
TEST_F(Notes, Win32ModuleTooSmallForItsName) {
  BareCore c;
  // The descriptor claims a name of 100 bytes but has only 16 bytes in total. The module section
  // is still created from the address 0x400000, with size and offset left at 0.
  std::string desc = bytes_at(16, {{0, u32le(3)}, {4, u32le(0x400000)}, {8, u32le(100)}});
  ASSERT_TRUE(c.walk(note("win32", 18, desc)));
  std::vector<Sec> want = {{".module/00400000", 0, 0}};
  EXPECT_EQ(note_sections(c.file), want);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(
      messages[0],
      "core: win32pstatus NOTE_INFO_MODULE of size 16 is too small to contain a name of size 100");
  // Dropping the first message lets the count below cover only the second core.
  messages.clear();
  BareCore small;
  ASSERT_TRUE(small.walk(note("win32", 18, bytes_at(8, {{0, u32le(1)}}))));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            "core: warning: win32pstatus NOTE_INFO_PROCESS of size 8 bytes is too small");
}

TEST_F(Notes, ObjectFilesKeepBuildIdPropertiesAndProbes) {
  BareCore o(TOV_FORMAT_OBJECT);
  // One property: its type, the size of its data, which is 4, and the value 0x4000 that is read
  // back below.
  std::string props = u32le(1) + u32le(4) + u32le(0x4000);
  ASSERT_TRUE(o.walk(note("GNU", 3, "\x01\x02\x03\x04") + note("stapsdt", 3, "probe-1") +
                     note("stapsdt", 3, "probe-2") + note("GNU", 5, props) +
                     note("CORE", 1, std::string(432, '\0'))));
  ASSERT_NE(o.file->build_id, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(o.file->build_id->data), o.file->build_id->size),
            "\x01\x02\x03\x04");
  sdt_note *sdt = elf_file_data_of(o.file)->sdt_notes;
  ASSERT_TRUE(sdt && sdt->next);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(sdt->data), sdt->size),
            "probe-2");  // newest first
  EXPECT_EQ(std::string(reinterpret_cast<char *>(sdt->next->data), sdt->next->size), "probe-1");
  elf_property_list *p = elf_file_data_of(o.file)->properties;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->property.value, 0x4000u);
  EXPECT_EQ(o.file->sections, nullptr);  // core notes mean nothing in an object file
  // An empty build-id fails the walk for an object file just as it does for a core.
  BareCore empty(TOV_FORMAT_OBJECT);
  EXPECT_FALSE(empty.walk(note("GNU", 3, "")));
}

// A relocatable ELF32 ARM object holding one note section, `notes`, and its name table.
std::string object_with_notes(const std::string &notes) {
  // The length is given because the table starts with a NUL, at which a plain literal would end.
  // The names start at 1 and 20, the values passed to the section headers below.
  const std::string names = std::string("\0.note.gnu.build-id\0.shstrtab\0", 31);
  // Reserves the 52-byte ELF header as zeros. Its fields are filled in later, once the contents
  // are in place and the offset of the section headers is known.
  std::string b(52, '\0');
  b.replace(0, 7,
            "\x7f"
            "ELF\x01\x01\x01");
  const uint32_t note_at = 52;
  const uint32_t names_at = note_at + static_cast<uint32_t>(notes.size());
  b += notes + names;
  while (b.size() % 4) b += '\0';
  // The section headers follow the contents at the next multiple of 4. With 76 bytes of notes, 52
  // + 76 + 31 = 159 is rounded up to 160.
  const uint32_t shoff = static_cast<uint32_t>(b.size());
  le::put(b, 16, 2, ET_REL);
  le::put(b, 18, 2, 40);  // EM_ARM
  le::put(b, 20, 4, 1);
  le::put(b, 32, 4, shoff);
  le::put(b, 36, 4, 0x05000000);
  le::put(b, 40, 2, 52);
  le::put(b, 46, 2, 40);
  // Three section headers of 40 bytes each, with number 2 as the name table. Both values must
  // match the header calls below and their order.
  le::put(b, 48, 2, 3);
  le::put(b, 50, 2, 2);
  // Appends one section header of ten 32-bit words. Address, link, info and entry size stay 0.
  auto header = [&](uint32_t name, uint32_t type, uint32_t flags, uint32_t offset, uint32_t size,
                    uint32_t align) {
    b += u32le(name) + u32le(type) + u32le(flags) + u32le(0) + u32le(offset) + u32le(size) +
         u32le(0) + u32le(0) + u32le(align) + u32le(0);
  };
  header(0, 0, 0, 0, 0, 0);
  header(1, SHT_NOTE, SHF_ALLOC, note_at, static_cast<uint32_t>(notes.size()), 4);
  header(20, SHT_STRTAB, 0, names_at, static_cast<uint32_t>(names.size()), 1);
  return b;
}

// The sizes lie on both sides of 256 bytes and well above it, and each must give the same build-id
// and probes, so the result cannot depend on how large the section is.
TEST_F(Notes, ObjectNoteSectionsOfEverySizeAreRead) {
  struct Case {
    const char *what;
    std::string notes;
  };
  const std::string id = note("GNU", 3, "\x01\x02\x03\x04");
  const std::string probes = note("stapsdt", 3, "probe-1") + note("stapsdt", 3, "probe-2");
  // The notes filled up to `size` bytes by one more note of an unknown type.
  auto sized = [&](size_t size) {
    std::string base = id + probes;
    // The 16 bytes subtracted are the filler's header and padded name. The id takes 20 bytes and
    // the probes 28 each, 76 together, so 252 leaves 252 - 76 - 16 = 160 for the descriptor. The
    // size must be a multiple of 4 and at least 92, or padding or an underflow would spoil it.
    return base + note("GNU", 0x77, std::string(size - base.size() - 16, 'x'));
  };
  const Case cases[] = {
      {"a few dozen bytes", id + probes}, {"just under 256 bytes", sized(252)},
      {"exactly 256 bytes", sized(256)},  {"just over 256 bytes", sized(260)},
      {"a few kilobytes", sized(4096)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = testrun::write_file(testrun::scratch_dir("elf-object-notes") + "/o",
                                           object_with_notes(c.notes));
    // Emptied for each case, so the check after opening speaks only for this file.
    messages.clear();
    FilePtr f = open_as(path, TOV_FORMAT_OBJECT, "elf32-littlearm");
    ASSERT_TRUE(f) << tov_error_message(tov_get_error());
    EXPECT_TRUE(messages.empty());
    asection *s = tov_lookup_section(f.get(), ".note.gnu.build-id");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size, c.notes.size());
    ASSERT_NE(f->build_id, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f->build_id->data), f->build_id->size),
              "\x01\x02\x03\x04");
    sdt_note *sdt = elf_file_data_of(f.get())->sdt_notes;
    // Both probes must be present before their data is read, and the list runs from the newest to
    // the oldest.
    ASSERT_TRUE(sdt && sdt->next);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sdt->data), sdt->size), "probe-2");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sdt->next->data), sdt->next->size), "probe-1");
  }
}

}  // namespace
