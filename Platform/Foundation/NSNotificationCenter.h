#pragma once
// Process-wide notification centre. Observers register a block for a notification name
// (optionally only from one sender) and get it on the poster's thread, or on their own
// dispatch queue when they give one. Removing an observer, also from inside its own or
// another observer's block, stops every delivery that has not started yet.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"

using NSNotificationName = std::string;

// The sender of a notification: any shared object (or none). Observers may filter on its
// identity; receivers read it back with the type it was posted with.
class NSNotificationObject {
public:
    NSNotificationObject() = default;
    NSNotificationObject(std::nullptr_t) {}
    template <class T>
    NSNotificationObject(std::shared_ptr<T> object) : identity_(object.get()) {
        if (object) value_ = std::move(object);
    }

    // The sender as std::shared_ptr<T>; null when there is none or it was posted as another type.
    template <class T>
    std::shared_ptr<T> as() const {
        auto p = std::any_cast<std::shared_ptr<T>>(&value_);
        return p ? *p : nullptr;
    }
    const void* identity() const { return identity_; }
    explicit operator bool() const { return identity_ != nullptr; }

private:
    std::any value_;
    const void* identity_ = nullptr;
};

using NSNotificationUserInfo = std::map<std::string, std::any>;

struct NSNotification {
    NSNotificationName name;
    NSNotificationObject object;
    NSNotificationUserInfo userInfo;

    // Pointer to the user-information value under `key` when it holds a T, else null.
    template <class T>
    const T* userInfoValue(const std::string& key) const {
        auto it = userInfo.find(key);
        return it == userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
    }
};

using NSNotificationBlock = std::function<void(const NSNotification&)>;

// Handle of one registration; keep it to remove the observer. Copyable.
class NSNotificationObserverToken {
public:
    NSNotificationObserverToken() = default;
    explicit operator bool() const { return id_ != 0; }
    bool operator==(const NSNotificationObserverToken&) const = default;

private:
    friend class NSNotificationCenter;
    explicit NSNotificationObserverToken(uint64_t id) : id_(id) {}
    uint64_t id_ = 0;
};

class NSNotificationCenter {
public:
    static std::shared_ptr<NSNotificationCenter> defaultCenter();

    NSNotificationCenter() = default;
    NSNotificationCenter(const NSNotificationCenter&) = delete;
    NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

    // Observe `name` (an empty name observes every name) from `sender` (null: from any sender).
    // With a queue the block is queued there; without one it runs on the posting thread
    // before post() returns.
    NSNotificationObserverToken addObserver(const NSNotificationName& name, const void* sender,
                                            dispatch_queue_t queue, NSNotificationBlock block);
    NSNotificationObserverToken addObserver(const NSNotificationName& name, NSNotificationBlock block) {
        return addObserver(name, nullptr, nullptr, std::move(block));
    }
    // Harmless for an unknown or already removed token. A block already running is not waited for.
    void removeObserver(const NSNotificationObserverToken& token);

    void post(const NSNotificationName& name, NSNotificationObject object = {},
              NSNotificationUserInfo userInfo = {});
    void postNotification(const NSNotification& notification);

private:
    struct Observer {
        uint64_t id;
        NSNotificationName name;
        const void* sender;
        dispatch_queue_t queue;
        NSNotificationBlock block;
        std::atomic<bool> removed{false};
    };

    std::mutex mutex_;
    uint64_t nextId_ = 1;
    std::vector<std::shared_ptr<Observer>> observers_;
};
