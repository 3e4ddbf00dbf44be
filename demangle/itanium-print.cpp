// C++ demangler printer: turns the parser's node tree into text through a 256-byte buffer
// and the caller's callback. C++ declarator syntax puts parts of a type on both sides of
// what they modify, so pointers, references, qualifiers and member pointers wait on a stack
// of pending modifiers until whoever reaches their place prints them.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demangle/itanium.h"
#include "demangle/demangle.h"

namespace {

// Bounds the recursion of print_guarded and find_pack. One node level costs several C++ frames,
// and many of them hold list entries, so the depth has to end well before the stack does.
// print_guarded tests before it increments: with the counter at 1024 a node still prints, at 1025
// it fails.
constexpr int kMaxPrintNesting = 1024;
constexpr int kMaxCountNesting = 2048;

// One level of the template stack, innermost template first. Entries normally live in the frame of
// the method that pushed them, so that method must pop its entry before it returns. Copies that
// have to outlive the frame come from new_copied_template. tmpl can also be a template head, or
// null for a closure without one.
struct print_template {
  print_template *next;
  cxx_node *tmpl;
};

// A stack entry that sits in the frame of the method that pushed it. The pusher prints the inner
// type, pops the entry, and then prints the modifier itself if nobody deeper has set printed.
// templates records the template stack at push time, because the modifier may be printed while a
// different template is on top.
struct pending_modifier {
  pending_modifier *next;
  cxx_node *mod;
  int printed;
  print_template *templates;
};

// Chain of the nodes being printed right now, innermost first, one per active print_guarded call.
// print_modifier_node walks it to tell recursion into a node from a later second visit.
struct component {
  cxx_node *node;
  component *parent;
};

// The template stack as it was when a reference to the template parameter in node was first
// printed. A later visit to the same node through a substitution resolves the parameter against
// this stack.
struct saved_scope {
  cxx_node *node;
  print_template *templates;
};

// Storage of the copied template stacks: a first block in the frame, further blocks from the
// heap as needed, so that the quadratic worst case of the sizing pass is never reserved.
struct template_block {
  template_block *next;
  print_template entries[256];
};

// Most names fit these two arrays in the frame of cxx_print_to_callback, which avoids the heap. Up
// to 32 scopes are searched linearly; from 33 on, the scopes move to the heap and the hash index
// is built.
constexpr size_t kInlineScopes = 32;
constexpr size_t kInlineTemplates = 64;
constexpr uint64_t kMaxCopiedTemplates = uint64_t(1) << 20;

struct cxx_printer {
  // Holds at most 255 characters, so that flush and the final callback have room for the
  // terminating NUL.
  char buffer[256];
  size_t length;
  // Last character put, kept outside the buffer so that it is still known after a flush. Spacing
  // decisions such as "> >" and "(*" depend on it.
  char last_char;
  cxx_output_fn callback;
  void *opaque;
  print_template *templates;
  pending_modifier *modifiers;
  // Sticky: once set, put drops its characters and print_node returns at once. Methods can
  // therefore carry on after a failing call without testing for it, except in loops or before
  // using a null result.
  int failed;
  int recursion;
  // 0 outside a closure's signature. Inside one it counts the template parameters declared so far,
  // plus one once the parameter list has begun; print_template_param compares indexes with it.
  int lambda_params;
  // Element of an argument pack to print while an expansion repeats its pattern; -1 inside a fold,
  // where the pack is printed as a whole.
  int pack_index;
  // Lets print_list see that text has left the buffer since it took its mark, even if length
  // happens to have the same value again.
  unsigned long flush_count;
  component *component_stack;
  saved_scope *saved_scopes;
  int saved_scope_count;
  // Upper bound counted by the sizing pass: the references whose direct child is a template
  // parameter. save_scope fails rather than go past it.
  int saved_scope_capacity;
  // Above the frame's few entries the saved scopes are found through an open-addressing
  // index (entry number + 1, 0 free) so that lookups stay constant-time on long names.
  uint32_t *scope_index;
  size_t scope_index_mask;
  uint64_t copied_template_count;
  uint64_t copied_template_capacity;
  print_template *block_entries;  // the block being filled
  size_t block_used;
  size_t block_size;
  // Newest heap block first; cxx_print_to_callback frees the chain after printing. The first block
  // is in its frame and is not on this list.
  template_block *heap_blocks;
  // Innermost template instance being printed. A conversion operator in its name needs these
  // arguments, which are not yet on the template stack at that point.
  cxx_node *current_template;
  uint64_t template_instances;
  // Bytes and node visits left to this print; 0 in the limit means none applies.
  uint64_t output;
  uint64_t output_limit;
  uint64_t visits;
};

void print_node(cxx_printer *pr, uint32_t o, cxx_node *n);

// Hands over the buffered text, NUL-terminated, and empties the buffer. The terminator fits
// because put flushes at 255, the last index of the buffer.
void flush(cxx_printer *pr) {
  pr->buffer[pr->length] = '\0';
  pr->callback(pr->buffer, pr->length, pr->opaque);
  pr->length = 0;
  ++pr->flush_count;
}

// Each character goes through here, so the limit is exact: with a limit of 10, ten characters pass
// and the eleventh sets failed. The flush comes before the store, so a full buffer stays available
// until another character really needs the room.
void put(cxx_printer *pr, char c) {
  if (pr->failed) return;
  if (pr->output_limit && ++pr->output > pr->output_limit) {
    pr->failed = 1;
    return;
  }
  if (pr->length == 255) flush(pr);
  pr->buffer[pr->length++] = c;
  pr->last_char = c;
}

void put_text(cxx_printer *pr, const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i) put(pr, s[i]);
}

void put_string(cxx_printer *pr, const char *s) { put_text(pr, s, strlen(s)); }

// 16 bytes hold the longest value, "-2147483648", which is 11 characters and a NUL.
void put_number(cxx_printer *pr, int32_t v) {
  char buf[16];
  int n = snprintf(buf, sizeof buf, "%" PRId32, v);
  put_text(pr, buf, size_t(n));
}

// "n + 1" numbers (closures, unnamed types, default arguments) without overflow.
void put_number_plus_one(cxx_printer *pr, int32_t v) {
  char buf[24];
  int n = snprintf(buf, sizeof buf, "%" PRId64, int64_t(v) + 1);
  put_text(pr, buf, size_t(n));
}

// Returns -1 for a character that is no hex digit, which also ends the digit scan in
// put_java_identifier.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Java identifiers carry characters as "__U" hex digits "_".
void put_java_identifier(cxx_printer *pr, const char *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (n - i >= 4 && s[i] == '_' && s[i + 1] == '_' && s[i + 2] == 'U') {
      uint32_t v = 0;
      size_t j = i + 3;
      int d;
      while (j < n && (d = hex_value(s[j])) >= 0) {
        if (v <= 0xffff) v = v * 16 + uint32_t(d);  // saturates far above one byte
        ++j;
      }
      // A NUL would end the returned text early, so a zero value is no escape.
      if (j > i + 3 && j < n && s[j] == '_' && v >= 1 && v <= 255) {
        put(pr, char(v));
        i = j + 1;
        continue;
      }
    }
    put(pr, s[i]);
    ++i;
  }
}

// The way into print_node for child nodes. It keeps the nesting counters and the component chain
// balanced, so call this and not print_node directly. A null child is a failure here; callers with
// an optional child have to test it first.
void print_guarded(cxx_printer *pr, uint32_t o, cxx_node *n) {
  // A node may be active twice at once, because a template argument can lead back to a node that
  // is already being printed. A third activation means a cycle and fails.
  if (!n || n->print_nesting > 1 || pr->recursion > kMaxPrintNesting) {
    pr->failed = 1;
    return;
  }
  // Each visit counts against the same budget as the text: a print that visits many nodes
  // without producing text is as hostile as one that produces too much.
  if (pr->output_limit && ++pr->visits > pr->output_limit) {
    pr->failed = 1;
    return;
  }
  ++n->print_nesting;
  ++pr->recursion;
  // The chain entry lives in this frame and must be unlinked before returning, which is why
  // nothing between the push and the pop returns early.
  component c{n, pr->component_stack};
  pr->component_stack = &c;
  print_node(pr, o, n);
  pr->component_stack = c.parent;
  --pr->recursion;
  --n->print_nesting;
}

