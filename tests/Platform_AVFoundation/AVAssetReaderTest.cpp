/*
 * Checks the asset reader against short movies that the ffmpeg command line writes into a fresh
 * temporary folder. One test reads the single video track of a solid red movie as BGRA pixel
 * buffers until the output runs dry. The other gives the reader playlists, a pipe, a folder, a
 * missing file and URLs, and expects each to be refused with an error and no tracks. Scratch owns
 * the folder and deletes it with its contents when a test ends.
 */
#include "Platform/AVFoundation/AVAssetReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class Scratch {
public:
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "avreader.XXXXXX").string();
        // mkdtemp fills in the six X's in place, which is why the pattern is a writable string,
        // and it creates the folder under that unique name.
        path_ = mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // Only builds a path inside the folder; nothing is created.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Uses a lavfi generator as input for 0.3 seconds in yuv420p, with the paths single-quoted for the
// shell. It returns true only on exit status zero.
bool makeMovie(const std::string& source, const std::string& out) {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i '" + source +
                            "' -t 0.3 -pix_fmt yuv420p '" + out + "'";
    return std::system(cmd.c_str()) == 0;
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(AVAssetReader, ReadsAMovieAsPixelBuffersOfTheAskedFormat) {
    Scratch dir;
    const auto movie = dir.file("red.mkv");
    ASSERT_TRUE(makeMovie("color=c=red:size=32x16:rate=10", movie));
    auto asset = AVURLAsset::URLAssetWithURL("file://" + movie);
    auto tracks = asset->tracksWithMediaType(AVMediaTypeVideo);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]->naturalSize(), CGSizeMake(32, 16));
    EXPECT_FLOAT_EQ(tracks[0]->nominalFrameRate(), 10.0f);

    NSErrorPtr error;
    auto reader = AVAssetReader::assetReaderWithAsset(asset, &error);
    ASSERT_TRUE(reader) << (error ? error->localizedDescription() : "");
    auto output = AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack(
        tracks[0], AVAssetReaderOutputSettings{kCVPixelFormatType_32BGRA});
    ASSERT_TRUE(reader->canAddOutput(output));
    reader->addOutput(output);
    // The same output cannot be added a second time.
    EXPECT_FALSE(reader->canAddOutput(output));
    ASSERT_TRUE(reader->startReading());
    int frames = 0;
    // copyNextSampleBuffer gives null once the track is used up, which ends the loop.
    while (auto sample = output->copyNextSampleBuffer()) {
        auto pixels = CMSampleBufferGetImageBuffer(sample);
        ASSERT_EQ(CVPixelBufferGetPixelFormatType(pixels), kCVPixelFormatType_32BGRA);
        CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
        const auto* p = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
        // Bounds, not exact values, leave room for the yuv420p round trip; in BGRA, byte 0 is blue
        // and byte 2 is red.
        EXPECT_LE(p[0], 8);    // B
        EXPECT_GE(p[2], 245);  // R
        CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
        ++frames;
    }
    // 0.3 seconds at 10 frames per second gives three frames, and the output keeps giving null
    // after completion.
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(reader->status(), AVAssetReaderStatusCompleted);
    EXPECT_EQ(output->copyNextSampleBuffer(), nullptr);
}

TEST(AVAssetReader, OpensOnlyRegularLocalFilesOfContainerFormats) {
    Scratch dir;
    const auto movie = dir.file("in.mp4");
    ASSERT_TRUE(makeMovie("testsrc=size=32x16:rate=10", movie));
    // Formats that would make the demuxer open other files or URLs.
    writeText(dir.file("list.ffconcat"), "ffconcat version 1.0\nfile 'in.mp4'\n");
    writeText(dir.file("live.m3u8"), "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nin.mp4\n#EXT-X-ENDLIST\n");
    writeText(dir.file("pic.sdp"), "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                   "m=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\n");
    // A FIFO with a movie extension must be refused for its kind, not its name.
    ASSERT_EQ(mkfifo(dir.file("pipe.mp4").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder.mp4"));

    // The list holds the three formats above, the pipe, the folder, a missing file, a network URL,
    // an ffmpeg protocol prefix and a file URL without an absolute path.
    const std::string refused[] = {
        dir.file("list.ffconcat"), dir.file("live.m3u8"), dir.file("pic.sdp"), dir.file("pipe.mp4"),
        dir.file("folder.mp4"),    dir.file("none.mp4"),  "http://127.0.0.1:9/in.mp4", "concat:" + movie,
        "file://relative/in.mp4",
    };
    for (const auto& url : refused) {
        NSErrorPtr error;
        auto asset = AVURLAsset::URLAssetWithURL(url);
        EXPECT_FALSE(AVAssetReader::assetReaderWithAsset(asset, &error)) << url;
        ASSERT_TRUE(error) << url;
        EXPECT_EQ(error->domain, AVFoundationErrorDomain);
        EXPECT_TRUE(asset->tracks().empty()) << url;
        EXPECT_TRUE(asset->loadError()) << url;
    }
    NSErrorPtr error;
    // The same movie opens by its plain path, so each refusal above comes from the input's form.
    EXPECT_TRUE(AVAssetReader::assetReaderWithAsset(AVURLAsset::URLAssetWithURL(movie), &error));
}

}  // namespace
