/*
 * Writes the overwrite question to standard error, reads the answer from standard input and prints
 * the verbose lines on standard output. The question takes its short form when dest_is_writable
 * agrees, and otherwise shows the mode in octal and in the letters of format_mode_string.
 */
#include "copy-prompt.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "copy-attributes.h"
#include "frame.h"
#include "quote.h"
#include "translate.h"

bool dest_is_writable(const char *name, mode_t mode) {
  // The link test comes first because euidaccess follows a link and would answer for its target.
  return S_ISLNK(mode) || process_is_super_user() ||
         euidaccess(name, W_OK) == 0;
}

void format_mode_string(mode_t mode, char buffer[12]) {
  char type = '?';
  if (S_ISREG(mode))
    type = '-';
  else if (S_ISDIR(mode))
    type = 'd';
  else if (S_ISBLK(mode))
    type = 'b';
  else if (S_ISCHR(mode))
    type = 'c';
  else if (S_ISLNK(mode))
    type = 'l';
  else if (S_ISFIFO(mode))
    type = 'p';
  else if (S_ISSOCK(mode))
    type = 's';
  buffer[0] = type;
  buffer[1] = mode & S_IRUSR ? 'r' : '-';
  buffer[2] = mode & S_IWUSR ? 'w' : '-';
  // The set-ID bit shares the column of the execute bit, and its case tells whether that is set
  // too: 04755 gives "rws", 06644 gives "rwS".
  buffer[3] = mode & S_ISUID ? (mode & S_IXUSR ? 's' : 'S')
                             : (mode & S_IXUSR ? 'x' : '-');
  buffer[4] = mode & S_IRGRP ? 'r' : '-';
  buffer[5] = mode & S_IWGRP ? 'w' : '-';
  buffer[6] = mode & S_ISGID ? (mode & S_IXGRP ? 's' : 'S')
                             : (mode & S_IXGRP ? 'x' : '-');
  buffer[7] = mode & S_IROTH ? 'r' : '-';
  buffer[8] = mode & S_IWOTH ? 'w' : '-';
  buffer[9] = mode & S_ISVTX ? (mode & S_IXOTH ? 't' : 'T')
                             : (mode & S_IXOTH ? 'x' : '-');
  buffer[10] = ' ';
  buffer[11] = '\0';
}

void ask_overwrite(const char *name, const struct stat *st) {
  if (dest_is_writable(name, st->st_mode)) {
    fprintf(stderr, _("%s: overwrite %s? "), invoked_name, quote_name(name));
    return;
  }
  char letters[12];
  format_mode_string(st->st_mode, letters);
  // For mode 0444 the question then ends in "0444 (r--r--r--)", since the type letter is skipped
  // as well.
  letters[10] = '\0'; // the permission letters alone
  fprintf(stderr, _("%s: try to overwrite %s, overriding mode %04lo (%s)? "),
          invoked_name, quote_name(name),
          static_cast<unsigned long>(st->st_mode & 07777), letters + 1);
}

bool read_yes_answer() {
  char *line = nullptr;
  size_t size = 0;
  // At end of input the length is -1 and the answer stays no; the buffer is freed on that path
  // too.
  ssize_t length = getdelim(&line, &size, '\n', stdin);
  bool yes = false;
  if (length > 0) {
    // Only the newline goes: an answer at the end of input without one
    // ("y" from a pipe) is still an answer.
    if (line[length - 1] == '\n')
      line[length - 1] = '\0';
    yes = rpmatch(line) > 0;
  }
  free(line);
  return yes;
}

void print_copy_line(const char *source, const char *destination,
                     const char *backup) {
  printf("%s -> %s", quote_name_n(0, source), quote_name_n(1, destination));
  if (backup != nullptr)
    printf(_(" (backup: %s)"), quote_name(backup));
  putchar('\n');
}

void print_removed(const char *name) {
  printf(_("removed %s\n"), quote_name(name));
}
