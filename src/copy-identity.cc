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

HashTable *copied_inodes_create_deferred() {
  HashTable *copied = hash_table_create_deferred(
      103, nullptr, hash_copied_inode, copied_inode_equal, free_copied_inode);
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

// The rotating fold of rotating_string_hash over LENGTH bytes of TEXT,
// mixed with the inode, so one file under several names spreads over
// several buckets.  The mix is multiplied through: files made one after
// another have consecutive inodes and names that differ in the last digit,
// whose plain exclusive-or would pile them into a few buckets.
static size_t fold_entry(const char *text, size_t length, uint64_t inode) {
  uint32_t h = 0;
  for (size_t i = 0; i < length; i++)
    h = ((h << 9) | (h >> 23)) +
        static_cast<uint32_t>(static_cast<signed char>(text[i]));
  uint64_t mixed =
      (inode ^ (static_cast<uint64_t>(h) << 29) ^ h) * 0x9e3779b97f4a7c15u;
  return static_cast<size_t>(mixed ^ (mixed >> 32));
}

// The item or probe for NAME with ST's identity, borrowing NAME.
static NameIdentity identity_of_name(const char *name, const struct stat *st) {
  NameIdentity n{};
  n.inode = st->st_ino;
  n.device = st->st_dev;
  n.name = name;
  n.name_length = strlen(name);
  n.base = last_name_component_n(name, n.name_length, &n.base_length);
  n.hash = fold_entry(n.base, n.base_length, n.inode);
  return n;
}

size_t hash_name_identity(const void *item, size_t bucket_count) {
  // Only the last component takes part: names that equality takes as one
  // entry, such as d/x and d/./x, must land in one bucket.
  return static_cast<const NameIdentity *>(item)->hash % bucket_count;
}

size_t hash_identity_only(const void *item, size_t bucket_count) {
  return static_cast<const NameIdentity *>(item)->inode % bucket_count;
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

static bool name_identity_equal(const void *a, const void *b) {
  const NameIdentity *x = static_cast<const NameIdentity *>(a);
  const NameIdentity *y = static_cast<const NameIdentity *>(b);
  if (x->inode != y->inode || x->device != y->device ||
      x->base_length != y->base_length ||
      memcmp(x->base, y->base, x->base_length) != 0)
    return false;
  struct stat x_parent, y_parent;
  stat_parent(x->name, &x_parent);
  stat_parent(y->name, &y_parent);
  return x_parent.st_ino == y_parent.st_ino &&
         x_parent.st_dev == y_parent.st_dev;
}

static void free_name_identity(void *item) {
  free(item); // the record and its name are one piece
}

HashTable *name_set_create(HashFunction hash) {
  return hash_table_create(61, nullptr, hash, name_identity_equal,
                           free_name_identity);
}

HashTable *name_set_create_for(HashFunction hash, size_t expected) {
  unsigned hint = 61;
  if (expected > hint)
    hint =
        expected < 1073741823u ? static_cast<unsigned>(expected) : 1073741823u;
  HashTable *set = hash_table_create_deferred(
      hint, nullptr, hash, name_identity_equal, free_name_identity);
  if (set == nullptr) // too many for one table: it grows as it fills
    set = hash_table_create_deferred(61, nullptr, hash, name_identity_equal,
                                     free_name_identity);
  return set;
}

// Stores a private copy of PROBE in SET unless an equal entry is there: the
// record and its name in one piece.
static void add_identity(HashTable *set, const NameIdentity *probe) {
  size_t size = sizeof(NameIdentity) + probe->name_length + 1;
  NameIdentity *entry = static_cast<NameIdentity *>(checked_alloc(size));
  *entry = *probe;
  char *text = reinterpret_cast<char *>(entry + 1);
  memcpy(text, probe->name, probe->name_length + 1);
  entry->name = text;
  entry->base = text + (probe->base - probe->name);
  void *stored = hash_table_add(set, entry);
  if (stored == nullptr)
    report_memory_exhausted();
  if (stored != entry)
    free(entry);
}

void name_set_add(HashTable *set, const char *name, const struct stat *st) {
  if (set == nullptr)
    return;
  NameIdentity probe = identity_of_name(name, st);
  add_identity(set, &probe);
}

bool name_set_contains(const HashTable *set, const char *name,
                       const struct stat *st) {
  if (set == nullptr)
    return false;
  // The probe only borrows the name.
  NameIdentity probe = identity_of_name(name, st);
  return hash_table_find(set, &probe) != nullptr;
}

bool names_same_entry(const char *a, const char *b) {
  size_t length_a, length_b;
  const char *base_a = last_name_component_n(a, strlen(a), &length_a);
  const char *base_b = last_name_component_n(b, strlen(b), &length_b);
  if (length_a != length_b || memcmp(base_a, base_b, length_a) != 0)
    return false;
  struct stat parent_a, parent_b;
  stat_parent(a, &parent_a);
  stat_parent(b, &parent_b);
  return parent_a.st_ino == parent_b.st_ino &&
         parent_a.st_dev == parent_b.st_dev;
}
