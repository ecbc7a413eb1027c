#include "same-file.h"

#include <error.h>

#include "copy-identity.h"
#include "copy-options.h"
#include "descriptor.h"
#include "quote.h"
#include "translate.h"

static constexpr SameFileOutcome same_file_ok = {true, false, false};
static constexpr SameFileOutcome same_file_done = {true, true, false};
static constexpr SameFileOutcome same_file_refused = {false, false, false};
static constexpr SameFileOutcome same_file_remove_source = {true, true, true};

static bool both_links(const struct stat *s, const struct stat *d) {
  return S_ISLNK(s->st_mode) && S_ISLNK(d->st_mode);
}

// Refused when the two names are one directory entry, else allowed.
static SameFileOutcome by_entry(const char *source, const char *destination) {
  return names_same_entry(source, destination) ? same_file_refused
                                               : same_file_ok;
}

// With backups the old destination is renamed away, so only one entry under
// two names, or a link whose target the backup would take away, is harmful.
static SameFileOutcome with_backups(const char *source, const struct stat *s,
                                    const char *destination,
                                    const struct stat *d, bool same,
                                    const CopyOptions *co) {
  if (same)
    return by_entry(source, destination);
  if (co->rename_mode || co->link_follow == FOLLOW_NONE ||
      !S_ISLNK(s->st_mode) || S_ISLNK(d->st_mode))
    return same_file_ok;
  return same_file_refused; // the backup would take away the link's target
}

// Without following links: whether the files that the links S and D (or
// the names themselves) lead to are one file; a name that leads nowhere
// makes them differ.
static SameFileOutcome through_links(const char *source, const struct stat *s,
                                     const char *destination,
                                     const struct stat *d,
                                     const CopyOptions *co) {
  struct stat s2 = *s, d2 = *d;
  if (S_ISLNK(s->st_mode) && stat(source, &s2) != 0)
    return same_file_ok;
  if (S_ISLNK(d->st_mode) && stat(destination, &d2) != 0)
    return same_file_ok;
  if (!same_inode(&s2, &d2))
    return same_file_ok;
  return co->hard_link ? same_file_done : same_file_refused;
}

// Without backups the old destination is removed or overwritten.
static SameFileOutcome without_backups(const char *source, const struct stat *s,
                                       const char *destination,
                                       const struct stat *d, bool same,
                                       const CopyOptions *co) {
  if (co->rename_mode || co->remove_dest_first) {
    if (S_ISLNK(d->st_mode))
      return same_file_ok;
    // Another hard link of the source may be replaced: the data survives
    // under the source's name.
    if (same && d->st_nlink > 1 && !names_same_entry(source, destination))
      return co->rename_mode ? same_file_remove_source : same_file_ok;
  }
  if (!S_ISLNK(s->st_mode) && !S_ISLNK(d->st_mode)) {
    if (!same)
      return same_file_ok;
    if (co->hard_link)
      return same_file_done;
  }
  if (co->link_follow != FOLLOW_NONE)
    return same_file_refused;
  return through_links(source, s, destination, d, co);
}

// The decision, printing nothing.
static SameFileOutcome decide_same_file(const char *source,
                                        const struct stat *s_status,
                                        const char *destination,
                                        const struct stat *d_status,
                                        const CopyOptions *co) {
  if (same_inode(s_status, d_status) && co->hard_link)
    return same_file_done;
  const struct stat *s = s_status;
  const struct stat *d = d_status;
  struct stat src_lstat, dst_lstat;
  if (co->link_follow == FOLLOW_NONE) {
    if (both_links(s, d))
      return by_entry(source, destination);
  } else {
    if (!same_inode(s, d))
      return same_file_ok;
    // The followed names are one file; whether that is harmful depends on
    // the names themselves.
    if (lstat(destination, &dst_lstat) != 0 || lstat(source, &src_lstat) != 0)
      return same_file_ok;
    s = &src_lstat;
    d = &dst_lstat;
    if (both_links(s, d) && co->remove_dest_first)
      return same_file_ok;
  }
  bool same = same_inode(s, d);
  if (co->backup_type != no_backups)
    return with_backups(source, s, destination, d, same, co);
  return without_backups(source, s, destination, d, same, co);
}

SameFileOutcome check_same_file(const char *source, const struct stat *s_status,
                                const char *destination,
                                const struct stat *d_status,
                                const CopyOptions *co) {
  SameFileOutcome outcome =
      decide_same_file(source, s_status, destination, d_status, co);
  if (!outcome.ok)
    error(0, 0, _("%s and %s are the same file"), quote_name_n(0, source),
          quote_name_n(1, destination));
  return outcome;
}
