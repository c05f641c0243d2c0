#pragma once
// The three application-delegate methods that install_push_hooks() adds, and
// the texts they build. Each method has the Objective-C type "v@:@@"; the
// receiver, the selector and the application are not used. The system calls
// them on the main thread.

#include "objc/runtime.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace quilby::push {

// application:didRegisterForRemoteNotificationsWithDeviceToken:
// Stores the token's text in last_device_token and sends it as "apns-token".
// A nil or empty token is ignored.
void on_device_token(id self, SEL selector, id application, id device_token);

// application:didFailToRegisterForRemoteNotificationsWithError:
// Sends the error's localized description as "apns-registration-error", or
// "APNs registration failed" when it has none. The stored token stays.
void on_registration_failed(id self, SEL selector, id application, id error);

// application:didReceiveRemoteNotification:
// Sends "apns-notification-opened" with a JSON object of the userInfo's
// top-level entries whose key and value are strings.
void on_remote_notification(id self, SEL selector, id application, id user_info);

// Each byte as two lower-case hexadecimal digits, in order, with no separator.
std::string device_token_text(std::span<const std::uint8_t> bytes);

}  // namespace quilby::push
