// Push notifications in the real program and a real web view. The tests act
// as the system's push service through the program's push control channel
// (push_control.hpp): the delegate methods get real NSData, NSError and
// NSDictionary objects, on the main loop, as the system would call them.
//
// The program is the e2e build: http://127.0.0.1:47801 is the production
// portal origin (remote pages), http://127.0.0.1:47802 the staging origin,
// which is the frontend location (local pages). The window opens at the
// production root.

#include "harness.hpp"
#include "push_control.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quilby::e2e {
namespace {

using nlohmann::json;

constexpr std::uint16_t kProductionPort = 47801;
constexpr std::uint16_t kStagingPort = 47802;

constexpr char kTokenEvent[] = "apns-token";
constexpr char kErrorEvent[] = "apns-registration-error";
constexpr char kNotificationEvent[] = "apns-notification-opened";
constexpr char kUnavailable[] = "Remote notifications are not available on this system.";
constexpr char kRefusal[] = "Command register_for_remote_notifications not allowed by ACL";

// Helpers every test page has:
// - call(op, args) settles to {ok: value} or {err: text};
// - recordPushEvents() listens to the three push events and reports each one,
//   in the order received, as "event" {n, event, payload} (n counts from 1);
// - untilEvents(n) resolves once n push events have come;
// - gate(name) resolves once the test has opened that gate on the page's
//   server.
constexpr char kHelpers[] = R"js(
function call(op, args) {
  return quilby.invoke(op, args).then(v => ({ok: v === undefined ? null : v}),
                                      e => ({err: String(e)}));
}
function fail(where, error) {
  report('failed', where + ': ' + String(error) + ' ' + String(error && error.stack));
}
const pushEvents = [];
const eventWaiters = [];
async function recordPushEvents() {
  for (const name of ['apns-token', 'apns-registration-error', 'apns-notification-opened']) {
    await quilby.listen(name, e => {
      pushEvents.push(e);
      report('event', {n: pushEvents.length, event: e.event, payload: e.payload});
      for (const waiter of eventWaiters.filter(w => w.n <= pushEvents.length)) waiter.resolve();
    });
  }
}
function untilEvents(n) {
  if (pushEvents.length >= n) return Promise.resolve();
  return new Promise(resolve => eventWaiters.push({n, resolve}));
}
async function gate(name) {
  while ((await (await fetch('/gate?' + name)).text()) !== 'open') {
    await new Promise(resolve => setTimeout(resolve, 20));
  }
}
)js";

std::string page(std::string_view script) {
  return "<!doctype html><html><head><meta charset=utf-8><script src=/harness.js></script>"
         "<script>" +
         std::string(kHelpers) + "</script></head><body><script>" + std::string(script) +
         "</script></body></html>";
}

// A device token: the bytes the system reports, sent to the program in
// upper-case hex, and the text the page must get for them.
struct Token {
  std::vector<std::uint8_t> bytes;

  std::string hex(const char* format) const {
    std::string text;
    for (const std::uint8_t byte : bytes) {
      char digits[3];
      std::snprintf(digits, sizeof digits, format, byte);
      text += digits;
    }
    return text;
  }
  std::string upper() const { return hex("%02X"); }
  std::string text() const { return hex("%02x"); }
};

// 32 bytes with a leading zero byte and bytes below 16, around 0x80 and at
// the top of the range.
const Token kTokenA{{0x00, 0x01, 0x09, 0x0a, 0x0f, 0x10, 0x1f, 0x7f, 0x80, 0x9a, 0xab,
                     0xbc, 0xcd, 0xde, 0xef, 0xf0, 0xfe, 0xff, 0x20, 0x30, 0x40, 0x50,
                     0x60, 0x70, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0x05, 0x0c}};
const Token kTokenB{std::vector<std::uint8_t>(32, 0xab)};
const Token kTokenC{{0x0a}};
const Token kTokenD{{0xde, 0xad, 0xbe, 0xef, 0x00, 0x00, 0x00, 0x01}};

