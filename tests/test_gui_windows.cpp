// Help, EULA, About and firewall tests, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAction>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/platform/firewall.hpp"
#include "desktop/about_window.hpp"
#include "desktop/application.hpp"
#include "desktop/console_window.hpp"
#include "desktop/main_window.hpp"
#include "desktop/message_boxes.hpp"
#include "kv3_bridge/platform/shell.hpp"
#include "kv3_bridge/text.hpp"
#include "gui_test_support.hpp"
#include "test_support.hpp"

// QtGui's entry for delivering a key press to the shortcuts, the one QTest's key clicks use.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text = QString(), bool autorep = false,
                                               ushort count = 1);

namespace kv3::gui {
namespace {

using namespace std::chrono_literals;
using test::Box;
using test::child;
using test::settle;
using test::wait_until;

// The open windows with this title.
std::vector<QWidget*> windows(const QString& title) {
  // Matches the exact title and counts only visible windows, so one that has been closed but not
  // yet deleted is left out.
  std::vector<QWidget*> found;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) found.push_back(w);
  return found;
}

// Gives a window only when exactly one has the title. None and several both yield nullptr, so a
// non-null result also proves that no second copy is open.
QWidget* the_window(const QString& title) {
  const std::vector<QWidget*> found = windows(title);
  return found.size() == 1 ? found.front() : nullptr;
}

// Finds the first button whose text equals the given one exactly, or nullptr. Several tests click
// the result directly, so a changed button text shows up there as a null dereference rather than a
// failed expectation.
QPushButton* button(QWidget* window, const QString& text) {
  for (QPushButton* b : window->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The TCP console's lines without their time stamps.
QStringList console_messages(ExpeditionServerGUI& g) {
  // The stamp ends at the first "] ": in "[12:00:00] ready" that is index 9, so the text from
  // index 11, "ready", is kept. A line not starting with '[' stays whole. A closed console gives
  // an empty list, so a test must open it before expecting any line.
  QStringList out;
  if (g.tcpConsole() == nullptr) return out;
  for (const QString& l : g.tcpConsole()->text()->toPlainText().split('\n'))
    out << (l.startsWith('[') ? l.mid(l.indexOf("] ") + 2) : l);
  return out;
}

// Compares the whole text, line breaks included, so a multi-line label must be asked for with its
// '\n'.
QLabel* label(QWidget* window, const QString& text) {
  for (QLabel* l : window->findChildren<QLabel*>())
    if (l->text() == text) return l;
  return nullptr;
}

// A real key press: shortcuts first, then the focused widget, as the platform delivers it.
void press_escape(QWidget* window) {
  // Keys go to the focused child. A window in which nothing has focus receives them itself.
  QWidget* target = window->focusWidget() ? window->focusWidget() : window;
  // A true result means that a shortcut took the key, and then the widget must not see it as a key
  // press too.
  if (qt_sendShortcutOverrideEvent(target, 0, Qt::Key_Escape, Qt::NoModifier)) return;
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(target, &release);
}

// One command handed to the shell hook in place of being run, kept so that tests can look at the
// program and its command line.
struct ShellCall {
  std::string file;
  std::string parameters;
};

// Replaces message boxes and the elevated shell by hooks that record and answer at once, so no
// test stops at a dialog or runs a real command. A test writes its resources, builds the program
// with make(), drives it, and then reads boxes and calls.
class GuiWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    files.write_user_catalogue(R"x(<channels><ch id="1" name="BSP"/></channels>)x");
    // The hook answers immediately instead of running a modal loop, so a call that shows a box
    // returns and the test can inspect the box on the next line.
    setMessageBoxHook([this](BoxKind kind, QWidget* owner, const QString& title, const QString& text) {
      boxes.push_back({kind, owner, title, text});
      return answer;
    });
    platform::set_shell_execute_hook([this](const std::string& file, const std::string& parameters) {
      calls.push_back({file, parameters});
      return shell_result;
    });
  }
  void TearDown() override {
    // The program goes first, while both hooks are still set, and settle() handles what its
    // windows left pending. The hooks capture this fixture, so they must be cleared before it is
    // destroyed.
    app.reset();
    settle();
    setMessageBoxHook({});
    platform::set_shell_execute_hook({});
  }
  // Not part of SetUp, so that a test can change resources, hooks or the resource folder before
  // the program is constructed. Calling it again would replace the earlier program and leave
  // references to it dangling.
  ExpeditionServerGUI& make() {
    app = std::make_unique<ExpeditionServerGUI>();
    return *app;
  }
  void write_resource(const char* name, std::string_view bytes) const {
    test::write_file(files.resources() / name, bytes);
  }

  test::IsolatedFiles files;
  std::vector<Box> boxes;
  bool answer = true;  // to every question
  std::vector<ShellCall> calls;
  // By default the command started and ended with exit code 0. The hook reads this at the time of
  // the call, so a test may change it after make().
  platform::ShellResult shell_result{true, true, 0, 0, {}};
  std::unique_ptr<ExpeditionServerGUI> app;
};

using Opener = void (ExpeditionServerGUI::*)();

// ---- Help and EULA ----

TEST_F(GuiWindows, HelpAndEulaShowTheirFileWholeAndReadOnly) {
  // One file's bytes on disk and the exact text its window must show.
  struct Case {
    const char* file;
    Opener open;
    const char* title;
    std::string bytes;
    QString shown;
  };
  // CR LF becomes a plain line feed, an empty file still opens a window, and a leading byte order
  // mark is dropped. The placeholder is replaced in Help only: the same characters in the EULA
  // stay as they are.
  const Case cases[] = {
      {"Help.txt", &ExpeditionServerGUI::openHelp, "Help", "Sails\r\n\r\nTrim them.\r\n",
       "Sails\n\nTrim them.\n"},
      {"Help.txt", &ExpeditionServerGUI::openHelp, "Help", "", ""},
      // Help names the data folder this program uses on this machine.
      {"Help.txt", &ExpeditionServerGUI::openHelp, "Help", "Files in\r\n  {DATA_DIRECTORY}\r\n",
       "Files in\n  " + QDir::toNativeSeparators(QString::fromStdU16String(files.data_dir().u16string())) + "\n"},
      {"EULA.txt", &ExpeditionServerGUI::openEula, "End User License Agreement",
       "\xEF\xBB\xBF\xC3\x89t\xC3\xA9 \xE2\x9B\xB5\nno CR {DATA_DIRECTORY}", "\u00c9t\u00e9 \u26f5\nno CR {DATA_DIRECTORY}"},
  };
  // One program serves all cases although the files change between them, so this also checks that
  // the text is read anew at each opening.
  ExpeditionServerGUI& g = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + (" " + c.bytes));
    write_resource(c.file, c.bytes);
    (g.*c.open)();
    QWidget* window = the_window(c.title);
    ASSERT_NE(window, nullptr);
    auto* text = window->findChild<QPlainTextEdit*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), c.shown);
    EXPECT_TRUE(text->isReadOnly());
    button(window, "Close")->click();
    // The closed window has to be gone before the next round: three cases share the title "Help",
    // and the_window() gives nullptr when two are visible.
    settle();
    EXPECT_TRUE(windows(c.title).empty());
  }
  EXPECT_TRUE(boxes.empty());

  // Each choice opens a window of its own.
  g.openHelp();
  g.openHelp();
  EXPECT_EQ(windows("Help").size(), 2u);
}

