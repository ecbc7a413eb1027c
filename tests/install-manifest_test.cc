// Black-box tests of install's packaging without root: the manifest that
// --manifest writes, read back by the archiver that consumes it; the staging
// directory that --destdir guards; --unprivileged; many runs appending to one
// manifest at once; manifests that cannot be written; -D with -t; and -C
// with a linked source.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault-child.h"
#include "file-digest.h"
#include "manifest-fixture.h"
#include "mounted-fs.h"
#include "run-program.h"
#include "test-files.h"

namespace {

const char bsdtar[] = "/usr/bin/bsdtar";
const char make_program[] = "/usr/bin/make";

// The digest of "hello\n", the contents of most fixture files.
const char hello_digest[] =
    "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// NAME as the manifest's reader takes it back: each backslash and three
// octal digits is one byte.
std::string unescape(const std::string &name) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '\\' && i + 3 < name.size() + 1) {
      out += static_cast<char>(std::stoi(name.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += name[i];
    }
  }
  return out;
}

// One line of a manifest: its name as written and its keywords.
struct Entry {
  std::string name; // unescaped
  std::map<std::string, std::string> keys;
};

// Whether LINE is one entry as this program writes it: an escaped name of
// printable ASCII, then keywords it knows, each once, one space apart.
bool well_formed(const std::string &line) {
  static const std::regex form(
      "([!-~]+)( (type=(file|dir)|mode=[0-7]{4}|uname=[!-~]+|gname=[!-~]+|"
      "uid=[0-9]+|gid=[0-9]+|size=[0-9]+|time=[0-9]+\\.[0-9]{9}|"
      "sha256digest=[0-9a-f]{64}))+");
  return std::regex_match(line, form);
}

// The entries of the manifest TEXT, which must begin with the signature
// line and hold only well-formed lines.
std::vector<Entry> entries_of(const std::string &text) {
  std::vector<Entry> entries;
  EXPECT_EQ(text.rfind("#mtree\n", 0), 0u) << text;
  size_t start = text.find('\n') + 1;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line in\n" << text;
    if (end == std::string::npos)
      break;
    std::string line = text.substr(start, end - start);
    start = end + 1;
    EXPECT_TRUE(well_formed(line)) << line;
    Entry e;
    size_t word = line.find(' ');
    e.name = unescape(line.substr(0, word));
    while (word != std::string::npos) {
      size_t next = line.find(' ', word + 1);
      std::string kv = line.substr(word + 1, next - word - 1);
      size_t eq = kv.find('=');
      EXPECT_EQ(e.keys.count(kv.substr(0, eq)), 0u) << line;
      e.keys[kv.substr(0, eq)] = kv.substr(eq + 1);
      word = next;
    }
    entries.push_back(e);
  }
  return entries;
}

// The entry named NAME among ENTRIES; fails the test when it is not there
// exactly once.
Entry entry_named(const std::vector<Entry> &entries, const std::string &name) {
  Entry found;
  int count = 0;
  for (const Entry &e : entries)
    if (e.name == name) {
      found = e;
      count++;
    }
  EXPECT_EQ(count, 1) << name;
  return found;
}

std::string time_text(const struct timespec &t) {
  char text[64];
  snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec),
           t.tv_nsec);
  return text;
}

std::string mode_text(mode_t mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Checks that the entry E describes the file or directory at PATH as it is
// now, with MODE and the owner keywords OWNER ("uname=root", or "" for
// none) and GROUP.
// A directory that got entries since it was listed has a later time: its
// time is checked only when CHECK_TIME.
void expect_describes(const Entry &e, const std::string &path, mode_t mode,
                      const std::string &owner, const std::string &group,
                      bool check_time = true) {
  struct stat st = link_status(path);
  bool dir = S_ISDIR(st.st_mode);
  EXPECT_EQ(e.keys.at("type"), dir ? "dir" : "file") << e.name;
  EXPECT_EQ(e.keys.at("mode"), mode_text(mode)) << e.name;
  EXPECT_EQ(st.st_mode & 07777, mode) << path;
  if (check_time)
    EXPECT_EQ(e.keys.at("time"), time_text(st.st_mtim)) << e.name;
  else
    EXPECT_EQ(e.keys.count("time"), 1u) << e.name;
  for (const auto &[key, wanted] : {std::pair{"u", owner}, {"g", group}}) {
    std::string name_key = std::string(key) + "name";
    std::string id_key = std::string(key) + "id";
    std::string got;
    if (e.keys.count(name_key))
      got = name_key + "=" + e.keys.at(name_key);
    else if (e.keys.count(id_key))
      got = id_key + "=" + e.keys.at(id_key);
    EXPECT_EQ(got, wanted) << e.name;
  }
  if (dir) {
    EXPECT_EQ(e.keys.count("size") + e.keys.count("sha256digest"), 0u)
        << e.name;
  } else {
    EXPECT_EQ(e.keys.at("size"), std::to_string(st.st_size)) << e.name;
    if (file_digest_available()) {
      EXPECT_EQ(e.keys.at("sha256digest"), digest_of(path)) << e.name;
    }
  }
}

class InstallManifest : public ManifestTest {
protected:
  // A copy of the built program that every user can reach wherever the
  // build tree lies: the one runs as uid 65534 start from.
  std::string reachable_install() {
    return copy_for_other_users(program_path("install"));
  }
};

TEST_F(InstallManifest, RecordsEachFileAndDirectoryAsInstalled) {
  SKIP_WITHOUT_DIGESTS();
  write_file(at("hello"), "hello\n", 0644);
  ASSERT_EQ(mkdir(at("stage").c_str(), 0755), 0);
  const std::vector<std::string> common = {"--manifest=m", "--destdir=stage",
                                           "--unprivileged"};
  const std::vector<std::vector<std::string>> runs = {
      {"-o", "root", "-g", "0", "-m", "4755", "-D", "hello",
       "stage/usr/bin/prog"},
      {"-d", "-o", "7", "-g", "games", "-m", "0700", "stage/var/private"},
      {"-m", "644", "hello", "stage/usr/bin/plain"},
      // Left alone by -C, and still listed.
      {"-C", "-m", "644", "hello", "stage/usr/bin/plain"},
  };
  for (const auto &args : runs) {
    std::vector<std::string> all = common;
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run(all);
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "") << r.command;
  }
  std::string text = contents_of(at("m"));
  // The lines exactly as written, in order.
  struct stat prog = stat_of(at("stage/usr/bin/prog"));
  std::string prog_line = "./usr/bin/prog type=file mode=4755 uname=root "
                          "gid=0 size=6 time=" +
                          time_text(prog.st_mtim) +
                          " sha256digest=" + hello_digest + "\n";
  // What no -o or -g named is root's, as a privileged run would make it.
  const std::string usr_line =
      "#mtree\n./usr type=dir mode=0755 uid=0 gid=0 time=";
  EXPECT_EQ(text.substr(0, usr_line.size()), usr_line);
  EXPECT_NE(text.find(prog_line), std::string::npos) << text;

  std::vector<Entry> entries = entries_of(text);
  ASSERT_EQ(entries.size(), 7u) << text;
  expect_describes(entry_named(entries, "./usr/bin"), at("stage/usr/bin"), 0755,
                   "uid=0", "gid=0", false);
  expect_describes(entry_named(entries, "./var"), at("stage/var"), 0755,
                   "uid=0", "gid=0", false);
  expect_describes(entry_named(entries, "./var/private"),
                   at("stage/var/private"), 0700, "uid=7", "gname=games");
  struct stat plain = stat_of(at("stage/usr/bin/plain"));
  for (size_t i : {5u, 6u}) {
    EXPECT_EQ(entries[i].name, "./usr/bin/plain");
    EXPECT_EQ(entries[i].keys["time"], time_text(plain.st_mtim));
    EXPECT_EQ(entries[i].keys["uid"], "0");
    EXPECT_EQ(entries[i].keys["gid"], "0");
  }
  EXPECT_EQ(owner_of(at("stage/usr/bin/prog")),
            std::to_string(getuid()) + ":" + std::to_string(getgid()));
}

