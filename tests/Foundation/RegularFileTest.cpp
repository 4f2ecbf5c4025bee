// Reading files from named paths: only regular files, bounded when read whole, and never a hang
// on a FIFO or an endless device.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "Platform/Foundation/NSRegularFile.h"
#include "Platform/Foundation/NSUserDefaults.h"
#include "tests/support/files/PathKinds.h"

namespace {

using trvtest::PathKinds;

TEST(NSRegularFile, ReadsOnlyRegularFilesWithinTheBound) {
    const std::vector<uint8_t> content{'{', '}', '\n'};
    PathKinds paths(content, kNSRegularFileDefaultLimit);
    const std::map<std::string, long> refusal{{"missing", ENOENT}, {"directory", EISDIR}, {"fifo", ENODEV},
                                              {"device", ENODEV},  {"too-large", EFBIG}};
    for (const auto& kind : paths.all()) {
        SCOPED_TRACE(kind.name);
        NSErrorPtr error;
        const auto bytes = NSReadRegularFile(kind.path, kNSRegularFileDefaultLimit, &error);
        ASSERT_EQ(bytes.has_value(), kind.readable);
        if (kind.readable) {
            EXPECT_EQ(*bytes, kind.name == "empty" ? std::vector<uint8_t>{} : content);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, NSPOSIXErrorDomain);
            EXPECT_EQ(error->code, refusal.at(kind.name));
        }
    }
}

TEST(NSRegularFile, OpensStreamedFilesOfAnySizeAndRefusesLinksWhenAsked) {
    PathKinds paths({'x'}, 1);
    // Streamed files have no bound: the too-large file opens and reports its size.
    auto big = NSRegularFile::open(paths.dir() / "huge", {});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 2u);
    auto stream = std::move(*big).intoStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(std::fgetc(stream.get()), 0);
    // The descriptor is blocking again once the file is known to be regular.
    auto good = NSRegularFile::open(paths.dir() / "good", {});
    ASSERT_TRUE(good);
    EXPECT_EQ(::fcntl(good->fd(), F_GETFL) & O_NONBLOCK, 0);

    NSErrorPtr error;
    EXPECT_FALSE(NSRegularFile::open(paths.dir() / "link", {kNSRegularFileNoLimit, false}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ELOOP);
    EXPECT_TRUE(NSReadRegularFile(paths.dir() / "good", 1, nullptr, false));
    EXPECT_FALSE(NSReadRegularFile(paths.dir() / "good", 0));
}

TEST(NSUserDefaults, AFileThatIsNotRegularGivesEmptyDefaultsAtOnce) {
    PathKinds paths({'{', '"', 'k', '"', ':', '1', '}'}, kNSRegularFileDefaultLimit);
    for (const auto& kind : paths.all()) {
        SCOPED_TRACE(kind.name);
        auto defaults = std::make_shared<NSUserDefaults>(kind.path);
        const bool hasKey = kind.name == "good" || kind.name == "link";
        EXPECT_EQ(defaults->integerForKey("k"), hasKey ? 1 : 0);
    }
}

}  // namespace
