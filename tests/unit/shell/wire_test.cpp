// The bridge's wire form, the responder, and path arithmetic.
#include "shell/bridge.hpp"
#include "shell/builtins.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quilby::shell {
namespace {

using nlohmann::json;

// A relay message has a kind line, which must be exactly "request" or "probe", then an origin line
// and a URL line. Everything after the URL line's newline is the body, with its own line breaks
// kept. Without that newline the message is refused ("request\norigin\nurl"). With it and nothing
// after, the body is empty, as in the probe.
TEST(RelayMessage, ReadsKindOriginUrlAndTheWholeRequest) {
  auto message = read_relay_message("request\nhttp://127.0.0.1:8\nhttp://127.0.0.1:8/a?b#c\n{\"id\":1,\n\"op\"}");
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->probe);
  EXPECT_EQ(message->origin, "http://127.0.0.1:8");
  EXPECT_EQ(message->url, "http://127.0.0.1:8/a?b#c");
  EXPECT_EQ(message->body, "{\"id\":1,\n\"op\"}");  // line breaks of its own kept
  message = read_relay_message("probe\nnull\nabout:blank\n");
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->probe);
  EXPECT_EQ(message->origin, "null");
  EXPECT_EQ(message->body, "");
  for (std::string_view malformed : {"", "request", "request\norigin\nurl", "Request\no\nu\n{}",
                                     "response\no\nu\n{}", "\no\nu\n{}"}) {
    EXPECT_FALSE(read_relay_message(malformed)) << malformed;
  }
}

// Escapes in the op are decoded, and braces or quotes inside strings do not end the envelope. The
// largest id accepted is 9007199254740991, which is 2^53 - 1. With no "args" key, args is JSON
// null.
TEST(WireRequest, ReadsWhatThePageAPIWrites) {
  auto request = parse_wire_request(R"({"id":7,"op":"event.emit","args":{"event":"x","payload":[1,"é"]}})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->id, 7);
  EXPECT_EQ(request->op, "event.emit");
  EXPECT_EQ(request->args, (json{{"event", "x"}, {"payload", {1, "é"}}}));
  auto bare = parse_wire_request(R"({"id":1,"op":"app.version"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, nullptr);
  auto quoted = parse_wire_request(R"({"id":9007199254740991,"op":"a\"b\\\u00e9}","args":"}"})");
  ASSERT_TRUE(quoted) << quoted.error().message;
  EXPECT_EQ(quoted->id, 9007199254740991u);
  EXPECT_EQ(quoted->op, "a\"b\\é}");
  EXPECT_EQ(quoted->args, "}");
}

TEST(WireRequest, CommandNamesMayTakeTheirLongestLength) {
  // The loop runs twice: once with 256 raw letters and once with the escaped form that the lambda
  // builds.
  for (const std::string& literal : {std::string(256, 'a'), [] {
         std::string escaped;
         for (int i = 0; i < 256; ++i) escaped.append("\\u0061");
         return escaped;
       }()}) {
    std::string text = R"({"id":1,"op":")";
    text.append(literal).append(R"("})");
    auto request = parse_wire_request(text);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->op, std::string(256, 'a'));
  }
}

// read_wire_header returns args as the raw text between "args": and the envelope's final closing
// brace, without checking it as JSON. The first text fails because it never closes the envelope.
// The second yields [1,{"not json}, which parse_wire_args then refuses.
TEST(WireRequest, TheEnvelopeIsReadWithoutTheArguments) {
  auto header = read_wire_header(R"({"id":3,"op":"app.version","args":[1,{"not json)");
  ASSERT_FALSE(header);  // the arguments must at least be framed by the envelope
  header = read_wire_header(R"({"id":3,"op":"app.version","args":[1,{"not json}})");
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(header->id, 3);
  EXPECT_EQ(header->op, "app.version");
  EXPECT_EQ(header->args, R"([1,{"not json})");
  EXPECT_FALSE(parse_wire_args("app.version", header->args));
}

