// Comparison of two links in meaning (see compare.h).

#include "tests/tov/link/compare/compare.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "tests/tov/link/compare/branch.h"
#include "tests/tov/link/elf/readback.h"

namespace linkcmp {

namespace {

// The offsets in the report lines are made here and read back by Model::branches with strtoul in
// base 16, so the "0x" form must stay one that strtoul accepts. The longest result is "0x", 16
// digits and the NUL, 19 bytes of the buffer's 24.
std::string hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

const char *binding_name(uint8_t b) {
  switch (b) {
    case kStbLocal:
      return "LOCAL";
    case kStbGlobal:
      return "GLOBAL";
    case kStbWeak:
      return "WEAK";
    case 10:
      return "UNIQUE";
    default:
      return "BIND?";
  }
}

// The array is indexed by the ELF type number, so its order is fixed: 0 is NOTYPE and 6 is TLS.
// Type 10 lies outside it and is handled apart.
const char *type_name(uint8_t t) {
  static const char *const kNames[] = {"NOTYPE", "OBJECT", "FUNC", "SECTION",
                                       "FILE",   "COMMON", "TLS"};
  if (t < std::size(kNames)) return kNames[t];
  return t == 10 ? "IFUNC" : "TYPE?";
}

struct RelocName {
  uint32_t type;
  const char *name;
};
constexpr RelocName kRelocNames[] = {
    {0, "R_ARM_NONE"},          {2, "R_ARM_ABS32"},         {3, "R_ARM_REL32"},
    {17, "R_ARM_TLS_DTPMOD32"}, {18, "R_ARM_TLS_DTPOFF32"}, {19, "R_ARM_TLS_TPOFF32"},
    {20, "R_ARM_COPY"},         {21, "R_ARM_GLOB_DAT"},     {22, "R_ARM_JUMP_SLOT"},
    {23, "R_ARM_RELATIVE"},     {160, "R_ARM_IRELATIVE"},
};

// A type without a table entry keeps its number in the text, so two different unknown types do not
// fall together when relocations are counted by name.
std::string reloc_name(uint32_t type) {
  for (const RelocName &r : kRelocNames)
    if (r.type == type) return r.name;
  return "relocation type " + std::to_string(type);
}

// Accepts "$a", "$t" and "$d", alone or followed by a dot and more, such as "$t.1". A name like
// "$data" is an ordinary symbol.
bool is_mapping_symbol(std::string_view n) {
  return n.size() >= 2 && n[0] == '$' && (n[1] == 'a' || n[1] == 't' || n[1] == 'd') &&
         (n.size() == 2 || n[2] == '.');
}

// A branch to a range-extension or interworking thunk means a branch to its destination;
// the thunks are named "__...Thunk_DESTINATION".
std::string_view through_thunk(std::string_view n) {
  // "__ArmThunk_foo" becomes "foo". Both the leading "__" and "Thunk_" are required, so other
  // names pass unchanged. The result is a view into the argument's characters, and the caller must
  // keep those alive while it uses the view.
  size_t at = n.find("Thunk_");
  if (n.substr(0, 2) == "__" && at != std::string_view::npos) return n.substr(at + 6);
  return n;
}

// What one image is made of, indexed once for the comparisons.
struct Model {
  struct Named {
    uint32_t addr, size;
    std::string name;
    bool global;
    uint8_t type;
  };
  // The model borrows the image: im and symbols are references, so the image must outlive the
  // model and its symbol tables must not change meanwhile.
  const Image &im;
  const std::vector<Symbol> &symbols;  // .symtab, or .dynsym when stripped
  std::vector<Named> named;            // sorted by address
  std::map<int, std::vector<std::pair<uint32_t, char>>> mapping;  // per section, sorted
  // The index is a position in im.dynamic_relocs. With the pairs sorted, reloc_at can find an
  // offset by binary search.
  std::vector<std::pair<uint32_t, size_t>> relocs_at;             // (offset, index), sorted
  // Definitions and needs share one numbering of version indexes, so one map serves both;
  // defined_versions records which of them this image defines itself.
  std::map<uint16_t, std::string> version_names;
  std::set<uint16_t> defined_versions;

  // A symbol table's entry 0 is the reserved null symbol, so a .symtab counts as present only with
  // more than one entry. The constructor sorts each index it builds, because the lookups below are
  // binary searches.
  explicit Model(const Image &image)
      : im(image), symbols(image.symtab.size() > 1 ? image.symtab : image.dynsym) {
    for (const Symbol &s : symbols) {
      if (!s.defined() || s.name.empty() || s.type == kSttSection || s.type == kSttFile) continue;
      // Mapping symbols are kept apart from the names; otherwise describe could pick "$a" for the
      // address of a function. The second character is the state letter.
      if (is_mapping_symbol(s.name)) {
        mapping[s.shndx].emplace_back(s.value, s.name[1]);
        continue;
      }
      // Bit 0 of a function's value marks Thumb code and is not part of the address. Other symbols
      // keep their value, since an object may lie at an odd address.
      uint32_t addr = s.type == kSttFunc ? s.value & ~1u : s.value;
      named.push_back({addr, s.size, s.name, s.bind != kStbLocal, s.type});
    }
    // At one address the global, typed, alphabetically first name describes it.
    std::sort(named.begin(), named.end(), [](const Named &x, const Named &y) {
      if (x.addr != y.addr) return x.addr < y.addr;
      if (x.global != y.global) return x.global;
      if ((x.type == 0) != (y.type == 0)) return x.type != 0;
      return x.name < y.name;
    });
    for (auto &[index, marks] : mapping) std::sort(marks.begin(), marks.end());
    for (size_t i = 0; i < im.dynamic_relocs.size(); ++i)
      relocs_at.emplace_back(im.dynamic_relocs[i].offset, i);
    std::sort(relocs_at.begin(), relocs_at.end());
    read_versions();
  }

