// The names downloads get, and moving a finished download into its folder
// without touching the files already there.

#include "shell/download_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quilby::shell {
namespace {

using namespace std::string_literals;

struct NameCase {
  std::string suggested;
  std::string expected;
};

TEST(DownloadsFolder, TheConfiguredFolderOrDownloadsInTheHomeFolder) {
  const std::vector<std::tuple<std::optional<std::string_view>, std::string_view, std::string>>
      cases = {
          {"/home/ann/Downloads", "/home/ann", "/home/ann/Downloads"},
          {"/home/ann/Téléchargements/", "/home/ann", "/home/ann/Téléchargements"},
          {"/data/incoming", "/home/ann", "/data/incoming"},
          // Not configured, or configured as the home folder (switched off).
          {std::nullopt, "/home/ann", "/home/ann/Downloads"},
          {"/home/ann", "/home/ann", "/home/ann/Downloads"},
          {"/home/ann/", "/home/ann//", "/home/ann/Downloads"},
          {"", "/home/ann", "/home/ann/Downloads"},
          {"relative/dir", "/home/ann", "/home/ann/Downloads"},
          {"/", "/root", "/root/Downloads"},
          {std::nullopt, "/", "/Downloads"},
      };
  for (const auto& [configured, home, expected] : cases) {
    EXPECT_EQ(downloads_folder(configured, home), expected)
        << (configured ? std::string(*configured) : "(none)") << " in " << home;
  }
}

TEST(SafeDownloadName, MakesSuggestedNamesSafe) {
  const std::vector<NameCase> cases = {
      {"statement.csv", "statement.csv"},
      {"Kontoauszug März 2024.pdf", "Kontoauszug März 2024.pdf"},
      // Path separators never reach the file system as such.
      {"../../.bashrc", "_.._.bashrc"},
      {"/etc/passwd", "_etc_passwd"},
      {"..\\..\\boot.ini", "_.._boot.ini"},
      // No hidden files, no "." or "..".
      {".bashrc", "bashrc"},
      {"..", "download"},
      {".", "download"},
      {" . .profile", "profile"},
      // Control characters, NUL and newline included.
      {"a\nb.csv", "a_b.csv"},
      {"a\0b.csv"s, "a_b.csv"},
      {"report\r\n.pdf", "report__.pdf"},
      {"tab\there.txt", "tab here.txt"},
      {"del\x7f.txt", "del_.txt"},
      {"c1\xc2\x85.txt", "c1_.txt"},
      // A right-to-left override that would show "invoice_fdp.exe" as "invoice_exe.pdf".
      {"invoice_\xe2\x80\xae" "fdp.exe", "invoice__fdp.exe"},
      // Invalid UTF-8, overlong forms and surrogates.
      {"bad\xff\xfe.csv", "bad__.csv"},
      {"over\xc0\xaf.csv", "over__.csv"},
      {"sur\xed\xa0\x80.csv", "sur___.csv"},
      {"cut\xe2\x82", "cut__"},
      // Surrounding spaces; an empty name gets the default.
      {"  spaced.csv  ", "spaced.csv"},
      {"", "download"},
      {"   ", "download"},
      {"\n", "_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_download_name(c.suggested), c.expected) << "suggested: " << c.suggested;
  }
}

TEST(SafeDownloadName, ShortensLongNamesKeepingTheExtension) {
  const std::string long_stem(300, 'x');
  EXPECT_EQ(safe_download_name(long_stem + ".csv"),
            std::string(MAX_DOWNLOAD_NAME_BYTES - 4, 'x') + ".csv");
  EXPECT_EQ(safe_download_name(long_stem + ".tar.gz"),
            std::string(MAX_DOWNLOAD_NAME_BYTES - 7, 'x') + ".tar.gz");
  EXPECT_EQ(safe_download_name(long_stem), std::string(MAX_DOWNLOAD_NAME_BYTES, 'x'));
  // What follows the last dot is no extension when it is long or has spaces.
  const std::string no_extension = long_stem + ". and more words";
  EXPECT_EQ(safe_download_name(no_extension), no_extension.substr(0, MAX_DOWNLOAD_NAME_BYTES));

  // Never cut inside a character: 100 three-byte signs, cut to 65 of them.
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\u20ac";
  const std::string shortened = safe_download_name(euros + ".pdf");
  EXPECT_EQ(shortened, euros.substr(0, 195) + ".pdf");
}

TEST(NumberedDownloadName, NumbersBeforeTheExtension) {
  const std::vector<std::tuple<std::string, unsigned, std::string>> cases = {
      {"statement.csv", 0, "statement.csv"},
      {"statement.csv", 1, "statement (1).csv"},
      {"statement.csv", 12, "statement (12).csv"},
      {"README", 2, "README (2)"},
      {"backup.tar.gz", 1, "backup (1).tar.gz"},
      {"my.report.v2.pdf", 1, "my.report.v2 (1).pdf"},
      {"notes. final draft", 1, "notes. final draft (1)"},
  };
  for (const auto& [name, n, expected] : cases) {
    EXPECT_EQ(numbered_download_name(name, n), expected) << name << " #" << n;
  }
}

// A scratch folder with files of known content: the downloads folder, and
// beside it the folder the finished downloads are written in.
class PlaceDownloadTest : public testing::Test {
protected:
  PlaceDownloadTest() {
    char pattern[] = "/tmp/quilby-place-XXXXXX";
    m_root = mkdtemp(pattern);
    m_folder = m_root + "/Downloads";
    mkdir(m_folder.c_str(), 0700);
    mkdir((m_root + "/temp").c_str(), 0700);
    m_dir_fd = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    m_temp_fd = open((m_root + "/temp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~PlaceDownloadTest() override {
    close(m_dir_fd);
    close(m_temp_fd);
    std::system(("chmod -R u+rwx '" + m_root + "'; rm -rf '" + m_root + "'").c_str());
  }

  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // A finished download in the temporary folder; returns its name there.
  std::string in_temp(const std::string& content) {
    const std::string name = "part-" + std::to_string(m_in_temp++);
    write(m_root + "/temp/" + name, content);
    return name;
  }
  bool in_temp_exists(const std::string& name) {
    return access((m_root + "/temp/" + name).c_str(), F_OK) == 0;
  }
  // Every entry of a folder: a file by content, a folder as "<dir>", a link
  // as "-> target".
  static std::map<std::string, std::string> entries(const std::string& folder) {
    std::map<std::string, std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return files;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      struct stat info {};
      lstat(path.c_str(), &info);
      if (S_ISLNK(info.st_mode)) {
        char target[4096] = {};
        readlink(path.c_str(), target, sizeof target - 1);
        files[name] = "-> " + std::string(target);
      } else if (S_ISDIR(info.st_mode)) {
        files[name] = "<dir>";
      } else {
        files[name] = read(path);
      }
    }
    closedir(dir);
    return files;
  }
  std::map<std::string, std::string> folder() { return entries(m_folder); }

  Result<std::string> place(const std::string& temp_name, std::string_view name,
                            const PlacementCalls& calls = system_placement_calls()) {
    return place_download(m_temp_fd, temp_name, m_dir_fd, name, calls);
  }

  std::string m_root;
  std::string m_folder;
  int m_dir_fd = -1;
  int m_temp_fd = -1;
  int m_in_temp = 0;
};

// The ways a file is put in place: renamed where the file system can refuse
// to replace, else hard-linked, else copied into a file created for it. The
// replacements count their calls and fail the way such file systems do.
struct Fallback {
  const char* name;
  PlacementCalls calls;
  int renames = 0;  // expected calls of the real rename
  int links = 0;    // expected calls of the real link
};

std::atomic<int> g_renames = 0;
std::atomic<int> g_links = 0;

int counted_rename(int from_dir, const char* from, int to_dir, const char* to) {
  ++g_renames;
  return system_placement_calls().rename_noreplace(from_dir, from, to_dir, to);
}
int counted_link(int from_dir, const char* from, int to_dir, const char* to) {
  ++g_links;
  return system_placement_calls().link(from_dir, from, to_dir, to);
}
int rename_einval(int, const char*, int, const char*) { errno = EINVAL; return -1; }
int rename_enosys(int, const char*, int, const char*) { errno = ENOSYS; return -1; }
int link_eperm(int, const char*, int, const char*) { errno = EPERM; return -1; }
int link_exdev(int, const char*, int, const char*) { errno = EXDEV; return -1; }

const std::vector<Fallback>& fallbacks() {
  static const std::vector<Fallback> cases = {
      {"rename", {counted_rename, counted_link}, 1, 0},
      {"link after EINVAL", {rename_einval, counted_link}, 0, 1},
      {"link after ENOSYS", {rename_enosys, counted_link}, 0, 1},
      {"copy after EPERM", {rename_einval, link_eperm}, 0, 0},
      {"copy after EXDEV", {rename_enosys, link_exdev}, 0, 0},
  };
  return cases;
}

TEST_F(PlaceDownloadTest, TakesTheFirstFreeNameAndLeavesExistingFilesAlone) {
  for (const Fallback& way : fallbacks()) {
    SCOPED_TRACE(way.name);
    std::system(("rm -rf '" + m_folder + "'/*").c_str());
    write(m_folder + "/statement.csv", "mine");
    write(m_folder + "/statement (2).csv", "mine too");
    g_renames = 0;
    g_links = 0;

    const std::string first = in_temp("first");
    auto placed = place(first, "statement.csv", way.calls);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(*placed, "statement (1).csv");
    placed = place(in_temp("second"), "statement.csv", way.calls);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(*placed, "statement (3).csv");
    placed = place(in_temp("other"), "receipt.pdf", way.calls);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(*placed, "receipt.pdf");

    const std::map<std::string, std::string> expected = {{"statement.csv", "mine"},
                                                         {"statement (1).csv", "first"},
                                                         {"statement (2).csv", "mine too"},
                                                         {"statement (3).csv", "second"},
                                                         {"receipt.pdf", "other"}};
    EXPECT_EQ(folder(), expected);
    EXPECT_EQ(entries(m_root + "/temp"), (std::map<std::string, std::string>{}))
        << "the files in the temporary folder were moved, not copied";
    // Five tries: "statement.csv", "(1)", then "statement.csv", "(1)", "(2)",
    // "(3)", then "receipt.pdf"; each a call of the way under test.
    EXPECT_EQ(g_renames, way.renames * 7);
    EXPECT_EQ(g_links, way.links * 7);
  }
}

TEST_F(PlaceDownloadTest, AFolderOrSymlinkOfThatNameIsNotReplacedEither) {
  for (const Fallback& way : fallbacks()) {
    SCOPED_TRACE(way.name);
    std::system(("rm -rf '" + m_folder + "'/*").c_str());
    mkdir((m_folder + "/report.pdf").c_str(), 0700);
    write(m_root + "/target", "target");
    symlink((m_root + "/target").c_str(), (m_folder + "/report (1).pdf").c_str());
    // A dangling link: creating a file through it would make its target.
    symlink((m_root + "/made-through-link").c_str(), (m_folder + "/report (2).pdf").c_str());
    auto placed = place(in_temp("new"), "report.pdf", way.calls);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(*placed, "report (3).pdf");
    EXPECT_EQ(read(m_root + "/target"), "target");
    EXPECT_NE(access((m_root + "/made-through-link").c_str(), F_OK), 0);
    EXPECT_EQ(read(m_folder + "/report (3).pdf"), "new");
  }
}

// Many downloads of one name finishing at the same moment each get a name of
// their own; none replaces another, whichever way the files are put in place.
TEST_F(PlaceDownloadTest, ConcurrentDownloadsOfOneNameAllSurvive) {
  constexpr int kCount = 16;
  for (const Fallback& way : fallbacks()) {
    SCOPED_TRACE(way.name);
    std::system(("rm -rf '" + m_folder + "'/*").c_str());
    std::vector<std::string> sources;
    for (int i = 0; i < kCount; ++i) sources.push_back(in_temp("download " + std::to_string(i)));
    std::vector<std::thread> threads;
    std::vector<std::string> names(kCount);
    for (int i = 0; i < kCount; ++i) {
      threads.emplace_back([&, i] {
        auto placed = place(sources[static_cast<std::size_t>(i)], "same.csv", way.calls);
        if (placed) names[static_cast<std::size_t>(i)] = *placed;
      });
    }
    for (auto& thread : threads) thread.join();

    const auto files = folder();
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
      const auto& name = names[static_cast<std::size_t>(i)];
      ASSERT_FALSE(name.empty());
      EXPECT_EQ(files.at(name), "download " + std::to_string(i));
    }
  }
}

TEST_F(PlaceDownloadTest, AMissingSourceFailsAndChangesNothing) {
  write(m_folder + "/statement.csv", "mine");
  for (const Fallback& way : fallbacks()) {
    SCOPED_TRACE(way.name);
    auto placed = place("nothing-here", "statement.csv", way.calls);
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().message.find("No such file"), std::string::npos)
        << placed.error().message;
    const std::map<std::string, std::string> expected = {{"statement.csv", "mine"}};
    EXPECT_EQ(folder(), expected);
  }
}

// The copy is written into a file made for it: a failure midway (here: what
// lies under the name in the temporary folder cannot be read, being a folder) leaves neither a
// partial copy nor a changed file, and its entry in the temporary folder stays.
TEST_F(PlaceDownloadTest, AFailedCopyLeavesNothingBehind) {
  write(m_folder + "/statement.csv", "mine");
  mkdir((m_root + "/temp/unreadable").c_str(), 0700);
  auto placed = place("unreadable", "statement.csv", {rename_einval, link_eperm});
  ASSERT_FALSE(placed);
  EXPECT_NE(placed.error().message.find("statement (1).csv"), std::string::npos)
      << placed.error().message;
  EXPECT_EQ(folder(), (std::map<std::string, std::string>{{"statement.csv", "mine"}}));
  EXPECT_TRUE(in_temp_exists("unreadable"));
}

// The private folder a download is written into, made and removed by its
// descriptor: when someone swaps a link (or another folder) in under its name
// while the download runs, neither the placing nor the clean-up touch what
// the link leads to.
class DownloadTempFolderTest : public PlaceDownloadTest {
protected:
  DownloadTempFolderTest() {
    m_victim = m_root + "/documents";
    mkdir(m_victim.c_str(), 0700);
    write(m_victim + "/thesis.odt", "years of work");
    write(m_victim + "/statement.csv", "the user's statement");
  }
  const std::map<std::string, std::string> m_victim_files = {
      {"thesis.odt", "years of work"}, {"statement.csv", "the user's statement"}};
  std::string m_victim;
};

TEST_F(DownloadTempFolderTest, MadeHiddenPrivateAndRemovedWithItsFiles) {
  auto temp_folder = make_download_temp_folder(m_dir_fd);
  ASSERT_TRUE(temp_folder) << temp_folder.error().message;
  EXPECT_TRUE(is_download_temp_name(temp_folder->name)) << temp_folder->name;
  struct stat info {};
  ASSERT_EQ(lstat((m_folder + "/" + temp_folder->name).c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  write(m_folder + "/" + temp_folder->name + "/statement.csv", "partial");

  remove_download_temp_folder(m_dir_fd, *temp_folder);
  EXPECT_EQ(temp_folder->fd, -1);
  EXPECT_EQ(folder(), (std::map<std::string, std::string>{}));
}

// The program quits while the engine still writes: it makes the file and
// its partial next to it while the folder is being removed. The folder goes
// all the same, whichever way the two interleave.
TEST_F(DownloadTempFolderTest, RemovedWhileTheEngineStillMakesItsFiles) {
  for (int round = 0; round < 300; ++round) {
    auto temp_folder = make_download_temp_folder(m_dir_fd);
    ASSERT_TRUE(temp_folder) << temp_folder.error().message;
    const std::string path = m_folder + "/" + temp_folder->name;
    std::atomic<bool> go{false};
    std::thread engine([&] {
      while (!go.load()) {
      }
      for (const char* name : {"/statement.csv", "/statement.csv.partial"}) {
        const int fd = open((path + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
      }
    });
    go = true;
    remove_download_temp_folder(m_dir_fd, *temp_folder);
    engine.join();
    ASSERT_EQ(folder(), (std::map<std::string, std::string>{})) << "round " << round;
  }
}

TEST_F(DownloadTempFolderTest, ALinkSwappedInIsNeitherFollowedNorRemoved) {
  // What is put under the folder's name while the download runs.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> swaps = {
      {"link to a folder", [&](const std::string& path) { symlink(m_victim.c_str(), path.c_str()); }},
      {"other folder", [&](const std::string& path) {
         mkdir(path.c_str(), 0700);
         write(path + "/statement.csv", "someone else's");
       }},
  };
  for (const auto& [what, swap] : swaps) {
    SCOPED_TRACE(what);
    std::system(("rm -rf '" + m_folder + "'/* '" + m_folder + "'/.q* '" + m_root + "/moved'").c_str());
    auto temp_folder = make_download_temp_folder(m_dir_fd);
    ASSERT_TRUE(temp_folder) << temp_folder.error().message;
    const std::string path = m_folder + "/" + temp_folder->name;
    write(path + "/statement.csv", "partial download");
    ASSERT_EQ(rename(path.c_str(), (m_root + "/moved").c_str()), 0);
    swap(path);

    // The failed download's clean-up.
    remove_download_temp_folder(m_dir_fd, *temp_folder);
    EXPECT_EQ(entries(m_victim), m_victim_files);
    EXPECT_EQ(entries(m_root + "/moved"), (std::map<std::string, std::string>{}))
        << "the download's own folder is emptied wherever it went";
    const auto left = folder();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, temp_folder->name) << "what was swapped in stays";
    if (std::string(what) == "other folder") {
      EXPECT_EQ(entries(path), (std::map<std::string, std::string>{{"statement.csv", "someone else's"}}));
    }
  }
}

TEST_F(DownloadTempFolderTest, AFinishedDownloadIsTakenFromTheFolderItWasWrittenIn) {
  for (const Fallback& way : fallbacks()) {
    SCOPED_TRACE(way.name);
    std::system(("rm -rf '" + m_folder + "'/* '" + m_folder + "'/.q* '" + m_root + "/moved'").c_str());
    auto temp_folder = make_download_temp_folder(m_dir_fd);
    ASSERT_TRUE(temp_folder) << temp_folder.error().message;
    const std::string path = m_folder + "/" + temp_folder->name;
    write(path + "/statement.csv", "the download");
    ASSERT_EQ(rename(path.c_str(), (m_root + "/moved").c_str()), 0);
    symlink(m_victim.c_str(), path.c_str());

    auto placed = place_download(temp_folder->fd, "statement.csv", m_dir_fd, "statement.csv", way.calls);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(*placed, "statement.csv");
    EXPECT_EQ(read(m_folder + "/statement.csv"), "the download");
    remove_download_temp_folder(m_dir_fd, *temp_folder);
    EXPECT_EQ(entries(m_victim), m_victim_files);
    EXPECT_EQ(entries(m_root + "/moved"), (std::map<std::string, std::string>{}));
  }
}

// What a run that ended without cleaning up left in the downloads folder, and
// what the sweep at the next start does with each.
TEST_F(DownloadTempFolderTest, TheSweepRemovesOnlyStaleFoldersOfOurs) {
  const auto make_dir = [&](const std::string& name, mode_t mode, const std::string& file) {
    mkdir((m_folder + "/" + name).c_str(), 0700);
    if (!file.empty()) write(m_folder + "/" + name + "/" + file, "partial");
    chmod((m_folder + "/" + name).c_str(), mode);
  };
  make_dir(".quilby-download-aB3xY9", 0700, "statement.csv");
  make_dir(".quilby-download-000000", 0700, "");
  // A folder of the same form with a folder inside: not one the shell made.
  make_dir(".quilby-download-nest01", 0700, "");
  make_dir(".quilby-download-nest01/inner", 0700, "keep.txt");
  make_dir(".quilby-download-open55", 0755, "keep.txt");
  make_dir(".quilby-download-toolong", 0700, "keep.txt");
  make_dir(".quilby-download-ab!def", 0700, "keep.txt");
  make_dir("quilby-download-abcdef", 0700, "keep.txt");
  symlink(m_victim.c_str(), (m_folder + "/.quilby-download-link01").c_str());
  write(m_folder + "/.quilby-download-file01", "a file of that name");
  write(m_folder + "/statement.csv", "the user's statement");
  // A download that is running.
  auto running = make_download_temp_folder(m_dir_fd);
  ASSERT_TRUE(running) << running.error().message;
  write(m_folder + "/" + running->name + "/receipt.pdf", "arriving");

  const auto before = folder();
  EXPECT_EQ(sweep_download_temp_folders(m_dir_fd), 2u);
  auto expected = before;
  expected.erase(".quilby-download-aB3xY9");
  expected.erase(".quilby-download-000000");
  EXPECT_EQ(folder(), expected);
  EXPECT_EQ(entries(m_victim), m_victim_files);
  EXPECT_EQ(entries(m_folder + "/" + running->name),
            (std::map<std::string, std::string>{{"receipt.pdf", "arriving"}}));
  EXPECT_EQ(entries(m_folder + "/.quilby-download-nest01/inner"),
            (std::map<std::string, std::string>{{"keep.txt", "partial"}}));
  EXPECT_EQ(read(m_folder + "/.quilby-download-open55/keep.txt"), "partial");

  // Once that download has ended, its folder is stale too.
  close(running->fd);
  EXPECT_EQ(sweep_download_temp_folders(m_dir_fd), 1u);
  EXPECT_EQ(folder().count(running->name), 0u);
}

// A page starts one download on its own per input of the user; the
// addresses the user followed count as asked for, each once.
TEST(PageDownloads, OneUnaskedDownloadPerUserInputAndAskedAddressesOnce) {
  PageDownloads page;
  EXPECT_EQ(page.admit(""), std::nullopt) << "the first one needs no input";
  EXPECT_EQ(page.admit("https://p.example/a"), DownloadRefusal::unasked);
  page.user_input();
  EXPECT_EQ(page.admit("https://p.example/a"), std::nullopt);
  EXPECT_EQ(page.admit(""), DownloadRefusal::unasked);

  page.user_navigated("https://p.example/statement.csv");
  EXPECT_EQ(page.admit("https://p.example/other"), DownloadRefusal::unasked);
  EXPECT_EQ(page.admit("https://p.example/statement.csv"), std::nullopt);
  EXPECT_EQ(page.admit("https://p.example/statement.csv"), DownloadRefusal::unasked) << "asked once";

  // Only the newest addresses are remembered.
  for (std::size_t i = 0; i <= MAX_ASKED_DOWNLOAD_ADDRESSES; ++i) page.user_navigated("https://p.example/" + std::to_string(i));
  for (int i = 0; i < 3; ++i) page.finished();
  EXPECT_EQ(page.admit("https://p.example/0"), DownloadRefusal::unasked);
  EXPECT_EQ(page.admit("https://p.example/1"), std::nullopt);
}

// At most MAX_ACTIVE_PAGE_DOWNLOADS run at once; one that finishes makes room.
TEST(PageDownloads, AtMostSoManyRunAtOnce) {
  PageDownloads page;
  for (int i = 0; i < MAX_ACTIVE_PAGE_DOWNLOADS; ++i) {
    page.user_input();
    EXPECT_EQ(page.admit(""), std::nullopt);
  }
  page.user_input();
  EXPECT_EQ(page.admit(""), DownloadRefusal::busy);
  page.user_navigated("https://p.example/asked");
  EXPECT_EQ(page.admit("https://p.example/asked"), DownloadRefusal::busy) << "asked for, but no room";
  page.finished();
  EXPECT_EQ(page.active(), MAX_ACTIVE_PAGE_DOWNLOADS - 1);
  EXPECT_EQ(page.admit("https://p.example/asked"), std::nullopt);
}

// The notice counts the downloads refused since the last one let through.
TEST(PageDownloads, TheNoticeCountsRefusalsSinceTheLastDownload) {
  PageDownloads page;
  EXPECT_EQ(page.refusal_notice(DownloadRefusal::unasked),
            "Blocked a download the page started on its own. Nothing was saved.");
  EXPECT_EQ(page.refusal_notice(DownloadRefusal::busy),
            "Blocked 2 downloads while 4 of the page's downloads were in progress. Nothing was saved.");
  EXPECT_EQ(page.admit(""), std::nullopt);
  EXPECT_EQ(page.refusal_notice(DownloadRefusal::unasked),
            "Blocked a download the page started on its own. Nothing was saved.");
}

}  // namespace
}  // namespace quilby::shell
