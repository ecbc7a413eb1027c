#include "mounted-fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run-program.h"

// The first of the usual places of a system tool that exists, or "".
static std::string find_tool(const char *name) {
  for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0)
      return path;
  }
  return "";
}

// How each kind is made: images get a mkfs and a loop mount.
struct KindRecipe {
  const char *what; // for skip messages
  const char *mkfs; // null for memory file systems
  const char *mkfs_options[8];
  int least_megabytes; // smaller images are refused by their mkfs
  const char *options; // mount options
};

static const KindRecipe recipes[] = {
    {"a private ext4 image (loop device)",
     "mkfs.ext4",
     {"-q", "-F", "-b", "4096"},
     1,
     "loop"},
    {"a private tmpfs", nullptr, {}, 0, nullptr},
    // This kernel's ext4 always stores ACLs; btrfs can be told not to.
    {"a private btrfs image (loop device)",
     "mkfs.btrfs",
     {"-q", "-f"},
     128,
     "loop,noacl"},
    {"a private ramfs", nullptr, {}, 0, nullptr},
    {"a private btrfs image (loop device)",
     "mkfs.btrfs",
     {"-q", "-f"},
     128,
     "loop"},
    {"a private xfs image (loop device)",
     "mkfs.xfs",
     {"-q", "-f", "-m", "reflink=1"},
     300,
     "loop"},
    {"a private ext4 image with quotas (loop device)",
     "mkfs.ext4",
     {"-q", "-F", "-b", "4096", "-O", "quota", "-E",
      "quotatype=usrquota:grpquota"},
     1,
     "loop,usrquota,grpquota"},
    {"a private small ext4 image (loop device)",
     "mkfs.ext4",
     {"-q", "-F", "-m", "0", "-b", "4096", "-N", "64"},
     1,
     "loop"},
    {"a private ext2 image (loop device)",
     "mkfs.ext2",
     {"-q", "-F", "-b", "1024", "-N", "70000"},
     1,
     "loop"},
};
static_assert(sizeof recipes / sizeof recipes[0] == MOUNT_EXT2_IMAGE + 1,
              "one recipe for each kind, in the order of MountedFsKind");

// Moves this process into a mount namespace of its own, once: its mounts,
// and those of the programs it starts, are then seen by nothing outside,
// and they go with the namespace when the last of these processes ends,
// however it ends (a crash, a kill at the time limit, an interrupted run).
// A loop device goes with its mount, as mount -o loop makes it clear
// itself.  A forked child that mounts enters a namespace of its own too,
// within its parent's: no mount outlives the process that made it.  ""
// or why not.
static std::string enter_private_mounts() {
  static pid_t entered_by; // the process whose namespace this is
  if (entered_by == getpid())
    return "";
  if (unshare(CLONE_NEWNS) != 0)
    return std::string("cannot make a mount namespace here: ") +
           strerror(errno);
  // Mount events must not propagate back to the rest of the system.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make the mounts of a namespace private: ") +
           strerror(errno);
  entered_by = getpid();
  return "";
}

MountedFs::MountedFs(MountedFsKind kind, int megabytes) {
  const KindRecipe &recipe = recipes[kind];
  if (!running_as_root()) {
    skip_reason = std::string("mounting ") + recipe.what + " needs root";
    return;
  }
  std::string mkfs, mount_tool;
  if (recipe.mkfs) {
    mkfs = find_tool(recipe.mkfs);
    mount_tool = find_tool("mount");
    if (mkfs.empty() || mount_tool.empty()) {
      skip_reason = std::string(recipe.mkfs) +
                    " or mount not found (packages e2fsprogs, btrfs-progs, "
                    "xfsprogs, mount)";
      return;
    }
  }
  skip_reason = enter_private_mounts();
  if (!skip_reason.empty())
    return;
  base_ = std::make_unique<ScratchDir>("fenwood-fs");
  // Only root reaches the mount unless a test opens the way.
  if (chmod(base_->path.c_str(), 0700) != 0)
    abort();
  std::string point = *base_ / "mnt";
  if (mkdir(point.c_str(), 0755) != 0)
    abort();

  if (!recipe.mkfs) {
    const char *type = kind == MOUNT_TMPFS ? "tmpfs" : "ramfs";
    std::string data = "size=" + std::to_string(megabytes) + "m";
    if (mount("fenwood-test", point.c_str(), type, 0,
              kind == MOUNT_TMPFS ? data.c_str() : nullptr) != 0) {
      skip_reason = std::string("cannot mount a ") + type + " here";
      return;
    }
    dir = point;
    return;
  }
  if (megabytes < recipe.least_megabytes)
    megabytes = recipe.least_megabytes; // the image file is sparse
  std::string image_file = *base_ / "image";
  int fd =
      open(image_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, off_t{megabytes} << 20) != 0 || close(fd) != 0)
    abort();
  std::vector<std::string> words = {mkfs};
  for (const char *option : recipe.mkfs_options)
    if (option)
      words.push_back(option);
  words.push_back(image_file);
  RunResult made = run_program(mkfs, words);
  if (made.status != 0) {
    skip_reason = std::string(recipe.mkfs) + " failed: " + made.err;
    return;
  }
  RunResult mounted = run_program(
      mount_tool, {mount_tool, "-o", recipe.options, image_file, point});
  if (mounted.status != 0) {
    skip_reason =
        "cannot mount an image through a loop device here: " + mounted.err;
    // A kernel without a quota format for ext4 refuses the image.
    if (kind == MOUNT_EXT4_QUOTA_IMAGE)
      skip_reason = "this kernel enforces no ext4 quotas (" + skip_reason + ")";
    return;
  }
  dir = point;
}

MountedFs::~MountedFs() {
  // A lazy unmount still frees the loop device once nothing uses it.
  if (!dir.empty() && umount2(dir.c_str(), 0) != 0)
    umount2(dir.c_str(), MNT_DETACH);
  // base_ goes next, with the image: a mount still in place is not entered.
}

std::string set_block_quota(const std::string &dir, int type, unsigned id,
                            unsigned long long kib) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return "cannot open " + dir + ": " + strerror(errno);
  struct if_dqblk q = {};
  q.dqb_bhardlimit = kib * 1024 / QIF_DQBLKSIZE;
  q.dqb_valid = QIF_BLIMITS;
  long done = syscall(SYS_quotactl_fd, fd, QCMD(Q_SETQUOTA, type), id, &q);
  int saved = errno;
  close(fd);
  if (done != 0)
    return std::string("cannot set a quota here: ") + strerror(saved);
  return "";
}
