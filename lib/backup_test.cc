#include "backup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "fault-child.h"
#include "frame.h"
#include "keyword.h"
#include "run-program.h"
#include "test-files.h"

namespace {

std::string backup_name(const std::string &file, BackupType type) {
  char *name = make_backup_name(file.c_str(), type);
  std::string result = name;
  free(name);
  return result;
}

const char *type_name(BackupType type) {
  switch (type) {
  case no_backups:
    return "none";
  case simple_backups:
    return "simple";
  case existing_backups:
    return "existing";
  case numbered_backups:
    return "numbered";
  }
  return "?";
}

// Restores the simple-backup suffix a test chose.
struct SuffixSetting {
  const char *saved = backup_suffix;
  explicit SuffixSetting(const char *suffix) { backup_suffix = suffix; }
  ~SuffixSetting() { backup_suffix = saved; }
};

std::string child_text_as_nobody(const std::function<std::string()> &work) {
  return child_text(work, true);
}

struct NumberingCase {
  std::vector<const char *> present; // names in the file's directory
  const char *numbered;              // the numbered backup name
  const char *existing;              // the backup name of existing_backups
};

const NumberingCase numbering_cases[] = {
    {{}, "file.~1~", "file~"},
    {{"file.~1~"}, "file.~2~", "file.~2~"},
    {{"file.~1~", "file.~2~"}, "file.~3~", "file.~3~"},
    {{"file.~2~"}, "file.~3~", "file.~3~"}, // gaps below are not filled
    {{"file.~9~"}, "file.~10~", "file.~10~"},
    {{"file.~99~", "file.~100~"}, "file.~101~", "file.~101~"},
    {{"file.~99~"}, "file.~100~", "file.~100~"},
    {{"file.~2~", "file.~10~", "file.~9~"}, "file.~11~", "file.~11~"},
    {{"file.~1~", "file.~2~", "file.~3~", "file.~4~", "file.~5~", "file.~6~",
      "file.~7~", "file.~8~", "file.~9~", "file.~10~", "file.~11~",
      "file.~12~"},
     "file.~13~",
     "file.~13~"},
    // Longer than the room the name starts with: it must grow.
    {{"file.~9999999~"}, "file.~10000000~", "file.~10000000~"},
    {{"file.~12345678~"}, "file.~12345679~", "file.~12345679~"},
    {{"file.~123456789012345678901234567899~"},
     "file.~123456789012345678901234567900~",
     "file.~123456789012345678901234567900~"},
    {{"file.~99999999999999999999~"},
     "file.~100000000000000000000~",
     "file.~100000000000000000000~"},
    // Look-alikes that are no numbered backups of this file.
    {{"file.~0~", "file.~01~", "file.~1a~", "file.~1~x", "file.~~", "file.~1",
      "file~", "file.1~", "file.~-1~"},
     "file.~1~",
     "file~"},
    {{"files.~5~", "fil.~5~", "xfile.~5~", "file.~5~.~6~"},
     "file.~1~",
     "file~"},
    {{"file.~0~", "file.~4~", "file.~04~"}, "file.~5~", "file.~5~"},
};

std::string describe(const NumberingCase &c) {
  std::string text = "present:";
  for (const char *name : c.present)
    text += std::string(" ") + name;
  return text;
}

} // namespace

TEST(MakeBackupName, NumbersOneAboveTheHighest) {
  for (const NumberingCase &c : numbering_cases) {
    ScratchDir dir;
    make_file(dir / "file");
    for (const char *name : c.present)
      make_file(dir / name);
    EXPECT_EQ(backup_name(dir / "file", numbered_backups), dir / c.numbered)
        << describe(c);
    EXPECT_EQ(backup_name(dir / "file", existing_backups), dir / c.existing)
        << describe(c);
    EXPECT_EQ(backup_name(dir / "file", simple_backups), dir / "file~")
        << describe(c);
  }
}

