#include "backup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "checked-alloc.h"
#include "filename.h"
#include "hash.h"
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

enum ScanOutcome {
  SCAN_NONE_FOUND,  // no numbered backup: the name still reads ".~1~"
  SCAN_SAME_LENGTH, // one above a backup whose number has as many digits
  SCAN_LONGER,      // one above a number of nines, so one digit more
  SCAN_PROBED,      // a free number found by looking names up
};

// The highest numbered backup of one name in a directory.
struct HighestBackup {
  char *base;   // the name, NUL-terminated
  char *digits; // its highest backup number, NUL-terminated, no leading 0
};

// What reading a directory told of its numbered backups, kept for the
// life of the process and brought up to date with every number handed out,
// so that a run backing up many files of one directory reads it once.
struct BackupDirectory {
  // Which directory: a directory removed and another made in its place may
  // have its inode number, but not its birth time (0 where none is kept).
  dev_t dev;
  ino_t ino;
  int64_t birth_sec;
  uint32_t birth_nsec;
  HashTable *highest; // HighestBackup items, by base
};

// The directories read so far, by identity.
static HashTable *backup_directories;

static size_t hash_highest(const void *item, size_t n) {
  return rotating_string_hash(static_cast<const HighestBackup *>(item)->base,
                              n);
}

static bool highest_equal(const void *probe, const void *item) {
  return strcmp(static_cast<const HighestBackup *>(probe)->base,
                static_cast<const HighestBackup *>(item)->base) == 0;
}

static size_t hash_directory(const void *item, size_t n) {
  const BackupDirectory *d = static_cast<const BackupDirectory *>(item);
  return (d->ino ^ d->dev * 31) % n;
}

static bool directory_equal(const void *probe, const void *item) {
  const BackupDirectory *a = static_cast<const BackupDirectory *>(probe);
  const BackupDirectory *b = static_cast<const BackupDirectory *>(item);
  return a->dev == b->dev && a->ino == b->ino && a->birth_sec == b->birth_sec &&
         a->birth_nsec == b->birth_nsec;
}

// The identity of the directory NAME (relative to DIR_FD, or DIR_FD itself
// when NAME is ""), in the key fields of *RECORD.  False with errno set.
static bool directory_identity(int dir_fd, const char *name,
                               BackupDirectory *record) {
  struct statx stx;
  int flags = *name == '\0' ? AT_EMPTY_PATH : 0;
  if (statx(dir_fd, name, flags, STATX_INO | STATX_BTIME, &stx) != 0)
    return false;
  record->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  record->ino = stx.stx_ino;
  bool born = stx.stx_mask & STATX_BTIME;
  record->birth_sec = born ? stx.stx_btime.tv_sec : 0;
  record->birth_nsec = born ? stx.stx_btime.tv_nsec : 0;
  record->highest = nullptr;
  return true;
}

static HashTable *checked_table(HashFunction hash, HashEqualFunction equal,
                                HashFreeFunction free_item) {
  HashTable *table = hash_table_create(0, nullptr, hash, equal, free_item);
  if (table == nullptr)
    report_memory_exhausted();
  return table;
}

static void free_highest(void *item) {
  HighestBackup *h = static_cast<HighestBackup *>(item);
  free(h->base);
  free(h->digits);
  free(h);
}

static void checked_add(HashTable *table, void *item) {
  if (hash_table_add(table, item) == nullptr)
    report_memory_exhausted();
}

// The record of the directory that IDENTITY names, or null when it was
// never read.
static BackupDirectory *known_directory(const BackupDirectory *identity) {
  if (backup_directories == nullptr)
    return nullptr;
  return static_cast<BackupDirectory *>(
      hash_table_find(backup_directories, identity));
}

// Whether the N digits at A make a greater number than those of B (both
// without leading zeros).
static bool number_greater(const char *a, size_t n, const char *b) {
  size_t m = strlen(b);
  return n != m ? n > m : memcmp(a, b, n) > 0;
}

