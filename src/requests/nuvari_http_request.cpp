/*
 * Turns a parameter map into a signed POST, sends it and decodes the answer. The long parameters
 * are first moved out of the map into a signed JSON body; what remains becomes the query, which is
 * signed as encoded. That order matters: a URL built before the body would carry the long
 * parameters too. Building uses those parameters up, so a second build from the same object has
 * only "{}" as its body unless they are set again. Blocking sends return the decoded answer, while
 * the others pass the transport's result to a handler.
 */
#include "requests/nuvari_http_request.h"

#include <charconv>

#include "platform/platform.h"
#include "platform/property_list.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/zp_utils_values.h"

namespace nuvari {

namespace {

// The text a parameter value travels as. Stored values are text; others
// (a number copied from a preference) get their plain text form.
std::string paramText(const Value& v) {
  // Large enough for the shortest round-trip text of a double (at most 24 characters) and for a
  // 64-bit integer (at most 20), so the error code of to_chars is not looked at.
  char buf[40];
  switch (v.kind()) {
    case Value::Kind::String: return *v.string();
    case Value::Kind::Bool: return *v.boolean() ? "1" : "0";
    case Value::Kind::Integer: return std::string(buf, std::to_chars(buf, buf + sizeof buf, *v.integer()).ptr);
    case Value::Kind::Double: return std::string(buf, std::to_chars(buf, buf + sizeof buf, *v.number()).ptr);
    case Value::Kind::Null: return std::string();
    case Value::Kind::Other: return v.other()->description;
    case Value::Kind::List:
    case Value::Kind::Map: return newZpJSON(v);
  }
  return std::string();
}

// A missing status, one that is not text and another spelling such as "OK" all count as not ok.
bool answerSaysOk(const Value& answer) {
  const Value* status = answer.get("status");
  return status != nullptr && status->string() != nullptr && *status->string() == "ok";
}

const platform::HttpHeaders& requestHeaders() {
  // Never destroyed: the delivery threads send until the process ends.
  static const auto* const headers =
      new platform::HttpHeaders{{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}};
  return *headers;
}

platform::HttpResult failure(std::string error) {
  platform::HttpResult r;
  r.error = std::move(error);
  return r;
}

// Reports a request that never reached the transport, off the caller's
// thread as a transport would.
void reportFailure(std::function<void(platform::HttpResult)> handler, std::string error) {
  // Calling an empty std::function throws, so without a handler nothing is queued.
  if (!handler) return;
  try {
    platform::current().dispatch->background().async(
        [handler = std::move(handler), error = std::move(error)]() mutable {
          // Whatever the handler throws ends here and does not unwind into the queue that runs it.
          try {
            handler(failure(std::move(error)));
          } catch (...) {
          }
        });
  } catch (...) {
  }
}

// The diagnostics of one exchange: what was sent ("event 'level_done'",
// "start"), the HTTP status and the service's verdict with its reason. The
// query and the body are never written: they carry the signatures.
void logExchange(const std::string& url, const std::optional<std::string>& name, const platform::HttpResult& result,
                 const std::optional<Value>& answer) {
  // An accepted request is written at the Info level only.
  if (result.ok() && answer && answerSaysOk(*answer) && !log::enabled(NuvariLogLevel::Info)) return;
  // The last path segment names the exchange: a URL ending in "/start" is logged as "start".
  // Without a slash, npos + 1 wraps to 0 and the whole URL is kept.
  std::string what = url.substr(url.find_last_of('/') + 1);
  if (what == "event" && name) what = *name == "__batchevent__" ? "batch" : "event '" + *name + "'";
  if (!result.ok()) {
    NUVARI_LOG(Warn, what, ": no answer (", result.error, ")");
    return;
  }
  const long status = result.response->status;
  if (!answer) {
    NUVARI_LOG(Warn, what, ": HTTP ", status, " with an answer that cannot be read (", result.response->body.size(),
               " bytes)");
    return;
  }
  std::string verdict;
  // Collects the texts that are present, in this order: a status of "error" with a reason of
  // "expired" becomes: status "error", reason "expired". Values that are not text are skipped.
  for (const char* key : {"status", "reason", "error", "message"}) {
    const Value* v = answer->get(key);
    if (!v || !v->string()) continue;
    if (!verdict.empty()) verdict += ", ";
    verdict += std::string(key) + " \"" + *v->string() + "\"";
  }
  const Value* ok = answer->get("status");
  // Tested before the 5xx range, so a 503 whose body says "ok" is logged as accepted. This matches
  // sendBuilt, which returns such an answer to the caller.
  if (ok && ok->string() && *ok->string() == "ok") {
    NUVARI_LOG(Info, what, " accepted (HTTP ", status, ")");
  } else if (status >= 500 && status <= 599) {
    NUVARI_LOG(Warn, what, ": server error (HTTP ", status, "), sent again later: ",
               verdict.empty() ? "no status" : verdict);
  } else {
    NUVARI_LOG(Warn, what, " refused by the service (HTTP ", status, "): ", verdict.empty() ? "no status" : verdict);
  }
}

}  // namespace

NuvariHttpRequest::NuvariHttpRequest(std::string secret) : secret_(std::move(secret)) {
  // Room for the parameters of an event request at once, instead of growing
  // the list several times while a record fills it.
  requestParams_.reserve(40);
}

const std::vector<std::string>& NuvariHttpRequest::postParams() {
  // Never destroyed: the delivery threads send until the process ends.
  static const auto* const keys = new std::vector<std::string>{
      "e", "install_receipt", "scs", "extra", "global_properties", "original_config", "ua"};
  return *keys;
}

void NuvariHttpRequest::setObject(const std::optional<std::string>& value, std::string_view key) {
  if (ZpUtils::isEmptyOrNull(key) || ZpUtils::isEmptyOrNull(value)) return;
  requestParams_.set(std::string(key), Value(*value));
}

void NuvariHttpRequest::setObject(std::optional<std::string>&& value, std::string_view key) {
  if (ZpUtils::isEmptyOrNull(key) || ZpUtils::isEmptyOrNull(value)) return;
  requestParams_.set(std::string(key), Value(std::move(*value)));
}

void NuvariHttpRequest::setObjects(const Map& params) {
  for (const auto& [key, value] : params) requestParams_.set(key, value);
}

std::optional<std::string> NuvariHttpRequest::getKey(std::string_view key) const {
  if (ZpUtils::isEmptyOrNull(key)) return std::nullopt;
  const Value* v = requestParams_.find(key);
  if (v == nullptr) return std::nullopt;
  // A stored null comes back as an empty string, which callers can tell from the nullopt of an
  // absent key.
  return paramText(*v);
}

bool NuvariHttpRequest::containsKey(std::string_view key) const {
  return !ZpUtils::isEmptyOrNull(key) && requestParams_.contains(key);
}

void NuvariHttpRequest::removeKey(std::string_view key) {
  if (!ZpUtils::isEmptyOrNull(key)) requestParams_.erase(key);
}

std::optional<std::string> NuvariHttpRequest::buildPostRequestBodyBasedOnData(const Map& body) {
  std::optional<std::string> payload = compactJson(body);
  if (!payload) return std::nullopt;
  // Signs the exact text that goes into the wrapper. There it is a JSON string, not a nested
  // object, so whoever checks the signature hashes the unescaped string as it is; writing the
  // object out again could change its bytes. The hash must also be taken before the payload is
  // moved away below.
  std::string signature = ZpUtils::getSHA1HexFromParts({secret_, *payload});
  Map wrapper;
  wrapper.reserve(2);
  wrapper.set("payload", Value(std::move(*payload)));
  wrapper.set("signature", Value(std::move(signature)));
  return compactJson(wrapper);
}

std::optional<std::string> NuvariHttpRequest::buildPostRequestBody() {
  Map body;
  body.reserve(postParams().size());
  for (const std::string& key : postParams()) {
    Value* v = requestParams_.find(key);
    // A null parameter is not moved: it stays in the map, and buildRequestUrl later writes it into
    // the query with an empty value.
    if (v == nullptr || v->isNull()) continue;
    body.set(key, std::move(*v));
    requestParams_.erase(key);
  }
  // This form has neither the "payload" nor the "signature" entry; only the query of such a
  // request is signed.
  if (body.empty()) return std::string("{}");
  return buildPostRequestBodyBasedOnData(body);
}

std::string NuvariHttpRequest::buildRequestUrl(const std::string& url) {
  // A device id issued by the service (or the app's own) replaces the key
  // the record stored, inside the signed text.
  if (std::optional<Value> ndid = NuvariUserDefaultsManager::getObject("ndid"); ndid && ndid->isMap()) {
    if (const Value* uniqueId = ndid->get("uniqueId"); uniqueId && !uniqueId->isNull()) {
      requestParams_.set("k", Value("NDID"));
      requestParams_.set("u", Value(paramText(*uniqueId)));
    }
    // Depends on "ndid" being a map, but not on that map holding a "uniqueId".
    if (std::optional<Value> cs = NuvariUserDefaultsManager::getObject("cs")) {
      requestParams_.set("cs", Value(paramText(*cs)));
    }
  }

  // The query is written once, straight into the URL, and signed where it
  // stands: one buffer for the whole URL, sized before it is filled.
  size_t size = url.size() + 1 + 3 + 40;
  // Percent-encoding can turn one byte into three, and the 2 covers "&" and "=". A key of 1
  // character with a text of 3 therefore reserves 2 + 3 * 4 = 14 bytes. A value that is not text
  // is counted as 24 characters; a longer one may only cost a reallocation. The starting size
  // covers "?", "&h=" and the 40 hex digits of a SHA-1.
  for (const auto& [key, value] : requestParams_) {
    const std::string* text = value.string();
    size += 2 + 3 * (key.size() + (text ? text->size() : 24));
  }
  std::string out;
  out.reserve(size);
  out.append(url).push_back('?');
  const size_t queryStart = out.size();
  bool first = true;
  for (const auto& [key, value] : requestParams_) {
    if (!first) out.push_back('&');
    first = false;
    ZpUtils::appendUrlencode(out, key);
    out.push_back('=');
    if (const std::string* text = value.string()) {
      ZpUtils::appendUrlencode(out, *text);
    } else {
      ZpUtils::appendUrlencode(out, paramText(value));
    }
  }
  // With secret "s" and parameters a=1 and b=2, the signed text is "s?a=1&b=2"; the base URL is
  // not part of it. The encoded form is what gets signed, so changing the encoding or the
  // parameter order changes the signature. The view into the buffer is finished with before the
  // append below, which may move the buffer.
  const std::string h =
      ZpUtils::getSHA1HexFromParts({secret_, "?", std::string_view(out).substr(queryStart)});
  out.append("&h=").append(h);
  return out;
}

platform::HttpRequest NuvariHttpRequest::buildHttpRequest(const std::string& url) {
  // Set before anything is built, so that the query's signature covers it.
  setObject(ZpUtils::getNuvariInstallId(), "nuvari_install_id");
  std::optional<std::string> body = buildPostRequestBody();
  platform::HttpRequest request;
  request.method = "POST";
  request.url = buildRequestUrl(url);
  request.headers = requestHeaders();
  if (body) request.body = std::move(*body);
  return request;
}

std::optional<Value> NuvariHttpRequest::sendRequest(const std::string& url) {
  // The request is built while the arguments are evaluated, before sendBuilt enters its own try
  // block, so an exception from building has to be caught here.
  try {
    return sendBuilt(url, buildHttpRequest(url), {});
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Value> NuvariHttpRequest::sendBuilt(const std::string& url,
                                                  const platform::HttpRequest& request,
                                                  const std::function<void()>& whileWaiting) {
  try {
    platform::HttpTransport* http = platform::current().http.get();
    if (http == nullptr) return std::nullopt;
    platform::HttpResult result = http->sendWhileWaiting(request, whileWaiting);
    std::optional<Value> answer;
    if (result.ok()) {
      // The decoder is chosen by this object's "rt", not by anything in the request, so the
      // parameter must still be set when the answer arrives. An absent "rt" compares unequal and
      // selects the property list.
      answer = getKey("rt") == "json" ? ZpUtils::jsonStringToDictionary(std::string_view(result.response->body))
                                      : platform::decodePropertyList(result.response->body);
    }
    if (log::enabled(NuvariLogLevel::Warn)) logExchange(url, getKey("n"), result, answer);
    // A server error is no decision about the request: unless its body still
    // says "ok", it counts as no answer, so the caller tries again.
    if (answer && result.response->status >= 500 && result.response->status <= 599 && !answerSaysOk(*answer)) {
      return std::nullopt;
    }
    return answer;
  } catch (...) {
    return std::nullopt;
  }
}

void NuvariHttpRequest::sendAsyncRequest(const std::string& url, const Map& bodyParams,
                                         std::function<void(platform::HttpResult)> handler) {
  try {
    std::optional<std::string> body = compactJson(bodyParams);
    platform::HttpTransport* http = platform::current().http.get();
    if (!body || http == nullptr) {
      // No body and no transport both end here; when both apply, the body's message is the one
      // reported.
      reportFailure(std::move(handler), !body ? "request body cannot be written as JSON" : "no HTTP transport");
      return;
    }
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = requestHeaders();
    request.body = std::move(*body);
    http->sendAsync(std::move(request), std::move(handler));
  } catch (...) {
    reportFailure(std::move(handler), "request could not be started");
  }
}

void NuvariHttpRequest::sendAsyncRequest(const std::string& url, std::function<void(platform::HttpResult)> handler) {
  try {
    // Building runs on the calling thread, so the parameter map is not touched from a transport
    // thread. It also comes before the transport is looked up, so the long parameters have left
    // the map even when there turns out to be no transport.
    platform::HttpRequest request = buildHttpRequest(url);
    platform::HttpTransport* http = platform::current().http.get();
    if (http == nullptr) {
      reportFailure(std::move(handler), "no HTTP transport");
      return;
    }
    http->sendAsync(std::move(request), std::move(handler));
  } catch (...) {
    reportFailure(std::move(handler), "request could not be started");
  }
}

}  // namespace nuvari