// Sizing pass for the saved-scope and copied-template storage.
void count_scope_nodes(cxx_printer *pr, cxx_node *n) {
  if (!n || n->count_visits > 1 || pr->recursion > kMaxPrintNesting) return;
  ++n->count_visits;
  switch (n->kind) {
    // These kinds end the walk. Several keep text, a number or a table row where others keep
    // children, so following a.left or b.right would treat that data as a node pointer. A new kind
    // with such fields must be listed here.
    case CXX_NODE_NAME:
    case CXX_NODE_TEMPLATE_PARAM_REF:
    case CXX_NODE_FUNCTION_PARAM_REF:
    case CXX_NODE_STD_ABBREVIATION:
    case CXX_NODE_BUILTIN_TYPE:
    case CXX_NODE_FIXED_POINT:
    case CXX_NODE_OPERATOR:
    case CXX_NODE_CHARACTER:
    case CXX_NODE_NUMBER:
    case CXX_NODE_UNNAMED_TYPE:
    case CXX_NODE_STRUCTURED_BINDING:
    case CXX_NODE_MODULE_NAME:
    case CXX_NODE_MODULE_PARTITION:
    case CXX_NODE_MODULE_INITIALIZER:
    case CXX_NODE_TEMPLATE_HEAD:
    case CXX_NODE_TYPE_PARAM_DECL:
    case CXX_NODE_NON_TYPE_PARAM_DECL:
    case CXX_NODE_TEMPLATE_PARAM_DECL:
    case CXX_NODE_PACK_PARAM_DECL:
      return;
    // Only the right side is a child that this walk follows here.
    case CXX_NODE_CONSTRUCTOR:
    case CXX_NODE_DESTRUCTOR:
    case CXX_NODE_VENDOR_OPERATOR:
      count_scope_nodes(pr, n->b.right);
      return;
    // Only the left side is followed. Closures and default arguments, for example, keep their
    // number on the right.
    case CXX_NODE_GLOBAL_CONSTRUCTORS:
    case CXX_NODE_GLOBAL_DESTRUCTORS:
    case CXX_NODE_FRIEND:
    case CXX_NODE_MODULE_ENTITY:
    case CXX_NODE_CLOSURE_TYPE:
    case CXX_NODE_DEFAULT_ARGUMENT:
      count_scope_nodes(pr, n->a.left);
      return;
    case CXX_NODE_TEMPLATE_INSTANCE:
      ++pr->template_instances;
      break;
    case CXX_NODE_LVALUE_REFERENCE:
    case CXX_NODE_RVALUE_REFERENCE:
      // The same condition under which print_modifier_node may call save_scope. If the two drift
      // apart, the capacity is too small and printing fails.
      if (n->a.left && n->a.left->kind == CXX_NODE_TEMPLATE_PARAM_REF &&
          pr->saved_scope_capacity < INT32_MAX)
        ++pr->saved_scope_capacity;
      break;
    default:
      if (n->kind < 1 || n->kind > 94) return;
      break;
  }
  if (pr->recursion > kMaxCountNesting) return;
  ++pr->recursion;
  count_scope_nodes(pr, n->a.left);
  count_scope_nodes(pr, n->b.right);
  --pr->recursion;
}

// Takes the next entry from the current block and opens a heap block of 256 when it is full.
// Entries do not move once handed out, because saved stacks link to them by address. Null means
// that the budget or the memory is used up.
print_template *new_copied_template(cxx_printer *pr) {
  if (pr->copied_template_count >= pr->copied_template_capacity) return nullptr;
  if (pr->block_used == pr->block_size) {
    auto *b = static_cast<template_block *>(malloc(sizeof(template_block)));
    if (!b) return nullptr;
    b->next = pr->heap_blocks;
    pr->heap_blocks = b;
    pr->block_entries = b->entries;
    pr->block_size = sizeof b->entries / sizeof b->entries[0];
    pr->block_used = 0;
  }
  ++pr->copied_template_count;
  return &pr->block_entries[pr->block_used++];
}

// Multiplies the address by a large odd constant and drops the low 17 bits, so that the slot comes
// from well-mixed bits and not from the address alignment.
size_t scope_slot(const cxx_printer *pr, const cxx_node *node) {
  uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(node)) * 0x9e3779b97f4a7c15ull;
  return size_t(h >> 17) & pr->scope_index_mask;
}

// Copies the whole current template stack, since its entries sit in frames that will be gone when
// the scope is used again. A node must be saved once only: the caller looks it up with
// find_saved_scope first.
void save_scope(cxx_printer *pr, cxx_node *node) {
  if (pr->saved_scope_count >= pr->saved_scope_capacity) {
    pr->failed = 1;
    return;
  }
  saved_scope *s = &pr->saved_scopes[pr->saved_scope_count++];
  s->node = node;
  if (pr->scope_index) {
    size_t i = scope_slot(pr, node);
    while (pr->scope_index[i]) i = (i + 1) & pr->scope_index_mask;
    // The count was already incremented above, so this stores entry number + 1 and leaves 0 to
    // mean a free slot.
    pr->scope_index[i] = uint32_t(pr->saved_scope_count);
  }
  s->templates = nullptr;
  // Appending through a tail pointer keeps the order of the stack, innermost template first.
  print_template **tail = &s->templates;
  for (print_template *t = pr->templates; t; t = t->next) {
    print_template *c = new_copied_template(pr);
    if (!c) {
      pr->failed = 1;
      return;
    }
    c->tmpl = t->tmpl;
    c->next = nullptr;
    *tail = c;
    tail = &c->next;
  }
}

saved_scope *find_saved_scope(cxx_printer *pr, const cxx_node *node) {
  if (!pr->scope_index) {
    for (int i = 0; i < pr->saved_scope_count; ++i)
      if (pr->saved_scopes[i].node == node) return &pr->saved_scopes[i];
    return nullptr;
  }
  // Linear probing ends at a free slot. There is one, because the table has at least twice as many
  // slots as scopes can be saved.
  for (size_t i = scope_slot(pr, node);; i = (i + 1) & pr->scope_index_mask) {
    uint32_t e = pr->scope_index[i];
    if (e == 0) return nullptr;
    if (pr->saved_scopes[e - 1].node == node) return &pr->saved_scopes[e - 1];
  }
}

// Element i of an argument list, counted from 0. Null when the list ends before i or a cell is of
// another kind; for a list of two, i = 2 gives null.
cxx_node *index_list(cxx_node *list, int32_t i) {
  cxx_node *cell = list;
  for (int32_t k = 0; k < i; ++k) {
    if (!cell || cell->kind != CXX_NODE_TEMPLATE_ARG_LIST) return nullptr;
    cell = cell->b.right;
  }
  if (!cell || cell->kind != CXX_NODE_TEMPLATE_ARG_LIST) return nullptr;
  return cell->a.left;
}

// Looks the parameter up in the innermost template's arguments and returns a pack unnarrowed, as
// its list. A negative number stands for the entire argument list. Only a missing template stack
// sets failed here; for other nulls the caller decides.
cxx_node *current_template_arg(cxx_printer *pr, const cxx_node *ref) {
  if (!pr->templates) {
    pr->failed = 1;
    return nullptr;
  }
  cxx_node *t = pr->templates->tmpl;
  if (!t) return nullptr;
  cxx_node *list = t->b.right;
  if (ref->a.number < 0) return list;
  return index_list(list, ref->a.number);
}

// The argument a template parameter stands for, narrowed to one pack element while a pack
// expansion prints; null (with failed set) when there is none.
cxx_node *resolve_template_param(cxx_printer *pr, const cxx_node *ref) {
  cxx_node *a = current_template_arg(pr, ref);
  if (a && a->kind == CXX_NODE_TEMPLATE_ARG_LIST && pr->pack_index >= 0)
    a = index_list(a, pr->pack_index);
  if (!a) pr->failed = 1;
  return a;
}

// Finds the first template parameter in a pattern that stands for a pack and returns that pack's
// list, or null. It descends recursively on the left and loops on the right, so long right-linked
// lists use no stack; depth grows on both sides all the same. Visits count against the print
// budget.
cxx_node *find_pack(cxx_printer *pr, cxx_node *n, int depth) {
  while (n) {
    if (depth > kMaxPrintNesting || (pr->output_limit && ++pr->visits > pr->output_limit)) {
      pr->failed = 1;
      return nullptr;
    }
    switch (n->kind) {
      case CXX_NODE_NAME:
      case CXX_NODE_FUNCTION_PARAM_REF:
      case CXX_NODE_STD_ABBREVIATION:
      case CXX_NODE_BUILTIN_TYPE:
      case CXX_NODE_OPERATOR:
      case CXX_NODE_CHARACTER:
      case CXX_NODE_NUMBER:
      case CXX_NODE_CLOSURE_TYPE:
      case CXX_NODE_DEFAULT_ARGUMENT:
      case CXX_NODE_UNNAMED_TYPE:
      // A nested expansion repeats over its own packs, so they must not set the length of the
      // outer one.
      case CXX_NODE_PACK_EXPANSION:
      case CXX_NODE_ABI_TAG:
      case CXX_NODE_EXTENDED_FLOAT:
        return nullptr;
      // The first parameter met decides. If it is no pack, null is returned for this subtree and
      // the search goes on in its siblings.
      case CXX_NODE_TEMPLATE_PARAM_REF: {
        cxx_node *a = current_template_arg(pr, n);
        return a && a->kind == CXX_NODE_TEMPLATE_ARG_LIST ? a : nullptr;
      }
      case CXX_NODE_CONSTRUCTOR:
      case CXX_NODE_DESTRUCTOR:
      case CXX_NODE_VENDOR_OPERATOR:
        n = n->b.right;
        ++depth;
        continue;
      default: {
        cxx_node *a = find_pack(pr, n->a.left, depth + 1);
        if (a) return a;
        n = n->b.right;
        ++depth;
        continue;
      }
    }
  }
  return nullptr;
}

// Stops at a cell without an element, so an empty pack, stored as one cell with a null left side,
// has length 0.
int32_t pack_length(const cxx_node *list) {
  int32_t count = 0;
  while (list && list->kind == CXX_NODE_TEMPLATE_ARG_LIST && list->a.left && count < INT32_MAX) {
    ++count;
    list = list->b.right;
  }
  return count;
}

