// Who may do what: the access check and the bridge's decision, over the
// production table, for the origins, windows and operations that matter.
#include "config/build_config.hpp"
#include "bridge_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace quilby::shell {
namespace {

using testing::BridgeFixture;

// The one command name that the test handler claims. Every other operation is left to the bridge's
// built-ins.
constexpr std::string_view REGISTER = "register_for_remote_notifications";

// The operations of every case: an event operation, a window read, the
// application version, a path operation and the application's own command.
struct Operation {
  std::string_view name;
  nlohmann::json args;
};
// Built once and returned by reference. The test indexes it with the same i as Case::admitted, so
// the two orders must match.
const std::array<Operation, 5>& operations() {
  static const std::array<Operation, 5> ops = {{
      {"event.listen", {{"event", "apns-token"}}},
      {"window.title", nullptr},
      {"app.version", nullptr},
      {"path.join", {{"paths", {"a", "b"}}}},
      {REGISTER, nullptr},
  }};
  return ops;
}

std::string host_of(std::string_view origin) {
  return std::string(origin.substr(origin.find("://") + 3));
}

struct Case {
  std::string what;
  std::string url;
  std::string origin;  // as the engine reports it
  // Used as both the window label and the web view label of each request.
  std::string window;
  // Admitted or not, in the order of operations(): event.listen, window.title,
  // app.version, path.join, register_for_remote_notifications.
  std::array<bool, 5> admitted;
};

// gtest calls this to name a parameter in failure output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what << " (" << c.url << ")"; }

std::vector<Case> cases() {
  const std::string production(config::PRODUCTION_ORIGIN);
  const std::string staging(config::STAGING_ORIGIN);
  // A path with a query and a fragment. Rows using it show that only origin and window decide, not
  // the rest of the URL.
  const std::string deep = "/cards/42/statement.pdf?period=2024-01&sort=desc#line-7";
  // Each array follows the order of operations(). For example, events_only admits event.listen
  // alone, and command_only admits only the registration command.
  constexpr std::array<bool, 5> all = {true, true, true, true, true};
  constexpr std::array<bool, 5> none = {false, false, false, false, false};
  constexpr std::array<bool, 5> events_only = {true, false, false, false, false};
  constexpr std::array<bool, 5> command_only = {false, false, false, false, true};
  // The url column matters mainly in the last rows. There the origin the engine reports differs
  // from the URL, as with the sandboxed page whose origin is "null".
  std::vector<Case> list = {
      // Staging is the frontend location: local at any path.
      {"staging root", staging + "/", staging, "main", all},
      {"staging deep path", staging + deep, staging, "main", all},
      {"staging in another window", staging + deep, staging, "settings", command_only},
      // Production over https: events only, at any path, query and fragment.
      {"production root", production + "/", production, "main", events_only},
      {"production deep path", production + deep, production, "main", events_only},
      {"production in another window", production + "/", production, "settings", none},
      // The production host over plain http: no pattern matches.
      {"production over http", "http://" + host_of(production) + "/", "http://" + host_of(production),
       "main", none},
      {"another host", "https://portal.quilby.example/", "https://portal.quilby.example", "main", none},
      {"a subdomain of production", "https://x." + host_of(production) + "/",
       "https://x." + host_of(production), "main", none},
      {"production with a port", production + ":8443/", production + ":8443", "main", none},
      // The shell's private content scheme with the host localhost.
      {"content scheme", "quilby://localhost/index.html", "quilby://localhost", "main", all},
      {"content scheme in another window", "quilby://localhost/", "quilby://localhost", "settings",
       command_only},
      {"content scheme, another host", "quilby://portal/", "quilby://portal", "main", none},
      // A custom scheme the shell registers.
      {"custom scheme", "quilby-app://files/report.html", "quilby-app://files", "main", all},
      {"custom scheme in another window", "quilby-app://files/", "quilby-app://files", "settings",
       command_only},
      // Documents whose origin is not their URL's.
      {"sandboxed staging page", staging + "/", "null", "main", none},
      {"about:blank with the staging origin", "about:blank", staging, "main", none},
      {"srcdoc with the production origin", "about:srcdoc", production, "main", none},
  };
  return list;
}

class AccessCheck : public ::testing::TestWithParam<Case> {};

// For every case, sends each operation with the case's window, origin and url. Refused operations
// must get exactly the ACL refusal. Admitted ones must get anything else, since an admitted
// built-in may still fail, e.g. window.title with no window backend.
TEST_P(AccessCheck, AdmitsExactlyWhatTheAccessSetsGrant) {
  const Case& c = GetParam();
  // The production build context is used, so these rows check the shipped grant table.
  auto context = config::create_build_context();
  ASSERT_TRUE(context) << context.error().message;
  std::vector<std::string> commands;
  // The handler claims only REGISTER and records it, so the count afterwards shows whether a
  // request actually reached a command.
  BridgeFixture fixture(*std::move(context), [&](Invoke& invoke) {
    if (invoke.command != REGISTER) return false;
    commands.push_back(invoke.command);
    invoke.responder.resolve(nullptr);
    return true;
  });
  // Registers quilby-app as a custom scheme, which the custom-scheme rows rely on to be admitted
  // like the local pages.
  fixture.bridge().add_custom_scheme("quilby-app");

  for (std::size_t i = 0; i < operations().size(); ++i) {
    const Operation& op = operations()[i];
    SCOPED_TRACE(std::string(op.name));
    // Origin and url are set separately and not derived from each other. This lets a row give a
    // document whose origin is not its URL's.
    Request request{std::string(op.name), op.args, c.window, c.window, c.origin, c.url};
    const std::size_t before = commands.size();
    auto outcome = fixture.send(std::move(request));
    // Runs work the bridge queued for the main thread, so the outcome is settled before it is
    // checked.
    fixture.platform->run_queued();
    ASSERT_TRUE(outcome->settled);
    const nlohmann::json refusal = "Command " + std::string(op.name) + " not allowed by ACL";
    if (c.admitted[i]) {
      EXPECT_NE(outcome->value, refusal);
    } else {
      EXPECT_FALSE(outcome->ok);
      EXPECT_EQ(outcome->value, refusal);
    }
    // For the command itself, the handler's record must grow by one when admitted and stay
    // unchanged when refused.
    if (op.name == REGISTER) {
      EXPECT_EQ(commands.size() - before, c.admitted[i] ? 1u : 0u);
    }
  }
}

// Test names are built from `what` with every non-alphanumeric character turned into '_', e.g.
// "staging root" becomes staging_root. gtest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Pages, AccessCheck, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : info.param.what) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// The check itself, over the same table: matching grants come back in order.
TEST(AccessCheckResult, ListsTheMatchingGrants) {
  // Uses the grant table directly, without a bridge or a request.
  auto table = config::create_grant_table();
  ASSERT_TRUE(table) << table.error().message;
  auto page = url::Url::parse(std::string(config::PRODUCTION_ORIGIN) + "/a?b#c");
  ASSERT_TRUE(page);
  // A remote production page with a path, query and fragment matches exactly one grant, and that
  // grant's remote pattern is the production origin itself.
  auto remote = table->check("event.emit_to", "main", "main", PageOrigin::remote(*page));
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].remote->text(), config::PRODUCTION_ORIGIN);
  // Local pages match the local grants of both access sets.
  EXPECT_EQ(table->check("event.emit_to", "main", "main", PageOrigin::local()).size(), 2u);
  // Window reads are matched by a single grant for local pages, unlike event.emit_to.
  EXPECT_EQ(table->check("window.title", "main", "main", PageOrigin::local()).size(), 1u);
  // An unmatchable origin gets no grant at all, even for an operation that local pages may use.
  EXPECT_TRUE(table->check("window.title", "main", "main", PageOrigin::unmatchable()).empty());
  EXPECT_TRUE(table->check("no.such.operation", "main", "main", PageOrigin::local()).empty());
}

