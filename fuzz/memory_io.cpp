// Drives an in-memory file through the I/O layer with an arbitrary sequence of seeks,
// reads and writes, checking every result against a plain model of the contents.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tov/cursor.h"
#include "tov/tov.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tov_io::ByteCursor in(data, size);
  bool writable = in.u8() & 1;
  auto *memory = static_cast<tov_memory_buffer *>(calloc(1, sizeof(tov_memory_buffer)));
  tov file{};
  file.stream = memory;
  file.io_ops = &_tov_memory_file_ops;
  file.flags = TOV_FILE_IN_MEMORY;
  file.access_mode = writable ? TOV_ACCESS_READ_WRITE : TOV_ACCESS_READ;
  std::string model;
  if (!writable) {
    // A read-only image of the next bytes of the input.
    std::span<const unsigned char> image = in.bytes(in.u8());
    memory->buffer = static_cast<tov_byte *>(malloc(image.size() + 1));
    if (!image.empty()) memcpy(memory->buffer, image.data(), image.size());
    memory->size = memory->capacity = image.size();
    model.assign(reinterpret_cast<const char *>(image.data()), image.size());
  }
  uint64_t position = 0;
  char buffer[1024];
  while (in.ok() && !in.at_end()) {
    unsigned op = in.u8() % 3;
    unsigned amount = in.u16() % 1024;
    if (!in.ok()) break;
    if (op == 0) {
      if (tov_seek(&file, amount, SEEK_SET) == 0) {
        if (amount > model.size()) model.resize(amount, '\0');
        position = amount;
      } else if (writable) {
        abort();  // growth within a few kilobytes cannot fail
      } else {
        position = model.size();  // a read-only file stops at its end
      }
    } else if (op == 1) {
      tov_size_type got = tov_read(buffer, amount, &file);
      size_t expected =
          position >= model.size() ? 0 : std::min<size_t>(amount, model.size() - position);
      if (got != expected || (expected && memcmp(buffer, model.data() + position, expected) != 0))
        abort();
      position += expected;
    } else if (writable) {
      memset(buffer, static_cast<int>(amount & 0xff), amount);
      if (tov_write(buffer, amount, &file) != amount) abort();
      if (position + amount > model.size()) model.resize(position + amount, '\0');
      model.replace(position, amount, buffer, amount);
      position += amount;
    }
    if (memory->size != model.size() ||
        (model.size() && memcmp(memory->buffer, model.data(), model.size()) != 0))
      abort();
  }
  _tov_memory_file_ops.bclose(&file);
  tov_clear_error();
  return 0;
}
