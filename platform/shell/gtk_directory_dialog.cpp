/*
 * Shows a native folder chooser on the GTK main thread and hands the chosen path back to a caller
 * on any thread. openDirectoryDialog registers a PendingDialog in dialogs_ and has
 * showDirectoryDialog run on the main thread. It then blocks on the PendingDialog until
 * answerDialog stores an answer. That answer comes from onDialogResponse, or from abandonDialogs
 * when the window ends. Only the first answer is kept.
 */
#include "platform/shell/gtk_shell.h"

#include <condition_variable>
#include <optional>

struct GtkShell::PendingDialog {
  std::mutex mu;
  std::condition_variable answered;
  std::optional<Result<std::string>> answer;  // guarded by mu
  GtkFileChooserNative* dialog = nullptr;     // main thread only
};

// What a dialog's response signal needs: the shell, if it still exists, and whom to answer.
struct GtkShell::DialogResponse {
  std::weak_ptr<GtkShell> shell;
  std::shared_ptr<PendingDialog> pending;
};

// Returns the chosen folder, an empty text when the player cancels, or an error.
Result<std::string> GtkShell::openDirectoryDialog(const std::string& title) {
  auto pending = std::make_shared<PendingDialog>();
  {
    std::lock_guard lock(dialogsMu_);
    if (ended_) return fail("the directory dialog cannot be shown: the window is closed");
    dialogs_.push_back(pending);
  }
  if (onMainThread()) {
    showDirectoryDialog(pending, title);
    // On the main thread, a blocking wait would stop the loop that delivers the dialog's response.
    // So the loop is run by hand until an answer appears, and the wait below then returns at once.
    while (true) {
      {
        std::lock_guard lock(pending->mu);
        if (pending->answer) break;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  } else {
    onMain([this, pending, title] { showDirectoryDialog(pending, title); });
  }
  std::unique_lock lock(pending->mu);
  pending->answered.wait(lock, [&] { return pending->answer.has_value(); });
  return *pending->answer;
}

void GtkShell::showDirectoryDialog(const std::shared_ptr<PendingDialog>& pending, const std::string& title) {
  // Answering with an error here wakes the waiting caller instead of leaving it blocked for a
  // dialog that was never shown.
  if (!window_ || closing_) {
    answerDialog(pending, fail("the directory dialog cannot be shown: the window is closed"));
    return;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_),
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  pending->dialog = dialog;
  // The DialogResponse is deleted by the destroy notifier when the handler is disconnected, not
  // after each response.
  g_signal_connect_data(dialog, "response", G_CALLBACK(onDialogResponse), new DialogResponse{weak_from_this(), pending},
                        [](gpointer data, GClosure*) { delete static_cast<DialogResponse*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::onDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  const auto* context = static_cast<DialogResponse*>(data);
  const auto shell = context->shell.lock();
  // The weak pointer lets a response that arrives after the shell is destroyed be dropped.
  if (!shell) return;
  Result<std::string> answer = std::string();  // cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    answer = folder ? Result<std::string>(std::string(folder)) : fail("the chosen folder is not on this computer");
    g_free(folder);
  }
  shell->answerDialog(context->pending, std::move(answer));
}

void GtkShell::answerDialog(const std::shared_ptr<PendingDialog>& pending, Result<std::string> answer) {
  // Clearing the pointer first ensures hiding and releasing happen only once, even if the dialog
  // is answered twice.
  if (GtkFileChooserNative* dialog = std::exchange(pending->dialog, nullptr)) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    onMain([dialog] { g_object_unref(dialog); });  // once the response signal has returned
  }
  {
    std::lock_guard lock(dialogsMu_);
    std::erase(dialogs_, pending);
  }
  {
    std::lock_guard lock(pending->mu);
    // A later answer, such as one from abandonDialogs after a response, is dropped.
    if (pending->answer) return;
    pending->answer = std::move(answer);
  }
  pending->answered.notify_all();
}

void GtkShell::abandonDialogs() {
  std::vector<std::shared_ptr<PendingDialog>> open;
  {
    std::lock_guard lock(dialogsMu_);
    ended_ = true;
    // The list is copied under the lock because answerDialog takes dialogsMu_ itself and erases
    // from dialogs_. Setting ended_ makes later openDirectoryDialog calls fail at once.
    open = dialogs_;
  }
  for (const auto& pending : open) answerDialog(pending, fail("the directory dialog was closed with the window"));
}
