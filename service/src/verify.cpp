/*
 * Turns one raw API request into a verdict with its decoded parts, and builds the default answer
 * for it. verifyRequest checks in stages: endpoint, query syntax, account, query signature,
 * parameters, body signature, body contents and, for events, the event records; the first stage
 * that fails decides the status and reason. Later stages rely on earlier ones, since the account
 * lookup supplies the secret for both signatures and the ids read from the query are copied into
 * every event record. defaultAnswer then works from the resulting Verification alone, so it has to
 * run after verifyRequest.
 */
#include "verify.h"

#include <algorithm>
#include <array>
#include <map>

#include "wire.h"

namespace nuvari::service {

namespace {

using json = nlohmann::json;

// An event request whose "n" equals this text is read as a batch; other names make a single event.
constexpr const char* kBatchName = "__batchevent__";
// The order is fixed: decodeBatch picks the members by position, 0 for "s" up to 4 for "lag",
// whichever reader filled them.
constexpr std::array<std::string_view, 5> kEntryMembers = {"s", "n", "e", "t", "lag"};

// The keys double as the list of known endpoints: a missing key means 404, while an empty list
// means no extra parameters. The account key "a" and the install id are checked apart from this
// table.
const std::map<std::string, std::vector<std::string>>& requiredByEndpoint() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"start", {"s", "k", "u"}},
      {"resolve", {"k", "u"}},
      // No "s": a consent or custom-id row read back after a restart is sent
      // as an event with an empty session id, which the client leaves out.
      {"event", {"n"}},
      {"opengdpr", {"op"}},
      {"set_device_for_custom_id", {}},
      {"config", {}},
      {"shorten_link", {}},
  };
  return table;
}

// Bit n of the mask is set when some name has n characters. The present names have 1, 2, 3, 5, 15
// and 17 characters, so "event_index" with 11 is refused without a search, while "k" with 1 still
// needs the comparison.
bool isBodyParameter(const std::string& key) {
  const auto& names = bodyParameterNames();
  // Most keys are ruled out by their length alone.
  static const uint64_t lengths = [&names] {
    uint64_t bits = 0;
    // Shifting a 64-bit value by 64 or more is undefined, so longer names set no bit. The test
    // below likewise sends keys that long straight to the search, which keeps the result right for
    // them.
    for (const auto& name : names) bits |= name.size() < 64 ? uint64_t{1} << name.size() : 0;
    return bits;
  }();
  if (key.size() < 64 && (lengths & (uint64_t{1} << key.size())) == 0) return false;
  return std::find(names.begin(), names.end(), key) != names.end();
}

// Accepts an optional "a", an optional minus and 1 to 18 digits. "a-12" moves start to 2 and
// leaves two digits; "a" and "-" leave none and fail. Eighteen digits fit an int64_t, so a number
// that passed here can be converted without overflow.
bool validEventIndex(const std::string& text) {
  size_t start = (!text.empty() && text[0] == 'a') ? 1 : 0;
  if (start < text.size() && text[start] == '-') ++start;
  if (start >= text.size() || text.size() - start > 18) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

json parseJson(std::string_view text) { return parseJsonText(text); }

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF): what the JSON writer accepts unchanged.
bool isUtf8(std::string_view text) {
  // Read as unsigned, because a plain char may be negative and would then fail the comparisons
  // with values above 0x7F.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    // Only the second byte has a range that depends on the lead byte; the others are 0x80 to 0xBF.
    // The narrowed bounds carry the rules on overlong forms, surrogates and the upper limit. For
    // example ED A0 80 would be U+D800, and A0 is above the limit 9F set for ED.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached by 0x80 to 0xC1 (stray continuation bytes and leads of overlong two-byte forms)
      // and by 0xF5 and up.
      return false;
    }
    // The lead byte and its n followers need n + 1 bytes. This must come before p[1] is read, or a
    // sequence cut off at the end would be read past the text.
    if (static_cast<size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n + 1;
  }
  return true;
}

// Valid UTF-8 copy of text for the JSON records (invalid bytes replaced).
json textValue(std::string text) {
  if (isUtf8(text)) return text;
  // Writing a JSON string with invalid UTF-8 throws by default. Dumping it with the replace
  // handler and parsing it back gives a value that later writers accept.
  json j = std::move(text);
  return json::parse(j.dump(-1, ' ', false, json::error_handler_t::replace), nullptr, false);
}