TEST_F(GuiWindows, UnreadableTextsGiveAnErrorBoxAndNoWindow) {
  // The ways a text can be unreadable: no file at all, a file with a broken byte sequence, or a
  // folder standing where the file should be.
  enum class Setup { missing, not_utf8, folder };
  // An empty text_detail means that the box text must equal text_start exactly. Otherwise the box
  // must start with text_start and contain both the detail and the file's path.
  struct Case {
    const char* file;
    Opener open;
    const char* title;
    Setup setup;
    QString text_start;
    QString text_detail;
  };
  const QString help_read = "Could not read Help file: ";
  const QString eula_read = "Could not read EULA file: ";
  const Case cases[] = {
      {"Help.txt", &ExpeditionServerGUI::openHelp, "Help", Setup::missing, "Help.txt file not found.", ""},
      {"Help.txt", &ExpeditionServerGUI::openHelp, "Help", Setup::not_utf8, help_read, "not valid UTF-8"},
      {"Help.txt", &ExpeditionServerGUI::openHelp, "Help", Setup::folder, help_read, "folder"},
      {"EULA.txt", &ExpeditionServerGUI::openEula, "End User License Agreement", Setup::missing,
       "EULA.txt file not found.", ""},
      {"EULA.txt", &ExpeditionServerGUI::openEula, "End User License Agreement", Setup::not_utf8, eula_read,
       "not valid UTF-8"},
      {"EULA.txt", &ExpeditionServerGUI::openEula, "End User License Agreement", Setup::folder, eula_read,
       "folder"},
  };
  ExpeditionServerGUI& g = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_start.toStdString() + c.text_detail.toStdString());
    const std::filesystem::path path = files.resources() / c.file;
    // Clears what the previous case left, which may be a file or a folder. Without this the
    // missing case would find a file, and create_directory would meet one in its way.
    std::filesystem::remove_all(path);
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte. The valid start shows
    // that the whole file is refused, not just shown up to the bad pair.
    if (c.setup == Setup::not_utf8) write_resource(c.file, "Good start, then \xC3\x28 a broken pair");
    if (c.setup == Setup::folder) std::filesystem::create_directory(path);
    boxes.clear();
    (g.*c.open)();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::error);
    EXPECT_EQ(boxes[0].owner, g.mainWindow());
    EXPECT_EQ(boxes[0].title, "Error");
    if (c.text_detail.isEmpty()) {
      EXPECT_EQ(boxes[0].text, c.text_start);
    } else {
      EXPECT_TRUE(boxes[0].text.startsWith(c.text_start)) << boxes[0].text.toStdString();
      EXPECT_TRUE(boxes[0].text.contains(c.text_detail)) << boxes[0].text.toStdString();
      EXPECT_TRUE(boxes[0].text.contains(QString::fromStdString(path.string()))) << boxes[0].text.toStdString();
    }
    EXPECT_TRUE(windows(c.title).empty());
  }
}

