/*
 * Converts the auto-record timings from JSON and back. Reading repairs field by field, so one
 * malformed entry does not spoil the others, and the written keys are the same ones the reader
 * looks up.
 */
#include "core/auto_record/policy.hpp"

#include <algorithm>
#include <cmath>

namespace vornu::auto_record {
namespace {

// Only an explicit JSON false turns a flag off; a missing key reads as true.
bool flag(const json::Value& obj, std::string_view key) {
  const auto* v = obj.find_last(key);
  return !(v && v->is_bool()) || v->as_bool();
}

double seconds(const json::Value& obj, std::string_view key, double fallback, double lo, double hi) {
  const auto* v = obj.find_last(key);
  if (!v || !v->is_number()) return fallback;
  auto d = v->as_number().to_f64();
  // Checked before the clamp: infinity would otherwise turn into a limit, and NaN has no place in
  // a range.
  if (!d || !std::isfinite(*d)) return fallback;
  return std::clamp(*d, lo, hi);
}

}  // namespace

AutoRecordPolicy read_auto_record_policy(const std::optional<json::Value>& value) {
  AutoRecordPolicy p;
  if (!value || !value->is_object()) return p;
  const auto& o = *value;
  p.autoStart = flag(o, "autoStart");
  p.autoFinish = flag(o, "autoFinish");
  // A callDetectSec of 1 becomes 2 and 90 becomes 60, while the string "30" gives 5. The fallbacks
  // repeat the defaults of AutoRecordPolicy, so change both together.
  p.callDetectSec = seconds(o, "callDetectSec", 5, 2, 60);
  p.beforeStartSec = seconds(o, "beforeStartSec", 600, 0, 3600);
  p.afterEndSec = seconds(o, "afterEndSec", 900, 0, 3600);
  p.callHoldSec = seconds(o, "callHoldSec", 60, 5, 600);
  p.stopAfterSec = seconds(o, "stopAfterSec", 5, 2, 300);
  return p;
}

json::Value auto_record_policy_json(const AutoRecordPolicy& p) {
  return json::Value(json::Object{
      {"callDetectSec", json::Value(p.callDetectSec)},
      {"beforeStartSec", json::Value(p.beforeStartSec)},
      {"afterEndSec", json::Value(p.afterEndSec)},
      {"callHoldSec", json::Value(p.callHoldSec)},
      {"stopAfterSec", json::Value(p.stopAfterSec)},
      {"autoStart", json::Value(p.autoStart)},
      {"autoFinish", json::Value(p.autoFinish)},
  });
}

}  // namespace vornu::auto_record
