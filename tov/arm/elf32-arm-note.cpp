// The ".note.gnu.arm.ident" section: one ELF note whose name is "arch: " and whose
// description names the machine the object was built for. Old toolchains wrote it; the
// machine it names wins over the processor attributes when a file is recognised, and it
// is rewritten to the file's machine when a file is written.

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tov/arm/elf32-arm.h"
#include "tov/writer.h"

namespace {

struct NoteName {
  const char *name;
  unsigned long mach;
};

// The names a note may carry, in the order they are compared.
constexpr NoteName kNoteNames[] = {
    {"arm_any", 0}, {"iWMMXt2", 13}, {"iWMMXt", 12}, {"ep9312", 6}, {"XScale", 10},
    {"armv5te", 9}, {"armv5t", 8},   {"armv5", 7},   {"armv4t", 6}, {"armv4", 5},
    {"armv3M", 4},  {"armv3", 3},    {"armv2a", 2},  {"armv2", 1},
};

// The name written for machines 1 to 13 (11 has no record of its own but a note name).
constexpr const char *kNameByMachine[] = {
    nullptr, "armv2",  "armv2a",  "armv3",  "armv3M", "armv4",  "armv4t",
    "armv5", "armv5t", "armv5te", "XScale", "ep9312", "iWMMXt", "iWMMXt2",
};

constexpr char kNoteOwner[] = "arch: ";
constexpr uint64_t kNoteHeaderSize = 12;
constexpr uint64_t kNoteNameSize = 8;

// The checked layout of the note in a section's contents.
struct ArchNote {
  tov_byte *description;  // descsz bytes; null when the note is not valid
  uint64_t description_size;
};

ArchNote parse_note(tov *file, tov_byte *contents, uint64_t size) {
  if (size < kNoteHeaderSize) return {};
  const uint64_t namesz = file->target->data_get_u32(contents);
  const uint64_t descsz = file->target->data_get_u32(contents + 4);
  // In 64 bits the sum of three 32-bit values cannot wrap.
  if (size < kNoteHeaderSize + namesz + descsz) return {};
  if (namesz != kNoteNameSize) return {};
  const char *owner = reinterpret_cast<const char *>(contents + kNoteHeaderSize);
  if (strnlen(owner, kNoteNameSize) != sizeof kNoteOwner - 1 ||
      memcmp(owner, kNoteOwner, sizeof kNoteOwner - 1) != 0)
    return {};
  return {contents + kNoteHeaderSize + kNoteNameSize, descsz};
}

// The description as a string, or null when it is not NUL-terminated inside its field.
const char *description_text(const ArchNote &note) {
  if (!note.description || !memchr(note.description, '\0', note.description_size)) return nullptr;
  return reinterpret_cast<const char *>(note.description);
}

// The section of that name when it has contents in the file; null otherwise.
asection *note_section(tov *file, const char *section_name) {
  asection *section = tov_lookup_section(file, section_name);
  if (!section || !(section->flags & TOV_SF_FILE_DATA)) return nullptr;
  return section;
}

}  // namespace

unsigned long tov_arm_read_arch_note(tov *file, const char *section_name) {
  asection *section = note_section(file, section_name);
  if (!section || section->size == 0) return 0;
  tov_byte *contents = nullptr;
  if (!tov_malloc_and_get_section(file, section, &contents)) return 0;
  unsigned long mach = 0;
  if (section->size > 11) {
    if (const char *text = description_text(parse_note(file, contents, section->size)))
      for (const NoteName &n : kNoteNames)
        if (strcmp(text, n.name) == 0) {
          mach = n.mach;
          break;
        }
  }
  free(contents);
  return mach;
}

bool tov_arm_update_arch_note(tov *file, const char *section_name) {
  asection *section = note_section(file, section_name);
  if (!section) return true;
  if (section->size == 0) return false;
  tov_byte *contents = nullptr;
  if (!tov_malloc_and_get_section(file, section, &contents)) return false;

  bool ok = false;
  const ArchNote note = parse_note(file, contents, section->size);
  if (const char *text = description_text(note)) {
    unsigned long mach = tov_get_machine_number(file);
    const char *wanted =
        mach >= 1 && mach < std::size(kNameByMachine) ? kNameByMachine[mach] : "unknown";
    if (strcmp(text, wanted) == 0) {
      ok = true;
    } else if (strlen(wanted) < note.description_size) {
      // The new name and its NUL replace the start of the description field; a field
      // too small for them is left alone.
      tov_io::ByteWriter<false> field(note.description, note.description_size);
      field.put_cstr(wanted);
      ok = field.ok() && tov_set_section_contents(file, section, contents, 0, section->size);
      if (!ok)
        _tov_report_message("warning: unable to update contents of %s section in %pB", section_name,
                            file);
    }
  }
  free(contents);
  return ok;
}

bool elf32_arm_final_write_fixups(tov *file) {
  tov_arm_update_arch_note(file, ".note.gnu.arm.ident");
  bool (*generic_step)(tov *) = elf32_generic_backend.last_write_step;
  return generic_step ? generic_step(file) : true;
}
