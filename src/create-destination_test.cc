// Tests of creating a destination by type: directories, links, special
// files and their attributes, on real files, each case in a forked child
// whose output is captured.
#include "create-destination.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config.h"
#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

#include "copy-fixture.h"
#include "copy-identity.h"
#include "copy-name.h"
#include "create-context.h"
#include "fault-child.h"
#include "mounted-fs.h"
#include "run-program.h"
#include "test-files.h"

// Copies a tree under a umask that would change one of its modes, then compares types, modes,
// times, link counts and, for root, owners with what the source was given.
TEST(CopyTree, PreservesModesOwnersTimesAndHardLinks) {
  ScratchDir dir;
  std::string src = dir / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  make_dir(src + "/sub", 0750);
  // Made writable first so that closed/z can be put into it; it gets its read-only mode only once
  // it is filled.
  ASSERT_EQ(mkdir((src + "/closed").c_str(), 0755), 0);
  write_file(src + "/a", "a data\n", 0640);
  write_file(src + "/sub/b", "b data\n", 0604);
  write_file(src + "/closed/z", "z data\n", 0444);
  ASSERT_EQ(link((src + "/a").c_str(), (src + "/sub/c").c_str()), 0);
  ASSERT_EQ(symlink("../a", (src + "/sub/l").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0620), 0);
  // The mode passed to mkfifo is cut by the umask, so chmod sets the exact 0620 that the table
  // below expects.
  ASSERT_EQ(chmod((src + "/fifo").c_str(), 0620), 0);
  // Entries are copied into it although its owner may not write it.
  ASSERT_EQ(chmod((src + "/closed").c_str(), 0555), 0);
  bool root = running_as_root();
  if (root) {
    // sub/c needs no call of its own: it is a second name of a and shares its owner. closed and
    // closed/z stay with root, hence 0 and 0 in the table.
    for (const char *name : {"a", "sub/b", "sub", "fifo"})
      ASSERT_EQ(lchown((src + "/" + name).c_str(), 1234, 5678), 0) << name;
    ASSERT_EQ(lchown((src + "/sub/l").c_str(), 4321, 8765), 0);
  }
  const char *timed[] = {"a",        "sub/b", "fifo",  "sub/l",
                         "closed/z", "sub",   "closed"};
  // Times come after everything is created, since adding an entry changes its directory's
  // modification time. Each name gets its own second: a gets 1000000000 and closed, at index 6,
  // gets 1000006000, so times swapped between names would show.
  for (size_t i = 0; i < sizeof timed / sizeof *timed; i++)
    set_mtime(src + "/" + timed[i], 1000000000 + 1000 * i);

  CopyOptions co = tree_options();
  co.copy_perms = co.copy_times = co.copy_hard_links = true;
  co.copy_owner = root;
  co.privileged_chown = root;
  std::string dst = dir / "dst";
  // Under umask 022 the fifo's 0620 would shrink to 0600; the other modes in the table come
  // through that mask unchanged, so the fifo is the entry that tells a preserved mode from a
  // masked one.
  ChildOutput r = copy_in_child(src, dst, co, with_umask(022));
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");

  struct Expect {
    const char *name;
    mode_t mode; // with the type bits
    uid_t uid;
    gid_t gid;
  } expected[] = {
      {"a", S_IFREG | 0640, 1234, 5678},
      {"sub", S_IFDIR | 0750, 1234, 5678},
      {"sub/b", S_IFREG | 0604, 1234, 5678},
      {"sub/c", S_IFREG | 0640, 1234, 5678},
      {"sub/l", S_IFLNK | 0777, 4321, 8765},
      {"fifo", S_IFIFO | 0620, 1234, 5678},
      {"closed", S_IFDIR | 0555, 0, 0},
      {"closed/z", S_IFREG | 0444, 0, 0},
  };
  for (const Expect &e : expected) {
    struct stat st = stat_of(dst + "/" + e.name);
    EXPECT_EQ(st.st_mode, e.mode) << e.name;
    // The owner columns hold only for root, because the lchown calls above were made only then.
    if (root) {
      EXPECT_EQ(st.st_uid, e.uid) << e.name;
      EXPECT_EQ(st.st_gid, e.gid) << e.name;
    }
  }
  // For sub and closed this also checks order: create_destination sets the times after the entries
  // are copied, as each new entry would otherwise move the directory's time again.
  for (size_t i = 0; i < sizeof timed / sizeof *timed; i++) {
    struct stat st = stat_of(dst + "/" + timed[i]);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000 + 1000 * static_cast<time_t>(i))
        << timed[i];
  }
  EXPECT_EQ(contents_of(dst + "/sub/b"), "b data\n");
  EXPECT_EQ(contents_of(dst + "/closed/z"), "z data\n");
  EXPECT_EQ(stat_of(dst + "/a").st_ino, stat_of(dst + "/sub/c").st_ino);
  // Exactly two names, a and sub/c, share the inode; a separate copy of either would leave the
  // count at 1.
  EXPECT_EQ(stat_of(dst + "/a").st_nlink, 2u);
  EXPECT_EQ(link_target(dst + "/sub/l"), "../a");
  // The relative target resolves inside the new tree, from dst/sub to dst/a, so this reads the
  // copied file.
  EXPECT_EQ(contents_of(dst + "/sub/l"), "a data\n");
  if (!root)
    GTEST_SKIP() << "owners are checked only as root";
}

