#include "make-path.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "private-dir.h"
#include "test-files.h"

namespace {

const uid_t nobody_id = 65534;
const uid_t no_owner = static_cast<uid_t>(-1);
const gid_t no_group = static_cast<gid_t>(-1);

std::string octal(unsigned mode) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%04o", mode);
  return buffer;
}

std::string join(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &item : items)
    out += (out.empty() ? "" : " ") + item;
  return out;
}

// The permission bits of NAME (not following a last link), or "missing".
std::string mode_of(const std::string &name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0)
    return "missing";
  if (!S_ISDIR(st.st_mode))
    return "not a directory";
  return octal(st.st_mode & 07777);
}

// Runs BODY in a forked child (child-output.h) named "mkpath" for its
// diagnostics, in the C locale, as uid 65534 when AS_NOBODY; the child may
// change directory, umask and identity, and BODY's result comes back as the
// report.  A child of the directory saver forked within BODY writes to the
// same standard error and ends in savewd_restore.
ChildOutput run_isolated(bool as_nobody,
                         const std::function<std::string()> &body) {
  ChildStart start;
  start.program = "mkpath";
  start.as_nobody = as_nobody;
  return run_in_child(start, [&](int report_fd) {
    setlocale(LC_ALL, "C");
    std::string report = body();
    (void)!write(report_fd, report.data(), report.size());
    return 0;
  });
}

// What the callbacks saw: each ancestor asked for, and each announcement with
// the mode the new directory had at that moment.
struct Recorder {
  std::string start;            // the absolute starting directory
  const char *refuse = nullptr; // a component not to make
  int refuse_errno = 0;         // the errno given for it
  const char *plant = nullptr;  // a component replaced by a link to ".."
  std::vector<std::string> calls, announced;
};

int record_and_make(const char *full_name, const char *component, void *data) {
  Recorder *r = static_cast<Recorder *>(data);
  r->calls.push_back(std::string(full_name) + "|" + component);
  if (r->refuse && strcmp(r->refuse, component) == 0) {
    errno = r->refuse_errno;
    return -1;
  }
  // Another process got there first, with a link.
  if (r->plant && strcmp(r->plant, component) == 0) {
    if (symlink("..", component) == 0)
      errno = EEXIST;
    return -1;
  }
  return mkdir(component, 0755);
}

void record_announce(const char *name, void *data) {
  Recorder *r = static_cast<Recorder *>(data);
  std::string path = name[0] == '/' ? name : r->start + "/" + name;
  r->announced.push_back(std::string(name) + " " + mode_of(path));
}

// A private directory for each test (private-dir.h), with umask 0.
class MakePathTest : public PrivateDirTest {
public:
  MakePathTest() : PrivateDirTest("make-path-test", 0) {}

  // A fresh directory for case number N, made from LAYOUT: "x/" a directory
  // (0755), "x/=2755" one with that mode, "f" a regular file, "l>t" a
  // symbolic link to t; a last "!" gives the entry to uid 65534.
  std::string make_case_dir(size_t n, const char *layout) {
    std::string dir = root + "/case" + std::to_string(n);
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << dir << ": " << strerror(errno);
    std::string text = layout;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(' ', at);
      if (end == std::string::npos)
        end = text.size();
      std::string entry = text.substr(at, end - at);
      at = end + 1;
      if (entry.empty())
        continue;
      bool for_nobody = entry.back() == '!';
      if (for_nobody)
        entry.pop_back();
      std::string path;
      size_t arrow = entry.find('>');
      size_t equals = entry.find("/=");
      if (arrow != std::string::npos) {
        path = dir + "/" + entry.substr(0, arrow);
        EXPECT_EQ(symlink(entry.substr(arrow + 1).c_str(), path.c_str()), 0)
            << entry;
      } else if (equals != std::string::npos || entry.back() == '/') {
        mode_t mode = 0755;
        if (equals != std::string::npos) {
          mode = strtoul(entry.c_str() + equals + 2, nullptr, 8);
          entry.resize(equals);
        }
        path = dir + "/" + entry;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << entry << strerror(errno);
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << entry;
      } else {
        path = dir + "/" + entry;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0) << entry << ": " << strerror(errno);
        close(fd);
      }
      if (for_nobody) {
        EXPECT_EQ(lchown(path.c_str(), nobody_id, nobody_id), 0) << entry;
      }
    }
    return dir;
  }
};

