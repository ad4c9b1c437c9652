// Why a file of a served folder is left out, told from every server thread at once: each
// 404 says its own file's rule, and each file is warned about once.
// ctest-label: threads
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "serve/folder_rules.h"
#include "vrx_fixture.h"

using namespace vrx_fixture;

// Eight threads ask one shared rule set, in staggered order, why files of a scratch folder are
// refused. Each thread records its replies as "path|reply" while stderr is captured. After the
// join, the main thread checks each reply against the reason for its own path, then counts the
// warnings.
TEST(ServeFolderRules, MissingFilesAreExplainedFromManyThreadsAtOnce) {
  const fs::path dir = scratch("serve-rules");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"server.pem", "server.pem is not served: key and certificate names"},
      {".env", ".env is not served: names beginning with \".\" are left out"},
      {"css/empty.css", "/* 404 Not Found: css/empty.css is not served: empty files are left out"},
      {"notes.bak", "notes.bak is not served: the -x list leaves it out"},
  };
  write_file(dir / "server.pem", "key");
  write_file(dir / ".env", "secret");
  write_file(dir / "css/empty.css", "");
  write_file(dir / "notes.bak", "old");
  serve::folder_choice choice;
  choice.folder = dir.string();
  choice.exclude = u"*.bak";
  serve::folder_rules rules(choice);

  constexpr int threads = 8, rounds = 50;
  std::vector<std::vector<std::string>> bodies(threads);
  testing::internal::CaptureStderr();
  std::vector<std::thread> asking;
  for (int t = 0; t < threads; ++t)
    asking.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // Adding the thread number staggers the paths: in round 0, thread 0 asks for case 0 and
        // thread 5 for case 1.
        const auto& [path, _] = cases[size_t(i + t) % cases.size()];
        tool::http::response refused = tool::http::status_response(404);
        serve::say_why_missing(rules, path, refused);
        // The outer vector is sized beforehand and each thread appends only to its own element, so
        // no lock is needed.
        bodies[size_t(t)].push_back(path + "|" + as_string(refused.bytes()));
      }
    });
  // Joining comes first because a running thread could still write to stderr or to its replies.
  for (std::thread& t : asking) t.join();
  const std::string warnings = testing::internal::GetCapturedStderr();

  for (int t = 0; t < threads; ++t)
    for (const std::string& seen : bodies[size_t(t)]) {
      const std::string path = seen.substr(0, seen.find('|'));
      bool told = false;
      for (const auto& [p, why] : cases) told = told || (p == path && seen.find(why) != std::string::npos);
      EXPECT_TRUE(told) << seen;
    }
  std::istringstream lines(warnings);
  std::multiset<std::string> warned;
  for (std::string line; std::getline(lines, line);) warned.insert(line.substr(0, line.find(" was asked for")));
  for (const auto& [path, _] : cases) EXPECT_EQ(warned.count("warning: " + path), 1u) << warnings;
  // With each path counted once above, an equal total rules out lines about anything else.
  EXPECT_EQ(warned.size(), cases.size()) << warnings;
}
