#pragma once
// The stand-in service's own pages: a small web app for the program's main window, and what the
// service received as JSON for the scripts that drive a browser.
#include <string>

#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"

namespace vornu::testing {

// GET / and GET /app…: the web app page. GET /_stand_in/recordings: every recording as JSON.
void serve_web_app(StandInServer& server, ServiceModel& model);

}  // namespace vornu::testing