// Makes DIGITS (N bytes) the highest number of BASE in RECORD, unless a
// higher one is known.
static void note_number(BackupDirectory *record, const char *base,
                        const char *digits, size_t n) {
  HighestBackup probe = {const_cast<char *>(base), nullptr};
  HighestBackup *known =
      static_cast<HighestBackup *>(hash_table_find(record->highest, &probe));
  if (known != nullptr && !number_greater(digits, n, known->digits))
    return;
  char *copy = static_cast<char *>(checked_alloc(n + 1));
  memcpy(copy, digits, n);
  copy[n] = '\0';
  if (known != nullptr) {
    free(known->digits);
    known->digits = copy;
    return;
  }
  HighestBackup *item =
      static_cast<HighestBackup *>(checked_alloc(sizeof(HighestBackup)));
  item->base = checked_strdup(base);
  item->digits = copy;
  checked_add(record->highest, item);
}

// If NAME is BASE ".~" NUMBER "~", a numbered backup of BASE, notes it in
// RECORD.  The number is the digits before the last "~", the first not 0,
// right after ".~"; whatever precedes is the base.
static void note_entry(BackupDirectory *record, char *name) {
  size_t length = strlen(name);
  if (length < 4 || name[length - 1] != '~')
    return;
  size_t first = length - 1;
  while (first > 0 && name[first - 1] >= '0' && name[first - 1] <= '9')
    first--;
  if (first == length - 1 || name[first] == '0' || first < 2 ||
      name[first - 1] != '~' || name[first - 2] != '.')
    return;
  // The base ends where ".~" begins; the entry is put back as it was.
  name[first - 2] = '\0';
  note_number(record, name, name + first, length - 1 - first);
  name[first - 2] = '.';
}

// The record of the directory that IDENTITY names, made empty when new.
static BackupDirectory *directory_record(const BackupDirectory *identity) {
  if (backup_directories == nullptr)
    backup_directories =
        checked_table(hash_directory, directory_equal, nullptr);
  BackupDirectory *record = known_directory(identity);
  if (record == nullptr) {
    record =
        static_cast<BackupDirectory *>(checked_alloc(sizeof(BackupDirectory)));
    *record = *identity;
    checked_add(backup_directories, record);
  }
  return record;
}

// Fills RECORD, which holds nothing yet, with the numbered backups among
// DIR's entries.  False when reading DIR failed before its end: entries may
// be missing.  The records are read with getdents64 from DIR's descriptor
// into a buffer of this frame and walked in place: readdir's call and copy
// of each record cost more than the check of its name.
static bool read_backup_entries(DIR *dir, BackupDirectory *record) {
  record->highest = checked_table(hash_highest, highest_equal, free_highest);
  int fd = dirfd(dir);
  alignas(dirent64) char buffer[32768];
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n <= 0)
      return n == 0;
    for (ssize_t at = 0; at < n;) {
      auto *entry = reinterpret_cast<dirent64 *>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_ino != 0)
        note_entry(record, entry->d_name);
    }
  }
}

// Keeps the complete reading READ as what is known of the directory that
// IDENTITY names, in place of any older one.  Returns the kept record.
static BackupDirectory *keep_reading(const BackupDirectory *identity,
                                     BackupDirectory *read) {
  BackupDirectory *record = directory_record(identity);
  if (record->highest != nullptr)
    hash_table_destroy(record->highest); // what an older reading found
  record->highest = read->highest;
  read->highest = nullptr;
  return record;
}

// Writes ".~" DIGITS "~" at *NAME + END, one more than DIGITS when ADD_ONE;
// *NAME grows as needed, *SIZE being its allocated size.  Returns whether
// the number gained a digit.
static bool write_number(char **name, size_t *size, size_t end,
                         const char *digits, bool add_one) {
  size_t n = strlen(digits);
  bool all_nines = true;
  for (size_t i = 0; i < n; i++)
    all_nines &= digits[i] == '9';
  bool longer = add_one && all_nines;
  size_t wanted = end + 3 + n + longer;
  if (wanted >= *size) {
    if (wanted > SIZE_MAX / 2)
      report_memory_exhausted();
    *size = 2 * wanted;
    *name = static_cast<char *>(checked_realloc(*name, *size));
  }
  char *p = *name + end;
  *p++ = '.';
  *p++ = '~';
  if (longer)
    *p++ = '0';
  memcpy(p, digits, n);
  p += n;
  p[0] = '~';
  p[1] = '\0';
  if (add_one) {
    // One more, in place; a leading "0" takes the carry out of the nines.
    char *digit = p - 1;
    while (*digit == '9')
      *digit-- = '0';
    ++*digit;
  }
  return longer;
}

