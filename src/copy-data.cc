#include "copy-data.h"

#include <errno.h>
#include <error.h>
#include <linux/fs.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "checked-alloc.h"
#include "copy-options.h"
#include "data-blocks.h"
#include "extent-scan.h"
#include "quote.h"
#include "translate.h"

size_t io_block_size(const struct stat *st) {
  // Smaller sizes would mean many short reads, larger ones a buffer out of
  // proportion to any file; both give way to 32 KiB.
  if (st->st_blksize >= 32768 && st->st_blksize <= 536870912)
    return static_cast<size_t>(st->st_blksize);
  return 32768;
}

size_t buffer_size_lcm(size_t a, size_t b, size_t limit) {
  if (a == 0)
    return std::min(b ? b : 8192, limit);
  if (b == 0)
    return std::min(a, limit);
  // Computed as the 32-bit values it must fit in; an overflow shows as a
  // multiple that no longer divides back.
  uint32_t gcd = std::gcd(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
  uint32_t lcm = static_cast<uint32_t>(a / gcd) * static_cast<uint32_t>(b);
  if (lcm <= limit && lcm / b == a / gcd)
    return lcm;
  return std::min(a, limit);
}

// The largest buffer whose size and alignment slop fit a signed 32-bit
// count.
static size_t buffer_limit(size_t alignment) {
  return 2147483644 - alignment;
}

// buffer_size_lcm of the block sizes of the pair of files before: a run
// copies between the same two file systems file after file, so the
// division loop of the common multiple runs once, not once a file.
struct BlockSizePair {
  size_t source, dest, limit, lcm; // lcm 0: nothing remembered yet
};
static BlockSizePair last_block_sizes;

static size_t block_sizes_lcm(size_t source, size_t dest, size_t limit) {
  BlockSizePair &last = last_block_sizes;
  if (last.lcm == 0 || last.source != source || last.dest != dest ||
      last.limit != limit)
    last = {source, dest, limit, buffer_size_lcm(source, dest, limit)};
  return last.lcm;
}

size_t plain_copy_buffer_size(const struct stat *source,
                              const struct stat *dest, size_t alignment) {
  size_t limit = buffer_limit(alignment);
  size_t lcm =
      block_sizes_lcm(io_block_size(source), io_block_size(dest), limit);
  uint32_t n = static_cast<uint32_t>(io_block_size(dest));
  // A small file is read whole in one call, and its end seen in the next.
  if (S_ISREG(source->st_mode) && source->st_size < static_cast<off_t>(n))
    n = static_cast<uint32_t>(source->st_size) + 1;
  uint32_t l = static_cast<uint32_t>(lcm);
  uint32_t rounded = n + (l - n % l) % l;
  if (rounded == 0 || rounded > limit)
    return lcm;
  return rounded;
}

// The first address in BUFFER that is a multiple of ALIGNMENT.
static char *align_up(char *buffer, size_t alignment) {
  uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
  return buffer + (alignment - address % alignment) % alignment;
}

// A pair of file systems, by device, between which the kernel refused a
// way of copying; later files between them go straight to the next way.
// One pair is kept: a run installs from one tree into another.
struct RefusedPair {
  bool known;
  dev_t source, dest;
};

static RefusedPair clone_refused;       // the clone request
static RefusedPair kernel_copy_refused; // copy_file_range

static bool refused_between(const RefusedPair *pair, const struct stat *source,
                            const struct stat *dest) {
  return pair->known && pair->source == source->st_dev &&
         pair->dest == dest->st_dev;
}

static void remember_refusal(RefusedPair *pair, const struct stat *source,
                             const struct stat *dest) {
  *pair = {true, source->st_dev, dest->st_dev};
}

// What the clone request did.
enum CloneResult { CLONE_DONE, CLONE_NOT_DONE, CLONE_FAILED };

// Clones the source's data into the destination when the options allow
// it.  With REFLINK_AUTO the request is made only between regular files on
// one file system that has not refused it; a refusal falls through
// silently.  With REFLINK_ALWAYS a failure is reported.
static CloneResult clone_data(int source_fd, int dest_fd,
                              const char *source_name, const char *dest_name,
                              const CopyOptions *options,
                              const struct stat *source_st,
                              const struct stat *dest_st) {
  if (options->reflink_mode == REFLINK_NEVER)
    return CLONE_NOT_DONE;
  bool always = options->reflink_mode == REFLINK_ALWAYS;
  if (!always && (!S_ISREG(source_st->st_mode) || !S_ISREG(dest_st->st_mode) ||
                  source_st->st_dev != dest_st->st_dev ||
                  refused_between(&clone_refused, source_st, dest_st)))
    return CLONE_NOT_DONE; // extents are shared within one file system only
  if (ioctl(dest_fd, FICLONE, source_fd) == 0)
    return CLONE_DONE;
  if (always) {
    error(0, errno, _("failed to clone %s from %s"), quote_name_n(0, dest_name),
          quote_name_n(1, source_name));
    return CLONE_FAILED;
  }
  // EOPNOTSUPP and ENOTTY: this file system shares no extents; EXDEV: not
  // between these two.  Other refusals (EINVAL for files the file system
  // will not share) concern these files alone.
  if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV)
    remember_refusal(&clone_refused, source_st, dest_st);
  return CLONE_NOT_DONE;
}

