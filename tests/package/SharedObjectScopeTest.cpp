// The shared library beside the system's librtmp in one process: librtmp's names stay librtmp's,
// and the library exports only its public API.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <librtmp/rtmp.h>

#include <cstdio>
#include <memory>
#include <string>

#include "QZMediaCapture/TRVLiveStreaming.h"

namespace {

std::string objectDefining(void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

}  // namespace

TEST(SharedObjectScope, LibrtmpsOwnStepsServeOtherUsersInTheProcess) {
    // The program links both; the library comes first in its search order.
    ASSERT_NE(QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration(), nullptr);
    for (const char* step : {"RTMP_SendPacket", "RTMP_ConnectStream", "RTMP_Connect", "RTMP_Init"}) {
        SCOPED_TRACE(step);
        const std::string owner = objectDefining(dlsym(RTLD_DEFAULT, step));
        EXPECT_NE(owner.find("librtmp.so"), std::string::npos) << owner;
    }
    // What librtmp's own callers bind to is the same global lookup: the direct reference too.
    EXPECT_NE(objectDefining(reinterpret_cast<void*>(&RTMP_SendPacket)).find("librtmp.so"), std::string::npos);
}

TEST(SharedObjectScope, TheLibraryDefinesNoLibrtmpNameDynamically) {
    void* library = dlopen("libTRVLiveStreaming.so." TRV_SO_MAJOR, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    // A lookup through the library's handle also searches what it loads (libavformat brings the
    // system's librtmp): whatever answers must not be the library itself.
    for (const char* step : {"RTMP_SendPacket", "RTMP_ConnectStream", "RTMP_Connect", "RTMP_Alloc"}) {
        EXPECT_EQ(objectDefining(dlsym(library, step)).find("libTRVLiveStreaming"), std::string::npos) << step;
    }
    // The public API is there.
    EXPECT_NE(dlsym(library, "_ZN14QZMediaCapture15getSDKVersionIDB5cxx11Ev"), nullptr);
    dlclose(library);
}
