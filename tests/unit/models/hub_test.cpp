// The hub cache's folder rule and the paths a model's files may have: a name that could leave the
// cache folder is refused before any file is looked at or fetched.
#include <gtest/gtest.h>

#include <filesystem>

#include "models/hub.hpp"

namespace kv::models {
namespace {

TEST(HubCache, FolderFollowsTheHubClientsRule) {
  struct Case {
    const char *hubCache, *hfHome, *home, *expected;
  } cases[] = {
      {"/c/hub", "/h", "/home/u", "/c/hub"},
      {"", "/h", "/home/u", "/h/hub"},
      {"", "", "/home/u", "/home/u/.cache/huggingface/hub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(hubCacheDir(c.hubCache, c.hfHome, c.home), c.expected);
  }
}

TEST(HubCache, RefusesNamesAndPathsThatLeaveTheCache) {
  const std::string cache = (std::filesystem::temp_directory_path() / "kv-hub-test").string();
  HubSettings offline;
  offline.cacheDir = cache;
  offline.offline = true;
  for (const char* name : {"org", "org/name/extra", "../org/name", "org/..", "org/na me", "/org/x-but-no-folder"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ModelSource::open(name, offline));
  }
  auto source = ModelSource::open("org/name", offline);
  ASSERT_TRUE(source);
  for (const char* path : {"../../etc/passwd", "/etc/passwd", "1_Pooling/../../x", ".hidden", "a//b", ""}) {
    SCOPED_TRACE(path);
    const auto file = source->file(path, false);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message.find("refused the file path"), std::string::npos);
  }
  // A plain path is looked up (and, offline, simply absent).
  const auto pooling = source->file("1_Pooling/config.json", false);
  ASSERT_TRUE(pooling);
  EXPECT_FALSE(*pooling);
  EXPECT_FALSE(std::filesystem::exists(cache));  // nothing was written
}

}  // namespace
}  // namespace kv::models
