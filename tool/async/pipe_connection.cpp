// Setting a pipe connection up: local pipes, TCP with name lookup, accepting.
#include "tool/async/pipe_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tool::async {

string pipe_folder() { return string::format("/tmp/korvan-pipes-%u", unsigned(geteuid())); }

string compose_pipe_name(const string& name) {
  string path = pipe_folder();
  path += '/';
  path += name;
  return path;
}

int prepare_pipe_folder(const char* folder) {
  if (mkdir(folder, S_IRWXU) != 0 && errno != EEXIST) return uv_translate_sys_error(errno);
  // Whoever made it first: it must be a real folder of ours that nobody else may enter.
  struct stat st;
  if (lstat(folder, &st) != 0) return uv_translate_sys_error(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return UV_EACCES;
  return 0;
}

namespace {

// True when path is a socket of ours that nothing listens on: left by a listener that
// died without closing it.
bool is_stale_pipe(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return false;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// The path of the pipe called name, once its folder is ready, or a libuv error. A name
// is one entry of the folder: a "/" in it could lead out of the folder. libuv would cut
// a path too long for the socket address, which would name another pipe.
int pipe_path(const string& name, string& path) {
  if (name.empty() || strchr(name.c_str(), '/') || name == "." || name == "..") return UV_EINVAL;
  path = compose_pipe_name(name);
  if (path.length() >= sizeof(sockaddr_un::sun_path)) return UV_ENAMETOOLONG;
  return prepare_pipe_folder(pipe_folder().c_str());
}

bool valid_port(int port, bool any_allowed) { return port >= (any_allowed ? 0 : 1) && port <= 65535; }

// The user at the other end of a connected local pipe, or -1.
long peer_user(uv_pipe_t* pipe) {
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(pipe), &fd) != 0) return -1;
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return long(cred.uid);
}

}  // namespace

bool pipe_connection::connect(const string& name) {
  if (state != NONE || handle_ready) return false;
  transport = 0;
  is_pipe = true;
  uv_pipe_init(loop(), &handle.pipe, 0);
  handle_ready = true;
  state = CONNECTING;
  string path;
  int rc = pipe_path(name, path);
  if (rc < 0) {
    fail(rc);
    return false;
  }
  uv_pipe_connect(&setup_parts().connect_request, &handle.pipe, path.c_str(), on_connected);
  return true;
}

bool pipe_connection::listen(const string& name) {
  if (state != NONE || handle_ready) return false;
  transport = 0;
  is_pipe = true;
  uv_pipe_init(loop(), &handle.pipe, 0);
  handle_ready = true;
  state = CONNECTING;  // not yet listening, but close() must release the handle
  string path;
  int rc = pipe_path(name, path);
  if (rc == 0) rc = uv_pipe_bind(&handle.pipe, path.c_str());
  if (rc == UV_EADDRINUSE && is_stale_pipe(path.c_str()) && ::unlink(path.c_str()) == 0)
    rc = uv_pipe_bind(&handle.pipe, path.c_str());
  // The folder already keeps everyone else out; the mode says so on the pipe too.
  if (rc == 0 && chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) rc = uv_translate_sys_error(errno);
  if (rc == 0) rc = uv_listen(&handle.stream, backlog, on_incoming);
  if (rc < 0) {
    fail(rc);
    return false;
  }
  state = LISTENING;
  return true;
}

pipe_connection::setup& pipe_connection::setup_parts() {
  if (!setup_) {
    setup_ = std::make_unique<setup>();
    setup_->lookup.data = setup_->connect_request.data = this;
  }
  return *setup_;
}

