// The desktop window on Qt's offscreen platform (set by CTest).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QFontMetricsF>
#include <QTextBlock>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"
#include "net_support.hpp"
#include "support/http_client.hpp"
#include "gui_test_support.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "test_support.hpp"

namespace kv3::gui {
namespace {

using namespace std::chrono_literals;
using test::Box;
using test::settle;
using test::wait_until;

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    files.write_user_catalogue(R"x(<channels><ch id="1" name="BSP"/><ch id="93" name="MagVar"/></channels>)x");
    set_message_box_hook([this](BoxKind kind, QWidget*, const QString& title, const QString& text) {
      boxes.push_back({kind, nullptr, title, text});
      return true;
    });
  }
  void TearDown() override {
    app.reset();
    set_message_box_hook({});
  }
  void write_config(std::string_view json) {
    std::filesystem::create_directories(files.data_dir());
    test::write_file(files.data_dir() / "config.json", json);
  }
  ExpeditionServerGUI& make() {
    app = std::make_unique<ExpeditionServerGUI>();
    app->catalogue->reload_channels();  // as run_application does
    return *app;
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
  void set_ports(ExpeditionServerGUI& g, int exp, int rest) {
    g.exp_port_entry->setText(QString::number(exp));
    g.rest_ip_entry->setText("127.0.0.1");
    g.rest_port_entry->setText(QString::number(rest));
  }

  test::IsolatedFiles files;
  std::vector<Box> boxes;
  std::unique_ptr<ExpeditionServerGUI> app;
};

TEST_F(Gui, BuildsFromTheSettingsFile) {
  write_config(R"j({"expedition_ip": "10.0.0.5", "expedition_port": " 5011 ", "api_port": 6001,
                   "auto_start": "yes", "use_boatlengths": true, "boatlength_m": "ten",
                   "convert_depth_feet": true, "channel_precision": {"1": 0, "x": 1}})j");
  ExpeditionServerGUI& g = make();
  EXPECT_EQ(g.root->windowTitle(), "Kestrova3 Bridge");
  EXPECT_GE(g.root->minimumWidth(), 325);  // wider where the platform's font needs it
  EXPECT_GE(g.root->minimumHeight(), 425);
  EXPECT_EQ(g.exp_ip_entry->text(), "10.0.0.5");
  EXPECT_EQ(g.exp_port_entry->text(), " 5011 ");
  EXPECT_EQ(g.rest_ip_entry->text(), "0.0.0.0");
  EXPECT_EQ(g.rest_port_entry->text(), "6001");
  EXPECT_FALSE(g.auto_start_cb->isChecked());
  EXPECT_TRUE(g.use_boatlengths_var);
  EXPECT_EQ(g.boatlength_var, "ten");
  EXPECT_EQ(g.data_store->get_all_channel_precisions(), (ChannelPrecisions{{1, 0}}));
  EXPECT_EQ(g._depth_status_label->text(), "ft");
  EXPECT_EQ(g._brg_status_label->text(), "\u00b0M");
  EXPECT_EQ(g._brg_warning_label->text(), "No magvar");
  EXPECT_EQ(g.status_label->text(), "Stopped");
  EXPECT_FALSE(g.stop_btn->isEnabled());
  EXPECT_FALSE(g._icon_path.has_value());  // no icons among these resources: silently none
}

// The cursor at the end of a text that is cut sits at the entry's edge; at
// the end of one shown whole it is the text's advance away from the start.
double shown_width(QLineEdit* e, const QString& text) {
  const auto cursor_x = [e] { return e->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x(); };
  e->setText(text);
  e->setCursorPosition(static_cast<int>(text.size()));
  const int end = cursor_x();
  e->setCursorPosition(0);
  return end - cursor_x();
}

