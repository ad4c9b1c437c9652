// Header rewriting for forwarding: hop-by-hop fields out, Forwarded fields in, framing
// chosen for each side.
#include "tool/http/proxy_headers.h"

#include <cctype>

namespace tool::http {

namespace {

// Calls f on each comma-separated item of a field list, trimmed.
template <class F>
void each_item(std::string_view list, F f) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool has_item(std::string_view list, std::string_view token) {
  bool found = false;
  each_item(list, [&](std::string_view item) { found = found || same_token(item, token); });
  return found;
}

void add(std::string& head, std::string_view name, std::string_view value) {
  head.append(name);
  head += ": ";
  head.append(value);
  head += "\r\n";
}

// A Forwarded node: an IPv6 address in brackets, quoted (RFC 7239 6).
std::string forwarded_node(const std::string& address) {
  if (address.find(':') == std::string::npos) return address;
  return "\"[" + address + "]\"";
}

// A Forwarded value that needs quoting (a Host with a port has a ':').
std::string forwarded_value(const std::string& value) {
  for (char c : value)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '~'))
      return "\"" + value + "\"";
  return value;
}

bool is_upgrade(const request& r) {
  return r.header("Upgrade") && has_item(r.header_list("Connection"), "upgrade");
}

}  // namespace

bool hop_by_hop(std::string_view name, std::string_view connection) {
  static const char* const fields[] = {"connection", "proxy-connection", "keep-alive", "te",
                                       "transfer-encoding", "upgrade"};
  for (const char* f : fields)
    if (same_token(name, f)) return true;
  return has_item(connection, name);
}

std::string backend_request_head(const request& r, const forward_context& c) {
  const std::string connection = r.header_list("Connection");
  const bool upgrade = is_upgrade(r);
  std::string head;
  head.reserve(512);
  head += r.method;
  head += ' ';
  head += c.base_path;
  head += r.raw_path.empty() ? "/" : r.raw_path;
  if (!r.query.empty()) {
    head += '?';
    head += r.query;
  }
  head += " HTTP/1.1\r\n";
  add(head, "Host", c.backend_host);
  const std::string* host = r.header("Host");
  std::string forwarded, forwarded_for;
  for (const auto& [name, value] : r.headers) {
    if (hop_by_hop(name, connection) || same_token(name, "host") || same_token(name, "x-forwarded-host") ||
        same_token(name, "x-forwarded-proto"))
      continue;
    // The chain so far is kept; this hop is added to it.
    if (same_token(name, "forwarded") || same_token(name, "x-forwarded-for")) {
      std::string& list = same_token(name, "forwarded") ? forwarded : forwarded_for;
      if (!list.empty()) list += ", ";
      list += value;
      continue;
    }
    add(head, name, value);
  }
  // This hop's element: for=...;host=...;proto=...
  std::string element;
  auto pair = [&element](std::string_view key, const std::string& value) {
    if (!element.empty()) element += ';';
    element.append(key);
    element += '=';
    element += value;
  };
  if (!c.client.empty()) pair("for", forwarded_node(c.client));
  if (host) pair("host", forwarded_value(*host));
  pair("proto", c.proto);
  auto joined = [](std::string list, const std::string& item) {
    if (!list.empty() && !item.empty()) list += ", ";
    list += item;
    return list;
  };
  add(head, "Forwarded", joined(forwarded, element));
  const std::string chain = joined(forwarded_for, c.client);
  if (!chain.empty()) add(head, "X-Forwarded-For", chain);
  if (host) add(head, "X-Forwarded-Host", *host);
  add(head, "X-Forwarded-Proto", c.proto);
  if (r.header("Transfer-Encoding")) add(head, "Transfer-Encoding", "chunked");
  if (upgrade) {
    add(head, "Connection", "Upgrade");
    add(head, "Upgrade", r.header_list("Upgrade"));
  } else {
    add(head, "Connection", "close");
  }
  head += "\r\n";
  return head;
}

client_head client_response_head(const backend_head& b, const request& r) {
  std::string connection;
  for (const auto& [name, value] : b.headers) {
    if (!same_token(name, "connection")) continue;
    if (!connection.empty()) connection += ", ";
    connection += value;
  }
  client_head out;
  const bool switching = b.status == 101;
  const bool interim = b.status < 200 && !switching;
  const bool bodiless = b.status < 200 || b.status == 204 || b.status == 304 || r.method == "HEAD";
  const bool http11 = r.version_major == 1 && r.version_minor >= 1;
  if (bodiless) out.framing = body_framing::none;
  else if (b.has_length) out.framing = body_framing::length;
  else out.framing = http11 ? body_framing::chunked : body_framing::until_close;
  out.keep_alive = r.keep_alive && !switching && out.framing != body_framing::until_close;

  std::string& head = out.text;
  head.reserve(512);
  head += "HTTP/1.1 ";
  head += std::to_string(b.status);
  head += ' ';
  head += b.reason;
  head += "\r\n";
  for (const auto& [name, value] : b.headers) {
    if (switching && same_token(name, "upgrade")) {
      add(head, name, value);
      continue;
    }
    if (hop_by_hop(name, connection)) continue;
    // Bytes go on as they come, chunked: a length would no longer be the body's.
    if (out.framing == body_framing::chunked && same_token(name, "content-length")) continue;
    add(head, name, value);
  }
  if (out.framing == body_framing::chunked) add(head, "Transfer-Encoding", "chunked");
  if (switching) add(head, "Connection", "Upgrade");
  else if (!interim) add(head, "Connection", out.keep_alive ? "keep-alive" : "close");
  head += "\r\n";
  return out;
}

}  // namespace tool::http