TEST(MakeBackupName, IgnoresLowerNumbersMetLater) {
  // The directory decides the order; with several files, some numbers
  // below the highest come after it.
  ScratchDir dir;
  const char *bases[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (const char *base : bases) {
    for (int i = 1; i <= 9; i++)
      make_file(dir / (std::string(base) + ".~" + std::to_string(i) + "~"));
    make_file(dir / (std::string(base) + ".~99~"));
    for (int i = 10; i <= 20; i++)
      make_file(dir / (std::string(base) + ".~" + std::to_string(i) + "~"));
  }
  for (const char *base : bases)
    EXPECT_EQ(backup_name(dir / base, numbered_backups),
              dir / (std::string(base) + ".~100~"))
        << base;
  for (const char *base : bases)
    ASSERT_EQ(unlink((dir / (std::string(base) + ".~99~")).c_str()), 0);
  for (const char *base : bases)
    EXPECT_EQ(backup_name(dir / base, existing_backups),
              dir / (std::string(base) + ".~21~"))
        << base;
}

TEST(MakeBackupName, CountsOnlyTheFilesOwnDirectory) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  make_file(dir / "file.~7~");
  make_file(dir / "sub/file.~3~");
  EXPECT_EQ(backup_name(dir / "sub/file", numbered_backups),
            dir / "sub/file.~4~");
  EXPECT_EQ(backup_name(dir / "sub//file", existing_backups),
            dir / "sub//file.~4~");
  EXPECT_EQ(backup_name(dir / "file", numbered_backups), dir / "file.~8~");
  // A trailing slash is not part of the numbered name.
  EXPECT_EQ(backup_name(dir / "file/", numbered_backups), dir / "file.~8~");
}

namespace {

// The name a fresh scan of the directory gives a backup of DIR/BASE of kind
// TYPE: one above the highest BASE.~N~ in DIR, read afresh; without any,
// BASE.~1~ (numbered) or BASE~ (existing).  Names here are short: no limit
// applies.
std::string scanned_name(const std::string &dir, const std::string &base,
                         BackupType type) {
  std::string highest;
  DIR *d = opendir(dir.c_str());
  while (const dirent *e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    std::string prefix = base + ".~";
    if (name.size() < prefix.size() + 2 ||
        name.compare(0, prefix.size(), prefix) != 0 || name.back() != '~')
      continue;
    std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - 1);
    if (digits[0] < '1' || digits[0] > '9' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (digits.size() > highest.size() ||
        (digits.size() == highest.size() && digits > highest))
      highest = digits;
  }
  if (d)
    closedir(d);
  if (highest.empty())
    return dir + "/" + base + (type == numbered_backups ? ".~1~" : "~");
  // One more, in decimal text.
  std::string next = highest;
  int i = static_cast<int>(next.size()) - 1;
  for (; i >= 0 && next[i] == '9'; i--)
    next[i] = '0';
  if (i < 0)
    next.insert(next.begin(), '1');
  else
    next[i]++;
  return dir + "/" + base + ".~" + next + "~";
}

// What happens in the directory between two backups of a run.
struct BackupStep {
  const char *base; // the file backed up
  BackupType type;
  const char *meanwhile; // made by another process before the backup, or null
  const char *removed;   // removed by another process before it, or null
  bool made = true;      // the run renames the file to the name given
};

struct RunCase {
  const char *what;
  std::vector<const char *> present; // before the run
  std::vector<BackupStep> steps;
};

const RunCase run_cases[] = {
    {"gaps",
     {"f.~1~", "f.~3~", "f.~7~"},
     {{"f", numbered_backups, nullptr, nullptr},
      {"f", existing_backups, nullptr, nullptr},
      {"f", numbered_backups, nullptr, nullptr}}},
    {"huge numbers",
     {"f.~99999999999999999998~", "g.~999~"},
     {{"f", existing_backups, nullptr, nullptr},
      {"f", numbered_backups, nullptr, nullptr},
      {"f", existing_backups, nullptr, nullptr},
      {"g", numbered_backups, nullptr, nullptr},
      {"g", numbered_backups, nullptr, nullptr}}},
    {"look-alikes",
     {"f.~0~", "f.~01~", "f.~1a~", "f.~1~x", "f.~~", "f~", "ff.~4~",
      "f.~4~.~5~", "xf.~9~", ".~3~"},
     {{"f", existing_backups, nullptr, nullptr},
      {"f", numbered_backups, nullptr, nullptr},
      {"f", existing_backups, nullptr, nullptr},
      {"ff", existing_backups, nullptr, nullptr},
      {"f.~4~", numbered_backups, nullptr, nullptr}}},
    {"another process adds f.~7~",
     {"f.~5~", "f.~6~"},
     {{"f", existing_backups, nullptr, nullptr},
      {"f", existing_backups, "f.~8~", nullptr},
      {"f", numbered_backups, nullptr, nullptr}}},
    {"another process adds the next number",
     {"f.~5~"},
     {{"f", numbered_backups, nullptr, nullptr},
      {"f", numbered_backups, "f.~7~", nullptr},
      {"f", numbered_backups, nullptr, nullptr}}},
    {"another process adds the first numbered backup",
     {"g.~2~"},
     {{"f", existing_backups, nullptr, nullptr},
      {"f", existing_backups, "f.~1~", nullptr},
      {"f", existing_backups, nullptr, nullptr}}},
    {"another process removes the highest",
     {"f.~1~", "f.~2~"},
     {{"f", numbered_backups, nullptr, nullptr},
      {"f", numbered_backups, nullptr, "f.~3~"},
      {"f", numbered_backups, nullptr, "f.~3~"}}},
    {"a backup that was not made after all",
     {"f.~4~"},
     {{"f", numbered_backups, nullptr, nullptr, false},
      {"f", numbered_backups, nullptr, nullptr},
      {"f", existing_backups, nullptr, nullptr}}},
    {"many names, one directory",
     {"a.~1~", "b.~9~", "c~"},
     {{"a", existing_backups, nullptr, nullptr},
      {"b", existing_backups, nullptr, nullptr},
      {"c", existing_backups, nullptr, nullptr},
      {"c", numbered_backups, nullptr, nullptr},
      {"c", existing_backups, nullptr, nullptr},
      {"a", numbered_backups, nullptr, nullptr},
      {"b", existing_backups, nullptr, nullptr}}},
};

} // namespace

