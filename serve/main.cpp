// treebake-serve ARCHIVE|FOLDER [--host H] [--port N] [--allow-host NAME]...
//                [--spa [FILE]] [--header 'PATTERN Name: value']...
//                [-i LIST] [-x LIST] [--follow-links] [--proxy PREFIX=URL]...
// Serves an archive (raw, or a generated C++, C#, D or Go source) over HTTP until
// SIGINT or SIGTERM, and prints the URL it listens on. A folder is packed as treebake
// packs it and served live: re-packed as it changes, with the live-reload script.
#include <sys/resource.h>
#include <sys/stat.h>
#include <uv.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inspect/archive_file.h"
#include "inspect/verify.h"
#include "serve/folder_rules.h"
#include "serve/sealed_copy.h"
#include "tool/async/dispatch.h"
#include "tool/http/http.h"
#include "tool/vrx.h"

namespace {

const char usage_text[] =
    "usage: treebake-serve archive|folder [--host H] [--port N] [--allow-host NAME]...\n"
    "                      [--head-timeout MS] [--idle-timeout MS] [--max-connections N]\n"
    "                      [--threads N]\n"
    "                      [--spa [FILE]] [--header 'PATTERN Name: value']... [--no-inject]\n"
    "                      [-i LIST] [-x LIST] [--follow-links] [--poll MS]\n"
    "                      [--proxy PREFIX=http://HOST:PORT]... [--proxy-timeout MS]\n"
    "                      [--proxy-allow-remote]\n"
    "Serves the archive (raw, or a generated C++, C#, D or Go source) over HTTP at\n"
    "H (default 127.0.0.1) on port N (default 0: a free port) until interrupted.\n"
    "A folder is served live: packed as treebake packs it, again whenever it changes;\n"
    "its pages get the live-reload script /.treebake/live.js (--no-inject: they\n"
    "include it themselves), and follow each change in place or by a reload.\n"
    "--poll: the folder is polled every MS ms instead of watched for change events\n"
    "(which 9p, NFS, SMB and FUSE mounts do not send: there it is polled anyway).\n"
    "--spa: a page's navigation to a path that finds nothing and has no extension\n"
    "(a client-side route) is answered with FILE (default index.html).\n"
    "Answers whose URL path matches PATTERN (a wildcard, as treebake's -i) get the\n"
    "header field, after the rules of a _headers file at the root of the archive.\n"
    "-i and -x select a folder's files as treebake's do; links that lead out of it and\n"
    "key and certificate names are left out unless --follow-links or -i takes them.\n"
    "--proxy forwards requests under PREFIX (WebSocket upgrades too) to a server on\n"
    "this machine; the longest prefix wins.\n"
    "--threads: threads that answer (default: the cores it may run on, at most 8).\n"
    "treebake-serve --help | -h | --version\n";
const char version_text[] = "treebake-serve " TREEBAKE_VERSION "\n";

// Past this many threads the default gains nothing measurable (bench/RESULTS.md).
constexpr unsigned max_default_threads = 8;

// Exit statuses.
enum { ok = 0, usage = 1, unreadable = 2, cannot_listen = 3 };

// A decimal number from low to high.
template <class T>
bool read_number(const char* text, T low, T high, T& out) {
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  if (!*text || *end || errno || value < (long long)low || value > (long long)high) return false;
  out = T(value);
  return true;
}

// Room for every connection the server takes, as far as the hard limit allows.
void raise_descriptor_limit(unsigned connections) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t want = rlim_t(connections) + 64;
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > want ? want : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Says what is wrong with the argument, then the usage text; the usage status.
int refuse(const char* argument, const char* next) {
  static const char* const options[] = {"--host", "--port", "--head-timeout", "--idle-timeout",
                                        "--max-connections", "--allow-host", "--header", "-i", "-x",
                                        "--proxy", "--proxy-timeout", "--poll", "--threads"};
  bool known = false;
  for (const char* o : options) known = known || (argument && !strcmp(argument, o));
  if (!argument) fputs("treebake-serve: no archive or folder given\n", stderr);
  else if (known && !next) fprintf(stderr, "treebake-serve: option %s needs a value\n", argument);
  else if (known) fprintf(stderr, "treebake-serve: %s is not a value %s takes\n", next, argument);
  else if (argument[0] == '-') fprintf(stderr, "treebake-serve: unknown option %s\n", argument);
  else fprintf(stderr, "treebake-serve: unexpected argument %s\n", argument);
  fputs(usage_text, stderr);
  return usage;
}

// The line after the serving line for a folder.
void say_how_changes_are_found(const tool::live_folder& folder, const char* file, bool asked) {
  const unsigned ms = folder.polling_ms();
  if (!ms) printf("watching %s for changes\n", file);
  else if (asked) printf("polling %s for changes every %u ms (--poll)\n", file, ms);
  else if (const char* kind = folder.eventless_file_system())
    printf("polling %s for changes every %u ms: a %s mount sends no change events\n", file, ms, kind);
  else printf("polling %s for changes every %u ms: it cannot be watched\n", file, ms);
}

// One --proxy PREFIX=URL, read into prefix and target; else says what is wrong.
bool read_proxy(const char* text, bool allow_remote, std::string& prefix, tool::http::proxy_target& target) {
  const char* equals = strchr(text, '=');
  std::string problem;
  if (!equals || text[0] != '/') {
    fprintf(stderr, "treebake-serve: --proxy takes PREFIX=http://HOST:PORT, as /api=http://127.0.0.1:8080\n");
    return false;
  }
  prefix.assign(text, size_t(equals - text));
  if (!tool::http::read_proxy_target(equals + 1, target, problem)) {
    fprintf(stderr, "treebake-serve: --proxy %s: %s\n", text, problem.c_str());
    return false;
  }
  if (!allow_remote && !tool::http::is_loopback(target.host)) {
    fprintf(stderr,
            "treebake-serve: --proxy %s: %s is not on this machine (127.0.0.1, ::1, localhost); "
            "--proxy-allow-remote forwards there\n",
            text, target.host.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    fputs(usage_text, stdout);
    return ok;
  }
  if (argc == 2 && !strcmp(argv[1], "--version")) {
    fputs(version_text, stdout);
    return ok;
  }
  tool::http::server_options options;
  options.threads = std::min(tool::http::usable_cores(), max_default_threads);
  const char* file = nullptr;
  tool::http::live_reload_options reload_options;
  std::vector<tool::http::header_rule> rules;
  unsigned poll_ms = 0;  // --poll
  std::string spa;
  bool spa_before_file = false;  // "--spa" came right before the archive, so it took no FILE
  serve::folder_choice choice;
  std::vector<const char*> proxies;
  tool::http::proxy_options proxy_options;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!strcmp(argv[i], "--host") && has_value) options.host = argv[++i];
    else if (!strcmp(argv[i], "--port") && has_value && read_number(argv[i + 1], 0, 65535, options.port)) ++i;
    else if (!strcmp(argv[i], "--head-timeout") && has_value &&
             read_number<uint64_t>(argv[i + 1], 1, UINT32_MAX, options.head_timeout_ms))
      ++i;
    else if (!strcmp(argv[i], "--idle-timeout") && has_value &&
             read_number<uint64_t>(argv[i + 1], 1, UINT32_MAX, options.keep_alive_timeout_ms))
      ++i;
    else if (!strcmp(argv[i], "--max-connections") && has_value &&
             read_number<unsigned>(argv[i + 1], 1, 1000000, options.max_connections))
      ++i;
    else if (!strcmp(argv[i], "--threads") && has_value && read_number<unsigned>(argv[i + 1], 1, 1024, options.threads))
      ++i;
    else if (!strcmp(argv[i], "--allow-host") && has_value) options.allowed_hosts.push_back(argv[++i]);
    else if (!strcmp(argv[i], "--poll") && has_value && read_number<unsigned>(argv[i + 1], 1, 3600000, poll_ms))
      ++i;
    else if (!strcmp(argv[i], "--no-inject")) reload_options.inject = false;
    else if (!strcmp(argv[i], "--spa")) {
      // FILE comes after the archive: "--spa dist" names the folder to serve.
      spa = file && has_value && argv[i + 1][0] != '-' ? argv[++i] : "index.html";
      while (spa[0] == '/') spa.erase(0, 1);
    } else if (!strcmp(argv[i], "--header") && has_value) {
      std::string problem;
      if (!tool::http::read_header_rule(argv[++i], rules.emplace_back(), problem)) {
        fprintf(stderr, "treebake-serve: --header '%s': %s\n", argv[i], problem.c_str());
        return usage;
      }
    }
    else if (!strcmp(argv[i], "-i") && has_value) choice.include = tool::ustring(argv[++i]);
    else if (!strcmp(argv[i], "-x") && has_value) choice.exclude = tool::ustring(argv[++i]);
    else if (!strcmp(argv[i], "--follow-links")) choice.follow_links = true;
    else if (!strcmp(argv[i], "--proxy") && has_value) proxies.push_back(argv[++i]);
    else if (!strcmp(argv[i], "--proxy-timeout") && has_value &&
             read_number<uint64_t>(argv[i + 1], 1, UINT32_MAX, proxy_options.timeout_ms))
      ++i;
    else if (!strcmp(argv[i], "--proxy-allow-remote")) proxy_options.allow_remote = true;
    else if (!file && argv[i][0] != '-') {
      file = argv[i];
      if (i > 1 && !strcmp(argv[i - 1], "--spa")) spa_before_file = true;
    } else if (spa_before_file && argv[i][0] != '-' && argv[i - 1] == file) {
      // "--spa app.html dist": app.html was taken for the archive.
      fprintf(stderr, "treebake-serve: unexpected argument %s: --spa takes FILE only after the archive (%s --spa %s)\n",
              argv[i], argv[i], file);
      fputs(usage_text, stderr);
      return usage;
    } else return refuse(argv[i], has_value ? argv[i + 1] : nullptr);
  }
  if (!file) return refuse(nullptr, nullptr);
  std::vector<std::pair<std::string, tool::http::proxy_target>> forwards(proxies.size());
  for (size_t i = 0; i < proxies.size(); ++i) {
    if (!read_proxy(proxies[i], proxy_options.allow_remote, forwards[i].first, forwards[i].second)) return usage;
    // Only the first route of a prefix would ever answer: the other would be lost unsaid.
    for (size_t j = 0; j < i; ++j)
      if (forwards[j].first == forwards[i].first) {
        fprintf(stderr, "treebake-serve: --proxy %s is given twice (%s, %s)\n", forwards[i].first.c_str(),
                forwards[j].second.text.c_str(), forwards[i].second.text.c_str());
        return usage;
      }
  }

