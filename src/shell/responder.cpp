#include "shell/shell.hpp"

#include <mutex>

namespace quilby::shell {

// The shared state of the copies of one responder. A request whose last
// responder goes away unanswered is rejected, so that the page's promise
// always settles.
struct Responder::State {
  std::mutex lock;
  Sink sink;
  bool done = false;

  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!done && sink) sink(false, "The command ended without a result");
  }

  // Takes the sink if this is the first completion.
  Sink take() {
    std::lock_guard guard(lock);
    if (done) return {};
    done = true;
    return std::move(sink);
  }
};

Responder::Responder(Sink sink) : m_state(std::make_shared<State>(std::move(sink))) {}

void Responder::resolve(nlohmann::json value) const {
  if (!m_state) return;
  if (Sink sink = m_state->take()) sink(true, std::move(value));
}

void Responder::reject(nlohmann::json value) const {
  if (!m_state) return;
  if (Sink sink = m_state->take()) sink(false, std::move(value));
}

bool Responder::done() const {
  if (!m_state) return true;
  std::lock_guard guard(m_state->lock);
  return m_state->done;
}

}  // namespace quilby::shell
