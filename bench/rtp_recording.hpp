/*
 * Runs a test-picture pipeline to its end and returns each RTP packet, in stream order, as a
 * separate byte buffer. The buffers are shared and read-only, so several consumers can hold them
 * without copying. Each call records anew and blocks until the stream ends, so a caller that wants
 * identical packets throughout must keep the result.
 */
#pragma once

// A recording of H.264 RTP packets made once per run with GStreamer (test
// picture → x264 → RTP payloader), so that benchmarks feed every
// depacketizer exactly the same packets.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace lumaphore::bench {

using Packet = std::shared_ptr<const std::vector<std::uint8_t>>;

inline std::vector<Packet> record_h264_rtp(int frames, int width, int height) {
  gst_init(nullptr, nullptr);
  const std::string launch =
      "videotestsrc pattern=smpte horizontal-speed=8 num-buffers=" + std::to_string(frames) + " ! video/x-raw,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) +
      ",framerate=30/1 ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=60 "
      "bitrate=6000 ! video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 mtu=1200 config-interval=-1 "
      "aggregate-mode=zero-latency ! appsink name=sink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (pipeline == nullptr) throw std::runtime_error("recording pipeline");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<Packet> packets;
  // The pull blocks until a packet is ready. num-buffers ends the source after the requested
  // frames, and at end of stream the pull returns null, which ends the loop.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(gst_buffer_get_size(buffer));
    // Copied out because the buffer belongs to the sample released below.
    gst_buffer_extract(buffer, 0, bytes->data(), bytes->size());
    packets.push_back(std::move(bytes));
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return packets;
}

}  // namespace lumaphore::bench
