/*
 * Keeps one instance per user with a lock file beside a Unix socket, and carries one line of text
 * from a later instance to the first. listen() takes the lock before it opens the socket; accept()
 * then checks each peer, gathers its bytes up to the newline, answers "ok" and passes the line to
 * the callback. send_to_running_instance() is the blocking other end, and both sides get the path
 * from socket_path().
 */
#include <QByteArray>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "lumaphore/platform/single_instance/single_instance.hpp"

namespace lumaphore::platform::single_instance {

namespace {

// A peer of another user is refused before anything is read.
bool same_user(const QLocalSocket& socket) {
  // The kernel fills in the peer's ids, not the peer itself; a failed query counts as another
  // user.
  ucred cred{};
  socklen_t len = sizeof cred;
  const auto fd = static_cast<int>(socket.socketDescriptor());
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

class LocalInstanceServer final : public InstanceServer {
 public:
  explicit LocalInstanceServer(std::function<void(std::string)> on_message) : on_message_(std::move(on_message)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] { accept(); });
  }

  // The lock file decides which instance runs (a dead holder's lock is
  // taken over); only its holder replaces the socket file, which a crashed
  // instance may have left.
  bool listen(const QString& path) {
    lock_ = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    // Zero turns off expiry by age, so a lock whose holder still runs is not taken over however
    // old it gets.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) return false;
    QLocalServer::removeServer(path);
    return server_.listen(path);
  }

 private:
  void accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      socket->setParent(&server_);
      if (!same_user(*socket)) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      // Room for the longest message and its newline: 8192 + 1 bytes.
      socket->setReadBufferSize(kMaxInstanceMessage + 1);
      // Shared by the copies of take, so a line that arrives in pieces adds up across calls.
      auto buffer = std::make_shared<QByteArray>();
      auto take = [this, socket, buffer] {
        buffer->append(socket->readAll());
        const auto end = buffer->indexOf('\n');
        // Up to 8192 bytes without a newline may still become a message; at 8193 the line is too
        // long whatever follows, and the peer is cut off below.
        if (end < 0 && static_cast<std::size_t>(buffer->size()) <= kMaxInstanceMessage) return;
        if (end >= 0 && static_cast<std::size_t>(end) <= kMaxInstanceMessage) {
          std::string message = buffer->left(end).toStdString();
          socket->write("ok\n");
          socket->flush();
          socket->disconnectFromServer();
          socket->deleteLater();
          on_message_(std::move(message));
          return;
        }
        socket->abort();
        socket->deleteLater();
      };
      QObject::connect(socket, &QLocalSocket::readyRead, socket, take);
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // Bytes that came before readyRead was connected may raise no further signal, so they are
      // taken here.
      if (socket->bytesAvailable() > 0) take();
    }
  }

  // Declared before server_ and so destroyed after it: the socket is closed before another
  // instance can get the lock and put its own in place.
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  std::function<void(std::string)> on_message_;
};

}  // namespace

std::string socket_path(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && QDir(QString::fromLocal8Bit(runtime)).exists()) {
    return std::string(runtime) + "/" + name;
  }
  // The temporary folder is shared between users, so the user id keeps their names apart.
  return QDir::tempPath().toStdString() + "/" + name + "-" + std::to_string(::getuid());
}

std::unique_ptr<InstanceServer> listen(const std::string& name, std::function<void(std::string)> on_message) {
  auto server = std::make_unique<LocalInstanceServer>(std::move(on_message));
  if (!server->listen(QString::fromStdString(socket_path(name)))) return nullptr;
  return server;
}

bool send_to_running_instance(const std::string& name, const std::string& message,
                              std::chrono::milliseconds timeout) {
  if (message.size() > kMaxInstanceMessage || message.find('\n') != std::string::npos) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socket_path(name)));
  // Each of the three waits below gets the full timeout, so with 500 ms the call can last about
  // 1.5 s.
  const int ms = static_cast<int>(timeout.count());
  if (!socket.waitForConnected(ms)) return false;
  QByteArray line = QByteArray::fromStdString(message);
  line.append('\n');
  socket.write(line);
  if (!socket.waitForBytesWritten(ms)) return false;
  // The running instance answers once it took the line.
  if (!socket.waitForReadyRead(ms)) return false;
  return socket.readAll().startsWith("ok");
}

}  // namespace lumaphore::platform::single_instance
