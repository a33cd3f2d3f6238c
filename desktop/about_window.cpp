/*
 * Builds a fixed-size, application-modal dialog from stacked labels and a button row, then places
 * it over its main window. The constructor does all the building but leaves the window hidden;
 * open() computes the place from the main window's current geometry and shows it. The placing and
 * the logo scaling are static functions that touch no window, so they can be called without one.
 * Closing deletes the object, so a caller must not keep using its pointer afterwards.
 */
#include "desktop/about_window.hpp"

#include <algorithm>

#include <QDate>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "kv3_bridge/version.hpp"

namespace kv3::gui {
namespace {

constexpr int kLogoStep = 4;      // the logo keeps every fourth pixel across and down
constexpr int kButtonInset = 4;   // border, padding and focus ring around a plain button's text
// Raised: light edges top and left, shadow bottom and right (sunken while pressed).
constexpr const char* kAboutButtonStyle =
    "QPushButton { background-color: #f8f9fa; color: #495057; border-style: solid; border-width: 2px;"
    " border-color: #ffffff #8d9399 #8d9399 #ffffff; }"
    "QPushButton:pressed { border-color: #8d9399 #ffffff #ffffff #8d9399; }";

// Returned without a parent: adding it to the window's layout hands ownership to the window. The
// alignment set here centres the lines of a multi-line text against each other, while the one
// given to addWidget centres the label itself.
QLabel* aboutLabel(const QString& text, const QFont& font, const char* colour) {
  auto* label = new QLabel(text);
  label->setFont(font);
  label->setAlignment(Qt::AlignHCenter);
  label->setStyleSheet(QString("color: %1;").arg(colour));
  return label;
}

// Tk-sized: 12 average characters wide, 2 lines high.
QPushButton* aboutButton(const QString& text, bool bold) {
  auto* button = new QPushButton(text);
  QFont font("Arial", 10);
  font.setBold(bold);
  button->setFont(font);
  button->setStyleSheet(kAboutButtonStyle);
  const QFontMetrics fm(font);
  // Measured with the button's own font, so the bold button may come out wider. With a digit 7
  // pixels wide and a line spacing of 16, the size is 7 * 12 + 8 = 92 by 16 * 2 + 8 = 40.
  button->setFixedSize(fm.horizontalAdvance(QLatin1Char('0')) * 12 + 2 * kButtonInset,
                       fm.lineSpacing() * 2 + 2 * kButtonInset);
  return button;
}

}  // namespace

// Without an available area the centred place is returned as it is. A main window at (100, 100) of
// 800 x 600 puts a 450 x 480 window at (275, 160).
QPoint AboutWindow::position(QRect mainGeometry, QSize aboutSize, std::optional<QRect> available) {
  // Sizes are never negative, so / rounds down.
  int x = mainGeometry.x() + mainGeometry.width() / 2 - aboutSize.width() / 2;
  int y = mainGeometry.y() + mainGeometry.height() / 2 - aboutSize.height() / 2;
  // A main window near or past a screen edge must not take the buttons off it.
  if (available) {
    // The far edge is applied first and the near edge last, so the near edge wins when the window
    // is larger than the screen: 480 high on 400 available from 0 gives -80, then 0. std::clamp
    // would be undefined there, its upper bound being below the lower.
    x = std::max(std::min(x, available->x() + available->width() - aboutSize.width()), available->x());
    y = std::max(std::min(y, available->y() + available->height() - aboutSize.height()), available->y());
  }
  return {x, y};
}

QImage AboutWindow::logo(const QImage& photo) {
  if (photo.isNull()) return {};
  const QImage source = photo.convertToFormat(QImage::Format_ARGB32);
  // Rounded up so that a remainder still gets a pixel: 510 gives 128, and the last sample, 127 * 4
  // = 508, is still inside the photo.
  QImage logo((source.width() + kLogoStep - 1) / kLogoStep, (source.height() + kLogoStep - 1) / kLogoStep,
              QImage::Format_ARGB32);
  // Covers a failed conversion or allocation; the constructor then shows the boat sign.
  if (source.isNull() || logo.isNull()) return {};
  for (int y = 0; y < logo.height(); ++y)
    for (int x = 0; x < logo.width(); ++x) logo.setPixel(x, y, source.pixel(x * kLogoStep, y * kLogoStep));
  return logo;
}

AboutWindow::AboutWindow(QWidget* mainWindow, const QImage& photo, const std::optional<QString>& icon)
    : QWidget(mainWindow, Qt::Dialog), _mainWindow(mainWindow) {
  // A child of the main window, which makes it transient for it; modal for the whole application.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("About Kestrova3 Bridge");
  setFixedSize(450, 480);
  // The palette changes one colour role, whereas a style sheet set on the window would also
  // cascade into its labels and buttons.
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
  setAutoFillBackground(true);
  if (icon) setWindowIcon(QIcon(*icon));
  setWindowModality(Qt::ApplicationModal);

  // Constructed on this window, the layout makes the widgets added to it children of the window,
  // which deletes them with itself.
  auto* content = new QVBoxLayout(this);
  content->setContentsMargins(20, 15, 20, 15);
  content->setSpacing(0);

  const QImage small = logo(photo);
  QLabel* logoLabel = nullptr;
  if (!small.isNull()) {
    logoLabel = new QLabel;
    logoLabel->setPixmap(QPixmap::fromImage(small));
    logoLabel->setAlignment(Qt::AlignHCenter);
  } else {
    logoLabel = aboutLabel("\u26f5", QFont("Arial", 48), "#1e5a8a");
  }
  content->addWidget(logoLabel, 0, Qt::AlignHCenter);
  content->addSpacing(15);

  content->addWidget(aboutLabel(QString("Kestrova3 Bridge v%1").arg(kProgramVersion), QFont("Arial", 16, QFont::Bold),
                                "#333333"),
                     0, Qt::AlignHCenter);
  content->addSpacing(15);

  QLabel* description = aboutLabel("Bridges Expedition TCP data to the Kestrova2 and 3 app on Apple Watches.",
                                   QFont("Arial", 11), "#666666");
  description->setWordWrap(true);
  // Fixes where the text wraps; 380 fits into the 410 that the side margins leave of 450.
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
  content->addWidget(aboutLabel(QString("\u00a9 %1 Orlenby.\nAll rights reserved.\n\n"
                                        "This software is free to use.\n"
                                        "By using this software, you agree to the\n"
                                        "terms of the EULA.")
                                    .arg(year),
                                QFont("Arial", 10), "#666666"),
                     0, Qt::AlignHCenter);
  content->addSpacing(12);
  // What the program carries of others', with its licence.
  content->addWidget(aboutLabel("Watch view charts: dygraphs 2.2, MIT licence,\n"
                                "\u00a9 Dan Vanderkam and the dygraphs authors.",
                                QFont("Arial", 9), "#666666"),
                     0, Qt::AlignHCenter);
  content->addSpacing(12);
  // Takes up the spare height, which keeps the buttons at the bottom margin.
  content->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  QPushButton* eula = aboutButton("EULA", false);
  QPushButton* close = aboutButton("Close", true);
  buttons->addWidget(eula);
  // The 10 pixels are the least gap; the stretch after them pushes Close to the right edge.
  buttons->addSpacing(10);
  buttons->addStretch(1);
  buttons->addWidget(close);
  content->addLayout(buttons);

  // Signal to signal: opening the agreement is left to whoever connects to eulaRequested.
  connect(eula, &QPushButton::clicked, this, &AboutWindow::eulaRequested);
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  // A plain QWidget, unlike QDialog, does not close on Escape by itself.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
}

void AboutWindow::open() {
  ensurePolished();
  // With no screen at all the pointer stays null, and position() centres without limits.
  QScreen* screen = _mainWindow->screen() ? _mainWindow->screen() : QGuiApplication::primaryScreen();
  move(position(QRect(_mainWindow->pos(), _mainWindow->size()), size(),
                screen ? std::optional<QRect>(screen->availableGeometry()) : std::nullopt));
  show();
  activateWindow();
  // The window itself takes the focus, so neither button starts out with it.
  setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace kv3::gui
