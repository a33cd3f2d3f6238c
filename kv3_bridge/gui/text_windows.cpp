// The Help menu's windows: the read-only text window that shows Help.txt and
// EULA.txt, and the About window.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <QDate>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTextDocument>
#include <QVBoxLayout>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/file_io.hpp"
#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"
#include "kv3_bridge/text.hpp"
#include "kv3_bridge/version.hpp"

namespace kv3::gui {
namespace {

// Text travels one way here: read_text_resource loads and decodes a resource, or shows an error
// box and returns nothing, and then no window is built. _make_text_window returns its window
// unshown, so a caller can still set its modality before showing it. The About window is put
// together in one pass, with about_logo and about_position working only from their arguments. Each
// window deletes itself when closed.
constexpr int kLogoStep = 4;      // the logo keeps every fourth pixel across and down
constexpr int kButtonInset = 4;   // border, padding and focus ring around a plain button's text
// Raised: light edges top and left, shadow bottom and right (sunken while pressed).
constexpr const char* kAboutButtonStyle =
    "QPushButton { background-color: #f8f9fa; color: #495057; border-style: solid; border-width: 2px;"
    " border-color: #ffffff #8d9399 #8d9399 #ffffff; }"
    "QPushButton:pressed { border-color: #8d9399 #ffffff #ffffff #8d9399; }";

// Goes through UTF-8 because the narrow string() of a path uses the system code page on Windows,
// which cannot hold every file name.
QString path_text(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), static_cast<qsizetype>(utf8.size()));
}

// read_file only says that it failed; this says why, as the file system reports it.
QString read_failure(const std::filesystem::path& path) {
  // The error_code overload does not throw; if the check itself fails it yields false and the open
  // below supplies the reason. Folders are tested first because on some systems opening one for
  // reading succeeds.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return QString("'%1' is a folder, not a file").arg(path_text(path));
  // A successful call need not reset errno, so an old value left here could be reported as the
  // reason for this failure.
  errno = 0;
  const std::ifstream in(path, std::ios::binary);
  // Copied at once, before a later call can overwrite errno.
  const int error = errno;
  // If the file opens now, the earlier failure is put down to reading. If it does not, errno gives
  // the reason, with a general phrase for when it was left at 0.
  const QString reason = in ? QString("read error")
                            : error != 0 ? QString::fromStdString(std::generic_category().message(error))
                                         : QString("cannot be opened");
  return QString("%1: '%2'").arg(reason, path_text(path));
}

// A resource text for a text window, with LF line ends; absent after its error box.
std::optional<QString> read_text_resource(QWidget* owner, const char* filename, const char* label) {
  const std::filesystem::path path = get_resource_path(filename);
  std::error_code ec;
  QString failure;
  // exists() returns false both for a missing file and when it cannot tell; ec is set only in the
  // second case, such as a parent folder that may not be searched.
  if (!std::filesystem::exists(path, ec)) {
    if (!ec) {
      show_message(BoxKind::error, owner, "Error", QString("%1 file not found.").arg(filename));
      return std::nullopt;
    }
    failure = QString("%1: '%2'").arg(QString::fromStdString(ec.message()), path_text(path));
  }
  // An empty failure is the sign of success: past the check below, bytes is sure to hold valid
  // UTF-8, so it is dereferenced without another test.
  std::optional<std::string> bytes;
  if (failure.isEmpty()) {
    bytes = read_file(path);
    if (!bytes)
      failure = read_failure(path);
    else if (!is_valid_utf8(*bytes))
      failure = QString("'%1' is not valid UTF-8 text").arg(path_text(path));
  }
  if (!failure.isEmpty()) {
    show_message(BoxKind::error, owner, "Error", QString("Could not read %1 file: %2").arg(label, failure));
    return std::nullopt;
  }
  QString text = QString::fromUtf8(bytes->data(), static_cast<qsizetype>(bytes->size()));
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);  // editors on Windows like to add one
  text.replace("\r\n", "\n");
  return text;
}

// The label has no parent yet; the layout it is added to hands it to the window. The alignment
// centres the lines of text inside the label, while callers centre the label itself in the layout.
QLabel* about_label(const QString& text, const QFont& font, const char* colour) {
  auto* label = new QLabel(text);
  label->setFont(font);
  label->setAlignment(Qt::AlignHCenter);
  label->setStyleSheet(QString("color: %1;").arg(colour));
  return label;
}

