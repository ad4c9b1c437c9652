// Scratch folders and a capturing pack() for the archive tests.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool/utf.h"
#include "tool/vrx.h"

namespace vrx_fixture {

namespace fs = std::filesystem;

inline std::u16string wide(const std::string& utf8) {
  tool::ustring w(utf8.c_str());
  return std::u16string(w.c_str(), size_t(w.length()));
}

inline tool::slice<char16_t> view(const std::u16string& s) {
  return tool::slice<char16_t>(s.data(), s.size());
}

// A fresh, empty folder under the build tree's scratch space; CTest runs each test in
// its own process, in parallel, so every process gets folders of its own.
inline fs::path scratch(const std::string& name) {
  fs::path p = fs::path(TREEBAKE_TEST_WORK) / (name + "." + std::to_string(getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

inline void write_file(const fs::path& p, const std::string& contents) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(contents.data(), std::streamsize(contents.size()));
}

struct packed {
  tool::pack_status status = tool::pack_status::ok;
  std::vector<unsigned char> bytes;
  int sink_calls = 0;
  std::string out, err;
  tool::vrx archive;  // the builder's object, with its index

  tool::slice<unsigned char> view() const { return tool::slice<unsigned char>(bytes.data(), bytes.size()); }
};

inline packed pack(const std::string& folder, const std::string& include = "",
                   const std::string& exclude = "") {
  packed r;
  const std::u16string f = wide(folder), i = wide(include), x = wide(exclude);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = r.archive.pack(view(f), view(i), view(x), [&r](tool::slice<unsigned char> piece) {
    ++r.sink_calls;
    r.bytes.insert(r.bytes.end(), piece.begin(), piece.end());
    return unsigned(piece.length);
  });
  fflush(stdout);
  fflush(stderr);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

inline std::string as_string(tool::slice<unsigned char> s) {
  return std::string(reinterpret_cast<const char*>(s.start), size_t(s.length));
}

inline std::string closing_line(size_t total) {
  return "-----------------------------\ncompressed size " + std::to_string(total) + " bytes\n";
}

}  // namespace vrx_fixture
