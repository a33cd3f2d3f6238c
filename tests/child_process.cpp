/*
 * Runs a program with its standard output and error on pipes, with one implementation for Windows
 * and one for POSIX behind the same class. The constructor builds arguments and environment,
 * starts the child and keeps the read ends. Standard output gathers in _stdout, which port,
 * read_stdout_until and all_stdout share, so text read by one is still there for the others; error
 * output is read by all_stderr alone. The exited flag records that the end was seen, and decides
 * whether the destructor still has to kill the child.
 */
#include "child_process.hpp"

#include <cwchar>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "kv3_bridge/text.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kv3::test {
namespace {
using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as endless. Less than a whole millisecond
// left counts as 0.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The NAME=value entries of `inherited` with the changes made, the changed names last.
std::vector<std::string> changed_environment(const std::vector<std::string>& inherited,
                                             const ChildProcess::Environment& changes) {
  std::vector<std::string> out;
  for (const std::string& entry : inherited) {
    // The search for '=' starts at index 1 since Windows keeps entries such as "=C:=C:\dir", whose
    // name is "=C:". "PATH=/bin" gives "PATH".
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=', 1));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.first == name;
    if (!changed) out.push_back(entry);
  }
  // A change without a value adds nothing here, and its inherited entry was skipped above, so the
  // variable is gone.
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}
}  // namespace

#ifdef _WIN32

namespace {

// UTF-8 to UTF-16: the first call measures, the second fills. Empty text returns early because the
// conversion fails on a length of 0.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument needs quotes too, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them, so they are held back until the next
    // character is known. Before a quote they double, plus one to escape it: a\"b is written as
    // "a\\\"b".
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

struct ChildProcess::Impl {
  PROCESS_INFORMATION process{};
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  bool exited = false;
  DWORD code = 0;

  // Appends what the pipe holds now; false at its end.
  static bool read_some(HANDLE pipe, std::string& into, bool block) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    // An open but empty pipe is a success with nothing appended, which lets a polling caller tell
    // "nothing yet" from "ended".
    if (available == 0 && !block) return true;
    char buffer[4096];
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
    into.append(buffer, n);
    return true;
  }
};

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args, const Environment& changes)
    : _impl(new Impl) {
  // The environment block: each NAME=value ends with a null, the block with another.
  std::wstring block;
  // Without changes the block stays empty and CreateProcessW gets null, which hands down this
  // process's environment as it is.
  if (!changes.empty()) {
    std::vector<std::string> inherited;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
      for (const wchar_t* p = strings; *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::wstring wide(p);
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                          nullptr, nullptr);
        std::string entry(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), entry.data(), n, nullptr,
                            nullptr);
        inherited.push_back(std::move(entry));
      }
      FreeEnvironmentStringsW(strings);
    }
    for (const std::string& entry : changed_environment(inherited, changes)) {
      block += widen(entry);
      block += L'\0';
    }
    block += L'\0';
  }
  std::wstring line;
  append_quoted(line, widen(program));
  for (const std::string& a : args) append_quoted(line, widen(a));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_write = nullptr, err_write = nullptr;
  if (!CreatePipe(&_impl->out, &out_write, &inherit, 0) || !CreatePipe(&_impl->err, &err_write, &inherit, 0))
    throw std::runtime_error("CreatePipe");
  // Both ends were created inheritable; the child needs only the write ends, so the read ends are
  // taken out.
  SetHandleInformation(_impl->out, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(_impl->err, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  // The command line must be a writable buffer, as CreateProcessW may modify it. The Unicode flag
  // tells it that the block holds wide characters.
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                     block.empty() ? nullptr : block.data(), nullptr, &startup, &_impl->process);
  // The parent's write ends must go, or the pipes would stay open after the child ended and a
  // blocking read would never see the end.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() {
  if (!_impl->exited) {
    TerminateProcess(_impl->process.hProcess, 1);
    WaitForSingleObject(_impl->process.hProcess, INFINITE);
  }
  CloseHandle(_impl->process.hProcess);
  CloseHandle(_impl->process.hThread);
  CloseHandle(_impl->out);
  CloseHandle(_impl->err);
}

