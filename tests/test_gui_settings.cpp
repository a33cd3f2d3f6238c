// Settings window and channel editor tests, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "desktop/application.hpp"
#include "desktop/channel_editor.hpp"
#include "desktop/log_sink.hpp"
#include "desktop/main_window.hpp"
#include "desktop/message_boxes.hpp"
#include "desktop/settings_window.hpp"
#include "desktop/widgets.hpp"
#include "gui_test_support.hpp"
#include "test_support.hpp"

namespace kv3::gui {
namespace {

using namespace std::chrono_literals;
using test::Box;
using test::child;
using test::settle;
using test::wait_until;

// Qt cannot tell our Window class from other widgets, so count top-level children.
int windows_under(QWidget* owner) {
  // Looks at direct children only, so the editor, whose parent is the Settings window, is not
  // counted under the main window. isWindow() picks out the children that are windows of their
  // own. With Settings open once, the main window gives 1; a second window opened by mistake would
  // give 2.
  int n = 0;
  for (QWidget* w : owner->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) n += w->isWindow() ? 1 : 0;
  return n;
}

// Matches the whole caption, dots included, and takes the first hit in child order. A miss records
// a test failure naming the caption and returns null, so a caller that clicks the result at once
// relies on the button being there.
QPushButton* button(QWidget* window, const QString& text) {
  for (QPushButton* b : window->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  ADD_FAILURE() << "no button " << text.toStdString();
  return nullptr;
}

// The ids and names here are the ones the tests pass to update_channel() and get_channel(): 13 for
// HDG, 17 for Depth (m), 84 for Dist Line m and 93 for MagVar. Change one here and the calls that
// use it must change too.
const std::string kUnitsCatalogue = R"x(<channels>
  <ch id="13" name="HDG" bearing="B"/>
  <ch id="17" name="Depth (m)" precision="1"/>
  <ch id="84" name="Dist Line m" nm_m="m"/>
  <ch id="93" name="MagVar"/>
</channels>)x";

// Shared base of both suites. The catalogue is written and the message box hook set before an
// application exists, so that no box can wait for a user and the application starts with known
// channels. Tests then call make(), act on the windows and read the recorded boxes.
class GuiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    files.write_user_catalogue(kUnitsCatalogue);
    // The hook stands in for the real box: it notes what would have been shown and answers at
    // once. It captures this, so answer is read at the moment of the call, and a test can switch
    // between Yes and No from one round to the next.
    setMessageBoxHook([this](BoxKind kind, QWidget* owner, const QString& title, const QString& text) {
      boxes.push_back({kind, owner, title, text});
      return answer;
    });
  }
  // The application goes first, while the hook still stands, so that a box raised during its
  // shutdown is recorded instead of shown. Clearing the hook first would also leave the
  // application running without it.
  void TearDown() override {
    app.reset();
    setMessageBoxHook({});
  }
  // The explicit reset matters: make_unique alone would build the new application while the old
  // one still lived, giving two at a time. It also means that each call ends the application
  // returned before, so references and widget pointers taken from that one must not be used
  // afterwards.
  ExpeditionServerGUI& make() {
    app.reset();
    app = std::make_unique<ExpeditionServerGUI>();
    return *app;
  }
  std::string user_file() const { return test::read_file_text(get_channels_path()); }
  // The data folder may not exist yet, so it is created first. The tests call this ahead of make()
  // or open(), so that the application starts with these values.
  void write_config(std::string_view json) {
    std::filesystem::create_directories(files.data_dir());
    test::write_file(files.data_dir() / "config.json", json);
  }

  // Members are destroyed in reverse order, so files, declared first, outlives the application and
  // the records of its boxes.
  test::IsolatedFiles files;
  std::vector<Box> boxes;
  bool answer = true;
  std::unique_ptr<ExpeditionServerGUI> app;
};

// ---- Settings window ----

class SettingsWindowTest : public GuiFiles {
 protected:
  // Starts a fresh application on every call, through make(). A test that calls this in a loop
  // therefore gets no state from the round before except what lies in the files, in boxes and in
  // answer.
  ExpeditionServerGUI& open() {
    ExpeditionServerGUI& g = make();
    g.openSettings();
    return g;
  }
  template <class W>
  static W* widget(ExpeditionServerGUI& g, const char* name) {
    // Finds the widget by its object name inside the Settings window, so that window must be open.
    // The names used in the tests are part of what they check: renaming a widget in the window
    // breaks the lookup.
    return child<W>(g.settingsWindow(), name);
  }
  static QCheckBox* box(ExpeditionServerGUI& g, const char* name) { return widget<QCheckBox>(g, name); }
  static QLineEdit* entry(ExpeditionServerGUI& g, const char* name) { return widget<QLineEdit>(g, name); }
  static QLabel* label(ExpeditionServerGUI& g, const char* name) { return widget<QLabel>(g, name); }
  // Whether the store converts bearings now, read from a fresh HDG record.
  static bool converts(ExpeditionServerGUI& g, double magnetic = 100) {
    // Conversion shows in the record made by this update, so a new HDG value is sent before
    // looking. The record is still found under its plain name; its display name is what carries
    // the sign for true degrees.
    g.dataStore()->update_channel("HDG", magnetic, 13);
    return g.dataStore()->get_channel("HDG")->display_name == "HDG \u00b0T";
  }
  // Sends a magnetic heading and returns the value the store then holds. With a MagVar of 10 in
  // force and conversion on, 100 comes back as 110; with -5 it comes back as 95.
  static double true_heading(ExpeditionServerGUI& g, double magnetic) {
    g.dataStore()->update_channel("HDG", magnetic, 13);
    return g.dataStore()->get_channel("HDG")->value;
  }
  // The boat-length text for 0.1 nm, as the store shows it now.
  static std::string boat_lengths(ExpeditionServerGUI& g) {
    // 0.1 nm is 185.2 m, which is 12.35 lengths of 15 m, shown as 12.3, and 18.52 lengths of 10 m,
    // shown as 18.5. The result is read from the derived channel Dist Line BL, and an empty string
    // stands for its absence.
    g.dataStore()->update_channel("Dist Line m", 0.1, 84);
    const auto bl = g.dataStore()->get_channel("Dist Line BL");
    return bl ? bl->display_value : "";
  }
};

TEST_F(SettingsWindowTest, OpensOnceShowingTheSettings) {
  // The two switches are set differently on purpose: boat lengths on and manual MagVar off. That
  // shows that an entry is enabled by its own box, and that a disabled entry still displays its
  // stored text, here -3. Bearing conversion is left out of the file and must come up unchecked.
  write_config(R"j({"use_boatlengths": true, "boatlength_m": "12.5", "use_manual_magvar": false,
                   "manual_magvar": "-3", "convert_depth_feet": true})j");
  ExpeditionServerGUI& g = make();
  g.openSettings();
  SettingsWindow* w = g.settingsWindow();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->windowTitle(), "Settings");
  // Not resizable: as large as its groups ask.
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  EXPECT_EQ(w->size(), w->minimumSize());
  EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(w->parentWidget(), g.mainWindow());
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(box(g, "useBoatLengthsCheck")->isChecked());
  EXPECT_TRUE(entry(g, "boatLengthEdit")->isEnabled());
  EXPECT_EQ(entry(g, "boatLengthEdit")->text(), "12.5");
  EXPECT_FALSE(box(g, "manualMagvarCheck")->isChecked());
  EXPECT_FALSE(entry(g, "manualMagvarEdit")->isEnabled());
  EXPECT_EQ(entry(g, "manualMagvarEdit")->text(), "-3");
  EXPECT_FALSE(box(g, "convertBearingsCheck")->isChecked());
  EXPECT_TRUE(box(g, "depthFeetCheck")->isChecked());

  // Opening while the window is open must hand back the same window. The pointer comparison shows
  // that it was not replaced, and the count that no second one was put beside it.
  g.openSettings();  // the menu entry again
  EXPECT_EQ(g.settingsWindow(), w);
  EXPECT_EQ(windows_under(g.mainWindow()), 1);
  EXPECT_TRUE(boxes.empty());
}

