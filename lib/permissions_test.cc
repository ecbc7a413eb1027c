/*
 * Sets and copies modes and ACLs on real files, then reads the results back by name with mode_of
 * and acl_text. Calls whose messages matter run in a child, and its error output is compared
 * whole, so a missing or second diagnostic shows. The ACL tests use an ext4 image that stores ACLs
 * and a btrfs image that refuses them. Many expected values rest on one rule: the group bits of a
 * mode are the ACL's mask if it has one, else its group entry.
 */
#include "permissions.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "child-output.h"
#include "mounted-fs.h"
#include "scratch-dir.h"
#include "test-files.h"

#if HAVE_ACL
#include <acl/libacl.h>
#endif

// The mode is set by fchmod because the process umask would cut the mode given to open; set-ID
// bits such as 06755 arrive whole too. O_EXCL makes a path that is already there a failure.
static void make_file(const std::string &path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(fchmod(fd, mode), 0) << path;
  ASSERT_EQ(close(fd), 0);
}

// A failed stat gives a value with all bits set, which cannot equal an expected mode, since a real
// result is cut to 12 bits.
static mode_t mode_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

TEST(SetPermissions, ReportsTheFailureOnce) {
  ScratchDir dir;
  std::string missing = dir / "missing";
  ChildOutput out = run_in_child([&] {
    // Cleared first, so that the ENOENT found below must come from the call and must outlast the
    // printing of the message.
    errno = 0;
    EXPECT_EQ(set_permissions(missing.c_str(), -1, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "prog: setting permissions for `" + missing +
                         "': No such file or directory\n");
}

TEST(SetModeWithAcl, GivesTheModeByDescriptorOrByName) {
  ScratchDir dir;
  std::string file = dir / "f";
  make_file(file, 0600);
  // The file-type bits are passed as a caller would take them from st_mode; they must neither
  // disturb the mode nor lead to the directory step.
  ASSERT_EQ(set_mode_with_acl(file.c_str(), -1, S_IFREG | 0751), 0);
  EXPECT_EQ(mode_of(file), 0751u);
  // With a descriptor the name only names the file in messages.
  OpenFd fd(file);
  ASSERT_GE(fd.fd, 0);
  // The absent name does no harm only because the mode is not a directory's: for one, the default
  // ACL would be removed by name.
  ASSERT_EQ(set_mode_with_acl((dir / "elsewhere").c_str(), fd.fd, 0640), 0);
  EXPECT_EQ(mode_of(file), 0640u);
}

TEST(CopyPermissions, ReportsADestinationThatCannotTakeTheMode) {
  ScratchDir dir;
  std::string src = dir / "s", missing = dir / "missing";
  make_file(src, 0640);
  // Reading the source succeeds both ways, so the one message must name the destination, whichever
  // way the source was read.
  for (bool by_fd : {false, true}) {
    OpenFd src_fd(src);
    ChildOutput out = run_in_child([&] {
      EXPECT_EQ(copy_permissions(src.c_str(), by_fd ? src_fd.fd : -1,
                                 missing.c_str(), -1, 0640),
                -1);
    });
    EXPECT_EQ(out.status, 0) << by_fd;
    EXPECT_EQ(out.err, "prog: preserving permissions for `" + missing +
                           "': No such file or directory\n")
        << by_fd;
  }
}

#if HAVE_ACL

// The ACL of TYPE on PATH in short text with numeric ids, or "error".
static std::string acl_text(const std::string &path, acl_type_t type) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (!acl)
    return std::string("error: ") + strerror(errno);
  // Numeric ids keep the text independent of the machine's user database, and the abbreviated tags
  // match the "u::" form of the expected strings.
  char *text =
      acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  std::string result = text ? text : "error";
  // libacl allocated the text, so it is released with acl_free like the ACL itself.
  acl_free(text);
  acl_free(acl);
  return result;
}

static void set_acl(const std::string &path, acl_type_t type,
                    const char *text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0)
      << path << " " << text << ": " << strerror(errno);
  acl_free(acl);
}

// Needs ACL support, since the build without it never looks at the source. The message is the bare
// name without "preserving permissions", which is kept for trouble with the destination.
TEST(CopyPermissions, ReportsAnUnreadableSource) {
  ScratchDir dir;
  std::string missing = dir / "missing", dest = dir / "d";
  make_file(dest, 0600);
  ChildOutput out = run_in_child([&] {
    EXPECT_EQ(copy_permissions(missing.c_str(), -1, dest.c_str(), -1, 0644),
              -1);
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "prog: `" + missing + "': No such file or directory\n");
  EXPECT_EQ(mode_of(dest), 0600u) << "nothing given when nothing was read";
}

// Works on ACLs parsed in memory, so no file system has to support them. One entry other than
// owner, owning group or other is enough for 1.
TEST(AclIsNontrivial, TellsEntriesBeyondTheModeBits) {
  struct Case {
    const char *text;
    int expected;
  };
  const Case cases[] = {
      {"u::rw-,g::r--,o::---", 0},
      {"u::rwx,g::---,o::r-x", 0},
      {"u::rw-,u:0:r--,g::r--,m::r--,o::---", 1},
      {"u::rw-,g::r--,g:0:rw-,m::rw-,o::---", 1},
      {"u::rw-,g::r--,m::r--,o::---", 1}, // a mask alone is an extension
  };
  for (const Case &c : cases) {
    acl_t acl = acl_from_text(c.text);
    ASSERT_NE(acl, nullptr) << c.text;
    EXPECT_EQ(acl_is_nontrivial(acl), c.expected) << c.text;
    acl_free(acl);
  }
  // The walk ends at its first step here, and that end-of-list result is returned as 0.
  acl_t empty = acl_init(0);
  EXPECT_EQ(acl_is_nontrivial(empty), 0) << "an ACL without entries";
  acl_free(empty);
}

// The three-entry ACL that the permission bits of MODE amount to.
static std::string short_acl(mode_t mode) {
  std::string text;
  const char *tags[] = {"u::", "g::", "o::"};
  for (int i = 0; i < 3; i++) {
    // Shifts by 6, 3 and 0 bring each class to the low three bits: 0750 gives 7, 5 and 0, so
    // "u::rwx,g::r-x,o::---". Higher bits are not tested, so 04755 gives the same text as 0755.
    mode_t bits = mode >> (6 - 3 * i);
    text += std::string(i ? "," : "") + tags[i] + (bits & 4 ? 'r' : '-') +
            (bits & 2 ? 'w' : '-') + (bits & 1 ? 'x' : '-');
  }
  return text;
}

// Both ACLs amount to mode 0640, with the mask r-- as its group bits. The mode change that ends a
// copy with 0640 therefore leaves their text as it was, and only the entries, not the mode, tell
// the two apart.
static const char named_user_acl[] = "u::rw-,u:65534:r--,g::r--,m::r--,o::---";
static const char other_named_acl[] = "u::rw-,u:0:r--,g::---,m::r--,o::---";

TEST(CopyPermissions, CopiesNamedUserEntriesOnExt4) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  // The source name carries one ACL, the decoy another: which one arrives
  // shows whether the descriptor or the name was read.
  struct Case {
    const char *what;
    bool src_by_fd, dst_by_fd;
    const char *expected;
  };
  // The mixed rows show that source and destination each choose between name and descriptor on
  // their own.
  const Case cases[] = {
      {"both by name", false, false, named_user_acl},
      {"both by descriptor", true, true, other_named_acl},
      {"source by descriptor", true, false, other_named_acl},
      {"destination by descriptor", false, true, named_user_acl},
  };
  std::string src = fs / "src", decoy = fs / "decoy";
  make_file(src, 0640);
  make_file(decoy, 0660);
  set_acl(src, ACL_TYPE_ACCESS, named_user_acl);
  set_acl(decoy, ACL_TYPE_ACCESS, other_named_acl);
  int n = 0;
  for (const Case &c : cases) {
    std::string dst = fs / ("dst" + std::to_string(n++));
    make_file(dst, 0600);
    // Both descriptors are opened in every case, and the source one is on the decoy. The flags
    // alone decide whether they are passed on or -1 is.
    OpenFd src_fd(decoy), dst_fd(dst);
    ASSERT_GE(src_fd.fd, 0);
    ASSERT_GE(dst_fd.fd, 0);
    // A descriptor makes the name a mere label: give one that is not there.
    std::string dst_label = c.dst_by_fd ? fs / "not-there" : dst;
    ChildOutput out = run_in_child([&] {
      EXPECT_EQ(copy_permissions(src.c_str(), c.src_by_fd ? src_fd.fd : -1,
                                 dst_label.c_str(),
                                 c.dst_by_fd ? dst_fd.fd : -1, 0640),
                0);
    });
    EXPECT_EQ(out.status, 0) << c.what;
    EXPECT_EQ(out.err, "") << c.what;
    EXPECT_EQ(acl_text(dst, ACL_TYPE_ACCESS), c.expected) << c.what;
    EXPECT_EQ(mode_of(dst), 0640u) << c.what;
  }
}

TEST(CopyPermissions, SetsExactlyTheModeIncludingSetIdBits) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  struct Case {
    mode_t before, mode;
  };
  // The low nine bits are 0640 throughout, which is what named_user_acl amounts to, so the ACL
  // text must stay the same while only set-ID bits differ. The row starting from 06755 needs the
  // final mode change: writing the ACL alone would leave 06000 set.
  const Case cases[] = {
      {0600, 04640}, {0600, 02640}, {06755, 0640}, {0600, 0640}};
  std::string src = fs / "src";
  make_file(src, 0640);
  set_acl(src, ACL_TYPE_ACCESS, named_user_acl);
  int n = 0;
  for (const Case &c : cases) {
    std::string dst = fs / ("dst" + std::to_string(n++));
    make_file(dst, c.before);
    EXPECT_EQ(
        copy_permissions(src.c_str(), -1, dst.c_str(), -1, S_IFREG | c.mode), 0)
        << std::oct << c.before << " -> " << c.mode;
    EXPECT_EQ(mode_of(dst), c.mode) << std::oct << c.before << " -> " << c.mode;
    EXPECT_EQ(acl_text(dst, ACL_TYPE_ACCESS), named_user_acl)
        << std::oct << c.mode;
  }
}

