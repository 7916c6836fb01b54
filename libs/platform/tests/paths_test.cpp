#include <harborvale/platform/paths.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "harborvale/test_support/scoped_env.hpp"

namespace harborvale::platform {
namespace {

using test_support::ScopedEnv;

struct DataDirCase {
  const char* name;
  std::optional<std::string> appdata, xdg, home;
  std::optional<std::filesystem::path> expected;
};

class UserDataDirTest : public testing::TestWithParam<DataDirCase> {};

TEST_P(UserDataDirTest, FollowsTheVariablesInOrder) {
  const auto& c = GetParam();
  ScopedEnv appdata("APPDATA", c.appdata), xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
  EXPECT_EQ(user_data_dir(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, UserDataDirTest,
    testing::Values(DataDirCase{"AppData", "/a", "/x", "/h", "/a"},
                    DataDirCase{"EmptyAppDataCountsAsUnset", "", "/x", "/h", "/x"},
                    DataDirCase{"RelativeAppDataCountsAsUnset", "data", std::nullopt, "/h", "/h/.config"},
                    DataDirCase{"RelativeXdgCountsAsUnset", std::nullopt, "cfg", "/h", "/h/.config"},
                    DataDirCase{"Xdg", std::nullopt, "/x", "/h", "/x"},
                    DataDirCase{"EmptyXdgFallsToHome", std::nullopt, "", "/h", "/h/.config"},
                    DataDirCase{"Nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                    DataDirCase{"NotUtf8", "/a\xff", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvironmentTextTest, EmptyCountsAsSetAndBadBytesAsUnset) {
  ScopedEnv empty("HV_PATHS_TEST_EMPTY", "");
  ScopedEnv bad("HV_PATHS_TEST_BAD", "\xc3");
  ScopedEnv unset("HV_PATHS_TEST_UNSET", std::nullopt);
  EXPECT_EQ(environment_text("HV_PATHS_TEST_EMPTY"), "");
  EXPECT_EQ(environment_text("HV_PATHS_TEST_BAD"), std::nullopt);
  EXPECT_EQ(environment_text("HV_PATHS_TEST_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace harborvale::platform
