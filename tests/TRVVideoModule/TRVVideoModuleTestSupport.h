#pragma once
// Shared helpers of the video module tests: a scratch folder, movie files made with ffmpeg,
// raw I420 files, and a receiver that records the frames an input or the module delivers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CoreMedia/CMSampleBuffer.h"

namespace trvtest {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trvvideo.XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs ffmpeg to make a movie from a lavfi source; true on success.
inline bool makeMovie(const std::string& lavfiSource, double seconds, const std::string& out,
                      const std::string& extra = "-pix_fmt yuv420p") {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i '" + lavfiSource +
                            "' -t " + std::to_string(seconds) + " " + extra + " '" + out + "'";
    return std::system(cmd.c_str()) == 0;
}

// I420 frames of the size, frame i filled with Y = base + i, U = 100 + i, V = 200 - i.
inline std::vector<uint8_t> i420Frames(int width, int height, int count, int base = 10) {
    const size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    const size_t ySize = static_cast<size_t>(width) * height;
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
        out.insert(out.end(), ySize, static_cast<uint8_t>(base + i));
        out.insert(out.end(), cw * ch, static_cast<uint8_t>(100 + i));
        out.insert(out.end(), cw * ch, static_cast<uint8_t>(200 - i));
    }
    return out;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Records delivered sample buffers with their arrival times; waits with time-outs.
class FrameRecorder {
public:
    using Clock = std::chrono::steady_clock;
    void record(const CMSampleBufferRef& sample) {
        std::lock_guard lock(mutex_);
        samples_.push_back(sample);
        times_.push_back(Clock::now());
        cond_.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    std::vector<CMSampleBufferRef> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<CMSampleBufferRef> samples_;
    std::vector<Clock::time_point> times_;
};

// Byte of a pixel-buffer plane at (x, y).
inline uint8_t planeByte(const CVPixelBufferRef& buffer, size_t plane, size_t x, size_t y) {
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
    const uint8_t value = base[y * CVPixelBufferGetBytesPerRowOfPlane(buffer, plane) + x];
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    return value;
}

}  // namespace trvtest