bool pipe_connection::start_lookup(const string& host, int port, bool ipv6) {
  uv_tcp_init(loop(), &handle.tcp);
  handle_ready = true;
  is_pipe = false;
  if (!valid_port(port, wants_listen)) {  // the system would take it modulo 65536
    state = RESOLVING;
    fail(UV_EINVAL);
    return false;
  }
  char digits[16];
  snprintf(digits, sizeof digits, "%d", port);
  setup& parts = setup_parts();
  parts.port_text = string(digits);
  state = RESOLVING;
  struct addrinfo hints{};
  hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // A numeric address needs no lookup: no round trip through libuv's thread pool.
  sockaddr_storage numeric{};
  if ((ipv6 ? uv_ip6_addr(host.c_str(), port, reinterpret_cast<sockaddr_in6*>(&numeric))
            : uv_ip4_addr(host.c_str(), port, reinterpret_cast<sockaddr_in*>(&numeric))) == 0) {
    use_address(reinterpret_cast<const sockaddr*>(&numeric));
    return state != CLOSING && state != CLOSED;
  }
  int rc = uv_getaddrinfo(loop(), &parts.lookup, on_lookup, host.c_str(), parts.port_text.c_str(), &hints);
  if (rc < 0) {
    fail(rc);
    return false;
  }
  lookup_pending = true;
  ++dispatcher()->pending_lookups;
  return true;
}

bool pipe_connection::connect(const string& host, int port, bool flag) {
  if (state != NONE || handle_ready) return false;
  transport = 1 + flag;
  wants_listen = false;
  return start_lookup(host, port, strchr(host.c_str(), ':') != nullptr);
}

bool pipe_connection::listen(const string& host, int port, bool flag) {
  if (state != NONE || handle_ready) return false;
  transport = 1 + flag;
  wants_listen = true;
  return start_lookup(host, port, strchr(host.c_str(), ':') != nullptr);
}

void pipe_connection::on_lookup(uv_getaddrinfo_t* req, int status, struct addrinfo* res) {
  auto* c = static_cast<pipe_connection*>(req->data);
  c->lookup_pending = false;
  --c->dispatcher()->pending_lookups;
  if (c->state != RESOLVING) {
    // Closed while the lookup ran; the connection may be waiting only for this.
    if (res) uv_freeaddrinfo(res);
    if (c->is_closed() && !c->is_referenced() && !c->in_list()) delete c;
    else c->tell_closed();
    return;
  }
  if (status < 0) {
    c->fail(status);
    return;
  }
  if (!res) {
    c->close();
    return;
  }
  c->use_address(res->ai_addr);
  uv_freeaddrinfo(res);
}

void pipe_connection::use_address(const sockaddr* address) {
  int rc;
  if (wants_listen) {
    rc = sharing == port_group::none ? uv_tcp_bind(&handle.tcp, address, 0) : bind_shared(address);
    if (rc == 0) rc = uv_listen(&handle.stream, backlog, on_incoming);
    if (rc < 0) return fail(rc);
    state = LISTENING;
    handle_listening();
    return;
  }
  rc = uv_tcp_connect(&setup_parts().connect_request, &handle.tcp, address, on_connected);
  state = CONNECTING;
  if (rc < 0) return fail(rc);
}

// A new group's first listener binds as a listener of its own does, which fails where
// any socket holds the address, and only then lets others share it: a check made apart
// from the bind would leave a moment in which another server could take the port too.
// Sharing counts at listen, and for every later bind, so it may be set after the bind.
int pipe_connection::bind_shared(const sockaddr* address) {
#ifdef SO_REUSEPORT
  const int on = 1;
  if (sharing == port_group::start) {
    int rc = uv_tcp_bind(&handle.tcp, address, 0);
    uv_os_fd_t fd;
    if (rc == 0) rc = uv_fileno(&handle.any, &fd);
    if (rc == 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      rc = errno == ENOPROTOOPT ? UV_ENOTSUP : uv_translate_sys_error(errno);
    return rc;
  }
  const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return uv_translate_sys_error(errno);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    const int rc = errno == ENOPROTOOPT ? UV_ENOTSUP : uv_translate_sys_error(errno);
    ::close(fd);
    return rc;
  }
  if (int rc = uv_tcp_open(&handle.tcp, fd); rc < 0) {
    ::close(fd);
    return rc;
  }
  return uv_tcp_bind(&handle.tcp, address, 0);
#else
  (void)address;
  return UV_ENOTSUP;
#endif
}