// "@" at the start of TEXT stands for DIR.
std::string expand(const char *text, const std::string &dir) {
  return text[0] == '@' ? dir + (text + 1) : std::string(text);
}

class MakeMissingAncestors : public MakePathTest {};
class MakeDirectoryPath : public MakePathTest {};
class FixDirOwnerAndMode : public MakePathTest {};

struct AncestorCase {
  const char *name;
  const char *existing; // what the case directory holds beforehand
  const char *refuse;   // a component the callback will not make (EDQUOT)
  int result, error;    // error: errno when result is -1
  const char *name_after;
  const char *calls; // full name|component for each callback
  const char *cwd;   // afterwards, seen from the case directory
  const char *made;  // directories that exist afterwards
};

const AncestorCase ancestor_cases[] = {
    {"x", "", nullptr, 0, 0, "x", "", ".", ""},
    {"x///", "", nullptr, 0, 0, "x///", "", ".", ""},
    {"a/b/c/x", "", nullptr, 6, 0, "a/b/c/x", "a|a a/b|b a/b/c|c", "a/b/c",
     "a a/b a/b/c"},
    // Trailing slashes belong to the last component, which is not made.
    {"a/b/x/", "", nullptr, 4, 0, "a/b/x/", "a|a a/b|b", "a/b", "a a/b"},
    {"a//b///x", "", nullptr, 7, 0, "a//b///x", "a|a a//b|b", "a/b", "a a/b"},
    // An existing ancestor: the callback fails with EEXIST, it is entered.
    {"e/f/x", "e/", nullptr, 4, 0, "e/f/x", "e|e e/f|f", "e/f", "e e/f"},
    {"l/x", "d/ l>d", nullptr, 2, 0, "l/x", "l|l", "d", "d"},
    {"a/./b/../c/x", "", nullptr, 11, 0, "a/./b/../c/x",
     "a|a a/./b|b a/./b/../c|c", "a/c", "a a/b a/c"},
    {"./a/x", "", nullptr, 4, 0, "./a/x", "./a|a", "a", "a"},
    {"a/../a/x", "", nullptr, 7, 0, "a/../a/x", "a|a a/../a|a", "a", "a"},
    // Past "..", the directories are no longer new ones of ours.
    {"a/../l/x", "d/ l>d", nullptr, 7, 0, "a/../l/x", "a|a a/../l|l", "d",
     "a d"},
    // The name is left cut after the ancestor that failed.
    {"f/a/x", "f", nullptr, -1, ENOTDIR, "f", "f|f", ".", ""},
    {"d/f/g/x", "d/ d/f", nullptr, -1, ENOTDIR, "d/f", "d|d d/f|f", "d", "d"},
    // Missing after a failed make: the reason it was not made is given.
    {"a/nope/x", "", "nope", -1, EDQUOT, "a/nope", "a|a a/nope|nope", "a", "a"},
    // Only when it is missing: otherwise the failure to enter is the news.
    {"e/x", "e/", "e", 2, 0, "e/x", "e|e", "e", "e"},
    {"f/x", "f", "f", -1, ENOTDIR, "f", "f|f", ".", ""},
};

std::string ancestor_report(ptrdiff_t result, int error, const char *name,
                            const std::string &calls, const std::string &cwd) {
  return "result=" + std::to_string(result) +
         " errno=" + (result == -1 ? strerror(error) : "-") + " name=" + name +
         " calls=[" + calls + "] cwd=" + cwd;
}

