trv_module(foundation_http
  FILES Platform/Foundation/NSURLSession.cpp
  DEPS trv_platform_dispatch CURL::libcurl)
