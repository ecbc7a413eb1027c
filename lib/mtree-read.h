// mtree-read: reading back the entry lines of a manifest that mtree-line
// wrote, in place.
#pragma once

#include <sys/types.h>

// What an entry line says its name is.
enum MtreeType : int {
  MTREE_FILE,
  MTREE_DIR,
  MTREE_LINK,
};

// The keywords of one entry line that say what it is and whose it is; the
// texts point into the line read.  An absent text is null, an absent ID -1.
struct MtreeRecord {
  const char *path;  // unescaped
  MtreeType type;    // type=, which every entry gives
  bool has_mode;     // mode= was given
  mode_t mode;       // its 12 low bits
  const char *uname; // unescaped
  long long uid;
  const char *gname; // unescaped
  long long gid;
};

// Undoes mtree_escape on TEXT in place.  0, or -1 with errno EINVAL when a
// backslash is not followed by three octal digits of one byte.
[[nodiscard]] int mtree_unescape(char *text);

// Reads LINE, one entry line without its newline, into R, ending each word
// in LINE with a null and undoing its escapes.  Keywords other than those of
// MtreeRecord are passed over.  0, or -1 with errno EINVAL when LINE is not
// such an entry: no name, a name beginning with '/' (a command), a word
// without '=', a keyword given twice, or a type, mode or ID that cannot be
// read.
[[nodiscard]] int mtree_read_line(char *line, MtreeRecord *r);
