#include "copy-identity.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hash.h"
#include "scratch-dir.h"
#include "test-files.h"

namespace {

std::string text_or_null(const char *text) {
  return text != nullptr ? text : "(null)";
}

// Each test gets a fresh map, destroyed with its entries afterwards.
class CopiedInodes : public testing::Test {
protected:
  HashTable *copied_inodes = nullptr;
  void SetUp() override { copied_inodes = copied_inodes_create(); }
  void TearDown() override { hash_table_destroy(copied_inodes); }
};

} // namespace

TEST_F(CopiedInodes, KeepsTheFirstNameOfEachSource) {
  ASSERT_NE(copied_inodes, nullptr);
  EXPECT_EQ(copied_inodes->bucket_count, 131u);

  // Two names of one file, as a copy of hard-linked sources meets them.
  ScratchDir dir;
  make_file(dir / "a");
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  make_file(dir / "c");
  struct stat a = link_status(dir / "a"), b = link_status(dir / "b"),
              c = link_status(dir / "c");

  EXPECT_EQ(remember_copied(copied_inodes, "dest/a", a.st_ino, a.st_dev),
            nullptr);
  EXPECT_EQ(text_or_null(
                remember_copied(copied_inodes, "dest/b", b.st_ino, b.st_dev)),
            "dest/a");
  EXPECT_EQ(text_or_null(lookup_copied(copied_inodes, a.st_ino, a.st_dev)),
            "dest/a");
  EXPECT_EQ(lookup_copied(copied_inodes, c.st_ino, c.st_dev), nullptr);
  EXPECT_EQ(remember_copied(copied_inodes, "dest/c", c.st_ino, c.st_dev),
            nullptr);
  EXPECT_EQ(text_or_null(lookup_copied(copied_inodes, c.st_ino, c.st_dev)),
            "dest/c");

  // The same inode number on another device is another file.
  EXPECT_EQ(lookup_copied(copied_inodes, a.st_ino, a.st_dev + 1), nullptr);
  EXPECT_EQ(remember_copied(copied_inodes, "other", a.st_ino, a.st_dev + 1),
            nullptr);
  EXPECT_EQ(text_or_null(lookup_copied(copied_inodes, a.st_ino, a.st_dev)),
            "dest/a");
  EXPECT_EQ(copied_inodes->entry_count, 3u);
}

TEST_F(CopiedInodes, ForgetsOnlyWhatWasRecorded) {
  forget_copied(copied_inodes, 12345, 6); // never recorded
  EXPECT_EQ(copied_inodes->entry_count, 0u);
  EXPECT_EQ(remember_copied(copied_inodes, "x", 12345, 6), nullptr);
  EXPECT_EQ(remember_copied(copied_inodes, "y", 12346, 6), nullptr);
  forget_copied(copied_inodes, 12345, 7);
  EXPECT_EQ(text_or_null(lookup_copied(copied_inodes, 12345, 6)), "x");
  forget_copied(copied_inodes, 12345, 6);
  EXPECT_EQ(lookup_copied(copied_inodes, 12345, 6), nullptr);
  EXPECT_EQ(text_or_null(lookup_copied(copied_inodes, 12346, 6)), "y");
  forget_copied(copied_inodes, 12345, 6);
  EXPECT_EQ(copied_inodes->entry_count, 1u);
  // Once forgotten, the source may be recorded afresh.
  EXPECT_EQ(remember_copied(copied_inodes, "z", 12345, 6), nullptr);
  EXPECT_EQ(text_or_null(lookup_copied(copied_inodes, 12345, 6)), "z");
}

TEST_F(CopiedInodes, FindsEveryEntryAfterGrowing) {
  // Inodes far apart and sharing low bits, so buckets collide.
  for (uint64_t i = 0; i < 1000; i++) {
    std::string name = "dest" + std::to_string(i);
    ASSERT_EQ(
        remember_copied(copied_inodes, name.c_str(), i * 131 + (i << 40), 1),
        nullptr)
        << i;
  }
  EXPECT_GT(copied_inodes->bucket_count, 131u);
  for (uint64_t i = 0; i < 1000; i++)
    EXPECT_EQ(
        text_or_null(lookup_copied(copied_inodes, i * 131 + (i << 40), 1)),
        "dest" + std::to_string(i))
        << i;
  for (uint64_t i = 0; i < 1000; i += 2)
    forget_copied(copied_inodes, i * 131 + (i << 40), 1);
  EXPECT_EQ(copied_inodes->entry_count, 500u);
  EXPECT_EQ(lookup_copied(copied_inodes, 2 * 131 + (uint64_t{2} << 40), 1),
            nullptr);
  EXPECT_EQ(text_or_null(
                lookup_copied(copied_inodes, 3 * 131 + (uint64_t{3} << 40), 1)),
            "dest3");
}

