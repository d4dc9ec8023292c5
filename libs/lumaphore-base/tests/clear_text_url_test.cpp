#include "lumaphore/base/clear_text_url.hpp"

#include <gtest/gtest.h>

namespace lumaphore {
namespace {

TEST(ClearTextUrl, CoordinatorUrls) {
  struct Case {
    std::string_view url;
    std::string_view error;  // empty: allowed
  };
  const Case cases[] = {
      {"https://coordinator.example.com", ""},
      {"wss://coordinator.example.com/signal", ""},
      {"HTTPS://Example.COM:8443/api", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://127.8.9.10", ""},
      {"http://localhost:3000/", ""},
      {"http://LOCALHOST", ""},
      {"ws://[::1]:9000", ""},
      {"http://user@127.0.0.1/x", ""},
      {"http://example.com", "plain http:// is only allowed to a loopback host; use https:// for example.com"},
      {"http://example.com:80/path?token=secret", "plain http:// is only allowed to a loopback host; use https:// for example.com"},
      {"ws://10.0.0.5:9000", "plain ws:// is only allowed to a loopback host; use wss:// for 10.0.0.5"},
      {"http://127.0.0.1.example.com", "plain http:// is only allowed to a loopback host; use https:// for 127.0.0.1.example.com"},
      {"http://localhost.evil.net", "plain http:// is only allowed to a loopback host; use https:// for localhost.evil.net"},
      {"http://127.0.0.1@evil.net", "plain http:// is only allowed to a loopback host; use https:// for evil.net"},
      {"http://[::2]", "plain http:// is only allowed to a loopback host; use https:// for [::2]"},
      {"ftp://127.0.0.1", "coordinator URL scheme must be https (or http to a loopback host)"},
      {"example.com", "coordinator URL has no scheme"},
      {"http:///path", "coordinator URL has no host"},
  };
  for (const auto& c : cases) {
    auto r = check_coordinator_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
  }
}

TEST(ClearTextUrl, LoopbackHosts) {
  for (std::string_view h : {"localhost", "127.0.0.1", "127.255.255.254", "::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(is_loopback_host(h)) << h;
  }
  for (std::string_view h : {"", "128.0.0.1", "::", "example.com", "127.1", "localhost.", "[::1"}) {
    EXPECT_FALSE(is_loopback_host(h)) << h;
  }
}

TEST(ClearTextUrl, WithoutUserinfo) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const Case cases[] = {
      {"https://user:secret@coordinator.example/api", "https://coordinator.example/api"},
      {"http://user@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://a:b@c@host.example", "https://host.example"},
      {"https://host.example/path@x?y=@#@", "https://host.example/path@x?y=@#@"},
      {"https://host.example", "https://host.example"},
      {"wss://u:p@[::1]:9000/signal", "wss://[::1]:9000/signal"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_userinfo(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace lumaphore
