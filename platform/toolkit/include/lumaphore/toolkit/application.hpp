#pragma once

// Application-wide set-up of the toolkit.

class QApplication;

namespace lumaphore::toolkit {

// Makes Noto Sans CJK the application font when it is installed, so Hangul
// renders the same on every machine. Answers whether it was found.
bool apply_application_font(QApplication& app);

}  // namespace lumaphore::toolkit