TEST_F(Gui, EntriesShowTheirLongestTextsInFull) {
  ExpeditionServerGUI& g = make();
  g.root->show();
  ASSERT_TRUE(wait_until([&] { return g.root->windowHandle() && g.root->windowHandle()->isExposed(); }));
  const QStringList addresses = {"255.255.255.255", "192.168.100.200", "100.100.100.100", "222.222.222.222"};
  const QStringList ports = {"65535", "50000", "22222", "10000"};
  const auto check = [&](const char* when) {
    for (QLineEdit* e : {g.exp_ip_entry, g.rest_ip_entry, g.exp_port_entry, g.rest_port_entry}) {
      const QFontMetricsF fm(e->font());
      const bool address = e == g.exp_ip_entry || e == g.rest_ip_entry;
      for (const QString& text : address ? addresses : ports)
        EXPECT_NEAR(shown_width(e, text), fm.horizontalAdvance(text), 1.0) << when << ": " << text.toStdString();
    }
    // Captions keep their full width beside them.
    for (QLabel* caption : g.root->findChildren<QLabel*>()) {
      if (caption->text().endsWith(':')) {
        EXPECT_GE(caption->width(), caption->sizeHint().width()) << when;
      }
    }
  };
  EXPECT_GE(g.root->width(), 325);
  EXPECT_GE(g.root->height(), 425);
  check("default size");
  g.root->resize(g.root->minimumSize());
  ASSERT_TRUE(wait_until([&] { return g.root->size() == g.root->minimumSize(); }));
  settle();
  check("least size");
}

TEST_F(Gui, UnitsPanelFollowsTheVariablesAndTheMagVar) {
  ExpeditionServerGUI& g = make();
  g.convert_bearings_var = true;
  g._update_status_panel();
  EXPECT_EQ(g._brg_status_label->text(), "\u00b0T");
  EXPECT_EQ(g._brg_warning_label->text(), "No magvar");
  g.data_store->update_channel("MagVar", -2.5, 93);
  g._update_status_panel();
  EXPECT_EQ(g._brg_warning_label->text(), "");
}

