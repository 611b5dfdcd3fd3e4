// Commands that connect one anchor to a node as central, read an attribute
// of the node by its handle, and disconnect it.
//
// The caller holds no lock: each command takes its anchor's command lock
// for the dial or the ATT exchange and the gateway lock only while it reads
// or changes the slot, so a slow node or a deaf anchor holds up only the
// commands of that anchor. Each connection made gets an end-of-connection task that, once the link is
// gone for whatever reason (disconnect, the node, a lost line, a recovered
// anchor), removes it from its slot and says so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/state/server.h"

namespace server {

// "not connected"
const base::Error& errNotConnected();

// Errors: the slot errors of Server::slot, "default device is not set",
// "can't dial: ..." (the dial failed or its deadline passed, waiting for the
// anchor's other command included). Disconnect and read fail with "anchor
// busy" when another command holds the anchor for longer than any should.
base::Error CmdConnect(const std::shared_ptr<Server>& s, const std::string& mac, const std::string& line, int n);
// Ends the connection listed under `mac`; errNotConnected when there is none.
base::Error CmdDisconnect(const std::shared_ptr<Server>& s, const std::string& mac, const std::string& line, int n);
// Reads the attribute at `handle` over the connection listed under `mac`:
// "it's not connected" when there is none, "can't read handle: ..." when
// the read fails or `handle` is outside 0x0000 to 0xFFFF.
base::Result<std::vector<uint8_t>> cmdReadHandle(const std::shared_ptr<Server>& s, const std::string& mac,
                                                 const std::string& line, int n, int handle);
// Connect, read handle 0x0010, disconnect, printing each step.
base::Error CmdTest(const std::shared_ptr<Server>& s, const std::string& mac, const std::string& line, int n);

// Asks every open node connection to end and waits for them until
// `deadline`: nodes are not left connected until their supervision time-out
// when the gateway stops. Part of the gateway's stop work.
void closeNodeConnections(Server& s, base::TimePoint deadline);

}  // namespace server