  void read_versions() {
    const Section *dynsym = im.find_type(kShtDynsym);
    // Version names are kept in the string table that .dynsym links to. Without it the maps stay
    // empty and versioned_name gives bare names.
    if (!dynsym || dynsym->link >= im.sections.size()) return;
    readback::Bytes dynstr = im.section_bytes(im.sections[dynsym->link]);
    // names[0] is the version's own name and the rest are its parents. An entry without names is
    // skipped, since there is nothing to show for its index.
    if (const Section *d = im.find_type(kShtVerdef)) {
      std::vector<readback::VersionDefinition> defs;
      readback::walk_version_definitions(im.section_bytes(*d), d->info, dynstr, im.big, &defs);
      for (const auto &def : defs)
        if (!def.names.empty()) {
          version_names[def.index] = def.names[0];
          defined_versions.insert(def.index);
        }
    }
    if (const Section *n = im.find_type(kShtVerneed)) {
      std::vector<readback::VersionNeed> needs;
      readback::walk_version_needs(im.section_bytes(*n), n->info, dynstr, im.big, &needs);
      // The top bit of the index is a flag and is masked off, as in versioned_name, so that both
      // sides use the same key.
      for (const auto &need : needs)
        for (const auto &v : need.versions) version_names[v.other & 0x7fff] = v.name;
    }
  }

  const Reloc *reloc_at(uint32_t offset) const {
    // Index 0 is the smallest partner for an offset, so the search lands on the first relocation
    // at that offset when there are several.
    auto it =
        std::lower_bound(relocs_at.begin(), relocs_at.end(), std::make_pair(offset, size_t{0}));
    return it != relocs_at.end() && it->first == offset ? &im.dynamic_relocs[it->second] : nullptr;
  }

  // "name@@VERSION" for a default definition, "name@VERSION" for a hidden one or a
  // reference to a needed version, the bare name otherwise.
  std::string versioned_name(size_t index) const {
    // The index counts in .dynsym, as relocations do, and not in symbols, which may be .symtab.
    const Symbol &s = im.dynsym[index];
    if (index >= im.versym.size()) return s.name;
    uint16_t v = im.versym[index] & 0x7fff;
    auto it = version_names.find(v);
    // Indexes 0 and 1 are the reserved local and global ones. They must be refused even if the map
    // has a name for index 1, because the base definition can be entered there under the file's
    // own name.
    if (v <= 1 || it == version_names.end()) return s.name;
    // "@@" needs three things: the symbol is defined, its hidden bit 0x8000 is clear, and its
    // version is one this image defines. A reference to a needed version therefore gets a single
    // "@".
    bool is_default = s.defined() && !(im.versym[index] & 0x8000) && defined_versions.count(v);
    return s.name + (is_default ? "@@" : "@") + it->second;
  }

  std::optional<uint32_t> plt_slot(uint32_t addr) const { return plt_entry_slot(im, addr); }

  // Up to 16 bytes from `addr`, ending after the first NUL, inside its section.
  std::string bytes_from(uint32_t addr, const Section &s) const {
    // addr must lie inside s, or the subtraction wraps. describe passes the section it has just
    // found for the address.
    uint32_t n = std::min<uint32_t>(16, s.addr + s.size - addr);
    std::vector<unsigned char> b;
    if (!read_bytes(im, addr, n, &b)) return "?";
    std::string out;
    for (unsigned char c : b) {
      char buf[4];
      snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", c);
      out += buf;
      // The NUL is added before the loop ends, so a full string and a cut one look different: "hi"
      // gives "68 69 00".
      if (c == 0) break;
    }
    return out;
  }

  // Turns an address into text that does not depend on the layout, so that two links can be
  // compared. It tries a name at the address, a symbol around it, a PLT entry's symbol, and last
  // the section with its first bytes. The bare number is left for addresses outside the sections.
  std::string describe(uint32_t addr) const {
    auto it = std::upper_bound(named.begin(), named.end(), addr,
                               [](uint32_t a, const Named &n) { return a < n.addr; });
    // The first name at the address itself, else the sized symbol holding it.
    auto first = std::lower_bound(named.begin(), named.end(), addr,
                                  [](const Named &n, uint32_t a) { return n.addr < a; });
    if (first != named.end() && first->addr == addr) return quoted(through_thunk(first->name));
    // The nearest name below may have size 0 or end before addr while a larger symbol that starts
    // earlier still holds it, so the walk goes on past names that do not match.
    for (auto k = it; k != named.begin();) {
      --k;
      // Each name visited starts at or below addr, so the difference cannot wrap. A symbol of size
      // 0 never matches.
      if (addr - k->addr < k->size)
        return quoted(through_thunk(k->name)) + "+" + hex(addr - k->addr);
      // Bounds the search: it gives up at the first name more than 1 MiB below addr that does not
      // hold it.
      if (addr - k->addr > 0x100000) break;
    }
    const Section *s = im.section_at(addr);
    if (!s) return hex(addr);
    // Without a symbol of its own, a PLT entry is known by the slot its code loads from, and the
    // relocation on that slot names the function, as in 'puts@plt'.
    if (s->name == ".plt")
      if (std::optional<uint32_t> slot = plt_slot(addr))
        if (const Reloc *r = reloc_at(*slot); r && r->sym < im.dynsym.size())
          return quoted(versioned_name(r->sym) + "@plt");
    // A section of this type has no bytes in the file to show.
    if (s->type == kShtNobits) return "in " + s->name;
    return "in " + s->name + ": " + bytes_from(addr, *s);
  }

  // What the word at `addr` means: a dynamic relocation's symbol or target, a pointer into
  // the image, or its value.
  std::string word_meaning(uint32_t addr) const {
    std::optional<uint32_t> w = read_word(im, addr);
    if (!w) return "?";
    // The relocation is looked up before the stored word is interpreted, because the loader will
    // replace or adjust that word. What is stored there may be just the addend.
    if (const Reloc *r = reloc_at(addr)) {
      // A RELA entry carries its addend itself; for REL it is the word in place.
      uint32_t addend = r->rela ? static_cast<uint32_t>(r->addend) : *w;
      // A relative relocation has no symbol, so its target is described like any other address in
      // the image.
      if (r->type == kRArmRelative) return "-> " + describe(addend);
      std::string sym = r->sym < im.dynsym.size() ? quoted(versioned_name(r->sym)) : "?";
      std::string out = reloc_name(r->type) + " " + sym;
      // The addend is shown for R_ARM_ABS32 alone. For the other types the stored word is left out
      // of the text.
      if (r->type == kRArmAbs32 && addend != 0) out += "+" + hex(addend);
      return out;
    }
    // Zero is taken as a value and not as a pointer, even in an image that has a section at
    // address 0.
    if (*w != 0) {
      if (im.section_at(*w)) return "-> " + describe(*w);
      const Section *code = im.section_at(*w & ~1u);
      if (code && (code->flags & kShfExec)) return "-> " + describe(*w & ~1u) + " (Thumb)";
    }
    return hex(*w);
  }

