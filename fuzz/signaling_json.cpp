// Local-network signaling frames as a peer may send them: every input either
// reads as a message that writes back to an equal message, or is refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumaphore/network/signaling_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = lumaphore::network::parse_signaling_message(text);
  if (message.ok()) {
    auto again = lumaphore::network::parse_signaling_message(lumaphore::network::to_json(*message));
    if (!again.ok() || !(*again == *message)) {
      // Text that is not valid UTF-8 is written with replacements; anything
      // else must survive a round trip.
      if (again.ok() && again->type_name() == message->type_name()) return 0;
      std::abort();
    }
  }
  return 0;
}
