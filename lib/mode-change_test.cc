#include "mode-change.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Octal text of a mode, for failure messages.
static std::string octal(mode_t mode) {
  char text[16];
  snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
  return text;
}

struct FromZeroCase {
  const char *text;
  mode_t file, dir;                 // the modes given to a file and a directory
  mode_t file_changed, dir_changed; // and the bits set explicitly in each
};

// Old mode 0 and umask value 0, as the installer applies every mode.
const FromZeroCase from_zero_cases[] = {
    {"755", 0755, 0755, 07777, 01777},
    {"0755", 0755, 0755, 07777, 01777},
    {"00000755", 0755, 0755, 07777, 01777}, // leading zeros are allowed
    {"0000000000000000000000000000000000000755", 0755, 0755, 07777, 01777},
    {"0", 0, 0, 07777, 01777},
    {"1", 01, 01, 07777, 01777},
    {"07777", 07777, 07777, 07777, 07777},
    {"7777", 07777, 07777, 07777, 07777},
    {"4755", 04755, 04755, 07777, 05777}, // names set-user-ID only
    {"2755", 02755, 02755, 07777, 03777},
    {"1755", 01755, 01755, 07777, 01777},
    {"g+w", 0020, 0020, 0020, 0020},
    {"a=rX", 0444, 0555, 07777, 01777}, // X adds execute only for a directory
    {"+X", 0, 0111, 0, 0111},
    {"a+X", 0, 0111, 0, 0111},
    {"u+x,a+X", 0111, 0111, 0111, 0111}, // some execute bit is already set
    {"u+s", 04000, 04000, 04000, 04000},
    {"g+s", 02000, 02000, 02000, 02000},
    {"o+s", 0, 0, 0, 0}, // other has no set-ID bit
    {"+s", 06000, 06000, 06000, 06000},
    {"u+t", 0, 0, 0, 0}, // user has no sticky bit
    {"o+t", 01000, 01000, 01000, 01000},
    {"+t", 01000, 01000, 01000, 01000},
    {"a+st", 07000, 07000, 07000, 07000},
    {"+rx-", 0555, 0555, 0555, 0555}, // an empty last action removes nothing
    {"-w", 0, 0, 0222, 0222},         // removing counts as setting
    {"u=", 0, 0, 04700, 0700},
    {"=", 0, 0, 07777, 01777},
    {"-", 0, 0, 0, 0},
    {"+x", 0111, 0111, 0111, 0111},
    {"a+x", 0111, 0111, 0111, 0111},
    {"uu+r", 0400, 0400, 0400, 0400},
    {"ugoa=rwxst", 07777, 07777, 07777, 07777},
    {"u+rwx,g=rx,o-w", 0750, 0750, 02772, 0772},
    {"u+r+w-r", 0200, 0200, 0600, 0600},
    {"a=r,u+w,o=", 0640, 0640, 07777, 01777},
    {"u=rw,g=u", 0660, 0660, 06770, 0770},
    {"u=rw,go=u+x", 0677, 0677, 07777, 01777},
    {"go=u+x", 0011, 0011, 03077, 01077}, // the copied user class is empty
    {"o=rwx,u=o", 0707, 0707, 05707, 01707},
    {"u=rwx,g=u-w", 0750, 0750, 06770, 0770},
    {"a=rw,u+x,g=u", 0776, 0776, 07777, 01777},
    {"=u+", 0, 0, 07777, 01777},
    {"u+r=", 0, 0, 04700, 0700},
};

TEST(CompileModeSpec, AppliesValidTextsFromZero) {
  for (const FromZeroCase &c : from_zero_cases) {
    ModeChange *m = compile_mode_spec(c.text);
    ASSERT_NE(m, nullptr) << c.text;
    mode_t changed = 01234;
    EXPECT_EQ(octal(apply_mode_change(0, false, 0, m, &changed)), octal(c.file))
        << c.text;
    EXPECT_EQ(octal(changed), octal(c.file_changed)) << c.text;
    changed = 01234;
    EXPECT_EQ(octal(apply_mode_change(0, true, 0, m, &changed)), octal(c.dir))
        << c.text;
    EXPECT_EQ(octal(changed), octal(c.dir_changed)) << c.text;
    // The changed-bits output is optional.
    EXPECT_EQ(octal(apply_mode_change(0, true, 0, m, nullptr)), octal(c.dir))
        << c.text;
    free(m);
  }
}

