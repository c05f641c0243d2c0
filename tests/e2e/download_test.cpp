// Downloads started by a portal page, as a user sees them afterwards in their
// folders: every download saved, no existing file touched, nothing left over
// from a download that failed, and a notice that says where the file went.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace quilby::e2e {
namespace {

constexpr std::uint16_t kPortalPort = 47801;
constexpr std::string_view kNoticePrefix = "quilby-e2e download notice: ";

// The page starts the downloads the test asks for (polling /command), each
// by clicking a link, the way a portal page does.
constexpr char kPage[] = R"(<!doctype html><html><head><meta charset=utf-8>
<script src=/harness.js></script></head><body><h1>Statements</h1><script>
sessionStorage.loads = Number(sessionStorage.loads || 0) + 1;
let done = 0;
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
      } else {
        const link = document.createElement('a');
        link.href = command.href;
        if (command.download !== undefined) link.download = command.download;
        document.body.appendChild(link);
        link.click();
        link.remove();
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
addEventListener('load', () => { report('ready', location.pathname); poll(); });
</script></body></html>)";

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

// Every entry of a folder, hidden ones included; a folder shows as "<dir>".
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

  // Clicks a link to `href` in the page and waits for the notice that ends
  // the download; returns its text.
  std::string download(const std::string& href, std::optional<std::string> name = std::nullopt) {
    nlohmann::json command{{"href", href}};
    if (name) command["download"] = *name;
    send(command);
    const std::size_t wanted = ++m_notices_seen;
    std::vector<std::string> seen;
    wait_until([&] { return (seen = notices()).size() >= wanted; }, 20s);
    return seen.size() >= wanted ? seen[wanted - 1] : "(no notice) " + app.stderr_text();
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

  TestServer portal{kPortalPort};
  App app;
  std::string m_home;
  std::atomic<int> m_statements = 0;

private:
  std::mutex m_mutex;
  std::vector<nlohmann::json> m_commands;
  std::size_t m_notices_seen = 0;
};

TEST_F(DownloadTest, SameNameTwiceBesideTheUsersOwnFile) {
  const std::string folder = m_home + "/Downloads";
  mkdir(folder.c_str(), 0755);
  configure_downloads_folder(folder);
  write_file(folder + "/statement.csv", "the user's own statement\n");
  start();

  EXPECT_EQ(download("/files/statement"), "Saved \u201cstatement (1).csv\u201d in " + folder);
  EXPECT_EQ(download("/files/statement"), "Saved \u201cstatement (2).csv\u201d in " + folder);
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
  EXPECT_EQ(download("/files/statement"), "Saved \u201cstatement.csv\u201d in " + folder);
  EXPECT_EQ(download("/files/receipt"), "Saved \u201creceipt.pdf\u201d in " + folder);
  EXPECT_EQ(download("/files/statement"), "Saved \u201cstatement (1).csv\u201d in " + folder);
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
    EXPECT_EQ(download(c.path, name), "Saved \u201c" + c.saved_as + "\u201d in " + folder) << c.path;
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
  EXPECT_TRUE(notice.ends_with("Nothing was saved.")) << notice;
  EXPECT_EQ(files_in(folder), (Files{{"statement.csv", "the user's own statement\n"}}));

  EXPECT_EQ(download("/files/statement"), "Saved \u201cstatement (1).csv\u201d in " + folder);
  const Files expected = {{"statement.csv", "the user's own statement\n"},
                          {"statement (1).csv", statement(1)}};
  EXPECT_EQ(files_in(folder), expected);
  expect_page_stayed();
}

}  // namespace
}  // namespace quilby::e2e
