#include "hash.h"

#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Items of the tests: a number, placed by the hash functions below.
struct Item {
  unsigned value;
  char name[16];
};

static size_t hash_value(const void *item, size_t n) {
  return static_cast<const Item *>(item)->value % n;
}

static bool equal_value(const void *probe, const void *item) {
  return static_cast<const Item *>(probe)->value ==
         static_cast<const Item *>(item)->value;
}

// Scatters consecutive values, so that buckets fill as with real keys.
static size_t hash_scrambled(const void *item, size_t n) {
  uint32_t x = static_cast<const Item *>(item)->value;
  x = (x ^ (x >> 16)) * 0x45d9f3bu;
  x = (x ^ (x >> 16)) * 0x45d9f3bu;
  return (x ^ (x >> 16)) % n;
}

// Spreads items by value in a table of 11 buckets and piles them into two
// buckets in any other, so that growing out of 11 needs new entries.
static size_t hash_crowding_after_growth(const void *item, size_t n) {
  unsigned value = static_cast<const Item *>(item)->value;
  return n == 11 ? value % 11 : value % 2;
}

static std::vector<Item> make_items(unsigned count) {
  std::vector<Item> items(count);
  for (unsigned i = 0; i < count; i++) {
    items[i].value = i;
    snprintf(items[i].name, sizeof items[i].name, "item-%u", i);
  }
  return items;
}

// The items of each used bucket (head first, then the chain), after checking
// every rule of the layout: each item in the bucket its hash names, an empty
// head without a chain, counts that match, spare entries without items.
static std::map<size_t, std::vector<const void *>>
layout_of(const HashTable *table) {
  std::map<size_t, std::vector<const void *>> layout;
  size_t used = 0, entries = 0;
  EXPECT_EQ(table->buckets_end, table->buckets + table->bucket_count);
  for (size_t i = 0; i < table->bucket_count; i++) {
    const HashEntry *head = &table->buckets[i];
    if (!head->data) {
      EXPECT_EQ(head->next, nullptr) << "bucket " << i;
      continue;
    }
    used++;
    for (const HashEntry *e = head; e; e = e->next) {
      EXPECT_NE(e->data, nullptr) << "bucket " << i;
      EXPECT_EQ(table->hash_fn(e->data, table->bucket_count), i);
      layout[i].push_back(e->data);
      entries++;
    }
  }
  EXPECT_EQ(table->used_bucket_count, used);
  EXPECT_EQ(table->entry_count, entries);
  for (const HashEntry *e = table->spare_entries; e; e = e->next)
    EXPECT_EQ(e->data, nullptr);
  return layout;
}

static size_t spare_count(const HashTable *table) {
  size_t count = 0;
  for (const HashEntry *e = table->spare_entries; e; e = e->next)
    count++;
  return count;
}

// The allocation seam: counts the table's malloc calls and fails them once
// the allowance is used up (a negative allowance never fails).
static int malloc_allowance = -1;
static int malloc_calls = 0;
static void *counting_malloc(size_t size) {
  malloc_calls++;
  if (malloc_allowance == 0)
    return nullptr;
  if (malloc_allowance > 0)
    malloc_allowance--;
  return malloc(size);
}

static bool calloc_fails = false;
static std::vector<size_t> calloc_counts;
static void *recording_calloc(size_t count, size_t size) {
  calloc_counts.push_back(count);
  return calloc_fails ? nullptr : calloc(count, size);
}

class HashTableTest : public testing::Test {
protected:
  void SetUp() override {
    hash_table_malloc = counting_malloc;
    hash_table_calloc = recording_calloc;
    malloc_allowance = -1;
    malloc_calls = 0;
    calloc_fails = false;
    calloc_counts.clear();
  }
  void TearDown() override {
    hash_table_malloc = malloc;
    hash_table_calloc = calloc;
  }
};

static const HashTuning bucket_count_tuning = {0.0f, 1.0f, 0.8f, 1.414f, true};
static const HashTuning half_fill_tuning = {0.0f, 1.0f, 0.5f, 1.414f, false};

struct BucketCountCase {
  unsigned hint;
  const HashTuning *tuning;
  size_t buckets;
};