TEST(CopyPermissions, CopiesTheDefaultAclOfADirectoryByName) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  const char default_acl[] = "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---";
  std::string src = fs / "src", decoy = fs / "decoy", dst = fs / "dst";
  ASSERT_EQ(mkdir(src.c_str(), 0750), 0);
  ASSERT_EQ(mkdir(decoy.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);
  set_acl(src, ACL_TYPE_DEFAULT, default_acl);
  // The descriptor gives the access ACL; the default ACL exists only by
  // name, so the source name is read for it even then.
  OpenFd decoy_fd(decoy, O_RDONLY | O_DIRECTORY);
  ASSERT_GE(decoy_fd.fd, 0);
  // S_IFDIR in the mode is what makes the copy go on to the default ACL; without it the call would
  // return after the access ACL and mode.
  ASSERT_EQ(copy_permissions(src.c_str(), decoy_fd.fd, dst.c_str(), -1,
                             S_IFDIR | 0750),
            0);
  EXPECT_EQ(acl_text(dst, ACL_TYPE_DEFAULT), default_acl);
  // The decoy's access ACL is that of 0700. The mode change after it turns the group entry from
  // --- to r-x, which gives the text for 0750.
  EXPECT_EQ(acl_text(dst, ACL_TYPE_ACCESS), short_acl(0750));
  EXPECT_EQ(mode_of(dst), 0750u);
}