// Counts arguments with the packs expanded: one plain argument followed by the expansion of a pack
// of three gives 4. An expansion whose pack is not found adds 0. The 64-bit sum leaves room for
// one more pack length before it is clamped.
int32_t argument_count(cxx_printer *pr, cxx_node *list) {
  int64_t count = 0;
  for (; list && count < INT32_MAX; list = list->b.right) {
    if (!list->a.left) continue;
    if (list->a.left->kind == CXX_NODE_PACK_EXPANSION)
      count += pack_length(find_pack(pr, list->a.left->a.left, 0));
    else
      ++count;
  }
  return count > INT32_MAX ? INT32_MAX : int32_t(count);
}

bool is_java(uint32_t o) { return (o & DEMANGLE_OPT_JAVA) != 0; }

// Compares the two-letter operator code. False for null and for nodes that are no plain operator,
// such as casts and vendor operators, so callers need no kind test before it.
bool op_is(const cxx_node *op, const char *code) {
  return op && op->kind == CXX_NODE_OPERATOR && op->a.op->code[0] == code[0] &&
         op->a.op->code[1] == code[1];
}

// Prints what the modifier itself adds, not the type it modifies. Most texts start with a space
// because they follow that type. It neither reads nor sets printed; that is up to the caller.
void print_modifier(cxx_printer *pr, uint32_t o, cxx_node *mod) {
  switch (mod->kind) {
    case CXX_NODE_RESTRICT:
    case CXX_NODE_RESTRICT_THIS:
      put_string(pr, " restrict");
      return;
    case CXX_NODE_VOLATILE:
    case CXX_NODE_VOLATILE_THIS:
      put_string(pr, " volatile");
      return;
    case CXX_NODE_CONST:
    case CXX_NODE_CONST_THIS:
      put_string(pr, " const");
      return;
    case CXX_NODE_TRANSACTION_SAFE:
      put_string(pr, " transaction_safe");
      return;
    case CXX_NODE_NOEXCEPT:
      put_string(pr, " noexcept");
      if (mod->b.right) {
        put(pr, '(');
        print_guarded(pr, o, mod->b.right);
        put(pr, ')');
      }
      return;
    case CXX_NODE_THROW_SPEC:
      put_string(pr, " throw");
      if (mod->b.right) {
        put(pr, '(');
        print_guarded(pr, o, mod->b.right);
        put(pr, ')');
      }
      return;
    case CXX_NODE_LVALUE_REF_THIS:
      put_string(pr, " &");
      return;
    case CXX_NODE_RVALUE_REF_THIS:
      put_string(pr, " &&");
      return;
    // Nothing to print here: print_function_type writes "this " in front of the first parameter
    // instead.
    case CXX_NODE_EXPLICIT_OBJECT:
      return;
    case CXX_NODE_VENDOR_QUALIFIER:
      put(pr, ' ');
      print_guarded(pr, o, mod->b.right);
      return;
    case CXX_NODE_POINTER:
      if (!is_java(o)) put(pr, '*');
      return;
    case CXX_NODE_LVALUE_REFERENCE:
      put(pr, '&');
      return;
    case CXX_NODE_RVALUE_REFERENCE:
      put_string(pr, "&&");
      return;
    case CXX_NODE_COMPLEX:
      put_string(pr, " _Complex");
      return;
    case CXX_NODE_IMAGINARY:
      put_string(pr, " _Imaginary");
      return;
    case CXX_NODE_MEMBER_POINTER:
      // Gives "int A::*" after a plain type, but "int (A::*)(char)" without a space right after
      // the opening parenthesis.
      if (pr->last_char != '(') put(pr, ' ');
      print_guarded(pr, o, mod->a.left);
      put_string(pr, "::*");
      return;
    case CXX_NODE_VECTOR_TYPE:
      put_string(pr, " __vector(");
      print_guarded(pr, o, mod->a.left);
      put(pr, ')');
      return;
    // Reached for a pending name: only the name part is wanted, because its type is being printed
    // around it.
    case CXX_NODE_TYPED_NAME:
      print_guarded(pr, o, mod->a.left);
      return;
    default:
      print_guarded(pr, o, mod);
      return;
  }
}

void print_function_type(cxx_printer *pr, uint32_t o, cxx_node *fn, pending_modifier *mods);
void print_array_type(cxx_printer *pr, uint32_t o, cxx_node *arr, pending_modifier *mods);

// Replaces a default argument node by the entity inside it, after writing its scope. Number 0
// prints as "{default arg#1}::". Other nodes, and null, are left alone.
void print_default_argument_prefix(cxx_printer *pr, cxx_node **entity) {
  if (*entity && (*entity)->kind == CXX_NODE_DEFAULT_ARGUMENT) {
    put_string(pr, "{default arg#");
    put_number_plus_one(pr, (*entity)->b.number);
    put_string(pr, "}::");
    *entity = (*entity)->a.left;
  }
}

// Prints the pending modifiers from the innermost outwards. With suffix false it passes over
// function qualifiers without marking them, and the second call after the parameter list, with
// suffix true, picks them up. That is how "f() const" gets its const behind the parentheses.
void print_modifier_list(cxx_printer *pr, uint32_t o, pending_modifier *m, bool suffix) {
  for (; m && !pr->failed; m = m->next) {
    if (m->printed) continue;
    if (!suffix && cxx_is_function_qualifier(m->mod)) continue;
    // Marked before printing, so that neither a nested walk nor the method that pushed the entry
    // prints it again.
    m->printed = 1;
    print_template *saved = pr->templates;
    // Template parameters inside the modifier must resolve against the templates that were active
    // when it was pushed.
    pr->templates = m->templates;
    // A function, array or local name takes over the rest of the list, or ends it. Functions and
    // arrays print the remaining modifiers inside their own syntax, so the loop must not continue
    // after them.
    switch (m->mod->kind) {
      case CXX_NODE_FUNCTION_TYPE:
        print_function_type(pr, o, m->mod, m->next);
        pr->templates = saved;
        return;
      case CXX_NODE_ARRAY_TYPE:
        print_array_type(pr, o, m->mod, m->next);
        pr->templates = saved;
        return;
      case CXX_NODE_LOCAL_NAME: {
        // The enclosing function of a local name is complete in itself and must not pick up the
        // modifiers that belong to the local entity.
        pending_modifier *held = pr->modifiers;
        pr->modifiers = nullptr;
        print_guarded(pr, o, m->mod->a.left);
        pr->modifiers = held;
        put_string(pr, is_java(o) ? "." : "::");
        cxx_node *entity = m->mod->b.right;
        print_default_argument_prefix(pr, &entity);
        while (cxx_is_function_qualifier(entity)) entity = entity->a.left;
        print_guarded(pr, o, entity);
        pr->templates = saved;
        return;
      }
      default:
        print_modifier(pr, o, m->mod);
        break;
    }
    pr->templates = saved;
  }
}

// Prints everything of a function type but its return type: pending modifiers, parameter list,
// then qualifiers. For a pointer to function the return type has left "int ", the '*' in mods asks
// for parentheses, and the result is "int (*)(char)". A plain name in mods needs none and gives
// "f(char)".
void print_function_type(cxx_printer *pr, uint32_t o, cxx_node *fn, pending_modifier *mods) {
  bool need_paren = false, need_space = false, this_param = false;
  // Looks for the first modifier that forces parentheses and stops at one already printed, because
  // from there on the entries belong to something that has been written.
  for (pending_modifier *m = mods; m && !m->printed; m = m->next) {
    switch (m->mod->kind) {
      case CXX_NODE_POINTER:
      case CXX_NODE_LVALUE_REFERENCE:
      case CXX_NODE_RVALUE_REFERENCE:
        need_paren = true;
        break;
      case CXX_NODE_RESTRICT:
      case CXX_NODE_VOLATILE:
      case CXX_NODE_CONST:
      case CXX_NODE_VENDOR_QUALIFIER:
      case CXX_NODE_COMPLEX:
      case CXX_NODE_IMAGINARY:
      case CXX_NODE_MEMBER_POINTER:
        need_paren = true;
        need_space = true;
        break;
      case CXX_NODE_EXPLICIT_OBJECT:
        this_param = true;
        break;
      default:
        break;
    }
    if (need_paren) break;
  }
  if (need_paren) {
    // Avoids a space after '(' or '*', where declarators nest directly. The next line also avoids
    // doubling a space that is already there.
    if (!need_space && pr->last_char != '(' && pr->last_char != '*') need_space = true;
    if (need_space && pr->last_char != ' ') put(pr, ' ');
    put(pr, '(');
  }
  // The modifiers are reached through mods from here on. With the stack empty, a parameter type
  // cannot take them for its own.
  pending_modifier *held = pr->modifiers;
  pr->modifiers = nullptr;
  print_modifier_list(pr, o, mods, false);
  if (need_paren) put(pr, ')');
  put(pr, '(');
  if (this_param) put_string(pr, "this ");
  if (fn->b.right) print_guarded(pr, o, fn->b.right);
  put(pr, ')');
  print_modifier_list(pr, o, mods, true);
  pr->modifiers = held;
}

