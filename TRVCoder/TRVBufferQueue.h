#pragma once
// Bounded, thread-safe queue of shared objects that joins the stages of the capture-encode-send
// pipeline. One class serves every stage; the role chosen right after creation decides how the
// queue drops at its capacity, whether it refuses an object that is already queued, whether an
// empty queue blocks its consumer and whether dequeue takes the head off (TRVBufferQueueRules).
//
// Each queue has one consumer. A blocked dequeue is ended by singalCond(), which leaves a
// wake-up mark that the next dequeue consumes (or the next enqueue clears), so a wake-up given
// while the consumer is busy is not lost.

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "TRVBasicModuleFramework/TRVLogger.h"

// The stage a queue serves. A queue has one role, chosen by its owner right after creation.
enum class TRVBufferQueueRole { None, SendAudio, SendVideo, VideoSendTime, CaptureSEI };

// What a role changes, in one place: every other queue operation behaves alike for all roles.
struct TRVBufferQueueRules {
    bool dropsHeadWhenFull;   // false: the queue grows past its capacity (bounded by its producers)
    bool refusesRepeats;      // an object already queued is not queued again
    bool waitsWhenEmpty;      // false: dequeue on an empty queue answers null at once
    bool dequeueTakesHead;    // false: the head stays until remove()

    static constexpr TRVBufferQueueRules of(TRVBufferQueueRole role) {
        switch (role) {
            case TRVBufferQueueRole::SendAudio:
                return {.dropsHeadWhenFull = true, .refusesRepeats = true, .waitsWhenEmpty = true, .dequeueTakesHead = false};
            case TRVBufferQueueRole::SendVideo:
                return {.dropsHeadWhenFull = false, .refusesRepeats = true, .waitsWhenEmpty = true, .dequeueTakesHead = false};
            case TRVBufferQueueRole::VideoSendTime:
                return {.dropsHeadWhenFull = true, .refusesRepeats = false, .waitsWhenEmpty = true, .dequeueTakesHead = true};
            case TRVBufferQueueRole::CaptureSEI:
                return {.dropsHeadWhenFull = true, .refusesRepeats = true, .waitsWhenEmpty = false, .dequeueTakesHead = false};
            case TRVBufferQueueRole::None:
                break;
        }
        return {.dropsHeadWhenFull = true, .refusesRepeats = true, .waitsWhenEmpty = true, .dequeueTakesHead = true};
    }
};

// Elements that can be asked whether they are a key frame (encoded video frames).
template <typename T>
concept TRVKeyFrameElement = requires(const T& element) {
    { element.isKeyFrame } -> std::convertible_to<bool>;
};

template <typename T>
class TRVBufferQueue {
public:
    using Element = std::shared_ptr<T>;

    // Null (with an error log) when the capacity is below 1: such a queue could never bound itself.
    static std::shared_ptr<TRVBufferQueue> initWithMaxCapacity(int64_t capacity) {
        if (capacity < 1) {
            QZLogError("TRVBufferQueue: invalid capacity %lld, a queue needs room for at least one element",
                       static_cast<long long>(capacity));
            return nullptr;
        }
        return std::shared_ptr<TRVBufferQueue>(new TRVBufferQueue(capacity));
    }

    TRVBufferQueue(const TRVBufferQueue&) = delete;
    TRVBufferQueue& operator=(const TRVBufferQueue&) = delete;

    int64_t maxCapacity() const { return maxCapacity_; }

    // The role: the owner sets one, right after creation. Switching a role off leaves none.
    TRVBufferQueueRole role() const { std::lock_guard lock(mutex_); return role_; }
    void setIsSendVideo(bool on) { setRoleFlag(TRVBufferQueueRole::SendVideo, on); }
    void setIsSendAudio(bool on) { setRoleFlag(TRVBufferQueueRole::SendAudio, on); }
    void setIsCaptureSEI(bool on) { setRoleFlag(TRVBufferQueueRole::CaptureSEI, on); }
    void setIsVideoSendTime(bool on) { setRoleFlag(TRVBufferQueueRole::VideoSendTime, on); }
    bool isSendVideo() const { return role() == TRVBufferQueueRole::SendVideo; }
    bool isSendAudio() const { return role() == TRVBufferQueueRole::SendAudio; }
    bool isCaptureSEI() const { return role() == TRVBufferQueueRole::CaptureSEI; }
    bool isVideoSendTime() const { return role() == TRVBufferQueueRole::VideoSendTime; }

    bool isSignal() const { std::lock_guard lock(mutex_); return isSignal_; }
    bool isWaitingCond() const { std::lock_guard lock(mutex_); return isWaitingCond_; }

    // Appends at the tail; a null object is ignored. An object that is already queued is
    // refused before anything is dropped, so a repeated object never costs a queued one.
    void enqueue(Element object) {
        if (!object) return;
        {
            std::lock_guard lock(mutex_);
            isSignal_ = false;
            const auto rules = rulesLocked();
            if (rules.refusesRepeats && containsLocked(object)) return;
            if (rules.dropsHeadWhenFull && static_cast<int64_t>(items_.size()) >= maxCapacity_) items_.pop_front();
            items_.push_back(std::move(object));
        }
        cond_.notify_one();
    }

