// Type-checked steps into YouTube's JSON, whose every field may be missing or
// of another type: each step yields nullptr instead of throwing.
#pragma once

#include <charconv>
#include <climits>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace youtube {

// The member `key` of `node` if `node` is an object that has it, else nullptr.
inline const nlohmann::json* child(const nlohmann::json* node, std::string_view key) {
  if (node == nullptr || !node->is_object()) return nullptr;
  auto it = node->find(key);
  return it == node->end() ? nullptr : &*it;
}

// Follows `keys` from `node` one member at a time; nullptr if any is missing.
inline const nlohmann::json* path(const nlohmann::json* node,
                                  std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) node = child(node, key);
  return node;
}

// Element `i` of `node` if `node` is an array that long, else nullptr.
inline const nlohmann::json* element(const nlohmann::json* node, size_t i) {
  if (node == nullptr || !node->is_array() || i >= node->size()) return nullptr;
  return &(*node)[i];
}

// The string `node` holds, or "" if it is missing or not a string.
inline std::string_view string_of(const nlohmann::json* node) {
  if (node == nullptr || !node->is_string()) return {};
  return node->get_ref<const std::string&>();
}

// A count carried either as a JSON integer or as a string of decimal digits
// (YouTube uses both); 0 if it is neither.
inline long long integer_of(const nlohmann::json* node) {
  if (node == nullptr) return 0;
  if (node->is_number_integer()) return node->get<long long>();
  if (node->is_number_unsigned()) {
    auto value = node->get<unsigned long long>();
    return value > static_cast<unsigned long long>(LLONG_MAX) ? 0 : static_cast<long long>(value);
  }
  std::string_view text = string_of(node);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace youtube
