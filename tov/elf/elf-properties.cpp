// GNU property notes: reading them into each file's sorted property list, writing a
// list as a note, and re-encoding a property section for the other ELF class.

#include "tov/elf/elf-properties.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "tov/cursor.h"
#include "tov/writer.h"
#include "tov/tov.h"

namespace {

// Turns the descriptor of a GNU property note into nodes of a file's type-sorted list and turns
// such a list back into note bytes. Parsing collects generic properties in a vector first and
// merges them only once the descriptor has been walked, while processor-specific types go straight
// to the back end's hook. Writing takes two passes over one list, first sizing and then emitting,
// and both must skip the same nodes and use the same data sizes. Conversion joins the two by
// writing the input's list with the output's alignment and byte order.
constexpr const char kSource[] = "elf-properties.c";

// Properties are aligned to the address size of the file's class.
unsigned property_align(const tov *file) {
  // A file without a back end or class layout is treated like a 32-bit one and gets 4.
  const elf_backend_data *backend = elf_backend_of(file);
  return backend && backend->layout && backend->layout->elf_class == ELFCLASS64 ? 8 : 4;
}

[[noreturn]] void out_of_memory(tov *file) {
  // The process ends here because callers use the returned property without a null check. _exit
  // runs no atexit handlers and flushes no stdio buffers.
  _tov_report_message("%pB: out of memory in _tov_elf_get_property", file);
  _exit(1);
}

}  // namespace

// Because link is a reference to the caller's cursor, it only moves forward. A type lower than the
// node it has reached would be inserted too late and break the ascending order.
elf_property *elf_find_or_insert_property(tov *file, elf_property_list **&link, unsigned type,
                                          unsigned datasz) {
  while (*link && (*link)->property.pr_type < type) link = &(*link)->next;
  if (*link && (*link)->property.pr_type == type) {
    elf_property &p = (*link)->property;
    // The size only grows, so a smaller request cannot shrink a property that an earlier one made
    // larger.
    if (p.pr_datasz < datasz) p.pr_datasz = datasz;
    return &p;
  }
  // The zeroed node starts as ELF_PROPERTY_UNSET with value 0, which lets masks be ORed in without
  // separate initialisation. The caller has to set pr_kind before the list is written.
  auto *node = static_cast<elf_property_list *>(tov_pool_zalloc(file, sizeof(elf_property_list)));
  if (!node) out_of_memory(file);
  node->property.pr_type = type;
  node->property.pr_datasz = datasz;
  node->next = *link;
  *link = node;
  return &node->property;
}

namespace {

// A property of a note as read, applied to the list once the note is parsed.
struct ParsedProperty {
  uint32_t type;
  uint32_t datasz;
  uint64_t number;
};

void apply_parsed(tov *file, std::vector<ParsedProperty> &parsed) {
  if (parsed.empty()) return;
  // Several properties of one type apply in note order (the last stack size wins).
  std::stable_sort(
      parsed.begin(), parsed.end(),
      [](const ParsedProperty &a, const ParsedProperty &b) { return a.type < b.type; });
  // The cursor starts at the head once and is shared by the whole loop, which works only because
  // the sort has made the types ascending.
  elf_file_data *fd = elf_file_data_of(file);
  elf_property_list **link = &fd->properties;
  for (const ParsedProperty &pp : parsed) {
    elf_property *p = elf_find_or_insert_property(file, link, pp.type, pp.datasz);
    switch (pp.type) {
      case GNU_PROPERTY_STACK_SIZE:
        p->value = pp.number;
        break;
      case GNU_PROPERTY_NO_COPY_ON_PROTECTED:
        // This property carries no data; its effect is this flag on the file.
        fd->object_flags |= ELF_OBJECT_PROPERTY_BIT1;
        break;
      case GNU_PROPERTY_MEMORY_SEAL:
        break;
      default:  // the 32-bit masks accumulate, AND types as well
        // The value already in the list takes part, so masks 0x1 and 0x4 from two notes of one
        // file give 0x5.
        p->value |= pp.number;
        if (pp.type == GNU_PROPERTY_1_NEEDED &&
            (p->value & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS))
          fd->object_flags |= ELF_OBJECT_PROPERTY_BIT2 | ELF_OBJECT_PROPERTY_BIT1;
        break;
    }
    // This also turns a node that was marked removed back into one that is written.
    p->pr_kind = ELF_PROPERTY_VALUE;
  }
}

unsigned data_size_of(const elf_property &p, unsigned align) {
  // A stack size is as wide as an address of the class being written, so its recorded size is
  // ignored: one read as 8 bytes is written as 4 when align is 4.
  return p.pr_type == GNU_PROPERTY_STACK_SIZE ? align : p.pr_datasz;
}

}  // namespace