TEST(MakeBackupName, ARunGivesTheNamesOfAFreshScan) {
  // One process, as one run of the program: what it learned of a directory
  // must give the names a fresh scan gives, whatever changed there.
  for (const RunCase &c : run_cases) {
    ScratchDir dir;
    for (const char *name : c.present)
      make_file(dir / name);
    int step = 0;
    for (const BackupStep &s : c.steps) {
      std::string label =
          std::string(c.what) + ", step " + std::to_string(++step);
      std::string file = dir / s.base;
      if (!exists(file))
        make_file(file);
      std::string change = s.meanwhile ? dir / s.meanwhile
                           : s.removed ? dir / s.removed
                                       : "";
      if (!change.empty()) {
        bool adding = s.meanwhile != nullptr;
        EXPECT_EQ(child_text([&] {
                    int r = adding
                                ? open(change.c_str(), O_WRONLY | O_CREAT, 0644)
                                : unlink(change.c_str());
                    return std::string(r < 0 ? "failed" : "done");
                  }),
                  "done")
            << label;
      }
      std::string expected = scanned_name(dir.path, s.base, s.type);
      EXPECT_EQ(backup_name(file, s.type), expected) << label;
      if (s.made) {
        ASSERT_EQ(rename(file.c_str(), expected.c_str()), 0) << label;
      }
    }
  }
}

TEST(MakeBackupName, ARunReadsADirectoryOnce) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  for (int i = 0; i < 50; i++)
    make_file(dir /
              ("f" + std::to_string(i) + ".~" + std::to_string(i + 1) + "~"));
  std::vector<std::string> opened;
  {
    FaultLog log(dir / "calls.log", "opendir");
    for (int i = 0; i < 50; i++) {
      std::string file = dir / ("f" + std::to_string(i));
      make_file(file);
      std::string name = backup_name(file, existing_backups);
      EXPECT_EQ(name, file + ".~" + std::to_string(i + 2) + "~");
      ASSERT_EQ(rename(file.c_str(), name.c_str()), 0);
      // Twice the same file: the second is one higher again.
      make_file(file);
      name = backup_name(file, numbered_backups);
      EXPECT_EQ(name, file + ".~" + std::to_string(i + 3) + "~");
      ASSERT_EQ(rename(file.c_str(), name.c_str()), 0);
    }
    opened = log.lines("opendir");
  }
  EXPECT_EQ(opened.size(), 1u);
}

TEST(MakeBackupName, ExistingWithoutNumbersIsTheSimpleName) {
  // With no numbered backup to follow, an existing-kind backup is the simple
  // one, whatever the name's trailing slashes; the numbered suffix tried
  // first must leave no trace.
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  SuffixSetting suffix(".old");
  for (std::string file :
       {dir / "sub/file/", dir / "sub/file//", dir / "missing/file/"}) {
    std::string simple = backup_name(file, simple_backups);
    EXPECT_EQ(simple, file + ".old") << file;
    EXPECT_EQ(backup_name(file, existing_backups), simple) << file;
  }
}

