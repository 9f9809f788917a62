#pragma once
// The body of POST /api/recordings/{}/finish and the stop reasons it carries.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/clock.hpp"
#include "core/json/json.hpp"
#include "core/base/track.hpp"

namespace vornu::api {

enum class StopTrigger : std::uint8_t { Manual = 0, AutoNotice = 1, CallEnded = 2, Quit = 3, Sleep = 4, Update = 5 };

std::string_view stop_trigger_text(StopTrigger t);
std::optional<StopTrigger> parse_stop_trigger(std::string_view text);

struct SpeakerRun {
  std::string name;
  double start = 0;
  double end = 0;
  bool operator==(const SpeakerRun&) const = default;
};

struct ClientClock {
  std::string t0;
  std::string sent;
};

// What the stop of a recording says about speaker runs.
struct SpeakerEventsStored {};
struct SpeakerEventsRuns {
  std::vector<SpeakerRun> runs;
};
struct SpeakerEventsWithdrawn {};
using SpeakerEventsAtStop =
    std::optional<std::variant<SpeakerEventsStored, SpeakerEventsRuns, SpeakerEventsWithdrawn>>;

json::Value finish_request_body(const std::map<Track, std::uint32_t>& expected,
                                const std::optional<std::vector<SpeakerRun>>& events,
                                std::optional<StopTrigger> trigger, const std::optional<ClientClock>& clock);

// UTC, "YYYY-MM-DDThh:mm:ss.mmmZ", further digits dropped.
std::string format_client_time(UtcTime t);

struct FinishEvents {
  std::optional<std::vector<SpeakerRun>> send;
  std::optional<std::vector<SpeakerRun>> keep;
};

// Which runs go out and which the session record keeps, from the stop's form and the
// record's `speakerEvents` and `speakerEventsSent`.
FinishEvents finish_body_field(const SpeakerEventsAtStop& at_stop,
                               const std::optional<std::vector<SpeakerRun>>& stored,
                               std::optional<bool> sent_before);

}  // namespace vornu::api
