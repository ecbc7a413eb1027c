#include "copy-regular.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config.h"

#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

#include "copy-attributes.h"
#include "copy-options.h"
#include "create-context.h"
#include "descriptor.h"
#include "permissions.h"
#include "quote.h"
#include "replacement.h"
#include "savewd.h"
#include "translate.h"
#include "utimens.h"
#include "xattr-copy.h"

// Copies the extended attributes of the source into the open destination
// (status DEST_ST), whose owner may need write access for it; MODE is what
// the destination's permission bits are left as then.  False when a
// failure counts.
static bool copy_xattrs_to_open(int source_fd, int dest_fd,
                                const char *source_name, const char *dest_name,
                                const CopyOptions *options,
                                const struct stat *dest_st, mode_t mode) {
  // An unprivileged owner cannot write attributes into a file it may not
  // write; it gets write access for that moment.
  bool access_changed = false;
  if (!(dest_st->st_mode & S_IWUSR) && !process_is_super_user())
    access_changed = change_mode(dest_name, dest_fd, 0600) == 0;
  bool copied = copy_extended_attributes(
      source_name, source_fd, dest_name, dest_fd,
      {options->copy_contents, options->fail_on_xattr_error,
       options->quiet_unsupported});
  if (access_changed)
    (void)!change_mode(dest_name, dest_fd, mode & 0777);
  return copied || !options->fail_on_xattr_error;
}

// Gives the open destination its permission bits, the first rule that
// applies: the source's (SOURCE_MODE), the forced mode (left to whoever
// places an UNPLACED file), or the RESTORE_OMITTED bits given back.  False
// when a failure counts.
static bool give_final_mode(int source_fd, int dest_fd, const char *source_name,
                            const char *dest_name, const CopyOptions *options,
                            mode_t source_mode, mode_t restore_omitted,
                            bool new_file) {
  if (options->copy_perms || options->rename_mode)
    return copy_permissions(source_name, source_fd, dest_name, dest_fd,
                            source_mode) == 0 ||
           !options->fail_on_preserve_error;
  if (options->use_forced_mode)
    // A replacement's new file was made with the forced mode and gets its
    // final one, access list and all, from whoever places it.
    return new_file ||
           set_permissions(dest_name, dest_fd, options->forced_mode) == 0;
  // The withheld bits go back only where the mask would have let the
  // creation give them.
  if (restore_omitted == 0 || (restore_omitted & ~cached_umask()) == 0 ||
      change_mode(dest_name, dest_fd, source_mode & 0777) == 0)
    return true;
  error(0, errno, _("preserving permissions for %s"), quote_name(dest_name));
  return !options->fail_on_preserve_error;
}

// Gives the written destination the source's times, owner, extended
// attributes and permissions as the options ask, in that order.  False when
// a step that counts failed.
static bool copy_attributes(int source_fd, int dest_fd, const char *source_name,
                            const char *dest_name, const CopyOptions *options,
                            const struct stat *source_status,
                            const struct stat *dest_st, bool created,
                            mode_t restore_omitted, bool new_file) {
  if (options->copy_times) {
    const struct timespec times[2] = {source_status->st_atim,
                                      source_status->st_mtim};
    if (set_file_times(dest_fd, dest_name, times) != 0) {
      error(0, errno, _("preserving times for %s"), quote_name(dest_name));
      if (options->fail_on_preserve_error)
        return false;
    }
  }

  mode_t source_mode = source_status->st_mode;
  if (options->copy_owner && (dest_st->st_uid != source_status->st_uid ||
                              dest_st->st_gid != source_status->st_gid)) {
    OwnerOutcome owned = apply_source_owner(options, dest_name, dest_fd,
                                            source_status, created, dest_st);
    if (owned == OWNER_FAILED)
      return false;
    // Set-ID and sticky bits are meant for the source's owner; they are not
    // handed to whoever owns the copy.
    if (owned == OWNER_KEPT)
      source_mode &= ~static_cast<mode_t>(07000);
  }

  bool result = true;
  if (options->copy_xattrs &&
      !copy_xattrs_to_open(source_fd, dest_fd, source_name, dest_name, options,
                           dest_st, source_mode & ~restore_omitted))
    result = false;
  if (!give_final_mode(source_fd, dest_fd, source_name, dest_name, options,
                       source_mode, restore_omitted, new_file))
    result = false;
  return result;
}

