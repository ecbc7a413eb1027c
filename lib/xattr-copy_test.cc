/*
 * Checks the copying of extended attributes against real file systems mounted for each test, or
 * against the stub when HAVE_ATTR is off. Each copy runs in a child process, and the parent then
 * compares the child's exit status and its error text with what the chosen options should print.
 * With the library, one table of option choices drives three of the tests, each provoking a
 * different failure: no support at the destination, a refused attribute, and an attribute that
 * cannot be read.
 */
#include "xattr-copy.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "child-output.h"
#include "config.h"
#include "fault-child.h"
#include "mounted-fs.h"
#include "scratch-dir.h"
#include "test-files.h"

static void set_attr(const std::string &path, const char *name,
                     const char *value) {
  // Flags 0 create the attribute or replace its value. The value is stored without a terminating
  // null byte. A failed assertion returns from this helper only, not from the test that called it.
  ASSERT_EQ(setxattr(path.c_str(), name, value, strlen(value), 0), 0)
      << path << " " << name << ": " << strerror(errno);
}

// The value of attribute NAME of PATH, or "(none)".
static std::string attr_of(const std::string &path, const char *name) {
  // A value longer than 256 bytes makes getxattr fail, and every failure reads as "(none)", so the
  // tests keep their values short.
  char value[256];
  ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  // The length must be passed, because nothing terminates the bytes that getxattr stored.
  return n < 0 ? "(none)" : std::string(value, n);
}

// The reporting choices of a copy that keeps extended attributes.
static XattrReporting xattr_options(bool copy_contents, bool fail_on_error,
                                    bool quiet) {
  // The order must follow the fields of XattrReporting: all three are bool, so two swapped values
  // would still compile.
  return {copy_contents, fail_on_error, quiet};
}

#if HAVE_ATTR

TEST(CopyExtendedAttributes, CopiesUserAttributesByDescriptorOrName) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  // The source name and the decoy carry different attributes: which one
  // arrives shows whether descriptors or names were used.
  struct Case {
    const char *what;
    bool src_by_fd, dst_by_fd;
    const char *expected_a, *expected_b;
  };
  // Descriptors count only when both are given. In the second row the source descriptor is open on
  // the decoy but the destination's is -1, so the copy goes by names and user.a arrives from src;
  // only the first row brings the decoy's user.b.
  const Case cases[] = {
      {"both descriptors", true, true, "(none)", "decoy"},
      {"source descriptor only", true, false, "source", "(none)"},
      {"destination descriptor only", false, true, "source", "(none)"},
      {"no descriptors", false, false, "source", "(none)"},
  };
  std::string src = fs / "src", decoy = fs / "decoy";
  make_file(src);
  make_file(decoy);
  set_attr(src, "user.a", "source");
  set_attr(decoy, "user.b", "decoy");
  // With fail_on_error set every failure is printed, so the empty error text expected below means
  // that none was reported.
  XattrReporting co = xattr_options(true, true, false);
  int n = 0;
  for (const Case &c : cases) {
    // A new destination for each row, so that attributes from an earlier row cannot be mistaken
    // for this one's.
    std::string dst = fs / ("dst" + std::to_string(n++));
    make_file(dst);
    // The source descriptor is opened on the decoy on purpose, while the name passed with it is
    // that of src.
    OpenFd src_fd(decoy), dst_fd(dst);
    ASSERT_GE(src_fd.fd, 0);
    ASSERT_GE(dst_fd.fd, 0);
    ChildOutput out = run_in_child([&] {
      EXPECT_TRUE(copy_extended_attributes(
          src.c_str(), c.src_by_fd ? src_fd.fd : -1, dst.c_str(),
          c.dst_by_fd ? dst_fd.fd : -1, co));
    });
    EXPECT_EQ(out.status, 0) << c.what;
    EXPECT_EQ(out.err, "") << c.what;
    EXPECT_EQ(attr_of(dst, "user.a"), c.expected_a) << c.what;
    EXPECT_EQ(attr_of(dst, "user.b"), c.expected_b) << c.what;
  }
}

// How each choice of options reports one failure.
struct LevelCase {
  const char *what;
  bool copy_contents, fail_on_error, quiet;
  bool printed_unsupported; // an ENOTSUP or ENODATA failure
  bool printed_other;       // any other failure
};

// The order of the tests in copy_extended_attributes decides the mixed rows: fail_on_error, or a
// copy without contents, is looked at before quiet, so both rows that combine one of them with
// quiet still print everything. In "neither" the filter drops ENOTSUP and ENODATA but lets EPERM
// through, hence false and true.
static const LevelCase level_cases[] = {
    {"quiet", true, false, true, false, false},
    {"fail on error", true, true, false, true, true},
    {"fail on error and quiet", true, true, true, true, true},
    {"neither", true, false, false, false, true},
    {"no contents, quiet", false, false, true, true, true},
};

TEST(CopyExtendedAttributes, ReportsUnsupportedDestinationsByLevel) {
  MOUNT_OR_SKIP(ext4, MOUNT_EXT4_IMAGE);
  MOUNT_OR_SKIP(ramfs, MOUNT_RAMFS); // stores no extended attributes
  std::string src = ext4 / "src";
  make_file(src);
  // The source needs an attribute: with none to set, the destination would have nothing to refuse.
  set_attr(src, "user.a", "1");
  int n = 0;
  for (const LevelCase &c : level_cases) {
    std::string dst = ramfs / ("dst" + std::to_string(n++));
    make_file(dst);
    XattrReporting co =
        xattr_options(c.copy_contents, c.fail_on_error, c.quiet);
    ChildOutput out = run_in_child([&] {
      EXPECT_FALSE(
          copy_extended_attributes(src.c_str(), -1, dst.c_str(), -1, co));
    });
    EXPECT_EQ(out.status, 0) << c.what;
    // This failure concerns the whole file, so the message names no attribute, unlike the one for
    // a refused attribute.
    EXPECT_EQ(out.err, c.printed_unsupported
                           ? "prog: setting attributes for `" + dst +
                                 "': Operation not supported\n"
                           : "")
        << c.what;
  }
}

