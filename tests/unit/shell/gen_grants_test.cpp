// The access-set generator: what it refuses, and that the order of its
// inputs does not matter. What it produces from the real access sets is
// checked by the table tests.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Holds the generator's exit code, or -1 when it did not exit normally, and its output; the
// command ends in 2>&1, so this is standard output and standard error together.
struct Generated {
  int status = -1;
  std::string output;  // standard error
};

// Each test works in its own folder, named from the process id and the test's name, so two tests
// never share files; TearDown removes the folder.
class GenGrants : public ::testing::Test {
protected:
  // Computed when the fixture is constructed, while the running test's info is already set.
  fs::path dir = fs::temp_directory_path() /
                 ("gen-grants-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());

  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // returned path is handed to the generator.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }

  // Both origins are always passed; the access sets follow in the order given, which lets one test
  // run the same files in both orders.
  Generated run(const std::vector<std::string>& sets, const std::string& out = "grants.cpp") {
    std::string command = std::string(QUILBY_GEN_GRANTS) +
                          " --production-origin https://portal.example"
                          " --staging-origin https://staging.portal.example --out " +
                          (dir / out).string();
    for (const std::string& set : sets) command += " " + set;
    command += " 2>&1";
    Generated result;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) result.output += buffer.data();
    // pclose returns the wait status of the shell, which the macros turn into the exit code.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  std::string read(const std::string& name) {
    std::ifstream in(dir / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Builds a minimal access set for one main window with local access. `extra` is spliced in before
// the closing brace, so it must begin with a comma: R"(, "description": "no")" gives an object
// with one unknown key.
std::string set(const std::string& identifier, const std::string& remote = "[]",
                const std::string& permissions = R"(["event:default"])",
                const std::string& extra = "") {
  return R"({"identifier": ")" + identifier + R"(", "windows": ["main"], "webviews": [],
             "local": true, "remote": )" + remote + R"(, "permissions": )" + permissions +
         extra + "}";
}

// The identifiers sort opposite to the file names. The two outputs are equal byte for byte and
// a-pages comes first, so the generator orders by identifier, not by argument order.
TEST_F(GenGrants, TheOrderOfTheFilesDoesNotMatter) {
  const std::string a = write("a.json", set("b-pages", R"(["{production-origin}"])"));
  const std::string b = write("b.json", set("a-pages", "[]", R"(["app.version", "window:default"])"));
  ASSERT_EQ(run({a, b}, "one.cpp").status, 0);
  ASSERT_EQ(run({b, a}, "two.cpp").status, 0);
  const std::string code = read("one.cpp");
  EXPECT_EQ(code, read("two.cpp"));
  // a-pages comes first, then b-pages with its local and remote grants.
  const auto version = code.find("\"app.version\"");
  // The "{production-origin}" placeholder must have been replaced by the --production-origin
  // value.
  const auto remote = code.find("\"https://portal.example\"");
  ASSERT_NE(version, std::string::npos);
  ASSERT_NE(remote, std::string::npos);
  EXPECT_LT(version, remote);
  EXPECT_NE(code.find("create_grant_table()"), std::string::npos);
}

TEST_F(GenGrants, RefusesWhatItCannotUse) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each case pairs the file's text with a fragment the output must contain.
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {"[]", "not a JSON object"},
      {set("x", "[]", R"(["event:default"])", R"(, "description": "no")"), "unknown key \"description\""},
      {R"({"identifier": "x"})", "missing key"},
      {set("x", "[]", R"(["events:default"])"), "unknown permission group \"events:default\""},
      {set("x", "[]", R"(["window.fly"])"), "unknown operation \"window.fly\""},
      {set("x", "[]", R"(["register_for_remote_notifications"])"),
       "unknown operation \"register_for_remote_notifications\""},
      {set("x", R"(["{preview-origin}"])"), "unknown placeholder"},
      {set("x", R"([""])"), "a remote pattern is empty"},
      {set("x", R"([7])"), "\"remote\" must be an array of strings"},
      {set("Portal Pages"), "the identifier must be made of a-z, 0-9 and '-'"},
      {R"({"identifier": "x", "windows": ["main"], "webviews": [], "local": "yes",
           "remote": [], "permissions": []})", "\"local\" must be true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = write("set.json", c.text);
    const Generated result = run({file});
    EXPECT_NE(result.status, 0);
    // The message must name the file that was refused.
    EXPECT_NE(result.output.find(file), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
}

// Each file alone is valid; only the shared identifier is refused.
TEST_F(GenGrants, RefusesTwoSetsWithOneIdentifier) {
  const std::string a = write("a.json", set("portal-pages"));
  const std::string b = write("b.json", set("portal-pages"));
  const Generated result = run({a, b});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.output.find("the identifier \"portal-pages\" is used by"), std::string::npos)
      << result.output;
}

}  // namespace