// make_new_directory leaves out at least the group and other write bits at mkdir, and
// apply_permissions settles the mode once the entries are in. Mask 0 needs those bits given back
// to reach 0777; ro needs the owner's write bit lent and taken away again.
TEST(CopyTree, WithholdsGroupAndOtherBitsUntilTheyAreAllowed) {
  // Without preserved permissions a new directory gets the source's mode
  // through the umask; a directory that its owner cannot write is still
  // filled and then given its mode back.
  ScratchDir dir;
  std::string src = dir / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0777), 0);
  // mkdir's mode went through the umask of the test process; chmod makes it a true 0777.
  ASSERT_EQ(chmod(src.c_str(), 0777), 0);
  // Filled before it is closed to writing, which binds its owner too.
  ASSERT_EQ(mkdir((src + "/ro").c_str(), 0755), 0);
  write_file(src + "/ro/f", "f\n", 0666);
  ASSERT_EQ(chmod((src + "/ro").c_str(), 0555), 0);
  CopyOptions co = tree_options();
  for (mode_t mask : {022, 0}) {
    // The mask is printed in decimal, so the two destinations are dst18 and dst0.
    std::string dst = dir / ("dst" + std::to_string(mask));
    ChildOutput r = copy_in_child(src, dst, co, with_umask(mask));
    EXPECT_EQ(r.status, RESULT_OK) << mask << r.err;
    EXPECT_EQ(r.err, "") << mask;
    // With mask 022 this expects 0755, with mask 0 it expects 0777.
    EXPECT_EQ(stat_of(dst).st_mode & 07777, 0777 & ~mask) << mask;
    // 0555 has no write bits, so both masks expect 0555; a leftover from filling the directory
    // would show as 0755.
    EXPECT_EQ(stat_of(dst + "/ro").st_mode & 07777, 0555 & ~mask) << mask;
    EXPECT_EQ(stat_of(dst + "/ro/f").st_mode & 07777, 0666 & ~mask) << mask;
    EXPECT_EQ(contents_of(dst + "/ro/f"), "f\n") << mask;
  }
}

// Following loop yields the status of d itself, which is_ancestor finds in the chain by inode and
// device. That one entry is refused and the copy goes on with the others.
TEST(CopyTree, RefusesACyclicSymbolicLink) {
  ScratchDir dir;
  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  write_file(d + "/f", "f\n");
  ASSERT_EQ(symlink(".", (d + "/loop").c_str()), 0);
  CopyOptions co = tree_options();
  // FOLLOW_OPERANDS would not do here: copy_directory_entries turns it into FOLLOW_NONE for
  // entries, and loop would then be treated as a link and not as a directory.
  co.link_follow = FOLLOW_ALL;
  ChildOutput r = copy_in_child(d, dir / "out", co);
  // One refused entry makes the whole copy fail, although f is still copied.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot copy cyclic symbolic link " +
                       q(d + "/loop") + "\n");
  EXPECT_EQ(contents_of(dir / "out/f"), "f\n");
  EXPECT_FALSE(exists(dir / "out/loop"));
}