TEST(MakeBackupName, UsesTheChosenSuffix) {
  ScratchDir dir;
  SuffixSetting suffix(".orig-with-a-long-suffix");
  EXPECT_EQ(backup_name(dir / "file", simple_backups),
            dir / "file.orig-with-a-long-suffix");
  EXPECT_EQ(backup_name(dir / "file", existing_backups),
            dir / "file.orig-with-a-long-suffix");
  EXPECT_EQ(backup_name(dir / "file", numbered_backups), dir / "file.~1~");
  make_file(dir / "file.~1~");
  EXPECT_EQ(backup_name(dir / "file", existing_backups), dir / "file.~2~");
}

TEST(MakeBackupName, FallsBackWhenTheDirectoryCannotBeRead) {
  ScratchDir dir;
  EXPECT_EQ(backup_name(dir / "missing/file", numbered_backups),
            dir / "missing/file.~1~");
  EXPECT_EQ(backup_name(dir / "missing/file", existing_backups),
            dir / "missing/file~");

  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as the ordinary user 65534";
  // A directory that an ordinary user may search but not read.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  make_dir(dir / "hidden", 0311);
  make_file(dir / "hidden/file.~4~");
  std::string file = dir / "hidden/file";
  EXPECT_EQ(
      child_text_as_nobody([&] { return backup_name(file, numbered_backups); }),
      dir / "hidden/file.~1~");
  EXPECT_EQ(
      child_text_as_nobody([&] { return backup_name(file, existing_backups); }),
      dir / "hidden/file~");
  EXPECT_EQ(backup_name(file, numbered_backups), dir / "hidden/file.~5~");
}

// "file.~N~" for each N of NUMBERS.
std::vector<std::string> numbered_names(std::initializer_list<int> numbers) {
  std::vector<std::string> names;
  for (int n : numbers)
    names.push_back("file.~" + std::to_string(n) + "~");
  return names;
}

// A directory that cannot be listed: the numbered names are looked up one
// by one.  The chosen name is always free; backups above a gap are unseen.
// Whether numbered backups exist is then unknown: the existing kind makes
// the simple backup.
TEST(MakeBackupName, LooksNamesUpWhenTheDirectoryCannotBeListed) {
  RUN_UNDER_FAULT_INJECTOR();
  struct Case {
    std::vector<std::string> present;
    const char *numbered, *existing;
    const char *faults; // what keeps the directory from being listed
    size_t most_lookups;
  };
  const Case cases[] = {
      {{}, "file.~1~", "file~", "opendir:1+:EACCES", 1},
      {numbered_names({1}), "file.~2~", "file~", "opendir:1+:EACCES", 2},
      {numbered_names({1, 2}), "file.~3~", "file~", "opendir:1+:EMFILE", 4},
      {numbered_names({1, 2, 3, 4, 5, 6, 7, 8}), "file.~9~", "file~",
       "opendir:1+:EACCES", 8},
      {numbered_names({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), "file.~13~",
       "file~", "opendir:1+:EACCES", 8},
      {numbered_names({1, 2, 5}), "file.~3~", "file~", "opendir:1+:EACCES", 5},
      // Not seen without the listing: the oldest is not there to follow.
      {numbered_names({2}), "file.~1~", "file~", "opendir:1+:EACCES", 1},
      // Whatever holds the name, it is not replaced.
      {{"file.~1~/", "file.~2~@"}, "file.~3~", "file~", "opendir:1+:EACCES", 4},
      // A listing that breaks off may have missed the highest.
      {numbered_names({1, 2, 3}), "file.~4~", "file~", "readdir:1+:EIO", 4},
  };
  for (const Case &c : cases) {
    ScratchDir dir;
    make_file(dir / "file");
    std::string label = c.faults;
    for (const std::string &name : c.present) {
      label += " " + name;
      if (name.back() == '/')
        ASSERT_EQ(mkdir((dir / name).c_str(), 0755), 0);
      else if (name.back() == '@')
        ASSERT_EQ(
            symlink("nowhere", (dir / name.substr(0, name.size() - 1)).c_str()),
            0);
      else
        make_file(dir / name);
    }
    for (BackupType type : {numbered_backups, existing_backups}) {
      std::string name;
      size_t lookups;
      {
        FaultLog log(dir / "calls.log", "lstat");
        FaultRules rules(c.faults);
        name = backup_name(dir / "file", type);
        lookups = log.lines().size();
      }
      EXPECT_EQ(name,
                dir / (type == numbered_backups ? c.numbered : c.existing))
          << label << " " << type_name(type);
      EXPECT_EQ(lookups >= 1u, type == numbered_backups) << label;
      EXPECT_LE(lookups, c.most_lookups) << label << " " << type_name(type);
    }
  }
}

TEST(MakeBackupName, LookupsGrowWithTheLogarithmOfTheBackups) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  for (int i = 1; i <= 1000; i++)
    make_file(dir / ("file.~" + std::to_string(i) + "~"));
  FaultLog log(dir / "calls.log", "lstat");
  FaultRules rules("opendir:1+:EACCES");
  EXPECT_EQ(backup_name(dir / "file", numbered_backups), dir / "file.~1001~");
  EXPECT_LE(log.lines().size(), 20u); // 1 to 1024 doubled, then halved
}

