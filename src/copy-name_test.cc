// Tests of the decision for one name: copy_path driven with chosen options
// on real files, each case in a forked child whose output is captured.
#include "copy-name.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "copy-fixture.h"
#include "copy-identity.h"
#include "fault-child.h"
#include "mounted-fs.h"
#include "run-program.h"
#include "test-files.h"

// Each source goes through the same install options and must end as a regular file of mode 0600,
// whatever the mode or type of the source. The executable "prog" has mode 0755, so the check shows
// that its permission bits are not carried over.
TEST(CopyPathInstall, CopiesFilesFifosAndDevicesAsData) {
  ScratchDir dir;
  write_file(dir / "prog", "program text\n", 0755);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink((dir / "prog").c_str(), (dir / "link").c_str()), 0);
  CopyOptions co = install_options();

  struct Case {
    const char *source; // in DIR, or absolute
    const char *data;   // what the destination holds
  } cases[] = {
      {"prog", "program text\n"},
      {"link", "program text\n"}, // a source link is followed
      {"/dev/null", ""},          // a device read like a file
      {"fifo", "through the fifo"},
  };
  for (const Case &c : cases) {
    std::string source =
        c.source[0] == '/' ? std::string(c.source) : dir / c.source;
    std::string dest = dir / "dest";
    // The four cases share one destination name, so it is removed before each copy. Data left by
    // the previous case could otherwise pass for a result, as with the first two cases, which
    // expect the same text.
    unlink(dest.c_str());
    ChildOutput r = run_engine([&] {
      // Opening a fifo for reading waits for a writer, so a second process must open the other end
      // while copy_status runs. It leaves with _exit, because returning would make it run the copy
      // as well.
      if (strcmp(c.source, "fifo") == 0 && fork() == 0) {
        int fd = open(source.c_str(), O_WRONLY);
        (void)!write(fd, c.data, strlen(c.data));
        _exit(0);
      }
      int status = copy_status(source, dest, co);
      // The status is already saved, so this only reaps the fifo's writer. wait returns -1 once no
      // child is left, which ends the loop at once in the cases that forked nothing.
      while (wait(nullptr) > 0) {
      }
      return status;
    });
    EXPECT_EQ(r.status, RESULT_OK) << c.source << r.err;
    EXPECT_EQ(r.err, "") << c.source;
    EXPECT_EQ(r.out, "") << c.source;
    struct stat st = stat_of(dest);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.source;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.source;
    EXPECT_EQ(contents_of(dest), c.data) << c.source;
  }
}

// The child exits with the engine's result bits, not with a shell status: 0 means that nothing was
// copied and RESULT_OK is the success bit. Both refusals therefore expect status 0 together with a
// message.
TEST(CopyPathInstall, RefusesDirectoriesAndMissingSources) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  CopyOptions co = install_options();
  ChildOutput r = copy_in_child(dir / "d", dir / "dest", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: omitting directory " + q(dir / "d") + "\n");
  EXPECT_FALSE(exists(dir / "dest"));

  r = copy_in_child(dir / "none", dir / "dest", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot stat " + q(dir / "none") +
                       ": No such file or directory\n");
}

TEST(CopyPathInstall, RemovesAnExistingDestinationFirst) {
  ScratchDir dir;
  write_file(dir / "new", "new data\n");
  // The old destination is another name of a file that must keep its data,
  // and is not writable: it is replaced, never written through.
  write_file(dir / "other", "other data\n", 0444);
  // The hard link gives "other" and "dest" one inode, so writing into "dest" would change the data
  // of "other" too.
  ASSERT_EQ(link((dir / "other").c_str(), (dir / "dest").c_str()), 0);
  CopyOptions co = install_options();
  co.verbose = true;
  ChildOutput r = copy_in_child(dir / "new", dir / "dest", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  // With verbose set, the removal is reported before the copy, in the order in which the steps
  // happen.
  EXPECT_EQ(r.out, "removed " + q(dir / "dest") + "\n" + q(dir / "new") +
                       " -> " + q(dir / "dest") + "\n");
  EXPECT_EQ(contents_of(dir / "dest"), "new data\n");
  EXPECT_EQ(contents_of(dir / "other"), "other data\n");
  // The link count falls from 2 to 1 only if the name "dest" was unlinked and a new inode took its
  // place.
  EXPECT_EQ(stat_of(dir / "other").st_nlink, 1u);
}

// Removing the destination first would destroy the only copy of the data in these cases, so the
// engine has to notice the shared file before it unlinks anything.
TEST(CopyPathInstall, RefusesToCopyAFileOntoItself) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "file", "data\n");
  // The relative target is resolved from the directory holding the link, so "link" leads to "file"
  // beside it.
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  CopyOptions co = install_options();
  struct Case {
    std::string source, dest;
  } cases[] = {
      {dir / "file", dir / "file"},
      {dir / "file", dir / "sub/../file"}, // one entry under two names
      {dir / "link", dir / "file"},        // the file the link points to
  };
  // All the cases work on the same file and link, so each one must leave both intact for the next.
  for (const Case &c : cases) {
    ChildOutput r = copy_in_child(c.source, c.dest, co);
    EXPECT_EQ(r.status, 0) << c.dest;
    EXPECT_EQ(r.err, "install: " + q(c.source) + " and " + q(c.dest) +
                         " are the same file\n");
    EXPECT_EQ(contents_of(dir / "file"), "data\n") << c.dest;
    EXPECT_EQ(link_target(dir / "link"), "file");
  }
}

