// The Objective-C layer against the real runtime and GNUstep's Foundation:
// message sends, lookups, blocks, pools, strings, and the Linux stand-ins.

#include "objc/encoding.hpp"
#include "objc/foundation.hpp"
#include "objc/loader.hpp"
#include "objc/runtime.hpp"
#include "objc/stand_ins.hpp"
#include "test_objects.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quilby::objc {
namespace {

using test::pump_main_loop;

constinit Selector double_value_selector{"doubleValue"};
constinit Selector float_value_selector{"floatValue"};
constinit Selector long_long_value_selector{"longLongValue"};
constinit Selector number_with_float_selector{"numberWithFloat:"};
constinit Selector shared_application_selector{"sharedApplication"};
constinit Selector delegate_selector{"delegate"};
constinit Selector set_delegate_selector{"setDelegate:"};
constinit Selector register_selector{"registerForRemoteNotifications"};
constinit Selector current_center_selector{"currentNotificationCenter"};
constinit Selector request_authorization_selector{
    "requestAuthorizationWithOptions:completionHandler:"};
constinit Selector did_register_selector{
    "application:didRegisterForRemoteNotificationsWithDeviceToken:"};
constinit Selector did_fail_selector{
    "application:didFailToRegisterForRemoteNotificationsWithError:"};
constinit Selector did_receive_selector{"application:didReceiveRemoteNotification:"};
constinit Selector localized_description_selector{"localizedDescription"};
constinit Selector length_selector{"length"};
constinit Selector bytes_selector{"bytes"};
constinit Selector count_selector{"count"};
constinit Selector object_for_key_selector{"objectForKey:"};
constinit Selector dealloc_selector{"dealloc"};
constinit Selector autorelease_selector{"autorelease"};

constinit ClassRef string_class{"NSString"};
constinit ClassRef number_class{"NSNumber"};
constinit ClassRef dictionary_class{"NSDictionary"};
constinit ClassRef array_class{"NSArray"};
constinit ClassRef null_class{"NSNull"};

// -- Strings --------------------------------------------------------------------

#define FFFD "\xEF\xBF\xBD"
TEST(Utf8Replacement, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    const char* what;
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "plain", "plain"},
      {"two, three and four bytes", "gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83 \xF0\x9F\x98\x80",
       "gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83 \xF0\x9F\x98\x80"},
      {"never a lead byte", "\xFF", FFFD},
      {"lone continuation", "a\x80" "b", "a" FFFD "b"},
      {"overlong two", "\xC0\xAF", FFFD FFFD},
      {"overlong three", "\xE0\x80\xAF", FFFD FFFD FFFD},
      {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"F5 lead", "\xF5\x80", FFFD FFFD},
      {"cut short at the end", "\xE2\x82", FFFD},
      {"cut short by ASCII", "\xE2\x82" "a", FFFD "a"},
      {"cut short by a lead", "\xF0\x9F\x98\xF0\x9F\x98\x80", FFFD "\xF0\x9F\x98\x80"},
      {"lead alone", "\xC3", FFFD},
  };
  // All cases share one assertion, so the case's label is streamed to name the one that failed.
  for (const Case& c : cases) EXPECT_EQ(utf8_with_replacement(c.bytes), c.text) << c.what;
}
#undef FFFD

class StringTest : public testing::Test {
protected:
  // Objects autoreleased during a string test are released when the fixture is destroyed.
  AutoreleasePool m_pool;
};

TEST_F(StringTest, TextOfAnNSString) {
  // A nil string gives no text at all, which differs from the empty string's "".
  EXPECT_EQ(ns_string_to_text(nullptr), std::nullopt);
  EXPECT_EQ(ns_string_to_text(make_string("")), "");
  const std::string text = "Gr\xC3\xBC\xC3\x9F"
                           "e \xE2\x98\x83 \xF0\x9F\x98\x80 \"q\" \\";
  EXPECT_EQ(ns_string_to_text(make_string(text)), text);
}