TEST_F(Gui, StartAndStopThroughTheBridge) {
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  g._open_tcp_console();
  const std::uint16_t http = test::unused_port();
  set_ports(g, expedition.port(), http);
  g._start_server();
  EXPECT_EQ(g.status_label->text(), "Running");
  EXPECT_TRUE(g.status_label->styleSheet().contains("green"));
  EXPECT_FALSE(g.start_btn->isEnabled());
  EXPECT_TRUE(g.stop_btn->isEnabled());
  for (QLineEdit* e : {g.exp_ip_entry, g.exp_port_entry, g.rest_ip_entry, g.rest_port_entry}) EXPECT_FALSE(e->isEnabled());
  ASSERT_TRUE(expedition.accept());
  expedition.send("#B,1,6.5\n");
  ASSERT_TRUE(wait_until([&] { return g.tcp_channels_label->text() == "1"; }));

  support::HttpClient client("127.0.0.1", http);
  ASSERT_TRUE(client.get("/watch"));
  ASSERT_TRUE(client.get("/watch"));
  ASSERT_TRUE(wait_until([&] { return g.api_channels_label->text() == "1" && g.api_freq_label->text() == "0.5s"; }));

  g._stop_server();
  EXPECT_EQ(g.status_label->text(), "Stopped");
  EXPECT_TRUE(g.status_label->styleSheet().contains("red"));
  EXPECT_TRUE(g.start_btn->isEnabled());
  for (QLineEdit* e : {g.exp_ip_entry, g.exp_port_entry, g.rest_ip_entry, g.rest_port_entry}) EXPECT_TRUE(e->isEnabled());
  const std::string port = std::to_string(expedition.port());
  ASSERT_TRUE(wait_until([&] { return messages(g.tcp_console.feed->text).contains("Server stopped"); }));
  const QStringList shown = messages(g.tcp_console.feed->text);
  EXPECT_TRUE(shown.contains(QString::fromStdString("Connecting to Expedition at 127.0.0.1:" + port)));
  EXPECT_TRUE(shown.contains(QString("KV3 API started on http://127.0.0.1:%1").arg(http)));
  EXPECT_TRUE(shown.contains(QString::fromStdString("[INFO] Connected to 127.0.0.1:" + port)));
  EXPECT_TRUE(shown.contains("[127.0.0.1] #B,1,6.5"));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(Gui, SavingTheChannelEditorWhileRunningKeepsTheUserChannelNames) {
  files.write_user_catalogue(R"x(<channels><ch id="1" name="BSP"/><ch id="172" name="User0"/></channels>)x");
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  const std::uint16_t http = test::unused_port();
  set_ports(g, expedition.port(), http);
  g._start_server();
  ASSERT_TRUE(expedition.accept());
  expedition.send("#B,1,6.5,172,1.5\n");
  EXPECT_EQ(expedition.read_line(), "#S,GETCHANNELNAME,172*56\r\n");
  expedition.send("#S,CHANNELNAME,172,Forestay tension,FstayT\n");
  const auto watch = [&] {
    support::HttpClient client("127.0.0.1", http);
    const auto res = client.get("/watch");
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  };
  ASSERT_TRUE(wait_until([&] { return watch()["channels"].contains("FstayT"); }));

  g._open_settings();
  g._open_channel_editor();
  g._save_channel_editor();
  ASSERT_TRUE(g.channel_editor_window.isNull());  // saved and closed

  expedition.send("#B,1,6.6,172,2.5\n");
  ASSERT_TRUE(wait_until([&] { return watch()["channels"]["BSP"]["value"] == "6.6"; }));
  const nlohmann::json after = watch();
  EXPECT_EQ(after["channels"]["FstayT"]["value"], "2.50") << after.dump();
  EXPECT_FALSE(after["channels"].contains("User0")) << after.dump();
  EXPECT_EQ(expedition.read_line(200ms), std::nullopt);  // nothing needed asking again

  // A new Start reads the catalogue afresh and asks again.
  g._close_settings();
  g._stop_server();
  g._start_server();
  ASSERT_TRUE(expedition.accept());
  expedition.send("#B,172,3.5\n");
  EXPECT_EQ(expedition.read_line(), "#S,GETCHANNELNAME,172*56\r\n");
  g._stop_server();
}

TEST_F(Gui, PortConflictAndInvalidPorts) {
  ExpeditionServerGUI& g = make();
  g._open_tcp_console();
  g.exp_port_entry->setText("5010");
  g.rest_port_entry->setText(" 5010");
  g._start_server();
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
  QStringList expected_lines{"ERROR: Expedition TCP port and Broadcast port are both 5010"};
  for (const Case& c : cases) {
    boxes.clear();
    g.exp_port_entry->setText(c.exp);
    g.rest_port_entry->setText(c.rest);
    g._start_server();
    ASSERT_EQ(boxes.size(), 1u) << c.rest;
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].title, "Invalid Port");
    EXPECT_EQ(boxes[0].text, c.text);
    expected_lines << c.line;
    EXPECT_EQ(g.status_label->text(), "Stopped");
  }
  ASSERT_TRUE(wait_until([&] { return messages(g.tcp_console.feed->text).size() == expected_lines.size(); }));
  EXPECT_EQ(messages(g.tcp_console.feed->text), expected_lines);
}