// What one read and one write move where the kernel cannot copy between
// two file systems at all and the whole file goes through the buffer.
// Measured with bench/cross-copy (64 MiB between tmpfs, ext4, xfs and
// btrfs, CPU): reads of 32 KiB cost up to 1.4 times those of 1 MiB and
// sendfile up to 1.2 times; 128 KiB and 1 MiB come within 5% of each
// other either way, 1 MiB in an eighth of the calls.  It also bounds what
// the buffer holds for such copies.
static const size_t refused_transfer_size = size_t{1} << 20;

// The process's one transfer buffer, of at least SIZE bytes aligned to
// ALIGNMENT: kept from file to file, and made large enough for the copy
// between file systems at once, so that a run allocates it once; replaced
// only by a larger one, for a file system of larger blocks.  Never freed:
// it stays reachable here.
static char *transfer_buffer(size_t size, size_t alignment) {
  static char *raw;
  static size_t raw_size;
  // The bytes past the used size are slack for the alignment.
  size_t wanted = std::max(size, refused_transfer_size) + alignment + 3;
  if (wanted > raw_size) {
    free(raw);
    raw = static_cast<char *>(checked_alloc(wanted));
    raw_size = wanted;
  }
  return align_up(raw, alignment);
}

// The alignment of the transfer buffer: a multiple of the page size and of
// 4.  Computed once: the page size does not change while the process runs.
static size_t transfer_alignment() {
  static size_t alignment; // 0 until first asked
  if (alignment == 0)
    alignment = std::lcm(static_cast<size_t>(getpagesize()), size_t{4});
  return alignment;
}

// What moving one file's data needs besides the range being moved.  The
// read/write copy's buffer is worked out and fetched only when a copy
// through it first needs it: where the kernel moves the data, as it does
// for most files, the buffer is never touched.
struct DataMove {
  int source_fd, dest_fd;
  const char *source_name, *dest_name;
  const struct stat *source_st, *dest_st;
  KernelCopy kernel;
  bool blocks_make_holes; // the block copy reads the destination's blocks
  bool whole_refused;     // the kernel refused the whole file: large transfers
  char *buffer;           // null until first needed
  size_t buffer_size;
  bool *out_of_room; // where a write refused for lack of space is noted
};

// The transfer buffer, sized by the block copy's rules for this pair of
// files, whichever copy first needs it: a hole can only be made of a whole
// block read in one call, so with holes the reads follow the destination's
// blocks.  A whole file that the kernel cannot copy between its two file
// systems moves in transfers of refused_transfer_size, a multiple of the
// block copy's size; what is left of a file that the kernel began keeps the
// block copy's size.
static void make_buffer(DataMove *m) {
  size_t alignment = transfer_alignment();
  size_t size =
      m->blocks_make_holes
          ? io_block_size(m->dest_st)
          : plain_copy_buffer_size(m->source_st, m->dest_st, alignment);
  if (m->whole_refused && size < refused_transfer_size)
    size *= (refused_transfer_size + size - 1) / size;
  m->buffer_size = size;
  m->buffer = transfer_buffer(size, alignment);
}

// Moves up to MAX_READ bytes through the buffer, made now if this is its
// first use, after MOVED bytes that the kernel moved; as copy_data_blocks
// otherwise.  The offsets stand where the kernel left them.
[[nodiscard]] static bool move_through_buffer(DataMove *m, bool make_holes,
                                              uint64_t max_read, uint64_t moved,
                                              uint64_t *total_read,
                                              bool *last_was_hole) {
  if (!m->buffer)
    make_buffer(m);
  bool ok = copy_data_blocks(m->source_fd, m->dest_fd, m->buffer,
                             m->buffer_size, make_holes, m->source_name,
                             m->dest_name, max_read - moved, total_read,
                             last_was_hole, m->out_of_room);
  *total_read += moved;
  return ok;
}

