#pragma once
// The page-to-native command bridge: decides, for every page request, whether
// it may run (GrantTable), and runs it (built-in operation or the
// application's command handler).

#include "shell/shell.hpp"

#include <string>

namespace quilby::shell {

class AppCore;

// One request as the backend received it: the operation name and arguments
// from the page, the caller's identity from the engine.
struct Request {
  std::string operation;
  nlohmann::json args;
  Caller caller;
};

class Bridge {
public:
  explicit Bridge(AppCore& core);
  ~Bridge();
  // Any thread. Completes the responder exactly once.
  void handle(Request request, Responder responder);

private:
  AppCore& m_core;
};

}  // namespace quilby::shell
