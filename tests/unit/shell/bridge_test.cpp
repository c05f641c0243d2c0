// Request routing and the portable built-in operations, on a platform
// without a toolkit.
#include "config/build_config.hpp"
#include "bridge_fixture.hpp"
#include "push/push.hpp"
#include "shell/builtins.hpp"
#include "shell/page_menus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quilby::shell {
namespace {

using nlohmann::json;
using testing::BridgeFixture;
using testing::request;

// The only command the handler below answers. Every other name falls through to the bridge.
constexpr std::string_view REGISTER = "register_for_remote_notifications";

// On failure this records a gtest failure and returns an empty context. The fixture member can
// then still be built, and the test fails instead of aborting construction.
BuildContext production_context() {
  auto context = config::create_build_context();
  if (!context) {
    ADD_FAILURE() << context.error().message;
    return {};
  }
  return *std::move(context);
}

// A staging page, which the production table treats as local and admits to everything.
std::string local_page() { return std::string(config::STAGING_ORIGIN) + "/settings"; }
// A production page, which the production table admits only to events.
std::string remote_page() { return std::string(config::PRODUCTION_ORIGIN) + "/cards"; }

class Bridging : public ::testing::Test {
protected:
  // Copies of the invocations the handler claimed, in arrival order.
  std::vector<Invoke> invokes;
  // Invoke::app is valid during the handler's call only: whether it named the
  // fixture's application is recorded then.
  std::vector<bool> invoked_app_matches;
  // Kept in a member so a test can assign another handler. The fixture's lambda reads it at each
  // call, so an assignment takes effect for the following requests.
  std::function<bool(Invoke&)> handler = [this](Invoke& invoke) {
    if (invoke.command != REGISTER) return false;
    invoked_app_matches.push_back(invoke.app != nullptr && *invoke.app == fixture.app);
    invokes.push_back(invoke);
    invoke.responder.resolve(nullptr);
    return true;
  };
  BridgeFixture fixture{production_context(), [this](Invoke& invoke) { return handler(invoke); }};

  // Sends one request, runs the queued main-thread work and expects the outcome settled. By
  // default it comes from a local page in window main.
  std::shared_ptr<testing::Outcome> call(std::string op, json args = nullptr,
                                         std::string url = local_page(),
                                         std::string window = "main") {
    auto outcome = fixture.send(request(std::move(op), std::move(url), std::move(window),
                                        std::move(args)));
    fixture.platform->run_queued();
    EXPECT_TRUE(outcome->settled);
    return outcome;
  }
};

TEST_F(Bridging, ARefusedRequestReachesNoHandlerAndTheBridgeStaysUsable) {
  // From the production page the command is refused before any handler runs, whatever arguments it
  // carried.
  auto refused = call(std::string(REGISTER), {{"ignored", true}}, remote_page());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "Command register_for_remote_notifications not allowed by ACL");
  EXPECT_TRUE(invokes.empty());

  auto title = call("window.title", nullptr, remote_page());
  EXPECT_EQ(title->value, "Command window.title not allowed by ACL");

  // The same bridge then admits the command from a local page and still serves remote event
  // listens.
  auto admitted = call(std::string(REGISTER));
  EXPECT_TRUE(admitted->ok);
  EXPECT_EQ(admitted->value, nullptr);
  EXPECT_EQ(invokes.size(), 1u);
  auto listen = call("event.listen", {{"event", "apns-token"}}, remote_page());
  EXPECT_TRUE(listen->ok);
}

