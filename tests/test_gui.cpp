// The desktop window on Qt's offscreen platform (set by CTest).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextBrowser>
#include <QUrl>
#include <QTreeWidget>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <ctime>
#include <thread>

#include "desktop/application.hpp"
#include "desktop/console_window.hpp"
#include "desktop/log_sink.hpp"
#include "desktop/main_window.hpp"
#include "desktop/message_boxes.hpp"
#include "desktop/widgets.hpp"
#include "desktop/settings_window.hpp"
#include "mqtt_broker.hpp"
#include "net_support.hpp"
#include "support/http_client.hpp"
#include "gui_test_support.hpp"
#include "race_log_files.hpp"
#include "kv3_bridge/outputs/race_log.hpp"
#include "kv3_bridge/outputs/race_log_format.hpp"
#include "kv3_bridge/platform/network_profile.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "test_support.hpp"

namespace kv3::gui {
namespace {

using namespace std::chrono_literals;
using test::Box;
using test::child;
using test::settle;
using test::wait_until;

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    files.write_user_catalogue(R"x(<channels><ch id="1" name="BSP"/><ch id="93" name="MagVar"/></channels>)x");
    setMessageBoxHook([this](BoxKind kind, QWidget*, const QString& title, const QString& text) {
      boxes.push_back({kind, nullptr, title, text});
      return true;
    });
  }
  void TearDown() override {
    app.reset();
    setMessageBoxHook({});
  }
  void write_config(std::string_view json) {
    std::filesystem::create_directories(files.data_dir());
    test::write_file(files.data_dir() / "config.json", json);
  }
  ExpeditionServerGUI& make() {
    app = std::make_unique<ExpeditionServerGUI>();
    return *app;
  }
  // The same on the test's clock, which every thread of the bridge reads.
  ExpeditionServerGUI& make_on_clock() {
    app = std::make_unique<ExpeditionServerGUI>([this] { return now.load(); });
    return *app;
  }
  // The status line as the next 1 s refresh shows it.
  std::pair<QString, QString> status(ExpeditionServerGUI& g) {
    g.refreshStatusPanel();
    QLabel* l = label(g, "statusLabel");
    return {l->text(), l->styleSheet()};
  }
  static QStringList lines(QPlainTextEdit* text) {
    QStringList out;
    for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next()) out << b.text();
    if (!out.isEmpty() && out.back().isEmpty()) out.pop_back();
    return out;
  }
  // Console lines without their time stamps.
  static QStringList messages(QPlainTextEdit* text) {
    QStringList out;
    for (const QString& l : lines(text)) out << (l.startsWith('[') ? l.mid(l.indexOf("] ") + 2) : l);
    return out;
  }
  static QLineEdit* entry(ExpeditionServerGUI& g, const char* name) { return child<QLineEdit>(g.mainWindow(), name); }
  static QLabel* label(ExpeditionServerGUI& g, const char* name) { return child<QLabel>(g.mainWindow(), name); }
  static QPushButton* button(ExpeditionServerGUI& g, const char* name) {
    return child<QPushButton>(g.mainWindow(), name);
  }
  static std::vector<QLineEdit*> entries(ExpeditionServerGUI& g) {
    return {entry(g, "expeditionIpEdit"), entry(g, "expeditionPortEdit"), entry(g, "apiIpEdit"),
            entry(g, "apiPortEdit")};
  }
  void set_ports(ExpeditionServerGUI& g, int exp, int rest) {
    entry(g, "expeditionPortEdit")->setText(QString::number(exp));
    entry(g, "apiIpEdit")->setText("127.0.0.1");
    entry(g, "apiPortEdit")->setText(QString::number(rest));
  }
  // Start on every address: a free port there may be taken by another test's
  // connection before the Start binds it, and then another one is tried.
  static void start_on_every_address(ExpeditionServerGUI& g) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      button(g, "startButton")->click();
      if (g.bridge().api_state().phase != ApiPhase::failed) break;
      button(g, "stopButton")->click();
      entry(g, "apiPortEdit")->setText(QString::number(test::unused_port()));
    }
  }
  static QPlainTextEdit* tcp_text(ExpeditionServerGUI& g) { return g.tcpConsole() ? g.tcpConsole()->text() : nullptr; }
  static QPlainTextEdit* api_text(ExpeditionServerGUI& g) { return g.apiConsole() ? g.apiConsole()->text() : nullptr; }

  test::IsolatedFiles files;
  std::vector<Box> boxes;
  std::atomic<double> now{1000.0};
  std::unique_ptr<ExpeditionServerGUI> app;
};

TEST_F(Gui, BuildsFromTheSettingsFile) {
  // Mixes good and badly typed values. Ports come back as text with their blanks, a missing api_ip
  // takes its default, "yes" is no boolean and leaves auto start off, "ten" is kept as typed, and
  // the precision for "x" is dropped while channel 1 stays.
  write_config(R"j({"expedition_ip": "10.0.0.5", "expedition_port": " 5011 ", "api_port": 6001,
                   "auto_start": "yes", "use_boatlengths": true, "boatlength_m": "ten",
                   "convert_depth_feet": true, "channel_precision": {"1": 0, "x": 1}})j");
  ExpeditionServerGUI& g = make();
  MainWindow* w = g.mainWindow();
  EXPECT_EQ(w->windowTitle(), "Kestrova3 Bridge");
  EXPECT_GE(w->minimumWidth(), 325);  // wider where the platform's font needs it
  EXPECT_GE(w->minimumHeight(), 425);
  EXPECT_EQ(entry(g, "expeditionIpEdit")->text(), "10.0.0.5");
  EXPECT_EQ(entry(g, "expeditionPortEdit")->text(), " 5011 ");
  EXPECT_EQ(entry(g, "apiIpEdit")->text(), "0.0.0.0");
  EXPECT_EQ(entry(g, "apiPortEdit")->text(), "6001");
  EXPECT_FALSE(child<QCheckBox>(w, "autoStartCheck")->isChecked());
  EXPECT_TRUE(g.settings().use_boatlengths);
  EXPECT_EQ(g.settings().boatlength_m, "ten");
  EXPECT_EQ(g.dataStore()->get_all_channel_precisions(), (ChannelPrecisions{{1, 0}}));
  EXPECT_EQ(label(g, "depthsLabel")->text(), "ft");
  EXPECT_EQ(label(g, "bearingsLabel")->text(), "\u00b0M");
  EXPECT_EQ(label(g, "magvarWarningLabel")->text(), "No magvar");
  EXPECT_EQ(label(g, "statusLabel")->text(), "Stopped");
  EXPECT_FALSE(button(g, "stopButton")->isEnabled());
  EXPECT_FALSE(g.iconPath().has_value());  // no icons among these resources: silently none
}

// The cursor at the end of a text that is cut sits at the entry's edge; at
// the end of one shown whole it is the text's advance away from the start.
double shown_width(QLineEdit* e, const QString& text) {
  const auto cursor_x = [e] { return e->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x(); };
  e->setText(text);
  e->setCursorPosition(static_cast<int>(text.size()));
  // Both cursor positions include the same margin, so their difference is the width of the visible
  // text alone. A text that is cut gives less than its font advance.
  const int end = cursor_x();
  e->setCursorPosition(0);
  return end - cursor_x();
}

