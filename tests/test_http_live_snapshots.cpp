// A live folder edited while eight keep-alive connections fetch a page and its assets as
// fast as they can from a server on four threads, set up as treebake-serve sets up a
// folder (compressed forms, the live-reload script in pages): every answer is one
// snapshot's file whole (its body, Content-Length and ETag all of one edit), and what one
// connection is given never comes from a snapshot older than one it was given before.
// ctest-label: threads
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "async_peer.h"
#include "tool/http/http.h"
#include "tool/live_folder.h"
#include "vrx_fixture.h"

using namespace vrx_fixture;
using async_test::run_until;

namespace {

// The folder: a page and its assets, each written at edit 0; edit e (from 1) rewrites
// files[(e - 1) % file_count] alone, renamed into place as editors save.
const char* const files[] = {"index.html", "app.js", "site.css", "data.json"};
constexpr int file_count = 4;
constexpr int edits = 64;
constexpr int clients = 8;

// A file's bytes after an edit: some 200 KB, a little more or less at each edit (so that
// the length tells the edit too), every line naming the edit.
std::string contents(int file, int edit) {
  const size_t size = 200 * 1024 + size_t(edit * 37 % 1000);
  std::string s;
  if (file == 0) s = "<!DOCTYPE html><head><title>edit " + std::to_string(edit) + "</title></head>\n";
  char line[64];
  for (int n = 0; s.size() < size; ++n) {
    snprintf(line, sizeof line, "edit %06d of %s, line %05d\n", edit, files[file], n);
    s += line;
  }
  s.resize(size);
  return s;
}
// As the server sends it: a page with the live-reload script before its </head>.
std::string served(int file, int edit) {
  std::string s = contents(file, edit);
  if (file == 0) s.insert(s.find("</head>"), tool::http::live_reload::script_tag);
  return s;
}
// The edit the bytes name, or -1.
int edit_of(const std::string& bytes) {
  const size_t at = bytes.find("edit ");
  return at == std::string::npos ? -1 : atoi(bytes.c_str() + at + 5);
}
// The edit after `edit` that rewrites the file again (past the last: never).
int next_edit_of(int file, int edit) {
  int e = edit + 1;
  while ((e - 1) % file_count != file) ++e;
  return e;
}

std::string decoded_brotli(const std::string& in) {
  std::string out(1 << 20, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "(not brotli)";
  out.resize(n);
  return out;
}

struct answer {
  int status = 0;
  std::string etag, encoding, body;
  bool has_length = false;
};

// A blocking keep-alive connection; its receive bound only matters on failure.
class connection {
 public:
  explicit connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{120, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~connection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    for (size_t at = 0; at < s.size();) {
      const ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  }
  // The next answer: its head, then as many bytes as its Content-Length says.
  bool read(answer& a) {
    size_t end;
    while ((end = got_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return false;
    a = answer();
    const std::string head = got_.substr(0, end + 2);
    got_.erase(0, end + 4);
    a.status = head.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(head.c_str() + 9) : 0;
    size_t length = 0;
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      const size_t eol = head.find("\r\n", at), colon = head.find(':', at);
      if (colon < eol) {
        std::string name = head.substr(at, colon - at);
        for (char& c : name) c = char(tolower(c));
        const std::string value = head.substr(colon + 2, eol - colon - 2);
        if (name == "content-length") {
          a.has_length = true;
          length = size_t(atoll(value.c_str()));
        } else if (name == "etag") {
          a.etag = value;
        } else if (name == "content-encoding") {
          a.encoding = value;
        }
      }
      at = eol + 2;
    }
    if (a.status == 304) length = 0;
    while (got_.size() < length)
      if (!more()) return false;
    a.body = got_.substr(0, length);
    got_.erase(0, length);
    return true;
  }

 private:
  bool more() {
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, size_t(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// What the clients found, shared between them.
struct findings {
  std::mutex lock;
  std::vector<std::string> faults;
  // Every tag seen, with the file, edit and encoding it came with, and back.
  std::map<std::string, std::tuple<int, int, std::string>> tags;
  std::map<std::tuple<int, int, std::string>, std::string> tag_of;
  std::atomic<uint64_t> answers{0};
  std::atomic<int> running{0}, rounds{0};

  void fault(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    if (faults.size() < 20) faults.push_back(what);
  }
  // False when the tag came before with another file, edit or encoding, or the file's
  // edit in that encoding with another tag.
  bool tag_fits(const std::string& tag, int file, int edit, const std::string& encoding) {
    std::lock_guard<std::mutex> hold(lock);
    const auto key = std::make_tuple(file, edit, encoding);
    const auto [t, new_tag] = tags.emplace(tag, key);
    const auto [k, new_key] = tag_of.emplace(key, tag);
    return t->second == key && k->second == tag;
  }
  // The file, edit and encoding a tag came with.
  std::tuple<int, int, std::string> of_tag(const std::string& tag) {
    std::lock_guard<std::mutex> hold(lock);
    const auto t = tags.find(tag);
    return t == tags.end() ? std::make_tuple(-1, -1, std::string()) : t->second;
  }
};

// One client: rounds of the page and its assets on one connection until done, half of
// the clients pipelining each round; some requests accept brotli, some revalidate.
void fetch(int port, int client, const std::atomic<bool>& done, findings& found) {
  struct ended {
    findings& f;
    ~ended() { --f.running; }
  } on_end{found};
  connection c(port);
  if (!c.connected()) return found.fault("client " + std::to_string(client) + ": no connection");
  std::string last_tag[file_count];
  // The latest edit that a snapshot this connection was given must have held.
  int proven = 0;
  for (int round = 0; !done; ++round) {
    std::string requests[file_count], asked_tag[file_count];
    for (int f = 0; f < file_count; ++f) {
      requests[f] = std::string("GET /") + files[f] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if ((round + f + client) % 2) requests[f] += "Accept-Encoding: gzip, br\r\n";
      if (round % 3 == 2 && !last_tag[f].empty()) {
        asked_tag[f] = last_tag[f];
        requests[f] += "If-None-Match: " + asked_tag[f] + "\r\n";
      }
      requests[f] += "\r\n";
    }
    const bool pipelined = client % 2;
    if (pipelined) {
      std::string all;
      for (const auto& r : requests) all += r;
      if (!c.send(all)) return found.fault("client " + std::to_string(client) + ": send failed");
    }
    for (int f = 0; f < file_count; ++f) {
      const std::string where = "client " + std::to_string(client) + " round " + std::to_string(round) + " " + files[f];
      answer a;
      if ((!pipelined && !c.send(requests[f])) || !c.read(a)) return found.fault(where + ": connection lost");
      ++found.answers;
      int edit;
      if (a.status == 304) {
        if (asked_tag[f].empty() || a.etag != asked_tag[f])
          return found.fault(where + ": 304 with tag " + a.etag + " for " + asked_tag[f]);
        edit = std::get<1>(found.of_tag(a.etag));
      } else if (a.status == 200) {
        if (!a.has_length) return found.fault(where + ": no Content-Length");
        if (a.encoding != "" && a.encoding != "br") return found.fault(where + ": encoded " + a.encoding);
        const std::string body = a.encoding == "br" ? decoded_brotli(a.body) : a.body;
        edit = edit_of(body);
        if (edit < 0 || edit > edits || (edit && (edit - 1) % file_count != f))
          return found.fault(where + ": no edit of this file in " + body.substr(0, 80));
        // The length framed the body: a length of another edit shows here, or in the
        // answers after it.
        if (body != served(f, edit))
          return found.fault(where + ": not edit " + std::to_string(edit) + " whole (" + std::to_string(body.size()) +
                             " bytes, " + a.encoding + ")");
        if (a.etag.empty() || !found.tag_fits(a.etag, f, edit, a.encoding))
          return found.fault(where + ": tag " + a.etag + " does not belong to edit " + std::to_string(edit) + " " +
                             a.encoding);
        last_tag[f] = a.etag;
      } else {
        return found.fault(where + ": status " + std::to_string(a.status));
      }
      // Given edit `edit` of the file: the snapshot held an edit from `edit` up to the
      // file's next one, which must not be before what earlier answers proved.
      if (next_edit_of(f, edit) - 1 < proven)
        return found.fault(where + ": edit " + std::to_string(edit) + " after a snapshot of edit " +
                           std::to_string(proven) + " or later");
      proven = std::max(proven, edit);
    }
    ++found.rounds;
  }
}

}  // namespace

TEST(live_snapshots, an_answer_is_of_one_snapshot_while_the_folder_changes_under_load) {
  const fs::path dir = scratch("live-snapshots"), drafts = scratch("live-snapshots-drafts");
  for (int f = 0; f < file_count; ++f) write_file(dir / files[f], contents(f, 0));
  tool::live_folder live(view(wide(dir.string())));
  tool::http::server_options o;
  o.threads = 4;
  tool::http::server web(o);
  auto mount = std::make_shared<tool::http::archive_mount>([&live] { return live.archive(); });
  mount->live = true;
  mount->compress = true;
  web.mount("/", mount);
  tool::http::live_reload reload(web, live, "/");
  ASSERT_TRUE(web.start());
  ASSERT_TRUE(run_until([&] { return web.listening() || web.failed(); }));
  ASSERT_TRUE(web.listening());

  findings found;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  found.running = clients;
  for (int c = 0; c < clients; ++c) threads.emplace_back(fetch, web.port(), c, std::cref(done), std::ref(found));
  // However the test ends, the clients end first, the server serving them meanwhile.
  struct joined {
    std::atomic<bool>& done;
    findings& found;
    std::vector<std::thread>& threads;
    ~joined() {
      done = true;
      run_until([&] { return found.running == 0; }, 300);
      for (auto& t : threads) t.join();
    }
  } join_clients{done, found, threads};

  auto edit_in_snapshot = [&](int f) {
    tool::slice<unsigned char> bytes = live.archive()->get(files[f]);
    return edit_of(std::string(reinterpret_cast<const char*>(bytes.start), std::min<size_t>(bytes.length, 80)));
  };
  for (int e = 1; e <= edits && found.running == clients; ++e) {
    SCOPED_TRACE(e);
    const int f = (e - 1) % file_count;
    write_file(drafts / files[f], contents(f, e));
    fs::rename(drafts / files[f], dir / files[f]);
    // One edit per snapshot, so that every snapshot is the folder after some edit; and
    // answers go out across every swap.
    ASSERT_TRUE(run_until([&] { return edit_in_snapshot(f) == e; }, 120));
    const uint64_t answered = found.answers;
    ASSERT_TRUE(run_until([&] { return found.answers >= answered + clients || found.running < clients; }, 120));
  }
  done = true;
  ASSERT_TRUE(run_until([&] { return found.running == 0; }, 300));
  for (const std::string& f : found.faults) ADD_FAILURE() << f;
  EXPECT_GE(found.answers, uint64_t(edits) * clients);
  EXPECT_GE(found.rounds, clients);
  EXPECT_GE(live.swaps(), uint64_t(edits));
}
