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
    skip_reason = kind == MOUNT_TMPFS
                      ? "mounting a private tmpfs needs root"
                      : "mounting a private ext4 image (loop device) needs root";
    return;
  }
  std::string mkfs, mount_tool;
  if (kind == MOUNT_EXT4_IMAGE) {
    mkfs = find_tool("mkfs.ext4");
    mount_tool = find_tool("mount");
    if (mkfs.empty() || mount_tool.empty()) {
      skip_reason = "mkfs.ext4 or mount not found (packages e2fsprogs, mount)";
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

  if (kind == MOUNT_TMPFS) {
    std::string data = "size=" + std::to_string(megabytes) + "m";
    if (mount("fenwood-test", point.c_str(), "tmpfs", 0, data.c_str()) != 0) {
      skip_reason = "cannot mount a tmpfs here";
      return;
    }
    dir = point;
    return;
  }
  std::string image = base_ + "/image";
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, off_t{megabytes} << 20) != 0 || close(fd) != 0)
    abort();
  RunResult made = run_program(mkfs, {mkfs, "-q", "-F", "-b", "4096", image});
  if (made.status != 0) {
    skip_reason = "mkfs.ext4 failed: " + made.err;
    return;
  }
  RunResult mounted =
      run_program(mount_tool, {mount_tool, "-o", "loop", image, point});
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
