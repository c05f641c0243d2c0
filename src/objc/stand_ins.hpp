#pragma once
// Linux stand-ins for the system classes that only Apple's frameworks have,
// registered with the Objective-C runtime so that the push code runs
// unchanged:
//
// - NSApplication: +sharedApplication, -delegate, -setDelegate:,
//   -registerForRemoteNotifications. The shared application's delegate is an
//   instance of the shell's own class QuilbyAppDelegate.
// - UNUserNotificationCenter: +currentNotificationCenter,
//   -requestAuthorizationWithOptions:completionHandler:.
//
// They are built on a root class of their own, not on NSObject: registering
// them, and answering through them, loads no Foundation (see loader.hpp), so
// a start-up on Linux never pays for it.
//
// Linux has no push service. A registration is therefore answered, on the
// main loop (see set_stand_in_main_loop), through the delegate's
// application:didFailToRegisterForRemoteNotificationsWithError: with an error
// object of the stand-ins' own. Like an NSError it answers -domain
// (STAND_IN_ERROR_DOMAIN), -code and -localizedDescription
// (REMOTE_NOTIFICATIONS_UNAVAILABLE), and its strings answer -UTF8String.
// An authorization request is answered on the main loop too: its completion
// handler gets granted NO and a nil error.
//
// The report_* and deliver_* functions let tests act as the system: they call
// the delegate's methods with real Foundation objects on the main loop, which
// loads Foundation. They may be called from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quilby::objc {

inline constexpr std::string_view REMOTE_NOTIFICATIONS_UNAVAILABLE =
    "Remote notifications are not available on this system.";
inline constexpr std::string_view STAND_IN_ERROR_DOMAIN = "app.quilby.portal.push";

// Registers both stand-ins and the delegate. Call on the main thread, before
// the application's set-up step; later calls do nothing.
void install_linux_stand_ins();
// The two halves of install_linux_stand_ins(), for programs that need one
// without the other. Each registers its class once; later calls do nothing.
void install_notification_center_stand_in();
void install_application_stand_in();

// How the stand-ins reach the main loop: `post` queues a task to run later
// on the main thread, and may be called from any thread. An empty function
// (the start) means the build's default: GLib's default main context in a
// build for the GTK backend, the main thread's run loop (main_thread.hpp:
// what -[NSApplication run] serves) in any other.
using MainLoopPost = std::function<void(std::function<void()> task)>;
void set_stand_in_main_loop(MainLoopPost post);

// The build's default (stand_in_main_loop_*.cpp).
void stand_in_default_post(std::function<void()> task);

// What the stand-ins have been asked so far.
struct StandInRequests {
  unsigned registrations = 0;   // registerForRemoteNotifications
  unsigned authorizations = 0;  // requestAuthorizationWithOptions:...
  unsigned long last_authorization_options = 0;
};
StandInRequests stand_in_requests();

// How later registrations are answered: with this device token through
// application:didRegisterForRemoteNotificationsWithDeviceToken:, or, given
// nullopt (the default), with the failure described above.
void answer_registrations_with(std::optional<std::vector<std::uint8_t>> device_token);

// Queue a call of the delegate's method, if it implements it, on the main loop:
// - the token as NSData;
void report_device_token(std::vector<std::uint8_t> token);
// - an NSError with the description (none: an error without one);
void report_registration_failure(std::optional<std::string> description);
// - the userInfo as an NSDictionary, or nil for a JSON null. Strings become
//   NSString, numbers NSNumber, booleans boolean NSNumbers, arrays NSArray,
//   objects NSDictionary and nested nulls NSNull.
void deliver_remote_notification(nlohmann::json user_info);

}  // namespace quilby::objc