TEST_F(MakeMissingAncestors, WalksDownTheName) {
  for (size_t i = 0; i < std::size(ancestor_cases); i++) {
    const AncestorCase &c = ancestor_cases[i];
    std::string dir = make_case_dir(i, c.existing);
    ChildOutput r = run_isolated(false, [&] {
      if (chdir(dir.c_str()) != 0)
        return std::string("chdir failed");
      Recorder rec;
      rec.refuse = c.refuse;
      rec.refuse_errno = EDQUOT;
      std::string name = c.name;
      WorkingDirSave wd;
      errno = 0;
      ptrdiff_t got =
          make_missing_ancestors(name.data(), &wd, record_and_make, &rec);
      int e = errno;
      std::string report =
          ancestor_report(got, e, name.c_str(), join(rec.calls), where(dir));
      // The walk is undone by the caller's restore.
      if (savewd_restore(&wd, 0) != 0 || where(dir) != ".")
        report += " (not restored)";
      savewd_finish(&wd);
      return report;
    });
    EXPECT_EQ(describe_wait(r.wait_status), "exit 0") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.report,
              ancestor_report(c.result, c.error, c.name_after, c.calls, c.cwd))
        << c.name;
    std::string made = c.made;
    for (size_t at = 0; at < made.size();) {
      size_t end = std::min(made.find(' ', at), made.size());
      std::string d = made.substr(at, end - at);
      EXPECT_EQ(mode_of(dir + "/" + d), "0755") << c.name << ": " << d;
      at = end + 1;
    }
  }
}

// The first ancestor of an absolute name keeps its leading slashes.
TEST_F(MakeMissingAncestors, AbsoluteNameWithRepeatedSlashes) {
  std::string name = "/" + root + "//p/q/x";
  std::string first = "/" + root.substr(0, root.find('/', 1)); // "//tmp"
  std::string original = name;
  Recorder rec;
  WorkingDirSave wd;
  ASSERT_EQ(chdir("/"), 0);
  ptrdiff_t got =
      make_missing_ancestors(name.data(), &wd, record_and_make, &rec);
  EXPECT_EQ(got, static_cast<ptrdiff_t>(original.size() - 1));
  EXPECT_EQ(name, original);
  ASSERT_GE(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls.front(), first + "|" + first);
  EXPECT_EQ(rec.calls[rec.calls.size() - 2], "/" + root + "//p|p");
  EXPECT_EQ(rec.calls.back(), "/" + root + "//p/q|q");
  EXPECT_EQ(where(root), "p/q");
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  EXPECT_EQ(where(root), "/");
  savewd_finish(&wd);
  EXPECT_EQ(mode_of(root + "/p/q"), "0755");
}

// A link that takes the place of an ancestor is not followed from inside a
// directory just made; from inside an existing one it is.
TEST_F(MakeMissingAncestors, LinkInANewDirectoryIsNotFollowed) {
  Recorder rec;
  rec.plant = "p";
  std::string name = "a/p/x";
  WorkingDirSave wd;
  errno = 0;
  EXPECT_EQ(make_missing_ancestors(name.data(), &wd, record_and_make, &rec),
            -1);
  EXPECT_EQ(errno, ENOTDIR) << strerror(errno);
  EXPECT_STREQ(name.c_str(), "a/p"); // cut at the separator after p
  EXPECT_EQ(where(root), "a");
  EXPECT_EQ(savewd_restore(&wd, 0), 0);

  ASSERT_EQ(unlink("a/p"), 0);
  name = "a/p/x";
  EXPECT_EQ(make_missing_ancestors(name.data(), &wd, record_and_make, &rec), 4);
  EXPECT_EQ(where(root), ".");
  EXPECT_EQ(join(rec.calls), "a|a a/p|p a|a a/p|p");
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  savewd_finish(&wd);
}

struct PathCase {
  const char *existing; // what the case directory holds beforehand
  const char *name;     // "@" stands for the case directory
  mode_t umask_value, mode, named_bits;
  bool ok;
  const char *err;       // standard error
  const char *announced; // name and mode at the announcement
  const char *cwd;       // afterwards, seen from the case directory
  const char *dir;       // the directory whose mode is checked, or null
  const char *dir_mode;
};

