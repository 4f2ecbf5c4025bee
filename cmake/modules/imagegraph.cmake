# The GPU image graph: shared context and queue, program and framebuffer caches, sources,
# filters, groups, still pictures and the stock filters.
trv_module(imagegraph
  DIRS ImageGraph
  DEPS trv_platform_gpu trv_platform_opengles trv_platform_coremedia trv_platform_dispatch trv_foundation)
