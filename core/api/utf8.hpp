#pragma once
// Cuts of service and network texts, counted in Unicode scalar values.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace vornu::api {

// The first `n` characters of `s` (all of it when shorter); never splits a multi-byte
// sequence: continuation bytes stay with their lead byte.
std::string utf8_prefix(std::string_view s, std::size_t n);

}  // namespace vornu::api

namespace vornu::api {

// Removes Unicode white space (line breaks and the ideographic space included) at both ends.
std::string_view trim_unicode(std::string_view s);

}  // namespace vornu::api
