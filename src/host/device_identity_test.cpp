#include "host/device_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include "sys/files.h"
#include "sys/text.h"
#include "temp_home.h"
#include "ed25519_vectors.h"

namespace qel {
namespace {

using testing::kPublicKeyBase64;
using testing::kSeedHex;
using testing::unhex;

const char kHelloBodyDigest[] = "6d9876f6d571676eb86f735ba9476da91ec5d0c52a69f6434c93f5c9e680210e";

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n) - std::count(text.end() - std::min<size_t>(2, text.size()), text.end(), '='));
  return out;
}

// Verifies with OpenSSL directly, not through our signing code.
bool verifies(const std::string& publicKey, const std::string& sig, const std::string& message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string slurp(const std::string& path) { return readFile(path).valueOr("<missing>"); }

void put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool isLowerHex(std::string_view s, size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

HttpRequest poll() {
  HttpRequest request;
  request.url = "http://127.0.0.1:9/ack/qel/v1/host/next?wait=30";
  return request;
}

// HOME in a fresh temporary folder, no hardware identifier, nothing held.
class DeviceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.path();
    if (const char* old = ::getenv("HOME")) savedHome_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    setMachineIdSource([] { return std::string(); });
    resetDeviceIdentityForTest();
  }
  void TearDown() override {
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    else ::unsetenv("HOME");
    setMachineIdSource(nullptr);
    resetDeviceIdentityForTest();
  }
  std::string state() const { return home_ + "/.qel-host"; }
  std::string keyPath() const { return state() + "/device.key"; }
  std::string idPath() const { return state() + "/device-id"; }

  testing::TempHome temp_;
  std::string home_;
  std::optional<std::string> savedHome_;
};

TEST_F(DeviceIdentityTest, FirstRunCreatesPrivateFilesAndSignsTheCall) {
  HttpRequest request;
  request.method = "POST";
  request.url = "https://relay.example/ack/qel/v1/host/reply";
  request.body = "hello body";
  Status s = signDevice(request);
  ASSERT_TRUE(s.ok()) << s.message();

  EXPECT_EQ(deviceHome(), state());
  EXPECT_EQ(modeOf(state()), 0700u);
  EXPECT_EQ(modeOf(idPath()), 0600u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  std::string idFile = slurp(idPath()), keyFile = slurp(keyPath());
  ASSERT_TRUE(endsWith(idFile, "\n") && isLowerHex(trimSpace(idFile), 32)) << quote(idFile);
  ASSERT_TRUE(endsWith(keyFile, "\n") && isLowerHex(trimSpace(keyFile), 64)) << quote(keyFile);

  EXPECT_EQ(request.header("X-QEL-Device"), DeviceIDFromRaw("fallback:" + trimSpace(idFile)));
  std::string publicKey = unbase64(request.header("X-QEL-Device-Key"));
  Result<DeviceKey> fromFile = DeviceKeyFromSeed(unhex(trimSpace(keyFile)));
  ASSERT_TRUE(fromFile.ok());
  EXPECT_EQ(publicKey, std::string(fromFile->publicKey.begin(), fromFile->publicKey.end()));

  // Signed: the upper-cased method, the endpoint of the URL's path, the exact body.
  std::string message = "qel-device-v2\n" + request.header("X-QEL-Device") + "\n" + request.header("X-QEL-Device-TS") +
                        "\n" + request.header("X-QEL-Device-Nonce") + "\nPOST\n/v1/host/reply\n" + kHelloBodyDigest;
  EXPECT_TRUE(verifies(publicKey, unbase64(request.header("X-QEL-Device-Sig")), message));
  int64_t ts = std::stoll(request.header("X-QEL-Device-TS"));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(ts, now);
  EXPECT_GE(ts, now - 60);
}

TEST_F(DeviceIdentityTest, LaterRunsKeepTheSameIdentity) {
  HttpRequest first = poll();
  ASSERT_TRUE(signDevice(first).ok());
  std::string idFile = slurp(idPath()), keyFile = slurp(keyPath());
  resetDeviceIdentityForTest();
  HttpRequest second = poll();
  ASSERT_TRUE(signDevice(second).ok());
  EXPECT_EQ(second.header("X-QEL-Device"), first.header("X-QEL-Device"));
  EXPECT_EQ(second.header("X-QEL-Device-Key"), first.header("X-QEL-Device-Key"));
  EXPECT_EQ(slurp(idPath()), idFile);
  EXPECT_EQ(slurp(keyPath()), keyFile);
}

TEST_F(DeviceIdentityTest, HardwareIdentifierNeedsNoIdFile) {
  setMachineIdSource([] { return std::string(" ABC-Def "); });
  HttpRequest request = poll();
  ASSERT_TRUE(signDevice(request).ok());
  EXPECT_EQ(request.header("X-QEL-Device"), "21851cc15f55564e164ff5f52db85107");
  EXPECT_FALSE(pathExists(idPath()));
}

TEST_F(DeviceIdentityTest, SeedInUpperCaseWithSurroundingSpaceIsRead) {
  ASSERT_TRUE(makeDirs(state(), 0700).ok());
  std::string upper = kSeedHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put(keyPath(), "  " + upper + "\r\n\n");
  HttpRequest request = poll();
  ASSERT_TRUE(signDevice(request).ok());
  EXPECT_EQ(request.header("X-QEL-Device-Key"), kPublicKeyBase64);
}

TEST_F(DeviceIdentityTest, CorruptKeyFailsEverySigning) {
  std::string seed = kSeedHex;
  for (const std::string& bad : {seed.substr(1), seed.substr(1) + "g", seed.substr(0, 62), seed + "00"}) {
    ASSERT_TRUE(makeDirs(state(), 0700).ok());
    put(keyPath(), bad + "\n");
    resetDeviceIdentityForTest();
    for (int attempt = 0; attempt < 2; ++attempt) {
      HttpRequest request = poll();
      Status s = signDevice(request);
      EXPECT_EQ(s.message(), "corrupt " + keyPath() + "; delete it (your saved sessions will start anew)") << bad;
      EXPECT_TRUE(request.headers.empty());
    }
    EXPECT_EQ(slurp(keyPath()), bad + "\n");
  }
}

TEST_F(DeviceIdentityTest, BlankKeyIsUnreadableAndLeftAlone) {
  ASSERT_TRUE(makeDirs(state(), 0700).ok());
  put(keyPath(), " \n\t");
  HttpRequest request = poll();
  Status s = signDevice(request);
  EXPECT_EQ(s.message(), "unreadable " + keyPath());
  EXPECT_EQ(slurp(keyPath()), " \n\t");
  EXPECT_TRUE(request.headers.empty());
}

TEST_F(DeviceIdentityTest, FailedLoadIsRetriedOnTheNextCall) {
  ASSERT_TRUE(makeDirs(state(), 0700).ok());
  put(keyPath(), "");
  HttpRequest request = poll();
  EXPECT_FALSE(signDevice(request).ok());
  put(keyPath(), std::string(kSeedHex) + "\n");
  ASSERT_TRUE(signDevice(request).ok());
  EXPECT_EQ(request.header("X-QEL-Device-Key"), kPublicKeyBase64);
}

TEST_F(DeviceIdentityTest, StateFolderThatCannotBeMadeIsAnError) {
  put(state(), "a file where the folder belongs");
  HttpRequest request = poll();
  Status s = signDevice(request);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find(state()), std::string::npos) << s.message();
}

