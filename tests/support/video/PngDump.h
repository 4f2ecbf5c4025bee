#pragma once
// Writes a picture that a test read back as a PNG file when TRV_TEST_PNG_DIR names a folder,
// so that a person can look at it. Does nothing otherwise.

#include <cstdint>
#include <string>
#include <vector>

namespace trvtest {

// rgba: tight rows of R, G, B, A. name: file name without extension.
void dumpPNGIfAsked(const std::string& name, const std::vector<uint8_t>& rgba, int width, int height);
// Writes the picture as a PNG file at the path; false when it could not.
bool writePNG(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height);

}  // namespace trvtest
