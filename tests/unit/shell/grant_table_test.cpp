// The permission table built from the production access sets, and the table
// builder itself.
#include "config/build_config.hpp"
#include "shell/acl.hpp"
#include "shell/builtins_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace quilby::shell {
namespace {

// Built once per process by a function-local static. A build failure fails the first test that
// asks and leaves an empty table, so later tests fail on their expectations instead of
// dereferencing an error.
const GrantTable& production_table() {
  static const GrantTable table = [] {
    auto built = config::create_grant_table();
    if (!built) {
      ADD_FAILURE() << built.error().message;
      return GrantTable{};
    }
    return *std::move(built);
  }();
  return table;
}

// Only event operations get grants from both access sets.
bool is_event_operation(std::string_view op) { return op.starts_with("event."); }

// 92 is the sum of the group counts: 8+4+5+22+8+1+12+4+28.
TEST(GrantTable, HoldsTheNinetyTwoOperationsOfTheNineGroups) {
  const GrantTable& table = production_table();
  EXPECT_EQ(table.allowed().size(), 92u);
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},  {"event", 4}, {"image", 5},   {"menu", 22},  {"path", 8},
      {"resource", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  std::map<std::string, std::size_t> counted;
  for (const auto& [op, grants] : table.allowed()) {
    // The group is the text before the first dot; a name without a dot counts as a group of its
    // own.
    ++counted[op.substr(0, op.find('.'))];
    EXPECT_TRUE(is_builtin_operation(op)) << op;
  }
  EXPECT_EQ(counted, expected);
  // This operation has no group prefix, and the generator refuses it as unknown.
  EXPECT_FALSE(table.allowed().contains("register_for_remote_notifications"));
  EXPECT_TRUE(table.denied().empty());
  EXPECT_TRUE(table.operation_scopes().empty());
  EXPECT_TRUE(table.global_scope().allow.empty());
  EXPECT_TRUE(table.global_scope().deny.empty());
}

// Every grant is for the "main" window with no scope. Other operations have one local grant; event
// operations have four.
TEST(GrantTable, GrantsEachOperationInTheOrderOfTheAccessSets) {
  const std::string production(config::PRODUCTION_ORIGIN);
  const std::string staging(config::STAGING_ORIGIN);
  for (const auto& [op, grants] : production_table().allowed()) {
    SCOPED_TRACE(op);
    for (const Grant& grant : grants) {
      EXPECT_EQ(grant.window_labels, std::vector<std::string>{"main"});
      EXPECT_TRUE(grant.webview_labels.empty());
      EXPECT_FALSE(grant.scope.has_value());
    }
    if (!is_event_operation(op)) {
      ASSERT_EQ(grants.size(), 1u);
      EXPECT_TRUE(grants[0].is_local());
      continue;
    }
    // local-pages: local; portal-pages: local, production, staging.
    ASSERT_EQ(grants.size(), 4u);
    EXPECT_TRUE(grants[0].is_local());
    EXPECT_TRUE(grants[1].is_local());
    ASSERT_FALSE(grants[2].is_local());
    EXPECT_EQ(grants[2].remote->text(), production);
    ASSERT_FALSE(grants[3].is_local());
    EXPECT_EQ(grants[3].remote->text(), staging);
  }
}

// Specs for one operation are kept in input order, b.example before the local grant before
// a.example, not sorted. app.name makes the second key.
TEST(GrantTable, CompileKeepsTheOrderAndSharesLabels) {
  static constexpr std::string_view windows[] = {"main", "tool-*"};
  static constexpr std::string_view webviews[] = {"panel"};
  const GrantSpec specs[] = {
      {"event.emit", "https://b.example", windows, {}},
      {"event.emit", "", windows, webviews},
      {"app.name", "", {}, webviews},
      {"event.emit", "https://a.example", windows, {}},
  };
  auto table = GrantTable::compile(specs);
  ASSERT_TRUE(table) << table.error().message;
  const auto& emit = table->allowed().at("event.emit");
  ASSERT_EQ(emit.size(), 3u);
  EXPECT_EQ(emit[0].remote->text(), "https://b.example");
  EXPECT_TRUE(emit[1].is_local());
  EXPECT_EQ(emit[1].webview_labels, std::vector<std::string>{"panel"});
  EXPECT_EQ(emit[2].remote->text(), "https://a.example");
  EXPECT_EQ(emit[0].window_labels, (std::vector<std::string>{"main", "tool-*"}));
  EXPECT_EQ(table->allowed().size(), 2u);
}

// The bad pattern follows a valid spec, so one bad spec fails the whole table; the message must
// quote it.
TEST(GrantTable, APatternThatDoesNotCompileFailsTheTable) {
  for (std::string_view bad : {"https://", "not a pattern", "https://portal.example/(", "/relative"}) {
    SCOPED_TRACE(bad);
    const GrantSpec specs[] = {{"event.listen", "", {}, {}}, {"event.listen", bad, {}, {}}};
    auto table = GrantTable::compile(specs);
    ASSERT_FALSE(table);
    EXPECT_NE(table.error().message.find(std::string(bad)), std::string::npos)
        << table.error().message;
  }
}

TEST(GrantTable, CopiesAnswerLikeTheOriginal) {
  GrantTable copy = production_table();
  GrantTable moved = GrantTable(copy);
  auto page = url::Url::parse(std::string(config::PRODUCTION_ORIGIN) + "/cards");
  ASSERT_TRUE(page);
  EXPECT_EQ(moved.check("event.listen", "main", "main", PageOrigin::remote(*page)).size(), 1u);
  EXPECT_EQ(copy.allowed().size(), production_table().allowed().size());
}

// The context's table has the same 92 operations as the one built directly.
TEST(GrantTable, TheBuildContextCarriesTheTable) {
  auto context = config::create_build_context();
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->grants.allowed().size(), 92u);
}

}  // namespace
}  // namespace quilby::shell