// Best-effort split of a query that failed strict parsing, so that the record
// still shows what was sent.
json looseQuery(std::string_view raw) {
  // The first value of a repeated key wins, parts with an empty key are skipped, and text that
  // does not decode is kept as sent. So "a=1&&a=2" gives only "a" with "1".
  json out = json::object();
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    auto dk = percentDecode(k);
    auto dv = percentDecode(v);
    std::string key = dk ? *dk : std::string(k);
    if (key.empty() || out.contains(key)) continue;
    out[key] = textValue(dv ? *dv : std::string(v));
  }
  return out;
}

// The reason is filled only on failure and decoded only on success. The event records travel
// separately, through decodeBatch's events argument.
struct BatchResult {
  bool ok = false;
  std::string reason;
  json decoded;
};

// The Base64 text of e when it is exactly {"jz64events":"..."} with nothing
// but Base64 characters in the string (what a client sends), without
// building a JSON value: the general reading gives the same member.
std::optional<std::string_view> plainJz64Member(std::string_view eText) {
  constexpr std::string_view kOpen = R"({"jz64events":")";
  constexpr std::string_view kClose = R"("})";
  // The length test also keeps the opening and closing texts from overlapping. They take 15 and 2
  // characters, so the 16 characters {"jz64events":"} match both ends by sharing one quote, yet
  // are refused here.
  if (eText.size() < kOpen.size() + kClose.size() || eText.substr(0, kOpen.size()) != kOpen ||
      eText.substr(eText.size() - kClose.size()) != kClose) {
    return std::nullopt;
  }
  const std::string_view text = eText.substr(kOpen.size(), eText.size() - kOpen.size() - kClose.size());
  // Without quotes or backslashes in between, the text is one JSON string free of escapes, so it
  // can be used as it stands. The result is a view into eText and lives no longer than it.
  const bool base64 = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
  if (!base64) return std::nullopt;
  return text;
}

