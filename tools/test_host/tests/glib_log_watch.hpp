#pragma once

// Keeps the warnings and criticals that GLib, and the libraries logging
// through it (GStreamer, its plug-ins, the ICE library), write in this
// process, so that a test can fail on one instead of letting it scroll by
// in the output: a critical is an assertion of the library that failed, and
// the call it guarded did not happen. Every message still goes to the
// standard output as before.
//
// Installed once per process, before the first test; GLib allows only one
// writer. Each kept message carries the calls that led to it (the nearest
// exported name of each frame; the stack's libraries have no others).

#include <execinfo.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumaphore::test {

class GlibLogWatch {
 public:
  // Messages kept for the report; the counts go on past them.
  static constexpr std::size_t kMaxKept = 16;
  // Frames of the calls kept with each message.
  static constexpr int kMaxFrames = 24;

  // The log domain counted apart: GStreamer's RTP library, whose assertions
  // guard the mapping and reading of RTP and RTCP packets.
  static constexpr std::string_view kRtpDomain = "GStreamer-RTP";

  struct Counts {
    std::uint64_t all = 0;
    std::uint64_t rtp = 0;  // of kRtpDomain
  };

  static GlibLogWatch& instance() {
    static GlibLogWatch* const watch = [] {
      auto* w = new GlibLogWatch;  // lives as long as the process logs
      g_log_set_writer_func(&GlibLogWatch::write, w, nullptr);
      return w;
    }();
    return *watch;
  }

  Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  // The kept messages written after `from`, one a line.
  std::string since(const Counts& from) const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = static_cast<std::size_t>(from.all); i < kept_.size(); ++i) out += kept_[i] + "\n";
    if (counts_.all > kept_.size()) out += "(and " + std::to_string(counts_.all - kept_.size()) + " more)\n";
    return out;
  }

 private:
  GlibLogWatch() = default;

  static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer data) {
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
      static_cast<GlibLogWatch*>(data)->note(level, fields, n_fields);
    }
    return g_log_writer_default(level, fields, n_fields, nullptr);
  }

  void note(GLogLevelFlags level, const GLogField* fields, gsize n_fields) {
    std::string domain, message;
    for (gsize i = 0; i < n_fields; ++i) {
      const std::string_view key(fields[i].key);
      if (key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
      // A length of -1 marks a nul-terminated string.
      const auto* text = static_cast<const char*>(fields[i].value);
      std::string value = fields[i].length < 0 ? std::string(text != nullptr ? text : "")
                                               : std::string(text, static_cast<std::size_t>(fields[i].length));
      (key == "GLIB_DOMAIN" ? domain : message) = std::move(value);
    }
    const bool rtp = domain == kRtpDomain;
    std::string text = (domain.empty() ? std::string("(no domain)") : domain) +
                       ((level & G_LOG_LEVEL_CRITICAL) != 0 ? " critical: " : " warning: ") + message;
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    if (char** names = backtrace_symbols(frames, n)) {
      for (int i = 0; i < n; ++i) text += std::string("\n    ") + names[i];
      std::free(names);
    }
    std::lock_guard lock(mutex_);
    ++counts_.all;
    if (rtp) ++counts_.rtp;
    if (kept_.size() < kMaxKept) kept_.push_back(std::move(text));
  }

  mutable std::mutex mutex_;
  Counts counts_;
  std::vector<std::string> kept_;
};

// Installed before main runs the tests.
inline GlibLogWatch& glib_log_watch = GlibLogWatch::instance();

}  // namespace lumaphore::test
