// The command bridge in a WebKit web view.
//
// Each web view gets two document-start scripts in its top frame: the page
// API (page_api.js) in the page's own world, and the relay (relay.js) in an
// isolated script world. Only the isolated world can reach the bridge's
// message handler. The relay reads the caller's origin and URL there, where
// page script cannot change or read anything, and passes each request on with
// them. Iframes get neither script, so they cannot reach the bridge at all,
// and the reply to a request returns to the document that sent it. Without
// the page API there is no relay either: nothing in the page could complete
// its hand-shake but page script.
#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/operations.hpp"

#include <memory>
#include <string>

namespace quilby::shell::gtk {
namespace {

using nlohmann::json;

constexpr char WORLD[] = "quilby-bridge";
constexpr char HANDLER[] = "quilby";
static_assert(std::string_view(WORLD) == RELAY_WORLD && std::string_view(HANDLER) == RELAY_HANDLER);
constexpr char INSTALLED_KEY[] = "quilby-bridge-installed";
constexpr char COMMITTED_KEY[] = "quilby-bridge-committed";

// What the message handler of one web view knows about it.
struct ViewBridge {
  GtkPlatform* platform;
  std::string window_label;
  std::string webview_label;
};

// A reply to send later, possibly from a request completed on another
// thread. GLib objects are released on the main thread.
class PendingReply {
public:
  PendingReply(GtkPlatform& platform, WebKitScriptMessageReply* reply, JSCContext* context)
      : m_platform(platform), m_reply(webkit_script_message_reply_ref(reply)),
        m_context(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    WebKitScriptMessageReply* reply = m_reply;
    JSCContext* context = m_context;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // Off the main thread, with the main loop gone, the process is ending:
    // the references are left to it.
    if (m_platform.is_main_thread()) {
      release();
    } else {
      (void)m_platform.post(release);
    }
  }

  // Main thread only.
  void send(const std::string& text) const {
    JSCValue* value = jsc_value_new_string(m_context, text.c_str());
    webkit_script_message_reply_return_value(m_reply, value);
    g_object_unref(value);
  }

private:
  GtkPlatform& m_platform;
  WebKitScriptMessageReply* m_reply;
  JSCContext* m_context;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* view = static_cast<ViewBridge*>(data);
  GtkPlatform& platform = *view->platform;
  auto pending = std::make_shared<PendingReply>(platform, reply, jsc_value_get_context(message));

  GCharPtr posted(jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr);
  const auto relayed = posted ? read_relay_message(posted.get()) : std::nullopt;
  if (!relayed) {
    pending->send(wire_reply(nullptr, false, "The request is malformed"));
    return TRUE;
  }
  // The relay announces a large request by its envelope first: it is
  // answered with an empty text when the request would be admitted, and with
  // the refusal otherwise.
  if (relayed->probe) {
    auto header = read_wire_header(relayed->body);
    if (!header) {
      pending->send(wire_reply(header.error().id, false, header.error().message));
      return TRUE;
    }
    Request request{std::move(header->op), nullptr, view->window_label, view->webview_label,
                    std::string(relayed->origin), std::string(relayed->url)};
    pending->send(platform.core().bridge().admits(request)
                      ? std::string()
                      : wire_reply(header->id, false, refusal_text(request.operation)));
    return TRUE;
  }
  // The envelope only: the arguments are parsed once the request has been
  // admitted.
  auto header = read_wire_header(relayed->body);
  if (!header) {
    pending->send(wire_reply(header.error().id, false, header.error().message));
    return TRUE;
  }