// Records are appended to events entry by entry, so a failure can leave those of earlier entries
// behind and the caller has to discard them. The install id, account key and event index are taken
// from v and must be set before the call.
BatchResult decodeBatch(const std::string& eText, const VerifyLimits& limits, const Verification& v,
                        std::vector<EventRecord>& events) {
  BatchResult r;
  json entries;
  // Each entry's members s, n, e, t and lag; whether each entry is an object
  // (empty when all are).
  std::optional<std::vector<std::array<PlainMember, 5>>> list;
  std::vector<bool> objects;
  // Declared at this level because the loop further down still reads the views. When the members
  // come from JSON values, entries has the same duty and must stay unchanged until that loop ends.
  std::optional<std::string> plain;  // the inflated events text, which list points into
  std::string form;
  std::optional<std::string_view> jz64 = plainJz64Member(eText);
  json container;
  if (!jz64) {
    container = parseJson(eText);
    if (container.is_discarded() || !container.is_object()) {
      r.reason = "batch e is not a JSON object";
      return r;
    }
    // With exactly one member, the branches below cannot meet both forms at once.
    if (container.size() != 1) {
      r.reason = "batch e must hold exactly one of jz64events or events";
      return r;
    }
  }
  // When the quick reading matched, container was never filled and the iterator is only a
  // placeholder; the tests on jz64 come first so that it is not dereferenced.
  if (auto it = jz64 ? container.end() : container.find("jz64events"); jz64 || it != container.end()) {
    form = "jz64events";
    if (!jz64 && !it->is_string()) {
      r.reason = "jz64events is not text";
      return r;
    }
    auto compressed = base64Decode(jz64 ? *jz64 : std::string_view(it->get_ref<const std::string&>()));
    if (!compressed) {
      r.reason = "jz64events is not Base64";
      return r;
    }
    // The limit bounds how far a short compressed text can grow. Passing it and a broken stream
    // lead to the same refusal.
    plain = zlibInflate(*compressed, limits.maxInflatedBytes);
    if (!plain) {
      r.reason = "jz64events is not a zlib stream (or inflates too large)";
      return r;
    }
    // Entries as a client writes them are read without building JSON values.
    list = plainObjectList(*plain, kEntryMembers);
    // No list is not yet an error: the entries are just not in the plain form, and the full parser
    // decides whether they are JSON.
    if (!list) {
      entries = parseJson(*plain);
      if (entries.is_discarded()) {
        r.reason = "jz64events does not hold JSON";
        return r;
      }
    }
  } else if (auto it2 = container.find("events"); it2 != container.end()) {
    form = "events";
    entries = std::move(*it2);
  } else {
    r.reason = "batch e must hold jz64events or events";
    return r;
  }
  if (!list) {
    if (!entries.is_array()) {
      r.reason = "batch events are not a list";
      return r;
    }
    // The same members read from the JSON values (which stay in entries).
    list.emplace();
    list->reserve(entries.size());
    for (const auto& entry : entries) {
      std::array<PlainMember, 5>& members = list->emplace_back();
      if (!entry.is_object()) {
        // The entry keeps its slot in list so that both vectors stay aligned by position. The
        // refusal waits for the loop below, which reports the first bad entry: for one valid
        // object followed by 5 it names batch entry 1.
        objects.push_back(false);
        continue;
      }
      objects.push_back(true);
      for (size_t i = 0; i < kEntryMembers.size(); ++i) {
        auto it = entry.find(kEntryMembers[i]);
        if (it == entry.end()) continue;
        if (it->is_string()) {
          members[i].kind = PlainMember::Kind::String;
          members[i].text = it->get_ref<const std::string&>();
        } else if (it->is_number()) {
          members[i].kind = PlainMember::Kind::Number;
          members[i].number = it->get<double>();
        } else {
          // Present but neither text nor number, such as null or a list. This is kept apart from a
          // missing member because the two get different reasons.
          members[i].kind = PlainMember::Kind::Other;
        }
      }
    }
  }
  json decodedEntries = json::array();
  json::array_t& decodedList = decodedEntries.get_ref<json::array_t&>();
  decodedList.reserve(list->size());
  events.reserve(events.size() + list->size());
  int position = 0;
  for (const auto& members : *list) {
    auto where = [&position] { return "batch entry " + std::to_string(position); };
    if (!objects.empty() && !objects[static_cast<size_t>(position)]) {
      r.reason = where() + " is not an object";
      return r;
    }
    const PlainMember& s = members[0];
    const PlainMember& n = members[1];
    const PlainMember& e = members[2];
    const PlainMember& t = members[3];
    const PlainMember& lag = members[4];
    using Kind = PlainMember::Kind;
    if (std::any_of(members.begin(), members.end(), [](const PlainMember& m) { return m.kind == Kind::Missing; })) {
      r.reason = where() + " lacks one of s, n, e, t, lag";
      return r;
    }
    if (s.kind != Kind::String || n.kind != Kind::String || e.kind != Kind::String || t.kind != Kind::Number ||
        lag.kind != Kind::Number) {
      r.reason = where() + " has a member of the wrong type";
      return r;
    }
    // Name and arguments are percent-encoded inside the entry, so they are decoded once more here;
    // the session "s" is taken as it stands.
    auto name = percentDecode(n.text);
    auto args = percentDecode(e.text);
    if (!name || !args) {
      r.reason = where() + " has a malformed percent escape";
      return r;
    }
    // Any JSON value will do as arguments, not only an object.
    json argsJson = parseJson(*args);
    if (argsJson.is_discarded()) {
      r.reason = where() + " arguments are not JSON";
      return r;
    }
    // Added only after the entry has passed its checks. The request id and prefix are not set here
    // and keep their defaults.
    EventRecord& ev = events.emplace_back();
    ev.installId = v.installId;
    ev.account = v.accountKey;
    ev.name = std::move(*name);
    ev.eventIndex = v.eventIndex;
    ev.session = std::string(s.text);
    ev.inBatch = true;
    ev.batchPosition = position;
    ev.t = t.number;
    ev.lag = lag.number;
    // The decoded entry: {"e","lag","n","s","t"}.
    json decodedEntry = json::object();
    json::object_t& decodedMembers = decodedEntry.get_ref<json::object_t&>();
    decodedMembers.emplace("s", ev.session);
    decodedMembers.emplace("n", textValue(ev.name));
    // This copies the arguments, so it has to stay ahead of the line that moves them into the
    // event record.
    decodedMembers.emplace("e", argsJson);
    decodedMembers.emplace("t", *ev.t);
    decodedMembers.emplace("lag", *ev.lag);
    ev.arguments = std::move(argsJson);
    decodedList.push_back(std::move(decodedEntry));
    ++position;
  }
  // An empty list gets here too and counts as a valid batch with count 0 and no events.
  r.ok = true;
  r.decoded = json::object();
  json::object_t& decoded = r.decoded.get_ref<json::object_t&>();
  decoded.emplace("form", std::move(form));
  decoded.emplace("count", decodedList.size());
  decoded.emplace("entries", std::move(decodedEntries));
  return r;
}

