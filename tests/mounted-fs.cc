#include "mounted-fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

MountedFs::MountedFs(MountedFsKind kind, int megabytes) {
  if (!running_as_root()) {
    static const char *const what[] = {
        "a private ext4 image (loop device)", "a private tmpfs",
        "a private btrfs image (loop device)", "a private ramfs"};
    skip_reason = std::string("mounting ") + what[kind] + " needs root";
    return;
  }
  bool image = kind == MOUNT_EXT4_IMAGE || kind == MOUNT_BTRFS_NOACL_IMAGE;
  const char *mkfs_name = kind == MOUNT_EXT4_IMAGE ? "mkfs.ext4" : "mkfs.btrfs";
  std::string mkfs, mount_tool;
  if (image) {
    mkfs = find_tool(mkfs_name);
    mount_tool = find_tool("mount");
    if (mkfs.empty() || mount_tool.empty()) {
      skip_reason = std::string(mkfs_name) +
                    " or mount not found (packages e2fsprogs, btrfs-progs, "
                    "mount)";
      return;
    }
  }
  const char *tmp = getenv("TMPDIR");
  std::string templ =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/fenwood-fs-XXXXXX";
  if (!mkdtemp(templ.data()))
    abort();
  base_ = templ;
  std::string point = base_ + "/mnt";
  if (mkdir(point.c_str(), 0755) != 0)
    abort();

  if (!image) {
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
  // A btrfs smaller than this is refused by its mkfs; the file is sparse.
  if (kind == MOUNT_BTRFS_NOACL_IMAGE && megabytes < 128)
    megabytes = 128;
  std::string image_file = base_ + "/image";
  int fd =
      open(image_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, off_t{megabytes} << 20) != 0 || close(fd) != 0)
    abort();
  RunResult made =
      kind == MOUNT_EXT4_IMAGE
          ? run_program(mkfs, {mkfs, "-q", "-F", "-b", "4096", image_file})
          : run_program(mkfs, {mkfs, "-q", "-f", image_file});
  if (made.status != 0) {
    skip_reason = std::string(mkfs_name) + " failed: " + made.err;
    return;
  }
  // This kernel's ext4 always stores ACLs; btrfs can be told not to.
  const char *options = kind == MOUNT_EXT4_IMAGE ? "loop" : "loop,noacl";
  RunResult mounted =
      run_program(mount_tool, {mount_tool, "-o", options, image_file, point});
  if (mounted.status != 0) {
    skip_reason =
        "cannot mount an image through a loop device here: " + mounted.err;
    return;
  }
  dir = point;
}

MountedFs::~MountedFs() {
  // A lazy unmount still frees the loop device once nothing uses it.
  if (!dir.empty() && umount2(dir.c_str(), 0) != 0)
    umount2(dir.c_str(), MNT_DETACH);
  if (!base_.empty()) {
    std::string command = "rm -rf '" + base_ + "'";
    (void)!system(command.c_str());
  }
}