TEST_F(StringTest, TextEndsAtTheFirstNul) {
  // The length of 5 shows that the NUL is inside the string, yet the converted text stops before
  // it and gives "ab".
  id string = make_string(std::string_view("ab\0cd", 5));
  ASSERT_NE(string, nullptr);
  EXPECT_EQ(send<unsigned long>(string, length_selector), 5u);
  EXPECT_EQ(ns_string_to_text(string), "ab");
}

TEST_F(StringTest, NoUtf8FormGivesNoText) {
  // A lone surrogate has no UTF-8 form: GNUstep raises, Apple's Foundation
  // returns NULL. Both give no text, and the process goes on.
  id lone = test::string_without_utf8_form("a");
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(send<unsigned long>(lone, length_selector), 2u);
  EXPECT_EQ(ns_string_to_text(lone), std::nullopt);
  // The same string is converted a second time to show that the first failure, raised or not, does
  // not prevent the same call from working again.
  EXPECT_EQ(ns_string_to_text(lone), std::nullopt);
  EXPECT_EQ(ns_string_to_text(test::string_raising_on_utf8()), std::nullopt);
  EXPECT_EQ(ns_string_to_text(test::string_with_null_utf8()), std::nullopt);
  // An ordinary string still converts after all of those failures.
  EXPECT_EQ(ns_string_to_text(make_string("after")), "after");
}

TEST_F(StringTest, InvalidBytesFromUtf8StringAreReplaced) {
  // Each invalid byte is replaced on its own, as in the table's "never a lead byte" and "cut short
  // by ASCII" cases.
  EXPECT_EQ(ns_string_to_text(test::string_with_utf8_bytes("a\xFF\xC3(b")),
            "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
}

// Building a string goes the other way: invalid input gives no string rather than replaced text.
TEST_F(StringTest, InvalidUtf8MakesNoString) { EXPECT_EQ(make_string("\xFF"), nullptr); }

// -- Message sends ----------------------------------------------------------------

TEST(SendTest, NilReceiverYieldsZeroOfEveryResultType) {
  // Each result type is read from a nil receiver, so floating-point, wide integer, object and Bool
  // results must all come back as zero.
  EXPECT_EQ(send<double>(static_cast<id>(nullptr), double_value_selector), 0.0);
  EXPECT_EQ(send<float>(static_cast<id>(nullptr), float_value_selector), 0.0f);
  EXPECT_EQ(send<long long>(static_cast<id>(nullptr), long_long_value_selector), 0);
  EXPECT_EQ(send(static_cast<id>(nullptr), delegate_selector), nullptr);
  EXPECT_FALSE(is_yes(send<Bool>(static_cast<id>(nullptr), delegate_selector)));
  // A void send to nil must simply return.
  send<void>(static_cast<id>(nullptr), register_selector);  // no crash, nothing sent
}

TEST(SendTest, FloatingPointAndWideArgumentsArriveIntact) {
  AutoreleasePool pool;
  id number = send<id, float>(number_class.require(), number_with_float_selector, 1.25f);
  // 1.25 is exact as a float, so equality shows that the float argument and the float result both
  // arrived unchanged.
  EXPECT_EQ(send<float>(number, float_value_selector), 1.25f);
  EXPECT_EQ(send<double>(make_real_number(-2.5e300), double_value_selector), -2.5e300);
  // The value fills all 64 bits, so any narrowing of the long long on the way in or out would
  // change it.
  EXPECT_EQ(send<long long>(make_integer_number(-0x7123456789abcdefLL), long_long_value_selector),
            -0x7123456789abcdefLL);
}

// With the test's arguments this gives 1.5 * 2.0 + 7 = 10.0.
double scaled(id, SEL, double value, float factor, long offset) {
  return value * static_cast<double>(factor) + static_cast<double>(offset);
}

TEST(SendTest, ClassMethodsLiveOnTheMetaclass) {
  constinit static Selector scaled_selector{"scaled:by:plus:"};
  Class cls = test::make_class("TestScaler", "NSObject", [](Class c) {
    // The method goes on the metaclass, which makes it a class method; in "d@:dfq" the q stands
    // for the 64-bit long offset.
    class_addMethod(metaclass_of(c), scaled_selector, as_imp(&scaled), "d@:dfq");
  });
  EXPECT_EQ((send<double, double, float, long>(cls, scaled_selector, 1.5, 2.0f, 7)), 10.0);
  // The class itself, sent as an object, responds, while class_respondsToSelector asks about its
  // instances and finds nothing.
  EXPECT_TRUE(responds_to(as_object(cls), scaled_selector));
  EXPECT_FALSE(class_respondsToSelector(cls, scaled_selector));  // not an instance method
}

// -- Lookups ------------------------------------------------------------------------

TEST(LookupTest, SelectorIsTheRegisteredOne) {
  static Selector selector{"someSelector:with:"};
  // The selector resolves to the runtime's registered selector for its name and gives the same
  // value on every get.
  EXPECT_TRUE(sel_isEqual(selector.get(), sel_registerName("someSelector:with:")));
  EXPECT_EQ(selector.get(), selector.get());
  EXPECT_STREQ(sel_getName(selector), "someSelector:with:");
}

TEST(LookupTest, ClassIsFoundOnceRegisteredAndKept) {
  static ClassRef later{"TestRegisteredLater"};
  // A failed find is not remembered, so the same ClassRef finds the class once it has been
  // registered.
  EXPECT_EQ(later.find(), nullptr);  // not yet: looked for again next time
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "TestRegisteredLater", 0);
  objc_registerClassPair(cls);
  EXPECT_EQ(later.find(), cls);
  EXPECT_EQ(later.require(), cls);
  EXPECT_NE(string_class.require(), nullptr);
}

