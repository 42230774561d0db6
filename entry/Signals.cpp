/*
 * Blocks the handled signals in the constructing thread and starts a thread that sigwaits for
 * them. SIGINT, SIGTERM or SIGHUP make it remove this process's private directories and _exit with
 * 128 + signal. The destructor sends SIGUSR1 to that thread and joins it.
 */
#include "entry/Signals.h"

#include <signal.h>
#include <unistd.h>

#include "support/Files.h"

namespace kf {

namespace {

// SIGUSR1 only tells the waiting thread that we are done with it.
sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    // SIGUSR1 is blocked too, so it arrives only through sigwait.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
    return set;
}

}  // namespace

CleanupOnSignals::CleanupOnSignals(std::string tempDir) : tempDir_(std::move(tempDir)) {
    sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { wait(); });
    waiter_ = thread_.native_handle();
}

CleanupOnSignals::~CleanupOnSignals() {
    pthread_kill(waiter_, SIGUSR1);
    thread_.join();
}

void CleanupOnSignals::wait() {
    sigset_t set = handledSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR1) return;
        // _exit follows, skipping destructors and atexit handlers.
        Files::removeOwnPrivateDirs(tempDir_);
        ::_exit(128 + sig);
    }
}

}  // namespace kf
