// Command-line options of the "controller" model; they add to the scenario.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "controller_setup.h"

namespace sim {

// Binds command-line options to the fields of a ControllerOptions. CLI11 keeps references to those
// fields and writes them while parsing, so o must outlive the parse and is read only afterwards.
// The fault options stay raw text here; applyControllerOptions splits them and checks their
// ranges. An option that is not given leaves its field's default, such as -1 for population, which
// applyControllerOptions takes as not set.
inline void addControllerOptions(CLI::App& app, ControllerOptions& o) {
    app.add_option("--address-base", o.addressBase, "controller: anchor N's public address is this plus N");
    app.add_option("--silent", o.silent, "controller fault: this anchor never answers (ANCHOR)");
    app.add_option("--status", o.status, "controller fault: answer an opcode with a status (ANCHOR:OPCODE:STATUS)");
    app.add_option("--malformed", o.malformed,
                   "controller fault: malformed events (ANCHOR:KIND[,KIND], kinds length, short, reports, unknown)");
    app.add_option("--drop-reply", o.dropReply, "controller fault: no reply to the n-th command (ANCHOR:N)");
    app.add_option("--population", o.population, "controller: this many generated virtual nodes");
    app.add_flag("--flood", o.flood, "controller: scanning anchors send reports as fast as the gateway reads them");
    app.add_option("--flood-rate", o.floodRate, "controller: flood at this many reports per second per anchor");
    app.add_option("--flood-per-event", o.floodPerEvent, "controller: flood reports per event (1 to 8)");
    app.add_option("--flood-anchors", o.floodAnchors, "controller: anchors that flood (default: all)");
}

}  // namespace sim
