#include "desktop/single_instance.hpp"

#include <algorithm>
#include <string>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include "kv3_bridge/config.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kv3::gui {
namespace {

constexpr const char* kRaisedReply = "raised\n";
// A caller that sends nothing useful is dropped after this.
constexpr int kCallerTimeoutMs = 2000;
// A later copy is one person double-clicking: a few waiting is plenty.
constexpr int kMaxPendingCallers = 4;

QString accountName() {
  QString user = qEnvironmentVariable("USERNAME");  // Windows
  if (user.isEmpty()) user = qEnvironmentVariable("USER");
  return user;
}

QString instanceName() {
  const QString config = QString::fromStdWString(get_config_dir().wstring());
  const QByteArray digest =
      QCryptographicHash::hash((accountName() + '\n' + config).toUtf8(), QCryptographicHash::Sha256).toHex();
  return "kv3-bridge-" + QString::fromLatin1(digest.left(16));
}

// The account's own folder where there is one (XDG_RUNTIME_DIR), so no other
// account can take the names first; Windows' temporary folder is the account's.
QString privateFolder() {
#ifndef _WIN32
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
#endif
  return QDir::tempPath();
}

// A pipe name on Windows; elsewhere a socket file in the private folder.
QString serverName(const QString& name) {
#ifdef _WIN32
  return name;
#else
  return privateFolder() + '/' + name + ".socket";
#endif
}

}  // namespace

SingleInstance::SingleInstance(int reachTimeoutMs)
    : _name(instanceName()), _lock(privateFolder() + '/' + _name + ".lock"), _reachTimeoutMs(reachTimeoutMs) {
  // Stale only when its holder has ended, never for its age: a copy may run for days.
  _lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::release() {
  if (_server != nullptr) _server->close();  // on Unix its socket file goes too
  _lock.unlock();
}

SingleInstance::Claim SingleInstance::claim() {
  if (_lock.tryLock(0)) {
    listen();
    return Claim::first;
  }
  // A copy that ended without removing its lock (it ends by _Exit) left its
  // process id there, and when this copy got the same id, as the first process
  // after a restart may, QLockFile takes the lock for a live one. Removing it
  // fails while anyone really holds it.
  qint64 pid = 0;
  QString host, app;
  if (_lock.getLockInfo(&pid, &host, &app) && pid == QCoreApplication::applicationPid() &&
      _lock.removeStaleLockFile() && _lock.tryLock(0)) {
    listen();
    return Claim::first;
  }
  if (askFirstToRaise()) return Claim::raisedOther;
  if (!_lock.getLockInfo(&_holderPid, &host, &app)) _holderPid = 0;
  return Claim::unreachable;
}

void SingleInstance::listen() {
  _server = new QLocalServer(this);
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  _server->setMaxPendingConnections(kMaxPendingCallers);
  // The lock is ours, so a socket file left by a crash has no owner.
  QLocalServer::removeServer(serverName(_name));
  if (!_server->listen(serverName(_name))) return;  // still the one copy; it just cannot be raised
  connect(_server, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* caller = _server->nextPendingConnection()) {
      QTimer::singleShot(kCallerTimeoutMs, caller, [caller] { caller->abort(); });
      connect(caller, &QLocalSocket::disconnected, caller, &QObject::deleteLater);
      connect(caller, &QLocalSocket::readyRead, caller, [this, caller] {
        QByteArray request = caller->property("request").toByteArray();
        request += caller->read(kMaxRequestBytes - request.size());
        if (request.size() >= kMaxRequestBytes) {
          caller->abort();
          return;
        }
        caller->setProperty("request", request);
        if (request != kRaiseRequest) return;
        if (_raise) _raise();
        caller->write(kRaisedReply);
        caller->disconnectFromServer();
      });
    }
  });
}

bool SingleInstance::askFirstToRaise() {
#ifdef _WIN32
  // The copy just started has the right to the foreground; it passes it on.
  AllowSetForegroundWindow(ASFW_ANY);
#endif
  const QDeadlineTimer deadline(_reachTimeoutMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(serverName(_name));
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
      socket.write(kRaiseRequest);
      QByteArray reply;
      while (reply.size() < qsizetype(std::char_traits<char>::length(kRaisedReply)) &&
             socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
        reply += socket.read(kMaxRequestBytes);
      reply += socket.read(kMaxRequestBytes);  // what came with the close
      return reply.startsWith(kRaisedReply);
    }
    // The first copy may hold the lock and not listen yet.
    QThread::msleep(100);
  }
  return false;
}

}  // namespace kv3::gui
