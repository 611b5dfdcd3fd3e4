// Tavik-Log: files the scan stream of a gateway into CSV files by day,
// anchor and device address.
#include <csignal>
#include <ctime>

#include "base/log.h"
#include "options.h"
#include "scan.h"

#ifndef TAVIK_COMPILE_DATE
#define TAVIK_COMPILE_DATE "01.01.1970"
#endif

int main(int argc, char** argv) {
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer refuses threads this small
    base::setDefaultThreadStack(256 * 1024);
#endif
    tzset();
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write fails (and is counted) instead of
    // ending the process.
    std::signal(SIGXFSZ, SIG_IGN);

    base::out(std::string(taviklog::kProject) + ", V1.0 (" TAVIK_COMPILE_DATE ")\n\n");
    taviklog::Options o;
    if (auto status = taviklog::loadOptions(argc, argv, o)) return *status;
    base::out("datapath: " + o.datapath + "\n");
    base::out("logpath: " + o.logpath + "\n");
    return taviklog::scanLog({o.url, o.scanport, o.datapath + "/" + o.logpath, o.anchoronly,
                              std::chrono::seconds(o.retrymax)});
}