// The mount's device differs from that of src, its parent in the walk. With same_fs_only,
// create_directory_copy still makes the directory mnt but skips its entries; without it, the
// entries are copied too.
TEST(CopyTree, LeavesOtherFileSystemsEmptyWhenAsked) {
  ScratchDir dir;
  std::string src = dir / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  write_file(src + "/f", "f\n");
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS);
  write_file(fs / "inside", "inside\n");
  ASSERT_EQ(symlink(fs.dir.c_str(), (src + "/mnt").c_str()), 0);
  // Followed operands reach the mount through the link; the mount is
  // copied as a directory on another file system than its parent.
  CopyOptions co = tree_options();
  co.link_follow = FOLLOW_ALL;
  for (bool same_fs : {true, false}) {
    std::string dst = dir / (same_fs ? "one" : "all");
    co.same_fs_only = same_fs;
    ChildOutput r = copy_in_child(src, dst, co);
    EXPECT_EQ(r.status, RESULT_OK) << same_fs << r.err;
    EXPECT_EQ(contents_of(dst + "/f"), "f\n") << same_fs;
    EXPECT_TRUE(S_ISDIR(stat_of(dst + "/mnt").st_mode)) << same_fs;
    EXPECT_EQ(exists(dst + "/mnt/inside"), !same_fs) << same_fs;
  }
}

// copy_directory_entries rebuilds the flag from its children: it starts at false and is or-ed with
// what each child leaves. No child means false, even though making the directory had just set it;
// the file in full hands on the true it was given.
TEST(CopyTree, FirstDirectoryNotedOnlyThroughEntries) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "full").c_str(), 0755), 0);
  write_file(dir / "full/f", "f\n");
  CopyOptions co = tree_options();
  // Both copies run in one child, so the record of copied inodes in engine_run is still there for
  // the lookup after the loop.
  ChildOutput r = run_engine([&] {
    int status = 0;
    for (const char *name : {"empty", "full"}) {
      bool noted = false;
      bool into_self = true;
      bool ok = copy_one_name((dir / name).c_str(),
                              (dir / (std::string(name) + ".copy")).c_str(),
                              false, 0, nullptr, &co, &engine_run, nullptr,
                              true, &noted, &into_self, nullptr);
      // Two bits per name, the earlier name ending up higher: empty gives 2 (copied, not noted),
      // then full gives 2 << 2 | 3, which is 11. The codes 100 and 101 below lie outside the 0 to
      // 15 that two names can produce.
      status = status << 2 | (ok ? 2 : 0) | (noted ? 1 : 0);
    }
    // The first directory made was remembered under its new name.
    struct stat st;
    if (stat((dir / "empty.copy").c_str(), &st) != 0)
      return 100;
    const char *noted_name =
        lookup_copied(engine_run.copied_inodes, st.st_ino, st.st_dev);
    // One operand is a std::string, so this compares the text of the names and not their
    // addresses.
    if (noted_name == nullptr || dir / "empty.copy" != noted_name)
      return 101;
    return status;
  });
  // The empty directory leaves the flag false again; one with entries
  // leaves it as they did.
  EXPECT_EQ(r.status, 2 << 2 | 3) << r.err;
  EXPECT_EQ(r.err, "");
}

// Runs the two link modes one after the other on the same source, each with a case that works and
// one that must be refused without changing what is at the destination.
TEST(CopyLinks, MakesHardAndSymbolicLinks) {
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "taken", "taken\n");
  CopyOptions co = tree_options();
  co.recurse = false;
  co.hard_link = true;
  ChildOutput r = copy_in_child(dir / "f", dir / "h", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(stat_of(dir / "h").st_ino, stat_of(dir / "f").st_ino);
  // The destination already exists and nothing asks for its replacement, so the link call fails
  // and the old file has to keep its contents.
  r = copy_in_child(dir / "f", dir / "taken", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot create hard link " + q(dir / "taken") +
                       " to " + q(dir / "f") + ": File exists\n");
  EXPECT_EQ(contents_of(dir / "taken"), "taken\n");

  co.hard_link = false;
  co.symbolic_link = true;
  r = copy_in_child(dir / "f", dir / "s", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(link_target(dir / "s"), dir / "f");
  // A relative target is right only for a link in the current directory.
  r = copy_in_child("f", "rel", co, in_directory(dir.path));
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(link_target(dir / "rel"), "f");
  // The stored target would be f, which from inside sub means sub/f and not the source, so the
  // link is refused before it is made.
  r = copy_in_child("f", "sub/rel", co, in_directory(dir.path));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: " + q("sub/rel") +
                       ": can make relative symbolic links only in current "
                       "directory\n");
  EXPECT_FALSE(exists(dir / "sub/rel"));
}