// Prints the modifiers and then the bounds. In "int [2][3]" the inner array finds the outer one
// pending, so "[2]" is written first, with its space, and "[3]" follows without one. A pointer
// instead gives "int (*) [3]", with parentheses to bind the '*' before the bound.
void print_array_type(cxx_printer *pr, uint32_t o, cxx_node *arr, pending_modifier *mods) {
  bool need_space = true;
  if (mods) {
    bool need_paren = false;
    for (pending_modifier *m = mods; m; m = m->next) {
      if (m->printed) continue;
      if (m->mod->kind == CXX_NODE_ARRAY_TYPE) {
        need_space = false;
      } else {
        need_paren = true;
        need_space = true;
      }
      // The first unprinted modifier alone decides on parentheses and space; the ones behind it
      // are handled when the list is printed.
      break;
    }
    if (need_paren) put_string(pr, " (");
    print_modifier_list(pr, o, mods, false);
    if (need_paren) put(pr, ')');
  }
  if (need_space) put(pr, ' ');
  put(pr, '[');
  if (arr->a.left) print_guarded(pr, o, arr->a.left);
  put(pr, ']');
}

// Pushes the array and prints the element type, which may print the array on the way, as the inner
// dimension of a nested array does. If nothing deeper has done so, the bounds are written here.
void print_array_node(cxx_printer *pr, uint32_t o, cxx_node *arr) {
  pending_modifier entries[4];
  pending_modifier *held = pr->modifiers;
  entries[0] = {held, arr, 0, pr->templates};
  pr->modifiers = &entries[0];
  int count = 1;
  // A qualified array is printed as an array of qualified elements.
  for (pending_modifier *m = held;
       m && (m->mod->kind == CXX_NODE_RESTRICT || m->mod->kind == CXX_NODE_VOLATILE ||
             m->mod->kind == CXX_NODE_CONST);
       m = m->next) {
    if (m->printed) continue;
    // Slot 0 is the array itself, which leaves room for three pending qualifiers, one of each
    // kind.
    if (count >= 4) {
      pr->failed = 1;
      pr->modifiers = held;
      return;
    }
    // The qualifier is copied above the array on the stack, so that it applies to the element, and
    // the original is marked printed so that it does not show up a second time behind the bounds.
    entries[count] = *m;
    entries[count].next = pr->modifiers;
    pr->modifiers = &entries[count];
    m->printed = 1;
    ++count;
  }
  print_guarded(pr, o, arr->b.right);
  pr->modifiers = held;
  if (entries[0].printed) return;
  while (count > 1) print_modifier(pr, o, entries[--count].mod);
  print_array_type(pr, o, arr, pr->modifiers);
}

// Chooses where the return type goes: behind the parameters, nowhere, or in front. The two options
// concern the outermost function only and are cleared in inner, so function types among the
// parameters or in the return type keep the normal form.
void print_function_node(cxx_printer *pr, uint32_t o, cxx_node *fn) {
  uint32_t inner = o & ~(DEMANGLE_OPT_TRAILING_RETURN_TYPE | DEMANGLE_OPT_NO_RETURN_TYPE);
  if (o & DEMANGLE_OPT_TRAILING_RETURN_TYPE) {
    print_function_type(pr, inner, fn, pr->modifiers);
    if (fn->a.left) print_guarded(pr, inner, fn->a.left);
    return;
  }
  if (fn->a.left && !(o & DEMANGLE_OPT_NO_RETURN_TYPE)) {
    // The function's own place (its parameter list) may lie inside its return type, as for
    // a function returning a function pointer.
    pending_modifier entry{pr->modifiers, fn, 0, pr->templates};
    pr->modifiers = &entry;
    print_guarded(pr, inner, fn->a.left);
    pr->modifiers = entry.next;
    if (entry.printed) return;
    put(pr, ' ');
  }
  print_function_type(pr, inner, fn, pr->modifiers);
}

// Puts the name and its function qualifiers on the modifier stack and prints the type, which
// places them. For "f() const" the const goes on first and f on top, so f is met first. Entries
// the type did not use, such as the name when the type is no function, are printed behind it at
// the end.
void print_typed_name(cxx_printer *pr, uint32_t o, cxx_node *n) {
  pending_modifier *held = pr->modifiers;
  pr->modifiers = nullptr;
  // Room for the name and three qualifiers; a name with more fails instead of overrunning the
  // array.
  pending_modifier entries[4];
  int count = 0;
  cxx_node *name = n->a.left;
  for (;;) {
    if (!name || count >= 4) {
      pr->failed = 1;
      pr->modifiers = held;
      return;
    }
    entries[count] = {pr->modifiers, name, 0, pr->templates};
    pr->modifiers = &entries[count];
    ++count;
    if (!cxx_is_function_qualifier(name)) break;
    name = name->a.left;
  }
  if (name->kind == CXX_NODE_LOCAL_NAME) {
    // The qualifiers of a local method stay with the method, under the local name.
    cxx_node *r = name->b.right;
    if (r && r->kind == CXX_NODE_DEFAULT_ARGUMENT) r = r->a.left;
    while (cxx_is_function_qualifier(r)) {
      if (count >= 4) {
        pr->failed = 1;
        pr->modifiers = held;
        return;
      }
      // Slides the qualifier in under the local name: the name moves up one slot and stays on top,
      // and the qualifier takes its old slot, linked to the entry below. print_modifier_list skips
      // these qualifiers when it prints the entity, so this is where they come from.
      entries[count] = entries[count - 1];
      entries[count].next = &entries[count - 1];
      entries[count - 1] = {count >= 2 ? &entries[count - 2] : nullptr, r, 0, pr->templates};
      pr->modifiers = &entries[count];
      ++count;
      r = r->a.left;
    }
    if (!r) {
      pr->failed = 1;
      pr->modifiers = held;
      return;
    }
  }
  print_template tpl;
  bool pushed = false;
  // A function's type may refer to the arguments of its own template, so the instance is on the
  // template stack while the type prints. Entries pushed before this point keep the outer stack,
  // in which the name itself is resolved.
  if (name->kind == CXX_NODE_TEMPLATE_INSTANCE) {
    tpl = {pr->templates, name};
    pr->templates = &tpl;
    pushed = true;
    cxx_node *args = name->b.right;
    if (args && args->kind == CXX_NODE_CONSTRAINTS) {
      // The requires-clause of a template prints after the parameter list.
      name->b.right = args->a.left;
      args->a.left = n->b.right;
      n->b.right = args;
    }
  }
  print_guarded(pr, o, n->b.right);
  if (pushed) pr->templates = tpl.next;
  // Goes from the top of the stack down, the same order print_modifier_list uses.
  while (count > 0) {
    --count;
    if (!entries[count].printed) {
      put(pr, ' ');
      print_modifier(pr, o, entries[count].mod);
    }
  }
  pr->modifiers = held;
}

bool is_cv(uint32_t kind) {
  return kind == CXX_NODE_RESTRICT || kind == CXX_NODE_VOLATILE || kind == CXX_NODE_CONST;
}

// Common path for modifiers: push, print what is modified, pop, and print the modifier now unless
// a function or array inside has already placed it. References first go through collapsing, which
// may replace both the modifier and what it applies to.
void print_modifier_node(cxx_printer *pr, uint32_t o, cxx_node *n) {
  if (is_cv(n->kind)) {
    // A qualifier already pending once is not printed twice.
    for (pending_modifier *m = pr->modifiers; m; m = m->next) {
      if (m->printed) continue;
      // Only an unbroken run of qualifiers counts. In a const pointer to const, the '*' between
      // the two ends the search and both are printed.
      if (!is_cv(m->mod->kind)) break;
      if (m->mod->kind == n->kind) {
        print_guarded(pr, o, n->a.left);
        return;
      }
    }
  }
  cxx_node *mod = n;
  cxx_node *inner = n->a.left;
  print_template *saved_templates = pr->templates;
  bool restore = false;
  if (n->kind == CXX_NODE_LVALUE_REFERENCE || n->kind == CXX_NODE_RVALUE_REFERENCE) {
    // Reference collapsing: & and && make &, && and && make &&.
    cxx_node *sub = inner;
    // Collapsing needs to see the actual argument. Inside a closure signature a parameter prints
    // by its own name, so there is nothing to resolve.
    if (pr->lambda_params == 0 && sub && sub->kind == CXX_NODE_TEMPLATE_PARAM_REF) {
      saved_scope *scope = find_saved_scope(pr, sub);
      // First visit: the current template stack is the right one, and it is recorded for later
      // visits that arrive through a substitution, when other templates may be on top.
      if (!scope) {
        save_scope(pr, sub);
        if (pr->failed) return;
      } else {
        bool found = false;
        for (component *c = pr->component_stack; c; c = c->parent) {
          // If the parameter or this same reference is already being printed further up, this is
          // recursion and the current stack applies. The top of the chain is this call's own entry
          // for n, so it has to be left out of the second test.
          if (c->node == sub || (c != pr->component_stack && c->node == n)) {
            found = true;
            break;
          }
        }
        if (!found) {
          pr->templates = scope->templates;
          restore = true;
        }
      }
      cxx_node *a = resolve_template_param(pr, sub);
      if (!a) {
        if (restore) pr->templates = saved_templates;
        return;
      }
      sub = a;
    }
    if (sub) {
      // An inner '&' wins over either outer kind, and two equal references count as one, so the
      // inner node becomes the modifier. In the next branch '&' is applied to '&&': the outer '&'
      // stays and the inner reference is skipped.
      if (sub->kind == CXX_NODE_LVALUE_REFERENCE || sub->kind == n->kind) {
        mod = sub;
        inner = sub->a.left;
      } else if (sub->kind == CXX_NODE_RVALUE_REFERENCE) {
        inner = sub->a.left;
      } else {
        // Prints the resolved argument rather than the parameter, so the parameter is not looked
        // up again under another stack.
        inner = sub;
      }
    }
  }
  pending_modifier entry{pr->modifiers, mod, 0, pr->templates};
  pr->modifiers = &entry;
  print_guarded(pr, o, inner);
  pr->modifiers = entry.next;
  if (!entry.printed) print_modifier(pr, o, mod);
  if (restore) pr->templates = saved_templates;
}