// A 1366 x 768 laptop, its task bar taking 40 pixels, shows the whole window
// with its title bar: every group and Close in sight, nothing to scroll.
TEST_F(SettingsWindowTest, FitsALaptopScreenWithEveryGroupInSight) {
  ExpeditionServerGUI& g = open();
  SettingsWindow* w = g.settingsWindow();
  // The geometry is read only once the window system has exposed the window, since positions and
  // sizes taken before the layout has run would mean nothing. The wait has a limit, hence the
  // assertion.
  ASSERT_TRUE(wait_until([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
  const QSize laptop(1366, 768 - 40);
  EXPECT_LE(w->width(), laptop.width());
  // A widget's height leaves out the title bar that the window system adds, so the allowance is
  // added before comparing with the 728 pixels left above the task bar.
  EXPECT_LE(w->height() + SettingsWindow::kTitleBarAllowance, laptop.height());
  EXPECT_TRUE(w->findChildren<QScrollArea*>().isEmpty());
  // A widget counts as in sight when it is visible and its whole rectangle, moved into the
  // window's coordinates, lies inside the window. One that is cut off at an edge fails, even
  // though isVisible() is true for it.
  const auto inSight = [w](const QWidget* x) {
    return x->isVisible() && w->rect().contains(QRect(x->mapTo(w, QPoint(0, 0)), x->size()));
  };
  QStringList groups;
  for (const QGroupBox* box : w->findChildren<QGroupBox*>()) {
    SCOPED_TRACE(box->title().toStdString());
    EXPECT_TRUE(inSight(box));
    groups << box->title();
  }
  // The comparison includes the order, which is the order in which findChildren() meets the
  // groups. Adding, renaming or reordering a group means changing this list as well.
  EXPECT_EQ(groups, QStringList({"Units", "Boat Length", "Bearings", "Depth", "Watch", "MQTT", "Race Log",
                                 "Channel Configuration"}));
  for (const QWidget* x : w->findChildren<QWidget*>()) {
    // Widgets without a name are passed over, and so are Qt's own inner parts, whose object names
    // begin with qt_. What remains are the widgets that the window named itself.
    if (!x->objectName().isEmpty() && !x->objectName().startsWith("qt_")) {
      SCOPED_TRACE(x->objectName().toStdString());
      EXPECT_TRUE(inSight(x));
      // Lying inside the window is not enough: a layout short of room can press a widget below its
      // smallest useful height and still keep it within the edges.
      EXPECT_GE(x->height(), x->minimumSizeHint().height());  // not squeezed by a window too short
    }
  }
  QPushButton* close = button(w, "Close");
  ASSERT_TRUE(close);
  EXPECT_TRUE(inSight(close));
  // Read left, then right: Watch below the units, MQTT at the top of a column of its own.
  const auto at = [w](const char* name) { return w->findChild<QWidget*>(name)->mapTo(w, QPoint(0, 0)); };
  // Positions are compared in the window's coordinates. The stale entry must lie below the depth
  // box, while the broker entry must start at least one column width to the right and higher up
  // than the stale entry, which puts MQTT at the top of its column.
  EXPECT_GT(at("staleAfterEdit").y(), at("depthFeetCheck").y());
  EXPECT_GE(at("mqttBrokerEdit").x(), SettingsWindow::kColumnWidth);
  EXPECT_LT(at("mqttBrokerEdit").y(), at("staleAfterEdit").y());
}

// Conversion may be switched on if manual MagVar is enabled or a MagVar has come in before.
// Otherwise the click must be undone, with a warning that says what to do.
TEST_F(SettingsWindowTest, ConvertToTrueNeedsAMagVar) {
  struct Case {
    const char* what;
    bool received_earlier;
    bool manual;
    bool allowed;
  };
  const Case cases[] = {{"nothing received, manual off", false, false, false},
                        {"manual on", false, true, true},
                        {"received once, long ago", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes.clear();
    write_config(c.manual ? R"j({"use_manual_magvar": true})j" : "{}");
    ExpeditionServerGUI& g = make();
    // The MagVar record is sent before Settings opens and before the click, so it is already in
    // the store when the box asks for one. This is the sole difference from the refused case.
    if (c.received_earlier) g.dataStore()->update_channel("MagVar", 4.0, 93);
    g.openSettings();
    box(g, "convertBearingsCheck")->click();
    // The box, the settings and the store are checked separately, because a refusal has to hold in
    // all three. A box that sprang back while the store went on converting would pass the first
    // check alone.
    EXPECT_EQ(box(g, "convertBearingsCheck")->isChecked(), c.allowed);
    EXPECT_EQ(g.settings().convert_bearings, c.allowed);
    EXPECT_EQ(converts(g), c.allowed);
    if (c.allowed) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].owner, g.settingsWindow());
    EXPECT_EQ(boxes[0].title, "No MagVar Available");
    EXPECT_EQ(boxes[0].text,
              "No MagVar has been received from Expedition and manual MagVar is not enabled.\n\n"
              "Enable 'Use Manual MagVar' or wait for Expedition to send MagVar.");
  }
}

TEST_F(SettingsWindowTest, CheckBoxesActAtOnceTypedNumbersOnToggleOrClose) {
  ExpeditionServerGUI& g = open();
  // Boat lengths: 0.1 nm is 12.3 lengths of 15 m and 18.5 of 10 m.
  box(g, "useBoatLengthsCheck")->click();
  EXPECT_TRUE(g.settings().use_boatlengths);
  EXPECT_TRUE(entry(g, "boatLengthEdit")->isEnabled());
  EXPECT_EQ(boat_lengths(g), "12.3");
  entry(g, "boatLengthEdit")->setText("10");
  // Typed text is visible through settings() at once, but the store goes on with the old length,
  // so the next line still gives 12.3. The value reaches the store on the off and on clicks that
  // follow, and then the same distance gives 18.5.
  EXPECT_EQ(g.settings().boatlength_m, "10");
  EXPECT_EQ(boat_lengths(g), "12.3");
  box(g, "useBoatLengthsCheck")->click();
  EXPECT_FALSE(entry(g, "boatLengthEdit")->isEnabled());
  box(g, "useBoatLengthsCheck")->click();
  EXPECT_EQ(boat_lengths(g), "18.5");

  // Manual MagVar: typed values reach the store through either bearing box.
  box(g, "manualMagvarCheck")->click();
  EXPECT_TRUE(entry(g, "manualMagvarEdit")->isEnabled());
  box(g, "convertBearingsCheck")->click();
  // Manual MagVar is now on but nothing has been typed, and the heading stays at 100, so the
  // default adds nothing. Typing 10 does not change that either, until a bearing box is clicked.
  EXPECT_EQ(true_heading(g, 100), 100.0);
  entry(g, "manualMagvarEdit")->setText("10");
  EXPECT_EQ(true_heading(g, 100), 100.0);
  box(g, "convertBearingsCheck")->click();  // off: no test, no box
  box(g, "convertBearingsCheck")->click();
  EXPECT_EQ(true_heading(g, 100), 110.0);
  // The -5 is typed before the manual box goes off and on again. While it is off no MagVar is
  // left, so conversion stops although its own box is still checked; back on, the typed value
  // counts and 100 becomes 95.
  entry(g, "manualMagvarEdit")->setText("-5");
  box(g, "manualMagvarCheck")->click();  // off while converting: no MagVar at all now
  EXPECT_FALSE(converts(g));
  box(g, "manualMagvarCheck")->click();
  EXPECT_EQ(true_heading(g, 100), 95.0);

  // Depth in feet follows its box at once.
  box(g, "depthFeetCheck")->click();
  // The metre channel is updated after the click, and its value must then be found under the name
  // for feet.
  g.dataStore()->update_channel("Depth (m)", 3.0, 17);
  EXPECT_TRUE(g.dataStore()->get_channel("Depth (ft)").has_value());

  // Close applies what was typed; text that is no number stands for the defaults.
  entry(g, "boatLengthEdit")->setText("abc");
  entry(g, "manualMagvarEdit")->setText("2");
  // Neither entry was followed by a click, so closing is what applies them. The text abc falls
  // back to 15 m and gives 12.3 again, while settings() goes on holding the text as typed; the
  // MagVar of 2 turns 100 into 102.
  g.closeSettings();
  EXPECT_EQ(boat_lengths(g), "12.3");
  EXPECT_EQ(true_heading(g, 100), 102.0);
  EXPECT_EQ(g.settings().boatlength_m, "abc");
  EXPECT_TRUE(boxes.empty());
}

// The number entries of the Watch group, the stale bound (0 to 3600 seconds)
// and the trend history (0 to 240 whole minutes), take a value in range when
// the editing finishes (Enter, the focus moving on, or Close): in force and
// saved at once. Anything else is refused with a box and the value in force
// stays, in the entry, the store and config.json.
TEST_F(SettingsWindowTest, TheWatchNumbersTakeAValueInRangeAndRefuseTheRest) {
  // Both entries go through the same steps, driven by a table. For each one an application is
  // started from a config file, the rows are typed in turn, and then the window is closed with a
  // value still unconfirmed.
  struct Row {
    // The rows of a field build on each other: in_force is the value that holds after this row, so
    // for a refused row it is the last one accepted. After 3600, the refused 3601 must therefore
    // leave 3600. Reordering the rows means working these values out again.
    const char* typed;
    double in_force;
    bool refused;
  };
  struct Field {
    const char* key;
    const char* entry;
    double opened_with;
    // One function reads the value from the store and the other from the settings, so that the
    // same loop can compare both for either field, whether the value is a double or a whole
    // number.
    std::function<double(ExpeditionServerGUI&)> store, setting;
    QString caption, range, unit;  // of the box's text
    std::vector<Row> rows;
  };
  // Some texts aim at special traps. Comparisons with nan are false on both sides, so a check that
  // just looks for values outside the range would let it pass. 4294967356 is 2 to the power 32
  // plus 60, so cutting it to 32 bits would give a valid 60. 1.5 is refused for minutes, yet 60.0
  // is taken, since its value is whole.
  const Field fields[] = {
      {"stale_after_seconds", "staleAfterEdit", 20,
       [](ExpeditionServerGUI& g) { return g.dataStore()->stale_after(); },
       [](ExpeditionServerGUI& g) { return g.settings().stale_after_seconds; },
       "Hide values older than", "a number of seconds from 0 to 3600", "s",
       {{" 5 ", 5, false}, {"0", 0, false}, {"2.5", 2.5, false}, {"3600", 3600, false},
        {"3601", 3600, true}, {"-1", 3600, true}, {"ten", 3600, true}, {"", 3600, true},
        {"nan", 3600, true}, {"12", 12, false}}},
      {"history_minutes", "historyMinutesEdit", 90,
       [](ExpeditionServerGUI& g) { return double(g.dataStore()->history_minutes()); },
       [](ExpeditionServerGUI& g) { return double(g.settings().history_minutes); },
       "Trend history (minutes)", "a whole number of minutes from 0 to 240", "min",
       {{" 30 ", 30, false}, {"0", 0, false}, {"1", 1, false}, {"240", 240, false},
        {"241", 240, true}, {"-1", 240, true}, {"1.5", 240, true}, {"abc", 240, true}, {"", 240, true},
        {"1e300", 240, true}, {"4294967356", 240, true}, {"60.0", 60, false}}},
  };
  const auto config = files.data_dir() / "config.json";
  const auto saved = [&](const Field& f, double value) {
    // The comma searched for after the number ends it, so that 5 does not match a saved 50. It
    // also means that the key must not be the last one in the file. Whole values are expected
    // without a decimal point, as QString::number() writes them.
    const std::string line = "\"" + std::string(f.key) + "\": " + QString::number(value).toStdString();
    const std::string text = test::read_file_text(config);
    return text.find(line + ",") != std::string::npos;
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.key);
    write_config("{\"" + std::string(f.key) + "\": " + QString::number(f.opened_with).toStdString() + "}");
    ExpeditionServerGUI& g = open();
    QLineEdit* e = entry(g, f.entry);
    EXPECT_EQ(e->text(), QString::number(f.opened_with));
    EXPECT_EQ(f.store(g), f.opened_with);
    for (const Row& c : f.rows) {
      SCOPED_TRACE(c.typed);
      boxes.clear();
      e->setText(c.typed);
      // setText() does not send editingFinished, which Qt sends on Enter or when the focus leaves.
      // The test sends the signal itself to stand for the end of the typing.
      emit e->editingFinished();
      EXPECT_EQ(f.store(g), c.in_force);
      EXPECT_EQ(f.setting(g), c.in_force);
      EXPECT_TRUE(saved(f, c.in_force)) << test::read_file_text(config);
      if (!c.refused) {
        EXPECT_TRUE(boxes.empty());
        continue;
      }
      const QString inForce = QString::number(c.in_force);
      // The refused text stays in the entry, selected, so that the user can correct it or type
      // over it. The value in force is given in the message instead.
      EXPECT_EQ(e->text(), QString(c.typed));
      EXPECT_EQ(e->selectedText(), QString(c.typed));
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].kind, BoxKind::warning);
      EXPECT_EQ(boxes[0].title, "Invalid");
      EXPECT_EQ(boxes[0].text, f.caption + ": \"" + QString(c.typed) + "\" is not " + f.range +
                                   ".\n\nThe setting stays at " + inForce + " " + f.unit + ".");
    }
    // Typed and closed with the close box: taken all the same, and saved.
    boxes.clear();
    // No editingFinished is sent here, so the value can be taken only because the window closes. 7
    // lies in both ranges and is the last value of neither table, so finding it proves that
    // closing applied it.
    e->setText("7");
    g.settingsWindow()->close();
    EXPECT_FALSE(g.settingsWindow());
    EXPECT_EQ(f.store(g), 7.0);
    EXPECT_TRUE(saved(f, 7)) << test::read_file_text(config);
    // Ending the application must leave the value in the file as it is, so the file is read a
    // second time.
    g.closeApplication();
    EXPECT_TRUE(saved(f, 7)) << test::read_file_text(config);
    EXPECT_TRUE(boxes.empty());
  }
}

