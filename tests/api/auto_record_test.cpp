/*
 * Checks how an auto-record policy is read from optional JSON: missing or non-object input gives
 * the defaults, and each field is judged separately.
 */
#include "core/auto_record/policy.hpp"

#include <gtest/gtest.h>

namespace vornu::auto_record {
namespace {

TEST(AutoRecordPolicy, DefaultsAndClamps) {
  EXPECT_EQ(read_auto_record_policy(std::nullopt), AutoRecordPolicy{});
  EXPECT_EQ(read_auto_record_policy(json::Value(5)), AutoRecordPolicy{});
  auto p = read_auto_record_policy(json::parse(R"({"autoStart":false,"autoFinish":"no","callDetectSec":1,)"
                                               R"("beforeStartSec":4000,"afterEndSec":"x","callHoldSec":7.5,"stopAfterSec":1000})")
                                       .value_or(json::Value()));
  EXPECT_FALSE(p.autoStart);
  EXPECT_TRUE(p.autoFinish);
  // Numbers are pulled to the nearest bound: 1 rises to 2, 4000 drops to 3600 and 1000 to 300.
  EXPECT_EQ(p.callDetectSec, 2);
  EXPECT_EQ(p.beforeStartSec, 3600);
  EXPECT_EQ(p.afterEndSec, 900);
  EXPECT_EQ(p.callHoldSec, 7.5);
  EXPECT_EQ(p.stopAfterSec, 300);
}

}  // namespace
}  // namespace vornu::auto_record
