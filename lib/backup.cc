#include "backup.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checked-alloc.h"
#include "filename.h"
#include "keyword.h"
#include "savewd.h"

const char *backup_suffix = "~";

const char *const backup_keywords[] = {
    "none", "off",      "simple", "never", "existing",
    "nil",  "numbered", "t",      nullptr,
};
const BackupType backup_keyword_types[] = {
    no_backups,       no_backups,       simple_backups,   simple_backups,
    existing_backups, existing_backups, numbered_backups, numbered_backups,
};

BackupType resolve_backup_type(const char *context, const char *text) {
  if (text != nullptr && *text != '\0')
    return backup_type_from_text(context, text);
  return backup_type_from_text("$VERSION_CONTROL", getenv("VERSION_CONTROL"));
}

BackupType backup_type_from_text(const char *context, const char *text) {
  if (text == nullptr || *text == '\0')
    return existing_backups;
  ptrdiff_t i = match_keyword_or_die(
      context, text, backup_keywords, backup_keyword_types,
      sizeof backup_keyword_types[0], keyword_failure_hook);
  // The hook ends the program; one that comes back leaves no type to give.
  if (i < 0)
    abort();
  return backup_keyword_types[i];
}

DIR *open_dir_above_stdio(const char *name) {
  DIR *dir = opendir(name);
  if (dir == nullptr)
    return nullptr;
  int fd = dirfd(dir);
  if (fd < 0 || fd > STDERR_FILENO)
    return dir;
  DIR *result = nullptr;
  int new_fd = dup_above_stdio(fd);
  int saved_errno = errno;
  if (new_fd >= 0) {
    result = fdopendir(new_fd);
    saved_errno = errno;
    if (result == nullptr)
      close(new_fd);
  }
  closedir(dir);
  errno = saved_errno;
  return result;
}

// Reads the number of a numbered backup after "BASE.~" in TEXT: a digit 1
// to 9, more digits, "~" and the end.  Returns the digit count, 0 when
// TEXT is no such number.
static size_t backup_number_length(const char *text, bool *all_nines) {
  if (*text < '1' || *text > '9')
    return 0;
  size_t n = 0;
  bool nines = true;
  for (; text[n] >= '0' && text[n] <= '9'; n++)
    nines &= text[n] == '9';
  if (text[n] != '~' || text[n + 1] != '\0')
    return 0;
  *all_nines = nines;
  return n;
}

enum ScanOutcome {
  SCAN_NONE_FOUND,  // no numbered backup: the name still reads ".~1~"
  SCAN_SAME_LENGTH, // one above a backup whose number has as many digits
  SCAN_LONGER,      // one above a number of nines, so one digit more
  SCAN_PROBED,      // a free number found by looking names up
};

// Replaces the ".~1~" at *NAME + END with one above the highest numbered
// backup of BASE (BASE_LENGTH bytes at *NAME + END - BASE_LENGTH) in DIR.
// *NAME grows as needed; *SIZE is its allocated size.  *LISTED becomes
// false when reading DIR failed before its end: entries may be missing.
static ScanOutcome scan_numbered_backups(DIR *dir, char **name, size_t *size,
                                         size_t end, size_t base_length,
                                         bool *listed) {
  ScanOutcome outcome = SCAN_NONE_FOUND;
  size_t digits = 1;
  for (;;) {
    // readdir leaves errno alone at the end and sets it on failure.
    errno = 0;
    const dirent *entry = readdir(dir);
    if (entry == nullptr) {
      *listed = errno == 0;
      break;
    }
    if (entry->d_ino == 0)
      continue;
    const char *entry_name = entry->d_name;
    if (strlen(entry_name) < base_length + 4)
      continue;
    // The candidate's own ".~" follows the base in *NAME.
    if (memcmp(entry_name, *name + end - base_length, base_length + 2) != 0)
      continue;
    const char *number = entry_name + base_length + 2;
    bool all_nines;
    size_t n = backup_number_length(number, &all_nines);
    if (n == 0 || n < digits)
      continue;
    if (n == digits && memcmp(*name + end + 2, number, n) > 0)
      continue;

    digits = all_nines ? n + 1 : n;
    if (end + 3 + digits >= *size) {
      size_t wanted = end + 3 + digits;
      if (wanted > SIZE_MAX / 2)
        report_memory_exhausted();
      *size = 2 * wanted;
      *name = static_cast<char *>(checked_realloc(*name, *size));
    }
    char *p = *name + end;
    *p++ = '.';
    *p++ = '~';
    if (all_nines)
      *p++ = '0';
    memcpy(p, number, n);
    p += n;
    p[0] = '~';
    p[1] = '\0';
    // One more, in place; a leading "0" takes the carry out of the nines.
    char *digit = p - 1;
    while (*digit == '9')
      *digit-- = '0';
    ++*digit;
    outcome = all_nines ? SCAN_LONGER : SCAN_SAME_LENGTH;
  }
  return outcome;
}

// Writes ".~NUMBER~" and a terminating zero at *NAME + END; *NAME grows as
// needed, *SIZE being its allocated size.
static void put_backup_number(char **name, size_t *size, size_t end,
                              uintmax_t number) {
  char digits[3 * sizeof number];
  int length = snprintf(digits, sizeof digits, "%ju", number);
  size_t wanted = end + length + 4;
  if (wanted > *size) {
    *size = wanted;
    *name = static_cast<char *>(checked_realloc(*name, *size));
  }
  char *p = *name + end;
  memcpy(p, ".~", 2);
  memcpy(p + 2, digits, length);
  memcpy(p + 2 + length, "~", 2);
}

