/*
 * Builds a UiaElement from JSON text for tests; a conversion error fails the test but still
 * returns an empty element.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/speaker_tags/element_json.hpp"

namespace vornu::speaker_tags::testing {

inline UiaElement tree(const std::string& json) {
  auto e = element_from_json(nlohmann::json::parse(json));
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  return e ? *e : UiaElement{};
}

}  // namespace vornu::speaker_tags::testing