TEST_F(Gui, AWatchApiThatCannotListenIsShownAsAFailureOncePerStart) {
  test::FakeExpedition expedition;
  ExpeditionServerGUI& g = make();
  g._open_tcp_console();
  auto other = create_api_app(std::make_shared<ExpeditionDataStore>(g.catalogue), std::nullopt, {});
  std::string error;
  const auto taken = other->serve("127.0.0.1", 0, error);
  ASSERT_TRUE(taken) << error;
  set_ports(g, expedition.port(), taken->port());
  for (int start = 0; start < 2; ++start) {
    boxes.clear();
    g._start_server();
    EXPECT_EQ(g.status_label->text(), "Running \u2014 watch API not started");
    EXPECT_TRUE(g.status_label->styleSheet().contains("red"));
    EXPECT_TRUE(g.stop_btn->isEnabled());  // the link runs: Stop is how to change the port
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].title, "Watch API Not Started");
    const QString port = QString::number(taken->port());
    EXPECT_TRUE(boxes[0].text.startsWith("The watch API could not start on address 127.0.0.1, port " + port + ": " +
                                         QString::fromStdString(platform::socket_error_text(platform::address_in_use_error())) + "."))
        << boxes[0].text.toStdString();
    const QString line = "ERROR: KV3 API could not start on http://127.0.0.1:" + port + ": ";
    ASSERT_TRUE(wait_until([&] {
      const QStringList shown = messages(g.tcp_console.feed->text);
      return std::count_if(shown.begin(), shown.end(), [&](const QString& l) { return l.startsWith(line); }) ==
             start + 1;
    }));
    g._stop_server();
    EXPECT_EQ(g.status_label->text(), "Stopped");
  }
}

TEST_F(Gui, AutoStartRunsAfterTheLoopBegins) {
  test::FakeExpedition expedition;
  write_config(R"j({"auto_start": true, "api_ip": "127.0.0.1", "expedition_port": ")j" +
               std::to_string(expedition.port()) + R"j(", "api_port": ")j" + std::to_string(test::unused_port()) +
               R"j("})j");
  ExpeditionServerGUI& g = make();
  g.arm();
  EXPECT_EQ(g.status_label->text(), "Stopped");
  ASSERT_TRUE(wait_until([&] { return g.status_label->text() == "Running"; }, 2000));
  EXPECT_TRUE(expedition.accept());
}

TEST_F(Gui, CloseWritesTheSettingsInTheirOrder) {
  ExpeditionServerGUI& g = make();
  g._on_close();
  EXPECT_EQ(test::read_file_text(files.data_dir() / "config.json"),
            test::with_line_ends(test::kDefaultFile, platform::native_line_end()));
}

TEST_F(Gui, CloseKeepsTypedTextAndStoreOverrides) {
  write_config(R"j({"channel_precision": {"093": 2}, "extra": 1})j");
  ExpeditionServerGUI& g = make();
  g.exp_port_entry->setText(" 5012 ");
  g.boatlength_var = "abc";
  g.manual_magvar_var = "-2.5\u00b0";
  g._on_close();
  const std::string saved = test::read_file_text(files.data_dir() / "config.json");
  EXPECT_NE(saved.find("\"expedition_port\": \" 5012 \""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"boatlength_m\": \"abc\""), std::string::npos);
  EXPECT_NE(saved.find("\"manual_magvar\": \"-2.5\\u00b0\""), std::string::npos);
  EXPECT_NE(saved.find(test::with_line_ends("\"channel_precision\": {\n    \"93\": 2\n  }", platform::native_line_end())),
            std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("extra"), std::string::npos);
}

TEST_F(Gui, ConsoleKeepsItsLast901LinesWhenItReaches1000) {
  ExpeditionServerGUI& g = make();
  g._open_api_console();
  QPlainTextEdit* text = g.api_console.feed->text;
  for (int i = 1; i <= 999; ++i) g._log_outgoing("line " + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return lines(text).size() == 999; }));
  EXPECT_EQ(messages(text).front(), "line 1");
  g._log_outgoing("line 1000");
  ASSERT_TRUE(wait_until([&] { return lines(text).size() == 901; }));
  EXPECT_EQ(messages(text).front(), "line 100");
  EXPECT_EQ(messages(text).back(), "line 1000");
  // A message with a line break inside counts as two lines.
  for (int i = 1001; i <= 1097; ++i) g._log_outgoing("line " + std::to_string(i));
  g._log_outgoing("two\nlines");
  ASSERT_TRUE(wait_until([&] { return messages(text).back() == "lines"; }));
  EXPECT_EQ(lines(text).size(), 901u);
  // Each line is led by the local time: [HH:MM:SS.mmm]
  EXPECT_TRUE(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] line 199$)").match(lines(text).front()).hasMatch())
      << lines(text).front().toStdString();
}

