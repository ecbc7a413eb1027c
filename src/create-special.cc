/*
 * Creates fifos, device nodes and sockets with mknod from the source's status, withholding the
 * omitted permission bits and reporting a failure.
 */
#include "create-special.h"

#include <errno.h>
#include <error.h>
#include <sys/stat.h>

#include "quote.h"
#include "translate.h"

bool make_fifo(const Creation *c) {
  // st_mode carries the file type too: mknod needs it, while mkfifo gets the mode without S_IFIFO.
  mode_t mode = c->src_st->st_mode & ~c->omitted;
  // Where mknod cannot make fifos, mkfifo may.
  if (mknod(c->destination, mode, 0) != 0 &&
      mkfifo(c->destination, mode & ~S_IFIFO) != 0) {
    error(0, errno, _("cannot create fifo %s"), quote_name(c->destination));
    return false;
  }
  return true;
}

bool make_special_file(const Creation *c) {
  const struct stat *src_st = c->src_st;
  if (mknod(c->destination, src_st->st_mode & ~c->omitted, src_st->st_rdev) !=
      0) {
    error(0, errno, _("cannot create special file %s"),
          quote_name(c->destination));
    return false;
  }
  return true;
}
