#pragma once

#include <string_view>

// The Lua libraries that every generated device configuration carries, embedded at build
// time byte for byte from src/lua_libs/*.lua. Device scripts load them with
// require("inspect") and require("redis").
namespace corvane::lua_libs {

std::string_view inspectLua();  // bytes of inspect.lua
std::string_view redisLua();    // bytes of redis.lua

}  // namespace corvane::lua_libs
