// The push state, the delegate methods, the hooks and the registration
// command, run through the real Objective-C runtime with GNUstep's Foundation
// and the Linux stand-ins, against a ShellApp on a platform without a display.
// Every test runs in a process of its own (see isolated_main.cpp).

#include "objc/foundation.hpp"
#include "objc/loader.hpp"
#include "objc/runtime.hpp"
#include "objc/stand_ins.hpp"
#include "push/delegate.hpp"
#include "push/push.hpp"
#include "push/push_state.hpp"
#include "support/fake_platform.hpp"
#include "test_objects.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quilby::push {
namespace {

using nlohmann::json;
using test::pump_main_loop;

constinit objc::Selector shared_application_selector{"sharedApplication"};
constinit objc::Selector delegate_selector{"delegate"};
constinit objc::Selector set_delegate_selector{"setDelegate:"};
constinit objc::Selector all_keys_selector{"allKeys"};
constinit objc::Selector object_at_index_selector{"objectAtIndex:"};
constinit objc::Selector did_register_selector{
    "application:didRegisterForRemoteNotificationsWithDeviceToken:"};
constinit objc::Selector did_fail_selector{
    "application:didFailToRegisterForRemoteNotificationsWithError:"};
constinit objc::Selector did_receive_selector{"application:didReceiveRemoteNotification:"};

const std::string UNAVAILABLE(objc::REMOTE_NOTIFICATIONS_UNAVAILABLE);

// A ShellApp on the fake platform, with the application's page-command
// handler.
quilby::testing::FakeApp make_push_app() {
  // Each call builds its own fake platform, so events sent for one app never appear in another
  // app's sent list.
  return quilby::testing::make_fake_app({}, &handle_page_command);
}

// What a page request was answered with.
struct Answer {
  // done tells an answered request from one that was never answered; ok and value only mean
  // something once done is true.
  bool done = false;
  bool ok = false;
  json value;
};

// Members are built in declaration order before the constructor body runs: the pool first, then
// the fake app, then the pointer into its platform.
class PushTest : public ::testing::Test {
protected:
  PushTest() {
    // Done before the shared application is fetched; every test reads or replaces that
    // application's delegate.
    objc::install_linux_stand_ins();
    m_application = objc::send(objc_getClass("NSApplication"), shared_application_selector);
  }

  // Read afresh on each call, so it follows any setDelegate: a test makes.
  id delegate() const { return objc::send(m_application, delegate_selector); }

  // Installs the hooks with the test's application and lets the stand-in
  // answer the start-up registration, then forgets the events so far.
  void install_and_settle() {
    install_push_hooks(m_app);
    pump_main_loop();
    clear_events();
  }

  void clear_events() {
    // The responder and on_emit callbacks take the same mutex, and a request may be answered from
    // another thread.
    std::lock_guard lock(m_platform->mutex);
    m_platform->sent.clear();
  }

  std::vector<json> payloads(std::string_view name) const {
    std::vector<json> found;
    // Keeps events_named's order, so repeated events of one name are compared in the order they
    // were sent.
    for (const auto& event : m_platform->events_named(name)) found.push_back(event.payload);
    return found;
  }

  // Reports as the system does: through the delegate's method.
  void system_reports(SEL selector, id argument) {
    // A real message send, so the call reaches whichever IMP the delegate's class holds for
    // selector, whether that is the hook or the delegate's own method.
    objc::send<void, id, id>(delegate(), selector, m_application, argument);
  }

  // A page request for `command`, answered into `answer`.
  shell::Invoke request(std::string command, Answer& answer, json args = nullptr) {
    shell::Invoke invoke;
    invoke.app = &m_app;
    invoke.command = std::move(command);
    invoke.args = std::move(args);
    // Captures answer by reference, so answer must outlive the invoke. Appending "answered" to
    // m_order under the mutex lets tests see whether an event was emitted before or after
    // completion.
    invoke.responder = shell::Responder([this, &answer](bool ok, json value) {
      answer = Answer{true, ok, std::move(value)};
      std::lock_guard lock(m_platform->mutex);
      m_order.push_back("answered");
    });
    return invoke;
  }

  // A process-wide count that includes the registration install_push_hooks makes, so tests compare
  // against a value read beforehand.
  unsigned registrations() const { return objc::stand_in_requests().registrations; }

