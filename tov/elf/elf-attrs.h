#pragma once
// ELF object attributes: the tagged description of what a file's code depends on, kept
// per file for two vendors (0 the processor vendor named by the back end, such as
// "aeabi"; 1 "gnu"). Tags 0 to 76 live in an array, higher tags in a list sorted by tag.

#include <cstdint>

#include "tov/elf/elf-tov.h"

// The compatibility tag: an integer and a string for every vendor.
inline constexpr unsigned ELF_ATTR_TAG_COMPATIBILITY = 32;

uint32_t tov_elf_attribute_int(tov *file, int vendor, unsigned tag);
const char *tov_elf_attribute_string(tov *file, int vendor, unsigned tag);
// Each sets the attribute (a new list node for tags above 76, after any nodes of the same
// tag) and gives it the argument type of its tag; NULL when memory is exhausted.
elf_object_attribute *tov_elf_add_attribute_int(tov *file, int vendor, unsigned tag,
                                                unsigned value);
elf_object_attribute *tov_elf_add_attribute_string(tov *file, int vendor, unsigned tag,
                                                   const char *string);
// The copy stops at the first NUL or at `end`, whichever comes first.
elf_object_attribute *tov_elf_add_attribute_string_bounded(tov *file, int vendor, unsigned tag,
                                                           const char *string, const char *end);
elf_object_attribute *tov_elf_add_attribute_int_string(tov *file, int vendor, unsigned tag,
                                                       unsigned value, const char *string);
elf_object_attribute *tov_elf_add_attribute_int_string_bounded(tov *file, int vendor, unsigned tag,
                                                               unsigned value, const char *string,
                                                               const char *end);
// ELF_ATTR_TYPE_* bits of what a tag's value holds.
int _tov_elf_obj_attrs_arg_type(tov *file, int vendor, unsigned tag);
char *elf_attribute_copy_string(tov *file, const char *string);

// The size of the attributes section that tov_elf_set_obj_attr_contents writes; 0 when
// there is nothing to write.
tov_vma tov_elf_attributes_section_size(tov *file);
void tov_elf_set_obj_attr_contents(tov *file, tov_byte *contents, tov_vma size);
void _tov_elf_copy_obj_attributes(tov *in, tov *out);
// Reads the attributes section of `header` into the file's attributes (declared with the
// ELF data as well).
void _tov_elf_parse_attributes(tov *file, Elf_Internal_Shdr *header);
// Whether the parse takes an attribute of the common shape (a one-byte tag of the array
// whose value is a one-byte integer) in one step; off, every attribute goes through the
// general steps (tests compare the two).
extern thread_local bool _tov_elf_attributes_short_step;

// The compatibility tag of an input checked against the output file of a link.
bool elf_merge_compatibility_attribute_files(tov *in, tov *out);
template <class LinkInfo>
bool tov_elf_merge_compatibility_attribute(tov *in, LinkInfo *info) {
  return elf_merge_compatibility_attribute_files(in, info->output_file);
}
bool tov_elf_merge_unknown_array_tag(tov *in, tov *out, int tag);
bool tov_elf_merge_unknown_chained_tags(tov *in, tov *out);

// One attribute's encoded size (0 when it is not written) and its encoding.
unsigned elf_attribute_encoded_size(unsigned tag, const elf_object_attribute *attr);
tov_byte *elf_write_attribute(tov_byte *p, unsigned tag, const elf_object_attribute *attr);
