// Architecture records: the "unknown" record, the default hooks, and the lookups over
// the chain of records.

#include <strings.h>

#include <cstring>

#include "tov/tov.h"

const tov_arch_record unknown_arch_record = {
    .word_bits = 32,
    .address_bits = 32,
    .byte_bits = 8,
    .arch = TOV_ARCH_UNKNOWN,
    .mach = 0,
    .arch_name = "unknown",
    .printable_name = "unknown",
    .default_section_align = 2,
    .is_default = true,
    .pick_compatible = tov_arch_pick_compatible_default,
    .matches_text = tov_arch_matches_text_default,
    .fill_pattern = tov_arch_zero_fill_pattern,
    .next = nullptr,
};

namespace {

// The last two answers of the chain walk, per thread: reading a file asks for its
// processor's default record and then for its machine's, one file after another. The
// chain never changes, so an answer holds for good.
struct arch_lookup {
  tov_arch_kind arch;
  unsigned long mach;
  const tov_arch_record *record;
  bool valid;
};
thread_local arch_lookup recent_arch_lookups[2];

}  // namespace

const tov_arch_record *tov_find_arch_record(tov_arch_kind arch, unsigned long mach) {
  for (const arch_lookup &l : recent_arch_lookups)
    if (l.valid && l.arch == arch && l.mach == mach) return l.record;
  const tov_arch_record *found = nullptr;
  for (const tov_arch_record *r = tov_arch_records; r != nullptr; r = r->next)
    if (r->arch == arch && (r->mach == mach || (mach == 0 && r->is_default))) {
      found = r;
      break;
    }
  recent_arch_lookups[1] = recent_arch_lookups[0];
  recent_arch_lookups[0] = {arch, mach, found, true};
  return found;
}

const tov_arch_record *tov_find_arch_by_string(const char *text) {
  for (const tov_arch_record *r = tov_arch_records; r != nullptr; r = r->next)
    if (r->matches_text(r, text)) return r;
  return nullptr;
}

const char **tov_list_arch_printable_names() {
  size_t count = 0;
  for (const tov_arch_record *r = tov_arch_records; r != nullptr; r = r->next) ++count;
  auto names = static_cast<const char **>(tov_malloc((count + 1) * sizeof(const char *)));
  if (names == nullptr) return nullptr;
  size_t i = 0;
  for (const tov_arch_record *r = tov_arch_records; r != nullptr; r = r->next)
    names[i++] = r->printable_name;
  names[i] = nullptr;
  return names;
}

const char *tov_arch_machine_display_name(tov_arch_kind arch, unsigned long mach) {
  const tov_arch_record *r = tov_find_arch_record(arch, mach);
  return r != nullptr ? r->printable_name : "UNKNOWN!";
}

unsigned tov_arch_target_byte_octets(tov_arch_kind arch, unsigned long mach) {
  // Asked for every section a reader makes, nearly always of one architecture: the
  // answer for the last pair asked is kept (the chain of records never changes).
  struct answer {
    tov_arch_kind arch;
    unsigned long mach;
    unsigned octets;
    bool valid;
  };
  static thread_local answer last{};
  if (last.valid && last.arch == arch && last.mach == mach) return last.octets;
  const tov_arch_record *r = tov_find_arch_record(arch, mach);
  unsigned octets = r != nullptr ? static_cast<unsigned>(r->byte_bits / 8) : 1;
  last = {arch, mach, octets, true};
  return octets;
}

