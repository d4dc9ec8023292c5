// The program with a small stand-in for the user interface: it reads
// commands from its standard input and prints what the shell's channels
// answer, one line each.
//
//   authenticate URL   -> "answer: TEXT", "answer: null" or "error: CODE"
//   version            -> "answer: TEXT"
//   quit               -> closes the main window

#include <QSocketNotifier>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "lumaphore/toolkit/channel.hpp"
#include "shell_app.hpp"

namespace {

using lumaphore::toolkit::MethodChannel;
using lumaphore::toolkit::MethodResponse;
using lumaphore::toolkit::Value;
using lumaphore::toolkit::ValueMap;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Standard output is block-buffered when it is a pipe, so without the flush a program reading it
  // could wait for lines already printed.
  std::fflush(stdout);
}

void print_answer(const MethodResponse& response) {
  if (!response.ok()) {
    say("error: " + response.error().code);
  } else if (const std::string* text = response->as_text()) {
    say("answer: " + *text);
  } else if (response->is_null()) {
    say("answer: null");
  } else {
    say("answer: ?");
  }
}

void probe_entry(lumaphore::shell::UiHost* host) {
  QWidget* window = host->content->window();
  window->resize(320, 200);
  window->show();
  // Owned by the window, which is also the connection's context, so reading ends when the window
  // is destroyed. The messenger is captured as a plain pointer and must last as long.
  auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, window);
  auto* messenger = host->messenger;
  QObject::connect(notifier, &QSocketNotifier::activated, window, [notifier, messenger, window] {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
    if (n <= 0) {
      // At end of input the descriptor stays readable, so a notifier left enabled would fire again
      // and again.
      notifier->setEnabled(false);
      return;
    }
    std::string input(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (start < input.size()) {
      std::size_t end = input.find('\n', start);
      if (end == std::string::npos) end = input.size();
      const std::string line = input.substr(start, end - start);
      // Steps past the newline: for "version" and "quit" on two lines, start goes 0, 8, 13, and 13
      // is the input's size, which ends the loop.
      start = end + 1;
      if (line.rfind("authenticate ", 0) == 0) {
        // The prefix with its space is 13 characters long, so the rest of the line is the URL.
        ValueMap args{{Value("url"), Value(line.substr(13))}, {Value("callbackScheme"), Value("lumaphore-client")}};
        MethodChannel(*messenger, "lumaphore/web_auth").invoke("authenticate", Value(args)).then(print_answer);
      } else if (line == "version") {
        MethodChannel(*messenger, "lumaphore/app_info").invoke("appVersion").then(print_answer);
      } else if (line == "quit") {
        window->close();
      }
    }
  });
  // Printed once the notifier is connected, so a driving program can wait for this line before it
  // sends commands.
  say("ready");
}

}  // namespace

int main(int argc, char** argv) {
  return lumaphore::shell::run_shell(argc, argv, &probe_entry, {"1.2.3", ""});
}
