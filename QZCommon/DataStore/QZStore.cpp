/*
 * Both accessors hash the key with QZUtil::MD5 and use the hex digest as the defaults key. An
 * empty key yields no digest, so a read returns nullopt and a write does nothing.
 */
#include "QZCommon/DataStore/QZStore.h"

#include "Platform/Foundation/NSUserDefaults.h"
#include "QZCommon/BaseUtil/NSString+QZUtil.h"

std::optional<nlohmann::json> QZStore::qz_objectForKey(const std::string& key) {
    auto digest = QZUtil::MD5(key);
    if (!digest) return std::nullopt;
    return NSUserDefaults::standardUserDefaults()->objectForKey(*digest);
}

void QZStore::qz_setObject(const nlohmann::json& value, const std::string& key) {
    auto digest = QZUtil::MD5(key);
    if (!digest) return;
    auto defaults = NSUserDefaults::standardUserDefaults();
    defaults->setObject(value, *digest);
    defaults->synchronize();
}
