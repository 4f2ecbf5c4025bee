#pragma once
// The filter stage's way onto the image graph's processing queue: each runs the block inline
// when the caller is already on the target queue.

#include <functional>
#include <string>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGProgram.h"

class TRVGPUImageToZembrix {
public:
    static void runSynchronouslyOnVideoProcessingQueue(const dispatch_block_t& block);
    static void runAsynchronouslyOnVideoProcessingQueue(dispatch_block_t block);
    static void runAsynchronouslyOnContextQueue(IGContext& context, dispatch_block_t block);
    static void runSynchronouslyOnContextQueue(IGContext& context, const dispatch_block_t& block);
    // Links a program of the standard attributes once; a failure logs the program's three logs.
    static void linkProgram(IGProgram& program, const std::function<void(const std::string&)>& log);
};
