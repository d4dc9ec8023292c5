/*
 * Follows a device through its life: registering it, reusing or replacing an earlier registration,
 * listing and revoking it, and decoding the records the coordinator sends. Registration depends on
 * three stored values, the private key, the key version and the device id, and the tests plant or
 * remove these to steer it down one branch or another. The fake coordinator's request log shows
 * which branch ran: GET /devices to check a known id, DELETE to revoke a legacy one, POST to
 * register. Direct reads of the secret store show what was kept.
 */
#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace lumaphore::identity {
namespace {

using keychain::MemorySecretStore;
using testing::Harness;
using testing::LogCapture;
using tools::Fault;

Result<DeviceInfo, IdentityError> register_viewer(const Harness& h, std::string_view name = "My Mac") {
  return h.session.register_this_device(name, kViewerPlatform, kViewerRole);
}

TEST(RegisterDevice, FirstRegistrationMakesAndStoresAKey) {
  Harness h;
  h.sign_in();
  // Drops the calls made so far, so the list below holds only what the registration itself wrote.
  h.secrets->clear_calls();
  auto device = register_viewer(h, "  Study Mac\n");
  ASSERT_TRUE(device.ok()) << device.error().to_string();

  std::vector<std::string> sets;
  for (const auto& c : h.secrets->calls()) {
    if (c.op == MemorySecretStore::Op::Set) sets.push_back(c.account);
  }
  // The order matters as well as the set: the version follows the key it describes, and the id
  // comes last because it exists only once the coordinator has answered.
  EXPECT_EQ(sets, (std::vector<std::string>{"account:device_private_key", "account:device_key_version",
                                            "account:device_id"}));
  EXPECT_EQ(h.stored(keys::kDeviceKeyVersion), "ed25519-v1");
  EXPECT_EQ(h.stored(keys::kDeviceId), device.value().id.to_string());

  auto posts = h.fake.requests();
  ASSERT_EQ(h.fake.count("POST", "/devices/register"), 1u);
  // With no stored id there is nothing to look up, so the device list is not fetched.
  EXPECT_EQ(h.fake.count("GET", "/devices"), 0u);
  nlohmann::json body = posts.back().json();
  // The surrounding spaces and the newline of the given name are trimmed before it is sent.
  EXPECT_EQ(body["display_name"], "Study Mac");
  EXPECT_EQ(body["platform"], "macos");
  EXPECT_EQ(body["role"], "viewer");
  EXPECT_EQ(posts.back().body.find("{\"display_name\""), 0u);  // keys in sorted order

  // The coordinator checks a signature of this device with the registered key.
  auto keypair = h.session.device_keypair().value();
  EXPECT_EQ(body["public_key"], keypair.public_key_base64());
  std::string message = session_respond_message(random_uuid(), true, std::string("a"), std::nullopt, std::string("c"));
  EXPECT_TRUE(h.fake.verify_device_signature(device.value().id.to_string(), message,
                                             keypair.sign_base64(as_bytes(message))));
  // The same signature over a message one character longer must fail, which shows that the fake
  // really checks it against the registered key.
  EXPECT_FALSE(h.fake.verify_device_signature(device.value().id.to_string(), message + "x",
                                              keypair.sign_base64(as_bytes(message))));
}

TEST(RegisterDevice, ReusesAListedIdAndReRegistersARemovedOne) {
  Harness h;
  h.sign_in();
  auto first = register_viewer(h).value();
  auto before = h.secrets->contents();
  h.fake.clear_requests();

  // The stored id is looked up in the coordinator's list first. Being found there, it is returned
  // without a new registration and without changing the secret store.
  auto again = register_viewer(h).value();
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(h.fake.count("GET", "/devices"), 1u);
  EXPECT_EQ(h.fake.count("POST", "/devices/register"), 0u);
  EXPECT_EQ(h.secrets->contents(), before);

  // Once the coordinator no longer lists the id, the device registers again and gets a new id. The
  // key pair is kept, so the public key sent is the one from the first registration.
  h.fake.remove_device(first.id.to_string());
  h.fake.clear_requests();
  auto fresh = register_viewer(h).value();
  EXPECT_NE(fresh.id, first.id);
  EXPECT_EQ(h.fake.count("GET", "/devices"), 1u);
  EXPECT_EQ(h.fake.requests().back().json()["public_key"], first.public_key);  // same key
  EXPECT_EQ(h.stored(keys::kDeviceId), fresh.id.to_string());
}

TEST(RegisterDevice, ConcurrentRegistrationsLeaveOneDeviceMatchingTheStoredKey) {
  Harness h;
  h.sign_in();
  std::vector<std::thread> threads;
  std::vector<std::string> ids(4);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each thread works on its own copy of the session, so copies have to coordinate with one
    // another: one of the four registers and the others must end up with its id.
    AuthSession copy = h.session;
    threads.emplace_back([copy, &ids, i] {
      auto r = copy.register_this_device("Mac", kViewerPlatform, kViewerRole);
      // Each thread writes only its own element, so the vector needs no lock. A failure leaves its
      // error text here, which then shows up in the comparison with the stored id.
      ids[i] = r.ok() ? r.value().id.to_string() : r.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(h.fake.count("POST", "/devices/register"), 1u);
  for (const auto& id : ids) EXPECT_EQ(id, h.stored(keys::kDeviceId));
  ASSERT_EQ(h.fake.devices().size(), 1u);
  EXPECT_EQ(h.fake.devices()[0]["public_key"], h.session.device_keypair().value().public_key_base64());
}

// With a current key in place, an unreadable id counts as no id: there is nothing to look up, so
// the device simply registers again. The legacy path in the Failures test below is stricter and
// returns an error.
TEST(RegisterDevice, StoredIdThatIsNoUuidRegistersWithoutListing) {
  Harness h;
  h.sign_in();
  ASSERT_TRUE(register_viewer(h).ok());
  h.put(keys::kDeviceId, "garbage");
  // A fresh storage view so the cache does not hide the planted value.
  AuthSession direct(h.session.client(), std::make_shared<KeyringTokenStorage>("Lumaphore.test", h.secrets), h.clock);
  h.fake.clear_requests();
  ASSERT_TRUE(direct.register_this_device("Mac", kViewerPlatform, kViewerRole).ok());
  EXPECT_EQ(h.fake.count("GET", "/devices"), 0u);
  EXPECT_EQ(h.fake.count("POST", "/devices/register"), 1u);
}

// An id stored without a key version marks a legacy registration. It is revoked first, then a key
// is made and the device registers under a new id. Revoking is best effort: a 500 from the DELETE
// is logged as a warning and the registration still goes through.
TEST(RegisterDevice, LegacyRegistrationIsRevokedAndReplaced) {
  for (bool delete_fails : {false, true}) {
    // Declared before the harness, so it is destroyed after it and is still there while the
    // harness shuts down.
    LogCapture logs;
    Harness h;
    h.sign_in();
    std::string legacy = random_uuid().to_string();
    h.fake.add_device("user@example.com", {{"id", legacy}, {"display_name", "old"}, {"platform", "macos"},
                                           {"public_key", ""}, {"role", "viewer"}, {"last_seen_at", nullptr},
                                           {"online", false}});
    h.put(keys::kDeviceId, legacy);
    if (delete_fails) h.fake.fail_next("DELETE", "/devices/" + legacy, Fault::reply(500, "boom"));
    auto device = register_viewer(h);
    ASSERT_TRUE(device.ok()) << device.error().to_string();
    EXPECT_EQ(h.fake.count("DELETE", "/devices/" + legacy), 1u);
    EXPECT_EQ(h.fake.count("GET", "/devices"), 0u);
    EXPECT_EQ(h.fake.count("POST", "/devices/register"), 1u);
    EXPECT_NE(device.value().id.to_string(), legacy);
    EXPECT_EQ(h.stored(keys::kDeviceKeyVersion), "ed25519-v1");
    auto warnings = logs.lines_of("lumaphore_identity::device");
    if (delete_fails) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "could not revoke legacy device " + legacy + ": API error (500): boom");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// The version marker alone is not enough. Without the private key the stored id cannot be used for
// signing, so it is revoked just like a legacy one.
TEST(RegisterDevice, VersionWithoutKeyIsTreatedAsLegacy) {
  Harness h;
  h.sign_in();
  std::string old = random_uuid().to_string();
  h.put(keys::kDeviceKeyVersion, "ed25519-v1");
  h.put(keys::kDeviceId, old);
  ASSERT_TRUE(register_viewer(h).ok());
  EXPECT_EQ(h.fake.count("DELETE", "/devices/" + old), 1u);
}

TEST(RegisterDevice, Failures) {
  {  // legacy id that is not a UUID: the upgrade reads it strictly
    Harness h;
    h.sign_in();
    h.put(keys::kDeviceId, "not-a-uuid");
    auto r = register_viewer(h);
    EXPECT_EQ(r.error().kind, IdentityError::Kind::InvalidResponse);
    // The bad id stops the upgrade before any request, so nothing is revoked or registered.
    EXPECT_TRUE(h.fake.requests().empty());
  }
  {  // a bad current key is reported and left alone
    Harness h;
    h.sign_in();
    h.put(keys::kDeviceKeyVersion, "ed25519-v1");
    h.put(keys::kDevicePrivateKey, base64_standard(std::vector<uint8_t>(31, 1)));
    // The planted key decodes to 31 bytes. It must not be silently replaced by a new one, since
    // that would lose the evidence and change the device's identity.
    EXPECT_EQ(register_viewer(h).error().to_string(), "invalid response: device key must be 32 bytes");
    EXPECT_EQ(h.stored(keys::kDevicePrivateKey), base64_standard(std::vector<uint8_t>(31, 1)));
  }
  {  // not signed in: the key is still made, then the request fails
    Harness h;
    EXPECT_EQ(register_viewer(h).error().to_string(), "not logged in");
    // Making the key needs no token, so it happens before the sign-in check; a later registration
    // can go on with that key.
    EXPECT_EQ(h.stored(keys::kDeviceKeyVersion), "ed25519-v1");
    EXPECT_TRUE(h.fake.requests().empty());
  }
  {  // a registration reply that does not decode, and a refused one
    Harness h;
    h.sign_in();
    h.fake.fail_next("POST", "/devices/register", Fault::reply(200, R"({"id":"x"})"));
    EXPECT_EQ(register_viewer(h).error().kind, IdentityError::Kind::Http);
    h.fake.fail_next("POST", "/devices/register", Fault::reply(409, "name taken"));
    EXPECT_EQ(register_viewer(h).error().to_string(), "API error (409): name taken");
    // No id may be kept from either attempt: the first reply was a 200 but had no usable record,
    // the second was refused.
    EXPECT_EQ(h.stored(keys::kDeviceId), std::nullopt);
  }
  {  // storing the new id fails after the coordinator registered it
    Harness h;
    h.sign_in();
    h.secrets->fail(MemorySecretStore::Op::Set, "account:device_id", "denied", 1);
    // The storage error is returned to the caller even though the coordinator has already accepted
    // the device.
    EXPECT_EQ(register_viewer(h).error().to_string(), "token storage error: denied");
  }
}

// The version is checked before the key. Without a version the caller is told to register first;
// with a version but no key the result is "not logged in".
TEST(DeviceKeypairOfSession, Errors) {
  Harness h;
  EXPECT_EQ(h.session.device_keypair().error().to_string(),
            "session request failed: device key not upgraded yet \xE2\x80\x94 register this device first");
  h.put(keys::kDeviceKeyVersion, "ed25519-v1");
  EXPECT_EQ(h.session.device_keypair().error().to_string(), "not logged in");
}

TEST(LocalDeviceId, AbsentValidAndMalformed) {
  Harness h;
  EXPECT_EQ(h.session.local_device_id().value(), std::nullopt);
  h.put(keys::kDeviceId, "67E55044-10B1-426F-9247-BB680E5FE0C8");
  AuthSession direct(h.session.client(), std::make_shared<KeyringTokenStorage>("Lumaphore.test", h.secrets), h.clock);
  // The id is stored in upper case but compared in its canonical lower-case form, because it
  // passes through the UUID parser.
  EXPECT_EQ(direct.local_device_id().value()->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  h.put(keys::kDeviceId, "nope");
  EXPECT_EQ(direct.local_device_id().error().kind, IdentityError::Kind::InvalidResponse);
}

TEST(DeviceRecords, Decoding) {
  auto parse = [](const char* text) { return decode_device_info(parse_strict(text).value()); };
  const char* ok_null = R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","display_name":"A","platform":"plan9",
      "public_key":"k","role":"host","last_seen_at":null,"online":true,"extra":{}})";
  auto a = parse(ok_null);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value().last_seen_at, std::nullopt);
  EXPECT_EQ(a.value().platform, "plan9");
  auto b = parse(R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","display_name":"A","platform":"macos",
      "public_key":"k","role":"host","last_seen_at":"2024-05-01T09:00:00+09:00","online":false})");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().last_seen_at, parse_rfc3339("2024-05-01T00:00:00Z").value());
  // A record may also come as an array with its values in field order: id, name, platform, public
  // key, role, last seen, online. All seven are needed here, so the six-element array among the
  // bad cases is refused.
  auto c = parse(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","A","macos","k","viewer",null,true])");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value().role, "viewer");
  // Beyond a bad UUID, these cover a number in place of a boolean, online left out and a time that
  // does not parse. A null last_seen_at is fine, but a malformed one fails the whole record.
  for (const char* bad : {
           R"({"id":"nope","display_name":"A","platform":"p","public_key":"k","role":"r","online":true})",
           R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","display_name":"A","platform":"p","public_key":"k","role":"r","online":1})",
           R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","display_name":"A","platform":"p","public_key":"k","role":"r"})",
           R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","display_name":"A","platform":"p","public_key":"k","role":"r","online":true,"last_seen_at":"yesterday"})",
           R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","A","macos","k","viewer",true])",
       }) {
    EXPECT_FALSE(parse(bad).ok()) << bad;
  }
  EXPECT_FALSE(parse_strict(R"({"id":"a","id":"b"})").ok());
  EXPECT_TRUE(decode_device_list(nlohmann::json::array()).value().empty());
  EXPECT_FALSE(decode_device_list(nlohmann::json::object()).ok());

