// The operating-system layer, on whichever system the tests run (Linux, or
// the Windows build under Wine).
#include <gtest/gtest.h>

#ifdef _WIN32
#include "kv3_bridge/platform/windows_support.hpp"  // windows.h after winsock2.h
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kv3_bridge/platform/firewall.hpp"
#include "kv3_bridge/feed/net_error.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/platform/shell.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

using namespace std::chrono_literals;

// Gives bare names, one level deep and in no particular order. The callers compare against a
// one-element list, so order doesn't matter and any leftover file shows up as a second entry.
std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The first write creates the file and the second has to replace an existing one, so both paths
// are covered.
TEST(PlatformFiles, AtomicReplaceLeavesTheNewFileAndNothingElse) {
  test::TempDir dir;
  const auto path = dir.path() / "config.json";
  ASSERT_TRUE(platform::write_file_atomically(path, "first"));
  // The length is passed because the text holds a NUL: 6 letters, CR, LF, NUL and x make 10 bytes.
  // Built from the bare literal, the string would stop at the NUL after 8.
  ASSERT_TRUE(platform::write_file_atomically(path, std::string("second\r\n\0x", 10)));
  EXPECT_EQ(test::read_file_text(path), std::string("second\r\n\0x", 10));  // bytes as given: no text-mode
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"config.json"});
  // A missing parent folder is not created for the caller; the write reports failure through its
  // return value.
  EXPECT_FALSE(platform::write_file_atomically(dir.path() / "missing" / "config.json", "x"));
}

#ifdef _WIN32
// The file opened as a scanner or indexer would: nobody may delete or replace it meanwhile.
HANDLE hold(const std::filesystem::path& path) {
  // Sharing only reads, without FILE_SHARE_DELETE, is what makes a rename over the file or its
  // deletion fail while the handle is open. The caller must close the handle.
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

TEST(PlatformFiles, AtomicReplaceWaitsOutABriefHoldAndGivesUpOnALongOne) {
  test::TempDir dir;
  const auto path = dir.path() / "channels.xml";
  ASSERT_TRUE(platform::write_file_atomically(path, "old"));

  HANDLE brief = hold(path);
  ASSERT_NE(brief, INVALID_HANDLE_VALUE);
  // Closes the handle from a second thread, because the write below blocks this one while it
  // retries. The write therefore has to keep trying for roughly 200 ms to succeed.
  std::thread release([brief] {
    std::this_thread::sleep_for(200ms);
    CloseHandle(brief);
  });
  // EXPECT rather than ASSERT: returning here would destroy a thread not yet joined, which ends
  // the whole program.
  EXPECT_TRUE(platform::write_file_atomically(path, "new"));
  release.join();
  EXPECT_EQ(test::read_file_text(path), "new");

  HANDLE long_hold = hold(path);
  ASSERT_NE(long_hold, INVALID_HANDLE_VALUE);
  // Nothing releases this handle until the call returns, so the write must give up by itself. A
  // retry without a limit would hang the test here.
  EXPECT_FALSE(platform::write_file_atomically(path, "newer"));
  CloseHandle(long_hold);
  EXPECT_EQ(test::read_file_text(path), "new");  // the old file is untouched
  // The failed attempt must also remove whatever it wrote beside the target.
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"channels.xml"});
}
#endif

// Every file, folder and link below dir, as paths relative to it with '/'.
std::set<std::string> tree(const std::filesystem::path& dir) {
  std::set<std::string> out;
  // The iterator lists links to folders without entering them, and lexically_relative works on the
  // text of the path alone. A dangling or looping link thus appears under its own name instead of
  // being resolved.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.insert(e.path().lexically_relative(dir).generic_string());
  return out;
}

