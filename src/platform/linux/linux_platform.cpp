/*
 * Assembles the Linux platform object from its settings. The app environment comes first: it
 * settles the information dictionary, derives the directories from the bundle id or a given data
 * root, creates them and, when no Info.plist was loaded, writes one. The device facts and the
 * preferences then take the bundle id and paths from that result. The clock must exist before the
 * dispatcher, and the dispatcher before the lifecycle hub, which keeps a reference to its main
 * queue.
 */
#include "platform/linux/linux_platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/lifecycle_hub.h"
#include "platform/linux/curl_transport.h"
#include "platform/linux/linux_device_facts.h"
#include "platform/linux/sqlite_kv_store.h"
#include "platform/property_list.h"

namespace nuvari::platform {

namespace {

namespace fs = std::filesystem;

// Tries HOME, then the user database, then the temporary directory, so that a process without a
// login environment still gets a path.
std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path().string();
}

std::string xdgDir(const char* variable, const char* fallbackBelowHome) {
  // A relative value is ignored like an unset one: XDG_DATA_HOME=data falls back to .local/share
  // below the home directory.
  if (const char* dir = std::getenv(variable); dir && *dir == '/') return dir;
  return homeDir() + "/" + fallbackBelowHome;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file yields an empty string, not nullopt; only a failed open or a read error counts
  // as unreadable.
  if (in.bad()) return std::nullopt;
  return out.str();
}

void makeDirs(const std::string& path) {
  std::error_code ec;
  // The error code keeps this from throwing, and a failure is not reported to the caller.
  fs::create_directories(path, ec);
}

// A bundle id used as a directory name must stay one path component.
std::string safeComponent(const std::string& name) {
  // Joined to a parent path, these names would not give the app its own directory: ".." below
  // ~/.local/share would mean ~/.local.
  if (name.empty() || name == "." || name == "..") return "unknown";
  std::string out = name;
  for (char& c : out)
    if (c == '/' || c == '\0') c = '_';
  return out;
}

// Writes the dictionary as the bundle's Info.plist unless the file already
// holds exactly these bytes, so the bundle's modification time changes only
// when the app's information does.
void writeInfoPlist(const std::string& bundleDir, const Map& info) {
  const std::string path = bundleDir + "/Info.plist";
  const std::string bytes = encodePropertyListXml(Value(info));
  // With nothing encoded, an existing file stays as it is.
  if (bytes.empty()) return;
  if (auto existing = readFile(path); existing && *existing == bytes) return;
  // The temporary file lies in the same directory, so the rename replaces the old file in one step
  // and a reader sees either the old bytes or the new ones.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << bytes;
    // Flushed and checked before the rename, so that a failed write does not replace a good file.
    if (!out.flush()) return;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
}

class EmptyObjectRuntime final : public ObjectRuntime {
 public:
  std::shared_ptr<RuntimeClass> lookupClass(const std::string&) override { return nullptr; }
};

}  // namespace