TEST_F(Gui, EntriesShowTheirLongestTextsInFull) {
  ExpeditionServerGUI& g = make();
  MainWindow* w = g.mainWindow();
  w->show();
  // Sizes are final only once the window is really exposed; measured earlier, the entries could
  // still have provisional widths.
  ASSERT_TRUE(wait_until([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
  // Full-length addresses and five-digit ports in several digits, since in a proportional font the
  // widest text depends on which digits it holds.
  const QStringList addresses = {"255.255.255.255", "192.168.100.200", "100.100.100.100", "222.222.222.222"};
  const QStringList ports = {"65535", "50000", "22222", "10000"};
  const auto check = [&](const char* when) {
    for (QLineEdit* e : entries(g)) {
      const QFontMetricsF fm(e->font());
      const bool address = e->objectName().endsWith("IpEdit");
      // Cursor positions are whole pixels while the font's advance may be fractional, hence the
      // tolerance of one pixel.
      for (const QString& text : address ? addresses : ports)
        EXPECT_NEAR(shown_width(e, text), fm.horizontalAdvance(text), 1.0) << when << ": " << text.toStdString();
    }
    // Captions keep their full width beside them.
    for (QLabel* caption : w->findChildren<QLabel*>()) {
      if (caption->text().endsWith(':')) {
        EXPECT_GE(caption->width(), caption->sizeHint().width()) << when;
      }
    }
  };
  EXPECT_GE(w->width(), 325);
  EXPECT_GE(w->height(), 425);
  check("default size");
  // The least size is where the layout would start to squeeze entries and captions, so the same
  // check runs there again.
  w->resize(w->minimumSize());
  ASSERT_TRUE(wait_until([&] { return w->size() == w->minimumSize(); }));
  settle();
  check("least size");
}

TEST_F(Gui, NetworkEntriesLineUpInColumnsBesideTheirCaptions) {
  ExpeditionServerGUI& g = make();
  MainWindow* w = g.mainWindow();
  w->show();
  ASSERT_TRUE(wait_until([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
  settle();
  // Captions are found by their text. A missing one fails the test and gives null, which rect()
  // turns into an empty rectangle in place of a crash.
  const auto caption = [w](const QString& text) -> QWidget* {
    for (QLabel* l : w->findChildren<QLabel*>())
      if (l->text() == text) return l;
    ADD_FAILURE() << "no caption " << text.toStdString();
    return nullptr;
  };
  // Widgets may sit in different containers, so their positions are brought into the window's
  // coordinates before they are compared.
  const auto rect = [w](QWidget* x) { return x ? QRect(x->mapTo(w, QPoint(0, 0)), x->size()) : QRect(); };
  struct Row {
    const char *address_caption, *address, *port_caption, *port;
  };
  const Row rows[] = {{"Expedition IP:", "expeditionIpEdit", "TCP Port:", "expeditionPortEdit"},
                      {"Broadcast IP:", "apiIpEdit", "Port:", "apiPortEdit"}};
  const auto check = [&](const char* when) {
    std::vector<int> lefts;  // of the address and the port entry, row after row
    for (const Row& r : rows) {
      const QRect cells[] = {rect(caption(r.address_caption)), rect(entry(g, r.address)),
                             rect(caption(r.port_caption)), rect(entry(g, r.port))};
      // Neighbours must not overlap sideways but must overlap in height: two spans share some
      // height exactly when each begins before the other ends. That puts the four items on one
      // row, left to right.
      for (std::size_t i = 1; i < std::size(cells); ++i) {
        EXPECT_LT(cells[i - 1].right(), cells[i].left()) << when << ", " << r.address << " row, item " << i;
        EXPECT_TRUE(cells[i - 1].top() < cells[i].bottom() && cells[i].top() < cells[i - 1].bottom())
            << when << ", " << r.address << " row, item " << i << " is on another row";
      }
      lefts.push_back(cells[1].left());
      lefts.push_back(cells[3].left());
    }
    // The list runs address, port, address, port, so 0 and 2 are the address column and 1 and 3
    // the port column.
    EXPECT_EQ(lefts[0], lefts[2]) << when << ": address entries";
    EXPECT_EQ(lefts[1], lefts[3]) << when << ": port entries";
    return lefts;
  };
  const std::vector<int> shown = check("as shown");
  // Width to spare goes right of the entries, not between them.
  const int wider = w->width() + 200;
  w->resize(wider, w->height());
  ASSERT_TRUE(wait_until([&] { return w->width() == wider; }));
  settle();
  // The left edges must equal those from before the window grew by 200 pixels, so none of the
  // added width went in front of an entry.
  EXPECT_EQ(check("wider"), shown);
}

TEST_F(Gui, UnitsPanelFollowsTheSettingsAndTheMagVar) {
  write_config(R"j({"convert_bearings": true})j");
  ExpeditionServerGUI& g = make();
  // The label follows the setting even while no variation is known; the warning beside it is what
  // tells the user that the conversion lacks its input.
  EXPECT_EQ(label(g, "bearingsLabel")->text(), "\u00b0T");
  EXPECT_EQ(label(g, "magvarWarningLabel")->text(), "No magvar");
  // The label changes at a refresh and not on the store's update, so the explicit refresh below is
  // needed.
  g.dataStore()->update_channel("MagVar", -2.5, 93);
  g.refreshStatusPanel();
  EXPECT_EQ(label(g, "magvarWarningLabel")->text(), "");
  // Turned off in the Settings window, the panel follows at its next refresh.
  g.openSettings();
  // The click changes the settings the main window reads, without the Settings window having to be
  // closed first.
  child<QCheckBox>(g.settingsWindow(), "convertBearingsCheck")->click();
  g.refreshStatusPanel();
  EXPECT_EQ(label(g, "bearingsLabel")->text(), "\u00b0M");
}

TEST_F(Gui, StartAndStopThroughTheBridge) {
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  // Opened before Start, because lines logged while a console is closed do not appear in it later.
  g.openTcpConsole();
  const std::uint16_t http = test::unused_port();
  set_ports(g, expedition.port(), http);
  button(g, "startButton")->click();
  QLabel* status = label(g, "statusLabel");
  // Checked right after the click with no waiting: the buttons and entries switch within the click
  // itself, before the link is up.
  EXPECT_FALSE(button(g, "startButton")->isEnabled());
  EXPECT_TRUE(button(g, "stopButton")->isEnabled());
  for (QLineEdit* e : entries(g)) EXPECT_FALSE(e->isEnabled());
  ASSERT_TRUE(expedition.accept());
  expedition.send("#B,1,6.5\n");
  // No explicit refresh here, so this also shows that the window's own timer updates the counts.
  ASSERT_TRUE(wait_until([&] { return label(g, "channelsLabel")->text() == "1"; }));
  // Runs on the real clock, so the age at the end of the text varies and just the part before it
  // is compared.
  EXPECT_TRUE(wait_until([&] {
    g.refreshStatusPanel();
    return status->text().startsWith("Receiving from Expedition: 1 channel, last value ");
  })) << status->text().toStdString();
  EXPECT_TRUE(status->styleSheet().contains("green"));

  support::HttpClient client("127.0.0.1", http);
  // Two polls in direct succession are read as 0.5s, not as the far shorter gap between them on
  // the real clock.
  ASSERT_TRUE(client.get("/watch"));
  ASSERT_TRUE(client.get("/watch"));
  ASSERT_TRUE(wait_until([&] {
    return label(g, "channelsSentLabel")->text() == "1" && label(g, "watchFrequencyLabel")->text() == "0.5s";
  }));

  button(g, "stopButton")->click();
  EXPECT_EQ(status->text(), "Stopped");
  EXPECT_TRUE(status->styleSheet().contains("red"));
  EXPECT_TRUE(button(g, "startButton")->isEnabled());
  for (QLineEdit* e : entries(g)) EXPECT_TRUE(e->isEnabled());
  const std::string port = std::to_string(expedition.port());
  // The status changes at once, but console lines travel through a queue. Once the closing line is
  // there the earlier ones are too, so the checks below need no waits of their own.
  ASSERT_TRUE(wait_until([&] { return messages(tcp_text(g)).contains("Server stopped"); }));
  const QStringList shown = messages(tcp_text(g));
  EXPECT_TRUE(shown.contains(QString::fromStdString("Connecting to Expedition at 127.0.0.1:" + port)));
  EXPECT_TRUE(shown.contains(QString("KV3 API started on http://127.0.0.1:%1").arg(http)));
  EXPECT_TRUE(shown.contains(QString::fromStdString("[INFO] Connected to 127.0.0.1:" + port)));
  EXPECT_TRUE(shown.contains("[127.0.0.1] #B,1,6.5"));
  // A normal start and stop must not raise a box.
  EXPECT_TRUE(boxes.empty());
}

// Windows' firewall keeps watches out of a Public network: said in amber while
// the watch API serves, looked up at Start and then every 10 s of the store's
// clock, off the UI thread.
TEST_F(Gui, SaysWhenTheWatchApiIsOnAPublicNetwork) {
  using platform::NetworkCategory;
  std::vector<platform::NetworkProfile> profiles{{"Wi-Fi", "BoatNet", NetworkCategory::public_, {"192.168.1.20"}},
                                                 {"Ethernet", "Home", NetworkCategory::private_, {"10.0.0.5"}}};
  // Counted once the lookup's thread has read the profiles: the test changes them only after.
  std::atomic<int> lookups{0};
  platform::set_network_profiles_hook([&] {
    std::vector<platform::NetworkProfile> found = profiles;
    ++lookups;
    return found;
  });
  struct Unhook {
    ~Unhook() { platform::set_network_profiles_hook({}); }
  } unhook;
  const QString line =
      "Wi-Fi 'BoatNet' is a Public network: Windows blocks watches there. Make it Private in Settings \u2192 "
      "Network & internet";

  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make_on_clock();
  g.openTcpConsole();
  set_ports(g, expedition.port(), test::unused_port());
  entry(g, "apiIpEdit")->setText("0.0.0.0");
  QLabel* warning = label(g, "publicNetworkLabel");
  g.refreshStatusPanel();
  EXPECT_TRUE(warning->isHidden());
  EXPECT_EQ(lookups, 0);  // stopped: nothing to warn of, nothing looked up

  const auto logged = [&] { return messages(tcp_text(g)).count(line); };
  start_on_every_address(g);
  ASSERT_EQ(g.bridge().api_state().phase, ApiPhase::serving);
  ASSERT_TRUE(wait_until([&] { return !warning->isHidden(); }));
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(warning->text(), line);
  EXPECT_EQ(warning->styleSheet(), "color: #b36b00;");
  EXPECT_TRUE(warning->wordWrap());
  EXPECT_EQ(warning->textFormat(), Qt::PlainText);  // a network's name is shown as it is, never as markup
  ASSERT_TRUE(wait_until([&] { return logged() == 1; }));

  struct Step {
    double at;  // seconds after Start
    NetworkCategory boat;
    int lookups;
    bool shown;
    int logged;  // once per appearance, not at every refresh
  };
  const Step steps[] = {
      {1, NetworkCategory::private_, 1, true, 1},  // not looked up again so soon
      {9.5, NetworkCategory::private_, 1, true, 1},
      {10, NetworkCategory::private_, 2, false, 1},
      {20, NetworkCategory::domain, 3, false, 1},
      {30, NetworkCategory::public_, 4, true, 2},
      {40, NetworkCategory::public_, 5, true, 2},
  };
  const double start = now.load();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    now = start + s.at;
    profiles[0].category = s.boat;
    g.refreshStatusPanel();
    EXPECT_TRUE(wait_until([&] { return lookups == s.lookups && !warning->isHidden() == s.shown; }));
    EXPECT_EQ(lookups, s.lookups);
    EXPECT_EQ(!warning->isHidden(), s.shown);
    if (s.shown) {
      EXPECT_EQ(warning->text(), line);
    }
    EXPECT_TRUE(wait_until([&] { return logged() == s.logged; }));
  }
  settle();
  EXPECT_EQ(logged(), 2);

  button(g, "stopButton")->click();
  EXPECT_TRUE(warning->isHidden());
  EXPECT_EQ(lookups, 5);

  // On loopback no watch gets through anyway: nothing looked up, nothing said.
  entry(g, "apiIpEdit")->setText("127.0.0.1");
  entry(g, "apiPortEdit")->setText(QString::number(test::unused_port()));  // the first service outlives Stop
  button(g, "startButton")->click();
  ASSERT_EQ(g.bridge().api_state().phase, ApiPhase::serving);
  EXPECT_TRUE(warning->isHidden());
  EXPECT_EQ(lookups, 5);
  button(g, "stopButton")->click();
}

// Windows may not say which networks are Public (its service still starting,
// or stuck): the window goes on, says so once in the TCP console, starts no
// lookup beside the stuck one, and shows its answer when it comes at last.
TEST_F(Gui, SaysOnceWhenWindowsDoesNotSayWhichNetworksArePublic) {
  using platform::NetworkCategory;
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds limit{200};
  // Each lookup answers once the test lets that many through.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int through = 0;
  };
  const auto gate = std::make_shared<Gate>();
  platform::set_network_profiles_hook([gate] {
    std::unique_lock lock(gate->mutex);
    const int call = ++gate->calls;
    gate->changed.wait(lock, [&] { return gate->through >= call; });
    return std::vector<platform::NetworkProfile>{{"Wi-Fi", "BoatNet", NetworkCategory::public_, {"192.168.1.20"}}};
  });
  const auto let_through = [&](int n) {
    std::lock_guard lock(gate->mutex);
    gate->through = n;
    gate->changed.notify_all();
  };
  const auto calls = [&] {
    std::lock_guard lock(gate->mutex);
    return gate->calls;
  };
  struct Unhook {
    std::function<void()> release;
    ~Unhook() {
      platform::set_network_profiles_hook({});
      release();
    }
  } unhook{[&] { let_through(1000); }};
  const QString silent =
      "Windows did not say within 200 ms which networks are Public, so a warning that Windows blocks watches on "
      "this PC's network may be missing. KV3 Bridge keeps asking";
  const QString line =
      "Wi-Fi 'BoatNet' is a Public network: Windows blocks watches there. Make it Private in Settings \u2192 "
      "Network & internet";

  test::FakeExpedition expedition;
  app = std::make_unique<ExpeditionServerGUI>([this] { return now.load(); }, limit);
  ExpeditionServerGUI& g = *app;
  g.openTcpConsole();
  set_ports(g, expedition.port(), test::unused_port());
  entry(g, "apiIpEdit")->setText("0.0.0.0");
  QLabel* warning = label(g, "publicNetworkLabel");
  const auto said = [&] { return messages(tcp_text(g)).count(silent); };
  start_on_every_address(g);
  ASSERT_EQ(g.bridge().api_state().phase, ApiPhase::serving);
  // Told at a refresh past the limit from the lookup's start; the window meanwhile answers.
  ASSERT_TRUE(wait_until([&] {
    g.refreshStatusPanel();
    return said() == 1;
  }));
  EXPECT_TRUE(warning->isHidden());  // nothing known yet
  EXPECT_EQ(calls(), 1);

  // Due again by the clock, but the stuck lookup is waited out; nothing more said.
  const double start = now.load();
  for (double at : {10.0, 20.0}) {
    now = start + at;
    g.refreshStatusPanel();
  }
  settle();
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(said(), 1);

  // It answers at last: shown, and the next check starts at once, as it is due.
  let_through(1);
  ASSERT_TRUE(wait_until([&] { return !warning->isHidden(); }));
  EXPECT_EQ(warning->text(), line);
  ASSERT_TRUE(wait_until([&] { return calls() == 2; }));
  // That one is stuck too: a Windows that keeps not answering is told of once.
  const Clock::time_point second = Clock::now();
  ASSERT_TRUE(wait_until([&] { return Clock::now() - second > limit; }));
  g.refreshStatusPanel();
  // The console shows its lines in order, a beat at a time: whatever that refresh said comes before this.
  g.log("after the second lookup's limit");
  ASSERT_TRUE(wait_until([&] { return messages(tcp_text(g)).contains("after the second lookup's limit"); }));
  EXPECT_EQ(said(), 1);
  EXPECT_FALSE(warning->isHidden());  // the last answer holds meanwhile
  EXPECT_EQ(calls(), 2);

  button(g, "stopButton")->click();
  EXPECT_TRUE(warning->isHidden());
}

// The status line says what the link does, at every refresh, on the store's clock.
TEST_F(Gui, TheStatusLineFollowsTheLinksPhases) {
  auto expedition = std::make_unique<test::FakeExpedition>();
  ExpeditionServerGUI& g = make_on_clock();
  const std::uint16_t port = expedition->port();
  set_ports(g, port, test::unused_port());
  const QString endpoint = QString("127.0.0.1:%1").arg(port);
  EXPECT_EQ(status(g), (std::pair<QString, QString>{"Stopped", "color: red;"}));
  g.startServer();
  // Text and colour are compared as a pair from one refresh, so a right text in the colour of
  // another phase does not pass.
  const auto shows = [&](const QString& text, const char* colour) {
    return wait_until([&] { return status(g) == std::pair<QString, QString>{text, QString("color: %1;").arg(colour)}; });
  };
  const char* amber = "#b36b00";
  // The kernel completes the connection before the fake accepts it, so the first phase may be gone already.
  const auto [first, colour] = status(g);
  // Both texts are accepted, because which one shows depends on how far the link's thread has got.
  EXPECT_TRUE(first == "Connecting to Expedition at " + endpoint + "..." ||
              first == "Connected to Expedition, no data for 0 s")
      << first.toStdString();
  ASSERT_TRUE(expedition->accept());
  ASSERT_TRUE(shows("Connected to Expedition, no data for 0 s", amber));
  // The silence is counted on the test's clock: connected at 1000.0 and now 1002.0 makes 2 s.
  now = 1002.0;
  EXPECT_TRUE(shows("Connected to Expedition, no data for 2 s", amber));
  expedition->send("#B,1,6.5\n");
  // Waiting here before the clock moves matters, because the value must be stamped 1002.0. The
  // ages below count from it: 4.9 s at 1006.9 and 12 s at 1014.0.
  EXPECT_TRUE(shows("Receiving from Expedition: 1 channel, last value 0.0 s ago", "green"));
  now = 1006.9;
  EXPECT_TRUE(shows("Receiving from Expedition: 1 channel, last value 4.9 s ago", "green"));
  now = 1014.0;  // 12 s without a value: the link is up, Expedition sends nothing
  EXPECT_TRUE(shows("Connected to Expedition, no data for 12 s", amber));
  // The connection is closed first and the listener directly after it, so a retry finds nothing to
  // connect to. The two messages then come in order: the lost connection, and the refused retry.
  expedition->close_client();
  expedition->close_listener();
  EXPECT_TRUE(shows("Expedition not reachable: Connection closed by Expedition. Retrying every 3 s", "red"));
  EXPECT_TRUE(shows("Expedition not reachable: Connection refused. Retrying every 3 s", "red"));
  g.stopServer();
  EXPECT_EQ(status(g), (std::pair<QString, QString>{"Stopped", "color: red;"}));
}

// The statistics and the Watches panel tell live from stale: the counts from
// the store's clock, the polls from the client table, at every refresh.
TEST_F(Gui, StatisticsAndTheWatchesPanelGoStale) {
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make_on_clock();
  const std::uint16_t http = test::unused_port();
  set_ports(g, expedition.port(), http);
  g.startServer();
  ASSERT_TRUE(expedition.accept());
  expedition.send("#B,1,6.5,93,2\n");
  ASSERT_TRUE(wait_until([&] { return g.dataStore()->get_channel("MagVar").has_value(); }));
  QTreeWidget* table = child<QTreeWidget>(g.mainWindow(), "watchesTable");
  const auto row = [&](int i) {
    QStringList texts;
    for (int c = 0; c < 4; ++c) texts << table->topLevelItem(i)->text(c);
    return texts;
  };
  const auto stats = [&] {
    g.refreshStatusPanel();
    return QStringList{label(g, "channelsLabel")->text(), label(g, "watchFrequencyLabel")->text(),
                       label(g, "channelsSentLabel")->text()};
  };
  EXPECT_EQ(stats(), (QStringList{"2", "--", "--"}));
  EXPECT_TRUE(table->isHidden());
  EXPECT_FALSE(label(g, "watchesEmptyLabel")->isHidden());

  support::HttpClient client("127.0.0.1", http);
  for (int i = 0; i < 4; ++i) {  // a watch at 2 Hz
    ASSERT_TRUE(client.get("/watch"));
    now = now + 0.5;
  }
  ASSERT_TRUE(client.get("/status"));  // a browser beside it
  EXPECT_EQ(stats(), (QStringList{"2", "0.5s", "2"}));
  ASSERT_FALSE(table->isHidden());
  ASSERT_EQ(table->topLevelItemCount(), 2);
  EXPECT_EQ(row(0).mid(0, 3), (QStringList{"127.0.0.1 /status", "--", "now"}));
  EXPECT_EQ(row(1).mid(0, 3), (QStringList{"127.0.0.1", "0.5 s", "now"}));  // the watch route goes unsaid
  EXPECT_TRUE(row(1)[3].endsWith(" B")) << row(1)[3].toStdString();  // too small to compress
  const QColor live = g.mainWindow()->palette().color(QPalette::Active, QPalette::Text);
  const QColor grey = g.mainWindow()->palette().color(QPalette::Disabled, QPalette::Text);
  ASSERT_NE(live, grey);
  EXPECT_EQ(table->topLevelItem(1)->foreground(0).color(), live);

  now = 1008.0;  // the values 8 s old, the watch's last poll 6.5 s ago
  EXPECT_EQ(stats(), (QStringList{"2", "0.5s", "2"}));
  EXPECT_EQ(row(1)[2], "6 s ago");
  now = 1010.0;  // the values stale; MagVar comes again
  expedition.send("#B,93,2\n");
  ASSERT_TRUE(wait_until([&] { return stats()[0] == "1 (1 stale)"; }));
  now = 1012.0;  // and no watch in the last 10 s
  EXPECT_EQ(stats(), (QStringList{"1 (1 stale)", "--", "--"}));
  EXPECT_EQ(row(1).mid(1, 2), (QStringList{"0.5 s", "silent 10 s"}));
  EXPECT_EQ(table->topLevelItem(1)->foreground(0).color(), grey);
  now = 1130.0;
  EXPECT_EQ(stats()[1], "--");
  EXPECT_EQ(row(1)[2], "silent 2 min");

  // Many clients: the most recent 16, and how many more.
  {
    std::lock_guard lock(g.requestStats()->lock);
    for (int i = 0; i < 20; ++i)
      g.requestStats()->clients.record("192.168.1." + std::to_string(i), "GET", "/watch", now + i * 0.01, 1000, true, 3);
  }
  now = now + 1;
  stats();
  EXPECT_EQ(table->topLevelItemCount(), 16);
  EXPECT_EQ(row(0), (QStringList{"192.168.1.19", "--", "now", "1.0 kB compressed"}));
  EXPECT_EQ(label(g, "watchesMoreLabel")->text(), "+6 more");
  EXPECT_FALSE(label(g, "watchesMoreLabel")->isHidden());
  g.stopServer();
}

TEST_F(Gui, SavingTheChannelEditorWhileRunningKeepsTheUserChannelNames) {
  // Replaces the fixture's catalogue, so that channel 172 has a name of its own that the one from
  // Expedition must override.
  files.write_user_catalogue(R"x(<channels><ch id="1" name="BSP"/><ch id="172" name="User0"/></channels>)x");
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  const std::uint16_t http = test::unused_port();
  set_ports(g, expedition.port(), http);
  g.startServer();
  ASSERT_TRUE(expedition.accept());
  expedition.send("#B,1,6.5,172,1.5\n");
  // The first value of a User channel makes the bridge ask for its name. The reply is sent by hand
  // below, so the order of request and answer is fixed.
  EXPECT_EQ(expedition.read_line(), "#S,GETCHANNELNAME,172*56\r\n");
  expedition.send("#S,CHANNELNAME,172,Forestay tension,FstayT\n");
  // A request that fails gives a null document with no channels in it, so the waits simply try
  // again.
  const auto watch = [&] {
    support::HttpClient client("127.0.0.1", http);
    const auto res = client.get("/watch");
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  };
  ASSERT_TRUE(wait_until([&] { return watch()["channels"].contains("FstayT"); }));

  // The channel editor is opened on top of the Settings window, as a user would reach it.
  g.openSettings();
  g.openChannelEditor();
  g.saveChannelEditor();
  ASSERT_EQ(g.channelEditor(), nullptr);  // saved and closed

  expedition.send("#B,1,6.6,172,2.5\n");
  // BSP at 6.6 shows that the new sentence has got through, so the document fetched next does not
  // hold the old values.
  ASSERT_TRUE(wait_until([&] { return watch()["channels"]["BSP"]["value"] == "6.6"; }));
  const nlohmann::json after = watch();
  // Saving writes 172 back as User0. The value must still appear under the short name that
  // Expedition gave, or a running watch would lose its channel.
  EXPECT_EQ(after["channels"]["FstayT"]["value"], "2.50") << after.dump();
  EXPECT_FALSE(after["channels"].contains("User0")) << after.dump();
  // A short silence is the proof here: a forgotten name would have been asked for again with the
  // last sentence.
  EXPECT_EQ(expedition.read_line(200ms), std::nullopt);  // nothing needed asking again

  // A new Start reads the catalogue afresh and asks again.
  g.closeSettings();
  g.stopServer();
  g.startServer();
  ASSERT_TRUE(expedition.accept());
  expedition.send("#B,172,3.5\n");
  EXPECT_EQ(expedition.read_line(), "#S,GETCHANNELNAME,172*56\r\n");
  g.stopServer();
}

TEST_F(Gui, PortConflictAndInvalidPorts) {
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();
  entry(g, "expeditionPortEdit")->setText("5010");
  // The leading blank makes the two texts differ, so the conflict is found only if the ports are
  // compared as numbers.
  entry(g, "apiPortEdit")->setText(" 5010");
  g.startServer();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, BoxKind::warning);
  EXPECT_EQ(boxes[0].title, "Port Conflict");
  EXPECT_EQ(boxes[0].text,
            "The Expedition TCP port and Broadcast port are both set to 5010.\n\nThese must be different. "
            "Please change one of them.");
  // A console the user may never have opened is not the only place that says why.
  struct Case {
    const char* exp;
    const char* rest;
    const char* text;
    const char* line;
  };
  // The first case has a letter o among its digits, the second has both entries wrong and lists
  // them in one box, and the third is a number beyond 65535. Entries are quoted as typed, blanks
  // included, so the user can see them.
  const Case cases[] = {
      {"5010", "50o1",
       "Invalid port number.\n\nPort: \"50o1\" is not a whole number.\n\nEnter a port from 1 to 65535 and click "
       "Start again.",
       "ERROR: Invalid port number"},
      {"", " x ",
       "Invalid port number.\n\nTCP Port: \"\" is not a whole number.\nPort: \" x \" is not a whole number.\n\n"
       "Enter a port from 1 to 65535 and click Start again.",
       "ERROR: Invalid port number"},
      {"70000", "5001",
       "Port number out of range.\n\nTCP Port: \"70000\" is outside the range 1 to 65535.\n\nEnter a port from 1 "
       "to 65535 and click Start again.",
       "ERROR: Port 70000 is outside the range 1 to 65535"},
  };
  // The conflict above has already logged its line, so it leads the list.
  QStringList expected_lines{"ERROR: Expedition TCP port and Broadcast port are both 5010"};
  for (const Case& c : cases) {
    boxes.clear();
    entry(g, "expeditionPortEdit")->setText(c.exp);
    entry(g, "apiPortEdit")->setText(c.rest);
    g.startServer();
    ASSERT_EQ(boxes.size(), 1u) << c.rest;
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].title, "Invalid Port");
    EXPECT_EQ(boxes[0].text, c.text);
    expected_lines << c.line;
    // A refused port starts nothing, neither the link nor the watch API.
    EXPECT_EQ(label(g, "statusLabel")->text(), "Stopped");
  }
  // Waiting for the full count first lets the comparison check the order as well, and that no
  // Start logged twice.
  ASSERT_TRUE(wait_until([&] { return messages(tcp_text(g)).size() == expected_lines.size(); }));
  EXPECT_EQ(messages(tcp_text(g)), expected_lines);
}

// The status line changes every second; what is below it must not move with it.
TEST_F(Gui, TheStatusLineKeepsItsHeightAsItsTextChanges) {
  ExpeditionServerGUI& g = make();
  MainWindow* w = g.mainWindow();
  w->show();
  ASSERT_TRUE(wait_until([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
  QPushButton* start = button(g, "startButton");
  std::optional<int> below;  // where the Units group begins, in the window
  for (const char* text : {"Stopped", "Connecting to Expedition at 127.0.0.1:5010...",
                           "Expedition not reachable: Connection refused. Retrying every 3 s",
                           "Receiving from Expedition: 126 channels, last value 0.9 s ago",
                           "Receiving from Expedition: 126 channels, last value 10.0 s ago",
                           "Connected to Expedition, no data for 7 s"}) {
    SCOPED_TRACE(text);
    w->showStatus(text, MainWindow::Tone::bad);
    settle();
    QLabel* status = label(g, "statusLabel");
    EXPECT_GE(status->height(), status->heightForWidth(status->width()));  // every line of it shows
    const int y = status->mapTo(w, QPoint(0, status->height())).y();
    if (!below) below = y;
    EXPECT_EQ(y, *below);
    EXPECT_LT(start->mapTo(w, QPoint(0, 0)).y(), y);
  }
}

// The MQTT line: green while it publishes, amber while the broker is not
// reachable, in the status line's own colours; off, no line and no gap.
TEST_F(Gui, TheMqttLineSaysWhetherItPublishesAndTakesNoRoomWhenOff) {
  ExpeditionServerGUI& g = make();
  MainWindow* w = g.mainWindow();
  w->show();
  ASSERT_TRUE(wait_until([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
  QLabel* mqtt = label(g, "mqttStatusLabel");
  QLabel* status = label(g, "statusLabel");
  // The colours the status line has for each tone.
  const auto colour = [&](MainWindow::Tone tone) {
    w->showStatus("Stopped", tone);
    return status->styleSheet();
  };
  const QString green = colour(MainWindow::Tone::good);
  const QString amber = colour(MainWindow::Tone::warning);
  w->showStatus("Stopped", MainWindow::Tone::bad);
  const auto units_top = [&] { return label(g, "bearingsLabel")->mapTo(w, QPoint(0, 0)).y(); };
  settle();
  EXPECT_TRUE(mqtt->isHidden());  // off from the start
  EXPECT_EQ(mqtt->textFormat(), Qt::PlainText);  // a broker's name is shown as it is
  const int without = units_top();

  const struct {
    MqttLinkState state;
    QString broker;
    QString text;  // empty: no line
    QString style;
  } steps[] = {
      {MqttLinkState::publishing, "boat.local:1883", "MQTT: publishing to boat.local:1883", green},
      {MqttLinkState::retrying, "boat.local:1883", "MQTT: broker not reachable, retrying", amber},
      {MqttLinkState::off, "boat.local:1883", "", {}},
      {MqttLinkState::retrying, "[fd00::5]:1883", "MQTT: broker not reachable, retrying", amber},
      {MqttLinkState::publishing, "mqtts://[fd00::5]:8883", "MQTT: publishing to mqtts://[fd00::5]:8883", green},
      {MqttLinkState::off, "mqtts://[fd00::5]:8883", "", {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text.toStdString());
    w->setMqttState(s.state, s.broker);
    settle();
    if (s.text.isEmpty()) {
      EXPECT_TRUE(mqtt->isHidden());
      EXPECT_EQ(units_top(), without);
      continue;
    }
    EXPECT_TRUE(mqtt->isVisible());
    EXPECT_EQ(mqtt->text(), s.text);
    EXPECT_EQ(mqtt->styleSheet(), s.style);
    EXPECT_GE(mqtt->height(), mqtt->heightForWidth(mqtt->width()));  // every line of it shows
    // In the Network group, below the status line, and taking its room there.
    EXPECT_GT(mqtt->mapTo(w, QPoint(0, 0)).y(), status->mapTo(w, QPoint(0, status->height())).y() - 1);
    EXPECT_GT(units_top(), without);
  }
}

// The same line from real Starts: a broker that takes the bridge is green, an
// address that refuses connections amber, and Stop takes the line away.
TEST_F(Gui, TheMqttLineFollowsTheRealBrokerFromStartToStop) {
  const test::MqttBroker broker(KV3_MOSQUITTO_PATH, KV3_TEST_DATA_DIR);
  if (!broker.available()) {
    if (test::env("CI") == "true") FAIL() << broker.why();
    GTEST_SKIP() << broker.why();
  }
  const test::RefusingPort refusing;
  const std::string token = test::unique_token();
  const struct {
    std::string broker;
    QString text;
    MainWindow::Tone tone;
  } cases[] = {
      {broker.plain().host + ":" + std::to_string(broker.plain().port),
       QString("MQTT: publishing to %1:%2").arg(broker.plain().host.c_str()).arg(broker.plain().port),
       MainWindow::Tone::good},
      {"127.0.0.1:" + std::to_string(refusing.port()), "MQTT: broker not reachable, retrying",
       MainWindow::Tone::warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker);
    test::FakeExpedition expedition;
    write_config(nlohmann::json{{"mqtt_broker", c.broker}, {"mqtt_topic_prefix", "kv3-test/" + token}}.dump());
    ExpeditionServerGUI& g = make();
    MainWindow* w = g.mainWindow();
    QLabel* mqtt = label(g, "mqttStatusLabel");
    w->showStatus("Stopped", c.tone);
    const QString style = label(g, "statusLabel")->styleSheet();
    set_ports(g, expedition.port(), test::unused_port());
    EXPECT_TRUE(mqtt->isHidden());
    button(g, "startButton")->click();
    EXPECT_TRUE(wait_until([&] { return !mqtt->isHidden() && mqtt->text() == c.text; }, 30'000))
        << mqtt->text().toStdString();
    EXPECT_EQ(mqtt->styleSheet(), style);
    button(g, "stopButton")->click();
    EXPECT_TRUE(wait_until([&] { return mqtt->isHidden(); }));
    app.reset();
  }
}

// The race log from the window: the Settings box turns it on at once while
// running, the status area says "Recording" while it does and why it does not
// when the folder cannot be written, and the Menu opens the logs folder.
TEST_F(Gui, TheRaceLogIsTurnedOnInSettingsAndTheWindowSaysWhetherItRecords) {
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();
  MainWindow* w = g.mainWindow();
  QLabel* recording = label(g, "recordingStatusLabel");
  w->showStatus("Stopped", MainWindow::Tone::good);
  const QString green = label(g, "statusLabel")->styleSheet();
  w->showStatus("Stopped", MainWindow::Tone::bad);
  const QString red = label(g, "statusLabel")->styleSheet();
  set_ports(g, expedition.port(), test::unused_port());
  button(g, "startButton")->click();
  ASSERT_TRUE(expedition.accept());
  EXPECT_TRUE(recording->isHidden());

  g.openSettings();
  auto* box = child<QCheckBox>(g.settingsWindow(), "recordCheckBox");
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->isChecked());
  box->click();
  ASSERT_TRUE(wait_until([&] { return !recording->isHidden() && recording->text() == "Recording"; }));
  EXPECT_EQ(recording->styleSheet(), green);
  EXPECT_EQ(nlohmann::json::parse(test::read_file_text(files.data_dir() / "config.json"))["record"], true);
  expedition.send("#0,1,6.5\r\n");
  button(g, "stopButton")->click();
  EXPECT_TRUE(wait_until([&] { return recording->isHidden(); }));
  const auto logs = files.data_dir() / "logs";
  ASSERT_TRUE(std::filesystem::exists(logs));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), std::filesystem::directory_iterator()), 1);

  // A file where the folder should be: said in red, the bridge serving on.
  std::filesystem::remove_all(logs);
  test::write_file(logs, "not a folder");
  button(g, "startButton")->click();
  ASSERT_TRUE(wait_until([&] { return !recording->isHidden() && recording->text().startsWith("Not recording: "); }))
      << recording->text().toStdString();
  EXPECT_TRUE(recording->text().contains("cannot record to ")) << recording->text().toStdString();
  EXPECT_TRUE(recording->text().endsWith("; tried again every minute")) << recording->text().toStdString();
  EXPECT_EQ(recording->styleSheet(), red);
  ASSERT_TRUE(wait_until([&] { return messages(tcp_text(g)).filter("Race log: cannot record to ").size() == 1; }));
  button(g, "stopButton")->click();
  std::filesystem::remove(logs);

  // The folder, made when missing, in the system's file manager.
  QTextBrowser opened;
  QDesktopServices::setUrlHandler("file", &opened, "setSource");
  QAction* item = nullptr;
  for (QAction* a : w->findChildren<QAction*>())
    if (a->text() == "Open the race logs folder") item = a;
  ASSERT_NE(item, nullptr);
  item->trigger();
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_EQ(opened.source(), QUrl::fromLocalFile(QString::fromStdU16String(logs.u16string())));
  EXPECT_TRUE(boxes.empty());
}

// The close box of a recording window: when the event loop ends (Qt's
// aboutToQuit), the race log has its stop event and the .sqlite file alone,
// copied without its -wal, holds the session.
TEST_F(Gui, TheCloseBoxOfARecordingWindowLeavesTheSessionInTheSqliteFileAlone) {
  test::FakeExpedition expedition;
  write_config(R"({"record": true, "auto_start": true, "api_ip": "127.0.0.1", "expedition_port": ")" +
               std::to_string(expedition.port()) + R"(", "api_port": ")" + std::to_string(test::unused_port()) +
               R"("})");
  ExpeditionServerGUI& g = make();
  g.arm();
  ASSERT_TRUE(wait_until([&] { return button(g, "stopButton")->isEnabled(); }, 2000));
  ASSERT_TRUE(expedition.accept());
  const auto file = files.data_dir() / "logs" /
                    race_log::file_name(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  for (int i = 0; i < 100; ++i) expedition.send("#0,1,6." + std::to_string(i) + "\r\n");
  ASSERT_TRUE(wait_until([&] { return test::sqlite_value(file, "SELECT count(*) FROM sentences") == "100"; }));
  g.mainWindow()->close();  // the close box
  QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);  // as the event loop ends
  EXPECT_FALSE(g.bridge().recording());
  const test::AloneCopy copy = test::read_alone(file, files.data_dir() / "sent");
  EXPECT_FALSE(copy.wal_left);
  EXPECT_EQ(copy.integrity, "ok");
  EXPECT_EQ(copy.sentences, "100");
  EXPECT_EQ(copy.last_event, "stop");
  EXPECT_TRUE(boxes.empty());
}

// Today's log alone over record_max_mb: the window says so in amber, in the
// recorder's words, and the race log goes on recording.
TEST_F(Gui, TheWindowSaysWhenTodaysLogAloneIsOverTheBound) {
  now = 1'800'000'000;  // 2027, after the earlier day of 2000
  const auto logs = files.data_dir() / "logs";
  const std::string earlier = "2000-01-01.sqlite";
  {
    // An earlier day and today's, as the recorder left them; today's over 1 MB.
    AppSettings settings;
    settings.record = true;
    for (const double t : {946'728'000.0, now.load()}) {
      RaceLogOptions o = *race_log_options(settings);
      o.clock = [t] { return t; };
      RaceLogRecorder recorder(o, {});
      if (t == now) {
        for (int i = 0; i < 6000; ++i) recorder.sentence("#0,1," + std::string(200, '6'));
      }
    }
  }
  ASSERT_TRUE(std::filesystem::exists(logs / earlier));
  write_config(R"({"record": true, "record_max_mb": 1})");
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make_on_clock();
  g.openTcpConsole();
  MainWindow* w = g.mainWindow();
  w->showStatus("Stopped", MainWindow::Tone::warning);
  const QString amber = label(g, "statusLabel")->styleSheet();
  QLabel* recording = label(g, "recordingStatusLabel");
  set_ports(g, expedition.port(), test::unused_port());
  button(g, "startButton")->click();
  const QString over = "Race log: today's log alone is over record_max_mb (1 MB): earlier days are kept; raise "
                       "record_max_mb or free space";
  ASSERT_TRUE(wait_until([&] { return recording->text() == over; })) << recording->text().toStdString();
  EXPECT_FALSE(recording->isHidden());
  EXPECT_EQ(recording->styleSheet(), amber);
  ASSERT_TRUE(expedition.accept());
  expedition.send("#0,1,7.25\r\n");
  button(g, "stopButton")->click();
  EXPECT_TRUE(wait_until([&] { return recording->isHidden(); }));
  EXPECT_EQ(messages(tcp_text(g)).filter(over).size(), 1);
  EXPECT_TRUE(std::filesystem::exists(logs / earlier));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(Gui, AWatchApiThatCannotListenIsShownAsAFailureOncePerStart) {
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();
  // A second watch API takes a port chosen by the system and holds it for the whole test, so the
  // conflict is certain.
  auto other = create_api_app(std::make_shared<ExpeditionDataStore>(g.catalogue()), std::nullopt, {});
  std::string error;
  const auto taken = other->serve("127.0.0.1", 0, error);
  ASSERT_TRUE(taken) << error;
  set_ports(g, expedition.port(), taken->port());
  // The window has to be shown, because the width checked below exists only after a real layout.
  g.mainWindow()->show();
  ASSERT_TRUE(wait_until([&] { return g.mainWindow()->windowHandle() && g.mainWindow()->windowHandle()->isExposed(); }));
  // Two rounds show that the box comes once for each Start and that Stop clears the failure in
  // between.
  for (int start = 0; start < 2; ++start) {
    boxes.clear();
    g.startServer();
    QLabel* api = label(g, "apiStatusLabel");
    EXPECT_FALSE(api->isHidden());
    EXPECT_EQ(api->text(), "Watch API not started");
    EXPECT_TRUE(api->styleSheet().contains("red"));
    // Laid out with room for its words, not squeezed to nothing beside the row's end.
    settle();
    EXPECT_GE(api->width(), QFontMetrics(api->font()).horizontalAdvance("Watch API not started")) << api->width();
    EXPECT_TRUE(button(g, "stopButton")->isEnabled());  // the link runs: Stop is how to change the port
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].title, "Watch API Not Started");
    const QString port = QString::number(taken->port());
    // The reason is taken from the platform's own error text, so the check holds on systems that
    // word it differently.
    EXPECT_TRUE(boxes[0].text.startsWith("The watch API could not start on address 127.0.0.1, port " + port + ": " +
                                         QString::fromStdString(platform::socket_error_text(platform::address_in_use_error())) + "."))
        << boxes[0].text.toStdString();
    const QString line = "ERROR: KV3 API could not start on http://127.0.0.1:" + port + ": ";
    // The console keeps the lines of earlier rounds: one match after the first Start, two after
    // the second.
    ASSERT_TRUE(wait_until([&] {
      const QStringList shown = messages(tcp_text(g));
      return std::count_if(shown.begin(), shown.end(), [&](const QString& l) { return l.startsWith(line); }) ==
             start + 1;
    }));
    g.stopServer();
    EXPECT_EQ(label(g, "statusLabel")->text(), "Stopped");
    EXPECT_TRUE(label(g, "apiStatusLabel")->isHidden());
  }
}

// What the sailor types is what is served: Start on another port or address
// and the old one is gone; Stop and Start with the same entries and a watch
// polling all along never misses an answer.
TEST_F(Gui, AStartServesWhereTheEntriesSayAndNowhereElse) {
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  const std::uint16_t first = test::unused_port();
  set_ports(g, expedition.port(), first);
  button(g, "startButton")->click();
  ASSERT_EQ(g.bridge().api_state().phase, ApiPhase::serving);

  std::atomic<bool> polling{true};
  std::atomic<int> answered{0}, failed{0};
  std::thread watch([&] {
    support::HttpClient client("127.0.0.1", first);
    client.set_keep_alive(true);
    while (polling) {
      const auto res = client.get("/watch");
      (res && res->status == 200 ? answered : failed)++;
    }
  });
  for (int i = 0; i < 5; ++i) {
    const int before = answered;
    ASSERT_TRUE(wait_until([&] { return answered > before + 3; }));  // polls on either side of each
    button(g, "stopButton")->click();
    settle();
    button(g, "startButton")->click();
  }
  polling = false;
  watch.join();
  EXPECT_EQ(failed, 0);

  // Moved from one loopback address to another: a port no other test or outgoing connection is handed meanwhile.
  const std::uint16_t second = test::unused_port_below_ephemeral();
  const struct {
    const char* ip;
    std::uint16_t port;
    const char* gone_ip;
    std::uint16_t gone_port;
  } steps[] = {
      {"127.0.0.1", second, "127.0.0.1", first},   // another port
      {"127.0.0.2", second, "127.0.0.1", second},  // another address
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.ip) + ":" + std::to_string(step.port));
    button(g, "stopButton")->click();
    entry(g, "apiIpEdit")->setText(step.ip);
    entry(g, "apiPortEdit")->setText(QString::number(step.port));
    button(g, "startButton")->click();
    support::HttpClient served(step.ip, step.port);
    const auto res = served.get("/watch");
    EXPECT_TRUE(res && res->status == 200);
    support::HttpClient gone(step.gone_ip, step.gone_port);
    gone.set_connect_timeout(2000ms);
    EXPECT_FALSE(gone.get("/watch")) << "the old address still answers";
    g.refreshStatusPanel();
    EXPECT_TRUE(label(g, "localAddressesLabel")
                    ->text()
                    .startsWith(QString(R"(<a href="http://%1:%2/view">)").arg(step.ip).arg(step.port)))
        << label(g, "localAddressesLabel")->text().toStdString();
  }
  g.stopServer();
}

// A watch API that could not listen offers no link to its page: the port is another program's.
TEST_F(Gui, ThisPcLinksToTheWatchViewOnlyWhileTheWatchApiServes) {
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  auto other = create_api_app(std::make_shared<ExpeditionDataStore>(g.catalogue()), std::nullopt, {});
  std::string error;
  const auto taken = other->serve("0.0.0.0", 0, error);
  ASSERT_TRUE(taken) << error;
  set_ports(g, expedition.port(), taken->port());
  // Set after set_ports(), which puts loopback here. On loopback the addresses would have no link
  // anyway and the check would prove nothing.
  entry(g, "apiIpEdit")->setText("0.0.0.0");
  g.startServer();
  // Makes sure that the start failed as intended, so the missing link below has the right cause.
  ASSERT_EQ(g.bridge().api_state().phase, ApiPhase::failed);
  EXPECT_FALSE(label(g, "localAddressesLabel")->text().contains("href")) << label(g, "localAddressesLabel")->text().toStdString();
  g.stopServer();
}

// The address comes with a network joined later: the line says so in amber,
// with no box, and goes by itself once the API serves.
TEST_F(Gui, AWatchApiWaitingForItsAddressIsAmberUntilItServesWithoutABox) {
  using State = test::ComingAddress::State;
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();
  test::ComingAddress address;
  // Wraps the bridge's own listen function, so the test decides when the address appears. It has
  // to be in place before Start makes the first attempt.
  g.bridge().set_api_listen(address.listen(g.bridge().api_listen()), 1ms);
  const std::uint16_t port = test::unused_port();
  set_ports(g, expedition.port(), port);
  g.startServer();
  EXPECT_TRUE(boxes.empty());
  QLabel* api = label(g, "apiStatusLabel");
  EXPECT_FALSE(api->isHidden());
  EXPECT_EQ(api->text(), "Watch API waiting for 127.0.0.1 to appear on this machine");
  EXPECT_TRUE(api->styleSheet().contains("#b36b00")) << api->styleSheet().toStdString();
  // Several failed attempts have passed by now, which gives the count of waiting lines further
  // down its meaning: one line for the wait, not one per attempt.
  ASSERT_TRUE(address.wait_for_attempts(3));
  const QString waiting = "Watch API waiting for 127.0.0.1 to appear on this machine";
  ASSERT_TRUE(wait_until([&] { return messages(tcp_text(g)).contains(waiting); }));

  address.set(State::up);
  // The API comes up on its own, but the label follows at a refresh, so the wait refreshes as it
  // goes.
  ASSERT_TRUE(wait_until([&] {
    g.refreshStatusPanel();
    return api->isHidden();
  }));
  const QString started = "KV3 API started on http://127.0.0.1:" + QString::number(port);
  ASSERT_TRUE(wait_until([&] { return messages(tcp_text(g)).contains(started); }));
  EXPECT_EQ(messages(tcp_text(g)).count(waiting), 1);
  // A real request shows that the port is served and not merely reported as started.
  EXPECT_TRUE(support::HttpClient("127.0.0.1", port).get("/watch"));
  EXPECT_TRUE(boxes.empty());
  g.stopServer();
}

// A port taken is a failure whenever it shows: the red line, and the box once.
TEST_F(Gui, AnAddressThatAppearsWithItsPortTakenIsShownAsAFailure) {
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  test::ComingAddress address;
  g.bridge().set_api_listen(address.listen(g.bridge().api_listen()), 1ms);
  const std::uint16_t port = test::unused_port();
  set_ports(g, expedition.port(), port);
  g.startServer();
  // After two attempts the address is still only missing, which is no failure and must not raise a
  // box.
  ASSERT_TRUE(address.wait_for_attempts(2));
  EXPECT_TRUE(boxes.empty());

  address.set(test::ComingAddress::State::taken);
  QLabel* api = label(g, "apiStatusLabel");
  // The failure happens during a later attempt and not within Start, so it is the refresh that has
  // to notice it and raise the box.
  ASSERT_TRUE(wait_until([&] {
    g.refreshStatusPanel();
    return api->text() == "Watch API not started";
  }));
  EXPECT_FALSE(api->isHidden());
  EXPECT_TRUE(api->styleSheet().contains("red"));
  // One more refresh with the failure still standing must not raise a second box.
  g.refreshStatusPanel();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Watch API Not Started");
  EXPECT_TRUE(boxes[0].text.startsWith("The watch API could not start on address 127.0.0.1, port " +
                                       QString::number(port) + ": " +
                                       QString::fromStdString(platform::socket_error_text(platform::address_in_use_error())) +
                                       "."))
      << boxes[0].text.toStdString();
  g.stopServer();
  // The label is hidden by Stop itself, without a further refresh.
  EXPECT_TRUE(api->isHidden());
}

TEST_F(Gui, AutoStartRunsAfterTheLoopBegins) {
  test::FakeExpedition expedition;
  // The ports are written as texts, as the entries hold them, and the watch API is kept on
  // loopback.
  write_config(R"j({"auto_start": true, "api_ip": "127.0.0.1", "expedition_port": ")j" +
               std::to_string(expedition.port()) + R"j(", "api_port": ")j" + std::to_string(test::unused_port()) +
               R"j("})j");
  ExpeditionServerGUI& g = make();
  g.arm();
  // Still stopped directly after arm(): the start is left to the event loop, which first runs
  // inside the wait below.
  EXPECT_EQ(label(g, "statusLabel")->text(), "Stopped");
  ASSERT_TRUE(wait_until([&] { return button(g, "stopButton")->isEnabled(); }, 2000));
  EXPECT_TRUE(expedition.accept());
}

TEST_F(Gui, CloseWritesTheSettingsInTheirOrder) {
  ExpeditionServerGUI& g = make();
  g.arm();
  g.mainWindow()->close();  // the close box
  // No settings file existed, so the defaults are written in full, in a fixed order and with the
  // platform's line ends.
  EXPECT_EQ(test::read_file_text(files.data_dir() / "config.json"),
            test::with_line_ends(test::kDefaultFile, platform::native_line_end()));
}

TEST_F(Gui, CloseKeepsTypedTextAndStoreOverrides) {
  // The key "093" has to come back as 93, and the unknown entry must not be written again.
  write_config(R"j({"channel_precision": {"093": 2}, "extra": 1})j");
  ExpeditionServerGUI& g = make();
  entry(g, "expeditionPortEdit")->setText(" 5012 ");
  g.openSettings();
  // Neither "abc" nor the value with a degree sign is a plain number. They are saved as typed, so
  // the user finds them again and can correct them.
  child<QLineEdit>(g.settingsWindow(), "boatLengthEdit")->setText("abc");
  child<QLineEdit>(g.settingsWindow(), "manualMagvarEdit")->setText("-2.5\u00b0");
  // The Settings window is closed before the application, so its texts are part of what gets
  // saved.
  g.closeSettings();
  g.closeApplication();
  const std::string saved = test::read_file_text(files.data_dir() / "config.json");
  EXPECT_NE(saved.find("\"expedition_port\": \" 5012 \""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"boatlength_m\": \"abc\""), std::string::npos);
  // The degree sign is written as a JSON escape, which keeps the file plain ASCII.
  EXPECT_NE(saved.find("\"manual_magvar\": \"-2.5\\u00b0\""), std::string::npos);
  EXPECT_NE(saved.find(test::with_line_ends("\"channel_precision\": {\n    \"93\": 2\n  }", platform::native_line_end())),
            std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("extra"), std::string::npos);
}

TEST_F(Gui, ASettingsSaveThatFailsAtCloseIsShownAndLogged) {
  struct Case {
    const char* name;
    std::function<void(const test::IsolatedFiles&)> block;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"a normal close", [](const test::IsolatedFiles&) {}, false},
      {"config.json is a folder",
       [](const test::IsolatedFiles& f) {
         std::filesystem::remove_all(f.data_dir() / "config.json");
         std::filesystem::create_directories(f.data_dir() / "config.json" / "x");
       },
       true},
      {"the data folder is a file",
       [](const test::IsolatedFiles& f) {
         std::filesystem::remove_all(f.data_dir());
         test::write_file(f.data_dir(), "x");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    ExpeditionServerGUI& g = make();
    g.openTcpConsole();  // only an open console takes lines
    c.block(files);
    g.closeApplication();
    if (!c.fails) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    const QString path = pathText(files.data_dir() / "config.json");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::error);
    EXPECT_EQ(boxes[0].title, "Settings Not Saved");
    const QString head = "Could not write the settings to\n" + path + "\n\n";
    const QString tail = "\n\nThe changes of this session are lost. Check that you may write to that folder.";
    const QString& text = boxes[0].text;
    EXPECT_TRUE(text.startsWith(head) && text.endsWith(tail)) << text.toStdString();
    const QString reason = text.mid(head.size(), text.size() - head.size() - tail.size());
    EXPECT_FALSE(reason.isEmpty()) << text.toStdString();
    // The same words in the TCP console's queue, which the closed window no longer shows.
    const std::string logged = "ERROR: Settings not saved to " + path.toStdString() + ": " + reason.toStdString();
    const std::vector<std::string> queued = g.logSink()->tcp().take().lines;
    EXPECT_TRUE(std::any_of(queued.begin(), queued.end(),
                            [&](const std::string& l) { return l.find(logged) != std::string::npos; }))
        << logged;
  }
}

// Ended other than by the close box (a signal, a shutdown), the program keeps
// what took effect: each of these writes config.json at once, the very bytes
// a close writes next.
TEST_F(Gui, SettingsAreSavedWhenTheyTakeEffectAsTheCloseSavesThem) {
  const std::uint16_t http = test::unused_port();
  const std::string blank = "{}";
  struct Case {
    const char* name;
    std::function<void(ExpeditionServerGUI&)> act;
    std::string holds;  // a line of what is saved
  };
  const std::vector<Case> cases = {
      {"Start", [&](ExpeditionServerGUI& g) {
         set_ports(g, 1, http);
         g.startServer();
       }, "\"api_port\": \"" + std::to_string(http) + "\""},
      {"a Start its ports refuse", [](ExpeditionServerGUI& g) {
         entry(g, "apiPortEdit")->setText("50o1");
         g.startServer();
       }, "\"api_port\": \"50o1\""},
      {"a box of the Settings window", [](ExpeditionServerGUI& g) {
         child<QCheckBox>(g.settingsWindow(), "depthFeetCheck")->setChecked(true);
       }, "\"convert_depth_feet\": true"},
      {"an entry of the Settings window applied", [](ExpeditionServerGUI& g) {
         child<QLineEdit>(g.settingsWindow(), "staleAfterEdit")->setText("25");
         emit child<QLineEdit>(g.settingsWindow(), "staleAfterEdit")->editingFinished();
       }, "\"stale_after_seconds\": 25"},
      {"the Settings window closed", [](ExpeditionServerGUI& g) {
         child<QLineEdit>(g.settingsWindow(), "boatLengthEdit")->setText("12.5");
         g.closeSettings();
       }, "\"boatlength_m\": \"12.5\""},
      {"the channel editor saved", [](ExpeditionServerGUI& g) {
         entry(g, "expeditionIpEdit")->setText("10.0.0.9");  // typed, not started: saved as a close saves it
         g.openChannelEditor();
         g.saveChannelEditor();
       }, "\"expedition_ip\": \"10.0.0.9\""},
  };
  const auto config = files.data_dir() / "config.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    write_config(blank);
    ExpeditionServerGUI& g = make();
    g.openSettings();
    write_config(blank);  // what is there now came from none of the program's saves
    c.act(g);
    const std::string saved = test::read_file_text(config);
    EXPECT_NE(saved.find(c.holds), std::string::npos) << saved;
    g.stopServer();
    g.closeApplication();
    EXPECT_EQ(test::read_file_text(config), saved);
    for (const Box& box : boxes) EXPECT_NE(box.title, "Settings Not Saved");
  }
}

// Saves that fail while the program runs are each said in the TCP console,
// and once in a box until one works again; the close still says it at once.
TEST_F(Gui, ASaveThatFailsWhenSettingsTakeEffectIsShownOnceAndLoggedEachTime) {
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();  // only an open console takes lines
  const auto config = files.data_dir() / "config.json";
  const auto block = [&] {
    std::filesystem::remove_all(config);
    std::filesystem::create_directories(config / "x");
  };
  const auto unblock = [&] { std::filesystem::remove_all(config); };
  const auto failures = [&] {
    const std::vector<std::string> queued = g.logSink()->tcp().take().lines;
    return std::count_if(queued.begin(), queued.end(), [](const std::string& l) {
      return l.find("ERROR: Settings not saved to " + pathText(get_config_path()).toStdString() + ": ") !=
             std::string::npos;
    });
  };
  const auto restart = [&] {
    g.stopServer();
    g.startServer();
  };
  const auto save_boxes = [&] {
    return std::count_if(boxes.begin(), boxes.end(), [](const Box& b) { return b.title == "Settings Not Saved"; });
  };
  set_ports(g, 1, test::unused_port());
  block();
  g.startServer();
  restart();
  restart();
  EXPECT_EQ(failures(), 3);
  ASSERT_EQ(save_boxes(), 1);
  EXPECT_EQ(boxes[0].kind, BoxKind::error);
  EXPECT_TRUE(boxes[0].text.endsWith("KV3 Bridge goes on with these settings and tries again at each change and "
                                     "when it closes. Check that you may write to that folder."))
      << boxes[0].text.toStdString();

  unblock();
  restart();
  EXPECT_EQ(failures(), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(config));
  block();
  restart();  // failing again after a save that worked: told again
  EXPECT_EQ(save_boxes(), 2);
  g.stopServer();
  g.closeApplication();
  EXPECT_EQ(save_boxes(), 3);
  EXPECT_TRUE(boxes.back().text.endsWith("The changes of this session are lost. Check that you may write to that folder."));
}

// Windows shutting down or signing out, or a session manager asking: the same
// save, and no box, which would hold the session's end up.
TEST_F(Gui, TheSessionsEndSavesWithoutABox) {
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();  // only an open console takes lines
  g.arm();
  entry(g, "apiPortEdit")->setText("6005");
  g.saveAtSessionEnd();
  const auto config = files.data_dir() / "config.json";
  const std::string saved = test::read_file_text(config);
  EXPECT_NE(saved.find("\"api_port\": \"6005\""), std::string::npos) << saved;

  std::filesystem::remove_all(config);
  std::filesystem::create_directories(config / "x");
  g.saveAtSessionEnd();
  EXPECT_TRUE(boxes.empty());
  const std::vector<std::string> queued = g.logSink()->tcp().take().lines;
  EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [](const std::string& l) {
    return l.find("ERROR: Settings not saved to ") != std::string::npos;
  }));
  EXPECT_TRUE(g.mainWindow()->isVisible()) << "the session may yet go on";

  // Then the session does end: Qt says it is about to quit and closes the
  // window (Windows' WM_ENDSESSION). A box there would hold the end up.
  QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
  g.mainWindow()->close();
  EXPECT_TRUE(boxes.empty());
  EXPECT_FALSE(g.mainWindow()->isVisible());
}

