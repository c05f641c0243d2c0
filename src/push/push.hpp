#pragma once
// Remote (push) notifications for the portal pages.
//
// At set-up, install_push_hooks() asks the user for permission to show
// notifications, adds the three push methods to the application delegate's
// class and registers the application for remote notifications. The system's
// answers reach the pages as events: "apns-token" (the device token as
// lower-case hex), "apns-registration-error" (a text) and
// "apns-notification-opened" (the string entries of the notification's
// userInfo). Pages allowed to do so call register_for_remote_notifications to
// register again and have a stored device token sent to them once more.

#include "shell/shell.hpp"

#include <string_view>

namespace quilby::push {

inline constexpr std::string_view REGISTER_COMMAND = "register_for_remote_notifications";
inline constexpr std::string_view TOKEN_EVENT = "apns-token";
inline constexpr std::string_view REGISTRATION_ERROR_EVENT = "apns-registration-error";
inline constexpr std::string_view NOTIFICATION_OPENED_EVENT = "apns-notification-opened";
// Sent with "apns-registration-error" when the error has no usable description.
inline constexpr std::string_view REGISTRATION_FAILED_TEXT = "APNs registration failed";
// Badge (1), sound (2) and alert (4).
inline constexpr unsigned long AUTHORIZATION_OPTIONS = 7;

// Installs the push hooks; call once, on the main thread, after the main
// window and the menu bar exist. Keeps the first handle it is given for the
// life of the process. Ends the process when NSApplication or
// UNUserNotificationCenter is missing.
void install_push_hooks(shell::ShellApp app);

// The application's page-command handler. Handles REGISTER_COMMAND (whatever
// its arguments) and returns false for every other command. The call
// completes with null once the registration task has been handed to the main
// thread (it runs at once when the call arrives there), or fails with the
// shell's error text when the main loop refuses it. May be called on any
// thread.
bool handle_page_command(shell::Invoke& invoke);

// Hands the registration task to the application's main thread: request
// registration from the system, then send a stored device token to the pages
// again. Fails with the shell's error text when the main loop is gone.
shell::Result<> register_for_remote_notifications(const shell::ShellApp& app);

}  // namespace quilby::push
