// The user's input in a page, for the policies that let a page do more after
// the user acted in it (downloads.cpp, print.cpp).
//
// The windows are of a class of the shell's own, a subclass of NSWindow made
// at run time, whose sendEvent: reports each key press, mouse button press
// and touch meant for the window's web view, then lets NSWindow handle the
// event as usual. GNUstep has no local event monitors, and a window's
// sendEvent: sees every event AppKit hands the window on both systems.

#include "objc/foundation.hpp"
#include "shell/cocoa/cocoa_platform.hpp"
#include "shell/cocoa/test_seams.hpp"

#include <functional>
#include <utility>

namespace quilby::shell::cocoa {

namespace {

using objc::Bool;
using objc::Point;
using objc::Rect;
using objc::send;

constinit objc::ClassRef window_class{"NSWindow"};
constinit objc::ClassRef view_class{"NSView"};
constinit objc::ClassRef web_view_class{"WKWebView"};
constinit objc::Selector type_selector{"type"};
constinit objc::Selector location_in_window_selector{"locationInWindow"};
constinit objc::Selector first_responder_selector{"firstResponder"};
constinit objc::Selector content_view_selector{"contentView"};
constinit objc::Selector subviews_selector{"subviews"};
constinit objc::Selector count_selector{"count"};
constinit objc::Selector object_at_index_selector{"objectAtIndex:"};
constinit objc::Selector convert_point_from_view_selector{"convertPoint:fromView:"};
constinit objc::Selector bounds_selector{"bounds"};
constinit objc::Selector is_descendant_selector{"isDescendantOf:"};

// NSEventType.
constexpr unsigned long LEFT_MOUSE_DOWN = 1;
constexpr unsigned long RIGHT_MOUSE_DOWN = 3;
constexpr unsigned long KEY_DOWN = 10;
constexpr unsigned long OTHER_MOUSE_DOWN = 25;
// NSEventTypeDirectTouch (a touch on a touch screen or the Touch Bar).
constexpr unsigned long DIRECT_TOUCH = 37;

std::function<void()>& input_observer() {
  static std::function<void()> observer;
  return observer;
}

bool inside(const Rect& rect, const Point& point) {
  return point.x >= rect.origin.x && point.y >= rect.origin.y &&
         point.x < rect.origin.x + rect.size.width && point.y < rect.origin.y + rect.size.height;
}

void send_event(id self, SEL selector, id event) {
  {
    objc::AutoreleasePool pool;
    const auto type = send<unsigned long>(event, type_selector);
    id webview = window_web_view(self);
    if (webview != nullptr) {
      bool in_page = false;
      if (type == KEY_DOWN) {
        // Keys go to the first responder: the page has them when it is the
        // web view or a view inside it.
        id responder = send(self, first_responder_selector);
        in_page = objc::is_kind_of(responder, view_class.require()) &&
                  objc::is_yes(send<Bool, id>(responder, is_descendant_selector, webview));
      } else if (type == LEFT_MOUSE_DOWN || type == RIGHT_MOUSE_DOWN ||
                 type == OTHER_MOUSE_DOWN || type == DIRECT_TOUCH) {
        const Point at = send<Point, Point, id>(webview, convert_point_from_view_selector,
                                                send<Point>(event, location_in_window_selector),
                                                nullptr);
        in_page = inside(send<Rect>(webview, bounds_selector), at);
      }
      if (in_page) page_user_input(webview);
    }
  }
  objc::send_super<void, id>(self, window_class.require(), selector, event);
}

}  // namespace

Class input_window_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaWindow", window_class.require(), {objc::method<&send_event>("sendEvent:")});
  return cls;
}

id window_web_view(id window) {
  id content = send(window, content_view_selector);
  if (content == nullptr) return nullptr;
  Class web_view = web_view_class.find();
  if (web_view == Nil) return nullptr;
  if (objc::is_kind_of(content, web_view)) return content;
  // Below a notice (downloads.cpp) the web view is one of the content view's.
  id subviews = send(content, subviews_selector);
  const auto count = send<unsigned long>(subviews, count_selector);
  for (unsigned long i = 0; i < count; ++i) {
    id view = send<id, unsigned long>(subviews, object_at_index_selector, i);
    if (objc::is_kind_of(view, web_view)) return view;
  }
  return nullptr;
}

void page_user_input(id webview) {
  downloads_user_input(webview);
  print_user_input(webview);
  if (input_observer()) input_observer()();
}

void observe_page_input(std::function<void()> observer) { input_observer() = std::move(observer); }

}  // namespace quilby::shell::cocoa