// Labels the opened existing destination with the current file-creation
// context, which a new file would have received by being created.  False
// when a failure counts.
static bool label_opened_destination(int dest_fd, const char *dest_name,
                                     const CopyOptions *options) {
#if HAVE_SELINUX
  char *context = nullptr;
  if (getfscreatecon(&context) < 0) {
    if (context_failure_shown(options, errno))
      error(0, errno, _("failed to get file system create context"));
    return !options->fail_on_context_error;
  }
  if (!context)
    return true; // no creation context is set: nothing to give
  bool ok = true;
  if (fsetfilecon(dest_fd, context) < 0) {
    if (context_failure_shown(options, errno))
      error(0, errno, _("failed to set the security context of %s to %s"),
            quote_name_n(0, dest_name), quote_name_n(1, context));
    ok = !options->fail_on_context_error;
  }
  freecon(context);
  return ok;
#else
  // Without security-context support no creation context can have been
  // set, so an opened file has none to receive.
  (void)dest_fd;
  (void)dest_name;
  (void)options;
  return true;
#endif
}

// The mode a new destination is created with.
static mode_t creation_mode(const CopyOptions *options,
                            const struct stat *source_status,
                            mode_t omitted_bits) {
  // A forced mode is the file's mode from the start: created with the
  // source's bits, the file would be open to other users while its data is
  // written, whatever mode it is given at the end.
  mode_t base =
      options->use_forced_mode ? options->forced_mode : source_status->st_mode;
  return (base & 0777) & ~omitted_bits;
}

mode_t new_file_mode(const CopyOptions *options,
                     const struct stat *source_status) {
  mode_t base =
      options->use_forced_mode ? options->forced_mode : source_status->st_mode;
  // As the copy withholds them: what others may read waits for the owner.
  return creation_mode(options, source_status,
                       options->copy_owner ? base & 077 : 0);
}

// Makes the new file of the replacement INTO for DEST_NAME with MODE, unless
// it was made already.  Returns its descriptor, or -1 after a diagnostic.
static int create_new_file(const char *dest_name, Replacement *into,
                           mode_t mode) {
  if (into->file.state == NewFileState::open)
    return replacement_fd(into);
  // DEST_NAME ends as its last part, the replacement's base, does: only
  // that part is measured, not the directory's name before it.
  const char *end = into->base[0] != '\0' ? into->base : dest_name;
  size_t length = strlen(end);
  int e;
  if (length > 0 && end[length - 1] == '/') {
    // A name ending in a slash can only be a directory, which no regular
    // file becomes.
    e = ENOTDIR;
  } else if (replacement_create(into, mode) == 0) {
    return replacement_fd(into);
  } else {
    e = errno;
  }
  error(0, e, _("cannot create regular file %s"), quote_name(dest_name));
  return -1;
}

