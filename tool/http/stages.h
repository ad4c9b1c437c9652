// The steps of answering from an archive, in the order archive_mount runs them:
// find (or fallback) -> insert -> encoding -> cache -> validators -> range. Each is one
// decision on plain values, so a test drives it without a server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tool/http/request.h"
#include "tool/vrx.h"

namespace tool::http::stages {

// find: what a decoded path within a mount names, as a name ("#1" is a file called so,
// never entry index 1). "" and a path ending in "/" name that folder's index.html; a
// folder named without its "/" is redirected to it.
struct found {
  unsigned number = 0;    // entry number, 0 when nothing is served
  bool redirect = false;  // add "/" to the path
  bool index = false;     // number is the folder's index.html: its media type is HTML
};
found find_entry(const vrx& archive, std::string_view path);

// fallback: whether a request whose path found nothing asks for a client-side route of
// an app, to be answered with the app's page: a navigation (GET or HEAD with
// Sec-Fetch-Mode: navigate, or without Sec-Fetch-Mode an Accept naming text/html) to a
// path whose last segment has no extension ("settings/profile", not "app.js"). So a
// missing script, style sheet or fetch() stays a 404 and never gets HTML.
bool takes_fallback(const request& r, std::string_view path);

// insert: text added to an HTML page as it is sent (the live-reload client's script
// tag): before the first "</head" (in any letter case), else before the first "</body",
// else at the end. A page that holds marker already is sent as it is.
size_t insert_point(std::string_view html);
bool wants_insert(std::string_view html, std::string_view marker);
// The page with text inserted, or null when it is sent as it is.
std::shared_ptr<const std::string> inserted_page(std::string_view html, std::string_view text, std::string_view marker);
// The strong tag of a page with text inserted, from the page's own tag: another tag
// than the page's, the same for the same page and text.
std::string inserted_etag(std::string_view etag, std::string_view text);

// encoding: which stored form to send for an Accept-Encoding field (null when absent).
// q-values are honoured, q=0 refuses, "*" stands for codings not named; the original is
// sent unless a variant is allowed and not less preferred than the original.
enum class coding { identity, gzip, brotli };
coding choose_coding(const std::string* accept_encoding, bool have_brotli, bool have_gzip);

// cache: whether a file name carries a content hash in the forms bundlers write, so
// that its bytes never change under it: the stem (the name before its last extension)
// ends in a segment of at least 8 characters of [A-Za-z0-9_-] holding a digit and a
// letter, joined to a name by "-" or "." ("index-BxY7k2Qd.js", "main.3b4f9c2a1d8e.js").
// "-" also occurs inside hashes, so the shortest such tail of 8 or more decides:
// "roboto-v30-latin-regular.woff2" ends in words, not in a hash.
bool has_content_hash(std::string_view name);

// validators: an If-None-Match field (a list of tags, or "*") against the entity's
// strong tag, compared weakly as the field asks.
bool none_match_hits(std::string_view if_none_match, std::string_view etag);

// range: a Range field against a body of size bytes. One range of the bytes unit (a-b,
// a- or -n) is served; several, or a field in another form, are answered with the whole.
struct byte_range {
  uint64_t first = 0, last = 0;  // inclusive
};
enum class range_answer { whole, part, unsatisfiable };
range_answer pick_range(std::string_view range, uint64_t size, byte_range& out);

}  // namespace tool::http::stages