TEST_F(DeviceIdentityTest, ThreadsSigningAtOnceShareOneIdentity) {
  constexpr int kThreads = 8;
  std::vector<HttpRequest> requests(kThreads, poll());
  std::vector<char> ok(kThreads);  // Not vector<bool>: its packed bits would race.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ok[i] = signDevice(requests[i]).ok();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(ok[i]);
    EXPECT_EQ(requests[i].header("X-QEL-Device"), requests[0].header("X-QEL-Device"));
    EXPECT_EQ(requests[i].header("X-QEL-Device-Key"), requests[0].header("X-QEL-Device-Key"));
  }
}

TEST_F(DeviceIdentityTest, ReadOrCreateKeepsAnExistingValue) {
  ASSERT_TRUE(makeDirs(state(), 0700).ok());
  put(idPath(), "  kept-value \n");
  bool generated = false;
  Result<std::string> value = readOrCreate(idPath(), [&] {
    generated = true;
    return std::string("new");
  });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "kept-value");
  EXPECT_FALSE(generated);
}

TEST_F(DeviceIdentityTest, ReadOrCreateCreatorsRacingAgreeOnOneValue) {
  ASSERT_TRUE(makeDirs(state(), 0700).ok());
  constexpr int kThreads = 8;
  std::vector<std::optional<std::string>> values(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Result<std::string> v = readOrCreate(idPath(), [i] { return "value-" + std::to_string(i); });
      if (v.ok()) values[i] = *v;
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(values[0].has_value());
  for (const auto& v : values) EXPECT_EQ(v, values[0]);
  EXPECT_EQ(slurp(idPath()), *values[0] + "\n");
}

TEST_F(DeviceIdentityTest, ReadOrCreateReportsOtherCreationErrors) {
  std::string path = home_ + "/no-such-folder/device-id";
  Result<std::string> value = readOrCreate(path, [] { return std::string("v"); });
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.status().code(), Code::kNotFound);
  EXPECT_NE(value.status().message().find(path), std::string::npos);
}

}  // namespace
}  // namespace qel
