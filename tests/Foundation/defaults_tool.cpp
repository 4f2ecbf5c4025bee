// defaults_tool <documents folder> get <key>          prints the stored text, or "<absent>"
// defaults_tool <documents folder> set <key> <text>   stores the text
#include <cstdio>
#include <cstring>

#include "Platform/Foundation/NSPathUtilities.h"
#include "Platform/Foundation/NSUserDefaults.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    NSSetDocumentsDirectory(argv[1]);
    auto defaults = NSUserDefaults::standardUserDefaults();
    if (std::strcmp(argv[2], "get") == 0) {
        auto v = defaults->stringForKey(argv[3]);
        std::printf("%s", v ? v->c_str() : "<absent>");
        return 0;
    }
    if (std::strcmp(argv[2], "set") == 0 && argc == 5) {
        defaults->setString(argv[4], argv[3]);
        return defaults->synchronize() ? 0 : 1;
    }
    return 2;
}
