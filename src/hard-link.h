// hard-link: making one name a hard link of another, replacing what is in
// the way when asked.
#pragma once

// Makes NEW_NAME a hard link of EXISTING (a symbolic link is linked itself);
// with REPLACE an existing NEW_NAME is removed first ("removed" printed when
// VERBOSE).  True when linked; false after one diagnostic.
[[nodiscard]] bool make_hard_link(const char *existing, const char *new_name,
                                  bool replace, bool verbose);
