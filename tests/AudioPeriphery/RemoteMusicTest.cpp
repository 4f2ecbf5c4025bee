// Remote music: the audio file stream parser and the decoding converter against files made by
// ffmpeg, and the remote music reader against a local cpp-httplib server that serves them with
// Range support and misbehaves in known ways. What the reader hands to the mix is compared with a
// local decode of the same file, sample for sample: the only allowed difference is the MP3
// priming that the local reader skips, and its length is read from the file's LAME tag.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <fstream>
#include <iterator>
#include <thread>

#include "Audio/TRVAudioModule/TRVAudioFileWriteStream.h"
#include "Audio/TRVAudioModule/TRVAudioRemoteFileReaderInput.h"
#include "Platform/AudioToolbox/AudioFileStream.h"
#include "Platform/AudioToolbox/ExtendedAudioFile.h"
#include "tests/AudioModule/AudioTestSupport.h"
#include "tests/support/rtmp/ProcessRunner.h"

using namespace trv::audiotest;

namespace {

constexpr double kSeconds = 3.0;
constexpr UInt32 kRate = 44100;
constexpr UInt32 kChannels = 2;
constexpr UInt32 kPullFrames = 1024;

AudioStreamBasicDescription ClientFormat() {
    AudioStreamBasicDescription f;
    f.mSampleRate = kRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 2 * kChannels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 2 * kChannels;
    f.mChannelsPerFrame = kChannels;
    f.mBitsPerChannel = 16;
    return f;
}

struct MusicFile {
    std::string name;
    std::string contentType;
    std::vector<std::string> codecArgs;
};

const std::vector<MusicFile>& MusicFiles() {
    static const std::vector<MusicFile> files = {
        {"music.mp3", "audio/mpeg", {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3", "-metadata", "title=Remote"}},
        {"music.aac", "audio/aac", {"-c:a", "aac", "-b:a", "128k"}},
        {"music.wav", "audio/x-wav", {"-c:a", "pcm_s16le"}},
    };
    return files;
}

// A stereo chirp (each channel its own sweep), so that any shift or gap shows.
std::string MakeMusic(const std::filesystem::path& dir, const MusicFile& file, double seconds = kSeconds) {
    const std::string path = (dir / file.name).string();
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "aevalsrc=0.4*sin(2*PI*(200+300*t)*t)|0.4*sin(2*PI*(700-100*t)*t):s=44100:d=" +
                                         std::to_string(seconds)};
    argv.insert(argv.end(), file.codecArgs.begin(), file.codecArgs.end());
    argv.push_back(path);
    return trv::test::RunProcess(argv, std::chrono::seconds(30)).exitCode == 0 ? path : std::string();
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The local reader's decode of the whole file in the client format.
std::vector<int16_t> LocalDecode(const std::string& path) {
    ExtAudioFileRef file = nullptr;
    std::vector<int16_t> pcm;
    if (ExtAudioFileOpenURL(path, &file) != noErr) return pcm;
    const AudioStreamBasicDescription client = ClientFormat();
    ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client);
    std::vector<int16_t> block(4096 * kChannels);
    while (true) {
        UInt32 frames = 4096;
        AudioBufferList list{AudioBuffer{kChannels, static_cast<UInt32>(block.size() * 2), block.data()}};
        if (ExtAudioFileRead(file, &frames, &list) != noErr || frames == 0) break;
        pcm.insert(pcm.end(), block.begin(), block.begin() + frames * kChannels);
    }
    ExtAudioFileDispose(file);
    return pcm;
}

// What a parse of the whole file (in pieces of the given sizes, cycled) yields.
struct Parsed {
    std::vector<AudioFileStreamPropertyID> announced;
    AudioStreamBasicDescription format{};
    SInt64 dataOffset = -1;
    UInt64 packetCount = 0;
    UInt64 byteCount = 0;
    std::optional<AudioFilePacketTableInfo> table;
    std::vector<std::vector<uint8_t>> packets;
    bool described = true;
    OSStatus status = noErr;
};

void OnProperty(void* client, AudioFileStreamID stream, AudioFileStreamPropertyID id, UInt32*) {
    auto& p = *static_cast<Parsed*>(client);
    p.announced.push_back(id);
    UInt32 size = 0;
    if (id == kAudioFileStreamProperty_DataFormat) {
        size = sizeof p.format;
        AudioFileStreamGetProperty(stream, id, &size, &p.format);
    } else if (id == kAudioFileStreamProperty_DataOffset) {
        size = sizeof p.dataOffset;
        AudioFileStreamGetProperty(stream, id, &size, &p.dataOffset);
    } else if (id == kAudioFileStreamProperty_AudioDataPacketCount) {
        size = sizeof p.packetCount;
        AudioFileStreamGetProperty(stream, id, &size, &p.packetCount);
    } else if (id == kAudioFileStreamProperty_AudioDataByteCount) {
        size = sizeof p.byteCount;
        AudioFileStreamGetProperty(stream, id, &size, &p.byteCount);
    } else if (id == kAudioFileStreamProperty_PacketTableInfo) {
        AudioFilePacketTableInfo table;
        size = sizeof table;
        if (AudioFileStreamGetProperty(stream, id, &size, &table) == noErr) p.table = table;
    }
}

void OnPackets(void* client, UInt32 bytes, UInt32 packets, const void* data, AudioStreamPacketDescription* descriptions) {
    auto& p = *static_cast<Parsed*>(client);
    const auto* base = static_cast<const uint8_t*>(data);
    if (!descriptions) {
        p.described = false;
        const UInt32 each = bytes / packets;
        for (UInt32 i = 0; i < packets; ++i) p.packets.emplace_back(base + i * each, base + (i + 1) * each);
        return;
    }
    for (UInt32 i = 0; i < packets; ++i)
        p.packets.emplace_back(base + descriptions[i].mStartOffset,
                               base + descriptions[i].mStartOffset + descriptions[i].mDataByteSize);
}

Parsed Parse(const std::string& bytes, const std::vector<size_t>& pieces) {
    Parsed parsed;
    AudioFileStreamID stream = nullptr;
    EXPECT_EQ(AudioFileStreamOpen(&parsed, OnProperty, OnPackets, kAudioFileMP3Type, &stream), noErr);
    size_t at = 0;
    for (size_t i = 0; at < bytes.size() && parsed.status == noErr; ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
        parsed.status = AudioFileStreamParseBytes(stream, static_cast<UInt32>(n), bytes.data() + at, 0);
        at += n;
    }
    AudioFileStreamClose(stream);
    return parsed;
}

// Decodes parsed packets through the converter, one packet per input call, then drains.
struct PacketFeed {
    const std::vector<std::vector<uint8_t>>* packets;
    size_t next = 0;
    AudioStreamPacketDescription description{};
};

OSStatus FeedPacket(AudioConverterRef, UInt32* io, AudioBufferList* data, AudioStreamPacketDescription** desc, void* user) {
    auto& feed = *static_cast<PacketFeed*>(user);
    if (feed.next == feed.packets->size()) {
        *io = 0;
        return noErr;
    }
    auto& packet = (*feed.packets)[feed.next++];
    *io = 1;
    data->mBuffers[0].mData = const_cast<uint8_t*>(packet.data());
    data->mBuffers[0].mDataByteSize = static_cast<UInt32>(packet.size());
    feed.description = {0, 0, static_cast<UInt32>(packet.size())};
    if (desc) *desc = &feed.description;
    return noErr;
}

std::vector<int16_t> ConverterDecode(const Parsed& parsed) {
    std::vector<int16_t> pcm;
    AudioConverterRef converter = nullptr;
    const AudioStreamBasicDescription client = ClientFormat();
    EXPECT_EQ(AudioConverterNew(&parsed.format, &client, &converter), noErr);
    if (!converter) return pcm;
    PacketFeed feed{&parsed.packets};
    std::vector<int16_t> block(2048 * kChannels);
    while (true) {
        UInt32 frames = 2048;
        AudioBufferList list{AudioBuffer{kChannels, static_cast<UInt32>(block.size() * 2), block.data()}};
        if (AudioConverterFillComplexBuffer(converter, FeedPacket, &feed, &frames, &list, nullptr) != noErr || frames == 0)
            break;
        pcm.insert(pcm.end(), block.begin(), block.begin() + frames * kChannels);
    }
    AudioConverterDispose(converter);
    return pcm;
}

// The frames the local reader skips at the start of the file (the MP3 priming).
UInt32 LocalSkip(const std::string& bytes) {
    const Parsed parsed = Parse(bytes, {65536});
    return parsed.table ? static_cast<UInt32>(parsed.table->mPrimingFrames) : 0;
}

// `actual` from frame `offset` on equals `expected`, over at least expected's length less `slack` frames.
void ExpectSamePcm(const std::vector<int16_t>& actual, const std::vector<int16_t>& expected, size_t offset, size_t slack) {
    ASSERT_FALSE(expected.empty());
    const size_t from = offset * kChannels;
    ASSERT_GE(actual.size(), from);
    const size_t n = std::min(actual.size() - from, expected.size());
    ASSERT_GE(n + slack * kChannels, expected.size()) << "frames missing at the end";
    for (size_t i = 0; i < n; ++i) {
        if (actual[from + i] == expected[i]) continue;
        // Where the expected PCM does start, to tell a shift from damage.
        std::string found = "nowhere near";
        for (size_t shift = 0; shift + 4096 <= actual.size() && shift < 40000 * kChannels; shift += kChannels) {
            if (std::equal(expected.begin(), expected.begin() + 4096, actual.begin() + static_cast<std::ptrdiff_t>(shift))) {
                found = "at frame " + std::to_string(shift / kChannels);
                break;
            }
        }
        FAIL() << "sample " << i << " of " << n << " (frame " << i / kChannels << "): " << actual[from + i] << " vs "
               << expected[i] << "; the expected start is " << found;
    }
}

class Music : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        for (const auto& file : MusicFiles()) {
            const std::string path = MakeMusic(dir_->path(), file);
            ASSERT_FALSE(path.empty()) << file.name;
            bytes_[file.name] = ReadAll(path);
            local_[file.name] = LocalDecode(path);
            ASSERT_FALSE(local_[file.name].empty());
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static inline std::unique_ptr<TempDir> dir_;
    static inline std::map<std::string, std::string> bytes_;
    static inline std::map<std::string, std::vector<int16_t>> local_;
};

// ---- the parser and the decoding converter ----

TEST_F(Music, ParsedPacketsDecodeToTheLocalPcm) {
    struct Case {
        std::string file;
        AudioFormatID format;
        UInt32 framesPerPacket;
    };
    for (const Case& c : {Case{"music.mp3", kAudioFormatMPEGLayer3, 1152}, Case{"music.aac", kAudioFormatMPEG4AAC, 1024},
                          Case{"music.wav", kAudioFormatLinearPCM, 1}}) {
        SCOPED_TRACE(c.file);
        const std::string& bytes = bytes_[c.file];
        // Pieces of awkward sizes: headers, tags and frames are split anywhere.
        const Parsed parsed = Parse(bytes, {1, 7, 333, 4096, 2, 8192, 10});
        ASSERT_EQ(parsed.status, noErr);
        EXPECT_EQ(parsed.format.mFormatID, c.format);
        EXPECT_EQ(parsed.format.mSampleRate, kRate);
        EXPECT_EQ(parsed.format.mChannelsPerFrame, kChannels);
        EXPECT_EQ(parsed.format.mFramesPerPacket, c.framesPerPacket);
        ASSERT_FALSE(parsed.announced.empty());
        EXPECT_EQ(parsed.announced.back(), kAudioFileStreamProperty_ReadyToProducePackets);
        EXPECT_EQ(parsed.dataOffset > 0, c.format != kAudioFormatMPEG4AAC);  // ADTS has no file header
        if (c.format == kAudioFormatMPEGLayer3) {
            // The ID3v2 tag and the Info frame are no audio; the Info frame counts the packets.
            EXPECT_GT(parsed.dataOffset, 10 + 417);
            EXPECT_EQ(parsed.packetCount, parsed.packets.size());
            ASSERT_TRUE(parsed.table.has_value());
            EXPECT_GT(parsed.table->mPrimingFrames, 529);
            EXPECT_EQ(static_cast<size_t>(parsed.table->mNumberValidFrames), local_[c.file].size() / kChannels);
        }
        if (c.format == kAudioFormatLinearPCM) {
            EXPECT_FALSE(parsed.described);
            EXPECT_EQ(parsed.byteCount, bytes.size() - static_cast<size_t>(parsed.dataOffset));
            EXPECT_EQ(parsed.packets.size(), parsed.byteCount / 4);
        }
        const std::vector<int16_t> pcm = ConverterDecode(parsed);
        ExpectSamePcm(pcm, local_[c.file], parsed.table ? parsed.table->mPrimingFrames : 0, 0);
    }
}

TEST(AudioFileStreamLimits, SizesFromTheStreamAreBoundedOrRefused) {
    struct Case {
        std::string name;
        std::string bytes;
        OSStatus expected;
    };
    // A tag that claims 256 MB is skipped as it arrives, never stored.
    std::string hugeTag = std::string("ID3\x03\x00\x00\x7f\x7f\x7f\x7f", 10) + std::string(100000, 'x');
    std::string badTag = std::string("ID3\x03\x00\x00\x80\x00\x00\x00", 10) + std::string(100, 'x');
    std::string bigFmt = std::string("RIFF\x00\x00\x00\x00WAVEfmt \x00\x00\x01\x00", 20) + std::string(70000, '\0');
    std::string floatFmt = std::string("RIFF\x00\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x03\x00\x02\x00\x44\xac\x00\x00"
                                       "\x20\x62\x05\x00\x08\x00\x20\x00",
                                       36);
    std::string noise(200000, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 37) & 0x7f);
    for (const Case& c : {Case{"huge ID3v2 tag", hugeTag, noErr}, Case{"ID3v2 size not syncsafe", badTag, kAudioFileStreamError_InvalidFile},
                          Case{"WAV format chunk of 64 KiB", bigFmt, kAudioFileStreamError_InvalidFile},
                          Case{"float WAV", floatFmt, kAudioFileStreamError_UnsupportedDataFormat},
                          Case{"no audio at all", noise, kAudioFileStreamError_UnsupportedFileType}}) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = Parse(c.bytes, {4096});
        EXPECT_EQ(parsed.status, c.expected);
        EXPECT_TRUE(parsed.packets.empty());
    }
}

