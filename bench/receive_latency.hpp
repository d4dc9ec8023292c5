#pragma once

// Per-frame receive latency of the media session: one recorded H.264 RTP
// stream, frame by frame, through our receive loop (packet queue, loop
// wake-up, receiver, FrameSink), from the last packet of a frame handed over
// to the access unit coming out. Shared by the benchmarks that print it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lumaphore/network/media.hpp"
#include "rtp_recording.hpp"

namespace lumaphore::bench {

// 300 frames of a moving 1280x720 test picture, recorded once per process.
inline const std::vector<webrtc::RtpPacket>& receive_stream() {
  static const std::vector<webrtc::RtpPacket> packets = [] {
    std::vector<webrtc::RtpPacket> out;
    for (const auto& p : record_h264_rtp(300, 1280, 720)) out.push_back(*webrtc::parse_rtp(p));
    return out;
  }();
  return packets;
}

// The packets of each frame, up to and including its marker packet.
inline std::vector<std::pair<std::size_t, std::size_t>> receive_frames() {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0;
  const auto& stream = receive_stream();
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (stream[i].marker) {
      out.emplace_back(begin, i + 1);
      begin = i + 1;
    }
  }
  return out;
}

// Records when access units come out; a frame's latency ends at the first
// unit after its last packet went in.
struct Arrivals {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Clock::time_point> at;
  void arrived() {
    {
      std::lock_guard lock(mutex);
      at.push_back(Clock::now());
    }
    cv.notify_one();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return at.size();
  }
  // The first arrival after the first `seen`, or none after a second.
  std::optional<Clock::time_point> wait_after(std::size_t seen) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return at.size() > seen; })) return std::nullopt;
    return at[seen];
  }
};

// Ours: the packet queue the connection fills, the receive loop on its own
// thread, the FrameSink. Microseconds per frame; fewer than the frames when
// an access unit did not come out.
inline std::vector<double> receive_latencies_us() {
  using Clock = Arrivals::Clock;
  boost::asio::io_context io;
  auto [tx, rx] = network::async::channel<webrtc::RtpPacket>();
  Arrivals arrivals;
  boost::asio::co_spawn(
      io,
      network::read_h264_track(network::VideoTrack{std::move(rx)}, [&](network::ByteSpan) { arrivals.arrived(); },
                               std::weak_ptr<webrtc::PeerConnection>{}),
      boost::asio::detached);
  std::thread loop([&] { io.run(); });
  std::vector<double> out;
  const auto& stream = receive_stream();
  for (const auto& [begin, end] : receive_frames()) {
    const std::size_t seen = arrivals.count();
    Clock::time_point last_in;
    for (std::size_t i = begin; i < end; ++i) {
      last_in = Clock::now();
      tx.send(stream[i]);
    }
    auto at = arrivals.wait_after(seen);
    if (!at) break;
    out.push_back(std::chrono::duration<double, std::micro>(*at - last_in).count());
  }
  tx.reset();
  loop.join();
  return out;
}

// The sample at the index p (n - 1), rounded down; 0 without samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace lumaphore::bench
