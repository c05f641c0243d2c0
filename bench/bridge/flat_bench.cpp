// Whether the shell's cost grows with use: one session of the real program
// (the e2e build) navigates many times between local portal pages, then one
// page makes many bridge calls and sends as many events to its own listener.
// At the sample points the page stops and waits while the benchmark reads,
// for the UI, web and network processes, the resident memory (VmRSS), the
// proportional share (Pss), the open file descriptors and the threads. The
// first sample of each phase is its baseline; the end of each phase is
// compared with it.
//
//   tests/e2e/run-on-display.sh build/bench/bridge/bench_flat [navigations] [calls] [both|calls|events]
//
// Defaults: 1000 navigations, 100000 calls and as many events (the third
// argument leaves out the events or the calls). The navigations stay on one
// origin, so the engine keeps one web process; a changed web process (a
// crash, a process swap) is shown in the table. Exits with 1 when a call or
// an event went missing or the program ended; growth is printed, not failed.

#include "harness.hpp"
#include "proc_figures.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quilby::e2e;
using nlohmann::json;

// Every page loads this first. The page waits at a sample point until the
// benchmark has taken its sample (polling /go?n=<point>).
constexpr char kCommon[] = R"js(
async function sampled(phase, n, extra) {
  await report('sample', Object.assign({phase, n}, extra || {}));
  for (;;) {
    const answer = await fetch('/go?phase=' + phase + '&n=' + n);
    if (answer.status === 200) return;
    await new Promise(resolve => setTimeout(resolve, 50));
  }
}
function fail(e) { report('failed', String(e && e.stack || e)); }
)js";

// A portal page as such pages are: some content, a listener and a call on
// load; then it moves on to the next page (of three, in turn).
constexpr char kNavigationPage[] = R"js(
const n = Number(new URLSearchParams(location.search).get('n'));
(async () => {
  const list = document.createElement('ul');
  for (let i = 0; i < 50; ++i) {
    const item = document.createElement('li');
    item.textContent = 'Entry ' + i + ' of page ' + n;
    list.appendChild(item);
  }
  document.body.appendChild(list);
  await quilby.listen('flat-nav', () => {});
  const version = await quilby.invoke('app.version');
  if (typeof version !== 'string') throw new Error('app.version gave ' + version);
  if (POINTS.includes(n)) await sampled('nav', n);
  if (n >= NAVIGATIONS) { location.href = '/bridge'; return; }
  location.href = ['/a', '/b', '/c'][(n + 1) % 3] + '?n=' + (n + 1);
})().catch(fail);
)js";

// Calls and events in batches of 100 of each at once (the relay holds all
// but 16 of them back). Once per batch a listener is added and removed: no
// removed handler may ever run. The counts go with every sample: every call
// and every emit must have settled exactly once, and every event must have
// reached the listener exactly once.
constexpr char kBridgePage[] = R"js(
(async () => {
  let invoked = 0, answered = 0, emitted = 0, acknowledged = 0, received = 0, removedRan = 0;
  let listens = 0;
  await quilby.listen('flat', () => { ++received; });
  let done = 0;
  for (const point of POINTS) {
    while (done < point) {
      const count = Math.min(100, point - done);
      const stop = await quilby.listen('flat', () => { ++removedRan; });
      await stop();
      ++listens;
      const waiting = [];
      for (let i = 0; i < count; ++i) {
        if (WHAT !== 'events') {
          ++invoked;
          waiting.push(quilby.invoke('app.version').then(() => { ++answered; }));
        }
        if (WHAT !== 'calls') {
          ++emitted;
          waiting.push(quilby.emit('flat', {i: done + i}).then(() => { ++acknowledged; }));
        }
      }
      await Promise.all(waiting);
      done += count;
    }
    await sampled('bridge', done, {invoked, answered, emitted, acknowledged, received, removedRan,
                                   listens});
  }
})().catch(fail);
)js";

std::string page(std::string_view constants, std::string_view script) {
  return "<!doctype html><html><head><meta charset=utf-8><title>Flat</title>"
         "<script src=/harness.js></script><script>" + std::string(kCommon) + std::string(constants) +
         "</script></head><body><h1>Portal page</h1><script>" + std::string(script) +
         "</script></body></html>";
}

