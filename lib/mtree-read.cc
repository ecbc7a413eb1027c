#include "mtree-read.h"

#include <errno.h>
#include <string.h>

#include <string_view>

int mtree_unescape(char *text) {
  char *out = text;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p != '\\') {
      *out++ = *p;
      continue;
    }
    int value = 0;
    for (int i = 1; i <= 3; i++) {
      if (p[i] < '0' || p[i] > '7') {
        errno = EINVAL;
        return -1;
      }
      value = 8 * value + (p[i] - '0');
    }
    // A fourth octal digit past 0377 is no byte.
    if (value > 0377) {
      errno = EINVAL;
      return -1;
    }
    *out++ = static_cast<char>(value);
    p += 3;
  }
  *out = '\0';
  return 0;
}

// The number that all of TEXT writes in BASE, at most MAX; -1 when it is
// empty, has another character or is larger.
static long long whole_number(std::string_view text, int base, long long max) {
  if (text.empty())
    return -1;
  long long value = 0;
  for (char c : text) {
    int digit = c - '0';
    if (c < '0' || digit >= base)
      return -1;
    // Checked at every digit, so no length of text can wrap the value.
    if (value > (max - digit) / base)
      return -1;
    value = base * value + digit;
  }
  return value;
}

// Reads the word KEY=VALUE of VALUE into R.  0, or -1 when VALUE cannot be
// that keyword's.
static int read_keyword(std::string_view key, char *value, MtreeRecord *r) {
  std::string_view text = value;
  const long long largest_id = 0xfffffffe; // the highest means "none"
  if (key == "type") {
    if (text == "file")
      r->type = MTREE_FILE;
    else if (text == "dir")
      r->type = MTREE_DIR;
    else if (text == "link")
      r->type = MTREE_LINK;
    else
      return -1;
  } else if (key == "mode") {
    long long mode = whole_number(text, 8, 07777);
    if (mode < 0)
      return -1;
    r->has_mode = true;
    r->mode = static_cast<mode_t>(mode);
  } else if (key == "uid" || key == "gid") {
    long long id = whole_number(text, 10, largest_id);
    if (id < 0)
      return -1;
    (key == "uid" ? r->uid : r->gid) = id;
  } else if (key == "uname" || key == "gname") {
    if (mtree_unescape(value) != 0 || *value == '\0')
      return -1;
    (key == "uname" ? r->uname : r->gname) = value;
  }
  return 0;
}

// mtree_read_line's work: whether LINE is such an entry.
static bool read_words(char *line, MtreeRecord *r) {
  char *word = line;
  char *end = strchr(word, ' ');
  if (end == word || *word == '/' || *word == '\0')
    return false;
  if (end != nullptr)
    *end = '\0';
  if (mtree_unescape(word) != 0)
    return false;
  r->path = word;
  // The keywords that may come once each, and which of them came.
  static const char *const once[] = {"type", "mode",  "uname",
                                     "uid",  "gname", "gid"};
  unsigned seen = 0;
  while (end != nullptr) {
    word = end + 1;
    end = strchr(word, ' ');
    if (end != nullptr)
      *end = '\0';
    char *equals = strchr(word, '=');
    if (equals == nullptr || equals == word)
      return false;
    *equals = '\0';
    std::string_view key = word;
    for (unsigned i = 0; i < sizeof once / sizeof once[0]; i++)
      if (key == once[i]) {
        if (seen & (1u << i))
          return false;
        seen |= 1u << i;
      }
    if (read_keyword(key, equals + 1, r) != 0)
      return false;
  }
  return (seen & 1u) != 0; // type= was given
}

int mtree_read_line(char *line, MtreeRecord *r) {
  *r = MtreeRecord{nullptr, MTREE_FILE, false, 0, nullptr, -1, nullptr, -1};
  if (read_words(line, r))
    return 0;
  errno = EINVAL;
  return -1;
}
