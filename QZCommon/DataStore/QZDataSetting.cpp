/*
 * Reads and writes the upload-log tag through QZStore, turning whatever JSON is stored into an
 * integer. Booleans become 1 or 0, floats are truncated toward zero, and any other kind of value
 * reads as 0.
 */
#include "QZCommon/DataStore/QZDataSetting.h"

#include <cmath>
#include <limits>

#include "QZCommon/DataStore/QZStore.h"

namespace {
constexpr const char* kUploadLogKey = "UploadLog";
}

int64_t QZDataSetting::uploadLogTag() {
    auto v = QZStore::qz_objectForKey(kUploadLogKey);
    if (!v) return 0;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // NaN, infinities and magnitudes near the int64 limit read as 0 instead of being
        // converted.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
        return static_cast<int64_t>(d);
    }
    return 0;
}

void QZDataSetting::setUploadLogTag(int64_t tag) { QZStore::qz_setObject(nlohmann::json(tag), kUploadLogKey); }