const PathCase path_cases[] = {
    // Exact mode and no set-ID bit named: mkdir alone gives the mode.
    {"", "a/b/c", 0, 0755, 01777, true, "", "a/b/c 0755", "a/b", "a/b/c",
     "0755"},
    {"", "d", 022, 0777, 01777, true, "", "d 0755", ".", "d", "0755"},
    // A full mask always takes the attribute step, past the umask.
    {"", "d", 022, 0777, 07777, true, "", "d 0755", ".", "d", "0777"},
    {"g/=2755", "g/d", 0, 0755, 01777, true, "", "g/d 2755", "g", "g/d",
     "2755"},
    {"g/=2755", "g/d", 0, 0755, 07777, true, "", "g/d 2755", "g", "g/d",
     "0755"},
    // Special bits: no write for others until the mode is final.
    {"", "d", 0, 02777, 07777, true, "", "d 0755", ".", "d", "2777"},
    {"", "d", 0, 04755, 07777, true, "", "d 0755", ".", "d", "4755"},
    {"", "d", 022, 01777, 01777, true, "", "d 1755", ".", "d", "1777"},
    {"", "d/", 0, 0700, 07777, true, "", "d/ 0700", ".", "d", "0700"},
    {"", "@/n/d", 0, 0750, 07777, true, "", "@/n/d 0750", "n", "n/d", "0750"},
    // Existing directories are adjusted, not announced.
    {"e/=0700", "e", 0, 0755, 07777, true, "", "", ".", "e", "0755"},
    {"e/=0715", "e", 0, 0500, 0700, true, "", "", ".", "e", "0515"},
    {"e/=2755", "e", 0, 0700, 0777, true, "", "", ".", "e", "2700"},
    {"e/=2755", "e", 0, 0755, 07777, true, "", "", ".", "e", "0755"},
    {"e/=0755", "e", 0, 0755, 07777, true, "", "", ".", "e", "0755"},
    {"t/=0700 l>t", "l", 0, 0751, 07777, true, "", "", ".", "t", "0751"},
    // Names in the way.
    {"f", "f", 0, 0755, 07777, false,
     "mkpath: cannot create directory `f': File exists\n", "", ".", nullptr,
     ""},
    {"f", "f", 0, 0755, 01777, false,
     "mkpath: cannot create directory `f': File exists\n", "", ".", nullptr,
     ""},
    {"f", "f/d", 0, 0755, 07777, false,
     "mkpath: cannot create directory `f': Not a directory\n", "", ".", nullptr,
     ""},
    {"d/ d/f", "d/f/g/h", 0, 0755, 07777, false,
     "mkpath: cannot create directory `d/f': Not a directory\n", "", "d",
     nullptr, ""},
    {"it's", "it's/d", 0, 0755, 07777, false,
     "mkpath: cannot create directory `it\\'s': Not a directory\n", "", ".",
     nullptr, ""},
    // A link to nothing: it is the link that holds the name.
    {"l>gone", "l", 0, 0755, 07777, false,
     "mkpath: cannot create directory `l': File exists\n", "", ".", nullptr,
     ""},
};

std::string path_report(bool ok, const std::string &announced,
                        const std::string &cwd) {
  return std::string("ok=") + (ok ? "true" : "false") + " announced=[" +
         announced + "] cwd=" + cwd;
}

