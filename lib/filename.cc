#include "filename.h"

#include <stdlib.h>
#include <string.h>

#include "checked-alloc.h"

// Searched from the end, so that a long name's leading directories cost
// only the C library's strlen, which reads them many bytes at a time.
const char *last_name_component_n(const char *name, size_t size,
                                  size_t *length) {
  size_t end = size;
  while (end > 0 && name[end - 1] == '/')
    end--;
  size_t start = end;
  while (start > 0 && name[start - 1] != '/')
    start--;
  *length = end - start;
  // "" or slashes alone: no component, the end of the name.
  return end == 0 ? name + size : name + start;
}

char *last_name_component(const char *name) {
  size_t length;
  return const_cast<char *>(last_name_component_n(name, strlen(name), &length));
}

size_t component_length(const char *text) {
  size_t length = strlen(text);
  while (length > 1 && text[length - 1] == '/')
    length--;
  return length;
}

size_t parent_length(const char *name) {
  size_t keep = name[0] == '/' ? 1 : 0; // the root's own slash stays
  size_t length = last_name_component(name) - name;
  while (length > keep && name[length - 1] == '/')
    length--;
  return length;
}

char *parent_name(const char *name) {
  size_t length = parent_length(name);
  if (length == 0) {
    name = ".";
    length = 1;
  }
  char *parent = static_cast<char *>(malloc(length + 1));
  if (!parent)
    return nullptr;
  memcpy(parent, name, length);
  parent[length] = '\0';
  return parent;
}

char *parent_name_checked(const char *name) {
  char *parent = parent_name(name);
  if (!parent)
    report_memory_exhausted();
  return parent;
}

char *join_names(const char *dir, const char *name, char **name_start) {
  const char *dir_base = last_name_component(dir);
  size_t dir_length = (dir_base - dir) + component_length(dir_base);
  bool separator = dir_length > 0 && dir[dir_length - 1] != '/';
  bool absolute = name[0] == '/';
  while (*name == '/')
    name++;
  size_t name_length = strlen(name);

  char *joined =
      static_cast<char *>(malloc(dir_length + separator + name_length + 1));
  if (!joined)
    return nullptr;
  char *p = static_cast<char *>(mempcpy(joined, dir, dir_length));
  if (separator)
    *p++ = '/';
  if (name_start) {
    // An absolute NAME starts on the separator before it; with nothing
    // before it in the result (an empty DIR) it starts at the beginning.
    *name_start = absolute && p > joined ? p - 1 : p;
  }
  memcpy(p, name, name_length + 1);
  return joined;
}

char *join_names_checked(const char *dir, const char *name, char **name_start) {
  char *joined = join_names(dir, name, name_start);
  if (!joined)
    report_memory_exhausted();
  return joined;
}
