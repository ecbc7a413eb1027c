#include "hash.h"

#include <stdint.h>
#include <stdlib.h>

// Null stands for malloc and calloc: a pointer to a C library function in
// data costs a symbol lookup at every start, used or not.
constinit HashMallocFunction hash_table_malloc = nullptr;
constinit HashCallocFunction hash_table_calloc = nullptr;

static void *table_malloc(size_t size) {
  return hash_table_malloc ? hash_table_malloc(size) : malloc(size);
}

static void *table_calloc(size_t count, size_t size) {
  return hash_table_calloc ? hash_table_calloc(count, size)
                           : calloc(count, size);
}

const HashTuning standard_tuning = {
    0.0f, // never shrink
    1.0f,
    0.8f,   // 0x3F4CCCCD
    1.414f, // 0x3FB4FDF4
    false,
};

// Gives TABLE its zero-filled array of bucket_count heads; false when
// memory runs out.
static bool allocate_buckets(HashTable *table) {
  table->buckets = static_cast<HashEntry *>(
      table_calloc(table->bucket_count, sizeof *table->buckets));
  if (!table->buckets)
    return false;
  table->buckets_end = table->buckets + table->bucket_count;
  return true;
}

// All ratios are compared in single precision, so that the thresholds are the
// same whatever the compiler does with wider types.
static bool tuning_is_valid(HashTable *table) {
  const HashTuning *t = table->tuning;
  if (t == &standard_tuning)
    return true;
  if (t->max_fill_ratio > 0.1f && t->max_fill_ratio < 0.9f &&
      t->grow_ratio > 1.1f && t->min_fill_ratio >= 0.0f &&
      t->min_fill_ratio + 0.1f < t->shrink_ratio && t->shrink_ratio <= 1.0f &&
      t->min_fill_ratio + 0.1f < t->max_fill_ratio)
    return true;
  table->tuning = &standard_tuning;
  return false;
}

// CANDIDATE is odd and at least 11.
static bool is_prime(unsigned candidate) {
  if (candidate % 3 == 0)
    return false;
  for (unsigned long long divisor = 5;; divisor += 2) {
    if (candidate % divisor == 0)
      return false;
    if (divisor * divisor >= candidate)
      return true;
  }
}

// The prime bucket count for SIZE_HINT, or 0 when it would be too large.
static size_t compute_bucket_count(unsigned size_hint,
                                   const HashTuning *tuning) {
  if (!tuning->size_is_bucket_count) {
    float wanted = static_cast<float>(size_hint) / tuning->max_fill_ratio;
    if (wanted >= 4294967296.0f)
      return 0;
    size_hint = static_cast<unsigned>(wanted);
  }
  unsigned candidate = size_hint < 10 ? 11 : size_hint | 1;
  for (;;) {
    if (candidate == 4294967295u) // the next odd number would wrap around
      return 0;
    if (is_prime(candidate))
      break;
    candidate += 2;
  }
  return candidate > 1073741823 ? 0 : candidate;
}

// A broken hash function would make the table read outside its array.
static HashEntry *bucket_for(const HashTable *table, const void *item) {
  size_t index = table->hash_fn(item, table->bucket_count);
  if (index >= table->bucket_count)
    abort();
  return table->buckets + index;
}

static bool matches(const HashTable *table, const void *probe,
                    const void *item) {
  return probe == item || table->equal_fn(probe, item);
}

static void recycle_entry(HashTable *table, HashEntry *entry) {
  entry->data = nullptr;
  entry->next = table->spare_entries;
  table->spare_entries = entry;
}

// A spare entry, else a new one; null when memory runs out.
static HashEntry *take_entry(HashTable *table) {
  HashEntry *entry = table->spare_entries;
  if (entry) {
    table->spare_entries = entry->next;
    return entry;
  }
  return static_cast<HashEntry *>(table_malloc(sizeof *entry));
}

static void link_overflow(HashEntry *bucket, HashEntry *entry) {
  entry->next = bucket->next;
  bucket->next = entry;
}

// The stored item equal to PROBE, or null; *BUCKET_OUT receives PROBE's
// bucket head.  With REMOVE the item is unlinked and its entry recycled.
static void *find_entry(HashTable *table, const void *probe,
                        HashEntry **bucket_out, bool remove) {
  if (!table->buckets) { // deferred, and nothing was ever stored
    *bucket_out = nullptr;
    return nullptr;
  }
  HashEntry *bucket = bucket_for(table, probe);
  *bucket_out = bucket;
  if (!bucket->data)
    return nullptr;
  if (matches(table, probe, bucket->data)) {
    void *item = bucket->data;
    if (remove) {
      if (HashEntry *first = bucket->next) {
        *bucket = *first; // the head keeps its place in the array
        recycle_entry(table, first);
      } else {
        bucket->data = nullptr;
      }
    }
    return item;
  }
  for (HashEntry *before = bucket; before->next; before = before->next) {
    HashEntry *entry = before->next;
    if (matches(table, probe, entry->data)) {
      void *item = entry->data;
      if (remove) {
        before->next = entry->next;
        recycle_entry(table, entry);
      }
      return item;
    }
  }
  return nullptr;
}

