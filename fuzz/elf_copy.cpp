// Copying arbitrary bytes: an in-memory image recognised as an ELF object is copied,
// through the steps of tov_copy, into an in-memory output of its own target, which is
// then written (the whole layout and object writer run) and read back.

#include <cstdint>
#include <cstdlib>

#include "tests/tov/copy-steps.h"
#include "tov/tov.h"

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
  tov *out = tov_new_named_file("copy.elf", nullptr);
  if (out) {
    out->target = in->target;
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
