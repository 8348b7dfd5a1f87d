/*
 * Keeps a bounded map from short links to long links in memory, and turns the redirector's query
 * parameters into a checked redirect. The link book holds two maps in step under one mutex: one
 * finds the long link, the other keeps insertion order so that the oldest entry can be dropped.
 */
#include "links.h"

#include <cstdlib>

namespace nuvari::service {

void LinkBook::remember(const std::string& shortLink, const std::string& longLink) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A short link seen again keeps its insertion number and just gets the new long link, so order_
  // holds one entry per short link and its lowest number is the oldest.
  if (links_.emplace(shortLink, longLink).second) {
    order_.emplace(next_++, shortLink);
  } else {
    links_[shortLink] = longLink;
  }
  while (links_.size() > kMaxLinks && !order_.empty()) {
    links_.erase(order_.begin()->second);
    order_.erase(order_.begin());
  }
}

std::optional<std::string> LinkBook::longLinkOf(const std::string& shortLink) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(shortLink);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

void LinkBook::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  links_.clear();
  order_.clear();
}

namespace {

std::optional<long> wholeNumber(const std::string& text) {
  // Nine digits fit even a 32-bit long. With digits alone allowed, "-1" and "+5" are refused.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

std::optional<EspRedirect> parseEspRedirect(const std::map<std::string, std::string>& params,
                                            std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<EspRedirect> {
    if (error) *error = why;
    return std::nullopt;
  };
  EspRedirect r;
  if (auto it = params.find("to"); it != params.end()) {
    if (it->second.empty()) return fail("to is empty");
    // The text goes out as a header value, where a line break would end the header early.
    for (unsigned char c : it->second) {
      if (c < 0x20 || c == 0x7f) return fail("to holds control characters");
    }
    r.location = it->second;
  }
  if (auto it = params.find("status"); it != params.end()) {
    std::optional<long> s = wholeNumber(it->second);
    if (!s || (*s != 301 && *s != 302 && *s != 303 && *s != 307 && *s != 308)) {
      return fail("status must be 301, 302, 303, 307 or 308");
    }
    r.status = static_cast<int>(*s);
  }
  if (auto it = params.find("delay_ms"); it != params.end()) {
    std::optional<long> d = wholeNumber(it->second);
    if (!d || *d > 60000) return fail("delay_ms must be 0 to 60000");
    r.delayMs = static_cast<int>(*d);
  }
  return r;
}

}  // namespace nuvari::service
