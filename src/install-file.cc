#include "install-file.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "block-compare.h"
#include "checked-alloc.h"
#include "config.h"
#include "copy-identity.h"
#include "copy.h"
#include "dest-dir.h"
#include "file-context.h"
#include "filename.h"
#include "full-io.h"
#include "install-manifest.h"
#include "install-settings.h"
#include "permissions.h"
#include "quote.h"
#include "savewd.h"
#include "translate.h"
#include "utimens.h"

#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

// Puts the backup that P made of DEST back, when the new file is not
// placed after all: a failed run leaves the backups there were.
static void undo_backup(const char *dest, PendingFile *p) {
  if (pending_undo_backup(p) != 0)
    error(0, errno, _("cannot un-backup %s"), quote_name(dest));
}

bool install_one_file(const char *source, const char *dest,
                      const CopyOptions *options, CopyRun *run) {
  DestDir dir;
  dest_dir_open_parent(&dir, dest);
  bool ok = install_file_in(source, dest, &dir, last_name_component(dest),
                            options, run);
  dest_dir_close(&dir);
  return ok;
}

// Moves the unplaced file of P into a private directory, runs the strip
// program on it there, and opens the program's result again.  False after
// a diagnostic; a strip program that failed ends the run, the backup undone.
static bool strip_unplaced(const char *dest, PendingFile *p,
                           const CopyOptions *options) {
  bool close_failed;
  if (pending_strip_begin(p, &close_failed) != 0) {
    error(0, errno,
          close_failed ? _("closing %s") : _("cannot create regular file %s"),
          quote_name(dest));
    return false;
  }
  if (!run_strip_in(p->strip_fd, p->base)) {
    undo_backup(dest, p);
    pending_end(p);
    exit(EXIT_FAILURE);
  }
  // The program may have put another file in the first one's place;
  // whatever it left there is what gets placed, if it is this user's file.
  // Where it is gone, the first step that gives it its attributes fails.
  if (pending_strip_end(p) != 0) {
    const InstallSettings &s = install_settings;
    int e = errno;
    if (options->copy_times)
      error(0, e, _("cannot set time stamps for %s"), quote_name(dest));
    else if (s.owner_uid != static_cast<uid_t>(-1) ||
             s.group_gid != static_cast<gid_t>(-1))
      error(0, e, _("cannot change ownership of %s"), quote_name(dest));
    else
      error(0, e, _("cannot change permissions of %s"), quote_name(dest));
    return false;
  }
  return true;
}

// Puts the finished file of P under DEST and, with RECORD, records it as
// made by this run; with IDENTIFY, its status tells it from any other file
// afterwards.  False after a diagnostic, the file still unplaced.
static bool place_file(const char *dest, PendingFile *p, CopyRun *run,
                       bool record, bool identify) {
  if ((record || identify) && pending_identify(p) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_name(dest));
    return false;
  }
  PlaceFailure failed;
  if (pending_place(p, &failed) != 0) {
    // Replacing is what removing the old file was for.
    error(0, errno,
          failed == PLACE_CLOSING ? _("closing %s")
          : failed == PLACE_REPLACING && p->replacing
              ? _("cannot remove %s")
              : _("cannot create regular file %s"),
          quote_name(dest));
    return false;
  }
  if (record)
    name_set_add(run->created_dests, dest, &p->status);
  return true;
}

