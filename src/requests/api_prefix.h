// The service's two API base URLs and the choice between them. The URLs are
// process-wide settings; any thread may read or set them (one lock guards
// both).
#pragma once

#include <string>

namespace nuvari {

// The main base URL when the tracking authorisation status is 3
// (authorised), the alternate one for every other status. Does not block
// beyond reading the status.
std::string getNuvariApiPrefix();

// The two base URLs; defaults "https://api.nuvari.io/api/v1/" and
// "https://alt-api.nuvari.io/api/v1/".
std::string mainApiBaseUrl();
std::string alternateApiBaseUrl();

// Replaces both base URLs (a private or stand-in service). Both must end in
// "/api/v1/"; when either does not, nothing changes and false is returned.
bool setApiBaseUrls(std::string main, std::string alternate);

// Restores the defaults (tests).
void resetApiBaseUrlsForTesting();

}  // namespace nuvari