TEST(TRVAudioStreamValues, ContentTypeHintsAndAFreshDecoder) {
    struct Case {
        std::optional<std::string> type;
        UInt32 hint;
    };
    for (const Case& c : {Case{std::nullopt, kAudioFileMP3Type}, Case{"audio/mpeg", kAudioFileMP3Type},
                          Case{"application/octet-stream", kAudioFileMP3Type}, Case{"audio/x-wav", kAudioFileWAVEFileType},
                          Case{"audio/aacp", kAudioFileAAC_ADTSFileType}, Case{"audio/aac", kAudioFileAAC_ADTSFileType},
                          Case{"audio/mp4", kAudioFileMPEG4Type}, Case{"AUDIO/AAC", kAudioFileMP3Type}}) {
        EXPECT_EQ(TRVAudioStream::audioStreamTypeFromContentType(c.type), c.hint) << c.type.value_or("(none)");
    }
    // Nothing known yet: no duration, and the play time is that of the PCM taken, not a division by zero.
    const auto stream = TRVAudioStream::initWith(ClientFormat(), {});
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->durationInSeconds(), 0.0f);
    EXPECT_EQ(stream->currentPlayTime(), 0.0f);
    const TRVAudioInputStreamPosition none = stream->streamPositionForOffset(10);
    EXPECT_EQ(none.start, 0u);
    EXPECT_EQ(none.end, 0u);
    std::vector<uint8_t> out(4096, 0xAA);
    EXPECT_EQ(stream->readDecode(out.data(), 4096), 4096u);  // stopped: silence, never the end
    EXPECT_EQ(out[0], 0);
}

