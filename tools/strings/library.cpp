#include "tools/strings/library.h"

#include <cstdio>
#include <cstdlib>

#include "tools/strings/options.h"
#include "tools/strings/scan.h"
#include "tools/zecomm/zecomm.h"
#include "tov/tov.h"

void strings_library_program_name(const char *name) { tov_set_program_name(name); }

namespace {

// Whether a section is part of the loaded image and holds bytes of the file.
bool is_loaded_section_with_contents(const asection *section) {
  constexpr flagword kWanted = TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_FILE_DATA;
  return (section->flags & kWanted) == kWanted && section->size != 0;
}

}  // namespace

bool scan_loaded_sections(const char *path) {
  tov *file = tov_open_for_reading(path, strings_options.target_name);
  if (file == nullptr) return false;
  // Archives, core files and files of no known or of an ambiguous format are scanned whole,
  // without a message.
  if (!tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    tov_close(file);
    return false;
  }
  if (file->sections == nullptr) {
    if (!tov_close(file)) report_library_error(path);
    return false;
  }
  bool scanned = false;
  for (asection *s = file->sections; s != nullptr; s = s->next) {
    if (!is_loaded_section_with_contents(s)) continue;
    tov_byte *contents = nullptr;
    if (!tov_malloc_and_get_section(file, s, &contents)) {
      tool_warning("%s: Reading section %s failed: %s", path, s->name,
                   tov_error_message(tov_get_error()));
      continue;
    }
    // The block length of the scanner's memory form is a 32-bit count; this form takes
    // sections of 2 GiB and more whole as well.
    scan_printable_runs_to(stdout, path, nullptr, s->file_offset, contents, s->size);
    std::free(contents);
    scanned = true;
  }
  if (!tov_close(file)) {
    report_library_error(path);
    return false;
  }
  return scanned;
}
