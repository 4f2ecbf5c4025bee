#pragma once
// The package's version: the one place it is written. The build reads it from here for the CMake
// package and the pkg-config file.
#define TRV_LIVESTREAMING_VERSION "3.3.0"