// A config.json the program cannot use is never written over: the window
// runs on the defaults, says so once it is up, and moves the file aside just
// before the first save; a file that has the name already stays as it is.
TEST_F(Gui, AnUnreadableSettingsFileIsToldAtStartAndKeptAsideAtTheFirstSave) {
  const struct {
    const char* name;
    std::string bytes;
    const char* where;
    bool name_taken;
  } cases[] = {
      {"truncated", R"({"api_ip": "127.0.0.1", "api_port":"5001", )", "line 1, column 44: syntax error", false},
      {"trailing comma", "{\r\n  \"api_ip\": \"127.0.0.1\",\r\n}", "line 3, column 1: syntax error", true},
      {"not an object", R"(["api_ip", "127.0.0.1"])", "line 1, column 1: an array, not a JSON object", false},
      {"invalid UTF-8", "{\"api_ip\": \"127.0.0.1\", \"boat\": \"B\xE9la\"}", "line 1, column 35: byte 0xE9", false},
      {"empty", "", "line 1, column 1: the file is empty", false},
  };
  const auto config = files.data_dir() / "config.json";
  const QString path = pathText(config);
  const auto local_stamp = [] {
    std::tm local{};
    EXPECT_TRUE(platform::local_time(std::time(nullptr), local));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(stamp);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    for (const auto& entry : std::filesystem::directory_iterator(files.data_dir()))
      if (entry.path().filename() != "channels.xml") std::filesystem::remove_all(entry.path());
    write_config(c.bytes);
    const std::string before = local_stamp();
    ExpeditionServerGUI& g = make();
    g.openTcpConsole();  // only an open console takes lines
    const std::string after = local_stamp();
    EXPECT_EQ(entry(g, "apiIpEdit")->text(), "0.0.0.0");
    g.arm();
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].title, "Settings File Not Read");
    const QString& text = boxes[0].text;
    EXPECT_TRUE(text.startsWith("KV3 Bridge could not read its settings file\n" + path + "\n" + c.where))
        << text.toStdString();
    EXPECT_TRUE(text.contains("Broadcast IP 0.0.0.0 serves every network")) << text.toStdString();
    const QRegularExpressionMatch named =
        QRegularExpression("renamed to\n(config\\.json\\.unreadable-(\\d{8}-\\d{6}))\nin the same folder\\.$").match(text);
    ASSERT_TRUE(named.hasMatch()) << text.toStdString();
    const std::string stamp = named.captured(2).toStdString();
    EXPECT_TRUE(before <= stamp && stamp <= after) << before << " " << stamp << " " << after;
    const auto aside = files.data_dir() / named.captured(1).toStdString();
    EXPECT_EQ(test::read_file_text(config), c.bytes) << "written over before a save";
    EXPECT_FALSE(std::filesystem::exists(aside));
    auto kept = aside;
    if (c.name_taken) {
      test::write_file(aside, "mine");
      kept += "-2";
    }

    g.closeApplication();
    EXPECT_EQ(test::read_file_text(kept), c.bytes);
    if (c.name_taken) {
      EXPECT_EQ(test::read_file_text(aside), "mine");
    }
    EXPECT_EQ(test::read_file_text(config), test::with_line_ends(test::kDefaultFile, platform::native_line_end()));
    const std::vector<std::string> queued = g.logSink()->tcp().take().lines;
    const std::string said = "The settings file that could not be read is kept as " + pathText(kept).toStdString();
    EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [&](const std::string& l) { return l.ends_with(said + "\n"); }))
        << said;
    EXPECT_EQ(boxes.size(), 1u);

    // The file there is the program's own now: later saves keep nothing more aside.
    make();
    app->saveAtSessionEnd();
    std::size_t unreadable = 0;
    for (const auto& entry : std::filesystem::directory_iterator(files.data_dir()))
      unreadable += entry.path().filename().string().starts_with("config.json.unreadable-") ? 1 : 0;
    EXPECT_EQ(unreadable, c.name_taken ? 2u : 1u);
  }
}

