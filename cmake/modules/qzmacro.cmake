# The push and service addresses.
trv_module(qzmacro
  FILES
    QZMacro/QZServerAddress.cpp
  DEPS trv_foundation trv_platform_dispatch)
