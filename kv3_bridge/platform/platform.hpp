// The few operating-system services the core needs, one implementation per OS
// (platform_posix.cpp, platform_windows.cpp); nothing else in the tree
// branches on the platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kv3::platform {

// The value of an environment variable as a path, absent when unset or empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The base folder for machine-wide program data when PROGRAMDATA is unset:
// C:\ProgramData on Windows, the XDG data home elsewhere.
std::filesystem::path default_data_root();

// Folder of the running executable, absent when it cannot be found.
std::optional<std::filesystem::path> executable_dir();

// Writes `bytes` to a temporary file beside `path`, flushes it to the disk and
// renames it over `path`, so readers see the old file or the new one, never a
// half-written one. False when any step fails; the old file is then untouched.
// A symbolic link (or a chain of them) stays a link: the file it finally names
// is replaced, beside which the temporary file is written; a dangling link's
// target is created. A loop of links is a failure. On a failure `error`, when
// given, gets the OS's error of the step that failed.
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           std::error_code* error = nullptr);

// Renames `from` to `to` unless something is called `to` already: then false
// with the OS's "file exists" error, and nothing is replaced. A link is
// renamed itself, not the file it names.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code* error = nullptr);

// Local calendar time of a time_t, safely from any thread.
bool local_time(std::time_t t, std::tm& out);
// The time_t of a local calendar time (tm_isdst -1: the zone's rules decide;
// fields out of range carry over, as mktime's do); absent when it has none.
std::optional<std::time_t> time_from_local(std::tm local);
// The moment the local clock reads hour:minute:00 on the local date of `day`
// (hour 0-23, minute 0-59): absent when it never does that day (the hour
// skipped when summer time begins) or the value is out of range. Of a time the
// clock reads twice (when summer time ends), the first.
std::optional<std::time_t> local_time_of_day(std::time_t day, int hour, int minute);

// Options for a listening socket that another process must not share: an
// address in use stays refused, a port left in TIME_WAIT can be taken again.
void set_listen_socket_options(std::intptr_t native_socket);

// Turns on TCP keep-alive on a connected socket: the first probe after
// `idle_seconds` without traffic, the next ones `interval_seconds` apart, and
// after `probes` unanswered ones the connection fails with a time-out. False
// when the system refuses. Windows before 10 (1703) keeps its own 10 probes.
bool set_tcp_keepalive(std::intptr_t native_socket, int idle_seconds, int interval_seconds, int probes);

// Whether a socket whose non-blocking connect was started has failed to
// connect by now: the connect is over and the socket has no peer. False while
// it is still under way, and once connected.
bool connect_failed(std::intptr_t native_socket);

// The error number of the last failed socket call of this thread (errno, or
// WSAGetLastError on Windows), its clearing, and its text in the system's words.
int last_socket_error();
void clear_socket_error();
std::string socket_error_text(int code);
// The error number of an address already in use (EADDRINUSE, WSAEADDRINUSE).
int address_in_use_error();
// The error number of an address that is not one of this machine's, or not
// yet (EADDRNOTAVAIL, WSAEADDRNOTAVAIL), and whether a socket error is that.
int address_not_available_error();
bool is_address_not_available(int code);
// A system error number of a failed connection, lookup or transfer in the
// words the link and the simulator have always shown: strerror's on POSIX
// ("Operation aborted." for a cancelled operation), on Windows the system's
// sentence with its full stop, "asio.system error" when it has none.
std::string net_error_text(int code);

// The local host's name, and its IPv4 addresses by two lookups: the host
// database by name (with the full address list) and the address-information
// lookup. Each throws nothing; a failed lookup gives no addresses.
std::string host_name();
std::vector<std::string> ipv4_addresses_by_name(const std::string& host);
std::vector<std::string> ipv4_addresses_by_addrinfo(const std::string& host);
// The IPv4 addresses of the network interfaces that are up, loopback
// excluded. On many Linux machines the host name resolves only to 127.0.1.1,
// so this is where the LAN address is found.
std::vector<std::string> ipv4_interface_addresses();

// Holds the stop signals (SIGINT, SIGTERM, SIGHUP) back from the calling thread and
// from every thread it starts until release_stop_signals(), so that they
// reach the one thread that waits for them, and never a worker (under
// ThreadSanitizer one that took a signal could leave it pending for good).
// Nothing to do on Windows, whose console signals come on a thread of their own.
void hold_stop_signals();
void release_stop_signals();

// For a program with an event loop: a descriptor that becomes readable once
// SIGTERM, SIGINT or SIGHUP asked the process to end (a pipe the signal
// handlers write to, installed by the first call), and the emptying of it.
// -1 where there are no such signals (Windows: a session's end comes to the
// windows as messages instead).
int end_request_fd();
void drain_end_requests();

// For a console program (Windows): when its console window is closed, or
// the user signs out or the machine shuts down, `request` is called on a
// thread of the system's, which then holds the process up to `hold` so that
// the program can stop cleanly (Windows ends it about 5 s after the close);
// the process ends when the program exits or the hold has passed. An empty
// request takes it back. Ctrl-C and Ctrl-Break are left to the stop
// signals. Nothing elsewhere, where these come as SIGHUP or SIGTERM.
void on_console_end(std::function<void()> request, std::chrono::milliseconds hold);

// Whether this program writes to a console window opened for it alone (Windows,
// started from a shortcut or Explorer, not from a prompt), which closing ends.
bool owns_console_window();
// That console window's title (UTF-8); nothing where there is none.
void set_console_title(std::string_view title);

// Line end of text files written on this platform.
std::string_view native_line_end();

// Writes text to standard output at once, unbuffered, each "\n" as the
// platform's line end (as a text stream would). Blocks for as long as the
// reader does not take it; false when standard output is gone (a closed pipe,
// no handle), which then stays so.
bool write_standard_output(std::string_view text);

}  // namespace kv3::platform