// Creates the destination, which is known not to exist, with MODE.  Returns
// its descriptor, or -1 after a diagnostic.
static int create_destination_file(const char *dest_name,
                                   const CopyOptions *options, mode_t mode) {
  int fd = open_above_stdio(dest_name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd >= 0)
    return fd;
  int e = errno;
  if (e == EEXIST && !options->rename_mode) {
    // The exclusive create found a name although the file does not exist:
    // a symbolic link to nothing.
    struct stat link_st;
    if (lstat(dest_name, &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
      if (!options->follow_dangling_dest) {
        error(0, 0, _("not writing through dangling symlink %s"),
              quote_name(dest_name));
        return -1;
      }
      fd = open_above_stdio(dest_name, O_WRONLY | O_CREAT, mode);
      if (fd >= 0)
        return fd;
      e = errno;
    }
  }
  // A name ending in a slash can only be a directory; the system's EISDIR
  // would suggest that one exists.
  size_t length = strlen(dest_name);
  if (e == EISDIR && length > 0 && dest_name[length - 1] == '/')
    e = ENOTDIR;
  error(0, e, _("cannot create regular file %s"), quote_name(dest_name));
  return -1;
}

// Opens or creates the destination for writing.  Returns its descriptor, or
// -1 after a diagnostic; *CREATED tells whether the file is new, and
// *LABEL_FAILED whether labelling an opened file failed in a way that fails
// the copy (the descriptor is then still returned, for a checked close).
static int open_destination(const char *dest_name, bool dest_absent,
                            const CopyOptions *options, mode_t mode,
                            bool *created, bool *label_failed) {
  *created = true;
  *label_failed = false;
  if (dest_absent)
    return create_destination_file(dest_name, options, mode);
  int fd = open_above_stdio(dest_name, O_WRONLY | O_TRUNC, 0);
  if (fd < 0) {
    if (!options->remove_dest_on_open_failure) {
      error(0, errno, _("cannot create regular file %s"),
            quote_name(dest_name));
      return -1;
    }
    if (unlink(dest_name) != 0) {
      error(0, errno, _("cannot remove %s"), quote_name(dest_name));
      return -1;
    }
    if (options->verbose)
      printf(_("removed %s\n"), quote_name(dest_name));
    return create_destination_file(dest_name, options, mode);
  }
  *created = false;
  if (options->copy_context)
    *label_failed = !label_opened_destination(fd, dest_name, options);
  return fd;
}

// Reads the status of the open source into *SOURCE_ST and checks that it is
// still the file examined as SOURCE_STATUS; on failure one diagnostic and
// false.
[[nodiscard]] static bool source_unchanged(int source_fd,
                                           const char *source_name,
                                           const struct stat *source_status,
                                           struct stat *source_st) {
  if (fstat(source_fd, source_st) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_name(source_name));
    return false;
  }
  if (source_st->st_dev != source_status->st_dev ||
      source_st->st_ino != source_status->st_ino) {
    error(0, 0, _("skipping file %s, as it was replaced while being copied"),
          quote_name(source_name));
    return false;
  }
  return true;
}

// Ends the copy into DEST_FD, whose steps so far gave RESULT: leaves it open
// in the replacement INTO for its finisher or discards it there, else
// closes it; returns the copy's result, false with one diagnostic when the
// close fails.
[[nodiscard]] static bool finish_destination(int dest_fd, const char *dest_name,
                                             bool result, Replacement *into) {
  if (into) {
    // The file stays open for its finisher, who also closes it.
    if (!result)
      replacement_discard(into);
    return result;
  }
  if (close(dest_fd) != 0) {
    error(0, errno, _("closing %s"), quote_name(dest_name));
    result = false;
  }
  return result;
}

// The steps after the source was opened and found to be the file examined,
// its own status now *SOURCE_ST: the destination, the data and the
// attributes.  The source descriptor stays with the caller.  With
// OUT_OF_ROOM, a write of the data refused for lack of space is left
// unreported for the caller, as copy_file_data says.
static bool copy_from_open_source(int source_fd, const char *source_name,
                                  const char *dest_name, bool dest_absent,
                                  const CopyOptions *options,
                                  const struct stat *source_status,
                                  const struct stat *source_st,
                                  mode_t omitted_bits, Replacement *into,
                                  bool *out_of_room) {
  bool created = true, label_failed = false;
  mode_t mode = creation_mode(options, source_status, omitted_bits);
  int dest_fd = into ? create_new_file(dest_name, into, mode)
                     : open_destination(dest_name, dest_absent, options, mode,
                                        &created, &label_failed);
  if (dest_fd < 0)
    return false;
  mode_t restore_omitted = created ? omitted_bits : 0;

  bool result = true;
  struct stat dest_st;
  bool known = false;
  if (into) {
    // Known from its making, as far as that proves it: the permission bits
    // are asked of the file where the attributes read them and the making
    // does not prove them.  The mask takes its bits as it made the file.
    NewFile *f = &into->file;
    bool mode_read = options->copy_owner || options->copy_xattrs;
    known = !(f->partial && mode_read) || new_file_identify(f) == 0;
    dest_st = f->status;
    if (!f->identified && mode_read)
      dest_st.st_mode &= ~cached_umask();
  }
  if (label_failed) {
    result = false;
  } else if (!known && fstat(dest_fd, &dest_st) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_name(dest_name));
    result = false;
  } else if (options->copy_contents &&
             !copy_file_data(source_fd, dest_fd, source_name, dest_name,
                             options, source_st, &dest_st, out_of_room)) {
    result = false;
  } else {
    result = copy_attributes(source_fd, dest_fd, source_name, dest_name,
                             options, source_status, &dest_st, created,
                             restore_omitted, into != nullptr);
  }

  return finish_destination(dest_fd, dest_name, result, into);
}

