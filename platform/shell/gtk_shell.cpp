/*
 * Runs the desktop shell. runDesktopShell starts GTK, makes a per-start token, starts the page
 * server, then builds a GtkShell, opens its window and runs the GTK main loop until the window is
 * destroyed. Other threads reach the window only through onMain, which queues each task on the
 * main loop together with a shared reference to the shell. Closing runs in this order: a delete
 * request goes to beginClose, then the page's storage is flushed, then finishClose destroys the
 * window, which makes onDestroy quit the loop. After that, run releases the window's parts on the
 * main thread.
 */
#include "platform/shell/gtk_shell.h"

#include "platform/log.h"
#include "platform/shell/page_script.h"
#include "platform/shell/secret.h"
#include "platform/text.h"

namespace {

// Only an embedded file whose path is exactly "app.ico" is used. If several entries have that
// path, each is tried in turn and the last one that decodes becomes the icon.
void setWindowIcon(GtkWindow* window, const std::vector<EmbeddedFile>& files) {
  for (const EmbeddedFile& file : files) {
    if (file.path != "app.ico") continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.data.data()),
                                                 file.data.size(), nullptr);
    // Close is evaluated first, so the loader is always finished even after a failed write. The
    // icon is set only when both the write and the close succeeded.
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
    }
    g_object_unref(loader);
  }
}

}  // namespace

// origin_ is read from server_ after the move; this works only because server_ is declared before
// origin_. operations_ is empty when no bridge is given.
GtkShell::GtkShell(const ShellOptions& options, std::unique_ptr<PageServer> server, std::string token)
    : windowOptions_(options.window),
      pageFiles_(options.pageFiles),
      onStartup_(options.onStartup),
      onShutdown_(options.onShutdown),
      operations_(options.bridge ? options.bridge->names() : std::vector<std::string>{}),
      mainThread_(std::this_thread::get_id()),
      server_(std::move(server)),
      origin_(server_->origin()),
      token_(std::move(token)),
      websiteHost_(options.websiteHost),
      dispatcher_(options.bridge),
      storage_(pageStoragePath()) {}

void GtkShell::onMain(std::function<void()> task) {
  using Task = std::function<void()>;
  // The captured shared_from_this keeps the shell alive until the task has run, so the shell must
  // be owned by a shared_ptr, as runDesktopShell does.
  auto* queued = new Task([self = shared_from_this(), task = std::move(task)] { task(); });
  // The heap task runs once (G_SOURCE_REMOVE), and the destroy-notify lambda then deletes it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      queued, [](gpointer data) { delete static_cast<Task*>(data); });
}

bool GtkShell::onPageOrigin(const char* uri) const {
  if (!uri) return false;
  const std::string_view text(uri);
  return text == origin_ || (text.starts_with(origin_) && text.size() > origin_.size() && text[origin_.size()] == '/');
}

void GtkShell::open() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  createPageView();
  chrome_ = std::make_unique<WindowChrome>(GTK_WINDOW(window_), GTK_WIDGET(view_), windowOptions_);
  gtk_container_add(GTK_CONTAINER(window_), chrome_->root());
  setWindowIcon(GTK_WINDOW(window_), pageFiles_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);

  // Loads the server's root, which the page server answers with index.html.
  webkit_web_view_load_uri(view_, (origin_ + "/").c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  // The application starts once the window and the view exist; the page's calls wait for it.
  std::thread([self = shared_from_this()] {
    try {
      if (self->onStartup_) self->onStartup_(self.get());
    } catch (...) {
      // A failed start-up must neither end the process nor leave the page's calls waiting forever.
    }
    // Reached even when the startup callback threw, so calls the page made while waiting are
    // released either way.
    self->dispatcher_.open();
  }).detach();
}

void GtkShell::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Without a window nothing could ever quit the loop, so it is not run at all.
  if (window_) g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;

  abandonDialogs();
  if (onShutdown_) onShutdown_(this);
  // Released here, on the main thread: the shell object itself may outlive the run on another thread.
  chrome_.reset();
  if (content_) {
    // Disconnects every handler registered with this shell as its data, so no script message
    // reaches the shell after run returns.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
    content_ = nullptr;
  }
  if (webContext_) {
    g_object_unref(webContext_);
    webContext_ = nullptr;
  }
  // Destroying the page server stops its accept thread and shuts down its connections.
  server_.reset();
}

void GtkShell::beginClose() {
  // closing_ makes repeated close requests, such as a second window close or quit(), run the
  // storage flush only once.
  if (closing_ || !window_) return;
  closing_ = true;
  flushStorageThen([this] { finishClose(); });
}

void GtkShell::finishClose() {
  if (window_) gtk_widget_destroy(window_);
}

gboolean GtkShell::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkShell*>(self)->beginClose();
  // TRUE stops GTK from destroying the window now; destruction waits until the storage flush has
  // finished.
  return TRUE;
}

void GtkShell::onDestroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Null pointers tell tasks that are still queued that the window is gone.
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  if (shell->loop_) g_main_loop_quit(shell->loop_);
}

void GtkShell::emit(const std::string& event, const Json& payload) {
  // Event names that are not valid UTF-8 are dropped without notice.
  if (!isValidUtf8(event)) return;
  // The replace handler turns invalid UTF-8 in the payload into replacement characters instead of
  // throwing.
  std::string payloadText = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  onMain([this, event, payloadText = std::move(payloadText)] {
    // The window may have closed between queuing and running.
    if (!view_) return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payloadText.c_str()));
    // The name and the payload become the function's arguments through an a{sv} dictionary; the
    // result and any error are ignored.
    webkit_web_view_call_async_javascript_function(view_, kDeliverEventFunction, -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::minimiseWindow() {
  onMain([this] {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
  });
}

void GtkShell::toggleMaximiseWindow() {
  onMain([this] {
    if (chrome_ && window_) chrome_->toggleMaximise();
  });
}

void GtkShell::quit() {
  onMain([this] { beginClose(); });
}

namespace {

std::unexpected<Error> startFailure(Error error) {
  logError("shell", "cannot start: {}", error.message);
  return std::unexpected(std::move(error));
}

}  // namespace

Result<> runDesktopShell(const ShellOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return startFailure(Error{"desktop shell: GTK cannot start (no display to open the window on)"});
  }
  auto token = newSecret();
  if (!token) return startFailure(Error{"desktop shell: no random bytes for the page's token"});
  auto server = PageServer::start(options.pageFiles, options.fallback);
  if (!server) return startFailure(server.error());

  auto shell = std::make_shared<GtkShell>(options, std::move(*server), std::move(*token));
  shell->open();
  shell->run();
  // Background tasks keep the context and may still call it while the process ends; it stays valid
  // (and inert: no window, no dialogs) for the rest of the process.
  static std::vector<std::shared_ptr<GtkShell>> ended;
  // The static vector keeps each finished shell alive until the process exits.
  ended.push_back(std::move(shell));
  return {};
}