TEST(LookupTest, MissingClassEndsTheProcessWithItsMessage) {
  static ClassRef missing{"TestNeverRegistered"};
  // The pattern is anchored at both ends, so the message must be the only output on stderr.
  EXPECT_EXIT(missing.require(), testing::ExitedWithCode(EXIT_FAILURE),
              "^Class with name TestNeverRegistered could not be found\n$");
}

// -- Blocks and pools -------------------------------------------------------------

struct BlockCalls {
  int count = 0;
  // granted and error start as non-zero values, so a test expecting NO or nil can tell that the
  // block wrote them.
  Bool granted = 1;
  id error = reinterpret_cast<id>(1);
};
BlockCalls g_block_calls;

using AnswerBlock = GlobalBlock<Bool, id>;
// The first parameter is the block itself, as with any block's invoke function.
void record_answer(AnswerBlock*, Bool granted, id error) {
  ++g_block_calls.count;
  g_block_calls.granted = granted;
  g_block_calls.error = error;
}
// The signature says the block returns void and takes the block, a BOOL and an object.
const BlockDescriptor answer_descriptor{0, sizeof(AnswerBlock),
                                        "v@?" QUILBY_OBJC_BOOL_ENCODING "@"};
constinit const AnswerBlock answer_block = make_global_block(&record_answer, &answer_descriptor);

TEST(BlockTest, GlobalBlockCopiesToItselfAndCallsThrough) {
  g_block_calls = {};
  // Copying a global block gives back the same block, so the copy and the original are one object.
  void* copy = _Block_copy(&answer_block);
  EXPECT_EQ(copy, &answer_block);
  call_block<Bool, id>(copy, to_bool(true), nullptr);
  _Block_release(copy);
  EXPECT_EQ(g_block_calls.count, 1);
  EXPECT_TRUE(is_yes(g_block_calls.granted));
  EXPECT_EQ(g_block_calls.error, nullptr);
}

