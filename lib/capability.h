// capability: whether the process holds one of the kernel's capabilities,
// for the rules that a capability lifts (quota limits, a sticky
// directory's protection of other users' files).
#pragma once

// Whether the process has the capability CAP (a CAP_ number) in its
// effective set.  A failure to ask counts as not having it, the safe
// reading for every rule it lifts.
bool has_capability(int cap);
