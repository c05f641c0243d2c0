#include "shell/content_pages.hpp"

#include "shell/acl.hpp"

namespace quilby::shell {
namespace {

// No script, no plug-in, no frame, no form, nothing loaded; only the page's
// own style. The sandbox gives the document an opaque origin: were a script
// ever to run there, the bridge would refuse it everything. A link that the
// user follows still navigates the window.
constexpr char kPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'; sandbox";

constexpr char kStoppedHead[] = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="referrer" content="no-referrer">
<title>The page stopped working</title>
<style>
  :root { color-scheme: light dark; font-family: system-ui, sans-serif; }
  body { margin: 0; min-height: 100vh; display: grid; place-items: center; }
  main { max-width: 32em; padding: 2em; text-align: center; }
  h1 { font-size: 1.4em; font-weight: 600; }
  p { line-height: 1.5; }
  .button { display: inline-block; margin-top: 1em; padding: 0.6em 1.4em; border-radius: 6px;
            background: #2f6fde; color: #fff; text-decoration: none; font-weight: 600; }
  .button:focus-visible { outline: 3px solid #9bbcf5; outline-offset: 2px; }
</style>
</head>
<body>
<main>
<h1>The page stopped working</h1>
<p>The page ended unexpectedly several times in a short while, so it was not loaded again.</p>
<p><a class="button" id="reload" href=")html";

constexpr char kStoppedTail[] = R"html(">Load the portal again</a></p>
</main>
</body>
</html>
)html";

}  // namespace

std::string stopped_page_url() {
  return std::string(CONTENT_SCHEME) + "://localhost" + std::string(STOPPED_PAGE_PATH);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<ContentResponse> content_page(std::string_view path, std::string_view home_url) {
  if (path != STOPPED_PAGE_PATH) return std::nullopt;
  ContentResponse response;
  response.content_type = "text/html; charset=utf-8";
  response.headers = {{"Content-Security-Policy", kPolicy},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Referrer-Policy", "no-referrer"},
                      {"Cache-Control", "no-store"}};
  response.body = std::string(kStoppedHead) + escape_html(home_url) + kStoppedTail;
  return response;
}

}  // namespace quilby::shell