// Tk-sized: 12 average characters wide, 2 lines high.
QPushButton* about_button(const QString& text, bool bold) {
  auto* button = new QPushButton(text);
  QFont font("Arial", 10);
  font.setBold(bold);
  button->setFont(font);
  button->setStyleSheet(kAboutButtonStyle);
  const QFontMetrics fm(font);
  button->setFixedSize(fm.horizontalAdvance(QLatin1Char('0')) * 12 + 2 * kButtonInset,
                       fm.lineSpacing() * 2 + 2 * kButtonInset);
  return button;
}

}  // namespace

Window* ExpeditionServerGUI::_make_text_window(const QString& title, const QString& content) {
  // It goes when closed, or when the main window goes.
  Window* window = new_top_level(title, QSize(600, 500), QSize(400, 300), _icon_path);
  window->setAttribute(Qt::WA_DeleteOnClose);
  // new_top_level gives the window no Qt parent, so it would outlive root without this. Naming
  // window as the context drops the connection if the window is closed first; otherwise the lambda
  // would delete it twice.
  QObject::connect(root, &QObject::destroyed, window, [window] { delete window; });

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(10);

  QPlainTextEdit* text = monospace_text_area(10);
  text->document()->setDocumentMargin(10);
  text->setPlainText(content);
  text->setReadOnly(true);
  // Must come after setReadOnly, which sets the interaction flags itself and would undo the
  // keyboard selection.
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(text, 1);

  auto* close = new QPushButton("Close");
  // No on_close handler is set on this window, so closeEvent accepts and WA_DeleteOnClose then
  // frees it.
  QObject::connect(close, &QPushButton::clicked, window, &QWidget::close);
  layout->addWidget(close, 0, Qt::AlignHCenter);
  return window;
}

void ExpeditionServerGUI::_show_text_window(const QString& title, const QString& content) {
  _make_text_window(title, content)->show();
}

void ExpeditionServerGUI::_open_help_file() {
  if (std::optional<QString> text = read_text_resource(root, "Help.txt", "Help")) {
    // The folder this program really uses here, not the usual one on Windows.
    text->replace(kHelpDataDirectory, QDir::toNativeSeparators(path_text(get_config_dir())));
    _show_text_window("Help", *text);
  }
}

// Null means the error box has already been shown, so callers only have to skip showing the
// window. The menu shows it as it is; the About window makes it modal first.
Window* ExpeditionServerGUI::_make_eula_window() {
  const std::optional<QString> text = read_text_resource(root, "EULA.txt", "EULA");
  return text ? _make_text_window("End User License Agreement", *text) : nullptr;
}

void ExpeditionServerGUI::_open_eula_file() {
  if (Window* window = _make_eula_window()) window->show();
}

// Centres the About window over the main one: for a main window at (100, 100) sized 800 x 600 and
// an About window of 450 x 480, x = 100 + 400 - 225 = 275 and y = 100 + 300 - 240 = 160. Without a
// screen area the result is not limited.
QPoint ExpeditionServerGUI::about_position(QRect main_geometry, QSize about_size, std::optional<QRect> available) {
  // Sizes are never negative, so / rounds down.
  int x = main_geometry.x() + main_geometry.width() / 2 - about_size.width() / 2;
  int y = main_geometry.y() + main_geometry.height() / 2 - about_size.height() / 2;
  // A main window near or past a screen edge must not take the buttons off it.
  if (available) {
    // On a screen 1920 wide starting at 0, an x of 1975 becomes 1920 - 450 = 1470. The max comes
    // last so that the left and top edges win when the screen is smaller than the window;
    // std::clamp would be undefined there, its lower bound exceeding the upper.
    x = std::max(std::min(x, available->x() + available->width() - about_size.width()), available->x());
    y = std::max(std::min(y, available->y() + available->height() - about_size.height()), available->y());
  }
  return {x, y};
}

QImage ExpeditionServerGUI::about_logo(const QImage& photo) {
  if (photo.isNull()) return {};
  const QImage source = photo.convertToFormat(QImage::Format_ARGB32);
  // Rounds up, so a partial last step still gives a pixel: a width of 250 gives 253 / 4 = 63
  // columns, and the last one reads source column 62 * 4 = 248, still inside.
  QImage logo((source.width() + kLogoStep - 1) / kLogoStep, (source.height() + kLogoStep - 1) / kLogoStep,
              QImage::Format_ARGB32);
  // A conversion or allocation that fails leaves a null image; returning null makes the caller
  // fall back to its text symbol.
  if (source.isNull() || logo.isNull()) return {};
  for (int y = 0; y < logo.height(); ++y)
    for (int x = 0; x < logo.width(); ++x) logo.setPixel(x, y, source.pixel(x * kLogoStep, y * kLogoStep));
  return logo;
}