// Writes the made-up name of a declared parameter. The index is its position among all parameters
// of the head, not among those of its kind: a type followed by a value gives "$T0" and "$N1". A
// pack is named after the declaration it wraps.
void print_decl_name(cxx_printer *pr, cxx_node *d, int32_t index) {
  if (d && d->kind == CXX_NODE_PACK_PARAM_DECL) d = d->a.left;
  if (!d) {
    pr->failed = 1;
    return;
  }
  switch (d->kind) {
    case CXX_NODE_TYPE_PARAM_DECL:
      put_string(pr, "$T");
      break;
    case CXX_NODE_NON_TYPE_PARAM_DECL:
      put_string(pr, "$N");
      break;
    case CXX_NODE_TEMPLATE_PARAM_DECL:
      put_string(pr, "$TT");
      break;
    default:
      pr->failed = 1;
      return;
  }
  put_number(pr, index);
}

// Prints a parameter as a declared name, as a generic closure's placeholder, or as its argument.
// With two declared parameters, lambda_params is 3 inside the parameter list: indexes 0 and 1 are
// declared names and index 2 prints "auto:3". Without a head it is 1, so index 0 is already
// "auto:1".
void print_template_param(cxx_printer *pr, uint32_t o, cxx_node *n) {
  int64_t index = n->a.number;
  if (pr->lambda_params > index + 1) {
    cxx_node *head = pr->templates ? pr->templates->tmpl : nullptr;
    cxx_node *d = head ? head->a.left : nullptr;
    for (int64_t i = 0; i < index && d; ++i) d = d->b.right;
    print_decl_name(pr, d, n->a.number);
    return;
  }
  if (pr->lambda_params) {
    put_string(pr, "auto:");
    put_number_plus_one(pr, n->a.number);
    return;
  }
  cxx_node *a = resolve_template_param(pr, n);
  if (!a) return;
  // The argument may itself refer to an enclosing template.
  print_template *top = pr->templates;
  pr->templates = top->next;
  print_guarded(pr, o, a);
  pr->templates = top;
}

// Prints for instance "{lambda(auto:1)#1}", where the stored number 0 becomes 1. With a template
// head its declarations come first, as in "{lambda<typename $T0>". The count starts at 0 again for
// a closure inside another closure's signature, and the outer value is put back afterwards.
void print_closure(cxx_printer *pr, uint32_t o, cxx_node *n) {
  put_string(pr, "{lambda");
  int saved_params = pr->lambda_params;
  pr->lambda_params = 0;
  cxx_node *head = n->a.left && n->a.left->kind == CXX_NODE_TEMPLATE_HEAD ? n->a.left : nullptr;
  // The head goes on the template stack so that print_template_param can find the declarations by
  // index. The entry is pushed even with a null head, which hides the enclosing templates from the
  // signature.
  print_template entry{pr->templates, head};
  pr->templates = &entry;
  cxx_node *list = n->a.left;
  if (head) {
    put(pr, '<');
    int32_t i = 0;
    for (cxx_node *d = head->a.left; d && !pr->failed; d = d->b.right, ++i) {
      if (i) put_string(pr, ", ");
      // Raised before the declaration is printed, so that it can name the parameters declared
      // before it, but not itself.
      ++pr->lambda_params;
      print_guarded(pr, o, d);
      put(pr, ' ');
      print_decl_name(pr, d, i);
    }
    put(pr, '>');
    list = head->b.right;
  }
  ++pr->lambda_params;
  put(pr, '(');
  if (list) print_guarded(pr, o, list);
  pr->lambda_params = saved_params;
  pr->templates = entry.next;
  put_string(pr, ")#");
  put_number_plus_one(pr, n->b.number);
  put(pr, '}');
}

void print_list(cxx_printer *pr, uint32_t o, cxx_node *n) {
  if (n->a.left) print_guarded(pr, o, n->a.left);
  if (n->b.right) {
    // Keep the separator in the buffer so it can be taken back out.
    if (pr->length >= 254) flush(pr);
    put_string(pr, ", ");
    size_t len = pr->length;
    unsigned long flushes = pr->flush_count;
    print_guarded(pr, o, n->b.right);
    // An empty argument pack printed nothing: drop the separator again.
    if (pr->flush_count == flushes && pr->length == len && len >= 2) {
      pr->length -= 2;
      // output is counted only under a limit. Without one it stays 0, and the test keeps it from
      // wrapping.
      if (pr->output >= 2) pr->output -= 2;
    }
  }
}

// Pending modifiers belong to the whole instance and are held back, so that no argument picks them
// up. The instance is also made known as the current template for a conversion operator in its
// name.
void print_template_instance(cxx_printer *pr, uint32_t o, cxx_node *n) {
  pending_modifier *held = pr->modifiers;
  cxx_node *saved_current = pr->current_template;
  pr->modifiers = nullptr;
  pr->current_template = n;
  cxx_node *name = n->a.left;
  // For Java, "JArray" with the argument int prints as "int[]".
  if (is_java(o) && name && name->kind == CXX_NODE_NAME && name->b.length == 6 &&
      memcmp(name->a.text, "JArray", 6) == 0) {
    print_guarded(pr, o, n->b.right);
    put_string(pr, "[]");
  } else {
    print_guarded(pr, o, name);
    // Keeps "operator<" and the argument list apart, as in "operator< <int>"; without the space
    // the text would read as "<<". The test before the closing '>' does the same and gives
    // "A<B<int> >".
    if (pr->last_char == '<') put(pr, ' ');
    put(pr, '<');
    print_guarded(pr, o, n->b.right);
    if (pr->last_char == '>') put(pr, ' ');
    put(pr, '>');
  }
  pr->current_template = saved_current;
  pr->modifiers = held;
}

// ---- expressions ----

void print_operator_text(cxx_printer *pr, uint32_t o, cxx_node *op) {
  if (op->kind == CXX_NODE_OPERATOR)
    put_text(pr, op->a.op->text, size_t(op->a.op->length));
  else
    print_guarded(pr, o, op);
}

// Parenthesizes operands in place of working out precedence; only names, function parameters and
// braced lists go bare. A null operand fails in print_guarded.
void print_subexpression(cxx_printer *pr, uint32_t o, cxx_node *n) {
  bool bare = n && (n->kind == CXX_NODE_NAME || n->kind == CXX_NODE_QUALIFIED_NAME ||
                    n->kind == CXX_NODE_FUNCTION_PARAM_REF || n->kind == CXX_NODE_BRACED_LIST);
  if (!bare) put(pr, '(');
  print_guarded(pr, o, n);
  if (!bare) put(pr, ')');
}

bool is_initializer_op(const cxx_node *op) {
  return op_is(op, "di") || op_is(op, "dx") || op_is(op, "dX");
}

// Tells whether a value is itself an element initializer, so that chained designators can be
// joined without '='.
bool is_initializer_expr(const cxx_node *n) {
  return n && (n->kind == CXX_NODE_BINARY_EXPR || n->kind == CXX_NODE_TERNARY_EXPR) &&
         is_initializer_op(n->a.left);
}

// Folds and element initializers; false when the operator is neither.
bool print_fold_or_initializer(cxx_printer *pr, uint32_t o, cxx_node *op, cxx_node *a, cxx_node *b,
                               cxx_node *c) {
  if (op->kind != CXX_NODE_OPERATOR) return false;
  const char *code = op->a.op->code;
  if (code[0] == 'f') {
    int saved = pr->pack_index;
    // With -1 a parameter resolves to the whole pack instead of one element. The old index is put
    // back, as the fold may stand inside an expansion.
    pr->pack_index = -1;
    if (code[1] == 'l') {
      // A left fold over the first function parameter with '+' prints as "(...+{parm#1})"; the
      // right fold below mirrors it as "({parm#1}+...)".
      put_string(pr, "(...");
      print_operator_text(pr, o, a);
      print_subexpression(pr, o, b);
      put(pr, ')');
    } else if (code[1] == 'r') {
      put(pr, '(');
      print_subexpression(pr, o, b);
      print_operator_text(pr, o, a);
      put_string(pr, "...)");
    } else {
      put(pr, '(');
      print_subexpression(pr, o, b);
      print_operator_text(pr, o, a);
      put_string(pr, "...");
      print_operator_text(pr, o, a);
      print_subexpression(pr, o, c);
      put(pr, ')');
    }
    pr->pack_index = saved;
    return true;
  }
  if (!is_initializer_op(op)) return false;
  bool field = code[1] == 'i';
  put(pr, field ? '.' : '[');
  print_guarded(pr, o, a);
  cxx_node *value = b;
  // A range has two bounds, so the value moves on to c and the text becomes "[1 ... 3]=".
  if (code[1] == 'X') {
    put_string(pr, " ... ");
    print_guarded(pr, o, b);
    value = c;
  }
  if (!field) put(pr, ']');
  // A nested designator follows directly: field a, then index 0, then the value 1 gives
  // ".a[0]=(1)".
  if (is_initializer_expr(value)) {
    print_guarded(pr, o, value);
  } else {
    put(pr, '=');
    print_subexpression(pr, o, value);
  }
  return true;
}

