// The console's keys: which action a byte of input asks for, decided apart
// from carrying it out, and the fixed texts those actions print.
#pragma once

#include <string>
#include <string_view>

namespace gateway {

enum class ConsoleAction {
    None,
    Help,
    Quit,
    VerboseOn,
    VerboseOff,
    WriteConfig,
    Lines,
    Nodes,
    Routers,
    Test,
    Captures
};

// Every byte that is no command, the line feed and each byte of a multi-byte
// character included, is None.
ConsoleAction consoleAction(char key);

inline constexpr std::string_view kVerboseOnText = "Verbose is on!\n";
inline constexpr std::string_view kVerboseOffText = "Verbose is off!\n";
// "Y" once the file is written.
std::string configWrittenText();

}  // namespace gateway
