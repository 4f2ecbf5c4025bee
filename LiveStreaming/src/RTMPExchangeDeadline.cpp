/*
 * Shuts a socket down once a time budget runs out, using a one-shot dispatch timer that works on a
 * duplicate descriptor kept in the shared State. The timer's handler and the destructor meet under
 * State's mutex. The destructor clears armed and closes the duplicate, so a late handler never
 * shuts down a descriptor number that may since belong to another file. expired() and remaining()
 * also compare against a steady-clock deadline, so they still answer when nothing was armed.
 */
#include "LiveStreaming/src/RTMPExchangeDeadline.h"

#include "Platform/Dispatch/Dispatch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

struct RTMPExchangeDeadline::State {
    std::mutex mutex;
    int watchFd = -1;  // our own descriptor of the socket: never a number reused by someone else
    bool armed = false;
    std::atomic<bool> expired{false};
    dispatch_source_t timer;
};

RTMPExchangeDeadline::RTMPExchangeDeadline(int socketFd, std::chrono::milliseconds budget)
    : state_(std::make_shared<State>()), deadline_(std::chrono::steady_clock::now() + budget)
{
    if (socketFd < 0)
        return;
    // The duplicate keeps the socket reachable after the library closes its own descriptor, which
    // is what tcpState() relies on.
    state_->watchFd = dup(socketFd);
    if (state_->watchFd < 0)
        return;
    state_->armed = true;
    state_->timer = dispatch_source_create_timer(dispatch_get_global_queue());
    // The handler holds only a weak reference, so a timer that fires after the object is gone does
    // nothing.
    std::weak_ptr<State> weak = state_;
    dispatch_source_set_event_handler(state_->timer, [weak] {
        auto state = weak.lock();
        if (!state)
            return;
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->armed)
            return;
        state->expired = true;
        shutdown(state->watchFd, SHUT_RDWR);
    });
    // A zero or negative budget is clamped to 0 ns, so the timer fires at once.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count();
    dispatch_source_set_timer(state_->timer, dispatch_time(DISPATCH_TIME_NOW, ns > 0 ? ns : 0),
                              DISPATCH_TIMER_ONESHOT, 0);
    dispatch_resume(state_->timer);
}

RTMPExchangeDeadline::~RTMPExchangeDeadline()
{
    dispatch_source_t timer;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // armed is cleared under the lock before the duplicate is closed, so a handler already
        // waiting on the mutex returns without touching the descriptor.
        state_->armed = false;
        if (state_->watchFd >= 0)
            close(state_->watchFd);
        state_->watchFd = -1;
        timer = std::move(state_->timer);
    }
    if (timer)
        dispatch_source_cancel(timer);
}

bool RTMPExchangeDeadline::expired() const
{
    return state_->expired || std::chrono::steady_clock::now() >= deadline_;
}

std::chrono::milliseconds RTMPExchangeDeadline::remaining() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

int RTMPExchangeDeadline::tcpState() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->watchFd < 0)
        return -1;
    tcp_info info{};
    socklen_t size = sizeof(info);
    // TCP_INFO is read through the duplicate, so the state stays readable after the library's
    // descriptor is closed.
    if (getsockopt(state_->watchFd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    return info.tcpi_state;
}