  // The state at `addr` of section `shndx`: 'a', 't' or 'd' from the mapping symbols, and
  // the address where the next mapping symbol changes it.
  char state_at(uint16_t shndx, uint32_t addr, char fallback, uint32_t *next) const {
    *next = UINT32_MAX;
    auto m = mapping.find(shndx);
    if (m == mapping.end()) return fallback;
    const auto &marks = m->second;
    // '\x7f' sorts after the letters 'a', 'd' and 't', so a mark at addr itself counts as already
    // passed and the next one is strictly later.
    auto it = std::upper_bound(marks.begin(), marks.end(), std::make_pair(addr, '\x7f'));
    if (it != marks.end()) *next = it->first;
    // Before a section's first mark there is no state to read, so the caller's guess stands.
    return it == marks.begin() ? fallback : std::prev(it)->second;
  }

  // An address built in code, when it falls inside the image.
  void address_line(uint32_t value, uint32_t offset, std::vector<std::string> *out) const {
    // The "+OFFSET " at the start is a format others rely on: branches sorts by it and
    // compare_branches cuts the line at the first space.
    if (value != 0 && (im.section_at(value) || im.section_at(value & ~1u)))
      out->push_back("+" + hex(offset) + " address " +
                     (im.section_at(value) ? describe(value) : describe(value & ~1u) + " (Thumb)"));
  }

  // The branches of a function as lines "+OFFSET call|branch TARGET"; in a position-
  // dependent executable also the addresses it builds, "+OFFSET address TARGET": MOVW/MOVT
  // pairs and the words of its literal pools (elsewhere such words are offsets from the
  // code, whose values change with the layout).
  std::vector<std::string> branches(const Symbol &f) const {
    constexpr uint16_t kEtExec = 2;
    bool absolute = im.type == kEtExec;
    std::optional<uint32_t> low[16];  // a MOVW's value and offset, per register
    // The line for a pair carries the MOVW's offset, although it can be made only when the MOVT is
    // reached.
    uint32_t low_at[16] = {};
    std::vector<std::string> out;
    // A size running past the function's section is cut at the section's end; code is
    // in the file, so the walk is bounded by its size.
    uint32_t start = f.value & ~1u;
    const Section *sec = im.section_at(start);
    if (!sec || sec->type == kShtNobits) return out;
    // The sums are made in 64 bits so that a function near the top of the address space does not
    // wrap to a small end.
    uint32_t end = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{start} + f.size, uint64_t{sec->addr} + sec->size));
    // The low bit of the symbol's value gives the state when no mapping symbol does, as in a
    // stripped image.
    char fallback = (f.value & 1) ? 't' : 'a';
    for (uint32_t at = start; at < end;) {
      uint32_t next;
      char state = state_at(f.shndx, at, fallback, &next);
      // Data inside a function is not decoded as instructions, since its words could look like
      // branches. Only whole, aligned words before the next mark or the function's end are read as
      // pool entries.
      if (state == 'd') {
        uint32_t stop = std::min(next, end);
        for (uint32_t w = (at + 3) & ~3u; absolute && w + 4 <= stop; w += 4)
          if (std::optional<uint32_t> v = read_word(im, w)) address_line(*v, w - start, &out);
        // Without a later mark next is UINT32_MAX, which ends the walk.
        at = std::max(next, at + 1);
        continue;
      }
      // ARM instructions are word-aligned, so an address left unaligned by data or Thumb code is
      // moved up before decoding. The state is then looked up again, as a mark may lie in between.
      if (state == 'a' && (at & 3)) {
        at = (at + 3) & ~3u;
        continue;
      }
      std::optional<Branch> b = branch_at(im, at, state == 't');
      if (b) {
        std::string target = describe(b->target);
        out.push_back("+" + hex(at - start) + (b->call ? " call " : " branch ") + target);
      }
      if (std::optional<WideMove> m =
              absolute ? wide_move_at(im, at, state == 't') : std::nullopt) {
        // A MOVW sets the whole register, so it replaces a half remembered earlier. The register
        // number comes from a 4-bit field and stays within the 16 entries.
        if (!m->top) {
          low[m->reg] = m->imm;
          low_at[m->reg] = at - start;
        } else if (low[m->reg]) {
          address_line((uint32_t{m->imm} << 16) | *low[m->reg], low_at[m->reg], &out);
          // The half is used up here: a second MOVT on the register gives no line until another
          // MOVW comes.
          low[m->reg].reset();
        }
      }
      // The step is 2 or 4 and never 0, so the loop ends.
      at += instruction_length(im, at, state == 't');
    }
    // In the order of the instructions (a pair's line is made at its MOVT).
    auto offset = [](const std::string &l) { return strtoul(l.c_str() + 1, nullptr, 16); };
    std::stable_sort(out.begin(), out.end(), [&](const std::string &x, const std::string &y) {
      return offset(x) < offset(y);
    });
    return out;
  }
};

// Walks both maps in step, as in a merge: the smaller key is missing from the other side, and
// equal keys have their values compared. This needs both maps to be sorted the same way. Keys are
// quoted here, so callers pass them bare.
template <class Map>
void diff_maps(const Map &a, const Map &b, const std::string &what, const CompareOptions &o,
               std::vector<std::string> *out) {
  auto ia = a.begin(), ib = b.begin();
  while (ia != a.end() || ib != b.end()) {
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      out->push_back(what + " " + quoted(ia->first) + ": only in " + o.label_a);
      ++ia;
    } else if (ia == a.end() || ib->first < ia->first) {
      out->push_back(what + " " + quoted(ib->first) + ": only in " + o.label_b);
      ++ib;
    } else {
      if (ia->second != ib->second)
        out->push_back(what + " " + quoted(ia->first) + ": " + ia->second + " in " + o.label_a +
                       ", " + ib->second + " in " + o.label_b);
      ++ia, ++ib;
    }
  }
}

