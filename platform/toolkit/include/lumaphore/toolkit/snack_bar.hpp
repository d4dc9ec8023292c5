#pragma once

// Short notices floating at the bottom of a window. One is shown at a time:
// a new notice replaces the one shown.

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>

#include "lumaphore/toolkit/scheduler.hpp"

class QLabel;
class QWidget;

namespace lumaphore::toolkit {

inline constexpr Duration kSnackBarDuration = std::chrono::seconds(4);

class SnackBars : public QObject {
 public:
  // Notices over `window` (a top-level widget), timed by `scheduler`.
  SnackBars(QWidget* window, Scheduler& scheduler);
  ~SnackBars() override;

  // The notices of the window that holds `widget`, or null when it has none.
  static SnackBars* of(QWidget* widget);

  void show(const QString& text, Duration duration = kSnackBarDuration);
  void hide();
  // The notice shown now, or null.
  QLabel* current() const;
  QString current_text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  QWidget* window_;
  Scheduler& scheduler_;
  QPointer<QLabel> label_;
  Timer timer_;
};

}  // namespace lumaphore::toolkit
