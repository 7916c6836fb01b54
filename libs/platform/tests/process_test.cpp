/*
 * Tests that start_process runs a program with its arguments and returns without waiting, that a
 * missing program fails with the system's error text, and that code signatures are refused here.
 */
#include <harborvale/platform/code_signature.hpp>
#include <harborvale/platform/process.hpp>

#include <gtest/gtest.h>

#include "harborvale/test_support/files.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace harborvale::platform {
namespace {

TEST(StartProcessTest, StartsWithTheArgumentsInOrderWithoutWaiting) {
  const test_support::TempDir dir;
  const auto out = dir.path() / "arguments";
  // The shell writes its arguments once it runs; the start itself returns first.
  ASSERT_TRUE(start_process("/bin/sh", {"-c", "printf '%s|%s' \"$0\" \"$1\" > " + out.string(), "/VERYSILENT",
                                        "/NORESTART"}));
  std::string text;
  // The child may not have written yet: polls up to 500 times at 10 ms until the line reaches the
  // 22 characters of the expected text.
  for (int i = 0; i < 500 && text.size() < 22; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::getline(in, text);
  }
  // $0 and $1 take the two arguments after the script, so the output shows their order.
  EXPECT_EQ(text, "/VERYSILENT|/NORESTART");
}

TEST(StartProcessTest, MissingProgramIsAnError) {
  const auto started = start_process("/nonexistent/Harborvale-Setup-update.exe", {"/VERYSILENT"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory");
}

TEST(CodeSignatureTest, RefusesEveryFileWhereThereIsNoCheck) {
  const auto verified = verify_code_signature("/bin/sh");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "code signature verification is not available on this platform");
}

}  // namespace
}  // namespace harborvale::platform
