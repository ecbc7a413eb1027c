// Black-box tests of install --complete-manifest: a build's make install as
// an ordinary user, completed, archived and unpacked, against the same make
// install run by root; the rules by which install's lines and the tree
// meet; manifests and trees it refuses; and a tree swapped under it.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file-digest.h"
#include "manifest-fixture.h"
#include "run-program.h"
#include "test-files.h"

namespace {

const char bsdtar[] = "/usr/bin/bsdtar";
const char make_program[] = "/usr/bin/make";

// What a tree holds at one name, as a package would put it in place.
struct TreeEntry {
  mode_t mode; // type and permission bits
  uid_t uid;
  gid_t gid;
  std::string link;     // a symbolic link's target
  std::string contents; // a regular file's
  std::string first;    // the first name (in walk order) of its inode
};

// Every name below ROOT ("usr/bin/x"), not following links.
void list_tree(const std::string &root, const std::string &rel,
               std::map<std::string, TreeEntry> *tree,
               std::map<std::pair<dev_t, ino_t>, std::string> *inodes) {
  for (const std::string &name : directory_entries(root + "/" + rel)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + r;
    struct stat st = link_status(path);
    TreeEntry e{st.st_mode, st.st_uid, st.st_gid, "", "", r};
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      e.link = std::string(target, n > 0 ? n : 0);
    } else if (S_ISREG(st.st_mode)) {
      e.contents = contents_of(path);
      auto key = std::make_pair(st.st_dev, st.st_ino);
      if (inodes->count(key))
        e.first = (*inodes)[key];
      else
        (*inodes)[key] = r;
    }
    (*tree)[r] = e;
    if (S_ISDIR(st.st_mode))
      list_tree(root, r, tree, inodes);
  }
}

std::map<std::string, TreeEntry> tree_of(const std::string &root) {
  std::map<std::string, TreeEntry> tree;
  std::map<std::pair<dev_t, ino_t>, std::string> inodes;
  list_tree(root, "", &tree, &inodes);
  return tree;
}

// The lines of the manifest TEXT after its signature, by name as written.
std::map<std::string, std::string> lines_of(const std::string &text) {
  std::map<std::string, std::string> lines;
  EXPECT_EQ(text.rfind("#mtree\n", 0), 0u) << text;
  size_t start = text.find('\n') + 1;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    lines[line.substr(0, line.find(' '))] = line;
    start = end + 1;
  }
  return lines;
}

// LINE without its time= and sha256digest= words, which the tests check
// apart.
std::string without_time(const std::string &line) {
  std::string out;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos)
      end = line.size();
    std::string word = line.substr(start, end - start);
    if (word.rfind("time=", 0) != 0 && word.rfind("sha256digest=", 0) != 0)
      out += (out.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out;
}

