// The shell's private scheme in WebKit: quilby://localhost/ serves the
// built-in pages (shell/content_pages.hpp) with their headers, through a
// URL scheme handler set on each web view's configuration (macOS 10.13);
// every other address, and any other host, fails as not found.

#include "objc/classes.hpp"
#include "objc/foundation.hpp"
#include "shell/acl.hpp"
#include "shell/cocoa/cocoa_platform.hpp"
#include "shell/content_pages.hpp"
#include "url/url.hpp"

#include <string>
#include <vector>

namespace quilby::shell::cocoa {

namespace {

using objc::Owned;
using objc::send;

// NSURLErrorFileDoesNotExist, in NSURLErrorDomain.
constexpr long FILE_DOES_NOT_EXIST = -1100;

constinit objc::ClassRef http_response_class{"NSHTTPURLResponse"};
constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector request_selector{"request"};
constinit objc::Selector url_selector{"URL"};
constinit objc::Selector absolute_string_selector{"absoluteString"};
constinit objc::Selector init_response_selector{"initWithURL:statusCode:HTTPVersion:headerFields:"};
constinit objc::Selector did_receive_response_selector{"didReceiveResponse:"};
constinit objc::Selector did_receive_data_selector{"didReceiveData:"};
constinit objc::Selector did_finish_selector{"didFinish"};
constinit objc::Selector did_fail_selector{"didFailWithError:"};
constinit objc::Selector set_scheme_handler_selector{"setURLSchemeHandler:forURLScheme:"};

struct SchemeState {
  std::string home_url;  // the web view's own address, for the stopped page's button
};

void start_task(id self, SEL, id, id task) {
  objc::AutoreleasePool pool;
  const SchemeState* state = objc::state_of<SchemeState>(self);
  id nsurl = send(send(task, request_selector), url_selector);
  const auto text = objc::ns_string_to_text(send(nsurl, absolute_string_selector));
  auto address = url::Url::parse(text.value_or(""));
  std::optional<ContentResponse> page;
  if (state != nullptr && address && address->hostname() == "localhost" && address->port().empty()) {
    page = content_page(address->pathname(), state->home_url);
  }
  if (!page) {
    send<void, id>(task, did_fail_selector,
                   objc::make_error("NSURLErrorDomain", FILE_DOES_NOT_EXIST, "Not found"));
    return;
  }
  std::vector<id> names{objc::make_string("Content-Type")};
  std::vector<id> values{objc::make_string(page->content_type)};
  for (const auto& [name, value] : page->headers) {
    names.push_back(objc::make_string(name));
    values.push_back(objc::make_string(value));
  }
  Owned response = Owned::adopt(send<id, id, long, id, id>(
      send(http_response_class.require(), alloc_selector), init_response_selector, nsurl, 200,
      objc::make_string("HTTP/1.1"), objc::make_dictionary(names, values)));
  send<void, id>(task, did_receive_response_selector, response.get());
  send<void, id>(task, did_receive_data_selector,
                 objc::make_data({reinterpret_cast<const std::uint8_t*>(page->body.data()),
                                  page->body.size()}));
  send<void>(task, did_finish_selector);
}

// Every task is answered within start: there is nothing to stop.
void stop_task(id, SEL, id, id) {}

Class scheme_handler_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaSchemeHandler", objc::ns_object_class(),
      {objc::method<&start_task>("webView:startURLSchemeTask:"),
       objc::method<&stop_task>("webView:stopURLSchemeTask:")},
      objc::WITH_STATE);
  return cls;
}

}  // namespace

void content_scheme_attach(id configuration, const std::string& home_url) {
  Owned handler = objc::make_object<SchemeState>(scheme_handler_class(), SchemeState{home_url});
  // The configuration keeps the handler.
  send<void, id, id>(configuration, set_scheme_handler_selector, handler.get(),
                     ns_string(CONTENT_SCHEME));
}

}  // namespace quilby::shell::cocoa
