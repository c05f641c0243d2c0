#include "push/push_state.hpp"

#include <atomic>
#include <mutex>

namespace quilby::push {

namespace {

// The slot holds a heap copy that is never freed: the handle must stay valid
// for any delegate call until the process ends, including during exit.
std::atomic<const shell::ShellApp*> g_push_app{nullptr};

struct TokenSlot {
  std::mutex mutex;
  std::optional<std::string> text;
};

TokenSlot& token_slot() {
  static TokenSlot* slot = new TokenSlot;  // lives as long as the process
  return *slot;
}

}  // namespace

bool offer_push_app(shell::ShellApp app) {
  if (g_push_app.load(std::memory_order_acquire) != nullptr) return false;
  auto* offered = new shell::ShellApp(std::move(app));
  const shell::ShellApp* expected = nullptr;
  if (g_push_app.compare_exchange_strong(expected, offered, std::memory_order_acq_rel)) {
    return true;
  }
  delete offered;
  return false;
}

const shell::ShellApp* push_app() { return g_push_app.load(std::memory_order_acquire); }

void store_device_token(std::string text) {
  TokenSlot& slot = token_slot();
  std::lock_guard lock(slot.mutex);
  slot.text = std::move(text);
}

std::optional<std::string> last_device_token() {
  TokenSlot& slot = token_slot();
  std::lock_guard lock(slot.mutex);
  return slot.text;
}

void with_last_device_token(const std::function<void(const std::optional<std::string>&)>& use) {
  TokenSlot& slot = token_slot();
  std::lock_guard lock(slot.mutex);
  use(slot.text);
}

}  // namespace quilby::push