// Each case builds its links in a fresh folder, writes through the first one, then checks three
// things: which file got the bytes, that every link still stands, and that the tree holds nothing
// unexpected.
TEST(PlatformFiles, AtomicReplaceThroughALinkReplacesTheFileItNames) {
  struct Link {
    const char* at;
    const char* to;  // as written in the link; absolute when to_absolute
    bool to_absolute = false;
  };
  struct Case {
    const char* what;
    std::vector<Link> links;  // the first is the path written to
    const char* written;      // the file that gets the bytes; none when the write must fail
  };
  // Relative targets count from the folder of the link that holds them: data/config.json pointing
  // to ../elsewhere/real.json names elsewhere/real.json under the root.
  const Case cases[] = {
      {"link to a file in another folder", {{"data/config.json", "../elsewhere/real.json"}}, "elsewhere/real.json"},
      {"absolute link", {{"data/config.json", "elsewhere/real.json", true}}, "elsewhere/real.json"},
      {"chain of two links",
       {{"data/config.json", "hop.json"}, {"data/hop.json", "elsewhere/real.json", true}},
       "elsewhere/real.json"},
      // The second link's target is relative to its own folder, not the first link's.
      {"chain through another folder",
       {{"data/config.json", "../elsewhere/hop.json"}, {"elsewhere/hop.json", "real.json"}},
       "elsewhere/real.json"},
      {"dangling link", {{"data/config.json", "../elsewhere/new.json"}}, "elsewhere/new.json"},
      {"dangling link into a missing folder", {{"data/config.json", "../missing/new.json"}}, nullptr},
      {"loop", {{"data/config.json", "hop.json"}, {"data/hop.json", "config.json"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::IsolatedFiles files;
    const auto root = files.data_dir().parent_path();
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "elsewhere");
    test::write_file(root / "elsewhere" / "real.json", "old");
    // Gives the target exactly as stored in the link. It serves both to create the link and to
    // check afterwards that its text is unchanged.
    const auto link_text = [&root](const Link& link) {
      return link.to_absolute ? root / link.to : std::filesystem::path(link.to);
    };
    std::set<std::string> expected = {"data", "elsewhere", "elsewhere/real.json"};
    for (const Link& link : c.links) {
      std::error_code ec;
      std::filesystem::create_symlink(link_text(link), root / link.at, ec);
      // Some systems or accounts may not create links. The skip leaves the whole test, so the
      // remaining cases don't run either.
      if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
      expected.insert(link.at);
    }
    const bool ok = platform::write_file_atomically(root / c.links[0].at, "new");
    EXPECT_EQ(ok, c.written != nullptr);
    if (c.written) {
      EXPECT_EQ(test::read_file_text(root / c.written), "new");
      // A set, so adding elsewhere/real.json again changes nothing, while the dangling link's
      // elsewhere/new.json becomes a new entry.
      expected.insert(c.written);
    } else {
      EXPECT_EQ(test::read_file_text(root / "elsewhere" / "real.json"), "old");
    }
    for (const Link& link : c.links) {
      // Renaming a new file onto the link's own path would turn the link into a plain file; this
      // catches that.
      EXPECT_TRUE(std::filesystem::is_symlink(root / link.at)) << link.at;
      std::error_code ec;
      // On an error read_symlink returns an empty path, which then fails the comparison, so ec
      // needs no check of its own.
      EXPECT_EQ(std::filesystem::read_symlink(root / link.at, ec), link_text(link)) << link.at;
    }
    EXPECT_EQ(tree(root), expected);  // no temporary file left anywhere
  }
}

TEST(PlatformFiles, LineEndsAreThePlatforms) {
#ifdef _WIN32
  EXPECT_EQ(platform::native_line_end(), "\r\n");
#else
  EXPECT_EQ(platform::native_line_end(), "\n");
#endif
}

TEST(PlatformPaths, ExecutableDirHoldsTheRunningProgram) {
  const auto dir = platform::executable_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->is_absolute()) << dir->string();
  // KV3_EXE_SUFFIX must be a string literal, since it is joined to the name at compile time.
  EXPECT_TRUE(std::filesystem::exists(*dir / ("kv3_core_tests" KV3_EXE_SUFFIX))) << dir->string();
}

TEST(PlatformPaths, EnvironmentPathsAreReadBack) {
  test::TempDir dir;
  // Kept so the last line can restore it; nullopt stands for a variable that was not set. The
  // checks between are EXPECTs, so a failure still reaches the restore.
  const auto old = platform::env_path("KV3_TEST_PATH");
  const auto folder = dir.path() / "Caf\u00e9 \u26f5";  // survives any code page
  test::set_env("KV3_TEST_PATH", folder);
  EXPECT_EQ(platform::env_path("KV3_TEST_PATH"), folder);
  test::set_env("KV3_TEST_PATH", std::nullopt);
  EXPECT_EQ(platform::env_path("KV3_TEST_PATH"), std::nullopt);
  test::set_env("KV3_TEST_PATH", old);
}

TEST(PlatformNetwork, LocalAddressLookupsGiveDottedQuads) {
  const std::regex quad(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
  // A machine without a network may give an empty list, which passes.
  for (const std::string& a : platform::ipv4_interface_addresses()) {
    EXPECT_TRUE(std::regex_match(a, quad)) << a;
    EXPECT_FALSE(a.starts_with("127.")) << a;  // loopback is left out
  }
  EXPECT_FALSE(platform::host_name().empty());
  // Unlike the interface list, a lookup by name keeps loopback addresses.
  const std::vector<std::string> local = platform::ipv4_addresses_by_addrinfo("localhost");
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
  for (const std::string& a : platform::ipv4_addresses_by_name(platform::host_name()))
    EXPECT_TRUE(std::regex_match(a, quad)) << a;
}

TEST(PlatformNetwork, SocketErrorsHaveTheSystemsWords) {
  const std::string text = platform::socket_error_text(platform::address_in_use_error());
  EXPECT_FALSE(text.empty());
  // Without its first letter the word matches both "Unknown" and "unknown".
  EXPECT_EQ(text.find("nknown"), std::string::npos) << text;
  // Windows ends its system messages with a line break, which would split a log line.
  EXPECT_NE(text.back(), '\n');
}

// The system takes the link's keep-alive settings on a connected socket; the
// probes themselves are tried on Linux, in SlowHeadless.*.
TEST(PlatformNetwork, KeepAliveIsTurnedOnForAConnection) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
  net::ip::tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  net::socket_base::keep_alive before;
  socket.get_option(before);
  EXPECT_FALSE(before.value());
  EXPECT_TRUE(platform::set_tcp_keepalive(static_cast<std::intptr_t>(socket.native_handle()), 10, 2, 3));
  net::socket_base::keep_alive after;
  socket.get_option(after);
  EXPECT_TRUE(after.value());
}

// The link's and the simulator's error lines keep the words of standalone
// Asio, which Boost words differently: POSIX says "Operation canceled" for a
// cancel, Windows drops the full stop and names a missing text otherwise.
TEST(PlatformNetwork, LinkErrorsKeepTheirWords) {
  namespace error = boost::asio::error;
  EXPECT_EQ(net_error_text(error::eof), "End of file");
#ifdef _WIN32
  const boost::system::error_code codes[] = {
      error::connection_refused, error::connection_reset, error::timed_out, error::host_not_found,
      error::network_unreachable, error::operation_aborted, error::access_denied, error::address_in_use};
  for (const boost::system::error_code& ec : codes) {
    const std::string boost_words = ec.message();
    // Boost's "X" becomes "X." here, and its "Unknown error" text becomes "asio.system error".
    const std::string expected = boost_words.starts_with("Unknown error") ? "asio.system error" : boost_words + ".";
    EXPECT_EQ(net_error_text(ec), expected) << ec.value();
  }
#else
  EXPECT_EQ(net_error_text(error::operation_aborted), "Operation aborted.");
  EXPECT_EQ(net_error_text(error::host_not_found), "Host not found (authoritative)");
  // Ordinary errno values keep the C library's own words; only the two codes above differ.
  for (const int code : {ECONNREFUSED, ECONNRESET, ETIMEDOUT, ENETUNREACH, EPIPE, EADDRINUSE}) {
    EXPECT_EQ(net_error_text(boost::system::error_code(code, boost::system::system_category())), std::strerror(code));
  }
#endif
}

TEST(Firewall, OnlyPlainPortNumbersReachTheCommandLine) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Digits only, from 1 to 65535. A leading space or plus sign is refused although common number
  // parsers accept it.
  const Case cases[] = {{"5001", true}, {"1", true},     {"65535", true}, {"0", false},     {"65536", false},
                        {"", false},    {" 5001", false}, {"+5001", false}, {"50 01", false}, {"5001'; x", false}};
  for (const Case& c : cases) EXPECT_EQ(is_firewall_port_text(c.text), c.ok) << c.text;
}

