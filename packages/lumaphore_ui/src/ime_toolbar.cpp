/*
 * Shows the active input layout as a small button and turns mouse input into two actions. A press
 * starts a one-shot timer; a release before it fires calls the toggle callback, while the timer
 * firing opens a bottom sheet with the layouts to choose from. A choice is passed to the second
 * callback and does not alter the toolbar by itself: glyph, border and badge change when
 * setActiveLayout() is called. Colours are read from the shared theme.
 */
#include "lumaphore/ui/ime_toolbar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "lumaphore/ui/icons.hpp"
#include "lumaphore/ui/theme.hpp"

namespace lumaphore::ui {

// A layout that is not recognised gets the Latin letter, the same as "english".
QString imeGlyph(const QString& layout) {
  if (layout == QStringLiteral("korean")) return QStringLiteral("한");
  if (layout == QStringLiteral("japanese")) return QStringLiteral("あ");
  return QStringLiteral("A");
}

ImeStateBadge::ImeStateBadge(const QString& activeLayout, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ime-state-badge"));
  setFixedSize(10, 10);
  setActiveLayout(activeLayout);
}

void ImeStateBadge::setActiveLayout(const QString& layout) {
  layout_ = layout;
  setAccessibleName(layout == QStringLiteral("korean") ? QStringLiteral("Host IME: Korean")
                                                       : QStringLiteral("Host IME: English"));
  // fillColor() reads layout_ while painting, so a changed layout needs a repaint to show.
  update();
}

QColor ImeStateBadge::fillColor() const {
  const auto& c = lumaphoreTheme().colors;
  return layout_ == QStringLiteral("korean") ? c.primary : c.outline;
}

void ImeStateBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(withOpacity(lumaphoreTheme().colors.onSurface, 0.25), 0.5));
  p.setBrush(fillColor());
  // Inset by half the 0.5 pen, so the outline is not cut off at the widget's edge.
  p.drawEllipse(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25));
}

ImeToolbar::ImeToolbar(const QString& activeLayout, std::function<void()> onToggleIme,
                       std::function<void(const QString&)> onSetLayout, QWidget* parent)
    : QWidget(parent), on_toggle_(std::move(onToggleIme)), on_set_layout_(std::move(onSetLayout)) {
  setObjectName(QStringLiteral("ime-toolbar"));
  setCursor(Qt::PointingHandCursor);
  setMinimumSize(44, 44);
  const auto& c = lumaphoreTheme().colors;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 6, 10, 6);
  row->setSpacing(0);
  glyph_ = new QLabel;
  glyph_->setObjectName(QStringLiteral("ime-glyph"));
  QFont g = glyph_->font();
  g.setPixelSize(18);
  g.setWeight(QFont::Bold);
  glyph_->setFont(g);
  glyph_->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurface.name()));
  auto* label = new QLabel(QStringLiteral("한/영"));
  label->setObjectName(QStringLiteral("ime-label"));
  QFont l = label->font();
  l.setPixelSize(11);
  l.setWeight(QFont::Medium);
  label->setFont(l);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurface.name()));
  badge_ = new ImeStateBadge(activeLayout);
  row->addWidget(glyph_, 0, Qt::AlignVCenter);
  row->addSpacing(4);
  row->addWidget(label, 0, Qt::AlignVCenter);
  row->addSpacing(2);
  row->addWidget(badge_, 0, Qt::AlignVCenter);
  long_press_ = new QTimer(this);
  long_press_->setSingleShot(true);
  long_press_->setInterval(kLongPressMs);
  // The flag is set before the picker opens, so a release that arrives later is taken as the end
  // of a long press and does not toggle as well.
  connect(long_press_, &QTimer::timeout, this, [this] {
    long_pressed_ = true;
    (void)showLayoutPicker();
  });
  // Has to come after glyph_ and badge_ are created, since it writes to both.
  setActiveLayout(activeLayout);
}