TEST_F(Gui, AConsoleThatFallsBehindDropsNewLinesAndSaysHowMany) {
  ExpeditionServerGUI& g = make();
  g._open_tcp_console();
  QPlainTextEdit* text = g.tcp_console.feed->text;
  // The UI thread runs no events meanwhile, as when it is busy: every line waits in the queue.
  const int queued = static_cast<int>(ConsoleFeed::kQueueLines);
  for (int i = 1; i <= queued + 500; ++i) g._log("line " + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return !lines(text).isEmpty(); }));
  QStringList shown = messages(text);
  ASSERT_GE(shown.size(), 2);
  EXPECT_EQ(shown.back(), "... 500 console lines dropped");
  EXPECT_EQ(shown[shown.size() - 2], "line " + QString::number(queued));
  EXPECT_LT(lines(text).size(), 1000);  // the trim rule holds for the report too
  g._log("after");
  ASSERT_TRUE(wait_until([&] { return messages(text).back() == "after"; }));
  shown = messages(text);
  EXPECT_EQ(shown[shown.size() - 2], "... 500 console lines dropped");
}

TEST_F(Gui, ControlCharactersFromTheFeedAreShownEscaped) {
  ExpeditionServerGUI& g = make();
  g._open_tcp_console();
  g._open_api_console();
  g._on_packet("127.0.0.1", "#0,1,6.5\x1b[2J\r\x07,2,\x7f");
  using namespace std::string_literals;
  g._log_outgoing("127.0.0.1 GET /channel/\0x -> 404"s);
  ASSERT_TRUE(wait_until([&] { return !lines(g.tcp_console.feed->text).isEmpty(); }));
  ASSERT_TRUE(wait_until([&] { return !lines(g.api_console.feed->text).isEmpty(); }));
  EXPECT_EQ(messages(g.tcp_console.feed->text), QStringList{R"([127.0.0.1] #0,1,6.5\x1b[2J\r\x07,2,\x7f)"});
  EXPECT_EQ(messages(g.api_console.feed->text), QStringList{R"(127.0.0.1 GET /channel/\0x -> 404)"});
}

TEST_F(Gui, PauseDropsLinesForGoodAndClearEmpties) {
  ExpeditionServerGUI& g = make();
  g._open_tcp_console();
  g._open_api_console();
  QPlainTextEdit* text = g.tcp_console.feed->text;
  g._log("before");
  g._toggle_tcp_pause();
  EXPECT_EQ(g.tcp_console.pause_btn->text(), "Resume");
  EXPECT_EQ(g.api_console.pause_btn->text(), "Pause");
  g._log("while paused");
  g._log_outgoing("api goes on");
  settle();
  EXPECT_EQ(messages(text), QStringList{"before"});
  EXPECT_EQ(messages(g.api_console.feed->text), QStringList{"api goes on"});
  g._clear_tcp_console();
  EXPECT_TRUE(lines(text).isEmpty());
  g._toggle_tcp_pause();
  EXPECT_EQ(g.tcp_console.pause_btn->text(), "Pause");
  g._log("after");
  ASSERT_TRUE(wait_until([&] { return !lines(text).isEmpty(); }));
  EXPECT_EQ(messages(text), QStringList{"after"});
}

