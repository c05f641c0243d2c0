// Downloads started by a portal page, as a user sees them afterwards in their
// folders: every download saved, no existing file touched, nothing left over
// from a download that failed, and a notice that says where the file went.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace quilby::e2e {
namespace {

constexpr std::uint16_t kPortalPort = 47801;
constexpr std::string_view kNoticePrefix = "quilby-e2e download notice: ";

// The page starts the downloads the test asks for (polling /command), each
// by clicking a link, the way a portal page does: on its own, or when the
// user presses the button it shows for the command (a real key press).
constexpr char kPage[] = R"(<!doctype html><html><head><meta charset=utf-8>
<script src=/harness.js></script></head><body><h1>Statements</h1><script>
sessionStorage.loads = Number(sessionStorage.loads || 0) + 1;
let done = 0;
// One link after the other, a moment apart (links clicked in one go replace
// each other's navigation).
function clickLinks(command) {
  command.hrefs.forEach((href, i) => setTimeout(() => {
    const link = document.createElement('a');
    link.href = href;
    if (command.download !== undefined) link.download = command.download;
    document.body.appendChild(link);
    link.click();
    link.remove();
  }, i * 50));
}
async function poll() {
  for (;;) {
    // A link that starts a download stops the document's loads, this fetch
    // among them: then the same command is asked for again.
    const command = await fetch('/command?done=' + done)
        .then((r) => r.status === 200 ? r.json() : null, () => null);
    if (command) {
      ++done;
      if (command.probe) {
        report('probe', {path: location.pathname, loads: Number(sessionStorage.loads)});
      } else if (command.user) {
        const button = document.createElement('button');
        button.textContent = 'Download';
        button.addEventListener('click', () => { button.remove(); clickLinks(command); });
        document.body.appendChild(button);
        button.focus();
        report('armed', done);
      } else {
        clickLinks(command);
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
addEventListener('load', () => { report('ready', location.pathname); poll(); });
</script></body></html>)";

// The notice the window shows, as the test hook reads it from the window's
// widgets: its text, then its buttons in brackets.
std::string saved(const std::string& name, const std::string& folder) {
  return "Saved \u201c" + name + "\u201d in " + folder + " [Open folder] [Close]";
}
constexpr std::string_view kNothingSaved = "Nothing was saved. [Close]";

// The files of a folder by name. Printed with long contents shortened.
struct Files : std::map<std::string, std::string> {
  using map::map;
  friend void PrintTo(const Files& files, std::ostream* out) {
    *out << "{";
    for (const auto& [name, content] : files) {
      *out << "\n  " << ::testing::PrintToString(name) << ": ";
      if (content.size() > 100) {
        *out << content.size() << " bytes";
      } else {
        *out << ::testing::PrintToString(content);
      }
    }
    *out << "\n}";
  }
};

// Every entry of a folder, hidden ones included; a folder shows as "<dir>",
// a link as "-> target".
Files files_in(const std::string& folder) {
  Files files;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat info {};
    lstat(path.c_str(), &info);
    if (S_ISDIR(info.st_mode)) {
      files[name] = "<dir>";
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      char target[4096] = {};
      readlink(path.c_str(), target, sizeof target - 1);
      files[name] = "-> " + std::string(target);
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    files[name] = content.str();
  }
  closedir(dir);
  return files;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A statement as the portal serves it; bytes outside ASCII and a NUL check
// that the file is saved byte for byte.
std::string statement(int n) {
  return "date,amount,memo\n2024-03-0" + std::to_string(n) + ",12.50,caf\xc3\xa9\n" +
         std::string("\0\xff\xfe end\n", 8);
}

HttpResponse attachment(std::string body, std::string disposition) {
  return HttpResponse{200, "text/csv", std::move(body), {{"Content-Disposition", std::move(disposition)}}};
}

class DownloadTest : public ::testing::Test {
protected:
  DownloadTest() {
    m_home = app.root() + "/home";
    mkdir(m_home.c_str(), 0700);
    app.set_env("HOME", m_home);
    portal.page("/", kPage);
    // The page asks for the command after the ones it has carried out.
    portal.route("/command", [this](const HttpRequest& request) {
      std::lock_guard lock(m_mutex);
      const std::size_t done = std::stoul(request.query.substr(request.query.find('=') + 1));
      if (done >= m_commands.size()) return HttpResponse{204, "text/plain", "", {}};
      return HttpResponse{200, "application/json", m_commands[done].dump(), {}};
    });
    portal.route("/files/statement", [this](const HttpRequest&) {
      return attachment(statement(++m_statements), R"(attachment; filename="statement.csv")");
    });
  }

  // The user's downloads folder, as the desktop's folder settings name it.
  void configure_downloads_folder(const std::string& folder) {
    write_file(app.config_home() + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + folder + "\"\n");
  }

  void start() {
    app.start();
    ASSERT_TRUE(portal.wait_report("ready")) << app.stderr_text();
  }

  void send(nlohmann::json command) {
    std::lock_guard lock(m_mutex);
    m_commands.push_back(std::move(command));
  }

  // The user presses the button the page shows for a command: a key press,
  // as a user makes it.
  void press(nlohmann::json command) {
    command["user"] = true;
    send(command);
    ASSERT_TRUE(portal.wait_report("armed", 10s)) << app.stderr_text();
    app.key("Return");
  }

  // The user asks for a download of `href` in the page and it ends: returns
  // the notice that ends it.
  std::string download(const std::string& href, std::optional<std::string> name = std::nullopt) {
    nlohmann::json command{{"hrefs", {href}}};
    if (name) command["download"] = *name;
    const std::size_t wanted = notices().size() + 1;
    press(command);
    std::vector<std::string> seen;
    wait_until([&] { return (seen = notices()).size() >= wanted; }, 20s);
    return seen.size() >= wanted ? seen[wanted - 1] : "(no notice) " + app.stderr_text();
  }

  // Waits until a notice with this text has been shown.
  bool wait_notice(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return wait_until([&] {
      const auto seen = notices();
      return std::find(seen.begin(), seen.end(), text) != seen.end();
    }, timeout);
  }

  std::vector<std::string> notices() {
    std::vector<std::string> found;
    std::istringstream lines(app.stderr_text());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with(kNoticePrefix)) found.push_back(line.substr(kNoticePrefix.size()));
    }
    return found;
  }

  // A folder made for the downloads, as the user's downloads folder.
  std::string downloads_here() {
    const std::string folder = m_home + "/Downloads";
    mkdir(folder.c_str(), 0755);
    configure_downloads_folder(folder);
    return folder;
  }

  // A download the server keeps running for a second, then breaks off.
  // With `release`, each transfer breaks off once it is ready (a minute at
  // most), else after four seconds.
  void serve_slow(const std::string& path, std::shared_future<void> release = {}) {
    portal.route(path, [release](const HttpRequest&) {
      HttpResponse response =
          attachment(std::string(256 * 1024, 'x'), R"(attachment; filename="slow.csv")");
      response.break_after = 64 * 1024;
      response.break_delay = release.valid() ? std::chrono::seconds(60) : std::chrono::seconds(4);
      response.break_when = release;
      return response;
    });
  }

  // The page that started the downloads is still the one first loaded, and
  // no other window opened.
  void expect_page_stayed() {
    send({{"probe", true}});
    auto probe = portal.wait_report("probe", 5s);
    ASSERT_TRUE(probe) << "the page is gone";
    EXPECT_EQ((*probe)["path"], "/");
    EXPECT_EQ((*probe)["loads"], 1);
    auto windows = run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid())});
    EXPECT_EQ(std::count(windows.output.begin(), windows.output.end(), '\n'), 0) << windows.output;
  }

private:
  // Declared before the server: its thread reads them until it stops.
  std::mutex m_mutex;
  std::vector<nlohmann::json> m_commands;

protected:
  std::atomic<int> m_statements = 0;
  TestServer portal{kPortalPort};
  App app;
  std::string m_home;
};

