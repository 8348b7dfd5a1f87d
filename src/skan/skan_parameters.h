// The conversion-value parameters that the session-start and event requests
// carry. Called on the thread that builds the request.
#pragma once

#include "nuvari/value.h"

namespace nuvari {

class NuvariHttpRequest;

// Adds "skan_skadnetwork_enabled" and, when conversion values are on and the
// platform has the framework's services (version 14 or later), the mode,
// call times, counter, framework flag, conversion values and the revenue
// totals captured in `payload` (the record's payload, or nullptr) when the
// record was created.
void addSkanParameters(NuvariHttpRequest& request, const Map* payload);

}  // namespace nuvari
