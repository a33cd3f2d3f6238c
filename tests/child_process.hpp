// A program of ours run as a real child process, its standard output and
// error piped back. POSIX only: the child is started with posix_spawn.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kv3_bridge/text.hpp"
#include "test_support.hpp"

extern char** environ;

namespace kv3::test {

// A program run as a child process with its stdout and stderr piped back.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTimeout{3};

  ChildProcess(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int rc = ::posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    _out = out[0];
    _err = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + program);
  }
  ~ChildProcess() {
    if (!_exited) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    ::close(_out);
    ::close(_err);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return _pid; }

  // From the first line, "listening on ADDR:PORT" (the simulator's).
  std::uint16_t port() {
    const auto deadline = Clock::now() + kTimeout;
    while (_stdout.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{_out, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0 || !_read_some(_out, _stdout))
        throw std::runtime_error("no listening line, got: " + _stdout);
    }
    const std::string first = _stdout.substr(0, _stdout.find('\n'));
    const auto port = parse_int(std::string_view(first).substr(first.rfind(':') + 1));
    if (!first.starts_with("listening on ") || !port) throw std::runtime_error("odd first line: " + first);
    return static_cast<std::uint16_t>(*port);
  }

  // The exit code; nothing when it did not exit normally in time.
  std::optional<int> wait() {
    const auto deadline = Clock::now() + kTimeout;
    while (!_exited) {
      const pid_t r = ::waitpid(_pid, &_status, WNOHANG);
      if (r == _pid) _exited = true;
      else if (Clock::now() > deadline) return std::nullopt;
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(_status)) return std::nullopt;
    return WEXITSTATUS(_status);
  }
  std::optional<int> terminate() {
    ::kill(_pid, SIGTERM);
    return wait();
  }

  // Everything written, once the process has ended.
  std::string all_stdout() {
    while (_read_some(_out, _stdout)) {
    }
    return _stdout;
  }
  std::string all_stderr() {
    std::string text;
    while (_read_some(_err, text)) {
    }
    return text;
  }

  // Resident memory in kB, from /proc.
  long resident_kb() const {
    const std::string status = test::read_file_text("/proc/" + std::to_string(_pid) + "/status");
    const auto at = status.find("VmRSS:");
    if (at == std::string::npos) return -1;
    const auto end = status.find("kB", at);
    return static_cast<long>(parse_int(std::string_view(status).substr(at + 6, end - at - 6)).value_or(-1));
  }

 private:
  static bool _read_some(int fd, std::string& into) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t _pid = -1;
  int _out = -1, _err = -1;
  int _status = 0;
  bool _exited = false;
  std::string _stdout;
};

}  // namespace kv3::test
