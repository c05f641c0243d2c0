/*
 * Implements a shell platform without a display that records into a PlatformLog shared with the
 * test. emit and emit_to append each event and then call the log's observer, and post queues tasks
 * until refuse_posts is set. Tasks wait in the queue until the test calls run_queued. Window and
 * script calls always fail, and make_fake_app builds a real app on this platform with the push
 * command handler.
 */
#include "fake_platform.hpp"

#include "push/push.hpp"

namespace quilby::test {

std::vector<shell::PageEvent> PlatformLog::events_named(std::string_view name) {
  std::lock_guard lock(mutex);
  std::vector<shell::PageEvent> found;
  for (const auto& event : events) {
    if (event.name == name) found.push_back(event);
  }
  return found;
}

std::size_t PlatformLog::queued_count() {
  std::lock_guard lock(mutex);
  return queued.size();
}

// The lock is released before each task runs, so a task may post further tasks; those run in the
// same call, and the loop returns only when it finds the queue empty.
void PlatformLog::run_queued() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex);
      if (queued.empty()) return;
      task = std::move(queued.front());
      queued.pop_front();
    }
    task();
  }
}

shell::Result<> FakePlatform::create_window(const shell::WindowSpec&) {
  return shell::make_error("no windows without a display");
}

shell::Result<> FakePlatform::eval(std::string_view, std::string) {
  return shell::make_error("no web views without a display");
}

shell::Result<> FakePlatform::emit(const shell::PageEvent& event) {
  // The observer is copied under the lock and called after the lock is released, so it may read
  // the log or emit again without blocking on the non-recursive mutex.
  std::function<void(const shell::PageEvent&)> observer;
  {
    std::lock_guard lock(m_log->mutex);
    m_log->events.push_back(event);
    observer = m_log->on_emit;
  }
  if (observer) observer(event);
  return {};
}

shell::Result<> FakePlatform::emit_to(std::string_view, const shell::PageEvent& event) {
  return emit(event);
}

bool FakePlatform::is_main_thread() const {
  return std::this_thread::get_id() == m_log->main_thread;
}

shell::Result<> FakePlatform::post(std::function<void()> task) {
  std::lock_guard lock(m_log->mutex);
  if (m_log->refuse_posts) return shell::make_error(*m_log->refuse_posts);
  m_log->queued.push_back(std::move(task));
  return {};
}

shell::ShellApp make_fake_app(std::shared_ptr<PlatformLog> log) {
  return shell::AppCore::make_app(shell::BuildContext{}, &push::handle_page_command, {},
                                  [log](shell::AppCore&) -> std::unique_ptr<shell::Platform> {
                                    return std::make_unique<FakePlatform>(log);
                                  });
}

}  // namespace quilby::test