// Handles the special forms first, then prints the operator followed by its operand.
void print_unary(cxx_printer *pr, uint32_t o, cxx_node *n) {
  cxx_node *op = n->a.left;
  cxx_node *operand = n->b.right;
  // The address of a member function shows just the qualified name; the function type is dropped.
  if (op_is(op, "ad") && operand && operand->kind == CXX_NODE_TYPED_NAME &&
      operand->a.left->kind == CXX_NODE_QUALIFIED_NAME && operand->b.right &&
      operand->b.right->kind == CXX_NODE_FUNCTION_TYPE)
    operand = operand->a.left;
  // A unary operator with an operand pair is the postfix form, so the operand goes in front, as in
  // "(x)++" when x is not a bare name.
  if (operand && operand->kind == CXX_NODE_BINARY_OPERANDS) {
    print_subexpression(pr, o, operand->a.left);
    print_operator_text(pr, o, op);
    return;
  }
  // The pack is known here, so its size is printed as a number in place of the expression. The
  // next case does the same for a list of arguments.
  if (op_is(op, "sZ")) {
    put_number(pr, pack_length(find_pack(pr, operand, 0)));
    return;
  }
  if (op_is(op, "sP")) {
    put_number(pr, argument_count(pr, operand));
    return;
  }
  if (op->kind == CXX_NODE_CAST) {
    put(pr, '(');
    print_guarded(pr, o, op->a.left);
    put(pr, ')');
  } else {
    print_operator_text(pr, o, op);
  }
  if (op_is(op, "gs")) {
    print_guarded(pr, o, operand);
  } else if (op_is(op, "st") || op_is(op, "nx")) {
    put(pr, '(');
    print_guarded(pr, o, operand);
    put(pr, ')');
  } else {
    print_subexpression(pr, o, operand);
  }
}

void print_binary(cxx_printer *pr, uint32_t o, cxx_node *n) {
  cxx_node *op = n->a.left;
  cxx_node *ops = n->b.right;
  if (!ops || ops->kind != CXX_NODE_BINARY_OPERANDS) {
    pr->failed = 1;
    return;
  }
  cxx_node *a = ops->a.left, *b = ops->b.right;
  // The four named casts print as operator, type in angle brackets, then the expression in
  // parentheses.
  if (op_is(op, "dc") || op_is(op, "sc") || op_is(op, "cc") || op_is(op, "rc")) {
    print_operator_text(pr, o, op);
    put(pr, '<');
    print_guarded(pr, o, a);
    put_string(pr, ">(");
    print_guarded(pr, o, b);
    put(pr, ')');
    return;
  }
  if (print_fold_or_initializer(pr, o, op, a, b, nullptr)) return;
  // An expression with a plain '>' may be a template argument, where the sign would read as the
  // end of the list. The extra parentheses give "(a>b)".
  bool greater = op->kind == CXX_NODE_OPERATOR && op->a.op->length == 1 && op->a.op->text[0] == '>';
  if (greater) put(pr, '(');
  bool call = op_is(op, "cl");
  // In a call the callee shows only its name. The argument list is no bare operand, so
  // print_subexpression supplies the call's parentheses and the operator text is left out.
  if (call && a->kind == CXX_NODE_TYPED_NAME) {
    if (!a->b.right || a->b.right->kind != CXX_NODE_FUNCTION_TYPE) pr->failed = 1;
    print_subexpression(pr, o, a->a.left);
  } else {
    print_subexpression(pr, o, a);
  }
  if (op_is(op, "ix")) {
    put(pr, '[');
    print_guarded(pr, o, b);
    put(pr, ']');
  } else {
    if (!call) print_operator_text(pr, o, op);
    print_subexpression(pr, o, b);
  }
  if (greater) put(pr, ')');
}

// The operands hang in two linked cells, (a, (b, c)), whose shape is checked before use. Apart
// from folds and initializers, whatever is not "qu" prints as a new expression: a is the placement
// list, b the type and c the optional initializer.
void print_ternary(cxx_printer *pr, uint32_t o, cxx_node *n) {
  cxx_node *op = n->a.left;
  cxx_node *t1 = n->b.right;
  if (!t1 || t1->kind != CXX_NODE_TERNARY_OPERANDS_1 || !t1->b.right ||
      t1->b.right->kind != CXX_NODE_TERNARY_OPERANDS_2) {
    pr->failed = 1;
    return;
  }
  cxx_node *a = t1->a.left, *b = t1->b.right->a.left, *c = t1->b.right->b.right;
  if (print_fold_or_initializer(pr, o, op, a, b, c)) return;
  if (op_is(op, "qu")) {
    print_subexpression(pr, o, a);
    put(pr, '?');
    print_subexpression(pr, o, b);
    put_string(pr, " : ");
    print_subexpression(pr, o, c);
    return;
  }
  put_string(pr, "new ");
  // A placement list without a first element is left out, so the text is "new T" and not "new ()
  // T".
  if (a && a->a.left) {
    print_subexpression(pr, o, a);
    put(pr, ' ');
  }
  print_guarded(pr, o, b);
  if (c) print_subexpression(pr, o, c);
}

void print_literal(cxx_printer *pr, uint32_t o, cxx_node *n) {
  cxx_node *type = n->a.left;
  cxx_node *value = n->b.right;
  cxx_print_kind kind =
      type->kind == CXX_NODE_BUILTIN_TYPE ? type->a.builtin->print_kind : CXX_PRINT_DEFAULT;
  bool negative = n->kind == CXX_NODE_NEGATIVE_LITERAL;
  if (kind >= CXX_PRINT_INT && kind <= CXX_PRINT_UNSIGNED_LONG_LONG &&
      value->kind == CXX_NODE_NAME) {
    // Indexed by the print kind itself, so the order must follow the enum: kind 5 appends "ll",
    // for instance. A new integer kind needs its entry here and a place within the range tested
    // above.
    static const char *const kSuffix[] = {"", "", "u", "l", "ul", "ll", "ull"};
    if (negative) put(pr, '-');
    print_guarded(pr, o, value);
    put_string(pr, kSuffix[kind]);
    return;
  }
  // Only the exact texts "0" and "1" become false and true. Other values, and negative ones, fall
  // through to the cast form, such as "(bool)2".
  if (kind == CXX_PRINT_BOOL && !negative && value->kind == CXX_NODE_NAME && value->b.length == 1 &&
      (value->a.text[0] == '0' || value->a.text[0] == '1')) {
    put_string(pr, value->a.text[0] == '0' ? "false" : "true");
    return;
  }
  put(pr, '(');
  print_guarded(pr, o, type);
  put(pr, ')');
  if (negative) put(pr, '-');
  // The brackets mark the encoded digits of a floating value, which are printed as they stand and
  // not converted.
  if (kind == CXX_PRINT_FLOAT) put(pr, '[');
  print_guarded(pr, o, value);
  if (kind == CXX_PRINT_FLOAT) put(pr, ']');
}

// Repeats the pattern for the elements of the first pack found in it: a pack of int and char
// prints "int, char", and an empty pack prints nothing, after which print_list takes its separator
// back. Without a known pack, or in a closure signature, the result is "(pattern)...".
void print_pack_expansion(cxx_printer *pr, uint32_t o, cxx_node *n) {
  cxx_node *pattern = n->a.left;
  cxx_node *pack = pr->lambda_params ? nullptr : find_pack(pr, pattern, 0);
  if (pr->failed) return;
  if (!pack) {
    print_subexpression(pr, o, pattern);
    put_string(pr, "...");
    return;
  }
  int32_t len = pack_length(pack);
  for (int32_t i = 0; i < len && !pr->failed; ++i) {
    if (i) put_string(pr, ", ");
    pr->pack_index = i;
    print_guarded(pr, o, pattern);
  }
}

// ---- one node ----

