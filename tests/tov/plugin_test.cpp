// The plug-in loader and the "plugin" vector, with the test plug-ins of tests/tov/plugins.
// The loader's state lives for the whole process, so every case that loads a plug-in runs
// in a child process of its own (in-process cases) or through tov_probe.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/run.h"
#include "tests/tov/archive_fixture.h"
#include "tov/plugin.h"
#include "tov/tov.h"

namespace {

const std::string kPluginDir = TOV_PLUGIN_DIR;
const std::string kClaim = kPluginDir + "/tov-test-claim.so";
const std::string kRefuse = kPluginDir + "/tov-test-refuse.so";
const std::string kV2Only = kPluginDir + "/tov-test-v2only.so";
const std::string kNoOnload = kPluginDir + "/tov-test-noonload.so";

constexpr char kMarker[] = "TOV-PLUGIN-TEST-IR\n";
const std::string kPlainIr = std::string(kMarker) +
                             "D defined_fn\nW weak_fn\nU needed\nu maybe_needed\nC shared_block\n"
                             "END\n";
const std::string kTypedIr =
    std::string(kMarker) + "D typed_fn\nV initialised\nB zeroed\nW weak_var\nEND\n";

struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(FILE *f) {
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Runs `body` in a child process with its standard output and error captured; the
// child's exit status is what `body` returns.
ChildResult in_child(const std::function<int()> &body) {
  fflush(stdout);
  fflush(stderr);
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    int rc = body();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  ChildResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out);
  r.err = slurp(err);
  fclose(out);
  fclose(err);
  return r;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const char *section_kind(const asection *s) {
  if (s == &tov_plugin_text_section) return "text";
  if (s == &tov_plugin_data_section) return "data";
  if (s == &tov_plugin_bss_section) return "bss";
  if (s == &tov_plugin_common_section) return "common";
  if (s == &tov_und_section) return "undefined";
  return "other";
}

// The symbols of a file, one "name flags section" line each, read through the vector
// into an array whose slots hold rubbish first: the slot after the last symbol must be
// NULL.
std::string describe_symbols(tov *file) {
  long bytes = file->target->symbol_array_size(file);
  if (bytes <= 0) return "size " + std::to_string(bytes) + "\n";
  size_t slots = static_cast<size_t>(bytes) / sizeof(asymbol *);
  std::vector<asymbol *> symbols(slots, reinterpret_cast<asymbol *>(uintptr_t{0x1}));
  long count = file->target->read_symbols(file, symbols.data());
  std::string text = "size " + std::to_string(bytes) + " count " + std::to_string(count) + "\n";
  if (count < 0) return text;
  for (long i = 0; i < count; ++i) {
    char line[256];
    snprintf(line, sizeof line, "%s 0x%x %s\n", symbols[i]->name, symbols[i]->flags,
             section_kind(symbols[i]->section));
    text += line;
  }
  if (static_cast<size_t>(count) >= slots || symbols[count] != nullptr) text += "no terminator\n";
  return text;
}

std::string scratch(const std::string &name) { return testrun::scratch_dir("plugin-" + name); }

// Opens and recognises a file as an object; prints the target's name.
tov *open_object(const std::string &path, const char *target = nullptr) {
  tov *file = tov_open_for_reading(path.c_str(), target);
  if (!file) return nullptr;
  if (!tov_recognize_format(file, TOV_FORMAT_OBJECT)) {
    printf("not recognised: %s\n", tov_error_message(tov_get_error()));
    tov_close(file);
    return nullptr;
  }
  printf("target %s\n", file->target->name);
  return file;
}

// ---------------------------------------------------------------------------------------
// Symbols per kind

TEST(PluginSymbols, KindsGiveFlagsAndSectionsAfterThePluginWasClosed) {
  std::string dir = scratch("kinds");
  std::string plain = testrun::write_file(dir + "/plain.ir", kPlainIr);
  std::string typed = testrun::write_file(dir + "/typed.ir", kTypedIr);
  ChildResult r = in_child([&] {
    tov_init();
    tov_plugin_choose_file(kClaim.c_str());
    for (const std::string &path : {plain, typed}) {
      tov *file = open_object(path, "plugin");
      if (!file) return 1;
      // The plug-in has been closed and has freed its records: these are the library's.
      fputs(describe_symbols(file).c_str(), stdout);
      printf("status %u\n", file->plugin_status);
      tov_close(file);
    }
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "tov plugin: asked " + plain +
                       " offset=0 size=" + std::to_string(kPlainIr.size()) +
                       " cloexec=1\n"
                       "tov plugin: claimed " +
                       plain +
                       " with 5 symbols\n"
                       "target plugin\n"
                       "size 48 count 5\n"
                       "defined_fn 0x2 text\n"
                       "weak_fn 0x82 text\n"
                       "needed 0x2 undefined\n"
                       "maybe_needed 0x82 undefined\n"
                       "shared_block 0x2 common\n"
                       "status 1\n"
                       "tov plugin: asked " +
                       typed + " offset=0 size=" + std::to_string(kTypedIr.size()) +
                       " cloexec=1\n"
                       "tov plugin: claimed " +
                       typed +
                       " with 4 symbols\n"
                       "target plugin\n"
                       "size 40 count 4\n"
                       "typed_fn 0x2 text\n"
                       "initialised 0x2 data\n"
                       "zeroed 0x2 bss\n"
                       "weak_var 0x82 text\n"
                       "status 1\n");
  EXPECT_EQ(r.err, "");
}

TEST(PluginSymbols, ThreeSymbolsNeedThirtyTwoBytes) {
  std::string dir = scratch("three");
  std::string path =
      testrun::write_file(dir + "/three.ir", std::string(kMarker) + "D a\nD b\nU c\nEND\n");
  ChildResult r = in_child([&] {
    tov_init();
    tov_plugin_choose_file(kClaim.c_str());
    tov *file = open_object(path);
    if (!file) return 1;
    fputs(describe_symbols(file).c_str(), stdout);
    tov_close(file);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("size 32 count 3\na 0x2 text\nb 0x2 text\nc 0x2 undefined\n"),
            std::string::npos)
      << r.out;
}

TEST(PluginSymbols, UnknownKindIsReportedAndLeftUndefined) {
  std::string dir = scratch("unknown-kind");
  std::string path =
      testrun::write_file(dir + "/odd.ir", std::string(kMarker) + "K strange\nD fine\nEND\n");
  ChildResult r = in_child([&] {
    tov_init();
    tov_set_program_name("plugin_test");
    tov_plugin_choose_file(kClaim.c_str());
    tov *file = open_object(path);
    if (!file) return 1;
    fputs(describe_symbols(file).c_str(), stdout);
    tov_close(file);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("strange 0x0 undefined\nfine 0x2 text\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("assertion fail plugin.c:859"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("assertion fail plugin.c:917"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------
// Claims and refusals per plug-in

TEST(PluginLoad, EachPluginClaimsOrRefusesAsItShould) {
  std::string dir = scratch("per-plugin");
  std::string path = testrun::write_file(dir + "/a.ir", kPlainIr);
  struct Case {
    const std::string *plugin;
    bool claimed;
    unsigned status;
    const char *out;
  };
  const Case cases[] = {
      {&kClaim, true, 1, "tov plugin: claimed"},
      // "onload" refused: the file was never offered.
      {&kRefuse, false, 0, "tov plugin: refusing plug-in loaded\n"},
      // Loaded, but a plug-in with only the second-version hook is not asked.
      {&kV2Only, false, 3, "tov plugin: second-version plug-in loaded\n"},
      {&kNoOnload, false, 0, ""},
  };
  for (const Case &c : cases) {
    ChildResult r = in_child([&] {
      tov_init();
      tov *file = tov_open_for_reading(path.c_str(), nullptr);
      if (!file) return 1;
      bool claimed = _tov_plugin_try_load(c.plugin->c_str(), nullptr, file, false);
      printf("claimed %d status %u\n", claimed, file->plugin_status);
      tov_close(file);
      return 0;
    });
    ASSERT_EQ(r.status, 0) << *c.plugin << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << *c.plugin << ": " << r.out;
    EXPECT_NE(r.out.find("claimed " + std::to_string(c.claimed) + " status " +
                         std::to_string(c.status) + "\n"),
              std::string::npos)
        << *c.plugin << ": " << r.out;
    EXPECT_EQ(count_of(r.out, "asked"), c.plugin == &kClaim ? 1u : 0u) << r.out;
    EXPECT_EQ(r.err, "") << *c.plugin;
  }
}

TEST(PluginLoad, RefusedOnloadLeavesTheFileForTheNextPlugin) {
  std::string dir = scratch("next");
  std::string path = testrun::write_file(dir + "/a.ir", kPlainIr);
  ChildResult r = in_child([&] {
    tov_init();
    tov *file = tov_open_for_reading(path.c_str(), nullptr);
    if (!file) return 1;
    bool first = _tov_plugin_try_load(kRefuse.c_str(), nullptr, file, false);
    printf("refuse %d status %u\n", first, file->plugin_status);
    bool second = _tov_plugin_try_load(kClaim.c_str(), nullptr, file, false);
    printf("claim %d status %u\n", second, file->plugin_status);
    tov_close(file);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("refuse 0 status 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("claim 1 status 1\n"), std::string::npos) << r.out;
}

TEST(PluginLoad, OfferedOrClaimedFilesAreNotOfferedAgain) {
  std::string dir = scratch("again");
  std::string plain = testrun::write_file(dir + "/a.ir", kPlainIr);
  std::string text = testrun::write_file(dir + "/text.txt", "nothing a plug-in takes\n");
  ChildResult r = in_child([&] {
    tov_init();
    tov_plugin_choose_file(kClaim.c_str());
    tov *claimed = tov_open_for_reading(plain.c_str(), "plugin");
    tov *refused = tov_open_for_reading(text.c_str(), "plugin");
    if (!claimed || !refused) return 1;
    printf("first %d %d\n", tov_recognize_format(claimed, TOV_FORMAT_OBJECT),
           tov_recognize_format(refused, TOV_FORMAT_OBJECT));
    printf("status %u %u\n", claimed->plugin_status, refused->plugin_status);
    // Again, straight through the recogniser: nothing is loaded or asked.
    printf("again %d %d\n", plugin_recognize(claimed) != nullptr,
           plugin_recognize(refused) != nullptr);
    tov_close(claimed);
    tov_close(refused);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "asked"), 2u) << r.out;
  EXPECT_NE(r.out.find("first 1 0\nstatus 1 3\nagain 1 0\n"), std::string::npos) << r.out;
}

TEST(PluginLoad, SearchSkipsThePluginVectorOnceAPluginIsKnown) {
  // A claim may open its file again by name; while a plug-in is known the search leaves
  // the plug-in vector out, so a client that wants more files claimed names "plugin".
  std::string dir = scratch("known");
  std::string first = testrun::write_file(dir + "/first.ir", kPlainIr);
  std::string second = testrun::write_file(dir + "/second.ir", kPlainIr);
  ChildResult r = in_child([&] {
    tov_init();
    tov_plugin_choose_file(kClaim.c_str());
    tov *a = open_object(first);
    tov *b = open_object(second);
    tov *c = open_object(second, "plugin");
    printf("have %d\n", tov_plugin_have_plugins());
    for (tov *f : {a, b, c})
      if (f) tov_close(f);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tov plugin: asked " + first +
                       " offset=0 size=" + std::to_string(kPlainIr.size()) +
                       " cloexec=1\n"
                       "tov plugin: claimed " +
                       first +
                       " with 5 symbols\n"
                       "target plugin\n"
                       "not recognised: file format not recognized\n"
                       "tov plugin: asked " +
                       second + " offset=0 size=" + std::to_string(kPlainIr.size()) +
                       " cloexec=1\n"
                       "tov plugin: claimed " +
                       second +
                       " with 5 symbols\n"
                       "target plugin\n"
                       "have 1\n");
}

TEST(PluginLoad, UnloadableNamedPluginIsReported) {
  std::string dir = scratch("unloadable");
  std::string path = testrun::write_file(dir + "/a.ir", kPlainIr);
  std::string not_shared = testrun::write_file(dir + "/not-shared.so", "text, not code\n");
  std::string fifo = dir + "/fifo.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &plugin : {not_shared, fifo, dir + "/missing.so"}) {
    testrun::Result r =
        testrun::run(TOV_PROBE_PATH, {"--plugin", plugin, path}, {.timeout_seconds = 20});
    EXPECT_EQ(r.status, 1) << plugin;
    EXPECT_NE(r.err.find("Failed to load plugin '" + plugin + "', reason: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("file format not recognized"), std::string::npos) << r.err;
  }
  testrun::Result fifo_run =
      testrun::run(TOV_PROBE_PATH, {"--plugin", fifo, path}, {.timeout_seconds = 20});
  EXPECT_NE(fifo_run.err.find("reason: not a regular file"), std::string::npos) << fifo_run.err;
}

// ---------------------------------------------------------------------------------------
// Probing through tov_probe

TEST(PluginProbe, ListsTheTargetAndSymbolsOfAClaimedFile) {
  std::string dir = scratch("probe");
  std::string path = testrun::write_file(dir + "/a.ir", kPlainIr);
  testrun::Result r = testrun::run(TOV_PROBE_PATH, {"--plugin", kClaim, "-s", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tov plugin: asked " + path +
                       " offset=0 size=" + std::to_string(kPlainIr.size()) +
                       " cloexec=1\n"
                       "tov plugin: claimed " +
                       path +
                       " with 5 symbols\n"
                       "format: object\n"
                       "target: plugin\n"
                       "flavour: unknown file format\n"
                       "architecture: unknown\n"
                       "sections: 0\n"
                       "symbols: 5\n"
                       "symbol defined_fn value=0x0 flags=0x00000002 section=plug\n"
                       "symbol weak_fn value=0x0 flags=0x00000082 section=plug\n"
                       "symbol needed value=0x0 flags=0x00000002 section=*UND*\n"
                       "symbol maybe_needed value=0x0 flags=0x00000082 section=*UND*\n"
                       "symbol shared_block value=0x0 flags=0x00000002 section=\n");
}

TEST(PluginProbe, ObjectFilesAreNotOfferedWhenAnotherTargetMatches) {
  // The plug-in vector is asked only while nothing has matched: an ELF object with the
  // marker in a section stays an ELF object unless "plugin" is named.
#ifndef TOV_PLUGIN_MIXED_OBJECT_PATH
  GTEST_SKIP() << "no llvm-objcopy to make the mixed object";
#else
  testrun::Result r =
      testrun::run(TOV_PROBE_PATH, {"--plugin", kClaim, TOV_PLUGIN_MIXED_OBJECT_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("tov plugin:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("target: elf32-littlearm\n"), std::string::npos) << r.out;
#endif
}

TEST(PluginProbe, ObjectOnlySectionIsExtractedReadAndRemoved) {
#ifndef TOV_PLUGIN_MIXED_OBJECT_PATH
  GTEST_SKIP() << "no llvm-objcopy to make the mixed object";
#else
  std::string tmp = scratch("object-only-tmp");
  ChildResult r = in_child([&] {
    setenv("TMPDIR", tmp.c_str(), 1);
    tov_init();
    tov_plugin_choose_file(kClaim.c_str());
    tov *file = open_object(TOV_PLUGIN_MIXED_OBJECT_PATH, "plugin");
    if (!file) return 1;
    fputs(describe_symbols(file).c_str(), stdout);
    tov_close(file);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The plug-in's own symbol, then the global, weak, common and undefined symbols of the
  // object code with their flags; its local symbols are left out.
  EXPECT_NE(r.out.find("target plugin\n"
                       "size 64 count 7\n"
                       "mixed_main 0x2 text\n"
                       "inner_weak 0x88 text\n"
                       "inner_function 0xa text\n"
                       "inner_undefined 0x0 undefined\n"
                       "inner_data 0x10002 data\n"
                       "inner_bss 0x10002 bss\n"
                       "inner_common 0x10000 common\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("local_value"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "temporary files left in " << tmp;
#endif
}

// ---------------------------------------------------------------------------------------
// The directory scan

struct Installation {
  std::string root;
  std::string program;
  std::string plugins;
};

// A program installed under its own prefix, with the four test plug-ins, a FIFO, a
// directory and a text file in its plug-in directory.
Installation make_installation(const std::string &name) {
  Installation in;
  in.root = scratch(name);
  in.program = testrun::write_file(in.root + "/bin/tool", "#!/bin/sh\n");
  chmod(in.program.c_str(), 0755);
  in.plugins = in.root + "/lib/tov-plugins";
  std::filesystem::create_directories(in.plugins + "/subdir");
  for (const std::string *p : {&kClaim, &kRefuse, &kV2Only, &kNoOnload})
    std::filesystem::copy_file(*p,
                               in.plugins + "/" + std::filesystem::path(*p).filename().string());
  mkfifo((in.plugins + "/fifo").c_str(), 0600);
  testrun::write_file(in.plugins + "/readme.txt", "not a plug-in\n");
  return in;
}

TEST(PluginScan, EachPluginOnceThoughBothDirectoryFormsNameIt) {
  Installation in = make_installation("scan");
  std::string text = testrun::write_file(in.root + "/text.txt", "nothing a plug-in takes\n");
  testrun::Result r =
      testrun::run(TOV_PROBE_PATH, {"--plugin-program", in.program, text}, {.timeout_seconds = 30});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("file format not recognized"), std::string::npos) << r.err;
  // Scanned once: each plug-in is loaded once in listing mode and once for the offer.
  EXPECT_EQ(count_of(r.out, "tov plugin: asked " + text), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "tov plugin: refusing plug-in loaded"), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "tov plugin: second-version plug-in loaded"), 1u) << r.out;
  EXPECT_EQ(r.out.find("second-version hook asked"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("refusing plug-in asked"), std::string::npos) << r.out;
  // Loading in listing mode reports nothing, not even the text file that is no plug-in.
  EXPECT_EQ(r.err.find("Failed to load plugin"), std::string::npos) << r.err;

  std::string ir = testrun::write_file(in.root + "/a.ir", kPlainIr);
  testrun::Result claimed = testrun::run(TOV_PROBE_PATH, {"--plugin-program", in.program, "-s", ir},
                                         {.timeout_seconds = 30});
  ASSERT_EQ(claimed.status, 0) << claimed.err;
  EXPECT_NE(claimed.out.find("target: plugin\n"), std::string::npos) << claimed.out;
  EXPECT_NE(claimed.out.find("symbols: 5\n"), std::string::npos) << claimed.out;
}

TEST(PluginScan, ProgramWithoutPluginDirectoryFindsNone) {
  std::string dir = scratch("no-dir");
  std::string ir = testrun::write_file(dir + "/a.ir", kPlainIr);
  testrun::Result r =
      testrun::run(TOV_PROBE_PATH, {"--plugin-program", dir + "/missing/bin/tool", ir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("file format not recognized"), std::string::npos) << r.err;
}

TEST(PluginScan, WithoutProgramOrPluginNothingIsLoaded) {
  // A tool beside a plug-in directory holding the claiming plug-in: the tools name neither
  // a program nor a plug-in, so the directory is never looked at.
  Installation in = make_installation("tool");
  std::string size = in.root + "/bin/size";
  std::filesystem::copy_file(SIZE_PATH, size);
  chmod(size.c_str(), 0755);
  std::string ir = testrun::write_file(in.root + "/a.ir", kPlainIr);
  testrun::Result r = testrun::run(size, {ir});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.find("tov plugin:"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("file format not recognized"), std::string::npos) << r.err;

  ChildResult child = in_child([&] {
    tov_init();
    tov *file = tov_open_for_reading(ir.c_str(), "plugin");
    if (!file) return 1;
    // The recogniser answers at once: no error of its own, nothing offered.
    tov_set_error(TOV_ERR_NONE);
    bool matched = plugin_recognize(file) != nullptr;
    printf("matched %d error %d status %u have %d\n", matched, tov_get_error(), file->plugin_status,
           tov_plugin_have_plugins());
    tov_close(file);
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "matched 0 error 0 status 0 have 0\n");
}

std::string slurp_path(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string text = slurp(f);
  fclose(f);
  return text;
}

// The paths a program names to the file system (opens, directory opens, status queries),
// traced by strace; empty with `ok` false when the trace could not be made.
struct Trace {
  bool ok = false;
  std::string text;
  testrun::Result run;
};

Trace traced(const std::string &dir, const std::string &program,
             const std::vector<std::string> &args) {
  Trace t;
  std::string log = dir + "/trace." + std::filesystem::path(program).filename().string();
  std::vector<std::string> full = {
      "-f",   "-qq", "-o", log, "-e", "trace=open,openat,stat,lstat,newfstatat,statx,access",
      program};
  full.insert(full.end(), args.begin(), args.end());
  t.run = testrun::run(STRACE_PATH, full, {.timeout_seconds = 60});
  t.text = slurp_path(log);
  t.ok = !t.text.empty();
  return t;
}

// The tools, installed beside a plug-in directory that holds the claiming plug-in, name no
// plug-in and no program, so none of them looks at a plug-in directory, neither for an
// object nor for a file no format recognises. tov_probe naming the program does, which
// shows the trace sees the scan.
TEST(PluginScan, ToolsOpenNoPluginDirectory) {
  const std::string strace = STRACE_PATH;
  if (strace.empty() || access(strace.c_str(), X_OK) != 0)
    GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  Installation in = make_installation("traced");
  std::string ir = testrun::write_file(in.root + "/a.ir", kPlainIr);
  std::string object = std::string(TOV_SOURCE_DIR) + "/tests/tov/link/fixtures/main.o";

  Trace control = traced(in.root, TOV_PROBE_PATH, {"--plugin-program", in.program, ir});
  if (!control.ok) GTEST_SKIP() << "strace cannot trace here: " << control.run.err;
  EXPECT_NE(control.text.find("tov-plugins"), std::string::npos) << control.text;

  struct Tool {
    const char *name;
    std::string path;
    std::vector<std::string> options;
  };
  const Tool tools[] = {
      {"size", SIZE_PATH, {}},
      {"strings", STRINGS_PATH, {"-d"}},
      {"vantor", VANTOR_PATH, {"-e"}},
  };
  for (const Tool &tool : tools) {
    std::string installed = in.root + "/bin/" + tool.name;
    std::filesystem::copy_file(tool.path, installed,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(installed.c_str(), 0755);
    for (const std::string &input : {object, ir}) {
      std::vector<std::string> args = tool.options;
      args.push_back(input);
      if (std::string(tool.name) == "vantor") args.push_back("0x0");
      Trace t = traced(in.root, installed, args);
      ASSERT_TRUE(t.ok) << tool.name << ": " << t.run.err;
      EXPECT_EQ(t.text.find("tov-plugins"), std::string::npos) << tool.name << " " << input;
      EXPECT_EQ(t.text.find(in.root + "/lib"), std::string::npos) << tool.name << " " << input;
      EXPECT_EQ(t.text.find(in.root + "/bin/../lib"), std::string::npos)
          << tool.name << " " << input;
      EXPECT_EQ(t.run.out.find("tov plugin:"), std::string::npos) << tool.name << " " << input;
    }
  }
}

TEST(PluginTarget, SizeAcceptsThePluginTargetAndFallsBackToTheSearch) {
  std::string dir = scratch("size");
  std::string hex = testrun::write_file(dir + "/data.hex", ":0400000001020304F2\n:00000001FF\n");
  testrun::Result named = testrun::run(SIZE_PATH, {"--target=plugin", hex});
  testrun::Result plain = testrun::run(SIZE_PATH, {hex});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, plain.out);
  EXPECT_EQ(named.err, "");
}

// ---------------------------------------------------------------------------------------
// Descriptors

TEST(PluginDescriptors, ExhaustionIsReportedUnlessTheLimitCanBeRaised) {
  std::string dir = scratch("descriptors");
  std::string ir = testrun::write_file(dir + "/a.ir", kPlainIr);
  for (bool raisable : {false, true}) {
    ChildResult r = in_child([&] {
      tov_init();
      tov_plugin_choose_file(kClaim.c_str());
      // Loaded once beforehand, so that loading it again needs no descriptor.
      if (!dlopen(kClaim.c_str(), RTLD_NOW)) return 2;
      tov *file = tov_open_for_reading(ir.c_str(), "plugin");
      if (!file) return 3;
      struct rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      rlim_t low = 64;
      if (limit.rlim_max < low + 8) return 4;
      limit.rlim_cur = low;
      limit.rlim_max = raisable ? low + 8 : low;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 5;
      int spare = open("/dev/null", O_RDONLY);
      if (spare < 0) return 6;
      while (dup(spare) >= 0) {
      }
      bool ok = tov_recognize_format(file, TOV_FORMAT_OBJECT);
      getrlimit(RLIMIT_NOFILE, &limit);
      printf("recognised %d status %u soft %lu\n", ok, file->plugin_status,
             static_cast<unsigned long>(limit.rlim_cur));
      return 0;
    });
    ASSERT_EQ(r.status, 0) << raisable << r.err;
    if (raisable) {
      EXPECT_NE(r.out.find("recognised 1 status 1 soft 72\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find("out of file descriptors"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.out.find("recognised 0 status 3 soft 64\n"), std::string::npos) << r.out;
      EXPECT_EQ(count_of(r.err,
                         "plugin framework: out of file descriptors. Try using fewer "
                         "objects/archives\n"),
                1u)
          << r.err;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Archives of claimed files

TEST(PluginArchive, MembersAreClaimedWithTheirOffsetsThroughOneKeptDescriptor) {
  std::string dir = scratch("archive");
  std::string first = kPlainIr;
  std::string second = std::string(kMarker) + "D second_fn\nEND\n";
  std::string bytes = std::string(TOV_ARCHIVE_MAGIC) + artest::member("plain.ir/", first) +
                      artest::member("second.ir/", second);
  std::string path = testrun::write_file(dir + "/claimed.a", bytes);
  const size_t first_data = 8 + 60;
  const size_t second_data = first_data + first.size() + (first.size() & 1) + 60;
  ChildResult r = in_child([&] {
    tov_init();
    tov_plugin_choose_file(kClaim.c_str());
    tov *archive = tov_open_for_reading(path.c_str(), "plugin");
    if (!archive || !tov_recognize_format(archive, TOV_FORMAT_ARCHIVE)) return 1;
    for (tov *m = tov_next_member(archive, nullptr); m; m = tov_next_member(archive, m)) {
      if (!tov_recognize_format(m, TOV_FORMAT_OBJECT)) return 2;
      printf("member %s target %s\n", m->filename, m->target->name);
      fputs(describe_symbols(m).c_str(), stdout);
      int kept = archive->plugin_fd;
      int flags = kept >= 0 ? fcntl(kept, F_GETFD) : -1;
      printf("kept %d cloexec %d users %d\n", kept >= 0, flags >= 0 && (flags & FD_CLOEXEC),
             archive->plugin_fd_users);
    }
    tov_close(archive);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("tov plugin: asked " + path + " offset=" + std::to_string(first_data) +
                       " size=" + std::to_string(first.size()) + " cloexec=1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("tov plugin: asked " + path + " offset=" + std::to_string(second_data) +
                       " size=" + std::to_string(second.size()) + " cloexec=1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("member plain.ir target plugin\nsize 48 count 5\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("member second.ir target plugin\nsize 16 count 1\nsecond_fn 0x2 text\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(count_of(r.out, "kept 1 cloexec 1 users 0\n"), 2u) << r.out;
}

// ---------------------------------------------------------------------------------------
// The linker hook

tov_cleanup take_odd_files(tov *file, bool) {
  return file->filename && strstr(file->filename, "odd") ? _tov_nothing_to_undo : nullptr;
}

TEST(PluginLinkerHook, ReplacesLoadingAndAnswersTheCheck) {
  std::string dir = scratch("hook");
  std::string odd = testrun::write_file(dir + "/odd.ir", kPlainIr);
  std::string even = testrun::write_file(dir + "/even.ir", kPlainIr);
  ChildResult r = in_child([&] {
    tov_init();
    tov_plugin_choose_file(kClaim.c_str());
    tov *a = tov_open_for_reading(odd.c_str(), nullptr);
    tov *b = tov_open_for_reading(even.c_str(), nullptr);
    if (!a || !b) return 1;
    printf("without %d\n", tov_plugin_linker_hook_check(a));
    tov_plugin_set_linker_hook(take_odd_files);
    printf("check %d %d\n", tov_plugin_linker_hook_check(a), tov_plugin_linker_hook_check(b));
    printf("recognise %d %d\n", plugin_recognize(a) != nullptr, plugin_recognize(b) != nullptr);
    tov_close(a);
    tov_close(b);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // The hook stands in for the plug-ins: none is loaded.
  EXPECT_EQ(r.out, "without 0\ncheck 1 0\nrecognise 1 0\n");
}

TEST(PluginTarget, IsLastInTheSearchList) {
  size_t n = 0;
  while (tov_search_targets[n]) ++n;
  ASSERT_EQ(n, 13u);
  EXPECT_EQ(tov_search_targets[12], &plugin_target);
  EXPECT_TRUE(tov_is_plugin_target(&plugin_target));
  EXPECT_FALSE(tov_is_plugin_target(&binary_target));
  EXPECT_STREQ(plugin_target.name, "plugin");
  EXPECT_EQ(plugin_target.detect_priority, 255);
  EXPECT_FALSE(tov_plugin_have_plugins());
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Archives of claimed files written by tov_ar

TEST(PluginArchiveWrite, MapsHoldTheClaimedMembersSymbols) {
  std::string dir = scratch("ar");
  std::string plain = testrun::write_file(dir + "/plain.ir", kPlainIr);
  std::string typed = testrun::write_file(dir + "/typed.ir", kTypedIr);
  std::string archive = dir + "/claimed.a";
  testrun::Result w = testrun::run(TOV_AR_PATH, {"--plugin", kClaim, "-D", archive, plain, typed});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(count_of(w.out, "tov plugin: claimed"), 2u) << w.out;

  ChildResult r = in_child([&] {
    tov_init();
    tov_plugin_choose_file(kClaim.c_str());
    tov *a = tov_open_for_reading(archive.c_str(), "plugin");
    if (!a || !tov_recognize_format(a, TOV_FORMAT_ARCHIVE)) return 1;
    printf("map %u\n", a->has_symbol_map);
    auto *data = static_cast<tov_archive_data *>(a->format_data);
    for (tov_size_type i = 0; i < data->map_count; ++i) {
      tov *m = a->target->member_at_map_index(a, i);
      printf("%s %s\n", data->map[i].name, m ? m->filename : "?");
    }
    for (tov *m = tov_next_member(a, nullptr); m; m = tov_next_member(a, m)) {
      if (!tov_recognize_format(m, TOV_FORMAT_OBJECT)) return 2;
      printf("member %s %s\n", m->filename, m->target->name);
    }
    tov_close(a);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Defined and common symbols enter the map, undefined ones do not.
  EXPECT_NE(r.out.find("map 1\n"
                       "defined_fn plain.ir\n"
                       "weak_fn plain.ir\n"
                       "shared_block plain.ir\n"
                       "typed_fn typed.ir\n"
                       "initialised typed.ir\n"
                       "zeroed typed.ir\n"
                       "weak_var typed.ir\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" with 5 symbols\nmember plain.ir plugin\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" with 4 symbols\nmember typed.ir plugin\n"), std::string::npos) << r.out;
#ifdef TOV_LLVM_AR_PATH
  testrun::Result t = testrun::run(TOV_LLVM_AR_PATH, {"t", archive});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, "plain.ir\ntyped.ir\n");
#endif
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// A link through tov_link

TEST(PluginLink, ClaimedFileDefinesWhatAnObjectNeeds) {
#ifndef TOV_PLUGIN_CALL_OBJECT_PATH
  GTEST_SKIP() << "no llvm-objcopy to make the fixtures";
#else
  std::string dir = scratch("link");
  std::string ir = testrun::write_file(dir + "/defines.ir",
                                       std::string(kMarker) + "D claimed_fn\nU _start\nEND\n");
  std::string out = dir + "/out.bin";
  std::string map = dir + "/out.map";
  // Without the plug-in the reference stays undefined.
  testrun::Result alone =
      testrun::run(TOV_LINK_PATH, {"--target", "binary", "-o", out, TOV_PLUGIN_CALL_OBJECT_PATH});
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.err.find("undefined symbol `claimed_fn'"), std::string::npos) << alone.err;

  testrun::Result linked =
      testrun::run(TOV_LINK_PATH, {"--target", "binary", "--plugin", kClaim, "--map", map, "-o",
                                   out, TOV_PLUGIN_CALL_OBJECT_PATH, ir});
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.err, "");
  EXPECT_NE(linked.out.find("tov plugin: claimed " + ir + " with 2 symbols"), std::string::npos)
      << linked.out;
  std::string text;
  if (FILE *f = fopen(map.c_str(), "r")) {
    text = slurp(f);
    fclose(f);
  }
  EXPECT_NE(text.find("input\t1\t" + ir + "\tobject\n"), std::string::npos) << text;
  EXPECT_NE(text.find("symbol\tclaimed_fn\tdefined\t"), std::string::npos) << text;
  EXPECT_NE(text.find("symbol\t_start\tdefined\t"), std::string::npos) << text;
#endif
}

}  // namespace
