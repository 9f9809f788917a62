#pragma once
// Turns one committed vendor result of one side into a caption line: drops what repeats the
// side's committed text after a reconnection, maps vendor times onto the recording, adds the
// speaker, keeps the line for the transcript and publishes it.
#include "core/captions/socket_task.hpp"
#include "core/captions/socket_pumps.hpp"
#include "core/captions/vendor_protocol.hpp"

namespace vornu::captions {

void merge_caption_text(CaptionSideContext& ctx, CaptionVendorByte vendor, Committed committed, const TimeMap& map);

// Recording seconds of vendor time `t` through the map (unchanged when the map is empty).
double map_stream_time(const TimeMap& map, double t);

}  // namespace vornu::captions
