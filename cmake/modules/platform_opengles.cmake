trv_module(platform_opengles FILES Platform/OpenGLES/EAGLContext.cpp Platform/OpenGLES/EAGLExitGate.cpp DEPS PkgConfig::EGL PkgConfig::GLES)