TEST_F(MakeDirectoryPath, ModesAndFailures) {
  for (size_t i = 0; i < std::size(path_cases); i++) {
    const PathCase &c = path_cases[i];
    std::string dir = make_case_dir(i, c.existing);
    std::string name = expand(c.name, dir);
    std::string what = std::string(c.name) + " mode " + octal(c.mode) +
                       " named " + octal(c.named_bits) + " umask " +
                       octal(c.umask_value) + " in [" + c.existing + "]";
    ChildOutput r = run_isolated(false, [&] {
      if (chdir(dir.c_str()) != 0)
        return std::string("chdir failed");
      umask(c.umask_value);
      Recorder rec;
      rec.start = dir;
      WorkingDirSave wd;
      bool ok = make_directory_path(name.data(), &wd, record_and_make, &rec,
                                    c.mode, record_announce, c.named_bits,
                                    no_owner, no_group);
      savewd_finish(&wd);
      return path_report(ok, join(rec.announced), where(dir));
    });
    EXPECT_EQ(describe_wait(r.wait_status), "exit 0") << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.report, path_report(c.ok, expand(c.announced, dir), c.cwd))
        << what;
    if (c.dir) {
      EXPECT_EQ(mode_of(dir + "/" + c.dir), c.dir_mode) << what;
    }
  }
}

// make_directory_at gives the directory what make_directory_path gives it,
// case for case, where its parent exists to be opened; but a link in its
// place is never followed, not even to a directory.
TEST_F(MakeDirectoryPath, AtADescriptorAsByName) {
  int checked = 0;
  for (size_t i = 0; i < std::size(path_cases); i++) {
    const PathCase &c = path_cases[i];
    std::string name = c.name;
    if (c.umask_value != 0 || name[0] == '@' || name.back() == '/')
      continue;
    std::string dir = make_case_dir(100 + i, c.existing);
    size_t slash = name.rfind('/');
    std::string parent =
        slash == std::string::npos ? dir : dir + "/" + name.substr(0, slash);
    std::string component =
        slash == std::string::npos ? name : name.substr(slash + 1);
    struct stat parent_st;
    if (lstat(parent.c_str(), &parent_st) != 0 || !S_ISDIR(parent_st.st_mode))
      continue;
    bool link_in_place = strchr(c.existing, '>') != nullptr;
    std::string what = name + " mode " + octal(c.mode) + " named " +
                       octal(c.named_bits) + " in [" + c.existing + "]";
    ChildOutput r = run_isolated(false, [&] {
      int parent_fd = open(parent.c_str(), O_PATH | O_DIRECTORY);
      Recorder rec;
      rec.start = dir;
      int fd = make_directory_at(parent_fd, component.c_str(), name.c_str(),
                                 c.mode, record_announce, &rec, c.named_bits,
                                 no_owner, no_group);
      std::string report = path_report(fd >= 0, join(rec.announced), "-");
      struct stat st, made;
      if (fd >= 0 && (fstat(fd, &st) != 0 ||
                      stat((parent + "/" + component).c_str(), &made) != 0 ||
                      st.st_ino != made.st_ino))
        report += " (another directory)";
      return report;
    });
    EXPECT_EQ(describe_wait(r.wait_status), "exit 0") << what;
    EXPECT_EQ(r.err, link_in_place ? "mkpath: cannot create directory `" +
                                         name + "': File exists\n"
                                   : std::string(c.err))
        << what;
    EXPECT_EQ(r.report, path_report(c.ok && !link_in_place, c.announced, "-"))
        << what;
    if (c.dir && !link_in_place) {
      EXPECT_EQ(mode_of(dir + "/" + c.dir), c.dir_mode) << what;
    }
    checked++;
  }
  EXPECT_GE(checked, 10);
}

// A record that lost the starting directory cannot resolve a relative name;
// an absolute one is still made.
TEST_F(MakeDirectoryPath, LostStartRefusesRelativeNames) {
  ChildOutput r = run_isolated(false, [&] {
    std::string report;
    Recorder rec;
    for (std::string name : {std::string("rel/d"), root + "/abs"}) {
      WorkingDirSave wd;
      wd.phase = WD_FAILED;
      wd.val.error_code = EIO;
      bool ok = make_directory_path(
          name.data(), &wd, record_and_make, &rec, 0755,
          [](const char *, void *) {}, 07777, no_owner, no_group);
      report += ok ? "true " : "false ";
    }
    return report;
  });
  EXPECT_EQ(r.err, "mkpath: cannot create directory `rel/d': "
                   "Input/output error\n");
  EXPECT_EQ(r.report, "false true ");
  EXPECT_EQ(mode_of(root + "/rel"), "missing");
  EXPECT_EQ(mode_of(root + "/abs"), "0755");
}