// ---- the remote reader against a local server ----

// Serves the music files. Paths: /<file> (Range served by httplib), /cut/<file> (the first answer
// drops the connection part-way), /cut-twice/<file>, /chunked/<file> (no length), /redirect/<file>,
// /forbidden/<file> (403), /endless/<file> (the file over and over, no length), /noise/bytes (endless
// noise); anything else is 404. With `reset`, every close is a TCP reset.
class MusicServer {
public:
    MusicServer(const std::map<std::string, std::string>& files, bool reset) : files_(files) {
        if (reset) {
            server_.set_socket_options([](int fd) {
                int yes = 1;
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            });
        }
        server_.Get(R"(/([a-z0-9.]+))", [this](const httplib::Request& req, httplib::Response& res) {
            serve(req, res, req.matches[1], 0);
        });
        server_.Get(R"(/cut/([a-z0-9.]+))", [this](const httplib::Request& req, httplib::Response& res) {
            const auto& file = files_.at(req.matches[1]);
            serve(req, res, req.matches[1], cuts_.fetch_add(1) == 0 ? file.size() * 2 / 5 : 0);
        });
        server_.Get(R"(/cut-twice/([a-z0-9.]+))", [this](const httplib::Request& req, httplib::Response& res) {
            const auto& file = files_.at(req.matches[1]);
            const int n = cuts_.fetch_add(1);
            serve(req, res, req.matches[1], n == 0 ? file.size() / 3 : n == 1 ? file.size() * 2 / 3 : 0);
        });
        // The first answer stalls after 2/5 of the file until the server goes (a slow network).
        server_.Get(R"(/stall/([a-z0-9.]+))", [this](const httplib::Request& req, httplib::Response& res) {
            const auto& file = files_.at(req.matches[1]);
            serve(req, res, req.matches[1], stalls_.fetch_add(1) == 0 ? file.size() * 2 / 5 : 0, true);
        });
        server_.Get(R"(/chunked/([a-z0-9.]+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            const std::string* file = &files_.at(req.matches[1]);
            res.set_chunked_content_provider(typeOf(req.matches[1]), [file](size_t offset, httplib::DataSink& sink) {
                if (offset >= file->size()) {
                    sink.done();
                    return true;
                }
                sink.write(file->data() + offset, std::min<size_t>(20000, file->size() - offset));
                return true;
            });
        });
        // Endless answers without a length: the file's bytes over and over, or noise. Each ends when
        // the client closes the connection, the server stops, or after 64 MB.
        server_.Get(R"(/endless/([a-z0-9.]+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            serveEndless(res, files_.at(req.matches[1]), nullptr);
        });
        server_.Get("/noise/bytes", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::string noise(20000, '\0');
            std::mt19937 random(5);
            for (auto& c : noise) c = static_cast<char>(random());
            serveEndless(res, noise, &abandonedNoise_);
        });
        server_.Get(R"(/redirect/([a-z0-9.]+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("/" + std::string(req.matches[1]));
        });
        server_.Get(R"(/forbidden/([a-z0-9.]+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 403;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~MusicServer() {
        released_.store(true);
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Noise answers that ended because the client went away.
    int abandonedNoise() const { return abandonedNoise_.load(); }
    // The Range header of every request so far ("" when none).
    std::vector<std::string> ranges() {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

private:
    static std::string typeOf(const std::string& name) {
        for (const auto& f : MusicFiles())
            if (f.name == name) return f.contentType;
        return "application/octet-stream";
    }
    void serveEndless(httplib::Response& res, std::string piece, std::atomic<int>* abandoned) {
        res.set_chunked_content_provider(
            "audio/aac", [this, piece = std::move(piece), abandoned](size_t offset, httplib::DataSink& sink) {
                if (released_.load() || offset >= (64u << 20)) {
                    sink.done();
                    return true;
                }
                if (!sink.is_writable() || !sink.write(piece.data(), piece.size())) {
                    if (abandoned) abandoned->fetch_add(1);
                    return false;
                }
                return true;
            });
    }
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : "");
    }
    void serve(const httplib::Request& req, httplib::Response& res, const std::string& name, size_t cutAt,
               bool stall = false) {
        record(req);
        const auto found = files_.find(name);
        if (found == files_.end()) {
            res.status = 404;
            return;
        }
        const std::string* file = &found->second;
        res.set_content_provider(file->size(), typeOf(name),
                                 [this, file, cutAt, stall](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (cutAt && offset >= cutAt) {
                                         while (stall && !released_.load() && sink.is_writable())
                                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                         return false;  // drops the connection
                                     }
                                     size_t n = std::min<size_t>(length, 20000);
                                     if (cutAt) n = std::min(n, cutAt - offset);
                                     sink.write(file->data() + offset, n);
                                     return true;
                                 });
    }

    const std::map<std::string, std::string> files_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> cuts_{0};
    std::atomic<int> stalls_{0};
    std::atomic<bool> released_{false};
    std::atomic<int> abandonedNoise_{0};
    std::mutex mutex_;
    std::vector<std::string> ranges_;
};

