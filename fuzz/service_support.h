// What the service targets share: one account and the signing a client does,
// so that fuzzed requests get past the signature checks to what follows.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "state.h"
#include "verify.h"
#include "wire.h"

namespace nuvari::fuzzing {

inline constexpr const char* kServiceKey = "fuzz-key";
inline constexpr const char* kServiceSecret = "fuzz-secret";

inline const service::AccountTable& serviceAccounts() {
  static const service::AccountTable* table = [] {
    auto* t = new service::AccountTable;
    t->put(service::Account{kServiceKey, kServiceSecret});
    return t;
  }();
  return *table;
}

// query + "&h=" + the signature a client computes over it.
inline std::string signQuery(std::string_view query) {
  std::string text(query);
  return text + "&h=" + service::sha1Hex(std::string(kServiceSecret) + "?" + text);
}

// The signed body {"payload": P, "signature": S} around `payload` (invalid
// UTF-8 replaced first, as a JSON text must be valid UTF-8).
inline std::string signedBodyAround(std::string_view payload) {
  using nlohmann::json;
  const std::string literal = json(std::string(payload)).dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string text = json::parse(literal).get<std::string>();
  return json{{"payload", text}, {"signature", service::sha1Hex(std::string(kServiceSecret) + text)}}.dump();
}

// Properties of every verdict.
inline void checkVerdict(const std::string& endpoint, const service::Verification& v) {
  if (v.accepted) {
    check(v.httpStatus == 200, "an accepted request is answered 200");
    check(v.account != nullptr, "an accepted request names its account");
    (void)service::defaultAnswer(endpoint, v).dump();
  } else {
    check(!v.reason.empty(), "a refusal gives its reason");
    check(v.httpStatus == 400 || v.httpStatus == 403 || v.httpStatus == 404, "a refusal is 400, 403 or 404");
    check(v.events.empty(), "a refused request records no events");
  }
}

}  // namespace nuvari::fuzzing
