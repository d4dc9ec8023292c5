/*
 * Provides the building blocks of a page: a painted night sky, a scaffold with an optional app
 * bar, a scrolling centred column, and small text and status widgets. LumoScaffold nests them: its
 * body sits in a transparent page, the page in a LumoSkyBackground, so the sky shows wherever the
 * widgets above leave their background unpainted. Widgets passed in are added to layouts, which
 * makes them children of the widget built here. The painted widgets do their own drawing in
 * paintEvent(), with colours given by the caller or written in place.
 */
#include "lumaphore/ui/layout.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "lumaphore/ui/theme.hpp"

namespace lumaphore::ui {

namespace {
// Plain text as rich text, its line breaks kept.
QString multiline(const QString& text) { return text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")); }
}  // namespace

// Positions are fractions of the widget's size and radii are logical pixels, so stars spread out
// with the window but do not grow. On a 400 × 800 page the first star is centred at (36, 64).
const std::vector<Star>& skyStars() {
  static const std::vector<Star> stars{
      {0.09, 0.08, 1.6}, {0.86, 0.06, 1.2}, {0.94, 0.27, 1.0}, {0.05, 0.46, 1.0},
      {0.93, 0.70, 1.4}, {0.12, 0.88, 1.2}, {0.52, 0.04, 1.0}, {0.72, 0.93, 1.0},
  };
  return stars;
}

LumoSkyBackground::LumoSkyBackground(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  setObjectName(QStringLiteral("lumo-sky"));
  // Promises Qt that paintEvent() covers every pixel, so the background is not erased first. The
  // gradient's fillRect() over the whole rect keeps that promise and must stay.
  setAttribute(Qt::WA_OpaquePaintEvent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child_ != nullptr) layout->addWidget(child_);
}

void LumoSkyBackground::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, height());
  sky.setColorAt(0, QColor(0xFF1A1D45));
  sky.setColorAt(1, QColor(0xFF070818));
  p.fillRect(rect(), sky);
  p.setPen(Qt::NoPen);
  p.setBrush(withOpacity(Qt::white, 0.5));
  for (const auto& s : skyStars()) p.drawEllipse(QPointF(s.x * width(), s.y * height()), s.radius, s.radius);
}

// The app bar is built if there is a title or at least one action. A null body leaves the space
// below it empty, and a maxWidth of 0 or less lets the body use the full width.
LumoScaffold::LumoScaffold(std::optional<QString> title, QList<QWidget*> actions, QWidget* body, int maxWidth,
                           QWidget* parent)
    : QWidget(parent), body_(body) {
  setObjectName(QStringLiteral("lumo-scaffold"));
  auto* page = new QWidget;
  // Without this the page could cover the sky painted by its parent.
  page->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (title || !actions.isEmpty()) {
    app_bar_ = new QWidget;
    app_bar_->setObjectName(QStringLiteral("lumo-app-bar"));
    auto* bar = new QHBoxLayout(app_bar_);
    bar->setContentsMargins(16, 8, 8, 8);
    auto* label = new QLabel(title.value_or(QString()));
    // Keeps markup in a title from being interpreted; it is shown as typed.
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(QStringLiteral("lumo-app-bar-title"));
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 1.3);
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    label->setStyleSheet(QStringLiteral("color: #EEF0F7;"));
    // The label takes all spare width, which pushes the actions to the right edge even when the
    // title is empty.
    bar->addWidget(label, 1);
    for (auto* action : actions) bar->addWidget(action);
    column->addWidget(app_bar_);
  }
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  if (body_ != nullptr && maxWidth > 0) {
    // The body takes the page's height and its width up to maxWidth; the
    // side spacers share what is left, which centres it.
    body_->setMaximumWidth(maxWidth);
    row->addStretch(1);
    // The large stretch makes the spacers negligible until the body reaches its limit. At a width
    // of 1000 with maxWidth 600 each side gets about 200; at 360 the body has practically all of
    // it.
    row->addWidget(body_, 1000);
    row->addStretch(1);
  } else if (body_ != nullptr) {
    row->addWidget(body_, 1);
  }
  column->addLayout(row, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new LumoSkyBackground(page));
}

// Stacks the children in a column at most 380 wide inside a vertical scroll area. Equal stretches
// above and below centre the column while there is room; taller content scrolls. A null footer
// adds neither itself nor the gap of 24.
LumoCenteredBody::LumoCenteredBody(QList<QWidget*> children, QWidget* footer, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("lumo-centered-body"));
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroll_->viewport()->setAutoFillBackground(false);
  content_ = new QWidget;
  content_->setAttribute(Qt::WA_TranslucentBackground);
  auto* outer = new QVBoxLayout(content_);
  outer->setContentsMargins(28, 8, 28, 24);
  column_ = new QWidget;
  column_->setObjectName(QStringLiteral("lumo-column"));
  column_->setMaximumWidth(380);
  auto* inner = new QVBoxLayout(column_);
  inner->setContentsMargins(0, 0, 0, 0);
  for (auto* child : children) inner->addWidget(child);
  if (footer != nullptr) {
    inner->addSpacing(24);
    inner->addWidget(footer);
  }
  outer->addStretch(1);
  outer->addWidget(column_, 0, Qt::AlignHCenter);
  outer->addStretch(1);
  scroll_->setWidget(content_);
  content_->setAutoFillBackground(false);  // the scroll area turned it on; the sky shows through
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll_);
}