// Finishes the new file of P, copied from a source of status SOURCE_ST
// (when times are copied): strip, times, owner, group, mode and context
// through its descriptor, then places it as DEST, as place_file does with
// RECORD and IDENTIFY.  False after a diagnostic.
static bool finish_and_place(const char *dest, PendingFile *p,
                             const struct stat *source_st,
                             const CopyOptions *options, CopyRun *run,
                             bool record, bool identify) {
  const InstallSettings &s = install_settings;
  if (s.strip_wanted && !strip_unplaced(dest, p, options))
    return false;

  bool ok = true;
  // A regular file that was not stripped has its times from the copy
  // already; stripping rewrote them, and other sources never had them.
  if (options->copy_times && (s.strip_wanted || !S_ISREG(source_st->st_mode))) {
    const struct timespec times[2] = {source_st->st_atim, source_st->st_mtim};
    if (set_file_times(p->fd, nullptr, times) != 0) {
      error(0, errno, _("cannot set time stamps for %s"), quote_name(dest));
      ok = false;
    }
  }
  // Only a file that may carry access-list entries has its mode written as
  // its access list: one made where a default list gives it some, or what
  // the strip program left.
  if (!ok ||
      !apply_attributes(dest, p->fd,
                        s.strip_wanted || dest_dir_has_default_acl(p->dir)))
    return false;
  // --sync: the data is on the disk before the file replaces anything, and
  // the name after it has; a failure is a write that did not last.
  if (s.sync_wanted && fdatasync(p->fd) != 0) {
    error(0, errno, _("writing %s"), quote_name(dest));
    return false;
  }
  if (!place_file(dest, p, run, record, identify))
    return false;
  if (s.sync_wanted && dest_dir_sync(p->dir) != 0) {
    error(0, errno, _("writing %s"), quote_name(dest));
    return false;
  }
  return true;
}

// Gives DEST, which the engine left as it was (a source named twice), the
// attributes through a descriptor of it.  False after a diagnostic.
static bool finish_in_place(const char *dest, const PendingFile *p) {
  UniqueFd fd{pending_open_old(p, O_RDONLY | O_NONBLOCK)};
  if (fd.fd < 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_name(dest));
    return false;
  }
  return apply_attributes(dest, fd.fd);
}

bool install_file_in(const char *source, const char *dest, DestDir *dir,
                     const char *base, const CopyOptions *options, CopyRun *run,
                     bool name_recurs) {
  const InstallSettings &s = install_settings;
  struct stat source_st;
  if (options->copy_times && stat(source, &source_st) != 0) {
    error(0, errno, _("cannot stat %s"), quote_name(source));
    return false;
  }
  FreeOnExit entry; // the name of the manifest's line for DEST, if any
  if (!manifest_check(dest, false, &entry.p))
    return false;

  PendingFile pending;
  pending_init(&pending, dir, base);
  if (s.compare_first) {
    int kept_fd;
    if (!needs_copy(source, dest, options, &kept_fd, &pending)) {
      UniqueFd kept{kept_fd};
      return apply_attributes(dest, kept.fd) &&
             manifest_add_file(entry.p, kept.fd);
    }
  }

  bool copy_into_self; // a file is never copied into itself
  bool ok = copy_path(source, dest, false, options, run, &pending,
                      &copy_into_self, nullptr);
  // A destination the engine left as it was has its line from the run
  // that made it.
  bool placing = ok && pending.fd >= 0;
  if (ok) {
    // The manifest's line must describe this very file.
    ok = pending.fd >= 0
             ? finish_and_place(dest, &pending, &source_st, options, run,
                                name_recurs && run->created_dests != nullptr,
                                entry.p != nullptr)
             : finish_in_place(dest, &pending);
    if (!ok)
      undo_backup(dest, &pending);
  }
  if (ok && placing && entry.p != nullptr)
    ok = manifest_add_placed(entry.p, dir->fd, base, dest, &pending.status);
  pending_end(&pending); // nothing is left once placed
  return ok;
}

static constexpr mode_t special_bits = S_ISUID | S_ISGID | S_ISVTX;

// Whether the two files carry different security contexts, or either
// cannot be read (then the copy is what gives the destination its own).
static bool contexts_differ(const char *source, const char *dest) {
  char *source_context;
  if (get_file_context(source, &source_context) < 0)
    return true;
  char *dest_context;
  if (get_file_context(dest, &dest_context) < 0) {
#if HAVE_SELINUX
    freecon(source_context);
#endif
    return true;
  }
  bool differ = strcmp(source_context, dest_context) != 0;
#if HAVE_SELINUX
  freecon(source_context);
  freecon(dest_context);
#endif
  return differ;
}

