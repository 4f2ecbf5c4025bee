#pragma once
// A step that is both a consumer and a source.

#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageSource.h"

class TRVImageProcessingOperation : public TRVImageSource, public TRVImageConsumer {};
