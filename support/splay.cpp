/*
 * Keyed calls share one step: splay_dict_splay rotates the key's node to the root or, when the key
 * is absent, a node next to it in key order, and the caller then needs to examine or relink just
 * the top of the tree. Even a lookup therefore writes to the tree. Creation ends in
 * splay_dict_create_split_allocators, which stores the callbacks used later, and one deallocate_fn
 * releases both nodes and record. The minimum, maximum and in-order walk follow child links and
 * leave the shape alone.
 */
#include "support/splay.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "support/alloc.h"

namespace sup {

namespace {

// Lifts the left child n of p into p's place *pp.
inline void lift_left_child(splay_dict_node **pp, splay_dict_node *p, splay_dict_node *n) {
  // n's right subtree holds the keys between n and p, so it stays in order as p's left subtree. It
  // must be moved before n->right is overwritten.
  p->left = n->right;
  n->right = p;
  *pp = n;
}

// Lifts the right child n of p into p's place *pp.
inline void lift_right_child(splay_dict_node **pp, splay_dict_node *p, splay_dict_node *n) {
  p->right = n->left;
  n->left = p;
  *pp = n;
}

// Leaves the node allocated with its old key and value still in the fields, so callers must
// overwrite or free it next.
void delete_contents(splay_dict *tree, splay_dict_node *node) {
  if (tree->delete_key_fn != nullptr) tree->delete_key_fn(node->key);
  if (tree->delete_value_fn != nullptr) tree->delete_value_fn(node->value);
}

}  // namespace

void *splay_dict_default_allocate(int size, void *) {
  return checked_malloc(static_cast<size_t>(size));
}

void splay_dict_default_free(void *p, void *) { std::free(p); }

// record_allocate is used once and not stored. deallocate must accept memory from both allocators,
// since it also frees the record.
splay_dict *splay_dict_create_split_allocators(splay_dict_compare_fn compare,
                                               splay_dict_delete_fn delete_key,
                                               splay_dict_delete_fn delete_value,
                                               splay_dict_allocate_fn record_allocate,
                                               splay_dict_allocate_fn node_allocate,
                                               splay_dict_deallocate_fn deallocate, void *data) {
  auto *tree = static_cast<splay_dict *>(record_allocate(sizeof(splay_dict), data));
  tree->root = nullptr;
  tree->compare_fn = compare;
  tree->delete_key_fn = delete_key;
  tree->delete_value_fn = delete_value;
  tree->allocate_fn = node_allocate;
  tree->deallocate_fn = deallocate;
  tree->allocator_data = data;
  return tree;
}

splay_dict *splay_dict_create_with_allocator(splay_dict_compare_fn compare,
                                             splay_dict_delete_fn delete_key,
                                             splay_dict_delete_fn delete_value,
                                             splay_dict_allocate_fn allocate,
                                             splay_dict_deallocate_fn deallocate, void *data) {
  return splay_dict_create_split_allocators(compare, delete_key, delete_value, allocate, allocate,
                                            deallocate, data);
}

splay_dict *splay_dict_create(splay_dict_compare_fn compare, splay_dict_delete_fn delete_key,
                              splay_dict_delete_fn delete_value) {
  return splay_dict_create_with_allocator(compare, delete_key, delete_value,
                                          splay_dict_default_allocate, splay_dict_default_free,
                                          nullptr);
}

void splay_dict_destroy(splay_dict *tree) {
  if (tree == nullptr) return;
  if (tree->root != nullptr) {
    // Without recursion: once a node's key has been handed to the delete callback, its key
    // field threads the list of nodes still to visit.
    splay_dict_node *pending = tree->root;
    delete_contents(tree, pending);
    // Zero ends the list threaded through the key fields.
    pending->key = 0;
    while (pending != nullptr) {
      splay_dict_node *active = pending;
      pending = nullptr;
      while (active != nullptr) {
        for (splay_dict_node *child : {active->left, active->right}) {
          if (child == nullptr) continue;
          delete_contents(tree, child);
          // The child's key has already gone to its callback, so the field is free for the link.
          // For a root with children 1 and 3, the list becomes 3, then 1, then 0.
          child->key = reinterpret_cast<splay_dict_key>(pending);
          pending = child;
        }
        splay_dict_node *done = active;
        // The link lives in the node itself, so it is read before the node is freed.
        active = reinterpret_cast<splay_dict_node *>(done->key);
        tree->deallocate_fn(done, tree->allocator_data);
      }
    }
  }
  tree->deallocate_fn(tree, tree->allocator_data);
}

// Each pass works at the root and lifts the key's path by one or two levels. For an absent key the
// final root is its nearest smaller or nearest larger node, which insertion and the neighbour
// searches rely on.
void splay_dict_splay(splay_dict *tree, splay_dict_key key) {
  for (;;) {
    splay_dict_node *n = tree->root;
    if (n == nullptr) return;
    int c1 = tree->compare_fn(key, n->key);
    if (c1 == 0) return;
    splay_dict_node *c = c1 < 0 ? n->left : n->right;
    if (c == nullptr) return;
    int c2 = tree->compare_fn(key, c->key);

    // One rotation when the child is the key's node or the end of its path.
    if (c2 == 0 || (c2 < 0 && c->left == nullptr) || (c2 > 0 && c->right == nullptr)) {
      if (c1 < 0)
        lift_left_child(&tree->root, n, c);
      else
        lift_right_child(&tree->root, n, c);
      return;
    }

    // Two rotations bring the grandchild to the root.
    if (c1 < 0 && c2 < 0) {
      // The grandchild exists, as the test above returned otherwise. With 30, left child 20 and
      // its left child 10, seeking 10 first puts 10 above 20, then above 30; 20 ends as the left
      // child of 30.
      lift_left_child(&n->left, c, c->left);
      lift_left_child(&tree->root, n, n->left);
    } else if (c1 > 0 && c2 > 0) {
      lift_right_child(&n->right, c, c->right);
      lift_right_child(&tree->root, n, n->right);
    } else if (c1 < 0 && c2 > 0) {
      // With 30, left child 10 and its right child 20, seeking 20 leaves 20 at the root with 10
      // and 30 as its children.
      lift_right_child(&n->left, c, c->right);
      lift_left_child(&tree->root, n, n->left);
    } else {
      lift_left_child(&n->right, c, c->left);
      lift_right_child(&tree->root, n, n->right);
    }
  }
}

splay_dict_node *splay_dict_insert(splay_dict *tree, splay_dict_key key, splay_dict_value value) {
  splay_dict_splay(tree, key);
  splay_dict_node *root = tree->root;
  int comparison = root != nullptr ? tree->compare_fn(root->key, key) : 0;

  if (root != nullptr && comparison == 0) {
    // The old key and value are released even if the caller passes the same pointers again, so
    // with freeing callbacks the new ones must be separate allocations.
    delete_contents(tree, root);
    root->key = key;
    root->value = value;
    return root;
  }

  auto *node = static_cast<splay_dict_node *>(
      tree->allocate_fn(static_cast<int>(sizeof(splay_dict_node)), tree->allocator_data));
  node->key = key;
  node->value = value;
  if (root == nullptr) {
    node->left = node->right = nullptr;
  } else if (comparison < 0) {
    // The root is the nearest smaller key, so its whole right subtree lies above the new key. In
    // the mirrored case, inserting 25 into 20 with right child 30 first splays 30 up, then gives
    // 25 the children 20 and 30.
    node->left = root;
    node->right = root->right;
    root->right = nullptr;
  } else {
    node->right = root;
    node->left = root->left;
    root->left = nullptr;
  }
  tree->root = node;
  return node;
}

void splay_dict_remove(splay_dict *tree, splay_dict_key key) {
  splay_dict_splay(tree, key);
  splay_dict_node *root = tree->root;
  if (root == nullptr || tree->compare_fn(root->key, key) != 0) return;

  splay_dict_node *left = root->left, *right = root->right;
  // tree->root still points at this node until it is reassigned below, so the callbacks must not
  // use the tree.
  delete_contents(tree, root);
  tree->deallocate_fn(root, tree->allocator_data);
  if (left != nullptr) {
    tree->root = left;
    if (right != nullptr) {
      while (left->right != nullptr) left = left->right;
      // Every key on the left is below every key on the right, so the right subtree can hang from
      // the largest left node, whose right link is empty.
      left->right = right;
    }
  } else {
    tree->root = right;
  }
}

// Rotations relink nodes without moving them in memory, so the returned pointer stays valid until
// that key is removed or the tree destroyed.
splay_dict_node *splay_dict_lookup(splay_dict *tree, splay_dict_key key) {
  splay_dict_splay(tree, key);
  if (tree->root != nullptr && tree->compare_fn(tree->root->key, key) == 0) return tree->root;
  return nullptr;
}

splay_dict_node *splay_dict_max(splay_dict *tree) {
  splay_dict_node *n = tree->root;
  if (n == nullptr) return nullptr;
  while (n->right != nullptr) n = n->right;
  return n;
}

splay_dict_node *splay_dict_min(splay_dict *tree) {
  splay_dict_node *n = tree->root;
  if (n == nullptr) return nullptr;
  while (n->left != nullptr) n = n->left;
  return n;
}

splay_dict_node *splay_dict_predecessor(splay_dict *tree, splay_dict_key key) {
  if (tree->root == nullptr) return nullptr;
  splay_dict_splay(tree, key);
  // A root below key is already the nearest one. Otherwise the answer is the largest node of the
  // left subtree, and a node equal to key is never returned.
  if (tree->compare_fn(tree->root->key, key) < 0) return tree->root;
  splay_dict_node *n = tree->root->left;
  if (n != nullptr)
    while (n->right != nullptr) n = n->right;
  return n;
}

splay_dict_node *splay_dict_successor(splay_dict *tree, splay_dict_key key) {
  if (tree->root == nullptr) return nullptr;
  splay_dict_splay(tree, key);
  if (tree->compare_fn(tree->root->key, key) > 0) return tree->root;
  splay_dict_node *n = tree->root->right;
  if (n != nullptr)
    while (n->left != nullptr) n = n->left;
  return n;
}

// The stack holds nodes whose left subtree is being visited, and doubles when a left chain exceeds
// its capacity. fn must not even look up a key, because splaying would change the links still to
// be followed.
int splay_dict_foreach(splay_dict *tree, splay_dict_foreach_fn fn, void *arg) {
  size_t capacity = 100, depth = 0;
  auto **stack =
      static_cast<splay_dict_node **>(checked_malloc(capacity * sizeof(splay_dict_node *)));
  int result = 0;
  splay_dict_node *node = tree->root;
  for (;;) {
    for (; node != nullptr; node = node->left) {
      if (depth == capacity) {
        capacity *= 2;
        stack = static_cast<splay_dict_node **>(checked_realloc(stack, capacity * sizeof *stack));
      }
      stack[depth++] = node;
    }
    if (depth == 0) break;
    node = stack[--depth];
    result = fn(node, arg);
    if (result != 0) break;
    node = node->right;
  }
  std::free(stack);
  return result;
}

// The upper half of a 64-bit key is ignored, and 0xFFFFFFFF counts as -1, below 0. Comparing
// instead of subtracting avoids overflow at the extremes.
int splay_dict_compare_ints(splay_dict_key a, splay_dict_key b) {
  auto x = static_cast<int32_t>(static_cast<uint32_t>(a));
  auto y = static_cast<int32_t>(static_cast<uint32_t>(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

int splay_dict_compare_pointers(splay_dict_key a, splay_dict_key b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

int splay_dict_compare_strings(splay_dict_key a, splay_dict_key b) {
  return std::strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b));
}

// A zero key or value is harmless, since free ignores NULL.
void splay_dict_free_key(uintptr_t key) { std::free(reinterpret_cast<void *>(key)); }

}  // namespace sup
