/*
 * Checks which directory user_data_dir picks from APPDATA, XDG_CONFIG_HOME and HOME, and how
 * environment_text treats empty and invalid values, setting each variable for one case only.
 */
#include <harborvale/platform/paths.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace harborvale::platform {
namespace {

// Sets or clears the variables for one case and restores them afterwards.
class ScopedEnv {
 public:
  // Saves any current value for the destructor to restore; a nullopt value unsets the variable.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Holds the caller's pointer, so the name must outlive the object, as the literals here do.
  const char* name_;
  std::optional<std::string> old_;
};

struct DataDirCase {
  const char* name;
  // A nullopt variable is unset; an expected of nullopt means no directory is found.
  std::optional<std::string> appdata, xdg, home;
  std::optional<std::filesystem::path> expected;
};

class UserDataDirTest : public testing::TestWithParam<DataDirCase> {};

TEST_P(UserDataDirTest, FollowsTheVariablesInOrder) {
  const auto& c = GetParam();
  ScopedEnv appdata("APPDATA", c.appdata), xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
  EXPECT_EQ(user_data_dir(), c.expected);
}

// An absolute APPDATA wins; an empty or relative one gives way to XDG_CONFIG_HOME, then to HOME
// plus .config, e.g. HOME /h gives /h/.config; a non-UTF-8 APPDATA with nothing else set gives no
// directory. Each case is named by its name field.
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