TEST_F(Gui, OpeningAgainRaisesAndClosingForgets) {
  ExpeditionServerGUI& g = make();
  g._open_tcp_console();
  Window* first = g.tcp_console.window;
  EXPECT_EQ(first->windowTitle(), "Raw TCP Data (from Expedition)");
  EXPECT_EQ(first->size(), QSize(700, 400));
  EXPECT_EQ(first->minimumSize(), QSize(400, 200));
  g._log("kept");
  g._toggle_tcp_pause();
  ASSERT_TRUE(wait_until([&] { return !lines(g.tcp_console.feed->text).isEmpty(); }));
  g._open_tcp_console();
  EXPECT_EQ(g.tcp_console.window, first);
  EXPECT_EQ(g.tcp_console.pause_btn->text(), "Resume");
  EXPECT_EQ(messages(g.tcp_console.feed->text), QStringList{"kept"});

  first->close();  // the close box
  EXPECT_TRUE(g.tcp_console.window.isNull());
  EXPECT_FALSE(g.tcp_console.feed->paused);
  g._log("lost while closed");
  settle();
  g._open_tcp_console();
  EXPECT_EQ(g.tcp_console.pause_btn->text(), "Pause");
  EXPECT_TRUE(lines(g.tcp_console.feed->text).isEmpty());
  g._open_api_console();
  EXPECT_EQ(g.api_console.window->windowTitle(), "Raw KV3 Data (to KV3)");
}

TEST_F(Gui, LateLinesAfterTheWindowIsGoneAreDropped) {
  ExpeditionServerGUI& g = make();
  g._open_tcp_console();
  std::shared_ptr<LogSink> sink = g.sink;
  std::atomic<bool> stop{false};
  std::thread feeder([sink, &stop] {
    while (!stop) sink->log(sink->tcp, "late line");
  });
  std::this_thread::sleep_for(20ms);
  app.reset();  // window, consoles and application gone while lines keep coming
  settle();
  std::this_thread::sleep_for(20ms);
  settle();
  stop = true;
  feeder.join();
  settle();
}

TEST(LocalAddresses, InterfacesStandInWhenTheHostNameGivesOnlyLoopback) {
  using List = std::vector<std::string>;
  struct Case {
    List by_name, by_addrinfo, interfaces;
    const char* text;
  };
  const Case cases[] = {
      // A stock Debian: the name resolves to 127.0.1.1 only.
      {{"127.0.1.1"}, {"127.0.1.1"}, {"192.168.1.20", "127.0.0.1", "10.0.0.5", "192.168.1.20"}, "10.0.0.5, 192.168.1.20"},
      // The look-ups found an address: the interfaces are not asked.
      {{"192.168.1.20"}, {"192.168.1.100", "127.0.0.1"}, {"10.9.9.9"}, "192.168.1.100, 192.168.1.20"},
      {{}, {}, {}, "No network adapters found"},
      {{"127.0.0.1"}, {}, {"127.0.0.1"}, "No network adapters found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    AddressLookups lookups;
    lookups.host_name = [] { return std::string("boat-pc"); };
    lookups.by_name = [&](const std::string& host) { asked.push_back(host); return c.by_name; };
    lookups.by_addrinfo = [&](const std::string& host) { asked.push_back(host); return c.by_addrinfo; };
    lookups.interfaces = [&] { return c.interfaces; };
    EXPECT_EQ(ExpeditionServerGUI::_get_local_ip_addresses(lookups), c.text);
    EXPECT_EQ(asked, (std::vector<std::string>{"boat-pc", "boat-pc"}));
  }
}

TEST(WatchFrequency, TextForTheInterval) {
  struct Case {
    std::optional<double> interval;
    const char* text;
  };
  const Case cases[] = {{std::nullopt, "--"}, {0.2, "0.5s"}, {0.74, "0.5s"}, {0.75, "1s"},  {1.49, "1s"},
                        {1.5, "2s"},          {2.49, "2s"},  {2.5, "2.5s"},  {10.04, "10.0s"}, {10.05, "10.1s"}};
  for (const Case& c : cases)
    EXPECT_EQ(ExpeditionServerGUI::watch_frequency_text(c.interval), c.text) << c.interval.value_or(-1);
}

}  // namespace
}  // namespace kv3::gui

