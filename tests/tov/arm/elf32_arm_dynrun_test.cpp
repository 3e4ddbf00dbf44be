// Whole programs linked by tov_link against the armhf system libraries, as dynamic
// executables and as PIEs, from ARM and from Thumb code: a C++ program with iostreams,
// strings, vectors and an exception thrown through two frames (libstdc++, libm, libgcc_s,
// libc), and the sqlite3 shell (libc, libm) when its amalgamation has been fetched.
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

// One build of a program: its objects and whether it is a PIE.
struct Build {
  const char *name;
  std::vector<std::string> objects;
  bool pie;
};

// The link inputs in command-line order (crt files, objects, system libraries).
std::vector<std::string> inputs(const Build &build, bool cxx) {
  std::vector<std::string> in{kLib + (build.pie ? "/Scrt1.o" : "/crt1.o"), kLib + "/crti.o",
                              kGcc + (build.pie ? "/crtbeginS.o" : "/crtbegin.o")};
  in.insert(in.end(), build.objects.begin(), build.objects.end());
  if (cxx) in.push_back(kLib + "/libstdc++.so.6");
  in.push_back(kSlib + "/libm.so.6");
  // The run-time helpers (__aeabi_uidiv, __aeabi_l2d, ...): shared for C++, static for C.
  in.push_back(cxx ? kSlib + "/libgcc_s.so.1" : kGcc + "/libgcc.a");
  in.insert(in.end(),
            {kSlib + "/libc.so.6", kLib + "/libc_nonshared.a", kSlib + "/ld-linux-armhf.so.3",
             kGcc + (build.pie ? "/crtendS.o" : "/crtend.o"), kLib + "/crtn.o"});
  return in;
}

std::vector<std::string> common_options(const Build &build, const std::string &out) {
  std::vector<std::string> args;
  if (build.pie) args.push_back("-pie");
  args.insert(args.end(), {"--dynamic-linker", "/lib/ld-linux-armhf.so.3", "-o", out});
  return args;
}

// Links `build` with tov_link into `out`; TARGET2 is GOT_PREL as on Linux.
testrun::Result tov_link(const Build &build, bool cxx, const std::string &out) {
  std::vector<std::string> args{"--target", "elf32-littlearm", "--target2=got-rel"};
  const std::vector<std::string> options = common_options(build, out);
  args.insert(args.end(), options.begin(), options.end());
  const std::vector<std::string> in = inputs(build, cxx);
  args.insert(args.end(), in.begin(), in.end());
  return testrun::run(TOV_LINK_PATH, args);
}

testrun::Result lld_link(const Build &build, bool cxx, const std::string &out) {
  std::vector<std::string> args{"--target2=got-rel"};
  const std::vector<std::string> options = common_options(build, out);
  args.insert(args.end(), options.begin(), options.end());
  const std::vector<std::string> in = inputs(build, cxx);
  args.insert(args.end(), in.begin(), in.end());
  return testrun::run(kLld, args);
}

testrun::Result run_arm(const std::string &program, const std::vector<std::string> &args,
                        const std::string &home) {
  testrun::Options options;
  options.env.push_back("QEMU_LD_PREFIX=" + kSysroot);
  options.env.push_back("LD_LIBRARY_PATH=" + kSlib + ":" + kLib);
  options.env.push_back("HOME=" + home);  // no start-up file of the user's
  options.timeout_seconds = 120;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return testrun::run(kQemu, all, options);
}

// Links every build with both linkers and runs each program with each argument list:
// ours must print `expected` (when given) and what ld.lld's prints, with its status.
struct Run {
  std::vector<std::string> args;
  std::string expected_out;
  int expected_status;
};

