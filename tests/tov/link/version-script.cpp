// Version scripts of tov_link: a tokenizer over the text (comments skipped, lines counted)
// and a parser of the node list into the library's version tree.

#include "tests/tov/link/version-script.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// A quoted token is kept apart from a word because quoting changes the meaning: "global" in quotes
// is a pattern and not a label, and "x*y" in quotes is literal in spite of its '*'. The text of a
// quoted token is held without its quotes.
struct Token {
  enum Kind { end, word, quoted, punct } kind;
  std::string text;
  unsigned line;
};

// Words are runs of anything but blanks, braces, ';', ':' and quotes; a word directly
// followed by ':' is a label when it is "global" or "local".
class Tokenizer {
 public:
  // Only a reference to the text is kept, so the string must outlive the tokenizer.
  Tokenizer(const std::string &text) : text_(text) {}
  // False with the message of an unterminated comment or string.
  bool next(Token *t, std::string *error) {
    // Blanks and comments can follow one another in any order, so the loop starts again after each
    // comment and ends when neither is found at pos_.
    for (;;) {
      while (pos_ < text_.size() && isspace(static_cast<unsigned char>(text_[pos_]))) {
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ < text_.size() && text_[pos_] == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        // The newline is left in place, so that the blank loop of the next round counts it.
        continue;
      }
      if (text_.compare(pos_, 2, "/*") == 0) {
        unsigned start = line_;
        size_t close = text_.find("*/", pos_ + 2);
        if (close == std::string::npos) {
          line_ = start;
          *error = "unterminated comment";
          return false;
        }
        // Newlines inside the comment are counted only once its end is found. An unterminated
        // comment is therefore reported at the line it opens on.
        for (size_t i = pos_; i < close; ++i) line_ += text_[i] == '\n';
        pos_ = close + 2;
        continue;
      }
      break;
    }
    t->line = line_;
    if (pos_ >= text_.size()) {
      t->kind = Token::end;
      t->text.clear();
      return true;
    }
    char c = text_[pos_];
    if (c == '{' || c == '}' || c == ';' || c == ':') {
      t->kind = Token::punct;
      t->text = std::string(1, c);
      ++pos_;
      return true;
    }
    if (c == '"') {
      size_t close = text_.find('"', pos_ + 1);
      // A string may not run over a line end. When no newline follows, find gives npos, the
      // largest value, and the comparison is false.
      if (close == std::string::npos || text_.find('\n', pos_ + 1) < close) {
        *error = "unterminated string";
        return false;
      }
      t->kind = Token::quoted;
      t->text = text_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      return true;
    }
    // The character here starts neither a blank, a comment nor punctuation, so a word has at least
    // one character; node() relies on that. A '#' ends no word: "a#b" is one word, while "a #b" is
    // a word and a comment.
    size_t start = pos_;
    while (pos_ < text_.size() && !isspace(static_cast<unsigned char>(text_[pos_])) &&
           std::string("{};:\"").find(text_[pos_]) == std::string::npos &&
           text_.compare(pos_, 2, "/*") != 0)
      ++pos_;
    t->kind = Token::word;
    t->text = text_.substr(start, pos_ - start);
    return true;
  }
  unsigned line() const { return line_; }

 private:
  const std::string &text_;
  size_t pos_ = 0;
  unsigned line_ = 1;
};

}  // namespace

// A recursive descent parser with one token of lookahead: each method starts with its first token
// in `look` and leaves the token after its construct there. A method that returns false has filled
// *error, and its callers just pass the false on.
struct ScriptParser {
  VersionScript &script;
  const std::string &name;
  Tokenizer tokens;
  Token look{Token::end, "", 1};
  std::string *error;

  bool fail(unsigned line, const std::string &text) {
    *error = name + ":" + std::to_string(line) + ": " + text;
    return false;
  }
  bool advance() {
    std::string message;
    if (tokens.next(&look, &message)) return true;
    // A tokenizer failure leaves `look` at the token before, so the line comes from the tokenizer
    // itself.
    return fail(tokens.line(), message);
  }
  bool is(const char *punct) const { return look.kind == Token::punct && look.text == punct; }
  bool expect(const char *punct) {
    if (!is(punct))
      return fail(look.line, std::string("'") + punct + "' expected" +
                                 (look.kind == Token::end ? " at the end of the script"
                                                          : " before '" + look.text + "'"));
    return advance();
  }

  // One pattern into the node's global or local list, keeping script order.
  void add_pattern(tov_version_tree &node, bool global, const std::string &text, bool quoted,
                   std::vector<tov_version_pattern *> &tail) {
    uint32_t flags = TOV_VERSION_FROM_SCRIPT;
    if (quoted || text.find_first_of("*?[") == std::string::npos) flags |= TOV_VERSION_LITERAL;
    // The pattern keeps a bare pointer into this string. A deque does not move its elements when
    // it grows at the end, so the pointers to strings, patterns and nodes stay good while the
    // script lives; a vector would break them.
    const char *kept = script.texts_.emplace_back(text).c_str();
    tov_version_pattern *p =
        &script.patterns_.emplace_back(tov_version_pattern{nullptr, kept, flags});
    // tail[0] is the last global pattern and tail[1] the last local one, null while the list is
    // empty. Appending behind it keeps script order without a walk over the list.
    tov_version_pattern *&last = tail[global ? 0 : 1];
    if (last)
      last->next = p;
    else
      (global ? node.globals : node.locals) = p;
    last = p;
  }

