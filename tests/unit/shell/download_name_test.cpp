// The names downloads get, and moving a finished download into its folder
// without touching the files already there.

#include "shell/download_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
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

// A scratch folder with files of known content.
class PlaceDownloadTest : public testing::Test {
protected:
  PlaceDownloadTest() {
    char pattern[] = "/tmp/quilby-place-XXXXXX";
    m_root = mkdtemp(pattern);
    m_folder = m_root + "/Downloads";
    mkdir(m_folder.c_str(), 0700);
    m_dir_fd = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~PlaceDownloadTest() override {
    close(m_dir_fd);
    std::system(("rm -rf '" + m_root + "'").c_str());
  }

  void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string staged(const std::string& content) {
    const std::string path = m_root + "/staged-" + std::to_string(m_staged++);
    write(path, content);
    return path;
  }
  std::map<std::string, std::string> folder() {
    std::map<std::string, std::string> files;
    DIR* dir = opendir(m_folder.c_str());
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::ifstream in(m_folder + "/" + name, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      files[name] = content.str();
    }
    closedir(dir);
    return files;
  }

  std::string m_root;
  std::string m_folder;
  int m_dir_fd = -1;
  int m_staged = 0;
};

TEST_F(PlaceDownloadTest, TakesTheFirstFreeNameAndLeavesExistingFilesAlone) {
  write(m_folder + "/statement.csv", "mine");
  write(m_folder + "/statement (2).csv", "mine too");

  const std::string first = staged("first");
  auto placed = place_download(first, m_dir_fd, "statement.csv");
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(*placed, "statement (1).csv");
  placed = place_download(staged("second"), m_dir_fd, "statement.csv");
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(*placed, "statement (3).csv");
  placed = place_download(staged("other"), m_dir_fd, "receipt.pdf");
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(*placed, "receipt.pdf");

  const std::map<std::string, std::string> expected = {{"statement.csv", "mine"},
                                                       {"statement (1).csv", "first"},
                                                       {"statement (2).csv", "mine too"},
                                                       {"statement (3).csv", "second"},
                                                       {"receipt.pdf", "other"}};
  EXPECT_EQ(folder(), expected);
  EXPECT_NE(access(first.c_str(), F_OK), 0) << "the staged file was moved, not copied";
}

TEST_F(PlaceDownloadTest, AFolderOrSymlinkOfThatNameIsNotReplacedEither) {
  mkdir((m_folder + "/report.pdf").c_str(), 0700);
  write(m_root + "/target", "target");
  symlink((m_root + "/target").c_str(), (m_folder + "/report (1).pdf").c_str());
  auto placed = place_download(staged("new"), m_dir_fd, "report.pdf");
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(*placed, "report (2).pdf");
  std::ifstream target(m_root + "/target");
  std::string content;
  target >> content;
  EXPECT_EQ(content, "target");
}

// Many downloads of one name finishing at the same moment each get a name of
// their own; none replaces another.
TEST_F(PlaceDownloadTest, ConcurrentDownloadsOfOneNameAllSurvive) {
  constexpr int kCount = 16;
  std::vector<std::string> sources;
  for (int i = 0; i < kCount; ++i) sources.push_back(staged("download " + std::to_string(i)));
  std::vector<std::thread> threads;
  std::vector<std::string> names(kCount);
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] {
      auto placed = place_download(sources[static_cast<std::size_t>(i)], m_dir_fd, "same.csv");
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

TEST_F(PlaceDownloadTest, AMissingSourceFailsAndChangesNothing) {
  write(m_folder + "/statement.csv", "mine");
  auto placed = place_download(m_root + "/nothing-here", m_dir_fd, "statement.csv");
  ASSERT_FALSE(placed);
  EXPECT_NE(placed.error().message.find("No such file"), std::string::npos)
      << placed.error().message;
  const std::map<std::string, std::string> expected = {{"statement.csv", "mine"}};
  EXPECT_EQ(folder(), expected);
}

}  // namespace
}  // namespace quilby::shell