TEST(MakeBackupName, LookedUpNameTooLongForTheDirectory) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  errno = 0;
  long limit = pathconf(dir.path.c_str(), _PC_NAME_MAX);
  if (limit != 255)
    GTEST_SKIP() << "the temporary directory's name limit is " << limit;
  // ".~9~" still fits after the base, ".~10~" does not.
  std::string base(251, 'z');
  for (int i = 1; i <= 9; i++)
    make_file(dir / (base + ".~" + std::to_string(i) + "~"));
  FaultRules rules("opendir:1+:EACCES");
  EXPECT_EQ(backup_name(dir / base, numbered_backups), dir / (base + "~"));
}

TEST(MakeBackupName, FailsWhenNoNameCanBeLookedUp) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  make_file(dir / "file.~1~");
  struct Case {
    const char *faults;
    int expected_errno;
  };
  const Case cases[] = {
      {"opendir:1+:EACCES;lstat:1:EIO", EIO},
      {"opendir:1+:EACCES;lstat:2:ENOMEM", ENOMEM},
      // Every number taken, up to the largest there is.
      {"opendir:1+:EACCES;lstat:1+:ret=0", EOVERFLOW},
  };
  for (const Case &c : cases) {
    // The existing kind needs no lookup there: it makes the simple backup.
    for (BackupType type : {numbered_backups}) {
      char *name;
      int saved_errno;
      {
        FaultRules rules(c.faults);
        errno = 0;
        name = make_backup_name((dir / "file").c_str(), type);
        saved_errno = errno;
      }
      EXPECT_EQ(name, nullptr) << c.faults << " " << (name ? name : "");
      EXPECT_EQ(saved_errno, c.expected_errno) << c.faults;
      free(name);
    }
  }
}

TEST(MakeBackupName, WorksWithRelativeNames) {
  ScratchDir dir;
  int saved_cwd = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(saved_cwd, 0);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  make_file("file.~5~");
  ASSERT_EQ(mkdir("d", 0755), 0);
  make_file("d/file.~2~");
  std::string plain = backup_name("file", numbered_backups);
  std::string inside = backup_name("d/file", existing_backups);
  EXPECT_EQ(fchdir(saved_cwd), 0);
  close(saved_cwd);
  EXPECT_EQ(plain, "file.~6~");
  EXPECT_EQ(inside, "d/file.~3~");
}

namespace {

struct LengthCase {
  size_t length;       // of the file's last component, all "a"
  const char *suffix;  // backup_suffix
  const char *present; // a name after the component, made beforehand
  BackupType type;
  size_t expected_length;   // of the component the backup name starts with
  const char *expected_end; // what follows it
};

// Against the common limit of 255 bytes.
const LengthCase length_cases[] = {
    {251, "~", nullptr, numbered_backups, 251, ".~1~"},
    {252, "~", nullptr, numbered_backups, 252, "~"},
    {254, "~", nullptr, numbered_backups, 254, "~"},
    {255, "~", nullptr, numbered_backups, 254, "~"},
    {255, "~", nullptr, existing_backups, 254, "~"},
    {254, "~", nullptr, simple_backups, 254, "~"},
    {255, "~", nullptr, simple_backups, 254, "~"},
    // The fixed "~" replaces a suffix of the program's choice.
    {250, ".orig", nullptr, simple_backups, 250, ".orig"},
    {251, ".orig", nullptr, simple_backups, 251, "~"},
    {251, ".orig", nullptr, existing_backups, 251, "~"},
    // A number that gains a digit is checked again.
    {250, "~", ".~9~", numbered_backups, 250, ".~10~"},
    {251, "~", ".~9~", numbered_backups, 251, "~"},
    {251, "~", ".~9~", existing_backups, 251, "~"},
    // One of the same length exists, so the next one fits too.
    {251, "~", ".~1~", numbered_backups, 251, ".~2~"},
};

} // namespace