class CompleteManifest : public ManifestTest {
protected:
  // Runs the make install of the Makefile in BUILD (uid 65534's, with its
  // files) with MAKE_ARGS twice: as the packager does, by uid 65534 into a
  // staging directory, and by root into a directory of its own, whose tree
  // *ROOT_TREE receives; completes the first and archives it with bsdtar;
  // then checks that
  // the archive, unpacked by root, is that tree entry by entry.  *LISTING
  // receives bsdtar's listing of the archive.
  void expect_package_is_root_install(
      const std::string &build, const std::vector<std::string> &make_args,
      std::string *listing, std::map<std::string, TreeEntry> *root_tree) {
    std::string install = copy_for_other_users(program_path("install"));
    RunOptions in_build = here;
    in_build.cwd = build;
    // The packager's make install, as uid 65534.
    RunOptions nobody = in_build;
    nobody.as_nobody = true;
    const std::string stage = build + "/stage";
    const std::string manifest = build + "/stage.mtree";
    std::vector<std::string> packager_args = {"make", "-s"};
    packager_args.insert(packager_args.end(), make_args.begin(),
                         make_args.end());
    packager_args.push_back("DESTDIR=" + stage);
    packager_args.push_back("INSTALL=" + install +
                            " --unprivileged --manifest=" + manifest +
                            " --destdir=" + stage);
    RunResult r = run_program(make_program, packager_args, nobody);
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    // Root's own make install of the same Makefile, after the packager's,
    // which made what the install target needs as uid 65534.
    std::vector<std::string> root_args = {"make", "-s"};
    root_args.insert(root_args.end(), make_args.begin(), make_args.end());
    root_args.push_back("INSTALL=" + install);
    root_args.push_back("DESTDIR=" + at("root-stage"));
    r = run_program(make_program, root_args, in_build);
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;

    // The packager's manifest completed and archived, as uid 65534.
    r = run(
        {"--complete-manifest", "--manifest=" + manifest, "--destdir=" + stage},
        nobody, install);
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    const std::string package = build + "/package.tar";
    r = run_program(bsdtar,
                    {"bsdtar", "-cf", package, "-C", stage, "@" + manifest},
                    nobody);
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;

    // Listed, the package names the owners of the system it is for, and
    // never the builder.
    r = run_program(bsdtar, {"bsdtar", "-tvf", package});
    ASSERT_EQ(r.status, 0) << r.err;
    *listing = r.out;
    EXPECT_EQ(r.out.find("65534"), std::string::npos) << r.out;

    make_directory(at("unpacked"), 0755);
    r = run_program(bsdtar, {"bsdtar", "-xpf", package, "-C", at("unpacked")});
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    *root_tree = tree_of(at("root-stage"));
    const auto &wanted = *root_tree;
    auto got = tree_of(at("unpacked"));
    for (const auto &[name, w] : wanted) {
      ASSERT_EQ(got.count(name), 1u) << name << " is missing from the package";
      const TreeEntry &g = got[name];
      EXPECT_EQ(g.mode & S_IFMT, w.mode & S_IFMT) << name;
      if (!S_ISLNK(w.mode)) { // a link's mode is not its own
        EXPECT_EQ(g.mode & 07777, w.mode & 07777) << name;
      }
      EXPECT_EQ(g.uid, w.uid) << name;
      EXPECT_EQ(g.gid, w.gid) << name;
      EXPECT_EQ(g.link, w.link) << name;
      EXPECT_EQ(g.contents, w.contents) << name;
      EXPECT_EQ(g.first, w.first) << name << ": another file's hard link";
    }
    for (const auto &[name, g] : got)
      EXPECT_EQ(wanted.count(name), 1u) << name << " is not root's install";
  }
};

// The fixture's make install run by uid 65534 into a staging directory,
// completed, archived by bsdtar and unpacked by root gives every entry the
// type, owner, group, mode, link, contents and hard links that the same
// make install run by root gives.
TEST_F(CompleteManifest, PackageOfAnOrdinaryUsersMakeInstallIsRootsInstall) {
  SKIP_WITHOUT_DIGESTS();
  if (!running_as_root())
    GTEST_SKIP() << "the root install to compare with, and the run as uid "
                    "65534, need root";
  if (access(bsdtar, X_OK) != 0 || access(make_program, X_OK) != 0)
    GTEST_SKIP() << "bsdtar (libarchive-tools) or make is not installed";
  if (getpwnam("games") == nullptr || getgrnam("games") == nullptr)
    GTEST_SKIP() << "this system has no user and group games";
  const std::string fixture = FENWOOD_PACKAGING_FIXTURE;
  const std::string build = at("build");
  make_directory(build, 0755);
  for (const char *name : {"Makefile", "demo", "README", "libdemo.a"})
    write_file(build + "/" + name, contents_of(fixture + "/" + name), 0644);
  ASSERT_EQ(chown(build.c_str(), 65534, 65534), 0);

  std::string listing;
  std::map<std::string, TreeEntry> wanted;
  expect_package_is_root_install(build, {"install"}, &listing, &wanted);
  if (HasFatalFailure())
    return;
  ASSERT_GE(wanted.size(), 18u);
  // Listed, the package names the owners of the system it is for.
  expect_listed(listing,
                {{"./usr/bin/demo-hiscore", "-rwxr-sr-x", "games", "games"},
                 {"./usr/libexec/demo/helper", "-rwsr-xr-x", "0", "0"},
                 {"./var/games/demo/", "drwxrwxr-x", "games", "games"},
                 {"./usr/bin/demo-link -> demo", "lrwxrwxrwx", "0", "0"}});

  // What the test relies on: each kind the Makefile makes is there.
  EXPECT_TRUE(S_ISLNK(wanted["usr/bin/demo-link"].mode));
  // The link sorts before the name install made: the archive holds the
  // file under it, and with it the owner install recorded.
  EXPECT_EQ(wanted["usr/bin/demo-score"].first, "usr/bin/demo-hiscore");
  EXPECT_EQ(wanted["usr/bin/demo"].mode & 07777, 04755u);
  EXPECT_EQ(wanted["usr/lib/libdemo.a"].mode & 07777, 0644u);
  EXPECT_TRUE(S_ISDIR(wanted["usr/share/demo/modules"].mode));
}