const BucketCountCase bucket_count_cases[] = {
    {0, nullptr, 11},
    {9, nullptr, 11},
    {10, nullptr, 13},
    {16, nullptr, 23},
    {61, nullptr, 79},
    {89, nullptr, 113},
    {103, nullptr, 131},
    {10, &half_fill_tuning, 23},
    {0, &bucket_count_tuning, 11},
    {11, &bucket_count_tuning, 11},
    {12, &bucket_count_tuning, 13},
    {25, &bucket_count_tuning, 29}, // 5 * 5: the last divisor tried counts
    {49, &bucket_count_tuning, 53},
    {100, &bucket_count_tuning, 101},
    {121, &bucket_count_tuning, 127}, // 11 * 11
};

TEST_F(HashTableTest, CreateChoosesPrimeBucketCounts) {
  for (const BucketCountCase &c : bucket_count_cases) {
    bool standard = c.tuning == nullptr;
    HashTable *table =
        hash_table_create(c.hint, c.tuning, hash_value, equal_value, nullptr);
    ASSERT_NE(table, nullptr) << c.hint << " standard " << standard;
    EXPECT_EQ(table->bucket_count, c.buckets)
        << c.hint << " standard " << standard;
    EXPECT_EQ(table->tuning, standard ? &standard_tuning : c.tuning);
    EXPECT_EQ(table->used_bucket_count, 0u);
    EXPECT_EQ(table->entry_count, 0u);
    layout_of(table);
    hash_table_destroy(table);
  }
}

// Too large for any table, or the prime just below the limit.  The bucket
// array is never really allocated: the seam records its size and fails.
struct LargeHintCase {
  unsigned hint;
  const HashTuning *tuning;
  size_t requested; // 0: creation fails before asking for the array
};

const LargeHintCase large_hint_cases[] = {
    {800000000, nullptr, 1000000007},
    {858993459, nullptr, 0}, // 1073741824 wanted
    {1000000000, nullptr, 0},
    {4294967295u, nullptr, 0}, // past 2^32 after the division
    {1073741789, &bucket_count_tuning, 1073741789}, // the largest allowed
    {1073741790, &bucket_count_tuning, 0},
    {4294967290u, &bucket_count_tuning, 0},
    {4294967295u, &bucket_count_tuning, 0}, // the search ends, not wraps
};

TEST_F(HashTableTest, CreateRejectsTooLargeSizes) {
  calloc_fails = true;
  for (const LargeHintCase &c : large_hint_cases) {
    calloc_counts.clear();
    EXPECT_EQ(hash_table_create(c.hint, c.tuning, nullptr, nullptr, nullptr),
              nullptr)
        << c.hint;
    if (c.requested == 0)
      EXPECT_TRUE(calloc_counts.empty()) << c.hint;
    else
      EXPECT_EQ(calloc_counts, std::vector<size_t>{c.requested}) << c.hint;
  }
}

TEST_F(HashTableTest, StandardTuningHasItsValues) {
  uint32_t bits;
  memcpy(&bits, &standard_tuning.max_fill_ratio, sizeof bits);
  EXPECT_EQ(bits, 0x3F4CCCCDu);
  memcpy(&bits, &standard_tuning.grow_ratio, sizeof bits);
  EXPECT_EQ(bits, 0x3FB4FDF4u);
  EXPECT_EQ(standard_tuning.min_fill_ratio, 0.0f);
  EXPECT_EQ(standard_tuning.shrink_ratio, 1.0f);
  EXPECT_FALSE(standard_tuning.size_is_bucket_count);
}

struct TuningCase {
  HashTuning tuning;
  bool valid;
  const char *what;
};

const TuningCase tuning_cases[] = {
    {{0.0f, 1.0f, 0.8f, 1.414f, false}, true, "a copy of the standard"},
    {{0.3f, 0.5f, 0.85f, 1.2f, false}, true, "shrinking"},
    {{0.0f, 1.0f, 0.95f, 1.414f, false}, false, "max fill 0.95"},
    {{0.0f, 1.0f, 0.9f, 1.414f, false}, false, "max fill 0.9"},
    {{0.0f, 1.0f, 0.1f, 1.414f, false}, false, "max fill 0.1"},
    {{0.0f, 1.0f, 0.8f, 1.1f, false}, false, "grow 1.1"},
    {{-0.01f, 1.0f, 0.8f, 1.414f, false}, false, "negative min fill"},
    {{0.5f, 0.6f, 0.8f, 1.414f, false}, false, "shrink too close to min"},
    {{0.0f, 1.01f, 0.8f, 1.414f, false}, false, "shrink above 1"},
    {{0.75f, 1.0f, 0.8f, 1.414f, false}, false, "max too close to min"},
    {{0.0f, 1.0f, NAN, 1.414f, false}, false, "max fill not a number"},
};

