trv_module(liveqos RECURSE_DIRS liveQos)