bool ChildProcess::read_stdout_until(const std::function<bool(std::string_view)>& done,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The test comes before the deadline check, so output already held succeeds even with a timeout
  // of 0. Peeking every 2 ms keeps a silent child from blocking the call past its deadline.
  while (!done(_stdout)) {
    if (ms_left(deadline) == 0 || !Impl::read_some(_impl->out, _stdout, false)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::optional<int> ChildProcess::wait() {
  if (!_impl->exited) {
    if (WaitForSingleObject(_impl->process.hProcess, static_cast<DWORD>(ms_left(Clock::now() + kTimeout))) !=
        WAIT_OBJECT_0)
      return std::nullopt;
    // Kept in _impl, so later calls answer without waiting again.
    GetExitCodeProcess(_impl->process.hProcess, &_impl->code);
    _impl->exited = true;
  }
  return static_cast<int>(_impl->code);
}

std::optional<int> ChildProcess::terminate() {
  TerminateProcess(_impl->process.hProcess, 1);
  wait();
  return std::nullopt;  // ended, not stopped
}

std::string ChildProcess::all_stdout() {
  if (!_impl->exited) terminate();  // reads to the end, which a running program never gives
  while (Impl::read_some(_impl->out, _stdout, true)) {
  }
  return _stdout;
}

std::string ChildProcess::all_stderr() {
  if (!_impl->exited) terminate();
  std::string text;
  while (Impl::read_some(_impl->err, text, true)) {
  }
  return text;
}

long ChildProcess::resident_kb() const { return -1; }

#else

struct ChildProcess::Impl {
  pid_t pid = -1;
  int out = -1, err = -1;
  // The raw waitpid status, decoded in wait().
  int status = 0;
  bool exited = false;

  // Ends the program at once when it still runs.
  void end() {
    // A child that has already ended is reaped here without a kill, so its own exit status is
    // kept.
    if (exited || ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      return;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    exited = true;
  }

  // Blocks until there is data or the end; end and error both give false.
  static bool read_some(int fd, std::string& into) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
};

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args, const Environment& changes)
    : _impl(new Impl) {
  args.insert(args.begin(), program);
  // These pointers lead into the strings of args, which must not change or move until the spawn is
  // done. The same holds for envp and env.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> inherited;
  for (char** e = environ; *e != nullptr; ++e) inherited.emplace_back(*e);
  std::vector<std::string> env = changed_environment(inherited, changes);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec drops these descriptors in the child, while the copies dup2 makes on 1 and 2
  // lack the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const int rc = ::posix_spawn(&_impl->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // With the write ends closed here, a read reports the end once the child's copies are gone too.
  _impl->out = out[0];
  _impl->err = err[0];
  if (rc != 0) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it is neither signalled nor waited for.
  if (!_impl->exited) {
    ::kill(_impl->pid, SIGKILL);
    ::waitpid(_impl->pid, nullptr, 0);
  }
  ::close(_impl->out);
  ::close(_impl->err);
}

bool ChildProcess::read_stdout_until(const std::function<bool(std::string_view)>& done,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done(_stdout)) {
    pollfd p{_impl->out, POLLIN, 0};
    const int left = ms_left(deadline);
    // poll bounds the wait, and each round gets only what remains of the one deadline. A hang-up
    // wakes it as well; the read then finds the end and gives false.
    if (left <= 0 || ::poll(&p, 1, left) <= 0 || !Impl::read_some(_impl->out, _stdout)) return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait() {
  const auto deadline = Clock::now() + kTimeout;
  while (!_impl->exited) {
    // waitpid has no timeout, so it is asked without blocking every 2 ms.
    const pid_t r = ::waitpid(_impl->pid, &_impl->status, WNOHANG);
    if (r == _impl->pid) _impl->exited = true;
    else if (Clock::now() > deadline) return std::nullopt;
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(_impl->status)) return std::nullopt;
  return WEXITSTATUS(_impl->status);
}

std::optional<int> ChildProcess::terminate() { return end_with(SIGTERM); }

void ChildProcess::signal(int signal) { ::kill(_impl->pid, signal); }

// A program that handles the signal and exits gives its code; one that dies of it gives nothing.
std::optional<int> ChildProcess::end_with(int signal) {
  ::kill(_impl->pid, signal);
  return wait();
}

std::string ChildProcess::all_stdout() {
  // What the child wrote before its end stays in the pipe and can still be read.
  _impl->end();  // reads to the end, which a running program never gives
  while (Impl::read_some(_impl->out, _stdout)) {
  }
  return _stdout;
}

std::string ChildProcess::all_stderr() {
  _impl->end();
  std::string text;
  while (Impl::read_some(_impl->err, text)) {
  }
  return text;
}

long ChildProcess::resident_kb() const {
  const std::string status = read_file_text("/proc/" + std::to_string(_impl->pid) + "/status");
  // An ended but unreaped process has no such line, which gives -1.
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  const auto end = status.find("kB", at);
  return static_cast<long>(parse_int(std::string_view(status).substr(at + 6, end - at - 6)).value_or(-1));
}

#endif

std::uint16_t ChildProcess::port() {
  // Waiting for the newline keeps a port from being read half-arrived, as 80 out of 8080.
  if (!read_stdout_until("\n", kTimeout)) throw std::runtime_error("no listening line, got: " + _stdout);
  const std::string first = _stdout.substr(0, _stdout.find('\n'));
  // The last colon, since an IPv6 address holds colons of its own.
  const auto port = parse_int(std::string_view(first).substr(first.rfind(':') + 1));
  if (!first.starts_with("listening on ") || !port) throw std::runtime_error("odd first line: " + first);
  return static_cast<std::uint16_t>(*port);
}

// Searches all the output so far each time, so text split between two reads is found.
bool ChildProcess::read_stdout_until(std::string_view text, std::chrono::milliseconds timeout) {
  return read_stdout_until([text](std::string_view out) { return out.find(text) != std::string_view::npos; },
                           timeout);
}

}  // namespace kv3::test