TEST_F(DownloadTest, SameNameTwiceBesideTheUsersOwnFile) {
  const std::string folder = m_home + "/Downloads";
  mkdir(folder.c_str(), 0755);
  configure_downloads_folder(folder);
  write_file(folder + "/statement.csv", "the user's own statement\n");
  start();

  EXPECT_EQ(download("/files/statement"), saved("statement (1).csv", folder));
  EXPECT_EQ(download("/files/statement"), saved("statement (2).csv", folder));
  const Files expected = {{"statement.csv", "the user's own statement\n"},
                          {"statement (1).csv", statement(1)},
                          {"statement (2).csv", statement(2)}};
  EXPECT_EQ(files_in(folder), expected);
  expect_page_stayed();
}

// Without a configured downloads folder, downloads go to ~/Downloads (made
// for them), never loose into the home folder, whose files stay as they were.
TEST_F(DownloadTest, UnconfiguredFolderIsDownloadsInTheHomeFolder) {
  write_file(m_home + "/statement.csv", "the user's statement\n");
  write_file(m_home + "/receipt.pdf", "%PDF the user's receipt\n");
  portal.route("/files/receipt", [](const HttpRequest&) {
    return attachment("%PDF a receipt from the portal\n", R"(attachment; filename="receipt.pdf")");
  });
  start();

  const std::string folder = m_home + "/Downloads";
  EXPECT_EQ(download("/files/statement"), saved("statement.csv", folder));
  EXPECT_EQ(download("/files/receipt"), saved("receipt.pdf", folder));
  EXPECT_EQ(download("/files/statement"), saved("statement (1).csv", folder));
  const Files expected = {{"statement.csv", statement(1)},
                          {"receipt.pdf", "%PDF a receipt from the portal\n"},
                          {"statement (1).csv", statement(2)}};
  EXPECT_EQ(files_in(folder), expected);
  Files home = files_in(m_home);
  EXPECT_EQ(home["statement.csv"], "the user's statement\n");
  EXPECT_EQ(home["receipt.pdf"], "%PDF the user's receipt\n");
  EXPECT_EQ(home["Downloads"], "<dir>");
}