struct OwnerCase {
  const char *existing;
  uid_t owner;
  gid_t group;
  mode_t mode, named_bits;
  const char *announced; // the new directory before its fix-up
  const char *owner_after, *mode_after;
};

const OwnerCase owner_cases[] = {
    // Nothing for group or others until owner and group are right.
    {"", 65534, 65534, 0755, 07777, "d 0700", "65534:65534", "0755"},
    {"", no_owner, 65534, 02775, 07777, "d 0700", "0:65534", "2775"},
    {"", 65534, no_group, 0750, 01777, "d 0700", "65534:0", "0750"},
    {"d/=0700", 65534, no_group, 0755, 07777, "", "65534:0", "0755"},
    {"d/=0700", 0, 0, 0711, 07777, "", "0:0", "0711"},
    // Set-ID bits outside the mask are given again after the change.
    {"d/=2755", no_owner, 65534, 0750, 0777, "", "0:65534", "2750"},
};

TEST_F(MakeDirectoryPath, OwnerAndGroupAsRoot) {
  if (geteuid() != 0)
    GTEST_SKIP() << "changing owner and group needs root";
  for (size_t i = 0; i < std::size(owner_cases); i++) {
    const OwnerCase &c = owner_cases[i];
    std::string dir = make_case_dir(i, c.existing);
    std::string what = std::string("owner ") + std::to_string(int(c.owner)) +
                       " group " + std::to_string(int(c.group)) + " mode " +
                       octal(c.mode) + " in [" + c.existing + "]";
    // Our own group 0 for the directories made, whatever the test inherited.
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    ChildOutput r = run_isolated(false, [&] {
      if (chdir(dir.c_str()) != 0 || setgid(0) != 0)
        return std::string("setup failed");
      Recorder rec;
      rec.start = dir;
      WorkingDirSave wd;
      char name[] = "d";
      bool ok =
          make_directory_path(name, &wd, record_and_make, &rec, c.mode,
                              record_announce, c.named_bits, c.owner, c.group);
      savewd_finish(&wd);
      return path_report(ok, join(rec.announced), where(dir));
    });
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.report, path_report(true, c.announced, ".")) << what;
    EXPECT_EQ(owner_of(dir + "/d"), c.owner_after) << what;
    EXPECT_EQ(mode_of(dir + "/d"), c.mode_after) << what;
  }
}

struct NobodyCase {
  const char *existing; // "!" entries belong to uid 65534
  const char *name;
  uid_t owner;
  mode_t mode, named_bits;
  bool ok;
  const char *err;
  const char *cwd; // afterwards, seen from the case directory
  const char *dir; // the directory whose mode is checked, or null
  const char *dir_mode;
};

const NobodyCase nobody_cases[] = {
    // The directory cannot be made: say so, with the reason mkdir gave.
    {"ro/", "ro/d", no_owner, 0755, 07777, false,
     "mkpath: cannot create directory `ro/d': Permission denied\n", "ro",
     nullptr, ""},
    {"ro/", "ro/d", no_owner, 0755, 01777, false,
     "mkpath: cannot create directory `ro/d': Permission denied\n", "ro",
     nullptr, ""},
    {"ro/", "ro/d", 65534, 0755, 07777, false,
     "mkpath: cannot create directory `ro/d': Permission denied\n", "ro",
     nullptr, ""},
    {"ro/", "ro/a/b", no_owner, 0755, 07777, false,
     "mkpath: cannot create directory `ro/a': Permission denied\n", "ro",
     nullptr, ""},
    // It exists but is not ours.
    {"e/", "e", no_owner, 0700, 07777, false,
     "mkpath: cannot change permissions of `e': Operation not permitted\n", ".",
     "e", "0755"},
    {"n/!", "n", 0, 0755, 07777, false,
     "mkpath: cannot change owner and permissions of `n': Operation not "
     "permitted\n",
     ".", "n", "0755"},
    // The set-group-ID bit it inherits is cleared in each of these ways.
    // Without read permission it is fixed up from inside, by name.
    {"w/=2755!", "w/d", no_owner, 01300, 07777, true, "", "w/d", "w/d", "1300"},
    // Without search permission, through its descriptor.
    {"w/=2755!", "w/d", no_owner, 01600, 07777, true, "", "w", "w/d", "1600"},
    // With neither, by its name from the parent.
    {"w/=2755!", "w/d", no_owner, 01200, 07777, true, "", "w", "w/d", "1200"},
};