// A request's arguments are parsed only once the table has admitted it: a
// refused page is answered with the refusal whatever it sent, and an admitted
// one learns what is wrong with its arguments.
TEST_F(Bridging, ArgumentsAreReadOnlyForAdmittedRequests) {
  // 200,000 nested arrays, far beyond the 128-level limit. The refused rows would fail differently
  // if these were ever parsed.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  struct Case {
    std::string op;
    std::string url;
    std::string args;
    bool ok;
    json value;
  };
  // The refused rows get the ACL message even for broken or overly deep text. The admitted rows
  // get a JSON or depth error naming the operation, or a result.
  const Case cases[] = {
      {"app.version", remote_page(), "{not json", false, "Command app.version not allowed by ACL"},
      {"app.version", remote_page(), deep, false, "Command app.version not allowed by ACL"},
      {std::string(REGISTER), "https://elsewhere.example/", deep, false,
       "Command register_for_remote_notifications not allowed by ACL"},
      {"event.emit", remote_page(), "{not json", false,
       "The arguments of event.emit are not valid JSON"},
      {"event.emit", remote_page(), R"({"event":"x","payload":)" + deep + "}", false,
       "The arguments of event.emit nest arrays and objects deeper than 128 levels"},
      {std::string(REGISTER), local_page(), deep, false,
       "The arguments of register_for_remote_notifications nest arrays and objects deeper than "
       "128 levels"},
      {"path.join", local_page(), R"({"paths":["a","b"]})", true, "a/b"},
      {std::string(REGISTER), local_page(), R"({"ignored":[1]})", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " from " + c.url + " with " + c.args.substr(0, 40));
    invokes.clear();
    auto outcome = fixture.send_text(request(c.op, c.url), c.args);
    fixture.platform->run_queued();
    ASSERT_TRUE(outcome->settled);
    EXPECT_EQ(outcome->ok, c.ok);
    EXPECT_EQ(outcome->value, c.value);
    // Only admitted REGISTER rows reach the handler. An argument error stops a request before it.
    EXPECT_EQ(invokes.size(), c.ok && c.op == REGISTER ? 1u : 0u);
  }
}

// An event's payload is handed on, not copied, and reaches the platform
// whole however deep it is within the limit.
TEST_F(Bridging, AnEmittedPayloadAtTheDepthLimitIsDelivered) {
  // The outer arguments object adds one level, so the whole text nests exactly MAX_JSON_DEPTH
  // levels, the deepest that is accepted.
  const std::string payload = std::string(MAX_JSON_DEPTH - 1, '[') + "1" +
                              std::string(MAX_JSON_DEPTH - 1, ']');
  auto outcome = fixture.send_text(request("event.emit", remote_page()),
                                   R"({"event":"deep","payload":)" + payload + "}");
  fixture.platform->run_queued();
  ASSERT_TRUE(outcome->settled);
  EXPECT_TRUE(outcome->ok) << outcome->value;
  // The platform records sends under its mutex, so it is locked before reading them.
  std::lock_guard lock(fixture.platform->mutex);
  ASSERT_EQ(fixture.platform->sent.size(), 1u);
  // Comparing the dump with the text sent shows the payload arrived whole.
  EXPECT_EQ(fixture.platform->sent[0].event.payload.dump(), payload);
}

TEST_F(Bridging, HandsTheCommandTheCallerAsTheEngineReportedIt) {
  // A query and a fragment are added to show that the caller's url is passed on as sent, not cut
  // down to its origin.
  auto outcome = call(std::string(REGISTER), {{"a", 1}}, local_page() + "?x#y", "main");
  ASSERT_EQ(invokes.size(), 1u);
  const Invoke& invoke = invokes[0];
  EXPECT_EQ(invoke.command, REGISTER);
  EXPECT_EQ(invoke.args, (json{{"a", 1}}));
  EXPECT_EQ(invoked_app_matches, std::vector<bool>{true});
  EXPECT_EQ(invoke.caller.window_label, "main");
  EXPECT_EQ(invoke.caller.webview_label, "main");
  EXPECT_EQ(invoke.caller.url, local_page() + "?x#y");
  // A staging page is reported to the command as local.
  EXPECT_TRUE(invoke.caller.local);
}

TEST_F(Bridging, AnUnknownCommandIsUnknownLocallyAndRefusedRemotely) {
  // Locally, an unknown name gets its own error.
  auto local = call("open_the_vault");
  EXPECT_FALSE(local->ok);
  EXPECT_EQ(local->value, "Unknown command open_the_vault");
  // Remotely, the ACL answers first, with the same refusal as for any ungranted command.
  auto remote = call("open_the_vault", nullptr, remote_page());
  EXPECT_EQ(remote->value, "Command open_the_vault not allowed by ACL");
}

TEST_F(Bridging, AFailingCommandIsAnsweredAndTheNextOneRuns) {
  // The thrown exception becomes the request's rejection, with its message appended.
  handler = [](Invoke&) -> bool { throw std::runtime_error("disk on fire"); };
  auto failed = call(std::string(REGISTER));
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->value, "The command register_for_remote_notifications failed: disk on fire");
  handler = [](Invoke& invoke) {
    invoke.responder.resolve("fine");
    return true;
  };
  // Afterwards the bridge routes the next request to the replaced handler as usual.
  EXPECT_EQ(call(std::string(REGISTER))->value, "fine");
}