// The origin allowed to read the API is checked as the stale bound is: taken
// (as a browser writes it) when the editing finishes, refused with a box
// otherwise, in force at once and saved at close.
TEST_F(SettingsWindowTest, TheAllowedOriginTakesEmptyStarOrOneOriginAndRefusesTheRest) {
  write_config(R"j({"api_allow_origin": "*"})j");
  ExpeditionServerGUI& g = open();
  QLineEdit* e = entry(g, "allowOriginEdit");
  EXPECT_EQ(e->text(), "*");
  EXPECT_EQ(g.apiApp()->allow_origin(), "*");
  // As in the number tables, each row starts from the one before. The first text shows the
  // rewriting: scheme and host become lower case and port 80, the default for http, is dropped. A
  // closing slash counts as a path and is refused, a bare address has no scheme, and 99999 is
  // beyond the highest port.
  const struct {
    const char* typed;
    const char* in_force;
    bool refused;
  } cases[] = {{"HTTP://Boat.local:80", "http://boat.local", false},
               {"http://192.168.1.50:8080/", "http://boat.local", true},
               {"192.168.1.50", "http://boat.local", true},
               {"", "", false},
               {"https://x:99999", "", true},
               {" http://192.168.1.50:8080 ", "http://192.168.1.50:8080", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    boxes.clear();
    e->setText(c.typed);
    emit e->editingFinished();
    EXPECT_EQ(g.apiApp()->allow_origin(), c.in_force);
    EXPECT_EQ(g.settings().api_allow_origin, c.in_force);
    if (!c.refused) {
      // On success the entry shows the rewritten origin and not the text as typed, so spaces
      // around it and the capitals are gone.
      EXPECT_EQ(e->text(), c.in_force);
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    EXPECT_EQ(e->text(), c.typed);  // left to be corrected
    EXPECT_EQ(e->selectedText(), c.typed);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].title, "Invalid");
    EXPECT_EQ(boxes[0].text, "Other pages may read from: \"" + QString(c.typed) +
                                 "\" is not empty, * or one origin like http://192.168.1.50:8080 (no path).\n\n"
                                 "The setting stays at \"" + QString(c.in_force) + "\".");
  }
  boxes.clear();
  e->setText("*");
  // The star is typed without ending the edit, so closing the window has to apply it. The file is
  // looked at only after the application has closed.
  g.settingsWindow()->close();
  EXPECT_EQ(g.apiApp()->allow_origin(), "*");
  g.closeApplication();
  EXPECT_NE(test::read_file_text(files.data_dir() / "config.json").find("\"api_allow_origin\": \"*\""),
            std::string::npos);
  EXPECT_TRUE(boxes.empty());
}

