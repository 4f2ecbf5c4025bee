trv_module(platform_dispatch FILES Platform/Dispatch/Dispatch.cpp)