int g_deallocs = 0;
void counting_dealloc(id self, SEL selector) {
  ++g_deallocs;
  // After counting, dealloc is passed on to the superclass's implementation so that the object is
  // still freed.
  objc_super super_call{self, class_getSuperclass(object_getClass(self))};
  reinterpret_cast<void (*)(id, SEL)>(
      reinterpret_cast<void (*)()>(objc_msg_lookup_super(&super_call, selector)))(self, selector);
}

TEST(PoolTest, AutoreleasedObjectsGoWhenThePoolEnds) {
  Class cls = test::make_class("TestCounted", "NSObject", [](Class c) {
    class_addMethod(c, dealloc_selector, as_imp(&counting_dealloc), "v@:");
  });
  // Two objects go into the inner pool and die with it (2); the third waits in the outer pool
  // until that pool ends (3).
  g_deallocs = 0;
  {
    AutoreleasePool outer;
    {
      AutoreleasePool inner;
      send(test::new_object(cls), autorelease_selector);
      send(test::new_object(cls), autorelease_selector);
      EXPECT_EQ(g_deallocs, 0);
    }
    EXPECT_EQ(g_deallocs, 2);
    send(test::new_object(cls), autorelease_selector);
    EXPECT_EQ(g_deallocs, 2);
  }
  EXPECT_EQ(g_deallocs, 3);
}

// -- Foundation builders ----------------------------------------------------------

TEST(BuilderTest, ObjectsHoldWhatTheyWereMadeFrom) {
  AutoreleasePool pool;
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xff};
  id data = make_data(bytes);
  ASSERT_EQ(send<unsigned long>(data, length_selector), 3u);
  const auto* stored = static_cast<const std::uint8_t*>(send<const void*>(data, bytes_selector));
  // The bytes are read back through bytes and length; the leading 0x00 counts toward the length of
  // 3.
  EXPECT_EQ(std::vector<std::uint8_t>(stored, stored + 3), bytes);

  const id keys[] = {make_string("a"), make_string("b")};
  const id values[] = {make_integer_number(1), make_null()};
  // keys[i] pairs with values[i], so "b" maps to the NSNull value.
  id dictionary = make_dictionary(keys, values);
  EXPECT_EQ(send<unsigned long>(dictionary, count_selector), 2u);
  EXPECT_TRUE(
      is_kind_of(send<id, id>(dictionary, object_for_key_selector, keys[1]), null_class.require()));

  id error = make_error("test.domain", 42, "Went wrong \xE2\x80\x94 badly");
  // The description, with its multi-byte character, must come back unchanged through
  // localizedDescription.
  EXPECT_EQ(ns_string_to_text(send(error, localized_description_selector)),
            "Went wrong \xE2\x80\x94 badly");
}

// -- Stand-ins ------------------------------------------------------------------------

// A delegate class of the test's own that records what the system told it.
struct DelegateCalls {
  std::vector<std::string> methods;
  std::vector<id> applications;
  std::vector<std::vector<std::uint8_t>> tokens;
  std::vector<std::optional<std::string>> errors;
  // Retained by record_notification so that the test can inspect the dictionaries after the pool
  // and main loop have run; they are released at the end of the test.
  std::vector<id> user_infos;  // retained
};
DelegateCalls g_calls;

void record_token(id, SEL, id application, id token) {
  g_calls.methods.push_back("token");
  g_calls.applications.push_back(application);
  const auto* bytes = static_cast<const std::uint8_t*>(send<const void*>(token, bytes_selector));
  // The token's bytes are copied out at the time of the call, with bytes and length.
  g_calls.tokens.emplace_back(bytes, bytes + send<unsigned long>(token, length_selector));
}
void record_failure(id, SEL, id application, id error) {
  g_calls.methods.push_back("failure");
  g_calls.applications.push_back(application);
  // Kept as an optional, because a description that cannot be converted gives no text.
  g_calls.errors.push_back(ns_string_to_text(send(error, localized_description_selector)));
}
void record_notification(id, SEL, id application, id user_info) {
  g_calls.methods.push_back("notification");
  g_calls.applications.push_back(application);
  g_calls.user_infos.push_back(retain(user_info));
}

