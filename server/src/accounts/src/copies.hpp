/*
 * Lookup helpers that return copies of mapped values instead of references into the map: find_copy
 * for a single key, copies_where for every record passing a predicate. Both take the map by const
 * reference and never change it.
 */
#pragma once

// The stores hand out copies, never references into their maps.

#include <optional>
#include <vector>

namespace harborvale::accounts::detail {

template <typename Map, typename Key>
auto find_copy(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type> {
  // Calling the map's own find lets maps ordered with std::less<> take a string_view key without
  // first building a std::string.
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

template <typename Map, typename Predicate>
auto copies_where(const Map& map, Predicate keep) -> std::vector<typename Map::mapped_type> {
  std::vector<typename Map::mapped_type> out;
  // Results come out in the map's iteration order: ascending key order for std::map, unspecified
  // for unordered_map.
  for (const auto& [key, record] : map) {
    if (keep(record)) out.push_back(record);
  }
  return out;
}

}  // namespace harborvale::accounts::detail
