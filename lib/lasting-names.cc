#include "lasting-names.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h> // renameat2
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <iterator>

#include "contract.h"
#include "descriptor.h"

namespace {

// One registered name.  The handler reads an entry only while USED is set,
// and USED is set only once every other field is written.
struct LastingEntry {
  volatile sig_atomic_t used;
  pid_t owner;
  int dir_fd;
  int fd;
  LastingAction action;
  dev_t old_device; // the exchange actions: the file put back
  ino_t old_inode;
  char name[DOT_NAME_SIZE];
  char other[NAME_MAX + 1];
};

} // namespace

// A file being replaced needs at most three at once: its named temporary
// or the name it is placed under, the strip directory, and one spare (the
// link of the old file that goes over an older backup where names cannot
// be exchanged).
static LastingEntry entries[4];

// This process's ID, asked once and again in a child (after fork).
static pid_t own_pid;

static void forget_own_pid() {
  own_pid = 0;
}

static pid_t this_process() {
  if (own_pid == 0)
    own_pid = getpid();
  return own_pid;
}

// Undoes the exchanges of E's names: NAME in AT_FD tells by what it holds
// how far they went, since the process may die between an exchange and the
// change of its entry, or in a handler run twice.  The old file goes back
// under OTHER in DIR_FD; anything else there (the new file, or what the
// exchanges left under NAME) is the run's own and goes.
static void undo_exchanges(const LastingEntry *e, int at_fd, const char *name) {
  struct stat there;
  if (fstatat(at_fd, name, &there, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (there.st_ino == e->old_inode && there.st_dev == e->old_device &&
      renameat2(at_fd, name, e->dir_fd, e->other, RENAME_EXCHANGE) != 0)
    return;
  (void)unlinkat(at_fd, name, 0);
}

// Carries out entry E.  Only calls that are safe in a signal handler.
static void settle(const LastingEntry *e) {
  switch (e->action) {
  case LastingAction::remove_file: {
    struct stat mine, there;
    if (e->fd >= 0 &&
        (fstat(e->fd, &mine) != 0 ||
         fstatat(e->dir_fd, e->name, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
         !same_inode(&mine, &there)))
      return;
    (void)unlinkat(e->dir_fd, e->name, 0);
    return;
  }
  case LastingAction::remove_directory:
    // What a strip program left beside the file stays, and so does the
    // directory then.
    (void)unlinkat(e->fd, e->other, 0);
    (void)unlinkat(e->dir_fd, e->name, AT_REMOVEDIR);
    return;
  case LastingAction::exchange_back:
    undo_exchanges(e, e->dir_fd, e->name);
    return;
  case LastingAction::exchange_back_from_directory:
    undo_exchanges(e, e->fd, e->other);
    (void)unlinkat(e->dir_fd, e->name, AT_REMOVEDIR);
    return;
  }
}

void lasting_settle_all() {
  int saved_errno = errno;
  // getpid, not the cached ID: the handler may run in a child that has not
  // asked yet.
  pid_t self = getpid();
  for (LastingEntry &e : entries) {
    if (!e.used || e.owner != self)
      continue;
    settle(&e);
    e.used = 0;
  }
  errno = saved_errno;
}

static void settle_and_die(int signal_number) {
  lasting_settle_all();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// The exit routine and the handlers, once a process: four calls.
static void start_watching() {
  static bool watching;
  if (watching)
    return;
  watching = true;
  atexit(lasting_settle_all);
  (void)pthread_atfork(nullptr, nullptr, forget_own_pid);
  struct sigaction action = {};
  action.sa_handler = settle_and_die;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction old_action;
    if (sigaction(signal_number, &action, &old_action) == 0 &&
        old_action.sa_handler == SIG_IGN)
      (void)sigaction(signal_number, &old_action, nullptr);
  }
}

static void set_other(LastingEntry *e, const char *other) {
  size_t length = other ? strlen(other) : 0;
  REQUIRE(length < sizeof e->other, "length < sizeof e->other");
  memcpy(e->other, other ? other : "", length + 1);
}

int lasting_add(int dir_fd, const char *name, LastingAction action, int fd,
                const char *other) {
  start_watching();
  for (int slot = 0; slot < static_cast<int>(std::size(entries)); slot++) {
    LastingEntry *e = &entries[slot];
    if (e->used)
      continue;
    e->owner = this_process();
    e->dir_fd = dir_fd;
    e->fd = fd;
    e->action = action;
    e->old_device = 0;
    e->old_inode = 0;
    memcpy(e->name, name, DOT_NAME_SIZE);
    set_other(e, other);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    e->used = 1;
    return slot;
  }
  REQUIRE(false, "a free lasting entry");
  return -1;
}

void lasting_change(int slot, LastingAction action, int fd, const char *other,
                    const struct stat *old) {
  REQUIRE(old != nullptr || action == LastingAction::remove_file ||
              action == LastingAction::remove_directory,
          "the file an exchange puts back");
  LastingEntry *e = &entries[slot];
  // Unused while it changes: a signal meanwhile finds neither the old
  // action nor half of the new one.
  e->used = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  e->action = action;
  e->fd = fd;
  e->old_device = old ? old->st_dev : 0;
  e->old_inode = old ? old->st_ino : 0;
  set_other(e, other);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  e->used = 1;
}

void lasting_settle(int slot) {
  if (slot < 0 || !entries[slot].used)
    return;
  int saved_errno = errno;
  settle(&entries[slot]);
  entries[slot].used = 0;
  errno = saved_errno;
}

void lasting_forget(int slot) {
  if (slot >= 0)
    entries[slot].used = 0;
}
