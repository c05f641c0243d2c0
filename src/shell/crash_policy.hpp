#pragma once
// What a web view does when its web process ends without being asked to (a
// crash, the system's memory limit): load the page again, but only a few
// times in a short while, so that a page that brings its process down every
// time it loads cannot keep the window reloading forever. Past the limit the
// window shows the built-in page that says the page stopped working
// (content_pages.hpp).

#include <chrono>
#include <cstddef>
#include <deque>

namespace quilby::shell {

struct ReloadLimit {
  std::size_t reloads = 3;           // at most this many reloads...
  std::chrono::seconds window{60};   // ...within this long
};

enum class AfterTermination { reload, show_stopped_page };

// The reloads one web view has made after terminations, oldest first.
using ReloadHistory = std::deque<std::chrono::steady_clock::time_point>;

// Decides for a termination at `now`: a reload when fewer than the limit's
// reloads were made within the window before it (and records it), else the
// stopped page. Reloads older than the window are forgotten.
AfterTermination after_termination(ReloadHistory& history, std::chrono::steady_clock::time_point now,
                                   const ReloadLimit& limit = {});

}  // namespace quilby::shell
