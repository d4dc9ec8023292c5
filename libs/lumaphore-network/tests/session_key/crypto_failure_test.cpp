// The session key when OpenSSL fails: the calls below are this test's own
// definitions, which the library's references bind to; each forwards to
// OpenSSL unless the test asks it to fail.

#include <dlfcn.h>

#include <openssl/evp.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "lumaphore/network/lan_auth.hpp"

namespace {

// Each value but None names one wrapper below, which compares g_fail with it and then returns null
// or 0 without calling OpenSSL.
enum class Fail { None, MacFetch, MacCtxNew, MacInit, MacUpdate, MacFinal, Digest };
std::atomic<Fail> g_fail{Fail::None};
std::atomic<int> g_fetches{0};

// RTLD_NEXT starts the symbol search after the object that holds this code, so the lookup finds
// OpenSSL's function and not the wrapper of the same name, which would call itself without end.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

EVP_MAC* EVP_MAC_fetch(OSSL_LIB_CTX* libctx, const char* algorithm, const char* properties) {
  // Counted before the failure check, so a refused fetch counts as well; the first test needs
  // that.
  ++g_fetches;
  if (g_fail == Fail::MacFetch) return nullptr;
  // Looked up once, on the first call that is forwarded; a forced failure returns before this
  // line.
  static const auto real = next<EVP_MAC* (*)(OSSL_LIB_CTX*, const char*, const char*)>("EVP_MAC_fetch");
  return real(libctx, algorithm, properties);
}

EVP_MAC_CTX* EVP_MAC_CTX_new(EVP_MAC* mac) {
  if (g_fail == Fail::MacCtxNew) return nullptr;
  static const auto real = next<EVP_MAC_CTX* (*)(EVP_MAC*)>("EVP_MAC_CTX_new");
  return real(mac);
}

int EVP_MAC_init(EVP_MAC_CTX* ctx, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
  if (g_fail == Fail::MacInit) return 0;
  static const auto real =
      next<int (*)(EVP_MAC_CTX*, const unsigned char*, size_t, const OSSL_PARAM[])>("EVP_MAC_init");
  return real(ctx, key, keylen, params);
}

int EVP_MAC_update(EVP_MAC_CTX* ctx, const unsigned char* data, size_t datalen) {
  if (g_fail == Fail::MacUpdate) return 0;
  static const auto real = next<int (*)(EVP_MAC_CTX*, const unsigned char*, size_t)>("EVP_MAC_update");
  return real(ctx, data, datalen);
}

int EVP_MAC_final(EVP_MAC_CTX* ctx, unsigned char* out, size_t* outl, size_t outsize) {
  if (g_fail == Fail::MacFinal) return 0;
  static const auto real = next<int (*)(EVP_MAC_CTX*, unsigned char*, size_t*, size_t)>("EVP_MAC_final");
  return real(ctx, out, outl, outsize);
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  if (g_fail == Fail::Digest) return 0;
  static const auto real =
      next<int (*)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*)>("EVP_Digest");
  return real(data, count, md, size, type, impl);
}

}  // extern "C"

namespace {

using lumaphore::network::SessionKey;
using lumaphore::network::TagPurpose;

// 64 hex digits stand for 32 zero bytes, the tag an output buffer would give if it was cleared and
// never filled in. A verify that ignored a failed HMAC could accept it.
const std::string kZeroTag(64, '0');

SessionKey key() { return SessionKey::from_hex(std::string(64, 'a')).value(); }

class SessionKeyFailure : public ::testing::Test {
 protected:
  // The threadsafe style runs the death test's child by starting the test binary again instead of
  // going on from a bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // g_fail is shared by the whole process, so a value left set would make the next test fail in
  // OpenSSL calls it expects to work.
  void TearDown() override { g_fail = Fail::None; }
};

// First in this process: the HMAC has never been fetched yet.
TEST_F(SessionKeyFailure, AFailedFetchIsRefusedAndNotKept) {
  // Holds only while no HMAC has run in this process; the other tests here fetch too, so this one
  // must stay first.
  ASSERT_EQ(g_fetches, 0);
  g_fail = Fail::MacFetch;
  EXPECT_FALSE(key().verify(TagPurpose::Offer, "nonce", "sdp", kZeroTag));
  EXPECT_FALSE(key().mac(TagPurpose::Offer, "nonce", "sdp").finish().has_value());
  EXPECT_GE(g_fetches, 1);
  g_fail = Fail::None;
  // The next call fetches again and works.
  const std::string tag = key().tag(TagPurpose::Offer, "nonce", "sdp");
  EXPECT_NE(tag, kZeroTag);
  EXPECT_TRUE(key().verify(TagPurpose::Offer, "nonce", "sdp", tag));
}

TEST_F(SessionKeyFailure, VerifyRefusesEveryTagWhenTheHmacFails) {
  // Computed while g_fail is still None, which also gets the fetch done before the loop breaks the
  // later steps.
  const std::string right = key().tag(TagPurpose::Offer, "nonce", "sdp");
  // (The fetch is kept once it worked; its failure is the first test's.)
  for (Fail f : {Fail::MacCtxNew, Fail::MacInit, Fail::MacUpdate, Fail::MacFinal}) {
    g_fail = f;
    EXPECT_FALSE(key().verify(TagPurpose::Offer, "nonce", "sdp", kZeroTag)) << static_cast<int>(f);
    // If a failure left a constant tag behind, it would match whatever the message is, so a second
    // message is tried.
    EXPECT_FALSE(key().verify(TagPurpose::Offer, "forged", "v=0", kZeroTag)) << static_cast<int>(f);
    // Even the correct tag is refused, since without a computed HMAC there is nothing to compare
    // it with.
    EXPECT_FALSE(key().verify(TagPurpose::Offer, "nonce", "sdp", right)) << static_cast<int>(f);
    EXPECT_FALSE(key().mac(TagPurpose::Auth, "nonce", "").finish().has_value()) << static_cast<int>(f);
  }
}

TEST_F(SessionKeyFailure, NoTagOrIdIsMadeOfBytesThatWereNotComputed) {
  for (Fail f : {Fail::MacInit, Fail::MacUpdate, Fail::MacFinal}) {
    // The statement runs in a child process, so the g_fail set inside it doesn't reach the parent.
    // tag() returns a plain string and has no way to report an error, so it must end the process.
    // The empty pattern accepts whatever is printed.
    EXPECT_DEATH(
        {
          g_fail = f;
          (void)key().tag(TagPurpose::Auth, "nonce", "");
        },
        "")
        << static_cast<int>(f);
  }
  EXPECT_DEATH(
      {
        g_fail = Fail::Digest;
        (void)key().id();
      },
      "");
}

}  // namespace
