#pragma once
// The user's location as the facade received it from the location notification.

#include <optional>
#include <string>

class QZUserLocation {
public:
    std::optional<std::string> userAddress;
    std::optional<std::string> userLongitude;
    std::optional<std::string> userLatitude;
};
