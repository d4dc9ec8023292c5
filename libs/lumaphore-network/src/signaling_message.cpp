/*
 * Converts signaling messages to JSON and back. Both directions use the position of the message's
 * type in the variant as an index into shared tables of type and field names. Writing produces an
 * object with the type first. Parsing accepts that object or an array with the type followed by
 * the field values, gathers the fields into one list, and builds the message from it. The tables,
 * the variant and the parser's switch must therefore keep the same order.
 */
#include <array>
#include <vector>

#include "json_strict.hpp"
#include "lumaphore/network/signaling_message.hpp"

namespace lumaphore::network {
namespace {

using json::Json;

// Indexed by the variant's position, so the order is fixed: "offer" is 0 and "rejected" is 6. A
// reordering here would send messages under the wrong type.
constexpr std::array<std::string_view, 7> kTypeNames = {
    "offer", "answer", "candidate", "ready", "challenge", "auth", "rejected"};

// Field names per variant, in declaration order.
using FieldNames = std::array<std::string_view, 3>;
// Unused places are padded with empty names. kFieldCount says how many of each row are real, so
// the padding isn't looked up.
constexpr std::array<FieldNames, 7> kFields = {
    FieldNames{"sdp", "auth", ""},
    FieldNames{"sdp", "auth", ""},
    FieldNames{"candidate", "sdp_mid", "sdp_mline_index"},
    FieldNames{"", "", ""},
    FieldNames{"nonce", "", ""},
    FieldNames{"key_id", "tag", ""},
    FieldNames{"reason", "", ""},
};
constexpr std::array<std::size_t, 7> kFieldCount = {2, 2, 3, 0, 1, 2, 1};

// Opens the object and writes the type without a trailing comma. Each later field brings its own
// leading comma, so a message without fields needs just the closing brace.
void begin(std::string& out, std::size_t index) {
  out += "{\"type\":\"";
  out += kTypeNames[index];
  out += '"';
}

void field(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  json::append_string(out, value);
}

}  // namespace

std::string_view SignalingMessage::type_name() const noexcept { return kTypeNames[value.index()]; }

std::string to_json(const SignalingMessage& message) {
  std::string out;
  out.reserve(128);
  begin(out, message.value.index());
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SignalingMessage::Offer> ||
                      std::is_same_v<T, SignalingMessage::Answer>) {
          field(out, "sdp", m.sdp);
          if (m.auth) field(out, "auth", *m.auth);
        } else if constexpr (std::is_same_v<T, SignalingMessage::Candidate>) {
          field(out, "candidate", m.candidate);
          if (m.sdp_mid) {
            field(out, "sdp_mid", *m.sdp_mid);
          } else {
            out += ",\"sdp_mid\":null";
          }
          out += ",\"sdp_mline_index\":";
          out += m.sdp_mline_index ? std::to_string(*m.sdp_mline_index) : "null";
        } else if constexpr (std::is_same_v<T, SignalingMessage::Challenge>) {
          field(out, "nonce", m.nonce);
        } else if constexpr (std::is_same_v<T, SignalingMessage::Auth>) {
          field(out, "key_id", m.key_id);
          field(out, "tag", m.tag);
        } else if constexpr (std::is_same_v<T, SignalingMessage::Rejected>) {
          field(out, "reason", m.reason);
        }
      },
      message.value);
  out += '}';
  return out;
}

// Returns the message or a text saying why it was refused. The type is settled first, because it
// decides which fields to look for.
Result<SignalingMessage, std::string> parse_signaling_message(std::string_view text) {
  LUMAPHORE_TRY(Json doc, json::parse_strict(text));

  // Gather the type and the variant's fields from either form.
  const Json* type = nullptr;
  if (doc.is_object()) {
    type = json::member(doc, "type");
  } else if (doc.is_array()) {
    // An empty array has no type, so it ends in the same error as an object without one.
    if (!doc.empty()) type = &doc[0];
  } else {
    return Err{std::string("not an object")};
  }
  if (type == nullptr) return Err{std::string("missing \"type\"")};
  if (!type->is_string()) return Err{std::string("\"type\" is not text")};
  const auto& name = type->get_ref<const std::string&>();
  // One past the last valid index stands for "not found".
  std::size_t index = kTypeNames.size();
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) index = i;
  }
  if (index == kTypeNames.size()) return Err{std::string("unknown \"type\"")};

  // The entries point into doc, which must stay unchanged until the fields are read. A field that
  // wasn't given remains null.
  std::array<const Json*, 3> f{};
  if (doc.is_object()) {
    for (std::size_t i = 0; i < kFieldCount[index]; ++i) f[i] = json::member(doc, kFields[index][i]);
  } else {
    // The type takes one element. An offer may have up to 3 elements, and ["ready", 1] is refused
    // because 2 is more than 1 + 0. Shorter arrays pass here and leave the later fields null.
    if (doc.size() > 1 + kFieldCount[index]) return Err{std::string("too many array elements")};
    for (std::size_t i = 0; i + 1 < doc.size(); ++i) f[i] = &doc[i + 1];
  }

  bool ok = true;
  // A missing or mistyped field clears ok and yields an empty string. Building can then go on, and
  // the one check after the switch rejects the message.
  auto text_field = [&](std::size_t i) {
    auto v = json::required_string(f[i]);
    if (!v) ok = false;
    return v.value_or(std::string());
  };
  std::optional<SignalingMessage> out;
  switch (index) {
    case 0:
    case 1: {
      auto sdp = text_field(0);
      auto auth = json::optional_string(f[1], ok);
      if (index == 0) {
        out.emplace(SignalingMessage::Offer{std::move(sdp), std::move(auth)});
      } else {
        out.emplace(SignalingMessage::Answer{std::move(sdp), std::move(auth)});
      }
      break;
    }
    case 2: {
      auto candidate = text_field(0);
      auto mid = json::optional_string(f[1], ok);
      auto line = json::optional_u16(f[2], ok);
      out.emplace(SignalingMessage::Candidate{std::move(candidate), std::move(mid), line});
      break;
    }
    case 3:
      out.emplace(SignalingMessage::Ready{});
      break;
    case 4:
      out.emplace(SignalingMessage::Challenge{text_field(0)});
      break;
    case 5: {
      auto key_id = text_field(0);
      auto tag = text_field(1);
      out.emplace(SignalingMessage::Auth{std::move(key_id), std::move(tag)});
      break;
    }
    // The index was checked above, so 6, "rejected", is the one value left for this branch.
    default:
      out.emplace(SignalingMessage::Rejected{text_field(0)});
      break;
  }
  // Must come before the return, since a message built from placeholder strings would otherwise
  // pass as valid.
  if (!ok) return Err{fmt::format("missing or mistyped field in \"{}\" message", kTypeNames[index])};
  return std::move(*out);
}

}  // namespace lumaphore::network
