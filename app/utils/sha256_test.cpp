/*
 * Checks the digests against published answers, and checks that two long inputs differing in one
 * byte get different digests while equal contents in separate buffers get equal ones.
 */
#include "app/utils/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace norvex {
namespace {

TEST(Sha256, GivesTheStandardDigests) {
  struct Case {
    const char* why;
    std::string bytes;
    const char* hex;
  };
  // The 56-byte message needs a second 64-byte block because padding adds at least nine bytes. The
  // explicit length 2 keeps std::string from stopping at the first zero byte.
  const Case cases[] = {
      {"empty input", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"the standard's one-block example", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a message spanning two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"zero bytes count as content", std::string("\0\0", 2),
       "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sha256_hex(c.bytes), c.hex);
  }
}

TEST(Sha256, TellsContentsApartThatDifferInOneByte) {
  const std::string a(100000, 'x');
  std::string b = a;
  b[54321] = 'y';
  EXPECT_NE(sha256(a), sha256(b));
  EXPECT_EQ(sha256(a), sha256(std::string(100000, 'x')));
}

}  // namespace
}  // namespace norvex
