// The link to Expedition: a TCP client on a thread of its own that keeps the
// connection alive, cuts the stream into lines, feeds each to the parser (with
// a protocol session of its own) and reports every line and connection event
// through one callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kv3_bridge/store/data_store.hpp"

namespace kv3 {

// Where the link stands, for a status line. A failure keeps the link
// unreachable through the pause and the next attempts, so the line does not
// flicker back to connecting every 3 s.
enum class LinkPhase { connecting, connected, unreachable, stopped };

struct LinkState {
  LinkPhase phase = LinkPhase::connecting;
  std::string reason;           // unreachable: why the last attempt failed or the connection ended
  std::optional<double> since;  // connected: when the connection was made, on the store's clock

  bool operator==(const LinkState&) const = default;
};

class TCPListener {
 public:
  // Receives (source, text): source is "INFO", "ERROR" or the host as given
  // to start for a received sentence. Called on the listener's thread.
  using OnPacket = std::function<void(std::string_view source, std::string_view text)>;
  // Receives each sentence as framed, before it is parsed. Called on the listener's thread.
  using OnSentence = std::function<void(std::string_view line)>;

  // Named timing constants of the link.
  static constexpr double kConnectTimeoutSeconds = 5.0;  // connection attempt and each receive
  static constexpr double kReconnectDelaySeconds = 3.0;  // pause after every failure or loss
  static constexpr std::size_t kReceiveBytes = 4096;
  // TCP keep-alive on the connection. Expedition's machine losing power or its
  // Wi-Fi sends no close, and without probes such a connection is held for
  // ever. After 10 s without traffic, 3 unanswered probes 2 s apart end it
  // (about 16 s in all); a live Expedition's kernel answers every probe, so a
  // silent one is never dropped.
  static constexpr int kKeepAliveIdleSeconds = 10;
  static constexpr int kKeepAliveIntervalSeconds = 2;
  static constexpr int kKeepAliveProbes = 3;

  // The link's own words for its connection events, which the headless
  // bridge's summary of repeated failures reads back.
  static constexpr std::string_view kConnectedPrefix = "Connected to ";
  static constexpr std::string_view kRefusedPrefix = "Connection refused to ";
  static constexpr std::string_view kTimeoutPrefix = "Connection timeout to ";
  static constexpr std::string_view kReconnecting = "Reconnecting in 3 seconds...";

  // The parser names channels through the store's catalogue.
  TCPListener(std::shared_ptr<ExpeditionDataStore> data_store, OnPacket on_packet);
  // Stops the link; the thread winds down on its own.
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // Before start: where each received sentence also goes (the race log).
  void set_sentence_tap(OnSentence tap);

  // Starts the connection loop on a detached thread; false when already running.
  bool start(std::string host, std::uint16_t port);
  // Ends the link at once: a blocked connect, receive or pause is cut short
  // silently. Safe from any thread; does not wait for the thread.
  void stop();
  bool is_running() const;
  // The link's phase; connecting until start's first attempt ends, stopped
  // from stop() on. Safe from any thread.
  LinkState link_state() const;
  // Waits until the thread has ended (after stop); false when it has not
  // within the time. For orderly exits and tests.
  bool wait_until_stopped(double seconds) const;

  // Writes text to the connection (listener thread only); false without a
  // connection, or when the write fails (reported as "Send failed: ...").
  bool send(std::string_view data);
  // "{command}*{checksum}\r\n" through send.
  bool send_command(std::string_view command);

  struct Impl;

 private:
  std::shared_ptr<Impl> _impl;  // shared with the thread, which may outlive this object
};

}  // namespace kv3
