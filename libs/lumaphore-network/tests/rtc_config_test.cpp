/*
 * Verifies how ICE servers and the transport policy are assembled from explicit overrides,
 * environment variables and built-in STUN addresses. Most tests inject a lookup function in place
 * of the real environment, which keeps them independent of the machine. Others cover process-wide
 * setters, whose state outlives a test and is therefore cleared again, and the address filter that
 * peer_connection_config passes on with the liveness timing.
 */
#include "lumaphore/network/rtc_config.hpp"

#include <map>

#include <gtest/gtest.h>

namespace lumaphore::network {
namespace {

using webrtc::IceServer;
using webrtc::IceTransportPolicy;

using Env = std::map<std::string, std::string, std::less<>>;

// The map is captured by copy because callers pass temporaries that are gone before the lookup
// runs. The transparent std::less<> in Env lets find take a string_view without building a string.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// All built-in addresses share one server entry with empty credentials, which is why the tests
// expect a single entry holding two URLs.
IceServer builtin_stun() {
  IceServer s;
  for (auto url : kBuiltInStunUrls) s.urls.emplace_back(url);
  return s;
}

TEST(RtcConfiguration, DefaultsToBuiltInStunAndPolicyAll) {
  const auto config = rtc_configuration(IceOverrides{}, lookup({}));
  ASSERT_EQ(config.ice_servers.size(), 1u);
  EXPECT_EQ(config.ice_servers[0], builtin_stun());
  EXPECT_EQ(config.ice_servers[0].urls.size(), 2u);
  EXPECT_EQ(config.ice_transport_policy, IceTransportPolicy::All);
  for (auto url : kBuiltInStunUrls) EXPECT_TRUE(url.starts_with("stun:"));
}

TEST(RtcConfiguration, StunUrlsForms) {
  struct Case {
    std::string value;
    std::vector<std::string> urls;  // empty: no STUN entry at all
  };
  // The value is split at commas, pieces are trimmed, and blank ones dropped. A variable that is
  // set but yields no address removes the STUN entry altogether; the built-in addresses apply only
  // when the variable is unset.
  const Case cases[] = {
      {" stun:a.example:3478 ,, stun:b.example:19302 ,", {"stun:a.example:3478", "stun:b.example:19302"}},
      {"stun:one:1", {"stun:one:1"}},
      {"\u00a0stun:nbsp:1\u3000", {"stun:nbsp:1"}},  // Unicode White_Space trimmed too
      {"", {}},
      {" , ,\t,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto config = rtc_configuration(IceOverrides{}, lookup({{"STUN_URLS", c.value}}));
    if (c.urls.empty()) {
      EXPECT_TRUE(config.ice_servers.empty());
    } else {
      ASSERT_EQ(config.ice_servers.size(), 1u);
      EXPECT_EQ(config.ice_servers[0], (IceServer{c.urls, "", ""}));
    }
  }
}

TEST(RtcConfiguration, IcePolicySpellings) {
  // Letter case is ignored but surrounding spaces are not, unlike in STUN_URLS: " relay" falls
  // back to All.
  const std::pair<std::string, bool> cases[] = {
      {"relay", true}, {"RELAY", true}, {"Relay", true}, {"rElAy", true},
      {" relay", false}, {"relay ", false}, {"relayed", false}, {"all", false}, {"", false},
  };
  for (const auto& [value, relay] : cases) {
    SCOPED_TRACE(value);
    const auto config = rtc_configuration(IceOverrides{}, lookup({{"LUMAPHORE_ICE_POLICY", value}}));
    EXPECT_EQ(config.ice_transport_policy, relay ? IceTransportPolicy::Relay : IceTransportPolicy::All);
    // Relay-only adds no STUN entry (and there is no TURN server here).
    EXPECT_EQ(config.ice_servers.empty(), relay);
  }
}

// The lookup records each name it is asked for and would supply a STUN address if asked. The exact
// list shows that a relay-only override leaves STUN_URLS and LUMAPHORE_ICE_POLICY unread while
// still consulting the TURN variables.
TEST(RtcConfiguration, RelayOnlyOverrideSkipsStunAndPolicyVariable) {
  std::vector<std::string> read;
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    read.emplace_back(name);
    if (name == "STUN_URLS") return "stun:x:1";
    return std::nullopt;
  };
  const auto config = rtc_configuration(IceOverrides{true, {}}, env);
  EXPECT_TRUE(config.ice_servers.empty());
  EXPECT_EQ(config.ice_transport_policy, IceTransportPolicy::Relay);
  EXPECT_EQ(read, (std::vector<std::string>{"TURN_URL", "TURN_USER", "TURN_PASS"}));
}

TEST(RtcConfiguration, TurnEnvironmentEntry) {
  struct Case {
    Env env;
    std::optional<IceServer> entry;
  };
  // An entry needs all three variables to be set and a URL that is not blank. Empty credentials
  // still count as set, and spaces around a usable URL are kept, not trimmed.
  const Case cases[] = {
      {{{"TURN_URL", "turn:t:3478"}, {"TURN_USER", "u"}, {"TURN_PASS", "p"}}, IceServer{{"turn:t:3478"}, "u", "p"}},
      {{{"TURN_URL", "turn:t:3478"}, {"TURN_USER", "u"}}, std::nullopt},
      {{{"TURN_URL", "  \t "}, {"TURN_USER", "u"}, {"TURN_PASS", "p"}}, std::nullopt},
      {{{"TURN_URL", " turn:t:3478 "}, {"TURN_USER", "u"}, {"TURN_PASS", "p"}}, IceServer{{" turn:t:3478 "}, "u", "p"}},
      {{{"TURN_URL", "turn:t:1"}, {"TURN_USER", ""}, {"TURN_PASS", ""}}, IceServer{{"turn:t:1"}, "", ""}},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    // Set but empty, this suppresses the built-in STUN entry, so whatever remains in the list came
    // from the TURN variables.
    env["STUN_URLS"] = "";
    const auto config = rtc_configuration(IceOverrides{}, lookup(env));
    if (c.entry) {
      ASSERT_EQ(config.ice_servers.size(), 1u);
      EXPECT_EQ(config.ice_servers[0], *c.entry);
    } else {
      EXPECT_TRUE(config.ice_servers.empty());
    }
  }
}

TEST(RtcConfiguration, OrderIsStunThenOverridesThenEnvironment) {
  IceOverrides overrides;
  // Each TurnServer becomes one entry however many URLs it holds, so the total is 1 STUN + 2
  // overrides + 1 from the environment = 4.
  overrides.turn_servers = {TurnServer{{"turn:a:1", "turns:a:2"}, "ua", "pa"}, TurnServer{{"turn:b:1"}, "ub", "pb"}};
  const auto config = rtc_configuration(
      overrides, lookup({{"TURN_URL", "turn:env:1"}, {"TURN_USER", "ue"}, {"TURN_PASS", "pe"}}));
  ASSERT_EQ(config.ice_servers.size(), 4u);
  EXPECT_EQ(config.ice_servers[0], builtin_stun());
  EXPECT_EQ(config.ice_servers[1], (IceServer{{"turn:a:1", "turns:a:2"}, "ua", "pa"}));
  EXPECT_EQ(config.ice_servers[2], (IceServer{{"turn:b:1"}, "ub", "pb"}));
  EXPECT_EQ(config.ice_servers[3], (IceServer{{"turn:env:1"}, "ue", "pe"}));
}

TEST(RtcConfiguration, ProcessOverridesReplaceAndClear) {
  set_turn_servers({TurnServer{{"turn:a:1"}, "u", "p"}, TurnServer{{"turn:b:1"}, "u", "p"}});
  set_relay_only(true);
  auto config = rtc_configuration();
  EXPECT_EQ(config.ice_transport_policy, IceTransportPolicy::Relay);
  // Only a lower bound, because this overload is given no lookup and entries beyond the two
  // overrides are tolerated.
  EXPECT_GE(config.ice_servers.size(), 2u);
  // Clears the process-wide overrides, both to prove that an empty list replaces the earlier one
  // and to keep them from leaking into other tests.
  set_turn_servers({});
  set_relay_only(false);
  config = rtc_configuration();
  for (const auto& s : config.ice_servers) {
    EXPECT_NE(s.urls.front(), "turn:a:1");
    EXPECT_NE(s.urls.front(), "turn:b:1");
  }
}

TEST(RelayBitrateCap, NoneAndZeroMeanNoCap) {
  set_relay_bitrate_cap(1500);
  EXPECT_EQ(relay_bitrate_cap(), 1500u);
  // Zero and nullopt both read back as no cap. A cap is stored before each of them, so the result
  // can't come from a value that was already empty.
  set_relay_bitrate_cap(0);
  EXPECT_EQ(relay_bitrate_cap(), std::nullopt);
  set_relay_bitrate_cap(7);
  set_relay_bitrate_cap(std::nullopt);
  EXPECT_EQ(relay_bitrate_cap(), std::nullopt);
}

TEST(LocalAddressFilter, RejectsLinkLocalOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"169.254.10.1", false}, {"169.254.0.0", false}, {"fe80::1", false}, {"febf::1", false},
      {"169.253.0.1", true},   {"10.0.0.1", true},     {"127.0.0.1", true}, {"fec0::1", true},
      {"2001:db8::1", true},   {"::1", true},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(accept_local_address(boost::asio::ip::make_address(text)), accepted);
  }
}

TEST(PeerConnectionConfig, CarriesTheFilterAndLivenessTiming) {
  const auto rtc = rtc_configuration(IceOverrides{}, lookup({{"STUN_URLS", "stun:a:1"}}));
  const auto config = peer_connection_config(rtc);
  EXPECT_EQ(config.rtc, rtc);
  EXPECT_TRUE(config.addresses.local_addresses.empty());
  // Stops the test if no filter was set, since the next lines call it.
  ASSERT_TRUE(config.addresses.accept_local_address);
  EXPECT_FALSE(config.addresses.accept_local_address(boost::asio::ip::make_address("169.254.1.1")));
  EXPECT_TRUE(config.addresses.accept_local_address(boost::asio::ip::make_address("192.168.1.1")));
  EXPECT_EQ(config.liveness.disconnected, std::chrono::seconds(8));
  EXPECT_EQ(config.liveness.failed, std::chrono::seconds(25));
}

}  // namespace
}  // namespace lumaphore::network