// The sample points of a phase of `total` steps: the baseline (after the
// first 100, or half of a shorter phase), then every tenth of the phase.
std::vector<long> sample_points(long total) {
  const long baseline = std::clamp(total / 2, 1L, 100L);
  std::vector<long> points{baseline};
  for (long k = 1; k <= 10; ++k) {
    const long point = total * k / 10;
    if (point > points.back()) points.push_back(point);
  }
  return points;
}

std::string js_array(const std::vector<long>& values) {
  std::string text = "[";
  for (long value : values) {
    if (text.size() > 1) text += ',';
    text += std::to_string(value);
  }
  return text + "]";
}

// ---------------------------------------------------------------------------
// What /proc says about a process.

struct Figures {
  pid_t pid = -1;
  long rss_kib = -1;
  long pss_kib = -1;
  long fds = -1;
  long threads = -1;
};

Figures figures(pid_t pid) {
  Figures f;
  if (pid <= 0) return f;
  f.pid = pid;
  f.rss_kib = proc_status_field(pid, "VmRSS");
  f.pss_kib = proc_memory(pid).pss_kib;
  f.fds = proc_open_fds(pid);
  f.threads = proc_status_field(pid, "Threads");
  return f;
}

// The program's helper processes by name; the web process is the largest
// one if there are several (a spare one the engine keeps ready is small).
struct Helpers {
  std::vector<pid_t> web;
  pid_t network = -1;
};

Helpers helpers(const App& app) {
  Helpers found;
  for (pid_t pid : app.descendants()) {
    const std::string name = proc_command_name(pid);
    if (name.starts_with("WebKitWebProces")) found.web.push_back(pid);
    if (name.starts_with("WebKitNetworkPr")) found.network = pid;
  }
  return found;
}

pid_t largest(const std::vector<pid_t>& pids) {
  pid_t best = -1;
  long best_rss = -1;
  for (pid_t pid : pids) {
    const long rss = proc_status_field(pid, "VmRSS");
    if (rss > best_rss) {
      best = pid;
      best_rss = rss;
    }
  }
  return best;
}

struct Sample {
  std::string phase;
  long n = 0;
  Figures ui, web, net;
  std::size_t web_processes = 0;
  json page;
  // The time the page spent on its work since the previous sample (the
  // pause at the sample point left out).
  double work_seconds = 0;
};

Sample take_sample(const App& app, const std::string& phase, long n, json page) {
  const Helpers found = helpers(app);
  Sample s{phase, n, figures(app.pid()), figures(largest(found.web)), figures(found.network),
           found.web.size(), std::move(page)};
  return s;
}

double mib(long kib) { return kib / 1024.0; }

void print_header() {
  std::printf("%-14s %9s %9s %6s %6s | %7s %9s %9s %6s %6s | %9s %6s\n", "sample", "UI RSS",
              "UI PSS", "UI fd", "UI thr", "web pid", "web RSS", "web PSS", "web fd", "web thr",
              "net RSS", "net fd");
  std::printf("%-14s %9s %9s %6s %6s | %7s %9s %9s %6s %6s | %9s %6s\n", "", "MiB", "MiB", "",
              "", "", "MiB", "MiB", "", "", "MiB", "");
}

void print_row(const Sample& s, bool baseline, bool web_changed) {
  const std::string label = s.phase + " " + std::to_string(s.n) + (baseline ? "*" : "");
  std::printf("%-14s %9.1f %9.1f %6ld %6ld | %7d %9.1f %9.1f %6ld %6ld | %9.1f %6ld", label.c_str(),
              mib(s.ui.rss_kib), mib(s.ui.pss_kib), s.ui.fds, s.ui.threads, s.web.pid,
              mib(s.web.rss_kib), mib(s.web.pss_kib), s.web.fds, s.web.threads, mib(s.net.rss_kib),
              s.net.fds);
  if (web_changed) std::printf("  <- new web process");
  if (s.web_processes != 1) std::printf("  (%zu web processes)", s.web_processes);
  std::printf("\n");
}

constexpr double kTolerance = 5.0;  // percent of the baseline

