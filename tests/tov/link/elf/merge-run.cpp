// tov_merge_run: enters the given ARM objects into a link of the test back end, merges
// their mergeable sections, and prints one line per merged kind's section name with the
// bytes of all inputs and of the merged result (each input goes to the output section of
// its name), then the merge time in seconds.
// Usage: tov_merge_run FILE...

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: tov_merge_run FILE...\n");
    return 2;
  }
  ElfLinkClient client(test_double_little_target(), 0);
  for (int i = 1; i < argc; ++i)
    if (!client.add(argv[i])) {
      fprintf(stderr, "tov_merge_run: %s: cannot be added\n", argv[i]);
      return 1;
    }
  // Each input section goes to the output section of its name (placement itself is not
  // part of the step timed).
  std::map<std::string, unsigned long long> input_bytes, merged_bytes;
  std::map<std::string, asection> outputs;
  for (int i = 1; i < argc; ++i)
    for (asection *s = client.input(static_cast<size_t>(i - 1))->sections; s; s = s->next)
      if (s->flags & TOV_SF_MERGEABLE) {
        input_bytes[s->name] += s->size;
        asection &out = outputs[s->name];
        out.name = s->name;
        s->destination_section = &out;
      }
  tov_link_info &info = client.info();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = _tov_elf_merge_mergeable_sections(info.output_file, &info);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    fprintf(stderr, "tov_merge_run: merging failed\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i)
    for (asection *s = client.input(static_cast<size_t>(i - 1))->sections; s; s = s->next)
      if ((s->flags & TOV_SF_MERGEABLE) && !(s->flags & TOV_SF_REMOVED_FROM_OUTPUT))
        merged_bytes[s->name] += s->size;
  for (const auto &[name, bytes] : input_bytes)
    printf("%s %llu %llu\n", name.c_str(), bytes, merged_bytes[name]);
  printf("seconds %.4f\n", seconds);
  return 0;
}
