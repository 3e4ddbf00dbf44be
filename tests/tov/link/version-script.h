#pragma once
// Version scripts of tov_link (version-script.cpp): the nodes of a script as the library's
// version tree, numbered in script order (1, 2, ...; an anonymous node is 0), with their
// global and local patterns and their dependencies.
//
//     # comment                      /* comment */
//     VER_1 { global: a; b*; "c"; local: *; };
//     VER_2 { d; } VER_1;            patterns before a label are global
//     { global: e; local: *; };      the anonymous node, alone in its script
//
// A pattern without '*', '?' or '[' (and every quoted one) is literal. `extern "C" { ... }`
// lists plain patterns; other languages are refused. The literal patterns are indexed by
// name once the script is read.

#include <deque>
#include <string>

#include "tov/link-output.h"

class VersionScript {
 public:
  VersionScript() = default;
  ~VersionScript();
  VersionScript(const VersionScript &) = delete;
  VersionScript &operator=(const VersionScript &) = delete;

  // Reads the script at PATH; false with "PATH:LINE: TEXT" (or "PATH: TEXT") in *error.
  bool read_file(const std::string &path, std::string *error);
  // Reads script text; NAME stands for the file in messages.
  bool read(const std::string &name, const std::string &text, std::string *error);

  // The first node, or null for a script without nodes.
  tov_version_tree *tree() { return nodes_.empty() ? nullptr : &nodes_.front(); }

 private:
  std::deque<tov_version_tree> nodes_;
  std::deque<tov_version_pattern> patterns_;
  std::deque<tov_version_dependency> dependencies_;
  std::deque<std::string> texts_;
  friend struct ScriptParser;
};
