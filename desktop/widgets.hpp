// Small pieces the windows share: top-level window set-up, the monospace
// font and the text area the consoles and text windows are made of.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QIcon>
#include <QPlainTextEdit>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace kv3::gui {

// Title, size, least size and icon of a top-level window.
inline void setUpTopLevel(QWidget* window, const QString& title, QSize size, QSize minimum,
                          const std::optional<QString>& icon) {
  window->setWindowTitle(title);
  window->resize(size);
  window->setMinimumSize(minimum);
  if (icon) window->setWindowIcon(QIcon(*icon));
}

// A window asked for again: shown, raised and given the input.
inline void bringToFront(QWidget* window, bool focus) {
  window->show();
  window->raise();
  window->activateWindow();
  if (focus) window->setFocus(Qt::OtherFocusReason);
}

// Whether a font really draws every character equally wide: fontconfig does
// not flag every such font as fixed-pitch, and some platforms offer a
// proportional one as their fixed font.
inline bool drawsMonospace(const QFont& font) {
  const QFontMetricsF fm(font);
  return fm.horizontalAdvance(QLatin1Char('i')) == fm.horizontalAdvance(QLatin1Char('W'));
}

// Consolas where the system has it, else the platform's fixed-width font,
// else the first installed font that draws monospace. Asking for a missing
// family lets the font matcher pick any substitute, often a proportional one.
inline QFont monospaceFont(int pointSize) {
  static const QString family = [] {
    const QFont consolas("Consolas");
    if (QFontInfo(consolas).family().compare("Consolas", Qt::CaseInsensitive) == 0) return QString("Consolas");
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (drawsMonospace(fixed)) return QFontInfo(fixed).family();
    const QStringList families = QFontDatabase::families();
    for (const bool flagged : {true, false})
      for (const QString& f : families)
        if (QFontDatabase::isFixedPitch(f) == flagged && drawsMonospace(QFont(f))) return f;
    return QFontInfo(fixed).family();  // nothing better installed
  }();
  QFont font(family, pointSize);
  font.setStyleHint(QFont::Monospace);
  return font;
}

// A text area in monospaceFont that wraps at words, and inside a word wider
// than the area.
inline QPlainTextEdit* monospaceTextArea(int pointSize) {
  auto* text = new QPlainTextEdit;
  text->setFont(monospaceFont(pointSize));
  text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return text;
}

inline QString fromUtf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

inline QString pathText(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), static_cast<qsizetype>(utf8.size()));
}

}  // namespace kv3::gui
