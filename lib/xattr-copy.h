// xattr-copy: copying a file's extended attributes to its copy, with the
// reporting of failures chosen by the copy's options.
#pragma once

// The copy's options that choose which failures are reported, as the copy
// engine's option record names them.
struct XattrReporting {
  bool copy_contents;       // the file's data is copied as well
  bool fail_on_xattr_error; // a failure fails the copy
  bool quiet_unsupported;   // a file system without attributes is no failure
};

// Copies the extended attributes of the source to the destination, by
// descriptors when both are not negative, else by names (the names also
// serve the messages).  Failures are reported: all of them when
// REPORTING.fail_on_xattr_error is set or no contents are copied; none when
// REPORTING.quiet_unsupported is set; else all but those saying that the
// attributes are unsupported or missing.  True when everything was copied.
[[nodiscard]] bool copy_extended_attributes(const char *src_name, int src_fd,
                                            const char *dst_name, int dst_fd,
                                            XattrReporting reporting);