TEST_F(GuiWindows, TextWindowWrapsScrollsAndIgnoresEscape) {
  ExpeditionServerGUI& g = make();
  g.mainWindow()->show();
  // The first line holds 300 characters of short words, which can wrap at spaces, then 300 with no
  // break at all, which must be split inside the run. The 200 lines after it make the text taller
  // than the window, so that it has to scroll.
  QString long_text = QString("word ").repeated(60) + QString("x").repeated(300) + "\n";
  for (int i = 0; i < 200; ++i) long_text += QString("line %1\n").arg(i);
  g.showTextWindow("Notes", long_text);
  QWidget* window = the_window("Notes");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->size(), QSize(600, 500));
  EXPECT_EQ(window->minimumSize(), QSize(400, 300));
  EXPECT_NE(window->maximumSize(), window->minimumSize());  // resizable
  EXPECT_EQ(window->windowModality(), Qt::NonModal);
  ASSERT_NE(window->windowHandle(), nullptr);
  // With no transient parent the window is not tied to the main window's stacking, although the
  // main window is on screen here.
  EXPECT_EQ(window->windowHandle()->transientParent(), nullptr);
  EXPECT_TRUE(window->windowIcon().isNull());  // no icons among these resources

  auto* text = window->findChild<QPlainTextEdit*>();
  ASSERT_NE(text, nullptr);
  // Monospace by what it draws: fontconfig does not flag every such font as fixed-pitch.
  const QFontMetricsF fm(text->font());
  for (const QChar c : QString("iW0.m"))
    EXPECT_EQ(fm.horizontalAdvance(c), fm.horizontalAdvance('i')) << QFontInfo(text->font()).family().toStdString();
  EXPECT_EQ(text->font().pointSize(), 10);
  // The scroll range and the line layout are only filled in once the widget has been laid out, so
  // both are waited for before they are measured.
  ASSERT_TRUE(wait_until([&] { return text->verticalScrollBar()->maximum() > 0; }));
  const QTextBlock first = text->document()->firstBlock();
  ASSERT_NE(first.layout(), nullptr);
  ASSERT_TRUE(wait_until([&] { return first.layout()->lineCount() > 0; }));
  EXPECT_GT(first.layout()->lineCount(), 2);  // the words wrap, and so does the run wider than the area
  // No laid-out line may be wider than the visible area, or part of the text would need sideways
  // scrolling.
  for (int i = 0; i < first.layout()->lineCount(); ++i)
    EXPECT_LE(first.layout()->lineAt(i).naturalTextWidth(), text->viewport()->width());

  // Window shortcuts fire only in the active window. Without this wait, Escape might do nothing
  // merely because the window was inactive, and the check below would prove nothing.
  window->activateWindow();
  ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == window; }));
  press_escape(window);
  settle();
  EXPECT_EQ(the_window("Notes"), window);

  // The text windows go with the main window.
  QPointer<QWidget> kept = window;
  // The text window has no transient parent, so its end has to come from the program object
  // itself. The QPointer turns null only when the widget is really destroyed, not when it is just
  // hidden.
  app.reset();
  settle();
  EXPECT_TRUE(kept.isNull());
}

// ---- About ----