void *hash_table_find(const HashTable *table, const void *probe) {
  if (!table->buckets)
    return nullptr;
  for (const HashEntry *entry = bucket_for(table, probe); entry && entry->data;
       entry = entry->next)
    if (matches(table, probe, entry->data))
      return entry->data;
  return nullptr;
}

// Moves the items of SOURCE into DESTINATION.  Overflow entries are relinked
// first, and those freed by landing in an empty head serve the heads that
// follow, so allocation happens only when they run out; false then, at once,
// with every item still in one of the two tables.  An OVERFLOW_ONLY pass never
// allocates.
static bool move_entries(HashTable *destination, HashTable *source,
                         bool overflow_only) {
  for (HashEntry *bucket = source->buckets; bucket < source->buckets_end;
       bucket++) {
    if (!bucket->data)
      continue;
    for (HashEntry *entry = bucket->next; entry;) {
      HashEntry *next = entry->next;
      HashEntry *target = bucket_for(destination, entry->data);
      if (target->data) {
        link_overflow(target, entry);
      } else {
        target->data = entry->data;
        destination->used_bucket_count++;
        recycle_entry(destination, entry);
      }
      entry = next;
    }
    bucket->next = nullptr;
    if (overflow_only)
      continue;
    HashEntry *target = bucket_for(destination, bucket->data);
    if (target->data) {
      HashEntry *entry = take_entry(destination);
      if (!entry)
        return false;
      entry->data = bucket->data;
      link_overflow(target, entry);
    } else {
      target->data = bucket->data;
      destination->used_bucket_count++;
    }
    bucket->data = nullptr;
    source->used_bucket_count--;
  }
  return true;
}

bool hash_table_resize(HashTable *table, unsigned size_hint) {
  size_t count = compute_bucket_count(size_hint, table->tuning);
  if (count == 0)
    return false;
  if (count == table->bucket_count)
    return true;
  HashEntry *buckets =
      static_cast<HashEntry *>(table_calloc(count, sizeof *buckets));
  if (!buckets)
    return false;
  HashTable moved = *table;
  moved.buckets = buckets;
  moved.buckets_end = buckets + count;
  moved.bucket_count = count;
  moved.used_bucket_count = 0;
  moved.entry_count = 0;
  if (move_entries(&moved, table, false)) {
    free(table->buckets);
    table->buckets = buckets;
    table->buckets_end = moved.buckets_end;
    table->bucket_count = count;
    table->used_bucket_count = moved.used_bucket_count;
    table->spare_entries = moved.spare_entries;
    return true;
  }
  // Put everything back.  The overflow entries go first so that the entries
  // they free are there for the heads; the entries already owned then always
  // suffice, so a failure here means the table is corrupt.
  table->spare_entries = moved.spare_entries;
  if (!move_entries(table, &moved, true) || !move_entries(table, &moved, false))
    abort();
  free(buckets);
  return false;
}

static bool over_max_fill(const HashTable *table) {
  return static_cast<float>(table->used_bucket_count) >
         table->tuning->max_fill_ratio *
             static_cast<float>(table->bucket_count);
}

static bool under_min_fill(const HashTable *table) {
  return static_cast<float>(table->used_bucket_count) <
         table->tuning->min_fill_ratio *
             static_cast<float>(table->bucket_count);
}

int hash_table_add_new(HashTable *table, void *item, void **existing) {
  if (!item)
    abort(); // a null data pointer marks an empty bucket head
  HashEntry *bucket;
  if (void *found = find_entry(table, item, &bucket, false)) {
    if (existing)
      *existing = found;
    return 0;
  }
  if (!table->buckets) {
    if (!allocate_buckets(table))
      return -1;
    bucket = bucket_for(table, item);
  }
  // Growth counts used buckets, so a table whose items pile up in a few
  // buckets is not grown for nothing.
  if (over_max_fill(table)) {
    (void)tuning_is_valid(table); // a bad tuning gives way to the standard
    if (over_max_fill(table)) {
      const HashTuning *tuning = table->tuning;
      float size = static_cast<float>(table->bucket_count) * tuning->grow_ratio;
      if (!tuning->size_is_bucket_count)
        size *= tuning->max_fill_ratio;
      if (size >= 4294967296.0f)
        return -1;
      if (!hash_table_resize(table, static_cast<unsigned>(size)))
        return -1;
      if (find_entry(table, item, &bucket, false))
        abort(); // the hash or equality function is not consistent
    }
  }
  if (!bucket->data) {
    bucket->data = item;
    table->entry_count++;
    table->used_bucket_count++;
    return 1;
  }
  HashEntry *entry = take_entry(table);
  if (!entry)
    return -1;
  entry->data = item;
  link_overflow(bucket, entry);
  table->entry_count++;
  return 1;
}

