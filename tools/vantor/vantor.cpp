// vantor: turns code addresses of an executable into function names and source positions.

#include "tools/vantor/vantor.h"
#include "tools/zecomm/start.h"

int main(int argc, char **argv) {
  return tool_main(argc, argv, {tool_locale::messages_and_ctype, true, vantor_run});
}
