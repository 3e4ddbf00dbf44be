// The hex text formats: an in-memory image is read as Intel Hex, S-records, symbol
// S-records or Tektronix hex (or by detection), every section's contents and the symbols
// are read, whole and in pieces, and the sections are written again through one of the
// hex writers and read back. The first byte picks the reader and the writer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/hexio.h"
#include "tov/tov.h"

namespace {

constexpr const char *kReaders[] = {nullptr, "ihex", "srec", "symbolsrec", "tekhex"};
const tov_target *const kWriters[] = {&ihex_target, &srec_target, &symbolsrec_target,
                                      &tekhex_target, &verilog_target};
constexpr tov_size_type kMaxSection = 1u << 20;

void read_sections(tov *file) {
  std::vector<unsigned char> buffer;
  for (asection *s = file->sections; s; s = s->next) {
    if (s->size > kMaxSection) continue;
    buffer.resize(s->size);
    tov_get_section_contents(file, s, buffer.data(), 0, s->size);
    if (s->size > 3) tov_get_section_contents(file, s, buffer.data(), 1, s->size - 3);
  }
}

void read_symbols(tov *file) {
  long bytes = file->target->symbol_array_size(file);
  if (bytes <= 0 || bytes >= (1 << 20)) return;
  std::vector<asymbol *> symbols(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1);
  long n = file->target->read_symbols(file, symbols.data());
  for (long i = 0; i < n; ++i) {
    tov_symbol_info_record info;
    file->target->describe_symbol(file, symbols[i], &info);
  }
}

// Writes the loaded sections of `in` through `writer` into memory and reads them back.
void write_and_reread(tov *in, const tov_target *writer) {
  tov *out = tov_new_named_file("fuzz.out", nullptr);
  if (!out) return;
  out->target = writer;
  out->format = TOV_FORMAT_UNKNOWN;
  if (!tov_set_format(out, TOV_FORMAT_OBJECT) || !tov_switch_to_memory_output(out)) {
    tov_close_without_writing(out);
    return;
  }
  std::vector<std::pair<asection *, asection *>> pairs;
  for (asection *s = in->sections; s; s = s->next) {
    if (s->size > kMaxSection) continue;
    asection *o = tov_add_section_with_flags(out, s->name, s->flags);
    if (!o) continue;
    tov_set_section_size(o, s->size);
    o->virtual_address = s->virtual_address;
    o->load_address = s->load_address;
    pairs.emplace_back(s, o);
  }
  std::vector<unsigned char> buffer;
  for (auto [s, o] : pairs) {
    buffer.resize(s->size);
    if (tov_get_section_contents(in, s, buffer.data(), 0, s->size))
      tov_set_section_contents(out, o, buffer.data(), 0, s->size);
  }
  if (tov_reopen_memory_output_for_reading(out) && out->format == TOV_FORMAT_OBJECT)
    read_sections(out);
  tov_close(out);
}

void quiet_assert(const char *, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    tov_set_program_name("fuzz_hexformats");
    tov_init();
    tov_install_error_hook([](const char *, va_list) {});
    tov_install_assert_hook(quiet_assert);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const char *reader = kReaders[data[0] % 5];
  const tov_target *writer = kWriters[(data[0] >> 3) % 5];
  tov *file = _tov_open_memory_image("fuzz.hex", reader, data + 1, size - 1);
  if (!file) return 0;
  if (tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    read_sections(file);
    read_symbols(file);
    if (data[0] & 0x80) write_and_reread(file, writer);
  }
  tov_close(file);
  return 0;
}