void *hash_table_add(HashTable *table, void *item) {
  void *existing;
  switch (hash_table_add_new(table, item, &existing)) {
  case 1:
    return item;
  case 0:
    return existing;
  default:
    return nullptr;
  }
}

void *hash_table_remove(HashTable *table, const void *probe) {
  HashEntry *bucket;
  void *item = find_entry(table, probe, &bucket, true);
  if (!item)
    return nullptr;
  table->entry_count--;
  if (!bucket->data) {
    table->used_bucket_count--;
    if (under_min_fill(table)) {
      (void)tuning_is_valid(table); // a bad tuning gives way to the standard
      if (under_min_fill(table)) {
        const HashTuning *tuning = table->tuning;
        float size =
            static_cast<float>(table->bucket_count) * tuning->shrink_ratio;
        if (!tuning->size_is_bucket_count)
          size *= tuning->max_fill_ratio;
        if (!hash_table_resize(table, static_cast<unsigned>(size))) {
          // Memory is short: give back what the table holds in reserve.
          while (HashEntry *entry = table->spare_entries) {
            table->spare_entries = entry->next;
            free(entry);
          }
        }
      }
    }
  }
  return item;
}

static HashTable *create_table(unsigned size_hint, const HashTuning *tuning,
                               HashFunction hash_fn, HashEqualFunction equal_fn,
                               HashFreeFunction free_fn, bool deferred) {
  HashTable *table = static_cast<HashTable *>(table_malloc(sizeof *table));
  if (!table)
    return nullptr;
  table->tuning = tuning ? tuning : &standard_tuning;
  if (!tuning_is_valid(table)) {
    free(table);
    return nullptr;
  }
  table->bucket_count = compute_bucket_count(size_hint, table->tuning);
  if (table->bucket_count == 0) {
    free(table);
    return nullptr;
  }
  table->buckets = nullptr;
  table->buckets_end = nullptr;
  if (!deferred && !allocate_buckets(table)) {
    free(table);
    return nullptr;
  }
  table->used_bucket_count = 0;
  table->entry_count = 0;
  table->hash_fn = hash_fn ? hash_fn : default_pointer_hash;
  table->equal_fn = equal_fn ? equal_fn : default_pointer_equal;
  table->free_fn = free_fn;
  table->spare_entries = nullptr;
  return table;
}

HashTable *hash_table_create(unsigned size_hint, const HashTuning *tuning,
                             HashFunction hash_fn, HashEqualFunction equal_fn,
                             HashFreeFunction free_fn) {
  return create_table(size_hint, tuning, hash_fn, equal_fn, free_fn, false);
}

HashTable *hash_table_create_deferred(unsigned size_hint,
                                      const HashTuning *tuning,
                                      HashFunction hash_fn,
                                      HashEqualFunction equal_fn,
                                      HashFreeFunction free_fn) {
  return create_table(size_hint, tuning, hash_fn, equal_fn, free_fn, true);
}

void hash_table_destroy(HashTable *table) {
  if (table->free_fn && table->entry_count != 0) {
    for (HashEntry *bucket = table->buckets; bucket < table->buckets_end;
         bucket++)
      if (bucket->data)
        for (HashEntry *entry = bucket; entry; entry = entry->next)
          table->free_fn(entry->data);
  }
  for (HashEntry *bucket = table->buckets; bucket < table->buckets_end;
       bucket++) {
    for (HashEntry *entry = bucket->next; entry;) {
      HashEntry *next = entry->next;
      free(entry);
      entry = next;
    }
  }
  for (HashEntry *entry = table->spare_entries; entry;) {
    HashEntry *next = entry->next;
    free(entry);
    entry = next;
  }
  free(table->buckets);
  free(table);
}

size_t default_pointer_hash(const void *item, size_t n) {
  uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item));
  // Allocated records are aligned, so their low bits are all alike.
  return ((address >> 3) | (address << 29)) % n;
}

bool default_pointer_equal(const void *probe, const void *item) {
  return probe == item;
}

size_t rotating_string_hash(const char *text, size_t n) {
  uint32_t h = 0;
  for (const char *p = text; *p; p++)
    h = ((h << 9) | (h >> 23)) +
        static_cast<uint32_t>(static_cast<signed char>(*p));
  return h % n;
}