// Where the file cannot be moved aside, no save writes over it: each says why
// it failed, and the file stays as the user left it.
TEST_F(Gui, AnUnreadableSettingsFileThatCannotBeKeptAsideIsNeverWrittenOver) {
  const std::string broken = R"({"api_ip": "127.0.0.1", )";
  write_config(broken);
  ExpeditionServerGUI& g = make();
  g.arm();
  ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }));
  const QRegularExpressionMatch named = QRegularExpression("renamed to\n(\\S+)\n").match(boxes[0].text);
  ASSERT_TRUE(named.hasMatch()) << boxes[0].text.toStdString();
  // Every name it may take is taken, by folders that nothing may replace.
  const auto aside = files.data_dir() / named.captured(1).toStdString();
  std::filesystem::create_directories(aside);
  for (int n = 2; n <= 100; ++n) std::filesystem::create_directories(aside.string() + "-" + std::to_string(n));
  boxes.clear();
  g.saveAtSessionEnd();
  g.closeApplication();
  EXPECT_EQ(test::read_file_text(files.data_dir() / "config.json"), broken);
  ASSERT_EQ(boxes.size(), 1u);  // the close's
  EXPECT_TRUE(boxes[0].text.contains("could not be read, was not renamed to " + named.captured(1)))
      << boxes[0].text.toStdString();
}

