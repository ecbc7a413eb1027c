#include "extent-scan.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "checked-alloc.h"
#include "contract.h"

// One query's area: the header and as many extent slots as fit behind it.
enum { FIEMAP_AREA_SIZE = 4096 };
static constexpr uint32_t extents_per_query =
    (FIEMAP_AREA_SIZE - sizeof(struct fiemap)) / sizeof(struct fiemap_extent);
static_assert(extents_per_query == 72);

void extent_scan_begin(ExtentScan *scan, int fd) {
  scan->fd = fd;
  scan->next_offset = 0;
  // The kernel flushes dirty data first, or delayed allocation would show
  // freshly written data as holes.
  scan->fiemap_flags = FIEMAP_FLAG_SYNC;
  scan->ei_count = 0;
  scan->first_query_failed = false;
  scan->reached_end = false;
  scan->extents = nullptr;
}

// Grows SCAN's array to COUNT entries; a size past the address space is
// reported as exhausted memory.
static void grow_extents(ExtentScan *scan, uint32_t count) {
  size_t bytes;
  if (__builtin_mul_overflow(count, sizeof(ExtentEntry), &bytes))
    report_memory_exhausted();
  scan->extents =
      static_cast<ExtentEntry *>(checked_realloc(scan->extents, bytes));
}

// Asks the kernel for the extents from SCAN's next offset into the fiemap
// over AREA; the ioctl's result, -1 with errno set on failure.
static int query_extents(ExtentScan *scan, unsigned char *area, size_t size) {
  memset(area, 0, size);
  struct fiemap *fiemap = reinterpret_cast<struct fiemap *>(area);
  fiemap->fm_start = scan->next_offset;
  fiemap->fm_length = ~static_cast<uint64_t>(scan->next_offset);
  fiemap->fm_flags = scan->fiemap_flags;
  fiemap->fm_extent_count = extents_per_query;
  return ioctl(scan->fd, FS_IOC_FIEMAP, fiemap);
}

// Stores E after the first *STORED runs of SCAN, joined to the last one where
// it continues it; false when E lies wholly inside what is covered already.
// Trimming E keeps its end, so the caller's check of that end holds.
static bool add_extent(ExtentScan *scan, uint32_t *stored,
                       struct fiemap_extent *e) {
  for (;;) {
    ExtentEntry *last = *stored > 0 ? &scan->extents[*stored - 1] : nullptr;
    uint64_t covered_end =
        last ? last->logical_offset + last->length : scan->next_offset;
    if (last && last->flags == (e->fe_flags & ~FIEMAP_EXTENT_LAST) &&
        e->fe_logical == covered_end) {
      // The LAST bit of a final extent is carried into the run.
      last->length += e->fe_length;
      last->flags = e->fe_flags;
      return true;
    }
    if (e->fe_logical < covered_end) {
      uint64_t overlap = covered_end - e->fe_logical;
      if (overlap >= e->fe_length)
        return false;
      // Keep only the part past what is covered, and look at it again:
      // it may now touch the previous run.
      e->fe_logical = covered_end;
      e->fe_length -= overlap;
      continue;
    }
    scan->extents[*stored] = {static_cast<off_t>(e->fe_logical), e->fe_length,
                              e->fe_flags};
    ++*stored;
    return true;
  }
}

bool extent_scan_read(ExtentScan *scan) {
  uint32_t stored = 0;
  alignas(struct fiemap) unsigned char area[FIEMAP_AREA_SIZE];
  for (;;) {
    struct fiemap *fiemap = reinterpret_cast<struct fiemap *>(area);
    struct fiemap_extent *fm_extents = fiemap->fm_extents;

    // ENOTTY, EOPNOTSUPP and the rest alike: before anything was handed out
    // the caller can still copy the file plainly.
    if (query_extents(scan, area, sizeof area) < 0) {
      if (scan->next_offset == 0)
        scan->first_query_failed = true;
      return false;
    }
    if (fiemap->fm_mapped_extents == 0) {
      // ei_count already equals the entries kept in this call.
      scan->reached_end = true;
      return scan->next_offset != 0;
    }

    // A kernel answer that breaks the mapping contract stops the program.
    REQUIRE(scan->ei_count <= UINT32_MAX - fiemap->fm_mapped_extents,
            "scan->ei_count <= (4294967295U) - fiemap->fm_mapped_extents");
    scan->ei_count += fiemap->fm_mapped_extents;
    grow_extents(scan, scan->ei_count);

    for (uint32_t i = 0; i < fiemap->fm_mapped_extents; i++) {
      REQUIRE(fm_extents[i].fe_logical <= INT64_MAX - fm_extents[i].fe_length,
              "fm_extents[i].fe_logical <= ((off_t) (! (! ((off_t) 0 < "
              "(off_t) -1)) ? (off_t) -1 : ((((off_t) 1 << (sizeof (off_t) "
              "* 8 - 2)) - 1) * 2 + 1))) - fm_extents[i].fe_length");
      if (!add_extent(scan, &stored, &fm_extents[i])) {
        if (scan->next_offset == 0)
          scan->first_query_failed = true;
        return false;
      }
    }

    ExtentEntry *last = &scan->extents[stored - 1];
    if (last->flags & FIEMAP_EXTENT_LAST)
      scan->reached_end = true;
    // A batch that grew past one query's worth ends one entry early: its
    // last run may continue in extents not asked for yet, and is fetched
    // again, whole, by the next read.
    if (stored > extents_per_query && !scan->reached_end) {
      stored--;
      last--;
    }
    scan->ei_count = stored;
    if (scan->reached_end)
      return true;
    scan->next_offset = last->logical_offset + last->length;
    if (stored >= extents_per_query)
      return true;
  }
}

void extent_scan_release(ExtentScan *scan) {
  free(scan->extents);
  scan->extents = nullptr;
  scan->ei_count = 0;
}

bool seek_data_region(int fd, off_t from, off_t *start, off_t *end) {
  off_t data = lseek(fd, from, SEEK_DATA);
  if (data < 0)
    return false;
  off_t hole = lseek(fd, data, SEEK_HOLE);
  if (hole < 0)
    return false;
  *start = data;
  *end = hole;
  return true;
}
