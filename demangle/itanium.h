#pragma once
// Internal interface of the C++ (Itanium ABI) and Java demangler: the node tree that the
// parser builds, the tables that parser and printer share, and the entry points beyond
// demangle_cxx and demangle_java.

#include <cstddef>
#include <cstdint>

enum cxx_node_kind : uint32_t {
  CXX_NODE_NAME = 0,
  CXX_NODE_QUALIFIED_NAME,
  CXX_NODE_LOCAL_NAME,
  CXX_NODE_TYPED_NAME,
  CXX_NODE_TEMPLATE_INSTANCE,
  CXX_NODE_TEMPLATE_PARAM_REF,
  CXX_NODE_FUNCTION_PARAM_REF,
  CXX_NODE_CONSTRUCTOR,
  CXX_NODE_DESTRUCTOR,
  CXX_NODE_VTABLE,
  CXX_NODE_VTT,  // 10
  CXX_NODE_CONSTRUCTION_VTABLE,
  CXX_NODE_TYPEINFO,
  CXX_NODE_TYPEINFO_NAME,
  CXX_NODE_TYPEINFO_FUNCTION,
  CXX_NODE_NONVIRTUAL_THUNK,
  CXX_NODE_VIRTUAL_THUNK,
  CXX_NODE_COVARIANT_THUNK,
  CXX_NODE_JAVA_CLASS,
  CXX_NODE_GUARD_VARIABLE,
  CXX_NODE_TLS_INIT,  // 20
  CXX_NODE_TLS_WRAPPER,
  CXX_NODE_REFERENCE_TEMPORARY,
  CXX_NODE_HIDDEN_ALIAS,
  CXX_NODE_STD_ABBREVIATION,
  CXX_NODE_RESTRICT,
  CXX_NODE_VOLATILE,
  CXX_NODE_CONST,
  CXX_NODE_RESTRICT_THIS,
  CXX_NODE_VOLATILE_THIS,
  CXX_NODE_CONST_THIS,  // 30
  CXX_NODE_LVALUE_REF_THIS,
  CXX_NODE_RVALUE_REF_THIS,
  CXX_NODE_EXPLICIT_OBJECT,
  CXX_NODE_VENDOR_QUALIFIER,
  CXX_NODE_POINTER,
  CXX_NODE_LVALUE_REFERENCE,
  CXX_NODE_RVALUE_REFERENCE,
  CXX_NODE_COMPLEX,
  CXX_NODE_IMAGINARY,
  CXX_NODE_BUILTIN_TYPE,  // 40
  CXX_NODE_VENDOR_TYPE,
  CXX_NODE_FUNCTION_TYPE,
  CXX_NODE_ARRAY_TYPE,
  CXX_NODE_MEMBER_POINTER,
  CXX_NODE_FIXED_POINT,
  CXX_NODE_VECTOR_TYPE,
  CXX_NODE_ARG_LIST,
  CXX_NODE_TEMPLATE_ARG_LIST,
  CXX_NODE_TEMPLATE_PARAM_OBJECT,
  CXX_NODE_BRACED_LIST,  // 50
  CXX_NODE_OPERATOR,
  CXX_NODE_VENDOR_OPERATOR,
  CXX_NODE_CAST,
  CXX_NODE_CONVERSION,
  CXX_NODE_NULLARY_EXPR,
  CXX_NODE_UNARY_EXPR,
  CXX_NODE_BINARY_EXPR,
  CXX_NODE_BINARY_OPERANDS,
  CXX_NODE_TERNARY_EXPR,
  CXX_NODE_TERNARY_OPERANDS_1,  // 60
  CXX_NODE_TERNARY_OPERANDS_2,
  CXX_NODE_LITERAL,
  CXX_NODE_NEGATIVE_LITERAL,
  CXX_NODE_VENDOR_EXPR,
  CXX_NODE_JAVA_RESOURCE,
  CXX_NODE_CONCATENATION,
  CXX_NODE_CHARACTER,
  CXX_NODE_NUMBER,
  CXX_NODE_DECLTYPE,
  CXX_NODE_GLOBAL_CONSTRUCTORS,  // 70
  CXX_NODE_GLOBAL_DESTRUCTORS,
  CXX_NODE_CLOSURE_TYPE,
  CXX_NODE_DEFAULT_ARGUMENT,
  CXX_NODE_UNNAMED_TYPE,
  CXX_NODE_TRANSACTION_CLONE,
  CXX_NODE_NON_TRANSACTION_CLONE,
  CXX_NODE_PACK_EXPANSION,
  CXX_NODE_ABI_TAG,
  CXX_NODE_TRANSACTION_SAFE,
  CXX_NODE_CLONE_SUFFIX,  // 80
  CXX_NODE_FRIEND,
  CXX_NODE_NOEXCEPT,
  CXX_NODE_THROW_SPEC,
  CXX_NODE_STRUCTURED_BINDING,
  CXX_NODE_MODULE_NAME,
  CXX_NODE_MODULE_PARTITION,
  CXX_NODE_MODULE_ENTITY,
  CXX_NODE_MODULE_INITIALIZER,
  CXX_NODE_TEMPLATE_HEAD,
  CXX_NODE_TYPE_PARAM_DECL,  // 90
  CXX_NODE_NON_TYPE_PARAM_DECL,
  CXX_NODE_TEMPLATE_PARAM_DECL,
  CXX_NODE_PACK_PARAM_DECL,
  CXX_NODE_CONSTRAINTS,
  CXX_NODE_EXTENDED_FLOAT,  // 95
};

