#pragma once

// A one-shot reply: one value from one sender to one receiver. A sender
// dropped without sending makes the receive report none; a send after the
// receiver is gone reports false.
//
//   auto [reply, answer] = async::oneshot<Result<X, E>>();
//   commands.send(Command{..., std::move(reply)});
//   std::optional<Result<X, E>> r = co_await answer.recv();   // none: no answer

#include <optional>
#include <utility>

#include "lumaphore/network/async/channel.hpp"

namespace lumaphore::network::async {

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // Delivers `value`; false when the receiver is gone or a value was sent.
  bool send(T value) {
    if (!tx_.valid()) return false;
    bool sent = tx_.send(std::move(value));
    tx_.reset();
    return sent;
  }
  bool is_closed() const { return tx_.is_closed(); }

 private:
  Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The value, or none when the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> recv() { return rx_.recv(); }
  TryRecv<T> try_recv() { return rx_.try_recv(); }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace lumaphore::network::async
