// mtree-line: one line of an mtree manifest, written so that libarchive's
// reader takes back every name and value exactly.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

// The signature that opens a manifest, newline included.
inline constexpr char MTREE_SIGNATURE[] = "#mtree\n";

// What one line says of one file or directory.  A null text or an ID of -1
// leaves its keyword out.
struct MtreeEntry {
  const char *path;      // "./usr/bin/foo" or an absolute name
  bool is_dir;           // type=dir, else type=file
  mode_t mode;           // the 12 low bits are written
  const char *uname;     // owner by name, or null
  long long uid;         // owner by number, or -1
  const char *gname;     // group by name, or null
  long long gid;         // group by number, or -1
  off_t size;            // written for files only
  struct timespec mtime; // time=seconds.nanoseconds
  const char *sha256;    // 64 hexadecimal digits, or null
  const char *link;      // a symbolic link's target (type=link), or null
};

// The most bytes mtree_escape writes for a text of LENGTH bytes, its
// terminating null included.
inline size_t mtree_escaped_size(size_t length) {
  return 4 * length + 1;
}

// Writes TEXT to OUT (mtree_escaped_size bytes at least) with every byte
// that would end or change a word written as a backslash and three octal
// digits: white space, control and non-ASCII bytes, '\\', '#' and '='; a
// leading '/' too, which would make the line a command.  Returns the
// length written, the terminating null not counted.
size_t mtree_escape(const char *text, char *out);

// The line for E, newline included, in newly allocated memory (checked);
// *LENGTH receives its length.
[[nodiscard]] char *mtree_format_line(const MtreeEntry *e, size_t *length);
