// store_tool <documents folder> get       prints the stored log-upload tag
// store_tool <documents folder> set <n>   stores it
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/Foundation/NSPathUtilities.h"
#include "QZCommon/DataStore/QZDataSetting.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    NSSetDocumentsDirectory(argv[1]);
    if (std::strcmp(argv[2], "get") == 0) {
        std::printf("%lld", static_cast<long long>(QZDataSetting::uploadLogTag()));
        return 0;
    }
    if (std::strcmp(argv[2], "set") == 0 && argc == 4) {
        QZDataSetting::setUploadLogTag(std::strtoll(argv[3], nullptr, 10));
        return 0;
    }
    return 2;
}
