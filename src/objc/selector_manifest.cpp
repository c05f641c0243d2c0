/*
 * Builds the program's selector manifest as a constant table and hands it out read-only. Each
 * entry is written with the short ROW alias for QUILBY_SELECTOR_ROW, which turns the listed result
 * and parameter types into three columns of the SelectorRow: the signature as text, the type
 * encoding from method_types, and the parameter count. The table is grouped by framework (the root
 * object, Foundation, AppKit, UserNotifications, then the program's own classes).
 * selector_manifest() is the only way out of this file, and callers get a span over the table
 * rather than a copy.
 */
#include "objc/selector_manifest.hpp"

namespace quilby::objc {

namespace {

// The columns: owner, kind, selector, header, macOS version, run-time check,
// GNUstep stand-in, then the C++ signature (result, parameters).
#define ROW QUILBY_SELECTOR_ROW

constexpr SelectorRow rows[] = {
    // -- The root object ------------------------------------------------------
    ROW("NSObject", CLASS, "alloc", "Foundation/NSObject.h", "10.0", NONE, "", id),
    ROW("NSObject", INSTANCE, "init", "Foundation/NSObject.h", "10.0", NONE, "", id),
    ROW("NSObject", INSTANCE, "dealloc", "Foundation/NSObject.h", "10.0", NONE, "", void),
    ROW("NSObject", INSTANCE, "retain", "Foundation/NSObject.h", "10.0", NONE, "", id),
    ROW("NSObject", INSTANCE, "release", "Foundation/NSObject.h", "10.0", NONE, "", void),
    ROW("NSObject", INSTANCE, "autorelease", "Foundation/NSObject.h", "10.0", NONE, "", id),
    ROW("NSObject", INSTANCE, "class", "Foundation/NSObject.h", "10.0", NONE, "", Class),
    ROW("NSObject", CLASS, "class", "Foundation/NSObject.h", "10.0", NONE, "", Class),
    ROW("NSObject", INSTANCE, "respondsToSelector:", "Foundation/NSObject.h", "10.0", NONE, "",
        Bool, SEL),
    ROW("NSObject", CLASS, "respondsToSelector:", "Foundation/NSObject.h", "10.0", NONE, "", Bool,
        SEL),
    ROW("NSObject", INSTANCE, "isKindOfClass:", "Foundation/NSObject.h", "10.0", NONE, "", Bool,
        Class),
    ROW("NSObject", INSTANCE, "performSelectorOnMainThread:withObject:waitUntilDone:",
        "Foundation/NSThread.h", "10.0", NONE, "", void, SEL, id, Bool),

    // -- Foundation -----------------------------------------------------------
    ROW("NSAutoreleasePool", INSTANCE, "drain", "Foundation/NSAutoreleasePool.h", "10.4", NONE, "",
        void),
    ROW("NSString", INSTANCE, "UTF8String", "Foundation/NSString.h", "10.0", NONE, "",
        const char*),
    ROW("NSString", INSTANCE, "initWithBytes:length:encoding:", "Foundation/NSString.h", "10.0",
        NONE, "", id, const void*, unsigned long, unsigned long),
    ROW("NSData", CLASS, "dataWithBytes:length:", "Foundation/NSData.h", "10.0", NONE, "", id,
        const void*, unsigned long),
    ROW("NSData", INSTANCE, "length", "Foundation/NSData.h", "10.0", NONE, "", unsigned long),
    ROW("NSData", INSTANCE, "bytes", "Foundation/NSData.h", "10.0", NONE, "", const void*),
    ROW("NSNumber", CLASS, "numberWithLongLong:", "Foundation/NSValue.h", "10.0", NONE, "", id,
        long long),
    ROW("NSNumber", CLASS, "numberWithDouble:", "Foundation/NSValue.h", "10.0", NONE, "", id,
        double),
    ROW("NSNumber", CLASS, "numberWithBool:", "Foundation/NSValue.h", "10.0", NONE, "", id, Bool),
    ROW("NSNull", CLASS, "null", "Foundation/NSNull.h", "10.0", NONE, "", id),
    ROW("NSArray", CLASS, "arrayWithObjects:count:", "Foundation/NSArray.h", "10.0", NONE, "", id,
        const id*, unsigned long),
    ROW("NSArray", INSTANCE, "count", "Foundation/NSArray.h", "10.0", NONE, "", unsigned long),
    ROW("NSArray", INSTANCE, "objectAtIndex:", "Foundation/NSArray.h", "10.0", NONE, "", id,
        unsigned long),
    ROW("NSDictionary", CLASS, "dictionaryWithObjects:forKeys:count:",
        "Foundation/NSDictionary.h", "10.0", NONE, "", id, const id*, const id*, unsigned long),
    ROW("NSDictionary", INSTANCE, "allKeys", "Foundation/NSDictionary.h", "10.0", NONE, "", id),
    ROW("NSDictionary", INSTANCE, "objectForKey:", "Foundation/NSDictionary.h", "10.0", NONE, "",
        id, id),
    ROW("NSError", CLASS, "errorWithDomain:code:userInfo:", "Foundation/NSError.h", "10.3", NONE,
        "", id, id, long, id),
    ROW("NSError", INSTANCE, "domain", "Foundation/NSError.h", "10.3", NONE, "", id),
    ROW("NSError", INSTANCE, "code", "Foundation/NSError.h", "10.3", NONE, "", long),
    ROW("NSError", INSTANCE, "localizedDescription", "Foundation/NSError.h", "10.3", NONE, "", id),
    ROW("NSThread", CLASS, "isMainThread", "Foundation/NSThread.h", "10.5", NONE, "", Bool),
    ROW("NSRunLoop", CLASS, "currentRunLoop", "Foundation/NSRunLoop.h", "10.0", NONE, "", id),
    ROW("NSRunLoop", INSTANCE, "performSelector:target:argument:order:modes:",
        "Foundation/NSRunLoop.h", "10.0", NONE, "", void, SEL, id, id, unsigned long, id),

    // -- AppKit ---------------------------------------------------------------
    ROW("NSApplication", CLASS, "sharedApplication", "AppKit/NSApplication.h", "10.0", NONE, "",
        id),
    ROW("NSApplication", INSTANCE, "delegate", "AppKit/NSApplication.h", "10.0", NONE, "", id),
    ROW("NSApplication", INSTANCE, "setDelegate:", "AppKit/NSApplication.h", "10.0", NONE, "",
        void, id),
    ROW("NSApplication", INSTANCE, "registerForRemoteNotifications", "AppKit/NSApplication.h",
        "10.14", NONE, "install_application_stand_in", void),
    ROW("<NSApplicationDelegate>", INSTANCE,
        "application:didRegisterForRemoteNotificationsWithDeviceToken:", "AppKit/NSApplication.h",
        "10.7", NONE, "install_application_stand_in", void, id, id),
    ROW("<NSApplicationDelegate>", INSTANCE,
        "application:didFailToRegisterForRemoteNotificationsWithError:", "AppKit/NSApplication.h",
        "10.7", NONE, "install_application_stand_in", void, id, id),
    ROW("<NSApplicationDelegate>", INSTANCE, "application:didReceiveRemoteNotification:",
        "AppKit/NSApplication.h", "10.7", NONE, "install_application_stand_in", void, id, id),

    // -- UserNotifications ----------------------------------------------------
    ROW("UNUserNotificationCenter", CLASS, "currentNotificationCenter",
        "UserNotifications/UNUserNotificationCenter.h", "10.14", NONE,
        "install_notification_center_stand_in", id),
    ROW("UNUserNotificationCenter", INSTANCE, "requestAuthorizationWithOptions:completionHandler:",
        "UserNotifications/UNUserNotificationCenter.h", "10.14", NONE,
        "install_notification_center_stand_in", void, unsigned long, BlockRef),

    // -- The program's own classes --------------------------------------------
    ROW("QuilbyMainThreadTask", INSTANCE, "run", "", "10.0", NONE, "", void),
};

#undef ROW

}  // namespace

// The array is constexpr, so it is filled in at compile time, and it lives for the whole process;
// the returned span therefore never dangles. The span's length comes from the array's own size, so
// adding or removing a ROW needs no other change here. The rows are const and cannot be changed
// through the span.
std::span<const SelectorRow> selector_manifest() { return rows; }

}  // namespace quilby::objc
