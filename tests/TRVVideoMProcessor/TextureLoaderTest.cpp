// The texture loader's synchronous and name-based Metal loads: a mipmapped load fills every lower
// level from the picture, a plain one has one level, and a name the bundle lacks loads nothing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoMProcessor/Base/TRVTextureLoader.h"
#include "tests/support/video/PngDump.h"

namespace {

// 8x4: the left half red, the right half blue (the same picture with its rows flipped).
std::vector<uint8_t> halves() {
    std::vector<uint8_t> rgba;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) rgba.insert(rgba.end(), {uint8_t(x < 4 ? 255 : 0), 0, uint8_t(x < 4 ? 0 : 255), 255});
    return rgba;
}

std::vector<uint8_t> level(const MTLTexture& texture, size_t n) {
    const size_t w = texture.levelWidth(n), h = texture.levelHeight(n);
    std::vector<uint8_t> out(w * h * 4);
    texture.getBytes(out.data(), w * 4, MTLRegionMake2D(0, 0, w, h), n);
    return out;
}

class TextureLoader : public ::testing::Test {
protected:
    void SetUp() override {
        queue_ = TRVMetalDevice::sharedMetalDevice().metalDevice()->commandQueue();
        ASSERT_TRUE(queue_);
        path_ = std::filesystem::temp_directory_path() / ("trv_halves_" + std::to_string(::getpid()) + ".png");
        ASSERT_TRUE(trvtest::writePNG(path_.string(), halves(), 8, 4));
    }
    void TearDown() override { std::filesystem::remove(path_); }

    std::shared_ptr<MTLCommandQueue> queue_;
    std::filesystem::path path_;
};

TEST_F(TextureLoader, AMipmappedLoadFillsEveryLevelFromThePicture) {
    auto texture = TRVTextureLoader::texture2DWithImageNamed(path_.string(), true, queue_);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->pixelFormat(), MTLPixelFormatRGBA8Unorm);
    ASSERT_EQ(texture->mipmapLevelCount(), 4u);  // 8x4, 4x2, 2x1, 1x1
    EXPECT_EQ(level(*texture, 0), halves());
    // 4x2: each half keeps its colour.
    const auto one = level(*texture, 1);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint8_t* p = &one[(y * 4 + x) * 4];
            EXPECT_EQ(p[0], x < 2 ? 255 : 0) << x << "," << y;
            EXPECT_EQ(p[2], x < 2 ? 0 : 255) << x << "," << y;
            EXPECT_EQ(p[3], 255);
        }
    // 2x1 still splits; 1x1 is the mean of the picture.
    EXPECT_EQ(level(*texture, 2), (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
    EXPECT_EQ(level(*texture, 3), (std::vector<uint8_t>{128, 0, 128, 255}));

    // The picture changed at level 0 reaches the lower levels when they are generated again.
    const std::vector<uint8_t> cleared(8 * 4 * 4, 0);
    texture->replaceRegion(MTLRegionMake2D(0, 0, 8, 4), 0, cleared.data(), 8 * 4);
    TRVTextureLoader::generateMipmapsForTexture(texture, queue_);
    EXPECT_EQ(level(*texture, 3), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(TextureLoader, APlainLoadHasOneLevelAndAMissingNameLoadsNothing) {
    auto texture = TRVTextureLoader::texture2DWithImageNamed(path_.string(), false, queue_);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->mipmapLevelCount(), 1u);
    EXPECT_EQ(level(*texture, 0), halves());
    // Generating levels for a texture of one level changes nothing.
    TRVTextureLoader::generateMipmapsForTexture(texture, queue_);
    EXPECT_EQ(level(*texture, 0), halves());

    const std::string missing = (path_.parent_path() / "trv_no_such_picture.png").string();
    EXPECT_FALSE(TRVTextureLoader::texture2DWithImageNamed(missing, true, queue_));
    // The asynchronous form answers at once with nothing.
    bool called = false;
    std::shared_ptr<MTLTexture> answered = MTLTexture::make(MTLTextureDescriptor{});
    TRVTextureLoader::sharedTextureLoader().texture2DWithImageNamed(missing, queue_, [&](std::shared_ptr<MTLTexture> t) {
        called = true;
        answered = std::move(t);
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(answered);
}

TEST_F(TextureLoader, TheAsynchronousNamedLoadDeliversThePicture) {
    auto done = dispatch_semaphore_create(0);
    std::shared_ptr<MTLTexture> loaded;
    TRVTextureLoader::sharedTextureLoader().texture2DWithImageNamed(path_.string(), queue_,
                                                                    [&](std::shared_ptr<MTLTexture> t) {
                                                                        loaded = std::move(t);
                                                                        dispatch_semaphore_signal(done);
                                                                    });
    ASSERT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 10'000'000'000)), 0);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->width(), 8u);
    ASSERT_EQ(loaded->height(), 4u);
    // Whatever the byte order of the format, the left half is red and the right half blue.
    std::vector<uint8_t> bytes(8 * 4 * 4);
    loaded->getBytes(bytes.data(), 8 * 4, MTLRegionMake2D(0, 0, 8, 4), 0);
    const bool bgra = loaded->pixelFormat() == MTLPixelFormatBGRA8Unorm;
    const uint8_t* left = &bytes[(1 * 8 + 1) * 4];
    const uint8_t* right = &bytes[(1 * 8 + 6) * 4];
    EXPECT_EQ(left[bgra ? 2 : 0], 255);
    EXPECT_EQ(right[bgra ? 0 : 2], 255);
}

}  // namespace