TEST_F(Gui, AnotherCopyStartedBringsTheMinimisedWindowBackAndSaysSo) {
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();  // only an open console takes lines
  g.mainWindow()->show();
  g.mainWindow()->setWindowState(Qt::WindowMinimized);
  g.raiseMainWindow();
  EXPECT_TRUE(g.mainWindow()->isVisible());
  EXPECT_FALSE(g.mainWindow()->windowState() & Qt::WindowMinimized);
  const std::vector<std::string> queued = g.logSink()->tcp().take().lines;
  EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [](const std::string& l) {
    return l.ends_with("KV3 Bridge was started again: this window was brought to the front instead\n");
  }));
}

// A steady trickle of lines (a 10 Hz feed and faster) is shown a beat at a
// time, not a repaint per line, and still whole and in order; a line after
// a quiet spell shows at once.
TEST_F(Gui, ASteadyTrickleOfLinesIsShownInBatchesWholeAndInOrder) {
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();
  QPlainTextEdit* text = tcp_text(g);
  int updates = 0;
  QObject::connect(text->document(), &QTextDocument::contentsChanged, [&] { ++updates; });
  constexpr int kLines = 100;
  std::thread feeder([&g] {
    for (int i = 1; i <= kLines; ++i) {
      g.onPacket("127.0.0.1", "#0," + std::to_string(i));
      std::this_thread::sleep_for(5ms);
    }
  });
  const bool all = wait_until([&] { return lines(text).size() == kLines; });
  feeder.join();
  ASSERT_TRUE(all) << lines(text).size();
  QStringList expected;
  for (int i = 1; i <= kLines; ++i) expected << "[127.0.0.1] #0," + QString::number(i);
  EXPECT_EQ(messages(text), expected);
  EXPECT_LT(updates, kLines / 2) << "a repaint per line";

  wait_until([] { return false; }, static_cast<int>(3 * kConsoleBeat.count()));  // a quiet spell
  const int before = updates;
  g.log("after the quiet");
  settle();
  EXPECT_EQ(messages(text).back(), "after the quiet");
  EXPECT_EQ(updates, before + 1);
}