TEST_F(InstallManifest, EscapesNamesAndWritesAbsoluteNamesWithoutDestdir) {
  SKIP_WITHOUT_DIGESTS();
  write_file(at("hello"), "hello\n", 0644);
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a b", "a\\040b"},
      {"new\nline", "new\\012line"},
      {"#hash", "\\043hash"},
      {"caf\xc3\xa9", "caf\\303\\251"},
      {"tab\there", "tab\\011here"},
      {"back\\slash", "back\\134slash"},
      {"k=v", "k\\075v"},
  };
  for (const auto &[name, escaped] : names) {
    RunResult r = run({"--manifest=m", "-m", "600", "hello", "d/" + name});
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  }
  std::string text = contents_of(at("m"));
  std::string prefix = "\\057" + scratch.path.substr(1) + "/d/";
  for (const auto &[name, escaped] : names)
    EXPECT_NE(text.find("\n" + prefix + escaped + " type=file mode=0600 "),
              std::string::npos)
        << escaped << " in\n"
        << text;
  std::vector<Entry> entries = entries_of(text);
  ASSERT_EQ(entries.size(), names.size());
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(entries[i].name, scratch.path + "/d/" + names[i].first);
}

// The round trip: an ordinary user installs into a staging tree what a
// package asks for, the archiver builds the package from the manifest, and
// the package, listed and unpacked as root, has what was asked.
TEST_F(InstallManifest, RoundTripThroughTheArchiverAsAnOrdinaryUser) {
  SKIP_WITHOUT_DIGESTS();
  if (!running_as_root())
    GTEST_SKIP() << "the ordinary user's run and the unpacking need root";
  if (access(bsdtar, X_OK) != 0)
    GTEST_SKIP() << "bsdtar is not installed (libarchive-tools)";
  const struct passwd *games_user = getpwnam("games");
  const struct group *games_group = getgrnam("games");
  if (games_user == nullptr || games_group == nullptr)
    GTEST_SKIP() << "this system has no user and group games";
  uid_t games_uid = games_user->pw_uid;
  gid_t games_gid = games_group->gr_gid;

  std::string install = reachable_install();
  ASSERT_EQ(mkdir(at("work").c_str(), 0755), 0);
  ASSERT_EQ(chown(at("work").c_str(), 65534, 65534), 0);
  const std::string odd[] = {"a b", "new\nline", "#hash", "caf\xc3\xa9"};
  write_file(at("work/prog"), std::string(5000, 'p'), 0644);
  write_file(at("work/game"), "game\n", 0644);
  for (const std::string &name : odd)
    write_file(at("work/" + name), "odd " + name + "\n", 0644);
  ASSERT_EQ(mkdir(at("work/stage").c_str(), 0755), 0);
  ASSERT_EQ(chown(at("work/stage").c_str(), 65534, 65534), 0);

  RunOptions nobody = here;
  nobody.cwd = at("work");
  nobody.as_nobody = true;
  const std::vector<std::string> common = {"--unprivileged", "--manifest=m",
                                           "--destdir=stage"};
  std::vector<std::vector<std::string>> runs = {
      {"-o", "root", "-g", "root", "-m", "4755", "-D", "prog",
       "stage/usr/bin/prog"},
      {"-o", "games", "-g", "games", "-m", "2755", "-D", "-t",
       "stage/usr/games", "game"},
      {"-d", "-m", "0700", "stage/var/lib/private"},
      {"-m", "644", "-D", "-t", "stage/usr/share/odd", odd[0], odd[1], odd[2],
       odd[3]},
  };
  for (const auto &args : runs) {
    std::vector<std::string> all = common;
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run(all, nobody, install);
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "") << r.command;
  }
  // On disk everything belongs to the user who ran it.
  EXPECT_EQ(owner_of(at("work/stage/usr/bin/prog")), "65534:65534");
  EXPECT_EQ(stat_of(at("work/stage/usr/bin/prog")).st_mode & 07777, 04755u);

  std::string manifest = at("work/m");
  std::vector<Entry> entries = entries_of(contents_of(manifest));
  RunResult pack =
      run_program(bsdtar, {"bsdtar", "--format=pax", "-cf", at("pkg.tar"), "-C",
                           at("work/stage"), "@" + manifest});
  ASSERT_EQ(pack.status, 0) << pack.command << "\n" << pack.err;
  RunResult list = run_program(bsdtar, {"bsdtar", "-tvf", at("pkg.tar")});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::vector<ListedEntry> wanted = {
      {"./usr/bin/prog", "-rwsr-xr-x", "root", "root"},
      {"./usr/games/game", "-rwxr-sr-x", "games", "games"},
      {"./var/lib/private/", "drwx------", "0", "0"},
      {"./usr/share/odd/a b", "-rw-r--r--", "0", "0"},
      {"./usr/share/odd/#hash", "-rw-r--r--", "0", "0"},
  };
  expect_listed(list.out, wanted);
  EXPECT_EQ(listing_of(list.out)["./usr/bin/prog"][4], "5000");

  // Unpacked by root, every entry has the owner, group, mode, size and time
  // asked, and the contents the digests describe.
  ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
  RunResult unpack =
      run_program(bsdtar, {"bsdtar", "-xpf", at("pkg.tar"), "-C", at("out")});
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  struct Check {
    std::string name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  std::vector<Check> checks = {
      {"./usr/bin/prog", 04755, 0, 0},
      {"./usr/games/game", 02755, games_uid, games_gid},
      {"./usr/games", 0755, 0, 0},
      {"./var/lib/private", 0700, 0, 0},
  };
  for (const std::string &name : odd)
    checks.push_back({"./usr/share/odd/" + name, 0644, 0, 0});
  for (const Check &c : checks) {
    Entry e = entry_named(entries, c.name);
    std::string path = at("out") + "/" + c.name.substr(2);
    struct stat st = link_status(path);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(st.st_uid, c.uid) << c.name;
    EXPECT_EQ(st.st_gid, c.gid) << c.name;
    EXPECT_EQ(time_text(st.st_mtim), e.keys["time"]) << c.name;
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(std::to_string(st.st_size), e.keys["size"]) << c.name;
      EXPECT_EQ(digest_of(path), e.keys["sha256digest"]) << c.name;
      EXPECT_EQ(contents_of(path),
                contents_of(at("work/stage") + "/" + c.name.substr(2)))
          << c.name;
    }
  }
}

