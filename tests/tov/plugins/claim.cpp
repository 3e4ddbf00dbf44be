// The claiming test plug-in. It takes a file whose first 64 KiB hold the marker line
// "TOV-PLUGIN-TEST-IR" (at the start for a file of its own, anywhere for an object that
// carries it in a section) and delivers the symbols listed on the lines after it, up to
// "END": "<letter> <name>", the letter D defined, W weak, U undefined, u weak undefined,
// C common, V a variable with initialised data, B a variable in uninitialised data, K a
// kind the interface does not know. Typed variables (V, B) make it deliver through the
// second-version callback. Each question and claim is told through the message callback.
// The symbol records and names are freed as soon as they have been delivered.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tov/plugins/plugin-common.h"

namespace {

testplugin::callbacks cb;
constexpr char kMarker[] = "TOV-PLUGIN-TEST-IR\n";
constexpr size_t kLookAt = 64 * 1024;

int claim_file(const tov_plugin_input *input, int *claimed) {
  int fd_flags = fcntl(input->fd, F_GETFD);
  cb.message(0, "asked %s offset=%lld size=%lld cloexec=%d", input->name,
             static_cast<long long>(input->offset), static_cast<long long>(input->file_size),
             fd_flags >= 0 && (fd_flags & FD_CLOEXEC) ? 1 : 0);
  size_t want = input->file_size < 0 ? 0 : static_cast<size_t>(input->file_size);
  if (want > kLookAt) want = kLookAt;
  std::string data(want, '\0');
  ssize_t got = want ? pread(input->fd, data.data(), want, input->offset) : 0;
  if (got <= 0) return 0;
  data.resize(static_cast<size_t>(got));
  size_t at = data.find(kMarker);
  if (at == std::string::npos) return 0;

  std::vector<tov_plugin_symbol> symbols;
  bool typed = false;
  size_t pos = at + sizeof kMarker - 1;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    if (line == "END") break;
    if (line.size() < 3 || line[1] != ' ') continue;
    tov_plugin_symbol s;
    memset(&s, 0, sizeof s);
    s.name = strdup(line.c_str() + 2);
    switch (line[0]) {
      case 'D':
        s.kind = TOV_PLUGIN_DEFINED;
        break;
      case 'W':
        s.kind = TOV_PLUGIN_WEAK_DEFINED;
        break;
      case 'U':
        s.kind = TOV_PLUGIN_UNDEFINED;
        break;
      case 'u':
        s.kind = TOV_PLUGIN_WEAK_UNDEFINED;
        break;
      case 'C':
        s.kind = TOV_PLUGIN_COMMON;
        break;
      case 'V':
      case 'B':
        s.kind = TOV_PLUGIN_DEFINED;
        s.symbol_type = TOV_PLUGIN_TYPE_VARIABLE;
        s.section_kind = line[0] == 'B' ? TOV_PLUGIN_SECTION_UNINITIALIZED : 0;
        typed = true;
        break;
      default:
        s.kind = 7;
        break;
    }
    symbols.push_back(s);
  }
  // A heap copy that is freed at once: the library must keep its own.
  auto *array = static_cast<tov_plugin_symbol *>(
      malloc((symbols.empty() ? 1 : symbols.size()) * sizeof(tov_plugin_symbol)));
  if (!symbols.empty()) memcpy(array, symbols.data(), symbols.size() * sizeof(tov_plugin_symbol));
  int count = static_cast<int>(symbols.size());
  int result = typed ? cb.add_symbols_v2(input->handle, count, array)
                     : cb.add_symbols(input->handle, count, array);
  for (tov_plugin_symbol &s : symbols) free(const_cast<char *>(s.name));
  free(array);
  if (result != 0) return 0;
  *claimed = 1;
  cb.message(0, "claimed %s with %d symbols", input->name, count);
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int onload(const tov_plugin_tv_entry *tv) {
  cb = testplugin::find_callbacks(tv);
  if (!cb.message || !cb.register_claim_hook || !cb.add_symbols || !cb.add_symbols_v2) return 1;
  cb.register_claim_hook(claim_file);
  return 0;
}
