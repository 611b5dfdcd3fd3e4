// The control port: a TCP port where tests and benchmarks switch faults while
// gateways are connected. One command per line, one answer line per command:
//
//   drop              end every gateway connection now      -> ok <closed>
//   refuse MS         turn new gateways away for MS ms      -> ok
//   silence N [off|hold]  anchor N delivers no reports until an HCI Reset (or off;
//                     held: until off)
//   deaf N MS         anchor N answers no command for MS ms
//   hold-completions N [off]  anchor N sends no Number Of Completed Packets
//   reboot N          anchor N restarts: forgets its settings (scanning,
//                     advertising, parameters, links) and sends its boot text
//                     again, in every session  -> ok <sessions>
//   node ADDR KIND [N]  a link fault for the node (att-silent, malformed,
//                     oversize, disconnect-on-read N, signal-on-connect)
//   node ADDR off     the node's link faults from here end
//   central [ADDR]    how the node centrals' scripts went
//                     -> ok <addr> runs=<n> passed=<n> failed=<n> state=<state>[; ...]
//   status            -> ok sessions=<n> refusing=<0|1> silent=<list> deaf=<list>
//
// A bad command is answered "error: <reason>" and changes nothing.
#pragma once

#include <asio.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge.h"
#include "scenario.h"

namespace sim {

class ControlPort {
public:
    // Serves on `io`, which must outlive every connection it accepted.
    ControlPort(asio::io_context& io, std::vector<Bridge*> bridges, const Scenario& sc);

    // Listens on the scenario's address and control port.
    base::Error start();
    int port() const;  // the bound port

    // One command line (without its line feed); the answer without one.
    std::string execute(std::string_view line);

private:
    struct Conn;
    void acceptNext();
    std::string nodeCommand(const std::vector<std::string_view>& words);
    std::string centralCommand(const std::vector<std::string_view>& words);

    asio::io_context& io_;
    std::vector<Bridge*> bridges_;
    int anchors_ = 0;  // the most any bridge has
    const Scenario sc_;
    asio::ip::tcp::acceptor acceptor_;
};

}  // namespace sim
