// tov_reloc_sort_run: orders COUNT output relocations of an ELF output made at PATH and
// prints the seconds the step took.
//   adjust sorted|reversed|inputs   the fix-up and order by offset of one section's
//                                   relocations: already in order, in reverse order, or
//                                   as 200 inputs each in order whose places interleave
//   dynamic                         ".rel.dyn" of 200 inputs, every other relocation
//                                   relative, the rest against COUNT/10 symbols
// Usage: tov_reloc_sort_run PATH COUNT adjust PATTERN | PATH COUNT dynamic

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/tov/link/double/test-double.h"
#include "tests/tov/link/elf/link-client.h"
#include "tests/tov/link/elf/reloc-test-vectors.h"

namespace {

constexpr uint64_t kInputs = 200;

// Gives the offset of the i-th relocation written, in 4-byte steps. With a count of 1000,
// "reversed" puts relocation 0 at 3996. Any pattern name not matched here gives ascending order.
uint64_t place(uint64_t i, uint64_t count, const std::string &pattern) {
  if (pattern == "reversed") return (count - 1 - i) * 4;
  if (pattern == "inputs") {
    // Input k holds the relocations i with i % kInputs == k, in order of i.
    uint64_t per = (count + kInputs - 1) / kInputs;
    // For a count of 1000, per is 5, so relocation 7 is the third of input 1 and lands at (2 * 200
    // + 1) * 4 = 1604. Since i / per stays below kInputs, no two relocations share a place.
    return ((i % per) * kInputs + i / per) * 4;
  }
  return i * 4;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: tov_reloc_sort_run PATH COUNT adjust PATTERN | PATH COUNT dynamic\n");
    return 2;
  }
  const std::string base = "elf32-littlearm";
  tov *out = tov_open_for_writing(argv[1], base.c_str());
  if (!out) return 1;
  // The test vector replaces the opened one before the format is set, in the same order as
  // ScratchOutput. Its hooks supply the sort classes for the ARM types.
  out->target = reloc_test_vector(base);
  if (!tov_set_format(out, TOV_FORMAT_OBJECT)) return 1;
  const uint64_t count = strtoull(argv[2], nullptr, 10);
  const std::string step = argv[3];
  const elf_class_layout *layout = elf_backend_of(out)->layout;
  // The client supplies the link info for both steps, while the relocations themselves belong to
  // out.
  ElfLinkClient client(test_double_little_target(), 3);
  double seconds = 0;
  bool ok = true;

  if (step == "adjust") {
    const std::string pattern = argc > 4 ? argv[4] : "sorted";
    asection *s = tov_add_section_with_flags(out, ".data", TOV_SF_FILE_DATA);
    std::vector<tov_byte> bytes(count * layout->rel_size);
    for (uint64_t i = 0; i < count; ++i) {
      // The symbol index sits above the low 8 type bits and cycles through 0 to 999. Relocation
      // 1234 gets symbol 234, so r_info is 234 * 256 + 2 = 59906.
      Elf_Internal_Rela r{place(i, count, pattern), (i % 1000) << 8 | kArmAbs32, 0};
      layout->swap_rel_out(out, &r, bytes.data() + i * layout->rel_size);
    }
    Elf_Internal_Shdr header{};
    header.sh_type = SHT_REL;
    header.sh_entsize = layout->rel_size;
    header.sh_size = bytes.size();
    // The header borrows the vector's storage, so bytes must outlive the call.
    header.contents = bytes.data();
    tov_elf_section_reloc_data data{};
    data.header = &header;
    data.count = static_cast<uint32_t>(count);
    // One hash entry pointer per relocation, all null at the start.
    data.symbol_entries =
        static_cast<elf_link_hash_entry **>(tov_zmalloc(count * sizeof(elf_link_hash_entry *)));
    // The clock starts after the setup, so encoding the relocations is not part of the printed
    // time.
    const auto start = std::chrono::steady_clock::now();
    ok = elf_link_adjust_relocs(out, s, &data, true, &client.info());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    free(data.symbol_entries);
  } else if (step == "dynamic") {
    asection *dyn = tov_add_section_with_flags(out, ".rel.dyn", TOV_SF_FILE_DATA);
    std::vector<std::vector<tov_byte>> storage(kInputs);
    // Sized in full before the loop, because the output section keeps pointers to the elements and
    // a reallocation would invalidate them.
    std::vector<tov_link_order> orders(kInputs);
    std::vector<asection *> inputs;
    std::vector<std::string> names(kInputs);  // section names are not copied
    const uint64_t per = (count + kInputs - 1) / kInputs;
    uint64_t i = 0;
    for (uint64_t k = 0; k < kInputs; ++k) {
      // Rounding per up can leave the last inputs short or empty. For a count of 1001, per is 6:
      // 166 inputs are full, the next holds 5 and the remaining 33 hold none.
      uint64_t n = i + per <= count ? per : count - i;
      storage[k].resize(n * layout->rel_size);
      for (uint64_t j = 0; j < n; ++j, ++i) {
        bool relative = i % 2 == 0;
        // Places descend as i grows, so the relocations arrive in reverse order. Odd ones use
        // symbols 1 to count / 10 + 1: with a count of 1000, relocation 15 gets 1 + 105 % 101 = 5.
        Elf_Internal_Rela r{
            (count - i) * 4,
            relative ? kArmRelative : (1 + i * 7 % (count / 10 + 1)) << 8 | kArmAbs32, 0};
        layout->swap_rel_out(out, &r, storage[k].data() + j * layout->rel_size);
      }
      names[k] = ".rel.dyn." + std::to_string(k);
      asection *in = tov_add_section_with_flags(out, names[k].c_str(), TOV_SF_FILE_DATA);
      in->size = storage[k].size();
      in->contents = storage[k].data();
      in->destination_section = dyn;
      // The offset is taken before the size grows, which lays the inputs end to end in ".rel.dyn".
      in->offset_in_destination = dyn->size;
      dyn->size += in->size;
      orders[k].kind = TOV_LINK_ORDER_INDIRECT;
      orders[k].input_section = in;
      (dyn->last_link_order ? dyn->last_link_order->next : dyn->first_link_order) = &orders[k];
      // The tail moves only after the new order has been linked in behind the old one.
      dyn->last_link_order = &orders[k];
      inputs.push_back(in);
    }
    asection *sorted = nullptr;
    const auto start = std::chrono::steady_clock::now();
    uint64_t relative = elf_link_sort_dynamic_relocs(out, &client.info(), &sorted);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Relative relocations are those with even i, so an odd count has one more of them: a count of
    // 5 has 0, 2 and 4, which is (5 + 1) / 2 = 3.
    ok = sorted == dyn && relative == (count + 1) / 2;
    // The contents and link orders live in vectors local to this branch. The sections drop their
    // pointers here so that none dangles when out is closed below.
    for (asection *in : inputs) in->contents = nullptr;
    dyn->first_link_order = dyn->last_link_order = nullptr;
  } else {
    fprintf(stderr, "tov_reloc_sort_run: unknown step %s\n", step.c_str());
    return 2;
  }
  tov_close_without_writing(out);
  if (!ok) {
    fprintf(stderr, "tov_reloc_sort_run: the step failed\n");
    return 1;
  }
  printf("seconds %.4f\n", seconds);
  return 0;
}