  Request request{std::move(header->op), nullptr, view->window_label, view->webview_label,
                  std::string(relayed->origin), std::string(relayed->url)};
  Responder responder([&platform, pending, id = std::move(header->id)](bool ok, json value) {
    std::string reply_text = wire_reply(id, ok, value);
    if (platform.is_main_thread()) {
      pending->send(reply_text);
      return;
    }
    (void)platform.post([pending, reply_text = std::move(reply_text)] { pending->send(reply_text); });
  });
  platform.core().bridge().handle_text(std::move(request), header->args, std::move(responder));
  return TRUE;
}

void add_script(WebKitUserContentManager* manager, const char* source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Once per application: the backend's operations; once per web context: the
// private content scheme.
void install_once(GtkPlatform& platform, WebKitWebView* view) {
  GObject* app = G_OBJECT(platform.application());
  if (!g_object_get_data(app, INSTALLED_KEY)) {
    g_object_set_data(app, INSTALLED_KEY, GINT_TO_POINTER(1));
    install_operations(platform);
  }
  WebKitWebContext* context = webkit_web_view_get_context(view);
  if (!g_object_get_data(G_OBJECT(context), INSTALLED_KEY)) {
    g_object_set_data(G_OBJECT(context), INSTALLED_KEY, GINT_TO_POINTER(1));
    content_scheme_register(context);
  }
}

// The origin of a committed web document, as the engine writes it; empty for
// other schemes, whose origins a page may see written otherwise (or opaque):
// their requests are not compared.
std::string committed_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !(g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"))) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  GCharPtr text(origin ? webkit_security_origin_to_string(origin) : nullptr);
  if (origin) webkit_security_origin_unref(origin);
  return text && std::string_view(text.get()) != "null" ? std::string(text.get()) : std::string();
}

// Each document committed in the web view: the shell releases what the one
// before made (document_committed). From the first on, the web view has a
// document that can listen for events; before it the page scripts have not
// run anywhere.
void on_document_committed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* bridge = static_cast<ViewBridge*>(data);
  g_object_set_data(G_OBJECT(view), COMMITTED_KEY, GINT_TO_POINTER(1));
  document_committed(bridge->platform->core().bridge(), bridge->webview_label, committed_origin(view));
}

}  // namespace

void bridge_attach(GtkPlatform& platform, WebKitWebView* view, const WindowSpec& spec) {
  const std::string& window_label = spec.label;
  const std::string& webview_label = spec.label;
  install_once(platform, view);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  g_signal_connect_data(manager, "script-message-with-reply-received::quilby",
                        G_CALLBACK(on_message),
                        new ViewBridge{&platform, window_label, webview_label},
                        [](gpointer data, GClosure*) { delete static_cast<ViewBridge*>(data); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, HANDLER, WORLD);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_document_committed),
                        new ViewBridge{&platform, window_label, webview_label},
                        [](gpointer data, GClosure*) { delete static_cast<ViewBridge*>(data); },
                        GConnectFlags(0));

  for (const DocumentScript& script : document_start_scripts(spec, platform.core().context())) {
    add_script(manager, std::string(script.source).c_str(), script.in_relay_world ? WORLD : nullptr);
  }
}

namespace {

void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  (*done)();
}

}  // namespace

Result<> bridge_emit(WebKitWebView* view, const std::string& event_text,
                     std::function<void()> delivered) {
  // Nothing can be listening yet. Running script would also start a
  // JavaScript engine in this process, megabytes for nothing (an event sent
  // during start-up, say).
  if (!g_object_get_data(G_OBJECT(view), COMMITTED_KEY)) {
    if (delivered) delivered();
    return {};
  }
  // The text is an argument of a function whose source never changes: it is
  // neither escaped nor parsed as script, and the engine compiles the
  // function once. A text inside script source would make every event a new
  // script, each compiled and kept in the engine's code cache for a while
  // (some megabytes more in the web process over a session, for no gain in
  // delivery time).
  static constexpr char body[] = "__quilbyDeliver(text)";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "text", g_variant_new_string(event_text.c_str()));
  // The arguments are only read during the call; the variant is held here,
  // not left floating, so that it is freed whatever the engine does with it.
  GVariant* variant = g_variant_ref_sink(g_variant_dict_end(&arguments));
  gpointer data = delivered ? new std::function<void()>(std::move(delivered)) : nullptr;
  webkit_web_view_call_async_javascript_function(
      view, body, sizeof body - 1, variant, WORLD, "quilby://bridge/event.js", nullptr,
      data ? on_delivered : GAsyncReadyCallback(nullptr), data);
  g_variant_unref(variant);
  return {};
}

}  // namespace quilby::shell::gtk