TEST(Firewall, StartsElevatedPowerShellThroughTheShellSeam) {
  std::vector<std::pair<std::string, std::string>> calls;
  platform::set_shell_execute_hook([&calls](const std::string& file, const std::string& parameters) {
    calls.emplace_back(file, parameters);
    return platform::ShellResult{true, true, 0, 0, {}};
  });
  const FirewallResult result = run_firewall_command("5001");
  platform::set_shell_execute_hook({});
  EXPECT_EQ(result.outcome, FirewallOutcome::done);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "powershell.exe");
  // The allow rule replaced, then the inbound Block rules of our two programs
  // removed, found by file name alone: no other rule, direction or action.
  // Any failure stops it, writes its text to the error file and exits 1.
  const std::filesystem::path error_file = test::firewall_error_file(calls[0].second);
  ASSERT_FALSE(error_file.empty()) << calls[0].second;
  EXPECT_EQ(calls[0].second,
            firewall_command_parameters("5001", std::string(reinterpret_cast<const char*>(error_file.u8string().c_str()))));
  const std::string head = "-Command \"$ErrorActionPreference = 'Stop'; try { "
            "Remove-NetFirewallRule -DisplayName 'Kestrova3 Bridge' -ErrorAction SilentlyContinue; "
            "New-NetFirewallRule -DisplayName 'Kestrova3 Bridge' -Direction Inbound -Protocol TCP -LocalPort 5001 "
            "-Action Allow -Profile Private,Domain | Out-Null; "
            "Get-NetFirewallApplicationFilter | "
            "Where-Object { (Split-Path $_.Program -Leaf) -in 'KV3_Bridge.exe','kv3_bridged.exe' } | "
            "Get-NetFirewallRule | Where-Object { $_.Direction -eq 'Inbound' -and $_.Action -eq 'Block' } | "
            "Remove-NetFirewallRule } catch { $_.Exception.Message | Out-File -LiteralPath "
            "([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
  EXPECT_EQ(calls[0].second.substr(0, head.size()), head);
  EXPECT_TRUE(calls[0].second.ends_with("'))) -Encoding UTF8; exit 1 }\"")) << calls[0].second;
  // One double-quoted argument: a quote inside would end it early.
  EXPECT_EQ(std::count(calls[0].second.begin(), calls[0].second.end(), '"'), 2);
}