// The MQTT entries take what config.json takes when the editing finishes: in
// force, saved and told to the application at once. Anything else is refused
// with a box and the value in force stays. A password file that cannot be
// read is kept, and a box says so; the password itself is never saved.
TEST_F(SettingsWindowTest, TheMqttEntriesTakeWhatConfigJsonTakesAndRefuseTheRest) {
  // An unusual text, so that finding a part of it in config.json at the end can only mean that the
  // password was written there. The file gets a line break after it, as an editor would leave one.
  const std::string secret = "Zq9!xK-password";
  std::filesystem::create_directories(files.data_dir());
  test::write_file(files.data_dir() / "pw.txt", secret + "\n");
  write_config(R"j({"mqtt_broker": "boat.local:1883", "mqtt_username": "boat", "mqtt_topic_prefix": "team/boat",
                    "mqtt_interval_seconds": 2})j");
  ExpeditionServerGUI& g = open();
  int told = 0;
  // Counts the notices to the application. The loop compares the count before and after each
  // entry, so both a missing notice and a needless one show up.
  QObject::connect(&g, &ExpeditionServerGUI::mqttSettingsChanged, [&told] { ++told; });
  EXPECT_EQ(entry(g, "mqttBrokerEdit")->placeholderText(), "host:port, empty: off");
  EXPECT_EQ(entry(g, "mqttTopicPrefixEdit")->placeholderText(),
            QString::fromStdString(default_topic_prefix(platform::host_name())));
  ASSERT_TRUE(widget<QPushButton>(g, "mqttPasswordBrowseButton"));

  const QString defaultPrefix = QString::fromStdString(default_topic_prefix(platform::host_name()));
  // This shared part of the broker message ends with an open quotation mark; the rows append the
  // value in force, the closing mark and the full stop.
  const QString brokerForms =
      ".\n\nA broker is host:port, host (port 1883), mqtts://host:port for TLS (port 8883), or an IPv6 address in "
      "brackets, [::1]:1883; empty publishes nothing.\n\nThe setting stays at \"";
  QString longName;  // 200 characters, 400 bytes of UTF-8
  // The letter takes two bytes in UTF-8, so 200 of them are below 256 as characters but above it
  // as bytes. The name is refused only if the limit is counted in bytes.
  for (int i = 0; i < 200; ++i) longName += QChar(0x00e9);
  struct Row {
    QString typed;
    QString in_force;  // as the entry and config.json then hold it
    QString title;     // of the box; empty: none
    QString text;
  };
  struct Field {
    const char* key;
    const char* entry;
    QString opened_with;
    std::vector<Row> rows;
  };
  // Rows again build on each other, and the first four fields end with an empty text, which must
  // be accepted. For the password file that also prepares the Browse step below, which needs a
  // field that names no file. The missing file shows the one box that does not refuse: its path
  // becomes the value in force.
  const Field fields[] = {
      {"mqtt_broker", "mqttBrokerEdit", "boat.local:1883",
       {{" mqtts://broker.example.com ", "mqtts://broker.example.com", "", ""},
        {"x:99999", "mqtts://broker.example.com", "Invalid",
         "Broker: \"x:99999\": port must be 1 to 65535" + brokerForms + "mqtts://broker.example.com\"."},
        {"bo at", "mqtts://broker.example.com", "Invalid",
         "Broker: \"bo at\": host must not contain spaces" + brokerForms + "mqtts://broker.example.com\"."},
        {"[::1]:1883", "[::1]:1883", "", ""},
        {"", "", "", ""}}},
      {"mqtt_username", "mqttUsernameEdit", "boat",
       {{"crew one", "crew one", "", ""},
        {longName, "crew one", "Invalid",
         "Username: \"" + longName + "\" is longer than 256 bytes.\n\nThe setting stays at \"crew one\"."},
        {"", "", "", ""}}},
      {"mqtt_password_file", "mqttPasswordFileEdit", "",
       {{"pw.txt", "pw.txt", "", ""},
        {"none.txt", "none.txt", "Password File",
         "The password cannot be read from\n" + pathText(files.data_dir() / "none.txt") +
             "\ncannot be read: " + QString::fromStdString(std::generic_category().message(ENOENT)) +
             ".\n\nThe path is kept; no password is sent to the broker until the file can be read."},
        {"", "", "", ""}}},
      {"mqtt_topic_prefix", "mqttTopicPrefixEdit", "team/boat",
       {{"crew/boat 7", "crew/boat 7", "", ""},
        {"team/#", "crew/boat 7", "Invalid",
         "Topic prefix: \"team/#\" must not hold '+' or '#', MQTT's wildcards.\n\nEmpty is " + defaultPrefix +
             ".\n\nThe setting stays at \"crew/boat 7\"."},
        {"/team", "crew/boat 7", "Invalid",
         "Topic prefix: \"/team\" must not begin or end with '/'.\n\nEmpty is " + defaultPrefix +
             ".\n\nThe setting stays at \"crew/boat 7\"."},
        {"", "", "", ""}}},
      {"mqtt_interval_seconds", "mqttIntervalEdit", "2",
       {{"0.5", "0.5", "", ""},
        {"0", "0.5", "Invalid",
         "Interval (s): \"0\" is not a number of seconds from 0.1 to 60.\n\nThe setting stays at 0.5 s."},
        {"61", "0.5", "Invalid",
         "Interval (s): \"61\" is not a number of seconds from 0.1 to 60.\n\nThe setting stays at 0.5 s."},
        {"fast", "0.5", "Invalid",
         "Interval (s): \"fast\" is not a number of seconds from 0.1 to 60.\n\nThe setting stays at 0.5 s."},
        {"60", "60", "", ""}}},
  };
  const auto config = files.data_dir() / "config.json";
  // The value as settings() and config.json hold it, as text.
  const auto held = [&](const char* key) {
    // Reads the file anew and compares it with the settings in memory, so each call also checks
    // that the two agree. The result is the value from memory.
    const Settings saved = Settings::parse(test::read_file_text(config));
    const Settings in_force = config_from_settings(g.settings())[key];
    EXPECT_EQ(saved[key], in_force) << key;
    // Text is returned as it is, since dump() would put quotation marks around it. Numbers are
    // dumped, which lets the interval rows be compared as text, such as 0.5 or 60.
    return QString::fromStdString(in_force.is_string() ? in_force.get<std::string>() : in_force.dump());
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.key);
    QLineEdit* e = entry(g, f.entry);
    EXPECT_EQ(e->text(), f.opened_with);
    QString before = f.opened_with;
    for (const Row& r : f.rows) {
      SCOPED_TRACE(r.typed.toStdString());
      boxes.clear();
      const int told_before = told;
      e->setText(r.typed);
      emit e->editingFinished();
      // A refused text stays, selected, to be corrected; the setting stays as it was.
      const bool refused = r.title == "Invalid";
      // Only the title Invalid marks a refusal. A row titled Password File raises a box too, but
      // its text is kept, so it is checked like an accepted one. Accepted texts appear trimmed, as
      // the first broker row shows.
      EXPECT_EQ(e->text(), refused ? r.typed : r.in_force);
      if (refused) {
        EXPECT_EQ(e->selectedText(), r.typed);
      }
      EXPECT_EQ(held(f.key), r.in_force);
      // One notice is expected when the value in force differs from the one before the row, and
      // none otherwise. After the first broker row, x:99999 is refused and the broker stays the
      // same, so the count must not move.
      EXPECT_EQ(told, told_before + (r.in_force != before ? 1 : 0));
      before = r.in_force;
      if (r.title.isEmpty()) {
        EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
        continue;
      }
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].kind, BoxKind::warning);
      EXPECT_EQ(boxes[0].owner, g.settingsWindow());
      EXPECT_EQ(boxes[0].title, r.title);
      EXPECT_EQ(boxes[0].text, r.text);
    }
  }

  // Browse... sets the file chosen, from the data folder while none is named; a cancel changes nothing.
  std::vector<QString> asked;
  QString chosen = pathText(files.data_dir() / "pw.txt");
  // Replaces the file dialog: it notes the folder in which the dialog would start and returns the
  // chosen path, where an empty one means cancel. It refers to asked and chosen, so a test can
  // change the reply between clicks.
  setFileDialogHook([&](QWidget*, const QString&, const QString& folder) {
    asked.push_back(folder);
    return chosen;
  });
  // Clears the hook when the test function is left by any way. It is declared after asked and
  // chosen and so is destroyed before them, and the hook cannot outlive the variables it refers
  // to.
  struct Unhook {
    ~Unhook() { setFileDialogHook({}); }
  } unhook;
  boxes.clear();
  widget<QPushButton>(g, "mqttPasswordBrowseButton")->click();
  EXPECT_EQ(asked, std::vector<QString>{pathText(files.data_dir())});
  EXPECT_EQ(entry(g, "mqttPasswordFileEdit")->text(), QDir::toNativeSeparators(chosen));
  EXPECT_EQ(held("mqtt_password_file"), QDir::toNativeSeparators(chosen));
  // The second click is a cancel, and the path chosen by the first one must still be in force.
  chosen.clear();
  widget<QPushButton>(g, "mqttPasswordBrowseButton")->click();
  EXPECT_EQ(held("mqtt_password_file"), QDir::toNativeSeparators(pathText(files.data_dir() / "pw.txt")));
  EXPECT_TRUE(boxes.empty());

  // Typed and closed with the close box: taken all the same, and saved; never the password.
  entry(g, "mqttUsernameEdit")->setText("skipper");
  g.settingsWindow()->close();
  EXPECT_FALSE(g.settingsWindow());
  EXPECT_EQ(g.settings().mqtt_username, "skipper");
  g.closeApplication();
  const std::string saved = test::read_file_text(config);
  EXPECT_EQ(Settings::parse(saved)["mqtt_username"], "skipper");
  // Looks for the beginning of the password only, so that a part of it in the file would be
  // noticed as well. The whole file is printed if it is found.
  EXPECT_EQ(saved.find("Zq9!xK"), std::string::npos) << saved;
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsWindowTest, LiveLabels) {
  struct Case {
    std::optional<double> magvar;
    const char* text;
  };
  // The label rounds to whole degrees: -2.6 becomes -3, and -0.3 becomes 0 but keeps its minus
  // sign. Without a record two dashes are shown.
  const Case cases[] = {{std::nullopt, "MagVar: --"}, {-2.6, "MagVar: -3\u00b0"}, {-0.3, "MagVar: -0\u00b0"}};
  for (const Case& c : cases) {
    ExpeditionServerGUI& g = make();
    if (c.magvar) g.dataStore()->update_channel("MagVar", *c.magvar, 93);
    g.openSettings();
    EXPECT_EQ(label(g, "magvarLabel")->text(), c.text);
    EXPECT_EQ(label(g, "depthLabel")->text(), "");
  }
  // The labels follow the store by themselves while the window is open.
  ExpeditionServerGUI& g = open();
  // Nothing is refreshed by hand here. The waits give the window's timers the chance to run, so a
  // label that was filled only at opening would fail. 5 m are 16.4 ft.
  g.dataStore()->update_channel("MagVar", 12.4, 93);
  g.dataStore()->update_channel("Depth (m)", 5.0, 17);
  EXPECT_TRUE(wait_until([&] { return label(g, "magvarLabel")->text() == "MagVar: 12\u00b0"; }));
  EXPECT_TRUE(wait_until([&] { return label(g, "depthLabel")->text() == "5.0 m / 16.4 ft"; }));
  // Only a record of exactly that name counts.
  files.write_user_catalogue(R"x(<channels><ch id="17" name="Depth"/></channels>)x");
  // This ends the application that g refers to, so from here on only other may be used. The new
  // one starts with the catalogue just written, where the channel is called Depth without its
  // unit.
  ExpeditionServerGUI& other = open();
  other.dataStore()->update_channel("Depth", 5.0, 17);
  // That a label stays empty cannot be shown by waiting for it, so the refresh is called directly
  // and the label read straight after.
  other.settingsWindow()->refreshDepth();
  EXPECT_EQ(label(other, "depthLabel")->text(), "");
}

