#pragma once
// The bridge tests' application: on the shared fake platform, with a window
// and web view labelled "main", and the bridge at hand.

#include "shell/bridge.hpp"
#include "support/fake_platform.hpp"
#include "url/url.hpp"

#include <memory>
#include <string>

namespace quilby::testing {

// One settled request: ok and the value or error.
struct Outcome {
  bool settled = false;
  bool ok = false;
  nlohmann::json value;
};

// An application on the fake platform, with its bridge at hand.
struct BridgeFixture : FakeApp {
  BridgeFixture(shell::BuildContext context, shell::CommandHandler handler)
      : FakeApp(make_fake_app(std::move(context), std::move(handler))) {
    platform->windows = {"main"};
    platform->webviews = {"main"};
  }

  shell::Bridge& bridge() { return core->bridge(); }

  // Sends a request and returns its outcome once settled (at once for
  // requests answered on the calling thread).
  std::shared_ptr<Outcome> send(shell::Request request) {
    auto outcome = std::make_shared<Outcome>();
    bridge().handle(std::move(request), responder(outcome));
    return outcome;
  }
  // The same with the arguments as the JSON text the page sent.
  std::shared_ptr<Outcome> send_text(shell::Request request, std::string_view args_text) {
    auto outcome = std::make_shared<Outcome>();
    bridge().handle_text(std::move(request), args_text, responder(outcome));
    return outcome;
  }

  static shell::Responder responder(const std::shared_ptr<Outcome>& outcome) {
    return shell::Responder([outcome](bool ok, nlohmann::json value) {
      outcome->settled = true;
      outcome->ok = ok;
      outcome->value = std::move(value);
    });
  }
};

inline shell::Request request(std::string op, std::string url, std::string window = "main",
                              nlohmann::json args = nullptr) {
  shell::Request r;
  r.operation = std::move(op);
  r.args = std::move(args);
  r.window_label = window;
  r.webview_label = std::move(window);
  r.url = std::move(url);
  auto parsed = url::Url::parse(r.url);
  r.origin = parsed ? parsed->origin() : "null";
  return r;
}

}  // namespace quilby::testing
