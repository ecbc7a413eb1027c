// extent-scan: asking the kernel where a file's data lies, in batches of
// merged extents (or run by run by seeking, where it keeps no extent map),
// so that a copy can skip the holes between them.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <span>

// One run of data: touching kernel extents of equal flags, merged.
struct ExtentEntry {
  off_t logical_offset; // where the run starts in the file
  uint64_t length;      // bytes in the run
  uint32_t flags;       // kernel extent flags of the last extent merged
};

// State of one scan; lives in the caller's frame.  Begun by
// extent_scan_begin, read repeatedly, the batch released after each read.
struct ExtentScan {
  int fd;                  // the descriptor scanned
  off_t next_offset;       // where the next query starts
  uint32_t fiemap_flags;   // request flags of every query
  uint32_t ei_count;       // entries of the batch in extents
  bool first_query_failed; // the file system cannot map this file
  bool reached_end;        // the last extent has been seen (the copy may set
                           // it too, once it has reached the source size)
  ExtentEntry *extents;    // the batch; owned, null when released
};

// Starts a scan of FD at offset 0.
void extent_scan_begin(ExtentScan *scan, int fd);

// Fills scan->extents from its first entry with the next batch: ascending,
// not overlapping, no touching neighbours of equal flags.  Returns true when
// a batch (possibly empty) is there; false on failure (first_query_failed
// set when nothing was mapped yet) or when the file has no extents at all
// (reached_end set).  Prints nothing.
[[nodiscard]] bool extent_scan_read(ExtentScan *scan);

// Frees the batch; extents becomes null and ei_count 0.
void extent_scan_release(ExtentScan *scan);

// The batch of the last successful extent_scan_read.
inline std::span<const ExtentEntry> extent_scan_batch(const ExtentScan *scan) {
  return {scan->extents, scan->ei_count};
}

// Where the extent map is missing: the first run of data of FD at or after
// FROM, as SEEK_DATA and SEEK_HOLE find it, in [*START, *END).  Returns
// true; false with errno set (ENXIO: nothing but a hole is left).  Moves
// FD's offset.  Prints nothing.
[[nodiscard]] bool seek_data_region(int fd, off_t from, off_t *start,
                                    off_t *end);
