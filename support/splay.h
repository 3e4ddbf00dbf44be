#pragma once
// An ordered map from pointer-sized keys to pointer-sized values in a self-adjusting (splay)
// search tree: every lookup, insertion and removal first brings the key's node, or the last
// node on its search path, to the root, so keys used together stay near the root. Nothing
// here recurses, so a degenerate tree of any depth is safe.

#include <cstdint>

namespace sup {

using splay_dict_key = uintptr_t;
using splay_dict_value = uintptr_t;

struct splay_dict_node {
  splay_dict_key key;
  splay_dict_value value;
  splay_dict_node *left;
  splay_dict_node *right;
};

// Negative, 0 or positive, as a is below, equal to or above b.
using splay_dict_compare_fn = int (*)(splay_dict_key a, splay_dict_key b);
// Called when a key or value leaves the tree.
using splay_dict_delete_fn = void (*)(uintptr_t key_or_value);
// Must always return usable memory: the tree has no failure path for allocation.
using splay_dict_allocate_fn = void *(*)(int size, void *data);
using splay_dict_deallocate_fn = void (*)(void *p, void *data);
// Called per node by splay_dict_foreach; a non-zero result stops the walk.
using splay_dict_foreach_fn = int (*)(splay_dict_node *node, void *arg);

struct splay_dict {
  splay_dict_node *root;
  splay_dict_compare_fn compare_fn;
  splay_dict_delete_fn delete_key_fn;    // may be NULL
  splay_dict_delete_fn delete_value_fn;  // may be NULL
  splay_dict_allocate_fn allocate_fn;    // used for every node
  splay_dict_deallocate_fn deallocate_fn;
  void *allocator_data;  // passed to both
};

// Record and nodes from checked_malloc.
splay_dict *splay_dict_create(splay_dict_compare_fn compare, splay_dict_delete_fn delete_key,
                              splay_dict_delete_fn delete_value);
// The record too comes from allocate(record size, data).
splay_dict *splay_dict_create_with_allocator(splay_dict_compare_fn compare,
                                             splay_dict_delete_fn delete_key,
                                             splay_dict_delete_fn delete_value,
                                             splay_dict_allocate_fn allocate,
                                             splay_dict_deallocate_fn deallocate, void *data);
splay_dict *splay_dict_create_split_allocators(splay_dict_compare_fn compare,
                                               splay_dict_delete_fn delete_key,
                                               splay_dict_delete_fn delete_value,
                                               splay_dict_allocate_fn record_allocate,
                                               splay_dict_allocate_fn node_allocate,
                                               splay_dict_deallocate_fn deallocate, void *data);
void *splay_dict_default_allocate(int size, void *data);
void splay_dict_default_free(void *p, void *data);

// Calls the delete callbacks on every key and value, frees every node and the record.
void splay_dict_destroy(splay_dict *tree);
// A present key gets the new key and value (the old ones go to the delete callbacks).
// Returns the node now at the root.
splay_dict_node *splay_dict_insert(splay_dict *tree, splay_dict_key key, splay_dict_value value);
void splay_dict_splay(splay_dict *tree, splay_dict_key key);
void splay_dict_remove(splay_dict *tree, splay_dict_key key);
splay_dict_node *splay_dict_lookup(splay_dict *tree, splay_dict_key key);
// Without splaying; NULL for an empty tree.
splay_dict_node *splay_dict_max(splay_dict *tree);
splay_dict_node *splay_dict_min(splay_dict *tree);
// The node with the largest key below key (smallest above, for the successor), or NULL.
splay_dict_node *splay_dict_predecessor(splay_dict *tree, splay_dict_key key);
splay_dict_node *splay_dict_successor(splay_dict *tree, splay_dict_key key);
// In-order walk without splaying; fn must not change the tree. Returns the first non-zero
// result of fn, else 0.
int splay_dict_foreach(splay_dict *tree, splay_dict_foreach_fn fn, void *arg);

// Keys as signed 32-bit numbers.
int splay_dict_compare_ints(splay_dict_key a, splay_dict_key b);
// Keys as unsigned pointer-sized numbers.
int splay_dict_compare_pointers(splay_dict_key a, splay_dict_key b);
// Keys as NUL-terminated strings.
int splay_dict_compare_strings(splay_dict_key a, splay_dict_key b);
// A delete callback that frees the key (or value).
void splay_dict_free_key(uintptr_t key);

}  // namespace sup