AppEnvironment makeLinuxAppEnvironment(const LinuxSettings& settings) {
  AppEnvironment env;

  // The information dictionary: from the named Info.plist, else as given.
  bool fromFile = false;
  if (!settings.infoPlistPath.empty()) {
    if (auto bytes = readFile(settings.infoPlistPath)) {
      // A file that cannot be read or decoded, or whose top level is no dictionary, leaves
      // fromFile false, and settings.info is used instead.
      if (auto decoded = decodePropertyList(*bytes); decoded && decoded->isMap()) {
        env.info = std::move(*decoded->map());
        fromFile = true;
      }
    }
  }
  if (!fromFile) env.info = settings.info;
  const Value* named = env.info.find("CFBundleIdentifier");
  // An identifier that is missing, empty or not a string is filled in from the settings; a usable
  // one in the dictionary wins.
  if ((!named || !named->isString() || named->string()->empty()) && !settings.bundleId.empty())
    env.info.set("CFBundleIdentifier", settings.bundleId);
  // Looked up again because the entry may just have been set.
  const Value* id = env.info.find("CFBundleIdentifier");
  const std::string bundleId = safeComponent(id && id->isString() ? *id->string() : settings.bundleId);

  // A data root holds everything directly, without the bundle id in the paths; the XDG layout adds
  // it, as in ~/.local/share/com.example.app.
  if (!settings.dataRoot.empty()) {
    const std::string& root = settings.dataRoot;
    env.applicationSupportDir = root + "/Library/Application Support";
    env.cachesDir = root + "/Library/Caches";
    env.documentsDir = root + "/Documents";
    if (!fromFile) env.bundleDir = root + "/Bundle";
  } else {
    const std::string data = xdgDir("XDG_DATA_HOME", ".local/share") + "/" + bundleId;
    env.applicationSupportDir = data;
    env.documentsDir = data + "/Documents";
    env.cachesDir = xdgDir("XDG_CACHE_HOME", ".cache") + "/" + bundleId;
    if (!fromFile) env.bundleDir = data + "/Bundle";
  }
  if (fromFile) {
    std::error_code ec;
    // Made absolute first: a plain "Info.plist" has an empty parent path, which would turn the
    // receipt path into "/StoreKit/receipt".
    fs::path parent = fs::absolute(fs::path(settings.infoPlistPath), ec).parent_path();
    env.bundleDir = parent.string();
  }
  env.receiptPath = env.bundleDir + "/StoreKit/receipt";

  for (const std::string* dir :
       {&env.applicationSupportDir, &env.cachesDir, &env.documentsDir, &env.bundleDir})
    makeDirs(*dir);
  // Runs after makeDirs() because the bundle directory must exist. A plist that was loaded is not
  // rewritten, even if its identifier was filled in above.
  if (!fromFile) writeInfoPlist(env.bundleDir, env.info);
  return env;
}

std::unique_ptr<Platform> makeLinuxPlatform(const LinuxSettings& settings) {
  auto p = std::make_unique<Platform>();
  p->clock = std::make_unique<Clock>(settings.timeScale, settings.clockStart);
  p->app = makeLinuxAppEnvironment(settings);

  LinuxDeviceFactsOptions facts;
  const Value* id = p->app.info.find("CFBundleIdentifier");
  // The raw id is used here, not the directory form: "a/b" and "a_b" share a directory name but
  // give different vendor identifiers.
  facts.bundleId = id && id->isString() ? *id->string() : settings.bundleId;
  facts.machineIdPath = settings.machineIdPath;
  facts.fallbackMachineIdPath = settings.fallbackMachineIdPath;
  p->device = std::make_unique<LinuxDeviceFacts>(std::move(facts));
  p->runtime = std::make_unique<EmptyObjectRuntime>();

  CurlSettings curl;
  curl.caBundle = settings.caBundle;
  p->http = makeCurlTransport(curl);
  std::string groups = settings.groupsDir;
  // Unlike the standard preferences, the default group directory has no bundle id in its path, so
  // apps of one user reach the same groups.
  if (groups.empty()) {
    groups = settings.dataRoot.empty() ? xdgDir("XDG_DATA_HOME", ".local/share") + "/nuvari-groups"
                                       : settings.dataRoot + "/Library/Group Containers";
  }
  const std::string standard = settings.dataRoot.empty() ? p->app.applicationSupportDir + "/Preferences"
                                                         : settings.dataRoot + "/Library/Preferences";
  p->preferences = makeFileKeyValueStoreProvider(standard, groups);

  p->dispatch = std::make_unique<Dispatch>(*p->clock);
  p->lifecycle = std::make_unique<LifecycleHub>(p->dispatch->main());
  p->backgroundTasks = std::make_unique<CountingBackgroundTasks>();
  return p;
}

}  // namespace nuvari::platform