// Moves up to MAX_READ bytes from the source's offset to the
// destination's: by the kernel while it may and no holes are made, the
// rest through the buffer.  As copy_data_blocks otherwise, a zero answer of
// the kernel ending the copy only once TRUSTED_TOTAL bytes have moved.
[[nodiscard]] static bool move_data(DataMove *m, bool make_holes,
                                    uint64_t trusted_total, uint64_t max_read,
                                    uint64_t *total_read, bool *last_was_hole) {
  uint64_t moved = 0;
  if (m->kernel == KERNEL_COPY_TRY && !make_holes &&
      copy_data_in_kernel(m->source_fd, m->dest_fd, &m->kernel, trusted_total,
                          max_read, &moved)) {
    *total_read = moved;
    *last_was_hole = false;
    return true;
  }
  return move_through_buffer(m, make_holes, max_read, moved, total_read,
                             last_was_hole);
}

// Whether a region-driven copy finished the file, failed (reported), or
// found no map of the source's data, so that the plain copy has to do the
// work.
enum RegionCopyResult { REGIONS_DONE, REGIONS_FAILED, REGIONS_PLAIN };

// The state of a copy that moves the source's data regions one by one,
// the gaps between them becoming holes or, with SPARSE_NEVER, written zeros.
struct RegionCopy {
  DataMove *move;
  off_t source_size;
  SparseMode sparse_mode;
  off_t covered_end;   // where the last region ended (0 at first)
  off_t source_offset; // the source descriptor's offset
  off_t copied_to;     // where the data copied so far ends
  bool last_made_hole; // the destination's end is a hole still to be sized
  bool reached_end;    // the source's size has been reached
};

static void region_copy_begin(RegionCopy *rc, DataMove *move, off_t source_size,
                              SparseMode sparse_mode) {
  *rc = {move, source_size, sparse_mode, 0, 0, 0, true, false};
}

// Copies the LENGTH bytes of data at START, after the gap since the last
// region.  False after a diagnostic.
static bool copy_region(RegionCopy *rc, off_t start, uint64_t length) {
  DataMove *m = rc->move;
  rc->last_made_hole = false;
  if (rc->source_offset != start) {
    if (lseek(m->source_fd, start, SEEK_SET) < 0) {
      error(0, errno, _("cannot lseek %s"), quote_name(m->source_name));
      return false;
    }
  }
  uint64_t gap = static_cast<uint64_t>(start - rc->covered_end);
  if (gap != 0) {
    if (rc->sparse_mode == SPARSE_NEVER) {
      if (!fill_with_zeros(m->dest_fd, gap)) {
        error(0, errno, _("%s: write failed"), quote_for_colon(m->dest_name));
        return false;
      }
    } else {
      if (lseek(m->dest_fd, start, SEEK_SET) < 0) {
        error(0, errno, _("cannot lseek %s"), quote_name(m->dest_name));
        return false;
      }
      rc->last_made_hole = true;
    }
  }
  rc->covered_end = start + static_cast<off_t>(length);
  uint64_t bytes_read;
  // Within a region, only SPARSE_ALWAYS looks for zeros; an early end of a
  // region is confirmed by a read.
  if (!move_data(m, rc->sparse_mode == SPARSE_ALWAYS, length, length,
                 &bytes_read, &rc->last_made_hole))
    return false;
  rc->copied_to = start + static_cast<off_t>(bytes_read);
  rc->source_offset = rc->copied_to;
  if (rc->copied_to == rc->source_size)
    rc->reached_end = true;
  return true;
}

// Gives the destination the source's size after the last region.
static RegionCopyResult finish_regions(RegionCopy *rc) {
  DataMove *m = rc->move;
  if (rc->copied_to < rc->source_size || rc->last_made_hole) {
    bool extended =
        rc->sparse_mode == SPARSE_NEVER
            ? fill_with_zeros(m->dest_fd, static_cast<uint64_t>(
                                              rc->source_size - rc->copied_to))
            : ftruncate(m->dest_fd, rc->source_size) == 0;
    if (!extended) {
      error(0, errno, _("failed to extend %s"), quote_name(m->dest_name));
      return REGIONS_FAILED;
    }
  }
  return REGIONS_DONE;
}

