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
#include "copy-regular.h"
#include "copy.h"
#include "descriptor.h"
#include "dest-dir.h"
#include "file-context.h"
#include "filename.h"
#include "full-io.h"
#include "install-manifest.h"
#include "install-settings.h"
#include "permissions.h"
#include "quote.h"
#include "replacement.h"
#include "savewd.h"
#include "translate.h"
#include "utimens.h"

#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

// Rolls the replacement R of DEST back, saying so where its backup could
// not be put back: a failed run leaves the backups there were.
static void roll_back(const char *dest, Replacement *r) {
  if (replacement_roll_back(r) != 0)
    error(0, errno, _("cannot un-backup %s"), quote_name(dest));
}

bool install_one_file(const char *source, const char *dest,
                      const CopyOptions *options, CopyRun *run) {
  DestDir dir;
  manifest_open_parent(&dir, dest);
  bool ok = install_file_in(source, dest, &dir, last_name_component(dest),
                            options, run);
  dest_dir_close(&dir);
  return ok;
}

// Runs the strip program on the new file of R in a private directory, and
// opens the program's result again.  False after a diagnostic; a strip
// program that failed ends the run, the replacement rolled back.
static bool strip_new_file(const char *dest, Replacement *r,
                           const CopyOptions *options) {
  bool close_failed;
  if (replacement_strip_begin(r, &close_failed) != 0) {
    error(0, errno,
          close_failed ? _("closing %s") : _("cannot create regular file %s"),
          quote_name(dest));
    return false;
  }
  if (!run_strip_in(replacement_strip_dir(r), r->base)) {
    roll_back(dest, r);
    exit(EXIT_FAILURE);
  }
  // The program may have put another file in the first one's place;
  // whatever it left there is what gets placed, if it is this user's file.
  // Where it is gone, the first step that gives it its attributes fails.
  if (replacement_strip_end(r) != 0) {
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

// Commits the finished file of R as DEST and, with RECORD, records it as
// made by this run; with IDENTIFY, its status tells it from any other file
// afterwards.  False after a diagnostic, nothing placed.
static bool commit_file(const char *dest, Replacement *r, CopyRun *run,
                        bool record, bool identify) {
  if ((record || identify) && new_file_identify(&r->file) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_name(dest));
    return false;
  }
  CommitFailure failed;
  if (replacement_commit(r, &failed) != 0) {
    int e = errno;
    if (failed == CommitFailure::closing)
      error(0, e, _("closing %s"), quote_name(dest));
    else if (failed == CommitFailure::backing_up)
      error(0, e, _("cannot backup %s"), quote_name(dest));
    else if (failed == CommitFailure::replacing && r->replacing)
      // Replacing is what removing the old file was for.
      error(0, e, _("cannot remove %s"), quote_name(dest));
    else
      error(0, e, _("cannot create regular file %s"), quote_name(dest));
    return false;
  }
  if (record)
    name_set_add(run->created_dests, dest, &r->file.status);
  return true;
}

// Finishes the new file of R: strip, times (-p, those of the source as the
// copy examined it), owner, group, mode and context through its
// descriptor, then commits it as DEST, as commit_file does with RECORD and
// IDENTIFY.  False after a diagnostic.
static bool finish_and_commit(const char *dest, Replacement *r,
                              const CopyOptions *options, CopyRun *run,
                              bool record, bool identify) {
  const InstallSettings &s = install_settings;
  if (s.strip_wanted && !strip_new_file(dest, r, options))
    return false;

  bool ok = true;
  // A regular file that was not stripped has its times from the copy
  // already; stripping rewrote them, and other sources never had them.
  const struct stat *source_st = &r->source_status;
  if (options->copy_times && (s.strip_wanted || !S_ISREG(source_st->st_mode))) {
    const struct timespec times[2] = {source_st->st_atim, source_st->st_mtim};
    if (set_file_times(replacement_fd(r), nullptr, times) != 0) {
      error(0, errno, _("cannot set time stamps for %s"), quote_name(dest));
      ok = false;
    }
  }
  // Only a file that may carry access-list entries has its mode written as
  // its access list: one made where a default list gives it some, or what
  // the strip program left.
  if (!ok ||
      !apply_attributes(dest, replacement_fd(r),
                        s.strip_wanted || dest_dir_has_default_acl(r->dir)))
    return false;
  // --sync: the data is on the disk before the file replaces anything, and
  // the name after it has; a failure is a write that did not last.
  if (s.sync_wanted && fdatasync(replacement_fd(r)) != 0) {
    error(0, errno, _("writing %s"), quote_name(dest));
    return false;
  }
  if (!commit_file(dest, r, run, record, identify))
    return false;
  if (s.sync_wanted && dest_dir_sync(r->dir) != 0) {
    error(0, errno, _("writing %s"), quote_name(dest));
    return false;
  }
  return true;
}

// Gives DEST, which the engine left as it was (a source named twice), the
// attributes through a descriptor of it.  False after a diagnostic.
static bool finish_in_place(const char *dest, const Replacement *r) {
  UniqueFd fd{replacement_open_old(r, O_RDONLY, nullptr)};
  if (fd.fd < 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_name(dest));
    return false;
  }
  return apply_attributes(dest, fd.fd);
}