const char *fixed_prefix(uint32_t kind) {
  switch (kind) {
    case CXX_NODE_VTABLE:
      return "vtable for ";
    case CXX_NODE_VTT:
      return "VTT for ";
    case CXX_NODE_TYPEINFO:
      return "typeinfo for ";
    case CXX_NODE_TYPEINFO_NAME:
      return "typeinfo name for ";
    case CXX_NODE_TYPEINFO_FUNCTION:
      return "typeinfo fn for ";
    case CXX_NODE_NONVIRTUAL_THUNK:
      return "non-virtual thunk to ";
    case CXX_NODE_VIRTUAL_THUNK:
      return "virtual thunk to ";
    case CXX_NODE_COVARIANT_THUNK:
      return "covariant return thunk to ";
    case CXX_NODE_JAVA_CLASS:
      return "java Class for ";
    case CXX_NODE_GUARD_VARIABLE:
      return "guard variable for ";
    case CXX_NODE_TLS_INIT:
      return "TLS init function for ";
    case CXX_NODE_TLS_WRAPPER:
      return "TLS wrapper function for ";
    case CXX_NODE_HIDDEN_ALIAS:
      return "hidden alias for ";
    case CXX_NODE_TEMPLATE_PARAM_OBJECT:
      return "template parameter object for ";
    case CXX_NODE_JAVA_RESOURCE:
      return "java resource ";
    case CXX_NODE_GLOBAL_CONSTRUCTORS:
      return "global constructors keyed to ";
    case CXX_NODE_GLOBAL_DESTRUCTORS:
      return "global destructors keyed to ";
    case CXX_NODE_TRANSACTION_CLONE:
      return "transaction clone for ";
    case CXX_NODE_NON_TRANSACTION_CLONE:
      return "non-transaction clone for ";
    case CXX_NODE_MODULE_INITIALIZER:
      return "initializer for module ";
    default:
      return nullptr;
  }
}

// Names: plain, qualified and local names, names with their types or template
// arguments, parameters, constructors, destructors and module names. False for a node of another kind.
bool print_name_node(cxx_printer *pr, uint32_t o, cxx_node *n) {
  switch (n->kind) {
    case CXX_NODE_NAME:
      if (is_java(o))
        put_java_identifier(pr, n->a.text, size_t(n->b.length));
      else
        put_text(pr, n->a.text, size_t(n->b.length));
      return true;
    case CXX_NODE_STD_ABBREVIATION:
      put_text(pr, n->a.text, size_t(n->b.length));
      return true;
    case CXX_NODE_QUALIFIED_NAME:
    case CXX_NODE_LOCAL_NAME: {
      print_guarded(pr, o, n->a.left);
      put_string(pr, is_java(o) ? "." : "::");
      cxx_node *r = n->b.right;
      print_default_argument_prefix(pr, &r);
      print_guarded(pr, o, r);
      return true;
    }
    case CXX_NODE_TYPED_NAME:
      print_typed_name(pr, o, n);
      return true;
    case CXX_NODE_TEMPLATE_INSTANCE:
      print_template_instance(pr, o, n);
      return true;
    case CXX_NODE_TEMPLATE_PARAM_REF:
      print_template_param(pr, o, n);
      return true;
    case CXX_NODE_FUNCTION_PARAM_REF:
      // Parameter 0 is the object itself; the rest are counted from 1, as in "{parm#1}".
      if (n->a.number == 0) {
        put_string(pr, "this");
      } else {
        put_string(pr, "{parm#");
        put_number(pr, n->a.number);
        put(pr, '}');
      }
      return true;
    case CXX_NODE_CONSTRUCTOR:
      print_guarded(pr, o, n->b.right);
      return true;
    case CXX_NODE_DESTRUCTOR:
      put(pr, '~');
      print_guarded(pr, o, n->b.right);
      return true;
    case CXX_NODE_MODULE_NAME:
    case CXX_NODE_MODULE_PARTITION:
      // A partition gets its ':' even without a module name before it, while '.' is written only
      // between two parts, as in "a.b:c".
      if (n->a.left) print_guarded(pr, o, n->a.left);
      if (n->kind == CXX_NODE_MODULE_PARTITION)
        put(pr, ':');
      else if (n->a.left)
        put(pr, '.');
      print_guarded(pr, o, n->b.right);
      return true;
    case CXX_NODE_MODULE_ENTITY:
      print_guarded(pr, o, n->a.left);
      put(pr, '@');
      print_guarded(pr, o, n->b.right);
      return true;
    default:
      return false;
  }
}

// Special names built around other names: construction vtables, reference
// temporaries, clones, ABI tags, friends and structured bindings. False for a node of another kind.
bool print_special_name_node(cxx_printer *pr, uint32_t o, cxx_node *n) {
  switch (n->kind) {
    case CXX_NODE_CONSTRUCTION_VTABLE:
      put_string(pr, "construction vtable for ");
      print_guarded(pr, o, n->a.left);
      put_string(pr, "-in-");
      print_guarded(pr, o, n->b.right);
      return true;
    case CXX_NODE_REFERENCE_TEMPORARY:
      put_string(pr, "reference temporary #");
      print_guarded(pr, o, n->b.right);
      put_string(pr, " for ");
      print_guarded(pr, o, n->a.left);
      return true;
    case CXX_NODE_CLONE_SUFFIX:
      print_guarded(pr, o, n->a.left);
      put_string(pr, " [clone ");
      print_guarded(pr, o, n->b.right);
      put(pr, ']');
      return true;
    case CXX_NODE_ABI_TAG:
      print_guarded(pr, o, n->a.left);
      put_string(pr, "[abi:");
      print_guarded(pr, o, n->b.right);
      put(pr, ']');
      return true;
    case CXX_NODE_FRIEND:
      print_guarded(pr, o, n->a.left);
      put_string(pr, "[friend]");
      return true;
    case CXX_NODE_STRUCTURED_BINDING:
      put(pr, '[');
      // The bindings are chained through the right side of the node itself, so the loop starts at
      // n and prints "[a, b]".
      for (cxx_node *c = n; c && !pr->failed; c = c->b.right) {
        if (c != n) put_string(pr, ", ");
        print_guarded(pr, o, c->a.left);
      }
      put(pr, ']');
      return true;
    default:
      return false;
  }
}

// Operator names, vendor operators and conversion operators. False for a node of another kind.
bool print_operator_name_node(cxx_printer *pr, uint32_t o, cxx_node *n) {
  switch (n->kind) {
    case CXX_NODE_OPERATOR: {
      const cxx_operator_row *r = n->a.op;
      put_string(pr, "operator");
      // A word needs a space after "operator", as in "operator new", while "operator+" does not. A
      // trailing space in the table text serves expressions and is cut off here.
      if (r->text[0] >= 'a' && r->text[0] <= 'z') put(pr, ' ');
      size_t len = size_t(r->length);
      if (len && r->text[len - 1] == ' ') --len;
      put_text(pr, r->text, len);
      return true;
    }
    case CXX_NODE_VENDOR_OPERATOR:
      put_string(pr, "operator ");
      print_guarded(pr, o, n->b.right);
      return true;
    case CXX_NODE_CONVERSION:
      put_string(pr, "operator ");
      // The target type may use the arguments of the template whose name is being printed. That
      // instance is not on the template stack yet, so it is pushed just for the type.
      if (pr->current_template) {
        print_template t{pr->templates, pr->current_template};
        pr->templates = &t;
        print_guarded(pr, o, n->a.left);
        pr->templates = t.next;
      } else {
        print_guarded(pr, o, n->a.left);
      }
      return true;
    default:
      return false;
  }
}

// Types: qualifiers and other modifiers, builtin and vendor types, function, array,
// member-pointer and vector types, decltype, closures and unnamed types. False for a node of another kind.
bool print_type_node(cxx_printer *pr, uint32_t o, cxx_node *n) {
  switch (n->kind) {
    case CXX_NODE_RESTRICT:
    case CXX_NODE_VOLATILE:
    case CXX_NODE_CONST:
    case CXX_NODE_RESTRICT_THIS:
    case CXX_NODE_VOLATILE_THIS:
    case CXX_NODE_CONST_THIS:
    case CXX_NODE_LVALUE_REF_THIS:
    case CXX_NODE_RVALUE_REF_THIS:
    case CXX_NODE_EXPLICIT_OBJECT:
    case CXX_NODE_VENDOR_QUALIFIER:
    case CXX_NODE_POINTER:
    case CXX_NODE_LVALUE_REFERENCE:
    case CXX_NODE_RVALUE_REFERENCE:
    case CXX_NODE_COMPLEX:
    case CXX_NODE_IMAGINARY:
    case CXX_NODE_TRANSACTION_SAFE:
    case CXX_NODE_NOEXCEPT:
    case CXX_NODE_THROW_SPEC:
      print_modifier_node(pr, o, n);
      return true;
    case CXX_NODE_BUILTIN_TYPE:
      if (is_java(o))
        put_text(pr, n->a.builtin->java_name, size_t(n->a.builtin->java_length));
      else
        put_text(pr, n->a.builtin->name, size_t(n->a.builtin->length));
      return true;
    case CXX_NODE_EXTENDED_FLOAT:
      put_text(pr, n->a.builtin->name, size_t(n->a.builtin->length));
      // The width and an optional suffix letter follow the base name directly: width 32 with
      // suffix 'x' adds "32x".
      put_number(pr, n->b.fl.width);
      if (n->b.fl.suffix) put(pr, n->b.fl.suffix);
      return true;
    case CXX_NODE_VENDOR_TYPE:
      print_guarded(pr, o, n->a.left);
      return true;
    case CXX_NODE_FUNCTION_TYPE:
      print_function_node(pr, o, n);
      return true;
    case CXX_NODE_ARRAY_TYPE:
      print_array_node(pr, o, n);
      return true;
    case CXX_NODE_MEMBER_POINTER:
    case CXX_NODE_VECTOR_TYPE: {
      // These two keep the modified type on the right, unlike the kinds handled by
      // print_modifier_node, but follow the same push, print, pop order.
      pending_modifier entry{pr->modifiers, n, 0, pr->templates};
      pr->modifiers = &entry;
      print_guarded(pr, o, n->b.right);
      pr->modifiers = entry.next;
      if (!entry.printed) print_modifier(pr, o, n);
      return true;
    }
    case CXX_NODE_DECLTYPE:
      put_string(pr, "decltype (");
      print_guarded(pr, o, n->a.left);
      put(pr, ')');
      return true;
    case CXX_NODE_CLOSURE_TYPE:
      print_closure(pr, o, n);
      return true;
    case CXX_NODE_UNNAMED_TYPE:
      put_string(pr, "{unnamed type#");
      put_number_plus_one(pr, n->a.number);
      put(pr, '}');
      return true;
    default:
      return false;
  }
}

