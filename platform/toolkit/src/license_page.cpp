/*
 * Shows a registry's packages in a list beside the licence texts of the selected one, under a
 * header with a back button, the application's name and an optional version. The packages are read
 * once, at construction, so later additions to the registry do not appear. A change of row reaches
 * select() through the list's signal, and select() fills the text pane.
 */
#include "lumaphore/toolkit/license_page.hpp"

#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "lumaphore/toolkit/pages.hpp"

namespace lumaphore::toolkit {

namespace {

// The back arrow, drawn in the button's text colour (no font needed).
QIcon backArrow(const QColor& color) {
  QIcon icon;
  // Both pixmaps, 20 and 40 pixels square, are drawn in the same 20-unit coordinates, which gives
  // the icon a sharp version for double-density screens.
  for (const int scale : {1, 2}) {
    QPixmap pixmap(20 * scale, 20 * scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.setPen(QPen(color, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(16, 10), QPointF(4, 10));
    p.drawPolyline(QPolygonF{{9, 5}, {4, 10}, {9, 15}});
    // The painter must let go of the pixmap before the icon takes it.
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

LicensePage::LicensePage(const LicenseRegistry& registry, const QString& application_name,
                         std::optional<QString> version, QWidget* parent)
    : QWidget(parent), packages_(registry.packages()) {
  setObjectName(QStringLiteral("license-page"));
  auto* layout = new QVBoxLayout(this);

  auto* back = new QPushButton(this);
  back->setObjectName(QStringLiteral("license-back"));
  back->setIcon(backArrow(palette().color(QPalette::ButtonText)));
  back->setIconSize(QSize(20, 20));
  back->setToolTip(QStringLiteral("뒤로"));
  back->setAccessibleName(QStringLiteral("뒤로"));
  back->setFlat(true);
  // The stack is looked up at the click because the page may not be in one yet while it is being
  // built. Outside a stack the button does nothing.
  connect(back, &QPushButton::clicked, this, [this] {
    if (auto* stack = PageStack::of(this)) stack->pop();
  });
  auto* title = new QLabel(application_name, this);
  title->setObjectName(QStringLiteral("license-application"));
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setBold(true);
  title->setFont(big);
  auto* header = new QHBoxLayout;
  header->addWidget(back);
  header->addWidget(title, 1);
  layout->addLayout(header);
  if (version && !version->isEmpty()) {
    auto* v = new QLabel(*version, this);
    v->setObjectName(QStringLiteral("license-version"));
    layout->addWidget(v);
  }

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  list_ = new QListWidget(splitter);
  list_->setObjectName(QStringLiteral("license-packages"));
  for (const auto& p : packages_) {
    const int n = static_cast<int>(p.texts.size());
    auto* item = new QListWidgetItem(QString::fromStdString(p.name) + QStringLiteral("\n") +
                                     (n == 1 ? QStringLiteral("1 license") : QStringLiteral("%1 licenses").arg(n)));
    list_->addItem(item);
  }
  text_ = new QPlainTextEdit(splitter);
  text_->setObjectName(QStringLiteral("license-text"));
  text_->setReadOnly(true);
  splitter->setStretchFactor(1, 2);
  layout->addWidget(splitter, 1);
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { select(row); });
  // Comes after the connection and after text_ exists, since it is the signal that fills in the
  // first package's text.
  if (!packages_.empty()) list_->setCurrentRow(0);
}

// A row out of range, such as the -1 the list reports when no row is current, clears the text. For
// select(2) while row 0 is current, setCurrentRow(2) signals, the nested call finds the rows equal
// and sets the text, and the outer call just returns.
void LicensePage::select(int row) {
  if (row < 0 || row >= static_cast<int>(packages_.size())) {
    text_->clear();
    return;
  }
  if (list_->currentRow() != row) {
    list_->setCurrentRow(row);  // comes back here through the signal
    return;
  }
  QString all;
  for (const auto& text : packages_[static_cast<std::size_t>(row)].texts) {
    // The rule goes between texts, so a package with a single text shows none.
    if (!all.isEmpty()) all += QStringLiteral("\n\n────────\n\n");
    all += QString::fromStdString(text);
  }
  text_->setPlainText(all);
}

}  // namespace lumaphore::toolkit
