// The page-to-native bridge on WebKit: the relay's messages reach the shared
// Bridge through a script message handler that can reply (macOS 11.0), in
// the relay's own script world. Before 11.0 the relay runs in the page's
// world with a handler that cannot reply: it numbers its messages
// ("<number>\n<relay text>") and the reply text is handed back by calling
// __quilbyReply(number, text) there, only while the document that asked is
// still shown. Both paths give the same texts for the same message.
//
// Who sent a message comes from WebKit's WKFrameInfo, never from the text:
// the origin is the frame's security origin and the address the frame's
// request's. A message from any frame but the main frame reaches nothing and
// is answered with no value.
//
// The reply block is copied when the message arrives and called exactly
// once, on the main thread, then released.

#include "objc/classes.hpp"
#include "objc/foundation.hpp"
#include "shell/bridge.hpp"
#include "shell/cocoa/cocoa_platform.hpp"

#include <memory>
#include <string>

namespace quilby::shell::cocoa {

namespace {

using nlohmann::json;
using objc::BlockRef;
using objc::Bool;
using objc::send;

constinit objc::Selector body_selector{"body"};
constinit objc::Selector frame_info_selector{"frameInfo"};
constinit objc::Selector is_main_frame_selector{"isMainFrame"};
constinit objc::Selector security_origin_selector{"securityOrigin"};
constinit objc::Selector protocol_selector{"protocol"};
constinit objc::Selector host_selector{"host"};
constinit objc::Selector port_selector{"port"};
constinit objc::Selector request_selector{"request"};
constinit objc::Selector url_selector{"URL"};
constinit objc::Selector absolute_string_selector{"absoluteString"};
constinit objc::Selector add_handler_with_reply_selector{
    "addScriptMessageHandlerWithReply:contentWorld:name:"};
constinit objc::Selector add_handler_selector{"addScriptMessageHandler:name:"};
constinit objc::Selector web_view_selector{"webView"};

struct HandlerState {
  CocoaPlatform* platform = nullptr;
  std::string window_label;
  std::string webview_label;
};

// A reply block, kept from the message until it is answered.
class PendingReply {
public:
  PendingReply(CocoaPlatform& platform, BlockRef block)
      : m_platform(platform), m_block(_Block_copy(block)) {}
  // A reply by call, to the document `document` of `webview`.
  PendingReply(CocoaPlatform& platform, id webview, std::string number, unsigned long document)
      : m_platform(platform), m_webview(objc::Owned::retain(webview)), m_number(std::move(number)),
        m_document(document) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Answers with no value if nothing answered (a responder dropped unused),
  // and lets the block go, on the main thread.
  ~PendingReply() {
    if (m_block == nullptr) {
      // Unanswered, the relay would count the request in flight for ever:
      // it is answered with no value. The web view goes on the main thread.
      auto finish = [webview = std::move(m_webview), number = std::move(m_number),
                     document = m_document, answered = m_answered] {
        if (!answered && web_view_document(webview.get()) == document) {
          web_view_evaluate(webview.get(), "__quilbyReply(" + number + ",null)");
        }
      };
      if (m_platform.is_main_thread()) {
        finish();
      } else {
        (void)m_platform.post(finish);
      }
      return;
    }
    auto finish = [block = m_block, answered = m_answered] {
      if (!answered) answer(block, std::nullopt);
      _Block_release(block);
    };
    if (m_platform.is_main_thread()) {
      finish();
    } else {
      (void)m_platform.post(finish);
    }
  }

  // Main thread only. A nullopt text answers with no value.
  void send_text(std::optional<std::string> text) {
    if (m_answered) return;
    m_answered = true;
    if (m_block != nullptr) {
      answer(m_block, text);
      return;
    }
    // A later document has its own numbers: it is not answered.
    if (web_view_document(m_webview.get()) != m_document) return;
    web_view_evaluate(m_webview.get(),
                      "__quilbyReply(" + m_number + "," +
                          (text ? json(*text).dump(-1, ' ', false, json::error_handler_t::replace)
                                : std::string("null")) +
                          ")");
  }

private:
  static void answer(const void* block, const std::optional<std::string>& text) {
    objc::AutoreleasePool pool;
    // A refusal is a reply text too: the error argument stays nil, which
    // would reject the page's promise.
    objc::invoke_block<void, id, id>(block, text ? ns_string(*text) : nullptr, nullptr);
  }

