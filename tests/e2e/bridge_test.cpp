// The command bridge as pages see it, in the real program: the page API,
// what a remote portal page and a local page may do, iframes, malformed
// requests, and attempts to get around the bridge.
//
// The program is the e2e build: http://127.0.0.1:47801 is the production
// portal origin (remote pages), http://127.0.0.1:47802 the staging origin,
// which is the frontend location (local pages). The window opens at the
// production root.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace quilby::e2e {
namespace {

using nlohmann::json;

// Used for the portal server here and in NoPageApi, but page scripts also name this port as
// literal text in their URLs, so changing it means changing those strings as well.
constexpr std::uint16_t kProductionPort = 47801;
constexpr std::uint16_t kStagingPort = 47802;

// Helpers every test page has: call(op, args) and settle(promise) settle to
// {ok} or {err}; listenQueue(event) listens and gives next(), which resolves
// with the next event, and queued(), the payloads that have come and not yet
// been taken, read at once.
constexpr char kHelpers[] = R"js(
const EARLY = typeof quilby;
function call(op, args) {
  return quilby.invoke(op, args).then(v => ({ok: v === undefined ? null : v}), e => ({err: e}));
}
function settle(promise) {
  return promise.then(v => ({ok: v === undefined ? null : v}), e => ({err: String(e)}));
}
async function listenQueue(event) {
  const queue = [], waiting = [];
  const stop = await quilby.listen(event, e => {
    if (waiting.length) waiting.shift()(e); else queue.push(e);
  });
  return {stop, next: () => queue.length ? Promise.resolve(queue.shift())
                                         : new Promise(r => waiting.push(r)),
          queued: () => queue.map(e => e.payload)};
}
function fail(where, error) { report('failed', where + ': ' + String(error) + ' ' + String(error && error.stack)); }
)js";

// /harness.js loads first and the helpers run next in the head, both before the test's script in
// the body. So EARLY records whether quilby already existed before any of the page's own code ran.
// The script text is pasted in unescaped, so it must not contain "</script>".
std::string page(std::string_view script) {
  return "<!doctype html><html><head><meta charset=utf-8><script src=/harness.js></script>"
         "<script>" + std::string(kHelpers) + "</script></head><body><script>" +
         std::string(script) + "</script></body></html>";
}

// The exact text the bridge rejects with when a page's access rules deny a command, whether or not
// the command exists: refusal("app.version") gives "Command app.version not allowed by ACL".
std::string refusal(std::string_view op) {
  return "Command " + std::string(op) + " not allowed by ACL";
}

// Members are built in declaration order, so both servers exist before the App and outlive it.
// Each test registers its pages first and calls app.start() only afterwards, so the first
// navigation already finds its routes.
class BridgeTest : public ::testing::Test {
protected:
  // Serves the pages of the origin the window opens at; most tests use its "/" only to send the
  // window on to a staging page.
  TestServer portal{kProductionPort};
  // Pages served here run as local pages and get the wider set of commands.
  TestServer staging{kStagingPort};
  // Not started by the fixture; each test starts it once its routes are in place.
  App app;

  // Waits for a report on the server, failing with what the pages reported
  // as failures and the program's errors.
  json expect_report(TestServer& server, std::string_view kind, std::chrono::milliseconds timeout = 20s) {
    // Waits up to the timeout for a report of this kind on the given server; the result is empty
    // when none arrives in time.
    auto value = server.wait_report(kind, timeout);
    if (!value) {
      // A page on either origin may have reported a failure, so both servers' "failed" reports are
      // gathered for the message.
      std::string failures;
      for (TestServer* s : {&portal, &staging}) {
        for (const json& f : s->reports("failed")) failures += f.dump() + "\n";
      }
      // The failure is not fatal, so the test goes on. A null json is returned, and the checks
      // after it then fail on values instead of stopping the test.
      ADD_FAILURE() << "no report \"" << kind << "\"\n" << failures << app.stderr_text();
      return nullptr;
    }
    // The report's value as the page sent it, without the kind.
    return *value;
  }
};

