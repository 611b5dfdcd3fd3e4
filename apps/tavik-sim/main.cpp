// Tavik-Sim: plays a line's serial bridge for tests and development. It
// listens on TCP and UDP, speaks ryx, and holds N anchors on channels 5*N+1.
#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <optional>

#include "base/log.h"
#include "bridge.h"
#include "control.h"
#include "controller_air.h"
#include "controller_options.h"
#include "ryx/ryx.h"
#include "scenario.h"

#ifndef TAVIK_COMPILE_DATE
#define TAVIK_COMPILE_DATE "01.01.1970"
#endif

int main(int argc, char** argv) {
    base::setDefaultThreadStack(256 * 1024);
    CLI::App app{"Tavik-Sim: a simulated serial bridge with BLE anchors behind it"};
    std::string scenarioPath;
    sim::Scenario cli;
    app.add_option("--scenario", scenarioPath, "YAML scenario file (options given here win over it)");
    app.add_option("--listen", cli.listen, "address to listen on");
    app.add_option("--tcp-port", cli.tcpPort, "TCP port (0: any free port, -1: off)");
    app.add_option("--udp-port", cli.udpPort, "UDP port (0: any free port, -1: off)");
    app.add_option("--control-port", cli.controlPort,
                   "control port for faults at run time (0: any free port, -1: off, the default)");
    app.add_option("--anchors", cli.anchors, "number of anchors");
    app.add_option("--boot-text", cli.bootText, "text each anchor sends when a gateway connects");
    app.add_option("--model", cli.model, "anchor model");
    app.add_flag("--verbose", cli.verbose, "log every frame received");
    app.add_option("--garbage", cli.faults.garbage, "fault: garbage bytes on connect");
    app.add_option("--bad-crc", cli.faults.badCrc, "fault: frames with a bad CRC on connect");
    app.add_option("--empty-frames", cli.faults.emptyFrames, "fault: empty frames on connect");
    app.add_option("--unexpected-type", cli.faults.unexpectedType, "fault: one frame of this type on connect");
    app.add_flag("--unknown-channel", cli.faults.unknownChannel, "fault: one frame for a channel with no anchor");
    app.add_option("--oversize", cli.faults.oversize, "fault: one frame with a payload this long");
    app.add_flag("--split", cli.faults.split, "fault: write one byte per write");
    app.add_option("--close-after", cli.faults.closeAfter, "fault: close after this many frames received");
    sim::ControllerOptions ctl;
    sim::addControllerOptions(app, ctl);
    app.set_version_flag("--version", "Tavik-Sim, V1.0 (" TAVIK_COMPILE_DATE ")");
    CLI11_PARSE(app, argc, argv);

    sim::Scenario sc;
    if (!scenarioPath.empty()) {
        auto loaded = sim::loadScenario(scenarioPath);
        if (!loaded) base::fatal(loaded.error().text());
        sc = *loaded;
    }
    // An option given on the command line wins over the file.
    auto given = [&](const char* name) { return app.count(name) > 0; };
    if (given("--listen")) sc.listen = cli.listen;
    if (given("--tcp-port")) sc.tcpPort = cli.tcpPort;
    if (given("--udp-port")) sc.udpPort = cli.udpPort;
    if (given("--control-port")) sc.controlPort = cli.controlPort;
    if (given("--anchors")) sc.anchors = cli.anchors;
    if (given("--boot-text")) sc.bootText = cli.bootText;
    if (given("--model")) sc.model = cli.model;
    if (given("--verbose")) sc.verbose = cli.verbose;
    if (given("--garbage")) sc.faults.garbage = cli.faults.garbage;
    if (given("--bad-crc")) sc.faults.badCrc = cli.faults.badCrc;
    if (given("--empty-frames")) sc.faults.emptyFrames = cli.faults.emptyFrames;
    if (given("--unexpected-type")) sc.faults.unexpectedType = cli.faults.unexpectedType;
    if (given("--unknown-channel")) sc.faults.unknownChannel = cli.faults.unknownChannel;
    if (given("--oversize")) sc.faults.oversize = cli.faults.oversize;
    if (given("--split")) sc.faults.split = cli.faults.split;
    if (given("--close-after")) sc.faults.closeAfter = cli.faults.closeAfter;
    if (auto e = sim::applyControllerOptions(ctl, sim::controllerSetup(sc))) base::fatal(e.text());
    if (!sc.bridges.empty())
        for (const char* o : {"--tcp-port", "--udp-port", "--anchors"})
            if (given(o)) base::fatal(fmt::format("{} does not go with a scenario that lists bridges", o));
    if (auto e = sim::validate(sc)) base::fatal(e.text());

    auto factory = sim::findModel(sc.model);
    if (!factory) base::fatal("unknown anchor model " + sc.model);

    // Signals first, so no thread started below takes them.
    asio::io_context io;
    asio::signal_set sigs(io, SIGINT, SIGTERM, SIGUSR1);

    // The air and its node centrals live as long as the process, whether
    // gateways are connected or not.
    const auto air = sim::Air::of(sc.controller);
    std::vector<std::unique_ptr<sim::Bridge>> bridges;
    for (auto& b : sim::bridgeScenarios(sc)) {
        bridges.push_back(std::make_unique<sim::Bridge>(b, factory));
        if (auto e = bridges.back()->start()) base::fatal(e.text());
    }
    std::optional<sim::ControlPort> control;
    if (sc.controlPort >= 0) {
        std::vector<sim::Bridge*> all;
        for (auto& b : bridges) all.push_back(b.get());
        control.emplace(io, all, sc);
        if (auto e = control->start()) base::fatal(e.text());
    }
    const int controlPort = control ? control->port() : -1;
    if (sc.bridges.empty()) {
        base::outf("Tavik-Sim: {} anchors, model {}, tcp port {}, udp port {}, control port {}\n", sc.anchors,
                   sc.model, bridges[0]->tcpPort(), bridges[0]->udpPort(), controlPort);
    } else {
        for (auto& b : sim::bridgeScenarios(sc)) {
            auto& br = *bridges[static_cast<std::size_t>(b.bridge - 1)];
            base::outf("Tavik-Sim: bridge {}: {} anchors from {}, tcp port {}, udp port {}\n", b.bridge, b.anchors,
                       sim::addressText(sc.controller->addressOf(1, b.bridge)), br.tcpPort(), br.udpPort());
        }
        base::outf("Tavik-Sim: {} bridges, model {}, control port {}\n", bridges.size(), sc.model, controlPort);
    }

    std::function<void(const asio::error_code&, int)> onSignal = [&](const asio::error_code& ec, int sig) {
        if (ec) return;
        if (sig == SIGUSR1) {
            // Close on request: every gateway connection ends, the listeners stay.
            base::out("closing all gateway connections\n");
            for (auto& b : bridges) b->closeAll();
            sigs.async_wait(onSignal);
            return;
        }
        base::out("Tavik-Sim terminates\n");
        std::fflush(nullptr);
        std::_Exit(0);
    };
    sigs.async_wait(onSignal);
    io.run();
    return 0;
}