// The name of the hash function HASH, for the messages of a failed case.
static const char *hash_name(HashFunction hash) {
  return hash == hash_name_identity ? "hash_name_identity"
                                    : "hash_identity_only";
}

// Makes in DIR one file under three names, d/x, d/y and other/x, beside the
// directory d/sub and the link alias to d.
static void make_names_of_one_file(const ScratchDir &dir) {
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "other").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", (dir / "alias").c_str()), 0);
  make_file(dir / "d/x");
  ASSERT_EQ(link((dir / "d/x").c_str(), (dir / "d/y").c_str()), 0);
  ASSERT_EQ(link((dir / "d/x").c_str(), (dir / "other/x").c_str()), 0);
}

TEST(NameSet, WithoutASetNothingIsFound) {
  ScratchDir dir;
  make_file(dir / "x");
  struct stat st = link_status(dir / "x");
  name_set_add(nullptr, (dir / "x").c_str(), &st);
  EXPECT_FALSE(name_set_contains(nullptr, (dir / "x").c_str(), &st));
}

TEST(NameSet, FindsAnEntryUnderAnyNameOfItsDirectory) {
  for (auto hash : {hash_name_identity, hash_identity_only}) {
    const char *which = hash_name(hash);
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(make_names_of_one_file(dir));
    struct stat x = link_status(dir / "d/x");

    HashTable *set = name_set_create(hash);
    ASSERT_NE(set, nullptr) << which;
    EXPECT_EQ(set->bucket_count, 79u) << which;
    name_set_add(set, (dir / "d/x").c_str(), &x);
    name_set_add(set, (dir / "d/x").c_str(), &x);
    name_set_add(set, (dir / "d/./x").c_str(), &x);
    EXPECT_EQ(set->entry_count, 1u) << which;

    for (const char *name :
         {"d/x", "d/./x", "alias/x", "d/sub/../x", "d//x", "./d/x"})
      EXPECT_TRUE(name_set_contains(set, (dir / name).c_str(), &x))
          << which << " " << name;
    // Other entries of the same file, and the same name with another
    // identity, are not found.
    for (const char *name : {"d/y", "other/x", "d/sub/x"})
      EXPECT_FALSE(name_set_contains(set, (dir / name).c_str(), &x))
          << which << " " << name;
    struct stat changed = x;
    changed.st_ino++;
    EXPECT_FALSE(name_set_contains(set, (dir / "d/x").c_str(), &changed))
        << which;
    changed = x;
    changed.st_dev++;
    EXPECT_FALSE(name_set_contains(set, (dir / "d/x").c_str(), &changed))
        << which;

    // A hard link is an entry of its own.
    name_set_add(set, (dir / "d/y").c_str(), &x);
    EXPECT_EQ(set->entry_count, 2u) << which;
    EXPECT_TRUE(name_set_contains(set, (dir / "d/y").c_str(), &x)) << which;
    hash_table_destroy(set);
  }
}

// A set made for a number of entries holds them without growing, and finds
// each after many that share neither a directory nor a component.
TEST(NameSet, ASetSizedForItsEntriesNeverGrows) {
  const unsigned count = 20000;
  HashTable *set = name_set_create_for(hash_name_identity, count);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->buckets, nullptr); // nothing until the first entry
  size_t buckets = set->bucket_count;
  EXPECT_GE(buckets, count * 5 / 4);
  // The names of one directory; their files need not exist, only the
  // directory, which equal entries are told apart by.
  ScratchDir dir;
  std::vector<std::string> names;
  for (unsigned i = 0; i < count; i++)
    names.push_back(dir / ("f" + std::to_string(i)));
  struct stat st = {};
  st.st_dev = 3;
  for (unsigned i = 0; i < count; i++) {
    st.st_ino = 1000 + i; // files made one after another
    name_set_add(set, names[i].c_str(), &st);
  }
  EXPECT_EQ(set->entry_count, count);
  EXPECT_EQ(set->bucket_count, buckets);
  // Consecutive inodes with consecutive names spread over the buckets.
  EXPECT_GT(set->used_bucket_count, count / 2);
  for (unsigned i = 0; i < count; i++) {
    st.st_ino = 1000 + i;
    ASSERT_TRUE(name_set_contains(set, names[i].c_str(), &st)) << i;
    st.st_ino = 1000 + (i + 1) % count;
    ASSERT_FALSE(name_set_contains(set, names[i].c_str(), &st)) << i;
  }
  hash_table_destroy(set);

  // The standard size at the least.
  set = name_set_create_for(hash_identity_only, 1);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->bucket_count, 79u);
  hash_table_destroy(set);
}

