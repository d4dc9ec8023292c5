#pragma once

// StreamSink<T>: the engine's shared handle to one user-interface port that
// listens for a stream of T. Copies refer to one port; add() posts action 0
// and the encoded item; when the last copy is dropped the port receives the
// close envelope (action 2). Any thread may add; posting never blocks and
// never re-enters the engine, so it is safe under the owner's lock.

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/codec.hpp"
#include "bridge/post.hpp"

namespace lumaphore::engine::bridge {

// The one underlying sink; closes its port when destroyed.
class SinkPort {
 public:
  explicit SinkPort(std::int64_t port) noexcept : port_(port) {}
  SinkPort(const SinkPort&) = delete;
  SinkPort& operator=(const SinkPort&) = delete;
  ~SinkPort() { post_action(port_, boundary::Action::CloseStream); }
  std::int64_t port() const noexcept { return port_; }

 private:
  std::int64_t port_;
};

template <class T>
class StreamSink {
 public:
  using item_type = T;
  explicit StreamSink(std::int64_t port) : port_(std::make_shared<SinkPort>(port)) {}

  // Posts one item; whether the runtime took it.
  bool add(const T& item) const {
    try {
      Writer w(boundary::Action::Success);
      encode(w, item);
      return post_envelope(port_->port(), std::move(w));
    } catch (...) {
      return false;
    }
  }
  std::int64_t port() const noexcept { return port_->port(); }
  // Whether two handles refer to one sink.
  bool same_sink(const StreamSink& other) const noexcept { return port_ == other.port_; }

 private:
  std::shared_ptr<SinkPort> port_;
};

template <class T>
struct Decode<StreamSink<T>> {
  static StreamSink<T> read(Reader& r) {
    const auto text = decode<std::string>(r);
    const auto port = parse_port_text(text);
    if (!port) panic("invalid stream sink: \"" + text + "\" is not a 64-bit decimal port number");
    return StreamSink<T>(*port);
  }
};

}  // namespace lumaphore::engine::bridge
