#pragma once
// Meeting-window trees in the tree dump's format, each with what the scan must find in it.
#include <string_view>
#include <vector>

namespace vornu::speaker_tags::testing {

struct FixtureTree {
  std::string_view label;
  std::string_view json;
};

const std::vector<FixtureTree>& fixture_trees();

}  // namespace vornu::speaker_tags::testing