// The highest number RECORD knows for the BASE_LENGTH bytes before
// *NAME + END, or null.
static const char *highest_number(const BackupDirectory *record, char *name,
                                  size_t end, size_t base_length) {
  char saved = name[end];
  name[end] = '\0';
  HighestBackup probe = {name + end - base_length, nullptr};
  const HighestBackup *known = static_cast<const HighestBackup *>(
      hash_table_find(record->highest, &probe));
  name[end] = saved;
  return known ? known->digits : nullptr;
}

// Replaces the ".~1~" at *NAME + END with one above the highest numbered
// backup that RECORD knows of the base before it (BASE_LENGTH bytes).
static ScanOutcome next_backup_number(const BackupDirectory *record,
                                      char **name, size_t *size, size_t end,
                                      size_t base_length) {
  const char *highest = highest_number(record, *name, end, base_length);
  if (highest == nullptr)
    return SCAN_NONE_FOUND;
  return write_number(name, size, end, highest, true) ? SCAN_LONGER
                                                      : SCAN_SAME_LENGTH;
}

// lstat of NAME in DIR_FD.
static int status_at(int dir_fd, const char *name, struct stat *st) {
  return dir_fd == AT_FDCWD ? lstat(name, st)
                            : fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW);
}

// Whether RECORD still tells the truth about the backups of *NAME in
// DIR_FD: the highest number it knows is there and the next one is free
// (or, knowing none, that the first is free).  Leaves ".~1~" at *NAME +
// END.
static bool record_holds(int dir_fd, const BackupDirectory *record, char **name,
                         size_t *size, size_t end, size_t base_length) {
  struct stat st;
  const char *highest = highest_number(record, *name, end, base_length);
  bool holds = true;
  if (highest != nullptr) {
    (void)write_number(name, size, end, highest, false);
    holds = status_at(dir_fd, *name, &st) == 0;
    if (holds)
      (void)write_number(name, size, end, highest, true);
  }
  // Any answer but "no such file" (a name taken, a directory that cannot
  // be searched) leaves the decision to a fresh reading.
  holds = holds && status_at(dir_fd, *name, &st) != 0 && errno == ENOENT;
  memcpy(*name + end, ".~1~", 5);
  return holds;
}

