#pragma once

// Named channels between the user interface and the shell, in one process.
//
// The messenger carries byte messages: a send reaches the handler registered
// under the channel's name on the event loop (after the current event, in the
// order of the sends), and the handler answers once with bytes or with no
// answer. A channel without a handler, and a handler that drops its reply
// without answering, answer nothing.
//
// A method channel speaks method calls over a messenger: a call is a method
// name and an argument value; its answer is a value, an error (code, message,
// details) or "not implemented", which is also what an empty answer means.
//
// Everything runs on the user interface's thread: a handler whose work ends on
// another thread answers through Scheduler::post.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lumaphore/base/result.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/scheduler.hpp"
#include "lumaphore/toolkit/value.hpp"

namespace lumaphore::toolkit {

// Answers one message. Copies share the one answer: the first call wins,
// later calls do nothing, and if every copy goes away unanswered the sender
// gets no answer.
class BinaryReply {
 public:
  explicit BinaryReply(std::function<void(std::optional<Bytes>)> deliver);
  void operator()(std::optional<Bytes> answer) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using BinaryHandler = std::function<void(Bytes message, BinaryReply reply)>;

class Messenger {
 public:
  explicit Messenger(Scheduler& scheduler);
  ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Sends `message` on `channel`; `on_answer` gets the answer (nullopt for
  // none) on the event loop.
  void send(const std::string& channel, Bytes message, std::function<void(std::optional<Bytes>)> on_answer);
  // Sets the handler of `channel`; an empty handler removes it.
  void set_handler(const std::string& channel, BinaryHandler handler);
  bool has_handler(const std::string& channel) const;

 private:
  Scheduler& scheduler_;
  std::map<std::string, std::shared_ptr<BinaryHandler>> handlers_;
  std::shared_ptr<bool> alive_;
};

inline constexpr const char* kNotImplementedCode = "not_implemented";

struct MethodError {
  std::string code;
  std::optional<std::string> message;
  Value details;

  static MethodError not_implemented() { return {kNotImplementedCode, std::nullopt, {}}; }
  bool is_not_implemented() const { return code == kNotImplementedCode; }
  bool operator==(const MethodError&) const = default;
};

struct MethodCall {
  std::string method;
  Value arguments;
};

using MethodResponse = Result<Value, MethodError>;

// Answers one method call, once; an unanswered result answers "not implemented".
class MethodResult {
 public:
  explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}
  void success(Value value = {}) const;
  void error(std::string code, std::optional<std::string> message = std::nullopt, Value details = {}) const;
  void not_implemented() const;
  bool answered() const { return reply_.answered(); }

 private:
  BinaryReply reply_;
};

// The call and answer envelopes, public for tests and for handlers written
// directly on the messenger.
Bytes encode_method_call(const MethodCall& call);
Result<MethodCall, CodecError> decode_method_call(std::span<const std::uint8_t> bytes);
Bytes encode_success(const Value& value);
Bytes encode_error(const MethodError& error);
// An empty or missing answer decodes to "not implemented".
MethodResponse decode_response(const std::optional<Bytes>& answer);

class MethodChannel {
 public:
  using Handler = std::function<void(const MethodCall& call, MethodResult result)>;

  MethodChannel(Messenger& messenger, std::string name) : messenger_(messenger), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  Future<MethodResponse> invoke(std::string method, Value arguments = {});
  // Sets the handler of calls on this channel; an empty handler removes it.
  void set_handler(Handler handler);

 private:
  Messenger& messenger_;
  std::string name_;
};

}  // namespace lumaphore::toolkit
