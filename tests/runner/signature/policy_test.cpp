// The signature policy over images: which policies check, which keys are
// trusted, and admission of an unsigned test image under each policy.
#include "runner/signature/policy.h"

#include "tests/runner/archive/zips.h"

#include <gtest/gtest.h>

namespace {

TEST(SignaturePolicy, WhoChecksAndWhichKeysAreTrusted) {
  uint8_t keys[2][32] = {{1}, {2}};
  uint8_t stranger[32] = {3};
  runner::SignaturePolicy const none{};
  runner::SignaturePolicy const required{1, 0, 0, 0, nullptr};
  runner::SignaturePolicy const listed{0, 0, 0, 2, keys};
  EXPECT_FALSE(runner::policy_checks_signatures(nullptr));
  EXPECT_FALSE(runner::policy_checks_signatures(&none));
  EXPECT_TRUE(runner::policy_checks_signatures(&required));
  EXPECT_TRUE(runner::policy_checks_signatures(&listed));
  EXPECT_TRUE(runner::key_is_trusted(nullptr, stranger));
  EXPECT_TRUE(runner::key_is_trusted(&required, stranger));
  EXPECT_TRUE(runner::key_is_trusted(&listed, keys[1]));
  EXPECT_FALSE(runner::key_is_trusted(&listed, stranger));
}

TEST(SignaturePolicy, UnsignedImagesUnderEachPolicy) {
  std::string const hello = archive_test::read_file(std::string(MARNEL_TEST_IMAGES) + "/hello.qve");
  ASSERT_FALSE(hello.empty());
  uint8_t key[32];
  EXPECT_EQ(runner::image_signature_check(hello.data(), hello.size(), key), 0);
  EXPECT_EQ(runner::image_signature_check("not ELF", 7, key), -1);
  runner::SignaturePolicy const required{1, 0, 0, 0, nullptr};
  char message[256] = "";
  EXPECT_TRUE(runner::admit_image(hello.data(), hello.size(), "hello.qve", nullptr, message, sizeof message));
  EXPECT_FALSE(runner::admit_image(hello.data(), hello.size(), "hello.qve", &required, message, sizeof message));
  EXPECT_STREQ(message, "hello.qve: it is not signed, and a signature is required");
}

}  // namespace