// Notes in RECORD the numbered backup about to be made under *NAME, whose
// number ends before *NAME + END + the number's length.
static void note_handed_out(BackupDirectory *record, char *name, size_t end,
                            size_t base_length) {
  const char *digits = name + end + 2;
  size_t n = strlen(digits) - 1; // less the closing "~"
  char saved = name[end];
  name[end] = '\0';
  note_number(record, name + end - base_length, digits, n);
  name[end] = saved;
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

// Whether something has the name NAME in DIR_FD: 1 or 0, or -1 with errno
// set when that cannot be told.
static int backup_name_taken(int dir_fd, const char *name) {
  struct stat st;
  if ((dir_fd == AT_FDCWD
           ? lstat(name, &st)
           : fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW)) == 0)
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
[[nodiscard]] static bool probe_numbered_backups(int dir_fd, char **name,
                                                 size_t *size, size_t end,
                                                 ScanOutcome *outcome) {
  uintmax_t taken = 0; // the highest number known to be taken, 0 for none
  uintmax_t free_number = 1;
  for (;;) {
    put_backup_number(name, size, end, free_number);
    int r = backup_name_taken(dir_fd, *name);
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
    int r = backup_name_taken(dir_fd, *name);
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

// The limit of names of the directory NAME in DIR_FD, as pathconf says.
static long name_limit(int dir_fd, const char *name) {
  if (dir_fd == AT_FDCWD)
    return pathconf(name, _PC_NAME_MAX);
  int fd = openat(dir_fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  long limit = fpathconf(fd, _PC_NAME_MAX);
  close_keeping_errno(fd);
  return limit;
}

// Limits the last component of NAME (made from FILE) to what its directory
// in DIR_FD allows; names of 14 bytes or less fit everywhere and are not
// checked.
static void fit_name_limit(int dir_fd, char *name, const char *file) {
  char *base = last_name_component(name);
  size_t base_length = component_length(base);
  if (base_length <= 14)
    return;
  char saved[2] = {base[0], base[1]};
  base[0] = '.';
  base[1] = '\0';
  errno = 0;
  long limit = name_limit(dir_fd, name);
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

// opendir of the directory NAME in DIR_FD, its descriptor above the
// standard streams; null with errno set.
static DIR *open_dir_at(int dir_fd, const char *name) {
  int fd = move_fd_above_stdio(
      openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0)
    return nullptr;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr)
    close_keeping_errno(fd);
  return dir;
}

// Both helpers below name the directory of *NAME by putting "." in place of
// its last component at BASE_OFFSET, then put back the component's first
// bytes SAVED and the first numbered suffix at END.

// The record kept of *NAME's directory, while what was learned of it holds
// (*NAME may grow); null otherwise.
static BackupDirectory *still_known(int dir_fd, char **name, size_t *size,
                                    size_t base_offset, const char saved[2],
                                    size_t end, size_t base_length) {
  char *base = *name + base_offset;
  base[0] = '.';
  base[1] = '\0';
  // Until a directory has been listed there is no record to find, and the
  // first file of a run (every file of a process per file) asks nothing.
  BackupDirectory identity;
  BackupDirectory *record = backup_directories != nullptr &&
                                    directory_identity(dir_fd, *name, &identity)
                                ? known_directory(&identity)
                                : nullptr;
  base[0] = saved[0];
  base[1] = saved[1];
  memcpy(*name + end, ".~1~", 5);
  if (record != nullptr &&
      !record_holds(dir_fd, record, name, size, end, base_length))
    record = nullptr;
  return record;
}

// Lists NAME's directory into *READ and sets *LISTED when the listing is
// whole; the record to scan, or null when the directory cannot be opened.  A
// reading that cannot be kept (the directory's identity unknown, or the
// listing incomplete) is *READ itself and serves this name alone.
static BackupDirectory *list_directory(int dir_fd, char *name,
                                       size_t base_offset, const char saved[2],
                                       size_t end, BackupDirectory *read,
                                       bool *listed) {
  char *base = name + base_offset;
  base[0] = '.';
  base[1] = '\0';
  DirStream dir(dir_fd == AT_FDCWD ? open_dir_above_stdio(name)
                                   : open_dir_at(dir_fd, name));
  base[0] = saved[0];
  base[1] = saved[1];
  memcpy(name + end, ".~1~", 5);
  if (dir.dir == nullptr)
    return nullptr;
  *listed = read_backup_entries(dir.dir, read);
  BackupDirectory identity;
  return *listed && directory_identity(dirfd(dir.dir), "", &identity)
             ? keep_reading(&identity, read)
             : read;
}

char *make_backup_name(const char *file, BackupType type) {
  return make_backup_name_at(AT_FDCWD, file, type);
}

char *make_backup_name_at(int dir_fd, const char *file, BackupType type) {
  size_t file_length = strlen(file);
  size_t suffix_size = strlen(backup_suffix) + 1;
  size_t size = file_length + 1 + (suffix_size > 9 ? suffix_size : 9);
  char *name = static_cast<char *>(checked_alloc(size));
  memcpy(name, file, file_length + 1);

  if (type == simple_backups) {
    memcpy(name + file_length, backup_suffix, suffix_size);
    fit_name_limit(dir_fd, name, file);
    return name;
  }

  char *base = last_name_component(name);
  size_t base_offset = base - name;
  size_t base_length = component_length(base);
  size_t end = base_offset + base_length;
  const char saved[2] = {base[0], base[1]};
  // A directory read before is not read again while what was learned of it
  // holds.
  BackupDirectory *record =
      still_known(dir_fd, &name, &size, base_offset, saved, end, base_length);
  BackupDirectory read = {};
  bool listed = record != nullptr; // what was learned still holds
  if (record == nullptr)
    record =
        list_directory(dir_fd, name, base_offset, saved, end, &read, &listed);

  ScanOutcome outcome = SCAN_NONE_FOUND;
  if (listed) {
    outcome = next_backup_number(record, &name, &size, end, base_length);
    // The backup about to be made under this name is known from now on.
    if (outcome != SCAN_NONE_FOUND || type == numbered_backups)
      note_handed_out(record, name, end, base_length);
  }
  if (read.highest != nullptr)
    hash_table_destroy(read.highest);
  // Without the whole listing, the number found may be taken (".~1~" by the
  // oldest backup): the names themselves are asked for.  An existing-kind
  // backup is then the simple one: whether numbered ones exist is unknown.
  if (!listed && type == numbered_backups &&
      !probe_numbered_backups(dir_fd, &name, &size, end, &outcome)) {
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
  fit_name_limit(dir_fd, name, file);
  return name;
}
