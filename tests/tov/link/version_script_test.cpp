// Version scripts of tov_link: the nodes, patterns and dependencies a script gives, and the
// messages of bad scripts with their lines.

#include <gtest/gtest.h>

#include <string>

#include "tests/tov/link/version-script.h"

namespace {

// "NAME#NUMBER{g:PATTERN[L] ... l:PATTERN ...}<PARENT ...>" per node, L marking literals.
std::string describe(tov_version_tree *t) {
  // Both lists are walked from the head, globals first, so the text shows the order within a list
  // but not whether the local label came first: "local: a; global: b;" gives " g:bL l:aL".
  std::string out;
  for (; t; t = t->next) {
    out += std::string(t->name) + "#" + std::to_string(t->version) + "{";
    for (int list = 0; list < 2; ++list)
      for (tov_version_pattern *p = list ? t->locals : t->globals; p; p = p->next) {
        out += list ? " l:" : " g:";
        out += p->pattern;
        if (p->flags & TOV_VERSION_LITERAL) out += "L";
        EXPECT_TRUE(p->flags & TOV_VERSION_FROM_SCRIPT);
      }
    out += " }";
    for (tov_version_dependency *d = t->dependencies; d; d = d->next)
      out += std::string("<") + d->version->name;
    out += ";";
  }
  return out;
}

TEST(VersionScript, NodesPatternsAndDependencies) {
  // The expected text pins the numbering as well: named nodes count from 1 and the anonymous one
  // shows as "#0" with an empty name.
  struct Case {
    const char *text, *tree;
  } cases[] = {
      {"V1 { global: a; b*; local: *; };", "V1#1{ g:aL g:b* l:* };"},
      {"V1 { a; }; V2 { global: c; } V1;", "V1#1{ g:aL };V2#2{ g:cL }<V1;"},
      {"V1 {}; V2 {}; V3 { x; } V1 V2;", "V1#1{ };V2#2{ };V3#3{ g:xL }<V1<V2;"},
      {"{ global: f; g?; local: *; };", "#0{ g:fL g:g? l:* };"},
      {"# comment\nV1 { /* a\ncomment */ a; # b;\n };", "V1#1{ g:aL };"},
      {"V1 { \"x*y\"; [ab]c; };", "V1#1{ g:x*yL g:[ab]c };"},
      {"V1 { extern \"C\" { p; q*; }; r; };", "V1#1{ g:pL g:q* g:rL };"},
      {"V1 { local: a; global: b; };", "V1#1{ g:bL l:aL };"},
      {"V1{global:a;local:*;};", "V1#1{ g:aL l:* };"},
      {"", ""},
  };
  for (const Case &c : cases) {
    // A fresh script for each case, since nodes add up in the object and a second V1 would be a
    // duplicate.
    VersionScript script;
    std::string error;
    ASSERT_TRUE(script.read("s.map", c.text, &error)) << c.text << ": " << error;
    EXPECT_EQ(describe(script.tree()), c.tree) << c.text;
    // The empty script has no first node, so there is no index to look at.
    if (script.tree()) {
      EXPECT_NE(script.tree()->index, nullptr);
      EXPECT_EQ(script.tree()->name_index, ~uint32_t{0});
      EXPECT_EQ(script.tree()->match, tov_version_match_wildcard);
    }
  }
}

TEST(VersionScript, BadScriptsNameTheLine) {
  struct Case {
    const char *text, *error;
  } cases[] = {
      {"V1 { a; }", "s.map:1: ';' expected at the end of the script"},
      {"V1 {\n a;\n b\n};", "s.map:4: ';' expected before '}'"},
      {"V1 {\n a;\n", "s.map:3: '}' expected at the end of the script"},
      {"V1 { a; };\nV1 { b; };", "s.map:2: duplicate version 'V1'"},
      {"V1 { a; };\n{ b; };",
       "s.map:2: an anonymous version cannot be combined with other versions"},
      {"{ b; };\nV1 { a; };",
       "s.map:2: an anonymous version cannot be combined with other versions"},
      {"V2 { a; } V1;", "s.map:1: unknown version 'V1' depended on"},
      {"V1 {\n extern \"C++\" { ns::f; };\n};",
       "s.map:2: extern \"C++\" patterns are not supported"},
      {"V1 { a; };\n/* open", "s.map:2: unterminated comment"},
      {"V1 { \"a; };", "s.map:1: unterminated string"},
      {"V1 { ; };", "s.map:1: a pattern expected before ';'"},
      {"; V1 {};", "s.map:1: a version name or '{' expected before ';'"},
      {"{ a; } V1;", "s.map:1: an anonymous version has no dependencies"},
  };
  for (const Case &c : cases) {
    VersionScript script;
    std::string error;
    EXPECT_FALSE(script.read("s.map", c.text, &error)) << c.text;
    // The whole message is compared, so a change of wording in the parser has to be made here too.
    EXPECT_EQ(error, c.error) << c.text;
  }
  VersionScript missing;
  std::string error;
  EXPECT_FALSE(missing.read_file("/nonexistent/v.map", &error));
  // A file that cannot be opened has no line to name, so the message holds only the path.
  EXPECT_EQ(error, "/nonexistent/v.map: cannot open the version script");
}

}  // namespace
