#include "file-digest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "scratch-dir.h"

// The digests of the standard's own examples, and of a file longer than
// one block of the reader.
TEST(FileSha256Hex, DigestsTheWholeFileFromItsStart) {
  if (!file_digest_available()) {
    char hex[SHA256_HEX_SIZE];
    int fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(file_sha256_hex(fd, hex), -1);
    EXPECT_EQ(errno, ENOSYS);
    close(fd);
    GTEST_SKIP() << "built without the message-digest library";
  }
  struct {
    std::string contents;
    const char *digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    std::string name = dir / "f";
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.contents.data(), c.contents.size()),
              static_cast<ssize_t>(c.contents.size()));
    // The offset is at the end: the digest reads from the start anyway.
    char hex[SHA256_HEX_SIZE];
    ASSERT_EQ(file_sha256_hex(fd, hex), 0) << c.contents.size();
    EXPECT_STREQ(hex, c.digest) << c.contents.size();
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.contents.size()));
    close(fd);
  }
}
