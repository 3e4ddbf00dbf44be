// tov_link's ELF links that write their output through the final link of the test back
// end: a static freestanding program that runs under qemu-arm-static, compared in meaning
// with ld.lld's link of the same objects (defined globals, call targets, data pointers);
// a relocatable link compared with ld.lld -r (symbols and relocations); and the test back
// end's relocation table, one fixture per relocation kind, read back with the library;
// the same links through the comparison harness; and a PIE that runs against a versioned
// shared library of ours and the C library.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tov/link/compare/compare.h"
#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tests/tov/link/tov_link_layout.h"
#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elf-symbols.h"
#include "tov/reloc.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

std::string fixture(const std::string &name) { return std::string(FINAL_FIXTURES) + "/" + name; }

std::string scratch(const std::string &name) {
  return std::string(TOV_TEST_DATA_DIR) + "/" + name + "." + std::to_string(getpid());
}

struct run_result {
  int status;
  std::string err;
};

run_result run_command(const std::string &command) {
  std::string err_path = scratch("final.err");
  int raw = system((command + " 2>" + err_path).c_str());
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(err_path.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

run_result link(const std::string &args) {
  return run_command(std::string(TOV_LINK_PATH) + " --target elf32-testarm " + args);
}

const char *const kProgram[] = {"fstart.o", "fmain.o", "fthumb.o", "fdata.o"};

std::string program_inputs() {
  std::string s;
  for (const char *f : kProgram) s += " " + fixture(f);
  return s;
}

// A linked file read back with the library: its symbols and the bytes at an address.
class Image {
 public:
  explicit Image(const std::string &path) {
    file_ = tov_open_for_reading(path.c_str(), "elf32-littlearm");
    if (!file_ || !tov_recognize_format(file_, TOV_FORMAT_OBJECT)) return;
    long size = file_->target->symbol_array_size(file_);
    if (size <= 0) return;
    symbols_.resize(static_cast<size_t>(size) / sizeof(asymbol *) + 1);
    long n = file_->target->read_symbols(file_, symbols_.data());
    symbols_.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ~Image() {
    if (file_) tov_close(file_);
  }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  bool ok() const { return file_ && !symbols_.empty(); }
  tov *file() const { return file_; }
  const std::vector<asymbol *> &symbols() const { return symbols_; }

  static const Elf_Internal_Sym &elf(const asymbol *s) {
    return reinterpret_cast<const elf_symbol *>(s)->internal;
  }
  static bool thumb(const asymbol *s) {
    return elf_symbol_target_internal(const_cast<Elf_Internal_Sym &>(elf(s))) == TARGET_STATE_THUMB;
  }
  static bool defined(const asymbol *s) { return s->section && s->section != &tov_und_section; }
  static tov_vma address(const asymbol *s) {
    return s->value + (tov_is_static_section(s->section) ? 0 : s->section->virtual_address);
  }

  const asymbol *find(const std::string &name) const {
    for (const asymbol *s : symbols_)
      if (s->name == name && defined(s)) return s;
    return nullptr;
  }
  // The function (or object) that starts at an address: its name, or "".
  std::string named_at(tov_vma address, bool functions) const {
    for (const asymbol *s : symbols_) {
      if (!defined(s) || !(s->flags & (functions ? TOV_SYM_FUNCTION : TOV_SYM_OBJECT))) continue;
      if (Image::address(s) == address) return s->name;
    }
    return "";
  }
  bool bytes(tov_vma address, tov_byte *out, unsigned n) const {
    for (asection *s = file_->sections; s; s = s->next) {
      if (!(s->flags & TOV_SF_FILE_DATA) || !(s->flags & TOV_SF_OCCUPIES_MEMORY)) continue;
      if (address < s->virtual_address || address + n > s->virtual_address + s->size) continue;
      return tov_get_section_contents(file_, s, out,
                                      static_cast<file_ptr>(address - s->virtual_address), n);
    }
    return false;
  }
  uint32_t word(tov_vma address) const {
    tov_byte b[4] = {};
    if (!bytes(address, b, 4)) return 0xdeadbeef;
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  uint16_t half(tov_vma address) const {
    tov_byte b[2] = {};
    if (!bytes(address, b, 2)) return 0xdead;
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }

 private:
  tov *file_ = nullptr;
  std::vector<asymbol *> symbols_;
};

int64_t sign_extend(uint64_t v, unsigned bits) {
  const uint64_t m = uint64_t{1} << (bits - 1);
  v &= (m << 1) - 1;
  return static_cast<int64_t>((v ^ m) - m);
}

// Decoders of the branch instructions: the target of the ARM B/BL/BLX at `at`, with bit
// 0 set for a target in Thumb state; all ones for another instruction.
constexpr tov_vma kNoBranch = ~tov_vma{0};
tov_vma arm_branch_target(const Image &img, tov_vma at) {
  const uint32_t w = img.word(at);
  if ((w >> 28) == 0xf && ((w >> 25) & 7) == 5)  // BLX: H is bit 24
    return (at + 8 + static_cast<tov_vma>(sign_extend((w & 0xffffff) << 2, 26)) + ((w >> 23) & 2)) |
           1;
  if ((w >> 28) != 0xf && ((w >> 25) & 7) == 5)
    return at + 8 + static_cast<tov_vma>(sign_extend((w & 0xffffff) << 2, 26));
  return kNoBranch;
}
tov_vma thumb_branch_target(const Image &img, tov_vma at) {
  const uint16_t hi = img.half(at), lo = img.half(at + 2);
  if ((hi & 0xf800) != 0xf000 || (lo & 0x8000) == 0) return kNoBranch;
  const uint32_t s = (hi >> 10) & 1, j1 = (lo >> 13) & 1, j2 = (lo >> 11) & 1;
  const uint32_t v =
      s << 24 | (!(j1 ^ s)) << 23 | (!(j2 ^ s)) << 22 | (hi & 0x3ffu) << 12 | (lo & 0x7ffu) << 1;
  const int64_t offset = sign_extend(v, 25);
  const unsigned kind = lo & 0x5000;
  if (kind == 0x5000) return (at + 4 + static_cast<tov_vma>(offset)) | 1;                // BL
  if (kind == 0x4000) return (((at + 4) & ~tov_vma{3}) + static_cast<tov_vma>(offset));  // BLX
  if (kind == 0x1000) return (at + 4 + static_cast<tov_vma>(offset)) | 1;                // B.W
  return kNoBranch;
}

// "caller -> callee" for every branch of every function to the start of a function
// (with its state), as a sorted list.
std::vector<std::string> call_targets(const Image &img) {
  std::vector<std::string> calls;
  for (const asymbol *s : img.symbols()) {
    if (!Image::defined(s) || !(s->flags & TOV_SYM_FUNCTION)) continue;
    const tov_vma start = Image::address(s), size = Image::elf(s).st_size;
    const bool thumb = Image::thumb(s);
    for (tov_vma at = start; at + 4 <= start + size; at += thumb ? 2 : 4) {
      const tov_vma t = thumb ? thumb_branch_target(img, at) : arm_branch_target(img, at);
      if (t == kNoBranch) continue;
      const std::string callee = img.named_at(t & ~tov_vma{1}, true);
      if (callee.empty()) continue;
      const asymbol *c = img.find(callee);
      if (!c || Image::thumb(c) != ((t & 1) != 0)) {
        calls.push_back(std::string(s->name) + " -> " + callee + " in the wrong state");
        continue;
      }
      calls.push_back(std::string(s->name) + " -> " + callee);
      if (thumb) at += 2;
    }
  }
  std::sort(calls.begin(), calls.end());
  return calls;
}

// "name binding type size" of every defined global.
std::vector<std::string> defined_globals(const Image &img) {
  std::vector<std::string> out;
  for (const asymbol *s : img.symbols()) {
    if (!Image::defined(s) || !(s->flags & (TOV_SYM_GLOBAL | TOV_SYM_WEAK))) continue;
    const Elf_Internal_Sym &e = Image::elf(s);
    out.push_back(std::string(s->name) + " " + std::to_string(elf_st_bind(e.st_info)) + " " +
                  std::to_string(elf_st_type(e.st_info)) + " " + std::to_string(e.st_size));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "pointer -> what it points at" for every global data object of one word: a function by
// name (and state), a data object by name, else the eight bytes it points at.
std::vector<std::string> data_pointers(const Image &img) {
  std::vector<std::string> out;
  for (const asymbol *s : img.symbols()) {
    if (!Image::defined(s) || !(s->flags & TOV_SYM_OBJECT) || Image::elf(s).st_size != 4 ||
        !(s->flags & TOV_SYM_GLOBAL))
      continue;
    const uint32_t v = img.word(Image::address(s));
    std::string what = img.named_at(v & ~1u, true);
    if (!what.empty()) {
      what += (v & 1) ? " (thumb)" : " (arm)";
    } else if (!(what = img.named_at(v, false)).empty()) {
      what += " (data)";
    } else {
      tov_byte b[8] = {};
      if (!img.bytes(v, b, 8)) continue;  // not a pointer
      char hex[32];
      snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4],
               b[5], b[6], b[7]);
      what = hex;
    }
    out.push_back(std::string(s->name) + " -> " + what);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

TEST(TovLinkFinal, StaticProgramRunsAndExitsWithItsStatus) {
  const std::string out = scratch("prog.tov");
  auto r = link("-static -o " + out + program_inputs());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || !exists(qemu)) {
    unlink(out.c_str());
    GTEST_SKIP() << "qemu-arm-static is not installed: the program is linked but not run";
  }
  auto ours = run_command(qemu + " " + out);
  auto lld = run_command(qemu + " " + fixture("prog.lld"));
  EXPECT_EQ(ours.status, 24) << ours.err;  // the value main computes
  EXPECT_EQ(lld.status, 24);
  unlink(out.c_str());
}

TEST(TovLinkFinal, ProgramFromObjectsAndAnArchiveRunsAfterGarbageCollection) {
  const std::string out = scratch("prog-gc.tov");
  auto r = link("-static --gc-sections -o " + out + " " + fixture("fstart.o") + " " +
                fixture("fmain.o") + " " + fixture("libfinal.a"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || !exists(qemu)) {
    unlink(out.c_str());
    GTEST_SKIP() << "qemu-arm-static is not installed: the program is linked but not run";
  }
  EXPECT_EQ(run_command(qemu + " " + out).status, 24);
  unlink(out.c_str());
}

TEST(TovLinkFinal, StaticProgramMeansWhatLldsDoes) {
  const std::string out = scratch("prog-meaning.tov");
  auto r = link("-static -o " + out + program_inputs());
  ASSERT_EQ(r.status, 0) << r.err;
  Image ours(out), lld(fixture("prog.lld"));
  ASSERT_TRUE(ours.ok());
  ASSERT_TRUE(lld.ok());
  EXPECT_EQ(defined_globals(ours), defined_globals(lld));
  auto calls = call_targets(ours);
  EXPECT_EQ(calls, call_targets(lld));
  // The interworking calls are there: ARM main into Thumb, Thumb back into ARM.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "main -> twice_thumb"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "twice_thumb -> add_arm"), calls.end());
  EXPECT_EQ(data_pointers(ours), data_pointers(lld));
  EXPECT_EQ(data_pointers(ours).size(), 3u);  // counter_ptr, callback, message_ptr
  // The entry point is _start.
  const asymbol *start = ours.find("_start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(ours.file()->start_address, Image::address(start));
  unlink(out.c_str());
}

// The relocatable link: "name binding type defined" of every symbol but section and file
// symbols, and "section type symbol offset" of every relocation, as multisets.
std::vector<std::string> symbol_set(const Image &img) {
  std::vector<std::string> out;
  for (const asymbol *s : img.symbols()) {
    const Elf_Internal_Sym &e = Image::elf(s);
    if (elf_st_type(e.st_info) == STT_SECTION || elf_st_type(e.st_info) == STT_FILE) continue;
    out.push_back(std::string(s->name) + " " + std::to_string(elf_st_bind(e.st_info)) + " " +
                  std::to_string(elf_st_type(e.st_info)) + (Image::defined(s) ? " def" : " und"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> relocation_set(const Image &img) {
  std::vector<std::string> out;
  tov *f = img.file();
  std::vector<asymbol *> syms(img.symbols());
  syms.push_back(nullptr);
  for (asection *s = f->sections; s; s = s->next) {
    long size = tov_reloc_array_size(f, s);
    if (size <= 0) continue;
    std::vector<arelent *> relocs(static_cast<size_t>(size) / sizeof(arelent *) + 1);
    long n = tov_read_relocs(f, s, relocs.data(), syms.data());
    for (long i = 0; i < n; ++i) {
      const arelent *r = relocs[static_cast<size_t>(i)];
      const asymbol *sym = r->symbol_slot ? *r->symbol_slot : nullptr;
      char offset[24];
      snprintf(offset, sizeof offset, "%llx", static_cast<unsigned long long>(r->address));
      out.push_back(std::string(s->name) + " " + (r->howto ? r->howto->name : "?") + " " +
                    (sym && sym->name ? sym->name : "-") + " " + offset);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TovLinkFinal, RelocatableLinkKeepsLldsSymbolsAndRelocations) {
  const std::string out = scratch("prog-r.o");
  auto r = link("-r -o " + out + program_inputs());
  ASSERT_EQ(r.status, 0) << r.err;
  Image ours(out), lld(fixture("prog-r.lld.o"));
  ASSERT_TRUE(ours.ok());
  ASSERT_TRUE(lld.ok());
  EXPECT_EQ(symbol_set(ours), symbol_set(lld));
  auto relocs = relocation_set(ours);
  EXPECT_EQ(relocs, relocation_set(lld));
  EXPECT_GT(relocs.size(), 10u);
  // The relocatable output links again into the same program.
  const std::string exe = scratch("prog-r.exe");
  auto again = link("-static -o " + exe + " " + out);
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string qemu = QEMU_ARM_PATH;
  if (!qemu.empty() && exists(qemu)) EXPECT_EQ(run_command(qemu + " " + exe).status, 24);
  unlink(out.c_str());
  unlink(exe.c_str());
}

// One relocation kind: its fixture and what the field at `place` must say about
// `target`, read back from the linked image.
enum class Field { unchanged, word, relative_word, prel31, branch, movw, movt, movw_rel, movt_rel };
struct reloc_case {
  const char *kind;
  Field field;
  const char *target;  // "target" (ARM) or "thumb_target"
  int64_t addend;
  uint32_t unchanged_value;  // for Field::unchanged: the instruction left alone
  bool thumb_place;
};

const reloc_case kRelocCases[] = {
    {"none", Field::unchanged, "target", 0, 0xe320f000, false},  // nop
    {"v4bx", Field::unchanged, "target", 0, 0xe12fff1e, false},  // bx lr
    {"abs32", Field::word, "target", 8, 0, false},
    {"target1", Field::word, "target", 0, 0, false},
    {"rel32", Field::relative_word, "target", 0, 0, false},
    {"target2", Field::relative_word, "target", 0, 0, false},
    {"prel31", Field::prel31, "target", 0, 0, false},
    {"call", Field::branch, "target", 0, 0, false},
    {"call-thumb", Field::branch, "thumb_target", 0, 0, false},  // BL becomes BLX
    {"jump24", Field::branch, "target", 0, 0, false},
    {"thm-call", Field::branch, "thumb_target", 0, 0, true},
    {"thm-call-arm", Field::branch, "target", 0, 0, true},  // BL becomes BLX
    {"thm-jump24", Field::branch, "thumb_target", 0, 0, true},
    {"movw-abs", Field::movw, "target", 0, 0, false},
    {"movt-abs", Field::movt, "target", 0, 0, false},
    {"movw-prel", Field::movw_rel, "target", 0, 0, false},
    {"movt-prel", Field::movt_rel, "target", 0, 0, false},
};

TEST(TovLinkFinal, TestBackEndAppliesEveryRelocationOfItsTable) {
  for (const reloc_case &c : kRelocCases) {
    SCOPED_TRACE(c.kind);
    const std::string out = scratch(std::string("reloc-") + c.kind);
    auto r = link("-static -o " + out + " " + fixture(std::string("reloc-") + c.kind + ".o"));
    ASSERT_EQ(r.status, 0) << r.err;
    Image img(out);
    ASSERT_TRUE(img.ok());
    const asymbol *place_sym = img.find("place"), *target_sym = img.find(c.target);
    ASSERT_NE(place_sym, nullptr);
    ASSERT_NE(target_sym, nullptr);
    const tov_vma place = Image::address(place_sym);
    const tov_vma target = Image::address(target_sym) | (Image::thumb(target_sym) ? 1 : 0);
    const uint32_t w = img.word(place);
    const uint32_t imm16 = ((w >> 4) & 0xf000u) | (w & 0xfffu);
    const tov_vma s_a = target + static_cast<tov_vma>(c.addend);
    switch (c.field) {
      case Field::unchanged:
        EXPECT_EQ(w, c.unchanged_value);
        break;
      case Field::word:
        EXPECT_EQ(w, static_cast<uint32_t>(s_a));
        break;
      case Field::relative_word:
        EXPECT_EQ(static_cast<uint32_t>(w + place), static_cast<uint32_t>(s_a));
        break;
      case Field::prel31:
        EXPECT_EQ(static_cast<uint32_t>(sign_extend(w, 31) + static_cast<int64_t>(place)),
                  static_cast<uint32_t>(s_a));
        break;
      case Field::branch:
        EXPECT_EQ(c.thumb_place ? thumb_branch_target(img, place) : arm_branch_target(img, place),
                  target & ~tov_vma{Image::thumb(target_sym) ? 0u : 1u});
        break;
      case Field::movw:
        EXPECT_EQ(imm16, s_a & 0xffff);
        break;
      case Field::movt:
        EXPECT_EQ(imm16, (s_a >> 16) & 0xffff);
        break;
      case Field::movw_rel:
        EXPECT_EQ(imm16, (s_a - place) & 0xffff);
        break;
      case Field::movt_rel:
        EXPECT_EQ(imm16, ((s_a - place) >> 16) & 0xffff);
        break;
    }
    unlink(out.c_str());
  }
}

TEST(TovLinkFinal, OtherRelocationsAndInterworkingJumpsAreErrorsThatNameThem) {
  struct {
    const char *kind;
    const char *text;
  } const cases[] = {
      {"bad", "R_ARM_ABS16"},
      {"jump24-thumb", "R_ARM_JUMP24"},  // an ARM jump into Thumb code needs a stub
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string out = scratch(std::string("reloc-") + c.kind);
    auto r = link("-static -o " + out + " " + fixture(std::string("reloc-") + c.kind + ".o"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));  // a failed link leaves no output
  }
}

// A link run through the library as tov_link runs it, with the link information tweaked
// and the output's attributes set before the final link; the written output goes to
// `out` when the final link succeeds. False when the final link fails (the error code
// stays set).
template <typename Tweak>
bool library_link(unsigned kind, const std::vector<std::string> &inputs, const std::string &out,
                  Tweak tweak) {
  ElfLinkClient client(test_double_little_target(), kind, "library.tov");
  tov_link_info &info = client.info();
  tov *output = info.output_file;
  EXPECT_NE(output, nullptr);
  if (!output) return false;
  EXPECT_TRUE(tov_set_file_flags(
      output, kind == 2 ? TOV_FILE_HAS_RELOCS | TOV_FILE_HAS_SYMBOLS
                        : TOV_FILE_EXECUTABLE | TOV_FILE_PAGED | TOV_FILE_HAS_SYMBOLS));
  output->flags |= TOV_FILE_IN_MEMORY;
  info.has_interpreter = false;
  for (const std::string &f : inputs) EXPECT_TRUE(client.add(fixture(f))) << f;
  for (tov *in = info.input_files; in; in = in->link.next)
    EXPECT_TRUE(in->target->link_scan_relocs(in, &info));
  output->target->set_architecture(output, tov_get_arch(info.input_files),
                                   tov_get_machine_number(info.input_files));
  ElfLayout layout;
  EXPECT_TRUE(layout.place(info));
  EXPECT_TRUE(output->target->link_merge_mergeable(output, &info));
  EXPECT_TRUE(layout.lay_out(info));
  // The entry point, as tov_link sets it.
  tov_link_hash_entry *start = tov_link_hash_lookup(info.link_table, "_start", false, false, true);
  if (start && start->type == TOV_LINK_SYM_DEFINED && start->def_section &&
      start->def_section->destination_section)
    output->start_address = start->def_value + start->def_section->offset_in_destination +
                            start->def_section->destination_section->virtual_address;
  tweak(info);
  if (!output->target->link_write_output(output, &info)) return false;
  EXPECT_TRUE(client.save_output(out));
  return true;
}

// The attributes section is written last, after every other step of the final link, also
// in a link without dynamic sections; one the output has no attributes for is removed.
// The link runs through the library with the output's attributes taken from the first
// input, as a back end's attribute merge would leave them.
TEST(TovLinkFinal, AttributesSectionIsWrittenLastOrRemovedWhenEmpty) {
  for (bool with_attributes : {true, false}) {
    SCOPED_TRACE(with_attributes ? "attributes" : "none");
    const std::string out = scratch(with_attributes ? "attrs.tov" : "noattrs.tov");
    std::vector<std::string> inputs(std::begin(kProgram), std::end(kProgram));
    ASSERT_TRUE(library_link(0, inputs, out, [&](tov_link_info &info) {
      ASSERT_NE(tov_lookup_section(info.output_file, ".ARM.attributes"), nullptr);
      if (with_attributes) _tov_elf_copy_obj_attributes(info.input_files, info.output_file);
    }));
    Image img(out);
    ASSERT_TRUE(img.ok());
    asection *attrs = tov_lookup_section(img.file(), ".ARM.attributes");
    if (!with_attributes) {
      EXPECT_EQ(attrs, nullptr);
      unlink(out.c_str());
      continue;
    }
    ASSERT_NE(attrs, nullptr);
    EXPECT_GT(attrs->size, 0u);
    tov *first = tov_open_for_reading(fixture("fstart.o").c_str(), "elf32-littlearm");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(tov_recognize_format(first, TOV_FORMAT_OBJECT));
    // Tag_CPU_arch, Tag_ARM_ISA_use and Tag_THUMB_ISA_use read back as the input has them.
    for (unsigned tag : {6u, 8u, 9u})
      EXPECT_EQ(tov_elf_attribute_int(img.file(), 0, tag), tov_elf_attribute_int(first, 0, tag))
          << tag;
    EXPECT_NE(tov_elf_attribute_int(img.file(), 0, 6), 0u);
    tov_close(first);
    unlink(out.c_str());
  }
}

// A relocation against a local symbol of a relocatable link needs that symbol in the
// output: with every symbol stripped the link fails; otherwise the relocation keeps it.
TEST(TovLinkFinal, RelocatableLinkStrippingALocalARelocationNeedsFails) {
  const std::string out = scratch("rlocal.o");
  ASSERT_TRUE(library_link(2, {"rlocal.o"}, out, [](tov_link_info &) {}));
  {
    Image img(out);
    ASSERT_TRUE(img.ok());
    auto relocs = relocation_set(img);
    EXPECT_NE(std::find(relocs.begin(), relocs.end(), ".text R_ARM_CALL helper 0"), relocs.end());
  }
  unlink(out.c_str());
  tov_set_error(TOV_ERR_NONE);
  EXPECT_FALSE(
      library_link(2, {"rlocal.o"}, out, [](tov_link_info &info) { info.strip_mode = 3; }));
  EXPECT_EQ(tov_get_error(), TOV_ERR_INVALID_OPERATION);
  EXPECT_FALSE(exists(out));
}

// An input without an STT_FILE symbol gets one named after it before its first local.
TEST(TovLinkFinal, InputWithoutFileSymbolGetsOneBeforeItsLocals) {
  const std::string out = scratch("file-symbol.tov");
  auto r = link("-static -o " + out + program_inputs());
  ASSERT_EQ(r.status, 0) << r.err;
  Image img(out);
  ASSERT_TRUE(img.ok());
  std::vector<std::string> files;
  for (const asymbol *s : img.symbols())
    if (elf_st_type(Image::elf(s).st_info) == STT_FILE) files.push_back(s->name);
  // The assembled inputs have none of their own; the C ones name their sources.
  const std::vector<std::string> expected = {"fstart.o", "fmain.c", "fthumb.c", "fdata.o"};
  EXPECT_EQ(files, expected);
  unlink(out.c_str());
}

// Stripping every symbol of an executable leaves no ".symtab" and the same program.
TEST(TovLinkFinal, StrippedExecutableHasNoSymbolTableAndStillRuns) {
  const std::string out = scratch("stripped.tov");
  std::vector<std::string> inputs(std::begin(kProgram), std::end(kProgram));
  ASSERT_TRUE(library_link(0, inputs, out, [](tov_link_info &info) { info.strip_mode = 3; }));
  {
    tov *f = tov_open_for_reading(out.c_str(), "elf32-littlearm");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(tov_recognize_format(f, TOV_FORMAT_OBJECT));
    EXPECT_EQ(elf_file_data_of(f)->symbol_table_index, 0u);
    tov_close(f);
  }
  const std::string qemu = QEMU_ARM_PATH;
  if (!qemu.empty() && exists(qemu)) EXPECT_EQ(run_command(qemu + " " + out).status, 24);
  unlink(out.c_str());
}

// The harness's lines for two links; "equal" when it finds no difference.
std::string compared(const std::string &ours, const std::string &lld,
                     linkcmp::CompareOptions options) {
  options.label_a = "tov";
  options.label_b = "lld";
  std::vector<std::string> lines;
  std::string error;
  if (!linkcmp::compare_files(ours, lld, options, &lines, &error)) return error;
  std::string text;
  for (const std::string &l : lines) text += l + "\n";
  return text.empty() ? "equal" : text;
}

// The static links, ours and ld.lld's of the same inputs, through the comparison harness:
// the plain program, and the one collected from objects and an archive with the removed
// sections of both reports.
TEST(TovLinkFinal, StaticLinksEqualLldsInTheHarness) {
  const std::string out = scratch("harness.tov");
  auto r = link("-static -o " + out + program_inputs());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compared(out, fixture("prog.lld"), {}), "equal");

  const std::string gc = scratch("harness-gc.tov");
  r = link("-static --gc-sections --print-gc-sections -o " + gc + " " + fixture("fstart.o") + " " +
           fixture("fmain-fs.o") + " " + fixture("libfinal.a"));
  ASSERT_EQ(r.status, 0) << r.err;
  linkcmp::CompareOptions options;
  options.compare_removed = true;
  options.removed_a = linkcmp::removed_sections(r.err);
  options.removed_b = linkcmp::removed_sections(read_file(fixture("prog-gc.lld-gc")));
  // ld.lld also names the empty .text of the C object; our report leaves empty sections
  // out.
  std::erase(options.removed_b, "fmain-fs.o:(.text)");
  // The unused function with its unwind entry, and the unused variable, went.
  EXPECT_EQ(options.removed_a.size(), 3u) << r.err;
  EXPECT_EQ(compared(gc, fixture("prog-gc.lld"), options), "equal");
  const std::string qemu = QEMU_ARM_PATH;
  if (!qemu.empty() && exists(qemu)) EXPECT_EQ(run_command(qemu + " " + gc).status, 24);
  unlink(out.c_str());
  unlink(gc.c_str());
}

// The same static program linked through the ARM vector: it means what ld.lld's link
// means and runs alike; every ARM input section without mapping symbols of its own gets
// "$d" at its start in the output.
TEST(TovLinkFinal, ArmVectorLinksTheStaticProgram) {
  const std::string out = scratch("arm.tov");
  auto r = run_command(std::string(TOV_LINK_PATH) + " --target elf32-littlearm -static -o " + out +
                       program_inputs());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compared(out, fixture("prog.lld"), {}), "equal");
  Image ours(out);
  ASSERT_TRUE(ours.ok());
  EXPECT_NE(ours.find("$d"), nullptr);
  const std::string qemu = QEMU_ARM_PATH;
  if (!qemu.empty() && exists(qemu)) EXPECT_EQ(run_command(qemu + " " + out).status, 24);
  unlink(out.c_str());
}

#ifdef SHARED_FIXTURES
std::string shared_fixture(const std::string &name) {
  return std::string(SHARED_FIXTURES) + "/" + name;
}
#endif

// A freestanding PIE that reaches a function and data of a shared library tov_link made
// with a version script, and the C library's write, through pointers in its data: both
// links equal ld.lld's in meaning (DT_NEEDED in order, SONAME, the versioned dynamic
// symbols, the dynamic relocations, the version records), and the PIE runs under the
// Debian loader and prints what its source says.
TEST(TovLinkFinal, PieAgainstAVersionedSharedLibraryOfOursRuns) {
#ifndef SHARED_FIXTURES
  GTEST_SKIP() << "no armhf sysroot (scripts/make-armhf-sysroot makes it): the PIE needs its "
                  "C library";
#else
  const std::string dir = scratch("shared");
  ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
  const std::string lib = dir + "/libe.so.1", prog = dir + "/prog";
  auto r = link("-shared --version-script " + shared_fixture("lib.map") +
                " -soname libe.so.1 --hash-style=both -o " + lib + " " + shared_fixture("lib.o"));
  ASSERT_EQ(r.status, 0) << r.err;
  linkcmp::CompareOptions options;
  // ld.lld neither writes version parents nor defines the version names as symbols.
  options.ignore_version_parents = true;
  options.ignored_symbols = {"LIBE_1", "LIBE_2"};
  EXPECT_EQ(compared(lib, shared_fixture("lld/libe.so.1"), options), "equal");
  {
    linkcmp::Image image;
    std::string error;
    ASSERT_TRUE(linkcmp::load_image(lib, &image, &error)) << error;
    std::vector<std::string> lines = linkcmp::describe_image(image);
    for (const char *line : {"version definition 'LIBE_2': defined after 'LIBE_1'",
                             "versions of 'lib_newer': '@@LIBE_2'",
                             "versions of 'lib_add': '@@LIBE_1'", "DT_SONAME 'libe.so.1'"})
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    for (const std::string &l : lines) EXPECT_EQ(l.find("lib_internal"), std::string::npos) << l;
  }

  r = link("-pie --dynamic-linker /lib/ld-linux-armhf.so.3 -rpath " + dir + " -o " + prog + " " +
           shared_fixture("start.o") + " " + shared_fixture("prog.o") + " " + lib + " " +
           ARMHF_SYSROOT "/lib/arm-linux-gnueabihf/libc.so.6");
  ASSERT_EQ(r.status, 0) << r.err;
  // The PIE's ".dynsym" also holds the section symbols of its text and data, which
  // ld.lld leaves out: they are unnamed.
  linkcmp::CompareOptions pie;
  pie.ignored_symbols = {""};
  EXPECT_EQ(compared(prog, shared_fixture("prog.lld"), pie), "equal");
  {
    linkcmp::Image image;
    std::string error;
    ASSERT_TRUE(linkcmp::load_image(prog, &image, &error)) << error;
    std::vector<std::string> lines = linkcmp::describe_image(image);
    const std::vector<std::string> expected = {
        "DT_NEEDED 'libe.so.1'",
        "DT_NEEDED 'libc.so.6'",
        "dynamic relocation R_ARM_ABS32 'lib_add@LIBE_1' x1",
        "dynamic relocation R_ARM_ABS32 'lib_newer@LIBE_2' x1",
        "dynamic relocation R_ARM_ABS32 'lib_text@LIBE_1' x1",
        "dynamic relocation R_ARM_ABS32 'lib_value@LIBE_1' x1",
        "dynamic relocation R_ARM_ABS32 'write@GLIBC_2.4' x1",
        "needed version 'GLIBC_2.4 of libc.so.6'",
    };
    for (const std::string &line : expected)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }

  const std::string qemu = QEMU_ARM_PATH;
  if (qemu.empty() || !exists(qemu)) {
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
    GTEST_SKIP() << "qemu-arm-static is not installed: the PIE is linked and compared, not run";
  }
  const std::string stdout_path = dir + "/stdout";
  auto ran = run_command(qemu + " -L " ARMHF_SYSROOT " " + prog + " >" + stdout_path);
  EXPECT_EQ(ran.status, 49) << ran.err;  // 42 + lib_newer()
  EXPECT_EQ(read_file(stdout_path), "library text\nvalue 42\n");
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
#endif
}

}  // namespace
