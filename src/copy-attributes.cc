#include "copy-attributes.h"

#include <unistd.h>

bool process_is_super_user() {
  static int root = -1;
  if (root < 0)
    root = geteuid() == 0;
  return root;
}