struct OldModeCase {
  const char *text;
  mode_t old_mode;
  bool is_directory;
  mode_t umask_value;
  mode_t mode, changed;
};

const OldModeCase old_mode_cases[] = {
    // A directory keeps set-user-ID and set-group-ID bits that a number
    // does not set.
    {"755", 02700, true, 0, 02755, 01777},
    {"755", 06000, true, 0, 06755, 01777},
    {"4755", 02000, true, 0, 06755, 05777},
    {"0755", 04000, true, 0, 04755, 01777},
    {"755", 02700, false, 0, 0755, 07777},
    {"0", 07777, false, 0, 0, 07777},
    {"0", 07777, true, 0, 06000, 01777},
    {"6000", 0777, true, 0, 06000, 07777},
    // Only the permission bits of the old mode count.
    {"u+x", S_IFREG | 0644, false, 0, 0744, 0100},
    {"755", S_IFDIR | 02700, true, 0, 02755, 01777},
    // '=' with who letters replaces only their bits.
    {"u=", 04755, false, 0, 0055, 04700},
    {"u=", 04755, true, 0, 04055, 0700}, // set-user-ID is not named
    {"a=", 06777, true, 0, 06000, 01777},
    {"a=", 04777, true, 0, 04000, 01777},
    {"a=s", 04777, true, 0, 06000, 07777},
    {"u+s", 02000, true, 0, 06000, 04000},
    {"g-s", 06755, true, 0, 04755, 02000},
    {"g-s", 06755, false, 0, 04755, 02000},
    // Copying a class.
    {"g=u", 0754, false, 0, 0774, 02070},
    {"g=u", 02754, false, 0, 0774, 02070},
    {"g=u", 02754, true, 0, 02774, 070},
    {"go=u+x", 0640, false, 0, 0677, 03077},
    {"o=g", 0750, false, 0, 0755, 01007},
    {"u=o", 0704, false, 0, 0404, 04700},
    {"a=g", 02725, true, 0, 02222, 01777},
    {"o+u", 0500, false, 0, 0505, 05},
    {"u-g", 0770, false, 0, 0070, 0700},
    {"u+r-g+w", 0070, false, 0, 0270, 0700}, // the copy ends the action
    // X depends on the mode so far.
    {"+X", 0644, false, 0, 0644, 0},
    {"+X", 0744, false, 0, 0755, 0111},
    {"a+X", 0010, false, 0, 0111, 0111},
    {"+X", 0644, true, 0, 0755, 0111},
    {"-X", 0755, false, 0, 0644, 0111},
    {"-X", 0644, false, 0, 0644, 0},
    {"a-x", 0755, false, 0, 0644, 0111},
    // The umask value limits only actions without who letters.
    {"+w", 0, false, 022, 0200, 0200},
    {"a+w", 0, false, 022, 0222, 0222},
    {"u+rw", 0, false, 0700, 0600, 0600},
    {"-w", 0666, false, 022, 0466, 0200},
    {"a-w", 0666, false, 022, 0444, 0222},
    {"=rw", 0777, false, 022, 0644, 07777},
    {"=rw", 02777, true, 022, 02644, 01777},
    {"+s", 0, false, 02000, 04000, 04000},
    {"+rX", 0100, false, 077, 0500, 0500},
    {"755", 0, false, 0777, 0755, 07777}, // a number names every class
};

