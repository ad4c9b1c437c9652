// A blocking HTTP client over a real socket for the server tests, and a splitter of the
// answers it reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace http_fixture {

// A blocking client socket with a receive timeout, so that a test fails instead of
// hanging when the server never answers.
class client {
 public:
  // receive_buffer: the socket's receive buffer, when not the system's.
  explicit client(int port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Ends our sending side only, as `nc -N` does; answers can still come back.
  void half_close() { shutdown(fd_, SHUT_WR); }
  void send(const std::string& s) {
    for (size_t at = 0; at < s.size();) {
      const ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += size_t(n);
    }
  }
  // Everything until the server closes (or the timeout).
  std::string read_all() {
    std::string got;
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
  }
  // At least n bytes, or what came before the close.
  std::string read_at_least(size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      const ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    return got;
  }
  // One whole answer that has a body, its first bytes in got: its head, then as many
  // bytes as it announces.
  std::string read_answer(std::string got = {}) {
    char buf[65536];
    size_t end = std::string::npos, want = 0;
    for (;;) {
      if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
        const size_t cl = got.find("Content-Length: ");
        want = end + 4 + (cl < end ? size_t(atoll(got.c_str() + cl + 16)) : 0);
      }
      if (end != std::string::npos && got.size() >= want) return got;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
  }
  // True when the server has closed within the timeout: an end of stream, or a reset
  // when it closed with our request unread.
  bool closed_by_server() {
    char c;
    const ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct parsed {
  int status = 0;
  std::string head, body;
};
// Splits a stream of answers to requests that all had bodies (no HEAD, no 304).
std::vector<parsed> split_answers(const std::string& stream) {
  std::vector<parsed> out;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t end = stream.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    parsed p;
    p.head = stream.substr(at, end + 4 - at);
    p.status = atoi(p.head.c_str() + 9);
    const size_t cl = p.head.find("Content-Length: ");
    const size_t length = cl == std::string::npos ? 0 : size_t(atoll(p.head.c_str() + cl + 16));
    p.body = stream.substr(end + 4, length);
    at = end + 4 + length;
    out.push_back(p);
  }
  return out;
}

}  // namespace http_fixture