TEST(SetModeWithAcl, DropsExtendedEntriesAndKeepsSetIdBits) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  struct Case {
    mode_t before, mode;
  };
  // Each new mode differs from the old one in its set-ID bits or its permission bits, so a call
  // that did nothing would fail every row.
  const Case cases[] = {
      {0640, 04755}, {0640, 02710}, {0640, 06700},
      {06755, 0644}, // set-id bits the new mode lacks do not survive
      {0640, 0604},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::string file = fs / ("f" + std::to_string(n++));
    make_file(file, c.before);
    set_acl(file, ACL_TYPE_ACCESS, "u::rw-,u:65534:rwx,g::r--,m::rwx,o::---");
    // Writing the ACL changed the permission bits, for its mask rwx makes 0640 into 0670. This
    // puts the starting mode back and keeps the named entry, with the mask narrowed to r--.
    ASSERT_EQ(chmod(file.c_str(), c.before), 0);
    OpenFd fd(file);
    ASSERT_EQ(set_mode_with_acl(file.c_str(), fd.fd, S_IFREG | c.mode), 0)
        << std::oct << c.mode;
    EXPECT_EQ(mode_of(file), c.mode)
        << std::oct << c.before << " -> " << c.mode;
    // With the mask gone, the group entry must hold the new mode's group bits, as in 0604, where
    // it becomes --- although the old entry was r--.
    EXPECT_EQ(acl_text(file, ACL_TYPE_ACCESS), short_acl(c.mode))
        << std::oct << c.mode;
  }
}

TEST(SetModeWithAcl, RemovesTheDefaultAclOfADirectory) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  for (bool by_fd : {false, true}) {
    std::string dir = fs / (by_fd ? "by-fd" : "by-name");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    set_acl(dir, ACL_TYPE_DEFAULT, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---");
    // The same check with the opposite outcome follows the call, so the difference is the work of
    // set_mode_with_acl.
    ASSERT_NE(acl_text(dir, ACL_TYPE_DEFAULT), "");
    OpenFd fd(dir, O_RDONLY | O_DIRECTORY);
    // The name stays the real one even with a descriptor, because the default ACL is removed by
    // name. The sticky bit of 01755 comes from the final mode change, as an ACL cannot hold it.
    ASSERT_EQ(
        set_mode_with_acl(dir.c_str(), by_fd ? fd.fd : -1, S_IFDIR | 01755), 0)
        << dir;
    EXPECT_EQ(acl_text(dir, ACL_TYPE_DEFAULT), "") << dir;
    EXPECT_EQ(mode_of(dir), 01755u) << dir;
  }
}

