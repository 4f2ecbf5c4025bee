/*
 * Keeps a list of observer records under one mutex and delivers each posted notification to the
 * records whose name and sender filters match. Registering hands out a numeric token. Removing
 * erases the record and sets its atomic removed flag, which the synchronous loop and every queued
 * delivery check just before calling the block. Posting copies the matching records first, so
 * delivery runs without the lock.
 */
#include "Platform/Foundation/NSNotificationCenter.h"

#include <algorithm>

#include "Platform/CoreFoundation/Immortal.h"

std::shared_ptr<NSNotificationCenter> NSNotificationCenter::defaultCenter() {
    // Never destroyed: a queue still running while the process exits may drop the last reference
    // to an object that removes its observers here.
    static const Immortal<std::shared_ptr<NSNotificationCenter>> center(std::make_shared<NSNotificationCenter>());
    return *center;
}

NSNotificationObserverToken NSNotificationCenter::addObserver(const NSNotificationName& name, const void* sender,
                                                              dispatch_queue_t queue, NSNotificationBlock block) {
    // A missing block yields the empty token (id 0), which removeObserver ignores.
    if (!block) return {};
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->sender = sender;
    observer->queue = std::move(queue);
    observer->block = std::move(block);
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids start at 1 and only grow, so 0 stays free for the empty token.
    observer->id = nextId_++;
    observers_.push_back(observer);
    return NSNotificationObserverToken(observer->id);
}

void NSNotificationCenter::removeObserver(const NSNotificationObserverToken& token) {
    if (!token) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [&](const std::shared_ptr<Observer>& o) { return o->id == token.id_; });
    // An unknown or repeated token returns here. Otherwise the record is marked removed before it
    // is erased, so deliveries that a post already collected or queued see the removal.
    if (it == observers_.end()) return;
    (*it)->removed.store(true, std::memory_order_release);
    observers_.erase(it);
}

void NSNotificationCenter::post(const NSNotificationName& name, NSNotificationObject object,
                                NSNotificationUserInfo userInfo) {
    postNotification(NSNotification{name, std::move(object), std::move(userInfo)});
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
    // Deliver to the observers registered at the time of the post, without holding the lock,
    // so that blocks may add, remove or post themselves.
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& o : observers_) {
            if (!o->name.empty() && o->name != notification.name) continue;
            // The sender filter compares raw pointers with the posted object's identity; a null
            // sender filter accepts any object.
            if (o->sender && o->sender != notification.object.identity()) continue;
            targets.push_back(o);
        }
    }
    std::shared_ptr<const NSNotification> queued;
    for (const auto& o : targets) {
        if (o->removed.load(std::memory_order_acquire)) continue;
        if (!o->queue) {
            o->block(notification);
            continue;
        }
        // One shared copy serves every queued observer of this post, because the caller's
        // notification may be gone when the queue runs.
        if (!queued) queued = std::make_shared<const NSNotification>(notification);
        dispatch_async(o->queue, [o, queued] {
            if (!o->removed.load(std::memory_order_acquire)) o->block(*queued);
        });
    }
}