  // The patterns between the braces of a node (or of an extern block), up to the '}'.
  bool patterns(tov_version_tree &node, bool &global, std::vector<tov_version_pattern *> &tail,
                bool in_extern) {
    while (!is("}")) {
      if (look.kind == Token::end) return fail(look.line, "'}' expected at the end of the script");
      // These words are labels only when ':' follows, which takes one more token to see. The word
      // and its line are saved first, since advance() overwrites `look`. In "{ global; }" it ends
      // up as a pattern named "global".
      if (look.kind == Token::word && (look.text == "global" || look.text == "local")) {
        bool label = look.text == "global";
        unsigned line = look.line;
        std::string word = look.text;
        if (!advance()) return false;
        if (is(":")) {
          if (in_extern) return fail(line, "'" + word + ":' inside an extern block");
          global = label;
          if (!advance()) return false;
          continue;
        }
        add_pattern(node, global, word, false, tail);
        if (!expect(";")) return false;
        continue;
      }
      if (look.kind == Token::word && look.text == "extern") {
        unsigned line = look.line;
        if (in_extern) return fail(line, "extern blocks do not nest");
        if (!advance()) return false;
        if (look.kind != Token::quoted)
          return fail(look.line, "a language name expected after extern");
        if (look.text != "C")
          return fail(line, "extern \"" + look.text + "\" patterns are not supported");
        // The nested call shares the tails, so patterns of the block join the node's own lists in
        // order: "extern "C" { p; q*; }; r;" gives p, q*, r. `global` is shared too, but labels
        // are refused inside the block and cannot change it.
        if (!advance() || !expect("{") || !patterns(node, global, tail, true) || !expect("}"))
          return false;
        // The ';' after the closing brace of an extern block is optional.
        if (is(";") && !advance()) return false;
        continue;
      }
      if (look.kind == Token::punct)
        return fail(look.line, "a pattern expected before '" + look.text + "'");
      add_pattern(node, global, look.text, look.kind == Token::quoted, tail);
      if (!advance()) return false;
      if (!expect(";")) return false;
    }
    return true;
  }

  bool node() {
    tov_version_tree *named = nullptr;
    unsigned line = look.line;
    std::string version;
    if (look.kind == Token::word) {
      version = look.text;
      if (!advance()) return false;
    } else if (!is("{")) {
      return fail(look.line, "a version name or '{' expected before '" + look.text + "'");
    }
    // A word is never empty, so an empty name means that the node began with '{'.
    const bool anonymous = version.empty();
    // Checked before the node is added, or it would meet itself here. An anonymous node fails on
    // any earlier node, and a named one fails on an earlier anonymous node, which is the one
    // numbered 0.
    for (tov_version_tree &t : script.nodes_) {
      if (anonymous || t.version == 0)
        return fail(line, "an anonymous version cannot be combined with other versions");
      if (version == t.name) return fail(line, "duplicate version '" + version + "'");
    }
    tov_version_tree &t = script.nodes_.emplace_back();
    t.name = anonymous ? "" : script.texts_.emplace_back(version).c_str();
    // The new node is already counted in size(), so the first gets 1 and the third 3.
    t.version = anonymous ? 0 : static_cast<uint32_t>(script.nodes_.size());
    t.name_index = ~uint32_t{0};
    t.match = tov_version_match_wildcard;
    // The tree is a list through `next`, which joins each node to the one added just before it.
    if (script.nodes_.size() > 1) script.nodes_[script.nodes_.size() - 2].next = &t;
    named = &t;
    if (!expect("{")) return false;
    bool global = true;
    std::vector<tov_version_pattern *> tail(2, nullptr);
    if (!patterns(*named, global, tail, false) || !expect("}")) return false;
    // The versions this one builds on, each named before it.
    tov_version_dependency *last = nullptr;
    // "V3 { x; } V1 V2;" links V1 and then V2. The node itself is already in nodes_, so it is left
    // out of the search; a name that only appears later in the script is unknown here.
    while (look.kind == Token::word) {
      if (anonymous) return fail(look.line, "an anonymous version has no dependencies");
      tov_version_tree *parent = nullptr;
      for (tov_version_tree &u : script.nodes_)
        if (&u != named && look.text == u.name) parent = &u;
      if (!parent) return fail(look.line, "unknown version '" + look.text + "' depended on");
      tov_version_dependency *d =
          &script.dependencies_.emplace_back(tov_version_dependency{nullptr, parent});
      if (last)
        last->next = d;
      else
        named->dependencies = d;
      last = d;
      if (!advance()) return false;
    }
    return expect(";");
  }

  bool run() {
    if (!advance()) return false;
    while (look.kind != Token::end)
      if (!node()) return false;
    return true;
  }
};

// The index must go while the nodes still exist; the deques are destroyed after this body has run.
VersionScript::~VersionScript() {
  if (tree()) tov_version_free_index(tree());
}

// The parser borrows name, text and error for this call only. After a failure the nodes parsed so
// far stay, so tree() may be non-null although the result is false.
bool VersionScript::read(const std::string &name, const std::string &text, std::string *error) {
  ScriptParser p{*this, name, Tokenizer(text), {Token::end, "", 1}, error};
  if (!p.run()) return false;
  // The index is built once all patterns are in place. A script without nodes has nothing to index
  // and succeeds.
  if (tree() && !tov_version_index_tree(tree())) {
    *error = name + ": out of memory";
    return false;
  }
  return true;
}

bool VersionScript::read_file(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open the version script";
    return false;
  }
  // An empty file leaves the string empty, which read() accepts as a script without nodes.
  std::stringstream text;
  text << in.rdbuf();
  return read(path, text.str(), error);
}
