// Start-up benchmark. Launches, in alternation, the program (built against a
// local page) and a bare GTK 4 + WebKitGTK window opening the same page, and
// prints for each the median time from launch to the page's load event and to
// its first frame on screen, and the memory of the whole process tree (UI, web
// and network processes) as PSS and as unique pages (USS).
//
//   bench_startup [runs]      (on a display: see run-on-display.sh)
//   QUILBY_BENCH_PER_PROCESS=1 also prints each process's share on stderr.

#include "harness.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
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
    // The first line names the range; then one "Key: value kB" a line.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      char key[64] = {};
      long kib = 0;
      if (std::sscanf(line.c_str(), "%63s %ld", key, &kib) != 2) continue;
      const std::string_view name(key);
      if (name == "Pss:") total.pss_mib += kib / 1024.0;
      if (name == "Private_Clean:" || name == "Private_Dirty:") total.uss_mib += kib / 1024.0;
    }
    if (std::getenv("QUILBY_BENCH_PER_PROCESS")) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      std::fprintf(stderr, "  %-24s PSS %7.1f  USS %7.1f MiB\n", name.c_str(),
                   total.pss_mib - before.pss_mib, total.uss_mib - before.uss_mib);
    }
  }
  return total;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Series {
  std::string name;
  std::string binary;
  std::vector<std::string> args;
  bool lean_environment = false;
  std::vector<double> load_ms, shown_ms, pss, uss;
};

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

bool run_once(TestServer& server, Series& series) {
  server.clear_reports();
  if (series.lean_environment) {
    setenv("GSK_RENDERER", "cairo", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  }
  App app(series.binary, series.args);
  const double launched = now_ms();
  app.start();
  auto timing = server.wait_report("timing", 60s);
  if (series.lean_environment) {
    unsetenv("GSK_RENDERER");
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  }
  if (!timing) {
    std::fprintf(stderr, "%s: no load report\n%s\n", series.name.c_str(), app.stderr_text().c_str());
    return false;
  }
  series.load_ms.push_back((*timing)["load"].get<double>() - launched);
  series.shown_ms.push_back((*timing)["shown"].get<double>() - launched);
  // Let the processes settle before reading their memory.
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

  std::vector<Series> series = {
      {"Quilby Portal", App::default_binary(), {}, false, {}, {}, {}, {}},
      {"bare window, defaults", QUILBY_BARE_WINDOW_PATH, {server.url("/")}, false, {}, {}, {}, {}},
      {"bare window, cairo paths", QUILBY_BARE_WINDOW_PATH, {server.url("/")}, true,
       {}, {}, {}, {}},
  };
  // One unmeasured start of each warms the disk cache and the shader cache.
  for (auto& s : series) {
    Series warm = s;
    run_once(server, warm);
  }
  for (int i = 0; i < runs; ++i) {
    for (auto& s : series) {
      if (!run_once(server, s)) return 1;
    }
  }
  std::printf("start-up, median of %d cold starts (200 KB local page)\n", runs);
  std::printf("%-28s %12s %12s %12s %12s\n", "", "load (ms)", "shown (ms)", "PSS (MiB)",
              "USS (MiB)");
  for (const auto& s : series) {
    std::printf("%-28s %12.0f %12.0f %12.1f %12.1f\n", s.name.c_str(), median(s.load_ms),
                median(s.shown_ms), median(s.pss), median(s.uss));
  }
  return 0;
}
