// Downloads on WebKit (WKDownload, macOS 11.3): a response the navigation
// delegate turned into a download is written into a private hidden folder
// made for it in the downloads folder, and once complete moved in beside the
// user's files under a free name (download_name.hpp: an existing file is
// never replaced, truncated or removed). WebKit is never given a path that
// exists. A failed download leaves nothing behind.

#include "objc/classes.hpp"
#include "objc/foundation.hpp"
#include "shell/cocoa/cocoa_platform.hpp"
#include "shell/download_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace quilby::shell::cocoa {

namespace {

using objc::BlockRef;
using objc::send;

constinit objc::ClassRef url_class{"NSURL"};
constinit objc::Selector set_delegate_selector{"setDelegate:"};
constinit objc::Selector file_url_selector{"fileURLWithPath:"};

struct Pending {
  int dir_fd = -1;
  DownloadTempFolder temp;
  std::string name;
};

struct DownloadsState {
  std::map<id, Pending> pending;  // by WKDownload, while it runs
};

std::string downloads_dir() {
  const char* home = std::getenv("HOME");
  return downloads_folder(std::nullopt, home ? home : "");
}

void finish(DownloadsState& state, id download, bool complete) {
  auto it = state.pending.find(download);
  if (it == state.pending.end()) return;
  Pending pending = std::move(it->second);
  state.pending.erase(it);
  if (complete) (void)place_download(pending.temp.fd, pending.name, pending.dir_fd, pending.name);
  remove_download_temp_folder(pending.dir_fd, pending.temp);
  ::close(pending.dir_fd);
}

void decide_destination(id self, SEL, id download, id, id suggested, BlockRef completion) {
  objc::AutoreleasePool pool;
  DownloadsState* state = objc::state_of<DownloadsState>(self);
  const std::string folder = downloads_dir();
  const int dir_fd = state ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  auto temp = dir_fd >= 0 ? make_download_temp_folder(dir_fd) : Result<DownloadTempFolder>(make_error("none"));
  if (!temp) {
    if (dir_fd >= 0) ::close(dir_fd);
    objc::invoke_block<void, id>(completion, nullptr);  // nil: the download is cancelled
    return;
  }
  Pending pending{dir_fd, *temp, safe_download_name(objc::ns_string_to_text(suggested).value_or(""))};
  const std::string path = folder + "/" + pending.temp.name + "/" + pending.name;
  state->pending[download] = std::move(pending);
  objc::invoke_block<void, id>(
      completion, send<id, id>(url_class.require(), file_url_selector, ns_string(path)));
}

void did_finish(id self, SEL, id download) {
  if (DownloadsState* state = objc::state_of<DownloadsState>(self)) finish(*state, download, true);
}

void did_fail(id self, SEL, id download, id, id) {
  if (DownloadsState* state = objc::state_of<DownloadsState>(self)) finish(*state, download, false);
}

Class download_delegate_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaDownloadDelegate", objc::ns_object_class(),
      {objc::method<&decide_destination>(
           "download:decideDestinationUsingResponse:suggestedFilename:completionHandler:"),
       objc::method<&did_finish>("downloadDidFinish:"),
       objc::method<&did_fail>("download:didFailWithError:resumeData:")},
      objc::WITH_STATE);
  return cls;
}

}  // namespace

void download_started(id download) {
  // One delegate for every download of the process; WebKit holds it weakly.
  static const objc::Owned delegate = objc::make_object<DownloadsState>(download_delegate_class());
  send<void, id>(download, set_delegate_selector, delegate.get());
}

}  // namespace quilby::shell::cocoa