  // The DTO compared here carries id, name, platform, role and online state; the id has become
  // text.
  DeviceDto dto = map_device(a.value());
  EXPECT_EQ(dto, (DeviceDto{"67e55044-10b1-426f-9247-bb680e5fe0c8", "A", "plan9", "host", true}));
}

TEST(Devices, ListAndRevoke) {
  Harness h;
  h.sign_in();
  auto mine = register_viewer(h).value();
  auto list = h.session.list_devices().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], mine);
  ASSERT_TRUE(h.session.revoke_device(mine.id).ok());
  EXPECT_EQ(h.fake.requests().back().path, "/devices/" + mine.id.to_string());
  // Revoking twice is not treated as success: the coordinator no longer knows the id, and its 404
  // is passed on.
  EXPECT_EQ(h.session.revoke_device(mine.id).error().to_string(), "API error (404): device not found");
  EXPECT_TRUE(h.session.list_devices().value().empty());
}

TEST(SessionRespondMessage, Layout) {
  auto id = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  EXPECT_EQ(kSessionRespondLabel.size(), 28u);
  // Newlines join six fields: label, id, decision and three optional texts. An absent text keeps
  // its place as an empty line, so "x" stays recognisable as the second one and the message ends
  // in a newline.
  EXPECT_EQ(session_respond_message(id, false, std::nullopt, std::string("x"), std::nullopt),
            "lumaphore-session-respond-v1\n67e55044-10b1-426f-9247-bb680e5fe0c8\nfalse\n\nx\n");
}

}  // namespace
}  // namespace lumaphore::identity
