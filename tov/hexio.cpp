// Shared pieces of the hex text formats: the buffered reader, the ordered collection of
// contents for writing and the character text of messages.

#include "tov/hexio.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tov_hex {

namespace {
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kFirstBlockMin = 256;
}  // namespace

Reader::~Reader() { free(buffer_); }

bool Reader::start(file_ptr position, size_t expected) {
  pos_ = len_ = 0;
  block_ = std::clamp(expected, kFirstBlockMin, kBlockSize);
  at_end_ = read_error_ = false;
  base_ = position;
  return tov_seek(file_, position, SEEK_SET) == 0;
}

bool Reader::refill() {
  if (at_end_) return false;
  if (!buffer_) {
    buffer_ = static_cast<unsigned char *>(tov_malloc(kBlockSize));
    if (!buffer_) {
      at_end_ = read_error_ = true;
      return false;
    }
  }
  base_ += static_cast<file_ptr>(len_);
  pos_ = len_ = 0;
  // A short read sets its error only in some stream kinds; starting clean tells the end
  // of the file (no error, or "file truncated") from a failure.
  tov_set_error(TOV_ERR_NONE);
  size_t want = block_;
  block_ = std::min(2 * block_, kBlockSize);
  tov_size_type got = tov_read(buffer_, want, file_);
  if (got == static_cast<tov_size_type>(-1)) {
    at_end_ = read_error_ = true;
    return false;
  }
  if (got < want) {
    at_end_ = true;
    tov_error_type e = tov_get_error();
    read_error_ = e != TOV_ERR_NONE && e != TOV_ERR_TRUNCATED;
  }
  len_ = static_cast<size_t>(got);
  return len_ != 0;
}

bool Reader::read(char *out, size_t count) {
  while (count) {
    if (pos_ == len_ && !refill()) return false;
    size_t n = std::min(count, len_ - pos_);
    memcpy(out, buffer_ + pos_, n);
    pos_ += n;
    out += n;
    count -= n;
  }
  return true;
}

void Reader::set_end_error() const {
  if (!read_error_) tov_set_error(TOV_ERR_TRUNCATED);
}

TextBuffer::~TextBuffer() { free(data_); }

bool TextBuffer::reserve(size_t size) {
  if (size <= capacity_) return true;
  size_t grown = std::max(size, capacity_ * 2);
  auto *p = static_cast<char *>(tov_realloc(data_, grown));
  if (!p) return false;
  data_ = p;
  capacity_ = grown;
  return true;
}

ContentsRecord *new_contents_record(tov *file) {
  return static_cast<ContentsRecord *>(tov_pool_zalloc(file, sizeof(ContentsRecord)));
}

bool add_contents(tov *file, ContentsList *list, ContentsRecord *record, tov_vma address,
                  const void *data, tov_size_type size) {
  auto *copy = static_cast<tov_byte *>(tov_pool_alloc(file, size));
  if (!copy) return false;
  memcpy(copy, data, size);
  record->data = copy;
  record->address = address;
  record->size = size;
  record->next = nullptr;
  int64_t n = ++list->arrivals;
  // A record at or above every earlier one goes at the end, after the records of its
  // address; a lower one goes before the first record whose address is not below it.
  if (!list->tail || address >= list->highest) {
    record->rank = n;
    list->highest = address;
  } else {
    record->rank = -n;
    list->in_order = false;
  }
  if (list->tail)
    list->tail->next = record;
  else
    list->head = record;
  list->tail = record;
  return true;
}

bool ordered_contents(const ContentsList *list, ContentsRecord ***records, size_t *count) {
  *records = nullptr;
  *count = 0;
  size_t n = static_cast<size_t>(list->arrivals);
  if (n == 0) return true;
  auto **array = static_cast<ContentsRecord **>(tov_malloc(n * sizeof(ContentsRecord *)));
  if (!array) return false;
  size_t i = 0;
  for (ContentsRecord *r = list->head; r && i < n; r = r->next) array[i++] = r;
  if (!list->in_order)
    std::sort(array, array + i, [](const ContentsRecord *a, const ContentsRecord *b) {
      if (a->address != b->address) return a->address < b->address;
      return a->rank < b->rank;
    });
  *records = array;
  *count = i;
  return true;
}

bool write_line(tov *file, const TextWriter &w) {
  if (!w.ok()) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  return tov_write(w.data(), w.size(), file) == w.size();
}

const char *describe_char(int c, char *out) {
  unsigned char ch = static_cast<unsigned char>(c);
  if (sup::char_is(ch, sup::CHAR_PRINT))
    snprintf(out, 5, "%c", ch);
  else
    snprintf(out, 5, "\\%03o", ch);
  return out;
}

}  // namespace tov_hex
