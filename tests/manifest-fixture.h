// manifest-fixture: what the tests of install's manifests share: a scratch
// directory to run install in, the digest of a file to check lines by, and
// the archiver's listing read back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file-digest.h"
#include "run-program.h"

#define SKIP_WITHOUT_DIGESTS()                                                 \
  if (!file_digest_available())                                                \
  GTEST_SKIP() << "built without the message-digest library"

// The SHA-256 digest of the file at PATH; a failure of the test when it
// cannot be read.
inline std::string digest_of(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  char hex[SHA256_HEX_SIZE] = "";
  if (fd < 0 || file_sha256_hex(fd, hex) != 0)
    ADD_FAILURE() << "cannot digest " << path;
  if (fd >= 0)
    close(fd);
  return hex;
}

// Every entry the archive lists, by name: the words of its line of
// "bsdtar -tvf" before the name (mode, links, owner, group, size).
inline std::map<std::string, std::vector<std::string>>
listing_of(const std::string &listing) {
  std::map<std::string, std::vector<std::string>> entries;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    std::string line = listing.substr(start, end - start);
    start = end == std::string::npos ? listing.size() : end + 1;
    std::vector<std::string> words;
    size_t p = 0;
    // Mode, links, owner, group, size, month, day, time or year: then the
    // name, which may hold spaces.
    for (int i = 0; i < 8; i++) {
      while (p < line.size() && line[p] == ' ')
        p++;
      size_t q = line.find(' ', p);
      words.push_back(line.substr(p, q - p));
      p = q;
    }
    entries[line.substr(p + 1)] = words;
  }
  return entries;
}

// What one entry of the archive's listing must show.
struct ListedEntry {
  std::string name, mode, owner, group;
};

// Checks that LISTING, the output of "bsdtar -tvf", holds each of WANTED
// once with its mode, owner and group.
inline void expect_listed(const std::string &listing,
                          const std::vector<ListedEntry> &wanted) {
  auto listed = listing_of(listing);
  for (const ListedEntry &w : wanted) {
    ASSERT_EQ(listed.count(w.name), 1u) << w.name << " in\n" << listing;
    const auto &words = listed[w.name];
    EXPECT_EQ(words[0], w.mode) << w.name;
    EXPECT_EQ(words[2], w.owner) << w.name;
    EXPECT_EQ(words[3], w.group) << w.name;
  }
}

// Makes the directory PATH with MODE exactly, whatever the file-creation
// mask.
inline void make_directory(const std::string &path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A scratch directory that install runs in, by default.
class ManifestTest : public testing::Test {
protected:
  ScratchDir scratch{"fenwood-manifest"};
  RunOptions here;

  void SetUp() override { here.cwd = scratch.path; }

  std::string at(const std::string &name) const { return scratch / name; }

  RunResult run(const std::vector<std::string> &args, const RunOptions &options,
                const std::string &path = program_path("install")) {
    std::vector<std::string> argv = {"install"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(path, argv, options);
  }
  RunResult run(const std::vector<std::string> &args) {
    return run(args, here);
  }
};
