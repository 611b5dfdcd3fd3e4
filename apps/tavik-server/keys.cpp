#include "keys.h"

#include <fmt/format.h>

#include "config.h"

namespace gateway {

ConsoleAction consoleAction(char key) {
    switch (key) {
        case 'h':
        case 'H':
        case '?':
            return ConsoleAction::Help;
        case 'q':
        case 'Q':
            return ConsoleAction::Quit;
        case 'V':
            return ConsoleAction::VerboseOn;
        case 'v':
            return ConsoleAction::VerboseOff;
        case 'Y':
            return ConsoleAction::WriteConfig;
        case 'l':
            return ConsoleAction::Lines;
        case 'n':
            return ConsoleAction::Nodes;
        // The help text names "m" for the router list; the key is "r".
        case 'r':
            return ConsoleAction::Routers;
        case 't':
            return ConsoleAction::Test;
        // Not in the help text, which stays as it always read.
        case 'c':
            return ConsoleAction::Captures;
        default:
            return ConsoleAction::None;
    }
}

std::string configWrittenText() {
    return fmt::format("Configfile: {}.yaml written!\n", project);
}

}  // namespace gateway
