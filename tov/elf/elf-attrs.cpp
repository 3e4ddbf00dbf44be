// ELF object attributes: setting and looking up attributes, sizing and writing the
// attributes section, copying attributes between files, parsing the section of a file
// being read, and the generic steps of merging attributes in a link.

#include "tov/elf/elf-attrs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tov/cursor.h"
#include "tov/writer.h"
#include "tov/tov.h"

namespace {

constexpr const char kSource[] = "elf-attrs.c";
constexpr unsigned kFirstWrittenTag = 2;  // tags 0 and 1 are never sized, written or copied

elf_file_data *fdata(tov *file) { return elf_file_data_of(file); }

const elf_object_attribute kUnsetAttribute{};

bool low_tag_present(const elf_file_data *fd, int vendor, unsigned tag) {
  return (fd->low_tag_present[vendor][tag >> 6] >> (tag & 63)) & 1;
}

// A low-tag slot to read: the unset attribute for a slot never set.
const elf_object_attribute &low_attribute(const elf_file_data *fd, int vendor, unsigned tag) {
  return low_tag_present(fd, vendor, tag) ? fd->low_tag_attributes[vendor][tag] : kUnsetAttribute;
}

bool make_low_table(tov *file, elf_file_data *fd) {
  if (fd->low_tag_attributes) return true;
  fd->low_tag_attributes =
      static_cast<elf_object_attribute(*)[ELF_ATTR_LOW_TAG_COUNT]>(tov_pool_alloc(
          file, sizeof(elf_object_attribute) * ELF_ATTR_VENDOR_COUNT * ELF_ATTR_LOW_TAG_COUNT));
  return fd->low_tag_attributes != nullptr;
}

// A low-tag slot to write, cleared the first time; null when the table cannot be made.
elf_object_attribute *low_slot(tov *file, int vendor, unsigned tag) {
  elf_file_data *fd = fdata(file);
  if (!make_low_table(file, fd)) return nullptr;
  elf_object_attribute *slot = &fd->low_tag_attributes[vendor][tag];
  if (!low_tag_present(fd, vendor, tag)) {
    *slot = {};
    fd->low_tag_present[vendor][tag >> 6] |= uint64_t{1} << (tag & 63);
  }
  return slot;
}

const char *vendor_name(tov *file, int vendor) {
  return vendor == ELF_ATTR_VENDOR_PROC ? elf_backend_of(file)->obj_attrs_vendor : "gnu";
}

unsigned uleb_size(uint64_t v) {
  unsigned n = 1;
  while (v >>= 7) ++n;
  return n;
}

// ULEB128 bounded by the cursor's end: an unterminated number ends there; bits past 64
// are dropped (callers keep the low 32).
uint64_t read_uleb(tov_io::ByteCursor &c) {
  uint64_t v = 0;
  unsigned shift = 0;
  while (!c.at_end()) {
    uint8_t b = c.u8();
    if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  return v;
}

bool is_default(const elf_object_attribute &a) {
  if ((a.type & ELF_ATTR_TYPE_INT) && a.i != 0) return false;
  if ((a.type & ELF_ATTR_TYPE_STR) && a.s && *a.s) return false;
  if (a.type & ELF_ATTR_TYPE_NOT_DEFAULT) return false;
  return true;
}

elf_attribute_list *new_node(tov *file, unsigned tag) {
  auto *node = static_cast<elf_attribute_list *>(tov_pool_zalloc(file, sizeof(elf_attribute_list)));
  if (node) node->tag = tag;
  return node;
}

// Puts a run of new nodes, sorted by tag (nodes of one tag in the order they were made),
// into a vendor's list, each after the nodes already there with its tag: one walk of the
// list instead of one per node.
void merge_nodes(elf_attribute_list **head, std::vector<elf_attribute_list *> &nodes) {
  std::stable_sort(
      nodes.begin(), nodes.end(),
      [](const elf_attribute_list *a, const elf_attribute_list *b) { return a->tag < b->tag; });
  elf_attribute_list **link = head;
  for (elf_attribute_list *node : nodes) {
    while (*link && (*link)->tag <= node->tag) link = &(*link)->next;
    node->next = *link;
    *link = node;
    link = &node->next;
  }
  nodes.clear();
}

// The attribute to set: the array slot of a low tag, else a new list node, which goes
// into `pending` when given (the caller merges it) or into the list at once.
elf_object_attribute *slot_for(tov *file, int vendor, unsigned tag,
                               std::vector<elf_attribute_list *> *pending) {
  if (tag < ELF_ATTR_LOW_TAG_COUNT) {
    return low_slot(file, vendor, tag);
  }
  elf_attribute_list *node = new_node(file, tag);
  if (!node) return nullptr;
  if (pending) {
    pending->push_back(node);
  } else {
    std::vector<elf_attribute_list *> one{node};
    merge_nodes(&fdata(file)->high_tag_attributes[vendor], one);
  }
  return &node->attr;
}

char *copy_bounded(tov *file, const char *s, const char *end) {
  size_t n = end ? strnlen(s, static_cast<size_t>(end - s)) : strlen(s);
  auto *copy = static_cast<char *>(tov_pool_alloc(file, n + 1));
  if (!copy) return nullptr;
  memcpy(copy, s, n);
  copy[n] = 0;
  return copy;
}

// The attribute's slot with the given argument type of its tag set.
elf_object_attribute *typed_slot(tov *file, int vendor, unsigned tag, int arg_type,
                                 std::vector<elf_attribute_list *> *pending) {
  elf_object_attribute *a = slot_for(file, vendor, tag, pending);
  if (!a) return nullptr;
  a->type = static_cast<unsigned>(arg_type);
  return a;
}

// The attribute's slot with the argument type of its tag set.
elf_object_attribute *typed_slot(tov *file, int vendor, unsigned tag,
                                 std::vector<elf_attribute_list *> *pending) {
  // The argument type first: it stops the process for a vendor that does not exist.
  return typed_slot(file, vendor, tag, _tov_elf_obj_attrs_arg_type(file, vendor, tag), pending);
}

// Gives the attribute a copy of the string; null when the copy cannot be made.
elf_object_attribute *with_string(tov *file, elf_object_attribute *a, const char *s,
                                  const char *end) {
  if (!a) return nullptr;
  a->s = copy_bounded(file, s, end);
  return a->s ? a : nullptr;
}

elf_object_attribute *set_int(tov *file, int vendor, unsigned tag, unsigned value,
                              std::vector<elf_attribute_list *> *pending) {
  elf_object_attribute *a = typed_slot(file, vendor, tag, pending);
  if (!a) return nullptr;
  a->i = value;
  return a;
}

elf_object_attribute *set_string(tov *file, int vendor, unsigned tag, const char *s,
                                 const char *end, std::vector<elf_attribute_list *> *pending) {
  return with_string(file, typed_slot(file, vendor, tag, pending), s, end);
}

elf_object_attribute *set_int_string(tov *file, int vendor, unsigned tag, unsigned value,
                                     const char *s, const char *end,
                                     std::vector<elf_attribute_list *> *pending) {
  return with_string(file, set_int(file, vendor, tag, value, pending), s, end);
}

unsigned vendor_attributes_size(tov *file, int vendor) {
  elf_file_data *fd = fdata(file);
  unsigned sum = 0;
  for (unsigned tag = kFirstWrittenTag; tag < ELF_ATTR_LOW_TAG_COUNT; ++tag)
    sum += elf_attribute_encoded_size(tag, &low_attribute(fd, vendor, tag));
  for (elf_attribute_list *n = fd->high_tag_attributes[vendor]; n; n = n->next)
    sum += elf_attribute_encoded_size(n->tag, &n->attr);
  return sum;
}

// A vendor's whole subsection: length, name, one file-scope sub-subsection.
unsigned vendor_section_size(tov *file, int vendor) {
  const char *name = vendor_name(file, vendor);
  if (!name) return 0;
  unsigned sum = vendor_attributes_size(file, vendor);
  return sum ? sum + static_cast<unsigned>(strlen(name)) + 10 : 0;
}

template <class Writer>
void write_attribute(Writer &w, unsigned tag, const elf_object_attribute &attr) {
  if ((attr.type & ELF_ATTR_TYPE_NO_DEFAULT) || is_default(attr)) return;
  w.put_uleb128(tag);
  if (attr.type & ELF_ATTR_TYPE_INT) w.put_uleb128(attr.i);
  if (attr.type & ELF_ATTR_TYPE_STR) w.put_cstr(attr.s ? attr.s : "");
}

template <class Writer>
void write_vendor(tov *file, Writer &w, int vendor) {
  unsigned size = vendor_section_size(file, vendor);
  if (size == 0) return;
  const char *name = vendor_name(file, vendor);
  size_t name_length = strlen(name);
  const elf_backend_data *backend = elf_backend_of(file);
  elf_file_data *fd = fdata(file);
  w.put32(size);
  w.put_cstr(name);
  w.put8(1);  // file scope
  w.put32(size - name_length - 5);
  for (unsigned i = kFirstWrittenTag; i < ELF_ATTR_LOW_TAG_COUNT; ++i) {
    unsigned tag =
        backend->obj_attrs_order ? static_cast<unsigned>(backend->obj_attrs_order(i)) : i;
    if (tag < ELF_ATTR_LOW_TAG_COUNT) write_attribute(w, tag, low_attribute(fd, vendor, tag));
  }
  for (elf_attribute_list *n = fd->high_tag_attributes[vendor]; n; n = n->next)
    write_attribute(w, n->tag, n->attr);
}

bool data_big_endian(const tov *file) {
  return file->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

void report_add_failure() { tov_print_last_error("error adding attribute"); }

bool same_strings(const char *a, const char *b) {
  if (!a || !b) return !a && !b;
  return strcmp(a, b) == 0;
}

}  // namespace

elf_object_attribute *tov_elf_low_tag_attributes(tov *file, int vendor) {
  for (unsigned tag = 0; tag < ELF_ATTR_LOW_TAG_COUNT; ++tag)
    if (!low_slot(file, vendor, tag)) return nullptr;
  return fdata(file)->low_tag_attributes[vendor];
}

int _tov_elf_obj_attrs_arg_type(tov *file, int vendor, unsigned tag) {
  auto generic = [](unsigned t) {
    if (t == ELF_ATTR_TAG_COMPATIBILITY) return 3;
    return (t & 1) ? 2 : 1;
  };
  switch (vendor) {
    case ELF_ATTR_VENDOR_PROC: {
      const elf_backend_data *backend = elf_backend_of(file);
      // A back end that names no vendor has no processor tags: the generic rule stands in
      // rather than a missing hook.
      if (!backend->obj_attrs_arg_type) return generic(tag);
      return backend->obj_attrs_arg_type(static_cast<int>(tag));
    }
    case ELF_ATTR_VENDOR_GNU:
      return generic(tag);
    default:
      _tov_abort_internal_error(kSource, 481, "_tov_elf_obj_attrs_arg_type");
  }
}

uint32_t tov_elf_attribute_int(tov *file, int vendor, unsigned tag) {
  elf_file_data *fd = fdata(file);
  if (tag < ELF_ATTR_LOW_TAG_COUNT) return low_attribute(fd, vendor, tag).i;
  for (elf_attribute_list *n = fd->high_tag_attributes[vendor]; n && n->tag <= tag; n = n->next)
    if (n->tag == tag) return n->attr.i;
  return 0;
}

const char *tov_elf_attribute_string(tov *file, int vendor, unsigned tag) {
  elf_file_data *fd = fdata(file);
  if (tag < ELF_ATTR_LOW_TAG_COUNT) return low_attribute(fd, vendor, tag).s;
  for (elf_attribute_list *n = fd->high_tag_attributes[vendor]; n && n->tag <= tag; n = n->next)
    if (n->tag == tag) return n->attr.s;
  return nullptr;
}

elf_object_attribute *tov_elf_add_attribute_int(tov *file, int vendor, unsigned tag,
                                                unsigned value) {
  return set_int(file, vendor, tag, value, nullptr);
}

elf_object_attribute *tov_elf_add_attribute_string(tov *file, int vendor, unsigned tag,
                                                   const char *string) {
  return set_string(file, vendor, tag, string, nullptr, nullptr);
}

elf_object_attribute *tov_elf_add_attribute_string_bounded(tov *file, int vendor, unsigned tag,
                                                           const char *string, const char *end) {
  return set_string(file, vendor, tag, string, end, nullptr);
}

elf_object_attribute *tov_elf_add_attribute_int_string(tov *file, int vendor, unsigned tag,
                                                       unsigned value, const char *string) {
  return set_int_string(file, vendor, tag, value, string, nullptr, nullptr);
}

elf_object_attribute *tov_elf_add_attribute_int_string_bounded(tov *file, int vendor, unsigned tag,
                                                               unsigned value, const char *string,
                                                               const char *end) {
  return set_int_string(file, vendor, tag, value, string, end, nullptr);
}

char *elf_attribute_copy_string(tov *file, const char *string) {
  return copy_bounded(file, string, nullptr);
}

unsigned elf_attribute_encoded_size(unsigned tag, const elf_object_attribute *attr) {
  if ((attr->type & ELF_ATTR_TYPE_NO_DEFAULT) || is_default(*attr)) return 0;
  unsigned size = uleb_size(tag);
  if (attr->type & ELF_ATTR_TYPE_INT) size += uleb_size(attr->i);
  if (attr->type & ELF_ATTR_TYPE_STR)
    size += (attr->s ? static_cast<unsigned>(strlen(attr->s)) : 0) + 1;
  return size;
}

tov_byte *elf_write_attribute(tov_byte *p, unsigned tag, const elf_object_attribute *attr) {
  size_t size = elf_attribute_encoded_size(tag, attr);
  tov_io::ByteWriter<false> w(p, size);
  write_attribute(w, tag, *attr);
  return p + w.position();
}

tov_vma tov_elf_attributes_section_size(tov *file) {
  unsigned size = vendor_section_size(file, ELF_ATTR_VENDOR_PROC) +
                  vendor_section_size(file, ELF_ATTR_VENDOR_GNU);
  return size ? size + 1 : 0;
}

void tov_elf_set_obj_attr_contents(tov *file, tov_byte *contents, tov_vma size) {
  bool ok = tov_io::with_byte_writer(
      data_big_endian(file),
      [&](auto &w) {
        w.put8('A');
        // A back end that names no processor vendor has no processor subsection.
        if (vendor_name(file, ELF_ATTR_VENDOR_PROC)) write_vendor(file, w, ELF_ATTR_VENDOR_PROC);
        write_vendor(file, w, ELF_ATTR_VENDOR_GNU);
        return w.ok() && w.position() == size;
      },
      contents, static_cast<size_t>(size));
  if (!ok) _tov_abort_internal_error(kSource, 227, "tov_elf_set_obj_attr_contents");
}

void _tov_elf_copy_obj_attributes(tov *in, tov *out) {
  if (in->target->flavour != TOV_FLAVOUR_ELF || out->target->flavour != TOV_FLAVOUR_ELF) return;
  elf_file_data *id = fdata(in);
  elf_file_data *od = fdata(out);
  std::vector<elf_attribute_list *> pending;
  for (int vendor = 0; vendor < static_cast<int>(ELF_ATTR_VENDOR_COUNT); ++vendor) {
    // Processor attributes mean nothing to an output whose back end names no processor
    // vendor, and could not be written there: they are not copied (and no processor hook
    // of that back end is asked about their tags).
    if (vendor == ELF_ATTR_VENDOR_PROC && !vendor_name(out, vendor)) continue;
    // With no tag set on either side every low tag is unset on both: nothing to copy.
    elf_object_attribute *out_row = nullptr;
    if (id->low_tag_present[vendor][0] || id->low_tag_present[vendor][1] ||
        od->low_tag_present[vendor][0] || od->low_tag_present[vendor][1]) {
      out_row = tov_elf_low_tag_attributes(out, vendor);
      if (!out_row) report_add_failure();
    }
    for (unsigned tag = kFirstWrittenTag; out_row && tag < ELF_ATTR_LOW_TAG_COUNT; ++tag) {
      const elf_object_attribute &ia = low_attribute(id, vendor, tag);
      elf_object_attribute &oa = out_row[tag];
      oa.type = ia.type;
      oa.i = ia.i;
      if (ia.s && *ia.s) {
        oa.s = elf_attribute_copy_string(out, ia.s);
        if (!oa.s) report_add_failure();
      }
    }
    for (elf_attribute_list *n = id->high_tag_attributes[vendor]; n; n = n->next) {
      elf_object_attribute *a = nullptr;
      switch (n->attr.type & 3) {
        case ELF_ATTR_TYPE_INT:
          a = set_int(out, vendor, n->tag, n->attr.i, &pending);
          break;
        case ELF_ATTR_TYPE_STR:
          a = set_string(out, vendor, n->tag, n->attr.s ? n->attr.s : "", nullptr, &pending);
          break;
        case ELF_ATTR_TYPE_INT | ELF_ATTR_TYPE_STR:
          a = set_int_string(out, vendor, n->tag, n->attr.i, n->attr.s ? n->attr.s : "", nullptr,
                             &pending);
          break;
        default:
          _tov_abort_internal_error(kSource, 444, "_tov_elf_copy_obj_attributes");
      }
      if (!a) report_add_failure();
    }
    merge_nodes(&od->high_tag_attributes[vendor], pending);
  }
}

thread_local bool _tov_elf_attributes_short_step = true;

namespace {

// An integer attribute of the common shape (a low tag, a one-byte value) set in its slot.
void set_short_int(tov *file, int vendor, unsigned tag, tov_byte value) {
  if (elf_object_attribute *slot = low_slot(file, vendor, tag)) {
    slot->type = ELF_ATTR_TYPE_INT;
    slot->i = value;
  } else {
    report_add_failure();
  }
}

// The whole section in the usual shape, in one step: format 'A', one vendor subsection
// that fills the section, of the processor vendor or "gnu", holding one file-scope
// sub-subsection that fills the rest with attributes of the common shape (a one-byte
// array tag of integer type, a one-byte value). The shape is checked before anything is
// set; false, with nothing done, for any other section.
bool parse_usual_section(tov *file, const tov_byte *buffer, size_t end) {
  const tov_target *t = file->target;
  if (end < 1 + 4 + 2 + 5 || buffer[0] != 'A' || t->data_get_u32(buffer + 1) != end - 1)
    return false;
  const char *name = reinterpret_cast<const char *>(buffer + 5);
  const size_t name_length = strnlen(name, end - 5 - 5) + 1;  // room left for the scope
  const size_t sub = 5 + name_length;
  if (end - sub < 5 || buffer[sub] != 1 || t->data_get_u32(buffer + sub + 1) != end - sub)
    return false;
  const char *proc = elf_backend_of(file)->obj_attrs_vendor;
  int vendor;
  if (proc && strcmp(name, proc) == 0)
    vendor = ELF_ATTR_VENDOR_PROC;
  else if (strcmp(name, "gnu") == 0)
    vendor = ELF_ATTR_VENDOR_GNU;
  else
    return false;
  const size_t first = sub + 5;
  if ((end - first) % 2 != 0) return false;
  for (size_t p = first; p < end; p += 2)
    if (buffer[p] >= ELF_ATTR_LOW_TAG_COUNT || buffer[p + 1] >= 0x80 ||
        _tov_elf_obj_attrs_arg_type(file, vendor, buffer[p]) != ELF_ATTR_TYPE_INT)
      return false;
  for (size_t p = first; p < end; p += 2) set_short_int(file, vendor, buffer[p], buffer[p + 1]);
  return true;
}

}  // namespace

void _tov_elf_parse_attributes(tov *file, Elf_Internal_Shdr *header) {
  const uint64_t sh_size = header->sh_size;
  if (sh_size == 0) return;
  ufile_ptr readable = tov_readable_size(file);
  if (readable != 0 && readable < sh_size) {
    _tov_report_message("%pB: error: attribute section '%pA' too big: %#llx", file, header->section,
                        static_cast<unsigned long long>(sh_size));
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return;
  }
  if (!header->section) return;
  // A section of the usual few dozen bytes is read on the stack.
  tov_byte small[256];
  auto *buffer = sh_size <= sizeof small ? small : static_cast<tov_byte *>(tov_malloc(sh_size));
  if (!buffer) return;
  auto release = [&] {
    if (buffer != small) free(buffer);
  };
  if (!tov_get_section_contents(file, header->section, buffer, 0, sh_size)) {
    release();
    return;
  }
  const elf_backend_data *backend = elf_backend_of(file);
  const tov_target *t = file->target;
  elf_file_data *fd = fdata(file);
  const bool short_step = _tov_elf_attributes_short_step;
  const size_t end = static_cast<size_t>(sh_size);
  if (short_step && parse_usual_section(file, buffer, end)) {
    release();
    return;
  }
  tov_io::ByteCursor whole(buffer, end);
  // High tags are collected per vendor and put into the lists once: attribute sections
  // of any length cost one walk of each list.
  std::vector<elf_attribute_list *> pending[ELF_ATTR_VENDOR_COUNT];

  if (buffer[0] == 'A' && sh_size >= 5) {
    size_t p = 1;
    while (end - p >= 4) {
      size_t start = p;
      uint64_t length = t->data_get_u32(buffer + p);
      p += 4;
      if (length == 0) break;
      length = std::min<uint64_t>(length, end - start);
      if (length <= 4) {
        _tov_report_message("%pB: error: attribute section length too small: %ld", file,
                            static_cast<long>(length));
        break;
      }
      uint64_t body = length - 4;
      const char *name = reinterpret_cast<const char *>(buffer + p);
      size_t name_length = strnlen(name, static_cast<size_t>(body)) + 1;
      if (name_length >= body) break;
      int vendor;
      if (backend->obj_attrs_vendor && strcmp(name, backend->obj_attrs_vendor) == 0)
        vendor = ELF_ATTR_VENDOR_PROC;
      else if (strcmp(name, "gnu") == 0)
        vendor = ELF_ATTR_VENDOR_GNU;
      else {
        p = start + static_cast<size_t>(length);
        continue;
      }
      p += name_length;
      body -= name_length;
      bool last = false;
      while (body != 0) {
        size_t sub = p;
        tov_io::ByteCursor c = whole.sub(p, end - p);
        uint64_t scope = read_uleb(c);
        p += c.pos();
        if (end - p < 4) {
          last = true;
          break;
        }
        uint64_t sub_length = std::min<uint64_t>(t->data_get_u32(buffer + p), body);
        p += 4;
        size_t sub_end = sub + static_cast<size_t>(sub_length);
        if (sub_end < p) break;
        if (scope != 1) {
          p = sub_end;
        } else {
          while (p < sub_end) {
            // The common shape in one step: a one-byte tag of the array, of integer type,
            // whose value is one byte that ends its number.
            if (short_step && buffer[p] < ELF_ATTR_LOW_TAG_COUNT && sub_end - p >= 2 &&
                buffer[p + 1] < 0x80) {
              const unsigned tag = buffer[p];
              const int type = _tov_elf_obj_attrs_arg_type(file, vendor, tag);
              if (type == ELF_ATTR_TYPE_INT) {
                set_short_int(file, vendor, tag, buffer[p + 1]);
                p += 2;
                continue;
              }
            }
            tov_io::ByteCursor a = whole.sub(p, sub_end - p);
            auto tag = static_cast<uint32_t>(read_uleb(a));
            int type = _tov_elf_obj_attrs_arg_type(file, vendor, tag);
            elf_object_attribute *set = nullptr;
            uint32_t value = 0;
            if (type & ELF_ATTR_TYPE_INT) value = static_cast<uint32_t>(read_uleb(a));
            const char *s = reinterpret_cast<const char *>(buffer + p + a.pos());
            const char *s_end = reinterpret_cast<const char *>(buffer + sub_end);
            // The type found above is the slot's: its tag is not looked up again.
            if ((type & 3) == 0)
              _tov_abort_internal_error(kSource, 620, "_tov_elf_parse_attributes");
            set = typed_slot(file, vendor, tag, type, &pending[vendor]);
            if (set && (type & ELF_ATTR_TYPE_INT)) set->i = value;
            if (set && (type & ELF_ATTR_TYPE_STR)) set = with_string(file, set, s, s_end);
            if (type & ELF_ATTR_TYPE_STR) {
              size_t n = strnlen(s, static_cast<size_t>(s_end - s));
              a.skip(n < static_cast<size_t>(s_end - s) ? n + 1 : n);
            }
            if (!set) report_add_failure();
            p += a.pos();
          }
        }
        body -= sub_length;
      }
      if (last) break;
    }
  }
  for (unsigned vendor = 0; vendor < ELF_ATTR_VENDOR_COUNT; ++vendor)
    if (!pending[vendor].empty()) merge_nodes(&fd->high_tag_attributes[vendor], pending[vendor]);
  release();
}

bool elf_merge_compatibility_attribute_files(tov *in, tov *out) {
  for (int vendor = 0; vendor < static_cast<int>(ELF_ATTR_VENDOR_COUNT); ++vendor) {
    const elf_object_attribute &ia = low_attribute(fdata(in), vendor, ELF_ATTR_TAG_COMPATIBILITY);
    const elf_object_attribute &oa = low_attribute(fdata(out), vendor, ELF_ATTR_TAG_COMPATIBILITY);
    if (ia.i != 0 && !same_strings(ia.s, "gnu")) {
      _tov_report_message(
          "error: %pB: object has vendor-specific contents that must be processed by the '%s' "
          "toolchain",
          in, ia.s ? ia.s : "");
      return false;
    }
    if (ia.i != oa.i || (ia.i != 0 && !same_strings(ia.s, oa.s))) {
      _tov_report_message("error: %pB: object tag '%d, %s' is incompatible with tag '%d, %s'", in,
                          static_cast<int>(ia.i), ia.s ? ia.s : "", static_cast<int>(oa.i),
                          oa.s ? oa.s : "");
      return false;
    }
  }
  return true;
}

namespace {

bool ask_unknown(tov *file, int tag) {
  const elf_backend_data *backend = elf_backend_of(file);
  return backend->obj_attrs_handle_unknown ? backend->obj_attrs_handle_unknown(file, tag) : true;
}

}  // namespace

bool tov_elf_merge_unknown_array_tag(tov *in, tov *out, int tag) {
  if (tag < 0 || tag >= static_cast<int>(ELF_ATTR_LOW_TAG_COUNT)) return true;
  const unsigned slot = static_cast<unsigned>(tag);
  const elf_object_attribute &ia = low_attribute(fdata(in), ELF_ATTR_VENDOR_PROC, slot);
  elf_file_data *od = fdata(out);
  const elf_object_attribute &oa = low_attribute(od, ELF_ATTR_VENDOR_PROC, slot);
  tov *report = (oa.i || oa.s) ? out : (ia.i || ia.s) ? in : nullptr;
  bool result = report ? ask_unknown(report, tag) : true;
  // An output that never set the tag has it unset already.
  if (low_tag_present(od, ELF_ATTR_VENDOR_PROC, slot) &&
      (ia.i != oa.i || !same_strings(ia.s, oa.s))) {
    od->low_tag_attributes[ELF_ATTR_VENDOR_PROC][slot].i = 0;
    od->low_tag_attributes[ELF_ATTR_VENDOR_PROC][slot].s = nullptr;
  }
  return result;
}

bool tov_elf_merge_unknown_chained_tags(tov *in, tov *out) {
  elf_attribute_list *i = fdata(in)->high_tag_attributes[ELF_ATTR_VENDOR_PROC];
  elf_attribute_list **o = &fdata(out)->high_tag_attributes[ELF_ATTR_VENDOR_PROC];
  bool result = true;
  auto report = [&](tov *file, unsigned tag) {
    if (result) result = ask_unknown(file, static_cast<int>(tag));
  };
  while (i || *o) {
    if (*o && (!i || (*o)->tag < i->tag)) {
      report(out, (*o)->tag);
      *o = (*o)->next;  // only the output has it
    } else if (i && (!*o || i->tag < (*o)->tag)) {
      report(in, i->tag);  // only the input has it
      i = i->next;
    } else {
      report(out, (*o)->tag);
      if (i->attr.i != (*o)->attr.i || !same_strings(i->attr.s, (*o)->attr.s)) {
        *o = (*o)->next;
      } else {
        o = &(*o)->next;
        i = i->next;
      }
    }
  }
  return result;
}
