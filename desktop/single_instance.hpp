// One window per account and data folder: two would fight over the watch
// API's port and over config.json. The first copy holds a lock file and
// listens on a local socket; a later copy finds the lock taken, asks the
// first to come to the front through the socket, and ends.
#pragma once

#include <functional>

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;

namespace kv3::gui {

class SingleInstance : public QObject {
 public:
  // How long a later copy tries to reach the first, which may still be starting.
  static constexpr int kReachTimeoutMs = 5000;
  // What a later copy sends; anything else on the socket is ignored.
  static constexpr const char* kRaiseRequest = "raise\n";
  // Bytes read from one caller before it is dropped: the request is six.
  static constexpr qint64 kMaxRequestBytes = 64;

  enum class Claim {
    first,        // this copy holds the lock and listens
    raisedOther,  // the first copy was asked to come to the front
    unreachable,  // the lock is held but its holder did not answer
  };

  // The name is made from the account and the data folder.
  explicit SingleInstance(int reachTimeoutMs = kReachTimeoutMs);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Claim claim();
  // Gives the claim up: the socket closes and the lock file goes. For a
  // program that ends by std::_Exit, which runs no destructor.
  void release();
  // Called on the UI thread each time a later copy asks.
  void setRaiseHandler(std::function<void()> handler) { _raise = std::move(handler); }
  // The holder's process id, after an unreachable claim (0 when unknown).
  qint64 holderPid() const { return _holderPid; }
  const QString& name() const { return _name; }
  QString lockFileName() const { return _lock.fileName(); }

 private:
  void listen();
  bool askFirstToRaise();

  QString _name;
  QLockFile _lock;
  QLocalServer* _server = nullptr;
  std::function<void()> _raise;
  qint64 _holderPid = 0;
  int _reachTimeoutMs;
};

}  // namespace kv3::gui
