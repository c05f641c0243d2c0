// Images and menus made by a local page, in the real program: a context menu
// chosen with the pointer, a page's menu bar and its shortcut, and images
// that come back with the pixels they were made from. Large page menus and
// popups in a loop leave the program answering, and the keyboard goes back
// to the page when its menu closes.
//
// The window opens at the production root (http://127.0.0.1:47801), which
// sends it on to the staging origin (:47802), whose pages are local.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

namespace quilby::e2e {
namespace {

using nlohmann::json;

constexpr std::uint16_t kProductionPort = 47801;
constexpr std::uint16_t kStagingPort = 47802;

constexpr char kHelpers[] = R"js(
function call(op, args) {
  return quilby.invoke(op, args).then(v => ({ok: v === undefined ? null : v}), e => ({err: String(e)}));
}
async function listenQueue(event) {
  const queue = [], waiting = [];
  await quilby.listen(event, e => { if (waiting.length) waiting.shift()(e); else queue.push(e); });
  return {next: () => queue.length ? Promise.resolve(queue.shift()) : new Promise(r => waiting.push(r))};
}
function fail(where, error) { report('failed', where + ': ' + String(error)); }
// Waits until the test allows the step.
async function until(step) {
  while ((await (await fetch('/allowed?' + step)).text()) !== 'yes') await new Promise(r => setTimeout(r, 50));
}
)js";

// Asks the program's window, as a window manager does, whether its main loop
// is answering (_NET_WM_PING, which the toolkit answers from that loop):
// one ping at a time, from a thread of its own, for as long as it lives.
// longest() is the longest wait for an answer since the last reset(),
// counting a ping still unanswered.
class LoopProbe {
public:
  explicit LoopProbe(const std::string& window) : m_window(std::stoul(window)) {
    m_thread = std::thread([this] { run(); });
  }
  ~LoopProbe() {
    m_stop = true;
    m_thread.join();
  }
  LoopProbe(const LoopProbe&) = delete;
  LoopProbe& operator=(const LoopProbe&) = delete;

  std::chrono::milliseconds longest() {
    std::lock_guard lock(m_lock);
    auto longest = m_longest;
    if (m_waiting) longest = std::max(longest, since(m_sent));
    return longest;
  }
  void reset() {
    std::lock_guard lock(m_lock);
    m_longest = {};
  }
  int answers() {
    std::lock_guard lock(m_lock);
    return m_answers;
  }

private:
  using Clock = std::chrono::steady_clock;
  static std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  void run() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // the window may go first
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const Window root = DefaultRootWindow(display);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    // The answer goes to the root window, to those watching its children.
    XSelectInput(display, root, SubstructureNotifyMask);
    long serial = 0;
    while (!m_stop) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = m_window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(ping);
      event.xclient.data.l[1] = ++serial;
      event.xclient.data.l[2] = static_cast<long>(m_window);
      {
        std::lock_guard lock(m_lock);
        m_sent = Clock::now();
        m_waiting = true;
      }
      XSendEvent(display, m_window, False, NoEventMask, &event);
      XFlush(display);
      bool answered = false;
      while (!answered && !m_stop) {
        while (!answered && XPending(display) > 0) {
          XNextEvent(display, &event);
          answered = event.type == ClientMessage && event.xclient.message_type == protocols &&
                     event.xclient.data.l[0] == static_cast<long>(ping) && event.xclient.data.l[1] == serial;
        }
        if (!answered) std::this_thread::sleep_for(2ms);
      }
      {
        std::lock_guard lock(m_lock);
        m_waiting = false;
        if (answered) {
          m_longest = std::max(m_longest, since(m_sent));
          ++m_answers;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    XCloseDisplay(display);
  }

  const Window m_window;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  Clock::time_point m_sent;
  bool m_waiting = false;
  std::chrono::milliseconds m_longest{};
  int m_answers = 0;
  std::thread m_thread;
};

// The program's windows without a window manager's frame (override-redirect):
// menus and popovers; those on screen (viewable), or all that exist.
int popup_windows(pid_t pid, bool on_screen = true) {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows may go while they are counted
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return -1;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const auto owned = [&](Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool mine = false;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success && data != nullptr) {
      mine = format == 32 && count == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
    }
    if (data != nullptr) XFree(data);
    return mine;
  };
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int shown = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.override_redirect &&
          (attributes.map_state == IsViewable || !on_screen) && owned(children[i])) {
        ++shown;
      }
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return shown;
}