// Here the destination is a separate directory entry, a hard link or a symbolic link to the
// source. Removing that entry leaves the source's data reachable, so the copy goes ahead instead
// of being refused.
TEST(CopyPathInstall, ReplacesAnotherNameOfTheSource) {
  ScratchDir dir;
  write_file(dir / "file", "data\n");
  ASSERT_EQ(link((dir / "file").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "soft").c_str()), 0);
  CopyOptions co = install_options();
  for (const char *name : {"hard", "soft"}) {
    ChildOutput r = copy_in_child(dir / "file", dir / name, co);
    EXPECT_EQ(r.status, RESULT_OK) << name << r.err;
    EXPECT_EQ(r.err, "") << name;
    struct stat st = stat_of(dir / name);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    // A different inode number shows that the name now holds a file of its own, neither a link to
    // the source nor the source itself.
    EXPECT_NE(st.st_ino, stat_of(dir / "file").st_ino) << name;
    EXPECT_EQ(contents_of(dir / name), "data\n") << name;
  }
  EXPECT_EQ(contents_of(dir / "file"), "data\n");
  // The count was 2 while "hard" shared the inode. Replacing "hard" brings it down to 1, and it
  // would still be 2 if the engine had linked the names again.
  EXPECT_EQ(stat_of(dir / "file").st_nlink, 1u);
}

TEST(CopyPathInstall, RefusesToOverwriteWhatThisRunCreated) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  write_file(dir / "a/x", "first\n");
  write_file(dir / "b/x", "second\n");
  // The directory "t" is kept between the two rounds, so the file and its numbered backup are
  // removed before each. In the first round neither exists and the failing unlink calls do no
  // harm.
  for (BackupType backups : {no_backups, numbered_backups}) {
    unlink((dir / "t/x").c_str());
    unlink((dir / "t/x.~1~").c_str());
    ChildOutput r = run_engine([&] {
      CopyOptions co = install_options();
      co.backup_type = backups;
      // A null set switches the check off, so the set must exist before the first copy records its
      // destination. It is made in the child, where both copies run and share engine_run.
      engine_run.created_dests = name_set_create(hash_name_identity);
      int first = copy_status(dir / "a/x", dir / "t/x", co);
      int second = copy_status(dir / "b/x", dir / "t/x", co);
      // Both results travel in one exit status, the first in the upper four bits and the second in
      // the lower four. An exit status keeps eight bits, so each result must fit in four.
      return first << 4 | second;
    });
    if (backups == no_backups) {
      // Only the first copy succeeded: the lower four bits, which hold the second result, are 0.
      EXPECT_EQ(r.status, RESULT_OK << 4);
      EXPECT_EQ(r.err, "install: will not overwrite just-created " +
                           q(dir / "t/x") + " with " + q(dir / "b/x") + "\n");
      EXPECT_EQ(contents_of(dir / "t/x"), "first\n");
    } else {
      // A numbered backup moves the first file to "x.~1~" before the name is reused. Nothing made
      // by this run is lost, so the second copy is allowed.
      EXPECT_EQ(r.status, RESULT_OK << 4 | RESULT_OK) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(contents_of(dir / "t/x"), "second\n");
      EXPECT_EQ(contents_of(dir / "t/x.~1~"), "first\n");
    }
  }
}

