/*
 * Exposes the VideoParam chooser through free functions. Open makes one and close releases it. The
 * other calls forward to the object's methods; handed a null pointer they do nothing, and the
 * bitrate query returns 0.
 */
#include "liveQos/qos/mem_videoencodeparam.h"

std::unique_ptr<VideoParam> Mem_VideoEncodeParamOpen() { return std::make_unique<VideoParam>(); }

// After the reset the caller's pointer is null, and passing its get() to the other wrappers then
// does nothing.
void Mem_VideoEncodeObjClose(std::unique_ptr<VideoParam>& obj) { obj.reset(); }

void Mem_VideoEncodeObjInitResAndFps(VideoParam* obj, uint32_t width, uint32_t height, uint32_t frameRate) {
    if (obj) obj->initResAndFps(width, height, frameRate);
}

void Mem_VideoEncodeObjSetVideoQoSPara(VideoParam* obj, int unused, int encodeMode, int encoder) {
    if (obj) obj->setVideoQoSPara(unused, encodeMode, encoder);
}

void Mem_VideoEncodeObjSetMinZoomTime(VideoParam* obj, uint32_t zoomInMs, uint32_t zoomOutMs) {
    if (obj) obj->setMinZoomTime(zoomInMs, zoomOutMs);
}

uint32_t Mem_VideoEncodeObjGetBitrate(VideoParam* obj, uint32_t width, uint32_t height, uint32_t frameRate) {
    return obj ? obj->getBitrate(width, height, frameRate) : 0;
}

void Mem_VideoEncodeObjGetResAndFps(VideoParam* obj, uint32_t bitrate, uint32_t rtt, uint32_t now,
                                    uint32_t curWidth, uint32_t curHeight, unsigned* fps, float* scale) {
    if (obj) obj->getResAndFps(bitrate, rtt, now, curWidth, curHeight, fps, scale);
}