TEST_F(MakeDirectoryPath, AsAnOrdinaryUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "becoming uid 65534 needs root";
  for (size_t i = 0; i < std::size(nobody_cases); i++) {
    const NobodyCase &c = nobody_cases[i];
    std::string dir = make_case_dir(i, c.existing);
    std::string what = std::string(c.name) + " mode " + octal(c.mode) +
                       " named " + octal(c.named_bits) + " in [" + c.existing +
                       "]";
    ChildOutput r = run_isolated(true, [&] {
      if (chdir(dir.c_str()) != 0)
        return std::string("chdir failed");
      Recorder rec;
      rec.start = dir;
      WorkingDirSave wd;
      std::string name = c.name;
      bool ok =
          make_directory_path(name.data(), &wd, record_and_make, &rec, c.mode,
                              record_announce, c.named_bits, c.owner, no_group);
      std::string report =
          std::string("ok=") + (ok ? "true" : "false") + " cwd=" + where(dir);
      savewd_finish(&wd);
      return report;
    });
    ASSERT_NE(describe_wait(r.wait_status),
              "exit " + std::to_string(child_cannot_drop_status))
        << "cannot become uid 65534";
    EXPECT_EQ(describe_wait(r.wait_status), "exit 0") << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.report,
              std::string("ok=") + (c.ok ? "true" : "false") + " cwd=" + c.cwd)
        << what;
    if (c.dir) {
      EXPECT_EQ(mode_of(dir + "/" + c.dir), c.dir_mode) << what;
    }
  }
}

struct UnreadableStartCase {
  const char *existing; // inside the start, which uid 65534 cannot read
  const char *name;
  mode_t mode;
  size_t parent_calls; // ancestors the parent made before the fork
  int restore_status;  // what the parent collects from the saver's child
  const char *err;
  const char *dir; // the directory whose mode is checked afterwards
  const char *dir_mode;
};

const UnreadableStartCase unreadable_cases[] = {
    {"", "a/b", 0750, 1, 0, "", "a/b", "0750"},
    {"", "a/b/c", 0750, 1, 0, "", "a/b", "0755"},
    {"e/=0311!", "e", 0710, 0, 0, "", "e", "0710"},
    {"f", "f/x", 0750, 1, 1,
     "mkpath: cannot create directory `f': Not a directory\n", nullptr, ""},
};

