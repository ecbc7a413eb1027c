// name-repeats: which names of a list end in the same last component as a
// name after them, found in one pass over the list.
#pragma once

#include <stddef.h>

// One name of the list, as last_name_component finds its end.
struct NameComponent {
  const char *base; // the last component, with the slashes that follow it
  size_t size;      // the bytes from base to the name's end, NUL included
  size_t length;    // the component's own length, without those slashes
  bool recurs;      // a later name of the list ends in the same component
};

// Fills COMPONENTS[i] for each of the COUNT NAMES; returns how many recur.
size_t find_recurring_components(const char *const *names, size_t count,
                                 NameComponent *components);