TEST(AboutPosition, CentresOverTheMainWindowThenStaysOnTheScreen) {
  // Geometry for one call of the pure position function; no window is needed.
  struct Case {
    QRect main;
    QSize about;
    QRect screen;  // available geometry
    QPoint expected;
  };
  const QRect hd(0, 0, 1920, 1040);
  // Each half is rounded down on its own: the first case gives x = 100 + 162 - 225 = 37, while
  // halving the difference, (325 - 450) / 2 = -62, would give 38. In the case at 1800,900 the
  // centred corner would be 1738,873 and is pulled back to 1469,559. In the last case the
  // right-hand limit, 410 - 450 = -40, lies left of the screen's edge at 10, and the left edge
  // must win.
  const Case cases[] = {
      {{100, 50, 325, 425}, {450, 480}, hd, {100 + 162 - 225, 50 + 212 - 240}},
      {{0, 0, 1000, 800}, {450, 480}, hd, {275, 160}},
      {{7, 9, 1, 1}, {3, 3}, hd, {6, 8}},
      // Centred would be off the screen: pushed in at the nearest edge.
      {{-300, -20, 325, 425}, {450, 480}, hd, {0, 0}},
      {{1800, 900, 326, 426}, {451, 481}, hd, {1920 - 451, 1040 - 481}},
      // A second screen to the left, and a task bar along the top.
      {{-1500, 0, 325, 425}, {450, 480}, QRect(-1920, 40, 1920, 1000), {-1500 + 162 - 225, 40}},
      // A screen smaller than the window: its top-left corner stays visible.
      {{0, 0, 325, 425}, {450, 480}, QRect(10, 20, 400, 300), {10, 20}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AboutWindow::position(c.main, c.about, c.screen), c.expected)
        << c.main.x() << "," << c.main.y() << " " << c.main.width() << "x" << c.main.height();
}

TEST(AboutLogo, KeepsEveryFourthPixelAcrossAndDown) {
  // Neither side is a multiple of 4, so the rounding shows: columns 0, 4 and 8 and rows 0 and 4
  // are kept, giving 3 by 2. Red encodes x, green encodes y and alpha also varies with x, so a
  // pixel taken from the wrong place, averaged or stripped of its alpha would differ.
  QImage photo(9, 6, QImage::Format_ARGB32);
  for (int y = 0; y < photo.height(); ++y)
    for (int x = 0; x < photo.width(); ++x) photo.setPixel(x, y, qRgba(x * 20, y * 30, 7, 255 - x));
  const QImage logo = AboutWindow::logo(photo);
  ASSERT_EQ(logo.size(), QSize(3, 2));
  for (int y = 0; y < logo.height(); ++y)
    for (int x = 0; x < logo.width(); ++x) EXPECT_EQ(logo.pixel(x, y), photo.pixel(4 * x, 4 * y)) << x << "," << y;

  QImage big(512, 512, QImage::Format_RGB32);
  big.fill(Qt::blue);
  EXPECT_EQ(AboutWindow::logo(big).size(), QSize(128, 128));
  // A missing photo comes in as a null image and has to go out as one.
  EXPECT_TRUE(AboutWindow::logo(QImage()).isNull());
}

TEST_F(GuiWindows, AboutWindowIsModalCentredAndClosesOnEscape) {
  ExpeditionServerGUI& g = make();
  MainWindow* main = g.mainWindow();
  main->move(-200, 30);  // partly off the screen
  main->show();
  // The position expected further down is worked out from this point, so the test stops here if
  // the platform did not honour the move.
  ASSERT_EQ(main->pos(), QPoint(-200, 30));
  g.showAbout();
  QWidget* about = the_window("About Kestrova3 Bridge");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->size(), QSize(450, 480));
  EXPECT_EQ(about->minimumSize(), QSize(450, 480));
  EXPECT_EQ(about->maximumSize(), QSize(450, 480));
  // Centred over the main window would put its left part off the screen.
  const QRect screen = main->screen()->availableGeometry();
  // Only x is pushed in. The y value is the plain centred one, with 240 as half of the About
  // window's height of 480.
  EXPECT_EQ(about->pos(), QPoint(screen.left(), 30 + main->height() / 2 - 240));
  EXPECT_EQ(about->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(QApplication::activeModalWidget(), about);
  ASSERT_NE(about->windowHandle(), nullptr);
  EXPECT_EQ(about->windowHandle()->transientParent(), main->windowHandle());
  EXPECT_EQ(about->palette().color(QPalette::Window), QColor(Qt::white));

  EXPECT_NE(label(about, "\u26f5"), nullptr);  // no logo image among these resources
  QLabel* title = label(about, "Kestrova3 Bridge v" KV3_VERSION);
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->font().bold());
  EXPECT_NE(label(about, "Bridges Expedition TCP data to the Kestrova2 and 3 app on Apple Watches."), nullptr);
  // The notice is recognised by its six lines, since its text holds a year that changes. The flag
  // makes the test fail if no label has six lines, where the loop alone would pass without
  // checking anything.
  bool notice = false;
  for (QLabel* l : about->findChildren<QLabel*>()) {
    const QStringList lines = l->text().split('\n');
    if (lines.size() != 6) continue;
    notice = true;
    // The current year may stand in either of the first two lines. The other four are fixed and
    // compared whole.
    EXPECT_TRUE(lines[0].contains(QString::number(QDate::currentDate().year())) ||
                lines[1].contains(QString::number(QDate::currentDate().year())));
    EXPECT_EQ(lines.mid(2), (QStringList{"", "This software is free to use.",
                                         "By using this software, you agree to the", "terms of the EULA."}));
  }
  EXPECT_TRUE(notice);
  EXPECT_NE(label(about, "Watch view charts: dygraphs 2.2, MIT licence,\n"
                         "\u00a9 Dan Vanderkam and the dygraphs authors."),
            nullptr);

  QPushButton* eula = button(about, "EULA");
  QPushButton* close = button(about, "Close");
  ASSERT_TRUE(eula && close);
  for (QPushButton* b : {eula, close}) {  // 12 characters by 2 lines of its own font, as the toolkit sizes them
    // Measured separately for each button, because Close is bold and so has metrics of its own.
    const QFontMetrics fm(b->font());
    EXPECT_GE(b->width(), 12 * fm.horizontalAdvance(QLatin1Char('0')));
    EXPECT_GE(b->height(), 2 * fm.lineSpacing());
  }
  EXPECT_EQ(eula->height(), close->height());
  EXPECT_FALSE(eula->font().bold());
  EXPECT_TRUE(close->font().bold());
  EXPECT_LT(eula->geometry().right(), close->geometry().left());

  ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == about; }));
  press_escape(about);
  settle();
  EXPECT_TRUE(windows("About Kestrova3 Bridge").empty());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);  // the grab went with it

  // Opening it a second time shows that closing by Escape left nothing behind that blocks a new
  // window, and tries the Close button as the other way out.
  g.showAbout();
  button(the_window("About Kestrova3 Bridge"), "Close")->click();
  settle();
  EXPECT_TRUE(windows("About Kestrova3 Bridge").empty());
  EXPECT_TRUE(boxes.empty());
}

