// Copying arbitrary bytes: an in-memory image recognised as an ELF object is copied,
// through the steps of tov_copy, into an in-memory output of its own target, which is
// then written (the whole layout and object writer run) and read back.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/tov/copy-steps.h"
#include "tov/elf/elf-secserv.h"
#include "tov/tov.h"

namespace {

// The output is as large as the sections' sizes, addresses and alignments make it (a
// real file is sparse where they leave gaps, an in-memory one is not): inputs that claim
// far more than they hold would only measure the memory of the in-memory output.
bool small_output(tov *in, size_t size) {
  constexpr uint64_t kSpan = 1u << 20;
  tov_size_type claimed = 0;
  uint64_t low = ~uint64_t{0}, high = 0;
  for (asection *s = in->sections; s; s = s->next) {
    if (s->align_log2 > 16) return false;
    if (s->flags & TOV_SF_FILE_DATA) claimed += s->size > size ? size + 1 : s->size;
    if (s->flags & TOV_SF_OCCUPIES_MEMORY) {
      for (uint64_t a : {uint64_t{s->virtual_address}, uint64_t{s->load_address}}) {
        low = a < low ? a : low;
        high = a + s->size > high ? a + s->size : high;
      }
    }
  }
  if (claimed > size || (high > low && high - low > kSpan)) return false;
  int64_t bytes = tov_elf_program_headers_size(in);
  if (bytes > 0) {
    std::vector<Elf_Internal_Phdr> headers(static_cast<size_t>(bytes) / sizeof(Elf_Internal_Phdr));
    int count = tov_elf_get_program_headers(in, headers.data());
    for (int i = 0; i < count; ++i) {
      const Elf_Internal_Phdr &p = headers[static_cast<size_t>(i)];
      if (p.p_align > 0x10000 || p.p_offset > kSpan || p.p_filesz > kSpan || p.p_memsz > kSpan)
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    tov_set_program_name("fuzz_elf_copy");
    tov_init();
    tov_install_error_hook([](const char *, va_list) {});
    return true;
  }();
  (void)ready;
  tov *in = _tov_open_memory_image("fuzz.elf", nullptr, data, size);
  if (!in) return 0;
  if (!tov_recognize_format(in, TOV_FORMAT_OBJECT) || in->target->flavour != TOV_FLAVOUR_ELF) {
    tov_close(in);
    return 0;
  }
  if (!small_output(in, size)) {
    tov_close(in);
    return 0;
  }
  tov *out = tov_new_named_file("copy.elf", in);
  if (out) {
    if (!tov_switch_to_memory_output(out)) {
      tov_close_without_writing(out);
      out = nullptr;
    }
  }
  if (out) {
    tovcopy::Request request;
    // Contents are read whole; the input's own size bounds what a section may claim.
    request.content_limit = size;
    tovcopy::Copy c;
    bool input_failed = false;
    if (tovcopy::copy(request, in, out, c, &input_failed) &&
        tov_reopen_memory_output_for_reading(out)) {
      if (tov_recognize_format(out, TOV_FORMAT_OBJECT))
        for (asection *s = out->sections; s; s = s->next) (void)s->size;
      tov_close(out);
    } else {
      tov_close_without_writing(out);
    }
  }
  tov_close(in);
  return 0;
}
