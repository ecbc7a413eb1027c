#include "create-destination.h"

#include <errno.h>
#include <error.h>
#include <sys/stat.h>

#include <utility>

#include "copy-attributes.h"
#include "copy-identity.h"
#include "copy-options.h"
#include "copy-regular.h"
#include "create-context.h"
#include "create-directory.h"
#include "create-link.h"
#include "create-special.h"
#include "hard-link.h"
#include "permission-fixup.h"
#include "quote.h"
#include "translate.h"
#include "utimens.h"
#include "xattr-copy.h"

// What was made for a source that is not a directory, beside the outcome.
struct MadeKind {
  bool symlink;        // a symbolic link, whose own attributes are few
  bool copied_as_file; // the data was copied, attributes and all
};

// Makes C's destination by the source's type, the first rule that applies.
static CreateOutcome create_by_type(Creation *c, MadeKind *made) {
  const CopyOptions *co = c->co;
  mode_t src_mode = c->src_st->st_mode;
  if (S_ISDIR(src_mode))
    return create_directory_copy(c);
  bool ok;
  if (co->symbolic_link) {
    ok = made->symlink = make_symbolic_link(c);
  } else if (co->hard_link) {
    ok = make_hard_link(c->source, c->destination, false, false);
  } else if (S_ISREG(src_mode) ||
             (co->specials_as_regular && !S_ISLNK(src_mode))) {
    ok = made->copied_as_file =
        copy_regular_file(c->source, c->destination, c->new_dst, co, c->src_st,
                          c->omitted, c->into, c->source_fd.release());
  } else if (S_ISFIFO(src_mode)) {
    ok = make_fifo(c);
  } else if (S_ISCHR(src_mode) || S_ISBLK(src_mode) || S_ISSOCK(src_mode)) {
    ok = make_special_file(c);
  } else if (S_ISLNK(src_mode)) {
    ok = made->symlink = copy_symbolic_link(c);
  } else {
    error(0, 0, _("%s has unknown file type"), quote_name(c->source));
    ok = false;
  }
  return ok ? CREATE_DONE : CREATE_UNDO;
}

// Gives C's new destination, which is no symbolic link, the source's owner,
// extended attributes and permissions as the options ask.
static CreateOutcome give_attributes(const Creation *c) {
  const CopyOptions *co = c->co;
  const struct stat *src_st = c->src_st;
  const struct stat *dst_st = c->dst_st;
  mode_t src_mode = src_st->st_mode;
  if (co->copy_owner && (c->new_dst || dst_st->st_uid != src_st->st_uid ||
                         dst_st->st_gid != src_st->st_gid)) {
    switch (apply_source_owner(co, c->destination, -1, src_st, c->new_dst,
                               dst_st)) {
    case OWNER_FAILED:
      return CREATE_FAILED;
    case OWNER_KEPT:
      // Without the source's owner the special bits would be given to
      // someone else.
      src_mode &= ~static_cast<mode_t>(07000);
      break;
    case OWNER_GIVEN:
      break;
    }
  }
  if (co->copy_xattrs &&
      !copy_extended_attributes(c->source, -1, c->destination, -1,
                                {co->copy_contents, co->fail_on_xattr_error,
                                 co->quiet_unsupported}) &&
      co->fail_on_xattr_error)
    return CREATE_FAILED;
  if (!apply_permissions(c->source, c->destination, src_mode, dst_st,
                         c->new_dst, c->omitted, c->restore, c->restore_mode,
                         co))
    return CREATE_FAILED;
  return c->entries_ok ? CREATE_DONE : CREATE_FAILED;
}

// Records a top-level destination as made by this run; a replacement's new
// file is recorded by whoever commits it, once it is there.
static void note_created(const Creation *c, const MadeKind *made) {
  HashTable *created = c->run->created_dests;
  if (!c->top_level || created == nullptr ||
      (made->copied_as_file && c->into != nullptr))
    return;
  struct stat made_st;
  if (lstat(c->destination, &made_st) == 0)
    name_set_add(created, c->destination, &made_st);
}

// Gives C's destination the source's times when asked.  False when that
// failed and the failure counts.
static bool give_times(const Creation *c, const MadeKind *made) {
  if (!c->co->copy_times)
    return true;
  struct timespec times[2] = {c->src_st->st_atim, c->src_st->st_mtim};
  int r = made->symlink ? set_link_times(c->destination, times)
                        : set_file_times_by_name(c->destination, times);
  // ENOSYS: the kernel cannot set the times of a link itself.
  if (r == 0 || (made->symlink && errno == ENOSYS))
    return true;
  error(0, errno, _("preserving times for %s"), quote_name(c->destination));
  return !c->co->fail_on_preserve_error;
}

CreateOutcome create_destination(NameCopy *n) {
  const CopyOptions *co = n->co;
  const char *source = n->source;
  const struct stat *src_st = &n->src_st;
  mode_t src_mode = src_st->st_mode;
  bool src_is_dir = S_ISDIR(src_mode);
  mode_t dest_mode = (co->use_forced_mode ? co->forced_mode : src_mode) & 07777;
  Creation c{
      .source = source,
      .destination = n->destination,
      .src_st = src_st,
      .dst_st = &n->dst_st,
      .new_dst = n->new_dst,
      .co = co,
      .run = n->run,
      .into = n->into,
      .source_fd = UniqueFd{std::exchange(n->source_fd, -1)},
      .top_level = n->top_level,
      .parent_device = n->parent_device,
      .ancestors = n->ancestors,
      .first_dir_noted = n->first_dir_noted,
      .copy_into_self = n->copy_into_self,
      .dest_mode = dest_mode,
      // Bits that must not be open to others while the owner is not yet
      // right, or while a directory is being filled.
      .omitted = co->copy_owner ? dest_mode & 077
                 : src_is_dir   ? dest_mode & 022
                                : 0,
      .restore_mode = 0,
      .restore = false,
      .entries_ok = true,
  };

  if (co->copy_context && !take_source_context(source, co))
    return CREATE_FAILED;
  MadeKind made = {false, false};
  CreateOutcome outcome = create_by_type(&c, &made);
  if (outcome != CREATE_DONE)
    return outcome;

  note_created(&c, &made);
  // A hard link shares the source's attributes; a copied file has had its
  // own given while it was open.
  if ((co->hard_link && !src_is_dir) || made.copied_as_file)
    return CREATE_DONE;
  if (!give_times(&c, &made))
    return CREATE_FAILED;
  if (made.symlink)
    return CREATE_DONE;
  return give_attributes(&c);
}