// One line per metric: the change from the baseline, and whether it stayed
// within the tolerance. Returns false when it grew past it. Thread counts
// may also be up to `spare` above the baseline: GLib's and the engine's
// worker pools start and end threads as work comes and goes (the table shows
// them moving both ways).
bool verdict(const char* name, long before, long after, long peak, bool memory, long spare = 0) {
  const long change = after - before;
  const double percent = before > 0 ? 100.0 * static_cast<double>(change) / before : 0.0;
  const bool flat = before > 0 && after >= 0 && (percent <= kTolerance || change <= spare);
  if (memory) {
    std::printf("  %-12s %8.1f -> %8.1f MiB  %+7.1f MiB  %+6.1f %%  peak %8.1f", name, mib(before),
                mib(after), mib(change), percent, mib(peak));
  } else {
    std::printf("  %-12s %8ld -> %8ld      %+7ld      %+6.1f %%  peak %8ld", name, before, after,
                change, percent, peak);
  }
  const char* within = spare > 0 ? "flat (within 5 % or 2 threads of the baseline)"
                                  : "flat (within 5 % of the baseline)";
  std::printf("   %s\n", flat ? within : "GREW beyond 5 % of the baseline");
  return flat;
}

constexpr long kSpareThreads = 2;

// The first sample of `phase` is the baseline, the last one the end.
bool summarise(const char* title, std::span<const Sample> phase) {
  const Sample& base = phase.front();
  const Sample& last = phase.back();
  std::printf("%s: %s %ld (baseline) -> %s %ld; peak: the highest sample\n", title,
              base.phase.c_str(), base.n, last.phase.c_str(), last.n);
  auto peak = [&](auto field) {
    long most = -1;
    for (const Sample& s : phase) most = std::max(most, field(s));
    return most;
  };
  bool flat = true;
  auto check = [&](const char* name, auto field, bool memory, long spare = 0) {
    flat &= verdict(name, field(base), field(last), peak(field), memory, spare);
  };
  check("UI RSS", [](const Sample& s) { return s.ui.rss_kib; }, true);
  check("UI PSS", [](const Sample& s) { return s.ui.pss_kib; }, true);
  check("UI fds", [](const Sample& s) { return s.ui.fds; }, false);
  check("UI threads", [](const Sample& s) { return s.ui.threads; }, false, kSpareThreads);
  if (base.web.pid != last.web.pid) {
    std::printf("  the web process changed (%d -> %d): its figures are not comparable\n",
                base.web.pid, last.web.pid);
  } else {
    check("web RSS", [](const Sample& s) { return s.web.rss_kib; }, true);
    check("web PSS", [](const Sample& s) { return s.web.pss_kib; }, true);
    check("web fds", [](const Sample& s) { return s.web.fds; }, false);
    check("web threads", [](const Sample& s) { return s.web.threads; }, false, kSpareThreads);
  }
  check("net RSS", [](const Sample& s) { return s.net.rss_kib; }, true);
  check("net fds", [](const Sample& s) { return s.net.fds; }, false);
  return flat;
}