class ReaderEvents : public TRVAudioFileReaderInputDelegate {
public:
    void onAudioFileReaderInputTaskComplete(uint64_t index) override {
        completions.fetch_add(1);
        lastIndex.store(index);
    }
    void onAudioFileReaderInputCurrentPlayTime(int64_t milliseconds, uint64_t) override { playTime.store(milliseconds); }
    std::atomic<int> completions{0};
    std::atomic<uint64_t> lastIndex{0};
    std::atomic<int64_t> playTime{-1};
};

// Pulls the reader as the playback I/O thread would, keeping the blocks that carried decoded PCM,
// until the reader stops playing, `until` holds, or time runs out. A pull is made when the decoder
// has a whole block ready, or, once everything is decoded, when what it holds no longer changes
// (those pulls meet the end of the music).
std::vector<int16_t> Pull(TRVAudioRemoteFileReaderInput& reader, const std::function<bool(size_t)>& until = {},
                          std::chrono::seconds limit = std::chrono::seconds(40)) {
    std::vector<int16_t> pcm;
    std::vector<int16_t> block(kPullFrames * kChannels);
    const auto bytes = static_cast<int32_t>(kPullFrames * 4);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto& stream = *reader.audioStream();
    while (reader.isPlaying() && std::chrono::steady_clock::now() < deadline) {
        if (until && until(pcm.size() / kChannels)) break;
        const int32_t held = stream.decodedBytesAvailable();
        const bool ready = held >= bytes && stream.getPlayState() == TRVAudioStream::kPlaying;
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));  // longer than a decode tick
            if (stream.getStreamState() != TRVAudioStream::kStreamDecoded || stream.decodedBytesAvailable() != held)
                continue;
        }
        AudioBufferList list{AudioBuffer{kChannels, static_cast<UInt32>(bytes), block.data()}};
        const uint32_t got = reader.read(list, kPullFrames);
        // Decoded PCM may also have arrived between the look and the pull: silence is all zeros.
        const bool decoded = ready || std::any_of(block.begin(), block.end(), [](int16_t v) { return v != 0; });
        if (decoded && got == static_cast<uint32_t>(bytes)) pcm.insert(pcm.end(), block.begin(), block.end());
    }
    return pcm;
}

