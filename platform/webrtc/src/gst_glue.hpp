#pragma once

// What the webrtcbin connection shares with the sending test peer built on
// it: GLib glue for callbacks that hold shared state, and the connection's
// entry for a sending pipeline.

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <spdlog/logger.h>

#include "lumaphore/webrtc/peer_connection.hpp"

namespace lumaphore::webrtc::gst {

spdlog::logger& log();

// ---- GLib glue --------------------------------------------------------------------
// Callbacks' user data is a heap copy of a shared pointer, released by GLib.

template <class T>
gpointer hold(std::shared_ptr<T> p) {
  return new std::shared_ptr<T>(std::move(p));
}
template <class T>
void release_closure(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<T>*>(data);
}
template <class T>
void release_notify(gpointer data) {
  delete static_cast<std::shared_ptr<T>*>(data);
}
template <class T>
T& held(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}
template <class T>
gulong connect(gpointer instance, const char* signal, GCallback callback, std::shared_ptr<T> data) {
  return g_signal_connect_data(instance, signal, callback, hold(std::move(data)), release_closure<T>,
                               static_cast<GConnectFlags>(0));
}

// The message of `error` (freed), else `fallback`.
std::string error_text(GError* error, std::string_view fallback);

// A sending peer's pipeline and its own hooks into it.
struct SendingPipeline {
  // A pipeline with a webrtcbin named "webrtc"; the connection takes it over.
  GstElement* pipeline = nullptr;
  // Every element of the pipeline as it appears (the stack's threads).
  std::function<void(std::string_view factory, GstElement* element)> on_element;
  // Once, before the pipeline plays.
  std::function<void(GstElement* pipeline)> before_play;
};

// The connection as the sending side uses it.
class SendingConnection : public PeerConnection {
 public:
  virtual std::shared_ptr<DataChannel> create_data_channel(const std::string& label, DataChannelInit init) = 0;
  virtual void create_offer(std::function<void(Result<std::string, Error>)> done) = 0;
  virtual void set_local_offer(std::string sdp, std::function<void(Result<void, Error>)> done) = 0;
  virtual void set_remote_answer(std::string sdp, std::function<void(Result<void, Error>)> done) = 0;
  // The element of that name in the pipeline (a new reference), or nullptr
  // once closed.
  virtual GstElement* find_element(const char* name) const = 0;
};

// A connection around `sending` (the stack prepared by the caller).
Result<std::shared_ptr<SendingConnection>, Error> create_sending_connection(boost::asio::any_io_executor executor,
                                                                           const PeerConnectionConfig& config,
                                                                           SendingPipeline sending);

}  // namespace lumaphore::webrtc::gst
