// tov_ar: writes an ar archive through the library, for the tests of archive writing.
//
//   tov_ar [-t TARGET] [-D] [--thin] [-P] [-f] [-S] [--plugin PATH] ARCHIVE MEMBER...
//
// Creates ARCHIVE (replacing a file of that name) for TARGET (default: the library's
// default target) with the members in command-line order. -D: deterministic headers;
// --thin: a thin archive; -P: member names keep their paths; -f: traditional names, cut
// to the field; -S: no symbol map. A MEMBER is a path, or OUTER(NAME): the first member
// named NAME of the existing archive OUTER, read through the library. --plugin PATH: the
// plug-in that may claim the members; they are then opened for the "plugin" vector, so
// that every one is offered to it and a claimed member's symbols enter the map.
//
// Exit status 0 on success; otherwise one line "tov_ar: NAME: MESSAGE" (the member's
// name for an error reading a member, else the archive's) and exit status 1, with
// ARCHIVE left as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tov/archive-write.h"
#include "tov/plugin.h"
#include "tov/tov.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: tov_ar [-t TARGET] [-D] [--thin] [-P] [-f] [-S] [--plugin PATH] ARCHIVE "
          "MEMBER...\n");
  return 2;
}

int fail(const std::string &name, const char *message) {
  fprintf(stderr, "tov_ar: %s: %s\n", name.c_str(), message);
  return 1;
}

int fail_library(const std::string &name) { return fail(name, tov_error_message(tov_get_error())); }

struct opened_archive {
  std::string path;
  tov *file;
};

// The archive OUTER of an OUTER(NAME) operand, opened once however many operands name it.
tov *outer_archive(std::vector<opened_archive> &outers, const std::string &path,
                   const char *target) {
  for (const opened_archive &o : outers)
    if (o.path == path) return o.file;
  tov *file = tov_open_for_reading(path.c_str(), target);
  if (!file) return nullptr;
  if (!tov_recognize_format(file, TOV_FORMAT_ARCHIVE)) {
    // The reason it is no archive, kept across the close (an input error with its text).
    tov_saved_error saved = _tov_save_error();
    tov_close(file);
    _tov_restore_error(&saved);
    return nullptr;
  }
  outers.push_back({path, file});
  return file;
}

}  // namespace

int main(int argc, char **argv) {
  const char *target = nullptr;
  bool deterministic = false, thin = false, keep_paths = false, traditional = false, no_map = false;
  const char *plugin = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string opt = argv[i];
    if (opt == "-t" && i + 1 < argc)
      target = argv[++i];
    else if (opt == "-D")
      deterministic = true;
    else if (opt == "--thin")
      thin = true;
    else if (opt == "-P")
      keep_paths = true;
    else if (opt == "-f")
      traditional = true;
    else if (opt == "-S")
      no_map = true;
    else if (opt == "--plugin" && i + 1 < argc)
      plugin = argv[++i];
    else
      return usage();
  }
  if (argc - i < 1) return usage();
  const std::string archive_path = argv[i++];

  tov_set_program_name("tov_ar");
  if (tov_init() != TOV_INIT_MAGIC) return fail("tov_ar", "fatal error: libtov ABI mismatch");
  if (plugin) tov_plugin_choose_file(plugin);
  // Once a plug-in is known, detection leaves the plug-in vector out of its search: the
  // inputs name it, so that each is offered (and read as before when it is not claimed).
  const char *input_target = plugin ? "plugin" : nullptr;

  // The members first: OUTER may be ARCHIVE itself, which is only replaced at the end.
  std::vector<opened_archive> outers;
  std::vector<tov *> members;
  std::vector<std::string> names;
  auto close_all = [&] {
    for (tov *m : members)
      if (m && !m->container_archive) tov_close(m);
    for (const opened_archive &o : outers) tov_close(o.file);
  };
  // Opened last to first: the C library finds a stream it closes by walking its list of
  // open streams from the newest, and the archive closes its members first to last.
  const int first_operand = i;
  members.resize(static_cast<size_t>(argc - first_operand));
  for (int k = argc - 1; k >= first_operand; --k) {
    std::string operand = argv[k];
    tov *member = nullptr;
    size_t open = operand.find('(');
    if (open != std::string::npos && open > 0 && operand.size() > open + 1 &&
        operand.back() == ')') {
      std::string outer_path = operand.substr(0, open);
      std::string name = operand.substr(open + 1, operand.size() - open - 2);
      tov *outer = outer_archive(outers, outer_path, input_target);
      if (!outer) {
        int status = fail_library(outer_path);
        close_all();
        return status;
      }
      for (tov *m = tov_next_member(outer, nullptr); m; m = tov_next_member(outer, m))
        if (m->filename && name == m->filename) {
          member = m;
          break;
        }
      if (!member) {
        close_all();
        return fail(operand, "member not found");
      }
    } else {
      member = tov_open_for_reading(operand.c_str(), input_target);
      if (!member) {
        int status = fail_library(operand);
        close_all();
        return status;
      }
      // With the open-file cache full, the new stream is closed at once (the cache reopens
      // it when the member is read): the cache would otherwise close its oldest stream,
      // which costs more the more streams are open.
      if (tov_cache_open_count() + 1 >= _tov_cache_open_limit()) tov_cache_close_stream(member);
    }
    members[static_cast<size_t>(k - first_operand)] = member;
    names.push_back(operand);
    if (member->filename && operand != member->filename) names.push_back(member->filename);
  }

  // Written beside ARCHIVE under a temporary name, which replaces ARCHIVE on success.
  std::string temp = archive_path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    close_all();
    return fail(archive_path, strerror(errno));
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  tov *archive = tov_open_for_writing(temp.c_str(), target);
  if (!archive || !tov_set_format(archive, TOV_FORMAT_ARCHIVE)) {
    int status = fail_library(archive_path);
    if (archive) tov_close_without_writing(archive);
    unlink(temp.c_str());
    close_all();
    return status;
  }
  if (deterministic) archive->flags |= TOV_FILE_DETERMINISTIC;
  if (keep_paths) archive->flags |= TOV_FILE_ARCHIVE_KEEP_PATHS;
  if (traditional) archive->flags |= TOV_FILE_TRADITIONAL_FORMAT;
  archive->thin_archive = thin;
  archive->has_symbol_map = !no_map;
  for (size_t k = 0; k + 1 < members.size(); ++k) members[k]->next_member = members[k + 1];
  if (!members.empty()) members.back()->next_member = nullptr;
  tov_set_first_member(archive, members.empty() ? nullptr : members.front());

  // The archive's close writes it and closes the members with it.
  bool written = archive->target->write_file[TOV_FORMAT_ARCHIVE](archive);
  tov_error_type code = tov_get_error();
  std::string message = tov_error_message(code);
  bool closed = tov_close_without_writing(archive);
  members.clear();
  for (const opened_archive &o : outers) tov_close(o.file);
  if (!written || !closed) {
    unlink(temp.c_str());
    if (written) return fail_library(archive_path);
    // An error reading a member names it: "error reading NAME: REASON".
    if (code == TOV_ERR_READING_INPUT) {
      const std::string prefix = "error reading ";
      for (const std::string &name : names) {
        std::string lead = prefix + name + ": ";
        if (message.compare(0, lead.size(), lead) == 0)
          return fail(name, message.c_str() + lead.size());
      }
    }
    return fail(archive_path, message.c_str());
  }
  if (rename(temp.c_str(), archive_path.c_str()) != 0) {
    int status = fail(archive_path, strerror(errno));
    unlink(temp.c_str());
    return status;
  }
  return 0;
}
