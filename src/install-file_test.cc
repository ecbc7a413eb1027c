/*
 * Checks the steps that put one file in place: deciding whether a copy is needed, comparing
 * contents, stripping, giving owner, mode and security context, and the whole sequence. The
 * functions under test take their orders from the global install_settings and, where they copy or
 * compare, from the fixture's options, so a test sets these first and then calls. Calls that may
 * end the process, print messages or need another PATH or user run through run_in_child, and the
 * parent then checks status, output and the files left behind. Tests that need a system call to
 * fail, or to be counted, first enter the fault injector and then create FaultRules or a FaultLog.
 */
#include "install-file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "config.h"
#include "copy-identity.h"
#include "copy.h"
#include "fault-child.h"
#include "frame.h"
#include "install-fixture.h"
#include "run-program.h"
#include "test-files.h"

namespace {

// Used as a user ID and as a group ID. The tests that give files to it run as root, so it differs
// from the 0 those files start with.
const uid_t nobody_id = 65534;

// Makes a failed mode check readable: 0644 gives "0644" and 04755 gives "4755", not decimal
// numbers. Callers mask st_mode with 07777 first, as the file type bits would otherwise be printed
// too.
std::string octal(mode_t mode) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode));
  return buffer;
}

// The number of entries in directory PATH, "." and ".." not counted.
size_t count_entries(const std::string &path) {
  size_t n = 0;
  // A directory that cannot be opened counts as 0, just like an empty one. Callers therefore
  // expect a number above 0, which also shows that the directory was read.
  if (DIR *dir = opendir(path.c_str())) {
    while (struct dirent *e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        n++;
    closedir(dir);
  }
  return n;
}

// The lowest free descriptor: unchanged across a call that leaks none.
int lowest_free_fd() {
  // open gives the lowest unused number, so a descriptor leaked between two calls takes the number
  // seen first and the second call returns a higher one. Closing it at once keeps the probe from
  // changing what it measures.
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

class InstallFileTest : public InstallFixture {};

// ---- needs_copy ----

class NeedsCopy : public InstallFileTest {
public: // the cases of a table change the pair
  std::string source, dest;

  // A destination that installing SOURCE with mode 0644 would not change.
  void make_identical_pair(const std::string &data = "same bytes\n") {
    // The two paths are empty until this runs, so a test has to call it before using source or
    // dest.
    source = at("source");
    dest = at("dest");
    // The case before may have left a symbolic link, a fifo or odd mode bits under these names.
    // Writing by name would then follow the link or wait on the fifo, so both files are made anew.
    unlink(source.c_str());
    unlink(dest.c_str());
    write_file(source, data, 0644);
    write_file(dest, data, 0644);
    // Clears whatever mode, owner or group the case before asked for, so that cases do not depend
    // on their order in the table.
    install_settings = InstallSettings{};
    install_settings.file_mode = 0644;
  }
};

// Starts each case from a pair that needs no copy and makes one change, so that a true answer
// points to that change. The unchanged pair is checked first, since a needs_copy that always said
// true would pass the whole table.
TEST_F(NeedsCopy, EachReasonToCopyIsSeen) {
  struct Case {
    const char *what;
    std::function<void(NeedsCopy *)> change;
  };
  // The lambdas capture nothing and reach the pair through the pointer they are given. The last
  // case keeps the size: "same bytez\n" and "same bytes\n" both have 11 bytes, so only reading
  // them tells them apart, while the case of differing sizes has 12 bytes against 11.
  const Case cases[] = {
      {"mode to give has the set-user-ID bit",
       [](NeedsCopy *t) {
         install_settings.file_mode = 04644;
         (void)t;
       }},
      {"mode to give has the sticky bit",
       [](NeedsCopy *) { install_settings.file_mode = 01644; }},
      {"source missing", [](NeedsCopy *t) { unlink(t->source.c_str()); }},
      {"destination missing", [](NeedsCopy *t) { unlink(t->dest.c_str()); }},
      {"source is a directory",
       [](NeedsCopy *t) {
         unlink(t->source.c_str());
         mkdir(t->source.c_str(), 0644);
       }},
      {"destination is a link to an identical file",
       [](NeedsCopy *t) {
         // The target has the same bytes and mode as the source, so a check that followed the link
         // would find nothing to do. The link itself has to count as a difference.
         std::string target = t->at("target");
         write_file(target, "same bytes\n", 0644);
         unlink(t->dest.c_str());
         ASSERT_EQ(symlink(target.c_str(), t->dest.c_str()), 0);
       }},
      {"destination is a fifo",
       [](NeedsCopy *t) {
         // A plain open of a fifo for reading waits for a writer, so the file type has to be
         // looked at before the destination is opened, or this case would hang.
         unlink(t->dest.c_str());
         ASSERT_EQ(mkfifo(t->dest.c_str(), 0644), 0);
       }},
      {"source has the set-group-ID bit",
       [](NeedsCopy *t) { chmod(t->source.c_str(), 02644); }},
      {"destination has the sticky bit",
       [](NeedsCopy *t) { chmod(t->dest.c_str(), 01644); }},
      {"sizes differ",
       [](NeedsCopy *t) { write_file(t->dest, "same bytes\n\n", 0644); }},
      {"destination mode differs",
       [](NeedsCopy *t) { chmod(t->dest.c_str(), 0640); }},
      {"owner asked for differs",
       [](NeedsCopy *) { install_settings.owner_uid = getuid() + 1; }},
      {"group asked for differs",
       [](NeedsCopy *) { install_settings.group_gid = getgid() + 1; }},
      {"contents differ",
       [](NeedsCopy *t) { write_file(t->dest, "same bytez\n", 0644); }},
  };
  make_identical_pair();
  EXPECT_FALSE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "identical pair";
  // Naming the caller's own IDs asks for what the pair already has, so the answer must stay false.
  install_settings.owner_uid = getuid();
  install_settings.group_gid = getgid();
  EXPECT_FALSE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "identical pair, owner and group named";

  for (const Case &c : cases) {
    make_identical_pair();
    c.change(this);
    // Measured after the change, so that only descriptors opened by needs_copy itself can make a
    // difference.
    int free_fd = lowest_free_fd();
    EXPECT_TRUE(needs_copy(source.c_str(), dest.c_str(), &options)) << c.what;
    EXPECT_EQ(lowest_free_fd(), free_fd) << c.what << ": descriptor left open";
    // Removes the directory made by one of the cases, which the unlink in make_identical_pair
    // cannot do. In the other cases this fails on a plain or missing file, and the result is
    // ignored.
    rmdir(source.c_str());
  }
}

TEST_F(NeedsCopy, ContentsAreComparedBlockByBlock) {
  // 12305 bytes: three full blocks of 4096 and a last piece of 17, so the comparison has to go on
  // past the first block and handle a short end.
  std::string big(3 * 4096 + 17, 'x');
  struct Case {
    const char *what;
    std::string source, dest;
    bool expected;
  };
  std::string late = big;
  // Byte 8197 lies in the third block, which covers bytes 8192 to 12287. Two equal blocks come
  // before it.
  late[2 * 4096 + 5] = 'y';
  std::string first = big;
  first[0] = 'y';
  const Case cases[] = {
      {"empty files", "", "", false},
      {"several equal blocks", big, big, false},
      {"difference in the third block", big, late, true},
      {"difference in the first byte", big, first, true},
  };
  for (const Case &c : cases) {
    make_identical_pair();
    // The two files of each case have equal lengths, so neither the size nor the mode can settle
    // the answer and the contents have to be read.
    write_file(source, c.source, 0644);
    write_file(dest, c.dest, 0644);
    EXPECT_EQ(needs_copy(source.c_str(), dest.c_str(), &options), c.expected)
        << c.what;
  }
}

TEST_F(NeedsCopy, OwnerAndGroupDefaultToTheRealIds) {
  if (!running_as_root())
    GTEST_SKIP() << "giving a file to another user needs root";
  make_identical_pair();
  // An ID of -1 leaves that half alone, so the user is the only difference: 65534 on the file
  // against the real user 0.
  ASSERT_EQ(lchown(dest.c_str(), nobody_id, static_cast<gid_t>(-1)), 0);
  EXPECT_TRUE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "destination owned by another user";
  // The same file now has the owner asked for. The setting replaces the real ID in the comparison,
  // and the answer turns to false without any change on disk.
  install_settings.owner_uid = nobody_id;
  EXPECT_FALSE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "destination owned by the user asked for";

  // Makes the destination anew under root and clears owner_uid, so that the second half tests the
  // group alone.
  make_identical_pair();
  ASSERT_EQ(lchown(dest.c_str(), static_cast<uid_t>(-1), nobody_id), 0);
  EXPECT_TRUE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "destination in another group";
  install_settings.group_gid = nobody_id;
  EXPECT_FALSE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "destination in the group asked for";

  // A set-user-ID run: only the real user counts as the owner to be.
  make_identical_pair();
  ASSERT_EQ(lchown(dest.c_str(), nobody_id, static_cast<gid_t>(-1)), 0);
  ChildOutput r = run_in_child([&] {
    // Real user 0, effective user 65534, which owns the destination. Comparing with the effective
    // ID would find a match and answer false. The change is made in a child so that the test
    // process keeps its own IDs, and status 77 fails the check below if it could not be made.
    if (setresuid(0, nobody_id, 0) != 0)
      _exit(77);
    EXPECT_TRUE(needs_copy(source.c_str(), dest.c_str(), &options))
        << "owned by the effective user only";
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(NeedsCopy, SecurityContextsCountWhenCopied) {
  if (!running_as_root())
    GTEST_SKIP() << "storing security attributes needs root";
  auto label = [](const std::string &name, const char *context) {
    // The length includes the closing null byte, so the stored value is a complete C string.
    return setxattr(name.c_str(), "security.selinux", context,
                    strlen(context) + 1, 0) == 0;
  };
  make_identical_pair();
  // The first label is also the probe: if it cannot be stored, the test is skipped with the reason
  // from errno and not reported as a failure.
  if (!label(source, "system_u:object_r:bin_t:s0"))
    GTEST_SKIP() << "this file system stores no security attributes: "
                 << strerror(errno);
  if (!HAVE_SELINUX)
    GTEST_SKIP() << "built without SELinux support";
  ASSERT_TRUE(label(dest, "system_u:object_r:bin_t:s0"));
  // Contexts are compared only with both this flag and copy_context set. The steps below clear
  // each in turn while the labels still differ, and both times the answer is false.
  install_settings.selinux_active = true;
  options.copy_context = true;
  EXPECT_FALSE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "equal contexts";
  ASSERT_TRUE(label(dest, "system_u:object_r:lib_t:s0"));
  EXPECT_TRUE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "different contexts";
  // Without --preserve-context, or with SELinux off, contexts do not count.
  options.copy_context = false;
  EXPECT_FALSE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "contexts not copied";
  options.copy_context = true;
  install_settings.selinux_active = false;
  EXPECT_FALSE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "SELinux not active";
  install_settings.selinux_active = true;
  ASSERT_TRUE(label(source, "unlabeled"));
  EXPECT_TRUE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "unlabeled source";
  // Gives the source a normal label again, so that the missing attribute on the destination is
  // what remains to be noticed.
  ASSERT_TRUE(label(source, "system_u:object_r:lib_t:s0"));
  ASSERT_EQ(removexattr(dest.c_str(), "security.selinux"), 0);
  EXPECT_TRUE(needs_copy(source.c_str(), dest.c_str(), &options))
      << "destination without a context";
}

TEST_F(NeedsCopy, FailedOpensMeanCopyAndCloseEverything) {
  RUN_UNDER_FAULT_INJECTOR();
  struct Case {
    const char *rules;
    bool expected;
  };
  // The first entry injects nothing and shows that the pair still needs no copy under the
  // injector. In the last one the source is already open when opening the destination fails, so
  // its descriptor has to be closed on that path too.
  const Case cases[] = {
      {"#", false},
      {"open:1:EACCES:path=/source", true},
      {"open:1:EMFILE:path=/dest", true},
  };
  for (const Case &c : cases) {
    make_identical_pair();
    int free_fd = lowest_free_fd();
    {
      // The inner block ends the life of the rules before lowest_free_fd makes its own open call
      // below.
      FaultRules rules(c.rules);
      EXPECT_EQ(needs_copy(source.c_str(), dest.c_str(), &options), c.expected)
          << c.rules;
    }
    EXPECT_EQ(lowest_free_fd(), free_fd) << c.rules << ": descriptor left open";
  }
}

// The source is examined once, through the descriptor it is read from (as
// it is copied: through any link); the destination's status decides before
// it is opened.
TEST_F(NeedsCopy, MetadataDecidesBeforeTheDestinationIsOpened) {
  RUN_UNDER_FAULT_INJECTOR();
  make_identical_pair();
  // Mode 0600 against the 0644 asked for settles the answer from the destination's status alone.
  chmod(dest.c_str(), 0600);
  // Created after the set-up, so that the counts below belong to needs_copy: one open for the
  // source, one lstat for the destination, and no stat, which would be a second lookup by name.
  FaultLog log(at("calls.log"), "stat,lstat,open,openat");
  EXPECT_TRUE(needs_copy(source.c_str(), dest.c_str(), &options));
  std::vector<std::string> opens = log.lines("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_NE(opens[0].find(source), std::string::npos) << opens[0];
  EXPECT_EQ(log.lines("openat").size(), 0u);
  EXPECT_EQ(log.lines("stat").size(), 0u);
  EXPECT_EQ(log.lines("lstat").size(), 1u);
}

// ---- same_content ----

TEST_F(InstallFileTest, SameContentReadsToTheSourcesEnd) {
  struct Case {
    const char *what;
    std::string source, dest;
    bool expected;
  };
  std::string block(4096, 'a');
  // What a longer destination gives depends on where the source ends. "ab" against "abc" differs
  // within the first block, so the answer is false. With 4096 bytes against 8192 the first blocks
  // agree and the source then ends, so the answer is true with the rest of the destination not
  // compared.
  const Case cases[] = {
      {"both empty", "", "", true},
      {"equal, one block and a bit", block + "b", block + "b", true},
      {"destination shorter", block + "b", block, false},
      {"destination longer: only the source's length counts", "ab", "abc",
       false},
      {"destination longer by a block", block, block + block, true},
      {"differ in the last byte", block + "b", block + "c", false},
  };
  for (const Case &c : cases) {
    write_file(at("s"), c.source);
    write_file(at("d"), c.dest);
    // Opened anew for each case, because the comparison starts from the current offset of each
    // descriptor. The caller keeps them and closes them afterwards.
    int s = open(at("s").c_str(), O_RDONLY);
    int d = open(at("d").c_str(), O_RDONLY);
    ASSERT_GE(s, 0);
    ASSERT_GE(d, 0);
    EXPECT_EQ(same_content(s, d), c.expected) << c.what;
    close(s);
    close(d);
  }

  // A file that cannot be read is never the same as anything: what it holds
  // is unknown.
  int dir = open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY);
  // The file from the last table case is still there and readable. Reading a directory fails with
  // EISDIR, and trying both orders covers a failed read on either side.
  int d = open(at("d").c_str(), O_RDONLY);
  EXPECT_FALSE(same_content(dir, d)) << "source a directory";
  EXPECT_FALSE(same_content(d, dir)) << "destination a directory";
  close(dir);
  close(d);
}

// ---- run_strip ----

class RunStrip : public InstallFileTest {
protected:
  // Becomes the whole PATH of the child, so that a strip program installed on the machine cannot
  // be found in place of the script.
  std::string bin;

  void SetUp() override {
    InstallFileTest::SetUp();
    bin = at("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  }

  // A strip program NAME in the private bin directory: it records how many
  // arguments it had and each of them, then runs BODY.
  void make_strip(const char *name, const std::string &body) {
    // printf repeats its format for each argument, so one argument "a" is recorded as "1\na\n". It
    // is built into the usual shells, as are exit and kill, so the script works although PATH has
    // no system directory.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" +
                         at("args") + "'\n" + body + "\n";
    write_file(bin + "/" + name, script, 0755);
  }

  // run_strip(DEST) in a child whose PATH is only the private bin directory,
  // with a verbose line waiting in the output buffer.
  ChildOutput strip_in_child(const std::string &dest) {
    return run_in_child([&] {
      setenv("PATH", bin.c_str(), 1);
      // Empties the buffer first, then asks for full buffering, so that the next line is still in
      // memory when run_strip forks. If the forked process flushed its copy of the buffer, the
      // line would appear twice.
      fflush(stdout);
      setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
      fputs("before strip\n", stdout);
      run_strip(dest.c_str());
      // Reached only if run_strip returns. After a failure it ends the process with status 1, and
      // the output stops at "before strip".
      fputs("after strip\n", stdout);
    });
  }
};

TEST_F(RunStrip, OutcomesOfTheStripProgram) {
  struct Case {
    const char *what;
    const char *program; // strip_program
    const char *body;    // null: no such program
    int status;
    const char *err;
    const char *out;
  };
  // A program that cannot be run gives two messages: the first names the program and the reason,
  // the second is the one given for any abnormal end. A non-zero status and a signal give only the
  // second.
  const Case cases[] = {
      {"success", "strip", "exit 0", 0, "", "before strip\nafter strip\n"},
      {"other name", "my-strip", "exit 0", 0, "",
       "before strip\nafter strip\n"},
      {"non-zero status", "strip", "exit 3", 1,
       "prog: strip process terminated abnormally\n", "before strip\n"},
      {"killed by a signal", "strip", "kill -9 $$", 1,
       "prog: strip process terminated abnormally\n", "before strip\n"},
      {"no such program", "no-such-strip", nullptr, 1,
       "prog: cannot run no-such-strip: No such file or directory\n"
       "prog: strip process terminated abnormally\n",
       "before strip\n"},
  };
  std::string dest = at("file");
  write_file(dest, "data");
  for (const Case &c : cases) {
    // Removes the record of the case before, which has the same contents and would otherwise hide
    // a script that did not run.
    unlink(at("args").c_str());
    if (c.body)
      make_strip(c.program, c.body);
    install_settings.strip_program = c.program;
    ChildOutput r = strip_in_child(dest);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // The line buffered before the fork is written once, by this process.
    EXPECT_EQ(r.out, c.out) << c.what;
    if (c.body) {
      EXPECT_EQ(contents_of(at("args")), "1\n" + dest + "\n") << c.what;
    }
  }
}

TEST_F(RunStrip, NameIsNeverTakenForAnOption) {
  make_strip("strip", "exit 0");
  struct Case {
    const char *dest;
    const char *argument;
  };
  // A name that begins with "-" gets "./" in front, so "-x" is passed as "./-x". In "sub/-x" the
  // dash is not the first character, so the name stays as it is. No file is made under these
  // names, as the script only records its argument.
  const Case cases[] = {
      {"-x", "./-x"},       {"--help", "./--help"}, {"-", "./-"},
      {"sub/-x", "sub/-x"}, {"plain", "plain"},     {"./-x", "./-x"},
  };
  for (const Case &c : cases) {
    unlink(at("args").c_str());
    ChildOutput r = run_in_child([&] {
      // The names are relative, and the change of directory stays within the child.
      ASSERT_EQ(chdir(scratch.path.c_str()), 0);
      setenv("PATH", bin.c_str(), 1);
      run_strip(c.dest);
    });
    EXPECT_EQ(r.status, 0) << c.dest << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.dest;
    EXPECT_EQ(contents_of(at("args")), std::string("1\n") + c.argument + "\n")
        << c.dest;
  }
}

// ---- apply_attributes ----

TEST_F(InstallFileTest, ApplyAttributesModeAndOwnerAsRoot) {
  if (!running_as_root())
    GTEST_SKIP() << "giving a file away needs root";
  struct Case {
    const char *what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t expected_owner;
    gid_t expected_group;
  };
  const uid_t no_owner = static_cast<uid_t>(-1);
  const gid_t no_group = static_cast<gid_t>(-1);
  // The last case also fixes the order of the steps. Linux clears the set-user-ID bit of an
  // executable when its owner or group is changed, so 04755 survives only if the mode is given
  // after the group.
  const Case cases[] = {
      {"mode only", no_owner, no_group, 0640, 0, 0},
      {"owner and group", nobody_id, nobody_id, 0750, nobody_id, nobody_id},
      {"owner only", nobody_id, no_group, 0700, nobody_id, 0},
      {"group only", no_owner, nobody_id, 04755, 0, nobody_id},
  };
  for (const Case &c : cases) {
    std::string dest = at("file");
    // The private mode 0600 differs from every mode in the table, so a mode that was not applied
    // is noticed.
    write_file(dest, "x", 0600);
    // The same name is used again by each case, so the owner and group left by the case before are
    // put back to 0.
    ASSERT_EQ(chown(dest.c_str(), 0, 0), 0);
    install_settings.owner_uid = c.owner;
    install_settings.group_gid = c.group;
    install_settings.file_mode = c.mode;
    ChildOutput r =
        run_in_child([&] { EXPECT_TRUE(apply_attributes(dest.c_str())); });
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    struct stat st = stat_of(dest);
    EXPECT_EQ(st.st_uid, c.expected_owner) << c.what;
    EXPECT_EQ(st.st_gid, c.expected_group) << c.what;
    EXPECT_EQ(octal(st.st_mode & 07777), octal(c.mode)) << c.what;
  }

  // The owner of a symbolic link changes, not that of its target.
  std::string target = at("target"), link = at("link");
  write_file(target, "x", 0600);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  install_settings.owner_uid = nobody_id;
  install_settings.group_gid = static_cast<gid_t>(-1);
  install_settings.file_mode = 0644;
  EXPECT_TRUE(apply_attributes(link.c_str()));
  // stat_of describes the link itself here, which is why the two checks can see different owners.
  EXPECT_EQ(stat_of(link).st_uid, nobody_id);
  EXPECT_EQ(stat_of(target).st_uid, 0u);
}

TEST_F(InstallFileTest, ApplyAttributesAsAnOrdinaryUser) {
  if (!running_as_root())
    GTEST_SKIP() << "becoming uid 65534 needs root";
  std::string dir = at("nobody");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // The child creates its file after giving up root, so the directory has to belong to the user it
  // becomes.
  ASSERT_EQ(chown(dir.c_str(), nobody_id, nobody_id), 0);
  std::string dest = dir + "/file";
  ChildOutput r = run_in_child([&] {
    if (!drop_privileges())
      _exit(77);
    // Relative names also keep the scratch path out of the messages, which are compared in full
    // below.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    write_file("file", "x", 0600);
    // Giving the file away fails and leaves the private mode of the copy.
    install_settings.owner_uid = 0;
    // The wanted mode is not the present 0600, so finding 0600 after each failure shows that the
    // mode step was not carried out.
    install_settings.file_mode = 0755;
    EXPECT_FALSE(apply_attributes("file"));
    EXPECT_EQ(octal(stat_of("file").st_mode & 07777), "0600");
    install_settings.owner_uid = static_cast<uid_t>(-1);
    install_settings.group_gid = 0;
    EXPECT_FALSE(apply_attributes("file"));
    EXPECT_EQ(octal(stat_of("file").st_mode & 07777), "0600");
    // Without -o or -g nothing is given away, and the mode is set.
    install_settings.group_gid = static_cast<gid_t>(-1);
    EXPECT_TRUE(apply_attributes("file"));
    EXPECT_EQ(octal(stat_of("file").st_mode & 07777), "0755");
    // No owner or group is asked for at this point, so setting the mode is the first step to fail
    // and the message speaks of permissions, not ownership.
    EXPECT_FALSE(apply_attributes("missing"));
  });
  ASSERT_NE(r.status, 77) << "could not become uid 65534";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "prog: cannot change ownership of `file': Operation not "
                   "permitted\n"
                   "prog: cannot change ownership of `file': Operation not "
                   "permitted\n"
                   "prog: cannot change permissions of `missing': No such "
                   "file or directory\n");
}

#if HAVE_SELINUX

// SELinux is off on the test machines: the fault injector answers for the
// security library, with FENWOOD_PATH_CONTEXT as the rules' one context.
class DefaultContext : public InstallFileTest {
protected:
  void SetUp() override {
    InstallFileTest::SetUp();
    // Set directly, because install_settings_init would ask the library and put the other settings
    // back to their defaults.
    install_settings.selinux_active = true;
  }
};

TEST_F(DefaultContext, ChosenAfterOwnerAndModeWhatEverTheirOutcome) {
  RUN_UNDER_FAULT_INJECTOR("FENWOOD_PATH_CONTEXT=system_u:object_r:bin_t:s0");
  std::string dest = at("file");
  write_file(dest, "x", 0600);
  install_settings.owner_uid = nobody_id;
  install_settings.file_mode = 0644;
  FaultLog log(at("calls.log"), "lchown,chmod,matchpathcon,lsetfilecon");
  ChildOutput r = run_in_child([&] {
    // In the first call lchown fails and chmod is not tried, so the rule for the first chmod takes
    // effect in the second call. Both calls still set the context and return false. The third call
    // has the default context switched off, and its only logged step is a chmod that succeeds.
    FaultRules rules("lchown:1:EPERM;chmod:1:EACCES");
    EXPECT_FALSE(apply_attributes(dest.c_str()));
    install_settings.owner_uid = static_cast<uid_t>(-1);
    EXPECT_FALSE(apply_attributes(dest.c_str()));
    install_settings.apply_default_context = false;
    EXPECT_TRUE(apply_attributes(dest.c_str()));
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "prog: cannot change ownership of `" + dest +
                       "': Operation not permitted\n"
                       "prog: cannot change permissions of `" +
                       dest + "': Permission denied\n");
  // 100600 is the type of a regular file with permissions 0600. Both lookups see it because the
  // change to 0644 has not succeeded by then.
  std::vector<std::string> expected = {
      "lchown path=" + dest + " -> -1 EPERM injected",
      "matchpathcon path=" + dest + " mode=100600 -> 0",
      "lsetfilecon path=" + dest + " context=system_u:object_r:bin_t:s0 -> 0",
      "chmod path=" + dest + " -> -1 EACCES injected",
      "matchpathcon path=" + dest + " mode=100600 -> 0",
      "lsetfilecon path=" + dest + " context=system_u:object_r:bin_t:s0 -> 0",
      "chmod path=" + dest + " -> 0",
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(DefaultContext, FirstNameDecidesThePrefixOnce) {
  RUN_UNDER_FAULT_INJECTOR("FENWOOD_PATH_CONTEXT=system_u:object_r:bin_t:s0");
  // The scratch directory is absolute: its first component is the prefix.
  std::string first = scratch.path.substr(1, scratch.path.find('/', 1) - 1);
  // For a scratch directory "/tmp/abc" the second slash is at index 4, so first is "tmp" and the
  // prefix "/tmp/".
  std::string prefix = "/" + first + "/";
  write_file(at("file"), "x");
  ASSERT_EQ(chdir(scratch.path.c_str()), 0);
  struct Case {
    const char *what;
    std::vector<std::string> names; // given in turn, from a fresh run
    std::vector<std::string> prefixes;
  };
  // Three names in a row still give one prefix. A first name that is relative or only slashes
  // settles the matter with no prefix, and the absolute name after it does not bring one back.
  const Case cases[] = {
      {"absolute", {at("file"), at("file"), "/"}, {prefix}},
      {"leading slashes", {"//" + at("file").substr(1)}, {prefix}},
      {"only slashes", {"///", at("file")}, {}},
      {"top directory itself", {"/" + first}, {prefix}},
      {"relative first", {"file", at("file")}, {}},
      {"missing first: no lookup yet", {at("missing"), at("file")}, {prefix}},
  };
  for (const Case &c : cases) {
    // The flag is cleared once the prefix is settled and the cases share one process, so each case
    // has to set it again to count as a fresh run.
    install_settings.context_prefix_pending = true;
    // The difference of the two pointers is the index of the case, which gives each case its own
    // log file.
    FaultLog log(at(("calls-" + std::to_string(&c - cases)).c_str()),
                 "matchpathcon_init_prefix,matchpathcon,lsetfilecon");
    for (const std::string &name : c.names)
      set_default_context(name.c_str());
    std::vector<std::string> prefixes;
    // Takes the text between "path=" and " -> ", so a line "matchpathcon_init_prefix path=/tmp/ ->
    // 0" gives "/tmp/". The 5 is the length of "path=".
    for (const std::string &line : log.lines("matchpathcon_init_prefix"))
      prefixes.push_back(line.substr(
          line.find("path=") + 5, line.find(" -> ") - line.find("path=") - 5));
    EXPECT_EQ(prefixes, c.prefixes) << c.what;
    EXPECT_FALSE(install_settings.context_prefix_pending) << c.what;
  }
  // The working directory belongs to the whole process, and later tests would otherwise start in
  // this scratch directory.
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(DefaultContext, RulesAnswersAndSettingFailures) {
  RUN_UNDER_FAULT_INJECTOR();
  // The colon and the space have to appear unchanged in the warning, which itself uses colons as
  // separators.
  std::string dest = at("odd: name");
  write_file(dest, "x");
  struct Case {
    const char *what;
    const char *context; // FENWOOD_PATH_CONTEXT
    const char *rules;
    // Whether lsetfilecon is called, not whether it succeeds: both cases in which it fails have
    // true here.
    bool sets;
    std::string err;
  };
  // No failure here ends the process. A missing rule and ENOTSUP are passed over in silence, while
  // EACCES gives a warning.
  const Case cases[] = {
      {"a context", "u:r:t:s0", "#", true, ""},
      {"keep the present one", "<<none>>", "#", false, ""},
      {"no rule for the name", "u:r:t:s0", "matchpathcon:1:ENOENT", false, ""},
      {"no contexts on this file system", "u:r:t:s0", "lsetfilecon:1:ENOTSUP",
       true, ""},
      {"setting refused", "u:r:t:s0", "lsetfilecon:1:EACCES", true,
       "prog: warning: " + dest +
           ": failed to change context to u:r:t:s0: Permission denied\n"},
  };
  for (const Case &c : cases) {
    // Set before the child is started, so that the child inherits it.
    setenv("FENWOOD_PATH_CONTEXT", c.context, 1);
    FaultLog log(at(("calls-" + std::to_string(&c - cases)).c_str()),
                 "lsetfilecon");
    ChildOutput r = run_in_child([&] {
      FaultRules rules(c.rules);
      set_default_context(dest.c_str());
    });
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(log.lines("lsetfilecon").size(), c.sets ? 1u : 0u) << c.what;
  }

  // Nothing at all while SELinux is not active.
  install_settings.selinux_active = false;
  // The list includes lstat, so an empty log shows that the flag is tested before the file is even
  // looked at.
  FaultLog log(at("calls-off"), "lstat,matchpathcon_init_prefix,matchpathcon");
  set_default_context(dest.c_str());
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(DefaultContext, ActiveOnlyWhenTheLibrarySaysSo) {
  RUN_UNDER_FAULT_INJECTOR();
  struct Case {
    const char *answer;
    bool active;
  };
  // Only an answer above 0 counts as active. The library uses -1 for an error, so a plain test for
  // non-zero would be wrong.
  const Case cases[] = {{"1", true}, {"0", false}, {"-1", false}, {"2", true}};
  for (const Case &c : cases) {
    setenv("FENWOOD_SELINUX_ENABLED", c.answer, 1);
    install_settings.strip_wanted = true;
    install_settings_init();
    EXPECT_EQ(install_settings.selinux_active, c.active) << c.answer;
    EXPECT_FALSE(install_settings.strip_wanted) << "defaults restored";
  }
}

#endif // HAVE_SELINUX

TEST_F(InstallFileTest, SettingsDefaults) {
  // A value that is not the default, so that the 0755 below must come from install_settings_init.
  install_settings.file_mode = 0;
  install_settings_init();
  const InstallSettings &s = install_settings;
  EXPECT_EQ(octal(s.file_mode), "0755");
  EXPECT_EQ(octal(s.dir_mode), "0755");
  EXPECT_EQ(octal(s.dir_mode_bits), "7777");
  EXPECT_EQ(s.owner_uid, static_cast<uid_t>(-1));
  EXPECT_EQ(s.group_gid, static_cast<gid_t>(-1));
  EXPECT_FALSE(s.strip_wanted);
  EXPECT_STREQ(s.strip_program, "strip");
  EXPECT_FALSE(s.compare_first);
  EXPECT_FALSE(s.directories_only);
  EXPECT_TRUE(s.apply_default_context);
  EXPECT_FALSE(s.selinux_active) << "SELinux is off on the test machines";
  EXPECT_TRUE(s.context_prefix_pending);
}

// ---- install_one_file ----

class InstallOneFile : public InstallFileTest {};

TEST_F(InstallOneFile, CopiesThenGivesTheMode) {
  std::string source = at("source"), dest = at("dest");
  write_file(source, "program\n", 0700);
  // Differs from the source's 0700, so the result shows that the mode comes from the setting and
  // not from the source.
  install_settings.file_mode = 0644;
  ChildOutput r = run_in_child([&] {
    EXPECT_TRUE(install_one_file(source.c_str(), dest.c_str(), &options, run));
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(dest), "program\n");
  EXPECT_EQ(octal(stat_of(dest).st_mode & 07777), "0644");

  // A failed copy: the engine's message, nothing else.
  r = run_in_child([&] {
    EXPECT_FALSE(
        install_one_file(at("missing").c_str(), dest.c_str(), &options, run));
  });
  EXPECT_EQ(r.err, "prog: cannot stat `" + at("missing") +
                       "': No such file or directory\n");
}

TEST_F(InstallOneFile, CompareKeepsAnIdenticalDestination) {
  std::string source = at("source"), dest = at("dest");
  write_file(source, "same\n", 0644);
  write_file(dest, "same\n", 0644);
  // Any rewrite would move the modification time from 1970 to the present. Together with the inode
  // number this shows that the file was neither rewritten nor replaced.
  const struct timespec old_times[2] = {{1000000, 5}, {2000000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, dest.c_str(), old_times, 0), 0);
  install_settings.file_mode = 0644;
  install_settings.compare_first = true;
  struct stat before = stat_of(dest);
  EXPECT_TRUE(install_one_file(source.c_str(), dest.c_str(), &options, run));
  struct stat after = stat_of(dest);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 2000000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 7);

  // A difference in content is a new file.  (Comparing read the file: the
  // access time may have changed.)
  write_file(source, "new!\n", 0644);
  // "new!\n" has 5 bytes like "same\n", and the modes agree, so the contents alone make the copy
  // necessary.
  EXPECT_TRUE(install_one_file(source.c_str(), dest.c_str(), &options, run));
  EXPECT_EQ(contents_of(dest), "new!\n");
  EXPECT_NE(stat_of(dest).st_mtim.tv_sec, 2000000);
  EXPECT_EQ(octal(stat_of(dest).st_mode & 07777), "0644");
}

TEST_F(InstallOneFile, TimesAfterStripping) {
  std::string bin = at("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  // A strip program that rewrites the file, and so its times.
  write_file(bin + "/strip", "#!/bin/sh\necho stripped > \"$1\"\n", 0755);
  std::string source = at("source"), dest = at("dest");
  write_file(source, "with symbols\n", 0755);
  // The access and modification times differ, and their nanoseconds are not whole microseconds.
  // Swapped values, or 123456789 cut to 123456000, would fail the checks below.
  const struct timespec source_times[2] = {{1500000000, 123456789},
                                           {1600000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), source_times, 0), 0);
  install_settings.strip_wanted = true;
  options.copy_times = true;
  // The script's text together with the source's times can only result if the times are set after
  // stripping. Times set by the copy alone would be lost when the script writes to the file.
  ChildOutput r = run_in_child([&] {
    setenv("PATH", bin.c_str(), 1);
    EXPECT_TRUE(install_one_file(source.c_str(), dest.c_str(), &options, run));
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  struct stat st = stat_of(dest); // before reading changes the access time
  EXPECT_EQ(contents_of(dest), "stripped\n");
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(octal(st.st_mode & 07777), "0755");

  // With -p, a source that cannot be examined stops everything.
  r = run_in_child([&] {
    EXPECT_FALSE(
        install_one_file(at("missing").c_str(), dest.c_str(), &options, run));
  });
  EXPECT_EQ(r.err, "prog: cannot stat `" + at("missing") +
                       "': No such file or directory\n");
}

TEST_F(InstallOneFile, FailedTimesLeaveOwnerAndModeAlone) {
  RUN_UNDER_FAULT_INJECTOR();
  std::string bin = at("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  write_file(bin + "/strip", "#!/bin/sh\nexit 0\n", 0755);
  std::string source = at("source"), dest = at("dest");
  write_file(source, "x", 0755);
  install_settings.strip_wanted = true;
  install_settings.file_mode = 0644;
  options.copy_times = true;
  ChildOutput r = run_in_child([&] {
    setenv("PATH", bin.c_str(), 1);
    // The copy sets the times first; the stripped file's are set again,
    // through its descriptor.
    FaultRules rules("futimens:2:EPERM");
    EXPECT_FALSE(install_one_file(source.c_str(), dest.c_str(), &options, run));
  });
  // Status 0 means that install_one_file returned false and the child went on to its normal end. A
  // failure to set times does not end the process as a failed strip does.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "prog: cannot set time stamps for `" + dest +
                       "': Operation not permitted\n");
  // The unfinished file never got the name, and nothing else is left.
  EXPECT_FALSE(exists(dest));
  EXPECT_EQ(count_entries(scratch.path), 2u) << "bin and source only";
}

TEST_F(InstallOneFile, TimesOfAnUnstrippedFileComeFromTheCopyAlone) {
  RUN_UNDER_FAULT_INJECTOR();
  std::string source = at("source"), dest = at("dest");
  write_file(source, "data\n", 0644);
  const struct timespec source_times[2] = {{1400000000, 1}, {1450000000, 2}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), source_times, 0), 0);
  options.copy_times = true;
  // These calls would set times in a separate step after the copy. futimens is not in the list, so
  // the empty log and the correct times below leave the setting to the copy's own descriptor.
  FaultLog log(at("calls.log"), "utimensat,utimes,futimesat");
  EXPECT_TRUE(install_one_file(source.c_str(), dest.c_str(), &options, run));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  struct stat st = stat_of(dest);
  EXPECT_EQ(st.st_mtim.tv_sec, 1450000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 2);
}

TEST_F(InstallOneFile, MissingStripProgramLeavesNothingBehind) {
  std::string source = at("source"), dest = at("dest");
  write_file(source, "data\n", 0755);
  install_settings.strip_wanted = true;
  install_settings.strip_program = "fenwood-no-such-strip";
  install_settings.file_mode = 0755;
  ChildOutput r = run_in_child([&] {
    // The scratch directory holds no program of that name, so the lookup fails whatever is
    // installed on the machine.
    setenv("PATH", scratch.path.c_str(), 1);
    (void)install_one_file(source.c_str(), dest.c_str(), &options, run);
    // A failed strip ends the process inside install_one_file, so getting here is itself an error.
    ADD_FAILURE() << "install_one_file returned";
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "prog: cannot run fenwood-no-such-strip: No such file or "
                   "directory\n"
                   "prog: strip process terminated abnormally\n");
  // The unstripped copy never got the name; its private directory is gone.
  EXPECT_FALSE(exists(dest));
  // As install_one_file does not return, the private directory has to be removed on the way out of
  // the process. One left behind would make the count 2.
  EXPECT_EQ(count_entries(scratch.path), 1u) << "the source only";
}

} // namespace
