/*
 * Tests the audio buffer list in its two modes. Lists made by allocate own a zeroed block per
 * buffer, and those blocks stay valid when the list is moved. A list built from AudioBuffer values
 * only points at the caller's memory until deepCopy copies the bytes that mData points at. The
 * stream description test checks the PCM flag values and that equality compares fields.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/AudioToolbox/CoreAudioTypes.h"

namespace {

TEST(AudioBufferList, AllocatedListOwnsZeroedBlocksThatSurviveMoves) {
    // As the checks below read it, this makes two buffers of one channel and 2048 bytes each.
    auto list = AudioBufferList::allocate(2, 1, 2048);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->numberBuffers(), 2u);
    for (const auto& b : list->mBuffers) {
        EXPECT_EQ(b.mNumberChannels, 1u);
        EXPECT_EQ(b.mDataByteSize, 2048u);
        ASSERT_NE(b.mData, nullptr);
        std::vector<uint8_t> zeros(2048, 0);
        EXPECT_EQ(std::memcmp(b.mData, zeros.data(), 2048), 0);
    }
    EXPECT_NE(list->mBuffers[0].mData, list->mBuffers[1].mData);
    // A mark in the last byte of the second block shows after the move whether that block went
    // along with the list.
    static_cast<uint8_t*>(list->mBuffers[1].mData)[2047] = 0x5a;

    AudioBufferList moved = std::move(*list);
    // Destroying the moved-from list must not free the blocks; under AddressSanitizer the read
    // below would fail on freed memory.
    list.reset();
    EXPECT_EQ(static_cast<uint8_t*>(moved.mBuffers[1].mData)[2047], 0x5a);  // ASan: still owned

    // A byte size of zero gives no block at all, but the channel count is still kept.
    auto empty = AudioBufferList::allocate(1, 2, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->mBuffers[0].mData, nullptr);
    EXPECT_EQ(empty->mBuffers[0].mNumberChannels, 2u);
}

TEST(AudioBufferList, ViewOverCallerMemoryAndDeepCopy) {
    std::vector<int16_t> pcm(1024, 7);
    AudioBufferList view{AudioBuffer{1, static_cast<UInt32>(pcm.size() * sizeof(int16_t)), pcm.data()}};
    EXPECT_EQ(view.numberBuffers(), 1u);
    EXPECT_EQ(view.mBuffers[0].mData, pcm.data());

    auto copy = view.deepCopy();
    ASSERT_TRUE(copy);
    ASSERT_NE(copy->mBuffers[0].mData, pcm.data());
    EXPECT_EQ(copy->mBuffers[0].mDataByteSize, 2048u);
    pcm[0] = -1;  // the copy does not follow the caller's memory
    EXPECT_EQ(static_cast<int16_t*>(copy->mBuffers[0].mData)[0], 7);
    EXPECT_EQ(static_cast<int16_t*>(copy->mBuffers[0].mData)[1023], 7);

    // A callback may point a buffer of an owning list at other memory; the copy follows mData.
    auto list = AudioBufferList::allocate(1, 1, 4);
    list->mBuffers[0].mData = pcm.data();
    auto second = list->deepCopy();
    EXPECT_EQ(static_cast<int16_t*>(second->mBuffers[0].mData)[0], -1);
}

TEST(AudioStreamBasicDescription, PcmFlagsAndEquality) {
    AudioStreamBasicDescription pcm;
    pcm.mSampleRate = 44100;
    pcm.mFormatID = kAudioFormatLinearPCM;
    pcm.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    pcm.mBytesPerPacket = 2;
    pcm.mFramesPerPacket = 1;
    pcm.mBytesPerFrame = 2;
    pcm.mChannelsPerFrame = 1;
    pcm.mBitsPerChannel = 16;
    // Signed integer is 4 and packed is 8, so together they make 12.
    EXPECT_EQ(pcm.mFormatFlags, 12u);
    EXPECT_EQ(kAudioFormatFlagIsNonInterleaved, 32u);
    EXPECT_EQ(kAudioFormatLinearPCM, 0x6c70636du);  // 'lpcm'
    AudioStreamBasicDescription other = pcm;
    EXPECT_EQ(other, pcm);
    other.mChannelsPerFrame = 2;
    // A single differing field is enough to break equality.
    EXPECT_FALSE(other == pcm);
}

}  // namespace
