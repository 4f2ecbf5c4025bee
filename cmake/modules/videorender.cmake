# Render module: the preview view on OpenGL ES, its display-link clock and texture caches; the
# off-screen GL view and the read-back utility; the Metal preview view and its renderers.
trv_module(videorender
  FILES
    Video/TRVVideoRender/TRVVideoRender.cpp
    Video/TRVVideoRender/OpenGL/TRVDisplayLinkTimer.cpp
    Video/TRVVideoRender/OpenGL/TRVVideoTextureCache.cpp
    Video/TRVVideoRender/OpenGL/TRVOpenGLTextureCache.cpp
    Video/TRVVideoRender/OpenGL/TRVNV12TextureCache.cpp
    Video/TRVVideoRender/OpenGL/TRVRGBTextureCache.cpp
    Video/TRVVideoRender/OpenGL/TRVI420TextureCache.cpp
    Video/TRVVideoRender/OpenGL/TRVEAGLVideoView.cpp
    Video/TRVVideoRender/OpenGL/TRVMPOffScreenRender.cpp
    Video/TRVVideoRender/OpenGL/TRVMPOpenGLView.cpp
    Video/TRVVideoRender/TRVRenderTestManager.cpp
    Video/TRVVideoRender/Metal/TRVMTLRenderer.cpp
    Video/TRVVideoRender/Metal/TRVMTLVideoView.cpp
  DEPS trv_videobasic trv_videomprocessor trv_platform_ui trv_platform_gpu trv_platform_opengles trv_platform_coremedia trv_foundation)