// Multisets as counts per key.
void diff_counts(const std::map<std::string, int> &a, const std::map<std::string, int> &b,
                 const std::string &what, const CompareOptions &o, std::vector<std::string> *out) {
  // A key missing on one side counts as 0 there. Unlike in diff_maps, keys are printed as they
  // stand, because the callers have already quoted the names inside them.
  std::set<std::string> keys;
  for (const auto &[k, n] : a) keys.insert(k);
  for (const auto &[k, n] : b) keys.insert(k);
  for (const std::string &k : keys) {
    auto fa = a.find(k), fb = b.find(k);
    int na = fa == a.end() ? 0 : fa->second, nb = fb == b.end() ? 0 : fb->second;
    if (na != nb)
      out->push_back(what + " " + k + ": " + std::to_string(na) + " in " + o.label_a + ", " +
                     std::to_string(nb) + " in " + o.label_b);
  }
}

// Gives each defined non-local name its binding, type and size as one text, ready for diff_maps.
// The address is left out because it may differ between two good links.
std::map<std::string, std::string> globals(const Model &m) {
  std::map<std::string, std::string> g;
  for (const Symbol &s : m.symbols)
    if (s.defined() && s.bind != kStbLocal && !s.name.empty()) {
      std::string v = std::string(binding_name(s.bind)) + " " + type_name(s.type) + " size " +
                      std::to_string(s.size);
      // One name can be defined more than once, for example under two versions. The texts are then
      // joined with " and " so that no definition hides another.
      std::string &slot = g[s.name];
      slot = slot.empty() ? v : slot + " and " + v;
    }
  return g;
}

// Local functions of several files can share a name, so each name has a list of functions, and
// each function is its list of lines. Functions without a size are left out, since there is no end
// to walk to.
std::map<std::string, std::vector<std::vector<std::string>>> functions(const Model &m) {
  std::map<std::string, std::vector<std::vector<std::string>>> f;
  for (const Symbol &s : m.symbols)
    if (s.defined() && s.type == kSttFunc && s.size > 0 && !s.name.empty()) {
      const Section *sec = m.im.section_at(s.value & ~1u);
      if (sec && (sec->flags & kShfExec)) f[s.name].push_back(m.branches(s));
    }
  // Sorting makes the order of the symbol table irrelevant when the lists are compared.
  for (auto &[name, lists] : f) std::sort(lists.begin(), lists.end());
  return f;
}

void compare_branches(const Model &a, const Model &b, const CompareOptions &o,
                      std::vector<std::string> *out) {
  auto fa = functions(a), fb = functions(b);
  for (const auto &[name, la] : fa) {
    auto it = fb.find(name);
    if (it == fb.end()) continue;  // a missing function shows among the symbols
    const auto &lb = it->second;
    if (la == lb) continue;
    // With several functions under one name there is no telling which belongs to which, so a
    // single line for the whole group is all that can be said.
    if (la.size() != 1 || lb.size() != 1) {
      out->push_back("branches of the " + std::to_string(la.size()) + " functions " + quoted(name) +
                     " differ");
      continue;
    }
    // Line by line, keyed by the offset in the function.
    auto split = [](const std::vector<std::string> &lines) {
      // "+0x4 call 'g'" is split into the key "+0x4" and the value "call 'g'".
      std::map<std::string, std::string> m;
      for (const std::string &l : lines) {
        size_t sp = l.find(' ');
        m[l.substr(0, sp)] = l.substr(sp + 1);
      }
      return m;
    };
    auto ma = split(la[0]), mb = split(lb[0]);
    // The union of both sides' offsets, so a branch that only one side has is reported against
    // "none". The keys are text, so the report is in text order: +0x10 before +0x4.
    std::set<std::string> offsets;
    for (const auto &[k, v] : ma) offsets.insert(k);
    for (const auto &[k, v] : mb) offsets.insert(k);
    for (const std::string &off : offsets) {
      std::string va = ma.count(off) ? ma[off] : "none";
      std::string vb = mb.count(off) ? mb[off] : "none";
      if (va != vb)
        out->push_back("code at " + quoted(name) + off + ": " + va + " in " + o.label_a + ", " +
                       vb + " in " + o.label_b);
    }
  }
}

// The bytes from `addr` to the end of its section.
uint32_t room(const Image &im, uint32_t addr) {
  // The result is 0 for an address in no section, which makes the loops bounded by it read
  // nothing.
  const Section *s = im.section_at(addr);
  return s ? s->addr + s->size - addr : 0;
}

// The pointers lead into the image's own symbol table, so they hold for as long as the image does.
// Each symbol is known to start inside a section.
std::map<std::string, std::vector<const Symbol *>> objects(const Model &m) {
  std::map<std::string, std::vector<const Symbol *>> d;
  for (const Symbol &s : m.symbols)
    if (s.defined() && s.type == kSttObject && s.size > 0 && !s.name.empty() &&
        m.im.section_at(s.value))
      d[s.name].push_back(&s);
  return d;
}