TEST(ApplyModeChange, UsesOldModeAndUmask) {
  for (const OldModeCase &c : old_mode_cases) {
    std::string label = std::string(c.text) + " old " + octal(c.old_mode) +
                        (c.is_directory ? " dir" : " file") + " umask " +
                        octal(c.umask_value);
    ModeChange *m = compile_mode_spec(c.text);
    ASSERT_NE(m, nullptr) << label;
    mode_t changed = 01234;
    EXPECT_EQ(octal(apply_mode_change(c.old_mode, c.is_directory, c.umask_value,
                                      m, &changed)),
              octal(c.mode))
        << label;
    EXPECT_EQ(octal(changed), octal(c.changed)) << label;
    free(m);
  }
}

struct RecordCase {
  char op;
  ModeChangeKind kind;
  mode_t affected, value, mentioned;
};

// The compiled records are read by callers, not only by apply_mode_change.
TEST(CompileModeSpec, FillsRecordsInTextOrder) {
  struct {
    const char *text;
    std::vector<RecordCase> records; // before the end record
  } cases[] = {
      {"2755", {{'=', CHANGE_BITS, 07777, 02755, 03777}}},
      {"0", {{'=', CHANGE_BITS, 07777, 0, 01777}}},
      {"u+r,go=u-w",
       {{'+', CHANGE_BITS, 04700, 0444, 0400},
        {'=', CHANGE_COPY_CLASS, 03077, 0700, 0},
        {'-', CHANGE_BITS, 03077, 0222, 022}}},
      {"a=rX", {{'=', CHANGE_X_IF_ANY_EXEC, 07777, 0444, 0444}}},
      {"+t-s=",
       {{'+', CHANGE_BITS, 0, 01000, 01000},
        {'-', CHANGE_BITS, 0, 06000, 06000},
        {'=', CHANGE_BITS, 0, 0, 0}}},
      {"ua-Xx,o=g",
       {{'-', CHANGE_X_IF_ANY_EXEC, 07777, 0111, 0111},
        {'=', CHANGE_COPY_CLASS, 01007, 070, 0}}},
      {"g+o", {{'+', CHANGE_COPY_CLASS, 02070, 07, 0}}},
  };
  for (const auto &c : cases) {
    ModeChange *m = compile_mode_spec(c.text);
    ASSERT_NE(m, nullptr) << c.text;
    size_t i = 0;
    for (; i < c.records.size(); i++) {
      const RecordCase &want = c.records[i];
      SCOPED_TRACE(std::string(c.text) + " record " + std::to_string(i));
      ASSERT_NE(m[i].kind, CHANGE_END);
      EXPECT_EQ(m[i].op, want.op);
      EXPECT_EQ(m[i].kind, want.kind);
      EXPECT_EQ(octal(m[i].affected), octal(want.affected));
      EXPECT_EQ(octal(m[i].value), octal(want.value));
      EXPECT_EQ(octal(m[i].mentioned), octal(want.mentioned));
    }
    EXPECT_EQ(m[i].kind, CHANGE_END) << c.text;
    free(m);
  }
}

const char *const invalid_texts[] = {
    "",
    "8",
    "9",
    "0758",
    "75a",
    "755,",
    "755 ",
    "7-",
    "0x1ff",
    "010000",
    "17777",
    "077777",
    "100000000000", // 8 to the 11th: wraps to 0 in 32 bits if not stopped early
    "7777777777777777777777",
    "u",
    "ug",
    "a",
    "x",
    "r",
    ",",
    "u+r,",
    ",u+r",
    "u+r,,g+w",
    "u+r,g",
    "u+r ",
    " u+r",
    "U+r",
    "u+R",
    "+z",
    "-0",
    "g=ur", // a copy letter takes no permission letters
    "g=uo", // exactly one copy letter
    "u+ru",
    "o=u,",
    "+rx-,",
    "u+rg+w", // who letters start only a clause
};

TEST(CompileModeSpec, RejectsInvalidTexts) {
  for (const char *text : invalid_texts) {
    ModeChange *m = compile_mode_spec(text);
    EXPECT_EQ(m, nullptr) << '"' << text << '"';
    free(m);
  }
}
