// Verification and decoding of one API request: the account key, the query
// signature "h", the body's payload signature, the parameters each endpoint
// needs, and the decoded event arguments and batch members. Pure apart from
// reading the account table; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

namespace nuvari::service {

// The endpoints served under each API prefix.
const std::vector<std::string>& apiEndpoints();
// Parameters that travel in the signed body, never in the query.
const std::vector<std::string>& bodyParameterNames();

struct Verification {
  bool accepted = false;
  int httpStatus = 400;        // for refusals: 400 malformed, 403 key or signature
  std::string reason;          // why it was refused
  std::shared_ptr<const Account> account;
  std::string accountKey;      // "a" as sent, even when unknown
  std::string installId;
  std::string eventIndex;
  nlohmann::json query = nlohmann::json::object();
  nlohmann::json bodyParams = nlohmann::json::object();
  nlohmann::json decoded = nlohmann::json::object();
  std::vector<EventRecord> events;  // without request id
};

struct VerifyLimits {
  size_t maxInflatedBytes = 16u * 1024 * 1024;
};

// Checks and decodes a request to the endpoint with the raw query text and
// body bytes. Never throws; every fault becomes a refusal with a reason.
Verification verifyRequest(const std::string& endpoint, std::string_view rawQuery, std::string_view body,
                           const AccountTable& accounts, const VerifyLimits& limits);

// The answer the service gives an accepted request when nothing is scripted.
nlohmann::json defaultAnswer(const std::string& endpoint, const Verification& v);

}  // namespace nuvari::service
