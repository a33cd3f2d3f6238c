// Message boxes and the file dialog through one seam, so tests can answer them.
#pragma once

#include <functional>

#include <QString>

class QWidget;

namespace kv3::gui {

enum class BoxKind { information, warning, error, question };

// Shows a box owned by `owner` and waits for it; true when a question was
// answered Yes (and for the other kinds once dismissed).
bool showMessage(BoxKind kind, QWidget* owner, const QString& title, const QString& text);

// Tests replace the dialogs: the hook receives each box and gives the answer.
using MessageBoxHook = std::function<bool(BoxKind kind, QWidget* owner, const QString& title, const QString& text)>;
void setMessageBoxHook(MessageBoxHook hook);

// Asks for a file to open, starting in `folder`; empty when cancelled.
QString chooseFile(QWidget* owner, const QString& title, const QString& folder);
// Tests replace the dialog: the hook gives the file chosen.
using FileDialogHook = std::function<QString(QWidget* owner, const QString& title, const QString& folder)>;
void setFileDialogHook(FileDialogHook hook);

}  // namespace kv3::gui