// Special files are recreated as what they are: the fifo is not opened for data, and the link is
// copied by its text, which works although its target does not exist.
TEST(CopyLinks, RecreatesFifosLinksAndDevices) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0640), 0);
  ASSERT_EQ(chmod((dir / "fifo").c_str(), 0640), 0);
  ASSERT_EQ(symlink("no/such/target", (dir / "link").c_str()), 0);
  CopyOptions co = tree_options();
  co.recurse = false;
  ChildOutput r = copy_in_child(dir / "fifo", dir / "fifo2", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(stat_of(dir / "fifo2").st_mode, S_IFIFO | 0640u);
  r = copy_in_child(dir / "link", dir / "link2", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(link_target(dir / "link2"), "no/such/target");

  if (!running_as_root())
    GTEST_SKIP() << "device nodes are made only as root";
  // The type and device number are what is copied; on Linux the null device has major 1 and minor
  // 3.
  r = copy_in_child("/dev/null", dir / "null", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  struct stat st = stat_of(dir / "null");
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// Calls create_destination directly with a hand-filled NameCopy, passing by the decisions
// copy_one_name would make first, so that the old link is still in place when the new one is
// created.
TEST(CreateDestination, AcceptsAnIdenticalLinkInPlaceWhenOnlyNewerCount) {
  // The decision procedure removes an old link before a new one is made;
  // the creation still accepts an identical one that is found in place.
  ScratchDir dir;
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  // The near misses cover both ways to differ: targe is one character shorter than target, while
  // tarket has the same length and one other letter. Accepting either would leave a wrong link
  // behind a reported success.
  struct Case {
    const char *dest_target;
    bool only_if_newer;
    int status;
    const char *err;
  } cases[] = {
      {"target", true, CREATE_DONE, ""},
      {"target", false, CREATE_UNDO,
       "cannot create symbolic link %s: File exists\n"},
      {"targe", true, CREATE_UNDO,
       "cannot create symbolic link %s: File exists\n"},
      {"tarket", true, CREATE_UNDO,
       "cannot create symbolic link %s: File exists\n"},
  };
  for (const Case &c : cases) {
    std::string dest = dir / "dest";
    // Clears the link of the previous case; in the first round there is nothing to remove and the
    // failure does not matter.
    unlink(dest.c_str());
    ASSERT_EQ(symlink(c.dest_target, dest.c_str()), 0);
    CopyOptions co = tree_options();
    co.recurse = false;
    co.only_if_newer = c.only_if_newer;
    ChildOutput r = run_engine([&] {
      std::string source = dir / "link";
      bool noted = false, into_self = false;
      NameCopy n{.source = source.c_str(),
                 .destination = dest.c_str(),
                 .co = &co,
                 .run = &engine_run,
                 .top_level = true,
                 .parent_device = 0,
                 .ancestors = nullptr,
                 .first_dir_noted = &noted,
                 .copy_into_self = &into_self,
                 .rename_succeeded = nullptr,
                 .into = nullptr,
                 .new_dst = false,
                 .src_st = stat_of(source),
                 .dst_st = stat_of(dest)};
      // The outcome becomes the child's exit status, which is how the parent can compare it with
      // the table.
      return static_cast<int>(create_destination(&n));
    });
    std::string err = c.err;
    if (!err.empty())
      err = "install: " + err.replace(err.find("%s"), 2, q(dest));
    EXPECT_EQ(r.status, c.status) << c.dest_target << c.only_if_newer;
    EXPECT_EQ(r.err, err) << c.dest_target << c.only_if_newer;
    // Holds in every case, accepted or refused: the link in place is neither replaced nor removed.
    EXPECT_EQ(link_target(dest), c.dest_target);
  }
}

#if HAVE_SELINUX
// Feeds chosen lgetfilecon replies to the engine and checks when a failure is printed and when it
// also stops the copy.
TEST(CreateDestination, ReportsSecurityContextFailuresAsAsked) {
  RUN_UNDER_FAULT_INJECTOR();
  // Setting a file-creation context fails here only where the kernel has
  // no SELinux, which is what the cases expect of it.
  if (is_selinux_enabled() > 0)
    GTEST_SKIP() << "SELinux is enabled: a creation context can be set";
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  const char *context = "system_u:object_r:tmp_t:s0";
  // The number is the context's 26 characters plus one, just as 10 is for the nine characters of
  // unlabeled.
  std::string got = std::string("27 ") + context;
  // A missing label stays silent unless it makes the copy fail, while a context that cannot be set
  // is reported unless quiet is asked for. The last case sets both flags: a failure that counts is
  // printed even when quiet.
  struct Case {
    const char *what;
    const char *reply; // of lgetfilecon for the source
    bool fail, quiet;
    int status;
    std::string err;
  } cases[] = {
      {"unlabeled", "10 unlabeled", false, false, RESULT_OK, ""},
      {"unlabeled, failing", "10 unlabeled", true, false, 0,
       "install: failed to get security context of " + q(dir / "f") +
           ": No data available\n"},
      {"not settable", got.c_str(), false, false, RESULT_OK,
       "install: failed to set default file creation context to " + q(context) +
           ": Invalid argument\n"},
      {"not settable, quiet", got.c_str(), false, true, RESULT_OK, ""},
      {"not settable, failing", got.c_str(), true, true, 0,
       "install: failed to set default file creation context to " + q(context) +
           ": Invalid argument\n"},
  };
  for (const Case &c : cases) {
    std::string dest = dir / "dest";
    unlink(dest.c_str());
    CopyOptions co = tree_options();
    co.copy_context = true;
    co.fail_on_context_error = c.fail;
    co.quiet_unsupported = c.quiet;
    ChildOutput r = run_engine([&] {
      // Set inside the child, so the reply of one case does not reach the next.
      setenv("FENWOOD_LINK_CONTEXT", c.reply, 1);
      return copy_status(dir / "f", dest, co);
    });
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // take_source_context runs before anything is created, so a failure that counts leaves no
    // destination at all.
    EXPECT_EQ(exists(dest), c.status == RESULT_OK) << c.what;
  }
}

// Returning 0 from the child would mean the call came back. Where the context cannot be restored
// the program has to end inside it, with status 1 and the message.
TEST(CreateDestination, RestoringTheDefaultContextMustWork) {
  ScratchDir dir;
  ChildOutput r = run_engine([] {
    restore_default_create_context();
    return 0;
  });
  if (is_selinux_enabled() > 0) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: failed to restore the default file creation "
                     "context: Invalid argument\n");
  }
}
#endif

TEST(CopyLinks, RecreatesSocketsAndCopiesAttributesOfDirectories) {
  ScratchDir dir;
  std::string socket_name = dir / "socket";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Strictly less, because strcpy below also writes the terminating null byte into sun_path.
  ASSERT_LT(socket_name.size(), sizeof address.sun_path);
  strcpy(address.sun_path, socket_name.c_str());
  ASSERT_EQ(
      bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address),
      0);
  // Closing the descriptor does not remove the name that bind made, so the socket file remains as
  // a source to copy.
  close(fd);
  CopyOptions co = tree_options();
  ChildOutput r = copy_in_child(socket_name, dir / "socket2", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_TRUE(S_ISSOCK(stat_of(dir / "socket2").st_mode));

  if (!HAVE_ATTR)
    GTEST_SKIP() << "built without extended-attribute support";
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  // File systems may refuse user attributes; the rest is then skipped, since there would be
  // nothing to carry over.
  if (setxattr((dir / "d").c_str(), "user.fenwood", "value", 5, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
  // A directory goes through give_attributes after its entries are copied, and that is where its
  // extended attributes are passed on by name.
  co.copy_xattrs = true;
  r = copy_in_child(dir / "d", dir / "d2", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  char value[16];
  ssize_t n =
      getxattr((dir / "d2").c_str(), "user.fenwood", value, sizeof value);
  ASSERT_EQ(n, 5) << strerror(errno);
  // The value was stored as five bytes without a terminating null, so the string is built from the
  // returned length.
  EXPECT_EQ(std::string(value, n), "value");
}