std::string page(std::string_view script, std::string_view body = "") {
  return "<!doctype html><html><head><meta charset=utf-8><script src=/harness.js></script><script>" +
         std::string(kHelpers) + "</script></head><body style='margin:0'>" + std::string(body) + "<script>" +
         std::string(script) + "</script></body></html>";
}

class PageObjectsTest : public ::testing::Test {
protected:
  void SetUp() override {
    portal.page("/", page("location.href = 'http://127.0.0.1:47802/start';"));
    staging.route("/allowed", [this](const HttpRequest& request) {
      std::lock_guard lock(m_steps_lock);
      return HttpResponse{.content_type = "text/plain", .body = m_steps.contains(request.query) ? "yes" : "no"};
    });
  }
  // Lets the page go on past until(step).
  void allow(const std::string& step) {
    std::lock_guard lock(m_steps_lock);
    m_steps.insert(step);
  }
  // Menus and popovers come and go without complaints from the toolkit.
  void TearDown() override {
    const std::string errors = app.stderr_text();
    EXPECT_EQ(errors.find("-CRITICAL"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("-WARNING"), std::string::npos) << errors;
  }

  json expect_report(std::string_view kind, std::chrono::milliseconds timeout = 20s) {
    auto value = staging.wait_report(kind, timeout);
    if (!value) {
      std::string failures;
      for (const json& f : staging.reports("failed")) failures += f.dump() + "\n";
      ADD_FAILURE() << "no report \"" << kind << "\"\n" << failures << app.stderr_text();
      return nullptr;
    }
    return *value;
  }

  // Moves the pointer to a point on the screen and clicks there, as a user.
  void click_at(double x, double y, int button) {
    auto window = app.wait_window();
    ASSERT_TRUE(window);
    run_command({"xdotool", "windowactivate", "--sync", *window});
    run_command({"xdotool", "mousemove", "--sync", std::to_string(static_cast<int>(x)),
                 std::to_string(static_cast<int>(y))});
    run_command({"xdotool", "click", std::to_string(button)});
  }

  // Presses keys wherever the keyboard is, without raising the window first
  // (which could itself close a menu).
  static void press(const std::string& keys) { run_command({"xdotool", "key", keys}); }

  int popups_on_screen() { return popup_windows(app.pid()); }
  bool popups_become(int count) {
    return wait_until([&] { return popups_on_screen() == count; }, 5s);
  }

  TestServer portal{kProductionPort};
  TestServer staging{kStagingPort};
  App app;
  std::mutex m_steps_lock;
  std::set<std::string> m_steps;
};

// A right-click on a transaction row pops the page's menu up under the
// pointer; clicking its second item sends the page that item's id.
TEST_F(PageObjectsTest, AContextMenuItemClickedWithThePointerReachesThePage) {
  staging.page("/start", page(R"js(
    (async () => {
      const chosen = await listenQueue('menu-item-chosen');
      const copy = await quilby.invoke('menu.new', {kind: 'item', id: 'copy-amount', text: 'Copy amount'});
      const open = await quilby.invoke('menu.new', {kind: 'item', id: 'open-receipt', text: 'Open receipt'});
      const menu = await quilby.invoke('menu.new', {items: [copy, open]});
      document.getElementById('row').addEventListener('contextmenu', e => {
        e.preventDefault();
        call('menu.popup', {rid: menu}).then(r => report('popped', {r, x: e.clientX, y: e.clientY}));
      });
      report('ready', {at: await quilby.invoke('window.inner_position'), open});
      report('chosen', (await chosen.next()).payload);
      // Open again, and leave the page while the menu is on screen.
      await quilby.invoke('menu.popup', {rid: menu, x: 20, y: 20});
      report('reopened', true);
      await until('leave');
      location.href = '/next';
    })().catch(e => fail('context', e));
  )js", "<div id=row style='position:absolute;left:100px;top:100px;width:600px;height:60px'>Coffee 4.20</div>"));
  staging.page("/next", page("report('shown', location.pathname);"));
  app.start();

  const json ready = expect_report("ready");
  ASSERT_TRUE(ready.is_object()) << ready;
  const double left = ready["at"]["x"], top = ready["at"]["y"];
  click_at(left + 300, top + 130, 3);
  const json popped = expect_report("popped");
  ASSERT_EQ(popped["r"], json({{"ok", nullptr}})) << popped;
  EXPECT_EQ(popped["x"], 300);
  // The menu opens below and to the right of the pointer; its second item
  // is about one item height further down.
  click_at(left + 300 + 50, top + 130 + 50, 1);
  const json chosen = expect_report("chosen");
  EXPECT_EQ(chosen, json({{"id", "open-receipt"}, {"rid", ready["open"]}})) << chosen;
  // The menu of a page that has gone goes with it: off the screen.
  expect_report("reopened");
  EXPECT_TRUE(popups_become(1)) << popups_on_screen();
  allow("leave");
  EXPECT_EQ(expect_report("shown"), "/next");
  EXPECT_TRUE(popups_become(0)) << popups_on_screen();
  EXPECT_TRUE(app.running());
}

// menu.popup called in a loop leaves one menu on screen: each new one
// replaces the one open in the window. The program still ends when asked,
// menu open.
TEST_F(PageObjectsTest, PopupsInALoopLeaveOneMenuOnScreen) {
  staging.page("/start", page(R"js(
    (async () => {
      const item = await quilby.invoke('menu.new', {kind: 'item', id: 'copy', text: 'Copy amount'});
      const menu = await quilby.invoke('menu.new', {items: [item]});
      const answers = [];
      for (let i = 0; i < 300; i++) answers.push(await call('menu.popup', {rid: menu, x: 20 + i % 200, y: 20 + i % 100}));
      // And all at once.
      answers.push(...await Promise.all(Array.from({length: 300}, (_, i) => call('menu.popup', {rid: menu, x: 20 + i, y: 20}))));
      report('popped', answers.filter(a => a.err !== undefined));
    })().catch(e => fail('popups', e));
  )js"));
  app.start();

  EXPECT_EQ(expect_report("popped", 60s), json::array());
  EXPECT_TRUE(popups_become(1)) << popups_on_screen();
  std::this_thread::sleep_for(300ms);  // none still on its way
  EXPECT_EQ(popups_on_screen(), 1);
  // Those replaced are gone, not only hidden.
  EXPECT_TRUE(wait_until([&] { return popup_windows(app.pid(), false) <= 2; }, 5s)) << popup_windows(app.pid(), false);
  // Ended with the menu open: it goes with its web view, without a
  // complaint from the toolkit (TearDown).
  EXPECT_EQ(app.stop(5s), 0);
}

// However a page's menu is dismissed (Escape, a click elsewhere, a choice),
// the keyboard is the page's again: the search field that Ctrl+K opens gets
// what the user types next.
TEST_F(PageObjectsTest, TheKeyboardGoesBackToThePageWhenItsMenuCloses) {
  staging.page("/start", page(R"js(
    (async () => {
      const open = await quilby.invoke('menu.new', {kind: 'item', id: 'open-receipt', text: 'Open receipt'});
      const copy = await quilby.invoke('menu.new', {kind: 'item', id: 'copy-amount', text: 'Copy amount'});
      const menu = await quilby.invoke('menu.new', {items: [copy, open]});
      const search = document.getElementById('search');
      let round = 0;
      document.getElementById('row').addEventListener('contextmenu', e => {
        e.preventDefault();
        call('menu.popup', {rid: menu}).then(r => report('popped', r));
      });
      document.addEventListener('keydown', e => {
        // As the portal does: the application's menu sends Ctrl+K as Command-K.
        if (e.key.toLowerCase() === 'k' && (e.metaKey || e.ctrlKey)) {
          e.preventDefault();
          ++round;
          search.value = '';
          search.focus();
          report('searching', round);
        }
      });
      // The page loses the focus to its open menu and gets it back when the
      // menu closes: each return is reported with the number of losses.
      let blurs = 0;
      addEventListener('blur', () => ++blurs);
      addEventListener('focus', () => { if (blurs > 0) report('refocused', blurs); });
      search.addEventListener('input', () => { if (search.value.length === 3) report('typed', {round, text: search.value}); });
      report('ready', await quilby.invoke('window.inner_position'));
    })().catch(e => fail('focus', e));
  )js", "<div id=row style='position:absolute;left:100px;top:100px;width:600px;height:60px'>Coffee 4.20</div>"
        "<input id=search style='position:absolute;left:100px;top:400px'>"));
  app.start();
  const json at = expect_report("ready");
  ASSERT_TRUE(at.is_object()) << at;
  const double left = at["x"], top = at["y"];

  struct Case {
    std::string dismissal;
    std::function<void()> dismiss;
  };
  const std::vector<Case> cases = {
      {"no menu", [] {}},
      {"Escape", [] { press("Escape"); }},
      {"a click elsewhere", [&] { click_at(left + 500, top + 300, 1); }},
      {"a choice", [&] { click_at(left + 300 + 50, top + 130 + 50, 1); }},
  };
  int round = 0;
  int menus = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dismissal);
    if (c.dismissal != "no menu") {
      click_at(left + 300, top + 130, 3);
      EXPECT_EQ(expect_report("popped"), json({{"ok", nullptr}}));
      ASSERT_TRUE(popups_become(1)) << popups_on_screen();
      c.dismiss();
      ASSERT_TRUE(popups_become(0)) << popups_on_screen();
      // The keyboard is back in the page (focus returns a moment after the
      // menu has gone) before the user goes on.
      ++menus;
      json back;
      do back = expect_report("refocused"); while (back.is_number() && back.get<int>() < menus);
      EXPECT_EQ(back, json(menus));
    }
    app.key("ctrl+k");
    const std::string text = "ab" + std::to_string(++round);
    // The search field has been given the focus before the user types: what
    // is checked is where the keys then go.
    EXPECT_EQ(expect_report("searching"), json(round));
    app.type(text);
    EXPECT_EQ(expect_report("typed", 5s), json({{"round", round}, {"text", text}}));
  }
}

