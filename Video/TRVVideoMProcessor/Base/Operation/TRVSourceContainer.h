#pragma once
// A consumer's table of sources by input index (held strongly). Used by one thread at a time.

#include <cstdint>
#include <map>
#include <memory>

class TRVImageSource;

class TRVSourceContainer {
public:
    // Stores the source at the smallest free index below maximumInputs and answers it; -1 when
    // maximumInputs is below 1 or every index is taken.
    int64_t append(const std::shared_ptr<TRVImageSource>& source, int64_t maximumInputs);
    // Stores (replacing) at index; -1 when index >= maximumInputs (or negative).
    int64_t insert(const std::shared_ptr<TRVImageSource>& source, int64_t index, int64_t maximumInputs);
    void removeAtIndex(int64_t index);

    const std::map<int64_t, std::shared_ptr<TRVImageSource>>& sources() const { return sources_; }

private:
    std::map<int64_t, std::shared_ptr<TRVImageSource>> sources_;
};
