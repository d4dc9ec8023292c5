/*
 * Keeps pages in a stacked widget whose last page is the one shown. Pushing appends, popping
 * removes from the end but leaves the first page, and observers are notified once the new current
 * page is set.
 */
#include "lumaphore/toolkit/pages.hpp"

namespace lumaphore::toolkit {

PageStack::PageStack(QWidget* parent) : QStackedWidget(parent) { setObjectName(QStringLiteral("page-stack")); }

PageStack* PageStack::of(QWidget* widget) {
  for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* stack = dynamic_cast<PageStack*>(w)) return stack;
  }
  return nullptr;
}

void PageStack::remove_top() {
  QWidget* page = currentWidget();
  if (page == nullptr) return;
  removeWidget(page);
  page->hide();
  page->setParent(nullptr);
  // Deleted later, not at once, because the pop may come from a signal of a widget inside this
  // page, such as the licence page's back button.
  page->deleteLater();
}

void PageStack::set_root(QWidget* page) {
  while (count() > 0) remove_top();
  addWidget(page);
  setCurrentWidget(page);
  changes_.notify();
}

void PageStack::push(QWidget* page) {
  addWidget(page);
  setCurrentWidget(page);
  page->setFocus();
  changes_.notify();
}

void PageStack::pop() {
  if (count() <= 1) return;
  remove_top();
  setCurrentIndex(count() - 1);
  changes_.notify();
}

void PageStack::pop_to_first() {
  if (count() <= 1) return;
  while (count() > 1) remove_top();
  setCurrentIndex(0);
  changes_.notify();
}

}  // namespace lumaphore::toolkit
