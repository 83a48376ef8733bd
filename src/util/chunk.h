#pragma once

#include <string_view>
#include <vector>

namespace corvane::util {

// Cuts `items` into consecutive pieces of `size` (the last one from 1 to
// `size` long); empty input gives one empty piece. The pieces refer to
// `items`, they are not copies.
inline std::vector<std::string_view> chunkBy(std::string_view items, std::size_t size) {
  std::vector<std::string_view> chunks;
  chunks.reserve(items.size() / size + 1);
  while (items.size() > size) {
    chunks.push_back(items.substr(0, size));
    items.remove_prefix(size);
  }
  chunks.push_back(items);
  return chunks;
}

}  // namespace corvane::util
