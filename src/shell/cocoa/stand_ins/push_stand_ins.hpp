#pragma once
// Stand-ins for what GNUstep lacks of the push path: the UserNotifications
// center (+[UNUserNotificationCenter currentNotificationCenter],
// -requestAuthorizationWithOptions:completionHandler:) and the application's
// -registerForRemoteNotifications (macOS 10.14), added to GNUstep's real
// NSApplication. Never part of a build for Apple's systems.
//
// Every call is recorded (webkit_stand_ins.hpp: set_stand_in_recorder). As
// on a system with no push service, an authorization request is answered NO
// with no error, and a registration with
// application:didFailToRegisterForRemoteNotificationsWithError: (an NSError of
// the domain "app.quilby.portal.push" whose description is "Remote
// notifications are not available on this system."), each on a later turn
// of the main loop. The report_* functions act as the system does: they call
// the application delegate's methods at once. Main thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quilby::shell::cocoa {

// Registers the classes and the method once; later calls do nothing.
void install_push_stand_ins();

void report_device_token(const std::vector<std::uint8_t>& token);
// An NSError with the description (none: an error without one).
void report_registration_failure(const std::optional<std::string>& description);
// The userInfo as an NSDictionary (strings, numbers, booleans, arrays,
// objects and nulls become their Foundation forms).
void report_remote_notification(const nlohmann::json& user_info);

}  // namespace quilby::shell::cocoa
