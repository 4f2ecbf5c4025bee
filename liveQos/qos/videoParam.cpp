/*
 * Maps a measured bitrate to a frame rate and a picture scale relative to the initial picture,
 * using the static tables, and keeps the history that choice needs. initResAndFps fixes the
 * initial level and the frame-rate ceiling; without it maxFrameRate_ stays 0 and every frame rate
 * getResAndFps writes comes out 0. setVideoQoSPara picks the band block and the encoder factor.
 * Each getResAndFps call feeds the bitrate into a two-minute minimum heap and a 100-entry running
 * average. It then looks up a candidate level for the current value and for each history figure,
 * and applies floors, zoom hold times and a frame-rate cap. smoothBitrate is a separate
 * time-weighted blend that shares no state with that path.
 */
#include "liveQos/qos/videoParam.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

// The index is the level, and getResLevel picks the entry nearest the picture's area: 640x360
// (0.9) is level 3 and 1280x720 (3.6) is level 5.
const std::array<float, VideoParam::kLevelCount> VideoParam::TABLE_RES_LEVEL = {
    0.1103f, 0.225f, 0.5063f, 0.9f, 2.025f, 3.6f, 8.1f};

// The row is the level from getResLevel and the column the index from getFpsLevel; getBitrate
// reads one cell.
const std::array<std::array<uint32_t, VideoParam::kFpsLevelCount>, VideoParam::kLevelCount>
    VideoParam::TABLE_INIT_BITRATE = {{
        {100, 100, 200, 200, 300, 300},
        {200, 300, 300, 400, 500, 500},
        {300, 400, 500, 600, 700, 700},
        {400, 500, 600, 700, 800, 800},
        {600, 700, 800, 900, 1000, 1000},
        {700, 900, 1200, 1400, 1500, 1600},
        {1200, 1500, 1700, 1900, 2200, 2400},
    }};

// Bands overlap, so one bitrate can match rows of several levels, and searchResTable chooses among
// them by a reference level. Levels never decrease down a block. The first block has 19 real rows,
// and its all-zero rows end the scan.
const std::array<std::array<VideoParam::Band, VideoParam::kBandRows>, 2> VideoParam::TABLE_BEST_RATE = {{
    {{
        {0, 100, 0, 15},      {100, 200, 0, 20},    {100, 300, 1, 15},     {300, 400, 1, 20},
        {200, 400, 2, 15},    {400, 500, 2, 20},    {500, 600, 2, 25},     {350, 600, 3, 15},
        {600, 800, 3, 20},    {800, 900, 3, 25},    {500, 800, 4, 15},     {800, 1100, 4, 20},
        {1100, 1400, 4, 25},  {700, 1200, 5, 15},   {1200, 1600, 5, 20},   {1600, 3000, 5, 25},
        {1200, 1900, 6, 15},  {1900, 2400, 6, 20},  {2400, 10000, 6, 25},  {0, 0, 0, 0},
        {0, 0, 0, 0},         {0, 0, 0, 0},         {0, 0, 0, 0},          {0, 0, 0, 0},
        {0, 0, 0, 0},
    }},
    {{
        {0, 100, 0, 10},      {100, 200, 0, 20},    {100, 200, 1, 10},     {200, 300, 1, 15},
        {300, 400, 1, 20},    {200, 300, 2, 10},    {300, 400, 2, 15},     {400, 500, 2, 20},
        {500, 600, 2, 25},    {300, 500, 3, 10},    {500, 700, 3, 15},     {700, 800, 3, 20},
        {800, 900, 3, 25},    {450, 800, 4, 10},    {800, 1000, 4, 15},    {1000, 1200, 4, 20},
        {1200, 1400, 4, 25},  {600, 1000, 5, 10},   {1000, 1300, 5, 15},   {1300, 1600, 5, 20},
        {1600, 3000, 5, 25},  {1200, 1500, 6, 10},  {1500, 1900, 6, 15},   {1900, 2400, 6, 20},
        {2400, 10000, 6, 25},
    }},
}};

namespace {

// Keeps a level a valid index of the level tables, 0 to 6.
constexpr int clampLevel(int level) { return std::clamp(level, 0, VideoParam::kLevelCount - 1); }

}  // namespace

VideoParam::VideoParam() = default;

void VideoParam::initResAndFps(uint32_t width, uint32_t height, uint32_t frameRate) {
    // A zero argument leaves the initial level and the maximum frame rate as they were.
    if (width == 0 || height == 0 || frameRate == 0) {
        std::fprintf(stderr, "%s: invalid input! width: %d, heigth: %d, frameRate: %d\n", "initResAndFps",
                     static_cast<int>(width), static_cast<int>(height), static_cast<int>(frameRate));
        return;
    }
    maxFrameRate_ = frameRate;
    // The current level starts at the initial one; getResAndFps measures how far the picture may
    // shrink or grow against initLevel_.
    initLevel_ = currentLevel_ = getResLevel(width, height);
}

