// A top-level window that asks its owner before it closes: the close box
// runs a handler instead of closing by itself.
#pragma once

#include <functional>
#include <optional>

#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QStringList>
#include <QIcon>
#include <QPlainTextEdit>
#include <QSize>
#include <QString>
#include <QWidget>

namespace kv3::gui {

class Window : public QWidget {
 public:
  explicit Window(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Window) : QWidget(parent, flags) {}
  std::function<void()> on_close;  // runs on the close box; it destroys the window itself

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (on_close) {
      event->ignore();
      on_close();
    } else {
      event->accept();
    }
  }
};

// A window of its own, neither transient nor modal: without a Qt parent, since
// Qt makes a parented window transient for its parent. The caller sees to its end.
inline Window* new_top_level(const QString& title, QSize size, QSize minimum, const std::optional<QString>& icon) {
  auto* window = new Window;
  window->setWindowTitle(title);
  window->resize(size);
  window->setMinimumSize(minimum);
  if (icon) window->setWindowIcon(QIcon(*icon));
  return window;
}

// Whether a font really draws every character equally wide: fontconfig does
// not flag every such font as fixed-pitch, and some platforms offer a
// proportional one as their fixed font.
inline bool draws_monospace(const QFont& font) {
  const QFontMetricsF fm(font);
  return fm.horizontalAdvance(QLatin1Char('i')) == fm.horizontalAdvance(QLatin1Char('W'));
}

// Consolas where the system has it, else the platform's fixed-width font,
// else the first installed font that draws monospace. Asking for a missing
// family lets the font matcher pick any substitute, often a proportional one.
inline QFont monospace_font(int point_size) {
  static const QString family = [] {
    const QFont consolas("Consolas");
    if (QFontInfo(consolas).family().compare("Consolas", Qt::CaseInsensitive) == 0) return QString("Consolas");
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (draws_monospace(fixed)) return QFontInfo(fixed).family();
    const QStringList families = QFontDatabase::families();
    for (const bool flagged : {true, false})
      for (const QString& f : families)
        if (QFontDatabase::isFixedPitch(f) == flagged && draws_monospace(QFont(f))) return f;
    return QFontInfo(fixed).family();  // nothing better installed
  }();
  QFont font(family, point_size);
  font.setStyleHint(QFont::Monospace);
  return font;
}

// A text area in monospace_font that wraps at words, and inside a word wider
// than the area.
inline QPlainTextEdit* monospace_text_area(int point_size) {
  auto* text = new QPlainTextEdit;
  text->setFont(monospace_font(point_size));
  text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return text;
}

}  // namespace kv3::gui
