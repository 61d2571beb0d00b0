#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one frameless window whose whole surface is the page.
// Everything here runs on the GTK main thread unless a comment says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/bridge_dispatch.h"
#include "platform/shell/desktop_shell.h"
#include "platform/shell/page_server.h"
#include "platform/shell/page_storage.h"

// The frameless window's own chrome: size limits, background, thin strips at the edges that resize
// the window, and moving the window from a drag region of the page.
class WindowChrome {
 public:
  // Holds `view` under the edge strips; add root() to the window.
  WindowChrome(GtkWindow* window, GtkWidget* view, const WindowOptions& options);
  WindowChrome(const WindowChrome&) = delete;
  WindowChrome& operator=(const WindowChrome&) = delete;

  GtkWidget* root() const { return overlay_; }
  // The page saw a primary press on a drag region: once the pointer moves past the drag threshold
  // with the button still down, the window follows it. A press already released is ignored.
  void armMove();
  void toggleMaximise();

 private:
  static gboolean onViewPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onViewRelease(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onViewMotion(GtkWidget* view, GdkEventMotion* event, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  void addEdgeStrips();

  GtkWindow* window_;
  GtkWidget* overlay_;
  std::vector<GtkWidget*> edgeStrips_;
  struct Press {
    bool held = false;
    bool armed = false;
    double xRoot = 0, yRoot = 0;
  } press_;
};

// The shell itself, and the ShellContext the application calls from any thread. Shared: bound calls
// and queued main-thread tasks keep it alive until they are done.
class GtkShell : public ShellContext, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(const ShellOptions& options, std::unique_ptr<PageServer> server, std::string token);

  // Builds the window and the web view and starts loading the page.
  void open();
  // Runs until the window is gone, then calls the shutdown callback and lets go of the window's parts.
  void run();

  void emit(const std::string& event, const Json& payload) override;
  Result<std::string> openDirectoryDialog(const std::string& title) override;
  void minimiseWindow() override;
  void toggleMaximiseWindow() override;
  void quit() override;

 private:
  struct PendingDialog;
  struct DialogResponse;

  // Queues `task` for the main thread (from any thread, the main thread included).
  void onMain(std::function<void()> task);
  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }
  bool onPageOrigin(const char* uri) const;

  // gtk_page_view.cpp
  void createPageView();
  void handlePageMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void saveStorage(const Json& storage);
  // Saves the page's storage as it is now, then runs `next` (also when the page does not answer).
  void flushStorageThen(std::function<void()> next);
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  // gtk_auth_dialog.cpp
  static gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self);

  // gtk_directory_dialog.cpp
  void showDirectoryDialog(const std::shared_ptr<PendingDialog>& pending, const std::string& title);
  void answerDialog(const std::shared_ptr<PendingDialog>& pending, Result<std::string> answer);
  void abandonDialogs();
  static void onDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data);

  // gtk_shell.cpp
  void beginClose();
  void finishClose();
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);

  const WindowOptions windowOptions_;
  const std::vector<EmbeddedFile> pageFiles_;
  const std::function<void(ShellContext*)> onStartup_;
  const std::function<void(ShellContext*)> onShutdown_;
  const std::vector<std::string> operations_;
  const std::thread::id mainThread_;
  std::unique_ptr<PageServer> server_;
  const std::string origin_;
  const std::string token_;
  const std::string websiteHost_;
  BridgeDispatcher dispatcher_;
  PageStorageFile storage_;

  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;  // null once the window is gone
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* webContext_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<WindowChrome> chrome_;
  bool closing_ = false;
  gint64 lastReload_ = G_MININT64 / 2;  // when the page was last loaded again after its process ended

  std::mutex dialogsMu_;
  std::vector<std::shared_ptr<PendingDialog>> dialogs_;  // guarded by dialogsMu_
  bool ended_ = false;                                   // guarded by dialogsMu_: no dialog can be shown any more
};
