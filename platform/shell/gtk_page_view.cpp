#include "platform/shell/gtk_shell.h"
#include "platform/shell/page_script.h"

namespace {

constexpr guint kStorageFlushTimeoutMs = 2000;
constexpr gint64 kReloadIntervalUs = 5'000'000;

// Schemes a frame may navigate to; the top frame is further kept on the page's origin.
bool isWebScheme(const char* uri) {
  const std::string_view text(uri ? uri : "");
  for (std::string_view scheme : {"http:", "https:", "about:", "data:", "blob:"}) {
    if (text.starts_with(scheme)) return true;
  }
  return false;
}

void replyNow(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

void GtkShell::createPageView() {
  // Nothing of the web view's own is kept on disk: the origin is new at every start, so its stores
  // would only pile up. The page's local storage is carried by the shell instead (PageStorageFile).
  webContext_ = webkit_web_context_new_ephemeral();
  // One page that never goes back in history, and a frame that is browsed lightly: no memory caches.
  webkit_web_context_set_cache_model(webContext_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  content_ = webkit_user_content_manager_new();
  const std::string signal = "script-message-with-reply-received::" + std::string(kPageMessageChannel);
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_, std::string(kPageMessageChannel).c_str(), nullptr);

  // Without its key the page still works; it only cannot open passwords sealed in earlier runs.
  const std::string pageKey = loadOrCreatePageKey(pageKeyPath()).value_or("");
  const std::string source = topFrameScript(origin_, token_, operations_, storage_.load(), pageKey);
  const std::string host = server_->host().substr(0, server_->host().rfind(':'));
  const std::string pattern = "http://" + host + "/*";
  const gchar* const allowList[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-write-console-messages-to-stdout", FALSE, "enable-back-forward-navigation-gestures", FALSE,
      // The page's few layers are drawn in software as fast as with GL, without a GL context's memory.
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext_, "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);

  const GdkRGBA background{windowOptions_.backgroundRed / 255.0, windowOptions_.backgroundGreen / 255.0,
                           windowOptions_.backgroundBlue / 255.0, windowOptions_.backgroundAlpha / 255.0};
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  g_signal_connect(view_, "authenticate", G_CALLBACK(onAuthenticate), this);
}

gboolean GtkShell::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  static_cast<GtkShell*>(self)->handlePageMessage(value, reply);
  return TRUE;
}

void GtkShell::handlePageMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto message = decodePageMessage(text, token_);
  if (!message) {
    replyNow(reply, context, encodeCallReply(std::unexpected(message.error())));
    return;
  }
  switch (message->kind) {
    case PageMessage::Kind::Call: {
      webkit_script_message_reply_ref(reply);
      g_object_ref(context);
      dispatcher_.dispatch(std::move(message->operation), std::move(message->args),
                           [self = shared_from_this(), reply, context](std::string answer) {
                             self->onMain([reply, context, answer = std::move(answer)] {
                               replyNow(reply, context, answer);
                               webkit_script_message_reply_unref(reply);
                               g_object_unref(context);
                             });
                           });
      return;
    }
    case PageMessage::Kind::Drag:
      if (chrome_) message->maximise ? chrome_->toggleMaximise() : chrome_->armMove();
      break;
    case PageMessage::Kind::Storage:
      saveStorage(message->storage);
      break;
  }
  replyNow(reply, context, encodeCallReply(Json(nullptr)));
}

void GtkShell::saveStorage(const Json& storage) {
  // A failed save keeps the previous file; the next change tries again. There is no one to tell.
  [[maybe_unused]] const auto saved = storage_.save(storage);
}

void GtkShell::flushStorageThen(std::function<void()> next) {
  if (!view_ || !onPageOrigin(webkit_web_view_get_uri(view_))) {
    next();
    return;
  }
  struct Flush {
    std::shared_ptr<GtkShell> shell;
    std::function<void()> next;
    bool finished = false;
    void finish(const Json* storage) {
      if (finished) return;
      finished = true;
      if (storage) shell->saveStorage(*storage);
      next();
    }
  };
  using Handle = std::shared_ptr<Flush>;
  auto flush = std::make_shared<Flush>(Flush{shared_from_this(), std::move(next)});

  webkit_web_view_evaluate_javascript(
      view_, kStorageSnapshotExpression, -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Handle> handle(static_cast<Handle*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        Json storage;
        if (value && jsc_value_is_string(value)) {
          char* text = jsc_value_to_string(value);
          storage = Json::parse(text ? text : "", nullptr, false);
          g_free(text);
        }
        if (value) g_object_unref(value);
        (*handle)->finish(storage.is_object() ? &storage : nullptr);
      },
      new Handle(flush));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kStorageFlushTimeoutMs,
      [](gpointer data) -> gboolean {
        (*static_cast<Handle*>(data))->finish(nullptr);
        return G_SOURCE_REMOVE;
      },
      new Handle(flush), [](gpointer data) { delete static_cast<Handle*>(data); });
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (!isWebScheme(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // A navigation does not tell which frame it is for; its response does. The top frame stays on
      // the page; the website's frame may go where it likes.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
          !shell->onPageOrigin(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

gboolean GtkShell::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self) {
  // A refused or failed load elsewhere leaves the page as it is, with no error page over it.
  return !static_cast<GtkShell*>(self)->onPageOrigin(uri);
}

void GtkShell::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
  // Without its page the frameless window has no buttons left, so the page is loaded again; a page
  // that keeps crashing is not reloaded more often than every few seconds.
  auto* shell = static_cast<GtkShell*>(self);
  const gint64 now = g_get_monotonic_time();
  if (shell->closing_ || now - shell->lastReload_ < kReloadIntervalUs) return;
  shell->lastReload_ = now;
  webkit_web_view_load_uri(view, (shell->origin_ + "/").c_str());
}