TEST_F(Gui, ConsoleKeepsItsLast901LinesWhenItReaches1000) {
  ExpeditionServerGUI& g = make();
  g.openApiConsole();
  QPlainTextEdit* text = api_text(g);
  // One line short of the limit, so nothing may be trimmed yet.
  for (int i = 1; i <= 999; ++i) g.logOutgoing("line " + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return lines(text).size() == 999; }));
  EXPECT_EQ(messages(text).front(), "line 1");
  g.logOutgoing("line 1000");
  ASSERT_TRUE(wait_until([&] { return lines(text).size() == 901; }));
  EXPECT_EQ(messages(text).front(), "line 100");
  EXPECT_EQ(messages(text).back(), "line 1000");
  // A message with a line break inside counts as two lines.
  for (int i = 1001; i <= 1097; ++i) g.logOutgoing("line " + std::to_string(i));
  // The 97 lines before it brought the console from 901 to 998, and this message adds two and
  // reaches 1000. Another 99 go, so the first line left moves from 100 to 199.
  g.logOutgoing("two\nlines");
  ASSERT_TRUE(wait_until([&] { return messages(text).back() == "lines"; }));
  EXPECT_EQ(lines(text).size(), 901u);
  // Each line is led by the local time: [HH:MM:SS.mmm]
  EXPECT_TRUE(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] line 199$)").match(lines(text).front()).hasMatch())
      << lines(text).front().toStdString();
}

