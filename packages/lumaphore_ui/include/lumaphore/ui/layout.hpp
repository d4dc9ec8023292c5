#pragma once

// The page pieces every screen uses: the starry sky, the scaffold, the
// centred body column, heading, footnote, icon box and status pill.

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QList>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace lumaphore::ui {

struct Star {
  qreal x, y, radius;
};
// The stars of the sky (fractions of the area, radius in logical pixels).
const std::vector<Star>& skyStars();

// The sky gradient with its stars, the child on top.
class LumoSkyBackground : public QWidget {
 public:
  explicit LumoSkyBackground(QWidget* child = nullptr, QWidget* parent = nullptr);
  QWidget* child() const { return child_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* child_;
};

// The sky, an app bar when a title or actions are given, and the body at the
// top centre no wider than `maxWidth` (0: no limit).
class LumoScaffold : public QWidget {
 public:
  LumoScaffold(std::optional<QString> title, QList<QWidget*> actions, QWidget* body, int maxWidth = 640,
               QWidget* parent = nullptr);
  QWidget* appBar() const { return app_bar_; }
  QWidget* body() const { return body_; }

 private:
  QWidget* app_bar_ = nullptr;
  QWidget* body_;
};

// A vertically scrolling, vertically centred column no wider than 380,
// padded 28 / 8 / 28 / 24, then a gap of 24 and the footer when given.
class LumoCenteredBody : public QWidget {
 public:
  LumoCenteredBody(QList<QWidget*> children, QWidget* footer = nullptr, QWidget* parent = nullptr);
  QScrollArea* scrollArea() const { return scroll_; }
  QWidget* column() const { return column_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QScrollArea* scroll_;
  QWidget* content_;
  QWidget* column_;
};

class LumoHeading : public QWidget {
 public:
  LumoHeading(const QString& title, std::optional<QString> subtitle = std::nullopt, QWidget* parent = nullptr);
  QLabel* title() const { return title_; }
  QLabel* subtitle() const { return subtitle_; }

 private:
  QLabel* title_;
  QLabel* subtitle_ = nullptr;
};

class LumoFootnote : public QLabel {
 public:
  explicit LumoFootnote(const QString& text, QWidget* parent = nullptr);
};

// 44 × 44, corner radius 12, the colour at 14 % behind an icon in the colour
// (a drawn icon, or a glyph of text).
class LumoIconBox : public QWidget {
 public:
  LumoIconBox(const QString& icon, QColor color, QWidget* parent = nullptr);
  // `icon` is drawn as it is, at 24 × 24: paint it in `color`.
  LumoIconBox(const QIcon& icon, QColor color, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {44, 44}; }
  const QIcon& icon() const { return drawn_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString icon_;
  QIcon drawn_;
  QColor color_;
};

// A rounded pill: glowing dot, gap 8, the label in the colour.
class StatusPill : public QWidget {
 public:
  StatusPill(const QString& label, QColor color, QWidget* parent = nullptr);
  QString label() const { return label_; }
  QColor color() const { return color_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
  QColor color_;
};

}  // namespace lumaphore::ui
