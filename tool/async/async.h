// Asynchronous connections: the per-thread dispatcher, its entities, and byte-stream,
// length-prefixed message and WebSocket client connections over local pipes and TCP.
#pragma once

#include "tool/async/dispatch.h"
#include "tool/async/entity.h"
#include "tool/async/pipe_connection.h"
#include "tool/async/data_connection.h"
#include "tool/async/websocket_connection.h"
