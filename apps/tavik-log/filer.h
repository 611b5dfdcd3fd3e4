// The filing task: takes scan lines from dataChan and appends each one to
// its anchor and mac files, and sensor records to their quib file.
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
    explicit Filer(std::string root) : tree_(std::move(root)) {}

    // Files one line (ending in its line feed). Bad input is reported and
    // skipped; an error means a file could not be opened.
    base::Error file(std::string_view line);

    // Files every line until dataChan is closed and drained, then reports
    // what is still pending. Returns the first file error.
    base::Error run(base::Chan<std::string>& dataChan);

    Reporter& reporter() { return report_; }

private:
    const std::string& day(int64_t timenow);

    FileTree tree_;
    QuibTimes quibTimes_;
    Reporter report_;
    Record rec_;
    int64_t daySec_ = INT64_MIN;
    std::string day_;
};

}  // namespace taviklog