// One grant names window "main" and web views "panel-*". A request passes when either its window
// label or its web view label matches, and fails when neither does.
TEST(AccessCheckResult, WebViewLabelsAdmitWhereWindowLabelsDoNot) {
  static constexpr std::string_view windows[] = {"main"};
  static constexpr std::string_view webviews[] = {"panel-*"};
  const GrantSpec specs[] = {{"app.name", "", windows, webviews}};
  auto table = GrantTable::compile(specs);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->admits("app.name", "main", "other", PageOrigin::local()));
  EXPECT_TRUE(table->admits("app.name", "tools", "panel-left", PageOrigin::local()));
  EXPECT_FALSE(table->admits("app.name", "tools", "other", PageOrigin::local()));
}

TEST(AccessCheckResult, ADenialOfTheOriginWins) {
  static constexpr std::string_view windows[] = {"*"};
  const GrantSpec allowed[] = {{"app.name", "", windows, {}},
                               {"app.name", "https://a.example", windows, {}}};
  const GrantSpec denied[] = {{"app.name", "https://a.example", windows, {}}};
  auto table = GrantTable::compile(allowed, denied);
  ASSERT_TRUE(table);
  auto a = url::Url::parse("https://a.example/x");
  ASSERT_TRUE(a);
  EXPECT_FALSE(table->admits("app.name", "main", "main", PageOrigin::remote(*a)));
  EXPECT_TRUE(table->admits("app.name", "main", "main", PageOrigin::local()));
}

}  // namespace
}  // namespace quilby::shell
