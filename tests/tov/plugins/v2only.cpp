// A test plug-in that registers only the second-version claim hook, which the library
// never asks; the hook would take every file.

#include "tests/tov/plugins/plugin-common.h"

namespace {

testplugin::callbacks cb;

int claim_everything(const tov_plugin_input *input, int *claimed, int) {
  cb.message(0, "second-version hook asked %s", input->name);
  *claimed = 1;
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int onload(const tov_plugin_tv_entry *tv) {
  cb = testplugin::find_callbacks(tv);
  if (!cb.register_claim_hook_v2 || !cb.message) return 1;
  cb.register_claim_hook_v2(claim_everything);
  cb.message(0, "second-version plug-in loaded");
  return 0;
}
