/*
 * Exercises the directory-making code of install against real files, for both whole directory
 * operands and the leading directories of one destination. Each test sets the options and settings
 * first, runs the calls in a child process, then compares the captured output and the files left
 * on disk. Changes of working directory stay in the child, so checks on it are made there, while
 * the parent looks at modes, owners and contents by absolute name. Cases that need another user's
 * identity are skipped without root.
 */
#include "install-dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "copy-identity.h"
#include "copy-options.h"
#include "frame.h"
#include "install-file.h"
#include "install-fixture.h"
#include "run-program.h"
#include "test-files.h"

namespace {

// Serves both as the owner and group to give away and as the unprivileged user's id; the expected
// strings below spell it out as 65534.
const uid_t nobody_id = 65534;

// "dir 0755", "file 0644", "missing": what NAME is and its permission bits.
std::string kind_of(const std::string &name) {
  // lstat does not follow links, so a symbolic link would show as "other" and not as what it
  // points to.
  struct stat st;
  if (lstat(name.c_str(), &st) != 0)
    return "missing";
  char buffer[32];
  // The mask keeps the set-id and sticky bits: mode 02750 on a directory prints as "dir 2750",
  // while 0755 is padded to "dir 0755".
  snprintf(buffer, sizeof buffer, "%s %04o",
           S_ISDIR(st.st_mode)   ? "dir"
           : S_ISREG(st.st_mode) ? "file"
                                 : "other",
           static_cast<unsigned>(st.st_mode & 07777));
  return buffer;
}

// A failed getcwd gives a text that matches no absolute name, so the comparison fails visibly.
std::string working_directory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? buffer : "(unknown)";
}

// The directory code changes the working directory and the umask: every
// case runs in a child that starts in the scratch directory with umask 0,
// as install does.
class InstallDirs : public InstallFixture {
protected:
  ChildOutput in_scratch(const std::function<void()> &body) {
    return run_in_child([&] {
      umask(0);
      // A failed ASSERT returns from this lambda, so the body does not run in the wrong directory.
      ASSERT_EQ(chdir(scratch.path.c_str()), 0);
      body();
    });
  }
};

