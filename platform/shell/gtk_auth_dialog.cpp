#include "platform/shell/gtk_shell.h"

#include <fmt/format.h>

namespace {

constexpr const char* kAuthDialogTitle = "登录网站";

// What the dialog's response needs: the request it answers and the two fields.
struct AuthDialog {
  WebKitAuthenticationRequest* request;
  GtkWidget* user;
  GtkWidget* password;
  gulong cancelledHandler = 0;
};

void finishAuthDialog(GtkDialog* dialog, AuthDialog* state) {
  g_signal_handler_disconnect(state->request, state->cancelledHandler);
  g_object_unref(state->request);
  delete state;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void onAuthResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<AuthDialog*>(data);
  if (response == GTK_RESPONSE_OK) {
    WebKitCredential* credential = webkit_credential_new(gtk_entry_get_text(GTK_ENTRY(state->user)),
                                                         gtk_entry_get_text(GTK_ENTRY(state->password)),
                                                         WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(state->request, credential);
    webkit_credential_free(credential);
  } else {
    // Without credentials the frame shows the website's own answer, as a browser does.
    webkit_authentication_request_authenticate(state->request, nullptr);
  }
  finishAuthDialog(dialog, state);
}

GtkWidget* labelled(GtkGrid* grid, int row, const char* text, GtkWidget* field) {
  GtkWidget* label = gtk_label_new(text);
  gtk_widget_set_halign(label, GTK_ALIGN_END);
  gtk_grid_attach(grid, label, 0, row, 1, 1);
  gtk_widget_set_hexpand(field, TRUE);
  gtk_grid_attach(grid, field, 1, row, 1, 1);
  return field;
}

}  // namespace

// The web view's own dialog would name the host it asked, which is the page server's secret one:
// this one names the website the player sees in the frame, and the realm the website gave.
gboolean GtkShell::onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) {
  auto& shell = *static_cast<GtkShell*>(self);
  if (!shell.window_ || webkit_authentication_request_is_for_proxy(request)) return FALSE;

  GtkWidget* dialog = gtk_dialog_new_with_buttons(kAuthDialogTitle, GTK_WINDOW(shell.window_),
                                                  static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                  "取消", GTK_RESPONSE_CANCEL, "登录", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);

  const char* realm = webkit_authentication_request_get_realm(request);
  std::string prompt = fmt::format("网站 {} 要求输入用户名和密码。", shell.websiteHost_);
  if (realm && *realm) prompt += fmt::format("\n该网站的说明：“{}”", realm);
  GtkWidget* message = gtk_label_new(prompt.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_grid_attach(GTK_GRID(grid), message, 0, 0, 2, 1);

  auto* state = new AuthDialog{request, gtk_entry_new(), gtk_entry_new()};
  g_object_ref(request);
  labelled(GTK_GRID(grid), 1, "用户名", state->user);
  labelled(GTK_GRID(grid), 2, "密码", state->password);
  gtk_entry_set_visibility(GTK_ENTRY(state->password), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(state->password), TRUE);
  if (WebKitCredential* proposed = webkit_authentication_request_get_proposed_credential(request)) {
    if (const char* user = webkit_credential_get_username(proposed)) gtk_entry_set_text(GTK_ENTRY(state->user), user);
    webkit_credential_free(proposed);
  }
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);

  g_signal_connect(dialog, "response", G_CALLBACK(onAuthResponse), state);
  // The web view may give up on the request itself (the frame navigated away): the dialog goes too.
  state->cancelledHandler = g_signal_connect_swapped(
      request, "cancelled", G_CALLBACK(+[](GtkDialog* shown) { gtk_dialog_response(shown, GTK_RESPONSE_DELETE_EVENT); }), dialog);
  gtk_widget_show_all(dialog);
  return TRUE;
}
