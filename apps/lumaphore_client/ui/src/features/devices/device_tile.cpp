/*
 * Draws one device as a card and turns a click or a key press on it into the connect callback it
 * was given. The constructor builds the whole row once from the device and the connecting flag,
 * and no method here changes either afterwards, so a new state calls for a new tile. Mouse and
 * keyboard input both end in tap(), which asks tappable() first. Revoking takes a path of its own,
 * through the popup menu of the trailing button.
 */
#include "lumaphore/app/features/devices/device_tile.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "lumaphore/ui/icons.hpp"
#include "lumaphore/ui/layout.hpp"
#include "lumaphore/ui/spinner.hpp"
#include "lumaphore/ui/theme.hpp"

namespace lumaphore::app {

QString platformIcon(const std::string& platform) { return QString::fromLatin1(ui::icons::platformIconName(platform)); }

QString platformLabel(const std::string& platform) {
  if (platform == "macos") return QStringLiteral("Mac");
  if (platform == "windows") return QStringLiteral("Windows PC");
  if (platform == "linux") return QStringLiteral("Linux");
  // A platform with no case above is shown under the name it came with, so the label is empty only
  // when that name is.
  return QString::fromStdString(platform);
}

QLabel* listText(const QString& text, const char* key, int pixelSize, QFont::Weight weight, const QColor& color) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);  // names come from other devices
  label->setObjectName(QString::fromLatin1(key));
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  label->setFont(f);
  // color.name() gives #rrggbb, so an alpha value in the color is not carried over.
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name()));
  return label;
}

DeviceTile::DeviceTile(engine::DeviceDto device, std::function<void()> onConnect, std::function<void()> onRevoke,
                       bool connecting, QWidget* parent)
    : QWidget(parent),
      device_(std::move(device)),
      onConnect_(std::move(onConnect)),
      onRevoke_(std::move(onRevoke)),
      connecting_(connecting) {
  const auto& colors = ui::lumaphoreTheme().colors;
  setObjectName(QStringLiteral("device-tile"));
  setProperty("deviceId", QString::fromStdString(device_.device_id));
  setAccessibleName(QString::fromStdString(device_.name));
  setAttribute(Qt::WA_StyledBackground);
  // tappable() reads connecting_ and onConnect_, which the initializer list has already set. A
  // tile without an action is skipped by the Tab key.
  setFocusPolicy(tappable() ? Qt::StrongFocus : Qt::NoFocus);
  if (tappable()) setCursor(Qt::PointingHandCursor);

  // The card look comes from the theme's "lumo-card" rule, on an inner frame
  // so the tile keeps its own name.
  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("lumo-card"));
  card->setAttribute(Qt::WA_StyledBackground);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(card);

  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 12, 8, 12);
  row->setSpacing(14);
  const QColor tint = device_.online ? colors.primary : colors.secondary;
  row->addWidget(new ui::LumoIconBox(ui::icons::platform(device_.platform, tint), tint));

  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  column->addWidget(listText(QString::fromStdString(device_.name), "device-name", 16, QFont::DemiBold, colors.onSurface));
  // While connecting, the progress text takes the place of the platform, and subtitle() reads back
  // whichever was chosen here.
  subtitle_ = listText(connecting_ ? QString::fromUtf8(kConnectingText) : platformLabel(device_.platform),
                       "device-subtitle", 12, QFont::Normal, colors.onSurfaceVariant);
  column->addWidget(subtitle_);
  row->addLayout(column, 1);

  if (connecting_) {
    row->addWidget(new ui::ProgressSpinner(20, 2.5));
  } else {
    row->addWidget(device_.online ? new ui::StatusPill(QStringLiteral("온라인"), colors.tertiary)
                                  : new ui::StatusPill(QStringLiteral("오프라인"), colors.secondary));
  }

  menuButton_ = new QToolButton;
  menuButton_->setObjectName(QStringLiteral("device-menu"));
  menuButton_->setIcon(ui::icons::moreVert(colors.onSurfaceVariant));
  menuButton_->setIconSize(QSize(ui::icons::kSize, ui::icons::kSize));
  menuButton_->setToolTip(QStringLiteral("더 보기"));
  menuButton_->setAccessibleName(QStringLiteral("더 보기"));
  menuButton_->setAutoRaise(true);
  menuButton_->setStyleSheet(
      QStringLiteral("QToolButton { background: transparent; border: none; padding: 6px; }"));
  // The button is the menu's parent, so the menu goes away together with the tile.
  menu_ = new QMenu(menuButton_);
  menu_->setObjectName(QStringLiteral("device-menu-popup"));
  QAction* revoke = menu_->addAction(QStringLiteral("기기 연결 해제"));
  revoke->setObjectName(QStringLiteral("revoke"));
  revoke->setData(QStringLiteral("revoke"));
  // Shown without a nested event loop, so the list may change under it.
  connect(revoke, &QAction::triggered, this, [this] {
    if (onRevoke_) onRevoke_();
  });
  connect(menuButton_, &QToolButton::clicked, this,
          [this] { menu_->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height()))); });
  row->addWidget(menuButton_);
}

// An empty onConnect makes the tile inert, which is how the device list passes a host that is not
// online.
bool DeviceTile::tappable() const { return !connecting_ && static_cast<bool>(onConnect_); }

QString DeviceTile::subtitle() const { return subtitle_->text(); }

QColor DeviceTile::iconColor() const {
  const auto& colors = ui::lumaphoreTheme().colors;
  return device_.online ? colors.primary : colors.secondary;
}

void DeviceTile::tap() {
  if (!tappable()) return;
  // The list may be rebuilt by the action: keep the action, not the tile.
  auto action = onConnect_;
  action();
}

// The press is only remembered; the action waits for the release. Accepting the event keeps it
// from travelling on to the parent widget.
void DeviceTile::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void DeviceTile::mouseReleaseEvent(QMouseEvent* event) {
  // Both press and release must be of the left button, and the release must fall inside the tile,
  // so dragging off it before letting go cancels the click.
  const bool clicked = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  // This comes last because the action may take the tile down; no member is touched after it.
  if (clicked) tap();
}

void DeviceTile::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    event->accept();
    tap();
    return;
  }
  // The base class ignores the key, so Qt offers it to the parent next. That is how F5 reaches the
  // screen while a tile has the focus.
  QWidget::keyPressEvent(event);
}

}  // namespace lumaphore::app
