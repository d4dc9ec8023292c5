#pragma once

// One row of the device list: the platform icon, the name, the platform (or
// the waiting text while this device is being connected), the online pill
// (or a spinner) and a menu with the one entry "기기 연결 해제". The whole
// card connects when tapped, unless the device is offline or being
// connected.

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <functional>

#include "lumaphore/app/engine/types.hpp"

class QLabel;
class QMenu;
class QToolButton;

namespace lumaphore::app {

// The name of a platform's icon: "macos", "windows", "linux", "ios",
// "android", anything else the generic devices icon.
QString platformIcon(const std::string& platform);
// "Mac", "Windows PC", "Linux"; any other value unchanged.
QString platformLabel(const std::string& platform);

// A label of the device list: `key` as its name, the text at `pixelSize`
// and `weight` in `color`, on no background of its own.
QLabel* listText(const QString& text, const char* key, int pixelSize, QFont::Weight weight, const QColor& color);

class DeviceTile : public QWidget {
 public:
  static constexpr const char* kConnectingText = "연결하는 중… Mac에서 승인해 주세요";

  // `onConnect` empty: the tile has no tap action (an offline device).
  DeviceTile(engine::DeviceDto device, std::function<void()> onConnect, std::function<void()> onRevoke,
             bool connecting, QWidget* parent = nullptr);

  const engine::DeviceDto& device() const { return device_; }
  bool connecting() const { return connecting_; }
  // Whether a tap runs the connect action now.
  bool tappable() const;
  // The second line (platform label or the waiting text).
  QString subtitle() const;
  // The colour the platform icon is tinted with.
  QColor iconColor() const;
  QToolButton* menuButton() const { return menuButton_; }
  QMenu* menu() const { return menu_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void tap();

  engine::DeviceDto device_;
  std::function<void()> onConnect_;
  std::function<void()> onRevoke_;
  bool connecting_;
  bool pressed_ = false;
  QLabel* subtitle_;
  QToolButton* menuButton_;
  QMenu* menu_;
};

}  // namespace lumaphore::app
