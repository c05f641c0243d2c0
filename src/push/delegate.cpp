/*
 * Turns the system's push answers into page events. Each delegate method opens an autorelease
 * pool, converts its Foundation argument to text or JSON, and hands it to send_event. send_event
 * emits through the handle kept in push state, and drops the event while no handle has been
 * offered. The device-token method also stores its text, so that the registration command can send
 * it again, and it stores it before emitting.
 */
#include "push/delegate.hpp"

#include "objc/foundation.hpp"
#include "push/push.hpp"
#include "push/push_state.hpp"

#include <cstddef>
#include <map>
#include <optional>

namespace quilby::push {

namespace {

constinit objc::ClassRef string_class{"NSString"};

constinit objc::Selector length_selector{"length"};
constinit objc::Selector bytes_selector{"bytes"};
constinit objc::Selector localized_description_selector{"localizedDescription"};
constinit objc::Selector all_keys_selector{"allKeys"};
constinit objc::Selector count_selector{"count"};
constinit objc::Selector object_at_index_selector{"objectAtIndex:"};
constinit objc::Selector object_for_key_selector{"objectForKey:"};

// Sends the event through push_app when it is filled; the outcome is not
// looked at.
void send_event(std::string_view name, nlohmann::json payload) {
  if (const shell::ShellApp* app = push_app()) {
    (void)app->emit(shell::PageEvent{std::string(name), std::move(payload)});
  }
}

}  // namespace

// Indexes the digit table by each nibble. For example, bytes 0x0A, 0xFF give nibbles 0 and 10,
// then 15 and 15, so the text is "0aff". Each byte becomes two characters, hence the reserve.
std::string device_token_text(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

void on_device_token(id, SEL, id, id device_token) {
  objc::AutoreleasePool pool;
  if (device_token == nullptr) return;
  const auto length = objc::send<unsigned long>(device_token, length_selector);
  const auto* bytes = objc::send<const void*>(device_token, bytes_selector);
  // An empty token, or one without bytes, leaves the stored token unchanged and sends no event.
  if (length == 0 || bytes == nullptr) return;

  std::string text = device_token_text({static_cast<const std::uint8_t*>(bytes), length});
  store_device_token(text);
  // Sent after the lock is released.
  send_event(TOKEN_EVENT, std::move(text));
}

void on_registration_failed(id, SEL, id, id error) {
  objc::AutoreleasePool pool;
  // ns_string_to_text gives nullopt for a nil description or a failing UTF8String, which selects
  // the fixed text; malformed UTF-8 is kept, with U+FFFD in place of the bad bytes.
  std::optional<std::string> text =
      objc::ns_string_to_text(objc::send(error, localized_description_selector));
  send_event(REGISTRATION_ERROR_EVENT,
             text ? std::move(*text) : std::string(REGISTRATION_FAILED_TEXT));
}

void on_remote_notification(id, SEL, id, id user_info) {
  objc::AutoreleasePool pool;
  std::map<std::string, std::string> entries;
  // A nil key list leaves entries empty, so the page still gets an empty object.
  if (id keys = objc::send(user_info, all_keys_selector)) {
    const auto count = objc::send<unsigned long>(keys, count_selector);
    Class string = string_class.require();
    for (unsigned long index = 0; index < count; ++index) {
      id key = objc::send<id, unsigned long>(keys, object_at_index_selector, index);
      id value = objc::send<id, id>(user_info, object_for_key_selector, key);
      // Only string values are passed on. Keys of other kinds are skipped too.
      if (!objc::is_kind_of(value, string) || !objc::is_kind_of(key, string)) continue;
      std::optional<std::string> key_text = objc::ns_string_to_text(key);
      std::optional<std::string> value_text = objc::ns_string_to_text(value);
      if (!key_text || !value_text) continue;
      // Two keys can have the same text (one cut at a NUL, say): the later
      // one in allKeys order wins.
      entries.insert_or_assign(std::move(*key_text), std::move(*value_text));
    }
  }
  // Starts as an explicit object because a default json is null; a notification without string
  // entries therefore sends {}.
  nlohmann::json payload = nlohmann::json::object();
  for (auto& [key, value] : entries) payload[key] = std::move(value);
  send_event(NOTIFICATION_OPENED_EVENT, std::move(payload));
}

}  // namespace quilby::push