// What make -j does to a manifest: many runs appending at once.
TEST_F(InstallManifest, ParallelRunsWriteEveryLineWhole) {
  SKIP_WITHOUT_DIGESTS();
  if (access(make_program, X_OK) != 0)
    GTEST_SKIP() << "make is not installed";
  write_file(at("hello"), "hello\n", 0644);
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
  const int runs = 1000;
  std::string makefile = "all:";
  for (int i = 0; i < runs; i++)
    makefile += " d/f" + std::to_string(i);
  makefile += "\nd/f%: hello\n\t@'" + program_path("install") +
              "' --manifest=m --destdir=d -m 644 hello $@\n";
  write_file(at("Makefile"), makefile, 0644);
  RunResult r =
      run_program(make_program, {"make", "-s", "-j16", "-C", scratch.path});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = contents_of(at("m"));
  std::vector<Entry> entries = entries_of(text);
  EXPECT_EQ(entries.size(), static_cast<size_t>(runs));
  std::set<std::string> names;
  for (const Entry &e : entries) {
    names.insert(e.name);
    EXPECT_EQ(e.keys.at("sha256digest"), hello_digest) << e.name;
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(runs));
  EXPECT_EQ(names.count("./f0") + names.count("./f999"), 2u);
  // One signature, and nothing but lines after it.
  EXPECT_EQ(text.find("#mtree", 1), std::string::npos);
}