TEST_F(Gui, AConsoleThatFallsBehindDropsNewLinesAndSaysHowMany) {
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();
  QPlainTextEdit* text = tcp_text(g);
  // The UI thread runs no events meanwhile, as when it is busy: every line waits in the queue.
  const int queued = static_cast<int>(ConsoleFeed::kQueueLines);
  // Nothing takes lines out of the queue during this loop, so it fills up and exactly the last 500
  // find no room.
  for (int i = 1; i <= queued + 500; ++i) g.log("line " + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return !lines(text).isEmpty(); }));
  QStringList shown = messages(text);
  // Guards the access to the last line but one below.
  ASSERT_GE(shown.size(), 2);
  EXPECT_EQ(shown.back(), "... 500 console lines dropped");
  // The oldest lines are the ones kept: the last one shown is the one that filled the queue, with
  // the report right behind it.
  EXPECT_EQ(shown[shown.size() - 2], "line " + QString::number(queued));
  EXPECT_LT(lines(text).size(), 1000);  // the trim rule holds for the report too
  g.log("after");
  ASSERT_TRUE(wait_until([&] { return messages(text).back() == "after"; }));
  shown = messages(text);
  // The report stays directly ahead of the new line, so it was made once and the count began
  // afresh.
  EXPECT_EQ(shown[shown.size() - 2], "... 500 console lines dropped");
}

