// Prints how fast URLs parse: the time of the very first parse in the process
// (what a launch pays), then the throughput over every urltestdata input (with
// its base) and over a set of typical portal addresses.
//
// Usage: bench_url [path/to/urltestdata.json]

#include "url/url.hpp"
#include "wpt_json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using quilby::url::Url;

struct Input {
  std::string text;
  std::optional<Url> base;
};

// Keeps the results alive so the parsing cannot be optimised away.
std::size_t g_sink = 0;

std::size_t parse_all(const std::vector<Input>& inputs) {
  std::size_t bytes = 0;
  for (const auto& input : inputs) {
    auto url = Url::parse(input.text, input.base ? &*input.base : nullptr);
    bytes += url ? url->href().size() : 1;
  }
  return bytes;
}

// Runs whole passes over the inputs for at least 0.3 s, five times, and prints
// the median rate.
void measure(const char* label, const std::vector<Input>& inputs) {
  if (inputs.empty()) return;
  for (int i = 0; i < 50; ++i) g_sink += parse_all(inputs);  // warm-up
  std::vector<double> ns_per_url;
  for (int run = 0; run < 5; ++run) {
    std::size_t passes = 0;
    const auto start = Clock::now();
    auto elapsed = Clock::duration::zero();
    do {
      g_sink += parse_all(inputs);
      ++passes;
      elapsed = Clock::now() - start;
    } while (elapsed < std::chrono::milliseconds(300));
    const double ns = std::chrono::duration<double, std::nano>(elapsed).count();
    ns_per_url.push_back(ns / static_cast<double>(passes * inputs.size()));
  }
  std::sort(ns_per_url.begin(), ns_per_url.end());
  const double median = ns_per_url[2];
  std::printf("%s (%zu URLs): %.0f URLs/s, %.1f ns/URL (runs: %.1f to %.1f ns/URL)\n", label, inputs.size(),
              1e9 / median, median, ns_per_url.front(), ns_per_url.back());
}

}  // namespace

int main(int argc, char** argv) {
  // The first parse pays for first use of the code and data; time it before
  // anything else has run.
  const auto cold_start = Clock::now();
  auto first = Url::parse("https://portal.quilby.app");
  const auto cold_end = Clock::now();
  if (!first) return 1;
  std::printf("first parse in the process of https://portal.quilby.app: %.1f us\n",
              std::chrono::duration<double, std::micro>(cold_end - cold_start).count());
  const auto idna_start = Clock::now();
  auto idna = Url::parse("https://xn--fa-hia.example/caf\xc3\xa9?q=\xc3\xa9");
  auto unicode = Url::parse("https://fa\xc3\x9f.example/");
  const auto idna_end = Clock::now();
  if (!idna || !unicode) return 1;
  std::printf("first parse of a Unicode host (opens the UTS #46 processor): %.1f us\n",
              std::chrono::duration<double, std::micro>(idna_end - idna_start).count());

  const std::string path = argc > 1 ? argv[1] : std::string(QUILBY_WPT_DIR) + "/urltestdata.json";
  std::vector<Input> wpt;
  try {
    for (const auto& test : quilby::url::wpt::load(path)) {
      if (!test.is_object()) continue;
      Input input{test.at("input").get<std::string>(), std::nullopt};
      if (test.at("base").is_string()) {
        auto base = Url::parse(test.at("base").get<std::string>());
        if (base) input.base = std::move(*base);
      }
      wpt.push_back(std::move(input));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_url: %s\n", e.what());
    return 1;
  }

  const char* portal[] = {
      "https://portal.quilby.app",
      "https://portal.quilby.app/",
      "https://staging.portal.quilby.app",
      "https://portal.quilby.app/cards",
      "https://portal.quilby.app/expenses?status=pending&page=2",
      "https://portal.quilby.app/reimbursements/4821#receipt",
      "https://portal.quilby.app/bills/upload?vendor=ACME%20Ltd",
      "https://portal.quilby.app/settings/profile",
      "https://portal.quilby.app/travel/trips/2026-07?view=list",
      "https://portal.quilby.app/insights/spend?from=2026-01-01&to=2026-06-30",
      "https://portal.quilby.app/cards/../cards/virtual/./new",
      "HTTPS://Portal.Quilby.APP:443/Cards",
      "https://portal.quilby.app:8443/",
      "https://staging.portal.quilby.app/login?next=%2Fcards",
      "https://staging.portal.quilby.app/sso/callback?code=abc123&state=xyz",
      "http://127.0.0.1:8080/",
      "http://localhost:3000/dev/index.html",
      "https://portal.quilby.app/search?q=caf\xc3\xa9 receipts",
      "https://portal.quilby.app/vendors/acme-corp/invoices/INV-2026-0042",
      "https://portal.quilby.app/help#keyboard-shortcuts",
  };
  std::vector<Input> addresses;
  for (const char* text : portal) addresses.push_back({text, std::nullopt});

  std::printf("URL parser throughput, median of 5 runs of at least 0.3 s:\n");
  measure("urltestdata inputs", wpt);
  measure("portal addresses", addresses);
  return g_sink == 0 ? 1 : 0;
}
