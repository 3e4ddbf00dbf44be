// Whole programs linked by tov_link against the armhf system libraries, as dynamic
// executables and as PIEs, from ARM and from Thumb code: a C++ program with iostreams,
// strings, vectors and an exception thrown through two frames (libstdc++, libm, libgcc_s,
// libc), and the sqlite3 shell (libc, libm) when its amalgamation has been fetched, also
// against a libsqlite3.so that one linker made while the other made the shell.
// Each runs under qemu-arm-static and must print what ld.lld's link of the same inputs
// prints and end with the same exit status. Without the sysroot, qemu or ld.lld the
// affected checks are skipped, saying why.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/run.h"

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
const std::string kSysroot = ARMHF_SYSROOT;
const std::string kLib = kSysroot + "/usr/lib/arm-linux-gnueabihf";
const std::string kSlib = kSysroot + "/lib/arm-linux-gnueabihf";
const std::string kGcc = kSysroot + "/usr/lib/gcc/arm-linux-gnueabihf/12";
const std::string kQemu = QEMU_ARM_PATH;
const std::string kLld = LD_LLD_PATH;
bool have_sysroot() { return exists(kSlib + "/libc.so.6") && exists(kLib + "/crt1.o"); }
bool have_qemu() { return !kQemu.empty() && exists(kQemu); }
bool have_lld() { return !kLld.empty() && exists(kLld); }

enum class Kind { executable, pie, shared };

// One build of a program or library: its objects, what it is, and link options for both
// linkers ("--long-plt" only for tov_link: ld.lld's entries have one form).
struct Build {
  const char *name;
  std::vector<std::string> objects;
  Kind kind;
  std::vector<std::string> options = {};
};

// The link inputs in command-line order (crt files, objects, libraries given before the
// system ones, system libraries).
std::vector<std::string> inputs(const Build &build, bool cxx,
                                const std::vector<std::string> &libraries = {}) {
  const bool pic = build.kind != Kind::executable;
  std::vector<std::string> in;
  if (build.kind != Kind::shared) in.push_back(kLib + (pic ? "/Scrt1.o" : "/crt1.o"));
  in.insert(in.end(), {kLib + "/crti.o", kGcc + (pic ? "/crtbeginS.o" : "/crtbegin.o")});
  in.insert(in.end(), build.objects.begin(), build.objects.end());
  in.insert(in.end(), libraries.begin(), libraries.end());
  if (cxx) in.push_back(kLib + "/libstdc++.so.6");
  in.push_back(kSlib + "/libm.so.6");
  // The run-time helpers (__aeabi_uidiv, __aeabi_l2d, ...): shared for C++, static for C.
  in.push_back(cxx ? kSlib + "/libgcc_s.so.1" : kGcc + "/libgcc.a");
  in.insert(in.end(),
            {kSlib + "/libc.so.6", kLib + "/libc_nonshared.a", kSlib + "/ld-linux-armhf.so.3",
             kGcc + (pic ? "/crtendS.o" : "/crtend.o"), kLib + "/crtn.o"});
  return in;
}

// The options and inputs of one link (TARGET2 is GOT_PREL as on Linux); `soname` for a
// library.
std::vector<std::string> link_args(const Build &build, bool cxx, const std::string &out,
                                   const std::vector<std::string> &libraries = {},
                                   const std::string &soname = "", bool for_lld = false) {
  std::vector<std::string> args{"--target2=got-rel"};
  for (const std::string &option : build.options)
    if (!for_lld || option != "--long-plt") args.push_back(option);
  if (build.kind == Kind::pie) args.push_back("-pie");
  if (build.kind == Kind::shared)
    args.insert(args.end(), {"-shared", "-soname", soname});
  else
    args.insert(args.end(), {"--dynamic-linker", "/lib/ld-linux-armhf.so.3"});
  args.insert(args.end(), {"-o", out});
  const std::vector<std::string> in = inputs(build, cxx, libraries);
  args.insert(args.end(), in.begin(), in.end());
  return args;
}