    // The head, or null when there is nothing to take now: a pending wake-up, or an empty
    // custom-data queue (which never blocks). The two send queues keep the head until remove().
    Element dequeue() {
        std::unique_lock lock(mutex_);
        const auto rules = rulesLocked();
        if (!rules.waitsWhenEmpty) {
            if (items_.empty()) return nullptr;
            Element head = items_.front();
            if (rules.dequeueTakesHead) items_.pop_front();
            return head;
        }
        while (items_.empty() && !isSignal_) {
            isWaitingCond_ = true;
            cond_.wait(lock);
            isWaitingCond_ = false;
        }
        if (isSignal_) {
            isSignal_ = false;
            return nullptr;
        }
        Element head = items_.front();
        if (rules.dequeueTakesHead) items_.pop_front();
        return head;
    }

    Element peekAtIndex(int64_t index) const {
        std::lock_guard lock(mutex_);
        if (index < 0 || index >= static_cast<int64_t>(items_.size())) return nullptr;
        return items_[static_cast<size_t>(index)];
    }

    // Removes that object (by identity) wherever it stands.
    void remove(const Element& object) {
        if (!object) return;
        std::lock_guard lock(mutex_);
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (*it == object) {
                items_.erase(it);
                return;
            }
        }
    }

    int64_t queueCount() const {
        std::lock_guard lock(mutex_);
        return static_cast<int64_t>(items_.size());
    }

    // Empties the queue; wakes nobody.
    void clearQueue() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

    // Leaves a wake-up mark and wakes a consumer blocked in dequeue().
    void singalCond() {
        {
            std::lock_guard lock(mutex_);
            isSignal_ = true;
        }
        cond_.notify_all();
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

    bool full() const {
        std::lock_guard lock(mutex_);
        return static_cast<int64_t>(items_.size()) == maxCapacity_;
    }

    // ---- key-frame operations (encoded video) ----
    // Member templates (U is always T) so that an explicit instantiation for another element kind
    // leaves them out with every compiler (clang 14 instantiates constrained plain members too).

    template <typename U = T>
        requires TRVKeyFrameElement<U>
    bool IFrameisExistVideoBufferQueue() const
    {
        std::lock_guard lock(mutex_);
        return firstKeyFrameLocked() != kNoKeyFrame;
    }

    // Index of the first key frame from the head, or the largest int64 when there is none.
    template <typename U = T>
        requires TRVKeyFrameElement<U>
    int64_t IFrameisExistVideoBufferQueueIndex() const
    {
        std::lock_guard lock(mutex_);
        return firstKeyFrameLocked();
    }

    // Drops the GOP in progress: everything in front of the first key frame, in one hold of the lock.
    template <typename U = T>
        requires TRVKeyFrameElement<U>
    void removeBeforIofGOPFrames()
    {
        std::lock_guard lock(mutex_);
        const int64_t index = firstKeyFrameLocked();
        if (index == kNoKeyFrame || index == 0) return;
        items_.erase(items_.begin(), items_.begin() + index);
    }

    // The non-key frames from the head up to the first key frame that follows one of them
    // (key frames before the first non-key frame are skipped); nothing is removed.
    template <typename U = T>
        requires TRVKeyFrameElement<U>
    std::vector<Element> expirePFrames() const
    {
        std::lock_guard lock(mutex_);
        std::vector<Element> frames;
        for (const auto& item : items_) {
            if (item->isKeyFrame) {
                if (!frames.empty()) break;
                continue;
            }
            frames.push_back(item);
        }
        return frames;
    }

    // Keeps the newest n GOPs of a video send queue; the head itself is never counted.
    template <typename U = T>
        requires TRVKeyFrameElement<U>
    void removeGOPFrames(int64_t n)
    {
        std::lock_guard lock(mutex_);
        if (n < 1 || role_ != TRVBufferQueueRole::SendVideo) return;
        int64_t found = 0;
        for (int64_t i = static_cast<int64_t>(items_.size()) - 1; i >= 1; --i) {
            if (!items_[static_cast<size_t>(i)]->isKeyFrame) continue;
            if (++found == n) {
                items_.erase(items_.begin(), items_.begin() + i);
                return;
            }
        }
    }

private:
    static constexpr int64_t kNoKeyFrame = std::numeric_limits<int64_t>::max();

    explicit TRVBufferQueue(int64_t capacity) : maxCapacity_(capacity) {}

    TRVBufferQueueRules rulesLocked() const { return TRVBufferQueueRules::of(role_); }

    void setRoleFlag(TRVBufferQueueRole role, bool on) {
        std::lock_guard lock(mutex_);
        if (on)
            role_ = role;
        else if (role_ == role)
            role_ = TRVBufferQueueRole::None;
    }

    bool containsLocked(const Element& object) const {
        for (const auto& item : items_) {
            if (item == object) return true;
        }
        return false;
    }

    template <typename U = T>
        requires TRVKeyFrameElement<U>
    int64_t firstKeyFrameLocked() const
    {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (items_[i]->isKeyFrame) return static_cast<int64_t>(i);
        }
        return kNoKeyFrame;
    }

    const int64_t maxCapacity_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Element> items_;
    TRVBufferQueueRole role_ = TRVBufferQueueRole::None;
    bool isSignal_ = false;
    bool isWaitingCond_ = false;
};
