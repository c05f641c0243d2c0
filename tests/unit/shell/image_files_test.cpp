// What image.* reads before any decoder runs: the format told by the first
// bytes, and image files, only inside the app's own folders and only as
// regular files opened without following a link or blocking.
#include "shell/page_images.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <future>

namespace quilby::shell {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ImageFormats, OnlyPlainRasterFormatsAreTold) {
  struct Case {
    std::string_view bytes;
    std::optional<ImageFormat> format;
  };
  using std::string_view_literals::operator""sv;
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, ImageFormat::png},
      {"\xff\xd8\xff\xe0"sv, ImageFormat::jpeg},
      {"GIF89a\x01\0"sv, ImageFormat::gif},
      {"GIF87a"sv, ImageFormat::gif},
      {"BM\x3a\0"sv, ImageFormat::bmp},
      {"\0\0\1\0\1\0"sv, ImageFormat::ico},
      // Programs and the formats only odd loaders read are never told.
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"><filter><feTurbulence/></filter></svg>"sv, std::nullopt},
      {"<?xml version=\"1.0\"?><svg/>"sv, std::nullopt},
      {"\x1f\x8b\x08\0"sv, std::nullopt},  // compressed SVG
      {"/* XPM */\nstatic char *x[] = {"sv, std::nullopt},
      {"II*\0"sv, std::nullopt},  // TIFF
      {"\0\0\2\0"sv, std::nullopt},  // cursor
      {"\x89PNG\r\n\x1a"sv, std::nullopt},  // cut short
      {"GIF88a"sv, std::nullopt},
      {""sv, std::nullopt},
      {"B"sv, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniff_image_format(bytes_of(c.bytes)), c.format) << testing::PrintToString(std::string(c.bytes));
  }
}

// A folder of the app's own and one beside it, in a fresh temporary folder.
class ImageFiles : public ::testing::Test {
protected:
  ImageFiles() {
    char pattern[] = "/tmp/quilby-image-files-XXXXXX";
    base = mkdtemp(pattern);
    fs::create_directories(base / "app" / "icons");
    fs::create_directories(base / "user");
    write(base / "app" / "icons" / "a.png", "PNGDATA");
    write(base / "user" / "shot.png", "SECRET");
  }
  ~ImageFiles() override { fs::remove_all(base); }

  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  Result<std::vector<std::uint8_t>> read(const std::string& path) {
    return read_image_file(path, {(base / "app").string() + "/"});
  }

  fs::path base;
};

TEST_F(ImageFiles, OnlyRegularFilesInsideTheAppsFoldersAreRead) {
  const std::string app = (base / "app").string();
  const std::string user = (base / "user").string();
  fs::create_symlink(base / "user" / "shot.png", base / "app" / "link.png");
  fs::create_directory_symlink(base / "user", base / "app" / "linked");
  fs::create_directories(base / "app" / "folder.png");
  write(base / "app" / "empty.png", "");
  fs::resize_file(base / "app" / "empty.png", 0);
  write(base / "app" / "huge.png", "x");
  fs::resize_file(base / "app" / "huge.png", MAX_IMAGE_BYTES + 1);
  write(base / "app" / "largest.png", "x");
  fs::resize_file(base / "app" / "largest.png", MAX_IMAGE_BYTES);

  struct Case {
    std::string path;
    std::string expected;  // the bytes read, or a pattern of the error
    bool ok = false;
  };
  const std::string outside = "reads only files inside the app's own data, cache and runtime folders";
  const Case cases[] = {
      {app + "/icons/a.png", "PNGDATA", true},
      {app + "/./icons//a.png", "PNGDATA", true},
      {app + "/icons/../icons/a.png", "PNGDATA", true},
      // Outside the folders, whatever is there: the answer tells nothing of it.
      {user + "/shot.png", outside},
      {app + "/../user/shot.png", outside},
      {app + "/icons/../../user/shot.png", outside},
      {"/etc/passwd", outside},
      {"/nowhere/at/all.png", outside},
      {app, outside},
      {app + "/", outside},
      {app + "x/icons/a.png", outside},
      {"icons/a.png", outside},
      {"../../" + user + "/shot.png", outside},
      // Inside, no link is followed, at the end or on the way.
      {app + "/link.png", "is a link; image.from_path follows none$"},
      {app + "/linked/shot.png", "is a link; image.from_path follows none$"},
      {app + "/missing.png", "^No file at \".*/app/missing.png\"$"},
      {app + "/missing/a.png", "^No file at "},
      {app + "/icons/a.png/b.png", "goes through something that is not a folder$"},
      {app + "/folder.png", "is not a file$"},
      {app + "/empty.png", "is empty, not an image$"},
      {app + "/huge.png", "is larger than 8388608 bytes, the most an image file may have$"},
  };
  for (const Case& c : cases) {
    auto read_back = read(c.path);
    ASSERT_EQ(read_back.has_value(), c.ok) << c.path << ": "
                                          << (read_back ? "read" : read_back.error().message);
    if (c.ok) {
      EXPECT_EQ(std::string(read_back->begin(), read_back->end()), c.expected) << c.path;
    } else {
      EXPECT_TRUE(std::regex_search(read_back.error().message, std::regex(c.expected)))
          << c.path << ": " << read_back.error().message;
    }
  }
  auto largest = read(app + "/largest.png");
  ASSERT_TRUE(largest) << largest.error().message;
  EXPECT_EQ(largest->size(), MAX_IMAGE_BYTES);
  // A folder that is not there reads nothing, and nothing else is a folder.
  EXPECT_FALSE(read_image_file(app + "/icons/a.png", {}));
  EXPECT_FALSE(read_image_file("/etc/passwd", {"/"}));
}

// The file is checked on the descriptor it is read from, opened without
// blocking: a pipe put in a file's place is refused at once, where a blocking
// open would wait for a writer for good.
TEST_F(ImageFiles, APipeIsRefusedWithoutWaiting) {
  const fs::path path = base / "app" / "swap.png";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] {
    auto read_back = read(path.string());
    return read_back ? std::string("read") : read_back.error().message;
  });
  if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the stuck reader go before failing.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    reading.wait();
    FAIL() << "reading a pipe waited for a writer";
  }
  const std::string answer = reading.get();
  EXPECT_TRUE(answer.ends_with("is not a file")) << answer;
}

}  // namespace
}  // namespace quilby::shell
