#pragma once
// The nginx RTMP server that the CTest fixture "nginx_rtmp" started: its loopback port and the
// folder it records published streams into ("<stream>.flv", with "<stream>.flv.done" once closed).

#include <chrono>
#include <optional>
#include <string>

namespace trv::test {

class RtmpTestServer {
public:
    // Reads the fixture's state file (TRV_NGINX_RTMP_STATE, else the build's default path).
    static std::optional<RtmpTestServer> fromFixture();
    // Starts a private nginx with the fixture script (benchmarks); stopped by stopPrivate().
    static std::optional<RtmpTestServer> startPrivate(const std::string& stateFile);
    void stopPrivate() const;

    int port() const { return port_; }
    const std::string& recordDir() const { return recordDir_; }
    std::string publishUrl(const std::string& stream) const;
    std::string recordPath(const std::string& stream) const;
    // Waits until nginx has closed the recording of the stream; false on time-out.
    bool waitForRecording(const std::string& stream, std::chrono::milliseconds timeout) const;

private:
    static std::optional<RtmpTestServer> fromStateFile(const std::string& path);
    int port_ = 0;
    std::string recordDir_;
    std::string stateFile_;
};

// A stream name unique to this process and call.
std::string UniqueStreamName(const std::string& prefix);

} // namespace trv::test
