// copy-identity: the files the copy engine has met, known by inode and
// device: sources already copied, and (name, identity) sets of the
// destinations created and the sources named in this run.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "hash.h"

// An item of a map of copied sources: a source and the name it was copied to.
struct CopiedInode {
  uint64_t inode;
  uint64_t device;
  char *name; // owned
};

// An item of a name set: a directory entry the engine used, by the name it
// was reached through, and the identity its file had then.  The name's
// parent is examined only when two entries must be told apart.  One piece
// of memory holds the record and its text.
struct NameIdentity {
  uint64_t inode;
  uint64_t device;
  // The last component folded with the inode, computed once so that neither
  // a lookup nor the growth of the table reads the name again.
  size_t hash;
  const char *name; // the whole name
  size_t name_length;
  const char *base; // the last component, BASE_LENGTH bytes, not terminated
  size_t base_length;
};

// A new, empty map of copied sources (CopiedInode items, by identity);
// running out of memory ends the program.
[[nodiscard]] HashTable *copied_inodes_create();

// copied_inodes_create, but the map's buckets come with its first entry, so
// that a run that never records a source (as one that installs a file)
// does not pay for them.
[[nodiscard]] HashTable *copied_inodes_create_deferred();

// Records in COPIED that the source (INODE, DEVICE) was copied to NAME
// (copied), unless that source is recorded already.  Returns null when the
// entry was stored, else the name stored before, owned by the map.
const char *remember_copied(HashTable *copied, const char *name, ino_t inode,
                            dev_t device);

// The name the source (INODE, DEVICE) was copied to, owned by COPIED, or
// null.
const char *lookup_copied(const HashTable *copied, ino_t inode, dev_t device);

// Removes the source (INODE, DEVICE) from COPIED, if it is there.
void forget_copied(HashTable *copied, ino_t inode, dev_t device);

// Hash functions for a name set: one mixes the name into the inode, the
// other takes the inode alone, so that one file under several names shares
// a bucket.
size_t hash_name_identity(const void *item, size_t bucket_count);
size_t hash_identity_only(const void *item, size_t bucket_count);

// A new, empty set of NameIdentity items hashed by HASH, or null when it
// cannot be made (then the checks that would use it stay off).
[[nodiscard]] HashTable *name_set_create(HashFunction hash);

// name_set_create for about EXPECTED entries (at least the standard size),
// so that a run of many files never grows it; its buckets come with its
// first entry, when running out of memory ends the program.
[[nodiscard]] HashTable *name_set_create_for(HashFunction hash,
                                             size_t expected);

// Adds (NAME, ST's identity) to SET unless an equal entry is there; nothing
// when SET is null.  Running out of memory ends the program.
void name_set_add(HashTable *set, const char *name, const struct stat *st);

// Whether SET holds an entry equal to (NAME, ST's identity); false when SET
// is null.
bool name_set_contains(const HashTable *set, const char *name,
                       const struct stat *st);

// Whether A and B name the same directory entry: equal last components in
// the same directory.  When a parent directory cannot be examined, the
// program ends with its name and the system's reason.
bool names_same_entry(const char *a, const char *b);