TEST_F(Bridging, ACommandMayAnswerFromAnotherThread) {
  std::thread worker;
  handler = [&](Invoke& invoke) {
    // The responder is copied into the thread and resolved there, after the handler has already
    // returned true.
    worker = std::thread([responder = invoke.responder] { responder.resolve(42); });
    return true;
  };
  auto outcome = fixture.send(request(std::string(REGISTER), local_page()));
  // Join before checking. The worker settles the outcome itself, with no queued work to run.
  worker.join();
  EXPECT_TRUE(outcome->settled);
  EXPECT_EQ(outcome->value, 42);
}

TEST_F(Bridging, ACommandThatDropsItsResponderIsRejected) {
  // Claims the request but never resolves it. Once the responder copy is dropped, the bridge
  // rejects the request with a fixed message.
  handler = [](Invoke&) { return true; };
  auto outcome = call(std::string(REGISTER));
  EXPECT_FALSE(outcome->ok);
  EXPECT_EQ(outcome->value, "The command ended without a result");
}

TEST_F(Bridging, ApplicationInformationComesFromTheBuildContext) {
  // Every value comes from the production build context, not from the platform.
  EXPECT_EQ(call("app.version")->value, "1.0.1");
  EXPECT_EQ(call("app.name")->value, "Quilby Portal");
  EXPECT_EQ(call("app.identifier")->value, "app.quilby.portal");
  EXPECT_EQ(call("app.shell_version")->value, std::string(SHELL_VERSION));
  EXPECT_EQ(call("app.bundle_type")->value, nullptr);
  EXPECT_EQ(call("app.supports_multiple_windows")->value, true);
}

TEST_F(Bridging, ListenersGetDistinctIds) {
  auto first = call("event.listen", {{"event", "apns-token"}});
  auto second = call("event.listen", {{"event", "apns-token"}}, remote_page());
  auto app = call("app.listen", {{"event", "theme-changed"}});
  ASSERT_TRUE(first->ok && second->ok && app->ok);
  // Listener ids are unsigned numbers, distinct across event names, origins and the event and app
  // namespaces.
  EXPECT_TRUE(first->value.is_number_unsigned());
  EXPECT_NE(first->value, second->value);
  EXPECT_NE(second->value, app->value);
  // Unlistening with the ids that were handed back succeeds.
  EXPECT_TRUE(call("event.unlisten", {{"event", "apns-token"}, {"id", first->value}})->ok);
  EXPECT_TRUE(call("app.unlisten", {{"event", "theme-changed"}, {"id", app->value}})->ok);
}

TEST_F(Bridging, EmittedEventsGoThroughThePlatform) {
  EXPECT_TRUE(call("event.emit", {{"event", "cart/updated"}, {"payload", {{"items", 3}}}},
                   remote_page())->ok);
  EXPECT_TRUE(call("event.emit", {{"event", "ping"}})->ok);
  EXPECT_TRUE(call("event.emit_to", {{"target", "main"}, {"event", "cart/cleared"}, {"payload", "ab"}},
                   remote_page())->ok);
  ASSERT_EQ(fixture.platform->sent.size(), 3u);
  // event.emit records an empty target, while event.emit_to records the named window.
  EXPECT_EQ(fixture.platform->sent[0].target, "");
  EXPECT_EQ(fixture.platform->sent[0].event.name, "cart/updated");
  EXPECT_EQ(fixture.platform->sent[0].event.payload, (json{{"items", 3}}));
  // An emit without a payload delivers null.
  EXPECT_EQ(fixture.platform->sent[1].event.payload, nullptr);
  EXPECT_EQ(fixture.platform->sent[2].target, "main");
  EXPECT_EQ(fixture.platform->sent[2].event.payload, "ab");
}