int open_source_examined(const char *source, const CopyOptions *options,
                         struct stat *st) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  if (options->link_follow == FOLLOW_NONE)
    flags |= O_NOFOLLOW;
  int fd = open_above_stdio(source, flags, 0);
  if (fd >= 0 && fstat(fd, st) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

// Opens SOURCE by name for reading.  Returns the descriptor, or -1 after
// one diagnostic.
static int open_source_by_name(const char *source, const CopyOptions *options) {
  int flags = O_RDONLY;
  if (options->link_follow == FOLLOW_NONE)
    flags |= O_NOFOLLOW;
  int fd = open_above_stdio(source, flags, 0);
  if (fd < 0)
    error(0, errno, _("cannot open %s for reading"), quote_name(source));
  return fd;
}

// Readies a fifo opened without blocking for blocking reads.  A read with
// no writer there would end at once, so this waits first until a writer
// has written or has come and gone (the kernel reports the hang-up only
// once a writer has been there), as a blocking open would have waited for
// one; then O_NONBLOCK, the only status flag given at the open, goes.  Two
// calls, made for fifos only.  0, or -1 with errno.
static int wait_for_fifo_writer(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, -1) < 0)
    return -1;
  return fcntl(fd, F_SETFL, 0);
}

bool copy_regular_file(const char *source, const char *destination,
                       bool dest_absent, const CopyOptions *options,
                       const struct stat *source_status, mode_t omitted_bits,
                       Replacement *into, int source_fd) {
  struct stat opened_st;
  const struct stat *source_st = source_status; // the open source's own
  bool ready;
  if (source_fd < 0) {
    source_fd = open_source_by_name(source, options);
    if (source_fd < 0) {
      if (into)
        replacement_discard(into);
      return false;
    }
    ready = source_unchanged(source_fd, source, source_status, &opened_st);
    source_st = &opened_st;
  } else if (S_ISFIFO(source_status->st_mode) &&
             wait_for_fifo_writer(source_fd) != 0) {
    // The wait stands for a blocking open's, and fails as the open would.
    error(0, errno, _("cannot open %s for reading"), quote_name(source));
    close_keeping_errno(source_fd);
    if (into)
      replacement_discard(into);
    return false;
  } else {
    // Examined through this very descriptor: it is the file examined.
    ready = true;
  }
  // A copy beside an old file that ran out of room is made once more in
  // its place, where removing it gives the room.
  bool out_of_room = false;
  bool result =
      ready && copy_from_open_source(
                   source_fd, source, destination, dest_absent, options,
                   source_status, source_st, omitted_bits, into,
                   into && into->may_free_old ? &out_of_room : nullptr);
  if (out_of_room && replacement_make_room(into, source_status) != 0) {
    error(0, errno, _("writing %s"), quote_name(destination));
  } else if (out_of_room) {
    if (lseek(source_fd, 0, SEEK_SET) < 0)
      error(0, errno, _("cannot lseek %s"), quote_name(source));
    else if (source_unchanged(source_fd, source, source_status, &opened_st))
      result = copy_from_open_source(source_fd, source, destination,
                                     dest_absent, options, source_status,
                                     &opened_st, omitted_bits, into, nullptr);
  }
  if (close(source_fd) != 0) {
    error(0, errno, _("closing %s"), quote_name(source));
    result = false;
  }
  return result;
}