// install_file_in once the replacement R is begun: compare, copy, finish,
// commit.  False after a diagnostic; R is rolled back by the caller.
static bool install_into(Replacement *r, const char *source, const char *dest,
                         const CopyOptions *options, CopyRun *run,
                         bool name_recurs, const char *entry) {
  if (install_settings.compare_first) {
    // The source compared is the source copied: opened once, examined
    // through that descriptor, and handed to the copy from its start.
    struct stat source_st;
    UniqueFd source_fd{open_source_examined(source, options, &source_st)};
    if (source_fd.fd >= 0) {
      int kept_fd;
      if (!needs_copy_of(source_fd.fd, &source_st, source, dest, options,
                         &kept_fd, r)) {
        UniqueFd kept{kept_fd};
        return apply_attributes(dest, kept.fd) &&
               manifest_add_file(entry, kept.fd);
      }
      // A source that cannot be read again from its start is opened
      // again by the copy, with the copy's checks and messages.
      if (lseek(source_fd.fd, 0, SEEK_SET) == 0)
        replacement_hand_source(r, source_fd.release(), &source_st);
    }
  }

  bool copy_into_self; // a file is never copied into itself
  if (!copy_path(source, dest, false, options, run, r, &copy_into_self,
                 nullptr))
    return false;
  // A destination the engine left as it was has its line from the run
  // that made it.
  if (r->file.state != NewFileState::open)
    return finish_in_place(dest, r);
  // The manifest's line must describe this very file.
  return finish_and_commit(dest, r, options, run,
                           name_recurs && run->created_dests != nullptr,
                           entry != nullptr) &&
         (entry == nullptr || manifest_add_placed(entry, r->dir->fd, r->base,
                                                  dest, &r->file.status));
}

bool install_file_in(const char *source, const char *dest, DestDir *dir,
                     const char *base, const CopyOptions *options, CopyRun *run,
                     bool name_recurs) {
  FreeOnExit entry; // the name of the manifest's line for DEST, if any
  if (!manifest_check(dest, false, &entry.p))
    return false;
  Replacement r;
  replacement_begin(&r, dir, base, install_settings.strip_wanted);
  bool ok = install_into(&r, source, dest, options, run, name_recurs, entry.p);
  // Every way out of a replacement that was not committed ends here.
  if (replacement_end(&r) != 0) {
    error(0, errno, _("cannot un-backup %s"), quote_name(dest));
    ok = false;
  }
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

// Whether the open FD is the file of status EXAMINED.
static bool is_file_examined(int fd, const struct stat *examined) {
  struct stat st;
  return fstat(fd, &st) == 0 && same_inode(&st, examined);
}

bool needs_copy_of(int source_fd, const struct stat *source_st,
                   const char *source, const char *dest,
                   const CopyOptions *options, int *kept_fd,
                   const Replacement *at) {
  const InstallSettings &s = install_settings;
  // A set-ID or sticky bit makes the result depend on more than the bytes
  // and the permissions compared here.
  if (s.file_mode & special_bits)
    return true;

  struct stat dest_st;
  if ((at ? replacement_lookup(at, &dest_st) : lstat(dest, &dest_st)) != 0)
    return true;
  // A link in the destination's place is replaced, never written through.
  if (!S_ISREG(source_st->st_mode) ||
      (source_st->st_mode & S_IFMT) != (dest_st.st_mode & S_IFMT))
    return true;
  if ((source_st->st_mode | dest_st.st_mode) & special_bits)
    return true;
  if (source_st->st_size != dest_st.st_size)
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

  // The open never blocks on a fifo put in the name's place since, and the
  // file read must be the one examined above, not a link or file put in
  // its place since: what is compared is given its attributes afterwards.
  UniqueFd dest_fd{at ? replacement_open_old(at, O_RDONLY, &dest_st)
                      : open_above_stdio(dest,
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
                                             O_NOCTTY | O_CLOEXEC,
                                         0)};
  if (dest_fd.fd < 0 ||
      (at == nullptr && !is_file_examined(dest_fd.fd, &dest_st)))
    return true;
  if (!same_content(source_fd, dest_fd.fd))
    return true;
  if (kept_fd != nullptr)
    *kept_fd = dest_fd.release();
  return false;
}

bool needs_copy(const char *source, const char *dest,
                const CopyOptions *options, int *kept_fd,
                const Replacement *at) {
  struct stat source_st;
  UniqueFd source_fd{open_source_examined(source, options, &source_st)};
  return source_fd.fd < 0 || needs_copy_of(source_fd.fd, &source_st, source,
                                           dest, options, kept_fd, at);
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
