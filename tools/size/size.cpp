// size: lists the section sizes of object files, archive members and core files.

#include "tools/size/size.h"
#include "tools/zecomm/start.h"

int main(int argc, char **argv) {
  return tool_main(argc, argv, {tool_locale::messages_and_ctype, true, size_run});
}
