// Path resolution of the demo server, on a scratch site folder with a secret
// file beside it and symbolic links that point out of the folder.

#include "site_files.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using quilby::demo::Lookup;
using quilby::demo::resolve_site_path;

// Builds a temporary site folder with files, a name with a space, and three links: two pointing
// out of the site (to a file and to a directory) and one pointing to a file inside it.
class SiteFolder : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quilby-site-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // canonical resolves any symlink in the temp path, so expected paths built from m_root compare
    // equal to resolved paths for the same files.
    m_base = fs::canonical(pattern);
    m_root = m_base / "site";
    fs::create_directories(m_root / "js");
    fs::create_directories(m_base / "private");
    write(m_root / "index.html", "index");
    write(m_root / "js" / "app.js", "app");
    write(m_root / "a file.txt", "spaces");
    write(m_base / "secret.txt", "secret");
    write(m_base / "private" / "key.txt", "key");
    fs::create_symlink(m_base / "secret.txt", m_root / "linked-secret.txt");
    fs::create_symlink(m_base / "private", m_root / "linked-dir");
    fs::create_symlink(m_root / "js" / "app.js", m_root / "inner-link.js");
  }
  void TearDown() override { fs::remove_all(m_base); }

  // Writes text without a trailing newline; the stream is a temporary, so the file is closed at
  // the end of the statement.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path m_base;
  fs::path m_root;
};

TEST_F(SiteFolder, ServesFilesInsideTheFolder) {
  struct Case {
    const char* path;
    fs::path file;
  };
  // Empty segments, percent-encoded letters and spaces are all accepted, and a link that stays in
  // the folder resolves to its target, "js/app.js".
  const Case cases[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/js/app.js", "js/app.js"},
      {"//js//app.js", "js/app.js"},
      {"/js/%61pp.js", "js/app.js"},
      {"/a%20file.txt", "a file.txt"},
      {"/inner-link.js", "js/app.js"}, // a link that stays inside is fine
  };
  for (const Case& c : cases) {
    auto resolved = resolve_site_path(m_root, c.path);
    EXPECT_EQ(resolved.lookup, Lookup::File) << c.path;
    EXPECT_EQ(resolved.file, m_root / c.file) << c.path;
  }
}

// Only the listed section paths, with or without a trailing "/", fall back to index.html and
// report Fallback instead of File.
TEST_F(SiteFolder, SectionPathsFallBackToTheIndex) {
  for (const char* path : {"/cards", "/expenses", "/transactions", "/funding", "/receipts",
                           "/support", "/settings/profile", "/cards/", "/settings/profile/"}) {
    auto resolved = resolve_site_path(m_root, path);
    EXPECT_EQ(resolved.lookup, Lookup::Fallback) << path;
    EXPECT_EQ(resolved.file, m_root / "index.html") << path;
  }
}

TEST_F(SiteFolder, OtherMissingPathsAreNotFound) {
  // Fallback is narrow: a parent of a section ("/settings"), a child ("/cards/extra"), a directory
  // ("/js") and a different case ("/CARDS") all get NotFound.
  for (const char* path : {"/missing", "/cards/extra", "/settings", "/js", "/js/", "/CARDS"}) {
    EXPECT_EQ(resolve_site_path(m_root, path).lookup, Lookup::NotFound) << path;
  }
}

TEST_F(SiteFolder, RefusesEveryWayOut) {
  // Forbidden covers traversal in plain, upper- and lower-case encoded forms, encoded slashes and
  // backslashes, links leading out, dot-files, an encoded NUL, malformed escapes ("%zz", "%2"), a
  // path with no leading "/", and the empty string; none of them may return a file path.
  for (const char* path : {
           "/../secret.txt",
           "/js/../../secret.txt",
           "/..",
           "/js/..",
           "/.",
           "/%2e%2e/secret.txt",
           "/%2E%2E/secret.txt",
           "/.%2e/secret.txt",
           "/..%2fsecret.txt",
           "/js%2f..%2f..%2fsecret.txt",
           "/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
           "/..\\secret.txt",
           "/js%5c..%5c..%5csecret.txt",
           "/linked-secret.txt",
           "/linked-dir/key.txt",
           "/linked-dir/",
           "/.hidden",
           "/js/.env",
           "/index.html%00.png",
           "/%zz",
           "/%2",
           "relative",
           "",
       }) {
    auto resolved = resolve_site_path(m_root, path);
    EXPECT_EQ(resolved.lookup, Lookup::Forbidden) << '"' << path << '"';
    EXPECT_TRUE(resolved.file.empty()) << path;
  }
}

// The type comes from the last extension only, matched without regard to case: "logo.PNG" is
// image/png, while "archive.tar.gz" and "README" fall back to application/octet-stream.
TEST(MimeTypes, ByExtension) {
  using quilby::demo::mime_type_for;
  EXPECT_EQ(mime_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("app.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("js/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("favicon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("logo.PNG"), "image/png");
  EXPECT_EQ(mime_type_for("data.json"), "application/json");
  EXPECT_EQ(mime_type_for("archive.tar.gz"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("README"), "application/octet-stream");
}

} // namespace