TEST(NamesSameEntry, ComparesLastComponentsAndParents) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "e").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", (dir / "alias").c_str()), 0);
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"d/x", "d/x", true},   {"d/x", "d/./x", true}, {"d/x", "alias/x", true},
      {"d/x/", "d/x", true},  {"d/x", "e/x", false},  {"d/x", "d/y", false},
      {"d/x", "d/xx", false}, {"d/xy", "d/x", false},
  };
  // The entries need not exist; only their directories are examined.
  for (const Case &c : cases)
    EXPECT_EQ(names_same_entry((dir / c.a).c_str(), (dir / c.b).c_str()),
              c.same)
        << c.a << " " << c.b;
  // Relative names are taken from the working directory.
  EXPECT_TRUE(names_same_entry("x", "./x"));
  EXPECT_FALSE(names_same_entry("x", "../x"));
}

TEST(NamesSameEntry, EndsWhenAParentCannotBeExamined) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  std::string missing = dir / "missing";
  std::string x = dir / "d/x", gone = dir / "missing/x";
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        (void)names_same_entry(x.c_str(), gone.c_str());
      },
      testing::ExitedWithCode(1),
      testing::Matcher<const std::string &>("prog: " + missing +
                                            ": No such file or directory\n"));
  // Names with different last components are told apart without looking.
  EXPECT_FALSE(names_same_entry(x.c_str(), (dir / "missing/y").c_str()));

  // Through a set: an entry of the same identity must be compared.
  make_file(x);
  struct stat st = link_status(x);
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        HashTable *set = name_set_create(hash_identity_only);
        name_set_add(set, x.c_str(), &st);
        (void)name_set_contains(set, gone.c_str(), &st);
      },
      testing::ExitedWithCode(1),
      testing::Matcher<const std::string &>("prog: " + missing +
                                            ": No such file or directory\n"));
}

namespace {

void *refuse_malloc(size_t) {
  errno = ENOMEM;
  return nullptr;
}
void *refuse_calloc(size_t, size_t) {
  errno = ENOMEM;
  return nullptr;
}

// The sanitizer runtime may announce nothing here: the refusals are the
// table's own, so the diagnostic is matched whole.
testing::Matcher<const std::string &> memory_exhausted() {
  return testing::Matcher<const std::string &>("prog: memory exhausted\n");
}

} // namespace

TEST(IdentityMapsMemory, RunningOutEndsTheProgram) {
  // The map itself cannot be made.
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        hash_table_calloc = refuse_calloc;
        (void)copied_inodes_create();
      },
      testing::ExitedWithCode(1), memory_exhausted());
  // Inodes 5 and 136 share one of the 131 buckets: the second needs an
  // overflow entry, which cannot be had.
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        HashTable *copied_inodes = copied_inodes_create();
        (void)remember_copied(copied_inodes, "a", 5, 1);
        hash_table_malloc = refuse_malloc;
        (void)remember_copied(copied_inodes, "b", 136, 1);
      },
      testing::ExitedWithCode(1), memory_exhausted());
  ScratchDir dir;
  make_file(dir / "x");
  struct stat st = link_status(dir / "x");
  std::string x = dir / "x", y = dir / "y";
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        HashTable *set = name_set_create(hash_identity_only);
        name_set_add(set, x.c_str(), &st);
        hash_table_malloc = refuse_malloc;
        name_set_add(set, y.c_str(), &st);
      },
      testing::ExitedWithCode(1), memory_exhausted());
  // The deferred map and set get their buckets with the first entry,
  // which ends the program when they cannot be had.
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        HashTable *copied_inodes = copied_inodes_create_deferred();
        hash_table_calloc = refuse_calloc;
        EXPECT_EQ(lookup_copied(copied_inodes, 5, 1), nullptr);
        (void)remember_copied(copied_inodes, "a", 5, 1);
      },
      testing::ExitedWithCode(1), memory_exhausted());
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        HashTable *set = name_set_create_for(hash_name_identity, 1000);
        hash_table_calloc = refuse_calloc;
        EXPECT_FALSE(name_set_contains(set, x.c_str(), &st));
        name_set_add(set, x.c_str(), &st);
      },
      testing::ExitedWithCode(1), memory_exhausted());
  // A set that cannot be made is only absent.
  HashCallocFunction saved = hash_table_calloc;
  hash_table_calloc = refuse_calloc;
  HashTable *set = name_set_create(hash_name_identity);
  hash_table_calloc = saved;
  EXPECT_EQ(set, nullptr);
}
