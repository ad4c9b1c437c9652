// live_app NAME [FILE TEXT]: prints NAME from the archive and whether it is live; with
// FILE and TEXT, also writes TEXT to FILE, waits until NAME reads TEXT, prints the names
// the change callbacks told and NAME again, then what the view taken before the edit
// still holds.
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "site.h"
#include "tool/async/dispatch.h"
#include "tool/live_folder.h"
#include "tool/vrx.h"

namespace {

std::string text(tool::slice<unsigned char> bytes) {
  return bytes.empty() ? "(none)" : std::string(reinterpret_cast<const char*>(bytes.start), size_t(bytes.length));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tool::vrx before(site());
  const tool::slice<unsigned char> first = before.get(std::string_view(argv[1]));
  std::printf("site %s: %s\n", argv[1], text(first).c_str());
  std::printf("live: %s\n", site_live() ? "yes" : "no");
  if (argc < 4 || !site_live()) return 0;

  // A pack may meet the file half written; the callbacks go on until it is whole.
  std::set<std::string> changed;
  site_live()->on_change([&](const tool::array<tool::ustring>& names) {
    for (const tool::ustring& name : names) changed.insert(tool::string(name.chars()).c_str());
  });
  FILE* file = std::fopen(argv[2], "wb");
  if (!file) return 3;
  std::fputs(argv[3], file);
  std::fclose(file);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text(tool::vrx(site()).get(std::string_view(argv[1]))) != argv[3] || changed.empty()) {
    if (std::chrono::steady_clock::now() > until) return 4;
    if (!tool::async::dispatch::current(true)->heartbeat()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const std::string& name : changed) std::printf("changed %s\n", name.c_str());

  tool::vrx after(site());
  std::printf("site %s: %s\n", argv[1], text(after.get(std::string_view(argv[1]))).c_str());
  std::printf("before: %s\n", text(first).c_str());
  return 0;
}