TEST(MakeBackupName, FitsTheDirectorysNameLimit) {
  ScratchDir dir;
  long limit = pathconf(dir.path.c_str(), _PC_NAME_MAX);
  if (limit != 255)
    GTEST_SKIP() << "the temporary directory's name limit is " << limit
                 << ", not 255";
  for (const LengthCase &c : length_cases) {
    std::string label = std::to_string(c.length) + " " + c.suffix + " " +
                        (c.present ? c.present : "-") + " " + type_name(c.type);
    ScratchDir files;
    std::string base(c.length, 'a');
    if (c.present)
      make_file(files / (base + c.present));
    SuffixSetting suffix(c.suffix);
    EXPECT_EQ(backup_name(files / base, c.type),
              files / (std::string(c.length, 'a').substr(0, c.expected_length) +
                       c.expected_end))
        << label;
  }
  // A directory whose limit cannot be asked for has the common one.
  EXPECT_EQ(
      backup_name(dir / ("missing/" + std::string(252, 'b')), numbered_backups),
      dir / ("missing/" + std::string(252, 'b') + "~"));
  EXPECT_EQ(
      backup_name(dir / ("missing/" + std::string(251, 'b')), numbered_backups),
      dir / ("missing/" + std::string(251, 'b') + ".~1~"));
}

TEST(MakeBackupName, ScansWithoutTakingStandardInput) {
  ScratchDir dir;
  make_file(dir / "file.~3~");
  std::string path = dir.path;
  // Only standard input closed: the scan must not take descriptor 0.
  EXPECT_EQ(child_text([&] {
              close(STDIN_FILENO);
              std::string name = backup_name(path + "/file", numbered_backups);
              std::string text = name.substr(path.size());
              text += " stdin " +
                      std::to_string(fcntl(STDIN_FILENO, F_GETFD) == -1);
              return text;
            }),
            "/file.~4~ stdin 1");
}

namespace {

struct KeywordCase {
  const char *text;
  BackupType type;
};

const KeywordCase keyword_cases[] = {
    {"none", no_backups},
    {"off", no_backups},
    {"simple", simple_backups},
    {"never", simple_backups},
    {"existing", existing_backups},
    {"nil", existing_backups},
    {"numbered", numbered_backups},
    {"t", numbered_backups},
    // Abbreviations that only one type's keywords begin with.
    {"nu", numbered_backups},
    {"ne", simple_backups},
    {"no", no_backups},
    {"ni", existing_backups},
    {"o", no_backups},
    {"s", simple_backups},
    {"e", existing_backups},
    {"numb", numbered_backups},
    {"exist", existing_backups},
};

[[noreturn]] void exit_with_77() {
  exit(77);
}
void come_back() {}

const char valid_list[] = "Valid arguments are:\n"
                          "  - `none', `off'\n"
                          "  - `simple', `never'\n"
                          "  - `existing', `nil'\n"
                          "  - `numbered', `t'\n";

testing::Matcher<const std::string &> is_text(const std::string &text) {
  return testing::Matcher<const std::string &>(text);
}

// Sets the environment variable VERSION_CONTROL for one test.
struct VersionControlSetting {
  std::string saved;
  bool was_set;
  explicit VersionControlSetting(const char *value) {
    const char *old = getenv("VERSION_CONTROL");
    was_set = old != nullptr;
    if (old)
      saved = old;
    if (value)
      setenv("VERSION_CONTROL", value, 1);
    else
      unsetenv("VERSION_CONTROL");
  }
  ~VersionControlSetting() {
    if (was_set)
      setenv("VERSION_CONTROL", saved.c_str(), 1);
    else
      unsetenv("VERSION_CONTROL");
  }
};

} // namespace

TEST(BackupTypeFromText, AcceptsKeywordsAndAbbreviations) {
  for (const KeywordCase &c : keyword_cases)
    EXPECT_EQ(backup_type_from_text("backup type", c.text), c.type) << c.text;
  EXPECT_EQ(backup_type_from_text("backup type", ""), existing_backups);
  EXPECT_EQ(backup_type_from_text("backup type", nullptr), existing_backups);
}