// A real project's Makefile, as the system ships it with its sources: the
// install target of git's subtree command (a directory made with -d, a
// program installed into it).
TEST_F(CompleteManifest, PackageOfARealProjectsMakeInstallIsRootsInstall) {
  SKIP_WITHOUT_DIGESTS();
  const std::string project = "/usr/share/doc/git/contrib/subtree";
  if (!running_as_root())
    GTEST_SKIP() << "the root install to compare with, and the run as uid "
                    "65534, need root";
  if (access(bsdtar, X_OK) != 0 || access(make_program, X_OK) != 0)
    GTEST_SKIP() << "bsdtar (libarchive-tools) or make is not installed";
  if (access((project + "/Makefile").c_str(), R_OK) != 0)
    GTEST_SKIP() << project << "/Makefile is not installed (package git)";
  // Where its Makefile looks for the rest of the tree, two levels up.
  const std::string build = at("build");
  const std::string sub = build + "/contrib/subtree";
  for (const std::string &dir : {build, build + "/contrib", sub})
    make_directory(dir, 0755);
  for (const char *name : {"Makefile", "git-subtree.sh"})
    write_file(sub + "/" + name, contents_of(project + "/" + name), 0644);
  for (const std::string &dir : {build, build + "/contrib", sub})
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);

  std::string listing;
  std::map<std::string, TreeEntry> wanted;
  expect_package_is_root_install(sub, {"install", "prefix=/usr"}, &listing,
                                 &wanted);
  if (HasFatalFailure())
    return;
  expect_listed(listing, {{"./usr/libexec/git-core/git-subtree", "-rwxr-xr-x",
                           "0", "0"}});
  EXPECT_TRUE(S_ISREG(wanted["usr/libexec/git-core/git-subtree"].mode));
}

