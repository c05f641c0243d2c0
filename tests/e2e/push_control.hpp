#pragma once
// The push control channel of the end-to-end program: through it, a test acts
// as the operating system's push service for the running application.
//
// The program listens on a Unix socket named PUSH_CONTROL_SOCKET in its
// XDG_RUNTIME_DIR (private to each test run). A client sends one JSON object
// per line and gets one JSON object per line back, in order. Each request has
// exactly one member:
//
//   {"token": "<hex>"}          the system reports this device token (NSData)
//   {"fail": "text" | null}     the system reports a failed registration
//                               (NSError, with or without a description)
//   {"notify": {...} | null}    the system hands over a remote notification
//                               (its userInfo as an NSDictionary, or nil)
//   {"answer_with": "<hex>" | null}
//                               later registrations are answered with this
//                               token, or (null) with the failure of a system
//                               without a push service
//   {"requests": true}          only asks for the counts below
//
// The answer is {"ok": true, "registrations": n, "authorizations": n,
// "last_authorization_options": n}: what the application has asked the system
// so far. It is sent once the delegate method that the request triggers has
// returned, so a test that has its answer knows the application has seen the
// report. A malformed request is answered {"ok": false, "error": "text"}.

#include <string_view>

namespace quilby::e2e {

inline constexpr std::string_view PUSH_CONTROL_SOCKET = "quilby-push-control.sock";

// Starts listening on the GLib default main context; the requests are served
// on the main loop once it runs. Call on the main thread before the
// application runs. Ends the process with a message when it cannot listen.
void start_push_control();

} // namespace quilby::e2e