TEST_F(Gui, ControlCharactersFromTheFeedAreShownEscaped) {
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();
  g.openApiConsole();
  // Escape, carriage return, bell and delete must arrive as visible text, or a feed could break
  // lines or hide parts of them.
  g.onPacket("127.0.0.1", "#0,1,6.5\x1b[2J\r\x07,2,\x7f");
  using namespace std::string_literals;
  // The suffix makes a string that knows its length; as a plain C string it would end at the zero
  // byte and the rest would not be tested.
  g.logOutgoing("127.0.0.1 GET /channel/\0x -> 404"s);
  ASSERT_TRUE(wait_until([&] { return !lines(tcp_text(g)).isEmpty(); }));
  ASSERT_TRUE(wait_until([&] { return !lines(api_text(g)).isEmpty(); }));
  EXPECT_EQ(messages(tcp_text(g)), QStringList{R"([127.0.0.1] #0,1,6.5\x1b[2J\r\x07,2,\x7f)"});
  EXPECT_EQ(messages(api_text(g)), QStringList{R"(127.0.0.1 GET /channel/\0x -> 404)"});
}

TEST_F(Gui, PauseDropsLinesForGoodAndClearEmpties) {
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();
  g.openApiConsole();
  QPlainTextEdit* text = tcp_text(g);
  QPushButton* tcp_pause = child<QPushButton>(g.tcpConsole(), "pauseButton");
  g.log("before");
  tcp_pause->click();
  EXPECT_EQ(tcp_pause->text(), "Resume");
  EXPECT_EQ(child<QPushButton>(g.apiConsole(), "pauseButton")->text(), "Pause");
  g.log("while paused");
  // The other console is used while this one is paused, which shows that a pause belongs to one
  // console.
  g.logOutgoing("api goes on");
  // Gives a line that should have been dropped the time to turn up before the check.
  settle();
  EXPECT_EQ(messages(text), QStringList{"before"});
  EXPECT_EQ(messages(api_text(g)), QStringList{"api goes on"});
  for (QPushButton* b : g.tcpConsole()->findChildren<QPushButton*>())
    if (b->text() == "Clear") b->click();
  // Clear works while the console is paused, and the text is gone at once.
  EXPECT_TRUE(lines(text).isEmpty());
  tcp_pause->click();
  EXPECT_EQ(tcp_pause->text(), "Pause");
  g.log("after");
  ASSERT_TRUE(wait_until([&] { return !lines(text).isEmpty(); }));
  // The line logged during the pause does not come back after Resume; it was dropped and not held.
  EXPECT_EQ(messages(text), QStringList{"after"});
}

TEST_F(Gui, OpeningAgainRaisesAndClosingForgets) {
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();
  // A guarded pointer that turns null when the window is destroyed, so the test can see the
  // deletion without touching freed memory.
  QPointer<ConsoleWindow> first = g.tcpConsole();
  EXPECT_EQ(first->windowTitle(), "Raw TCP Data (from Expedition)");
  EXPECT_EQ(first->size(), QSize(700, 400));
  EXPECT_EQ(first->minimumSize(), QSize(400, 200));
  g.log("kept");
  // Paused on purpose: if opening again built a new window, its button would read Pause and the
  // kept line would be missing.
  first->togglePause();
  ASSERT_TRUE(wait_until([&] { return !lines(tcp_text(g)).isEmpty(); }));
  g.openTcpConsole();
  EXPECT_EQ(g.tcpConsole(), first);
  EXPECT_EQ(child<QPushButton>(g.tcpConsole(), "pauseButton")->text(), "Resume");
  EXPECT_EQ(messages(tcp_text(g)), QStringList{"kept"});

  first->close();  // the close box
  // The window is already gone when close() returns, not merely hidden.
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(g.tcpConsole(), nullptr);
  // The pause is kept in the feed, which outlives the window. It has to end with it, or the next
  // console would offer Pause while its lines were still being dropped.
  EXPECT_FALSE(g.logSink()->tcp().paused());
  g.log("lost while closed");
  settle();
  g.openTcpConsole();
  EXPECT_EQ(child<QPushButton>(g.tcpConsole(), "pauseButton")->text(), "Pause");
  EXPECT_TRUE(lines(tcp_text(g)).isEmpty());
  g.openApiConsole();
  EXPECT_EQ(g.apiConsole()->windowTitle(), "Raw KV3 Data (to KV3)");
}

TEST_F(Gui, LateLinesAfterTheWindowIsGoneAreDropped) {
  ExpeditionServerGUI& g = make();
  g.openTcpConsole();
  // The shared pointer keeps the sink alive after the application is gone, as a bridge thread that
  // is still logging would.
  std::shared_ptr<LogSink> sink = g.logSink();
  std::atomic<bool> stop{false};
  std::thread feeder([sink, &stop] {
    while (!stop) sink->log(sink->tcp(), "late line");
  });
  std::this_thread::sleep_for(20ms);
  // The windows go while lines may still be queued for them. The settling afterwards runs the
  // leftover events, which must not reach a destroyed console.
  app.reset();  // window, consoles and application gone while lines keep coming
  settle();
  std::this_thread::sleep_for(20ms);
  settle();
  stop = true;
  // The thread reads stop by reference, so it has to end before the test returns. The last
  // settling handles whatever it logged shortly before.
  feeder.join();
  settle();
}

// "This PC:" links each address to the watch view where the watch API
// serves, on its port, only where it listens; the others are plain text, and
// in the text's colour while it serves elsewhere, so none looks like a link.
TEST(MainWindowLinks, TheAddressesLinkToTheWatchViewWhereTheWatchApiServes) {
  const QString two = "10.0.0.5, 192.168.1.20";
  const auto link = [](const QString& url) { return QString(R"(<a href="%1">%1</a>)").arg(url); };
  const auto plain = [](const QString& colour, const QString& a) {
    return QString(R"(<span style="color: %1;">%2</span>)").arg(colour, a);
  };
  MainWindow probe(two, false);
  const QString text = probe.palette().color(QPalette::Active, QPalette::WindowText).name();
  const struct {
    const char* name;
    QString addresses;
    const char* ip;
    std::optional<int> port;  // none: not serving
    QString shown;
  } cases[] = {
      {"not serving", two, "0.0.0.0", std::nullopt, two},
      {"not serving, a single address set", two, "192.168.1.20", std::nullopt, two},
      {"serving on every address", two, "0.0.0.0", 5001,
       link("http://10.0.0.5:5001/view") + ", " + link("http://192.168.1.20:5001/view")},
      {"serving on one of them", two, "192.168.1.20", 6001,
       plain(text, "10.0.0.5") + ", " + link("http://192.168.1.20:6001/view")},
      {"serving on loopback only", two, "127.0.0.1", 5001,
       link("http://127.0.0.1:5001/view") + " (this&nbsp;computer&nbsp;only), " + plain(text, "10.0.0.5") + ", " +
           plain(text, "192.168.1.20")},
      {"serving on another loopback address", "10.0.0.5", "127.0.0.2", 5003,
       link("http://127.0.0.2:5003/view") + " (this&nbsp;computer&nbsp;only), " + plain(text, "10.0.0.5")},
      {"no adapters", "No network adapters found", "0.0.0.0", 5001, "No network adapters found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainWindow w(c.addresses, false);
    w.showWatchViewLinks(c.ip, c.port);
    auto* label = w.findChild<QLabel*>("localAddressesLabel");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), c.shown);
    EXPECT_TRUE(label->openExternalLinks());
  }
}

}  // namespace
}  // namespace kv3::gui

