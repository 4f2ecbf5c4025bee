#pragma once
// A target of a source: the consumer, held weakly, and the input index at that consumer.

#include <cstdint>
#include <memory>

class TRVImageConsumer;

class TRVWeakImageConsumer {
public:
    TRVWeakImageConsumer(const std::shared_ptr<TRVImageConsumer>& target, int64_t indexAtTarget)
        : value_(target), indexAtTarget_(indexAtTarget) {}

    // The consumer, or null once it is gone.
    std::shared_ptr<TRVImageConsumer> value() const { return value_.lock(); }
    int64_t indexAtTarget() const { return indexAtTarget_; }

private:
    std::weak_ptr<TRVImageConsumer> value_;
    int64_t indexAtTarget_ = 0;
};
