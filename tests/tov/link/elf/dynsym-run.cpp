// The version steps and the sizing of ".dynsym", ".hash", ".gnu.hash" and ".dynstr" alone,
// for bench/link/dynsym.py: a shared output exporting N made-up symbols, half of them
// under version nodes of a script (by a wildcard pattern, or each named literally), with
// both hash styles; prints the time of each step in milliseconds. The tree's literal
// patterns are indexed by name, as a linker indexes its scripts, unless --scan asks for
// the lookup that tries every pattern.
//
// Usage: tov_dynsym_run DEF_O SCRATCH_DIR N [--literal] [--optimize] [--scan]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unistd.h>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tov/tov.h"

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s DEF_O SCRATCH_DIR N [--literal] [--optimize]\n", argv[0]);
    return 2;
  }
  const char *input = argv[1];
  std::string out_path = std::string(argv[2]) + "/dynsym-run." + std::to_string(getpid()) + ".so";
  const unsigned n = static_cast<unsigned>(strtoul(argv[3], nullptr, 10));
  bool literal = false, optimize = false, scan = false;
  for (int i = 4; i < argc; ++i) {
    literal |= strcmp(argv[i], "--literal") == 0;
    optimize |= strcmp(argv[i], "--optimize") == 0;
    scan |= strcmp(argv[i], "--scan") == 0;
  }

  ElfLinkClient client(test_double_little_target(), 3);
  tov_link_info &info = client.info();
  info.optimize_output = optimize;
  tov *output = tov_open_for_writing(out_path.c_str(), "elf32-littlearm");
  if (!output) return 1;
  output->target = test_double_little_target();
  if (!tov_set_format(output, TOV_FORMAT_OBJECT)) return 1;
  tov *placeholder = info.output_file;
  info.output_file = output;
  int status = 1;
  if (client.add(input) && _tov_elf_create_dynamic_tables(client.input(0), &info)) {
    asection *text = tov_lookup_section(client.input(0), ".text");
    asection *text_out = tov_add_section_with_flags(
        output, ".text", TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED | TOV_SF_CODE);
    text->destination_section = text_out;

    // Four version nodes share the versioned half; the other half is unversioned.
    std::vector<std::string> names(n);
    std::deque<tov_version_pattern> patterns;
    tov_version_tree nodes[4] = {};
    const char *node_names[4] = {"V1", "V2", "V3", "V4"};
    std::string wildcards[4];
    for (unsigned k = 0; k < 4; ++k) {
      nodes[k].name = node_names[k];
      nodes[k].version = k + 1;
      nodes[k].name_index = ~uint32_t{0};
      nodes[k].match = tov_version_match_wildcard;
      nodes[k].next = k + 1 < 4 ? &nodes[k + 1] : nullptr;
      if (!literal) {
        wildcards[k] = "v" + std::to_string(k) + "_*";
        patterns.push_back({nodes[k].globals, wildcards[k].c_str(), TOV_VERSION_FROM_SCRIPT});
        nodes[k].globals = &patterns.back();
      }
    }
    info.version_script = nodes;
    for (unsigned i = 0; i < n; ++i) {
      bool versioned = i % 2 == 0;
      unsigned k = (i / 2) % 4;
      names[i] =
          (versioned ? "v" + std::to_string(k) + "_" : std::string("plain_")) + std::to_string(i);
      auto *h =
          elf_entry(tov_link_hash_lookup(info.link_table, names[i].c_str(), true, true, false));
      h->root.type = TOV_LINK_SYM_DEFINED;
      h->root.def_section = text;
      h->set_def_in_object();
      h->set_version_state(ELF_VERSION_NONE);
      if (!tov_elf_add_dynamic_symbol(&info, h)) return 1;
      if (versioned && literal) {
        patterns.push_back(
            {nodes[k].globals, names[i].c_str(), TOV_VERSION_LITERAL | TOV_VERSION_FROM_SCRIPT});
        nodes[k].globals = &patterns.back();
      }
    }
    if (!scan && !tov_version_index_tree(nodes)) return 1;
    uint64_t soname =
        _tov_elf_strtab_add_string(client.table()->dynamic_strings, "libbench.so", true);
    _tov_elf_append_dynamic_tag(&info, DT_SONAME, soname);

    auto t0 = std::chrono::steady_clock::now();
    bool ok = _tov_elf_define_versions(output, &info, "libbench.so");
    double define_ms = since(t0);
    auto t1 = std::chrono::steady_clock::now();
    ok = ok && _tov_elf_reference_versions(output, &info);
    double reference_ms = since(t1);
    auto t2 = std::chrono::steady_clock::now();
    ok = ok && tov_elf_size_dynsym_hash_dynstr(output, &info);
    double size_ms = since(t2);
    if (ok) {
      printf("symbols %u dynsym %llu buckets %llu define %.2f reference %.2f size %.2f\n", n,
             static_cast<unsigned long long>(client.table()->dynsym_count),
             static_cast<unsigned long long>(client.table()->hash_bucket_count), define_ms,
             reference_ms, size_ms);
      status = 0;
    }
    tov_version_free_index(nodes);
  }
  for (const std::string &m : client.messages()) fprintf(stderr, "%s\n", m.c_str());
  info.output_file = placeholder;
  tov_close_without_writing(output);
  return status;
}
