#include "base/log.h"

#include <pthread.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex& logMu() {
    static std::mutex m;
    return m;
}

spdlog::level::level_enum& threshold() {
    static spdlog::level::level_enum l = spdlog::level::warn;
    return l;
}

}  // namespace

void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void plog(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(stamp, n);
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lk(logMu());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void fatal(std::string_view text) {
    plog(text);
    std::fflush(stdout);
    std::_Exit(1);
}

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
    std::lock_guard lk(logMu());
    if (auto l = spdlog::get(name)) return l;
    auto l = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stdout_sink_mt>());
    l->set_pattern("%Y/%m/%d %H:%M:%S %l [%n] %v");
    l->set_level(threshold());
    l->flush_on(spdlog::level::trace);
    spdlog::register_logger(l);
    return l;
}

void setLogLevel(spdlog::level::level_enum level) {
    {
        std::lock_guard lk(logMu());
        threshold() = level;
    }
    spdlog::apply_all([level](std::shared_ptr<spdlog::logger> l) { l->set_level(level); });
}

void setDefaultThreadStack(std::size_t bytes) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Sanitizer runtimes need far larger stacks than the program itself.
    bytes = std::max<std::size_t>(bytes, 8u << 20);
#endif
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

}  // namespace base
