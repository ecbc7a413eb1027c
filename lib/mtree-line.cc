#include "mtree-line.h"

#include <stdio.h>
#include <string.h>

#include "checked-alloc.h"

// Only the printable ASCII bytes other than these stand for themselves:
// space and the rest end a word, '\\' starts an escape, '#' starts a comment
// where a line begins, and '=' parts a keyword from its value.
static bool needs_escape(unsigned char c) {
  return c <= ' ' || c >= 0x7f || c == '\\' || c == '#' || c == '=';
}

size_t mtree_escape(const char *text, char *out) {
  char *o = out;
  for (const char *p = text; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    // A line that begins with '/' is a command to the reader, not a name.
    if (needs_escape(c) || (p == text && c == '/')) {
      *o++ = '\\';
      *o++ = static_cast<char>('0' + ((c >> 6) & 7));
      *o++ = static_cast<char>('0' + ((c >> 3) & 7));
      *o++ = static_cast<char>('0' + (c & 7));
    } else {
      *o++ = static_cast<char>(c);
    }
  }
  *o = '\0';
  return static_cast<size_t>(o - out);
}

// Appends " KEY=" and the escaped TEXT at *END.
static void append_text(char **end, const char *key, const char *text) {
  *end += sprintf(*end, " %s=", key);
  *end += mtree_escape(text, *end);
}

char *mtree_format_line(const MtreeEntry *e, size_t *length) {
  size_t texts = strlen(e->path) + (e->uname ? strlen(e->uname) : 0) +
                 (e->gname ? strlen(e->gname) : 0) +
                 (e->link ? strlen(e->link) : 0);
  // Every keyword with its largest number, and the digest, fit in 256.
  size_t size = mtree_escaped_size(texts) + 256;
  char *line = static_cast<char *>(checked_alloc(size));
  char *end = line + mtree_escape(e->path, line);
  const char *type = e->link ? "link" : e->is_dir ? "dir" : "file";
  end += sprintf(end, " type=%s mode=%04o", type,
                 static_cast<unsigned>(e->mode & 07777));
  if (e->link)
    append_text(&end, "link", e->link);
  if (e->uname)
    append_text(&end, "uname", e->uname);
  else if (e->uid >= 0)
    end += sprintf(end, " uid=%lld", e->uid);
  if (e->gname)
    append_text(&end, "gname", e->gname);
  else if (e->gid >= 0)
    end += sprintf(end, " gid=%lld", e->gid);
  if (!e->is_dir && !e->link)
    end += sprintf(end, " size=%lld", static_cast<long long>(e->size));
  // Nine digits always: readers that take the part after the point as a
  // count of nanoseconds and readers that take it as a fraction agree.
  end += sprintf(end, " time=%lld.%09ld",
                 static_cast<long long>(e->mtime.tv_sec), e->mtime.tv_nsec);
  if (e->sha256)
    end += sprintf(end, " sha256digest=%s", e->sha256);
  *end++ = '\n';
  *end = '\0';
  *length = static_cast<size_t>(end - line);
  return line;
}
