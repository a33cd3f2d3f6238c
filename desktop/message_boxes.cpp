/*
 * Puts message boxes and the open-file dialog behind two functions that first try a replaceable
 * hook kept in this unit and call Qt only when none is set.
 */
#include "desktop/message_boxes.hpp"

#include <QFileDialog>
#include <QMessageBox>

namespace kv3::gui {
namespace {
MessageBoxHook g_hook;
FileDialogHook g_file_hook;
}  // namespace

// An empty std::function tests false, so passing an empty hook brings the real dialog back.
void setMessageBoxHook(MessageBoxHook hook) { g_hook = std::move(hook); }
void setFileDialogHook(FileDialogHook hook) { g_file_hook = std::move(hook); }

QString chooseFile(QWidget* owner, const QString& title, const QString& folder) {
  if (g_file_hook) return g_file_hook(owner, title, folder);
  return QFileDialog::getOpenFileName(owner, title, folder);
}

bool showMessage(BoxKind kind, QWidget* owner, const QString& title, const QString& text) {
  if (g_hook) return g_hook(kind, owner, title, text);
  switch (kind) {
    case BoxKind::information:
      QMessageBox::information(owner, title, text);
      return true;
    case BoxKind::warning:
      QMessageBox::warning(owner, title, text);
      return true;
    case BoxKind::error:
      QMessageBox::critical(owner, title, text);
      return true;
    case BoxKind::question:
      return QMessageBox::question(owner, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  }
  // Reached only by a value outside the four kinds, which counts as not confirmed.
  return false;
}

}  // namespace kv3::gui
