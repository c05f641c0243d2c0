// The engine's floor for the bridge benchmark: a bare GTK 4 window whose web
// view has the least a page-to-native channel can have, in two forms.
//
//   direct  the page posts to a message handler in its own world, the UI
//           process answers at once; an event is a script run in the page's
//           world.
//   relay   the page's messages go through a relay in an isolated world, as
//           in the shell: a CustomEvent with a text detail to the relay,
//           which posts it (the text alone, or an object with the origin and
//           address beside it, as the shell's relay does) and hands the
//           answer back the same way; an event is a script run in the
//           relay's world, which dispatches it to the page.
//
// Neither checks or parses anything: what the shell takes beyond the relay
// form is the cost of its own work (page API, relay checks, classification,
// permission table, dispatch, JSON).
//
//   bridge_floor_window <url>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <initializer_list>

namespace {

constexpr char WORLD[] = "floor-relay";

// Runs in the isolated world: forwards the page's requests and delivers
// events, with strings only crossing the worlds.
constexpr char RELAY[] = R"js(
(() => {
  const post = window.webkit.messageHandlers.floorRelay;
  document.addEventListener('floor-request', e => {
    post.postMessage(e.detail).then(answer =>
      document.dispatchEvent(new CustomEvent('floor-answer', {detail: answer})));
  });
  // As the shell's relay sends a request: an object with the document's
  // origin and address beside the text.
  document.addEventListener('floor-request-object', e => {
    post.postMessage({origin: self.origin, url: location.href, request: e.detail}).then(answer =>
      document.dispatchEvent(new CustomEvent('floor-answer', {detail: answer})));
  });
  document.addEventListener('floor-emit', e => window.webkit.messageHandlers.floorRelayEmit.postMessage(e.detail));
  // As the shell's: the event is a request, answered once it has been
  // delivered.
  document.addEventListener('floor-emit-acknowledged', e =>
    window.webkit.messageHandlers.floorRelayEmitAcknowledged.postMessage(e.detail));
  globalThis.__floorDeliver = text => document.dispatchEvent(new CustomEvent('floor-event', {detail: text}));
})();
)js";

const char* g_uri = nullptr;

// Answers with the text: the message itself, or its "request" member, read
// the way the shell reads its messages.
gboolean on_request(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  if (!jsc_value_is_object(value)) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
  }
  for (const char* name : {"origin", "url"}) {
    JSCValue* member = jsc_value_object_get_property(value, name);
    g_free(jsc_value_to_string(member));
    g_object_unref(member);
  }
  JSCValue* request = jsc_value_object_get_property(value, "request");
  char* text = jsc_value_to_string(request);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
  g_object_unref(request);
  return TRUE;
}

void deliver(WebKitWebView* view, JSCValue* value, const char* world) {
  char* text = jsc_value_to_string(value);
  char* script = g_strdup_printf("void __floorDeliver(%s)", text);
  webkit_web_view_evaluate_javascript(view, script, -1, world, nullptr, nullptr, nullptr, nullptr);
  g_free(script);
  g_free(text);
}

void on_emit(WebKitUserContentManager*, JSCValue* value, gpointer view) {
  deliver(WEBKIT_WEB_VIEW(view), value, nullptr);
}

void on_relay_emit(WebKitUserContentManager*, JSCValue* value, gpointer view) {
  deliver(WEBKIT_WEB_VIEW(view), value, WORLD);
}

// Delivers the event in the relay's world and answers the request once the
// script has run there.
gboolean on_acknowledged_emit(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer view) {
  char* text = jsc_value_to_string(value);
  char* script = g_strdup_printf("void __floorDeliver(%s)", text);
  webkit_script_message_reply_ref(reply);
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view), script, -1, WORLD, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* reply = static_cast<WebKitScriptMessageReply*>(data);
        JSCValue* done = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (done != nullptr) {
          webkit_script_message_reply_return_value(reply, done);
          g_object_unref(done);
        } else {
          webkit_script_message_reply_return_error_message(reply, "not delivered");
        }
        webkit_script_message_reply_unref(reply);
      },
      reply);
  g_free(script);
  g_free(text);
  return TRUE;
}

void on_activate(GtkApplication* app, gpointer) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  g_signal_connect(manager, "script-message-with-reply-received::floor", G_CALLBACK(on_request), nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::floorRelay", G_CALLBACK(on_request), nullptr);
  g_signal_connect(manager, "script-message-received::floorEmit", G_CALLBACK(on_emit), view);
  g_signal_connect(manager, "script-message-received::floorRelayEmit", G_CALLBACK(on_relay_emit), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floorRelay", WORLD);
  webkit_user_content_manager_register_script_message_handler(manager, "floorEmit", nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "floorRelayEmit", WORLD);
  g_signal_connect(manager, "script-message-with-reply-received::floorRelayEmitAcknowledged",
                   G_CALLBACK(on_acknowledged_emit), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floorRelayEmitAcknowledged",
                                                                         WORLD);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      RELAY, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, WORLD, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(manager, relay);
  webkit_user_script_unref(relay);
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), g_uri);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_uri = argv[1];
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  char* args[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