void compare_data(const Model &a, const Model &b, const CompareOptions &o,
                  std::vector<std::string> *out) {
  auto da = objects(a), db = objects(b);
  for (const auto &[name, sa] : da) {
    auto it = db.find(name);
    // Objects of one name in several files cannot be paired by address.
    if (it == db.end() || sa.size() != 1 || it->second.size() != 1) continue;
    const Symbol &x = *sa[0], &y = *it->second[0];
    // Only the part both objects have is compared, cut at the end of either section. A difference
    // in the sizes of global objects is reported with the globals.
    uint32_t size = std::min({x.size, y.size, room(a.im, x.value), room(b.im, y.value)});
    // Both copies must be word-aligned for their words to line up with relocations and pointers;
    // otherwise the object is compared byte by byte.
    bool words = (x.value % 4) == 0 && (y.value % 4) == 0;
    // At most eight differences are listed per object, so that one shifted table does not flood
    // the report.
    int reported = 0;
    for (uint32_t off = 0; off < size && reported < 8;) {
      std::string va, vb;
      // Bytes left after the last whole word are compared singly: a size of 10 gives words at 0
      // and 4, then bytes at 8 and 9. The step at the end of the loop repeats this condition and
      // must stay the same as it.
      if (words && off + 4 <= size) {
        va = a.word_meaning(x.value + off);
        vb = b.word_meaning(y.value + off);
      } else {
        std::vector<unsigned char> ba, bb;
        read_bytes(a.im, x.value + off, 1, &ba);
        read_bytes(b.im, y.value + off, 1, &bb);
        va = ba.empty() ? "?" : hex(ba[0]);
        vb = bb.empty() ? "?" : hex(bb[0]);
      }
      // What is compared is the meaning, so two pointers with different values agree when they
      // lead to the same symbol.
      if (va != vb) {
        out->push_back("data " + quoted(name) + "+" + hex(off) + ": " + va + " in " + o.label_a +
                       ", " + vb + " in " + o.label_b);
        ++reported;
      }
      off += words && off + 4 <= size ? 4 : 1;
    }
  }
}

// Counts the entries by their full description, so repeated entries must appear equally often on
// both sides. Entry 0 is the reserved null symbol and is skipped.
std::map<std::string, int> dynsyms(const Model &m, const std::vector<std::string> &ignored = {}) {
  std::map<std::string, int> s;
  for (size_t i = 1; i < m.im.dynsym.size(); ++i) {
    const Symbol &y = m.im.dynsym[i];
    // Ignored names are matched without a version, before "@" or "@@" is added.
    if (std::find(ignored.begin(), ignored.end(), y.name) != ignored.end()) continue;
    s[quoted(m.versioned_name(i)) + " " + binding_name(y.bind) + " " + type_name(y.type) +
      (y.defined() ? " defined" : " undefined")]++;
  }
  return s;
}

// Counts relocations by type and meaning. The offset stays out of the key, because the place of
// the relocated word changes with the layout.
std::map<std::string, int> relocs(const Model &m, bool alike_words = false) {
  std::map<std::string, int> r;
  for (const Reloc &x : m.im.dynamic_relocs) {
    std::string key = reloc_name(x.type);
    bool word = x.type == kRArmAbs32 || x.type == kRArmGlobDat || x.type == kRArmJumpSlot;
    // The three types each fill a word with a symbol's address, so on request they count as one.
    // The addend below still goes by the real type, so an ABS32 with a nonzero addend stays
    // distinct.
    if (alike_words && word && x.sym != 0) key = "R_ARM_ABS32";
    if (x.type == kRArmRelative) {
      // As in word_meaning, the addend comes from the entry for RELA and from the relocated word
      // for REL; an unreadable word counts as 0.
      uint32_t target =
          x.rela ? static_cast<uint32_t>(x.addend) : read_word(m.im, x.offset).value_or(0);
      key += " -> " + m.describe(target);
    } else if (x.sym != 0 && x.sym < m.im.dynsym.size()) {
      key += " " + quoted(m.versioned_name(x.sym));
      if (x.type == kRArmAbs32) {
        uint32_t addend =
            x.rela ? static_cast<uint32_t>(x.addend) : read_word(m.im, x.offset).value_or(0);
        if (addend) key += "+" + hex(addend);
      }
    }
    r[key]++;
  }
  return r;
}

void compare_dynamic(const Model &a, const Model &b, const CompareOptions &o,
                     std::vector<std::string> *out) {
  auto needed = [](const Image &im) {
    std::vector<std::string> n;
    for (uint32_t v : im.dynamic_values(kDtNeeded)) n.push_back(im.dynamic_string(v));
    return n;
  };
  std::vector<std::string> na = needed(a.im), nb = needed(b.im);
  // The sets find libraries that only one side names; the lists are kept for the check of the
  // order.
  std::set<std::string> sa(na.begin(), na.end()), sb(nb.begin(), nb.end());
  for (const std::string &n : sa)
    if (!sb.count(n)) out->push_back("DT_NEEDED " + quoted(n) + ": only in " + o.label_a);
  for (const std::string &n : sb)
    if (!sa.count(n)) out->push_back("DT_NEEDED " + quoted(n) + ": only in " + o.label_b);
  // The order is compared only when both sides name the same libraries, since otherwise the lines
  // above already explain the difference. A library listed twice on one side also shows here,
  // because the sets drop repeats.
  if (sa == sb && na != nb) {
    auto list = [](const std::vector<std::string> &v) {
      std::string s;
      for (const std::string &n : v) s += (s.empty() ? "" : " ") + quoted(n);
      return s;
    };
    out->push_back("DT_NEEDED order: " + list(na) + " in " + o.label_a + ", " + list(nb) + " in " +
                   o.label_b);
  }
  // A missing name gives none without quotes, so it cannot be taken for a library really called
  // 'none'.
  auto soname = [](const Image &im) {
    std::optional<uint32_t> v = im.dynamic_value(kDtSoname);
    return v ? quoted(im.dynamic_string(*v)) : std::string("none");
  };
  if (soname(a.im) != soname(b.im))
    out->push_back("DT_SONAME: " + soname(a.im) + " in " + o.label_a + ", " + soname(b.im) +
                   " in " + o.label_b);

  diff_counts(dynsyms(a, o.ignored_symbols), dynsyms(b, o.ignored_symbols), "dynamic symbol", o,
              out);
  diff_counts(relocs(a, o.alike_word_relocations), relocs(b, o.alike_word_relocations),
              "dynamic relocation", o, out);
}

