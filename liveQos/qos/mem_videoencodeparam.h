#pragma once
// Thin wrappers over the video parameter chooser; each ignores a null object.

#include <cstdint>
#include <memory>

#include "liveQos/qos/videoParam.h"

std::unique_ptr<VideoParam> Mem_VideoEncodeParamOpen();
void Mem_VideoEncodeObjClose(std::unique_ptr<VideoParam>& obj);
void Mem_VideoEncodeObjInitResAndFps(VideoParam* obj, uint32_t width, uint32_t height, uint32_t frameRate);
void Mem_VideoEncodeObjSetVideoQoSPara(VideoParam* obj, int unused, int encodeMode, int encoder);
void Mem_VideoEncodeObjSetMinZoomTime(VideoParam* obj, uint32_t zoomInMs, uint32_t zoomOutMs);
// kbit/s; 0 for a null object.
uint32_t Mem_VideoEncodeObjGetBitrate(VideoParam* obj, uint32_t width, uint32_t height, uint32_t frameRate);
void Mem_VideoEncodeObjGetResAndFps(VideoParam* obj, uint32_t bitrate, uint32_t rtt, uint32_t now,
                                    uint32_t curWidth, uint32_t curHeight, unsigned* fps, float* scale);