// How install's lines and the tree meet, on a tree made by hand and lines
// written as install's runs write them.
TEST_F(CompleteManifest, TakesTheTreeAndTheOwnersInstallRecorded) {
  SKIP_WITHOUT_DIGESTS();
  const std::string st = at("st");
  for (const char *dir : {"st", "st/bin", "st/etc", "st/empty"})
    make_directory(at(dir), 0755);
  write_file(st + "/bin/prog", "prog\n", 0755);
  write_file(st + "/bin/again", "again\n", 0750);
  write_file(st + "/bin/plain", "plain\n", 0644);
  write_file(st + "/etc/conf", "conf\n", 0600);
  ASSERT_EQ(chmod((st + "/bin/prog").c_str(), 04711), 0); // after install
  ASSERT_EQ(link((st + "/bin/prog").c_str(), (st + "/bin/prog-hard").c_str()),
            0);
  ASSERT_EQ(symlink("prog", (st + "/bin/was-a-file").c_str()), 0);
  ASSERT_EQ(symlink("../odd target", (st + "/bin/a b").c_str()), 0);
  const std::string old_lines =
      "#mtree\n"
      ". type=dir mode=0755 time=1.000000000\n"
      "./bin type=dir mode=0755 time=1.000000000\n"
      "./bin/prog type=file mode=0755 uname=games gname=games size=5 "
      "time=1.000000000\n"
      "./bin/again type=file mode=0755 uid=7 size=6 time=1.000000000\n"
      // A later run's line for the same name wins.
      "./bin/again type=file mode=0750 uid=8 gid=9 size=6 time=2.000000000\n"
      "./bin/was-a-file type=file mode=0644 uname=games size=1 "
      "time=1.000000000\n"
      "./etc type=dir mode=0755 uname=root gname=adm time=1.000000000\n"
      "./gone type=file mode=0644 uname=games size=1 time=1.000000000\n";
  write_file(at("m"), old_lines, 0644);
  RunResult r = run({"--complete-manifest", "--manifest=m", "--destdir=st"});
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stat_of(at("m")).st_mode & 07777, 0600u);
  std::map<std::string, std::string> lines = lines_of(contents_of(at("m")));
  const std::map<std::string, std::string> wanted = {
      {"./bin", "./bin type=dir mode=0755 uid=0 gid=0"},
      {"./bin/prog", "./bin/prog type=file mode=4711 uname=games "
                     "gname=games size=5"},
      {"./bin/prog-hard", "./bin/prog-hard type=file mode=4711 uname=games "
                          "gname=games size=5"},
      {"./bin/again", "./bin/again type=file mode=0750 uid=8 gid=9 size=6"},
      {"./bin/plain", "./bin/plain type=file mode=0644 uid=0 gid=0 "
                      "size=6"},
      {"./bin/was-a-file", "./bin/was-a-file type=link mode=0777 link=prog "
                           "uid=0 gid=0"},
      {"./bin/a\\040b", "./bin/a\\040b type=link mode=0777 "
                        "link=../odd\\040target uid=0 gid=0"},
      {"./etc", "./etc type=dir mode=0755 uname=root gname=adm"},
      {"./etc/conf", "./etc/conf type=file mode=0600 uid=0 gid=0 "
                     "size=5"},
      {"./empty", "./empty type=dir mode=0755 uid=0 gid=0"},
  };
  EXPECT_EQ(lines.size(), wanted.size());
  for (const auto &[name, line] : wanted) {
    ASSERT_EQ(lines.count(name), 1u) << name;
    EXPECT_EQ(without_time(lines[name]), line) << name;
  }
  // Times and digests are the tree's.
  struct stat prog = stat_of(st + "/bin/prog");
  char time_word[64];
  snprintf(time_word, sizeof time_word, " time=%lld.%09ld ",
           static_cast<long long>(prog.st_mtim.tv_sec), prog.st_mtim.tv_nsec);
  EXPECT_NE(lines["./bin/prog"].find(time_word), std::string::npos)
      << lines["./bin/prog"];
  EXPECT_NE(lines["./bin/prog"].find(
                " sha256digest=" + digest_of(st + "/bin/prog") + ""),
            std::string::npos)
      << lines["./bin/prog"];

  // Run again over its own output, it writes the same.
  std::string first = contents_of(at("m"));
  r = run({"--complete-manifest", "--manifest=m", "--destdir=st"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(contents_of(at("m")), first);
}

// The set-group-ID bit that install's line asks for and the kernel took
// from a builder outside the file's group comes back; the one a builder in
// the group took away itself stays away.
TEST_F(CompleteManifest, GivesBackTheSetGroupIdBitTheKernelWithheld) {
  SKIP_WITHOUT_DIGESTS();
  if (!running_as_root())
    GTEST_SKIP() << "a file of a group uid 65534 is not in needs root";
  const struct group *games = getgrnam("games");
  if (games == nullptr)
    GTEST_SKIP() << "this system has no group games";
  const std::string st = at("st");
  ASSERT_EQ(chown(scratch.path.c_str(), 65534, 65534), 0);
  make_directory(st, 0755);
  ASSERT_EQ(chown(st.c_str(), 65534, 65534), 0);
  write_file(st + "/withheld", "w\n", 0755);
  write_file(st + "/removed", "r\n", 0755);
  ASSERT_EQ(chown((st + "/withheld").c_str(), 65534, games->gr_gid), 0);
  ASSERT_EQ(chown((st + "/removed").c_str(), 65534, 65534), 0);
  RunOptions nobody = here;
  nobody.as_nobody = true;
  std::string install = copy_for_other_users(program_path("install"));
  write_file(at("m"),
             "#mtree\n"
             "./withheld type=file mode=2755 uname=root gname=games size=2 "
             "time=1.000000000\n"
             "./removed type=file mode=2755 uname=root gname=nogroup size=2 "
             "time=1.000000000\n",
             0600);
  ASSERT_EQ(chown(at("m").c_str(), 65534, 65534), 0);
  RunResult r = run({"--complete-manifest", "--manifest=m", "--destdir=st"},
                    nobody, install);
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  auto lines = lines_of(contents_of(at("m")));
  EXPECT_EQ(without_time(lines["./withheld"]),
            "./withheld type=file mode=2755 uname=root gname=games size=2");
  EXPECT_EQ(without_time(lines["./removed"]),
            "./removed type=file mode=0755 uname=root gname=nogroup size=2");
  // Root could have set it: a root run gives back nothing.
  write_file(at("root.mtree"),
             "#mtree\n"
             "./withheld type=file mode=2755 uname=root gname=games size=2 "
             "time=1.000000000\n",
             0600);
  r = run({"--complete-manifest", "--manifest=root.mtree", "--destdir=st"});
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(without_time(lines_of(contents_of(at("root.mtree")))["./withheld"]),
            "./withheld type=file mode=0755 uname=root gname=games size=2");
}

// What cannot be completed stops the run with one diagnostic, before the
// manifest is touched; nothing waits for a writer or a lock.
TEST_F(CompleteManifest, RefusesWhatItCannotCompleteAndKeepsTheManifest) {
  SKIP_WITHOUT_DIGESTS();
  const char try_help[] = "Try `install --help' for more information.\n";
  const std::string good = "#mtree\n./f type=file mode=0644 size=2 "
                           "time=1.000000000\n";
  struct Case {
    const char *what;
    std::string manifest_text; // written to m unless empty
    std::vector<std::string> args;
    std::string err;
    bool root_only = false;
  } cases[] = {
      {"a line of another kind",
       good + "/set type=file\n",
       {"--manifest=m", "--destdir=st"},
       "install: manifest `m', line 3: not an entry of a staging "
       "directory\n"},
      {"an absolute name",
       good + "/abs type=file\n",
       {"--manifest=m", "--destdir=st"},
       "install: manifest `m', line 3: not an entry of a staging "
       "directory\n"},
      {"a line cut short",
       good + "./g type=fi",
       {"--manifest=m", "--destdir=st"},
       "install: manifest `m', line 3: unterminated line\n"},
      {"a manifest in the tree",
       "",
       {"--manifest=st/m", "--destdir=st"},
       "install: cannot record `st/m': it is the manifest itself\n"},
      {"a link as the manifest",
       "",
       {"--manifest=link", "--destdir=st"},
       "install: manifest `link' is not a regular file\n"},
      {"a fifo as the manifest",
       "",
       {"--manifest=fifo", "--destdir=st"},
       "install: manifest `fifo' is not a regular file\n"},
      {"a manifest of two links",
       "",
       {"--manifest=linked", "--destdir=st"},
       "install: manifest `linked' has other links\n"},
      {"another user's manifest",
       "",
       {"--manifest=theirs", "--destdir=st"},
       "install: manifest `theirs' belongs to another user\n",
       true},
      {"a fifo in the tree",
       good,
       {"--manifest=m", "--destdir=st2"},
       "install: cannot record `st2/fifo': not a regular file, directory or "
       "symbolic link\n"},
      {"no staging directory",
       good,
       {"--manifest=m", "--destdir=nope"},
       "install: cannot use staging directory `nope': No such file or "
       "directory\n"},
      {"no --destdir",
       good,
       {"--manifest=m"},
       std::string("install: --complete-manifest needs --manifest and "
                   "--destdir\n") +
           try_help},
      {"an operand",
       good,
       {"--manifest=m", "--destdir=st", "x"},
       std::string("install: extra operand `x'\n") + try_help},
      {"a manifest being written",
       good,
       {"--manifest=m", "--destdir=st"},
       "install: cannot lock manifest `m': Resource temporarily "
       "unavailable\n"},
  };
  make_directory(at("st"), 0755);
  write_file(at("st/f"), "f\n", 0644);
  write_file(at("st/m"), good, 0600);
  make_directory(at("st2"), 0755);
  ASSERT_EQ(mkfifo(at("st2/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  write_file(at("target"), good, 0600);
  ASSERT_EQ(symlink("target", at("link").c_str()), 0);
  write_file(at("linked"), good, 0600);
  ASSERT_EQ(link(at("linked").c_str(), at("linked2").c_str()), 0);
  write_file(at("theirs"), good, 0600);
  if (running_as_root()) {
    ASSERT_EQ(chown(at("theirs").c_str(), 65534, 65534), 0);
  }
  for (const Case &c : cases) {
    if (c.root_only && !running_as_root())
      continue;
    if (!c.manifest_text.empty())
      write_file(at("m"), c.manifest_text, 0600);
    std::vector<std::string> names = {"m", "st/m", "target", "linked"};
    std::vector<std::string> before;
    for (const std::string &n : names)
      before.push_back(contents_of(at(n)));
    int held = -1;
    if (std::string(c.what) == "a manifest being written") {
      held = open(at("m").c_str(), O_RDONLY);
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
    std::vector<std::string> args = {"--complete-manifest"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    if (held >= 0)
      close(held);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    for (size_t i = 0; i < names.size(); i++)
      EXPECT_EQ(contents_of(at(names[i])), before[i]) << c.what;
  }
  EXPECT_EQ(directory_entries(scratch.path).size(), 9u)
      << "a new file was left behind";
}

// A build that has not run install with a manifest yet: the manifest is
// made, for this user only.
TEST_F(CompleteManifest, MakesTheManifestWhereNoRunWroteOne) {
  SKIP_WITHOUT_DIGESTS();
  make_directory(at("st"), 0755);
  make_directory(at("st/usr"), 0755);
  RunResult r =
      run({"--complete-manifest", "--manifest=new.mtree", "--destdir=st"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stat_of(at("new.mtree")).st_mode & 07777, 0600u);
  auto lines = lines_of(contents_of(at("new.mtree")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(without_time(lines["./usr"]),
            "./usr type=dir mode=0755 uid=0 gid=0");
}

// Another user who may write the staging tree swaps a directory in it for
// a link to a directory only root may read while root completes it: no run
// ever lists, or reads, what lies behind the link.
TEST_F(CompleteManifest, NeverFollowsALinkSwappedIntoTheTree) {
  SKIP_WITHOUT_DIGESTS();
  if (!running_as_root())
    GTEST_SKIP() << "the attacker runs as uid 65534 against root";
  make_directory(at("secret"), 0700);
  write_file(at("secret/key"), "secret\n", 0600);
  make_directory(at("st"), 0755);
  make_directory(at("st/d"), 0755);
  write_file(at("st/d/file"), "file\n", 0644);
  ASSERT_EQ(symlink(at("secret").c_str(), at("st/l").c_str()), 0);
  for (const char *name : {"st", "st/d", "st/d/file"})
    ASSERT_EQ(chown(at(name).c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(at("st/l").c_str(), 65534, 65534), 0);
  pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(1);
    int dir = open(at("st").c_str(), O_RDONLY | O_DIRECTORY);
    for (;;)
      (void)renameat2(dir, "d", dir, "l", RENAME_EXCHANGE);
  }
  int completed = 0;
  for (int i = 0; i < 200; i++) {
    write_file(at("m"), "#mtree\n", 0600);
    RunResult r = run({"--complete-manifest", "--manifest=m", "--destdir=st"});
    std::string text = contents_of(at("m"));
    EXPECT_EQ(text.find("key"), std::string::npos) << text;
    EXPECT_EQ(text.find(digest_of(at("secret/key"))), std::string::npos);
    if (r.status == 0)
      completed++;
    else
      EXPECT_NE(r.err.find("install: cannot record `st/"), std::string::npos)
          << r.err;
  }
  kill(attacker, SIGKILL);
  waitpid(attacker, nullptr, 0);
  EXPECT_GT(completed, 0);
}

// A build without a digest library cannot write a line, and leaves the
// manifest alone.
TEST_F(CompleteManifest, ABuildWithoutDigestsRefusesIt) {
  if (file_digest_available())
    GTEST_SKIP() << "this build has a message-digest library";
  make_directory(at("st"), 0755);
  write_file(at("m"), "#mtree\n", 0600);
  RunResult r = run({"--complete-manifest", "--manifest=m", "--destdir=st"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot write manifest `m': this install was "
                   "built without message digests\n");
  EXPECT_EQ(contents_of(at("m")), "#mtree\n");
}

} // namespace