// Copies the regions that the source's extent map names.
static RegionCopyResult copy_extents(RegionCopy *rc) {
  ExtentScan scan;
  extent_scan_begin(&scan, rc->move->source_fd);
  for (;;) {
    if (!extent_scan_read(&scan)) {
      // A read that fails after some queries keeps what they stored.
      int saved_errno = errno;
      extent_scan_release(&scan);
      errno = saved_errno;
      if (scan.reached_end)
        break; // the file has no data at all
      if (scan.first_query_failed)
        return REGIONS_PLAIN; // this file system keeps no extent map
      error(0, errno, _("%s: failed to get extents info"),
            quote_for_colon(rc->move->source_name));
      return REGIONS_FAILED;
    }
    bool failed = false;
    for (const ExtentEntry &entry : extent_scan_batch(&scan)) {
      if (entry.logical_offset >= rc->source_size) {
        // Blocks kept beyond the end of the file hold no data of it;
        // copying them would make the copy longer than its source.
        scan.reached_end = true;
        break;
      }
      if (!copy_region(rc, entry.logical_offset, entry.length)) {
        failed = true;
        break;
      }
      if (rc->reached_end) {
        scan.reached_end = true;
        break;
      }
    }
    extent_scan_release(&scan);
    if (failed)
      return REGIONS_FAILED;
    if (scan.reached_end)
      break;
  }
  return finish_regions(rc);
}

// Puts the source back at its start for the block copy, nothing having
// been copied yet.
static RegionCopyResult restart_plainly(RegionCopy *rc) {
  if (lseek(rc->move->source_fd, 0, SEEK_SET) < 0) {
    error(0, errno, _("cannot lseek %s"), quote_name(rc->move->source_name));
    return REGIONS_FAILED;
  }
  return REGIONS_PLAIN;
}

// Copies the regions that SEEK_DATA and SEEK_HOLE find, where the file
// system keeps no extent map.
static RegionCopyResult copy_seeking_data(RegionCopy *rc) {
  for (off_t at = 0; at < rc->source_size && !rc->reached_end;) {
    off_t start, end;
    if (!seek_data_region(rc->move->source_fd, at, &start, &end)) {
      if (errno == ENXIO)
        break; // only a hole is left
      // EINVAL and the like at the start: this file system cannot seek
      // for data, and nothing is copied yet.
      if (at == 0)
        return restart_plainly(rc);
      error(0, errno, _("cannot lseek %s"), quote_name(rc->move->source_name));
      return REGIONS_FAILED;
    }
    rc->source_offset = end;
    // A file that looks sparse shown as one run of data: the file system
    // seeks without knowing its holes, and the block copy finds them.
    if (at == 0 && start == 0 && end >= rc->source_size)
      return restart_plainly(rc);
    if (start >= rc->source_size)
      break; // data past the size taken at the start is no data of it
    end = std::min(end, rc->source_size);
    if (!copy_region(rc, start, static_cast<uint64_t>(end - start)))
      return REGIONS_FAILED;
    at = end;
  }
  return finish_regions(rc);
}

// Whether the block copy makes holes of the all-zero blocks it reads.
static bool block_copy_makes_holes(const CopyOptions *options,
                                   const struct stat *dest_st,
                                   bool looks_sparse) {
  return S_ISREG(dest_st->st_mode) &&
         (options->sparse_mode == SPARSE_ALWAYS ||
          (options->sparse_mode == SPARSE_AUTO && looks_sparse));
}

// KERNEL_COPY_TRY where the kernel's copy may be tried, KERNEL_COPY_REFUSED
// where it may but these file systems refused it before, else
// KERNEL_COPY_OFF.
static KernelCopy kernel_copy_start(const CopyOptions *options,
                                    const struct stat *source_st,
                                    const struct stat *dest_st) {
  // The kernel's copy may share extents as a clone does, so it is used only
  // where cloning is allowed; a file that reports no size is read, since
  // its contents may not match it.
  if (options->reflink_mode != REFLINK_NEVER && S_ISREG(dest_st->st_mode) &&
      S_ISREG(source_st->st_mode) && source_st->st_size > 0)
    return refused_between(&kernel_copy_refused, source_st, dest_st)
               ? KERNEL_COPY_REFUSED
               : KERNEL_COPY_TRY;
  return KERNEL_COPY_OFF;
}

// Notes a refusal of the kernel's copy between the pair of file systems
// of M, so that later files between them go straight to the buffer.
static void note_kernel_refusal(const DataMove *m) {
  if (m->kernel == KERNEL_COPY_REFUSED)
    remember_refusal(&kernel_copy_refused, m->source_st, m->dest_st);
}

