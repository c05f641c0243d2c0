// Start-up benchmark. Launches, in alternation, the program (built against a
// local page) and a bare GTK 4 + WebKitGTK window opening the same page, and
// prints for each the median time from launch to the page's load event and to
// its first frame on screen, and the memory of the whole process tree (UI, web
// and network processes) as PSS and as unique pages (USS), each with its
// interquartile range: the noise to judge a difference by.
//
// The bare window runs twice: with the toolkit's defaults, and with the
// rendering settings the program picks for itself on this machine (the same
// function decides), so that the second pair differs only in what the
// program does.
//
//   bench_startup [runs]      (on a display: see run-on-display.sh)
//   QUILBY_BENCH_PER_PROCESS=1 also prints each process's share on stderr.

#include "harness.hpp"
#include "proc_figures.hpp"
#include "shell/gtk/render_path.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace quilby::e2e;

namespace {

constexpr char kPage[] = R"(<!doctype html><html><head><meta charset=utf-8>
<title>bench</title><script src=/harness.js></script></head><body>
<h1>Dashboard</h1><p>%FILLER%</p><script>
addEventListener('load', () => {
  const loaded = performance.timeOrigin + performance.now();
  // The frame after the next has been presented: the page is on screen.
  requestAnimationFrame(() => requestAnimationFrame(() => {
    report('timing', {load: loaded, shown: performance.timeOrigin + performance.now()});
  }));
});
</script></body></html>)";

struct Memory {
  double pss_mib = 0;
  double uss_mib = 0;
};

Memory tree_memory(const App& app) {
  std::vector<pid_t> pids = app.descendants();
  pids.push_back(app.pid());
  Memory total;
  for (pid_t pid : pids) {
    const Memory before = total;
    const ProcMemory memory = proc_memory(pid);
    total.pss_mib += std::max(0L, memory.pss_kib) / 1024.0;
    total.uss_mib += std::max(0L, memory.uss_kib) / 1024.0;
    if (std::getenv("QUILBY_BENCH_PER_PROCESS")) {
      std::fprintf(stderr, "  %-24s PSS %7.1f  USS %7.1f MiB\n", proc_command_name(pid).c_str(),
                   total.pss_mib - before.pss_mib, total.uss_mib - before.uss_mib);
    }
  }
  return total;
}

// The value at the fraction q of the sorted values, interpolated.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double position = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(position);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

using Environment = std::vector<std::pair<std::string, std::string>>;

struct Series {
  std::string name;
  std::string binary;
  std::vector<std::string> args;
  Environment environment;
  std::vector<double> load_ms, shown_ms, pss, uss;
};

// The variables choose_render_path() sets in this process, as the program
// sets them in its own: nothing where the machine renders GL in hardware.
Environment program_render_settings() {
  static constexpr const char* names[] = {"GSK_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE",
                                          "GDK_DEBUG", "GDK_DISABLE"};
  Environment before;
  for (const char* name : names) {
    if (const char* value = std::getenv(name)) before.emplace_back(name, value);
  }
  quilby::shell::gtk::choose_render_path();
  Environment chosen;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value) chosen.emplace_back(name, value);
    unsetenv(name);
  }
  for (const auto& [name, value] : before) setenv(name.c_str(), value.c_str(), 1);
  return chosen;
}

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// One start, with a fresh profile, or with `profile`'s (a warm start: the
// same program started again on the folders of its earlier runs).
bool run_once(TestServer& server, Series& series, App* profile = nullptr) {
  server.clear_reports();
  for (const auto& [name, value] : series.environment) setenv(name.c_str(), value.c_str(), 1);
  std::optional<App> fresh;
  App& app = profile != nullptr ? *profile : fresh.emplace(series.binary, series.args);
  const double launched = now_ms();
  app.start();
  for (const auto& [name, value] : series.environment) unsetenv(name.c_str());
  auto timing = server.wait_report("timing", 60s);
  if (!timing) {
    std::fprintf(stderr, "%s: no load report\n%s\n", series.name.c_str(), app.stderr_text().c_str());
    return false;
  }
  series.load_ms.push_back((*timing)["load"].get<double>() - launched);
  series.shown_ms.push_back((*timing)["shown"].get<double>() - launched);
  // Let the processes settle before reading their memory. (Read again five
  // seconds later, the figures are the same within 0.5 MiB.)
  std::this_thread::sleep_for(1s);
  const Memory memory = tree_memory(app);
  series.pss.push_back(memory.pss_mib);
  series.uss.push_back(memory.uss_mib);
  app.stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  TestServer server(47801);
  std::string page = kPage;
  page.replace(page.find("%FILLER%"), 8, std::string(200 * 1024, 'x'));
  server.page("/", page);

  const Environment settings = program_render_settings();
  std::string settings_text;
  for (const auto& [name, value] : settings) settings_text += " " + name + "=" + value;
  std::vector<Series> series = {
      {"Quilby Portal", QUILBY_BENCH_APP_PATH, {}, {}, {}, {}, {}, {}},
      {"bare window, defaults", QUILBY_BARE_WINDOW_PATH, {server.url("/")}, {}, {}, {}, {}, {}},
      {"bare window, same settings", QUILBY_BARE_WINDOW_PATH, {server.url("/")}, settings,
       {}, {}, {}, {}},
  };
  // Warm starts: each program started again on one profile, which its
  // earlier runs filled (caches, local storage, the engine's own files).
  std::vector<Series> warm = {
      {"Quilby Portal, warm", QUILBY_BENCH_APP_PATH, {}, {}, {}, {}, {}, {}},
      {"bare window, same, warm", QUILBY_BARE_WINDOW_PATH, {server.url("/")}, settings, {}, {}, {}, {}},
  };
  App warm_program(warm[0].binary, warm[0].args);
  App warm_bare(warm[1].binary, warm[1].args);
  App* profiles[] = {&warm_program, &warm_bare};
  // One unmeasured start of each warms the disk cache and the shader cache,
  // and makes the warm profiles.
  for (auto& s : series) {
    Series unmeasured = s;
    run_once(server, unmeasured);
  }
  for (std::size_t w = 0; w < warm.size(); ++w) {
    Series unmeasured = warm[w];
    run_once(server, unmeasured, profiles[w]);
  }
  for (int i = 0; i < runs; ++i) {
    for (auto& s : series) {
      if (!run_once(server, s)) return 1;
    }
    for (std::size_t w = 0; w < warm.size(); ++w) {
      if (!run_once(server, warm[w], profiles[w])) return 1;
    }
  }
  std::printf("start-up, median [interquartile range] of %d starts (200 KB local page): cold is a\n"
              "fresh profile each time, warm the same profile started again\n",
              runs);
  std::printf("same settings:%s\n", settings_text.empty() ? " none (GL in hardware)"
                                                         : settings_text.c_str());
  std::printf("%-28s %17s %17s %17s %17s\n", "", "load (ms)", "shown (ms)", "PSS (MiB)",
              "USS (MiB)");

  auto cell = [](const std::vector<double>& values, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f [%.*f-%.*f]", decimals, quantile(values, 0.5), decimals,
                  quantile(values, 0.25), decimals, quantile(values, 0.75));
    return std::string(text);
  };
  series.insert(series.end(), warm.begin(), warm.end());
  for (const auto& s : series) {
    std::printf("%-28s %17s %17s %17s %17s\n", s.name.c_str(), cell(s.load_ms, 0).c_str(),
                cell(s.shown_ms, 0).c_str(), cell(s.pss, 1).c_str(), cell(s.uss, 1).c_str());
  }
  return 0;
}