// Maps each version's own name to "base" or "defined", followed by its parents if asked for. The
// map is empty when the image has no definitions or their string table cannot be found.
std::map<std::string, std::string> definitions(const Model &m, bool with_parents) {
  std::map<std::string, std::string> d;
  const Section *v = m.im.find_type(kShtVerdef);
  const Section *dynsym = m.im.find_type(kShtDynsym);
  if (!v || !dynsym || dynsym->link >= m.im.sections.size()) return d;
  std::vector<readback::VersionDefinition> defs;
  readback::walk_version_definitions(m.im.section_bytes(*v), v->info,
                                     m.im.section_bytes(m.im.sections[dynsym->link]), m.im.big,
                                     &defs);
  for (const auto &def : defs) {
    if (def.names.empty()) continue;
    std::string desc = (def.flags & 1) ? "base" : "defined";
    // names[0] is the version itself, so the parents begin at 1: a version V2 built on V1 reads
    // "defined after 'V1'".
    for (size_t i = 1; with_parents && i < def.names.size(); ++i)
      desc += " after " + quoted(def.names[i]);
    d[def.names[0]] = desc;
  }
  return d;
}

std::map<std::string, std::string> needs(const Model &m) {
  std::map<std::string, std::string> d;
  const Section *v = m.im.find_type(kShtVerneed);
  const Section *dynsym = m.im.find_type(kShtDynsym);
  if (!v || !dynsym || dynsym->link >= m.im.sections.size()) return d;
  std::vector<readback::VersionNeed> list;
  readback::walk_version_needs(m.im.section_bytes(*v), v->info,
                               m.im.section_bytes(m.im.sections[dynsym->link]), m.im.big, &list);
  for (const auto &n : list)
    for (const auto &e : n.versions) d[e.name + " of " + n.file] = "needed";
  return d;
}

// The versions each defined dynamic symbol name carries.
std::map<std::string, std::string> version_mapping(const Model &m) {
  std::map<std::string, std::vector<std::string>> v;
  for (size_t i = 1; i < m.im.dynsym.size(); ++i) {
    const Symbol &s = m.im.dynsym[i];
    if (!s.defined()) continue;
    std::string full = m.versioned_name(i);
    // Cutting off the bare name leaves "@V1" or "@@V1", so a change from default to hidden shows
    // as a difference.
    v[s.name].push_back(full.size() > s.name.size() ? full.substr(s.name.size()) : "none");
  }
  std::map<std::string, std::string> joined;
  for (auto &[name, list] : v) {
    // Sorted, so the order of the entries in .dynsym makes no difference.
    std::sort(list.begin(), list.end());
    std::string j;
    for (const std::string &x : list) j += (j.empty() ? "" : " ") + quoted(x);
    joined[name] = j;
  }
  return joined;
}

void compare_versions(const Model &a, const Model &b, const CompareOptions &o,
                      std::vector<std::string> *out) {
  diff_maps(definitions(a, !o.ignore_version_parents), definitions(b, !o.ignore_version_parents),
            "version definition", o, out);
  diff_maps(needs(a), needs(b), "needed version", o, out);
  auto ma = version_mapping(a), mb = version_mapping(b);
  // The ignored names must go from both maps, or one left in could still be reported.
  for (const std::string &name : o.ignored_symbols) ma.erase(name), mb.erase(name);
  // Only names both sides define are compared here; one missing on a side already shows among the
  // dynamic symbols.
  for (const auto &[name, va] : ma) {
    auto it = mb.find(name);
    if (it != mb.end() && it->second != va)
      out->push_back("versions of " + quoted(name) + ": " + va + " in " + o.label_a + ", " +
                     it->second + " in " + o.label_b);
  }
}

void compare_removed(const CompareOptions &o, std::vector<std::string> *out) {
  // Sets, so a section reported twice by one linker counts once.
  std::set<std::string> a(o.removed_a.begin(), o.removed_a.end());
  std::set<std::string> b(o.removed_b.begin(), o.removed_b.end());
  for (const std::string &s : a)
    if (!b.count(s)) out->push_back("removed section " + quoted(s) + ": only in " + o.label_a);
  for (const std::string &s : b)
    if (!a.count(s)) out->push_back("removed section " + quoted(s) + ": only in " + o.label_b);
}

std::string drop_directory(std::string_view file) {
  // "dir/lib.a(dir/m.o)" keeps "lib.a(m.o)".
  size_t paren = file.find('(');
  // The archive and the member are cut apart first, so that a slash inside the parentheses is not
  // taken for the archive's directory. Without a parenthesis this is the whole name.
  std::string_view outer = file.substr(0, paren);
  std::string out(
      outer.substr(outer.rfind('/') == std::string_view::npos ? 0 : outer.rfind('/') + 1));
  if (paren != std::string_view::npos) {
    std::string_view inner = file.substr(paren + 1);
    if (!inner.empty() && inner.back() == ')') inner.remove_suffix(1);
    size_t slash = inner.rfind('/');
    out += "(" + std::string(inner.substr(slash == std::string_view::npos ? 0 : slash + 1)) + ")";
  }
  return out;
}

}  // namespace

// Brings two wordings of the report to one form, so that lists from different linkers can be
// compared: both '.text.f' in file 'dir/a.o' and dir/a.o:(.text.f) become a.o:(.text.f). Lines
// that fit neither are passed over.
std::vector<std::string> removed_sections(std::string_view report) {
  std::vector<std::string> out;
  constexpr std::string_view kLead = "removing unused section ";
  while (!report.empty()) {
    size_t nl = report.find('\n');
    std::string_view line = report.substr(0, nl);
    // A last line without a newline is still handled; the rest is then empty and the loop ends.
    report = nl == std::string_view::npos ? std::string_view() : report.substr(nl + 1);
    // The phrase may stand anywhere in the line, so a program name in front of it does no harm.
    size_t at = line.find(kLead);
    if (at == std::string_view::npos) continue;
    line.remove_prefix(at + kLead.size());
    if (!line.empty() && line.front() == '\'') line.remove_prefix(1);
    constexpr std::string_view kInFile = "' in file '";
    size_t in = line.find(kInFile);
    // The first wording quotes the section and the file separately; its closing quote is taken off
    // the file.
    if (in != std::string_view::npos) {
      std::string_view section = line.substr(0, in), file = line.substr(in + kInFile.size());
      if (!file.empty() && file.back() == '\'') file.remove_suffix(1);
      out.push_back(drop_directory(file) + ":(" + std::string(section) + ")");
      continue;
    }
    if (!line.empty() && line.back() == '\'') line.remove_suffix(1);
    // Searched from the end, because the section part comes last and a file name could hold the
    // same characters.
    size_t split = line.rfind(":(");
    if (split == std::string_view::npos) continue;
    out.push_back(drop_directory(line.substr(0, split)) + std::string(line.substr(split)));
  }
  return out;
}

