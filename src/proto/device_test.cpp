/*
 * Tests device ids, endpoints, the signed message and the headers SignDevice sets, against fixed
 * expectations and the RFC 8032 test seed. The signature is checked independently: opensslVerifies
 * writes the header values and the message as the relay rebuilds it to a temporary folder and runs
 * the openssl command on them, so a mistake shared by signer and checker cannot hide.
 */
#include "proto/device.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "proto/rand_hex.h"
#include "sys/text.h"
#include "ed25519_vectors.h"

namespace qel {
namespace {

using testing::kPublicKeyBase64;
using testing::kSeedHex;
using testing::unhex;

using std::chrono::seconds;
using std::chrono::system_clock;

// The SHA-256 of an empty body in lowercase hex, the last line of any message whose body is empty.
const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

DeviceKey rfcKey() {
  // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that returns a
  // value.
  Result<DeviceKey> key = DeviceKeyFromSeed(unhex(kSeedHex));
  EXPECT_TRUE(key.ok()) << key.status().message();
  return *key;
}

bool isLowerHex(const std::string& s, size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

int headerCount(const HttpRequest& request, const std::string& name) {
  int n = 0;
  for (const auto& header : request.headers)
    if (toLower(header.first) == toLower(name)) ++n;
  return n;
}

void writeFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Checks a signature with the openssl command, not with our code: the public
// key and the signature go in as the Base64 header values, the message as the
// exact bytes the relay rebuilds.
bool opensslVerifies(const std::string& keyBase64, const std::string& sigBase64, const std::string& message) {
  char dirTemplate[] = "/tmp/qel-sig-XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (!dir) return false;
  std::filesystem::path d(dir);
  // SubjectPublicKeyInfo for Ed25519 (RFC 8410) is this fixed prefix and the 32 key bytes.
  writeFile(d / "prefix.der", unhex("302a300506032b6570032100"));
  writeFile(d / "key.b64", keyBase64);
  writeFile(d / "sig.b64", sigBase64);
  writeFile(d / "msg", message);
  // Each step runs only if the one before succeeded, so the exit status is that of the
  // verification or of the first step that failed.
  std::string cmd = "cd " + d.string() +
                    " && openssl base64 -d -A -in key.b64 -out key.bin"
                    " && openssl base64 -d -A -in sig.b64 -out sig"
                    " && cat prefix.der key.bin > pub.der"
                    " && openssl pkeyutl -verify -pubin -keyform DER -inkey pub.der -rawin -in msg -sigfile sig"
                    " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  std::filesystem::remove_all(d);
  // -1 means no shell could be started; otherwise the command must have exited normally with
  // status 0.
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

TEST(DeviceIDFromRaw, TrimsAndIgnoresCase) {
  struct Case {
    const char* raw;
    const char* id;
  } cases[] = {
      {"abc-def", "21851cc15f55564e164ff5f52db85107"},
      {"  ABC-Def\n", "21851cc15f55564e164ff5f52db85107"},
      {"", ""},
      {" \t\r\n", ""},
  };
  // The first two spell one identifier with spaces, a newline and capitals and must give the same
  // id; blank input gives an empty id.
  for (const Case& c : cases) EXPECT_EQ(DeviceIDFromRaw(c.raw), c.id) << quote(c.raw);
  EXPECT_TRUE(isLowerHex(DeviceIDFromRaw("fallback:0123"), 32));
  // Identifiers one digit apart give different ids.
  EXPECT_NE(DeviceIDFromRaw("fallback:0123"), DeviceIDFromRaw("fallback:0124"));
}

TEST(HostEndpoint, KeepsFromLastHostSegment) {
  struct Case {
    const char* path;
    const char* endpoint;
  } cases[] = {
      {"/ack/qel/v1/host/next", "/v1/host/next"},
      {"/v1/host/next", "/v1/host/next"},
      {"/a/v1/host/x/v1/host/reply", "/v1/host/reply"},
      {"/v1/account", "/v1/account"},
      {"/v1/host", "/v1/host"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostEndpoint(c.path), c.endpoint) << c.path;
}

TEST(DeviceMessage, PollHasSevenLinesEndingInEmptyDigest) {
  // A poll: GET with an empty body, to a path with a prefix before /v1/host/.
  std::string message = DeviceMessage("0123456789abcdef0123456789abcdef", 1700000000, "ffeeddccbbaa99887766554433221100",
                                      "get", "/ack/qel/v1/host/next", "");
  std::vector<std::string> lines = split(message, "\n");
  // Six fields each ended by a newline, then the digest with none, split into seven lines.
  ASSERT_EQ(lines.size(), 7u) << message;
  EXPECT_EQ(lines[0], "qel-device-v2");
  EXPECT_EQ(lines[1], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(lines[2], "1700000000");
  EXPECT_EQ(lines[3], "ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(lines[4], "GET");
  EXPECT_EQ(lines[5], "/v1/host/next");
  EXPECT_EQ(lines[6], kEmptyDigest);
  EXPECT_FALSE(endsWith(message, "\n"));
}

TEST(DeviceMessage, LastLineDependsOnBodyAlone) {
  std::string a = DeviceMessage("id", 1, "nonce-a", "POST", "/v1/host/reply", "hello body");
  std::string b = DeviceMessage("id", 1, "nonce-b", "POST", "/v1/host/reply", "hello body");
  std::string c = DeviceMessage("id", 1, "nonce-a", "POST", "/v1/host/reply", "hello body!");
  // The SHA-256 of "hello body", the same digest the rebuilt message uses in the openssl test
  // below.
  EXPECT_EQ(split(a, "\n").back(), "6d9876f6d571676eb86f735ba9476da91ec5d0c52a69f6434c93f5c9e680210e");
  // Another nonce changes a different line but not the digest; one more byte of body changes it.
  EXPECT_EQ(split(a, "\n").back(), split(b, "\n").back());
  EXPECT_NE(split(a, "\n").back(), split(c, "\n").back());
}

TEST(DeviceKeyFromSeed, DerivesThePublicKeyAndRejectsOtherLengths) {
  DeviceKey key = rfcKey();
  // The public key that belongs to the test seed.
  EXPECT_EQ(std::string(key.publicKey.begin(), key.publicKey.end()),
            unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // One byte short and twice the length are both refused.
  EXPECT_EQ(DeviceKeyFromSeed(std::string(31, 'x')).status().code(), Code::kInvalidArgument);
  EXPECT_EQ(DeviceKeyFromSeed(std::string(64, 'x')).status().code(), Code::kInvalidArgument);
}

TEST(SignDevice, SetsFiveHeadersReplacingEarlierValues) {
  HttpRequest request;
  // Stale values, one in lowercase, show that SignDevice replaces headers whatever their case
  // instead of adding second ones, and Authorization must survive.
  request.setHeader("x-qel-device-sig", "stale");
  request.setHeader("X-QEL-Device", "stale");
  request.setHeader("Authorization", "Bearer t");
  ASSERT_TRUE(SignDevice(request, rfcKey(), "0123456789abcdef0123456789abcdef", "GET", "/v1/host/next", "",
                         system_clock::time_point(seconds(1700000000)))
                  .ok());
  EXPECT_EQ(request.header("X-QEL-Device"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(request.header("X-QEL-Device-Key"), kPublicKeyBase64);
  // 32 key bytes take 44 Base64 characters, with one pad character.
  EXPECT_EQ(request.header("X-QEL-Device-Key").size(), 44u);
  EXPECT_EQ(request.header("X-QEL-Device-TS"), "1700000000");
  EXPECT_TRUE(isLowerHex(request.header("X-QEL-Device-Nonce"), 32));
  // 64 signature bytes take 88 Base64 characters, the last two padding.
  EXPECT_EQ(request.header("X-QEL-Device-Sig").size(), 88u);
  EXPECT_TRUE(endsWith(request.header("X-QEL-Device-Sig"), "=="));
  for (const char* name : {"X-QEL-Device", "X-QEL-Device-Key", "X-QEL-Device-TS", "X-QEL-Device-Nonce", "X-QEL-Device-Sig"})
    EXPECT_EQ(headerCount(request, name), 1) << name;
  EXPECT_EQ(request.header("Authorization"), "Bearer t");
}

TEST(SignDevice, CallsInTheSameSecondDifferInNonce) {
  auto now = system_clock::time_point(seconds(1700000000));
  HttpRequest a, b;
  // Same key, same second, same call: only the nonce differs, and with it the signature.
  ASSERT_TRUE(SignDevice(a, rfcKey(), "id", "GET", "/v1/host/next", "", now).ok());
  ASSERT_TRUE(SignDevice(b, rfcKey(), "id", "GET", "/v1/host/next", "", now).ok());
  EXPECT_EQ(a.header("X-QEL-Device-TS"), b.header("X-QEL-Device-TS"));
  EXPECT_NE(a.header("X-QEL-Device-Nonce"), b.header("X-QEL-Device-Nonce"));
  EXPECT_NE(a.header("X-QEL-Device-Sig"), b.header("X-QEL-Device-Sig"));
}

TEST(SignDevice, SignatureVerifiesWithTheOpensslCommand) {
  HttpRequest request;
  std::string id = DeviceIDFromRaw("fallback:0123");
  ASSERT_TRUE(SignDevice(request, rfcKey(), id, "post", "/ack/qel/v1/host/reply", "hello body",
                         system_clock::time_point(seconds(1700000001)))
                  .ok());
  // The message as the relay rebuilds it from the headers and the call.
  std::string message = "qel-device-v2\n" + id + "\n1700000001\n" + request.header("X-QEL-Device-Nonce") +
                        "\nPOST\n/v1/host/reply\n6d9876f6d571676eb86f735ba9476da91ec5d0c52a69f6434c93f5c9e680210e";
  EXPECT_TRUE(opensslVerifies(request.header("X-QEL-Device-Key"), request.header("X-QEL-Device-Sig"), message));
  // The verifier does reject: the same signature over another body fails.
  std::string tampered = message;
  // Flipping the last digit of the body digest stands for another body.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_FALSE(opensslVerifies(request.header("X-QEL-Device-Key"), request.header("X-QEL-Device-Sig"), tampered));
}

TEST(RandHex, GivesTwoLowercaseDigitsPerByte) {
  EXPECT_EQ(RandHex(0), "");
  EXPECT_TRUE(isLowerHex(RandHex(1), 2));
  EXPECT_TRUE(isLowerHex(RandHex(16), 32));
  // Two 16-byte draws differ except with negligible chance.
  EXPECT_NE(RandHex(16), RandHex(16));
}

}  // namespace
}  // namespace qel
