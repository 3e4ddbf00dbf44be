// tov_eh_frame_run: enters the given ARM objects into a link of the test back end, sends
// every ".eh_frame" to one output section, parses, prunes (every tenth FDE's code counts
// as removed) and rewrites them, and prints the entries, CIEs and FDEs kept and the time
// of the three steps in seconds.
// Usage: tov_eh_frame_run FILE...

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/elf/elflink-eh-frame.h"

namespace {
bool every_tenth(uint64_t offset, elf_reloc_cursor *) { return (offset / 4) % 10 == 3; }
}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: tov_eh_frame_run FILE...\n");
    return 2;
  }
  ElfLinkClient client(test_double_little_target(), 0);
  for (int i = 1; i < argc; ++i)
    if (!client.add(argv[i])) {
      fprintf(stderr, "tov_eh_frame_run: %s: cannot be added\n", argv[i]);
      return 1;
    }
  asection out{};
  out.name = ".eh_frame";
  std::vector<asection *> sections;
  std::vector<eh_reloc_cursor_state> cursors;
  for (int i = 1; i < argc; ++i) {
    asection *s = tov_lookup_section(client.input(static_cast<size_t>(i - 1)), ".eh_frame");
    if (!s) continue;
    s->destination_section = &out;
    sections.push_back(s);
  }
  cursors.resize(sections.size());
  tov_link_info &info = client.info();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!eh_reloc_cursor_open(sections[i]->owner, &info, sections[i], &cursors[i])) return 1;
    _tov_elf_read_eh_frame_section(sections[i]->owner, &info, sections[i], &cursors[i].cursor);
    cursors[i].cursor.current = cursors[i].relocs;
  }
  unsigned long long entries = 0, cies = 0, fdes = 0;
  for (size_t i = 0; i < sections.size(); ++i)
    _tov_elf_prune_eh_frame_section(sections[i]->owner, &info, sections[i], every_tenth,
                                    &cursors[i].cursor);
  uint64_t offset = 0;
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i < sections.size(); ++i) {
    sections[i]->offset_in_destination = offset;
    offset += sections[i]->size;
    std::vector<unsigned char> contents(sections[i]->original_size);
    tov_get_section_contents(sections[i]->owner, sections[i], contents.data(), 0, contents.size());
    _tov_elf_build_eh_frame_contents(&info, sections[i], contents.data(), &bytes);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (asection *s : sections) {
    const eh_section_info *t = eh_section_info_of(s);
    if (!t) continue;
    entries += t->count;
    for (uint32_t k = 0; k < t->count; ++k)
      if (!t->entries[k].is_removed) (t->entries[k].is_cie ? cies : fdes)++;
  }
  _tov_elf_finish_eh_frame_merging(&info);
  for (auto &c : cursors) eh_reloc_cursor_close(&c);
  printf("entries %llu kept-cies %llu kept-fdes %llu\n", entries, cies, fdes);
  printf("%.6f\n", seconds);
  return 0;
}