// Whether something has the name NAME: 1 or 0, or -1 with errno set when
// that cannot be told.
static int backup_name_taken(const char *name) {
  struct stat st;
  if (lstat(name, &st) == 0)
    return 1;
  // ENAMETOOLONG: nothing of that length can be there, and the length check
  // afterwards puts a name that fits in its place.
  return errno == ENOENT || errno == ENAMETOOLONG ? 0 : -1;
}

// For a directory that cannot be listed: finds a number N such that the
// name *NAME with ".~N~" at END is free and N - 1 is taken (or N is 1),
// looking up exact names only: the numbers double from 1 to the first free
// one, then the gap to the last taken one is halved, so that K backups in a
// row cost about 2 log2 K lookups.  Backups above a gap are not seen, but a
// name that is taken is never chosen.  Leaves the name with N and *OUTCOME
// SCAN_PROBED, or SCAN_NONE_FOUND when N is 1; false with errno set when a
// name cannot be looked up or every number is taken.
[[nodiscard]] static bool probe_numbered_backups(char **name, size_t *size,
                                                 size_t end,
                                                 ScanOutcome *outcome) {
  uintmax_t taken = 0; // the highest number known to be taken, 0 for none
  uintmax_t free_number = 1;
  for (;;) {
    put_backup_number(name, size, end, free_number);
    int r = backup_name_taken(*name);
    if (r < 0)
      return false;
    if (r == 0)
      break;
    taken = free_number;
    if (taken == UINTMAX_MAX) {
      errno = EOVERFLOW;
      return false;
    }
    free_number = taken > UINTMAX_MAX / 2 ? UINTMAX_MAX : 2 * taken;
  }
  *outcome = taken == 0 ? SCAN_NONE_FOUND : SCAN_PROBED;
  while (free_number - taken > 1) {
    uintmax_t middle = taken + (free_number - taken) / 2;
    put_backup_number(name, size, end, middle);
    int r = backup_name_taken(*name);
    if (r < 0)
      return false;
    if (r == 1)
      taken = middle;
    else
      free_number = middle;
  }
  put_backup_number(name, size, end, free_number);
  return true;
}

// Limits the last component of NAME (made from FILE) to what its directory
// allows; names of 14 bytes or less fit everywhere and are not checked.
static void fit_name_limit(char *name, const char *file) {
  char *base = last_name_component(name);
  size_t base_length = component_length(base);
  if (base_length <= 14)
    return;
  char saved[2] = {base[0], base[1]};
  base[0] = '.';
  base[1] = '\0';
  errno = 0;
  long limit = pathconf(name, _PC_NAME_MAX);
  int pathconf_errno = errno;
  base[0] = saved[0];
  base[1] = saved[1];
  if (limit < 0) {
    // No answer at all is taken as the common limit; -1 without errno is a
    // directory that sets none.
    if (pathconf_errno == 0)
      return;
    limit = 255;
  }
  if (base_length <= static_cast<size_t>(limit))
    return;
  // Too long with any suffix of ours: FILE's own last component, with room
  // left for the fixed "~".  Its trailing slashes are dropped, as from a
  // numbered name, lest the backup land inside a directory; it is found in
  // FILE itself, since a suffix holding a slash moves the last component.
  const char *file_base = last_name_component(file);
  char *cut = name + (file_base - file);
  size_t keep = component_length(file_base);
  if (keep >= static_cast<size_t>(limit))
    keep = limit > 0 ? limit - 1 : 0;
  memcpy(cut, file_base, keep);
  cut[keep] = '~';
  cut[keep + 1] = '\0';
}

char *make_backup_name(const char *file, BackupType type) {
  size_t file_length = strlen(file);
  size_t suffix_size = strlen(backup_suffix) + 1;
  size_t size = file_length + 1 + (suffix_size > 9 ? suffix_size : 9);
  char *name = static_cast<char *>(checked_alloc(size));
  memcpy(name, file, file_length + 1);

  if (type == simple_backups) {
    memcpy(name + file_length, backup_suffix, suffix_size);
    fit_name_limit(name, file);
    return name;
  }

  char *base = last_name_component(name);
  size_t base_offset = base - name;
  size_t base_length = component_length(base);
  size_t end = base_offset + base_length;
  char saved[2] = {base[0], base[1]};
  base[0] = '.';
  base[1] = '\0';
  DIR *dir = open_dir_above_stdio(name);
  base[0] = saved[0];
  base[1] = saved[1];
  memcpy(name + end, ".~1~", 5);

  ScanOutcome outcome = SCAN_NONE_FOUND;
  bool listed = false;
  if (dir != nullptr) {
    outcome =
        scan_numbered_backups(dir, &name, &size, end, base_length, &listed);
    closedir(dir);
  }
  // Without the whole listing, the number found may be taken (".~1~" by the
  // oldest backup): the names themselves are asked for.
  if (!listed && !probe_numbered_backups(&name, &size, end, &outcome)) {
    int saved_errno = errno;
    free(name);
    errno = saved_errno;
    return nullptr;
  }
  // A backup with a number of this length exists there, so the name fits.
  if (outcome == SCAN_SAME_LENGTH)
    return name;
  if (outcome == SCAN_NONE_FOUND && type == existing_backups) {
    // The simple name after all: FILE as given, trailing slashes too, which
    // the numbered suffix tried first wrote over.
    memcpy(name + end, file + end, file_length - end);
    memcpy(name + file_length, backup_suffix, suffix_size);
  }
  fit_name_limit(name, file);
  return name;
}