class StandInTest : public testing::Test {
protected:
  StandInTest() {
    // g_calls is cleared here so that each test sees only its own delegate calls.
    install_linux_stand_ins();
    g_calls = {};
    m_application = send(objc_getClass("NSApplication"), shared_application_selector);
  }

  // Makes a recording delegate the application's delegate.
  void use_recording_delegate() {
    Class cls = test::make_class("TestRecordingDelegate", "NSObject", [](Class c) {
      class_addMethod(c, did_register_selector, as_imp(&record_token), "v@:@@");
      class_addMethod(c, did_fail_selector, as_imp(&record_failure), "v@:@@");
      class_addMethod(c, did_receive_selector, as_imp(&record_notification), "v@:@@");
    });
    id delegate = test::new_object(cls);
    send<void, id>(m_application, set_delegate_selector, delegate);
    // The reference that new_object returned is dropped once the delegate has been handed to the
    // application.
    release(delegate);
  }

  AutoreleasePool m_pool;
  id m_application = nullptr;
};

TEST_F(StandInTest, SharedApplicationHasTheShellsDelegate) {
  ASSERT_NE(m_application, nullptr);
  EXPECT_EQ(send(objc_getClass("NSApplication"), shared_application_selector), m_application);
  id delegate = send(m_application, delegate_selector);
  ASSERT_NE(delegate, nullptr);
  EXPECT_STREQ(object_getClassName(delegate), "QuilbyAppDelegate");
  install_linux_stand_ins();  // a second call changes nothing
  EXPECT_EQ(send(m_application, delegate_selector), delegate);
}

// The stand-ins' own error, as a delegate method sees it during the call.
struct SeenError {
  std::optional<std::string> domain;
  long code = 0;
  // Each string is optional, because conversion may give no text.
  std::optional<std::string> description;
};
std::vector<SeenError> g_seen_errors;
id g_kept_error = nullptr;  // the last one, retained

constinit Selector domain_selector{"domain"};
constinit Selector class_selector{"class"};
constinit Selector code_selector{"code"};

void see_error(id, SEL, id, id error) {
  g_seen_errors.push_back({ns_string_to_text(send(error, domain_selector)),
                           send<long>(error, code_selector),
                           ns_string_to_text(send(error, localized_description_selector))});
  // Only the latest error is kept: the previous one is released before the new one is retained.
  release(g_kept_error);
  g_kept_error = retain(error);
}

// What a launch on Linux does with the stand-ins: register them, ask for
// permission, register for notifications and be answered, with the push
// methods added to the shell's own delegate. None of it loads Foundation.
TEST(StandInWithoutFoundationTest, LaunchAndAnswerLoadNoFoundation) {
  install_linux_stand_ins();
  id application = send(objc_getClass("NSApplication"), shared_application_selector);
  ASSERT_NE(application, nullptr);
  id delegate = send(application, delegate_selector);
  ASSERT_NE(delegate, nullptr);
  EXPECT_STREQ(object_getClassName(delegate), "QuilbyAppDelegate");
  Class delegate_class = objc_getClass("QuilbyAppDelegate");
  EXPECT_EQ(send<Class>(delegate, class_selector), delegate_class);
  // Sending class to the delegate instance and to its class both give QuilbyAppDelegate.
  EXPECT_EQ(send<Class>(delegate_class, class_selector), delegate_class);
  // The failure method is added to the shell's own delegate class, so the shared delegate now
  // answers registration errors.
  class_addMethod(delegate_class, did_fail_selector, as_imp(&see_error), "v@:@@");

  id center = send(objc_getClass("UNUserNotificationCenter"), current_center_selector);
  ASSERT_NE(center, nullptr);
  // This request counts as an authorization even though no completion block is passed.
  send<void, unsigned long, BlockRef>(center, request_authorization_selector, 7, nullptr);
  {
    AutoreleasePool pool;
    // Each of the two registrations is answered with its own error on the main loop, after this
    // pool has ended, which is why two errors are expected.
    send<void>(application, register_selector);
    send<void>(application, register_selector);
  }
  pump_main_loop();

  ASSERT_EQ(g_seen_errors.size(), 2u);
  for (const SeenError& seen : g_seen_errors) {
    EXPECT_EQ(seen.domain, std::string(STAND_IN_ERROR_DOMAIN));
    EXPECT_EQ(seen.code, 1);
    EXPECT_EQ(seen.description, std::string(REMOTE_NOTIFICATIONS_UNAVAILABLE));
  }
  EXPECT_EQ(stand_in_requests().authorizations, 1u);
  // A delegate may keep the error past the call.
  ASSERT_NE(g_kept_error, nullptr);
  // The kept error is still readable after its pool ended and the main loop ran.
  EXPECT_EQ(ns_string_to_text(send(g_kept_error, localized_description_selector)),
            std::string(REMOTE_NOTIFICATIONS_UNAVAILABLE));
  release(g_kept_error);
  EXPECT_FALSE(foundation_loaded());
}