// Names from the server or the page that would escape the folder, hide the
// file or break a line are made safe; nothing outside the folder changes.
TEST_F(DownloadTest, HostileSuggestedNamesAreMadeSafe) {
  const std::string folder = m_home + "/portal/Downloads";
  mkdir((m_home + "/portal").c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  configure_downloads_folder(folder);
  write_file(m_home + "/.bashrc", "the user's shell settings\n");
  write_file(m_home + "/.profile", "the user's profile\n");

  // What the server or the page suggests, and the name the file gets. The
  // engine already drops some of what is unsafe (and starts no download at
  // all for an <a download> name with a line break); the shell takes care of
  // the rest, whatever the engine passes on.
  struct Case {
    std::string path;
    std::string disposition;  // from the server; empty: <a download> names it
    std::string page_name;
    std::string saved_as;
  };
  const std::vector<Case> cases = {
      {"/files/escape", R"(attachment; filename="../../.bashrc")", "", "bashrc.csv"},
      {"/files/dotdot", R"(attachment; filename="..")", "", "download"},
      {"/files/newline", "attachment; filename*=UTF-8''bad%0Aname.csv", "", "bad_name.csv"},
      {"/files/nul", "attachment; filename*=UTF-8''state%00ment.csv", "", "nul.csv"},
      {"/files/hidden", R"(attachment; filename=".hidden.csv")", "", "hidden.csv"},
      {"/files/page-escape", "", "../../.profile", "profile"},
  };
  for (const auto& c : cases) {
    portal.route(c.path, [c](const HttpRequest&) {
      if (c.disposition.empty()) {
        return HttpResponse{200, "application/octet-stream", "served by " + c.path + "\n", {}};
      }
      return attachment("served by " + c.path + "\n", c.disposition);
    });
  }
  start();

  Files expected;
  for (const auto& c : cases) {
    const auto name = c.page_name.empty() ? std::nullopt : std::optional(c.page_name);
    EXPECT_EQ(download(c.path, name), saved(c.saved_as, folder)) << c.path;
    expected[c.saved_as] = "served by " + c.path + "\n";
    expect_page_stayed();
  }
  EXPECT_EQ(files_in(folder), expected);

  // Nothing outside the folder changed.
  const Files home = files_in(m_home);
  const Files expected_home = {{".bashrc", "the user's shell settings\n"},
                               {".profile", "the user's profile\n"},
                               {"portal", "<dir>"}};
  EXPECT_EQ(home, expected_home);
  EXPECT_EQ(files_in(m_home + "/portal"), (Files{{"Downloads", "<dir>"}}));
}

// The server breaks the connection off midway: no partial file, no leftover,
// the user's file of that name untouched; the next download works.
TEST_F(DownloadTest, ABrokenOffDownloadLeavesNothingBehind) {
  const std::string folder = m_home + "/Downloads";
  mkdir(folder.c_str(), 0755);
  configure_downloads_folder(folder);
  write_file(folder + "/statement.csv", "the user's own statement\n");
  portal.route("/files/broken", [](const HttpRequest&) {
    HttpResponse response =
        attachment(std::string(256 * 1024, 'x'), R"(attachment; filename="statement.csv")");
    response.break_after = 64 * 1024;
    return response;
  });
  start();

  const std::string notice = download("/files/broken");
  EXPECT_TRUE(notice.starts_with("Could not download \u201cstatement.csv\u201d: ")) << notice;
  EXPECT_TRUE(notice.ends_with(kNothingSaved)) << notice;
  EXPECT_EQ(files_in(folder), (Files{{"statement.csv", "the user's own statement\n"}}));

  EXPECT_EQ(download("/files/statement"), saved("statement (1).csv", folder));
  const Files expected = {{"statement.csv", "the user's own statement\n"},
                          {"statement (1).csv", statement(1)}};
  EXPECT_EQ(files_in(folder), expected);
  expect_page_stayed();
}

// A page that clicks download links from script, without the user: the first
// download goes through, the others are refused with a notice; what the user
// asks for still downloads, and the user's asking gives the page no more.
TEST_F(DownloadTest, APageDownloadsOnItsOwnOnceAndThenOnlyWhenTheUserAsks) {
  const std::string folder = downloads_here();
  portal.route("/files/auto", [](const HttpRequest& request) {
    return attachment("automatic " + request.query + "\n", R"(attachment; filename="auto.csv")");
  });
  start();

  nlohmann::json flood{{"hrefs", nlohmann::json::array()}, {"download", ""}};
  for (int i = 0; i < 20; ++i) flood["hrefs"].push_back("/files/auto?n=" + std::to_string(i));
  send(flood);
  EXPECT_TRUE(wait_notice(saved("auto.csv", folder))) << ::testing::PrintToString(notices());
  // Links clicked in quick succession can replace each other before they
  // become downloads: many of the 19 others are seen, and refused.
  const std::regex blocked_unasked(
      "Blocked ([0-9]+) downloads the page started on its own\\. Nothing was saved\\. \\[Close\\]");
  const auto most_blocked = [&] {
    int most = 0;
    for (const std::string& notice : notices()) {
      std::smatch match;
      if (std::regex_match(notice, match, blocked_unasked)) most = std::max(most, std::stoi(match[1]));
    }
    return most;
  };
  EXPECT_TRUE(wait_until([&] { return most_blocked() >= 10; }, 20s))
      << ::testing::PrintToString(notices());
  // The last of the links are through when no notice has come for a while.
  for (std::size_t count = 0; count != notices().size();) {
    count = notices().size();
    std::this_thread::sleep_for(700ms);
  }
  const Files after_flood = files_in(folder);
  ASSERT_EQ(after_flood.size(), 1u) << ::testing::PrintToString(after_flood);
  EXPECT_TRUE(after_flood.begin()->second.starts_with("automatic n=")) << after_flood.begin()->second;

  EXPECT_EQ(download("/files/statement"), saved("statement.csv", folder));

  // The page tries again on its own after the user's download.
  send({{"hrefs", {"/files/auto?n=again1", "/files/auto?n=again2"}}, {"download", ""}});
  EXPECT_TRUE(wait_notice("Blocked 2 downloads the page started on its own. " +
                          std::string(kNothingSaved)))
      << ::testing::PrintToString(notices());
  Files expected = after_flood;
  expected["statement.csv"] = statement(1);
  EXPECT_EQ(files_in(folder), expected);
  expect_page_stayed();
}

// The user asks for six downloads: four run, two are refused; once they have
// ended, the page may download again.
TEST_F(DownloadTest, APageRunsAtMostFourDownloadsAtOnce) {
  const std::string folder = downloads_here();
  // The transfers run until the test lets them break off, however slow the
  // build: all six begin while the first four still run.
  std::promise<void> release;
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { (*this)(); }
  } release_transfers{release};
  serve_slow("/files/slow", release.get_future().share());
  start();

  const auto failed = [&] {
    const auto seen = notices();
    return std::count_if(seen.begin(), seen.end(), [](const std::string& notice) {
      return notice.starts_with("Could not download \u201cslow.csv\u201d");
    });
  };
  // One link a press, each once the one before has begun: a link clicked
  // before the one before it has become a download takes its place.
  for (int i = 0; i < 4; ++i) {
    press({{"hrefs", {"/files/slow?n=" + std::to_string(i)}}, {"download", ""}});
    ASSERT_TRUE(wait_until([&] { return portal.hits("/files/slow") > i; }, 20s))
        << "download " << i << " did not begin; " << ::testing::PrintToString(notices());
  }
  press({{"hrefs", {"/files/slow?n=4"}}, {"download", ""}});
  EXPECT_TRUE(wait_notice("Blocked a download while 4 of the page's downloads were in progress. " +
                          std::string(kNothingSaved)))
      << ::testing::PrintToString(notices());
  press({{"hrefs", {"/files/slow?n=5"}}, {"download", ""}});
  EXPECT_TRUE(wait_notice("Blocked 2 downloads while 4 of the page's downloads were in progress. " +
                          std::string(kNothingSaved)))
      << ::testing::PrintToString(notices());
  EXPECT_EQ(failed(), 0) << ::testing::PrintToString(notices());
  release_transfers();
  EXPECT_TRUE(wait_until([&] { return failed() >= 4; }, 20s)) << ::testing::PrintToString(notices());
  EXPECT_EQ(failed(), 4) << ::testing::PrintToString(notices());
  EXPECT_EQ(files_in(folder), Files{});

  EXPECT_EQ(download("/files/statement"), saved("statement.csv", folder));
  EXPECT_EQ(files_in(folder), (Files{{"statement.csv", statement(1)}}));
}