TEST_F(SettingsWindowTest, ClosingEndsTheRefreshesAndReopeningStartsAfresh) {
  ExpeditionServerGUI& g = make();
  g.dataStore()->update_channel("MagVar", -2.6, 93);
  // The window's own close box and the Close button must come to the same end, so both go through
  // the same checks, one after the other in a single application.
  const std::function<void(QWidget*)> closes[] = {[](QWidget* w) { w->close(); },
                                                  [](QWidget* w) { button(w, "Close")->click(); }};
  for (const auto& close : closes) {
    g.openSettings();
    // A QPointer turns null when its object is deleted. That is how the checks after closing can
    // tell that the timers are really gone and not just stopped, without touching freed memory.
    QPointer<QTimer> magvar_timer = widget<QTimer>(g, "magvarRefreshTimer");
    QPointer<QTimer> depth_timer = widget<QTimer>(g, "depthRefreshTimer");
    ASSERT_TRUE(magvar_timer && magvar_timer->isActive());
    ASSERT_TRUE(depth_timer && depth_timer->isActive());
    EXPECT_EQ(label(g, "magvarLabel")->text(), "MagVar: -3\u00b0");  // filled at once
    QPointer<SettingsWindow> window = g.settingsWindow();
    // No events are processed between this call and the checks, so the window must already be
    // deleted when the close returns.
    close(window);
    EXPECT_FALSE(window);
    EXPECT_FALSE(g.settingsWindow());
    // The refreshes went with the window: none can come any more.
    EXPECT_FALSE(magvar_timer);
    EXPECT_FALSE(depth_timer);
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsWindowTest, ResetToDefaults) {
  const std::string defaults = "<channels><ch id=\"1\" name=\"Default BSP\"/></channels>";
  // kinds lists the boxes expected in order, the question first. last_text is null when no second
  // box may follow, as after No.
  struct Case {
    const char* what;
    bool yes;
    bool default_installed;
    std::vector<BoxKind> kinds;
    const char* last_text;
  };
  const Case cases[] = {
      {"No", false, true, {BoxKind::question}, nullptr},
      {"Yes", true, true, {BoxKind::question, BoxKind::information},
       "Channels have been reset to defaults.\n\nClick Stop then Start to apply the changes."},
      {"Yes, default missing", true, false, {BoxKind::question, BoxKind::error},
       "Could not write the channels to\n{PATH}\n\nthe installed default channels.xml is missing\n\n"
       "The file is left as it was."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier round may have replaced the user's file, so it is written again before the next
    // application starts. The installed default is likewise put in place or removed for each
    // round.
    files.write_user_catalogue(kUnitsCatalogue);
    if (c.default_installed) files.install_default_catalogue(defaults);
    else std::filesystem::remove(files.default_catalogue());
    boxes.clear();
    answer = c.yes;
    ExpeditionServerGUI& g = open();
    button(g.settingsWindow(), "Reset to Defaults...")->click();
    ASSERT_EQ(boxes.size(), c.kinds.size());
    EXPECT_EQ(boxes[0].title, "Reset Channels to Defaults");
    EXPECT_EQ(boxes[0].text,
              "This will reset channels.xml to the default configuration, overwriting any customizations you have "
              "made.\n\nDo you want to continue?");
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].kind, c.kinds[i]);
      // The boxes belong to the main window, although the button that raises them is in the
      // Settings window.
      EXPECT_EQ(boxes[i].owner, g.mainWindow());
    }
    if (c.last_text) {
      EXPECT_EQ(boxes.back().title, "Reset Channels");
      EXPECT_EQ(boxes.back().text, QString(c.last_text).replace("{PATH}", pathText(get_channels_path())));
    }
    // The file may change only when the user agreed and a default exists. In the other two rounds
    // it must be byte for byte what was there before.
    const bool replaced = c.yes && c.default_installed;
    EXPECT_EQ(user_file(), replaced ? defaults : kUnitsCatalogue);
    EXPECT_EQ(g.catalogue()->get_channel_name("13"), "HDG");  // the catalogue waits for the next Start
    app.reset();
  }
}