TEST(SetModeWithAcl, FallsBackToTheModeWithoutAcls) {
  MOUNT_OR_SKIP(fs, MOUNT_BTRFS_NOACL_IMAGE);
  std::string file = fs / "f", dir = fs / "d";
  make_file(file, 0600);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The file system refuses every ACL here.
  acl_t acl = acl_from_mode(0644);
  // Establishes the condition that the rest depends on: if this write succeeded, the calls below
  // would pass without ever reaching the fallback.
  EXPECT_EQ(acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl), -1);
  EXPECT_EQ(errno, ENOTSUP);
  acl_free(acl);

  EXPECT_EQ(set_mode_with_acl(file.c_str(), -1, 0755), 0);
  EXPECT_EQ(mode_of(file), 0755u);
  OpenFd fd(file);
  EXPECT_EQ(set_mode_with_acl(file.c_str(), fd.fd, S_IFREG | 04710), 0);
  EXPECT_EQ(mode_of(file), 04710u);
  // For a directory the fallback returns before the removal of the default ACL, so that step
  // cannot turn the success into a failure.
  EXPECT_EQ(set_mode_with_acl(dir.c_str(), -1, S_IFDIR | 01750), 0);
  EXPECT_EQ(mode_of(dir), 01750u);
}

TEST(CopyPermissions, GivesTheModeWhereAclsCannotBeStored) {
  MOUNT_OR_SKIP(ext4, MOUNT_EXT4_IMAGE);
  MOUNT_OR_SKIP(btrfs, MOUNT_BTRFS_NOACL_IMAGE);
  std::string trivial = ext4 / "trivial", named = ext4 / "named";
  make_file(trivial, 0640);
  make_file(named, 0640);
  set_acl(named, ACL_TYPE_ACCESS, named_user_acl);
  for (bool by_fd : {false, true}) {
    // A trivial ACL says no more than the mode: nothing is lost.
    std::string dst = btrfs / (by_fd ? "t-fd" : "t-name");
    make_file(dst, 0600);
    OpenFd src_fd(trivial), dst_fd(dst);
    ChildOutput out = run_in_child([&] {
      // The refused write is followed by acl_is_nontrivial, which finds only the three base
      // entries; setting the mode then counts as full success and nothing is printed.
      EXPECT_EQ(copy_permissions(trivial.c_str(), by_fd ? src_fd.fd : -1,
                                 dst.c_str(), by_fd ? dst_fd.fd : -1, 0640),
                0);
    });
    EXPECT_EQ(out.status, 0) << dst;
    EXPECT_EQ(out.err, "") << dst;
    EXPECT_EQ(mode_of(dst), 0640u) << dst;

    // A named-user entry is lost: the mode is set and the loss reported.
    dst = btrfs / (by_fd ? "n-fd" : "n-name");
    make_file(dst, 0600);
    OpenFd named_fd(named), dst2_fd(dst);
    out = run_in_child([&] {
      // The entry for user 65534 makes the ACL nontrivial, so the result is -1 even though the
      // mode change that follows works.
      EXPECT_EQ(copy_permissions(named.c_str(), by_fd ? named_fd.fd : -1,
                                 dst.c_str(), by_fd ? dst2_fd.fd : -1, 0640),
                -1);
    });
    EXPECT_EQ(out.status, 0) << dst;
    // The reason printed is that of the refused ACL write, saved before the mode was set and put
    // back for the message.
    EXPECT_EQ(out.err, "prog: preserving permissions for `" + dst +
                           "': Operation not supported\n");
    EXPECT_EQ(mode_of(dst), 0640u) << dst;
  }
}

TEST(CopyPermissions, FromAFileSystemWithoutAclsGivesTheMode) {
  MOUNT_OR_SKIP(ext4, MOUNT_EXT4_IMAGE);
  MOUNT_OR_SKIP(btrfs, MOUNT_BTRFS_NOACL_IMAGE);
  // No ACL can be read from the source: the destination's extended entries
  // go and it gets the mode alone.
  std::string src = btrfs / "src", dst = ext4 / "dst";
  make_file(src, 0640);
  make_file(dst, 0600);
  set_acl(dst, ACL_TYPE_ACCESS, other_named_acl);
  // The mode comes from the argument, not from the source's own 0640. Its 0750 part is written as
  // an ACL, which replaces the named entry, and the mode change then adds 02000.
  EXPECT_EQ(copy_permissions(src.c_str(), -1, dst.c_str(), -1, 02750), 0);
  EXPECT_EQ(mode_of(dst), 02750u);
  EXPECT_EQ(acl_text(dst, ACL_TYPE_ACCESS), short_acl(0750));
}

#endif // HAVE_ACL