  CocoaPlatform& m_platform;
  const void* m_block = nullptr;
  objc::Owned m_webview;
  std::string m_number;
  unsigned long m_document = 0;
  bool m_answered = false;
};

// The serialised origin of a WKSecurityOrigin: "null" when it has no scheme.
std::string serialised_origin(id origin) {
  const std::string scheme = objc::ns_string_to_text(send(origin, protocol_selector)).value_or("");
  if (scheme.empty()) return "null";
  std::string text = scheme + "://" + objc::ns_string_to_text(send(origin, host_selector)).value_or("");
  const long port = send<long>(origin, port_selector);
  if (port != 0) text += ":" + std::to_string(port);
  return text;
}

// Answers one relay text (`posted`) from `message`'s frame through `pending`.
void answer_message(const HandlerState& view, id message, std::optional<std::string> posted,
                    const std::shared_ptr<PendingReply>& pending) {
  CocoaPlatform& platform = *view.platform;
  id frame = send(message, frame_info_selector);
  const std::string origin = serialised_origin(send(frame, security_origin_selector));
  const std::string url = objc::ns_string_to_text(
      send(send(send(frame, request_selector), url_selector), absolute_string_selector)).value_or("");

  const auto relayed = posted ? read_relay_message(*posted) : std::nullopt;
  if (!relayed) {
    pending->send_text(wire_reply(nullptr, false, "The request is malformed"));
    return;
  }
  auto header = read_wire_header(relayed->body);
  if (!header) {
    pending->send_text(wire_reply(header.error().id, false, header.error().message));
    return;
  }
  Request request{std::move(header->op), nullptr, view.window_label, view.webview_label, origin,
                  url};
  // The relay announces a large request by its envelope first: an empty text
  // when it would be admitted, the refusal otherwise.
  if (relayed->probe) {
    pending->send_text(platform.core().bridge().admits(request)
                           ? std::string()
                           : wire_reply(header->id, false, refusal_text(request.operation)));
    return;
  }
  Responder responder([&platform, pending, id = std::move(header->id)](bool ok, json value) {
    std::string reply_text = wire_reply(id, ok, value);
    if (platform.is_main_thread()) {
      pending->send_text(std::move(reply_text));
      return;
    }
    (void)platform.post(
        [pending, reply_text = std::move(reply_text)] { pending->send_text(reply_text); });
  });
  platform.core().bridge().handle_text(std::move(request), header->args, std::move(responder));
}

bool from_main_frame(id message) {
  return objc::is_yes(send<Bool>(send(message, frame_info_selector), is_main_frame_selector));
}

void on_message(id self, SEL, id, id message, BlockRef reply_block) {
  objc::AutoreleasePool pool;
  const HandlerState* view = objc::state_of<HandlerState>(self);
  if (view == nullptr || view->platform == nullptr) {
    objc::invoke_block<void, id, id>(reply_block, nullptr, nullptr);
    return;
  }
  auto pending = std::make_shared<PendingReply>(*view->platform, reply_block);
  if (!from_main_frame(message)) {
    pending->send_text(std::nullopt);
    return;
  }
  answer_message(*view, message, objc::ns_string_to_text(send(message, body_selector)), pending);
}

// The number a message by call starts with: 1 to 16 digits, then a newline.
std::optional<std::pair<std::string, std::string>> split_number(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const auto newline = text->find('\n');
  if (newline == 0 || newline == std::string::npos || newline > 16) return std::nullopt;
  for (std::size_t i = 0; i < newline; ++i) {
    if ((*text)[i] < '0' || (*text)[i] > '9') return std::nullopt;
  }
  return std::pair{text->substr(0, newline), text->substr(newline + 1)};
}

void on_message_by_call(id self, SEL, id, id message) {
  objc::AutoreleasePool pool;
  const HandlerState* view = objc::state_of<HandlerState>(self);
  // A sub-frame's message, or one without a number, has no one to answer.
  if (view == nullptr || view->platform == nullptr || !from_main_frame(message)) return;
  auto numbered = split_number(objc::ns_string_to_text(send(message, body_selector)));
  if (!numbered) return;
  id webview = send(message, web_view_selector);
  auto pending = std::make_shared<PendingReply>(*view->platform, webview, std::move(numbered->first),
                                                web_view_document(webview));
  answer_message(*view, message, std::move(numbered->second), pending);
}

Class handler_by_call_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaScriptHandlerByCall", objc::ns_object_class(),
      {objc::method<&on_message_by_call>("userContentController:didReceiveScriptMessage:")},
      objc::WITH_STATE);
  return cls;
}

Class handler_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaScriptHandler", objc::ns_object_class(),
      {objc::method<&on_message>("userContentController:didReceiveScriptMessage:replyHandler:")},
      objc::WITH_STATE);
  return cls;
}

}  // namespace

void bridge_attach(CocoaPlatform& platform, id controller, id world, const std::string& window_label,
                   const std::string& webview_label) {
  if (world == nullptr || !objc::responds_to(controller, add_handler_with_reply_selector)) {
    objc::Owned handler = objc::make_object<HandlerState>(
        handler_by_call_class(), HandlerState{&platform, window_label, webview_label});
    send<void, id, id>(controller, add_handler_selector, handler.get(), ns_string(RELAY_HANDLER));
    return;
  }
  objc::Owned handler = objc::make_object<HandlerState>(
      handler_class(), HandlerState{&platform, window_label, webview_label});
  // The controller keeps the handler.
  send<void, id, id, id>(controller, add_handler_with_reply_selector, handler.get(), world,
                         ns_string(RELAY_HANDLER));
}

}  // namespace quilby::shell::cocoa
