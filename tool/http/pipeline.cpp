// The answer pipeline: Host check -> route -> mount or owner handler -> HEAD.
#include "tool/http/pipeline.h"

#include <algorithm>

namespace tool::http {

namespace {

std::string lower_case(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

// The host part of a Host field: without the port, an IPv6 literal without brackets,
// in lower case.
std::string host_name(std::string_view field) {
  std::string_view name = field;
  if (!name.empty() && name[0] == '[') {
    const size_t close = name.find(']');
    name = close == std::string_view::npos ? std::string_view() : name.substr(1, close - 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  return lower_case(name);
}

// The route's prefix covers path: equal, or followed by "/" in path.
bool covers(std::string_view prefix, std::string_view path) {
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || prefix.empty() || prefix.back() == '/' || path[prefix.size()] == '/';
}

}  // namespace

void pipeline::check_host(std::string host, std::vector<std::string> allowed) {
  checks_host_ = true;
  host_ = std::move(host);
  allowed_hosts_ = std::move(allowed);
}

void pipeline::guard_cross_site(bool refuse_loads, std::string resource_policy) {
  refuses_cross_site_loads_ = refuse_loads;
  resource_policy_ = std::move(resource_policy);
}

// A script, style sheet, image... that a page of another site loads: the browser asks
// no permission for it, and a script's source would run in that page.
bool pipeline::cross_site_load(const request& r) const {
  if (!refuses_cross_site_loads_) return false;
  const std::string* site = r.header("Sec-Fetch-Site");
  const std::string* mode = r.header("Sec-Fetch-Mode");
  return site && mode && same_token(*site, "cross-site") && same_token(*mode, "no-cors");
}

void pipeline::mount(std::string prefix, std::shared_ptr<const archive_mount> archive) {
  routes_.push_back({std::move(prefix), std::move(archive), nullptr, {}, nullptr});
}

void pipeline::handle(std::string prefix, handler h, handler_options options) {
  routes_.push_back({std::move(prefix), nullptr, std::move(h), options, nullptr});
}

void pipeline::insert_into_pages(std::string prefix, archive_mount::page_insert insert) {
  page_inserts_.emplace_back(std::move(prefix), std::move(insert));
}

void pipeline::stream(std::string prefix, stream_handler h) {
  routes_.push_back({std::move(prefix), nullptr, nullptr, {}, std::move(h)});
}

const stream_handler* pipeline::stream_of(const request& head) const {
  // A refused request gets its refusal from answer().
  if (!host_allowed(head) || cross_site_load(head)) return nullptr;
  const route* rt = route_of(head);
  return rt && rt->streamed ? &rt->streamed : nullptr;
}

bool pipeline::host_allowed(const request& r) const {
  if (!checks_host_) return true;
  const std::string* field = r.header("Host");
  // HTTP/1.1 requires Host; a 1.0 request without one is no browser's.
  if (!field) return r.version_major == 1 && r.version_minor == 0;
  // An absolute-form target's host replaces the field's, so it is the one checked.
  const std::string name = r.target_host.empty() ? host_name(*field) : lower_case(r.target_host);
  if (name.empty()) return false;
  if (name == "localhost" || same_token(name, host_)) return true;
  return std::any_of(allowed_hosts_.begin(), allowed_hosts_.end(),
                     [&](const std::string& h) { return same_token(h, name); });
}

const pipeline::route* pipeline::route_of(const request& r) const {
  const route* best = nullptr;
  for (const route& rt : routes_)
    if (covers(rt.prefix, r.path) && (!best || rt.prefix.size() > best->prefix.size())) best = &rt;
  return best;
}

uint64_t pipeline::body_limit(const request& head) const {
  if (!host_allowed(head)) return 0;
  const route* rt = route_of(head);
  return rt && rt->owner ? rt->options.max_body : 0;
}

bool pipeline::runs_on_owner_thread(const request& r) const {
  const route* rt = route_of(r);
  return rt && rt->owner && !rt->options.any_thread;
}

response pipeline::answer(const request& r) const {
  response a = route_answer(r);
  if (r.method == "HEAD") a.head_only = true;  // whoever answered: no body follows a HEAD
  add_policy(a);
  return a;
}

response pipeline::refusal(int status) const {
  response a = status_response(status);
  add_policy(a);
  return a;
}

void pipeline::add_policy(response& a) const {
  if (!resource_policy_.empty() && !a.header("Cross-Origin-Resource-Policy"))
    a.set_header("Cross-Origin-Resource-Policy", resource_policy_);
}

response pipeline::route_answer(const request& r) const {
  if (!host_allowed(r)) return status_response(r.header("Host") ? 421 : 400, "unknown host");
  if (cross_site_load(r)) return status_response(403, "cross-site load");
  const route* best = route_of(r);
  if (!best) return status_response(404);
  if (best->streamed) return status_response(500, "this route needs a streaming connection");
  // A body reaches only a handler that takes one, within its limit.
  if (!r.body.empty() && (!best->owner || r.body.size() > best->options.max_body)) return status_response(413);
  if (best->owner) return best->owner(r);
  std::string_view rest = std::string_view(r.path).substr(best->prefix.size());
  // "/app" for the mount "/app": its index lives at "/app/".
  if (rest.empty() && !best->prefix.empty() && best->prefix.back() != '/') return folder_redirect(r);
  const archive_mount::page_insert* insert = nullptr;
  size_t longest = 0;
  for (const auto& [prefix, text] : page_inserts_)
    if (covers(prefix, r.path) && (!insert || prefix.size() > longest)) {
      insert = &text;
      longest = prefix.size();
    }
  return best->archive->answer(r, rest, insert);
}

}  // namespace tool::http
