// The stand-in service's request verification: any endpoint, query text and
// body get a verdict with a reason, never a crash or an exception. The first
// byte picks the endpoint, the second whether the harness signs the query
// and wraps the body as a signed payload; a zero byte separates the query
// from the body.
#include "service_support.h"

using namespace nuvari::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::vector<std::string>& endpoints = nuvari::service::apiEndpoints();
  // One index past the list: an unknown endpoint.
  const std::string endpoint = data[0] % (endpoints.size() + 1) < endpoints.size()
                                   ? endpoints[data[0] % (endpoints.size() + 1)]
                                   : std::string("unknown");
  const bool signQueryText = data[1] & 1;
  const bool signBody = data[1] & 2;
  std::string_view rest = textOf(data + 2, size - 2);
  const size_t split = rest.find('\0');
  const std::string_view query = rest.substr(0, split);
  const std::string_view bodyPart = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

  const std::string rawQuery = signQueryText ? signQuery(query) : std::string(query);
  const std::string body = signBody ? signedBodyAround(bodyPart) : std::string(bodyPart);
  nuvari::service::VerifyLimits limits;
  limits.maxInflatedBytes = 1u << 20;
  const nuvari::service::Verification v =
      nuvari::service::verifyRequest(endpoint, rawQuery, body, serviceAccounts(), limits);
  checkVerdict(endpoint, v);
  // A query the harness signed, holding no "h" of its own, always passes the
  // signature check (the service signs over parts, the harness over the text).
  if (signQueryText && query.find("h=") == std::string_view::npos) {
    check(v.reason != "bad query signature h", "a correctly signed query is accepted as signed");
  }
  return 0;
}
