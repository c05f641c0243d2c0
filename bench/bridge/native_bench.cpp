// The shell's share of a bridge request, in-process: reading the request
// text, classifying the page, the access check, running the operation and
// writing the reply, on a platform without a toolkit.
#include "config/build_config.hpp"
#include "bridge_fixture.hpp"

#include <benchmark/benchmark.h>

namespace {

using quilby::testing::BridgeFixture;

// Sets up the build context and fixture once, outside the timed loop, so each iteration measures
// only parsing the wire text, the bridge's handling and formatting the reply. A failing context
// skips the benchmark with its message.
void handle(benchmark::State& state, const std::string& url, const std::string& text) {
  auto context = quilby::config::create_build_context();
  if (!context) {
    state.SkipWithError(context.error().message.c_str());
    return;
  }
  BridgeFixture fixture(*std::move(context), nullptr);
  const auto parsed_url = quilby::url::Url::parse(url);
  // An address that does not parse gets the origin text "null".
  const std::string origin = parsed_url ? parsed_url->origin() : "null";
  std::string reply;
  for (auto _ : state) {
    auto request = quilby::shell::parse_wire_request(text);
    // A fresh Request is built on each pass because it is moved into the bridge.
    quilby::shell::Request r{request->op, request->args, "main", "main", origin, url};
    fixture.bridge().handle(std::move(r), quilby::shell::Responder(
        [&](bool ok, nlohmann::json value) { reply = quilby::shell::wire_reply(request->id, ok, value); }));
    // The reply the responder wrote is passed to DoNotOptimize so its formatting is not dropped.
    benchmark::DoNotOptimize(reply);
  }
}

void local_version(benchmark::State& state) {
  handle(state, std::string(quilby::config::STAGING_ORIGIN) + "/settings",
         R"({"id":1,"op":"app.version","args":null})");
}
void remote_listen(benchmark::State& state) {
  // The query and fragment do not reach the origin, which stays the production scheme and host.
  handle(state, std::string(quilby::config::PRODUCTION_ORIGIN) + "/cards/42?tab=x#y",
         R"({"id":1,"op":"event.listen","args":{"event":"apns-token"}})");
}
void remote_refused(benchmark::State& state) {
  handle(state, std::string(quilby::config::PRODUCTION_ORIGIN) + "/",
         R"({"id":1,"op":"register_for_remote_notifications","args":null})");
}

BENCHMARK(local_version);
BENCHMARK(remote_listen);
BENCHMARK(remote_refused);

}  // namespace