// The start cannot be reopened, so the saver's child makes the directory;
// the parent stays where it is, is told true, and collects the child's
// status at its restore.
TEST_F(MakeDirectoryPath, UnreadableStartLeavesTheWorkToAChild) {
  if (geteuid() != 0)
    GTEST_SKIP() << "becoming uid 65534 needs root";
  for (size_t i = 0; i < std::size(unreadable_cases); i++) {
    const UnreadableStartCase &c = unreadable_cases[i];
    std::string dir = make_case_dir(i, c.existing);
    std::string what = std::string(c.name) + " in [" + c.existing + "]";
    ASSERT_EQ(chown(dir.c_str(), nobody_id, nobody_id), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0311), 0);
    ChildOutput r = run_isolated(true, [&] {
      if (chdir(dir.c_str()) != 0)
        return std::string("chdir failed");
      Recorder rec;
      rec.start = dir;
      WorkingDirSave wd;
      std::string name = c.name;
      bool ok =
          make_directory_path(name.data(), &wd, record_and_make, &rec, c.mode,
                              record_announce, 07777, no_owner, no_group);
      int status = savewd_restore(&wd, ok ? 0 : 1); // the child ends here
      savewd_finish(&wd);
      return std::string("ok=") + (ok ? "true" : "false") +
             " restore=" + std::to_string(status) +
             " calls=" + std::to_string(rec.calls.size()) +
             " announced=" + std::to_string(rec.announced.size()) +
             " cwd=" + where(dir);
    });
    ASSERT_NE(describe_wait(r.wait_status),
              "exit " + std::to_string(child_cannot_drop_status))
        << "cannot become uid 65534";
    EXPECT_EQ(describe_wait(r.wait_status), "exit 0") << what;
    EXPECT_EQ(r.err, c.err) << what;
    // The parent stopped at its first change of directory.
    EXPECT_EQ(r.report, "ok=true restore=" + std::to_string(c.restore_status) +
                            " calls=" + std::to_string(c.parent_calls) +
                            " announced=0 cwd=.")
        << what;
    if (c.dir) {
      EXPECT_EQ(mode_of(dir + "/" + c.dir), c.dir_mode) << what;
    }
  }
}

TEST_F(FixDirOwnerAndMode, ThroughDescriptorOrName) {
  ASSERT_EQ(mkdir("d", 0700), 0);
  int fd = open("d", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fix_dir_owner_and_mode(fd, "ignored", 0700, no_owner, no_group,
                                   02751, 07777),
            0);
  EXPECT_FALSE(fd_is_open(fd)) << "the descriptor was not closed";
  EXPECT_EQ(mode_of("d"), "2751");

  // Only the named bits change.
  EXPECT_EQ(fix_dir_owner_and_mode(-1, "d", NOT_MADE_MODE, no_owner, no_group,
                                   0, 0007),
            0);
  EXPECT_EQ(mode_of("d"), "2750");
}

TEST_F(FixDirOwnerAndMode, Failures) {
  int file_fd = open("f", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(file_fd, 0);
  errno = 0;
  EXPECT_EQ(fix_dir_owner_and_mode(file_fd, "f", NOT_MADE_MODE, no_owner,
                                   no_group, 0755, 07777),
            -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(fd_is_open(file_fd)) << "the descriptor was not closed";

  errno = 0;
  EXPECT_EQ(fix_dir_owner_and_mode(-1, "f", NOT_MADE_MODE, no_owner, no_group,
                                   0755, 07777),
            -1);
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_EQ(fix_dir_owner_and_mode(-1, "missing", NOT_MADE_MODE, no_owner,
                                   no_group, 0755, 07777),
            -1);
  EXPECT_EQ(errno, ENOENT);
  struct stat st;
  ASSERT_EQ(stat("f", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A directory found is followed through a link to it; one just made is
// taken as it stands, so a link put in its place is what changes owner.
TEST_F(FixDirOwnerAndMode, FollowsLinksOnlyToDirectoriesFound) {
  if (geteuid() != 0)
    GTEST_SKIP() << "changing owner needs root";
  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(chown("t", 0, 0), 0);
  ASSERT_EQ(symlink("t", "l"), 0);
  ASSERT_EQ(lchown("l", 0, 0), 0);

  EXPECT_EQ(
      fix_dir_owner_and_mode(-1, "l", 0755, nobody_id, no_group, 0755, 07777),
      0);
  EXPECT_EQ(owner_of("l"), "65534:0");
  EXPECT_EQ(owner_of("t"), "0:0");

  EXPECT_EQ(fix_dir_owner_and_mode(-1, "l", NOT_MADE_MODE, nobody_id, no_group,
                                   0755, 07777),
            0);
  EXPECT_EQ(owner_of("t"), "65534:0");
}

} // namespace
