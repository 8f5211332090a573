#include "host/device_identity.h"

#include <mutex>
#include <optional>
#include <thread>

#include "host/session_names.h"
#include "host/state_dirs.h"
#include "proto/rand_hex.h"
#include "sys/files.h"
#include "sys/machine_id.h"
#include "sys/text.h"

namespace qel {
namespace {

std::function<std::string()> machineIdSource = rawMachineID;

std::mutex identityMu;  // Leaf lock: guards heldIdentity; no other lock is taken under it.
std::optional<DeviceIdentity> heldIdentity;

// The trimmed content of `path`, or "" when it cannot be read.
std::string readTrimmed(const std::string& path) {
  Result<std::string> text = readFile(path);
  return text.ok() ? trimSpace(*text) : "";
}

std::optional<std::string> decodeHex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

void setMachineIdSource(std::function<std::string()> source) {
  machineIdSource = source ? std::move(source) : rawMachineID;
}

std::string deviceHome() { return stateDir(); }

Result<std::string> readOrCreate(const std::string& path, const std::function<std::string()>& generator) {
  std::string existing = readTrimmed(path);
  if (!existing.empty()) return existing;
  std::string value = generator();
  Status created = createExclusive(path, value + "\n", 0600);
  if (created.code() == Code::kExists) {
    // Another process is creating it (or it is there but blank): give it a
    // moment to write, then take its value.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string theirs = readTrimmed(path);
    if (!theirs.empty()) return theirs;
    return Status(Code::kInvalidArgument, "unreadable " + path);
  }
  if (!created.ok()) return created;
  return value;
}

Result<DeviceIdentity> loadDeviceIdentity() {
  std::string home = deviceHome();
  Status made = makeStateDir();
  if (!made.ok()) return made;

  std::string raw = machineIdSource();
  if (raw.empty()) {
    Result<std::string> fallback = readOrCreate(joinPath(home, "device-id"), [] { return RandHex(16); });
    if (!fallback.ok()) return fallback.status();
    raw = "fallback:" + *fallback;
  }

  std::string keyPath = joinPath(home, "device.key");
  Result<std::string> seedText = readOrCreate(keyPath, [] { return RandHex(32); });
  if (!seedText.ok()) return seedText.status();
  std::optional<std::string> seed = decodeHex(*seedText);
  if (!seed || seed->size() != 32)
    return Status(Code::kInvalidArgument, "corrupt " + keyPath + "; delete it (your saved sessions will start anew)");
  Result<DeviceKey> key = DeviceKeyFromSeed(*seed);
  if (!key.ok()) return key.status();
  return DeviceIdentity{DeviceIDFromRaw(raw), *key};
}

Status signDevice(HttpRequest& request) {
  DeviceIdentity identity;
  {
    std::lock_guard<std::mutex> lock(identityMu);
    if (!heldIdentity) {
      Result<DeviceIdentity> loaded = loadDeviceIdentity();
      if (!loaded.ok()) return loaded.status();
      heldIdentity = *loaded;
    }
    identity = *heldIdentity;
  }
  return SignDevice(request, identity.key, identity.id, request.method, request.path(), request.body,
                    std::chrono::system_clock::now());
}

void resetDeviceIdentityForTest() {
  std::lock_guard<std::mutex> lock(identityMu);
  heldIdentity.reset();
}

}  // namespace qel
