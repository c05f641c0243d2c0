// How often a web view reloads after its web process ended, and when it
// shows the stopped page instead.

#include "shell/crash_policy.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace quilby::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto R = AfterTermination::reload;
constexpr auto S = AfterTermination::show_stopped_page;

struct Case {
  std::string name;
  ReloadLimit limit;
  std::vector<std::chrono::milliseconds> terminations;  // since the window opened
  std::vector<AfterTermination> expected;
};

TEST(CrashPolicy, ReloadsAFewTimesInAShortWhileThenStops) {
  const Case cases[] = {
      {"one crash reloads", {}, {5s}, {R}},
      {"three quick crashes reload, the fourth stops", {}, {1s, 2s, 3s, 4s}, {R, R, R, S}},
      {"stopped stays stopped while the crashes keep coming", {}, {0s, 1s, 2s, 3s, 4s, 5s},
       {R, R, R, S, S, S}},
      {"a crash at the edge of the window still counts the first reload",
       {}, {0s, 1s, 2s, 59999ms}, {R, R, R, S}},
      {"a reload one window old is forgotten", {}, {0s, 1s, 2s, 60s}, {R, R, R, R}},
      {"crashes spread out reload every time", {}, {0s, 61s, 122s, 183s, 244s},
       {R, R, R, R, R}},
      {"the window slides: each reload frees its place a window later, stops use none", {},
       {0s, 1s, 2s, 3s, 60s, 61s, 62s, 63s}, {R, R, R, S, R, R, R, S}},
      {"a limit of one", {1, 10s}, {0s, 5s, 10s, 11s}, {R, S, R, S}},
      {"a limit of none never reloads", {0, 10s}, {0s, 1h}, {S, S}},
  };
  // A page that came from a form's POST comes back by its address, within
  // the same limit.
  for (const PageRequest request : {PageRequest::without_body, PageRequest::with_body}) {
    const AfterTermination again =
        request == PageRequest::with_body ? AfterTermination::load_address : R;
    for (const Case& c : cases) {
      ASSERT_EQ(c.terminations.size(), c.expected.size()) << c.name;
      ReloadHistory history;
      const Clock::time_point opened{1000h};
      for (std::size_t i = 0; i < c.terminations.size(); ++i) {
        EXPECT_EQ(after_termination(history, opened + c.terminations[i], request, c.limit),
                  c.expected[i] == R ? again : c.expected[i])
            << c.name << ", termination " << i + 1
            << (request == PageRequest::with_body ? ", posted page" : "");
        EXPECT_LE(history.size(), c.limit.reloads) << c.name;
      }
    }
  }
}

// Whether each page came with a body decides how it comes back, page by
// page; all of them count towards one limit.
TEST(CrashPolicy, OnlyAPostedPageComesBackByItsAddress) {
  constexpr auto L = AfterTermination::load_address;
  constexpr auto G = PageRequest::without_body;
  constexpr auto P = PageRequest::with_body;
  ReloadHistory history;
  const Clock::time_point opened{1000h};
  const std::pair<PageRequest, AfterTermination> steps[] = {{P, L}, {G, R}, {P, L}, {P, S}, {G, S}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(after_termination(history, opened + std::chrono::seconds(i), steps[i].first),
              steps[i].second)
        << "termination " << i + 1;
  }
}

}  // namespace
}  // namespace quilby::shell
