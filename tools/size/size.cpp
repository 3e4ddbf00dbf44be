// size: lists the section sizes of object files, archive members and core files.

#include <cstdio>
#include <unistd.h>

#include "tools/size/size.h"
#include "tools/zecomm/start.h"

int main(int argc, char **argv) {
  // Into a file or a pipe the lines and tables of an archive's members go out in large
  // blocks rather than a system call for every few members; a terminal keeps its line
  // buffering. Every message flushes standard output first, so the order of the two
  // streams stays as it was.
  static char output_block[64 * 1024];
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, output_block, _IOFBF, sizeof output_block);
  return tool_main(argc, argv, {tool_locale::messages_and_ctype, true, size_run});
}
