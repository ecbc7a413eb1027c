#include "name-repeats.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "checked-alloc.h"
#include "filename.h"

namespace {

// A slot of the table: the latest name seen with a component of this
// hash, as its index plus one (0: empty).
struct Slot {
  uint32_t index_plus_one;
  uint32_t hash;
};

} // namespace

static uint32_t component_hash(const char *text, size_t length) {
  uint32_t h = 2166136261u; // FNV-1a
  for (size_t i = 0; i < length; i++)
    h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
  return h;
}

static bool same_component(const NameComponent *a, const NameComponent *b) {
  return a->length == b->length && memcmp(a->base, b->base, a->length) == 0;
}

size_t find_recurring_components(const char *const *names, size_t count,
                                 NameComponent *components) {
  for (size_t i = 0; i < count; i++) {
    NameComponent *c = &components[i];
    size_t size = strlen(names[i]);
    c->base = last_name_component_n(names[i], size, &c->length);
    c->size = names[i] + size + 1 - c->base;
    c->recurs = false;
  }
  if (count < 2)
    return 0;
  // Open addressing over a power of two at least twice the count: a probe
  // meets few other components before an empty slot.
  size_t capacity = 4;
  while (capacity < 2 * count)
    capacity *= 2;
  Slot *slots = static_cast<Slot *>(checked_alloc(capacity * sizeof *slots));
  memset(slots, 0, capacity * sizeof *slots);
  size_t recurring = 0;
  for (size_t i = 0; i < count; i++) {
    NameComponent *c = &components[i];
    uint32_t hash = component_hash(c->base, c->length);
    size_t at = hash & (capacity - 1);
    while (slots[at].index_plus_one != 0) {
      NameComponent *earlier = &components[slots[at].index_plus_one - 1];
      if (slots[at].hash == hash && same_component(earlier, c)) {
        earlier->recurs = true;
        recurring++;
        break; // the slot takes the latest, which a later one recurs from
      }
      at = (at + 1) & (capacity - 1);
    }
    slots[at] = {static_cast<uint32_t>(i + 1), hash};
  }
  free(slots);
  return recurring;
}