class RemoteReader : public Music {
protected:
    std::shared_ptr<TRVAudioRemoteFileReaderInput> make(const std::string& url, int64_t loops, NSErrorPtr* error = nullptr,
                                                        bool send = false) {
        TRVAudioFileMixerTask task(url);
        task.numberOfLoops = loops;
        task.isNeedSend = send;
        task.playbackVolume = 1.0f;
        task.sendVolume = 1.0f;
        return TRVAudioRemoteFileReaderInput::initWithTask(task, ClientFormat(), events_, 7, error);
    }
    std::shared_ptr<ReaderEvents> events_ = std::make_shared<ReaderEvents>();
};

TEST_F(RemoteReader, PlaysTheWholeFileAsTheLocalDecodeWhateverTheServerDoes) {
    struct Case {
        std::string path;
        std::string file;
        bool reset;
        size_t requests;
    };
    for (const Case& c : {Case{"/", "music.mp3", false, 1}, Case{"/", "music.aac", false, 1}, Case{"/", "music.wav", false, 1},
                          Case{"/cut/", "music.mp3", false, 2}, Case{"/cut-twice/", "music.aac", false, 3},
                          Case{"/cut/", "music.wav", true, 2}, Case{"/chunked/", "music.mp3", false, 1},
                          Case{"/redirect/", "music.mp3", false, 2}}) {
        SCOPED_TRACE(c.path + c.file + (c.reset ? " (reset)" : ""));
        MusicServer server(bytes_, c.reset);
        events_ = std::make_shared<ReaderEvents>();
        const auto reader = make(server.url(c.path + c.file), 0);
        ASSERT_TRUE(reader);
        reader->start();
        const std::vector<int16_t> pcm = Pull(*reader);
        EXPECT_FALSE(reader->isPlaying()) << "the end of the music was not found";
        EXPECT_EQ(events_->completions.load(), 1);
        EXPECT_EQ(events_->lastIndex.load(), 7u);
        EXPECT_EQ(reader->audioStream()->getStreamState(), TRVAudioStream::kStreamDecoded);
        ExpectSamePcm(pcm, local_[c.file], LocalSkip(bytes_[c.file]), kPullFrames);
        const auto ranges = server.ranges();
        EXPECT_EQ(ranges.size(), c.requests);
        // A recovery asks for the rest of the file from the first missing byte, to its end.
        for (size_t i = 1; i < ranges.size() && c.path.rfind("/cut", 0) == 0; ++i) {
            EXPECT_EQ(ranges[i].rfind("bytes=", 0), 0u) << ranges[i];
            EXPECT_EQ(ranges[i].back(), '-') << ranges[i];
        }
        EXPECT_GT(events_->playTime.load(), 2500);
        // Known at once from the Info frame or the WAV header; ADTS states no length.
        if (c.file != "music.aac") {
            EXPECT_GE(reader->readerInfo()->duration, 2900);
        }
        reader->stop();
    }
}