// Each call indexes the whole image again, so for many addresses in one image it is cheaper to
// keep a Model.
std::string describe_address(const Image &image, uint32_t addr) {
  return Model(image).describe(addr);
}

// Checks one image against itself and returns one line per contradiction, none when its tables
// agree. The checks on hash tables and versions need the string table of .dynsym and are skipped
// without it.
std::vector<std::string> check_image(const Image &im, const std::string &label) {
  std::vector<std::string> out;
  const Section *dynsym = im.find_type(kShtDynsym);
  if (dynsym && dynsym->link < im.sections.size()) {
    readback::DynamicSymbols symbols{im.section_bytes(*dynsym),
                                     im.section_bytes(im.sections[dynsym->link]), im.big};
    std::set<std::string> names;
    for (size_t i = 1; i < im.dynsym.size(); ++i) names.insert(im.dynsym[i].name);
    // Names next to the real ones that are not in the table.
    std::vector<std::string> absent = {"", "absent", "_start_absent"};
    for (const std::string &n : names) {
      absent.push_back(n + "_");
      absent.push_back("_" + n);
      // For a symbol "puts" the near misses are "puts_", "_puts" and "put". A one-letter name is
      // not shortened, as that would only give the empty name again.
      if (n.size() > 1) absent.push_back(n.substr(0, n.size() - 1));
    }
    // A near miss can be a real symbol itself, as "put" might be, and must then not be expected to
    // be absent.
    std::erase_if(absent, [&](const std::string &n) { return names.count(n) != 0; });
    struct Table {
      const char *name;
      uint32_t type;
      int64_t (*lookup)(readback::Bytes, const readback::DynamicSymbols &, std::string_view);
      bool only_defined;
    };
    const Table kTables[] = {{".hash", kShtHash, readback::sysv_lookup, false},
                             {".gnu.hash", kShtGnuHash, readback::gnu_lookup, true}};
    for (const Table &t : kTables) {
      const Section *s = im.find_type(t.type);
      if (!s) continue;
      readback::Bytes table = im.section_bytes(*s);
      for (size_t i = 1; i < im.dynsym.size(); ++i) {
        const Symbol &y = im.dynsym[i];
        // Local entries (the section symbols of dynamic relocations) are never looked up
        // by name: the tables hold the globals.
        if (y.bind == kStbLocal) continue;
        // .gnu.hash covers defined symbols only, so an undefined one missing from it is no error.
        if (t.only_defined && !y.defined()) continue;
        int64_t found = t.lookup(table, symbols, y.name);
        // Names are compared and not indexes, because several versions of a symbol share a name
        // and the lookup may give any of them. Results of 0 or below count as not found and are
        // ruled out before being used as an index.
        if (found <= 0 || im.dynsym[found].name != y.name)
          out.push_back(label + ": " + t.name + " does not find " + quoted(y.name));
      }
      // For an absent name the one right answer is 0.
      for (const std::string &n : absent)
        if (t.lookup(table, symbols, n) != 0)
          out.push_back(label + ": " + t.name + " finds absent " + quoted(n));
    }
  }
  if (dynsym && dynsym->link < im.sections.size()) {
    readback::Bytes dynstr = im.section_bytes(im.sections[dynsym->link]);
    const Section *verdef = im.find_type(kShtVerdef), *verneed = im.find_type(kShtVerneed);
    std::vector<readback::VersionDefinition> defs;
    std::vector<readback::VersionNeed> needs;
    // The Model does not look at the result of these walks, so a table that cannot be read through
    // is reported only here.
    if (verdef && !readback::walk_version_definitions(im.section_bytes(*verdef), verdef->info,
                                                      dynstr, im.big, &defs))
      out.push_back(label + ": " + verdef->name + " does not read");
    if (verneed && !readback::walk_version_needs(im.section_bytes(*verneed), verneed->info, dynstr,
                                                 im.big, &needs))
      out.push_back(label + ": " + verneed->name + " does not read");
    // .gnu.version runs parallel to .dynsym, one index per symbol.
    if (im.find_type(kShtVersym) && im.versym.size() != im.dynsym.size())
      out.push_back(label + ": " + std::to_string(im.versym.size()) + " version indexes for " +
                    std::to_string(im.dynsym.size()) + " dynamic symbols");
  }
  if (std::optional<uint32_t> count = im.dynamic_value(kDtRelcount)) {
    std::optional<uint32_t> rel = im.dynamic_value(kDtRel);
    // DT_RELCOUNT promises that this many relative relocations stand at the head of the table. The
    // loop stops at the first other type: relative, relative, GLOB_DAT, relative counts as 2.
    // Without DT_REL the number found stays 0.
    uint32_t leading = 0;
    for (size_t i = 0; rel && i < im.sections.size(); ++i) {
      const Section &s = im.sections[i];
      if (s.type != kShtRel || s.addr != *rel || !(s.flags & kShfAlloc)) continue;
      for (const Reloc &r : im.dynamic_relocs) {
        // dynamic_relocs is one list for the image, so entries from other sections are stepped
        // over without ending the count.
        if (r.section != i) continue;
        if (r.type != kRArmRelative) break;
        ++leading;
      }
    }
    if (leading != *count)
      out.push_back(label + ": DT_RELCOUNT " + std::to_string(*count) + ", but " +
                    std::to_string(leading) + " leading relative relocations");
  }
  return out;
}

