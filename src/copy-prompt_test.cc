/*
 * Compares the whole string made by format_mode_string with the expected one for each file type,
 * the set-ID and sticky bits with and without execute, and a mode of no known type.
 */
#include "copy-prompt.h"

#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

TEST(CopySupport, FormatsModeStrings) {
  struct Case {
    mode_t mode;
    const char *text;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r-- "},  {S_IFDIR | 01777, "drwxrwxrwt "},
      {S_IFDIR | 01000, "d--------T "}, {S_IFREG | 04755, "-rwsr-xr-x "},
      {S_IFREG | 06644, "-rwSr-Sr-- "}, {S_IFREG | 02711, "-rwx--s--x "},
      {S_IFLNK | 0777, "lrwxrwxrwx "},  {S_IFIFO | 0600, "prw------- "},
      {S_IFSOCK | 0755, "srwxr-xr-x "}, {S_IFBLK | 0660, "brw-rw---- "},
      {S_IFCHR | 0620, "crw--w---- "},  {0, "?--------- "},
  };
  for (const Case &c : cases) {
    char buffer[12];
    // Filled with a letter so that an unwritten place or terminator shows.
    memset(buffer, 'x', sizeof buffer);
    format_mode_string(c.mode, buffer);
    EXPECT_STREQ(buffer, c.text) << std::oct << c.mode;
  }
}
