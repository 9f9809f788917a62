#pragma once
// The account's auto-record timings as the service sends them under "autoRecord".
#include <optional>

#include "core/json/json.hpp"

namespace vornu::auto_record {

struct AutoRecordPolicy {
  bool autoStart = true;
  bool autoFinish = true;
  double callDetectSec = 5;
  double beforeStartSec = 600;
  double afterEndSec = 900;
  double callHoldSec = 60;
  double stopAfterSec = 5;
  bool operator==(const AutoRecordPolicy&) const = default;
};

// Never fails: a value that is not an object gives the defaults; booleans that are not JSON
// booleans read as true; numbers are clamped into their ranges, anything else is the default.
AutoRecordPolicy read_auto_record_policy(const std::optional<json::Value>& value);

// The form kept in "settings.json" under "autoRecordPolicy": the seven keys with the values
// as read (so already clamped).
json::Value auto_record_policy_json(const AutoRecordPolicy& policy);

}  // namespace vornu::auto_record