void ExpeditionServerGUI::_show_about() {
  // A child of the main window, which makes it transient for it; modal for the whole application.
  auto* about = new Window(root, Qt::Dialog);
  about->setAttribute(Qt::WA_DeleteOnClose);
  about->setWindowTitle("About Kestrova3 Bridge");
  about->setFixedSize(450, 480);
  // The label colours are fixed, so the background has to be fixed too; a dark system theme would
  // otherwise put dark text on a dark ground.
  QPalette palette = about->palette();
  palette.setColor(QPalette::Window, Qt::white);
  about->setPalette(palette);
  about->setAutoFillBackground(true);
  if (_icon_path) about->setWindowIcon(QIcon(*_icon_path));
  // Has to be set before show(): Qt does not apply a modality change to a window already visible.
  about->setWindowModality(Qt::ApplicationModal);

  auto* content = new QVBoxLayout(about);
  content->setContentsMargins(20, 15, 20, 15);
  content->setSpacing(0);

  const QImage logo = icon_photo ? about_logo(icon_photo->toImage()) : QImage();
  QLabel* logo_label = nullptr;
  if (!logo.isNull()) {
    logo_label = new QLabel;
    logo_label->setPixmap(QPixmap::fromImage(logo));
    logo_label->setAlignment(Qt::AlignHCenter);
  } else {
    logo_label = about_label("\u26f5", QFont("Arial", 48), "#1e5a8a");
  }
  content->addWidget(logo_label, 0, Qt::AlignHCenter);
  content->addSpacing(15);

  content->addWidget(about_label(QString("Kestrova3 Bridge v%1").arg(kProgramVersion), QFont("Arial", 16, QFont::Bold),
                                 "#333333"),
                     0, Qt::AlignHCenter);
  content->addSpacing(15);

  QLabel* description = about_label("Bridges Expedition TCP data to the Kestrova2 and 3 app on Apple Watches.",
                                     QFont("Arial", 11), "#666666");
  description->setWordWrap(true);
  // Fits in the 450 - 2 * 20 = 410 pixels between the margins, and gives word wrap a definite
  // width to work out the height from.
  description->setFixedWidth(380);
  content->addWidget(description, 0, Qt::AlignHCenter);
  content->addSpacing(15);

  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::NoFrame);
  separator->setFixedHeight(1);
  separator->setStyleSheet("background-color: #cccccc;");
  content->addWidget(separator);
  content->addSpacing(15);

  const int year = QDate::currentDate().year();
  content->addWidget(about_label(QString("\u00a9 %1 Orlenby.\nAll rights reserved.\n\n"
                                         "This software is free to use.\n"
                                         "By using this software, you agree to the\n"
                                         "terms of the EULA.")
                                     .arg(year),
                                 QFont("Arial", 10), "#666666"),
                     0, Qt::AlignHCenter);
  content->addSpacing(30);
  // Takes up the height left over in the fixed-size window, which keeps the buttons at the bottom.
  content->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  QPushButton* eula = about_button("EULA", false);
  QPushButton* close = about_button("Close", true);
  buttons->addWidget(eula);
  buttons->addSpacing(10);
  buttons->addStretch(1);
  buttons->addWidget(close);
  content->addLayout(buttons);

  // The agreement opened from here takes the grab over while it is open, so it
  // can be scrolled; the About window gets it back when the agreement closes.
  QObject::connect(eula, &QPushButton::clicked, about, [this] {
    if (Window* window = _make_eula_window()) {
      window->setWindowModality(Qt::ApplicationModal);
      window->show();
    }
  });
  QObject::connect(close, &QPushButton::clicked, about, &QWidget::close);
  // Window is a plain QWidget, without the Escape handling a QDialog has.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), about);
  escape->setContext(Qt::WindowShortcut);
  QObject::connect(escape, &QShortcut::activated, about, &QWidget::close);

  about->ensurePolished();
  QScreen* screen = root->screen() ? root->screen() : QGuiApplication::primaryScreen();
  // about->size() is already right before the first show, because setFixedSize has applied it.
  about->move(about_position(QRect(root->pos(), root->size()), about->size(),
                             screen ? std::optional<QRect>(screen->availableGeometry()) : std::nullopt));
  about->show();
  about->activateWindow();
  about->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace kv3::gui
