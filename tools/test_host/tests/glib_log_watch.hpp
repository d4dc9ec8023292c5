#pragma once

// Counts the warnings and criticals that GLib, and the libraries logging
// through it (GStreamer, its plug-ins, the ICE library), write in this
// process, so that a test fails on one instead of letting it scroll by in
// the output: a critical is an assertion of the library that failed, and
// the call it guarded did not happen. Every message still goes to the
// standard output as before.
//
// Installed once per process, before the first test; GLib allows only one
// writer.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace lumaphore::test {

class GlibLogWatch {
 public:
  // Messages kept for the report; the count goes on past them.
  static constexpr std::size_t kMaxKept = 16;

  static GlibLogWatch& instance() {
    static GlibLogWatch* const watch = [] {
      auto* w = new GlibLogWatch;  // lives as long as the process logs
      g_log_set_writer_func(&GlibLogWatch::write, w, nullptr);
      return w;
    }();
    return *watch;
  }

  // Warnings and criticals written so far.
  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // The kept messages from the `from`th on, one a line.
  std::string since(std::uint64_t from) const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = static_cast<std::size_t>(from); i < kept_.size(); ++i) out += kept_[i] + "\n";
    if (count_ > kept_.size()) out += "(and " + std::to_string(count_ - kept_.size()) + " more)\n";
    return out;
  }

 private:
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
    std::lock_guard lock(mutex_);
    ++count_;
    if (kept_.size() < kMaxKept) {
      kept_.push_back((domain.empty() ? std::string("(no domain)") : domain) +
                      ((level & G_LOG_LEVEL_CRITICAL) != 0 ? " critical: " : " warning: ") + message);
    }
  }

  GlibLogWatch() = default;

  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::vector<std::string> kept_;
};

// Installed before main runs the tests.
inline GlibLogWatch& glib_log_watch = GlibLogWatch::instance();

}  // namespace lumaphore::test
