// Identity state, the identity gate, device-key loading, the resolve walk
// and the resolve cache file.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "identity/device_facts.h"
#include "identity/zp_id.h"
#include "identity/zp_id_state.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/property_list.h"
#include "storage/user_defaults_manager.h"
#include "storage/zpdb.h"

namespace nuvari {

using identity_detail::state;
using identity_detail::ZpIDState;

namespace identity_detail {

// Keeps the device identity in one process-wide object and works out the canonical device key.
// loadDeviceKeys() reads the cache file, picks a starting key, asks resolveDeviceKey() about it
// and passes the answer to resolveHelper(), which follows links and settles the keys. The run
// mutex serialises these walks, stays held across network requests and is recursive because the
// steps call each other. The keys, held and handler mutexes are taken one at a time, after run if
// both are needed, so the getters do not wait for the network. The object is never deleted, so
// late queue tasks can still use it.
ZpIDState& state() {
  static ZpIDState* s = new ZpIDState();  // lives for the process
  return *s;
}

// Key equality ignores the signature and the canonical flag, so the erase finds the same
// identifier even when those differ; without it the key would count both as canonical and as
// another key. The former canonical key is replaced, not moved to the others. Takes the keys lock
// itself.
void makeCanonical(ZpDeviceKey key) {
  ZpIDState& s = state();
  key.setCanonical(true);
  MutexLock lock(s.keys);
  s.others.erase(key);
  s.canonical = std::move(key);
}

void fireDeferredDeepLinkHandler(std::optional<std::string> link) {
  ZpIDState& s = state();
  ZpID::DeferredDeepLinkHandler handler;
  {
    MutexLock lock(s.handler);
    // Taking the handler out under the lock makes it fire once: when the timeout and a start
    // answer race, the second call finds none and returns. The explicit null is needed because a
    // moved-from std::function has an unspecified value.
    handler = std::move(s.ddlHandler);
    s.ddlHandler = nullptr;
  }
  if (!handler) return;
  // Runs as a separate task with no lock held here, so the handler may itself register a new one.
  platform::current().dispatch->main().async(
      [handler = std::move(handler), link = std::move(link)]() { handler(link); });
}

}  // namespace identity_detail

namespace {

// The first answer plus 19 followed ones makes 20. The limit also ends a walk whose answers keep
// pointing at one another.
constexpr int kMaxFollowedResponses = 19;
// The write that creates the file counts as the first start. A file holding 24 is still loaded and
// written back as 25; the next load refuses it, and the cache starts again from an empty map.
constexpr int64_t kCacheMaxStarts = 25;

std::string cacheFilePath() { return platform::current().app.cachesDir + "/devicekeys"; }

// The identifier for vendor when the device has a usable one.
std::optional<std::string> availableIdfv() {
  std::optional<std::string> idfv = ZpUtils::IDFV();
  if (!idfv || idfv->empty()) return std::nullopt;
  if (idfv->find_first_not_of("0-") == std::string::npos) return std::nullopt;  // all zeros
  return idfv;
}

// The event database for the held pair, or nullptr before a pair is held.
// A database that cannot be opened still serves: its device key table reads
// empty and takes no rows, so the keys live in memory for this process.
ZPDB* heldDatabase() {
  std::optional<std::string> key = ZpID::zpApiKey();
  std::optional<std::string> secret = ZpID::zpSecret();
  if (!key || !secret) return nullptr;
  return &ZPDB::initWithKey(*key, *secret);
}

// No signature is taken from the rows, so a key read back from the table is unsigned.
std::vector<ZpDeviceKey> keysFromRows(const std::vector<DeviceKeyRow>& rows) {
  std::vector<ZpDeviceKey> keys;
  keys.reserve(rows.size());
  for (const DeviceKeyRow& row : rows) {
    ZpDeviceKey key(row.keySpace, row.uniqueId);
    key.setCanonical(row.canonical);
    keys.push_back(std::move(key));
  }
  return keys;
}

bool isNdid(const ZpDeviceKey& key) { return key.keySpace() == std::optional<std::string>("ndid"); }

// Writes `bytes` to `path` through a temporary file and a rename, so that
// a reader never sees half a file.
bool writeFileAtomically(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The temporary file lies in the target's own directory, so the rename does not cross file
  // systems. The random suffix keeps two writers from sharing one temporary file.
  const std::string temp = path + ".tmp-" + platform::newUuid();
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing brings buffered write errors to light while the older file is still in place. The
    // enclosing block then closes the stream before the rename.
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace

bool ZpID::initKey(const std::string& key, const std::string& secret) {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  // An unset optional never equals a string, so the first call for a process falls through and
  // stores the pair. Comparing and storing under one lock keeps other threads from seeing a new
  // key with an old secret.
  if (s.apiKey == key && s.secret == secret && s.canonical && s.canonical->complete()) return true;
  s.apiKey = key;
  s.secret = secret;
  return false;
}

bool ZpID::isKeyEstablished(const std::string& key, const std::string& secret) {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  return s.apiKey == key && s.secret == secret && s.canonical && s.canonical->complete();
}

bool ZpID::loadDeviceKeys() {
  ZpIDState& s = state();
  std::lock_guard<std::recursive_mutex> run(s.run);

  // The file replaces whatever cache is in memory. With no usable file this is nullopt, and
  // resolveDeviceKey() starts an empty map.
  s.resolveCache = loadDictionary();

  ZPDB* db = heldDatabase();
  if (db == nullptr) return false;

  std::optional<ZpDeviceKey> tableCanonical;
  for (ZpDeviceKey& key : keysFromRows(db->loadSQLiteDeviceKeys())) {
    if (key.canonical()) {
      tableCanonical = std::move(key);
      break;
    }
  }

  // The stored "ndid" wins; a stored map that names no complete key is
  // unusable and falls through to the table.
  std::optional<ZpDeviceKey> chosen;
  if (std::optional<Value> ndid = NuvariUserDefaultsManager::getObject("ndid")) {
    chosen = ZpDeviceKey::deviceKeyFromDictionary(*ndid);
  }
  if (!chosen) chosen = tableCanonical;
  // The random key is not saved at this point. If no answer comes it is dropped, and the next run
  // draws a different one.
  if (!chosen) chosen = ZpDeviceKey::ZPID();

  std::optional<Value> response = resolveDeviceKey(*chosen);
  const bool resolved = response.has_value();
  if (resolved) resolveHelper(*response);

  // Written after the walk so that the answers for followed keys are included, and also when the
  // request failed, which still counts as a start.
  if (s.resolveCache) storeDictionary(&*s.resolveCache);

  // The stored "ndid" map uses the names "keySpace" and "uniqueId", which deviceKeyFromResolve()
  // does not read. resolveHelper() therefore returns at once for it, and the key has to be made
  // canonical here, even when nothing could be resolved.
  if (isNdid(*chosen)) identity_detail::makeCanonical(*chosen);

  MutexLock lock(s.keys);
  return resolved && s.canonical && s.canonical->complete();
}

// Each pass of the loop treats one answer: note its key, collect "known" and "desired", then
// either move on to the answer of a desired key or finish. An answer that names no complete key
// ends the walk and leaves the state as the earlier passes set it.
void ZpID::resolveHelper(const Value& first) {
  ZpIDState& s = state();
  std::lock_guard<std::recursive_mutex> run(s.run);

  Value current = first;
  int followed = 0;
  for (;;) {
    std::optional<ZpDeviceKey> responseKey = ZpDeviceKey::deviceKeyFromResolve(current);
    if (!responseKey) return;

    if (isNdid(*responseKey)) {
      Map ndid;
      ndid.set("keySpace", *responseKey->keySpace());
      ndid.set("uniqueId", *responseKey->uniqueId());
      if (responseKey->signature()) ndid.set("signature", *responseKey->signature());
      NuvariUserDefaultsManager::setObject(Value(std::move(ndid)), "ndid");
      // Done at once, because the walk can still return before the finishing step, for example
      // when no API key and secret are held.
      identity_detail::makeCanonical(*responseKey);
    }

    ZpDeviceKeySet known;
    if (const Value* list = current.get("known"); list && list->list()) {
      for (const Value& entry : *list->list()) {
        if (auto key = ZpDeviceKey::deviceKeyFromKnown(entry)) known.insert(std::move(*key));
      }
    }

    std::vector<ZpDeviceKey> desired;
    if (const Value* list = current.get("desired"); list && list->list()) {
      for (const Value& entry : *list->list()) {
        if (entry.stringOr("") != "IDFV") continue;
        std::optional<std::string> idfv = availableIdfv();
        if (!idfv) continue;
        ZpDeviceKey key("IDFV", *idfv);
        // Repeated "IDFV" entries collapse into one key, so the same key is not asked about twice
        // in a pass.
        if (std::find(desired.begin(), desired.end(), key) == desired.end()) desired.push_back(key);
      }
    }

    ZPDB* db = heldDatabase();
    if (db == nullptr) return;
    // Read before the table is rewritten below, so that the earlier keys, including a former
    // canonical one, can join the others.
    std::vector<ZpDeviceKey> stored = keysFromRows(db->loadSQLiteDeviceKeys());

    bool followNext = false;
    // Desired keys are asked about only when the answer lists no known keys.
    if (known.empty()) {
      for (const ZpDeviceKey& key : desired) {
        std::optional<Value> answer = resolveDeviceKey(key);
        if (!answer) continue;
        std::optional<ZpDeviceKey> answerKey = ZpDeviceKey::deviceKeyFromResolve(*answer);
        // An answer naming the asked key itself or the current key brings nothing new. If the
        // current key is A and the answer for IDFV key B names C, the walk continues with C's
        // answer.
        if (answerKey && (*answerKey == key || *answerKey == *responseKey)) continue;
        // The service linked this device to another key.
        if (followed < kMaxFollowedResponses) {
          ++followed;
          current = std::move(*answer);
          followNext = true;
        }
        // Reached after choosing an answer to follow or at the limit; at the limit the current
        // answer's key becomes canonical.
        break;
      }
    }
    if (followNext) continue;

    // Finish: the answer's key is canonical, every other key is not.
    ZpDeviceKey canonical = *responseKey;
    canonical.setCanonical(true);
    ZpDeviceKeySet others;
    auto addOther = [&](ZpDeviceKey key) {
      // The set drops duplicates among the three sources, and this test keeps the canonical key
      // out whatever its signature.
      if (key == canonical) return;
      key.setCanonical(false);
      others.insert(std::move(key));
    };
    for (const ZpDeviceKey& key : desired) addOther(key);
    for (const ZpDeviceKey& key : known) addOther(key);
    for (const ZpDeviceKey& key : stored) addOther(key);

    // Only the canonical key goes to the table; the others are held in memory.
    db->setDeviceKeys({DeviceKeyRow{*canonical.keySpace(), *canonical.uniqueId(), true}});

    // The lock is taken only now, after the requests and the table work, and both fields change
    // together so that no reader sees a key in both places.
    MutexLock lock(s.keys);
    s.canonical = std::move(canonical);
    s.others = std::move(others);
    return;
  }
}

std::optional<Map> ZpID::loadDictionary() {
  std::ifstream in(cacheFilePath(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::optional<Value> decoded = platform::decodePropertyList(bytes.str());
  if (!decoded || !decoded->isMap()) return std::nullopt;
  const Value* count = decoded->get("startCount");
  // A file without a count is accepted and gets 1 at its next write.
  if (count != nullptr && count->integerValue() >= kCacheMaxStarts) return std::nullopt;
  return std::move(*decoded->map());
}

void ZpID::storeDictionary(const Map* dictionary) {
  if (dictionary == nullptr) return;
  // The count is raised in a copy, so the caller's map keeps its old value.
  Map copy = *dictionary;
  const Value* count = copy.find("startCount");
  const int64_t next = (count != nullptr ? count->integerValue() : 0) + 1;
  copy.set("startCount", next);
  writeFileAtomically(cacheFilePath(), platform::encodePropertyListXml(Value(std::move(copy))));
}

std::optional<std::string> ZpID::uniqueId() {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  if (!s.apiKey || !s.secret || !s.canonical) return std::nullopt;
  return s.canonical->uniqueId();
}

std::optional<std::string> ZpID::keySpace() {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  if (!s.apiKey || !s.secret || !s.canonical) return std::nullopt;
  return s.canonical->keySpace();
}

std::optional<ZpDeviceKey> ZpID::canonicalKey() {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  if (!s.apiKey || !s.secret) return std::nullopt;
  return s.canonical;
}

ZpDeviceKeySet ZpID::deviceKeys() {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  if (!s.apiKey || !s.secret) return {};
  return s.others;
}

void ZpID::setUniqueId(const std::string& uniqueId) {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  // A key created here has no key space, so it is not complete and initKey() keeps returning false
  // until a walk supplies a full key.
  if (!s.canonical) {
    s.canonical = ZpDeviceKey();
    s.canonical->setCanonical(true);
  }
  s.canonical->setUniqueId(uniqueId);
}

void ZpID::setZpApiKey(const std::string& key) {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  s.apiKey = key;
}

void ZpID::setZpSecret(const std::string& secret) {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  s.secret = secret;
}

std::optional<std::string> ZpID::zpApiKey() {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  return s.apiKey;
}

std::optional<std::string> ZpID::zpSecret() {
  ZpIDState& s = state();
  MutexLock lock(s.keys);
  return s.secret;
}

void ZpID::ddlHandler(DeferredDeepLinkHandler handler) {
  ZpIDState& s = state();
  MutexLock lock(s.handler);
  s.ddlHandler = std::move(handler);
}

int32_t ZpID::setDDLTimeout(int32_t seconds) {
  ZpIDState& s = state();
  // A smaller value is ignored: with 60 in force, a call with 4 returns 60.
  if (seconds >= 5) s.ddlTimeout.store(seconds);
  return s.ddlTimeout.load();
}

int32_t ZpID::ddlTimeout() { return state().ddlTimeout.load(); }

void ZpID::dlExtra(std::optional<std::string> extra) {
  ZpIDState& s = state();
  MutexLock lock(s.held);
  s.extra = std::move(extra);
}

void ZpID::dlReferrer(std::optional<std::string> referrer) {
  ZpIDState& s = state();
  MutexLock lock(s.held);
  s.referrer = std::move(referrer);
}

void ZpID::setPasteboardData(std::optional<std::string> text) {
  ZpIDState& s = state();
  MutexLock lock(s.held);
  s.pasteboard = std::move(text);
}

void ZpID::resetForTesting() {
  // Clears memory only. The "ndid" preference, the key table and the cache file stay, and the next
  // loadDeviceKeys() can still find them.
  ZpIDState& s = state();
  std::lock_guard<std::recursive_mutex> run(s.run);
  s.resolveCache.reset();
  {
    MutexLock lock(s.keys);
    s.apiKey.reset();
    s.secret.reset();
    s.canonical.reset();
    s.others.clear();
  }
  {
    MutexLock lock(s.held);
    s.deviceToken.reset();
    s.extra.reset();
    s.referrer.reset();
    s.pasteboard.reset();
  }
  s.ddlTimeout.store(60);
  {
    MutexLock lock(s.handler);
    s.ddlHandler = nullptr;
  }
  // Timeouts already scheduled carry the old generation and do nothing when they run.
  s.generation.fetch_add(1);
}

}  // namespace nuvari