elf_property *_tov_elf_get_property(tov *file, unsigned type, unsigned datasz) {
  // The check comes before the ELF data is touched, since a file of another format has no property
  // list to search.
  if (file->target->flavour != TOV_FLAVOUR_ELF)
    _tov_abort_internal_error(kSource, 41, "_tov_elf_get_property");
  elf_property_list **link = &elf_file_data_of(file)->properties;
  return elf_find_or_insert_property(file, link, type, datasz);
}

// Returns false for a malformed note, but what survives differs. A bad descriptor size at the
// start leaves the list as it was, a bad property empties it, and a short tail keeps the
// properties read before it.
bool _tov_elf_parse_property_note(tov *file, Elf_Internal_Note *note) {
  const unsigned align = property_align(file);
  const elf_backend_data *backend = elf_backend_of(file);
  elf_file_data *fd = elf_file_data_of(file);
  const long note_type = static_cast<long>(note->type);
  auto corrupt_size = [&] {
    _tov_report_message("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", file, note_type,
                        static_cast<unsigned long>(note->descsz));
    return false;
  };
  auto emptied = [&] {
    // This drops the properties of earlier notes as well as this one. The nodes belong to the
    // file's pool, so nothing is freed here.
    fd->properties = nullptr;
    return false;
  };
  if (note->descsz < 8 || note->descsz % align != 0) return corrupt_size();

  tov_io::ByteCursor c(note->descdata, note->descsz,
                       (file->target->header_endianness == TOV_ORDER_BIG_ENDIAN));
  std::vector<ParsedProperty> parsed;
  for (;;) {
    // At least 8 bytes remain at the top of each round, by the descsz test at first and by the
    // test at the loop's end afterwards, so both words can be read.
    uint32_t type = c.u32();
    uint32_t datasz = c.u32();
    if (datasz > c.remaining()) {
      _tov_report_message("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) type (0x%x) datasz: 0x%x",
                          file, note_type, type, datasz);
      return emptied();
    }
    const tov_byte *data = c.data() + c.pos();
    tov_io::ByteCursor value(data, datasz, c.big_endian());
    auto unsupported = [&] {
      _tov_report_message("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x", file,
                          note_type, type);
    };
    if (type >= GNU_PROPERTY_LOPROC) {
      // With machine code 0 there is no processor to interpret these types, and they are passed
      // over without a warning.
      if (backend->elf_machine_code != 0) {
        if (type >= GNU_PROPERTY_LOUSER || !backend->parse_properties) {
          unsupported();
        } else {
          // The hook runs during the walk, before the collected properties are merged, so it
          // cannot rely on seeing this note's generic ones in the list.
          int kind =
              backend->parse_properties(file, type, nullptr, const_cast<tov_byte *>(data), datasz);
          if (kind == ELF_PROPERTY_IGNORED) unsupported();
          if (kind == ELF_PROPERTY_CORRUPT) return emptied();
        }
      }
    } else if (type == GNU_PROPERTY_MEMORY_SEAL) {
      if (datasz != 0) {
        _tov_report_message("warning: %pB: corrupt memory sealing size: 0x%x", file, datasz);
        return emptied();
      }
      parsed.push_back({type, 0, 0});
    } else if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
      if (datasz != 0) {
        _tov_report_message("warning: %pB: corrupt no copy on protected size: 0x%x", file, datasz);
        return emptied();
      }
      parsed.push_back({type, 0, 0});
    } else if (type == GNU_PROPERTY_STACK_SIZE) {
      if (datasz != align) {
        _tov_report_message("warning: %pB: corrupt stack size: 0x%x", file, datasz);
        return emptied();
      }
      parsed.push_back({type, align, value.uint_n(align)});
    } else if (type >= GNU_PROPERTY_UINT32_AND_LO && type <= GNU_PROPERTY_UINT32_OR_HI) {
      if (datasz != 4) {
        _tov_report_message("error: %pB: <corrupt property (0x%x) size: 0x%x>", file, type, datasz);
        return emptied();
      }
      parsed.push_back({type, 4, value.u32()});
    } else {
      unsupported();
    }

    // Data are padded to the alignment; the padding of the last one may be missing.
    uint64_t padded = (uint64_t{datasz} + align - 1) & ~uint64_t{align - 1};
    c.skip(std::min<uint64_t>(padded, c.remaining()));
    if (c.remaining() == 0) {
      apply_parsed(file, parsed);
      return true;
    }
    // Only a 4-byte alignment can get here: a 16-byte descriptor holding one 12-byte stack-size
    // record leaves 4 bytes, too few for another type and size.
    if (c.remaining() < 8) {
      apply_parsed(file, parsed);
      return corrupt_size();
    }
  }
}