// ---- Channel editor ----

class ChannelEditorTest : public GuiFiles {
 protected:
  // The application with the Settings window open and the editor opened from it.
  ExpeditionServerGUI& open(const std::string& xml) {
    // The file is written before the application starts, so the catalogue in memory and the
    // editor's rows come from the same text.
    files.write_user_catalogue(xml);
    ExpeditionServerGUI& g = make();
    g.openSettings();
    button(g.settingsWindow(), "Edit Channels...")->click();
    return g;
  }
  // Row i as a save would write it now.
  static ChannelRow row(ExpeditionServerGUI& g, std::size_t i) { return g.channelEditor()->rows().at(i); }
  // This helper and the next two give null for a row that is hidden, so they also serve to test
  // whether a row is shown. The index counts hidden rows too.
  static QLineEdit* name(ExpeditionServerGUI& g, std::size_t i) { return g.channelEditor()->nameEdit(i); }
  static QLabel* swatch(ExpeditionServerGUI& g, std::size_t i) { return g.channelEditor()->colourSwatch(i); }
  static QComboBox* dp(ExpeditionServerGUI& g, std::size_t i) { return g.channelEditor()->precisionList(i); }
  // A label has no click() of its own, so a press and a release are sent to it. sendEvent()
  // returns after the widget has handled the event, and the new colour can be read at once.
  static void click(QWidget* w) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), w->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), w->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &release);
  }
  // findText() gives -1 for a text that is not in the list, and the list would then have nothing
  // selected, so the text has to be one that the row offers.
  static void pick(QComboBox* list, const QString& text) { list->setCurrentIndex(list->findText(text)); }
  static QStringList items(QComboBox* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->itemText(i);
    return out;
  }
  static bool closed(ExpeditionServerGUI& g) { return g.channelEditor() == nullptr; }
};

// Each element tries one reading rule: no id at all, spaces around an id with flags in the wrong
// letter case, a plus sign and no name, empty attributes with an unknown nm_m value, another
// element name, and a ch that is not directly below the root.
const std::string kMixedFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- my channels -->\n"
    "<channels>\n"
    "  <ch name=\"Hidden\" precision=\"2\"/>\n"
    "  <ch id=\" 5 \" name=\"BSP\" colour=\"r\" nm_m=\"M\" time=\"t\" bearing=\"b\" precision=\"3\"/>\n"
    "  <ch id=\"+7\"/>\n"
    "  <ch id=\"117\" name=\"Alt 1\" colour=\"\" precision=\"\" nm_m=\"x\"/>\n"
    "  <other id=\"9\" name=\"ignored\"/>\n"
    "  <group><ch id=\"10\" name=\"nested\"/></group>\n"
    "</channels>\n";

// What a save makes of the file above. The missing id becomes 0, ids lose spaces and plus sign,
// flags get their standard letter case, and empty or unknown attributes disappear, as do the
// elements that gave no row. Attributes follow a fixed order, a note precedes the Alt channel,
// lines end in CR LF, and the user's own comment stays.
const std::string kMixedWritten =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!-- my channels -->\r\n"
    "<channels>\r\n"
    "  <ch id=\"0\" name=\"Hidden\" precision=\"2\"/>\r\n"
    "  <ch id=\"5\" name=\"BSP\" colour=\"r\" nm_m=\"m\" time=\"T\" precision=\"3\" bearing=\"B\"/>\r\n"
    "  <ch id=\"7\" name=\"Channel 7\"/>\r\n"
    "  <!-- Alt channels (117-126) are mapping channels - value = channel ID they map to -->\r\n"
    "  <ch id=\"117\" name=\"Alt 1\"/>\r\n"
    "</channels>\r\n";

