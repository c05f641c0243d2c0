// The bridge's request reader and the access check that follows it.
//
// Input: "<request>\0<origin>\0<page url>\0<window label>", fields optional;
// without a window label the request comes from the window "main".
//
// Checks: reading never crashes; a relay message splits into its lines; a request that is read has a numeric id and
// a non-empty operation, and the reply to it (or to a refused request) is
// JSON the page API can read. The caller is classified as the bridge does it,
// and the build's own permission table (config/access) is asked about the
// request's operation and a few fixed ones: a document that cannot be matched
// is refused everything; a local page is on the frontend's scheme, host and
// port or the shell's private scheme; a remote page is admitted only for
// event operations, only over https and only on the two portal origins; and
// nothing is admitted outside the window "main".
#include "config/build_config.hpp"
#include "fuzz_check.hpp"
#include "shell/acl.hpp"
#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <string>

namespace {

using quilby::fuzz::check;
using namespace quilby;

struct Fixture {
  shell::GrantTable table;
  shell::LocalPageRules rules;
  std::string production;
  std::string staging;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    auto table = config::create_grant_table();
    if (!table) fuzz::fail("the permission table does not compile");
    out.table = std::move(*table);
    auto frontend = url::Url::parse(config::STAGING_ORIGIN);
    if (!frontend) fuzz::fail("the staging origin does not parse");
    out.rules.frontend = std::move(*frontend);
    out.production = url::Url::parse(config::PRODUCTION_ORIGIN)->origin();
    out.staging = out.rules.frontend->origin();
    return out;
  }();
  return f;
}

void check_reply(const nlohmann::json& id, bool ok, const nlohmann::json& value) {
  const std::string reply = shell::wire_reply(id, ok, value);
  const auto read = nlohmann::json::parse(reply, nullptr, false);
  check(!read.is_discarded() && read.is_object(), "the reply is not a JSON object", reply);
  check(read.contains("id") && read["ok"] == ok, "the reply lacks its id or outcome", reply);
  // Ids that JSON cannot carry (an overflowing number) come back as null.
  if (!id.is_number_float() || std::isfinite(id.get<double>())) {
    check(read["id"] == id, "the reply carries another id", reply);
  }
}

// The class of the caller, checked against what makes a page local.
shell::PageOrigin classify(std::string_view origin, std::string_view page_url) {
  const Fixture& f = fixture();
  shell::PageOrigin page = shell::classify_caller(origin, page_url, f.rules);
  if (page.is_local()) {
    const auto parsed = url::Url::parse(page_url);
    check(parsed.has_value(), "a local page whose URL does not parse", page_url);
    const bool own_scheme = parsed->scheme() == shell::CONTENT_SCHEME && parsed->host() == "localhost";
    check(own_scheme || parsed->origin() == f.staging, "a local page off the frontend", page_url);
  }
  return page;
}

void check_access(std::string_view op, std::string_view window, const shell::PageOrigin& page,
                  std::string_view page_url) {
  const Fixture& f = fixture();
  if (!f.table.admits(op, window, "", page)) return;
  check(window == "main", "admitted outside the window main", window);
  if (page.is_local()) return;
  check(page.url() != nullptr, "an unmatchable page was admitted", page_url);
  const url::Url& u = *page.url();
  check(u.scheme() == "https", "a remote page admitted without https", page_url);
  check(u.origin() == f.production || u.origin() == f.staging,
        "a remote page admitted on another origin", page_url);
  check(op.starts_with("event."), "a remote page admitted beyond the event operations", op);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(data, size, 4);
  const std::string_view text = parts[0], origin = parts[1], page_url = parts[2];
  const std::string_view window = parts[3].empty() ? std::string_view("main") : parts[3];

  // The relay's message: origin and URL are single lines, the request the
  // rest of the text, unchanged.
  if (auto message = shell::read_relay_message(text)) {
    check(message->origin.find('\n') == std::string_view::npos && message->url.find('\n') == std::string_view::npos,
          "a relay message line with a line break", text);
    check(text.ends_with(message->body) &&
              text.size() == (message->probe ? 6u : 8u) + message->origin.size() + message->url.size() + 2 +
                                 message->body.size(),
          "a relay message read with parts missing", text);
  }

  const shell::PageOrigin page = classify(origin, page_url);
  auto request = shell::parse_wire_request(text);
  if (!request) {
    const auto& error = request.error();
    check(error.id.is_null() || error.id.is_number(), "an error with a non-numeric id", text);
    check(!error.message.empty(), "an error without a message", text);
    check_reply(error.id, false, error.message);
  } else {
    check(request->id.is_number(), "a request without a numeric id", text);
    check(!request->op.empty(), "a request without an operation", text);
    check_reply(request->id, true, request->args);
    check_access(request->op, window, page, page_url);
  }
  static constexpr std::array<std::string_view, 4> fixed = {"event.emit", "app.version",
                                                            "register_for_remote_notifications",
                                                            "window.title"};
  for (const auto op : fixed) check_access(op, window, page, page_url);
  return 0;
}
