#pragma once

// The coordinator's signaling WebSocket messages: what the viewer sends
// (registration, relay requests), what the coordinator answers and the
// envelope in which it forwards another device's payload, with the mapping
// between relayed payloads and local-network signaling messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumaphore/base/result.hpp"
#include "lumaphore/network/signaling_message.hpp"
#include "lumaphore/network/uuid.hpp"

namespace lumaphore::network {

// The only coordinator error text with a meaning of its own to the viewer.
inline constexpr std::string_view kTargetDeviceOffline = "target device offline";

struct CloudRelayPayload {
  struct Offer {
    std::string sdp;
    bool operator==(const Offer&) const = default;
  };
  struct Answer {
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  struct Ice {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    bool operator==(const Ice&) const = default;
  };
  // Every payload type this viewer does not know.
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Offer, Answer, Ice, Other> value;
  bool operator==(const CloudRelayPayload&) const = default;
};

struct CloudClientMessage {
  struct Register {
    Uuid device_id;
    bool operator==(const Register&) const = default;
  };
  struct Relay {
    Uuid to_device_id;
    CloudRelayPayload payload;
    bool operator==(const Relay&) const = default;
  };
  std::variant<Register, Relay> value;
  bool operator==(const CloudClientMessage&) const = default;
};

struct CloudServerMessage {
  struct Registered {
    bool operator==(const Registered&) const = default;
  };
  struct Relayed {
    bool operator==(const Relayed&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  std::variant<Registered, Relayed, Error> value;
  bool operator==(const CloudServerMessage&) const = default;
};

struct SignalEnvelope {
  Uuid from_device_id;
  CloudRelayPayload message;
  bool operator==(const SignalEnvelope&) const = default;
};

// Compact JSON, "type" first, members in their fixed order.
std::string to_json(const CloudClientMessage& message);
std::string to_json(const CloudRelayPayload& payload);

Result<CloudServerMessage, std::string> parse_cloud_server_message(std::string_view text);
Result<SignalEnvelope, std::string> parse_signal_envelope(std::string_view text);
// Reads a client message (the coordinator's side of the socket).
Result<CloudClientMessage, std::string> parse_cloud_client_message(std::string_view text);
// The coordinator's writers (its side of the socket).
std::string to_json(const CloudServerMessage& message);
std::string to_json(const SignalEnvelope& envelope);

// Local-network message to relayed payload: offers and answers lose their
// tag; ready, challenge, auth and rejected have no relayed form.
std::optional<CloudRelayPayload> to_relay(const SignalingMessage& message);
// Relayed payload to local-network message; Other has none.
std::optional<SignalingMessage> from_relay(const CloudRelayPayload& payload);

}  // namespace lumaphore::network
