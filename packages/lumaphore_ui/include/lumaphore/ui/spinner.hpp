#pragma once

// An indeterminate progress indicator: a turning arc in the primary colour.
// It turns only while shown.

#include <QColor>
#include <QWidget>

class QTimer;

namespace lumaphore::ui {

class ProgressSpinner : public QWidget {
 public:
  // `diameter` in logical pixels; `stroke` the arc's width.
  explicit ProgressSpinner(int diameter = 36, qreal stroke = 4, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {diameter_, diameter_}; }
  bool spinning() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int diameter_;
  qreal stroke_;
  int angle_ = 0;
  QTimer* timer_;
};

}  // namespace lumaphore::ui