TEST(CopyPathInstall, BacksUpTheOldFile) {
  ScratchDir dir;
  write_file(dir / "new", "new\n");
  write_file(dir / "dest", "old\n");
  CopyOptions co = install_options();
  co.backup_type = simple_backups;
  co.verbose = true;
  ChildOutput r = copy_in_child(dir / "new", dir / "dest", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  // There is no "removed" line although verbose is set: the old file is renamed to its backup
  // name, and that leaves nothing to remove.
  EXPECT_EQ(r.out, q(dir / "new") + " -> " + q(dir / "dest") +
                       " (backup: " + q(dir / "dest~") + ")\n");
  EXPECT_EQ(contents_of(dir / "dest"), "new\n");
  EXPECT_EQ(contents_of(dir / "dest~"), "old\n");

  // The backup name of the destination is the source itself.
  r = copy_in_child(dir / "dest~", dir / "dest", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: backing up " + q(dir / "dest") +
                       " would destroy source;  " + q(dir / "dest~") +
                       " not copied\n");
  // The refusal has to come before any rename. Moving "dest" onto "dest~" would replace the
  // source's data with "new", and both files are checked to be unchanged.
  EXPECT_EQ(contents_of(dir / "dest"), "new\n");
  EXPECT_EQ(contents_of(dir / "dest~"), "old\n");
}

TEST(CopyPathInstall, PutsTheBackupBackWhenTheCopyFails) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  write_file(dir / "new", "new\n");
  write_file(dir / "dest", "old\n");
  CopyOptions co = install_options();
  co.backup_type = numbered_backups;
  co.verbose = true;
  ChildOutput r = run_engine([&] {
    // The rules are set inside the child and stay in scope while the copy runs. Opening the source
    // fails with EIO only after the old destination has been renamed, so there is a backup to put
    // back.
    FaultRules rules("open:1:EIO:path=/new");
    return copy_status(dir / "new", dir / "dest", co);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot open " + q(dir / "new") +
                       " for reading: Input/output error\n");
  // The copy is announced with its backup name before the source is opened, so that line appears
  // even though the copy fails. The line for the restored backup follows it.
  EXPECT_EQ(r.out, q(dir / "new") + " -> " + q(dir / "dest") + " (backup: " +
                       q(dir / "dest.~1~") + ")\n" + q(dir / "dest.~1~") +
                       " -> " + q(dir / "dest") + " (unbackup)\n");
  EXPECT_EQ(contents_of(dir / "dest"), "old\n");
  EXPECT_FALSE(exists(dir / "dest.~1~"));
}

TEST(CopyPathInstall, AFullFileSystemLeavesTheOriginalInPlace) {
  // The destination's file system has room for the old file and its backup
  // name, but not for the new data.
  MOUNT_OR_SKIP(small, MOUNT_TMPFS, 1);
  ScratchDir dir;
  // 3 << 20 is 3145728 bytes, 3 MiB of data for a file system that is too small to hold it.
  write_file(dir / "new", std::string(3 << 20, 'n'));
  write_file(small / "dest", "old\n");
  CopyOptions co = install_options();
  co.backup_type = simple_backups;
  co.verbose = true;
  ChildOutput r = copy_in_child(dir / "new", small / "dest", co);
  EXPECT_EQ(r.status, 0);
  // The message is about writing, not opening: the new destination already exists when space runs
  // out. The backup then has to take the name back from a partly written file.
  EXPECT_EQ(r.err, "install: writing " + q(small / "dest") +
                       ": No space left on device\n");
  EXPECT_EQ(r.out, q(dir / "new") + " -> " + q(small / "dest") + " (backup: " +
                       q(small / "dest~") + ")\n" + q(small / "dest~") +
                       " -> " + q(small / "dest") + " (unbackup)\n");
  EXPECT_EQ(contents_of(small / "dest"), "old\n");
  EXPECT_FALSE(exists(small / "dest~"));
}

TEST(CopyPathInstall, RefusesToWriteThroughALinkThisRunCreated) {
  ScratchDir dir;
  write_file(dir / "file", "data\n");
  write_file(dir / "target", "target\n");
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  ChildOutput r = run_engine([&] {
    // A symbolic-link copy of this run makes t/l; a copy that follows an
    // existing destination then meets it.
    CopyOptions links = tree_options();
    // With recursion off and symbolic_link on, the first call makes "t/l" a link to "target"
    // instead of copying its data.
    links.recurse = false;
    links.symbolic_link = true;
    engine_run.created_dests = name_set_create(hash_name_identity);
    int first = copy_status(dir / "target", dir / "t/l", links);
    CopyOptions co = install_options();
    // With remove_dest_first on, the link itself would be unlinked and replaced. Clearing it makes
    // the second copy try to open the existing name, which would lead through the link to
    // "target".
    co.remove_dest_first = false;
    int second = copy_status(dir / "file", dir / "t/l", co);
    return first << 4 | second;
  });
  EXPECT_EQ(r.status, RESULT_OK << 4) << r.err;
  EXPECT_EQ(r.err, "install: will not copy " + q(dir / "file") +
                       " through just-created symlink " + q(dir / "t/l") +
                       "\n");
  // Both the link and the file behind it must be unchanged, since a write through "t/l" would have
  // put "data" into "target".
  EXPECT_EQ(link_target(dir / "t/l"), dir / "target");
  EXPECT_EQ(contents_of(dir / "target"), "target\n");
}

TEST(CopyTree, RefusesToCopyADirectoryIntoItself) {
  ScratchDir dir;
  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  write_file(d + "/f", "f\n");
  CopyOptions co = tree_options();
  ChildOutput r = copy_in_child(d, d + "/sub", co);
  // RESULT_OK is absent here: copying a directory into itself counts as a failure as well as
  // setting its own flag.
  EXPECT_EQ(r.status, RESULT_INTO_SELF);
  EXPECT_EQ(r.err, "install: cannot copy a directory, " + q(d) +
                       ", into itself, " + q(d + "/sub") + "\n");
  EXPECT_TRUE(S_ISDIR(stat_of(d + "/sub").st_mode));
  // The destination lies inside the source, so a walk that did not recognise it would keep
  // descending into its own output. A third level of "sub" would show that happening.
  EXPECT_FALSE(exists(d + "/sub/sub/sub"));
}

TEST(CopyRename, MovesWithinAFileSystem) {
  ScratchDir dir;
  write_file(dir / "a", "a\n");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/sub").c_str(), 0755), 0);
  CopyOptions co = tree_options();
  co.rename_mode = true;
  co.verbose = true;
  ChildOutput r = copy_in_child(dir / "a", dir / "b", co);
  // RESULT_RENAMED tells the caller that the source needs no removal, because the rename has
  // already taken its name away.
  EXPECT_EQ(r.status, RESULT_OK | RESULT_RENAMED) << r.err;
  EXPECT_EQ(r.out, q(dir / "a") + " -> " + q(dir / "b") + "\n");
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(contents_of(dir / "b"), "a\n");

  // A directory moves with one rename, so its contents come along without being walked and one
  // line of output covers the whole tree.
  r = copy_in_child(dir / "d", dir / "e", co);
  EXPECT_EQ(r.status, RESULT_OK | RESULT_RENAMED) << r.err;
  EXPECT_EQ(r.out, q(dir / "d") + " -> " + q(dir / "e") + "\n");
  EXPECT_TRUE(S_ISDIR(stat_of(dir / "e/sub").st_mode));

  // Without a flag to set, the move is the same.
  r = run_engine(
      [&] { return copy_status(dir / "b", dir / "c", co, false, false); });
  // The call passes false for its last two arguments, so the status carries RESULT_OK alone
  // although the file has moved.
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(contents_of(dir / "c"), "a\n");

  co.verbose = false;
  r = copy_in_child(dir / "e", dir / "e/sub/x", co);
  // RESULT_OK is set together with RESULT_INTO_SELF although an error was printed, unlike the
  // directory copied into itself in CopyTree. A caller that looks at RESULT_OK alone would take
  // this for a finished move.
  EXPECT_EQ(r.status, RESULT_OK | RESULT_INTO_SELF);
  EXPECT_EQ(r.err, "install: cannot move " + q(dir / "e") +
                       " to a subdirectory of itself, " + q(dir / "e/sub/x") +
                       "\n");
  EXPECT_TRUE(exists(dir / "e/sub"));
}

TEST(CopyRename, SkipsOrRemovesAnotherNameOfTheSource) {
  ScratchDir dir;
  CopyOptions co = tree_options();
  co.rename_mode = true;
  co.verbose = true;
  for (OverwritePolicy policy : {OVERWRITE_NEVER, OVERWRITE_FORCE}) {
    unlink((dir / "a").c_str());
    unlink((dir / "b").c_str());
    write_file(dir / "a", "a\n");
    // On POSIX systems, renaming one hard link onto another of the same file succeeds and leaves
    // both names. A move must therefore unlink the source itself.
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
    co.overwrite_policy = policy;
    ChildOutput r = copy_in_child(dir / "a", dir / "b", co);
    // Both policies give the same status, although the source stays under OVERWRITE_NEVER and goes
    // under OVERWRITE_FORCE.
    EXPECT_EQ(r.status, RESULT_OK | RESULT_RENAMED) << policy << r.err;
    EXPECT_EQ(r.err, "") << policy;
    if (policy == OVERWRITE_NEVER) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(exists(dir / "a"));
    } else {
      // The destination holds the data already: only the source goes.
      EXPECT_EQ(r.out, "removed " + q(dir / "a") + "\n");
      EXPECT_FALSE(exists(dir / "a"));
    }
    EXPECT_EQ(contents_of(dir / "b"), "a\n") << policy;
  }
}