// While a download runs, someone replaces its private folder with a link to
// a folder of the user's documents; the download then fails. Its clean-up
// removes only what the download wrote, in the folder it wrote it in.
TEST_F(DownloadTest, TheCleanUpDoesNotFollowALinkSwappedInForItsFolder) {
  const std::string folder = downloads_here();
  const std::string documents = m_home + "/Documents";
  mkdir(documents.c_str(), 0700);
  write_file(documents + "/thesis.odt", "years of work\n");
  write_file(documents + "/statement.csv", "the user's statement\n");
  const Files documents_before = files_in(documents);
  serve_slow("/files/slow");
  start();

  nlohmann::json command{{"hrefs", {"/files/slow"}}};
  press(command);
  // The download is under way: its file is being written.
  std::string temp_folder;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& [name, content] : files_in(folder)) {
      if (name.starts_with(".quilby-download-") && !files_in(folder + "/" + name).empty()) {
        temp_folder = name;
      }
    }
    return !temp_folder.empty();
  }, 10s)) << app.stderr_text();
  ASSERT_EQ(rename((folder + "/" + temp_folder).c_str(), (m_home + "/moved").c_str()), 0);
  ASSERT_EQ(symlink(documents.c_str(), (folder + "/" + temp_folder).c_str()), 0);

  ASSERT_TRUE(wait_until([&] { return !notices().empty(); }, 20s)) << app.stderr_text();
  EXPECT_TRUE(notices().back().starts_with("Could not download \u201cslow.csv\u201d"))
      << notices().back();
  EXPECT_EQ(files_in(documents), documents_before);
  EXPECT_EQ(files_in(folder), (Files{{temp_folder, "-> " + documents}})) << "the link stays where it was put";
  EXPECT_EQ(files_in(m_home + "/moved"), Files{}) << "the download's own folder was emptied";
}