// How literal printing shows a value of a builtin type.
enum cxx_print_kind : uint8_t {
  CXX_PRINT_DEFAULT,
  CXX_PRINT_INT,
  CXX_PRINT_UNSIGNED,
  CXX_PRINT_LONG,
  CXX_PRINT_UNSIGNED_LONG,
  CXX_PRINT_LONG_LONG,
  CXX_PRINT_UNSIGNED_LONG_LONG,
  CXX_PRINT_BOOL,
  CXX_PRINT_FLOAT,
  CXX_PRINT_VOID,
};

struct cxx_builtin_row {
  const char *name;
  int32_t length;
  const char *java_name;
  int32_t java_length;
  cxx_print_kind print_kind;
};

struct cxx_operator_row {
  const char code[3];
  const char *text;
  int32_t length;
  int32_t arity;
};

// 26 rows indexed by letter from 'a', then the two-letter codes; see itanium.cpp.
constexpr int CXX_BUILTIN_ROWS = 36;
extern const cxx_builtin_row cxx_builtin_table[CXX_BUILTIN_ROWS];
constexpr int CXX_BUILTIN_NULLPTR = 33;  // "Dn", decltype(nullptr)
constexpr int CXX_BUILTIN_FLOAT_N = 34;  // "_Float" of the DF forms
constexpr int CXX_BUILTIN_BFLOAT16 = 35;
constexpr int CXX_OPERATOR_ROWS = 73;
extern const cxx_operator_row cxx_operator_table[CXX_OPERATOR_ROWS];

// One tree node; nodes live in the parse's node array (or in caller-owned storage).
struct cxx_node {
  uint32_t kind;
  int32_t print_nesting;  // how often the printer is inside this node right now
  int32_t count_visits;   // visits of the printer's counting pass
  union {
    cxx_node *left;
    const char *text;
    int32_t number;
    const cxx_builtin_row *builtin;
    const cxx_operator_row *op;
  } a;
  union {
    cxx_node *right;
    int32_t length;
    int32_t number;
    struct {
      uint16_t width;
      char suffix;
    } fl;
  } b;
};
static_assert(sizeof(cxx_node) == 32);

// Output callback: a piece of text (NUL-terminated at `length`) and the caller's argument.
using cxx_output_fn = void (*)(const char *text, size_t length, void *opaque);

// Growable text of the allocating entries.
struct demangle_output {
  char *text;
  uint64_t length;
  uint64_t capacity;
  int32_t failed;
};

// Appends to a demangle_output passed as `opaque`.
void cxx_output_append(const char *text, size_t length, void *opaque);

int demangle_cxx_callback(const char *mangled, uint32_t options, cxx_output_fn callback,
                          void *opaque);
int demangle_java_callback(const char *mangled, cxx_output_fn callback, void *opaque);
int cxx_constructor_kind(const char *mangled);
int cxx_destructor_kind(const char *mangled);

int cxx_init_name_node(cxx_node *node, const char *text, int32_t length);
int cxx_init_vendor_operator_node(cxx_node *node, int32_t arity, cxx_node *name);
int cxx_init_constructor_node(cxx_node *node, int32_t kind, cxx_node *name);
int cxx_init_destructor_node(cxx_node *node, int32_t kind, cxx_node *name);

// Prints a tree through the callback; 1 on success. `output_limit` bounds the bytes (and
// node visits) of one print so that back references cannot multiply a small name into an
// enormous text; 0 means no bound beyond the printer's own nesting limit.
int cxx_print_to_callback(uint32_t options, cxx_node *root, cxx_output_fn callback, void *opaque,
                          uint64_t output_limit);
char *cxx_print_to_string(uint32_t options, cxx_node *root, int32_t estimate, size_t *out_size);

// True for the function qualifier kinds (cv and ref qualifiers of methods, explicit object,
// transaction_safe, noexcept, throw specifications).
inline bool cxx_is_function_qualifier(const cxx_node *n) {
  if (!n) return false;
  switch (n->kind) {
    case CXX_NODE_RESTRICT_THIS:
    case CXX_NODE_VOLATILE_THIS:
    case CXX_NODE_CONST_THIS:
    case CXX_NODE_LVALUE_REF_THIS:
    case CXX_NODE_RVALUE_REF_THIS:
    case CXX_NODE_EXPLICIT_OBJECT:
    case CXX_NODE_TRANSACTION_SAFE:
    case CXX_NODE_NOEXCEPT:
    case CXX_NODE_THROW_SPEC:
      return true;
    default:
      return false;
  }
}
