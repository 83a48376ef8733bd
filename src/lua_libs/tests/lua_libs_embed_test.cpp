// The server embeds exactly the Lua files of the source tree, byte for byte.

#include "lua_libs/lua_libs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>

namespace {

// One library to check: the accessor of the embedded bytes and the file they must equal. The name
// ends up as the last part of the test's name.
struct EmbeddedFile {
  const char* name;
  std::string_view (*embedded)();
  const char* sourcePath;
};

void PrintTo(const EmbeddedFile& file, std::ostream* out) { *out << file.name; }

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EmbeddedLuaFile : public testing::TestWithParam<EmbeddedFile> {};

TEST_P(EmbeddedLuaFile, EqualsSourceFile) {
  const EmbeddedFile& file = GetParam();
  const std::string source = readFile(file.sourcePath);
  // readFile gives an empty string for a file it cannot open, so the test stops here with the path
  // instead of reporting a mere mismatch.
  ASSERT_FALSE(source.empty()) << "cannot read " << file.sourcePath;
  const std::string_view embedded = file.embedded();
  EXPECT_EQ(embedded.size(), source.size());
  // Compared inside EXPECT_TRUE so that a failure prints this message and not the contents of both
  // files.
  EXPECT_TRUE(embedded == source) << "embedded bytes differ from " << file.sourcePath;
}

INSTANTIATE_TEST_SUITE_P(Sources, EmbeddedLuaFile,
                         testing::Values(EmbeddedFile{"inspect_lua", &corvane::lua_libs::inspectLua,
                                                      CORVANE_INSPECT_LUA_PATH},
                                         EmbeddedFile{"redis_lua", &corvane::lua_libs::redisLua,
                                                      CORVANE_REDIS_LUA_PATH}),
                         [](const testing::TestParamInfo<EmbeddedFile>& param) {
                           // GoogleTest allows only letters, digits and underscores here, hence
                           // inspect_lua rather than inspect.lua.
                           return std::string(param.param.name);
                         });

}  // namespace