// The copy of the source's data regions one by one; REGIONS_PLAIN when no
// map of them was found and nothing is copied yet.
static RegionCopyResult copy_regions(DataMove *m, SparseMode sparse_mode) {
  RegionCopy rc;
  region_copy_begin(&rc, m, m->source_st->st_size, sparse_mode);
  RegionCopyResult r = copy_extents(&rc);
  if (r == REGIONS_PLAIN)
    r = copy_seeking_data(&rc);
  if (r != REGIONS_PLAIN)
    note_kernel_refusal(m);
  return r;
}

// The block copy of the whole file through the buffer, after the MOVED
// bytes from its start that the kernel copied; false after one diagnostic.
[[nodiscard]] static bool copy_blocks(DataMove *m, uint64_t moved) {
  uint64_t bytes_read;
  bool last_made_hole;
  bool ok = move_through_buffer(m, m->blocks_make_holes, UINT64_MAX, moved,
                                &bytes_read, &last_made_hole);
  // Skipping the last block by seeking does not give the file its length.
  if (ok && last_made_hole &&
      ftruncate(m->dest_fd, static_cast<off_t>(bytes_read)) != 0) {
    error(0, errno, _("failed to extend %s"), quote_name(m->dest_name));
    ok = false;
  }
  note_kernel_refusal(m);
  return ok;
}

// Whether the clone request waits for the kernel's copy: with REFLINK_AUTO,
// a file without holes that the kernel may move whole gets no request of
// its own, since where the file system shares extents (btrfs, xfs)
// copy_file_range shares them as the request would, and elsewhere the
// request is refused.  A file with holes keeps the request first: one call
// shares its data and its holes, where the kernel would copy region by
// region.
static bool clone_after_kernel(const CopyOptions *options, KernelCopy kernel,
                               bool looks_sparse, bool blocks_make_holes) {
  return options->reflink_mode == REFLINK_AUTO && kernel == KERNEL_COPY_TRY &&
         !looks_sparse && !blocks_make_holes;
}

bool copy_file_data(int source_fd, int dest_fd, const char *source_name,
                    const char *dest_name, const CopyOptions *options,
                    const struct stat *source_st, const struct stat *dest_st,
                    bool *out_of_room) {
  bool looks_sparse = S_ISREG(dest_st->st_mode) &&
                      S_ISREG(source_st->st_mode) &&
                      source_st->st_blocks < source_st->st_size / 512;
  KernelCopy kernel = kernel_copy_start(options, source_st, dest_st);
  bool blocks_make_holes =
      block_copy_makes_holes(options, dest_st, looks_sparse);
  bool clone_later =
      clone_after_kernel(options, kernel, looks_sparse, blocks_make_holes);
  if (!clone_later) {
    switch (clone_data(source_fd, dest_fd, source_name, dest_name, options,
                       source_st, dest_st)) {
    case CLONE_DONE:
      return true;
    case CLONE_FAILED:
      return false;
    case CLONE_NOT_DONE:
      break;
    }
  }

  if (looks_sparse) {
    DataMove move = {source_fd, dest_fd, source_name, dest_name,
                     source_st, dest_st, kernel,      blocks_make_holes,
                     false,     nullptr, 0,           out_of_room};
    RegionCopyResult r = copy_regions(&move, options->sparse_mode);
    if (r != REGIONS_PLAIN)
      return r == REGIONS_DONE;
    // Nothing was copied yet, the kernel not asked: the whole file is
    // copied from its start.
  }
  // The kernel's copy of the whole file is all that most files need: the
  // record of the move and the buffer are made only where it stops short.
  uint64_t moved = 0;
  if (kernel == KERNEL_COPY_TRY && !blocks_make_holes &&
      copy_data_in_kernel(source_fd, dest_fd, &kernel,
                          static_cast<uint64_t>(source_st->st_size), UINT64_MAX,
                          &moved))
    return true;
  // A kernel that moved nothing (no copy_file_range, or one that refuses
  // these files) leaves the request its turn before the buffer, so that
  // the copy still shares extents wherever the file system can.  With
  // REFLINK_AUTO the request cannot fail.
  if (clone_later && moved == 0 &&
      clone_data(source_fd, dest_fd, source_name, dest_name, options, source_st,
                 dest_st) == CLONE_DONE)
    return true;
  // Refused from the first byte, the whole file goes through the buffer.
  bool whole_refused =
      kernel == KERNEL_COPY_REFUSED && moved == 0 && !blocks_make_holes;
  DataMove move = {source_fd,     dest_fd, source_name, dest_name,
                   source_st,     dest_st, kernel,      blocks_make_holes,
                   whole_refused, nullptr, 0,           out_of_room};
  return copy_blocks(&move, moved);
}
