// The CSV file tree below datapath/logpath: one directory per day with the
// anchor, mac and quib families (no mac family when filing by anchor only).
// Files are opened for every record and closed again, so other programs may
// rotate or read them at any time, and no descriptor is held between records.
#pragma once

#include <sys/uio.h>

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
    explicit FileTree(std::string root, bool withMac = true) : root_(std::move(root)), withMac_(withMac) {}

    // Appends `data` to root/day/family/name.csv; a new file gets `header`
    // first and sets *created. An error means the file could not be opened
    // or written: then nothing of `data` stays in the file (a part written
    // before the volume filled up is taken back, and so is a file made for it).
    base::Error append(std::string_view day, std::string_view family, std::string_view name,
                       std::string_view header, std::string_view data, bool* created = nullptr);

    const std::string& root() const { return root_; }

private:
    void makeDirs(std::string_view day);
    // Writes both pieces whole or, failing that, takes back what it wrote.
    base::Error writeAll(int fd, iovec (&iov)[2]);

    std::string root_;
    bool withMac_;
    std::string dirsMade_;  // day whose directories were last created
    std::string path_;      // reused path buffer
};

}  // namespace taviklog