bool needs_copy(const char *source, const char *dest,
                const CopyOptions *options, int *kept_fd,
                const PendingFile *at) {
  const InstallSettings &s = install_settings;
  // A set-ID or sticky bit makes the result depend on more than the bytes
  // and the permissions compared here.
  if (s.file_mode & special_bits)
    return true;

  struct stat source_st, dest_st;
  // The source is compared as it is copied: through a link to the file the
  // link leads to.
  if (stat(source, &source_st) != 0 ||
      (at ? pending_lookup(at, &dest_st) : lstat(dest, &dest_st)) != 0)
    return true;
  // A link in the destination's place is replaced, never written through.
  if (!S_ISREG(source_st.st_mode) ||
      (source_st.st_mode & S_IFMT) != (dest_st.st_mode & S_IFMT))
    return true;
  if ((source_st.st_mode | dest_st.st_mode) & special_bits)
    return true;
  if (source_st.st_size != dest_st.st_size)
    return true;
  if ((dest_st.st_mode & 07777) != s.file_mode)
    return true;
  // Without -o or -g the copy would belong to the real user and group.
  uid_t owner = s.owner_uid != static_cast<uid_t>(-1) ? s.owner_uid : getuid();
  if (dest_st.st_uid != owner)
    return true;
  gid_t group = s.group_gid != static_cast<gid_t>(-1) ? s.group_gid : getgid();
  if (dest_st.st_gid != group)
    return true;
  if (s.selinux_active && options->copy_context &&
      contexts_differ(source, dest))
    return true;

  UniqueFd source_fd{open(source, O_RDONLY)};
  if (source_fd.fd < 0)
    return true;
  // What is compared, and given its attributes afterwards, must be the
  // file examined above, not a link or file put in its place since.
  UniqueFd dest_fd{at ? pending_open_old(at, O_RDONLY)
                      : open_above_stdio(dest, O_RDONLY | O_NOFOLLOW, 0)};
  if (dest_fd.fd < 0)
    return true;
  if (kept_fd != nullptr) {
    struct stat opened_st;
    if (fstat(dest_fd.fd, &opened_st) != 0 ||
        opened_st.st_ino != dest_st.st_ino ||
        opened_st.st_dev != dest_st.st_dev)
      return true;
  }
  if (!same_content(source_fd.fd, dest_fd.fd))
    return true;
  if (kept_fd != nullptr)
    *kept_fd = dest_fd.release();
  return false;
}

bool same_content(int source_fd, int dest_fd) {
  return rest_reads_same(source_fd, dest_fd);
}

void run_strip(const char *dest) {
  if (!run_strip_in(AT_FDCWD, dest))
    exit(EXIT_FAILURE);
}

// In the strip child: the name under which PROGRAM is started once the
// working directory is the strip directory.  A relative name with a slash
// meant the starting directory, which is reached through a descriptor.
static const char *program_from_start(const char *program, char *buffer,
                                      size_t size) {
  if (program[0] == '/' || strchr(program, '/') == nullptr)
    return program;
  int start_fd = open(".", O_PATH | O_DIRECTORY);
  if (start_fd < 0)
    return program;
  snprintf(buffer, size, "/proc/self/fd/%d/%s", start_fd, program);
  return buffer;
}