TEST(CopyRename, CopiesAcrossFileSystems) {
  ScratchDir dir;
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS);
  write_file(dir / "a", "a data\n", 0640);
  write_file(fs / "b", "old\n");
  CopyOptions co = tree_options();
  co.rename_mode = true;
  ChildOutput r = copy_in_child(dir / "a", fs / "b", co);
  // Removing the source is left to the caller.
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(fs / "b"), "a data\n");
  // The mode comes from the source, which was created as 0640, even though a file already stood at
  // the destination.
  EXPECT_EQ(stat_of(fs / "b").st_mode & 07777, 0640u);
  EXPECT_EQ(contents_of(dir / "a"), "a data\n");
}

TEST(CopyPrompt, AsksBeforeOverwriting) {
  ScratchDir dir;
  write_file(dir / "new", "new\n");
  CopyOptions co = tree_options();
  co.recurse = false;
  co.overwrite_policy = OVERWRITE_ASK;
  struct Case {
    const char *input;
    const char *data; // the destination's afterwards
  } cases[] = {
      {"y\n", "new\n"}, {"yes please\n", "new\n"},
      {"n\n", "old\n"}, {"maybe\n", "old\n"},
      {"", "old\n"},  // end of input
      {"y", "new\n"}, // an answer that ends the input without a newline
      {"n", "old\n"},
  };
  for (const Case &c : cases) {
    // An accepted prompt leaves "new" in the destination, so the old text is written again before
    // every case.
    write_file(dir / "dest", "old\n");
    std::string input = c.input;
    ChildOutput r =
        copy_in_child(dir / "new", dir / "dest", co, with_input(&input));
    // Declining is a skip and not a failure, so every answer gives RESULT_OK. The destination's
    // contents are what tell a yes from a no.
    EXPECT_EQ(r.status, RESULT_OK) << c.input << r.err;
    EXPECT_EQ(r.err, "install: overwrite " + q(dir / "dest") + "? ") << c.input;
    EXPECT_EQ(contents_of(dir / "dest"), c.data) << c.input;
  }
}