TEST(CopyExtendedAttributes, ReportsRefusedAttributesByLevel) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  std::string src = fs / "src", fifo = fs / "fifo";
  make_file(src);
  set_attr(src, "user.a", "1");
  // User attributes are for regular files and directories only: a fifo
  // refuses them with EPERM.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // One fifo serves all rows, since a refused attribute leaves nothing behind on it.
  for (const LevelCase &c : level_cases) {
    XattrReporting co =
        xattr_options(c.copy_contents, c.fail_on_error, c.quiet);
    ChildOutput out = run_in_child([&] {
      // The copy goes by name, as opening a fifo may block until its other end is opened too.
      EXPECT_FALSE(
          copy_extended_attributes(src.c_str(), -1, fifo.c_str(), -1, co));
    });
    EXPECT_EQ(out.status, 0) << c.what;
    // EPERM is not among the errors that the filter drops, so only the row whose context is null
    // stays silent.
    EXPECT_EQ(out.err, c.printed_other
                           ? "prog: setting attribute `user.a' for `" + fifo +
                                 "': Operation not permitted\n"
                           : "")
        << c.what;
  }
}

TEST(CopyExtendedAttributes, ReportsAnImmutableDestinationByDescriptor) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  std::string src = fs / "src", dst = fs / "dst";
  make_file(src);
  make_file(dst);
  set_attr(src, "user.a", "1");
  OpenFd src_fd(src), dst_fd(dst);
  int flags = FS_IMMUTABLE_FL;
  ASSERT_EQ(ioctl(dst_fd.fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
  // The same choice as the "neither" row: the filtering reporter is in use, and EPERM must pass it
  // on the descriptor path as well.
  XattrReporting co = xattr_options(true, false, false);
  ChildOutput out = run_in_child([&] {
    EXPECT_FALSE(copy_extended_attributes(src.c_str(), src_fd.fd, dst.c_str(),
                                          dst_fd.fd, co));
  });
  // The flag is cleared before the output is judged, because an immutable file can be neither
  // changed nor unlinked, even by the super-user.
  flags = 0;
  ASSERT_EQ(ioctl(dst_fd.fd, FS_IOC_SETFLAGS, &flags), 0);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "prog: setting attribute `user.a' for `" + dst +
                         "': Operation not permitted\n");
}

TEST(CopyExtendedAttributes, VanishedAttributesAreSilentUnlessFailing) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  std::string src = fs / "src";
  make_file(src);
  set_attr(src, "user.a", "1");
  int n = 0;
  for (const LevelCase &c : level_cases) {
    std::string dst = fs / ("dst" + std::to_string(n++));
    make_file(dst);
    // Both descriptors are needed here: they lead to attr_copy_fd, which reads with fgetxattr, the
    // call that the rule below makes fail.
    OpenFd src_fd(src), dst_fd(dst);
    XattrReporting co =
        xattr_options(c.copy_contents, c.fail_on_error, c.quiet);
    // Declared outside the inner block, so that the output outlives the rules, whose scope ends
    // before the expectations run.
    ChildOutput out;
    {
      // The attribute is removed between listing and reading.
      FaultRules rules("fgetxattr:1+:ENODATA");
      out = run_in_child([&] {
        EXPECT_FALSE(copy_extended_attributes(src.c_str(), src_fd.fd,
                                              dst.c_str(), dst_fd.fd, co));
      });
    }
    EXPECT_EQ(out.status, 0) << c.what;
    // The ENODATA failure comes from reading, so the message names the source. It shares a column
    // with ENOTSUP because the filter drops both.
    EXPECT_EQ(out.err, c.printed_unsupported
                           ? "prog: getting attribute `user.a' of `" + src +
                                 "': No data available\n"
                           : "")
        << c.what;
  }
}

#else // !HAVE_ATTR

// The stub looks at neither file, so a plain scratch directory is enough and nothing has to be
// mounted.
TEST(CopyExtendedAttributes, FailsAsOnAFileSystemWithoutThem) {
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  make_file(src);
  make_file(dst);
  const struct {
    // The third row, neither quiet nor failing, prints nothing: the only error here is ENOTSUP,
    // which the build with the library filters out for that choice too.
    bool copy_contents, fail_on_error, quiet, printed;
  } cases[] = {{true, false, true, false},
               {true, true, false, true},
               {true, false, false, false},
               {false, false, true, true}};
  for (const auto &c : cases) {
    XattrReporting co =
        xattr_options(c.copy_contents, c.fail_on_error, c.quiet);
    ChildOutput out = run_in_child([&] {
      EXPECT_FALSE(
          copy_extended_attributes(src.c_str(), -1, dst.c_str(), -1, co));
      // The stub sets errno after printing, so the value holds in the rows with a message as well.
      EXPECT_EQ(errno, ENOTSUP);
    });
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, c.printed ? "prog: setting attributes for `" + dst +
                                       "': Operation not supported\n"
                                 : "");
  }
}

#endif