testrun::Result tov_link(const std::vector<std::string> &args) {
  std::vector<std::string> all{"--target", "elf32-littlearm"};
  all.insert(all.end(), args.begin(), args.end());
  return testrun::run(TOV_LINK_PATH, all);
}

testrun::Result lld_link(const std::vector<std::string> &args) { return testrun::run(kLld, args); }

// Runs an ARM program under qemu; `library_dir` is searched before the sysroot's.
testrun::Result run_arm(const std::string &program, const std::vector<std::string> &args,
                        const std::string &home, const std::string &library_dir = "") {
  testrun::Options options;
  options.env.push_back("QEMU_LD_PREFIX=" + kSysroot);
  options.env.push_back("LD_LIBRARY_PATH=" + (library_dir.empty() ? "" : library_dir + ":") +
                        kSlib + ":" + kLib);
  options.env.push_back("HOME=" + home);  // no start-up file of the user's
  options.timeout_seconds = 120;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return testrun::run(kQemu, all, options);
}

// One run of a program: its arguments and the output and exit status its source gives.
struct ProgramRun {
  std::vector<std::string> args;
  std::string expected_out;
  int expected_status;
};

// Runs `program` (with `library_dir` first in the search path) for each row: it must
// print what the row says; when `reference` is given, also what that program prints,
// with its exit status and messages.
void run_rows(const std::string &program, const std::string &reference, const std::string &home,
              const std::vector<ProgramRun> &runs, const std::string &library_dir = "",
              const std::string &reference_library_dir = "") {
  for (const ProgramRun &run : runs) {
    SCOPED_TRACE(run.args.empty() ? std::string("no arguments") : run.args.back());
    const testrun::Result got = run_arm(program, run.args, home, library_dir);
    EXPECT_EQ(got.out, run.expected_out) << got.err;
    EXPECT_EQ(got.status, run.expected_status) << got.err;
    if (reference.empty()) continue;
    const testrun::Result want = run_arm(reference, run.args, home, reference_library_dir);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.err, want.err);
  }
}

