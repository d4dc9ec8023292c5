#pragma once

// The pieces the settings cards are made of: a card, a tappable list row,
// a segmented selector and a switch.

#include <QAbstractButton>
#include <QIcon>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <vector>

class QHBoxLayout;

namespace lumaphore::app::settings {

// A card of the theme around `content`.
QWidget* card(QWidget* content);

// A row: leading icon, title and optional subtitle, optional trailing widget.
class ListTile : public QAbstractButton {
 public:
  ListTile(const QIcon& leading, const QString& title, const QString& subtitle = {}, QWidget* trailing = nullptr,
           QWidget* parent = nullptr);
  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  void setTrailing(QWidget* trailing);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QLabel* title_;
  QLabel* subtitle_ = nullptr;
  QHBoxLayout* row_;
  QWidget* trailing_ = nullptr;
  bool hovered_ = false;
};

// One segment of a segmented selector: its label on one line, cut with an
// ellipsis; filled when selected.
class Segment : public QAbstractButton {
 public:
  Segment(const QString& text, bool first, bool last, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The label as drawn at the current width.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool first_;
  bool last_;
};

// A row of segments of which one is selected; choosing one calls `onChoose`
// with its index (the owner then selects it).
class SegmentedSelector : public QWidget {
 public:
  SegmentedSelector(const std::vector<QString>& labels, const std::vector<QString>& keys,
                    std::function<void(int)> onChoose, QWidget* parent = nullptr);
  void select(int index);
  int selected() const { return selected_; }
  Segment* segment(int index) const { return segments_.at(static_cast<std::size_t>(index)); }

 private:
  std::vector<Segment*> segments_;
  int selected_ = -1;
};

// An on/off switch.
class Switch : public QAbstractButton {
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {52, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace lumaphore::app::settings
