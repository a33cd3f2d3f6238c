// Settings window and channel editor tests, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <filesystem>
#include <functional>
#include <thread>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/expedition_channels.hpp"
#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"
#include "gui_test_support.hpp"
#include "test_support.hpp"

namespace kv3::gui {
namespace {

using namespace std::chrono_literals;
using test::Box;
using test::settle;
using test::wait_until;

// Qt cannot tell our Window class from other widgets, so count top-level children.
int windows_under(QWidget* owner) {
  int n = 0;
  for (QWidget* w : owner->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) n += w->isWindow() ? 1 : 0;
  return n;
}

QPushButton* button(QWidget* window, const QString& text) {
  for (QPushButton* b : window->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  ADD_FAILURE() << "no button " << text.toStdString();
  return nullptr;
}

const std::string kUnitsCatalogue = R"x(<channels>
  <ch id="13" name="HDG" bearing="B"/>
  <ch id="17" name="Depth (m)" precision="1"/>
  <ch id="84" name="Dist Line m" nm_m="m"/>
  <ch id="93" name="MagVar"/>
</channels>)x";

class GuiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    files.write_user_catalogue(kUnitsCatalogue);
    set_message_box_hook([this](BoxKind kind, QWidget* owner, const QString& title, const QString& text) {
      boxes.push_back({kind, owner, title, text});
      return answer;
    });
  }
  void TearDown() override {
    app.reset();
    set_message_box_hook({});
  }
  ExpeditionServerGUI& make() {
    app.reset();
    app = std::make_unique<ExpeditionServerGUI>();
    app->catalogue->reload_channels();  // as run_application does
    return *app;
  }
  std::string user_file() const { return test::read_file_text(get_channels_path()); }

  test::IsolatedFiles files;
  std::vector<Box> boxes;
  bool answer = true;
  std::unique_ptr<ExpeditionServerGUI> app;
};

// ---- Settings window ----

class SettingsWindow : public GuiFiles {
 protected:
  ExpeditionServerGUI& open() {
    ExpeditionServerGUI& g = make();
    g._open_settings();
    return g;
  }
  // Whether the store converts bearings now, read from a fresh HDG record.
  static bool converts(ExpeditionServerGUI& g, double magnetic = 100) {
    g.data_store->update_channel("HDG", magnetic, 13);
    return g.data_store->get_channel("HDG")->display_name == "HDG \u00b0T";
  }
  static double true_heading(ExpeditionServerGUI& g, double magnetic) {
    g.data_store->update_channel("HDG", magnetic, 13);
    return g.data_store->get_channel("HDG")->value;
  }
  // The boat-length text for 0.1 nm, as the store shows it now.
  static std::string boat_lengths(ExpeditionServerGUI& g) {
    g.data_store->update_channel("Dist Line m", 0.1, 84);
    const auto bl = g.data_store->get_channel("Dist Line BL");
    return bl ? bl->display_value : "";
  }
};

TEST_F(SettingsWindow, OpensOnceShowingTheVariables) {
  ExpeditionServerGUI& g = make();
  g.use_boatlengths_var = true;
  g.boatlength_var = "12.5";
  g.use_manual_magvar_var = false;
  g.manual_magvar_var = "-3";
  g.convert_depth_feet_var = true;
  g._open_settings();
  Window* w = g.settings_window;
  ASSERT_TRUE(w);
  EXPECT_EQ(w->windowTitle(), "Settings");
  EXPECT_EQ(w->minimumSize(), QSize(350, 525));
  EXPECT_EQ(w->maximumSize(), QSize(350, 525));
  EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(w->parentWidget(), g.root);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(g._settings_bl_cb->isChecked());
  EXPECT_TRUE(g._settings_bl_entry->isEnabled());
  EXPECT_EQ(g._settings_bl_entry->text(), "12.5");
  EXPECT_FALSE(g._settings_manual_cb->isChecked());
  EXPECT_FALSE(g._settings_magvar_entry->isEnabled());
  EXPECT_EQ(g._settings_magvar_entry->text(), "-3");
  EXPECT_FALSE(g._settings_bearing_cb->isChecked());
  EXPECT_TRUE(g._settings_depth_cb->isChecked());

  g._open_settings();  // the menu entry again
  EXPECT_EQ(g.settings_window, w);
  EXPECT_EQ(windows_under(g.root), 1);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsWindow, ConvertToTrueNeedsAMagVar) {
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
    ExpeditionServerGUI& g = make();
    if (c.received_earlier) g.data_store->update_channel("MagVar", 4.0, 93);
    g.use_manual_magvar_var = c.manual;
    g._open_settings();
    g._settings_bearing_cb->click();
    EXPECT_EQ(g._settings_bearing_cb->isChecked(), c.allowed);
    EXPECT_EQ(g.convert_bearings_var, c.allowed);
    EXPECT_EQ(converts(g), c.allowed);
    if (c.allowed) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].owner, g.settings_window.data());
    EXPECT_EQ(boxes[0].title, "No MagVar Available");
    EXPECT_EQ(boxes[0].text,
              "No MagVar has been received from Expedition and manual MagVar is not enabled.\n\n"
              "Enable 'Use Manual MagVar' or wait for Expedition to send MagVar.");
  }
}

