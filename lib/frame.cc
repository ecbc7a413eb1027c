#include "frame.h"

#include <dlfcn.h>
#include <errno.h>
#include <error.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config.h"
#include "filename.h"
#include "translate.h"

// Flags of the C library's FILE that its public layout does not name: set
// while the stream holds characters pushed back by ungetc; a stream opened
// without reading, without writing; a stream last used for output.
#ifndef _IO_IN_BACKUP
#define _IO_IN_BACKUP 0x100
#endif
#ifndef _IO_NO_READS
#define _IO_NO_READS 0x4
#endif
#ifndef _IO_NO_WRITES
#define _IO_NO_WRITES 0x8
#endif
#ifndef _IO_CURRENTLY_PUTTING
#define _IO_CURRENTLY_PUTTING 0x800
#endif

const char *invoked_name;

// Sets the C library's program_invocation_short_name, found by name: a
// program that refers to the variable itself has the dynamic loader look
// it up at every start, where only a run from a build tree ever sets it.
static void set_short_program_name(const char *name) {
  void *found = dlsym(RTLD_DEFAULT, "program_invocation_short_name");
  if (found != nullptr)
    *static_cast<char **>(found) = const_cast<char *>(name);
}

void init_program_name(const char *argv0) {
  if (!argv0) {
    fwrite("A NULL argv[0] was passed through an exec system call.\n", 55, 1,
           stderr);
    abort();
  }
  // A loop rather than strrchr: at start-up every C library function called
  // for the first time costs a binding by the dynamic loader.
  const char *base = argv0;
  for (const char *p = argv0; *p != '\0'; p++)
    if (*p == '/')
      base = p + 1;
  // A program run from a libtool-style build tree lives in ".libs/" and may
  // carry an "lt-" prefix; users should see the installed name.
  if (base - argv0 >= 7 && memcmp(base - 7, "/.libs/", 7) == 0) {
    argv0 = base;
    if (strncmp(base, "lt-", 3) == 0) {
      argv0 = base + 3;
      set_short_program_name(argv0);
    }
  }
  invoked_name = argv0;
  program_invocation_name = const_cast<char *>(argv0);
}

void start_program(const char *argv0, int failure_status, void (*closer)()) {
  init_program_name(argv0);
  setlocale(LC_ALL, "");
  bindtextdomain(PACKAGE_DOMAIN, LOCALEDIR);
  textdomain(PACKAGE_DOMAIN);
  exit_failure_status = failure_status;
  atexit(closer);
}

// The closers read what they ask of a stream from its fields, as
// __fpending, ferror, fileno and __freading would: they run at exit, where
// each of those functions would be called for the first time and cost the
// dynamic loader a binding.  A wide-oriented stream, which the programs
// never make, is asked through the C library.

static size_t pending_output(FILE *stream) {
  if (stream->_mode > 0)
    return __fpending(stream);
  return stream->_IO_write_ptr - stream->_IO_write_base;
}

static bool has_error(const FILE *stream) {
  return (stream->_flags & _IO_ERR_SEEN) != 0;
}

// Whether STREAM is open for reading only or was last used for input.
static bool is_reading(const FILE *stream) {
  return (stream->_flags & _IO_NO_WRITES) != 0 ||
         ((stream->_flags & (_IO_CURRENTLY_PUTTING | _IO_NO_READS)) == 0 &&
          stream->_IO_read_base != nullptr);
}

// Whether STREAM holds input read ahead or pushed back.
static bool holds_input(const FILE *stream) {
  return stream->_IO_read_ptr != stream->_IO_read_end ||
         (stream->_flags & _IO_IN_BACKUP) != 0;
}

// Bytes buffered for reading and not consumed yet; 0 for a stream that
// holds pending output.
static size_t unread_buffered_bytes(const FILE *stream) {
  if (stream->_IO_write_ptr > stream->_IO_write_base)
    return 0;
  size_t count = stream->_IO_read_end - stream->_IO_read_ptr;
  if (stream->_flags & _IO_IN_BACKUP)
    count += stream->_IO_save_end - stream->_IO_save_base;
  return count;
}

// Repositions STREAM; with nothing buffered, by moving the descriptor
// directly so that an unbuffered stream is not given a buffer.
static int seek_stream(FILE *stream, off_t offset, int whence) {
  if (stream->_IO_read_end == stream->_IO_read_ptr &&
      stream->_IO_write_ptr == stream->_IO_write_base &&
      stream->_IO_save_base == nullptr) {
    off_t position = lseek(stream->_fileno, offset, whence);
    if (position == -1)
      return -1;
    stream->_offset = position;
    stream->_flags &= ~_IO_EOF_SEEN;
    return 0;
  }
  return fseeko(stream, offset, whence);
}

// fflush, which on an input stream also gives the read-ahead back to the
// descriptor, so that a process sharing it goes on at the next unread byte.
static int flush_stream(FILE *stream) {
  if (is_reading(stream) && (stream->_flags & _IO_IN_BACKUP))
    (void)seek_stream(stream, 0, SEEK_CUR); // drops the pushed-back bytes
  return fflush(stream);
}