// A page's menu bar of 2000 items with shortcuts: built, installed, renamed
// all at once and dropped when the page goes, the window keeps answering
// throughout.
TEST_F(PageObjectsTest, ALargeMenuBarComesAndGoesWithoutFreezingTheWindow) {
  staging.page("/start", page(R"js(
    (async () => {
      const subs = [], items = [];
      for (let s = 0; s < 8; s++) {
        const sub = await quilby.invoke('menu.new', {kind: 'submenu', text: 'Accounts ' + s});
        const made = await Promise.all(Array.from({length: 250},
            (_, i) => quilby.invoke('menu.new', {kind: 'item', id: `a${s}-${i}`, text: 'Account ' + i,
                                                 accelerator: 'Alt+Shift+' + 'BDFGHJLMNOPQRTUW'[i % 16]})));
        await Promise.all(made.map(item => quilby.invoke('menu.append', {rid: sub, item})));
        subs.push(sub);
        items.push(...made);
      }
      const bar = await quilby.invoke('menu.new', {items: subs});
      await quilby.invoke('menu.set_as_app_menu', {rid: bar});
      report('ready', items.length);
      await until('rename');
      let start = performance.now();
      await Promise.all(items.map((rid, i) => quilby.invoke('menu.set_text', {rid, text: 'Renamed ' + i})));
      const all = performance.now() - start;
      start = performance.now();
      for (const rid of items.slice(0, 50)) await quilby.invoke('menu.set_text', {rid, text: 'Again'});
      report('renamed', {all, each: (performance.now() - start) / 50});
      await until('leave');
      location.href = '/next';
    })().catch(e => fail('large', e));
  )js"));
  // Its first call is answered once the old page's objects are gone.
  staging.page("/next", page("quilby.invoke('app.version').then(() => report('shown', location.pathname));"));
  app.start();
  auto window = app.wait_window();
  ASSERT_TRUE(window);
  LoopProbe probe(*window);

  EXPECT_EQ(expect_report("ready", 120s), 2000);
  const auto building = probe.longest();
  probe.reset();
  allow("rename");
  const json renamed = expect_report("renamed", 120s);
  const auto renaming = probe.longest();
  probe.reset();
  allow("leave");
  EXPECT_EQ(expect_report("shown", 120s), "/next");
  const auto leaving = probe.longest();
  std::cerr << "longest wait for the window: building " << building.count() << " ms, renaming "
            << renaming.count() << " ms, leaving " << leaving.count() << " ms; renaming " << renamed << "\n";
  EXPECT_GT(probe.answers(), 0);
  EXPECT_LT(building, 2000ms);
  EXPECT_LT(renaming, 2000ms);
  EXPECT_LT(leaving, 2000ms);
}

// A page's own bar replaces the built-in one while the page is there: its
// shortcut sends the page its event. Once the page has gone, the built-in
// bar and its shortcuts are back for the next page.
TEST_F(PageObjectsTest, APagesMenuBarShortcutFiresAndTheBuiltInBarReturnsAfterIt) {
  staging.page("/start", page(R"js(
    (async () => {
      const chosen = await listenQueue('menu-item-chosen');
      const exportItem = await quilby.invoke('menu.new',
          {kind: 'item', id: 'export', text: 'Export', accelerator: 'CmdOrCtrl+Shift+E'});
      const reports = await quilby.invoke('menu.new', {kind: 'submenu', text: 'Reports', items: [exportItem]});
      const bar = await quilby.invoke('menu.new', {items: [reports]});
      await quilby.invoke('menu.set_as_app_menu', {rid: bar});
      const builtIn = await quilby.invoke('menu.create_default');
      report('ready', {
        defaults: (await quilby.invoke('menu.items', {rid: builtIn})).map(e => e.text),
        cards: await quilby.invoke('menu.get', {rid: builtIn, id: 'go:/cards'}),
      });
      report('chosen', (await chosen.next()).payload);
      location.href = '/next';
    })().catch(e => fail('bar', e));
  )js"));
  for (const char* path : {"/next", "/cards"}) {
    staging.page(path, page("report('shown', location.pathname);"));
  }
  app.start();

  const json ready = expect_report("ready");
  ASSERT_TRUE(ready.is_object()) << ready;
  EXPECT_EQ(ready["defaults"], json({"Quilby Portal", "File", "Edit", "View", "Go", "Window"}));
  EXPECT_EQ(ready["cards"]["text"], "Cards");
  EXPECT_EQ(ready["cards"]["accelerator"], "CmdOrCtrl+2");

  app.key("ctrl+shift+e");
  EXPECT_EQ(expect_report("chosen")["id"], "export");
  EXPECT_EQ(expect_report("shown"), "/next");
  // The built-in Go shortcuts work again on the next page.
  app.key("ctrl+2");
  EXPECT_EQ(expect_report("shown"), "/cards");
}

// Another program of the session reads the page's bar from the bus
// (org.gtk.Menus.Start): a bar as large as a page may make (1 MiB of texts)
// is answered, the program stays, and an entry renamed in place shows in its
// own row, between its neighbours.
TEST_F(PageObjectsTest, ABarAsLargeAsAllowedIsReadFromTheBus) {
  staging.page("/start", page(R"js(
    (async () => {
      const item = (text, kind = 'item') => quilby.invoke('menu.new', kind === 'separator' ? {kind} : {kind, text});
      const rows = [];
      for (let i = 0; i < 10; i++) {
        rows.push(await item('Row ' + i));
        if (i === 3 || i === 6) rows.push(await item('', 'separator'));
      }
      const small = await quilby.invoke('menu.new', {kind: 'submenu', text: 'Rows', items: rows});
      const long = await Promise.all(Array.from({length: 250}, (_, i) => item(String(i).padEnd(4096, 'y'))));
      const large = await quilby.invoke('menu.new', {kind: 'submenu', text: 'Long', items: long});
      const bar = await quilby.invoke('menu.new', {items: [small, large]});
      await quilby.invoke('menu.set_as_app_menu', {rid: bar});
      // Items of 8 KiB until the page's budget is spent.
      let extra = 0, refusal;
      while (!(refusal = await call('menu.new', {kind: 'item', text: 'y'.repeat(4096), id: 'z'.repeat(4096)})).err) extra++;
      report('more', {extra, refusal});
      await quilby.invoke('menu.set_text', {rid: rows[6], text: 'Renamed'});  // Row 5, after a separator
      await quilby.invoke('app.version');  // a turn later: the change is in
      report('ready', true);
    })().catch(e => fail('bus', e));
  )js"));
  app.start();
  const json more = expect_report("more");
  EXPECT_LE(more["extra"], 3) << more;
  EXPECT_TRUE(more["refusal"].value("err", "").starts_with("The page's menus would hold more than 1 MiB")) << more;
  ASSERT_EQ(expect_report("ready"), true);
  const CommandResult read = run_command({"gdbus", "call", "--session", "--dest", "app.quilby.portal", "--object-path",
                                          "/app/quilby/portal/menus/menubar", "--method", "org.gtk.Menus.Start",
                                          "[0, 1, 2, 3, 4, 5]"});
  ASSERT_EQ(read.status, 0) << read.output.substr(0, 500);
  EXPECT_GT(read.output.size(), 1000000u);
  const std::string& text = read.output;
  const auto at = [&](const std::string& label) { return text.find("'" + label + "'"); };
  EXPECT_EQ(at("Row 5"), std::string::npos);
  for (const char* label : {"Row 4", "Renamed", "Row 6"}) EXPECT_NE(at(label), std::string::npos) << label;
  EXPECT_LT(at("Row 4"), at("Renamed"));
  EXPECT_LT(at("Renamed"), at("Row 6"));
  EXPECT_TRUE(app.running());
}

// Images made from PNG, ICO and JPEG bytes and from files; PNG and ICO give
// back exactly the pixels they were made from. Bad input gets clear errors.
TEST_F(PageObjectsTest, ImagesFromBytesAndFilesComeBackWithTheirPixels) {
  // image.from_path reads only in the app's own folders.
  const std::string icons = app.data_home() + "/app.quilby.portal/icons";
  std::filesystem::create_directories(icons);
  for (const char* name : {"32x32.png", "icon.ico"}) {
    std::filesystem::copy_file(std::string(QUILBY_SOURCE_DIR) + "/icons/" + name, icons + "/" + name);
  }
  staging.page("/start", page("const ICONS = " + json(icons).dump() + ";" + R"js(
    function bytesOf(dataUrl) { return Array.from(atob(dataUrl.split(',')[1]), c => c.charCodeAt(0)); }
    async function pixels(rid) { return Array.from(atob(await quilby.invoke('image.rgba', {rid})), c => c.charCodeAt(0)); }
    // A 32-bit icon file holding the pixels (rows bottom-up, BGRA, then the mask).
    function icoOf(w, h, rgba) {
      const xor = w * h * 4, and = Math.ceil(w / 32) * 4 * h, size = 40 + xor + and;
      const buf = new Uint8Array(22 + size), dv = new DataView(buf.buffer);
      dv.setUint16(2, 1, true); dv.setUint16(4, 1, true);
      buf[6] = w; buf[7] = h; dv.setUint16(10, 1, true); dv.setUint16(12, 32, true);
      dv.setUint32(14, size, true); dv.setUint32(18, 22, true);
      dv.setUint32(22, 40, true); dv.setInt32(26, w, true); dv.setInt32(30, h * 2, true);
      dv.setUint16(34, 1, true); dv.setUint16(36, 32, true); dv.setUint32(42, xor + and, true);
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        const s = ((h - 1 - y) * w + x) * 4, d = 62 + (y * w + x) * 4;
        buf[d] = rgba[s + 2]; buf[d + 1] = rgba[s + 1]; buf[d + 2] = rgba[s]; buf[d + 3] = rgba[s + 3];
      }
      return Array.from(buf);
    }
    // A PNG whose header claims 20000 x 20000 pixels, with a little data.
    function hugePng() {
      const crcTable = Array.from({length: 256}, (_, n) => {
        for (let k = 0; k < 8; k++) n = n & 1 ? 0xedb88320 ^ (n >>> 1) : n >>> 1;
        return n >>> 0;
      });
      const crc = bytes => bytes.reduce((c, b) => crcTable[(c ^ b) & 255] ^ (c >>> 8), 0xffffffff) ^ 0xffffffff;
      const be = n => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
      const chunk = (type, data) => {
        const body = [...Array.from(type, c => c.charCodeAt(0)), ...data];
        return [...be(data.length), ...body, ...be(crc(body) >>> 0)];
      };
      return [137, 80, 78, 71, 13, 10, 26, 10, ...chunk('IHDR', [...be(20000), ...be(20000), 8, 6, 0, 0, 0]),
              ...chunk('IDAT', [120, 156, 99, 0, 0, 0, 1, 0, 1]), ...chunk('IEND', [])];
    }
    (async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 3; canvas.height = 2;
      const ctx = canvas.getContext('2d');
      [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0], [0, 255, 255], [12, 34, 56]].forEach((c, i) => {
        ctx.fillStyle = `rgb(${c})`;
        ctx.fillRect(i % 3, Math.floor(i / 3), 1, 1);
      });
      const expected = Array.from(ctx.getImageData(0, 0, 3, 2).data);
      const png = canvas.toDataURL('image/png');
      const fromPng = await quilby.invoke('image.from_bytes', {bytes: png});
      const fromArray = await quilby.invoke('image.from_bytes', {bytes: bytesOf(png)});
      const fromIco = await quilby.invoke('image.from_bytes', {bytes: icoOf(3, 2, expected)});
      const fromJpeg = await quilby.invoke('image.from_bytes', {bytes: canvas.toDataURL('image/jpeg')});
      const fromPixels = await quilby.invoke('image.new', {width: 3, height: 2, rgba: expected});
      const pngFile = await quilby.invoke('image.from_path', {path: ICONS + '/32x32.png'});
      const icoFile = await quilby.invoke('image.from_path', {path: ICONS + '/icon.ico'});
      report('images', {
        expected,
        png: await pixels(fromPng), array: await pixels(fromArray), ico: await pixels(fromIco),
        pixels: await pixels(fromPixels),
        sizes: await Promise.all([fromPng, fromJpeg, pngFile, icoFile].map(rid => quilby.invoke('image.size', {rid}))),
        notImage: await call('image.from_bytes', {bytes: btoa('Coffee 4.20, not a picture')}),
        huge: await call('image.from_bytes', {bytes: hugePng()}),
        missing: await call('image.from_path', {path: ICONS + '/receipt.png'}),
        directory: await call('image.from_path', {path: ICONS}),
        closed: await call('resource.close', {rid: fromPng}),
        afterClose: await call('image.size', {rid: fromPng}),
      });
    })().catch(e => fail('images', e));
  )js"));
  app.start();

  json images = expect_report("images");
  ASSERT_TRUE(images.is_object()) << images;
  EXPECT_EQ(images["expected"].size(), 24u);
  EXPECT_EQ(images["png"], images["expected"]);
  EXPECT_EQ(images["array"], images["expected"]);
  EXPECT_EQ(images["ico"], images["expected"]);
  EXPECT_EQ(images["pixels"], images["expected"]);
  const json w3h2 = {{"width", 3}, {"height", 2}};
  EXPECT_EQ(images["sizes"], json({w3h2, w3h2, {{"width", 32}, {"height", 32}}, {{"width", 128}, {"height", 128}}}));
  EXPECT_EQ(images["notImage"], json({{"err", "The bytes are not a PNG, JPEG, GIF, BMP or ICO image"}}));
  EXPECT_EQ(images["huge"],
            json({{"err", "The image is too large: images are at most 4096 pixels on each side (this one is "
                          "20000 x 20000)"}}));
  EXPECT_EQ(images["missing"], json({{"err", "No file at " + json(icons + "/receipt.png").dump()}}));
  EXPECT_EQ(images["directory"], json({{"err", "The path " + json(icons).dump() + " is not a file"}}));
  EXPECT_EQ(images["closed"], json({{"ok", nullptr}}));
  EXPECT_TRUE(images["afterClose"]["err"].get<std::string>().starts_with("No image with the id")) << images["afterClose"];
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quilby::e2e
