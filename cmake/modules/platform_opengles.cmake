trv_module(platform_opengles FILES Platform/OpenGLES/EAGLContext.cpp DEPS PkgConfig::EGL PkgConfig::GLES)
