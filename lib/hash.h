// hash: a chained set of caller-owned item pointers, found through caller
// functions, with a prime bucket count that grows and shrinks by a tuning.
#pragma once

#include <stddef.h>

// The bucket index of ITEM in a table of BUCKET_COUNT buckets; must be below
// BUCKET_COUNT.
typedef size_t (*HashFunction)(const void *item, size_t bucket_count);
// True when PROBE and the stored ITEM are equal.
typedef bool (*HashEqualFunction)(const void *probe, const void *item);
// Disposes of one item when the table is destroyed.
typedef void (*HashFreeFunction)(void *item);

// A bucket head inside the bucket array, or an overflow entry of a bucket.
struct HashEntry {
  void *data;      // the item; null in an empty head or a spare entry
  HashEntry *next; // the next overflow entry of the bucket
};

// When to grow or shrink and by how much.  REQUIRES: outlives every table
// that uses it.
struct HashTuning {
  float min_fill_ratio; // shrink when fewer buckets than this share are used
  float shrink_ratio;   // bucket-count factor of a shrink
  float max_fill_ratio; // grow when more buckets than this share are used
  float grow_ratio;     // bucket-count factor of a growth
  bool size_is_bucket_count; // sizes given are bucket counts, not item counts
};

// Never shrink; grow past 0.8 of the buckets used, by 1.414.
extern const HashTuning standard_tuning;

struct HashTable {
  HashEntry *buckets;       // bucket_count heads; null until the first add
                            // in a table created deferred
  HashEntry *buckets_end;   // just past the last head
  size_t bucket_count;      // a prime from 11 to 1073741823
  size_t used_bucket_count; // heads that hold an item
  size_t entry_count;       // items stored
  const HashTuning *tuning; // not owned
  HashFunction hash_fn;
  HashEqualFunction equal_fn;
  HashFreeFunction free_fn; // may be null
  HashEntry *spare_entries; // unlinked overflow entries kept for reuse
};

// A new table sized for SIZE_HINT items (or buckets, as TUNING says).  Null
// TUNING means standard_tuning, null HASH_FN default_pointer_hash, null
// EQUAL_FN default_pointer_equal.  Null when the tuning is invalid, the size
// is too large or memory runs out.
[[nodiscard]] HashTable *hash_table_create(unsigned size_hint,
                                           const HashTuning *tuning,
                                           HashFunction hash_fn,
                                           HashEqualFunction equal_fn,
                                           HashFreeFunction free_fn);

// hash_table_create, but the bucket array is allocated by the first add
// (which fails, leaving the table empty, when memory runs out): a table that
// may never hold an item costs one small allocation.
[[nodiscard]] HashTable *hash_table_create_deferred(unsigned size_hint,
                                                    const HashTuning *tuning,
                                                    HashFunction hash_fn,
                                                    HashEqualFunction equal_fn,
                                                    HashFreeFunction free_fn);

// The stored item equal to PROBE, or null.
void *hash_table_find(const HashTable *table, const void *probe);

// Stores ITEM (never null) unless an equal item is stored: 1 stored, 0 an
// equal one is stored (put in *EXISTING when EXISTING is not null), -1 memory
// or size exhausted with the table unchanged.
[[nodiscard]] int hash_table_add_new(HashTable *table, void *item,
                                     void **existing);

// hash_table_add_new's outcome as an item: ITEM when stored, the stored equal
// item, or null when memory ran out.
[[nodiscard]] void *hash_table_add(HashTable *table, void *item);

// Takes the item equal to PROBE out of the table without disposing of it and
// returns it; null when none is stored.
void *hash_table_remove(HashTable *table, const void *probe);

// Gives the table the bucket count for SIZE_HINT; true when it now has it.
// On false the table is as before.
[[nodiscard]] bool hash_table_resize(HashTable *table, unsigned size_hint);

// Calls free_fn on every item (when set) and frees the table.
void hash_table_destroy(HashTable *table);

// ITEM's address as a 32-bit number rotated right by 3, modulo N.
size_t default_pointer_hash(const void *item, size_t n);
// True when PROBE and ITEM are the same address.
bool default_pointer_equal(const void *probe, const void *item);

// TEXT's bytes (as signed values) folded into 32 bits, each step rotating
// left by 9, modulo N; 0 for "".
size_t rotating_string_hash(const char *text, size_t n);

// The allocation functions every table uses; null (the default) means malloc
// and calloc.  Replaced only by tests that make an allocation fail.
typedef void *(*HashMallocFunction)(size_t size);
typedef void *(*HashCallocFunction)(size_t count, size_t size);
extern HashMallocFunction hash_table_malloc;
extern HashCallocFunction hash_table_calloc;
