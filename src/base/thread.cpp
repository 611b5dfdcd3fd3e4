#include "base/thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

namespace base {

struct Thread::State {
    std::function<void()> f;
    char name[16] = {};  // the kernel keeps 15 bytes and the end
    pthread_t t{};
    void* mem = nullptr;
    std::size_t len = 0;
    std::mutex mu;  // finished, detached
    bool finished = false, detached = false;
};

namespace {

void release(Thread::State* st) {
    (void)pthread_join(st->t, nullptr);
    (void)munmap(st->mem, st->len);
    delete st;
}

// The last detached thread that ended, not yet joined. Each one that ends
// joins the one before it, so no thread of its own is needed to reap them and
// at most one ended stack stays mapped; the last one is joined at exit.
// A thread that ends after that (one whose work ends with the static
// objects it served) detaches itself: nobody is left to join it, and the
// process's end takes its stack.
constinit std::mutex buryMu;
constinit Thread::State* unburied = nullptr;
constinit bool exiting = false;

void buryLast() {
    Thread::State* st;
    {
        std::lock_guard lk(buryMu);
        exiting = true;
        st = std::exchange(unburied, nullptr);
    }
    if (st) release(st);
}

// Before any detached thread can end, so that buryLast runs before the static
// objects made earlier go (and with them, maybe, a detached thread's work).
void registerBuryLast() {
    static const bool atExit = std::atexit(buryLast) == 0;
    (void)atExit;
}

void bury(Thread::State* st) {
    Thread::State* prev;
    {
        std::lock_guard lk(buryMu);
        if (exiting) {
            // Its stack, which it still runs on, stays mapped: the process ends.
            (void)pthread_detach(st->t);
            delete st;
            return;
        }
        prev = std::exchange(unburied, st);
    }
    if (prev) release(prev);  // it has nothing left to do but return
}

void* run(void* p) {
    auto* st = static_cast<Thread::State*>(p);
    if (st->name[0]) (void)pthread_setname_np(pthread_self(), st->name);  // before its work can look
    st->f();
    st->f = nullptr;  // its captures go while the thread runs, as with std::thread
    bool reap;
    {
        std::lock_guard lk(st->mu);
        st->finished = true;
        reap = st->detached;
    }
    if (reap) bury(st);  // from here on `st` is the next one's to free
    return nullptr;
}

}  // namespace

Thread::Thread(std::string_view name, std::function<void()> f, std::size_t stack) {
    std::size_t size = 0, guard = 0;
    if (pthread_attr_t def; pthread_getattr_default_np(&def) == 0) {
        (void)pthread_attr_getstacksize(&def, &size);
        (void)pthread_attr_getguardsize(&def, &guard);
        pthread_attr_destroy(&def);
    }
    const auto page = std::size_t(::sysconf(_SC_PAGESIZE));
    size = (std::max<std::size_t>({size, 256 * 1024, stack}) + page - 1) / page * page;
    guard = (std::max(guard, page) + page - 1) / page * page;
    void* mem = ::mmap(nullptr, size + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "thread stack");
    (void)::mprotect(mem, guard, PROT_NONE);  // the stack grows down onto it

    auto* st = new State;
    st->f = std::move(f);
    name.copy(st->name, sizeof st->name - 1);
    st->mem = mem;
    st->len = size + guard;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstack(&a, static_cast<char*>(mem) + guard, size);
    const int err = pthread_create(&st->t, &a, run, st);
    pthread_attr_destroy(&a);
    if (err != 0) {
        (void)::munmap(mem, st->len);
        delete st;
        throw std::system_error(err, std::generic_category(), "thread");
    }
    st_ = st;
}

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        detach();
        st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
}

bool Thread::isCurrent() const { return st_ && pthread_equal(st_->t, pthread_self()); }

void Thread::join() {
    if (!st_) throw std::system_error(EINVAL, std::generic_category(), "join of no thread");
    if (isCurrent()) throw std::system_error(EDEADLK, std::generic_category(), "thread joins itself");
    release(std::exchange(st_, nullptr));
}

void Thread::detach() {
    State* st = std::exchange(st_, nullptr);
    if (!st) return;
    registerBuryLast();
    bool ended;
    {
        std::lock_guard lk(st->mu);
        st->detached = true;
        ended = st->finished;
    }
    if (ended) release(st);  // its function returned: the join is at once
}

void spawnDetached(std::string_view name, std::function<void()> f) { Thread(name, std::move(f)).detach(); }

}  // namespace base
