/*
 * Turns the messages exchanged with the coordinator into JSON text and back, and maps relay
 * payloads to and from SignalingMessage. Writing builds the text by hand in a string, with
 * write_payload shared by the relay request and the envelope. Reading goes through parse_object
 * first and then checks the fields one after another, returning an Err with a short reason when
 * one doesn't fit. The functions keep no state between calls. What one side of the mapping cannot
 * express comes back as an empty optional.
 */
#include "json_strict.hpp"
#include "lumaphore/network/cloud_messages.hpp"

namespace lumaphore::network {
namespace {

using json::Json;

// Begins with a comma, so the object being written must already hold a member. The name goes out
// as it is and must need no escaping; only the value passes through append_string. Name sdp with
// value v=0 adds ,"sdp":"v=0" to the text.
void text_member(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  json::append_string(out, value);
}

// Appends to out, so callers can place the payload inside a larger object. Each branch leaves its
// object open and the brace after the visit closes it. A new alternative without a branch here
// would still compile and go out as type "other".
void write_payload(std::string& out, const CloudRelayPayload& p) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CloudRelayPayload::Offer>) {
          out += "{\"type\":\"offer\"";
          text_member(out, "sdp", m.sdp);
        } else if constexpr (std::is_same_v<T, CloudRelayPayload::Answer>) {
          out += "{\"type\":\"answer\"";
          text_member(out, "sdp", m.sdp);
        } else if constexpr (std::is_same_v<T, CloudRelayPayload::Ice>) {
          out += "{\"type\":\"ice\"";
          text_member(out, "candidate", m.candidate);
          // An absent sdp_mid or sdp_mline_index is written as null, not left out. Both tests ask
          // whether the optional is set, not what it holds, so index 0 is written as 0.
          if (m.sdp_mid) {
            text_member(out, "sdp_mid", *m.sdp_mid);
          } else {
            out += ",\"sdp_mid\":null";
          }
          out += ",\"sdp_mline_index\":";
          out += m.sdp_mline_index ? std::to_string(*m.sdp_mline_index) : "null";
        } else {
          out += "{\"type\":\"other\"";
        }
      },
      p.value);
  out += '}';
}

Result<Json, std::string> parse_object(std::string_view text) {
  LUMAPHORE_TRY(Json doc, json::parse_strict(text));
  if (!doc.is_object()) return Err{std::string("not an object")};
  return doc;
}

// A null v means the member is missing and gets the same error as a value that is no object. An
// unknown type text is no error: it gives Other without its contents, so a reader can skip that
// payload while the envelope around it still parses.
Result<CloudRelayPayload, std::string> read_payload(const Json* v) {
  if (v == nullptr || !v->is_object()) return Err{std::string("payload is not an object")};
  auto type = json::required_string(json::member(*v, "type"));
  if (!type) return Err{std::string("payload without text \"type\"")};
  if (*type == "offer" || *type == "answer") {
    auto sdp = json::required_string(json::member(*v, "sdp"));
    if (!sdp) return Err{std::string("payload without text \"sdp\"")};
    if (*type == "offer") return CloudRelayPayload{CloudRelayPayload::Offer{std::move(*sdp)}};
    return CloudRelayPayload{CloudRelayPayload::Answer{std::move(*sdp)}};
  }
  if (*type == "ice") {
    auto candidate = json::required_string(json::member(*v, "candidate"));
    // One flag collects the outcome of all three fields. It has to start from the candidate,
    // because the return below dereferences candidate once ok has been checked.
    bool ok = candidate.has_value();
    auto mid = json::optional_string(json::member(*v, "sdp_mid"), ok);
    auto line = json::optional_u16(json::member(*v, "sdp_mline_index"), ok);
    if (!ok) return Err{std::string("missing or mistyped field in \"ice\" payload")};
    return CloudRelayPayload{CloudRelayPayload::Ice{std::move(*candidate), std::move(mid), line}};
  }
  return CloudRelayPayload{CloudRelayPayload::Other{}};
}

// A missing member, a value that is no text and a text that is no UUID end in the same error; the
// argument what only names the field in it.
Result<Uuid, std::string> read_uuid(const Json* v, std::string_view what) {
  auto text = json::required_string(v);
  std::optional<Uuid> id;
  if (text) id = Uuid::parse(*text);
  if (!id) return Err{fmt::format("\"{}\" is not a UUID", what)};
  return *id;
}

}  // namespace

std::string to_json(const CloudRelayPayload& payload) {
  std::string out;
  out.reserve(128);
  write_payload(out, payload);
  return out;
}

std::string to_json(const CloudClientMessage& message) {
  std::string out;
  out.reserve(128);
  if (const auto* r = std::get_if<CloudClientMessage::Register>(&message.value)) {
    out += "{\"type\":\"register\",\"device_id\":\"";
    out += r->device_id.to_string();
    out += "\"}";
  } else {
    // std::get throws if the message is neither Register nor Relay, so a third alternative needs
    // its own branch before this one.
    const auto& relay = std::get<CloudClientMessage::Relay>(message.value);
    out += "{\"type\":\"relay\",\"to_device_id\":\"";
    out += relay.to_device_id.to_string();
    out += "\",\"payload\":";
    write_payload(out, relay.payload);
    out += '}';
  }
  return out;
}