void link_and_run(const char *test, const std::vector<Build> &builds, bool cxx,
                  const std::vector<Run> &runs) {
  for (const Build &build : builds) {
    SCOPED_TRACE(build.name);
    const std::string dir = testrun::scratch_dir(std::string(test) + "-" + build.name);
    const std::string ours = dir + "/ours", theirs = dir + "/lld";
    const testrun::Result linked = tov_link(build, cxx, ours);
    ASSERT_EQ(linked.status, 0) << linked.err;
    const bool with_lld = have_lld();
    if (with_lld) {
      const testrun::Result r = lld_link(build, cxx, theirs);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    if (!have_qemu()) continue;
    for (const Run &run : runs) {
      SCOPED_TRACE(run.args.empty() ? std::string("no arguments") : run.args.back());
      const testrun::Result got = run_arm(ours, run.args, dir);
      EXPECT_EQ(got.out, run.expected_out) << got.err;
      EXPECT_EQ(got.status, run.expected_status) << got.err;
      if (!with_lld) continue;
      const testrun::Result want = run_arm(theirs, run.args, dir);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.err, want.err);
    }
  }
}

TEST(ArmDynRun, CxxProgramWithExceptionsAndIostreamsRunsLikeLldsLink) {
  if (!have_sysroot()) GTEST_SKIP() << "no armhf sysroot in " << kSysroot;
  const std::string fixtures = DYNRUN_FIXTURES;
  if (!exists(fixtures + "/cxx-arm.o")) GTEST_SKIP() << "no libstdc++ headers in " << kSysroot;
  if (!have_qemu()) std::cout << "no qemu-arm-static: the programs are linked, not run\n";
  auto object = [&](const char *name) { return std::vector<std::string>{fixtures + "/" + name}; };
  const std::vector<Build> builds{{"arm", object("cxx-arm.o"), false},
                                  {"thumb", object("cxx-thumb.o"), false},
                                  {"arm-pie", object("cxx-arm-pie.o"), true},
                                  {"thumb-pie", object("cxx-thumb-pie.o"), true}};
  // The squares 1..25, outer(v, 1) + outer(v, 3) = (4 + 5) + (16 + 5); index 5 + argc is
  // past the end, and main returns the code 7 plus the vector's size.
  link_and_run("arm-dynrun-cxx", builds, true,
               {{{}, "squares 1,4,9,16,25, sum of two 30\ncaught index 6 of 5 code 7\n", 12},
                {{"x"}, "squares 1,4,9,16,25, sum of two 30\ncaught index 7 of 5 code 7\n", 12}});
}

// The sqlite3 shell on an in-memory database: a table, rows, an aggregate per group and
// printf-formatted output; and a statement on a missing table, which fails.
TEST(ArmDynRun, SqliteShellRunsLikeLldsLink) {
  if (!have_sysroot()) GTEST_SKIP() << "no armhf sysroot in " << kSysroot;
  const std::string objects = SQLITE_OBJECTS;
  if (objects.empty() || !exists(objects + "/sqlite3-arm.o"))
    GTEST_SKIP() << "no sqlite amalgamation: bench/armlink/fetch-sqlite.sh fetches it into "
                    "build/sqlite-amalgamation; configure again afterwards";
  if (!have_qemu()) std::cout << "no qemu-arm-static: the programs are linked, not run\n";
  auto pair = [&](const std::string &suffix) {
    return std::vector<std::string>{objects + "/sqlite3-" + suffix + ".o",
                                    objects + "/shell-" + suffix + ".o"};
  };
  const std::vector<Build> builds{{"arm", pair("arm"), false},
                                  {"thumb", pair("thumb"), false},
                                  {"arm-pie", pair("arm-pie"), true},
                                  {"thumb-pie", pair("thumb-pie"), true}};
  const std::string sql =
      "create table t(name text, n integer);"
      "insert into t values ('a', 1), ('b', 2), ('a', 39), ('c', -7), ('b', 5);"
      "select name, count(*), sum(n), printf('%6.2f|%x', avg(n), sum(n) * 16) from t"
      " group by name order by name;"
      "select printf('%s has %d rows', 't', count(*)), total(n) / 2 from t;";
  link_and_run("arm-dynrun-sqlite", builds, false,
               {{{":memory:", sql},
                 "a|2|40| 20.00|280\nb|2|7|  3.50|70\nc|1|-7| -7.00|ffffffffffffff90\n"
                 "t has 5 rows|20.0\n",
                 0},
                {{":memory:", "select * from missing;"}, "", 1}});
}

}  // namespace