// The id must come right after the opening brace, as {"id": with no space. It must be a
// non-negative integer with no leading zero, no fraction and no quotes, and at most 2^53 - 1. When
// the id cannot be read, the error's id is null; otherwise it carries the id. After the op, only
// ,"args": or the closing brace may follow, so "extra" ends up inside the args text and fails as
// JSON.
TEST(WireRequest, RefusesMalformedRequestsWithTheIdWhenItCanBeRead) {
  struct Case {
    std::string text;
    json id;
    std::string error;
  };
  // The x's alone already fill MAX_REQUEST_BYTES, so the envelope around them pushes the whole
  // text over the limit. The error still carries id 9, since the id is read before the size is
  // refused.
  const std::string huge = R"({"id":9,"op":"event.emit","args":")" +
                           std::string(MAX_REQUEST_BYTES, 'x') + R"("})";
  const std::string no_id = "The request has no numeric id";
  const std::string no_op = "The request names no command: \"op\" must be a non-empty string";
  const std::string too_long = "The command name is longer than 256 bytes";
  const Case cases[] = {
      {"", nullptr, no_id},
      {"hello", nullptr, no_id},
      {"[1,2]", nullptr, no_id},
      {"42", nullptr, no_id},
      {R"({"op":"app.version"})", nullptr, no_id},
      {R"({"id":"4","op":"app.version"})", nullptr, no_id},
      {R"({"id":-4,"op":"app.version"})", nullptr, no_id},
      {R"({"id":04,"op":"app.version"})", nullptr, no_id},
      {R"({"id":4.5,"op":"app.version"})", nullptr, no_id},
      {R"({"id":9007199254740992,"op":"app.version"})", nullptr, no_id},
      {R"({"id":12345678901234567,"op":"app.version"})", nullptr, no_id},
      {R"({ "id":4,"op":"app.version"})", nullptr, no_id},
      {R"({"id":4})", 4, no_op},
      {R"({"id":4,"op":""})", 4, no_op},
      {R"({"id":4,"op":["app.version"]})", 4, no_op},
      {R"({"id":4,"op":"app.version)", 4, no_op},
      {"{\"id\":4,\"op\":\"a\nb\"}", 4, no_op},
      {"{\"id\":5,\"op\":\"a\xff\"}", 5, no_op},
      {R"({"id":5,"op":"a\q"})", 5, no_op},
      {R"({"id":5,"op":")" + std::string(257, 'a') + R"("})", 5, too_long},
      {R"({"id":5,"op":")" + std::string(100'000, 'a'), 5, too_long},
      {R"({"id":5,"op":")" + std::string(100'000, 'a') + R"("})", 5, too_long},
      {R"({"id":3,"op":"app.version",)", 3, "The request is malformed"},
      {R"({"id":3,"op":"app.version"} trailing)", 3, "The request is malformed"},
      {R"({"id":3,"op":"app.version" ,"args":1})", 3, "The request is malformed"},
      {R"({"id":3,"op":"app.version","args":1,"extra":2})", 3,
       "The arguments of app.version are not valid JSON"},
      {R"({"id":6,"op":"x","args":})", 6, "The arguments of x are not valid JSON"},
      {R"({"id":6,"op":"x","args":[1,})", 6, "The arguments of x are not valid JSON"},
      {R"({"id":6,"op":"x","args":1}})", 6, "The arguments of x are not valid JSON"},
      {"{\"id\":6,\"op\":\"x\",\"args\":\"a\xff\"}", 6, "The arguments of x are not valid JSON"},
      {huge, 9, "The request is too large: " + std::to_string(huge.size()) + " bytes, at most " +
                    std::to_string(MAX_REQUEST_BYTES)},
  };
  // Every case must fail, with both the reported id and the exact message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto request = parse_wire_request(c.text);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().id, c.id);
    EXPECT_EQ(request.error().message, c.error);
  }
}

