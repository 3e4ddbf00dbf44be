// A test plug-in whose "onload" refuses: it says so and returns non-zero, after
// registering a claim hook that must never be asked.

#include "tests/tov/plugins/plugin-common.h"

namespace {

testplugin::callbacks cb;

int claim_everything(const tov_plugin_input *input, int *claimed) {
  cb.message(0, "refusing plug-in asked %s", input->name);
  *claimed = 1;
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int onload(const tov_plugin_tv_entry *tv) {
  cb = testplugin::find_callbacks(tv);
  if (cb.register_claim_hook) cb.register_claim_hook(claim_everything);
  if (cb.message) cb.message(0, "refusing plug-in loaded");
  return 1;
}
