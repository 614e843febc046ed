#pragma once
// A property list (XML or binary) read into plain values, for the feed check's
// look at a bundle's seal and Info.plist. The reading itself is a library's
// (property_list_libplist.cpp), behind this one function, so that a build can
// put another reader (a Mac's own) in its place without touching the callers.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace virelune {

struct PropertyValue {
  enum class Kind { dictionary, array, string, data, boolean, integer, real, date, other };
  Kind kind = Kind::other;
  // A string's text or a data value's bytes, as stored.
  std::string bytes;
  bool boolean = false;
  // A dictionary's keys and their values, in the order of the document; an
  // array's items are in `values` with no keys.
  std::vector<std::string> keys;
  std::vector<PropertyValue> values;
};

// The value of `key` in `dictionary`, or null when it has none or is not a
// dictionary. A key that appears twice gives its first value.
const PropertyValue* valueOf(const PropertyValue& dictionary, std::string_view key);

// Property lists nested deeper than this are refused rather than read: a
// seal is three levels deep, and every level costs a frame of the stack.
inline constexpr std::size_t propertyListDepthLimit = 64;

// The property list in `document`, or "not a property list" when the reader
// cannot make one of it, or it is nested deeper than the limit.
Result<PropertyValue> readPropertyList(std::string_view document);

}  // namespace virelune
