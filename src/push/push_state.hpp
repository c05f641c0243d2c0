#pragma once
// The push state shared by the hooks, the delegate methods and the
// registration command. Process-wide, empty at start, never cleared.

#include "shell/shell.hpp"

#include <functional>
#include <optional>
#include <string>

namespace quilby::push {

// push_app: the application handle the push code sends events through.
// Write-once: the first offer is kept and later offers are released. Returns
// whether this offer was kept.
bool offer_push_app(shell::ShellApp app);
// The kept handle, or nullptr while none was offered. Lock-free; once set it
// never changes.
const shell::ShellApp* push_app();

// last_device_token: the most recent device-token text, under its own lock.
void store_device_token(std::string text);
// A copy of the stored text.
std::optional<std::string> last_device_token();
// Calls `use` with the stored text while holding the lock.
void with_last_device_token(const std::function<void(const std::optional<std::string>&)>& use);

}  // namespace quilby::push