TEST_F(SettingsWindow, CheckBoxesActAtOnceTypedNumbersOnToggleOrClose) {
  ExpeditionServerGUI& g = open();
  // Boat lengths: 0.1 nm is 12.3 lengths of 15 m and 18.5 of 10 m.
  g._settings_bl_cb->click();
  EXPECT_TRUE(g.use_boatlengths_var);
  EXPECT_TRUE(g._settings_bl_entry->isEnabled());
  EXPECT_EQ(boat_lengths(g), "12.3");
  g._settings_bl_entry->setText("10");
  EXPECT_EQ(g.boatlength_var, "10");
  EXPECT_EQ(boat_lengths(g), "12.3");
  g._settings_bl_cb->click();
  EXPECT_FALSE(g._settings_bl_entry->isEnabled());
  g._settings_bl_cb->click();
  EXPECT_EQ(boat_lengths(g), "18.5");

  // Manual MagVar: typed values reach the store through either bearing box.
  g._settings_manual_cb->click();
  EXPECT_TRUE(g._settings_magvar_entry->isEnabled());
  g._settings_bearing_cb->click();
  EXPECT_EQ(true_heading(g, 100), 100.0);
  g._settings_magvar_entry->setText("10");
  EXPECT_EQ(true_heading(g, 100), 100.0);
  g._settings_bearing_cb->click();  // off: no test, no box
  g._settings_bearing_cb->click();
  EXPECT_EQ(true_heading(g, 100), 110.0);
  g._settings_magvar_entry->setText("-5");
  g._settings_manual_cb->click();  // off while converting: no MagVar at all now
  EXPECT_FALSE(converts(g));
  g._settings_manual_cb->click();
  EXPECT_EQ(true_heading(g, 100), 95.0);

  // Depth in feet follows its box at once.
  g._settings_depth_cb->click();
  g.data_store->update_channel("Depth (m)", 3.0, 17);
  EXPECT_TRUE(g.data_store->get_channel("Depth (ft)").has_value());

  // Close applies what was typed; text that is no number stands for the defaults.
  g._settings_bl_entry->setText("abc");
  g._settings_magvar_entry->setText("2");
  g._close_settings();
  EXPECT_EQ(boat_lengths(g), "12.3");
  EXPECT_EQ(true_heading(g, 100), 102.0);
  EXPECT_EQ(g.boatlength_var, "abc");
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsWindow, LiveLabels) {
  struct Case {
    std::optional<double> magvar;
    const char* text;
  };
  const Case cases[] = {{std::nullopt, "MagVar: --"}, {-2.6, "MagVar: -3\u00b0"}, {-0.3, "MagVar: -0\u00b0"}};
  for (const Case& c : cases) {
    ExpeditionServerGUI& g = make();
    if (c.magvar) g.data_store->update_channel("MagVar", *c.magvar, 93);
    g._open_settings();
    EXPECT_EQ(g._magvar_label->text(), c.text);
    EXPECT_EQ(g._depth_label->text(), "");
  }
  // The labels follow the store by themselves while the window is open.
  ExpeditionServerGUI& g = open();
  g.data_store->update_channel("MagVar", 12.4, 93);
  g.data_store->update_channel("Depth (m)", 5.0, 17);
  EXPECT_TRUE(wait_until([&] { return g._magvar_label->text() == "MagVar: 12\u00b0"; }));
  EXPECT_TRUE(wait_until([&] { return g._depth_label->text() == "5.0 m / 16.4 ft"; }));
  // Only a record of exactly that name counts.
  files.write_user_catalogue(R"x(<channels><ch id="17" name="Depth"/></channels>)x");
  ExpeditionServerGUI& other = open();
  other.data_store->update_channel("Depth", 5.0, 17);
  other._update_depth_display();
  EXPECT_EQ(other._depth_label->text(), "");
}

