#include "copy-identity.h"

#include <errno.h>
#include <error.h>
#include <stdlib.h>
#include <string.h>

#include "checked-alloc.h"
#include "filename.h"

static size_t hash_copied_inode(const void *item, size_t bucket_count) {
  return static_cast<const CopiedInode *>(item)->inode % bucket_count;
}

static bool copied_inode_equal(const void *a, const void *b) {
  const CopiedInode *x = static_cast<const CopiedInode *>(a);
  const CopiedInode *y = static_cast<const CopiedInode *>(b);
  return x->inode == y->inode && x->device == y->device;
}

static void free_copied_inode(void *item) {
  CopiedInode *entry = static_cast<CopiedInode *>(item);
  free(entry->name);
  free(entry);
}

HashTable *copied_inodes_create() {
  HashTable *copied = hash_table_create(103, nullptr, hash_copied_inode,
                                        copied_inode_equal, free_copied_inode);
  if (copied == nullptr)
    report_memory_exhausted();
  return copied;
}

const char *remember_copied(HashTable *copied, const char *name, ino_t inode,
                            dev_t device) {
  CopiedInode *entry = static_cast<CopiedInode *>(checked_alloc(sizeof *entry));
  entry->inode = inode;
  entry->device = device;
  entry->name = checked_strdup(name);
  CopiedInode *stored =
      static_cast<CopiedInode *>(hash_table_add(copied, entry));
  if (stored == nullptr)
    report_memory_exhausted();
  if (stored == entry)
    return nullptr;
  free_copied_inode(entry);
  return stored->name;
}

const char *lookup_copied(const HashTable *copied, ino_t inode, dev_t device) {
  CopiedInode probe = {inode, device, nullptr};
  const CopiedInode *found =
      static_cast<const CopiedInode *>(hash_table_find(copied, &probe));
  return found != nullptr ? found->name : nullptr;
}

void forget_copied(HashTable *copied, ino_t inode, dev_t device) {
  CopiedInode probe = {inode, device, nullptr};
  void *found = hash_table_remove(copied, &probe);
  if (found != nullptr)
    free_copied_inode(found);
}

size_t hash_name_identity(const void *item, size_t bucket_count) {
  const NameIdentity *entry = static_cast<const NameIdentity *>(item);
  // Only the last component: names that equality takes as one entry, such
  // as d/x and d/./x, must land in one bucket.
  uint64_t h =
      rotating_string_hash(last_name_component(entry->name), bucket_count);
  uint64_t mixed =
      (entry->inode & 0xffffffff00000000u) | ((h ^ entry->inode) & 0xffffffffu);
  return mixed % bucket_count;
}

size_t hash_identity_only(const void *item, size_t bucket_count) {
  return static_cast<const NameIdentity *>(item)->inode % bucket_count;
}

static bool name_identity_equal(const void *a, const void *b) {
  const NameIdentity *x = static_cast<const NameIdentity *>(a);
  const NameIdentity *y = static_cast<const NameIdentity *>(b);
  return x->inode == y->inode && x->device == y->device &&
         names_same_entry(x->name, y->name);
}

static void free_name_identity(void *item) {
  NameIdentity *entry = static_cast<NameIdentity *>(item);
  free(entry->name);
  free(entry);
}

HashTable *name_set_create(HashFunction hash) {
  return hash_table_create(61, nullptr, hash, name_identity_equal,
                           free_name_identity);
}

void name_set_add(HashTable *set, const char *name, const struct stat *st) {
  if (set == nullptr)
    return;
  NameIdentity *entry =
      static_cast<NameIdentity *>(checked_alloc(sizeof *entry));
  entry->name = checked_strdup(name);
  entry->inode = st->st_ino;
  entry->device = st->st_dev;
  void *stored = hash_table_add(set, entry);
  if (stored == nullptr)
    report_memory_exhausted();
  if (stored != entry)
    free_name_identity(entry);
}

bool name_set_contains(const HashTable *set, const char *name,
                       const struct stat *st) {
  if (set == nullptr)
    return false;
  // The probe only borrows the name.
  NameIdentity probe = {const_cast<char *>(name), st->st_ino, st->st_dev};
  return hash_table_find(set, &probe) != nullptr;
}

// The parent directory of NAME, whose status goes to *ST; a parent that
// cannot be examined ends the program, since the entries cannot be told
// apart without it.
static void stat_parent(const char *name, struct stat *st) {
  char *parent = parent_name_checked(name);
  if (stat(parent, st) != 0)
    error(EXIT_FAILURE, errno, "%s", parent);
  free(parent);
}

bool names_same_entry(const char *a, const char *b) {
  const char *base_a = last_name_component(a);
  const char *base_b = last_name_component(b);
  size_t length = component_length(base_a);
  if (component_length(base_b) != length || memcmp(base_a, base_b, length) != 0)
    return false;
  struct stat parent_a, parent_b;
  stat_parent(a, &parent_a);
  stat_parent(b, &parent_b);
  return parent_a.st_ino == parent_b.st_ino &&
         parent_a.st_dev == parent_b.st_dev;
}
