// The page-to-native bridge on WebKit: the relay's messages reach the shared
// Bridge through a script message handler that can reply (macOS 11.0), in
// the relay's own script world.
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

constexpr char HANDLER_NAME[] = "quilby";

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
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Answers with no value if nothing answered (a responder dropped unused),
  // and lets the block go, on the main thread.
  ~PendingReply() {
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
    answer(m_block, text);
  }

private:
  static void answer(const void* block, const std::optional<std::string>& text) {
    objc::AutoreleasePool pool;
    // A refusal is a reply text too: the error argument stays nil, which
    // would reject the page's promise.
    objc::invoke_block<void, id, id>(block, text ? ns_string(*text) : nullptr, nullptr);
  }

  CocoaPlatform& m_platform;
  const void* m_block;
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

void on_message(id self, SEL, id, id message, BlockRef reply_block) {
  objc::AutoreleasePool pool;
  const HandlerState* view = objc::state_of<HandlerState>(self);
  if (view == nullptr || view->platform == nullptr) {
    objc::invoke_block<void, id, id>(reply_block, nullptr, nullptr);
    return;
  }
  CocoaPlatform& platform = *view->platform;
  auto pending = std::make_shared<PendingReply>(platform, reply_block);

  id frame = send(message, frame_info_selector);
  if (!objc::is_yes(send<Bool>(frame, is_main_frame_selector))) {
    pending->send_text(std::nullopt);
    return;
  }
  const std::string origin = serialised_origin(send(frame, security_origin_selector));
  const std::string url = objc::ns_string_to_text(
      send(send(send(frame, request_selector), url_selector), absolute_string_selector)).value_or("");

  const auto posted = objc::ns_string_to_text(send(message, body_selector));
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
  Request request{std::move(header->op), nullptr, view->window_label, view->webview_label, origin,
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

Class handler_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaScriptHandler", objc::ns_object_class(),
      {objc::method<&on_message>("userContentController:didReceiveScriptMessage:replyHandler:")},
      objc::WITH_STATE);
  return cls;
}

}  // namespace

bool bridge_attach(CocoaPlatform& platform, id controller, id world, const std::string& window_label,
                   const std::string& webview_label) {
  if (world == nullptr || !objc::responds_to(controller, add_handler_with_reply_selector)) {
    return false;
  }
  objc::Owned handler = objc::make_object<HandlerState>(
      handler_class(), HandlerState{&platform, window_label, webview_label});
  // The controller keeps the handler.
  send<void, id, id, id>(controller, add_handler_with_reply_selector, handler.get(), world,
                         ns_string(HANDLER_NAME));
  return true;
}

}  // namespace quilby::shell::cocoa
