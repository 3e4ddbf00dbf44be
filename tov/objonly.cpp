// Extraction of the ".gnu_object_only" section of a file into a temporary file, for
// the linker to read the object code of a mixed LTO object.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "support/tempfile.h"
#include "tov/tov.h"

// The whole, decompressed contents of a section (section compression).
bool tov_read_whole_section(tov *file, asection *section, tov_byte **buffer);

char *tov_write_object_only_to_temp(tov *file) {
  // Write through the descriptor the file was created with: reopening the name would let
  // someone swap the file between creation and opening.
  int fd = -1;
  char *path = sup::create_temp_file(".obj-only.o", &fd);
  FILE *out = nullptr;
  if (path && fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    out = fdopen(fd, "w");
  }
  if (!out) {
    int saved = errno;
    if (fd >= 0) close(fd);
    if (path) {
      unlink(path);
      free(path);
    }
    errno = saved;
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return nullptr;
  }
  tov_byte *contents = nullptr;
  if (!file->object_only_section ||
      !tov_read_whole_section(file, file->object_only_section, &contents)) {
    // The read's error may be an input error with its text: it is kept whole.
    if (!file->object_only_section) tov_set_error(TOV_ERR_INVALID_OPERATION);
    tov_saved_error saved = _tov_save_error();
    free(contents);
    fclose(out);
    unlink(path);
    free(path);
    _tov_restore_error(&saved);
    return nullptr;
  }
  tov_size_type size = file->object_only_section->size;
  tov_size_type done = 0;
  while (done < size) {
    size_t put = fwrite(contents + done, 1, size - done, out);
    if (put == 0) {
      free(contents);
      fclose(out);
      unlink(path);
      free(path);
      tov_set_error(TOV_ERR_SYSTEM_CALL);
      return nullptr;
    }
    done += put;
  }
  free(contents);
  if (fclose(out) != 0) {
    unlink(path);
    free(path);
    tov_set_error(TOV_ERR_SYSTEM_CALL);
    return nullptr;
  }
  return path;
}