std::string to_json(const CloudServerMessage& message) {
  std::string out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CloudServerMessage::Registered>) {
          out = "{\"type\":\"registered\"}";
        } else if constexpr (std::is_same_v<T, CloudServerMessage::Relayed>) {
          out = "{\"type\":\"relayed\"}";
        } else {
          // The last branch reads m.message, so a new alternative without such a member fails to
          // compile here.
          out = "{\"type\":\"error\"";
          text_member(out, "message", m.message);
          out += '}';
        }
      },
      message.value);
  return out;
}

// The payload sits under "message" here but under "payload" in a relay request;
// parse_signal_envelope reads it back from the same key.
std::string to_json(const SignalEnvelope& envelope) {
  std::string out = "{\"from_device_id\":\"";
  out += envelope.from_device_id.to_string();
  out += "\",\"message\":";
  write_payload(out, envelope.message);
  out += '}';
  return out;
}

Result<CloudServerMessage, std::string> parse_cloud_server_message(std::string_view text) {
  LUMAPHORE_TRY(Json doc, parse_object(text));
  auto type = json::required_string(json::member(doc, "type"));
  if (!type) return Err{std::string("missing text \"type\"")};
  if (*type == "registered") return CloudServerMessage{CloudServerMessage::Registered{}};
  if (*type == "relayed") return CloudServerMessage{CloudServerMessage::Relayed{}};
  if (*type == "error") {
    auto message = json::required_string(json::member(doc, "message"));
    if (!message) return Err{std::string("error reply without text \"message\"")};
    return CloudServerMessage{CloudServerMessage::Error{std::move(*message)}};
  }
  // Unlike an unknown payload type, an unknown reply type is an error. open_signal and pump_reader
  // skip the frame when they get it.
  return Err{std::string("unknown reply \"type\"")};
}

Result<SignalEnvelope, std::string> parse_signal_envelope(std::string_view text) {
  LUMAPHORE_TRY(Json doc, parse_object(text));
  LUMAPHORE_TRY(Uuid from, read_uuid(json::member(doc, "from_device_id"), "from_device_id"));
  LUMAPHORE_TRY(CloudRelayPayload payload, read_payload(json::member(doc, "message")));
  return SignalEnvelope{from, std::move(payload)};
}

Result<CloudClientMessage, std::string> parse_cloud_client_message(std::string_view text) {
  LUMAPHORE_TRY(Json doc, parse_object(text));
  auto type = json::required_string(json::member(doc, "type"));
  if (!type) return Err{std::string("missing text \"type\"")};
  if (*type == "register") {
    LUMAPHORE_TRY(Uuid id, read_uuid(json::member(doc, "device_id"), "device_id"));
    return CloudClientMessage{CloudClientMessage::Register{id}};
  }
  if (*type == "relay") {
    LUMAPHORE_TRY(Uuid to, read_uuid(json::member(doc, "to_device_id"), "to_device_id"));
    LUMAPHORE_TRY(CloudRelayPayload payload, read_payload(json::member(doc, "payload")));
    return CloudClientMessage{CloudClientMessage::Relay{to, std::move(payload)}};
  }
  return Err{std::string("unknown client \"type\"")};
}

// Kinds of message other than these three give nullopt, which pump_writer takes as nothing to
// send.
std::optional<CloudRelayPayload> to_relay(const SignalingMessage& message) {
  if (const auto* o = message.get_if<SignalingMessage::Offer>())
    return CloudRelayPayload{CloudRelayPayload::Offer{o->sdp}};
  if (const auto* a = message.get_if<SignalingMessage::Answer>())
    return CloudRelayPayload{CloudRelayPayload::Answer{a->sdp}};
  if (const auto* c = message.get_if<SignalingMessage::Candidate>())
    return CloudRelayPayload{CloudRelayPayload::Ice{c->candidate, c->sdp_mid, c->sdp_mline_index}};
  return std::nullopt;
}

// The relay format carries no more than the sdp of an offer or answer, so their second field is
// always left unset here.
std::optional<SignalingMessage> from_relay(const CloudRelayPayload& payload) {
  if (const auto* o = std::get_if<CloudRelayPayload::Offer>(&payload.value))
    return SignalingMessage(SignalingMessage::Offer{o->sdp, std::nullopt});
  if (const auto* a = std::get_if<CloudRelayPayload::Answer>(&payload.value))
    return SignalingMessage(SignalingMessage::Answer{a->sdp, std::nullopt});
  if (const auto* i = std::get_if<CloudRelayPayload::Ice>(&payload.value))
    return SignalingMessage(SignalingMessage::Candidate{i->candidate, i->sdp_mid, i->sdp_mline_index});
  return std::nullopt;
}

}  // namespace lumaphore::network
