/*
 * Tests sealing and opening data for the current user with a key file that SetUp places in a
 * temporary folder through APPDATA, checking the round trip, the key file's mode and size, refusal
 * of altered or foreign input, and that a corrupt key file is reported rather than replaced.
 */
#include <harborvale/platform/data_protection.hpp>

#include <gtest/gtest.h>

#include "harborvale/test_support/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <string_view>

namespace harborvale::platform {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class DataProtectionTest : public testing::Test {
 protected:
  void SetUp() override { ::setenv("APPDATA", dir_.c_str(), 1); }
  std::filesystem::path key_path() const { return dir_ / "Harborvale" / "data-protection.key"; }

  const test_support::TempDir temp_;
  // Declared after temp_, so it is initialized from an already constructed TempDir.
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(DataProtectionTest, RoundTripsUnderAPrivateKeyFile) {
  const std::string_view secret = "s3nh\u00e1 secreta";
  const auto sealed = protect_for_current_user(bytes(secret));
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()).find(secret),
            std::string_view::npos);

  struct stat info {};
  ASSERT_EQ(::stat(key_path().c_str(), &info), 0);
  // The key file must be readable and writable by its owner only and hold 32 bytes.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(info.st_size, 32);

  const auto opened = unprotect_for_current_user(*sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), secret);

  const auto empty = protect_for_current_user({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(unprotect_for_current_user(*empty).value().empty());
}

TEST_F(DataProtectionTest, RefusesWhatItDidNotProtect) {
  auto sealed = protect_for_current_user(bytes("pw")).value();

  auto tampered = sealed;
  // Flipping the last byte's low bit must make opening fail, as must the plaintext itself and no
  // bytes at all.
  tampered.back() ^= 1;
  EXPECT_FALSE(unprotect_for_current_user(tampered));
  EXPECT_FALSE(unprotect_for_current_user(bytes("pw")));
  EXPECT_FALSE(unprotect_for_current_user({}));

  // Another user's key (here: a key drawn anew) cannot open it.
  std::filesystem::remove(key_path());
  // Once the file is gone a new key is drawn, and the old sealed bytes must not open under it.
  EXPECT_FALSE(unprotect_for_current_user(sealed));
}

TEST_F(DataProtectionTest, CorruptKeyFileFailsInsteadOfBeingReplaced) {
  std::filesystem::create_directories(key_path().parent_path());
  { std::ofstream(key_path()) << "short"; }
  const auto sealed = protect_for_current_user(bytes("pw"));
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().find("data-protection.key"), std::string::npos) << sealed.error();
  // The 5-byte file stays as written, and the error checked above must name it.
  EXPECT_EQ(std::filesystem::file_size(key_path()), 5U);
}

}  // namespace
}  // namespace harborvale::platform
