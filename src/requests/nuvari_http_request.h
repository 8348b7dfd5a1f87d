// The request builder and signer: turns a parameter map into one signed POST
// to the service (signed query with "h" last, signed JSON body for the long
// parameters) and sends it blocking or non-blocking. A request object is
// built, sent and dropped by one thread; it has no lock. The transport is
// platform::current().http.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuvari/value.h"
#include "platform/http_transport.h"

namespace nuvari {

class NuvariHttpRequest {
 public:
  // An empty request signed with the account's API secret.
  explicit NuvariHttpRequest(std::string secret);

  const std::string& getSecret() const { return secret_; }
  // The parameters themselves (text values, in insertion order).
  Map& getRequestParams() { return requestParams_; }
  size_t getParameterCount() const { return requestParams_.size(); }

  // Stores `value` under `key`, unless the key or the value is empty, blank
  // or "null" (then nothing changes).
  void setObject(const std::optional<std::string>& value, std::string_view key);
  // The same, taking the text over instead of copying it.
  void setObject(std::optional<std::string>&& value, std::string_view key);
  // Merges every entry of `params` (replacing equal keys), unfiltered.
  void setObjects(const Map& params);
  // The value under `key` as text; nullopt for an empty or null key or when
  // absent.
  std::optional<std::string> getKey(std::string_view key) const;
  bool containsKey(std::string_view key) const;
  // Removes `key`; ignores an empty or null key.
  void removeKey(std::string_view key);

  // Builds the request for `url` (base URL plus endpoint) and sends it,
  // blocking the calling thread. Gives the decoded answer (JSON when the
  // parameter "rt" is "json", where unreadable JSON gives an empty map;
  // otherwise a property list), or nullopt on a transport error, an answer
  // that is no property list, or a server error (HTTP 5xx) whose answer does
  // not say "status" "ok". Other statuses are not looked at: a refusal with
  // 2xx or 4xx is returned decoded.
  std::optional<Value> sendRequest(const std::string& url);
  // The same for `request`, which buildHttpRequest(url) of this object made
  // earlier; `whileWaiting` runs once on the calling thread meanwhile, when
  // there is a transport (see HttpTransport::sendWhileWaiting).
  std::optional<Value> sendBuilt(const std::string& url, const platform::HttpRequest& request,
                                 const std::function<void()>& whileWaiting);

  // Adds "nuvari_install_id", moves the post keys into the signed body and
  // signs the query: the complete POST for `url`.
  platform::HttpRequest buildHttpRequest(const std::string& url);
  // Applies the stored "ndid" override ("k", "u", "cs"), then gives
  // url?query&h=signature, where the signature is the SHA-1 hex of
  // secret + "?" + query.
  std::string buildRequestUrl(const std::string& url);
  // Moves the post keys out of the parameters into the body: "{}" when there
  // are none, else the signed body; nullopt when it cannot be written.
  std::optional<std::string> buildPostRequestBody();
  // {"payload": JSON text of `body`, "signature": SHA-1 hex of secret +
  // payload} as JSON text; nullopt when `body` cannot be written as JSON.
  std::optional<std::string> buildPostRequestBodyBasedOnData(const Map& body);

  // POSTs the JSON text of `bodyParams` to `url` as it is (no parameters or
  // signature added) without blocking; `handler` runs once on a transport
  // thread with the result (with an error when the body cannot be written).
  static void sendAsyncRequest(const std::string& url, const Map& bodyParams,
                               std::function<void(platform::HttpResult)> handler);
  // Builds the request for `url` and sends it without blocking; `handler`
  // runs once on a transport thread with the transport's result.
  void sendAsyncRequest(const std::string& url, std::function<void(platform::HttpResult)> handler);

  // The parameters that travel in the body, in the order they are looked for.
  static const std::vector<std::string>& postParams();

 private:
  Map requestParams_;
  std::string secret_;
};

}  // namespace nuvari
