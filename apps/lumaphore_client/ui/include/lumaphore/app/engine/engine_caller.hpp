#pragma once

// The one pattern of every bound call: write the arguments in wire order
// into an engine buffer, dispatch by id, decode the envelope. Sync calls
// answer at once; async calls open a single-use reply port first and
// complete on the event loop; stream calls open the sink's port, register it
// and return the stream at once.

#include <cstring>
#include <memory>
#include <utility>

#include "lumaphore/app/engine/codec.hpp"
#include "lumaphore/app/engine/ports.hpp"
#include "lumaphore/app/engine/wire.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/stream.hpp"

namespace lumaphore::app::engine {

class EngineCaller {
 public:
  EngineCaller(EngineLibWire wire, PortRegistry& ports) : wire_(wire), ports_(ports) {}

  const EngineLibWire& wire() const { return wire_; }

 protected:
  template <std::int32_t Id, class... P>
  EngineResult<Ok<Id>> call_sync(const P&... params) {
    using F = boundary::Function<Id>;
    static_assert(F::info.mode == boundary::CallMode::SYNC);
    const auto args = encode<Id>(params...);
    auto [ptr, len] = to_engine(args);
    const LumaphoreBuffer answer = wire_.dispatch_sync(Id, ptr, len, len);
    const auto size = answer.len > 0 ? static_cast<std::size_t>(answer.len) : 0;
    auto result = decode_envelope<Ok<Id>, typename F::Error>(std::span<const std::uint8_t>(answer.ptr, size));
    wire_.free_sync_result(answer.ptr, answer.len);
    return result;
  }

  template <std::int32_t Id, class... P>
  toolkit::Future<EngineResult<Ok<Id>>> call_async(const P&... params) {
    using F = boundary::Function<Id>;
    static_assert(F::info.mode != boundary::CallMode::SYNC);
    auto promise = std::make_shared<toolkit::Promise<EngineResult<Ok<Id>>>>();
    auto future = promise->future();
    dispatch_async(Id, encode<Id>(params...), [promise](std::span<const std::uint8_t> envelope) {
      promise->complete(decode_envelope<Ok<Id>, typename F::Error>(envelope));
    });
    return future;
  }

  template <std::int32_t Id>
  toolkit::Stream<StreamItem<Id>> call_stream() {
    using Item = StreamItem<Id>;
    struct Sink {
      toolkit::StreamController<Item> controller;
      std::int64_t port = 0;
    };
    auto sink = std::make_shared<Sink>();
    PortRegistry* ports = &ports_;
    // Each envelope on the sink's port: 0 an item, 1 the error (the end),
    // 2 the end. Anything unreadable ends the stream with the reason.
    sink->port = ports_.open([sink, ports](std::span<const std::uint8_t> envelope) {
      const auto end = [&](std::optional<std::string> error) {
        ports->close(sink->port);
        if (error) {
          sink->controller.add_error(*error);
        } else {
          sink->controller.close();
        }
      };
      const std::uint8_t action = envelope.empty() ? 0xFF : envelope[0];
      if (action == LUMAPHORE_ACTION_SUCCESS) {
        auto item = decode_value<Item>(envelope.subspan(1));
        if (item.ok()) {
          sink->controller.add(item.value());
        } else {
          end("engine answer not readable: " + item.error());
        }
      } else if (action == LUMAPHORE_ACTION_CLOSE_STREAM) {
        end(std::nullopt);
      } else {
        auto r = decode_envelope<boundary::none, boundary::text>(envelope);
        end(r.ok() ? std::string("unexpected stream answer") : to_string(r.error()));
      }
    });
    auto stream = sink->controller.stream();
    ArgWriter w;
    w.write_port(sink->port);
    // The registration answers nothing on success; a failed registration
    // ends the stream with its reason.
    dispatch_async(Id, std::move(w).bytes(), [sink, ports](std::span<const std::uint8_t> envelope) {
      auto r = decode_envelope<void, boundary::none>(envelope);
      if (!r.ok()) {
        ports->close(sink->port);
        sink->controller.add_error(to_string(r.error()));
      }
    });
    return stream;
  }

 private:
  template <std::int32_t Id, class... P>
  static Bytes encode(const P&... params) {
    static_assert(sizeof...(P) == std::tuple_size_v<typename boundary::Function<Id>::Args>,
                  "every argument of the row, in wire order");
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_assert((std::is_same_v<P, Arg<Id, I>> && ...), "argument types of the row");
    }(std::index_sequence_for<P...>{});
    ArgWriter w;
    (w.write(params), ...);
    return std::move(w).bytes();
  }

  // Copies the argument bytes into a buffer of the engine, which owns it
  // from the dispatch on.
  std::pair<std::uint8_t*, std::int32_t> to_engine(const Bytes& args) {
    const auto len = static_cast<std::int32_t>(args.size());
    LumaphoreBuffer buffer = wire_.buffer_new(0);
    if (len > 0) buffer = wire_.buffer_resize(buffer.ptr, buffer.len, len);
    if (len > 0 && buffer.ptr != nullptr) std::memcpy(buffer.ptr, args.data(), args.size());
    return {buffer.ptr, buffer.len};
  }

  void dispatch_async(std::int32_t id, const Bytes& args, std::function<void(std::span<const std::uint8_t>)> on_answer) {
    auto port = std::make_shared<std::int64_t>(0);
    PortRegistry* ports = &ports_;
    // The reply port is single-use: it closes on its one answer.
    *port = ports_.open([port, ports, on_answer = std::move(on_answer)](std::span<const std::uint8_t> envelope) {
      ports->close(*port);
      on_answer(envelope);
    });
    auto [ptr, len] = to_engine(args);
    wire_.dispatch_async(id, *port, ptr, len, len);
  }

  EngineLibWire wire_;
  PortRegistry& ports_;
};

}  // namespace lumaphore::app::engine
