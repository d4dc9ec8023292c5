#pragma once

// Opens a web address in the user's default browser.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumaphore::platform::url_opener {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Answers whether the browser was asked to open `url` (not whether the
  // page loaded). The caller has checked the address; it is passed to the
  // opener as one argument, never through a shell.
  virtual bool open(const std::string& url) = 0;
};

// Linux: `xdg-open URL` started detached when xdg-open is on the path (it
// honours the desktop's default browser and $BROWSER), else Qt's desktop
// services. Needs a Qt application.
std::unique_ptr<UrlOpener> make_desktop_url_opener();

// Records what it was asked; answers `answer`.
class FakeUrlOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return answer_;
  }
  void set_answer(bool answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  bool answer_ = true;
};

}  // namespace lumaphore::platform::url_opener
