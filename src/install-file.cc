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

#include "checked-alloc.h"
#include "config.h"
#include "copy.h"
#include "file-context.h"
#include "full-io.h"
#include "quote.h"
#include "translate.h"
#include "utimens.h"

#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

constinit InstallSettings install_settings;

void install_settings_init() {
  install_settings = InstallSettings{};
#if HAVE_SELINUX
  install_settings.selinux_active = is_selinux_enabled() > 0;
#endif
}

// Owns one descriptor of a comparison and closes it on scope exit, keeping
// errno.
struct ComparedFd {
  int fd = -1;
  explicit ComparedFd(int owned) : fd(owned) {}
  ComparedFd(const ComparedFd &) = delete;
  ComparedFd &operator=(const ComparedFd &) = delete;
  ~ComparedFd() {
    if (fd >= 0) {
      int saved_errno = errno;
      close(fd);
      errno = saved_errno;
    }
  }
};

bool install_one_file(const char *source, const char *dest,
                      const CopyOptions *options) {
  const InstallSettings &s = install_settings;
  struct stat source_st;
  if (options->copy_times && stat(source, &source_st) != 0) {
    error(0, errno, _("cannot stat %s"), quote_name(source));
    return false;
  }

  if (!s.compare_first || needs_copy(source, dest, options)) {
    bool copy_into_self; // a file is never copied into itself
    if (!copy_path(source, dest, false, options, &copy_into_self, nullptr))
      return false; // the engine has said why
  }

  if (s.strip_wanted)
    run_strip(dest);

  // A regular file that was not stripped has its times from the copy
  // already; stripping rewrote them, and other sources never had them.
  if (options->copy_times && (s.strip_wanted || !S_ISREG(source_st.st_mode))) {
    const struct timespec times[2] = {source_st.st_atim, source_st.st_mtim};
    if (set_file_times_by_name(dest, times) != 0) {
      error(0, errno, _("cannot set time stamps for %s"), quote_name(dest));
      return false;
    }
  }

  return apply_attributes(dest);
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
                const CopyOptions *options) {
  const InstallSettings &s = install_settings;
  // A set-ID or sticky bit makes the result depend on more than the bytes
  // and the permissions compared here.
  if (s.file_mode & special_bits)
    return true;

  struct stat source_st, dest_st;
  if (lstat(source, &source_st) != 0 || lstat(dest, &dest_st) != 0)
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

  ComparedFd source_fd{open(source, O_RDONLY)};
  if (source_fd.fd < 0)
    return true;
  ComparedFd dest_fd{open(dest, O_RDONLY)};
  if (dest_fd.fd < 0)
    return true;
  return !same_content(source_fd.fd, dest_fd.fd);
}

// Scratch space of every comparison; comparisons never overlap.
static char source_block[4096];
static char dest_block[4096];

// Fills BLOCK from FD as read_fully does.  False when a read failed: the
// bytes after the failure are unknown, so the files cannot be called the
// same, and the copy reads them again and reports what still fails.
static bool read_block(int fd, char (&block)[4096], size_t *count) {
  *count = read_fully(fd, block, sizeof block);
  // Short of a block: the end of the file (errno 0) or a failure.
  return *count == sizeof block || errno == 0;
}

bool same_content(int source_fd, int dest_fd) {
  for (;;) {
    size_t count;
    if (!read_block(source_fd, source_block, &count))
      return false;
    // The sizes were found equal before the contents were read.
    if (count == 0)
      return true;
    size_t dest_count;
    if (!read_block(dest_fd, dest_block, &dest_count))
      return false;
    if (dest_count != count || memcmp(source_block, dest_block, count) != 0)
      return false;
  }
}

void run_strip(const char *dest) {
  const char *program = install_settings.strip_program;
  // The strip program must take the name for a file, never for an option.
  char *argument = nullptr;
  if (dest[0] == '-') {
    size_t length = strlen(dest);
    argument = static_cast<char *>(checked_alloc(length + 3));
    memcpy(argument, "./", 2);
    memcpy(argument + 2, dest, length + 1);
  }

  // The child leaves through exit when the program cannot be started: what
  // is still buffered for standard output would be written twice.
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0)
    error(EXIT_FAILURE, errno, _("fork system call failed"));
  if (pid == 0) {
    execlp(program, program, argument ? argument : dest,
           static_cast<char *>(nullptr));
    error(EXIT_FAILURE, errno, _("cannot run %s"), program);
  }

  int status;
  if (waitpid(pid, &status, 0) < 0)
    error(EXIT_FAILURE, errno, _("waiting for strip"));
  free(argument);
  // A signal, a stop or a non-zero status: the file may be half stripped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    error(EXIT_FAILURE, 0, _("strip process terminated abnormally"));
}

bool apply_attributes(const char *dest) {
  const InstallSettings &s = install_settings;
  bool ok = true;
  if (s.owner_uid != static_cast<uid_t>(-1) ||
      s.group_gid != static_cast<gid_t>(-1)) {
    if (lchown(dest, s.owner_uid, s.group_gid) != 0) {
      error(0, errno, _("cannot change ownership of %s"), quote_name(dest));
      ok = false;
    }
  }
  // After a failed change of owner the file keeps the private mode of the
  // copy: the wanted mode was meant for the wanted owner.
  if (ok && chmod(dest, s.file_mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_name(dest));
    ok = false;
  }
  if (s.apply_default_context)
    set_default_context(dest);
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

void set_default_context(const char *dest) {
  InstallSettings &s = install_settings;
  if (!s.selinux_active)
    return;
  struct stat st;
  if (lstat(dest, &st) != 0)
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
  if (found == 0 && context != nullptr &&
      strcmp(context, "<<none>>") != 0) {
    // ENOTSUP: the file system stores no contexts; nothing to warn about.
    if (lsetfilecon(dest, context) < 0 && errno != ENOTSUP)
      error(0, errno, _("warning: %s: failed to change context to %s"),
            quote_for_colon(dest), context);
  }
  if (context != nullptr)
    freecon(context);
}

#else // !HAVE_SELINUX

void set_default_context(const char *) {} // SELinux is never active

#endif
