#include "base/signals.h"

#include <csignal>
#include <map>
#include <mutex>

#include "base/thread.h"

namespace base {
namespace {

std::mutex subsMu;
std::map<SignalSub, Chan<int>*> subs;
SignalSub nextSub = 1;

}  // namespace

void initSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // Lives as long as the process: nothing ever stops watching.
        spawnDetached("signals", [set] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0) continue;
                std::lock_guard lk(subsMu);
                if (subs.empty()) {
                    // Nobody handles it yet (start-up): the default action,
                    // as if it had never been blocked.
                    std::signal(sig, SIG_DFL);
                    sigset_t one;
                    sigemptyset(&one);
                    sigaddset(&one, sig);
                    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
                    std::raise(sig);
                }
                for (auto& [id, ch] : subs) (void)ch->trySend(sig);
            }
        });
    });
}

SignalSub subscribeSignals(Chan<int>* ch) {
    std::lock_guard lk(subsMu);
    SignalSub id = nextSub++;
    subs.emplace(id, ch);
    return id;
}

void unsubscribeSignals(SignalSub id) {
    std::lock_guard lk(subsMu);
    subs.erase(id);
}

}  // namespace base
