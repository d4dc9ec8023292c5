// The identity library when OpenSSL or libcurl fails: the calls below are
// this test's own definitions, which the library's references bind to; each
// forwards to the real one unless the test asks it to fail.

#include <dlfcn.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <string>

#include <gtest/gtest.h>

#include "lumaphore/identity/client.hpp"
#include "lumaphore/identity/crypto.hpp"
#include "lumaphore/identity/mac_sign_in.hpp"

namespace {

enum class Fail { None, Sha256, RawPublicKey, ProtocolsOption };
std::atomic<Fail> g_fail{Fail::None};

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

unsigned char* SHA256(const unsigned char* data, size_t count, unsigned char* md) {
  if (g_fail == Fail::Sha256) return nullptr;
  static const auto real = next<unsigned char* (*)(const unsigned char*, size_t, unsigned char*)>("SHA256");
  return real(data, count, md);
}

int EVP_PKEY_get_raw_public_key(const EVP_PKEY* pkey, unsigned char* pub, size_t* len) {
  if (g_fail == Fail::RawPublicKey) return 0;
  static const auto real = next<int (*)(const EVP_PKEY*, unsigned char*, size_t*)>("EVP_PKEY_get_raw_public_key");
  return real(pkey, pub, len);
}

// Every option value libcurl takes (long, pointer, curl_off_t) is passed as
// one 64-bit integer-class argument on this platform, so it can be handed on
// as a pointer-sized value.
#if defined(__clang__)
#pragma clang diagnostic push
// The enum is passed as an int; the signature has to be libcurl's.
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  void* value = va_arg(args, void*);
  va_end(args);
  if (g_fail == Fail::ProtocolsOption && option == CURLOPT_PROTOCOLS_STR) return CURLE_UNKNOWN_OPTION;
  static const auto real = next<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  return real(curl, option, value);
}

}  // extern "C"

namespace {

using namespace lumaphore::identity;

class IdentityCryptoFailure : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { g_fail = Fail::None; }
};

TEST_F(IdentityCryptoFailure, NoDigestNoChallenge) {
  // Working digests differ; a failing one never yields the same challenge
  // for two verifiers: the process stops instead.
  EXPECT_NE(pkce_challenge("verifier-one"), pkce_challenge("verifier-two"));
  EXPECT_DEATH(
      {
        g_fail = Fail::Sha256;
        (void)pkce_challenge("verifier-one");
      },
      "");
  EXPECT_DEATH(
      {
        g_fail = Fail::Sha256;
        (void)sha256(as_bytes("x"));
      },
      "");
}

TEST_F(IdentityCryptoFailure, NoPublicKeyThatWasNotDerived) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  const auto pair = DeviceKeypair::from_seed(seed);
  EXPECT_NE(pair.public_key(), (std::array<uint8_t, 32>{}));
  EXPECT_DEATH(
      {
        g_fail = Fail::RawPublicKey;
        (void)DeviceKeypair::from_seed(seed);
      },
      "");
}

TEST_F(IdentityCryptoFailure, ATransferWhoseOptionsFailIsNotMade) {
  // Nothing listens on port 1 of loopback: a request that is made fails to
  // connect; one that could not be set up fails before.
  CoordinatorClient client("http://127.0.0.1:1", HttpSettings{});
  auto made = client.send(HttpMethod::Get, "/devices", std::string("token"), nullptr);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message.find("cannot set up the HTTP transfer"), std::string::npos);
  g_fail = Fail::ProtocolsOption;
  auto refused = client.send(HttpMethod::Get, "/devices", std::string("token"), nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("cannot set up the HTTP transfer"), std::string::npos)
      << refused.error().message;
}

}  // namespace