long argument(int argc, char** argv, int index, long fallback) {
  if (argc <= index) return fallback;
  const long value = std::atol(argv[index]);
  return value > 0 ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long navigations = argument(argc, argv, 1, 1000);
  const long calls = argument(argc, argv, 2, 100000);
  // Calls and events, or one of them alone (to tell which one costs).
  const std::string what = argc > 3 ? argv[3] : "both";
  if (what != "both" && what != "calls" && what != "events") {
    std::fprintf(stderr, "usage: bench_flat [navigations] [calls] [both|calls|events]\n");
    return 2;
  }
  const std::vector<long> nav_points = sample_points(navigations);
  const std::vector<long> call_points = sample_points(calls);

  TestServer portal(47801);
  TestServer staging(47802);
  // The window opens on the production origin and moves to the staging one,
  // whose pages are local.
  portal.page("/", "<script>location.href = 'http://127.0.0.1:47802/a?n=0';</script>");
  const std::string nav_page = page("const POINTS = " + js_array(nav_points) +
                                        ", NAVIGATIONS = " + std::to_string(navigations) + ";",
                                    kNavigationPage);
  for (const char* path : {"/a", "/b", "/c"}) staging.page(path, nav_page);
  staging.page("/bridge", page("const POINTS = " + js_array(call_points) + ", WHAT = '" + what + "';",
                               kBridgePage));
  // The page goes on from a sample point once the sample is taken.
  auto released = std::make_shared<std::string>();
  auto released_lock = std::make_shared<std::mutex>();
  staging.route("/go", [released, released_lock](const HttpRequest& request) {
    std::lock_guard lock(*released_lock);
    return HttpResponse{request.query == *released ? 200 : 204, "text/plain", "", {}};
  });

  App app;
  const auto started = Clock::now();
  app.start();
  std::vector<Sample> samples;
  std::printf("bench_flat: %ld navigations, then %ld bridge calls and %ld events; "
              "* marks a phase's baseline\n", navigations, what == "events" ? 0 : calls,
              what == "calls" ? 0 : calls);
  print_header();
  auto resumed = Clock::now();
  const std::size_t expected = nav_points.size() + call_points.size();
  while (samples.size() < expected) {
    // A page that failed, or a program that ended, sends no more samples.
    std::optional<json> report;
    const auto deadline = Clock::now() + 600s;
    while (!report && Clock::now() < deadline && staging.reports("failed").empty() &&
           app.running()) {
      report = staging.wait_report("sample", 1s);
    }
    if (!report) {
      for (const json& failure : staging.reports("failed")) {
        std::fprintf(stderr, "page: %s\n", failure.dump().c_str());
      }
      std::fprintf(stderr, "no sample after %zu (the program %s)\n%s", samples.size(),
                   app.running() ? "runs" : "ended", app.stderr_text().c_str());
      return 1;
    }
    const std::string phase = (*report)["phase"];
    const long n = (*report)["n"];
    const double work = std::chrono::duration<double>(Clock::now() - resumed).count();
    // Let the work of the last step settle (replies, timers, freed memory).
    std::this_thread::sleep_for(1s);
    json page_counts = *report;
    page_counts.erase("phase");
    page_counts.erase("n");
    samples.push_back(take_sample(app, phase, n, std::move(page_counts)));
    samples.back().work_seconds = work;
    const Sample& s = samples.back();
    const bool baseline = samples.size() == 1 || samples.size() == nav_points.size() + 1;
    const bool web_changed = samples.size() > 1 && samples[samples.size() - 2].web.pid != s.web.pid;
    print_row(s, baseline, web_changed);
    std::fflush(stdout);
    std::lock_guard lock(*released_lock);
    *released = "phase=" + phase + "&n=" + std::to_string(n);
    resumed = Clock::now();
  }
  const bool alive = app.running();
  app.stop();

  const Sample& nav_base = samples.front();
  const Sample& nav_last = samples[nav_points.size() - 1];
  const Sample& call_base = samples[nav_points.size()];
  const Sample& call_last = samples.back();
  std::printf("\npage counts at the end: %s\n", call_last.page.dump().c_str());
  // The pace after each baseline (the first sample of a phase also counts
  // start-up or the previous phase's end).
  double nav_seconds = 0, call_seconds = 0;
  for (std::size_t i = 1; i < nav_points.size(); ++i) nav_seconds += samples[i].work_seconds;
  for (std::size_t i = nav_points.size() + 1; i < samples.size(); ++i) {
    call_seconds += samples[i].work_seconds;
  }
  const double navs_timed = static_cast<double>(nav_last.n - nav_base.n);
  const double calls_timed = static_cast<double>(call_last.n - call_base.n);
  std::printf("time: %.1f ms a navigation; %.1f us a call with its event (%.0f of each a "
              "second); %.0f s in all\n",
              navs_timed > 0 ? 1000.0 * nav_seconds / navs_timed : 0.0,
              calls_timed > 0 ? 1e6 * call_seconds / calls_timed : 0.0,
              call_seconds > 0 ? calls_timed / call_seconds : 0.0,
              std::chrono::duration<double>(Clock::now() - started).count());
  // The page's own accounting: every call and emit settled once, every event
  // reached the listener once, no removed handler ran.
  const json& p = call_last.page;
  const long call_count = what == "events" ? 0 : calls;
  const long event_count = what == "calls" ? 0 : calls;
  const bool counts_ok = p["invoked"] == call_count && p["answered"] == call_count &&
                         p["emitted"] == event_count && p["acknowledged"] == event_count &&
                         p["received"] == event_count && p["removedRan"] == 0;
  std::printf("replies and events: %s\n",
              counts_ok ? "every call answered once, every event delivered once, "
                          "no removed listener called"
                        : "MISMATCH (see the page counts)");
  std::printf("\n");
  const std::span<const Sample> all(samples);
  bool flat = summarise("navigations", all.first(nav_points.size()));
  std::printf("\n");
  flat &= summarise("bridge calls and events", all.subspan(nav_points.size()));
  std::printf("\n");
  flat &= summarise("whole session", all);
  std::printf("\nthe program %s; %s\n", alive ? "stayed up" : "DIED",
              flat ? "every figure stayed within 5 % of its baseline"
                   : "some figures grew beyond 5 % of their baseline");
  return alive && counts_ok ? 0 : 1;
}
