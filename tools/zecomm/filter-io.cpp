/*
 * Two helpers on raw descriptors: a poll with zero timeout and a best-effort pipe resize whose
 * result is ignored.
 */
#include "tools/zecomm/filter-io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>

bool tool_input_waiting(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A poll error gives -1 and so counts as waiting.
  return n != 0;
}

void tool_enlarge_output_pipe(int fd, size_t size) {
#ifdef F_SETPIPE_SZ
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
#else
  (void)fd;
  (void)size;
#endif
}
