/*
 * Applies the reload limit to one termination, updating the caller's history in place.
 */
#include "shell/crash_policy.hpp"

namespace quilby::shell {

AfterTermination after_termination(ReloadHistory& history,
                                   std::chrono::steady_clock::time_point now, PageRequest request,
                                   const ReloadLimit& limit) {
  while (!history.empty() && now - history.front() >= limit.window) history.pop_front();
  // Reloads at 0, 10 and 20 s with the default limit: one at 30 s gets the stopped page,
  // unrecorded.
  if (history.size() >= limit.reloads) return AfterTermination::show_stopped_page;
  history.push_back(now);
  return request == PageRequest::with_body ? AfterTermination::load_address
                                           : AfterTermination::reload;
}

}  // namespace quilby::shell