TEST_F(SettingsWindow, ClosingEndsTheRefreshesAndReopeningStartsAfresh) {
  ExpeditionServerGUI& g = make();
  g.data_store->update_channel("MagVar", -2.6, 93);
  const std::function<void(Window*)> closes[] = {[](Window* w) { w->close(); },
                                                 [](Window* w) { button(w, "Close")->click(); }};
  for (const auto& close : closes) {
    g._open_settings();
    QPointer<QTimer> magvar_timer = g._magvar_update_id;
    QPointer<QTimer> depth_timer = g._depth_update_id;
    ASSERT_TRUE(magvar_timer && magvar_timer->isActive());
    ASSERT_TRUE(depth_timer && depth_timer->isActive());
    EXPECT_EQ(g._magvar_label->text(), "MagVar: -3\u00b0");  // filled at once
    close(g.settings_window);
    EXPECT_FALSE(g.settings_window);
    EXPECT_FALSE(g._magvar_label);
    EXPECT_FALSE(g._depth_label);
    EXPECT_FALSE(g._magvar_update_id);
    EXPECT_FALSE(g._depth_update_id);
    EXPECT_TRUE(!magvar_timer || !magvar_timer->isActive());
    EXPECT_TRUE(!depth_timer || !depth_timer->isActive());
    // A refresh that still comes finds no label and does not re-arm.
    g._update_magvar_display();
    g._update_depth_display();
    EXPECT_FALSE(g._magvar_update_id);
    EXPECT_FALSE(g._depth_update_id);
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsWindow, ResetToDefaults) {
  const std::string defaults = "<channels><ch id=\"1\" name=\"Default BSP\"/></channels>";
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
       "Failed to reset channels. The default file may be missing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files.write_user_catalogue(kUnitsCatalogue);
    if (c.default_installed) files.install_default_catalogue(defaults);
    else std::filesystem::remove(files.default_catalogue());
    boxes.clear();
    answer = c.yes;
    ExpeditionServerGUI& g = open();
    button(g.settings_window, "Reset to Defaults...")->click();
    ASSERT_EQ(boxes.size(), c.kinds.size());
    EXPECT_EQ(boxes[0].title, "Reset Channels to Defaults");
    EXPECT_EQ(boxes[0].text,
              "This will reset channels.xml to the default configuration, overwriting any customizations you have "
              "made.\n\nDo you want to continue?");
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].kind, c.kinds[i]);
      EXPECT_EQ(boxes[i].owner, g.root);
    }
    if (c.last_text) {
      EXPECT_EQ(boxes.back().title, "Reset Channels");
      EXPECT_EQ(boxes.back().text, c.last_text);
    }
    const bool replaced = c.yes && c.default_installed;
    EXPECT_EQ(user_file(), replaced ? defaults : kUnitsCatalogue);
    EXPECT_EQ(g.catalogue->get_channel_name("13"), "HDG");  // the catalogue waits for the next Start
    app.reset();
  }
}

// ---- Channel editor ----

class ChannelEditor : public GuiFiles {
 protected:
  // The application with the Settings window open and the editor opened from it.
  ExpeditionServerGUI& open(const std::string& xml) {
    files.write_user_catalogue(xml);
    ExpeditionServerGUI& g = make();
    g._open_settings();
    button(g.settings_window, "Edit Channels...")->click();
    return g;
  }
  static ExpeditionServerGUI::ChannelRowState& row(ExpeditionServerGUI& g, std::size_t i) {
    return *g._channel_rows.at(i);
  }
  static void click(QWidget* w) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), w->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), w->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &release);
  }
  static void pick(QComboBox* list, const QString& text) { list->setCurrentIndex(list->findText(text)); }
  static QStringList items(QComboBox* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->itemText(i);
    return out;
  }
  static bool closed(ExpeditionServerGUI& g) {
    return !g.channel_editor_window && g._channel_rows.empty() && !g._channel_editor_canvas && !g._wheel_filter;
  }
};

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