bool tov_generic_set_architecture(tov *file, tov_arch_kind arch, unsigned long mach) {
  const tov_arch_record *r = tov_find_arch_record(arch, mach);
  if (r == nullptr) {
    file->architecture = &unknown_arch_record;
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  file->architecture = r;
  return true;
}

void tov_store_arch_record(tov *file, const tov_arch_record *record) {
  file->architecture = record;
}

const tov_arch_record *tov_file_arch_record(const tov *file) { return file->architecture; }
tov_arch_kind tov_get_arch(const tov *file) { return file->architecture->arch; }
unsigned long tov_get_machine_number(const tov *file) { return file->architecture->mach; }
int tov_file_byte_bits(const tov *file) { return file->architecture->byte_bits; }
int tov_file_arch_address_bits(const tov *file) { return file->architecture->address_bits; }
const char *tov_file_printable_arch_name(const tov *file) {
  return file->architecture->printable_name;
}

unsigned tov_file_target_byte_octets(const tov *file, const asection *section) {
  if (section != nullptr && file->target->flavour == TOV_FLAVOUR_ELF &&
      (section->flags & TOV_SF_OCTET_UNITS) != 0)
    return 1;
  // The "unknown" record is not on the chain, so such a file counts 1 octet per byte.
  return tov_arch_target_byte_octets(tov_get_arch(file), tov_get_machine_number(file));
}

const tov_arch_record *tov_arch_compatible_with(const tov *a, const tov *b, bool accept_unknown) {
  const tov_arch_record *ra = a->architecture, *rb = b->architecture;
  if (ra->arch != TOV_ARCH_UNKNOWN && rb->arch != TOV_ARCH_UNKNOWN)
    return ra->pick_compatible(ra, rb);

  const tov *unknown = ra->arch == TOV_ARCH_UNKNOWN ? a : b;
  const tov *known = unknown == a ? b : a;
  // A plug-in's placeholder and raw binary carry no architecture of their own, so they
  // go with anything.
  bool claimed = unknown->plugin_status == 1 || unknown->plugin_status == 2;
  if (accept_unknown || claimed || strcmp(unknown->target->name, "binary") == 0)
    return known->architecture;
  return nullptr;
}

const tov_arch_record *tov_arch_pick_compatible_default(const tov_arch_record *a,
                                                        const tov_arch_record *b) {
  if (a->arch != b->arch || a->word_bits != b->word_bits) return nullptr;
  return a->mach >= b->mach ? a : b;
}

namespace {

// Architecture and machine of the processor numbers that name a record by number alone
// ("68020", "arch:5200"), across architectures.
struct ProcessorNumber {
  unsigned long number;
  tov_arch_kind arch;
  unsigned long mach;
};

constexpr ProcessorNumber kProcessorNumbers[] = {
    {3000, TOV_ARCH_MIPS, 3000}, {4000, TOV_ARCH_MIPS, 4000},   {5200, TOV_ARCH_M68K, 10},
    {5206, TOV_ARCH_M68K, 12},   {5307, TOV_ARCH_M68K, 12},     {5282, TOV_ARCH_M68K, 16},
    {5407, TOV_ARCH_M68K, 18},   {6000, TOV_ARCH_RS6000, 6000}, {7410, TOV_ARCH_SH, 45},
    {7708, TOV_ARCH_SH, 48},     {7729, TOV_ARCH_SH, 61},       {7750, TOV_ARCH_SH, 64},
    {68000, TOV_ARCH_M68K, 1},   {68010, TOV_ARCH_M68K, 3},     {68020, TOV_ARCH_M68K, 4},
    {68030, TOV_ARCH_M68K, 5},   {68040, TOV_ARCH_M68K, 6},     {68060, TOV_ARCH_M68K, 7},
    {68332, TOV_ARCH_M68K, 8},
};

}  // namespace

bool tov_arch_matches_text_default(const tov_arch_record *record, const char *text) {
  if (strcasecmp(text, record->arch_name) == 0 && record->is_default) return true;
  if (strcasecmp(text, record->printable_name) == 0) return true;

  const char *colon = strchr(record->printable_name, ':');
  if (colon == nullptr) {
    // "<arch><printable>" or "<arch>:<printable>".
    size_t n = strlen(record->arch_name);
    if (strncasecmp(text, record->arch_name, n) == 0) {
      const char *rest = text + n;
      if (*rest == ':') ++rest;
      if (strcasecmp(rest, record->printable_name) == 0) return true;
    }
  } else {
    // A printable name "<arch>:<machine>" also matches "<arch><machine>".
    size_t c = static_cast<size_t>(colon - record->printable_name);
    if (strncasecmp(text, record->printable_name, c) == 0 && strcasecmp(text + c, colon + 1) == 0)
      return true;
  }

  // The architecture name, exactly, as far as the text agrees with it, then an optional
  // ':' and a processor number.
  const char *t = text;
  for (const char *a = record->arch_name; *t != '\0' && *a != '\0' && *t == *a; ++t, ++a) {
  }
  if (*t == ':') ++t;
  if (*t == '\0') return record->is_default;
  if (*t < '0' || *t > '9') return false;

  // Only the listed numbers mean anything; a longer digit run is no number of the table,
  // so reading stops before the value could wrap.
  unsigned long number = 0;
  for (; *t >= '0' && *t <= '9'; ++t) {
    number = number * 10 + static_cast<unsigned long>(*t - '0');
    if (number > 1000000) return false;
  }
  for (const ProcessorNumber &p : kProcessorNumbers)
    if (p.number == number) return record->arch == p.arch && record->mach == p.mach;
  return false;
}

tov_byte *tov_arch_zero_fill_pattern(tov_size_type count, bool big_endian, bool code) {
  auto fill = static_cast<tov_byte *>(tov_malloc(count));
  if (fill != nullptr) memset(fill, 0, count);
  return fill;
}
