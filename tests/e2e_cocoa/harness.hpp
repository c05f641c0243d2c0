#pragma once
// What every end-to-end test of the Cocoa backend's program uses: the program
// started with a record file and a control FIFO of its own (app_main.cpp says
// what each holds), its record read back, commands written as WebKit and the
// system would act, requests sent as a local page's relay posts them, and
// keys typed into its window.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace cocoa_e2e {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr char PORTAL_URL[] = "http://127.0.0.1:47801/";
inline constexpr char PORTAL_ORIGIN[] = "http://127.0.0.1:47801";
inline constexpr char WINDOW_NAME[] = "^Quilby Portal$";

// What a shell command printed on its standard output.
inline std::string run_command(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// The program, with a record file and a control FIFO in a folder of its own,
// and `env` added to the test's environment. Killed when it goes out of scope
// unless it has ended.
class App {
public:
  explicit App(const Environment& env = {}) {
    char dir[] = "/tmp/quilby-cocoa-e2e-XXXXXX";
    if (::mkdtemp(dir) != nullptr) m_dir = dir;
    m_record = m_dir + "/record";
    m_control = m_dir + "/control";
    ::mkfifo(m_control.c_str(), 0600);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setenv("QUILBY_E2E_COCOA_RECORD", m_record.c_str(), 1);
      ::setenv("QUILBY_E2E_COCOA_CONTROL", m_control.c_str(), 1);
      for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
      ::execl(QUILBY_COCOA_E2E_APP_PATH, QUILBY_COCOA_E2E_APP_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~App() {
    if (m_out.is_open()) m_out.close();
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  pid_t pid() const { return m_pid; }

  // The user's home as the program sees it (it inherits the test's unless
  // `env` set another).
  static std::string home() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
  }

  std::vector<json> record() const {
    std::vector<json> lines;
    std::ifstream in(m_record);
    std::string line;
    while (std::getline(in, line)) {
      // The program may be writing the last line as it is read: a line not
      // complete yet is read on the next look (asking .value() of it would
      // throw).
      json parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
  }

  // The first record line that matches, waiting for it up to `timeout`.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match,
                               Clock::duration timeout = 20s) const {
    const auto until = Clock::now() + timeout;
    do {
      for (const json& line : record()) {
        if (match(line)) return line;
      }
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < until);
    return std::nullopt;
  }

  // The first record line of the test seam `seam`.
  std::optional<json> wait_seam(std::string_view seam, Clock::duration timeout = 20s) const {
    return wait_for([seam](const json& l) { return l.value("seam", "") == seam; }, timeout);
  }

  // The stand-ins' record of the calls of `selector` on `cls`.
  std::vector<json> calls(std::string_view cls, std::string_view selector) const {
    std::vector<json> out;
    for (const json& line : record()) {
      if (line.value("class", "") == cls && line.value("selector", "") == selector) {
        out.push_back(line);
      }
    }
    return out;
  }

  // The exit status once the program has ended, waiting up to `timeout`;
  // nullopt when it is still running then or did not exit normally.
  std::optional<int> wait_exit(Clock::duration timeout = 10s) {
    const auto until = Clock::now() + timeout;
    do {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = status;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < until);
    return std::nullopt;
  }

  // Waits until the window is shown and the menu installed.
  void wait_ready() const {
    ASSERT_TRUE(wait_seam("window")) << "no window was shown";
    ASSERT_TRUE(wait_seam("main-menu")) << "no main menu was installed";
  }

  // Types a key combination into the program's window, made active first.
  static void press(const std::string& keys) {
    run_command(std::string("xdotool search --sync --name '") + WINDOW_NAME +
                "' windowactivate --sync");
    run_command("xdotool key --clearmodifiers " + keys);
  }

  // Writes one command to the control FIFO (app_main.cpp lists them).
  void send(const json& command) {
    if (!m_out.is_open()) m_out.open(m_control);
    m_out << command.dump() << std::endl;
  }

  // The replies the bridge's handler gave, in order.
  std::vector<json> replies() const {
    return calls("WKScriptMessageHandlerWithReply", "replyHandler");
  }

  // Sends a request as a page of the shell's own scheme does, and answers
  // the reply: {"ok": true, "value": ...} or {"ok": false, "error": ...};
  // {"missing": true} when none came.
  json ask(std::string_view op, const json& args = nullptr) {
    const std::size_t before = replies().size();
    // The relay's order: id, op, args.
    const std::string request = "{\"id\":" + std::to_string(++m_id) + ",\"op\":" +
                                json(std::string(op)).dump() + ",\"args\":" + args.dump() + "}";
    send({{"op", "script-message"},
          {"body", "request\nquilby://localhost\nquilby://localhost/\n" + request},
          {"main_frame", true},
          {"protocol", "quilby"},
          {"host", "localhost"},
          {"port", 0},
          {"url", "quilby://localhost/"}});
    const auto until = Clock::now() + 10s;
    while (replies().size() == before && Clock::now() < until) std::this_thread::sleep_for(20ms);
    const auto all = replies();
    if (all.size() != before + 1) return {{"missing", true}};
    const json reply = json::parse(all.back()["args"][0].get<std::string>(), nullptr, false);
    if (reply.is_discarded()) return {{"unreadable", all.back()}};
    json out{{"ok", reply.value("ok", false)}};
    if (reply.contains("value")) out["value"] = reply["value"];
    if (reply.contains("error")) out["error"] = reply["error"];
    return out;
  }
  // The value of a request that must succeed.
  json value(std::string_view op, const json& args = nullptr) {
    const json reply = ask(op, args);
    EXPECT_EQ(reply.value("ok", false), true) << op << ": " << reply.dump();
    return reply.value("value", json());
  }
  // The error text of a request that must fail.
  std::string error(std::string_view op, const json& args = nullptr) {
    const json reply = ask(op, args);
    EXPECT_EQ(reply.value("ok", true), false) << op << ": " << reply.dump();
    return reply.value("error", "");
  }

private:
  std::string m_dir, m_record, m_control;
  std::ofstream m_out;
  pid_t m_pid = -1;
  std::optional<int> m_status;
  int m_id = 0;
};

// -- What the record says, for every test file -----------------------------------

// Lines of the test seam `seam`, in order.
inline std::vector<json> seams(const App& app, std::string_view seam) {
  std::vector<json> out;
  for (const json& line : app.record()) {
    if (line.value("seam", "") == seam) out.push_back(line);
  }
  return out;
}

// The main menus AppKit held each time the shell installed one, in order.
inline std::vector<json> main_menus(const App& app) {
  std::vector<json> out;
  for (const json& line : seams(app, "main-menu")) out.push_back(line["menus"]);
  return out;
}

// Waits for an installed main menu that `pred` accepts; the last one seen.
inline json wait_main_menu(const App& app, const std::function<bool(const json&)>& pred) {
  const auto until = Clock::now() + 10s;
  json last;
  while (Clock::now() < until) {
    const auto menus = main_menus(app);
    if (!menus.empty()) {
      last = menus.back();
      if (pred(last)) return last;
    }
    std::this_thread::sleep_for(20ms);
  }
  return last;
}

// The payloads of the events named `event` delivered to the page.
inline std::vector<json> events_named(const App& app, std::string_view event) {
  std::vector<json> out;
  for (const json& line : app.record()) {
    if (line.value("class", "") != "WKWebView" || !line.contains("args")) continue;
    for (const json& arg : line["args"]) {
      // The text itself (evaluateJavaScript), or the argument named text
      // (callAsyncJavaScript).
      const std::string text = arg.is_object()   ? arg.value("text", "")
                               : arg.is_string() ? arg.get<std::string>()
                                                 : "";
      const json parsed = json::parse(text, nullptr, false);
      if (parsed.is_object() && parsed.value("event", "") == event) out.push_back(parsed["payload"]);
    }
  }
  return out;
}

}  // namespace cocoa_e2e
