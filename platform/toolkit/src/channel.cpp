/*
 * Carries byte messages to handlers registered by channel name, and layers method calls with typed
 * results on top. A MethodChannel encodes a call, the Messenger finds the handler in a later
 * microtask, and the answer returns through a BinaryReply and a further microtask before it is
 * decoded into the caller's future. An absent or empty answer means not implemented; otherwise the
 * first byte tells success (0) from error (1). Queued tasks check a flag shared with the messenger
 * before they use it.
 */
#include "lumaphore/toolkit/channel.hpp"

namespace lumaphore::toolkit {

// Shared by the copies of one reply. When the last copy goes without an answer, the destructor
// delivers nullopt, so the sender still hears back.
struct BinaryReply::State {
  std::function<void(std::optional<Bytes>)> deliver;
  bool answered = false;
  ~State() {
    if (!answered && deliver) deliver(std::nullopt);
  }
};

BinaryReply::BinaryReply(std::function<void(std::optional<Bytes>)> deliver)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void BinaryReply::operator()(std::optional<Bytes> answer) const {
  if (state_->answered) return;
  state_->answered = true;
  // Taken out before the call, so what the callback captured is freed when this call ends, even if
  // copies of the reply live on. `answered` is already set, so a nested answer is ignored.
  auto deliver = std::move(state_->deliver);
  state_->deliver = nullptr;
  if (deliver) deliver(std::move(answer));
}

bool BinaryReply::answered() const { return state_->answered; }

Messenger::Messenger(Scheduler& scheduler) : scheduler_(scheduler), alive_(std::make_shared<bool>(true)) {}

Messenger::~Messenger() { *alive_ = false; }

void Messenger::send(const std::string& channel, Bytes message,
                     std::function<void(std::optional<Bytes>)> on_answer) {
  auto answer = std::make_shared<std::function<void(std::optional<Bytes>)>>(std::move(on_answer));
  auto msg = std::make_shared<Bytes>(std::move(message));
  // The scheduler may run a task after the messenger is gone, when `this` dangles; the task must
  // find the flag still true before it touches a member.
  std::weak_ptr<bool> alive = alive_;
  scheduler_.microtask([this, alive, channel, msg, answer] {
    auto live = alive.lock();
    if (!live || !*live) return;
    // The answer reaches the sender on the event loop, never inside the send.
    BinaryReply reply([this, alive, answer](std::optional<Bytes> bytes) {
      auto live_now = alive.lock();
      if (!live_now || !*live_now) return;
      auto shared = std::make_shared<std::optional<Bytes>>(std::move(bytes));
      // Uses no member, so it needs no check of the flag: an answer that got this far is delivered
      // even if the messenger is destroyed in between.
      scheduler_.microtask([answer, shared] {
        if (*answer) (*answer)(std::move(*shared));
      });
    });
    // Looked up at delivery, not in send(), so a handler registered between the two still gets the
    // message.
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
      reply(std::nullopt);
      return;
    }
    auto handler = it->second;  // stays alive if the handler replaces itself
    (*handler)(std::move(*msg), reply);
  });
}

void Messenger::set_handler(const std::string& channel, BinaryHandler handler) {
  if (!handler) {
    handlers_.erase(channel);
    return;
  }
  handlers_[channel] = std::make_shared<BinaryHandler>(std::move(handler));
}

bool Messenger::has_handler(const std::string& channel) const { return handlers_.count(channel) != 0; }

// A call travels as a list of exactly two values, the method's name and its arguments;
// decode_method_call() refuses any other shape.
Bytes encode_method_call(const MethodCall& call) {
  return encode_value(Value(ValueList{Value(call.method), call.arguments}));
}

Result<MethodCall, CodecError> decode_method_call(std::span<const std::uint8_t> bytes) {
  auto value = decode_value_exact(bytes);
  if (!value) return Err(value.error());
  auto* list = value->get<ValueList>();
  if (!list || list->size() != 2 || !(*list)[0].as_text()) return Err(CodecError{"not a method call"});
  return MethodCall{*(*list)[0].as_text(), (*list)[1]};
}

// Even a null result takes two bytes, 0 for success and 0 for null, so a success is never mistaken
// for the empty answer of not_implemented().
Bytes encode_success(const Value& value) {
  Bytes out{0};
  encode_value(value, out);
  return out;
}

Bytes encode_error(const MethodError& error) {
  Bytes out{1};
  encode_value(Value(error.code), out);
  encode_value(error.message ? Value(*error.message) : Value(), out);
  encode_value(error.details, out);
  return out;
}

MethodResponse decode_response(const std::optional<Bytes>& answer) {
  if (!answer || answer->empty()) return Err(MethodError::not_implemented());
  std::span<const std::uint8_t> in(*answer);
  const std::uint8_t kind = in.front();
  in = in.subspan(1);
  if (kind == 0) {
    auto value = decode_value_exact(in);
    if (!value) return Err(MethodError{"bad_reply", value.error().message, {}});
    return std::move(value).value();
  }
  if (kind == 1) {
    // Each step reads on only if the one before succeeded, else passes its error along. If the
    // message fails to decode, `details` holds that same error, so testing `details` alone covers
    // all three.
    auto code = decode_value(in);
    auto message = code ? decode_value(in) : code;
    auto details = message ? decode_value(in) : message;
    if (!details || !in.empty() || !code->as_text() || !(message->is_null() || message->as_text()))
      return Err(MethodError{"bad_reply", "malformed error answer", {}});
    std::optional<std::string> text;
    if (message->as_text()) text = *message->as_text();
    return Err(MethodError{*code->as_text(), std::move(text), std::move(details).value()});
  }
  return Err(MethodError{"bad_reply", "unknown answer kind", {}});
}

void MethodResult::success(Value value) const { reply_(encode_success(value)); }

void MethodResult::error(std::string code, std::optional<std::string> message, Value details) const {
  reply_(encode_error(MethodError{std::move(code), std::move(message), std::move(details)}));
}

void MethodResult::not_implemented() const { reply_(Bytes{}); }

Future<MethodResponse> MethodChannel::invoke(std::string method, Value arguments) {
  auto promise = std::make_shared<Promise<MethodResponse>>();
  auto future = promise->future();
  // The callback keeps the promise alive until the answer comes. If the messenger goes before it
  // delivers the message, the promise is dropped without being completed.
  messenger_.send(name_, encode_method_call(MethodCall{std::move(method), std::move(arguments)}),
                  [promise](std::optional<Bytes> answer) { promise->complete(decode_response(answer)); });
  return future;
}

void MethodChannel::set_handler(Handler handler) {
  if (!handler) {
    messenger_.set_handler(name_, nullptr);
    return;
  }
  messenger_.set_handler(name_, [h = std::move(handler)](Bytes message, BinaryReply reply) {
    // A handler that returns without answering and keeps no copy of the reply makes the caller see
    // not implemented. A message that is no method call is answered here and never reaches the
    // handler.
    MethodResult result(reply);
    auto call = decode_method_call(message);
    if (!call) {
      result.error("bad_call", call.error().message);
      return;
    }
    h(*call, result);
  });
}

}  // namespace lumaphore::toolkit
