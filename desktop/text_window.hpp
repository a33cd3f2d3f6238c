// The read-only text window that shows Help.txt and EULA.txt, and the
// reading of such a resource text.
#pragma once

#include <optional>

#include <QString>
#include <QWidget>

namespace kv3::gui {

class TextWindow : public QWidget {
 public:
  // A window of its own, neither transient nor modal; it is deleted when closed.
  TextWindow(const QString& title, const QString& content, const std::optional<QString>& icon);
};

// A resource text with LF line ends and no byte-order mark; absent after
// an error box owned by owner that says why it could not be read.
std::optional<QString> readTextResource(QWidget* owner, const char* filename, const char* label);

}  // namespace kv3::gui
