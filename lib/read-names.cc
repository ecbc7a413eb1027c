/*
 * Reads a link's target or a directory's names into one heap block that doubles until the content
 * fits. The link reader starts afresh with each larger block, while the directory reader extends
 * its block and keeps the names so far. Error paths save errno around free, which may change it.
 */
#include "read-names.h"

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "checked-alloc.h"
#include "descriptor.h"

char *read_link_target(const char *name, size_t size_hint) {
  // The hint only sets the first size, capped at 1025 bytes; a wrong one costs extra rounds.
  size_t size = size_hint < 1025 ? size_hint + 1 : 1025;
  for (;;) {
    char *buffer = static_cast<char *>(malloc(size));
    if (buffer == nullptr)
      return nullptr;
    ssize_t n = readlink(name, buffer, size);
    // ERANGE: some file systems say so for a target that did not fit.
    if (n < 0 && errno != ERANGE) {
      int saved_errno = errno;
      free(buffer);
      errno = saved_errno;
      return nullptr;
    }
    // readlink cuts a long target silently and adds no NUL, so a completely filled buffer counts
    // as too small.
    if (n >= 0 && static_cast<size_t>(n) < size) {
      buffer[n] = '\0';
      return buffer;
    }
    free(buffer);
    if (size <= 0x3FFFFFFF) {
      size *= 2;
    } else if (size < 2147483647) {
      size = 2147483647;
    } else {
      errno = ENOMEM;
      return nullptr;
    }
  }
}

char *read_directory_names(const char *name) {
  DirStream stream(open_dir_above_stdio(name));
  if (stream.dir == nullptr)
    return nullptr;
  size_t size = 512;
  size_t used = 0;
  char *names = static_cast<char *>(checked_alloc(size));
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    struct dirent *entry = readdir(stream.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        int saved_errno = errno;
        free(names);
        errno = saved_errno;
        return nullptr;
      }
      break;
    }
    const char *entry_name = entry->d_name;
    if (strcmp(entry_name, ".") == 0 || strcmp(entry_name, "..") == 0)
      continue;
    // With 500 bytes used of 512, a length of 12 already doubles the block.
    size_t length = strlen(entry_name) + 1;
    // One byte stays free for the empty name that ends the list.
    while (size - used <= length) {
      if (size > SIZE_MAX / 2)
        report_memory_exhausted();
      size *= 2;
      names = static_cast<char *>(checked_realloc(names, size));
    }
    memcpy(names + used, entry_name, length);
    used += length;
  }
  names[used] = '\0';
  if (closedir(stream.release()) != 0) {
    int saved_errno = errno;
    free(names);
    errno = saved_errno;
    return nullptr;
  }
  return names;
}