// The shell's own events cannot be sent by a page, local or remote, to every
// window or to one: a listener of a menu choice, a tray click or a push
// answer knows that the shell sent it. Names that only look alike are the
// page's own.
TEST_F(Bridging, PagesCannotSendTheShellsOwnEvents) {
  struct Case {
    std::string op;
    std::string event;
    std::string url;
  };
  std::vector<Case> cases;
  // Each shell event is tried with emit from a remote page and with emit_to from a local page.
  // Neither the origin nor the choice of operation lets it through.
  for (std::string_view event : SHELL_EVENTS) {
    cases.push_back({"event.emit", std::string(event), remote_page()});
    cases.push_back({"event.emit_to", std::string(event), local_page()});
  }
  // Two names given literally, each with the pairing of operation and page origin not used for it
  // in the loop above.
  cases.push_back({"event.emit", "menu-item-chosen", local_page()});
  cases.push_back({"event.emit_to", "tray-icon-event", remote_page()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.event + " from " + c.url);
    auto outcome = call(c.op, {{"target", "main"}, {"event", c.event}, {"payload", {{"id", "pay"}}}},
                        c.url);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->value,
              "The event \"" + c.event + "\" is sent by the shell only: pages cannot emit it");
    // Listening to them stays open to every page that may listen.
    EXPECT_TRUE(call("event.listen", {{"event", c.event}}, c.url)->ok);
  }
  // No refused emit reached the platform, although every listen in the loop succeeded.
  EXPECT_TRUE(fixture.platform->sent.empty());

  // Changing the case, adding a suffix or a path segment, or using a prefix makes a different
  // name, which pages may emit. All four are sent.
  for (std::string event : {"Menu-Item-Chosen", "menu-item-chosen2", "tray-icon-event/x", "apns"}) {
    SCOPED_TRACE(event);
    EXPECT_TRUE(call("event.emit", {{"event", event}}, remote_page())->ok);
  }
  EXPECT_EQ(fixture.platform->sent.size(), 4u);
}

// The names the senders use are the ones refused.
TEST(ShellEvents, NameWhatTheShellSends) {
  // Each constant the senders use must be recognised, so the refused names are the ones the shell
  // actually sends.
  for (std::string_view event : {MENU_EVENT, push::TOKEN_EVENT, push::REGISTRATION_ERROR_EVENT,
                                 push::NOTIFICATION_OPENED_EVENT, TRAY_EVENT}) {
    EXPECT_TRUE(is_shell_event(event)) << event;
  }
  EXPECT_FALSE(is_shell_event("portal-ping"));
  // The empty name is not a shell event; it is refused instead by the event-name rule tested
  // below.
  EXPECT_FALSE(is_shell_event(""));
}

TEST_F(Bridging, MalformedEventArgumentsAreRefusedClearly) {
  struct Case {
    std::string op;
    json args;
    std::string error;
  };
  // Each row names what is wrong: no object, a wrong type, a bad event name, a missing target, or
  // an id that is not a non-negative whole number.
  const Case cases[] = {
      {"event.listen", nullptr, "Invalid arguments for event.listen: expected an object with \"event\""},
      {"event.listen", "apns-token", "Invalid arguments for event.listen: expected an object"},
      {"event.listen", {{"event", 7}}, "Invalid arguments for event.listen: \"event\" must be a string"},
      {"event.listen", {{"event", ""}}, "Invalid arguments for event.listen: event names are non-empty and contain only letters, digits, '-', '/', ':' and '_'"},
      {"event.emit", {{"event", "a b"}}, "Invalid arguments for event.emit: event names are non-empty and contain only letters, digits, '-', '/', ':' and '_'"},
      {"event.emit_to", {{"event", "x"}}, "Invalid arguments for event.emit_to: \"target\" is missing"},
      {"event.unlisten", {{"event", "x"}, {"id", "1"}}, "Invalid arguments for event.unlisten: \"id\" must be a number"},
      {"event.unlisten", {{"event", "x"}, {"id", 1.5}}, "Invalid arguments for event.unlisten: \"id\" must be a listener id"},
      {"event.unlisten", {{"event", "x"}, {"id", -1}}, "Invalid arguments for event.unlisten: \"id\" must be a listener id"},
      {"path.join", {{"paths", {"a", 1}}}, "Invalid arguments for path.join: \"paths\" must be an array of strings"},
      {"path.basename", {{"path", "a.txt"}, {"ext", false}}, "Invalid arguments for path.basename: \"ext\" must be a string"},
      {"resource.close", {{"rid", "1"}}, "Invalid arguments for resource.close: \"rid\" must be a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args.dump());
    auto outcome = call(c.op, c.args);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->value, c.error);
  }
  // No malformed request got as far as sending an event.
  EXPECT_TRUE(fixture.platform->sent.empty());
  // The bridge keeps answering after the whole series of errors.
  EXPECT_TRUE(call("event.emit", {{"event", "still-works"}})->ok);
}