TEST_F(GuiWindows, AboutEulaButtonOpensTheAgreementOverTheAboutWindow) {
  write_resource("EULA.txt", "Free to use.\n");
  ExpeditionServerGUI& g = make();
  g.mainWindow()->show();
  g.showAbout();
  QWidget* about = the_window("About Kestrova3 Bridge");
  ASSERT_NE(about, nullptr);
  // The click returns with the agreement already open, so it does not run a modal loop of its own;
  // otherwise the lines below would not be reached.
  button(about, "EULA")->click();
  QWidget* agreement = the_window("End User License Agreement");
  ASSERT_NE(agreement, nullptr);
  EXPECT_EQ(agreement->findChild<QPlainTextEdit*>()->toPlainText(), "Free to use.\n");
  EXPECT_EQ(the_window("About Kestrova3 Bridge"), about);
  // Differs from the text window of the Notes test, which is non-modal: over the application-modal
  // About window the agreement is modal too.
  EXPECT_EQ(QApplication::activeModalWidget(), agreement);  // it takes input while it is open
  agreement->close();
  settle();
  EXPECT_EQ(QApplication::activeModalWidget(), about);  // and gives the grab back

  // The same button now meets a missing file. The error has to come as a box, with the About
  // window left open.
  std::filesystem::remove(files.resources() / "EULA.txt");
  button(about, "EULA")->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "EULA.txt file not found.");
  EXPECT_EQ(the_window("About Kestrova3 Bridge"), about);
}

// ---- The shipped resources ----

TEST_F(GuiWindows, ShippedResourcesLoad) {
  // Has to come before make(), so that the program is built with the real icon and logo.
  set_resource_dir(KV3_SOURCE_DIR);  // the fixture points them back at the source tree afterwards
  const QIcon icon(QString::fromStdString(get_resource_path("assets/icon-192.ico").string()));
  const QList<QSize> sizes = icon.availableSizes();
  for (const QSize s : {QSize(16, 16), QSize(32, 32), QSize(48, 48), QSize(256, 256)})
    EXPECT_TRUE(sizes.contains(s)) << s.width();

  // Without the placeholder in the shipped Help there would be nothing to replace, and the user
  // would not be told the data folder.
  EXPECT_NE(test::read_file_text(get_resource_path("Help.txt")).find(ExpeditionServerGUI::kHelpDataDirectory),
            std::string::npos);
  for (const char* name : {"Help.txt", "EULA.txt"}) {
    const std::string bytes = test::read_file_text(get_resource_path(name));
    // The openers refuse a text that is not valid UTF-8, so a wrongly saved file would show only
    // an error box.
    EXPECT_TRUE(is_valid_utf8(bytes)) << name;
    EXPECT_GT(bytes.size(), 1000u) << name;
    const QStringList lines = QString::fromStdString(bytes).split('\n');
    // Counts UTF-16 units after decoding, not bytes, so an accented letter counts as one. The '\r'
    // left by splitting at '\n' is not counted.
    for (qsizetype i = 0; i < lines.size(); ++i)
      EXPECT_LE(QString(lines[i]).remove('\r').size(), 80) << name << ":" << i + 1;
  }

  ExpeditionServerGUI& g = make();
  ASSERT_TRUE(g.iconPath().has_value());
  EXPECT_EQ(g.logoPhoto().size(), QSize(512, 512));
  EXPECT_FALSE(g.mainWindow()->windowIcon().isNull());
  g.openHelp();
  g.openEula();
  g.showAbout();
  EXPECT_TRUE(boxes.empty());
  for (const char* title : {"Help", "End User License Agreement", "About Kestrova3 Bridge"}) {
    QWidget* window = the_window(title);
    ASSERT_NE(window, nullptr) << title;
    EXPECT_FALSE(window->windowIcon().isNull()) << title;
  }
  // The 512 by 512 photo, reduced by four each way, gives 128 by 128. Labels that hold only text
  // have a null pixmap of size 0 by 0 and do not match.
  bool logo = false;
  for (QLabel* l : the_window("About Kestrova3 Bridge")->findChildren<QLabel*>())
    logo = logo || l->pixmap().size() == QSize(128, 128);
  EXPECT_TRUE(logo);
}