unsigned elf_property_note_size(const elf_property_list *list, unsigned align) {
  // The fixed part is three 4-byte words plus the 4 bytes of "GNU" and its terminator. An empty
  // list therefore still needs 16 bytes.
  unsigned size = 16;
  for (; list; list = list->next) {
    if (list->property.pr_kind == ELF_PROPERTY_REMOVED) continue;
    // One 4-byte mask gives 16 + 8 + 4 = 28, which stays 28 with align 4 and becomes 32 with align
    // 8.
    size = (size + 8 + data_size_of(list->property, align) + align - 1) & ~(align - 1);
  }
  return size;
}

void elf_write_yint_properties(tov *file, tov_byte *contents, elf_property_list *list,
                               unsigned size, unsigned align, tov_byte **needed_at) {
  bool big = file->target->header_endianness == TOV_ORDER_BIG_ENDIAN;
  bool ok = tov_io::with_byte_writer(
      big,
      [&](auto &w) {
        w.put32(4);
        // The descriptor size excludes the 16 bytes of header and name, and includes the padding
        // after the last property.
        w.put32(size - 16);
        w.put32(NT_GNU_PROPERTY_TYPE_0);
        w.put_cstr("GNU");
        for (; list; list = list->next) {
          const elf_property &p = list->property;
          if (p.pr_kind == ELF_PROPERTY_REMOVED) continue;
          unsigned d = data_size_of(p, align);
          w.put32(p.pr_type);
          w.put32(d);
          // A node still unset has no number to write, so reaching this point with one is an
          // internal error.
          if (p.pr_kind != ELF_PROPERTY_VALUE)
            _tov_abort_internal_error(kSource, 616, "elf_write_yint_properties");
          switch (d) {
            case 0:
              break;
            case 4:
              // The address is taken before the value is written, so it points at the mask itself.
              // It stays usable only as long as contents does.
              if (needed_at && p.pr_type == GNU_PROPERTY_1_NEEDED && w.position() + 4 <= size)
                *needed_at = contents + w.position();
              w.put32(p.value);
              break;
            case 8:
              w.put64(p.value);
              break;
            default:
              _tov_abort_internal_error(kSource, 592, "elf_write_yint_properties");
          }
          w.pad_to(align);
        }
        return w.ok();
      },
      contents, static_cast<size_t>(size));
  // The size comes from elf_property_note_size over the same list: a note that does not
  // fit is a caller's mistake, not a file's.
  if (!ok) _tov_abort_internal_error(kSource, 592, "elf_write_yint_properties");
}

unsigned _tov_elf_property_note_size(tov *in, tov *out) {
  return elf_property_note_size(elf_file_data_of(in)->properties, property_align(out));
}

bool _tov_elf_convert_property_note(tov *in, asection *in_section, tov *out, tov_byte **contents,
                                    tov_size_type *size) {
  unsigned align = property_align(out);
  // The section's alignment must follow the output class: 8 bytes is 2 to the power 3, 4 bytes is
  // 2 to the power 2.
  if (in_section->destination_section)
    in_section->destination_section->align_log2 = align == 8 ? 3 : 2;
  uint32_t new_size = _tov_elf_property_note_size(in, out);
  tov_byte *buffer = *contents;
  // The existing buffer is reused when the new note fits in the section's old size. Otherwise it
  // is replaced, so *contents must come from malloc, and on failure the caller still owns the old
  // one.
  if (new_size > in_section->size) {
    buffer = static_cast<tov_byte *>(tov_malloc(new_size));
    if (!buffer) return false;
    free(*contents);
    *contents = buffer;
  }
  *size = new_size;
  // Start from zeros, not from the input's bytes.
  memset(buffer, 0, new_size);
  // The list is the input's, but the byte order comes from out.
  elf_write_yint_properties(out, buffer, elf_file_data_of(in)->properties, new_size, align,
                            nullptr);
  return true;
}
