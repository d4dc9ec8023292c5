#pragma once

// ICE server URLs (RFC 7064/7065 form, "turn:host:port?transport=udp") in the
// URI form webrtcbin takes ("turn://user:credential@host:port?transport=udp"),
// with user and credential percent-encoded.

#include <optional>
#include <string>
#include <string_view>

#include "lumaphore/webrtc/config.hpp"

namespace lumaphore::webrtc {

// nullopt when `url` is not a turn:/turns: URL with a host.
std::optional<std::string> turn_uri_for_stack(std::string_view url, std::string_view username,
                                              std::string_view credential);
// nullopt when `url` is not a stun:/stuns: URL with a host.
std::optional<std::string> stun_uri_for_stack(std::string_view url);
// The stack takes one STUN server: the first STUN URL of the configuration.
std::optional<std::string> first_stun_uri(const RtcConfiguration& config);
// Every unreserved character (RFC 3986) kept, every other byte as %XX.
std::string percent_encode(std::string_view text);

}  // namespace lumaphore::webrtc