TEST_F(RemoteReader, LoopsFromTheCacheAndSeeksInsideItWithoutANewRequest) {
    MusicServer server(bytes_, false);
    for (const std::string file : {"music.wav", "music.mp3"}) {
        SCOPED_TRACE(file);
        events_ = std::make_shared<ReaderEvents>();
        const size_t before = server.ranges().size();
        const auto reader = make(server.url("/" + file), 1);
        ASSERT_TRUE(reader);
        reader->start();
        const std::vector<int16_t> pcm = Pull(*reader);
        EXPECT_FALSE(reader->isPlaying());
        EXPECT_EQ(events_->completions.load(), 1);
        EXPECT_EQ(reader->currentLoops(), 0);
        // Two plays, the second from the packet cache: one request.
        EXPECT_EQ(server.ranges().size(), before + 1);
        const std::vector<int16_t>& local = local_[file];
        const size_t skip = LocalSkip(bytes_[file]);
        // The second play starts where the first play's last whole pull ended, and decodes alike.
        const size_t half = pcm.size() / 2 / kChannels / kPullFrames * kPullFrames;
        size_t second = 0;
        for (size_t frames = half - kPullFrames * 4; frames <= half + kPullFrames * 4; frames += kPullFrames) {
            const auto at = pcm.begin() + static_cast<std::ptrdiff_t>(frames * kChannels);
            if (frames * kChannels + 4096 <= pcm.size() && std::equal(at, at + 4096, pcm.begin())) {
                second = frames;
                break;
            }
        }
        ASSERT_GT(second, 0u) << "the second play does not start the file again";
        const auto split = pcm.begin() + static_cast<std::ptrdiff_t>(second * kChannels);
        ExpectSamePcm(std::vector<int16_t>(pcm.begin(), split), local, skip, kPullFrames);
        ExpectSamePcm(std::vector<int16_t>(split, pcm.end()), local, skip, kPullFrames);
    }
    // A seek inside the downloaded part.
    events_ = std::make_shared<ReaderEvents>();
    const size_t before = server.ranges().size();
    const auto reader = make(server.url("/music.wav"), 0);
    ASSERT_TRUE(reader);
    reader->start();
    ASSERT_TRUE(WaitUntil([&] { return reader->audioStream()->getStreamState() >= TRVAudioStream::kStreamComplete; }, 10s));
    Pull(*reader, [](size_t frames) { return frames >= kRate / 2; });
    reader->seekToTime(2000);
    const std::vector<int16_t> after = Pull(*reader);
    EXPECT_EQ(server.ranges().size(), before + 1);
    const std::vector<int16_t>& local = local_["music.wav"];
    const std::vector<int16_t> tail(local.begin() + 2 * kRate * kChannels, local.end());
    ExpectSamePcm(after, tail, 0, kPullFrames);
    EXPECT_EQ(events_->completions.load(), 1);
}

TEST_F(RemoteReader, ASeekBeyondTheDownloadAsksForTheRestFromThePacketsByte) {
    MusicServer server(bytes_, false);
    const auto reader = make(server.url("/stall/music.wav"), 0);
    ASSERT_TRUE(reader);
    reader->start();
    Pull(*reader, [](size_t frames) { return frames >= kRate / 4; });
    EXPECT_EQ(reader->audioStream()->getStreamState(), TRVAudioStream::kStreamRunning);
    reader->seekToTime(2500);
    const std::vector<int16_t> after = Pull(*reader);
    EXPECT_EQ(events_->completions.load(), 1);
    const auto ranges = server.ranges();
    ASSERT_EQ(ranges.size(), 2u);
    const uint64_t dataOffset = reader->audioStream()->audioFile().dataOffset;
    const size_t frame = kRate * 5 / 2;
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(dataOffset + frame * 4) + "-");
    const std::vector<int16_t>& local = local_["music.wav"];
    ExpectSamePcm(after, std::vector<int16_t>(local.begin() + static_cast<std::ptrdiff_t>(frame * kChannels), local.end()), 0,
                  kPullFrames);
    EXPECT_GE(reader->currentPlayTime(), 2900);
}

