# Metal stand-in: a CPU implementation of the Metal subset the video processing uses (device,
# command queue with a worker, textures, blits, a rasteriser for render passes, shader libraries
# of C++ functions with reflection), the Core Video Metal texture cache and MetalKit's loader.
trv_module(platform_metal
  FILES
    Platform/Metal/MTLTexture.cpp
    Platform/Metal/Metal.cpp
    Platform/Metal/MTLRasterizer.cpp
    Platform/CoreVideo/CVMetalTextureCache.cpp
    Platform/MetalKit/MTKTextureLoader.cpp
    Platform/MetalKit/MTKView.cpp
  DEPS trv_platform_ui trv_platform_gpu trv_platform_coremedia trv_platform_dispatch trv_foundation)