TEST(CopyPrompt, NamesTheModeOfAnUnwritableDestination) {
  ScratchDir dir;
  write_file(dir / "new", "new\n");
  // 04444 is the set-user-ID bit with read permission for all. The prompt writes it as
  // "r-Sr--r--", where the capital S means that the bit is set without execute permission for the
  // owner.
  write_file(dir / "dest", "old\n", 04444);
  CopyOptions co = tree_options();
  co.recurse = false;
  co.overwrite_policy = OVERWRITE_ASK;
  std::string input = "n\n";
  // Root may write to a file whatever its mode, so the longer prompt appears only for an
  // unprivileged user. The second argument of with_input asks for such a child when the tests run
  // as root.
  ChildOutput r = copy_in_child(dir / "new", dir / "dest", co,
                                with_input(&input, running_as_root()));
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "install: try to overwrite " + q(dir / "dest") +
                       ", overriding mode 4444 (r-Sr--r--)? ");
  EXPECT_EQ(contents_of(dir / "dest"), "old\n");
}

TEST(CopyPrompt, AsksBeforeMovingOntoAnUnwritableFileOnATerminal) {
  ScratchDir dir;
  // The directory lets the unprivileged child replace names in it.
  std::string w = dir / "w";
  ASSERT_EQ(mkdir(w.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, so chmod sets the full 0777 afterwards.
  ASSERT_EQ(chmod(w.c_str(), 0777), 0);
  write_file(w + "/new", "new\n", 0644);
  write_file(w + "/dest", "old\n", 0444);
  CopyOptions co = tree_options();
  co.rename_mode = true;
  std::string input = "n\n";
  // The order matters. The terminal round answers "n" and leaves both files in place, and the
  // second round then uses them up by moving "new" onto "dest".
  for (bool tty : {true, false}) {
    co.input_is_tty = tty;
    ChildOutput r = copy_in_child(w + "/new", w + "/dest", co,
                                  with_input(&input, running_as_root()));
    // A declined move still reports RESULT_RENAMED, so the flag alone does not prove that the
    // source is gone.
    EXPECT_EQ(r.status, RESULT_OK | RESULT_RENAMED) << tty << r.err;
    if (tty) {
      EXPECT_EQ(r.err, "install: try to overwrite " + q(w + "/dest") +
                           ", overriding mode 0444 (r--r--r--)? ");
      EXPECT_EQ(contents_of(w + "/dest"), "old\n");
      EXPECT_TRUE(exists(w + "/new"));
    } else {
      // Without a terminal no question is asked. The "n" waiting on the input has no effect and
      // the read-only file is replaced.
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(contents_of(w + "/dest"), "new\n");
      EXPECT_FALSE(exists(w + "/new"));
    }
  }
}

TEST(CopyPolicy, NeverOverwriteAndOnlyIfNewer) {
  ScratchDir dir;
  write_file(dir / "new", "new\n");
  // The source's time is fixed so that the table can test one second either side of it. A
  // destination at 2000000001 or at 2000000000 is kept, and one at 1999999999 is replaced.
  set_mtime(dir / "new", 2000000000);
  struct Case {
    const char *what;
    bool never, newer;
    bool dest_exists;
    time_t dest_time;
    const char *data;
  } cases[] = {
      {"never, existing", true, false, true, 1000000000, "old\n"},
      {"never, missing", true, false, false, 0, "new\n"},
      {"newer, destination newer", false, true, true, 2000000001, "old\n"},
      {"newer, same time", false, true, true, 2000000000, "old\n"},
      {"newer, destination older", false, true, true, 1999999999, "new\n"},
  };
  for (const Case &c : cases) {
    // Starting each case without a destination lets the "missing" case show that OVERWRITE_NEVER
    // still creates a new file.
    unlink((dir / "dest").c_str());
    if (c.dest_exists) {
      write_file(dir / "dest", "old\n");
      set_mtime(dir / "dest", c.dest_time);
    }
    CopyOptions co = tree_options();
    co.overwrite_policy = c.never ? OVERWRITE_NEVER : OVERWRITE_DEFAULT;
    co.only_if_newer = c.newer;
    ChildOutput r = copy_in_child(dir / "new", dir / "dest", co);
    // A destination found up to date counts as moved in rename mode; the
    // flag is set whatever the mode.
    int skipped = c.newer && strcmp(c.data, "old\n") == 0 ? RESULT_RENAMED : 0;
    // Only cases skipped for their time expect RESULT_RENAMED. "never, existing" also keeps the
    // old data but gives RESULT_OK alone.
    EXPECT_EQ(r.status, RESULT_OK | skipped) << c.what << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(contents_of(dir / "dest"), c.data) << c.what;
  }
}

TEST(CopyPolicy, LinksAnUpToDateDestinationLikeItsSource) {
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
  write_file(src + "/a", "a\n");
  ASSERT_EQ(link((src + "/a").c_str(), (src + "/c").c_str()), 0);
  // "a" and "c" are one inode, so setting the time through one name sets it for both.
  set_mtime(src + "/a", 1000000000);
  for (const char *name : {"/a", "/c"}) {
    write_file(dst + name, "kept\n");
    // The destinations are separate files one second newer than the source, so neither has its
    // data copied.
    set_mtime(dst + name, 1000000001);
  }
  CopyOptions co = tree_options();
  co.only_if_newer = true;
  ChildOutput r = copy_in_child(src, dst, co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(dst + "/a"), "kept\n");
  // Both files were skipped as up to date, yet they now share an inode as their sources do.
  // Skipping the data does not skip the reproduction of hard links.
  EXPECT_EQ(stat_of(dst + "/a").st_ino, stat_of(dst + "/c").st_ino);
}

TEST(CopyConflicts, RefusesToMixDirectoriesAndFiles) {
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  CopyOptions co = tree_options();
  ChildOutput r = copy_in_child(dir / "d", dir / "f", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot overwrite non-directory " + q(dir / "f") +
                       " with directory " + q(dir / "d") + "\n");
  r = copy_in_child(dir / "f", dir / "d", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot overwrite directory " + q(dir / "d") +
                       " with non-directory\n");
  EXPECT_EQ(contents_of(dir / "f"), "f\n");
}

TEST(CopyConflicts, WarnsAboutARepeatedSource) {
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  ChildOutput r = run_engine([&] {
    CopyOptions co = tree_options();
    // This set is null by default, which turns the check off. It has to be in place before the
    // first copy so that the second finds the source recorded.
    engine_run.seen_sources = name_set_create(hash_identity_only);
    int first = copy_status(dir / "f", dir / "t/a", co);
    int second = copy_status(dir / "f", dir / "t/b", co);
    return first << 4 | second;
  });
  // A repeated source gets a warning and is skipped. It is not an error, so both results are
  // RESULT_OK.
  EXPECT_EQ(r.status, RESULT_OK << 4 | RESULT_OK);
  EXPECT_EQ(r.err, "install: warning: source file " + q(dir / "f") +
                       " specified more than once\n");
  EXPECT_TRUE(exists(dir / "t/a"));
  EXPECT_FALSE(exists(dir / "t/b"));
}

// One failing step of a copy: what is set up in a fresh directory B, the
// options, the injected faults and what is printed.
struct FailureCase {
  const char *what;
  // Runs before the child is started. A failing ASSERT in it returns from the setup function only,
  // and the test itself carries on.
  void (*setup)(const std::string &b);
  const char *source, *dest; // in B
  void (*options)(CopyOptions *co);
  // Rules are separated by semicolons. Each names a call, which occurrence of it fails, the error,
  // and optionally a path to match; an empty string injects nothing.
  const char *faults;
  // Either RESULT_OK or 0, because the test masks off the other result bits.
  int status;
  const char *err; // "S" and "D" stand for the quoted names; "B/" for B
  const char *out;
};

// TEXT with every "S", "D" and "B/" replaced.
static std::string expand(const char *text, const std::string &b,
                          const std::string &source, const std::string &dest) {
  std::string result;
  for (const char *p = text; *p != '\0'; p++) {
    // A letter is a placeholder only when no letter touches it, so words in a message are left
    // alone. The start of the text is tested before p[-1] is read, and p[1] is at worst the
    // terminator. The casts are needed because isalpha is undefined for negative values.
    bool alone = (p == text || !isalpha(static_cast<unsigned char>(p[-1]))) &&
                 !isalpha(static_cast<unsigned char>(p[1]));
    if (*p == 'S' && alone) {
      result += q(source);
    } else if (*p == 'D' && alone) {
      result += q(dest);
    } else if (*p == 'B' && p[1] == '/') {
      result += b + "/";
      // Skips the slash, which has already been added along with the directory name.
      p++;
    } else {
      result += *p;
    }
  }
  return result;
}

static void plain_file(const std::string &b) {
  write_file(b + "/f", "f\n");
}
// The older "dest~" gives a simple backup something to replace, and it serves as the source in the
// case where the backup would destroy it.
static void file_and_dest(const std::string &b) {
  write_file(b + "/f", "f\n");
  write_file(b + "/dest", "old\n");
  write_file(b + "/dest~", "older\n");
}
static void tree(const std::string &b) {
  ASSERT_EQ(mkdir((b + "/d").c_str(), 0755), 0);
  write_file(b + "/d/f", "f\n");
}
// The link's target does not exist, so it can only be copied as a link.
static void specials(const std::string &b) {
  ASSERT_EQ(mkfifo((b + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("somewhere", (b + "/link").c_str()), 0);
}

// Every row starts from tree_options and its function adjusts them; the install rows replace the
// whole record. In the inter-device row the injected EXDEV makes the move fall back to copying,
// which first unlinks the old destination, and that unlink is the step that fails.
static const FailureCase failure_cases[] = {
    {"remove", file_and_dest, "f", "dest",
     [](CopyOptions *co) { *co = install_options(); }, "unlink:1:EACCES", 0,
     "install: cannot remove D: Permission denied\n", ""},
    {"backup", file_and_dest, "f", "dest",
     [](CopyOptions *co) {
       *co = install_options();
       co->backup_type = simple_backups;
     },
     "rename:1:EACCES", 0, "install: cannot backup D: Permission denied\n", ""},
    {"un-backup", file_and_dest, "f", "dest",
     [](CopyOptions *co) {
       *co = install_options();
       // The first rename makes the backup and succeeds. The second is the attempt to put it back,
       // so the rule for rename number 2 hits just that step and both errors are printed.
       co->backup_type = simple_backups;
       co->verbose = true;
     },
     "open:1:EIO:path=/f;rename:2:EACCES", 0,
     "install: cannot open S for reading: Input/output error\n"
     "install: cannot un-backup D: Permission denied\n",
     "`B/f' -> `B/dest' (backup: `B/dest~')\n"},
    {"backup over the source", file_and_dest, "dest~", "dest",
     [](CopyOptions *co) {
       // The source is the name that the backup of "dest" would take. No fault is needed, and
       // rename mode changes the end of the message to "not moved".
       co->rename_mode = true;
       co->backup_type = simple_backups;
     },
     "", 0, "install: backing up D would destroy source;  S not moved\n", ""},
    {"move", plain_file, "f", "dest",
     [](CopyOptions *co) { co->rename_mode = true; }, "rename:1:EACCES", 0,
     "install: cannot move S to D: Permission denied\n", ""},
    {"inter-device move", file_and_dest, "f", "dest",
     [](CopyOptions *co) { co->rename_mode = true; },
     "rename:1:EXDEV;unlink:1:EACCES", 0,
     "install: inter-device move failed: S to D; unable to remove target: "
     "Permission denied\n",
     ""},
    {"make a directory", tree, "d", "dest", [](CopyOptions *) {},
     "mkdir:1:EACCES", 0,
     "install: cannot create directory D: Permission denied\n", ""},
    {"read a directory", tree, "d", "dest",
     [](CopyOptions *co) { co->verbose = true; }, "opendir:1:EACCES", 0,
     "install: cannot access S: Permission denied\n", "S -> D\n"},
    {"an entry fails", tree, "d", "dest", [](CopyOptions *) {},
     "open:1:EIO:path=/d/f", 0,
     "install: cannot open `B/d/f' for reading: Input/output error\n", ""},
    {"times of a directory", tree, "d", "dest",
     [](CopyOptions *co) { co->copy_times = true; },
     "utimensat:1+:EPERM:path=/dest", RESULT_OK,
     "install: preserving times for D: Operation not permitted\n", ""},
    {"times of a directory that count", tree, "d", "dest",
     [](CopyOptions *co) {
       co->copy_times = true;
       // The injected error and the message are the same as in the row before. This option alone
       // turns the result from RESULT_OK into 0.
       co->fail_on_preserve_error = true;
     },
     "utimensat:1+:EPERM:path=/dest", 0,
     "install: preserving times for D: Operation not permitted\n", ""},
    {"fifo", specials, "fifo", "none/fifo", [](CopyOptions *) {}, "", 0,
     "install: cannot create fifo D: No such file or directory\n", ""},
    {"copy of a link", specials, "link", "none/link", [](CopyOptions *) {}, "",
     0, "install: cannot create symbolic link D: No such file or directory\n",
     ""},
    {"symbolic-link mode", plain_file, "f", "none/f",
     [](CopyOptions *co) { co->symbolic_link = true; }, "", 0,
     "install: cannot create symbolic link D to S: No such file or "
     "directory\n",
     ""},
};

TEST(CopyFailures, ReportsEachStepByteForByte) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  int n = 0;
  for (const FailureCase &c : failure_cases) {
    // Each case gets its own directory, named 0, 1, 2 and so on, so files left by one failure
    // cannot affect the next.
    std::string b = dir / std::to_string(n++);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    c.setup(b);
    CopyOptions co = tree_options();
    c.options(&co);
    std::string source = b + "/" + c.source;
    std::string dest = b + "/" + c.dest;
    ChildOutput r = run_engine([&] {
      // The rules are made in the child just before the copy, so the setup above runs without
      // injected errors.
      FaultRules rules(c.faults);
      return copy_status(source, dest, co) & RESULT_OK;
    });
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, expand(c.err, b, source, dest)) << c.what;
    EXPECT_EQ(r.out, expand(c.out, b, source, dest)) << c.what;
  }
}

TEST(CopyTree, FollowsOnlyTheLinksItWasGiven) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  write_file(dir / "d/f", "f\n");
  ASSERT_EQ(symlink("f", (dir / "d/l").c_str()), 0);
  ASSERT_EQ(symlink("d", (dir / "top").c_str()), 0);
  CopyOptions co = tree_options();
  // "top" is the caller's own name and is followed, so "out" becomes a real directory. The link
  // "l" is met inside the tree and is copied as a link.
  co.link_follow = FOLLOW_OPERANDS;
  ChildOutput r = copy_in_child(dir / "top", dir / "out", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(S_ISDIR(stat_of(dir / "out").st_mode));
  EXPECT_EQ(link_target(dir / "out/l"), "f");
  EXPECT_EQ(contents_of(dir / "out/f"), "f\n");
}

TEST(CopyTree, ReproducesHardLinksButNeverToADirectory) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  write_file(dir / "d/f", "f\n");
  for (LinkFollow follow : {FOLLOW_OPERANDS, FOLLOW_ALL}) {
    // The enumerator's number goes into the names, giving "one3" and "two3", then "one4" and
    // "two4". The second round thus starts with fresh destinations.
    std::string one = dir / ("one" + std::to_string(follow));
    std::string two = dir / ("two" + std::to_string(follow));
    CopyOptions co = tree_options();
    co.link_follow = follow;
    co.copy_hard_links = true;
    // Both copies run in one child because the map of copied sources lives in its memory. The
    // second call can recognise "d" and "f" only through what the first recorded.
    ChildOutput r = run_engine([&] {
      int first = copy_status(dir / "d", one, co);
      int second = copy_status(dir / "d", two, co);
      return first << 4 | second;
    });
    if (follow == FOLLOW_OPERANDS) {
      // The second copy fails: the directory was already copied to "one3", and reproducing the
      // link would need a hard link to a directory.
      EXPECT_EQ(r.status, RESULT_OK << 4) << r.err;
      EXPECT_EQ(r.err, "install: will not create hard link " + q(two) +
                           " to directory " + q(one) + "\n");
      EXPECT_FALSE(exists(two));
    } else {
      // Reached again through followed links, a directory is copied again;
      // its files become links of the first copies.
      EXPECT_EQ(r.status, RESULT_OK << 4 | RESULT_OK) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(stat_of(two + "/f").st_ino, stat_of(one + "/f").st_ino);
    }
  }
}
