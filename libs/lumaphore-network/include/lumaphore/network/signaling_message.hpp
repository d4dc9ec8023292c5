#pragma once

// The signaling messages between viewer and host: one JSON object per
// WebSocket text frame, tagged by its "type" member.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "lumaphore/base/result.hpp"

namespace lumaphore::network {

// Largest signaling frame accepted from a peer or the coordinator.
inline constexpr std::size_t kMaxSignalingMessageBytes = 1024 * 1024;

class SignalingMessage {
 public:
  struct Offer {
    std::string sdp;
    std::optional<std::string> auth;
    bool operator==(const Offer&) const = default;
  };
  struct Answer {
    std::string sdp;
    std::optional<std::string> auth;
    bool operator==(const Answer&) const = default;
  };
  struct Candidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    bool operator==(const Candidate&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Challenge {
    std::string nonce;
    bool operator==(const Challenge&) const = default;
  };
  struct Auth {
    std::string key_id;
    std::string tag;
    bool operator==(const Auth&) const = default;
  };
  struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
  };
  using Variant = std::variant<Offer, Answer, Candidate, Ready, Challenge, Auth, Rejected>;

  SignalingMessage(Variant v) : value(std::move(v)) {}  // NOLINT: implicit by design
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::remove_cvref_t<T>, Variant>>>
  SignalingMessage(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  Variant value;

  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  // The JSON "type" name of the variant.
  std::string_view type_name() const noexcept;
  bool operator==(const SignalingMessage&) const = default;
};

// Compact JSON, "type" first, fields in declaration order.
std::string to_json(const SignalingMessage& message);
// Reads one frame: an object (or the array form) holding one message. The
// error text describes the fault without quoting the input.
Result<SignalingMessage, std::string> parse_signaling_message(std::string_view text);

}  // namespace lumaphore::network
