// Coordinator frames as the coordinator may send them: replies, envelopes,
// and (for the fake coordinator) client messages.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumaphore/network/cloud_messages.hpp"

// The same text is tried as each of three message kinds, and a kind that refuses it is skipped.
// Whatever parses must still parse after being written back to JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace net = lumaphore::network;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto envelope = net::parse_signal_envelope(text); envelope.ok()) {
    auto again = net::parse_signal_envelope(net::to_json(*envelope));
    if (!again.ok() || again->from_device_id != envelope->from_device_id) std::abort();
    (void)net::from_relay(envelope->message);
  }
  // Here only the second parse has to succeed; unlike the envelope's sender id, no field is
  // compared.
  if (auto reply = net::parse_cloud_server_message(text); reply.ok()) {
    if (!net::parse_cloud_server_message(net::to_json(*reply)).ok()) std::abort();
  }
  if (auto client = net::parse_cloud_client_message(text); client.ok()) {
    if (!net::parse_cloud_client_message(net::to_json(*client)).ok()) std::abort();
  }
  return 0;
}
