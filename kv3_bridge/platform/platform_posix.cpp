#include "kv3_bridge/platform/platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace kv3::platform {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path default_data_root() {
  if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg;
  if (auto home = env_path("HOME")) return *home / ".local" / "share";
  return std::filesystem::temp_directory_path();
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

namespace {

// Links followed in a row before a path counts as a loop: the kernel's own
// limit for one lookup (MAXSYMLINKS on Linux).
constexpr int kMaxLinkHops = 40;

// The file `path` finally names through any chain of symbolic links, so a
// replace writes the target and a link stays a link. A dangling link names
// the file to create. Absent for a loop or a link that cannot be read.
std::optional<std::filesystem::path> link_target(std::filesystem::path path) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return std::nullopt;
    path = path.parent_path() / next;  // an absolute target replaces the whole path
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool write_file_atomically(const std::filesystem::path& link_or_file, std::string_view bytes,
                           std::error_code* error) {
  // errno is read at once: the clean-up calls below may change it.
  const auto fail = [error](int code) {
    if (error) *error = std::error_code(code, std::generic_category());
    return false;
  };
  const std::optional<std::filesystem::path> target = link_target(link_or_file);
  if (!target) return fail(ELOOP);
  const std::filesystem::path& path = *target;
  std::string tmp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(errno);
  int code = 0;
  bool ok = write_all(fd, bytes);
  if (!ok) code = errno;
  // Keep the permissions of the file being replaced; a new file gets the usual ones.
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (ok && ::fchmod(fd, mode) != 0) ok = false, code = errno;
  if (ok && ::fsync(fd) != 0) ok = false, code = errno;
  if (::close(fd) != 0 && ok) ok = false, code = errno;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, code = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(code);
  }
  // Make the rename itself durable.
  const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code* error) {
  const auto fail = [error](int code) {
    if (error) *error = std::error_code(code, std::generic_category());
    return false;
  };
#ifdef __linux__
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only a file system that cannot refuse a replace by itself gets the check below.
  if (errno != EINVAL && errno != ENOSYS) return fail(errno);
#endif
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return fail(EEXIST);
  if (errno != ENOENT) return fail(errno);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return true;
}

bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

std::optional<std::time_t> time_from_local(std::tm local) {
  // -1 is also a second before 1970: mktime sets tm_wday only when it succeeds.
  local.tm_wday = -1;
  const std::time_t t = ::mktime(&local);
  if (t == static_cast<std::time_t>(-1) && local.tm_wday == -1) return std::nullopt;
  return t;
}

void set_listen_socket_options(std::intptr_t native_socket) {
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server share the port silently.
  int yes = 1;
  ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool set_tcp_keepalive(std::intptr_t native_socket, int idle_seconds, int interval_seconds, int probes) {
  const int fd = static_cast<int>(native_socket);
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

bool connect_failed(std::intptr_t native_socket) {
  const int fd = static_cast<int>(native_socket);
  pollfd entry{fd, POLLOUT, 0};
  if (::poll(&entry, 1, 0) != 1 || (entry.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return false;
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0;
}

std::vector<std::string> ipv4_interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

int last_socket_error() { return errno; }
void clear_socket_error() { errno = 0; }

namespace {

// The XSI strerror_r fills the buffer; the GNU one may return a static text instead.
[[maybe_unused]] const char* strerror_text(int, const char* buffer) { return buffer; }
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

}  // namespace

// strerror_r, not strerror: the link's thread may ask while the window's does.
std::string socket_error_text(int code) {
  char buffer[256] = "";
  return strerror_text(::strerror_r(code, buffer, sizeof buffer), buffer);
}
int address_in_use_error() { return EADDRINUSE; }
int address_not_available_error() { return EADDRNOTAVAIL; }
bool is_address_not_available(int code) { return code == EADDRNOTAVAIL; }

std::string net_error_text(int code) {
  if (code == ECANCELED) return "Operation aborted.";
  return socket_error_text(code);
}

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal closed
  return set;
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

namespace {

// The pipe's write end: all that a signal handler may reach is a global.
std::atomic<int> g_end_request_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void on_end_request(int) {
  const int saved = errno;
  const char byte = 1;
  // Non-blocking: with the pipe full, enough requests are pending already.
  [[maybe_unused]] const ssize_t n = ::write(g_end_request_write.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

bool set_flags(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

}  // namespace

int end_request_fd() {
  static const int fd = [] {
    int p[2];
    if (::pipe(p) != 0) return -1;
    if (!set_flags(p[0]) || !set_flags(p[1])) {
      ::close(p[0]);
      ::close(p[1]);
      return -1;
    }
    g_end_request_write = p[1];
    struct sigaction action {};
    action.sa_handler = on_end_request;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    return p[0];
  }();
  return fd;
}

void on_console_end(std::function<void()>, std::chrono::milliseconds) {}

void drain_end_requests() {
  const int fd = end_request_fd();
  char buffer[64];
  while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
  }
}

bool owns_console_window() { return false; }
void set_console_title(std::string_view) {}

std::string_view native_line_end() { return "\n"; }

bool write_standard_output(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor shared with a parent that made it non-blocking: wait as a blocking one would.
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace kv3::platform