// Arguments nested past the limit are refused before they are parsed; a page
// can send a text that would otherwise take the shell's stack.
TEST(WireRequest, RefusesArgumentsNestedPastTheLimit) {
  // Builds args that are depth opening brackets followed by depth closing ones, inside a valid
  // envelope with id 7.
  const auto nested = [](std::size_t depth, char open, char close) {
    return R"({"id":7,"op":"event.emit","args":)" + std::string(depth, open) +
           std::string(depth, close) + "}";
  };
  const std::string too_deep =
      "The arguments of event.emit nest arrays and objects deeper than 128 levels";
  // The depths run from one past the limit to four million. All must be refused with the depth
  // message and id 7, not by parsing.
  for (std::size_t depth : {std::size_t(129), std::size_t(100'000), std::size_t(4'000'000)}) {
    SCOPED_TRACE(depth);
    auto request = parse_wire_request(nested(depth, '[', ']'));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().id, 7);
    EXPECT_EQ(request.error().message, too_deep);
  }
  // An id nested that deep is not an id: the envelope reader refuses it
  // without reading further.
  std::string deep_id(R"({"id":)");
  // 100000 brackets in place of the id: the error id is null and the message says there is no
  // numeric id.
  deep_id.append(100'000, '[').append(100'000, ']').append(R"(,"op":"app.version"})");
  auto refused_id = parse_wire_request(deep_id);
  ASSERT_FALSE(refused_id);
  EXPECT_EQ(refused_id.error().id, nullptr);
  EXPECT_EQ(refused_id.error().message, "The request has no numeric id");

  // Exactly MAX_JSON_DEPTH levels are accepted, so the limit is inclusive.
  auto at_limit = parse_wire_request(nested(MAX_JSON_DEPTH, '[', ']'));
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  // Objects count like arrays; brackets inside strings do not count.
  std::string objects = R"({"id":7,"op":"event.emit","args":)";
  // 129 nested {"a": openings, then 1, then 129 closing braces and one more for the envelope. This
  // is one level past 128.
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  objects.append("1").append(129, '}').append("}");
  EXPECT_EQ(parse_wire_request(objects).error().message, too_deep);

  struct Case {
    std::string_view text;
    bool deeper_than_two;
  };
  // Depth counts only brackets outside strings, and a backslash escapes the next character. In
  // ["\\\"[[[[[\\"] the escaped quote keeps the brackets inside the string. "[]]]][[" peaks at 2,
  // which is not deeper. Brackets after an unterminated quote do not count, and empty text is not
  // deep.
  const Case cases[] = {
      {"[[1]]", false},
      {"[[[1]]]", true},
      {R"(["[[[[", "\"[[[["])", false},
      {R"([{"k\\":[{}]}])", true},
      {R"(["\\\"[[[[[\\"])", false},
      {"[]]]][[", false},
      {"[[\"unterminated [[[[", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_nests_deeper_than(c.text, 2), c.deeper_than_two);
  }
}

// A success reply carries "value" and a failure carries "error". A rejection that is not a string
// reaches the page as its JSON text.
TEST(WireReply, IsJSONThePageAPIReads) {
  EXPECT_EQ(json::parse(wire_reply(3, true, {{"a", nullptr}})),
            (json{{"id", 3}, {"ok", true}, {"value", {{"a", nullptr}}}}));
  EXPECT_EQ(json::parse(wire_reply(nullptr, false, "no")),
            (json{{"id", nullptr}, {"ok", false}, {"error", "no"}}));
  // Whatever a handler rejects with reaches the page as text.
  EXPECT_EQ(json::parse(wire_reply(1, false, {{"code", 2}}))["error"], R"({"code":2})");
  // Text that is not UTF-8 is replaced, and every character outside ASCII is
  // escaped, so the reply always reaches the page.
  const std::string reply = wire_reply(1, true, std::string("a\xff\xe2\x80\xa8z"));
  // No raw 0xE2 byte is left: the invalid 0xFF becomes U+FFFD, and U+2028 is escaped, yet it
  // parses back to the same character.
  EXPECT_EQ(reply.find('\xe2'), std::string::npos);
  EXPECT_EQ(json::parse(reply)["value"], "a\xef\xbf\xbd\xe2\x80\xa8z");
}

// Quotes, backslashes and newlines in the payload survive the round trip through the event text.
TEST(WireEvent, CarriesTheNameAndThePayload) {
  EXPECT_EQ(json::parse(wire_event(PageEvent{"apns-notification-opened", {{"k\"\\", "v\n"}}})),
            (json{{"event", "apns-notification-opened"}, {"payload", {{"k\"\\", "v\n"}}}}));
}

// Copies share one completion: resolving through the copy marks the original done. The later
// reject and resolve are dropped, and the callback has run once.
TEST(Responder, TheFirstCompletionWins) {
  std::vector<std::pair<bool, json>> seen;
  Responder responder([&](bool ok, json value) { seen.emplace_back(ok, std::move(value)); });
  Responder copy = responder;
  EXPECT_FALSE(copy.done());
  copy.resolve(1);
  responder.reject("late");
  responder.resolve(2);
  EXPECT_TRUE(responder.done());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<bool, json>{true, 1}));
}

// Each of 8 threads holds its own copy and completes it at once. The inner scope destroys every
// copy before the count is read, so the abandoned-request path must not add a second call. Fifty
// rounds give the threads more chances to overlap.
TEST(Responder, RacingThreadsCompleteOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> calls{0};
    {
      Responder responder([&](bool, json) { ++calls; });
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([responder, i] {
          if (i % 2) responder.resolve(i);
          else responder.reject(i);
        });
      }
      for (auto& thread : threads) thread.join();
    }
    ASSERT_EQ(calls.load(), 1);
  }
}