static int close_with_flush(FILE *stream) {
  int fd = stream->_fileno;
  if (fd < 0)
    return fclose(stream);
  if (is_reading(stream)) {
    // An input that holds nothing has no read-ahead to give back, and an
    // unseekable one needs no repositioning: fclose alone does the rest.
    if (!holds_input(stream) || lseek(fd, 0, SEEK_CUR) == -1)
      return fclose(stream);
  } else if (pending_output(stream) == 0 && !holds_input(stream)) {
    return fclose(stream); // nothing for fflush to write or give back
  }
  if (flush_stream(stream) != 0) {
    int saved_errno = errno;
    int result = fclose(stream);
    if (saved_errno != 0) {
      errno = saved_errno;
      return -1;
    }
    return result;
  }
  return fclose(stream);
}

int close_stream_reporting(FILE *stream) {
  bool pending = pending_output(stream) != 0;
  bool failed_before = has_error(stream);
  bool closed = close_with_flush(stream) == 0;
  if (failed_before) {
    if (closed)
      errno = 0; // the loss happened earlier and its cause is gone
    return -1;
  }
  if (closed)
    return 0;
  if (pending)
    return -1;
  // EBADF with nothing pending: the descriptor was never open (the program
  // was started with it closed) and nothing was lost.
  return errno == EBADF ? 0 : -1;
}

void flush_and_close_stdout() {
  if (close_stream_reporting(stdout) != 0) {
    error(0, errno, "%s", _("write error"));
    _exit(exit_failure_status);
  }
  if (close_stream_reporting(stderr) != 0)
    _exit(exit_failure_status);
}

void flush_and_close_stdin() {
  bool failed = false;
  if (unread_buffered_bytes(stdin) != 0 &&
      seek_stream(stdin, 0, SEEK_CUR) == 0 && flush_stream(stdin) != 0)
    failed = true;
  if (close_stream_reporting(stdin) != 0)
    failed = true;
  if (!failed) {
    flush_and_close_stdout();
    return;
  }
  error(0, errno, "%s", _("error closing file"));
  flush_and_close_stdout();
  _exit(exit_failure_status);
}

// Long for a reason: one case per author count, each a whole message for
// translators, reads best as one table.
void print_version_block(FILE *stream, const char *command_name,
                         const char *package, const char *version,
                         const char *const *authors, size_t count) {
  if (command_name)
    fprintf(stream, "%s (%s) %s\n", command_name, package, version);
  else
    fprintf(stream, "%s %s\n", package, version);

  // TRANSLATORS: the "(C)" of the rights line; use the copyright sign where
  // the character set has one.
  fprintf(stream, "Copyright %s %d %s", _("(C)"), PACKAGE_COPYRIGHT_YEAR,
          PACKAGE_AUTHOR);
  fputs(_("\n"
          "This is free software: you may copy, change and pass it on.\n"
          "It comes with no warranty, as far as the law allows.\n"
          "\n"),
        stream);

  const char *a[9] = {};
  for (size_t i = 0; i < count && i < 9; i++)
    a[i] = authors[i];
  switch (count) {
  case 0:
    abort(); // at least one author is a contract of the callers
  case 1:
    // TRANSLATORS: each %s is an author's name.
    fprintf(stream, _("Written by %s.\n"), a[0]);
    break;
  case 2:
    fprintf(stream, _("Written by %s and %s.\n"), a[0], a[1]);
    break;
  case 3:
    fprintf(stream, _("Written by %s, %s, and %s.\n"), a[0], a[1], a[2]);
    break;
  case 4:
    fprintf(stream, _("Written by %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2],
            a[3]);
    break;
  case 5:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, and %s.\n"), a[0], a[1],
            a[2], a[3], a[4]);
    break;
  case 6:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, and %s.\n"), a[0], a[1],
            a[2], a[3], a[4], a[5]);
    break;
  case 7:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, and %s.\n"), a[0],
            a[1], a[2], a[3], a[4], a[5], a[6]);
    break;
  case 8:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\nand %s.\n"),
            a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    break;
  case 9:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, and %s.\n"),
            a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    break;
  default:
    // TRANSLATORS: the ten-author form names nine and stands for the rest.
    fprintf(stream,
            _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, and others.\n"),
            a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    break;
  }
}

void print_version(FILE *stream, const char *command_name, const char *package,
                   const char *version, ...) {
  const char *authors[10];
  size_t count = 0;
  va_list ap;
  va_start(ap, version);
  while (count < 10) {
    const char *author = va_arg(ap, const char *);
    if (!author)
      break;
    authors[count++] = author;
  }
  va_end(ap);
  print_version_block(stream, command_name, package, version, authors, count);
}

void print_help_trailer() {
  const char *name = last_name_component(invoked_name);
  printf(_("\nReport %s bugs to %s\n"), name, PACKAGE_BUG_ADDRESS);
  printf(_("%s home page: <%s>\n"), PACKAGE_NAME, PACKAGE_HOME_PAGE);
  printf(_("General help using Tarvo software: <%s>\n"), PACKAGE_HELP_PAGE);
  // English-speaking users have no translation to report bugs in.
  const char *messages_locale = setlocale(LC_MESSAGES, nullptr);
  if (messages_locale && strncmp(messages_locale, "en_", 3) != 0)
    printf(_("Report %s translation bugs to <%s>\n"), name,
           PACKAGE_TRANSLATION_PAGE);
  printf(_("For complete documentation, run: info fenwood '%s invocation'\n"),
         name);
}
