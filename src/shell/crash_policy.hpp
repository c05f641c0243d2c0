#pragma once
// What a web view does when its web process ends without being asked to (a
// crash, the system's memory limit): load the page again, but only a few
// times in a short while, so that a page that brings its process down every
// time it loads cannot keep the window reloading forever. Past the limit the
// window shows the built-in page that says the page stopped working
// (content_pages.hpp).
//
// A page that came from a request with a body (a form sent by POST) is never
// loaded again by reloading its entry of the history: that would send the
// form a second time, unasked. It is loaded by its address instead, a plain
// GET.

#include <chrono>
#include <cstddef>
#include <deque>

namespace quilby::shell {

struct ReloadLimit {
  std::size_t reloads = 3;           // at most this many reloads...
  std::chrono::seconds window{60};   // ...within this long
};

enum class AfterTermination {
  reload,        // the page's entry of the history again
  load_address,  // a plain load (GET) of the page's address
  show_stopped_page,
};

// How the page on show was requested.
enum class PageRequest { without_body, with_body };

// The reloads one web view has made after terminations, oldest first.
using ReloadHistory = std::deque<std::chrono::steady_clock::time_point>;

// Decides for a termination at `now`: the page again when fewer than the
// limit's reloads were made within the window before it (and records it),
// else the stopped page. Reloads older than the window are forgotten. The
// page comes again by its address when it was requested with a body, else by
// its entry of the history.
AfterTermination after_termination(ReloadHistory& history,
                                   std::chrono::steady_clock::time_point now, PageRequest request,
                                   const ReloadLimit& limit = {});

}  // namespace quilby::shell