void LumoCenteredBody::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Short content is centred: the content is at least the viewport minus 32 tall.
  content_->setMinimumHeight(std::max(0, scroll_->viewport()->height() - 32));
  // 56 is the sum of the two side margins of 28 set on the content. A widget 400 wide gives a
  // column of 344, one 800 wide stops at 380, and widths under 56 are held at 0 instead of going
  // negative.
  column_->setFixedWidth(std::min(380, std::max(0, event->size().width() - 56)));
}

LumoHeading::LumoHeading(const QString& title, std::optional<QString> subtitle, QWidget* parent) : QWidget(parent) {
  const auto& c = lumaphoreTheme().colors;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  title_ = new QLabel(title);
  title_->setTextFormat(Qt::PlainText);
  title_->setObjectName(QStringLiteral("lumo-heading-title"));
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  QFont f = title_->font();
  f.setPixelSize(24);
  f.setWeight(QFont::Bold);
  // Absolute spacing is in pixels; the negative value draws the letters slightly closer together.
  f.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
  title_->setFont(f);
  title_->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurface.name()));
  layout->addWidget(title_);
  if (subtitle) {
    layout->addSpacing(10);
    // The line height needs rich text, so the subtitle goes through multiline(). That escapes the
    // text before turning line breaks into break tags; in the other order the tags would be
    // escaped too and appear as text.
    subtitle_ = new QLabel(QStringLiteral("<p style=\"line-height:150%\">%1</p>").arg(multiline(*subtitle)));
    subtitle_->setObjectName(QStringLiteral("lumo-heading-subtitle"));
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setWordWrap(true);
    QFont s = subtitle_->font();
    s.setPixelSize(14);
    subtitle_->setFont(s);
    subtitle_->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurfaceVariant.name()));
    layout->addWidget(subtitle_);
  }
}

LumoFootnote::LumoFootnote(const QString& text, QWidget* parent)
    : QLabel(QStringLiteral("<p style=\"line-height:150%\">%1</p>").arg(multiline(text)), parent) {
  setObjectName(QStringLiteral("lumo-footnote"));
  setAlignment(Qt::AlignCenter);
  setWordWrap(true);
  QFont f = font();
  f.setPixelSize(12);
  setFont(f);
  const QColor color = withOpacity(lumaphoreTheme().colors.onSurfaceVariant, 0.8);
  // Only red, green and blue are taken from the colour. The opacity that shows is the 0.8 written
  // in this string, so changing the one above has no effect.
  setStyleSheet(QStringLiteral("color: rgba(%1, %2, %3, 0.8);").arg(color.red()).arg(color.green()).arg(color.blue()));
}

LumoIconBox::LumoIconBox(const QString& icon, QColor color, QWidget* parent)
    : QWidget(parent), icon_(icon), color_(color) {
  setObjectName(QStringLiteral("lumo-icon-box"));
  setFixedSize(44, 44);
}

// Fills drawn_ where the other constructor fills icon_; paintEvent() chooses between them by
// whether drawn_ is null.
LumoIconBox::LumoIconBox(const QIcon& icon, QColor color, QWidget* parent)
    : QWidget(parent), drawn_(icon), color_(color) {
  setObjectName(QStringLiteral("lumo-icon-box"));
  setFixedSize(44, 44);
}

void LumoIconBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(withOpacity(color_, 0.14));
  p.drawRoundedRect(rect(), 12, 12);
  if (!drawn_.isNull()) {
    constexpr int kIcon = 24;
    // Centres the icon: in the fixed box of 44 the offset is (44 - 24) / 2 = 10. The return that
    // follows keeps the text glyph from being drawn over it.
    drawn_.paint(&p, QRect((width() - kIcon) / 2, (height() - kIcon) / 2, kIcon, kIcon));
    return;
  }
  QFont f = font();
  f.setPixelSize(22);
  p.setFont(f);
  p.setPen(color_);
  p.drawText(rect(), Qt::AlignCenter, icon_);
}

StatusPill::StatusPill(const QString& label, QColor color, QWidget* parent)
    : QWidget(parent), label_(label), color_(color) {
  setObjectName(QStringLiteral("status-pill"));
  QFont f = font();
  f.setPixelSize(13);
  f.setWeight(QFont::DemiBold);
  setFont(f);
  // Layouts may neither stretch nor squeeze the pill, so it keeps the size worked out in
  // sizeHint().
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Left to right: padding 12, dot 8, gap 8, text, padding 12. Text measuring 50 × 16 gives 90 × 28.
// paintEvent() repeats these numbers, so a change here has to be made there too.
QSize StatusPill::sizeHint() const {
  const QFontMetrics m(font());
  return {12 + 8 + 8 + m.horizontalAdvance(label_) + 12, std::max(8, m.height()) + 12};
}

void StatusPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(withOpacity(color_, 0.45), 1));
  p.setBrush(withOpacity(color_, 0.14));
  // A corner radius of half the height makes both ends full half circles.
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  const QPointF dot(12 + 4, height() / 2.0);
  // The dot's glow: a soft halo of the colour (blur 6).
  QRadialGradient halo(dot, 7);
  halo.setColorAt(0, withOpacity(color_, 0.6));
  halo.setColorAt(1, withOpacity(color_, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(halo);
  // The halo goes first so that the solid dot covers its middle. Its radius of 7 around x = 16
  // begins at 9, inside the left padding.
  p.drawEllipse(dot, 7, 7);
  p.setBrush(color_);
  p.drawEllipse(dot, 4, 4);
  p.setPen(color_);
  // 28 is where the text starts, after padding, dot and gap; the further 12 keeps the right
  // padding free.
  p.drawText(QRectF(12 + 8 + 8, 0, width() - 28 - 12, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
}

}  // namespace lumaphore::ui