TEST(BackupTypeFromText, ReportsBadTextsAndRunsTheHook) {
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        keyword_failure_hook = exit_with_77;
        (void)backup_type_from_text("backup type", "bogus");
      },
      testing::ExitedWithCode(77),
      is_text(std::string("prog: invalid argument `bogus' for `backup "
                          "type'\n") +
              valid_list));
  // none, never, nil and numbered begin with n and mean different types.
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        keyword_failure_hook = exit_with_77;
        (void)backup_type_from_text("backup type", "n");
      },
      testing::ExitedWithCode(77),
      is_text(std::string("prog: ambiguous argument `n' for `backup "
                          "type'\n") +
              valid_list));
  // The hook the programs start with: the usage hint and status 1.
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        invoked_name = "prog";
        (void)backup_type_from_text("backup type", "numbered-x");
      },
      testing::ExitedWithCode(1),
      is_text(std::string("prog: invalid argument `numbered-x' for `backup "
                          "type'\n") +
              valid_list + "Try `prog --help' for more information.\n"));
  // A hook that comes back leaves no type to return.
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        keyword_failure_hook = come_back;
        (void)backup_type_from_text("backup type", "x");
      },
      testing::KilledBySignal(SIGABRT),
      is_text(std::string("prog: invalid argument `x' for `backup type'\n") +
              valid_list));
}

TEST(ResolveBackupType, FallsBackToVersionControl) {
  {
    VersionControlSetting vc(nullptr);
    EXPECT_EQ(resolve_backup_type("backup type", nullptr), existing_backups);
    EXPECT_EQ(resolve_backup_type("backup type", ""), existing_backups);
    EXPECT_EQ(resolve_backup_type("backup type", "t"), numbered_backups);
  }
  {
    VersionControlSetting vc("");
    EXPECT_EQ(resolve_backup_type("backup type", nullptr), existing_backups);
  }
  {
    VersionControlSetting vc("never");
    EXPECT_EQ(resolve_backup_type("backup type", nullptr), simple_backups);
    EXPECT_EQ(resolve_backup_type("backup type", ""), simple_backups);
    // A text given wins over the environment.
    EXPECT_EQ(resolve_backup_type("backup type", "off"), no_backups);
  }
  {
    // Not even read when a text is given.
    VersionControlSetting vc("bogus");
    EXPECT_EQ(resolve_backup_type("backup type", "nu"), numbered_backups);
  }
}

TEST(ResolveBackupType, NamesTheEnvironmentVariableInErrors) {
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        keyword_failure_hook = exit_with_77;
        setenv("VERSION_CONTROL", "bogus", 1);
        (void)resolve_backup_type("backup type", nullptr);
      },
      testing::ExitedWithCode(77),
      is_text(std::string("prog: invalid argument `bogus' for "
                          "`$VERSION_CONTROL'\n") +
              valid_list));
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        keyword_failure_hook = exit_with_77;
        setenv("VERSION_CONTROL", "n", 1);
        (void)resolve_backup_type("backup type", "");
      },
      testing::ExitedWithCode(77),
      is_text(std::string("prog: ambiguous argument `n' for "
                          "`$VERSION_CONTROL'\n") +
              valid_list));
}

