#include "base/thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace base {

struct Thread::State {
    std::function<void()> f;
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

// Joins detached threads as they end and unmaps their stacks. It lives as
// long as the process: a thread may end at any moment, even during exit.
class Reaper {
public:
    static Reaper& get() {
        static Reaper* r = new Reaper;
        return *r;
    }
    void take(Thread::State* st) {
        {
            std::lock_guard lk(mu_);
            q_.push_back(st);
        }
        cv_.notify_one();
    }

private:
    Reaper() {
        std::thread([this] { loop(); }).detach();
    }
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return !q_.empty(); });
            std::vector<Thread::State*> ended;
            ended.swap(q_);
            lk.unlock();
            for (Thread::State* st : ended) release(st);
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Thread::State*> q_;
};

void* run(void* p) {
    auto* st = static_cast<Thread::State*>(p);
    st->f();
    st->f = nullptr;  // its captures go while the thread runs, as with std::thread
    bool reap;
    {
        std::lock_guard lk(st->mu);
        st->finished = true;
        reap = st->detached;
    }
    if (reap) Reaper::get().take(st);  // `st` is the reaper's from here on
    return nullptr;
}

}  // namespace

Thread::Thread(std::function<void()> f) {
    std::size_t size = 0, guard = 0;
    if (pthread_attr_t def; pthread_getattr_default_np(&def) == 0) {
        (void)pthread_attr_getstacksize(&def, &size);
        (void)pthread_attr_getguardsize(&def, &guard);
        pthread_attr_destroy(&def);
    }
    const auto page = std::size_t(::sysconf(_SC_PAGESIZE));
    size = (std::max<std::size_t>(size, 256 * 1024) + page - 1) / page * page;
    guard = (std::max(guard, page) + page - 1) / page * page;
    void* mem = ::mmap(nullptr, size + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "thread stack");
    (void)::mprotect(mem, guard, PROT_NONE);  // the stack grows down onto it

    auto* st = new State;
    st->f = std::move(f);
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
    bool ended;
    {
        std::lock_guard lk(st->mu);
        st->detached = true;
        ended = st->finished;
    }
    if (ended) Reaper::get().take(st);
}

void spawnDetached(std::function<void()> f) { Thread(std::move(f)).detach(); }

}  // namespace base