// Expressions: argument lists, operators applied to operands, literals, numbers and
// characters, and pack expansions. False for a node of another kind.
bool print_expression_node(cxx_printer *pr, uint32_t o, cxx_node *n) {
  switch (n->kind) {
    case CXX_NODE_ARG_LIST:
    case CXX_NODE_TEMPLATE_ARG_LIST:
      print_list(pr, o, n);
      return true;
    case CXX_NODE_BRACED_LIST:
      if (n->a.left) print_guarded(pr, o, n->a.left);
      put(pr, '{');
      print_guarded(pr, o, n->b.right);
      put(pr, '}');
      return true;
    case CXX_NODE_NULLARY_EXPR:
      print_operator_text(pr, o, n->a.left);
      return true;
    case CXX_NODE_UNARY_EXPR:
      print_unary(pr, o, n);
      return true;
    case CXX_NODE_BINARY_EXPR:
      print_binary(pr, o, n);
      return true;
    case CXX_NODE_TERNARY_EXPR:
      print_ternary(pr, o, n);
      return true;
    case CXX_NODE_LITERAL:
    case CXX_NODE_NEGATIVE_LITERAL:
      print_literal(pr, o, n);
      return true;
    case CXX_NODE_VENDOR_EXPR:
      print_guarded(pr, o, n->a.left);
      put(pr, '(');
      print_guarded(pr, o, n->b.right);
      put(pr, ')');
      return true;
    case CXX_NODE_CONCATENATION:
      print_guarded(pr, o, n->a.left);
      print_guarded(pr, o, n->b.right);
      return true;
    case CXX_NODE_CHARACTER:
      put(pr, char(n->a.number));
      return true;
    case CXX_NODE_NUMBER:
      put_number(pr, n->a.number);
      return true;
    case CXX_NODE_PACK_EXPANSION:
      print_pack_expansion(pr, o, n);
      return true;
    default:
      return false;
  }
}

// Template heads, their parameter declarations and constraints. False for a node of another kind.
bool print_template_declaration_node(cxx_printer *pr, uint32_t o, cxx_node *n) {
  switch (n->kind) {
    case CXX_NODE_TEMPLATE_HEAD:
      put(pr, '<');
      for (cxx_node *d = n->a.left; d && !pr->failed; d = d->b.right) {
        if (d != n->a.left) put_string(pr, ", ");
        print_guarded(pr, o, d);
      }
      put(pr, '>');
      return true;
    case CXX_NODE_TYPE_PARAM_DECL:
      put_string(pr, "typename");
      return true;
    case CXX_NODE_NON_TYPE_PARAM_DECL:
      print_guarded(pr, o, n->a.left);
      return true;
    case CXX_NODE_TEMPLATE_PARAM_DECL:
      put_string(pr, "template");
      print_guarded(pr, o, n->a.left);
      put_string(pr, " class");
      return true;
    case CXX_NODE_PACK_PARAM_DECL:
      print_guarded(pr, o, n->a.left);
      put_string(pr, "...");
      return true;
    case CXX_NODE_CONSTRAINTS:
      print_guarded(pr, o, n->a.left);
      put_string(pr, " requires ");
      print_guarded(pr, o, n->b.right);
      return true;
    default:
      return false;
  }
}

// Tries the groups one after another; a group returns true when it knew the kind, even if printing
// failed inside. A kind handled by none fails the whole print. Callers go through print_guarded,
// which has ruled out null.
void print_node(cxx_printer *pr, uint32_t o, cxx_node *n) {
  if (pr->failed) return;
  if (const char *prefix = fixed_prefix(n->kind)) {
    put_string(pr, prefix);
    print_guarded(pr, o, n->a.left);
    return;
  }
  if (print_name_node(pr, o, n) || print_special_name_node(pr, o, n) ||
      print_operator_name_node(pr, o, n) || print_type_node(pr, o, n) ||
      print_expression_node(pr, o, n) || print_template_declaration_node(pr, o, n))
    return;
  // Fixed-point types, casts outside a unary expression, operand cells, default arguments
  // outside a local name and unknown kinds have no printed form.
  pr->failed = 1;
}

}  // namespace

// Sizes the storage, prints, delivers the rest of the buffer and frees the blocks. Returns 1 on
// success and 0 on failure. output_limit caps characters and node visits separately; 0 means no
// cap.
int cxx_print_to_callback(uint32_t options, cxx_node *root, cxx_output_fn callback, void *opaque,
                          uint64_t output_limit) {
  cxx_printer pr;
  memset(&pr, 0, sizeof pr);
  pr.callback = callback;
  pr.opaque = opaque;
  pr.output_limit = output_limit;
  count_scope_nodes(&pr, root);
  if (pr.recursion < kMaxCountNesting) pr.recursion = 0;

  saved_scope inline_scopes[kInlineScopes];
  print_template inline_templates[kInlineTemplates];
  // At least one slot, so that the sizes below are never zero when a name has no such references.
  size_t scopes = pr.saved_scope_capacity ? size_t(pr.saved_scope_capacity) : 1;
  saved_scope *heap_scopes = nullptr;
  if (scopes <= kInlineScopes) {
    pr.saved_scopes = inline_scopes;
  } else {
    heap_scopes = static_cast<saved_scope *>(malloc(scopes * sizeof(saved_scope)));
    pr.saved_scopes = heap_scopes;
    size_t slots = 64;
    while (slots < 2 * scopes) slots *= 2;  // at most half full
    pr.scope_index = static_cast<uint32_t *>(calloc(slots, sizeof(uint32_t)));
    pr.scope_index_mask = slots - 1;
    // An allocation failure skips the printing but not the cleanup; freeing a null pointer is
    // harmless.
    if (!heap_scopes || !pr.scope_index) pr.failed = 1;
  }
  // Instances times saved scopes (both below 2^32, so the product fits), but never more
  // than a real name could use: each copy is a template stack at most as deep as the
  // printer's nesting, and a hostile name must not turn that into gigabytes.
  pr.copied_template_capacity = pr.template_instances * uint64_t(pr.saved_scope_capacity);
  if (pr.copied_template_capacity > kMaxCopiedTemplates)
    pr.copied_template_capacity = kMaxCopiedTemplates;
  pr.block_entries = inline_templates;
  pr.block_size = kInlineTemplates;
  pr.block_used = 0;
  pr.current_template = nullptr;
  pr.pack_index = 0;

  if (!pr.failed) print_guarded(&pr, options, root);

  pr.buffer[pr.length] = '\0';
  // Runs even after a failure and possibly with length 0. The callback may thus have received part
  // of a text, and the caller has to discard it when the return value is 0.
  callback(pr.buffer, pr.length, opaque);
  while (pr.heap_blocks) {
    template_block *next = pr.heap_blocks->next;
    free(pr.heap_blocks);
    pr.heap_blocks = next;
  }
  free(heap_scopes);
  free(pr.scope_index);
  return pr.failed ? 0 : 1;
}

// Collects the text in one growing buffer, which passes to the caller on success. out_size then
// receives the capacity, not the length of the text. On a null return it tells the reasons apart:
// 1 for an output failure such as lack of memory, 0 for a tree that could not be printed.
char *cxx_print_to_string(uint32_t options, cxx_node *root, int32_t estimate, size_t *out_size) {
  demangle_output out{};
  if (estimate > 0) {
    // Rounds the estimate up to a power of two: 100 gives a first buffer of 128. With an estimate
    // of 0 or less there is no first buffer.
    uint64_t cap = 2;
    while (cap < uint64_t(estimate)) cap *= 2;
    out.text = static_cast<char *>(malloc(size_t(cap)));
    if (out.text) {
      out.capacity = cap;
      out.text[0] = '\0';
    } else {
      out.failed = 1;
    }
  }
  // The limit of 0 turns the budget off here, so neither the text nor the node visits are capped
  // on this path; the nesting bounds still apply.
  int ok = out.failed ? 0 : cxx_print_to_callback(options, root, cxx_output_append, &out, 0);
  if (!ok) {
    free(out.text);
    if (out_size) *out_size = out.failed ? 1 : 0;
    return nullptr;
  }
  if (out.failed) {
    if (out_size) *out_size = 1;
    return nullptr;
  }
  if (out_size) *out_size = size_t(out.capacity);
  return out.text;
}