namespace {

struct SmallLimitCase {
  const char *rule; // the pathconf rule of the injector
  std::string base; // the file's last component
  BackupType type;
  const char *suffix;   // backup_suffix
  const char *present;  // a name made in the directory first, or null
  std::string expected; // the backup name's last component
  bool asked;           // whether the directory's limit was asked for
};

const SmallLimitCase small_limit_cases[] = {
    // 14 bytes or fewer fit everywhere: the limit is not asked for.
    {"ret=12", "abcdefghij", numbered_backups, "~", nullptr, "abcdefghij.~1~",
     false},
    {"ret=12", "abcdefghijkl", simple_backups, "~", nullptr, "abcdefghijkl~",
     false},
    {"ret=12", "abcdefghijklm", simple_backups, "~", nullptr, "abcdefghijklm~",
     false},
    {"ret=12", "abcdefghi", simple_backups, ".orig", nullptr, "abcdefghi.orig",
     false},
    {"ret=12", "abcdefghijk", existing_backups, "~", nullptr, "abcdefghijk~",
     false},
    // Longer ones are cut back to the file's component and "~".
    {"ret=12", "abcdefghijk", numbered_backups, "~", nullptr, "abcdefghijk~",
     true},
    {"ret=12", "abcdefghijkl", numbered_backups, "~", nullptr, "abcdefghijk~",
     true},
    {"ret=12", "abcdefghijklmn", simple_backups, "~", nullptr, "abcdefghijk~",
     true},
    {"ret=12", "abcdefghijklmn", numbered_backups, "~", nullptr, "abcdefghijk~",
     true},
    {"ret=12", "abcdefghij", simple_backups, ".orig", nullptr, "abcdefghij~",
     true},
    {"ret=20", "abcdefghijklmnop", numbered_backups, "~", nullptr,
     "abcdefghijklmnop.~1~", true},
    {"ret=20", "abcdefghijklmnopq", numbered_backups, "~", nullptr,
     "abcdefghijklmnopq~", true},
    // A trailing slash never puts the backup inside a directory.
    {"ret=16", "abcdefghijklm/", numbered_backups, "~", nullptr,
     "abcdefghijklm~", true},
    // A number of the same length exists, so the name is taken as fitting.
    {"ret=12", "abcdefghijk", numbered_backups, "~", "abcdefghijk.~1~",
     "abcdefghijk.~2~", false},
    // A number that gains a digit is checked.
    {"ret=12", "abcdefghi", numbered_backups, "~", "abcdefghi.~99~",
     "abcdefghi~", true},
    // No limit at all, and a limit that cannot be learnt (255 bytes).
    {"ret=-1", std::string(300, 'z'), numbered_backups, "~", nullptr,
     std::string(300, 'z') + ".~1~", true},
    {"EIO", std::string(252, 'z'), numbered_backups, "~", nullptr,
     std::string(252, 'z') + "~", true},
    {"EIO", std::string(251, 'z'), numbered_backups, "~", nullptr,
     std::string(251, 'z') + ".~1~", true},
};

} // namespace

TEST(MakeBackupName, FitsSmallNameLimits) {
  // No file system here has names this short: pathconf's answer comes from
  // the fault injector.
  RUN_UNDER_FAULT_INJECTOR();
  for (const SmallLimitCase &c : small_limit_cases) {
    ScratchDir dir;
    if (c.present)
      make_file(dir / c.present);
    std::string label = std::string(c.rule) + " " + c.base + " " +
                        type_name(c.type) + " " + c.suffix;
    SuffixSetting suffix(c.suffix);
    std::string name;
    std::vector<std::string> asked;
    {
      FaultLog log(dir / "calls.log", "pathconf");
      FaultRules rules(std::string("pathconf:1+:") + c.rule);
      name = backup_name(dir / c.base, c.type);
      asked = log.lines();
    }
    EXPECT_EQ(name, dir / c.expected) << label;
    if (c.asked) {
      ASSERT_EQ(asked.size(), 1u) << label;
      EXPECT_EQ(asked[0].rfind("pathconf path=" + dir.path + "/. -> ", 0), 0u)
          << label << ": " << asked[0];
    } else {
      EXPECT_EQ(asked.size(), 0u) << label;
    }
  }
}

TEST(MakeBackupName, AsksAboutTheDirectoryOfARelativeName) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  int saved_cwd = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(saved_cwd, 0);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  std::string inside, here, moved;
  std::vector<std::string> asked;
  {
    FaultLog log(dir / "calls.log", "pathconf");
    FaultRules rules("pathconf:1+:ret=16");
    inside = backup_name("sub/abcdefghijklmnop", numbered_backups);
    here = backup_name("abcdefghijklmnop", numbered_backups);
    // A suffix with a slash names another directory; what is too long for
    // it falls back to FILE's own directory.
    SuffixSetting suffix("/abcdefghijklmnopq");
    moved = backup_name("sub/x", simple_backups);
    asked = log.lines();
  }
  EXPECT_EQ(fchdir(saved_cwd), 0);
  close(saved_cwd);
  EXPECT_EQ(inside, "sub/abcdefghijklmno~");
  EXPECT_EQ(here, "abcdefghijklmno~");
  EXPECT_EQ(moved, "sub/x~");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "pathconf path=sub/. -> 16 injected");
  EXPECT_EQ(asked[1], "pathconf path=. -> 16 injected");
  EXPECT_EQ(asked[2], "pathconf path=sub/x/. -> 16 injected");
}
