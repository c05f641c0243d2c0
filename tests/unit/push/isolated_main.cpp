// The main() of test programs whose tests must each run in a fresh process:
// the push state is process-wide and write-once, and methods added to a class
// stay for the life of the process. ctest runs every test on its own already;
// run directly, the program starts itself once per selected test.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> g_arguments;

class RunEachTestAlone : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest& unit) override {
    if (unit.test_to_run_count() <= 1) return;
    std::vector<std::string> names;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const testing::TestSuite* suite = unit.GetTestSuite(s);
      for (int t = 0; t < suite->total_test_count(); ++t) {
        const testing::TestInfo* info = suite->GetTestInfo(t);
        if (info->should_run()) names.push_back(std::string(suite->name()) + "." + info->name());
      }
    }
    std::vector<std::string> failed;
    for (const std::string& name : names) {
      std::vector<std::string> arguments{g_arguments.front()};
      for (std::size_t i = 1; i < g_arguments.size(); ++i) {
        if (g_arguments[i].rfind("--gtest_filter", 0) != 0) arguments.push_back(g_arguments[i]);
      }
      arguments.push_back("--gtest_filter=" + name);
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      std::fflush(stdout);
      pid_t child = 0;
      int status = 0;
      if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0 ||
          waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failed.push_back(name);
      }
    }
    std::printf("\n%zu tests, each in a process of its own: %zu failed\n", names.size(),
                failed.size());
    for (const std::string& name : failed) std::printf("  FAILED %s\n", name.c_str());
    std::fflush(stdout);
    std::_Exit(failed.empty() ? EXIT_SUCCESS : EXIT_FAILURE);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) g_arguments.emplace_back(argv[i]);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new RunEachTestAlone);
  return RUN_ALL_TESTS();
}
