#include <gtest/gtest.h>

#include <QApplication>
#include <QLocalSocket>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "lumaphore/platform/single_instance/single_instance.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"

namespace lumaphore::platform::single_instance {
namespace {

using namespace std::chrono_literals;

struct SingleInstance : ::testing::Test, toolkit::testing::WithQtApplication {
  std::vector<std::string> messages;
  std::string name = "single-instance-test-" + std::to_string(::getpid()) + ".socket";

  // Runs the event loop until the other thread's work is done.
  template <class T>
  T wait(std::future<T>& work) {
    while (work.wait_for(0ms) != std::future_status::ready) QApplication::processEvents(QEventLoop::AllEvents, 5);
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
    return work.get();
  }
};

TEST_F(SingleInstance, TheFirstListensLaterOnesHandOverTheirLine) {
  auto first = listen(name, [this](std::string m) { messages.push_back(std::move(m)); });
  ASSERT_TRUE(first);
  EXPECT_FALSE(listen(name, [](std::string) {}));

  auto sent = std::async(std::launch::async, [this] { return send_to_running_instance(name, "lumaphore-client://cb?code=1", 2s); });
  EXPECT_TRUE(wait(sent));
  EXPECT_EQ(messages, std::vector<std::string>{"lumaphore-client://cb?code=1"});

  // Lines that cannot be one message are not sent.
  EXPECT_FALSE(send_to_running_instance(name, "two\nlines", 1s));
  EXPECT_FALSE(send_to_running_instance(name, std::string(kMaxInstanceMessage + 1, 'a'), 1s));

  // A peer that sends more than a message's worth without an end is cut off.
  auto flood = std::async(std::launch::async, [this] {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socket_path(name)));
    if (!socket.waitForConnected(2000)) return false;
    socket.write(QByteArray(static_cast<int>(kMaxInstanceMessage) + 100, 'x'));
    socket.waitForBytesWritten(2000);
    return !socket.waitForReadyRead(1000) || !socket.readAll().startsWith("ok");
  });
  EXPECT_TRUE(wait(flood));
  EXPECT_EQ(messages.size(), 1u);

  // Once the first is gone, the next start listens.
  first.reset();
  EXPECT_FALSE(send_to_running_instance(name, "activate", 500ms));
  auto second = listen(name, [](std::string) {});
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace lumaphore::platform::single_instance