TEST_F(InstallDirs, MakeDirectoriesWithAncestorsAndAnnouncements) {
  install_settings.dir_mode = 0700;
  options.verbose = true;
  ChildOutput r = in_scratch([&] {
    // The operands are writable arrays because the callbacks take a plain char pointer, which a
    // string literal cannot supply.
    char a[] = "a/b/c";
    char *operands[] = {a};
    EXPECT_EQ(make_directories(1, operands, &options), 0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "prog: creating directory `a'\n"
                   "prog: creating directory `a/b'\n"
                   "prog: creating directory `a/b/c'\n");
  EXPECT_EQ(kind_of(at("a")), "dir 0755");
  EXPECT_EQ(kind_of(at("a/b")), "dir 0755");
  // Only the last component gets dir_mode; its ancestors were made by mkdir with 0755, which umask
  // 0 leaves whole.
  EXPECT_EQ(kind_of(at("a/b/c")), "dir 0700");

  // Existing: silent, and the mode is made the one asked for.
  install_settings.dir_mode = 0750;
  r = in_scratch([&] {
    char a[] = "a/b/c";
    char *operands[] = {a};
    EXPECT_EQ(make_directories(1, operands, &options), 0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Announcements follow a successful mkdir, so existing directories print nothing even though
  // verbose is still set.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kind_of(at("a/b")), "dir 0755");
  EXPECT_EQ(kind_of(at("a/b/c")), "dir 0750");

  // Quiet without -v.
  options.verbose = false;
  r = in_scratch([&] {
    char a[] = "q/r";
    char *operands[] = {a};
    EXPECT_EQ(make_directories(1, operands, &options), 0);
  });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kind_of(at("q/r")), "dir 0750");
}

// A failing operand must neither stop the later ones nor change where they start from. The order
// matters: the absolute name comes between two relative ones, so the last shows that relative
// names are still taken from the scratch directory.
TEST_F(InstallDirs, MakeDirectoriesGoesOnAfterAFailure) {
  write_file(at("file"), "x");
  std::string absolute = at("abs/x");
  options.verbose = true;
  install_settings.dir_mode = 0711;
  ChildOutput r = in_scratch([&] {
    char first[] = "rel/one";
    char blocked[] = "file/sub";
    // The name has to be built at run time, so a vector gives the writable, null-terminated copy
    // the operand list needs.
    std::vector<char> abs(absolute.begin(), absolute.end());
    abs.push_back('\0');
    char last[] = "rel/two";
    char *operands[] = {first, blocked, abs.data(), last};
    // The status is the largest of the four, here 0, 1, 0 and 0.
    EXPECT_EQ(make_directories(4, operands, &options), 1);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "prog: cannot create directory `file': Not a directory\n");
  // The parent "rel" is announced once, since it already exists when "rel/two" is made.
  EXPECT_EQ(r.out, "prog: creating directory `rel'\n"
                   "prog: creating directory `rel/one'\n"
                   "prog: creating directory `" +
                       at("abs") +
                       "'\n"
                       "prog: creating directory `" +
                       absolute +
                       "'\n"
                       "prog: creating directory `rel/two'\n");
  EXPECT_EQ(kind_of(at("rel/one")), "dir 0711");
  EXPECT_EQ(kind_of(at("abs")), "dir 0755");
  EXPECT_EQ(kind_of(absolute), "dir 0711");
  EXPECT_EQ(kind_of(at("rel/two")), "dir 0711");
  EXPECT_EQ(kind_of(at("file")), "file 0644");
}

TEST_F(InstallDirs, OnlyTheOperandGetsOwnerAndGroup) {
  if (!running_as_root())
    GTEST_SKIP() << "giving a directory away needs root";
  install_settings.owner_uid = nobody_id;
  install_settings.group_gid = nobody_id;
  // The set-group-id bit is included to show that it survives the change of owner, which can clear
  // such bits on some files.
  install_settings.dir_mode = 02750;
  install_settings.dir_mode_bits = 07777;
  // An operand that already exists must end with the same owner and mode as a new one, though it
  // starts as 0700.
  ASSERT_EQ(mkdir(at("old").c_str(), 0700), 0);
  ChildOutput r = in_scratch([&] {
    char a[] = "top/mid/leaf";
    char b[] = "old";
    char *operands[] = {a, b};
    EXPECT_EQ(make_directories(2, operands, &options), 0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The missing ancestors stay with root, who made them, and keep 0755.
  EXPECT_EQ(owner_of(at("top")), "0:0");
  EXPECT_EQ(owner_of(at("top/mid")), "0:0");
  EXPECT_EQ(kind_of(at("top/mid")), "dir 0755");
  EXPECT_EQ(owner_of(at("top/mid/leaf")), "65534:65534");
  EXPECT_EQ(kind_of(at("top/mid/leaf")), "dir 2750");
  EXPECT_EQ(owner_of(at("old")), "65534:65534");
  EXPECT_EQ(kind_of(at("old")), "dir 2750");
}

TEST_F(InstallDirs, LeadingDirectoriesThenTheFile) {
  write_file(at("source"), "payload\n", 0600);
  install_settings.file_mode = 0640;
  install_settings.dir_mode = 0700; // never given to leading directories
  install_settings.owner_uid = getuid();
  options.verbose = true;
  ChildOutput r = in_scratch([&] {
    // Both names are relative, so the walk into a/b has to be undone before the source can be
    // found.
    EXPECT_TRUE(install_with_leading_dirs("source", "a/b/file", &options, run));
    EXPECT_EQ(working_directory(), scratch.path) << "start not restored";
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "prog: creating directory `a'\n"
                   "prog: creating directory `a/b'\n"
                   "`source' -> `a/b/file'\n");
  EXPECT_EQ(kind_of(at("a")), "dir 0755");
  EXPECT_EQ(kind_of(at("a/b")), "dir 0755");
  EXPECT_EQ(kind_of(at("a/b/file")), "file 0640");
  EXPECT_EQ(contents_of(at("a/b/file")), "payload\n");

  // The directories exist now: as installing file to file.
  write_file(at("source"), "second\n", 0600);
  r = in_scratch([&] {
    EXPECT_TRUE(install_with_leading_dirs("source", "a/b/file", &options, run));
  });
  EXPECT_EQ(r.err, "");
  // No directory is announced this time; the old file is removed before the copy, and both steps
  // are printed in that order.
  EXPECT_EQ(r.out, "removed `a/b/file'\n`source' -> `a/b/file'\n");
  EXPECT_EQ(contents_of(at("a/b/file")), "second\n");

  // Relative source, absolute destination: the start is restored for the
  // source's sake.
  r = in_scratch([&] {
    // One relative name is enough to require the return, even though the destination could be
    // found from anywhere.
    EXPECT_TRUE(install_with_leading_dirs("source", at("x/y/file").c_str(),
                                          &options, run));
    EXPECT_EQ(working_directory(), scratch.path) << "start not restored";
  });
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(at("x/y/file")), "second\n");
}

TEST_F(InstallDirs, LeadingDirectoriesOfAbsoluteNamesAreNotSaved) {
  write_file(at("source"), "payload\n", 0600);
  ChildOutput r = in_scratch([&] {
    // Starting at the root makes the end of the walk visible: the working directory becomes p/q.
    // With both names absolute, the saver is finished before the walk begins.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_TRUE(install_with_leading_dirs(
        at("source").c_str(), at("p/q/file").c_str(), &options, run));
    // Nothing was saved, so the walk is not undone.
    EXPECT_EQ(working_directory(), at("p/q"));
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(at("p/q/file")), "payload\n");
}

// The existing "a" is passed, then the file "a/b" stops the walk. The file must stay as it was,
// and the child must be back at its start despite the failure.
TEST_F(InstallDirs, LeadingDirectoryBlockedByAFile) {
  write_file(at("source"), "payload\n", 0600);
  ASSERT_EQ(mkdir(at("a").c_str(), 0755), 0);
  write_file(at("a/b"), "in the way\n");
  ChildOutput r = in_scratch([&] {
    EXPECT_FALSE(
        install_with_leading_dirs("source", "a/b/file", &options, run));
    EXPECT_EQ(working_directory(), scratch.path) << "start not restored";
  });
  EXPECT_EQ(r.status, 0);
  // The name printed is "a/b", not "a/b/file", because the walk cuts its copy after the ancestor
  // that failed.
  EXPECT_EQ(r.err, "prog: cannot create directory a/b: Not a directory\n");
  EXPECT_EQ(contents_of(at("a/b")), "in the way\n");
  EXPECT_EQ(kind_of(at("a/b/file")), "missing");
}

// When the starting directory cannot be opened for a later return, the walk is done in a separate
// child and the caller stays where it is. Both outcomes of such a walk are tried, a success and
// then a failure.
TEST_F(InstallDirs, UnreadableStartLeavesTheWalkToAChild) {
  if (!running_as_root())
    GTEST_SKIP() << "becoming uid 65534 needs root";
  // The start can be entered and written but not opened again.
  std::string start = at("start");
  // Mode 0333 has no read bit, so opening the directory for reading fails for an ordinary user,
  // while entering it and making names in it still work.
  ASSERT_EQ(mkdir(start.c_str(), 0333), 0);
  ASSERT_EQ(chown(start.c_str(), nobody_id, nobody_id), 0);
  write_file(at("source"), "payload\n", 0644);
  options.verbose = true;
  ChildOutput r = run_in_child([&] {
    umask(0);
    // Root would pass the missing read permission, so the identity has to change first. Status 77
    // tells the parent that this step failed, apart from failed expectations.
    if (!drop_privileges())
      _exit(77);
    ASSERT_EQ(chdir(start.c_str()), 0);
    // The walk's result here gives no offset into the name, so the destination directory is opened
    // by name and the file made under its last component.
    EXPECT_TRUE(
        install_with_leading_dirs("../source", "a/b/file", &options, run));
    EXPECT_EQ(working_directory(), start);
    ASSERT_EQ(mkdir("c", 0755), 0);
    write_file("c/d", "in the way\n");
    // The walking child prints the diagnostic and returns a positive status; the caller turns that
    // into false without a second message, hence the single line expected below.
    EXPECT_FALSE(
        install_with_leading_dirs("../source", "c/d/file", &options, run));
  });
  ASSERT_NE(r.status, 77) << "could not become uid 65534";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "prog: cannot create directory c/d: Not a directory\n");
  EXPECT_EQ(r.out, "prog: creating directory `a'\n"
                   "prog: creating directory `a/b'\n"
                   "`../source' -> `a/b/file'\n");
  EXPECT_EQ(kind_of(start + "/a/b"), "dir 0755");
  EXPECT_EQ(contents_of(start + "/a/b/file"), "payload\n");
  EXPECT_EQ(kind_of(start + "/c/d/file"), "missing");
}

} // namespace