TEST_F(HashTableTest, CreateRejectsInvalidTuning) {
  for (const TuningCase &c : tuning_cases) {
    HashTable *table =
        hash_table_create(10, &c.tuning, nullptr, nullptr, nullptr);
    EXPECT_EQ(table != nullptr, c.valid) << c.what;
    if (table) {
      EXPECT_EQ(table->tuning, &c.tuning) << c.what;
      hash_table_destroy(table);
    }
  }
}

// Each item goes to a bucket of its own, so every addition uses one more
// bucket; growth happens before storing once more than 0.8 are used.
TEST_F(HashTableTest, GrowsByUsedBuckets) {
  std::vector<Item> items = make_items(400);
  HashTable *table =
      hash_table_create(61, nullptr, hash_value, equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->bucket_count, 79u);
  std::vector<std::pair<size_t, size_t>> growths; // used before, new count
  for (Item &item : items) {
    size_t before = table->bucket_count, used = table->used_bucket_count;
    ASSERT_EQ(hash_table_add(table, &item), &item) << item.value;
    if (table->bucket_count != before)
      growths.push_back({used, table->bucket_count});
    EXPECT_EQ(table->used_bucket_count, used + 1) << item.value;
  }
  std::vector<std::pair<size_t, size_t>> expected = {
      {64, 113}, {91, 163}, {131, 233}, {187, 331}, {265, 467}, {374, 661}};
  EXPECT_EQ(growths, expected);
  EXPECT_EQ(layout_of(table).size(), items.size());
  for (Item &item : items)
    EXPECT_EQ(hash_table_find(table, &item), &item) << item.value;
  hash_table_destroy(table);
}