  struct stat info;
  const bool live = stat(file, &info) == 0 && S_ISDIR(info.st_mode);
  if (!live && (choice.follow_links || !choice.include.empty() || !choice.exclude.empty())) {
    fprintf(stderr, "treebake-serve: -i, -x and --follow-links select the files of a folder, %s is none\n", file);
    return usage;
  }
  inspect::archive_file input;
  serve::sealed_copy raw_copy;
  std::shared_ptr<const tool::vrx> archive;
  choice.folder = file;
  serve::folder_rules published(choice);  // outlives the live folder, which calls it
  std::unique_ptr<tool::live_folder> folder;
  if (live) {
    tool::live_options live_options = published.live_options();
    live_options.poll_ms = poll_ms;
    folder = std::make_unique<tool::live_folder>(tool::ustring(file).chars(), live_options);
  } else {
    if (poll_ms) {
      fprintf(stderr, "treebake-serve: --poll: %s is not a folder\n", file);
      return usage;
    }
    if (!input.open(file)) {
      fprintf(stderr, "treebake-serve: %s\n", input.problem().c_str());
      return unreadable;
    }
    const tool::string problem = inspect::verify(input.bytes(), inspect::check_depth::tables);
    if (!problem.empty()) {
      fprintf(stderr, "treebake-serve: %s: %s\n", file, problem.c_str());
      return unreadable;
    }
    // A raw archive's stored entries go out with sendfile, from a sealed copy of the
    // bytes just checked: a rewrite of the file cannot change what goes out under the
    // tags made now.
    if (!strcmp(input.form(), "raw") && raw_copy.make(input.bytes())) input = inspect::archive_file();
    archive = std::make_shared<const tool::vrx>(raw_copy ? raw_copy.bytes() : input.bytes());
  }
  // What is served at "/": the archive, or the folder's latest snapshot.
  auto mount = std::make_shared<tool::http::archive_mount>(folder ? tool::http::archive_mount::following(*folder)
                                                                   : tool::http::archive_mount::fixed(archive));
  mount->live = live;
  mount->rules = tool::http::header_rules(rules);
  mount->fallback = spa;
  // Entries without twins are sent compressed too; the forms are started by the first
  // look at the snapshot (headers_problem, below), so before the first request.
  mount->compress = true;
  if (live)
    mount->missing = [&published](std::string_view path, tool::http::response& refused) {
      serve::say_why_missing(published, path, refused);
    };
  // A live folder may not hold its page yet while its build runs.
  if (!spa.empty() && archive && !archive->number_of_name(spa)) {
    fprintf(stderr, "treebake-serve: --spa: %s is not in %s\n", spa.c_str(), file);
    return usage;
  }
  const std::string headers_problem = mount->headers_problem();
  if (!headers_problem.empty()) {
    fprintf(stderr, "treebake-serve: %s: %s\n", file, headers_problem.c_str());
    return unreadable;
  }
  mount->on_bad_headers = [file](const std::string& problem) {
    fprintf(stderr, "treebake-serve: %s: %s (served without its rules until it reads)\n", file, problem.c_str());
  };
  raise_descriptor_limit(options.max_connections);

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
    std::unique_ptr<tool::http::live_reload> reload;
    if (raw_copy) mount->file = {raw_copy.fd(), raw_copy.bytes()};
    web.mount("/", mount);
    if (folder) reload = std::make_unique<tool::http::live_reload>(web, *folder, "/", reload_options);
    std::string problem;
    for (const auto& [prefix, target] : forwards) tool::http::forward(web, prefix, target, proxy_options, problem);
    web.start();
    // An IPv6 address stands in brackets before the port.
    const std::string host = options.host.find(':') == std::string::npos ? options.host : "[" + options.host + "]";
    // run_for, not a wait of the loop's own: the wake of a call another thread posts
    // during a heartbeat is spent by then, and the wait would not see the call.
    while (!web.listening() && !web.failed() && !stopping) d->run_for(1000);
    if (web.failed() || !web.listening()) {
      if (!stopping) {
        fprintf(stderr, "treebake-serve: cannot listen on %s:%d: %s\n", host.c_str(), options.port,
                uv_strerror(web.failed() ? web.failed() : UV_EINVAL));
        status = cannot_listen;
      }
    } else {
      printf("serving %s%s at http://%s:%d/\n", file, folder ? " live" : "", host.c_str(), web.port());
      if (folder) say_how_changes_are_found(*folder, file, poll_ms != 0);
      fflush(stdout);
      // Blocks until a socket, a timer, a signal or another thread needs the loop.
      while (!stopping) d->run_for(60000);
    }
    web.stop();
  }
  // The threads that compress and watch end before the loop they report to closes.
  mount.reset();
  folder.reset();
  for (auto& s : signals) uv_close(reinterpret_cast<uv_handle_t*>(&s), nullptr);
  d->heartbeat();
  tool::async::dispatch::shutdown_current();
  return status;
}