// ---- Firewall rule ----

TEST_F(GuiWindows, FirewallRefusesPortTextThatIsNotAPlainPortNumber) {
  ExpeditionServerGUI& g = make();
  // Stray spaces, letters, quotes, signs and command separators, then 0 and 65536 just outside the
  // range 1 to 65535, a number too long for an integer, and 5001 in Arabic-Indic digits, which a
  // Unicode-aware digit test would accept.
  for (const QString port : {"", " 5001", "5001 ", "50a1", "'5001'", "\"5001\"", "5001;calc", "5001\"; calc",
                             "-5001", "+5001", "0", "65536", "99999999999999999999", "\u0665\u0660\u0660\u0661"}) {
    SCOPED_TRACE(port.toStdString());
    boxes.clear();
    child<QLineEdit>(g.mainWindow(), "apiPortEdit")->setText(port);
    g.configureFirewall();
    // Exactly one box, the warning: the port is checked before the question is asked.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::warning);
    EXPECT_EQ(boxes[0].owner, g.mainWindow());
    EXPECT_EQ(boxes[0].title, "Firewall Configuration");
    EXPECT_TRUE(boxes[0].text.startsWith("The port '" + port + "' is not a valid port number."))
        << boxes[0].text.toStdString();
  }
  // Checked once after the loop, as calls is not cleared in between: none of the texts led to a
  // command.
  EXPECT_TRUE(calls.empty());
}

TEST_F(GuiWindows, FirewallAsksThenStartsElevatedPowerShell) {
  ExpeditionServerGUI& g = make();
  child<QLineEdit>(g.mainWindow(), "apiPortEdit")->setText("5001");
  g.configureFirewall();
  // The question comes first, and the second box follows when the command's result is in. That
  // result arrives through the event loop, so it has to be waited for.
  ASSERT_TRUE(wait_until([&] { return boxes.size() == 2; }));
  EXPECT_EQ(boxes[0].kind, BoxKind::question);
  EXPECT_EQ(boxes[0].owner, g.mainWindow());
  EXPECT_EQ(boxes[0].title, "Configure Windows Firewall");
  EXPECT_EQ(boxes[0].text,
            "This will add a Windows Firewall rule to allow incoming connections on port 5001.\n\n"
            "Rule name: Kestrova3 Bridge\n\n"
            "It also removes any rule that blocks incoming connections to KV3_Bridge.exe or kv3_bridged.exe.\n\n"
            "Administrator privileges are required.\n\nDo you want to continue?");
  ASSERT_EQ(calls.size(), 1u);  // the command line itself is tested with the core
  EXPECT_EQ(calls[0].file, "powershell.exe");
  EXPECT_NE(calls[0].parameters.find("-LocalPort 5001 -Action Allow"), std::string::npos);

  // No: nothing runs and nothing more is shown.
  boxes.clear();
  calls.clear();
  answer = false;
  g.configureFirewall();
  // Gives a command or box that wrongly came late the chance to appear before the counts are
  // checked.
  settle();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, BoxKind::question);
  EXPECT_TRUE(calls.empty());
}

