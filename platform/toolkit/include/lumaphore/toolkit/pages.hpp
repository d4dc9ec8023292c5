#pragma once

// The page stack of the main window: the first page is the screen the
// application shows; further pages (settings, licences) are pushed over it.

#include <QStackedWidget>

#include "lumaphore/toolkit/observable.hpp"

namespace lumaphore::toolkit {

class PageStack : public QStackedWidget {
 public:
  explicit PageStack(QWidget* parent = nullptr);

  // The nearest page stack around `widget`, or null.
  static PageStack* of(QWidget* widget);

  // Replaces every page by `page` (the stack owns it).
  void set_root(QWidget* page);
  // Shows `page` over the current one (the stack owns it).
  void push(QWidget* page);
  // Removes the top page unless it is the first. The page is hidden at once
  // and deleted when control returns to the event loop.
  void pop();
  // Removes every page above the first.
  void pop_to_first();

  int depth() const { return count(); }
  QWidget* top() const { return currentWidget(); }
  // Told after every push, pop and root change.
  Listenable& changes() { return changes_; }

 private:
  class Changes : public Listenable {
   public:
    using Listenable::notify;
  };
  void remove_top();
  Changes changes_;
};

}  // namespace lumaphore::toolkit
