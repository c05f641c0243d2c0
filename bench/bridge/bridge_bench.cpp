// The bridge's speed as a page sees it, in the real program (the e2e build):
// the round trip of a command, and the time an event takes from a page's
// emit to a listener. Measured in the page, whose clock is precise to a few
// microseconds because the page is cross-origin isolated (served with COOP
// and COEP headers). Prints p50 and p99 of each.
//
//   tests/e2e/run-on-display.sh build/bench/bridge/bench_bridge [samples]

#include "harness.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using quilby::e2e::Headers;
using nlohmann::json;

// A measuring page: SAMPLES, percentile() and summary(), then the script.
std::string measuring_page(const char* script, int samples) {
  std::string page = R"(<!doctype html><html><head><meta charset=utf-8>
<script src=/harness.js></script></head><body><script>
const SAMPLES = )";
  page += std::to_string(samples > 0 ? samples : 5000);
  page += R"(;
function percentile(values, p) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}
function summary(values) {
  return {p50: percentile(values, 0.5) * 1000, p99: percentile(values, 0.99) * 1000,
          n: values.length};
}
)";
  page += script;
  page += "\n</script></body></html>";
  return page;
}

constexpr char kPage[] = R"((async () => {
  const isolated = self.crossOriginIsolated;
  // Warm up both paths first.
  for (let i = 0; i < 200; ++i) await quilby.invoke('app.version');

  const roundTrip = [];
  for (let i = 0; i < SAMPLES; ++i) {
    const start = performance.now();
    await quilby.invoke('app.version');
    roundTrip.push(performance.now() - start);
  }

  let arrived = null;
  await quilby.listen('bench', () => { arrived(performance.now()); });
  const delivery = [];
  for (let i = 0; i < SAMPLES + 200; ++i) {
    const got = new Promise(resolve => { arrived = resolve; });
    const start = performance.now();
    quilby.emit('bench', i);
    const end = await got;
    if (i >= 200) delivery.push(end - start);
  }
  report('bench', {isolated, roundTrip: summary(roundTrip), emitToListener: summary(delivery)});
})().catch(e => report('bench-failed', String(e)));)";

// The same measures against the engine's floor (floor_window.cpp): a handler
// answered at once in the page's own world, and the same through a bare
// relay in an isolated world.
constexpr char kFloorPage[] = R"(async function measure(once) {
  for (let i = 0; i < 200; ++i) await once(i);
  const times = [];
  for (let i = 0; i < SAMPLES; ++i) {
    const start = performance.now();
    await once(i);
    times.push(performance.now() - start);
  }
  return summary(times);
}
let answered = null, arrived = null;
document.addEventListener('floor-answer', e => answered(e.detail));
document.addEventListener('floor-event', e => arrived(e.detail));
globalThis.__floorDeliver = text => arrived(text);
const relayed = text => new Promise(resolve => {
  answered = resolve;
  document.dispatchEvent(new CustomEvent('floor-request', {detail: text}));
});
const relayedObject = text => new Promise(resolve => {
  answered = resolve;
  document.dispatchEvent(new CustomEvent('floor-request-object', {detail: text}));
});
const event = send => i => new Promise(resolve => { arrived = resolve; send(i); });
(async () => {
  const handlers = window.webkit.messageHandlers;
  const result = {isolated: self.crossOriginIsolated};
  result.directRoundTrip = await measure(() => handlers.floor.postMessage('{"id":1,"op":"app.version"}'));
  result.relayRoundTrip = await measure(() => relayed('{"id":1,"op":"app.version"}'));
  result.relayObjectRoundTrip = await measure(() => relayedObject('{"id":1,"op":"app.version"}'));
  result.directEvent = await measure(event(i => handlers.floorEmit.postMessage(i)));
  result.relayEvent = await measure(event(i => document.dispatchEvent(new CustomEvent('floor-emit', {detail: String(i)}))));
  result.acknowledgedEvent = await measure(event(i => document.dispatchEvent(new CustomEvent('floor-emit-acknowledged', {detail: String(i)}))));
  report('floor', result);
})().catch(e => report('floor-failed', String(e)));)";

// Starts the program, waits for its page's report `kind` and stops it; on
// failure prints what the page and the program said.
std::optional<json> run_page(quilby::e2e::App& app, quilby::e2e::TestServer& server, const std::string& kind) {
  app.start();
  auto result = server.wait_report(kind, std::chrono::seconds(300));
  app.stop();
  if (!result) {
    for (const json& failure : server.reports(kind + "-failed")) {
      std::fprintf(stderr, "%s page: %s\n", kind.c_str(), failure.dump().c_str());
    }
    std::fprintf(stderr, "no %s result\n%s", kind.c_str(), app.stderr_text().c_str());
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 5000;
  const std::string html = measuring_page(kPage, samples);

  quilby::e2e::TestServer portal(47801);
  quilby::e2e::TestServer staging(47802);
  const Headers isolation = {{"Cross-Origin-Opener-Policy", "same-origin"},
                             {"Cross-Origin-Embedder-Policy", "require-corp"}};
  // The window opens on the production origin and moves to the staging one,
  // where pages are local.
  portal.page("/", "<script>location.href = 'http://127.0.0.1:47802/bench';</script>");
  staging.page("/bench", html, isolation);

  quilby::e2e::App app;
  auto result = run_page(app, staging, "bench");
  if (!result) return 1;
  const json& r = *result;
  if (r["isolated"] != true) std::printf("warning: the page is not cross-origin isolated\n");
  auto line = [](const char* what, const json& s) {
    std::printf("%-38s p50 %8.1f us   p99 %8.1f us   (n=%d)\n", what, s["p50"].get<double>(),
                s["p99"].get<double>(), s["n"].get<int>());
  };
  line("bridge round trip (app.version)", r["roundTrip"]);
  line("event, page emit to listener", r["emitToListener"]);

#ifdef QUILBY_BRIDGE_FLOOR_PATH
  // The engine's floor, on the same machine right after.
  staging.page("/floor", measuring_page(kFloorPage, samples), isolation);
  quilby::e2e::App floor(QUILBY_BRIDGE_FLOOR_PATH, {"http://127.0.0.1:47802/floor"});
  auto floored = run_page(floor, staging, "floor");
  if (!floored) return 1;
  const json& f = *floored;
  if (f["isolated"] != true) std::printf("warning: the floor page is not cross-origin isolated\n");
  std::printf("engine floor, same page clock:\n");
  line("  round trip, relay, message as object", f["relayObjectRoundTrip"]);
  line("  round trip, relay in isolated world", f["relayRoundTrip"]);
  line("  round trip, handler in page world", f["directRoundTrip"]);
  line("  event, relay, answered once delivered", f["acknowledgedEvent"]);
  line("  event, relay in isolated world", f["relayEvent"]);
  line("  event, script in page world", f["directEvent"]);
#endif
  return 0;
}