TEST_F(StandInTest, RegistrationFailsOnTheMainLoop) {
  use_recording_delegate();
  // The counter is compared with its value before the send, so earlier registrations in the
  // process do not matter.
  const unsigned before = stand_in_requests().registrations;
  send<void>(m_application, register_selector);
  EXPECT_EQ(stand_in_requests().registrations, before + 1);
  EXPECT_TRUE(g_calls.methods.empty());  // not answered within the call
  pump_main_loop();
  ASSERT_EQ(g_calls.methods, std::vector<std::string>{"failure"});
  EXPECT_EQ(g_calls.applications.front(), m_application);
  EXPECT_EQ(g_calls.errors.front(), std::string(REMOTE_NOTIFICATIONS_UNAVAILABLE));
}

TEST_F(StandInTest, RegistrationCanBeAnsweredWithAToken) {
  use_recording_delegate();
  // Later registrations are answered with these bytes until the answer is set back to nullopt,
  // which makes the next one fail again.
  answer_registrations_with(std::vector<std::uint8_t>{0xde, 0xad, 0x00, 0x01});
  send<void>(m_application, register_selector);
  pump_main_loop();
  ASSERT_EQ(g_calls.methods, std::vector<std::string>{"token"});
  EXPECT_EQ(g_calls.tokens.front(), (std::vector<std::uint8_t>{0xde, 0xad, 0x00, 0x01}));
  answer_registrations_with(std::nullopt);
  send<void>(m_application, register_selector);
  pump_main_loop();
  EXPECT_EQ(g_calls.methods, (std::vector<std::string>{"token", "failure"}));
}

TEST_F(StandInTest, AnswersWithNoMethodToCallAreDropped) {
  // The shell's own delegate has none of the push methods until the push
  // hooks add them, and a nil delegate has nothing at all: answers then go
  // nowhere, without raising, and are not kept for a later delegate.
  id own_delegate = send(m_application, delegate_selector);
  // The shell's delegate lacks the method at this point, so the failure, token and notification
  // below go nowhere.
  EXPECT_FALSE(responds_to(own_delegate, did_fail_selector));
  send<void>(m_application, register_selector);
  report_device_token({1, 2, 3});
  deliver_remote_notification({{"a", "b"}});
  pump_main_loop();

  // With a nil delegate, the registration's answer has no receiver either.
  send<void, id>(m_application, set_delegate_selector, nullptr);
  EXPECT_EQ(send(m_application, delegate_selector), nullptr);
  send<void>(m_application, register_selector);
  pump_main_loop();

  use_recording_delegate();
  send<void>(m_application, register_selector);
  pump_main_loop();
  // Only the last registration reaches the recording delegate, which shows that none of the
  // earlier answers were queued for it.
  EXPECT_EQ(g_calls.methods, std::vector<std::string>{"failure"});
}