void VideoParam::setVideoQoSPara(int /*unused*/, int encodeMode, int encoder) {
    constant_ = 3;
    // An unknown mode or encoder keeps the previous value (1 by default). Encoder 3 is treated as
    // 2, so it gets no 1.2 factor in getBitrate or getResAndFps.
    if (encodeMode == 1 || encodeMode == 2) {
        encodeMode_ = encodeMode;
    } else {
        std::fprintf(stderr, "%s: invalid encodeMode: %d, ignore\n", "setVideoQoSPara", encodeMode);
    }
    if (encoder == 1 || encoder == 2) {
        encoder_ = encoder;
    } else if (encoder == 3) {
        encoder_ = 2;
    } else {
        std::fprintf(stderr, "%s: invalid encoder: %d, ignore\n", "setVideoQoSPara", encoder);
    }
}

// 0 for either time turns off that hold in getResAndFps.
void VideoParam::setMinZoomTime(uint32_t zoomInMs, uint32_t zoomOutMs) {
    zoomInTime_ = zoomInMs;
    zoomOutTime_ = zoomOutMs;
}

int VideoParam::getResLevel(uint32_t width, uint32_t height) const {
    // The area is in units of 256000 pixels; anything under 0.1 (160x120 gives 0.075) is level 0
    // without a search.
    const double area = static_cast<double>(width) * static_cast<double>(height) / 256.0 / 1000.0;
    if (area < 0.1) return 0;
    int best = 0;
    double bestDistance = std::numeric_limits<double>::max();
    for (int i = 0; i < kLevelCount; ++i) {
        // This is the relative distance of each level's area from the picture's. For 1280x720 the
        // area is 3.6, so level 5's ratio is exactly 1, its distance is 0, and it wins.
        const double distance = std::fabs(static_cast<double>(TABLE_RES_LEVEL[static_cast<size_t>(i)]) / area - 1.0);
        if (distance < bestDistance) {  // strict: the lower level wins a tie
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

int VideoParam::getFpsLevel(uint32_t frameRate) const {
    // Rounds to the nearest multiple of 5 (a remainder of 3 or 4 rounds up) and shifts to a
    // 0-based column. 15 gives 2 and 24 gives 4, the 25 fps column; 0 through 7 give 0, and 28 and
    // above give 5.
    const int64_t n = static_cast<int64_t>(frameRate / 5) + (frameRate % 5 >= 3 ? 1 : 0);
    return static_cast<int>(std::clamp<int64_t>(n - 1, 0, kFpsLevelCount - 1));
}

uint32_t VideoParam::getBitrate(uint32_t width, uint32_t height, uint32_t frameRate) const {
    if (width == 0 || height == 0 || frameRate == 0) {
        std::fprintf(stderr, "%s: invalid input! width: %d, heigth: %d, frameRate: %d\n", "getBitrate",
                     static_cast<int>(width), static_cast<int>(height), static_cast<int>(frameRate));
        return 0;
    }
    // Example: 640x360 at 15 fps reads level 3, column 2, which is 600 kbit/s, or 720 with encoder
    // 1.
    const uint32_t kbps = TABLE_INIT_BITRATE[static_cast<size_t>(clampLevel(getResLevel(width, height)))]
                                            [static_cast<size_t>(getFpsLevel(frameRate))];
    // The software encoder needs more bits for the same picture.
    return encoder_ == 1 ? static_cast<uint32_t>(kbps * 1.2) : kbps;
}

void VideoParam::searchResTable(uint32_t bitrate, int* level, unsigned* fps, int referenceLevel) const {
    if (!level || !fps) {
        std::fprintf(stderr, "%s: invalid input, ignore\n", "searchResTable");
        return;
    }
    // The top band ends at 10000 exclusive, so from there up no band matches and the top level at
    // 30 fps is answered directly.
    if (bitrate >= 10000) {
        *level = kLevelCount - 1;
        *fps = 30;
        return;
    }
    // Encode mode 2 uses the second block; any other mode uses the first.
    const auto& block = TABLE_BEST_RATE[encodeMode_ == 2 ? 1 : 0];
    std::array<const Band*, 4> found{};
    size_t foundCount = 0;
    // Collects up to four matching rows in table order, which is ascending level. A row with
    // maxKbps 0 can match nothing and ends the scan.
    for (const Band& row : block) {
        if (row.minKbps <= bitrate && bitrate < row.maxKbps) {
            found[foundCount++] = &row;
            if (foundCount == found.size()) break;
        }
        if (row.maxKbps == 0) break;
    }
    const Band* answer = nullptr;
    // The lowest matching level at or above the reference wins, otherwise the highest match.
    // Example in mode 1 at 550 kbit/s: the matches are level 2 at 25 fps and levels 3 and 4 at 15
    // fps. Reference 3 gives level 3 at 15, reference 0 gives level 2 at 25, and reference 5 gives
    // level 4 at 15.
    for (size_t i = 0; i < foundCount && !answer; ++i) {
        if (found[i]->level >= referenceLevel) answer = found[i];
    }
    // With no match at all, the first row of the first block (level 0, 15 fps) is used, whatever
    // the mode.
    if (!answer) answer = foundCount > 0 ? found[foundCount - 1] : &TABLE_BEST_RATE[0][0];
    *level = answer->level;
    *fps = answer->fps;
}

uint32_t VideoParam::periodMinBitrate(uint32_t bitrate, uint32_t now, uint32_t window) {
    // cleanExpired is called with the window only when the heap is full, before the new sample
    // goes in.
    if (minHeap_.full()) minHeap_.cleanExpired(window);
    minHeap_.insert(bitrate, now);
    while (minHeap_.size() > 0) {
        uint32_t value = 0;
        uint32_t time = 0;
        minHeap_.getMin(&value, &time);
        // Drops minima older than the window: with 120000 ms, a sample stamped 1000 is gone at now
        // 121001. Entries stamped 0, or not earlier than now, stay, so a wrapped tick does not
        // discard them.
        if (time != 0 && time < now && now - time > window) {
            minHeap_.popMin();
        } else {
            break;
        }
    }
    if (minHeap_.size() == 0) return 0;
    uint32_t value = 0;
    minHeap_.getMin(&value, nullptr);
    return value;
}

int32_t VideoParam::periodAverageBitrate(uint32_t bitrate) {
    // Clamped into the int32 range so that the ring and the sum can hold it.
    const int32_t value = static_cast<int32_t>(std::min<uint32_t>(bitrate, std::numeric_limits<int32_t>::max()));
    ringSum_ += value;
    // The first 100 samples fill the ring. After that each new sample replaces the oldest at
    // ringPos_, whose value leaves the sum. Samples 500 then 300 return 500 then 400.
    if (ringCount_ < kAverageCount) {
        ring_[ringCount_++] = value;
    } else {
        ringSum_ -= ring_[ringPos_];
        ring_[ringPos_] = value;
        ringPos_ = (ringPos_ + 1) % kAverageCount;
    }
    // ringCount_ is at least 1 here, because the branch above has just counted this sample.
    return static_cast<int32_t>(ringSum_ / static_cast<int64_t>(ringCount_));
}

void VideoParam::getResAndFps(uint32_t bitrate, uint32_t rtt, uint32_t now, uint32_t curWidth, uint32_t curHeight,
                              unsigned* fps, float* scale) {
    // On bad input fps and scale are left as they were.
    if (bitrate == 0 || rtt == 0 || !fps || !scale) {
        std::fprintf(stderr, "%s: invalid input! bitrate: %d, rtt: %d, frameRate: %p, resRate: %p\n", "getResAndFps",
                     static_cast<int>(bitrate), static_cast<int>(rtt), static_cast<void*>(fps),
                     static_cast<void*>(scale));
        return;
    }
    // The first call starts the hold clock, so a level change is held for the zoom time from the
    // very first decision.
    if (lastLevelChangeTime_ == 0) lastLevelChangeTime_ = now;
    // The current level comes from the picture actually being encoded, not from the level chosen
    // last time.
    const int current = getResLevel(curWidth, curHeight);
    currentLevel_ = current;

    // The cap is 30 below 42 ms RTT and 1300/rtt otherwise, never above the initial frame rate.
    // The floor is two thirds of that frame rate up to 22 fps, else 15. Example: rtt 100 at 25 fps
    // gives cap 13 and floor 15.
    const uint32_t fpsCap = std::min(rtt < 42 ? 30u : 1300u / rtt, maxFrameRate_);
    const uint32_t fpsFloor = 2 * maxFrameRate_ < 45 ? 2 * maxFrameRate_ / 3 : 15;
    const unsigned holdFps = encodeMode_ == 1 ? 15 : 10;

    uint32_t b = bitrate;
    // Undoes getBitrate's 1.2 factor for encoder 1, so the bands see the same scale as
    // TABLE_INIT_BITRATE.
    if (encoder_ == 1) b = static_cast<uint32_t>(b / 1.2);
    b = static_cast<uint32_t>(static_cast<double>(b) / static_cast<double>(bitrateDivisor_));

    // Both history figures take this sample too, so one low reading lowers the window minimum at
    // once and keeps it down for up to two minutes.
    const uint32_t windowMin = periodMinBitrate(b, now, kMinBitrateWindowMs);
    const int32_t average = std::max<int32_t>(periodAverageBitrate(b), 0);

    int levelA = 0, levelB = 0, levelD = 0;
    unsigned fpsA = 0, fpsB = 0, fpsD = 0;
    // There are three candidates. A comes from this bitrate against the current level. B comes
    // from 95% of the two-minute minimum and D from 80% of the average, both against the initial
    // level.
    searchResTable(b, &levelA, &fpsA, current);
    searchResTable(static_cast<uint32_t>(windowMin * 0.95), &levelB, &fpsB, initLevel_);
    searchResTable(static_cast<uint32_t>(average * 0.8), &levelD, &fpsD, initLevel_);

    int level = levelA;
    unsigned newFps = fpsA;
    // A stands unless both history candidates are higher; then the lower of B and D wins (D on a
    // tie). So A is raised only when the recent minimum and the recent average both support a
    // higher level.
    if (levelB > levelA && levelD > levelA) {
        if (levelB < levelD) {
            level = levelB;
            newFps = fpsB;
        } else {
            level = levelD;
            newFps = fpsD;
        }
    }
    // Level 0 is never chosen: it becomes level 1 at the hold frame rate, 15 in mode 1 and 10
    // otherwise.
    if (level == 0) {
        level = 1;
        newFps = holdFps;
    }
    // Never more than two levels below the initial picture.
    if (level <= initLevel_ - 3) {
        // Example: initial level 5 with a choice of 1 becomes level 3 at 10 fps.
        level = initLevel_ - 2;
        newFps = 10;
    } else if (encodeMode_ == 2 && level == initLevel_ - 1) {
        // In mode 2 a drop of exactly one level is not taken. The level stays at the initial one,
        // at 15 fps if the current picture is below it, else 10.
        level = initLevel_;
        newFps = initLevel_ > current ? 15 : 10;
    }

    // A shrink within zoomOutTime_ of the last change keeps the current level at the hold frame
    // rate. A growth up to the initial level within zoomInTime_ keeps it at the frame-rate cap. A
    // change that goes through restarts the clock, and growth above the initial level is never
    // held.
    if (level < current) {
        if (zoomOutTime_ != 0 && now - lastLevelChangeTime_ <= zoomOutTime_) {
            level = current;
            newFps = holdFps;
        } else {
            lastLevelChangeTime_ = now;
        }
    } else if (current < level && level <= initLevel_) {
        if (zoomInTime_ != 0 && now - lastLevelChangeTime_ <= zoomInTime_) {
            level = current;
            newFps = fpsCap;
        } else {
            lastLevelChangeTime_ = now;
        }
    }

    level = clampLevel(level);
    currentLevel_ = level;
    // The scale is the side ratio, the square root of the area ratio: initial level 5 (3.6) with
    // level 3 (0.9) gives 0.5.
    float s = std::sqrt(TABLE_RES_LEVEL[static_cast<size_t>(level)] /
                        TABLE_RES_LEVEL[static_cast<size_t>(clampLevel(initLevel_))]);
    // The picture never grows beyond the initial size; the frame rate grows instead.
    if (s > 1.0f) {
        // Example: initial level 3 moving to 5 gives 2.0 and so 30 fps; initial 4 moving to 5
        // gives about 1.33 and 10 fps more.
        if (s > 1.7f) {
            newFps = 30;
        } else if (s > 1.3f) {
            newFps = std::min(newFps + 10, 30u);
        }
        s = 1.0f;
    }
    // The cap is applied last, so it wins when it lies below the floor: 13 fps in the rtt 100
    // example.
    newFps = std::min(std::max(newFps, fpsFloor), fpsCap);
    *fps = newFps;
    *scale = s;
}

uint32_t VideoParam::smoothBitrate(uint32_t bitrate, uint32_t now) {
    const uint64_t x = bitrate;
    const uint64_t p = smoothValue_;
    uint64_t result = x;
    // The first call, and any call after one made at tick 0, returns the bitrate unchanged. Later,
    // the longer the gap, the more weight the new value gets: three quarters from 1001 ms, half
    // from 301 ms, a quarter from 101 ms, else an eighth. Previous 800 and new 400 give 600 after
    // 500 ms and 750 after 50 ms.
    if (smoothTime_ != 0) {
        const uint32_t gap = now - smoothTime_;
        if (gap >= 1001) {
            result = (6 * x + 2 * p) / 8;
        } else if (gap >= 301) {
            result = (x + p) / 2;
        } else if (gap >= 101) {
            result = (2 * x + 6 * p) / 8;
        } else {
            result = (7 * p + x) / 8;
        }
    }
    smoothValue_ = static_cast<uint32_t>(result);
    smoothTime_ = now;
    return smoothValue_;
}