// Destroying the last copy without completing it rejects with a fixed message.
TEST(Responder, AnAbandonedRequestIsRejected) {
  std::optional<std::pair<bool, json>> seen;
  { Responder responder([&](bool ok, json value) { seen.emplace(ok, std::move(value)); }); }
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->first);
  EXPECT_EQ(seen->second, "The command ended without a result");
}

// normalize collapses slashes and resolves "." and "..", and it keeps a trailing slash. On an
// absolute path, ".." at the root is dropped ("/../x" gives "/x"), while a relative path keeps it.
// Empty input gives ".". dirname does not normalize, so "/a//b/../c/." stays as written. extname
// takes the last dot of the basename; a name that starts with a dot has no extension, and a
// trailing dot gives ".".
TEST(Paths, AreComputedAsOnPOSIX) {
  struct Case {
    std::string_view input, normalized, dir, base, ext;
  };
  const Case cases[] = {
      {"", ".", ".", "", ""},
      {"/", "/", "/", "", ""},
      {"//", "/", "/", "", ""},
      {"a", "a", ".", "a", ""},
      {"a/", "a/", ".", "a", ""},
      {"/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt", ".txt"},
      {"/a//b/../c/./d.tar.gz", "/a/c/d.tar.gz", "/a//b/../c/.", "d.tar.gz", ".gz"},
      {"../../x", "../../x", "../..", "x", ""},
      {"/../x", "/x", "/..", "x", ""},
      {"a/../..", "..", "a/..", "..", ""},
      {".bashrc", ".bashrc", ".", ".bashrc", ""},
      {"dir/file.", "dir/file.", "dir", "file.", "."},
      {"./", "./", ".", ".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(paths::normalize(c.input), c.normalized);
    EXPECT_EQ(paths::dirname(c.input), c.dir);
    EXPECT_EQ(paths::basename(c.input), c.base);
    EXPECT_EQ(paths::extname(c.input), c.ext);
  }
  // Empty parts are skipped, and a later absolute part is appended rather than restarting the
  // path. No parts, or only empty ones, give ".".
  EXPECT_EQ(paths::join({"a", "", "b", "/c"}), "a/b/c");
  EXPECT_EQ(paths::join({}), ".");
  EXPECT_EQ(paths::join({"", ""}), ".");
  // resolve works leftward from the last part until it reaches an absolute one: "/var" restarts
  // the path and "/etc" is ignored. The trailing slash is dropped, relative parts sit under the
  // given base, and ".." at "/" stays "/".
  EXPECT_EQ(paths::resolve({"a", "b"}, "/home/u"), "/home/u/a/b");
  EXPECT_EQ(paths::resolve({"/etc", "/var", "log/"}, "/home/u"), "/var/log");
  EXPECT_EQ(paths::resolve({}, "/home/u"), "/home/u");
  EXPECT_EQ(paths::resolve({".."}, "/"), "/");
  // A suffix equal to the whole basename is not stripped.
  EXPECT_EQ(paths::basename("c.txt", "c.txt"), "c.txt");
  EXPECT_TRUE(paths::is_absolute("/x"));
  EXPECT_FALSE(paths::is_absolute("x/"));
}

// The scripts every backend adds to a new web view, in their order: the
// window's own first, then the relay in its world, then the page API; neither
// of the last two without the page API.
TEST(DocumentStartScripts, TheWindowsScriptsThenTheRelayThenThePageApi) {
  // With page_api_global on, the order is the window's scripts, then the relay (the only one in
  // the relay world), then each page API script. With it off, only the window's scripts remain.
  WindowSpec spec;
  spec.initialization_scripts = {"style()", "more()"};
  BuildContext context;
  context.page_api_scripts = {"api()", "api2()"};
  context.settings.page_api_global = true;
  std::vector<std::pair<std::string, bool>> got;
  for (const DocumentScript& script : document_start_scripts(spec, context)) {
    got.emplace_back(std::string(script.source), script.in_relay_world);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"style()", false},
                                                             {"more()", false},
                                                             {std::string(relay_script()), true},
                                                             {"api()", false},
                                                             {"api2()", false}}));
  context.settings.page_api_global = false;
  got.clear();
  for (const DocumentScript& script : document_start_scripts(spec, context)) {
    got.emplace_back(std::string(script.source), script.in_relay_world);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"style()", false}, {"more()", false}}));
}

}  // namespace
}  // namespace quilby::shell