// Each outcome of the elevated command as the shell reports it, with what the
// command wrote to its error file: the box and the console line say that one.
TEST_F(GuiWindows, FirewallReportsWhatTheCommandDid) {
  const QString configured = "Firewall rule 'Kestrova3 Bridge' has been configured for port %1.\n\n"
                             "Any rules that blocked KV3_Bridge.exe or kv3_bridged.exe were removed.\n\n"
                             "If you change the Port, run this again.";
  // Both places are filled by one two-argument arg() call, so a percent sign and digit inside the
  // inserted message would not be taken for another place to fill.
  const QString failed = "The firewall rule 'Kestrova3 Bridge' could not be configured for port %1:\n\n%2\n\n"
                         "Please configure the firewall manually.";
  const QString refused = "Windows Defender Firewall refused the rule: the port is out of range.";
  // One outcome: what the shell hook returns and leaves in the error file, against the kind and
  // text of the box and the line in the console.
  struct Case {
    const char* name;
    QString port;
    platform::ShellResult result;
    std::string error_file;  // what the command writes there (UTF-8 with PowerShell's mark), if anything
    BoxKind kind;
    QString text;
    QString line;
  };
  // In the results, the first value is false where there is no shell, the second where the command
  // did not start, the third is the shell's error code and the fourth the exit code. An empty exit
  // code is not 0: it is all that tells "timed out" from "done". The byte order mark and the final
  // CR LF of the error file must not reach the message. Exit code 3221225786 is above 2147483647,
  // so it has to be printed as unsigned.
  const Case cases[] = {
      {"done", "5001", {true, true, 0, 0, {}}, "", BoxKind::information, configured.arg("5001"),
       "Firewall rule 'Kestrova3 Bridge' configured for port 5001"},
      {"declined", "5001", {true, false, platform::SHELL_ERROR_CANCELLED, {}, "The operation was canceled by the user."},
       "", BoxKind::warning, "The firewall was not changed: administrator rights were declined",
       "The firewall was not changed: administrator rights were declined"},
      {"failed with its text", "65535", {true, true, 0, 1, {}}, "\xEF\xBB\xBF" + refused.toStdString() + "\r\n",
       BoxKind::error, failed.arg("65535", refused),
       "ERROR: Firewall rule 'Kestrova3 Bridge' for port 65535 not configured: " + refused},
      {"failed without text", "5001", {true, true, 0, 3221225786, {}}, "", BoxKind::error,
       failed.arg("5001", "PowerShell ended with exit code 3221225786"),
       "ERROR: Firewall rule 'Kestrova3 Bridge' for port 5001 not configured: PowerShell ended with exit code "
       "3221225786"},
      {"not started", "5001", {true, false, 2, {}, "The system cannot find the file specified (Windows error 2)"}, "",
       BoxKind::error,
       failed.arg("5001", "PowerShell could not be started: The system cannot find the file specified (Windows error 2)"),
       "ERROR: Firewall rule 'Kestrova3 Bridge' for port 5001 not configured: PowerShell could not be started: The "
       "system cannot find the file specified (Windows error 2)"},
      {"timed out", "5001", {true, true, 0, {}, {}}, "", BoxKind::error,
       "The firewall command did not finish within 60 seconds, so whether the rule 'Kestrova3 Bridge' was configured "
       "for port 5001 is not known.\n\nCheck it in Windows Defender Firewall, or run this again.",
       "ERROR: Firewall rule 'Kestrova3 Bridge' for port 5001: the command did not finish within 60 s; whether the "
       "rule was made is not known"},
      {"no shell", "5001", {false, false, 0, {}, "shell32.dll could not be loaded"}, "", BoxKind::error,
       "Error configuring firewall: shell32.dll could not be loaded\n\nPlease configure the firewall manually.",
       "ERROR: Firewall rule 'Kestrova3 Bridge' not configured: shell32.dll could not be loaded"},
  };
  ExpeditionServerGUI& g = make();
  // The console must be open before the first run, because console_messages() returns nothing
  // without it.
  g.openTcpConsole();
  // The hook is installed once and reads the running case through this pointer, so it must be set
  // before each configureFirewall() call.
  const Case* current = nullptr;
  std::vector<std::filesystem::path> error_files;
  platform::set_shell_execute_hook([&](const std::string& file, const std::string& parameters) {
    calls.push_back({file, parameters});
    // The path of the error file is known only from the command line itself, so it is taken from
    // there, just as the real command receives it.
    error_files.push_back(test::firewall_error_file(parameters));
    // With no text given, no file is written, so the program must also cope with an error file
    // that does not exist.
    if (!current->error_file.empty()) test::write_file(error_files.back(), current->error_file);
    return current->result;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    calls.clear();
    current = &c;
    child<QLineEdit>(g.mainWindow(), "apiPortEdit")->setText(c.port);
    g.configureFirewall();
    // Box 0 is the question and box 1 the outcome. The outcome follows the hook's return, so calls
    // and error_files are complete once it is there.
    ASSERT_TRUE(wait_until([&] { return boxes.size() == 2; })) << boxes.size();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].parameters.find("-LocalPort " + c.port.toStdString() + " -Action"), std::string::npos);
    EXPECT_EQ(boxes[1].kind, c.kind);
    EXPECT_EQ(boxes[1].owner, g.mainWindow());
    EXPECT_EQ(boxes[1].title, "Firewall Configuration");
    EXPECT_EQ(boxes[1].text, c.text);
    // The console line need not be there at the moment the box is, so it is waited for separately.
    EXPECT_TRUE(wait_until([&] { return console_messages(g).contains(c.line); }))
        << console_messages(g).join("\n").toStdString();
    // The error file was the command's alone: read, then gone.
    EXPECT_FALSE(std::filesystem::exists(error_files.back()));
  }
  // Each run its own error file, in the temporary folder.
  std::sort(error_files.begin(), error_files.end());
  EXPECT_EQ(std::unique(error_files.begin(), error_files.end()), error_files.end());
  // temp_directory_path() may end in a separator. Appending a name and taking the parent again
  // brings it to the same form as the error file's parent.
  EXPECT_EQ(error_files[0].parent_path(), (std::filesystem::temp_directory_path() / "x").parent_path());
}

