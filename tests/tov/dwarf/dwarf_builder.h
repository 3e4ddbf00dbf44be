#pragma once
// Builds DWARF sections byte by byte for the reader's tests, and a file object whose
// sections are those bytes in memory.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/tov/file_fixture.h"
#include "tov/dwarf/dwarf2-internal.h"

namespace dwtest {

// Little-endian bytes.
struct Bytes {
  std::string s;
  Bytes &u8(uint64_t v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes &u16(uint64_t v) { return u8(v).u8(v >> 8); }
  Bytes &u32(uint64_t v) { return u16(v).u16(v >> 16); }
  Bytes &u64(uint64_t v) { return u32(v).u32(v >> 32); }
  Bytes &uleb(uint64_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      u8(v ? b | 0x80 : b);
    } while (v);
    return *this;
  }
  Bytes &sleb(int64_t v) {
    for (;;) {
      uint8_t b = v & 0x7f;
      v >>= 7;
      bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
      u8(done ? b : b | 0x80);
      if (done) return *this;
    }
  }
  Bytes &str(const std::string &t) {
    s += t;
    s.push_back('\0');
    return *this;
  }
  Bytes &raw(const std::string &t) {
    s += t;
    return *this;
  }
  size_t size() const { return s.size(); }
};

// An abbreviation: code, tag, children flag, (name, form[, implicit constant]) pairs.
struct Abbrev {
  uint64_t code;
  uint32_t tag;
  bool children;
  std::vector<std::vector<int64_t>> attrs;
};

inline std::string abbrev_table(const std::vector<Abbrev> &abbrevs) {
  Bytes b;
  for (const Abbrev &a : abbrevs) {
    b.uleb(a.code).uleb(a.tag).u8(a.children);
    for (const auto &p : a.attrs) {
      b.uleb(p[0]).uleb(p[1]);
      if (p[1] == DW_FORM_implicit_const) b.sleb(p[2]);
    }
    b.u8(0).u8(0);
  }
  b.u8(0);
  return b.s;
}

// A unit header (32-bit offsets, address size 4) around the entry bytes.
inline std::string unit(unsigned version, uint32_t abbrev_offset, const std::string &entries,
                        unsigned address_size = 4) {
  Bytes h;
  h.u16(version);
  if (version >= 5)
    h.u8(1).u8(address_size).u32(abbrev_offset);
  else
    h.u32(abbrev_offset).u8(address_size);
  Bytes u;
  u.u32(h.size() + entries.size()).raw(h.s).raw(entries);
  return u.s;
}

// A line program of the given version: the header up to the file table is made here;
// `tables` holds the directory and file tables as written, `program` the opcodes.
inline std::string line_program(unsigned version, const std::string &tables,
                                const std::string &program, int line_base = -5,
                                unsigned line_range = 14, unsigned opcode_base = 13) {
  static const uint8_t kLengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  Bytes after;  // from the minimum instruction length on
  after.u8(1);  // minimum instruction length
  if (version >= 4) after.u8(1);
  after.u8(1).u8(static_cast<uint8_t>(line_base)).u8(line_range).u8(opcode_base);
  for (unsigned i = 1; i < opcode_base; ++i) after.u8(i <= 12 ? kLengths[i - 1] : 0);
  after.raw(tables);
  Bytes h;
  h.u16(version);
  if (version >= 5) h.u8(4).u8(0);
  h.u32(after.size()).raw(after.s);
  Bytes l;
  l.u32(h.size() + program.size()).raw(h.s).raw(program);
  return l.s;
}

// DWARF 2 to 4 tables: directories, then files as (name, directory number).
inline std::string v4_tables(const std::vector<std::string> &dirs,
                             const std::vector<std::pair<std::string, unsigned>> &files) {
  Bytes b;
  for (const auto &d : dirs) b.str(d);
  b.u8(0);
  for (const auto &[name, dir] : files) b.str(name).uleb(dir).uleb(0).uleb(0);
  b.u8(0);
  return b.s;
}

// DWARF 5 tables: directories as strings, files as (string, directory index).
inline std::string v5_tables(const std::vector<std::string> &dirs,
                             const std::vector<std::pair<std::string, unsigned>> &files) {
  Bytes b;
  b.u8(1).uleb(1).uleb(DW_FORM_string).uleb(dirs.size());
  for (const auto &d : dirs) b.str(d);
  b.u8(2).uleb(1).uleb(DW_FORM_string).uleb(2).uleb(DW_FORM_udata).uleb(files.size());
  for (const auto &[name, dir] : files) b.str(name).uleb(dir);
  return b.s;
}

// Opcodes of a line program.
struct Program {
  Bytes b;
  Program &set_address(uint32_t a) {
    b.u8(0).uleb(5).u8(2).u32(a);
    return *this;
  }
  Program &end_sequence() {
    b.u8(0).uleb(1).u8(1);
    return *this;
  }
  Program &copy() {
    b.u8(1);
    return *this;
  }
  Program &advance_pc(uint64_t n) {
    b.u8(2).uleb(n);
    return *this;
  }
  Program &advance_line(int64_t n) {
    b.u8(3).sleb(n);
    return *this;
  }
  Program &set_file(uint64_t n) {
    b.u8(4).uleb(n);
    return *this;
  }
  Program &raw(const std::string &t) {
    b.raw(t);
    return *this;
  }
};

// A file object with no stream whose named sections hold the given bytes.
class Image {
 public:
  explicit Image(const std::map<std::string, std::string> &sections)
      : data_(sections), file_(tovtest::bare_file()) {
    file_->flags |= TOV_FILE_EXECUTABLE;
    for (auto &[name, bytes] : data_) {
      asection *s = tov_add_section_with_flags(file_.get(), name.c_str(),
                                               TOV_SF_FILE_DATA | TOV_SF_CONTENTS_IN_MEMORY);
      s->size = bytes.size();
      s->contents = reinterpret_cast<tov_byte *>(bytes.data());
    }
  }
  ~Image() { _tov_dwarf2_free_debug_info(file_.get(), &state_); }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  tov *file() { return file_.get(); }
  dwarf2_debug *state() { return state_; }
  dwarf2_debug **slot() { return &state_; }

  bool load() {
    return _tov_dwarf2_load_debug_info(file(), nullptr, dwarf_debug_section_names, nullptr, &state_,
                                       false);
  }
  // A code section at an address (not backed by data).
  asection *code(const char *name, tov_vma address, tov_size_type size) {
    asection *s =
        tov_add_section_with_flags(file_.get(), name, TOV_SF_CODE | TOV_SF_OCCUPIES_MEMORY);
    s->virtual_address = address;
    s->size = size;
    return s;
  }
  // The next unit of the main file (loading the sections first).
  comp_unit *next_unit() {
    if (!state_ && !load()) return nullptr;
    return stash_comp_unit(state_, &state_->main_file);
  }

 private:
  std::map<std::string, std::string> data_;  // destroyed after the file
  tovtest::FilePtr file_;
  dwarf2_debug *state_ = nullptr;
};

// Collects the reader's messages while alive.
class Messages {
 public:
  Messages() {
    previous_ = tov_install_error_hook(&Messages::hook);
    text().clear();
  }
  ~Messages() { tov_install_error_hook(previous_); }
  static std::string &text() {
    static std::string t;
    return t;
  }

 private:
  static void hook(const char *format, va_list ap) {
    char buffer[1024];
    vsnprintf(buffer, sizeof buffer, format, ap);
    text() += buffer;
    text() += "\n";
  }
  tov_error_handler_type previous_;
};

}  // namespace dwtest