void ImeToolbar::setActiveLayout(const QString& layout) {
  layout_ = layout;
  glyph_->setText(imeGlyph(layout));
  badge_->setActiveLayout(layout);
  update();
}

QColor ImeToolbar::borderColor() const {
  const auto& c = lumaphoreTheme().colors;
  return layout_ == QStringLiteral("korean") ? withOpacity(c.primary, 0.70) : withOpacity(c.outline, 0.50);
}

// Never smaller than 44 each way: a layout hint of 60 × 30 becomes 60 × 44.
QSize ImeToolbar::sizeHint() const { return QWidget::sizeHint().expandedTo({44, 44}); }

void ImeToolbar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(borderColor(), 1));
  p.setBrush(withOpacity(lumaphoreTheme().colors.surfaceContainerHighest, 0.92));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

void ImeToolbar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  long_pressed_ = false;
  long_press_->start();
  event->accept();
}

void ImeToolbar::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  // Read before stop(), which would make the timer inactive in every case. An inactive timer means
  // it has fired or that no left press started it; neither counts as a tap.
  const bool was_long = long_pressed_ || !long_press_->isActive();
  long_press_->stop();
  // Releasing outside the toolbar cancels the tap. An empty callback is skipped, as calling an
  // empty std::function throws.
  if (!was_long && rect().contains(event->position().toPoint()) && on_toggle_) on_toggle_();
  event->accept();
}

// Builds the sheet, shows it and returns the overlay, which closes with the chosen layout as its
// result. The rows are added after the sheet is shown because their click handlers capture the
// overlay. The long press discards the returned overlay; the choice still arrives through
// on_set_layout_.
toolkit::Overlay<QString> ImeToolbar::showLayoutPicker() {
  const auto& c = lumaphoreTheme().colors;
  auto* sheet = new QWidget;
  sheet->setObjectName(QStringLiteral("ime-layout-picker"));
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(16, 16, 16, 16);
  auto* title = new QLabel(QStringLiteral("입력 소스 선택"));
  title->setObjectName(QStringLiteral("ime-picker-title"));
  QFont tf = title->font();
  tf.setPixelSize(16);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  title->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurface.name()));
  column->addWidget(title);
  auto overlay = toolkit::show_bottom_sheet<QString>(this, sheet);
  // Clears the box's own style sheet, leaving its look to the style sheets of its ancestors and
  // the application.
  overlay.widget()->box()->setStyleSheet(QString());
  struct Row {
    const char* layout;
    const char* leading;
    const char* title;
  };
  for (const Row& r : {Row{"english", "A", "English"}, Row{"korean", "한", "Korean"}}) {
    const QString layout = QString::fromUtf8(r.layout);
    auto* button = new QPushButton;
    button->setObjectName(QStringLiteral("ime-picker-") + layout);
    button->setProperty("lumoVariant", QStringLiteral("text"));
    button->setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(button);
    auto* lead = new QLabel(QString::fromUtf8(r.leading));
    auto* name = new QLabel(QString::fromUtf8(r.title));
    lead->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurface.name()));
    name->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurface.name()));
    line->addWidget(lead);
    line->addSpacing(16);
    line->addWidget(name, 1);
    if (layout == layout_) {
      auto* check = icons::label(icons::check(c.primary));
      check->setObjectName(QStringLiteral("ime-picker-check"));
      line->addWidget(check);
    }
    // QPushButton takes its size hint from its own text and icon, which are unset here, not from
    // the labels laid out inside it, so the row's height is set by hand.
    button->setMinimumHeight(48);
    column->addWidget(button);
    // The toolbar may be destroyed while the sheet is open; the guarded pointer then turns null
    // and the choice is not reported.
    QPointer<ImeToolbar> self(this);
    connect(button, &QPushButton::clicked, button, [overlay, layout, self] {
      overlay.close(layout);
      if (self && self->on_set_layout_) self->on_set_layout_(layout);
    });
  }
  return overlay;
}

}  // namespace lumaphore::ui
