#include <gtest/gtest.h>

#include "listings.h"

namespace gateway {
namespace {

server::Node node(const std::string& mac, int64_t last, std::string name = "") {
    server::Node n;
    n.MAC = mac;
    n.LastTime = last;
    n.Connectable = true;
    n.Name = std::move(name);
    n.ManufactorData = "4c00";
    n.Services = "180f";
    n.ServiceData = ",180f:64";
    return n;
}

TEST(Listings, NodesHeardLongestAgoComeFirstWithSecondsSince) {
    const int64_t T = 1'700'000'000'000;
    PairList nodes;
    for (auto [mac, t] : {std::pair{"aa:00:00:00:00:01", T}, {"aa:00:00:00:00:02", T - 5000},
                          {"aa:00:00:00:00:03", T - 2000}})
        nodes.push_back({mac, node(mac, t)});
    std::string out = nodeList(nodes, T + 1000);
    const std::string head =
        "\n    Node\t       Before[s] Conn  Name\t\t\t\tManufactorData\t\t\t\t\t\t\tServices with Data\n" +
        std::string(154, '-') + "\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    const std::string pad(28, ' '), mfg = "4c00" + std::string(60, ' ');
    EXPECT_EQ(out.substr(head.size()),
              "  1 aa:00:00:00:00:02      6.000 true  " + pad + "\t" + mfg + "180f,180f:64\n"
              "  2 aa:00:00:00:00:03      3.000 true  " + pad + "\t" + mfg + "180f,180f:64\n"
              "  3 aa:00:00:00:00:01      1.000 true  " + pad + "\t" + mfg + "180f,180f:64\n");
    // No nodes: the header and the rule only.
    EXPECT_EQ(nodeList({}, T), head);
}

TEST(Listings, OpenConnectionsWithSecondsOpenAndIdle) {
    const int64_t T = 1'700'000'000'000;
    EXPECT_EQ(connectionList({}, T), "") << "no links: nothing under the node list";
    const std::string out = connectionList(
        {{"line1-03", "aa:00:00:00:00:01", T - 12'500, 247, 1'250, false},
         {"line10-20", "aa:00:00:00:00:02", T - 500, 23, 0, true}},
        T);
    EXPECT_EQ(out, "\n    Connection\t\t       Open[s]    Idle[s]  MTU\n" + std::string(64, '-') + "\n" +
                       "  1 line1-03  aa:00:00:00:00:01     12.500      1.250  247\n"
                       "  2 line10-20 aa:00:00:00:00:02      0.500      0.000  23\n");
}

TEST(Listings, RowsOfLinesAndRouters) {
    server::Line l;
    l.Name = "line1";
    l.Url = "127.0.0.1:4000";
    l.Anchors = 20;
    l.Scan = true;
    EXPECT_EQ(localLineRow(1, l), "   1    local:line1               \t127.0.0.1:4000                \t20\ttrue\tfalse\n");
    // A router name right-aligned in six; texts from the peer cannot steer the terminal.
    EXPECT_EQ(remoteLineRow(12, "gw2", {"far\x1b[2J", "h:1", 3, false, true}),
              "  12      gw2:far\\x1b[2J" + std::string(10, ' ') + "\th:1" + std::string(27, ' ') + "\t3\tfalse\ttrue\n");
    EXPECT_EQ(lineHeader(), "Line   Router:Name\t\t\tURL\t\t\t\tAnchors\tScan\tAdvertise\n" + std::string(97, '-') + "\n");
    EXPECT_EQ(routerList({{"north", "", true, "localhost:50052"}}),
              "Router Name\t\t\t\tURL\n" + std::string(64, '-') + "\n" +
                  "   1   north               \t\tlocalhost:50052     \n");
}

TEST(Listings, HelpNamesTheProgramsFile) {
    EXPECT_EQ(helpText(),
              "The following commands are available:\n\th: this help.\n\tq: exit program.\n\tl: Line list.\n"
              "\tn: Node list.\n\tm: Router list.\n\tv: verbose off.\n\tV: verbose on.\n\tY: Write Tavik-Server.yaml.\n");
}

}  // namespace
}  // namespace gateway
