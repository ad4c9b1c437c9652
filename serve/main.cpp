// treebake-serve ARCHIVE [--host H] [--port N] [--allow-host NAME]...
// Serves an archive (raw, or a generated C++, C#, D or Go source) over HTTP until
// SIGINT or SIGTERM, and prints the URL it listens on.
#include <uv.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "inspect/archive_file.h"
#include "inspect/verify.h"
#include "tool/async/dispatch.h"
#include "tool/http/http.h"
#include "tool/vrx.h"

namespace {

const char usage_text[] =
    "usage: treebake-serve archive [--host H] [--port N] [--allow-host NAME]...\n"
    "Serves the archive (raw, or a generated C++, C#, D or Go source) over HTTP at\n"
    "H (default 127.0.0.1) on port N (default 0: a free port) until interrupted.\n";

// Exit statuses.
enum { ok = 0, usage = 1, unreadable = 2, cannot_listen = 3 };

bool read_port(const char* text, int& port) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (!*text || *end || value < 0 || value > 65535) return false;
  port = int(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    fputs(usage_text, stdout);
    return ok;
  }
  tool::http::server_options options;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!strcmp(argv[i], "--host") && has_value) options.host = argv[++i];
    else if (!strcmp(argv[i], "--port") && has_value && read_port(argv[i + 1], options.port)) ++i;
    else if (!strcmp(argv[i], "--allow-host") && has_value) options.allowed_hosts.push_back(argv[++i]);
    else if (!file && argv[i][0] != '-') file = argv[i];
    else {
      fputs(usage_text, stderr);
      return usage;
    }
  }
  if (!file) {
    fputs(usage_text, stderr);
    return usage;
  }

  inspect::archive_file input;
  if (!input.open(file)) {
    fprintf(stderr, "treebake-serve: %s\n", input.problem().c_str());
    return unreadable;
  }
  const tool::string problem = inspect::verify(input.bytes(), inspect::check_depth::tables);
  if (!problem.empty()) {
    fprintf(stderr, "treebake-serve: %s: %s\n", file, problem.c_str());
    return unreadable;
  }
  auto archive = std::make_shared<const tool::vrx>(input.bytes());

  tool::async::dispatch* d = tool::async::dispatch::current(true);
  uv_loop_t* loop = d->loop();
  static volatile sig_atomic_t stopping = 0;
  uv_signal_t signals[2];
  const int which[2] = {SIGINT, SIGTERM};
  for (int i = 0; i < 2; ++i) {
    uv_signal_init(loop, &signals[i]);
    uv_signal_start(&signals[i], [](uv_signal_t*, int) { stopping = 1; }, which[i]);
  }
  int status = ok;
  {
    tool::http::server web(options, d);
    web.mount("/", std::make_shared<tool::http::archive_mount>(tool::http::archive_mount::fixed(archive)));
    web.start();
    while (!web.listening() && !web.failed() && !stopping) {
      uv_run(loop, UV_RUN_ONCE);
      d->heartbeat();
    }
    if (web.failed() || !web.listening()) {
      if (!stopping) {
        fprintf(stderr, "treebake-serve: cannot listen on %s:%d: %s\n", options.host.c_str(), options.port,
                uv_strerror(web.failed() ? web.failed() : UV_EINVAL));
        status = cannot_listen;
      }
    } else {
      printf("serving %s at http://%s:%d/\n", file, options.host.c_str(), web.port());
      fflush(stdout);
      // Blocks until a socket, a timer or a signal needs the loop.
      while (!stopping) {
        uv_run(loop, UV_RUN_ONCE);
        d->heartbeat();
      }
    }
    web.stop();
  }
  for (auto& s : signals) uv_close(reinterpret_cast<uv_handle_t*>(&s), nullptr);
  d->heartbeat();
  tool::async::dispatch::shutdown_current();
  return status;
}