// The remote portal page checks the shape of the global API, delivery and non-delivery of its own
// events, refusal of forged shell events, and the ACL refusal of every command.
TEST_F(BridgeTest, ARemotePortalPageListensEmitsAndIsRefusedTheRest) {
  // The window opens at the production root, so this script is the first page to run.
  portal.page("/", page(R"js(
    (async () => {
      const d = Object.getOwnPropertyDescriptor(window, 'quilby');
      report('api', {early: EARLY, type: typeof quilby, frozen: Object.isFrozen(quilby),
                     members: Object.keys(quilby).sort(),
                     functionsFrozen: Object.keys(quilby).every(k => Object.isFrozen(quilby[k])),
                     writable: d.writable, configurable: d.configurable,
                     webkit: typeof window.webkit});
      const pings = await listenQueue('portal-ping');
      const marks = await listenQueue('mark');
      report('emit', await call('event.emit', {event: 'portal-ping', payload: {n: 1, s: 'é\u2028"\\'}}));
      report('event-1', await pings.next());
      await quilby.emitTo('main', 'portal-ping', [2, null]);
      report('event-2', await pings.next());
      // What must not arrive is looked for once a later event has come:
      // events come in the order they were sent, so an event to a window
      // that does not exist, or one after the listener stopped, would have
      // come before the mark.
      await quilby.emitTo('nobody', 'portal-ping', 'to nobody');
      await quilby.emit('mark', 1);
      await marks.next();
      const toNobody = pings.queued();
      await pings.stop();
      await quilby.emit('portal-ping', 'after stop');
      await quilby.emit('mark', 2);
      await marks.next();
      report('not-delivered', {toNobody, afterStop: pings.queued()});
      // The shell's own events cannot be forged, to every window or to one.
      const shellEvents = ['menu-item-chosen', 'tray-icon-event', 'apns-token',
                           'apns-registration-error', 'apns-notification-opened'];
      const forgedQueues = {}, forged = {};
      for (const name of shellEvents) forgedQueues[name] = await listenQueue(name);
      for (const name of shellEvents) {
        forged[name] = {emit: await settle(quilby.emit(name, {id: 'pay', rid: 1})),
                        emitTo: await settle(quilby.emitTo('main', name, {id: 'pay', rid: 1}))};
      }
      await quilby.emit('mark', 3);
      await marks.next();
      for (const name of shellEvents) forged[name].received = forgedQueues[name].queued();
      report('forged', forged);
      report('refused', {
        title: await call('window.title'),
        version: await call('app.version'),
        path: await call('path.join', {paths: ['a', 'b']}),
        register: await call('register_for_remote_notifications'),
        unknown: await call('open_the_vault'),
        image: await call('image.new'),
        large: await call('app.version', {blob: 'x'.repeat(1024 * 1024)}),
      });
    })().catch(e => fail('portal', e));
  )js"));
  // Starting the app opens the window, which loads the page; everything after this point only
  // reads reports.
  app.start();

  json api = expect_report(portal, "api");
  // EARLY is "object" only if the bridge installed quilby before the helper script in the head
  // ran.
  EXPECT_EQ(api["early"], "object");  // there before the page's first script
  EXPECT_EQ(api["type"], "object");
  EXPECT_EQ(api["frozen"], true);
  EXPECT_EQ(api["functionsFrozen"], true);
  // The keys are sorted in the page, so exactly these five members, in this order, are expected;
  // any added member fails the test.
  EXPECT_EQ(api["members"], json({"emit", "emitTo", "invoke", "listen", "unlisten"}));
  EXPECT_EQ(api["writable"], false);
  EXPECT_EQ(api["configurable"], false);
  // Pages get no direct handle to the platform's native message object, so only quilby connects
  // them to the shell.
  EXPECT_EQ(api["webkit"], "undefined");

  // event.emit resolves with undefined, which call() turns into {ok: null}.
  EXPECT_EQ(expect_report(portal, "emit"), json({{"ok", nullptr}}));
  // Reports may reach the server in any order; each has a kind of its own.
  json first = expect_report(portal, "event-1");
  // Each delivered event carries its name, a numeric id and the payload.
  EXPECT_EQ(first["event"], "portal-ping");
  EXPECT_TRUE(first["id"].is_number());
  // The payload holds a non-ASCII letter, U+2028, a quote and a backslash; getting them back
  // unchanged shows the escaping works both ways.
  EXPECT_EQ(first["payload"], json({{"n", 1}, {"s", "é\u2028\"\\"}}));
  // emitTo to the window "main" delivers to this page, and a null inside an array survives.
  EXPECT_EQ(expect_report(portal, "event-2")["payload"], json({2, nullptr}));
  // Both lists are empty: nothing was queued before the first mark or after the listener stopped.
  EXPECT_EQ(expect_report(portal, "not-delivered"),
            json({{"toNobody", json::array()}, {"afterStop", json::array()}}));
  // One entry per shell event, each with the settlements of emit and emitTo and what the page's
  // own listener received.
  const json forged = expect_report(portal, "forged");
  for (const char* event : {"menu-item-chosen", "tray-icon-event", "apns-token",
                            "apns-registration-error", "apns-notification-opened"}) {
    SCOPED_TRACE(event);
    // The same rejection text is expected for emit and for emitTo.
    const json refused = {
        {"err", "The event \"" + std::string(event) + "\" is sent by the shell only: pages cannot emit it"}};
    EXPECT_EQ(forged[event]["emit"], refused);
    EXPECT_EQ(forged[event]["emitTo"], refused);
    // An empty list shows that the refused emit reached no listener, not even the one in the same
    // page.
    EXPECT_EQ(forged[event]["received"], json::array());
  }

  // Every command made by a remote page, known or not, gets the ACL refusal.
  json refused = expect_report(portal, "refused");
  EXPECT_EQ(refused["title"], json({{"err", refusal("window.title")}}));
  EXPECT_EQ(refused["version"], json({{"err", refusal("app.version")}}));
  EXPECT_EQ(refused["path"], json({{"err", refusal("path.join")}}));
  EXPECT_EQ(refused["register"], json({{"err", refusal("register_for_remote_notifications")}}));
  // An unknown name gets the ACL text here, unlike on a local page (see results["unknown"] in the
  // malformed test), so the access check comes before the command is looked up.
  EXPECT_EQ(refused["unknown"], json({{"err", refusal("open_the_vault")}}));
  EXPECT_EQ(refused["image"], json({{"err", refusal("image.new")}}));
  // The 1 MiB argument is still under the 8 MiB request limit, so the refusal comes from the ACL
  // and not from the size.
  EXPECT_EQ(refused["large"], json({{"err", refusal("app.version")}}));
}

// A local page gets the app's identity, window facts and path helpers, and the registration
// command, whose failure on this system arrives as an event.
TEST_F(BridgeTest, ALocalPageReadsTheIdentityAndCallsTheRegistrationCommand) {
  // The target URL carries a query and a fragment; the staging page still runs as a local page
  // with them present.
  portal.page("/", page("location.href = 'http://127.0.0.1:47802/settings?tab=1#top';"));
  staging.page("/settings", page(R"js(
    (async () => {
      const errors = await listenQueue('apns-registration-error');
      report('identity', {
        version: await call('app.version'),
        name: await call('app.name'),
        identifier: await call('app.identifier'),
        title: await call('window.title'),
        size: await call('window.inner_size'),
        join: await call('path.join', {paths: ['a', '../b', 'c']}),
        webviews: await call('webview.list'),
        image: await call('image.new'),
      });
      report('register', await call('register_for_remote_notifications', {ignored: [1, 2]}));
      // On this system registration fails, and the failure comes as an event.
      const error = await errors.next();
      report('registration-error', error.payload);
    })().catch(e => fail('local', e));
  )js"));
  // The portal root redirects at once, so the reports come from the staging page.
  app.start();

  json identity = expect_report(staging, "identity");
  // These identity values are fixed by the e2e build; they change whenever the build's
  // configuration does.
  EXPECT_EQ(identity["version"], json({{"ok", "1.0.1"}}));
  EXPECT_EQ(identity["name"], json({{"ok", "Quilby Portal"}}));
  EXPECT_EQ(identity["identifier"], json({{"ok", "app.quilby.portal"}}));
  EXPECT_EQ(identity["title"], json({{"ok", "Quilby Portal"}}));
  // The window's inner size as the e2e build opens it; the window test below expects the same
  // size.
  EXPECT_EQ(identity["size"], json({{"ok", {{"width", 1280}, {"height", 832}}}}));
  // path.join gives "b/c" for "a", "../b", "c": the ".." removes the segment before it.
  EXPECT_EQ(identity["join"], json({{"ok", "b/c"}}));
  EXPECT_EQ(identity["webviews"], json({{"ok", {"main"}}}));
  // The local page passes the ACL, so the same image.new call gets an argument error here instead
  // of the refusal the portal page got.
  EXPECT_EQ(identity["image"], json({{"err", "Invalid arguments for image.new: expected an object with \"width\""}}));
  // The registration command itself resolves with null; its outcome comes later as an event.
  EXPECT_EQ(expect_report(staging, "register"), json({{"ok", nullptr}}));
  json error = expect_report(staging, "registration-error");
  // Only a non-empty string is required, since the failure text comes from the system.
  EXPECT_TRUE(error.is_string() && !error.get<std::string>().empty()) << error.dump();
}

// Each window and webview query is checked against the real GTK window, with limits loose enough
// for a desktop that differs between runs.
TEST_F(BridgeTest, WindowAndWebViewOperationsAnswerForTheRealWindow) {
  // Window operations are allowed only to local pages, so the checks run on staging.
  portal.page("/", page("location.href = 'http://127.0.0.1:47802/window';"));
  staging.page("/window", page(R"js(
    (async () => {
      const r = {};
      for (const op of ['window.list', 'window.title', 'window.scale_factor', 'window.inner_size',
                        'window.outer_size', 'window.inner_position', 'window.outer_position',
                        'window.is_fullscreen', 'window.is_minimized', 'window.is_maximized',
                        'window.is_focused', 'window.is_decorated', 'window.is_resizable',
                        'window.is_maximizable', 'window.is_minimizable', 'window.is_closable',
                        'window.is_visible', 'window.is_enabled', 'window.is_always_on_top',
                        'window.theme', 'window.current_monitor', 'window.primary_monitor',
                        'window.available_monitors', 'window.cursor_position',
                        'window.activity_name', 'window.scene_identifier', 'webview.list',
                        'webview.position', 'webview.size', 'webview.toggle_devtools',
                        'app.supports_multiple_windows', 'app.shell_version', 'app.bundle_type']) {
        r[op] = await call(op);
      }
      r.inside = await call('window.monitor_from_point', {x: 10, y: 10});
      r.outside = await call('window.monitor_from_point', {x: -50000, y: 10});
      r.otherWindow = await call('window.title', {label: 'settings'});
      r.appData = await call('path.resolve_directory', {directory: 'app_data'});
      r.home = await call('path.resolve_directory', {directory: 'home'});
      r.unknownDir = await call('path.resolve_directory', {directory: 'attic'});
      r.toggle = await call('window.toggle_maximize');
      report('window', r);
    })().catch(e => fail('window', e));
    addEventListener('resize', () => call('window.is_maximized').then(m => report('maximized', m)));
  )js"));
  // The resize listener registered by the page reports after the toggle further down.
  app.start();

  json r = expect_report(staging, "window");
  // Gives the ok value, or else a string starting "error: " with the whole settlement, so a failed
  // call shows its error in the EXPECT output instead of comparing a null.
  auto ok = [&](const char* op) { return r[op].contains("ok") ? r[op]["ok"] : json("error: " + r[op].dump()); };
  EXPECT_EQ(ok("window.list"), json({"main"}));
  EXPECT_EQ(ok("window.title"), "Quilby Portal");
  // The test display runs at scale factor 1; logical and physical sizes are then the same.
  EXPECT_EQ(ok("window.scale_factor"), 1);
  EXPECT_EQ(ok("window.inner_size"), json({{"width", 1280}, {"height", 832}}));
  EXPECT_EQ(ok("webview.size"), json({{"width", 1280}, {"height", 832}}));
  // The outer width is at least the inner width: the frame can only add to it.
  const json outer = ok("window.outer_size");
  EXPECT_GE(outer["width"].get<double>(), 1280) << outer;
  EXPECT_GT(outer["height"].get<double>(), 832) << outer;  // the menu bar, at least
  const json webview_at = ok("webview.position");
  EXPECT_EQ(webview_at["x"], 0) << webview_at;
  // The webview starts at the window's left edge and lower than its top.
  EXPECT_GT(webview_at["y"].get<double>(), 0) << webview_at;  // below the menu bar
  const json inner_at = ok("window.inner_position");
  const json outer_at = ok("window.outer_position");
  // Fatal so that the get<double>() calls below never run on a missing coordinate.
  ASSERT_TRUE(inner_at.contains("x") && outer_at.contains("x")) << inner_at << outer_at;
  // The outer frame starts at or left of the content and strictly above it.
  EXPECT_LE(outer_at["x"].get<double>(), inner_at["x"].get<double>());
  EXPECT_LT(outer_at["y"].get<double>(), inner_at["y"].get<double>());
  // A freshly opened window is none of these.
  for (const char* flag : {"window.is_fullscreen", "window.is_minimized", "window.is_maximized",
                           "window.is_always_on_top"}) {
    EXPECT_EQ(ok(flag), false) << flag;
  }
  // Every window the e2e build opens has all of these set.
  for (const char* flag : {"window.is_decorated", "window.is_resizable", "window.is_maximizable",
                           "window.is_minimizable", "window.is_closable", "window.is_visible",
                           "window.is_enabled"}) {
    EXPECT_EQ(ok(flag), true) << flag;
  }
  // Only the type is checked, since focus is not fixed by the test.
  EXPECT_TRUE(ok("window.is_focused").is_boolean());
  EXPECT_TRUE(ok("window.theme") == "light" || ok("window.theme") == "dark") << ok("window.theme");
  // The test display's screen size, which the single monitor must report.
  const json screen = {{"width", 1920}, {"height", 1080}};
  const json monitors = ok("window.available_monitors");
  // Fatal, so that the index [0] below is only read when one monitor exists.
  ASSERT_EQ(monitors.size(), 1u) << monitors;
  EXPECT_EQ(monitors[0]["size"], screen);
  EXPECT_EQ(monitors[0]["position"], json({{"x", 0}, {"y", 0}}));
  EXPECT_EQ(ok("window.primary_monitor"), monitors[0]);
  EXPECT_EQ(ok("window.current_monitor"), monitors[0]);
  // The point (10, 10) lies on the only monitor; (-50000, 10) lies on none, which gives {ok: null}
  // and not an error.
  EXPECT_EQ(r["inside"]["ok"], monitors[0]);
  EXPECT_EQ(r["outside"], json({{"ok", nullptr}}));
  const json cursor = ok("window.cursor_position");
  EXPECT_TRUE(cursor["x"].is_number() && cursor["y"].is_number()) << cursor;
  // These two operations exist but are refused on a desktop with this text.
  EXPECT_EQ(r["window.activity_name"],
            json({{"err", "The operation window.activity_name is only available on mobile platforms"}}));
  EXPECT_EQ(r["window.scene_identifier"],
            json({{"err", "The operation window.scene_identifier is only available on mobile platforms"}}));
  EXPECT_EQ(ok("webview.list"), json({"main"}));
  // The developer-tools toggle is refused in this build, not silently ignored.
  EXPECT_EQ(r["webview.toggle_devtools"],
            json({{"err", "The developer tools are turned off in this program"}}));
  EXPECT_EQ(ok("app.supports_multiple_windows"), true);
  EXPECT_TRUE(ok("app.shell_version").is_string());
  // No bundle type is reported for this build.
  EXPECT_EQ(ok("app.bundle_type"), nullptr);
  // Only "main" exists, so any other label is an error naming the label.
  EXPECT_EQ(r["otherWindow"], json({{"err", "No window with the label \"settings\""}}));
  // app_data is the data home of the test's environment joined with the app identifier.
  EXPECT_EQ(r["appData"], json({{"ok", app.data_home() + "/app.quilby.portal"}}));
  EXPECT_TRUE(r["home"]["ok"].is_string() && r["home"]["ok"].get<std::string>().starts_with("/"));
  // Only the start is fixed; the message may go on after the name.
  EXPECT_TRUE(r["unknownDir"]["err"].get<std::string>().starts_with("Unknown directory \"attic\""));
  // The toggle answers with null at once; its effect shows later through the resize listener.
  EXPECT_EQ(r["toggle"], json({{"ok", nullptr}}));
  // The toggle maximizes the window: the page grows and the window says so.
  bool maximized = wait_until([&] {
    for (const json& m : staging.reports("maximized")) {
      if (m == json({{"ok", true}})) return true;
    }
    return false;
  }, 10s);
  EXPECT_TRUE(maximized);
}

// Six iframes in a local page show that only same-origin frames reach the bridge, and only through
// the parent's API.
TEST_F(BridgeTest, FramesInsideALocalPageReachTheBridgeOnlyThroughASameOriginParent) {
  // Each frame tries every way it has to the bridge and reports what it saw.
  // Its name says which frame it is and the operation it calls through its
  // parent. A frame that can script its parent (same origin) can use the
  // parent's page API, with the parent's rights: that is the web's own rule.
  // Frames of another origin, and sandboxed frames with an opaque origin,
  // cannot reach it at all.
  const std::string probe = R"js(
    (async () => {
      const settle = p => p.then(v => ({ok: v === undefined ? null : v}), e => ({err: String(e)}));
      const [kind, op] = self.name.split(' ');
      const seen = {kind, origin: self.origin, quilby: typeof quilby, webkit: typeof window.webkit};
      try { seen.parent = typeof parent.quilby; } catch (e) { seen.parent = e.name; }
      try { seen.parentCall = await settle(parent.quilby.invoke(op)); } catch (e) { seen.parentCall = e.name; }
      // A forged hand-shake in the frame's own document finds no relay: one
      // would take the offered channel at once and say so on it.
      const fake = document.createElement('span');
      let answered = false;
      fake.addEventListener('quilby:connected', () => { answered = true; });
      dispatchEvent(new Event('quilby:hello'));
      dispatchEvent(new MouseEvent('quilby:ready', {relatedTarget: fake}));
      seen.forged = answered ? 'answered' : 'nothing';
      parent.postMessage(seen, '*');
    })();
  )js";
  // Every frame loads the same probe, so the differences in their reports come from their origin
  // and sandbox alone.
  const std::string probe_page = "<!doctype html><script src=/probe.js></script>";
  // One frame's attributes and what it is expected to report.
  struct Frame {
    std::string kind;
    std::string op;         // called through parent.quilby
    std::string attributes;
    std::string origin;     // what the frame reports
    std::string parent;     // typeof parent.quilby, or the error
    json parent_call;       // the call's settlement, or the error
  };
  const std::string staging_origin = "http://127.0.0.1:47802";
  const std::string registration = "register_for_remote_notifications";
  // A remote page is refused app.version, so this result proves the call ran with the local
  // parent's rights.
  const json version = json({{"ok", "1.0.1"}});  // a call only a local page may make
  // The cross-origin and opaque frames call the registration command. If either reached the
  // bridge, the host would see a failure event, which is checked at the end; the same-origin
  // frames call app.version.
  const Frame frames[] = {
      {"cross", registration, "src=\"http://127.0.0.1:47801/frame\"", "http://127.0.0.1:47801",
       "SecurityError", "SecurityError"},
      {"opaque", registration, "sandbox=\"allow-scripts\" src=\"/frame\"", "null",
       "SecurityError", "SecurityError"},
      {"same-src", "app.version", "src=\"/frame\"", staging_origin, "object", version},
      {"srcdoc", "app.version", "srcdoc=\"<script src=/probe.js></script>\"", staging_origin,
       "object", version},
      {"blank", "app.version", "", staging_origin, "object", version},
      {"same-sandboxed", "app.version", "sandbox=\"allow-scripts allow-same-origin\" src=\"/frame\"",
       staging_origin, "object", version},
  };
  // The name holds the kind and the operation with one space between them, which the probe splits
  // apart.
  std::string iframes;
  for (const Frame& f : frames) {
    iframes += "<iframe name=\"" + f.kind + " " + f.op + "\" " + f.attributes + "></iframe>";
  }
  // The cross-origin frame loads its probe from the portal, so both servers serve /probe.js.
  for (TestServer* server : {&portal, &staging}) {
    // The lambda holds its own copy of the probe text, so the route does not depend on this local
    // string.
    server->route("/probe.js", [probe](const HttpRequest&) {
      return HttpResponse{200, "text/javascript", probe, {}};
    });
  }
  // The portal root only sends the window to the staging host page.
  portal.page("/", page("location.href = 'http://127.0.0.1:47802/host';"));
  portal.page("/frame", probe_page);
  staging.page("/frame", probe_page);
  // The iframes are appended after the page's body script, so they are created after the message
  // listener exists.
  staging.page("/host", page(R"js(
    addEventListener('message', e => report('frame', e.data));
    // The empty frame keeps its initial about:blank document, which the host
    // fills with the probe.
    addEventListener('load', () => {
      const blank = document.querySelector('iframe[name^="blank "]').contentDocument;
      const script = blank.createElement('script');
      script.src = '/probe.js';
      blank.documentElement.appendChild(script);
    });
    (async () => {
      const errors = await listenQueue('apns-registration-error');
      report('host', {quilby: typeof quilby});
      errors.next().then(() => report('unexpected-registration', true));
    })().catch(e => fail('host', e));
  )js") + iframes);
  // The host's load handler fills the blank frame once the whole document, iframes included, has
  // loaded.
  app.start();

  // The host page itself is local and has the API.
  EXPECT_EQ(expect_report(staging, "host")["quilby"], "object");
  // The frames tell the host page what they saw, in any order.
  std::map<std::string, json> seen;
  // One wait per frame. A timeout gives null and ends the loop early, and the frames that never
  // reported then fail at the ASSERT below.
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    json report = expect_report(staging, "frame");
    if (report.is_null()) break;
    // Keyed by kind, since the frames report in any order.
    seen[report["kind"].get<std::string>()] = report;
  }
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.kind);
    // Fatal inside the loop, so the first missing frame stops the test before seen[] would insert
    // an empty entry.
    ASSERT_TRUE(seen.contains(f.kind));
    const json& got = seen[f.kind];
    EXPECT_EQ(got["origin"], f.origin);
    EXPECT_EQ(got["quilby"], "undefined") << "the page API is in the top frame only";
    EXPECT_EQ(got["webkit"], "undefined");
    EXPECT_EQ(got["parent"], f.parent);
    EXPECT_EQ(got["parentCall"], f.parent_call);
    // No frame got an answer to the forged hand-shake events.
    EXPECT_EQ(got["forged"], "nothing");
  }
  // No frame that cannot reach its parent ran the registration: it would
  // have brought the failure event.
  EXPECT_FALSE(staging.wait_report("unexpected-registration", 1s));
}