// Links every build with both linkers and runs ours and ld.lld's with each row.
void link_and_run(const char *test, const std::vector<Build> &builds, bool cxx,
                  const std::vector<ProgramRun> &runs) {
  for (const Build &build : builds) {
    SCOPED_TRACE(build.name);
    const std::string dir = testrun::scratch_dir(std::string(test) + "-" + build.name);
    const std::string ours = dir + "/ours", theirs = dir + "/lld";
    const testrun::Result linked = tov_link(link_args(build, cxx, ours));
    ASSERT_EQ(linked.status, 0) << linked.err;
    if (have_lld()) {
      const testrun::Result r = lld_link(link_args(build, cxx, theirs, {}, "", true));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    if (have_qemu()) run_rows(ours, have_lld() ? theirs : "", dir, runs);
  }
}

// A C++ library made by one linker throws through its own frames into a program (dynamic
// executable or PIE) made by the other, which catches the exception: every pairing of
// tov_link's and ld.lld's links runs the same.
TEST(ArmDynRun, CxxExceptionCrossesALibraryLinkedByEitherLinker) {
  if (!have_sysroot()) GTEST_SKIP() << "no armhf sysroot in " << kSysroot;
  const std::string fixtures = DYNRUN_FIXTURES;
  if (!exists(fixtures + "/cxxlib-arm.o")) GTEST_SKIP() << "no libstdc++ headers in " << kSysroot;
  if (!have_lld()) GTEST_SKIP() << "no ld.lld to link the other half";
  // lookup(1) is "one".size() + 1; argc + 4 is past the two names.
  const std::vector<ProgramRun> runs{{{}, "4\ncaught no name 5\n", 4}};
  for (const std::string mode : {"arm", "thumb"}) {
    SCOPED_TRACE(mode);
    const std::string dir = testrun::scratch_dir("arm-dynrun-cxxlib-" + mode);
    const std::string ours = dir + "/ours", theirs = dir + "/lld";
    testrun::run("/bin/mkdir", {"-p", ours, theirs});
    const Build lib{"lib", {fixtures + "/cxxlib-" + mode + ".o"}, Kind::shared};
    testrun::Result r = tov_link(link_args(lib, true, ours + "/libcxxlib.so", {}, "libcxxlib.so"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = lld_link(link_args(lib, true, theirs + "/libcxxlib.so", {}, "libcxxlib.so"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const bool pie : {false, true}) {
      SCOPED_TRACE(pie ? "pie" : "executable");
      const Build exe{"use",
                      {fixtures + "/cxxuse-" + mode + (pie ? "-pie.o" : ".o")},
                      pie ? Kind::pie : Kind::executable};
      r = tov_link(link_args(exe, true, ours + "/use", {ours + "/libcxxlib.so"}));
      ASSERT_EQ(r.status, 0) << r.err;
      r = lld_link(link_args(exe, true, theirs + "/use", {theirs + "/libcxxlib.so"}));
      ASSERT_EQ(r.status, 0) << r.err;
      if (!have_qemu()) continue;
      const std::string lld_use = theirs + "/use";
      run_rows(ours + "/use", lld_use, dir, runs, theirs, theirs);
      run_rows(lld_use, lld_use, dir, runs, ours, theirs);
      run_rows(ours + "/use", lld_use, dir, runs, ours, theirs);
    }
  }
}

const char kNoSqlite[] =
    "no sqlite amalgamation: bench/armlink/fetch-sqlite.sh fetches it into "
    "build/sqlite-amalgamation; configure again afterwards";

// The sqlite3 shell on an in-memory database: a table, rows, an aggregate per group and
// printf-formatted output; and a statement on a missing table, which fails.
std::vector<ProgramRun> sqlite_runs() {
  const std::string sql =
      "create table t(name text, n integer);"
      "insert into t values ('a', 1), ('b', 2), ('a', 39), ('c', -7), ('b', 5);"
      "select name, count(*), sum(n), printf('%6.2f|%x', avg(n), sum(n) * 16) from t"
      " group by name order by name;"
      "select printf('%s has %d rows', 't', count(*)), total(n) / 2 from t;";
  return {{{":memory:", sql},
           "a|2|40| 20.00|280\nb|2|7|  3.50|70\nc|1|-7| -7.00|ffffffffffffff90\n"
           "t has 5 rows|20.0\n",
           0},
          {{":memory:", "select * from missing;"}, "", 1}};
}

TEST(ArmDynRun, CxxProgramWithExceptionsAndIostreamsRunsLikeLldsLink) {
  if (!have_sysroot()) GTEST_SKIP() << "no armhf sysroot in " << kSysroot;
  const std::string fixtures = DYNRUN_FIXTURES;
  if (!exists(fixtures + "/cxx-arm.o")) GTEST_SKIP() << "no libstdc++ headers in " << kSysroot;
  if (!have_qemu()) std::cout << "no qemu-arm-static: the programs are linked, not run\n";
  auto object = [&](const char *name) { return std::vector<std::string>{fixtures + "/" + name}; };
  const std::vector<Build> builds{{"arm", object("cxx-arm.o"), Kind::executable},
                                  {"thumb", object("cxx-thumb.o"), Kind::executable},
                                  {"arm-pie", object("cxx-arm-pie.o"), Kind::pie},
                                  {"thumb-pie", object("cxx-thumb-pie.o"), Kind::pie}};
  // The squares 1..25, outer(v, 1) + outer(v, 3) = (4 + 5) + (16 + 5); index 5 + argc is
  // past the end, and main returns the code 7 plus the vector's size.
  link_and_run("arm-dynrun-cxx", builds, true,
               {{{}, "squares 1,4,9,16,25, sum of two 30\ncaught index 6 of 5 code 7\n", 12},
                {{"x"}, "squares 1,4,9,16,25, sum of two 30\ncaught index 7 of 5 code 7\n", 12}});
}

// The sqlite3 shell linked with sqlite3.o as a dynamic executable and as a PIE, also bound
// at load time ("-z now") and with long PLT entries.
TEST(ArmDynRun, SqliteShellRunsLikeLldsLink) {
  if (!have_sysroot()) GTEST_SKIP() << "no armhf sysroot in " << kSysroot;
  const std::string objects = SQLITE_OBJECTS;
  if (objects.empty() || !exists(objects + "/sqlite3-arm.o")) GTEST_SKIP() << kNoSqlite;
  if (!have_qemu()) std::cout << "no qemu-arm-static: the programs are linked, not run\n";
  auto pair = [&](const std::string &suffix) {
    return std::vector<std::string>{objects + "/sqlite3-" + suffix + ".o",
                                    objects + "/shell-" + suffix + ".o"};
  };
  const std::vector<Build> builds{{"arm", pair("arm"), Kind::executable},
                                  {"thumb", pair("thumb"), Kind::executable},
                                  {"arm-pie", pair("arm-pie"), Kind::pie},
                                  {"thumb-pie", pair("thumb-pie"), Kind::pie},
                                  {"arm-now", pair("arm"), Kind::executable, {"-z", "now"}},
                                  {"thumb-pie-long", pair("thumb-pie"), Kind::pie, {"--long-plt"}}};
  link_and_run("arm-dynrun-sqlite", builds, false, sqlite_runs());
}

// libsqlite3.so linked from -fPIC objects and the shell linked against it, each by
// tov_link and by ld.lld: every pairing of executable and library runs the same.
TEST(ArmDynRun, SqliteLibraryAndShellPairWithLldsLinks) {
  if (!have_sysroot()) GTEST_SKIP() << "no armhf sysroot in " << kSysroot;
  const std::string objects = SQLITE_OBJECTS;
  if (objects.empty() || !exists(objects + "/sqlite3-arm-pic.o")) GTEST_SKIP() << kNoSqlite;
  if (!have_lld()) GTEST_SKIP() << "no ld.lld to link the other half";
  for (const char *mode : {"arm", "thumb"}) {
    SCOPED_TRACE(mode);
    const std::string dir = testrun::scratch_dir(std::string("arm-dynrun-sqlite-so-") + mode);
    const std::string ours = dir + "/ours", theirs = dir + "/lld";
    testrun::run("/bin/mkdir", {"-p", ours, theirs});
    const Build lib{"lib", {objects + "/sqlite3-" + mode + "-pic.o"}, Kind::shared};
    const std::string so = "/libsqlite3.so.0";
    testrun::Result r = tov_link(link_args(lib, false, ours + so, {}, "libsqlite3.so.0"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = lld_link(link_args(lib, false, theirs + so, {}, "libsqlite3.so.0"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const bool pie : {false, true}) {
      SCOPED_TRACE(pie ? "pie" : "executable");
      const std::string shell = std::string("/shell-") + mode + (pie ? "-pie.o" : ".o");
      const Build exe{"shell", {objects + shell}, pie ? Kind::pie : Kind::executable};
      r = tov_link(link_args(exe, false, ours + "/shell", {ours + so}));
      ASSERT_EQ(r.status, 0) << r.err;
      r = lld_link(link_args(exe, false, theirs + "/shell", {theirs + so}));
      ASSERT_EQ(r.status, 0) << r.err;
      if (!have_qemu()) continue;
      // Our shell with ld.lld's library, ld.lld's shell with ours, and ours with ours,
      // each beside ld.lld's pair.
      const std::string lld_shell = theirs + "/shell";
      run_rows(ours + "/shell", lld_shell, dir, sqlite_runs(), theirs, theirs);
      run_rows(lld_shell, lld_shell, dir, sqlite_runs(), ours, theirs);
      run_rows(ours + "/shell", lld_shell, dir, sqlite_runs(), ours, theirs);
    }
  }
}

}  // namespace
