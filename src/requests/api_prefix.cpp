/*
 * Keeps both base URLs in one holder that is created on first use, and hands them out as copies
 * taken under its lock, so a later change cannot alter a string a caller already has. The prefix
 * getter reads the tracking status before any lock is taken, then locks only to copy the chosen
 * URL.
 */
#include "requests/api_prefix.h"

#include <string_view>

#include "identity/device_facts.h"
#include "util/mutex.h"

namespace nuvari {

namespace {

constexpr const char* kDefaultMain = "https://api.nuvari.io/api/v1/";
constexpr const char* kDefaultAlternate = "https://alt-api.nuvari.io/api/v1/";

struct BaseUrls {
  Mutex mutex;
  std::string main GUARDED_BY(mutex) = kDefaultMain;
  std::string alternate GUARDED_BY(mutex) = kDefaultAlternate;
};

BaseUrls& baseUrls() {
  static BaseUrls* urls = new BaseUrls();  // never destroyed: read until the process ends
  return *urls;
}

// The strict size comparison also turns down the bare path: "/api/v1/" is 8 characters, so a URL
// needs at least 9.
bool endsWithApiPath(std::string_view url) {
  constexpr std::string_view kPath = "/api/v1/";
  return url.size() > kPath.size() && url.substr(url.size() - kPath.size()) == kPath;
}

}  // namespace

std::string mainApiBaseUrl() {
  BaseUrls& u = baseUrls();
  MutexLock lock(u.mutex);
  return u.main;
}

std::string alternateApiBaseUrl() {
  BaseUrls& u = baseUrls();
  MutexLock lock(u.mutex);
  return u.alternate;
}

bool setApiBaseUrls(std::string main, std::string alternate) {
  if (!endsWithApiPath(main) || !endsWithApiPath(alternate)) return false;
  BaseUrls& u = baseUrls();
  MutexLock lock(u.mutex);
  u.main = std::move(main);
  u.alternate = std::move(alternate);
  return true;
}

void resetApiBaseUrlsForTesting() {
  BaseUrls& u = baseUrls();
  MutexLock lock(u.mutex);
  u.main = kDefaultMain;
  u.alternate = kDefaultAlternate;
}

std::string getNuvariApiPrefix() {
  return ZpUtils::getTrackingAuthorizationValue() == 3 ? mainApiBaseUrl() : alternateApiBaseUrl();
}

}  // namespace nuvari
