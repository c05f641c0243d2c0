// A page that floods the bridge, and what the user still gets from the shell
// meanwhile: how long a menu command takes to reach the page, and how much
// memory the shell's processes hold. Three phases, in one run of the real
// program (the e2e build):
//   idle      the page does nothing;
//   refused   a page on an origin the permission table refuses sends 1 MiB
//             requests in a loop, many at once;
//   emitting  a portal page emits 1 MiB events to itself in a loop, many at
//             once, and listens to them.
// In each phase the benchmark presses Ctrl+K (the Search item, which hands
// the page a keydown) and times it from the key press to the page's report
// on the loopback server. Prints p50 and max of the latency and the resident
// memory of the UI and web processes at the start and the end of the phase.
//
//   tests/e2e/run-on-display.sh build/bench/bridge/bench_flood [presses]

#include "harness.hpp"
#include "proc_figures.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quilby::e2e;
using nlohmann::json;

// Every page counts the Search keydowns it receives and reports each one;
// after the last one it moves on to the next phase's page.
constexpr char kSearchProbe[] = R"js(
let searches = 0;
document.addEventListener('keydown', (e) => {
  if (!(e.key === 'k' && e.metaKey)) return;
  report('search', ++searches);
  if (searches === PRESSES && NEXT) setTimeout(() => { location.href = NEXT; }, 200);
});
)js";

// 64 senders, each with one request in flight at a time.
constexpr char kFlood[] = R"js(
const blob = 'x'.repeat(1024 * 1024);
let sent = 0, answered = 0;
async function sender(send) {
  for (;;) { await send().catch(() => {}); ++answered; }
}
function flood(send) {
  for (let i = 0; i < 64; ++i) sender(send);
  setTimeout(() => report('flooding', true), 500);
  setInterval(() => report('rate', answered), 1000);
}
)js";

std::string page(int presses, std::string_view next, std::string_view script) {
  return "<!doctype html><html><head><meta charset=utf-8><script src=/harness.js></script>"
         "<script>const PRESSES = " + std::to_string(presses) + ", NEXT = '" + std::string(next) +
         "';" + std::string(kSearchProbe) + std::string(kFlood) + "</script></head><body>"
         "<script>" + std::string(script) + "</script></body></html>";
}

long resident_kib(pid_t pid) { return proc_status_field(pid, "VmRSS"); }

pid_t web_process(const App& app) {
  for (pid_t pid : app.descendants()) {
    if (proc_command_name(pid).starts_with("WebKitWebProces")) return pid;
  }
  return -1;
}

struct Phase {
  std::string name;
  std::vector<double> latency_ms;
  long ui_start = 0, ui_end = 0, ui_max = 0, web_start = 0, web_end = 0;
  json rate;
};

bool measure(App& app, TestServer& server, Phase& phase, int presses) {
  const pid_t ui = app.pid();
  const pid_t web = web_process(app);
  phase.ui_start = resident_kib(ui);
  phase.web_start = resident_kib(web);
  for (int i = 1; i <= presses; ++i) {
    const auto start = Clock::now();
    run_command({"xdotool", "key", "--clearmodifiers", "ctrl+k"});
    auto seen = server.wait_report("search", 30s);
    if (!seen || *seen != i) {
      std::fprintf(stderr, "%s: no report of search %d\n", phase.name.c_str(), i);
      return false;
    }
    phase.latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    phase.ui_max = std::max(phase.ui_max, resident_kib(ui));
    std::this_thread::sleep_for(100ms);
  }
  phase.ui_end = resident_kib(ui);
  phase.web_end = resident_kib(web_process(app));
  auto rates = server.reports("rate");
  if (!rates.empty()) phase.rate = rates.back();
  return true;
}

void print(const Phase& phase) {
  std::vector<double> sorted = phase.latency_ms;
  std::sort(sorted.begin(), sorted.end());
  const double p50 = sorted[sorted.size() / 2];
  std::printf("%-9s menu command p50 %7.1f ms  max %7.1f ms   UI RSS %6.1f -> %6.1f MiB (max %6.1f)"
              "   web RSS %6.1f -> %6.1f MiB",
              phase.name.c_str(), p50, sorted.back(), phase.ui_start / 1024.0,
              phase.ui_end / 1024.0, phase.ui_max / 1024.0, phase.web_start / 1024.0,
              phase.web_end / 1024.0);
  if (!phase.rate.is_null()) std::printf("   requests answered %s", phase.rate.dump().c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 20;
  TestServer portal(47801);
  TestServer staging(47802);
  TestServer elsewhere(47803);
  portal.page("/", page(presses, "http://127.0.0.1:47803/refused", "report('ready', true);"));
  elsewhere.page("/refused", page(presses, "http://127.0.0.1:47801/emitting", R"js(
    flood(() => quilby.invoke('app.version', {blob}));
  )js"));
  portal.page("/emitting", page(presses, "", R"js(
    quilby.listen('flood', () => {}).then(() => flood(() => quilby.emit('flood', blob)));
  )js"));

  App app;
  app.start();
  auto window = app.wait_window();
  if (!window || !portal.wait_report("ready")) {
    std::fprintf(stderr, "the window did not open\n%s", app.stderr_text().c_str());
    return 1;
  }
  run_command({"xdotool", "windowactivate", "--sync", *window});

  struct Step {
    const char* name;
    TestServer* server;
    const char* ready;
  };
  const Step steps[] = {{"idle", &portal, nullptr},
                        {"refused", &elsewhere, "flooding"},
                        {"emitting", &portal, "flooding"}};
  std::vector<Phase> phases;
  for (const Step& step : steps) {
    if (step.ready && !step.server->wait_report(step.ready, 60s)) {
      std::fprintf(stderr, "%s: the page did not start\n%s", step.name, app.stderr_text().c_str());
      return 1;
    }
    // Let the flood reach its steady state.
    if (step.ready) std::this_thread::sleep_for(3s);
    step.server->clear_reports();
    Phase phase{step.name};
    if (!measure(app, *step.server, phase, presses)) return 1;
    phases.push_back(std::move(phase));
  }
  const bool alive = app.running();
  app.stop();
  for (const Phase& phase : phases) print(phase);
  std::printf("the program %s\n", alive ? "stayed up" : "DIED");
  return alive ? 0 : 1;
}
