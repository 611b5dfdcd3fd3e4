// The filing task: takes scan lines from dataChan and appends each one to
// its anchor and mac files, and sensor records to their quib file. Filed by
// anchor only, a record goes to its anchor file and a sensor record to the
// quib file of its anchor: no file per address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "files.h"
#include "quib.h"
#include "report.h"

namespace taviklog {

inline constexpr std::size_t kDataChanCap = 100;

class Filer {
public:
    explicit Filer(std::string root, bool anchorOnly = false)
        : tree_(std::move(root), !anchorOnly), anchorOnly_(anchorOnly) {}

    // Files one line (ending in its line feed). Bad input is reported and
    // skipped; a file that cannot be opened or written is counted and
    // reported, and filing goes on.
    void file(std::string_view line);

    // Files every line until dataChan is closed and drained, then reports
    // what is still pending.
    void run(base::Chan<std::string>& dataChan);

    Reporter& reporter() { return report_; }

private:
    const std::string& day(int64_t timenow);

    // Appends to one file; a failure is counted. True when it was written.
    bool append(std::string_view d, std::string_view family, std::string_view name, std::string_view header,
                std::string_view data, base::TimePoint now, bool* created = nullptr);

    FileTree tree_;
    bool anchorOnly_;
    QuibTimes quibTimes_;
    Reporter report_;
    Record rec_;
    int64_t daySec_ = INT64_MIN;
    std::string day_;
};

}  // namespace taviklog
