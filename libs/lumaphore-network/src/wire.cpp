#include "lumaphore/network/wire.hpp"

namespace lumaphore::network::wire {

std::string WireError::to_string() const {
  struct Visitor {
    std::string operator()(const Encode& e) const { return fmt::format("compact encoding failed: {}", e.failure); }
    std::string operator()(const Decode& e) const {
      return fmt::format("compact decoding failed: {}", protocol::describe(e.failure));
    }
    std::string operator()(const Short&) const { return "frame shorter than 4-byte length prefix"; }
    std::string operator()(const Incomplete& e) const {
      return fmt::format("incomplete frame: need {} payload bytes, got {}", e.need, e.got);
    }
    std::string operator()(const TooLarge& e) const { return fmt::format("payload exceeds max frame size: {}", e.size); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace lumaphore::network::wire