TEST_F(StandInTest, AuthorizationHandlerIsAnsweredOnTheMainLoop) {
  g_block_calls = {};
  id center = send(objc_getClass("UNUserNotificationCenter"), current_center_selector);
  ASSERT_NE(center, nullptr);
  // The current center is the same object on every call.
  EXPECT_EQ(send(objc_getClass("UNUserNotificationCenter"), current_center_selector), center);
  const unsigned before = stand_in_requests().authorizations;
  // The method takes the block as a block reference, as the push hooks send it.
  send<void, unsigned long, BlockRef>(center, request_authorization_selector, 7,
                                      reinterpret_cast<BlockRef>(&answer_block));
  EXPECT_EQ(stand_in_requests().authorizations, before + 1);
  // The options are recorded as sent, unchanged.
  EXPECT_EQ(stand_in_requests().last_authorization_options, 7u);
  EXPECT_EQ(g_block_calls.count, 0);
  pump_main_loop();
  EXPECT_EQ(g_block_calls.count, 1);
  // The answer refuses permission, and with no error.
  EXPECT_FALSE(is_yes(g_block_calls.granted));
  EXPECT_EQ(g_block_calls.error, nullptr);
}

TEST_F(StandInTest, ReportsReachTheDelegateFromAnyThread) {
  use_recording_delegate();
  // The reports come from another thread, but nothing reaches the delegate until the main loop is
  // pumped on this one, and they then arrive in the order they were sent.
  std::thread([] {
    report_device_token({0xab, 0xcd});
    report_registration_failure("Offline");
    report_registration_failure(std::nullopt);
    // The six values cover a string, a number, a boolean, an object, an array and a null, and each
    // must map to its Foundation class.
    deliver_remote_notification({{"alert", "Hello"},
                                 {"badge", 3},
                                 {"flag", true},
                                 {"aps", {{"x", 1.5}}},
                                 {"l", {1, "a"}},
                                 {"n", nullptr}});
    // A null payload is delivered as a nil user info rather than as an empty dictionary.
    deliver_remote_notification(nullptr);
  }).join();
  EXPECT_TRUE(g_calls.methods.empty());
  pump_main_loop();
  ASSERT_EQ(g_calls.methods, (std::vector<std::string>{"token", "failure", "failure",
                                                       "notification", "notification"}));
  EXPECT_EQ(g_calls.tokens.front(), (std::vector<std::uint8_t>{0xab, 0xcd}));
  EXPECT_EQ(g_calls.errors[0], "Offline");
  // Without a description GNUstep makes one up from the domain and code.
  EXPECT_NE(g_calls.errors[1], std::nullopt);

  id info = g_calls.user_infos[0];
  ASSERT_TRUE(is_kind_of(info, dictionary_class.require()));
  EXPECT_EQ(send<unsigned long>(info, count_selector), 6u);
  auto value = [&](const char* key) {
    // Keys are looked up with new NSStrings, so equal content finds each value.
    return send<id, id>(info, object_for_key_selector, make_string(key));
  };
  EXPECT_EQ(ns_string_to_text(value("alert")), "Hello");
  EXPECT_TRUE(is_kind_of(value("badge"), number_class.require()));
  EXPECT_TRUE(is_kind_of(value("flag"), number_class.require()));
  EXPECT_TRUE(is_kind_of(value("aps"), dictionary_class.require()));
  EXPECT_TRUE(is_kind_of(value("l"), array_class.require()));
  EXPECT_TRUE(is_kind_of(value("n"), null_class.require()));
  EXPECT_EQ(g_calls.user_infos[1], nullptr);
  // This releases the retains that record_notification took.
  for (id object : g_calls.user_infos) release(object);
}

}  // namespace
}  // namespace quilby::objc
