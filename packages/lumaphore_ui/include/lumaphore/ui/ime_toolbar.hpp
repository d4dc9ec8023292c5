#pragma once

// The viewer toolbar's input-method control: the host's layout glyph, the
// label "한/영" and a state badge. A tap toggles the host's input method; a
// long press opens the layout picker sheet.

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "lumaphore/toolkit/overlay.hpp"

class QLabel;
class QTimer;

namespace lumaphore::ui {

// "한" for "korean", "あ" for "japanese", "A" otherwise.
QString imeGlyph(const QString& layout);

class ImeStateBadge : public QWidget {
 public:
  explicit ImeStateBadge(const QString& activeLayout, QWidget* parent = nullptr);
  void setActiveLayout(const QString& layout);
  QColor fillColor() const;
  QSize sizeHint() const override { return {10, 10}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString layout_;
};

class ImeToolbar : public QWidget {
 public:
  static constexpr int kLongPressMs = 500;

  ImeToolbar(const QString& activeLayout, std::function<void()> onToggleIme,
             std::function<void(const QString&)> onSetLayout, QWidget* parent = nullptr);

  void setActiveLayout(const QString& layout);
  QString activeLayout() const { return layout_; }
  QColor borderColor() const;
  QLabel* glyph() const { return glyph_; }
  ImeStateBadge* badge() const { return badge_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {44, 44}; }

  // Opens the picker (what a long press does); its future holds the choice.
  toolkit::Overlay<QString> showLayoutPicker();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString layout_;
  std::function<void()> on_toggle_;
  std::function<void(const QString&)> on_set_layout_;
  QLabel* glyph_;
  ImeStateBadge* badge_;
  QTimer* long_press_;
  bool long_pressed_ = false;
};

}  // namespace lumaphore::ui