// Quitting while a download runs leaves no private folder behind; the folders
// a crashed run left are swept at the next start, and nothing else.
TEST_F(DownloadTest, QuittingMidDownloadLeavesNothingAndStaleFoldersAreSwept) {
  const std::string folder = downloads_here();
  write_file(folder + "/statement.csv", "the user's own statement\n");
  serve_slow("/files/slow");
  start();

  press({{"hrefs", {"/files/slow"}}});
  const auto temp_folders = [&] {
    std::size_t count = 0;
    for (const auto& [name, content] : files_in(folder)) count += name.starts_with(".quilby-download-");
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return temp_folders() > 0; }, 10s)) << app.stderr_text();
  ASSERT_TRUE(app.stop());
  EXPECT_EQ(files_in(folder), (Files{{"statement.csv", "the user's own statement\n"}}));

  // What a run killed midway leaves, and look-alikes that are not ours.
  const std::string documents = m_home + "/Documents";
  mkdir(documents.c_str(), 0700);
  write_file(documents + "/thesis.odt", "years of work\n");
  mkdir((folder + "/.quilby-download-k1LLed").c_str(), 0700);
  write_file(folder + "/.quilby-download-k1LLed/receipt.pdf", "half a receipt");
  mkdir((folder + "/.quilby-download-emptY0").c_str(), 0700);
  symlink(documents.c_str(), (folder + "/.quilby-download-l1nked").c_str());
  mkdir((folder + "/.quilby-download-Public").c_str(), 0755);
  write_file(folder + "/.quilby-download-Public/notes.txt", "shared notes\n");
  app.start();
  ASSERT_TRUE(portal.wait_report("ready")) << app.stderr_text();

  const Files expected = {{"statement.csv", "the user's own statement\n"},
                          {".quilby-download-l1nked", "-> " + documents},
                          {".quilby-download-Public", "<dir>"}};
  Files now;
  EXPECT_TRUE(wait_until([&] { return (now = files_in(folder)) == expected; }, 10s))
      << ::testing::PrintToString(now);
  EXPECT_EQ(files_in(documents), (Files{{"thesis.odt", "years of work\n"}}));
  EXPECT_EQ(files_in(folder + "/.quilby-download-Public"), (Files{{"notes.txt", "shared notes\n"}}));
}

}  // namespace
}  // namespace quilby::e2e
