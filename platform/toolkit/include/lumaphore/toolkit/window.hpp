#pragma once

// The application window as the user interface manages it: size, centring,
// background, title, showing, and full screen with its enter and leave events.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaphore/base/result.hpp"
#include "lumaphore/toolkit/future.hpp"
#include "lumaphore/toolkit/observable.hpp"

class QWidget;

namespace lumaphore::toolkit {

enum class WindowEvent { enter_full_screen, leave_full_screen };

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

class WindowManager {
 public:
  virtual ~WindowManager();

  // Leaves full screen, un-maximises and restores the window, so the next
  // size applies to a normal window.
  virtual void restore_normal() = 0;
  virtual void set_size(WindowSize size) = 0;
  virtual WindowSize size() const = 0;
  // Centres the window on the screen that holds the mouse pointer, else the
  // main screen.
  virtual void center() = 0;
  virtual void set_background_color(std::uint32_t argb) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void show_and_focus() = 0;
  // Runs `callback` once the window is ready to be set up and shown.
  virtual void when_ready_to_show(std::function<void()> callback) = 0;

  // Enters or leaves full screen; the future tells when that is done, or why it failed.
  virtual Future<Result<void, std::string>> set_full_screen(bool full_screen) = 0;
  virtual bool is_full_screen() const = 0;

  // Hears the window's own full-screen changes, also those made by the system.
  [[nodiscard]] Subscription listen(std::function<void(WindowEvent)> listener) {
    return events_.connect(std::move(listener));
  }

 protected:
  void announce(WindowEvent event) { events_(event); }

 private:
  Signal<WindowEvent> events_;
};

// The window manager of a Qt top-level widget.
std::unique_ptr<WindowManager> make_qt_window_manager(QWidget* window);

// Records what it was asked; full-screen requests succeed (and emit their
// event) unless a failure is scripted.
class FakeWindowManager : public WindowManager {
 public:
  void restore_normal() override { record("restore_normal"); }
  void set_size(WindowSize s) override {
    record("set_size");
    size_ = s;
  }
  WindowSize size() const override { return size_; }
  void center() override { record("center"); }
  void set_background_color(std::uint32_t argb) override {
    record("set_background_color");
    background = argb;
  }
  void set_title(const std::string& t) override {
    record("set_title");
    title = t;
  }
  void show_and_focus() override {
    record("show_and_focus");
    shown = true;
  }
  void when_ready_to_show(std::function<void()> callback) override;
  Future<Result<void, std::string>> set_full_screen(bool full_screen) override;
  bool is_full_screen() const override { return full_screen_; }

  // Adds `what` to the calls.
  void record(const char* what);

  // What the system does when the user leaves or enters full screen by its controls.
  void simulate_system_full_screen(bool full_screen);
  // Runs the callbacks waiting for the window to be ready.
  void make_ready();

  std::vector<std::string> calls;
  std::vector<bool> full_screen_requests;
  std::optional<std::string> full_screen_failure;
  std::optional<std::uint32_t> background;
  std::string title;
  bool shown = false;
  bool ready = false;

 private:
  WindowSize size_;
  bool full_screen_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace lumaphore::toolkit
