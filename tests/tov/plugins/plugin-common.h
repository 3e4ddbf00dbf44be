/*
 * Walks the tag-value table that a plug-in's onload receives and gathers the known entries into
 * one struct, where a null pointer means the entry was not offered and must be tested for before a
 * call.
 */
#pragma once
// What the test plug-ins share: finding the callbacks in the transfer vector.

#include "tov/plugin.h"

namespace testplugin {

struct callbacks {
  tov_plugin_message_fn message = nullptr;
  tov_plugin_register_claim_hook_fn register_claim_hook = nullptr;
  tov_plugin_register_claim_hook_v2_fn register_claim_hook_v2 = nullptr;
  tov_plugin_add_symbols_fn add_symbols = nullptr;
  tov_plugin_add_symbols_fn add_symbols_v2 = nullptr;
};

// tv must be non-null and end with TOV_PLUGIN_TAG_END, the only stop of the loop. A repeated tag
// keeps its last value.
inline callbacks find_callbacks(const tov_plugin_tv_entry *tv) {
  callbacks c;
  for (; tv->tag != TOV_PLUGIN_TAG_END; ++tv) {
    switch (tv->tag) {
      case TOV_PLUGIN_TAG_MESSAGE:
        c.message = tv->value.message;
        break;
      case TOV_PLUGIN_TAG_REGISTER_CLAIM_HOOK:
        c.register_claim_hook = tv->value.register_claim_hook;
        break;
      case TOV_PLUGIN_TAG_REGISTER_CLAIM_HOOK_V2:
        c.register_claim_hook_v2 = tv->value.register_claim_hook_v2;
        break;
      case TOV_PLUGIN_TAG_ADD_SYMBOLS:
        c.add_symbols = tv->value.add_symbols;
        break;
      case TOV_PLUGIN_TAG_ADD_SYMBOLS_V2:
        c.add_symbols_v2 = tv->value.add_symbols;
        break;
      default:
        break;
    }
  }
  return c;
}

}  // namespace testplugin
