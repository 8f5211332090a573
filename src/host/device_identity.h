// This computer's device identity (device id and Ed25519 key, kept in
// ~/.qel-host) and the signing of relay calls with it. Thread-safe: the
// identity is loaded once per process under a lock; signing runs outside it.
#pragma once

#include <functional>
#include <string>

#include "proto/device.h"
#include "sys/http_client.h"
#include "sys/status.h"

namespace qel {

struct DeviceIdentity {
  std::string id;  // 32 lowercase hex digits.
  DeviceKey key;
};

// Replaces the source of the hardware identifier (rawMachineID by default;
// nullptr restores it). REQUIRES: no identity is being loaded (start-up, tests).
void setMachineIdSource(std::function<std::string()> source);

// ~/.qel-host, where device.key and device-id live.
std::string deviceHome();

// Reads the identity from deviceHome(), creating the files it lacks.
Result<DeviceIdentity> loadDeviceIdentity();

// The trimmed value kept in `path`; when the file is missing or blank, a value
// from `generator` written there with exclusive creation (0600), so processes
// starting together agree on the first one written.
Result<std::string> readOrCreate(const std::string& path, const std::function<std::string()>& generator);

// Adds the five device headers to a request about to be sent, signing its
// method, URL path and exact body with the current time. REQUIRES: the body is
// final. A failed load is returned and tried again on the next call.
Status signDevice(HttpRequest& request);

// Forgets the identity held by this process, so the next signDevice loads it anew.
void resetDeviceIdentityForTest();

}  // namespace qel
