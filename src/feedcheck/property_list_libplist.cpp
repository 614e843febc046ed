// readPropertyList over libplist, whose parsers (XML and binary) need no
// other library; it is linked statically where a system lacks it.

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "feedcheck/property_list.h"

namespace virelune {
namespace {

constexpr std::string_view notAPropertyList = "not a property list";

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using OwnedPlist = std::unique_ptr<void, PlistFree>;

// libplist hands out copies of keys and strings, freed with free(3).
struct CFree {
  void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, CFree>;

std::optional<PropertyValue> convert(plist_t node, std::size_t depth) {
  if (depth > propertyListDepthLimit) return std::nullopt;
  PropertyValue value;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      value.kind = PropertyValue::Kind::dictionary;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      // The iterator is a plain allocation of the library's.
      const std::unique_ptr<void, decltype(&std::free)> iterOwner(iter, &std::free);
      for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &rawKey, &item);
        OwnedText key(rawKey);
        if (item == nullptr) break;
        std::optional<PropertyValue> converted = convert(item, depth + 1);
        if (!converted) return std::nullopt;
        value.keys.emplace_back(key ? key.get() : "");
        value.values.push_back(std::move(*converted));
      }
      break;
    }
    case PLIST_ARRAY: {
      value.kind = PropertyValue::Kind::array;
      const std::uint32_t size = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < size; ++i) {
        std::optional<PropertyValue> converted = convert(plist_array_get_item(node, i), depth + 1);
        if (!converted) return std::nullopt;
        value.values.push_back(std::move(*converted));
      }
      break;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      value.kind = PropertyValue::Kind::string;
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text != nullptr) value.bytes.assign(text, length);
      break;
    }
    case PLIST_DATA: {
      value.kind = PropertyValue::Kind::data;
      std::uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      if (bytes != nullptr) value.bytes.assign(bytes, length);
      break;
    }
    case PLIST_BOOLEAN: {
      value.kind = PropertyValue::Kind::boolean;
      std::uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      value.boolean = flag != 0;
      break;
    }
    case PLIST_UINT:
      value.kind = PropertyValue::Kind::integer;
      break;
    case PLIST_REAL:
      value.kind = PropertyValue::Kind::real;
      break;
    case PLIST_DATE:
      value.kind = PropertyValue::Kind::date;
      break;
    default:
      value.kind = PropertyValue::Kind::other;
      break;
  }
  return value;
}

}  // namespace

const PropertyValue* valueOf(const PropertyValue& dictionary, std::string_view key) {
  if (dictionary.kind != PropertyValue::Kind::dictionary) return nullptr;
  for (std::size_t i = 0; i < dictionary.keys.size(); ++i) {
    if (dictionary.keys[i] == key) return &dictionary.values[i];
  }
  return nullptr;
}

Result<PropertyValue> readPropertyList(std::string_view document) {
  // The library takes a 32-bit length; a larger document is no seal.
  if (document.empty() || document.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(std::string(notAPropertyList));
  }
  plist_t root = nullptr;
  plist_from_memory(document.data(), static_cast<std::uint32_t>(document.size()), &root);
  const OwnedPlist owner(root);
  if (root == nullptr) return fail(std::string(notAPropertyList));
  std::optional<PropertyValue> value = convert(root, 1);
  if (!value) return fail(std::string(notAPropertyList));
  return std::move(*value);
}

}  // namespace virelune
