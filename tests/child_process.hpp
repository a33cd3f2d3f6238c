// A program of ours run as a real child process, its standard output and
// error piped back (posix_spawn, or CreateProcessW on Windows).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv3::test {

class ChildProcess {
 public:
  // How long a program may take to start or to end: generous, since the
  // sanitizer builds start and stop slowly on a busy machine.
  static constexpr std::chrono::seconds kTimeout{10};
  // Whether terminate() asks the program to stop (SIGTERM). A Windows console
  // program stops cleanly on Ctrl-C or Ctrl-Break only, which cannot be sent to
  // a child without a console of its own: there terminate() ends it hard.
  static constexpr bool kTerminateAsksToStop =
#ifdef _WIN32
      false;
#else
      true;
#endif

  // Variables of this process's environment the program gets otherwise: a
  // value replaces or adds one, none removes it.
  using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

  ChildProcess(const std::string& program, std::vector<std::string> args, const Environment& changes = {});
  ~ChildProcess();  // ends the program when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // From the first line, "listening on ADDR:PORT" (the simulator's); throws without one.
  std::uint16_t port();
  // Reads standard output as it comes until it holds `text`; false when it
  // does not within `timeout` or the output ends first.
  bool read_stdout_until(std::string_view text, std::chrono::milliseconds timeout);
  // The same until `done` holds for all the output read so far.
  bool read_stdout_until(const std::function<bool(std::string_view)>& done, std::chrono::milliseconds timeout);
  // The exit code; nothing when it did not end in time or was ended by a signal.
  std::optional<int> wait();
  std::optional<int> terminate();
#ifndef _WIN32
  // The same with another signal (SIGINT, SIGHUP...).
  std::optional<int> end_with(int signal);
  // Sends a signal and returns (SIGSTOP, SIGCONT).
  void signal(int signal);
#endif
  // Everything written; a program that has not ended by then is ended first.
  std::string all_stdout();
  std::string all_stderr();
  // Resident memory in kB, -1 where it cannot be read.
  long resident_kb() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
  std::string _stdout;
};

}  // namespace kv3::test