  // Declared first, so it is created before the other members and destroyed after them.
  objc::AutoreleasePool m_pool;
  quilby::testing::FakeApp m_fake = make_push_app();
  shell::ShellApp& m_app = m_fake.app;
  // Points into m_fake and stays valid for the fixture's lifetime.
  quilby::testing::FakePlatform* m_platform = m_fake.platform;
  id m_application = nullptr;
  std::vector<std::string> m_order;  // under m_platform->mutex
};

// -- "apns-token" ---------------------------------------------------------------------

TEST(DeviceTokenText, TwoLowerCaseDigitsPerByte) {
  // Each byte gives exactly two lower-case digits, high nibble first: 0x0a becomes "0a", not "a"
  // or "A", and no bytes give the empty string.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases{
      {{}, ""},
      {{0x00}, "00"},
      {{0x0a}, "0a"},
      {{0xff}, "ff"},
      {{0x01, 0x10, 0xf0, 0x0f}, "0110f00f"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(device_token_text(bytes), text);
}

TEST_F(PushTest, DeviceTokenIsSentAsLowerCaseHexAndStored) {
  install_and_settle();
  // 32 bytes that put 0, a and f in both nibbles, so padding, case and nibble order all show: 0x0f
  // gives "0f", 0xf0 gives "f0".
  const std::vector<std::uint8_t> token{0x00, 0x01, 0x02, 0x0a, 0x0f, 0x10, 0x1f, 0x7f,
                                        0x80, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0,
                                        0xff, 0x05, 0x50, 0x0b, 0xb0, 0xc3, 0x3c, 0xe9,
                                        0x9e, 0x42, 0x24, 0x08, 0x80, 0x0d, 0xd0, 0x11};
  system_reports(did_register_selector, objc::make_data(token));

  const std::string expected = "0001020a0f101f7f809aabbccddeeff0ff05500bb0c33ce99e42240880"
                               "0dd011";
  // 32 bytes at two digits each make 64 characters; this guards the literal itself.
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(payloads(TOKEN_EVENT), std::vector<json>{expected});
  EXPECT_EQ(last_device_token(), expected);
}

TEST_F(PushTest, NilOrEmptyTokenSendsAndStoresNothing) {
  install_and_settle();
  // Both nil and empty data are dropped: no event is sent and no token is stored.
  system_reports(did_register_selector, nullptr);
  system_reports(did_register_selector, objc::make_data({}));
  EXPECT_TRUE(m_platform->events_named(TOKEN_EVENT).empty());
  EXPECT_EQ(last_device_token(), std::nullopt);

  // A valid token is sent and stored; the empty and nil reports that follow neither send anything
  // nor overwrite it.
  system_reports(did_register_selector, objc::make_data(std::vector<std::uint8_t>{0xab}));
  system_reports(did_register_selector, objc::make_data({}));
  system_reports(did_register_selector, nullptr);
  EXPECT_EQ(payloads(TOKEN_EVENT), std::vector<json>{"ab"});
  EXPECT_EQ(last_device_token(), "ab");
}

TEST_F(PushTest, TwoTokensInARowSendTwoEventsAndKeepTheSecond) {
  install_and_settle();
  system_reports(did_register_selector, objc::make_data(std::vector<std::uint8_t>{0x01, 0x02}));
  system_reports(did_register_selector, objc::make_data(std::vector<std::uint8_t>{0xfe}));
  // Every report is sent, even when the page already has a token; only the stored value is
  // replaced.
  EXPECT_EQ(payloads(TOKEN_EVENT), (std::vector<json>{"0102", "fe"}));
  EXPECT_EQ(last_device_token(), "fe");
}

TEST_F(PushTest, TokenBeforeTheHooksIsStoredButNotSent) {
  // With no hooks, push_app() is empty. Calling on_device_token directly with nil self, selector
  // and application still stores the token, but nothing is sent.
  ASSERT_EQ(push_app(), nullptr);
  on_device_token(nullptr, nullptr, nullptr, objc::make_data(std::vector<std::uint8_t>{0x0c}));
  EXPECT_EQ(last_device_token(), "0c");
  EXPECT_TRUE(m_platform->sent.empty());
}

// -- "apns-registration-error" ------------------------------------------------------

TEST_F(PushTest, RegistrationErrorCarriesTheDescriptionOrTheFallback) {
  install_and_settle();
  // The cases' strings are autoreleased: the pool releases them at the end.
  objc::AutoreleasePool pool;
  struct Case {
    const char* what;
    id error;
    std::string text;
  };
  const std::string fallback(REGISTRATION_FAILED_TEXT);
  // Only a readable description passes through, multi-byte text and quotes included. Nil errors,
  // nil descriptions, and descriptions with no UTF-8 form or that raise give the fallback. A stray
  // lead byte such as \xC3 becomes U+FFFD, and an embedded NUL ends the text.
  const Case cases[] = {
      {"description", objc::make_error("test", 3, "Kein Netz \xE2\x80\x94 \"offline\""),
       "Kein Netz \xE2\x80\x94 \"offline\""},
      {"nil error", nullptr, fallback},
      {"nil description", test::error_with_description(nullptr), fallback},
      {"description without UTF-8 form",
       test::error_with_description(test::string_without_utf8_form("x")), fallback},
      {"description raising on UTF8String",
       test::error_with_description(test::string_raising_on_utf8()), fallback},
      {"description with invalid bytes",
       test::error_with_description(test::string_with_utf8_bytes("bad \xC3 byte")),
       "bad \xEF\xBF\xBD byte"},
      {"description cut at a NUL",
       test::error_with_description(objc::make_string(std::string_view("first\0second", 12))),
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_events();
    system_reports(did_fail_selector, c.error);
    EXPECT_EQ(payloads(REGISTRATION_ERROR_EVENT), std::vector<json>{c.text});
    // Exactly one event per failure, whatever the error, and no token event with it.
    EXPECT_EQ(m_platform->sent.size(), 1u);
  }
}

TEST_F(PushTest, FailureKeepsTheStoredTokenForTheReplay) {
  install_and_settle();
  system_reports(did_register_selector, objc::make_data(std::vector<std::uint8_t>{0xbe, 0xef}));
  system_reports(did_fail_selector, objc::make_error("test", 1, "Offline"));
  // A failure leaves the stored token alone, so the register command below still replays "beef".
  EXPECT_EQ(last_device_token(), "beef");

  clear_events();
  Answer answer;
  shell::Invoke invoke = request(std::string(REGISTER_COMMAND), answer);
  ASSERT_TRUE(handle_page_command(invoke));
  EXPECT_EQ(payloads(TOKEN_EVENT), std::vector<json>{"beef"});
}

// -- "apns-notification-opened" -----------------------------------------------------

class NotificationTest : public PushTest {
protected:
  // Sends the dictionary made of the pairs as userInfo and returns the one
  // payload sent.
  json opened_with(std::vector<std::pair<id, id>> entries) {
    std::vector<id> keys;
    std::vector<id> values;
    // Split into two lists because make_dictionary takes keys and values separately.
    for (auto [key, value] : entries) {
      keys.push_back(key);
      values.push_back(value);
    }
    return opened_with_user_info(objc::make_dictionary(keys, values));
  }

  json opened_with_user_info(id user_info) {
    clear_events();
    system_reports(did_receive_selector, user_info);
    const std::vector<json> sent = payloads(NOTIFICATION_OPENED_EVENT);
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function returning a
    // value. With no event, null json comes back, so the caller's comparison fails as well.
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? json() : sent.front();
  }

  static id text(std::string_view utf8) { return objc::make_string(utf8); }

  // Every notification test starts with the hooks installed and no events recorded.
  void SetUp() override { install_and_settle(); }
};

TEST_F(NotificationTest, OnlyTopLevelStringValuesArePassedOn) {
  const id nested_keys[] = {text("body")};
  const id nested_values[] = {text("nested text")};
  const id list[] = {text("in a list")};
  const json payload = opened_with({
      {text("campaign"), text("spring \xE2\x98\x83")},
      {text("badge"), objc::make_integer_number(3)},
      {text("aps"), objc::make_dictionary(nested_keys, nested_values)},
      {text("list"), objc::make_array(list)},
      {text("flag"), objc::make_bool_number(true)},
      {text("none"), objc::make_null()},
      {text("blob"), objc::make_data(std::vector<std::uint8_t>{0x41})},
  });
  // Only the top-level string survives. Numbers, booleans, NSNull and data are dropped rather than
  // converted, and strings inside nested dictionaries or arrays are not lifted up.
  EXPECT_EQ(payload, (json{{"campaign", "spring \xE2\x98\x83"}}));
}

// All three inputs must give an object with no members; the dump of "{}" rules out null.
TEST_F(NotificationTest, NilOrStringlessUserInfoGivesTheEmptyObject) {
  for (const json& payload : {opened_with_user_info(nullptr), opened_with({}),
                              opened_with({{text("badge"), objc::make_integer_number(1)}})}) {
    EXPECT_TRUE(payload.is_object());
    EXPECT_EQ(payload.dump(), "{}");
  }
}

// A NUL inside a key or value ends its text: "ab\0cd" becomes "ab", "ke\0y" becomes "ke".
TEST_F(NotificationTest, NulCutsKeysAndValues) {
  const json payload = opened_with({
      {text(std::string_view("note", 4)), text(std::string_view("ab\0cd", 5))},
      {text(std::string_view("ke\0y", 4)), text("v")},
  });
  EXPECT_EQ(payload, (json{{"note", "ab"}, {"ke", "v"}}));
}

TEST_F(NotificationTest, KeysWithTheSameTextKeepTheLaterEntry) {
  // Two distinct NSString keys that both cut to "k" at the NUL. They land on one JSON key, and the
  // entry met second in the dictionary's key order overwrites the first, which is why allKeys
  // index 1 picks the expected value.
  const id first_key = text(std::string_view("k\0one", 5));
  const id second_key = text(std::string_view("k\0two", 5));
  const id keys[] = {first_key, second_key};
  const id values[] = {text("from one"), text("from two")};
  id user_info = objc::make_dictionary(keys, values);
  // Which one is later depends on the dictionary's own key order.
  id all_keys = objc::send(user_info, all_keys_selector);
  id later = objc::send<id, unsigned long>(all_keys, object_at_index_selector, 1);
  const json payload = opened_with_user_info(user_info);
  EXPECT_EQ(payload, (json{{"k", later == first_key ? "from one" : "from two"}}));
}

TEST_F(NotificationTest, QuotesBackslashesAndControlCharactersAreEscaped) {
  const json payload = opened_with({
      {text("say \"hi\"\\"), text("line\nnext\ttab\x01\x1f \"q\" \\ /")},
  });
  EXPECT_EQ(payload.dump(), R"({"say \"hi\"\\":"line\nnext\ttab\u0001\u001f \"q\" \\ /"})");
  EXPECT_EQ(json::parse(payload.dump()), payload);
}

TEST_F(NotificationTest, EntriesWithoutUsableTextAreSkipped) {
  // An entry is skipped when its key or value is not a string, or gives no UTF-8 text. Bad bytes
  // alone do not skip it: the truncated sequence \xF0\x9F becomes one U+FFFD. The literal is split
  // so that the hex escape does not swallow the b.
  const json payload = opened_with({
      {objc::make_integer_number(7), text("number key")},
      {text("lone surrogate"), test::string_without_utf8_form("a")},
      {test::string_without_utf8_form(), text("lone surrogate key")},
      {text("raising"), test::string_raising_on_utf8()},
      {text("broken bytes"), test::string_with_utf8_bytes("a\xF0\x9F"
                                                          "b")},
      {text("kept"), text("yes")},
  });
  EXPECT_EQ(payload, (json{{"broken bytes", "a\xEF\xBF\xBD"
                                            "b"},
                           {"kept", "yes"}}));
}

// -- install_push_hooks ---------------------------------------------------------------

TEST_F(PushTest, HooksAddTheMethodsRequestPermissionAndRegister) {
  // The shell delegate's class starts without the push methods. Install adds them to the class
  // itself, so class_getMethodImplementation sees the hook functions.
  Class delegate_class = object_getClass(delegate());
  EXPECT_FALSE(class_respondsToSelector(delegate_class, did_register_selector));

  install_push_hooks(m_app);
  ASSERT_NE(push_app(), nullptr);
  EXPECT_EQ(*push_app(), m_app);
  EXPECT_EQ(class_getMethodImplementation(delegate_class, did_register_selector),
            objc::as_imp(&on_device_token));
  EXPECT_EQ(class_getMethodImplementation(delegate_class, did_fail_selector),
            objc::as_imp(&on_registration_failed));
  EXPECT_EQ(class_getMethodImplementation(delegate_class, did_receive_selector),
            objc::as_imp(&on_remote_notification));
  const objc::StandInRequests asked = objc::stand_in_requests();
  EXPECT_EQ(asked.authorizations, 1u);
  // The options value sent with the permission request is pinned as one number.
  EXPECT_EQ(asked.last_authorization_options, 7u);
  EXPECT_EQ(asked.registrations, 1u);

  // The system's answer (here: no push service, and notifications refused)
  // arrives later, through the added failure method.
  EXPECT_TRUE(m_platform->sent.empty());
  pump_main_loop();
  EXPECT_EQ(payloads(REGISTRATION_ERROR_EVENT), std::vector<json>{UNAVAILABLE});
}

// Global, because a plain IMP function has nowhere else to keep its count.
int g_own_receives = 0;
void own_receive(id, SEL, id, id) { ++g_own_receives; }

TEST_F(PushTest, DelegatesOwnMethodIsKept) {
  // A delegate class that already implements the receive method; the encoding "v@:@@" means a void
  // return, then self, _cmd and two objects.
  Class cls = test::make_class("TestDelegateWithReceive", "NSObject", [](Class c) {
    class_addMethod(c, did_receive_selector, objc::as_imp(&own_receive), "v@:@@");
  });
  id own_delegate = test::new_object(cls);
  objc::send<void, id>(m_application, set_delegate_selector, own_delegate);
  objc::release(own_delegate);

  install_and_settle();
  // Install adds only the methods the class lacks: the existing receive IMP stays, and the two
  // registration hooks are added.
  EXPECT_EQ(class_getMethodImplementation(cls, did_receive_selector), objc::as_imp(&own_receive));
  EXPECT_EQ(class_getMethodImplementation(cls, did_register_selector),
            objc::as_imp(&on_device_token));
  EXPECT_EQ(class_getMethodImplementation(cls, did_fail_selector),
            objc::as_imp(&on_registration_failed));

  objc::deliver_remote_notification({{"alert", "hi"}});
  objc::report_device_token({0x12});
  pump_main_loop();
  EXPECT_EQ(g_own_receives, 1);
  EXPECT_TRUE(m_platform->events_named(NOTIFICATION_OPENED_EVENT).empty());
  EXPECT_EQ(payloads(TOKEN_EVENT), std::vector<json>{"12"});
}

// With no delegate there is no class to add methods to. Install still fills the slot and asks for
// permission, but skips the start-up registration.
TEST_F(PushTest, WithoutDelegateOnlyTheSlotAndThePermissionRequest) {
  Class shell_delegate_class = object_getClass(delegate());
  objc::send<void, id>(m_application, set_delegate_selector, nullptr);

  install_push_hooks(m_app);
  ASSERT_NE(push_app(), nullptr);
  EXPECT_EQ(*push_app(), m_app);
  EXPECT_EQ(objc::stand_in_requests().authorizations, 1u);
  EXPECT_EQ(objc::stand_in_requests().registrations, 0u);
  EXPECT_FALSE(class_respondsToSelector(shell_delegate_class, did_register_selector));
  EXPECT_FALSE(class_respondsToSelector(shell_delegate_class, did_fail_selector));
  EXPECT_FALSE(class_respondsToSelector(shell_delegate_class, did_receive_selector));
  pump_main_loop();
  EXPECT_TRUE(m_platform->sent.empty());

  // The command still registers when a page asks.
  Answer answer;
  shell::Invoke invoke = request(std::string(REGISTER_COMMAND), answer);
  ASSERT_TRUE(handle_page_command(invoke));
  EXPECT_EQ(objc::stand_in_requests().registrations, 1u);
}

// A second install replaces neither the stored app nor the added IMP, yet it asks for permission
// and registers again. Both resulting errors go to the first app's platform.
TEST_F(PushTest, SecondInstallKeepsTheFirstHandleAndAsksAgain) {
  quilby::testing::FakeApp other = make_push_app();
  Class delegate_class = object_getClass(delegate());

  install_push_hooks(m_app);
  IMP added = class_getMethodImplementation(delegate_class, did_register_selector);
  install_push_hooks(other.app);
  EXPECT_EQ(*push_app(), m_app);
  EXPECT_EQ(class_getMethodImplementation(delegate_class, did_register_selector), added);
  EXPECT_EQ(objc::stand_in_requests().authorizations, 2u);
  EXPECT_EQ(objc::stand_in_requests().registrations, 2u);

  pump_main_loop();
  EXPECT_EQ(payloads(REGISTRATION_ERROR_EVENT), (std::vector<json>{UNAVAILABLE, UNAVAILABLE}));
  EXPECT_TRUE(other.platform->sent.empty());
}

// On Linux the hooks, the permission request, the registration and the
// stand-ins' answer to it, and the command, all run without Foundation.
TEST_F(PushTest, LinuxStartUpAndCommandLoadNoFoundation) {
  // No install_and_settle here, so the start-up error is still among the events.
  install_push_hooks(m_app);
  pump_main_loop();
  EXPECT_EQ(payloads(REGISTRATION_ERROR_EVENT), std::vector<json>{UNAVAILABLE});
  Answer answer;
  shell::Invoke invoke = request(std::string(REGISTER_COMMAND), answer);
  ASSERT_TRUE(handle_page_command(invoke));
  pump_main_loop();
  EXPECT_TRUE(answer.done && answer.ok);
  EXPECT_EQ(payloads(REGISTRATION_ERROR_EVENT), (std::vector<json>{UNAVAILABLE, UNAVAILABLE}));
  // Checked last, so a Foundation load anywhere in the path above would show.
  EXPECT_FALSE(objc::foundation_loaded());
}

// Runs without the fixture, so no hooks are installed and the slot starts empty. offer_push_app
// reports whether it took the app.
TEST(PushAppSlot, FirstOfferIsKept) {
  shell::ShellApp first = make_push_app().app;
  EXPECT_EQ(push_app(), nullptr);
  EXPECT_TRUE(offer_push_app(first));
  // The second offer is refused, so the slot keeps first.
  EXPECT_FALSE(offer_push_app(make_push_app().app));
  ASSERT_NE(push_app(), nullptr);
  EXPECT_EQ(*push_app(), first);
}

// -- register_for_remote_notifications ----------------------------------------------

TEST_F(PushTest, OtherCommandsAreNotHandled) {
  install_and_settle();
  // Near misses (one letter short, different case, a trailing space, empty) must not match; the
  // command name is compared exactly.
  for (const char* name : {"register_for_remote_notification", "Register_for_remote_notifications",
                           "register_for_remote_notifications ", ""}) {
    Answer answer;
    shell::Invoke invoke = request(name, answer);
    EXPECT_FALSE(handle_page_command(invoke)) << name;
    EXPECT_FALSE(invoke.responder.done()) << name;  // left to the bridge
  }
  EXPECT_EQ(objc::stand_in_requests().registrations, 1u);  // the start-up one
}

// On the main thread the command emits the stored token, then completes, and registers again on
// every call.
TEST_F(PushTest, CallOnTheMainThreadReplaysBeforeCompleting) {
  install_and_settle();
  system_reports(did_register_selector, objc::make_data(std::vector<std::uint8_t>{0x0a, 0xb0}));
  m_platform->on_emit = [this](const shell::PageEvent& event) {
    std::lock_guard lock(m_platform->mutex);
    m_order.push_back(event.name);
  };
  const unsigned before = registrations();
  // Whatever the page sends along is ignored.
  for (const json& args : {json(nullptr), json{{"token", "x"}}, json::array({1, 2})}) {
    clear_events();
    m_order.clear();
    Answer answer;
    shell::Invoke invoke = request(std::string(REGISTER_COMMAND), answer, args);
    ASSERT_TRUE(handle_page_command(invoke));
    EXPECT_TRUE(answer.done && answer.ok);
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(payloads(TOKEN_EVENT), std::vector<json>{"0ab0"});
    // on_emit records the event before the responder appends "answered", which shows the replay
    // comes before the answer.
    EXPECT_EQ(m_order, (std::vector<std::string>{"apns-token", "answered"}));
  }
  EXPECT_EQ(registrations(), before + 3);
}

TEST_F(PushTest, CallWithoutTokenRegistersAndReplaysNothing) {
  install_and_settle();
  const unsigned before = registrations();
  Answer answer;
  shell::Invoke invoke = request(std::string(REGISTER_COMMAND), answer);
  ASSERT_TRUE(handle_page_command(invoke));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
  // With no stored token the command only registers; nothing is sent until the system answers.
  EXPECT_EQ(registrations(), before + 1);
  EXPECT_TRUE(m_platform->sent.empty());

  // The system answers later; with a token that is a fresh "apns-token".
  objc::answer_registrations_with(std::vector<std::uint8_t>{0x77});
  Answer second_answer;
  shell::Invoke second = request(std::string(REGISTER_COMMAND), second_answer);
  ASSERT_TRUE(handle_page_command(second));
  EXPECT_TRUE(m_platform->sent.empty());
  pump_main_loop();
  EXPECT_EQ(payloads(REGISTRATION_ERROR_EVENT), std::vector<json>{UNAVAILABLE});
  EXPECT_EQ(payloads(TOKEN_EVENT), std::vector<json>{"77"});
}

// A failure stores no token, so there is nothing to replay; the command still answers ok with
// null.
TEST_F(PushTest, CallAfterOnlyAFailureReplaysNothing) {
  install_and_settle();
  system_reports(did_fail_selector, objc::make_error("test", 1, "Offline"));
  clear_events();
  Answer answer;
  shell::Invoke invoke = request(std::string(REGISTER_COMMAND), answer);
  ASSERT_TRUE(handle_page_command(invoke));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_TRUE(m_platform->sent.empty());
}

TEST_F(PushTest, ReplayCarriesTheLaterTokenThenTheSystemReportsAgain) {
  install_and_settle();
  objc::report_device_token({0x01});
  objc::report_device_token({0x02, 0x03});
  pump_main_loop();
  objc::answer_registrations_with(std::vector<std::uint8_t>{0x02, 0x03});
  Answer answer;
  shell::Invoke invoke = request(std::string(REGISTER_COMMAND), answer);
  ASSERT_TRUE(handle_page_command(invoke));
  EXPECT_EQ(payloads(TOKEN_EVENT), (std::vector<json>{"01", "0203", "0203"}));
  pump_main_loop();
  EXPECT_EQ(payloads(TOKEN_EVENT), (std::vector<json>{"01", "0203", "0203", "0203"}));
}

// Off the main thread the command answers at once and posts one task that registers and replays.
// Nothing registers or emits until run_queued runs that task.
TEST_F(PushTest, CallOffTheMainThreadCompletesAndQueuesTheTask) {
  install_and_settle();
  system_reports(did_register_selector, objc::make_data(std::vector<std::uint8_t>{0xc0, 0xde}));
  clear_events();
  const unsigned before = registrations();
  Answer answer;
  std::thread([&] {
    shell::Invoke invoke = request(std::string(REGISTER_COMMAND), answer);
    EXPECT_TRUE(handle_page_command(invoke));
  }).join();
  EXPECT_TRUE(answer.done && answer.ok);
  EXPECT_EQ(answer.value, nullptr);
  // Only the one task is queued; the responder has already completed off the main thread.
  EXPECT_EQ(m_platform->queued_count(), 1u);
  EXPECT_EQ(registrations(), before);
  EXPECT_TRUE(m_platform->sent.empty());

  m_platform->run_queued();
  EXPECT_EQ(registrations(), before + 1);
  EXPECT_EQ(payloads(TOKEN_EVENT), std::vector<json>{"c0de"});
}

// When posting to the main loop fails, the request fails with the post's error text, and nothing
// is queued, registered or sent.
TEST_F(PushTest, RefusedHopFailsWithItsText) {
  install_and_settle();
  system_reports(did_register_selector, objc::make_data(std::vector<std::uint8_t>{0xc0, 0xde}));
  clear_events();
  m_platform->fail_post = "the main loop has ended";
  const unsigned before = registrations();
  Answer answer;
  std::thread([&] {
    shell::Invoke invoke = request(std::string(REGISTER_COMMAND), answer);
    EXPECT_TRUE(handle_page_command(invoke));
  }).join();
  EXPECT_TRUE(answer.done);
  EXPECT_FALSE(answer.ok);
  // The answer's value is the refusal text exactly as fail_post gave it.
  EXPECT_EQ(answer.value, "the main loop has ended");
  EXPECT_EQ(m_platform->queued_count(), 0u);
  EXPECT_EQ(registrations(), before);
  EXPECT_TRUE(m_platform->sent.empty());
}

// Before any hooks the slot is empty: the command still registers, but there is no app to replay
// to, and the stored token is kept.
TEST_F(PushTest, CallBeforeTheHooksRegistersWithoutReplay) {
  on_device_token(nullptr, nullptr, nullptr, objc::make_data(std::vector<std::uint8_t>{0x5a}));
  Answer answer;
  shell::Invoke invoke = request(std::string(REGISTER_COMMAND), answer);
  ASSERT_TRUE(handle_page_command(invoke));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(registrations(), 1u);
  EXPECT_TRUE(m_platform->sent.empty());
  EXPECT_EQ(last_device_token(), "5a");
}

}  // namespace
}  // namespace quilby::push
