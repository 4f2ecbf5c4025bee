/*
 * Thin static forwarders to the global processing-queue and context-queue dispatch helpers, plus a
 * shared link step for filter programs whose vertex shader reads the position and
 * inputTextureCoordinate attributes. The asynchronous variants take the block by value and move it
 * on, while the synchronous ones pass it on by reference.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGPUImageToZembrix.h"

void TRVGPUImageToZembrix::runSynchronouslyOnVideoProcessingQueue(const dispatch_block_t& block) {
    ::runSynchronouslyOnVideoProcessingQueue(block);
}

void TRVGPUImageToZembrix::runAsynchronouslyOnVideoProcessingQueue(dispatch_block_t block) {
    ::runAsynchronouslyOnVideoProcessingQueue(std::move(block));
}

void TRVGPUImageToZembrix::runAsynchronouslyOnContextQueue(IGContext& context, dispatch_block_t block) {
    ::runAsynchronouslyOnContextQueue(context, std::move(block));
}

void TRVGPUImageToZembrix::runSynchronouslyOnContextQueue(IGContext& context, const dispatch_block_t& block) {
    ::runSynchronouslyOnContextQueue(context, block);
}

void TRVGPUImageToZembrix::linkProgram(IGProgram& program, const std::function<void(const std::string&)>& log) {
    // A program already tried is left alone, whether it linked or not, so its attributes are not
    // added again and a failure is logged only once.
    if (program.linkTried()) return;
    program.addAttribute("position");
    program.addAttribute("inputTextureCoordinate");
    if (!program.link()) {
        log("Program link log: " + program.programLog());
        log("Fragment shader compile log: " + program.fragmentShaderLog());
        log("Vertex shader compile log: " + program.vertexShaderLog());
    }
}