// The temporary folder is named after the user: whatever its quotes and
// script, the command names the file exactly and stays one argument.
TEST(Firewall, TheErrorFileReachesTheCommandWhateverItsName) {
  for (const std::string file : {"C:\\Users\\sailor\\AppData\\Local\\Temp\\e.txt",
                                 "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\e.txt",
                                 "C:\\Users\\Ren\xC3\xA9\xE2\x80\x99s \"x\"; $(calc)\\Temp\\\xE8\x88\xB9.txt", "ab", "a"}) {
    SCOPED_TRACE(file);
    const std::string parameters = firewall_command_parameters("5001", file);
    const std::u8string decoded = test::firewall_error_file(parameters).u8string();
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), file);
    EXPECT_EQ(std::count(parameters.begin(), parameters.end(), '"'), 2);
  }
}

// The console's window closed, a sign-out, a shutdown: the request is made
// and the handler holds the process (TRUE once the hold is over); Ctrl-C and
// Ctrl-Break go on to the stop signals, and nothing is asked once it is taken back.
TEST(ConsoleEnd, TheConsolesEndAsksTheProgramToStopAndHoldsTheProcess) {
#ifdef _WIN32
  int requests = 0;
  platform::on_console_end([&requests] { ++requests; }, std::chrono::milliseconds(20));
  for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
    EXPECT_EQ(platform::windows::console_control(event), TRUE) << event;
  EXPECT_EQ(requests, 3);
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT})
    EXPECT_EQ(platform::windows::console_control(event), FALSE) << event;
  EXPECT_EQ(requests, 3);
  platform::on_console_end({}, {});
  EXPECT_EQ(platform::windows::console_control(CTRL_CLOSE_EVENT), FALSE);
  EXPECT_EQ(requests, 3);
#else
  GTEST_SKIP() << "SIGHUP and SIGTERM stand for it here";
#endif
}

TEST(Firewall, TheElevatedShellWaitsForTheProgramsStatus) {
#ifdef _WIN32
  EXPECT_TRUE(platform::elevated_shell_available());
  // Under Wine "runas" runs the program as it is; on Windows this asks for consent.
  if (!test::running_under_wine()) GTEST_SKIP() << "the real shell would ask for administrator rights";
  const platform::ShellResult done = platform::native_shell_execute_runas("cmd.exe", "/c exit 7", std::chrono::seconds(60));
  EXPECT_TRUE(done.available);
  EXPECT_TRUE(done.started) << done.error_text;
  EXPECT_EQ(done.exit_code, 7ul);
  const platform::ShellResult missing =
      platform::native_shell_execute_runas("kv3-no-such-program.exe", "", std::chrono::seconds(60));
  EXPECT_TRUE(missing.available);
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error, 0ul);
  EXPECT_FALSE(missing.error_text.empty());
#else
  EXPECT_FALSE(platform::elevated_shell_available());
  const platform::ShellResult result = platform::native_shell_execute_runas("powershell.exe", "", std::chrono::seconds(1));
  EXPECT_FALSE(result.available);
  EXPECT_EQ(result.error_text, "ShellExecuteExW is not available on this platform");
#endif
}

}  // namespace
}  // namespace kv3
