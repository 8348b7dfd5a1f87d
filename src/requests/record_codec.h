// Request records as bytes, for the journal: what a record captured when it
// was made (its kind, times, session, versions, payload and its own fields)
// in a compact form, and a new record made back from those bytes. Stateless;
// safe from any thread.
//
// Kinds with a form: sessions, events (exactly ZPEvent), consent and
// custom-user-id records. Any other kind has none: encodeRecord() gives
// false and the caller keeps the record another way. A new storable kind
// gets a case here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "requests/zpsapi.h"

namespace nuvari {

// Appends the form of `record` to `out`; false (and `out` as it was) when
// its kind has none.
bool encodeRecord(const ZPSAPI& record, std::string& out);

// A new record from `bytes`, with `key` and `secret`; nullptr when the bytes
// are no record's form (unknown kind or version, cut short). A
// custom-user-id record gets back the id it was made with; whether it sends
// that id is for the caller to say (it does when it came from an earlier
// process).
std::shared_ptr<ZPSAPI> decodeRecord(std::string_view bytes, const std::string& key, const std::string& secret);

}  // namespace nuvari