// Writes out for one image what compare_images compares between two, built from the same helpers,
// so a difference can be traced to its lines here.
std::vector<std::string> describe_image(const Image &image) {
  Model m(image);
  std::vector<std::string> out;
  for (const auto &[name, v] : globals(m))
    out.push_back("defined global " + quoted(name) + ": " + v);
  for (const auto &[name, lists] : functions(m))
    for (const auto &list : lists)
      for (const std::string &l : list) out.push_back("code at " + quoted(name) + l);
  // Only word-aligned objects are listed, and of those whole words only; a rest of one to three
  // bytes is left out.
  for (const auto &[name, list] : objects(m))
    for (const Symbol *s : list)
      for (uint32_t off = 0;
           s->value % 4 == 0 && off + 4 <= std::min(s->size, room(image, s->value)); off += 4)
        out.push_back("data " + quoted(name) + "+" + hex(off) + ": " +
                      m.word_meaning(s->value + off));
  for (uint32_t v : image.dynamic_values(kDtNeeded))
    out.push_back("DT_NEEDED " + quoted(image.dynamic_string(v)));
  if (std::optional<uint32_t> v = image.dynamic_value(kDtSoname))
    out.push_back("DT_SONAME " + quoted(image.dynamic_string(*v)));
  for (const auto &[k, n] : dynsyms(m))
    out.push_back("dynamic symbol " + k + " x" + std::to_string(n));
  for (const auto &[k, n] : relocs(m))
    out.push_back("dynamic relocation " + k + " x" + std::to_string(n));
  // Parents are listed here in any case, since there are no options to turn them off.
  for (const auto &[k, v] : definitions(m, true))
    out.push_back("version definition " + quoted(k) + ": " + v);
  for (const auto &[k, v] : needs(m)) out.push_back("needed version " + quoted(k));
  for (const auto &[k, v] : version_mapping(m))
    out.push_back("versions of " + quoted(k) + ": " + v);
  return out;
}

std::vector<std::string> compare_images(const Image &a, const Image &b,
                                        const CompareOptions &options) {
  // Each image's own contradictions come first, as they may explain differences further down.
  std::vector<std::string> out = check_image(a, options.label_a);
  for (std::string &line : check_image(b, options.label_b)) out.push_back(std::move(line));
  // Both models refer to a and b, which therefore must stay unchanged until the comparison is
  // done.
  Model ma(a), mb(b);
  std::map<std::string, std::string> ga = globals(ma), gb = globals(mb);
  // Ignored names are taken out of the globals here; the dynamic symbols and the versions drop
  // them in their own comparisons.
  for (const std::string &name : options.ignored_symbols) ga.erase(name), gb.erase(name);
  diff_maps(ga, gb, "defined global", options, &out);
  compare_branches(ma, mb, options, &out);
  compare_data(ma, mb, options, &out);
  if (options.compare_removed) compare_removed(options, &out);
  compare_dynamic(ma, mb, options, &out);
  compare_versions(ma, mb, options, &out);
  return out;
}

// The result tells whether a comparison was made and not whether the files agree: on true, an
// empty *lines means no difference was found. On false, *lines is not touched.
bool compare_files(const std::string &a, const std::string &b, const CompareOptions &options,
                   std::vector<std::string> *lines, std::string *error) {
  Image ia, ib;
  // The second file is not loaded when the first one fails, so the error is about the first
  // failure.
  if (!load_image(a, &ia, error) || !load_image(b, &ib, error)) return false;
  // Sections of a relocatable file all start at 0, so no address there has one meaning.
  constexpr uint16_t kEtRel = 1;
  for (const auto &[im, path] : {std::pair{&ia, &a}, std::pair{&ib, &b}})
    if (im->type == kEtRel) {
      *error = *path + ": a relocatable file, not a linked one";
      return false;
    }
  *lines = compare_images(ia, ib, options);
  return true;
}

// Follows what an ARM PLT entry does to ip until it loads the PC, and returns the address it loads
// from. With an entry at 0x2000, ADD ip, pc, #0 gives 0x2008, ADD ip, ip, #0x1000 gives 0x3008,
// and LDR pc, [ip, #8]! gives slot 0x3010. An instruction outside this set ends the attempt, so
// other code yields no slot.
std::optional<uint32_t> plt_entry_slot(const Image &im, uint32_t addr) {
  uint32_t ip = 0;
  // An entry is given at most five instructions, 20 bytes, to reach its load.
  for (uint32_t at = addr; at < addr + 20; at += 4) {
    std::optional<uint32_t> w = read_word(im, at);
    if (!w) return std::nullopt;
    uint32_t rot = ((*w >> 8) & 15) * 2, imm8 = *w & 0xff;
    // An ARM immediate is 8 bits rotated right by twice a 4-bit field: imm8 1 with field 10 is
    // rotated by 20 and gives 0x1000. Rotation 0 is handled apart, since a shift by 32 is
    // undefined.
    uint32_t imm = rot ? (imm8 >> rot) | (imm8 << (32 - rot)) : imm8;
    // The tests match whole encodings with fixed registers. In order: ADD ip, pc, #imm; ADD ip,
    // ip, #imm; MOVW ip; MOVT ip, which keeps the low half; ADD ip, ip, pc; and LDR pc from [ip],
    // with or without write-back. The PC reads as the instruction's address plus 8. The load's
    // mask leaves out bit 23, which says whether its offset is added or subtracted.
    if ((*w & 0xfffff000) == 0xe28fc000)
      ip = at + 8 + imm;
    else if ((*w & 0xfffff000) == 0xe28cc000)
      ip += imm;
    else if ((*w & 0xfff0f000) == 0xe300c000)
      ip = ((*w >> 4) & 0xf000) | (*w & 0xfff);
    else if ((*w & 0xfff0f000) == 0xe340c000)
      ip = (ip & 0xffff) | ((((*w >> 4) & 0xf000) | (*w & 0xfff)) << 16);
    else if (*w == 0xe08cc00f)
      ip += at + 8;
    else if ((*w & 0xff7ff000) == 0xe53cf000 || (*w & 0xff7ff000) == 0xe51cf000)
      return (*w & 0x00800000) ? ip + (*w & 0xfff) : ip - (*w & 0xfff);
    else
      return std::nullopt;
  }
  return std::nullopt;
}


}  // namespace linkcmp