// The command is waited for away from the window: it goes on answering, and a
// second run while the first is out is refused rather than raced.
TEST_F(GuiWindows, FirewallWaitsWithoutFreezingTheWindow) {
  // Holds the command open for as long as the test needs. If an assertion returns early,
  // destroying the unset promise makes the shared future ready as well, so the hook does not wait
  // for ever.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running = false;
  // The hook gets its own copy of the shared future. Once set, the future stays ready, so the
  // second command at the end of the test passes straight through.
  platform::set_shell_execute_hook([&, released](const std::string&, const std::string&) {
    running = true;
    released.wait();
    return platform::ShellResult{true, true, 0, 0, {}};
  });
  ExpeditionServerGUI& g = make();
  child<QLineEdit>(g.mainWindow(), "apiPortEdit")->setText("5001");
  g.configureFirewall();
  // Reaching this point at all shows that configureFirewall() returned while the hook was still
  // blocked, so the command waits on another thread. That is why the flag is atomic.
  ASSERT_TRUE(wait_until([&] { return running.load(); }));
  ASSERT_EQ(boxes.size(), 1u);  // the question; the answer is not in yet
  // The window's own event loop runs meanwhile: a timer fires.
  bool fired = false;
  // A zero timer fires only from the event loop, so it would stay silent if the window's thread
  // were the one waiting.
  QTimer::singleShot(0, [&] { fired = true; });
  EXPECT_TRUE(wait_until([&] { return fired; }));
  // Refused with a single information box and no question, so the count goes from 1 to 2 at once,
  // with no wait.
  g.configureFirewall();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].kind, BoxKind::information);
  EXPECT_EQ(boxes[1].text,
            "The firewall is being configured. Its answer comes in a moment, then run this again if need be.");
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return boxes.size() == 3; }));
  EXPECT_TRUE(boxes[2].text.startsWith("Firewall rule 'Kestrova3 Bridge' has been configured")) << boxes[2].text.toStdString();
  // Free again once answered.
  g.configureFirewall();
  // The full count is question, refusal, result, then question and result of the new run. Box 3
  // being a question shows that the run was accepted, not refused again.
  ASSERT_TRUE(wait_until([&] { return boxes.size() == 5; }));
  EXPECT_EQ(boxes[3].kind, BoxKind::question);
}

TEST_F(GuiWindows, FirewallItemOnlyWhereTheWindowsShellIs) {
  ExpeditionServerGUI& g = make();
  QStringList items;
  // A submenu appears among the actions through its own menu action, so "Tools" is found in the
  // same way as the items inside it.
  for (QAction* a : g.mainWindow()->findChildren<QAction*>()) items << a->text();
  EXPECT_EQ(items.contains("Configure Windows Firewall..."), platform::elevated_shell_available()) << items.join(", ").toStdString();
  EXPECT_EQ(items.contains("Tools"), platform::elevated_shell_available());
  // Present on every platform. It shows that the search does find menu entries, so the absence of
  // the firewall item means something.
  EXPECT_TRUE(items.contains("Settings"));
}

TEST_F(GuiWindows, FirewallWithoutTheWindowsShell) {
#ifdef _WIN32
  GTEST_SKIP() << "the real shell would ask for administrator rights";
#else
  // Removes the fixture's shell hook so that the platform's own code answers. The message box hook
  // stays, says yes to the question, and records the error that follows as the second box.
  platform::set_shell_execute_hook({});
  ExpeditionServerGUI& g = make();
  g.configureFirewall();
  ASSERT_TRUE(wait_until([&] { return boxes.size() == 2; }));
  EXPECT_EQ(boxes[1].kind, BoxKind::error);
  EXPECT_EQ(boxes[1].text,
            "Error configuring firewall: ShellExecuteExW is not available on this platform\n\n"
            "Please configure the firewall manually.");
#endif
}

}  // namespace
}  // namespace kv3::gui