// The test side of the push control channel.
class PushControl {
public:
  // Connects to the program's socket, waiting for the program to open it.
  explicit PushControl(const App& app, std::chrono::milliseconds timeout = 15s) {
    const std::string path = app.runtime_dir() + "/" + std::string(PUSH_CONTROL_SOCKET);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool connected = wait_until(
        [&] {
          m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (m_fd < 0) return false;
          if (connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return true;
          }
          close(m_fd);
          m_fd = -1;
          return false;
        },
        timeout);
    if (!connected) throw std::runtime_error("cannot connect to " + path);
  }
  ~PushControl() {
    if (m_fd >= 0) close(m_fd);
  }
  PushControl(const PushControl&) = delete;
  PushControl& operator=(const PushControl&) = delete;

  // Sends one request and returns the answer's counts; throws when the
  // program does not answer or refuses the request.
  json send(const json& request) {
    const std::string line = request.dump() + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::send(m_fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("push control: send failed");
      sent += static_cast<std::size_t>(n);
    }
    std::size_t end;
    while ((end = m_buffer.find('\n')) == std::string::npos) {
      pollfd readable{m_fd, POLLIN, 0};
      if (poll(&readable, 1, 15000) <= 0) throw std::runtime_error("push control: no answer");
      char chunk[4096];
      const ssize_t n = read(m_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("push control: connection closed");
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
    json answer = json::parse(m_buffer.substr(0, end));
    m_buffer.erase(0, end + 1);
    if (answer["ok"] != true) throw std::runtime_error("push control: " + answer.dump());
    return answer;
  }

  json report_token(const Token& token) { return send({{"token", token.upper()}}); }
  json report_failure(std::optional<std::string> description) {
    return send({{"fail", description ? json(*description) : json(nullptr)}});
  }
  json deliver(const json& user_info) { return send({{"notify", user_info}}); }
  json answer_registrations_with(const std::optional<Token>& token) {
    return send({{"answer_with", token ? json(token->upper()) : json(nullptr)}});
  }
  json requests() { return send({{"requests", true}}); }

private:
  int m_fd = -1;
  std::string m_buffer;
};

// Named gates that pages wait on (gate(name) in the page), opened by the test.
class Gates {
public:
  explicit Gates(TestServer& server) {
    server.route("/gate", [state = m_state](const HttpRequest& request) {
      std::lock_guard lock(state->mutex);
      return HttpResponse{
          200, "text/plain", state->open.contains(request.query) ? "open" : "closed", {}};
    });
  }
  void open(std::string name) {
    std::lock_guard lock(m_state->mutex);
    m_state->open.insert(std::move(name));
  }

private:
  struct State {
    std::mutex mutex;
    std::set<std::string> open;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

json event(std::string_view name, json payload) {
  return {{"event", name}, {"payload", std::move(payload)}};
}

class PushTest : public ::testing::Test {
protected:
  TestServer portal{kProductionPort};
  TestServer staging{kStagingPort};
  Gates staging_gates{staging};
  App app;
  std::unique_ptr<PushControl> control;
  std::map<int, json> received; // push events reported by the page, by number

  // Starts the program and waits until set-up has installed the push hooks
  // and the start-up registration has been answered.
  void start() {
    app.start();
    control = std::make_unique<PushControl>(app);
    ASSERT_TRUE(wait_until([&] { return control->requests()["registrations"] >= 1; }, 20s))
        << app.stderr_text();
  }

  // What went wrong, for a failure message: the pages' failures and the
  // program's standard error.
  std::string diagnostics() {
    std::string text;
    for (TestServer* server : {&portal, &staging}) {
      for (const json& failure : server->reports("failed"))
        text += failure.dump() + "\n";
    }
    return text + app.stderr_text();
  }

  json expect_report(TestServer& server, std::string_view kind) {
    auto value = server.wait_report(kind, 20s);
    if (!value) {
      ADD_FAILURE() << "no report \"" << kind << "\"\n" << diagnostics();
      return nullptr;
    }
    return *value;
  }

  // The n-th push event the page on the server received (from 1), as
  // {event, payload}; null when it has not come in time.
  json push_event(TestServer& server, int n) {
    const auto deadline = Clock::now() + 20s;
    while (!received.contains(n)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto report = left.count() > 0 ? server.wait_report("event", left) : std::nullopt;
      if (!report) {
        ADD_FAILURE() << "no push event #" << n << "\n" << diagnostics();
        return nullptr;
      }
      received[(*report)["n"].get<int>()] =
          event((*report)["event"].get<std::string>(), (*report)["payload"]);
    }
    return received[n];
  }
};

TEST_F(PushTest, AtLaunchAsksForAuthorizationAndRegistersOnce) {
  portal.page("/", page("addEventListener('load', () => report('loaded', true));"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(portal.wait_report("loaded")) << diagnostics();
  const json counts = control->requests();
  EXPECT_EQ(counts["authorizations"], 1);
  EXPECT_EQ(counts["last_authorization_options"], 7); // badge, sound and alert
  EXPECT_EQ(counts["registrations"], 1);
}

TEST_F(PushTest, OnThisSystemTheRegistrationAnswerReachesAListeningPageAsAnError) {
  portal.page("/", page("location.href = 'http://127.0.0.1:47802/settings';"));
  // The page listens before it calls: its own call brings the answer. (The
  // launch-time answer has come and gone before the gate opens.)
  staging.page("/settings", page(R"js(
    (async () => {
      await gate('listen');
      await recordPushEvents();
      report('call', await call('register_for_remote_notifications'));
    })().catch(e => fail('settings', e));
  )js"));
  ASSERT_NO_FATAL_FAILURE(start());
  staging_gates.open("listen");

  EXPECT_EQ(expect_report(staging, "call"), json({{"ok", nullptr}}));
  // No token is stored, so nothing is replayed: the first event is the answer.
  ASSERT_EQ(push_event(staging, 1), event(kErrorEvent, kUnavailable));
  const json counts = control->requests();
  EXPECT_EQ(counts["registrations"], 2);
  EXPECT_EQ(counts["authorizations"], 1); // the command does not ask again

  // A later failure with a description of its own brings that text.
  control->report_failure("The network connection was lost.");
  ASSERT_EQ(push_event(staging, 2), event(kErrorEvent, "The network connection was lost."));
  // An error without a description of its own: the page gets the one that
  // Foundation makes from the error's domain and code ("app.quilby.portal.push
  // 2" here), not the text for errors that have none at all.
  control->report_failure(std::nullopt);
  const json undescribed = push_event(staging, 3);
  EXPECT_EQ(undescribed["event"], kErrorEvent);
  ASSERT_TRUE(undescribed["payload"].is_string()) << undescribed.dump();
  EXPECT_NE(undescribed["payload"].get<std::string>().find("app.quilby.portal.push"),
            std::string::npos)
      << undescribed.dump();
}

TEST_F(PushTest, ALocalPageGetsTheStoredTokenReplayedAndThenTheLaterOnes) {
  portal.page("/", page("location.href = 'http://127.0.0.1:47802/local?from=portal';"));
  staging.page("/local", page(R"js(
    (async () => {
      await gate('listen');
      await recordPushEvents();
      report('first-call', await call('register_for_remote_notifications'));
      await gate('second-call');
      report('second-call', await call('register_for_remote_notifications', {ignored: ['x', 1]}));
    })().catch(e => fail('local', e));
  )js"));
  ASSERT_NO_FATAL_FAILURE(start());
  // Before the page listens: two tokens (the later one is kept), an empty
  // token and a failure, neither of which changes the stored token.
  control->report_token(kTokenA);
  control->report_token(kTokenB);
  control->send({{"token", ""}});
  control->report_failure("Push service unreachable");
  staging_gates.open("listen");

  EXPECT_EQ(expect_report(staging, "first-call"), json({{"ok", nullptr}}));
  // The replay comes during the call; the system's answer to the call's
  // registration follows.
  ASSERT_EQ(push_event(staging, 1), event(kTokenEvent, kTokenB.text()));
  ASSERT_EQ(push_event(staging, 2), event(kErrorEvent, kUnavailable));

  control->report_token(kTokenC);
  ASSERT_EQ(push_event(staging, 3), event(kTokenEvent, "0a"));

  // With a push service that answers, a call brings the stored token and then
  // the token the system reports for the new registration.
  control->answer_registrations_with(kTokenD);
  staging_gates.open("second-call");
  EXPECT_EQ(expect_report(staging, "second-call"), json({{"ok", nullptr}}));
  ASSERT_EQ(push_event(staging, 4), event(kTokenEvent, kTokenC.text()));
  ASSERT_EQ(push_event(staging, 5), event(kTokenEvent, "deadbeef00000001"));

  const json counts = control->requests();
  EXPECT_EQ(counts["registrations"], 3);
  EXPECT_EQ(counts["authorizations"], 1);
  // Nothing else came in between: the next event is this one.
  control->report_failure("end");
  ASSERT_EQ(push_event(staging, 6), event(kErrorEvent, "end"));
}

TEST_F(PushTest, ATokenIsTwoLowerCaseHexDigitsPerByte) {
  portal.page("/", page(R"js(
    (async () => {
      await recordPushEvents();
      report('listening', true);
    })().catch(e => fail('portal', e));
  )js"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(portal.wait_report("listening")) << diagnostics();
  control->report_token(kTokenA);
  const json received_token = push_event(portal, 1);
  ASSERT_EQ(received_token["event"], kTokenEvent);
  const std::string text = received_token["payload"].get<std::string>();
  EXPECT_EQ(text, "0001090a0f101f7f809aabbccddeeff0feff20304050607090a0b0c0d0e0050c");
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
}

TEST_F(PushTest, ARemotePortalPageGetsTheEventsButMayNotCallTheCommand) {
  // Any page of the production portal, not only its root.
  portal.page("/", page("location.href = '/cards/recent?sort=date#top';"));
  portal.page("/cards/recent", page(R"js(
    (async () => {
      await recordPushEvents();
      report('listening', true);
      await untilEvents(1);
      report('refused', await call('register_for_remote_notifications'));
    })().catch(e => fail('portal', e));
  )js"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(portal.wait_report("listening")) << diagnostics();

  control->report_token(kTokenA);
  ASSERT_EQ(push_event(portal, 1), event(kTokenEvent, kTokenA.text()));
  EXPECT_EQ(expect_report(portal, "refused"), json({{"err", kRefusal}}));
  EXPECT_EQ(control->requests()["registrations"], 1); // only the launch-time one

  // Neither a replay nor the answer to a registration came before this.
  control->report_failure("Push service unreachable");
  ASSERT_EQ(push_event(portal, 2), event(kErrorEvent, "Push service unreachable"));
  control->deliver({{"section", "/cards"}, {"badge", 1}});
  ASSERT_EQ(push_event(portal, 3), event(kNotificationEvent, {{"section", "/cards"}}));
  EXPECT_EQ(control->requests()["registrations"], 1);
}

TEST_F(PushTest, ANotificationReachesThePageAsAnObjectOfItsStringEntries) {
  struct Case {
    const char* name;
    json user_info;
    json expected;
  };
  const std::vector<Case> cases = {
      {"a string, a number and a nested object",
       {{"alert", "Your card was charged"}, {"badge", 3}, {"aps", {{"alert", "nested"}}}},
       {{"alert", "Your card was charged"}}},
      {"quotes, backslashes and control characters in keys and values",
       {{"say \"hi\"", "a \"quoted\" text"},
        {"back\\slash", "C:\\dir\\"},
        {"tab\there", "line 1\nline 2\r\n\x01\x1f\x7f"},
        {"</script><script>", "\xe2\x80\xa8 \xe2\x80\xa9 \xc3\xa9 \xf0\x9f\x98\x80"}},
       {{"say \"hi\"", "a \"quoted\" text"},
        {"back\\slash", "C:\\dir\\"},
        {"tab\there", "line 1\nline 2\r\n\x01\x1f\x7f"},
        {"</script><script>", "\xe2\x80\xa8 \xe2\x80\xa9 \xc3\xa9 \xf0\x9f\x98\x80"}}},
      {"a value with a NUL character is cut there",
       {{"text", std::string("before\0after", 12)}, {"empty", ""}},
       {{"text", "before"}, {"empty", ""}}},
      {"no string values",
       {{"count", 1.5},
        {"flag", true},
        {"list", {"a", "b"}},
        {"none", nullptr},
        {"map", {{"k", "v"}}}},
       json::object()},
      {"an empty userInfo", json::object(), json::object()},
      {"no userInfo", nullptr, json::object()},
  };
  portal.page("/", page(R"js(
    (async () => {
      await recordPushEvents();
      report('listening', true);
    })().catch(e => fail('portal', e));
  )js"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(portal.wait_report("listening")) << diagnostics();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->deliver(c.user_info);
    EXPECT_EQ(push_event(portal, ++n), event(kNotificationEvent, c.expected));
  }
}

} // namespace
} // namespace quilby::e2e
