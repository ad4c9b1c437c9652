// HTTP/1.1 serving on the asynchronous layer: archives mounted at URL prefixes (with
// media types, entity tags, ranges and pre-compressed variants), owner handlers and
// upgrades. Requests are parsed by http_parser.
#pragma once

#include "tool/http/request.h"
#include "tool/http/response.h"
#include "tool/http/request_reader.h"
#include "tool/http/archive_mount.h"
#include "tool/http/pipeline.h"
#include "tool/http/server.h"
#include "tool/http/proxy.h"
#include "tool/http/websocket.h"
#include "tool/http/live_reload.h"