TEST_F(ChannelEditor, BuildsOneRowPerElementAndHidesThoseWithoutId) {
  ExpeditionServerGUI& g = open(kMixedFile);
  Window* w = g.channel_editor_window;
  ASSERT_TRUE(w);
  EXPECT_EQ(w->windowTitle(), "Edit Channels");
  EXPECT_EQ(w->size(), QSize(350, 600));
  EXPECT_EQ(w->minimumSize(), QSize(325, 400));
  EXPECT_GT(w->maximumWidth(), 350);
  EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(w->parentWidget(), g.settings_window.data());
  EXPECT_EQ(QApplication::activeModalWidget(), w);
  ASSERT_TRUE(g._channel_editor_canvas && g._wheel_filter);

  ASSERT_EQ(g._channel_rows.size(), 4u);
  const auto& hidden = row(g, 0);
  EXPECT_EQ(hidden.id, 0);
  EXPECT_EQ(hidden.name_var, "Hidden");
  EXPECT_EQ(hidden.precision_var, "2");
  EXPECT_FALSE(hidden.name_entry || hidden.swatch || hidden.dp_list);

  const auto& bsp = row(g, 1);
  EXPECT_EQ(bsp.id, 5);
  EXPECT_TRUE(bsp.nm_m_var && bsp.time_var && bsp.bearing_var);
  EXPECT_EQ(bsp.name_entry->text(), "BSP");
  EXPECT_EQ(bsp.swatch->text(), "r");
  EXPECT_EQ(bsp.swatch->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(bsp.dp_list->currentText(), "3");
  EXPECT_FALSE(bsp.dp_list->isEditable());
  EXPECT_EQ(items(bsp.dp_list), (QStringList{"-", "0", "1", "2", "3"}));

  EXPECT_EQ(row(g, 2).name_entry->text(), "Channel 7");
  EXPECT_EQ(items(row(g, 2).dp_list), (QStringList{"-", "0", "1", "2"}));
  const auto& alt = row(g, 3);
  EXPECT_EQ(alt.colour_var, "-");
  EXPECT_EQ(alt.precision_var, "-");
  EXPECT_FALSE(alt.nm_m_var);

  // Shown rows take consecutive lines; the header stays outside the scrolled grid.
  QWidget* grid = g._channel_editor_canvas->widget();
  EXPECT_EQ(grid->findChildren<QLineEdit*>().size(), 3u);
  QStringList header;
  for (QLabel* l : w->findChildren<QLabel*>())
    if (!grid->isAncestorOf(l) && l->font().bold()) header << l->text();
  EXPECT_EQ(header, (QStringList{"ID", "Name", "Colour", "dp"}));

  g._open_channel_editor();  // again: the same window
  EXPECT_EQ(g.channel_editor_window, w);
  EXPECT_EQ(windows_under(g.settings_window), 1);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ChannelEditor, UnchangedSaveRewritesTheWrittenForm) {
  ExpeditionServerGUI& g = open(kMixedFile);
  button(g.channel_editor_window, "Save")->click();
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(closed(g));
  EXPECT_EQ(user_file(), kMixedWritten);
  EXPECT_EQ(QApplication::activeModalWidget(), g.settings_window.data());  // the Settings window has the input again

  files.write_user_catalogue("<list/>");  // no ch elements at all
  g._open_channel_editor();
  EXPECT_TRUE(g._channel_rows.empty());
  g._save_channel_editor();
  EXPECT_TRUE(closed(g));
  EXPECT_EQ(user_file(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<channels>\r\n</channels>\r\n");
}

TEST_F(ChannelEditor, EditsAreSavedAndTheCatalogueReloaded) {
  ExpeditionServerGUI& g = open(kMixedFile);
  row(g, 2).name_entry->setText("  Boat & Co  ");
  pick(row(g, 1).dp_list, "-");
  pick(row(g, 2).dp_list, "1");
  click(row(g, 3).swatch);
  g._save_channel_editor();
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(closed(g));
  const std::string saved = user_file();
  EXPECT_NE(saved.find("<ch id=\"5\" name=\"BSP\" colour=\"r\" nm_m=\"m\" time=\"T\" bearing=\"B\"/>"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("<ch id=\"7\" name=\"Boat &amp; Co\" precision=\"1\"/>"), std::string::npos) << saved;
  EXPECT_NE(saved.find("<ch id=\"117\" name=\"Alt 1\" colour=\"R\"/>"), std::string::npos) << saved;
  EXPECT_EQ(g.catalogue->get_channel_name("7"), "Boat & Co");
  EXPECT_EQ(g.catalogue->get_default_precision(7), 1);
}

TEST_F(ChannelEditor, ColourClicksCycleAndPaintTheSwatch) {
  struct Case {
    const char* start;
    std::vector<const char*> after_each_click;
  };
  const Case cases[] = {{"G", {"Y", "-"}}, {"r", {"R"}}, {"W", {"R", "G"}}, {"-", {"R", "G", "Y", "-"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ExpeditionServerGUI& g = open(std::string("<channels><ch id=\"1\" name=\"A\" colour=\"") + c.start +
                                  "\"/></channels>");
    ExpeditionServerGUI::ChannelRowState& r = row(g, 0);
    for (const char* code : c.after_each_click) {
      click(r.swatch);
      EXPECT_EQ(r.colour_var, code);
      EXPECT_EQ(r.swatch->text(), code);
    }
  }
  struct Paint {
    const char* code;
    const char* background;
    Qt::GlobalColor text;
  };
  const Paint paints[] = {{"-", "#d9d9d9", Qt::black}, {"R", "#e74c3c", Qt::white}, {"G", "#27ae60", Qt::white},
                          {"Y", "#f1c40f", Qt::black}, {"r", "#d9d9d9", Qt::black}, {"", "#d9d9d9", Qt::black}};
  QLabel swatch;
  for (const Paint& p : paints) {
    ExpeditionServerGUI::_set_colour_swatch(&swatch, p.code);
    EXPECT_EQ(swatch.text(), p.code);
    EXPECT_EQ(swatch.palette().color(QPalette::Window), QColor(p.background)) << p.code;
    EXPECT_EQ(swatch.palette().color(QPalette::WindowText), QColor(p.text)) << p.code;
  }
}

TEST_F(ChannelEditor, EmptyNamesAreRefused) {
  struct Case {
    const char* what;
    std::string xml;
    std::function<void(ExpeditionServerGUI&)> edit;
    const char* text;
  };
  const Case cases[] = {
      {"empty attribute", R"x(<channels><ch id="1" name="A"/><ch id="4" name=""/></channels>)x", {},
       "Channel 4 has an empty name."},
      {"typed spaces", R"x(<channels><ch id="1" name="A"/><ch id="4" name="B"/></channels>)x",
       [](ExpeditionServerGUI& g) { row(g, 0).name_entry->setText(" \t "); }, "Channel 1 has an empty name."},
      {"hidden row", R"x(<channels><ch id="1" name=""/><ch name=" "/></channels>)x",
       [](ExpeditionServerGUI& g) { row(g, 0).name_entry->setText("A"); }, "Channel 0 has an empty name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes.clear();
    ExpeditionServerGUI& g = open(c.xml);
    if (c.edit) c.edit(g);
    g._save_channel_editor();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].owner, g.channel_editor_window.data());
    EXPECT_EQ(boxes[0].title, "Validation Error");
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_TRUE(g.channel_editor_window);
    EXPECT_EQ(g._channel_rows.size(), 2u);
    EXPECT_EQ(user_file(), c.xml);
  }
  // Typing a name lets the save through.
  boxes.clear();
  ExpeditionServerGUI& g = open(cases[0].xml);
  row(g, 1).name_entry->setText("Four");
  g._save_channel_editor();
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(closed(g));
}

TEST_F(ChannelEditor, FailedWriteKeepsTheEditorOpen) {
  const std::string xml = R"x(<channels><ch id="1" name="BSP"/></channels>)x";
  const std::function<void()> breakages[] = {
      [] { test::write_file(get_channels_path(), "<channels>\xff</channels>"); },  // no longer UTF-8
      [] {
        std::filesystem::remove(get_channels_path());
        std::filesystem::create_directory(get_channels_path());
      },
  };
  for (const auto& breakage : breakages) {
    boxes.clear();
    ExpeditionServerGUI& g = open(xml);
    row(g, 0).name_entry->setText("Renamed");
    breakage();
    g._save_channel_editor();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::error);
    EXPECT_EQ(boxes[0].owner, g.channel_editor_window.data());
    EXPECT_EQ(boxes[0].title, "Save Error");
    EXPECT_EQ(boxes[0].text, "Failed to write channels.xml. Check file permissions.");
    EXPECT_TRUE(g.channel_editor_window && g._wheel_filter);
    EXPECT_EQ(row(g, 0).name_entry->text(), "Renamed");
    EXPECT_EQ(g.catalogue->get_channel_name("1"), "BSP");  // not reloaded
    g._close_channel_editor();
    std::filesystem::remove_all(get_channels_path());
  }
}

TEST_F(ChannelEditor, LoadErrorsShowOverTheSettingsWindow) {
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
    std::filesystem::remove(get_channels_path());
    if (content) test::write_file(get_channels_path(), *content);
    g._open_settings();
    g._open_channel_editor();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::error);
    EXPECT_EQ(boxes[0].owner, g.settings_window.data());
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_TRUE(boxes[0].text.startsWith("Could not load channels.xml:\n")) << boxes[0].text.toStdString();
    EXPECT_GT(boxes[0].text.size(), QString("Could not load channels.xml:\n").size());
    EXPECT_TRUE(closed(g));
    EXPECT_EQ(windows_under(g.settings_window), 0);
    EXPECT_EQ(std::filesystem::exists(get_channels_path()), content.has_value());  // never created
  }
}

TEST_F(ChannelEditor, CancelAndCloseBoxDiscardEditsAndReopeningReadsTheFile) {
  const std::string xml = "<channels>\n<ch id=\"1\" name=\"BSP\" colour=\"G\"/>\n</channels>";
  const std::function<void(ExpeditionServerGUI&)> closes[] = {
      [](ExpeditionServerGUI& g) { button(g.channel_editor_window, "Cancel")->click(); },
      [](ExpeditionServerGUI& g) { g.channel_editor_window->close(); },
      [](ExpeditionServerGUI& g) { g._close_settings(); },  // the Settings window takes its editor along
  };
  for (const auto& close : closes) {
    ExpeditionServerGUI& g = open(xml);
    row(g, 0).name_entry->setText("Changed");
    click(row(g, 0).swatch);
    close(g);
    EXPECT_TRUE(closed(g));
    EXPECT_EQ(user_file(), xml);
  }
  // Changes made to the file elsewhere show at the next opening.
  ExpeditionServerGUI& g = open(xml);
  g._close_channel_editor();
  files.write_user_catalogue("<channels><ch id=\"1\" name=\"Elsewhere\"/></channels>");
  g._open_channel_editor();
  EXPECT_EQ(row(g, 0).name_entry->text(), "Elsewhere");
  EXPECT_EQ(row(g, 0).colour_var, "-");
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ChannelEditor, MouseWheelOnAnyWindowScrollsTheGrid) {
  std::string xml = "<channels>";
  for (int i = 1; i <= 100; ++i) xml += "<ch id=\"" + std::to_string(i) + "\" name=\"C" + std::to_string(i) + "\"/>";
  ExpeditionServerGUI& g = open(xml + "</channels>");
  g.root->show();
  settle();
  QScrollBar* bar = g._channel_editor_canvas->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const int unit = g._channel_editor_canvas->viewport()->height() / 10;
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
  const Step steps[] = {{-120, 1}, {-240, 2}, {-119, 0}, {119, 0}, {120, -1}, {-359, 2}};
  int expected = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.delta);
    wheel(g.root, s.delta);
    expected += s.units * unit;
    EXPECT_EQ(bar->value(), expected);
  }
  wheel(g.settings_window, -120);
  wheel(&elsewhere, -120);
  EXPECT_EQ(bar->value(), expected + 2 * unit);
  // A notch arriving from the window system reaches the native window first and
  // its widgets next: it still counts once.
  QWheelEvent native(QPointF(100, 100), g.channel_editor_window->mapToGlobal(QPointF(100, 100)), QPoint(),
                     QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(g.channel_editor_window->windowHandle(), &native);
  EXPECT_EQ(bar->value(), expected + 3 * unit);
  EXPECT_EQ(elsewhere.value(), 50);  // taken by the grid, not by the widget under the mouse

  g._close_channel_editor();
  wheel(&elsewhere, -120);
  EXPECT_GT(elsewhere.value(), 50);  // the binding is gone
}

}  // namespace
}  // namespace kv3::gui
