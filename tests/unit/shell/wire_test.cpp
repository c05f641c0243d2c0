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

TEST(WireRequest, ReadsWhatThePageAPIWrites) {
  auto request = parse_wire_request(R"({"id":7,"op":"event.emit","args":{"event":"x","payload":[1,"é"]}})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->id, 7);
  EXPECT_EQ(request->op, "event.emit");
  EXPECT_EQ(request->args, (json{{"event", "x"}, {"payload", {1, "é"}}}));
  auto bare = parse_wire_request(R"({"id":1,"op":"app.version"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, nullptr);
}

TEST(WireRequest, RefusesMalformedRequestsWithTheIdWhenItCanBeRead) {
  struct Case {
    std::string text;
    json id;
    std::string error;
  };
  const std::string huge = R"({"id":9,"op":"event.emit","args":")" +
                           std::string(MAX_REQUEST_BYTES, 'x') + R"("})";
  const Case cases[] = {
      {"", nullptr, "The request is not valid JSON"},
      {"hello", nullptr, "The request is not valid JSON"},
      {R"({"id":3,"op":"app.version",)", 3, "The request is not valid JSON"},
      {R"({"id":3,"op":"app.version"} trailing)", 3, "The request is not valid JSON"},
      {"[1,2]", nullptr, "The request is not a JSON object"},
      {"42", nullptr, "The request is not a JSON object"},
      {R"({"op":"app.version"})", nullptr, "The request has no numeric id"},
      {R"({"id":"4","op":"app.version"})", nullptr, "The request has no numeric id"},
      {R"({"id":4})", 4, "The request names no command: \"op\" must be a non-empty string"},
      {R"({"id":4,"op":""})", 4, "The request names no command: \"op\" must be a non-empty string"},
      {R"({"id":4,"op":["app.version"]})", 4, "The request names no command: \"op\" must be a non-empty string"},
      {"{\"id\":5,\"op\":\"a\xff\"}", 5, "The request is not valid JSON"},
      {huge, 9, "The request is too large: " + std::to_string(huge.size()) + " bytes, at most " +
                    std::to_string(MAX_REQUEST_BYTES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto request = parse_wire_request(c.text);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().id, c.id);
    EXPECT_EQ(request.error().message, c.error);
  }
}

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
  EXPECT_EQ(reply.find('\xe2'), std::string::npos);
  EXPECT_EQ(json::parse(reply)["value"], "a\xef\xbf\xbd\xe2\x80\xa8z");
}

TEST(WireEvent, CarriesTheNameAndThePayload) {
  EXPECT_EQ(json::parse(wire_event(PageEvent{"apns-notification-opened", {{"k\"\\", "v\n"}}})),
            (json{{"event", "apns-notification-opened"}, {"payload", {{"k\"\\", "v\n"}}}}));
}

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

TEST(Responder, AnAbandonedRequestIsRejected) {
  std::optional<std::pair<bool, json>> seen;
  { Responder responder([&](bool ok, json value) { seen.emplace(ok, std::move(value)); }); }
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->first);
  EXPECT_EQ(seen->second, "The command ended without a result");
}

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
  EXPECT_EQ(paths::join({"a", "", "b", "/c"}), "a/b/c");
  EXPECT_EQ(paths::join({}), ".");
  EXPECT_EQ(paths::join({"", ""}), ".");
  EXPECT_EQ(paths::resolve({"a", "b"}, "/home/u"), "/home/u/a/b");
  EXPECT_EQ(paths::resolve({"/etc", "/var", "log/"}, "/home/u"), "/var/log");
  EXPECT_EQ(paths::resolve({}, "/home/u"), "/home/u");
  EXPECT_EQ(paths::resolve({".."}, "/"), "/");
  EXPECT_EQ(paths::basename("c.txt", "c.txt"), "c.txt");
  EXPECT_TRUE(paths::is_absolute("/x"));
  EXPECT_FALSE(paths::is_absolute("x/"));
}

}  // namespace
}  // namespace quilby::shell
