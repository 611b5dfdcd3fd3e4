// The CSV file tree below datapath/logpath: one directory per day with the
// anchor, mac and quib families. Files are opened for every record and
// closed again, so other programs may rotate or read them at any time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace taviklog {

inline constexpr std::string_view kScanHeader =
    "UnixMilli,Anchor,Mac,Rssi,Connectable,ManufacturerData,Services,ServiceData,SolicitedService,"
    "OverflowService,TxPowerLevel,Name\n";

class FileTree {
public:
    // root is datapath "/" logpath.
    explicit FileTree(std::string root) : root_(std::move(root)) {}

    // Appends `data` to root/day/family/name.csv; a new file gets `header`
    // first and sets *created. An error means the file could not be opened.
    base::Error append(std::string_view day, std::string_view family, std::string_view name,
                       std::string_view header, std::string_view data, bool* created = nullptr);

    const std::string& root() const { return root_; }

private:
    void makeDirs(std::string_view day);

    std::string root_;
    std::string dirsMade_;  // day whose directories were last created
    std::string path_;      // reused path buffer
};

}  // namespace taviklog