TEST_F(ChannelEditorTest, BuildsOneRowPerElementAndHidesThoseWithoutId) {
  ExpeditionServerGUI& g = open(kMixedFile);
  ChannelEditor* w = g.channelEditor();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->windowTitle(), "Edit Channels");
  EXPECT_EQ(w->size(), QSize(350, 600));
  EXPECT_EQ(w->minimumSize(), QSize(325, 400));
  EXPECT_GT(w->maximumWidth(), 350);
  EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(w->parentWidget(), g.settingsWindow());
  EXPECT_EQ(QApplication::activeModalWidget(), w);

  // Four rows for four ch elements directly below the root; the other element and the nested ch
  // give none. The one without id keeps its data as row 0 but has no widgets, so the visible rows
  // start at index 1.
  ASSERT_EQ(w->rows().size(), 4u);
  const ChannelRow hidden = row(g, 0);
  EXPECT_EQ(hidden.id, 0);
  EXPECT_EQ(hidden.name, "Hidden");
  EXPECT_EQ(hidden.precision, "2");
  EXPECT_FALSE(name(g, 0) || swatch(g, 0) || dp(g, 0));

  const ChannelRow bsp = row(g, 1);
  EXPECT_EQ(bsp.id, 5);
  EXPECT_TRUE(bsp.nm_m && bsp.time && bsp.bearing);
  EXPECT_EQ(name(g, 1)->text(), "BSP");
  EXPECT_EQ(swatch(g, 1)->text(), "r");
  EXPECT_EQ(swatch(g, 1)->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(dp(g, 1)->currentText(), "3");
  EXPECT_FALSE(dp(g, 1)->isEditable());
  // The choice 3 is offered because this row's file value is 3; row 2, which has none, stops at 2.
  // An unusual value can thus be kept without being offered everywhere.
  EXPECT_EQ(items(dp(g, 1)), (QStringList{"-", "0", "1", "2", "3"}));

  EXPECT_EQ(name(g, 2)->text(), "Channel 7");
  EXPECT_EQ(items(dp(g, 2)), (QStringList{"-", "0", "1", "2"}));
  const ChannelRow alt = row(g, 3);
  // An empty colour or precision in the file appears as a dash in the row, the same sign that the
  // lists use for no value.
  EXPECT_EQ(alt.colour, "-");
  EXPECT_EQ(alt.precision, "-");
  EXPECT_FALSE(alt.nm_m);

  // Shown rows take consecutive lines; the header stays outside the scrolled grid.
  QWidget* grid = w->canvas()->widget();
  EXPECT_EQ(grid->findChildren<QLineEdit*>().size(), 3u);
  QStringList header;
  // The column titles are told from other labels by two signs: they are bold, and they lie outside
  // the grid that scrolls.
  for (QLabel* l : w->findChildren<QLabel*>())
    if (!grid->isAncestorOf(l) && l->font().bold()) header << l->text();
  EXPECT_EQ(header, (QStringList{"ID", "Name", "Colour", "dp"}));

  g.openChannelEditor();  // again: the same window
  EXPECT_EQ(g.channelEditor(), w);
  EXPECT_EQ(windows_under(g.settingsWindow()), 1);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ChannelEditorTest, UnchangedSaveRewritesTheWrittenForm) {
  ExpeditionServerGUI& g = open(kMixedFile);
  button(g.channelEditor(), "Save")->click();
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(closed(g));
  EXPECT_EQ(user_file(), kMixedWritten);
  EXPECT_EQ(QApplication::activeModalWidget(), g.settingsWindow());  // the Settings window has the input again

  // A file without any channel is no error: the editor opens with no rows, and saving writes an
  // empty channels element in place of the old root.
  files.write_user_catalogue("<list/>");  // no ch elements at all
  g.openChannelEditor();
  EXPECT_TRUE(g.channelEditor()->rows().empty());
  g.saveChannelEditor();
  EXPECT_TRUE(closed(g));
  EXPECT_EQ(user_file(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<channels>\r\n</channels>\r\n");
}

TEST_F(ChannelEditorTest, EditsAreSavedAndTheCatalogueReloaded) {
  ExpeditionServerGUI& g = open(kMixedFile);
  // Both records are made under the names in force before the edit. Only channel 7 is renamed
  // below, so its record must vanish after the save while the one for BSP stays.
  ASSERT_TRUE(g.dataStore()->update_channel("Channel 7", 1.0, 7));
  ASSERT_TRUE(g.dataStore()->update_channel("BSP", 6.5, 5));
  // The spaces around the name must be trimmed and the ampersand escaped in the file, while the
  // reloaded catalogue gives it back as a plain character.
  name(g, 2)->setText("  Boat & Co  ");
  pick(dp(g, 1), "-");
  pick(dp(g, 2), "1");
  click(swatch(g, 3));
  g.saveChannelEditor();
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(closed(g));
  const std::string saved = user_file();
  // Choosing the dash took the precision attribute out altogether; the rest of the element is as
  // it would be written without an edit.
  EXPECT_NE(saved.find("<ch id=\"5\" name=\"BSP\" colour=\"r\" nm_m=\"m\" time=\"T\" bearing=\"B\"/>"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("<ch id=\"7\" name=\"Boat &amp; Co\" precision=\"1\"/>"), std::string::npos) << saved;
  EXPECT_NE(saved.find("<ch id=\"117\" name=\"Alt 1\" colour=\"R\"/>"), std::string::npos) << saved;
  EXPECT_EQ(g.catalogue()->get_channel_name("7"), "Boat & Co");
  EXPECT_EQ(g.catalogue()->get_default_precision(7), 1);
  // The renamed channel's record goes at once, rather than stay frozen under its old name.
  EXPECT_EQ(g.dataStore()->get_channel("Channel 7"), std::nullopt);
  EXPECT_TRUE(g.dataStore()->get_channel("BSP"));
}

TEST_F(ChannelEditorTest, ColourClicksCycleAndPaintTheSwatch) {
  struct Case {
    const char* start;
    std::vector<const char*> after_each_click;
  };
  // Clicks go round from the dash to R, G, Y and back to the dash. A code outside this round, such
  // as W or a small r, goes to R with the first click.
  const Case cases[] = {{"G", {"Y", "-"}}, {"r", {"R"}}, {"W", {"R", "G"}}, {"-", {"R", "G", "Y", "-"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ExpeditionServerGUI& g = open(std::string("<channels><ch id=\"1\" name=\"A\" colour=\"") + c.start +
                                  "\"/></channels>");
    for (const char* code : c.after_each_click) {
      click(swatch(g, 0));
      EXPECT_EQ(row(g, 0).colour, code);
      EXPECT_EQ(swatch(g, 0)->text(), code);
    }
  }
  struct Paint {
    const char* code;
    const char* background;
    Qt::GlobalColor text;
  };
  // Only the exact capital codes have a colour. A small r is still shown as text but gets the
  // neutral grey, just like the dash and an empty code, and the text is black or white to suit the
  // background.
  const Paint paints[] = {{"-", "#d9d9d9", Qt::black}, {"R", "#e74c3c", Qt::white}, {"G", "#27ae60", Qt::white},
                          {"Y", "#f1c40f", Qt::black}, {"r", "#d9d9d9", Qt::black}, {"", "#d9d9d9", Qt::black}};
  QLabel label;
  for (const Paint& p : paints) {
    ChannelEditor::setColourSwatch(&label, p.code);
    EXPECT_EQ(label.text(), p.code);
    EXPECT_EQ(label.palette().color(QPalette::Window), QColor(p.background)) << p.code;
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(p.text)) << p.code;
  }
}

TEST_F(ChannelEditorTest, EmptyNamesAreRefused) {
  struct Case {
    const char* what;
    std::string xml;
    std::function<void(ExpeditionServerGUI&)> edit;
    const char* text;
  };
  // An empty name attribute is refused here, whereas a missing one gets a name such as Channel 7.
  // In the last entry the edit repairs the visible row first, so the hidden one, reported as
  // channel 0, is what stops the save.
  const Case cases[] = {
      {"empty attribute", R"x(<channels><ch id="1" name="A"/><ch id="4" name=""/></channels>)x", {},
       "Channel 4 has an empty name."},
      {"typed spaces", R"x(<channels><ch id="1" name="A"/><ch id="4" name="B"/></channels>)x",
       [](ExpeditionServerGUI& g) { name(g, 0)->setText(" \t "); }, "Channel 1 has an empty name."},
      {"hidden row", R"x(<channels><ch id="1" name=""/><ch name=" "/></channels>)x",
       [](ExpeditionServerGUI& g) { name(g, 0)->setText("A"); }, "Channel 0 has an empty name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes.clear();
    ExpeditionServerGUI& g = open(c.xml);
    // The first entry has no edit, and calling an empty std::function would throw.
    if (c.edit) c.edit(g);
    g.saveChannelEditor();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].owner, g.channelEditor());
    EXPECT_EQ(boxes[0].title, "Validation Error");
    EXPECT_EQ(boxes[0].text, c.text);
    // A refused save leaves the editor open with its rows and the file untouched, so the user can
    // correct the name and try again.
    ASSERT_TRUE(g.channelEditor());
    EXPECT_EQ(g.channelEditor()->rows().size(), 2u);
    EXPECT_EQ(user_file(), c.xml);
  }
  // Typing a name lets the save through.
  boxes.clear();
  ExpeditionServerGUI& g = open(cases[0].xml);
  name(g, 1)->setText("Four");
  g.saveChannelEditor();
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(closed(g));
}

TEST_F(ChannelEditorTest, FailedWriteKeepsTheEditorOpenAndSaysWhy) {
  const std::string xml = R"x(<channels><ch id="1" name="BSP"/></channels>)x";
  struct Case {
    const char* what;
    std::function<void()> breakage;
    const char* reason;  // nullptr: the system's words, whatever they are
    // Windows refuses to replace a read-only file; Linux replaces it (the
    // folder's rights count), and so does Wine.
    bool windows_only;
  };
  // Each breakage is applied after the editor has read the file, so loading succeeds and only the
  // save meets the trouble. The first one changes the content, the other two keep the file from
  // being replaced.
  const Case cases[] = {
      {"no longer UTF-8", [] { test::write_file(get_channels_path(), "<channels>\xff</channels>"); },
       "the file is not UTF-8 text", false},
      {"a folder",
       [] {
         std::filesystem::remove(get_channels_path());
         std::filesystem::create_directory(get_channels_path());
       },
       nullptr, false},
      {"read-only",
       [] {
         std::filesystem::permissions(get_channels_path(), std::filesystem::perms::owner_write,
                                      std::filesystem::perm_options::remove);
       },
       nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifndef _WIN32
    // The skip is decided at run time on Windows because a program built for it may be running
    // under Wine, which behaves like Linux here.
    if (c.windows_only) continue;
#else
    if (c.windows_only && test::running_under_wine()) continue;
#endif
    boxes.clear();
    ExpeditionServerGUI& g = open(xml);
    g.openTcpConsole();  // only an open console takes lines
    // Empties the queue of lines written so far, so that the later take() returns only what was
    // logged from this point on.
    g.logSink()->tcp().take();
    name(g, 0)->setText("Renamed");
    c.breakage();
    g.saveChannelEditor();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::error);
    EXPECT_EQ(boxes[0].owner, g.channelEditor());
    EXPECT_EQ(boxes[0].title, "Save Error");
    const QString head = "Could not write the channels to\n" + pathText(get_channels_path()) + "\n\n";
    const QString tail = "\n\nThe file is left as it was.";
    const QString& text = boxes[0].text;
    // Both ends must match before the middle is cut out; otherwise the length worked out below
    // would be wrong and the reason would be a random piece of text.
    ASSERT_TRUE(text.startsWith(head) && text.endsWith(tail)) << text.toStdString();
    const QString reason = text.mid(head.size(), text.size() - head.size() - tail.size());
    if (c.reason) EXPECT_EQ(reason, c.reason);
    else EXPECT_FALSE(reason.isEmpty());
    const std::vector<std::string> queued = g.logSink()->tcp().take().lines;
    const std::string logged =
        "ERROR: Channels not saved to " + pathText(get_channels_path()).toStdString() + ": " + reason.toStdString();
    // Looks for the message inside each line instead of comparing whole lines, so anything the log
    // puts before or after it does not matter. The log must give the same reason as the box.
    EXPECT_TRUE(std::any_of(queued.begin(), queued.end(),
                            [&](const std::string& l) { return l.find(logged) != std::string::npos; }))
        << logged;
    ASSERT_TRUE(g.channelEditor());
    EXPECT_EQ(name(g, 0)->text(), "Renamed");
    EXPECT_EQ(g.catalogue()->get_channel_name("1"), "BSP");  // not reloaded
    g.closeChannelEditor();
    // The write permission is given back first, since Windows does not delete a read-only file. A
    // folder standing in the file's place is left out of this. Removing whatever is there lets the
    // next round write a proper file.
    if (std::filesystem::exists(get_channels_path()) && !std::filesystem::is_directory(get_channels_path()))
      std::filesystem::permissions(get_channels_path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    std::filesystem::remove_all(get_channels_path());
  }
}

TEST_F(ChannelEditorTest, LoadErrorsShowOverTheSettingsWindow) {
  // A missing file, an element that is not closed, and three bad ids. An id that is present but
  // empty is an error, unlike an id left out, which gives a hidden row. One bad element is enough
  // to refuse the whole file, even after a good one.
  const std::optional<std::string> files_content[] = {
      std::nullopt,
      "<channels><ch id=\"1\" name=\"A\"></channels>",
      "<channels><ch id=\"abc\" name=\"A\"/></channels>",
      "<channels><ch id=\"1\" name=\"A\"/><ch id=\"\" name=\"B\"/></channels>",
      "<channels><ch id=\"1.5\" name=\"A\"/></channels>",
  };
  for (const auto& content : files_content) {
    SCOPED_TRACE(content.value_or("missing"));
    boxes.clear();
    ExpeditionServerGUI& g = make();
    // The file is removed or replaced after the application has started, so that it is the opening
    // of the editor which meets it.
    std::filesystem::remove(get_channels_path());
    if (content) test::write_file(get_channels_path(), *content);
    g.openSettings();
    g.openChannelEditor();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::error);
    EXPECT_EQ(boxes[0].owner, g.settingsWindow());
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_TRUE(boxes[0].text.startsWith("Could not load channels.xml:\n")) << boxes[0].text.toStdString();
    // Something must follow the heading, so the box gives a reason. The wording is left open
    // because it differs with the fault.
    EXPECT_GT(boxes[0].text.size(), QString("Could not load channels.xml:\n").size());
    EXPECT_TRUE(closed(g));
    EXPECT_EQ(windows_under(g.settingsWindow()), 0);
    EXPECT_EQ(std::filesystem::exists(get_channels_path()), content.has_value());  // never created
  }
}

TEST_F(ChannelEditorTest, CancelAndCloseBoxDiscardEditsAndReopeningReadsTheFile) {
  const std::string xml = "<channels>\n<ch id=\"1\" name=\"BSP\" colour=\"G\"/>\n</channels>";
  const std::function<void(ExpeditionServerGUI&)> closes[] = {
      [](ExpeditionServerGUI& g) { button(g.channelEditor(), "Cancel")->click(); },
      [](ExpeditionServerGUI& g) { g.channelEditor()->close(); },
      [](ExpeditionServerGUI& g) { g.closeSettings(); },  // the Settings window takes its editor along
  };
  for (const auto& close : closes) {
    ExpeditionServerGUI& g = open(xml);
    // Both a typed name and a clicked colour are pending when the editor closes, so either kind of
    // edit reaching the file would show.
    name(g, 0)->setText("Changed");
    click(swatch(g, 0));
    close(g);
    EXPECT_TRUE(closed(g));
    EXPECT_EQ(user_file(), xml);
  }
  // Changes made to the file elsewhere show at the next opening.
  ExpeditionServerGUI& g = open(xml);
  // Editor and file are handled within one application here, so the new content can only come from
  // reading the file again at the opening and not from a fresh start.
  g.closeChannelEditor();
  files.write_user_catalogue("<channels><ch id=\"1\" name=\"Elsewhere\"/></channels>");
  g.openChannelEditor();
  EXPECT_EQ(name(g, 0)->text(), "Elsewhere");
  EXPECT_EQ(row(g, 0).colour, "-");
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ChannelEditorTest, MouseWheelOnAnyWindowScrollsTheGrid) {
  std::string xml = "<channels>";
  // A hundred rows make the grid taller than the editor, so there is something to scroll; the
  // assertion on the bar's maximum below confirms it.
  for (int i = 1; i <= 100; ++i) xml += "<ch id=\"" + std::to_string(i) + "\" name=\"C" + std::to_string(i) + "\"/>";
  ExpeditionServerGUI& g = open(xml + "</channels>");
  g.mainWindow()->show();
  settle();
  QScrollArea* canvas = g.channelEditor()->canvas();
  QScrollBar* bar = canvas->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // One notch of the wheel moves the grid by a tenth of its visible height, in whole pixels. The
  // expected positions are all multiples of this.
  const int unit = canvas->viewport()->height() / 10;
  ASSERT_GT(unit, 0);
  QScrollBar elsewhere(Qt::Vertical);  // a widget of its own that would scroll with the wheel
  elsewhere.setRange(0, 100);
  elsewhere.setValue(50);

  const auto wheel = [](QWidget* target, int delta) {
    QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
  };
  struct Step {
    int delta;
    int units;  // downwards
  };
  // A notch is 120, and the division drops the remainder: -119 moves nothing and -359 moves two
  // units, not three. Remainders are not carried over to the next event. The upward step comes
  // after three units down, so it does not run into the top, and the steps end four units down.
  const Step steps[] = {{-120, 1}, {-240, 2}, {-119, 0}, {119, 0}, {120, -1}, {-359, 2}};
  int expected = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.delta);
    wheel(g.mainWindow(), s.delta);
    expected += s.units * unit;
    EXPECT_EQ(bar->value(), expected);
  }
  wheel(g.settingsWindow(), -120);
  wheel(&elsewhere, -120);
  EXPECT_EQ(bar->value(), expected + 2 * unit);
  // A notch arriving from the window system reaches the native window first and
  // its widgets next: it still counts once.
  QWheelEvent native(QPointF(100, 100), g.channelEditor()->mapToGlobal(QPointF(100, 100)), QPoint(),
                     QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  // Sent to the native window and not to a widget, as the window system does. Qt then passes it on
  // to the widget below the mouse, so a filter that counted both would move the grid by two units.
  QApplication::sendEvent(g.channelEditor()->windowHandle(), &native);
  EXPECT_EQ(bar->value(), expected + 3 * unit);
  EXPECT_EQ(elsewhere.value(), 50);  // taken by the grid, not by the widget under the mouse

  g.closeChannelEditor();
  // With the editor closed, the same event must reach the scroll bar itself and move it from 50. A
  // filter left behind would swallow it or act on a grid that no longer exists.
  wheel(&elsewhere, -120);
  EXPECT_GT(elsewhere.value(), 50);  // the binding is gone
}

}  // namespace
}  // namespace kv3::gui