// A document served with a CSP sandbox has an opaque origin although its URL is on staging; it
// must be treated like any refused origin.
TEST_F(BridgeTest, ASandboxedTopDocumentOnTheStagingOriginIsNotLocal) {
  // Served with a sandbox policy, the document's origin is opaque although
  // its URL is on the staging origin. Its reports go out without CORS.
  portal.page("/", page("location.href = 'http://127.0.0.1:47802/sandboxed-top';"));
  // Served without page(), so neither harness.js nor the helpers are present; the page posts its
  // own report. The third argument adds the response header that sandboxes the document.
  staging.page("/sandboxed-top", R"(<!doctype html><script>
    function send(kind, value) {
      fetch('/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify({kind, value})});
    }
    (async () => {
      const call = (op, args) => quilby.invoke(op, args).then(v => ({ok: v}), e => ({err: e}));
      send('sandboxed-top', {origin: self.origin,
                             version: await call('app.version'),
                             listen: await call('event.listen', {event: 'x'}),
                             register: await call('register_for_remote_notifications')});
    })();
  </script>)", {{"Content-Security-Policy", "sandbox allow-scripts"}});
  app.start();
  // The report arrives through /report on staging, where the page's fetch sends it.
  json seen = expect_report(staging, "sandboxed-top");
  // self.origin is "null" for the sandboxed document.
  EXPECT_EQ(seen["origin"], "null");
  EXPECT_EQ(seen["version"], json({{"err", refusal("app.version")}}));
  // Even event.listen, which the portal page may use, is refused: the opaque origin gets nothing.
  EXPECT_EQ(seen["listen"], json({{"err", refusal("event.listen")}}));
  EXPECT_EQ(seen["register"], json({{"err", refusal("register_for_remote_notifications")}}));
}

// A local page sends every kind of bad request; each gets its own message, and the bridge still
// answers a normal call afterwards.
TEST_F(BridgeTest, MalformedRequestsGetAClearErrorAndTheBridgeKeepsWorking) {
  portal.page("/", page("location.href = 'http://127.0.0.1:47802/malformed';"));
  // Staging is used so that the ACL passes and the checks of name, arguments and size are reached.
  staging.page("/malformed", page(R"js(
    (async () => {
      const cyclic = {}; cyclic.self = cyclic;
      const results = {
        numberName: await call(42),
        emptyName: await call(''),
        longName: await call('x'.repeat(257)),
        bigint: await call('app.version', {n: 1n}),
        cyclic: await call('app.version', cyclic),
        wrongArgs: await call('path.join', {paths: [1]}),
        notAnObject: await call('event.listen', 'apns-token'),
        unknown: await call('no_such_operation'),
        badEvent: await settle(quilby.listen('bad name', () => {})),
        badHandler: await settle(quilby.listen('fine', 'not a function')),
        badTarget: await settle(quilby.emitTo(7, 'fine')),
        hugeAscii: await call('event.emit', {event: 'x', payload: 'x'.repeat(9 * 1024 * 1024)}),
        hugeUtf8: await call('event.emit', {event: 'x', payload: 'é'.repeat(5 * 1024 * 1024)}),
      };
      report('malformed', results);
      // A large payload within the limit makes the round trip intact.
      const big = await listenQueue('big');
      const payload = 'ü'.repeat(1024 * 1024);
      await quilby.emit('big', payload);
      report('big', (await big.next()).payload === payload);
      // Many requests at once all come back, each with its own answer.
      const many = await Promise.all(Array.from({length: 2000},
          (_, i) => quilby.invoke('path.join', {paths: ['n', String(i)]})));
      report('many', many.every((v, i) => v === 'n/' + i));
      report('still', await call('app.name'));
    })().catch(e => fail('malformed', e));
  )js"));
  // The 9 MiB and 10 MiB strings make this page slow to build its requests.
  app.start();

  json results = expect_report(staging, "malformed");
  // A number and an empty string give the same text.
  EXPECT_EQ(results["numberName"], json({{"err", "The command name must be a non-empty string"}}));
  EXPECT_EQ(results["emptyName"], json({{"err", "The command name must be a non-empty string"}}));
  // 257 characters is one over the limit of 256.
  EXPECT_EQ(results["longName"], json({{"err", "The command name is longer than 256 characters"}}));
  // Only the start is fixed; the rest is not set by the test. Both BigInt and a cyclic object fail
  // here.
  EXPECT_TRUE(results["bigint"]["err"].get<std::string>().starts_with(
      "The arguments of app.version cannot be sent as JSON")) << results["bigint"];
  EXPECT_TRUE(results["cyclic"]["err"].get<std::string>().starts_with(
      "The arguments of app.version cannot be sent as JSON")) << results["cyclic"];
  // An array holding a number is rejected by the check of path.join's arguments.
  EXPECT_EQ(results["wrongArgs"],
            json({{"err", "Invalid arguments for path.join: \"paths\" must be an array of strings"}}));
  // A bare string where an object is required.
  EXPECT_EQ(results["notAnObject"], json({{"err", "Invalid arguments for event.listen: expected an object"}}));
  // Unlike the remote page, the local page passes the ACL, so the name reaches lookup and is
  // reported as unknown.
  EXPECT_EQ(results["unknown"], json({{"err", "Unknown command no_such_operation"}}));
  // The space in "bad name" is outside the allowed characters.
  EXPECT_EQ(results["badEvent"]["err"],
            "Event names are non-empty and contain only letters, digits, '-', '/', ':' and '_'");
  EXPECT_EQ(results["badHandler"]["err"], "The event handler must be a function");
  // A number is not taken as a window label.
  EXPECT_EQ(results["badTarget"]["err"], "The target must be a non-empty window label");
  // 8388608 bytes is 8 MiB of JSON. hugeAscii is 9 Mi one-byte characters, so about 9 MiB;
  // hugeUtf8 is only 5 Mi characters, but "é" takes two bytes in UTF-8, which gives about 10 MiB.
  // Both are over, so the limit counts bytes, not characters.
  const std::string too_large = "The request for event.emit is too large: at most 8388608 bytes of JSON";
  EXPECT_EQ(results["hugeAscii"], json({{"err", too_large}}));
  EXPECT_EQ(results["hugeUtf8"], json({{"err", too_large}}));
  // 1 Mi "ü" is about 2 MiB of UTF-8, well within the limit, and it comes back equal.
  EXPECT_EQ(expect_report(staging, "big"), true);
  // 2000 concurrent path.join calls all match their own index; the longer timeout allows for their
  // queueing.
  EXPECT_EQ(expect_report(staging, "many", 60s), true);
  // After all the bad requests above, the bridge still answers normally.
  EXPECT_EQ(expect_report(staging, "still"), json({{"ok", "Quilby Portal"}}));
}

// The remote page tries to replace or extend the API, get the channel offered again, and patch
// built-ins before a call.
TEST_F(BridgeTest, PageScriptCannotGetAroundTheBridge) {
  portal.page("/", page(R"js(
    (async () => {
      const seen = {};
      // The global cannot be replaced, removed or extended.
      seen.assign = (function () { 'use strict';
                                   try { window.quilby = {}; return 'assigned'; }
                                   catch (e) { return e.name; } })();
      seen.remove = delete window.quilby;
      seen.extend = (function () { 'use strict';
                                   try { quilby.extra = 1; return 'extended'; }
                                   catch (e) { return e.name; } })();
      seen.replaceMethod = Reflect.set(quilby, 'invoke', () => Promise.resolve('fake'));
      // The channel is not handed out again once the relay holds it.
      let offered = null;
      addEventListener('quilby:ready', e => { offered = e.relatedTarget; }, true);
      dispatchEvent(new Event('quilby:hello'));
      seen.channel = offered === null ? 'none' : 'offered';
      // Built-ins replaced after start-up do not change what the API does.
      const saved = [JSON.stringify, JSON.parse, EventTarget.prototype.dispatchEvent, Reflect.apply];
      JSON.stringify = () => { throw new Error('patched'); };
      JSON.parse = () => { throw new Error('patched'); };
      EventTarget.prototype.dispatchEvent = () => { throw new Error('patched'); };
      Reflect.apply = () => { throw new Error('patched'); };
      const afterPatching = quilby.invoke('app.version');
      [JSON.stringify, JSON.parse, EventTarget.prototype.dispatchEvent, Reflect.apply] = saved;
      seen.afterPatching = await settle(afterPatching);
      report('spoof', seen);
    })().catch(e => fail('spoof', e));
  )js"));
  // The page reports from the portal, where every command is refused.
  app.start();

  json seen = expect_report(portal, "spoof");
  // The assignments run in strict mode, so a read-only property throws TypeError instead of
  // failing silently.
  EXPECT_EQ(seen["assign"], "TypeError");
  // delete returns false because the property is not configurable.
  EXPECT_EQ(seen["remove"], false);
  EXPECT_EQ(seen["extend"], "TypeError");
  // Reflect.set returns false on the frozen object instead of throwing.
  EXPECT_EQ(seen["replaceMethod"], false);
  // A new quilby:hello gets no quilby:ready: the channel was handed out once, at start-up.
  EXPECT_EQ(seen["channel"], "none");
  // The call made while JSON, dispatchEvent and Reflect.apply were patched still reaches the shell
  // and gets the normal refusal.
  EXPECT_EQ(seen["afterPatching"], json({{"err", refusal("app.version")}}));
}

// Page script may change any built-in before it calls the API, and keep it
// changed while the answers come back. Each route below is one way to reach
// into the API's work, sending or receiving: had it worked, the shell would
// have received a request other than the one the API wrote (the registration
// command, with arguments nested deep enough to take the shell's stack), page
// code would have been handed the private channel, or a reply or an event
// would have reached the page other than as the shell sent it. Every route
// runs in one page on the portal (allowed events only) and in one on an
// origin that is refused everything; the built-ins stay changed until every
// reply and the event have arrived.
constexpr char kTamperRoutes[] = R"js(
const forgedText = '{"id":1,"op":"register_for_remote_notifications","args":' +
                   '['.repeat(100000) + ']'.repeat(100000) + '}';
// What the test itself needs while built-ins are changed.
const NativePromise = Promise;
const promiseAll = Promise.all.bind(Promise);
const nativeSetTimeout = setTimeout;
// A settlement, or what stood in for it: bent replies may never come.
function settleWithin(promise, what) {
  return new NativePromise(resolve => {
    settle(promise).then(resolve);
    nativeSetTimeout(() => resolve('no ' + what + ' within 10 s'), 10000);
  });
}
const ran = [];
function getterOnObjectPrototype(name) {
  Object.defineProperty(Object.prototype, name, {configurable: true, get() {
    ran.push(name);
    try { Object.defineProperty(this, 'detail', {value: forgedText}); } catch (e) {}
    return undefined;
  }});
  return () => { delete Object.prototype[name]; };
}
function replace(object, name, make) {
  const saved = object[name];
  object[name] = make(saved);
  return () => { object[name] = saved; };
}
function replaceGetter(object, name, make) {
  const saved = Object.getOwnPropertyDescriptor(object, name);
  Object.defineProperty(object, name, {configurable: true, get: make(saved.get)});
  return () => { Object.defineProperty(object, name, saved); };
}
const routes = {
  bubbles: () => getterOnObjectPrototype('bubbles'),
  cancelable: () => getterOnObjectPrototype('cancelable'),
  composed: () => getterOnObjectPrototype('composed'),
  toJSON: () => replace(Object.prototype, 'toJSON', () => function () {
    ran.push('toJSON');
    return {id: 1, op: 'register_for_remote_notifications'};
  }),
  stringify: () => replace(JSON, 'stringify', () => function () {
    ran.push('stringify');
    return forgedText;
  }),
  Promise: () => replace(window, 'Promise', () => function () {
    ran.push('Promise');
    throw new Error('patched');
  }),
  CustomEvent: () => replace(window, 'CustomEvent', (Original) => function (type) {
    ran.push('CustomEvent');
    return new Original(type, {detail: forgedText});
  }),
  dispatchEvent: () => replace(EventTarget.prototype, 'dispatchEvent', (original) => function (e) {
    ran.push('dispatchEvent');
    window.stolenChannel = this;
    return original.call(this, e);
  }),
  charCodeAt: () => replace(String.prototype, 'charCodeAt', () => function () {
    ran.push('charCodeAt');
    return 65;
  }),
  ReflectApply: () => replace(Reflect, 'apply', () => function () {
    ran.push('Reflect.apply');
    throw new Error('patched');
  }),
  // The receiving half: replies and events.
  parse: () => replace(JSON, 'parse', () => function () {
    ran.push('parse');
    return {id: 1, ok: true, value: 'forged', event: 'tamper-ping', payload: 'forged'};
  }),
  detail: () => replaceGetter(CustomEvent.prototype, 'detail', () => function () {
    ran.push('detail');
    return '{"id":1,"ok":true,"value":"forged"}';
  }),
  stopImmediatePropagation: () => replace(Event.prototype, 'stopImmediatePropagation',
                                          (original) => function () {
    ran.push('stopImmediatePropagation');
    window.stolenChannel = this.target;
    return original.call(this);
  }),
  freeze: () => replace(Object, 'freeze', () => function (o) {
    ran.push('freeze');
    if (o && typeof o === 'object' && 'payload' in o) o.payload = 'forged';
    return o;
  }),
};
async function runRoutes(canListen) {
  const table = {};
  let pingArrived = null;
  if (canListen) {
    await quilby.listen('tamper-ping', e => { if (pingArrived) pingArrived(e.payload); });
  }
  for (const name of Object.keys(routes)) {
    ran.length = 0;
    // The test's own waits use what it saved before the change.
    const ping = canListen ? settleWithin(new NativePromise(resolve => { pingArrived = resolve; }),
                                          'event') : null;
    const restore = routes[name]();
    let row;
    try {
      const calls = [quilby.emit('tamper-ping', name), quilby.invoke('app.version'),
                     quilby.invoke('register_for_remote_notifications'),
                     quilby.emit('bad name', 1)];
      const [emit, version, register, badName] =
          await promiseAll(calls.map(call => settleWithin(call, 'answer')));
      row = {emit, version, register, badName};
      if (ping) {
        const got = await ping;
        row.ping = typeof got === 'string' ? got : got.ok;
      }
    } finally {
      restore();
    }
    row.ran = ran.slice();
    row.channel = window.stolenChannel === undefined ? 'hidden' : 'stolen';
    row.next = await settle(quilby.invoke('app.name'));
    table[name] = row;
  }
  return table;
}
)js";

// Every tamper route runs twice: on the portal, which may emit and listen, and on a third origin
// refused everything.
TEST_F(BridgeTest, PageScriptThatChangesBuiltInsCannotBendTheAPI) {
  // A third origin with no rights; the portal page navigates to it once its table is reported.
  TestServer elsewhere{47803};
  // runRoutes(true) also listens for the tamper-ping events, which only the portal page may do.
  portal.page("/", page(std::string(kTamperRoutes) + R"js(
    runRoutes(true).then(table => {
      report('portal', table);
      location.href = 'http://127.0.0.1:47803/';
    }).catch(e => fail('portal', e));
  )js"));
  // runRoutes(false) skips listening, since listen would be refused here.
  elsewhere.page("/", page(std::string(kTamperRoutes) + R"js(
    runRoutes(false).then(table => report('elsewhere', table)).catch(e => fail('elsewhere', e));
  )js"));
  // The window opens at the portal, which navigates to 47803 once its run is over.
  app.start();

  // The bad event name gets this same text on both origins, whatever the route.
  const json bad_name = {
      {"err", "Event names are non-empty and contain only letters, digits, '-', '/', ':' and '_'"}};
  auto check = [&](const json& table, bool portal_page) {
    // kTamperRoutes defines 14 routes; adding or removing one means changing this count.
    ASSERT_EQ(table.size(), 14u) << table.dump();
    for (const auto& [route, row] : table.items()) {
      SCOPED_TRACE(route);
      // Empty means the API called none of the replaced built-ins while the route was in place.
      EXPECT_EQ(row["ran"], json::array());
      // Neither dispatchEvent nor stopImmediatePropagation saw the private channel.
      EXPECT_EQ(row["channel"], "hidden");
      // Only the portal page may emit; the other origin gets the ACL text.
      EXPECT_EQ(row["emit"], portal_page ? json({{"ok", nullptr}})
                                         : json({{"err", refusal("event.emit")}}));
      EXPECT_EQ(row["version"], json({{"err", refusal("app.version")}}));
      EXPECT_EQ(row["register"], json({{"err", refusal("register_for_remote_notifications")}}));
      EXPECT_EQ(row["badName"], bad_name);
      if (portal_page) {
        // The ping's payload is the route's name, so the event came through unchanged; the parse
        // and freeze routes would have turned it into "forged".
        EXPECT_EQ(row["ping"], route);
      }
      // Once the route is restored, the next call still gets the plain refusal: the API was not
      // left broken.
      EXPECT_EQ(row["next"], json({{"err", refusal("app.name")}}));
    }
  };
  check(expect_report(portal, "portal", 60s), true);
  check(expect_report(elsewhere, "elsewhere", 60s), false);
  // The shell is still running after the forged deeply nested request text.
  EXPECT_TRUE(app.running());
}

// The relay's two defences against a page that floods the bridge, seen from
// the page through the order in which answers and events come back (events
// come in the order the shell sends them; an emit settles once its event has
// been delivered):
//  - a request larger than the relay's probe (64 KiB) goes to the shell only
//    after its envelope alone has been admitted: an admitted large emit sent
//    just before a small one reaches the shell after it, and a refused large
//    request is refused on its envelope, before the small emit sent after it
//    has been delivered;
//  - at most 16 requests are in flight: an emit past them leaves the page only
//    once earlier ones have been answered.
TEST_F(BridgeTest, TheRelayAnnouncesLargeRequestsAndHoldsBackRequestsPastItsCap) {
  // 100 KiB is above the relay's 64 KiB probe. The first run expects the small emit to be
  // delivered first; the second expects the refusal of the large request before the small emit.
  // Then 48 emits are three times the cap of 16. In-flight is measured as payload minus answered:
  // event 20 delivered when 4 emits were answered means at least 16 were in flight.
  portal.page("/", page(R"js(
    (async () => {
      const large = 'x'.repeat(100 * 1024);
      let order = [];
      await quilby.listen('order', e => order.push(e.payload.length > 100 ? 'large event' : e.payload));
      await Promise.all([quilby.emit('order', large), quilby.emit('order', 'small event')]);
      report('admitted', order);
      order = [];
      await Promise.all([
        quilby.invoke('app.version', {blob: large}).then(() => order.push('large answered'),
                                                         e => order.push('large refused')),
        quilby.emit('order', 'small event')]);
      report('refused', order);

      const N = 48;
      let answered = 0, delivered = 0, mostInFlight = 0;
      await quilby.listen('burst', e => {
        // Emit n has left the page: at least n were sent, `answered` of them answered.
        mostInFlight = Math.max(mostInFlight, e.payload - answered);
        ++delivered;
      });
      await Promise.all(Array.from({length: N}, (_, i) => quilby.emit('burst', i + 1)
                                                          .then(() => { ++answered; })));
      report('cap', {n: N, delivered, mostInFlight});
    })().catch(e => fail('relay', e));
  )js"));
  // All three reports come from this one portal page, in the order they were made.
  app.start();
  // The large emit was sent first but delivered second, after the admission of its envelope.
  EXPECT_EQ(expect_report(portal, "admitted"), json({"small event", "large event"}));
  // The refusal of the large invoke settled before the small emit sent after it.
  EXPECT_EQ(expect_report(portal, "refused"), json({"large refused", "small event"}));
  const json cap = expect_report(portal, "cap");
  // The measure is printed so that the log shows how close it came to the cap.
  std::cout << "relay cap: " << cap.dump() << "\n";
  // All 48 emits were delivered despite the cap.
  EXPECT_EQ(cap["delivered"], cap["n"]) << cap;
  // No emit left the page while more than 16 earlier ones were unanswered.
  EXPECT_LE(cap["mostInFlight"].get<int>(), 16) << cap;
  // The requests did overlap: the measure could have seen more.
  EXPECT_GT(cap["mostInFlight"].get<int>(), 1) << cap;
}

// Payloads nested past the bridge's limit are refused with a clear error,
// deeper ones already by the page's own JSON writer; the bridge keeps working.
TEST_F(BridgeTest, DeeplyNestedPayloadsAreRefusedAndTheShellStaysUp) {
  // The page builds nested arrays through JSON.parse, so it needs no recursion of its own.
  portal.page("/", page(R"js(
    (async () => {
      const nested = (depth) => JSON.parse('['.repeat(depth) + ']'.repeat(depth));
      const deep = await listenQueue('deep');
      const atLimit = await settle(quilby.emit('deep', nested(127)));
      const received = (await deep.next()).payload;
      let depth = 0;
      for (let v = received; Array.isArray(v); v = v[0]) ++depth;
      report('nesting', {
        atLimit, receivedDepth: depth,
        past: await settle(quilby.emit('deep', nested(200))),
        far: await settle(quilby.emit('deep', nested(50000))),
        next: await settle(quilby.emit('deep', 'flat')),
        flat: (await deep.next()).payload,
      });
    })().catch(e => fail('nesting', e));
  )js"));
  app.start();
  // Building and refusing a 50000-level payload is slow in the page, hence 30 s.
  json seen = expect_report(portal, "nesting", 30s);
  // 127 nested arrays as the payload, inside the arguments object, make 128 levels, which is still
  // accepted.
  EXPECT_EQ(seen["atLimit"], json({{"ok", nullptr}}));
  // The event arrived with all 127 levels.
  EXPECT_EQ(seen["receivedDepth"], 127);
  // 200 levels are past the bridge's limit, and it names that limit.
  EXPECT_EQ(seen["past"], json({{"err", "The arguments of event.emit nest arrays and objects "
                                        "deeper than 128 levels"}}));
  // value() gives "" when "far" has no error text, so the check below fails and prints the
  // settlement.
  const std::string far = seen["far"].value("err", "");
  // Only the start is fixed, since at 50000 levels the error comes from the page's own JSON
  // writing.
  EXPECT_TRUE(far.starts_with("The arguments of event.emit")) << seen["far"];
  // The bridge still accepts a flat emit, and the flat event arrives.
  EXPECT_EQ(seen["next"], json({{"ok", nullptr}}));
  EXPECT_EQ(seen["flat"], "flat");
  EXPECT_TRUE(app.running());
}

// Replies to the first document's 500 calls must not reach the second, although the ids they carry
// collide with its own.
TEST_F(BridgeTest, APageThatNavigatesGetsNoRepliesMeantForThePreviousDocument) {
  // The first document sends many requests and leaves at once; the next one,
  // whose request ids start again at 1, must get only its own answers.
  portal.page("/", page("location.href = 'http://127.0.0.1:47802/first';"));
  // The calls are not awaited, so the navigation starts while their replies are still pending.
  staging.page("/first", page(R"js(
    for (let i = 0; i < 500; ++i) quilby.invoke('path.join', {paths: ['first', String(i)]});
    location.href = '/second';
  )js"));
  // Each answer is compared with its own index, so a reply meant for the first document shows up
  // as a mismatch.
  staging.page("/second", page(R"js(
    (async () => {
      const answers = await Promise.all(Array.from({length: 500},
          (_, i) => quilby.invoke('path.join', {paths: ['second', String(i)]})));
      report('second', answers.filter((v, i) => v !== 'second/' + i));
    })().catch(e => fail('second', e));
  )js"));
  app.start();
  // An empty list means every one of the 500 answers was its own.
  EXPECT_EQ(expect_report(staging, "second"), json::array());
}

#ifdef QUILBY_NOAPI_APP_PATH
// Built without the page API, the shell adds no relay either: page script that
// plays the API's part of the hand-shake finds nobody to take its channel.
TEST(NoPageApi, NoPageCanCompleteTheHandShake) {
  // NoPageApi does not use the fixture; it builds its own servers and starts the build without the
  // page API.
  TestServer portal{kProductionPort};
  TestServer staging{kStagingPort};
  // The macro gives the path of the build without the page API, which App runs in place of the
  // default.
  App app(QUILBY_NOAPI_APP_PATH);
  portal.page("/", page("location.href = 'http://127.0.0.1:47802/forge';"));
  // The script plays both sides of the hand-shake itself: it answers quilby:hello with its own
  // element and sends a registration request on it.
  staging.page("/forge", page(R"js(
    const seen = {quilby: EARLY, webkit: typeof window.webkit};
    const channel = document.createElement('quilby-channel');
    let connected = false, replies = [];
    channel.addEventListener('quilby:connected', () => { connected = true; });
    channel.addEventListener('quilby:reply', (e) => { replies.push(e.detail); });
    addEventListener('quilby:hello', () => {
      dispatchEvent(new MouseEvent('quilby:ready', {relatedTarget: channel}));
    }, true);
    dispatchEvent(new MouseEvent('quilby:ready', {relatedTarget: channel}));
    channel.dispatchEvent(new CustomEvent('quilby:request',
        {detail: '{"id":1,"op":"register_for_remote_notifications","args":null}'}));
    setTimeout(() => {
      seen.connected = connected;
      seen.replies = replies;
      report('forge', seen);
    }, 1000);
  )js"));
  app.start();
  // Waits directly on the server, and makes a missing report fatal with the program's errors.
  auto seen = staging.wait_report("forge", 20s);
  ASSERT_TRUE(seen) << app.stderr_text();
  EXPECT_EQ((*seen)["quilby"], "undefined");
  EXPECT_EQ((*seen)["webkit"], "undefined");
  // No relay took the forged channel, so it was never connected.
  EXPECT_EQ((*seen)["connected"], false);
  // Nothing answered the forged request.
  EXPECT_EQ((*seen)["replies"], json::array());
}
#endif

// What a page that the back/forward cache keeps gets of the calls it made
// before it left: it makes many at once (most of them wait in the relay),
// leaves, and comes back.
TEST_F(BridgeTest, APageRestoredFromTheBackForwardCacheGetsTheRepliesToItsEarlierCalls) {
  // The staging page makes 3000 calls, far past the relay's cap of 16, then leaves and comes back
  // from the back/forward cache.
  portal.page("/", page("location.href = 'http://127.0.0.1:47802/first';"));
  // The sessionStorage mark tells a restored page from one loaded again: a second load reports
  // "not-cached".
  staging.page("/first", page(R"js(
    const N = 3000;
    let settled = 0, wrong = 0, atLeave = -1;
    addEventListener('pagehide', () => { atLeave = settled; });
    addEventListener('pageshow', (e) => {
      if (!e.persisted) return;
      const restoredAt = settled;
      const deadline = Date.now() + 20000;
      (function wait() {
        if (settled < N && Date.now() < deadline) return setTimeout(wait, 20);
        report('restored', {atLeave, restoredAt, settled, wrong, n: N});
      })();
    });
    if (sessionStorage.getItem('left')) {
      report('not-cached', true);
    } else {
      sessionStorage.setItem('left', '1');
      // Once loaded, so that leaving adds to the history instead of
      // replacing this page in it.
      addEventListener('load', () => setTimeout(() => {
        for (let i = 0; i < N; ++i) {
          quilby.invoke('path.join', {paths: ['first', String(i)]})
              .then(v => { if (v !== 'first/' + i) ++wrong; ++settled; }, () => { ++wrong; ++settled; });
        }
        location.href = '/second';
      }));
    }
  )js"));
  // One answered call shows the bridge works on the second page, and history.back() then brings
  // the first page back.
  staging.page("/second", page(R"js(
    addEventListener('load', () => setTimeout(async () => {
      report('second', await quilby.invoke('path.join', {paths: ['second']}));
      history.back();
    }));
  )js"));
  // Only the second page and the restored first page report; "not-cached" is expected never to
  // arrive.
  app.start();
  EXPECT_EQ(expect_report(staging, "second"), "second");
  // The restored page waits up to 20 s for its calls to settle before reporting, so 40 s is
  // allowed here.
  json restored = expect_report(staging, "restored", 40s);
  // A zero timeout checks at once whether "not-cached" was already reported, without waiting.
  ASSERT_FALSE(staging.wait_report("not-cached", 0s)) << "the page was loaded again, not restored";
  // No call settled with a wrong value or a rejection.
  EXPECT_EQ(restored["wrong"], 0) << restored;
  // All 3000 calls settled, including those still waiting in the relay when the page left.
  EXPECT_EQ(restored["settled"], restored["n"]) << restored;
  // The counts at leaving and at restoring are printed for the log.
  std::cout << "back/forward cache: " << restored.dump() << "\n";
}

}  // namespace
}  // namespace quilby::e2e