bool pipe_connection::adopt(int fd) {
  if (state != NONE || handle_ready) {
    ::close(fd);
    return false;
  }
  uv_tcp_init(loop(), &handle.tcp);
  handle_ready = true;
  is_pipe = false;
  transport = 1;
  state = CONNECTING;
  if (int rc = uv_tcp_open(&handle.tcp, fd); rc < 0) {
    ::close(fd);
    fail(rc);
    return false;
  }
  set_state(CONNECTED);
  return state == CONNECTED;
}

int pipe_connection::accept_socket() {
  if (state != LISTENING || is_pipe) return -1;
  // libuv hands an accepted socket only to a handle, of this loop: it leaves by a copy.
  auto* taken = new uv_tcp_t;
  uv_tcp_init(loop(), taken);
  int copy = -1;
  uv_os_fd_t fd;
  if (uv_accept(&handle.stream, reinterpret_cast<uv_stream_t*>(taken)) == 0 &&
      uv_fileno(reinterpret_cast<uv_handle_t*>(taken), &fd) == 0)
    copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  uv_close(reinterpret_cast<uv_handle_t*>(taken), [](uv_handle_t* h) { delete reinterpret_cast<uv_tcp_t*>(h); });
  return copy;
}

bool pipe_connection::can_share_ports() {
#ifdef SO_REUSEPORT
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  const bool can = setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  ::close(fd);
  return can;
#else
  return false;
#endif
}

void pipe_connection::on_connected(uv_connect_t* req, int status) {
  auto* c = static_cast<pipe_connection*>(req->data);
  // The request is done with; a connection may last long after it.
  const std::unique_ptr<setup> done = std::move(c->setup_);
  if (c->state != CONNECTING) return;  // closed meanwhile: the request was cancelled
  if (status < 0) return c->fail(status);
  if (c->is_pipe && peer_user(&c->handle.pipe) != long(geteuid())) {
    // Someone else's listener at our pipe's name: nothing may be sent to it.
    return c->fail(UV_EACCES);
  }
  c->set_state(CONNECTED);
  if (c->state == CONNECTED) c->handle_connect();
}

void pipe_connection::on_incoming(uv_stream_t* server, int status) {
  auto* c = static_cast<pipe_connection*>(server->data);
  if (c->state == LISTENING) c->handle_incoming(status);
}

bool pipe_connection::accept(pipe_connection* incoming) {
  if (state != LISTENING || !incoming || incoming->state != NONE || incoming->handle_ready) return false;
  incoming->is_pipe = is_pipe;
  if (is_pipe) uv_pipe_init(incoming->loop(), &incoming->handle.pipe, 0);
  else uv_tcp_init(incoming->loop(), &incoming->handle.tcp);
  incoming->handle_ready = true;
  incoming->transport = transport;
  incoming->state = CONNECTING;
  int rc = uv_accept(&handle.stream, &incoming->handle.stream);
  if (rc < 0) {
    incoming->close();
    fail(rc);
    return false;
  }
  incoming->set_state(CONNECTED);
  return incoming->state == CONNECTED;
}

int pipe_connection::descriptor() const {
  uv_os_fd_t fd;
  if (!handle_ready || uv_fileno(&handle.any, &fd) != 0) return -1;
  return fd;
}

namespace {

// An address as text ("127.0.0.1", "::1"), or empty for one of another kind.
std::string address_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) uv_ip4_name(reinterpret_cast<const sockaddr_in*>(&addr), text, sizeof text);
  else if (addr.ss_family == AF_INET6) uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(&addr), text, sizeof text);
  return text;
}

}  // namespace

std::string pipe_connection::peer_address() const {
  if (!handle_ready || is_pipe || state != CONNECTED) return std::string();
  sockaddr_storage addr;
  int len = sizeof addr;
  if (uv_tcp_getpeername(&handle.tcp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::string();
  return address_text(addr);
}

std::string pipe_connection::local_address() const {
  if (!handle_ready || is_pipe) return std::string();
  sockaddr_storage addr;
  int len = sizeof addr;
  if (uv_tcp_getsockname(&handle.tcp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::string();
  return address_text(addr);
}

int pipe_connection::local_port() const {
  if (!handle_ready || is_pipe) return 0;
  sockaddr_storage addr;
  int len = sizeof addr;
  if (uv_tcp_getsockname(&handle.tcp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace tool::async
