// Health events of lines and anchors (lost, back, recovering, ...): each goes
// to the process log and to the clients of GET /events, a server-sent event
// stream. The error stream carries only what the anchors themselves send.
#pragma once

#include <cstddef>
#include <string>

#include "server/http/http.h"

namespace server {

// One event, its text without a line end. Never waits: a client that falls
// behind by more than its backlog is dropped.
void healthEvent(const std::string& text);

// GET /events: "data: <milliseconds since the epoch>: <text>" per event, a
// comment line as heartbeat every `heartbeat`.
void registerHealthEvents(HttpServer& http, std::chrono::milliseconds heartbeat, std::size_t backlogBytes);

}  // namespace server