bool run_strip_in(int dir_fd, const char *name) {
  const char *program = install_settings.strip_program;
  // The strip program must take the name for a file, never for an option.
  FreeOnExit argument;
  if (name[0] == '-') {
    size_t length = strlen(name);
    argument.p = static_cast<char *>(checked_alloc(length + 3));
    memcpy(argument.p, "./", 2);
    memcpy(argument.p + 2, name, length + 1);
  }
  size_t path_size = strlen(program) + 32;
  FreeOnExit path;
  if (dir_fd != AT_FDCWD)
    path.p = static_cast<char *>(checked_alloc(path_size));

  // The child leaves through exit when the program cannot be started: what
  // is still buffered for standard output would be written twice.
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    error(0, errno, _("fork system call failed"));
    return false;
  }
  if (pid == 0) {
    pending_forget_names(); // the parent removes what it made
    const char *file = program;
    if (dir_fd != AT_FDCWD) {
      file = program_from_start(program, path.p, path_size);
      if (fchdir(dir_fd) != 0)
        error(EXIT_FAILURE, errno, _("cannot run %s"), program);
    }
    execlp(file, program, argument.p ? argument.p : name,
           static_cast<char *>(nullptr));
    error(EXIT_FAILURE, errno, _("cannot run %s"), program);
  }

  int status;
  if (waitpid(pid, &status, 0) < 0) {
    error(0, errno, _("waiting for strip"));
    return false;
  }
  // A signal, a stop or a non-zero status: the file may be half stripped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error(0, 0, _("strip process terminated abnormally"));
    return false;
  }
  return true;
}

bool apply_attributes(const char *dest, int fd, bool may_have_acl) {
  const InstallSettings &s = install_settings;
  bool ok = true;
  if (s.owner_uid != static_cast<uid_t>(-1) ||
      s.group_gid != static_cast<gid_t>(-1)) {
    if ((fd >= 0 ? fchown(fd, s.owner_uid, s.group_gid)
                 : lchown(dest, s.owner_uid, s.group_gid)) != 0) {
      error(0, errno, _("cannot change ownership of %s"), quote_name(dest));
      ok = false;
    }
  }
  // After a failed change of owner the file keeps the private mode of the
  // copy: the wanted mode was meant for the wanted owner.  The mode of a
  // file that may have access-list entries is written as its access list,
  // which drops them.
  if (ok && (fd < 0         ? chmod(dest, s.file_mode)
             : may_have_acl ? set_mode_with_acl(dest, fd, s.file_mode)
                            : fchmod(fd, s.file_mode)) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_name(dest));
    ok = false;
  }
  if (s.apply_default_context)
    set_default_context(dest, fd);
  return ok;
}

#if HAVE_SELINUX

// Asks the rules to load only the entries under the first component of the
// absolute name DEST ("/usr/" for /usr/local/bin/x), which is much cheaper
// than loading them all.  A failure only costs that saving.
static void limit_rules_to_prefix(const char *dest) {
  const char *component = dest;
  while (*component == '/')
    component++;
  if (*component == '\0')
    return;
  size_t length = strchrnul(component, '/') - component;
  // Plain malloc: without memory the lookup goes on with all the rules.
  char *prefix = static_cast<char *>(malloc(length + 3));
  if (prefix == nullptr)
    return;
  prefix[0] = '/';
  memcpy(prefix + 1, component, length);
  prefix[length + 1] = '/';
  prefix[length + 2] = '\0';
  (void)matchpathcon_init_prefix(nullptr, prefix);
  free(prefix);
}

void set_default_context(const char *dest, int fd) {
  InstallSettings &s = install_settings;
  if (!s.selinux_active)
    return;
  struct stat st;
  if ((fd >= 0 ? fstat(fd, &st) : lstat(dest, &st)) != 0)
    return;
  // The first name decides for the whole run; a relative one means every
  // lookup consults all the rules.
  if (s.context_prefix_pending && dest[0] == '/')
    limit_rules_to_prefix(dest);
  s.context_prefix_pending = false;

  char *context = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  int found = matchpathcon(dest, st.st_mode, &context);
#pragma GCC diagnostic pop
  // "<<none>>": the rules say the file is to keep the context it has.
  if (found == 0 && context != nullptr && strcmp(context, "<<none>>") != 0) {
    // ENOTSUP: the file system stores no contexts; nothing to warn about.
    if ((fd >= 0 ? fsetfilecon(fd, context) : lsetfilecon(dest, context)) < 0 &&
        errno != ENOTSUP)
      error(0, errno, _("warning: %s: failed to change context to %s"),
            quote_for_colon(dest), context);
  }
  if (context != nullptr)
    freecon(context);
}

#else // !HAVE_SELINUX

void set_default_context(const char *, int) {} // SELinux is never active

#endif
