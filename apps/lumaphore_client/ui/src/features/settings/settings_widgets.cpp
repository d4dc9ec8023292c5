/*
 * Builds the pieces of the settings cards and paints them by hand in theme colours. ListTile
 * arranges child labels in a row and paints only a tint behind them, while Segment and Switch draw
 * themselves entirely from their checked state. SegmentedSelector creates the segments and reports
 * a click by index, but the choice shown changes only through select(). Paint code asks for the
 * colours at each repaint, whereas the tile labels keep those they got at construction.
 */
#include "settings_widgets.hpp"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "lumaphore/ui/theme.hpp"
#include "../common/icons.hpp"

namespace lumaphore::app::settings {

namespace {
const ui::ColorScheme& colors() { return ui::lumaphoreTheme().colors; }
}  // namespace

// The layout reparents `content` to the frame, which then deletes it. The frame itself has no
// parent, so the caller must place or own it.
QWidget* card(QWidget* content) {
  auto* frame = new QWidget;
  frame->setObjectName(QStringLiteral("lumo-card"));
  frame->setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(content);
  return frame;
}

ListTile::ListTile(const QIcon& leading, const QString& title, const QString& subtitle, QWidget* trailing,
                   QWidget* parent)
    : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // paintEvent never draws this text, since the title label shows it; it still gives the button
  // its accessible name.
  setText(title);
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(16, 10, 12, 10);
  row_->setSpacing(16);
  if (!leading.isNull()) row_->addWidget(icons::label(leading, 22), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = new QLabel(title);
  // Plain text keeps markup in a title visible as typed instead of being rendered.
  title_->setTextFormat(Qt::PlainText);
  title_->setObjectName(QStringLiteral("tile-title"));
  title_->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; background: transparent;")
                            .arg(colors().onSurface.name()));
  texts->addWidget(title_);
  // Without a subtitle no label is made, so subtitleLabel() returns null.
  if (!subtitle.isEmpty()) {
    subtitle_ = new QLabel(subtitle);
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setObjectName(QStringLiteral("tile-subtitle"));
    subtitle_->setWordWrap(true);
    subtitle_->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; background: transparent;")
                                 .arg(colors().onSurfaceVariant.name()));
    texts->addWidget(subtitle_);
  }
  row_->addLayout(texts, 1);
  setTrailing(trailing);
}

// Takes ownership of the new widget; null just removes the old one. Passing the current widget
// again must return early, or it would be deleted while still in use. deleteLater() lets a
// trailing widget be replaced from its own signal handler.
void ListTile::setTrailing(QWidget* trailing) {
  if (trailing_ == trailing) return;
  if (trailing_) {
    row_->removeWidget(trailing_);
    trailing_->deleteLater();
  }
  trailing_ = trailing;
  if (trailing_) row_->addWidget(trailing_, 0, Qt::AlignVCenter);
}

// At least 56 pixels tall: a layout hint of 40 becomes 56, one of 72 stays.
QSize ListTile::sizeHint() const { return layout()->sizeHint().expandedTo(QSize(0, 56)); }

void ListTile::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void ListTile::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// Children paint after their parent, so the tint lies under the labels, whose transparent
// background lets it show.
void ListTile::paintEvent(QPaintEvent*) {
  if (!(hovered_ || isDown() || hasFocus()) || !isEnabled()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(ui::withOpacity(colors().onSurface, isDown() ? 0.10 : 0.05));
  p.drawRoundedRect(QRectF(rect()), 16, 16);
}

Segment::Segment(const QString& text, bool first, bool last, QWidget* parent)
    : QAbstractButton(parent), first_(first), last_(last) {
  setText(text);
  setCheckable(true);
  // Exclusivity comes from SegmentedSelector::select(). Qt's own would refuse to uncheck the last
  // checked segment, so select(-1) could not clear the row.
  setAutoExclusive(false);
  setCursor(Qt::PointingHandCursor);
  setToolTip(text);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// A 60 pixel label asks for 84; shownText() then allows 68, so it is not cut. Narrower segments
// elide it, down to the 32 pixel minimum.
QSize Segment::sizeHint() const { return {fontMetrics().horizontalAdvance(text()) + 24, 40}; }
QSize Segment::minimumSizeHint() const { return {32, 40}; }

QString Segment::shownText() const { return fontMetrics().elidedText(text(), Qt::ElideRight, width() - 16); }

void Segment::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& c = colors();
  // The half pixel inset keeps the 1 pixel outline inside the widget: 40 pixels of height leave
  // 39, hence a radius of 19.5.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  const qreal radius = r.height() / 2;
  // Rounded only on the outer ends of the row.
  path.addRoundedRect(r, radius, radius);
  QPainterPath square;
  QRectF inner = r;
  // Squares off each half that touches a neighbour. A middle segment gets both halves, a lone one
  // neither and stays a pill.
  if (!first_) square.addRect(QRectF(r.left(), r.top(), r.width() / 2, r.height()));
  if (!last_) square.addRect(QRectF(r.center().x(), r.top(), r.width() / 2, r.height()));
  // Merging before stroking keeps the covered curve from appearing as a line inside the segment.
  if (!first_ || !last_) path = path.united(square);
  p.setPen(QPen(c.outline, 1));
  p.setBrush(isChecked() ? c.secondaryContainer : QColor(Qt::transparent));
  p.drawPath(path);
  p.setPen(isChecked() ? c.onSecondaryContainer : c.onSurface);
  p.drawText(inner.adjusted(8, 0, -8, 0), Qt::AlignCenter, shownText());
}

// Keys pair with labels by index and only become object names, so a shorter list is fine. Nothing
// is selected until select() is called.
SegmentedSelector::SegmentedSelector(const std::vector<QString>& labels, const std::vector<QString>& keys,
                                     std::function<void(int)> onChoose, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto* s = new Segment(labels[i], i == 0, i + 1 == labels.size());
    if (i < keys.size()) s->setObjectName(keys[i]);
    // Qt has already toggled the segment when clicked() arrives. With 0 selected, a click on 2
    // first restores 0, then calls onChoose(2). Clicking the selected segment reports it too.
    connect(s, &QAbstractButton::clicked, this, [this, i, onChoose] {
      select(selected_);  // the owner decides; keep the shown choice until it does
      if (onChoose) onChoose(static_cast<int>(i));
    });
    segments_.push_back(s);
    row->addWidget(s, 1);
  }
}

// Does not call onChoose. An index matching no segment, such as -1, unchecks them all.
void SegmentedSelector::select(int index) {
  selected_ = index;
  for (std::size_t i = 0; i < segments_.size(); ++i) segments_[i]->setChecked(static_cast<int>(i) == index);
}

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& c = colors();
  // The 52 by 32 widget leaves a 50 by 30 track with end radius 15, so the knob centre sits at x
  // 36 when on and 16 when off.
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(isChecked() ? Qt::NoPen : QPen(c.outline, 2));
  p.setBrush(isChecked() ? c.primary : c.surfaceContainerHighest);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const qreal d = isChecked() ? 24 : 16;
  const QPointF centre(isChecked() ? track.right() - track.height() / 2 : track.left() + track.height() / 2,
                       track.center().y());
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? c.onPrimary : c.outline);
  p.drawEllipse(centre, d / 2, d / 2);
}

}  // namespace lumaphore::app::settings
