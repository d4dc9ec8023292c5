#pragma once

// The licence page: the application's name and version, the packages of the
// registry's notices, and the licence texts of the chosen package.

#include <QString>
#include <QWidget>

#include <optional>

#include "lumaphore/toolkit/licenses.hpp"

class QListWidget;
class QPlainTextEdit;

namespace lumaphore::toolkit {

class LicensePage : public QWidget {
 public:
  LicensePage(const LicenseRegistry& registry, const QString& application_name,
              std::optional<QString> version, QWidget* parent = nullptr);

  QListWidget* package_list() const { return list_; }
  QPlainTextEdit* text_view() const { return text_; }
  // Shows the texts of the package at `row`.
  void select(int row);

 private:
  std::vector<LicenseRegistry::Package> packages_;
  QListWidget* list_;
  QPlainTextEdit* text_;
};

}  // namespace lumaphore::toolkit
