/*
 * Makes a new shared frame through the struct's member-wise copy constructor.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"

std::shared_ptr<TRVVideoFrame> TRVVideoFrame::copy() const { return std::make_shared<TRVVideoFrame>(*this); }
