// Response-file words: splitting any text must terminate, and writing the words back and
// splitting again must give the same words (a word holding a newline excepted: the writer
// protects it with a backslash, which the splitter reads as a line join).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/argv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  char **words = sup::split_into_arg_vector(text.c_str());
  if (words == nullptr) std::abort();

  bool has_newline = false;
  for (char **w = words; *w != nullptr; ++w) has_newline |= std::strchr(*w, '\n') != nullptr;

  char *buffer = nullptr;
  size_t length = 0;
  std::FILE *f = open_memstream(&buffer, &length);
  if (sup::write_arg_vector(words, f) != 0) std::abort();
  std::fclose(f);

  char **again = sup::split_into_arg_vector(buffer);
  if (!has_newline) {
    int n = sup::count_arg_vector(words);
    if (sup::count_arg_vector(again) != n) std::abort();
    for (int i = 0; i < n; ++i)
      if (std::strcmp(words[i], again[i]) != 0) std::abort();
  }
  char **copy = sup::copy_arg_vector(again);
  sup::free_arg_vector(copy);
  sup::free_arg_vector(again);
  sup::free_arg_vector(words);
  std::free(buffer);
  return 0;
}