TEST_F(InstallManifest, DestdirRefusesDestinationsOutsideIt) {
  write_file(at("hello"), "hello\n", 0644);
  ASSERT_EQ(mkdir(at("stage").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("stage/usr").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("outside").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../../outside", at("stage/usr/lib").c_str()), 0);
  ASSERT_EQ(symlink("usr", at("stage/inside").c_str()), 0);
  const std::string outside = at("outside") + "/f";
  struct Case {
    std::vector<std::string> args;
    std::string named; // the destination the message names
    std::string made;  // what must not exist afterwards
  } cases[] = {
      {{"hello", outside}, outside, outside},
      {{"hello", "stage/../outside/f"}, "stage/../outside/f", outside},
      {{"-D", "hello", "stage/usr/../../outside/new/f"},
       "stage/usr/../../outside/new/f",
       at("outside/new")},
      {{"hello", "stage/usr/lib/f"}, "stage/usr/lib/f", outside},
      {{"-D", "hello", "stage/usr/lib/new/f"},
       "stage/usr/lib/new/f",
       at("outside/new")},
      {{"-d", "stage/usr/lib/new"}, "stage/usr/lib/new", at("outside/new")},
      {{"-D", "-t", "stage/usr/lib/new", "hello"},
       "stage/usr/lib/new",
       at("outside/new")},
      // A missing component then ".." leads back to where links are
      // followed again.
      {{"-d", "stage/nope/../usr/lib/sub"},
       "stage/nope/../usr/lib/sub",
       at("outside/sub")},
      {{"-D", "-t", "stage/nope/../usr/lib/tdir", "hello"},
       "stage/nope/../usr/lib/tdir",
       at("outside/tdir")},
      {{"-D", "hello", "stage/nope/../usr/lib/x/f"},
       "stage/nope/../usr/lib/x/f",
       at("outside/x")},
      {{"hello", "stage/nope/../usr/lib/f"},
       "stage/nope/../usr/lib/f",
       outside},
      {{"hello", "stage"}, "stage/hello", ""}, // stage/hello is inside
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--destdir=stage"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    if (c.made.empty()) {
      EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.err, "install: `" + c.named +
                         "' lies outside the staging directory `stage'\n")
        << r.command;
    EXPECT_FALSE(exists(c.made)) << r.command;
    // Refused before anything was made, inside the staging tree too.
    EXPECT_FALSE(exists(at("stage/nope"))) << r.command;
  }
  EXPECT_EQ(directory_entries(at("outside")), std::vector<std::string>{});
  // An empty staging name is not the working directory.
  RunResult empty = run({"--destdir=", "hello", "stage/e"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "install: cannot use staging directory `': No such "
                       "file or directory\n");
  EXPECT_FALSE(exists(at("stage/e")));
  // Through a link that stays inside, the destination is accepted.
  RunResult r = run({"--destdir=stage", "hello", "stage/inside/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(at("stage/usr/f")));
  // A staging directory that is not there yet guards all the same; one
  // that is not a directory stops the run at once.
  r = run({"--destdir=none", "hello", "stage/g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: `stage/g' lies outside the staging directory `none'\n");
  EXPECT_FALSE(exists(at("stage/g")));
  r = run({"--destdir=new", "-D", "hello", "new/usr/g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(at("new/usr/g")));
  r = run({"--destdir=hello", "hello", "stage/g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot use staging directory `hello': Not a "
                   "directory\n");
  EXPECT_FALSE(exists(at("stage/g")));
  // What is made beneath the staging directory gets what was asked: the
  // operand its owner, group and mode, the directories on the way 0755.
  const std::string owner =
      running_as_root() ? "65534" : std::to_string(getuid());
  const std::string group =
      running_as_root() ? "65534" : std::to_string(getgid());
  r = run({"--destdir=stage", "-d", "-o", owner, "-g", group, "-m", "2750",
           "stage/owned/sub"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(owner_of(at("stage/owned/sub")), owner + ":" + group);
  EXPECT_EQ(stat_of(at("stage/owned/sub")).st_mode & 07777, 02750u);
  EXPECT_EQ(stat_of(at("stage/owned")).st_mode & 07777, 0755u);
  // Given again to the directory that is there, and to the staging
  // directory itself.
  r = run({"--destdir=stage", "-d", "-m", "700", "stage/owned/sub", "stage"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A number keeps a directory's set-group-ID bit, as by name.
  EXPECT_EQ(stat_of(at("stage/owned/sub")).st_mode & 07777, 02700u);
  EXPECT_EQ(stat_of(at("stage")).st_mode & 07777, 0700u);
}

TEST_F(InstallManifest, UnprivilegedRecordsOwnersThatDoNotExistHere) {
  SKIP_WITHOUT_DIGESTS();
  write_file(at("hello"), "hello\n", 0644);
  RunOptions options = here;
  std::string install = program_path("install");
  std::string me = "install: ";
  // As root the run could give files away: an ordinary user shows that
  // nothing is even tried.
  if (running_as_root()) {
    install = reachable_install();
    ASSERT_EQ(chown(scratch.path.c_str(), 65534, 65534), 0);
    options.as_nobody = true;
    me = install + ": ";
  }
  RunResult r = run({"--unprivileged", "--manifest=m", "-o", "no-such.user",
                     "-g", "no_such$", "-m", "4755", "hello", "x"},
                    options, install);
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st = stat_of(at("x"));
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  uid_t uid = running_as_root() ? 65534 : getuid();
  gid_t gid = running_as_root() ? 65534 : getgid();
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  std::vector<Entry> entries = entries_of(contents_of(at("m")));
  ASSERT_EQ(entries.size(), 1u);
  expect_describes(entries[0], at("x"), 04755, "uname=no-such.user",
                   "gname=no_such$");
  // Without a manifest: a plain staging install, nothing given away and
  // nothing said.
  r = run(
      {"--unprivileged", "-o", "root", "-g", "0", "-m", "640", "hello", "y"},
      options, install);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(owner_of(at("y")), std::to_string(uid) + ":" + std::to_string(gid));
  // -C compares with the user who runs it, not with the recorded owner.
  struct stat before = stat_of(at("y"));
  r = run({"--unprivileged", "-C", "-o", "root", "-m", "640", "hello", "y"},
          options, install);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stat_of(at("y")).st_ino, before.st_ino);
  // Only the form of a name is checked.
  struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"-o", "a:b"}, "invalid user `a:b'"},
      {{"-o", "-x"}, "invalid user `-x'"},
      {{"-o", ""}, "invalid user `'"},
      {{"-g", "a b"}, "invalid group `a b'"},
      {{"-g", "caf\xc3\xa9"}, "invalid group `caf\\303\\251'"},
      {{"-o", "4294967295"}, "invalid user `4294967295'"},
  };
  for (const auto &c : bad) {
    std::vector<std::string> args = {"--unprivileged", "--manifest=m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"hello", "z"});
    r = run(args, options, install);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.err, me + c.err + "\n") << r.command;
    EXPECT_FALSE(exists(at("z"))) << r.command;
  }
  EXPECT_EQ(entries_of(contents_of(at("m"))).size(), 1u);
}

TEST_F(InstallManifest, AManifestThatCannotBeOpenedStopsTheRun) {
  SKIP_WITHOUT_DIGESTS();
  write_file(at("hello"), "hello\n", 0644);
  ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
  RunResult r = run({"--manifest=dir", "hello", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot open manifest `dir': Is a directory\n");
  EXPECT_FALSE(exists(at("x")));
  r = run({"--manifest=/dev/null", "hello", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: manifest `/dev/null' is not a regular file\n");
  EXPECT_FALSE(exists(at("x")));
}

TEST_F(InstallManifest, ABuildWithoutDigestsRefusesAManifest) {
  if (file_digest_available())
    GTEST_SKIP() << "this build has the message-digest library";
  write_file(at("hello"), "hello\n", 0644);
  RunResult r = run({"--manifest=m", "hello", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot write manifest `m': this install was "
                   "built without message digests\n");
  EXPECT_FALSE(exists(at("x")));
  EXPECT_FALSE(exists(at("m")));
  // The rest of packaging without root works without it.
  r = run({"--unprivileged", "--destdir=.", "-o", "root", "hello", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(owner_of(at("x")),
            std::to_string(getuid()) + ":" + std::to_string(getgid()));
}

TEST_F(InstallManifest, AManifestOnAReadOnlyFileSystem) {
  SKIP_WITHOUT_DIGESTS();
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS, 1);
  write_file(fs / "m", "", 0644);
  std::string remount = "mount -o remount,ro '" + fs.dir + "'";
  ASSERT_EQ(system(remount.c_str()), 0) << remount;
  write_file(at("hello"), "hello\n", 0644);
  RunResult r = run({"--manifest=" + fs / "m", "hello", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot open manifest `" + fs / "m" +
                       "': Read-only file system\n");
  EXPECT_FALSE(exists(at("x")));
}

TEST_F(InstallManifest, AFullManifestFailsTheRunButKeepsTheFile) {
  SKIP_WITHOUT_DIGESTS();
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS, 1);
  write_file(fs / "m", "", 0644);
  // A manifest whose last block has room for the start of a line only: the
  // file system takes the line in part.
  const std::string almost_full =
      "#mtree\n#" + std::string(4096 - 7 - 3, 'x') + "\n";
  write_file(fs / "partial", almost_full, 0644);
  // Fill the file system to its last block.
  int fd = open((fs / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  write_file(at("hello"), "hello\n", 0644);
  const std::string m = fs / "m";
  struct {
    std::vector<std::string> args;
    std::string made;
  } cases[] = {
      {{"--manifest=" + m, "-m", "600", "hello", "x"}, "x"},
      {{"--manifest=" + m, "-d", "-m", "700", "a/b"}, "a/b"},
      {{"--manifest=" + m, "-D", "hello", "c/d/x"}, "c/d/x"},
  };
  for (const auto &c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << r.command;
    std::string line = "install: cannot write to manifest `" + m +
                       "': No space left on device\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.command << r.err;
    // Nothing but that message, once for each line that was lost.
    EXPECT_EQ(r.err.size() % line.size(), 0u) << r.err;
    EXPECT_TRUE(exists(at(c.made))) << r.command;
    // No partial line is left for the next run to join.
    EXPECT_EQ(contents_of(m), "") << r.command;
  }
  RunResult r = run({"--manifest=" + fs / "partial", "hello", "y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot write to manifest `" + fs / "partial" +
                       "': No space left on device\n");
  EXPECT_EQ(contents_of(fs / "partial"), almost_full);
  EXPECT_TRUE(exists(at("y")));
  EXPECT_EQ(contents_of(at("x")), "hello\n");
  EXPECT_EQ(stat_of(at("x")).st_mode & 07777, 0600u);
}

// The same without a file system of our own: the injector makes the write
// short, or fail.
TEST_F(InstallManifest, ALineWrittenInPartIsCutBack) {
  SKIP_WITHOUT_DIGESTS();
  write_file(at("hello"), "hello\n", 0644);
  write_file(at("m"), "#mtree\n", 0644);
  struct {
    const char *rules, *err;
  } cases[] = {
      {"write:1:max=5:path=/m", "No space left on device"},
      {"write:1:EIO:path=/m", "Input/output error"},
  };
  for (const auto &c : cases) {
    RunOptions options = here;
    options.env = fault_injector_env();
    options.env.push_back(std::string("FENWOOD_FAULTS=") + c.rules);
    (void)unlink(at("x").c_str());
    RunResult r = run({"--manifest=m", "hello", "x"}, options);
    EXPECT_EQ(r.status, 1) << c.rules;
    EXPECT_EQ(r.err, std::string("install: cannot write to manifest `m': ") +
                         c.err + "\n")
        << c.rules;
    EXPECT_EQ(contents_of(at("m")), "#mtree\n") << c.rules;
    EXPECT_EQ(contents_of(at("x")), "hello\n") << c.rules;
  }
  // The next run appends where the last whole line ended.
  RunResult r = run({"--manifest=m", "hello", "y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries_of(contents_of(at("m"))).size(), 1u);
}

TEST_F(InstallManifest, DashDMakesAMissingTargetDirectory) {
  write_file(at("f"), "f\n", 0644);
  write_file(at("g"), "g\n", 0644);
  RunResult r = run({"-D", "-v", "-m", "644", "-t", "a/b/c", "f", "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "install: creating directory `a'\n"
                   "install: creating directory `a/b'\n"
                   "install: creating directory `a/b/c'\n"
                   "`f' -> `a/b/c/f'\n"
                   "`g' -> `a/b/c/g'\n");
  for (const char *dir : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(stat_of(at(dir)).st_mode & 07777, 0755u) << dir;
  EXPECT_EQ(contents_of(at("a/b/c/g")), "g\n");
  EXPECT_EQ(stat_of(at("a/b/c/f")).st_mode & 07777, 0644u);
  // An existing one is used as it is.
  r = run({"-t", "a/b/c", "-D", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Without a -D before it, a missing directory is still an error when the
  // option is read.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"-t", "x/y", "f"}, {"-t", "x/y"}, {"-t", "x/y", "-D", "f"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.err, "install: accessing `x/y': No such file or directory\n")
        << r.command;
  }
  EXPECT_FALSE(exists(at("x")));
  // A directory that cannot be made installs nothing.
  make_dir(at("ro"), 0555);
  RunOptions nobody = here;
  nobody.as_nobody = true;
  if (running_as_root()) {
    std::string install = reachable_install();
    r = run({"-D", "-t", "ro/sub", "f"}, nobody, install);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, install + ": cannot create directory ro/sub: Permission "
                               "denied\n");
  }
  // The same beneath a staging directory, each named as its walk names it.
  make_dir(at("stage"), 0755);
  make_dir(at("stage/ro"), 0555);
  const bool root = running_as_root();
  const std::string program =
      root ? reachable_install() : program_path("install");
  const std::string me = root ? program : "install";
  struct {
    std::vector<std::string> args;
    std::string err;
  } staged[] = {
      {{"-D", "-t", "stage/ro/sub", "f"},
       "cannot create directory stage/ro/sub: Permission denied"},
      {{"-D", "f", "stage/ro/sub/g"},
       "cannot create directory stage/ro/sub: Permission denied"},
      {{"-d", "stage/ro/sub/x"},
       "cannot create directory `stage/ro/sub': Permission denied"},
  };
  for (const auto &c : staged) {
    std::vector<std::string> args = {"--destdir=stage"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args, root ? nobody : here, program);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.err, me + ": " + c.err + "\n") << r.command;
  }
  EXPECT_EQ(directory_entries(at("stage/ro")), std::vector<std::string>{});
}

TEST_F(InstallManifest, CompareLooksThroughALinkedSource) {
  write_file(at("page.1"), "page one\n", 0644);
  ASSERT_EQ(symlink("page.1", at("link.1").c_str()), 0);
  RunResult r = run({"-m", "644", "link.1", "dest.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("dest.1").c_str(), old_times, 0), 0);
  struct stat before = stat_of(at("dest.1"));
  r = run({"-C", "-m", "644", "link.1", "dest.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat after = stat_of(at("dest.1"));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Changed behind the link, same size: copied again.
  write_file(at("page.1"), "page two\n", 0644);
  r = run({"-C", "-m", "644", "link.1", "dest.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(stat_of(at("dest.1")).st_ino, before.st_ino);
  EXPECT_EQ(contents_of(at("dest.1")), "page two\n");
  EXPECT_TRUE(S_ISREG(link_status(at("dest.1")).st_mode));
}

// What a packager does: an ordinary user's make install of an
// automake-style Makefile into a staging directory, then the archive.
TEST_F(InstallManifest, MakeInstallAsAnOrdinaryUserGivesThePackagesOwners) {
  SKIP_WITHOUT_DIGESTS();
  if (access(bsdtar, X_OK) != 0 || access(make_program, X_OK) != 0)
    GTEST_SKIP() << "bsdtar (libarchive-tools) or make is not installed";
  // Root runs the build as uid 65534; anyone else as themselves.
  const bool root = running_as_root();
  const uid_t builder = root ? 65534 : getuid();
  const gid_t builder_group = root ? 65534 : getgid();
  std::string install = reachable_install();
  const std::string build = at("build");
  ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
  if (root) {
    ASSERT_EQ(chown(build.c_str(), builder, builder_group), 0);
  }
  write_file(build + "/prog", "#!/bin/sh\necho prog\n", 0755);
  write_file(build + "/helper", "#!/bin/sh\necho helper\n", 0755);
  write_file(build + "/prog.1", ".TH PROG 1\n", 0644);
  write_file(build + "/README", "read me\n", 0644);
  write_file(build + "/Makefile",
             "prefix = /usr\n"
             "exec_prefix = $(prefix)\n"
             "bindir = $(exec_prefix)/bin\n"
             "libexecdir = $(exec_prefix)/libexec\n"
             "datarootdir = $(prefix)/share\n"
             "mandir = $(datarootdir)/man\n"
             "docdir = $(datarootdir)/doc/prog\n"
             "localstatedir = /var\n"
             "INSTALL = install\n"
             "INSTALL_PROGRAM = $(INSTALL)\n"
             "INSTALL_DATA = $(INSTALL) -m 644\n"
             "MKDIR_P = $(INSTALL) -d\n"
             "install: install-exec install-data\n"
             "install-exec:\n"
             "\t$(MKDIR_P) '$(DESTDIR)$(bindir)'\n"
             "\t$(INSTALL_PROGRAM) prog '$(DESTDIR)$(bindir)'\n"
             "\t$(MKDIR_P) '$(DESTDIR)$(libexecdir)/prog'\n"
             "\t$(INSTALL_PROGRAM) -o root -g root -m 4755 helper "
             "'$(DESTDIR)$(libexecdir)/prog/helper'\n"
             "install-data:\n"
             "\t$(MKDIR_P) '$(DESTDIR)$(mandir)/man1'\n"
             "\t$(INSTALL_DATA) prog.1 '$(DESTDIR)$(mandir)/man1'\n"
             "\t$(INSTALL_DATA) -D -t '$(DESTDIR)$(docdir)' README\n"
             "\t$(INSTALL) -d -o games -g games -m 2775 "
             "'$(DESTDIR)$(localstatedir)/games/prog'\n",
             0644);
  const std::string stage = build + "/stage";
  const std::string manifest = build + "/stage.mtree";
  RunOptions builder_run;
  builder_run.as_nobody = root;
  builder_run.cwd = build;
  RunResult r = run_program(make_program,
                            {"make", "-s", "install", "DESTDIR=" + stage,
                             "INSTALL=" + install +
                                 " --unprivileged --manifest=" + manifest +
                                 " --destdir=" + stage},
                            builder_run);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string user = std::to_string(builder);
  const std::string group = std::to_string(builder_group);
  EXPECT_EQ(owner_of(stage + "/usr/libexec/prog/helper"), user + ":" + group);
  RunResult pack = run_program(
      bsdtar, {"bsdtar", "-cf", at("pkg.tar"), "-C", stage, "@" + manifest});
  ASSERT_EQ(pack.status, 0) << pack.err;
  RunResult list = run_program(bsdtar, {"bsdtar", "-tvf", at("pkg.tar")});
  ASSERT_EQ(list.status, 0) << list.err;
  // What the Makefile did not give an owner is root's, as a root make
  // install would have made it, not the builder's.
  const std::vector<ListedEntry> wanted = {
      {"./usr/bin/prog", "-rwxr-xr-x", "0", "0"},
      {"./usr/libexec/prog/helper", "-rwsr-xr-x", "root", "root"},
      {"./usr/share/man/man1/prog.1", "-rw-r--r--", "0", "0"},
      {"./usr/share/doc/prog/README", "-rw-r--r--", "0", "0"},
      {"./usr/share/doc/prog/", "drwxr-xr-x", "0", "0"},
      {"./var/games/prog/", "drwxrwsr-x", "games", "games"},
  };
  expect_listed(list.out, wanted);
}

// Another user's link, fifo or file where the manifest is to be, or a file
// with other links: refused before anything is installed, without
// blocking, and nothing written or made through it.
TEST_F(InstallManifest, TheManifestIsThisUsersOwnRegularFile) {
  SKIP_WITHOUT_DIGESTS();
  write_file(at("hello"), "hello\n", 0644);
  // Not sticky: there the kernel itself may refuse other users' fifos and
  // files to a creating open, and the checks of install would go unseen.
  ASSERT_EQ(mkdir(at("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(at("shared").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(at("private").c_str(), 0700), 0);
  write_file(at("private/kept"), "kept\n", 0600);
  const bool root = running_as_root();
  if (root) {
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
  }
  // What another user plants: as root, uid 65534 does it.
  auto plant = [&](const std::function<int()> &make) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (root && (setgid(65534) != 0 || setuid(65534) != 0))
        _exit(2);
      _exit(make() == 0 ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  const std::string kept = at("private/kept");
  const std::string missing = at("private/made");
  struct {
    std::string name;
    std::function<int()> make;
    std::string err; // after "install: "
    bool needs_root; // another user's file needs another user
  } cases[] = {
      {"link", [&] { return symlink(kept.c_str(), at("shared/link").c_str()); },
       "cannot open manifest `shared/link': Too many levels of symbolic links",
       false},
      {"dangling",
       [&] { return symlink(missing.c_str(), at("shared/dangling").c_str()); },
       "cannot open manifest `shared/dangling': Too many levels of symbolic "
       "links",
       false},
      {"fifo", [&] { return mkfifo(at("shared/fifo").c_str(), 0666); },
       "manifest `shared/fifo' is not a regular file", false},
      {"theirs",
       [&] {
         int fd = open(at("shared/theirs").c_str(), O_WRONLY | O_CREAT, 0666);
         return fd < 0 ? -1 : close(fd);
       },
       "manifest `shared/theirs' belongs to another user", true},
  };
  for (const auto &c : cases) {
    if (c.needs_root && !root)
      continue;
    plant(c.make);
    RunResult r = run({"--manifest=shared/" + c.name, "hello", "x"});
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.err, "install: " + c.err + "\n") << r.command;
    EXPECT_FALSE(exists(at("x"))) << r.command;
  }
  EXPECT_EQ(contents_of(kept), "kept\n");
  EXPECT_FALSE(exists(missing));
  if (root) {
    EXPECT_EQ(contents_of(at("shared/theirs")), "");
  }
  // This user's file with a second name: the lines would show there too.
  write_file(at("mine"), "", 0600);
  ASSERT_EQ(link(at("mine").c_str(), at("other-name").c_str()), 0);
  RunResult r = run({"--manifest=mine", "hello", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: manifest `mine' has other links\n");
  EXPECT_EQ(contents_of(at("other-name")), "");
  // A new one is this user's alone, whatever the invoker's mask.
  mode_t old_mask = umask(0);
  r = run({"--manifest=new.mtree", "hello", "x"});
  umask(old_mask);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stat_of(at("new.mtree")).st_mode & 07777, 0600u);
  EXPECT_EQ(entries_of(contents_of(at("new.mtree"))).size(), 1u);
}

// Owner words read as the privileged rule reads them: what it reads as a
// number is that number, and what cannot be a name is refused.
TEST_F(InstallManifest, UnprivilegedOwnerWordsReadAsThePrivilegedRule) {
  SKIP_WITHOUT_DIGESTS();
  write_file(at("hello"), "hello\n", 0644);
  struct {
    const char *word;
    const char *key; // the line's keyword for it
  } cases[] = {
      {"09", "uid=0"},
      {"12x", "uid=12"},
      {"0x10", "uid=16"},
      {"010", "uid=8"},
      {" 12", "uid=12"},
      {"x12", "uname=x12"},
      {"a.b-c_d", "uname=a.b-c_d"},
      {"host$", "uname=host$"},
  };
  for (const auto &c : cases) {
    (void)unlink(at("m").c_str());
    RunResult r = run({"--unprivileged", "--manifest=m", "-o", c.word, "-g",
                       c.word, "hello", "x"});
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    std::vector<Entry> entries = entries_of(contents_of(at("m")));
    ASSERT_EQ(entries.size(), 1u) << r.command;
    std::string key = c.key;
    std::string value = key.substr(key.find('=') + 1);
    EXPECT_EQ(entries[0].keys[key.substr(0, key.find('='))], value)
        << r.command;
    std::string group_key =
        std::string(key[0] == 'u' && key[1] == 'i' ? "gid" : "gname");
    EXPECT_EQ(entries[0].keys[group_key], value) << r.command;
    // Root's run gives the file the very number from the same word.
    if (running_as_root() && key.rfind("uid=", 0) == 0) {
      r = run({"-o", c.word, "-g", c.word, "hello", "y"});
      ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
      EXPECT_EQ(owner_of(at("y")), value + ":" + value) << r.command;
    }
  }
  for (const char *word : {".", "..", "$", "a$b", "$x", "-5", "x 1", ""}) {
    for (const char *option : {"-o", "-g"}) {
      RunResult r =
          run({"--unprivileged", "--manifest=m", option, word, "hello", "z"});
      EXPECT_EQ(r.status, 1) << r.command;
      EXPECT_EQ(r.err, std::string("install: invalid ") +
                           (option[1] == 'o' ? "user" : "group") + " `" + word +
                           "'\n")
          << r.command;
      EXPECT_FALSE(exists(at("z"))) << r.command;
    }
  }
}

// In a set-group-ID directory of a group the builder is not in, the kernel
// drops the bit the builder asks for; the line keeps it, for the package.
TEST_F(InstallManifest, UnprivilegedLinesKeepTheModeAsked) {
  SKIP_WITHOUT_DIGESTS();
  if (!running_as_root())
    GTEST_SKIP() << "a directory of a group uid 65534 is not in needs root";
  const struct group *games = getgrnam("games");
  if (games == nullptr)
    GTEST_SKIP() << "this system has no group games";
  std::string install = reachable_install();
  ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
  write_file(at("src"), "program\n", 0644);
  ASSERT_EQ(mkdir(at("sg").c_str(), 0777), 0);
  ASSERT_EQ(chown(at("sg").c_str(), 0, games->gr_gid), 0);
  ASSERT_EQ(chmod(at("sg").c_str(), 02777), 0);
  ASSERT_EQ(mkdir(at("out").c_str(), 0755), 0);
  ASSERT_EQ(chown(at("out").c_str(), 65534, 65534), 0);
  RunOptions nobody = here;
  nobody.as_nobody = true;
  const std::string m = at("out/m");
  const std::vector<std::vector<std::string>> runs = {
      {"-o", "root", "-g", "games", "-m", "2755", "src", "sg/prog"},
      {"-m", "4711", "src", "sg/suid"},
      {"-d", "-g", "games", "-m", "2750", "sg/dir"},
      {"-D", "src", "sg/lib/exec/prog"},
  };
  for (const auto &args : runs) {
    std::vector<std::string> all = {"--unprivileged", "--manifest=" + m,
                                    "--destdir=sg"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run(all, nobody, install);
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  }
  // The kernel kept the group's bit from the builder.
  EXPECT_EQ(stat_of(at("sg/prog")).st_mode & 07777, 0755u);
  std::vector<Entry> entries = entries_of(contents_of(m));
  ASSERT_EQ(entries.size(), 6u);
  // A leading directory is what was asked for, not what it got from the
  // set-group-ID directory above.
  EXPECT_EQ(stat_of(at("sg/lib/exec")).st_mode & 07777, 02755u);
  for (const char *name : {"./lib", "./lib/exec"}) {
    const Entry leading = entry_named(entries, name);
    EXPECT_EQ(leading.keys.at("mode"), "0755") << name;
    EXPECT_EQ(leading.keys.at("uid"), "0") << name;
    EXPECT_EQ(leading.keys.at("gid"), "0") << name;
  }
  const Entry prog = entry_named(entries, "./prog");
  EXPECT_EQ(prog.keys.at("mode"), "2755");
  EXPECT_EQ(prog.keys.at("uname"), "root");
  EXPECT_EQ(prog.keys.at("gname"), "games");
  const Entry suid = entry_named(entries, "./suid");
  EXPECT_EQ(suid.keys.at("mode"), "4711");
  EXPECT_EQ(suid.keys.at("uid"), "0");
  EXPECT_EQ(suid.keys.at("gid"), "0");
  const Entry dir = entry_named(entries, "./dir");
  EXPECT_EQ(dir.keys.at("mode"), "2750");
  EXPECT_EQ(dir.keys.at("uid"), "0");
  EXPECT_EQ(dir.keys.at("gname"), "games");
}

// The guard attacked: while root installs into a staging tree, uid 65534,
// who may write one directory on the way, swaps a directory below it for a
// link to a directory only root may use, and back, again and again.
// Nothing may ever be made there.
TEST_F(InstallManifest, TheGuardHoldsWhileADirectoryIsSwappedForALink) {
  SKIP_WITHOUT_DIGESTS();
  if (!running_as_root())
    GTEST_SKIP() << "the attacker runs as uid 65534 against root's run";
  ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
  write_file(at("hello"), "hello\n", 0644);
  ASSERT_EQ(mkdir(at("secret").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(at("stage").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("stage/a").c_str(), 0755), 0);
  ASSERT_EQ(chown(at("stage/a").c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(at("stage/a/b").c_str(), 0777), 0);
  const std::string b = at("stage/a/b"), held = at("stage/a/b.real");
  const std::string secret = at("secret");
  pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(2);
    for (;;) {
      if (rename(b.c_str(), held.c_str()) != 0)
        continue;
      if (symlink(secret.c_str(), b.c_str()) == 0) {
        // The link stays a moment, as a slower attacker's would.
        struct timespec moment = {0, 20000};
        nanosleep(&moment, nullptr);
        (void)unlink(b.c_str());
      }
      (void)rename(held.c_str(), b.c_str());
    }
  }
  const std::vector<std::vector<std::string>> forms = {
      {"hello", "stage/a/b/f"},
      {"-D", "hello", "stage/a/b/new/f"},
      {"-d", "stage/a/b/dir/sub"},
      {"-t", "stage/a/b", "hello"},
  };
  int placed = 0, refused = 0;
  const time_t end = time(nullptr) + 3;
  for (int i = 0; time(nullptr) < end || i < 40; i++) {
    std::vector<std::string> args = {"--manifest=m", "--destdir=stage"};
    const auto &form = forms[i % forms.size()];
    args.insert(args.end(), form.begin(), form.end());
    RunResult r = run(args);
    if (r.status == 0)
      placed++;
    else if (r.err.find("lies outside the staging directory") !=
             std::string::npos)
      refused++;
  }
  kill(attacker, SIGKILL);
  int status;
  ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
  EXPECT_EQ(directory_entries(secret), std::vector<std::string>{});
  EXPECT_GT(placed, 0);
  // Every line names what is in the staging tree: under b, or under the
  // name the attacker left it at (a run may have made a new b meanwhile).
  for (const Entry &e : entries_of(contents_of(at("m")))) {
    std::string below_b = e.name.substr(std::string("./a/b").size());
    EXPECT_TRUE(e.name.rfind("./a/b", 0) == 0 &&
                (exists(b + below_b) || exists(held + below_b)))
        << e.name;
  }
  RecordProperty("refused", refused);
}

// Every file of a run into one directory costs no walk of the directory's
// names of its own: counted by strace, the calls that look a name up from
// the starting directory, or beneath the staging one, are the same for two
// files and for five.
TEST_F(InstallManifest, ADirectorysNamesAreWalkedOncePerRun) {
  SKIP_WITHOUT_DIGESTS();
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  ASSERT_EQ(mkdir(at("stage").c_str(), 0755), 0);
  for (const char *dir :
       {"stage/usr", "stage/usr/share", "stage/usr/share/doc"})
    ASSERT_EQ(mkdir(at(dir).c_str(), 0755), 0);
  std::map<std::string, int> lookups[2];
  const int counts[2] = {2, 5};
  for (int k = 0; k < 2; k++) {
    std::vector<std::string> argv = {
        "strace",
        "-f",
        "-qq",
        "-e",
        "trace=newfstatat,lstat,stat,readlink,openat2",
        "-o",
        at("trace.log"),
        program_path("install"),
        "--manifest=m",
        "--destdir=stage",
        "-m",
        "644",
        "-t",
        "stage/usr/share/doc"};
    for (int i = 0; i < counts[k]; i++) {
      std::string name = "f" + std::to_string(k) + std::to_string(i);
      write_file(at(name), "x\n", 0644);
      argv.push_back(name);
    }
    RunOptions options = here;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    RunResult r = run_program(strace, argv, options);
    if (r.status != 0)
      GTEST_SKIP() << "strace cannot trace here: " << r.err;
    std::string log = contents_of(at("trace.log"));
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      std::string line = log.substr(start, end - start);
      start = end == std::string::npos ? log.size() : end + 1;
      // Lookups by name; a descriptor's own status ("", AT_EMPTY_PATH) and
      // the sources, named in the starting directory, are not walks.
      if (line.find("AT_EMPTY_PATH") != std::string::npos ||
          line.find("\"f" + std::to_string(k)) != std::string::npos)
        continue;
      for (const char *call :
           {"newfstatat(", "lstat(", "stat(", "readlink(", "openat2("})
        if (line.find(call) != std::string::npos)
          lookups[k][call]++;
    }
  }
  EXPECT_EQ(lookups[0], lookups[1]);
  EXPECT_EQ(lookups[1]["openat2("], 1);
}

} // namespace
