/*
 * Shows a fixed text in a window of its own and loads such a text from a resource file. The two
 * halves meet only through a string: the reader returns cleaned text or nothing, and the window
 * takes whatever content it is given. By the time the reader returns nothing, the user has already
 * seen an error box, so a caller needs no message of its own.
 */
#include "desktop/text_window.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include "desktop/message_boxes.hpp"
#include "desktop/widgets.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/file_io.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3::gui {
namespace {

// read_file only says that it failed; this says why, as the file system reports it.
QString readFailure(const std::filesystem::path& path) {
  // Folders are tested first because some platforms let a folder be opened like a file and fail
  // only on the read, which would give a less helpful reason.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return QString("'%1' is a folder, not a file").arg(pathText(path));
  // A successful call does not reset errno, so it is cleared here; a value found after the open
  // then belongs to the open.
  errno = 0;
  const std::ifstream in(path, std::ios::binary);
  const int error = errno;
  // If the file opens now, the earlier failure came from the reading.
  const QString reason = in ? QString("read error")
                            : error != 0 ? QString::fromStdString(std::generic_category().message(error))
                                         : QString("cannot be opened");
  return QString("%1: '%2'").arg(reason, pathText(path));
}

}  // namespace

TextWindow::TextWindow(const QString& title, const QString& content, const std::optional<QString>& icon) {
  setUpTopLevel(this, title, QSize(600, 500), QSize(400, 300), icon);
  // Closing deletes the object, so it must be created with new, and a pointer kept to it dangles
  // after the close.
  setAttribute(Qt::WA_DeleteOnClose);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(10);

  QPlainTextEdit* text = monospaceTextArea(10);
  text->document()->setDocumentMargin(10);
  text->setPlainText(content);
  text->setReadOnly(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(text, 1);

  auto* close = new QPushButton("Close");
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  layout->addWidget(close, 0, Qt::AlignHCenter);
}

std::optional<QString> readTextResource(QWidget* owner, const char* filename, const char* label) {
  const std::filesystem::path path = get_resource_path(filename);
  std::error_code ec;
  QString failure;
  // exists() returns false both for a missing file and for a failed check; only ec tells them
  // apart, for instance when a parent folder may not be entered.
  if (!std::filesystem::exists(path, ec)) {
    if (!ec) {
      showMessage(BoxKind::error, owner, "Error", QString("%1 file not found.").arg(filename));
      return std::nullopt;
    }
    failure = QString("%1: '%2'").arg(QString::fromStdString(ec.message()), pathText(path));
  }
  std::optional<std::string> bytes;
  if (failure.isEmpty()) {
    bytes = read_file(path);
    if (!bytes)
      failure = readFailure(path);
    else if (!is_valid_utf8(*bytes))
      failure = QString("'%1' is not valid UTF-8 text").arg(pathText(path));
  }
  // Each path that leaves bytes empty has filled failure, so bytes can be dereferenced after this
  // return.
  if (!failure.isEmpty()) {
    showMessage(BoxKind::error, owner, "Error", QString("Could not read %1 file: %2").arg(label, failure));
    return std::nullopt;
  }
  QString text = QString::fromUtf8(bytes->data(), static_cast<qsizetype>(bytes->size()));
  // The mark is three bytes in UTF-8 but a single QChar once decoded, so one character is removed.
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);  // editors on Windows like to add one
  text.replace("\r\n", "\n");
  return text;
}

}  // namespace kv3::gui
