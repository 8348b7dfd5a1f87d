/*
 * Packs a record into a flat byte string and rebuilds it from one. An entry is a version byte, a
 * kind byte, the fields common to all kinds and then those of its kind. Field names are not
 * stored, so encoder and decoder must handle the same fields in the same order, and a change to
 * one needs the matching change in the other. A read past the end sets a lasting failure flag,
 * which makes decoding return null instead of a partly filled record.
 */
#include "requests/record_codec.h"

#include <cstring>
#include <optional>
#include <typeinfo>

#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_event.h"
#include "requests/zp_gdpr_event.h"
#include "requests/zp_session.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

// The decoder accepts this number alone, so raising it makes entries already written unreadable
// unless the old number is handled too.
constexpr uint8_t kVersion = 1;

// These numbers are stored in the entries; renumbering them would make existing entries decode as
// another type.
enum class Kind : uint8_t { Session = 1, Event = 2, Consent = 3, CustomUserId = 4 };

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void f64(double v) { raw(&v, sizeof v); }
  void u64(uint64_t v) { raw(&v, sizeof v); }
  // The four-byte length in front lets a text contain zero bytes: "abc" takes 7 bytes.
  void text(std::string_view s) {
    const auto n = static_cast<uint32_t>(s.size());
    raw(&n, sizeof n);
    out_.append(s.data(), s.size());
  }
  void optionalText(const std::optional<std::string>& s) {
    byte(s ? 1 : 0);
    if (s) text(*s);
  }

 private:
  // Numbers are copied in the machine's own byte order, which the reader assumes as well.
  void raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return at_ >= in_.size(); }
  uint8_t byte() {
    uint8_t v = 0;
    raw(&v, 1);
    return v;
  }
  double f64() {
    double v = 0;
    raw(&v, sizeof v);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    raw(&v, sizeof v);
    return v;
  }
  std::string text() {
    uint32_t n = 0;
    raw(&n, sizeof n);
    // Comparing with the bytes left avoids a sum that could overflow, and the position never
    // passes the end, so the subtraction cannot wrap. With 10 bytes and the position at 6, a
    // length of 5 fails because 4 are left.
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(at_, n));
    at_ += n;
    return s;
  }
  std::optional<std::string> optionalText() {
    if (byte() == 0) return std::nullopt;
    return text();
  }

 private:
  void raw(void* p, size_t n) {
    // After a failure nothing is copied and the position stays put, so later reads yield zeros,
    // empty texts or nullopt.
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return;
    }
    std::memcpy(p, in_.data() + at_, n);
    at_ += n;
  }
  std::string_view in_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Compares the exact dynamic type: an object of a class derived from one of these gives nullopt
// and is not encoded.
std::optional<Kind> kindOf(const ZPSAPI& record) {
  const std::type_info& type = typeid(record);
  if (type == typeid(ZPEvent)) return Kind::Event;
  if (type == typeid(ZPSession)) return Kind::Session;
  if (type == typeid(ZPGDPREvent)) return Kind::Consent;
  if (type == typeid(ZPCustomUserIdEvent)) return Kind::CustomUserId;
  return std::nullopt;
}

}  // namespace

bool encodeRecord(const ZPSAPI& record, std::string& out) {
  const std::optional<Kind> kind = kindOf(record);
  // Leaves before the first write, so the output is unchanged on failure; on success the entry is
  // appended to what it already holds.
  if (!kind) return false;
  Writer w(out);
  w.byte(kVersion);
  w.byte(static_cast<uint8_t>(*kind));
  w.f64(record.timestamp());
  w.optionalText(record.sessionId());
  w.text(record.osVersion());
  w.text(record.appVersion());
  // A captured payload text takes precedence. Both branches write the same marker and text, so the
  // decoder need not know which was used.
  if (const std::string* captured = record.capturedPayloadText()) {
    w.byte(1);
    w.text(*captured);
  } else {
    w.optionalText(record.payloadText());
  }
  switch (*kind) {
    case Kind::Session:
      w.optionalText(static_cast<const ZPSession&>(record).nuvariLink());
      break;
    case Kind::Event: {
      const auto& event = static_cast<const ZPEvent&>(record);
      w.text(event.name());
      w.text(event.arguments());
      w.f64(event.delta());
      w.u64(event.sequence());
      break;
    }
    case Kind::Consent:
      w.text(static_cast<const ZPGDPREvent&>(record).op());
      break;
    case Kind::CustomUserId:
      // Last and optional: entries written before it was added end here.
      w.optionalText(static_cast<const ZPCustomUserIdEvent&>(record).madeWithId());
      break;
  }
  return true;
}

std::shared_ptr<ZPSAPI> decodeRecord(std::string_view bytes, const std::string& key, const std::string& secret) {
  Reader r(bytes);
  if (r.byte() != kVersion) return nullptr;
  const uint8_t kind = r.byte();
  const double timestamp = r.f64();
  std::optional<std::string> sessionId = r.optionalText();
  ReadBack facts;
  facts.osVersion = r.text();
  facts.appVersion = r.text();
  const std::optional<std::string> payloadText = r.optionalText();
  if (!r.ok()) return nullptr;

  std::shared_ptr<ZPSAPI> record;
  switch (static_cast<Kind>(kind)) {
    case Kind::Session: {
      auto session = std::make_shared<ZPSession>(key, secret, facts);
      session->setNuvariLink(r.optionalText());
      record = session;
      break;
    }
    case Kind::Event: {
      auto event = std::make_shared<ZPEvent>(key, secret, facts);
      event->setName(r.text());
      event->setArguments(r.text());
      event->setDelta(r.f64());
      event->setSequence(r.u64());
      record = event;
      break;
    }
    case Kind::Consent:
      record = std::make_shared<ZPGDPREvent>(key, secret, facts, r.text());
      break;
    case Kind::CustomUserId: {
      auto custom = std::make_shared<ZPCustomUserIdEvent>(key, secret, facts);
      // Without this check, the read would fail at the end of an older entry and the whole record
      // would be rejected.
      if (!r.atEnd()) custom->setMadeWithId(r.optionalText());
      record = custom;
      break;
    }
    default:
      return nullptr;
  }
  // Covers the fields read inside the switch; the earlier check saw only the common ones.
  if (!r.ok()) return nullptr;
  record->setTimestamp(timestamp);
  record->setSessionId(std::move(sessionId));
  if (payloadText) record->setPayloadFromText(*payloadText);
  return record;
}

}  // namespace nuvari
