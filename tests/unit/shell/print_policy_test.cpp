// Which prints of a page open the dialog: one dialog at a time, and none for
// a page whose dialog the user cancelled until the user acts in it.

#include "shell/print_policy.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using quilby::shell::PrintPolicy;

constexpr PrintPolicy::Page A = 1;
constexpr PrintPolicy::Page B = 2;

// One step: a page asks to print ("print", with the answer expected), its
// dialog closes ("printed" / "cancelled"), the user acts in it ("input"), or
// its web view goes ("forget").
struct Step {
  std::string what;
  PrintPolicy::Page page;
  bool admitted = false;  // for "print"
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PrintPolicySequence : public testing::TestWithParam<Case> {};

TEST_P(PrintPolicySequence, AdmitsAsTheUserAllows) {
  PrintPolicy policy;
  int i = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++) + ": " + step.what);
    if (step.what == "print") {
      EXPECT_EQ(policy.admit(step.page), step.admitted);
    } else if (step.what == "printed" || step.what == "cancelled") {
      policy.closed(step.page, step.what == "printed");
      EXPECT_FALSE(policy.dialog_open());
    } else if (step.what == "input") {
      policy.user_input(step.page);
    } else if (step.what == "forget") {
      policy.forget(step.page);
    } else {
      FAIL() << "unknown step";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintPolicySequence,
    testing::Values(
        Case{"PrintedPagesPrintAgain",
             {{"print", A, true}, {"printed", A}, {"print", A, true}, {"printed", A}, {"print", A, true}}},
        Case{"OneDialogAtATimeAcrossPages",
             {{"print", A, true}, {"print", A, false}, {"print", B, false}, {"printed", A},
              {"print", B, true}}},
        Case{"CancelRefusesThatPageUntilInput",
             {{"print", A, true}, {"cancelled", A}, {"print", A, false}, {"print", A, false},
              {"input", A}, {"print", A, true}}},
        Case{"InputLetsOnePrintThroughPerCancel",
             {{"print", A, true}, {"cancelled", A}, {"input", A}, {"print", A, true},
              {"cancelled", A}, {"print", A, false}}},
        Case{"ACancelledPageLeavesOthersAlone",
             {{"print", A, true}, {"cancelled", A}, {"print", B, true}, {"printed", B},
              {"input", B}, {"print", A, false}}},
        Case{"InputBeforeACancelDoesNotCountAfterIt",
             {{"input", A}, {"print", A, true}, {"cancelled", A}, {"print", A, false}}},
        Case{"AForgottenPageStartsAfresh",
             {{"print", A, true}, {"cancelled", A}, {"forget", A}, {"print", A, true}}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PrintPolicy, ReportsTheOpenDialogAndTheRefusedPage) {
  PrintPolicy policy;
  EXPECT_FALSE(policy.dialog_open());
  ASSERT_TRUE(policy.admit(A));
  EXPECT_TRUE(policy.dialog_open());
  policy.closed(A, false);
  EXPECT_FALSE(policy.dialog_open());
  EXPECT_TRUE(policy.refused_until_input(A));
  EXPECT_FALSE(policy.refused_until_input(B));
}

}  // namespace