// The text parameter, or an empty text when it is missing or no text.
const std::string& paramOf(const json& query, const char* key) {
  // Static so that the returned reference stays valid when there is nothing to refer to. Otherwise
  // the reference points into query. Callers cannot tell a missing parameter from an empty one,
  // which is why a required parameter sent empty counts as missing.
  static const std::string kNone;
  auto it = query.find(key);
  if (it == query.end() || !it->is_string()) return kNone;
  return it->get_ref<const std::string&>();
}

}  // namespace

// Holds the same names as the table in requiredByEndpoint. A name added only here would still be
// refused as an unknown endpoint.
const std::vector<std::string>& apiEndpoints() {
  static const std::vector<std::string> names = {"start",  "resolve",  "event",       "opengdpr",
                                                 "set_device_for_custom_id", "config", "shorten_link"};
  return names;
}

// Used in both directions: these names are refused in the query, and a signed payload may hold no
// others.
const std::vector<std::string>& bodyParameterNames() {
  static const std::vector<std::string> names = {"e",     "install_receipt", "scs", "extra", "global_properties",
                                                 "original_config", "ua"};
  return names;
}

Verification verifyRequest(const std::string& endpoint, std::string_view rawQuery, std::string_view body,
                           const AccountTable& accounts, const VerifyLimits& limits) {
  Verification v;
  // Moves v out, so a call must be returned at once and v not used afterwards. What was decoded
  // before the failure stays in the result, which lets a refused request still be recorded with
  // its account and install.
  auto refuse = [&](int status, std::string reason) {
    v.accepted = false;
    v.httpStatus = status;
    v.reason = std::move(reason);
    return std::move(v);
  };
  const auto required = requiredByEndpoint().find(endpoint);
  if (required == requiredByEndpoint().end()) return refuse(404, "unknown endpoint");

  std::string splitError;
  auto signedQuery = splitSignedQuery(rawQuery, &splitError);
  if (!signedQuery) {
    // Nothing has been verified at this point; the ids are read only to label the refused request.
    v.query = looseQuery(rawQuery);
    v.accountKey = paramOf(v.query, "a");
    v.installId = paramOf(v.query, "nuvari_install_id");
    return refuse(400, splitError);
  }
  // The values move into the decoded query; the keys stay for the checks below.
  json::object_t& query = v.query.get_ref<json::object_t&>();
  // emplace keeps the first value should a key occur twice.
  for (auto& [k, val] : signedQuery->params) query.emplace(k, textValue(std::move(val)));
  v.accountKey = paramOf(v.query, "a");
  v.installId = paramOf(v.query, "nuvari_install_id");
  v.eventIndex = paramOf(v.query, "event_index");

  if (v.accountKey.empty()) return refuse(400, "missing parameter a");
  // The shared pointer keeps this account alive and unchanged, so both signatures and the later
  // answer use the same one even if the table replaces it meanwhile.
  v.account = accounts.find(v.accountKey);
  if (!v.account) return refuse(403, "unknown account key");
  // The hash covers the secret, a "?" and the signed query text, and is compared as text, so the
  // case of the hex digits counts. It comes before the parameter checks: a request with both
  // faults is answered 403, not 400.
  if (sha1Hex({v.account->secret, "?", signedQuery->signedText}) != signedQuery->h) {
    return refuse(403, "bad query signature h");
  }

  const bool shortLink = endpoint == "shorten_link";
  if (!shortLink && v.installId.empty()) return refuse(400, "missing parameter nuvari_install_id");
  for (const auto& key : required->second) {
    if (paramOf(v.query, key.c_str()).empty()) return refuse(400, "missing parameter " + key);
  }
  // For example, "ua" in the query is refused even when it is correctly signed.
  for (const auto& [k, val] : signedQuery->params) {
    if (isBodyParameter(k)) return refuse(400, "body parameter " + k + " sent in the query");
  }
  if (!v.eventIndex.empty() && !validEventIndex(v.eventIndex)) return refuse(400, "malformed event_index");

  // The body.
  // No body parameters travel as "{}": a request without a body is malformed.
  const bool blank = std::all_of(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
  // The test above also holds for a body of zero bytes, since all_of is true for an empty range.
  if (blank) return refuse(400, "empty body (no body parameters are sent as {})");
  json bodyJson = parseJson(body);
  if (bodyJson.is_discarded()) return refuse(400, "body is not JSON");
  if (!bodyJson.is_object()) return refuse(400, "body is not a JSON object");
  // This endpoint takes a plain object with "long_link" instead of the payload and signature pair.
  // Other members are kept in bodyParams as well.
  if (shortLink) {
    auto it = bodyJson.find("long_link");
    if (it == bodyJson.end() || !it->is_string()) return refuse(400, "shorten_link body lacks long_link");
    v.bodyParams = std::move(bodyJson);
  } else if (!bodyJson.empty()) {
    // An empty object skips this branch: it means no body parameters and carries no signature.
    // With a size of two and both names found, there can be no further member.
    auto payload = bodyJson.find("payload");
    auto signature = bodyJson.find("signature");
    if (bodyJson.size() != 2 || payload == bodyJson.end() || signature == bodyJson.end() ||
        !payload->is_string() || !signature->is_string()) {
      return refuse(400, "body must be {} or hold exactly payload and signature texts");
    }
    // The signature covers the payload text exactly as it was sent, so it is checked before
    // parsing; writing the parsed value out again could change spacing or order. Unlike in the
    // query hash, no "?" follows the secret.
    const std::string& payloadText = payload->get_ref<const std::string&>();
    if (sha1Hex({v.account->secret, payloadText}) != signature->get_ref<const std::string&>()) {
      return refuse(403, "bad body signature");
    }
    json params = parseJson(payloadText);
    if (params.is_discarded() || !params.is_object()) return refuse(400, "payload is not a JSON object");
    for (auto it = params.begin(); it != params.end(); ++it) {
      if (!isBodyParameter(it.key())) return refuse(400, "unexpected body parameter " + it.key());
      // The readers below fetch these values as strings without testing the type, and get_ref
      // throws on any other type.
      if (!it.value().is_string()) return refuse(400, "body parameter " + it.key() + " is not text");
      if (v.query.contains(it.key())) return refuse(400, "parameter " + it.key() + " in query and body");
    }
    v.bodyParams = std::move(params);
  }

  // Decoded views of the JSON texts.
  if (auto gp = v.bodyParams.find("global_properties"); gp != v.bodyParams.end()) {
    json parsed = parseJson(gp->get_ref<const std::string&>());
    if (parsed.is_discarded() || !parsed.is_object()) return refuse(400, "global_properties is not a JSON object");
    v.decoded["global_properties"] = std::move(parsed);
  }
  // These are optional views: text that is not JSON is left out of decoded and the request goes
  // on, unlike global_properties above. The raw text stays in bodyParams.
  for (const char* key : {"scs", "original_config"}) {
    if (auto it = v.bodyParams.find(key); it != v.bodyParams.end()) {
      json parsed = parseJson(it->get_ref<const std::string&>());
      if (!parsed.is_discarded()) v.decoded[key] = std::move(parsed);
    }
  }
  // Read from the query rather than the body, with the same tolerance for text that is not JSON.
  for (const char* key : {"data_sharing_options"}) {
    if (auto it = v.query.find(key); it != v.query.end() && it->is_string()) {
      json parsed = parseJson(it->get_ref<const std::string&>());
      if (!parsed.is_discarded()) v.decoded[key] = std::move(parsed);
    }
  }

  if (endpoint == "event") {
    const std::string& name = paramOf(v.query, "n");
    auto e = v.bodyParams.find("e");
    if (name == kBatchName) {
      if (e == v.bodyParams.end()) return refuse(400, "batch without e");
      BatchResult batch = decodeBatch(e->get_ref<const std::string&>(), limits, v, v.events);
      if (!batch.ok) {
        // Drops the records of entries that came before the bad one, so a refused batch yields no
        // events at all.
        v.events.clear();
        return refuse(400, batch.reason);
      }
      v.decoded["batch"] = std::move(batch.decoded);
    } else {
      EventRecord ev;
      ev.installId = v.installId;
      ev.account = v.accountKey;
      ev.name = name;
      ev.eventIndex = v.eventIndex;
      ev.session = paramOf(v.query, "s");
      // Arguments are optional for a single event; without "e" they stay null.
      if (e != v.bodyParams.end()) {
        json args = parseJson(e->get_ref<const std::string&>());
        if (args.is_discarded()) return refuse(400, "e is not JSON");
        v.decoded["e"] = args;
        ev.arguments = std::move(args);
      }
      const std::string& t = paramOf(v.query, "t");
      const std::string& lag = paramOf(v.query, "lag");
      // An absent time stays unset, which keeps it distinct from 0. strtod reads the leading
      // number and gives 0 when there is none.
      if (!t.empty()) ev.t = std::strtod(t.c_str(), nullptr);
      if (!lag.empty()) ev.lag = std::strtod(lag.c_str(), nullptr);
      v.events.push_back(std::move(ev));
    }
  }
  v.accepted = true;
  v.httpStatus = 200;
  return v;
}

// Generated values are hashes of the request's own values, so equal requests to an unchanged
// account get equal answers without anything being stored. Without an account it falls back to the
// key from the query and the built-in defaults.
json defaultAnswer(const std::string& endpoint, const Verification& v) {
  if (endpoint == "event" || endpoint == "opengdpr" || endpoint == "set_device_for_custom_id") {
    return json{{"status", "ok"}};
  }
  const std::string k = paramOf(v.query, "k");
  const std::string u = paramOf(v.query, "u");
  const std::string key = v.account ? v.account->key : v.accountKey;
  // The first 24 of the 40 hex digits. With key "K1", k "A" and u "7" the hashed text is
  // "csign:K1:A:7".
  auto csign = [&] { return sha1Hex("csign:" + key + ":" + k + ":" + u).substr(0, 24); };
  if (endpoint == "start") return json{{"status", "ok"}, {"result", "ok"}, {"csign", csign()}};
  if (endpoint == "resolve") {
    if (v.account && v.account->assignNdid) {
      // Depends only on the account key and install id, so an install gets the same "ndid" each
      // time. The "csign" of this answer then covers the "ndid" instead of k and u.
      std::string ndid = sha1Hex("ndid:" + key + ":" + v.installId).substr(0, 32);
      return json{{"status", "ok"}, {"ndid", ndid}, {"csign", sha1Hex("csign:" + ndid).substr(0, 24)}};
    }
    return json{{"status", "ok"}, {"k", k}, {"u", u}, {"csign", csign()}, {"known", json::array()},
                {"desired", json::array()}};
  }
  if (endpoint == "config") {
    // The configured answer is given whole and not merged with the default, so it has a "status"
    // only if the configuration includes one.
    if (v.account && v.account->config) return *v.account->config;
    return json{{"status", "ok"}, {"admon_batching", {{"AggregateAdmonEvents", false}, {"debug", false}}}};
  }
  if (endpoint == "shorten_link") {
    std::string longLink = paramOf(v.bodyParams, "long_link");
    std::string base = v.account ? v.account->shortLinkBase : std::string("https://short.nuvari.test/");
    // The hash covers only the long link, so the same link gets the same ending under any account.
    // Nothing is put between base and hash; the base has to bring its own closing slash.
    return json{{"status", "ok"}, {"short_link", base + sha1Hex(longLink).substr(0, 10)}};
  }
  return json{{"status", "ok"}};
}

}  // namespace nuvari::service