// More packet bytes than the download limit: reading waits while 10 MB of packets are not yet
// decoded, and goes on as the decoder works through them, so the whole file still arrives.
TEST(RemoteReaderThrottle, TheDownloadWaitsForTheDecoderAndGoesOn) {
    TempDir dir;
    // Only the size matters here: a plain tone at the encoder's fastest setting keeps the four
    // minutes of music cheap to make on a loaded machine; the bound is a safety net, not a rate.
    const std::string path = (dir.path() / "big.mp3").string();
    ASSERT_EQ(trv::test::RunProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100:duration=262", "-ac", "2", "-c:a",
                                     "libmp3lame", "-b:a", "320k", "-compression_level", "9", path},
                                    std::chrono::seconds(90))
                  .exitCode,
              0);
    std::map<std::string, std::string> files{{"big.mp3", ReadAll(path)}};
    const size_t size = files["big.mp3"].size();
    ASSERT_GT(size, TRVAudioStream::kThrottleBytes + 200000);
    MusicServer server(files, false);
    const auto events = std::make_shared<ReaderEvents>();
    TRVAudioFileMixerTask task(server.url("/big.mp3"));
    const auto reader = TRVAudioRemoteFileReaderInput::initWithTask(task, ClientFormat(), events, 1, nullptr);
    ASSERT_TRUE(reader);
    reader->start();
    auto& stream = *reader->audioStream();
    ASSERT_TRUE(WaitUntil([&] { return stream.getStreamState() >= TRVAudioStream::kStreamComplete; }, 60s));
    // Nothing was pulled: only the decoder made room, so the download did wait for it.
    const size_t undecoded = stream.playbackDataCount();
    const size_t packets = stream.cachedDataCount();
    ASSERT_GT(packets, 0u);
    EXPECT_LE(static_cast<double>(undecoded) * static_cast<double>(size) / static_cast<double>(packets),
              TRVAudioStream::kThrottleBytes + 20000.0);
    EXPECT_GT(stream.decodedBytesAvailable(), 0);
    reader->stop();
}

// An endless stream plays on with the packets it keeps for loops within the bound; a broken one
// (noise the parser gives up on) ends its download at once, long before the reader is stopped.
TEST_F(RemoteReader, AnEndlessStreamKeepsABoundedCacheAndABrokenOneEndsItsDownload) {
    MusicServer server(bytes_, false);
    const auto reader = make(server.url("/endless/music.aac"), -1);
    ASSERT_TRUE(reader);
    constexpr uint64_t kLimit = 64 * 1024;
    auto& stream = *reader->audioStream();
    stream.setPacketCacheLimit(kLimit);
    reader->start();
    const size_t fileFrames = local_["music.aac"].size() / kChannels;
    uint64_t most = 0;
    const std::vector<int16_t> pcm = Pull(*reader, [&](size_t frames) {
        most = std::max(most, stream.decodedPacketBytes());
        return frames >= 3 * fileFrames;
    });
    EXPECT_GE(pcm.size() / kChannels, 3 * fileFrames) << "the endless stream did not play on";
    EXPECT_GT(most, 0u);
    // One packet over at most: the bound is checked as each packet is handed to the decoder.
    EXPECT_LE(most, kLimit + 8192);
    EXPECT_EQ(events_->completions.load(), 0);
    reader->stop();

    events_ = std::make_shared<ReaderEvents>();
    const auto broken = make(server.url("/noise/bytes"), -1);
    ASSERT_TRUE(broken);
    broken->start();
    ASSERT_TRUE(WaitUntil([&] { return events_->completions.load() > 0; }, 10s));
    EXPECT_EQ(broken->audioStream()->getStreamState(), TRVAudioStream::kStreamFailed);
    EXPECT_TRUE(WaitUntil([&] { return server.abandonedNoise() == 1; }, 10s)) << "the download runs on";
    EXPECT_EQ(events_->completions.load(), 1);
    broken->stop();
}

// A file longer than the packet cache drops its first packets while it plays: the loop then asks the
// server for the file again, and plays it whole once more.
TEST_F(RemoteReader, AFileLongerThanTheCacheLoopsWithANewRequest) {
    MusicServer server(bytes_, false);
    for (const std::string file : {"music.wav", "music.mp3"}) {
        SCOPED_TRACE(file);
        events_ = std::make_shared<ReaderEvents>();
        const size_t before = server.ranges().size();
        const auto reader = make(server.url("/" + file), 1);
        ASSERT_TRUE(reader);
        reader->audioStream()->setPacketCacheLimit(16 * 1024);
        reader->start();
        const std::vector<int16_t> pcm = Pull(*reader);
        EXPECT_FALSE(reader->isPlaying());
        EXPECT_EQ(events_->completions.load(), 1);
        const auto ranges = server.ranges();
        ASSERT_EQ(ranges.size(), before + 2);
        EXPECT_EQ(ranges.back().rfind("bytes=", 0), 0u) << ranges.back();
        // Two plays: the first as the local decode, and about as much again.
        const std::vector<int16_t>& local = local_[file];
        EXPECT_GE(pcm.size(), local.size() * 9 / 5);
        const std::vector<int16_t> firstHalf(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(local.size() / 2));
        ExpectSamePcm(pcm, firstHalf, LocalSkip(bytes_[file]), kPullFrames);
        reader->stop();
    }
}

