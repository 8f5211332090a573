/*
 * Tests checkDeviceSignature against a table of calls, each signed by one test device at an offset
 * from the current time and then altered in one way. Every case builds its headers fresh, runs the
 * check against the relay clock in whole seconds, and compares the resulting code with the one it
 * expects.
 */
#include "device_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_device.h"

namespace qel::relay {
namespace {

using qel::testing::SignedHeaders;
using qel::testing::TestDevice;

// Positional copy: the fields go in DeviceHeaders' declaration order, so the two structs must list
// them alike.
DeviceHeaders headersOf(const SignedHeaders& s) { return {s.deviceId, s.key, s.timestamp, s.nonce, s.signature}; }

TEST(CheckDeviceSignature, AcceptsOnlyAnExactFreshSignature) {
  const TestDevice device(7), other(8);
  const auto now = std::chrono::system_clock::now();
  // The signatures are made at the time_point `now` (plus a shift), while the check gets this same
  // instant truncated to seconds.
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string body = R"({"id":"q1","output":"ok","exit_code":0})";

  // A case calls `headers` lazily, so each run signs anew; method, path and body are what the
  // check is told the call was.
  struct Case {
    const char* name;
    std::function<DeviceHeaders()> headers;
    std::string method = "POST";
    std::string path = "/v1/host/reply";
    std::string body;
    Code want;
  };
  // The outer lambda takes the change and shift by value; the inner one still refers to `device`,
  // `body` and `now` by reference, which outlive every case.
  auto signedAs = [&](std::function<void(DeviceHeaders&)> change, std::chrono::seconds shift = {}) {
    return [&, change, shift] {
      DeviceHeaders h = headersOf(device.sign("POST", "/v1/host/reply", body, now + shift));
      change(h);
      return h;
    };
  };
  auto same = [](DeviceHeaders&) {};
  // With the window at 300 seconds, a shift of -240 stays inside it, while -360 and +360 fall
  // outside.
  const std::vector<Case> cases = {
      {"valid", signedAs(same), "POST", "/v1/host/reply", body, Code::kOk},
      {"valid behind a base path", signedAs(same), "POST", "/ack/qel/v1/host/reply", body, Code::kOk},
      {"method in lower case", signedAs(same), "post", "/v1/host/reply", body, Code::kOk},
      {"four minutes old", signedAs(same, std::chrono::seconds(-240)), "POST", "/v1/host/reply", body, Code::kOk},
      {"unsigned", [] { return DeviceHeaders{}; }, "POST", "/v1/host/reply", body, Code::kNotFound},
      {"six minutes old", signedAs(same, std::chrono::seconds(-360)), "POST", "/v1/host/reply", body,
       Code::kPermissionDenied},
      {"six minutes ahead", signedAs(same, std::chrono::seconds(360)), "POST", "/v1/host/reply", body,
       Code::kPermissionDenied},
      {"another body", signedAs(same), "POST", "/v1/host/reply", body + " ", Code::kPermissionDenied},
      {"another endpoint", signedAs(same), "POST", "/v1/host/event", body, Code::kPermissionDenied},
      {"another method", signedAs(same), "GET", "/v1/host/reply", body, Code::kPermissionDenied},
      {"another device's key", signedAs([&](DeviceHeaders& h) {
         // This swaps in the other device's well-formed key, but the signature still comes from
         // `device`, so it cannot verify.
         h.key = other.sign("POST", "/v1/host/reply", body).key;
       }),
       "POST", "/v1/host/reply", body, Code::kPermissionDenied},
      {"another device id", signedAs([&](DeviceHeaders& h) { h.deviceId = other.id(); }), "POST", "/v1/host/reply",
       body, Code::kPermissionDenied},
      {"nonce changed", signedAs([](DeviceHeaders& h) { h.nonce[0] = h.nonce[0] == 'a' ? 'b' : 'a'; }), "POST",
       "/v1/host/reply", body, Code::kPermissionDenied},
      {"timestamp changed", signedAs([](DeviceHeaders& h) { h.timestamp = std::to_string(std::stoll(h.timestamp) - 1); }),
       "POST", "/v1/host/reply", body, Code::kPermissionDenied},
      {"signature missing", signedAs([](DeviceHeaders& h) { h.signature.clear(); }), "POST", "/v1/host/reply", body,
       Code::kPermissionDenied},
      {"signature not Base64", signedAs([](DeviceHeaders& h) { h.signature = "!!"; }), "POST", "/v1/host/reply",
       body, Code::kPermissionDenied},
      {"key too short", signedAs([](DeviceHeaders& h) { h.key = "AAAA"; }), "POST", "/v1/host/reply", body,
       Code::kPermissionDenied},
      {"timestamp not a number", signedAs([](DeviceHeaders& h) { h.timestamp = "12x"; }), "POST", "/v1/host/reply",
       body, Code::kPermissionDenied},
      {"device id in upper case", signedAs([](DeviceHeaders& h) {
         // An id that differs only in letter case is expected to be refused rather than folded.
         for (char& c : h.deviceId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       "POST", "/v1/host/reply", body, Code::kPermissionDenied},
  };
  for (const Case& c : cases) {
    Result<DeviceProof> proof = checkDeviceSignature(c.headers(), c.method, c.path, c.body, nowSeconds);
    // A failure reports its code, and the message is printed to show why a case went the wrong
    // way.
    EXPECT_EQ(proof.ok() ? Code::kOk : proof.status().code(), c.want) << c.name << ": " << proof.status().message();
    if (proof.ok()) {
      // An accepted proof must name the device that signed, not one taken from altered headers.
      EXPECT_EQ(proof->deviceId, device.id()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qel::relay
