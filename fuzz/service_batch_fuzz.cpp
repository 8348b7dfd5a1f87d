// The stand-in service's batch decoding: a correctly signed batch request
// whose "e" text comes from the input. The first byte chooses how: the text
// as it is, the input as the JSON list packed as the client packs it
// ({"jz64events": Base64(zlib(list))}), or the input as the packed bytes
// themselves (Base64 of them, to reach the inflater with broken streams).
#include "service_support.h"

using namespace nuvari::fuzzing;
namespace service = nuvari::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input = textOf(data + 1, size - 1);
  std::string eText;
  switch (data[0] % 3) {
    case 0: eText = std::string(input); break;
    case 1: eText = nlohmann::json{{"jz64events", service::base64Encode(service::zlibCompress(input))}}.dump(); break;
    default: eText = nlohmann::json{{"jz64events", service::base64Encode(input)}}.dump(); break;
  }
  const std::string query = signQuery(std::string("a=") + kServiceKey +
                                      "&nuvari_install_id=fuzz-install&n=__batchevent__&s=S-1&rt=plist&event_index=7");
  const std::string body = signedBodyAround(nlohmann::json{{"e", eText}}.dump(-1, ' ', false,
                                                                               nlohmann::json::error_handler_t::replace));
  service::VerifyLimits limits;
  limits.maxInflatedBytes = 1u << 20;
  const service::Verification v = service::verifyRequest("event", query, body, serviceAccounts(), limits);
  checkVerdict("event", v);
  if (v.accepted) {
    check(v.decoded.contains("batch"), "an accepted batch is decoded");
    check(v.decoded["batch"]["count"].get<size_t>() == v.events.size(), "every member becomes an event");
    for (const service::EventRecord& e : v.events) check(e.inBatch, "members are marked as batch members");
  }
  return 0;
}