TEST_F(RemoteReader, PauseTakesNoPcmAndResumeGoesOn) {
    MusicServer server(bytes_, false);
    const auto reader = make(server.url("/music.wav"), 0, nullptr, true);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->senderInput());
    reader->start();
    // Less than the 64000-byte send ring holds.
    std::vector<int16_t> pcm = Pull(*reader, [](size_t frames) { return frames >= kPullFrames * 8; });
    // The sent mix gets the very blocks that were played, through the send ring.
    std::vector<int16_t> sent(pcm.size());
    ASSERT_EQ(reader->read(reinterpret_cast<uint8_t*>(sent.data()), sent.size() * 2), sent.size() * 2);
    EXPECT_EQ(sent, pcm);
    reader->pause();
    EXPECT_EQ(reader->audioStream()->getPlayState(), TRVAudioStream::kPaused);
    const int32_t held = reader->audioStream()->decodedBytesAvailable();
    std::vector<int16_t> block(kPullFrames * kChannels, 1);
    AudioBufferList list{AudioBuffer{kChannels, kPullFrames * 4, block.data()}};
    EXPECT_EQ(reader->read(list, kPullFrames), kPullFrames);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](int16_t v) { return v == 0; }));
    EXPECT_EQ(reader->audioStream()->decodedBytesAvailable(), held);
    reader->resume();
    const std::vector<int16_t> rest = Pull(*reader);
    pcm.insert(pcm.end(), rest.begin(), rest.end());
    ExpectSamePcm(pcm, local_["music.wav"], 0, kPullFrames);
}

TEST_F(RemoteReader, RefusedAnswersEndTheTaskOnce) {
    MusicServer server(bytes_, false);
    for (const std::string path : {"/forbidden/music.mp3", "/nothing/here.mp3"}) {
        SCOPED_TRACE(path);
        events_ = std::make_shared<ReaderEvents>();
        const auto reader = make(server.url(path), -1);
        ASSERT_TRUE(reader);
        reader->start();
        ASSERT_TRUE(WaitUntil([&] { return events_->completions.load() > 0; }, 10s));
        EXPECT_EQ(reader->audioStream()->getStreamState(), TRVAudioStream::kStreamFailed);
        // The reader stays playing and hands silence to the mix.
        std::vector<int16_t> block(kPullFrames * kChannels, 1);
        AudioBufferList list{AudioBuffer{kChannels, kPullFrames * 4, block.data()}};
        reader->read(list, kPullFrames);
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](int16_t v) { return v == 0; }));
        EXPECT_EQ(events_->completions.load(), 1);
        reader->stop();
    }
}

TEST_F(RemoteReader, OnlyHttpAndHttpsUrlsMakeAReader) {
    for (const std::string url : {"", "file:///etc/passwd", "ftp://127.0.0.1/music.mp3", "/music.mp3"}) {
        NSErrorPtr error;
        EXPECT_FALSE(make(url, 0, &error)) << url;
        ASSERT_TRUE(error) << url;
        EXPECT_EQ(error->domain, TRVAudioFileReaderInputDomain);
        EXPECT_EQ(error->code, -1);
    }
    const auto reader = make("https://127.0.0.1:9/music.mp3", 0);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->senderInput());
    EXPECT_EQ(reader->frameIndex(), 0);
    EXPECT_EQ(reader->currentPlayTime(), 0);
}

TEST_F(RemoteReader, TeardownWhileDecodingIsSafe) {
    MusicServer server(bytes_, false);
    for (int i = 0; i < 5; ++i) {
        auto reader = make(server.url("/music.mp3"), -1);
        ASSERT_TRUE(reader);
        reader->start();
        ASSERT_TRUE(WaitUntil([&] { return reader->audioStream()->decodedBytesAvailable() > 0; }, 10s));
        if (i % 2) reader->stop();
        reader.reset();  // the decode queue may be mid-tick
    }
}

TEST(TRVAudioFileWriteStreamTest, WritesToALocalFileOnly) {
    TempDir dir;
    const std::string path = (dir.path() / "dump.pcm").string();
    {
        const auto stream = TRVAudioFileWriteStream::initWithUrl("file://" + path);
        ASSERT_TRUE(stream);
        const uint8_t bytes[] = {1, 2, 3, 4, 5};
        EXPECT_EQ(stream->writeBuf(bytes, sizeof bytes), 5);
        EXPECT_EQ(stream->writeBuf(bytes, 2), 2);
    }
    EXPECT_EQ(ReadAll(path), std::string("\x01\x02\x03\x04\x05\x01\x02", 7));
    EXPECT_FALSE(TRVAudioFileWriteStream::initWithUrl((dir.path() / "no" / "such.pcm").string()));
    EXPECT_FALSE(TRVAudioFileWriteStream::initWithUrl("http://127.0.0.1/x.pcm"));
    EXPECT_FALSE(TRVAudioFileWriteStream::initWithUrl(""));
}

}  // namespace