// Collisions do not count towards growth: many items in one bucket never grow
// the table.
TEST_F(HashTableTest, CollisionsDoNotGrow) {
  std::vector<Item> items = make_items(200);
  HashTable *table =
      hash_table_create(0, nullptr, hash_value, equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  for (unsigned i = 0; i < 200; i += 11)
    ASSERT_EQ(hash_table_add(table, &items[i]), &items[i]);
  EXPECT_EQ(table->bucket_count, 11u);
  EXPECT_EQ(table->used_bucket_count, 1u);
  EXPECT_EQ(table->entry_count, 19u);
  EXPECT_EQ(layout_of(table)[0].size(), 19u);
  hash_table_destroy(table);
}

TEST_F(HashTableTest, AddReturnsTheStoredEqualItem) {
  Item stored = {7, "stored"}, equal = {7, "equal"}, other = {18, "other"};
  HashTable *table =
      hash_table_create(0, nullptr, hash_value, equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(hash_table_add(table, &stored), &stored);
  ASSERT_EQ(hash_table_add(table, &other), &other); // the overflow of 7
  for (Item *probe : {&stored, &equal}) {
    EXPECT_EQ(hash_table_add(table, probe), &stored) << probe->name;
    void *existing = nullptr;
    EXPECT_EQ(hash_table_add_new(table, probe, &existing), 0) << probe->name;
    EXPECT_EQ(existing, &stored) << probe->name;
    EXPECT_EQ(hash_table_add_new(table, probe, nullptr), 0) << probe->name;
  }
  Item equal_other = {18, "equal other"};
  EXPECT_EQ(hash_table_add(table, &equal_other), &other);
  EXPECT_EQ(table->entry_count, 2u);
  EXPECT_EQ(table->used_bucket_count, 1u);
  EXPECT_EQ(layout_of(table)[7], (std::vector<const void *>{&stored, &other}));
  EXPECT_EQ(hash_table_find(table, &equal), &stored);
  hash_table_destroy(table);
}

TEST_F(HashTableTest, RemovesHeadAndOverflowItems) {
  std::vector<Item> items = make_items(50);
  HashTable *table =
      hash_table_create(0, nullptr, hash_value, equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  for (unsigned v : {1u, 12u, 23u, 34u, 2u})
    ASSERT_EQ(hash_table_add(table, &items[v]), &items[v]);
  // New overflow entries go first in the chain.
  ASSERT_EQ(layout_of(table)[1],
            (std::vector<const void *>{&items[1], &items[34], &items[23],
                                       &items[12]}));
  ASSERT_EQ(malloc_calls, 4); // the record and three overflow entries

  Item probe = {1, "probe"};
  EXPECT_EQ(hash_table_remove(table, &probe), &items[1]); // the head
  EXPECT_EQ(layout_of(table)[1],
            (std::vector<const void *>{&items[34], &items[23], &items[12]}));
  EXPECT_EQ(table->used_bucket_count, 2u);
  EXPECT_EQ(table->entry_count, 4u);
  EXPECT_EQ(hash_table_find(table, &probe), nullptr);

  EXPECT_EQ(hash_table_remove(table, &items[23]), &items[23]); // mid-chain
  EXPECT_EQ(layout_of(table)[1],
            (std::vector<const void *>{&items[34], &items[12]}));
  EXPECT_EQ(hash_table_remove(table, &items[12]), &items[12]); // chain end
  EXPECT_EQ(table->used_bucket_count, 2u);
  EXPECT_EQ(spare_count(table), 3u);

  EXPECT_EQ(hash_table_remove(table, &items[23]), nullptr); // gone already
  EXPECT_EQ(hash_table_remove(table, &items[13]), nullptr); // used bucket
  EXPECT_EQ(hash_table_remove(table, &items[5]), nullptr);  // empty bucket
  EXPECT_EQ(table->entry_count, 2u);

  EXPECT_EQ(hash_table_remove(table, &items[2]), &items[2]); // alone
  EXPECT_EQ(table->used_bucket_count, 1u);
  EXPECT_EQ(table->entry_count, 1u);
  EXPECT_EQ(layout_of(table).count(2), 0u);

  // Spare entries serve new collisions before anything is allocated.
  for (unsigned v : {12u, 23u, 1u})
    ASSERT_EQ(hash_table_add(table, &items[v]), &items[v]);
  EXPECT_EQ(spare_count(table), 0u);
  EXPECT_EQ(malloc_calls, 4);
  ASSERT_EQ(hash_table_add(table, &items[45]), &items[45]);
  EXPECT_EQ(malloc_calls, 5);
  EXPECT_EQ(layout_of(table)[1].size(), 5u);
  hash_table_destroy(table);
}

TEST_F(HashTableTest, FailedOverflowAllocationLeavesTableAlone) {
  Item a = {3, "a"}, b = {14, "b"};
  HashTable *table =
      hash_table_create(0, nullptr, hash_value, equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(hash_table_add(table, &a), &a);
  malloc_allowance = 0;
  EXPECT_EQ(hash_table_add_new(table, &b, nullptr), -1);
  EXPECT_EQ(hash_table_add(table, &b), nullptr);
  EXPECT_EQ(table->entry_count, 1u);
  EXPECT_EQ(table->used_bucket_count, 1u);
  EXPECT_EQ(hash_table_find(table, &b), nullptr);
  malloc_allowance = -1;
  EXPECT_EQ(hash_table_add(table, &b), &b);
  hash_table_destroy(table);
}

TEST_F(HashTableTest, CreateFailsWhenMemoryRunsOut) {
  malloc_allowance = 0;
  EXPECT_EQ(hash_table_create(0, nullptr, nullptr, nullptr, nullptr), nullptr);
  malloc_allowance = -1;
  calloc_fails = true;
  EXPECT_EQ(hash_table_create(0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(calloc_counts, std::vector<size_t>{11});
}

// A deferred table allocates its bucket array with the first add; until
// then it answers as an empty table does, and a first add that cannot have
// the array leaves it empty and fails.
TEST_F(HashTableTest, DeferredTableAllocatesWithTheFirstAdd) {
  HashTable *table = hash_table_create_deferred(103, nullptr, hash_value,
                                                equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->bucket_count, 131u);
  EXPECT_EQ(table->buckets, nullptr);
  EXPECT_TRUE(calloc_counts.empty());
  Item a = {7, "a"}, b = {138, "b"}; // one bucket of 131
  EXPECT_EQ(hash_table_find(table, &a), nullptr);
  EXPECT_EQ(hash_table_remove(table, &a), nullptr);

  calloc_fails = true;
  EXPECT_EQ(hash_table_add_new(table, &a, nullptr), -1);
  EXPECT_EQ(table->buckets, nullptr);
  EXPECT_EQ(table->entry_count, 0u);
  EXPECT_EQ(calloc_counts, std::vector<size_t>{131});

  calloc_fails = false;
  EXPECT_EQ(hash_table_add(table, &a), &a);
  EXPECT_EQ(hash_table_add(table, &b), &b);
  EXPECT_EQ(hash_table_add(table, &b), &b);
  EXPECT_EQ(calloc_counts, (std::vector<size_t>{131, 131}));
  auto layout = layout_of(table);
  EXPECT_EQ(layout[7], (std::vector<const void *>{&a, &b}));
  EXPECT_EQ(hash_table_find(table, &b), &b);
  EXPECT_EQ(hash_table_remove(table, &a), &a);
  EXPECT_EQ(hash_table_find(table, &b), &b);
  hash_table_destroy(table);

  // Resized or destroyed before its first add, it still holds nothing.
  table =
      hash_table_create_deferred(0, nullptr, hash_value, equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(hash_table_resize(table, 100));
  EXPECT_EQ(table->bucket_count, 127u);
  EXPECT_EQ(hash_table_add(table, &a), &a);
  layout_of(table);
  hash_table_destroy(table);
  table =
      hash_table_create_deferred(0, nullptr, hash_value, equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  hash_table_destroy(table);

  // Creation itself checks the tuning and the size as hash_table_create.
  static const HashTuning bad = {0.0f, 1.0f, 0.95f, 1.414f, false};
  EXPECT_EQ(hash_table_create_deferred(0, &bad, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(hash_table_create_deferred(4000000000u, nullptr, nullptr, nullptr,
                                       nullptr),
            nullptr);
}

// Eleven items in nine buckets of an 11-bucket table; the tenth addition
// grows it to 17 buckets where they all fall into two, so the move needs
// seven entries beyond the two it brings, and the new item an eighth.
// Whichever of the seven fails, the table ends as it was, keeping the
// entries it got as spares, and the new item is not stored.
TEST_F(HashTableTest, FailedGrowthRollsBack) {
  std::vector<Item> items = make_items(13);
  // The colliders come early: with nine buckets used, any addition grows.
  const unsigned stored[] = {0, 11, 1, 12, 2, 3, 4, 5, 6, 7, 8};
  for (int allowance = 0; allowance <= 8; allowance++) {
    HashTable *table = hash_table_create(0, nullptr, hash_crowding_after_growth,
                                         equal_value, nullptr);
    ASSERT_NE(table, nullptr);
    for (unsigned v : stored)
      ASSERT_EQ(hash_table_add(table, &items[v]), &items[v]);
    ASSERT_EQ(table->used_bucket_count, 9u);
    auto before = layout_of(table);
    HashEntry *old_buckets = table->buckets;

    malloc_allowance = allowance;
    int result = hash_table_add_new(table, &items[9], nullptr);
    malloc_allowance = -1;
    // The last allowance lets the growth through but not the entry that
    // the new item then needs: the grown table stays, without the item.
    if (allowance == 7) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(table->bucket_count, 17u);
      EXPECT_EQ(table->entry_count, 11u);
      EXPECT_EQ(hash_table_find(table, &items[9]), nullptr);
      ASSERT_EQ(hash_table_add_new(table, &items[9], nullptr), 1);
    } else if (allowance < 7) {
      EXPECT_EQ(result, -1) << "allowance " << allowance;
      EXPECT_EQ(table->bucket_count, 11u) << "allowance " << allowance;
      EXPECT_EQ(table->buckets, old_buckets) << "allowance " << allowance;
      auto after = layout_of(table);
      // The chains may come back in another order; the buckets may not.
      ASSERT_EQ(after.size(), before.size()) << "allowance " << allowance;
      for (auto &[bucket, list] : before) {
        std::multiset<const void *> was(list.begin(), list.end());
        std::multiset<const void *> is(after[bucket].begin(),
                                       after[bucket].end());
        EXPECT_EQ(is, was) << "allowance " << allowance << " bucket " << bucket;
      }
      EXPECT_EQ(spare_count(table), static_cast<size_t>(allowance));
      EXPECT_EQ(hash_table_find(table, &items[9]), nullptr);
      // Once memory is back, the same addition succeeds.
      ASSERT_EQ(hash_table_add_new(table, &items[9], nullptr), 1);
    } else {
      EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(table->bucket_count, 17u) << "allowance " << allowance;
    auto grown = layout_of(table);
    EXPECT_EQ(grown.size(), 2u) << "allowance " << allowance;
    EXPECT_EQ(grown[0].size() + grown[1].size(), 12u);
    for (unsigned v : stored)
      EXPECT_EQ(hash_table_find(table, &items[v]), &items[v]) << v;
    EXPECT_EQ(hash_table_find(table, &items[9]), &items[9]);
    hash_table_destroy(table);
  }
}

TEST_F(HashTableTest, FailedBucketArrayLeavesTableAlone) {
  std::vector<Item> items = make_items(10);
  HashTable *table =
      hash_table_create(0, nullptr, hash_value, equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  for (unsigned v = 0; v < 9; v++)
    ASSERT_EQ(hash_table_add(table, &items[v]), &items[v]);
  calloc_fails = true;
  calloc_counts.clear();
  EXPECT_EQ(hash_table_add(table, &items[9]), nullptr);
  EXPECT_EQ(calloc_counts, std::vector<size_t>{17});
  EXPECT_FALSE(hash_table_resize(table, 100));
  EXPECT_EQ(table->bucket_count, 11u);
  EXPECT_EQ(layout_of(table).size(), 9u);
  calloc_fails = false;
  EXPECT_TRUE(hash_table_resize(table, 8)); // already the right count
  EXPECT_TRUE(hash_table_resize(table, 100));
  EXPECT_EQ(table->bucket_count, 127u);
  EXPECT_EQ(layout_of(table).size(), 9u);
  EXPECT_FALSE(hash_table_resize(table, 1000000000)); // too large
  EXPECT_EQ(table->bucket_count, 127u);
  hash_table_destroy(table);
}

// Removal shrinks once fewer than 0.2 of the buckets are used; when the
// smaller array cannot be had, the spare entries are given back instead.
TEST_F(HashTableTest, ShrinksOnRemoval) {
  static const HashTuning shrinking = {0.2f, 0.5f, 0.8f, 1.5f, false};
  std::vector<Item> items = make_items(255);
  HashTable *table =
      hash_table_create(100, &shrinking, hash_value, equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->bucket_count, 127u);
  for (unsigned v = 0; v <= 30; v++)
    ASSERT_EQ(hash_table_add(table, &items[v]), &items[v]);
  for (unsigned v : {127u, 254u}) // the overflow of bucket 0
    ASSERT_EQ(hash_table_add(table, &items[v]), &items[v]);
  for (unsigned v : {127u, 254u})
    ASSERT_EQ(hash_table_remove(table, &items[v]), &items[v]);
  ASSERT_EQ(spare_count(table), 2u);
  for (unsigned v = 30; v > 25; v--)
    ASSERT_EQ(hash_table_remove(table, &items[v]), &items[v]);
  ASSERT_EQ(table->used_bucket_count, 26u); // not below 25.4
  EXPECT_EQ(table->bucket_count, 127u);

  calloc_fails = true;
  EXPECT_EQ(hash_table_remove(table, &items[25]), &items[25]);
  EXPECT_EQ(calloc_counts.back(), 67u);
  EXPECT_EQ(table->bucket_count, 127u);
  EXPECT_EQ(spare_count(table), 0u);
  calloc_fails = false;
  EXPECT_EQ(hash_table_remove(table, &items[24]), &items[24]);
  EXPECT_EQ(table->bucket_count, 67u);
  EXPECT_EQ(layout_of(table).size(), 24u);
  for (unsigned v = 0; v < 24; v++)
    EXPECT_EQ(hash_table_find(table, &items[v]), &items[v]) << v;
  hash_table_destroy(table);
}

// A tuning spoiled after creation is found out at the next growth and
// replaced by the standard one, which then decides the growth.
TEST_F(HashTableTest, GrowthReplacesSpoiledTuning) {
  HashTuning tuning = {0.0f, 1.0f, 0.5f, 1.5f, false};
  std::vector<Item> items = make_items(20);
  HashTable *table =
      hash_table_create(5, &tuning, hash_value, equal_value, nullptr);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->bucket_count, 11u);
  for (unsigned v = 0; v < 6; v++)
    ASSERT_EQ(hash_table_add(table, &items[v]), &items[v]);
  tuning.grow_ratio = 1.0f;
  // More than 0.5 but not more than 0.8 of the buckets used: no growth.
  ASSERT_EQ(hash_table_add(table, &items[6]), &items[6]);
  EXPECT_EQ(table->tuning, &standard_tuning);
  EXPECT_EQ(table->bucket_count, 11u);
  for (unsigned v = 7; v < 10; v++)
    ASSERT_EQ(hash_table_add(table, &items[v]), &items[v]);
  EXPECT_EQ(table->bucket_count, 17u);
  hash_table_destroy(table);
}

// Lookups, additions and removals of a few thousand items, checked
// against a plain set, under tunings that grow, shrink and size by buckets.
TEST_F(HashTableTest, StaysConsistentOverManyOperations) {
  static const HashTuning shrinking = {0.2f, 0.5f, 0.8f, 1.5f, false};
  static const HashTuning by_buckets = {0.1f, 0.5f, 0.6f, 2.0f, true};
  const HashTuning *tunings[] = {nullptr, &shrinking, &by_buckets};
  std::vector<Item> items = make_items(4000);
  for (const HashTuning *tuning : tunings) {
    int which = tuning == nullptr ? 0 : tuning == &shrinking ? 1 : 2;
    HashTable *table =
        hash_table_create(0, tuning, hash_scrambled, equal_value, nullptr);
    ASSERT_NE(table, nullptr);
    std::set<unsigned> model;
    std::mt19937 next(12345);
    for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 6000; i++) {
        Item &item = items[next() % items.size()];
        Item probe = item;
        if (next() % 3 != 0) {
          // A copy stands for an item already stored and must find it.
          bool stored = model.count(item.value) != 0;
          ASSERT_EQ(hash_table_add(table, stored ? &probe : &item), &item)
              << which << " value " << item.value;
          model.insert(item.value);
        } else {
          void *removed = hash_table_remove(table, &probe);
          ASSERT_EQ(removed, model.count(item.value) ? &item : nullptr)
              << which << " value " << item.value;
          model.erase(item.value);
        }
      }
      layout_of(table);
      ASSERT_EQ(table->entry_count, model.size()) << which;
      for (const Item &item : items) {
        Item probe = item;
        EXPECT_EQ(hash_table_find(table, &probe),
                  model.count(item.value) ? &item : nullptr)
            << which << " value " << item.value;
      }
    }
    size_t largest = table->bucket_count;
    EXPECT_GT(largest, 1000u) << which;
    for (const Item &item : items) {
      Item probe = item;
      EXPECT_EQ(hash_table_remove(table, &probe),
                model.count(item.value) ? &item : nullptr)
          << which << " value " << item.value;
    }
    EXPECT_EQ(table->entry_count, 0u);
    EXPECT_EQ(table->used_bucket_count, 0u);
    layout_of(table);
    if (tuning)
      EXPECT_LT(table->bucket_count, largest / 10) << which;
    else
      EXPECT_EQ(table->bucket_count, largest); // the standard never shrinks
    hash_table_destroy(table);
  }
}

static std::vector<std::string> freed_names;
static void record_and_free(void *item) {
  freed_names.push_back(static_cast<Item *>(item)->name);
  free(item);
}

static Item *new_item(unsigned value) {
  Item *item = static_cast<Item *>(malloc(sizeof *item));
  item->value = value;
  snprintf(item->name, sizeof item->name, "%u", value);
  return item;
}

TEST_F(HashTableTest, DestroyFreesEveryItem) {
  freed_names.clear();
  HashTable *table =
      hash_table_create(0, nullptr, hash_value, equal_value, record_and_free);
  ASSERT_NE(table, nullptr);
  for (unsigned v : {1u, 12u, 23u, 2u, 24u, 5u})
    ASSERT_NE(hash_table_add(table, new_item(v)), nullptr);
  Item probe = {24, ""};
  Item *removed = static_cast<Item *>(hash_table_remove(table, &probe));
  ASSERT_NE(removed, nullptr);
  EXPECT_TRUE(freed_names.empty()); // removal never disposes of an item
  free(removed);
  // Bucket by bucket, the head first and then its chain in order.
  hash_table_destroy(table);
  EXPECT_EQ(freed_names, (std::vector<std::string>{"1", "23", "12", "2", "5"}));

  freed_names.clear();
  table =
      hash_table_create(0, nullptr, hash_value, equal_value, record_and_free);
  ASSERT_NE(table, nullptr);
  Item local = {3, "3"};
  ASSERT_EQ(hash_table_add(table, &local), &local);
  ASSERT_EQ(hash_table_remove(table, &local), &local);
  hash_table_destroy(table); // empty: nothing to dispose of
  EXPECT_TRUE(freed_names.empty());
}

TEST_F(HashTableTest, DefaultsCompareAddresses) {
  HashTable *table = hash_table_create(0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->hash_fn, default_pointer_hash);
  EXPECT_EQ(table->equal_fn, default_pointer_equal);
  Item a = {1, "a"}, b = {1, "b"};
  EXPECT_EQ(hash_table_add(table, &a), &a);
  EXPECT_EQ(hash_table_add(table, &b), &b); // equal values, other address
  EXPECT_EQ(hash_table_find(table, &a), &a);
  EXPECT_EQ(hash_table_find(table, &b), &b);
  EXPECT_EQ(table->entry_count, 2u);
  layout_of(table);
  hash_table_destroy(table);
}

TEST(DefaultPointerHash, RotatesTheLow32Bits) {
  struct {
    uintptr_t address;
    size_t n, expected;
  } cases[] = {
      {0x1234567890, 103, 75}, // high bits are dropped
      {0x1234567890, 1ull << 40, 109760274},
      {0x7f0000000008, 1ull << 40, 1},
      {0x5, 1ull << 40, 2684354560}, // low bits move to the top
      {0xfffffff8, 103, 97},
      {0xfffffff8, 1ull << 40, 536870911},
  };
  for (const auto &c : cases)
    EXPECT_EQ(
        default_pointer_hash(reinterpret_cast<const void *>(c.address), c.n),
        c.expected)
        << std::hex << c.address << " " << c.n;
}

TEST(RotatingStringHash, FoldsSignedBytes) {
  struct {
    const char *text;
    size_t n, expected;
  } cases[] = {
      {"", 61, 0},
      {"a", 61, 36},
      {"a", 1ull << 40, 97},
      {"ab", 1ull << 40, 49762},
      {"\x80", 1ull << 40, 4294967168}, // -128 modulo 2^32
      {"\x80", 61, 51},
      {"abcdef", 1ull << 40, 429715593}, // bits rotate round
      {"z\xffq", 1ull << 40, 31981169},
      {"/usr/local/bin/prog", 1ull << 40, 3639147885},
      {"/usr/local/bin/prog", 61, 3},
  };
  for (const auto &c : cases)
    EXPECT_EQ(rotating_string_hash(c.text, c.n), c.expected)
        << '"' << c.text << "\" " << c.n;
}

static size_t hash_out_of_range(const void *, size_t n) {
  return n;
}
static bool equal_always(const void *, const void *) {
  return true;
}

TEST(HashTableDeathTest, ContractViolationsAbort) {
  Item a = {1, "a"};
  HashTable *broken =
      hash_table_create(0, nullptr, hash_out_of_range, nullptr, nullptr);
  ASSERT_NE(broken, nullptr);
  EXPECT_EXIT((void)hash_table_add(broken, &a),
              testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT((void)hash_table_find(broken, &a),
              testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT((void)hash_table_remove(broken, &a),
              testing::KilledBySignal(SIGABRT), "");
  hash_table_destroy(broken);

  HashTable *table = hash_table_create(0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(table, nullptr);
  EXPECT_EXIT((void)hash_table_add(table, nullptr),
              testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT((void)hash_table_add_new(table, nullptr, nullptr),
              testing::KilledBySignal(SIGABRT), "");
  hash_table_destroy(table);

  // Nine items fill nine buckets; the tenth is absent from its empty bucket
  // but, after the growth, meets an item that the equality calls equal.
  std::vector<Item> items = make_items(10);
  table = hash_table_create(0, nullptr, hash_crowding_after_growth,
                            equal_always, nullptr);
  ASSERT_NE(table, nullptr);
  for (unsigned v = 0; v < 9; v++)
    ASSERT_EQ(hash_table_add(table, &items[v]), &items[v]);
  EXPECT_EXIT((void)hash_table_add(table, &items[9]),
              testing::KilledBySignal(SIGABRT), "");
  hash_table_destroy(table);
}