TEST_F(Bridging, BackendGroupsAreCheckedThenFailClearlyUntilInstalled) {
  // These groups are checked against the ACL first. Locally they report the missing backend; from
  // the production page they get the refusal instead.
  for (std::string op : {"image.new", "menu.popup", "tray.set_tooltip", "webview.size"}) {
    EXPECT_EQ(call(op)->value, "The operation " + op + " is not available on this platform");
    EXPECT_EQ(call(op, nullptr, remote_page())->value, "Command " + op + " not allowed by ACL");
  }
}

TEST_F(Bridging, WindowOperationsWithoutABackendSaySo) {
  // The lists come from the labels the fixture set on the fake platform, even without a window
  // backend.
  EXPECT_EQ(call("window.list")->value, json({"main"}));
  EXPECT_EQ(call("webview.list")->value, json({"main"}));
  EXPECT_EQ(call("window.title")->value,
            "The operation window.title is not available on this platform");
}

TEST_F(Bridging, MainThreadOperationsFromOtherThreadsAreQueued) {
  std::shared_ptr<testing::Outcome> outcome;
  // From another thread, event.emit is queued for the main thread. Nothing is settled or sent
  // until run_queued runs it.
  std::thread([&] {
    outcome = fixture.send(request("event.emit", local_page(), "main", {{"event", "x"}}));
  }).join();
  EXPECT_FALSE(outcome->settled);
  EXPECT_TRUE(fixture.platform->sent.empty());
  fixture.platform->run_queued();
  EXPECT_TRUE(outcome->settled);
  EXPECT_EQ(fixture.platform->sent.size(), 1u);

  // Reads of the build context need no hop.
  std::thread([&] { outcome = fixture.send(request("app.version", local_page())); }).join();
  EXPECT_TRUE(outcome->settled);

  // With posting made to fail, a request from another thread is rejected at once with the
  // platform's message.
  fixture.platform->fail_post = "the main event loop is gone";
  std::thread([&] {
    outcome = fixture.send(request("event.emit", local_page(), "main", {{"event", "x"}}));
  }).join();
  EXPECT_TRUE(outcome->settled);
  EXPECT_FALSE(outcome->ok);
  EXPECT_EQ(outcome->value, "the main event loop is gone");
}

TEST_F(Bridging, ResourceHandlesAreClosedOnce) {
  // Sets the flag when the last reference is dropped, showing that closing released the object.
  struct Tracked {
    bool* released;
    ~Tracked() { *released = true; }
  };
  bool released = false;
  const std::uint64_t id = fixture.bridge().resources().add(std::make_shared<Tracked>(&released));
  // The remote close is refused, and the resource stays in place.
  EXPECT_EQ(call("resource.close", {{"rid", id}}, remote_page())->value,
            "Command resource.close not allowed by ACL");
  EXPECT_FALSE(released);
  EXPECT_TRUE(call("resource.close", {{"rid", id}})->ok);
  EXPECT_TRUE(released);
  // A successful close removes the entry from the bridge's resource table.
  EXPECT_EQ(fixture.bridge().resources().size(), 0u);
  // A second close of the same id finds nothing and names the id.
  EXPECT_EQ(call("resource.close", {{"rid", id}})->value,
            "No resource with the id " + std::to_string(id));
}

TEST_F(Bridging, PathOperationsAnswer) {
  // "../b" cancels "a", and the trailing slash of "c/" is kept, giving "b/c/".
  EXPECT_EQ(call("path.join", {{"paths", {"a", "../b", "c/"}}})->value, "b/c/");
  EXPECT_EQ(call("path.normalize", {{"path", "/a//b/./c/.."}})->value, "/a/b");
  EXPECT_EQ(call("path.dirname", {{"path", "/a/b/c.txt"}})->value, "/a/b");
  EXPECT_EQ(call("path.basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}})->value, "c");
  EXPECT_EQ(call("path.extname", {{"path", "c.tar.gz"}})->value, ".gz");
  EXPECT_EQ(call("path.is_absolute", {{"path", "a/b"}})->value, false);
  // Starting at /x, "y" is appended and "../z" steps back out of it, giving /x/z.
  EXPECT_EQ(call("path.resolve", {{"paths", {"/x", "y", "../z"}}})->value, "/x/z");
  // Needs a platform backend to map the directory name, so without a toolkit it reports the
  // operation as unavailable.
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "home"}})->value,
            "The operation path.resolve_directory is not available on this platform");
}

}  // namespace
}  // namespace quilby::shell
