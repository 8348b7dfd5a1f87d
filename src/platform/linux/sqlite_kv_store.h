// The Linux preference store: each store is one SQLite file (table "kv",
// one row per key, the value in a compact binary encoding). Stores are safe
// from any thread; the provider owns its stores, which live as long as it.
//
// The app's standard store keeps a bounded cache in front of its file and
// commits writes in groups from a background flusher thread a few
// milliseconds after they are made; sync() commits at once and the
// destructor commits what is left (that delay is real time, not the
// platform clock, so a frozen test clock never holds writes back); writers
// commit themselves when a thousand writes wait. App-group suites are shared with other
// processes: every write goes straight to the file, update() is atomic
// across processes (an immediate transaction) and reads notice other
// processes' commits. A file that is not a readable database is renamed
// aside ("<file>.corrupt-<unix time>") and a fresh store is started; a store
// whose file cannot be created at all lives in memory only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nuvari/value.h"
#include "platform/key_value_store.h"

namespace nuvari::platform {

// Builds the provider. The standard store lives in
// `standardDir`/preferences.sqlite, a suite named N in
// `groupsDir`/<N made safe as a file name>.sqlite. An empty directory keeps
// the stores of that kind in memory. Directories are created on first use.
// Never fails: stores that cannot use their file fall back to memory.
std::unique_ptr<KeyValueStoreProvider> makeFileKeyValueStoreProvider(const std::string& standardDir,
                                                                     const std::string& groupsDir);

// The file name (without directory, with ".sqlite") used for a suite. Only
// letters, digits, '.', '-' and '_' are kept, a leading '.' is replaced, and
// a name that had to change (or is very long) gets a hash of the original
// appended, so distinct names never share a file and no name leaves the
// groups directory.
std::string suiteFileName(std::string_view groupName);

// The stored form of a value, and back. Decoding rejects truncated,
// malformed or overly deep input with nullopt. Exposed for tests.
std::string encodeStoredValue(const Value& value);
std::optional<Value> decodeStoredValue(std::string_view bytes);

}  // namespace nuvari::platform
